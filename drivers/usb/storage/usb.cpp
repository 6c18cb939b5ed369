// The interface driver "usb-storage": one SCSI host per mass-storage
// interface, served by the device's control thread one command at a time,
// scanned after a settling delay.
#include <orvex/delay.h>
#include <orvex/errno.h>
#include <orvex/init.h>
#include <orvex/kstrtox.h>
#include <orvex/kthread.h>
#include <orvex/moduleparam.h>
#include <generated/utsrelease.h>
#include <orvex/printk.h>
#include <orvex/sched.h>
#include <orvex/seq_file.h>
#include <orvex/slab.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>

#include <orvex/usb_hcd.h>

#include "usb_storage.h"

// Binds mass-storage interfaces and runs their SCSI commands. The probe sets up the host and the
// device record inside it, starts the control thread, registers the host and queues the scan.
// ustor_queuecommand puts a command in us->srb and signals command_ready; the thread runs the
// protocol handler, clears us->srb and finishes the command. host_lock guards us->srb and the
// abort flags, device_lock keeps commands and resets apart, and device_lock is taken first when
// both are needed. The error handler marks a command timed out and waits on notify. Disconnect
// unregisters the host while the thread still serves it, then releases everything.
static unsigned delay_use_ms = 1000;
// Holds entries of the form vid:pid:letters, separated by commas, with the ids in hex. With the
// terminator counted, 127 characters fit.
static char quirks_param[128];

static const param_string_desc quirks_desc = {sizeof(quirks_param), quirks_param};
define_param_entry(usb_storage_quirks, "usb_storage.quirks", &param_ops_string, &quirks_desc, 0644, -1, 0);

// "usb_storage.delay_use": seconds, or milliseconds with the suffix "ms".
int ustor_delay_use_set(const char* val, const param_entry*) {
    while (*val == ' ') ++val;
    // The total is capped at 15 below, so the digits, the three added zeros and the terminator
    // fit.
    char digits[24];
    size_t n = strlen(val);
    // Writing with echo leaves a newline at the end; one is dropped.
    if (n && val[n - 1] == '\n') --n;
    bool ms = n >= 2 && val[n - 2] == 'm' && val[n - 1] == 's';
    if (ms) n -= 2;
    // Seconds become milliseconds by appending "000" to the text: "5" has n = 1 and total = 4 and
    // turns into "5000", while "1500ms" keeps its 4 digits.
    size_t total = n + (ms ? 0 : 3);
    // An empty value, or "ms" without a number, is refused here.
    if (!n || total > 15) return -EINVAL;
    memcpy(digits, val, n);
    if (!ms) memcpy(digits + n, "000", 3);
    digits[total] = 0;
    unsigned v;
    // Catches stray characters and overflow: 4294967 seconds still fit in 32 bits of milliseconds,
    // 4294968 do not. On an error the old delay stays in force.
    int err = kstrtouint(digits, 10, &v);
    if (err) return err;
    delay_use_ms = v;
    return 0;
}

// Prints a form that ustor_delay_use_set accepts again: 1000 is shown as "1", 1500 as "1500ms".
int ustor_delay_use_get(char* buf, const param_entry*) {
    if (delay_use_ms % 1000 == 0) return sprintf(buf, "%u\n", delay_use_ms / 1000);
    return sprintf(buf, "%u%s\n", delay_use_ms, "ms");
}

static const param_ops delay_use_ops = {0, ustor_delay_use_set, ustor_delay_use_get, nullptr};
define_param_entry(usb_storage_delay_use, "usb_storage.delay_use", &delay_use_ops, &delay_use_ms, 0644, -1, 0);

// For tests: the quirks parameter's text.
void ustor_set_quirks_param(const char* text) { strscpy(quirks_param, text, sizeof quirks_param); }

// Stands in for a table entry when the matched id is not a row of usb_storage_ids, as with ids
// added at run time. Such a device is driven as transparent SCSI over Bulk-Only whatever its
// descriptor says.
static const unusual_dev dynamic_entry = {nullptr, nullptr, USB_SC_SCSI, USB_PR_BULK, nullptr};

// The index is the bit number of the flag in us->quirks, so the order must follow the US_FL_ bits.
// ustor_show_info prints the names of the bits that are set.
static const char* const quirk_names[32] = {
    "SINGLE_LUN",    "NEED_OVERRIDE",   "SCM_MULT_TARG",     "FIX_INQUIRY",      "FIX_CAPACITY",   "IGNORE_RESIDUE",
    "BULK32",        "NOT_LOCKABLE",    "GO_SLOW",           "NO_WP_DETECT",     "MAX_SECTORS_64", "IGNORE_DEVICE",
    "CAPACITY_HEURISTICS", "MAX_SECTORS_MIN", "BULK_IGNORE_TAG", "SANE_SENSE", "CAPACITY_OK",    "BAD_SENSE",
    "NO_READ_DISC_INFO", "NO_READ_CAPACITY_16", "INITIAL_READ10", "WRITE_CACHE", "NEEDS_CAP16",   "IGNORE_UAS",
    "BROKEN_FUA",    "NO_ATA_1X",       "NO_REPORT_OPCODES", "MAX_SECTORS_240",  "NO_REPORT_LUNS", "ALWAYS_SYNC",
    "NO_SAME",       "SENSE_AFTER_SYNC",
};

