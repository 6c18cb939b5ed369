// Writeback of dirty inodes per backing device: marking inodes dirty, the
// device's time-ordered inode lists, the work items that ask for writeback,
// the flusher that runs them on the "writeback" queue with its periodic and
// background checks, the expiry of lazily dirtied timestamps, and the
// synchronous entry points of sync, fsync and the file systems.
#include <orvex/backing-dev.h>
#include <orvex/blkdev.h>
#include <orvex/bug.h>
#include <orvex/fs.h>
#include <orvex/init.h>
#include <orvex/jiffies.h>
#include <orvex/kernel.h>
#include <orvex/mmzone.h>
#include <orvex/pagemap.h>
#include <orvex/printk.h>
#include <orvex/rcupdate.h>
#include <orvex/rwsem.h>
#include <orvex/sched.h>
#include <orvex/slab.h>
#include <orvex/sysctl.h>
#include <orvex/wait.h>
#include <orvex/workqueue.h>
#include <orvex/writeback.h>

// Keeps dirty inodes on per-device lists and writes them back, either from a flusher work or
// directly for a caller. Marking an inode dirty lists it by age; queue_pass moves old enough ones
// to b_io, the passes write from its tail, and requeue_written picks the next list. Requests reach
// wb_worker as queued works or as bits in wb->state, and works are drained before the bits and the
// periodic and background conditions are looked at. list_lock guards the inode lists and is taken
// before i_state_lock; work_lock guards the work list. INODE_SYNC marks an inode's single current
// writer.
int dirtytime_expire_interval = 12 * 60 * 60;  // seconds

// Page budget that means no limit in practice. sb_writeback_nr also clamps its caller's unsigned
// count to it, so the conversion to long cannot turn negative.
static constexpr long WB_WHOLE_PASS = 0x7fffffff;
static constexpr s64 WB_WHOLE_FILE = 0x7fffffffffffffffll;

static bdi_wb* inode_to_wb(inode* i) { return &inode_to_bdi(i)->wb; }
static inode* io_entry(list_head* l) { return container_of(l, inode, i_io_link); }

static bool wb_test(bdi_wb* wb, unsigned long bit) { return __atomic_load_n(&wb->state, __ATOMIC_ACQUIRE) & bit; }
// Returns the old value of the bit, so of several callers racing to set it exactly one sees false
// and acts on the change.
static bool wb_test_and_set(bdi_wb* wb, unsigned long bit) {
    return __atomic_fetch_or(&wb->state, bit, __ATOMIC_ACQ_REL) & bit;
}
static bool wb_test_and_clear(bdi_wb* wb, unsigned long bit) {
    return __atomic_fetch_and(&wb->state, ~bit, __ATOMIC_ACQ_REL) & bit;
}

static bool inode_pages_tagged(inode* i, xa_mark_t mark) { return i->i_mapping && xa_marked(&i->i_mapping->pages, mark); }

// Dirty file pages and dirty inodes of the whole system: how much a
// start-all or periodic pass has to do.
static long nr_dirty_pages() {
    // Cached inodes less the unused ones is a rough upper figure for the dirty inodes: 10000
    // cached, 9000 unused and 300 dirty pages give 1300. A negative difference counts as 0, or it
    // would eat into the page count.
    long inodes = icache_nr_inodes - icache_nr_unused;
    return (long)global_node_page_state(NR_FILE_DIRTY) + (inodes > 0 ? inodes : 0);
}

// ---- the dirty-I/O state of a record (list lock held) ----

static bool wb_io_lists_populated(bdi_wb* wb) {
    // True is returned only for the step from clean to dirty. io_list_move passes it up, and
    // __mark_inode_dirty then arms the flusher's timer once instead of for each inode.
    if (wb_test(wb, WB_HAS_DIRTY_IO)) return false;
    wb_test_and_set(wb, WB_HAS_DIRTY_IO);
    WARN_ON_ONCE(!wb->avg_write_bandwidth);
    // The device total sums the bandwidth of its records with dirty I/O. writeback_wake_flushers
    // skips a device whose total is 0, so a record that joined with bandwidth 0 might never be
    // woken there.
    __atomic_add_fetch(&wb->bdi->tot_write_bandwidth, wb->avg_write_bandwidth, __ATOMIC_RELAXED);
    return true;
}

static void wb_io_lists_depopulated(bdi_wb* wb) {
    // b_dirty_time is left out of the test on purpose: timestamp-only inodes are not dirty I/O, so
    // a record holding nothing else gives up the bit and its share of the total.
    if (!wb_test(wb, WB_HAS_DIRTY_IO) || !list_empty(&wb->b_dirty) || !list_empty(&wb->b_io) ||
        !list_empty(&wb->b_more_io))
        return;
    wb_test_and_clear(wb, WB_HAS_DIRTY_IO);
    // This takes off the current bandwidth, not the one added earlier. Code that changes
    // avg_write_bandwidth while the bit is set must adjust the total as well, or the sum drifts.
    long left = (long)__atomic_sub_fetch(&wb->bdi->tot_write_bandwidth, wb->avg_write_bandwidth, __ATOMIC_RELAXED);
    WARN_ON_ONCE(left < 0);
}

// Moves an inode onto one of the record's lists; true when the record had
// no dirty I/O before.
static bool io_list_move(inode* i, bdi_wb* wb, list_head* head) {
    list_move(&i->i_io_link, head);
    // Any list but b_dirty_time holds real I/O. A move to b_dirty_time may have taken the last
    // inode off the other three, hence the opposite check for that case.
    if (head != &wb->b_dirty_time) return wb_io_lists_populated(wb);
    wb_io_lists_depopulated(wb);
    return false;
}

