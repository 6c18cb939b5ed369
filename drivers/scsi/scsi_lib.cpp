// The SCSI command path: block requests of a logical unit's queue become
// commands that the host's queue-command hook executes; completions decide
// between success, retry and error handling; internal commands run
// synchronously through the same queue.
#include <orvex/delay.h>
#include <orvex/errno.h>
#include <orvex/jiffies.h>
#include <orvex/printk.h>
#include <orvex/slab.h>
#include <orvex/string.h>

#include "scsi_priv.h"

// CDB length by opcode group (bits 5-7).
static const u8 scsi_command_size_tbl[8] = {6, 10, 10, 12, 16, 12, 10, 10};
unsigned scsi_command_size(const u8* cdb) {
    if (cdb[0] == 0x7f) return cdb[7] + 8u;
    return scsi_command_size_tbl[(cdb[0] >> 5) & 7];
}

void scsi_init_command(scsi_device* sdev, scsi_command* cmd) {
    cmd->device = sdev;
    INIT_LIST_HEAD(&cmd->eh_entry);
    cmd->sense_buffer = cmd->sense_data;
    cmd->jiffies_at_alloc = jiffies;
    cmd->flags |= SCMD_INITIALIZED;
}

static void scsi_alloc_sgtables(blk_request* rq, scsi_command* cmd) {
    cmd->sdb.sgl = cmd->inline_sg;
    cmd->sdb.nents = 0;
    cmd->sdb.length = blk_rq_bytes(rq);
    if (!cmd->sdb.length) return;
    sg_init_table(cmd->inline_sg, SCSI_INLINE_SG);
    scatterlist* last = nullptr;
    cmd->sdb.nents = (unsigned)blk_rq_fill_sglist(rq, cmd->inline_sg, &last);
}

static int data_direction_of(blk_request* rq) {
    if (!blk_rq_bytes(rq)) return DMA_NONE;
    return rq_data_dir_write(rq) ? DMA_TO_DEVICE : DMA_FROM_DEVICE;
}

scsi_uld_driver* scsi_uld_of(scsi_device* sdev) {
    dev_driver* drv = sdev->sdev_gendev.driver;
    return drv ? container_of(drv, scsi_uld_driver, gendrv) : nullptr;
}

// Whether the device takes this request now: 0, or the block status.
static blk_status_t scsi_device_state_check(scsi_device* sdev, blk_request* rq) {
    switch (sdev->sdev_state) {
    case SDEV_RUNNING: return BLK_STS_OK;
    case SDEV_CREATED:
        return blk_rq_is_passthrough(rq) ? BLK_STS_OK : BLK_STS_IOERR;
    case SDEV_OFFLINE:
    case SDEV_TRANSPORT_OFFLINE:
        if (!(rq->rq_flags & RQF_QUIET))
            sdev_printk(KERN_ERR, sdev, "rejecting I/O to offline device\n");
        return BLK_STS_OFFLINE;
    case SDEV_DEL:
        if (!(rq->rq_flags & RQF_QUIET)) sdev_printk(KERN_ERR, sdev, "rejecting I/O to dead device\n");
        return BLK_STS_IOERR;
    case SDEV_BLOCK:
    case SDEV_CREATED_BLOCK: return BLK_STS_RESOURCE;
    case SDEV_QUIESCE: return (rq->rq_flags & RQF_PM) ? BLK_STS_OK : BLK_STS_RESOURCE;
    case SDEV_CANCEL: return blk_rq_is_passthrough(rq) ? BLK_STS_OK : BLK_STS_IOERR;
    }
    return BLK_STS_IOERR;
}

