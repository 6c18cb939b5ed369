// Multi-queue requests: allocation with tags, set-up, start, partial and
// full completion, freeing, requeueing, passthrough execution, accounting
// and polling.
#include <orvex/blk-mq.h>
#include <orvex/bug.h>
#include <orvex/completion.h>
#include <orvex/cpuhotplug.h>
#include <orvex/delay.h>
#include <orvex/errno.h>
#include <orvex/init.h>
#include <orvex/interrupt.h>
#include <orvex/jiffies.h>
#include <orvex/kernel.h>
#include <orvex/llist.h>
#include <orvex/string.h>
#include <orvex/printk.h>
#include <orvex/ratelimit.h>
#include <orvex/sched.h>
#include <orvex/timekeeping.h>

#include "blk.h"
#include "elevator.h"

// Carries a request from the moment a tag picks it out of a preallocated array until that tag is
// handed back. blk_mq_new_request takes one from the task's plug cache or allocates it under a
// queue usage reference, which blk_mq_request_release later drops. Starting marks it in flight and
// publishes it under its driver tag; the driver's complete hook then runs directly or from the
// block softirq. blk_mq_end_request pushes the bytes through blk_update_request, and
// blk_mq_request_retire closes accounting and scheduler state before the end_io callback or the
// free. The state field goes idle, in flight, complete and idle again, and a requeue also returns
// it to idle.
u64 blk_time_now_cached() {
    blk_plug_record* plug = current->plug;
    // The cached time belongs to the running task's plug, so interrupt code, which merely borrows
    // current, reads the clock itself.
    if (!plug || in_interrupt()) return (u64)ktime_get();
    // Zero means no time sampled yet. Later calls under the same plug get this first sample until
    // cur_ktime is cleared, so the result may lag the real clock.
    if (!plug->cur_ktime) {
        plug->cur_ktime = (u64)ktime_get();
        current->process_flags |= PF_BLOCK_TS;
    }
    return plug->cur_ktime;
}

hctx* blk_mq_map_queue(u32 opf, blk_mq_swq* ctx) { return ctx->hctxs[blk_mq_get_hctx_type(opf)]; }

unsigned int blk_rq_cur_bytes(const blk_request* rq) {
    // A request with no bio left has no current segment; callers get 0 instead of a null
    // dereference.
    if (!rq->bio_first) return 0;
    if (!bio_has_data(rq->bio_first)) return rq->bio_first->bi_iter.bi_size;
    // With data, the answer is the current step of the bio's vector, which can be far less than
    // what the bio still has to transfer.
    return bvec_page_step_at(rq->bio_first->bi_io_vec, rq->bio_first->bi_iter).bv_len;
}

// ---- allocation ----

blk_request* blk_mq_request_fill(blk_mq_alloc_params* data, blk_tag_map* tags, unsigned int tag) {
    // Requests are not allocated one by one: the tag indexes a fixed array, so owning the tag
    // means owning this memory. Contents from the previous user remain, which is why the fields
    // are reset by hand below.
    blk_request* rq = tags->static_rqs[tag];
    rq->q = data->q;
    rq->mq_ctx = data->ctx;
    rq->mq_hctx = data->hw;
    rq->cmd_flags = data->cmd_flags;
    rq->rq_flags = data->rq_flags;
    if (data->flags & BLK_MQ_REQ_PM) rq->rq_flags |= RQF_PM;
    // With a scheduler the tag just obtained is a scheduler tag, and the driver tag stays unset
    // until dispatch. Without one it is the driver tag itself. Release later looks at both fields
    // and returns whichever are set.
    if (data->rq_flags & RQF_SCHED_TAGS) {
        rq->tag = BLK_MQ_NO_TAG;
        rq->internal_tag = (int)tag;
    } else {
        rq->tag = (int)tag;
        rq->internal_tag = BLK_MQ_NO_TAG;
    }
    rq->timeout = 0;
    rq->part = nullptr;
    rq->io_start_time_ns = 0;
    rq->stats_sectors = 0;
    rq->nr_phys_segments = 0;
    rq->nr_integrity_segments = 0;
    rq->end_io = nullptr;
    rq->end_io_data = nullptr;
    rq->deadline = 0;
    rq->flush.seq = 0;
    INIT_LIST_HEAD(&rq->queuelist);
    // This single reference is the one blk_mq_free_request drops; the request is released when the
    // count reaches zero.
    atomic_set(&rq->ref, 1);
    // Hash, tree and private fields are prepared just for requests the scheduler will handle. A
    // flush or passthrough request can carry a scheduler tag without this flag.
    if (rq->rq_flags & RQF_USE_SCHED) {
        INIT_HLIST_NODE(&rq->hash);
        RB_CLEAR_NODE(&rq->rb_node);
        rq->icq = nullptr;
        rq->elv_priv[0] = rq->elv_priv[1] = nullptr;
        elevator* e = data->q->elv;
        if (e && e->type->ops.request_prepare) e->type->ops.request_prepare(rq);
    }
    return rq;
}

