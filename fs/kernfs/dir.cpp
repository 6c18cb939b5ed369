// Kernfs nodes and their tree: creation, hashing and sibling order,
// active references that let a node be removed while its routines run,
// removal, moving, hiding, path texts; and the directory operations the
// VFS calls (lookup, listing, revalidation, owner-delegated changes).
#include <orvex/bug.h>
#include <orvex/errno.h>
#include <orvex/ns_common.h>
#include <orvex/preempt.h>
#include <orvex/printk.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>
#include <orvex/timekeeping.h>

#include "kernfs-internal.h"

kmem_cache* kernfs_node_cache;
kmem_cache* kernfs_iattrs_cache;
DEFINE_SPINLOCK(kernfs_rename_lock);
static DEFINE_SPINLOCK(kernfs_idr_lock);

u64 kernfs_tag_id(const void* ns) { return ns ? ((const ns_common*)ns)->ns_id : 0; }

kernfs_hierarchy* kernfs_root_of(const kernfs_node* kn) {
    if (kn->parent) kn = kn->parent;
    return kn->dir.root;
}

kernfs_node* kernfs_root_node(kernfs_hierarchy* root) { return root->kn; }

bool kernfs_node_is_active(const kernfs_node* kn) { return atomic_read(&kn->active) >= 0; }

int kernfs_depth_between(const kernfs_node* from, const kernfs_node* to) {
    int depth = 0;
    while (to->parent && to != from) {
        depth++;
        to = to->parent;
    }
    return depth;
}

// ---- names, hashes and sibling order ----

u32 kernfs_child_hash(const char* name, const void* ns) {
    u32 h = (u32)kernfs_tag_id(ns);
    for (const unsigned char* p = (const unsigned char*)name; *p; ++p) h = (h + ((u32)*p << 4) + (*p >> 4)) * 11;
    h *= 0x61C88647u;
    u32 r = h & 0x7fffffff;
    if (r < 2)
        r += 2;
    else if (r == 0x7fffffff)
        r = 0x7ffffffe;
    return r;
}

static int kernfs_child_compare(u32 hash, const char* name, const void* ns, const kernfs_node* kn) {
    if (hash != kn->hash) return hash < kn->hash ? -1 : 1;
    u64 a = kernfs_tag_id(ns), b = kernfs_tag_id(kn->ns);
    if (a != b) return a < b ? -1 : 1;
    return strcmp(name, kn->name);
}

// The tree step of child insertion; the caller counts the child in its
// parent under kernfs_iattr_rwsem.
static int kernfs_child_link(kernfs_node* kn) {
    kernfs_node* parent = kn->parent;
    rb_tree_node** link = &parent->dir.children.rb_node;
    rb_tree_node* up = nullptr;
    while (*link) {
        kernfs_node* pos = rb_to_kn(*link);
        up = *link;
        int r = kernfs_child_compare(kn->hash, kn->name, kn->ns, pos);
        if (r < 0)
            link = &pos->rb.rb_left;
        else if (r > 0)
            link = &pos->rb.rb_right;
        else
            return -EEXIST;
    }
    rb_link_node(&kn->rb, up, link);
    rb_insert_color(&kn->rb, &parent->dir.children);
    return 0;
}

static void kernfs_child_count(kernfs_node* kn) {
    if (kernfs_type(kn) == KERNFS_DIR) kn->parent->dir.subdirs++;
    kn->parent->dir.rev++;
}

static int kernfs_child_insert(kernfs_node* kn) {
    int err = kernfs_child_link(kn);
    if (err) return err;
    kernfs_hierarchy* root = kernfs_root_of(kn);
    down_write(&root->kernfs_iattr_rwsem);
    kernfs_child_count(kn);
    up_write(&root->kernfs_iattr_rwsem);
    return 0;
}

// Succeeds once per node: whoever unlinks it finishes its removal.
static bool kernfs_child_unlink(kernfs_node* kn) {
    if (RB_EMPTY_NODE(&kn->rb)) return false;
    kernfs_hierarchy* root = kernfs_root_of(kn);
    down_write(&root->kernfs_iattr_rwsem);
    if (kernfs_type(kn) == KERNFS_DIR) kn->parent->dir.subdirs--;
    kn->parent->dir.rev++;
    up_write(&root->kernfs_iattr_rwsem);
    rb_erase(&kn->rb, &kn->parent->dir.children);
    RB_CLEAR_NODE(&kn->rb);
    return true;
}

kernfs_node* kernfs_child_find(kernfs_node* parent, const char* name, const void* ns) {
    bool has_ns = kernfs_ns_enabled(parent);
    if (has_ns != (ns != nullptr)) {
        WARN(true, "kernfs: ns %s in '%s' for '%s'\n", has_ns ? "required" : "invalid", parent->name, name);
        return nullptr;
    }
    u32 hash = kernfs_child_hash(name, ns);
    rb_tree_node* node = parent->dir.children.rb_node;
    while (node) {
        kernfs_node* kn = rb_to_kn(node);
        int r = kernfs_child_compare(hash, name, ns, kn);
        if (r < 0)
            node = node->rb_left;
        else if (r > 0)
            node = node->rb_right;
        else
            return kn;
    }
    return nullptr;
}

