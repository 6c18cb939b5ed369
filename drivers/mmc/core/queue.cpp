// The request queue of an MMC disk: one hardware queue set up from the
// host's limits, dispatch accounting (one dispatch at a time, the card
// claimed while anything is in flight), the time-out slot, per-request
// scatterlists, suspend and clean-up.
#include <orvex/errno.h>
#include <orvex/kernel.h>
#include <orvex/mm.h>
#include <orvex/printk.h>
#include <orvex/slab.h>
#include <orvex/string.h>

#include "block.h"
#include "core.h"

// Feeds block-layer requests to an MMC card through one blk-mq hardware queue. Setup turns host
// and card limits into queue limits, then allocates the tag set and disk, whose callbacks find the
// queue record again through queuedata or driver_data. Dispatch sorts a request into a kind,
// counts it in issued_counts under mq->lock and claims the card when the total goes from 0 to 1. A
// time-out may start recovery; dispatch turns requests away until the recovery work has cleared
// needs_recovery and runs the queue again.
static mmcblk_queue_record* mq_of(request_queue* q) { return (mmcblk_queue_record*)q->queuedata; }

// An engine that runs the card's own command queue (not a software queue
// of ordinary requests).
static bool mmcblk_engine_queue(const mmc_host* host) { return host->cmdq_engine_ready && !host->sw_queue_on; }

// Dispatch and time-out both work out the kind afresh from the operation and the host's flags, so
// those flags have to stay put while requests are in flight. A flush becomes a direct command if
// the host can send one through the engine, and is synchronous otherwise.
int mmcblk_issue_kind(mmcblk_queue_record* mq, blk_request* rq) {
    u32 op = req_op_of(rq);
    mmc_host* host = mq->card->host;
    if (!mmcblk_engine_queue(host))
        return (op == REQ_OP_READ || op == REQ_OP_WRITE) ? MMCBLK_ISSUE_ASYNC : MMCBLK_ISSUE_SYNC;
    switch (op) {
    case REQ_OP_DISCARD:
    case REQ_OP_SECURE_ERASE:
    case REQ_OP_WRITE_ZEROES:
    case REQ_OP_DRV_IN:
    case REQ_OP_DRV_OUT: return MMCBLK_ISSUE_SYNC;
    case REQ_OP_FLUSH: return (host->caps_word2 & MMC_CAP2_CQE_DCMD) ? MMCBLK_ISSUE_DCMD : MMCBLK_ISSUE_SYNC;
    default: return MMCBLK_ISSUE_ASYNC;
    }
}

// Undoes the mark that mmcblk_queue_rq sets when it turns away a second direct command, once none
// is counted any more.
void mmcblk_cmdq_busy_check(mmcblk_queue_record* mq) {
    if ((mq->cmdq_busy_flags & MMCBLK_CMDQ_DCMD_BUSY) && !mq->issued_counts[MMCBLK_ISSUE_DCMD])
        mq->cmdq_busy_flags &= ~MMCBLK_CMDQ_DCMD_BUSY;
}

