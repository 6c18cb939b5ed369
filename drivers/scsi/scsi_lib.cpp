// The SCSI command path: block requests of a logical unit's queue become
// commands that the host's queue-command hook executes; completions decide
// between success, retry and error handling; internal commands run
// synchronously through the same queue.
#include <orvex/bug.h>
#include <orvex/delay.h>
#include <orvex/errno.h>
#include <orvex/jiffies.h>
#include <orvex/printk.h>
#include <orvex/slab.h>
#include <orvex/string.h>

#include "scsi_priv.h"

// CDB length by opcode group (bits 5-7).
static const u8 scsi_command_size_tbl[8] = {6, 10, 10, 12, 16, 12, 10, 10};
// Reads the length from the opcode alone, so cdb[0] must be set: 0x28 is group 1 and gives 10,
// 0x88 is group 4 and gives 16. Opcode 0x7f carries its own length, the additional bytes in cdb[7]
// on top of the first 8, so 0x18 there gives 32.
unsigned scsi_command_size(const u8* cdb) {
    if (cdb[0] == 0x7f) return cdb[7] + 8u;
    return scsi_command_size_tbl[(cdb[0] >> 5) & 7];
}

// Runs both when a block request is first prepared and from scsi_execute_cmd. It sets only the
// fields the two paths share, and the flag is ORed in so that flags already present survive.
// jiffies_at_alloc is the start time that scsi_cmd_runtime_exceeded measures from.
void scsi_init_command(scsi_device* sdev, scsi_command* cmd) {
    cmd->device = sdev;
    INIT_LIST_HEAD(&cmd->eh_entry);
    cmd->jiffies_at_alloc = jiffies;
    cmd->flags |= SCMD_INITIALIZED;
}

// Maps the request's data into the command's scatter list. Tables of up to SCSI_INLINE_SG entries
// can use the array inside the command, larger ones are chained. A failed table allocation is
// reported as a resource shortage, which lets the request be tried again, while a request without
// segments is an error.
blk_status_t scsi_alloc_sgtables(scsi_command* cmd) {
    blk_request* rq = scsi_cmd_to_rq(cmd);
    scsi_data_buffer* sdb = &cmd->sdb;
    // A special payload is one driver-supplied segment, whatever the request's own segment count
    // says.
    int nseg = (rq->rq_flags & RQF_SPECIAL_PAYLOAD) ? 1 : (int)rq->nr_phys_segments;
    if (WARN_ON_ONCE(!nseg)) return BLK_STS_IOERR;
    if (sg_table_alloc_chained(&sdb->table, nseg, cmd->inline_sg, SCSI_INLINE_SG)) return BLK_STS_RESOURCE;
    scatterlist* last = nullptr;
    int count = blk_rq_fill_sglist(rq, sdb->table.sgl, &last);
    // Lengths the controller cannot move are padded up to its unit.
    unsigned bytes = blk_rq_bytes(rq);
    // The mask is the unit minus one. With a mask of 3 and 510 bytes, 510 & 3 is 2, so padding is
    // needed, and (3 & ~510) + 1 gives 2 extra bytes, 512 in all. The padding goes to the last
    // segment and to extra_len, while sdb->length keeps the unpadded 510.
    u32 pad = rq->q->limits.dma_pad_mask;
    if (last && (bytes & pad)) {
        unsigned extra = (pad & ~bytes) + 1;
        last->length += extra;
        cmd->extra_len += extra;
    }
    // The fill may merge segments and use fewer entries than were allocated, but more would mean
    // that it wrote past the table.
    BUG_ON(count > (int)sdb->table.orig_nents);
    sdb->table.nents = (unsigned)count;
    sdb->sgl = sdb->table.sgl;
    sdb->nents = (unsigned)count;
    sdb->length = bytes;
    // With a special payload the transfer length is that of the payload's single vector, which can
    // differ from the number of bytes the request covers.
    if ((rq->rq_flags & RQF_SPECIAL_PAYLOAD) && rq->special_vec.bv_page)
        sdb->length = rq->special_vec.bv_len;
    else if ((rq->rq_flags & RQF_SPECIAL_PAYLOAD) && rq->bio_first && rq->bio_first->bi_io_vec)
        sdb->length = rq->bio_first->bi_io_vec[0].bv_len;
    return BLK_STS_OK;
}

// May be called again on the same command: the memset also clears orig_nents, so a second call
// finds no table to free.
void scsi_free_sgtables(scsi_command* cmd) {
    if (cmd->sdb.table.orig_nents) sg_table_free_chained(&cmd->sdb.table, SCSI_INLINE_SG);
    memset(&cmd->sdb, 0, sizeof cmd->sdb);
}

// The command's preparation undone: tables freed, the disk driver's part
// given back.
static void scsi_unprepare_command(scsi_command* cmd) {
    // The tables go first and uninit_command second. Passthrough requests skip the hook because
    // scsi_prepare_command did not call init_command for them.
    blk_request* rq = scsi_cmd_to_rq(cmd);
    scsi_free_sgtables(cmd);
    if (!blk_rq_is_passthrough(rq)) {
        scsi_uld_driver* uld = scsi_uld_of(cmd->device);
        if (uld && uld->uninit_command) uld->uninit_command(cmd);
    }
}

// A request without bytes has no direction, even when its operation is a write.
static int data_direction_of(blk_request* rq) {
    if (!blk_rq_bytes(rq)) return DMA_NONE;
    return rq_data_dir_write(rq) ? DMA_TO_DEVICE : DMA_FROM_DEVICE;
}

// Gives null while no driver is bound to the device, so callers test the result before using a
// hook. The container_of relies on bound drivers being embedded in a scsi_uld_driver as gendrv.
scsi_uld_driver* scsi_uld_of(scsi_device* sdev) {
    dev_driver* drv = sdev->sdev_gendev.driver;
    return drv ? container_of(drv, scsi_uld_driver, gendrv) : nullptr;
}

// Whether the device takes this request now: 0, or the block status.
static blk_status_t scsi_device_state_check(scsi_device* sdev, blk_request* rq) {
    // The status decides what happens to the request: BLK_STS_RESOURCE keeps it for a later
    // dispatch, as for a blocked device that may come back, whereas the I/O error and offline
    // answers end it. Power-management requests pass in the quiesced state because they are what
    // brings the device back.
    switch (sdev->sdev_state) {
    case SDEV_RUNNING:
    case SDEV_CREATED: return BLK_STS_OK;
    case SDEV_OFFLINE:
    case SDEV_TRANSPORT_OFFLINE:
        // Said once until the device changes state again.
        if (!sdev->offline_already) {
            sdev->offline_already = 1;
            sdev_printk(KERN_ERR, sdev, "rejecting I/O to offline device\n");
        }
        return BLK_STS_IOERR;
    case SDEV_DEL:
        sdev_printk(KERN_ERR, sdev, "rejecting I/O to dead device\n");
        return BLK_STS_IOERR;
    case SDEV_BLOCK:
    case SDEV_CREATED_BLOCK: return BLK_STS_RESOURCE;
    case SDEV_QUIESCE:
        if (rq->rq_flags & RQF_PM) return BLK_STS_OK;
        WARN_ON_ONCE(1);
        return BLK_STS_RESOURCE;
    default: return (rq->rq_flags & RQF_PM) ? BLK_STS_OK : BLK_STS_OFFLINE;
    }
}

