// Opening and closing files: open requests from the flags, the open walk
// (create or look up the last component, check, open, truncate), the open
// family of system calls, close, and the attribute and access calls that
// go with open: truncate, access, chdir, chroot, chmod and chown.
#include <orvex/capability.h>
#include <orvex/cred.h>
#include <orvex/errno.h>
#include <orvex/fdtable.h>
#include <orvex/filelock.h>
#include <orvex/errseq.h>
#include <orvex/fs.h>
#include <orvex/fsnotify.h>
#include <orvex/kernel.h>
#include <orvex/sched.h>
#include <orvex/signal.h>
#include <orvex/slab.h>
#include <orvex/string.h>
#include <orvex/uaccess.h>

#include "internal.h"
#include "namei.h"

#define RESOLVE_NO_XDEV 0x01u
#define RESOLVE_NO_MAGICLINKS 0x02u
#define RESOLVE_NO_SYMLINKS 0x04u
#define RESOLVE_BENEATH 0x08u
#define RESOLVE_IN_ROOT 0x10u
#define RESOLVE_CACHED 0x20u

#define VALID_OPEN_FLAGS                                                                                           \
    (O_ACCMODE | O_CREAT | O_EXCL | O_NOCTTY | O_TRUNC | O_APPEND | O_NONBLOCK | O_DSYNC | FASYNC | O_DIRECT |      \
     O_WIDE_OFFSET | O_DIRECTORY | O_NOFOLLOW | O_NOATIME | O_CLOEXEC | O_PATH | __O_TMPFILE | __O_SYNC)

struct open_how_record {
    u64 flags;
    u64 mode;
    u64 resolve;
};
static_assert(sizeof(open_how_record) == 24);

static int open_how_build(const open_how_record* how, open_request* op) {
    u64 flags = how->flags;
    if (flags & ~(u64)VALID_OPEN_FLAGS) return -EINVAL;
    if (how->resolve & ~(u64)(RESOLVE_NO_XDEV | RESOLVE_NO_MAGICLINKS | RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH |
                              RESOLVE_IN_ROOT | RESOLVE_CACHED))
        return -EINVAL;
    if (how->mode & ~(u64)S_IALLUGO) return -EINVAL;
    if ((flags & (O_CREAT | __O_TMPFILE)) == 0 && how->mode) return -EINVAL;
    if ((how->resolve & (RESOLVE_BENEATH | RESOLVE_IN_ROOT)) == (RESOLVE_BENEATH | RESOLVE_IN_ROOT)) return -EINVAL;
    if ((flags & (O_CREAT | O_DIRECTORY)) == (O_CREAT | O_DIRECTORY)) return -EINVAL;
    if (flags & __O_TMPFILE) {
        if ((flags & O_TMPFILE) != O_TMPFILE) return -EINVAL;
        if (!(flags & O_ACCMODE) || (flags & O_ACCMODE) == O_ACCMODE) return -EINVAL;
    }
    if (flags & O_PATH) {
        flags &= O_DIRECTORY | O_NOFOLLOW | O_PATH | O_CLOEXEC;
    }
    if ((flags & O_ACCMODE) == O_ACCMODE && !(flags & O_PATH)) {
        // 3 is the ioctl-only access of old programs.
    }
    op->create_mode = (flags & (O_CREAT | __O_TMPFILE)) ? (u16)((how->mode & S_IALLUGO) | S_IFREG) : 0;
    if (flags & __O_SYNC) flags |= O_DSYNC;
    op->oflags = (unsigned)flags;
    int acc = 0;
    if (!(flags & O_PATH)) {
        unsigned a = flags & O_ACCMODE;
        if (a == O_RDONLY || a == O_RDWR) acc |= ACC_READ;
        if (a == O_WRONLY || a == O_RDWR) acc |= ACC_WRITE;
        if (flags & O_TRUNC) acc |= ACC_WRITE;
        if (flags & O_APPEND) acc |= ACC_APPEND;
    }
    op->access_mask = acc | ACC_OPEN;
    op->walk_intent = (flags & O_PATH) ? 0 : PW_OPEN;
    if (flags & O_CREAT) op->walk_intent |= PW_CREATE | ((flags & O_EXCL) ? PW_EXCL : 0);
    unsigned lf = 0;
    if (flags & O_DIRECTORY) lf |= PW_DIRECTORY;
    // An exclusive create never follows a trailing symlink.
    if (!(flags & O_NOFOLLOW) && (flags & (O_CREAT | O_EXCL)) != (O_CREAT | O_EXCL)) lf |= PW_FOLLOW;
    if (how->resolve & RESOLVE_NO_XDEV) lf |= PW_NO_XDEV;
    if (how->resolve & RESOLVE_NO_MAGICLINKS) lf |= PW_NO_MAGICLINKS;
    if (how->resolve & RESOLVE_NO_SYMLINKS) lf |= PW_NO_SYMLINKS;
    if (how->resolve & RESOLVE_BENEATH) lf |= PW_BENEATH;
    if (how->resolve & RESOLVE_IN_ROOT) lf |= PW_IN_ROOT;
    if (how->resolve & RESOLVE_CACHED) {
        if (flags & (O_TRUNC | O_CREAT | __O_TMPFILE)) return -EAGAIN;
        lf |= PW_CACHED;
    }
    op->walk_flags = lf;
    return 0;
}

