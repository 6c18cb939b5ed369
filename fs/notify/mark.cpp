// Notification marks: one group's interest in one object (an inode or a
// super block).  An object's marks hang on its connector in dispatch order
// of their groups, and the object keeps the OR of their masks so that the
// event path decides cheaply.  Marks and connectors are freed only after a
// grace period of the mark domain, in work items.
#include <orvex/bug.h>
#include <orvex/errno.h>
#include <orvex/fs.h>
#include <orvex/fsnotify.h>
#include <orvex/mount.h>
#include <orvex/slab.h>
#include <orvex/spinlock.h>
#include <orvex/string.h>
#include <orvex/srcu.h>
#include <orvex/workqueue.h>

#include "notify.h"

// Keeps the lists that tie notification groups to the objects they watch, and decides when marks
// and connectors may be freed. notify_mark_add_locked puts a mark on its group's list and, through
// conn_attach, on the object's connector, then refreshes the object's combined mask. Teardown has
// two steps, notify_mark_detach and then notify_mark_free, and the mark stays on the object's list
// until its last reference goes in notify_mark_put. A connector left without marks is detached
// from its object there. Inode references are dropped after the connector lock is released, and
// the reapers free memory once readers of fsnotify_mark_srcu have left.
extern spinlock_t dcache_lock;

srcu_domain fsnotify_mark_srcu;
static kmem_cache* connector_cache;
// CONN_INODE_SLAB in a connector's flags records which of the two caches it came from, because its
// type has changed to detached by the time it is freed.
static kmem_cache* inode_connector_cache;

// Guards both free lists below.
static spinlock_t reaper_lock = __SPIN_LOCK_UNLOCKED(reaper_lock);
static fsnotify_mark_connector* connector_free_list;
static notify_mark* mark_free_list;
static void connector_reaper(work_item*);
static void mark_reaper(work_item*);
static work_item connector_reaper_work;
static delayed_work_item mark_reaper_work;

void notify_marks_init() {
    init_srcu_struct(&fsnotify_mark_srcu);
    connector_cache =
        kmem_cache_create("fsnotify_mark_connector", sizeof(fsnotify_mark_connector), 0, SLAB_PANIC, nullptr);
    inode_connector_cache =
        kmem_cache_create("fsnotify_inode_mark_connector", sizeof(fsnotify_mark_connector), 0, SLAB_PANIC, nullptr);
    INIT_WORK(&connector_reaper_work, connector_reaper);
    INIT_DELAYED_WORK(&mark_reaper_work, mark_reaper);
}

// ---- objects ----

static u32* object_mask(void* object, int type) {
    // A type without a mask word, such as a detached connector's, gives null, and callers skip the
    // write.
    switch (type) {
    case NOTIFY_OBJ_INODE: return &((inode*)object)->i_notify_mask;
    case NOTIFY_OBJ_SB: return &((super_block*)object)->s_notify_mask;
    case NOTIFY_OBJ_MOUNT: return &((mount*)object)->mnt_fsnotify_mask;
    case NOTIFY_OBJ_MNTNS: return &((mount_ns*)object)->n_fsnotify_mask;
    default: return nullptr;
    }
}

static super_block* object_sb(void* object, int type) {
    switch (type) {
    case NOTIFY_OBJ_INODE: return ((inode*)object)->i_sb;
    case NOTIFY_OBJ_SB: return (super_block*)object;
    case NOTIFY_OBJ_MOUNT: return ((mount*)object)->mnt_sb;
    default: return nullptr;  // namespaces have none
    }
}

static fsnotify_mark_connector** object_connp(void* object, int type) {
    switch (type) {
    case NOTIFY_OBJ_INODE: return &((inode*)object)->i_notify_marks;
    case NOTIFY_OBJ_SB: {
        // A super block has nowhere to hang marks until sb_info_get has made its info.
        notify_sb_info* info = ((super_block*)object)->s_notify_info;
        return info ? &info->sb_marks : nullptr;
    }
    case NOTIFY_OBJ_MOUNT: return (fsnotify_mark_connector**)&((mount*)object)->mnt_fsnotify_marks;
    case NOTIFY_OBJ_MNTNS: return (fsnotify_mark_connector**)&((mount_ns*)object)->n_fsnotify_marks;
    default: return nullptr;
    }
}

