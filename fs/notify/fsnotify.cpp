// The notification event bus: the VFS's hooks, the dispatcher that merges
// the marks of an event's objects per group, and the groups' bounded event
// queues.
#include <orvex/bug.h>
#include <orvex/errno.h>
#include <orvex/fasync.h>
#include <orvex/fs.h>
#include <orvex/fsnotify.h>
#include <orvex/mount.h>
#include <orvex/least_form.h>
#include <orvex/sched.h>
#include <orvex/slab.h>
#include <orvex/string.h>

#include "notify.h"

// Turns file, inode, name and mount operations into events and hands them to the groups that watch
// the objects involved. The hooks add flags and call fsnotify(), which walks the mark lists of
// those objects in step, so that a group sees all its marks for an event together. Groups with a
// deliver_event callback get the whole iterator, the others one call per inode mark. The queue
// functions hold events under the group's queue_lock until a reader takes them. Marks are set up
// first, before the two clients built on them.
void fsnotify_init() {
    notify_marks_init();
    dnotify_init();
    inotify_init();
}

// ---- what an event is about ----

static const path* data_path(const void* data, int kind) {
    if (kind == FSN_DATA_PATH) return (const path*)data;
    // A range record must begin with its path pointer, since the record's address is read as that
    // pointer's address.
    if (kind == FSN_DATA_RANGE) return *(const path* const*)data;
    return nullptr;
}

static dentry* data_dentry(const void* data, int kind) {
    switch (kind) {
    case FSN_DATA_RANGE:
    case FSN_DATA_PATH: return data_path(data, kind)->dentry;
    case FSN_DATA_DENTRY: return (dentry*)data;
    // The data is the address of a dentry pointer, as fsnotify_move passes it.
    case FSN_DATA_MOVED: return *(dentry* const*)data;
    default: return nullptr;
    }
}

static inode* data_inode(const void* data, int kind) {
    if (kind == FSN_DATA_INODE) return (inode*)data;
    dentry* d = data_dentry(data, kind);
    return d ? d->d_inode_ref : nullptr;
}

static super_block* data_sb(const void* data, int kind) {
    if (kind == FSN_DATA_INODE) return ((inode*)data)->i_sb;
    dentry* d = data_dentry(data, kind);
    return d ? d->d_super : nullptr;
}

static mount* data_mount(const void* data, int kind) {
    const path* p = data_path(data, kind);
    return p ? p->mnt : nullptr;
}

static mount_ns* data_mntns(const void* data, int kind) {
    // Mount events carry no dentry or inode, so the namespace's marks are the only ones they can
    // reach.
    return kind == FSN_DATA_MOUNT ? ((const notify_mount_record*)data)->ns : nullptr;
}

static u32 notify_cookie;
// The first cookie is 1, and the counter wraps after 2^32 moves.
u32 notify_next_cookie() { return __atomic_add_fetch(&notify_cookie, 1, __ATOMIC_SEQ_CST); }

// ---- the dispatcher ----

enum { SLOT_INODE, SLOT_MOUNT, SLOT_SB, SLOT_PARENT, SLOT_INODE2, SLOT_MNTNS, SLOT_COUNT };

// One cursor per object, null when its list is absent or used up. Bit k of report says that slot k
// holds a mark of the current group that takes part in this event.
struct notify_iter {
    notify_mark* marks[SLOT_COUNT];
    notify_group* group;
    u32 report;
    int srcu_idx;
};

// A parent's mark without FSN_ON_CHILD watches only the directory itself. One whose ignore mask
// names children still takes part, because it may suppress the event for its group.
static bool slot_reports(const notify_iter* it, int slot, const notify_mark* m) {
    if (slot != SLOT_PARENT) return true;
    return (m->mask & FSN_ON_CHILD) ||
           ((m->flags & NOTIFY_MARK_HAS_IGNORE_FLAGS) && (m->ignore_mask & FSN_ON_CHILD));
}

