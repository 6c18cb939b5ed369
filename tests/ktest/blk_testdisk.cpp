// The RAM test disk of the block-layer suites.
#include "blk_testdisk.h"

#include <orvex/bug.h>
#include <orvex/errno.h>
#include <orvex/kernel.h>
#include <orvex/mm_types.h>
#include <orvex/slab.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>
#include <orvex/vmalloc.h>

// Serves block requests from memory held in two buffers, where view is what reads return and media
// is what survives testdisk_cut. testdisk_create sizes both and sets up the tag set and disk;
// td_queue_rq then counts, logs and range-checks requests and moves their data. A request ends in
// the queue slot, from a work item fed by the deferred list, or, when the hang hook holds it,
// through td_timeout or testdisk_release_hung. Without a volatile cache the two buffers change
// together; with one, media catches up at a flush or a forced write.
#define TESTDISK_MAJOR 240
static int testdisk_next_minor;

static testdisk* td_of(request_queue* q) { return (testdisk*)q->queuedata; }

static void td_log(testdisk* td, u32 op) {
    // Keeps the first 64 operations and drops later ones, so log_len stays a valid count.
    if (td->log_len < TD_LOG_MAX) td->log[td->log_len++] = op;
}

static void td_copy(testdisk* td, blk_request* rq, bool write) {
    sector_t pos = blk_rq_pos(rq);
    for (bio* b = rq->bio_first; b; b = b->bi_next) {
        bvec bv;
        bio_for_each_segment(bv, b, it) {
            // pos advances segment by segment across all bios: starting at sector 8, the first
            // copy is at byte 4096, and a 1024-byte segment moves pos to 10.
            u8* disk = td->view + (pos << SECTOR_SHIFT);
            u8* mem = (u8*)page_address(bv.bv_page) + bv.bv_offset;
            if (write)
                memcpy(disk, mem, bv.bv_len);
            else
                memcpy(mem, disk, bv.bv_len);
            // With a single copy the first memcpy has already changed the media, so the second is
            // skipped.
            if (write && td->media != td->view && (!td->volatile_cache || (rq->cmd_flags & REQ_FUA)))
                memcpy(td->media + (pos << SECTOR_SHIFT), mem, bv.bv_len);
            pos += bv.bv_len >> SECTOR_SHIFT;
        }
    }
}

// Works from the request's position and length alone, since these operations carry no data pages
// to walk.
static void td_zero(testdisk* td, blk_request* rq) {
    size_t off = (size_t)blk_rq_pos(rq) << SECTOR_SHIFT;
    memset(td->view + off, 0, blk_rq_bytes(rq));
    if (!td->volatile_cache && td->media != td->view) memset(td->media + off, 0, blk_rq_bytes(rq));
}

static void td_complete_work(work_item* w) {
    testdisk* td = container_of(w, testdisk, complete_work);
    // Drains the whole list, because scheduling a work item that is already pending does not queue
    // it again; one run may have to finish several requests.
    for (;;) {
        blk_request* rq = nullptr;
        {
            // The lock covers only the unlinking; the completion runs after the guard's scope
            // ends.
            spinlock_irq_guard g(&td->deferred_lock);
            if (!list_empty(&td->deferred)) {
                rq = list_first_entry(&td->deferred, blk_request, queuelist);
                list_del_init(&rq->queuelist);
            }
        }
        if (!rq) break;
        blk_mq_complete_request(rq);
    }
}

void testdisk_transfer(testdisk* td, blk_request* rq) {
    u32 op = req_op_of(rq);
    if (op == REQ_OP_READ || op == REQ_OP_WRITE) td_copy(td, rq, op == REQ_OP_WRITE);
}

