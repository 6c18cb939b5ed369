// USB Attached SCSI: the interface driver "uas" carries SCSI commands as
// information units over four bulk pipes (command, status, data-in,
// data-out), several of them tagged and outstanding at once.  Below
// SuperSpeed there are no streams: the device announces each data phase
// on the status pipe with a Read Ready or Write Ready IU, and the driver
// submits the data URB then.
#include <orvex/errno.h>
#include <orvex/extable.h>
#include <orvex/init.h>
#include <orvex/printk.h>
#include <orvex/scsi.h>
#include <orvex/slab.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>
#include <orvex/usb_hcd.h>
#include <orvex/workqueue.h>

#include "usb_storage.h"

// Upper bound for tag_depth: 32 tags without streams, and at most the 256 asked for with them.
// Tags start at 1, so tag n sits in slot n - 1.
#define UAS_SLOTS 256

// Command state bits.
#define SUBMIT_STATUS_URB (1u << 1)
// ALLOC and SUBMIT bits are work still to do, INFLIGHT bits are URBs or commands the device has.
// uas_report_command_state names the bits by position, so a new bit needs a text there.
#define ALLOC_DATA_IN_URB (1u << 2)
#define SUBMIT_DATA_IN_URB (1u << 3)
#define ALLOC_DATA_OUT_URB (1u << 4)
#define SUBMIT_DATA_OUT_URB (1u << 5)
#define ALLOC_CMD_URB (1u << 6)
#define SUBMIT_CMD_URB (1u << 7)
// Set once the command URB is submitted. The end of that URB does not clear it; a status or
// response IU does, or uas_zap_pending.
#define COMMAND_INFLIGHT (1u << 8)
#define DATA_IN_URB_INFLIGHT (1u << 9)
#define DATA_OUT_URB_INFLIGHT (1u << 10)
// Keeps uas_finish_if_idle from completing a command that the error handler has taken over.
#define COMMAND_ABORTED (1u << 11)
#define IS_IN_WORK_LIST (1u << 12)

enum { IU_ID_COMMAND = 1, IU_ID_STATUS = 3, IU_ID_RESPONSE = 4, IU_ID_TASK_MGMT = 5, IU_ID_READ_READY = 6,
       IU_ID_WRITE_READY = 7 };
enum { RC_TMF_COMPLETE = 0, RC_INVALID_INFO_UNIT = 2, RC_TMF_NOT_SUPPORTED = 4, RC_TMF_FAILED = 5,
       RC_TMF_SUCCEEDED = 8, RC_INCORRECT_LUN = 9, RC_OVERLAPPED_TAG = 10 };

// 16 bytes of header leave 96 for sense data.
#define UAS_STATUS_BUF 112
#define UAS_PIPE_USAGE 0x24

// Lives in the SCSI host's private area and goes away with the host. The lock guards the slots,
// the state words of the commands in them, and resetting. The three anchors let a reset or
// disconnect find and kill URBs that no slot points to any more.
struct uas_dev {
    usb_interface* usb_intf;
    usb_device* usb_dev;
    usb_urb_anchor cmd_urbs, sense_urbs, data_urbs;
    u64 flags;
    int tag_depth;
    // While set, new commands fail, the retry work does nothing, and URB completions leave the
    // commands to uas_zap_pending. A reset clears it again; a disconnect leaves it set.
    int resetting;
    unsigned cmd_pipe, status_pipe, data_in_pipe, data_out_pipe;
    unsigned use_streams : 1, shutdown : 1;
    scsi_command* command_slots[UAS_SLOTS];
    spinlock_t lock;
    work_item work;
    work_item scan_work;
};

// Kept in the private area of the SCSI command (see cmd_size in the template) and zeroed for each
// new use by uas_queue_command.
struct uas_command_state {
    unsigned state;
    unsigned uas_tag;
    urb* cmd_urb;
    urb* data_in_urb;
    urb* data_out_urb;
};

// One queue for all devices; uas_init creates it before the driver is registered.
static workqueue_struct* uas_workq;

static inline uas_dev* host_to_uas(scsi_host* host) { return (uas_dev*)shost_priv(host); }
static inline uas_command_state* cmd_state(scsi_command* cmd) { return (uas_command_state*)scsi_cmd_priv(cmd); }
// The reverse of host_to_uas: uas_dev starts at hostdata, so the offset of that member leads back
// to the host.
static inline scsi_host* uas_to_host(uas_dev* devinfo) {
    return (scsi_host*)((char*)devinfo - __builtin_offsetof(scsi_host, hostdata));
}

static void uas_free_unsubmitted_urbs(scsi_command* cmd);
static int uas_submit_command_urbs(scsi_command* cmd, uas_dev* devinfo);
static int uas_finish_if_idle(scsi_command* cmd, const char* caller);

// --- driver selection ------------------------------------------------------------------------

int uas_assign_endpoints(usb_altsetting_rec* alt, usb_endpoint_desc* eps[4]) {
    // Fills eps by pipe id: 1 command, 2 status, 3 data-in, 4 data-out become indexes 0 to 3. The
    // entries are cleared first so that a missing pipe shows as null, and one missing pipe fails
    // the whole interface. If two endpoints claim the same id, the later one wins.
    for (int i = 0; i < 4; i++) eps[i] = nullptr;
    for (unsigned i = 0; i < alt->desc.bNumEndpoints; i++) {
        usb_endpoint_rec* ep = &alt->endpoint[i];
        const u8* extra = ep->extra;
        int len = ep->extralen;
        // Walks the descriptors that follow the endpoint, where byte 0 is the length and byte 1
        // the type. At least three bytes must remain, because the pipe id is byte 2.
        while (len >= 3) {
            if (extra[1] == UAS_PIPE_USAGE) {
                unsigned pipe_id = extra[2];
                if (pipe_id > 0 && pipe_id < 5) eps[pipe_id - 1] = &ep->desc;
                break;
            }
            // A descriptor of length zero would never advance the walk.
            if (extra[0] == 0) break;
            len -= extra[0];
            extra += extra[0];
        }
    }
    for (int i = 0; i < 4; i++)
        if (!eps[i]) return -ENODEV;
    return 0;
}

// Looks at the alternate settings of the interface and not just the active one, since a device can
// offer Bulk-Only first and UAS as a second setting.
static usb_altsetting_rec* uas_find_uas_alt_setting(usb_interface* intf) {
    for (unsigned i = 0; i < intf->num_altsetting; i++) {
        usb_altsetting_rec* alt = &intf->altsetting[i];
        if (alt->desc.bInterfaceClass == 8 && alt->desc.bInterfaceSubClass == USB_SC_SCSI &&
            alt->desc.bInterfaceProtocol == 0x62)
            return alt;
    }
    return nullptr;
}

