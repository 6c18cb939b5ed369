// Scheduler dispatch: what a hardware-queue run hands to the driver (the
// dispatch list, then the scheduler or the software queues), bio merges
// into queued requests, and attaching and detaching schedulers.
#include <orvex/blk-mq.h>
#include <orvex/bug.h>
#include <orvex/errno.h>
#include <orvex/jiffies.h>
#include <orvex/kernel.h>
#include <orvex/sort.h>
#include <orvex/sched.h>
#include <orvex/slab.h>

#include "blk.h"
#include "elevator.h"

// Decides, for each hardware-queue run, which requests go to the driver and from where.
// blk_mq_sched_run makes a pass that empties hw->dispatch first; after that an attached scheduler
// is polled in rounds, a busy queue without one takes single requests from its software queues in
// turn, and otherwise the software queues are drained together. -EAGAIN travels back up when
// requests turn up on hw->dispatch meanwhile, so that they go first. The second half builds
// scheduler tag maps and ties them to a queue; resources are created, attached, detached and freed
// in that order.
void blk_mq_sched_want_restart(hctx* hw) {
    if (READ_ONCE(hw->state) & BLK_MQ_S_SCHED_RESTART) return;
    __atomic_fetch_or(&hw->state, BLK_MQ_S_SCHED_RESTART, __ATOMIC_SEQ_CST);
}

void blk_mq_sched_rerun(hctx* hw) {
    // The flag is cleared before the run, so a mark set again during that run through
    // blk_mq_sched_want_restart is kept. The barrier orders the clear before whatever the run
    // reads.
    __atomic_fetch_and(&hw->state, ~BLK_MQ_S_SCHED_RESTART, __ATOMIC_SEQ_CST);
    smp_mb();
    blk_mq_run_hw_queue(hw, true);
}

void blk_mq_free_requests(list_head* list) {
    while (!list_empty(list)) {
        blk_request* rq = list_first_entry(list, blk_request, queuelist);
        list_del_init(&rq->queuelist);
        blk_mq_free_request(rq);
    }
}

static int sched_rq_cmp(void*, const list_head* a, const list_head* b) {
    hctx* ha = list_entry((list_head*)a, blk_request, queuelist)->mq_hctx;
    hctx* hb = list_entry((list_head*)b, blk_request, queuelist)->mq_hctx;
    // Comparing addresses merely brings the requests of one hardware queue together. list_sort is
    // stable and acts on results above zero, so requests for the same queue keep the order the
    // scheduler gave them.
    return ha > hb;
}

static bool blk_mq_dispatch_hctx_list(list_head* rq_list) {
    // The list must not be empty, as its first entry names the queue. With requests for A, A, B
    // the loop moves the two for A and leaves B for the caller's next call.
    hctx* hw = list_first_entry(rq_list, blk_request, queuelist)->mq_hctx;
    LIST_HEAD(hctx_list);
    blk_request* rq;
    list_head* pos = rq_list->next;
    while (pos != rq_list) {
        rq = list_entry(pos, blk_request, queuelist);
        pos = pos->next;
        if (rq->mq_hctx != hw) break;
        list_move_tail(&rq->queuelist, &hctx_list);
    }
    return blk_mq_dispatch_requests(hw, &hctx_list, false);
}