// A busy answer holds the host, the device or the target back for a few
// dispatch attempts (the blocked countdowns).
void scsi_block_for_reason(scsi_command* cmd, int reason) {
    // The countdowns start from the configured maximum, and scsi_conclude_command resets all three
    // to zero as soon as a command completes. An error-handling retry is charged to the device,
    // like a busy device.
    scsi_device* sdev = cmd->device;
    switch (reason) {
    case SCSI_MLQUEUE_HOST_BUSY: atomic_set(&sdev->host->host_blocked, (int)sdev->host->max_host_blocked); break;
    case SCSI_MLQUEUE_DEVICE_BUSY:
    case SCSI_MLQUEUE_EH_RETRY: atomic_set(&sdev->device_blocked, (int)sdev->max_device_blocked); break;
    case SCSI_MLQUEUE_TARGET_BUSY:
        atomic_set(&sdev->sdev_target->target_blocked, (int)sdev->sdev_target->max_target_blocked);
        break;
    default: break;
    }
}

// Builds the command of a request the first time it is dispatched.
static blk_status_t scsi_prepare_command(scsi_device* sdev, blk_request* rq, scsi_command* cmd) {
    // Everything left over from the previous use of this tag is reset here, since requests and
    // their commands are recycled. Passthrough commands return early with their CDB, length and
    // retry limits intact, because the submitter filled those in before queueing. Other requests
    // have them cleared and then built by the disk driver's init_command.
    scsi_host* host = sdev->host;
    scsi_init_command(sdev, cmd);
    cmd->eh_eflags = 0;
    cmd->submitter = SUBMITTED_BY_BLOCK_LAYER;
    memset(&cmd->sdb, 0, sizeof cmd->sdb);
    cmd->underflow = 0;
    cmd->transfersize = 0;
    cmd->host_scribble = nullptr;
    cmd->result = 0;
    cmd->extra_len = 0;
    cmd->prot_op = SCSI_PROT_NORMAL;
    cmd->prot_type = 0;
    cmd->prot_flags = 0;
    // Keeps just the in-flight bit. The completed bit of the previous use must go, or
    // scsi_cmd_finish would take the new completion for a duplicate and drop it.
    cmd->state &= 1ul << SCMD_STATE_INFLIGHT;
    // A template with init_cmd_priv set up its private area once, when the request was created, so
    // that area is left alone. Without the hook it is zeroed for each newly prepared command.
    if (!host->hostt->init_cmd_priv && host->hostt->cmd_size) memset(scsi_cmd_priv(cmd), 0, host->hostt->cmd_size);
    cmd->sc_data_direction = data_direction_of(rq);
    cmd->sdb.sgl = cmd->inline_sg;
    if (blk_rq_is_passthrough(rq)) {
        // A passthrough request with a bio needs scatter tables. One without a bio must not claim
        // to carry bytes, since there would be no memory to move them to or from.
        if (rq->bio_first) {
            blk_status_t st = scsi_alloc_sgtables(cmd);
            if (st) return st;
        } else if (WARN_ON_ONCE(blk_rq_bytes(rq))) {
            return BLK_STS_IOERR;
        }
        cmd->transfersize = blk_rq_bytes(rq);
        return BLK_STS_OK;
    }
    cmd->allowed = 0;
    memset(cmd->cmnd, 0, sizeof cmd->cmnd);
    cmd->cmd_len = 0;
    cmd->retries = 0;
    scsi_uld_driver* uld = scsi_uld_of(sdev);
    // Without a bound driver nobody can translate a block request into a CDB, so the request
    // fails.
    return uld && uld->init_command ? uld->init_command(cmd) : BLK_STS_IOERR;
}

// Hands the command to the host: 0, or the busy reason it answered.
static int scsi_dispatch_command(scsi_command* cmd) {
    // A return of 0 means that the command was taken, either by the host or by being finished
    // right here with an error. The early failures therefore return 0 after scsi_cmd_finish: a
    // busy reason would make the caller put back a command that has already completed.
    scsi_device* sdev = cmd->device;
    scsi_host* host = sdev->host;
    atomic_inc(&sdev->iorequest_cnt);
    if (sdev->sdev_state == SDEV_DEL) {
        // The result word holds the status in its low byte, the host code in bits 16-23 and the
        // mid-layer code in bits 24-31, so a DID_ value is shifted by 16.
        cmd->result = (u32)DID_NO_CONNECT << 16;
        scsi_cmd_finish(cmd);
        return 0;
    }
    // Looked at again here because the device may have been blocked since scsi_queue_request
    // checked its state. The request count is taken back, as the command was not sent.
    if (atomic_read(&sdev->device_blocked) > 0 || sdev->sdev_state == SDEV_BLOCK ||
        sdev->sdev_state == SDEV_CREATED_BLOCK) {
        atomic_dec(&sdev->iorequest_cnt);
        return SCSI_MLQUEUE_DEVICE_BUSY;
    }
    // Old units read the LUN from the command itself.
    if (sdev->lun_in_cdb) cmd->cmnd[1] = (u8)((cmd->cmnd[1] & 0x1f) | ((sdev->lun << 5) & 0xe0));
    // A CDB longer than the host can carry is aborted, not cut short.
    if (cmd->cmd_len > host->max_cmd_len) {
        cmd->result = (u32)DID_ABORT << 16;
        scsi_cmd_finish(cmd);
        return 0;
    }
    // A LUN beyond what the host was told about never reaches it.
    if (host->shost_state == SHOST_DEL || sdev->id == (unsigned)host->this_id || sdev->channel > host->max_channel) {
        cmd->result = (u32)DID_NO_CONNECT << 16;
        scsi_cmd_finish(cmd);
        return 0;
    }
    int reason;
    {
        // The hook runs with the host lock held and interrupts off, so it must not sleep or take
        // that lock itself. The scope ends before the reason is examined.
        spinlock_irqsave_guard g(host->host_lock);
        reason = host->hostt->queuecommand(host, cmd);
    }
    if (!reason) return 0;
    atomic_dec(&sdev->iorequest_cnt);
    // Any nonzero answer other than device or target busy counts as host busy, so
    // scsi_block_for_reason always gets a reason that it knows.
    return reason == SCSI_MLQUEUE_DEVICE_BUSY || reason == SCSI_MLQUEUE_TARGET_BUSY ? reason
                                                                                      : SCSI_MLQUEUE_HOST_BUSY;
}