static notify_sb_info* sb_info_get(super_block* sb) {
    notify_sb_info* info = READ_ONCE(sb->s_notify_info);
    if (info) return info;
    info = (notify_sb_info*)kzalloc(sizeof(*info), GFP_KERNEL);
    if (!info) return nullptr;
    INIT_LIST_HEAD(&info->inode_conns);
    // Two callers may both allocate; the exchange lets one win, the loser frees its copy, and both
    // return the winner's by reading the field again.
    if (__sync_val_compare_and_swap(&sb->s_notify_info, (notify_sb_info*)nullptr, info)) kfree(info);
    return READ_ONCE(sb->s_notify_info);
}

// watched[0] counts connectors that have marks and also the inode references they hold. Reaching
// zero wakes whoever waits for the super block to be free of both.
static void notify_sb_watched_put(super_block* sb) {
    notify_sb_info* info = sb->s_notify_info;
    if (__atomic_sub_fetch(&info->watched[0], 1, __ATOMIC_SEQ_CST) == 0) wake_up_var(&info->watched[0]);
}

// Keeps the super block's counts of watched objects by group priority.
static void notify_sb_watchers_update(fsnotify_mark_connector* conn, super_block* sb) {
    notify_sb_info* info = sb->s_notify_info;
    unsigned p = 0;
    // The list is sorted by priority, so the first mark has the highest one. A detached or empty
    // connector counts as 0.
    if (conn->type != NOTIFY_OBJ_DETACHED && conn->marks) {
        p = conn->marks->group->priority;
        if (p > 2) {
            WARN_ON_ONCE(1);
            p = 0;
        }
    }
    // Moves this connector between the levels. Going from 0 to 2 raises watched[1] and watched[2];
    // going from 2 to 1 lowers watched[2]. So watched[k], for k of 1 or 2, counts objects whose
    // highest priority is at least k.
    for (unsigned k = conn->prio + 1; k <= p; k++) __atomic_add_fetch(&info->watched[k], 1, __ATOMIC_SEQ_CST);
    for (unsigned k = p + 1; k <= conn->prio; k++) __atomic_sub_fetch(&info->watched[k], 1, __ATOMIC_SEQ_CST);
    conn->prio = (u8)p;
    bool has = conn->type != NOTIFY_OBJ_DETACHED && conn->marks;
    // The flag makes the count change once per connector, however many marks come and go.
    if (has && !(conn->flags & CONN_WATCHED)) {
        conn->flags |= CONN_WATCHED;
        __atomic_add_fetch(&info->watched[0], 1, __ATOMIC_SEQ_CST);
    } else if (!has && (conn->flags & CONN_WATCHED)) {
        conn->flags &= ~CONN_WATCHED;
        notify_sb_watched_put(sb);
    }
}

// ---- object masks and inode references ----

// Connector lock held.  Returns whether an attached mark wants the inode
// held.
static bool notify_conn_recalc_mask_locked(fsnotify_mark_connector* conn) {
    u32 new_mask = 0;
    bool want_iref = false;
    if (conn->type > NOTIFY_OBJ_MNTNS) return false;
    for (notify_mark* m = conn->marks; m; m = m->obj_next) {
        // A detached mark stays on this list until its last reference is dropped, but must no
        // longer add to the mask.
        if (!(m->flags & NOTIFY_MARK_ATTACHED)) continue;
        // Ignored events join the object's mask too, so that they still reach the mark. FSN_MODIFY
        // is added unless the mark's ignore mask is flagged to survive modification.
        if (!(m->ignore_mask & FSN_ALL_EVENTS))
            new_mask |= m->mask;
        else
            new_mask |= m->mask | m->ignore_mask | ((m->flags & NOTIFY_MARK_IGNORE_SURV_MODIFY) ? 0 : FSN_MODIFY);
        if (!(m->flags & NOTIFY_MARK_NO_IREF)) want_iref = true;
    }
    // Written in one store because readers, such as inotify_update_watch, load the mask without
    // the connector lock.
    if (u32* om = object_mask(conn->object, conn->type)) WRITE_ONCE(*om, new_mask);
    return want_iref;
}