kernfs_node* kernfs_lookup_child_ref(kernfs_node* parent, const char* name, const void* ns) {
    kernfs_hierarchy* root = kernfs_root_of(parent);
    down_read(&root->kernfs_rwsem);
    kernfs_node* kn = kernfs_child_find(parent, name, ns);
    kernfs_node_hold(kn);
    up_read(&root->kernfs_rwsem);
    return kn;
}

// ---- references ----

void kernfs_node_hold(kernfs_node* kn) {
    if (!kn) return;
    WARN_ON(!atomic_read(&kn->count));
    atomic_inc(&kn->count);
}

static void kernfs_free_rcu(rcu_head* head) {
    kernfs_node* kn = container_of(head, kernfs_node, rcu);
    kfree_const(kn->name);
    if (kn->iattr) kmem_cache_free(kernfs_iattrs_cache, kn->iattr);
    kmem_cache_free(kernfs_node_cache, kn);
}

static void kernfs_hierarchy_free_rcu(rcu_head* head) { kfree(container_of(head, kernfs_hierarchy, rcu)); }

void kernfs_put(kernfs_node* kn) {
    if (!kn || atomic_dec_return(&kn->count) != 0) return;
    kernfs_hierarchy* root = kernfs_root_of(kn);
    for (;;) {
        kernfs_node* parent = kn->parent;
        WARN_ONCE(atomic_read(&kn->active) != KN_DEACTIVATED_BIAS,
                  "kernfs_put: %s/%s: released with incorrect active_ref %d\n", parent ? parent->name : "", kn->name,
                  atomic_read(&kn->active));
        if (kernfs_type(kn) == KERNFS_LINK) kernfs_put(kn->symlink.target_kn);
        if (kn->iattr) simple_xattrs_free_all(&kn->iattr->xattrs, nullptr);
        {
            spinlock_guard g(&kernfs_idr_lock);
            idr_remove(&root->ino_idr, kernfs_ino(kn));
        }
        call_rcu(&kn->rcu, kernfs_free_rcu);
        kn = parent;
        if (!kn) {
            idr_destroy(&root->ino_idr);
            call_rcu(&root->rcu, kernfs_hierarchy_free_rcu);
            return;
        }
        if (atomic_dec_return(&kn->count) != 0) return;
    }
}

kernfs_node* kernfs_active_get(kernfs_node* kn) {
    if (!kn) return nullptr;
    int v = atomic_read(&kn->active);
    do {
        if (v < 0) return nullptr;
    } while (!atomic_try_cmpxchg(&kn->active, &v, v + 1));
    return kn;
}

void kernfs_active_put(kernfs_node* kn) {
    if (!kn) return;
    if (atomic_dec_return(&kn->active) == KN_DEACTIVATED_BIAS) wake_up_all(&kernfs_root_of(kn)->deactivate_waitq);
}

void kernfs_active_guard_drop(kernfs_node* kn) { kernfs_active_put(kn); }
void kernfs_active_guard_restore(kernfs_node* kn) { atomic_inc(&kn->active); }

kernfs_node* kernfs_parent_ref(kernfs_node* kn) {
    spinlock_irqsave_guard g(&kernfs_rename_lock);
    kernfs_node* parent = kn->parent;
    kernfs_node_hold(parent);
    return parent;
}

// ---- creation ----

static kernfs_node* kernfs_node_alloc(kernfs_hierarchy* root, kernfs_node* parent, const char* name, u16 mode,
                                      kuid_t uid, kgid_t gid, unsigned flags) {
    const char* dup = kstrdup_const(name, GFP_KERNEL);
    if (!dup) return nullptr;
    kernfs_node* kn = (kernfs_node*)kmem_cache_zalloc(kernfs_node_cache, GFP_KERNEL);
    if (!kn) {
        kfree_const(dup);
        return nullptr;
    }
    idr_preload(GFP_KERNEL);
    int ino;
    {
        spinlock_guard g(&kernfs_idr_lock);
        ino = idr_alloc_cyclic(&root->ino_idr, kn, 1, 0, GFP_ATOMIC);
        if (ino >= 0 && (u32)ino < root->last_id_lowbits) root->id_highbits++;
        if (ino >= 0) root->last_id_lowbits = (u32)ino;
    }
    idr_preload_end();
    if (ino < 0) {
        kmem_cache_free(kernfs_node_cache, kn);
        kfree_const(dup);
        return nullptr;
    }
    kn->id = (u64)root->id_highbits << 32 | (u32)ino;
    atomic_set(&kn->count, 1);
    atomic_set(&kn->active, KN_DEACTIVATED_BIAS);
    RB_CLEAR_NODE(&kn->rb);
    kn->name = dup;
    kn->mode = mode;
    kn->flags = (u16)flags;
    if (uid != GLOBAL_ROOT_UID || gid != GLOBAL_ROOT_GID) {
        attr_change a = {};
        a.valid = AV_UID | AV_GID;
        a.uid = uid;
        a.gid = gid;
        if (kernfs_node_setattr_locked(kn, &a)) {
            {
                spinlock_guard g(&kernfs_idr_lock);
                idr_remove(&root->ino_idr, (u32)ino);
            }
            if (kn->iattr) kmem_cache_free(kernfs_iattrs_cache, kn->iattr);
            kmem_cache_free(kernfs_node_cache, kn);
            kfree_const(dup);
            return nullptr;
        }
    }
    if (parent) {
        kernfs_node_hold(parent);
        kn->parent = parent;
    }
    return kn;
}