static blk_status_t mmcblk_queue_rq(hctx* hw, const blk_mq_queue_data* bd) {
    blk_request* rq = bd->rq;
    mmcblk_queue_record* mq = mq_of(hw->queue);
    mmc_card_info* card = mq->card;
    // Teardown leaves a null card, and a card can be pulled while requests are queued. These fail
    // for good, quietly, so that the log does not fill with I/O errors.
    if (!card || mmc_card_removed(card)) {
        rq->rq_flags |= RQF_QUIET;
        return BLK_STS_IOERR;
    }
    int type = mmcblk_issue_kind(mq, rq);
    mmc_host* host = card->host;
    bool get_card;
    int engine_count;
    {
        spinlock_irq_guard g(&mq->lock);
        // BLK_STS_RESOURCE makes blk-mq keep the request and try again later. Nothing is counted
        // yet, so the early returns in this block have nothing to undo.
        if (mq->busy || mq->needs_recovery) return BLK_STS_RESOURCE;
        if (type == MMCBLK_ISSUE_DCMD && mq->issued_counts[MMCBLK_ISSUE_DCMD]) {
            mq->cmdq_busy_flags |= MMCBLK_CMDQ_DCMD_BUSY;
            return BLK_STS_RESOURCE;
        }
        // The count does not include this request: with sw_queue_depth 2, counts of 0, 1 and 2
        // pass and 3 is turned away.
        if (type == MMCBLK_ISSUE_ASYNC && host->sw_queue_on &&
            mq->issued_counts[MMCBLK_ISSUE_ASYNC] > (int)host->sw_queue_depth)
            return BLK_STS_RESOURCE;
        if (type == MMCBLK_ISSUE_SYNC) rq->timeout = 600000;
        mq->busy = true;
        mq->issued_counts[type] += 1;
        // A sum of 1 after counting this request means that nothing was in flight before, so this
        // dispatch must claim the card. It does so after the spinlock is dropped, where
        // BLK_MQ_F_BLOCKING lets it sleep.
        get_card = mq->issued_counts[0] + mq->issued_counts[1] + mq->issued_counts[2] == 1;
        engine_count = mq->issued_counts[MMCBLK_ISSUE_DCMD] + mq->issued_counts[MMCBLK_ISSUE_ASYNC];
    }
    // The flag stays on a requeued request, so retries is cleared at the first dispatch and keeps
    // its value over later ones.
    if (!(rq->rq_flags & RQF_DONTPREP)) {
        req_to_mmcblk(rq)->retries = 0;
        rq->rq_flags |= RQF_DONTPREP;
    }
    if (get_card) mmc_card_claim(card, &mq->ctx);
    // An engine re-tunes only when it runs nothing else.
    if (host->cmdq_engine_ready)
        host->tuning_due_now = host->tuning_needed && engine_count == 1 && !host->tuning_hold_count;
    blk_mq_start_request(rq);
    int issued = mmcblk_issue(mq, rq);
    blk_status_t ret;
    switch (issued) {
    case MMCBLK_BUSY: ret = BLK_STS_RESOURCE; break;
    case MMCBLK_FAILED: ret = BLK_STS_IOERR; break;
    default: ret = BLK_STS_OK; break;
    }
    // A started request stays counted and keeps the card claimed after this returns; just the busy
    // gate opens.
    if (issued == MMCBLK_STARTED) {
        mq->busy = false;
        return ret;
    }
    bool put_card;
    {
        spinlock_irq_guard g(&mq->lock);
        mq->issued_counts[type] -= 1;
        mq->busy = false;
        put_card = mq->issued_counts[0] + mq->issued_counts[1] + mq->issued_counts[2] == 0;
    }
    if (put_card) mmc_card_unclaim(card, &mq->ctx);
    return ret;
}

// The engine's hook decides: false means that the request is already dealt with, so the block
// layer is told it is done; true gives it another timer period, after asking for recovery if the
// hook wants it.
static int mmcblk_timeout(blk_request* rq) {
    auto* mq = mq_of(rq->q);
    mmc_host* host = mq->card->host;
    int type = mmcblk_issue_kind(mq, rq);
    {
        spinlock_irq_guard g(&mq->lock);
        // The card layer has its own time-outs; the request keeps running.
        if (mq->needs_recovery || !mmcblk_engine_queue(host)) return BLK_EH_RESET_TIMER;
    }
    if (type == MMCBLK_ISSUE_SYNC || !host->cmdq_engine_ops->timeout) return BLK_EH_RESET_TIMER;
    bool recovery_needed = false;
    if (!host->cmdq_engine_ops->timeout(host, &req_to_mmcblk(rq)->mrq, &recovery_needed)) return BLK_EH_DONE;
    if (recovery_needed) mmcblk_cmdq_recovery_notify(rq);
    return BLK_EH_RESET_TIMER;
}

