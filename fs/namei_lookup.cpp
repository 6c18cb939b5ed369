// Lookups for kernel callers: whole paths, single names in a known
// directory (with or without permission checks and directory locking),
// lookups that leave the directory locked for a following create or
// remove, and the small mount-crossing routines.
#include <orvex/errno.h>
#include <orvex/fs.h>
#include <orvex/kernel.h>
#include <orvex/mount.h>
#include <orvex/printk.h>
#include <orvex/rwsem.h>
#include <orvex/rcupdate.h>
#include <orvex/sched.h>
#include <orvex/signal.h>
#include <orvex/string.h>

#include "internal.h"
#include "namei.h"

// Resolves names for kernel callers, from whole paths down to one name in a directory the caller
// already holds. Single names go through a check that also hashes them, then the dentry cache, and
// reach the file system only on a miss, under the directory's lock. The create and remove starts
// return with that lock still held, so a successful start must be paired with its matching end.
// Failures come back as error pointers with whatever the start had taken already released. The
// routines at the end move a counted path up or down across mounts, exchanging its references as
// they go.
int mounts_cross(walk_state* nd, unsigned flags, path* p, bool* jumped);

// ---- whole paths ----

int kern_path(const char* name, unsigned flags, path* out) {
    pathname* p = pathname_from_kernel(name);
    int err = pathname_lookup(AT_FDCWD, p, flags, out, nullptr);
    pathname_put(p);
    return err;
}

// The given directory is both the starting point and the ceiling: "/../../.." resolves to d
// itself. The local root takes no references of its own, so the caller must hold m and d for the
// whole call.
int vfs_path_lookup(dentry* d, mount* m, const char* name, unsigned flags, path* out) {
    path root = {m, d};
    pathname* p = pathname_from_kernel(name);
    int err = pathname_lookup(AT_FDCWD, p, flags, out, &root);
    pathname_put(p);
    return err;
}

int user_path_at(int dfd, user_ptr<const char> uname, unsigned flags, path* out) {
    pathname* p = pathname_from_user(uname, flags, nullptr);
    int err = pathname_lookup(dfd, p, flags, out, nullptr);
    pathname_put(p);
    return err;
}

// ---- single names ----

int lookup_noperm_check(hashed_name* name, dentry* dir) {
    const char* s = (const char*)name->name;
    unsigned len = name->len;
    // The hash is salted with the directory, so a name checked against one parent can't be reused
    // for another without checking it again.
    name->hash = full_name_hash(dir, s, len);
    if (!len) return -EACCES;
    // Only the exact names "." and ".." are refused here; "..x" has length 3 and passes. A zero
    // byte within len is refused below just as a slash is.
    if (s[0] == '.' && (len == 1 || (len == 2 && s[1] == '.'))) return -EACCES;
    for (unsigned i = 0; i < len; i++)
        if (s[i] == '/' || !s[i]) return -EACCES;
    // A file system with its own hash replaces the generic one. It runs last, so it sees only
    // names that passed the checks above.
    if (dir->d_flags & DENTRY_OP_HASH) {
        int err = dir->d_ops->hash(dir, name);
        if (err < 0) return err;
    }
    return 0;
}

// Adds search permission on the directory to the name check. It is judged with the identity id
// map, since a bare dentry carries no mount to take one from.
int lookup_one_check(hashed_name* name, dentry* dir) {
    int err = lookup_noperm_check(name, dir);
    if (err) return err;
    return inode_permission(&nop_mnt_idmap, dir->d_inode_ref, ACC_EXEC);
}

// A cached entry, revalidated; null for a miss (or an invalidated entry).
dentry* dcache_lookup_revalidate(const hashed_name* name, dentry* dir, unsigned flags) {
    dentry* d = dcache_find_locked(dir, name);
    if (!d || !(d->d_flags & DENTRY_OP_REVALIDATE)) return d;
    // A positive result keeps the entry, zero drops it from use and reports a miss so that the
    // caller looks it up afresh, and a negative one is passed on as the error. In the last two
    // cases the reference from the cache is given back.
    int r = d->d_ops->revalidate(dir->d_inode_ref, name, d, flags);
    if (r > 0) return d;
    if (r == 0) d_invalidate(d);
    dput(d);
    return r ? (dentry*)ERR_PTR(r) : nullptr;
}

// Only reports, and only while the warned flag is unset; the lookup goes on regardless. Holding
// the directory's lock remains the caller's duty.
static void warn_dir_unlocked(dentry* dir) {
    static bool warned;
    if (!rwsem_is_locked(&dir->d_inode_ref->i_rwsem) && !warned) {
        warned = true;
        printk(KERN_WARNING "WARNING: fs/namei.c: lookup in an unlocked directory\n");
    }
}

