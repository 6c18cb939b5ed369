// Opening and closing files: open requests from the flags, the open walk
// (create or look up the last component, check, open, truncate), the open
// family of system calls, close, and the attribute and access calls that
// go with open: truncate, access, chdir, chroot, chmod and chown.
#include <orvex/fs_calls.h>
#include <orvex/binfmts.h>
#include <orvex/bug.h>
#include <orvex/capability.h>
#include <orvex/cred.h>
#include <orvex/dcache.h>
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

// Turns open calls into a checked open_request, has the path walk find or create the entry, and
// completes the file object. The classic calls build an open_how_record and openat2 copies one
// from user space; both pass through open_request_build before open_walk_retry. Path-based opens
// meet in file_open_finish_body, which takes reader or writer counts and undoes them on failure. A
// close detaches the descriptor, flushes the file and then drops the reference. The other calls
// that take a path name run lookup and work as one step under retry_stale, and mode and owner
// changes share the locked loop in attr_change_path.
#define RESOLVE_NO_XDEV 0x01u
#define RESOLVE_NO_MAGICLINKS 0x02u
#define RESOLVE_NO_SYMLINKS 0x04u
#define RESOLVE_BENEATH 0x08u
#define RESOLVE_IN_ROOT 0x10u
#define RESOLVE_CACHED 0x20u

#define VALID_OPEN_FLAGS                                                                                           \
    (O_ACCMODE | O_CREAT | O_EXCL | O_NOCTTY | O_TRUNC | O_APPEND | O_NONBLOCK | O_DSYNC | FASYNC | O_DIRECT |      \
     O_WIDE_OFFSET | O_DIRECTORY | O_NOFOLLOW | O_NOATIME | O_CLOEXEC | O_PATH | __O_TMPFILE | __O_SYNC | O_EMPTY_OK)
// Pins the numeric value, since these bits are part of the system call interface: a changed or
// added flag stops the build here.
static_assert(VALID_OPEN_FLAGS == 0x47fffc3);
// The flags a path-only open keeps.
#define O_PATH_FLAGS (O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_EMPTY_OK)
static_assert(O_PATH_FLAGS == 0x428c000);

struct open_how_record {
    u64 flags;
    u64 mode;
    u64 resolve;
};
// Three 64-bit fields without padding. sys_openat2 copies the record raw from user space and uses
// this size as the smallest it accepts.
static_assert(sizeof(open_how_record) == 24);