// Dispatches one request. Admission is taken in the order device budget (already held on entry),
// target, host, and the labels at the end give it back in reverse, each falling through to the
// next. A step that fails must therefore jump to the label that matches what has been taken so
// far.
static blk_status_t scsi_queue_request(hctx* hw, const blk_mq_queue_data* bd) {
    blk_request* rq = bd->rq;
    auto* sdev = (scsi_device*)hw->queue->queuedata;
    scsi_host* host = sdev->host;
    scsi_command* cmd = blk_mq_rq_to_scmd(rq);
    blk_status_t st;

    WARN_ON_ONCE(cmd->budget_token < 0);
    // The common running state skips the full check.
    if (sdev->sdev_state != SDEV_RUNNING) {
        st = scsi_device_state_check(sdev, rq);
        if (st) goto out_put_budget;
    }
    if (!scsi_target_queue_ready(host, sdev)) {
        st = BLK_STS_RESOURCE;
        goto out_put_budget;
    }
    // While the host recovers, requests normally wait. A command marked SCMD_FAIL_IF_RECOVERING
    // gets an error instead, for submitters that must not wait for recovery to end.
    if (scsi_host_recovering(host)) {
        st = (cmd->flags & SCMD_FAIL_IF_RECOVERING) ? BLK_STS_OFFLINE : BLK_STS_RESOURCE;
        goto out_dec_target_busy;
    }
    if (!scsi_host_queue_ready(host, sdev, cmd)) {
        st = BLK_STS_RESOURCE;
        goto out_dec_target_busy;
    }
    // RQF_DONTPREP marks a command that is already built. A retry finds it set and reuses the CDB
    // and tables, while scsi_reprepare_later clears it to have them built anew.
    if (!(rq->rq_flags & RQF_DONTPREP)) {
        st = scsi_prepare_command(sdev, rq, cmd);
        if (st) goto out_dec_host_busy;
        rq->rq_flags |= RQF_DONTPREP;
    } else {
        // The previous try left the completed bit set. If it stayed, scsi_cmd_finish would ignore
        // the completion of this try.
        clear_bit(SCMD_STATE_COMPLETE, &cmd->state);
    }
    // Flags of a single try, such as SCMD_LAST and SCMD_TAGGED, are dropped here and worked out
    // again for this one.
    cmd->flags &= SCMD_PRESERVED_FLAGS;
    if (sdev->simple_tags) cmd->flags |= SCMD_TAGGED;
    if (bd->last) cmd->flags |= SCMD_LAST;
    // The residual count and sense data are cleared for each try, so that a completion is not
    // judged by what an earlier try left behind.
    scsi_set_resid(cmd, 0);
    memset(cmd->sense_buffer, 0, SCSI_SENSE_BUFFERSIZE);
    cmd->submitter = SUBMITTED_BY_BLOCK_LAYER;
    // Must come before the command is handed over, because the host may complete it before the
    // dispatch call even returns. The paths where the host refuses it undo this with
    // blk_mq_request_unstart.
    blk_mq_start_request(rq);
    if (rq->rq_flags & RQF_RESV) {
        if (host->hostt->queue_reserved_command && host->hostt->queue_reserved_command(host, cmd)) {
            st = BLK_STS_RESOURCE;
            blk_mq_request_unstart(rq);
            goto out_put_budget;
        }
        return BLK_STS_OK;
    }
    // A refusal first starts the matching countdown, then takes back the started state, and the
    // block layer keeps the request for later.
    if (int reason = scsi_dispatch_command(cmd)) {
        scsi_block_for_reason(cmd, reason);
        blk_mq_request_unstart(rq);
        st = BLK_STS_RESOURCE;
        goto out_dec_host_busy;
    }
    return BLK_STS_OK;

out_dec_host_busy:
    scsi_host_release_count(host, cmd);
out_dec_target_busy:
    scsi_target_release_count(sdev);
out_put_budget:
    scsi_put_budget(rq->q, cmd->budget_token);
    // -1 means that no token is held. The warning at the top of this function checks for it, so a
    // stale number must not stay behind.
    cmd->budget_token = -1;
    switch (st) {
    case BLK_STS_OK: break;
    case BLK_STS_RESOURCE:
        // Tells the block layer that the shortage belongs to this device and not to something
        // shared with others.
        if (scsi_device_blocked_state(sdev)) st = BLK_STS_DEV_RESOURCE;
        break;
    case BLK_STS_AGAIN:
        cmd->result = (u32)DID_BUS_BUSY << 16;
        if (rq->rq_flags & RQF_DONTPREP) scsi_unprepare_command(cmd);
        break;
    // These statuses end the request without a completion through scsi_complete_request. A command
    // kept from an earlier try is therefore unprepared here, and the device's queue is kicked
    // since no completion of this request will do it.
    default:
        cmd->result = (u32)(scsi_device_is_online(sdev) ? DID_ERROR : DID_NO_CONNECT) << 16;
        if (rq->rq_flags & RQF_DONTPREP) scsi_unprepare_command(cmd);
        scsi_kick_device_queue_async(sdev);
        break;
    }
    return st;
}

// Host drivers call this when a command is done. The error handler is asked first, because a
// command that it sent itself must wake it and not complete a block request. After that the atomic
// bit lets one caller through, so a completion racing with the time-out ends the request once.
void scsi_cmd_finish(scsi_command* cmd) {
    if (scsi_eh_command_done(cmd)) return;
    if (test_and_set_bit(SCMD_STATE_COMPLETE, &cmd->state)) return;  // the time-out path has it
    blk_mq_complete_request(scsi_cmd_to_rq(cmd));
}

void scsi_cmd_finish_direct(scsi_command* cmd) { scsi_cmd_finish(cmd); }

static blk_status_t scsi_result_block_status(u32 result) {
    // Shifting by 24 leaves the code that the mid-layer put in the top byte. If it is none of the
    // four known ones, the host byte decides.
    switch (result >> 24) {  // the mid-layer code decides first
    case 1: return BLK_STS_RESV_CONFLICT;
    case 2: return BLK_STS_NOSPC;
    case 3: return BLK_STS_MEDIUM;
    case 4: return BLK_STS_TARGET;
    default: break;
    }
    switch (host_byte(result)) {
    case DID_OK:
        if (status_byte(result) == SAM_STAT_RESERVATION_CONFLICT) return BLK_STS_RESV_CONFLICT;
        // With a good host byte any remaining nonzero status is an I/O error. A plain CHECK
        // CONDITION, 0x02, ends up here, and its sense data is looked at elsewhere.
        return result ? BLK_STS_IOERR : BLK_STS_OK;
    case DID_TRANSPORT_FAILFAST:
    case DID_TRANSPORT_MARGINAL: return BLK_STS_TRANSPORT;
    case DID_TIME_OUT: return BLK_STS_TIMEOUT;
    default: return BLK_STS_IOERR;
    }
}

// The queue limits every device queue of the host starts from.
void scsi_init_queue_limits(scsi_host* host, queue_limits_record* lim) {
    memset(lim, 0, sizeof *lim);
    // A host that gives no table size still gets one segment, since zero would allow no data at
    // all. 2048 is the upper cap, so a host offering 4096 is held to 2048.
    lim->max_segments = (u16)min<unsigned>(host->sg_tablesize ? host->sg_tablesize : 1, 2048);
    if (host->prot_capabilities >= 8 && host->sg_prot_tablesize) {
        lim->max_integrity_segments = (u16)min<unsigned>(host->sg_prot_tablesize, 65535);
        // A request with a full data table may need as many integrity segments, so a smaller
        // integrity limit is treated as a driver bug.
        BUG_ON(lim->max_integrity_segments < host->sg_tablesize);
    }
    lim->max_hw_sectors = host->max_sectors;
    lim->seg_boundary_mask = (u32)host->dma_boundary;
    lim->max_segment_size = host->max_segment_size;
    lim->virt_boundary_mask = (u32)host->virt_boundary_mask;
    // At least the cache line, so that DMA never shares one with other data.
    lim->dma_alignment = max<unsigned>(host->dma_alignment, 31);
}

// A SCSI status that counts as good.
bool scsi_status_good(u32 result) {
    // A set top bit makes the word negative and is not good, and neither is a missing connection,
    // whatever the status byte holds. The mask then ignores bit 0 of the status.
    if ((int)result < 0 || host_byte(result) == DID_NO_CONNECT) return false;
    switch (status_byte(result) & ~1u) {
    case SAM_STAT_GOOD:
    case SAM_STAT_CONDITION_MET:
    case SAM_STAT_INTERMEDIATE:
    case 0x14:
    case 0x22: return true;
    default: return false;
    }
}

