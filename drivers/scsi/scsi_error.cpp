// SCSI error handling: sense decoding and the disposition of finished
// commands, time-outs with the driver's abort, and the per-host
// error-handler thread that escalates device, target, bus and host resets
// and takes devices offline when nothing helps.
#include <orvex/delay.h>
#include <orvex/errno.h>
#include <orvex/jiffies.h>
#include <orvex/kthread.h>
#include <orvex/printk.h>
#include <orvex/rcupdate.h>
#include <orvex/sched.h>
#include <orvex/slab.h>
#include <orvex/string.h>

#include "scsi_priv.h"

// --- sense ------------------------------------------------------------------

bool scsi_normalize_sense(const u8* sense, int len, scsi_sense_header* sshdr) {
    memset(sshdr, 0, sizeof *sshdr);
    if (!sense || len < 1) return false;
    sshdr->response_code = sense[0] & 0x7f;
    if ((sshdr->response_code & 0x70) != 0x70) return false;
    if (sshdr->response_code >= 0x72) {
        if (len > 1) sshdr->sense_key = sense[1] & 0xf;
        if (len > 2) sshdr->asc = sense[2];
        if (len > 3) sshdr->ascq = sense[3];
        if (len > 7) sshdr->additional_length = sense[7];
    } else {
        if (len > 2) sshdr->sense_key = sense[2] & 0xf;
        if (len > 7) {
            len = min(len, sense[7] + 8);
            if (len > 12) sshdr->asc = sense[12];
            if (len > 13) sshdr->ascq = sense[13];
        }
    }
    return true;
}

bool scsi_sense_info_field(const u8* sense, int len, u64* info) {
    if (len < 8) return false;
    switch (sense[0] & 0x7f) {
    case 0x70:
    case 0x71:
        if (!(sense[0] & 0x80)) return false;
        *info = (u64)sense[3] << 24 | sense[4] << 16 | sense[5] << 8 | sense[6];
        return true;
    case 0x72:
    case 0x73: {
        int add = sense[7];
        for (int i = 8; i + 1 < len && i < 8 + add;) {
            int dlen = sense[i + 1] + 2;
            if (sense[i] == 0 && dlen >= 12 && i + 12 <= len && (sense[i + 2] & 0x80)) {
                u64 v = 0;
                for (int b = 0; b < 8; ++b) v = v << 8 | sense[i + 4 + b];
                *info = v;
                return true;
            }
            i += dlen;
        }
        return false;
    }
    default: return false;
    }
}

void scsi_build_sense_buffer(u8* buf, u8 key, u8 asc, u8 ascq) {
    memset(buf, 0, 18);
    buf[0] = 0x70;
    buf[2] = key;
    buf[7] = 10;
    buf[12] = asc;
    buf[13] = ascq;
}

// --- dispositions -------------------------------------------------------------

// Mid-layer codes kept with a result (byte 3 is never seen by the host).
static void set_ml_code(scsi_command* cmd, u8 code) { cmd->result = (cmd->result & 0x00ffffffu) | (u32)code << 24; }