static blk_status_t scsi_queue_rq(hctx* hw, const blk_mq_queue_data* bd) {
    blk_request* rq = bd->rq;
    auto* sdev = (scsi_device*)hw->queue->queuedata;
    scsi_host* host = sdev->host;
    scsi_command* cmd = blk_mq_rq_to_scmd(rq);

    blk_status_t st = scsi_device_state_check(sdev, rq);
    if (st == BLK_STS_RESOURCE) return st;
    if (st) {
        blk_mq_start_request(rq);
        blk_mq_end_request(rq, st);
        return BLK_STS_OK;
    }
    if (scsi_host_recovering(host) || host->host_self_blocked || atomic_read(&sdev->device_blocked)) {
        if (atomic_read(&sdev->device_blocked) && atomic_dec_return(&sdev->device_blocked) > 0)
            blk_mq_run_hw_queues_later(hw->queue, 3);
        return BLK_STS_RESOURCE;
    }
    if (!blk_rq_is_passthrough(rq)) {
        memset(cmd->cmnd, 0, sizeof cmd->cmnd);
        cmd->cmd_len = 0;
        if (!(rq->rq_flags & RQF_DONTPREP)) {
            // A new request, not a requeued one: its tries start again.
            cmd->flags = 0;
            cmd->eh_eflags = 0;
            scsi_init_command(sdev, cmd);
            cmd->retries = 0;
            rq->rq_flags |= RQF_DONTPREP;
        }
        cmd->submitter = SUBMITTED_BY_BLOCK_LAYER;
        scsi_alloc_sgtables(rq, cmd);
        cmd->sc_data_direction = data_direction_of(rq);
        cmd->transfersize = 0;
        cmd->underflow = 0;
        scsi_uld_driver* uld = scsi_uld_of(sdev);
        blk_status_t prep = uld && uld->init_command ? uld->init_command(cmd) : BLK_STS_IOERR;
        if (prep) {
            if (prep == BLK_STS_RESOURCE) return prep;
            blk_mq_start_request(rq);
            blk_mq_end_request(rq, prep);
            return BLK_STS_OK;
        }
    } else {
        scsi_alloc_sgtables(rq, cmd);
        if (cmd->sc_data_direction != DMA_NONE && !cmd->sdb.length) cmd->sc_data_direction = DMA_NONE;
    }
    if (!host->hostt->init_cmd_priv && host->hostt->cmd_size) memset(scsi_cmd_priv(cmd), 0, host->hostt->cmd_size);
    cmd->result = 0;
    cmd->resid_len = 0;
    memset(cmd->sense_data, 0, sizeof cmd->sense_data);
    cmd->sense_buffer = cmd->sense_data;
    clear_bit(SCMD_STATE_COMPLETE, &cmd->state);
    set_bit(SCMD_STATE_INFLIGHT, &cmd->state);
    if (bd->last) cmd->flags |= SCMD_LAST;
    blk_mq_start_request(rq);
    atomic_inc(&sdev->iorequest_cnt);

    // A LUN beyond what the host was told about never reaches it.
    if (sdev->id == (unsigned)host->this_id || sdev->channel > host->max_channel) {
        cmd->result = (u32)DID_NO_CONNECT << 16;
        scsi_cmd_finish(cmd);
        return BLK_STS_OK;
    }
    int reason;
    {
        spinlock_irqsave_guard g(host->host_lock);
        reason = host->hostt->queuecommand(host, cmd);
    }
    if (reason) {
        clear_bit(SCMD_STATE_INFLIGHT, &cmd->state);
        blk_mq_request_unstart(rq);
        if (reason == SCSI_MLQUEUE_DEVICE_BUSY || reason == SCSI_MLQUEUE_TARGET_BUSY)
            atomic_set(&sdev->device_blocked, (int)sdev->max_device_blocked);
        else
            atomic_set(&host->host_blocked, (int)host->max_host_blocked);
        return BLK_STS_RESOURCE;
    }
    return BLK_STS_OK;
}

void scsi_cmd_finish(scsi_command* cmd) {
    if (scsi_eh_command_done(cmd)) return;
    if (test_and_set_bit(SCMD_STATE_COMPLETE, &cmd->state)) return;  // the time-out path has it
    blk_mq_complete_request(scsi_cmd_to_rq(cmd));
}

void scsi_cmd_finish_direct(scsi_command* cmd) { scsi_cmd_finish(cmd); }

void scsi_requeue_command(scsi_command* cmd, bool kick) {
    blk_request* rq = scsi_cmd_to_rq(cmd);
    clear_bit(SCMD_STATE_INFLIGHT, &cmd->state);
    scsi_uld_driver* uld = blk_rq_is_passthrough(rq) ? nullptr : scsi_uld_of(cmd->device);
    if (uld && uld->uninit_command) uld->uninit_command(cmd);
    blk_mq_requeue_request(rq, kick);
}