// Ends `bytes` of the request with a status: true when the request is
// finished.
static bool scsi_finish_request_bytes(scsi_command* cmd, blk_status_t status, unsigned bytes) {
    blk_request* rq = scsi_cmd_to_rq(cmd);
    // A true answer from blk_update_request means that bytes are left over. The request then stays
    // alive and prepared, and the caller must decide what happens to the rest.
    if (blk_update_request(rq, status, bytes)) return false;
    if (!blk_rq_is_passthrough(rq)) WARN_ON_ONCE(!(cmd->flags & SCMD_INITIALIZED));
    cmd->flags = 0;
    scsi_unprepare_command(cmd);
    // The queue outlives the request's end long enough to be run again.
    scsi_device* sdev = cmd->device;
    // Read before the request is retired: afterwards its tag may already serve another request, so
    // neither rq nor cmd may be touched.
    request_queue* q = rq->q;
    percpu_ref_get_one(&q->q_usage_counter);
    blk_mq_request_retire(rq, status);
    scsi_kick_device_queue_async(sdev);
    percpu_ref_put_one(&q->q_usage_counter);
    return true;
}

// Puts the command back for another try (its request stays prepared);
// `unbusy` gives back the budget and the host and target counts it holds.
void __scsi_requeue_for_retry(scsi_command* cmd, int reason, bool unbusy) {
    // `unbusy` must be true exactly when the admission is still held. scsi_complete_request passes
    // true through the wrapper below. scsi_io_completion_action passes false, because
    // scsi_conclude_command has released the admission by then, and a second release would upset
    // the counts.
    scsi_device* sdev = cmd->device;
    scsi_block_for_reason(cmd, reason);
    if (unbusy) scsi_release_admission(cmd);
    cmd->result = 0;
    // The requeue list is not kicked during recovery. The request waits there until
    // scsi_host_run_queues kicks it.
    blk_mq_requeue_request(scsi_cmd_to_rq(cmd), !scsi_host_recovering(sdev->host));
}
void scsi_requeue_for_retry(scsi_command* cmd, int reason) { __scsi_requeue_for_retry(cmd, reason, true); }

// Builds the command again from its request, after `msecs`.
static void scsi_reprepare_later(scsi_command* cmd, unsigned long msecs) {
    blk_request* rq = scsi_cmd_to_rq(cmd);
    // A command that is not prepared has nothing to undo, so a second call for the same request
    // stops here.
    if (WARN_ON_ONCE(!(rq->rq_flags & RQF_DONTPREP))) return;
    // With the flag gone, the next dispatch runs scsi_prepare_command again, which builds a
    // command for the bytes the request still has. This suits a partly finished request, where the
    // old CDB would cover too much.
    rq->rq_flags &= ~RQF_DONTPREP;
    scsi_unprepare_command(cmd);
    blk_mq_requeue_request(rq, false);
    // The delay applies to the kick, not to the requeue itself, and during recovery the kick is
    // left to scsi_host_run_queues.
    if (!scsi_host_recovering(cmd->device->host)) blk_mq_requeue_kick_after(rq->q, msecs);
}

static bool scsi_cmd_runtime_exceeded(scsi_command* cmd) {
    blk_request* rq = scsi_cmd_to_rq(cmd);
    if (cmd->allowed == -1) return false;
    // The limit is the time of the first try plus all allowed retries: with allowed 5 and a 30
    // second time-out it is 6 * 30 = 180 seconds from jiffies_at_alloc. An allowance of -1 means
    // no limit and returns before this.
    unsigned long wait_for = (unsigned long)(cmd->allowed + 1) * rq->timeout;
    if (time_before(jiffies, cmd->jiffies_at_alloc + wait_for)) return false;
    scmd_printk(KERN_ERR, cmd, "timing out command, waited %lus\n", wait_for / HZ);
    return true;
}

enum scsi_action { ACTION_FAIL, ACTION_REPREP, ACTION_DELAYED_REPREP, ACTION_RETRY, ACTION_DELAYED_RETRY };

// Decides about a command whose error has not been settled by scsi_complete_io. The action is
// picked from the host byte and then from the sense key. Two kinds of retry exist: RETRY sends the
// same command again, REPREP builds a new one from the request. The admission has already been
// released at this point.
static void scsi_io_completion_action(scsi_command* cmd, u32 result) {
    blk_request* rq = scsi_cmd_to_rq(cmd);
    scsi_device* sdev = cmd->device;
    scsi_sense_header sshdr;
    bool sense_valid = scsi_command_sense_header(cmd, &sshdr);
    // Response codes 0x71 and 0x73 are deferred errors, which belong to an earlier command. They
    // must not steer the retry of this one, so they fall to the plain failure below.
    bool is_current = sense_valid && !(sshdr.response_code == 0x71 || sshdr.response_code == 0x73);
    blk_status_t status = scsi_result_block_status(result);
    int action;
    if (host_byte(result) == DID_RESET) {
        action = ACTION_RETRY;
    } else if (is_current) {
        switch (sshdr.sense_key) {
        // On removable media a unit attention may mean a different medium, so `changed` is set and
        // the I/O fails instead of reaching the wrong disk. On fixed media the same command is
        // simply sent again.
        case UNIT_ATTENTION:
            if (sdev->removable) {
                sdev->changed = 1;
                action = ACTION_FAIL;
            } else {
                action = ACTION_RETRY;
            }
            break;
        case ILLEGAL_REQUEST:
            // The unit does not know the 10-byte read or write. Clearing use_10_for_rw before the
            // rebuild lets the disk driver choose another form, and since the flag is now clear,
            // this branch is not taken a second time.
            if (sdev->use_10_for_rw && sshdr.asc == 0x20 && sshdr.ascq == 0x00 &&
                (cmd->cmnd[0] == READ_10 || cmd->cmnd[0] == WRITE_10)) {
                sdev->use_10_for_rw = 0;
                action = ACTION_REPREP;
            } else if (sshdr.asc == 0x10) {
                action = ACTION_FAIL;
                status = BLK_STS_PROTECTION;
            } else if (sshdr.asc == 0x20 || sshdr.asc == 0x24) {
                action = ACTION_FAIL;
                status = BLK_STS_TARGET;
            } else {
                action = ACTION_FAIL;
            }
            break;
        case ABORTED_COMMAND:
            action = ACTION_FAIL;
            if (sshdr.asc == 0x10) status = BLK_STS_PROTECTION;
            break;
        case NOT_READY:
            action = ACTION_FAIL;
            // Only ASC 0x04 can lead to another try. The listed qualifiers resend the command
            // after a device-busy hold, 0x0a rebuilds it after a second, and the others keep the
            // failure.
            if (sshdr.asc == 0x04) {
                switch (sshdr.ascq) {
                case 0x01: case 0x04: case 0x05: case 0x06: case 0x07: case 0x08: case 0x09:
                case 0x11: case 0x14: case 0x1a: case 0x1b: case 0x1d: action = ACTION_DELAYED_RETRY; break;
                case 0x0a: action = ACTION_DELAYED_REPREP; break;
                default: break;
                }
            }
            break;
        case DATA_PROTECT:
            action = ACTION_FAIL;
            if ((sshdr.asc == 0x0c && sshdr.ascq == 0x12) || (sshdr.asc == 0x55 && (sshdr.ascq == 0x0e || sshdr.ascq == 0x0f)))
                status = BLK_STS_ZONE_OPEN_RESOURCE;
            break;
        default: action = ACTION_FAIL; break;
        }
    } else {
        action = ACTION_FAIL;
    }
    // Whatever the sense data suggests, a command past its total time fails. The check runs just
    // for the retrying actions, so its message appears only when a retry is refused.
    if (action != ACTION_FAIL && scsi_cmd_runtime_exceeded(cmd)) action = ACTION_FAIL;
    switch (action) {
    case ACTION_FAIL: {
        if (!(rq->rq_flags & RQF_QUIET)) {
            // The window is shared by all devices: at most ten failures are printed in about five
            // seconds. Zero stands for a window not opened yet, which is why a jiffies value of 0
            // is stored as 1.
            static unsigned long window;
            static int printed;
            if (!window || time_after(jiffies, window + msecs_to_jiffies(5000))) {
                window = jiffies ? jiffies : 1;
                printed = 0;
            }
            if (printed++ < 10) {
                scsi_result_print(cmd, nullptr, FAILED);
                if (sense_valid) scsi_command_sense_print(cmd);
                scsi_command_print(cmd);
            }
        }
        // Ends all remaining bytes with the error. Should some be left even so, they are sent
        // again as a new command.
        if (!scsi_finish_request_bytes(cmd, status, blk_rq_bytes(rq))) scsi_reprepare_later(cmd, 0);
        break;
    }
    case ACTION_REPREP: scsi_reprepare_later(cmd, 0); break;
    case ACTION_DELAYED_REPREP: scsi_reprepare_later(cmd, 1000); break;
    case ACTION_RETRY: __scsi_requeue_for_retry(cmd, SCSI_MLQUEUE_EH_RETRY, false); break;
    case ACTION_DELAYED_RETRY: __scsi_requeue_for_retry(cmd, SCSI_MLQUEUE_DEVICE_BUSY, false); break;
    }
}

