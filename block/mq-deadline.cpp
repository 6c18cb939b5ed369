// The mq-deadline scheduler: requests sorted by sector per direction and
// priority class, served in batches, with expiry times, read preference
// bounded by the writes-starved limit, and aging of lower classes.
#include <orvex/blk-mq.h>
#include <orvex/bug.h>
#include <orvex/errno.h>
#include <orvex/init.h>
#include <orvex/iocontext.h>
#include <orvex/jiffies.h>
#include <orvex/kernel.h>
#include <orvex/kstrtox.h>
#include <orvex/printk.h>
#include <orvex/slab.h>
#include <orvex/sysfs.h>

#include "blk.h"
#include "elevator.h"

// Schedules block requests for a queue through the mq_deadline operations table. An inserted
// request is tied to the entry of its priority class and normally sits in two structures there, a
// tree ordered by sector and a list ordered by arrival. dd_pick_request later takes one from
// either, while the merge hooks keep both consistent as requests grow or are absorbed. One dd_data
// per queue holds this state, and its lock guards insertion, dispatch and bio merging. Completions
// are counted without that lock, and the gap between inserted and completed tells the picker
// whether a class is still busy.
enum { DD_READ = 0, DD_WRITE = 1, DD_DIR_COUNT = 2 };
enum { DD_RT_PRIO = 0, DD_BE_PRIO = 1, DD_IDLE_PRIO = 2, DD_PRIO_COUNT = 3 };

struct dd_stats {
    u32 inserted, merged, dispatched;
    // Atomic because dd_request_done raises it without holding the lock.
    atomic_t completed;
};

struct dd_prio_entry {
    rb_tree_root sort_list[DD_DIR_COUNT];
    list_head fifo_list[DD_DIR_COUNT];
    // Start sector of the request last dispatched in each direction; the next search in sector
    // order begins here.
    sector_t latest_pos[DD_DIR_COUNT];
    dd_stats stats;
};

struct dd_data {
    // Requests inserted at the head wait here, outside the trees and FIFO lists, and are served
    // before everything else.
    list_head dispatch;
    dd_prio_entry per_prio[DD_PRIO_COUNT];
    int last_dir;
    // Requests handed out in the current batch, compared with fifo_batch.
    unsigned int batching;
    // How often reads were chosen while writes were waiting, compared with writes_starved.
    unsigned int starved;
    // In jiffies, since it is added directly to the current tick count.
    int fifo_expire[DD_DIR_COUNT];
    int fifo_batch;
    int writes_starved;
    int front_merges;
    u32 prio_aging_expire;
    spinlock_t lock;
};

// Indexed by I/O priority class number; the first slot, class none, is served as best effort.
static const u8 ioprio_class_to_prio[] = {DD_BE_PRIO, DD_RT_PRIO, DD_BE_PRIO, DD_IDLE_PRIO};

static unsigned dd_rq_ioclass(const blk_request* rq) {
    // A request without a bio counts as class 0 and so lands in best effort.
    return rq->bio_first ? ioprio_class_of(rq->bio_first->bi_ioprio) : 0;
}
// Class numbers beyond the four table slots fall back to best effort instead of indexing past its
// end.
static unsigned dd_class_index(unsigned cls) { return cls < 4 ? ioprio_class_to_prio[cls] : DD_BE_PRIO; }
static int rq_dir(const blk_request* rq) { return op_is_write(rq->cmd_flags) ? DD_WRITE : DD_READ; }

// Requests queued in an entry: inserted minus completed.
static u32 dd_queued(dd_data* dd, unsigned prio) {
    const dd_stats* s = &dd->per_prio[prio].stats;
    // Unsigned subtraction stays correct after the counters wrap: inserted 2 and completed
    // 0xfffffffe give 4. Requests dispatched but not yet completed are included, which
    // dd_pick_request depends on.
    return s->inserted - (u32)atomic_read(&s->completed);
}

// The request with the lowest start at or after pos.
static blk_request* deadline_from_pos(dd_prio_entry* per_prio, int dir, sector_t pos) {
    rb_tree_node* node = per_prio->sort_list[dir].rb_node;
    blk_request* res = nullptr;
    while (node) {
        blk_request* rq = rb_entry(node, blk_request, rb_node);
        // A match is kept while the search goes left for a smaller one. With sectors 10, 20 and 30
        // and pos 15, node 20 is kept, 10 is too low, and 20 is returned.
        if (blk_rq_pos(rq) >= pos) {
            res = rq;
            node = node->rb_left;
        } else {
            node = node->rb_right;
        }
    }
    return res;
}