static blk_status_t td_queue_rq(hctx* hw, const blk_mq_queue_data* bd) {
    testdisk* td = td_of(hw->queue);
    blk_request* rq = bd->rq;
    blk_mq_start_request(rq);
    td->queued++;
    td->max_seen_sectors = max(td->max_seen_sectors, blk_rq_sectors(rq));
    td->max_seen_segments = max<unsigned>(td->max_seen_segments, rq->nr_phys_segments);
    u32 op = req_op_of(rq);
    // Recorded before the hang hook and the range check, so held and refused requests appear in
    // the log and counters too.
    td_log(td, op | (rq->cmd_flags & REQ_FUA));
    if (td->hang && td->hang(td, rq)) {
        // Returning OK leaves the request started but unfinished. No data has moved unless the
        // hook called testdisk_transfer.
        td->hung = rq;
        return BLK_STS_OK;
    }
    // A flush has no range to check. On a disk of 100 sectors, 4 sectors at 96 end exactly at 100
    // and pass, while 8 at 96 reach 104 and fail.
    if (op != REQ_OP_FLUSH && blk_rq_pos(rq) + blk_rq_sectors(rq) > td->sectors) {
        // Ended directly, since the completion slot, td_complete, reports success for whatever
        // reaches it.
        blk_mq_end_request(rq, BLK_STS_IOERR);
        return BLK_STS_OK;
    }
    switch (op) {
    case REQ_OP_READ:
        td_copy(td, rq, false);
        if (rq->cmd_flags & REQ_RAHEAD) td->readahead_reads++;
        break;
    case REQ_OP_WRITE:
        td_copy(td, rq, true);
        if (rq->cmd_flags & REQ_FUA) td->fua_writes++;
        break;
    case REQ_OP_FLUSH:
        td->flushes++;
        // Without a volatile cache every write already reached the media.
        if (td->volatile_cache && td->media != td->view) memcpy(td->media, td->view, (size_t)td->sectors << SECTOR_SHIFT);
        break;
    case REQ_OP_DISCARD:
    case REQ_OP_WRITE_ZEROES:
    // All three clear the range, so discarded sectors read back as zeroes.
    case REQ_OP_SECURE_ERASE: td_zero(td, rq); break;
    default: return BLK_STS_NOTSUPP;
    }
    if (td->defer_completion) {
        {
            spinlock_irq_guard g(&td->deferred_lock);
            list_add_tail(&rq->queuelist, &td->deferred);
        }
        // Queued after the list insertion, so the work run that follows finds the request.
        schedule_work(&td->complete_work);
        return BLK_STS_OK;
    }
    blk_mq_complete_request(rq);
    return BLK_STS_OK;
}

static void td_complete(blk_request* rq) { blk_mq_end_request(rq, BLK_STS_OK); }

static int td_timeout(blk_request* rq) {
    testdisk* td = td_of(rq->q);
    td->timeouts++;
    if (td->timeout_answer == BLK_EH_DONE && rq == td->hung) {
        // Cleared before the request ends, so a later testdisk_release_hung finds nothing and
        // cannot end it twice. With another timeout_answer the request stays in hung.
        td->hung = nullptr;
        blk_mq_end_request(rq, BLK_STS_TIMEOUT);
        return BLK_EH_DONE;
    }
    return td->timeout_answer;
}

static void td_map_queues(blk_tag_set* set) {
    // The first half of the queues default, the rest read queues (0, 1 and
    // 2, 3 of four); the processor uses the last of each.
    unsigned half = set->nr_hw_queues / 2;
    set->map[HCTX_TYPE_DEFAULT].nr_queues = half;
    set->map[HCTX_TYPE_DEFAULT].queue_offset = 0;
    set->map[HCTX_TYPE_READ].nr_queues = set->nr_hw_queues - half;
    set->map[HCTX_TYPE_READ].queue_offset = half;
    // half is at least 1 here, because testdisk_create picks this callback only for more than one
    // queue; with one queue, half - 1 would wrap.
    set->map[HCTX_TYPE_DEFAULT].mq_map[0] = half - 1;
    set->map[HCTX_TYPE_READ].mq_map[0] = set->nr_hw_queues - 1;
}

static const blk_mq_ops_table td_ops = {
    .queue_rq = td_queue_rq,
    .timeout = td_timeout,
    .complete = td_complete,
};
static const blk_mq_ops_table td_ops_multi = {
    .queue_rq = td_queue_rq,
    .timeout = td_timeout,
    .complete = td_complete,
    .map_queues = td_map_queues,
};

static const blk_disk_ops td_disk_ops = {};

// The events the test set, taken back as the block layer clears them.
static unsigned td_check_events(blk_disk* disk, unsigned clearing) {
    testdisk* td = (testdisk*)disk->private_data;
    // Returns the mask as it was before clearing, so a cleared event is still reported this once;
    // bits outside clearing stay pending.
    unsigned events = __atomic_load_n(&td->pending_events, __ATOMIC_SEQ_CST);
    __atomic_fetch_and(&td->pending_events, ~clearing, __ATOMIC_SEQ_CST);
    return events;
}
static const blk_disk_ops td_disk_ops_events = {.check_events = td_check_events};

testdisk_config testdisk_defaults(const char* name, u32 sectors) {
    // The zeroed rest means writes go straight to a separate media buffer and requests complete in
    // the queue slot.
    testdisk_config c{};
    c.name = name;
    c.sectors = sectors;
    c.nr_hw_queues = 1;
    c.depth = 64;
    c.register_disk = true;
    return c;
}

