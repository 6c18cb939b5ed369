// Mount records and the mount tree: the hashes that path walks cross
// mounts through, references with deferred tear-down, mount points, write
// access, mount namespaces, attaching and detaching subtrees, and the
// start-up tree (rootfs on nullfs).
#include <orvex/alloc_mayfail.h>
#include <orvex/bug.h>
#include <orvex/capability.h>
#include <orvex/cred.h>
#include <orvex/errno.h>
#include <orvex/fs.h>
#include <orvex/fsnotify.h>
#include <orvex/fs_parser.h>
#include <orvex/mmzone.h>
#include <orvex/mount.h>
#include <orvex/nsproxy.h>
#include <orvex/panic.h>
#include <orvex/printk.h>
#include <orvex/sched.h>
#include <orvex/slab.h>
#include <orvex/string.h>
#include <orvex/sysctl.h>
#include <orvex/user_namespace.h>
#include <orvex/workqueue.h>
#include <orvex/xarray.h>

#include "internal.h"
#include <orvex/kernfs.h>
#include <orvex/kobject.h>
#include <orvex/sysfs.h>

// /sys/fs, where file systems put their directories.
kobject* fs_kobj;

extern spinlock_t dcache_lock;
extern "C" int task_work_queue_callback(task_struct* t, task_work_entry* e, int mode);

// ---- global state ----

static hlist_head* mount_hash_table;
static unsigned mount_hash_shift, mount_hash_mask;
static hlist_head* mount_point_hash_table;
static unsigned mount_point_hash_shift, mount_point_hash_mask;
static xarray mount_id_xa = XARRAY_INIT(XA_FLAGS_ALLOC);
// Starts above the highest id that xa_alloc may hand out in mount_alloc (0x7fffffff), so the first
// unique id, 0x80000001, cannot be mistaken for a recycled mnt_id. An mnt_id goes back to
// mount_id_xa on tear-down and may be given out again; this counter only climbs.
static u64 mount_unique_counter = 0x80000000ull;
u64 mount_event_counter;
// Upper bound per mount namespace, checked in mount_count_reserve against mounts present plus
// mounts reserved.
int sysctl_mount_max = 100000;

// Writers of the mount hash, parents, mount points and flags: a lock with
// a sequence count that lock-free readers check.
mount_seqlock_t mount_seqlock = {__SPIN_LOCK_UNLOCKED(mount_seqlock.lock), 0};
// Serializes changes to the tree's shape. It may sleep, so it is taken before mount_seq_lock,
// which is a spin lock, and after the inode lock of the directory being mounted on. Write holders
// leave through mount_tree_unlock, which also does the work queued meanwhile.
static DECLARE_RWSEM(mount_tree_sem);

// What mount_tree_unlock releases.
static LIST_HEAD(mount_pending_unmount);
// Linked through m_hash, which a record no longer needs once it has left the mount point hash.
static hlist_head mount_point_release;  // records whose dentries go
static mount_ns* mount_emptied_ns;
static LIST_HEAD(mount_pending_notify);

static kmem_cache* mnt_cache;

// The count starts at 0 and rises by one here and by one in mount_seq_unlock, so it is odd exactly
// while a writer is inside. The fence puts the odd count ahead of the writer's changes; otherwise
// a lock-free reader could take a half-made change for a settled tree.
void mount_seq_lock() {
    spin_lock(&mount_seqlock.lock);
    WRITE_ONCE(mount_seqlock.seq, mount_seqlock.seq + 1);
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
}
// The fence comes first here, so that a reader who sees the even count also sees the changes made
// before it. The count is raised before the lock is let go, which keeps two writers from mixing
// their increments.
void mount_seq_unlock() {
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    WRITE_ONCE(mount_seqlock.seq, mount_seqlock.seq + 1);
    spin_unlock(&mount_seqlock.lock);
}
void mount_tree_lock() { down_write(&mount_tree_sem); }
void mount_tree_lock_read() { down_read(&mount_tree_sem); }
void mount_tree_unlock_read() { up_read(&mount_tree_sem); }

// The address of a field inside the parent stands for the parent, and the low five bits are
// dropped. Adding h >> shift folds higher bits into the index: with shift 13, h = 0x0001 gives
// bucket 1, while h = 0x2001, equal in its low 13 bits, gives (0x2001 + 1) & 0x1fff = 2.
static hlist_head* m_hash(const mount* parent, const dentry* d) {
    unsigned long h = ((unsigned long)&parent->mnt_root >> 5) + ((unsigned long)d >> 5);
    return &mount_hash_table[(h + (h >> mount_hash_shift)) & mount_hash_mask];
}
static hlist_head* mp_hash(const dentry* d) {
    unsigned long h = (unsigned long)d >> 5;
    return &mount_point_hash_table[(h + (h >> mount_point_hash_shift)) & mount_point_hash_mask];
}

// A task without an nsproxy is treated as living in the initial namespace, so callers get a usable
// pointer. No reference is taken.
mount_ns* current_mount_ns() { return current->nsproxy ? current->nsproxy->mnt_ns : &init_mount_ns; }

static bool check_mnt(const mount* m) { return m->mnt_ns == current_mount_ns(); }
// MNT_NS_INTERNAL is a marker and not a namespace that can be dereferenced, so it has to be told
// apart from a real pointer before fields are read.
bool mount_ns_is_mounted(const mount* m) { return m->mnt_ns && m->mnt_ns != MNT_NS_INTERNAL; }
bool mount_ns_is_current(const mount_ns* ns) { return ns == current_mount_ns(); }
// mnt_ns is read once, because mount_dissolve_anon calls this before it has any lock and the field
// may be cleared between the test and the use.
bool mount_ns_anon_root(const mount* m) {
    const mount_ns* ns = READ_ONCE(m->mnt_ns);
    return ns && ns != MNT_NS_INTERNAL && ns->is_anon && ns->root == m;
}
// An anonymous namespace counts as the caller's when it records no origin, or when its origin is
// the id of the caller's current namespace.
bool mount_ns_anon_from_current(const mount_ns* ns) {
    return ns->is_anon && (!ns->seq_origin || ns->seq_origin == current_mount_ns()->ns.ns_id);
}

// ---- records ----

mount* mount_alloc(const char* name) {
    mount* m = (mount*)kmem_cache_zalloc(mnt_cache, GFP_KERNEL);
    if (!m) return nullptr;
    u32 id;
    // Preemption stays off across the id allocation and the counter step, hence GFP_ATOMIC: the
    // allocation must not sleep here.
    preempt_disable();
    int err = xa_alloc(&mount_id_xa, &id, m, XA_LIMIT(0, 0x7fffffff), GFP_ATOMIC);
    if (!err) m->mnt_id_unique = ++mount_unique_counter;
    preempt_enable();
    if (err) {
        kmem_cache_free(mnt_cache, m);
        return nullptr;
    }
    m->mnt_id = (int)id;
    if (name) {
        m->mnt_devname = kstrdup(name, GFP_KERNEL);
        if (!m->mnt_devname) {
            xa_erase(&mount_id_xa, id);
            kmem_cache_free(mnt_cache, m);
            return nullptr;
        }
    } else {
        m->mnt_devname = "none";
    }
    m->mnt_count = 1;
    m->mnt_idmap = &nop_mnt_idmap;
    INIT_HLIST_NODE(&m->mnt_hash);
    INIT_LIST_HEAD(&m->mnt_mounts);
    INIT_LIST_HEAD(&m->mnt_child);
    INIT_LIST_HEAD(&m->mnt_list);
    INIT_LIST_HEAD(&m->mnt_expire);
    INIT_LIST_HEAD(&m->mnt_share);
    INIT_LIST_HEAD(&m->mnt_slave_list);
    INIT_LIST_HEAD(&m->mnt_slave);
    INIT_LIST_HEAD(&m->mnt_mp_list);
    INIT_LIST_HEAD(&m->mnt_notify);
    INIT_LIST_HEAD(&m->mnt_stuck_children);
    INIT_LIST_HEAD(&m->mnt_visible);
    RB_CLEAR_NODE(&m->mnt_node);
    // A mount that is its own parent is one that is attached nowhere; mount_detach restores the
    // same state.
    m->mnt_parent = m;
    return m;
}

static void mount_free_name(mount* m) {
    if (m->mnt_devname && strcmp(m->mnt_devname, "none")) kfree(m->mnt_devname);
}

// Freed only after a grace period, since mount_hash_lookup and mount_legitimize may still be
// reading the record inside an RCU read section.
static void mount_free_rcu(rcu_head* h) {
    mount* m = container_of(h, mount, mnt_rcu);
    mnt_idmap_release(m->mnt_idmap);  // the static maps are not counted
    mount_free_name(m);
    kmem_cache_free(mnt_cache, m);
}

// Ties a fresh record to the file system it shows. It takes an active reference on the super block
// and one on the root dentry, which mount_cleanup gives back, and puts the mount at the head of
// the super block's list that mount_sb_prepare_ro walks.
void mount_setup(mount* m, dentry* root) {
    super_block* sb = root->d_super;
    atomic_fetch_add(1, &sb->s_active);
    m->mnt_sb = sb;
    m->mnt_root = dget(root);
    m->mnt_mountpoint = m->mnt_root;
    m->mnt_parent = m;
    mount_seq_lock();
    m->mnt_next_for_sb = sb->s_mounts;
    // The field holds the address of the pointer that leads to this mount, so unlinking needs no
    // search. Those pointers are aligned, which leaves bit 0 free for mount_hold_writers to use as
    // its flag.
    if (sb->s_mounts) sb->s_mounts->mnt_pprev_for_sb = (unsigned long)&m->mnt_next_for_sb;
    sb->s_mounts = m;
    m->mnt_pprev_for_sb = (unsigned long)&sb->s_mounts;
    mount_seq_unlock();
}

// Under mount_seq_lock.
static void mount_unlink_from_sb(mount* m) {
    // Bit 0 is masked off because it is the writer-hold flag and not part of the address. A zero
    // value means the mount is on no list, so a second call does nothing.
    mount** pprev = (mount**)(m->mnt_pprev_for_sb & ~1ul);
    if (!pprev) return;
    *pprev = m->mnt_next_for_sb;
    if (m->mnt_next_for_sb) m->mnt_next_for_sb->mnt_pprev_for_sb = (unsigned long)pprev;
    m->mnt_pprev_for_sb = 0;
}