static void deadline_remove_request(request_queue* q, dd_prio_entry* per_prio, blk_request* rq) {
    list_del_init(&rq->queuelist);
    // Only requests that were put in the tree may be erased from it.
    if (!RB_EMPTY_NODE(&rq->rb_node)) elv_rb_del(&per_prio->sort_list[rq_dir(rq)], rq);
    elv_rqhash_del(q, rq);
    // The cached merge hint must not keep pointing at a request that is leaving the scheduler.
    if (q->last_merge == rq) q->last_merge = nullptr;
}

static bool deadline_check_fifo(dd_prio_entry* per_prio, int dir) {
    if (list_empty(&per_prio->fifo_list[dir])) return false;
    blk_request* rq = list_first_entry(&per_prio->fifo_list[dir], blk_request, queuelist);
    // Only the oldest request is tested. time_before copes with jiffies wrapping, and a deadline
    // equal to now counts as expired.
    return !time_before(jiffies, (unsigned long)rq->fifo_time);
}

// Continues the running batch if possible, otherwise picks a direction and starts a new one.
// Returns null when nothing is queued or when the chosen request was inserted after latest_start.
static blk_request* dd_dispatch_from(dd_data* dd, dd_prio_entry* per_prio, unsigned long latest_start) {
    request_queue* q = nullptr;
    blk_request* rq = deadline_from_pos(per_prio, dd->last_dir, per_prio->latest_pos[dd->last_dir]);
    if (rq && dd->batching < (unsigned)dd->fifo_batch) goto dispatch;

    {
        // The braces keep next_rq out of scope at the dispatch label, because C++ forbids a goto
        // past its initialisation.
        int dir;
        if (!list_empty(&per_prio->fifo_list[DD_READ])) {
            BUG_ON(RB_EMPTY_ROOT(&per_prio->sort_list[DD_READ]));
            // starved rises only when both directions have work. With writes_starved at 2 it
            // passes the test at 0 and 1, so reads win twice; at 2 the writes get their turn and
            // the count restarts.
            if (!list_empty(&per_prio->fifo_list[DD_WRITE]) && dd->starved++ >= (unsigned)dd->writes_starved)
                goto dispatch_writes;
            dir = DD_READ;
            goto dispatch_find_request;
        }
        if (!list_empty(&per_prio->fifo_list[DD_WRITE])) {
        dispatch_writes:
            BUG_ON(RB_EMPTY_ROOT(&per_prio->sort_list[DD_WRITE]));
            dd->starved = 0;
            dir = DD_WRITE;
            goto dispatch_find_request;
        }
        return nullptr;
    dispatch_find_request:
        blk_request* next_rq = deadline_from_pos(per_prio, dir, per_prio->latest_pos[dir]);
        // An expired head, or no request at or beyond the last position, restarts from the oldest
        // request; otherwise the batch goes on in sector order.
        if (deadline_check_fifo(per_prio, dir) || !next_rq)
            rq = list_first_entry(&per_prio->fifo_list[dir], blk_request, queuelist);
        else
            rq = next_rq;
        dd->last_dir = dir;
        // The increment at dispatch makes this request the first of its batch, so a fifo_batch of
        // 16 allows 16 requests before a new choice.
        dd->batching = 0;
    }
dispatch:
    {
        // Recovers the insertion time from the deadline: a read inserted at tick 1000 with an
        // expiry of 500 has fifo_time 1500, and 1500 - 500 = 1000.
        unsigned long started = (unsigned long)rq->fifo_time - (unsigned long)dd->fifo_expire[rq_dir(rq)];
        if (time_after(started, latest_start)) return nullptr;
    }
    dd->batching++;
    q = rq->q;
    deadline_remove_request(q, per_prio, rq);
    {
        dd_prio_entry* pp = &dd->per_prio[dd_class_index(dd_rq_ioclass(rq))];
        pp->latest_pos[rq_dir(rq)] = blk_rq_pos(rq);
        pp->stats.dispatched++;
    }
    rq->rq_flags |= RQF_STARTED;
    return rq;
}

