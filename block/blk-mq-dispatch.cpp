// Hardware-queue dispatch: bios become requests that go to the task's
// plug, a software queue, the scheduler or the dispatch list; hardware
// queues run at once or from "kblockd"; requests reach the driver under
// its budget and a driver tag; plugs are flushed and queues quiesced.
#include <orvex/blk-mq.h>
#include <orvex/bug.h>
#include <orvex/errno.h>
#include <orvex/interrupt.h>
#include <orvex/jiffies.h>
#include <orvex/kernel.h>
#include <orvex/sched.h>

#include "blk.h"
#include "elevator.h"

bool blk_mq_hctx_stopped(const hctx* hw) { return READ_ONCE(hw->state) & BLK_MQ_S_STOPPED; }

// Removes a delayed run that is still waiting and then sets the bit. While it is set,
// blk_mq_hw_queue_run_later refuses to queue new runs.
void blk_mq_stop_hw_queue(hctx* hw) {
    cancel_delayed_work(&hw->run_work);
    __atomic_fetch_or(&hw->state, BLK_MQ_S_STOPPED, __ATOMIC_SEQ_CST);
}

void blk_mq_start_stopped_hw_queues(request_queue* q, bool async) {
    for (unsigned i = 0; i < q->nr_hw_queues; i++) {
        hctx* hw = q->queue_hw_ctx[i];
        if (!blk_mq_hctx_stopped(hw)) continue;
        // The bit must be cleared before the run, since an asynchronous run of a stopped queue is
        // dropped.
        __atomic_fetch_and(&hw->state, ~BLK_MQ_S_STOPPED, __ATOMIC_SEQ_CST);
        blk_mq_run_hw_queue(hw, async);
    }
}

// ---- dispatch protection ----

void blk_mq_dispatch_protect_enter(hctx* hw, int* idx) {
    // A driver marked as blocking may sleep while dispatching, which plain RCU does not allow, so
    // it uses SRCU. idx is written only in that case and must go back unchanged to the exit call.
    if (hw->flags & BLK_MQ_F_BLOCKING)
        *idx = srcu_read_lock(hw->queue->tag_set->srcu);
    else
        rcu_read_lock();
}

void blk_mq_dispatch_protect_exit(hctx* hw, int idx) {
    if (hw->flags & BLK_MQ_F_BLOCKING)
        srcu_read_unlock(hw->queue->tag_set->srcu, idx);
    else
        rcu_read_unlock();
}

// Holds the read section for a scope, so that early returns and jumps out of the scope also leave
// it. blk_mq_quiesce_wait waits for these sections.
struct dispatch_protect_guard {
    hctx* hw;
    int idx = 0;
    explicit dispatch_protect_guard(hctx* h) : hw(h) { blk_mq_dispatch_protect_enter(hw, &idx); }
    ~dispatch_protect_guard() { blk_mq_dispatch_protect_exit(hw, idx); }
};

// Weighted average in which the past counts 7/8, in integer steps. Repeated busy results go 0, 2,
// 3, 4 and so on up to 9, where (63 + 16) / 8 stays at 9. From 3, idle results go 2, 1, 0. Any
// non-zero value steers requests away from direct issue.
void blk_mq_update_dispatch_busy(hctx* hw, bool busy) {
    unsigned int ewma = hw->dispatch_busy;
    if (!ewma && !busy) return;
    ewma *= 7;
    if (busy) ewma += 16;
    ewma /= 8;
    hw->dispatch_busy = ewma;
}

// ---- inserting ----

void blk_mq_dispatch_list_add(blk_request* rq, bool at_head) {
    hctx* hw = rq->mq_hctx;
    spinlock_guard g(&hw->lock);
    if (at_head)
        list_add(&rq->queuelist, &hw->dispatch);
    else
        list_add_tail(&rq->queuelist, &hw->dispatch);
}

static void blk_mq_ctx_mark_pending(hctx* hw, blk_mq_swq* ctx) {
    // Finds the context's bit in the map. With a shift of 6, bit 70 is bit 6 of word 1.
    unsigned bit = ctx->index_hw[hw->type];
    unsigned long* w = &hw->ctx_map.map[bit >> hw->ctx_map.shift].word;
    __atomic_fetch_or(w, 1ul << (bit & ((1u << hw->ctx_map.shift) - 1)), __ATOMIC_SEQ_CST);
}