// Decides whether this driver takes the interface and gathers the quirk flags on the way. Nothing
// on the device is changed, and flags_ret is written only on success.
bool uas_device_suitable(usb_interface* intf, const usb_id_entry* id, u64* flags_ret) {
    usb_device* udev = interface_to_usbdev(intf);
    usb_host_ctrl* hcd = bus_to_hcd(udev->bus);
    usb_altsetting_rec* alt = uas_find_uas_alt_setting(intf);
    if (!alt) return false;
    usb_endpoint_desc* eps[4];
    if (uas_assign_endpoints(alt, eps)) return false;
    u64 flags = id ? id->driver_info : 0;
    u16 vendor = usb_le16(udev->descriptor.idVendor), product = usb_le16(udev->descriptor.idProduct);
    if (vendor == 0x174c && (product == 0x5106 || product == 0x55aa) && udev->actconfig &&
        udev->actconfig->desc.bMaxPower) {
        if (udev->speed < USB_SPEED_SUPER) {
            flags |= US_FL_IGNORE_UAS;
        } else {
            // The status endpoint's SuperSpeed companion tells whether 32
            // streams are allowed; this bus has no such endpoints.
            flags |= US_FL_MAX_SECTORS_240;
        }
    }
    if (vendor == 0x0bc2) flags |= US_FL_NO_ATA_1X;
    if (vendor == 0x0bda && product == 0x9210 && udev->manufacturer && !strcmp(udev->manufacturer, "HIKSEMI") &&
        udev->product && !strcmp(udev->product, "MD202"))
        flags |= US_FL_IGNORE_UAS;
    // Comes after the built-in rules and before the test of US_FL_IGNORE_UAS, so the adjustment
    // sees their flags and has the last word.
    ustor_adjust_quirks(udev, &flags);
    if (flags & US_FL_IGNORE_UAS) {
        dev_warn(&udev->dev, "UAS is ignored for this device, using usb-storage instead\n");
        return false;
    }
    // Data URBs carry the command's scatter-gather list directly, with no bounce buffer, so the
    // controller has to support such lists.
    if (udev->bus->sg_tablesize == 0) {
        dev_warn(&udev->dev,
                 "The driver for the USB controller %s does not support scatter-gather which is\n",
                 hcd->driver->description);
        dev_warn(&udev->dev,
                 "required by the UAS driver. Please try an other USB controller if you wish to use UAS.\n");
        return false;
    }
    // At SuperSpeed the data phases are matched to commands by stream id, so a controller that
    // lacks either stream operation cannot be used. Slower devices skip this test.
    if (udev->speed >= USB_SPEED_SUPER && !(hcd->driver->stream_slots[0] && hcd->driver->stream_slots[1])) {
        dev_warn(&udev->dev, "USB controller %s does not support streams, which are required by the UAS driver.\n",
                 udev->bus->bus_name);
        dev_warn(&udev->dev, "Please try an other USB controller if you wish to use UAS.\n");
        return false;
    }
    if (flags_ret) *flags_ret = flags;
    return true;
}

// --- state dump --------------------------------------------------------------------------------

static void uas_report_command_state(scsi_command* cmd, const char* prefix, int status) {
    // Nothing is logged for a device that is gone, where each pending command would otherwise add
    // a line.
    if (status == -ENODEV) return;
    static const char* const texts[12] = {" s-st", " a-in", " s-in", " a-out", " s-out", " a-cmd",
                                          " s-cmd", " CMD", " IN", " OUT", " abort", " work"};
    unsigned state = cmd_state(cmd)->state;
    const char* t[12];
    // Bit b uses text b - 1: COMMAND_INFLIGHT is bit 8 and prints texts[7], " CMD".
    for (int b = 1; b <= 12; b++) t[b - 1] = state & (1u << b) ? texts[b - 1] : "";
    scmd_printk(KERN_INFO, cmd, "%s %d uas-tag %d inflight:%s%s%s%s%s%s%s%s%s%s%s%s ", prefix, status,
                cmd_state(cmd)->uas_tag, t[0], t[1], t[2], t[3], t[4], t[5], t[6], t[7], t[8], t[9], t[10], t[11]);
    scsi_command_print(cmd);
}

// --- completion ----------------------------------------------------------------------------------

static void uas_free_unsubmitted_urbs(scsi_command* cmd) {
    // Drops the URBs that were never handed to the controller. A data URB in flight is left alone,
    // as uas_data_urb_done frees it. The data URBs are judged by INFLIGHT and not by SUBMIT,
    // because without streams the SUBMIT bit may not have been set yet.
    uas_command_state* cs = cmd_state(cmd);
    if (cs->state & SUBMIT_CMD_URB) {
        usb_free_urb(cs->cmd_urb);
        cs->cmd_urb = nullptr;
    }
    if (!(cs->state & DATA_IN_URB_INFLIGHT)) {
        usb_free_urb(cs->data_in_urb);
        cs->data_in_urb = nullptr;
    }
    if (!(cs->state & DATA_OUT_URB_INFLIGHT)) {
        usb_free_urb(cs->data_out_urb);
        cs->data_out_urb = nullptr;
    }
}

// Under the lock.
static int uas_finish_if_idle(scsi_command* cmd, const char* caller) {
    // Each completion path calls this, and the call that finds nothing outstanding finishes the
    // command. Status and data may therefore end in either order.
    uas_command_state* cs = cmd_state(cmd);
    uas_dev* devinfo = host_to_uas(cmd->device->host);
    if (cs->state & (COMMAND_INFLIGHT | DATA_IN_URB_INFLIGHT | DATA_OUT_URB_INFLIGHT | COMMAND_ABORTED))
        return -EBUSY;
    (void)caller;
    // The tag is given up before the command is finished, since the SCSI layer may reuse the
    // command from then on.
    devinfo->command_slots[cs->uas_tag - 1] = nullptr;
    uas_free_unsubmitted_urbs(cmd);
    scsi_cmd_finish(cmd);
    return 0;
}

// Called under the lock after a failed submission. The state bits still show which steps remain,
// so the work item needs nothing else.
static void uas_queue_for_retry(uas_dev* devinfo, scsi_command* cmd) {
    cmd_state(cmd)->state |= IS_IN_WORK_LIST;
    queue_work(uas_workq, &devinfo->work);
}

// Resumes commands whose submission failed part way. If that fails again the command keeps its
// mark and the work queues itself once more. During a reset it leaves the commands alone, because
// uas_zap_pending will end them.
static void uas_retry_work(work_item* work) {
    uas_dev* devinfo = container_of(work, uas_dev, work);
    unsigned long flags;
    spin_lock_irqsave(&devinfo->lock, flags);
    if (!devinfo->resetting) {
        for (int i = 0; i < devinfo->tag_depth; i++) {
            scsi_command* cmd = devinfo->command_slots[i];
            if (!cmd || !(cmd_state(cmd)->state & IS_IN_WORK_LIST)) continue;
            if (uas_submit_command_urbs(cmd, devinfo))
                queue_work(uas_workq, &devinfo->work);
            else
                cmd_state(cmd)->state &= ~IS_IN_WORK_LIST;
        }
    }
    spin_unlock_irqrestore(&devinfo->lock, flags);
}

// Scanning sends commands and waits for them, so it runs from a work item and probe can return
// first.
static void uas_host_scan_work(work_item* work) {
    uas_dev* devinfo = container_of(work, uas_dev, scan_work);
    scsi_host_start_scan(uas_to_host(devinfo));
}