// Needs a context whose root is already set. The new mount takes its own references in
// mount_setup, so the context can be put afterwards. SB_KERNMOUNT turns into MF_INTERNAL, which
// makes mount_put_final clean up at once instead of deferring.
mount* vfs_create_mount(fs_context* fc) {
    if (!fc->root) return (mount*)ERR_PTR(-EINVAL);
    mount* m = mount_alloc(fc->source);
    if (!m) return (mount*)ERR_PTR(-ENOMEM);
    if (fc->sb_flags & SB_KERNMOUNT) m->mnt_flags = MF_INTERNAL;
    mount_setup(m, fc->root);
    return m;
}

mount* fc_mount(fs_context* fc) {
    int err = vfs_get_tree(fc);
    if (err) return (mount*)ERR_PTR(err);
    // vfs_get_tree returns with s_umount held for writing, so it has to be released here on the
    // success path.
    up_write(&fc->root->d_super->s_umount);
    return vfs_create_mount(fc);
}

// Each step runs only if the one before it succeeded, and the context is put on both outcomes.
// Errors come back as error pointers, not as null.
mount* kern_mount_type(fs_type* t, unsigned long sb_flags, const char* source, void* data) {
    if (!t) return (mount*)ERR_PTR(-EINVAL);
    fs_context* fc = fsctx_for_mount(t, sb_flags);
    if (IS_ERR(fc)) return (mount*)fc;
    int err = 0;
    if (source) err = vfs_parse_fs_string(fc, "source", source);
    if (!err) err = fsctx_parse_monolithic(fc, data);
    mount* m = err ? (mount*)ERR_PTR(err) : fc_mount(fc);
    put_fs_context(fc);
    return m;
}

mount* kern_mount(fs_type* t) {
    mount* m = kern_mount_type(t, SB_KERNMOUNT, t ? t->name : nullptr, nullptr);
    // With a non-null mnt_ns, mntput takes its short path, which never tears a mount down.
    // kern_unmount_one clears the field again before the last reference goes.
    if (!IS_ERR(m)) m->mnt_ns = MNT_NS_INTERNAL;
    return m;
}

void kern_unmount_one(mount* m) {
    if (IS_ERR_OR_NULL(m)) return;
    // The order matters. An mntput that still saw the old mnt_ns only decrements the count, and
    // does so inside an RCU read section. Waiting for those sections guarantees that the put below
    // comes after them and notices when the count reaches zero.
    m->mnt_ns = nullptr;
    synchronize_rcu();
    mntput(m);
}

// Clears the whole batch first, so that a single grace period serves however many mounts there
// are. Null entries are allowed, as mntput ignores them.
void kern_unmount_array(mount** array, unsigned count) {
    for (unsigned i = 0; i < count; i++)
        if (array[i]) array[i]->mnt_ns = nullptr;
    synchronize_rcu();
    for (unsigned i = 0; i < count; i++) mntput(array[i]);
}

// Sends later puts of this mount down the full path of mount_put_final, so that one of them can be
// the last.
void mount_make_shortterm(mount* m) {
    if (m) m->mnt_ns = nullptr;
}

mount* mntget(mount* m) {
    if (m) {
        preempt_disable();
        m->mnt_count++;
        preempt_enable();
    }
    return m;
}

// Runs once per mount, after mount_put_final has marked it MF_DOOMED and unlinked it, and in a
// context where dput and deactivate_super may sleep.
static void mount_cleanup(mount* m) {
    WARN(m->mnt_writers, "fs/namespace.c:1308");
    if (m->mnt_pins) mount_kill_pins(m);
    mount *c, *n;
    // These children were detached from the dying mount in mount_put_final while a spin lock was
    // held. Dropping them can start their own tear-down, which takes that same lock, so it is left
    // until now.
    list_for_each_entry_safe(c, n, &m->mnt_stuck_children, mnt_child) {
        list_del_init(&c->mnt_child);
        mntput(c);
    }
    notify_mount_delete(m);
    // The root dentry goes before the super block's active reference, because giving up the last
    // active reference shuts the file system down, and its dentries must not be in use by then.
    dput(m->mnt_root);
    deactivate_super(m->mnt_sb);
    xa_erase(&mount_id_xa, (u32)m->mnt_id);
    call_rcu(&m->mnt_rcu, mount_free_rcu);
}

static void mount_cleanup_task_work(task_work_entry* e) {
    mount_cleanup(container_of((rcu_head*)e, mount, mnt_rcu));
}

static llist_head mount_delayed_list;
static void mount_cleanup_delayed(work_item*) {
    // Takes the whole list in one step, so mounts added from now on find it empty and schedule the
    // work again. The next pointer is read before mount_cleanup, which hands the record over to be
    // freed.
    llist_node* n = llist_del_all(&mount_delayed_list);
    while (n) {
        llist_node* next = n->next;
        mount_cleanup(container_of(n, mount, mnt_llist));
        n = next;
    }
}
static delayed_work_item mount_delayed_work;

static void mount_point_release_all(hlist_head* list);

// Out of line: the common drop, a mount held by its tree, stays a short
// call without register saves.
__attribute__((noinline)) static void mount_put_final(mount* m) {
    mount_seq_lock();
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    m->mnt_count--;
    if (m->mnt_count) {
        WARN(m->mnt_count < 0, "fs/namespace.c:1353");
        mount_seq_unlock();
        return;
    }
    // Tear-down has already begun, so it must not start a second time and free the record twice.
    if (m->mnt_flags & MF_DOOMED) {
        mount_seq_unlock();
        return;
    }
    m->mnt_flags |= MF_DOOMED;
    mount_unlink_from_sb(m);
    list_del_init(&m->mnt_expire);
    hlist_head dentries{};
    mount *c, *n;
    // Children can still hang here when mount_umount_tree left them connected to an unmounted
    // parent. They lose their mount point now, and the parent passes on their reference later
    // through mnt_stuck_children.
    list_for_each_entry_safe(c, n, &m->mnt_mounts, mnt_child) {
        mount_detach(c, &dentries);
        list_add_tail(&c->mnt_child, &m->mnt_stuck_children);
    }
    mount_seq_unlock();
    // The dentries are released only after the lock is gone, since dput may sleep.
    mount_point_release_all(&dentries);
    if (m->mnt_flags & MF_INTERNAL) {
        mount_cleanup(m);
        return;
    }
    static_assert(sizeof(rcu_head) >= sizeof(task_work_entry));
    // A user task does the clean-up itself before it returns to user mode, so its unmount has
    // taken effect by then. Kernel threads do not return there, and queueing can also fail; both
    // cases fall through to the delayed work.
    if (!(current->process_flags & PF_KTHREAD)) {
        // The RCU head is lent out as the task work entry. That is possible because call_rcu needs
        // it only at the end of mount_cleanup, when the entry has been taken off the queue.
        task_work_entry* e = (task_work_entry*)&m->mnt_rcu;
        e->func = mount_cleanup_task_work;
        if (!task_work_queue_callback(current, e, 1)) return;
    }
    // llist_add reports whether the list was empty, so only the first mount of a batch schedules
    // the work.
    if (llist_add(&m->mnt_llist, &mount_delayed_list)) schedule_delayed_work(&mount_delayed_work, 1);
}

void mntput(mount* m) {
    if (!m) return;
    // Use of the mount cancels a pending expiry: mark_mounts_for_expiry and the 0x4 flag of
    // mount_umount act only on a mark that survived since the last pass.
    if (m->mnt_expiry_mark) m->mnt_expiry_mark = 0;
    rcu_read_lock();
    // While mnt_ns is set, the tree or the kernel still holds a reference, so this one cannot be
    // the last. Unmounting clears mnt_ns and waits for a grace period before dropping that
    // reference, which is why the test and the decrement must share one read section.
    if (READ_ONCE(m->mnt_ns)) {
        // The read section already holds off preemption, which is what
        // guards the count.
        m->mnt_count--;
        rcu_read_unlock();
        return;
    }
    rcu_read_unlock();
    mount_put_final(m);
}

// Makes an unattached mount of the same file system rooted at the given dentry and places it in
// the propagation lists. With an old mount in group 5, plain flags join group 5; MCOPY_SLAVE gives
// group 0 with old as master; MCOPY_SLAVE with MCOPY_MAKE_SHARED gives a new group and old as
// master; MCOPY_PRIVATE gives neither peers nor a master.
mount* mount_clone(mount* old, dentry* root, unsigned flags) {
    mount* m = mount_alloc(old->mnt_devname);
    if (!m) return (mount*)ERR_PTR(-ENOMEM);
    m->mnt_flags = old->mnt_flags & MF_COPY_MASK;
    m->mnt_group_id = (flags & (MCOPY_SLAVE | MCOPY_PRIVATE)) ? 0 : old->mnt_group_id;
    if ((flags & MCOPY_MAKE_SHARED) && !m->mnt_group_id) {
        int err = mount_group_ids_give(m, false);
        if (err) {
            // Undone by hand rather than with mntput, because mount_setup has not run: there is no
            // super block or root to release yet.
            xa_erase(&mount_id_xa, (u32)m->mnt_id);
            mount_free_name(m);
            kmem_cache_free(mnt_cache, m);
            return (mount*)ERR_PTR(err);
        }
    }
    if (m->mnt_group_id) {
        m->mnt_prop |= PROP_SHARED;
        m->mnt_prop &= ~PROP_UNBINDABLE;
    }
    m->mnt_idmap = mount_id_map_get(old->mnt_idmap);
    mount_setup(m, root);
    if (flags & MCOPY_PRIVATE) return m;
    if (m->mnt_group_id && m->mnt_group_id == old->mnt_group_id) list_add(&m->mnt_share, &old->mnt_share);
    if ((flags & MCOPY_SLAVE) && old->mnt_group_id) {
        list_add(&m->mnt_slave, &old->mnt_slave_list);
        m->mnt_master = old;
    } else if (old->mnt_master) {
        list_add(&m->mnt_slave, &old->mnt_slave);
        m->mnt_master = old->mnt_master;
    }
    return m;
}

// ---- lookups ----

mount* mount_hash_lookup(mount* parent, dentry* d) {
    hlist_node* n;
    for (n = READ_ONCE(m_hash(parent, d)->first); n; n = READ_ONCE(n->next)) {
        mount* m = container_of(n, mount, mnt_hash);
        if (m->mnt_parent == parent && m->mnt_mountpoint == d) return m;
    }
    return nullptr;
}

// 0 done, 1 retry, -1 retry after dropping the reference taken.
static int mount_legitimize(mount* m, u32 seq) {
    if (mount_seq_retry(seq)) return 1;
    if (!m) return 0;
    preempt_disable();
    m->mnt_count++;
    preempt_enable();
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    if (!mount_seq_retry(seq)) return 0;
    mount_seq_lock();
    // A bare decrement will do here. For MF_SYNC_UMOUNT the tree's own reference is dropped only
    // after a grace period, which the caller's read section holds up; for MF_DOOMED the tear-down
    // is already under way. In other cases this could be the last reference, so the caller must
    // use mntput.
    if (m->mnt_flags & (MF_SYNC_UMOUNT | MF_DOOMED)) {
        m->mnt_count--;
        mount_seq_unlock();
        return 1;
    }
    mount_seq_unlock();
    return -1;
}

