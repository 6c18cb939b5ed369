// The path walk: a path name becomes a mount and dentry, component by
// component through the dentry cache, following symlinks on a stack of
// link bodies and crossing mounts both ways.  Every walk first runs
// lock-free (no references, with preemption held off so that nothing it
// looks at can be freed, every value checked against a sequence count),
// then with references when that cannot finish, and once more
// revalidating everything when a file system reports stale data.
#include <orvex/capability.h>
#include <orvex/cred.h>
#include <orvex/errno.h>
#include <orvex/fdtable.h>
#include <orvex/fs.h>
#include <orvex/kernel.h>
#include <orvex/mount.h>
#include <orvex/printk.h>
#include <orvex/rcupdate.h>
#include <orvex/sched.h>
#include <orvex/slab.h>
#include <orvex/string.h>

#include "internal.h"
#include "namei.h"

#define EREMOTE_OBJECT 66  // an automount point without an automount hook

extern u32 dcache_rename_seq;

static inline u32 dentry_seq(const dentry* d) { return READ_ONCE(d->d_change_seq) & ~1u; }
static inline bool dentry_seq_changed(const dentry* d, u32 seq) { return READ_ONCE(d->d_change_seq) != seq; }
static inline bool d_can_lookup(const dentry* d) { return (d->d_flags & DENTRY_TYPE_MASK) == DENTRY_DIRECTORY_TYPE; }

// ---- entering and leaving ----

void walk_state_enter(walk_state* nd, int dfd, pathname* name, const path* root) {
    walk_state* outer = current->walk_current;
    nd->path = {nullptr, nullptr};
    nd->root = {nullptr, nullptr};
    nd->inode = nullptr;
    nd->flags = 0;
    nd->state = 0;
    nd->pos_seq = nd->step_seq = 0;
    nd->last = {0, 0, nullptr};
    nd->last_kind = COMP_ROOT;
    nd->link_depth = 0;
    nd->links_followed = outer ? outer->links_followed : 0;
    nd->links = nd->inline_links;
    nd->name_rec = name;
    nd->chars = name && !IS_ERR(name) ? name->name : "";
    nd->outer = outer;
    nd->root_sample = 0;
    nd->start_fd = dfd;
    nd->parent_owner = 0;
    nd->parent_mode = 0;
    if (root) {
        nd->root = *root;
        nd->state = WS_ROOT_PRESET;
        nd->start_fd = -1;
    }
    current->walk_current = nd;
}

void walk_state_leave(walk_state* nd) {
    current->walk_current = nd->outer;
    if (nd->outer) nd->outer->links_followed = nd->links_followed;
    if (nd->links != nd->inline_links) kfree(nd->links);
    nd->links = nd->inline_links;
}

static void walk_leave_rcu(walk_state* nd) {
    nd->flags &= ~PW_RCU;
    nd->pos_seq = nd->step_seq = 0;
    rcu_read_unlock();
}

// ---- switching to reference mode ----

// References taken while the lock-free pass still holds off preemption:
// that is what guards both counts on this uniprocessor kernel (the dentry
// lock is a preemption-disabled section too), so they are raised in line.
static inline void walk_count_mnt(mount* m) { m->mnt_count++; }
static inline void walk_count_dentry(dentry* d) { d->d_refs++; }

// Takes a mount reference that holds only if the mount tree did not
// change since the walk sampled it.
static bool walk_legitimize_mnt(mount* m, u32 mseq) {
    if (!m) return true;
    walk_count_mnt(m);
    if (!mount_seq_retry(mseq) && !(m->mnt_flags & MF_DOOMED)) return true;
    m->mnt_count--;  // never the last reference: the tree still holds the mount
    return false;
}

static bool walk_legitimize_dentry(dentry* d, u32 seq) {
    if (d->d_flags & DENTRY_KILLED) return false;
    walk_count_dentry(d);
    if (!dentry_seq_changed(d, seq)) return true;
    return false;
}

// Makes a path counted; false leaves whatever was taken in *p for the
// caller to drop once out of the lock-free section.
static bool walk_legitimize_path(walk_state* nd, path* p, u32 seq) {
    if (!walk_legitimize_mnt(p->mnt, nd->mount_seq)) {
        p->mnt = nullptr;
        p->dentry = nullptr;
        return false;
    }
    if (!walk_legitimize_dentry(p->dentry, seq)) {
        if (p->dentry->d_flags & DENTRY_KILLED) p->dentry = nullptr;
        return false;
    }
    return true;
}

static void walk_drop_links(walk_state* nd) {
    for (int i = nd->link_depth - 1; i >= 0; i--) {
        walk_link* l = &nd->links[i];
        do_delayed_call(&l->release);
        l->release = {nullptr, nullptr};
    }
}

static bool walk_legitimize_links(walk_state* nd) {
    for (int i = 0; i < nd->link_depth; i++) {
        walk_link* l = &nd->links[i];
        if (!walk_legitimize_path(nd, &l->link_path, l->link_seq)) {
            // Links above the failed one were never counted.
            for (int j = i + 1; j < nd->link_depth; j++) nd->links[j].link_path = {nullptr, nullptr};
            nd->link_depth = i + 1;
            return false;
        }
    }
    return true;
}

static bool walk_legitimize_root(walk_state* nd) {
    if (!nd->root.mnt || (nd->state & WS_ROOT_PRESET)) return true;
    nd->state |= WS_ROOT_GRABBED;
    return walk_legitimize_path(nd, &nd->root, nd->root_sample);
}

// Drops what a failed switch took, after the lock-free section ended.
static void walk_unlazy_fail_cleanup(walk_state* nd) {
    if (!(nd->state & WS_ROOT_GRABBED)) nd->root = {nullptr, nullptr};
}