static void uas_sense(urb* u, scsi_command* cmd) {
    const u8* iu = (const u8*)u->transfer_buffer;
    unsigned sense_len = 0;
    if (u->actual_length > 16) {
        unsigned len = (unsigned)(iu[14] << 8 | iu[15]);
        if (len + 16 != u->actual_length) {
            // Uses whichever is smaller, the length claimed or the length received. With 34 bytes
            // received and a claim of 20, 36 is more than 34, so 34 - 16 = 18 bytes are used.
            unsigned use = (len + 16 < u->actual_length ? len + 16 : u->actual_length) - 16;
            pr_info("%s: urb length %d disagrees with IU sense data length %d, using %d bytes of sense data\n",
                    "uas_sense", (int)u->actual_length, (int)len, (int)use);
            len = use;
        }
        // The sense buffer has a fixed size, so a longer reply is cut.
        if (len > SCSI_SENSE_BUFFERSIZE) len = SCSI_SENSE_BUFFERSIZE;
        memcpy(cmd->sense_buffer, iu + 16, len);
        sense_len = len;
    }
    // Without sense data the length is 0 and the result is just the SCSI status byte of the IU.
    cmd->sense_len = sense_len;
    cmd->result = iu[6];
}

// Returns true only for RC_TMF_SUCCEEDED. On false the caller also cancels the data transfers,
// which would otherwise keep the command from finishing.
static bool uas_evaluate_response_iu(const u8* iu, scsi_command* cmd) {
    u8 code = iu[7];
    switch (code) {
    case RC_TMF_SUCCEEDED: set_host_byte(cmd, DID_OK); break;
    case RC_TMF_NOT_SUPPORTED:
    case RC_INCORRECT_LUN: set_host_byte(cmd, DID_BAD_TARGET); break;
    default:
        uas_report_command_state(cmd, "response iu", code);
        set_host_byte(cmd, DID_ERROR);
        break;
    }
    return code == RC_TMF_SUCCEEDED;
}

// The caller has just set the submit bits. A failure is not lost: the command goes to the retry
// work with those bits still set.
static int uas_start_data_urb(uas_dev* devinfo, scsi_command* cmd) {
    int err = uas_submit_command_urbs(cmd, devinfo);
    if (err) uas_queue_for_retry(devinfo, cmd);
    return err;
}

// Handles what arrives on the status pipe. The URB's context is the host and not a command, so the
// command is found through the tag in the IU. Without streams one command may use two status URBs:
// one for the ready IU and one for the final status.
static void uas_status_urb_done(urb* u) {
    auto* host = (scsi_host*)u->context;
    uas_dev* devinfo = host_to_uas(host);
    const u8* iu = (const u8*)u->transfer_buffer;
    urb *data_in = nullptr, *data_out = nullptr;
    unsigned long flags;
    spin_lock_irqsave(&devinfo->lock, flags);
    // A reset or disconnect is ending the commands itself, so only the URB is freed here.
    if (devinfo->resetting) goto out;
    if (u->status) {
        if (u->status != -ENOENT && u->status != -ECONNRESET && u->status != -ESHUTDOWN)
            dev_err(&u->dev->dev, "stat urb: status %d\n", u->status);
        goto out;
    }
    {
        unsigned tag = (unsigned)(iu[2] << 8 | iu[3]);
        // The tag comes from the device and is checked against the table before use: 0 and values
        // above 256 find no command, and neither does a free slot.
        scsi_command* cmd = tag >= 1 && tag <= UAS_SLOTS ? devinfo->command_slots[tag - 1] : nullptr;
        if (!cmd) {
            dev_err(&u->dev->dev, "stat urb: no pending cmd for uas-tag %d\n", (int)tag);
            goto out;
        }
        uas_command_state* cs = cmd_state(cmd);
        // A command has to have been sent before the device can answer it, so such an IU is only
        // logged.
        if (!(cs->state & COMMAND_INFLIGHT)) {
            uas_report_command_state(cmd, "unexpected status cmplt", 0);
            goto out;
        }
        switch (iu[0]) {
        case IU_ID_STATUS:
            uas_sense(u, cmd);
            if (cmd->result) {
                // On an error the data transfers will not complete by themselves and are
                // cancelled. The extra references are taken before uas_finish_if_idle, and the
                // unlinking waits for the end because uas_data_urb_done takes the same lock.
                data_in = usb_get_urb(cs->data_in_urb);
                data_out = usb_get_urb(cs->data_out_urb);
            }
            cs->state &= ~COMMAND_INFLIGHT;
            uas_finish_if_idle(cmd, "uas_status_urb_done");
            break;
        case IU_ID_READ_READY:
            // A ready IU counts only if the data URB exists and is not running; a repeated one
            // would submit the same URB twice.
            if (!cs->data_in_urb || (cs->state & DATA_IN_URB_INFLIGHT)) {
                uas_report_command_state(cmd, "unexpected read rdy", 0);
                break;
            }
            // This IU used up the status URB, so a new one is requested with the data URB.
            // uas_submit_command_urbs submits the status URB first, so that the final status has
            // somewhere to go.
            cs->state |= SUBMIT_DATA_IN_URB | SUBMIT_STATUS_URB;
            uas_start_data_urb(devinfo, cmd);
            break;
        case IU_ID_WRITE_READY:
            if (!cs->data_out_urb || (cs->state & DATA_OUT_URB_INFLIGHT)) {
                uas_report_command_state(cmd, "unexpected write rdy", 0);
                break;
            }
            cs->state |= SUBMIT_DATA_OUT_URB | SUBMIT_STATUS_URB;
            uas_start_data_urb(devinfo, cmd);
            break;
        case IU_ID_RESPONSE:
            cs->state &= ~COMMAND_INFLIGHT;
            if (!uas_evaluate_response_iu(iu, cmd)) {
                data_in = usb_get_urb(cs->data_in_urb);
                data_out = usb_get_urb(cs->data_out_urb);
            }
            uas_finish_if_idle(cmd, "uas_status_urb_done");
            break;
        default: uas_report_command_state(cmd, "bogus IU", iu[0]); break;
        }
    }
out:
    usb_free_urb(u);
    spin_unlock_irqrestore(&devinfo->lock, flags);
    // Unlinked only after the lock is dropped.
    if (data_in) {
        usb_unlink_urb(data_in);
        usb_free_urb(data_in);
    }
    if (data_out) {
        usb_unlink_urb(data_out);
        usb_free_urb(data_out);
    }
}