static blk_request* dd_pick_request(hctx* hw) {
    dd_data* dd = (dd_data*)hw->queue->elv->elevator_data;
    unsigned long now = jiffies;
    spinlock_guard g(&dd->lock);
    // These requests are in no tree, so unlinking them from the list is enough.
    if (!list_empty(&dd->dispatch)) {
        blk_request* rq = list_first_entry(&dd->dispatch, blk_request, queuelist);
        list_del_init(&rq->queuelist);
        dd_prio_entry* pp = &dd->per_prio[dd_class_index(dd_rq_ioclass(rq))];
        pp->stats.dispatched++;
        rq->rq_flags |= RQF_STARTED;
        return rq;
    }
    int busy = 0;
    for (unsigned p = 0; p < DD_PRIO_COUNT; p++)
        if (dd_queued(dd, p)) busy++;
    // Aging matters only when classes compete. Lower classes then get a first chance, but only
    // with requests at least prio_aging_expire ticks old; real time is left out because it already
    // goes first below.
    if (busy >= 2) {
        unsigned long latest = now - dd->prio_aging_expire;
        for (unsigned p = DD_BE_PRIO; p < DD_PRIO_COUNT; p++)
            if (blk_request* rq = dd_dispatch_from(dd, &dd->per_prio[p], latest)) return rq;
    }
    for (unsigned p = 0; p < DD_PRIO_COUNT; p++) {
        blk_request* rq = dd_dispatch_from(dd, &dd->per_prio[p], now);
        // Stops at the first class that has work, even if it yields no request now. One real-time
        // request still in flight keeps dd_queued at 1 and so holds back best effort, except
        // through aging.
        if (rq || dd_queued(dd, p)) return rq;
    }
    return nullptr;
}

static void dd_insert_one(hctx* hw, blk_request* rq, unsigned flags, list_head* free) {
    request_queue* q = hw->queue;
    dd_data* dd = (dd_data*)q->elv->elevator_data;
    int dir = rq_dir(rq);
    unsigned prio = dd_class_index(dd_rq_ioclass(rq));
    dd_prio_entry* per_prio = &dd->per_prio[prio];
    // Counted once per request, even if it is inserted again. The stored entry lets
    // dd_request_done credit the same class.
    if (!rq->elv_priv[0]) {
        per_prio->stats.inserted++;
        rq->elv_priv[0] = per_prio;
    }
    // When the request merges into a queued one there is nothing left to queue; requests to be
    // released are gathered on free.
    if (blk_mq_sched_try_insert_merge(q, rq, free)) return;
    if (flags & BLK_MQ_INSERT_AT_HEAD) {
        // Adding at the front means that later head insertions are served before earlier ones.
        list_add(&rq->queuelist, &dd->dispatch);
        rq->fifo_time = jiffies;
        return;
    }
    elv_rb_add(&per_prio->sort_list[dir], rq);
    if (rq_may_merge(rq)) {
        // Makes the request findable for back merges; dd_front_merge_candidate uses the tree
        // instead.
        elv_rqhash_add(q, rq);
        if (!q->last_merge) q->last_merge = rq;
    }
    rq->fifo_time = jiffies + (unsigned long)dd->fifo_expire[dir];
    list_add_tail(&rq->queuelist, &per_prio->fifo_list[dir]);
}

static void dd_insert_batch(hctx* hw, list_head* list, unsigned flags) {
    dd_data* dd = (dd_data*)hw->queue->elv->elevator_data;
    LIST_HEAD(free);
    {
        spinlock_guard g(&dd->lock);
        while (!list_empty(list)) {
            blk_request* rq = list_first_entry(list, blk_request, queuelist);
            list_del_init(&rq->queuelist);
            dd_insert_one(hw, rq, flags, &free);
        }
    }
    // Done after the lock is dropped, so the freeing work does not lengthen the locked section.
    blk_mq_free_requests(&free);
}

static bool dd_work_pending(hctx* hw) {
    dd_data* dd = (dd_data*)hw->queue->elv->elevator_data;
    // Runs without the lock, so the answer is only a momentary hint; dd_pick_request decides again
    // under the lock.
    if (!list_empty_careful(&dd->dispatch)) return true;
    for (auto& pp : dd->per_prio)
        if (!list_empty_careful(&pp.fifo_list[DD_READ]) || !list_empty_careful(&pp.fifo_list[DD_WRITE])) return true;
    return false;
}

// Null marks a request as not yet counted, so one that finishes without ever being inserted does
// not raise completed.
static void dd_request_init(blk_request* rq) { rq->elv_priv[0] = nullptr; }

static void dd_request_done(blk_request* rq) {
    if (auto* pp = (dd_prio_entry*)rq->elv_priv[0]) atomic_inc(&pp->stats.completed);
}

static bool dd_merge_bio(request_queue* q, bio* b, unsigned nr_segs) {
    dd_data* dd = (dd_data*)q->elv->elevator_data;
    blk_request* free = nullptr;
    bool ret;
    {
        spinlock_guard g(&dd->lock);
        ret = blk_mq_sched_try_merge(q, b, nr_segs, &free);
    }
    // The request emptied by the merge is released only after dd->lock is dropped.
    if (free) blk_mq_free_request(free);
    return ret;
}