// Back to the head of the dirty list; its first-dirtied tick may not be
// older than the newest entry's, or the list would lose its order.
static void redirty(inode* i, bdi_wb* wb) {
    // An inode being freed leaves the lists altogether, so that none of them keeps a link into
    // memory about to go away.
    if (i->i_state_bits & INODE_FREEING) {
        list_del_init(&i->i_io_link);
        wb_io_lists_depopulated(wb);
        return;
    }
    if (!list_empty(&wb->b_dirty)) {
        inode* newest = io_entry(wb->b_dirty.next);
        // With the newest entry at tick 5000, an inode from tick 4200 is restamped with the
        // current tick and ages anew, while one from 5100 keeps its tick. move_expired relies on
        // this order, as it stops at the first inode that is too young.
        if (time_before(i->i_dirtied_at, newest->i_dirtied_at)) i->i_dirtied_at = jiffies;
    }
    io_list_move(i, wb, &wb->b_dirty);
    // Without this bit __mark_inode_dirty may move the inode again; while it is set, the list
    // position belongs to the flusher.
    i->i_state_bits &= ~INODE_SYNC_QUEUED;
}

// INODE_SYNC_QUEUED is left as it is, so redirtying does not move the inode. queue_pass takes
// b_more_io back into b_io without looking at ages.
static void requeue(inode* i, bdi_wb* wb) { io_list_move(i, wb, &wb->b_more_io); }

static void detach(inode* i, bdi_wb* wb) {
    WARN_ON_ONCE(i->i_state_bits & INODE_FREEING);
    i->i_state_bits &= ~INODE_SYNC_QUEUED;
    // The init form leaves the link pointing at itself, which is what the list_empty tests on a
    // single inode's link depend on.
    list_del_init(&i->i_io_link);
    wb_io_lists_depopulated(wb);
}

static void to_dirty_time_list(inode* i, bdi_wb* wb) {
    // A fresh tick fits the head of the list and keeps it ordered. i_dirtied_time_at is not
    // touched, so the expiry test in writeback_inode_body still counts from the earlier time.
    i->i_dirtied_at = jiffies;
    io_list_move(i, wb, &wb->b_dirty_time);
    i->i_state_bits &= ~INODE_SYNC_QUEUED;
}

// ---- waking the flusher and queueing works ----

void dev_writeback_wake_now(bdi_wb* wb) {
    // Testing the bit and queueing under one lock means that once WB_REGISTERED is cleared under
    // work_lock, no later wake-up can arm the work again.
    spinlock_irqsave_guard g(&wb->work_lock);
    if (wb_test(wb, WB_REGISTERED)) mod_delayed_work_on(WORK_CPU_UNBOUND, bdi_wq, &wb->dwork, 0);
}

void dev_writeback_wake_later(bdi_wb* wb) {
    // The interval is in hundredths of a second: 500 becomes 500 * 10 * HZ / 1000, which is 5 * HZ
    // or five seconds.
    unsigned long delay = (unsigned long)dirty_writeback_interval * 10 * HZ / 1000;
    spinlock_irqsave_guard g(&wb->work_lock);
    // Unlike mod_delayed_work_on above, this leaves an already pending timer alone, so a steady
    // stream of callers cannot keep pushing the flusher back.
    if (wb_test(wb, WB_REGISTERED)) queue_delayed_work(bdi_wq, &wb->dwork, delay);
}

void dev_writeback_kick(bdi_wb* wb) { dev_writeback_wake_now(wb); }

static void finish_work(writeback_work* w) {
    // Read before the kfree below, after which the work may no longer be touched.
    writeback_done* done = w->done;
    if (w->flags & WBW_AUTO_FREE) kfree(w);
    if (!done) return;
    waitqueue_head* wq = done->waitq;  // a stack record may go once the count is 0
    if (atomic_dec_and_test(&done->cnt)) wake_up_all(wq);
}

void dev_writeback_queue(bdi_wb* wb, writeback_work* w) {
    // Counted before the work can be seen on the list; otherwise a fast worker could finish it and
    // drop a count that was never raised.
    if (w->done) atomic_inc(&w->done->cnt);
    spinlock_irqsave_guard g(&wb->work_lock);
    if (wb_test(wb, WB_REGISTERED)) {
        list_add_tail(&w->list, &wb->work_list);
        mod_delayed_work_on(WORK_CPU_UNBOUND, bdi_wq, &wb->dwork, 0);
    } else {
        // No worker will run on an unregistered device, so the work is finished here. That drops
        // the count again and keeps the waiter from sleeping forever.
        finish_work(w);
    }
}

static void writeback_done_wait(writeback_done* d) {
    d->wait_start = jiffies;
    // The record starts at 1, the waiter's own share, so the count cannot reach 0 while works are
    // still being added. With one work it goes 1, 2 when queued, 1 here and 0 in finish_work; with
    // none it is 0 at once and the wait returns.
    atomic_dec(&d->cnt);
    wait_event(*d->waitq, (d->progress_stamp = jiffies, !atomic_read(&d->cnt)));
}

static writeback_work* next_work(bdi_wb* wb) {
    spinlock_irqsave_guard g(&wb->work_lock);
    if (list_empty(&wb->work_list)) return nullptr;
    writeback_work* w = list_first_entry(&wb->work_list, writeback_work, list);
    // Taken off before it runs, so that the work_list tests made during the run see only further
    // requests.
    list_del_init(&w->list);
    return w;
}

// ---- marking dirty ----