// Counts the links, the position and the root; the lock-free section
// stays open for the caller to end.
static bool walk_legitimize_all(walk_state* nd) {
    bool ok = walk_legitimize_links(nd);
    if (ok) {
        ok = walk_legitimize_path(nd, &nd->path, nd->pos_seq);
    } else {
        nd->path = {nullptr, nullptr};
    }
    if (ok) ok = walk_legitimize_root(nd);
    else if (!(nd->state & WS_ROOT_PRESET)) nd->root = {nullptr, nullptr};
    return ok;
}

// A PW_CACHED pass does not switch: it forgets everything and fails.
static bool walk_unlazy_cached(walk_state* nd) {
    walk_drop_links(nd);
    nd->link_depth = 0;
    nd->path = {nullptr, nullptr};
    if (!(nd->state & WS_ROOT_PRESET)) nd->root = {nullptr, nullptr};
    walk_leave_rcu(nd);
    return false;
}

bool walk_unlazy(walk_state* nd) {
    if (nd->flags & PW_CACHED) return walk_unlazy_cached(nd);
    bool ok = walk_legitimize_all(nd);
    walk_leave_rcu(nd);
    if (!ok) walk_unlazy_fail_cleanup(nd);
    return ok;
}

// The same, also counting the entry being stepped onto.  It is counted
// before the lock-free section ends: after that it may be killed and
// freed under the walk.
static bool walk_unlazy_next(walk_state* nd, dentry* d) {
    if (nd->flags & PW_CACHED) return walk_unlazy_cached(nd);
    bool ok = walk_legitimize_all(nd);
    bool counted = false, entry_ok = false;
    if (ok && !(d->d_flags & DENTRY_KILLED)) {
        walk_count_dentry(d);
        counted = true;
        entry_ok = !dentry_seq_changed(d, nd->step_seq);
    }
    walk_leave_rcu(nd);
    if (!ok) {
        walk_unlazy_fail_cleanup(nd);
        return false;
    }
    if (!entry_ok) {
        if (counted) dput(d);
        return false;
    }
    return true;
}

// ---- the start of a pass ----

// Root and working directory of the task, read as a sequence-checked copy.
static void walk_read_fs(walk_state* nd, bool root, path* out, u32* seq) {
    task_fs_ctx* fs = current_fs_ctx();
    if (nd->flags & PW_RCU) {
        u32 s;
        do {
            s = READ_ONCE(fs->change_seq);
            *out = root ? fs->root : fs->cwd;
            *seq = dentry_seq(out->dentry);
        } while ((s & 1) || READ_ONCE(fs->change_seq) != s);
    } else {
        if (root)
            get_fs_root(fs, out);
        else
            get_fs_pwd(fs, out);
    }
}

static void walk_set_root(walk_state* nd) {
    if (nd->flags & (PW_BENEATH | PW_IN_ROOT)) printk(KERN_WARNING "WARNING: fs/namei.c: scoped walk without a root\n");
    walk_read_fs(nd, true, &nd->root, &nd->root_sample);
    if (!(nd->flags & PW_RCU)) nd->state |= WS_ROOT_GRABBED;
}

static inline __attribute__((always_inline)) int walk_jump_root_body(walk_state* nd) {
    if (nd->flags & PW_BENEATH) return -EXDEV;
    if (nd->flags & PW_NO_XDEV) {
        if (!nd->root.mnt || (nd->path.mnt && nd->path.mnt != nd->root.mnt)) return -EXDEV;
    }
    if (!nd->root.mnt) walk_set_root(nd);
    if (nd->flags & PW_RCU) {
        nd->path = nd->root;
        nd->inode = nd->root.dentry->d_inode_ref;
        nd->pos_seq = nd->root_sample;
        if (dentry_seq_changed(nd->root.dentry, nd->root_sample)) return -ECHILD;
    } else {
        if (nd->path.dentry) path_put(&nd->path);
        nd->path = nd->root;
        path_get(&nd->path);
        nd->inode = nd->path.dentry->d_inode_ref;
    }
    nd->state |= WS_JUMPED;
    return 0;
}

static int walk_jump_root(walk_state* nd) { return walk_jump_root_body(nd); }

const char* walk_start(walk_state* nd, unsigned flags) {
    const char* s = nd->chars;
    if ((flags & PW_CACHED) && !(flags & PW_RCU)) return (const char*)ERR_PTR(-EAGAIN);
    if (!*s) flags &= ~PW_RCU;
    if (flags & PW_RCU) rcu_read_lock();
    nd->flags = flags;
    nd->state |= WS_JUMPED;
    nd->pos_seq = nd->step_seq = 0;
    nd->mount_seq = mount_seq_begin();
    nd->rename_seq = READ_ONCE(dcache_rename_seq);
    if (nd->state & WS_ROOT_PRESET) {
        dentry* root = nd->root.dentry;
        if (*s && !d_can_lookup(root)) return (const char*)ERR_PTR(-ENOTDIR);
        nd->path = nd->root;
        nd->inode = root->d_inode_ref;
        if (flags & PW_RCU)
            nd->pos_seq = nd->root_sample = dentry_seq(root);
        else
            path_get(&nd->path);
        return s;
    }
    nd->root = {nullptr, nullptr};
    if (*s == '/' && !(flags & PW_IN_ROOT)) {
        // An absolute name, the most common start: in line.
        int err = walk_jump_root_body(nd);
        return err ? (const char*)ERR_PTR(err) : s;
    }
    if (nd->start_fd == AT_FDCWD) {
        walk_read_fs(nd, false, &nd->path, &nd->pos_seq);
        nd->inode = nd->path.dentry->d_inode_ref;
    } else {
        // A private table lends the file without a reference.
        fd_ref r = fd_light_get_any((unsigned)nd->start_fd);
        file* f = r.get();
        if (!f) return (const char*)ERR_PTR(-EBADF);
        int err = 0;
        if ((flags & PW_LINKAT_EMPTY) && f->cred != current_cred() && !capable(CAP_DAC_READ_SEARCH)) err = -ENOENT;
        dentry* d = f->path.dentry;
        if (!err && *s && !d_can_lookup(d)) err = -ENOTDIR;
        if (!err) {
            nd->path = f->path;
            nd->inode = d->d_inode_ref;
            if (flags & PW_RCU)
                nd->pos_seq = dentry_seq(d);
            else
                path_get(&nd->path);
        }
        fd_ref_put(r);
        if (err) return (const char*)ERR_PTR(err);
    }
    if (flags & (PW_BENEATH | PW_IN_ROOT)) {
        nd->root = nd->path;
        if (flags & PW_RCU) {
            nd->root_sample = nd->pos_seq;
        } else {
            path_get(&nd->root);
            nd->state |= WS_ROOT_GRABBED;
        }
    }
    return s;
}

