// USB core routines that need no device: names, intervals, endpoint
// lookups, bus time, the quirks list, the bounce pool and URB checks.
#include <orvex/dma-mapping.h>
#include <orvex/errno.h>
#include <orvex/genalloc.h>
#include <orvex/ktest.h>
#include <orvex/slab.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>

#include "../../../fs/sysfs/sysfs_ktest.h"
#include "../host/hlwd_bounce.h"
#include "usb_internal.h"

namespace {
// Checks USB core helpers against fixed results, in two ways. Tests of intervals, endpoint lookups
// and bus time need only constants or stack records built with ep(). The others find the
// registered root hub "usb1", or borrow its controller's DMA device, and exercise real core paths.
// Each such lookup takes a device reference that the test drops at its end. Pool space and
// controller references are measured before and after, so what a test takes it must also give
// back.
usb_endpoint_desc ep(u8 addr, u8 attr, u16 maxp, u8 interval) {
    usb_endpoint_desc d{};
    d.bLength = 7;
    d.bDescriptorType = USB_DT_ENDPOINT;
    d.bEndpointAddress = addr;
    d.bmAttributes = attr;
    // Descriptors hold 16-bit fields low byte first: 512 (0x0200) is stored as 0x00, 0x02.
    d.wMaxPacketSize[0] = (u8)maxp;
    d.wMaxPacketSize[1] = (u8)(maxp >> 8);
    d.bInterval = interval;
    return d;
}
}  // namespace

KTEST(usb_core, names) {
    KT_CHECK(strcmp(usb_speed_string(USB_SPEED_HIGH), "high-speed") == 0);
    // A value beyond the last known speed must give a fallback string, not an index past the name
    // table.
    KT_CHECK(strcmp(usb_speed_string(7), "UNKNOWN") == 0);
    KT_CHECK(strcmp(usb_state_name(USB_STATE_ADDRESS), "addressed") == 0);
    KT_CHECK(strcmp(usb_state_name(9), "UNKNOWN") == 0);
}

KTEST(usb_core, endpoint_intervals) {
    struct Case {
        usb_endpoint_desc d;
        u32 speed;
        unsigned us;
    } cases[] = {
        {ep(0x81, 3, 8, 4), USB_SPEED_HIGH, 1000},   {ep(0x81, 3, 8, 1), USB_SPEED_HIGH, 125},
        {ep(0x81, 3, 8, 10), USB_SPEED_FULL, 10000}, {ep(0x81, 1, 8, 4), USB_SPEED_FULL, 8000},
        {ep(0x02, 2, 512, 4), USB_SPEED_HIGH, 500},  {ep(0x82, 2, 512, 4), USB_SPEED_HIGH, 0},
        {ep(0x00, 0, 64, 3), USB_SPEED_HIGH, 375},   {ep(0x00, 0, 64, 3), USB_SPEED_FULL, 0},
    };
    // High-speed periodic endpoints wait 2^(bInterval-1) microframes of 125 us, so 4 gives 8 * 125
    // = 1000. Full-speed interrupt counts plain milliseconds, while full-speed isochronous is
    // exponential: 2^3 = 8 ms. High-speed control and bulk OUT are linear, 4 * 125 = 500; bulk IN
    // has no interval and gives 0.
    for (const Case& c : cases) KT_CHECK_EQ(usb_endpoint_interval_us(&c.d, c.speed), c.us);
}

KTEST(usb_core, common_endpoints) {
    usb_endpoint_rec eps[4] = {};
    eps[0].desc = ep(0x81, 2, 512, 0);
    eps[1].desc = ep(0x83, 3, 8, 4);
    eps[2].desc = ep(0x84, 2, 512, 0);
    eps[3].desc = ep(0x02, 2, 512, 0);
    usb_altsetting_rec alt{};
    alt.desc.bNumEndpoints = 4;
    alt.endpoint = eps;
    usb_endpoint_desc *bi, *bo, *ii, *io;
    // A null out pointer means that kind is not wanted, so asking for nothing succeeds.
    KT_CHECK_EQ(usb_find_common_endpoints(&alt, nullptr, nullptr, nullptr, nullptr), 0);
    KT_CHECK_EQ(usb_find_common_endpoints(&alt, &bi, &bo, &ii, nullptr), 0);
    KT_CHECK(bi == &eps[0].desc && bo == &eps[3].desc && ii == &eps[1].desc);
    // The reverse search meets 0x84 before 0x81, the other bulk IN endpoint.
    KT_CHECK_EQ(usb_find_common_endpoints_reverse(&alt, &bi, nullptr, nullptr, nullptr), 0);
    KT_CHECK(bi == &eps[2].desc);
    // One missing kind fails the call, yet the kinds that exist are still stored. The missing one
    // is set to null, which matters here because io starts uninitialised.
    KT_CHECK_EQ(usb_find_common_endpoints(&alt, &bi, nullptr, nullptr, &io), -ENXIO);
    KT_CHECK(bi == &eps[0].desc && io == nullptr);
    usb_interface intf{};
    intf.cur_altsetting = &alt;
    // The address lists end at a zero byte. 0x83 is an interrupt endpoint, so it fails the bulk
    // check and passes the interrupt one.
    const u8 bulk[] = {0x81, 0x02, 0}, not_bulk[] = {0x83, 0}, none[] = {0};
    KT_CHECK(usb_check_bulk_endpoints(&intf, bulk));
    KT_CHECK(!usb_check_bulk_endpoints(&intf, not_bulk));
    KT_CHECK(usb_check_int_endpoints(&intf, not_bulk));
    // A list with no addresses has nothing to contradict it and passes.
    KT_CHECK(usb_check_bulk_endpoints(&intf, none));
}

