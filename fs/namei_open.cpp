// The open walk: a path walk whose last component may be created,
// opened by the file system in the same step, or must be of a given type,
// followed by the open checks, the open itself and truncation.  Also the
// unnamed temporary files.
#include <orvex/cred.h>
#include <orvex/errno.h>
#include <orvex/fs.h>
#include <orvex/fsnotify.h>
#include <orvex/kernel.h>
#include <orvex/printk.h>
#include <orvex/sched.h>

#include "internal.h"
#include "namei.h"

// Tries a request on the cached walk first and falls back to a general walk of up to three passes.
// Each run of open_walk allocates a new file record, whose FM_OPENED and FM_CREATED bits tell
// later steps what the lookup of the last component has already done. open_last_lookups settles
// that component or hands back a symlink body for open_walk to follow, and open_finish then
// checks, opens and truncates. Errors travel as ERR_PTR values: -ECHILD leads to the pass with
// references, -ESTALE to the revalidating one. O_PATH and unnamed-file requests branch off in
// open_walk and skip the last-component steps.
#define EFTYPE_OPEN 134

static inline bool d_can_lookup(const dentry* d) { return (d->d_flags & DENTRY_TYPE_MASK) == DENTRY_DIRECTORY_TYPE; }


// The directory's atomic-open slot creates and opens in one step.
static dentry* atomic_open_call(walk_state* nd, dentry* d, file* f, unsigned oflags, u16 mode) {
    inode* dir = nd->path.dentry->d_inode_ref;
    if (nd->flags & PW_DIRECTORY) oflags |= O_DIRECTORY;
    f->path.mnt = nd->path.mnt;
    // Null means "not set": if the slot succeeds without FM_OPENED and the dentry is still null,
    // the result is -EIO.
    f->path.dentry = nullptr;
    if ((oflags & O_ACCMODE) == 3) oflags = (oflags & ~O_ACCMODE) | O_RDWR;
    int err = dir->i_ops->atomic_open(dir, d, f, oflags, mode);
    // Comes before the error test, so that lookups of the same name waiting on this entry are
    // woken after a failure too.
    if (d_in_lookup(d)) __d_lookup_unhash_wake(d);
    if (err < 0) {
        // The mount was stored without taking a reference, so a file that stays unopened must not
        // keep it.
        f->path.mnt = nullptr;
        dput(d);
        return (dentry*)ERR_PTR(err);
    }
    if (f->mode & FM_OPENED) {
        if (f->path.dentry != d) {
            dput(d);
            // The file keeps the reference it took, so the walk needs one of its own to the dentry
            // that was really opened.
            d = dget(f->path.dentry);
        }
        return d;  // finish_open took the file's own references
    }
    f->path.mnt = nullptr;
    if (!f->path.dentry) {
        printk(KERN_WARNING "WARNING: fs/namei.c: atomic open set no dentry\n");
        dput(d);
        return (dentry*)ERR_PTR(-EIO);
    }
    if (f->path.dentry != d) {
        dput(d);
        // The slot's reference moves from the file to the walk, which is why the pointer is
        // cleared without a dput.
        d = f->path.dentry;
        f->path.dentry = nullptr;
    }
    if (d_is_negative(d)) {
        dput(d);
        return (dentry*)ERR_PTR(-ENOENT);
    }
    return d;
}