// Picks the group that comes first among the cursors and the cursors that
// belong to it; false when every cursor is done.
static bool iter_select(notify_iter* it) {
    // This is a merge step and relies on the lists being sorted by notify_group_compare. If the
    // inode cursor is at group A and the superblock cursor at a later group B, A is picked with
    // report 1. Once the inode cursor moves on to B, B is picked with bits 0 and 2, report 5.
    it->group = nullptr;
    it->report = 0;
    for (int k = 0; k < SLOT_COUNT; k++) {
        notify_mark* m = it->marks[k];
        if (m && (!it->group || notify_group_compare(m->group, it->group) < 0)) it->group = m->group;
    }
    if (!it->group) return false;
    for (int k = 0; k < SLOT_COUNT; k++) {
        notify_mark* m = it->marks[k];
        if (m && m->group == it->group && slot_reports(it, k, m)) it->report |= 1u << k;
    }
    // True even with an empty report: send_to_group then does nothing, and the walk still moves
    // on.
    return true;
}

// Moves the group's cursors that were left out of report too; otherwise iter_select would pick the
// same group forever.
static void iter_next(notify_iter* it) {
    for (int k = 0; k < SLOT_COUNT; k++)
        if (it->marks[k] && it->marks[k]->group == it->group) it->marks[k] = notify_next_mark(it->marks[k]);
}

static u32 effective_ignore(const notify_mark* m, bool is_dir, bool in_parent) {
    u32 ig = m->ignore_mask;
    if (!(ig & FSN_ALL_EVENTS)) return 0;
    // Nothing to qualify here; stray flag bits in the result do no harm, as send_to_group masks
    // with FSN_ALL_EVENTS.
    if (!is_dir && !in_parent) return ig;
    // A mark without explicit ignore flags ignores for directories as well, and for children if
    // its normal mask asks for them. With the flag set, an ignore mask of just FSN_OPEN does not
    // suppress opening a directory, because FSN_ISDIR is missing.
    if (!(m->flags & NOTIFY_MARK_HAS_IGNORE_FLAGS)) ig |= FSN_ISDIR | (m->mask & FSN_ON_CHILD);
    if (is_dir && !(ig & FSN_ISDIR)) return 0;
    if (in_parent && !(ig & FSN_ON_CHILD)) return 0;
    return ig & FSN_ALL_EVENTS;
}

static int notify_deliver_inode_event(notify_group* g, notify_mark* mark, u32 mask, const void* data, int kind, inode* dir,
                                 const hashed_name* name, u32 cookie) {
    inode* i = data_inode(data, kind);
    if (!g->ops->deliver_inode_event || (!i && !dir)) {
        WARN_ON_ONCE(1);
        return 0;
    }
    // Such a mark no longer wants events of a file that was unlinked but is still open. A root
    // dentry is exempt, since being unhashed does not mean it was removed.
    if ((mark->flags & NOTIFY_MARK_EXCL_UNLINK) && kind == FSN_DATA_PATH) {
        dentry* d = data_path(data, kind)->dentry;
        if (d_unhashed(d) && !IS_ROOT(d)) return 0;
    }
    // send_to_group tested the union of the group's masks. If the parent's mark wants FSN_MODIFY
    // and the inode's only FSN_OPEN, a write must reach just the first.
    if (!(mask & mark->mask & FSN_ALL_EVENTS)) return 0;
    return g->ops->deliver_inode_event(mark, mask, i, dir, name, cookie);
}