// The in-flight bit and pointer are cleared even during a reset, because uas_zap_pending can
// finish a command only when no data URB is marked as running.
static void uas_data_urb_done(urb* u) {
    auto* cmd = (scsi_command*)u->context;
    uas_command_state* cs = cmd_state(cmd);
    uas_dev* devinfo = host_to_uas(cmd->device->host);
    unsigned long flags;
    spin_lock_irqsave(&devinfo->lock, flags);
    if (cs->data_in_urb == u) {
        cs->state &= ~DATA_IN_URB_INFLIGHT;
        cs->data_in_urb = nullptr;
    } else if (cs->data_out_urb == u) {
        cs->state &= ~DATA_OUT_URB_INFLIGHT;
        cs->data_out_urb = nullptr;
    }
    if (!devinfo->resetting) {
        if (cs->state & SUBMIT_CMD_URB) {
            uas_report_command_state(cmd, "unexpected data cmplt", 0);
        } else if (u->status) {
            if (u->status != -ENOENT && u->status != -ECONNRESET && u->status != -ESHUTDOWN)
                uas_report_command_state(cmd, "data cmplt err", u->status);
            // After an error none of the data is counted as transferred, whatever part arrived.
            scsi_set_resid(cmd, scsi_bufflen(cmd));
            set_host_byte(cmd, DID_ERROR);
        } else {
            // The residue comes from the byte count: 4096 asked and 512 received leave 3584.
            scsi_set_resid(cmd, scsi_bufflen(cmd) - u->actual_length);
        }
        uas_finish_if_idle(cmd, "uas_data_urb_done");
    }
    usb_free_urb(u);
    spin_unlock_irqrestore(&devinfo->lock, flags);
}

// Success only means that the command reached the device; its outcome comes through the status
// pipe.
static void uas_command_urb_done(urb* u) {
    if (u->status) dev_err(&u->dev->dev, "cmd cmplt err %d\n", u->status);
    usb_free_urb(u);
}

// --- submission ------------------------------------------------------------------------------------

static urb* uas_alloc_data_urb(uas_dev* devinfo, gfp_t gfp, scsi_command* cmd, bool in) {
    // The URB has no flat buffer and points at the command's own scatter-gather list, so the
    // command must outlive it. COMMAND_INFLIGHT and the data bits ensure that by holding back
    // uas_finish_if_idle.
    usb_device* udev = devinfo->usb_dev;
    urb* u = usb_alloc_urb(0, gfp);
    if (!u) return nullptr;
    unsigned pipe = in ? devinfo->data_in_pipe : devinfo->data_out_pipe;
    usb_fill_bulk_urb(u, udev, pipe, nullptr, scsi_bufflen(cmd), uas_data_urb_done, cmd);
    u->sg = cmd->sdb.sgl;
    u->num_sgs = udev->bus->sg_tablesize ? (int)cmd->sdb.nents : 0;
    if (in) u->transfer_flags |= URB_IS_IN;
    // The tag serves as stream id, which lets the controller pair this URB with the right command
    // when several are outstanding.
    if (devinfo->use_streams) u->stream_id = cmd_state(cmd)->uas_tag;
    return u;
}

static urb* uas_alloc_sense_urb(uas_dev* devinfo, gfp_t gfp, scsi_command* cmd) {
    urb* u = usb_alloc_urb(0, gfp);
    if (!u) return nullptr;
    void* iu = kzalloc(UAS_STATUS_BUF, gfp);
    if (!iu) {
        usb_free_urb(u);
        return nullptr;
    }
    usb_fill_bulk_urb(u, devinfo->usb_dev, devinfo->status_pipe, iu, UAS_STATUS_BUF, uas_status_urb_done,
                      cmd->device->host);
    // With URB_OWNS_BUFFER the IU is released along with the URB, so the completion handler frees
    // just the URB.
    u->transfer_flags |= URB_OWNS_BUFFER | URB_IS_IN;
    if (devinfo->use_streams) u->stream_id = cmd_state(cmd)->uas_tag;
    return u;
}

// Writes the LUN as four two-byte levels, the lowest 16 bits first, each with its high byte first.
// LUN 5 gives 00 05 and six zero bytes; 0x00020005 gives 00 05 00 02 and four zero bytes.
static void uas_lun_field(u64 lun, u8* out) {
    for (int i = 0; i < 8; i += 2) {
        out[i] = (u8)(lun >> 8);
        out[i + 1] = (u8)lun;
        lun >>= 16;
    }
}

static urb* uas_alloc_cmd_urb(uas_dev* devinfo, gfp_t gfp, scsi_command* cmd) {
    urb* u = usb_alloc_urb(0, gfp);
    if (!u) return nullptr;
    // The IU has room for 16 command bytes; the excess is added and rounded up to a multiple of 4.
    // An 18-byte command needs 2 extra bytes, rounded to 4, so the IU is 36 bytes long. With
    // max_cmd_len at 268 the excess is at most 252 and fits the single byte iu[6].
    unsigned len = cmd->cmd_len > 16 ? cmd->cmd_len - 16u : 0u;
    len = (len + 3) & ~3u;
    u8* iu = (u8*)kzalloc(32 + len, gfp);
    if (!iu) {
        usb_free_urb(u);
        return nullptr;
    }
    unsigned tag = cmd_state(cmd)->uas_tag;
    iu[0] = IU_ID_COMMAND;
    iu[2] = (u8)(tag >> 8);
    iu[3] = (u8)tag;
    iu[4] = 0;  // simple task
    iu[6] = (u8)len;
    uas_lun_field(cmd->device->lun, iu + 8);
    memcpy(iu + 16, cmd->cmnd, cmd->cmd_len);
    usb_fill_bulk_urb(u, devinfo->usb_dev, devinfo->cmd_pipe, iu, 32 + len, uas_command_urb_done, nullptr);
    u->transfer_flags |= URB_OWNS_BUFFER;
    return u;
}

static int uas_submit_sense_urb(scsi_command* cmd, gfp_t gfp) {
    uas_dev* devinfo = host_to_uas(cmd->device->host);
    urb* u = uas_alloc_sense_urb(devinfo, gfp, cmd);
    if (!u) return -ENOMEM;
    // Anchored before submission, so a reset running at the same time can find the URB. If the
    // submission fails no completion will come, and both the anchor and the URB are released here.
    usb_anchor_urb(u, &devinfo->sense_urbs);
    int err = usb_submit_urb(u, gfp);
    if (err) {
        usb_unanchor_urb(u);
        uas_report_command_state(cmd, "sense submit err", err);
        usb_free_urb(u);
    }
    return err;
}