kernfs_node* kernfs_node_create(kernfs_node* parent, const char* name, u16 mode, kuid_t uid, kgid_t gid,
                                unsigned flags, const void* ns) {
    (void)ns;
    if (parent->mode & S_ISGID) {
        // A set-group-id directory hands its group down.
        if (parent->iattr) gid = parent->iattr->ia_gid;
        if ((flags & KERNFS_TYPE_MASK) == KERNFS_DIR) mode |= S_ISGID;
    }
    return kernfs_node_alloc(kernfs_root_of(parent), parent, name, mode, uid, gid, flags);
}

static void kernfs_activate_subtree_locked(kernfs_node* kn);

int kernfs_node_link_in(kernfs_node* kn) {
    kernfs_node* parent = kn->parent;
    kernfs_hierarchy* root = kernfs_root_of(kn);
    down_write(&root->kernfs_rwsem);
    int err = -EINVAL;
    bool has_ns = kernfs_ns_enabled(parent);
    if (has_ns != (kn->ns != nullptr)) {
        WARN(true, "kernfs: ns %s in '%s' for '%s'\n", has_ns ? "required" : "invalid", parent->name, kn->name);
        goto out;
    }
    if (kernfs_type(parent) != KERNFS_DIR) goto out;
    err = -ENOENT;
    if (parent->flags & (KERNFS_REMOVING | KERNFS_EMPTY_DIR)) goto out;
    kn->hash = kernfs_child_hash(kn->name, kn->ns);
    err = kernfs_child_link(kn);
    if (err) goto out;
    // The parent's counts and times change under one hold of the
    // attribute lock, and the new subtree is activated before the tree
    // lock is let go.
    down_write(&root->kernfs_iattr_rwsem);
    kernfs_child_count(kn);
    if (parent->iattr) {
        timespec64 now;
        ktime_get_real_ts64(&now);
        parent->iattr->ia_ctime = now;
        parent->iattr->ia_mtime = now;
    }
    up_write(&root->kernfs_iattr_rwsem);
    if (!(root->flags & KERNFS_ROOT_CREATE_DEACTIVATED)) kernfs_activate_subtree_locked(kn);
    up_write(&root->kernfs_rwsem);
    return 0;
out:
    up_write(&root->kernfs_rwsem);
    return err;
}

kernfs_hierarchy* kernfs_root_create(const kernfs_dir_ops* ops, unsigned flags, void* priv) {
    kernfs_hierarchy* root = (kernfs_hierarchy*)kzalloc(sizeof(*root), GFP_KERNEL);
    if (!root) return (kernfs_hierarchy*)ERR_PTR(-ENOMEM);
    idr_init(&root->ino_idr);
    init_rwsem(&root->kernfs_rwsem);
    init_rwsem(&root->kernfs_iattr_rwsem);
    init_rwsem(&root->kernfs_supers_rwsem);
    INIT_LIST_HEAD(&root->supers);
    init_waitqueue_head(&root->deactivate_waitq);
    root->id_highbits = 1;
    root->flags = flags;
    root->syscall_ops = ops;
    kernfs_node* kn = kernfs_node_alloc(root, nullptr, "", S_IFDIR | 0555, GLOBAL_ROOT_UID, GLOBAL_ROOT_GID,
                                        KERNFS_DIR);
    if (!kn) {
        idr_destroy(&root->ino_idr);
        kfree(root);
        return (kernfs_hierarchy*)ERR_PTR(-ENOMEM);
    }
    kn->priv = priv;
    kn->dir.root = root;
    root->kn = kn;
    if (!(flags & KERNFS_ROOT_CREATE_DEACTIVATED)) kernfs_activate_subtree(kn);
    return root;
}

void kernfs_root_destroy(kernfs_hierarchy* root) {
    kernfs_node* kn = root->kn;
    kernfs_node_hold(kn);
    kernfs_node_remove(kn);
    kernfs_put(kn);
}