// --- quirks parameter ----------------------------------------------------------------------

static u64 quirk_of_letter(char c) {
    // Setting bit 0x20 folds capital letters to small ones, so "R" works like "r". A letter
    // without a case adds no flag and raises no error.
    switch (c | 0x20) {
    case 'a': return US_FL_SANE_SENSE;
    case 'b': return US_FL_BAD_SENSE;
    case 'c': return US_FL_FIX_CAPACITY;
    case 'd': return US_FL_NO_READ_DISC_INFO;
    case 'e': return US_FL_NO_READ_CAPACITY_16;
    case 'f': return US_FL_NO_REPORT_OPCODES;
    case 'g': return US_FL_MAX_SECTORS_240;
    case 'h': return US_FL_CAPACITY_HEURISTICS;
    case 'i': return US_FL_IGNORE_DEVICE;
    case 'j': return US_FL_NO_REPORT_LUNS;
    case 'k': return US_FL_NO_SAME;
    case 'l': return US_FL_NOT_LOCKABLE;
    case 'm': return US_FL_MAX_SECTORS_64;
    case 'n': return US_FL_INITIAL_READ10;
    case 'o': return US_FL_CAPACITY_OK;
    case 'p': return US_FL_WRITE_CACHE;
    case 'r': return US_FL_IGNORE_RESIDUE;
    case 's': return US_FL_SINGLE_LUN;
    case 't': return US_FL_NO_ATA_1X;
    case 'u': return US_FL_IGNORE_UAS;
    case 'w': return US_FL_NO_WP_DETECT;
    case 'y': return US_FL_ALWAYS_SYNC;
    default: return 0;
    }
}

// Moves *p to the first character that is not a hex digit and returns the value read so far. No
// digits at all give 0, so callers look at the character *p stops on.
static unsigned parse_hex(const char** p) {
    unsigned v = 0;
    for (;; ++*p) {
        char c = **p;
        if (c >= '0' && c <= '9') v = v * 16 + (unsigned)(c - '0');
        else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') v = v * 16 + (unsigned)((c | 0x20) - 'a' + 10);
        else return v;
    }
}

// Applies the first quirks entry whose ids match. Its letters replace the flags that can be set by
// letter and do not add to them. For the row 04ce:0002, with FIX_CAPACITY and BULK_IGNORE_TAG, the
// entry "04ce:0002:r" drops FIX_CAPACITY, keeps BULK_IGNORE_TAG and adds IGNORE_RESIDUE. An entry
// without letters clears all the settable flags.
void ustor_adjust_quirks(usb_device* udev, u64* fflags) {
    // The mask names the ten flags that have no letter in quirk_of_letter, such as bit 1,
    // NEED_OVERRIDE, and bit 14, BULK_IGNORE_TAG. A new letter needs its bit removed from the
    // mask, or an entry could set the flag but not clear it.
    const u64 settable = ~0x8140614eull & 0xffffffffull;
    u16 vid = usb_le16(&udev->descriptor.idVendor), pid = usb_le16(&udev->descriptor.idProduct);
    const char* p = quirks_param;
    while (*p) {
        if (parse_hex(&p) == vid && *p == ':') {
            ++p;
            if (parse_hex(&p) == pid && *p == ':') {
                ++p;
                u64 f = 0;
                for (; *p && *p != ','; ++p) f |= quirk_of_letter(*p);
                *fflags = (*fflags & ~settable) | f;
                return;
            }
        }
        while (*p && *p != ',') ++p;
        // An entry that is malformed or for another device is skipped up to its comma, so it does
        // not spoil the ones after it.
        if (*p == ',') ++p;
    }
}

// --- the SCSI host template -----------------------------------------------------------------

static const char* ustor_host_info(scsi_host* host) { return host_to_us(host)->host_text; }

// Relies on max_lun already holding the device's answer, which ustor_scan_work fetches before it
// starts the scan.
static int ustor_sdev_init(scsi_device* sdev) {
    ustor_device* us = host_to_us(sdev->host);
    sdev->inquiry_len = 36;
    if (us->protocol == USB_PR_BULK && us->max_lun > 0) sdev->sdev_bflags |= BLIST_FORCELUN;
    sdev->sdev_bflags |= BLIST_SKIP_IO_HINTS;
    return 0;
}

// REPORT LUNS is turned off for every target, so the scan has to try the LUNs one by one.
static int ustor_target_alloc(scsi_target* t) {
    ustor_device* us = host_to_us(dev_to_shost(t->dev.parent));
    t->no_report_luns = 1;
    if (us->subclass == USB_SC_UFI) t->pdt_1f_for_no_lun = 1;
    return 0;
}