void __mark_inode_dirty(inode* i, u32 flags) {
    super_block* sb = i->i_sb;
    bool dirtytime = false;
    if (flags & INODE_DIRTY_INODE) {
        // A real inode change carries the timestamps along, so the lazy bit is consumed here and
        // handed to the file system through flags. The first test avoids the lock; the second,
        // under it, makes sure only one task takes the bit.
        if (READ_ONCE(i->i_state_bits) & INODE_DIRTY_TIME) {
            spinlock_guard g(&i->i_state_lock);
            if (i->i_state_bits & INODE_DIRTY_TIME) {
                i->i_state_bits &= ~INODE_DIRTY_TIME;
                flags |= INODE_DIRTY_TIME;
            }
        }
        if (sb->s_op && sb->s_op->dirty_inode)
            sb->s_op->dirty_inode(i, (int)(flags & (INODE_DIRTY_INODE | INODE_DIRTY_TIME)));
        else if ((flags & INODE_DIRTY_TIME) && i->i_ops && i->i_ops->flush_lazy_times)
            i->i_ops->flush_lazy_times(i);
        // Without this the lazy bit just consumed would be set again further down.
        flags &= ~INODE_DIRTY_TIME;
    } else if (flags & INODE_DIRTY_TIME) {
        WARN_ON_ONCE(flags != INODE_DIRTY_TIME);
        dirtytime = true;
    }
    // Pairs with the barrier after the single-inode write clears the bits.
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    // Either this read sees the bits already cleared and goes on to set them, or
    // writeback_inode_body sees the page's dirty mark and restores INODE_DIRTY_PAGES. Without a
    // fence on both sides each could miss the other, and a dirty page would sit in an inode that
    // counts as clean.
    if ((READ_ONCE(i->i_state_bits) & flags) == flags) return;

    bdi_wb* wb = inode_to_wb(i);
    spin_lock(&i->i_state_lock);
    if ((i->i_state_bits & flags) == flags) {
        spin_unlock(&i->i_state_lock);
        return;
    }
    // Lazy timestamps alone do not count as dirty here, so the first real change still goes on to
    // move the inode from b_dirty_time to b_dirty.
    bool was_dirty = i->i_state_bits & INODE_DIRTY;
    i->i_state_bits |= flags;
    if (was_dirty) {
        spin_unlock(&i->i_state_lock);
        return;
    }
    // The list lock comes before the inode lock.
    spin_unlock(&i->i_state_lock);
    spin_lock(&wb->list_lock);
    spin_lock(&i->i_state_lock);
    bool wake = false;
    // Read afresh, because the inode may have been written, queued or marked for freeing while its
    // lock was dropped.
    u32 st = i->i_state_bits;
    // The flusher owns the position of a queued inode; unhashed inodes and
    // those being freed stay off the lists.
    bool stays = (st & (INODE_SYNC_QUEUED | INODE_FREEING)) || !(st & INODE_DIRTY_ALL) ||
                 (!S_ISBLK(i->i_mode) && !i->i_hash_link.pprev);
    if (!stays) {
        i->i_dirtied_at = jiffies;
        if (dirtytime) i->i_dirtied_time_at = jiffies;
        wake = io_list_move(i, wb, (st & INODE_DIRTY) ? &wb->b_dirty : &wb->b_dirty_time);
    }
    spin_unlock(&i->i_state_lock);
    spin_unlock(&wb->list_lock);
    if (wake && (wb->bdi->capabilities & BDI_CAP_WRITEBACK)) dev_writeback_wake_later(wb);
}

// ---- choosing the inodes of a pass (list lock held) ----

// An inode counts as dirtied after t unless its tick lies in the future,
// which only a wrapped, long-dirty tick can.
static bool dirtied_after(inode* i, unsigned long t) {
    // With t = 1000 and jiffies = 1500, ticks 1001 to 1500 count as after and 1000 does not. A
    // tick of 1600 counts as old too, so such an inode is written instead of being held back until
    // the clock catches up.
    return time_after(i->i_dirtied_at, t) && time_before_eq(i->i_dirtied_at, jiffies);
}

static int move_expired(list_head* from, list_head* to, unsigned long dirtied_before) {
    LIST_HEAD(tmp);
    int moved = 0;
    super_block* sb = nullptr;
    bool several = false;
    while (!list_empty(from)) {
        // New entries go in at the head, so the oldest is at the tail and the first one that is
        // too young ends the scan.
        inode* i = io_entry(from->prev);
        if (dirtied_after(i, dirtied_before)) break;
        // Taking from the tail and adding at the head keeps the order: the oldest inode ends up at
        // the tail of tmp, the end the passes take from.
        list_move(&i->i_io_link, &tmp);
        moved++;
        {
            spinlock_guard g(&i->i_state_lock);
            i->i_state_bits |= INODE_SYNC_QUEUED;
        }
        if (S_ISBLK(i->i_mode)) continue;
        // Block-device inodes were skipped above, so they do not force the grouping below when the
        // files all share one super block.
        if (sb && sb != i->i_sb) several = true;
        sb = i->i_sb;
    }
    // Block-device inodes hold the metadata of the file systems on their
    // disk: they go last, so that what writing the files' data and inodes
    // changed there (entries, sizes, allocation maps) leaves in this pass,
    // after the data it points at.
    LIST_HEAD(meta);
    for (list_head *p = tmp.prev, *prev = p->prev; p != &tmp; p = prev, prev = p->prev)
        if (bdev_inode_bdi(io_entry(p))) list_move(p, &meta);
    if (!several) {
        list_splice_init(&tmp, to);
    } else {
        // Inodes of one super block travel together.
        while (!list_empty(&tmp)) {
            // Starts with the super block of the oldest inode left. Read from the tail, A1 B1 A2
            // becomes A1 A2 B1, which lets writeback_unbound_pass lock each super block for a run
            // of inodes instead of switching back and forth.
            sb = io_entry(tmp.prev)->i_sb;
            for (list_head *p = tmp.prev, *prev = p->prev; p != &tmp; p = prev, prev = p->prev)
                if (io_entry(p)->i_sb == sb) list_move(p, to);
        }
    }
    // Splicing puts them at the head, the end that is served last.
    list_splice_init(&meta, to);
    return moved;
}

static int queue_pass(bdi_wb* wb, writeback_work* work, unsigned long dirtied_before) {
    unsigned long time_limit = dirtied_before;
    // Inodes held back in the last round go in first, so they lie nearer the tail than those added
    // below and are written before them.
    list_splice_init(&wb->b_more_io, &wb->b_io);
    int moved = move_expired(&wb->b_dirty, &wb->b_io, dirtied_before);
    // A sync takes lazy timestamps up to the same cut-off as the rest; other passes take them only
    // once they are older than the expiry interval, 43200 seconds by default.
    if (!(work->flags & WBW_FOR_SYNC)) time_limit = jiffies - (unsigned long)dirtytime_expire_interval * HZ;
    moved += move_expired(&wb->b_dirty_time, &wb->b_io, time_limit);
    // Inodes coming from b_dirty_time did not count as dirty I/O before, but on b_io they do.
    if (moved) wb_io_lists_populated(wb);
    return moved;
}