int scsi_interpret_sense(scsi_command* cmd) {
    scsi_device* sdev = cmd->device;
    scsi_sense_header sshdr;
    if (!scsi_normalize_sense(cmd->sense_buffer, SCSI_SENSE_BUFFERSIZE, &sshdr)) return FAILED;
    if (sshdr.response_code == 0x71 || sshdr.response_code == 0x73) return NEEDS_RETRY;
    if (cmd->cmnd[0] == TEST_UNIT_READY && cmd->submitter != SUBMITTED_BY_SCSI_ERROR_HANDLER) return SUCCESS;
    if (sshdr.response_code == 0x70 && (cmd->sense_buffer[2] & 0xe0)) return SUCCESS;
    switch (sshdr.sense_key) {
    case NO_SENSE:
    case RECOVERED_ERROR: return SUCCESS;
    case NOT_READY:
    case UNIT_ATTENTION:
        if (sdev->expecting_cc_ua && !(sshdr.asc == 0x28 && sshdr.ascq == 0)) {
            sdev->expecting_cc_ua = 0;
            return NEEDS_RETRY;
        }
        if (sshdr.asc == 0x04 && (sshdr.ascq == 0x01 || sshdr.ascq == 0x0a)) return NEEDS_RETRY;
        if (sdev->allow_restart && sshdr.asc == 0x04 && sshdr.ascq == 0x02) return FAILED;
        if (sshdr.sense_key == UNIT_ATTENTION) {
            if (sshdr.asc == 0x28) sdev->changed = sdev->removable;
            if (sshdr.asc == 0x29 && !sdev->silence_suspend)
                sdev_printk(KERN_WARNING, sdev, "Power-on or device reset occurred\n");
            if (sshdr.asc == 0x2a && sshdr.ascq == 0x09)
                sdev_printk(KERN_WARNING, sdev, "Capacity data has changed\n");
        }
        return SUCCESS;
    case MEDIUM_ERROR:
        if (sshdr.asc == 0x11 || sshdr.asc == 0x13 || sshdr.asc == 0x14) {
            set_ml_code(cmd, 3);
            return SUCCESS;
        }
        return NEEDS_RETRY;
    case HARDWARE_ERROR:
        if (sdev->retry_hwerror) return ADD_TO_MLQUEUE;
        set_ml_code(cmd, 4);
        return SUCCESS;
    case ILLEGAL_REQUEST:
    case DATA_PROTECT:
    case BLANK_CHECK:
    case 0x0a:
    case VOLUME_OVERFLOW:
    case MISCOMPARE:
        set_ml_code(cmd, sshdr.sense_key == DATA_PROTECT && sshdr.asc == 0x27 && sshdr.ascq == 0x07 ? 2 : 4);
        return SUCCESS;
    case ABORTED_COMMAND:
        if (sshdr.asc == 0x10) return SUCCESS;
        return NEEDS_RETRY;
    default: return SUCCESS;
    }
}

int scsi_decide_command_fate(scsi_command* cmd) {
    if (!scsi_device_is_online(cmd->device)) return SUCCESS;
    switch (host_byte(cmd->result)) {
    case DID_PASSTHROUGH:
        set_host_byte(cmd, DID_OK);
        return SUCCESS;
    case DID_OK: break;
    case DID_SOFT_ERROR: return NEEDS_RETRY;
    case DID_IMM_RETRY: return NEEDS_RETRY;
    case DID_REQUEUE: return ADD_TO_MLQUEUE;
    case DID_TRANSPORT_DISRUPTED: return ADD_TO_MLQUEUE;
    case DID_ERROR:
        if (status_byte(cmd->result) == SAM_STAT_RESERVATION_CONFLICT) break;
        return NEEDS_RETRY;
    case DID_NO_CONNECT:
    case DID_BAD_TARGET:
    case DID_ABORT: return SUCCESS;
    case DID_TIME_OUT:
        // INQUIRY that times out during a scan: no device there.
        if (cmd->cmnd[0] == INQUIRY) return SUCCESS;
        return FAILED;
    case DID_PARITY:
    case DID_BUS_BUSY:
    case DID_RESET: return NEEDS_RETRY;
    default: return FAILED;
    }
    switch (status_byte(cmd->result)) {
    case SAM_STAT_TASK_SET_FULL: return ADD_TO_MLQUEUE;
    case SAM_STAT_GOOD:
    case SAM_STAT_CONDITION_MET:
    case SAM_STAT_INTERMEDIATE: return SUCCESS;
    case SAM_STAT_CHECK_CONDITION: {
        int rtn = scsi_interpret_sense(cmd);
        return rtn == ADD_TO_MLQUEUE ? ADD_TO_MLQUEUE : rtn;
    }
    case SAM_STAT_BUSY: return ADD_TO_MLQUEUE;
    case SAM_STAT_RESERVATION_CONFLICT:
        sdev_printk(KERN_INFO, cmd->device, "reservation conflict\n");
        set_ml_code(cmd, 1);
        return SUCCESS;
    default: return FAILED;
    }
}

// --- time-outs ---------------------------------------------------------------------

static void scsi_abort_work(work_item* w);