// Under the lock; every step clears its bit once done.
static int uas_submit_command_urbs(scsi_command* cmd, uas_dev* devinfo) {
    // Works as a resumable sequence. After an error it returns at once, and the next call goes on
    // with the first bit still set.
    uas_command_state* cs = cmd_state(cmd);
    int err;
    // The status URB goes first and the command last, so that by the time the device sees the
    // command there is a place for its answer and, with streams, for its data.
    if (cs->state & SUBMIT_STATUS_URB) {
        err = uas_submit_sense_urb(cmd, GFP_ATOMIC);
        if (err) return err;
        cs->state &= ~SUBMIT_STATUS_URB;
    }
    if (cs->state & ALLOC_DATA_IN_URB) {
        cs->data_in_urb = uas_alloc_data_urb(devinfo, GFP_ATOMIC, cmd, true);
        if (!cs->data_in_urb) return -ENOMEM;
        cs->state &= ~ALLOC_DATA_IN_URB;
    }
    if (cs->state & SUBMIT_DATA_IN_URB) {
        // If the submission fails the URB is kept and its SUBMIT bit stays set, so a retry uses
        // the same URB without allocating another.
        usb_anchor_urb(cs->data_in_urb, &devinfo->data_urbs);
        err = usb_submit_urb(cs->data_in_urb, GFP_ATOMIC);
        if (err) {
            usb_unanchor_urb(cs->data_in_urb);
            uas_report_command_state(cmd, "data in submit err", err);
            return err;
        }
        cs->state &= ~SUBMIT_DATA_IN_URB;
        cs->state |= DATA_IN_URB_INFLIGHT;
    }
    if (cs->state & ALLOC_DATA_OUT_URB) {
        cs->data_out_urb = uas_alloc_data_urb(devinfo, GFP_ATOMIC, cmd, false);
        if (!cs->data_out_urb) return -ENOMEM;
        cs->state &= ~ALLOC_DATA_OUT_URB;
    }
    if (cs->state & SUBMIT_DATA_OUT_URB) {
        usb_anchor_urb(cs->data_out_urb, &devinfo->data_urbs);
        err = usb_submit_urb(cs->data_out_urb, GFP_ATOMIC);
        if (err) {
            usb_unanchor_urb(cs->data_out_urb);
            uas_report_command_state(cmd, "data out submit err", err);
            return err;
        }
        cs->state &= ~SUBMIT_DATA_OUT_URB;
        cs->state |= DATA_OUT_URB_INFLIGHT;
    }
    if (cs->state & ALLOC_CMD_URB) {
        cs->cmd_urb = uas_alloc_cmd_urb(devinfo, GFP_ATOMIC, cmd);
        if (!cs->cmd_urb) return -ENOMEM;
        cs->state &= ~ALLOC_CMD_URB;
    }
    if (cs->state & SUBMIT_CMD_URB) {
        usb_anchor_urb(cs->cmd_urb, &devinfo->cmd_urbs);
        err = usb_submit_urb(cs->cmd_urb, GFP_ATOMIC);
        if (err) {
            usb_unanchor_urb(cs->cmd_urb);
            uas_report_command_state(cmd, "cmd submit err", err);
            return err;
        }
        cs->cmd_urb = nullptr;  // it frees itself
        cs->state &= ~SUBMIT_CMD_URB;
        // Set under the lock. A status that arrives at once waits for the lock in
        // uas_status_urb_done and then finds the bit.
        cs->state |= COMMAND_INFLIGHT;
    }
    return 0;
}

static int uas_queue_command(scsi_host* host, scsi_command* cmd) {
    uas_dev* devinfo = host_to_uas(host);
    // The host is blocked between uas_pre_reset and uas_post_reset, so the command is handed back
    // to be queued again later.
    if (host->host_self_blocked) return SCSI_MLQUEUE_DEVICE_BUSY;
    // The device must not see ATA pass-through commands, so they are refused here with ILLEGAL
    // REQUEST. The return value is 0 because the command is already finished; the SCSI layer must
    // not queue it again.
    if ((devinfo->flags & US_FL_NO_ATA_1X) && (cmd->cmnd[0] == 0xa1 || cmd->cmnd[0] == 0x85)) {
        scsi_build_sense_buffer(cmd->sense_buffer, ILLEGAL_REQUEST, 0x24, 0);
        cmd->result = SAM_STAT_CHECK_CONDITION;
        scsi_cmd_finish(cmd);
        return 0;
    }
    unsigned long flags;
    spin_lock_irqsave(&devinfo->lock, flags);
    if (devinfo->resetting) {
        set_host_byte(cmd, DID_ERROR);
        scsi_cmd_finish(cmd);
        spin_unlock_irqrestore(&devinfo->lock, flags);
        return 0;
    }
    int idx;
    // Takes the lowest free slot. The slot is filled further down, but the lock is held until
    // then, so no other command can pick it.
    for (idx = 0; idx < devinfo->tag_depth; idx++)
        if (!devinfo->command_slots[idx]) break;
    if (idx == devinfo->tag_depth) {
        spin_unlock_irqrestore(&devinfo->lock, flags);
        return SCSI_MLQUEUE_DEVICE_BUSY;
    }
    uas_command_state* cs = cmd_state(cmd);
    // The private area still holds the state of the command's previous use.
    memset(cs, 0, sizeof *cs);
    cs->uas_tag = (unsigned)idx + 1;
    cs->state = SUBMIT_STATUS_URB | ALLOC_CMD_URB | SUBMIT_CMD_URB;
    switch (cmd->sc_data_direction) {
    case DMA_FROM_DEVICE: cs->state |= ALLOC_DATA_IN_URB | SUBMIT_DATA_IN_URB; break;
    case DMA_BIDIRECTIONAL:
        cs->state |= ALLOC_DATA_IN_URB | SUBMIT_DATA_IN_URB;
        // A bidirectional command needs both data URBs, so it takes over the write case too.
        [[fallthrough]];
    case DMA_TO_DEVICE: cs->state |= ALLOC_DATA_OUT_URB | SUBMIT_DATA_OUT_URB; break;
    default: break;
    }
    // Without streams the data URBs are allocated now but submitted only when the device announces
    // the phase. The ALLOC bits stay set for that reason.
    if (!devinfo->use_streams) cs->state &= ~(SUBMIT_DATA_IN_URB | SUBMIT_DATA_OUT_URB);
    cmd->result = 0;
    int err = uas_submit_command_urbs(cmd, devinfo);
    if (err == -ENODEV) {
        // If something is already running, the command keeps its slot and ends through the
        // completions. If nothing is, it is finished here as DID_NO_CONNECT, and 0 is returned
        // since it must not be queued again.
        if (cs->state & (COMMAND_INFLIGHT | DATA_IN_URB_INFLIGHT | DATA_OUT_URB_INFLIGHT)) {
            devinfo->command_slots[idx] = cmd;
        } else {
            uas_free_unsubmitted_urbs(cmd);
            set_host_byte(cmd, DID_NO_CONNECT);
            scsi_cmd_finish(cmd);
        }
        spin_unlock_irqrestore(&devinfo->lock, flags);
        return 0;
    }
    if (err) {
        // A SUBMIT_STATUS_URB bit still set means that the very first step failed and the device
        // has seen nothing, so the command can be given back. Later failures have a status URB
        // outstanding and go to the retry work.
        if (cs->state & SUBMIT_STATUS_URB) {
            uas_free_unsubmitted_urbs(cmd);
            spin_unlock_irqrestore(&devinfo->lock, flags);
            return SCSI_MLQUEUE_DEVICE_BUSY;
        }
        uas_queue_for_retry(devinfo, cmd);
    }
    devinfo->command_slots[idx] = cmd;
    spin_unlock_irqrestore(&devinfo->lock, flags);
    return 0;
}

// --- error handling ------------------------------------------------------------------------------