// The last component under the directory lock: looked up, and created
// when asked for and allowed.
static dentry* open_lookup_create(walk_state* nd, file* f, const open_request* op, bool got_write, inode** deleg) {
    dentry* dir = nd->path.dentry;
    inode* di = dir->d_inode_ref;
    unsigned oflags = op->oflags;
    if (di->i_attr_flags & INODE_FL_DEAD) return (dentry*)ERR_PTR(-ENOENT);
    // The same file comes back here when open_last_lookups retries after a delegation wait, so a
    // bit from an earlier round must go.
    f->mode &= ~FM_CREATED;
    dentry* d;
    bool fresh = false;
    for (;;) {
        d = d_alloc_parallel(dir, &nd->last);
        if (IS_ERR(d)) return d;
        if (d_in_lookup(d)) {
            fresh = true;
            break;
        }
        if (!(d->d_flags & DENTRY_OP_REVALIDATE)) break;
        int r = d->d_ops->revalidate(di, &nd->last, d, nd->flags);
        if (r > 0) break;
        if (r < 0) {
            dput(d);
            return (dentry*)ERR_PTR(r);
        }
        // Zero from the hook means a stale entry: it is dropped and the name is asked for again,
        // which may give a fresh entry to look up.
        d_invalidate(d);
        dput(d);
    }
    // An entry with an inode needs neither creation nor the atomic slot. A cached negative entry
    // goes on, since it may have to be created.
    if (!fresh && d->d_inode_ref) return d;

    int create_error = 0;
    u16 mode = op->create_mode;
    mount_id_map* idmap = mnt_idmap_of(nd->path.mnt);
    // The slot must not truncate without write access to the mount. open_finish still sees the
    // request's own O_TRUNC and asks for write access again, so for an existing regular file the
    // refusal is reported there.
    if (!got_write) oflags &= ~O_TRUNC;
    if (oflags & O_CREAT) {
        if (oflags & O_EXCL) oflags &= ~O_TRUNC;
        mode = mode_prepare_create(idmap, di, mode, mode, S_IFREG);
        if (!got_write)
            create_error = -EROFS;
        else if (!caller_ids_mapped(di->i_sb, idmap))
            create_error = -EOVERFLOW;
        else
            create_error = inode_permission(idmap, di, ACC_WRITE | ACC_EXEC);
        // The error is held back because the name may turn out to exist. With O_CREAT on a mount
        // that refuses writes, create_error is -EROFS and O_CREAT is cleared: a lookup that finds
        // an inode returns the entry, and one that finds none returns -EROFS.
        if (create_error) oflags &= ~O_CREAT;
    }
    if (di->i_ops->atomic_open) {
        d = atomic_open_call(nd, d, f, oflags, mode);
        // The slot was called without O_CREAT, so its -ENOENT would hide why the file could not be
        // created.
        if (d == (dentry*)ERR_PTR(-ENOENT) && create_error) d = (dentry*)ERR_PTR(create_error);
        return d;
    }
    if (fresh) {
        dentry* r = di->i_ops->lookup(di, d, nd->flags);
        __d_lookup_unhash_wake(d);
        if (IS_ERR(r)) {
            dput(d);
            return r;
        }
        // The file system may answer with a dentry of its own, which replaces d; null means d
        // itself was filled in.
        if (r) {
            dput(d);
            d = r;
        }
    }
    if (!d->d_inode_ref && (oflags & O_CREAT)) {
        // Delegations on the directory are broken before anything is created. If one must be
        // waited for, deleg carries it to the caller, which waits without the directory lock.
        int err = deleg_try_break(di, DELEG_BREAK_CREATE, deleg);
        if (!err) {
            // Set ahead of the call, so it stays set when create fails; the caller tests the
            // returned dentry for an error before it trusts this bit.
            f->mode |= FM_CREATED;
            err = di->i_ops->create ? di->i_ops->create(idmap, di, d, mode, oflags & O_EXCL) : -EACCES;
        }
        if (err) {
            dput(d);
            return (dentry*)ERR_PTR(err);
        }
    }
    if (create_error && !d->d_inode_ref) {
        dput(d);
        return (dentry*)ERR_PTR(create_error);
    }
    return d;
}

// The cache first; null sends the caller to the locked lookup.
static dentry* open_lookup_cached(walk_state* nd, unsigned oflags) {
    bool trailing = walk_trailing_slash(nd);
    if (oflags & O_CREAT) {
        if (trailing) return (dentry*)ERR_PTR(-EISDIR);
    } else if (trailing) {
        nd->flags |= PW_FOLLOW | PW_DIRECTORY;
    }
    // An exclusive create skips the cache, because whether the name exists must be decided under
    // the directory lock.
    if (!(oflags & O_CREAT) || !(oflags & O_EXCL)) {
        dentry* d = walk_lookup_fast(nd);
        if (IS_ERR(d)) return d;
        if (d) {
            if (!(oflags & O_CREAT) || d->d_inode_ref) return d;
            // Creation needs the directory lock.
            if (!(nd->flags & PW_RCU)) dput(d);
        }
    }
    // The directory lock may sleep, so the lock-free section has to end first. Without O_CREAT, a
    // null from walk_lookup_fast has already ended it.
    if ((oflags & O_CREAT) && (nd->flags & PW_RCU) && !walk_unlazy(nd)) return (dentry*)ERR_PTR(-ECHILD);
    return nullptr;
}