static open_how_record open_at_how(unsigned flags, u16 mode) {
    open_how_record h;
    h.flags = flags & VALID_OPEN_FLAGS;
    h.mode = (flags & (O_CREAT | __O_TMPFILE)) ? (mode & S_IALLUGO) : 0;
    h.resolve = 0;
    return h;
}

// Legacy open: unknown bits are ignored, the mode is dropped without
// O_CREAT, and O_CREAT|O_DIRECTORY keeps its old meaning of O_CREAT.
static int open_request_build(unsigned flags, u16 mode, open_request* op) {
    open_how_record h = open_at_how(flags, mode);
    if ((h.flags & (O_CREAT | O_DIRECTORY)) == (O_CREAT | O_DIRECTORY)) h.flags &= ~(u64)O_DIRECTORY;
    return open_how_build(&h, op);
}

int generic_file_open(inode* i, file* f) {
    if (!(f->open_flags & O_WIDE_OFFSET) && i->i_size > 0x7fffffff) return -EOVERFLOW;
    return 0;
}

int nonseekable_open(inode*, file* f) {
    f->mode &= ~(FM_SEEK | FM_PREAD | FM_PWRITE);
    return 0;
}

int stream_open(inode*, file* f) {
    f->mode &= ~(FM_SEEK | FM_PREAD | FM_PWRITE | FM_ATOMIC_POS);
    f->mode |= FM_STREAM;
    return 0;
}

static const file_ops empty_fops = {};

// Opens the file at path f->path (references held by the file).
int do_dentry_open(file* f, int (*open)(inode*, file*)) {
    inode* i = f->path.dentry->d_inode_ref;
    f->inode = i;
    f->mapping = i->i_mapping;
    // Write-back errors recorded before this open are not this file's.
    f->wb_err_seen = errseq_sample(&f->mapping->wb_err);
    f->sb_err_seen = errseq_sample(&i->i_sb->s_wb_err);
    if (f->open_flags & O_PATH) {
        f->mode = FM_PATH | FM_OPENED | FM_NOTIFY_NONE;
        f->ops = &empty_fops;
        return 0;
    }
    if ((f->mode & (FM_READ | FM_WRITE)) == FM_READ) {
        atomic_inc(&i->i_readers);
    } else if ((f->mode & FM_WRITE) && !S_ISCHR(i->i_mode) && !S_ISBLK(i->i_mode) && !S_ISFIFO(i->i_mode) &&
               !S_ISSOCK(i->i_mode)) {
        // A negative count holds writers off (a file being read whole
        // for the kernel, an executable in use).
        int w = atomic_read(&i->i_writers);
        do {
            if (w < 0) return -ETXTBSY;
        } while (!atomic_try_cmpxchg(&i->i_writers, &w, w + 1));
        // Write access for the file's life; freeze protection is taken per write.
        int err = mnt_get_write_access(f->path.mnt);
        if (err) {
            atomic_add(-1, &i->i_writers);
            return err;
        }
        f->mode |= FM_WRITER;
    }
    if (S_ISREG(i->i_mode) || S_ISDIR(i->i_mode)) f->mode |= FM_ATOMIC_POS;
    f->ops = i->i_fops ? i->i_fops : &empty_fops;
    f->mode |= FM_SEEK | FM_PREAD | FM_PWRITE;
    if (!open) open = f->ops->open;
    int err = open ? open(i, f) : 0;
    if (err) {
        if ((f->mode & (FM_READ | FM_WRITE)) == FM_READ)
            atomic_add(-1, &i->i_readers);
        else if (f->mode & FM_WRITER) {
            atomic_add(-1, &i->i_writers);
            mnt_put_write_access(f->path.mnt);
        }
        f->mode &= ~(FM_WRITER);
        return err;
    }
    f->mode |= FM_OPENED;
    if (!f->ops->seek) f->mode &= ~FM_SEEK;
    if ((f->mode & FM_READ) && (f->ops->read || f->ops->read_iter)) f->mode |= FM_CAN_READ;
    if ((f->mode & FM_WRITE) && (f->ops->write || f->ops->write_iter)) f->mode |= FM_CAN_WRITE;
    f->io_flags = 0;
    if (f->open_flags & O_APPEND) f->io_flags |= IOF_APPEND;
    if (f->open_flags & O_DIRECT) f->io_flags |= IOF_DIRECT;
    if (f->open_flags & O_DSYNC) f->io_flags |= IOF_DSYNC;
    if (f->open_flags & __O_SYNC) f->io_flags |= IOF_SYNC;
    f->open_flags &= ~(O_CREAT | O_EXCL | O_NOCTTY | O_TRUNC);
    open_notify(f);
    return 0;
}

