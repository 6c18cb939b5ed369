// The transport's two request rings when the device stops answering: a
// test controller (USB 1.1 root hub, one port) carries a HID device with
// an interrupt OUT endpoint and answers its requests in software, but
// holds SET_REPORT and the output reports while told to.  The rings fill
// up, the next request is refused with its warning, and what was queued
// reaches the device in order once it answers again, or is freed when
// it goes away.  Reports of 8192 bytes: each queued one owns pages of its
// own (a kmalloc above the slab sizes), so a leak shows in the free pages.
// The same device with other report descriptors shows the polling
// interval that the usbhid parameters give its input URB.
#include <orvex/delay.h>
#include <orvex/errno.h>
#include <orvex/hid.h>
#include <orvex/irqflags.h>
#include <orvex/ktest.h>
#include <orvex/mmzone.h>
#include <orvex/platform_device.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>
#include <orvex/workqueue.h>

#include "../../../fs/sysfs/sysfs_ktest.h"
#include "../../../tests/ktest/log_watch.h"
#include "../../usb/core/hub.h"
#include "../../usb/core/usb_internal.h"
#include "../../usb/core/usb_ktest_util.h"

namespace {

constexpr u8 kDevice[18] = {18, 1, 0x00, 0x02, 0, 0, 0, 64, 0x34, 0x12, 0x14, 0x01, 0x00, 0x01, 0, 0, 0, 1};
// A vendor collection with one input, output and feature report of 8192
// bytes each.
constexpr u8 kReport[] = {
    0x06, 0x00, 0xff, 0x09, 0x01, 0xa1, 0x01, 0x15, 0x00, 0x26, 0xff, 0x00, 0x75, 0x08, 0x96, 0x00, 0x20,
    0x09, 0x02, 0x81, 0x02, 0x09, 0x03, 0x91, 0x02, 0x09, 0x04, 0xb1, 0x02, 0xc0,
};
// Interface 0 of class 3 with its HID descriptor, interrupt IN 0x81 and OUT 0x02.
constexpr u8 kConfig[41] = {
    9, 2, 41, 0, 1, 1, 0, 0x80, 50,
    9, 4, 0, 0, 2, 3, 0, 0, 0,
    9, 0x21, 0x11, 0x01, 0, 1, 0x22, sizeof kReport, 0,
    7, 5, 0x81, 3, 64, 0, 10,
    7, 5, 0x02, 3, 64, 0, 10,
};
constexpr u8 kRootHubDesc[9] = {9, USB_DT_HUB, 1, 0x00, 0x00, 10, 0, 0x00, 0xff};
constexpr int kQueue = 8;

struct held_hid {
    usb_host_ctrl* hcd;
    platform_dev* pdev;
    u16 status, change;
    bool plugged, in_default;
    int addr;
    bool holding;
    urb* held[kQueue];  // SET_REPORTs and output reports kept unanswered
    int nheld;
    urb* answers[kQueue];  // to be given back by the work item, in order
    int answer_status[kQueue];
    int nanswers;
    work_item work;
    // First byte of each report the device took, in order.
    u8 outputs[64], features[256];
    int noutputs, nfeatures;
    const u8* report;  // the report descriptor
    int report_len;
    int in_interval;  // of the last input URB submitted, or 0
} hh;

bool take_out(urb** list, int* n, urb* u) {
    for (int i = 0; i < *n; ++i)
        if (list[i] == u) {
            memmove(list + i, list + i + 1, (size_t)(*n - i - 1) * sizeof *list);
            --*n;
            return true;
        }
    return false;
}

void answer_all(work_item*) {
    for (;;) {
        urb* u;
        int status;
        {
            irq_save_guard g;
            if (!hh.nanswers) return;
            u = hh.answers[0];
            status = hh.answer_status[0];
            memmove(hh.answers, hh.answers + 1, (size_t)(hh.nanswers - 1) * sizeof *hh.answers);
            memmove(hh.answer_status, hh.answer_status + 1, (size_t)(hh.nanswers - 1) * sizeof *hh.answer_status);
            hh.nanswers--;
            if (!status) {
                auto* setup = (const usb_ctrlrequest*)u->setup_packet;
                const u8* data = (const u8*)u->transfer_buffer;
                if (usb_pipeint(u->pipe) && hh.noutputs < 64) hh.outputs[hh.noutputs++] = data[0];
                if (usb_pipecontrol(u->pipe) && setup->bRequestType == 0x21 && setup->bRequest == HID_REQ_SET_REPORT &&
                    hh.nfeatures < 256)
                    hh.features[hh.nfeatures++] = data[0];
            }
            usb_hcd_unlink_urb_from_ep(hh.hcd, u);
            usb_hcd_giveback_urb(hh.hcd, u, status);
        }
    }
}

// Completions run from the work item, as from a controller's interrupt:
// the transport submits with its lock held.
void answer(urb* u, int status) {
    irq_save_guard g;
    hh.answers[hh.nanswers] = u;
    hh.answer_status[hh.nanswers++] = status;
    schedule_work(&hh.work);
}

int copy_out(char* buf, u16 length, const void* from, int n) {
    int len = n < length ? n : length;
    memcpy(buf, from, (size_t)len);
    return len;
}

int device_request(const usb_ctrlrequest* cmd, char* buf, u16 length) {
    u16 value = usb_le16(cmd->wValue);
    switch (cmd->bRequestType << 8 | cmd->bRequest) {
    case 0x0005:
        hh.addr = value;
        hh.in_default = false;
        return 0;
    case 0x8006:
        switch (value >> 8) {
        case USB_DT_DEVICE: return copy_out(buf, length, kDevice, sizeof kDevice);
        case USB_DT_CONFIG: {
            u8 config[sizeof kConfig];
            memcpy(config, kConfig, sizeof config);
            config[25] = (u8)hh.report_len;
            return copy_out(buf, length, config, sizeof config);
        }
        default: return -EPIPE;
        }
    case 0x8106:  // the report descriptor
        return value >> 8 == 0x22 ? copy_out(buf, length, hh.report, hh.report_len) : -EPIPE;
    case 0x8000:
        buf[0] = buf[1] = 0;
        return 2;
    case 0x0009:
    case 0x2100 | HID_REQ_SET_IDLE: return 0;
    case 0x2100 | HID_REQ_SET_REPORT: return length;
    default: return -EPIPE;
    }
}

int hh_enqueue(usb_host_ctrl* hcd, urb* u, gfp_t) {
    int ret = usb_hcd_link_urb_to_ep(hcd, u);
    if (ret) return ret;
    bool ours = hh.plugged && (int)usb_pipedevice(u->pipe) == (hh.in_default ? 0 : hh.addr);
    if (usb_pipeint(u->pipe) && usb_pipein(u->pipe)) {
        hh.in_interval = u->interval;
        return 0;  // no input: polled for ever
    }
    auto* setup = (const usb_ctrlrequest*)u->setup_packet;
    bool report = usb_pipeint(u->pipe) || (setup->bRequestType == 0x21 && setup->bRequest == HID_REQ_SET_REPORT);
    irq_save_guard g;
    if (ours && report && hh.holding) {
        hh.held[hh.nheld++] = u;
        return 0;
    }
    int status = !ours ? -EPROTO
                 : usb_pipeint(u->pipe)
                     ? (int)u->transfer_buffer_length
                     : device_request(setup, (char*)u->transfer_buffer, (u16)u->transfer_buffer_length);
    u->actual_length = status > 0 ? (u32)status : 0;
    answer(u, status >= 0 ? 0 : status);
    return 0;
}

int hh_dequeue(usb_host_ctrl* hcd, urb* u, int status) {
    irq_save_guard g;
    int ret = usb_hcd_check_unlink_urb(hcd, u, status);
    if (ret) return ret;
    if (take_out(hh.held, &hh.nheld, u)) {
        answer(u, status);
        return 0;
    }
    for (int i = 0; i < hh.nanswers; ++i)
        if (hh.answers[i] == u) hh.answer_status[i] = status;
    if (usb_pipeint(u->pipe) && usb_pipein(u->pipe)) answer(u, status);
    return 0;
}

int hh_status_data(usb_host_ctrl*, char* buf) {
    buf[0] = hh.change ? 2 : 0;
    return buf[0] ? 1 : 0;
}

int hh_hub_control(usb_host_ctrl*, u16 type_req, u16 value, u16 index, char* buf, u16 length) {
    bool port = (index & 0xff) == 1;
    switch (type_req) {
    case GetHubDescriptor: return copy_out(buf, length, kRootHubDesc, sizeof kRootHubDesc);
    case GetHubStatus: memset(buf, 0, 4); return 4;
    case GetPortStatus:
        if (!port) return -EPIPE;
        buf[0] = (char)hh.status, buf[1] = (char)(hh.status >> 8), buf[2] = (char)hh.change, buf[3] = 0;
        return 4;
    case SetPortFeature:
        if (!port) return -EPIPE;
        if (value == USB_PORT_FEAT_POWER) hh.status |= USB_PORT_STAT_POWER;
        if (value == USB_PORT_FEAT_RESET && hh.plugged) {
            hh.status |= USB_PORT_STAT_ENABLE;
            hh.change |= USB_PORT_STAT_C_RESET;
            hh.in_default = true;
            hh.addr = 0;
        }
        return 0;
    case ClearPortFeature:
        if (!port) return -EPIPE;
        if (value == USB_PORT_FEAT_ENABLE) hh.status &= ~USB_PORT_STAT_ENABLE;
        if (value == USB_PORT_FEAT_C_CONNECTION) hh.change &= ~USB_PORT_STAT_C_CONNECTION;
        if (value == USB_PORT_FEAT_C_RESET) hh.change &= ~USB_PORT_STAT_C_RESET;
        if (value == USB_PORT_FEAT_C_ENABLE) hh.change &= ~USB_PORT_STAT_C_ENABLE;
        return 0;
    case SetHubFeature:
    case ClearHubFeature: return 0;
    default: return -EPIPE;
    }
}

int hh_map(usb_host_ctrl*, urb*, gfp_t) { return 0; }
void hh_unmap(usb_host_ctrl*, urb*) {}
int hh_start(usb_host_ctrl*) { return 0; }
void hh_stop(usb_host_ctrl*) {}

constexpr usb_host_driver_ops hh_driver = {
    .description = "hid-test-hcd",
    .product_desc = "HID test controller",
    .flags = HCD_USB11,
    .start = hh_start,
    .stop = hh_stop,
    .urb_enqueue = hh_enqueue,
    .urb_dequeue = hh_dequeue,
    .map_urb_for_dma = hh_map,
    .unmap_urb_for_dma = hh_unmap,
    .hub_status_data = hh_status_data,
    .hub_control = hh_hub_control,
};

void plug(bool in) {
    {
        irq_save_guard g;
        hh.plugged = in;
        hh.status = (u16)((hh.status & USB_PORT_STAT_POWER) | (in ? USB_PORT_STAT_CONNECTION : 0));
        hh.change |= USB_PORT_STAT_C_CONNECTION;
    }
    if (hh.hcd) usb_hcd_poll_rh_status(hh.hcd);
}

// The test controller with the device plugged in, and its bound HID
// device; taken down when the test ends.
struct held_bus {
    hid_dev* hid = nullptr;
    char name[16] = "";
    explicit held_bus(const u8* report = kReport, int report_len = sizeof kReport) {
        local_irq_enable();
        memset(&hh, 0, sizeof hh);
        hh.report = report;
        hh.report_len = report_len;
        INIT_WORK(&hh.work, answer_all);
        plug(true);
        hh.pdev = platform_device_new("hid-test-hc", PLATFORM_DEVID_NONE);
        if (!hh.pdev) return;
        if (platform_device_insert(hh.pdev)) {
            platform_device_drop(hh.pdev);
            hh.pdev = nullptr;
            return;
        }
        hh.hcd = usb_create_hcd(&hh_driver, &hh.pdev->dev, "hid-test-hc");
        if (!hh.hcd) return;
        if (usb_add_hcd(hh.hcd, 0, 0)) {
            usb_put_hcd(hh.hcd);
            hh.hcd = nullptr;
            return;
        }
        snprintf(name, sizeof name, "%d-1", hh.hcd->self.busnum);
        bind();
    }
    ~held_bus() {
        release();
        if (hh.hcd) {
            usb_remove_hcd(hh.hcd);
            usb_put_hcd(hh.hcd);
        }
        if (hh.pdev) platform_device_unregister(hh.pdev);
        flush_work(&hh.work);
    }
    // Waits for the device's HID record, bound once its raw device is
    // there (the transport has started by then).
    void bind() {
        hid = nullptr;
        usb_device* d = ktest_usb_wait(name, 4000);
        for (int t = 0; d && t < 200 && !hid; ++t) {
            usb_interface* intf = d->actconfig ? d->actconfig->interface[0] : nullptr;
            auto* h = intf && intf->dev.driver ? (hid_dev*)usb_get_intfdata(intf) : nullptr;
            if (h && h->driver && hidraw_minor_of(h) >= 0) hid = h;
            else msleep(10);
        }
        usb_put_dev(d);
    }
    bool unplug() {
        plug(false);
        hid = nullptr;
        bool gone = ktest_usb_wait_gone(name, 4000);
        flush_work(&hh.work);
        return gone;
    }
    void replug() {
        plug(true);
        bind();
    }
    // The device answers again: what it held first, then the rest.
    static void release() {
        irq_save_guard g;
        hh.holding = false;
        for (int i = 0; i < hh.nheld; ++i) answer(hh.held[i], 0);
        hh.nheld = 0;
    }
};

// Queues SET_REPORTs of `report` carrying 0, 1, 2, ... until the ring
// refuses one; the number taken.
int fill(hid_dev* h, hid_report_rec* report, const char* full, int most) {
    ktest_log::log_watch log;
    for (int i = 0; i <= most; ++i) {
        hid_store_field_value(report->fields[0], 0, i & 0xff);
        hid_hw_request(h, report, HID_REQ_SET_REPORT);
        if (log.count(full)) return i;
    }
    return most + 1;
}

}  // namespace