// Turns the quirk flags into settings of the SCSI device. Some steps change us->quirks for later
// ones, so the order counts: the vendor check may add CAPACITY_HEURISTICS, which is read further
// down to set guess_capacity.
static int ustor_sdev_configure(scsi_device* sdev, queue_limits_record* lim) {
    ustor_device* us = host_to_us(sdev->host);
    // With both flags set the smaller limit wins: 8 sectors of 512 bytes are 4 KiB, 64 are 32 KiB.
    // The larger limit never raises one that is already lower.
    if (us->quirks & (US_FL_MAX_SECTORS_64 | US_FL_MAX_SECTORS_MIN))
        lim->max_hw_sectors = (us->quirks & US_FL_MAX_SECTORS_MIN) ? 8 : min(lim->max_hw_sectors, 64u);
    else if (sdev->type == TYPE_TAPE)
        lim->max_hw_sectors = 0x7fffff;
    if (sdev->type == TYPE_DISK) {
        u16 vid = usb_le16(&us->usb_dev->descriptor.idVendor);
        // Disks of these vendors get the capacity heuristics unless a flag already settles whether
        // the reported capacity is right.
        if ((vid == 0x0421 || vid == 0x04b0 || vid == 0x0a17 || vid == 0x22b8) &&
            !(us->quirks & (US_FL_FIX_CAPACITY | US_FL_CAPACITY_OK)))
            us->quirks |= US_FL_CAPACITY_HEURISTICS;
        if (us->subclass != USB_SC_SCSI && us->subclass != USB_SC_CYP_ATACB) sdev->use_10_for_ms = 1;
        sdev->use_192_bytes_for_3f = 1;
        sdev->read_before_ms = 1;
        if (us->quirks & US_FL_NO_WP_DETECT) sdev->skip_ms_page_3f = 1;
        // The caching page is not read, so the cache type is a default; the WRITE_CACHE and
        // ALWAYS_SYNC flags below set that default to write-back.
        sdev->skip_ms_page_8 = 1;
        if (!(sdev->sdev_bflags & BLIST_TRY_VPD_PAGES)) sdev->skip_vpd_pages = 1;
        sdev->no_report_opcodes = 1;
        sdev->no_write_same = 1;
        if (us->quirks & US_FL_FIX_CAPACITY) sdev->fix_capacity = 1;
        if (us->quirks & US_FL_CAPACITY_HEURISTICS) sdev->guess_capacity = 1;
        if (us->quirks & US_FL_NO_READ_CAPACITY_16) sdev->no_read_capacity_16 = 1;
        // READ CAPACITY(10) is tried first unless the device is flagged as needing the 16-byte
        // form.
        if (!(us->quirks & US_FL_NEEDS_CAP16)) sdev->try_rc_10_first = 1;
        // A device that claims a level above 5 is trusted with longer sense data unless it is
        // flagged for bad sense.
        if (sdev->scsi_level > 5 && !(us->quirks & US_FL_BAD_SENSE)) us->quirks |= US_FL_SANE_SENSE;
        sdev->retry_hwerror = 1;
        sdev->allow_restart = 1;
        sdev->last_sector_bug = 1;
        if (us->protocol == USB_PR_BULK && !(us->quirks & (US_FL_FIX_CAPACITY | US_FL_CAPACITY_OK | US_FL_SCM_MULT_TARG)))
            us->last_sector_workaround = 1;
        if (us->quirks & US_FL_WRITE_CACHE) sdev->wce_default_on = 1;
        if (us->quirks & US_FL_BROKEN_FUA) sdev->broken_fua = 1;
        if (us->quirks & US_FL_ALWAYS_SYNC) {
            sdev->skip_ms_page_3f = 1;
            sdev->skip_ms_page_8 = 1;
            sdev->wce_default_on = 1;
        }
    } else {
        sdev->use_10_for_ms = 1;
        if (us->quirks & US_FL_NO_READ_DISC_INFO) sdev->no_read_disc_info = 1;
    }
    // The setup gave these transports LUNs up to 7. A device that reports no SCSI level is cut
    // back to LUN 0, and the control thread then answers higher LUNs with DID_BAD_TARGET.
    if ((us->protocol == USB_PR_CB || us->protocol == USB_PR_CBI) && sdev->scsi_level == 0) us->max_lun = 0;
    if (us->quirks & US_FL_NOT_LOCKABLE) sdev->lockable = 0;
    return 0;
}

// Hands one command to the control thread and returns without waiting for it. Commands that can be
// answered without the device are finished here and never reach us->srb.
static int ustor_queuecommand(scsi_host* host, scsi_command* cmd) {
    ustor_device* us = host_to_us(host);
    // There is a single slot. can_queue = 1 should keep a second command away, so an occupied slot
    // is reported and the command is pushed back to be retried.
    if (us->srb) {
        pr_err("usb-storage: Error in %s: us->srb = %p\n", "queuecommand_lck", (void*)us->srb);
        return SCSI_MLQUEUE_HOST_BUSY;
    }
    if (test_bit(disconnecting, &us->state)) {
        cmd->result = (u32)DID_NO_CONNECT << 16;
        scsi_cmd_finish(cmd);
        return 0;
    }
    // The device is not asked: these two opcodes get CHECK CONDITION with ILLEGAL_REQUEST sense at
    // once.
    if ((us->quirks & US_FL_NO_ATA_1X) && (cmd->cmnd[0] == 0xa1 || cmd->cmnd[0] == 0x85)) {
        scsi_build_sense_buffer(cmd->sense_buffer, ILLEGAL_REQUEST, 0x24, 0);
        cmd->result = SAM_STAT_CHECK_CONDITION;
        scsi_cmd_finish(cmd);
        return 0;
    }
    // The slot must be filled before the signal, because the thread takes an empty slot as the
    // order to leave its loop.
    us->srb = cmd;
    complete(&us->command_ready);
    return 0;
}