static dentry* lookup_locked_checked(hashed_name* name, dentry* dir, unsigned flags) {
    dentry* d = dcache_lookup_revalidate(name, dir, flags);
    if (d) return d;
    return lookup_slow_locked(name, dir, flags);
}

// Answers from the cache alone: null means the name is not cached, not that it doesn't exist.
// Neither the directory lock nor the entry's revalidate hook is involved.
dentry* try_lookup_noperm(hashed_name* name, dentry* dir) {
    int err = lookup_noperm_check(name, dir);
    if (err) return (dentry*)ERR_PTR(err);
    return dcache_find_locked(dir, name);
}

dentry* lookup_noperm(hashed_name* name, dentry* dir) {
    warn_dir_unlocked(dir);
    int err = lookup_noperm_check(name, dir);
    if (err) return (dentry*)ERR_PTR(err);
    return lookup_locked_checked(name, dir, 0);
}

dentry* lookup_one(hashed_name* name, dentry* dir) {
    warn_dir_unlocked(dir);
    int err = lookup_one_check(name, dir);
    if (err) return (dentry*)ERR_PTR(err);
    return lookup_locked_checked(name, dir, 0);
}

// The directory lock is taken shared only around the file system's call.
static dentry* lookup_unlocked_checked(hashed_name* name, dentry* dir, bool positive, bool killable) {
    // The cache is tried before the lock, so a hit never waits for a writer in the directory. A
    // killable caller can therefore see -EINTR only after a miss.
    dentry* d = dcache_lookup_revalidate(name, dir, 0);
    if (!d) {
        inode* di = dir->d_inode_ref;
        if (killable) {
            if (down_read_killable(&di->i_rwsem)) return (dentry*)ERR_PTR(-EINTR);
        } else {
            inode_lock_shared(di);
        }
        d = lookup_slow_locked(name, dir, 0);
        inode_unlock_shared(di);
    }
    // A negative entry is a valid answer for the plain variants; the positive ones turn it into
    // -ENOENT and drop its reference.
    if (!IS_ERR(d) && positive && d_is_negative(d)) {
        dput(d);
        return (dentry*)ERR_PTR(-ENOENT);
    }
    return d;
}

dentry* lookup_one_unlocked(hashed_name* name, dentry* dir) {
    int err = lookup_one_check(name, dir);
    return err ? (dentry*)ERR_PTR(err) : lookup_unlocked_checked(name, dir, false, false);
}

dentry* lookup_one_positive_unlocked(hashed_name* name, dentry* dir) {
    int err = lookup_one_check(name, dir);
    return err ? (dentry*)ERR_PTR(err) : lookup_unlocked_checked(name, dir, true, false);
}

dentry* lookup_one_positive_killable(hashed_name* name, dentry* dir) {
    int err = lookup_one_check(name, dir);
    return err ? (dentry*)ERR_PTR(err) : lookup_unlocked_checked(name, dir, true, true);
}

dentry* lookup_noperm_unlocked(hashed_name* name, dentry* dir) {
    int err = lookup_noperm_check(name, dir);
    return err ? (dentry*)ERR_PTR(err) : lookup_unlocked_checked(name, dir, false, false);
}

dentry* lookup_noperm_positive_unlocked(hashed_name* name, dentry* dir) {
    int err = lookup_noperm_check(name, dir);
    return err ? (dentry*)ERR_PTR(err) : lookup_unlocked_checked(name, dir, true, false);
}

// ---- locked lookups for a following change ----

// With the directory locked exclusively: the entry for a create
// (PW_CREATE) or a remove, refused by PW_EXCL when it exists.
dentry* lookup_one_excl(const hashed_name* name, dentry* dir, unsigned flags) {
    dentry* d = dcache_lookup_revalidate(name, dir, flags);
    if (!d) {
        inode* di = dir->d_inode_ref;
        // The directory may have been removed before its lock was obtained; no new entry may be
        // added to a dead one.
        if (di->i_attr_flags & INODE_FL_DEAD) return (dentry*)ERR_PTR(-ENOENT);
        d = d_alloc(dir, name);
        if (!d) return (dentry*)ERR_PTR(-ENOMEM);
        // Null means the file system used d itself. Otherwise r is the entry to use, or an error,
        // and the freshly allocated d is dropped.
        dentry* r = di->i_ops->lookup(di, d, flags);
        if (r) {
            dput(d);
            d = r;
            if (IS_ERR(d)) return d;
        }
    }
    // With PW_CREATE and PW_EXCL only a missing name succeeds. With no flags only an existing one
    // does. With PW_EXCL alone neither does: a missing name gives -ENOENT and an existing one
    // -EEXIST.
    if (d_is_negative(d) && !(flags & PW_CREATE)) {
        dput(d);
        return (dentry*)ERR_PTR(-ENOENT);
    }
    if (!d_is_negative(d) && (flags & PW_EXCL)) {
        dput(d);
        return (dentry*)ERR_PTR(-EEXIST);
    }
    return d;
}