// Returns the mount attached at this path with a reference, or null if there is none. A stale
// reference is dropped after rcu_read_unlock, because mntput may go on to tear the mount down.
mount* mount_lookup_child(const path* p) {
    for (;;) {
        rcu_read_lock();
        u32 seq = mount_seq_begin();
        mount* m = mount_hash_lookup(p->mnt, p->dentry);
        int r = mount_legitimize(m, seq);
        rcu_read_unlock();
        if (r == 0) return m;
        if (r < 0) mntput(m);
    }
}

bool path_is_mountpoint(const path* p) {
    // The dentry flag is set while the dentry has a mount point record, whichever parent mount
    // that is for. A clear flag settles the question cheaply; a set one still needs the lookup
    // with this particular parent.
    if (!d_mountpoint(p->dentry)) return false;
    for (;;) {
        rcu_read_lock();
        u32 seq = mount_seq_begin();
        mount* m = mount_hash_lookup(p->mnt, p->dentry);
        // A mount being synchronously unmounted no longer counts, even though it may still be
        // found in the hash.
        bool res = m && !(m->mnt_flags & MF_SYNC_UMOUNT);
        rcu_read_unlock();
        if (!mount_seq_retry(seq)) return res;
    }
}

// Steps through a subtree with parents before their children and returns null at the end. For a
// root A with children B and D, where B has a child C, the order is A, B, C, D: from C it climbs
// to B, whose next sibling is D, and from D it climbs back to A and stops.
mount* mount_tree_next(mount* p, mount* root) {
    list_head* next = p->mnt_mounts.next;
    if (next == &p->mnt_mounts) {
        for (;;) {
            if (p == root) return nullptr;
            next = p->mnt_child.next;
            if (next != &p->mnt_parent->mnt_mounts) break;
            p = p->mnt_parent;
        }
    }
    return container_of(next, mount, mnt_child);
}

static bool dentry_under(const dentry* d, const dentry* ancestor) { return d_ancestor_of(ancestor, d); }

// Climbs from the mount towards the top of the tree, trading the dentry for the mount point at
// each step, until it meets the root's mount. Only there can the two dentries be compared, as they
// then belong to the same mount. The caller keeps the tree still.
bool path_reachable(mount* m, dentry* d, const path* root) {
    while (m != root->mnt && mount_has_parent(m)) {
        d = m->mnt_mountpoint;
        m = m->mnt_parent;
    }
    return m == root->mnt && dentry_under(d, root->dentry);
}

bool path_is_under_locked(const path* p, const path* ancestor) {
    mount_seq_lock();
    bool r = path_reachable(p->mnt, p->dentry, ancestor);
    mount_seq_unlock();
    return r;
}

// ---- tree linkage (mount_tree_sem and mount_seq_lock held) ----

void mount_set_mountpoint(mount* parent, mount_point* mp, mount* child) {
    child->mnt_parent = parent;
    child->mnt_mountpoint = mp->m_dentry;
    child->mnt_mp = mp;
    list_add(&child->mnt_mp_list, &mp->m_list);
}

void mount_hash_attach(mount* m) {
    mount* parent = m->mnt_parent;
    // A mount on its parent's root covers that parent completely. The overmount link lets code
    // climb such a stack without hash lookups.
    if (m->mnt_mountpoint == parent->mnt_root) parent->overmount = m;
    hlist_add_head(&m->mnt_hash, m_hash(parent, m->mnt_mountpoint));
    list_add_tail(&m->mnt_child, &parent->mnt_mounts);
}

void mount_attach(mount* m, mount* parent, mount_point* mp) {
    mount_set_mountpoint(parent, mp, m);
    mount_hash_attach(m);
}

// Mounts and pins both sit on m_list, so the record lives as long as either uses it. The emptied
// record is handed to the caller's list, because its dentry can only be put once the spin lock is
// released.
static void mount_point_maybe_free(mount_point* mp, hlist_head* dentries) {
    if (!list_empty(&mp->m_list)) return;
    {
        spinlock_guard g(&dcache_lock);
        mp->m_dentry->d_flags &= ~DENTRY_MOUNTED;
    }
    hlist_del(&mp->m_hash);
    hlist_add_head(&mp->m_hash, dentries);
}

static void mount_point_release_all(hlist_head* list) {
    hlist_node* n = list->first;
    list->first = nullptr;
    while (n) {
        hlist_node* next = n->next;
        mount_point* mp = container_of(n, mount_point, m_hash);
        dput(mp->m_dentry);
        kfree(mp);
        n = next;
    }
}

// Takes a mount out of its parent and makes it its own parent again. The mount's reference is left
// alone: whoever detaches it must still drop it or attach it elsewhere. The list receives the
// mount point record if this was its last user.
void mount_detach(mount* m, hlist_head* dentries) {
    mount* parent = m->mnt_parent;
    if (parent->overmount == m) parent->overmount = nullptr;
    m->mnt_parent = m;
    m->mnt_mountpoint = m->mnt_root;
    list_del_init(&m->mnt_child);
    hlist_del_init(&m->mnt_hash);
    list_del_init(&m->mnt_mp_list);
    mount_point* mp = m->mnt_mp;
    m->mnt_mp = nullptr;
    if (mp) mount_point_maybe_free(mp, dentries);
}

void mount_reattach(mount* m, mount* parent, mount_point* mp) {
    mount* old_parent = m->mnt_parent;
    if (old_parent->overmount == m) old_parent->overmount = nullptr;
    list_del_init(&m->mnt_child);
    list_del_init(&m->mnt_mp_list);
    hlist_del_init(&m->mnt_hash);
    mount_point* old_mp = m->mnt_mp;
    // Attached to the new place before the old record is examined. If both are the same record,
    // its list is not empty at that moment and it is kept.
    mount_attach(m, parent, mp);
    if (old_mp) mount_point_maybe_free(old_mp, &mount_point_release);
}

// ---- mount points ----

bool mount_point_lookup(dentry* d, mount_point_pin* pin) {
    hlist_node* n;
    for (n = mp_hash(d)->first; n; n = n->next) {
        mount_point* mp = container_of(n, mount_point, m_hash);
        if (mp->m_dentry == d) {
            list_add(&pin->node, &mp->m_list);
            pin->mp = mp;
            return true;
        }
    }
    return false;
}

// Finds or makes the record for a dentry and pins it. The allocation may sleep, so it happens
// outside the locks, and the flag is tested again afterwards. A record that was allocated but not
// needed is freed on the way out.
int mount_point_get(dentry* d, mount_point_pin* pin) {
    mount_point* fresh = nullptr;
    int err = 0;
    for (;;) {
        if (d_mountpoint(d)) {
            // An unhashed dentry has been removed from its directory, and nothing may be mounted
            // on it. Roots are excepted, as they are not hashed by name.
            if (d_unhashed(d) && !IS_ROOT(d)) {
                err = -ENOENT;
                break;
            }
            mount_seq_lock();
            bool found = mount_point_lookup(d, pin);
            mount_seq_unlock();
            if (found) break;
        }
        if (!fresh) {
            fresh = (mount_point*)kmalloc(sizeof(*fresh), GFP_KERNEL);
            if (!fresh) return -ENOMEM;
        }
        {
            spinlock_guard g(&dcache_lock);
            if (d->d_flags & DENTRY_MOUNTED) continue;  // another task made the record
            if (d_unhashed(d) && !IS_ROOT(d)) {
                err = -ENOENT;
                break;
            }
            // Set under the same lock as the unhashed test above, so a removal cannot slip in
            // between the check and the mark.
            d->d_flags |= DENTRY_MOUNTED;
        }
        mount_seq_lock();
        fresh->m_dentry = dget(d);
        INIT_LIST_HEAD(&fresh->m_list);
        hlist_add_head(&fresh->m_hash, mp_hash(d));
        list_add(&pin->node, &fresh->m_list);
        pin->mp = fresh;
        mount_seq_unlock();
        return 0;
    }
    kfree(fresh);
    return err;
}

// Under mount_seq_lock. The emptied record goes to mount_point_release, so the tree lock must be
// held too, and mount_tree_unlock puts its dentry. A second call finds pin->mp null and returns.
void mount_point_unpin(mount_point_pin* pin) {
    if (!pin->mp) return;
    list_del_init(&pin->node);
    mount_point_maybe_free(pin->mp, &mount_point_release);
    pin->mp = nullptr;
}

// Works out parent and dentry for a new mount. If X is mounted at the path and Y on X's root, the
// normal answer is Y and Y's root, so the new mount lands on top. With beneath set and a path
// naming X, Y is the top, and the answer is where Y sits: X and X's root.
static void mount_where_to_attach(const path* p, bool beneath, mount** m, dentry** d) {
    if (beneath) {
        mount* top = p->mnt;
        while (top->overmount) top = top->overmount;
        *m = top->mnt_parent;
        *d = top->mnt_mountpoint;
        return;
    }
    mount* c = mount_hash_lookup(p->mnt, p->dentry);
    if (c) {
        while (c->overmount) c = c->overmount;
        *m = c;
        *d = c->mnt_root;
        return;
    }
    *m = p->mnt;
    *d = p->dentry;
}

// On success the directory's inode lock and the tree lock are held, and pin holds the parent and
// the mount point; mount_point_unlock ends this. On failure no lock is held and pin->parent
// carries the error, which mount_point_unlock recognizes.
int mount_point_lock(const path* p, mount_point_pin* pin, bool beneath) {
    *pin = mount_point_pin{};
    INIT_LIST_HEAD(&pin->node);
    if (beneath && p->dentry != p->mnt->mnt_root) {
        pin->parent = (mount*)ERR_PTR(-EINVAL);
        return -EINVAL;
    }
    int err;
    do {
        mount* m;
        dentry* d;
        mount_seq_lock();
        mount_where_to_attach(p, beneath, &m, &d);
        // The caller's path keeps only p->mnt and its dentry alive. A different mount found by the
        // lookup could vanish while the locks below are waited for, so it gets references of its
        // own.
        bool refs = m != p->mnt;
        if (refs) {
            m->mnt_count++;
            dget(d);
        }
        mount_seq_unlock();
        inode_lock(d->d_inode_ref);
        mount_tree_lock();
        mount* m2;
        dentry* d2;
        mount_seq_lock();
        // Both locks may have slept, and another task may have mounted or unmounted here
        // meanwhile. The place is worked out again and the loop starts over if it moved; otherwise
        // the wrong inode would be locked.
        mount_where_to_attach(p, beneath, &m2, &d2);
        mount_seq_unlock();
        if (m2 != m || d2 != d)
            err = -EAGAIN;
        else if ((d->d_flags & DENTRY_NO_MOUNT) || !p->mnt->mnt_ns || p->mnt->mnt_ns == MNT_NS_INTERNAL)
            err = -ENOENT;
        else if (beneath && m == p->mnt && !m->overmount)
            err = -EINVAL;
        else
            err = mount_point_get(d, pin);
        if (err) {
            pin->parent = (mount*)ERR_PTR(err);
            mount_tree_unlock();
            inode_unlock(d->d_inode_ref);
        } else {
            pin->parent = m;
        }
        if (refs) {
            dput(d);
            mntput(m);
        }
    } while (err == -EAGAIN);
    return err;
}