// Returns null when the walk has reached its final position, a symlink body still to be walked, or
// an error pointer.
static const char* open_last_lookups(walk_state* nd, file* f, const open_request* op) {
    nd->flags |= op->walk_intent;
    if (nd->last_kind != COMP_NORMAL) {
        if (nd->link_depth) walk_put_link(nd);
        return walk_dots(nd);
    }
    unsigned oflags = op->oflags;
    dentry* d = open_lookup_cached(nd, oflags);
    if (IS_ERR(d)) return (const char*)d;
    if (!d) {
        dentry* dir = nd->path.dentry;
        inode* di = dir->d_inode_ref;
        for (;;) {
            inode* deleg = nullptr;
            bool got_write = false;
            // A refusal is only noted, not returned: O_CREAT on a name that already exists needs
            // no write to the directory.
            if (oflags & (O_CREAT | O_TRUNC | O_WRONLY | O_RDWR)) got_write = !mnt_want_write(nd->path.mnt);
            // Only creation changes the directory. Other opens share the lock and rely on
            // d_alloc_parallel to keep lookups of one name apart.
            if (oflags & O_CREAT)
                inode_lock(di);
            else
                inode_lock_shared(di);
            d = open_lookup_create(nd, f, op, got_write, &deleg);
            if (!IS_ERR(d) && (f->mode & FM_CREATED)) create_notify(di, d);
            if (oflags & O_CREAT)
                inode_unlock(di);
            else
                inode_unlock_shared(di);
            if (got_write) mnt_drop_write(nd->path.mnt);
            if (IS_ERR(d)) {
                // The directory lock and the write access are both given up by now, so the wait
                // holds neither. After a successful wait the whole step runs again; otherwise the
                // first error is returned.
                if (deleg && !deleg_break_wait(&deleg)) continue;
                return (const char*)d;
            }
            break;
        }
        // The entry was just created or is already open, so there is no symlink to follow or mount
        // to cross. Only the dentry changes; the walk's mount reference stays as it is.
        if (f->mode & (FM_OPENED | FM_CREATED)) {
            dput(nd->path.dentry);
            nd->path.dentry = d;
            nd->inode = d->d_inode_ref;
            return nullptr;
        }
    }
    // nd->last.name may point into the link body, so the link is released only after the lookup
    // has finished with the name.
    if (nd->link_depth) walk_put_link(nd);
    const char* body = walk_step_into(nd, STEP_TRAILING, d);
    // The leading components of a link body are plain lookups. The intent flags come back at the
    // top of this function when the body's own last component is reached.
    if (body) nd->flags &= ~(PW_OPEN | PW_CREATE | PW_EXCL);
    return body;
}

// Truncation of an existing regular file opened with O_TRUNC.
static int open_truncate(file* f) {
    inode* i = f->inode;
    // Write access is taken for the truncation alone and given back whether or not it succeeds; a
    // refusal here leaves the contents untouched.
    int err = file_write_access_get(i);
    if (err) return err;
    err = truncate_dentry(f->path.dentry, 0, AV_MTIME | AV_CTIME | AV_OPEN, f);
    file_write_access_put(i);
    return err;
}

// Works on the final position in nd->path, for the general and the cached walk alike. An early
// return leaves the references in nd for the caller to drop.
static int open_finish(walk_state* nd, file* f, const open_request* op) {
    unsigned oflags = op->oflags;
    int err;
    if (!(f->mode & (FM_OPENED | FM_CREATED))) {
        err = walk_complete(nd);
        if (err) return err;
    }
    dentry* d = nd->path.dentry;
    if (oflags & O_CREAT) {
        if ((oflags & O_EXCL) && !(f->mode & FM_CREATED)) return -EEXIST;
        if (d_is_dir(d)) return -EISDIR;
        err = protected_create_check(nd, d->d_inode_ref);
        if (err) return err;
    }
    if ((oflags & O_REGULAR_ONLY) && !d_is_reg(d)) return -EFTYPE_OPEN;
    if ((nd->flags & PW_DIRECTORY) && !d_can_lookup(d)) return -ENOTDIR;
    int acc_mode = op->access_mask;
    bool trunc = false, got_write = false;
    if (f->mode & FM_CREATED) {
        oflags &= ~O_TRUNC;
        // A new file is not checked against its own mode: creating with O_WRONLY and mode 0444
        // must still give a writable descriptor.
        acc_mode = 0;
    } else if (d_is_reg(d) && (oflags & O_TRUNC)) {
        err = mnt_want_write(nd->path.mnt);
        if (err) return err;
        got_write = trunc = true;
    }
    // Kept aside because the handover may empty nd->path, while the write access must be dropped
    // on this same mount.
    mount* mnt = nd->path.mnt;
    err = open_checks(&nd->path, acc_mode, oflags);
    if (!err && !(f->mode & FM_OPENED)) {
        // The walk's counted position becomes the file's path: no second
        // pair of references taken here and dropped at the walk's end.
        err = (nd->flags & PW_RCU) ? vfs_open_path(&nd->path, f) : vfs_open_path_handover(&nd->path, f);
    }
    // Truncation follows the checks and the open, so a refused open loses no data.
    if (!err && trunc) err = open_truncate(f);
    if (err > 0) {
        printk(KERN_WARNING "WARNING: fs/namei.c: open returned %d\n", err);
        err = -EINVAL;
    }
    if (got_write) mnt_drop_write(mnt);
    return err;
}

