// ioctl dispatch and fcntl: the generic commands first, then the file's
// own slot.
#include <orvex/errno.h>
#include <orvex/fdtable.h>
#include <asm/asm-offsets.h>
#include <orvex/fasync.h>
#include <orvex/fileattr.h>
#include <orvex/remap_range.h>
#include <orvex/filelock.h>
#include <orvex/fsnotify.h>
#include <orvex/fs.h>
#include <orvex/pagemap.h>
#include <orvex/pipe_fs.h>
#include <orvex/preempt.h>
#include <orvex/sched.h>
#include <orvex/signal.h>
#include <orvex/uaccess.h>

#define FIOCLEX 0x20006601u
#define FIONCLEX 0x20006602u
#define FIONBIO 0x8004667eu
#define FIOASYNC 0x8004667du
#define FIONREAD 0x4004667fu
#define ENOIOCTLCMD 515

static long vfs_ioctl(file* f, unsigned cmd, unsigned long arg) {
    if (!f->ops->ioctl) return -ENOTTY;
    long r = f->ops->ioctl(f, cmd, arg);
    return r == -ENOIOCTLCMD ? -ENOTTY : r;
}

extern "C" long sys_ioctl(unsigned fd, unsigned cmd, unsigned long arg) {
    fd_ref r = fdget(fd);
    file* f = r.get();
    if (!f) return -EBADF;
    long err;
    switch (cmd) {
    case FIOCLEX: err = fd_set_cloexec(fd, true); break;
    case FIONCLEX: err = fd_set_cloexec(fd, false); break;
    case FIONBIO: {
        int on;
        if (copy_from_user(&on, (void*)arg, 4)) {
            err = -EFAULT;
            break;
        }
        if (on)
            f->open_flags |= O_NONBLOCK;
        else
            f->open_flags &= ~O_NONBLOCK;
        err = 0;
        break;
    }
    case FIOASYNC: {
        int on;
        if (copy_from_user(&on, (void*)arg, 4)) {
            err = -EFAULT;
            break;
        }
        err = 0;
        bool was = f->open_flags & FASYNC;
        if (was != (on != 0) && f->ops->fasync) err = f->ops->fasync((int)fd, f, on != 0);
        if (err >= 0) {
            f->open_flags = on ? (f->open_flags | FASYNC) : (f->open_flags & ~FASYNC);
            err = 0;
        }
        break;
    }
    case FICLONE: err = ioctl_file_clone(f, arg, 0, 0, 0); break;
    case FICLONERANGE: err = ioctl_file_clone_range(f, (const void*)arg); break;
    case FIDEDUPERANGE: err = ioctl_file_dedupe_range(f, (void*)arg); break;
    // Attribute flags, when the file system keeps them.
    case FS_IOC_GETFLAGS:
    case FS_IOC_SETFLAGS:
    case FS_IOC_FSGETXATTR:
    case FS_IOC_FSSETXATTR:
        if (f->inode->i_ops && f->inode->i_ops->fileattr_get) {
            void* u = (void*)arg;
            err = cmd == FS_IOC_GETFLAGS   ? fileattr_ioctl_get_flags(f, u)
                  : cmd == FS_IOC_SETFLAGS ? fileattr_ioctl_set_flags(f, u)
                  : cmd == FS_IOC_FSGETXATTR ? fileattr_ioctl_get_ext(f, u)
                                              : fileattr_ioctl_set_ext(f, u);
            break;
        }
        err = vfs_ioctl(f, cmd, arg);
        break;
    case FIONREAD:
        if (S_ISREG(f->inode->i_mode)) {
            int n = (int)min((s64)0x7fffffff, f->inode->i_size - f->pos);
            err = copy_to_user((void*)arg, &n, 4) ? -EFAULT : 0;
            break;
        }
        [[fallthrough]];
    default: err = vfs_ioctl(f, cmd, arg);
    }
    fd_ref_put(r);
    return err;
}

#define F_DUPFD 0
#define F_GETFD 1
#define F_SETFD 2
#define F_GETFL 3
#define F_SETFL 4
#define F_DUPFD_CLOEXEC 0x406
#define F_SETOWN 8
#define F_GETOWN 9
#define F_SETSIG 10
#define F_GETSIG 11
#define F_SETOWN_EX 15
#define F_GETOWN_EX 16
#define F_DUPFD_QUERY 0x403
#define F_CREATED_QUERY 0x404
#define F_GET_RW_HINT 0x40b
#define F_SET_RW_HINT 0x40c
// The status flags F_SETFL changes; FASYNC goes through the fasync slot.
#define SETFL_MASK (O_APPEND | O_NONBLOCK | O_DIRECT | O_NOATIME)

extern "C" long sys_fcntl(unsigned fd, unsigned cmd, unsigned long arg);

// The 64-bit entry adds the lock commands with 32-byte records.
extern "C" long sys_fcntl64(unsigned fd, unsigned cmd, unsigned long arg) {
    switch (cmd) {
    case F_GETLK64:
    case F_SETLK64:
    case F_SETLKW64:
    case F_OFD_GETLK:
    case F_OFD_SETLK:
    case F_OFD_SETLKW: break;
    default: return sys_fcntl(fd, cmd, arg);
    }
    fd_ref r = fd_light_get_any(fd);
    file* f = r.get();
    if (!f) return -EBADF;
    long err = -EBADF;
    if (!(f->mode & FM_PATH)) {
        if (cmd == F_GETLK64 || cmd == F_OFD_GETLK)
            err = fcntl_lock_query64(f, cmd, (void*)arg);
        else
            err = fcntl_lock_set64(fd, f, cmd, (void*)arg);
    }
    fd_ref_put(r);
    return err;
}