static int dd_front_merge_candidate(request_queue* q, blk_request** rq, bio* b) {
    dd_data* dd = (dd_data*)q->elv->elevator_data;
    if (!dd->front_merges) return ELEVATOR_NO_MERGE;
    unsigned prio = dd_class_index(ioprio_class_of(b->bi_ioprio));
    dd_prio_entry* pp = &dd->per_prio[prio];
    // A front merge fits when the bio ends where a request starts: a bio covering sectors 100 to
    // 107 has end sector 108 and looks for a request at 108. Only the bio's own class and
    // direction are searched.
    sector_t sector = bio_end_sector(b);
    blk_request* r = elv_rb_find(&pp->sort_list[bio_data_dir_write(b) ? DD_WRITE : DD_READ], sector);
    if (r) {
        BUG_ON(sector != blk_rq_pos(r));
        if (elv_bio_merge_ok(r, b)) {
            *rq = r;
            return blk_discard_mergable(r) ? ELEVATOR_DISCARD_MERGE : ELEVATOR_FRONT_MERGE;
        }
    }
    return ELEVATOR_NO_MERGE;
}

static void dd_after_front_merge(request_queue* q, blk_request* rq, int type) {
    dd_data* dd = (dd_data*)q->elv->elevator_data;
    // Only a front merge moves the start sector, which is the tree's sort key, so the request is
    // taken out and added again at its new place.
    if (type != ELEVATOR_FRONT_MERGE) return;
    dd_prio_entry* pp = &dd->per_prio[dd_class_index(dd_rq_ioclass(rq))];
    rb_tree_root* root = &pp->sort_list[rq_dir(rq)];
    elv_rb_del(root, rq);
    elv_rb_add(root, rq);
}

static void dd_absorb_request(request_queue* q, blk_request* rq, blk_request* absorbed) {
    dd_data* dd = (dd_data*)q->elv->elevator_data;
    dd_prio_entry* pp = &dd->per_prio[dd_class_index(dd_rq_ioclass(absorbed))];
    pp->stats.merged++;
    if (!list_empty(&rq->queuelist) && !list_empty(&absorbed->queuelist)) {
        // The surviving request inherits the earlier deadline. If rq expires at 900 and absorbed
        // at 700, rq moves next to absorbed in the FIFO and takes 700, which keeps the list in
        // deadline order once absorbed is removed.
        if (time_before((unsigned long)absorbed->fifo_time, (unsigned long)rq->fifo_time)) {
            list_move(&rq->queuelist, &absorbed->queuelist);
            rq->fifo_time = absorbed->fifo_time;
        }
    }
    deadline_remove_request(q, pp, absorbed);
}

static void dd_apply_async_depth(request_queue* q) {
    for (unsigned i = 0; i < q->nr_hw_queues; i++) {
        hctx* hw = q->queue_hw_ctx[i];
        // Tells the tag bitmap the smallest depth that dd_cap_depth will ask for, so its wakeup
        // batching suits that limit. It has to run again whenever async_depth changes.
        if (hw->sched_tags) sbitmap_queue_min_shallow_depth(&hw->sched_tags->bitmap_tags, q->async_depth);
    }
}

static void dd_cap_depth(u32 opf, blk_mq_alloc_params* data) {
    // Synchronous reads may use all scheduler tags; writes and asynchronous reads are held to
    // async_depth so they cannot take every tag.
    if (!op_is_write(opf) && op_is_sync(opf)) return;
    data->shallow_depth = data->q->async_depth;
}

static int dd_setup(request_queue* q, elevator* e) {
    // Zeroed memory gives the counters and positions their starting values, but list heads must
    // still be initialised to point to themselves.
    auto* dd = (dd_data*)kzalloc_node(sizeof(dd_data), GFP_KERNEL, q->node);
    if (!dd) return -ENOMEM;
    e->elevator_data = dd;
    INIT_LIST_HEAD(&dd->dispatch);
    for (auto& pp : dd->per_prio) {
        for (int d = 0; d < DD_DIR_COUNT; d++) {
            INIT_LIST_HEAD(&pp.fifo_list[d]);
            pp.sort_list[d] = RB_ROOT;
        }
    }
    dd->fifo_expire[DD_READ] = 500;
    dd->fifo_expire[DD_WRITE] = 5000;
    dd->writes_starved = 2;
    dd->front_merges = 1;
    dd->last_dir = DD_WRITE;
    dd->fifo_batch = 16;
    dd->prio_aging_expire = 10000;
    spin_lock_init(&dd->lock);
    // One dd_data serves all hardware queues of q, so dispatch is marked as single-queue.
    blk_queue_flag_set(QUEUE_FLAG_SQ_SCHED, q);
    q->elv = e;
    // Must be set before dd_apply_async_depth, which reads it.
    q->async_depth = (unsigned)q->nr_requests;
    dd_apply_async_depth(q);
    return 0;
}