// Chooses where a request waits. Passthrough and flush requests go straight to the dispatch list,
// past any scheduler. Others go to the scheduler if there is one, or else to the software queue of
// their context. The caller must run the hardware queue afterwards.
void blk_mq_request_insert(blk_request* rq, bool at_head) {
    request_queue* q = rq->q;
    hctx* hw = rq->mq_hctx;
    blk_mq_swq* ctx = rq->mq_ctx;
    if (blk_rq_is_passthrough(rq)) {
        blk_mq_dispatch_list_add(rq, at_head);
    } else if (req_op_of(rq) == REQ_OP_FLUSH) {
        blk_mq_dispatch_list_add(rq, true);
    } else if (q->elv) {
        // Under a scheduler the driver tag is taken only at dispatch. A request that waits here
        // with one would keep it from others.
        WARN_ON_ONCE(rq->tag != BLK_MQ_NO_TAG);
        LIST_HEAD(list);
        list_add(&rq->queuelist, &list);
        q->elv->type->ops.requests_insert(hw, &list, at_head ? BLK_MQ_INSERT_AT_HEAD : 0);
    } else {
        spinlock_guard g(&ctx->lock);
        if (at_head)
            list_add(&rq->queuelist, &ctx->rq_lists[hw->type]);
        else
            list_add_tail(&rq->queuelist, &ctx->rq_lists[hw->type]);
        // Set under the same lock as the list change. Without the bit, blk_mq_hctx_has_pending
        // would not see the request and no run would start.
        blk_mq_ctx_mark_pending(hw, ctx);
    }
}

// ---- running hardware queues ----

bool blk_mq_hctx_has_pending(hctx* hw) {
    return !list_empty(&hw->dispatch) || sbitmap_any_bit_set(&hw->ctx_map) ||
           (hw->queue->elv && hw->queue->elv->type->ops.work_pending &&
            hw->queue->elv->type->ops.work_pending(hw));
}

void blk_mq_run_work_fn(work_item* work) {
    hctx* hw = container_of(work, hctx, run_work.work);
    dispatch_protect_guard g(hw);
    blk_mq_sched_run(hw);
}

void blk_mq_hw_queue_run_later(hctx* hw, unsigned long msecs) {
    if (blk_mq_hctx_stopped(hw)) return;
    kblockd_queue_delayed_work(0, &hw->run_work, msecs_to_jiffies(msecs));
}

void blk_mq_run_hw_queue(hctx* hw, bool async) {
    // A direct run calls into the driver from this context, so interrupt handlers must ask for an
    // asynchronous one.
    WARN_ON_ONCE(!async && in_interrupt());
    bool need_run;
    {
        dispatch_protect_guard g(hw);
        need_run = !blk_queue_quiesced(hw->queue) && blk_mq_hctx_has_pending(hw);
    }
    // The two tests are not one atomic look, and the queue may be unquiesced or get work in
    // between. Before giving up, both are read again with local interrupts off, so that no handler
    // on this CPU comes between them.
    if (!need_run) {
        unsigned long flags = arch_local_irq_save();
        need_run = !blk_queue_quiesced(hw->queue) && blk_mq_hctx_has_pending(hw);
        arch_local_irq_restore(flags);
        if (!need_run) return;
    }
    // A queue that CPU 0 does not serve is not run from here but handed to its work item with no
    // delay.
    if (async || !(hw->cpumask & 1)) {
        blk_mq_hw_queue_run_later(hw, 0);
        return;
    }
    // The first guard ended with its block, so the dispatch itself needs a new one.
    dispatch_protect_guard g(hw);
    blk_mq_sched_run(hw);
}

static hctx* blk_mq_sq_preferred(request_queue* q) {
    hctx* hw = blk_mq_map_queue(0, blk_mq_get_ctx(q));
    hw = q->queue_ctx->hctxs[HCTX_TYPE_DEFAULT];
    // Null makes the callers' test true for every queue, so a stopped default queue does not keep
    // the others from running.
    return blk_mq_hctx_stopped(hw) ? nullptr : hw;
}

void blk_mq_run_hw_queues(request_queue* q, bool async) {
    hctx* sq = blk_queue_flag_test(QUEUE_FLAG_SQ_SCHED, q) ? blk_mq_sq_preferred(q) : nullptr;
    for (unsigned i = 0; i < q->nr_hw_queues; i++) {
        hctx* hw = q->queue_hw_ctx[i];
        if (blk_mq_hctx_stopped(hw)) continue;
        // With a single-queue scheduler one run serves the scheduler for all. Queues with
        // leftovers on their own dispatch list must still run, because no other queue looks at
        // that list.
        if (!sq || sq == hw || !list_empty(&hw->dispatch)) blk_mq_run_hw_queue(hw, async);
    }
}

void blk_mq_run_hw_queues_later(request_queue* q, unsigned long msecs) {
    hctx* sq = blk_queue_flag_test(QUEUE_FLAG_SQ_SCHED, q) ? blk_mq_sq_preferred(q) : nullptr;
    for (unsigned i = 0; i < q->nr_hw_queues; i++) {
        hctx* hw = q->queue_hw_ctx[i];
        if (blk_mq_hctx_stopped(hw)) continue;
        // A run is already on its way, so its timer is left alone.
        if (work_pending(&hw->run_work.work)) continue;
        if (!sq || sq == hw || !list_empty(&hw->dispatch)) blk_mq_hw_queue_run_later(hw, msecs);
    }
}