// ---- permission on the way ----

// No call at all when every execute bit is set and no ACL may refuse: none
// is cached, or the file system keeps none (an ACL not read yet cannot
// matter there, and the full check would grant at its first step).
static inline bool walk_exec_fast(const inode* i) {
    if (!(i->i_op_flags & (INODE_OPF_FASTPERM | INODE_OPF_FAST_EXEC)) || (i->i_mode & 0111) != 0111) return false;
    void* acl = READ_ONCE(i->i_acl_cache);
    return acl == nullptr || acl == ACL_CACHE_NEVER || !(i->i_sb->s_flags & SB_POSIXACL);
}

int walk_may_lookup(walk_state* nd) {
    inode* i = nd->inode;
    if (walk_exec_fast(i)) return 0;
    mount_id_map* idmap = mnt_idmap_of(nd->path.mnt);
    if (nd->flags & PW_RCU) {
        int err = inode_permission(idmap, i, ACC_EXEC | ACC_NOT_BLOCK);
        if (!err) return 0;
        if (!walk_unlazy(nd)) return -ECHILD;
        if (err != -ECHILD) return err;
    }
    return inode_permission(idmap, i, ACC_EXEC);
}

// ---- component lookup ----

static int walk_revalidate(inode* dir, const hashed_name* name, dentry* d, unsigned flags) {
    if (!(d->d_flags & DENTRY_OP_REVALIDATE)) return 1;
    // Revalidation hooks may sleep: lock-free walks leave them to the
    // reference pass.
    if (flags & PW_RCU) return -ECHILD;
    return d->d_ops->revalidate(dir, name, d, flags);
}

// The body is in line in the component step; the open walk calls it too.
static inline __attribute__((always_inline)) dentry* walk_lookup_fast_body(walk_state* nd) {
    dentry* parent = nd->path.dentry;
    dentry* d;
    int status;
    if (nd->flags & PW_RCU) {
        u32 seq;
        d = dcache_find_lockfree(parent, &nd->last, &seq);
        if (!d) {
            if (!walk_unlazy(nd)) return (dentry*)ERR_PTR(-ECHILD);
            return nullptr;
        }
        nd->step_seq = seq;
        if (dentry_seq_changed(parent, nd->pos_seq)) return (dentry*)ERR_PTR(-ECHILD);
        status = walk_revalidate(nd->inode, &nd->last, d, nd->flags);
        if (status > 0) return d;
        if (!walk_unlazy_next(nd, d)) return (dentry*)ERR_PTR(-ECHILD);
        if (status == -ECHILD) status = walk_revalidate(nd->inode, &nd->last, d, nd->flags);
    } else {
        d = dcache_find_locked(parent, &nd->last);
        if (!d) return nullptr;
        status = walk_revalidate(nd->inode, &nd->last, d, nd->flags);
    }
    if (status <= 0) {
        if (!status) d_invalidate(d);
        dput(d);
        return status ? (dentry*)ERR_PTR(status) : nullptr;
    }
    return d;
}

dentry* walk_lookup_fast(walk_state* nd) { return walk_lookup_fast_body(nd); }

// The slow step with the directory locked: a completed entry is
// revalidated, a missing one is asked of the file system.
dentry* lookup_slow_locked(const hashed_name* name, dentry* dir, unsigned flags) {
    inode* di = dir->d_inode_ref;
    if (di->i_attr_flags & INODE_FL_DEAD) return (dentry*)ERR_PTR(-ENOENT);
    for (;;) {
        // Lookups of one name under a shared lock wait for each other.
        dentry* d = d_alloc_parallel(dir, name);
        if (IS_ERR(d)) return d;
        if (!d_in_lookup(d)) {
            int r = walk_revalidate(di, name, d, flags & ~PW_RCU);
            if (r > 0) return d;
            if (r < 0) {
                dput(d);
                return (dentry*)ERR_PTR(r);
            }
            d_invalidate(d);
            dput(d);
            continue;
        }
        dentry* r = di->i_ops->lookup(di, d, flags);
        __d_lookup_unhash_wake(d);
        if (r) {
            dput(d);
            return r;
        }
        return d;
    }
}

dentry* lookup_slow_shared(const hashed_name* name, dentry* dir, unsigned flags) {
    inode* di = dir->d_inode_ref;
    inode_lock_shared(di);
    dentry* d = lookup_slow_locked(name, dir, flags);
    inode_unlock_shared(di);
    return d;
}

dentry* walk_lookup_slow(const hashed_name* name, dentry* dir, unsigned flags) {
    return lookup_slow_shared(name, dir, flags);
}

// ---- link stack ----

