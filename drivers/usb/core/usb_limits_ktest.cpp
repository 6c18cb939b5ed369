// The USB core's limits, met through a bare test controller: the bus
// numbers running out, a root-hub change bitmap longer than the status
// URB, the bounds of synchronous waits and the retries of descriptor
// reads.  The controller's root hub has no hub driver (its hub requests
// stall), and the device behind it is a record made here whose control
// requests are answered, or left hanging, as each test scripts.
#include <orvex/completion.h>
#include <orvex/errno.h>
#include <orvex/irqflags.h>
#include <orvex/jiffies.h>
#include <orvex/ktest.h>
#include <orvex/platform_device.h>
#include <orvex/slab.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>
#include <orvex/time.h>

#include "../../../tests/ktest/log_watch.h"
#include "usb_internal.h"
#include "usb_ktest_util.h"

namespace {

// How the test device answers a control request.
enum class answer { hang, wrong_type, right_type };

struct limits_ctl {
    answer replies[4];  // per try, the last one repeated
    int control_urbs;   // control URBs seen
    int bulk_urbs;
    int status_bytes;   // the root hub's change bitmap length
} lc;

int lim_enqueue(usb_host_ctrl* hcd, urb* u, gfp_t) {
    int ret = usb_hcd_link_urb_to_ep(hcd, u);
    if (ret) return ret;
    if (!usb_pipecontrol(u->pipe)) {
        lc.bulk_urbs++;
        return 0;  // never answered
    }
    answer a = lc.replies[lc.control_urbs < 4 ? lc.control_urbs : 3];
    lc.control_urbs++;
    if (a == answer::hang) return 0;
    const usb_ctrlrequest* cmd = (const usb_ctrlrequest*)u->setup_packet;
    u8 type = (u8)(usb_le16(cmd->wValue) >> 8);
    u8* buf = (u8*)u->transfer_buffer;
    unsigned n = u->transfer_buffer_length < 4 ? u->transfer_buffer_length : 4;
    u8 reply[4] = {4, a == answer::right_type ? type : (u8)(type + 1), 0x55, 0x66};
    memcpy(buf, reply, n);
    u->actual_length = n;
    irq_save_guard g;
    usb_hcd_unlink_urb_from_ep(hcd, u);
    usb_hcd_giveback_urb(hcd, u, 0);
    return 0;
}

int lim_dequeue(usb_host_ctrl* hcd, urb* u, int status) {
    int ret = usb_hcd_check_unlink_urb(hcd, u, status);
    if (ret) return ret;
    irq_save_guard g;
    usb_hcd_unlink_urb_from_ep(hcd, u);
    usb_hcd_giveback_urb(hcd, u, status);
    return 0;
}

int lim_status_data(usb_host_ctrl*, char* buf) {
    for (int i = 0; i < lc.status_bytes; ++i) buf[i] = (char)(0x11 * (i + 1));
    return lc.status_bytes;
}
int lim_hub_control(usb_host_ctrl*, u16, u16, u16, char*, u16) { return -EPIPE; }
int lim_map(usb_host_ctrl*, urb*, gfp_t) { return 0; }
void lim_unmap(usb_host_ctrl*, urb*) {}
int lim_start(usb_host_ctrl*) { return 0; }
void lim_stop(usb_host_ctrl*) {}

constexpr usb_host_driver_ops lim_driver = {
    .description = "lim-test-hcd",
    .product_desc = "limits test controller",
    .flags = HCD_USB2,
    .start = lim_start,
    .stop = lim_stop,
    .urb_enqueue = lim_enqueue,
    .urb_dequeue = lim_dequeue,
    .map_urb_for_dma = lim_map,
    .unmap_urb_for_dma = lim_unmap,
    .hub_status_data = lim_status_data,
    .hub_control = lim_hub_control,
};

// One test controller on its own platform device, removed at the end.
struct lim_bus {
    platform_dev* pdev = nullptr;
    usb_host_ctrl* hcd = nullptr;
    int result = -ENOMEM;  // usb_add_hcd's
    void up(int id) {
        local_irq_enable();
        pdev = platform_device_new("lim-test-hc", id);
        if (!pdev) return;
        if (platform_device_insert(pdev)) {
            platform_device_drop(pdev);
            pdev = nullptr;
            return;
        }
        hcd = usb_create_hcd(&lim_driver, &pdev->dev, dev_name(&pdev->dev));
        if (!hcd) return;
        result = usb_add_hcd(hcd, 0, 0);
        if (result) {
            usb_put_hcd(hcd);
            hcd = nullptr;
        }
    }
    void down() {
        if (hcd) {
            usb_remove_hcd(hcd);
            usb_put_hcd(hcd);
        }
        if (pdev) platform_device_unregister(pdev);
        hcd = nullptr;
        pdev = nullptr;
    }
};
// The same, taken down when it goes out of scope.
struct lim_bus_guard : lim_bus {
    explicit lim_bus_guard(int id) { up(id); }
    ~lim_bus_guard() { down(); }
    lim_bus_guard(const lim_bus_guard&) = delete;
    lim_bus_guard& operator=(const lim_bus_guard&) = delete;
};

// A high-speed device at address 2 behind the root hub's port 1, made
// configured without enumeration, with a bulk OUT endpoint 2.
struct lim_device {
    usb_device* dev = nullptr;
    usb_endpoint_rec bulk_out{};
    explicit lim_device(usb_host_ctrl* hcd) {
        dev = usb_device_create(hcd->self.root_hub, &hcd->self, 1);
        if (!dev) return;
        dev->devnum = 2;
        dev->speed = USB_SPEED_HIGH;
        dev->state = USB_STATE_CONFIGURED;
        dev->ep0.desc.wMaxPacketSize[0] = 64;
        bulk_out.desc.bLength = 7;
        bulk_out.desc.bDescriptorType = USB_DT_ENDPOINT;
        bulk_out.desc.bEndpointAddress = 0x02;
        bulk_out.desc.bmAttributes = USB_ENDPOINT_XFER_BULK;
        bulk_out.desc.wMaxPacketSize[1] = 2;  // 512
        INIT_LIST_HEAD(&bulk_out.urb_list);
        bulk_out.enabled = 1;
        dev->ep_out[2] = &bulk_out;
    }
    ~lim_device() {
        if (!dev) return;
        dev->ep_out[2] = nullptr;
        usb_put_dev(dev);
    }
    lim_device(const lim_device&) = delete;
    lim_device& operator=(const lim_device&) = delete;
};

// When a wait of `ms` armed at jiffy `at` ends: its timer expires at
// at + ms and runs with its wheel bucket, one past the expiry on level 0,
// else at the first multiple of its level's granularity after the expiry
// (8^n jiffies at level n > 0, the level of delays from 63 x 8^(n-1) up to
// below 63 x 8^n).
unsigned long wait_end(unsigned long at, unsigned ms) {
    unsigned long delta = msecs_to_jiffies(ms), expires = at + delta;
    unsigned shift = 0;
    for (unsigned long bound = 63; delta >= bound && shift < 24; bound *= 8) shift += 3;
    return ((expires >> shift) + 1) << shift;
}
// The wait from t0 that took `waited` ended then, within a tick.  It was
// armed at t0, or at t0 + 1 when a tick came before the timer was set.
bool ended_on_time(unsigned long t0, unsigned long waited, unsigned ms) {
    for (unsigned long at = t0; at <= t0 + 1; ++at) {
        unsigned long want = wait_end(at, ms) - t0;
        if (waited >= want && waited <= want + 1) return true;
    }
    ktest_diag("a wait of %u ms from %lu took %lu jiffies, not %lu", ms, t0, waited, wait_end(t0, ms) - t0);
    return false;
}

void script(answer a0, answer a1 = answer::hang, answer a2 = answer::hang, answer a3 = answer::hang) {
    lc = {};
    lc.replies[0] = a0;
    lc.replies[1] = a1;
    lc.replies[2] = a2;
    lc.replies[3] = a3;
}

}  // namespace