// Counts driver tags in use when several queues share a tag set. The counter sits on the queue if
// the tags are shared across hardware queues, otherwise on the hardware queue. blk_mq_dec_active
// must choose by the same flags or the counts drift.
static void blk_mq_inc_active(hctx* hw, request_queue* q, int n) {
    if (!(hw->flags & BLK_MQ_F_TAG_QUEUE_SHARED)) return;
    if (blk_mq_is_shared_tags(hw->flags))
        atomic_add(n, &q->nr_active_requests_shared_tags);
    else
        atomic_add(n, &hw->nr_active);
}
static void blk_mq_dec_active(hctx* hw, request_queue* q) {
    if (!(hw->flags & BLK_MQ_F_TAG_QUEUE_SHARED)) return;
    if (blk_mq_is_shared_tags(hw->flags))
        atomic_dec(&q->nr_active_requests_shared_tags);
    else
        atomic_dec(&hw->nr_active);
}

// Takes several tags in one go, parks the filled requests in the plug cache and returns one of
// them. A null result means no tag was found and leaves the caller free to try for a single one.
static blk_request* blk_mq_grab_batch(blk_mq_alloc_params* data) {
    blk_tag_map* tags = (data->rq_flags & RQF_SCHED_TAGS) ? data->hw->sched_tags : data->hw->tags;
    unsigned int count = 0;
    for (;;) {
        unsigned int offset;
        unsigned long mask = blk_mq_tags_batch(data, (int)data->nr_tags - (int)count, &offset);
        if (!mask) break;
        // Each set bit is one tag counted from offset: a mask of binary 1011 with offset 8 yields
        // tags 8, 9 and 11. If 16 were wanted, the next round asks for 13.
        for (unsigned i = 0; mask; i++, mask >>= 1) {
            if (!(mask & 1)) continue;
            blk_request* rq = blk_mq_request_fill(data, tags, offset + i);
            rq_list_add_head(data->cached_head, data->cached_tail, rq);
            count++;
        }
        if (count >= data->nr_tags) break;
    }
    if (!count) return nullptr;
    if (!(data->rq_flags & RQF_SCHED_TAGS)) blk_mq_inc_active(data->hw, data->q, (int)count);
    // Each request drops one usage reference when released, and the caller already holds one. For
    // 16 requests, 15 more are needed.
    percpu_ref_get_many(&data->q->q_usage_counter, count - 1);
    data->nr_tags -= count;
    return rq_list_pop(data->cached_head, data->cached_tail);
}

blk_request* blk_mq_grab_requests(blk_mq_alloc_params* data) {
    request_queue* q = data->q;
    // The request flag is folded into the allocation flag here, so the later check for an empty
    // tag map has a single bit to test.
    if (data->cmd_flags & REQ_NOWAIT) data->flags |= BLK_MQ_REQ_NOWAIT;
retry:
    // The software and hardware queues are picked again on each retry, because the task may have
    // slept and the earlier choice may no longer suit it.
    data->ctx = blk_mq_get_ctx(q);
    data->hw = blk_mq_map_queue(data->cmd_flags, data->ctx);
    if (q->elv) {
        data->rq_flags |= RQF_SCHED_TAGS;
        u32 op = req_op(data->cmd_flags);
        if (op != REQ_OP_FLUSH && !blk_op_is_passthrough(data->cmd_flags)) {
            data->rq_flags |= RQF_USE_SCHED;
            // Reserved tags are not combined with scheduling: a reserved allocation of an ordinary
            // operation on a queue with an elevator stops the kernel here.
            BUG_ON(data->flags & BLK_MQ_REQ_RESERVED);
            if (q->elv->type->ops.depth_limit) q->elv->type->ops.depth_limit(data->cmd_flags, data);
        }
    } else {
        blk_mq_tags_mark_busy(data->hw);
    }
    if (data->flags & BLK_MQ_REQ_RESERVED) data->rq_flags |= RQF_RESV;
    if (data->nr_tags > 1) {
        if (blk_request* rq = blk_mq_grab_batch(data)) return rq;
        // The batch found nothing, so fall back to asking for one tag through the ordinary path.
        data->nr_tags = 1;
    }
    int tag = blk_mq_tag_get(data);
    if (tag == BLK_MQ_NO_TAG) {
        if (data->flags & BLK_MQ_REQ_NOWAIT) return nullptr;
        // Without the no-wait flag this loop sleeps and tries again until a tag turns up, so such
        // callers must be able to sleep.
        msleep(3);
        goto retry;
    }
    if (!(data->rq_flags & RQF_SCHED_TAGS)) blk_mq_inc_active(data->hw, q, 1);
    blk_tag_map* tags = (data->rq_flags & RQF_SCHED_TAGS) ? data->hw->sched_tags : data->hw->tags;
    return blk_mq_request_fill(data, tags, (unsigned)tag);
}