int mount_point_lock_exact(const path* p, mount_point_pin* pin, bool copy, unsigned copy_flags) {
    *pin = mount_point_pin{};
    INIT_LIST_HEAD(&pin->node);
    inode_lock(p->dentry->d_inode_ref);
    mount_tree_lock();
    int err = 0;
    if (p->dentry->d_flags & DENTRY_NO_MOUNT)
        err = -ENOENT;
    else if (!copy && path_is_mountpoint(p))
        err = -EBUSY;
    else
        err = mount_point_get(p->dentry, pin);
    if (err) {
        mount_tree_unlock();
        inode_unlock(p->dentry->d_inode_ref);
        pin->parent = (mount*)ERR_PTR(err);
        return err;
    }
    mount* parent = copy ? mount_clone(p->mnt, p->dentry, copy_flags) : p->mnt;
    if (IS_ERR(parent)) {
        mount_seq_lock();
        mount_point_unpin(pin);
        mount_seq_unlock();
        mount_tree_unlock();
        inode_unlock(p->dentry->d_inode_ref);
    }
    pin->parent = parent;
    return 0;
}

// Releases what the two lock functions took, in reverse order: pin, tree lock, inode lock.
void mount_point_unlock(mount_point_pin* pin) {
    if (IS_ERR(pin->parent)) return;
    dentry* d = pin->mp ? pin->mp->m_dentry : nullptr;
    inode* di = d ? d->d_inode_ref : nullptr;
    // Unpinning may free the record, and mount_tree_unlock then puts its dentry, which may let go
    // of the inode. The extra reference keeps the inode in memory until its lock has been
    // released.
    if (di) ihold(di);
    mount_seq_lock();
    mount_point_unpin(pin);
    mount_seq_unlock();
    mount_tree_unlock();
    if (di) {
        inode_unlock(di);
        iput(di);
    }
}

// Queues a mount for the events sent at mount_tree_unlock. A mount that changes more than once
// under one lock is queued once. Without a watcher in the old or the new namespace only
// mnt_prev_ns is brought up to date, so a later event starts from the right place.
static void mount_notify_queue(mount* m) {
    mount_ns* ns = m->mnt_ns, *prev = m->mnt_prev_ns;
    bool watched = (ns && ns != MNT_NS_INTERNAL && ns->n_fsnotify_marks) ||
                   (prev && prev != MNT_NS_INTERNAL && prev->n_fsnotify_marks);
    if (watched) {
        if (list_empty(&m->mnt_notify)) list_add_tail(&m->mnt_notify, &mount_pending_notify);
    } else {
        m->mnt_prev_ns = ns;
    }
}

// Ends a change to the tree. The queued work is moved to local lists while the lock is still held,
// since the next writer uses the same globals. Events go out before the lock is released; what may
// sleep or take locks again comes after it.
void mount_tree_unlock() {
    LIST_HEAD(pending);
    list_splice_init(&mount_pending_unmount, &pending);
    hlist_head dentries = mount_point_release;
    mount_point_release.first = nullptr;
    // Copying the head leaves the first node's back pointer aimed at the global, so it is pointed
    // at the local copy.
    if (dentries.first) dentries.first->pprev = &dentries.first;
    mount_ns* emptied = mount_emptied_ns;
    mount_emptied_ns = nullptr;
    // Watchers of a namespace hear of mounts that came, went or moved in it;
    // a mount changing namespaces leaves one and enters the other.
    mount *m, *n;
    list_for_each_entry_safe(m, n, &mount_pending_notify, mnt_notify) {
        list_del_init(&m->mnt_notify);
        mount_ns* ns = m->mnt_ns;
        mount_ns* prev = m->mnt_prev_ns;
        bool in_ns = ns && ns != MNT_NS_INTERNAL, in_prev = prev && prev != MNT_NS_INTERNAL;
        if (ns == prev && in_ns) {
            notify_mount_event(FSN_MNT_ATTACH | FSN_MNT_DETACH, ns, m);
        } else {
            if (in_prev) notify_mount_event(FSN_MNT_DETACH, prev, m);
            if (in_ns) notify_mount_event(FSN_MNT_ATTACH, ns, m);
        }
        m->mnt_prev_ns = ns;
    }
    up_write(&mount_tree_sem);
    if (emptied) mount_ns_release(emptied);
    mount_point_release_all(&dentries);
    if (list_empty(&pending)) return;
    // Unmounting cleared mnt_ns on these mounts. After the grace period no mntput is still on its
    // short path and no lookup is still taking a reference, so the tree's reference can be
    // dropped.
    synchronize_rcu();
    list_for_each_entry_safe(m, n, &pending, mnt_mp_list) {
        list_del_init(&m->mnt_mp_list);
        mntput(m);
    }
}

// ---- write access ----

bool __mnt_is_readonly(const mount* m) { return (m->mnt_flags & MF_READONLY) || (m->mnt_sb->s_flags & SB_RDONLY); }

// The writer is counted first and the hold flag read second, while mount_hold_writers sets the
// flag first and reads the count second. With a full fence between the steps on both sides, at
// least one of them sees the other, so a write cannot slip past a switch to read-only.
int mnt_get_write_access(mount* m) {
    int err = 0;
    preempt_disable();
    m->mnt_writers++;
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    // The flag is held only for the length of mount_sb_prepare_ro. Turning preemption on briefly
    // lets the task that holds it run and finish.
    while (READ_ONCE(m->mnt_pprev_for_sb) & 1) {
        preempt_enable();
        barrier();
        preempt_disable();
    }
    // mount_sb_prepare_ro sets s_readonly_remount before it clears the flag. Having seen the flag
    // clear, this task must also see that value, hence the fence.
    __atomic_thread_fence(__ATOMIC_ACQUIRE);
    if (m->mnt_sb->s_readonly_remount || __mnt_is_readonly(m)) {
        m->mnt_writers--;
        err = -EROFS;
    }
    preempt_enable();
    return err;
}

void mnt_put_write_access(mount* m) {
    preempt_disable();
    m->mnt_writers--;
    preempt_enable();
}


// Takes the super block's write section before the mount's writer count, and mnt_drop_write gives
// them back in the opposite order. On an error neither is held, so the caller must not call
// mnt_drop_write.
int mnt_want_write(mount* m) {
    if (!m) return 0;
    sb_write_begin(m->mnt_sb);
    int err = mnt_get_write_access(m);
    if (err) sb_write_end(m->mnt_sb);
    return err;
}

void mnt_drop_write(mount* m) {
    if (!m) return;
    mnt_put_write_access(m);
    sb_write_end(m->mnt_sb);
}

int mount_write_access_for_file(file* f) {
    // With FM_WRITER set no further writer is counted, and mnt_drop_write_file makes the same test
    // so as not to drop one. The mount can still have turned read-only, so that is checked each
    // time.
    if (f->mode & FM_WRITER) return __mnt_is_readonly(f->path.mnt) ? -EROFS : 0;
    return mnt_get_write_access(f->path.mnt);
}

int mnt_want_write_file(file* f) {
    sb_write_begin(f->inode->i_sb);
    int err = mount_write_access_for_file(f);
    if (err) sb_write_end(f->inode->i_sb);
    return err;
}

void mnt_drop_write_file(file* f) {
    if (!(f->mode & FM_WRITER)) mnt_put_write_access(f->path.mnt);
    sb_write_end(f->inode->i_sb);
}

static void mount_hold_writers_clear(mount* m) { m->mnt_pprev_for_sb &= ~1ul; }

// Under mount_seq_lock: -EBUSY when the mount has a writer.
static int mount_hold_writers(mount* m) {
    m->mnt_pprev_for_sb |= 1;
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    if (m->mnt_writers > 0) return -EBUSY;
    return 0;
}

// Tries to make a whole file system read-only. It holds off new writers on each writable mount,
// fails with -EBUSY if one already has a writer, and otherwise leaves s_readonly_remount set,
// which makes mnt_get_write_access return -EROFS.
int mount_sb_prepare_ro(super_block* sb) {
    if (atomic_read(&sb->s_remove_count)) return -EBUSY;
    int err = 0;
    mount_seq_lock();
    for (mount* m = sb->s_mounts; m; m = m->mnt_next_for_sb)
        if (!(m->mnt_flags & MF_READONLY)) {
            err = mount_hold_writers(m);
            if (err) break;
        }
    // Read again once writers are held off, since a removal may have started after the first test.
    if (!err && atomic_read(&sb->s_remove_count)) err = -EBUSY;
    if (!err) sb->s_readonly_remount = 1;
    // Clears the flag on the full list, including mounts where it was not set, which is harmless.
    // This has to happen on failure as well, or writers would wait in mnt_get_write_access
    // forever.
    for (mount* m = sb->s_mounts; m; m = m->mnt_next_for_sb) mount_hold_writers_clear(m);
    mount_seq_unlock();
    return err;
}

// ---- mount namespaces ----

static ns_common* mntns_get(task_struct* t);
static void mntns_put(ns_common* ns) { mount_ns_put(container_of(ns, mount_ns, ns)); }
static user_namespace* mntns_owner(ns_common* ns) { return container_of(ns, mount_ns, ns)->user_ns; }
extern const ns_operations mntns_operations;
const ns_operations mntns_operations = {
    "mnt", nullptr, mntns_get, mntns_put, mount_ns_install, mntns_owner, nullptr,
};

mount_ns init_mount_ns = {
    .ns = NS_COMMON_INIT(init_mount_ns.ns, clone_new_mount_ns, &mntns_operations, PROC_MNT_INIT_INO, 8),
};