int scsi_command_timed_out(blk_request* rq) {
    scsi_command* cmd = blk_mq_rq_to_scmd(rq);
    scsi_host* host = cmd->device->host;
    atomic_inc(&cmd->device->iotmo_cnt);
    if (host->hostt->eh_timed_out) {
        int r = host->hostt->eh_timed_out(cmd);
        if (r == 1) return BLK_EH_RESET_TIMER;
        if (r == 0x2002 /* done */) return BLK_EH_DONE;
    }
    if (test_and_set_bit(SCMD_STATE_COMPLETE, &cmd->state)) return BLK_EH_DONE;
    atomic_inc(&cmd->device->iodone_cnt);
    if (host->hostt->eh_abort_handler && !(cmd->eh_eflags & 1)) {
        cmd->eh_eflags |= 1;
        INIT_DELAYED_WORK(&cmd->abort_work, scsi_abort_work);
        {
            spinlock_irqsave_guard g(host->host_lock);
            list_add_tail(&cmd->eh_entry, &host->eh_abort_list);
        }
        queue_delayed_work(host->tmf_work_q, &cmd->abort_work, msecs_to_jiffies(10));
        return BLK_EH_DONE;
    }
    set_host_byte(cmd, DID_TIME_OUT);
    scsi_eh_enqueue_command(cmd);
    return BLK_EH_DONE;
}

static void scsi_abort_work(work_item* w) {
    scsi_command* cmd = container_of(container_of(w, delayed_work_item, work), scsi_command, abort_work);
    scsi_host* host = cmd->device->host;
    int rtn = host->hostt->eh_abort_handler(cmd);
    {
        spinlock_irqsave_guard g(host->host_lock);
        list_del_init(&cmd->eh_entry);
    }
    if (rtn != SUCCESS) {
        set_host_byte(cmd, DID_TIME_OUT);
        scsi_eh_enqueue_command(cmd);
        return;
    }
    set_host_byte(cmd, DID_TIME_OUT);
    if (scsi_cmd_may_retry(cmd)) {
        ++cmd->retries;
        scsi_requeue_command(cmd, true);
    } else {
        scsi_finish_command(cmd);
    }
}

void scsi_eh_wake(scsi_host* host, unsigned busy) {
    if (host->host_failed && host->host_failed == busy && host->ehandler) wake_up_process(host->ehandler);
}

void scsi_eh_enqueue_command(scsi_command* cmd) {
    scsi_host* host = cmd->device->host;
    {
        spinlock_irqsave_guard g(host->host_lock);
        if (scsi_host_change_state(host, SHOST_RECOVERY) && scsi_host_change_state(host, SHOST_CANCEL_RECOVERY))
            WARN_ON(1);
        scsi_uld_driver* uld = blk_rq_is_passthrough(scsi_cmd_to_rq(cmd)) ? nullptr : scsi_uld_of(cmd->device);
        if (uld && uld->eh_reset) uld->eh_reset(cmd);
        list_add_tail(&cmd->eh_entry, &host->eh_cmd_q);
    }
    synchronize_rcu();
    spinlock_irqsave_guard g(host->host_lock);
    host->host_failed++;
    scsi_eh_wake(host, (unsigned)scsi_host_busy_count(host));
}

// --- the error handler's own commands ------------------------------------------------