kernfs_node* kernfs_dir_create(kernfs_node* parent, const char* name, u16 mode, kuid_t uid, kgid_t gid, void* priv,
                               const void* ns) {
    kernfs_node* kn = kernfs_node_create(parent, name, (u16)(mode | S_IFDIR), uid, gid, KERNFS_DIR, ns);
    if (!kn) return (kernfs_node*)ERR_PTR(-ENOMEM);
    kn->dir.root = parent->dir.root;
    kn->ns = ns;
    kn->priv = priv;
    int err = kernfs_node_link_in(kn);
    if (!err) return kn;
    kernfs_put(kn);
    return (kernfs_node*)ERR_PTR(err);
}

kernfs_node* kernfs_empty_dir_create(kernfs_node* parent, const char* name) {
    kernfs_node* kn = kernfs_node_create(parent, name, S_IFDIR | 0555, GLOBAL_ROOT_UID, GLOBAL_ROOT_GID, KERNFS_DIR,
                                         nullptr);
    if (!kn) return (kernfs_node*)ERR_PTR(-ENOMEM);
    kn->flags |= KERNFS_EMPTY_DIR;
    kn->dir.root = parent->dir.root;
    int err = kernfs_node_link_in(kn);
    if (!err) return kn;
    kernfs_put(kn);
    return (kernfs_node*)ERR_PTR(err);
}

// Only an empty directory can start tagging its entries: untagged
// children already there could never be found again.
void kernfs_dir_enable_tags(kernfs_node* kn) {
    if (WARN_ON_ONCE(kernfs_type(kn) != KERNFS_DIR)) return;
    if (WARN_ON_ONCE(kn->dir.children.rb_node)) return;
    kn->flags |= KERNFS_NS;
}

// ---- walks ----

static kernfs_node* kernfs_first_leaf(kernfs_node* pos) {
    for (;;) {
        if (kernfs_type(pos) != KERNFS_DIR) return pos;
        rb_tree_node* first = rb_first(&pos->dir.children);
        if (!first) return pos;
        pos = rb_to_kn(first);
    }
}

// Children before their parent, the subtree root last.
static kernfs_node* kernfs_next_post(kernfs_node* pos, kernfs_node* root) {
    if (!pos) return kernfs_first_leaf(root);
    if (pos == root) return nullptr;
    rb_tree_node* next = rb_next(&pos->rb);
    if (next) return kernfs_first_leaf(rb_to_kn(next));
    return pos->parent;
}

static void kernfs_activate_one(kernfs_node* kn) {
    kn->flags |= KERNFS_ACTIVATED;
    if (kernfs_node_is_active(kn) || (kn->flags & (KERNFS_HIDDEN | KERNFS_REMOVING))) return;
    WARN_ON_ONCE(kn->parent && RB_EMPTY_NODE(&kn->rb));
    WARN_ON_ONCE(atomic_read(&kn->active) != KN_DEACTIVATED_BIAS);
    atomic_sub(KN_DEACTIVATED_BIAS, &kn->active);
}

static void kernfs_activate_subtree_locked(kernfs_node* kn) {
    // A new file or empty directory is a subtree of one.
    if (kernfs_type(kn) != KERNFS_DIR || !kn->dir.children.rb_node) {
        kernfs_activate_one(kn);
        return;
    }
    kernfs_node* pos = nullptr;
    while ((pos = kernfs_next_post(pos, kn))) kernfs_activate_one(pos);
}

void kernfs_activate_subtree(kernfs_node* kn) {
    kernfs_hierarchy* root = kernfs_root_of(kn);
    down_write(&root->kernfs_rwsem);
    kernfs_activate_subtree_locked(kn);
    up_write(&root->kernfs_rwsem);
}

// ---- removal ----

// Waits, with the tree locks let go, until no routine of the node runs and
// its open files are drained.
static void kernfs_node_drain(kernfs_node* kn, bool drop_supers) {
    kernfs_hierarchy* root = kernfs_root_of(kn);
    WARN_ON_ONCE(kernfs_node_is_active(kn));
    if (atomic_read(&kn->active) == KN_DEACTIVATED_BIAS && !kernfs_open_needs_drain(kn)) return;
    up_write(&root->kernfs_rwsem);
    if (drop_supers) up_read(&root->kernfs_supers_rwsem);
    wait_event(root->deactivate_waitq, atomic_read(&kn->active) == KN_DEACTIVATED_BIAS);
    if (kernfs_open_needs_drain(kn)) kernfs_open_drain(kn);
    if (drop_supers) down_read(&root->kernfs_supers_rwsem);
    down_write(&root->kernfs_rwsem);
}