// ---- writing one inode ----

bool inode_flush_lazy_times(inode* i) {
    if (!(READ_ONCE(i->i_state_bits) & INODE_DIRTY_TIME)) return false;
    if (!i->i_ops || !i->i_ops->flush_lazy_times) {
        mark_inode_dirty_sync(i);
        return true;
    }
    {
        spinlock_guard g(&i->i_state_lock);
        // Tested again under the lock, so that of two callers only the one that clears the bit
        // runs the hook.
        if (!(i->i_state_bits & INODE_DIRTY_TIME)) return false;
        i->i_state_bits &= ~INODE_DIRTY_TIME;
    }
    i->i_ops->flush_lazy_times(i);
    return true;
}

// With INODE_SYNC set: the pages, then the metadata.
static int writeback_inode_body(inode* i, wb_control* wbc) {
    WARN_ON_ONCE(!(i->i_state_bits & INODE_SYNC));
    page_cache_mapping* m = i->i_mapping;
    // Pages go first because writing them can change the inode itself, its block map for instance,
    // and such changes should be among the dirty bits collected below.
    int ret = mapping_writeback_run(m, wbc);
    // An integrity write waits here, so the inode goes out after the data it describes. For a sync
    // the wait is left to wait_sb_inodes, which lets the writes of many inodes overlap.
    if (wbc->sync_mode == WB_SYNC_ALL && !wbc->for_sync) {
        int err = filemap_fdatawait_range(m, 0, WB_WHOLE_FILE);
        if (!ret) ret = err;
    }
    // Has to come before the dirty bits are collected, so that whatever the flush marks dirty is
    // written by this same call.
    if ((READ_ONCE(i->i_state_bits) & INODE_DIRTY_TIME) &&
        (wbc->sync_mode == WB_SYNC_ALL ||
         time_after(jiffies, i->i_dirtied_time_at + (unsigned long)dirtytime_expire_interval * HZ)))
        inode_flush_lazy_times(i);
    u32 dirty;
    {
        spinlock_guard g(&i->i_state_lock);
        dirty = i->i_state_bits & INODE_DIRTY;
        // Cleared before write_inode runs: a change made meanwhile sets its bit anew and is not
        // lost.
        i->i_state_bits &= ~dirty;
        // Pairs with the lock-free test of __mark_inode_dirty: a page
        // dirtied from here on sets the bit again.
        __atomic_thread_fence(__ATOMIC_SEQ_CST);
        if (inode_pages_tagged(i, CACHE_MARK_DIRTY)) {
            i->i_state_bits |= INODE_DIRTY_PAGES;
        } else if (i->i_state_bits & INODE_PINNING_WB) {
            i->i_state_bits &= ~INODE_PINNING_WB;
            wbc->unpinned_wb = true;
            dirty = INODE_DIRTY_SYNC;
        }
    }
    // Dirty pages alone do not need an inode write. It runs even if the pages failed, and the
    // first error is the one returned.
    if ((dirty & ~INODE_DIRTY_PAGES) && i->i_sb->s_op && i->i_sb->s_op->write_inode && !is_bad_inode(i)) {
        int err = i->i_sb->s_op->write_inode(i, wbc);
        if (!ret) ret = err;
    }
    wbc->unpinned_wb = false;
    return ret;
}

// Inode lock held: writeback of the inode is over.
static void sync_complete(inode* i) {
    i->i_state_bits &= ~INODE_SYNC;
    if (!(i->i_state_bits & INODE_DIRTY_ALL)) inode_lru_add_if_idle(i);
    // The cleared bit must be visible before sleepers are looked for, or a task just going to
    // sleep could miss its wake-up.
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    wake_up_var(&i->i_state_bits);
}

void inode_wait_sync_clear(inode* i) {
    // Entered and left with the inode lock held. It loops because another writer can set
    // INODE_SYNC between the wake-up and taking the lock again.
    while (i->i_state_bits & INODE_SYNC) {
        spin_unlock(&i->i_state_lock);
        wait_var_event(&i->i_state_bits, !(READ_ONCE(i->i_state_bits) & INODE_SYNC));
        spin_lock(&i->i_state_lock);
    }
}

// Inode lock held, and dropped: one sleep while the inode is written by
// someone else. The flusher holds no reference, so the inode is not read
// once the lock is gone.
static void sleep_on_writeback(inode* i) {
    waitqueue_head* wq = __var_waitqueue(&i->i_state_bits);
    DEFINE_WAIT(w);
    // Joining the queue before the bit is read and the lock dropped means a sync_complete in
    // between still wakes this task. One wake-up does not prove that the inode is free, so callers
    // look again.
    prepare_to_wait(wq, &w, TASK_UNINTERRUPTIBLE);
    bool busy = i->i_state_bits & INODE_SYNC;
    spin_unlock(&i->i_state_lock);
    if (busy) schedule();
    finish_wait(wq, &w);
}

static int inode_write_back_once(inode* i, wb_control* wbc) {
    int ret = 0;
    spin_lock(&i->i_state_lock);
    if (!atomic_read(&i->i_refs))
        WARN_ON_ONCE(!(i->i_state_bits & (INODE_WILL_FREE | INODE_FREEING)));
    else
        WARN_ON_ONCE(i->i_state_bits & INODE_WILL_FREE);
    if (i->i_state_bits & INODE_SYNC) {
        if (wbc->sync_mode != WB_SYNC_ALL) goto out;
        inode_wait_sync_clear(i);
    }
    // A clean inode needs no write, but an integrity write must still wait for pages that someone
    // else has already sent out.
    if (!(i->i_state_bits & INODE_DIRTY_ALL) &&
        (wbc->sync_mode != WB_SYNC_ALL || !inode_pages_tagged(i, CACHE_MARK_WRITEBACK)))
        goto out;
    i->i_state_bits |= INODE_SYNC;
    // From here until sync_complete it is the bit, not the lock, that keeps other writers away.
    spin_unlock(&i->i_state_lock);
    ret = writeback_inode_body(i, wbc);
    {
        bdi_wb* wb = inode_to_wb(i);
        spin_lock(&wb->list_lock);
        spin_lock(&i->i_state_lock);
        u32 st = i->i_state_bits;
        // A clean inode leaves its list even if the flusher had queued it. A dirty one is moved
        // only when it is not queued, since otherwise the flusher decides its position.
        if (!(st & INODE_FREEING)) {
            if (!(st & INODE_DIRTY_ALL))
                detach(i, wb);
            else if (!(st & INODE_SYNC_QUEUED) && (st & INODE_DIRTY))
                redirty(i, wb);
            else if (!(st & INODE_SYNC_QUEUED))
                to_dirty_time_list(i, wb);
        }
        spin_unlock(&wb->list_lock);
        sync_complete(i);
    }
out:
    spin_unlock(&i->i_state_lock);
    return ret;
}