testdisk* testdisk_create(const testdisk_config* cfg) {
    static bool major_registered;
    // A failed registration leaves the flag false, so the next create tries again.
    if (!major_registered) major_registered = register_blkdev(TESTDISK_MAJOR, "ktdisk") == 0;
    auto* td = (testdisk*)kzalloc(sizeof(testdisk), GFP_KERNEL);
    if (!td) return nullptr;
    size_t bytes = (size_t)cfg->sectors << SECTOR_SHIFT;
    td->view = (u8*)vzalloc_noprof(bytes);
    td->media = cfg->single_copy ? td->view : (u8*)vzalloc_noprof(bytes);
    td->sectors = cfg->sectors;
    td->volatile_cache = cfg->volatile_cache;
    td->defer_completion = cfg->defer_completion;
    td->timeout_answer = BLK_EH_DONE;
    INIT_LIST_HEAD(&td->deferred);
    spin_lock_init(&td->deferred_lock);
    INIT_WORK(&td->complete_work, td_complete_work);
    if (!td->view || !td->media) goto fail;
    td->set.ops = cfg->nr_hw_queues > 1 ? &td_ops_multi : &td_ops;
    td->set.nr_hw_queues = cfg->nr_hw_queues;
    td->set.queue_depth = cfg->depth;
    td->set.numa_node = NUMA_NO_NODE;
    td->set.flags = cfg->blocking ? BLK_MQ_F_BLOCKING : 0;
    if (cfg->nr_hw_queues > 1) {
        td->set.nr_maps = 2;
        td->set.map[HCTX_TYPE_DEFAULT].nr_queues = 2;
        td->set.map[HCTX_TYPE_DEFAULT].queue_offset = 0;
        td->set.map[HCTX_TYPE_READ].nr_queues = 2;
        td->set.map[HCTX_TYPE_READ].queue_offset = 2;
    } else {
        td->set.nr_maps = 1;
    }
    if (blk_mq_alloc_tag_set(&td->set)) goto fail;
    {
        // The braces end lim's scope before the later jumps to fail, which C++ does not let cross
        // an initialization.
        queue_limits_record lim = cfg->lim;
        td->disk = __blk_mq_alloc_disk(&td->set, &lim, td, nullptr);
    }
    if (IS_ERR(td->disk)) {
        td->disk = nullptr;
        // The fail label frees only the buffers and td, so each later failure releases the tag
        // set, and the disk if there is one, itself.
        blk_mq_free_tag_set(&td->set);
        goto fail;
    }
    td->disk->major = TESTDISK_MAJOR;
    td->disk->first_minor = testdisk_next_minor;
    td->disk->minors = 16;
    // Each disk takes 16 minors: the first gets 0-15, the next 16-31. Destroying a disk does not
    // hand them back.
    testdisk_next_minor += 16;
    td->disk->fops = cfg->events ? &td_disk_ops_events : &td_disk_ops;
    // Needed before the disk is added, because td_check_events finds td through it.
    td->disk->private_data = td;
    if (cfg->events) {
        td->disk->events = (unsigned short)cfg->events;
        td->disk->event_flags = DISK_EVENT_FLAG_POLL | DISK_EVENT_FLAG_UEVENT;
    }
    snprintf(td->disk->disk_name, sizeof(td->disk->disk_name), "%s", cfg->name);
    set_capacity(td->disk, cfg->sectors);
    if (cfg->register_disk && device_add_disk(nullptr, td->disk, nullptr)) {
        put_disk(td->disk);
        blk_mq_free_tag_set(&td->set);
        goto fail;
    }
    return td;
fail:
    // With a single copy both pointers name one buffer, which must be freed once.
    if (td->media != td->view) vfree(td->media);
    vfree(td->view);
    kfree(td);
    return nullptr;
}

void testdisk_release_hung(testdisk* td, blk_status_t status) {
    if (blk_request* rq = td->hung) {
        td->hung = nullptr;
        blk_mq_end_request(rq, status);
    }
}

void testdisk_destroy(testdisk* td) {
    if (!td) return;
    flush_work(&td->complete_work);
    // A disk created with register_disk false was not added, so it is only put.
    if (td->disk->state & GD_ADDED) del_gendisk(td->disk);
    put_disk(td->disk);
    // Freed after the disk is put, as the disk's queue uses this set, and before td, which embeds
    // it.
    blk_mq_free_tag_set(&td->set);
    if (td->media != td->view) vfree(td->media);
    vfree(td->view);
    kfree(td);
}

void testdisk_cut(testdisk* td) {
    // Unforced writes since the last flush vanish here. With a single copy this does nothing.
    if (td->media != td->view) memcpy(td->view, td->media, (size_t)td->sectors << SECTOR_SHIFT);
}

bdev* testdisk_bdev(testdisk* td) { return td->disk->part0; }
