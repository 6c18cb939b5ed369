// inotify: a descriptor that reads a stream of events for the inodes it
// watches.  Each descriptor is a notification group with its own bounded
// queue; each watch is a mark named to user space by a small watch number.
#include <asm/ptrace.h>
#include <orvex/anon_inodes.h>
#include <orvex/bug.h>
#include <orvex/cred.h>
#include <orvex/errno.h>
#include <orvex/rwsem.h>
#include <orvex/exportfs.h>
#include <orvex/fs.h>
#include <orvex/fsnotify.h>
#include <orvex/idr.h>
#include <orvex/mmzone.h>
#include <orvex/poll.h>
#include <orvex/printk.h>
#include <orvex/sched.h>
#include <orvex/seq_file.h>
#include <orvex/signal.h>
#include <orvex/slab.h>
#include <orvex/spinlock.h>
#include <orvex/string.h>
#include <orvex/sysctl.h>
#include <orvex/uaccess.h>
#include <orvex/user_namespace.h>

#include "notify.h"

// Turns file system events into byte records that a process reads from a descriptor. The add call
// resolves a path, finds or makes the group's mark on that inode and enters it in the group's
// number table. Events on the inode then reach inotify_deliver, which queues a record for
// inotify_file_read to copy out. The table holds its own reference on a mark, and a number is
// entered before its mark is attached to the inode. Adding runs under the group lock, table access
// under idr_lock and the reader's queue access under queue_lock. Freeing a mark queues a last
// record before its number is given up.
#define IWATCH_ONLYDIR 0x1000000u
#define IWATCH_DONT_FOLLOW 0x2000000u
#define IWATCH_EXCL_UNLINK 0x4000000u
#define IWATCH_MASK_CREATE 0x10000000u
#define IWATCH_MASK_ADD 0x20000000u
#define IWATCH_ONESHOT 0x80000000u
// Wider than the set of events: 0xE000 passes this check, and IWATCH_WATCHABLE then drops it in
// inotify_update_watch.
#define IWATCH_VALID_BITS 0xF700EFFFu
#define IWATCH_REFUSED_BITS 0x08FF1000u
#define IWATCH_WATCHABLE 0xFFFu
// Applied as a record is copied out, so other bits of the queued mask stay inside the kernel.
// 0x8000 lies within it, so a removal record reaches the reader.
#define IWATCH_REPORTED 0x4000EFFFu
#define IWATCH_REMOVED 0x8000u
#define FIONREAD 0x4004667Fu

// wd is -1 while the mark has no table entry, that is before a number is allocated and after
// inotify_forget_wd.
struct inotify_inode_mark {
    notify_mark fsn;
    int wd;
};

// The name follows the record in the same allocation, so one kfree releases both. name_len leaves
// out the terminating zero and is 0 for an event without a name.
struct inotify_event_rec {
    notify_event fse;
    u32 mask;
    int wd;
    u32 cookie;
    u32 name_len;
    char name[];
};

// ucounts stays null when the instance charge failed; the release paths test it before they give a
// charge back.
struct inotify_group_data {
    idr watches;
    spinlock_t idr_lock;
    user_counts* ucounts;
};

static kmem_cache* inotify_mark_cache;
static int inotify_max_queued_events = 16384;
static unsigned long inotify_sysctl_max = 0x7fffffff;

extern const ctl_table inotify_sysctls[3];
const ctl_table inotify_sysctls[3] = {
    // The limits of the initial user namespace.
    {"max_user_instances", &init_user_ns.ucount_max[UCOUNT_INOTIFY_INSTANCES], sizeof(long), 0644,
     proc_doulongvec_minmax, SYSCTL_ZERO, &inotify_sysctl_max},
    {"max_user_watches", &init_user_ns.ucount_max[UCOUNT_INOTIFY_WATCHES], sizeof(long), 0644, proc_doulongvec_minmax,
     SYSCTL_ZERO, &inotify_sysctl_max},
    {"max_queued_events", &inotify_max_queued_events, sizeof(int), 0644, proc_dointvec_minmax, SYSCTL_ZERO, nullptr},
};