static blk_status_t scsi_result_block_status(u32 result) {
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
        return result ? BLK_STS_IOERR : BLK_STS_OK;
    case DID_TRANSPORT_FAILFAST:
    case DID_TRANSPORT_MARGINAL: return BLK_STS_TRANSPORT;
    case DID_TIME_OUT: return BLK_STS_TIMEOUT;
    default: return BLK_STS_IOERR;
    }
}

// Mid-layer codes put into the host byte by sense interpretation.
void scsi_finish_command(scsi_command* cmd) {
    blk_request* rq = scsi_cmd_to_rq(cmd);
    scsi_device* sdev = cmd->device;
    clear_bit(SCMD_STATE_INFLIGHT, &cmd->state);
    if (blk_rq_is_passthrough(rq)) {
        blk_mq_end_request(rq, cmd->result ? BLK_STS_IOERR : BLK_STS_OK);
        return;
    }
    scsi_uld_driver* uld = scsi_uld_of(sdev);
    unsigned good = cmd->result ? 0 : scsi_bufflen(cmd);
    if (uld && uld->done) good = (unsigned)uld->done(cmd);
    if (uld && uld->uninit_command) uld->uninit_command(cmd);
    u32 result = cmd->result;
    blk_status_t err = scsi_result_block_status(result);
    if (!result) {
        // A command may carry less than its request (the last-sector cut):
        // the rest goes again as a new command.
        if (good < blk_rq_bytes(rq) && blk_update_request(rq, BLK_STS_OK, good)) {
            scsi_requeue_command(cmd, true);
            return;
        }
        if (good < blk_rq_bytes(rq)) {
            blk_mq_request_retire(rq, BLK_STS_OK);
            return;
        }
        blk_mq_end_request(rq, BLK_STS_OK);
        return;
    }
    if (good && good < blk_rq_bytes(rq)) {
        if (!blk_update_request(rq, BLK_STS_OK, good)) {
            blk_mq_request_retire(rq, BLK_STS_OK);
            return;
        }
    } else if (good >= blk_rq_bytes(rq)) {
        blk_mq_end_request(rq, BLK_STS_OK);
        return;
    }
    // The rest failed: a sense that says so ends it, an unknown cause
    // gets another try while tries remain.
    scsi_sense_header sshdr;
    bool sense = scsi_normalize_sense(cmd->sense_buffer, SCSI_SENSE_BUFFERSIZE, &sshdr);
    bool retry = !sense && !(result >> 24) && host_byte(result) != DID_NO_CONNECT && host_byte(result) != DID_BAD_TARGET &&
                 scsi_device_is_online(sdev) && scsi_cmd_may_retry(cmd);
    if (sense && sshdr.sense_key == UNIT_ATTENTION && sdev->removable) {
        sdev->changed = 1;
    }
    if (retry) {
        ++cmd->retries;
        scsi_requeue_command(cmd, true);
        return;
    }
    if (sense && !(rq->rq_flags & RQF_QUIET) && sshdr.sense_key == MEDIUM_ERROR)
        err = BLK_STS_MEDIUM;
    blk_mq_end_request(rq, err);
}

bool scsi_cmd_may_retry(scsi_command* cmd) {
    blk_request* rq = scsi_cmd_to_rq(cmd);
    if (rq->cmd_flags & REQ_FAILFAST_DEV) return false;
    if (cmd->allowed != -1 && cmd->retries + 1 > cmd->allowed) return false;
    const scsi_host_tmpl* t = cmd->device->host->hostt;
    return !t->eh_should_retry_cmd || t->eh_should_retry_cmd(cmd);
}

static void scsi_complete_request(blk_request* rq) {
    scsi_command* cmd = blk_mq_rq_to_scmd(rq);
    scsi_device* sdev = cmd->device;
    atomic_inc(&sdev->iodone_cnt);
    if (cmd->result) atomic_inc(&sdev->ioerr_cnt);
    int disposition = scsi_decide_command_fate(cmd);
    if (disposition != SUCCESS && !scsi_cmd_may_retry(cmd)) disposition = SUCCESS;
    switch (disposition) {
    case SUCCESS: scsi_finish_command(cmd); break;
    case NEEDS_RETRY:
        ++cmd->retries;
        scsi_requeue_command(cmd, true);
        break;
    case ADD_TO_MLQUEUE:
        scsi_requeue_command(cmd, false);
        blk_mq_requeue_kick_after(rq->q, 3);
        break;
    default: scsi_eh_enqueue_command(cmd); break;
    }
}