// A duplicate at the lowest free descriptor from `from` on.
static long fd_dup_from(unsigned long from, file* f, unsigned flags) {
    unsigned long lim = current->signal ? current->signal->rlim[RLIMIT_NOFILE].rlim_cur : 1024;
    if (from >= lim) return -EINVAL;
    int fd = fd_alloc_range((unsigned)from, (unsigned)lim, flags);
    if (fd < 0) return fd;
    file_ref_inc(f);
    fd_install((unsigned)fd, f);
    return fd;
}

static long setfl(unsigned fd, file* f, unsigned long arg) {
    if (((arg ^ f->open_flags) & O_APPEND) && (f->inode->i_attr_flags & INODE_FL_APPEND)) return -EPERM;
    if ((arg & O_NOATIME) && !(f->open_flags & O_NOATIME) && !inode_owner_or_capable(f->inode)) return -EPERM;
    if ((arg & O_DIRECT) && !S_ISFIFO(f->inode->i_mode) && !(f->mode & FM_CAN_DIRECT)) return -EINVAL;
    long err;
    if (f->ops && f->ops->check_flags && (err = f->ops->check_flags((int)arg)) != 0) return err;
    if (((arg ^ f->open_flags) & FASYNC) && f->ops && f->ops->fasync) {
        err = f->ops->fasync((int)fd, f, (arg & FASYNC) != 0);
        if (err < 0) return err;
    }
    preempt_guard g;
    f->open_flags = (f->open_flags & ~SETFL_MASK) | (arg & SETFL_MASK);
    f->io_flags = (f->io_flags & ~(IOF_APPEND | IOF_DIRECT)) | ((f->open_flags & O_APPEND) ? IOF_APPEND : 0) |
                  ((f->open_flags & O_DIRECT) ? IOF_DIRECT : 0);
    return 0;
}

extern "C" long sys_fcntl(unsigned fd, unsigned cmd, unsigned long arg) {
    fd_ref r = fd_light_get_any(fd);
    file* f = r.get();
    if (!f) return -EBADF;
    long err = -EINVAL;
    if ((f->mode & FM_PATH) && cmd != F_DUPFD && cmd != F_DUPFD_CLOEXEC && cmd != F_GETFD && cmd != F_SETFD &&
        cmd != F_GETFL && cmd != F_DUPFD_QUERY && cmd != F_CREATED_QUERY) {
        fd_ref_put(r);
        return -EBADF;
    }
    switch (cmd) {
    case F_DUPFD:
    case F_DUPFD_CLOEXEC: err = fd_dup_from(arg, f, cmd == F_DUPFD_CLOEXEC ? O_CLOEXEC : 0); break;
    case F_GETFD: err = fd_get_cloexec(fd); break;
    case F_SETFD: err = fd_set_cloexec(fd, arg & 1); break;
    case F_GETFL: err = f->open_flags | ((f->mode & FM_WRITE) && (f->mode & FM_READ) ? 0 : 0); break;
    case F_SETFL: err = setfl(fd, f, arg); break;
    case F_SETOWN: err = file_setown(f, (long)(int)arg, true); break;
    case F_GETOWN:
        // A process group's negative id is a result, not an error.
        err = file_getown(f);
        set_tsk_thread_flag(current, TIF_NOERROR);
        break;
    case F_SETSIG: err = file_set_owner_signal(f, arg); break;
    case F_GETSIG: err = file_get_owner_signal(f); break;
    case F_SETOWN_EX: err = file_setown_ext(f, (const void*)arg); break;
    case F_GETOWN_EX: err = file_getown_ext(f, (void*)arg); break;
    case 0x402: err = dnotify_arm((int)fd, f, arg); break;
    case F_SETLEASE:
    case F_GETLEASE:
    case F_GETDELEG:
    case F_SETDELEG: err = fcntl_lease_command(fd, f, cmd, arg); break;
    case F_GETLK: err = fcntl_lock_query(f, cmd, (void*)arg); break;
    case F_SETLK:
    case F_SETLKW: err = fcntl_lock_set(fd, f, cmd, (void*)arg); break;
    case 0x407:
    case 0x408: err = pipe_size_fcntl(f, cmd, arg); break;
    case 1033:
    case 1034: err = memfd_fcntl(f, cmd, arg); break;
    case F_DUPFD_QUERY: {
        fd_ref o = fd_light_get_any((unsigned)arg);
        err = o.get() ? (o.get() == f) : -EBADF;
        fd_ref_put(o);
        break;
    }
    case F_CREATED_QUERY: err = (f->mode & FM_CREATED) ? 1 : 0; break;
    case F_GET_RW_HINT: {
        u64 hint = f->inode->i_write_hint;
        err = copy_to_user((void*)arg, &hint, 8) ? -EFAULT : 0;
        break;
    }
    case F_SET_RW_HINT: {
        u64 hint;
        if (!inode_owner_or_capable(f->inode)) {
            err = -EPERM;
        } else if (copy_from_user(&hint, (const void*)arg, 8)) {
            err = -EFAULT;
        } else if (hint > 5) {
            err = -EINVAL;
        } else {
            inode_lock(f->inode);
            f->inode->i_write_hint = (u8)hint;
            if (f->mapping && f->mapping->host != f->inode) f->mapping->host->i_write_hint = (u8)hint;
            inode_unlock(f->inode);
            err = 0;
        }
        break;
    }
    default: err = -EINVAL;
    }
    fd_ref_put(r);
    return err;
}
