// "usbhid": the USB transport of the HID core.  It reads an interface's
// HID class and report descriptors, makes the HID device, and carries
// reports both ways: an interrupt-IN URB for input reports, an interrupt-OUT
// URB fed by a ring of output reports, and a control URB fed by a ring of
// GET_REPORT and SET_REPORT requests; transfer errors are retried with a
// growing delay, then a halted endpoint is cleared, and last the device is
// reset.
#include <orvex/delay.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/hid.h>
#include <orvex/init.h>
#include <orvex/jiffies.h>
#include <orvex/moduleparam.h>
#include <orvex/printk.h>
#include <orvex/slab.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>
#include <orvex/timer.h>
#include <orvex/usb.h>
#include <orvex/usb_hcd.h>

// Binds to USB interfaces of the HID class and acts as the HID core's transport. Probe creates the
// device and its state, parse fetches the report descriptor, start allocates buffers and URBs, and
// open begins input polling. usbhid_request queues a report in one of two rings; a submit helper
// sends the slot at take, and the completion handler moves take on and sends the next. Input
// errors lead from in_complete through io_error to a timer and finally to the recovery work. The
// rings are filled and emptied under the spinlock, state bits change atomically, and io_mutex
// keeps start, stop, open and close apart.
#define HID_CONTROL_FIFO_SIZE 256
#define HID_OUTPUT_FIFO_SIZE 64

// State bits.
enum {
    // These are bit numbers, not masks: HID_IN_RUNNING = 3 stands for 1 << 3 = 8. HID_IN_POLLING
    // says that input is wanted, HID_IN_RUNNING that the URB is submitted; start_in brings the
    // second in line with the first.
    HID_CTRL_RUNNING = 1, HID_OUT_RUNNING = 2, HID_IN_RUNNING = 3, HID_RESET_PENDING = 4, HID_CLEAR_HALT = 6,
    HID_DISCONNECTED = 7, HID_STARTED = 8, HID_NO_BANDWIDTH = 11, HID_RESUME_RUNNING = 12, HID_OPENED = 13,
    HID_IN_POLLING = 14,
};

