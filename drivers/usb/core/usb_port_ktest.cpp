// Port devices, controller pairs and the interface and device states that
// drivers report, in the boot with the model's isochronous devices on ports
// 1 and 2 and its LPM device (USB 2.01 with a BOS) on EHCI port 3
// (tests/harness/CMakeLists.txt).
#include <orvex/component.h>
#include <orvex/errno.h>
#include <orvex/ktest.h>
#include <orvex/platform_device.h>
#include <orvex/slab.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>
#include <orvex/workqueue.h>

#include "../../../fs/sysfs/sysfs_ktest.h"
#include "hub.h"
#include "usb_internal.h"
#include "usb_ktest_util.h"

namespace {

bool file_is(const char* path, const char* want) {
    char buf[128];
    long n = ktest_sysfs_read(path, buf, sizeof buf);
    if (n < 0) return false;
    if (strcmp(buf, want) == 0) return true;
    ktest_diag("%s: \"%s\", wanted \"%s\"", path, buf, want);
    return false;
}

bool link_ends_with(const char* path, const char* tail) {
    char buf[160];
    int n = ktest_sysfs_readlink(path, buf, sizeof buf);
    if (n <= 0) return false;
    buf[n < (int)sizeof buf ? n : (int)sizeof buf - 1] = 0;
    size_t lb = strlen(buf), lt = strlen(tail);
    return lb >= lt && strcmp(buf + lb - lt, tail) == 0;
}

usb_port* root_port(const char* root, int port1) {
    usb_device* rh = ktest_usb_find(root);
    if (!rh) return nullptr;
    usb_hub_rec* hub = usb_hub_of(rh);
    usb_port* p = hub && port1 <= rh->maxchild ? hub->ports[port1 - 1] : nullptr;
    usb_put_dev(rh);
    return p;
}

struct fake_connector {
    usb_port_connector rec;
    device* attached;
    int attaches, detaches;
};

void connector_attach(usb_port_connector* c, device* udev) {
    auto* f = container_of(c, fake_connector, rec);
    f->attached = udev;
    ++f->attaches;
}

void connector_detach(usb_port_connector* c, device* udev) {
    auto* f = container_of(c, fake_connector, rec);
    if (f->attached == udev) f->attached = nullptr;
    ++f->detaches;
}

}  // namespace

// A port of each OHCI root hub (the second has two), linked as a pair: "peer" in both, a second
// partner refused while one is linked, and both links gone after unlinking.
KTEST(manual_root_ports, peer_links_in_both_ports) {
    KT_ASSERT(ktest_mount_sysfs());
    usb_port* a = root_port("usb2", 4);
    usb_port* b = root_port("usb3", 2);
    usb_port* c = root_port("usb3", 1);
    KT_ASSERT(a && b && c);
    KT_CHECK(!a->peer && !b->peer);
    // A pair is a SuperSpeed port and a slower one.
    a->is_superspeed = 1;
    KT_CHECK_EQ(usb_port_link_peers(a, b), 0);
    KT_CHECK(a->peer == b && b->peer == a);
    KT_CHECK(link_ends_with("/sys/bus/usb/devices/usb2/2-0:1.0/usb2-port4/peer", "/usb3-port2"));
    KT_CHECK(link_ends_with("/sys/bus/usb/devices/usb3/3-0:1.0/usb3-port2/peer", "/usb2-port4"));
    KT_CHECK_EQ(usb_port_link_peers(a, b), 0);   // already each other's
    KT_CHECK_EQ(usb_port_link_peers(c, a), -EBUSY);
    KT_CHECK(!c->peer && a->peer == b);
    char buf[160];
    KT_CHECK_EQ(ktest_sysfs_readlink("/sys/bus/usb/devices/usb3/3-0:1.0/usb3-port1/peer", buf, sizeof buf),
                -ENOENT);
    usb_port_unlink_peers(a, b);
    a->is_superspeed = 0;
    KT_CHECK(!a->peer && !b->peer);
    KT_CHECK_EQ(ktest_sysfs_readlink("/sys/bus/usb/devices/usb2/2-0:1.0/usb2-port4/peer", buf, sizeof buf),
                -ENOENT);
    KT_CHECK_EQ(ktest_sysfs_readlink("/sys/bus/usb/devices/usb3/3-0:1.0/usb3-port2/peer", buf, sizeof buf),
                -ENOENT);
}