int write_inode_now(inode* i, int sync) {
    wb_control wbc{};
    wbc.nr_to_write = (inode_to_bdi(i)->capabilities & BDI_CAP_WRITEBACK) ? WB_WHOLE_PASS : 0;
    wbc.sync_mode = sync ? WB_SYNC_ALL : WB_SYNC_NONE;
    wbc.range_end = WB_WHOLE_FILE;
    return inode_write_back_once(i, &wbc);
}

int sync_inode_metadata(inode* i, int wait) {
    // nr_to_write stays 0 from the initialiser, so the call has no page budget and is aimed at the
    // inode's metadata.
    wb_control wbc{};
    wbc.sync_mode = wait ? WB_SYNC_ALL : WB_SYNC_NONE;
    wbc.range_end = WB_WHOLE_FILE;
    return inode_write_back_once(i, &wbc);
}

// ---- passes over a record's I/O list ----

// About half a second of the device's bandwidth, within the dirty limit,
// in whole multiples of the file system's smallest useful write.
static long writeback_chunk_size(super_block* sb, bdi_wb* wb, writeback_work* w) {
    // These writes handle a file in one go. The others are cut into slices, so that one huge file
    // cannot hold up the rest of the list.
    if (w->sync_mode == WB_SYNC_ALL || (w->flags & WBW_TAGGED)) return WB_WHOLE_PASS;
    unsigned long background, dirty;
    dirty_global_limits(&background, &dirty);
    long pages = min((long)(wb->avg_write_bandwidth / 2), (long)(dirty / 8));
    pages = min(pages, w->nr_pages);
    long unit = sb->s_min_writeback_pages ? (long)sb->s_min_writeback_pages : 1024;
    // Rounds to a multiple of the unit and never returns 0: with a unit of 1024, 5000 pages give
    // 6024 / 1024 * 1024 = 5120, and 0 pages give 1024.
    return (pages + unit) / unit * unit;
}

// Where a written inode goes next (list lock and inode lock held).
static void requeue_written(inode* i, bdi_wb* wb, wb_control* wbc, unsigned long dirtied_before) {
    u32 st = i->i_state_bits;
    if (st & INODE_FREEING) return;
    // The file was covered in one go, so what is dirty now was mostly dirtied during the write.
    // The new tick keeps a busy file from being picked up by the same work over and over.
    if ((st & INODE_DIRTY) && (wbc->sync_mode == WB_SYNC_ALL || wbc->tagged_writepages)) i->i_dirtied_at = jiffies;
    // Skipped pages could not be written just now. Going back to the dirty list delays the retry,
    // where b_more_io would bring it round at once.
    if (wbc->pages_skipped) {
        if (st & INODE_DIRTY_ALL)
            redirty(i, wb);
        else
            detach(i, wb);
        return;
    }
    if (inode_pages_tagged(i, CACHE_MARK_DIRTY)) {
        // The slice is used up and the inode was due, so it stays in this round. With budget left
        // over, the remaining pages are not worth an immediate retry.
        if (wbc->nr_to_write <= 0 && !dirtied_after(i, dirtied_before))
            requeue(i, wb);
        else
            redirty(i, wb);
    } else if (st & INODE_DIRTY) {
        redirty(i, wb);
    } else if (st & INODE_DIRTY_TIME) {
        to_dirty_time_list(i, wb);
    } else {
        detach(i, wb);
    }
}

// The inodes of one super block at the tail of the I/O list; entered and
// left with the list lock held. Returns pages written plus inodes cleaned.
static long writeback_sb_pass(super_block* sb, bdi_wb* wb, writeback_work* work) {
    wb_control wbc{};
    wbc.sync_mode = work->sync_mode;
    wbc.tagged_writepages = work->flags & WBW_TAGGED;
    wbc.periodic = work->flags & WBW_PERIODIC;
    wbc.background = work->flags & WBW_BACKGROUND;
    wbc.range_cyclic = work->flags & WBW_CYCLIC;
    wbc.for_sync = work->flags & WBW_FOR_SYNC;
    wbc.range_end = WB_WHOLE_FILE;
    unsigned long start = jiffies;
    unsigned long dirtied_before = jiffies;
    if (work->flags & WBW_PERIODIC) dirtied_before = jiffies - (unsigned long)dirty_expire_interval * 10 * HZ / 1000;
    long total = 0;
    while (!list_empty(&wb->b_io)) {
        inode* i = io_entry(wb->b_io.prev);
        if (i->i_sb != sb) {
            // A work bound to one super block puts foreign inodes back and goes on; an unbound one
            // stops, so that the caller can lock the next super block.
            if (work->sb) {
                spinlock_guard g(&i->i_state_lock);
                redirty(i, wb);
                continue;
            }
            break;
        }
        spin_lock(&i->i_state_lock);
        if (i->i_state_bits & (INODE_NEW | INODE_FREEING | INODE_WILL_FREE)) {
            redirty(i, wb);
            spin_unlock(&i->i_state_lock);
            continue;
        }
        if ((i->i_state_bits & INODE_SYNC) && wbc.sync_mode != WB_SYNC_ALL) {
            spin_unlock(&i->i_state_lock);
            requeue(i, wb);
            continue;
        }
        // The inode lock is kept across this unlock, so the state just tested still holds when
        // INODE_SYNC is set or the sleep is prepared.
        spin_unlock(&wb->list_lock);
        if (i->i_state_bits & INODE_SYNC) {
            sleep_on_writeback(i);
            spin_lock(&wb->list_lock);
            // The inode may have moved or gone during the sleep, so the loop starts over from the
            // tail of the list.
            continue;
        }
        i->i_state_bits |= INODE_SYNC;
        spin_unlock(&i->i_state_lock);

        long chunk = writeback_chunk_size(sb, wb, work);
        wbc.nr_to_write = chunk;
        wbc.pages_skipped = 0;
        writeback_inode_body(i, &wbc);
        // The budget pays for skipped pages too, but progress does not count them: a chunk of 1024
        // with 24 left and 100 skipped lowers nr_pages by 1000 and adds 900 to total.
        work->nr_pages -= chunk - wbc.nr_to_write;
        long wrote = chunk - wbc.nr_to_write - wbc.pages_skipped;
        total += wrote > 0 ? wrote : 0;
        if (need_resched()) cond_resched();

        spin_lock(&wb->list_lock);
        spin_lock(&i->i_state_lock);
        // A cleaned inode counts as progress even without pages, so wb_run_work does not take a
        // metadata-only round for a standstill.
        if (!(i->i_state_bits & INODE_DIRTY_ALL)) total++;
        requeue_written(i, wb, &wbc, dirtied_before);
        sync_complete(i);
        spin_unlock(&i->i_state_lock);
        // The time limit of a tenth of a second applies only after some progress, so a slow start
        // cannot end the pass empty-handed.
        if (total && (time_after(jiffies, start + HZ / 10) || work->nr_pages <= 0)) break;
    }
    return total;
}

