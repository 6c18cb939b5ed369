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
#include <orvex/bug.h>

// --- sense ------------------------------------------------------------------

bool scsi_normalize_sense(const u8* sense, int len, scsi_sense_header* sshdr) {
    // Cleared before any check, so a caller that ignores a false return reads zeros, and fields
    // beyond a short buffer stay zero.
    memset(sshdr, 0, sizeof *sshdr);
    if (!sense || len < 1) return false;
    sshdr->response_code = sense[0] & 0x7f;
    // Takes response codes 0x70 to 0x7f. A zeroed buffer gives 0 and is refused, which is how an
    // area cleared by scsi_eh_save_and_prepare reads as having no sense.
    if ((sshdr->response_code & 0x70) != 0x70) return false;
    // Descriptor format keeps key, ASC and ASCQ in bytes 1 to 3. The fixed format below has them
    // in bytes 2, 12 and 13.
    if (sshdr->response_code >= 0x72) {
        if (len > 1) sshdr->sense_key = sense[1] & 0xf;
        if (len > 2) sshdr->asc = sense[2];
        if (len > 3) sshdr->ascq = sense[3];
        if (len > 7) sshdr->additional_length = sense[7];
    } else {
        if (len > 2) sshdr->sense_key = sense[2] & 0xf;
        if (len > 7) {
            // Bytes past the length the device reported are not read. With sense[7] = 10 the limit
            // is 18 and both codes are taken; with sense[7] = 4 it is 12, so ASC and ASCQ stay
            // zero.
            len = min(len, sense[7] + 8);
            if (len > 12) sshdr->asc = sense[12];
            if (len > 13) sshdr->ascq = sense[13];
        }
    }
    return true;
}

// Finds the information field, 32 bits in fixed format and 64 bits in descriptor format. On false,
// *info is left untouched, so the caller must test the return value first.
bool scsi_sense_info_field(const u8* sense, int len, u64* info) {
    if (len < 8) return false;
    switch (sense[0] & 0x7f) {
    case 0x70:
    case 0x71:
        // The top bit of byte 0 marks the information bytes as valid. Without it they mean
        // nothing, even if they are not zero.
        if (!(sense[0] & 0x80)) return false;
        *info = (u64)sense[3] << 24 | sense[4] << 16 | sense[5] << 8 | sense[6];
        return true;
    case 0x72:
    case 0x73: {
        int add = sense[7];
        // Walks the descriptors, each a type byte, a length byte and that many bytes more. An
        // information descriptor has type 0 and length 10, so dlen is 12; at i = 8 its value lies
        // in bytes 12 to 19 and len must be at least 20.
        for (int i = 8; i + 1 < len && i < 8 + add;) {
            int dlen = sense[i + 1] + 2;
            if (sense[i] == 0 && dlen >= 12 && i + 12 <= len && (sense[i + 2] & 0x80)) {
                u64 v = 0;
                for (int b = 0; b < 8; ++b) v = v << 8 | sense[i + 4 + b];
                *info = v;
                return true;
            }
            // dlen is at least 2 even for a zero length byte, so the walk moves on with each round
            // and ends.
            i += dlen;
        }
        return false;
    }
    default: return false;
    }
}

// Writes fixed-format sense into buf, which must hold 18 bytes. The 10 in byte 7 yields a length
// of 10 + 8 = 18 in scsi_normalize_sense, so the codes in bytes 12 and 13 are read back.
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

// Unit attentions are reported by their ASC/ASCQ, raising device events.
static void scsi_report_unit_attention(scsi_device* sdev, const scsi_sense_header* s) {
    // The order of the tests matters: the exact ASC and ASCQ pairs under 0x3f and 0x2a come before
    // the tests on the ASC alone, which would otherwise swallow them.
    if (s->asc == 0x3f && s->ascq == 0x03) {
        scsi_device_event_pending(sdev, SDEV_EVT_INQUIRY_CHANGE_REPORTED);
        sdev_printk(KERN_WARNING, sdev, "Inquiry data has changed");
    } else if (s->asc == 0x3f && s->ascq == 0x0e) {
        scsi_device_event_pending(sdev, SDEV_EVT_LUN_CHANGE_REPORTED);
        // scsi_interpret_sense reads this flag right after the report and answers 3f/0e with a
        // retry instead of finishing the command.
        sdev->sdev_target->expecting_lun_change = 1;
        sdev_printk(KERN_WARNING, sdev,
                    "LUN assignments on this target have changed. The Orvex SCSI layer does not automatically "
                    "remap LUN assignments.\n");
    } else if (s->asc == 0x3f) {
        sdev_printk(KERN_WARNING, sdev,
                    "Operating parameters on this target have changed. The Orvex SCSI layer does not automatically "
                    "adjust these parameters.\n");
    } else if (s->asc == 0x38 && s->ascq == 0x07) {
        scsi_device_event_pending(sdev, SDEV_EVT_SOFT_THRESHOLD_REACHED_REPORTED);
        sdev_printk(KERN_WARNING, sdev,
                    "Warning! Received an indication that the LUN reached a thin provisioning soft threshold.\n");
    } else if (s->asc == 0x29) {
        scsi_device_event_pending(sdev, SDEV_EVT_POWER_ON_RESET_OCCURRED);
        if (!sdev->silence_suspend) sdev_printk(KERN_WARNING, sdev, "Power-on or device reset occurred\n");
    } else if (s->asc == 0x2a && s->ascq == 0x01) {
        scsi_device_event_pending(sdev, SDEV_EVT_MODE_PARAMETER_CHANGE_REPORTED);
        sdev_printk(KERN_WARNING, sdev, "Mode parameters changed");
    } else if (s->asc == 0x2a && s->ascq == 0x06) {
        scsi_device_event_pending(sdev, SDEV_EVT_ALUA_STATE_CHANGE_REPORTED);
        sdev_printk(KERN_WARNING, sdev, "Asymmetric access state changed");
    } else if (s->asc == 0x2a && s->ascq == 0x09) {
        scsi_device_event_pending(sdev, SDEV_EVT_CAPACITY_CHANGE_REPORTED);
        sdev_printk(KERN_WARNING, sdev, "Capacity data has changed");
    } else if (s->asc == 0x2a) {
        sdev_printk(KERN_WARNING, sdev, "Parameters changed");
    }
    // Counted outside the chain because 0x28 has no branch there. The two counters tell a new
    // medium from a reset without looking at events.
    if (s->asc == 0x28) atomic_inc(&sdev->ua_new_media_ctr);
    if (s->asc == 0x29) atomic_inc(&sdev->ua_por_ctr);
}