static inline inotify_group_data* gdata(notify_group* g) { return (inotify_group_data*)g->private_data; }
static inline inotify_inode_mark* imark(notify_mark* m) { return container_of(m, inotify_inode_mark, fsn); }

// The record size of a name: the name and at least one zero, to 16 bytes.
static inline u32 padded_name_len(u32 len) { return len ? (len + 16) & ~15u : 0; }
// The header takes 16 bytes: no name gives 16, a 5 byte name 32 and a 16 byte name 48, since (16 +
// 16) & ~15 is 32.
static inline u32 record_size(const inotify_event_rec* e) { return 16 + padded_name_len(e->name_len); }

// ---- delivery ----

static int inotify_merge_last(notify_group* g, notify_event* e) {
    // Nonzero means the new event repeats the tail of the queue. The queue must not be empty here.
    // Older entries are not searched, so the sequence A, B, A stays three records. The cookie is
    // not compared.
    notify_event* last = list_entry(g->queue.prev, notify_event, list);
    auto* a = container_of(last, inotify_event_rec, fse);
    auto* b = container_of(e, inotify_event_rec, fse);
    // Nothing is folded into a removal record.
    if (a->mask & IWATCH_REMOVED) return 0;
    return a->mask == b->mask && a->wd == b->wd && a->name_len == b->name_len &&
           !memcmp(a->name, b->name, a->name_len);
}

// Builds one record and hands it to the group's queue. The two inode arguments are unused, because
// a reader identifies the object by its watch number. A null name, as inotify_mark_freeing passes,
// gives a record without a name.
static int inotify_deliver(notify_mark* mark, u32 mask, inode*, inode*, const hashed_name* name, u32 cookie) {
    inotify_inode_mark* im = imark(mark);
    notify_group* g = mark->group;
    // inotify_forget_wd has already taken the number away, so there is no watch to report under.
    if (im->wd == -1) return 0;
    u32 len = name ? name->len : 0;
    // One extra byte for the zero is needed just when there is a name.
    auto* e = (inotify_event_rec*)kmalloc(sizeof(inotify_event_rec) + (len ? len + 1 : 0), GFP_KERNEL);
    if (!e) {
        // The overflow event was allocated with the group, so the reader can be told of a loss
        // even when memory has run out.
        notify_queue_insert(g, g->overflow_event, nullptr, nullptr);
        return -ENOMEM;
    }
    if (mask & (FSN_DELETE_SELF | FSN_MOVE_SELF)) mask &= ~FSN_ISDIR;
    INIT_LIST_HEAD(&e->fse.list);
    e->mask = mask;
    e->wd = im->wd;
    e->cookie = cookie;
    e->name_len = len;
    if (len) {
        memcpy(e->name, name->name, len);
        e->name[len] = 0;
    }
    // A nonzero result means the queue did not take the record, for instance because it merged
    // with the tail, so it is still ours to free.
    if (notify_queue_insert(g, &e->fse, inotify_merge_last, nullptr)) kfree(e);
    // Destroying the mark comes back here through inotify_mark_freeing to queue the removal
    // record. That nested call sees the one-shot flag too and calls notify_mark_destroy again,
    // which ends at once because the attached and alive flags are already clear. The group lock
    // must not be held on entry, as both calls take it.
    if (mark->flags & NOTIFY_MARK_ONESHOT) notify_mark_destroy(mark, g);
    return 0;
}