// ---- tags and budgets at dispatch ----

void blk_mq_put_driver_tag(blk_request* rq) {
    // Without an internal tag the driver tag is the request's only tag and has to stay until the
    // request is freed. With a scheduler it can be given back early and taken again at the next
    // dispatch.
    if (rq->tag == BLK_MQ_NO_TAG || rq->internal_tag == BLK_MQ_NO_TAG) return;
    hctx* hw = rq->mq_hctx;
    if (hw->flags & BLK_MQ_F_TAG_QUEUE_SHARED) {
        if (blk_mq_is_shared_tags(hw->flags))
            atomic_dec(&rq->q->nr_active_requests_shared_tags);
        else
            atomic_dec(&hw->nr_active);
    }
    blk_mq_tag_put(hw->tags, rq->mq_ctx, (unsigned)rq->tag);
    // Makes a second call do nothing.
    rq->tag = BLK_MQ_NO_TAG;
}

// Called when a tag is freed. It takes the entry off the wait queue, which also marks it as free
// for the next wait, and runs the queue asynchronously because the waker's context may not allow a
// dispatch.
static int blk_mq_tag_wait_wake(waitqueue_entry* wait, unsigned, int, void*) {
    hctx* hw = container_of(wait, hctx, dispatch_wait);
    list_del_init(&wait->entry);
    blk_tag_map* tags = hw->tags;
    atomic_dec(&tags->bitmap_tags.ws_active);
    blk_mq_run_hw_queue(hw, true);
    return 1;
}

void blk_mq_mark_tag_wait_entry_init(hctx* hw) {
    init_waitqueue_func_entry(&hw->dispatch_wait, blk_mq_tag_wait_wake);
    INIT_LIST_HEAD(&hw->dispatch_wait.entry);
}

// Tries once more for a driver tag, waiting on the tag bitmap for shared
// tags; *got says whether the request now holds one.
void blk_mq_tag_wait_mark(hctx* hw, blk_request* rq, bool* got) {
    if (!(hw->flags & (BLK_MQ_F_TAG_QUEUE_SHARED | BLK_MQ_F_TAG_HCTX_SHARED))) {
        // The mark is set before the last try. A tag freed after a failed try then finds the mark
        // and restarts the queue. In the other order that tag could be freed unnoticed.
        blk_mq_sched_want_restart(hw);
        *got = blk_mq_driver_tag_get(rq);
        return;
    }
    // There is one wait entry per hardware queue. If it is already waiting, its wakeup will run
    // this queue anyway.
    if (!list_empty_careful(&hw->dispatch_wait.entry)) {
        *got = false;
        return;
    }
    sbitmap_queue* sbq = &hw->tags->bitmap_tags;
    if (hw->sched_tags && rq->internal_tag >= 0 && (unsigned)rq->internal_tag < hw->sched_tags->nr_reserved_tags)
        sbq = &hw->tags->breserved_tags;
    // Spreads the waiters over the wait queues in turn, wrapping to 0 after the last.
    int idx = atomic_read(&hw->wait_index) % SBQ_WAIT_QUEUES;
    atomic_set(&hw->wait_index, (idx + 1) % SBQ_WAIT_QUEUES);
    waitqueue_head* wq = &sbq->ws[idx].wait;
    {
        // The entry is queued before the next try for a tag. A tag freed in between then causes a
        // wakeup, whereas trying first would leave a moment in which it is missed.
        irq_save_guard g;
        atomic_inc(&sbq->ws_active);
        // A non-exclusive entry does not use up a wakeup that an exclusive waiter needs.
        hw->dispatch_wait.flags &= ~WQ_FLAG_EXCLUSIVE;
        list_add_tail(&hw->dispatch_wait.entry, &wq->head);
    }
    *got = blk_mq_driver_tag_get(rq);
    if (*got) {
        irq_save_guard g;
        // The wakeup may have removed the entry already and lowered ws_active. Doing it again here
        // would count one waiter twice.
        if (!list_empty(&hw->dispatch_wait.entry)) {
            list_del_init(&hw->dispatch_wait.entry);
            atomic_dec(&sbq->ws_active);
        }
    }
}

// Takes the budget first and then the tag, and on failure gives back what it took, so false means
// that this call leaves no budget held.
bool blk_mq_get_budget_and_tag(request_queue* q, blk_request* rq) {
    int token = blk_mq_get_dispatch_budget(q);
    if (token < 0) return false;
    blk_mq_set_rq_budget_token(rq, token);
    if (!blk_mq_driver_tag_get(rq)) {
        blk_mq_put_dispatch_budget(q, token);
        return false;
    }
    return true;
}