namespace {

unsigned hid_mousepoll_interval, hid_jspoll_interval, hid_kbpoll_interval, ignoreled;
module_param_named_prefix("usbhid", mousepoll, hid_mousepoll_interval, uint, 0644);
module_param_named_prefix("usbhid", jspoll, hid_jspoll_interval, uint, 0644);
module_param_named_prefix("usbhid", kbpoll, hid_kbpoll_interval, uint, 0644);
module_param_named_prefix("usbhid", ignoreled, ignoreled, uint, 0644);
// Holds up to four entries from the command line; hid_usb_init passes on as many as quirks_count
// says.
char* quirks_param[4];
unsigned quirks_count;
const param_array_desc quirks_desc = {4, sizeof(char*), &quirks_count, &param_ops_charp, quirks_param};
define_param_entry(usbhid_quirks, "usbhid.quirks", &param_array_ops, &quirks_desc, 0444, -1, 0);

// A queued control request. For a SET_REPORT the slot owns prepared, the bytes as they were when
// the request was queued, until submit_ctrl has copied them. For a GET_REPORT it is null.
struct ctrl_slot {
    u8 direction;
    hid_report_rec* report;
    u8* prepared;
};
struct out_slot {
    hid_report_rec* report;
    u8* prepared;
};

// One per bound interface, allocated zeroed in probe and reached through transport_data. Each URB
// has one buffer of buffer_size bytes that is reused for each transfer, so only one transfer per
// direction can be under way.
struct usbhid_state {
    hid_dev* hdev;
    usb_interface* iface;
    int iface_number;
    unsigned buffer_size;
    urb* in_urb;
    u8* in_buffer;
    dma_addr_t in_dma;
    urb* ctrl_urb;
    u8* setup_packet;
    ctrl_slot ctrl_ring[HID_CONTROL_FIFO_SIZE];
    // With 256 slots a u8 index wraps from 255 to 0 by itself, so the code just increments it.
    // Another ring size would need an explicit modulo, as the output ring has.
    u8 ctrl_put, ctrl_take;
    u8* ctrl_buffer;
    dma_addr_t ctrl_dma;
    unsigned long ctrl_stamp;
    urb* out_urb;
    out_slot out_ring[HID_OUTPUT_FIFO_SIZE];
    u8 out_put, out_take;
    u8* out_buffer;
    dma_addr_t out_dma;
    unsigned long out_stamp;
    mutex io_mutex;
    unsigned long state_bits;
    wheel_timer backoff_timer;
    // The time after which io_error stops retrying and asks for a device reset.
    unsigned long backoff_deadline;
    unsigned backoff_ms;
    work_item recovery_work;
    waitqueue_head wait;
    spinlock_t lock;
};

usbhid_state* state_of(hid_dev* d) { return (usbhid_state*)d->transport_data; }

bool test_state(usbhid_state* s, int bit) { return s->state_bits & (1ul << bit); }
void set_state(usbhid_state* s, int bit) { __atomic_fetch_or(&s->state_bits, 1ul << bit, __ATOMIC_SEQ_CST); }
void clear_state(usbhid_state* s, int bit) { __atomic_fetch_and(&s->state_bits, ~(1ul << bit), __ATOMIC_SEQ_CST); }
// Returns whether the bit was already set. Setting and testing are one atomic step, so of several
// callers only one sees it clear.
bool test_and_set_state(usbhid_state* s, int bit) {
    return __atomic_fetch_or(&s->state_bits, 1ul << bit, __ATOMIC_SEQ_CST) & (1ul << bit);
}

// Bytes on the wire: bits rounded up, plus one byte for a nonzero id. A 9-bit report with id 1
// takes (9 + 7) / 8 + 1 = 3 bytes.
unsigned wire_len(const hid_report_rec* r) { return (r->size + 7) / 8 + (r->id > 0); }

// The duration goes into the high byte of the value and the report id into the low byte.
int set_idle(usb_device* dev, int ifnum, int report, int idle) {
    return usb_control_msg(dev, usb_sndctrlpipe(dev, 0), HID_REQ_SET_IDLE, 0x21, (u16)(idle << 8 | report),
                           (u16)ifnum, nullptr, 0, 5000);
}

// Asks up to four times until the whole descriptor arrives. Otherwise the last result is returned,
// which may be an error or a short length.
int get_class_descriptor(usb_device* dev, int ifnum, u8* buf, unsigned size) {
    // After a short answer the missing tail reads as zeros, not as old heap contents.
    memset(buf, 0, size);
    int result = 0;
    for (int retries = 4; retries; --retries) {
        result = usb_control_msg(dev, usb_rcvctrlpipe(dev, 0), 6, 0x81, 0x2200, (u16)ifnum, buf, (u16)size, 5000);
        if (result >= (int)size) break;
    }
    return result;
}

// Submits the input URB if input is wanted and it is not already out. A return of 0 also covers
// having nothing to do, so callers treat only a nonzero value as an error. It takes no lock
// itself.
int start_in(usbhid_state* s) {
    if (!test_state(s, HID_IN_POLLING) || test_state(s, HID_DISCONNECTED)) return 0;
    // The timer, the recovery work and open can all arrive here; the atomic test lets only one of
    // them submit the URB.
    if (test_and_set_state(s, HID_IN_RUNNING)) return 0;
    int rc = usb_submit_urb(s->in_urb, GFP_ATOMIC);
    if (rc) {
        clear_state(s, HID_IN_RUNNING);
        // Lack of bus bandwidth is remembered because a device reset would not cure it: io_error
        // then goes on retrying by timer.
        if (rc == -ENOSPC) set_state(s, HID_NO_BANDWIDTH);
    } else {
        clear_state(s, HID_NO_BANDWIDTH);
    }
    return rc;
}

// Plans the next step after an input error. Delays run 13, 26, 52 and 104 ms and then stay at 104.
// Once the deadline, 1000 ticks after the first error, has passed, the recovery work is scheduled
// with a reset pending. It takes the spinlock, so callers must not hold it.
void io_error(usbhid_state* s) {
    spinlock_irqsave_guard g(&s->lock);
    if (test_state(s, HID_DISCONNECTED)) return;
    // An error that comes more than 500 ticks after the deadline belongs to a new series, so the
    // delay starts again at 13.
    if (time_after(jiffies, s->backoff_deadline + 500)) s->backoff_ms = 0;
    if (!s->backoff_ms) {
        s->backoff_ms = 13;
        s->backoff_deadline = jiffies + 1000;
    } else if (s->backoff_ms < 100) {
        s->backoff_ms *= 2;
    }
    // If a reset is already pending or bandwidth is short, the timer is set again instead.
    if (time_after(jiffies, s->backoff_deadline) && !test_state(s, HID_NO_BANDWIDTH) &&
        !test_and_set_state(s, HID_RESET_PENDING)) {
        schedule_work(&s->recovery_work);
        return;
    }
    mod_timer(&s->backoff_timer, jiffies + s->backoff_ms);
}

void backoff_fired(wheel_timer* t) {
    usbhid_state* s = container_of(t, usbhid_state, backoff_timer);
    // A failed restart counts as another error and lengthens the delay.
    if (start_in(s)) io_error(s);
}

// Runs as a work item because clearing a halt waits for the device. It tries the mild cure first
// and goes on to a reset only if that fails or one was already asked for.
void recovery(work_item* w) {
    usbhid_state* s = container_of(w, usbhid_state, recovery_work);
    usb_device* dev = interface_to_usbdev(s->iface);
    if (test_state(s, HID_CLEAR_HALT)) {
        int rc = usb_clear_halt(dev, s->in_urb->pipe);
        clear_state(s, HID_CLEAR_HALT);
        if (!rc) {
            start_in(s);
        } else {
            // Setting the bit makes the test below succeed in the same run, so a failed clear
            // leads directly to the reset.
            set_state(s, HID_RESET_PENDING);
        }
    }
    if (test_state(s, HID_RESET_PENDING)) {
        dev_info(&s->iface->dev, "resetting the device after input errors\n");
        usb_queue_reset_device(s->iface);
    }
}

// Handles the end of an input transfer. On success the report is passed on and the same URB is
// submitted again, which keeps HID_IN_RUNNING set. The error branches clear that bit first, since
// start_in does nothing while it is set.
void in_complete(urb* u) {
    usbhid_state* s = (usbhid_state*)u->context;
    hid_dev* d = s->hdev;
    switch (u->status) {
    case 0:
        s->backoff_ms = 0;
        // With HID_QUIRK_ALWAYS_POLL the URB runs while nobody has the device open, and right
        // after an open the reports may be stale. In both cases the data is dropped but polling
        // goes on.
        if (test_state(s, HID_OPENED) && !test_state(s, HID_RESUME_RUNNING))
            hid_input_report_sized(d, HID_INPUT_REPORT, (u8*)u->transfer_buffer, u->transfer_buffer_length,
                                   u->actual_length, 1);
        break;
    case -EPIPE:
        // A stalled endpoint does not recover through another submit; the recovery work has to
        // clear the halt first.
        clear_state(s, HID_IN_RUNNING);
        set_state(s, HID_CLEAR_HALT);
        schedule_work(&s->recovery_work);
        return;
    case -ECONNRESET:
    case -ENOENT:
    case -ESHUTDOWN:
        // The URB was unlinked or the device is gone, so nothing is retried.
        clear_state(s, HID_IN_RUNNING);
        return;
    case -EILSEQ:
    case -EPROTO:
    case -ETIME:
    case -ETIMEDOUT:
        clear_state(s, HID_IN_RUNNING);
        io_error(s);
        return;
    default:
        // An unknown status is only logged, and the URB is submitted again below.
        dev_warn(&s->iface->dev, "input irq status %d received\n", u->status);
        break;
    }
    int rc = usb_submit_urb(u, GFP_ATOMIC);
    if (rc) {
        clear_state(s, HID_IN_RUNNING);
        // After -EPERM the URB just stays stopped, with no message and no retry.
        if (rc != -EPERM) {
            usb_device* dev = interface_to_usbdev(s->iface);
            dev_err(&s->iface->dev, "can't resubmit intr, %s-%s/input%d, status %d\n", dev->bus->bus_name,
                    dev->devpath, s->iface_number, rc);
            io_error(s);
        }
    }
}

// Sends the request at ctrl_take through the single control URB. It leaves ctrl_take alone: a slot
// whose submit fails stays at the head of the ring for the next restart. Called with the spinlock
// held.
int submit_ctrl(usbhid_state* s) {
    ctrl_slot* slot = &s->ctrl_ring[s->ctrl_take];
    hid_report_rec* report = slot->report;
    usb_device* dev = interface_to_usbdev(s->iface);
    unsigned len = wire_len(report);
    if (slot->direction == USB_DIR_OUT) {
        s->ctrl_urb->pipe = usb_sndctrlpipe(dev, 0);
        // The bytes are copied once and then freed. If the submit below fails, a later try finds
        // prepared null and sends what is still in ctrl_buffer.
        if (slot->prepared) {
            memcpy(s->ctrl_buffer, slot->prepared, len);
            kfree(slot->prepared);
            slot->prepared = nullptr;
        }
        s->ctrl_urb->transfer_buffer_length = len;
    } else {
        unsigned maxp = usb_endpoint_maxp(&dev->ep0.desc);
        unsigned padded = len ? len : 1;
        // A read is rounded up to whole packets: a 10-byte report on an endpoint with 8-byte
        // packets asks for 16 bytes. The buffer size is the upper limit.
        if (maxp) padded = (padded + maxp - 1) / maxp * maxp;
        if (padded > s->buffer_size) padded = s->buffer_size;
        s->ctrl_urb->pipe = usb_rcvctrlpipe(dev, 0);
        s->ctrl_urb->transfer_buffer_length = padded;
        len = padded;
    }
    // The setup packet is written byte by byte, low byte first, so the result does not depend on
    // the byte order of the machine.
    u8* sp = s->setup_packet;
    sp[0] = slot->direction == USB_DIR_OUT ? 0x21 : 0xa1;
    sp[1] = slot->direction == USB_DIR_OUT ? HID_REQ_SET_REPORT : HID_REQ_GET_REPORT;
    // Report types count from 0 in this code but from 1 on the wire: type 0 with id 5 gives
    // 0x0105.
    u16 value = (u16)(((report->type + 1) << 8) | report->id);
    sp[2] = (u8)value;
    sp[3] = (u8)(value >> 8);
    sp[4] = (u8)s->iface_number;
    sp[5] = (u8)(s->iface_number >> 8);
    sp[6] = (u8)len;
    sp[7] = (u8)(len >> 8);
    int rc = usb_submit_urb(s->ctrl_urb, GFP_ATOMIC);
    if (rc) {
        dev_err(&s->iface->dev, "usb_submit_urb(ctrl) failed: %d\n", rc);
        return rc;
    }
    s->ctrl_stamp = jiffies;
    return 0;
}

// The output twin of submit_ctrl. The pipe was fixed when the URB was filled in usbhid_start, so
// only the length and the bytes change.
int submit_out(usbhid_state* s) {
    out_slot* slot = &s->out_ring[s->out_take];
    unsigned len = wire_len(slot->report);
    s->out_urb->transfer_buffer_length = len;
    if (slot->prepared) {
        memcpy(s->out_buffer, slot->prepared, len);
        kfree(slot->prepared);
        slot->prepared = nullptr;
    }
    int rc = usb_submit_urb(s->out_urb, GFP_ATOMIC);
    if (rc) {
        dev_err(&s->iface->dev, "usb_submit_urb(out) failed: %d\n", rc);
        return rc;
    }
    s->out_stamp = jiffies;
    return 0;
}

// Starts an idle ring; called with the spinlock held. During a reset it does nothing and the
// requests wait until usbhid_post_reset calls it again.
void restart_ctrl(usbhid_state* s) {
    if (test_state(s, HID_RESET_PENDING) || s->ctrl_put == s->ctrl_take) return;
    set_state(s, HID_CTRL_RUNNING);
    // The bit is set before the submit and taken back on failure. usbhid_wait sleeps on it, hence
    // the wakeup.
    if (submit_ctrl(s)) clear_state(s, HID_CTRL_RUNNING);
    wake_up(&s->wait);
}

void restart_out(usbhid_state* s) {
    if (test_state(s, HID_RESET_PENDING) || s->out_put == s->out_take) return;
    set_state(s, HID_OUT_RUNNING);
    if (submit_out(s)) clear_state(s, HID_OUT_RUNNING);
    wake_up(&s->wait);
}

// Emptying a ring frees the bytes its waiting reports still own.
void drain_ctrl(usbhid_state* s) {
    while (s->ctrl_take != s->ctrl_put) {
        kfree(s->ctrl_ring[s->ctrl_take].prepared);
        s->ctrl_ring[s->ctrl_take].prepared = nullptr;
        s->ctrl_take++;
    }
}

void drain_out(usbhid_state* s) {
    while (s->out_take != s->out_put) {
        kfree(s->out_ring[s->out_take].prepared);
        s->out_ring[s->out_take].prepared = nullptr;
        s->out_take = (u8)((s->out_take + 1) % HID_OUTPUT_FIFO_SIZE);
    }
}

// Finishes the request at ctrl_take and sends the next. HID_CTRL_RUNNING stays set from one
// request to the next and is cleared only when the ring is empty or a submit fails.
void ctrl_complete(urb* u) {
    usbhid_state* s = (usbhid_state*)u->context;
    bool emptied = false;
    spinlock_irqsave_guard g(&s->lock);
    switch (u->status) {
    case 0:
        if (s->ctrl_ring[s->ctrl_take].direction == USB_DIR_IN) {
            // The report is passed on without the lock because its handling may queue a new
            // request, and usbhid_request takes the same lock.
            spin_unlock(&s->lock);
            hid_input_report_sized(s->hdev, s->ctrl_ring[s->ctrl_take].report->type, (u8*)u->transfer_buffer,
                                   u->transfer_buffer_length, u->actual_length, 0);
            spin_lock(&s->lock);
        }
        break;
    case -ESHUTDOWN:
        // The device is gone, so the waiting requests are dropped. emptied then stops the code
        // below from advancing past the end.
        drain_ctrl(s);
        emptied = true;
        break;
    case -EPROTO: case -EILSEQ: case -ECONNRESET: case -ENOENT: case -EPIPE: break;
    default: dev_warn(&s->iface->dev, "ctrl urb status %d received\n", u->status);
    }
    if (!emptied && s->ctrl_put != s->ctrl_take) {
        // Failed requests are advanced over as well, so one bad transfer does not block those
        // behind it.
        s->ctrl_take++;
        if (s->ctrl_put != s->ctrl_take && !submit_ctrl(s)) return;
    }
    clear_state(s, HID_CTRL_RUNNING);
    wake_up(&s->wait);
}

void out_complete(urb* u) {
    usbhid_state* s = (usbhid_state*)u->context;
    bool emptied = false;
    spinlock_irqsave_guard g(&s->lock);
    switch (u->status) {
    case -ESHUTDOWN:
        drain_out(s);
        emptied = true;
        break;
    case 0: case -ENOENT: case -ECONNRESET: case -EILSEQ: case -EPROTO: break;
    default: dev_warn(&s->iface->dev, "output irq status %d received\n", u->status);
    }
    if (!emptied && s->out_put != s->out_take) {
        s->out_take = (u8)((s->out_take + 1) % HID_OUTPUT_FIFO_SIZE);
        // The early return keeps HID_OUT_RUNNING set, because the next report is already on its
        // way.
        if (s->out_put != s->out_take && !submit_out(s)) return;
    }
    clear_state(s, HID_OUT_RUNNING);
    wake_up(&s->wait);
}

// The stuck-transfer rule: a transfer running for more than 5 s is unlinked
// when the next request comes.
void unstick(usbhid_state* s, urb* u, int running_bit, unsigned long stamp) {
    if (!time_after(jiffies, stamp + 5000)) return;
    // Blocking the URB keeps its completion handler from submitting the next request while it is
    // being unlinked. The lock is released around the unlink because that handler takes it.
    // Callers test the running bit again afterwards and restart the ring.
    usb_urb_block(u);
    spin_unlock(&s->lock);
    usb_unlink_urb(u);
    spin_lock(&s->lock);
    usb_unpoison_urb(u);
    (void)running_bit;
}

// Queues a report and returns without waiting; failures are only logged. Output reports use the
// interrupt-OUT ring if the interface has that endpoint, and everything else goes through the
// control ring. Safe in atomic context as far as allocation goes: it uses GFP_ATOMIC.
void usbhid_request(hid_dev* d, hid_report_rec* report, int reqtype) {
    usbhid_state* s = state_of(d);
    u8 dir;
    if (reqtype == HID_REQ_GET_REPORT) dir = USB_DIR_IN;
    else if (reqtype == HID_REQ_SET_REPORT) dir = USB_DIR_OUT;
    else return;
    spinlock_irqsave_guard g(&s->lock);
    // Reads are silently left out for devices marked NOGET, and nothing is queued after a
    // disconnect.
    if (((d->quirks & HID_QUIRK_NOGET) && dir == USB_DIR_IN) || test_state(s, HID_DISCONNECTED)) return;
    if (s->out_urb && dir == USB_DIR_OUT && report->type == HID_OUTPUT_REPORT) {
        // One slot stays free, so 63 reports fit. With out_put 63 and out_take 0, (63 + 1) % 64 =
        // 0 means full.
        if ((s->out_put + 1) % HID_OUTPUT_FIFO_SIZE == s->out_take) {
            dev_warn(&d->dev, "output queue full\n");
            return;
        }
        u8* prepared = hid_alloc_report_buf(report, GFP_ATOMIC);
        if (!prepared) {
            dev_warn(&d->dev, "output queueing failed\n");
            return;
        }
        // The field values are turned into bytes now, so a later change to the report does not
        // alter what is already queued.
        hid_build_output_report(report, prepared);
        s->out_ring[s->out_put].report = report;
        s->out_ring[s->out_put].prepared = prepared;
        s->out_put = (u8)((s->out_put + 1) % HID_OUTPUT_FIFO_SIZE);
        if (!test_state(s, HID_OUT_RUNNING)) {
            restart_out(s);
        } else {
            // A transfer under way normally picks up the new slot when it completes. Only one that
            // has run too long is unlinked, and then the ring may need a fresh start.
            unstick(s, s->out_urb, HID_OUT_RUNNING, s->out_stamp);
            if (!test_state(s, HID_OUT_RUNNING)) restart_out(s);
        }
        return;
    }
    // The cast makes the sum wrap like the index: 255 + 1 becomes 0. Without it the value 256
    // would never equal a u8, and a full ring would look free.
    if ((u8)(s->ctrl_put + 1) == s->ctrl_take) {
        dev_warn(&d->dev, "control queue full\n");
        return;
    }
    u8* prepared = nullptr;
    if (dir == USB_DIR_OUT) {
        prepared = hid_alloc_report_buf(report, GFP_ATOMIC);
        if (!prepared) {
            dev_warn(&d->dev, "control queueing failed\n");
            return;
        }
        hid_build_output_report(report, prepared);
    }
    s->ctrl_ring[s->ctrl_put] = {dir, report, prepared};
    s->ctrl_put++;
    if (!test_state(s, HID_CTRL_RUNNING)) {
        restart_ctrl(s);
    } else {
        unstick(s, s->ctrl_urb, HID_CTRL_RUNNING, s->ctrl_stamp);
        if (!test_state(s, HID_CTRL_RUNNING)) restart_ctrl(s);
    }
}

// Waits until neither ring has a transfer running, for at most 10000 ticks, and returns -1 after
// that.
int usbhid_wait(hid_dev* d) {
    usbhid_state* s = state_of(d);
    if (!wait_event_timeout(s->wait, !test_state(s, HID_CTRL_RUNNING) && !test_state(s, HID_OUT_RUNNING), 10000))
        return -1;
    return 0;
}

// Reads the HID class descriptor, then fetches the report descriptor it announces and hands that
// to the HID core. The quirks are merged into the device only when all of this has worked.
int usbhid_parse(hid_dev* d) {
    usbhid_state* s = state_of(d);
    usb_interface* intf = s->iface;
    usb_altsetting_rec* alt = intf->cur_altsetting;
    usb_device* dev = interface_to_usbdev(intf);
    // Looked up before d->version is overwritten below, since some quirk rules depend on the
    // version that probe took from the device descriptor.
    unsigned quirks = hid_quirks_for(d);
    if (quirks & HID_QUIRK_IGNORE) return -ENODEV;
    if (alt->desc.bInterfaceSubClass == 1 &&
        (alt->desc.bInterfaceProtocol == 1 || alt->desc.bInterfaceProtocol == 2))
        quirks |= HID_QUIRK_NOGET;
    u8* hdesc = nullptr;
    // The class descriptor may follow the interface descriptor or the first endpoint. Both places
    // are searched before giving up, and at least 9 bytes are required.
    if (usb_find_extra_descriptor(alt->extra, (unsigned)alt->extralen, 0x21, (void**)&hdesc, 9) &&
        (!alt->desc.bNumEndpoints ||
         usb_find_extra_descriptor(alt->endpoint[0].extra, (unsigned)alt->endpoint[0].extralen, 0x21,
                                   (void**)&hdesc, 9)))
        return -ENODEV;
    unsigned blen = hdesc[0], num = hdesc[5];
    // A descriptor with num entries is 9 + 3 * (num - 1) bytes long. If the two disagree, the
    // length wins: 12 bytes mean (12 - 9) / 3 + 1 = 2 entries.
    if (!num || blen != 9 + 3 * (num - 1)) {
        if (blen < 9) return -EINVAL;
        dev_warn(&intf->dev, "fixing wrong optional hid class descriptors count\n");
        num = (blen - 9) / 3 + 1;
    }
    d->version = (u32)(hdesc[2] | hdesc[3] << 8);
    d->country = hdesc[4];
    unsigned rsize = (unsigned)(hdesc[7] | hdesc[8] << 8);
    if (hdesc[6] != 0x22 || !rsize || rsize > HID_MAX_DESCRIPTOR_SIZE) {
        return -EINVAL;
    }
    u8* rdesc = (u8*)kmalloc(rsize, GFP_KERNEL);
    if (!rdesc) return -ENOMEM;
    // The result is ignored, so a device that refuses the request is still set up.
    set_idle(dev, s->iface_number, 0, 0);
    int ret = get_class_descriptor(dev, s->iface_number, rdesc, rsize);
    if (ret < 0) {
        kfree(rdesc);
        return ret;
    }
    ret = hid_parse_report(d, rdesc, rsize);
    // The local copy is freed on success and failure alike, before the result is examined.
    kfree(rdesc);
    if (ret) return ret;
    if (num > 1) dev_warn(&intf->dev, "%u unsupported optional hid class descriptors\n", num - 1);
    d->quirks |= quirks;
    return 0;
}

// Length in bytes of the longest report of one type. A 9-bit report with ids takes (8 >> 3) + 1 +
// 1 = 3. An empty list gives 0.
unsigned report_dir_max(hid_dev* d, unsigned type) {
    unsigned max = 0;
    hid_report_rec* r;
    list_for_each_entry(r, &d->report_dirs[type].report_list, list) {
        unsigned len = ((r->size - 1) >> 3) + 1 + d->report_dirs[type].has_ids;
        if (len > max) max = len;
    }
    return max;
}

// Works on a partly allocated set too: missing buffers are skipped, and the pointers are cleared
// so that a second call does nothing.
void free_buffers(usbhid_state* s) {
    usb_device* dev = interface_to_usbdev(s->iface);
    if (s->in_buffer) usb_free_coherent(dev, s->buffer_size, s->in_buffer, s->in_dma);
    if (s->out_buffer) usb_free_coherent(dev, s->buffer_size, s->out_buffer, s->out_dma);
    if (s->ctrl_buffer) usb_free_coherent(dev, s->buffer_size, s->ctrl_buffer, s->ctrl_dma);
    kfree(s->setup_packet);
    s->in_buffer = s->out_buffer = s->ctrl_buffer = s->setup_packet = nullptr;
}

void free_urbs(usbhid_state* s) {
    usb_free_urb(s->in_urb);
    usb_free_urb(s->out_urb);
    usb_free_urb(s->ctrl_urb);
    s->in_urb = s->out_urb = s->ctrl_urb = nullptr;
}

// Sizes and allocates the buffers, then creates one URB for the first interrupt endpoint of each
// direction and one for control. Input polling starts here only with HID_QUIRK_ALWAYS_POLL;
// otherwise usbhid_open does it. A failure releases all that was allocated.
int usbhid_start(hid_dev* d) {
    usbhid_state* s = state_of(d);
    usb_interface* intf = s->iface;
    usb_altsetting_rec* alt = intf->cur_altsetting;
    usb_device* dev = interface_to_usbdev(intf);
    mutex_lock(&s->io_mutex);
    // usbhid_stop leaves this bit set, and while it is set start_in and usbhid_request do nothing.
    clear_state(s, HID_DISCONNECTED);
    unsigned bsize = 0;
    for (unsigned t = 0; t < HID_REPORT_TYPES; t++) {
        unsigned m = report_dir_max(d, t);
        if (m > bsize) bsize = m;
    }
    // All three buffers share one size, the longest report of any type, kept between 64 bytes and
    // HID_MAX_BUFFER_SIZE.
    s->buffer_size = bsize < 64 ? 64 : bsize > HID_MAX_BUFFER_SIZE ? HID_MAX_BUFFER_SIZE : bsize;
    unsigned insize = report_dir_max(d, HID_INPUT_REPORT);
    if (insize > HID_MAX_BUFFER_SIZE) insize = HID_MAX_BUFFER_SIZE;
    int ret = -ENOMEM;
    s->in_buffer = (u8*)usb_alloc_coherent(dev, s->buffer_size, GFP_KERNEL, &s->in_dma);
    s->out_buffer = (u8*)usb_alloc_coherent(dev, s->buffer_size, GFP_KERNEL, &s->out_dma);
    s->ctrl_buffer = (u8*)usb_alloc_coherent(dev, s->buffer_size, GFP_KERNEL, &s->ctrl_dma);
    s->setup_packet = (u8*)kzalloc(8, GFP_KERNEL);
    if (!s->in_buffer || !s->out_buffer || !s->ctrl_buffer || !s->setup_packet) goto fail;
    for (unsigned n = 0; n < alt->desc.bNumEndpoints; n++) {
        usb_endpoint_desc* ep = &alt->endpoint[n].desc;
        if (usb_endpoint_type(ep) != USB_ENDPOINT_XFER_INT) continue;
        unsigned interval = ep->bInterval;
        if ((d->quirks & HID_QUIRK_FULLSPEED_INTERVAL) && dev->speed == USB_SPEED_HIGH) {
            // The quirk is for high-speed devices that give the interval in milliseconds, while
            // high speed expects an exponent. For 10 ms, 10 * 8 | 1 = 81 needs 7 bits, so the
            // result is 7, which becomes 1 << 6 = 64 microframes or 8 ms below.
            unsigned fixed = 32 - (unsigned)__builtin_clz(interval * 8 | 1);
            dev_info(&d->dev, "%s: Fixing fullspeed to highspeed interval: %d -> %d\n", d->name, (int)interval,
                     (int)fixed);
            interval = fixed;
        }
        // The first collection decides what kind of device this is for the poll parameters. A
        // parameter of 0 leaves the endpoint's own interval in place.
        unsigned first_usage = d->collection_count ? d->collections[0].usage : 0;
        if (first_usage == HID_GD_JOYSTICK && hid_jspoll_interval) interval = hid_jspoll_interval;
        if (first_usage == HID_GD_KEYBOARD && hid_kbpoll_interval) interval = hid_kbpoll_interval;
        if (first_usage == HID_GD_MOUSE && hid_mousepoll_interval) interval = hid_mousepoll_interval;
        if (dev->speed == USB_SPEED_HIGH) {
            // Clamped to 1..16 first, so the shift stays between 0 and 15. An interval of 4
            // becomes 1 << 3 = 8. A value from a poll parameter is converted the same way.
            unsigned n2 = interval < 1 ? 1 : interval > 16 ? 16 : interval;
            interval = 1u << (n2 - 1);
        }
        if (usb_endpoint_dir_in(ep)) {
            // Only the first interrupt endpoint of each direction is used; further ones are
            // skipped.
            if (s->in_urb) continue;
            s->in_urb = usb_alloc_urb(0, GFP_KERNEL);
            if (!s->in_urb) goto fail;
            usb_fill_int_urb(s->in_urb, dev, usb_rcvintpipe(dev, usb_endpoint_num(ep)), s->in_buffer, insize,
                             in_complete, s, (int)interval);
            s->in_urb->transfer_dma = s->in_dma;
            // The buffer already has a DMA address from usb_alloc_coherent, and this flag says to
            // use it.
            s->in_urb->transfer_flags |= URB_CALLER_DMA;
        } else {
            if (s->out_urb) continue;
            s->out_urb = usb_alloc_urb(0, GFP_KERNEL);
            if (!s->out_urb) goto fail;
            // The length of 0 is filled in by submit_out for each report. The same holds for the
            // control URB's pipe and length, which submit_ctrl sets.
            usb_fill_int_urb(s->out_urb, dev, usb_sndintpipe(dev, usb_endpoint_num(ep)), s->out_buffer, 0,
                             out_complete, s, (int)interval);
            s->out_urb->transfer_dma = s->out_dma;
            s->out_urb->transfer_flags |= URB_CALLER_DMA;
        }
    }
    s->ctrl_urb = usb_alloc_urb(0, GFP_KERNEL);
    if (!s->ctrl_urb) goto fail;
    usb_fill_control_urb(s->ctrl_urb, dev, 0, s->setup_packet, s->ctrl_buffer, 1, ctrl_complete, s);
    s->ctrl_urb->transfer_dma = s->ctrl_dma;
    s->ctrl_urb->transfer_flags |= URB_CALLER_DMA;
    set_state(s, HID_STARTED);
    if (d->quirks & HID_QUIRK_ALWAYS_POLL) {
        set_state(s, HID_IN_POLLING);
        intf->needs_remote_wakeup = 1;
        int rc = start_in(s);
        // Not fatal: the device is still started without running input.
        if (rc) dev_err(&d->dev, "failed to start in urb: %d\n", rc);
    }
    // A boot keyboard gets its first LED usage, 0x00080001, switched off, so the light agrees with
    // a known state from the start.
    if (alt->desc.bInterfaceSubClass == 1 && alt->desc.bInterfaceProtocol == 1) {
        hid_report_rec* r;
        hid_field_rec* numlock = nullptr;
        unsigned index = 0;
        list_for_each_entry(r, &d->report_dirs[HID_OUTPUT_REPORT].report_list, list) {
            // The inner break leaves only the usage loop; the !numlock condition ends the field
            // loop, and the test after it ends the walk over the reports.
            for (unsigned i = 0; i < r->field_count && !numlock; i++)
                for (unsigned j = 0; j < r->fields[i]->usage_count; j++)
                    if (r->fields[i]->usages[j].usage == 0x00080001u) {
                        numlock = r->fields[i];
                        index = j;
                        break;
                    }
            if (numlock) break;
        }
        if (numlock) {
            hid_store_field_value(numlock, index, 0);
            usbhid_request(d, numlock->report, HID_REQ_SET_REPORT);
        }
    }
    mutex_unlock(&s->io_mutex);
    return 0;
fail:
    free_urbs(s);
    free_buffers(s);
    mutex_unlock(&s->io_mutex);
    return ret;
}

// Ends all traffic and frees what usbhid_start allocated. New work is blocked first, then running
// transfers, the timer and the recovery work are ended, and only then is the memory released.
void usbhid_stop(hid_dev* d) {
    usbhid_state* s = state_of(d);
    if (d->quirks & HID_QUIRK_ALWAYS_POLL) {
        clear_state(s, HID_IN_POLLING);
        s->iface->needs_remote_wakeup = 0;
    }
    mutex_lock(&s->io_mutex);
    clear_state(s, HID_STARTED);
    {
        spinlock_irqsave_guard g(&s->lock);
        // Set under the lock together with emptying the rings, so usbhid_request cannot add a
        // report afterwards.
        set_state(s, HID_DISCONNECTED);
        drain_ctrl(s);
        drain_out(s);
    }
    usb_kill_urb(s->in_urb);
    usb_kill_urb(s->out_urb);
    usb_kill_urb(s->ctrl_urb);
    // These two can submit the input URB, so they have to be finished before the URBs are freed.
    timer_delete_sync(&s->backoff_timer);
    cancel_work_sync(&s->recovery_work);
    d->listeners = 0;
    free_urbs(s);
    free_buffers(s);
    mutex_unlock(&s->io_mutex);
}

// Starts input for the first user. An always-polled device is already running, so marking it open
// is enough to let its reports through.
int usbhid_open(hid_dev* d) {
    usbhid_state* s = state_of(d);
    mutex_lock(&s->io_mutex);
    set_state(s, HID_OPENED);
    if (d->quirks & HID_QUIRK_ALWAYS_POLL) {
        mutex_unlock(&s->io_mutex);
        return 0;
    }
    s->iface->needs_remote_wakeup = 1;
    // Set before the URB starts, so that in_complete drops reports from the first one on.
    set_state(s, HID_RESUME_RUNNING);
    set_state(s, HID_IN_POLLING);
    int ret = start_in(s);
    // Without bandwidth the open is refused and its flags are undone. Other errors do not fail the
    // open: io_error goes on trying in the background.
    if (ret == -ENOSPC) {
        clear_state(s, HID_OPENED);
        clear_state(s, HID_IN_POLLING);
        s->iface->needs_remote_wakeup = 0;
        clear_state(s, HID_RESUME_RUNNING);
        mutex_unlock(&s->io_mutex);
        return -EBUSY;
    }
    if (ret) io_error(s);
    // Reports the device buffered while it was closed are stale: dropped
    // until the settling time is over.
    msleep(50);
    clear_state(s, HID_RESUME_RUNNING);
    mutex_unlock(&s->io_mutex);
    return 0;
}

// Stops input but keeps URBs and buffers for the next open. With HID_QUIRK_ALWAYS_POLL the
// transfers go on and in_complete discards the data.
void usbhid_close(hid_dev* d) {
    usbhid_state* s = state_of(d);
    mutex_lock(&s->io_mutex);
    {
        spinlock_irqsave_guard g(&s->lock);
        clear_state(s, HID_OPENED);
        // Cleared before the timer and the work are cancelled, so that neither can start the URB
        // again through start_in.
        if (!(d->quirks & HID_QUIRK_ALWAYS_POLL)) clear_state(s, HID_IN_POLLING);
    }
    if (!(d->quirks & HID_QUIRK_ALWAYS_POLL)) {
        timer_delete_sync(&s->backoff_timer);
        cancel_work_sync(&s->recovery_work);
        usb_kill_urb(s->in_urb);
        s->iface->needs_remote_wakeup = 0;
    }
    mutex_unlock(&s->io_mutex);
}

int usbhid_power(hid_dev*, int) { return 0; }

// Sends or fetches one report synchronously over the control pipe. The buffer starts with the
// report id, so len must be at least 1. The result counts that byte too, even when it was not on
// the wire.
int usbhid_raw_request(hid_dev* d, unsigned char reportnum, u8* buf, size_t len, unsigned char rtype, int reqtype) {
    usbhid_state* s = state_of(d);
    usb_device* dev = interface_to_usbdev(s->iface);
    bool skipped = false;
    int ret;
    switch (reqtype) {
    case HID_REQ_GET_REPORT:
        buf[0] = reportnum;
        // Reports without an id have no id byte on the wire, so the transfer starts at the second
        // byte of the buffer.
        if (!reportnum) {
            buf++;
            len--;
            skipped = true;
        }
        ret = usb_control_msg(dev, usb_rcvctrlpipe(dev, 0), HID_REQ_GET_REPORT, 0xa1, (u16)(((rtype + 1) << 8) | reportnum),
                              (u16)s->iface_number, buf, (u16)len, 5000);
        break;
    case HID_REQ_SET_REPORT:
        // With the quirk the id byte is left out of the data, but the real id still goes into the
        // request value below.
        buf[0] = (rtype == HID_OUTPUT_REPORT && (d->quirks & HID_QUIRK_SKIP_OUTPUT_REPORT_ID)) ? 0 : reportnum;
        if (!buf[0]) {
            buf++;
            len--;
            skipped = true;
        }
        ret = usb_control_msg(dev, usb_sndctrlpipe(dev, 0), HID_REQ_SET_REPORT, 0x21, (u16)(((rtype + 1) << 8) | reportnum),
                              (u16)s->iface_number, buf, (u16)len, 5000);
        break;
    default: return -EIO;
    }
    // Puts the skipped byte back into the count: 8 bytes on the wire give 9 to the caller. Errors
    // and 0 stay as they are.
    if (skipped && ret > 0) ret++;
    return ret;
}

int usbhid_output_report(hid_dev* d, u8* buf, size_t len) {
    usbhid_state* s = state_of(d);
    // This answer tells a caller such as hidraw to send the report as a control request instead.
    if (!s->out_urb) return -ENOSYS;
    usb_device* dev = interface_to_usbdev(s->iface);
    bool skipped = false;
    if (!buf[0]) {
        buf++;
        len--;
        skipped = true;
    }
    int actual = 0;
    // A synchronous transfer that uses only the pipe of out_urb, not the URB or the output ring.
    int ret = usb_interrupt_msg(dev, s->out_urb->pipe, buf, (int)len, &actual, 5000);
    if (ret) return ret;
    return actual + (skipped ? 1 : 0);
}

int usbhid_idle(hid_dev* d, int report, int idle, int reqtype) {
    if (reqtype != HID_REQ_SET_IDLE) return -EINVAL;
    usbhid_state* s = state_of(d);
    return set_idle(interface_to_usbdev(s->iface), s->iface_number, report, idle);
}

bool usbhid_can_wake(hid_dev*) { return false; }

const hid_transport_ops usb_hid_driver = {
    .start = usbhid_start,
    .stop = usbhid_stop,
    .open = usbhid_open,
    .close = usbhid_close,
    .power = usbhid_power,
    .parse = usbhid_parse,
    .request = usbhid_request,
    .wait = usbhid_wait,
    .raw_request = usbhid_raw_request,
    .output_report = usbhid_output_report,
    .idle = usbhid_idle,
    .can_wake = usbhid_can_wake,
    .max_report_bytes = 0,
};

// Creates the HID device and its transport state from the USB descriptors and adds it to the HID
// core. An interface without an interrupt-IN endpoint is refused, as it could not deliver input
// reports.
int usbhid_probe(usb_interface* intf, const usb_id_entry*) {
    usb_altsetting_rec* alt = intf->cur_altsetting;
    usb_device* dev = interface_to_usbdev(intf);
    bool has_in = false;
    for (unsigned n = 0; n < alt->desc.bNumEndpoints; n++) {
        usb_endpoint_desc* ep = &alt->endpoint[n].desc;
        if (usb_endpoint_type(ep) == USB_ENDPOINT_XFER_INT && usb_endpoint_dir_in(ep)) has_in = true;
    }
    if (!has_in) {
        dev_err(&intf->dev, "couldn't find an input interrupt endpoint\n");
        return -ENODEV;
    }
    hid_dev* d = hid_allocate_device();
    if (IS_ERR(d)) return (int)PTR_ERR(d);
    usb_set_intfdata(intf, d);
    d->transport = &usb_hid_driver;
    d->dev.parent = &intf->dev;
    d->bus = BUS_USB;
    d->vendor = usb_le16(dev->descriptor.idVendor);
    d->product = usb_le16(dev->descriptor.idProduct);
    d->version = usb_le16(dev->descriptor.bcdDevice);
    // Protocol 2, a boot mouse, gives type 1; protocol 0 gives type 2; the rest give 0. The quirk
    // code looks at this value.
    d->type = alt->desc.bInterfaceProtocol == 2 ? 1 : alt->desc.bInterfaceProtocol == 0 ? 2 : 0;
    // Boot keyboards and mice are never asked for reports; as a transport
    // quirk this outlives the quirk reload of the HID core's probe.
    if (alt->desc.bInterfaceSubClass == 1 && (alt->desc.bInterfaceProtocol == 1 || alt->desc.bInterfaceProtocol == 2))
        d->transport_quirks |= HID_QUIRK_NOGET;
    if (dev->manufacturer) strscpy(d->name, dev->manufacturer, sizeof d->name);
    if (dev->product) {
        if (dev->manufacturer) strlcat(d->name, " ", sizeof d->name);
        strlcat(d->name, dev->product, sizeof d->name);
    }
    // Used only when the device has neither a manufacturer nor a product string.
    if (!d->name[0]) snprintf(d->name, sizeof d->name, "HID %04x:%04x", d->vendor, d->product);
    snprintf(d->phys, sizeof d->phys, "usb-%s-%s", dev->bus->bus_name, dev->devpath);
    strlcat(d->phys, "/input", sizeof d->phys);
    size_t len = strlen(d->phys);
    // The interface number is appended only if there is room for at least one more character.
    if (len < sizeof d->phys - 1)
        snprintf(d->phys + len, sizeof d->phys - len, "%d", intf->altsetting[0].desc.bInterfaceNumber);
    if (usb_string(dev, dev->descriptor.iSerialNumber, d->uniq, 64) <= 0) d->uniq[0] = 0;
    // Zeroed memory means empty rings, no state bits, and null URB and buffer pointers, which
    // usbhid_start tests.
    auto* s = (usbhid_state*)kzalloc(sizeof(usbhid_state), GFP_KERNEL);
    if (!s) {
        hid_destroy_device(d);
        return -ENOMEM;
    }
    d->transport_data = s;
    s->hdev = d;
    s->iface = intf;
    s->iface_number = alt->desc.bInterfaceNumber;
    init_waitqueue_head(&s->wait);
    INIT_WORK(&s->recovery_work, recovery);
    timer_setup(&s->backoff_timer, backoff_fired, 0);
    spin_lock_init(&s->lock);
    mutex_init(&s->io_mutex);
    // Comes last because from here on the transport methods can be called, and they need the
    // state, locks, timer and work set up above.
    int ret = hid_add_device(d);
    if (ret) {
        // -ENODEV is returned without a message; usbhid_parse, for one, uses it for devices that
        // are to be ignored.
        if (ret != -ENODEV) dev_err(&intf->dev, "can't add hid device: %d\n", ret);
        kfree(s);
        hid_destroy_device(d);
        return ret;
    }
    return 0;
}

void usbhid_disconnect(usb_interface* intf) {
    auto* d = (hid_dev*)usb_get_intfdata(intf);
    if (!d) return;
    usbhid_state* s = state_of(d);
    {
        spinlock_irqsave_guard g(&s->lock);
        // Set before the teardown begins, so no new request or input URB is started meanwhile.
        set_state(s, HID_DISCONNECTED);
    }
    hid_destroy_device(d);
    // Freed only after the HID device is destroyed, since until then the transport methods reach
    // this state through it.
    kfree(s);
}

// Quiets the interface before a reset. With the pending bit set, the restart helpers leave queued
// reports waiting, and usbhid_post_reset sends them.
int usbhid_pre_reset(usb_interface* intf) {
    auto* d = (hid_dev*)usb_get_intfdata(intf);
    usbhid_state* s = state_of(d);
    {
        spinlock_irqsave_guard g(&s->lock);
        set_state(s, HID_RESET_PENDING);
    }
    timer_delete_sync(&s->backoff_timer);
    usb_kill_urb(s->in_urb);
    usb_kill_urb(s->ctrl_urb);
    usb_kill_urb(s->out_urb);
    return 0;
}

// Checks that the same device came back, then restarts its traffic. The freshly read report
// descriptor must match the stored one byte for byte, because the report model was built from that
// one.
int usbhid_post_reset(usb_interface* intf) {
    auto* d = (hid_dev*)usb_get_intfdata(intf);
    usbhid_state* s = state_of(d);
    usb_device* dev = interface_to_usbdev(intf);
    u8* rdesc = (u8*)kmalloc(d->raw_descriptor_size ? d->raw_descriptor_size : 1, GFP_KERNEL);
    if (!rdesc) return -ENOMEM;
    int ret = get_class_descriptor(dev, s->iface_number, rdesc, d->raw_descriptor_size);
    if (ret < 0) {
        kfree(rdesc);
        return ret;
    }
    ret = memcmp(rdesc, d->raw_descriptor, d->raw_descriptor_size);
    kfree(rdesc);
    // A different descriptor would make the parsed model wrong, so the rebind is left to the
    // caller by way of a nonzero result.
    if (ret) return -1;
    {
        spinlock_irqsave_guard g(&s->lock);
        clear_state(s, HID_RESET_PENDING);
        clear_state(s, HID_CLEAR_HALT);
    }
    // The reset has wiped the idle setting made in usbhid_parse, so it is made again. This request
    // waits for the device and is therefore sent outside the lock.
    set_idle(dev, s->iface_number, 0, 0);
    spinlock_irqsave_guard g(&s->lock);
    if (test_state(s, HID_CLEAR_HALT) || test_state(s, HID_RESET_PENDING)) schedule_work(&s->recovery_work);
    s->backoff_ms = 0;
    if (!test_state(s, HID_RESET_PENDING) && test_state(s, HID_STARTED)) {
        if (!test_state(s, HID_CLEAR_HALT) && start_in(s)) {
            // io_error takes the same spinlock, so it has to be released around the call.
            spin_unlock(&s->lock);
            io_error(s);
            spin_lock(&s->lock);
        }
        // Sends what was queued before or during the reset, unless a transfer is already running.
        if (s->out_urb && !test_state(s, HID_OUT_RUNNING)) restart_out(s);
        if (!test_state(s, HID_CTRL_RUNNING)) restart_ctrl(s);
    }
    return 0;
}

// Matches on the interface class alone, whatever the vendor and product; the empty entry ends the
// table.
const usb_id_entry hid_usb_ids[] = {
    {.match_flags = USB_DEVICE_ID_MATCH_INT_CLASS, .bInterfaceClass = 3},
    {},
};

usb_iface_driver hid_driver = {
    .name = "usbhid",
    .probe = usbhid_probe,
    .disconnect = usbhid_disconnect,
    .pre_reset = usbhid_pre_reset,
    .post_reset = usbhid_post_reset,
    .id_table = hid_usb_ids,
};

int hid_usb_init() {
    // The quirks go in before the driver is registered, because registering may probe devices at
    // once and their quirk lookup has to see these entries. They are removed again if registering
    // fails.
    hid_quirks_add_params(quirks_param, BUS_USB, quirks_count);
    int ret = usb_register_driver(&hid_driver, "usbhid");
    if (ret) {
        hid_quirks_remove_bus(BUS_USB);
        return ret;
    }
    pr_info("usbhid: USB HID core driver\n");
    return 0;
}

}  // namespace

// Tells a USB device by the address of its transport table, so that table must stay the only one
// this driver installs.
bool hid_is_usb(const hid_dev* d) { return d->transport == &usb_hid_driver; }

device_initcall(hid_usb_init);