// Turns sense data into a disposition. SUCCESS here means finished with the result as it stands,
// not that the command worked; NEEDS_RETRY is a retry that is counted, and FAILED asks for error
// handling. On the way it may raise device events, change device flags and store a mid-layer code
// in the result, so calling it twice is not free of effects.
int scsi_interpret_sense(scsi_command* cmd) {
    scsi_device* sdev = cmd->device;
    scsi_sense_header sshdr;
    if (!scsi_command_sense_header(cmd, &sshdr)) return FAILED;
    if (sshdr.sense_key == UNIT_ATTENTION) scsi_report_unit_attention(sdev, &sshdr);
    // Codes 0x71 and 0x73 are deferred errors, which belong to an earlier command. This one is
    // simply sent again, after a unit attention has been reported.
    if (sshdr.response_code == 0x71 || sshdr.response_code == 0x73) return NEEDS_RETRY;
    // Whoever sends TEST UNIT READY wants to see the sense itself. The error handler's own probes
    // go on to the key below, since scsi_eh_test_unit depends on the NEEDS_RETRY answer.
    if (cmd->cmnd[0] == TEST_UNIT_READY && cmd->submitter != SUBMITTED_BY_SCSI_ERROR_HANDLER) return SUCCESS;
    const u8* sb = cmd->sense_buffer;
    // The top three bits of byte 2 are filemark, end of medium and incorrect length. They describe
    // how a stream transfer ended, so the command finishes instead of being repeated.
    if (sshdr.response_code == 0x70 && (sb[2] & 0xe0)) return SUCCESS;
    // The same three bits in descriptor format, in byte 3 of a type 4 descriptor. An additional
    // length above 3 makes sure that bytes 8 to 11 were filled.
    if (sshdr.response_code >= 0x72 && sshdr.additional_length > 3 && sb[8] == 4 && (sb[11] & 0xe0)) return SUCCESS;
    switch (sshdr.sense_key) {
    case NO_SENSE:
    case RECOVERED_ERROR: return SUCCESS;
    case NOT_READY:
    case UNIT_ATTENTION:
        // After a device reset one such answer is expected. The flag is used up by it and the
        // command is retried. 28/00 is left out because a possible medium change must reach the
        // test further down.
        if (sdev->expecting_cc_ua && !(sshdr.asc == 0x28 && sshdr.ascq == 0)) {
            sdev->expecting_cc_ua = 0;
            return NEEDS_RETRY;
        }
        if (sdev->sdev_target->expecting_lun_change && sshdr.asc == 0x3f && sshdr.ascq == 0x0e) return NEEDS_RETRY;
        // 04/01 says the unit is becoming ready and 04/0a that its access state is in transition;
        // both pass with time, so a retry is enough.
        if (sshdr.asc == 0x04 && (sshdr.ascq == 0x01 || sshdr.ascq == 0x0a)) return NEEDS_RETRY;
        // 04/02 means the unit waits for a start command. FAILED sends the command to the error
        // handler, where scsi_eh_stu looks for exactly this answer.
        if (sdev->allow_restart && sshdr.asc == 0x04 && sshdr.ascq == 0x02) return FAILED;
        // A device with a fixed medium is never marked as changed here, since removable is then
        // zero.
        if (sshdr.sense_key == UNIT_ATTENTION && sshdr.asc == 0x28) sdev->changed = sdev->removable;
        return SUCCESS;
    case MEDIUM_ERROR:
        // These codes report data or addresses that could not be read or found on the medium, and
        // repeating the command would not help. Other medium errors are retried.
        if (sshdr.asc == 0x11 || sshdr.asc == 0x13 || sshdr.asc == 0x14) {
            set_ml_code(cmd, 3);
            return SUCCESS;
        }
        return NEEDS_RETRY;
    case HARDWARE_ERROR:
        // Devices with this flag get the command queued again. For the rest the code is set before
        // falling through, so the ASC test below cannot take it away.
        if (sdev->retry_hwerror) return ADD_TO_MLQUEUE;
        set_ml_code(cmd, 4);
        [[fallthrough]];
    case ILLEGAL_REQUEST:
        // Only these codes add a mid-layer code to an illegal request. Others finish with the
        // result unchanged.
        if (sshdr.asc == 0x20 || sshdr.asc == 0x21 || sshdr.asc == 0x22 || sshdr.asc == 0x24 || sshdr.asc == 0x26 ||
            sshdr.asc == 0x27)
            set_ml_code(cmd, 4);
        return SUCCESS;
    case DATA_PROTECT:
        set_ml_code(cmd, sshdr.asc == 0x27 && sshdr.ascq == 0x07 ? 2 : 4);
        return SUCCESS;
    case BLANK_CHECK:
    case 0x0a:
    case VOLUME_OVERFLOW:
    case MISCOMPARE:
        set_ml_code(cmd, 4);
        return SUCCESS;
    case ABORTED_COMMAND:
        if (sshdr.asc == 0x10) return SUCCESS;
        if (sshdr.asc == 0x2e && sshdr.ascq >= 1 && sshdr.ascq <= 3) {
            // Code 5 makes scsi_command_no_retry return true whatever the fail-fast flags say, so
            // the command is not repeated after its time limit.
            set_ml_code(cmd, 5);
            scsi_cmd_to_rq(cmd)->cmd_flags |= REQ_FAILFAST_DEV;
            scsi_cmd_to_rq(cmd)->rq_flags |= RQF_QUIET;
            return SUCCESS;
        }
        if (sshdr.asc == 0x44 && (sdev->sdev_bflags & BLIST_RETRY_ITF)) return ADD_TO_MLQUEUE;
        if (sshdr.asc == 0xc1 && sshdr.ascq == 0x01 && (sdev->sdev_bflags & BLIST_RETRY_ASC_C1)) return ADD_TO_MLQUEUE;
        return NEEDS_RETRY;
    case 0x0f:
        // The counterpart of the ABORTED COMMAND case above, for a command reported as completed.
        // Other codes under this key finish with the result unchanged.
        if (sshdr.asc == 0x55 && sshdr.ascq == 0x0a) {
            set_ml_code(cmd, 5);
            scsi_cmd_to_rq(cmd)->cmd_flags |= REQ_FAILFAST_DEV;
            scsi_cmd_to_rq(cmd)->rq_flags |= RQF_QUIET;
        }
        return SUCCESS;
    default: return SUCCESS;
    }
}

