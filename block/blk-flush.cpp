// Flush sequencing: a write asking for a pre-flush or forced unit access
// becomes the steps the device needs (pre-flush, data, post-flush), and
// one shared flush command per hardware queue serves every request that
// waits for one.
#include <orvex/blk-mq.h>
#include <orvex/bug.h>
#include <orvex/errno.h>
#include <orvex/jiffies.h>
#include <orvex/kernel.h>
#include <orvex/slab.h>
#include <orvex/timekeeping.h>

#include "blk.h"
#include "elevator.h"

// Moves each request through pre-flush, data and post-flush, recorded as bits in rq->flush.seq.
// flush_insert_request marks the steps a request can skip, flush_seq_advance records a finished
// step and queues the next, and flush_cmd_done and flush_data_done feed completions back into it.
// Two lists take turns as pending and running, so requests that arrive during a flush wait for the
// next one. The lists, indexes and in-flight count change under mq_flush_lock, which callers of
// flush_seq_advance must hold.
#define REQ_FSEQ_PREFLUSH 0x1u
#define REQ_FSEQ_DATA 0x2u
#define REQ_FSEQ_POSTFLUSH 0x4u
#define REQ_FSEQ_DONE 0x8u
#define REQ_FSEQ_ACTIONS (REQ_FSEQ_PREFLUSH | REQ_FSEQ_DATA | REQ_FSEQ_POSTFLUSH)
#define FLUSH_PENDING_TIMEOUT (5 * HZ)

struct flush_queue_record {
    // Equal indexes mean that no shared flush is in flight. Issuing one flips the pending index,
    // and its completion flips the running index to match again.
    u8 flush_pending_idx : 1;
    u8 flush_running_idx : 1;
    blk_status_t rq_status;
    unsigned long flush_pending_since;
    list_head flush_queue[2];
    unsigned long flush_data_in_flight;
    blk_request* flush_rq;
    spinlock_t mq_flush_lock;
};

blk_request* flush_queue_request(flush_queue_record* fq) { return fq->flush_rq; }

static int flush_cmd_done(blk_request* flush_rq, blk_status_t error, io_comp_batch*);
static int flush_data_done(blk_request* rq, blk_status_t error, io_comp_batch*);

bool request_is_flush(const blk_request* rq) { return rq->end_io == flush_cmd_done; }

flush_queue_record* flush_queue_create(int node, unsigned int cmd_size, gfp_t gfp) {
    auto* fq = (flush_queue_record*)kzalloc_node(sizeof(flush_queue_record), gfp, node);
    if (!fq) return nullptr;
    spin_lock_init(&fq->mq_flush_lock);
    // The driver's per-command data sits right behind the request, and the total is rounded up to
    // a multiple of 32: 300 bytes become 320.
    size_t rq_sz = ALIGN(sizeof(blk_request) + cmd_size, 32u);
    fq->flush_rq = (blk_request*)kzalloc_node(rq_sz, gfp, node);
    if (!fq->flush_rq) {
        kfree(fq);
        return nullptr;
    }
    INIT_LIST_HEAD(&fq->flush_queue[0]);
    INIT_LIST_HEAD(&fq->flush_queue[1]);
    return fq;
}

void flush_queue_destroy(flush_queue_record* fq) {
    if (!fq) return;
    kfree(fq->flush_rq);
    kfree(fq);
}

static flush_queue_record* blk_get_flush_queue(blk_request* rq) { return rq->mq_hctx->fq; }

void flush_put_driver_tag(blk_request* rq) {
    hctx* hw = rq->mq_hctx;
    if (rq->tag == BLK_MQ_NO_TAG) return;
    if (hw->flags & BLK_MQ_F_TAG_QUEUE_SHARED) {
        if (blk_mq_is_shared_tags(hw->flags))
            atomic_dec(&rq->q->nr_active_requests_shared_tags);
        else
            atomic_dec(&hw->nr_active);
    }
    blk_mq_tag_put(hw->tags, rq->mq_ctx, (unsigned)rq->tag);
    rq->tag = BLK_MQ_NO_TAG;
}

// Gives the lowest step not yet done. A seq of 0x1 yields 0x2, the data step; 0x7 yields 0x8,
// which is REQ_FSEQ_DONE.
static unsigned flush_cur_seq(blk_request* rq) { return 1u << __builtin_ctz(~rq->flush.seq); }

static void flush_restore_request(blk_request* rq) {
    // Completing the data step uses up bio_first, so it is put back from biotail for the final
    // completion. That works only for a request with a single bio, which flush_insert_request
    // checks.
    rq->bio_first = rq->biotail;
    if (rq->bio_first) rq->__sector = rq->bio_first->bi_iter.bi_sector;
    rq->rq_flags &= ~RQF_FLUSH_SEQ;
    rq->end_io = rq->flush.saved_end_io;
}