static void blk_mq_release_budgets(request_queue* q, list_head* list) {
    blk_request* rq;
    list_for_each_entry(rq, list, queuelist) {
        int token = blk_mq_get_rq_budget_token(rq);
        if (token >= 0) blk_mq_put_dispatch_budget(q, token);
    }
}

// ---- dispatching a list ----

enum prep_result { PREP_DISPATCH_OK, PREP_DISPATCH_NO_TAG, PREP_DISPATCH_NO_BUDGET };

static prep_result blk_mq_prep_dispatch_rq(blk_request* rq, bool need_budget) {
    int budget_token = -1;
    if (need_budget) {
        budget_token = blk_mq_get_dispatch_budget(rq->q);
        if (budget_token < 0) {
            // The request goes back to waiting, so a tag it may already hold is released for
            // requests that can run now.
            blk_mq_put_driver_tag(rq);
            return PREP_DISPATCH_NO_BUDGET;
        }
        blk_mq_set_rq_budget_token(rq, budget_token);
    }
    if (!blk_mq_driver_tag_get(rq)) {
        bool got = false;
        blk_mq_tag_wait_mark(rq->mq_hctx, rq, &got);
        if (!got) {
            // Only a budget taken by this call is returned here. One the request brought along is
            // released by blk_mq_dispatch_requests together with those of the rest of the list.
            if (need_budget) blk_mq_put_dispatch_budget(rq->q, budget_token);
            return PREP_DISPATCH_NO_TAG;
        }
    }
    return PREP_DISPATCH_OK;
}

// Sends the list to the driver in order until it is empty or something runs out. True means
// nothing is left; false means the list was empty from the start or the rest was moved to
// hw->dispatch. Pass get_budget as false only if each request already holds a budget.
bool blk_mq_dispatch_requests(hctx* hw, list_head* list, bool get_budget) {
    if (list_empty(list)) return false;
    request_queue* q = hw->queue;
    unsigned queued = 0;
    blk_status_t ret = BLK_STS_OK;
    prep_result prep = PREP_DISPATCH_OK;
    bool no_tag = false, no_budget_avail = false, needs_resource = false;
    do {
        blk_request* rq = list_first_entry(list, blk_request, queuelist);
        WARN_ON_ONCE(hw != rq->mq_hctx);
        prep = blk_mq_prep_dispatch_rq(rq, get_budget);
        if (prep != PREP_DISPATCH_OK) break;
        // Unlinked before the call, because an accepted request belongs to the driver and may
        // complete at once. It also makes the list test on the next line say whether this is the
        // last request.
        list_del_init(&rq->queuelist);
        blk_mq_queue_data bd{rq, list_empty(list)};
        ret = q->mq_ops->queue_rq(hw, &bd);
        switch (ret) {
        case BLK_STS_OK: queued++; break;
        // BLK_STS_RESOURCE does not promise that a later completion will restart the queue, so it
        // is noted for a delayed run. BLK_STS_DEV_RESOURCE does promise that and needs no such
        // note.
        case BLK_STS_RESOURCE: needs_resource = true; [[fallthrough]];
        case BLK_STS_DEV_RESOURCE:
            // Back to the head, so the order is kept for the next attempt.
            list_add(&rq->queuelist, list);
            blk_mq_request_unstart(rq);
            goto out;
        default: blk_mq_end_request(rq, ret); break;
        }
    } while (!list_empty(list));
out:
    // The driver may have held back its doorbell while more requests were announced. If the batch
    // ends early, it has to be told to start what it has already taken.
    if (queued && (!list_empty(list) || ret != BLK_STS_OK) && q->mq_ops->commit_rqs) q->mq_ops->commit_rqs(hw);
    if (list_empty(list)) {
        blk_mq_update_dispatch_busy(hw, false);
        return true;
    }
    no_tag = prep == PREP_DISPATCH_NO_TAG && (hw->flags & BLK_MQ_F_TAG_QUEUE_SHARED);
    no_budget_avail = prep == PREP_DISPATCH_NO_BUDGET;
    if (!get_budget) blk_mq_release_budgets(q, list);
    {
        spinlock_guard g(&hw->lock);
        list_splice_tail_init(list, &hw->dispatch);
    }
    // The requests must be visible on hw->dispatch before the restart mark is read. Otherwise a
    // completion could clear the mark and see an empty list, while this side still sees the mark
    // and relies on that completion.
    smp_mb();
    bool restart = READ_ONCE(hw->state) & BLK_MQ_S_SCHED_RESTART;
    // Without the mark nobody else will run the queue, so it is run now. The same holds if no tag
    // was free and the wait entry is already gone, as that wakeup may have come before the
    // requests were on the list.
    if (!restart || (no_tag && list_empty_careful(&hw->dispatch_wait.entry)))
        blk_mq_run_hw_queue(hw, true);
    else if (needs_resource || no_budget_avail)
        blk_mq_hw_queue_run_later(hw, 3);
    blk_mq_update_dispatch_busy(hw, true);
    return false;
}