// Takes or releases the inode reference an inode connector holds; an inode
// to release is returned for the caller to drop after unlocking.
static inode* notify_conn_update_iref(fsnotify_mark_connector* conn, bool want) {
    if (conn->type != NOTIFY_OBJ_INODE) return nullptr;
    inode* i = (inode*)conn->object;
    if (want && !(conn->flags & CONN_HAS_IREF)) {
        // One inode reference serves the whole connector, whatever its number of marks, and
        // CONN_HAS_IREF records it. The count raised next is lowered in notify_drop_object.
        ihold(i);
        __atomic_add_fetch(&i->i_sb->s_notify_info->watched[0], 1, __ATOMIC_SEQ_CST);
        conn->flags |= CONN_HAS_IREF;
    } else if (!want && (conn->flags & CONN_HAS_IREF)) {
        conn->flags &= ~CONN_HAS_IREF;
        return i;
    }
    return nullptr;
}

// Must run without the connector lock, since iput may sleep. Null is allowed and does nothing.
static void notify_drop_object(inode* i) {
    if (!i) return;
    // Read first, because the inode may be gone after iput. The count is lowered last, so when it
    // reaches zero the references it stood for have been given back.
    super_block* sb = i->i_sb;
    iput(i);
    notify_sb_watched_put(sb);
}

// The aliases, their children and the children's flags change under the
// cache's lock: a child's flags word is also written by its own lookup,
// reference drops and mounts.
void notify_set_children_watched(inode* i) {
    if (!S_ISDIR(i->i_mode)) return;
    spinlock_guard g(&dcache_lock);
    dentry* d;
    hlist_for_each_entry(d, &i->i_alias_head, d_alias_slot) {
        dentry* child;
        list_for_each_entry(child, &d->d_children_head, d_sibling) {
            // Entries without an inode are passed over. The flag is set here and not cleared when
            // the interest in children ends.
            if (child->d_inode_ref) child->d_flags |= DENTRY_PARENT_WATCHED;
        }
    }
}

// Recomputes the object's mask after a mark was added or changed. The child bit is compared before
// and after, so the walk over the children is made only when that bit goes from clear to set. The
// walk and the inode drop both come after the connector lock is released.
void notify_conn_recalc_mask(fsnotify_mark_connector* conn) {
    bool watched_before = false, watched_after = false;
    inode* drop;
    {
        spinlock_irqsave_guard g(&conn->lock);
        u32* om = object_mask(conn->object, conn->type);
        if (conn->type == NOTIFY_OBJ_INODE && om) watched_before = *om & FSN_ON_CHILD;
        bool want = notify_conn_recalc_mask_locked(conn);
        drop = notify_conn_update_iref(conn, want);
        if (conn->type == NOTIFY_OBJ_INODE && om) watched_after = *om & FSN_ON_CHILD;
    }
    notify_drop_object(drop);
    if (!watched_before && watched_after) notify_set_children_watched((inode*)conn->object);
}

// ---- connectors ----

static void conn_free(fsnotify_mark_connector* conn) {
    kmem_cache_free((conn->flags & CONN_INODE_SLAB) ? inode_connector_cache : connector_cache, conn);
}

static void connector_reaper(work_item*) {
    fsnotify_mark_connector* list;
    {
        // Takes the whole list before waiting, so one grace period covers what was taken.
        // Connectors queued later are left for the next run.
        spinlock_irqsave_guard g(&reaper_lock);
        list = connector_free_list;
        connector_free_list = nullptr;
    }
    synchronize_srcu(&fsnotify_mark_srcu);
    while (list) {
        fsnotify_mark_connector* next = list->free_next;
        conn_free(list);
        list = next;
    }
}