static void flush_issue_shared(request_queue* q, flush_queue_record* fq, u32 flags);

static void flush_seq_advance(flush_queue_record* fq, blk_request* rq, unsigned seq, blk_status_t error) {
    request_queue* q = rq->q;
    list_head* pending = &fq->flush_queue[fq->flush_pending_idx];
    BUG_ON(rq->flush.seq & seq);
    rq->flush.seq |= seq;
    // Copied now because blk_mq_end_request may give the request away before the flags are used at
    // the end.
    u32 cmd_flags = rq->cmd_flags;
    if (likely(!error))
        seq = flush_cur_seq(rq);
    else
        seq = REQ_FSEQ_DONE;
    switch (seq) {
    case REQ_FSEQ_PREFLUSH:
    case REQ_FSEQ_POSTFLUSH:
        // Stamped only for the first waiter, so the timeout runs from the oldest one.
        if (list_empty(pending)) fq->flush_pending_since = jiffies;
        list_add_tail(&rq->queuelist, pending);
        break;
    case REQ_FSEQ_DATA:
        fq->flush_data_in_flight++;
        {
            spinlock_guard g(&q->requeue_lock);
            list_add(&rq->queuelist, &q->requeue_list);
        }
        blk_mq_requeue_kick(q);
        break;
    case REQ_FSEQ_DONE:
        list_del_init(&rq->queuelist);
        flush_restore_request(rq);
        blk_mq_end_request(rq, error);
        break;
    default: BUG();
    }
    flush_issue_shared(q, fq, cmd_flags);
}

static void flush_issue_shared(request_queue* q, flush_queue_record* fq, u32 flags) {
    list_head* pending = &fq->flush_queue[fq->flush_pending_idx];
    if (fq->flush_pending_idx != fq->flush_running_idx || list_empty(pending)) return;
    // While data writes are in flight the flush is held back so that more requests can share it,
    // but for no more than five seconds after the first waiter arrived.
    if (fq->flush_data_in_flight && time_before(jiffies, fq->flush_pending_since + FLUSH_PENDING_TIMEOUT)) return;
    fq->flush_pending_idx ^= 1;
    blk_request* first = list_first_entry(pending, blk_request, queuelist);
    blk_request* flush_rq = fq->flush_rq;
    blk_request_reset(q, flush_rq);
    flush_rq->mq_ctx = first->mq_ctx;
    flush_rq->mq_hctx = first->mq_hctx;
    // The flush borrows a tag from the first waiter, which stays on the running list and so keeps
    // it reserved. With an elevator only the scheduler tag is borrowed, and flush_cmd_done
    // releases the driver tag.
    if (!q->elv)
        flush_rq->tag = first->tag;
    else
        flush_rq->internal_tag = first->internal_tag;
    flush_rq->cmd_flags = REQ_OP_FLUSH | REQ_PREFLUSH | (flags & (REQ_DRV | REQ_FAILFAST_MASK));
    flush_rq->rq_flags |= RQF_FLUSH_SEQ;
    flush_rq->end_io = flush_cmd_done;
    atomic_set(&flush_rq->ref, 1);
    {
        spinlock_guard g(&q->requeue_lock);
        list_add_tail(&flush_rq->queuelist, &q->flush_list);
    }
    blk_mq_requeue_kick(q);
}

static int flush_cmd_done(blk_request* flush_rq, blk_status_t error, io_comp_batch*) {
    request_queue* q = flush_rq->q;
    flush_queue_record* fq = blk_get_flush_queue(flush_rq);
    spinlock_irqsave_guard g(&fq->mq_flush_lock);
    // Someone else may still hold a reference. The error is then parked in rq_status, and the call
    // that drops the last reference picks it up.
    if (atomic_dec_return(&flush_rq->ref) != 0) {
        fq->rq_status = error;
        return RQ_END_IO_NONE;
    }
    if (q->disk && q->disk->part0) {
        disk_stats* s = q->disk->part0->bd_stats;
        s->ios[STAT_FLUSH]++;
        u64 now = blk_time_now_cached();
        s->nsecs[STAT_FLUSH] += now > flush_rq->alloc_time_ns ? now - flush_rq->alloc_time_ns : 0;
    }
    WRITE_ONCE(flush_rq->state, MQ_RQ_IDLE);
    if (fq->rq_status != BLK_STS_OK) {
        error = fq->rq_status;
        fq->rq_status = BLK_STS_OK;
    }
    if (!q->elv) {
        flush_rq->tag = BLK_MQ_NO_TAG;
    } else {
        flush_put_driver_tag(flush_rq);
        flush_rq->internal_tag = BLK_MQ_NO_TAG;
    }
    // A flush the driver failed quietly (its medium is gone) fails the
    // requests that waited for it quietly too.  Read that now: advancing
    // the first of them may already issue the next flush, which reuses
    // (and resets) the flush request.
    bool quiet = error && (flush_rq->rq_flags & RQF_QUIET);
    list_head* running = &fq->flush_queue[fq->flush_running_idx];
    BUG_ON(fq->flush_pending_idx == fq->flush_running_idx);
    // Flipped before the loop, because flush_seq_advance may issue the next flush from inside it
    // and does so only when the indexes are equal.
    fq->flush_running_idx ^= 1;
    while (!list_empty(running)) {
        blk_request* rq = list_first_entry(running, blk_request, queuelist);
        unsigned seq = flush_cur_seq(rq);
        BUG_ON(seq != REQ_FSEQ_PREFLUSH && seq != REQ_FSEQ_POSTFLUSH);
        list_del_init(&rq->queuelist);
        if (quiet) rq->rq_flags |= RQF_QUIET;
        flush_seq_advance(fq, rq, seq, error);
    }
    return RQ_END_IO_NONE;
}