// Decides whether a cached request, whose hardware queue was fixed when it was allocated, can
// serve a new operation. A read may use a request from the default queue type; other type
// mismatches are refused.
bool blk_mq_cached_usable(blk_request* rq, request_queue* q, u32 opf) {
    if (!rq || rq->q != q) return false;
    hctx_type type = blk_mq_get_hctx_type(opf);
    hctx_type rq_type = (hctx_type)rq->mq_hctx->type;
    if (type != rq_type && !(type == HCTX_TYPE_READ && rq_type == HCTX_TYPE_DEFAULT)) return false;
    // The xor leaves the bits that differ. A request cached for a plain write is refused for a
    // write with REQ_FUA, since that bit survives the mask.
    if ((rq->cmd_flags ^ opf) & (REQ_FUA | REQ_PREFLUSH)) return false;
    return true;
}

// Returns a request, or an error encoded in the pointer, never null. Callers must test with the
// error-pointer helpers.
blk_request* blk_mq_new_request(request_queue* q, u32 opf, unsigned int flags) {
    blk_plug_record* plug = current->plug;
    blk_request* rq = nullptr;
    // A cached request already owns its tag and its usage reference from the batch, so this path
    // skips queue_usage_enter. Just the head is examined; on a mismatch the cache stays as it is
    // and one request is allocated separately.
    if (plug && plug->cached_head && blk_mq_cached_usable(plug->cached_head, q, opf)) {
        rq = rq_list_pop(&plug->cached_head, &plug->cached_tail);
        rq->cmd_flags = opf;
        INIT_LIST_HEAD(&rq->queuelist);
    } else {
        blk_mq_alloc_params data{};
        data.q = q;
        data.flags = flags;
        data.cmd_flags = opf;
        data.nr_tags = 1;
        if (plug && !plug->cached_head && plug->nr_ios > 1) {
            data.nr_tags = plug->nr_ios;
            // The hint is used up by one batch. With nr_ios at 8 this allocation asks for 8 tags,
            // and later ones ask for 1 unless the hint is set again.
            plug->nr_ios = 1;
            data.cached_head = &plug->cached_head;
            data.cached_tail = &plug->cached_tail;
        }
        int err = queue_usage_enter(q, flags);
        if (err) return (blk_request*)ERR_PTR(err);
        rq = blk_mq_grab_requests(&data);
        if (!rq) {
            // No request was produced to carry the usage reference, so it has to be given back
            // here.
            queue_usage_exit(q);
            return (blk_request*)ERR_PTR(-EWOULDBLOCK);
        }
    }
    rq->__data_len = 0;
    rq->__sector = (sector_t)-1;
    rq->bio_first = rq->biotail = nullptr;
    rq->gap_pos = 0;
    return rq;
}

void blk_request_reset(request_queue* q, blk_request* rq) {
    // Clearing starts sizeof(q) bytes in, which relies on q being the first member.
    memset((char*)rq + sizeof(rq->q), 0, sizeof(*rq) - sizeof(rq->q));
    rq->q = q;
    INIT_LIST_HEAD(&rq->queuelist);
    // After the clearing both tags read 0, which is a valid index into the tag maps, so they must
    // be set to the no-tag value explicitly.
    rq->tag = BLK_MQ_NO_TAG;
    rq->internal_tag = BLK_MQ_NO_TAG;
    rq->__sector = (sector_t)-1;
    RB_CLEAR_NODE(&rq->rb_node);
    rq->alloc_time_ns = (u64)ktime_get();
}

// ---- freeing ----

void blk_mq_sched_request_finish(blk_request* rq) {
    if (rq->rq_flags & RQF_USE_SCHED) {
        elevator* e = rq->q->elv;
        if (e && e->type->ops.request_finish) e->type->ops.request_finish(rq);
        // Clearing the flag makes a second call harmless. blk_mq_request_retire calls this before
        // end_io, and blk_mq_free_request calls it again.
        rq->rq_flags &= ~RQF_USE_SCHED;
    }
}