// Runs when blk-mq allocates its requests, so dispatch need not allocate a scatterlist. An error
// makes that allocation fail as a whole.
static int mmcblk_init_request(blk_tag_set* set, blk_request* rq, unsigned, int) {
    auto* mq = (mmcblk_queue_record*)set->driver_data;
    mmc_host* host = mq->card->host;
    unsigned segs = host->max_segs;
    if (!segs) {
        dev_err(host->parent, "Wrong max_segs assigned\n");
        return -EINVAL;
    }
    mmcblk_req_record* r = req_to_mmcblk(rq);
    r->sg = (scatterlist*)kzalloc(sizeof(scatterlist) * segs, GFP_KERNEL);
    if (!r->sg) return -ENOMEM;
    sg_init_table(r->sg, segs);
    return 0;
}

static void mmcblk_exit_request(blk_tag_set*, blk_request* rq, unsigned) {
    mmcblk_req_record* r = req_to_mmcblk(rq);
    kfree(r->sg);
    r->sg = nullptr;
}

static const blk_mq_ops_table mmcblk_mq_ops = {
    .queue_rq = mmcblk_queue_rq,
    .timeout = mmcblk_timeout,
    .complete = mmcblk_complete,
    .init_request = mmcblk_init_request,
    .exit_request = mmcblk_exit_request,
};

// Returns the number of entries filled. Physically adjacent pieces are joined up to
// max_segment_size: 4096 bytes at 0x10000 set next to 0x11000, so a piece starting there extends
// the same entry to 8192 bytes.
unsigned mmcblk_map_segments(mmcblk_queue_record* mq, blk_request* rq, scatterlist* sgl) {
    unsigned max = mq->card->host->max_segs;
    u32 seg_max = mq->queue->limits.max_segment_size;
    unsigned n = 0;
    scatterlist* sg = nullptr;
    phys_addr_t next = 0;
    for (bio* b = rq->bio_first; b; b = b->bi_next) {
        bvec bv;
        bio_for_each_segment(bv, b, it) {
            phys_addr_t pa = page_to_phys(bv.bv_page) + bv.bv_offset;
            if (sg && pa == next && sg->length + bv.bv_len <= seg_max) {
                sg->length += bv.bv_len;
            } else {
                if (n == max) return n;
                sg = sg ? sg_next(sg) : sgl;
                // The table is reused, so this entry may still bear the end mark of a shorter
                // request, at which sg_next would stop.
                sg_unmark_end(sg);
                sg_set_page(sg, bv.bv_page, bv.bv_len, bv.bv_offset);
                n++;
            }
            next = pa + bv.bv_len;
        }
    }
    if (sg) sg_mark_end(sg);
    return n;
}

// needs_recovery is cleared after the recovery itself, with the card still claimed, so no dispatch
// slips in between. Requests refused meanwhile are picked up by the queue run at the end.
static void mmcblk_recovery_work(work_item* w) {
    mmcblk_queue_record* mq = container_of(w, mmcblk_queue_record, recovery_work_item);
    mmc_card_claim(mq->card, &mq->ctx);
    mmc_host* host = mq->card->host;
    mq->recovery_active = true;
    if (mmcblk_engine_queue(host)) mmcblk_cmdq_recover(mq);
    else mmcblk_recover(mq);
    mq->recovery_active = false;
    {
        spinlock_irq_guard g(&mq->lock);
        mq->needs_recovery = false;
    }
    if (host->cmdq_engine_ready && host->sw_queue_on && host->cmdq_engine_ops->recovery_done)
        host->cmdq_engine_ops->recovery_done(host);
    mmc_card_unclaim(mq->card, &mq->ctx);
    blk_mq_run_hw_queues(mq->queue, true);
}