// 63 output reports and 255 control requests wait; the next is refused
// with its warning.  Once the device answers, each queued report reaches
// it once, in the order queued.
KTEST(usbhid_rings, full_rings_refuse_and_deliver_in_order) {
    held_bus b;
    KT_ASSERT(b.hid);
    hid_report_rec* out = b.hid->report_dirs[HID_OUTPUT_REPORT].by_id[0];
    hid_report_rec* feature = b.hid->report_dirs[HID_FEATURE_REPORT].by_id[0];
    KT_ASSERT(out && feature);
    hh.holding = true;
    KT_CHECK_EQ(fill(b.hid, out, "output queue full", 64), 63);
    KT_CHECK_EQ(fill(b.hid, feature, "control queue full", 256), 255);
    KT_CHECK_EQ(hh.nheld, 2);  // the first of each, sent and unanswered
    KT_CHECK_EQ(hh.noutputs + hh.nfeatures, 0);
    held_bus::release();
    for (int t = 0; t < 300 && (hh.noutputs < 63 || hh.nfeatures < 255); ++t) msleep(10);
    msleep(50);
    KT_CHECK_EQ(hh.noutputs, 63);
    KT_CHECK_EQ(hh.nfeatures, 255);
    bool in_order = true;
    for (int i = 0; i < hh.noutputs; ++i) in_order &= hh.outputs[i] == i;
    for (int i = 0; i < hh.nfeatures; ++i) in_order &= hh.features[i] == i;
    KT_CHECK(in_order);
}