int finish_open(file* f, dentry* d, int (*open)(inode*, file*)) {
    f->path.dentry = dget(d);
    return do_dentry_open(f, open);
}

int finish_no_open(file*, dentry*) { return 1; }

// The open routine of a walk's result: the file takes its own references.
int vfs_open_path(const path* p, file* f) {
    f->path = *p;
    path_get(p);
    return do_dentry_open(f, nullptr);
}

file* dentry_open(const path* p, unsigned flags, const cred* c) {
    file* f = file_alloc_empty(flags, c);
    if (IS_ERR(f)) return f;
    f->path = *p;
    path_get(p);
    int err = do_dentry_open(f, nullptr);
    if (err) {
        fput(f);
        return (file*)ERR_PTR(err);
    }
    return f;
}

// The checks of an open on an existing entry.
int open_checks(const path* p, int acc_mode, unsigned flag) {
    dentry* d = p->dentry;
    inode* i = d->d_inode_ref;
    if (!i) return -ENOENT;
    switch (i->i_mode & S_IFMT) {
    case S_IFLNK: return -ELOOP;
    case S_IFDIR:
        if (acc_mode & ACC_WRITE) return -EISDIR;
        break;
    case S_IFBLK:
    case S_IFCHR:
        if (p->mnt->mnt_flags & MF_NODEV) return -EACCES;
        flag &= ~O_TRUNC;
        break;
    case S_IFIFO:
    case S_IFSOCK:
        acc_mode &= ~ACC_WRITE;
        flag &= ~O_TRUNC;
        acc_mode &= ~ACC_WRITE;
        break;
    case S_IFREG:
        if ((acc_mode & ACC_EXEC) && (p->mnt->mnt_flags & MF_NOEXEC)) return -EACCES;
        break;
    }
    int err = inode_permission(i, acc_mode & (ACC_READ | ACC_WRITE | ACC_EXEC | ACC_APPEND));
    if (err) return err;
    if (i->i_attr_flags & INODE_FL_APPEND) {
        if ((flag & O_ACCMODE) != O_RDONLY && !(flag & O_APPEND)) return -EPERM;
        if (flag & O_TRUNC) return -EPERM;
    }
    if ((flag & O_NOATIME) && !inode_owner_or_capable(i)) return -EPERM;
    return break_lease(i, flag);
}

int truncate_dentry(dentry* d, s64 length, u32 time_attrs, file* f) {
    if (length < 0) return -EINVAL;
    attr_change a{};
    a.size = length;
    a.valid = AV_SIZE | time_attrs;
    if (f) {
        a.file = f;
        a.valid |= AV_FILE;
    }
    inode* i = d->d_inode_ref;
    if (i->i_mode & (S_ISUID | S_ISGID)) a.valid |= AV_KILL_SUID | ((i->i_mode & 0010) ? AV_KILL_SGID : 0);
    inode_lock(i);
    int err = notify_change(d, &a, nullptr);
    inode_unlock(i);
    return err;
}