void walk_put_link(walk_state* nd) {
    walk_link* l = &nd->links[--nd->link_depth];
    do_delayed_call(&l->release);
    l->release = {nullptr, nullptr};
    if (!(nd->flags & PW_RCU)) path_put(&l->link_path);
}

static bool walk_grow_links(walk_state* nd) {
    gfp_t gfp = (nd->flags & PW_RCU) ? GFP_ATOMIC : GFP_KERNEL;
    walk_link* n = (walk_link*)kmalloc(sizeof(walk_link) * MAX_LINK_FOLLOWS, gfp);
    if (!n) return false;
    memcpy(n, nd->inline_links, sizeof(nd->inline_links));
    nd->links = n;
    return true;
}

// Follows the symlink link (counted in reference mode, sampled otherwise).
static const char* walk_pick_link(walk_state* nd, path* link, inode* i, unsigned step) {
    if (nd->flags & PW_RCU) {
        if (dentry_seq_changed(link->dentry, nd->step_seq)) return (const char*)ERR_PTR(-ECHILD);
    } else if (link->mnt == nd->path.mnt) {
        mntget(link->mnt);
    }
    if (nd->links_followed >= MAX_LINK_FOLLOWS) {
        if (!(nd->flags & PW_RCU)) path_put(link);
        return (const char*)ERR_PTR(-ELOOP);
    }
    if (nd->link_depth == 2 && nd->links == nd->inline_links && !walk_grow_links(nd)) {
        // The reference pass may sleep for the allocation.
        if (nd->flags & PW_RCU) return (const char*)ERR_PTR(-ECHILD);
        path_put(link);
        return (const char*)ERR_PTR(-ENOMEM);
    }
    nd->links_followed++;
    walk_link* l = &nd->links[nd->link_depth++];
    l->link_path = *link;
    l->release = {nullptr, nullptr};
    l->resume = nullptr;
    l->link_seq = nd->step_seq;

    int err = 0;
    if (step & STEP_TRAILING) err = protected_symlink_check(nd, i);
    if (!err && ((nd->flags & PW_NO_SYMLINKS) || (link->mnt->mnt_flags & MF_NOSYMFOLLOW))) err = -ELOOP;
    if (err) return (const char*)ERR_PTR(err);

    if (access_time_due(link, i)) {
        if ((nd->flags & PW_RCU) && !walk_unlazy(nd)) return (const char*)ERR_PTR(-ECHILD);
        touch_atime(link);
    }

    const char* body;
    if ((i->i_op_flags & INODE_OPF_CACHED_LINK) && i->i_special) {
        body = (const char*)i->i_special;
    } else {
        if (!i->i_ops || !i->i_ops->get_link) return (const char*)ERR_PTR(-EINVAL);
        if (nd->flags & PW_RCU) {
            body = i->i_ops->get_link(nullptr, i, &l->release);
            if (body == (const char*)ERR_PTR(-ECHILD)) {
                if (!walk_unlazy(nd)) return (const char*)ERR_PTR(-ECHILD);
                body = i->i_ops->get_link(link->dentry, i, &l->release);
            }
        } else {
            body = i->i_ops->get_link(link->dentry, i, &l->release);
        }
        if (IS_ERR(body)) return body;
        if (!body) {
            // A magic link moved the walk itself.
            walk_put_link(nd);
            return nullptr;
        }
    }
    if (*body == '/') {
        err = walk_jump_root(nd);
        if (err) return (const char*)ERR_PTR(err);
        while (*body == '/') body++;
    }
    if (*body) return body;
    walk_put_link(nd);
    return nullptr;
}

int walk_jump_to_path(const path* p) {
    walk_state* nd = current->walk_current;
    int err = 0;
    if (!nd)
        err = -EINVAL;
    else if (nd->flags & PW_NO_MAGICLINKS)
        err = -ELOOP;
    else if (nd->flags & (PW_BENEATH | PW_IN_ROOT))
        err = -EXDEV;
    else if ((nd->flags & PW_NO_XDEV) && nd->path.mnt != p->mnt)
        err = -EXDEV;
    if (err) return err;
    path_get(p);
    path_put(&nd->path);
    nd->path = *p;
    nd->inode = p->dentry->d_inode_ref;
    nd->state |= WS_JUMPED;
    return 0;
}

// ---- mounts ----

// Lock-free crossing; false when the reference pass must take over.
static bool walk_cross_rcu(walk_state* nd, path* p, u32* seq) {
    dentry* d = p->dentry;
    unsigned fl = d->d_flags;
    if (!(fl & (DENTRY_MOUNTED | DENTRY_NEEDS_AUTOMOUNT | DENTRY_MANAGED))) return true;
    if (nd->flags & PW_NO_XDEV) return false;  // the reference pass refuses the crossing
    for (;;) {
        if (fl & DENTRY_MANAGED) {
            int r = d->d_ops->manage(p, true);
            if (r) return r == -EISDIR;
        }
        if (fl & DENTRY_MOUNTED) {
            mount* m = mount_hash_lookup(p->mnt, d);
            if (m) {
                p->mnt = m;
                p->dentry = d = m->mnt_root;
                nd->state |= WS_JUMPED;
                *seq = dentry_seq(d);
                if (mount_seq_retry(nd->mount_seq)) return false;
                fl = d->d_flags;
                if (!(fl & (DENTRY_MOUNTED | DENTRY_NEEDS_AUTOMOUNT | DENTRY_MANAGED))) return true;
                continue;
            }
            if (mount_seq_retry(nd->mount_seq)) return false;
        }
        return !(fl & DENTRY_NEEDS_AUTOMOUNT);
    }
}