// Bus numbers run from 1 to 63: every free one is handed out, lowest
// first, and the controller after the last is refused with -7 and the
// error line, leaving no bus behind.
KTEST(usb_limits, the_64th_controller_gets_no_bus_number) {
    bool in_use[64] = {};
    int free_numbers = 0;
    for (int n = 1; n < 64; ++n) {
        char name[8];
        snprintf(name, sizeof name, "usb%d", n);
        usb_device* rh = ktest_usb_find(name);
        in_use[n] = rh != nullptr;
        usb_put_dev(rh);
        if (!in_use[n]) free_numbers++;
    }
    KT_ASSERT(free_numbers > 0);
    static lim_bus buses[64];  // no destructor: taken down below
    int made = 0, expect = 1;
    for (; made < free_numbers; ++made) {
        buses[made].up(made);
        KT_CHECK_EQ(buses[made].result, 0);
        if (!buses[made].hcd) break;
        while (in_use[expect]) expect++;
        KT_CHECK_EQ(buses[made].hcd->self.busnum, expect);
        expect++;
    }
    {
        ktest_log::log_watch log;
        lim_bus_guard extra(100);
        KT_CHECK_EQ(extra.result, -E2BIG);
        KT_CHECK(!extra.hcd);
        KT_CHECK_EQ(log.count_record("usbcore: failed to get bus number"), 1);
    }
    for (int i = made - 1; i >= 0; --i) buses[i].down();
    // The numbers come back: the next controller gets the lowest free one.
    int lowest = 1;
    while (in_use[lowest]) lowest++;
    lim_bus_guard again(101);
    KT_ASSERT(again.hcd);
    KT_CHECK_EQ(again.hcd->self.busnum, lowest);
}