// Callers hold host_lock and have seen a command in us->srb, so the control thread will notice
// timed_out and complete notify. During a reset the transport is not stopped, since that would cut
// off the reset itself.
static void command_abort_locked(ustor_device* us) {
    set_bit(timed_out, &us->state);
    if (!test_bit(resetting, &us->state)) {
        set_bit(aborting, &us->state);
        ustor_stop_transport(us);
    }
}

static int ustor_command_abort(scsi_command* cmd) {
    scsi_host* host = cmd->device->host;
    ustor_device* us = host_to_us(host);
    {
        spinlock_irqsave_guard g(host->host_lock);
        // An empty slot means that the command ended before the abort got the lock, so there is
        // nothing left to stop.
        if (!us->srb) return SUCCESS;
        if (us->srb != cmd) return FAILED;
        command_abort_locked(us);
    }
    // The wait is outside host_lock because the control thread needs that lock to reach its
    // complete(&us->notify).
    wait_for_completion(&us->notify);
    return SUCCESS;
}

static int ustor_device_reset(scsi_command* cmd) {
    scsi_host* host = cmd->device->host;
    ustor_device* us = host_to_us(host);
    // A command in progress is aborted first, whichever it is.
    bool waiting = false;
    {
        spinlock_irqsave_guard g(host->host_lock);
        if (us->srb) {
            command_abort_locked(us);
            waiting = true;
        }
    }
    if (waiting) wait_for_completion(&us->notify);
    // The thread signals notify before it clears us->srb and drops device_lock, so taking
    // device_lock here makes sure that it is done with the command before the reset begins.
    mutex_guard m(&us->device_lock);
    return us->reset_transport(us) < 0 ? FAILED : SUCCESS;
}

// Resets the whole port. device_lock is not taken here; ustor_pre_reset and ustor_post_reset hold
// it for a reset.
static int ustor_bus_reset(scsi_command* cmd) {
    ustor_device* us = host_to_us(cmd->device->host);
    return ustor_port_reset(us) < 0 ? FAILED : SUCCESS;
}

// For each name the device's own string comes first, then the table entry, then "Unknown".
static int ustor_show_info(seq_file* m, scsi_host* host) {
    ustor_device* us = host_to_us(host);
    const char* vendor = us->usb_dev->manufacturer ? us->usb_dev->manufacturer
                         : us->unusual_entry->vendor_name ? us->unusual_entry->vendor_name : "Unknown";
    const char* product = us->usb_dev->product ? us->usb_dev->product
                          : us->unusual_entry->product_name ? us->unusual_entry->product_name : "Unknown";
    seq_printf(m, "   Host scsi%u: usb-storage\n", host->host_no);
    seq_printf(m, "       Vendor: %s\n", vendor);
    seq_printf(m, "      Product: %s\n", product);
    seq_printf(m, "Serial Number: %s\n", us->usb_dev->serial ? us->usb_dev->serial : "None");
    seq_printf(m, "     Protocol: %s\n", us->protocol_text);
    seq_printf(m, "    Transport: %s\n", us->transport_text);
    seq_puts(m, "       Quirks:");
    for (int b = 0; b < 32; ++b)
        if (us->quirks & (1ull << b)) seq_printf(m, " %s", quirk_names[b]);
    seq_putc(m, '\n');
    return 0;
}

// Discards what is written but reports it all as consumed, so the writer does not try again.
static int ustor_write_info(scsi_host*, char*, int length) { return length; }

static ssize_t max_sectors_show(device* dev, device_attribute*, char* buf) {
    return sprintf(buf, "%u\n", to_scsi_device(dev)->request_queue->limits.max_hw_sectors);
}
static ssize_t max_sectors_store(device* dev, device_attribute*, const char* buf, size_t count) {
    unsigned short ms;
    // Parsing comes before the limits update is opened, so bad text returns with nothing left
    // open.
    if (sscanf(buf, "%hu", &ms) != 1) return -EINVAL;
    request_queue* q = to_scsi_device(dev)->request_queue;
    queue_limits_record lim = queue_limits_open_update(q);
    // The value is in 512-byte sectors: 240 allows transfers of 120 KiB. The commit can still
    // reject it, and its error then goes to the writer.
    lim.max_hw_sectors = ms;
    int err = queue_limits_commit_update_frozen(q, &lim);
    return err ? err : (ssize_t)count;
}
static device_attribute dev_attr_max_sectors = {{"max_sectors", 0644}, max_sectors_show, max_sectors_store};
static sysfs_attribute* ustor_sdev_attrs[] = {&dev_attr_max_sectors.attr, nullptr};
static const sysfs_attr_group ustor_sdev_group = {.attrs = ustor_sdev_attrs};
static const sysfs_attr_group* ustor_sdev_groups[] = {&ustor_sdev_group, nullptr};

static scsi_host_tmpl ustor_host_template;

static void ustor_host_template_init() {
    scsi_host_tmpl& t = ustor_host_template;
    memset(&t, 0, sizeof t);
    t.name = "usb-storage";
    t.proc_name = "usb-storage";
    t.queuecommand = ustor_queuecommand;
    t.info = ustor_host_info;
    t.eh_abort_handler = ustor_command_abort;
    t.eh_device_reset_handler = ustor_device_reset;
    t.eh_bus_reset_handler = ustor_bus_reset;
    t.sdev_init = ustor_sdev_init;
    t.sdev_configure = ustor_sdev_configure;
    t.target_alloc = ustor_target_alloc;
    t.show_info = ustor_show_info;
    t.write_info = ustor_write_info;
    // One command at a time, to match the single us->srb slot.
    t.can_queue = 1;
    t.this_id = -1;
    // A default that ustor_probe_setup replaces for each host with the limit of the USB
    // controller.
    t.sg_tablesize = 2048;
    t.max_sectors = 240;
    t.dma_alignment = 511;
    t.emulated = 1;
    t.skip_settle_delay = 1;
    t.sdev_groups = ustor_sdev_groups;
}