// A port keeps its power request only when its hub cannot switch port power.
KTEST(manual_root_ports, power_request_by_switching_mode) {
    static const char* const roots[] = {"usb1", "usb2", "usb3"};
    for (const char* root : roots) {
        usb_device* rh = ktest_usb_find(root);
        KT_ASSERT(rh);
        usb_hub_rec* hub = usb_hub_of(rh);
        KT_ASSERT(hub && hub->descriptor);
        bool kept = (usb_le16(hub->descriptor->wHubCharacteristics) & HUB_CHAR_LPSM) >= 2;
        for (int p = 1; p <= rh->maxchild; ++p) {
            usb_port* port = hub->ports[p - 1];
            KT_CHECK(port && (port->pm_req != nullptr) == kept);
            if (port && port->pm_req) KT_CHECK_EQ(port->pm_req->flags, USB_PORT_PM_NO_POWER_OFF);
        }
        usb_put_dev(rh);
    }
}

// Binding a connector component: the two links, the attached device handed
// to the connector; unbinding takes both back.
KTEST(manual_root_ports, connector_binding) {
    KT_ASSERT(ktest_mount_sysfs());
    usb_put_dev(ktest_usb_wait("1-3", 3000));
    usb_port* port = root_port("usb1", 3);
    KT_ASSERT(port && port->child);
    platform_dev* pdev = platform_device_new("ktest-connector", -1);
    KT_ASSERT(pdev);
    KT_ASSERT(platform_device_insert(pdev) == 0);
    fake_connector f = {{&pdev->dev, connector_attach, connector_detach}, nullptr, 0, 0};
    KT_CHECK_EQ(usb_port_connector_ops.bind(&port->dev, &pdev->dev, &f.rec), 0);
    KT_CHECK(port->connector == &f.rec);
    KT_CHECK(f.attaches == 1 && f.attached == &port->child->dev);
    KT_CHECK(link_ends_with("/sys/bus/usb/devices/usb1/1-0:1.0/usb1-port3/connector", "/ktest-connector"));
    KT_CHECK(link_ends_with("/sys/devices/platform/ktest-connector/usb1-port3", "/usb1-port3"));
    usb_port_connector_ops.unbind(&port->dev, &pdev->dev, &f.rec);
    KT_CHECK(!port->connector && f.detaches == 1 && !f.attached);
    char buf[160];
    KT_CHECK_EQ(ktest_sysfs_readlink("/sys/bus/usb/devices/usb1/1-0:1.0/usb1-port3/connector", buf, sizeof buf),
                -ENOENT);
    KT_CHECK_EQ(ktest_sysfs_readlink("/sys/devices/platform/ktest-connector/usb1-port3", buf, sizeof buf),
                -ENOENT);
    platform_device_unregister(pdev);
}