// The I/O list across super blocks, each taken only while it is live.
static long writeback_unbound_pass(bdi_wb* wb, writeback_work* work) {
    unsigned long start = jiffies;
    long wrote = 0;
    while (!list_empty(&wb->b_io)) {
        inode* i = io_entry(wb->b_io.prev);
        super_block* sb = i->i_sb;
        // Only a trylock fits here, since the list lock is held. The shared hold keeps the super
        // block in place while writeback_sb_pass drops that lock to write.
        if (!super_trylock_live_shared(sb)) {
            spinlock_guard g(&i->i_state_lock);
            redirty(i, wb);
            continue;
        }
        wrote += writeback_sb_pass(sb, wb, work);
        up_read(&sb->s_umount);
        if (wrote && (time_after(jiffies, start + HZ / 10) || work->nr_pages <= 0)) break;
    }
    return wrote;
}

static long wb_run_work(bdi_wb* wb, writeback_work* work) {
    long nr_pages = work->nr_pages;
    // An ordinary work keeps this cut-off for its whole run, so inodes dirtied after it began
    // cannot prolong it. Periodic and background passes move it at each refill.
    unsigned long dirtied_before = jiffies;
    bool queued = false;
    for (;;) {
        if (work->nr_pages <= 0) break;
        // Periodic and background passes give way to explicit requests.
        if ((work->flags & (WBW_PERIODIC | WBW_BACKGROUND)) && !list_empty(&wb->work_list)) break;
        if ((work->flags & WBW_BACKGROUND) && !wb_over_background_threshold(wb)) break;
        spin_lock(&wb->list_lock);
        if (list_empty(&wb->b_io)) {
            if (work->flags & WBW_PERIODIC)
                dirtied_before = jiffies - (unsigned long)dirty_expire_interval * 10 * HZ / 1000;
            else if (work->flags & WBW_BACKGROUND)
                dirtied_before = jiffies;
            queue_pass(wb, work, dirtied_before);
            queued = true;
        }
        long progress = work->sb ? writeback_sb_pass(work->sb, wb, work) : writeback_unbound_pass(wb, work);
        // While queued is false, b_io held only leftovers of earlier works, so a round without
        // progress says nothing yet about the inodes this work should collect.
        if (progress || !queued) {
            spin_unlock(&wb->list_lock);
            continue;
        }
        if (list_empty(&wb->b_more_io)) {
            spin_unlock(&wb->list_lock);
            break;
        }
        // Nothing moved: wait for the newest held-back inode's writeback.
        inode* i = io_entry(wb->b_more_io.next);
        // Taken before the list lock is dropped, so the inode cannot slip away in between;
        // sleep_on_writeback releases it.
        spin_lock(&i->i_state_lock);
        spin_unlock(&wb->list_lock);
        sleep_on_writeback(i);
    }
    return nr_pages - work->nr_pages;
}

// ---- the flusher ----

static long run_one(bdi_wb* wb, long pages, u32 flags, int reason) {
    writeback_work w{};
    w.nr_pages = pages;
    w.sync_mode = WB_SYNC_NONE;
    w.flags = flags;
    w.reason = reason;
    INIT_LIST_HEAD(&w.list);
    return wb_run_work(wb, &w);
}

static long wb_checks(bdi_wb* wb) {
    long wrote = 0;
    if (wb_test(wb, WB_START_ALL)) {
        long nr = nr_dirty_pages();
        if (nr) wrote += run_one(wb, nr, WBW_CYCLIC, wb->start_all_reason);
        // Cleared after the pass, so start-all requests that arrive while it runs are folded into
        // it.
        wb_test_and_clear(wb, WB_START_ALL);
    }
    // Cleared before the pass, unlike the bit above: a kick that comes during the run sets it
    // again and gets a run of its own.
    if (wb_test_and_clear(wb, WB_START_DROPBEHIND)) {
        long nr = wb_dropbehind_dirty(wb);
        if (nr) wrote += run_one(wb, nr, WBW_CYCLIC, WB_REASON_DONTCACHE);
    }
    if (dirty_writeback_interval) {
        unsigned long due = wb->last_old_flush + (unsigned long)dirty_writeback_interval * 10 * HZ / 1000;
        if (!time_before(jiffies, due)) {
            wb->last_old_flush = jiffies;
            long nr = nr_dirty_pages();
            if (nr) wrote += run_one(wb, nr, WBW_PERIODIC | WBW_CYCLIC, WB_REASON_PERIODIC);
        }
    }
    if (wb_over_background_threshold(wb))
        wrote += run_one(wb, WB_WHOLE_PASS, WBW_BACKGROUND | WBW_CYCLIC, WB_REASON_BACKGROUND);
    return wrote;
}