// One round of scheduler dispatch: 1 dispatched, 0 nothing, -EAGAIN more
// work arrived on the dispatch list.
static int sched_round(hctx* hw) {
    request_queue* q = hw->queue;
    elevator* e = q->elv;
    bool multi_hctxs = false, run_queue = false, dispatched = false, busy = false;
    // A busy queue takes one request per round, so the others stay with the scheduler, where they
    // can still be merged or reordered.
    unsigned max_dispatch = hw->dispatch_busy ? 1 : (unsigned)q->nr_requests;
    unsigned count = 0;
    LIST_HEAD(rq_list);
    do {
        if (e->type->ops.work_pending && !e->type->ops.work_pending(hw)) break;
        if (!list_empty(&hw->dispatch)) {
            busy = true;
            break;
        }
        // The budget is reserved before the request is taken, because this function has no way to
        // give a request back to the scheduler. If no request comes out, the token has to be
        // returned or it would be lost.
        int budget_token = blk_mq_get_dispatch_budget(q);
        if (budget_token < 0) break;
        blk_request* rq = e->type->ops.request_dispatch(hw);
        if (!rq) {
            blk_mq_put_dispatch_budget(q, budget_token);
            // Takes effect only when the round took nothing: the scheduler may be holding work
            // back, so the queues are run again a little later.
            run_queue = true;
            break;
        }
        blk_mq_set_rq_budget_token(rq, budget_token);
        list_add_tail(&rq->queuelist, &rq_list);
        count++;
        if (rq->mq_hctx != hw) multi_hctxs = true;
        // A request that gets no driver tag is already on rq_list and counted, so it is still
        // passed on with the batch; the round just takes no more after it.
        if (!blk_mq_driver_tag_get(rq)) break;
    } while (count < max_dispatch);

    if (!count) {
        if (run_queue) blk_mq_run_hw_queues_later(q, 3);
    } else if (multi_hctxs) {
        // One dispatch call serves one hardware queue, so a mixed batch is sorted and then sent
        // off group by group.
        list_sort(nullptr, &rq_list, sched_rq_cmp);
        do {
            dispatched |= blk_mq_dispatch_hctx_list(&rq_list);
        } while (!list_empty(&rq_list));
    } else {
        dispatched = blk_mq_dispatch_requests(hw, &rq_list, false);
    }
    // Reported even if requests went out above, so that the caller turns to hw->dispatch before
    // asking the scheduler again.
    if (busy) return -EAGAIN;
    return dispatched ? 1 : 0;
}

static int sched_rounds(hctx* hw) {
    unsigned long end = jiffies + HZ;
    int ret;
    do {
        ret = sched_round(hw);
        if (ret != 1) break;
        // After one second, or when another task needs the processor, the loop hands over to a
        // queued run, which picks up the remaining work. ret stays 1, so blk_mq_sched_run does not
        // repeat the pass.
        if (need_resched() || time_is_before_jiffies(end)) {
            blk_mq_hw_queue_run_later(hw, 0);
            break;
        }
    } while (true);
    return ret;
}

static blk_mq_swq* next_ctx(hctx* hw, blk_mq_swq* ctx) {
    // Steps round the ring: with nr_ctx 3, index 1 leads to 2 and index 2 wraps to 0.
    unsigned idx = ctx->index_hw[hw->type];
    if (++idx == hw->nr_ctx) idx = 0;
    return hw->ctxs[idx];
}

static bool ctx_bit_test_clear(hctx* hw, unsigned bit, bool clear) {
    // With shift 3, bit 10 lies in word 10 >> 3 = 1 under the mask 1 << (10 & 7) = 4. The result
    // is the state read before any clearing.
    unsigned long* w = &hw->ctx_map.map[bit >> hw->ctx_map.shift].word;
    unsigned long m = 1ul << (bit & ((1u << hw->ctx_map.shift) - 1));
    bool set = READ_ONCE(*w) & m;
    if (set && clear) __atomic_fetch_and(w, ~m, __ATOMIC_SEQ_CST);
    return set;
}