file* file_open_name(pathname* name, unsigned flags, u16 mode) {
    open_request op;
    int err = open_request_build(flags, mode, &op);
    if (err) return (file*)ERR_PTR(err);
    return open_walk_retry(AT_FDCWD, name, &op);
}

file* filp_open(const char* name, unsigned flags, u16 mode) {
    pathname* p = pathname_from_kernel(name);
    if (IS_ERR(p)) return (file*)p;
    file* f = file_open_name(p, flags, mode);
    pathname_put(p);
    return f;
}

static long do_sys_openat2(int dfd, const char* uname, const open_how_record* how) {
    open_request op;
    int err = open_how_build(how, &op);
    if (err) return err;
    pathname* name = pathname_from_user(uname, (how->flags & O_PATH) ? 0 : 0, nullptr);
    if (IS_ERR(name)) return PTR_ERR(name);
    int fd = get_unused_fd_flags(op.oflags);
    if (fd < 0) {
        pathname_put(name);
        return fd;
    }
    file* f = open_walk_retry(dfd, name, &op);
    pathname_put(name);
    if (IS_ERR(f)) {
        put_unused_fd(fd);
        return PTR_ERR(f);
    }
    fd_install(fd, f);
    return fd;
}

extern "C" long sys_openat(int dfd, const char* name, int flags, u32 mode) {
    open_how_record h = open_at_how((unsigned)flags, (u16)mode);
    if ((h.flags & (O_CREAT | O_DIRECTORY)) == (O_CREAT | O_DIRECTORY)) h.flags &= ~(u64)O_DIRECTORY;
    return do_sys_openat2(dfd, name, &h);
}

extern "C" long sys_open(const char* name, int flags, u32 mode) { return sys_openat(AT_FDCWD, name, flags, mode); }
extern "C" long sys_creat(const char* name, u32 mode) { return sys_open(name, O_CREAT | O_WRONLY | O_TRUNC, mode); }

extern "C" long sys_openat2(int dfd, const char* name, const void* uhow, size_t size) {
    if (size < sizeof(open_how_record)) return -EINVAL;
    if (size > 4096) return -E2BIG;
    open_how_record h;
    if (copy_from_user(&h, uhow, sizeof(h))) return -EFAULT;
    if (size > sizeof(h)) {
        int z = user_range_is_zeroed((const u8*)uhow + sizeof(h), size - sizeof(h));
        if (z < 0) return z;
        if (!z) return -E2BIG;
    }
    if (h.flags & O_CLOEXEC) {}
    return do_sys_openat2(dfd, name, &h);
}

int filp_close(file* f, void* owner_id) {
    int err = 0;
    if (!(f->mode & FM_PATH)) {
        if (f->ops && f->ops->flush) err = f->ops->flush(f, owner_id);
        dnotify_close_file(f, owner_id);
        byte_locks_drop_owner(f, owner_id);
    }
    fput_at_close(f);
    return err;
}

extern "C" long sys_close(unsigned fd) {
    file* f = fd_detach(fd);
    if (!f) return -EBADF;
    int err = 0;
    if (!(f->mode & FM_PATH)) {
        if (f->ops && f->ops->flush) err = f->ops->flush(f, current->files);
        dnotify_close_file(f, current->files);
        byte_locks_drop_owner(f, current->files);
    }
    fput_at_close_sync(f);
    if (err == -ERESTARTSYS || err == -ERESTARTNOINTR || err == -ERESTARTNOHAND || err == -ERESTART_RESTARTBLOCK)
        err = -EINTR;
    return err;
}

// ---- truncate ----
int vfs_truncate(const path* p, s64 length) {
    inode* i = p->dentry->d_inode_ref;
    if (S_ISDIR(i->i_mode)) return -EISDIR;
    if (!S_ISREG(i->i_mode)) return -EINVAL;
    int err = mnt_want_write(p->mnt);
    if (err) return err;
    err = inode_permission(i, ACC_WRITE);
    if (!err && (i->i_attr_flags & INODE_FL_APPEND)) err = -EPERM;
    if (!err) err = break_lease(i, O_WRONLY);
    if (!err) err = truncate_dentry(p->dentry, length, 0, nullptr);
    mnt_drop_write(p->mnt);
    return err;
}

extern "C" long sys_truncate64(const char* uname, s64 length) {
    if (length < 0) return -EINVAL;
    path p;
    long err = user_path_at(AT_FDCWD, uname, PW_FOLLOW, &p);
    if (err) return err;
    err = vfs_truncate(&p, length);
    path_put(&p);
    return err;
}