// --- the control thread -----------------------------------------------------------------------

static void ustor_fill_inquiry_response(ustor_device* us, u8* data, unsigned len) {
    // Shorter buffers are left alone and nothing is sent back; the fields written below reach up
    // to byte 35.
    if (len < 36) return;
    // Spaces cover vendor (8 bytes), product (16) and revision (4). Shorter names stay padded with
    // them, longer ones are cut, and no terminator is copied.
    memset(data + 8, ' ', 28);
    if (!(data[0] & 0x20)) {
        const unusual_dev* e = us->unusual_entry;
        if (e->vendor_name) memcpy(data + 8, e->vendor_name, min<size_t>(8, strlen(e->vendor_name)));
        if (e->product_name) memcpy(data + 16, e->product_name, min<size_t>(16, strlen(e->product_name)));
        // The release number becomes four characters, one for each 4 bits: 0x0110 gives "0110".
        u16 bcd = usb_le16(&us->usb_dev->descriptor.bcdDevice);
        data[32] = (u8)('0' + ((bcd >> 12) & 0xf));
        data[33] = (u8)('0' + ((bcd >> 8) & 0xf));
        data[34] = (u8)('0' + ((bcd >> 4) & 0xf));
        data[35] = (u8)('0' + (bcd & 0xf));
    }
    ustor_set_xfer_buf(data, len, us->srb);
}

// Each round serves one command: wait for the signal, take the locks, run or refuse the command,
// settle an abort, empty the slot, then finish the command with no lock held. The thread leaves
// the loop when it is signalled with an empty slot or the wait is interrupted.
static int ustor_control_thread(void* data) {
    auto* us = (ustor_device*)data;
    scsi_host* host = us_to_host(us);
    for (;;) {
        if (wait_for_completion_interruptible(&us->command_ready)) break;
        // Held for the whole command, so a reset or the max LUN request cannot use the pipes in
        // between.
        mutex_lock(&us->device_lock);
        spin_lock_irq(host->host_lock);
        scsi_command* srb = us->srb;
        if (!srb) {
            spin_unlock_irq(host->host_lock);
            mutex_unlock(&us->device_lock);
            break;
        }
        bool dropped = false;
        // The abort came before the command was started, so it is never sent to the device.
        if (test_bit(timed_out, &us->state)) {
            srb->result = (u32)DID_ABORT << 16;
            dropped = true;
        } else {
            // The handlers wait for USB transfers and cannot run under a spinlock. device_lock
            // stays held.
            spin_unlock_irq(host->host_lock);
            // Commands the transport cannot carry, and target or LUN numbers the device does not
            // have, are refused before any transfer.
            if (srb->sc_data_direction == DMA_BIDIRECTIONAL) {
                srb->result = (u32)DID_ERROR << 16;
            } else if ((srb->device->id && !(us->quirks & US_FL_SCM_MULT_TARG)) || srb->device->lun > us->max_lun) {
                srb->result = (u32)DID_BAD_TARGET << 16;
            } else if (srb->cmnd[0] == INQUIRY && (us->quirks & US_FL_FIX_INQUIRY)) {
                // Byte 4 counts the bytes that follow it: 0x1f is 31, which with the first 5 makes
                // 36. The remaining bytes start as zero and are filled in by the call.
                u8 inq[36] = {0x00, 0x80, 0x02, 0x02, 0x1f};
                ustor_fill_inquiry_response(us, inq, 36);
                srb->result = SAM_STAT_GOOD;
            } else {
                us->protocol_handler(srb, us);
            }
            spin_lock_irq(host->host_lock);
            if (host_byte(srb->result) == DID_ABORT) dropped = true;
        }
        // Tested again under host_lock, since the error handler may have set the flag while the
        // command ran. Both flags are cleared in the same locked section that empties the slot, so
        // the next command does not inherit them.
        if (test_bit(timed_out, &us->state)) {
            complete(&us->notify);
            clear_bit(aborting, &us->state);
            clear_bit(timed_out, &us->state);
        }
        us->srb = nullptr;
        spin_unlock_irq(host->host_lock);
        mutex_unlock(&us->device_lock);
        // us->srb is already null, so a new command queued from the completion finds the slot
        // free. An aborted command is not finished here, because the error handler that waited on
        // notify takes it over.
        if (!dropped) scsi_cmd_finish_direct(srb);
    }
    // The thread must not return before kthread_stop asks for it. Setting the state before the
    // test means that a wake-up between the test and schedule() is not lost.
    for (;;) {
        set_current_state(TASK_INTERRUPTIBLE);
        if (kthread_should_stop()) break;
        schedule();
    }
    __set_current_state(TASK_RUNNING);
    return 0;
}