// On success the directory stays locked exclusively and the entry is counted; end_dirop releases
// both. On an error nothing is left locked. The name must already be hashed for this directory.
dentry* dirop_start(dentry* dir, const hashed_name* name, unsigned flags, bool killable) {
    inode* di = dir->d_inode_ref;
    if (killable) {
        if (down_write_killable(&di->i_rwsem)) return (dentry*)ERR_PTR(-EINTR);
    } else {
        inode_lock(di);
    }
    dentry* d = lookup_one_excl(name, dir, flags);
    if (IS_ERR(d)) inode_unlock(di);
    return d;
}

dentry* dirop_start_plain(dentry* dir, const hashed_name* name, unsigned flags) {
    return dirop_start(dir, name, flags, false);
}

// Accepts the error or null result of a failed start and does nothing. The lock is found through
// the entry's current parent, so the entry must still sit in the directory that was locked, and
// its reference is dropped last because d is read to find it.
void end_dirop(dentry* d) {
    if (IS_ERR_OR_NULL(d)) return;
    inode_unlock(d->d_parent_dentry->d_inode_ref);
    dput(d);
}

static dentry* start_checked(dentry* parent, hashed_name* name, unsigned flags, bool perm, bool killable) {
    int err = perm ? lookup_one_check(name, parent) : lookup_noperm_check(name, parent);
    if (err) return (dentry*)ERR_PTR(err);
    return dirop_start(parent, name, flags, killable);
}

dentry* start_creating(dentry* parent, hashed_name* name) { return start_checked(parent, name, PW_CREATE, true, false); }
dentry* start_creating_killable(dentry* parent, hashed_name* name) {
    return start_checked(parent, name, PW_CREATE, true, true);
}
dentry* start_creating_noperm(dentry* parent, hashed_name* name) {
    return start_checked(parent, name, PW_CREATE, false, false);
}
dentry* start_removing(dentry* parent, hashed_name* name) { return start_checked(parent, name, 0, true, false); }
dentry* start_removing_killable(dentry* parent, hashed_name* name) {
    return start_checked(parent, name, 0, true, true);
}

dentry* start_removing_dentry(dentry* parent, dentry* child) {
    inode* di = parent->d_inode_ref;
    inode_lock(di);
    // The caller's child was found before the lock was taken, so it may since have been renamed
    // away or unhashed. For instance, a file moved from d to e is refused with -EINVAL when d is
    // given as the parent.
    if (child->d_parent_dentry != parent || d_unhashed(child) || (di->i_attr_flags & INODE_FL_DEAD)) {
        inode_unlock(di);
        return (dentry*)ERR_PTR(-EINVAL);
    }
    if (d_is_negative(child)) {
        inode_unlock(di);
        return (dentry*)ERR_PTR(-ENOENT);
    }
    return dget(child);
}

// The parent of name locked, and its negative entry to create (or an
// error); a name with a trailing "/" creates only directories.
dentry* create_at_name_start(int dfd, pathname* name, path* parent, unsigned flags) {
    hashed_name last;
    int type;
    // Only PW_REVAL concerns the walk to the parent; PW_DIRECTORY describes the last name and is
    // used below.
    int err = pathname_parent_lookup(dfd, name, flags & PW_REVAL, parent, &last, &type);
    if (err) return (dentry*)ERR_PTR(err);
    if (type != COMP_NORMAL) {
        path_put(parent);
        return (dentry*)ERR_PTR(-EEXIST);
    }
    // A refusal of write access is held back until the lookup is done, so an existing name on a
    // read-only mount reports -EEXIST rather than the mount's error.
    int werr = mnt_want_write(parent->mnt);
    unsigned intent = PW_CREATE | PW_EXCL;
    // A character after the last component means a trailing slash. Without PW_DIRECTORY, PW_CREATE
    // is then left out, so "new/" gives -ENOENT when absent and "file/" gives -EEXIST when
    // present.
    if (last.name[last.len] && !(flags & PW_DIRECTORY)) intent = PW_EXCL;
    dentry* d = dirop_start_plain(parent->dentry, &last, (flags & PW_REVAL) | intent);
    if (IS_ERR(d)) {
        if (!werr) mnt_drop_write(parent->mnt);
        path_put(parent);
        return d;
    }
    if (werr) {
        end_dirop(d);
        path_put(parent);
        return (dentry*)ERR_PTR(werr);
    }
    return d;
}