static void dd_teardown(elevator* e) {
    dd_data* dd = (dd_data*)e->elevator_data;
    for (unsigned p = 0; p < DD_PRIO_COUNT; p++) {
        dd_prio_entry* pp = &dd->per_prio[p];
        // By now the queue should be drained: leftover requests or unequal inserted and completed
        // counts raise a warning, and the data is freed regardless.
        WARN_ON_ONCE(!list_empty(&pp->fifo_list[DD_READ]));
        WARN_ON_ONCE(!list_empty(&pp->fifo_list[DD_WRITE]));
        if (pp->stats.inserted != (u32)atomic_read(&pp->stats.completed))
            WARN_ONCE(1, "statistics for priority %d: i %u m %u d %u c %u\n", p, pp->stats.inserted,
                      pp->stats.merged, pp->stats.dispatched, (u32)atomic_read(&pp->stats.completed));
    }
    kfree(dd);
}

// ---- tunables ----

static ssize_t dd_show_int(int v, char* page) { return sysfs_emit(page, "%d\n", v); }

// Generates the sysfs show and store pair for one field. Out-of-range input is clamped, not
// refused: writing 5 to front_merges stores 1. Text that does not parse returns the kstrtoint
// error and leaves the field alone.
#define DD_ATTR(name, field, lo, hi)                                                      \
    static ssize_t dd_##name##_show(elevator* e, char* page) {                            \
        return dd_show_int((int)((dd_data*)e->elevator_data)->field, page);                \
    }                                                                                     \
    static ssize_t dd_##name##_store(elevator* e, const char* page, size_t count) {       \
        int v;                                                                            \
        int err = kstrtoint(page, 0, &v);                                                 \
        if (err) return err;                                                              \
        if (v < (lo)) v = (lo);                                                           \
        if (v > (hi)) v = (hi);                                                           \
        ((dd_data*)e->elevator_data)->field = (__typeof__(((dd_data*)0)->field))v;        \
        return (ssize_t)count;                                                            \
    }
// Expiry values are read and written in jiffies, without conversion. Only writes_starved accepts
// negative numbers, which the unsigned comparison at dispatch treats as very large limits.
DD_ATTR(read_expire, fifo_expire[DD_READ], 0, 0x7fffffff)
DD_ATTR(write_expire, fifo_expire[DD_WRITE], 0, 0x7fffffff)
DD_ATTR(writes_starved, writes_starved, (int)0x80000000, 0x7fffffff)
DD_ATTR(front_merges, front_merges, 0, 1)
DD_ATTR(fifo_batch, fifo_batch, 0, 0x7fffffff)
DD_ATTR(prio_aging_expire, prio_aging_expire, 0, 0x7fffffff)

#define DD_ENTRY(name) {{#name, 0644}, dd_##name##_show, dd_##name##_store}
static const elv_fs_entry deadline_attrs[] = {
    DD_ENTRY(read_expire), DD_ENTRY(write_expire), DD_ENTRY(writes_starved),
    DD_ENTRY(front_merges), DD_ENTRY(fifo_batch), DD_ENTRY(prio_aging_expire),
    {{nullptr, 0}, nullptr, nullptr},
};

static elv_sched_type mq_deadline = {
    .icq_cache = nullptr,
    .ops =
        {
            .sched_init = dd_setup,
            .sched_exit = dd_teardown,
            .depth_changed = dd_apply_async_depth,
            .bio_merge_try = dd_merge_bio,
            .merge_candidate = dd_front_merge_candidate,
            .request_was_merged = dd_after_front_merge,
            .requests_were_merged = dd_absorb_request,
            .depth_limit = dd_cap_depth,
            .request_prepare = dd_request_init,
            .request_finish = dd_request_done,
            .requests_insert = dd_insert_batch,
            .request_dispatch = dd_pick_request,
            .work_pending = dd_work_pending,
            .request_before = elv_rb_former_request,
            .request_after = elv_rb_latter_request,
        },
    .icq_size = 0,
    .icq_align = 0,
    .elevator_attrs = deadline_attrs,
    .elevator_name = "mq-deadline",
    .elevator_alias = "deadline",
};

static int __init deadline_init() { return elv_register(&mq_deadline); }
subsys_initcall(deadline_init);