// ---- issuing directly ----

static blk_status_t blk_mq_issue_one(hctx* hw, blk_request* rq, bool last) {
    blk_mq_queue_data bd{rq, last};
    blk_status_t ret = rq->q->mq_ops->queue_rq(hw, &bd);
    switch (ret) {
    case BLK_STS_OK: blk_mq_update_dispatch_busy(hw, false); break;
    case BLK_STS_RESOURCE:
    case BLK_STS_DEV_RESOURCE:
        blk_mq_update_dispatch_busy(hw, true);
        // The driver did not take the request, so its started state is undone before it is queued
        // again. Where it goes is up to the caller.
        blk_mq_request_unstart(rq);
        break;
    default: blk_mq_update_dispatch_busy(hw, false); break;
    }
    return ret;
}

static void blk_mq_issue_or_insert(hctx* hw, blk_request* rq) {
    if (blk_mq_hctx_stopped(hw) || blk_queue_quiesced(rq->q)) {
        blk_mq_request_insert(rq, false);
        blk_mq_run_hw_queue(hw, false);
        return;
    }
    // Requests under a scheduler must pass through it. Without a budget or tag the request waits
    // as if it had been inserted normally, and REQ_NOWAIT moves the run to the work item so the
    // submitter does not dispatch itself.
    if ((rq->rq_flags & RQF_USE_SCHED) || !blk_mq_get_budget_and_tag(rq->q, rq)) {
        blk_mq_request_insert(rq, false);
        blk_mq_run_hw_queue(hw, rq->cmd_flags & REQ_NOWAIT);
        return;
    }
    blk_status_t ret = blk_mq_issue_one(hw, rq, true);
    switch (ret) {
    case BLK_STS_OK: break;
    case BLK_STS_RESOURCE:
    case BLK_STS_DEV_RESOURCE:
        // The driver has seen this request already, so it goes to the dispatch list and not back
        // to the software queue.
        blk_mq_dispatch_list_add(rq, false);
        blk_mq_run_hw_queue(hw, false);
        break;
    default: blk_mq_end_request(rq, ret); break;
    }
}

// Unlike blk_mq_issue_or_insert, this leaves a refused or failed request with the caller, who must
// queue it or end it.
blk_status_t blk_mq_issue_request_now(blk_request* rq, bool last) {
    hctx* hw = rq->mq_hctx;
    if (blk_mq_hctx_stopped(hw) || blk_queue_quiesced(rq->q)) {
        blk_mq_request_insert(rq, false);
        blk_mq_run_hw_queue(hw, false);
        // Reports success because the request has a new place, and the caller must not touch it
        // any more.
        return BLK_STS_OK;
    }
    if (!blk_mq_get_budget_and_tag(rq->q, rq)) return BLK_STS_RESOURCE;
    return blk_mq_issue_one(hw, rq, last);
}

// ---- plugs ----

void blk_mq_plug_add(blk_plug_record* plug, blk_request* rq) {
    blk_request* first = plug->mq_list_head;
    if (first) {
        unsigned limit = plug->multiple_queues ? 64 : 32;
        // With one queue the 33rd request flushes the 32 before it. A first request of 128 KiB or
        // more also triggers a flush, unless merging is off for the queue. The new request then
        // starts a fresh list.
        if (plug->rq_count >= limit ||
            (!blk_queue_nomerges(rq->q) && blk_rq_bytes(first) >= 131072)) {
            blk_mq_plug_list_flush(plug, false);
            first = nullptr;
        }
    }
    // After a flush first is null, so the new request alone does not mark the plug as mixed.
    if (!plug->multiple_queues && first && first->q != rq->q) plug->multiple_queues = true;
    if (!plug->has_elevator && (rq->rq_flags & RQF_SCHED_TAGS)) plug->has_elevator = true;
    rq_list_add_tail(&plug->mq_list_head, &plug->mq_list_tail, rq);
    plug->rq_count++;
}