static void ustor_scan_work(work_item* w) {
    auto* us = container_of(container_of(w, delayed_work_item, work), ustor_device, scan_work);
    scsi_host* host = us_to_host(us);
    // Other transports keep the max_lun of the setup. SINGLE_LUN and SCM_MULT_TARG devices are not
    // asked either, as ustor_probe_start has fixed their value.
    if (us->protocol == USB_PR_BULK && !(us->quirks & (US_FL_SINGLE_LUN | US_FL_SCM_MULT_TARG))) {
        mutex_guard m(&us->device_lock);
        us->max_lun = (u8)ustor_bulk_max_lun(us);
        // us->max_lun is the highest LUN, host->max_lun a count: 8 becomes 9. Smaller values leave
        // the host's limit as it is.
        if (us->max_lun >= 8) host->max_lun = us->max_lun + 1u;
    }
    scsi_host_start_scan(host);
    clear_bit(scan_pending, &us->state);
}

// --- probe and disconnect -----------------------------------------------------------------------

static void ustor_release(ustor_device* us) {
    // Rebinding the interface makes the file again.
    if (us->truinst_created) device_remove_file(&us->usb_intf->dev, &ustor_truinst_attr);
    us->truinst_created = false;
    // Wakes the thread with an empty slot so that it leaves its command loop. Without this it
    // would go on waiting for a command and kthread_stop would not return.
    complete(&us->command_ready);
    // Once this returns the thread no longer uses the buffers and the URB freed below. The pointer
    // is null when the probe failed before the thread existed.
    if (us->ctrl_thread) kthread_stop(us->ctrl_thread);
    // Runs before the memory is freed, so that the callback can still release what the extra data
    // refers to.
    if (us->extra_release) us->extra_release(us->extra);
    kfree(us->extra);
    usb_free_urb(us->work_urb);
    kfree(us->setup);
    kfree(us->sense_buf);
    if (us->io_buffer) usb_free_coherent(us->usb_dev, 64, us->io_buffer, us->io_buffer_dma);
    usb_set_intfdata(us->usb_intf, nullptr);
    // Must come last: the device record lives inside the host's allocation and may go away with
    // this reference.
    scsi_host_drop_ref(us_to_host(us));
}

// A device row that overrides the command set or transport with the
// interface's own values needs no such entry: say so, so that the table can
// lose it.
static void ustor_check_overrides(ustor_device* us, const usb_id_entry* id, const unusual_dev* entry) {
    if (!id->idVendor && !id->idProduct) return;  // a class row
    // This flag marks rows whose override is needed even though it equals the descriptor's value.
    if (us->quirks & US_FL_NEED_OVERRIDE) return;
    const usb_interface_desc& d = us->usb_intf->cur_altsetting->desc;
    // USB_SC_DEVICE is not an override, so it does not count. A row that forces both values, of
    // which the interface already reports the same subclass alone, leads to the subclass wording.
    bool sc = entry->use_protocol != USB_SC_DEVICE && entry->use_protocol == d.bInterfaceSubClass;
    bool pr = entry->use_transport != USB_PR_DEVICE && entry->use_transport == d.bInterfaceProtocol;
    if (!sc && !pr) return;
    const usb_device_desc& dd = us->usb_dev->descriptor;
    dev_notice(&us->usb_intf->dev,
               "This device (%04x,%04x,%04x S %02x P %02x) has %s in unusual_devs.cpp (release \"%s\")\n"
               "   Please send a copy of this message to <orvex-usb@lists.orvex.invalid> and "
               "<orvex-usb-storage@lists.orvex.invalid>\n",
               usb_le16(&dd.idVendor), usb_le16(&dd.idProduct), usb_le16(&dd.bcdDevice), d.bInterfaceSubClass,
               d.bInterfaceProtocol,
               sc && pr ? "unneeded SubClass and Protocol entries" : sc ? "an unneeded SubClass entry"
                                                                  : "an unneeded Protocol entry",
               UTS_RELEASE);
}