// Completes the good bytes first and then deals with what is left. If 3584 of 4096 bytes are good
// and the result is clean, the first 3584 end successfully and the other 512 are prepared as a new
// command. With a failed result the rest goes to scsi_io_completion_action.
static void scsi_complete_io(scsi_command* cmd, unsigned good_bytes) {
    blk_request* rq = scsi_cmd_to_rq(cmd);
    u32 result = cmd->result;
    blk_status_t status = BLK_STS_OK;
    if (result) {
        scsi_sense_header sshdr;
        bool sense_valid = scsi_command_sense_header(cmd, &sshdr);
        bool is_current = !sense_valid || !(sshdr.response_code == 0x71 || sshdr.response_code == 0x73);
        if (blk_rq_is_passthrough(rq)) {
            // The sense length is the 8-byte header plus the additional length, so 10 gives 18. It
            // is capped because the device supplies the number and the buffer is of fixed size.
            if (sense_valid) cmd->sense_len = min<unsigned>(8u + sshdr.additional_length, SCSI_SENSE_BUFFERSIZE);
            if (is_current) status = scsi_result_block_status(result);
        } else if (blk_rq_bytes(rq) == 0 && is_current) {
            status = scsi_result_block_status(result);
        }
        // The device recovered the data by itself, so the result is cleared and the transfer
        // counts as a success.
        if (sense_valid && sshdr.sense_key == RECOVERED_ERROR) {
            if (!(sshdr.asc == 0 && sshdr.ascq == 0x1d) && !(rq->rq_flags & RQF_QUIET)) scsi_command_sense_print(cmd);
            result = 0;
            status = BLK_STS_OK;
        } else if (status_byte(result) && scsi_status_good(result)) {
            result = 0;
            status = BLK_STS_OK;
        }
    }
    // Skipped just for a request without bytes that failed: ending it here would lose the chance
    // of a retry.
    if (blk_rq_bytes(rq) || status == BLK_STS_OK) {
        if (scsi_finish_request_bytes(cmd, status, good_bytes)) return;
    }
    // Commands that must not be retried have the remainder failed at once. If the request still
    // reports bytes after that, it is ended outright, so the submitter is not left waiting.
    if (status != BLK_STS_OK && scsi_command_no_retry(cmd)) {
        if (!scsi_finish_request_bytes(cmd, status, blk_rq_bytes(rq))) {
            static bool warned;
            if (!warned) {
                warned = true;
                pr_warn("Bytes remaining after failed, no-retry command\n");
            }
            blk_mq_end_request(rq, status);
        }
        return;
    }
    if (!result) {
        // Bytes merely left over (the last-sector cut): the rest goes again.
        scsi_reprepare_later(cmd, 0);
        return;
    }
    scsi_io_completion_action(cmd, result);
}

void scsi_conclude_command(scsi_command* cmd) {
    blk_request* rq = scsi_cmd_to_rq(cmd);
    scsi_device* sdev = cmd->device;
    scsi_host* host = sdev->host;
    // The budget and the host and target counts go back before the outcome is worked out.
    // Everything called from here on must therefore requeue without releasing them again.
    scsi_release_admission(cmd);
    // A completion shows that host, target and device are making progress, so the holds set by
    // scsi_block_for_reason end early.
    atomic_set(&host->host_blocked, 0);
    atomic_set(&sdev->sdev_target->target_blocked, 0);
    atomic_set(&sdev->device_blocked, 0);
    // Passthrough commands keep the full buffer length as good, whatever the residual. Their
    // submitter reads the residual for itself, as scsi_execute_cmd does.
    unsigned good = scsi_bufflen(cmd);
    if (!blk_rq_is_passthrough(rq)) {
        scsi_uld_driver* uld = scsi_uld_of(sdev);
        if (uld && uld->done) {
            unsigned n = (unsigned)uld->done(cmd);
            // If the driver reports the full length, the residual still has to come off: 4096 with
            // 512 not transferred gives 3584. A different number is the driver's own verdict and
            // is taken as it is. The min keeps a residual larger than the buffer from wrapping the
            // unsigned value.
            good = n == scsi_bufflen(cmd) ? n - min(n, scsi_get_resid(cmd)) : n;
        } else {
            good -= min(good, scsi_get_resid(cmd));
        }
    }
    scsi_complete_io(cmd, good);
}

// Checks without counting: scsi_complete_request increments `retries` itself. With allowed 3, a
// command whose count is 3 fails the test because 4 > 3. -1 lifts the limit, and the host template
// can still refuse a retry that the count permits.
bool scsi_cmd_may_retry(scsi_command* cmd) {
    blk_request* rq = scsi_cmd_to_rq(cmd);
    if (rq->cmd_flags & REQ_FAILFAST_DEV) return false;
    if (cmd->allowed != -1 && cmd->retries + 1 > cmd->allowed) return false;
    const scsi_host_tmpl* t = cmd->device->host->hostt;
    return !t->eh_should_retry_cmd || t->eh_should_retry_cmd(cmd);
}

static void scsi_complete_request(blk_request* rq) {
    scsi_command* cmd = blk_mq_rq_to_scmd(rq);
    if (rq->rq_flags & RQF_RESV) {  // the driver's own command: no disposition, no retry
        scsi_unprepare_command(cmd);
        blk_mq_end_request(rq, scsi_result_block_status(cmd->result));
        return;
    }
    scsi_device* sdev = cmd->device;
    // Counted per completion and not per request, so a command retried twice adds three.
    atomic_inc(&sdev->iodone_cnt);
    if (cmd->result) atomic_inc(&sdev->ioerr_cnt);
    int disposition = scsi_decide_command_fate(cmd);
    // SUCCESS here means "conclude now", not that the command worked. cmd->result still carries
    // the error, and scsi_complete_io reports it. Since this covers every other disposition, a
    // command that may not be retried does not go to the error handler either.
    if (disposition != SUCCESS && !scsi_cmd_may_retry(cmd)) disposition = SUCCESS;
    switch (disposition) {
    case SUCCESS: scsi_conclude_command(cmd); break;
    case NEEDS_RETRY:
        // Only this kind of retry uses up the allowance. ADD_TO_MLQUEUE puts the command back
        // without counting.
        ++cmd->retries;
        scsi_requeue_for_retry(cmd, SCSI_MLQUEUE_EH_RETRY);
        break;
    case ADD_TO_MLQUEUE: scsi_requeue_for_retry(cmd, SCSI_MLQUEUE_DEVICE_BUSY); break;
    default: scsi_eh_enqueue_command(cmd); break;
    }
}