static ns_common* mntns_get(task_struct* t) {
    mount_ns* ns = nullptr;
    // Preemption is off so that the nsproxy and its namespace cannot go away between reading the
    // pointer and counting the reference.
    preempt_disable();
    if (t->nsproxy) {
        ns = t->nsproxy->mnt_ns;
        mount_ns_get(ns);
    }
    preempt_enable();
    return ns ? &ns->ns : nullptr;
}

// Initial namespaces have ids from 1 to NS_LAST_INIT_ID and are not reference counted. Id 0 means
// that none has been assigned yet and does not count as initial.
static bool ns_initial(const mount_ns* ns) { return ns->ns.ns_id && ns->ns.ns_id <= NS_LAST_INIT_ID; }

void mount_ns_get(mount_ns* ns) {
    if (ns && !ns_initial(ns)) refcount_inc(&ns->ns.count);
}

// A namespace has two counts. The one in ns.count stands for its users, and its end unmounts the
// tree; passive only keeps the memory, and the last drop here frees it.
void mount_ns_release(mount_ns* ns) {
    if (atomic_fetch_add(-1, &ns->passive) != 1) return;
    if (ns->user_ns) user_ns_put(ns->user_ns);
    kfree(ns);
}

static void mount_ns_retire(mount_ns* ns) {
    // Anonymous namespaces share a fixed inode number that was not allocated for them, so there is
    // none to give back.
    if (!ns->is_anon) ns_common_release_inum(&ns->ns);
    if (ns->ucounts) ucounts_uncharge((user_counts*)ns->ucounts, UCOUNT_MNT_NAMESPACES);
    if (!RB_EMPTY_NODE(&ns->ns.in_all.node)) ns_tree_erase(&ns->ns);
}

// Charges the user's namespace quota first and returns the charge if a later step fails. The
// result has one user reference and one passive reference, no mounts, and is not yet in the
// namespace tree.
mount_ns* mount_ns_alloc(user_namespace* user_ns, bool anon) {
    user_counts* uc = ucounts_charge(user_ns, current_euid(), UCOUNT_MNT_NAMESPACES);
    if (!uc) return (mount_ns*)ERR_PTR(-ENOSPC);
    mount_ns* ns = (mount_ns*)kzalloc(sizeof(*ns), GFP_KERNEL);
    if (!ns) {
        ucounts_uncharge(uc, UCOUNT_MNT_NAMESPACES);
        return (mount_ns*)ERR_PTR(-ENOMEM);
    }
    int err = ns_common_setup(&ns->ns, clone_new_mount_ns, &mntns_operations, anon ? 0xeffffff7u : 0);
    if (err) {
        kfree(ns);
        ucounts_uncharge(uc, UCOUNT_MNT_NAMESPACES);
        return (mount_ns*)ERR_PTR(err);
    }
    ns_common_assign_id(&ns->ns, 0);
    ns->is_anon = anon;
    atomic_set(&ns->passive, 1);
    ns->mounts = RB_ROOT;
    init_waitqueue_head(&ns->poll);
    INIT_LIST_HEAD(&ns->mnt_visible_mounts);
    ns->user_ns = user_ns_get(user_ns);
    ns->ucounts = uc;
    return ns;
}

// Freed at the next mount_tree_unlock.
static void mount_ns_empty(mount_ns* ns) {
    mount_ns_retire(ns);
    // There is one slot, so at most one namespace may be emptied per hold of the tree lock. The
    // namespace stays in memory until the unlock because mount_umount_tree still uses it to take
    // out its mounts.
    WARN_ON(mount_emptied_ns);
    mount_emptied_ns = ns;
}

// Gives the namespace a new event number and wakes whoever polls it for changes. Null and the
// internal marker are accepted and ignored.
void mount_ns_touch(mount_ns* ns) {
    if (!ns || ns == MNT_NS_INTERNAL) return;
    ns->event = ++mount_event_counter;
    wake_up_interruptible(&ns->poll);
}

// Inserts by unique id and keeps pointers to both ends of the tree. Adding 5 to a root 9 with left
// child 3 goes left at 9, so it is not the rightmost, then right at 3, so it is not the leftmost,
// and both end pointers stay. The caller adjusts nr_mounts.
void mount_ns_add(mount_ns* ns, mount* m) {
    WARN(!RB_EMPTY_NODE(&m->mnt_node), "fs/namespace.c:1082");
    m->mnt_ns = ns;
    rb_tree_node** link = &ns->mounts.rb_node;
    rb_tree_node* parent = nullptr;
    bool leftmost = true, rightmost = true;
    while (*link) {
        parent = *link;
        if (m->mnt_id_unique < rb_entry(parent, mount, mnt_node)->mnt_id_unique) {
            link = &parent->rb_left;
            rightmost = false;
        } else {
            link = &parent->rb_right;
            leftmost = false;
        }
    }
    rb_link_node(&m->mnt_node, parent, link);
    rb_insert_color(&m->mnt_node, &ns->mounts);
    if (leftmost) ns->mnt_first_node = &m->mnt_node;
    if (rightmost) ns->mnt_last_node = &m->mnt_node;
    // Only mounts that show the file system from its very root go on this list; a mount of a
    // subdirectory does not.
    if ((m->mnt_sb->s_type->fs_flags & FST_USERNS_VISIBLE) && m->mnt_root == m->mnt_sb->s_root)
        list_add_tail(&m->mnt_visible, &ns->mnt_visible_mounts);
    mount_notify_queue(m);
}

// Leaves m->mnt_ns and nr_mounts to the caller. The end pointers are moved before the erase,
// because the neighbours can only be found while the node is still linked.
void mount_ns_remove(mount* m) {
    mount_ns* ns = m->mnt_ns;
    if (RB_EMPTY_NODE(&m->mnt_node)) {
        WARN(1, "fs/mount.h:213");
        return;
    }
    if (ns->mnt_first_node == &m->mnt_node) ns->mnt_first_node = rb_next(&m->mnt_node);
    if (ns->mnt_last_node == &m->mnt_node) ns->mnt_last_node = rb_prev(&m->mnt_node);
    rb_erase(&m->mnt_node, &ns->mounts);
    RB_CLEAR_NODE(&m->mnt_node);
    list_del_init(&m->mnt_visible);
}

// Finds the mount with the lowest unique id not below the one asked for. With ids 3, 5 and 9,
// asking for 4 gives 5 and asking for 10 gives null, so a listing can resume after its last id
// even if that mount has gone.
mount* mount_find_id_at(mount_ns* ns, u64 id) {
    rb_tree_node* n = ns->mounts.rb_node;
    mount* best = nullptr;
    while (n) {
        mount* m = rb_entry(n, mount, mnt_node);
        if (m->mnt_id_unique >= id) {
            best = m;
            n = n->rb_left;
        } else {
            n = n->rb_right;
        }
    }
    return best;
}

// The last user reference unmounts the whole tree. With no flags passed, locked children stay
// joined to their unmounted parents, so references still held to a parent do not uncover what the
// child hides.
void mount_ns_put(mount_ns* ns) {
    if (!ns || ns_initial(ns)) return;
    if (!refcount_dec_and_test(&ns->ns.count)) return;
    notify_mntns_delete(ns);
    mount_tree_lock();
    mount_ns_empty(ns);
    mount_seq_lock();
    if (ns->root) mount_umount_tree(ns->root, 0);
    mount_seq_unlock();
    mount_tree_unlock();
}

static mount* mount_skip_tree(mount* p) {
    while (!list_empty(&p->mnt_mounts)) p = list_last_entry(&p->mnt_mounts, mount, mnt_child);
    return p;
}

#define clone_empty_mount_ns (1ull << 37)

// Without clone_new_mount_ns the old namespace is shared with one more reference. Otherwise the
// tree is copied under the tree lock, and the fs context, if given, is moved to the copies so that
// the task keeps its place in the new tree.
mount_ns* mount_ns_copy(unsigned long long flags, mount_ns* old, user_namespace* user_ns, task_fs_ctx* fs) {
    BUG_ON(!old);
    if (!(flags & clone_new_mount_ns)) {
        mount_ns_get(old);
        return old;
    }
    // The copy is made under the tree's lock, which every exiting process
    // with a namespace of its own needs: it fails rather than waits for
    // the out-of-memory killer, and a killed task stops waiting for the
    // lock.
    alloc_mayfail_scope mayfail;
    mount_ns* ns = mount_ns_alloc(user_ns, false);
    if (IS_ERR(ns)) return ns;
    if (down_write_killable(&mount_tree_sem)) {
        // Never in the tree: nobody else can have seen it.
        mount_ns_retire(ns);
        mount_ns_release(ns);
        return (mount_ns*)ERR_PTR(-EINTR);
    }
    bool empty = flags & clone_empty_mount_ns;
    unsigned copy_flags = empty ? 0 : MCOPY_UNBINDABLE | MCOPY_EXPIRE;
    // With another owner the copies become slaves: they receive mounts made in the old namespace
    // but send none back. The tree is also locked below, so the new owner cannot undo its
    // restrictions.
    if (user_ns != old->user_ns) copy_flags |= MCOPY_SLAVE;
    mount* old_root = old->root;
    mount* copy = empty ? mount_clone(old_root, old_root->mnt_root, copy_flags)
                        : mount_copy_tree(old_root, old_root->mnt_root, copy_flags);
    if (IS_ERR(copy)) {
        mount_ns_empty(ns);
        mount_tree_unlock();
        return (mount_ns*)copy;
    }
    if (user_ns != old->user_ns) {
        mount_seq_lock();
        mount_lock_tree(copy);
        mount_seq_unlock();
    }
    mount *old_rootmnt = nullptr, *old_pwdmnt = nullptr;
    if (empty) {
        if (fs) {
            path r = {copy, copy->mnt_root};
            spinlock_guard g(&fs->lock);
            old_rootmnt = fs->root.mnt;
            old_pwdmnt = fs->cwd.mnt;
            dentry *od = fs->root.dentry, *ow = fs->cwd.dentry;
            fs->root = {mntget(copy), dget(r.dentry)};
            fs->cwd = {mntget(copy), dget(r.dentry)};
            fs->change_seq += 2;
            dput(od);
            dput(ow);
        }
        mount_ns_add(ns, copy);
        ns->nr_mounts = 1;
    } else {
        // Walks the original and the copy in step. If the root has children F, a namespace file,
        // and W, the copy has only W. After the roots, p is F and q is W's copy; the dentries
        // differ, so p skips F's subtree and reaches W.
        mount *p = old_root, *q = copy;
        while (p && q) {
            mount_ns_add(ns, q);
            ns->nr_mounts++;
            if (fs) {
                spinlock_guard g(&fs->lock);
                if (p == fs->root.mnt) {
                    // Only the mount is exchanged. The copy shows the same dentries, so the dentry
                    // stays valid with its existing reference.
                    fs->root.mnt = mntget(q);
                    old_rootmnt = p;
                }
                if (p == fs->cwd.mnt) {
                    fs->cwd.mnt = mntget(q);
                    old_pwdmnt = p;
                }
            }
            p = mount_tree_next(p, old_root);
            q = mount_tree_next(q, copy);
            if (!q) break;
            // The copy left out unbindable and namespace-file subtrees.
            while (p && p->mnt_root != q->mnt_root) p = mount_tree_next(mount_skip_tree(p), old_root);
        }
    }
    ns->root = copy;
    ns_tree_insert(&ns->ns);
    mount_tree_unlock();
    // The fs context's old references are dropped outside the locks, because a put may have to
    // take mount_seq_lock.
    if (old_rootmnt) mntput(old_rootmnt);
    if (old_pwdmnt) mntput(old_pwdmnt);
    return ns;
}