static long wb_do_writeback(bdi_wb* wb) {
    long wrote = 0;
    wb_test_and_set(wb, WB_WRITEBACK_RUNNING);
    while (writeback_work* w = next_work(wb)) {
        wrote += wb_run_work(wb, w);
        finish_work(w);
    }
    wrote += wb_checks(wb);
    wb_test_and_clear(wb, WB_WRITEBACK_RUNNING);
    return wrote;
}

void wb_worker(work_item* item) {
    delayed_work_item* dw = container_of(item, delayed_work_item, work);
    bdi_wb* wb = container_of(dw, bdi_wb, dwork);
    kworker_set_desc("flush-%s", bdi_dev_name(wb->bdi));
    if (kworker_is_rescuer() && wb_test(wb, WB_REGISTERED)) {
        // The emergency worker does a small share and moves on.
        writeback_work w{};
        w.nr_pages = 1024;
        w.sync_mode = WB_SYNC_NONE;
        w.flags = WBW_CYCLIC;
        w.reason = WB_REASON_FORKER_THREAD;
        INIT_LIST_HEAD(&w.list);
        spin_lock(&wb->list_lock);
        if (list_empty(&wb->b_io)) queue_pass(wb, &w, jiffies);
        writeback_unbound_pass(wb, &w);
        spin_unlock(&wb->list_lock);
    } else {
        do {
            wb_do_writeback(wb);
        } while (!list_empty(&wb->work_list));
    }
    // Remaining works are run at once. Otherwise the timer is armed again only while there is
    // dirty I/O, and an interval of 0 turns the periodic wake-ups off.
    if (!list_empty(&wb->work_list))
        dev_writeback_wake_now(wb);
    else if (wb_test(wb, WB_HAS_DIRTY_IO) && dirty_writeback_interval)
        dev_writeback_wake_later(wb);
}

void writeback_wake_flushers(int reason) {
    rcu_read_lock();
    backing_dev_info* bdi;
    list_for_each_entry(bdi, &bdi_list, bdi_list) {
        if (!bdi->tot_write_bandwidth) continue;
        bdi_wb* wb;
        list_for_each_entry(wb, &bdi->wb_list, bdi_node) {
            if (!wb_test(wb, WB_HAS_DIRTY_IO)) continue;
            // At most one start-all request is pending per record.
            if (wb_test(wb, WB_START_ALL) || wb_test_and_set(wb, WB_START_ALL)) continue;
            wb->start_all_reason = reason;
            dev_writeback_wake_now(wb);
        }
    }
    rcu_read_unlock();
}

void filemap_dontcache_kick_writeback(page_cache_mapping* m) {
    if (!m->host) return;
    bdi_wb* wb = inode_to_wb(m->host);
    if (!wb_test(wb, WB_HAS_DIRTY_IO)) return;
    // The plain test first spares an atomic write to the shared state word when a request is
    // already pending.
    if (wb_test(wb, WB_START_DROPBEHIND) || wb_test_and_set(wb, WB_START_DROPBEHIND)) return;
    dev_writeback_wake_now(wb);
}

// ---- synchronous entry points ----

static backing_dev_info* sb_bdi(super_block* sb) {
    return sb->s_bdi ? (backing_dev_info*)sb->s_bdi : &noop_backing_dev_info;
}

static void sb_queue_and_wait(super_block* sb, writeback_work* w, bool skip_if_busy) {
    backing_dev_info* bdi = sb_bdi(sb);
    writeback_done done{ATOMIC_INIT(1), &bdi->wb_waitq, 0, 0};
    w->sb = sb;
    w->done = &done;
    INIT_LIST_HEAD(&w->list);
    // When the work is not queued, nothing raises the count, so the wait below returns
    // immediately. When it is, both the work and done may live on the stack only because this
    // function waits.
    if (!skip_if_busy || !wb_test(&bdi->wb, WB_WRITEBACK_RUNNING)) dev_writeback_queue(&bdi->wb, w);
    writeback_done_wait(&done);
}

static void sb_writeback_nr(super_block* sb, unsigned long nr, int reason, bool skip_if_busy) {
    backing_dev_info* bdi = sb_bdi(sb);
    if (bdi == &noop_backing_dev_info || !wb_test(&bdi->wb, WB_HAS_DIRTY_IO)) return;
    WARN_ON(!rwsem_is_locked(&sb->s_umount));
    writeback_work w{};
    w.nr_pages = (long)min(nr, (unsigned long)WB_WHOLE_PASS);
    w.sync_mode = WB_SYNC_NONE;
    w.flags = WBW_TAGGED;
    w.reason = reason;
    sb_queue_and_wait(sb, &w, skip_if_busy);
}

void sb_writeback_pages(super_block* sb, unsigned long nr, int reason) { sb_writeback_nr(sb, nr, reason, false); }

void sb_writeback_all_dirty(super_block* sb, int reason) {
    sb_writeback_pages(sb, (unsigned long)nr_dirty_pages(), reason);
}

void try_to_writeback_inodes_sb(super_block* sb, int reason) {
    if (!down_read_trylock(&sb->s_umount)) return;
    sb_writeback_nr(sb, (unsigned long)nr_dirty_pages(), reason, true);
    up_read(&sb->s_umount);
}

