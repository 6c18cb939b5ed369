// The SuperSpeed paths of hubs and enumeration, which no controller of the
// console reaches: a test controller with a USB 3.0 root hub of two ports,
// and the devices behind them answered in software (a plain device, and a
// USB 3.0 hub with a device of its own).  What the controller and the
// devices were asked is kept as a line of words ("reset:1 addr:2 ...").
#include <stdarg.h>

#include <orvex/delay.h>
#include <orvex/errno.h>
#include <orvex/irqflags.h>
#include <orvex/ktest.h>
#include <orvex/platform_device.h>
#include <orvex/slab.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>

#include "../../../fs/sysfs/sysfs_ktest.h"
#include "../../../tests/ktest/log_watch.h"
#include "hub.h"
#include "usb_internal.h"
#include "usb_ktest_util.h"

namespace {

constexpr int kMaxPorts = 16;

// A device behind a port: its descriptors, its address, and for a hub
// its own ports.
struct fake_fn;
struct fake_port {
    u16 status, change;
    fake_fn* fn;
};
struct fake_fn {
    const u8* dev_desc;
    const u8* config;
    int config_len;
    const u8* bos;
    int bos_len;
    const u8* hub_desc;  // a hub's 12-byte descriptor, or null
    bool bus_powered;
    // The link a plain reset leaves (SS.Inactive asks for a warm reset).
    u16 link_after_plain_reset;
    int addr;
    bool in_default;  // answers at address 0
    fake_port ports[kMaxPorts];
    urb* status_urb;  // a hub's pending status-change URB
};

struct ss_controller {
    usb_host_ctrl* hcd;
    platform_dev* pdev;
    fake_port ports[2];
    char log[2048];
    int log_len;
} ctl;

void note(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void note(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int room = (int)sizeof ctl.log - ctl.log_len;
    if (room > 1) {
        int n = vsnprintf(ctl.log + ctl.log_len, (size_t)room, fmt, ap);
        ctl.log_len += n < room ? n : room - 1;
    }
    va_end(ap);
}

// --- descriptors --------------------------------------------------------------------

// bcdUSB 3.00, endpoint 0 of 2^9, vendor 0x1234.
constexpr u8 kDevice[18] = {18, 1, 0x00, 0x03, 0xff, 0, 0, 9, 0x34, 0x12, 0x01, 0x00, 0x00, 0x01, 0, 0, 0, 1};
// Claims USB 2.10 while it runs at SuperSpeed.
constexpr u8 kWrongDevice[18] = {18, 1, 0x10, 0x02, 0xff, 0, 0, 9, 0x34, 0x12, 0x02, 0x00, 0x00, 0x01, 0, 0, 0, 1};
constexpr u8 kHubDevice[18] = {18, 1, 0x00, 0x03, 9, 0, 3, 9, 0x34, 0x12, 0x03, 0x00, 0x00, 0x01, 0, 0, 0, 1};
// A hub of the driver's table that polls with interval 9 at most.
constexpr u8 kSlowPollHubDevice[18] = {18, 1, 0x00, 0x03, 9, 0, 3, 9, 0x24, 0x04, 0x13, 0x49, 0x00, 0x01, 0, 0, 0, 1};
// A bulk pair and an interrupt IN, each with its companion, and in
// setting 1 an isochronous IN of two bursts of two packets; bMaxPower 25 in
// the 8 mA units of SuperSpeed is 200 mA.
constexpr u8 kConfig[] = {
    9, 2, 79, 0, 1, 1, 0, 0x80, 25,
    9, 4, 0, 0, 3, 0xff, 0, 0, 0,
    7, 5, 0x81, 2, 0x00, 0x04, 0,  6, 0x30, 4, 0, 0, 0,
    7, 5, 0x02, 2, 0x00, 0x04, 0,  6, 0x30, 4, 0, 0, 0,
    7, 5, 0x83, 3, 0x40, 0x00, 4,  6, 0x30, 0, 0, 0x40, 0,
    9, 4, 0, 1, 1, 0xff, 0, 0, 0,
    7, 5, 0x84, 1, 0x00, 0x04, 1,  6, 0x30, 1, 1, 0x00, 0x10,
};
static_assert(sizeof kConfig == 79);
constexpr u8 kHubConfig[] = {
    9, 2, 31, 0, 1, 1, 0, 0xe0, 0,
    9, 4, 0, 0, 1, 9, 0, 0, 0,
    7, 5, 0x81, 3, 2, 0, 12,  6, 0x30, 0, 0, 2, 0,
};
// A SuperSpeed capability with its attributes (0x02: latency tolerance
// messages) and U1 and U2 exit latencies (us).
#define SS_BOS(attr, u1, u2) {5, 15, 15, 0, 1, 10, 16, 3, attr, 0x0e, 0, 1, u1, (u2) & 0xff, (u2) >> 8}
constexpr u8 kRootBos[15] = SS_BOS(0, 2, 50);
constexpr u8 kDeviceBos[15] = SS_BOS(0x02, 10, 100);
constexpr u8 kHubBos[15] = SS_BOS(0, 4, 60);
constexpr u8 kU1OnlyBos[15] = SS_BOS(0, 5, 0);
constexpr u8 kZeroLatencyBos[15] = SS_BOS(0, 0, 0);
// 2 ports, header decode latency 2, hub delay 100 ns.
constexpr u8 kRootHubDesc[12] = {12, 0x2a, 2, 0x00, 0x00, 10, 0, 2, 100, 0, 0, 0};
constexpr u8 kHubDesc[12] = {12, 0x2a, 2, 0x00, 0x00, 10, 0, 3, 200, 0, 0, 0};
constexpr u8 kWideHubDesc[12] = {12, 0x2a, 16, 0x00, 0x00, 10, 0, 3, 200, 0, 0, 0};
// A compound device whose port 1 is built in.
constexpr u8 kCompoundHubDesc[12] = {12, 0x2a, 2, 0x04, 0x00, 10, 0, 3, 200, 0, 0x02, 0};

fake_fn plain_device() {
    fake_fn f{};
    f.dev_desc = kDevice;
    f.config = kConfig;
    f.config_len = sizeof kConfig;
    f.bos = kDeviceBos;
    f.bos_len = sizeof kDeviceBos;
    return f;
}
fake_fn hub_device(const u8* desc) {
    fake_fn f{};
    f.dev_desc = kHubDevice;
    f.config = kHubConfig;
    f.config_len = sizeof kHubConfig;
    f.bos = kHubBos;
    f.bos_len = sizeof kHubBos;
    f.hub_desc = desc;
    return f;
}

// --- ports, as a USB 3.0 hub keeps them ------------------------------------------------


void port_plug(fake_port* p, fake_fn* fn) {
    p->fn = fn;
    p->status = (u16)((p->status & USB_SS_PORT_STAT_POWER) | (fn ? USB_PORT_STAT_CONNECTION : 0));
    p->change |= USB_PORT_STAT_C_CONNECTION;
}

// SET_FEATURE and CLEAR_FEATURE of a port; `who` names the hub in the log.
int port_feature(const char* who, fake_port* p, int port1, bool set, u16 feature, u16 index) {
    if (set) {
        switch (feature) {
        case USB_PORT_FEAT_POWER: p->status |= USB_SS_PORT_STAT_POWER; return 0;
        case USB_PORT_FEAT_RESET:
        case USB_PORT_FEAT_BH_PORT_RESET: {
            bool warm = feature == USB_PORT_FEAT_BH_PORT_RESET;
            note("%s%s:%d ", who, warm ? "warm" : "reset", port1);
            if (!p->fn) {
                // An empty port goes back to looking for a device.
                if (warm) p->status = (u16)((p->status & ~USB_SS_PORT_STAT_LINK_STATE) | USB_SS_PORT_LS_RX_DETECT);
                return 0;
            }
            u16 link = warm ? USB_SS_PORT_LS_U0 : p->fn->link_after_plain_reset;
            p->status = (u16)((p->status & ~USB_SS_PORT_STAT_LINK_STATE) | USB_PORT_STAT_ENABLE | link);
            p->change |= USB_PORT_STAT_C_RESET | (warm ? USB_PORT_STAT_C_BH_RESET : 0);
            p->fn->addr = 0;
            p->fn->in_default = true;
            return 0;
        }
        case USB_PORT_FEAT_LINK_STATE:
            note("%slink:%d:%d ", who, port1, index >> 8);
            p->status = (u16)((p->status & ~USB_SS_PORT_STAT_LINK_STATE) | ((index >> 8) << 5));
            return 0;
        default: return -EPIPE;
        }
    }
    switch (feature) {
    case USB_PORT_FEAT_POWER: p->status &= ~USB_SS_PORT_STAT_POWER; return 0;
    case USB_PORT_FEAT_ENABLE: note("%sdisable:%d ", who, port1); return 0;
    case USB_PORT_FEAT_C_CONNECTION: p->change &= ~USB_PORT_STAT_C_CONNECTION; return 0;
    case USB_PORT_FEAT_C_ENABLE: p->change &= ~USB_PORT_STAT_C_ENABLE; return 0;
    case USB_PORT_FEAT_C_OVER_CURRENT: p->change &= ~USB_PORT_STAT_C_OVERCURRENT; return 0;
    case USB_PORT_FEAT_C_RESET: p->change &= ~USB_PORT_STAT_C_RESET; return 0;
    case USB_PORT_FEAT_C_BH_PORT_RESET: p->change &= ~USB_PORT_STAT_C_BH_RESET; return 0;
    case USB_PORT_FEAT_C_PORT_LINK_STATE: p->change &= ~USB_PORT_STAT_C_LINK_STATE; return 0;
    case USB_PORT_FEAT_C_PORT_CONFIG_ERROR: p->change &= ~USB_PORT_STAT_C_CONFIG_ERROR; return 0;
    default: return -EPIPE;
    }
}

int copy_out(char* buf, u16 length, const void* from, int n) {
    int len = n < length ? n : length;
    memcpy(buf, from, (size_t)len);
    return len;
}

// --- the root hub ---------------------------------------------------------------------------

int ss_hub_status_data(usb_host_ctrl*, char* buf) {
    buf[0] = 0;
    for (int i = 0; i < 2; ++i)
        if (ctl.ports[i].change) buf[0] |= (char)(1 << (i + 1));
    return buf[0] ? 1 : 0;
}

int ss_hub_control(usb_host_ctrl*, u16 type_req, u16 value, u16 index, char* buf, u16 length) {
    int port1 = index & 0xff;
    fake_port* p = port1 >= 1 && port1 <= 2 ? &ctl.ports[port1 - 1] : nullptr;
    switch (type_req) {
    case GetHubDescriptor:
        if (value >> 8 != USB_DT_SS_HUB) return -EPIPE;
        return copy_out(buf, length, kRootHubDesc, sizeof kRootHubDesc);
    case 0x8006:
        if (value >> 8 != USB_DT_BOS) return -EPIPE;
        return copy_out(buf, length, kRootBos, sizeof kRootBos);
    case GetHubStatus: memset(buf, 0, 4); return 4;
    case GetPortStatus:
        if (!p) return -EPIPE;
        buf[0] = (char)p->status, buf[1] = (char)(p->status >> 8), buf[2] = (char)p->change, buf[3] = (char)(p->change >> 8);
        return 4;
    case SetPortFeature:
    case ClearPortFeature:
        if (!p) return -EPIPE;
        return port_feature("", p, port1, type_req == SetPortFeature, value, index);
    case SetHubFeature:
    case ClearHubFeature: return 0;
    default: return -EPIPE;
    }
}

// --- the devices ------------------------------------------------------------------------------

fake_fn* fn_at(fake_port* ports, int n, int addr) {
    for (int i = 0; i < n; ++i) {
        fake_fn* f = ports[i].fn;
        if (!f) continue;
        if (addr == 0 ? f->in_default : f->addr == addr) return f;
        if (f->hub_desc) {
            fake_fn* below = fn_at(f->ports, f->hub_desc[2], addr);
            if (below) return below;
        }
    }
    return nullptr;
}

// A hub's class requests: its descriptor, status, port features and depth.
int fn_hub_request(fake_fn* f, const usb_ctrlrequest* cmd, char* buf, u16 length) {
    u16 value = usb_le16(cmd->wValue), index = usb_le16(cmd->wIndex);
    int port1 = index & 0xff, nports = f->hub_desc[2];
    fake_port* p = port1 >= 1 && port1 <= nports ? &f->ports[port1 - 1] : nullptr;
    switch (cmd->bRequestType << 8 | cmd->bRequest) {
    case GetHubDescriptor: return copy_out(buf, length, f->hub_desc, 12);
    case GetHubStatus: memset(buf, 0, 4); return 4;
    case GetPortStatus:
        if (!p) return -EPIPE;
        buf[0] = (char)p->status, buf[1] = (char)(p->status >> 8), buf[2] = (char)p->change, buf[3] = (char)(p->change >> 8);
        return 4;
    case SetPortFeature:
    case ClearPortFeature:
        if (!p) return -EPIPE;
        return port_feature("hub-", p, port1, cmd->bRequest == 3, value, index);
    case 0x2000 | HUB_SET_DEPTH: note("depth:%d ", value); return 0;
    case SetHubFeature:
    case ClearHubFeature: return 0;
    default: return -EPIPE;
    }
}

int fn_request(fake_fn* f, const usb_ctrlrequest* cmd, char* buf, u16 length) {
    u16 value = usb_le16(cmd->wValue);
    switch (cmd->bRequestType << 8 | cmd->bRequest) {
    case 0x0005:
        f->addr = value;
        f->in_default = false;
        note("addr:%d ", value);
        return 0;
    case 0x8006:
        switch (value >> 8) {
        case USB_DT_DEVICE: note("dev:%d ", length); return copy_out(buf, length, f->dev_desc, 18);
        case USB_DT_CONFIG: return copy_out(buf, length, f->config, f->config_len);
        case USB_DT_BOS: return f->bos ? copy_out(buf, length, f->bos, f->bos_len) : -EPIPE;
        default: return -EPIPE;
        }
    case 0x8000:
        buf[0] = f->bus_powered ? 0 : 1;
        buf[1] = 0;
        return 2;
    case 0x0009: note("config:%d ", value); return 0;
    case 0x010b: note("setif:%d ", value); return 0;
    case 0x0031: note("isoch:%d ", value); return 0;
    case 0x0030: return 0;  // SET_SEL
    default: return f->hub_desc ? fn_hub_request(f, cmd, buf, length) : -EPIPE;
    }
}

void give_back(urb* u, int status) {
    irq_save_guard g;
    usb_hcd_unlink_urb_from_ep(ctl.hcd, u);
    usb_hcd_giveback_urb(ctl.hcd, u, status);
}

int ss_urb_enqueue(usb_host_ctrl* hcd, urb* u, gfp_t) {
    int ret = usb_hcd_link_urb_to_ep(hcd, u);
    if (ret) return ret;
    fake_fn* f = fn_at(ctl.ports, 2, usb_pipedevice(u->pipe));
    if (usb_pipeint(u->pipe) && f && f->hub_desc) {
        f->status_urb = u;  // answered when a port of the hub changes
        return 0;
    }
    if (!usb_pipecontrol(u->pipe)) return 0;  // nothing else moves data here
    int status = f ? fn_request(f, (const usb_ctrlrequest*)u->setup_packet, (char*)u->transfer_buffer,
                                (u16)u->transfer_buffer_length)
                   : -EPROTO;
    u->actual_length = status > 0 ? (u32)status : 0;
    give_back(u, status > 0 ? 0 : status);
    return 0;
}

int ss_urb_dequeue(usb_host_ctrl* hcd, urb* u, int status) {
    int ret = usb_hcd_check_unlink_urb(hcd, u, status);
    if (ret) return ret;
    fake_fn* f = fn_at(ctl.ports, 2, usb_pipedevice(u->pipe));
    if (f && f->status_urb == u) f->status_urb = nullptr;
    give_back(u, status);
    return 0;
}

// A change on a port of a hub device: its status URB reports it.
void hub_port_plug(fake_fn* hub, int port1, fake_fn* fn) {
    port_plug(&hub->ports[port1 - 1], fn);
    urb* u = hub->status_urb;
    if (!u) return;
    hub->status_urb = nullptr;
    ((u8*)u->transfer_buffer)[0] = (u8)(1 << port1);
    u->actual_length = 1;
    give_back(u, 0);
}

int ss_reset_device(usb_host_ctrl*, usb_device* udev) {
    note("forget:%s ", udev->devpath);
    return 0;
}
int ss_map(usb_host_ctrl*, urb*, gfp_t) { return 0; }
void ss_unmap(usb_host_ctrl*, urb*) {}
int ss_start(usb_host_ctrl*) { return 0; }
void ss_stop(usb_host_ctrl*) {}

constexpr usb_host_driver_ops ss_driver = {
    .description = "ss-test-hcd",
    .product_desc = "SuperSpeed test controller",
    .flags = HCD_USB3,
    .start = ss_start,
    .stop = ss_stop,
    .urb_enqueue = ss_urb_enqueue,
    .urb_dequeue = ss_urb_dequeue,
    .map_urb_for_dma = ss_map,
    .unmap_urb_for_dma = ss_unmap,
    .hub_status_data = ss_hub_status_data,
    .hub_control = ss_hub_control,
    .reset_device = ss_reset_device,
};

// The test controller with what is plugged into its two ports, taken
// down again when the test ends (however it ends).
struct ss_bus {
    int number = -ENOMEM;  // the bus number, or the error
    ss_bus(fake_fn* port1, fake_fn* port2) {
        local_irq_enable();  // the hub thread's waits and the URB completions need it
        memset(&ctl, 0, sizeof ctl);
        ctl.ports[0].fn = port1;
        ctl.ports[1].fn = port2;
        for (fake_port& p : ctl.ports)
            if (p.fn) port_plug(&p, p.fn);
        ctl.pdev = platform_device_new("ss-test-hc", PLATFORM_DEVID_NONE);
        if (!ctl.pdev) return;
        if (platform_device_insert(ctl.pdev)) {
            platform_device_drop(ctl.pdev);
            ctl.pdev = nullptr;
            return;
        }
        ctl.hcd = usb_create_hcd(&ss_driver, &ctl.pdev->dev, "ss-test-hc");
        if (!ctl.hcd) return;
        number = usb_add_hcd(ctl.hcd, 0, 0);
        if (number) {
            usb_put_hcd(ctl.hcd);
            ctl.hcd = nullptr;
        } else {
            number = ctl.hcd->self.busnum;
        }
    }
    ~ss_bus() {
        if (ctl.hcd) {
            usb_remove_hcd(ctl.hcd);
            usb_put_hcd(ctl.hcd);
        }
        if (ctl.pdev) platform_device_unregister(ctl.pdev);
        memset(&ctl, 0, sizeof ctl);
    }
    // The device at that path of this bus (see ss_wait), or null when the
    // controller did not come up.
    usb_device* wait(const char* path, bool configured = true) const;
};

// The device at that path of the test bus, once configured (or at least
// addressed, when `configured` is false).
usb_device* ss_wait(int bus, const char* path, bool configured = true) {
    char name[24];
    snprintf(name, sizeof name, "%d-%s", bus, path);
    for (int t = 0; t < 400; ++t) {
        usb_device* d = ktest_usb_find(name);
        if (d && d->state >= (configured ? USB_STATE_CONFIGURED : USB_STATE_ADDRESS)) return d;
        usb_put_dev(d);
        msleep(10);
    }
    return nullptr;
}

usb_device* ss_bus::wait(const char* path, bool configured) const {
    return number > 0 ? ss_wait(number, path, configured) : nullptr;
}

void clear_log() {
    ctl.log_len = 0;
    ctl.log[0] = 0;
}

bool logged(const char* words) {
    if (strstr(ctl.log, words)) return true;
    ktest_diag("no \"%s\" in: %s", words, ctl.log);
    return false;
}

void port_poll() { usb_hcd_poll_rh_status(ctl.hcd); }

}  // namespace

// A SuperSpeed device: the old scheme (its address first, then 8 bytes),
// endpoint 0 from the exponent 9, the hubs' delay sent to it, its
// companions parsed, and the exit latencies of its links.
KTEST(usb_superspeed, enumeration_by_the_old_scheme) {
    ktest_log::log_watch log;
    fake_fn dev = plain_device();
    ss_bus sb(&dev, nullptr);
    int bus = sb.number;
    usb_device* d = sb.wait("1");
    KT_ASSERT(d);
    KT_CHECK_EQ(d->speed, USB_SPEED_SUPER);
    KT_CHECK_EQ(usb_endpoint_maxp(&d->ep0.desc), 512u);
    // Root hub delay 100 + 40.
    KT_CHECK(logged("reset:1 forget:1 addr:2 dev:8 isoch:140 dev:18 "));
    KT_CHECK(!strstr(ctl.log, "dev:64"));
    KT_CHECK_EQ(log.count("new SuperSpeed USB device number 2 using ss-test-hcd"), 1);
    KT_CHECK(d->actconfig && d->actconfig->interface[0]);
    usb_endpoint_rec* ep = &d->actconfig->interface[0]->cur_altsetting->endpoint[0];
    KT_CHECK_EQ(ep->ss_ep_comp.bMaxBurst, 4);
    // What sysfs tells of the link; the root hub sends no latency messages.
    KT_ASSERT(ktest_mount_sysfs());
    static const struct {
        const char* path;  // %d: the bus
        const char* value;
    } files[] = {{"/sys/bus/usb/devices/%d-1/speed", "5000\n"},
                 {"/sys/bus/usb/devices/%d-1/ltm_capable", "yes\n"},
                 {"/sys/bus/usb/devices/usb%d/ltm_capable", "no\n"}};
    for (const auto& f : files) {
        char path[64], text[128] = "";
        snprintf(path, sizeof path, f.path, bus);
        long n = ktest_sysfs_read(path, text, sizeof text);
        if (strcmp(text, f.value)) ktest_diag("%s: %ld \"%s\"", path, n, text);
        KT_CHECK(strcmp(text, f.value) == 0);
    }
    // Root port: no external hub; the latencies of the larger of the two
    // links, the hub's header decode and delay, and the root's 2.5 us.
    KT_CHECK(d->lpm_capable);
    KT_CHECK_EQ(d->u1_params.mel, 10000u + 200 + 280 + 2500);
    KT_CHECK_EQ(d->u1_params.pel, 10000u);
    KT_CHECK_EQ(d->u2_params.mel, 100000u + 200 + 280 + 2500);
    KT_CHECK_EQ(d->u2_params.sel, 100000u);

    // An isochronous packet may carry what the companion allows an interval.
    mutex_lock(&d->dev.lock);
    KT_ASSERT(usb_set_interface(d, 0, 1) == 0);
    mutex_unlock(&d->dev.lock);
    u8* buf = (u8*)kmalloc(8192, GFP_KERNEL);
    KT_ASSERT(buf);
    static const struct {
        unsigned length;
        int submitted;
    } packets[] = {{4096, 0}, {4097, -EMSGSIZE}};
    for (const auto& k : packets) {
        urb* u = usb_alloc_urb(1, GFP_KERNEL);
        KT_ASSERT(u);
        u->dev = d;
        u->pipe = usb_pipe_make(PIPE_ISOCHRONOUS, d, 4, true);
        u->transfer_buffer = buf;
        u->transfer_buffer_length = k.length;
        u->number_of_packets = 1;
        u->iso_frame_desc[0].length = k.length;
        u->interval = 1;
        u->complete = [](urb*) {};
        KT_CHECK_EQ(usb_submit_urb(u, GFP_KERNEL), k.submitted);
        usb_kill_urb(u);
        usb_free_urb(u);
    }
    kfree(buf);
    usb_put_dev(d);
}

// LPM needs exit latencies; one of the two is enough.
KTEST(usb_superspeed, zero_exit_latencies_disable_lpm) {
    struct Case {
        const u8* bos;
        bool capable;
    } cases[] = {{kU1OnlyBos, true}, {kZeroLatencyBos, false}};
    for (const Case& c : cases) {
        ktest_log::log_watch log;
        fake_fn dev = plain_device();
        dev.bos = c.bos;
        ss_bus sb(&dev, nullptr);
        usb_device* d = sb.wait("1");
        KT_ASSERT(d);
        KT_CHECK_EQ(d->lpm_capable, c.capable);
        KT_CHECK_EQ(log.count("LPM exit latency is zeroed, disabling LPM."), c.capable ? 0 : 1);
        usb_put_dev(d);
    }
}

// A USB 3.0 hub is told its depth; its delay adds to the root's for the
// device below it, which counts one external hub in its system latency.
KTEST(usb_superspeed_hub, hub_depth_and_delay) {
    fake_fn hub = hub_device(kHubDesc), leaf = plain_device();
    hub.ports[0].fn = &leaf;
    port_plug(&hub.ports[0], &leaf);
    ss_bus sb(nullptr, &hub);
    usb_device* h = sb.wait("2");
    KT_ASSERT(h);
    usb_device* d = sb.wait("2.1");
    KT_ASSERT(d);
    KT_CHECK(logged("depth:0 "));
    // The root hub's 100 + 40, then the hub's 200 + 40.
    KT_CHECK_EQ(h->hub_delay, 200u + 140 + 40);
    KT_CHECK_EQ(d->hub_delay, 380u);
    KT_CHECK(logged("hub-reset:1 forget:2.1 addr:3 dev:8 isoch:380 "));
    KT_CHECK_EQ(d->level, 2);
    KT_CHECK_EQ(d->u1_params.sel, d->u1_params.pel + 250 + 2100);
    usb_hub_rec* rec = usb_hub_of(h);
    KT_CHECK(rec && rec->mA_per_port == 900);
    usb_put_dev(d);
    usb_put_dev(h);
}

KTEST(usb_superspeed_hub, hub_with_sixteen_ports_is_refused) {
    ktest_log::log_watch log;
    fake_fn hub = hub_device(kWideHubDesc);
    ss_bus sb(&hub, nullptr);
    usb_device* h = sb.wait("1");
    KT_ASSERT(h);
    bool refused = false;
    for (int t = 0; t < 100 && !refused; ++t) {
        refused = log.count("config failed, hub has too many ports!") > 0;
        msleep(10);
    }
    KT_CHECK(refused);
    KT_CHECK(usb_hub_of(h) == nullptr);
    usb_put_dev(h);
}

// A link in SS.Inactive: the device on it is reset in place by a warm
// reset, and keeps its record; an empty port is warm-reset alone.
KTEST(usb_superspeed, inactive_link_gets_a_warm_reset) {
    ktest_log::log_watch log;
    fake_fn dev = plain_device();
    ss_bus sb(&dev, nullptr);
    usb_device* d = sb.wait("1");
    KT_ASSERT(d);
    clear_log();
    fake_port* p = &ctl.ports[0];
    {
        irq_save_guard g;
        p->status = (u16)((p->status & ~USB_SS_PORT_STAT_LINK_STATE) | USB_SS_PORT_LS_SS_INACTIVE);
        p->change |= USB_PORT_STAT_C_LINK_STATE;
    }
    port_poll();
    for (int t = 0; t < 200 && !strstr(ctl.log, "config:1"); ++t) msleep(10);
    KT_CHECK(logged("warm:1 forget:1 addr:2 dev:8 isoch:140 dev:18 config:1"));
    KT_CHECK(!strstr(ctl.log, "reset:1"));
    KT_CHECK_EQ(log.count("reset SuperSpeed USB device number 2 using ss-test-hcd"), 1);
    KT_CHECK_EQ(d->state, USB_STATE_CONFIGURED);
    usb_device* same = sb.wait("1");
    KT_CHECK(same == d);
    usb_put_dev(same);
    usb_put_dev(d);

    // Nothing on port 2: the warm reset finds no connection and that is all.
    clear_log();
    {
        irq_save_guard g;
        ctl.ports[1].status |= USB_SS_PORT_LS_SS_INACTIVE;
        ctl.ports[1].change |= USB_PORT_STAT_C_LINK_STATE;
    }
    port_poll();
    for (int t = 0; t < 100 && !strstr(ctl.log, "warm:2"); ++t) msleep(10);
    msleep(200);
    KT_CHECK(logged("warm:2 "));
    KT_CHECK(!strstr(ctl.log, "warm:2 warm:2"));  // the link left SS.Inactive
}

// A reset whose link comes back inactive goes on as a warm reset; with the
// reset-resume flag the controller first forgets the device.
KTEST(usb_superspeed, device_reset_turns_warm_when_the_link_needs_it) {
    fake_fn dev = plain_device();
    ss_bus sb(&dev, nullptr);
    usb_device* d = sb.wait("1");
    KT_ASSERT(d);
    clear_log();
    dev.link_after_plain_reset = USB_SS_PORT_LS_SS_INACTIVE;
    d->reset_resume = 1;
    KT_ASSERT(usb_lock_device_for_reset(d, nullptr) == 0);
    KT_CHECK_EQ(usb_reset_device(d), 0);
    mutex_unlock(&d->dev.lock);
    d->reset_resume = 0;
    KT_CHECK(logged("forget:1 reset:1 warm:1 forget:1 addr:2 dev:8 "));
    KT_CHECK_EQ(d->state, USB_STATE_CONFIGURED);
    usb_put_dev(d);
}

// A device that says USB 2.10 at SuperSpeed is warm-reset and refused.
KTEST(usb_superspeed, wrong_device_descriptor_is_warm_reset) {
    ktest_log::log_watch log;
    fake_fn dev = plain_device();
    dev.dev_desc = kWrongDevice;
    ss_bus sb(&dev, nullptr);
    KT_ASSERT(sb.number > 0);
    int bus = sb.number;
    ktest_log::log_watch gave_up;
    bool ended = false;
    for (int t = 0; t < 800 && !ended; ++t) {
        ended = gave_up.count("unable to enumerate USB device") > 0;
        msleep(10);
    }
    KT_CHECK(ended);
    KT_CHECK(logged("dev:18 warm:1 "));
    KT_CHECK_EQ(log.count("got a wrong device descriptor, warm reset device"), 4);
    char name[16];
    snprintf(name, sizeof name, "%d-1", bus);
    usb_device* d = ktest_usb_find(name);
    KT_CHECK(d == nullptr);
    usb_put_dev(d);
}

// A bus-powered USB 3.0 hub gives one unit load (150 mA) per port.  A
// configuration chosen past the generic driver's refusal (as user space
// may through bConfigurationValue) takes 200 mA: the next connection on
// the hub tells of it.
KTEST(usb_superspeed_hub, configuration_over_the_port_budget_is_reported) {
    ktest_log::log_watch over;
    fake_fn hub = hub_device(kHubDesc), first = plain_device(), second = plain_device();
    hub.bus_powered = true;
    port_plug(&hub.ports[0], &first);
    ss_bus sb(&hub, nullptr);
    usb_device* h = sb.wait("1");
    KT_ASSERT(h);
    usb_device* d = sb.wait("1.1", false);
    KT_ASSERT(d);
    KT_CHECK_EQ(d->bus_mA, 150);
    KT_CHECK(d->actconfig == nullptr);  // the generic driver refused 200 mA
    mutex_lock(&d->dev.lock);
    KT_CHECK_EQ(usb_set_configuration(d, 1), 0);
    mutex_unlock(&d->dev.lock);
    hub_port_plug(&hub, 2, &second);
    usb_device* d2 = sb.wait("1.2", false);
    KT_CHECK(d2);
    bool reported = false;
    for (int t = 0; t < 100 && !reported; ++t) {
        reported = over.count("200mA is over 150mA budget!") > 0;
        msleep(10);
    }
    KT_CHECK(reported);
    usb_put_dev(d2);
    usb_put_dev(d);
    usb_put_dev(h);
}

// Nine failed status URBs of a hub are only resubmitted; the tenth makes
// the next event reset the hub, which comes back with its depth.
KTEST(usb_superspeed_hub, tenth_status_error_resets_the_hub) {
    fake_fn hub = hub_device(kHubDesc);
    ss_bus sb(&hub, nullptr);
    usb_device* h = sb.wait("1");
    KT_ASSERT(h);
    for (int t = 0; t < 100 && !hub.status_urb; ++t) msleep(10);
    clear_log();
    for (int i = 1; i <= 10; ++i) {
        urb* u = hub.status_urb;
        KT_ASSERT(u);
        hub.status_urb = nullptr;
        u->actual_length = 0;
        give_back(u, -EPROTO);
        if (i == 9) {
            msleep(300);
            KT_CHECK_EQ(ctl.log_len, 0);
        }
    }
    // Back when the hub watches its ports again with the error forgotten.
    usb_hub_rec* rec = nullptr;
    for (int t = 0; t < 300; ++t) {
        rec = usb_hub_of(h);
        if (rec && !rec->error && hub.status_urb) break;
        msleep(10);
    }
    KT_CHECK(rec && !rec->error && !rec->nerrors && hub.status_urb);
    KT_CHECK(logged("reset:1 forget:1 addr:2 dev:8 "));
    KT_CHECK(logged("config:1 depth:0 "));
    usb_put_dev(h);
}

// The table's hubs of quirk 4 poll at interval 9 at most.
KTEST(usb_superspeed_hub, slow_polling_hub_gets_interval_nine) {
    fake_fn hub = hub_device(kHubDesc);
    hub.dev_desc = kSlowPollHubDevice;
    ss_bus sb(&hub, nullptr);
    usb_device* h = sb.wait("1");
    KT_ASSERT(h);
    for (int t = 0; t < 100 && !usb_hub_of(h); ++t) msleep(10);
    KT_ASSERT(usb_hub_of(h));
    KT_CHECK_EQ(h->actconfig->interface[0]->cur_altsetting->endpoint[0].desc.bInterval, 9);
    KT_CHECK(logged("config:1 setif:0 "));
    usb_put_dev(h);
}

// A compound hub's ports are fixed or removable by its descriptor.
KTEST(usb_superspeed_hub, compound_hub_says_which_ports_are_built_in) {
    fake_fn hub = hub_device(kCompoundHubDesc), inside = plain_device(), outside = plain_device();
    port_plug(&hub.ports[0], &inside);
    port_plug(&hub.ports[1], &outside);
    ss_bus sb(&hub, nullptr);
    usb_device* a = sb.wait("1.1");
    usb_device* b = sb.wait("1.2");
    KT_CHECK(a && a->removable == 2);
    KT_CHECK(b && b->removable == 1);
    usb_put_dev(a);
    usb_put_dev(b);
}