int mount_ns_install(setns_request* set, ns_common* nsc) {
    mount_ns* ns = container_of(nsc, mount_ns, ns);
    const cred* c = set->cred ? set->cred : current_cred();
    if (!ns_capable(ns->user_ns, CAP_SYS_ADMIN) || !ns_capable(c->user_ns, CAP_SYS_CHROOT) ||
        !ns_capable(c->user_ns, CAP_SYS_ADMIN))
        return -EPERM;
    if (ns->is_anon) return -EINVAL;
    task_fs_ctx* fs = set->fs ? set->fs : current_fs_ctx();
    // Another task sharing this fs context would have its root and working directory moved as
    // well, so sharing is refused.
    if (fs->users != 1) return -EINVAL;
    mount_ns_get(ns);
    mount_ns* old = set->nsproxy->mnt_ns;
    set->nsproxy->mnt_ns = ns;
    path root = {mntget(ns->root), dget(ns->root->mnt_root)};
    mount* m;
    // Climbs to the topmost mount stacked on the namespace's root, because that is the one a path
    // walk would see. Each step holds a reference to the next mount, taken by mount_lookup_child
    // while the current one is still held.
    while (d_mountpoint(root.dentry) && (m = mount_lookup_child(&root))) {
        path_put(&root);
        root = {m, dget(m->mnt_root)};
    }
    mount_ns_put(old);
    task_fs_set_cwd(fs, &root);
    task_fs_set_root(fs, &root);
    path_put(&root);
    return 0;
}

// Returns the nearest neighbour that the caller may administer, with a reference. Namespaces whose
// count has already dropped to zero are passed over, since they are being torn down.
mount_ns* mount_ns_next(mount_ns* ns, bool previous) {
    rcu_read_lock();
    ns_common* n = ns_tree_adjacent(&ns->ns, previous);
    mount_ns* found = nullptr;
    while (!IS_ERR_OR_NULL(n)) {
        mount_ns* m = container_of(n, mount_ns, ns);
        if (ns_capable_noaudit(m->user_ns, CAP_SYS_ADMIN) && (ns_initial(m) || ns_ref_get_not_zero(&m->ns))) {
            found = m;
            break;
        }
        n = ns_tree_adjacent(n, previous);
    }
    rcu_read_unlock();
    return found ? found : (mount_ns*)ERR_PTR(-ENOENT);
}

bool mount_ns_loop(dentry* d);

// The task counts as not chrooted only if its root is exactly the root dentry of the topmost mount
// on the namespace's root.
bool mount_ns_caller_chrooted() {
    path root;
    get_fs_root(current_fs_ctx(), &root);
    mount_ns* ns = current_mount_ns();
    mount_seq_lock();
    mount* top = ns->root;
    while (top && top->overmount) top = top->overmount;
    bool chrooted = !top || root.mnt != top || root.dentry != top->mnt_root;
    mount_seq_unlock();
    path_put(&root);
    return chrooted;
}

bool mount_allows_setid(const mount* m) {
    if (m->mnt_flags & MF_NOSUID) return false;
    if (!check_mnt(m)) return false;
    return current_in_userns(m->mnt_sb->s_user_ns);
}

// ---- attaching and detaching ----

int mount_count_reserve(mount_ns* ns, mount* m) {
    unsigned max = (unsigned)READ_ONCE(sysctl_mount_max);
    if (ns->nr_mounts >= max) return -ENOSPC;
    if (ns->pending_mounts >= max - ns->nr_mounts) return -ENOSPC;
    unsigned count = 0;
    for (mount* p = m; p; p = mount_tree_next(p, m)) count++;
    if (count > max - ns->nr_mounts - ns->pending_mounts) return -ENOSPC;
    ns->pending_mounts += count;
    return 0;
}

// Freezes the restrictions that are in force, for a tree passing to a namespace with another
// owner. The top mount is not itself locked in place, so the tree can still be unmounted as a
// whole; mounts below it are, except those on an expiry list, which must be able to go.
void mount_lock_tree(mount* m) {
    for (mount* p = m; p; p = mount_tree_next(p, m)) {
        u32 f = p->mnt_flags | MF_LOCK_ATIME;
        if (f & MF_READONLY) f |= MF_LOCK_READONLY;
        if (f & MF_NODEV) f |= MF_LOCK_NODEV;
        if (f & MF_NOSUID) f |= MF_LOCK_NOSUID;
        if (f & MF_NOEXEC) f |= MF_LOCK_NOEXEC;
        if (p != m && list_empty(&p->mnt_expire)) f |= MF_LOCKED;
        p->mnt_flags = f;
    }
}

static void mount_commit_tree(mount* m) {
    mount_ns* ns = m->mnt_parent->mnt_ns;
    // A moved mount already has its namespace and is not counted again. Of several trees going to
    // one namespace, the first commit takes up the whole reservation and the others then add 0.
    if (!m->mnt_ns) {
        for (mount* p = m; p; p = mount_tree_next(p, m)) mount_ns_add(ns, p);
        ns->nr_mounts += ns->pending_mounts;
        ns->pending_mounts = 0;
    }
    mount_hash_attach(m);
    mount_ns_touch(ns);
}

static bool dentry_is_nsfs_mntns(dentry* d);

// Attaches a tree at dest, along with the copies that propagation makes for peers and slaves of
// dest. What can fail is done first; once mount_seq_lock is taken for the commit there is no way
// back and no error.
int mount_attach_recursive(mount* source, mount* dest, mount_point* dest_mp, bool moving) {
    mount_ns* ns = dest->mnt_ns;
    LIST_HEAD(tree_list);
    mount_point* shorter = nullptr;
    mount* top = source;
    for (mount* p = source; p->overmount; p = p->overmount) {
        // Copies leave out namespace files and whatever is stacked on them, so their stack can end
        // lower than the source's. This remembers the mount point where such a copy ends, for use
        // when an older mount is put back on top.
        if (!shorter && dentry_is_nsfs_mntns(p->mnt_root)) shorter = p->mnt_mp;
        top = p->overmount;
    }
    mount_point_pin root_pin{};
    INIT_LIST_HEAD(&root_pin.node);
    // Pinned in advance because making a record may allocate, which cannot be done under the spin
    // lock further down.
    int err = mount_point_get(top->mnt_root, &root_pin);
    if (err) return err;
    if (!moving) {
        err = mount_count_reserve(ns, source);
        if (err) goto out;
    }
    if (mount_is_shared(dest)) {
        err = mount_group_ids_give(source, true);
        if (!err) {
            err = mount_propagate(dest, dest_mp, source, &tree_list);
            if (err) {
                mount_seq_lock();
                mount *c, *n;
                list_for_each_entry_safe(c, n, &tree_list, mnt_list) {
                    list_del_init(&c->mnt_list);
                    // The copies will not be attached, so the room reserved for them in their
                    // target namespaces is given up before they are unmounted.
                    c->mnt_parent->mnt_ns->pending_mounts = 0;
                    mount_umount_tree(c, UT_SYNC);
                }
                mount_seq_unlock();
                mount_group_ids_drop(source, nullptr);
            }
        }
        if (err) goto out;
        mount_seq_lock();
        for (mount* p = source; p; p = mount_tree_next(p, source)) {
            p->mnt_prop |= PROP_SHARED;
            p->mnt_prop &= ~PROP_UNBINDABLE;
        }
    } else {
        mount_seq_lock();
    }
    if (moving) {
        mount_detach(source, &mount_point_release);
        mount_notify_queue(source);
        list_del_init(&source->mnt_expire);
    } else if (source->mnt_ns && source->mnt_ns != MNT_NS_INTERNAL) {
        // The source comes with a namespace of its own, which is given up as a whole. Its mounts
        // are taken out and mnt_ns is cleared, so that mount_commit_tree enters them in the
        // destination namespace.
        mount_ns_empty(source->mnt_ns);
        for (mount* p = source; p; p = mount_tree_next(p, source)) {
            mount_ns_remove(p);
            p->mnt_ns = nullptr;
        }
    }
    mount_set_mountpoint(dest, dest_mp, source);
    list_add(&source->mnt_list, &tree_list);
    while (!list_empty(&tree_list)) {
        mount* c = list_first_entry(&tree_list, mount, mnt_list);
        list_del_init(&c->mnt_list);
        mount_ns* pns = c->mnt_parent->mnt_ns;
        if (pns && pns != MNT_NS_INTERNAL && pns->user_ns != ns->user_ns) mount_lock_tree(c);
        // Looked up before the commit, which puts c under the same key and would then be what the
        // lookup finds.
        mount* q = mount_hash_lookup(c->mnt_parent, c->mnt_mountpoint);
        mount_commit_tree(c);
        if (q) {
            mount* r = c;
            while (r->overmount) r = r->overmount;
            // The older mount moves to the top of the new stack, and the lock moves down to the
            // new tree. The place stays covered by a locked mount, while the older one can now be
            // taken off.
            if (q->mnt_flags & MF_LOCKED) {
                c->mnt_flags |= MF_LOCKED;
                q->mnt_flags &= ~MF_LOCKED;
            }
            mount_reattach(q, r, (c != source && shorter) ? shorter : root_pin.mp);
        }
    }
    mount_point_unpin(&root_pin);
    mount_seq_unlock();
    return 0;
out:
    ns->pending_mounts = 0;
    mount_seq_lock();
    mount_point_unpin(&root_pin);
    mount_seq_unlock();
    return err;
}

int mount_graft(mount* m, mount_point_pin* pin) {
    if (m->mnt_sb->s_flags & SB_NOUSER) return -EINVAL;
    // A directory can only be covered by a directory, and a file only by something that is not
    // one.
    if (d_is_dir(pin->mp->m_dentry) != d_is_dir(m->mnt_root)) return -ENOTDIR;
    return mount_attach_recursive(m, pin->parent, pin->mp, false);
}