// Takes the mark out of the number table and drops the table's reference. A mark whose wd is
// already -1 raises a warning and is left unchanged.
static void inotify_forget_wd(notify_group* g, inotify_inode_mark* im) {
    inotify_group_data* d = gdata(g);
    spinlock_irqsave_guard l(&d->idr_lock);
    int wd = im->wd;
    if (wd == -1) {
        WARN_ON_ONCE(1);
        return;
    }
    auto* found = (inotify_inode_mark*)idr_find(&d->watches, (u32)wd);
    // The entry must be this very mark; otherwise removing it would take away another watch's
    // number. A mismatch is logged once and the table is left alone, but this mark still loses its
    // wd.
    if (found != im) {
        static bool warned;
        if (!warned) {
            warned = true;
            if (found)
                printk(KERN_WARNING "%s: i_mark=%p i_mark->wd=%d i_mark->group=%p found_i_mark=%p found_i_mark->wd=%d "
                                    "found_i_mark->group=%p\n",
                       "inotify_remove_from_idr", im, im->wd, im->fsn.group, found, found->wd, found->fsn.group);
            else
                printk(KERN_WARNING "%s: i_mark=%p i_mark->wd=%d i_mark->group=%p\n", "inotify_remove_from_idr", im,
                       im->wd, im->fsn.group);
        }
    } else {
        // Removal and the put happen under the lock that inotify_find_watch takes, so a lookup
        // cannot return the mark once the table's reference is gone.
        idr_remove(&d->watches, (u32)wd);
        WARN_ON_ONCE(im->fsn.refcount <= 1);
        notify_mark_put(&im->fsn);  // the table's reference
    }
    im->wd = -1;
}

// The order matters: the removal record needs the wd that inotify_forget_wd resets to -1, and
// inotify_deliver would drop it afterwards. notify_mark_free calls this once for a mark, so the
// watch charge is returned once.
static void inotify_mark_freeing(notify_mark* mark, notify_group* g) {
    inotify_deliver(mark, IWATCH_REMOVED, nullptr, nullptr, nullptr, 0);
    inotify_forget_wd(g, imark(mark));
    if (gdata(g)->ucounts) ucounts_uncharge(gdata(g)->ucounts, UCOUNT_INOTIFY_WATCHES);
}

static void inotify_event_release(notify_group*, notify_event* e) { kfree(container_of(e, inotify_event_rec, fse)); }
static void inotify_mark_release(notify_mark* m) { kmem_cache_free(inotify_mark_cache, imark(m)); }

// Called for entries still in the table as the group goes away. The first one is logged, and
// returning 0 lets the walk go on.
static int inotify_report_leak(int id, void* p, void* data) {
    auto* im = (inotify_inode_mark*)p;
    static bool warned;
    if (!warned) {
        warned = true;
        printk(KERN_WARNING "inotify closing but id=%d for fsn_mark=%p in group=%p still in idr.  Probably leaking "
                            "memory\n",
               id, p, data);
        printk(KERN_WARNING "fsn_mark->group=%p wd=%d\n", im->fsn.group, im->wd);
    }
    return 0;
}

static void inotify_group_free_private(notify_group* g) {
    inotify_group_data* d = gdata(g);
    // inotify_create destroys a group without private data when an allocation fails.
    if (!d) return;
    idr_for_each(&d->watches, inotify_report_leak, g);
    idr_destroy(&d->watches);
    if (d->ucounts) ucounts_uncharge(d->ucounts, UCOUNT_INOTIFY_INSTANCES);
    kfree(d);
}

// mark_freeing runs when a watch ends, free_mark after the last reference is dropped; the mark's
// memory must stay readable in between.
static const notify_group_ops inotify_ops = {
    .deliver_event = nullptr,
    .deliver_inode_event = inotify_deliver,
    .free_group_private = inotify_group_free_private,
    .mark_freeing = inotify_mark_freeing,
    .free_event = inotify_event_release,
    .free_mark = inotify_mark_release,
};

// ---- the descriptor ----