// The request of an open from its record; the checks of the extended
// call, in order.
// Checked and translated in 32-bit halves: every valid flag, resolve bit
// and mode bit lies in the low word, and bit 32 of the flags (the kernel's
// regular-only flag) is the only valid bit above it.  In line in its
// callers, so that for the classic calls the checks their record always
// passes (no upper words, no resolve bits) fold away.
static inline __attribute__((always_inline)) int open_request_build(const open_how_record* how, open_request* op) {
    u32 flags_hi = (u32)(how->flags >> 32);
    unsigned flags = (unsigned)how->flags;
    if ((flags_hi & ~1u) || (flags & ~(unsigned)VALID_OPEN_FLAGS)) return -EINVAL;
    constexpr unsigned known_resolve =
        RESOLVE_NO_XDEV | RESOLVE_NO_MAGICLINKS | RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH | RESOLVE_IN_ROOT | RESOLVE_CACHED;
    if (how->resolve >> 32) return -EINVAL;
    unsigned resolve = (unsigned)how->resolve;
    if (resolve & ~known_resolve) return -EINVAL;
    // The two contradict each other: one refuses a path that leaves the starting directory, the
    // other treats that directory as the root.
    if ((resolve & (RESOLVE_BENEATH | RESOLVE_IN_ROOT)) == (RESOLVE_BENEATH | RESOLVE_IN_ROOT)) return -EINVAL;
    bool creating = flags & (O_CREAT | __O_TMPFILE);
    unsigned mode = (unsigned)how->mode;
    if (how->mode >> 32) return -EINVAL;
    // A mode without a creating flag is an error, not ignored: O_RDONLY with mode 0644 through
    // openat2 fails with -EINVAL. The classic calls avoid this because their record has the mode
    // cleared when nothing is created.
    if (creating ? (mode & ~(unsigned)S_IALLUGO) != 0 : mode != 0) return -EINVAL;
    if ((flags & (O_CREAT | O_DIRECTORY)) == (O_CREAT | O_DIRECTORY)) return -EINVAL;
    if (flags & __O_TMPFILE) {
        // O_TMPFILE contains the O_DIRECTORY bit, so __O_TMPFILE alone is refused. For the same
        // reason O_CREAT together with O_TMPFILE has already failed the test above.
        if ((flags & O_TMPFILE) != O_TMPFILE) return -EINVAL;
        // O_RDONLY has no access bits set, so this demands write access: an unnamed file that
        // cannot be written would be of no use.
        if (!(flags & O_ACCMODE)) return -EINVAL;
    }
    bool regular_only = flags_hi & 1;
    if (regular_only && (flags & O_DIRECTORY)) return -EINVAL;
    if (flags & O_PATH) {
        // O_CREAT, O_TRUNC and the access modes are all outside O_PATH_FLAGS, so past this point a
        // path-only request neither creates nor truncates.
        if ((flags & ~(unsigned)O_PATH_FLAGS) != 0 || regular_only) return -EINVAL;
    } else if (flags & __O_SYNC) {
        // A full sync includes a data sync, so setting O_DSYNC here lets later code test that one
        // bit for both.
        flags |= O_DSYNC;
    }
    // The type bits are added here, so mode 0644 becomes 0100644. Zero means that nothing is to be
    // created.
    op->create_mode = creating ? (u16)((mode & S_IALLUGO) | S_IFREG) : 0;
    // Close-on-exec belongs to the descriptor, not to the file; open_at_how takes it from the
    // record when it reserves the number.
    op->oflags = (flags & ~(unsigned)O_CLOEXEC) | (regular_only ? O_REGULAR_ONLY : 0);
    int acc = 0;
    if (!(flags & O_PATH)) {
        // Indexed by the two access bits. The value 3 is none of the three named modes and asks
        // for both rights.
        static const int by_mode[4] = {ACC_READ, ACC_WRITE, ACC_READ | ACC_WRITE, ACC_READ | ACC_WRITE};
        acc = by_mode[flags & O_ACCMODE];
        // Truncating changes the file, so even O_RDONLY with O_TRUNC needs write permission. For
        // sys_creat the mask is ACC_WRITE and ACC_OPEN.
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
    if (flags & O_EMPTY_OK) lf |= PW_EMPTY;
    if (resolve) {
        if (resolve & RESOLVE_NO_XDEV) lf |= PW_NO_XDEV;
        if (resolve & RESOLVE_NO_MAGICLINKS) lf |= PW_NO_MAGICLINKS;
        if (resolve & RESOLVE_NO_SYMLINKS) lf |= PW_NO_SYMLINKS;
        if (resolve & RESOLVE_BENEATH) lf |= PW_BENEATH;
        if (resolve & RESOLVE_IN_ROOT) lf |= PW_IN_ROOT;
        if (resolve & RESOLVE_CACHED) {
            // Creating and truncating cannot be promised from cached data alone. -EAGAIN, unlike
            // -EINVAL, tells the caller that the same open may work without RESOLVE_CACHED.
            if (flags & (O_TRUNC | O_CREAT | __O_TMPFILE)) return -EAGAIN;
            lf |= PW_CACHED;
        }
    }
    op->walk_flags = lf;
    return 0;
}

// The record of the classic calls: unknown bits are ignored, and the mode
// only counts when creating.
static open_how_record open_how_build(unsigned flags, u16 mode) {
    open_how_record h;
    // The classic flags are 32 bits wide, so the upper word stays zero and the regular-only flag
    // can only be given through openat2.
    h.flags = flags & VALID_OPEN_FLAGS;
    if (h.flags & O_PATH) h.flags &= O_PATH_FLAGS;
    h.mode = (flags & (O_CREAT | __O_TMPFILE)) ? (mode & S_IALLUGO) : 0;
    h.resolve = 0;
    return h;
}

// Without O_WIDE_OFFSET a file may be at most 0x7fffffff bytes: a size of exactly 2 GiB is
// refused, one byte less is accepted.
int generic_file_open(inode* i, file* f) {
    if (!(f->open_flags & O_WIDE_OFFSET) && i->i_size > 0x7fffffff) return -EOVERFLOW;
    return 0;
}

// Meant to run as or from an open slot. file_open_finish_body sets these bits before it calls the
// slot and does not set them again, so clearing them here lasts.
int nonseekable_open(inode*, file* f) {
    f->mode &= ~(FM_SEEK | FM_PREAD | FM_PWRITE);
    return 0;
}

int stream_open(inode*, file* f) {
    // A stream has no file position, so FM_ATOMIC_POS goes too: there is no position for reads and
    // writes to take turns on.
    f->mode &= ~(FM_SEEK | FM_PREAD | FM_PWRITE | FM_ATOMIC_POS);
    f->mode |= FM_STREAM;
    return 0;
}

static const file_ops empty_fops = {};

// Writers of an inode: a negative count holds them off (an executable in
// use, a file being read whole for the kernel).
int file_write_access_get(inode* i) {
    int w = atomic_read(&i->i_writers);
    do {
        // Tested on every round, because a failed exchange reloads w and the count may have turned
        // negative meanwhile.
        if (w < 0) return -ETXTBSY;
    } while (!atomic_try_cmpxchg(&i->i_writers, &w, w + 1));
    return 0;
}

void file_write_access_put(inode* i) { atomic_add(-1, &i->i_writers); }

// Writing to a device, pipe or socket does not change the file system that holds its node, so
// these types are left out of writer counting and of the read-only test in access_check_at.
static bool inode_is_special(const inode* i) {
    return S_ISCHR(i->i_mode) || S_ISBLK(i->i_mode) || S_ISFIFO(i->i_mode) || S_ISSOCK(i->i_mode);
}

// The write access an opened file holds on its inode and mounts.
static int file_writer_get(file* f, inode* i) {
    int err = file_write_access_get(i);
    if (err) return err;
    err = mnt_get_write_access(f->path.mnt);
    if (err) goto put_inode;
    if (f->mode & FM_BACKING) {
        err = mnt_get_write_access(backing_file_shown_path(f)->mnt);
        if (err) goto put_mnt;
    }
    // Set only when all the counts are held, so file_access_counts_undo can rely on this one bit
    // to know what to give back.
    f->mode |= FM_WRITER;
    return 0;
put_mnt:
    mnt_put_write_access(f->path.mnt);
put_inode:
    file_write_access_put(i);
    return err;
}

static void file_access_counts_undo(file* f, inode* i) {
    // Mirrors the counting in file_open_finish_body: read-only files count as readers, and files
    // open for both reading and writing count only as writers. Writers of special files hold
    // nothing and match neither branch.
    if ((f->mode & (FM_READ | FM_WRITE)) == FM_READ) {
        BUG_ON(atomic_fetch_add(-1, &i->i_readers) <= 0);
    } else if (f->mode & FM_WRITER) {
        file_write_access_put(i);
        mnt_put_write_access(f->path.mnt);
        if (f->mode & FM_BACKING) mnt_put_write_access(backing_file_shown_path(f)->mnt);
        // Cleared so that a second call cannot drop the same counts twice.
        f->mode &= ~FM_WRITER;
    }
}

// The inner open of every path-based open: f->path is set, its references
// held by the file. On failure the file loses its path and stays unopened,
// so that the caller's put frees it without any release step.
static inline __attribute__((always_inline)) int file_open_finish_body(file* f, int (*open)(inode*, file*)) {
    inode* i = f->path.dentry->d_inode_ref;
    f->inode = i;
    f->mapping = i->i_mapping;
    // Write-back errors recorded before this open are not this file's.
    f->wb_err_seen = errseq_sample(&f->mapping->wb_err);
    f->sb_err_seen = errseq_sample(&i->i_sb->s_wb_err);
    if (f->open_flags & O_PATH) {
        // A path-only file stops here: it takes no counts, does not break leases and never reaches
        // the inode's own file operations. FM_OPENED still marks it as complete.
        f->mode = FM_PATH | FM_OPENED | FM_NOTIFY_NONE;
        f->ops = &empty_fops;
        return 0;
    }
    int err = 0;
    if ((f->mode & (FM_READ | FM_WRITE)) == FM_READ) {
        atomic_inc(&i->i_readers);
    } else if ((f->mode & FM_WRITE) && !inode_is_special(i)) {
        err = file_writer_get(f, i);
        if (err) goto put_path;
    }
    // Regular files and directories have a position that threads sharing the file may move at
    // once. It is set before the open slot runs, so that stream_open can take it away again.
    if (S_ISREG(i->i_mode) || S_ISDIR(i->i_mode)) f->mode |= FM_ATOMIC_POS;
    f->ops = i->i_fops;
    if (!f->ops) {
        WARN_ONCE(1, "inode %lu opened without file operations\n", (unsigned long)i->i_number);
        err = -ENODEV;
        goto undo_counts;
    }
    // Leases live in the inode's lock context: most inodes have none.
    if (READ_ONCE(i->i_op_flags) & INODE_OPF_HAS_LOCKS) {
        // Comes after the writer count is taken and before the open slot runs, so a lease that
        // cannot be broken ends the open before the file system has seen it.
        err = break_lease(i, f->open_flags);
        if (err) goto undo_counts;
    }
    // Granted before the open slot is called, so that the slot can remove what the file does not
    // support.
    f->mode |= FM_SEEK | FM_PREAD | FM_PWRITE;
    // A routine passed by the caller replaces the file system's own slot.
    if (!open) open = f->ops->open;
    if (open) {
        err = open(i, f);
        // An open slot returns zero or a negative error. A positive value would not be recognised
        // by callers that test with IS_ERR, so it is turned into -EINVAL.
        if (err > 0) {
            WARN_ONCE(1, "open slot returned %d\n", err);
            err = -EINVAL;
        }
        if (err) goto undo_counts;
    }
    f->mode |= FM_OPENED;
    // FM_READ records what was asked for, FM_CAN_READ that the operations can also do it; the
    // write pair works the same way.
    if ((f->mode & FM_READ) && (f->ops->read || f->ops->read_iter)) f->mode |= FM_CAN_READ;
    if ((f->mode & FM_WRITE) && (f->ops->write || f->ops->write_iter)) f->mode |= FM_CAN_WRITE;
    if (!f->ops->seek) f->mode &= ~FM_SEEK;
    if (f->mapping && f->mapping->a_ops && f->mapping->a_ops->direct_io) f->mode |= FM_CAN_DIRECT;
    // These flags only steer the open itself and have no meaning for an open file, so they do not
    // stay in its flags.
    f->open_flags &= ~(O_CREAT | O_EXCL | O_NOCTTY | O_TRUNC | O_REGULAR_ONLY);
    f->io_flags = 0;
    if (f->open_flags & O_APPEND) f->io_flags |= IOF_APPEND;
    if (f->open_flags & O_DIRECT) f->io_flags |= IOF_DIRECT;
    if (f->open_flags & O_DSYNC) f->io_flags |= IOF_DSYNC;
    if (f->open_flags & __O_SYNC) f->io_flags |= IOF_SYNC;
    // Opened fully: the caller's put runs the release slot.
    if ((f->open_flags & O_DIRECT) && !(f->mode & FM_CAN_DIRECT)) return -EINVAL;
    return 0;
undo_counts:
    file_access_counts_undo(f, i);
    // Reached with FM_OPENED unset. With operations, path and inode cleared, the final put finds
    // nothing more to give back.
    f->ops = nullptr;
put_path:
    path_put(&f->path);
    f->path = {};
    f->inode = nullptr;
    return err;
}

int file_open_finish(file* f, int (*open)(inode*, file*)) { return file_open_finish_body(f, open); }

// The walk lends the mount for the atomic open; the file takes its own
// references here, and gives both back if the open fails.
int finish_open(file* f, dentry* d, int (*open)(inode*, file*)) {
    BUG_ON(f->mode & FM_OPENED);
    f->path.mnt = mntget(f->path.mnt);
    f->path.dentry = dget(d);
    return file_open_finish(f, open);
}

int finish_no_open(file*, dentry*) { return 1; }

// The open routine for a caller that hands its counted path over: the
// file keeps those references (dropped again if the open fails), and the
// caller's path is emptied.
int vfs_open_path_handover(path* p, file* f) {
    f->path = *p;
    *p = {nullptr, nullptr};
    int err = file_open_finish_body(f, nullptr);
    // Only a successful open is reported, and the test of the super block spares the call when
    // nobody is watching.
    if (!err && notify_sb_watched(f->path.dentry->d_super)) open_notify(f);
    return err;
}

// The open routine of a walk's result: the file takes its own references.
int vfs_open_path(const path* p, file* f) {
    path_get(p);
    path own = *p;
    return vfs_open_path_handover(&own, f);
}

static file* open_existing_path(file* f, const path* p) {
    // Lets callers pass the result of the allocation straight in; an allocation error comes back
    // unchanged.
    if (IS_ERR(f)) return f;
    BUG_ON(!p->mnt);
    int err = vfs_open_path(p, f);
    if (err) {
        // Frees the file after either kind of failure: one that never opened has no path left, and
        // one refused for O_DIRECT still gets its release call.
        fput(f);
        return (file*)ERR_PTR(err);
    }
    return f;
}

file* dentry_open(const path* p, unsigned flags, const cred* c) {
    return open_existing_path(file_alloc_empty(flags, c), p);
}

// The kernel's own opens are not counted against the file limit.
file* kernel_file_open(const path* p, unsigned flags, const cred* c) {
    return open_existing_path(file_alloc_empty_uncounted(flags, c), p);
}

// A device node may be opened only on mounts that allow devices.
bool open_dev_allowed(const path* p) { return !(p->mnt->mnt_flags & MF_NODEV); }

// The checks of an open on an existing entry.
int open_checks(const path* p, int acc_mode, unsigned flag) {
    dentry* d = p->dentry;
    inode* i = d->d_inode_ref;
    if (!i) return -ENOENT;
    switch (i->i_mode & S_IFMT) {
    // Reached when the walk did not follow a trailing symlink: a link itself cannot be opened for
    // reading or writing.
    case S_IFLNK: return -ELOOP;
    case S_IFDIR:
        if (acc_mode & ACC_WRITE) return -EISDIR;
        if (acc_mode & ACC_EXEC) return -EACCES;
        break;
    case S_IFBLK:
    case S_IFCHR:
        if (!open_dev_allowed(p)) return -EACCES;
        [[fallthrough]];
    case S_IFIFO:
    case S_IFSOCK:
        if (acc_mode & ACC_EXEC) return -EACCES;
        // Truncation means nothing for devices, pipes and sockets. Only the local copy changes, so
        // O_TRUNC cannot trip the append-only test below.
        flag &= ~O_TRUNC;
        break;
    case S_IFREG:
        if ((acc_mode & ACC_EXEC) && path_on_noexec_mount(p)) return -EACCES;
        break;
    }
    int err = inode_permission(mnt_idmap_of(p->mnt), i, (acc_mode & (ACC_READ | ACC_WRITE | ACC_EXEC | ACC_APPEND)) | ACC_OPEN);
    if (err) return err;
    // An append-only inode may be opened for writing only with O_APPEND, and never truncated, even
    // by an open that is otherwise read-only.
    if (i->i_attr_flags & INODE_FL_APPEND) {
        if ((flag & O_ACCMODE) != O_RDONLY && !(flag & O_APPEND)) return -EPERM;
        if (flag & O_TRUNC) return -EPERM;
    }
    // Leaving the access time alone hides reads from the owner, so it takes the owner or a
    // suitable capability.
    if ((flag & O_NOATIME) && !inode_owner_or_capable(mnt_idmap_of(p->mnt), i)) return -EPERM;
    return 0;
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
    int kill = privs_to_remove(f ? mnt_idmap_of(f->path.mnt) : &nop_mnt_idmap, d);
    if (kill < 0) return kill;
    // Set-id bits and similar privileges go in the same change as the new size. AV_FORCE is needed
    // because the caller may write the file without having the right to change its mode.
    if (kill) a.valid |= (u32)kill | AV_FORCE;
    int err = inode_lock_killable(i);
    if (err) return err;
    err = notify_change(f ? mnt_idmap_of(f->path.mnt) : &nop_mnt_idmap, d, &a, nullptr);
    inode_unlock(i);
    return err;
}

file* file_open_name(pathname* name, unsigned flags, u16 mode) {
    open_request op;
    open_how_record h = open_how_build(flags, mode);
    int err = open_request_build(&h, &op);
    if (err) return (file*)ERR_PTR(err);
    return open_walk_retry(AT_FDCWD, name, &op);
}

file* file_open_kernel_name(const char* name, unsigned flags, u16 mode) {
    pathname* p = pathname_from_kernel(name);
    if (IS_ERR(p)) return (file*)p;
    file* f = file_open_name(p, flags, mode);
    pathname_put(p);
    return f;
}

file* file_open_under_root(const path* root, const char* name, unsigned flags, u16 mode) {
    open_request op;
    open_how_record h = open_how_build(flags, mode);
    int err = open_request_build(&h, &op);
    if (err) return (file*)ERR_PTR(err);
    return open_walk_under_root(root, name, &op);
}

char* file_path(file* f, char* buf, int len) { return d_path(&f->path, buf, len); }

static inline __attribute__((always_inline)) long open_at_how(int dfd, user_ptr<const char> uname,
                                                              const open_how_record* how) {
    open_request op;
    int err = open_request_build(how, &op);
    if (err) return err;
    pathname* name = pathname_from_user(uname, op.walk_flags & PW_EMPTY, nullptr);
    if (IS_ERR(name)) return PTR_ERR(name);
    // The descriptor is reserved before the walk, so that once the file is open, and perhaps
    // created or truncated, nothing is left that can fail. An error puts the number back.
    int fd = get_unused_fd_flags((unsigned)how->flags);
    if (fd < 0) {
        pathname_put(name);
        return fd;
    }
    file* f = open_walk_retry(dfd, name, &op);
    if (!f) f = (file*)ERR_PTR(-ENOMEM);
    pathname_put(name);
    if (IS_ERR(f)) {
        put_unused_fd(fd);
        return PTR_ERR(f);
    }
    // Comes last: from here on other threads can use and close the descriptor, so f must not be
    // touched afterwards.
    fd_install(fd, f);
    return fd;
}

// In line in the open calls themselves: one frame fewer on every open.
static inline __attribute__((always_inline)) long open_at_flags_body(int dfd, user_ptr<const char> uname, unsigned flags,
                                                                    u16 mode) {
    open_how_record h = open_how_build(flags, mode);
    return open_at_how(dfd, uname, &h);
}

long open_at_flags(int dfd, user_ptr<const char> uname, unsigned flags, u16 mode) {
    return open_at_flags_body(dfd, uname, flags, mode);
}

extern "C" long sys_openat(int dfd, user_ptr<const char> name, int flags, u32 mode) {
    return open_at_flags_body(dfd, name, (unsigned)flags, (u16)mode);
}
extern "C" long sys_open(user_ptr<const char> name, int flags, u32 mode) {
    return open_at_flags_body(AT_FDCWD, name, (unsigned)flags, (u16)mode);
}
extern "C" long sys_creat(user_ptr<const char> name, u32 mode) { return sys_open(name, O_CREAT | O_WRONLY | O_TRUNC, mode); }

extern "C" long sys_openat2(int dfd, user_ptr<const char> name, user_ptr<const void> uhow, size_t size) {
    // The size lets the record grow. With 32 bytes given, bytes 24 to 31 must be zero; anything
    // else there asks for a feature not known here and gives -E2BIG, while a fault while reading
    // them is returned as it is.
    if (size < sizeof(open_how_record)) return -EINVAL;
    if (size > 4096) return -E2BIG;
    if (size > sizeof(open_how_record)) {
        int z = user_range_is_zeroed(user_ptr_cast<const u8>(uhow) + sizeof(open_how_record), size - sizeof(open_how_record));
        if (z < 0) return z;
        if (!z) return -E2BIG;
    }
    open_how_record h;
    if (copy_from_user(&h, uhow, sizeof(h))) return -EFAULT;
    return open_at_how(dfd, name, &h);
}

// The flush half of a close: the file's flush slot, then what the closing
// table set through the file (directory notifications, POSIX locks).
static inline __attribute__((always_inline)) int file_flush_body(file* f, void* owner_id) {
    if ((u32)atomic_read(&f->ref.refcnt) >= 0xC0000000u) {
        WARN_ONCE(1, "VFS: Close: file count is 0 (f_op=%ps)\n", f->ops);
        return 0;
    }
    int err = 0;
    if (f->ops && f->ops->flush) err = f->ops->flush(f, owner_id);
    inode* i = f->inode;
    if (!(f->mode & FM_PATH) && i) {
        // Directory notifications sit on directories and POSIX locks on
        // inodes with a lock context: most closes need neither call.
        if (S_ISDIR(i->i_mode)) dnotify_close_file(f, owner_id);
        // POSIX locks belong to the owning table and not to one descriptor, so closing any
        // descriptor of the file drops them, even if others stay open.
        if (READ_ONCE(i->i_op_flags) & INODE_OPF_HAS_LOCKS) byte_locks_drop_owner(f, owner_id);
    }
    return err;
}

int file_flush_at_close(file* f, void* owner_id) { return file_flush_body(f, owner_id); }

int filp_close(file* f, void* owner_id) {
    int err = file_flush_at_close(f, owner_id);
    fput_at_close(f);
    return err;
}

extern "C" long sys_close(unsigned fd) {
    // Detached before the flush, so the number is free for reuse even when the flush fails. Its
    // error is only reported, and a caller that closes again could hit another thread's file.
    file* f = fd_detach(fd);
    if (!f) return -EBADF;
    int err = file_flush_body(f, current->files);
    fput_at_close_sync(f);
    // The descriptor is gone: the call cannot be restarted.
    if (err == -ERESTARTSYS || err == -ERESTARTNOINTR || err == -ERESTARTNOHAND || err == -ERESTART_RESTARTBLOCK)
        err = -EINTR;
    return err;
}

// ---- truncate ----
// Repeats a path-based call once with revalidation after -ESTALE.
template <typename Step>
static long retry_stale(Step step) {
    long err = step(0u);
    if (err == -ESTALE) err = step(PW_REVAL);
    return err;
}

int truncate_path(const path* p, s64 length) {
    inode* i = p->dentry->d_inode_ref;
    if (S_ISDIR(i->i_mode)) return -EISDIR;
    if (!S_ISREG(i->i_mode)) return -EINVAL;
    int err = inode_permission(mnt_idmap_of(p->mnt), i, ACC_WRITE);
    if (err) return err;
    // Write access on the mount is held across the whole change, so that it cannot turn read-only
    // halfway; each path below reaches the matching drop.
    err = mnt_want_write(p->mnt);
    if (err) return err;
    if (i->i_attr_flags & INODE_FL_APPEND) {
        // The inode's writer count is taken even though no file is opened, so a running executable
        // gives -ETXTBSY here as it does for open.
        err = -EPERM;
    } else if (!(err = file_write_access_get(i))) {
        err = break_lease(i, O_WRONLY);
        if (!err) err = truncate_dentry(p->dentry, length, 0, nullptr);
        file_write_access_put(i);
    }
    mnt_drop_write(p->mnt);
    return err;
}

int truncate_file(file* f, s64 length, bool wide) {
    if (length < 0) return -EINVAL;
    inode* i = f->inode;
    // A regular file open for writing has held write access on its mount since it was opened, so
    // here only the freeze protection of the super block has to be taken.
    if (!S_ISREG(i->i_mode) || !(f->mode & FM_WRITE)) return -EINVAL;
    // Applies only to sys_ftruncate on a file opened without O_WIDE_OFFSET: a length of 0x80000000
    // is refused there and allowed through sys_ftruncate64.
    if (!wide && !(f->open_flags & O_WIDE_OFFSET) && length > 0x7fffffff) return -EINVAL;
    if (i->i_attr_flags & INODE_FL_APPEND) return -EPERM;
    sb_write_begin(i->i_sb);
    int err = truncate_dentry(f->path.dentry, length, AV_MTIME | AV_CTIME, f);
    sb_write_end(i->i_sb);
    return err;
}

static long truncate_name(user_ptr<const char> uname, s64 length) {
    // Checked before the lookup, so a negative length gives -EINVAL even when the path does not
    // exist.
    if (length < 0) return -EINVAL;
    return retry_stale([&](unsigned reval) -> long {
        path p;
        long err = user_path_at(AT_FDCWD, uname, PW_FOLLOW | reval, &p);
        if (err) return err;
        err = truncate_path(&p, length);
        path_put(&p);
        return err;
    });
}

static long truncate_fd(unsigned fd, s64 length, bool wide) {
    if (length < 0) return -EINVAL;
    fd_ref r = fdget(fd);
    file* f = r.get();
    if (!f) return -EBADF;
    long err = truncate_file(f, length, wide);
    fd_ref_put(r);
    return err;
}

extern "C" long sys_truncate64(user_ptr<const char> uname, s64 length) { return truncate_name(uname, length); }
extern "C" long sys_ftruncate64(unsigned fd, s64 length) { return truncate_fd(fd, length, true); }
extern "C" long sys_truncate(user_ptr<const char> n, long len) { return truncate_name(n, len); }
extern "C" long sys_ftruncate(unsigned fd, long len) { return truncate_fd(fd, len, false); }

// ---- access ----
// The credentials access is judged with: the real ids as file-system ids,
// and the capabilities a set-user-id program would not have.
static cred* access_override_creds() {
    const cred* c = current_cred();
    bool no_fixup = c->securebits & 0x4;
    bool root = c->uid == make_kuid(c->user_ns, 0);
    bool caps_differ = !no_fixup && (root ? c->cap_effective != c->cap_permitted : c->cap_effective != 0);
    // Null means that the current credentials already give the right answer, which saves a copy in
    // the common case.
    if (c->uid == c->fsuid && c->gid == c->fsgid && !caps_differ) return nullptr;
    cred* o = prepare_creds();
    if (!o) return (cred*)ERR_PTR(-ENOMEM);
    o->fsuid = o->uid;
    o->fsgid = o->gid;
    // For a set-user-id program with uid 1000 and fsuid 0, the copy gets fsuid 1000 and no
    // effective capabilities. A real uid of root gets its whole permitted set instead.
    if (!no_fixup) o->cap_effective = root ? o->cap_permitted : 0;
    return o;
}

long access_check_at(int dfd, user_ptr<const char> uname, int mode, int flags) {
    if (mode & ~7) return -EINVAL;
    if (flags & ~(AT_EACCESS | AT_SYMLINK_NOFOLLOW | AT_EMPTY_PATH)) return -EINVAL;
    unsigned lf = (flags & AT_SYMLINK_NOFOLLOW) ? 0 : PW_FOLLOW;
    if (flags & AT_EMPTY_PATH) lf |= PW_EMPTY;
    const cred* saved = nullptr;
    cred* o = nullptr;
    if (!(flags & AT_EACCESS)) {
        o = access_override_creds();
        if (IS_ERR(o)) return PTR_ERR(o);
        if (o) {
            saved = current->cred;
            // Installed for the lookup as well as for the final check, so that directories on the
            // way are searched with the real ids too.
            current->cred = o;
        }
    }
    long err = retry_stale([&](unsigned reval) -> long {
        path p;
        long e = user_path_at(dfd, uname, lf | reval, &p);
        if (e) return e;
        inode* i = p.dentry->d_inode_ref;
        // Execute permission bits do not help on a noexec mount. Directories are exempt, as there
        // the bit means search.
        if ((mode & 1) && S_ISREG(i->i_mode) && path_on_noexec_mount(&p)) e = -EACCES;
        if (!e) {
            // Mode 6 becomes ACC_READ and ACC_WRITE. Mode 0 asks for none of the three rights, so
            // mainly tests that the path can be reached.
            int mask = (mode & 4 ? ACC_READ : 0) | (mode & 2 ? ACC_WRITE : 0) | (mode & 1 ? ACC_EXEC : 0);
            e = inode_permission(mnt_idmap_of(p.mnt), i, mask | ACC_ACCESS);
        }
        // Looked at only after the permission check, so a caller without write permission sees
        // -EACCES and not -EROFS.
        if (!e && (mode & 2) && !inode_is_special(i) && __mnt_is_readonly(p.mnt)) e = -EROFS;
        path_put(&p);
        return e;
    });
    // Both outcomes come through here. The old credentials must be back in place before the
    // temporary ones are released.
    if (saved) {
        current->cred = saved;
        cred_put(o);
    }
    return err;
}

extern "C" long sys_faccessat2(int dfd, user_ptr<const char> n, int mode, int flags) { return access_check_at(dfd, n, mode, flags); }
extern "C" long sys_faccessat(int dfd, user_ptr<const char> n, int mode) { return access_check_at(dfd, n, mode, 0); }
extern "C" long sys_access(user_ptr<const char> n, int mode) { return access_check_at(AT_FDCWD, n, mode, 0); }

// ---- working directory and root ----
extern "C" long sys_chdir(user_ptr<const char> uname) {
    return retry_stale([&](unsigned reval) -> long {
        path p;
        long err = user_path_at(AT_FDCWD, uname, PW_FOLLOW | PW_DIRECTORY | reval, &p);
        if (err) return err;
        // Search permission is enough for a working directory; being able to list it is not
        // required.
        err = inode_permission(mnt_idmap_of(p.mnt), p.dentry->d_inode_ref, ACC_EXEC | ACC_CHDIR);
        if (!err) task_fs_set_cwd(current_fs_ctx(), &p);
        path_put(&p);
        return err;
    });
}

extern "C" long sys_fchdir(unsigned fd) {
    fd_ref r = fd_light_get_any(fd);
    file* f = r.get();
    if (!f) return -EBADF;
    long err = 0;
    // No walk with PW_DIRECTORY has vouched for the type here, as the descriptor may refer to any
    // kind of file.
    if (!d_is_dir(f->path.dentry))
        err = -ENOTDIR;
    else
        err = inode_permission(file_mnt_idmap(f), f->inode, ACC_EXEC | ACC_CHDIR);
    if (!err) task_fs_set_cwd(current_fs_ctx(), &f->path);
    fd_ref_put(r);
    return err;
}

// The directory checks first, then the right to change the root.
int chroot_path(const path* p) {
    int err = inode_permission(mnt_idmap_of(p->mnt), p->dentry->d_inode_ref, ACC_EXEC | ACC_CHDIR);
    if (!err && !ns_capable(current_user_ns(), CAP_SYS_CHROOT)) err = -EPERM;
    // Only the root changes. The working directory stays where it was, even if that lies outside
    // the new root.
    if (!err) task_fs_set_root(current_fs_ctx(), p);
    return err;
}

extern "C" long sys_chroot(user_ptr<const char> uname) {
    return retry_stale([&](unsigned reval) -> long {
        path p;
        long err = user_path_at(AT_FDCWD, uname, PW_FOLLOW | PW_DIRECTORY | reval, &p);
        if (err) return err;
        err = chroot_path(&p);
        path_put(&p);
        return err;
    });
}

extern "C" long sys_umask(int mask) {
    task_fs_ctx* fs = current_fs_ctx();
    int old = fs->umask;
    // Only the nine permission bits are kept: a mask of 01777 is stored as 0777. The call cannot
    // fail and returns the old mask.
    fs->umask = mask & 0777;
    return old;
}

// ---- mode and owner ----
// A change under the inode lock, repeated after a delegation on the inode
// was broken.
template <typename Fill>
static long attr_change_path(const path* p, Fill fill) {
    inode* i = p->dentry->d_inode_ref;
    for (;;) {
        long err = inode_lock_killable(i);
        if (err) return err;
        attr_change a{};
        // Filled under the lock and afresh on each round, because the mode it reads may have
        // changed while the lock was dropped.
        fill(&a, i);
        inode* deleg = nullptr;
        err = notify_change(mnt_idmap_of(p->mnt), p->dentry, &a, &deleg);
        // The lock is dropped before the wait, since the holder of the delegation may need the
        // inode to finish its work.
        inode_unlock(i);
        if (deleg) {
            err = deleg_break_wait(&deleg);
            if (!err) continue;
        }
        return err;
    }
}

long chmod_path(const path* p, u16 mode) {
    long err = mnt_want_write(p->mnt);
    if (err) return err;
    err = attr_change_path(p, [&](attr_change* a, inode* i) {
        // The type bits come from the inode and cannot be changed: 0600 on a regular file of mode
        // 0100644 gives 0100600.
        a->mode = (u16)((mode & S_IALLUGO) | (i->i_mode & S_IFMT));
        a->valid = AV_MODE | AV_CTIME;
    });
    mnt_drop_write(p->mnt);
    return err;
}

long chmod_file(file* f, u16 mode) { return chmod_path(&f->path, mode); }

extern "C" long sys_fchmodat2(int dfd, user_ptr<const char> uname, u32 mode, unsigned flags) {
    if (flags & ~(AT_SYMLINK_NOFOLLOW | AT_EMPTY_PATH)) return -EINVAL;
    unsigned lf = (flags & AT_SYMLINK_NOFOLLOW) ? 0 : PW_FOLLOW;
    if (flags & AT_EMPTY_PATH) lf |= PW_EMPTY;
    return retry_stale([&](unsigned reval) -> long {
        path p;
        long err = user_path_at(dfd, uname, lf | reval, &p);
        if (err) return err;
        err = chmod_path(&p, (u16)mode);
        path_put(&p);
        return err;
    });
}
extern "C" long sys_fchmodat(int dfd, user_ptr<const char> n, u32 mode) { return sys_fchmodat2(dfd, n, mode, 0); }
extern "C" long sys_chmod(user_ptr<const char> n, u32 mode) { return sys_fchmodat2(AT_FDCWD, n, mode, 0); }
extern "C" long sys_fchmod(unsigned fd, u32 mode) {
    fd_ref r = fdget(fd);
    file* f = r.get();
    if (!f) return -EBADF;
    long err = chmod_file(f, (u16)mode);
    fd_ref_put(r);
    return err;
}

// New owners are given in the caller's user namespace; -1 keeps an id, an
// id that does not map is refused. The caller holds write access on the
// mount.
long chown_path(const path* p, u32 user, u32 group) {
    user_namespace* ns = current_user_ns();
    kuid_t uid = make_kuid(ns, user);
    kgid_t gid = make_kgid(ns, group);
    // The value -1 itself never maps, so it has to be told apart from an id that has no mapping;
    // only the latter is an error.
    if ((user != (u32)-1 && uid == (kuid_t)-1) || (group != (u32)-1 && gid == (kgid_t)-1)) return -EINVAL;
    return attr_change_path(p, [&](attr_change* a, inode* i) {
        // The change time is updated even when both ids are -1 and no owner changes.
        a->valid = AV_CTIME;
        if (user != (u32)-1) {
            a->valid |= AV_UID;
            a->uid = uid;
        }
        if (group != (u32)-1) {
            a->valid |= AV_GID;
            a->gid = gid;
        }
        // A new owner must not inherit a program that runs with the old owner's rights.
        // Directories are left out, as set-group-id there only controls the group of new entries.
        if (!S_ISDIR(i->i_mode))
            a->valid |= AV_KILL_SUID | AV_KILL_PRIV | setattr_should_drop_sgid(mnt_idmap_of(p->mnt), i);
    });
}

long chown_file(file* f, u32 user, u32 group) {
    // Taken here because chown_path, unlike chmod_path, leaves write access to its caller.
    long err = mnt_want_write_file(f);
    if (err) return err;
    err = chown_path(&f->path, user, group);
    mnt_drop_write_file(f);
    return err;
}

extern "C" long sys_fchownat(int dfd, user_ptr<const char> uname, u32 user, u32 group, int flags) {
    if (flags & ~(AT_SYMLINK_NOFOLLOW | AT_EMPTY_PATH)) return -EINVAL;
    unsigned lf = (flags & AT_SYMLINK_NOFOLLOW) ? 0 : PW_FOLLOW;
    if (flags & AT_EMPTY_PATH) lf |= PW_EMPTY;
    return retry_stale([&](unsigned reval) -> long {
        path p;
        long err = user_path_at(dfd, uname, lf | reval, &p);
        if (err) return err;
        err = mnt_want_write(p.mnt);
        if (!err) {
            err = chown_path(&p, user, group);
            mnt_drop_write(p.mnt);
        }
        path_put(&p);
        return err;
    });
}
extern "C" long sys_chown(user_ptr<const char> n, u32 u, u32 g) { return sys_fchownat(AT_FDCWD, n, u, g, 0); }
extern "C" long sys_lchown(user_ptr<const char> n, u32 u, u32 g) { return sys_fchownat(AT_FDCWD, n, u, g, AT_SYMLINK_NOFOLLOW); }
extern "C" long sys_fchown(unsigned fd, u32 u, u32 g) {
    fd_ref r = fdget(fd);
    file* f = r.get();
    if (!f) return -EBADF;
    long err = chown_file(f, u, g);
    fd_ref_put(r);
    return err;
}