// The requests of a plug list the driver takes one by one.
static void blk_mq_issue_list(rq_list* rqs) {
    hctx* hw = nullptr;
    unsigned queued = 0;
    blk_status_t ret = BLK_STS_OK;
    while (blk_request* rq = rq_list_pop(&rqs->head, &rqs->tail)) {
        bool last = !rqs->head;
        if (hw != rq->mq_hctx) {
            // The next request is for another hardware queue, so the old one never gets a request
            // marked as last and must be committed here.
            if (hw && queued && hw->queue->mq_ops->commit_rqs) hw->queue->mq_ops->commit_rqs(hw);
            queued = 0;
            hw = rq->mq_hctx;
        }
        dispatch_protect_guard g(hw);
        ret = blk_mq_issue_request_now(rq, last);
        switch (ret) {
        case BLK_STS_OK: queued++; break;
        case BLK_STS_RESOURCE:
        case BLK_STS_DEV_RESOURCE:
            // The refused request waits on the dispatch list. Those not yet popped stay in rqs,
            // and blk_mq_plug_list_flush goes on to queue them.
            blk_mq_dispatch_list_add(rq, false);
            blk_mq_run_hw_queue(hw, false);
            goto out;
        default: blk_mq_end_request(rq, ret); break;
        }
    }
out:
    if (ret != BLK_STS_OK && hw && queued && hw->queue->mq_ops->commit_rqs) hw->queue->mq_ops->commit_rqs(hw);
}

static void blk_mq_hand_list_to_driver(rq_list* rqs) {
    blk_request* first = rqs->head;
    if (!first) return;
    request_queue* q = first->q;
    if (q->mq_ops->queue_rqs && !blk_queue_quiesced(q)) {
        dispatch_protect_guard g(first->mq_hctx);
        // The driver takes what it can from the list and leaves the rest on it. The leftovers are
        // then issued one by one.
        q->mq_ops->queue_rqs(&rqs->head, &rqs->tail);
    }
    if (rqs->head) blk_mq_issue_list(rqs);
}

// Handles one group per call: the requests that share hardware queue, context and kind with the
// first. From A1 B1 A2 it takes A1 and A2 and leaves B1 in rqs, so callers loop until the list is
// empty. The list must not be empty on entry.
static void blk_mq_plug_list_dispatch(rq_list* rqs, bool from_sched) {
    blk_request* first = rqs->head;
    hctx* hw = first->mq_hctx;
    blk_mq_swq* ctx = first->mq_ctx;
    bool pt = blk_rq_is_passthrough(first);
    LIST_HEAD(list);
    rq_list rest{nullptr, nullptr};
    bool any_nowait = false;
    unsigned depth = 0;
    while (blk_request* rq = rq_list_pop(&rqs->head, &rqs->tail)) {
        if (rq->mq_hctx != hw || rq->mq_ctx != ctx || blk_rq_is_passthrough(rq) != pt) {
            rq_list_add_tail(&rest.head, &rest.tail, rq);
            continue;
        }
        list_add_tail(&rq->queuelist, &list);
        if (rq->cmd_flags & REQ_NOWAIT) any_nowait = true;
        depth++;
    }
    *rqs = rest;
    request_queue* q = hw->queue;
    // Once queued, the requests can complete and drop their references to the queue. This extra
    // one keeps it usable until the run below is done, so each way out has to put it.
    percpu_ref_get_one(&q->q_usage_counter);
    if (pt) {
        spinlock_guard g(&hw->lock);
        list_splice_tail_init(&list, &hw->dispatch);
    } else if (q->elv) {
        q->elv->type->ops.requests_insert(hw, &list, 0);
    } else {
        if (!hw->dispatch_busy && !from_sched) {
            unsigned queued = 0;
            dispatch_protect_guard g(hw);
            while (!list_empty(&list)) {
                blk_request* rq = list_first_entry(&list, blk_request, queuelist);
                list_del_init(&rq->queuelist);
                blk_status_t ret = blk_mq_issue_request_now(rq, list_empty(&list));
                if (ret == BLK_STS_OK) {
                    queued++;
                } else if (ret == BLK_STS_RESOURCE || ret == BLK_STS_DEV_RESOURCE) {
                    blk_mq_dispatch_list_add(rq, false);
                    // If requests remain, the insertion further down ends in a run of its own, so
                    // one is needed here only when nothing is left.
                    if (list_empty(&list)) blk_mq_run_hw_queue(hw, false);
                    break;
                } else {
                    blk_mq_end_request(rq, ret);
                }
            }
            if (queued && q->mq_ops->commit_rqs) q->mq_ops->commit_rqs(hw);
            if (list_empty(&list)) {
                blk_mq_run_hw_queue(hw, false);
                percpu_ref_put_one(&q->q_usage_counter);
                return;
            }
        }
        {
            spinlock_guard g(&ctx->lock);
            blk_request* rq;
            // These requests are about to be spliced under this context's lock, so one from
            // another context would end up on a list its own lock does not cover.
            list_for_each_entry(rq, &list, queuelist) BUG_ON(rq->mq_ctx != ctx);
            list_splice_tail_init(&list, &ctx->rq_lists[hw->type]);
            blk_mq_ctx_mark_pending(hw, ctx);
        }
        blk_mq_run_hw_queue(hw, from_sched || any_nowait);
        percpu_ref_put_one(&q->q_usage_counter);
        return;
    }
    blk_mq_run_hw_queue(hw, from_sched);
    percpu_ref_put_one(&q->q_usage_counter);
    (void)depth;
}

