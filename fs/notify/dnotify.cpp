// dnotify: directory notification through fcntl.  One group holds a mark
// per watched directory, and each mark a list of watches, one per (open
// file, descriptor table); a matching event signals the file's owner.
#include <orvex/bug.h>
#include <orvex/errno.h>
#include <orvex/fasync.h>
#include <orvex/fdtable.h>
#include <orvex/fs.h>
#include <orvex/fsnotify.h>
#include <orvex/panic.h>
#include <orvex/pid.h>
#include <orvex/sched.h>
#include <orvex/slab.h>
#include <orvex/sysctl.h>

#include "notify.h"

// Turns fcntl requests into watches and matching events into signals. dnotify_arm adds or widens a
// watch, dnotify_deliver signals and drops one-shot watches, and dnotify_close_file removes the
// watch of a closing file and detaches a mark whose list is empty. The group lock, taken before a
// mark's spinlock, keeps arming and closing from crossing; the spinlock covers the list.
// dnotify_init must run first, as the others use its caches and group.
#define DN_ACCESS 0x1u
#define DN_MODIFY 0x2u
#define DN_CREATE 0x4u
#define DN_DELETE 0x8u
#define DN_RENAME 0x10u
#define DN_ATTRIB 0x20u
#define DN_MULTISHOT 0x80000000u

struct dnotify_struct {
    dnotify_struct* next;
    u32 mask;
    int fd;
    file* file;
    // The descriptor table's address, used here for comparison only.
    void* owner;
};

struct dnotify_mark {
    notify_mark fsn;
    dnotify_struct* watches;
};

static kmem_cache* dnotify_struct_cache;
static kmem_cache* dnotify_mark_cache;
static notify_group* dnotify_group;
// Clearing this makes dnotify_arm fail, even for removal; watches already set keep delivering and
// still go away on close.
static int dir_notify_enable = 1;

extern const ctl_table dnotify_sysctls[1];
const ctl_table dnotify_sysctls[1] = {
    {"dir-notify-enable", &dir_notify_enable, sizeof(int), 0644, proc_dointvec, nullptr, nullptr},
};

static inline dnotify_mark* dmark(notify_mark* m) { return container_of(m, dnotify_mark, fsn); }

// FSN_ON_CHILD is set in every result so that events on the directory's entries reach the mark.
// DN_CREATE | DN_DELETE (0xC) also yields FSN_CREATE, FSN_MOVED_TO, FSN_DELETE and FSN_MOVED_FROM:
// an entry moved in counts as created, one moved out as deleted.
static u32 dnotify_convert(unsigned long arg) {
    u32 m = FSN_ON_CHILD;
    if (arg & DN_MULTISHOT) m |= FSN_DN_MULTISHOT;
    if (arg & DN_ACCESS) m |= FSN_ACCESS;
    if (arg & DN_MODIFY) m |= FSN_MODIFY;
    if (arg & DN_CREATE) m |= FSN_CREATE | FSN_MOVED_TO;
    if (arg & DN_DELETE) m |= FSN_DELETE | FSN_MOVED_FROM;
    if (arg & DN_RENAME) m |= FSN_RENAME;
    if (arg & DN_ATTRIB) m |= FSN_ATTRIB;
    return m;
}

// Mark lock held.
static void dnotify_recalc_mark(dnotify_mark* dm) {
    u32 m = 0;
    for (dnotify_struct* w = dm->watches; w; w = w->next) m |= w->mask;
    // Multishot is a property of a single watch, not an event, so it stays out of the mark's mask.
    m &= ~FSN_DN_MULTISHOT;
    if (m == dm->fsn.mask) return;
    dm->fsn.mask = m;
    if (dm->fsn.connector) notify_conn_recalc_mask(dm->fsn.connector);
}

static int dnotify_deliver(notify_mark* mark, u32 mask, inode*, inode* dir, const hashed_name*, u32) {
    // Without a directory the event is about the object itself and counts only if that is a
    // directory.
    if (!dir && !(mask & FSN_ISDIR)) return 0;
    dnotify_mark* dm = dmark(mark);
    spinlock_irqsave_guard ml(&mark->lock);
    // pp addresses the link that leads to w, so the head and later entries are unlinked the same
    // way.
    dnotify_struct** pp = &dm->watches;
    while (dnotify_struct* w = *pp) {
        // Every watch has FSN_ON_CHILD; left in, it would make any child event match any watch.
        if (!(w->mask & mask & ~FSN_ON_CHILD)) {
            pp = &w->next;
            continue;
        }
        if (file_owner* o = (file_owner*)w->file->owner) sigio_send(o, w->fd, POLL_MSG);
        if (w->mask & FSN_DN_MULTISHOT) {
            pp = &w->next;
            continue;
        }
        *pp = w->next;
        // A one-shot watch is used up even if its file has no owner to signal. The mark stays
        // attached when its list runs empty, and dnotify_arm can reuse it.
        kmem_cache_free(dnotify_struct_cache, w);
        dnotify_recalc_mark(dm);
    }
    return 0;
}

static void dnotify_mark_release(notify_mark* m) {
    dnotify_mark* dm = dmark(m);
    BUG_ON(dm->watches);
    kmem_cache_free(dnotify_mark_cache, dm);
}

static const notify_group_ops dnotify_ops = {
    .deliver_event = nullptr,
    .deliver_inode_event = dnotify_deliver,
    .free_group_private = nullptr,
    .mark_freeing = nullptr,
    .free_event = nullptr,
    .free_mark = dnotify_mark_release,
};