// Full rings of a device that goes away: every request comes back from
// the controller and every queued report's bytes are freed.  A first
// unplug without requests tells what the device's own records free.
KTEST(usbhid_rings, queued_reports_are_freed_when_the_device_goes) {
    held_bus b;
    KT_ASSERT(b.hid);
    unsigned long bound = nr_free_pages();
    KT_ASSERT(b.unplug());
    long teardown = (long)(nr_free_pages() - bound);
    b.replug();
    KT_ASSERT(b.hid);
    hid_report_rec* out = b.hid->report_dirs[HID_OUTPUT_REPORT].by_id[0];
    hid_report_rec* feature = b.hid->report_dirs[HID_FEATURE_REPORT].by_id[0];
    KT_ASSERT(out && feature);
    hh.holding = true;
    int live = atomic_read(&usb_live_urbs);
    unsigned long empty = nr_free_pages();
    KT_CHECK_EQ(fill(b.hid, out, "output queue full", 64), 63);
    KT_CHECK_EQ(fill(b.hid, feature, "control queue full", 256), 255);
    unsigned long full = nr_free_pages();
    long queued = (long)(empty - full);
    KT_CHECK(queued >= 316 * 4);  // four pages for each waiting report
    KT_ASSERT(b.unplug());
    KT_CHECK_EQ(hh.nheld, 0);
    KT_CHECK_EQ(hh.noutputs + hh.nfeatures, 0);
    KT_CHECK(atomic_read(&usb_live_urbs) <= live - 3);  // input, output and control URBs
    long freed = (long)(nr_free_pages() - full) - teardown;
    if (freed + 16 < queued) ktest_diag("%ld pages queued, %ld freed", queued, freed);
    KT_CHECK(freed + 16 >= queued);
}