void blk_mq_plug_list_flush(blk_plug_record* plug, bool from_schedule) {
    if (!plug->rq_count) return;
    // The plug is emptied before anything is issued, so it is already consistent if more requests
    // are added to it.
    plug->rq_count = 0;
    rq_list rqs{plug->mq_list_head, plug->mq_list_tail};
    plug->mq_list_head = plug->mq_list_tail = nullptr;
    // Requests for a scheduler may not bypass it, and a flush caused by the task going to sleep
    // should not call into the driver. Both go straight to the grouping below.
    if (!plug->has_elevator && !from_schedule) {
        if (plug->multiple_queues) {
            // Each round picks out the requests of the first queue in their order and keeps the
            // others in theirs, since a driver's queue_rqs must get requests of its own queue
            // only.
            while (rqs.head) {
                rq_list batch{nullptr, nullptr}, rest{nullptr, nullptr};
                request_queue* q = rqs.head->q;
                while (blk_request* rq = rq_list_pop(&rqs.head, &rqs.tail))
                    rq_list_add_tail(rq->q == q ? &batch.head : &rest.head, rq->q == q ? &batch.tail : &rest.tail,
                                     rq);
                rqs = rest;
                blk_mq_hand_list_to_driver(&batch);
                while (batch.head) blk_mq_plug_list_dispatch(&batch, from_schedule);
            }
            plug->multiple_queues = false;
            plug->has_elevator = false;
            return;
        }
        blk_mq_hand_list_to_driver(&rqs);
    }
    while (rqs.head) blk_mq_plug_list_dispatch(&rqs, from_schedule);
    plug->multiple_queues = false;
    plug->has_elevator = false;
}

// ---- quiescing ----

void blk_mq_quiesce_start(request_queue* q) {
    spinlock_irqsave_guard g(&q->queue_lock);
    // Calls nest. Only the first sets the flag, and only the matching last blk_mq_unquiesce_queue
    // clears it.
    if (!q->quiesce_depth++) blk_queue_flag_set(QUEUE_FLAG_QUIESCED, q);
}

void blk_mq_quiesce_wait(blk_tag_set* set) {
    // Must choose between SRCU and RCU in the same way as blk_mq_dispatch_protect_enter, or it
    // would wait for the wrong readers.
    if (set->flags & BLK_MQ_F_BLOCKING)
        synchronize_srcu(set->srcu);
    else
        synchronize_rcu();
}

// The flag is set before the wait. Sections that started earlier are waited for, and later ones
// see the flag, so no dispatch that missed it is still running on return.
void blk_mq_quiesce_queue(request_queue* q) {
    blk_mq_quiesce_start(q);
    if (queue_is_mq(q)) blk_mq_quiesce_wait(q->tag_set);
}

void blk_mq_unquiesce_queue(request_queue* q) {
    bool run = false;
    {
        spinlock_irqsave_guard g(&q->queue_lock);
        if (q->quiesce_depth <= 0) {
            WARN_ON_ONCE(1);
        } else if (!--q->quiesce_depth) {
            blk_queue_flag_clear(QUEUE_FLAG_QUIESCED, q);
            run = true;
        }
    }
    // Requests inserted while the queue was quiesced got no run, so all queues are started now.
    // This happens after queue_lock is dropped.
    if (run) blk_mq_run_hw_queues(q, true);
}

// ---- bio submission ----

static void blk_rq_fill_from_bio(blk_request* rq, bio* b, unsigned nr_segs) {
    // Readahead is optional, so it fails fast instead of being retried.
    if (b->bi_opf & REQ_RAHEAD) rq->cmd_flags |= REQ_FAILFAST_MASK;
    rq->bio_first = rq->biotail = b;
    rq->__sector = b->bi_iter.bi_sector;
    rq->__data_len = b->bi_iter.bi_size;
    rq->nr_phys_segments = (u16)nr_segs;
    rq->gap_pos = b->bi_gap_pos;
    rq->fifo_time = jiffies;
    blk_io_account_start(rq);
}

// Sets only the fields that come from the bio. Unlike blk_rq_fill_from_bio it starts no accounting
// and leaves the flags and fifo_time alone.
void blk_rq_bio_prep(blk_request* rq, bio* b, unsigned int nr_segs) {
    rq->bio_first = rq->biotail = b;
    rq->__sector = b->bi_iter.bi_sector;
    rq->__data_len = b->bi_iter.bi_size;
    rq->nr_phys_segments = (u16)nr_segs;
    rq->gap_pos = b->bi_gap_pos;
}