static int send_to_group(notify_iter* it, u32 mask, const void* data, int kind, inode* dir, const hashed_name* name,
                         u32 cookie) {
    notify_group* g = it->group;
    if (!it->report) return 0;
    u32 marks_mask = 0, marks_ignore = 0;
    bool is_dir = mask & FSN_ISDIR;
    for (int k = 0; k < SLOT_COUNT; k++) {
        if (!(it->report & (1u << k))) continue;
        notify_mark* m = it->marks[k];
        // A write ends the ignoring unless the mark is flagged to survive it. This precedes the
        // collecting below, so the write itself is reported as well.
        if ((mask & FSN_MODIFY) && !(m->flags & NOTIFY_MARK_IGNORE_SURV_MODIFY)) m->ignore_mask = 0;
        marks_mask |= m->mask;
        marks_ignore |= effective_ignore(m, is_dir, k == SLOT_PARENT);
    }
    // An ignore bit on one mark silences the event for the whole group, whichever mark asked for
    // it.
    if (!(mask & FSN_ALL_EVENTS & marks_mask & ~marks_ignore)) return 0;
    if (g->ops->deliver_event) return g->ops->deliver_event(g, mask, data, kind, dir, name, cookie, it);
    // The inode callback takes a single inode mark, so superblock and mount marks cannot be
    // delivered through it.
    if (it->report & ((1u << SLOT_SB) | (1u << SLOT_MOUNT))) {
        WARN_ON_ONCE(1);
        return 0;
    }
    // dir is the old directory, and the moved dentry already hangs under the new one, so only
    // renames within one directory pass. The others still show up as FSN_MOVED_FROM and
    // FSN_MOVED_TO.
    if (mask & FSN_RENAME) {
        dentry* moved = data_dentry(data, kind);
        if (!moved || dir != moved->d_parent_dentry->d_inode_ref) return 0;
    }
    if (it->report & (1u << SLOT_PARENT)) {
        // The parent's mark is served first, with the entry's name; a nonzero result skips the
        // inode's own mark.
        int ret = notify_deliver_inode_event(g, it->marks[SLOT_PARENT], mask, data, kind, dir, name, 0);
        if (ret) return ret;
    }
    if (it->report & (1u << SLOT_INODE)) {
        bool dirent = mask & FSN_DIRENT_EVENTS;
        // Directory and name are passed only for entry events, where the marked inode is the
        // directory itself.
        return notify_deliver_inode_event(g, it->marks[SLOT_INODE], mask & ~FSN_ON_CHILD, data, kind, dirent ? dir : nullptr,
                                     dirent ? name : nullptr, cookie);
    }
    return 0;
}