// The host and its device record: identity, quirks, transport and
// command set.  On failure after the host exists it is released.
static int ustor_probe_setup(usb_interface* intf, const usb_id_entry* id, const unusual_dev* entry,
                             ustor_device** out) {
    dev_info(&intf->dev, "USB Mass Storage device detected\n");
    // The device record is allocated as the host's private data, so both have one lifetime.
    scsi_host* host = scsi_host_create(&ustor_host_template, sizeof(ustor_device));
    if (!host) {
        dev_warn(&intf->dev, "Unable to allocate the scsi host\n");
        return -ENOMEM;
    }
    host->max_cmd_len = 16;
    usb_device* udev = interface_to_usbdev(intf);
    // A controller that gives no limit of its own gets 128 segments.
    host->sg_tablesize = (u16)(udev->bus->sg_tablesize ? udev->bus->sg_tablesize : 128);
    ustor_device* us = host_to_us(host);
    // Set up before the first jump to bad, because ustor_release signals command_ready on every
    // path.
    mutex_init(&us->device_lock);
    init_completion(&us->command_ready);
    init_completion(&us->notify);
    init_waitqueue_head(&us->delay_wait);
    INIT_DELAYED_WORK(&us->scan_work, ustor_scan_work);
    us->usb_dev = udev;
    us->usb_intf = intf;
    us->intf_number = intf->cur_altsetting->desc.bInterfaceNumber;
    usb_set_intfdata(intf, us);
    int err = -ENOMEM;
    us->setup = (u8*)kmalloc(8, GFP_KERNEL);
    us->sense_buf = (u8*)kmalloc(SCSI_SENSE_BUFFERSIZE, GFP_KERNEL);
    us->io_buffer = (u8*)usb_alloc_coherent(udev, 64, GFP_KERNEL, &us->io_buffer_dma);
    if (!us->setup || !us->sense_buf || !us->io_buffer) goto bad;
    us->unusual_entry = entry;
    us->subclass = entry->use_protocol == USB_SC_DEVICE ? intf->cur_altsetting->desc.bInterfaceSubClass
                                                        : entry->use_protocol;
    us->protocol = entry->use_transport == USB_PR_DEVICE ? intf->cur_altsetting->desc.bInterfaceProtocol
                                                         : entry->use_transport;
    us->quirks = id->driver_info;
    // Runs before the IGNORE_DEVICE test, so the quirks parameter can make the driver ignore a
    // device or take one that the table ignores.
    ustor_adjust_quirks(udev, &us->quirks);
    if (us->quirks & US_FL_IGNORE_DEVICE) {
        dev_info(&intf->dev, "device ignored\n");
        err = -ENODEV;
        goto bad;
    }
    // At other speeds the flag is dropped, so it neither acts nor shows up in the message below.
    if (udev->speed != USB_SPEED_HIGH) us->quirks &= ~US_FL_GO_SLOW;
    if (us->quirks)
        dev_info(&intf->dev, "Quirks match for vid %04x pid %04x: %llx\n", usb_le16(&udev->descriptor.idVendor),
                 usb_le16(&udev->descriptor.idProduct), (unsigned long long)us->quirks);
    ustor_check_overrides(us, id, entry);
    switch (us->protocol) {
    case USB_PR_CB:
        us->transport_text = "Control/Bulk";
        us->transport = ustor_cb_transport;
        us->reset_transport = ustor_cb_reset;
        us->max_lun = 7;
        break;
    case USB_PR_CBI:
        us->transport_text = "Control/Bulk/Interrupt";
        us->transport = ustor_cb_transport;
        us->reset_transport = ustor_cb_reset;
        us->max_lun = 7;
        break;
    case USB_PR_BULK:
        // max_lun is not set here, since ustor_scan_work asks a Bulk-Only device for it later.
        us->transport_text = "Bulk";
        us->transport = ustor_bulk_transport;
        us->reset_transport = ustor_bulk_reset;
        break;
    // An unknown transport is no error yet: the pointer stays unset and ustor_probe_start refuses
    // the device. An unknown command set is handled the same way.
    default: break;
    }
    switch (us->subclass) {
    case USB_SC_RBC:
        us->protocol_text = "Reduced Block Commands (RBC)";
        us->protocol_handler = ustor_transparent_scsi_command;
        break;
    case USB_SC_8020:
    case USB_SC_QIC:
    case USB_SC_8070:
        us->protocol_text = us->subclass == USB_SC_8020 ? "8020i" : us->subclass == USB_SC_QIC ? "QIC-157" : "8070i";
        us->protocol_handler = ustor_pad12_command;
        // Overrides the 7 that the transport switch may just have stored, so this switch has to
        // come second.
        us->max_lun = 0;
        break;
    case USB_SC_UFI:
        us->protocol_text = "Uniform Floppy Interface (UFI)";
        us->protocol_handler = ustor_ufi_command;
        break;
    case USB_SC_SCSI:
        us->protocol_text = "Transparent SCSI";
        us->protocol_handler = ustor_transparent_scsi_command;
        break;
    default: break;
    }
    *out = us;
    return 0;
bad:
    ustor_release(us);
    return err;
}