static long inotify_file_read(file* f, user_ptr<char> buf, size_t count, s64*) {
    notify_group* g = (notify_group*)f->private_data;
    user_ptr<char> start = buf;
    long ret = 0;
    waitqueue_entry wait;
    init_waitqueue_func_entry(&wait, woken_wake_function);
    wait.task = current;
    // Queued before the first look at the event queue, so that an event arriving after the look
    // still wakes this reader.
    add_wait_queue(&g->waitq, &wait);
    for (;;) {
        inotify_event_rec* e = nullptr;
        {
            spinlock_irqsave_guard l(&g->queue_lock);
            if (notify_event* fe = notify_queue_peek(g)) {
                auto* rec = container_of(fe, inotify_event_rec, fse);
                // Tested while the event is still queued, so a buffer that is too small loses
                // nothing. With count 16, an event with a 5 byte name needs 32 and gives -EINVAL.
                if (record_size(rec) > count)
                    ret = -EINVAL;
                else
                    e = container_of(notify_queue_take_first(g), inotify_event_rec, fse);
            }
        }
        // The copy happens after queue_lock is dropped, because touching user memory can fault and
        // sleep.
        if (e) {
            u32 plen = padded_name_len(e->name_len);
            u32 hdr[4] = {(u32)e->wd, e->mask & IWATCH_REPORTED, e->cookie, plen};
            ret = 0;
            if (copy_to_user(buf, hdr, 16)) ret = -EFAULT;
            if (!ret && plen) {
                // Zeroed first, so the padding carries no stale stack bytes: a 5 byte name goes
                // out with 11 zeros. Names of up to 271 bytes fit, since (271 + 16) & ~15 is 272.
                char pad[272] = {};
                memcpy(pad, e->name, e->name_len);
                if (copy_to_user(buf + 16, pad, plen)) ret = -EFAULT;
            }
            u32 size = 16 + plen;
            // The event has left the queue and is freed even when the copy failed, so -EFAULT
            // loses it.
            notify_event_destroy(g, &e->fse);
            if (ret) break;
            buf += size;
            count -= size;
            continue;
        }
        if (ret) break;
        if (f->open_flags & O_NONBLOCK) {
            ret = -EAGAIN;
            break;
        }
        if (signal_pending(current)) {
            ret = -ERESTARTSYS;
            break;
        }
        if (buf != start) break;
        // wait_woken pairs with woken_wake_function: a wake that came since the queue was checked
        // is remembered, and the sleep returns at once.
        wait_woken(&wait, TASK_INTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT);
    }
    remove_wait_queue(&g->waitq, &wait);
    // Once records were copied, their size hides -EAGAIN, -EINVAL or a pending signal. Two records
    // of 16 and 32 bytes followed by an empty queue return 48. -EFAULT is still reported.
    if (buf != start && ret != -EFAULT) return (long)(user_ptr_addr(buf) - user_ptr_addr(start));
    return ret;
}

static u32 inotify_file_poll(file* f, poll_table* pt) {
    notify_group* g = (notify_group*)f->private_data;
    // Registering on the wait queue before testing the list closes the gap in which a new event
    // would go unnoticed.
    poll_wait(f, &g->waitq, pt);
    spinlock_irqsave_guard l(&g->queue_lock);
    return list_empty(&g->queue) ? 0 : POLLIN | POLLRDNORM;
}

static long inotify_file_ioctl(file* f, unsigned cmd, user_ptr<void> arg) {
    notify_group* g = (notify_group*)f->private_data;
    if (cmd != FIONREAD) return -ENOTTY;
    int bytes = 0;
    {
        spinlock_irqsave_guard l(&g->queue_lock);
        notify_event* e;
        // Adds the padded sizes, the same ones a read uses, so a buffer of this size takes the
        // whole queue as it stands now.
        list_for_each_entry(e, &g->queue, list) bytes += (int)record_size(container_of(e, inotify_event_rec, fse));
    }
    if (!access_ok(arg, 4)) return -EFAULT;
    return copy_to_user(arg, &bytes, 4) ? -EFAULT : 0;
}

static int inotify_file_release(inode*, file* f) {
    notify_group_destroy((notify_group*)f->private_data);
    return 0;
}