static blk_request* take_from_ctx(hctx* hw, blk_mq_swq* start) {
    blk_mq_swq* ctx = start;
    for (unsigned n = 0; n < hw->nr_ctx; n++) {
        unsigned bit = ctx->index_hw[hw->type];
        // The bit is only a hint, read without the lock. The list is checked again under
        // ctx->lock, and a bit left over an empty list is cleared.
        if (ctx_bit_test_clear(hw, bit, false)) {
            spinlock_guard g(&ctx->lock);
            list_head* l = &ctx->rq_lists[hw->type];
            if (!list_empty(l)) {
                blk_request* rq = list_first_entry(l, blk_request, queuelist);
                list_del_init(&rq->queuelist);
                // While requests remain the bit has to stay set, or later searches would pass this
                // software queue by.
                if (list_empty(l)) ctx_bit_test_clear(hw, bit, true);
                return rq;
            }
            ctx_bit_test_clear(hw, bit, true);
        }
        ctx = next_ctx(hw, ctx);
    }
    return nullptr;
}

static int dispatch_from_ctx(hctx* hw) {
    request_queue* q = hw->queue;
    LIST_HEAD(rq_list);
    // Resumes where the previous call stopped, so the first software queue is not favoured on each
    // run.
    blk_mq_swq* ctx = hw->dispatch_from ? hw->dispatch_from : hw->ctxs[0];
    int ret = 0;
    do {
        if (!list_empty_careful(&hw->dispatch)) {
            ret = -EAGAIN;
            break;
        }
        if (!sbitmap_any_bit_set(&hw->ctx_map)) break;
        int budget_token = blk_mq_get_dispatch_budget(q);
        if (budget_token < 0) break;
        blk_request* rq = take_from_ctx(hw, ctx);
        if (!rq) {
            blk_mq_put_dispatch_budget(q, budget_token);
            blk_mq_run_hw_queues_later(q, 3);
            break;
        }
        blk_mq_set_rq_budget_token(rq, budget_token);
        list_add(&rq->queuelist, &rq_list);
        // Moves on from the queue the request really came from, which may lie beyond ctx if empty
        // ones were skipped. Each software queue thus gives one request per turn.
        ctx = next_ctx(hw, rq->mq_ctx);
    } while (blk_mq_dispatch_requests(hw, &rq_list, false));
    WRITE_ONCE(hw->dispatch_from, ctx);
    return ret;
}

static void take_all_ctx(hctx* hw, list_head* list) {
    for (unsigned i = 0; i < hw->nr_ctx; i++) {
        blk_mq_swq* ctx = hw->ctxs[i];
        unsigned bit = ctx->index_hw[hw->type];
        // The bit is cleared before the list is taken, so a bit set between the two steps survives
        // and at worst points to an empty list.
        if (!ctx_bit_test_clear(hw, bit, true)) continue;
        spinlock_guard g(&ctx->lock);
        list_splice_tail_init(&ctx->rq_lists[hw->type], list);
    }
}

static int sched_dispatch_pass(hctx* hw) {
    bool need_dispatch = false;
    LIST_HEAD(rq_list);
    if (!list_empty_careful(&hw->dispatch)) {
        spinlock_guard g(&hw->lock);
        list_splice_init(&hw->dispatch, &rq_list);
    }
    if (!list_empty(&rq_list)) {
        blk_mq_sched_want_restart(hw);
        // If the leftovers make no progress, the pass ends without taking new work. The last
        // argument is true where requests carry no budget token yet, and false where one was
        // stored when they were taken.
        if (!blk_mq_dispatch_requests(hw, &rq_list, true)) return 0;
        need_dispatch = true;
    } else {
        need_dispatch = hw->dispatch_busy;
    }
    if (hw->queue->elv) return sched_rounds(hw);
    // After leftovers, or on a busy queue, requests are taken singly, so those the driver cannot
    // accept yet stay in the software queues.
    if (need_dispatch) return dispatch_from_ctx(hw);
    take_all_ctx(hw, &rq_list);
    blk_mq_dispatch_requests(hw, &rq_list, true);
    return 0;
}

void blk_mq_sched_run(hctx* hw) {
    if (blk_mq_hctx_stopped(hw) || blk_queue_quiesced(hw->queue)) return;
    if (sched_dispatch_pass(hw) == -EAGAIN) {
        // Two passes in a row are tried here; after that a queued run takes over, which keeps this
        // caller from looping without end.
        if (sched_dispatch_pass(hw) == -EAGAIN) blk_mq_run_hw_queue(hw, true);
    }
}