int fsnotify(u32 mask, const void* data, int kind, inode* dir, const hashed_name* name, inode* i, u32 cookie) {
    super_block* sb = data_sb(data, kind);
    notify_sb_info* info = sb ? READ_ONCE(sb->s_notify_info) : nullptr;
    inode* inode2 = nullptr;
    int inode2_slot = SLOT_PARENT;
    // No inode means the event concerns an entry of dir, so dir's marks take the inode slot. A
    // rename also consults the new parent. If both are the same directory, its marks fill two
    // slots, but the inode callback still runs once because it looks only at SLOT_INODE.
    if (!i) {
        i = dir;
        if ((mask & FSN_RENAME) && kind == FSN_DATA_MOVED) {
            inode2 = (*(dentry* const*)data)->d_parent_dentry->d_inode_ref;
            inode2_slot = SLOT_INODE2;
        }
    } else if (mask & FSN_ON_CHILD) {
        inode2 = dir;
    }
    mount* mnt = data_mount(data, kind);
    mount_ns* ns = data_mntns(data, kind);
    auto* mnt_conn = mnt ? (fsnotify_mark_connector**)&mnt->mnt_fsnotify_marks : nullptr;
    auto* ns_conn = ns ? (fsnotify_mark_connector**)&ns->n_fsnotify_marks : nullptr;
    // Unlocked checks that let the common unwatched case leave before entering SRCU.
    bool any = (info && info->sb_marks) || (i && i->i_notify_marks) || (inode2 && inode2->i_notify_marks) ||
               (mnt_conn && READ_ONCE(*mnt_conn)) || (ns_conn && READ_ONCE(*ns_conn));
    if (!any) return 0;
    u32 marks_mask = (sb ? READ_ONCE(sb->s_notify_mask) : 0) | (i ? READ_ONCE(i->i_notify_mask) : 0) |
                     (inode2 ? READ_ONCE(inode2->i_notify_mask) : 0) | (mnt ? READ_ONCE(mnt->mnt_fsnotify_mask) : 0) |
                     (ns ? READ_ONCE(ns->n_fsnotify_mask) : 0);
    if (!(mask & FSN_ALL_EVENTS & marks_mask)) return 0;

    notify_iter it{};
    // Keeps the marks from being freed during the walk; unlike plain RCU, SRCU lets the callbacks
    // sleep.
    it.srcu_idx = srcu_read_lock(&fsnotify_mark_srcu);
    if (info) it.marks[SLOT_SB] = notify_first_mark(&info->sb_marks);
    if (i) it.marks[SLOT_INODE] = notify_first_mark(&i->i_notify_marks);
    if (inode2) it.marks[inode2_slot] = notify_first_mark(&inode2->i_notify_marks);
    if (mnt_conn) it.marks[SLOT_MOUNT] = notify_first_mark(mnt_conn);
    if (ns_conn) it.marks[SLOT_MNTNS] = notify_first_mark(ns_conn);
    int ret = 0;
    while (iter_select(&it)) {
        ret = send_to_group(&it, mask, data, kind, dir, name, cookie);
        // Only a permission event can be refused, and the first refusal ends the walk. Other
        // results are dropped so that one group's failure does not keep the event from the rest.
        if (ret && (mask & FSN_PERM_EVENTS)) break;
        ret = 0;
        iter_next(&it);
    }
    WARN_ON_ONCE(it.srcu_idx > 1);
    srcu_read_unlock(&fsnotify_mark_srcu, it.srcu_idx);
    return ret;
}

int __fsnotify_parent(dentry* d, u32 mask, const void* data, int kind) {
    inode* i = d->d_inode_ref;
    super_block* sb = d->d_super;
    bool watched = d->d_flags & DENTRY_PARENT_WATCHED;
    u32 i_mask = i ? READ_ONCE(i->i_notify_mask) : 0;
    u32 sb_mask = READ_ONCE(sb->s_notify_mask);
    if (!watched && !((i_mask | sb_mask) & mask & FSN_ALL_EVENTS)) return 0;
    bool needed = false;
    // A mark on the inode or superblock can ask for parent and name too, even if the parent has no
    // interest of its own.
    if (!(mask & FSN_ISDIR)) {
        needed = ((i_mask & FSN_ON_CHILD) && (mask & i_mask & FSN_CHILD_EVENTS)) ||
                 ((sb_mask & FSN_ON_CHILD) && (mask & sb_mask & FSN_CHILD_EVENTS));
    }
    if (!watched && !needed) return fsnotify(mask, data, kind, nullptr, nullptr, i, 0);

    // Holds the parent until dput below, so a concurrent rename cannot free it while its inode is
    // in use.
    dentry* parent = dget_parent(d);
    inode* pi = parent->d_inode_ref;
    u32 p_mask = pi ? READ_ONCE(pi->i_notify_mask) : 0;
    u32 child_interest = (p_mask & FSN_ON_CHILD) ? (p_mask & FSN_CHILD_EVENTS) : 0;
    if (watched && !child_interest) dentry_flags_clear(d, DENTRY_PARENT_WATCHED);  // cleared lazily
    // Device, FIFO and socket traffic is not the directory's business.
    if (kind == FSN_DATA_PATH && (d->d_flags & DENTRY_TYPE_MASK) == DENTRY_SPECIAL_TYPE)
        child_interest &= ~(FSN_ACCESS | FSN_MODIFY);
    bool interested = mask & child_interest;
    int ret;
    if (needed || interested) {
        WARN_ON_ONCE(data_inode(data, kind) != i);
        // The groups get a copy of the name on the stack, cut to 255 bytes plus a terminator. It
        // is gone after this call, so a group that queues the event needs its own copy.
        unsigned char buf[256];
        hashed_name snap = d->d_qname;
        u32 len = snap.len < sizeof(buf) - 1 ? snap.len : (u32)sizeof(buf) - 1;
        memcpy(buf, snap.name, len);
        buf[len] = 0;
        snap.name = buf;
        snap.len = len;
        // pi is passed in either case, but without FSN_ON_CHILD fsnotify() leaves the parent's
        // marks out.
        ret = fsnotify(mask | (interested ? FSN_ON_CHILD : 0), data, kind, pi, &snap, i, 0);
    } else {
        ret = fsnotify(mask, data, kind, nullptr, nullptr, i, 0);
    }
    dput(parent);
    return ret;
}