// Connector lock held.  The object forgets the connector, which may hand
// back the inode it held.
static inode* notify_conn_detach(fsnotify_mark_connector* conn) {
    inode* drop = nullptr;
    // Must be looked up now, since the object pointer and the type it depends on are cleared
    // below.
    super_block* sb = object_sb(conn->object, conn->type);
    if (u32* om = object_mask(conn->object, conn->type)) WRITE_ONCE(*om, 0);
    // With the pointer cleared, a later add builds a new connector for the object.
    if (fsnotify_mark_connector** cp = object_connp(conn->object, conn->type)) WRITE_ONCE(*cp, nullptr);
    if (conn->type == NOTIFY_OBJ_INODE) {
        list_del_init(&conn->sb_link);
        if (conn->flags & CONN_HAS_IREF) {
            conn->flags &= ~CONN_HAS_IREF;
            drop = (inode*)conn->object;
        }
    }
    conn->object = nullptr;
    conn->type = NOTIFY_OBJ_DETACHED;
    // Runs after the type is set to detached, which makes the update treat the connector as empty
    // and take back its counts.
    if (sb) notify_sb_watchers_update(conn, sb);
    return drop;
}

// The connector must already be detached. Scheduling work that is still pending is harmless, as
// one run empties the list.
static void conn_queue_free(fsnotify_mark_connector* conn) {
    {
        spinlock_irqsave_guard g(&reaper_lock);
        conn->free_next = connector_free_list;
        connector_free_list = conn;
    }
    schedule_work(&connector_reaper_work);
}

// The object's live connector, or none.
static fsnotify_mark_connector* notify_grab_connector(fsnotify_mark_connector** connp) {
    // On success the connector lock is held with interrupts off, and the caller must unlock it. On
    // null nothing is held. A null connp is accepted, as object_connp gives for a super block
    // without info.
    fsnotify_mark_connector* conn = connp ? READ_ONCE(*connp) : nullptr;
    if (!conn) return nullptr;
    spin_lock_irq(&conn->lock);
    // The connector may have been detached between the read of the pointer and the lock, so its
    // type has to be checked under the lock.
    if (conn->type == NOTIFY_OBJ_DETACHED) {
        spin_unlock_irq(&conn->lock);
        return nullptr;
    }
    return conn;
}

// ---- marks ----

void notify_mark_init(notify_mark* mark, notify_group* g) {
    memset(mark, 0, sizeof(*mark));
    spin_lock_init(&mark->lock);
    // The first reference belongs to the caller. The group reference taken below lasts until
    // notify_mark_final_destroy.
    mark->refcount = 1;
    INIT_LIST_HEAD(&mark->group_link);
    notify_group_get(g);
    mark->group = g;
}

void notify_mark_get(notify_mark* mark) {
    WARN_ON_ONCE(mark->refcount <= 0);
    __atomic_add_fetch(&mark->refcount, 1, __ATOMIC_SEQ_CST);
}

static void notify_mark_final_destroy(notify_mark* mark) {
    // Saved first, because free_mark releases the memory that holds the pointer. The group is put
    // last, since its operations are still needed for that call.
    notify_group* g = mark->group;
    if (WARN_ON_ONCE(!g)) return;
    g->ops->free_mark(mark);
    notify_group_put(g);
}

static void mark_reaper(work_item*) {
    notify_mark* list;
    {
        spinlock_irqsave_guard g(&reaper_lock);
        list = mark_free_list;
        mark_free_list = nullptr;
    }
    // A walker may still be reading obj_next of these marks; after the grace period none that
    // started before can be.
    synchronize_srcu(&fsnotify_mark_srcu);
    while (list) {
        notify_mark* next = list->free_next;
        notify_mark_final_destroy(list);
        list = next;
    }
}

// Waits for marks queued on the free list. Marks that had no connector were freed directly by
// notify_mark_put and are not waited for.
void notify_wait_marks_destroyed() { flush_delayed_work(&mark_reaper_work); }

static void conn_unlink_mark(fsnotify_mark_connector* conn, notify_mark* mark) {
    // The connector lock must be held. pp points at the link that leads to the mark, so the head
    // of the list needs no special case. A mark that is not on the list changes nothing.
    for (notify_mark** pp = &conn->marks; *pp; pp = &(*pp)->obj_next) {
        if (*pp == mark) {
            *pp = mark->obj_next;
            mark->obj_next = nullptr;
            return;
        }
    }
}