static void kernfs_subtree_remove(kernfs_node* kn) {
    if (!kn || (kn->parent && RB_EMPTY_NODE(&kn->rb))) return;
    kernfs_hierarchy* root = kernfs_root_of(kn);
    down_write(&root->kernfs_iattr_rwsem);
    kernfs_node* pos = nullptr;
    while ((pos = kernfs_next_post(pos, kn))) {
        pos->flags |= KERNFS_REMOVING;
        if (kernfs_node_is_active(pos)) atomic_add(KN_DEACTIVATED_BIAS, &pos->active);
    }
    up_write(&root->kernfs_iattr_rwsem);
    do {
        pos = kernfs_first_leaf(kn);
        kernfs_node_hold(pos);
        kernfs_node_drain(pos, true);
        kernfs_node* parent = pos->parent;
        if (!parent || kernfs_child_unlink(pos)) {
            down_write(&root->kernfs_iattr_rwsem);
            kernfs_mount_info* info;
            list_for_each_entry(info, &root->supers, node) {
                inode* i = ilookup(info->sb, kernfs_ino(pos));
                if (i) {
                    clear_nlink(i);
                    iput(i);
                }
            }
            if (parent && parent->iattr) {
                timespec64 now;
                ktime_get_real_ts64(&now);
                parent->iattr->ia_ctime = now;
                parent->iattr->ia_mtime = now;
            }
            up_write(&root->kernfs_iattr_rwsem);
            kernfs_put(pos);
        }
        kernfs_put(pos);
    } while (pos != kn);
}

void kernfs_node_remove(kernfs_node* kn) {
    if (!kn) return;
    kernfs_hierarchy* root = kernfs_root_of(kn);
    down_read(&root->kernfs_supers_rwsem);
    down_write(&root->kernfs_rwsem);
    kernfs_subtree_remove(kn);
    up_write(&root->kernfs_rwsem);
    up_read(&root->kernfs_supers_rwsem);
}

int kernfs_remove_child(kernfs_node* parent, const char* name, const void* ns) {
    if (!parent) {
        WARN(true, "kernfs: can not remove '%s', no directory\n", name);
        return -ENOENT;
    }
    kernfs_hierarchy* root = kernfs_root_of(parent);
    down_read(&root->kernfs_supers_rwsem);
    down_write(&root->kernfs_rwsem);
    kernfs_node* kn = kernfs_child_find(parent, name, ns);
    if (kn) {
        kernfs_node_hold(kn);
        kernfs_subtree_remove(kn);
        kernfs_put(kn);
    }
    up_write(&root->kernfs_rwsem);
    up_read(&root->kernfs_supers_rwsem);
    return kn ? 0 : -ENOENT;
}

bool kernfs_node_remove_own(kernfs_node* kn) {
    kernfs_hierarchy* root = kernfs_root_of(kn);
    bool ret;
    down_read(&root->kernfs_supers_rwsem);
    down_write(&root->kernfs_rwsem);
    kernfs_active_put(kn);
    if (!(kn->flags & KERNFS_SUICIDAL)) {
        kn->flags |= KERNFS_SUICIDAL;
        kernfs_subtree_remove(kn);
        kn->flags |= KERNFS_SUICIDED;
        ret = true;
    } else {
        // Another caller is removing it: wait until that has finished.
        for (;;) {
            if ((kn->flags & KERNFS_SUICIDED) && atomic_read(&kn->active) == KN_DEACTIVATED_BIAS) break;
            up_write(&root->kernfs_rwsem);
            up_read(&root->kernfs_supers_rwsem);
            wait_event(root->deactivate_waitq,
                       (kn->flags & KERNFS_SUICIDED) && atomic_read(&kn->active) == KN_DEACTIVATED_BIAS);
            down_read(&root->kernfs_supers_rwsem);
            down_write(&root->kernfs_rwsem);
        }
        WARN_ON_ONCE(!RB_EMPTY_NODE(&kn->rb));
        ret = false;
    }
    // The caller's closing active put balances this.
    atomic_inc(&kn->active);
    up_write(&root->kernfs_rwsem);
    up_read(&root->kernfs_supers_rwsem);
    return ret;
}

void kernfs_node_set_visible(kernfs_node* kn, bool show) {
    if (WARN_ON_ONCE(kernfs_type(kn) == KERNFS_DIR)) return;
    kernfs_hierarchy* root = kernfs_root_of(kn);
    down_write(&root->kernfs_rwsem);
    if (show) {
        kn->flags &= ~KERNFS_HIDDEN;
        if (kn->flags & KERNFS_ACTIVATED) kernfs_activate_one(kn);
    } else {
        kn->flags |= KERNFS_HIDDEN;
        if (kernfs_node_is_active(kn)) atomic_add(KN_DEACTIVATED_BIAS, &kn->active);
        kernfs_node_drain(kn, false);
    }
    up_write(&root->kernfs_rwsem);
}

// ---- moving ----