// Waits for the pages that were under writeback when it started; the
// writeback end takes an inode off the list under the same lock, so an
// inode found there with pages in flight cannot have been freed.
static void wait_sb_inodes(super_block* sb) {
    LIST_HEAD(sync_list);
    // A second sync would find s_inodes_wb emptied by the splice below and return too early, so it
    // has to wait until the first is through.
    mutex_lock(&sb->s_sync_lock);
    unsigned long flags;
    spin_lock_irqsave(&sb->s_inode_wblist_lock, flags);
    list_splice_init(&sb->s_inodes_wb, &sync_list);
    while (!list_empty(&sync_list)) {
        inode* i = list_first_entry(&sync_list, inode, i_wb_link);
        // Put back before the lock is dropped, so a later sync still finds it. Working from the
        // private list keeps inodes that start writeback meanwhile from extending the loop.
        list_move_tail(&i->i_wb_link, &sb->s_inodes_wb);
        if (!inode_pages_tagged(i, CACHE_MARK_WRITEBACK)) continue;
        spin_lock(&i->i_state_lock);
        if (i->i_state_bits & (INODE_NEW | INODE_FREEING | INODE_WILL_FREE)) {
            spin_unlock(&i->i_state_lock);
            continue;
        }
        // The reference keeps the inode alive while both locks are dropped for the wait.
        atomic_inc(&i->i_refs);
        spin_unlock(&i->i_state_lock);
        spin_unlock_irqrestore(&sb->s_inode_wblist_lock, flags);
        // Errors stay recorded in the mapping, so a later fsync can still report them.
        filemap_fdatawait_keep_errors(i->i_mapping);
        cond_resched();
        iput(i);
        spin_lock_irqsave(&sb->s_inode_wblist_lock, flags);
    }
    spin_unlock_irqrestore(&sb->s_inode_wblist_lock, flags);
    mutex_unlock(&sb->s_sync_lock);
}

void sync_inodes_sb(super_block* sb) {
    backing_dev_info* bdi = sb_bdi(sb);
    if (bdi == &noop_backing_dev_info) return;
    // File systems without data-integrity writeback only get a nudge.
    if (sb->s_iflags & SBI_NO_DATA_INTEGRITY) {
        bdi_wb* wb;
        list_for_each_entry(wb, &bdi->wb_list, bdi_node) {
            if (!wb_test(wb, WB_HAS_DIRTY_IO)) continue;
            if (wb_test(wb, WB_START_ALL) || wb_test_and_set(wb, WB_START_ALL)) continue;
            wb->start_all_reason = WB_REASON_SYNC;
            dev_writeback_wake_now(wb);
        }
        return;
    }
    WARN_ON(!rwsem_is_locked(&sb->s_umount));
    writeback_work w{};
    w.nr_pages = WB_WHOLE_PASS;
    w.sync_mode = WB_SYNC_ALL;
    w.flags = WBW_FOR_SYNC;
    w.reason = WB_REASON_SYNC;
    sb_queue_and_wait(sb, &w, false);
    // The work started the writes without waiting for their pages, so the wait happens here and
    // also covers pages sent out earlier by others.
    wait_sb_inodes(sb);
}

void inode_writeback_list_remove(inode* i) {
    if (list_empty(&i->i_io_link)) return;
    bdi_wb* wb = inode_to_wb(i);
    spinlock_guard l(&wb->list_lock);
    spinlock_guard g(&i->i_state_lock);
    i->i_state_bits &= ~INODE_SYNC_QUEUED;
    list_del_init(&i->i_io_link);
    wb_io_lists_depopulated(wb);
}

void sb_inode_wb_list_add(inode* i) {
    if (!list_empty(&i->i_wb_link)) return;
    super_block* sb = i->i_sb;
    spinlock_irqsave_guard g(&sb->s_inode_wblist_lock);
    // Tested again under the lock: two tasks may both have seen the link empty, and adding it
    // twice would corrupt the list.
    if (list_empty(&i->i_wb_link)) list_add_tail(&i->i_wb_link, &sb->s_inodes_wb);
}

void sb_inode_wb_list_del(inode* i) {
    if (list_empty(&i->i_wb_link)) return;
    super_block* sb = i->i_sb;
    spinlock_irqsave_guard g(&sb->s_inode_wblist_lock);
    list_del_init(&i->i_wb_link);
}

// ---- lazily dirtied timestamps ----

static delayed_work_item dirtytime_work;

// Every record holding timestamp-only inodes gets a look; expired ones are
// written by the pass that follows.
static void dirtytime_work_fn(work_item*) {
    rcu_read_lock();
    backing_dev_info* bdi;
    list_for_each_entry(bdi, &bdi_list, bdi_list) {
        bdi_wb* wb;
        list_for_each_entry(wb, &bdi->wb_list, bdi_node) {
            if (!list_empty(&wb->b_dirty_time)) dev_writeback_wake_now(wb);
        }
    }
    rcu_read_unlock();
    // The work arms itself again; with an interval of 0 it stops until the sysctl handler restarts
    // it.
    if (dirtytime_expire_interval) schedule_delayed_work(&dirtytime_work, (unsigned long)dirtytime_expire_interval * HZ);
}

static int dirtytime_interval_handler(const ctl_table* table, int write, void* buffer, size_t* lenp, s64* ppos) {
    int err = proc_dointvec_minmax(table, write, buffer, lenp, ppos);
    if (err || !write) return err;
    // A new interval takes effect at once: the work runs now and arms itself with the new value.
    // Writing 0 cancels it and waits for a run in progress.
    if (dirtytime_expire_interval)
        mod_delayed_work_on(WORK_CPU_UNBOUND, system_wq, &dirtytime_work, 0);
    else
        cancel_delayed_work_sync(&dirtytime_work);
    return 0;
}

static const ctl_table vm_writeback_table[] = {
    {"dirtytime_expire_seconds", &dirtytime_expire_interval, sizeof(int), 0644, dirtytime_interval_handler,
     SYSCTL_ZERO, nullptr, nullptr},
};

static int start_dirtytime_writeback() {
    // Must come before the sysctl is registered, because a write to it may queue or cancel this
    // work.
    INIT_DELAYED_WORK(&dirtytime_work, dirtytime_work_fn);
    schedule_delayed_work(&dirtytime_work, (unsigned long)dirtytime_expire_interval * HZ);
    sysctl_register_or_warn("vm", vm_writeback_table, "vm_writeback_table", 1);
    return 0;
}
fs_initcall(start_dirtytime_writeback);
