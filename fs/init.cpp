// File services for kernel callers that work on kernel-space path names:
// the start-up code builds the first root file system through them.
#include <orvex/errno.h>
#include <orvex/err.h>
#include <orvex/fs.h>
#include <orvex/init_fs.h>

#include "internal.h"

// Creates, removes and changes files by name for kernel code, returning 0 or a negative error. The
// creating calls obtain the new entry and its parent from kernel_path_create_start, and
// path_create_done has to follow even when the operation in between fails. The calls on existing
// files resolve the name with kern_path and put the path on each exit after a successful lookup.
int init_mkdir(const char* name, u16 mode) {
    path parent;
    dentry* d = kernel_path_create_start(AT_FDCWD, name, &parent, PW_DIRECTORY);
    if (IS_ERR(d)) return (int)PTR_ERR(d);
    int err = vfs_mkdir(mnt_idmap_of(parent.mnt), parent.dentry->d_inode_ref, d, (u16)(mode & ~current_fs_ctx()->umask));
    path_create_done(&parent, d);
    return err;
}

int init_mknod(const char* name, u16 mode, u32 dev) {
    // Regular files and directories are refused before any lookup.
    if (!(S_ISBLK(mode) || S_ISCHR(mode) || S_ISFIFO(mode) || S_ISSOCK(mode))) return -EINVAL;
    path parent;
    dentry* d = kernel_path_create_start(AT_FDCWD, name, &parent, 0);
    if (IS_ERR(d)) return (int)PTR_ERR(d);
    // The umask removes permission bits: mode 0666 with umask 022 gives 0644.
    int err = vfs_mknod(mnt_idmap_of(parent.mnt), parent.dentry->d_inode_ref, d, (u16)(mode & ~current_fs_ctx()->umask), dev);
    path_create_done(&parent, d);
    return err;
}

// The target is passed on without a lookup, so the link may name something that does not exist
// yet.
int init_symlink(const char* target, const char* name) {
    path parent;
    dentry* d = kernel_path_create_start(AT_FDCWD, name, &parent, 0);
    if (IS_ERR(d)) return (int)PTR_ERR(d);
    int err = vfs_symlink(mnt_idmap_of(parent.mnt), parent.dentry->d_inode_ref, d, target);
    path_create_done(&parent, d);
    return err;
}

int init_link(const char* oldname, const char* newname) {
    path old;
    // Without PW_FOLLOW a final symbolic link is not resolved, so the new name refers to the link
    // itself.
    int err = kern_path(oldname, 0, &old);
    if (err) return err;
    path parent;
    dentry* d = kernel_path_create_start(AT_FDCWD, newname, &parent, 0);
    if (IS_ERR(d)) {
        err = (int)PTR_ERR(d);
    } else {
        // A hard link cannot span two mounts. The -EXDEV case still goes through path_create_done,
        // because the creation was already started.
        err = old.mnt != parent.mnt ? -EXDEV : vfs_link(old.dentry, mnt_idmap_of(parent.mnt), parent.dentry->d_inode_ref, d);
        path_create_done(&parent, d);
    }
    path_put(&old);
    return err;
}

int init_unlink(const char* name) { return (int)unlink_at_name(AT_FDCWD, pathname_from_kernel(name)); }
int init_rmdir(const char* name) { return (int)rmdir_at_name(AT_FDCWD, pathname_from_kernel(name)); }

// With follow false the owner of a final symbolic link itself changes. Write access to the mount
// is held around the change.
int init_chown(const char* name, u32 user, u32 group, bool follow) {
    path p;
    int err = kern_path(name, follow ? PW_FOLLOW : 0, &p);
    if (err) return err;
    err = mnt_want_write(p.mnt);
    if (!err) {
        err = (int)chown_path(&p, user, group);
        mnt_drop_write(p.mnt);
    }
    path_put(&p);
    return err;
}

int init_chmod(const char* name, u16 mode) {
    path p;
    int err = kern_path(name, PW_FOLLOW, &p);
    if (err) return err;
    err = (int)chmod_path(&p, mode);
    path_put(&p);
    return err;
}

// A final symbolic link is not followed, unlike in init_chmod.
int init_utimes(const char* name, timespec64* times) {
    path p;
    int err = kern_path(name, 0, &p);
    if (err) return err;
    err = vfs_utimes(&p, times);
    path_put(&p);
    return err;
}

int init_stat(const char* name, stat_result* st, bool follow) {
    path p;
    int err = kern_path(name, follow ? PW_FOLLOW : 0, &p);
    if (err) return err;
    err = vfs_getattr(&p, st, 0x7ff, 0);
    path_put(&p);
    return err;
}