namespace {
int status_done_status;
completion status_done;
void status_complete(urb* u) {
    status_done_status = u->status;
    complete(&status_done);
}
}  // namespace

// The root hub's change bitmap is cut to the status URB's buffer, and an
// URB that was too short completes with -75; one that fits gets 0.
KTEST(usb_limits, change_bitmap_longer_than_the_status_urb) {
    script(answer::hang);
    lim_bus_guard bus(0);
    KT_ASSERT(bus.hcd);
    usb_device* rh = bus.hcd->self.root_hub;
    struct Case {
        int bitmap, buffer, status, actual;
    } cases[] = {{2, 1, -EOVERFLOW, 1}, {2, 2, 0, 2}, {1, 2, 0, 1}};
    for (const Case& c : cases) {
        u8* buf = (u8*)kzalloc(4, GFP_KERNEL);
        urb* u = usb_alloc_urb(0, GFP_KERNEL);
        KT_ASSERT(buf && u);
        init_completion(&status_done);
        lc.status_bytes = 0;
        usb_fill_int_urb(u, rh, usb_rcvintpipe(rh, 1), buf, (u32)c.buffer, status_complete, nullptr, 12);
        KT_ASSERT(usb_submit_urb(u, GFP_KERNEL) == 0);
        lc.status_bytes = c.bitmap;
        usb_hcd_poll_rh_status(bus.hcd);
        KT_CHECK(wait_for_completion_timeout(&status_done, msecs_to_jiffies(1000)) != 0);
        KT_CHECK_EQ(status_done_status, c.status);
        KT_CHECK_EQ((int)u->actual_length, c.actual);
        KT_CHECK_EQ(buf[0], 0x11);
        KT_CHECK_EQ(buf[1], c.actual > 1 ? 0x22 : 0);
        lc.status_bytes = 0;
        usb_free_urb(u);
        kfree(buf);
    }
}

// The expected ends follow the wheel: 250 ms from 221 expires at 471,
// whose level-1 bucket runs at 472; from 222 it expires at 472 and runs
// at 480; a 1 ms wait runs one past its expiry.
KTEST(usb_limits, wait_ends_follow_the_wheel_buckets) {
    KT_CHECK_EQ(wait_end(221, 250), 472ul);
    KT_CHECK_EQ(wait_end(222, 250), 480ul);
    KT_CHECK_EQ(wait_end(221, 1), 223ul);
    KT_CHECK_EQ(wait_end(100, 62), 163ul);
    KT_CHECK_EQ(wait_end(100, 63), 168ul);
    KT_CHECK_EQ(wait_end(1000, 5000), 6144ul);
}