// Drops one reference; the last one takes the mark off its object. It must not be called with the
// connector lock held, because it takes that lock itself.
void notify_mark_put(notify_mark* mark) {
    fsnotify_mark_connector* conn = READ_ONCE(mark->connector);
    if (!conn) {
        // A mark without a connector is on no object list, so no walker can be on it and it is
        // freed without a grace period.
        if (__atomic_sub_fetch(&mark->refcount, 1, __ATOMIC_SEQ_CST) == 0) notify_mark_final_destroy(mark);
        return;
    }
    inode* drop = nullptr;
    bool free_conn = false;
    {
        spinlock_irqsave_guard g(&conn->lock);
        // The count falls under the connector lock, the same one notify_find_mark holds while it
        // takes a reference, so a search cannot revive a mark that has just reached zero.
        if (__atomic_sub_fetch(&mark->refcount, 1, __ATOMIC_SEQ_CST) != 0) return;
        conn_unlink_mark(conn, mark);
        // With other marks left, the mask, priority counts and inode reference are worked out
        // afresh without this one. Otherwise the connector itself is detached and queued.
        if (conn->marks) {
            super_block* sb = object_sb(conn->object, conn->type);
            if (sb) notify_sb_watchers_update(conn, sb);
            drop = notify_conn_update_iref(conn, notify_conn_recalc_mask_locked(conn));
        } else {
            drop = notify_conn_detach(conn);
            free_conn = true;
        }
        WRITE_ONCE(mark->connector, (fsnotify_mark_connector*)nullptr);
    }
    notify_drop_object(drop);
    if (free_conn) conn_queue_free(conn);
    {
        spinlock_irqsave_guard g(&reaper_lock);
        mark->free_next = mark_free_list;
        mark_free_list = mark;
    }
    // The short delay lets marks dropped close together share one grace period.
    schedule_delayed_work(&mark_reaper_work, 1);
}

notify_mark* notify_first_mark(fsnotify_mark_connector** connp) {
    // Takes no lock, so the caller must be inside a read section of fsnotify_mark_srcu and stay
    // there while it follows notify_next_mark.
    fsnotify_mark_connector* conn = READ_ONCE(*connp);
    return conn ? READ_ONCE(conn->marks) : nullptr;
}

notify_mark* notify_next_mark(notify_mark* mark) { return READ_ONCE(mark->obj_next); }

// Dispatch order: the higher priority first; at equal priority the group at
// the higher address.  Negative when a comes before b.
int notify_group_compare(const notify_group* a, const notify_group* b) {
    if (a == b) return 0;
    if (a->priority != b->priority) return a->priority > b->priority ? -1 : 1;
    // The address gives equal priorities the same order on every object, so two groups appear in
    // the same sequence on the lists of different objects.
    return (unsigned long)a > (unsigned long)b ? -1 : 1;
}

// Loops until it holds a live connector. When there is none it publishes an empty one and goes
// round again, so inserting a mark has a single path whoever made the connector. Returns 0,
// -EEXIST, -ENOMEM or -EINVAL.
static int conn_attach(notify_mark* mark, void* object, int type) {
    // Namespaces belong to no super block.
    super_block* sb = object_sb(object, type);
    if (WARN_ON_ONCE(!sb && type != NOTIFY_OBJ_MNTNS)) return -EINVAL;
    // The info must exist before object_connp is asked for a super block's slot and before the
    // counts are updated.
    if (sb && !sb_info_get(sb)) return -ENOMEM;
    for (;;) {
        fsnotify_mark_connector** connp = object_connp(object, type);
        fsnotify_mark_connector* conn = notify_grab_connector(connp);
        if (!conn) {
            bool is_inode = type == NOTIFY_OBJ_INODE;
            fsnotify_mark_connector* fresh = (fsnotify_mark_connector*)kmem_cache_zalloc(
                is_inode ? inode_connector_cache : connector_cache, GFP_KERNEL);
            if (!fresh) return -ENOMEM;
            spin_lock_init(&fresh->lock);
            fresh->type = (u8)type;
            fresh->flags = is_inode ? CONN_INODE_SLAB : 0;
            fresh->object = object;
            INIT_LIST_HEAD(&fresh->sb_link);
            fsnotify_mark_connector* old = READ_ONCE(*connp);
            // If another caller has installed a connector meanwhile, this one is discarded and the
            // next round uses the other.
            if ((old && old->type != NOTIFY_OBJ_DETACHED) ||
                __sync_val_compare_and_swap(connp, old, fresh) != old) {
                kmem_cache_free(is_inode ? inode_connector_cache : connector_cache, fresh);
                continue;
            }
            if (is_inode) {
                irq_save_guard g;
                list_add(&fresh->sb_link, &sb->s_notify_info->inode_conns);
            }
            continue;
        }
        // Connector lock held: insert in group order.
        int err = 0;
        notify_group* g = mark->group;
        notify_mark** pp = &conn->marks;
        for (; *pp; pp = &(*pp)->obj_next) {
            notify_mark* m = *pp;
            // One attached mark per group and object, unless the group allows duplicates. A mark
            // that is already detached but still listed does not count, so a group can watch an
            // object again while its old mark drains.
            if (m->group == g && (m->flags & NOTIFY_MARK_ATTACHED) && !(g->flags & NOTIFY_GROUP_DUPS)) {
                err = -EEXIST;
                break;
            }
            // Stops at the first mark whose group is the same or comes later. With priorities 2
            // and 0 on the list, a group of priority 1 goes between them.
            if (notify_group_compare(m->group, g) >= 0) break;
        }
        if (!err) {
            // The new mark gets its next pointer before the list points to it, so a walker without
            // the lock sees the rest of the list.
            mark->obj_next = *pp;
            *pp = mark;
            if (sb) notify_sb_watchers_update(conn, sb);
            WRITE_ONCE(mark->connector, conn);
        }
        spin_unlock_irq(&conn->lock);
        return err;
    }
}