void blk_mq_request_release(blk_request* rq) {
    request_queue* q = rq->q;
    hctx* hw = rq->mq_hctx;
    rq->mq_hctx = nullptr;
    // A request can hold a driver tag, a scheduler tag or both, and each goes back to its own map.
    // The active count follows the driver tag alone.
    if (rq->tag != BLK_MQ_NO_TAG) {
        blk_mq_dec_active(hw, q);
        blk_mq_tag_put(hw->tags, rq->mq_ctx, (unsigned)rq->tag);
    }
    if (rq->internal_tag != BLK_MQ_NO_TAG) blk_mq_tag_put(hw->sched_tags, rq->mq_ctx, (unsigned)rq->internal_tag);
    // A hardware queue marked for restart may have been waiting for a tag like the one just freed,
    // so it is run again now.
    if (READ_ONCE(hw->state) & BLK_MQ_S_SCHED_RESTART) blk_mq_sched_rerun(hw);
    queue_usage_exit(q);
}

void blk_mq_free_request(blk_request* rq) {
    request_queue* q = rq->q;
    blk_mq_sched_request_finish(rq);
    rq_qos_done(q, rq);
    WRITE_ONCE(rq->state, MQ_RQ_IDLE);
    int v = atomic_dec_return(&rq->ref);
    // A count below zero means one free too many. It is put back to 0 and the request is not
    // released, so its tags are not returned twice.
    if (WARN_ON_ONCE(v < 0)) {
        atomic_set(&rq->ref, 0);
        return;
    }
    if (!v) blk_mq_request_release(rq);
}

void blk_mq_free_plug_rqs(blk_plug_record* plug) {
    while (blk_request* rq = rq_list_pop(&plug->cached_head, &plug->cached_tail)) blk_mq_free_request(rq);
}

// ---- starting ----

void blk_mq_start_request(blk_request* rq) {
    request_queue* q = rq->q;
    if (blk_queue_flag_test(QUEUE_FLAG_STATS, q) && !blk_rq_is_passthrough(rq)) {
        rq->io_start_time_ns = blk_time_now_cached();
        // The field is 16 bits wide, so the size is capped rather than wrapped: 70000 sectors are
        // recorded as 65535.
        rq->stats_sectors = (u16)min<unsigned>(blk_rq_sectors(rq), 0xFFFF);
        rq->rq_flags |= RQF_STATS;
        rq_qos_issue(q, rq);
    }
    WARN_ON_ONCE(blk_mq_rq_state(rq) != MQ_RQ_IDLE);
    request_arm_timeout(rq);
    WRITE_ONCE(rq->state, MQ_RQ_IN_FLIGHT);
    // A request allocated under a scheduler lives in the scheduler map's array, so the driver map
    // must be pointed at it before a lookup by driver tag can find it.
    if (rq->tag != BLK_MQ_NO_TAG) rq->mq_hctx->tags->rqs[rq->tag] = rq;
    // The cookie is the hardware queue number, which blk_mq_poll_queue takes as its index for the
    // queue to poll.
    if (rq->bio_first && (rq->bio_first->bi_opf & REQ_POLLED)) WRITE_ONCE(rq->bio_first->bi_cookie, rq->mq_hctx->queue_num);
}

// ---- completion ----

static void blk_print_req_error(blk_request* rq, blk_status_t status) {
    static DEFINE_RATELIMIT_STATE(rs, 5000, 10);
    if (!__ratelimit(&rs)) return;
    u32 opf = rq->cmd_flags;
    printk(KERN_ERR "%s error, dev %s, sector %llu op 0x%x:(%s) flags 0x%x phys_seg %u prio class %u\n",
           blk_status_desc(status), rq->q->disk ? rq->q->disk->disk_name : "?",
           (unsigned long long)blk_rq_pos(rq), (unsigned)req_op(opf), blk_op_name(opf), (unsigned)(opf & ~REQ_OP_MASK),
           (unsigned)rq->nr_phys_segments, rq->bio_first ? (unsigned)(rq->bio_first->bi_ioprio >> 13) : 0u);
}