void dnotify_close_file(file* f, void* owner) {
    inode* i = f->inode;
    if (!i || !S_ISDIR(i->i_mode) || !READ_ONCE(i->i_notify_marks)) return;
    notify_mark* m = notify_find_mark(i, NOTIFY_OBJ_INODE, dnotify_group);
    if (!m) return;
    dnotify_mark* dm = dmark(m);
    bool detach = false;
    notify_group_lock(dnotify_group);
    {
        spinlock_irqsave_guard ml(&m->lock);
        for (dnotify_struct** pp = &dm->watches; *pp; pp = &(*pp)->next) {
            dnotify_struct* w = *pp;
            // Both must match: the same open file may have another watch through a different
            // descriptor table.
            if (w->owner == owner && w->file == f) {
                *pp = w->next;
                kmem_cache_free(dnotify_struct_cache, w);
                dnotify_recalc_mark(dm);
                break;
            }
        }
        // Also true when no watch matched but one-shot delivery had emptied the list earlier.
        detach = !dm->watches;
    }
    // Detached under the group lock, so an arm waiting for that lock cannot pick up the dying
    // mark.
    if (detach) notify_mark_detach(m);
    notify_group_unlock(dnotify_group);
    if (detach) notify_mark_free(m);
    notify_mark_put(m);
}

int dnotify_arm(int fd, file* f, unsigned long arg) {
    if (!READ_ONCE(dir_notify_enable)) return -EINVAL;
    // No event bit means removal, even with DN_MULTISHOT set. This comes before the directory
    // test, so it returns 0 for other files too.
    if (!(arg & ~DN_MULTISHOT)) {
        dnotify_close_file(f, current->files);
        return 0;
    }
    inode* i = f->inode;
    if (!S_ISDIR(i->i_mode)) return -ENOTDIR;
    u32 mask = dnotify_convert(arg);
    // Both allocations may sleep, so they are made before the mark's spinlock is taken.
    auto* w = (dnotify_struct*)kmem_cache_zalloc(dnotify_struct_cache, GFP_KERNEL);
    if (!w) return -ENOMEM;
    int err = file_f_owner_allocate(f);
    if (err) {
        kmem_cache_free(dnotify_struct_cache, w);
        return err;
    }
    auto* fresh = (dnotify_mark*)kmem_cache_zalloc(dnotify_mark_cache, GFP_KERNEL);
    if (!fresh) {
        kmem_cache_free(dnotify_struct_cache, w);
        return -ENOMEM;
    }
    notify_mark_init(&fresh->fsn, dnotify_group);
    fresh->fsn.mask = mask;

    notify_group_lock(dnotify_group);
    // The lock is held from this lookup through the add, so two callers cannot both attach a mark.
    notify_mark* m = notify_find_mark(i, NOTIFY_OBJ_INODE, dnotify_group);
    bool used_fresh = false;
    if (!m) {
        err = notify_mark_add_locked(&fresh->fsn, i, NOTIFY_OBJ_INODE);
        if (err) {
            notify_group_unlock(dnotify_group);
            kmem_cache_free(dnotify_struct_cache, w);
            notify_mark_put(&fresh->fsn);
            return err;
        }
        m = &fresh->fsn;  // its first reference stands in for the find's
        used_fresh = true;
    }
    dnotify_mark* dm = dmark(m);
    bool destroy_fresh = false;
    {
        spinlock_irqsave_guard ml(&m->lock);
        // Looks fd up again under the mark lock. If it was closed meanwhile, dnotify_close_file
        // may already have run, and nothing would remove a watch added now.
        file* now = fget_raw((unsigned)fd);
        if (now) fput(now);
        if (now != f) {
            // A close won the race: nothing is left behind.
            destroy_fresh = used_fresh;
        } else {
            __f_setown(f, task_pid_ptr(current, PIDTYPE_TGID), PIDTYPE_TGID, false);
            dnotify_struct* same = nullptr;
            for (dnotify_struct* o = dm->watches; o; o = o->next)
                if (o->owner == current->files && o->file == f) same = o;
            // A repeated request widens the watch: DN_CREATE followed by DN_DELETE watches both,
            // and multishot sticks.
            if (same) {
                same->fd = fd;
                same->mask |= mask;
            } else {
                w->mask = mask;
                w->fd = fd;
                w->file = f;
                w->owner = current->files;
                w->next = dm->watches;
                dm->watches = w;
                // The list owns the watch now; a non-null w is freed at the end.
                w = nullptr;
            }
            dnotify_recalc_mark(dm);
        }
    }
    if (destroy_fresh) notify_mark_detach(m);
    notify_group_unlock(dnotify_group);
    if (destroy_fresh) notify_mark_free(m);
    // Drops the lookup's reference, or the fresh mark's first one when that was used.
    notify_mark_put(m);
    if (!used_fresh) notify_mark_put(&fresh->fsn);
    if (w) kmem_cache_free(dnotify_struct_cache, w);
    return 0;
}

void dnotify_init() {
    dnotify_struct_cache = kmem_cache_create("dnotify_struct", sizeof(dnotify_struct), 0, SLAB_PANIC, nullptr);
    dnotify_mark_cache = kmem_cache_create("dnotify_mark", sizeof(dnotify_mark), 0, SLAB_PANIC, nullptr);
    dnotify_group = notify_group_alloc(&dnotify_ops, 0);
    // The caches panic by themselves through SLAB_PANIC; the group reports failure as an error
    // pointer and needs this check.
    if (IS_ERR(dnotify_group)) panic("unable to allocate fsnotify group for dnotify\n");
}