KTEST(usb_core, extra_descriptors) {
    // Two descriptors back to back: 4 bytes of type 0x21, then 5 bytes of type 0x24 starting at
    // offset 4.
    const u8 good[] = {4, 0x21, 1, 2, 5, 0x24, 9, 9, 9};
    void* r = nullptr;
    KT_CHECK_EQ(usb_find_extra_descriptor(good, sizeof good, 0x24, &r, 5), 0);
    KT_CHECK(r == good + 4);
    // The last argument is the smallest acceptable length; the 5-byte match is too short for 6.
    KT_CHECK_EQ(usb_find_extra_descriptor(good, sizeof good, 0x24, &r, 6), -1);
    // The second descriptor claims a length of 1, less than its own two-byte header, so it must
    // not be returned although its type matches.
    const u8 bogus[] = {4, 0x21, 1, 2, 1, 0x24};
    KT_CHECK_EQ(usb_find_extra_descriptor(bogus, sizeof bogus, 0x24, &r, 2), -1);
}

KTEST(usb_core, bus_time) {
    // Worst-case bit stuffing turns 8 bits into 56/6 per byte, with integer division: 64 * 56 / 6
    // = 597. Then 2083 * 600 + 916520 = 2166320, which gives 2166 + 5 = 2171 ns.
    KT_CHECK_EQ(usb_host_bus_time(USB_SPEED_HIGH, 1, 0, 64), (long)((2083 * (3 + 64 * 56 / 6) + 55 * 8 * 2083) / 1000 + 5));
    KT_CHECK_EQ(usb_host_bus_time(USB_SPEED_FULL, 0, 1, 8), (long)(8354 * (31 + 10 * (8 * 56 / 6)) / 1000 + 6265 + 1000));
    KT_CHECK_EQ(usb_host_bus_time(USB_SPEED_SUPER, 1, 0, 8), -1l);
}

KTEST(usb_core, quirks_list) {
    // The second entry's vendor is not hexadecimal, yet setting the list succeeds and the text
    // reads back unchanged.
    KT_CHECK_EQ(usb_quirks_param_set("1234:5678:a,zzzz:0001:b"), 0);
    KT_CHECK(strcmp(usb_quirks_param_get(), "1234:5678:a,zzzz:0001:b") == 0);
    KT_CHECK_EQ(usb_quirks_param_set("1234:5678:,"), 0);
    KT_CHECK_EQ(usb_quirks_param_set(""), 0);
}