static void blk_io_account_bytes(blk_request* rq, unsigned int bytes) {
    if (!(rq->rq_flags & RQF_IO_STAT) || !rq->part) return;
    int grp = op_is_discard(rq->cmd_flags) ? STAT_DISCARD : op_is_write(rq->cmd_flags);
    rq->part->bd_stats->sectors[grp] += bytes >> SECTOR_SHIFT;
    // Sectors of a partition are added to the whole disk too, so the disk's totals include its
    // partitions.
    if (bdev_is_partition(rq->part)) rq->part->bd_disk->part0->bd_stats->sectors[grp] += bytes >> SECTOR_SHIFT;
}

static unsigned int rq_first_segment_bytes(const blk_request* rq) {
    bio* b = rq->bio_first;
    if (!b) return 0;
    if (bio_no_data_op(bio_op(b))) return b->bi_iter.bi_size;
    return blk_rq_cur_bytes(rq);
}

// Completes nr_bytes from the front and returns true if data remains. For two 4096-byte bios and
// 6144 bytes, the first bio ends, the second advances by 2048, 2048 bytes remain, and the start
// moves on by 12 sectors of 512 bytes.
bool blk_update_request(blk_request* rq, blk_status_t error, unsigned int nr_bytes) {
    if (!rq->bio_first) return false;
    if (error && !blk_rq_is_passthrough(rq) && !(rq->rq_flags & RQF_QUIET) &&
        !(rq->q->disk && (rq->q->disk->state & GD_DEAD)))
        blk_print_req_error(rq, error);
    blk_io_account_bytes(rq, nr_bytes);
    unsigned int total = 0;
    while (rq->bio_first) {
        bio* b = rq->bio_first;
        unsigned int bio_bytes = min(b->bi_iter.bi_size, nr_bytes);
        if (error) b->bi_status = error;
        // The request must move to the next bio before bio_endio runs, because the bio may be
        // freed by its completion and bi_next could not be read afterwards.
        if (bio_bytes == b->bi_iter.bi_size) rq->bio_first = b->bi_next;
        bio_clear_flag(b, BIO_QUEUE_ENTERED);
        if (rq->rq_flags & RQF_QUIET) bio_set_flag(b, BIO_QUIET);
        if (bio_bytes == b->bi_iter.bi_size) {
            b->bi_iter.bi_size = 0;
        } else {
            bio_advance(b, bio_bytes);
        }
        // Bios of a request in a flush sequence are not ended here, even when all their bytes are
        // done.
        if (!b->bi_iter.bi_size && !(rq->rq_flags & RQF_FLUSH_SEQ)) bio_endio(b);
        total += bio_bytes;
        nr_bytes -= bio_bytes;
        if (!nr_bytes) break;
    }
    if (!rq->bio_first) {
        rq->__data_len = 0;
        return false;
    }
    rq->__data_len -= total;
    if (!blk_rq_is_passthrough(rq)) rq->__sector += total >> SECTOR_SHIFT;
    // Merged bios may differ in their failfast bits, so the request takes over those of the bio
    // that is now first.
    if (rq->rq_flags & RQF_MIXED_MERGE) {
        rq->cmd_flags &= ~REQ_FAILFAST_MASK;
        rq->cmd_flags |= rq->bio_first->bi_opf & REQ_FAILFAST_MASK;
    }
    if (!(rq->rq_flags & RQF_SPECIAL_PAYLOAD)) {
        // The remaining length can't be smaller than the first segment. If it is, the counters
        // disagree; the request is dumped and its length raised to that segment.
        if (blk_rq_bytes(rq) < rq_first_segment_bytes(rq)) {
            blk_dump_rq_flags(rq, "request botched");
            rq->__data_len = rq_first_segment_bytes(rq);
        }
        rq->nr_phys_segments = (u16)rq_count_segments(rq);
    }
    return true;
}

void blk_dump_rq_flags(blk_request* rq, const char* msg) {
    printk(KERN_INFO "%s: dev %s: flags=%llx\n", msg, rq->q->disk ? rq->q->disk->disk_name : "?",
           (unsigned long long)rq->cmd_flags);
    printk(KERN_INFO "  sector %llu, nr/cnr %u/%u\n", (unsigned long long)blk_rq_pos(rq), blk_rq_sectors(rq),
           blk_rq_cur_bytes(rq) >> SECTOR_SHIFT);
    printk(KERN_INFO "  bio %p, biotail %p, len %u\n", rq->bio_first, rq->biotail, blk_rq_bytes(rq));
}