static int scsi_eh_issue_command(scsi_command* cmd, const u8* cdb, unsigned timeout_ms) {
    scsi_device* sdev = cmd->device;
    scsi_host* host = sdev->host;
    // Saved and restored: the command goes back to its request afterwards.
    u8 saved_cdb[SCSI_MAX_CDB];
    memcpy(saved_cdb, cmd->cmnd, sizeof saved_cdb);
    u16 saved_len = cmd->cmd_len;
    scsi_data_buffer saved_sdb = cmd->sdb;
    int saved_dir = cmd->sc_data_direction;
    u32 saved_result = cmd->result;
    unsigned saved_underflow = cmd->underflow, saved_resid = cmd->resid_len;
    u8 saved_submitter = cmd->submitter;
    scatterlist one;
    u8* sense_copy = nullptr;

    memset(cmd->cmnd, 0, sizeof cmd->cmnd);
    if (cdb[0] == REQUEST_SENSE) {
        sense_copy = (u8*)kzalloc(SCSI_SENSE_BUFFERSIZE, GFP_NOIO);
        if (!sense_copy) return FAILED;
        sg_init_one(&one, sense_copy, SCSI_SENSE_BUFFERSIZE);
        cmd->sdb.sgl = &one;
        cmd->sdb.nents = 1;
        cmd->sdb.length = SCSI_SENSE_BUFFERSIZE;
        cmd->sc_data_direction = DMA_FROM_DEVICE;
        cmd->cmnd[0] = REQUEST_SENSE;
        cmd->cmnd[4] = SCSI_SENSE_BUFFERSIZE;
        cmd->cmd_len = 6;
    } else {
        cmd->sdb = {};
        cmd->sc_data_direction = DMA_NONE;
        memcpy(cmd->cmnd, cdb, 6);
        cmd->cmd_len = 6;
    }
    cmd->result = 0;
    cmd->resid_len = 0;
    cmd->underflow = 0;
    cmd->submitter = SUBMITTED_BY_SCSI_ERROR_HANDLER;
    if (sdev->scsi_level <= 3 && sdev->scsi_level && !host->no_scsi2_lun_in_cdb)
        cmd->cmnd[1] = (u8)((cmd->cmnd[1] & 0x1f) | (sdev->lun << 5 & 0xe0));
    if (cdb[0] != REQUEST_SENSE) memset(cmd->sense_buffer, 0, SCSI_SENSE_BUFFERSIZE);

    completion done;
    init_completion(&done);
    host->eh_action = &done;
    int rtn = FAILED;
    int reason;
    {
        spinlock_irqsave_guard g(host->host_lock);
        clear_bit(SCMD_STATE_COMPLETE, &cmd->state);
        reason = host->hostt->queuecommand(host, cmd);
    }
    if (!reason) {
        long left = wait_for_completion_timeout(&done, msecs_to_jiffies(timeout_ms));
        if (left) {
            if (host_byte(cmd->result) == DID_OK && status_byte(cmd->result) == SAM_STAT_GOOD)
                rtn = SUCCESS;
            else if (status_byte(cmd->result) == SAM_STAT_CHECK_CONDITION)
                rtn = scsi_interpret_sense(cmd) == SUCCESS ? SUCCESS : NEEDS_RETRY;
            else if (host_byte(cmd->result) == DID_RESET)
                rtn = NEEDS_RETRY;
        } else if (host->hostt->eh_abort_handler) {
            host->hostt->eh_abort_handler(cmd);
        }
    }
    host->eh_action = nullptr;
    if (sense_copy) {
        if (rtn == SUCCESS) memcpy(cmd->sense_buffer, sense_copy, SCSI_SENSE_BUFFERSIZE);
        kfree(sense_copy);
    }
    memcpy(cmd->cmnd, saved_cdb, sizeof saved_cdb);
    cmd->cmd_len = saved_len;
    cmd->sdb = saved_sdb;
    cmd->sc_data_direction = saved_dir;
    if (cdb[0] != REQUEST_SENSE) cmd->result = saved_result;
    else cmd->result = rtn == SUCCESS ? saved_result : cmd->result;
    cmd->underflow = saved_underflow;
    cmd->resid_len = saved_resid;
    cmd->submitter = saved_submitter;
    return rtn;
}

// A command the error handler sent finishes here instead of in the queue.
bool scsi_eh_command_done(scsi_command* cmd) {
    if (cmd->submitter != SUBMITTED_BY_SCSI_ERROR_HANDLER) return false;
    scsi_host* host = cmd->device->host;
    if (host->eh_action) complete(host->eh_action);
    return true;
}

static bool scsi_eh_test_unit(scsi_command* cmd) {
    static const u8 tur[6] = {TEST_UNIT_READY};
    int r = scsi_eh_issue_command(cmd, tur, cmd->device->eh_timeout);
    if (r == NEEDS_RETRY) r = scsi_eh_issue_command(cmd, tur, cmd->device->eh_timeout);
    return r == SUCCESS || r == NEEDS_RETRY;
}

static void scsi_eh_mark_devices(scsi_host* host, unsigned channel, int id) {
    spinlock_irqsave_guard g(host->host_lock);
    scsi_device* sdev;
    list_for_each_entry(sdev, &host->__devices, siblings) {
        if (sdev->channel == channel && (id < 0 || sdev->id == (unsigned)id)) {
            sdev->was_reset = 1;
            sdev->expecting_cc_ua = 1;
        }
    }
}

// Tries one level of reset for the command; true when its device answers after it.
static bool scsi_eh_try(scsi_command* cmd, int (*handler)(scsi_command*), int level) {
    scsi_host* host = cmd->device->host;
    if (!handler) return false;
    int rtn = handler(cmd);
    if (rtn != SUCCESS && rtn != FAST_IO_FAIL) return false;
    if (level == 0) {
        cmd->device->was_reset = 1;
        cmd->device->expecting_cc_ua = 1;
    } else if (level == 1) {
        scsi_eh_mark_devices(host, cmd->device->channel, (int)cmd->device->id);
    } else {
        if (!host->hostt->skip_settle_delay) msleep(10000);
        scsi_eh_mark_devices(host, cmd->device->channel, -1);
    }
    return rtn == FAST_IO_FAIL || !scsi_device_is_online(cmd->device) || scsi_eh_test_unit(cmd);
}