namespace {
// One input byte in a collection of that generic-desktop usage.
#define DESKTOP_REPORT(usage) \
    {0x05, 0x01, 0x09, usage, 0xa1, 0x01, 0x15, 0x00, 0x26, 0xff, 0x00, 0x75, 0x08, 0x95, 0x01, 0x09, 0x30, 0x81, 0x02, 0xc0}
constexpr u8 kMouseReport[] = DESKTOP_REPORT(0x02);
constexpr u8 kJoystickReport[] = DESKTOP_REPORT(0x04);
constexpr u8 kKeyboardReport[] = DESKTOP_REPORT(0x06);
constexpr u8 kGamePadReport[] = DESKTOP_REPORT(0x05);

// The three parameters written through sysfs: true when all took.
bool set_polls(const char* mouse, const char* js, const char* kb) {
    return ktest_sysfs_write("/sys/module/usbhid/parameters/mousepoll", mouse, strlen(mouse)) == (long)strlen(mouse) &&
           ktest_sysfs_write("/sys/module/usbhid/parameters/jspoll", js, strlen(js)) == (long)strlen(js) &&
           ktest_sysfs_write("/sys/module/usbhid/parameters/kbpoll", kb, strlen(kb)) == (long)strlen(kb);
}
}  // namespace

// "usbhid.mousepoll", "usbhid.jspoll" and "usbhid.kbpoll" replace the
// endpoint's interval (10 frames here) for a device whose first
// collection is a mouse, a joystick or a keyboard; 0 keeps the
// endpoint's, and other devices always keep it.  The controller sees the
// interval of a full-speed URB rounded down to a power of two, so the
// endpoint's 10 arrives as 8.
KTEST(usbhid_rings, poll_interval_parameters) {
    struct Case {
        const u8* report;
        int len;
        const char *mouse, *js, *kb;
        int interval;
    } cases[] = {
        {kMouseReport, sizeof kMouseReport, "2", "4", "16", 2},
        {kJoystickReport, sizeof kJoystickReport, "2", "4", "16", 4},
        {kKeyboardReport, sizeof kKeyboardReport, "2", "4", "16", 16},
        {kGamePadReport, sizeof kGamePadReport, "2", "4", "16", 8},
        {kReport, sizeof kReport, "2", "4", "16", 8},
        {kMouseReport, sizeof kMouseReport, "0", "4", "16", 8},
        {kJoystickReport, sizeof kJoystickReport, "2", "0", "16", 8},
        {kKeyboardReport, sizeof kKeyboardReport, "2", "4", "0", 8},
    };
    KT_ASSERT(ktest_mount_sysfs());
    for (const Case& c : cases) {
        KT_CHECK(set_polls(c.mouse, c.js, c.kb));
        held_bus b(c.report, c.len);
        KT_CHECK(b.hid);
        if (!b.hid) continue;
        KT_CHECK_EQ(hid_hw_open(b.hid), 0);
        KT_CHECK_EQ(hh.in_interval, c.interval);
        hid_hw_close(b.hid);
    }
    KT_CHECK(set_polls("0", "0", "0"));
    char buf[128] = {};
    KT_CHECK_EQ(ktest_sysfs_read("/sys/module/usbhid/parameters/mousepoll", buf, sizeof buf), 2);
    KT_CHECK(strcmp(buf, "0\n") == 0);
}