// The second controller of a pair shares the primary's mutexes; the one
// released first leaves the other standing alone with them.
KTEST(manual_root_ports, shared_controller_pairs) {
    static const usb_host_driver_ops ops = {.description = "ktest_hcd", .flags = HCD_USB2};
    device* d1 = (device*)kzalloc(sizeof(device), GFP_KERNEL);
    device* d2 = (device*)kzalloc(sizeof(device), GFP_KERNEL);
    KT_ASSERT(d1 && d2);
    struct Case {
        bool primary_first;
    } cases[] = {{true}, {false}};
    for (const Case& c : cases) {
        usb_host_ctrl* p = usb_create_hcd(&ops, d1, "pair-primary");
        KT_ASSERT(p);
        KT_CHECK(dev_get_drvdata(d1) == p);
        usb_host_ctrl* s = usb_create_shared_hcd(&ops, d2, "pair-shared", p);
        KT_ASSERT(s);
        KT_CHECK(s->address0_mutex == p->address0_mutex && s->bandwidth_mutex == p->bandwidth_mutex);
        KT_CHECK(p->primary_hcd == p && s->primary_hcd == p);
        KT_CHECK(p->shared_hcd == s && s->shared_hcd == p);
        KT_CHECK(usb_hcd_is_primary_hcd(p) && !usb_hcd_is_primary_hcd(s));
        KT_CHECK(dev_get_drvdata(d2) == nullptr);
        usb_host_ctrl* first = c.primary_first ? p : s;
        usb_host_ctrl* last = c.primary_first ? s : p;
        usb_put_hcd(first);
        KT_CHECK(!last->shared_hcd && !last->primary_hcd && usb_hcd_is_primary_hcd(last));
        // Its mutexes still work.
        mutex_lock(last->address0_mutex);
        mutex_unlock(last->address0_mutex);
        usb_put_hcd(last);
        dev_set_drvdata(d1, nullptr);
    }
    kfree(d1);
    kfree(d2);
}

// A USB 2.01 device whose BOS offers LPM with BESL values is LPM capable
// and may use hardware LPM; the USB 2.00 device is neither.
KTEST(manual_root_ports, hardware_lpm_from_the_bos) {
    KT_ASSERT(ktest_mount_sysfs());
    usb_device* d = ktest_usb_wait("1-3", 3000);
    KT_ASSERT(d);
    KT_CHECK(d->bos != nullptr);
    KT_CHECK(d->lpm_capable && d->usb2_hw_lpm_capable && d->usb2_hw_lpm_allowed);
    KT_CHECK_EQ(d->lpm_disable_count, 1u);
    KT_CHECK(file_is("/sys/bus/usb/devices/1-3/version", " 2.01\n"));
    char bos[256];
    KT_CHECK_EQ(ktest_sysfs_read("/sys/bus/usb/devices/1-3/bos_descriptors", bos, sizeof bos), 12l);
    static const u8 want[12] = {5, 15, 12, 0, 1, 7, 16, 2, 0x06, 0, 0, 0};
    KT_CHECK(memcmp(bos, want, 12) == 0);
    usb_put_dev(d);
    usb_device* iso = ktest_usb_wait("1-1", 3000);
    KT_ASSERT(iso);
    KT_CHECK(!iso->bos && !iso->lpm_capable && !iso->usb2_hw_lpm_capable && !iso->usb2_hw_lpm_allowed);
    usb_put_dev(iso);
    // Without BESL values only a hard-wired port allows it.
    struct Case {
        u8 attributes;
        int connect_type;
        bool capable, allowed;
    } cases[] = {
        {0x06, USB_PORT_CONNECT_TYPE_HOT_PLUG, true, true},
        {0x02, USB_PORT_CONNECT_TYPE_HOT_PLUG, true, false},
        {0x02, USB_PORT_CONNECT_TYPE_HARD_WIRED, true, true},
        {0x04, USB_PORT_CONNECT_TYPE_HARD_WIRED, false, false},
    };
    for (const Case& c : cases) {
        u8 ext[7] = {7, 16, 2, c.attributes, 0, 0, 0};
        usb_bos_rec bos_rec = {};
        bos_rec.ext_cap = ext;
        usb_device* z = (usb_device*)kzalloc(sizeof(usb_device), GFP_KERNEL);
        usb_port* p = (usb_port*)kzalloc(sizeof(usb_port), GFP_KERNEL);
        KT_ASSERT(z && p);
        z->bos = &bos_rec;
        z->speed = USB_SPEED_HIGH;
        p->connect_type = c.connect_type;
        usb_set_lpm_parameters_usb2(z, p);
        KT_CHECK_EQ((bool)z->usb2_hw_lpm_capable, c.capable);
        KT_CHECK_EQ((bool)z->usb2_hw_lpm_allowed, c.allowed);
        kfree(p);
        kfree(z);
    }
}