// Needs write and search permission on the parent, as a named create does, and gives -EOPNOTSUPP
// where the file system has no slot for it.
int tmpfile_create_open(const path* parent, file* f, u16 mode) {
    inode* dir = parent->dentry->d_inode_ref;
    mount_id_map* idmap = mnt_idmap_of(parent->mnt);
    if (!caller_ids_mapped(dir->i_sb, idmap)) return -EOVERFLOW;
    int err = inode_permission(idmap, dir, ACC_WRITE | ACC_EXEC);
    if (err) return err;
    if (!dir->i_ops->tmpfile) return -EOPNOTSUPP;
    // The open clears O_EXCL from the file's flags.
    bool linkable = !(f->open_flags & O_EXCL);
    // The slot makes the unnamed entry itself.
    f->path.mnt = mntget(parent->mnt);
    f->path.dentry = nullptr;
    mode = mode_prepare_create(idmap, dir, mode, mode, mode);
    err = dir->i_ops->tmpfile(idmap, dir, f, mode);
    // The slot may create the inode without opening it; the open is then completed here.
    if (!err && !(f->mode & FM_OPENED)) {
        f->mode |= FM_CREATED;
        err = file_open_finish(f, nullptr);
    } else if (err && !(f->mode & FM_OPENED)) {
        // An unopened file keeps no path: give back what the slot left.
        if (f->path.dentry) dput(f->path.dentry);
        mntput(f->path.mnt);
        f->path = {};
    }
    if (err) return err;
    err = open_checks(&f->path, 0, f->open_flags);
    if (err) return err;
    if (linkable) {
        inode* i = f->path.dentry->d_inode_ref;
        inode_lock(i);
        // O_EXCL on an unnamed file asks that it can never be linked into a directory later, so
        // only files opened without it get this mark.
        i->i_state_bits |= INODE_LINKABLE;
        inode_unlock(i);
    }
    return 0;
}

// The caller owns the returned file. Failure gives an ERR_PTR, never null, with the file already
// released.
file* kernel_tmpfile_open(const path* parent, u16 mode, unsigned oflags, const cred* c) {
    file* f = file_alloc_empty(oflags, c);
    if (IS_ERR(f)) return f;
    int err = tmpfile_create_open(parent, f, mode);
    if (err) {
        fput(f);
        return (file*)ERR_PTR(err);
    }
    return f;
}

// One pass of the open walk.
static file* open_walk(walk_state* nd, const open_request* op, unsigned flags) {
    file* f = file_alloc_empty(op->oflags, current_cred());
    if (IS_ERR(f)) return f;
    int err;
    if (op->oflags & __O_TMPFILE) {
        path dir;
        err = walk_lookup_at(nd, flags | PW_DIRECTORY, &dir);
        if (!err) {
            err = mnt_want_write(dir.mnt);
            if (!err) {
                err = tmpfile_create_open(&dir, f, op->create_mode);
                mnt_drop_write(dir.mnt);
            }
            path_put(&dir);
        }
    } else if (op->oflags & O_PATH) {
        path p;
        err = walk_lookup_at(nd, flags, &p);
        if (!err) {
            err = vfs_open_path(&p, f);
            path_put(&p);
        }
    } else {
        const char* s = walk_start(nd, flags);
        // walk_components stops before the last component, and open_last_lookups resolves it. If
        // "a" links to "b/c", the first round ends at "a" and returns "b/c"; the second walks "b"
        // and ends at "c". An error pointer is passed back in as well, and walk_components turns
        // it into err, ending the loop.
        while (!(err = walk_components(nd, s)) && (s = open_last_lookups(nd, f, op)) != nullptr) {
        }
        if (!err) err = open_finish(nd, f, op);
        walk_terminate(nd);
    }
    if (!err) {
        if (f->mode & FM_OPENED) return f;
        printk(KERN_WARNING "WARNING: fs/namei.c: open walk left the file unopened\n");
        err = -EINVAL;
    }
    fput_at_close(f);
    // -EOPENSTALE is turned into the code that starts the next pass: -ECHILD after a lock-free
    // pass, -ESTALE after one with references.
    if (err == -EOPENSTALE) err = (flags & PW_RCU) ? -ECHILD : -ESTALE;
    return (file*)ERR_PTR(err);
}