static int flush_data_done(blk_request* rq, blk_status_t error, io_comp_batch*) {
    request_queue* q = rq->q;
    hctx* hw = rq->mq_hctx;
    flush_queue_record* fq = blk_get_flush_queue(rq);
    if (q->elv) {
        WARN_ON(rq->tag < 0);
        flush_put_driver_tag(rq);
    }
    {
        spinlock_irqsave_guard g(&fq->mq_flush_lock);
        fq->flush_data_in_flight--;
        INIT_LIST_HEAD(&rq->queuelist);
        flush_seq_advance(fq, rq, REQ_FSEQ_DATA, error);
    }
    if (READ_ONCE(hw->state) & BLK_MQ_S_SCHED_RESTART) blk_mq_sched_rerun(hw);
    return RQ_END_IO_NONE;
}

// With a write cache and no native FUA, an 8-sector write with both flags gets all three steps;
// without a write cache only the data step remains.
static unsigned flush_policy(bool write_cache, bool fua, blk_request* rq) {
    unsigned policy = 0;
    if (blk_rq_sectors(rq)) policy |= REQ_FSEQ_DATA;
    if (write_cache) {
        if (rq->cmd_flags & REQ_PREFLUSH) policy |= REQ_FSEQ_PREFLUSH;
        if ((rq->cmd_flags & REQ_FUA) && !fua) policy |= REQ_FSEQ_POSTFLUSH;
    }
    return policy;
}

// True means the request was completed or taken over here; false leaves the caller to dispatch it
// as an ordinary request.
bool flush_insert_request(blk_request* rq) {
    request_queue* q = rq->q;
    bool fua = blk_queue_fua(q);
    unsigned policy = flush_policy(blk_queue_write_cache(q), fua, rq);
    flush_queue_record* fq = blk_get_flush_queue(rq);
    WARN_ON_ONCE(rq->bio_first != rq->biotail);
    rq->cmd_flags &= ~REQ_PREFLUSH;
    if (!fua) rq->cmd_flags &= ~REQ_FUA;
    rq->cmd_flags |= REQ_SYNC;
    switch (policy) {
    case 0:
        blk_mq_end_request(rq, BLK_STS_OK);
        return true;
    case REQ_FSEQ_DATA: return false;
    case REQ_FSEQ_DATA | REQ_FSEQ_POSTFLUSH:
        rq->flush.seq |= REQ_FSEQ_PREFLUSH;
        rq->rq_flags |= RQF_FLUSH_SEQ;
        rq->flush.saved_end_io = rq->end_io;
        rq->end_io = flush_data_done;
        {
            spinlock_irq_guard g(&fq->mq_flush_lock);
            // This path bypasses flush_seq_advance, so it raises the count that flush_data_done
            // will lower.
            fq->flush_data_in_flight++;
        }
        return false;
    default:
        rq->flush.seq = 0;
        rq->rq_flags |= RQF_FLUSH_SEQ;
        rq->flush.saved_end_io = rq->end_io;
        rq->end_io = flush_data_done;
        {
            spinlock_irq_guard g(&fq->mq_flush_lock);
            // Steps outside the policy are marked done at the start. For pre-flush plus data, 0x7
            // & ~0x3 gives 0x4, so the request runs 0x1, then 0x2, and is then done.
            flush_seq_advance(fq, rq, REQ_FSEQ_ACTIONS & ~policy, BLK_STS_OK);
        }
        return true;
    }
}

int blkdev_issue_flush(bdev* bd) {
    bio b;
    // An empty write with REQ_PREFLUSH is a pure flush. The bio lives on the stack, so the
    // submission has to wait for its completion.
    bio_init(&b, bd, nullptr, 0, REQ_OP_WRITE | REQ_PREFLUSH);
    return submit_bio_wait(&b);
}