static void kernfs_name_free_rcu(rcu_head* head);
struct kernfs_old_name {
    rcu_head rcu;
    const char* name;
};
static void kernfs_name_free_rcu(rcu_head* head) {
    kernfs_old_name* o = container_of(head, kernfs_old_name, rcu);
    kfree_const(o->name);
    kfree(o);
}

int kernfs_node_move(kernfs_node* kn, kernfs_node* new_parent, const char* new_name, const void* new_ns) {
    if (!kn->parent) return -EINVAL;
    kernfs_hierarchy* root = kernfs_root_of(kn);
    down_write(&root->kernfs_rwsem);
    int err = -ENOENT;
    kernfs_node* old_parent = kn->parent;
    const char* old_name = kn->name;
    const char* dup = nullptr;
    kernfs_old_name* stale = nullptr;
    if (!kernfs_node_is_active(kn) || !kernfs_node_is_active(new_parent) || (new_parent->flags & KERNFS_EMPTY_DIR))
        goto out;
    err = -EINVAL;
    if ((root->flags & KERNFS_ROOT_INVARIANT_PARENT) && new_parent != old_parent) {
        WARN_ON_ONCE(true);
        goto out;
    }
    err = 0;
    if (!new_name) new_name = old_name;
    if (old_parent == new_parent && kernfs_tag_id(kn->ns) == kernfs_tag_id(new_ns) && !strcmp(old_name, new_name))
        goto out;
    err = -EEXIST;
    if (kernfs_child_find(new_parent, new_name, new_ns)) goto out;
    if (strcmp(old_name, new_name)) {
        err = -ENOMEM;
        dup = kstrdup_const(new_name, GFP_KERNEL);
        if (!dup) goto out;
        stale = (kernfs_old_name*)kmalloc(sizeof(*stale), GFP_KERNEL);
        if (!stale) {
            kfree_const(dup);
            goto out;
        }
    }
    kernfs_child_unlink(kn);
    if (new_parent != old_parent) {
        kernfs_node_hold(new_parent);
        {
            spinlock_irqsave_guard g(&kernfs_rename_lock);
            kn->parent = new_parent;
            kn->ns = new_ns;
            if (dup) kn->name = dup;
        }
        kernfs_put(old_parent);
    } else {
        kn->ns = new_ns;
        if (dup) {
            spinlock_irqsave_guard g(&kernfs_rename_lock);
            kn->name = dup;
        }
    }
    kn->hash = kernfs_child_hash(kn->name, kn->ns);
    kernfs_child_insert(kn);
    if (stale) {
        // Lock-free path readers may still be looking at the old name.
        stale->name = old_name;
        call_rcu(&stale->rcu, kernfs_name_free_rcu);
    }
    err = 0;
out:
    up_write(&root->kernfs_rwsem);
    return err;
}

// ---- identifiers and paths ----

kernfs_node* kernfs_node_by_id_ref(kernfs_hierarchy* root, u64 id) {
    kernfs_node* kn;
    {
        spinlock_guard g(&kernfs_idr_lock);
        kn = (kernfs_node*)idr_find(&root->ino_idr, (u32)id);
        if (!kn) return nullptr;
        u32 gen = (u32)(id >> 32);
        if (gen && kernfs_gen(kn) != gen) return nullptr;
        if (!kernfs_node_is_active(kn)) return nullptr;
        int c = atomic_read(&kn->count);
        do {
            if (c == 0) return nullptr;
        } while (!atomic_try_cmpxchg(&kn->count, &c, c + 1));
    }
    return kn;
}

static kernfs_node* kernfs_common_ancestor(kernfs_node* a, kernfs_node* b) {
    if (a == b) return a;
    if (kernfs_root_of(a) != kernfs_root_of(b)) return nullptr;
    int da = kernfs_depth_between(kernfs_root_of(a)->kn, a);
    int db = kernfs_depth_between(kernfs_root_of(b)->kn, b);
    while (da > db) {
        a = a->parent;
        da--;
    }
    while (db > da) {
        b = b->parent;
        db--;
    }
    while (a != b) {
        a = a->parent;
        b = b->parent;
    }
    return a;
}

static int kernfs_path_locked(kernfs_node* to, kernfs_node* from, char* buf, size_t buflen) {
    if (!from) from = kernfs_root_of(to)->kn;
    if (from == to) return (int)strscpy(buf, "/", buflen);
    kernfs_node* common = kernfs_common_ancestor(from, to);
    if (WARN_ON(!common)) return -EINVAL;
    int depth_to = kernfs_depth_between(common, to);
    int depth_from = kernfs_depth_between(common, from);
    buf[0] = 0;
    size_t len = 0;
    for (int i = 0; i < depth_from; i++) {
        ssize_t n = strscpy(buf + len, "/..", buflen - len);
        if (n < 0) return (int)n;
        len += (size_t)n;
    }
    for (int i = depth_to - 1; i >= 0; i--) {
        kernfs_node* kn = to;
        for (int j = 0; j < i; j++) kn = kn->parent;
        if (len < buflen) len += (size_t)snprintf(buf + len, buflen - len, "/%s", kn->name);
        else len += 1 + strlen(kn->name);
    }
    return (int)(len < buflen ? len : buflen - 1);
}