void scsi_host_run_queues(scsi_host* host) {
    scsi_device* sdev;
    shost_for_each_device(sdev, host) blk_mq_run_hw_queues(sdev->request_queue, true);
}

static int scsi_mq_init_request(blk_tag_set* set, blk_request* rq, unsigned int, int) {
    scsi_command* cmd = blk_mq_rq_to_scmd(rq);
    memset(cmd, 0, sizeof *cmd);
    cmd->sense_buffer = cmd->sense_data;
    INIT_LIST_HEAD(&cmd->eh_entry);
    auto* host = (scsi_host*)set->driver_data;
    if (host->hostt->init_cmd_priv) return host->hostt->init_cmd_priv(host, cmd);
    return 0;
}

static void scsi_mq_exit_request(blk_tag_set* set, blk_request* rq, unsigned int) {
    auto* host = (scsi_host*)set->driver_data;
    if (host->hostt->exit_cmd_priv) host->hostt->exit_cmd_priv(host, blk_mq_rq_to_scmd(rq));
}

const blk_mq_ops_table scsi_mq_ops = {
    .queue_rq = scsi_queue_rq,
    .timeout = scsi_command_timed_out,
    .complete = scsi_complete_request,
    .init_request = scsi_mq_init_request,
    .exit_request = scsi_mq_exit_request,
};

// --- internal commands ------------------------------------------------------

// Whether a failure table asks for another try of this result.
static bool scsi_failure_retry(scsi_failures* failures, u32 result, const scsi_sense_header* sshdr) {
    if (!failures || !result) return false;
    for (scsi_failure* f = failures->failure_definitions; f->result; ++f) {
        if (f->result == SCMD_FAILURE_RESULT_ANY) goto matched;
        if (host_byte(result) && host_byte(result) == host_byte((u32)f->result)) goto matched;
        if (status_byte(result) == SAM_STAT_CHECK_CONDITION && f->result == SAM_STAT_CHECK_CONDITION) {
            if (!scsi_sense_valid(sshdr)) continue;
            if (f->sense != SCMD_FAILURE_SENSE_ANY && f->sense != sshdr->sense_key) continue;
            if (f->asc != SCMD_FAILURE_ASC_ANY && f->asc != sshdr->asc) continue;
            if (f->ascq != SCMD_FAILURE_ASCQ_ANY && f->ascq != sshdr->ascq) continue;
            goto matched;
        }
        if ((u32)f->result == status_byte(result) && status_byte(result)) goto matched;
        continue;
    matched:
        if (f->allowed == SCMD_FAILURE_NO_LIMIT || ++f->retries <= f->allowed) {
            if (failures->total_allowed == SCMD_FAILURE_NO_LIMIT || ++failures->total_retries <= failures->total_allowed)
                return true;
        }
        return false;
    }
    return false;
}