// ---- hooks ----

int fsnotify_parent_path(dentry* d, u32 mask, const void* data, int kind) {
    if (!notify_sb_watched(d->d_super)) return 0;
    inode* i = d->d_inode_ref;
    // Must be set before __fsnotify_parent, which tests it to tell directories from other
    // children.
    if (i && S_ISDIR(i->i_mode)) mask |= FSN_ISDIR;
    if (!(d->d_flags & DENTRY_PARENT_WATCHED) || IS_ROOT(d)) return fsnotify(mask, data, kind, nullptr, nullptr, i, 0);
    return __fsnotify_parent(d, mask, data, kind);
}

void file_notify(file* f, u32 mask) {
    // Only FM_NOTIFY_NONE on its own mutes the file; together with FM_NOTIFY_NOPERM events still
    // go out.
    if ((f->mode & (FM_NOTIFY_NONE | FM_NOTIFY_NOPERM)) == FM_NOTIFY_NONE) return;
    if (!f->path.dentry) return;
    fsnotify_parent_path(f->path.dentry, mask, &f->path, FSN_DATA_PATH);
}

void fsnotify_inode(inode* i, u32 mask) {
    if (!notify_sb_watched(i->i_sb)) return;
    if (S_ISDIR(i->i_mode)) mask |= FSN_ISDIR;
    fsnotify(mask, i, FSN_DATA_INODE, nullptr, nullptr, i, 0);
}

// dir must not be null. The null inode passed on makes fsnotify() use dir's marks as the main
// ones.
void fsnotify_name(u32 mask, const void* data, int kind, inode* dir, const hashed_name* name, u32 cookie) {
    if (!notify_sb_watched(dir->i_sb)) return;
    fsnotify(mask, data, kind, dir, name, nullptr, cookie);
}

// Opens for execution are marked in the open flags.
void open_notify(file* f) { file_notify(f, FSN_OPEN | ((f->open_flags & FM_EXEC_OPEN) ? FSN_OPEN_EXEC : 0)); }
void fsnotify_access(file* f) { file_notify(f, FSN_ACCESS); }
void fsnotify_modify(file* f) { file_notify(f, FSN_MODIFY); }
void fsnotify_close(file* f) { file_notify(f, (f->mode & FM_WRITE) ? FSN_CLOSE_WRITE : FSN_CLOSE_NOWRITE); }

void fsnotify_change(dentry* d, u32 mask) {
    // A negative dentry has no inode to report on.
    if (d->d_inode_ref) fsnotify_parent_path(d, mask, d, FSN_DATA_DENTRY);
}

void fsnotify_create(inode* dir, dentry* d) { fsnotify_name(FSN_CREATE, d, FSN_DATA_DENTRY, dir, &d->d_qname, 0); }
void fsnotify_mkdir(inode* dir, dentry* d) {
    fsnotify_name(FSN_CREATE | FSN_ISDIR, d, FSN_DATA_DENTRY, dir, &d->d_qname, 0);
}

