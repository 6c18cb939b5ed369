// Request statistics callbacks, the quality-of-service hook points, and the
// mapping of a request's data to a scatter-gather list.
#include <orvex/blk-mq.h>
#include <orvex/bug.h>
#include <orvex/kernel.h>
#include <orvex/scatterlist.h>
#include <orvex/slab.h>

// ---- statistics ----

blk_queue_stats* blk_queue_stats_alloc() {
    auto* s = (blk_queue_stats*)kmalloc(sizeof(blk_queue_stats), GFP_KERNEL);
    if (!s) return nullptr;
    INIT_LIST_HEAD(&s->callbacks);
    spin_lock_init(&s->lock);
    s->accounting = 0;
    return s;
}

void blk_queue_stats_free(blk_queue_stats* stats) {
    if (!stats) return;
    // A callback still linked here would keep list pointers into the memory about to be freed.
    WARN_ON(!list_empty(&stats->callbacks));
    kfree(stats);
}

void blk_stat_enable_accounting(request_queue* q) {
    spinlock_irqsave_guard g(&q->stats->lock);
    // QUEUE_FLAG_STATS is on while there is an accounting user or a callback. Only the first user
    // has to set it, and only if no callback already did.
    if (!q->stats->accounting++ && list_empty(&q->stats->callbacks)) blk_queue_flag_set(QUEUE_FLAG_STATS, q);
}

void blk_stat_disable_accounting(request_queue* q) {
    spinlock_irqsave_guard g(&q->stats->lock);
    // Needs an earlier enable for each call, since the count drops before it is tested. The flag
    // stays on while callbacks remain.
    if (!--q->stats->accounting && list_empty(&q->stats->callbacks)) blk_queue_flag_clear(QUEUE_FLAG_STATS, q);
}

void blk_stat_add_callback(request_queue* q, blk_stat_callback* cb) {
    spinlock_irqsave_guard g(&q->stats->lock);
    list_add_tail(&cb->list, &q->stats->callbacks);
    blk_queue_flag_set(QUEUE_FLAG_STATS, q);
}

void blk_stat_remove_callback(request_queue* q, blk_stat_callback* cb) {
    spinlock_irqsave_guard g(&q->stats->lock);
    list_del_init(&cb->list);
    // The mirror of the test above: the last callback clears the flag only when no accounting user
    // is left.
    if (list_empty(&q->stats->callbacks) && !q->stats->accounting) blk_queue_flag_clear(QUEUE_FLAG_STATS, q);
}

void blk_stat_record(blk_request* rq, u64 now) {
    request_queue* q = rq->q;
    // A start time later than now would wrap to a huge unsigned latency, so it counts as 0.
    u64 value = now > rq->io_start_time_ns ? now - rq->io_start_time_ns : 0;
    rcu_read_lock();
    blk_stat_callback* cb;
    list_for_each_entry(cb, &q->stats->callbacks, list) {
        // Only callbacks whose timer is running collect samples. A negative bucket lets bucket_fn
        // leave this request out.
        if (!timer_pending(&cb->timer)) continue;
        int bucket = cb->bucket_fn(rq);
        if (bucket < 0) continue;
        blk_stat_bucket* s = &cb->cpu_stat[bucket];
        // The first sample sets min whatever it held before; otherwise an initial 0 would never be
        // replaced.
        if (!s->nr_samples || value < s->min) s->min = value;
        if (value > s->max) s->max = value;
        s->batch += value;
        s->nr_samples++;
    }
    rcu_read_unlock();
}

// ---- quality-of-service hooks ----