int scsi_decide_command_fate(scsi_command* cmd) {
    // Nothing can be gained by retrying on an offline device, so the command finishes with
    // whatever result it has.
    if (!scsi_device_is_online(cmd->device)) return SUCCESS;
    // The host byte is judged first. The status byte counts only when the host byte lets control
    // reach the second switch, which is DID_OK or a DID_ERROR that carries a reservation conflict.
    switch (host_byte(cmd->result)) {
    case DID_PASSTHROUGH:
        // The host byte is cleared so that the submitter finds just the device's status in the
        // result.
        set_host_byte(cmd, DID_OK);
        return SUCCESS;
    case DID_OK: break;
    case DID_SOFT_ERROR: return NEEDS_RETRY;
    case DID_IMM_RETRY: return NEEDS_RETRY;
    case DID_REQUEUE: return ADD_TO_MLQUEUE;
    case DID_TRANSPORT_DISRUPTED: return ADD_TO_MLQUEUE;
    case DID_ERROR:
        // The device did answer here, so the conflict is handled by the status switch and
        // finishes; a plain DID_ERROR is retried.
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

// --- retries and the deadline ---------------------------------------------------------

bool scsi_command_no_retry(scsi_command* cmd) {
    // Returns true when a retry is ruled out, going by the host byte, the request's fail-fast
    // flags and whether it is a passthrough request. It changes nothing; the counting is left to
    // scsi_eh_may_retry.
    blk_request* rq = scsi_cmd_to_rq(cmd);
    u32 result = cmd->result;
    bool passthrough = blk_rq_is_passthrough(rq);
    switch (host_byte(result)) {
    case DID_BUS_BUSY: return rq->cmd_flags & REQ_FAILFAST_TRANSPORT;
    case DID_PARITY: return rq->cmd_flags & REQ_FAILFAST_DEV;
    case DID_ERROR:
        if (status_byte(result) == SAM_STAT_RESERVATION_CONFLICT) return false;
        [[fallthrough]];
    case DID_SOFT_ERROR: return rq->cmd_flags & REQ_FAILFAST_DRIVER;
    case DID_TIME_OUT: return (rq->cmd_flags & REQ_FAILFAST_DEV) || passthrough;
    default: break;
    }
    if ((result >> 24) == 5) return true;  // a duration-limit time-out
    // A result other than a check condition is not held back here. The low status bit is masked
    // off, so 2 and 3 both pass as check condition.
    if ((status_byte(result) & ~1u) != SAM_STAT_CHECK_CONDITION || (int)result < 0) return false;
    return (rq->cmd_flags & REQ_FAILFAST_DEV) || passthrough;
}

// The retry rule of the error handler and the abort work: the retry is
// counted when it is allowed.
static bool scsi_eh_may_retry(scsi_command* cmd) {
    // Asked before the counter moves, so a retry that is ruled out is not counted.
    if (scsi_command_no_retry(cmd)) return false;
    // An allowed of -1 sets no limit. With allowed = 5 and retries at 0, five calls pass and the
    // sixth makes retries 6 and is refused.
    if (cmd->allowed != -1 && ++cmd->retries > cmd->allowed) return false;
    const scsi_host_tmpl* t = cmd->device->host->hostt;
    // The driver has the last word, and a retry it refuses has already been counted.
    return !t->eh_should_retry_cmd || t->eh_should_retry_cmd(cmd);
}

bool scsi_eh_deadline_passed(scsi_host* host) {
    // A last_reset of zero means that the clock is not running, and an eh_deadline of -1 that
    // there is no limit. In either case recovery may take as long as it needs.
    if (!host->last_reset || host->eh_deadline == -1) return false;
    // eh_deadline is in milliseconds. A value of 0 counts as passed as soon as the clock runs, so
    // the steps that check it are skipped.
    if (host->eh_deadline > -1 &&
        time_before(jiffies, host->last_reset + msecs_to_jiffies((unsigned)host->eh_deadline)))
        return false;
    return true;
}

// Starts the deadline clock (under the host lock) when a deadline is set.
static void scsi_eh_deadline_start(scsi_host* host) {
    // Only the first failure starts the clock; later ones do not extend it. If jiffies happens to
    // be 0, 1 is stored, because 0 would read as not started.
    if (host->eh_deadline != -1 && !host->last_reset) host->last_reset = jiffies ? jiffies : 1;
}

bool scsi_command_sense_header(scsi_command* cmd, scsi_sense_header* sshdr) {
    return scsi_normalize_sense(cmd->sense_buffer, SCSI_SENSE_BUFFERSIZE, sshdr);
}

// --- time-outs ---------------------------------------------------------------------

static void scsi_abort_work(work_item* w);

// Decides what becomes of a request that ran out of time. The driver's hook is asked first, then
// the driver's abort is scheduled, and failing that the command goes to the error-handler thread.
// BLK_EH_RESET_TIMER gives the command more time; BLK_EH_DONE tells the block layer that the
// time-out has been dealt with.
int scsi_command_timed_out(blk_request* rq) {
    scsi_command* cmd = blk_mq_rq_to_scmd(rq);
    scsi_host* host = cmd->device->host;
    atomic_inc(&cmd->device->iotmo_cnt);
    {
        spinlock_irqsave_guard g(host->host_lock);
        scsi_eh_deadline_start(host);
    }
    if (host->hostt->eh_timed_out) {
        int r = host->hostt->eh_timed_out(cmd);
        if (r == SCSI_EH_RESET_TIMER) return BLK_EH_RESET_TIMER;
        if (r == SCSI_EH_DONE) return BLK_EH_DONE;
    }
    // The atomic bit decides a race between completion and time-out. If it was already set, the
    // command has another owner and must not be touched here.
    if (test_and_set_bit(SCMD_STATE_COMPLETE, &cmd->state)) return BLK_EH_DONE;
    atomic_inc(&cmd->device->iodone_cnt);
    // The flag allows one scheduled abort. If the command times out again with the flag still set,
    // it goes straight to the error-handler thread.
    if (host->hostt->eh_abort_handler && !(cmd->eh_eflags & SCSI_EH_ABORT_SCHEDULED)) {
        cmd->eh_eflags |= SCSI_EH_ABORT_SCHEDULED;
        INIT_DELAYED_WORK(&cmd->abort_work, scsi_abort_work);
        {
            // The command is listed before the work is queued, because scsi_abort_work takes it
            // off the list and looks at what is left there.
            spinlock_irqsave_guard g(host->host_lock);
            scsi_eh_deadline_start(host);
            list_add_tail(&cmd->eh_entry, &host->eh_abort_list);
        }
        queue_delayed_work(host->tmf_work_q, &cmd->abort_work, msecs_to_jiffies(10));
        return BLK_EH_DONE;
    }
    set_host_byte(cmd, DID_TIME_OUT);
    scsi_eh_enqueue_command(cmd);
    return BLK_EH_DONE;
}

// Runs the driver's abort outside the time-out path. The command leaves here in one of three ways:
// to the error-handler thread, back to its queue, or finished.
static void scsi_abort_work(work_item* w) {
    scsi_command* cmd = container_of(container_of(w, delayed_work_item, work), scsi_command, abort_work);
    scsi_host* host = cmd->device->host;
    // Past the deadline no abort is tried; the command goes directly to the thread.
    bool hand_over = scsi_eh_deadline_passed(host);
    if (!hand_over) {
        int rtn = host->hostt->eh_abort_handler(cmd);
        if (rtn == SUCCESS) {
            set_host_byte(cmd, DID_TIME_OUT);
            // The deadline is checked again since the abort itself may have taken long. An aborted
            // command is then still handed over.
            hand_over = scsi_eh_deadline_passed(host);
        } else {
            hand_over = true;
        }
    }
    {
        spinlock_irqsave_guard g(host->host_lock);
        // eh_entry is the one link used for both the abort list and the error queue, so it must be
        // off this list before scsi_eh_enqueue_command adds it to the other.
        list_del_init(&cmd->eh_entry);
        // The last command out stops the clock. While other aborts or failed commands remain, it
        // keeps running for them.
        if (!hand_over && list_empty(&host->eh_abort_list) && list_empty(&host->eh_cmd_q) && host->eh_deadline != -1)
            host->last_reset = 0;
    }
    if (hand_over) {
        set_host_byte(cmd, DID_TIME_OUT);
        scsi_eh_enqueue_command(cmd);
        return;
    }
    // The result now holds DID_TIME_OUT, so scsi_command_no_retry refuses passthrough requests and
    // those with REQ_FAILFAST_DEV.
    if (scsi_eh_may_retry(cmd))
        scsi_requeue_for_retry(cmd, SCSI_MLQUEUE_EH_RETRY);
    else
        scsi_conclude_command(cmd);
}

// Wakes the thread only when each busy command has failed, so that recovery does not run beside
// live ones. With 3 busy and 2 failed nothing happens; the third failure wakes it. Zero failures
// never wake it here.
void scsi_eh_wake(scsi_host* host, unsigned busy) {
    if (host->host_failed && host->host_failed == busy && host->ehandler) wake_up_process(host->ehandler);
}

// Puts a failed command on the host's error queue and the host into recovery. It must be called
// where sleeping is allowed, because of synchronize_rcu.
void scsi_eh_enqueue_command(scsi_command* cmd) {
    scsi_host* host = cmd->device->host;
    WARN_ON(!host->ehandler);
    {
        spinlock_irqsave_guard g(host->host_lock);
        // A nonzero return means that the change was refused. The second state serves a host that
        // is being removed and cannot enter plain recovery.
        if (scsi_host_change_state(host, SHOST_RECOVERY) && scsi_host_change_state(host, SHOST_CANCEL_RECOVERY))
            WARN_ON(1);
        scsi_eh_deadline_start(host);
        // Passthrough requests do not involve the upper-level driver, so its hook is not called
        // for them.
        scsi_uld_driver* uld = blk_rq_is_passthrough(scsi_cmd_to_rq(cmd)) ? nullptr : scsi_uld_of(cmd->device);
        if (uld && uld->eh_reset) uld->eh_reset(cmd);
        list_add_tail(&cmd->eh_entry, &host->eh_cmd_q);
    }
    // Waits for RCU readers that began before the host entered recovery. It sleeps, so it stands
    // between the two locked parts, and the failure is counted only afterwards.
    synchronize_rcu();
    spinlock_irqsave_guard g(host->host_lock);
    host->host_failed++;
    scsi_eh_wake(host, (unsigned)scsi_host_busy_count(host));
}

// --- the error handler's own commands ------------------------------------------------

void scsi_eh_save_and_prepare(scsi_command* cmd, scsi_eh_saved* saved, const u8* cdb, int cdb_len,
                              unsigned sense_bytes, u8* sense_buf) {
    // Recovery commands are sent in the failed command itself, so the fields the probe overwrites
    // are saved first. scsi_eh_restore_saved must follow before the command is used for its own
    // purpose again. With sense_bytes nonzero a REQUEST SENSE is built and cdb is ignored;
    // otherwise cdb is copied in.
    scsi_device* sdev = cmd->device;
    saved->cmd_len = cmd->cmd_len;
    saved->data_direction = cmd->sc_data_direction;
    saved->sdb = cmd->sdb;
    saved->result = cmd->result;
    saved->eh_eflags = cmd->eh_eflags;
    saved->resid_len = cmd->resid_len;
    saved->underflow = cmd->underflow;
    saved->flags = cmd->flags;
    saved->submitter = cmd->submitter;
    saved->prot_op = cmd->prot_op;
    memcpy(saved->cmnd, cmd->cmnd, sizeof saved->cmnd);
    // Stays null unless a buffer is allocated below, so the kfree in scsi_eh_restore_saved is
    // correct in both cases.
    saved->sense_copy = nullptr;

    memset(cmd->cmnd, 0, sizeof cmd->cmnd);
    cmd->sdb = {};
    cmd->result = 0;
    cmd->resid_len = 0;
    cmd->prot_op = SCSI_PROT_NORMAL;
    cmd->eh_eflags = 0;
    if (sense_bytes) {
        // The sense goes through a buffer of its own (the command's sense
        // area shares cache lines with the rest of the command, which the
        // transfer must not touch) and is copied back by the caller.
        unsigned len = min<unsigned>(SCSI_SENSE_BUFFERSIZE, sense_bytes);
        u8* into = sense_buf;
        // GFP_NOIO keeps the allocation from starting I/O, which might wait for the very host
        // under recovery. If it fails, no transfer is set up and scsi_eh_issue_command gives up on
        // seeing the null pointer.
        if (!into) into = saved->sense_copy = (u8*)kzalloc(SCSI_SENSE_BUFFERSIZE, GFP_NOIO);
        if (into) {
            sg_init_one(&saved->sense_sgl, into, len);
            cmd->sdb.sgl = &saved->sense_sgl;
            cmd->sdb.nents = 1;
            cmd->sdb.length = len;
        }
        cmd->sc_data_direction = DMA_FROM_DEVICE;
        cmd->cmnd[0] = REQUEST_SENSE;
        cmd->cmnd[4] = (u8)len;
    } else {
        cmd->sc_data_direction = DMA_NONE;
        BUG_ON(cdb_len > SCSI_MAX_CDB);
        memcpy(cmd->cmnd, cdb, (size_t)cdb_len);
    }
    // Worked out from the opcode, so it must come after the new CDB is in place.
    cmd->cmd_len = (u16)scsi_command_size(cmd->cmnd);
    cmd->underflow = 0;
    // Older devices expect the LUN in the top three bits of CDB byte 1, and the low five bits are
    // kept. For example, LUN 2 gives 2 << 5 = 0x40.
    if (sdev->scsi_level <= 3 && sdev->scsi_level && !sdev->host->no_scsi2_lun_in_cdb)
        cmd->cmnd[1] = (u8)((cmd->cmnd[1] & 0x1f) | (sdev->lun << 5 & 0xe0));
    // Old sense must not be taken for the probe's answer. The former contents are not among the
    // saved fields, so restoring does not bring them back.
    memset(cmd->sense_buffer, 0, SCSI_SENSE_BUFFERSIZE);
}

// Undoes scsi_eh_save_and_prepare and leaves sense_buffer alone. It frees sense_copy, so a caller
// that still needs the data must take the pointer out first.
void scsi_eh_restore_saved(scsi_command* cmd, scsi_eh_saved* saved) {
    cmd->cmd_len = saved->cmd_len;
    cmd->sc_data_direction = saved->data_direction;
    cmd->sdb = saved->sdb;
    cmd->result = saved->result;
    cmd->eh_eflags = saved->eh_eflags;
    cmd->resid_len = saved->resid_len;
    cmd->underflow = saved->underflow;
    cmd->flags = saved->flags;
    cmd->submitter = saved->submitter;
    cmd->prot_op = saved->prot_op;
    memcpy(cmd->cmnd, saved->cmnd, sizeof saved->cmnd);
    kfree(saved->sense_copy);
    saved->sense_copy = nullptr;
}

// The disposition of a command the error handler sent.
static int scsi_eh_completed_normally(scsi_command* cmd) {
    if (host_byte(cmd->result) == DID_RESET || status_byte(cmd->result) == SAM_STAT_CHECK_CONDITION) {
        int rtn = scsi_interpret_sense(cmd);
        // A probe is not put back in a queue; its sender repeats it, so the two kinds of retry
        // become one.
        if (rtn == ADD_TO_MLQUEUE) return NEEDS_RETRY;
        return rtn == SUCCESS || rtn == NEEDS_RETRY || rtn == FAILED ? rtn : FAILED;
    }
    if (host_byte(cmd->result) != DID_OK) return FAILED;
    switch (status_byte(cmd->result)) {
    case SAM_STAT_GOOD: {
        scsi_sense_header s;
        if (scsi_command_sense_header(cmd, &s)) scsi_interpret_sense(cmd);  // for its side effects
        return SUCCESS;
    }
    case SAM_STAT_CONDITION_MET:
    case SAM_STAT_INTERMEDIATE:
    case 0x14:
    case 0x22: return SUCCESS;
    // A reservation conflict proves that the device answers, which is what TEST UNIT READY asks.
    // For other probes the command was not carried out.
    case SAM_STAT_RESERVATION_CONFLICT: return cmd->cmnd[0] == TEST_UNIT_READY ? SUCCESS : FAILED;
    case SAM_STAT_TASK_SET_FULL:
    case SAM_STAT_BUSY: return NEEDS_RETRY;
    default: return FAILED;
    }
}

int scsi_eh_reset_device(scsi_command* cmd);
int scsi_eh_reset_target(scsi_command* cmd);
int scsi_eh_reset_bus(scsi_command* cmd);
int scsi_eh_reset_host(scsi_command* cmd);

static int scsi_eh_issue_command(scsi_command* cmd, const u8* cdb, int cdb_len, unsigned sense_bytes,
                                 unsigned timeout_ms) {
    scsi_device* sdev = cmd->device;
    scsi_host* host = sdev->host;
    // Limits the waiting for a blocked device or a busy host. Once the command is sent, the wait
    // for its answer gets the full timeout_ms again.
    unsigned long deadline = jiffies + msecs_to_jiffies(timeout_ms);
    scsi_eh_saved saved;
    int rtn = FAILED;
    for (;;) {
        scsi_eh_save_and_prepare(cmd, &saved, cdb, cdb_len, sense_bytes);
        // Without a buffer the sense cannot be fetched. rtn is still FAILED, and the common end
        // restores the command.
        if (sense_bytes && !saved.sense_copy) break;
        completion done;
        init_completion(&done);
        // scsi_eh_command_done signals the completion through this pointer. It points into this
        // stack frame, so each way out of the function clears it first.
        host->eh_action = &done;
        cmd->submitter = SUBMITTED_BY_SCSI_ERROR_HANDLER;
        cmd->flags |= SCMD_LAST;
        int reason = 0;
        bool blocked = false;
        {
            mutex_lock(&sdev->state_mutex);
            // The mutex is released during the sleep so that another thread can unblock the
            // device. Each nap is at most 100 ms, so the change is noticed soon.
            while (sdev->sdev_state == SDEV_BLOCK && time_before(jiffies, deadline)) {
                mutex_unlock(&sdev->state_mutex);
                msleep(min<unsigned>(jiffies_to_msecs(deadline - jiffies), 100));
                mutex_lock(&sdev->state_mutex);
            }
            blocked = sdev->sdev_state == SDEV_BLOCK;
            if (!blocked) {
                // state_mutex is still held, so a state change made under it cannot come between
                // the test for SDEV_BLOCK and the driver call.
                spinlock_irqsave_guard g(host->host_lock);
                // A time-out left this bit set. It is cleared before the driver gets the command
                // again, so that the new round can be claimed afresh.
                clear_bit(SCMD_STATE_COMPLETE, &cmd->state);
                reason = host->hostt->queuecommand(host, cmd);
            }
            mutex_unlock(&sdev->state_mutex);
        }
        if (blocked) {
            host->eh_action = nullptr;
            break;
        }
        if (reason) {
            // Busy: try again while more than 100 ms remain.
            host->eh_action = nullptr;
            // The loop saves the command again on its next round. Without this restore the probe's
            // own CDB and flags would be saved as if they were the original ones.
            scsi_eh_restore_saved(cmd, &saved);
            if (time_before(jiffies + msecs_to_jiffies(100), deadline)) {
                msleep(100);
                continue;
            }
            return FAILED;
        }
        long left = wait_for_completion_timeout(&done, msecs_to_jiffies(timeout_ms));
        if (left) {
            // Must come before the restore, which puts the original result back over the probe's.
            rtn = scsi_eh_completed_normally(cmd);
        } else {
            // Not answered in time: stop it with the first handler that works.
            int (*const stops[5])(scsi_command*) = {host->hostt->eh_abort_handler, scsi_eh_reset_device,
                                                    scsi_eh_reset_target, scsi_eh_reset_bus, scsi_eh_reset_host};
            // Goes from the narrowest stop to the widest and ends at the first success. A missing
            // abort handler is skipped by the null test, while the reset functions return FAILED
            // themselves. The probe counts as failed even if it was stopped.
            for (auto stop : stops)
                if (stop && stop(cmd) == SUCCESS) break;
            rtn = FAILED;
        }
        host->eh_action = nullptr;
        break;
    }
    // Taken out of saved so that the restore does not free it before it is copied.
    u8* sense = saved.sense_copy;
    saved.sense_copy = nullptr;
    scsi_eh_restore_saved(cmd, &saved);
    if (sense) {
        // On failure the buffer may hold nothing useful, so it is copied only after success.
        if (rtn == SUCCESS) memcpy(cmd->sense_buffer, sense, SCSI_SENSE_BUFFERSIZE);
        kfree(sense);
    }
    return rtn;
}

// A command the error handler sent finishes here instead of in the queue.
bool scsi_eh_command_done(scsi_command* cmd) {
    if (cmd->submitter != SUBMITTED_BY_SCSI_ERROR_HANDLER) return false;
    scsi_host* host = cmd->device->host;
    // After a time-out the pointer is null and there is nobody left to wake; the command is still
    // claimed, so the caller does not finish it.
    if (host->eh_action) complete(host->eh_action);
    return true;
}

static int scsi_eh_send(scsi_command* cmd, const u8* cdb) {
    return scsi_eh_issue_command(cmd, cdb, (int)scsi_command_size(cdb), 0, cmd->device->eh_timeout);
}

// TEST UNIT READY, once more when it needs a retry: passes on success or
// two needs-retry answers.
static bool scsi_eh_test_unit(scsi_command* cmd) {
    static const u8 tur[6] = {TEST_UNIT_READY};
    int r = scsi_eh_send(cmd, tur);
    if (r == NEEDS_RETRY) r = scsi_eh_send(cmd, tur);
    return r == SUCCESS || r == NEEDS_RETRY;
}

// START STOP UNIT with start, a second time only when the first needs a retry.
static bool scsi_eh_start_unit(scsi_command* cmd) {
    static const u8 stu[6] = {START_STOP, 0, 0, 0, 1, 0};
    // Devices without allow_restart are not started, and the caller goes on with its other means.
    if (!cmd->device->allow_restart) return false;
    int r = scsi_eh_send(cmd, stu);
    if (r == NEEDS_RETRY) r = scsi_eh_send(cmd, stu);
    return r == SUCCESS;
}

static void scsi_eh_finish_cmd(scsi_command* cmd, list_head* done) { list_move_tail(&cmd->eh_entry, done); }

static int scsi_eh_uld_action(scsi_command* cmd, int disposition) {
    // The upper-level driver may replace the disposition. Passthrough requests, and devices
    // without such a hook, keep the one given.
    scsi_uld_driver* uld = blk_rq_is_passthrough(scsi_cmd_to_rq(cmd)) ? nullptr : scsi_uld_of(cmd->device);
    return uld && uld->eh_action ? uld->eh_action(cmd, disposition) : disposition;
}

int scsi_eh_reset_device(scsi_command* cmd) {
    const scsi_host_tmpl* t = cmd->device->host->hostt;
    if (!t->eh_device_reset_handler) return FAILED;
    int rtn = t->eh_device_reset_handler(cmd);
    if (rtn == SUCCESS) {
        // was_reset lets scsi_eh_restart lock the door of a locked medium again. expecting_cc_ua
        // makes scsi_interpret_sense retry the unit attention that the reset brings about.
        cmd->device->was_reset = 1;
        cmd->device->expecting_cc_ua = 1;
    }
    return rtn;
}

int scsi_eh_reset_target(scsi_command* cmd) {
    scsi_host* host = cmd->device->host;
    if (!host->hostt->eh_target_reset_handler) return FAILED;
    int rtn = host->hostt->eh_target_reset_handler(cmd);
    if (rtn == SUCCESS) {
        spinlock_irqsave_guard g(host->host_lock);
        scsi_note_target_reset(host, cmd->device->channel, cmd->device->id);
    }
    return rtn;
}

// Bus and host resets give the devices time to settle before they are marked.
static int scsi_eh_reset_wide(scsi_command* cmd, int (*handler)(scsi_command*)) {
    scsi_host* host = cmd->device->host;
    if (!handler) return FAILED;
    int rtn = handler(cmd);
    if (rtn == SUCCESS) {
        // The ten-second sleep has to come before the guard, because sleeping under a spinlock is
        // not allowed.
        if (!host->hostt->skip_settle_delay) msleep(10000);
        spinlock_irqsave_guard g(host->host_lock);
        scsi_note_bus_reset(host, cmd->device->channel);
    }
    return rtn;
}
int scsi_eh_reset_bus(scsi_command* cmd) { return scsi_eh_reset_wide(cmd, cmd->device->host->hostt->eh_bus_reset_handler); }
int scsi_eh_reset_host(scsi_command* cmd) {
    return scsi_eh_reset_wide(cmd, cmd->device->host->hostt->eh_host_reset_handler);
}

// Step 1: REQUEST SENSE for commands that ended with check condition and no sense.
bool scsi_eh_fetch_sense(scsi_host* host, list_head* work, list_head* done) {
    scsi_command *cmd, *next;
    list_for_each_entry_safe(cmd, next, work, eh_entry) {
        scsi_sense_header s;
        // Skips commands whose abort was scheduled, those that already carry sense, and those that
        // ended with something other than a check condition. They stay on the work list for the
        // later steps.
        if ((cmd->eh_eflags & SCSI_EH_ABORT_SCHEDULED) || scsi_command_sense_header(cmd, &s) ||
            status_byte(cmd->result) != SAM_STAT_CHECK_CONDITION)
            continue;
        if (scsi_eh_deadline_passed(host)) break;
        if (scsi_eh_issue_command(cmd, nullptr, 0, SCSI_SENSE_BUFFERSIZE, cmd->device->eh_timeout) != SUCCESS)
            continue;
        // The original check condition is back in the result and the fetched sense is in
        // sense_buffer, so the ordinary decision can now be made.
        int d = scsi_decide_command_fate(cmd);
        if (d == SUCCESS) {
            // With allowed at -1 there would be no limit to reach. Setting both fields to 1 makes
            // scsi_eh_may_retry count to 2 and refuse, so scsi_eh_flush_done finishes the command.
            if (cmd->allowed == -1) cmd->allowed = 1;
            cmd->retries = cmd->allowed;  // finished as it is
            scsi_eh_finish_cmd(cmd, done);
        } else if (d == NEEDS_RETRY) {
            // The retry itself happens in scsi_eh_flush_done. Commands with another disposition
            // stay on the work list.
            scsi_eh_finish_cmd(cmd, done);
        }
    }
    // True means that nothing is left to recover, which ends the sequence in
    // scsi_eh_recover_commands. The later steps return the same.
    return list_empty(work);
}

// Step 2: START STOP UNIT for devices that said they need one.
static bool scsi_eh_stu(scsi_host* host, list_head* work, list_head* done) {
    scsi_device* sdev;
    shost_for_each_device(sdev, host) {
        if (scsi_eh_deadline_passed(host)) {
            // The loop holds a reference to the current device and drops it when moving on.
            // Leaving with break skips that, so it is dropped here.
            scsi_device_put(sdev);
            break;
        }
        scsi_command *cmd, *next, *stu = nullptr;
        list_for_each_entry(cmd, work, eh_entry) {
            scsi_sense_header s;
            // With valid sense, scsi_interpret_sense returns FAILED in just one case: 04/02 on a
            // device with allow_restart. That picks out the devices waiting for a start.
            if (cmd->device == sdev && scsi_command_sense_header(cmd, &s) && scsi_interpret_sense(cmd) == FAILED) {
                stu = cmd;
                break;
            }
        }
        if (!stu) continue;
        // One start serves all listed commands of the device. An offline device is not probed,
        // since its commands will not be retried anyway.
        if (scsi_eh_start_unit(stu) && (!scsi_device_is_online(sdev) || scsi_eh_test_unit(stu))) {
            list_for_each_entry_safe(cmd, next, work, eh_entry) {
                if (cmd->device == sdev && scsi_eh_uld_action(cmd, SUCCESS) == SUCCESS) scsi_eh_finish_cmd(cmd, done);
            }
        }
    }
    return list_empty(work);
}

// Step 3: device resets.
static bool scsi_eh_device_resets(scsi_host* host, list_head* work, list_head* done) {
    scsi_device* sdev;
    shost_for_each_device(sdev, host) {
        if (scsi_eh_deadline_passed(host)) {
            scsi_device_put(sdev);
            break;
        }
        scsi_command *cmd, *next, *bdr = nullptr;
        // A single command is enough to carry the reset; the others for the same device share its
        // outcome below.
        list_for_each_entry(cmd, work, eh_entry) {
            if (cmd->device == sdev) {
                bdr = cmd;
                break;
            }
        }
        if (!bdr) continue;
        int rtn = scsi_eh_reset_device(bdr);
        if (rtn != SUCCESS && rtn != FAST_IO_FAIL) continue;
        // After FAST_IO_FAIL the commands are to be finished quickly, so the device is not probed.
        // After a real reset it must answer before its commands count as recovered.
        if (scsi_device_is_online(sdev) && rtn != FAST_IO_FAIL && !scsi_eh_test_unit(bdr)) continue;
        list_for_each_entry_safe(cmd, next, work, eh_entry) {
            if (cmd->device == sdev && scsi_eh_uld_action(cmd, rtn) != FAILED) scsi_eh_finish_cmd(cmd, done);
        }
    }
    return list_empty(work);
}

// Step 7: the devices of a check list after a reset; what does not answer
// goes back to the work list.
bool scsi_eh_check_devices(scsi_host* host, list_head* check, list_head* work, list_head* done, bool try_stu) {
    // Each round tests one device and moves all its commands off the check list, so the loop ends.
    while (!list_empty(check)) {
        scsi_command* first = list_first_entry(check, scsi_command, eh_entry);
        scsi_device* sdev = first->device;
        // With try_stu set, as after a host reset, the devices are tested even past the deadline,
        // because the next step would take them offline.
        if (!try_stu && scsi_eh_deadline_passed(host)) {
            list_splice_init(check, work);
            break;
        }
        // An offline device counts as ready, so its commands can be finished. With try_stu a start
        // is tried first, but if that fails a plain TEST UNIT READY still decides.
        bool ready = !scsi_device_is_online(sdev) || (try_stu && scsi_eh_start_unit(first) && scsi_eh_test_unit(first)) ||
                     scsi_eh_test_unit(first);
        scsi_command *cmd, *next;
        list_for_each_entry_safe(cmd, next, check, eh_entry) {
            if (cmd->device != sdev) continue;
            if (ready && (try_stu || scsi_eh_uld_action(cmd, SUCCESS) == SUCCESS))
                scsi_eh_finish_cmd(cmd, done);
            else
                list_move_tail(&cmd->eh_entry, work);
        }
    }
    return list_empty(work);
}

// Step 4: target resets, one per target id of the work list.
static bool scsi_eh_target_resets(scsi_host* host, list_head* work, list_head* done) {
    LIST_HEAD(tmp);
    LIST_HEAD(check);
    // Work is moved aside so that commands whose reset failed can go back to the work list without
    // being met again in this loop.
    list_splice_init(work, &tmp);
    while (!list_empty(&tmp)) {
        if (scsi_eh_deadline_passed(host)) {
            // Both the commands already reset but not tested and those not yet reached go back, so
            // none is lost.
            list_splice_init(&check, work);
            list_splice_init(&tmp, work);
            return list_empty(work);
        }
        scsi_command* first = list_first_entry(&tmp, scsi_command, eh_entry);
        unsigned channel = first->device->channel, id = first->device->id;
        int rtn = scsi_eh_reset_target(first);
        scsi_command *cmd, *next;
        // One reset covers each command with the same channel and id. For example, commands for
        // LUN 0 and LUN 3 of one target share a single reset.
        list_for_each_entry_safe(cmd, next, &tmp, eh_entry) {
            if (cmd->device->channel != channel || cmd->device->id != id) continue;
            if (rtn == SUCCESS)
                list_move_tail(&cmd->eh_entry, &check);
            else if (rtn == FAST_IO_FAIL)
                scsi_eh_finish_cmd(cmd, done);
            else
                list_move(&cmd->eh_entry, work);
        }
    }
    return scsi_eh_check_devices(host, &check, work, done, false);
}

// Step 5: bus resets, one per channel with work.
static bool scsi_eh_bus_resets(scsi_host* host, list_head* work, list_head* done) {
    LIST_HEAD(check);
    for (unsigned channel = 0; channel <= host->max_channel; ++channel) {
        if (scsi_eh_deadline_passed(host)) {
            list_splice_init(&check, work);
            return list_empty(work);
        }
        scsi_command *cmd, *next, *chan = nullptr;
        list_for_each_entry(cmd, work, eh_entry) {
            if (cmd->device->channel == channel) {
                chan = cmd;
                break;
            }
        }
        if (!chan) continue;
        int rtn = scsi_eh_reset_bus(chan);
        // After a failed reset the channel's commands simply stay on the work list for the host
        // reset.
        if (rtn != SUCCESS && rtn != FAST_IO_FAIL) continue;
        list_for_each_entry_safe(cmd, next, work, eh_entry) {
            if (cmd->device->channel != channel) continue;
            if (rtn == SUCCESS)
                list_move_tail(&cmd->eh_entry, &check);
            else
                scsi_eh_finish_cmd(cmd, done);
        }
    }
    return scsi_eh_check_devices(host, &check, work, done, false);
}

// Step 6: a host reset.
static bool scsi_eh_host_reset(scsi_host* host, list_head* work, list_head* done) {
    if (list_empty(work)) return true;
    LIST_HEAD(check);
    scsi_command* first = list_first_entry(work, scsi_command, eh_entry);
    // Any command can stand for the host. The deadline is not checked here: the earlier steps stop
    // early once it has passed, which leads straight to this reset.
    int rtn = scsi_eh_reset_host(first);
    if (rtn == SUCCESS) {
        list_splice_init(work, &check);
    } else if (rtn == FAST_IO_FAIL) {
        scsi_command *cmd, *next;
        list_for_each_entry_safe(cmd, next, work, eh_entry) scsi_eh_finish_cmd(cmd, done);
    }
    // If the reset failed, the check list is empty and this just reports that work remains, so the
    // devices are taken offline.
    return scsi_eh_check_devices(host, &check, work, done, true);
}

// Step 8: what is left takes its device offline.
static void scsi_eh_offline_devices(list_head* work, list_head* done) {
    scsi_command *cmd, *next;
    list_for_each_entry_safe(cmd, next, work, eh_entry) {
        sdev_printk(KERN_INFO, cmd->device, "Device offlined - not ready after error recovery\n");
        {
            mutex_guard m(&cmd->device->state_mutex);
            scsi_device_change_state(cmd->device, SDEV_OFFLINE);
        }
        // Since the device is no longer online, scsi_eh_flush_done finishes the command instead of
        // retrying it.
        scsi_eh_finish_cmd(cmd, done);
    }
}

void scsi_eh_recover_commands(scsi_host* host, list_head* work, list_head* done) {
    if (scsi_eh_fetch_sense(host, work, done)) return;
    // The steps go from mild to drastic. Each returns true once the work list is empty, and the &&
    // then skips the rest, so a wider reset happens only while commands remain.
    if (!scsi_eh_stu(host, work, done) && !scsi_eh_device_resets(host, work, done) &&
        !scsi_eh_target_resets(host, work, done) && !scsi_eh_bus_resets(host, work, done) &&
        !scsi_eh_host_reset(host, work, done))
        scsi_eh_offline_devices(work, done);
}

// Step 9: requeue what may be retried, finish the rest.
static void scsi_eh_flush_done(list_head* done) {
    while (!list_empty(done)) {
        scsi_command* cmd = list_first_entry(done, scsi_command, eh_entry);
        // Unlinked first, because the command no longer belongs to this thread once it is requeued
        // or finished.
        list_del_init(&cmd->eh_entry);
        // scsi_eh_may_retry stands last since it counts the retry; an offline device or a forced
        // success must not use one up.
        if (scsi_device_is_online(cmd->device) && !(cmd->flags & SCMD_FORCE_EH_SUCCESS) && scsi_eh_may_retry(cmd)) {
            // The host still recovers, so the requeue itself does not kick.
            scsi_requeue_for_retry(cmd, SCSI_MLQUEUE_EH_RETRY);
            blk_mq_requeue_kick(scsi_cmd_to_rq(cmd)->q);
        } else {
            // A zero result would read as success, though the command had to be recovered. The
            // flag marks commands for which success is wanted.
            if (!cmd->result && !(cmd->flags & SCMD_FORCE_EH_SUCCESS)) set_host_byte(cmd, DID_TIME_OUT);
            scsi_conclude_command(cmd);
        }
    }
}

// Restart: ALLOW MEDIUM REMOVAL (prevent) again for locked media that were reset.
static int scsi_eh_lock_door_done(blk_request*, blk_status_t, io_comp_batch*) { return RQ_END_IO_FREE; }

static void scsi_eh_lock_door(scsi_device* sdev) {
    blk_request* rq = blk_mq_new_request(sdev->request_queue, REQ_OP_DRV_IN, 0);
    // If no request can be had, the door is left as it is; recovery goes on without it.
    if (IS_ERR(rq)) return;
    scsi_command* cmd = blk_mq_rq_to_scmd(rq);
    scsi_init_command(sdev, cmd);
    static const u8 cdb[6] = {ALLOW_MEDIUM_REMOVAL, 0, 0, 0, SCSI_REMOVAL_PREVENT, 0};
    memset(cmd->cmnd, 0, sizeof cmd->cmnd);
    memcpy(cmd->cmnd, cdb, sizeof cdb);
    cmd->cmd_len = 6;
    cmd->allowed = 5;
    cmd->sc_data_direction = DMA_NONE;
    rq->timeout = 10000;
    rq->rq_flags |= RQF_QUIET;
    // Nobody waits for this request, so the callback's return value has the block layer free it.
    rq->end_io = scsi_eh_lock_door_done;
    // Must not wait: scsi_eh_restart takes the host out of recovery only after this call, and
    // waiting would hold up the thread that has to do it.
    blk_execute_rq_nowait(rq, true);
}

static void scsi_eh_restart(scsi_host* host) {
    scsi_device* sdev;
    shost_for_each_device(sdev, host) {
        if (scsi_device_is_online(sdev) && sdev->was_reset && sdev->locked) {
            scsi_eh_lock_door(sdev);
            // Cleared so that one reset leads to one lock request.
            sdev->was_reset = 0;
        }
    }
    {
        spinlock_irqsave_guard g(host->host_lock);
        // Tries the normal state first, then the two that a host under removal can go to. A host
        // that accepts none of them could not leave recovery.
        if (scsi_host_change_state(host, SHOST_RUNNING) && scsi_host_change_state(host, SHOST_CANCEL) &&
            scsi_host_change_state(host, SHOST_DEL))
            BUG();
    }
    // Waiters and queues are started only after the state change, since they would otherwise still
    // find the host in recovery.
    wake_up_all(&host->host_wait);
    scsi_host_run_queues(host);
    spinlock_irqsave_guard g(host->host_lock);
    // Recovery may have been requested again in the meantime. The host then goes back into
    // recovery, and the thread's next round takes up the request.
    if (host->host_eh_scheduled &&
        scsi_host_change_state(host, SHOST_RECOVERY) && scsi_host_change_state(host, SHOST_CANCEL_RECOVERY))
        WARN_ON(1);
}

// The per-host thread. It sleeps until recovery is due, works through the failed commands,
// restarts the host and begins again until it is told to stop.
int scsi_eh_thread_main(void* data) {
    auto* host = (scsi_host*)data;
    for (;;) {
        // Set before the conditions are read. A wake-up that arrives between the check and
        // schedule() then makes the task runnable again instead of being lost.
        set_current_state(TASK_INTERRUPTIBLE);
        if (kthread_should_stop()) break;
        bool run;
        {
            spinlock_irqsave_guard g(host->host_lock);
            // The same rule as in scsi_eh_wake, plus explicit requests: with host_eh_scheduled set
            // and no failures, the thread runs once the busy count is zero.
            run = (host->host_failed || host->host_eh_scheduled) &&
                  host->host_failed == (unsigned)scsi_host_busy_count(host);
        }
        if (!run) {
            schedule();
            continue;
        }
        __set_current_state(TASK_RUNNING);
        if (host->transportt->eh_strategy_handler) {
            // A transport with its own strategy replaces the whole sequence of steps, including
            // the flush of finished commands.
            host->transportt->eh_strategy_handler(host);
            spinlock_irqsave_guard g(host->host_lock);
            host->host_failed = 0;
        } else {
            LIST_HEAD(work);
            LIST_HEAD(done);
            {
                spinlock_irqsave_guard g(host->host_lock);
                // The queue is taken over in one move under the lock. Recovery then works on
                // private lists without the lock, which it needs because it sleeps.
                list_splice_init(&host->eh_cmd_q, &work);
            }
            scsi_eh_recover_commands(host, &work, &done);
            {
                spinlock_irqsave_guard g(host->host_lock);
                // The clock and counters are reset before scsi_eh_flush_done, so that a retried
                // command that fails again is counted afresh and gets a new deadline.
                if (host->eh_deadline != -1) host->last_reset = 0;
                host->host_failed = 0;
                host->host_eh_scheduled = 0;
            }
            scsi_eh_flush_done(&done);
        }
        scsi_eh_restart(host);
    }
    __set_current_state(TASK_RUNNING);
    // From here on scsi_eh_wake finds no thread and leaves the ended task alone.
    host->ehandler = nullptr;
    return 0;
}