// An automount point not covered yet: the file system's mount is grafted
// here.  Kernel callers (no walk) have no link budget.
static int walk_automount(walk_state* nd, unsigned flags, path* p) {
    dentry* d = p->dentry;
    if (!(flags & (PW_PARENT | PW_DIRECTORY | PW_OPEN | PW_CREATE | PW_AUTOMOUNT)) && d->d_inode_ref)
        return -EISDIR;
    if (flags & PW_NO_XDEV) return -EXDEV;
    if (nd) {
        if (nd->links_followed >= MAX_LINK_FOLLOWS) return -ELOOP;
        nd->links_followed++;
    }
    if (!d->d_ops || !d->d_ops->automount) return -EREMOTE_OBJECT;
    mount* m = d->d_ops->automount(p);
    if (IS_ERR(m)) return (int)PTR_ERR(m);
    return mount_finish_automount(m, p);
}

// Reference-mode crossing of everything managed at *p (a counted dentry);
// *jumped says whether p->mnt is a reference taken here.
int mounts_cross(walk_state* nd, unsigned flags, path* p, bool* jumped) {
    *jumped = false;
    int err = 0;
    for (;;) {
        dentry* d = p->dentry;
        unsigned fl = d->d_flags;
        if (!(fl & (DENTRY_MOUNTED | DENTRY_NEEDS_AUTOMOUNT | DENTRY_MANAGED))) break;
        if (fl & DENTRY_MANAGED) {
            if (flags & PW_NO_XDEV) {
                err = -EXDEV;
                break;
            }
            err = d->d_ops->manage(p, false);
            if (err < 0) break;
        }
        if (fl & DENTRY_MOUNTED) {
            mount* m = mount_lookup_child(p);
            if (m) {
                dput(p->dentry);
                if (*jumped) mntput(p->mnt);
                p->mnt = m;
                p->dentry = dget(m->mnt_root);
                *jumped = true;
                if (flags & PW_NO_XDEV) {
                    err = -EXDEV;
                    break;
                }
                continue;
            }
        }
        if (!(fl & DENTRY_NEEDS_AUTOMOUNT)) break;
        err = walk_automount(nd, flags, p);
        if (err < 0 || !d_mountpoint(p->dentry)) break;
    }
    if (err == -EISDIR) err = 0;
    if (!err && *jumped && nd) nd->state |= WS_JUMPED;
    if (!err && d_is_negative(p->dentry)) err = -ENOENT;
    return err;
}

// ---- stepping ----

static const char* walk_step_done(walk_state* nd, path* p, inode* i, u32 seq) {
    if (nd->flags & PW_RCU) {
        if (dentry_seq_changed(p->dentry, seq)) return (const char*)ERR_PTR(-ECHILD);
        if (!i) return (const char*)ERR_PTR(-ENOENT);
    } else {
        dput(nd->path.dentry);
        if (nd->path.mnt != p->mnt) mntput(nd->path.mnt);
    }
    nd->path = *p;
    nd->inode = i;
    nd->pos_seq = seq;
    return nullptr;
}

static inline __attribute__((always_inline)) const char* walk_step_into_body(walk_state* nd, unsigned step,
                                                                               dentry* d) {
    path p = {nd->path.mnt, d};
    u32 seq = nd->step_seq;
    if (nd->flags & PW_RCU) {
        if (!walk_cross_rcu(nd, &p, &seq)) {
            p = {nd->path.mnt, d};
            if (!walk_unlazy_next(nd, d)) return (const char*)ERR_PTR(-ECHILD);
        } else {
            nd->step_seq = seq;
        }
    }
    if (!(nd->flags & PW_RCU)) {
        bool jumped;
        int err = mounts_cross(nd, nd->flags, &p, &jumped);
        if (err) {
            dput(p.dentry);
            if (jumped) mntput(p.mnt);
            return (const char*)ERR_PTR(err);
        }
        seq = 0;
    }
    inode* i = p.dentry->d_inode_ref;
    bool is_link = d_is_symlink(p.dentry);
    if (!is_link || ((step & STEP_TRAILING) && !(nd->flags & PW_FOLLOW)) || (step & STEP_NOFOLLOW)) {
        return walk_step_done(nd, &p, i, seq);
    }
    if (nd->flags & PW_RCU) nd->step_seq = seq;
    return walk_pick_link(nd, &p, i, step);
}

const char* walk_step_into(walk_state* nd, unsigned step, dentry* d) { return walk_step_into_body(nd, step, d); }

// ---- "." and ".." ----

// The mount point above m's root, skipping mount points that are mount
// roots themselves; none when the walk's root is reached first.
static bool dotdot_choose_mountpoint(mount* m, const path* root, path* out) {
    while (mount_has_parent(m)) {
        dentry* mp = m->mnt_mountpoint;
        m = m->mnt_parent;
        if (root->dentry == mp && root->mnt == m) break;
        if (mp != m->mnt_root) {
            out->mnt = m;
            out->dentry = mp;
            return true;
        }
    }
    return false;
}

// The parent stays inside what its mount shows.
static bool path_connected(mount* m, dentry* d) {
    if (m->mnt_root == m->mnt_sb->s_root) return true;
    return d_ancestor_of(m->mnt_root, d);
}

static dentry* walk_dotdot_rcu(walk_state* nd) {
    if (!path_equal(&nd->path, &nd->root)) {
        if (nd->path.dentry == nd->path.mnt->mnt_root) {
            path mp;
            if (!dotdot_choose_mountpoint(nd->path.mnt, &nd->root, &mp)) goto in_root;
            if (nd->flags & PW_NO_XDEV) return (dentry*)ERR_PTR(-ECHILD);
            nd->path = mp;
            nd->inode = mp.dentry->d_inode_ref;
            nd->pos_seq = dentry_seq(mp.dentry);
            if (mount_seq_retry(nd->mount_seq)) return (dentry*)ERR_PTR(-ECHILD);
        }
        dentry* old = nd->path.dentry;
        dentry* parent = old->d_parent_dentry;
        nd->step_seq = dentry_seq(parent);
        if (dentry_seq_changed(old, nd->pos_seq)) return (dentry*)ERR_PTR(-ECHILD);
        if (!path_connected(nd->path.mnt, parent)) return (dentry*)ERR_PTR(-ECHILD);
        return parent;
    }
in_root:
    if (mount_seq_retry(nd->mount_seq) || (nd->flags & PW_BENEATH)) return (dentry*)ERR_PTR(-ECHILD);
    nd->step_seq = nd->pos_seq;
    return nd->path.dentry;
}