bool blk_mq_sched_merge_bio(request_queue* q, bio* b, unsigned nr_segs) {
    elevator* e = q->elv;
    // A scheduler with its own merge hook decides alone; the software queue is not searched even
    // if the hook finds nothing.
    if (e && e->type->ops.bio_merge_try) return e->type->ops.bio_merge_try(q, b, nr_segs);
    blk_mq_swq* ctx = blk_mq_get_ctx(q);
    hctx* hw = blk_mq_map_queue(b->bi_opf, ctx);
    unsigned type = hw->type;
    // A look without the lock spares the common empty case from taking it. A request missed here
    // costs a merge and nothing else.
    if (list_empty_careful(&ctx->rq_lists[type])) return false;
    spinlock_guard g(&ctx->lock);
    return blk_bio_list_merge(q, &ctx->rq_lists[type], b, nr_segs);
}

bool blk_mq_sched_try_insert_merge(request_queue* q, blk_request* rq, list_head* free) {
    if (blk_rq_is_passthrough(rq) || req_op_of(rq) == REQ_OP_FLUSH || req_op_of(rq) == REQ_OP_ZONE_APPEND ||
        req_op_of(rq) == REQ_OP_WRITE_ZEROES)
        return false;
    // Flush and FUA requests carry ordering or durability demands of their own, and started ones
    // may already be with the driver, so none of these may be joined to another.
    if (rq->cmd_flags & (REQ_NOMERGE | REQ_FUA | REQ_PREFLUSH)) return false;
    if (rq->rq_flags & (RQF_STARTED | RQF_FLUSH_SEQ | RQF_SPECIAL_PAYLOAD)) return false;
    return elv_insert_merge(q, rq, free);
}

// ---- scheduler tags and attaching ----

sched_tag_maps* blk_mq_sched_tags_create(blk_tag_set* set, unsigned int nr_hw_queues, unsigned int nr_requests) {
    // Shared tags need a single map for all hardware queues. nr_hw_queues is still recorded in
    // full, so the freeing side works out the number of maps from the flags again.
    unsigned n = blk_mq_is_shared_tags(set->flags) ? 1 : nr_hw_queues;
    auto* et = (sched_tag_maps*)kzalloc(sizeof(sched_tag_maps) + n * sizeof(blk_tag_map*), GFP_KERNEL);
    if (!et) return nullptr;
    et->nr_hw_queues = nr_hw_queues;
    if (blk_mq_is_shared_tags(set->flags)) {
        et->nr_requests = BLK_MQ_SHARED_SCHED_RQS;
        et->tags[0] = blk_mq_request_pool_create(set, ~0u, BLK_MQ_SHARED_SCHED_RQS);
        if (!et->tags[0]) {
            kfree(et);
            return nullptr;
        }
        return et;
    }
    et->nr_requests = nr_requests;
    for (unsigned i = 0; i < n; i++) {
        et->tags[i] = blk_mq_request_pool_create(set, i, nr_requests);
        // Undoes the maps made so far: a failure at i = 2 frees 1 and then 0.
        if (!et->tags[i]) {
            while (i--) blk_mq_request_pool_free(set, et->tags[i], i);
            kfree(et);
            return nullptr;
        }
    }
    return et;
}

void blk_mq_sched_tags_free(sched_tag_maps* et, blk_tag_set* set) {
    if (!et) return;
    unsigned n = blk_mq_is_shared_tags(set->flags) ? 1 : et->nr_hw_queues;
    for (unsigned i = 0; i < n; i++)
        if (et->tags[i]) blk_mq_request_pool_free(set, et->tags[i], blk_mq_is_shared_tags(set->flags) ? ~0u : i);
    kfree(et);
}

