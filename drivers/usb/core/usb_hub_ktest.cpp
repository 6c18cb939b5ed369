// Hubs of the model: an over-current on an empty port of the self-powered
// hub is counted and announced to user space; bus-powered hubs get unit
// load per port and none can sit below another.
#include <orvex/delay.h>
#include <orvex/irqflags.h>
#include <orvex/ktest.h>
#include <orvex/kobject.h>
#include <orvex/net_namespace.h>
#include <orvex/netlink.h>
#include <orvex/of.h>
#include <orvex/skbuff.h>
#include <orvex/slab.h>
#include <orvex/sock.h>
#include <orvex/socket.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>

#include "../../../tests/ktest/log_watch.h"
#include "hub.h"
#include "of_ktest_data.h"
#include "usb_internal.h"
#include "usb_ktest_util.h"

namespace {

// The variable of a uevent message ("action@path", then NUL-separated
// variables) that begins with the prefix, or null.
const char* uevent_var(const u8* msg, unsigned len, const char* prefix) {
    size_t n = strlen(prefix);
    for (unsigned at = 0; at < len;) {
        const char* v = (const char*)msg + at;
        size_t vl = strnlen(v, len - at);
        if (vl >= n && !memcmp(v, prefix, n)) return v + n;
        at += (unsigned)vl + 1;
    }
    return nullptr;
}

}  // namespace

// The self-powered hub on root port 1, its port 1 empty.
KTEST(manual_hub_over_current, counted_and_announced_with_the_port_path) {
    local_irq_enable();
    usb_device* hdev = ktest_usb_wait("1-1", 5000);
    KT_ASSERT(hdev);
    // The hub driver binds after the device appears; then it powers the ports.
    usb_hub_rec* hub = nullptr;
    u16 status = 0, change = 0;
    for (int t = 0; t < 500; ++t) {
        hub = usb_hub_of(hdev);
        if (hub && hub->ports && hub->ports[0] && usb_hub_read_port_status(hub, 1, &status, &change) == 0 &&
            (status & USB_PORT_STAT_POWER))
            break;
        msleep(10);
    }
    KT_ASSERT(hub && hub->ports && hub->ports[0] && (status & USB_PORT_STAT_POWER));
    usb_port* port = hub->ports[0];
    unsigned before = port->over_current_count;

    socket* s = nullptr;
    KT_ASSERT(sock_create_kern(&init_net, AF_NETLINK, SOCK_DGRAM, NETLINK_KOBJECT_UEVENT, &s) == 0);
    sockaddr_nl addr{};
    addr.nl_family = AF_NETLINK;
    addr.nl_groups = 1;
    KT_ASSERT(kernel_bind(s, (sockaddr*)&addr, sizeof addr) == 0);

    // SET_FEATURE(PORT_OVER_CURRENT): the model's hook for an over-current.
    KT_CHECK_EQ(usb_control_msg(hdev, usb_sndctrlpipe(hdev, 0), 3, 0x23, 3, 1, nullptr, 0, 1000), 0);
    for (int t = 0; t < 300 && port->over_current_count == before; ++t) msleep(10);
    KT_CHECK_EQ(port->over_current_count, before + 1);

    char* port_path = kobject_build_path(&port->dev.kobj, GFP_KERNEL);
    char* hub_path = kobject_build_path(&hub->intfdev->kobj, GFP_KERNEL);
    KT_ASSERT(port_path && hub_path);
    char want_count[24];
    snprintf(want_count, sizeof want_count, "%u", before + 1);
    int events = 0;
    for (int t = 0; t < 50 && !events; ++t) {
        skbuff* skb;
        while ((skb = skb_dequeue(&s->sk->sk_receive_queue))) {
            const char* p = uevent_var(skb->data, skb->len, "OVER_CURRENT_PORT=");
            const char* c = uevent_var(skb->data, skb->len, "OVER_CURRENT_COUNT=");
            if (p) {
                ++events;
                KT_CHECK_STREQ(p, port_path);
                KT_CHECK(c && !strcmp(c, want_count));
                KT_CHECK(uevent_var(skb->data, skb->len, "ACTION=change") != nullptr);
                const char* dp = uevent_var(skb->data, skb->len, "DEVPATH=");
                KT_CHECK(dp && !strcmp(dp, hub_path));
            }
            kfree_skb(skb);
        }
        if (!events) msleep(10);
    }
    KT_CHECK_EQ(events, 1);
    // Powered again by the driver (100 ms later): out of over-current.
    for (int t = 0; t < 100; ++t) {
        if (usb_hub_read_port_status(hub, 1, &status, &change) == 0 && (status & USB_PORT_STAT_POWER)) break;
        msleep(10);
    }
    KT_CHECK_EQ(status & (USB_PORT_STAT_OVERCURRENT | USB_PORT_STAT_POWER), USB_PORT_STAT_POWER);
    kfree(hub_path);
    kfree(port_path);
    sock_release(s);
    usb_put_dev(hdev);
}