extern "C" long sys_ftruncate64(unsigned fd, s64 length) {
    if (length < 0) return -EINVAL;
    fd_ref r = fdget(fd);
    file* f = r.get();
    if (!f) return -EBADF;
    long err;
    inode* i = f->inode;
    if (!S_ISREG(i->i_mode) || !(f->mode & FM_WRITE))
        err = -EINVAL;
    else if ((f->open_flags & O_WIDE_OFFSET) == 0 && length > 0x7fffffff)
        err = -EINVAL;
    else if (i->i_attr_flags & INODE_FL_APPEND)
        err = -EPERM;
    else
        err = truncate_dentry(f->path.dentry, length, AV_MTIME | AV_CTIME, f);
    fd_ref_put(r);
    return err;
}
extern "C" long sys_truncate(const char* n, long len) { return sys_truncate64(n, len); }
extern "C" long sys_ftruncate(unsigned fd, long len) { return sys_ftruncate64(fd, len); }

// ---- access ----
extern "C" long sys_faccessat2(int dfd, const char* uname, int mode, int flags) {
    if (mode & ~7) return -EINVAL;
    if (flags & ~(AT_EACCESS | AT_SYMLINK_NOFOLLOW | AT_EMPTY_PATH)) return -EINVAL;
    unsigned lf = (flags & AT_SYMLINK_NOFOLLOW) ? 0 : PW_FOLLOW;
    if (flags & AT_EMPTY_PATH) lf |= PW_EMPTY;
    // Access is judged with the real ids unless AT_EACCESS says otherwise.
    const cred* saved = nullptr;
    cred* tmp = nullptr;
    if (!(flags & AT_EACCESS)) {
        const cred* c = current_cred();
        if (c->uid != c->fsuid || c->gid != c->fsgid) {
            tmp = prepare_creds();
            if (!tmp) return -ENOMEM;
            tmp->fsuid = tmp->uid;
            tmp->fsgid = tmp->gid;
            saved = current->cred;
            current->cred = tmp;
        }
    }
    path p;
    long err = user_path_at(dfd, uname, lf, &p);
    if (!err) {
        inode* i = p.dentry->d_inode_ref;
        int mask = (mode & 4 ? ACC_READ : 0) | (mode & 2 ? ACC_WRITE : 0) | (mode & 1 ? ACC_EXEC : 0);
        err = inode_permission(i, mask | ACC_ACCESS);
        if (!err && (mode & 1) && S_ISREG(i->i_mode) && (p.mnt->mnt_flags & MF_NOEXEC)) err = -EACCES;
        if (!err && (mode & 2) && __mnt_is_readonly(p.mnt) && !S_ISCHR(i->i_mode) && !S_ISBLK(i->i_mode) &&
            !S_ISFIFO(i->i_mode) && !S_ISSOCK(i->i_mode))
            err = -EROFS;
        path_put(&p);
    }
    if (saved) {
        current->cred = saved;
        cred_put(tmp);
    }
    return err;
}
extern "C" long sys_faccessat(int dfd, const char* n, int mode) { return sys_faccessat2(dfd, n, mode, 0); }
extern "C" long sys_access(const char* n, int mode) { return sys_faccessat2(AT_FDCWD, n, mode, 0); }

// ---- working directory and root ----
extern "C" long sys_chdir(const char* uname) {
    path p;
    long err = user_path_at(AT_FDCWD, uname, PW_FOLLOW | PW_DIRECTORY, &p);
    if (err) return err;
    err = inode_permission(p.dentry->d_inode_ref, ACC_EXEC | ACC_CHDIR);
    if (!err) task_fs_set_cwd(current_fs_ctx(), &p);
    path_put(&p);
    return err;
}

extern "C" long sys_fchdir(unsigned fd) {
    fd_ref r = fd_light_get_any(fd);
    file* f = r.get();
    if (!f) return -EBADF;
    long err = 0;
    if (!d_is_dir(f->path.dentry))
        err = -ENOTDIR;
    else
        err = inode_permission(f->inode, ACC_EXEC | ACC_CHDIR);
    if (!err) task_fs_set_cwd(current_fs_ctx(), &f->path);
    fd_ref_put(r);
    return err;
}