static void uas_zap_pending(uas_dev* devinfo, int result) {
    // Ends what is left in the slots with the given host byte. The caller sets resetting and kills
    // the URBs first: the data bits are then clear, and just COMMAND_INFLIGHT has to be removed by
    // hand, as no status will arrive.
    unsigned long flags;
    spin_lock_irqsave(&devinfo->lock, flags);
    for (int i = 0; i < devinfo->tag_depth; i++) {
        scsi_command* cmd = devinfo->command_slots[i];
        if (!cmd) continue;
        uas_report_command_state(cmd, "uas_zap_pending", 0);
        cmd_state(cmd)->state &= ~COMMAND_INFLIGHT;
        cmd->result = (u32)result << 16;
        if (uas_finish_if_idle(cmd, "uas_zap_pending"))
            pr_warn("%s: command of uas-tag %d could not be completed\n", "drivers/usb/storage/uas", i + 1);
    }
    spin_unlock_irqrestore(&devinfo->lock, flags);
}

// Takes the command away from the driver without telling the device. FAILED is returned even when
// the URBs were stopped, so the error handling goes on to the host reset.
static int uas_eh_abort_handler(scsi_command* cmd) {
    uas_dev* devinfo = host_to_uas(cmd->device->host);
    uas_command_state* cs = cmd_state(cmd);
    urb *data_in = nullptr, *data_out = nullptr;
    unsigned long flags;
    spin_lock_irqsave(&devinfo->lock, flags);
    uas_report_command_state(cmd, "uas_eh_abort_handler", 0);
    // Set before the lock is dropped, so the data URBs killed below cannot finish the command from
    // their completion handler.
    cs->state |= COMMAND_ABORTED;
    devinfo->command_slots[cs->uas_tag - 1] = nullptr;
    if (cs->state & DATA_IN_URB_INFLIGHT) data_in = usb_get_urb(cs->data_in_urb);
    if (cs->state & DATA_OUT_URB_INFLIGHT) data_out = usb_get_urb(cs->data_out_urb);
    uas_free_unsubmitted_urbs(cmd);
    spin_unlock_irqrestore(&devinfo->lock, flags);
    if (data_in) {
        // Killing a URB waits for its completion handler, which takes the lock, so this has to
        // happen outside it. The extra reference keeps the URB valid meanwhile.
        usb_kill_urb(data_in);
        usb_free_urb(data_in);
    }
    if (data_out) {
        usb_kill_urb(data_out);
        usb_free_urb(data_out);
    }
    return FAILED;
}

static int uas_eh_host_reset_handler(scsi_command* cmd) {
    scsi_device* sdev = cmd->device;
    uas_dev* devinfo = host_to_uas(sdev->host);
    usb_device* udev = devinfo->usb_dev;
    int err = usb_lock_device_for_reset(udev, devinfo->usb_intf);
    if (err) {
        shost_printk(KERN_ERR, sdev->host, "%s FAILED to get lock err %d\n", "uas_eh_host_reset_handler", err);
        return FAILED;
    }
    shost_printk(KERN_INFO, sdev->host, "%s start\n", "uas_eh_host_reset_handler");
    unsigned long flags;
    spin_lock_irqsave(&devinfo->lock, flags);
    // The order matters: the flag stops new submissions, then the URBs are killed, then the
    // commands are ended. Only after that comes the reset, whose uas_pre_reset step waits until no
    // command is pending.
    devinfo->resetting = 1;
    spin_unlock_irqrestore(&devinfo->lock, flags);
    usb_kill_anchored_urbs(&devinfo->cmd_urbs);
    usb_kill_anchored_urbs(&devinfo->sense_urbs);
    usb_kill_anchored_urbs(&devinfo->data_urbs);
    uas_zap_pending(devinfo, DID_RESET);
    err = usb_reset_device(udev);
    spin_lock_irqsave(&devinfo->lock, flags);
    devinfo->resetting = 0;
    spin_unlock_irqrestore(&devinfo->lock, flags);
    // Releases the lock taken by usb_lock_device_for_reset. It is dropped before the result is
    // looked at, so both outcomes leave the device unlocked.
    mutex_unlock(&udev->dev.lock);
    if (err) {
        shost_printk(KERN_INFO, sdev->host, "%s FAILED err %d\n", "uas_eh_host_reset_handler", err);
        return FAILED;
    }
    shost_printk(KERN_INFO, sdev->host, "%s success\n", "uas_eh_host_reset_handler");
    return SUCCESS;
}

// --- device hooks ----------------------------------------------------------------------------------

static int uas_target_init(scsi_target* starget) {
    uas_dev* devinfo = host_to_uas(dev_to_shost(starget->dev.parent));
    if (devinfo->flags & US_FL_NO_REPORT_LUNS) starget->no_report_luns = 1;
    return 0;
}

static int uas_device_init(scsi_device* sdev) {
    // uas_device_configure reads the pointer back from here.
    sdev->hostdata = host_to_uas(sdev->host);
    sdev->sdev_bflags |= BLIST_SKIP_IO_HINTS;
    return 0;
}

static int uas_device_configure(scsi_device* sdev, queue_limits_record* lim) {
    uas_dev* devinfo = (uas_dev*)sdev->hostdata;
    // The smaller limit is tested first and wins if both flags are set.
    if (devinfo->flags & US_FL_MAX_SECTORS_64)
        lim->max_hw_sectors = 64;
    else if (devinfo->flags & US_FL_MAX_SECTORS_240)
        lim->max_hw_sectors = 240;
    if (devinfo->flags & US_FL_NO_REPORT_OPCODES) sdev->no_report_opcodes = 1;
    if (devinfo->flags & US_FL_BROKEN_FUA) sdev->broken_fua = 1;
    // Neither mode page is read for such a device, so the write cache is assumed to be on.
    if (devinfo->flags & US_FL_ALWAYS_SYNC) {
        sdev->skip_ms_page_3f = 1;
        sdev->skip_ms_page_8 = 1;
        sdev->wce_default_on = 1;
    }
    if (devinfo->flags & US_FL_NO_READ_CAPACITY_16) sdev->no_read_capacity_16 = 1;
    if (devinfo->flags & US_FL_NO_SAME) sdev->no_write_same = 1;
    if (devinfo->flags & US_FL_FIX_CAPACITY) sdev->fix_capacity = 1;
    if (devinfo->flags & US_FL_CAPACITY_HEURISTICS) sdev->guess_capacity = 1;
    sdev->read_before_ms = 1;
    if (devinfo->flags & US_FL_NO_WP_DETECT) sdev->skip_ms_page_3f = 1;
    // Two tags stay in reserve, as with can_queue in probe: 32 tags give a depth of 30.
    scsi_set_queue_depth(sdev, devinfo->tag_depth - 2);
    return 0;
}

static scsi_host_tmpl uas_host_template;