KTEST(usb_core, bounce_round_trip) {
    gen_pool* pool = hlwd_bounce_pool_get();
    KT_ASSERT(pool);
    usb_device* rh = nullptr;
    device* d = bus_find_device(&usb_bus_type, nullptr, "usb1", device_match_name);
    KT_ASSERT(d);
    rh = to_usb_device(d);
    device* dma = rh->bus->sysdev;
    // Baseline for the accounting below; another user of the pool during the test would upset it.
    size_t before = gen_pool_free_bytes(pool);
    auto* src = (u8*)kmalloc(100, GFP_KERNEL);
    for (int i = 0; i < 100; ++i) src[i] = (u8)i;
    hlwd_bounce_buf r = {100, src + 3, 0, 0, nullptr};
    KT_ASSERT(hlwd_bounce_map(&r, dma, DMA_DIR_TO_DEVICE));
    KT_CHECK(((unsigned long)r.buffer & 31) == 0);
    // The unsigned subtraction wraps for addresses below 0xc0000000, so this one comparison
    // rejects just the range 0xc0000000 to 0xcfffffff.
    KT_CHECK((unsigned long)r.buffer - 0xc0000000ul >= 0x10000000ul);
    KT_CHECK(memcmp(r.buffer, src + 3, 97) == 0);
    // The 100 bytes are rounded up to 128, and a 32-byte trailer follows.
    KT_CHECK_EQ(before - gen_pool_free_bytes(pool), (size_t)(128 + 32));
    hlwd_bounce_unmap(&r, dma, DMA_DIR_TO_DEVICE);
    // Unmapping restores the caller's own pointer in the record as well as freeing the pool space.
    KT_CHECK(r.buffer == src + 3);
    KT_CHECK_EQ(gen_pool_free_bytes(pool), before);
    // Device-to-memory: the whole bounced length comes back.
    hlwd_bounce_buf in = {64, src, 0, 0, nullptr};
    KT_ASSERT(hlwd_bounce_map(&in, dma, DMA_DIR_FROM_DEVICE));
    // Plays the part of the device writing into the bounce buffer.
    memset(in.buffer, 0xab, 64);
    hlwd_bounce_unmap(&in, dma, DMA_DIR_FROM_DEVICE);
    // Byte 64 keeps its original pattern value, which shows that the copy back stops at the mapped
    // length.
    KT_CHECK(src[0] == 0xab && src[63] == 0xab && src[64] == 64);
    // A zero-length transfer with a buffer takes the trailer alone.
    hlwd_bounce_buf z = {0, src, 0, 0, nullptr};
    KT_ASSERT(hlwd_bounce_map(&z, dma, DMA_DIR_TO_DEVICE));
    KT_CHECK_EQ(before - gen_pool_free_bytes(pool), (size_t)32);
    hlwd_bounce_unmap(&z, dma, DMA_DIR_TO_DEVICE);
    kfree(src);
    put_device(d);
}

KTEST(usb_core, root_hub_requests) {
    device* d = bus_find_device(&usb_bus_type, nullptr, "usb1", device_match_name);
    KT_ASSERT(d);
    usb_device* rh = to_usb_device(d);
    u8* buf = (u8*)kzalloc(64, GFP_KERNEL);
    // String 0 is the language list; string 4 stalls.
    KT_CHECK_EQ(usb_control_msg(rh, usb_rcvctrlpipe(rh, 0), 6, 0x80, 0x0300, 0, buf, 64, 1000), 4);
    KT_CHECK(buf[2] == 0x09 && buf[3] == 0x04);
    KT_CHECK_EQ(usb_control_msg(rh, usb_rcvctrlpipe(rh, 0), 6, 0x80, 0x0304, 0, buf, 64, 1000), -EPIPE);
    // Eight bytes of the device descriptor.
    KT_CHECK_EQ(usb_control_msg(rh, usb_rcvctrlpipe(rh, 0), 6, 0x80, 0x0100, 0, buf, 8, 1000), 8);
    // bLength still says 18 although only 8 bytes were asked for: the reply is cut, not rewritten.
    // Class 9 is a hub.
    KT_CHECK(buf[0] == 18 && buf[1] == 1 && buf[4] == 9);
    // A status URB shorter than 1 + ports / 8 is refused, and so is a
    // second one.
    urb* u = usb_alloc_urb(0, GFP_KERNEL);
    usb_fill_int_urb(u, rh, usb_rcvintpipe(rh, 1), buf, 0, [](urb*) {}, nullptr, 12);
    KT_CHECK_EQ(usb_submit_urb(u, GFP_KERNEL), -EINVAL);
    // Long enough, but the hub driver's own status URB is queued.
    usb_fill_int_urb(u, rh, usb_rcvintpipe(rh, 1), buf, 2, [](urb*) {}, nullptr, 12);
    int second = usb_submit_urb(u, GFP_KERNEL);
    KT_CHECK_EQ(second, -EINVAL);
    // Had the URB been accepted, it would still be in use, and must be stopped before it and its
    // buffer are freed.
    if (!second) usb_kill_urb(u);
    usb_free_urb(u);
    kfree(buf);
    put_device(d);
}