// The lock-free pass of an open of a cached name that creates nothing: the
// cached walk, then the file record and the finish, without the rest of
// the walk's state (nothing here can nest another walk).  The record is
// allocated after the walk, which changes no outcome: the walk itself
// fails nothing, it only declines.  Null when the general walk must run
// the pass.
static file* open_cached(int dfd, pathname* name, const open_request* op) {
    if (op->oflags & (O_CREAT | O_PATH | __O_TMPFILE)) return nullptr;
    walk_state nd;
    nd.chars = name->name;
    nd.start_fd = dfd;
    // Only the fields walk_cached_fast reads are set. It fills in what open_finish needs when it
    // succeeds; after a false return nd must not be used.
    nd.state = 0;
    if (!walk_cached_fast(&nd, op->walk_flags | op->walk_intent | PW_RCU)) return nullptr;
    file* f = file_alloc_empty(op->oflags, current_cred());
    int err = IS_ERR(f) ? (int)PTR_ERR(f) : open_finish(&nd, f, op);
    if (nd.path.dentry) path_put(&nd.path);  // not handed to the file
    if (IS_ERR(f)) return f;
    if (!err) {
        if (f->mode & FM_OPENED) return f;
        printk(KERN_WARNING "WARNING: fs/namei.c: open walk left the file unopened\n");
        err = -EINVAL;
    }
    fput_at_close(f);
    // Makes the caller start over with the general walk in reference mode.
    if (err == -EOPENSTALE) err = -ECHILD;
    return (file*)ERR_PTR(err);
}

// first: the result of a lock-free pass already run, or null.
static file* open_three_passes(walk_state* nd, const open_request* op, file* first) {
    file* f = first ? first : open_walk(nd, op, op->walk_flags | PW_RCU);
    // The order of the two tests matters: -ECHILD leads to the second pass, and -ESTALE from
    // either earlier pass to the third. A first result of -ESTALE goes straight to the third.
    if (f == (file*)ERR_PTR(-ECHILD)) f = open_walk(nd, op, op->walk_flags);
    if (f == (file*)ERR_PTR(-ESTALE)) f = open_walk(nd, op, op->walk_flags | PW_REVAL);
    return f;
}

// An error in name is returned as it is; a null name skips the cached walk and is walked as an
// empty string.
file* open_walk_retry(int dfd, pathname* name, const open_request* op) {
    if (IS_ERR(name)) return (file*)name;
    file* f = name ? open_cached(dfd, name, op) : nullptr;
    // These two errors are not final: they stand for the first pass, which is then not run again.
    // Null means no pass has run yet.
    if (f && f != (file*)ERR_PTR(-ECHILD) && f != (file*)ERR_PTR(-ESTALE)) return f;
    walk_state nd;
    walk_state_enter(&nd, dfd, name, nullptr);
    f = open_three_passes(&nd, op, f);
    walk_state_leave(&nd);
    return f;
}

// The walk starts at root and borrows it: the caller's reference is neither consumed nor dropped.
file* open_walk_under_root(const path* root, const char* name, const open_request* op) {
    if (d_is_symlink(root->dentry) && (op->walk_intent & PW_OPEN)) return (file*)ERR_PTR(-ELOOP);
    pathname* p = pathname_from_kernel(name);
    if (IS_ERR(p)) return (file*)p;
    walk_state nd;
    walk_state_enter(&nd, -1, p, root);
    file* f = open_three_passes(&nd, op, nullptr);
    walk_state_leave(&nd);
    // Every pass reads its characters from this record, so it is released only after the walk
    // state is left.
    pathname_put(p);
    return f;
}