int kernfs_path_between(kernfs_node* to, kernfs_node* from, char* buf, size_t buflen) {
    if (!to) return (int)strscpy(buf, "(null)", buflen);
    kernfs_hierarchy* root = kernfs_root_of(to);
    rcu_read_lock();
    int n;
    if (root->flags & KERNFS_ROOT_INVARIANT_PARENT) {
        n = kernfs_path_locked(to, from, buf, buflen);
    } else {
        spinlock_irqsave_guard g(&kernfs_rename_lock);
        n = kernfs_path_locked(to, from, buf, buflen);
    }
    rcu_read_unlock();
    return n;
}

// ---- directory operations of the VFS ----

static const void* kernfs_mount_tag(super_block* sb, const kernfs_node* dir) {
    return kernfs_ns_enabled(dir) ? kernfs_info(sb)->ns : nullptr;
}

static dentry* kernfs_dir_lookup(inode* dir, dentry* d, unsigned) {
    kernfs_node* parent = (kernfs_node*)dir->i_fs_private;
    kernfs_hierarchy* root = kernfs_root_of(parent);
    inode* i = nullptr;
    down_read(&root->kernfs_rwsem);
    kernfs_node* kn = kernfs_child_find(parent, (const char*)d->d_qname.name, kernfs_mount_tag(dir->i_sb, parent));
    if (!kn) {
        // A miss stays valid until the directory changes.
        d->d_fs_time = parent->dir.rev;
    } else if (kernfs_node_is_active(kn)) {
        i = kernfs_inode_get(dir->i_sb, kn);
        if (!i)
            i = (inode*)ERR_PTR(-ENOMEM);
        else
            d->d_fs_time = parent->dir.rev;
    }
    up_read(&root->kernfs_rwsem);
    return d_splice_alias(i, d);
}

static int kernfs_dentry_revalidate(inode* dir, const hashed_name*, dentry* d, unsigned flags) {
    if (flags & PW_RCU) return -ECHILD;
    if (d_is_negative(d)) {
        kernfs_node* parent = dir ? (kernfs_node*)dir->i_fs_private : nullptr;
        if (!parent) return 1;
        kernfs_hierarchy* root = kernfs_root_of(parent);
        down_read(&root->kernfs_rwsem);
        bool valid = d->d_fs_time == parent->dir.rev;
        up_read(&root->kernfs_rwsem);
        return valid;
    }
    kernfs_node* kn = kernfs_node_of_dentry(d);
    kernfs_hierarchy* root = kernfs_root_of(kn);
    down_read(&root->kernfs_rwsem);
    bool valid = kernfs_node_is_active(kn);
    if (valid) {
        dentry* pd = d->d_parent_dentry;
        valid = kn->parent == (pd && d_inode(pd) ? (kernfs_node*)d_inode(pd)->i_fs_private : nullptr);
    }
    if (valid) valid = !strcmp((const char*)d->d_qname.name, kn->name);
    if (valid && kn->parent && kernfs_ns_enabled(kn->parent))
        valid = kernfs_tag_id(kn->ns) == kernfs_tag_id(kernfs_info(d->d_super)->ns);
    up_read(&root->kernfs_rwsem);
    return valid;
}

const dentry_ops kernfs_dops = {
    .revalidate = kernfs_dentry_revalidate,
};

static bool kernfs_dir_skip(const kernfs_node* pos, const void* ns) {
    return !kernfs_node_is_active(pos) || kernfs_tag_id(pos->ns) != kernfs_tag_id(ns);
}

static kernfs_node* kernfs_dir_pos(const void* ns, kernfs_node* parent, s64 hash, kernfs_node* pos) {
    if (pos) {
        bool valid = kernfs_node_is_active(pos) && pos->parent == parent && hash == pos->hash;
        kernfs_put(pos);
        if (!valid) pos = nullptr;
    }
    if (!pos && hash > 1 && hash < 0x7fffffff) {
        rb_tree_node* node = parent->dir.children.rb_node;
        u64 nsid = kernfs_tag_id(ns);
        while (node) {
            pos = rb_to_kn(node);
            if ((u32)hash < pos->hash)
                node = node->rb_left;
            else if ((u32)hash > pos->hash)
                node = node->rb_right;
            else if (nsid < kernfs_tag_id(pos->ns))
                node = node->rb_left;
            else if (nsid > kernfs_tag_id(pos->ns))
                node = node->rb_right;
            else
                break;
        }
    }
    while (pos && kernfs_dir_skip(pos, ns)) {
        rb_tree_node* next = rb_next(&pos->rb);
        pos = next ? rb_to_kn(next) : nullptr;
    }
    return pos;
}