int blk_mq_sched_resources_create(request_queue* q, elv_sched_type* e, elv_sched_resources* res,
                                  unsigned int nr_hw_queues) {
    res->et = blk_mq_sched_tags_create(q->tag_set, nr_hw_queues, blk_mq_default_nr_requests(q->tag_set));
    if (!res->et) return -ENOMEM;
    res->data = nullptr;
    if (e->ops.sched_data_alloc) {
        res->data = e->ops.sched_data_alloc(q);
        // An error pointer and null are treated alike. Both fields of res end up null on failure,
        // so the caller has nothing to free.
        if (IS_ERR_OR_NULL(res->data)) {
            res->data = nullptr;
            blk_mq_sched_tags_free(res->et, q->tag_set);
            res->et = nullptr;
            return -ENOMEM;
        }
    }
    return 0;
}

void blk_mq_sched_resources_free(elv_sched_type* e, elv_sched_resources* res, blk_tag_set* set) {
    // Both fields are nulled afterwards, which makes a second call do nothing.
    if (res->data && e && e->ops.sched_data_free) e->ops.sched_data_free(res->data);
    res->data = nullptr;
    blk_mq_sched_tags_free(res->et, set);
    res->et = nullptr;
}

int blk_mq_sched_attach(request_queue* q, elv_sched_type* e, elv_sched_resources* res) {
    // The elevator borrows the tag maps in res->et; no failure path here frees them, so they
    // remain the caller's.
    elevator* eq = elevator_alloc(q, e, res->et);
    if (!eq) return -ENOMEM;
    q->nr_requests = res->et->nr_requests;
    bool shared = blk_mq_is_shared_tags(q->tag_set->flags);
    if (shared) {
        q->sched_shared_tags = res->et;
        sbitmap_queue_resize(&res->et->tags[0]->bitmap_tags, res->et->nr_requests - q->tag_set->reserved_tags);
    }
    for (unsigned i = 0; i < q->nr_hw_queues; i++)
        q->queue_hw_ctx[i]->sched_tags = shared ? res->et->tags[0] : res->et->tags[i];
    // sched_tags are in place before this call, so the scheduler can already use them while it
    // sets itself up.
    int ret = e->ops.sched_init(q, eq);
    if (ret) {
        for (unsigned i = 0; i < q->nr_hw_queues; i++) q->queue_hw_ctx[i]->sched_tags = nullptr;
        q->sched_shared_tags = nullptr;
        kobject_put(&eq->kobj);
        q->elv = nullptr;
        return ret;
    }
    if (e->ops.hctx_init) {
        for (unsigned i = 0; i < q->nr_hw_queues; i++) {
            ret = e->ops.hctx_init(q->queue_hw_ctx[i], i);
            if (ret) {
                // Detaching undoes the queues initialised so far as well as sched_init. The
                // reference is dropped after it, because detaching still reads and writes eq.
                blk_mq_sched_detach(q, eq);
                kobject_put(&eq->kobj);
                return ret;
            }
        }
    }
    return 0;
}

void blk_mq_sched_detach(request_queue* q, elevator* e) {
    for (unsigned i = 0; i < q->nr_hw_queues; i++) {
        hctx* hw = q->queue_hw_ctx[i];
        // sched_data tells whether a queue was set up, so a half-finished attach can be undone
        // too.
        if (e->type->ops.hctx_exit && hw->sched_data) {
            e->type->ops.hctx_exit(hw, i);
            hw->sched_data = nullptr;
        }
    }
    // Runs after the per-queue exits, which may still need the scheduler-wide data. Neither the
    // tag maps nor the reference on e are released here.
    if (e->type->ops.sched_exit) e->type->ops.sched_exit(e);
    for (unsigned i = 0; i < q->nr_hw_queues; i++) q->queue_hw_ctx[i]->sched_tags = nullptr;
    q->sched_shared_tags = nullptr;
    e->flags |= ELEVATOR_FLAG_DYING;
    q->elv = nullptr;
}