// Requests put back while the host recovered wait on the requeue lists,
// which running the hardware queues alone never looks at.
void scsi_host_run_queues(scsi_host* host) {
    scsi_device* sdev;
    shost_for_each_device(sdev, host) {
        blk_mq_run_hw_queues(sdev->request_queue, true);
        blk_mq_requeue_kick(sdev->request_queue);
    }
}

// Runs when the tag set's requests are created, not for each I/O, so the sense buffer allocated
// here stays with the request through its reuse until scsi_exit_request_data. The budget token
// starts as -1, the mark for none held.
static int scsi_init_request_data(blk_tag_set* set, blk_request* rq, unsigned int, int node) {
    scsi_command* cmd = blk_mq_rq_to_scmd(rq);
    auto* host = (scsi_host*)set->driver_data;
    memset(cmd, 0, sizeof *cmd);
    cmd->budget_token = -1;
    INIT_LIST_HEAD(&cmd->eh_entry);
    cmd->sense_buffer = scsi_sense_buffer_alloc(GFP_KERNEL, node);
    if (!cmd->sense_buffer) return -ENOMEM;
    if (host->hostt->init_cmd_priv) {
        int err = host->hostt->init_cmd_priv(host, cmd);
        // The block layer does not call the exit hook for a request whose setup failed, so the
        // sense buffer has to be freed here.
        if (err < 0) {
            scsi_sense_buffer_free(cmd->sense_buffer);
            cmd->sense_buffer = nullptr;
        }
        return err;
    }
    return 0;
}

static void scsi_exit_request_data(blk_tag_set* set, blk_request* rq, unsigned int) {
    auto* host = (scsi_host*)set->driver_data;
    scsi_command* cmd = blk_mq_rq_to_scmd(rq);
    // The host's hook runs first, while the command's sense buffer still exists.
    if (host->hostt->exit_cmd_priv) host->hostt->exit_cmd_priv(host, cmd);
    scsi_sense_buffer_free(cmd->sense_buffer);
    cmd->sense_buffer = nullptr;
}

// A request the block layer gives up on without ending it here.
static void scsi_cleanup_request(blk_request* rq) {
    scsi_command* cmd = blk_mq_rq_to_scmd(rq);
    cmd->flags = 0;
    // Only a prepared command has something to give back. Clearing the flag makes the next user of
    // this request start with a full preparation.
    if (rq->rq_flags & RQF_DONTPREP) {
        rq->rq_flags &= ~RQF_DONTPREP;
        scsi_unprepare_command(cmd);
    }
}

static void scsi_set_budget_token(blk_request* rq, int token) { blk_mq_rq_to_scmd(rq)->budget_token = token; }
static int scsi_get_budget_token(blk_request* rq) { return blk_mq_rq_to_scmd(rq)->budget_token; }

static int scsi_init_hw_queue(hctx* hw, void* data, unsigned int) {
    // `data` is the host of the tag set. scsi_poll_queue reads it back from driver_data without
    // going through a device.
    hw->driver_data = data;
    return 0;
}

static int scsi_poll_queue(hctx* hw, io_comp_batch*) {
    auto* host = (scsi_host*)hw->driver_data;
    return host->hostt->mq_poll ? host->hostt->mq_poll(host, hw->queue_num) : 0;
}

// The end of a batch of dispatches: the template may start them at once.
static void scsi_commit_requests(hctx* hw) {
    scsi_device* sdev = (scsi_device*)hw->queue->queuedata;
    scsi_host* host = sdev->host;
    if (host->hostt->commit_rqs) host->hostt->commit_rqs(host, 0);
}

// Two tables: the one with the commit slot serves templates that start
// batches of commands themselves.
#define SCSI_MQ_OPS(commit)                         \
    {                                               \
        .queue_rq = scsi_queue_request,             \
        .commit_rqs = commit,                       \
        .queue_rqs = nullptr,                       \
        .get_budget = scsi_get_budget,              \
        .put_budget = scsi_put_budget,              \
        .set_rq_budget_token = scsi_set_budget_token, \
        .get_rq_budget_token = scsi_get_budget_token, \
        .timeout = scsi_command_timed_out,          \
        .poll = scsi_poll_queue,                    \
        .complete = scsi_complete_request,          \
        .init_hctx = scsi_init_hw_queue,            \
        .exit_hctx = nullptr,                       \
        .init_request = scsi_init_request_data,     \
        .exit_request = scsi_exit_request_data,     \
        .cleanup_rq = scsi_cleanup_request,         \
        .busy = scsi_queue_busy,                    \
        .map_queues = nullptr,                      \
    }
// A request passes these hooks in a fixed order: get_budget and set_rq_budget_token, then
// queue_rq, and complete once scsi_cmd_finish has reported it. If no completion comes in time,
// timeout runs instead. init_request and exit_request frame the life of the request memory and not
// a single I/O.
const blk_mq_ops_table scsi_mq_ops = SCSI_MQ_OPS(scsi_commit_requests);
const blk_mq_ops_table scsi_mq_ops_no_commit = SCSI_MQ_OPS(nullptr);
#undef SCSI_MQ_OPS

// --- internal commands ------------------------------------------------------

// Whether a failure table asks for another try of this result. The first
// definition that matches decides: its own count when it has one, else
// the table's.
static bool scsi_failure_matches(const scsi_failure* f, u32 result, const scsi_sense_header* sshdr, bool* undecodable) {
    // The tests go from general to specific: any result, a matching host byte, any bad status, the
    // exact status, and for CHECK CONDITION the sense key, ASC and ASCQ. A wildcard at one level
    // accepts everything below it.
    if (f->result == SCMD_FAILURE_RESULT_ANY) return true;
    if (host_byte(result) && host_byte(result) == host_byte((u32)f->result)) return true;
    u8 status = status_byte(result);
    if (!status) return false;
    if (f->result == SCMD_FAILURE_STAT_ANY) return !scsi_status_good(result);
    if ((u32)f->result != status) return false;
    if (status != SAM_STAT_CHECK_CONDITION || f->sense == SCMD_FAILURE_SENSE_ANY) return true;
    // Set apart from an ordinary mismatch, because the caller then stops searching instead of
    // letting a later, broader entry match sense data that cannot be read.
    if (!scsi_sense_valid(sshdr)) {
        *undecodable = true;
        return false;
    }
    return f->sense == sshdr->sense_key && (f->asc == SCMD_FAILURE_ASC_ANY ||
                                            (f->asc == sshdr->asc && (f->ascq == SCMD_FAILURE_ASCQ_ANY || f->ascq == sshdr->ascq)));
}

static bool scsi_failure_retry(scsi_failures* failures, u32 result, const scsi_sense_header* sshdr) {
    if (!failures || !result) return false;
    // An entry whose result is 0 ends the table, so a table without one would be read past its
    // end.
    for (scsi_failure* f = failures->failure_definitions; f->result; ++f) {
        bool undecodable = false;
        if (!scsi_failure_matches(f, result, sshdr, &undecodable)) {
            if (undecodable) return false;
            continue;
        }
        if (f->allowed == SCMD_FAILURE_NO_LIMIT) return true;
        // With allowed 3 the counter gives 1, 2 and 3, all accepted, and the fourth failure gives
        // 4 and is refused. An entry with allowed 0 draws on the total shared by the whole table.
        if (f->allowed) return ++f->retries <= f->allowed;
        return failures->total_allowed == SCMD_FAILURE_NO_LIMIT || ++failures->total_retries <= failures->total_allowed;
    }
    return false;
}