// Returns the disk or an ERR_PTR. The card must be stored before the tag set is allocated, because
// mmcblk_init_request reads max_segs through it. If the disk cannot be allocated, the tag set is
// freed here; otherwise teardown frees it.
blk_disk* mmcblk_queue_setup(mmcblk_queue_record* mq, mmc_card_info* card, u32 features) {
    mmc_host* host = card->host;
    mq->card = card;
    spin_lock_init(&mq->lock);
    blk_tag_set* set = &mq->tag_set_record;
    memset(set, 0, sizeof(*set));
    set->ops = &mmcblk_mq_ops;
    set->nr_hw_queues = 1;
    set->nr_maps = 1;
    set->queue_depth = 64;
    // An engine that states no depth of its own is limited by the card's.
    if (mmcblk_engine_queue(host))
        set->queue_depth = host->cmdq_engine_depth ? min(card->ext.cmdq_slots, host->cmdq_engine_depth)
                                                   : card->ext.cmdq_slots;
    set->numa_node = NUMA_NO_NODE;
    set->flags = BLK_MQ_F_BLOCKING;
    set->cmd_size = sizeof(mmcblk_req_record);
    set->driver_data = mq;
    int err = blk_mq_alloc_tag_set(set);
    if (err) return (blk_disk*)ERR_PTR(err);
    queue_limits_record lim{};
    lim.features = features;
    if (mmc_card_has_erase(card)) {
        u32 max_discard = mmc_discard_limit_compute(card);
        if (max_discard) {
            lim.max_hw_discard_sectors = max_discard;
            if (mmc_card_has_secure_trim(card))
                lim.max_secure_erase_sectors = (card->quirks & 0x100000) ? 0xffffffffu >> card->erase_size_shift
                                                                         : max_discard;
            if (mmc_card_has_trim(card) && !card->erase_fill_byte) lim.max_write_zeroes_sectors = max_discard;
            // The granularity may not exceed the discard limit, hence the fallback to one sector.
            // Otherwise sectors become bytes: 8192 << 9 is 4 MiB.
            lim.discard_granularity = card->erase_preferred > max_discard ? 512 : card->erase_preferred << 9;
        }
    }
    lim.max_hw_sectors = min(host->req_size_limit / 512, host->blk_count_limit);
    lim.logical_block_size = 512;
    // An eMMC with 4 KiB data sectors takes whole sectors only.
    if (card->type == MMC_TYPE_MMC && card->ext.data_sector_bytes) {
        WARN_ON_ONCE(card->ext.data_sector_bytes != 512 && card->ext.data_sector_bytes != 4096);
        lim.logical_block_size = card->ext.data_sector_bytes;
    }
    lim.max_segments = host->max_segs;
    // Rounds down to whole logical blocks, which must be a power of two for the mask: 65535 gives
    // 65024 with 512-byte blocks and 61440 with 4096.
    lim.max_segment_size = host->seg_size_limit & ~(lim.logical_block_size - 1);
    if (mmc_host_is_spi(host) && (host->flag_bits & MMC_HOST_USE_SPI_CRC)) lim.features |= BLK_FEAT_STABLE_WRITES;
    blk_disk* disk = __blk_mq_alloc_disk(set, &lim, mq, nullptr);
    if (IS_ERR(disk)) {
        blk_mq_free_tag_set(set);
        return disk;
    }
    mq->queue = disk->queue;
    blk_queue_rq_timeout(mq->queue, 60000);
    INIT_WORK(&mq->recovery_work_item, mmcblk_recovery_work);
    INIT_WORK(&mq->done_work, mmcblk_complete_work);
    mutex_init(&mq->completion_lock);
    init_waitqueue_head(&mq->wait);
    return disk;
}

// Quiescing stops new dispatch. The card stays claimed while requests are in flight, so obtaining
// the host claim proves that they have finished; it is then given straight back.
void mmcblk_queue_quiesce(mmcblk_queue_record* mq) {
    blk_mq_quiesce_queue(mq->queue);
    mmc_host_claim(mq->card->host);
    mmc_host_unclaim(mq->card->host);
}

// The work items are cancelled or flushed before the card pointer goes, since mmcblk_recovery_work
// reads it.
void mmcblk_queue_teardown(mmcblk_queue_record* mq) {
    if (blk_queue_quiesced(mq->queue)) blk_mq_unquiesce_queue(mq->queue);
    cancel_work_sync(&mq->recovery_work_item);
    blk_mq_free_tag_set(&mq->tag_set_record);
    flush_work(&mq->done_work);
    mq->card = nullptr;
}