static dentry* walk_dotdot_ref(walk_state* nd) {
    if (!path_equal(&nd->path, &nd->root)) {
        if (nd->path.dentry == nd->path.mnt->mnt_root) {
            path mp;
            bool found;
            for (;;) {
                rcu_read_lock();
                u32 seq = mount_seq_begin();
                found = dotdot_choose_mountpoint(nd->path.mnt, &nd->root, &mp);
                if (found) {
                    mntget(mp.mnt);
                    dget(mp.dentry);
                }
                bool retry = mount_seq_retry(seq);
                rcu_read_unlock();
                if (!retry) break;
                if (found) path_put(&mp);
            }
            if (!found) goto in_root;
            path_put(&nd->path);
            nd->path = mp;
            nd->inode = mp.dentry->d_inode_ref;
            if (nd->flags & PW_NO_XDEV) return (dentry*)ERR_PTR(-EXDEV);
        }
        dentry* parent = dget_parent(nd->path.dentry);
        if (!path_connected(nd->path.mnt, parent)) {
            dput(parent);
            return (dentry*)ERR_PTR(-ENOENT);
        }
        return parent;
    }
in_root:
    if (nd->flags & PW_BENEATH) return (dentry*)ERR_PTR(-EXDEV);
    return dget(nd->path.dentry);
}

const char* walk_dots(walk_state* nd) {
    if (nd->last_kind != COMP_DOTDOT) return nullptr;
    if (!nd->root.mnt) walk_set_root(nd);
    dentry* parent = (nd->flags & PW_RCU) ? walk_dotdot_rcu(nd) : walk_dotdot_ref(nd);
    if (IS_ERR(parent)) return (const char*)parent;
    const char* r = walk_step_into(nd, STEP_NOFOLLOW, parent);
    if (IS_ERR(r)) return r;
    if (nd->flags & (PW_BENEATH | PW_IN_ROOT)) {
        // A rename or mount meanwhile may have let ".." escape.
        if (mount_seq_retry(nd->mount_seq) || READ_ONCE(dcache_rename_seq) != nd->rename_seq)
            return (const char*)ERR_PTR(-EAGAIN);
    }
    return r;
}

// ---- components ----

// The component at s up to "/" or the end: its end, and its length and
// hash in the same scan, salted with the directory.
static inline __attribute__((always_inline)) const char* walk_scan_component(const char* s, const dentry* dir,
                                                                             u32* hash) {
    u32 h = (u32)(unsigned long)dir;
    const char* end = s;
    for (;;) {
        u8 c = (u8)*end;
        // Letters and digits lie above '/': one comparison each.
        if (c <= '/' && (c == 0 || c == '/')) break;
        h = hash_step(h, c);
        end++;
    }
    *hash = hash_finish(h);
    return end;
}

// One component: dots, or a lookup and a step.
static const char* walk_step(walk_state* nd, unsigned step) {
    if (nd->last_kind != COMP_NORMAL) {
        if (!(step & STEP_MORE) && nd->link_depth) walk_put_link(nd);
        return walk_dots(nd);
    }
    dentry* d = walk_lookup_fast_body(nd);
    if (IS_ERR(d)) return (const char*)d;
    if (!d) {
        d = walk_lookup_slow(&nd->last, nd->path.dentry, nd->flags);
        if (IS_ERR(d)) return (const char*)d;
    }
    if (!(step & STEP_MORE) && nd->link_depth) walk_put_link(nd);
    return walk_step_into_body(nd, step, d);
}

int walk_components(walk_state* nd, const char* s) {
    int depth = 0;  // link bodies entered by this call
    nd->last_kind = COMP_ROOT;
    nd->flags |= PW_PARENT;
    if (IS_ERR(s)) return (int)PTR_ERR(s);
    while (*s == '/') s++;
    if (!*s) {
        nd->parent_mode = 0;
        nd->flags &= ~PW_PARENT;
        return 0;
    }
    for (;;) {
        if (!walk_exec_fast(nd->inode)) {
            int err = walk_may_lookup(nd);
            if (err) return err;
        }
        int err;
        dentry* dir = nd->path.dentry;
        u32 hash;
        const char* end = walk_scan_component(s, dir, &hash);
        unsigned len = (unsigned)(end - s);
        nd->last.name = (const unsigned char*)s;
        nd->last.len = len;
        nd->last.hash = hash;
        if (len == 1 && s[0] == '.') {
            nd->last_kind = COMP_DOT;
        } else if (len == 2 && s[0] == '.' && s[1] == '.') {
            nd->last_kind = COMP_DOTDOT;
            nd->state |= WS_JUMPED;
        } else {
            nd->last_kind = COMP_NORMAL;
            nd->state &= ~WS_JUMPED;
            if (dir->d_flags & DENTRY_OP_HASH) {
                err = dir->d_ops->hash(dir, &nd->last);
                if (err < 0) return err;
            }
        }
        s += len;
        const char* body;
        if (*s) {
            while (*s == '/') s++;
        }
        if (!*s) {
            if (!depth) {
                nd->parent_owner = inode_owner_mapped(mnt_idmap_of(nd->path.mnt), nd->inode);
                nd->parent_mode = nd->inode->i_mode;
                nd->flags &= ~PW_PARENT;
                return 0;
            }
            // The last component of a nested body.
            s = nd->links[nd->link_depth - 1].resume;
            depth--;
            body = walk_step(nd, 0);
        } else {
            body = walk_step(nd, STEP_MORE);
        }
        if (IS_ERR(body)) return (int)PTR_ERR(body);
        if (body) {
            nd->links[nd->link_depth - 1].resume = s;
            depth++;
            s = body;
            continue;
        }
        if (!d_can_lookup(nd->path.dentry)) {
            if ((nd->flags & PW_RCU) && !walk_unlazy(nd)) return -ECHILD;
            return -ENOTDIR;
        }
    }
}