#define QOS_WALK(q, slot, ...)                                              \
    for (queue_qos_policy* p = (q)->rq_qos; p; p = p->next)               \
        if (p->ops->slot) p->ops->slot(p, ##__VA_ARGS__)

// The hooks below do nothing unless the flag is set and at least one policy is linked.
static bool qos_active(request_queue* q) { return blk_queue_flag_test(QUEUE_FLAG_QOS_ENABLED, q) && q->rq_qos; }

void rq_qos_throttle(request_queue* q, bio* b) {
    if (!qos_active(q)) return;
    // Set even if no linked policy has a throttle hook, so it records that the bio passed this
    // point, not that it was delayed.
    bio_set_flag(b, BIO_QOS_THROTTLED);
    QOS_WALK(q, throttle, b);
}
void rq_qos_track(request_queue* q, blk_request* rq, bio* b) {
    if (qos_active(q)) QOS_WALK(q, track, rq, b);
}
void rq_qos_merge(request_queue* q, blk_request* rq, bio* b) {
    if (!qos_active(q)) return;
    bio_set_flag(b, BIO_QOS_MERGED);
    QOS_WALK(q, merge, rq, b);
}
void rq_qos_cleanup(request_queue* q, bio* b) {
    if (qos_active(q)) QOS_WALK(q, cleanup, b);
}
void rq_qos_issue(request_queue* q, blk_request* rq) {
    if (qos_active(q)) QOS_WALK(q, issue, rq);
}
void rq_qos_requeue(request_queue* q, blk_request* rq) {
    if (qos_active(q)) QOS_WALK(q, requeue, rq);
}
void rq_qos_done(request_queue* q, blk_request* rq) {
    // Passthrough requests are kept from the done hooks here; track, issue and requeue make no
    // such distinction.
    if (qos_active(q) && !blk_rq_is_passthrough(rq)) QOS_WALK(q, done, rq);
}
void rq_qos_done_bio(bio* b) {
    request_queue* q = bdev_get_queue(b->bi_bdev);
    if (qos_active(q)) QOS_WALK(q, done_bio, b);
}
void rq_qos_queue_depth_changed(request_queue* q) {
    if (qos_active(q)) QOS_WALK(q, queue_depth_changed);
}
void rq_qos_teardown(request_queue* q) {
    mutex_guard g(&q->rq_qos_mutex);
    while (queue_qos_policy* p = q->rq_qos) {
        // The policy is unlinked and its next pointer read before exit runs, so exit may free it.
        q->rq_qos = p->next;
        if (p->ops->exit) p->ops->exit(p);
    }
    blk_queue_flag_clear(QUEUE_FLAG_QOS_ENABLED, q);
}

// ---- scatter-gather mapping ----

struct phys_vec {
    phys_addr_t paddr;
    u32 len;
};

// Position of a walk over a request's data. iter is a private copy, so the bios themselves are not
// advanced; b, iter and bvecs must change together when the walk moves to the next bio.
struct rq_seg_iter {
    bvec_cursor iter;
    bio* b;
    const bvec* bvecs;
    bool special;
    bool done;
};

// Produces one physical segment per call: it takes as much of the current vector as the limits
// allow, then absorbs following vectors, across bios too, while they continue it in memory.
static bool rq_seg_next(request_queue* q, rq_seg_iter* it, phys_vec* vec) {
    if (it->special) {
        if (it->done) return false;
        it->done = true;
        return false;
    }
    if (!it->b || !it->iter.bi_size) return false;
    bvec bv = bvec_at(it->bvecs, it->iter);
    vec->paddr = page_to_phys(bv.bv_page) + bv.bv_offset;
    u32 mask = q->limits.seg_boundary_mask;
    // Bytes left before the next segment boundary: mask 0xFFFF and address 0x1F000 give 0xFFFF -
    // 0xF000 + 1 = 0x1000. With the all-ones mask and an address whose low 32 bits are 0 the sum
    // wraps to 0, which the next line turns into no limit.
    u32 to_boundary = mask - (mask & (u32)vec->paddr) + 1;
    if (!to_boundary) to_boundary = 0xFFFFFFFFu;
    u32 max_size = min(q->limits.max_segment_size, to_boundary);
    vec->len = min(bv.bv_len, max_size);
    bvec_cursor_advance(it->bvecs, &it->iter, vec->len);
    for (;;) {
        if (!it->iter.bi_size) {
            // iter is left with size 0 after the last bio, which makes the next call return false.
            if (!it->b->bi_next) break;
            it->b = it->b->bi_next;
            it->iter = it->b->bi_iter;
            it->bvecs = it->b->bi_io_vec;
        }
        bvec next = bvec_at(it->bvecs, it->iter);
        phys_addr_t np = page_to_phys(next.bv_page) + next.bv_offset;
        phys_addr_t end = vec->paddr + vec->len;
        // A vector is absorbed whole or not at all: it must start where the segment ends, lie in
        // the same boundary window and keep the length within max_size.
        if (np != end || ((vec->paddr | mask) != ((np + next.bv_len - 1) | mask)) ||
            vec->len + next.bv_len > max_size)
            break;
        vec->len += next.bv_len;
        bvec_cursor_advance(it->bvecs, &it->iter, next.bv_len);
    }
    return true;
}

// The first call, with *sg null, starts at the head of the list. Later calls clear the end mark
// first, because a mark left by earlier use of the list would stop the step to the next entry.
static scatterlist* blk_next_sg(scatterlist** sg, scatterlist* sglist) {
    if (!*sg) return sglist;
    sg_unmark_end(*sg);
    return sg_entry_next(*sg);
}

// *last_sg must be null to start at the head of sglist; otherwise filling continues after that
// entry. On return it points to the last entry filled.
int blk_rq_fill_sglist(blk_request* rq, scatterlist* sglist, scatterlist** last_sg) {
    int nsegs = 0;
    if (rq->rq_flags & RQF_SPECIAL_PAYLOAD) {
        // The driver's one data segment: its own, or the first bio's.
        if (rq->special_vec.bv_page || (rq->bio_first && rq->bio_first->bi_io_vec)) {
            bvec& bv = rq->special_vec.bv_page ? rq->special_vec : rq->bio_first->bi_io_vec[0];
            *last_sg = blk_next_sg(last_sg, sglist);
            sg_set_page(*last_sg, bv.bv_page, bv.bv_len, bv.bv_offset);
            nsegs = 1;
        }
    } else if (rq->bio_first) {
        rq_seg_iter it{rq->bio_first->bi_iter, rq->bio_first, rq->bio_first->bi_io_vec, false, false};
        phys_vec vec;
        while (rq_seg_next(rq->q, &it, &vec)) {
            *last_sg = blk_next_sg(last_sg, sglist);
            // A merged segment can cover several contiguous pages, so the entry holds the first
            // page, the offset within it and a length that may exceed a page.
            page* pg = pfn_to_page(vec.paddr >> PAGE_SHIFT);
            sg_set_page(*last_sg, pg, vec.len, (unsigned)(vec.paddr & (PAGE_SIZE - 1)));
            nsegs++;
        }
    }
    // With no data and a null *last_sg there is no entry to mark.
    if (*last_sg) sg_mark_end(*last_sg);
    // The walk should never give more entries than the request was counted to have, or 1 for a
    // special payload.
    WARN_ON(nsegs > (rq->rq_flags & RQF_SPECIAL_PAYLOAD ? 1 : (int)rq->nr_phys_segments));
    return nsegs;
}