// The caller holds the group lock and its own reference. Success adds one reference for the
// group's list, which notify_mark_detach gives back.
int notify_mark_add_locked(notify_mark* mark, void* object, int type) {
    notify_group* g = mark->group;
    notify_group_assert_locked(g);
    {
        spinlock_irqsave_guard ml(&mark->lock);
        mark->flags |= NOTIFY_MARK_ALIVE | NOTIFY_MARK_ATTACHED;
        list_add(&mark->group_link, &g->marks);
        notify_mark_get(mark);
    }
    int err = conn_attach(mark, object, type);
    if (err) {
        {
            spinlock_irqsave_guard ml(&mark->lock);
            // Clearing both flags undoes the add, so a later detach or free of this mark does
            // nothing and its mark_freeing hook is not called.
            mark->flags &= ~(NOTIFY_MARK_ALIVE | NOTIFY_MARK_ATTACHED);
            list_del_init(&mark->group_link);
        }
        // Gives back the list's reference; the caller's own is still held, and the caller cleans
        // up.
        notify_mark_put(mark);
        return err;
    }
    notify_conn_recalc_mask(mark->connector);
    return 0;
}

// Returns the group's attached mark on the object with a reference that the caller must put, or
// null.
notify_mark* notify_find_mark(void* object, int type, notify_group* g) {
    // Keeps the connector's memory valid between reading the pointer and taking its lock.
    int idx = srcu_read_lock(&fsnotify_mark_srcu);
    notify_mark* found = nullptr;
    if (fsnotify_mark_connector* conn = notify_grab_connector(object_connp(object, type))) {
        for (notify_mark* m = conn->marks; m; m = m->obj_next) {
            if (m->group == g && (m->flags & NOTIFY_MARK_ATTACHED)) {
                notify_mark_get(m);
                found = m;
                break;
            }
        }
        spin_unlock_irq(&conn->lock);
    }
    srcu_read_unlock(&fsnotify_mark_srcu, idx);
    return found;
}

void notify_mark_change_mask(notify_mark* mark, u32 set, u32 clear) {
    WARN_ON_ONCE(set & clear);
    bool changed;
    {
        spinlock_irqsave_guard ml(&mark->lock);
        u32 old = mark->mask;
        // Bits are set first and then cleared: mask 0x3 with set 0x4 and clear 0x1 becomes 0x6. A
        // bit in both arguments ends up clear and raises the warning.
        mark->mask = (old | set) & ~clear;
        changed = mark->mask != old;
    }
    if (changed && mark->connector) notify_conn_recalc_mask(mark->connector);
}