static void uas_host_template_init() {
    scsi_host_tmpl& t = uas_host_template;
    memset(&t, 0, sizeof t);
    t.name = "uas";
    t.proc_name = "uas";
    // Makes the SCSI layer reserve room for a uas_command_state with each command, which cmd_state
    // relies on.
    t.cmd_size = sizeof(uas_command_state);
    t.queuecommand = uas_queue_command;
    t.eh_abort_handler = uas_eh_abort_handler;
    t.eh_host_reset_handler = uas_eh_host_reset_handler;
    t.sdev_init = uas_device_init;
    t.sdev_configure = uas_device_configure;
    t.target_alloc = uas_target_init;
    t.this_id = -1;
    t.dma_alignment = 511;
    t.dma_boundary = 4095;
    t.skip_settle_delay = 1;
}

// --- probe, pipes, resets, disconnect ------------------------------------------------------------

static int uas_setup_pipes(uas_dev* devinfo) {
    // Used by probe and again after a reset, when streams have to be allocated anew. It reads the
    // active alternate setting, so uas_switch_interface has to come first.
    usb_device* udev = devinfo->usb_dev;
    usb_endpoint_desc* eps[4];
    int r = uas_assign_endpoints(devinfo->usb_intf->cur_altsetting, eps);
    if (r) return r;
    devinfo->cmd_pipe = usb_sndbulkpipe(udev, usb_endpoint_num(eps[0]));
    devinfo->status_pipe = usb_rcvbulkpipe(udev, usb_endpoint_num(eps[1]));
    devinfo->data_in_pipe = usb_rcvbulkpipe(udev, usb_endpoint_num(eps[2]));
    devinfo->data_out_pipe = usb_sndbulkpipe(udev, usb_endpoint_num(eps[3]));
    if (udev->speed < USB_SPEED_SUPER) {
        devinfo->tag_depth = 32;
        devinfo->use_streams = 0;
        return 0;
    }
    // The command pipe is not in the list, as it uses no streams. The return value is the number
    // of streams granted and becomes the number of tags; a negative value is an error.
    usb_endpoint_rec* stream_eps[3] = {udev->ep_in[usb_endpoint_num(eps[1])], udev->ep_in[usb_endpoint_num(eps[2])],
                                       udev->ep_out[usb_endpoint_num(eps[3])]};
    devinfo->tag_depth = usb_host_alloc_streams(devinfo->usb_intf, stream_eps, 3, 256, GFP_NOIO);
    if (devinfo->tag_depth < 0) return devinfo->tag_depth;
    devinfo->use_streams = 1;
    return 0;
}

// Does nothing below SuperSpeed. No URB may still be running on the three endpoints, so the
// callers that wait for or kill the URBs do so first.
static void uas_free_streams(uas_dev* devinfo) {
    if (!devinfo->use_streams) return;
    usb_device* udev = devinfo->usb_dev;
    usb_endpoint_rec* eps[3] = {udev->ep_in[usb_pipeendpoint(devinfo->status_pipe)],
                                udev->ep_in[usb_pipeendpoint(devinfo->data_in_pipe)],
                                udev->ep_out[usb_pipeendpoint(devinfo->data_out_pipe)]};
    usb_host_free_streams(devinfo->usb_intf, eps, 3, GFP_NOIO);
}

static int uas_switch_interface(usb_device* udev, usb_interface* intf) {
    usb_altsetting_rec* alt = uas_find_uas_alt_setting(intf);
    if (!alt) return -ENODEV;
    return usb_set_interface(udev, alt->desc.bInterfaceNumber, alt->desc.bAlternateSetting);
}

// Switches the interface to its UAS setting, builds the host and its uas_dev, and registers it.
// Later failures go through set_alt0, which puts the first setting back and drops the host.
static int uas_intf_probe(usb_interface* intf, const usb_id_entry* id) {
    usb_device* udev = interface_to_usbdev(intf);
    u64 dev_flags = 0;
    if (!uas_device_suitable(intf, id, &dev_flags)) return -ENODEV;
    if (uas_switch_interface(udev, intf)) return -ENODEV;
    int result = -ENOMEM;
    scsi_host* host = scsi_host_create(&uas_host_template, sizeof(uas_dev));
    uas_dev* devinfo = nullptr;
    if (!host) goto set_alt0;
    // 16 bytes in the fixed part of the command IU plus 252 extra, the largest multiple of 4 that
    // fits its one-byte length.
    host->max_cmd_len = 16 + 252;
    host->max_id = 1;
    host->max_lun = 256;
    host->max_channel = 0;
    host->sg_tablesize = (u16)udev->bus->sg_tablesize;
    devinfo = host_to_uas(host);
    devinfo->usb_intf = intf;
    devinfo->usb_dev = udev;
    devinfo->resetting = 0;
    devinfo->shutdown = 0;
    devinfo->flags = dev_flags;
    init_usb_anchor(&devinfo->cmd_urbs);
    init_usb_anchor(&devinfo->sense_urbs);
    init_usb_anchor(&devinfo->data_urbs);
    spin_lock_init(&devinfo->lock);
    INIT_WORK(&devinfo->work, uas_retry_work);
    INIT_WORK(&devinfo->scan_work, uas_host_scan_work);
    result = uas_setup_pipes(devinfo);
    if (result) goto set_alt0;
    host->can_queue = devinfo->tag_depth - 2;
    // Stored before registration, because the reset callbacks reach the host through it.
    usb_set_intfdata(intf, host);
    result = scsi_host_register(host, &intf->dev, nullptr);
    if (result) {
        // Registration comes after the streams were allocated, so its failure has to give them
        // back.
        uas_free_streams(devinfo);
        usb_set_intfdata(intf, nullptr);
        goto set_alt0;
    }
    queue_work(system_percpu_wq, &devinfo->scan_work);
    return 0;
set_alt0:
    usb_set_interface(udev, intf->altsetting[0].desc.bInterfaceNumber, 0);
    if (host) scsi_host_drop_ref(host);
    return result;
}

// Waits until no command is pending: -62 when the anchors do not empty.
static int uas_wait_for_pending_cmnds(uas_dev* devinfo) {
    unsigned long start = jiffies;
    for (;;) {
        // Flushed in every round, since the retry work may have submitted URBs again after the
        // last look.
        flush_work(&devinfo->work);
        if (!usb_anchor_wait_empty(&devinfo->sense_urbs, 5000)) return -ETIME;
        if (!usb_anchor_wait_empty(&devinfo->data_urbs, 500)) return -ETIME;
        if (time_after(jiffies, start + msecs_to_jiffies(5000))) return -ETIME;
        bool empty = true;
        {
            spinlock_irqsave_guard g(&devinfo->lock);
            // Empty anchors are not enough: a command waiting for its retry may have no URB at
            // all, so the slots are checked too.
            for (int i = 0; i < devinfo->tag_depth; i++) empty &= !devinfo->command_slots[i];
        }
        if (empty) return 0;
    }
}

// Called by the USB core before a port reset. On success the host stays blocked until
// uas_post_reset; on a time-out it is unblocked here and the nonzero return reports the failure.
static int uas_pre_reset(usb_interface* intf) {
    auto* host = (scsi_host*)usb_get_intfdata(intf);
    uas_dev* devinfo = host_to_uas(host);
    if (devinfo->shutdown) return 0;
    scsi_host_block_requests(host);
    if (uas_wait_for_pending_cmnds(devinfo) != 0) {
        shost_printk(KERN_ERR, host, "%s: timed out\n", "uas_pre_reset");
        scsi_host_unblock_requests(host);
        return 1;
    }
    // Possible only now that no command is pending. uas_setup_pipes allocates the streams again
    // afterwards.
    uas_free_streams(devinfo);
    return 0;
}