// A synchronous wait of 1-60000 ms lasts as long as asked; 0, a negative
// time-out or one above 60000 waits 60000 ms; an expired wait gives -110.
// (Minutes of virtual time: a boot of its own.)
KTEST(manual_bounded_usb_waits, synchronous_time_outs_are_clamped) {
    lim_bus_guard bus(0);
    KT_ASSERT(bus.hcd);
    lim_device d(bus.hcd);
    KT_ASSERT(d.dev);
    struct Case {
        int timeout;
        unsigned waited_ms;
        bool bulk;
    } cases[] = {{1, 1, false}, {250, 250, false}, {0, 60000, false}, {70000, 60000, false},
                 {300, 300, true}, {-5, 60000, true}};
    for (const Case& c : cases) {
        script(answer::hang);
        u8* buf = (u8*)kzalloc(8, GFP_KERNEL);
        KT_ASSERT(buf);
        int actual = -1;
        unsigned long t0 = jiffies;
        int r = c.bulk ? usb_bulk_msg(d.dev, usb_sndbulkpipe(d.dev, 2), buf, 8, &actual, c.timeout)
                       : usb_control_msg(d.dev, usb_rcvctrlpipe(d.dev, 0), 0, 0x80, 0, 0, buf, 2, c.timeout);
        unsigned long waited = jiffies - t0;
        KT_CHECK_EQ(r, -ETIMEDOUT);
        KT_CHECK(ended_on_time(t0, waited, c.waited_ms));
        KT_CHECK_EQ(lc.control_urbs, c.bulk ? 0 : 1);
        KT_CHECK_EQ(lc.bulk_urbs, c.bulk ? 1 : 0);
        if (c.bulk) KT_CHECK_EQ(actual, 0);
        kfree(buf);
    }
}

namespace {
struct desc_case {
    answer a0, a1, a2, a3;
    int result, requests;
    unsigned ms;
};
void read_descriptors(ktest* kt, const desc_case* cases, int n) {
    lim_bus_guard bus(0);
    KT_ASSERT(bus.hcd);
    lim_device d(bus.hcd);
    KT_ASSERT(d.dev);
    for (int i = 0; i < n; ++i) {
        const desc_case& c = cases[i];
        script(c.a0, c.a1, c.a2, c.a3);
        u8* buf = (u8*)kzalloc(4, GFP_KERNEL);
        KT_ASSERT(buf);
        unsigned long t0 = jiffies;
        int r = usb_get_descriptor(d.dev, USB_DT_CONFIG, 0, buf, 4);
        unsigned long waited = jiffies - t0;
        KT_CHECK_EQ(r, c.result);
        KT_CHECK_EQ(lc.control_urbs, c.requests);
        KT_CHECK(c.ms ? ended_on_time(t0, waited, c.ms) : waited <= 1);
        if (c.result > 0) KT_CHECK(buf[1] == USB_DT_CONFIG && buf[2] == 0x55);
        kfree(buf);
    }
}
}  // namespace

// A descriptor of another type is counted as -61 and asked for again, up
// to three requests.
KTEST(usb_limits, wrong_type_descriptors_are_retried) {
    static const desc_case cases[] = {
        {answer::wrong_type, answer::wrong_type, answer::wrong_type, answer::right_type, -ENODATA, 3, 0},
        {answer::wrong_type, answer::right_type, answer::hang, answer::hang, 4, 2, 0},
        {answer::wrong_type, answer::wrong_type, answer::right_type, answer::hang, 4, 3, 0},
        {answer::right_type, answer::hang, answer::hang, answer::hang, 4, 1, 0},
    };
    read_descriptors(kt, cases, 4);
}

// A time-out (5000 ms) ends a descriptor read at once, whatever try it
// met.
KTEST(manual_bounded_usb_waits, descriptor_time_out_is_not_retried) {
    static const desc_case cases[] = {
        {answer::hang, answer::right_type, answer::right_type, answer::right_type, -ETIMEDOUT, 1, 5000},
        {answer::wrong_type, answer::hang, answer::right_type, answer::right_type, -ETIMEDOUT, 2, 5000},
    };
    read_descriptors(kt, cases, 2);
}