void blk_io_account_done(blk_request* rq, u64 now) {
    if (rq->rq_flags & RQF_STATS) blk_stat_record(rq, now);
    if (rq->rq_flags & RQF_USE_SCHED) {
        elevator* e = rq->q->elv;
        if (e && e->type->ops.request_completed) e->type->ops.request_completed(rq, now);
    }
    if ((rq->rq_flags & RQF_IO_STAT) && !(rq->rq_flags & RQF_FLUSH_SEQ) && rq->part) {
        int grp = op_is_discard(rq->cmd_flags) ? STAT_DISCARD : req_op_of(rq) == REQ_OP_FLUSH ? STAT_FLUSH
                                                                                              : op_is_write(rq->cmd_flags);
        bdev_busy_time_update(rq->part, jiffies, true);
        for (bdev* d = rq->part;;) {
            d->bd_stats->ios[grp]++;
            // The start time is subtracted only when it lies in the past; otherwise 0 is added, as
            // the unsigned difference would wrap to a huge value.
            d->bd_stats->nsecs[grp] += now > rq->alloc_time_ns ? now - rq->alloc_time_ns : 0;
            // Undoes the increment from blk_io_account_start, so the request's part and its read
            // or write direction must not change in between.
            d->bd_stats->in_flight[op_is_write(rq->cmd_flags)]--;
            if (!bdev_is_partition(d)) break;
            d = d->bd_disk->part0;
        }
    }
}

void blk_mq_request_retire(blk_request* rq, blk_status_t error) {
    // The clock is read only if statistics, accounting or a scheduler will use the time.
    if (rq->rq_flags & (RQF_STATS | RQF_IO_STAT | RQF_USE_SCHED)) blk_io_account_done(rq, (u64)ktime_get());
    blk_mq_sched_request_finish(rq);
    if (rq->end_io) {
        rq_qos_done(rq->q, rq);
        // The callback decides who owns the request next: RQ_END_IO_FREE has it freed here, and
        // any other answer leaves it to the callback's side.
        if (rq->end_io(rq, error, nullptr) == RQ_END_IO_FREE) blk_mq_free_request(rq);
    } else {
        blk_mq_free_request(rq);
    }
}

void blk_mq_end_request(blk_request* rq, blk_status_t error) {
    // All remaining bytes are completed at once, so leftover data means corrupt bookkeeping and
    // stops the kernel. Drivers finishing a part call blk_update_request themselves.
    if (blk_update_request(rq, error, blk_rq_bytes(rq))) BUG();
    blk_mq_request_retire(rq, error);
}

// ---- the block softirq ----

// Requests whose completion was handed to this processor, newest first,
// linked through the first word of their hash link.
static llist_head blk_cpu_done;

static void blk_complete_reqs(llist_head* list) {
    // Oldest first, as they arrived.
    llist_node* in_order = llist_reverse_order(llist_del_all(list));
    while (in_order) {
        // The link is read before the hook runs, since completing may free the request and let its
        // memory be reused.
        llist_node* next = in_order->next;
        blk_request* rq = container_of(reinterpret_cast<hlist_node*>(in_order), blk_request, hash);
        rq->q->mq_ops->complete(rq);
        in_order = next;
    }
}

static void blk_done_softirq() { blk_complete_reqs(&blk_cpu_done); }

// A processor that went away hands its list to the same routine.
static int blk_softirq_cpu_dead(unsigned int) {
    blk_complete_reqs(&blk_cpu_done);
    return 0;
}

static int __init blk_mq_softirq_init() {
    softirq_open(BLOCK_SOFTIRQ, blk_done_softirq);
    __cpuhp_setup_state(CPUHP_BLOCK_SOFTIRQ_DEAD, "block/softirq:dead", false, nullptr, blk_softirq_cpu_dead, false);
    return 0;
}
subsys_initcall(blk_mq_softirq_init);

// Marks the request complete and reports whether the softirq has taken it over. On false the
// caller must run the complete hook itself, as blk_mq_complete_request does.
bool blk_mq_complete_elsewhere(blk_request* rq) {
    WRITE_ONCE(rq->state, MQ_RQ_COMPLETE);
    // On this one-processor system the hardware queue serves the current
    // CPU's software queue, so the completion runs here.
    if (rq->mq_hctx->nr_ctx == 1 && rq->mq_ctx->cpu == 0) return false;
    if (rq->cmd_flags & REQ_POLLED) return false;
    if (rq->q->nr_hw_queues > 1) return false;
    // llist_add returns true when the list was empty, so the first entry raises the softirq and
    // later ones join the same pass. The hash link serves as list node, so the request must not be
    // in a hash table now.
    if (llist_add(reinterpret_cast<llist_node*>(&rq->hash), &blk_cpu_done)) softirq_raise(BLOCK_SOFTIRQ);
    return true;
}