// A driver's wireless status shows in "wireless_status" once its work has
// run; status 0 hides the file.
KTEST(manual_root_ports, wireless_status_of_an_interface) {
    KT_ASSERT(ktest_mount_sysfs());
    usb_device* d = ktest_usb_wait("1-3", 3000);
    KT_ASSERT(d && d->actconfig);
    usb_interface* intf = usb_ifnum_to_if(d, 0);
    KT_ASSERT(intf);
    const char* path = "/sys/bus/usb/devices/1-3:1.0/wireless_status";
    char buf[128];
    KT_CHECK_EQ(ktest_sysfs_read(path, buf, sizeof buf), (long)-ENOENT);
    struct Case {
        int status;
        const char* shown;
    } cases[] = {{USB_WIRELESS_STATUS_DISCONNECTED, "disconnected\n"},
                 {USB_WIRELESS_STATUS_CONNECTED, "connected\n"},
                 {USB_WIRELESS_STATUS_NA, nullptr}};
    for (const Case& c : cases) {
        usb_set_wireless_status(intf, c.status);
        flush_work(&intf->wireless_status_work);
        if (c.shown) KT_CHECK(file_is(path, c.shown));
        else KT_CHECK_EQ(ktest_sysfs_read(path, buf, sizeof buf), (long)-ENOENT);
    }
    usb_put_dev(d);
}

// A configuration change made while an asynchronous one waits cancels it.
KTEST(manual_root_ports, queued_configuration_change_is_cancelled) {
    usb_device* d = ktest_usb_wait("1-3", 3000);
    KT_ASSERT(d && d->actconfig);
    mutex_lock(&d->dev.lock);
    KT_CHECK_EQ(usb_driver_set_configuration(d, -1), 0);   // waits for the lock
    KT_CHECK_EQ(usb_set_configuration(d, 1), 0);
    mutex_unlock(&d->dev.lock);
    __flush_workqueue(system_wq);
    KT_CHECK(d->actconfig && d->actconfig->desc.bConfigurationValue == 1);
    // Not cancelled, it runs.
    KT_CHECK_EQ(usb_driver_set_configuration(d, -1), 0);
    __flush_workqueue(system_wq);
    KT_CHECK(!d->actconfig);
    mutex_lock(&d->dev.lock);
    KT_CHECK_EQ(usb_set_configuration(d, 1), 0);
    mutex_unlock(&d->dev.lock);
    KT_CHECK(d->actconfig != nullptr);
    usb_put_dev(d);
}

// A device reset selects the interfaces' alternate settings again: the
// isochronous device on port 1 is back in setting 1, not the device's 0.
KTEST(manual_root_ports, reset_keeps_the_alternate_setting) {
    usb_device* d = ktest_usb_wait("1-1", 3000);
    KT_ASSERT(d && d->actconfig);
    mutex_lock(&d->dev.lock);
    KT_CHECK_EQ(usb_set_interface(d, 0, 1), 0);
    KT_CHECK_EQ(usb_reset_device(d), 0);
    mutex_unlock(&d->dev.lock);
    u8* alt = (u8*)kmalloc(1, GFP_KERNEL);
    KT_ASSERT(alt);
    *alt = 0xff;
    KT_CHECK_EQ(usb_control_msg(d, usb_rcvctrlpipe(d, 0), 10, 0x81, 0, 0, alt, 1, 1000), 1);  // GET_INTERFACE
    KT_CHECK_EQ(*alt, 1);
    KT_CHECK_EQ(usb_ifnum_to_if(d, 0)->cur_altsetting->desc.bAlternateSetting, 1);
    mutex_lock(&d->dev.lock);
    KT_CHECK_EQ(usb_set_interface(d, 0, 0), 0);
    mutex_unlock(&d->dev.lock);
    kfree(alt);
    usb_put_dev(d);
}