static void scsi_eh_finish_list(scsi_host* host, list_head* done) {
    while (!list_empty(done)) {
        scsi_command* cmd = list_first_entry(done, scsi_command, eh_entry);
        list_del_init(&cmd->eh_entry);
        if (scsi_device_is_online(cmd->device) && !(cmd->flags & SCMD_FORCE_EH_SUCCESS) && scsi_cmd_may_retry(cmd)) {
            ++cmd->retries;
            scsi_requeue_command(cmd, true);
        } else {
            if (!cmd->result && !(cmd->flags & SCMD_FORCE_EH_SUCCESS)) set_host_byte(cmd, DID_TIME_OUT);
            scsi_finish_command(cmd);
        }
    }
}

static void scsi_eh_recover(scsi_host* host, list_head* work) {
    LIST_HEAD(done);
    scsi_command *cmd, *next;
    // Sense for commands that ended with check condition and none.
    list_for_each_entry_safe(cmd, next, work, eh_entry) {
        if (status_byte(cmd->result) != SAM_STAT_CHECK_CONDITION) continue;
        scsi_sense_header s;
        if (scsi_normalize_sense(cmd->sense_buffer, SCSI_SENSE_BUFFERSIZE, &s)) continue;
        static const u8 rs[6] = {REQUEST_SENSE};
        if (scsi_eh_issue_command(cmd, rs, cmd->device->eh_timeout) != SUCCESS) continue;
        int d = scsi_interpret_sense(cmd);
        if (d == SUCCESS) {
            cmd->retries = cmd->allowed;
            list_move_tail(&cmd->eh_entry, &done);
        } else if (d == NEEDS_RETRY) {
            list_move_tail(&cmd->eh_entry, &done);
        }
    }
    // Escalation: device, target, bus, host; the first that brings the
    // device back finishes its commands.
    const scsi_host_tmpl* t = host->hostt;
    int (*levels[4])(scsi_command*) = {t->eh_device_reset_handler, t->eh_target_reset_handler,
                                        t->eh_bus_reset_handler, t->eh_host_reset_handler};
    for (int level = 0; level < 4 && !list_empty(work); ++level) {
        cmd = list_first_entry(work, scsi_command, eh_entry);
        if (!scsi_eh_try(cmd, levels[level], level)) continue;
        scsi_device* dev = cmd->device;
        list_for_each_entry_safe(cmd, next, work, eh_entry) {
            if (level >= 2 || cmd->device == dev) list_move_tail(&cmd->eh_entry, &done);
        }
        level = -1;  // the rest start over at a device reset
    }
    list_for_each_entry_safe(cmd, next, work, eh_entry) {
        sdev_printk(KERN_INFO, cmd->device, "Device offlined - not ready after error recovery\n");
        {
            mutex_guard m(&cmd->device->state_mutex);
            scsi_device_change_state(cmd->device, SDEV_OFFLINE);
        }
        list_move_tail(&cmd->eh_entry, &done);
    }
    scsi_eh_finish_list(host, &done);
}

int scsi_eh_thread_main(void* data) {
    auto* host = (scsi_host*)data;
    for (;;) {
        set_current_state(TASK_INTERRUPTIBLE);
        if (kthread_should_stop()) break;
        bool run;
        {
            spinlock_irqsave_guard g(host->host_lock);
            run = (host->host_failed || host->host_eh_scheduled) &&
                  host->host_failed == (unsigned)scsi_host_busy_count(host);
        }
        if (!run) {
            schedule();
            continue;
        }
        __set_current_state(TASK_RUNNING);
        LIST_HEAD(work);
        {
            spinlock_irqsave_guard g(host->host_lock);
            list_splice_init(&host->eh_cmd_q, &work);
        }
        scsi_eh_recover(host, &work);
        {
            spinlock_irqsave_guard g(host->host_lock);
            host->host_failed = 0;
            host->host_eh_scheduled = 0;
            if (scsi_host_change_state(host, SHOST_RUNNING) && scsi_host_change_state(host, SHOST_CANCEL) &&
                scsi_host_change_state(host, SHOST_DEL))
                BUG();
        }
        wake_up_all(&host->host_wait);
        scsi_host_run_queues(host);
    }
    __set_current_state(TASK_RUNNING);
    host->ehandler = nullptr;
    return 0;
}