void blk_mq_complete_request(blk_request* rq) {
    if (!blk_mq_complete_elsewhere(rq)) rq->q->mq_ops->complete(rq);
}

// ---- requeueing ----

void blk_mq_request_unstart(blk_request* rq) {
    request_queue* q = rq->q;
    // The driver tag is returned only if a scheduler tag still backs the request. Without a
    // scheduler the driver tag is what owns the request's memory, so it is kept across the
    // requeue.
    if (rq->tag != BLK_MQ_NO_TAG && rq->internal_tag != BLK_MQ_NO_TAG) blk_mq_put_driver_tag(rq);
    rq_qos_requeue(q, rq);
    if (blk_mq_request_started(rq)) {
        WRITE_ONCE(rq->state, MQ_RQ_IDLE);
        // The timeout mark belongs to the abandoned attempt and must not carry over to the next
        // start.
        rq->rq_flags &= ~RQF_TIMED_OUT;
    }
}

// Puts a request back for another try. With kick false it stays on the list until somebody kicks
// the requeue work.
void blk_mq_requeue_request(blk_request* rq, bool kick) {
    request_queue* q = rq->q;
    blk_mq_request_unstart(rq);
    if ((rq->rq_flags & RQF_USE_SCHED) && q->elv && q->elv->type->ops.request_requeued)
        q->elv->type->ops.request_requeued(rq);
    {
        spinlock_irqsave_guard g(&q->requeue_lock);
        list_add_tail(&rq->queuelist, &q->requeue_list);
    }
    if (kick) blk_mq_requeue_kick(q);
}

void blk_mq_requeue_kick(request_queue* q) { kblockd_queue_delayed_work(0, &q->requeue_work, 0); }
void blk_mq_requeue_kick_after(request_queue* q, unsigned long msecs) {
    kblockd_queue_delayed_work(0, &q->requeue_work, msecs_to_jiffies(msecs));
}

void blk_mq_requeue_work(work_item* work) {
    request_queue* q = container_of(work, request_queue, requeue_work.work);
    LIST_HEAD(rq_list);
    LIST_HEAD(flush_list);
    {
        spinlock_irq_guard g(&q->requeue_lock);
        // Both lists are moved to local heads under the lock, so the insertions below run without
        // it and new requeues can arrive meanwhile.
        list_splice_init(&q->requeue_list, &rq_list);
        list_splice_init(&q->flush_list, &flush_list);
    }
    while (!list_empty(&rq_list)) {
        blk_request* rq = list_first_entry(&rq_list, blk_request, queuelist);
        list_del_init(&rq->queuelist);
        // Such a request keeps the driver's preparation from its earlier attempt, so it goes
        // straight to the dispatch list instead of through normal insertion, where it could be
        // merged.
        if (rq->rq_flags & RQF_DONTPREP)
            blk_mq_dispatch_list_add(rq, false);
        else
            blk_mq_request_insert(rq, true);
    }
    while (!list_empty(&flush_list)) {
        blk_request* rq = list_first_entry(&flush_list, blk_request, queuelist);
        list_del_init(&rq->queuelist);
        blk_mq_request_insert(rq, false);
    }
    blk_mq_run_hw_queues(q, false);
}

// ---- passthrough execution ----

struct blk_rq_wait {
    completion done;
    blk_status_t ret;
};

static int blk_end_sync_rq(blk_request* rq, blk_status_t ret, io_comp_batch*) {
    auto* wait = (blk_rq_wait*)rq->end_io_data;
    wait->ret = ret;
    // The result is stored before the wake-up. The wait record is on the sleeper's stack and may
    // vanish once complete runs, so it is not touched afterwards.
    complete(&wait->done);
    // The request is not freed here; the caller of blk_execute_rq still owns it and can read it
    // after waking.
    return RQ_END_IO_NONE;
}

// Runs a passthrough request and sleeps until it ends, so it must be called with interrupts
// enabled. Returns the status handed to end_io.
blk_status_t blk_execute_rq(blk_request* rq, bool at_head) {
    WARN_ON(irqs_disabled());
    WARN_ON(!blk_rq_is_passthrough(rq));
    blk_rq_wait wait;
    init_completion(&wait.done);
    wait.ret = 0;
    rq->end_io_data = &wait;
    rq->end_io = blk_end_sync_rq;
    blk_io_account_start(rq);
    hctx* hw = rq->mq_hctx;
    blk_mq_request_insert(rq, at_head);
    blk_mq_run_hw_queue(hw, false);
    // A polled request is driven by the waiter itself. The flag 0x1 limits each call to one pass
    // over the driver, so the completion is checked again in between.
    if (rq->cmd_flags & REQ_POLLED) {
        while (!completion_is_done(&wait.done)) {
            blk_mq_poll_queue(rq->q, hw->queue_num, nullptr, 0x1);
            cond_resched();
        }
    }
    wait_for_completion_io(&wait.done);
    return wait.ret;
}