// The watched inode's file identifier, when its file system can give one
// (and is not being unmounted).
static void inotify_show_handle(seq_file* m, inode* i) {
    super_block* sb = i->i_sb;
    if (!down_read_trylock(&sb->s_umount)) return;
    u32 fh[32];
    // Goes in as the room, 32 words or 128 bytes, and comes back as the length used; 3 words print
    // as 24 hex digits.
    int words = 32;
    int type = exportfs_encode_inode_fh(i, fh, &words, nullptr, EXPORT_FH_FID);
    up_read(&sb->s_umount);
    if (type < 0 || type == FILEID_INVALID) return;
    seq_printf(m, "fhandle-bytes:%x fhandle-type:%x f_handle:", words * 4, type);
    const u8* bytes = (const u8*)fh;
    for (int k = 0; k < words * 4; k++) seq_printf(m, "%02x", bytes[k]);
}

static void inotify_show_fdinfo(void* mp, file* f) {
    seq_file* m = (seq_file*)mp;
    notify_group* g = (notify_group*)f->private_data;
    // Keeps the list of marks from changing during the walk.
    notify_group_lock(g);
    notify_mark* mark;
    list_for_each_entry(mark, &g->marks, group_link) {
        if (!mark->connector || mark->connector->type != NOTIFY_OBJ_INODE) continue;
        inode* i = (inode*)mark->connector->object;
        // igrab fails for an inode that is being freed. The reference keeps the inode valid while
        // its number and handle are printed.
        if (!i || !igrab(i)) continue;
        // Rebuilds the user's view of the mask: the internal bits added by inotify_update_watch
        // are cut, and the two options kept as mark flags return as mask bits.
        u32 umask = (mark->mask & IWATCH_WATCHABLE) | ((mark->flags & NOTIFY_MARK_EXCL_UNLINK) ? IWATCH_EXCL_UNLINK : 0) |
                    ((mark->flags & NOTIFY_MARK_ONESHOT) ? IWATCH_ONESHOT : 0);
        seq_printf(m, "inotify wd:%x ino:%llx sdev:%x mask:%x ignored_mask:0 ", imark(mark)->wd,
                   (unsigned long long)i->i_number, i->i_sb->s_dev, umask);
        inotify_show_handle(m, i);
        seq_putc(m, '\n');
        iput(i);
        if (seq_has_overflowed(m)) break;
    }
    notify_group_unlock(g);
}

namespace {
extern const file_ops inotify_fops;
const file_ops inotify_fops = {
    .seek = noop_llseek,
    .read = inotify_file_read,
    .poll = inotify_file_poll,
    .ioctl = inotify_file_ioctl,
    .compat_ioctl = inotify_file_ioctl,
    .release = inotify_file_release,
    .fasync = notify_group_fasync,
    .show_fdinfo = inotify_show_fdinfo,
};
}  // namespace

static long inotify_create(int flags) {
    if (flags & ~(O_CLOEXEC | O_NONBLOCK)) return -EINVAL;
    notify_group* g = notify_group_alloc(&inotify_ops, NOTIFY_GROUP_CHARGE);
    if (IS_ERR(g)) return PTR_ERR(g);
    inotify_group_data* d = (inotify_group_data*)kzalloc(sizeof(inotify_group_data), GFP_KERNEL);
    auto* over = (inotify_event_rec*)kzalloc(sizeof(inotify_event_rec), GFP_KERNEL);
    long ret;
    if (!d || !over) {
        kfree(d);
        kfree(over);
        notify_group_destroy(g);
        return -ENOMEM;
    }
    // From here on the group owns d, so the later error paths need no more than
    // notify_group_destroy.
    g->private_data = d;
    INIT_LIST_HEAD(&over->fse.list);
    over->mask = FSN_OVERFLOW;
    // An overflow belongs to no watch, so its record carries -1.
    over->wd = -1;
    g->overflow_event = &over->fse;
    // The limit is copied once; a later change of the sysctl affects descriptors created after it.
    g->max_events = (unsigned)READ_ONCE(inotify_max_queued_events);
    idr_init(&d->watches);
    spin_lock_init(&d->idr_lock);
    d->ucounts = ucounts_charge(current_user_ns(), current_euid(), UCOUNT_INOTIFY_INSTANCES);
    if (!d->ucounts) {
        notify_group_destroy(g);
        return -EMFILE;
    }
    ret = anon_inode_getfd("inotify", &inotify_fops, g, O_RDONLY | flags);
    if (ret < 0) notify_group_destroy(g);
    return ret;
}