// The model's bus-powered hubs on root port 1 and on that hub's port 1:
// the first has unit load per port (and too little current for all four,
// which it warned about); the second, offered 100 mA, is refused at once.
KTEST(manual_hub_power, bus_powered_hubs_get_unit_load_and_none_below_them) {
    local_irq_enable();
    usb_device* hdev = ktest_usb_wait("1-1", 5000);
    KT_ASSERT(hdev);
    usb_hub_rec* hub = nullptr;
    for (int t = 0; t < 500 && !(hub = usb_hub_of(hdev)); ++t) msleep(10);
    KT_ASSERT(hub);
    KT_CHECK_EQ((unsigned)hdev->bus_mA, 500u);
    KT_CHECK_EQ((unsigned)hub->limited_power, 1u);
    KT_CHECK_EQ(hub->mA_per_port, 100u);
    // The hub below asks for its device status once and is left alone.
    KT_CHECK(!ktest_usb_wait("1-1.1", 3000));
    KT_CHECK(hub->ports[0]->child == nullptr);
    usb_put_dev(hdev);
}

// A device whose endpoint 0 seems to change across a reset (the kernel's
// copy is altered) is refused and enumerated anew: the test device on
// port 2 of the bus-powered hub.
KTEST(manual_hub_power, reset_with_another_ep0_size_enumerates_anew) {
    local_irq_enable();
    usb_device* d = ktest_usb_wait("1-1.2", 8000);
    KT_ASSERT(d);
    int devnum = d->devnum;
    ktest_log::log_watch changed;
    d->descriptor.bMaxPacketSize0 = 8;  // the device says 64
    KT_ASSERT(usb_lock_device_for_reset(d, nullptr) == 0);
    int rc = usb_reset_device(d);
    mutex_unlock(&d->dev.lock);
    KT_CHECK_EQ(rc, -ENODEV);
    KT_CHECK_EQ(changed.count("device reset changed ep0 maxpacket size!"), 1);
    KT_CHECK(ktest_usb_wait_gone("1-1.2", 3000) || d->state == USB_STATE_NOTATTACHED);
    usb_put_dev(d);
    usb_device* again = nullptr;
    for (int t = 0; t < 300 && !again; ++t) {
        again = ktest_usb_wait("1-1.2", 10);
        if (again && again->devnum == devnum) {
            usb_put_dev(again);
            again = nullptr;
        }
        if (!again) msleep(10);
    }
    KT_ASSERT(again);
    KT_CHECK_EQ(again->descriptor.bMaxPacketSize0, 64);
    usb_put_dev(again);
}

// An interface whose device-tree node is disabled is not registered: the
// test device on port 3 of the bus-powered hub, given the node of the
// fixture tree (tests/ktest/usb_of_fixture.dts) for the time of the test.
KTEST(manual_hub_power, disabled_interface_node_is_skipped) {
    local_irq_enable();
    usb_device* d = ktest_usb_wait("1-1.3", 8000);
    KT_ASSERT(d);
    // The tree stays: the interfaces made from it keep their node.
    void* blob = kmalloc(sizeof usb_of_fixture_dtb, GFP_KERNEL);
    KT_ASSERT(blob);
    memcpy(blob, usb_of_fixture_dtb, sizeof usb_of_fixture_dtb);
    of_node* root = nullptr;
    of_fdt_unflatten_blob(blob, nullptr, &root, [](u64 size, u64) { return kzalloc((size_t)size, GFP_KERNEL); },
                          true);
    KT_ASSERT(root);
    of_node* node = of_get_child_by_name(root, "disabled-interface-device");
    KT_ASSERT(node);
    ktest_log::log_watch skipped;
    mutex_lock(&d->dev.lock);
    of_node* saved = d->dev.of_node;
    d->dev.of_node = node;
    KT_CHECK_EQ(usb_set_configuration(d, -1), 0);
    KT_CHECK_EQ(usb_set_configuration(d, 1), 0);
    usb_interface* intf = usb_ifnum_to_if(d, 0);
    KT_CHECK(intf && !intf->dev.kobj.state_in_sysfs);
    KT_CHECK_EQ(skipped.count("usb 1-1.3: skipping disabled interface 0"), 1);
    d->dev.of_node = saved;
    KT_CHECK_EQ(usb_set_configuration(d, -1), 0);
    KT_CHECK_EQ(usb_set_configuration(d, 1), 0);
    intf = usb_ifnum_to_if(d, 0);
    KT_CHECK(intf && intf->dev.kobj.state_in_sysfs);
    mutex_unlock(&d->dev.lock);
    usb_put_dev(d);
}