// ---- the common walk in one frame ----

// Walk flags the cached walk can honour: the rest (scopes, mount crossing
// at either end, creation, revalidation) need the general walk.
#define WALK_CACHED_FLAGS (PW_FOLLOW | PW_DIRECTORY | PW_AUTOMOUNT | PW_EMPTY | PW_RCU | PW_OPEN)

// The first, lock-free pass of a walk whose every component is a plain
// name already in the cache: an absolute name or one relative to the
// working directory, each directory searchable by everybody, no dots, no
// trailing "/", no symlink, mount point, automount point, revalidation or
// own hash on the way.  That is nearly every name, and this walks it with
// the same steps as the general walk (sampled root or working directory,
// search check, scan and hash, cache lookup, sequence checks, the switch
// to references at the end) without its per-step calls.  On success the
// walk holds the counted result as walk_complete leaves it (the parent's
// mapped owner, which only creation checks read, is not taken: creating
// opens never come here); false means nothing was taken and the general
// walk runs the pass instead.
bool walk_cached_fast(walk_state* nd, unsigned flags) {
    const char* s = nd->chars;
    if ((flags & ~WALK_CACHED_FLAGS) || (nd->state & WS_ROOT_PRESET) || !*s) return false;
    bool absolute = *s == '/';
    if (!absolute && nd->start_fd != AT_FDCWD) return false;
    task_fs_ctx* fs = current_fs_ctx();
    // What the walk keeps for its end is stored at once, so that it holds
    // no register across the lookups; a declined walk leaves it for the
    // general walk to set again.
    nd->flags = flags & ~PW_RCU;
    rcu_read_lock();
    nd->mount_seq = mount_seq_begin();
    path pos;
    u32 seq, fs_seq;
    do {
        fs_seq = READ_ONCE(fs->change_seq);
        pos = absolute ? fs->root : fs->cwd;
        seq = dentry_seq(pos.dentry);
    } while ((fs_seq & 1) || READ_ONCE(fs->change_seq) != fs_seq);
    while (*s == '/') s++;
    if (!*s) goto out;
    for (;;) {
        dentry* dir = pos.dentry;
        inode* di = dir->d_inode_ref;
        if (!walk_exec_fast(di) || (dir->d_flags & DENTRY_OP_HASH)) goto out;
        u32 hash;
        const char* end = walk_scan_component(s, dir, &hash);
        unsigned len = (unsigned)(end - s);
        if (s[0] == '.' && (len == 1 || (len == 2 && s[1] == '.'))) goto out;
        hashed_name last = {hash, len, (const unsigned char*)s};
        bool more = *end == '/';
        if (more) {
            while (*end == '/') end++;
            if (!*end) goto out;  // a trailing "/"
        }
        u32 dseq;
        dentry* d = dcache_find_lockfree(dir, &last, &dseq);
        if (!d || dentry_seq_changed(dir, seq)) goto out;
        unsigned fl = d->d_flags;
        if (fl & (DENTRY_OP_REVALIDATE | DENTRY_MOUNTED | DENTRY_NEEDS_AUTOMOUNT | DENTRY_MANAGED)) goto out;
        if (d_is_symlink(d) || !d->d_inode_ref || dentry_seq_changed(d, dseq)) goto out;
        if (more) {
            if (!d_can_lookup(d)) goto out;
            pos.dentry = d;
            seq = dseq;
            s = end;
            continue;
        }
        // The last component: counted, as the end of a pass counts it.
        if (!walk_legitimize_mnt(pos.mnt, nd->mount_seq)) goto out;
        if (!walk_legitimize_dentry(d, dseq)) {
            pos.mnt->mnt_count--;  // never the last reference: the tree holds the mount
            if (d->d_flags & DENTRY_KILLED) goto out;
            rcu_read_unlock();
            dput(d);
            return false;
        }
        rcu_read_unlock();
        nd->state &= ~WS_JUMPED;
        nd->pos_seq = nd->step_seq = 0;
        nd->root = {nullptr, nullptr};
        nd->parent_mode = di->i_mode;
        nd->last = last;
        nd->last_kind = COMP_NORMAL;
        nd->path = {pos.mnt, d};
        nd->inode = d->d_inode_ref;
        return true;
    }
out:
    rcu_read_unlock();
    return false;
}

// ---- the end of a pass ----

int walk_complete_slow(walk_state* nd) {
    if (nd->flags & PW_RCU) {
        if (!(nd->state & WS_ROOT_PRESET) && !(nd->flags & (PW_BENEATH | PW_IN_ROOT))) nd->root = {nullptr, nullptr};
        nd->flags &= ~PW_CACHED;
        if (!walk_unlazy(nd)) return -ECHILD;
    }
    if (nd->flags & (PW_BENEATH | PW_IN_ROOT)) {
        if (!path_is_under_locked(&nd->path, &nd->root)) return -EXDEV;
    }
    if (!(nd->state & WS_JUMPED)) return 0;
    dentry* d = nd->path.dentry;
    if (!(d->d_flags & DENTRY_OP_WEAK_REVALIDATE)) return 0;
    int status = d->d_ops->weak_revalidate(d, nd->flags);
    if (status > 0) return 0;
    return status ? status : -ESTALE;
}