extern "C" long sys_inotify_init_entry(register_frame*) { return inotify_create(0); }
extern "C" long sys_inotify_init1_entry(register_frame* regs) { return inotify_create((int)regs->gpr[3]); }

// The address of the operations table identifies the file, and private_data may be read as a group
// only after this test.
static bool is_inotify_file(const file* f) { return f->ops == &inotify_fops; }

// The caller holds the group lock, so no second mark for the same inode can slip in between the
// search and the add. Returns the watch number or a negative error.
static int inotify_update_watch(notify_group* g, inode* i, u32 arg) {
    u32 mask = (arg & IWATCH_WATCHABLE) | FSN_UNMOUNT | (S_ISDIR(i->i_mode) ? FSN_ON_CHILD : 0);
    u32 flags = ((arg & IWATCH_EXCL_UNLINK) ? NOTIFY_MARK_EXCL_UNLINK : 0) |
                ((arg & IWATCH_ONESHOT) ? NOTIFY_MARK_ONESHOT : 0);
    if (notify_mark* m = notify_find_mark(i, NOTIFY_OBJ_INODE, g)) {
        int ret;
        if (arg & IWATCH_MASK_CREATE) {
            ret = -EEXIST;
        } else {
            bool recalc;
            {
                spinlock_irqsave_guard ml(&m->lock);
                u32 old = m->mask;
                // Without the add option the new request replaces the old one: 0x002 followed by
                // 0x100 leaves 0x100, with the option 0x102. The unmount and child bits come back
                // through mask either way.
                if (!(arg & IWATCH_MASK_ADD)) {
                    m->mask = 0;
                    m->flags &= ~(NOTIFY_MARK_EXCL_UNLINK | NOTIFY_MARK_ONESHOT);
                }
                m->mask |= mask;
                m->flags |= flags;
                // The inode's combined mask needs work only if this mark dropped a bit or wants
                // one the inode lacks. Going from 0x102 to 0x002 drops 0x100 and so recalculates.
                recalc = (old & ~m->mask) || (m->mask & ~READ_ONCE(i->i_notify_mask));
            }
            if (recalc && m->connector) notify_conn_recalc_mask(m->connector);
            ret = imark(m)->wd;
        }
        notify_mark_put(m);
        return ret;
    }
    auto* im = (inotify_inode_mark*)kmem_cache_zalloc(inotify_mark_cache, GFP_KERNEL);
    if (!im) return -ENOMEM;
    notify_mark_init(&im->fsn, g);
    im->fsn.mask = mask;
    im->fsn.flags = flags;
    im->wd = -1;
    inotify_group_data* d = gdata(g);
    int wd;
    {
        spinlock_irqsave_guard l(&d->idr_lock);
        // Numbers start at 1 and move on cyclically, so a removed number is not handed out again
        // straight away. GFP_NOWAIT is needed because a spinlock is held.
        wd = idr_alloc_cyclic(&d->watches, im, 1, 0, GFP_NOWAIT);
        if (wd >= 0) {
            im->wd = wd;
            notify_mark_get(&im->fsn);  // the table's
        }
    }
    if (wd < 0) {
        notify_mark_put(&im->fsn);
        return wd;
    }
    if (!ucounts_charge(current_user_ns(), current_euid(), UCOUNT_INOTIFY_WATCHES)) {
        // Undoes the table entry; the put that follows drops the reference from notify_mark_init,
        // which is the last one.
        inotify_forget_wd(g, im);
        notify_mark_put(&im->fsn);
        return -ENOSPC;
    }
    // The mark is attached after it has its number, so even its first event finds a valid wd.
    int err = notify_mark_add_locked(&im->fsn, i, NOTIFY_OBJ_INODE);
    if (err) {
        inotify_forget_wd(g, im);
        // A failed add clears the alive flag, so inotify_mark_freeing will not run for this mark
        // and the charge has to be returned here.
        ucounts_uncharge(d->ucounts, UCOUNT_INOTIFY_WATCHES);
        notify_mark_put(&im->fsn);
        return err;
    }
    notify_mark_put(&im->fsn);  // the list and the table hold it now
    return wd;
}