// Pipes, the initialiser, the control thread, the host's registration and
// the delayed scan.  On failure the device is released.
static int ustor_probe_start(ustor_device* us) {
    usb_interface* intf = us->usb_intf;
    usb_device* udev = us->usb_dev;
    scsi_host* host = us_to_host(us);
    int err = -ENXIO;
    if (!us->transport || !us->protocol_handler) goto bad;
    // These devices use several target ids, so max_id is not reduced; elsewhere target 0 is the
    // only one.
    if (us->quirks & US_FL_SCM_MULT_TARG) {
        us->max_lun = 7;
        host->this_id = 7;
    } else {
        host->max_id = 1;
        if (us->transport == ustor_bulk_transport) host->no_scsi2_lun_in_cdb = 1;
    }
    // Comes after the line that sets 7 for SCM_MULT_TARG, so SINGLE_LUN wins when both flags are
    // set.
    if (us->quirks & US_FL_SINGLE_LUN) us->max_lun = 0;
    {
        usb_endpoint_desc *bin = nullptr, *bout = nullptr, *iin = nullptr;
        err = usb_find_common_endpoints(intf->cur_altsetting, &bin, &bout, &iin, nullptr);
        // The search also reports -ENXIO when just the interrupt endpoint is missing, which is
        // acceptable as long as both bulk endpoints were found.
        if (err && (err != -ENXIO || !bin || !bout)) goto bad;
        if (!bin || !bout) {
            err = -EINVAL;
            goto bad;
        }
        // CBI cannot work without an interrupt endpoint; the other transports can.
        if (!iin && us->protocol == USB_PR_CBI) {
            err = -EINVAL;
            goto bad;
        }
        us->send_ctrl_pipe = usb_sndctrlpipe(udev, 0);
        us->recv_ctrl_pipe = usb_rcvctrlpipe(udev, 0);
        us->send_bulk_pipe = usb_sndbulkpipe(udev, usb_endpoint_num(bout));
        us->recv_bulk_pipe = usb_rcvbulkpipe(udev, usb_endpoint_num(bin));
        if (iin) {
            us->recv_intr_pipe = usb_rcvintpipe(udev, usb_endpoint_num(iin));
            us->ep_interval = iin->bInterval;
        }
    }
    if (us->quirks & US_FL_INITIAL_READ10) set_bit(read10_retry_needed, &us->state);
    us->work_urb = usb_alloc_urb(0, GFP_KERNEL);
    err = -ENOMEM;
    if (!us->work_urb) goto bad;
    // The initialisers need the pipes and the URB set up above. No thread or registered host
    // exists yet, so nothing else sends commands meanwhile.
    if (us->unusual_entry->initfunction) {
        err = us->unusual_entry->initfunction(us);
        if (err) goto bad;
    }
    us->ctrl_thread = kthread_create(ustor_control_thread, us, "usb-storage");
    if (IS_ERR(us->ctrl_thread)) {
        err = (int)PTR_ERR(us->ctrl_thread);
        // Otherwise ustor_release would pass the error pointer to kthread_stop.
        us->ctrl_thread = nullptr;
        dev_warn(&intf->dev, "Unable to start control thread\n");
        goto bad;
    }
    // kthread_create leaves the thread asleep. It is started before the host is registered, so
    // that a command queued from then on is served.
    wake_up_process(us->ctrl_thread);
    snprintf(us->host_text, sizeof us->host_text, "usb-storage %s", dev_name(&intf->dev));
    err = scsi_host_register(host, &intf->dev, nullptr);
    if (err) {
        dev_warn(&intf->dev, "Unable to add the scsi host\n");
        goto bad;
    }
    set_bit(scan_pending, &us->state);
    // The probe returns without waiting for the scan. The delay is read here, so a new delay_use
    // value applies to devices probed later.
    queue_delayed_work(system_freezable_wq, &us->scan_work, msecs_to_jiffies(delay_use_ms));
    return 0;
bad:
    ustor_release(us);
    return err;
}

static int ustor_probe(usb_interface* intf, const usb_id_entry* id) {
    // A complete UAS setting belongs to the UAS driver.
    if (uas_device_suitable(intf, id, nullptr)) return -ENXIO;
    const unusual_dev* entry = &dynamic_entry;
    // The row number of the id is also the index of its entry. An id outside the table keeps
    // dynamic_entry.
    if (id >= usb_storage_ids && id < usb_storage_ids + usb_storage_id_count) entry = &unusual_devs[id - usb_storage_ids];
    ustor_device* us = nullptr;
    int err = ustor_probe_setup(intf, id, entry, &us);
    if (err) return err;
    // Both stages release the device themselves when they fail, so there is nothing to undo here.
    return ustor_probe_start(us);
}

static void ustor_disconnect(usb_interface* intf) {
    auto* us = (ustor_device*)usb_get_intfdata(intf);
    if (!us) return;
    scsi_host* host = us_to_host(us);
    // With the device already gone, new commands are failed at once with DID_NO_CONNECT. On a
    // plain unbind the flag waits until the host is unregistered, so commands sent on the way out
    // still reach the device.
    if (us->usb_dev->state == USB_STATE_NOTATTACHED) {
        set_bit(disconnecting, &us->state);
        wake_up(&us->delay_wait);
    }
    // Waits for a running scan to end, so that none is at work on the host while it is being
    // unregistered.
    cancel_delayed_work_sync(&us->scan_work);
    scsi_host_unregister(host);
    {
        spinlock_irqsave_guard g(host->host_lock);
        // Set under host_lock, which the abort path and the control thread also use when they look
        // at the command's state.
        set_bit(disconnecting, &us->state);
    }
    wake_up(&us->delay_wait);
    ustor_release(us);
}

// Returns with device_lock held, which keeps the control thread from starting a command during the
// reset. ustor_post_reset must follow to release it.
static int ustor_pre_reset(usb_interface* intf) {
    auto* us = (ustor_device*)usb_get_intfdata(intf);
    mutex_lock(&us->device_lock);
    return 0;
}

static int ustor_post_reset(usb_interface* intf) {
    auto* us = (ustor_device*)usb_get_intfdata(intf);
    // Reported before the lock is dropped, so the SCSI layer knows about the reset before the next
    // command runs.
    ustor_report_bus_reset(us);
    mutex_unlock(&us->device_lock);
    return 0;
}

// Ids may be added at run time because no_dynamic_id is 0; those are served through dynamic_entry.
// soft_unbind keeps the endpoints usable until ustor_disconnect has run, which its last commands
// on a plain unbind need.
static usb_iface_driver usb_storage_driver = {
    .name = "usb-storage",
    .probe = ustor_probe,
    .disconnect = ustor_disconnect,
    .pre_reset = ustor_pre_reset,
    .post_reset = ustor_post_reset,
    .id_table = usb_storage_ids,
    .no_dynamic_id = 0,
    .supports_autosuspend = 1,
    .soft_unbind = 1,
};

// The template has to be filled first, since registering the driver can probe devices that are
// already plugged in.
static int usb_storage_init() {
    ustor_host_template_init();
    return usb_register_driver(&usb_storage_driver, "usb_storage");
}
device_initcall(usb_storage_init);