// On success the tree takes over the caller's reference; on failure the caller still owns it. An
// error left in pin->parent by the lock functions is returned first. A parent outside the caller's
// namespace is accepted only with MF_SHRINKABLE and only while it is mounted.
int mount_add(mount* m, mount_point_pin* pin, u32 flags) {
    if (IS_ERR(pin->parent)) return (int)PTR_ERR(pin->parent);
    mount* parent = pin->parent;
    flags &= MF_COPY_MASK;
    if (!check_mnt(parent)) {
        if (!(flags & MF_SHRINKABLE) || !mount_ns_is_mounted(parent)) return -EINVAL;
    }
    if (parent->mnt_sb == m->mnt_sb && parent->mnt_root == pin->mp->m_dentry) return -EBUSY;
    if (d_is_symlink(m->mnt_root)) return -EINVAL;
    m->mnt_flags = flags;
    return mount_graft(m, pin);
}

// Consumes the reference to m whatever the outcome. -EBUSY means that another task has mounted
// here in the meantime, which serves the caller just as well, so it is reported as success.
int mount_finish_automount(mount* m, const path* p) {
    if (!m) return 0;
    if (IS_ERR(m)) return (int)PTR_ERR(m);
    if (m->mnt_root == p->dentry) {
        mntput(m);
        return -ELOOP;
    }
    mount_point_pin pin;
    int err = mount_point_lock_exact(p, &pin, false, 0);
    if (err == -EBUSY) {
        mntput(m);
        return 0;
    }
    if (!err) {
        err = mount_add(m, &pin, p->mnt->mnt_flags | MF_SHRINKABLE);
        mount_point_unlock(&pin);
    }
    if (err) mntput(m);
    return err;
}

// Copies the part of a tree that lies under a dentry. The copy belongs to no namespace yet and is
// returned unattached, or as an error pointer after what was built has been unmounted again. The
// caller holds the tree lock.
mount* mount_copy_tree(mount* src_root, dentry* d, unsigned flags) {
    if (!(flags & MCOPY_UNBINDABLE) && mount_is_unbindable(src_root)) return (mount*)ERR_PTR(-EINVAL);
    if (!(flags & MCOPY_NS_FILE) && dentry_is_nsfs_mntns(d)) return (mount*)ERR_PTR(-EINVAL);
    mount* res = mount_clone(src_root, d, flags);
    if (IS_ERR(res)) return res;
    // p walks the source, q its copy, in step.
    mount *p = src_root, *q = res;
    mount* child;
    list_for_each_entry(child, &src_root->mnt_mounts, mnt_child) {
        if (!dentry_under(child->mnt_mountpoint, d)) continue;
        for (mount* s = child; s; s = mount_tree_next(s, child)) {
            bool skip = false;
            if (!(flags & MCOPY_UNBINDABLE) && mount_is_unbindable(s)) {
                // Leaving out a locked mount would show what it covers, so the copy fails instead.
                if (s->mnt_flags & MF_LOCKED) {
                    q = (mount*)ERR_PTR(-EPERM);
                    goto fail;
                }
                skip = true;
            } else if (!(flags & MCOPY_NS_FILE) && dentry_is_nsfs_mntns(s->mnt_root)) {
                skip = true;
            }
            if (skip) {
                // Moves on to the last descendant, from which mount_tree_next leaves the skipped
                // subtree.
                mount* last = s;
                while (!list_empty(&last->mnt_mounts)) last = list_last_entry(&last->mnt_mounts, mount, mnt_child);
                s = last;
                continue;
            }
            // Climbs in both trees until p is the parent of the next mount. For A with children B
            // and D, and C under B: after C is copied and D is due, p goes from C over B to A
            // while q climbs the copies equally far, so D's copy lands under A's copy.
            while (p != s->mnt_parent) {
                p = p->mnt_parent;
                q = q->mnt_parent;
            }
            p = s;
            mount* parent = q;
            q = mount_clone(p, p->mnt_root, flags);
            if (IS_ERR(q)) goto fail;
            mount_seq_lock();
            q->mnt_flags |= p->mnt_flags & MF_LOCKED;
            if ((flags & MCOPY_EXPIRE) && !list_empty(&p->mnt_expire)) list_add(&q->mnt_expire, &p->mnt_expire);
            mount_attach(q, parent, p->mnt_mp);
            mount_seq_unlock();
        }
    }
    return res;
fail:
    mount_seq_lock();
    mount_umount_tree(res, UT_SYNC);
    mount_seq_unlock();
    return q;
}

// Runs under the tree lock and mount_seq_lock. It first collects the whole subtree, parents before
// children, because the walk depends on the mnt_child links that the next loop removes. The
// references are dropped later, in mount_tree_unlock.
void mount_umount_tree(mount* m, unsigned how) {
    LIST_HEAD(tmp_list);
    if (how & UT_PROPAGATE) mount_propagate_unlock(m);
    for (mount* p = m; p; p = mount_tree_next(p, m)) {
        p->mnt_flags |= MF_UMOUNT;
        if (mount_ns_is_mounted(p)) mount_ns_remove(p);
        list_add_tail(&p->mnt_list, &tmp_list);
    }
    mount* p;
    list_for_each_entry(p, &tmp_list, mnt_list) list_del_init(&p->mnt_child);
    if (how & UT_PROPAGATE) mount_propagate_umount(&tmp_list);
    mount_bulk_make_private(&tmp_list);
    while (!list_empty(&tmp_list)) {
        p = list_first_entry(&tmp_list, mount, mnt_list);
        list_del_init(&p->mnt_expire);
        list_del_init(&p->mnt_list);
        mount_ns* ns = p->mnt_ns;
        if (ns && ns != MNT_NS_INTERNAL) {
            ns->nr_mounts--;
            if (ns->event != mount_event_counter) {
                ns->event = mount_event_counter;
                wake_up_interruptible(&ns->poll);
            }
        }
        p->mnt_ns = nullptr;
        bool disconnect = true;
        if (how & UT_SYNC) {
            p->mnt_flags |= MF_SYNC_UMOUNT;
        } else if (mount_has_parent(p) && (p->mnt_parent->mnt_flags & MF_UMOUNT) &&
                   ((how & UT_CONNECTED) || (p->mnt_flags & MF_LOCKED))) {
            disconnect = false;
        }
        if (!disconnect) {
            list_add_tail(&p->mnt_child, &p->mnt_parent->mnt_mounts);
        } else {
            if (mount_has_parent(p)) mount_detach(p, &mount_point_release);
            // mnt_mp_list is free for this use because the detach has just taken the mount off its
            // mount point.
            list_add_tail(&p->mnt_mp_list, &mount_pending_unmount);
        }
        mount_notify_queue(p);
    }
}

static void mount_shrink_submounts(mount* m);

// Consumes the path's reference on each way out. The early checks run without the tree lock and
// only serve to fail quickly; those that decide are repeated under the locks.
int mount_umount(path* p, int flags) {
    mount* m = p->mnt;
    super_block* sb = m->mnt_sb;
    int err;
    mount_ns* ns = current_mount_ns();
    if (!ns_capable(ns->user_ns, CAP_SYS_ADMIN)) {
        err = -EPERM;
        goto out;
    }
    if (p->dentry != m->mnt_root || !check_mnt(m) || (m->mnt_flags & MF_LOCKED)) {
        err = -EINVAL;
        goto out;
    }
    if ((flags & 0x1) && !ns_capable(sb->s_user_ns, CAP_SYS_ADMIN)) {
        err = -EPERM;
        goto out;
    }
    if (flags & 0x4) {
        path root;
        get_fs_root(current_fs_ctx(), &root);
        bool is_root = root.mnt == m;
        path_put(&root);
        if (is_root || (flags & 0x3)) {
            err = -EINVAL;
            goto out;
        }
        mount_seq_lock();
        // An idle mount has exactly two references here, the tree's and the one in the caller's
        // path.
        if (!list_empty(&m->mnt_mounts) || m->mnt_count != 2) {
            mount_seq_unlock();
            err = -EBUSY;
            goto out;
        }
        mount_seq_unlock();
        // The first call only sets the mark and returns -EAGAIN. A later call goes on to unmount
        // if no mntput has cleared the mark since, meaning that nobody used the mount in between.
        if (!__atomic_exchange_n(&m->mnt_expiry_mark, 1, __ATOMIC_SEQ_CST)) {
            err = -EAGAIN;
            // mntput below clears a set mark: keep this one.
            path_put(p);
            m->mnt_expiry_mark = 1;
            return err;
        }
    }
    if ((flags & 0x1) && sb->s_op->umount_begin) sb->s_op->umount_begin(sb);
    {
        path root;
        get_fs_root(current_fs_ctx(), &root);
        bool is_root = root.mnt == m;
        path_put(&root);
        // The caller's own root is not taken away; the file system is made read-only instead. With
        // the 0x2 flag this is skipped and the mount is detached like another.
        if (is_root && !(flags & 0x2)) {
            if (!ns_capable(sb->s_user_ns, CAP_SYS_ADMIN)) {
                err = -EPERM;
                goto out;
            }
            err = 0;
            down_write(&sb->s_umount);
            if (!(sb->s_flags & SB_RDONLY)) {
                fs_context* fc = fsctx_for_reconfigure(sb->s_root, SB_RDONLY, SB_RDONLY);
                if (IS_ERR(fc)) {
                    err = (int)PTR_ERR(fc);
                } else {
                    err = super_reconfigure(fc);
                    put_fs_context(fc);
                }
            }
            up_write(&sb->s_umount);
            goto out;
        }
    }
    mount_tree_lock();
    mount_seq_lock();
    err = -EINVAL;
    if (check_mnt(m) && !(m->mnt_flags & MF_LOCKED) && mount_has_parent(m)) {
        mount_event_counter++;
        // With 0x2 the tree is detached even when in use, and lives on until its users let go.
        // Without it idle shrinkable submounts are removed first, as they would otherwise make the
        // mount busy, and a mount still in use gives -EBUSY.
        if (flags & 0x2) {
            mount_umount_tree(m, UT_PROPAGATE);
            err = 0;
        } else {
            mount_shrink_submounts(m);
            err = -EBUSY;
            if (!mount_propagation_busy(m, 2)) {
                mount_umount_tree(m, UT_PROPAGATE | UT_SYNC);
                err = 0;
            }
        }
    }
    mount_seq_unlock();
    mount_tree_unlock();
out:
    path_put(p);
    return err;
}

