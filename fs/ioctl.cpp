// ioctl dispatch and fcntl: the generic commands first, then the file's
// own slot.
#include <orvex/capability.h>
#include <orvex/errno.h>
#include <orvex/ratelimit.h>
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
#define FIBMAP 0x20000001u
#define FIGETBSZ 0x20000002u
#define FIFREEZE 0xc0045877u
#define FITHAW 0xc0045878u
#define FS_IOC_FIEMAP 0xc020660bu
#define FIOQSIZE 0x40086680u
#define FS_IOC_RESVSP 0x80305828u
#define FS_IOC_RESVSP64 0x8030582au
#define FS_IOC_UNRESVSP 0x80305829u
#define FS_IOC_UNRESVSP64 0x8030582bu
#define FS_IOC_ZERO_RANGE 0x80305839u
// Inodes of anonymous pseudo files carry this attribute bit.
#define INODE_ANON_BIT 0x80000u

// ---- extent maps ----
int fiemap_prep(inode* i, fiemap_info* info, u64 start, u64* len, u32 supported) {
    u64 maxbytes = (u64)i->i_sb->s_maxbytes;
    if (*len == 0) return -EINVAL;
    if (start >= maxbytes) return -EFBIG;
    if (*len > maxbytes || maxbytes - *len < start) *len = maxbytes - start;
    supported = (supported & (FIEMAP_FLAG_SYNC | FIEMAP_FLAG_XATTR)) | FIEMAP_FLAG_SYNC;
    if (info->flags & ~supported) {
        info->flags &= ~supported;
        return -EBADR;
    }
    if (info->flags & FIEMAP_FLAG_SYNC) return (int)filemap_write_and_wait_range(i->i_mapping, 0, 0x7fffffffffffffffll);
    return 0;
}

// 0 to go on, 1 when the caller's records are full or this was the last.
int fiemap_fill_next_extent(fiemap_info* info, u64 logical, u64 phys, u64 len, u32 flags) {
    if (info->max == 0) {
        info->mapped++;
        return (flags & FIEMAP_EXTENT_LAST) ? 1 : 0;
    }
    if (info->mapped >= info->max) return 1;
    if (flags & FIEMAP_EXTENT_DELALLOC) flags |= FIEMAP_EXTENT_UNKNOWN;
    if (flags & FIEMAP_EXTENT_DATA_ENCRYPTED) flags |= FIEMAP_EXTENT_ENCODED;
    if (flags & (FIEMAP_EXTENT_DATA_INLINE | FIEMAP_EXTENT_DATA_TAIL)) flags |= FIEMAP_EXTENT_NOT_ALIGNED;
    fiemap_extent rec = {};
    rec.logical = logical;
    rec.physical = phys;
    rec.length = len;
    rec.flags = flags;
    if (copy_to_user(user_ptr_cast<fiemap_extent>(info->extents) + info->mapped, &rec, sizeof(rec))) return -EFAULT;
    info->mapped++;
    return (info->mapped == info->max || (flags & FIEMAP_EXTENT_LAST)) ? 1 : 0;
}

static long ioctl_fiemap(file* f, user_ptr<fiemap_request> u) {
    inode* i = f->inode;
    if (!i->i_ops || !i->i_ops->fiemap) return -EOPNOTSUPP;
    fiemap_request head;
    if (copy_from_user(&head, u, sizeof(head))) return -EFAULT;
    if (head.count > 0x4924924u) return -EINVAL;  // more records than fit in 4 GiB
    fiemap_info info = {head.flags, 0, head.count, user_ptr_cast<void>(u + 1)};
    long err = i->i_ops->fiemap(i, &info, head.start, head.length);
    head.flags = info.flags;
    head.mapped = info.mapped;
    if (copy_to_user(u, &head, sizeof(head))) return -EFAULT;
    return err;
}