static kernfs_node* kernfs_dir_next_pos(const void* ns, kernfs_node* parent, s64 hash, kernfs_node* pos) {
    pos = kernfs_dir_pos(ns, parent, hash, pos);
    if (pos) do {
            rb_tree_node* next = rb_next(&pos->rb);
            pos = next ? rb_to_kn(next) : nullptr;
        } while (pos && kernfs_dir_skip(pos, ns));
    return pos;
}

static int kernfs_dir_iterate(file* f, dir_iter_context* ctx) {
    dentry* d = f->path.dentry;
    kernfs_node* parent = kernfs_node_of_dentry(d);
    if (ctx->pos == 0) {
        if (!dir_emit(ctx, ".", 1, d_inode(d)->i_number, DT_DIR)) return 0;
        ctx->pos = 1;
    }
    if (ctx->pos == 1) {
        dentry* up = d->d_parent_dentry;
        if (!dir_emit(ctx, "..", 2, d_inode(up)->i_number, DT_DIR)) return 0;
        ctx->pos = 2;
    }
    kernfs_hierarchy* root = kernfs_root_of(parent);
    down_read(&root->kernfs_rwsem);
    const void* ns = kernfs_mount_tag(d->d_super, parent);
    for (kernfs_node* pos = kernfs_dir_pos(ns, parent, ctx->pos, (kernfs_node*)f->private_data); pos;
         pos = kernfs_dir_next_pos(ns, parent, ctx->pos, pos)) {
        const char* name = pos->name;
        unsigned type = fs_umode_to_dtype(pos->mode);
        int len = (int)strlen(name);
        u64 ino = kernfs_ino(pos);
        ctx->pos = pos->hash;
        f->private_data = pos;
        kernfs_node_hold(pos);
        up_read(&root->kernfs_rwsem);
        if (!dir_emit(ctx, name, len, ino, type)) return 0;
        down_read(&root->kernfs_rwsem);
    }
    up_read(&root->kernfs_rwsem);
    f->private_data = nullptr;
    ctx->pos = 0x7fffffff;
    return 0;
}

static int kernfs_dir_release(inode*, file* f) {
    kernfs_put((kernfs_node*)f->private_data);
    return 0;
}

const file_ops kernfs_dir_fops = {
    .seek = generic_file_llseek,
    .read = generic_read_dir,
    .iterate = kernfs_dir_iterate,
    .release = kernfs_dir_release,
};

static int kernfs_dir_mkdir(mount_id_map* idmap, inode* dir, dentry* d, u16 mode) {
    kernfs_node* parent = (kernfs_node*)dir->i_fs_private;
    const kernfs_dir_ops* ops = kernfs_root_of(parent)->syscall_ops;
    if (!ops || !ops->mkdir) return -EPERM;
    if (!kernfs_active_get(parent)) return -ENODEV;
    int err = ops->mkdir(parent, (const char*)d->d_qname.name, mode);
    kernfs_active_put(parent);
    return err;
}

static int kernfs_dir_rmdir(inode*, dentry* d) {
    kernfs_node* kn = kernfs_node_of_dentry(d);
    const kernfs_dir_ops* ops = kernfs_root_of(kn)->syscall_ops;
    if (!ops || !ops->rmdir) return -EPERM;
    if (!kernfs_active_get(kn)) return -ENODEV;
    int err = ops->rmdir(kn);
    kernfs_active_put(kn);
    return err;
}

static int kernfs_dir_rename(inode*, dentry* old_d, inode* new_dir, dentry* new_d, unsigned flags) {
    if (flags) return -EINVAL;
    kernfs_node* kn = kernfs_node_of_dentry(old_d);
    kernfs_node* new_parent = (kernfs_node*)new_dir->i_fs_private;
    const kernfs_dir_ops* ops = kernfs_root_of(kn)->syscall_ops;
    if (!ops || !ops->rename) return -EPERM;
    if (!kernfs_active_get(kn)) return -ENODEV;
    if (!kernfs_active_get(new_parent)) {
        kernfs_active_put(kn);
        return -ENODEV;
    }
    int err = ops->rename(kn, new_parent, (const char*)new_d->d_qname.name);
    kernfs_active_put(new_parent);
    kernfs_active_put(kn);
    return err;
}

const inode_ops kernfs_dir_iops = {
    .lookup = kernfs_dir_lookup,
    .permission = kernfs_iop_permission,
    .mkdir = kernfs_dir_mkdir,
    .rmdir = kernfs_dir_rmdir,
    .rename = kernfs_dir_rename,
    .setattr = kernfs_iop_setattr,
    .getattr = kernfs_iop_getattr,
    .listxattr = kernfs_iop_listxattr,
};