static int uas_post_reset(usb_interface* intf) {
    auto* host = (scsi_host*)usb_get_intfdata(intf);
    uas_dev* devinfo = host_to_uas(host);
    if (devinfo->shutdown) return 0;
    int err = uas_setup_pipes(devinfo);
    if (err && err != -ENODEV)
        shost_printk(KERN_ERR, host, "%s: alloc streams error %d after reset", "uas_post_reset", err);
    {
        spinlock_irqsave_guard g(host->host_lock);
        scsi_note_bus_reset(host, 0);
    }
    // Reached on errors as well. If the host stayed blocked, its queued commands would wait
    // forever.
    scsi_host_unblock_requests(host);
    return err ? 1 : 0;
}

// The host is not blocked, in contrast to uas_pre_reset; only what is already pending is waited
// for.
static int uas_suspend(usb_interface* intf, unsigned) {
    auto* host = (scsi_host*)usb_get_intfdata(intf);
    if (uas_wait_for_pending_cmnds(host_to_uas(host)) != 0) {
        shost_printk(KERN_ERR, host, "%s: timed out\n", "uas_suspend");
        return -ETIME;
    }
    return 0;
}

static int uas_resume(usb_interface*) { return 0; }

// The device lost its state while suspended, so the pipes are set up again and the SCSI layer is
// told about a reset.
static int uas_reset_resume(usb_interface* intf) {
    auto* host = (scsi_host*)usb_get_intfdata(intf);
    int err = uas_setup_pipes(host_to_uas(host));
    if (err) {
        shost_printk(KERN_ERR, host, "%s: alloc streams error %d after reset", "uas_reset_resume", err);
        return -EIO;
    }
    spinlock_irqsave_guard g(host->host_lock);
    scsi_note_bus_reset(host, 0);
    return 0;
}

// On a restart the device is left in its first setting, reset, so that
// whatever boots next finds a Bulk-Only device.
static void uas_intf_shutdown(usb_interface* intf) {
    if (system_state != 6) return;  // restarting
    auto* host = (scsi_host*)usb_get_intfdata(intf);
    if (!host) return;
    uas_dev* devinfo = host_to_uas(host);
    usb_device* udev = interface_to_usbdev(intf);
    // Set before the reset below, so that uas_pre_reset and uas_post_reset return at once and do
    // not allocate streams for the setting just left.
    devinfo->shutdown = 1;
    uas_free_streams(devinfo);
    usb_set_interface(udev, intf->altsetting[0].desc.bInterfaceNumber, 0);
    usb_reset_device(udev);
}

static void uas_intf_disconnect(usb_interface* intf) {
    auto* host = (scsi_host*)usb_get_intfdata(intf);
    if (!host) return;
    uas_dev* devinfo = host_to_uas(host);
    unsigned long flags;
    spin_lock_irqsave(&devinfo->lock, flags);
    // Stays set: from here on uas_queue_command fails new commands at once.
    devinfo->resetting = 1;
    spin_unlock_irqrestore(&devinfo->lock, flags);
    // The retry work is stopped before the URBs are killed, or it could submit new ones behind the
    // kill.
    cancel_work_sync(&devinfo->work);
    usb_kill_anchored_urbs(&devinfo->cmd_urbs);
    usb_kill_anchored_urbs(&devinfo->sense_urbs);
    usb_kill_anchored_urbs(&devinfo->data_urbs);
    uas_zap_pending(devinfo, DID_NO_CONNECT);
    // A scan that is running may wait for its commands. uas_zap_pending has just ended them, so
    // this wait can finish.
    cancel_work_sync(&devinfo->scan_work);
    scsi_host_unregister(host);
    uas_free_streams(devinfo);
    usb_set_intfdata(intf, nullptr);
    // Comes last because devinfo is part of the host and may be freed here.
    scsi_host_drop_ref(host);
}

#define UAS_DEVICE(vid, pid) {0x000f, vid, pid, 0x0000, 0x9999, 0, 0, 0, 0, 0, 0, 0, 0}
#define UAS_CLASS(proto) {0x0380, 0, 0, 0, 0, 0, 0, 0, 8, USB_SC_SCSI, proto, 0, 0}

// Bulk-Only interfaces are listed too, since such a device may have UAS as another alternate
// setting; probe then looks for it and declines with -ENODEV if there is none. The empty entry
// ends the table.
static const usb_id_entry uas_usb_ids[] = {
    UAS_DEVICE(0x054c, 0x087d), UAS_DEVICE(0x059f, 0x105f), UAS_DEVICE(0x059f, 0x1061), UAS_DEVICE(0x0781, 0x55e8),
    UAS_DEVICE(0x090c, 0x2000), UAS_DEVICE(0x0984, 0x0301), UAS_DEVICE(0x0b05, 0x1932), UAS_DEVICE(0x0bc2, 0x331a),
    UAS_DEVICE(0x125f, 0xa94a), UAS_DEVICE(0x13fd, 0x3940), UAS_DEVICE(0x152d, 0x0539), UAS_DEVICE(0x152d, 0x0567),
    UAS_DEVICE(0x152d, 0x0578), UAS_DEVICE(0x152d, 0x0583), UAS_DEVICE(0x154b, 0xf009), UAS_DEVICE(0x154b, 0xf00b),
    UAS_DEVICE(0x154b, 0xf00d), UAS_DEVICE(0x17ef, 0x3899), UAS_DEVICE(0x2109, 0x0711), UAS_DEVICE(0x2537, 0x1068),
    UAS_DEVICE(0x357d, 0x7788), UAS_DEVICE(0x4971, 0x1012), UAS_DEVICE(0x4971, 0x8017), UAS_DEVICE(0x4971, 0x8024),
    UAS_CLASS(USB_PR_BULK),     UAS_CLASS(0x62),            {},
};

static usb_iface_driver uas_driver = {
    .name = "uas",
    .probe = uas_intf_probe,
    .disconnect = uas_intf_disconnect,
    .suspend = uas_suspend,
    .resume = uas_resume,
    .reset_resume = uas_reset_resume,
    .pre_reset = uas_pre_reset,
    .post_reset = uas_post_reset,
    .shutdown = uas_intf_shutdown,
    .id_table = uas_usb_ids,
};

// The template and the workqueue come before registration, because probe can run for devices
// already present before usb_register_driver returns.
static int uas_init() {
    uas_host_template_init();
    uas_workq = alloc_workqueue("uas", 0x108, 0);
    if (!uas_workq) return -ENOMEM;
    if (usb_register_driver(&uas_driver, "uas")) {
        destroy_workqueue(uas_workq);
        return -ENOMEM;
    }
    return 0;
}
device_initcall(uas_init);