void fsnotify_link(inode* dir, inode* i, dentry* new_d) {
    // The new link changes the inode's link count, hence the attribute event besides the creation.
    fsnotify_inode(i, FSN_ATTRIB);
    fsnotify_name(FSN_CREATE, i, FSN_DATA_INODE, dir, &new_d->d_qname, 0);
}

void fsnotify_unlink(inode* dir, dentry*, inode* victim, const hashed_name* name) {
    fsnotify_name(FSN_DELETE, victim, FSN_DATA_INODE, dir, name, 0);
}

void fsnotify_rmdir(inode* dir, inode* victim, const hashed_name* name) {
    fsnotify_name(FSN_DELETE | FSN_ISDIR, victim, FSN_DATA_INODE, dir, name, 0);
}

// Must run after the dentry has moved, because the new name and new parent are read from it. The
// two halves share a cookie so that a listener can pair them; FSN_RENAME describes both ends in
// one event and carries 0.
void fsnotify_move(inode* old_dir, inode* new_dir, const hashed_name* old_name, bool is_dir, inode* target,
                   dentry* moved) {
    inode* source = moved->d_inode_ref;
    u32 isdir = is_dir ? FSN_ISDIR : 0;
    u32 cookie = notify_next_cookie();
    fsnotify_name(FSN_RENAME | isdir, &moved, FSN_DATA_MOVED, old_dir, old_name, 0);
    fsnotify_name(FSN_MOVED_FROM | isdir, source, FSN_DATA_INODE, old_dir, old_name, cookie);
    fsnotify_name(FSN_MOVED_TO | isdir, &moved, FSN_DATA_MOVED, new_dir, &moved->d_qname, cookie);
    // The inode that was replaced lost a link.
    if (target) fsnotify_inode(target, FSN_ATTRIB);
    if (source) fsnotify_inode(source, FSN_MOVE_SELF);
}

void fsnotify_inode_removed(inode* i) {
    // Sent before the marks are destroyed, or nobody would be left to hear it.
    fsnotify_inode(i, FSN_DELETE_SELF);
    notify_inode_delete(i);
}

void notify_mount_event(u32 mask, mount_ns* ns, mount* m) {
    if (WARN_ON_ONCE(!ns)) return;
    if (!READ_ONCE(ns->n_fsnotify_marks)) return;
    // Lives on this stack frame, so a group has to copy what it keeps before its callback returns.
    notify_mount_record rec{ns, m->mnt_id_unique};
    fsnotify(mask, &rec, FSN_DATA_MOUNT, nullptr, nullptr, nullptr, 0);
}

void notify_mount_delete(mount* m) {
    auto* connp = (fsnotify_mark_connector**)&m->mnt_fsnotify_marks;
    if (READ_ONCE(*connp)) notify_destroy_object_marks(connp);
}

void notify_mntns_delete(mount_ns* ns) {
    auto* connp = (fsnotify_mark_connector**)&ns->n_fsnotify_marks;
    if (READ_ONCE(*connp)) notify_destroy_object_marks(connp);
}

void notify_inode_delete(inode* i) {
    if (READ_ONCE(i->i_notify_marks)) notify_destroy_object_marks(&i->i_notify_marks);
}

// Recomputes the hint that lets fsnotify_parent_path skip the parent lookup. Without a parent
// inode it is cleared.
void dentry_update_parent_watch(dentry* d) {
    dentry* p = d->d_parent_dentry;
    inode* pi = p ? p->d_inode_ref : nullptr;
    if (pi && (READ_ONCE(pi->i_notify_mask) & FSN_ON_CHILD))
        d->d_flags |= DENTRY_PARENT_WATCHED;
    else
        d->d_flags &= ~DENTRY_PARENT_WATCHED;
}

// ---- unmount ----