// The device block of a file block, for the privileged.
static long ioctl_fibmap(file* f, user_ptr<int> u) {
    if (!capable(CAP_SYS_RAWIO)) return -EPERM;
    int block;
    if (copy_from_user(&block, u, sizeof(block))) return -EFAULT;
    if (block < 0) return -EINVAL;
    page_cache_mapping* m = f->mapping;
    long err = 0;
    u64 mapped = 0;
    if (!m->a_ops || !m->a_ops->map_block) {
        err = -EINVAL;
    } else {
        mapped = m->a_ops->map_block(m, (u64)block);
        if (mapped > 0x7fffffffu) {
            pr_warn_ratelimited("[%s/%d] FS: %s File: %pD4 would truncate fibmap result\n", current->comm,
                                current->pid, f->inode->i_sb->s_id, f);
            err = -ERANGE;
        }
    }
    int out = err ? 0 : (int)mapped;
    if (copy_to_user(u, &out, sizeof(out))) return -EFAULT;
    return err;
}

// The space commands of older programs, through fallocate.
static long file_preallocate_ioctl(file* f, int mode, user_ptr<void> u) {
    struct {
        s16 type, origin;
        u32 pad;
        s64 start, len;
        u8 rest[24];
    } rec;
    static_assert(sizeof(rec) == 48);
    if (copy_from_user(&rec, u, sizeof(rec))) return -EFAULT;
    s16 origin = rec.origin;
    s64 start = rec.start, len = rec.len;
    switch (origin) {
    case SEEK_SET: break;
    case SEEK_CUR: start = file_pos_sum(start, f->pos); break;
    case SEEK_END: start = file_pos_sum(start, f->inode->i_size); break;
    default: return -EINVAL;
    }
    return vfs_fallocate(f, mode | 0x1, start, len);
}

static long ioctl_freeze(file* f, bool freeze) {
    super_block* sb = f->inode->i_sb;
    if (!ns_capable(sb->s_user_ns, CAP_SYS_ADMIN)) return -EPERM;
    if (freeze) {
        if (!sb->s_op->freeze_fs && !sb->s_op->freeze_super) return -EOPNOTSUPP;
        return sb->s_op->freeze_super ? sb->s_op->freeze_super(sb, FRZ_USER, nullptr)
                                      : freeze_super(sb, FRZ_USER, nullptr);
    }
    if (!sb->s_op->freeze_fs && !sb->s_op->freeze_super) return -EOPNOTSUPP;
    return sb->s_op->thaw_super ? sb->s_op->thaw_super(sb, FRZ_USER, nullptr) : thaw_super(sb, FRZ_USER, nullptr);
}

static long vfs_ioctl(file* f, unsigned cmd, user_ptr<void> arg) {
    if (!f->ops->ioctl) return -ENOTTY;
    long r = f->ops->ioctl(f, cmd, arg);
    return r == -ENOIOCTLCMD ? -ENOTTY : r;
}