void notify_mark_detach(notify_mark* mark) {
    notify_group_assert_locked(mark->group);
    {
        spinlock_irqsave_guard ml(&mark->lock);
        // A second detach stops here, so the list's reference is dropped only once.
        if (!(mark->flags & NOTIFY_MARK_ATTACHED)) return;
        mark->flags &= ~NOTIFY_MARK_ATTACHED;
        list_del_init(&mark->group_link);
    }
    notify_mark_put(mark);  // the group list's reference
}

void notify_mark_free(notify_mark* mark) {
    notify_group* g = mark->group;
    {
        spinlock_irqsave_guard ml(&mark->lock);
        // The first caller to clear the flag runs the hook, so the hook runs at most once however
        // many paths destroy the mark.
        if (!(mark->flags & NOTIFY_MARK_ALIVE)) return;
        mark->flags &= ~NOTIFY_MARK_ALIVE;
    }
    if (g->ops->mark_freeing) g->ops->mark_freeing(mark, g);
}

void notify_mark_destroy(notify_mark* mark, notify_group* g) {
    notify_group_lock(g);
    notify_mark_detach(mark);
    notify_group_unlock(g);
    // Runs after the group lock is released, because the hook may call notify_mark_destroy again,
    // as inotify does for one-shot marks.
    notify_mark_free(mark);
}

void notify_clear_marks_by_group(notify_group* g, int type) {
    list_head mine;
    INIT_LIST_HEAD(&mine);
    list_head* head = &g->marks;
    // A negative type clears the group's marks of all kinds. Otherwise the matching ones are first
    // moved to a private list, so the loop below can run until its list is empty.
    if (type >= 0) {
        notify_group_lock(g);
        notify_mark *m, *tmp;
        list_for_each_entry_safe(m, tmp, &g->marks, group_link) {
            if (m->connector && m->connector->type == type) list_move(&m->group_link, &mine);
        }
        notify_group_unlock(g);
        head = &mine;
    }
    // Starts again from the head each time, because the group lock is dropped for the hook and
    // others may unlink marks meanwhile. Marks moved to the private list are still unlinked under
    // the same lock.
    for (;;) {
        notify_group_lock(g);
        if (list_empty(head)) {
            notify_group_unlock(g);
            break;
        }
        notify_mark* m = list_first_entry(head, notify_mark, group_link);
        // Keeps the mark usable through the detach, which drops the list's reference, and the
        // hook, which may drop more.
        notify_mark_get(m);
        notify_mark_detach(m);
        notify_group_unlock(g);
        notify_mark_free(m);
        notify_mark_put(m);
    }
}

// Removes the marks of an object, whichever groups own them. The lock is dropped around each
// destroy, so the search begins at the head again every time.
void notify_destroy_object_marks(fsnotify_mark_connector** connp) {
    fsnotify_mark_connector* conn = notify_grab_connector(connp);
    if (!conn) return;
    notify_mark* prev = nullptr;
    while (notify_mark* m = conn->marks) {
        // Skip marks already being destroyed elsewhere: they leave the list
        // with their last reference.
        notify_mark* pick = m;
        while (pick && !(pick->flags & NOTIFY_MARK_ATTACHED)) pick = pick->obj_next;
        if (!pick) break;
        // While this reference is held the mark stays on the list, so the connector cannot be
        // detached and freed when the lock is dropped.
        notify_mark_get(pick);
        spin_unlock_irq(&conn->lock);
        // The previous mark is put only now that the next one is pinned, so the connector is held
        // by one of them throughout. The put must come after the unlock, as notify_mark_put takes
        // the same lock.
        if (prev) notify_mark_put(prev);
        prev = pick;
        notify_mark_destroy(pick, pick->group);
        spin_lock_irq(&conn->lock);
    }
    inode* drop = nullptr;
    bool detached = false;
    // A connector that is published but has no marks has no last put to detach it, so that is done
    // here.
    if (conn->type != NOTIFY_OBJ_DETACHED && !conn->marks) {
        drop = notify_conn_detach(conn);
        detached = true;
    }
    spin_unlock_irq(&conn->lock);
    // This may be the last reference, in which case notify_mark_put detaches the connector and
    // queues it itself.
    if (prev) notify_mark_put(prev);
    notify_drop_object(drop);
    if (detached) conn_queue_free(conn);
}