void blk_execute_rq_nowait(blk_request* rq, bool at_head) {
    WARN_ON(irqs_disabled());
    WARN_ON(!blk_rq_is_passthrough(rq));
    blk_io_account_start(rq);
    // With a plug the request is queued there and no hardware queue is run here. A request for the
    // head bypasses the plug.
    if (current->plug && !at_head) {
        blk_mq_plug_add(current->plug, rq);
        return;
    }
    // The hardware queue is saved before the insert, because the request may complete and be freed
    // before the queue is run.
    hctx* hw = rq->mq_hctx;
    blk_mq_request_insert(rq, at_head);
    blk_mq_run_hw_queue(hw, hw->flags & BLK_MQ_F_BLOCKING);
}

// ---- accounting ----

void blk_io_account_start(blk_request* rq) {
    request_queue* q = rq->q;
    if (!(q->limits.features & BLK_FEAT_IO_STAT)) return;
    if (blk_rq_is_passthrough(rq)) {
        if (!(q->limits.flags & BLK_FLAG_IOSTATS_PASSTHROUGH)) return;
        if (!rq->bio_first || !rq->bio_first->bi_bdev) return;
        // Statistics count whole sectors, so a passthrough transfer that doesn't fill whole
        // logical blocks is left out: 520 bytes on 512-byte blocks leave a remainder of 8.
        if (blk_rq_bytes(rq) % bdev_logical_block_size(rq->bio_first->bi_bdev)) return;
    }
    rq->rq_flags |= RQF_IO_STAT;
    rq->alloc_time_ns = blk_time_now_cached();
    rq->part = rq->bio_first && rq->bio_first->bi_bdev ? rq->bio_first->bi_bdev : (q->disk ? q->disk->part0 : nullptr);
    if (!rq->part) {
        // With no device to charge, the flag is taken back so that completion doesn't decrement
        // counters that were not raised.
        rq->rq_flags &= ~RQF_IO_STAT;
        return;
    }
    bdev_busy_time_update(rq->part, jiffies, false);
    rq->part->bd_stats->in_flight[op_is_write(rq->cmd_flags)]++;
    if (bdev_is_partition(rq->part)) rq->part->bd_disk->part0->bd_stats->in_flight[op_is_write(rq->cmd_flags)]++;
}

struct in_flight_walk {
    bdev* part;
    unsigned int inflight[2];
};

// Counts a started request if it belongs to the wanted device; when that device is the whole disk,
// requests of its partitions count as well.
static bool count_in_flight(blk_request* rq, void* priv) {
    auto* w = (in_flight_walk*)priv;
    if ((rq->rq_flags & RQF_IO_STAT) && blk_mq_rq_state(rq) == MQ_RQ_IN_FLIGHT &&
        (rq->part == w->part || !bdev_is_partition(w->part)))
        w->inflight[op_is_write(rq->cmd_flags)]++;
    return true;
}

void blk_mq_in_flight_count(request_queue* q, bdev* part, unsigned int inflight[2]) {
    in_flight_walk w{part, {0, 0}};
    blk_mq_queue_tag_iter(q, count_in_flight, &w);
    inflight[0] = w.inflight[0];
    inflight[1] = w.inflight[1];
}

// ---- polling ----

int blk_mq_poll_queue(request_queue* q, u32 cookie, io_comp_batch* iob, unsigned int flags) {
    if (!(q->limits.features & BLK_FEAT_POLL)) return 0;
    if (!q->tag_set || q->tag_set->nr_maps <= HCTX_TYPE_POLL || !q->tag_set->map[HCTX_TYPE_POLL].nr_queues) return 0;
    // The cookie comes from a bio, so it is checked against the number of queues before it is used
    // as an index.
    if (cookie >= q->nr_hw_queues) return 0;
    hctx* hw = q->queue_hw_ctx[cookie];
    unsigned long start = jiffies;
    do {
        int ret = q->mq_ops->poll ? q->mq_ops->poll(hw, iob) : 0;
        if (ret > 0) return ret;
        if (signal_pending(current)) return 1;
        if (ret < 0 || (flags & 0x1)) return 0;
        if (need_resched()) return 0;
        barrier();
    } while (time_before(jiffies, start + 2));
    return 0;
}