static void notify_unmount_inodes(super_block* sb) {
    notify_sb_info* info = sb->s_notify_info;
    // Starts again from the list head each round, since destroying marks changes the list and the
    // guard is not held across the callbacks. Every round strips one inode of its marks, which
    // brings the loop to an end.
    for (;;) {
        inode* victim = nullptr;
        {
            irq_save_guard g;
            fsnotify_mark_connector* conn;
            list_for_each_entry(conn, &info->inode_conns, sb_link) {
                inode* i = (inode*)conn->object;
                // Inodes that are being set up or torn down are passed over; igrab can fail as
                // well, and then the search continues.
                if (i && !(i->i_state_bits & (INODE_WILL_FREE | INODE_FREEING | INODE_NEW))) {
                    victim = igrab(i);
                    if (victim) break;
                }
            }
        }
        if (!victim) break;
        if (READ_ONCE(info->watched[0])) {
            // The unmount event has to precede the removal of the marks that receive it.
            u32 mask = FSN_UNMOUNT | (S_ISDIR(victim->i_mode) ? FSN_ISDIR : 0);
            fsnotify(mask, victim, FSN_DATA_INODE, nullptr, nullptr, victim, 0);
        }
        notify_inode_delete(victim);
        iput(victim);
    }
}

void notify_sb_delete(super_block* sb) {
    notify_sb_info* info = sb->s_notify_info;
    if (!info) return;
    // Inode marks go first, then the superblock's own.
    notify_unmount_inodes(sb);
    if (info->sb_marks) notify_destroy_object_marks(&info->sb_marks);
    // The walk passes over inodes that others are freeing, so the count may still be above zero
    // here.
    wait_var_event(&info->watched[0], !READ_ONCE(info->watched[0]));
    WARN_ON_ONCE(info->watched[1] || info->watched[2]);
}

// Runs after notify_sb_delete: the connector list is expected to be empty before its head is
// freed.
void notify_sb_free(super_block* sb) {
    notify_sb_info* info = sb->s_notify_info;
    if (!info) return;
    WARN_ON_ONCE(!list_empty(&info->inode_conns));
    sb->s_notify_info = nullptr;
    kfree(info);
}

// ---- groups ----

notify_group* notify_group_alloc(const notify_group_ops* ops, u32 flags) {
    notify_group* g = (notify_group*)kzalloc(sizeof(*g), GFP_KERNEL);
    // Failure is an error pointer, not null, so callers test with IS_ERR.
    if (!g) return (notify_group*)ERR_PTR(-ENOMEM);
    g->ops = ops;
    // This reference belongs to the creator and is dropped by notify_group_destroy.
    g->refcount = 1;
    INIT_LIST_HEAD(&g->queue);
    spin_lock_init(&g->queue_lock);
    init_waitqueue_head(&g->waitq);
    // Practically unlimited unless the client lowers it.
    g->max_events = 0xffffffffu;
    g->flags = flags;
    mutex_init(&g->mark_lock);
    INIT_LIST_HEAD(&g->marks);
    return g;
}

void notify_group_get(notify_group* g) { __atomic_add_fetch(&g->refcount, 1, __ATOMIC_SEQ_CST); }

void notify_group_put(notify_group* g) {
    int left = __atomic_sub_fetch(&g->refcount, 1, __ATOMIC_SEQ_CST);
    // Going below zero means one put too many; returning avoids a second free.
    if (WARN_ON_ONCE(left < 0)) return;
    if (left) return;
    if (g->ops->free_group_private) g->ops->free_group_private(g);
    kfree(g);
}

void notify_group_lock(notify_group* g) { mutex_lock(&g->mark_lock); }
void notify_group_unlock(notify_group* g) { mutex_unlock(&g->mark_lock); }
void notify_group_assert_locked(notify_group* g) { WARN_ON_ONCE(!mutex_is_locked(&g->mark_lock)); }