// Call this only after a successful start, since a failed one has already released the parent and
// its write access. The path goes last because parent->mnt is needed to drop the write access.
void path_create_done(path* parent, dentry* d) {
    end_dirop(d);
    mnt_drop_write(parent->mnt);
    path_put(parent);
}

dentry* kernel_path_create_start(int dfd, const char* name, path* parent, unsigned flags) {
    pathname* p = pathname_from_kernel(name);
    if (IS_ERR(p)) return (dentry*)p;
    dentry* d = create_at_name_start(dfd, p, parent, flags);
    pathname_put(p);
    return d;
}

// On success the caller holds the same things as after a create start: the locked directory, write
// access to the mount, and references on the parent and the entry. A path without an ordinary last
// name, such as one ending in "..", gives -EINVAL.
dentry* kernel_path_remove_start(const char* name, path* parent) {
    pathname* p = pathname_from_kernel(name);
    if (IS_ERR(p)) return (dentry*)p;
    hashed_name last;
    int type;
    int err = pathname_parent_lookup(AT_FDCWD, p, 0, parent, &last, &type);
    dentry* d;
    if (err) {
        d = (dentry*)ERR_PTR(err);
    } else if (type != COMP_NORMAL) {
        path_put(parent);
        d = (dentry*)ERR_PTR(-EINVAL);
    } else {
        int werr = mnt_want_write(parent->mnt);
        d = dirop_start_plain(parent->dentry, &last, 0);
        if (IS_ERR(d)) {
            if (!werr) mnt_drop_write(parent->mnt);
            path_put(parent);
        } else if (werr) {
            end_dirop(d);
            path_put(parent);
            d = (dentry*)ERR_PTR(werr);
        }
    }
    pathname_put(p);
    return d;
}

// ---- mount crossing ----

int follow_up(path* p) {
    mount* m = p->mnt;
    rcu_read_lock();
    mount_seq_lock();
    mount* parent = m->mnt_parent;
    // A mount that is its own parent is the top of its tree; p is left untouched and 0 is
    // returned.
    if (parent == m) {
        mount_seq_unlock();
        rcu_read_unlock();
        return 0;
    }
    // Both new references are taken under the mount lock, before the old ones are dropped, because
    // dropping p->mnt first could let go of the mount whose parent and mount point are being read.
    mntget(parent);
    dentry* mp = dget(m->mnt_mountpoint);
    mount_seq_unlock();
    rcu_read_unlock();
    dput(p->dentry);
    p->dentry = mp;
    mntput(p->mnt);
    p->mnt = parent;
    return 1;
}

int follow_down_one(path* p) {
    mount* m = mount_lookup_child(p);
    if (!m) return 0;
    mntput(p->mnt);
    p->mnt = m;
    dput(p->dentry);
    p->dentry = dget(m->mnt_root);
    return 1;
}

// Crosses on a copy, with no walk state, then writes the result back even on an error, so p
// remains the path the caller has to put.
int mounts_follow_down(path* p, unsigned flags) {
    path q = *p;
    bool jumped;
    int err = mounts_cross(nullptr, flags, &q, &jumped);
    // The counted dentry moved with the crossing; so did a new mount.
    if (jumped) mntput(p->mnt);
    *p = q;
    return err;
}

int path_to_pts_mount(path* p) {
    dentry* parent = dget_parent(p->dentry);
    // The parent must still lie under this mount's root; otherwise the step up would leave what
    // the mount shows.
    if (!d_ancestor_of(p->mnt->mnt_root, parent)) {
        dput(parent);
        return -ENOENT;
    }
    dput(p->dentry);
    p->dentry = parent;
    hashed_name name = {0, 3, (const unsigned char*)"pts"};
    name.hash = full_name_hash(parent, "pts", 3);
    // Only the cache is asked, so a "pts" that isn't cached gives -ENOENT. By then p already
    // stands at the parent with its reference moved there, and the caller still releases p as
    // usual.
    dentry* child = dcache_find_locked(parent, &name);
    if (!child) return -ENOENT;
    dput(p->dentry);
    p->dentry = child;
    return mounts_follow_down(p, 0);
}