// Takes a bio from submission to a request. It is checked, split and offered for merging first,
// and only a bio that could not be merged needs a request. That request then goes to the flush
// code, the plug, the driver or a queue.
void blk_mq_queue_bio(bio* b) {
    request_queue* q = bdev_get_queue(b->bi_bdev);
    blk_plug_record* plug = current->plug;
    blk_request* rq = nullptr;
    unsigned nr_segs = 1;
    bool cached = false;

    // On this path no queue reference is taken, while the other path takes one. The cached flag
    // records which it was, so that the exits undo the right thing.
    if (plug && plug->cached_head && blk_mq_cached_usable(plug->cached_head, q, b->bi_opf)) {
        rq = rq_list_pop(&plug->cached_head, &plug->cached_tail);
        cached = true;
    } else if (!queue_usage_try_enter(q, false)) {
        if (queue_usage_enter_for_bio(q, b)) return;
    }

    u32 lbs = q->limits.logical_block_size;
    // Size and start must be whole logical blocks. With 4096-byte blocks, sector 4 is byte 2048
    // and is refused.
    if ((b->bi_iter.bi_size & (lbs - 1)) || (((u64)b->bi_iter.bi_sector << SECTOR_SHIFT) & (lbs - 1))) {
        bio_io_error(b);
        goto cleanup;
    }
    if ((b->bi_opf & REQ_POLLED) &&
        (!(q->limits.features & BLK_FEAT_POLL) || !q->tag_set || q->tag_set->nr_maps <= HCTX_TYPE_POLL)) {
        bio_end_status(b, BLK_STS_NOTSUPP);
        goto cleanup;
    }
    // Comes before merging, so that the segment count and size used there are those of the piece
    // that goes on. Null means the bio has already been ended.
    b = bio_cut_to_limits(b, &q->limits, &nr_segs);
    if (!b) goto cleanup;

    if (!blk_queue_nomerges(q) && !(b->bi_opf & REQ_NOMERGE_FLAGS)) {
        // A merged bio travels with the other request, so only the request or reference obtained
        // above has to be given back.
        if (plug_try_merge(q, b, nr_segs) || blk_mq_sched_merge_bio(q, b, nr_segs)) goto cleanup;
    }

    if (blk_queue_flag_test(QUEUE_FLAG_QOS_ENABLED, q) && q->rq_qos) rq_qos_throttle(q, b);
    if (cached) {
        blk_time_now_cached();
        // The cached request was allocated for an earlier bio, so its flags are replaced by those
        // of this one.
        rq->cmd_flags = b->bi_opf;
        INIT_LIST_HEAD(&rq->queuelist);
    } else {
        blk_mq_alloc_params data{};
        data.q = q;
        data.nr_tags = 1;
        data.cmd_flags = b->bi_opf;
        if (plug) {
            // The first allocation under a plug may fetch a batch, with the extras going to the
            // plug's cache. Resetting nr_ios to 1 means later ones fetch a single request.
            data.nr_tags = plug->nr_ios;
            plug->nr_ios = 1;
            data.cached_head = &plug->cached_head;
            data.cached_tail = &plug->cached_tail;
        }
        rq = blk_mq_grab_requests(&data);
        if (!rq) {
            if (blk_queue_flag_test(QUEUE_FLAG_QOS_ENABLED, q)) rq_qos_cleanup(q, b);
            if (b->bi_opf & REQ_NOWAIT) bio_end_status(b, BLK_STS_AGAIN);
            queue_usage_exit(q);
            return;
        }
    }
    if (blk_queue_flag_test(QUEUE_FLAG_QOS_ENABLED, q)) rq_qos_track(q, rq, b);
    blk_rq_fill_from_bio(rq, b, nr_segs);

    // True means the flush code has taken over the request, which must not be queued a second
    // time.
    if ((b->bi_opf & (REQ_PREFLUSH | REQ_FUA)) && flush_insert_request(rq)) return;

    if (plug) {
        blk_mq_plug_add(plug, rq);
        return;
    }
    {
        hctx* hw = rq->mq_hctx;
        // Direct issue needs a request without a scheduler. A busy queue is still tried for
        // synchronous I/O if there are several hardware queues; otherwise the request is inserted
        // and run from the work item.
        if (!(rq->rq_flags & RQF_USE_SCHED) &&
            (!hw->dispatch_busy || (q->nr_hw_queues > 1 && op_is_sync(b->bi_opf)))) {
            dispatch_protect_guard g(hw);
            blk_mq_issue_or_insert(hw, rq);
        } else {
            blk_mq_request_insert(rq, false);
            blk_mq_run_hw_queue(hw, true);
        }
    }
    return;
// An unused cached request goes back to the front of the plug's cache. Without one, the queue
// reference taken at the start is dropped.
cleanup:
    if (cached)
        rq_list_add_head(&plug->cached_head, &plug->cached_tail, rq);
    else
        queue_usage_exit(q);
}