void notify_group_stop_queueing(notify_group* g) {
    // Under the queue lock, so an insert either finishes before the flag is set or sees it.
    spinlock_irqsave_guard l(&g->queue_lock);
    g->shutdown = true;
}

// The order matters. Queueing stops first so that the flush is final; marks are then cleared and
// waited for, along with user_waits, before the events go. The overflow record is freed by hand
// because notify_event_destroy skips it, and the creator's reference goes last.
void notify_group_destroy(notify_group* g) {
    notify_group_stop_queueing(g);
    notify_clear_marks_by_group(g, -1);
    wait_var_event(&g->user_waits, !READ_ONCE(g->user_waits));
    notify_wait_marks_destroyed();
    notify_queue_flush(g);
    if (g->overflow_event) g->ops->free_event(g, g->overflow_event);
    notify_group_put(g);
}

int notify_group_fasync(int fd, file* f, int on) {
    notify_group* g = (notify_group*)f->private_data;
    // fasync_helper may return a positive count on success, so that is folded to 0 and any failure
    // to -EIO.
    return fasync_helper(fd, f, on, &g->fasync) >= 0 ? 0 : -EIO;
}

// ---- queues ----

int notify_queue_insert(notify_group* g, notify_event* e, notify_merge_fn merge, notify_insert_fn insert) {
    // Returns 0 if e was queued, 2 on shutdown or overflow, or else the nonzero value from merge.
    // This function does not free an event it leaves out, so that stays with the caller.
    int ret = 0;
    {
        spinlock_irqsave_guard l(&g->queue_lock);
        if (g->shutdown) return 2;
        // With max_events 3, a fourth event is replaced by the overflow record and q_len becomes
        // 4; a fifth finds the record already linked and returns 2.
        if (e == g->overflow_event || g->q_len >= g->max_events) {
            ret = 2;
            // The overflow record is queued at most once.
            if (!list_empty(&g->overflow_event->list)) return 2;
            e = g->overflow_event;
        } else if (!list_empty(&g->queue) && merge) {
            // Runs under the queue lock and only on a non-empty queue. Nonzero means e was
            // absorbed or refused, and no reader is woken.
            int r = merge(g, e);
            if (r) return r;
        }
        list_add_tail(&e->list, &g->queue);
        g->q_len++;
        if (insert) insert(g, e);
    }
    // Done after the queue lock is released, so a woken reader does not run straight into it.
    wake_up(&g->waitq);
    kill_fasync(&g->fasync, SIGPOLL, POLL_IN);
    return ret;
}

// The caller holds queue_lock, as notify_queue_flush does; the event stays queued.
notify_event* notify_queue_peek(notify_group* g) {
    return list_empty(&g->queue) ? nullptr : list_first_entry(&g->queue, notify_event, list);
}

void notify_queue_remove(notify_group* g, notify_event* e) {
    // Reinitialising the link makes list_empty(&e->list) true again, which the overflow test and
    // notify_event_destroy both depend on.
    list_del_init(&e->list);
    g->q_len--;
}

notify_event* notify_queue_take_first(notify_group* g) {
    notify_event* e = notify_queue_peek(g);
    if (e) notify_queue_remove(g, e);
    return e;
}

void notify_event_destroy(notify_group* g, notify_event* e) {
    // The overflow record belongs to the group and is reused until notify_group_destroy frees it.
    if (!e || e == g->overflow_event) return;
    WARN_ON_ONCE(!list_empty(&e->list));
    g->ops->free_event(g, e);
}

void notify_queue_flush(notify_group* g) {
    spin_lock_irq(&g->queue_lock);
    while (notify_event* e = notify_queue_take_first(g)) {
        // The lock is dropped around the free_event callback. The event is already off the queue,
        // and the head is read afresh each round.
        spin_unlock_irq(&g->queue_lock);
        notify_event_destroy(g, e);
        spin_lock_irq(&g->queue_lock);
    }
    spin_unlock_irq(&g->queue_lock);
}