extern "C" long sys_ioctl(unsigned fd, unsigned cmd, unsigned long arg_reg) {
    user_ptr<void> arg = user_ptr_from_addr<void>(arg_reg);
    fd_ref r = fdget(fd);
    file* f = r.get();
    if (!f) return -EBADF;
    long err;
    switch (cmd) {
    case FIOCLEX: err = fd_set_cloexec(fd, true); break;
    case FIONCLEX: err = fd_set_cloexec(fd, false); break;
    case FIONBIO: {
        int on;
        if (copy_from_user(&on, arg, 4)) {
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
        if (copy_from_user(&on, arg, 4)) {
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
    case FICLONE: err = file_clone_ioctl(f, user_ptr_addr(arg), 0, 0, 0); break;
    case FICLONERANGE: err = ioctl_file_clone_range(f, arg); break;
    case FIDEDUPERANGE: err = ioctl_file_dedupe_range(f, arg); break;
    // Attribute flags, when the file system keeps them.
    case FS_IOC_GETFLAGS:
    case FS_IOC_SETFLAGS:
    case FS_IOC_FSGETXATTR:
    case FS_IOC_FSSETXATTR:
        if (f->inode->i_ops && f->inode->i_ops->fileattr_get) {
            user_ptr<void> u = arg;
            err = cmd == FS_IOC_GETFLAGS   ? fileattr_ioctl_get_flags(f, u)
                  : cmd == FS_IOC_SETFLAGS ? fileattr_ioctl_set_flags(f, u)
                  : cmd == FS_IOC_FSGETXATTR ? fileattr_ioctl_get_ext(f, u)
                                              : fileattr_ioctl_set_ext(f, u);
            // A file system that reads attributes but does not set them:
            // the file's own handler answers (-ENOTTY without one); the
            // internal code never reaches user space.
            if (err != -ENOIOCTLCMD) break;
        }
        err = vfs_ioctl(f, cmd, arg);
        break;
    case FIGETBSZ: {
        int bs = (int)f->inode->i_sb->s_blocksize;
        err = bs ? (copy_to_user(arg, &bs, 4) ? -EFAULT : 0) : -EINVAL;
        break;
    }
    case FIOQSIZE: {
        inode* i = f->inode;
        if (S_ISDIR(i->i_mode) || S_ISLNK(i->i_mode) || (S_ISREG(i->i_mode) && !(i->i_attr_flags & INODE_ANON_BIT))) {
            u64 bytes = inode_get_bytes(i);
            err = copy_to_user(arg, &bytes, 8) ? -EFAULT : 0;
        } else {
            err = -ENOTTY;
        }
        break;
    }
    case FIFREEZE: err = ioctl_freeze(f, true); break;
    case FITHAW: err = ioctl_freeze(f, false); break;
    case FS_IOC_FIEMAP: err = ioctl_fiemap(f, user_ptr_cast<fiemap_request>(arg)); break;
    case FIBMAP:
    case FS_IOC_RESVSP:
    case FS_IOC_RESVSP64:
    case FS_IOC_UNRESVSP:
    case FS_IOC_UNRESVSP64:
    case FS_IOC_ZERO_RANGE:
        if (!S_ISREG(f->inode->i_mode) || (f->inode->i_attr_flags & INODE_ANON_BIT)) {
            err = vfs_ioctl(f, cmd, arg);
        } else if (cmd == FIBMAP) {
            err = ioctl_fibmap(f, user_ptr_cast<int>(arg));
        } else {
            int mode = cmd == FS_IOC_ZERO_RANGE                                ? 0x10
                       : (cmd == FS_IOC_UNRESVSP || cmd == FS_IOC_UNRESVSP64) ? 0x2
                                                                              : 0;
            err = file_preallocate_ioctl(f, mode, arg);
        }
        break;
    case FIONREAD:
        if (S_ISREG(f->inode->i_mode) && !(f->inode->i_attr_flags & INODE_ANON_BIT)) {
            int n = (int)min((s64)0x7fffffff, f->inode->i_size - f->pos);
            err = copy_to_user(arg, &n, 4) ? -EFAULT : 0;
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
            err = fcntl_lock_query64(f, cmd, user_ptr_from_addr<void>(arg));
        else
            err = fcntl_lock_set64(fd, f, cmd, user_ptr_from_addr<void>(arg));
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
    if ((arg & O_NOATIME) && !(f->open_flags & O_NOATIME) && !inode_owner_or_capable(file_mnt_idmap(f), f->inode)) return -EPERM;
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
    case F_SETOWN_EX: err = file_setown_ext(f, user_ptr_from_addr<const void>(arg)); break;
    case F_GETOWN_EX: err = file_getown_ext(f, user_ptr_from_addr<void>(arg)); break;
    case 0x402: err = dnotify_arm((int)fd, f, arg); break;
    case F_SETLEASE:
    case F_GETLEASE:
    case F_GETDELEG:
    case F_SETDELEG: err = fcntl_lease_command(fd, f, cmd, arg); break;
    case F_GETLK: err = fcntl_lock_query(f, cmd, user_ptr_from_addr<void>(arg)); break;
    case F_SETLK:
    case F_SETLKW: err = fcntl_lock_set(fd, f, cmd, user_ptr_from_addr<void>(arg)); break;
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
        err = copy_to_user(user_ptr_from_addr<u64>(arg), &hint, 8) ? -EFAULT : 0;
        break;
    }
    case F_SET_RW_HINT: {
        u64 hint;
        if (!inode_owner_or_capable(file_mnt_idmap(f), f->inode)) {
            err = -EPERM;
        } else if (copy_from_user(&hint, user_ptr_from_addr<const u64>(arg), 8)) {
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