// Needed because the counters live in the caller's table: one used for several commands would
// otherwise begin with its retries partly spent.
void scsi_failure_counters_reset(scsi_failures* failures) {
    if (!failures) return;
    for (scsi_failure* f = failures->failure_definitions; f->result; ++f) f->retries = 0;
    failures->total_retries = 0;
}

blk_request* scsi_alloc_request(request_queue* q, u32 opf, unsigned flags) {
    blk_request* rq = blk_mq_new_request(q, opf, flags);
    // The error pointer is passed on, so callers test with IS_ERR and not for null.
    if (IS_ERR(rq)) return rq;
    scsi_command* cmd = blk_mq_rq_to_scmd(rq);
    // The request may have served another command before. The CDB and retry count are cleared here
    // because scsi_prepare_command leaves them alone for passthrough requests.
    memset(cmd->cmnd, 0, sizeof cmd->cmnd);
    cmd->cmd_len = 16;
    cmd->sense_len = 0;
    cmd->jiffies_at_alloc = jiffies;
    cmd->retries = 0;
    return rq;
}

// --- device blocking -----------------------------------------------------------------

void scsi_device_block(scsi_device* sdev, void*) {
    int err;
    {
        mutex_guard m(&sdev->state_mutex);
        // A running device goes to SDEV_BLOCK. If that change is refused, as for a device still
        // being set up, SDEV_CREATED_BLOCK is tried, so that unblocking can tell the two apart.
        err = scsi_device_change_state(sdev, SDEV_BLOCK);
        if (err) err = scsi_device_change_state(sdev, SDEV_CREATED_BLOCK);
        // queue_stopped keeps quiesce and unquiesce in balance: blocking twice quiesces once, and
        // scsi_device_queue_restart undoes it once. This only starts the quiesce, and
        // scsi_block_target_devices does the waiting for all devices together.
        if (!err && !sdev->queue_stopped) {
            sdev->queue_stopped = 1;
            blk_mq_quiesce_start(sdev->request_queue);
        }
    }
    if (err) {
        static bool warned;
        if (!warned) {
            warned = true;
            pr_warn("%s: failed to block %s in state %d\n", "scsi_device_block", dev_name(&sdev->sdev_gendev),
                    (int)sdev->sdev_state);
        }
    }
}

// Does nothing if the queue was not stopped, as an unmatched unquiesce would upset the block
// layer's nesting count.
void scsi_device_queue_restart(scsi_device* sdev) {
    if (sdev->queue_stopped) {
        sdev->queue_stopped = 0;
        blk_mq_unquiesce_queue(sdev->request_queue);
    }
}

void scsi_block_target_devices(scsi_host* host, device* parent) {
    WARN_ON(scsi_is_target_dev(parent));
    scsi_device* sdev;
    shost_for_each_device(sdev, host) {
        // Walks up from the target, so `parent` may be any ancestor, such as a transport's port.
        // The break leaves this walk only, and the loop over the devices goes on.
        for (device* d = &sdev->sdev_target->dev; d; d = d->parent) {
            if (d == parent) {
                scsi_device_block(sdev, nullptr);
                break;
            }
        }
    }
    // No dispatch of the host may still be running.
    blk_mq_quiesce_wait(&host->tag_set);
}

// Sends one command and sleeps until it is done. A negative return is an errno from the setup, 0
// is success, and a positive value holds the status and host bytes of a failed command. Callers
// must tell the last two kinds apart, since sense data is of use only for a positive result.
int scsi_execute_cmd(scsi_device* sdev, const u8* cdb, u32 opf, void* buffer, unsigned bufflen, int timeout,
                     int retries, const scsi_exec_args* args) {
    static const scsi_exec_args none{};
    if (!args) args = &none;
    // The sense copy at the end writes the full SCSI_SENSE_BUFFERSIZE, so any other length is
    // refused before anything is sent.
    if (args->sense && args->sense_len != SCSI_SENSE_BUFFERSIZE) return -EINVAL;
    scsi_failure_counters_reset(args->failures);
    for (;;) {
        blk_request* rq = scsi_alloc_request(sdev->request_queue, opf, args->req_flags);
        if (IS_ERR(rq)) return (int)PTR_ERR(rq);
        if (bufflen) {
            // GFP_NOIO keeps the allocation from starting new I/O, which might wait for the very
            // device this command is meant to get going.
            int err = rq_map_kernel_buffer(rq, buffer, bufflen, GFP_NOIO);
            if (err) {
                blk_mq_free_request(rq);
                return err;
            }
        }
        scsi_command* cmd = blk_mq_rq_to_scmd(rq);
        scsi_init_command(sdev, cmd);
        cmd->cmd_len = (u16)scsi_command_size(cdb);
        memset(cmd->cmnd, 0, sizeof cmd->cmnd);
        memcpy(cmd->cmnd, cdb, cmd->cmd_len);
        // With a failure table the table does the counting, and the lower layers get no allowance
        // that would multiply its retries.
        cmd->allowed = args->failures ? 0 : retries;
        cmd->retries = 0;
        cmd->flags = SCMD_INITIALIZED | (unsigned)args->scmd_flags;
        cmd->submitter = SUBMITTED_BY_BLOCK_LAYER;
        cmd->sc_data_direction = bufflen ? (op_is_write(opf) ? DMA_TO_DEVICE : DMA_FROM_DEVICE) : DMA_NONE;
        cmd->underflow = 0;
        rq->timeout = (unsigned)timeout;
        // REQ_FAILFAST_DEV makes scsi_cmd_may_retry say no, so a failed completion is concluded at
        // once and comes back to the table check below. RQF_QUIET keeps expected failures, such as
        // those of probing, out of the log.
        rq->cmd_flags |= REQ_FAILFAST_DEV | REQ_FAILFAST_TRANSPORT | REQ_FAILFAST_DRIVER;
        rq->rq_flags |= RQF_QUIET;
        blk_execute_rq(rq, false);
        // The request is still owned here after it has completed. Result, residual and sense data
        // live in its command and must be read before blk_mq_free_request.
        u32 result = cmd->result;
        scsi_sense_header sshdr{};
        scsi_normalize_sense(cmd->sense_buffer, SCSI_SENSE_BUFFERSIZE, &sshdr);
        // A retry frees this request and builds a new one, so no state of the failed try carries
        // over. The outputs in args are written for the final try only.
        if (args->failures && scsi_failure_retry(args->failures, result, &sshdr)) {
            blk_mq_free_request(rq);
            continue;
        }
        // What the device did not send reads as zeros, not as stale bytes.
        if (cmd->resid_len && cmd->resid_len <= bufflen) memset((u8*)buffer + bufflen - cmd->resid_len, 0, cmd->resid_len);
        // Each output is optional, and a null pointer means that the caller does not want it.
        if (args->resid) *args->resid = (int)cmd->resid_len;
        if (args->sense) memcpy(args->sense, cmd->sense_buffer, SCSI_SENSE_BUFFERSIZE);
        if (args->sshdr) *args->sshdr = sshdr;
        blk_mq_free_request(rq);
        return (int)(result & 0x00ffffffu);  // the mid-layer code stays inside
    }
}