int scsi_execute_cmd(scsi_device* sdev, const u8* cdb, u32 opf, void* buffer, unsigned bufflen, int timeout,
                     int retries, const scsi_exec_args* args) {
    static const scsi_exec_args none{};
    if (!args) args = &none;
    if (args->sense && args->sense_len != SCSI_SENSE_BUFFERSIZE) return -EINVAL;
    if (args->failures) {
        for (scsi_failure* f = args->failures->failure_definitions; f->result; ++f) f->retries = 0;
        args->failures->total_retries = 0;
    }
    for (;;) {
        blk_request* rq = blk_mq_new_request(sdev->request_queue, opf, args->req_flags);
        if (IS_ERR(rq)) return (int)PTR_ERR(rq);
        if (bufflen) {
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
        cmd->allowed = args->failures ? 0 : retries;
        cmd->retries = 0;
        cmd->flags = SCMD_INITIALIZED | (unsigned)args->scmd_flags;
        cmd->submitter = SUBMITTED_BY_BLOCK_LAYER;
        cmd->sc_data_direction = bufflen ? (op_is_write(opf) ? DMA_TO_DEVICE : DMA_FROM_DEVICE) : DMA_NONE;
        cmd->underflow = 0;
        rq->timeout = (unsigned)timeout;
        rq->cmd_flags |= REQ_FAILFAST_DEV | REQ_FAILFAST_TRANSPORT | REQ_FAILFAST_DRIVER;
        rq->rq_flags |= RQF_QUIET;
        blk_execute_rq(rq, false);
        u32 result = cmd->result;
        scsi_sense_header sshdr{};
        scsi_normalize_sense(cmd->sense_buffer, SCSI_SENSE_BUFFERSIZE, &sshdr);
        if (args->failures && scsi_failure_retry(args->failures, result, &sshdr)) {
            blk_mq_free_request(rq);
            continue;
        }
        if (args->resid) *args->resid = (int)cmd->resid_len;
        if (args->sense) memcpy(args->sense, cmd->sense_buffer, SCSI_SENSE_BUFFERSIZE);
        if (args->sshdr) *args->sshdr = sshdr;
        blk_mq_free_request(rq);
        return (int)(result & 0x00ffffffu);  // the mid-layer code stays inside
    }
}

int scsi_send_mode_select(scsi_device* sdev, int pf, int sp, const u8* buffer, int len, int timeout, int retries,
                          const scsi_mode_data* data, scsi_sense_header* sshdr) {
    u8 cdb[10] = {};
    cdb[1] = (u8)((pf ? 0x10 : 0) | (sp ? 0x01 : 0));
    u8* list;
    int size;
    if (sdev->use_10_for_ms || len + 4 > 255 || data->block_descriptor_length > 255) {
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
    kfree(list);
    return ret;
}

int scsi_test_unit_ready(scsi_device* sdev, int timeout, int retries, scsi_sense_header* sshdr) {
    static const u8 cdb[6] = {TEST_UNIT_READY};
    scsi_sense_header local;
    if (!sshdr) sshdr = &local;
    int result;
    do {
        scsi_exec_args args{};
        args.sshdr = sshdr;
        result = scsi_execute_cmd(sdev, cdb, REQ_OP_DRV_IN, nullptr, 0, timeout, 0, &args);
        if (sdev->removable && result > 0 && scsi_sense_valid(sshdr) && sshdr->sense_key == UNIT_ATTENTION)
            sdev->changed = 1;
    } while (result > 0 && scsi_sense_valid(sshdr) && sshdr->sense_key == UNIT_ATTENTION && --retries);
    return result;
}

int scsi_mode_sense(scsi_device* sdev, int dbd, int modepage, int subpage, u8* buffer, int len, int timeout,
                    int retries, scsi_mode_data* data, scsi_sense_header* sshdr) {
    u8 cdb[12] = {};
    scsi_sense_header local;
    if (!sshdr) sshdr = &local;
    memset(data, 0, sizeof *data);
    bool ten = sdev->use_10_for_ms || len > 255;
    if (len < (ten ? 8 : 4)) return -EINVAL;
    cdb[1] = (u8)(dbd & 0x18);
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
    memset(buffer, 0, (size_t)len);
    scsi_exec_args args{};
    args.sshdr = sshdr;
    int result = scsi_execute_cmd(sdev, cdb, REQ_OP_DRV_IN, buffer, (unsigned)len, timeout, retries, &args);
    if (result < 0) return result;
    if (result) {
        if (scsi_sense_valid(sshdr) && sshdr->sense_key == ILLEGAL_REQUEST && sshdr->asc == 0x20 && !ten) {
            // The device knows no MODE SENSE(6): use the 10-byte form.
            sdev->use_10_for_ms = 1;
            return scsi_mode_sense(sdev, dbd, modepage, subpage, buffer, len, timeout, retries, data, sshdr);
        }
        return -EIO;
    }
    if (ten) {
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

int scsi_set_medium_removal(scsi_device* sdev, char state) {
    if (!sdev->removable || !sdev->lockable) return 0;
    u8 cdb[6] = {ALLOW_MEDIUM_REMOVAL, 0, 0, 0, (u8)state, 0};
    int ret = scsi_execute_cmd(sdev, cdb, REQ_OP_DRV_IN, nullptr, 0, 10000, 5, nullptr);
    if (ret == 0) sdev->locked = state == SCSI_REMOVAL_PREVENT;
    return ret;
}