static void mount_shrink_submounts(mount* m) {
    LIST_HEAD(graveyard);
    // A pass takes only mounts without children. Removing them can turn their parents into leaves,
    // so passes repeat until one finds nothing.
    for (;;) {
        bool found = false;
        for (mount* p = m; p; p = mount_tree_next(p, m)) {
            if (p == m || !(p->mnt_flags & MF_SHRINKABLE) || !list_empty(&p->mnt_mounts)) continue;
            if (!mount_propagation_busy(p, 1) && list_empty(&p->mnt_list)) {
                list_add_tail(&p->mnt_list, &graveyard);
                found = true;
            }
        }
        if (!found) break;
        while (!list_empty(&graveyard)) {
            mount* p = list_first_entry(&graveyard, mount, mnt_list);
            list_del_init(&p->mnt_list);
            mount_ns_touch(p->mnt_ns);
            mount_umount_tree(p, UT_PROPAGATE | UT_SYNC);
        }
    }
}

// Removes the mounts on this dentry under whatever parent they sit. The pin keeps the record alive
// while its list empties, and the loop ends when the pin is the only entry left.
void mount_detach_all_at(dentry* d) {
    mount_tree_lock();
    mount_seq_lock();
    mount_point_pin pin{};
    INIT_LIST_HEAD(&pin.node);
    if (mount_point_lookup(d, &pin)) {
        mount_event_counter++;
        mount_point* mp = pin.mp;
        for (;;) {
            mount* m = nullptr;
            list_head* e;
            list_for_each(e, &mp->m_list) {
                if (e == &pin.node) continue;
                m = container_of(e, mount, mnt_mp_list);
                break;
            }
            if (!m) break;
            // Already unmounted but still joined to an unmounted parent. It needs no second
            // unmount, only to be cut loose and have its reference dropped.
            if (m->mnt_flags & MF_UMOUNT) {
                mount_detach(m, &mount_point_release);
                list_add_tail(&m->mnt_mp_list, &mount_pending_unmount);
            } else {
                mount_umount_tree(m, UT_CONNECTED);
            }
        }
        mount_point_unpin(&pin);
    }
    mount_seq_unlock();
    mount_tree_unlock();
}

void mnt_set_expiry(mount* m, list_head* expiry_list) {
    mount_seq_lock();
    list_add_tail(&m->mnt_expire, expiry_list);
    mount_seq_unlock();
}

// Meant to be called repeatedly. The first pass sets the mark; a later one unmounts the mount if
// the mark is still there, because mntput clears it on use, and if the mount is not busy. The
// graveyard list keeps the unmounting from disturbing the walk.
void mark_mounts_for_expiry(list_head* list) {
    if (list_empty(list)) return;
    LIST_HEAD(graveyard);
    mount_tree_lock();
    mount_seq_lock();
    mount *m, *n;
    list_for_each_entry_safe(m, n, list, mnt_expire) {
        if (!mount_ns_is_mounted(m) || !__atomic_exchange_n(&m->mnt_expiry_mark, 1, __ATOMIC_SEQ_CST) ||
            mount_propagation_busy(m, 1))
            continue;
        list_move(&m->mnt_expire, &graveyard);
    }
    while (!list_empty(&graveyard)) {
        m = list_first_entry(&graveyard, mount, mnt_expire);
        mount_ns_touch(m->mnt_ns);
        mount_umount_tree(m, UT_PROPAGATE | UT_SYNC);
    }
    mount_seq_unlock();
    mount_tree_unlock();
}

// Returns 1 if the tree is idle. The top mount may have two references, the tree's and the
// caller's; the mounts below may have only the tree's.
int may_umount_tree(mount* m) {
    int busy = 0;
    mount_seq_lock();
    for (mount* p = m; p; p = mount_tree_next(p, m))
        if (p->mnt_count > (p == m ? 2 : 1)) busy = 1;
    mount_seq_unlock();
    return !busy;
}

int may_umount(mount* m) {
    mount_tree_lock_read();
    mount_seq_lock();
    bool busy = mount_propagation_busy(m, 2);
    mount_seq_unlock();
    mount_tree_unlock_read();
    return !busy;
}

void mount_dissolve_anon(mount* m) {
    // A cheap test without locks for the common case. It is repeated under the tree lock, since
    // the mount may have been attached somewhere in between and must then be left alone.
    if (!mount_ns_anon_root(m)) return;
    mount_tree_lock();
    if (mount_ns_anon_root(m)) {
        mount_ns_empty(m->mnt_ns);
        mount_seq_lock();
        mount_umount_tree(m, UT_CONNECTED);
        mount_seq_unlock();
    }
    mount_tree_unlock();
}

// Tells whether a locked mount sits directly on this mount at or below the dentry. Copying or
// exposing that part alone would show what the locked mount covers.
bool mount_has_locked_children(mount* m, dentry* d) {
    bool res = false;
    mount_seq_lock();
    mount* c;
    list_for_each_entry(c, &m->mnt_mounts, mnt_child) {
        if (!dentry_under(c->mnt_mountpoint, d)) continue;
        if (c->mnt_flags & MF_LOCKED) {
            res = true;
            break;
        }
    }
    mount_seq_unlock();
    return res;
}

// A file of the namespace file system naming a mount namespace.
#define NSFS_MAGIC 0x6e736673
static bool dentry_is_nsfs_mntns(dentry* d) {
    inode* i = d->d_inode_ref;
    if (!i || d->d_super->s_magic != NSFS_MAGIC) return false;
    ns_common* ns = (ns_common*)i->i_fs_private;
    return ns && ns->ns_type == clone_new_mount_ns;
}

// A namespace file may be mounted only if its namespace has a higher id than the caller's.
// References between namespaces then run from lower to higher ids and cannot close a circle that
// would keep them alive forever.
bool mount_ns_loop(dentry* d) {
    if (!dentry_is_nsfs_mntns(d)) return false;
    ns_common* ns = (ns_common*)d->d_inode_ref->i_fs_private;
    return ns->ns_id <= current_mount_ns()->ns.ns_id;
}

// A tree that may be attached without tying a namespace to itself.
bool mount_ns_check_tree_nsfs(mount* m) {
    for (mount* q = m; q; q = mount_tree_next(q, m))
        if (mount_ns_loop(q->mnt_root)) return false;
    return true;
}

// ---- start-up ----

extern fs_type nullfs_fs_type;
extern fs_type rootfs_fs_type;
extern char* initramfs_options;

static void mount_hash_tables_init() {
    // One bucket per 512 KiB of memory, a power of two.
    unsigned long buckets = (totalram_pages() << PAGE_SHIFT) >> 19;
    // Between 16 and 65536 buckets. With 4 GiB of memory buckets is 2^32 >> 19 = 8192; shift
    // climbs from 4 to 13, where 1 << 13 is no longer below 8192, and the mask becomes 8191.
    unsigned shift = 4;
    while ((1ul << shift) < buckets && shift < 16) shift++;
    mount_hash_shift = mount_point_hash_shift = shift;
    mount_hash_mask = mount_point_hash_mask = (1u << shift) - 1;
    mount_hash_table = (hlist_head*)kzalloc(sizeof(hlist_head) << shift, GFP_KERNEL);
    mount_point_hash_table = (hlist_head*)kzalloc(sizeof(hlist_head) << shift, GFP_KERNEL);
    if (!mount_hash_table || !mount_point_hash_table) panic("Failed to allocate mount hash table\n");
}

void rootfs_choice_init();
void pidfs_init();
void nsfs_init();

// Runs once at start-up, in an order that matters: the record cache, the delayed work and the hash
// tables must exist before the first mount is made. A failure of sysfs or its directory is only
// reported, but without the two root mounts the start cannot go on.
void mnt_init() {
    mnt_cache = kmem_cache_create("mnt_cache", sizeof(mount), 0, 0, nullptr);
    INIT_DELAYED_WORK(&mount_delayed_work, mount_cleanup_delayed);
    mount_hash_tables_init();
    kernfs_init();
    int err = sysfs_init();
    if (err) printk(KERN_WARNING "%s: sysfs_init error: %d\n", "mnt_init", err);
    fs_kobj = kobject_create_and_add("fs", nullptr);
    if (!fs_kobj) printk(KERN_WARNING "%s: kobj create error\n", "mnt_init");
    rootfs_choice_init();
    register_filesystem(&nullfs_fs_type);
    register_filesystem(&ramfs_fs_type);
    register_filesystem(&rootfs_fs_type);
    mount* null_mnt = kern_mount_type(&nullfs_fs_type, 0, "nullfs", nullptr);
    if (IS_ERR(null_mnt)) panic("VFS: Failed to create nullfs");
    mount* root_mnt = kern_mount_type(&rootfs_fs_type, 0, "rootfs", initramfs_options);
    if (IS_ERR(root_mnt)) panic("Can't create rootfs");
    mount_ns* ns = &init_mount_ns;
    ns->user_ns = &init_user_ns;
    ns->mounts = RB_ROOT;
    atomic_set(&ns->passive, 1);
    init_waitqueue_head(&ns->poll);
    INIT_LIST_HEAD(&ns->mnt_visible_mounts);
    // The nullfs root is the namespace's root mount; rootfs sits on it.
    null_mnt->mnt_ns = ns;
    path at = {null_mnt, null_mnt->mnt_root};
    mount_point_pin pin;
    // Holds the inode lock and the tree lock until mount_point_unlock near the end, so the initial
    // namespace is filled while no other change to the tree can run.
    if (mount_point_lock_exact(&at, &pin, false, 0)) panic("VFS: Failed to mount rootfs on nullfs");
    mount_seq_lock();
    mount_attach(root_mnt, null_mnt, pin.mp);
    mount_seq_unlock();
    printk(KERN_INFO "VFS: Finished mounting rootfs on nullfs\n");
    null_mnt->mnt_ns = nullptr;
    // Visits the nullfs mount and then the rootfs on it, so nr_mounts ends at 2. They are counted
    // directly because they do not pass through mount_count_reserve and mount_commit_tree.
    for (mount* p = null_mnt; p; p = mount_tree_next(p, null_mnt)) {
        mount_ns_add(ns, p);
        ns->nr_mounts++;
    }
    ns->root = null_mnt;
    init_nsproxy.mnt_ns = ns;
    // The first task starts in rootfs, the upper of the two mounts, while ns->root names the
    // nullfs mount below it.
    path root = {root_mnt, root_mnt->mnt_root};
    task_fs_set_root(&init_fs_ctx, &root);
    task_fs_set_cwd(&init_fs_ctx, &root);
    ns_tree_insert(&ns->ns);
    mount_point_unlock(&pin);
    nsfs_init();
    pidfs_init();
}