// Puts a mode parameter header in front of the `len` bytes of `buffer` and sends both. For len 20
// the short form sends 4 + 20 = 24 bytes, the long one 8 + 20 = 28.
int scsi_send_mode_select(scsi_device* sdev, int pf, int sp, const u8* buffer, int len, int timeout, int retries,
                          const scsi_mode_data* data, scsi_sense_header* sshdr) {
    u8 cdb[10] = {};
    cdb[1] = (u8)((pf ? 0x10 : 0) | (sp ? 0x01 : 0));
    u8* list;
    int size;
    // The 6-byte command has a single byte for the list length and another for the descriptor
    // length, so anything above 255 takes the 10-byte form, even on a device that prefers the
    // short one.
    if (sdev->use_10_for_ms || len + 4 > 255 || data->block_descriptor_length > 255) {
        // The 10-byte form holds the total in 16 bits, so with the 8-byte header at most 65527
        // bytes remain for the data.
        if (len > 65535 - 8) return -EINVAL;
        size = len + 8;
        list = (u8*)kzalloc((size_t)size, GFP_KERNEL);
        if (!list) return -ENOMEM;
        list[2] = data->medium_type;
        list[3] = data->device_specific;
        list[4] = data->longlba ? 1 : 0;
        list[6] = (u8)(data->block_descriptor_length >> 8);
        list[7] = (u8)data->block_descriptor_length;
        memcpy(list + 8, buffer, (size_t)len);
        cdb[0] = 0x55;
        cdb[7] = (u8)(size >> 8);
        cdb[8] = (u8)size;
    } else {
        // The 4-byte header has no place for the long-LBA bit. Dropping it silently would make the
        // device misread the block descriptors.
        if (data->longlba) return -EINVAL;
        size = len + 4;
        list = (u8*)kzalloc((size_t)size, GFP_KERNEL);
        if (!list) return -ENOMEM;
        list[1] = data->medium_type;
        list[2] = data->device_specific;
        list[3] = (u8)data->block_descriptor_length;
        memcpy(list + 4, buffer, (size_t)len);
        cdb[0] = 0x15;
        cdb[4] = (u8)size;
    }
    scsi_exec_args args{};
    args.sshdr = sshdr;
    int ret = scsi_execute_cmd(sdev, cdb, REQ_OP_DRV_OUT, list, (unsigned)size, timeout, retries, &args);
    // The list can be freed whatever the outcome, because scsi_execute_cmd returns only when the
    // command is over.
    kfree(list);
    return ret;
}

int scsi_test_unit_ready(scsi_device* sdev, int timeout, int retries, scsi_sense_header* sshdr) {
    static const u8 cdb[6] = {TEST_UNIT_READY};
    scsi_sense_header local;
    // The loop condition reads the sense header, so a local one stands in when the caller passes
    // none.
    if (!sshdr) sshdr = &local;
    int result;
    do {
        scsi_exec_args args{};
        args.sshdr = sshdr;
        // Passes 0 retries, because this loop repeats the command itself: with retries 3 at most
        // three commands are sent. It repeats on a unit attention only, and any other answer
        // returns at once.
        result = scsi_execute_cmd(sdev, cdb, REQ_OP_DRV_IN, nullptr, 0, timeout, 0, &args);
        // A unit attention is used up once it has been reported, so a media change has to be noted
        // now or it would be lost with the next try.
        if (sdev->removable && result > 0 && scsi_sense_valid(sshdr) && sshdr->sense_key == UNIT_ATTENTION)
            sdev->changed = 1;
    } while (result > 0 && scsi_sense_valid(sshdr) && sshdr->sense_key == UNIT_ATTENTION && --retries);
    return result;
}

int scsi_mode_sense(scsi_device* sdev, int dbd, int modepage, int subpage, u8* buffer, int len, int timeout,
                    int retries, scsi_mode_data* data, scsi_sense_header* sshdr) {
    scsi_sense_header local;
    if (!sshdr) sshdr = &local;
    for (;;) {
        // Built anew in each round, so the switch to the 6-byte form starts with a full set of
        // unit attention retries.
        scsi_failure defs[] = {
            {SAM_STAT_CHECK_CONDITION, UNIT_ATTENTION, SCMD_FAILURE_ASC_ANY, SCMD_FAILURE_ASCQ_ANY, (s8)retries, 0},
            {},
        };
        scsi_failures failures = {0, 0, defs};
        u8 cdb[12] = {};
        memset(data, 0, sizeof *data);
        bool ten = sdev->use_10_for_ms || len > 255;
        // The buffer must hold at least the header that is parsed below, 8 bytes or 4, and the
        // length must fit its field in the CDB.
        if (ten ? len < 8 || len > 65535 : len < 4) return -EINVAL;
        cdb[1] = sdev->set_dbd_for_ms ? 0x08 : (u8)(dbd & 0x18);
        cdb[2] = (u8)modepage;
        cdb[3] = (u8)subpage;
        if (ten) {
            cdb[0] = MODE_SENSE_10;
            cdb[7] = (u8)(len >> 8);
            cdb[8] = (u8)len;
        } else {
            cdb[0] = MODE_SENSE;
            cdb[4] = (u8)len;
        }
        // Cleared for each try, so bytes that the device does not send read as zeros in the header
        // parsing.
        memset(buffer, 0, (size_t)len);
        scsi_exec_args args{};
        args.sshdr = sshdr;
        args.failures = &failures;
        int result = scsi_execute_cmd(sdev, cdb, REQ_OP_DRV_IN, buffer, (unsigned)len, timeout, retries, &args);
        if (result < 0) return result;
        if (result) {
            // Falls back only if len fits the 6-byte form. With a larger len the next round would
            // pick the 10-byte form again, and the loop would not end.
            if (ten && len <= 255 && scsi_sense_valid(sshdr) && sshdr->sense_key == ILLEGAL_REQUEST &&
                sshdr->asc == 0x20 && sshdr->ascq == 0) {
                // The device knows no MODE SENSE(10): use the 6-byte form from now on.
                sdev->use_10_for_ms = 0;
                continue;
            }
            // The raw result is not passed on. The caller finds the reason in the sense header.
            return -EIO;
        }
        // The second byte counts what follows it, so the page is 0x0b + 2 = 13 bytes long.
        // header_length stays 0 from the memset above, which makes the caller find the page at the
        // start of the buffer.
        if (buffer[0] == 0x86 && buffer[1] == 0x0b && (modepage == 6 || modepage == 8)) {
            // A reply that is the page itself, without a header.
            data->length = 13;
            return 0;
        }
        if (ten) {
            // The length field does not count itself, hence + 2 here and + 1 in the short form:
            // 0x0022 means 34 + 2 = 36 bytes. This is what the device has, which may be more than
            // len, so callers must not read that far without checking.
            data->length = (u32)(buffer[0] << 8 | buffer[1]) + 2;
            data->medium_type = buffer[2];
            data->device_specific = buffer[3];
            data->longlba = buffer[4] & 1;
            data->block_descriptor_length = (u16)(buffer[6] << 8 | buffer[7]);
            data->header_length = 8;
        } else {
            data->length = buffer[0] + 1u;
            data->medium_type = buffer[1];
            data->device_specific = buffer[2];
            data->block_descriptor_length = buffer[3];
            data->header_length = 4;
        }
        return 0;
    }
}

int scsi_set_medium_removal(scsi_device* sdev, char state) {
    // A device without a lock counts as success, and no command is sent.
    if (!sdev->removable || !sdev->lockable) return 0;
    u8 cdb[6] = {ALLOW_MEDIUM_REMOVAL, 0, 0, 0, (u8)state, 0};
    int ret = scsi_execute_cmd(sdev, cdb, REQ_OP_DRV_IN, nullptr, 0, 10000, 5, nullptr);
    // Changed only after the device has accepted the command, so `locked` keeps its last confirmed
    // value when the command fails.
    if (ret == 0) sdev->locked = state == SCSI_REMOVAL_PREVENT;
    return ret;
}