// Device paths and route strings down a chain of hubs (records only, never
// added): five tiers fit, a path of 16 characters does not, and ports above
// 15 count as 15 in the route.  Every record, the refused one too, gives
// its controller reference back.
KTEST(usb_core, device_paths_and_routes) {
    device* d = bus_find_device(&usb_bus_type, nullptr, "usb1", device_match_name);
    KT_ASSERT(d);
    usb_device* rh = to_usb_device(d);
    int refs = atomic_read(&bus_to_hcd(rh->bus)->kref);
    // The route holds one hex digit per tier below the root port, lowest first: ports 2, 3, 4, 5
    // give 0x5432. In the second chain 13, 14, 15, 16 give 0xffed. Its sixth tier would make the
    // path "12.13.14.15.16.7", 16 characters, so only five are created.
    const struct {
        unsigned ports[6];
        int tiers;  // how many get created
        const char* name;
        u32 route;
    } chains[] = {
        {{1, 2, 3, 4, 5}, 5, "1-1.2.3.4.5", 0x5432},
        {{12, 13, 14, 15, 16, 7}, 5, "1-12.13.14.15.16", 0xffed},
    };
    for (const auto& c : chains) {
        usb_device* made[6] = {};
        usb_device* parent = rh;
        int n = 0;
        for (unsigned port : c.ports) {
            // Unused array entries are zero, and ports count from 1, so a zero ends the chain.
            if (!port) break;
            usb_device* child = usb_device_create(parent, rh->bus, port);
            if (!child) break;
            child->level = (u8)(parent->level + 1);
            made[n++] = parent = child;
        }
        KT_CHECK_EQ(n, c.tiers);
        if (n) {
            KT_CHECK(strcmp(dev_name(&made[n - 1]->dev), c.name) == 0);
            KT_CHECK_EQ(made[n - 1]->route, c.route);
        }
        while (n) put_device(&made[--n]->dev);
    }
    KT_CHECK_EQ(atomic_read(&bus_to_hcd(rh->bus)->kref), refs);
    put_device(d);
}

namespace {
// The variable of an event's environment that starts with the prefix.
const char* env_var(const uevent_env* env, const char* prefix) {
    // The match is returned with its prefix, so callers compare the whole "NAME=value" string.
    for (int k = 0; k < env->envp_idx; k++)
        if (!strncmp(env->envp[k], prefix, strlen(prefix))) return env->envp[k];
    return nullptr;
}
}  // namespace

// A device's and its interface's events carry the device's identity and
// class; a device already gone, or one off any bus, gives -ENODEV; other
// objects on the bus add nothing.
KTEST(usb_core, bus_events_name_the_device) {
    device* d = bus_find_device(&usb_bus_type, nullptr, "usb1", device_match_name);
    KT_ASSERT(d);
    usb_device* udev = to_usb_device(d);
    const usb_device_desc& dd = udev->descriptor;
    char product[48], type[24];
    snprintf(product, sizeof product, "PRODUCT=%x/%x/%x", usb_le16(dd.idVendor), usb_le16(dd.idProduct),
             usb_le16(dd.bcdDevice));
    snprintf(type, sizeof type, "TYPE=%d/%d/%d", dd.bDeviceClass, dd.bDeviceSubClass, dd.bDeviceProtocol);
    auto* env = (uevent_env*)kzalloc(sizeof(uevent_env), GFP_KERNEL);
    KT_ASSERT(env);
    device* intf = bus_find_device(&usb_bus_type, nullptr, "1-0:1.0", device_match_name);
    KT_CHECK(intf);
    device* both[] = {d, intf};
    for (device* dev : both) {
        if (!dev) continue;
        // Clearing also resets envp_idx, so the count of two below belongs to this event alone.
        memset(env, 0, sizeof(*env));
        KT_CHECK_EQ(usb_bus_type.uevent(dev, env), 0);
        KT_CHECK_EQ(env->envp_idx, 2);
        const char* p = env_var(env, "PRODUCT=");
        const char* t = env_var(env, "TYPE=");
        KT_CHECK(p && !strcmp(p, product));
        KT_CHECK(t && !strcmp(t, "TYPE=9/0/0") && !strcmp(t, type));  // a hub
    }
    // A bare record that is never registered, hence freed directly and not through a reference
    // drop.
    usb_device* gone = (usb_device*)kzalloc(sizeof(usb_device), GFP_KERNEL);
    KT_ASSERT(gone);
    gone->dev.type = &usb_device_type;
    gone->bus = udev->bus;
    gone->devnum = -1;
    memset(env, 0, sizeof(*env));
    KT_CHECK_EQ(usb_bus_type.uevent(&gone->dev, env), -ENODEV);
    // With a valid device number again, only the null bus can cause the next -ENODEV.
    gone->devnum = 2;
    gone->bus = nullptr;
    KT_CHECK_EQ(usb_bus_type.uevent(&gone->dev, env), -ENODEV);
    gone->dev.type = nullptr;
    KT_CHECK_EQ(usb_bus_type.uevent(&gone->dev, env), 0);
    // The environment was not cleared since the first refusal, so this also shows that neither
    // -ENODEV call added a variable.
    KT_CHECK_EQ(env->envp_idx, 0);
    kfree(gone);
    // The device's uevent file shows them too.
    char buf[512];
    KT_ASSERT(ktest_mount_sysfs());
    KT_CHECK(ktest_sysfs_read("/sys/bus/usb/devices/usb1/uevent", buf, sizeof buf) > 0);
    KT_CHECK(strstr(buf, product) && strstr(buf, type));
    kfree(env);
    if (intf) put_device(intf);
    put_device(d);
}