extern "C" long sys_inotify_add_watch_entry(register_frame* regs) {
    int fd = (int)regs->gpr[3];
    user_ptr<const char> upath = user_ptr_from_addr<const char>(regs->gpr[4]);
    u32 arg = (u32)regs->gpr[5];
    // The mask is checked before the descriptor, so a zero or unknown mask gives -EINVAL even for
    // a bad fd.
    if (!(arg & IWATCH_VALID_BITS) || (arg & ~IWATCH_VALID_BITS) || (arg & IWATCH_REFUSED_BITS)) return -EINVAL;
    fd_ref r = fdget((unsigned)fd);
    file* f = r.get();
    if (!f) return -EBADF;
    long ret = -EINVAL;
    if ((arg & IWATCH_MASK_ADD) && (arg & IWATCH_MASK_CREATE)) goto out;
    if (!is_inotify_file(f)) goto out;
    {
        path p;
        unsigned lf = ((arg & IWATCH_DONT_FOLLOW) ? 0 : PW_FOLLOW) | ((arg & IWATCH_ONLYDIR) ? PW_DIRECTORY : 0);
        ret = user_path_at(AT_FDCWD, upath, lf, &p);
        if (ret) goto out;
        inode* i = p.dentry->d_inode_ref;
        // Watching needs read permission on the object itself.
        ret = inode_permission(mnt_idmap_of(p.mnt), i, ACC_READ);
        if (!ret) {
            notify_group* g = (notify_group*)f->private_data;
            notify_group_lock(g);
            ret = inotify_update_watch(g, i, arg);
            notify_group_unlock(g);
        }
        // The path kept the inode in place up to here; a new watch now relies on the inode
        // reference its connector took.
        path_put(&p);
    }
out:
    fd_ref_put(r);
    return ret;
}

// The watch with a reference, or none.
static inotify_inode_mark* inotify_find_watch(notify_group* g, int wd) {
    inotify_group_data* d = gdata(g);
    // Lookup and get share one lock hold, so the table's reference cannot vanish between them. The
    // caller must put the mark.
    spinlock_irqsave_guard l(&d->idr_lock);
    auto* im = (inotify_inode_mark*)idr_find(&d->watches, (u32)wd);
    if (im) {
        notify_mark_get(&im->fsn);
        BUG_ON(im->fsn.refcount <= 1);
    }
    return im;
}

extern "C" long sys_inotify_rm_watch_entry(register_frame* regs) {
    fd_ref r = fdget((unsigned)regs->gpr[3]);
    file* f = r.get();
    if (!f) return -EBADF;
    long ret = -EINVAL;
    if (is_inotify_file(f)) {
        notify_group* g = (notify_group*)f->private_data;
        if (inotify_inode_mark* im = inotify_find_watch(g, (int)regs->gpr[4])) {
            // If another removal got there first, both halves of the destroy return early, and
            // just the reference from the lookup is left to drop.
            notify_mark_destroy(&im->fsn, g);
            notify_mark_put(&im->fsn);
            ret = 0;
        }
    }
    fd_ref_put(r);
    return ret;
}

void inotify_init() {
    inotify_mark_cache = kmem_cache_create("inotify_inode_mark", sizeof(inotify_inode_mark), 0, SLAB_PANIC, nullptr);
    // 1% of low memory at 700 bytes a watch, within [8192, 1048576].
    unsigned long watches = totalram_pages() * 4096 / 100 / 700;
    if (watches < 8192) watches = 8192;
    if (watches > 1048576) watches = 1048576;
    init_user_ns.ucount_max[UCOUNT_INOTIFY_INSTANCES] = 128;
    init_user_ns.ucount_max[UCOUNT_INOTIFY_WATCHES] = (long)watches;
}