// The end of a walk once no link is held: its path and grabbed root.
static inline void walk_terminate_path(walk_state* nd) {
    if (!(nd->flags & PW_RCU)) {
        if (nd->path.dentry) dput(nd->path.dentry);
        if (nd->path.mnt) mntput(nd->path.mnt);
        if (nd->state & WS_ROOT_GRABBED) {
            if (nd->root.dentry) dput(nd->root.dentry);
            if (nd->root.mnt) mntput(nd->root.mnt);
            nd->state &= ~WS_ROOT_GRABBED;
        }
    } else {
        walk_leave_rcu(nd);
    }
    nd->path = {nullptr, nullptr};
    if (!(nd->state & WS_ROOT_PRESET)) nd->root = {nullptr, nullptr};
}

// The end of a walk that still holds link bodies.
__attribute__((noinline)) static void walk_terminate_with_links(walk_state* nd) {
    walk_drop_links(nd);
    if (!(nd->flags & PW_RCU)) {
        for (int i = 0; i < nd->link_depth; i++) {
            walk_link* l = &nd->links[i];
            if (l->link_path.dentry) dput(l->link_path.dentry);
            if (l->link_path.mnt) mntput(l->link_path.mnt);
        }
    }
    nd->link_depth = 0;
    walk_terminate_path(nd);
}

// Most walks end without a link stack to go through.
void walk_terminate(walk_state* nd) {
    if (nd->link_depth) {
        walk_terminate_with_links(nd);
        return;
    }
    walk_terminate_path(nd);
}

// The last component of a lookup.
static const char* walk_lookup_last(walk_state* nd) {
    if (walk_trailing_slash(nd)) nd->flags |= PW_FOLLOW | PW_DIRECTORY;
    return walk_step(nd, STEP_TRAILING);
}

// Crosses what is mounted on the current position.
static int walk_cross_here(walk_state* nd) {
    if ((nd->flags & PW_RCU) && !walk_unlazy(nd)) return -ECHILD;
    path p = nd->path;
    dget(p.dentry);
    bool jumped;
    int err = mounts_cross(nd, nd->flags, &p, &jumped);
    if (err) {
        dput(p.dentry);
        if (jumped) mntput(p.mnt);
        return err;
    }
    dput(nd->path.dentry);
    if (jumped) mntput(nd->path.mnt);
    nd->path = p;
    nd->inode = p.dentry->d_inode_ref;
    return 0;
}

int walk_lookup_at(walk_state* nd, unsigned flags, path* out) {
    const char* s = walk_start(nd, flags);
    int err = 0;
    if (!IS_ERR(s) && (flags & PW_DOWN)) err = walk_cross_here(nd);
    if (!err) {
        while (!(err = walk_components(nd, s)) && (s = walk_lookup_last(nd)) != nullptr) {
        }
    }
    if (!err && (nd->flags & PW_MOUNTPOINT)) {
        err = walk_cross_here(nd);
        nd->state &= ~WS_JUMPED;
    }
    if (!err) err = walk_complete(nd);
    if (!err && (nd->flags & PW_DIRECTORY) && !d_can_lookup(nd->path.dentry)) err = -ENOTDIR;
    if (!err) {
        *out = nd->path;
        nd->path = {nullptr, nullptr};
    }
    walk_terminate(nd);
    return err;
}

int walk_parent_at(walk_state* nd, unsigned flags, path* parent) {
    const char* s = walk_start(nd, flags);
    int err = walk_components(nd, s);
    if (!err) err = walk_complete(nd);
    if (!err) {
        *parent = nd->path;
        nd->path = {nullptr, nullptr};
    }
    walk_terminate(nd);
    return err;
}

// ---- the three-pass drivers ----

// The general walk, in a frame of its own that the cached walk never pays for.
__attribute__((noinline)) static int pathname_lookup_walk(int dfd, pathname* name, unsigned flags, path* out,
                                                          const path* root) {
    walk_state nd;
    walk_state_enter(&nd, dfd, name, root);
    int err = walk_three_passes(&nd, flags, [out](walk_state* w, unsigned f) { return walk_lookup_at(w, f, out); });
    walk_state_leave(&nd);
    return err;
}

int pathname_lookup(int dfd, pathname* name, unsigned flags, path* out, const path* root) {
    if (IS_ERR(name)) return (int)PTR_ERR(name);
    if (!root && name) {
        // Most names are walked by the cached walk alone, before the rest
        // of the walk's state is set up (it calls nothing that could nest
        // another walk).
        walk_state nd;
        nd.chars = name->name;
        nd.start_fd = dfd;
        nd.state = 0;
        if (walk_cached_fast(&nd, flags | PW_RCU)) {
            if ((flags & PW_DIRECTORY) && !d_can_lookup(nd.path.dentry)) {
                path_put(&nd.path);
                return -ENOTDIR;
            }
            *out = nd.path;
            return 0;
        }
    }
    return pathname_lookup_walk(dfd, name, flags, out, root);
}

int pathname_parent_lookup(int dfd, pathname* name, unsigned flags, path* parent, hashed_name* last, int* type) {
    if (IS_ERR(name)) return (int)PTR_ERR(name);
    walk_state nd;
    walk_state_enter(&nd, dfd, name, nullptr);
    int err =
        walk_three_passes(&nd, flags, [parent](walk_state* w, unsigned f) { return walk_parent_at(w, f, parent); });
    if (!err) {
        *last = nd.last;
        *type = nd.last_kind;
    }
    walk_state_leave(&nd);
    return err;
}