extern "C" long sys_chroot(const char* uname) {
    path p;
    long err = user_path_at(AT_FDCWD, uname, PW_FOLLOW | PW_DIRECTORY, &p);
    if (err) return err;
    err = inode_permission(p.dentry->d_inode_ref, ACC_EXEC | ACC_CHDIR);
    if (!err && !ns_capable(current_user_ns(), CAP_SYS_CHROOT)) err = -EPERM;
    if (!err) task_fs_set_root(current_fs_ctx(), &p);
    path_put(&p);
    return err;
}

extern "C" long sys_umask(int mask) {
    task_fs_ctx* fs = current_fs_ctx();
    int old = fs->umask;
    fs->umask = mask & 0777;
    return old;
}

// ---- mode and owner ----
long chmod_common(const path* p, u16 mode) {
    inode* i = p->dentry->d_inode_ref;
    long err = mnt_want_write(p->mnt);
    if (err) return err;
    inode_lock(i);
    attr_change a{};
    a.mode = (u16)((mode & S_IALLUGO) | (i->i_mode & ~S_IALLUGO));
    a.valid = AV_MODE | AV_CTIME;
    err = notify_change(p->dentry, &a, nullptr);
    inode_unlock(i);
    mnt_drop_write(p->mnt);
    return err;
}

extern "C" long sys_fchmodat2(int dfd, const char* uname, u32 mode, unsigned flags) {
    if (flags & ~(AT_SYMLINK_NOFOLLOW | AT_EMPTY_PATH)) return -EINVAL;
    unsigned lf = (flags & AT_SYMLINK_NOFOLLOW) ? 0 : PW_FOLLOW;
    if (flags & AT_EMPTY_PATH) lf |= PW_EMPTY;
    path p;
    long err = user_path_at(dfd, uname, lf, &p);
    if (err) return err;
    err = chmod_common(&p, (u16)mode);
    path_put(&p);
    return err;
}
extern "C" long sys_fchmodat(int dfd, const char* n, u32 mode) { return sys_fchmodat2(dfd, n, mode, 0); }
extern "C" long sys_chmod(const char* n, u32 mode) { return sys_fchmodat2(AT_FDCWD, n, mode, 0); }
extern "C" long sys_fchmod(unsigned fd, u32 mode) {
    fd_ref r = fdget(fd);
    file* f = r.get();
    if (!f) return -EBADF;
    long err = chmod_common(&f->path, (u16)mode);
    fd_ref_put(r);
    return err;
}

long chown_common(const path* p, u32 user, u32 group) {
    inode* i = p->dentry->d_inode_ref;
    attr_change a{};
    a.valid = AV_CTIME;
    if (user != (u32)-1) {
        a.valid |= AV_UID;
        a.uid = user;
    }
    if (group != (u32)-1) {
        a.valid |= AV_GID;
        a.gid = group;
    }
    if (!S_ISDIR(i->i_mode)) a.valid |= AV_KILL_SUID | AV_KILL_SGID | AV_KILL_PRIV;
    long err = mnt_want_write(p->mnt);
    if (err) return err;
    inode_lock(i);
    err = notify_change(p->dentry, &a, nullptr);
    inode_unlock(i);
    mnt_drop_write(p->mnt);
    return err;
}

extern "C" long sys_fchownat(int dfd, const char* uname, u32 user, u32 group, int flags) {
    if (flags & ~(AT_SYMLINK_NOFOLLOW | AT_EMPTY_PATH)) return -EINVAL;
    unsigned lf = (flags & AT_SYMLINK_NOFOLLOW) ? 0 : PW_FOLLOW;
    if (flags & AT_EMPTY_PATH) lf |= PW_EMPTY;
    path p;
    long err = user_path_at(dfd, uname, lf, &p);
    if (err) return err;
    err = chown_common(&p, user, group);
    path_put(&p);
    return err;
}
extern "C" long sys_chown(const char* n, u32 u, u32 g) { return sys_fchownat(AT_FDCWD, n, u, g, 0); }
extern "C" long sys_lchown(const char* n, u32 u, u32 g) { return sys_fchownat(AT_FDCWD, n, u, g, AT_SYMLINK_NOFOLLOW); }
extern "C" long sys_fchown(unsigned fd, u32 u, u32 g) {
    fd_ref r = fdget(fd);
    file* f = r.get();
    if (!f) return -EBADF;
    long err = chown_common(&f->path, u, g);
    fd_ref_put(r);
    return err;
}
