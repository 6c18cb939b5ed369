// The USB core on the console model's EHCI controller, with the model's
// devices plugged in by the boot that runs these suites (see
// tests/harness/CMakeLists.txt): the loopback test device on port 1, the
// test device at full speed on port 2, the two-configuration device on
// port 3, and test devices that come and go on port 4.
#include <asm/io.h>
#include <asm/time.h>
#include <orvex/delay.h>
#include <orvex/errno.h>
#include <orvex/fs.h>
#include <orvex/genalloc.h>
#include <orvex/jiffies.h>
#include <orvex/ktest.h>
#include <orvex/printk.h>
#include <orvex/scatterlist.h>
#include <orvex/slab.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>

#include "../../../fs/sysfs/sysfs_ktest.h"
#include "../../../tests/ktest/log_watch.h"
#include "../host/ehci.h"
#include "../host/hlwd_bounce.h"
#include "hub.h"
#include "usb_internal.h"
#include "usb_ktest_util.h"

namespace {

constexpr const char* kDev = "/sys/bus/usb/devices/1-1/";

long read_attr(const char* dir, const char* name, char* buf, size_t size) {
    char path[128];
    snprintf(path, sizeof path, "%s%s", dir, name);
    return ktest_sysfs_read(path, buf, size);
}

bool attr_is(const char* dir, const char* name, const char* want) {
    char buf[256];
    long n = read_attr(dir, name, buf, sizeof buf);
    if (n < 0) return false;
    return strcmp(buf, want) == 0;
}

usb_host_ctrl* ehci_hcd() {
    usb_device* rh = ktest_usb_find("usb1");
    if (!rh) return nullptr;
    usb_host_ctrl* hcd = bus_to_hcd(rh->bus);
    usb_put_dev(rh);
    return hcd;
}

}  // namespace

KTEST(manual_usb_enum, root_hub_and_ports) {
    KT_ASSERT(ktest_mount_sysfs());
    usb_put_dev(ktest_usb_wait("1-1", 3000));
    usb_device* rh = ktest_usb_find("usb1");
    KT_ASSERT(rh);
    KT_CHECK(rh->product && strcmp(rh->product, "Nintendo Wii EHCI Host Controller") == 0);
    KT_CHECK_EQ(usb_le16(rh->descriptor.bcdDevice), 0x0702);
    KT_CHECK_EQ(rh->maxchild, 4);
    KT_CHECK(attr_is("/sys/bus/usb/devices/usb1/", "bcdDevice", "0702\n"));
    KT_CHECK(attr_is("/sys/bus/usb/devices/usb1/", "product", "Nintendo Wii EHCI Host Controller\n"));
    KT_CHECK(attr_is("/sys/bus/usb/devices/usb1/", "authorized_default", "1\n"));
    usb_hub_rec* hub = usb_hub_of(rh);
    KT_ASSERT(hub);
    for (int p = 1; p <= 4; ++p) {
        char name[16];
        snprintf(name, sizeof name, "usb1-port%d", p);
        KT_CHECK(hub->ports[p - 1] && strcmp(dev_name(&hub->ports[p - 1]->dev), name) == 0);
        KT_CHECK(hub->ports[p - 1]->dev.parent == hub->intfdev);
    }
    usb_put_dev(rh);
    // The glue set its bit in the Hollywood control word.
    void* w = ioremap(0x0d0400cc, 4);
    KT_ASSERT(w);
    KT_CHECK(in_be32(w) & 0x8000);
    iounmap(w);
}

KTEST(manual_usb_enum, test_device_is_1_1) {
    KT_ASSERT(ktest_mount_sysfs());
    usb_put_dev(ktest_usb_wait("1-1", 3000));
    usb_device* d = ktest_usb_wait("1-1", 3000);
    KT_ASSERT(d);
    KT_CHECK_EQ(d->devnum, 2);
    KT_CHECK_EQ(d->speed, (u32)USB_SPEED_HIGH);
    KT_CHECK_EQ(d->dev.devt, (u32)(189u << 20 | 1u));
    KT_CHECK(d->serial && strcmp(d->serial, "OT0001") == 0);
    KT_CHECK(d->manufacturer && strcmp(d->manufacturer, "Orvex") == 0);
    KT_CHECK(d->actconfig && d->actconfig->desc.bConfigurationValue == 1);
    KT_CHECK(usb_ifnum_to_if(d, 0) != nullptr);
    KT_CHECK(attr_is(kDev, "speed", "480\n"));
    KT_CHECK(attr_is(kDev, "idVendor", "1209\n"));
    KT_CHECK(attr_is(kDev, "devnum", "2\n"));
    KT_CHECK(attr_is(kDev, "version", " 2.00\n"));
    KT_CHECK(attr_is(kDev, "bMaxPower", "100mA\n"));
    KT_CHECK(attr_is("/sys/bus/usb/devices/1-1:1.0/", "bNumEndpoints", "04\n"));
    KT_CHECK(attr_is("/sys/bus/usb/devices/1-1:1.0/ep_84/", "interval", "1ms\n"));
    KT_CHECK(attr_is("/sys/bus/usb/devices/1-1:1.0/ep_81/", "type", "Bulk\n"));
    KT_CHECK(attr_is("/sys/bus/usb/devices/1-1:1.0/ep_02/", "direction", "out\n"));
    KT_CHECK(attr_is("/sys/bus/usb/devices/1-1/ep_00/", "direction", "both\n"));
    char link[128];
    KT_CHECK(ktest_sysfs_readlink("/sys/bus/usb/devices/1-1/port", link, sizeof link) > 0);
    usb_put_dev(d);
}

// The attributes a host script compares with the model's own definition
// of the device (wiisim --usb-describe test).
KTEST(manual_usb_enum, sysfs_dump) {
    KT_ASSERT(ktest_mount_sysfs());
    usb_put_dev(ktest_usb_wait("1-1", 3000));
    static const char* const names[] = {"idVendor", "idProduct", "bcdDevice", "manufacturer", "product",
                                        "serial", "speed", "bNumConfigurations"};
    char buf[256];
    for (const char* n : names) {
        long len = read_attr(kDev, n, buf, sizeof buf);
        KT_CHECK(len > 0);
        if (len > 0 && buf[len - 1] == '\n') buf[len - 1] = 0;
        ktest_diag("usbsysfs %s %s", n, buf);
    }
    auto* raw = (u8*)kmalloc(4096, GFP_KERNEL);
    KT_ASSERT(raw);
    long len = read_attr(kDev, "descriptors", (char*)raw, 4096);
    KT_CHECK(len == 18 + 46);
    char* hex = (char*)kmalloc(2 * 4096 + 1, GFP_KERNEL);
    KT_ASSERT(hex);
    for (long i = 0; i < len; ++i) snprintf(hex + 2 * i, 3, "%02x", raw[i]);
    hex[len > 0 ? 2 * len : 0] = 0;
    ktest_diag("usbsysfs descriptors %s", hex);
    kfree(hex);
    kfree(raw);
}

KTEST(manual_usb_enum, configuration_writes) {
    KT_ASSERT(ktest_mount_sysfs());
    usb_put_dev(ktest_usb_wait("1-1", 3000));
    usb_device* d = ktest_usb_wait("1-1", 3000);
    KT_ASSERT(d);
    KT_CHECK_EQ(ktest_sysfs_write("/sys/bus/usb/devices/1-1/bConfigurationValue", "256", 3), (long)-EINVAL);
    KT_CHECK_EQ(ktest_sysfs_write("/sys/bus/usb/devices/1-1/bConfigurationValue", "-1", 2), 2l);
    KT_CHECK(d->actconfig == nullptr);
    KT_CHECK_EQ(d->state, (u32)USB_STATE_ADDRESS);
    static const char* const empty[] = {"configuration", "bNumInterfaces", "bConfigurationValue", "bmAttributes",
                                        "bMaxPower"};
    char buf[256];
    for (const char* n : empty) KT_CHECK_EQ(read_attr(kDev, n, buf, sizeof buf), 0l);
    KT_CHECK_EQ(ktest_sysfs_write("/sys/bus/usb/devices/1-1/bConfigurationValue", "1", 1), 1l);
    KT_CHECK(d->actconfig != nullptr);
    KT_CHECK(attr_is(kDev, "bConfigurationValue", "1\n"));
    usb_put_dev(d);
}

namespace {
unsigned long dynid_info = 0;
usb_interface* dynid_bound = nullptr;
const usb_id_entry dynid_table[] = {
    {USB_DEVICE_ID_MATCH_VENDOR | USB_DEVICE_ID_MATCH_PRODUCT, 0xabcd, 0xef01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 42},
    {},
};
usb_iface_driver dynid_driver = {
    .name = "ktest_dynid",
    .probe = [](usb_interface* intf, const usb_id_entry* id) {
        dynid_info = id->driver_info;
        dynid_bound = intf;
        return 0;
    },
    .disconnect = [](usb_interface*) { dynid_bound = nullptr; },
    .id_table = dynid_table,
};
}  // namespace

KTEST(manual_usb_enum, dynamic_ids_bind_interfaces) {
    KT_ASSERT(ktest_mount_sysfs());
    usb_device* d = ktest_usb_wait("1-1", 3000);
    KT_ASSERT(d);
    KT_ASSERT(usb_register_driver(&dynid_driver, "ktest") == 0);
    KT_CHECK(dynid_bound == nullptr);
    const char* new_id = "/sys/bus/usb/drivers/ktest_dynid/new_id";
    const char* remove_id = "/sys/bus/usb/drivers/ktest_dynid/remove_id";
    struct Case {
        const char* text;
        long result;
    } refused[] = {
        {"1209", -EINVAL},                // one field
        {"1209 4f56 100", -EINVAL},       // a class above 255
        {"1209 4f56 0 abcd ef02", -ENODEV},  // no such reference row
    };
    for (const Case& c : refused) KT_CHECK_EQ(ktest_sysfs_write(new_id, c.text, strlen(c.text)), c.result);
    char buf[128];
    KT_CHECK_EQ(ktest_sysfs_read(new_id, buf, sizeof buf), 0l);
    // With the reference row's driver information, the test device's
    // interface is bound.
    const char* text = "1209 4f56 0 abcd ef01";
    KT_CHECK_EQ(ktest_sysfs_write(new_id, text, strlen(text)), (long)strlen(text));
    KT_CHECK(dynid_bound && interface_to_usbdev(dynid_bound) == d);
    KT_CHECK_EQ(dynid_info, 42ul);
    text = "1234 5678 ff";
    KT_CHECK_EQ(ktest_sysfs_write(new_id, text, strlen(text)), (long)strlen(text));
    KT_CHECK(ktest_sysfs_read(new_id, buf, sizeof buf) > 0 && strcmp(buf, "1209 4f56\n1234 5678 ff\n") == 0);
    KT_CHECK(ktest_sysfs_read(remove_id, buf, sizeof buf) > 0 && strcmp(buf, "1209 4f56\n1234 5678 ff\n") == 0);
    KT_CHECK_EQ(ktest_sysfs_write(remove_id, "1234", 4), (long)-EINVAL);
    KT_CHECK_EQ(ktest_sysfs_write(remove_id, "aaaa bbbb", 9), 9l);  // unknown: nothing changes
    KT_CHECK_EQ(ktest_sysfs_write(remove_id, "1209 4f56", 9), 9l);
    KT_CHECK(ktest_sysfs_read(new_id, buf, sizeof buf) > 0 && strcmp(buf, "1234 5678 ff\n") == 0);
    usb_deregister(&dynid_driver);
    KT_CHECK(dynid_bound == nullptr);
    KT_CHECK(list_empty(&dynid_driver.dynids));
    usb_put_dev(d);
}

namespace {
// Device drivers for the test device: one that takes it, one that declines.
int taker_probes = 0, decliner_probes = 0;
const usb_id_entry test_device_table[] = {
    {USB_DEVICE_ID_MATCH_VENDOR | USB_DEVICE_ID_MATCH_PRODUCT, 0x1209, 0x4f56, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    {},
};
usb_device_drv taker_driver = {
    .name = "ktest_taker",
    .match = nullptr,
    .probe = [](usb_device*) {
        ++taker_probes;
        return 0;
    },
    .disconnect = [](usb_device*) {},
    .id_table = test_device_table,
};
usb_device_drv decliner_driver = {
    .name = "ktest_decliner",
    .match = [](usb_device* udev) { return udev->portnum == 1; },
    .probe = [](usb_device*) {
        ++decliner_probes;
        return -ENODEV;
    },
    .disconnect = [](usb_device*) {},
    .id_table = test_device_table,
};
// The driver core's retry of a deferred device, and the generic driver's
// configuration of it.
bool back_on_generic(usb_device* d) {
    if (!d->dev.driver) device_attach(&d->dev);
    return d->dev.driver == &usb_generic_driver.driver && d->actconfig;
}
}  // namespace

// A device driver registered for a device the generic driver holds takes it
// over; one that declines it leaves it to the generic driver (after a
// deferral), which then keeps it.
KTEST(manual_usb_enum, device_drivers_take_over_from_the_generic_one) {
    usb_device* d = ktest_usb_wait("1-1", 3000);
    KT_ASSERT(d);
    KT_ASSERT(d->dev.driver == &usb_generic_driver.driver);
    KT_ASSERT(usb_register_device_driver(&taker_driver, "ktest") == 0);
    KT_CHECK(d->dev.driver == &taker_driver.driver);
    KT_CHECK(taker_probes >= 1);
    usb_deregister_device_driver(&taker_driver);
    KT_CHECK(back_on_generic(d));
    KT_ASSERT(usb_register_device_driver(&decliner_driver, "ktest") == 0);
    KT_CHECK_EQ(decliner_probes, 1);
    KT_CHECK(d->dev.driver != &decliner_driver.driver);
    KT_CHECK((unsigned)d->use_generic_driver == 1u);
    KT_CHECK(back_on_generic(d));
    KT_CHECK_EQ(decliner_probes, 1);
    usb_deregister_device_driver(&decliner_driver);
    KT_CHECK(d->dev.driver == &usb_generic_driver.driver);
    usb_put_dev(d);
}

KTEST(manual_usb_enum, class_minors_from_the_record_base) {
    KT_ASSERT(ktest_mount_sysfs());
    usb_device* a = ktest_usb_wait("1-1", 3000);
    usb_device* b = ktest_usb_wait("1-3", 3000);
    KT_ASSERT(a && b && a->actconfig && b->actconfig);
    usb_interface* ia = a->actconfig->interface[0];
    usb_interface* ib = b->actconfig->interface[0];
    static const file_ops fops = {};
    usb_class_drv none = {"ktestnone%d", nullptr, nullptr, 96};
    usb_class_drv first = {"ktestmisc%d", nullptr, &fops, 96};
    usb_class_drv second = {"ktest/sub%d", nullptr, &fops, 96};
    KT_CHECK_EQ(usb_register_dev(ia, &none), -EINVAL);
    KT_ASSERT(usb_register_dev(ia, &first) == 0);
    KT_CHECK_EQ(usb_register_dev(ia, &first), -EADDRINUSE);
    KT_ASSERT(usb_register_dev(ib, &second) == 0);
    KT_CHECK_EQ(ia->minor, 96);
    KT_CHECK_EQ(ib->minor, 97);
    // Numbers count from the base; a directory part of the format is dropped.
    KT_ASSERT(ia->usb_dev && ib->usb_dev);
    KT_CHECK(strcmp(dev_name(ia->usb_dev), "ktestmisc0") == 0);
    KT_CHECK(strcmp(dev_name(ib->usb_dev), "sub1") == 0);
    KT_CHECK_EQ(ib->usb_dev->devt, (u32)(USB_MAJOR << 20 | 97));
    usb_deregister_dev(ia, &first);
    usb_deregister_dev(ib, &second);
    KT_CHECK_EQ(ia->minor, -1);
    KT_CHECK_EQ(ib->minor, -1);
    KT_CHECK(ia->usb_dev == nullptr && ib->usb_dev == nullptr);
    // The minors are free again.
    KT_ASSERT(usb_register_dev(ib, &first) == 0);
    KT_CHECK_EQ(ib->minor, 96);
    usb_deregister_dev(ib, &first);
    usb_put_dev(a);
    usb_put_dev(b);
}

KTEST(manual_usb_enum, second_configuration_chosen) {
    KT_ASSERT(ktest_mount_sysfs());
    usb_put_dev(ktest_usb_wait("1-1", 3000));
    usb_device* d = ktest_usb_wait("1-3", 3000);
    KT_ASSERT(d);
    KT_CHECK(d->actconfig && d->actconfig->desc.bConfigurationValue == 2);
    KT_CHECK(attr_is("/sys/bus/usb/devices/1-3:2.0/", "bInterfaceClass", "08\n"));
    usb_put_dev(d);
}

KTEST(manual_usb_enum, full_speed_goes_to_the_companion) {
    KT_ASSERT(ktest_mount_sysfs());
    usb_put_dev(ktest_usb_wait("1-1", 3000));
    usb_host_ctrl* hcd = ehci_hcd();
    KT_ASSERT(hcd);
    ehci_ctrl* e = hcd_to_ehci(hcd);
    for (int t = 0; t < 100 && !(ehci_read_reg(e, EHCI_PORTSC + 4) & PORT_OWNER); ++t) msleep(10);
    KT_CHECK(ehci_read_reg(e, EHCI_PORTSC + 4) & PORT_OWNER);
    usb_device* d = ktest_usb_find("1-2");
    KT_CHECK(d == nullptr);
    usb_put_dev(d);
    const char* attr = "/sys/bus/platform/devices/d040000.usb/companion";
    usb_device* old = ktest_usb_find("1-1");
    KT_ASSERT(old);
    int old_devnum = old->devnum;
    usb_put_dev(old);
    KT_CHECK_EQ(ktest_sysfs_write(attr, "1", 1), 1l);
    KT_CHECK(ehci_read_reg(e, EHCI_PORTSC) & PORT_OWNER);
    char buf[256];
    long n = ktest_sysfs_read(attr, buf, sizeof buf);
    KT_CHECK_EQ(n, 2l);
    KT_CHECK(strcmp(buf, "1\n") == 0);
    KT_CHECK_EQ(ktest_sysfs_write(attr, "-1", 2), 2l);
    KT_CHECK(!(ehci_read_reg(e, EHCI_PORTSC) & PORT_OWNER));
    KT_CHECK_EQ(ktest_sysfs_read(attr, buf, sizeof buf), 0l);
    KT_CHECK_EQ(ktest_sysfs_write(attr, "9", 1), (long)-ENOENT);
    // Back on EHCI: enumerated again, with a new number.
    usb_device* back = nullptr;
    for (int t = 0; t < 300 && !back; ++t) {
        back = ktest_usb_wait("1-1", 10);
        if (back && back->devnum == old_devnum) {
            usb_put_dev(back);
            back = nullptr;
        }
        if (!back) msleep(10);
    }
    KT_ASSERT(back);
    KT_CHECK(back->devnum != old_devnum);
    usb_put_dev(back);
}

// The periodic share of a microframe: 100 to 124 us, never below what is
// reserved, anything but 100 announced as non-standard.
KTEST(manual_usb_enum, uframe_periodic_max_limits) {
    KT_ASSERT(ktest_mount_sysfs());
    usb_host_ctrl* hcd = ehci_hcd();
    KT_ASSERT(hcd);
    ehci_ctrl* e = hcd_to_ehci(hcd);
    const char* attr = "/sys/bus/platform/devices/d040000.usb/uframe_periodic_max";
    ktest_log::log_watch refused, nonstandard;
    struct Case {
        const char* text;
        long result;
        unsigned after;
    } cases[] = {
        {"99", -EINVAL, 100}, {"125", -EINVAL, 100}, {"x", -EINVAL, 100},
        {"124", 3, 124},      {"110", 3, 110},       {"100", 3, 100},
    };
    for (const Case& c : cases) {
        KT_CHECK_EQ(ktest_sysfs_write(attr, c.text, strlen(c.text)), c.result);
        KT_CHECK_EQ(e->uframe_periodic_max, c.after);
    }
    KT_CHECK_EQ(refused.count("rejecting invalid request for uframe_periodic_max="), 2);
    KT_CHECK_EQ(nonstandard.count("max periodic bandwidth set is non-standard"), 2);
    // With 110 us reserved in one microframe it may rise, not fall below.
    KT_CHECK_EQ(ktest_sysfs_write(attr, "120", 3), 3l);
    u8 saved = e->bandwidth[13];
    e->bandwidth[13] = 110;
    KT_CHECK_EQ(ktest_sysfs_write(attr, "109", 3), (long)-EINVAL);
    KT_CHECK_EQ(ktest_sysfs_write(attr, "110", 3), 3l);
    e->bandwidth[13] = saved;
    KT_CHECK_EQ(ktest_sysfs_write(attr, "100", 3), 3l);
    char buf[256];
    KT_CHECK(ktest_sysfs_read(attr, buf, sizeof buf) > 0 && !strcmp(buf, "100\n"));
}

KTEST(manual_usb_enum, bad_input) {
    KT_ASSERT(ktest_mount_sysfs());
    usb_put_dev(ktest_usb_wait("1-1", 3000));
    usb_device* d = ktest_usb_wait("1-1", 3000);
    KT_ASSERT(d);
    // A setup packet asking 64 bytes over a transfer of 18.
    urb* u = usb_alloc_urb(0, GFP_KERNEL);
    auto* setup = (usb_ctrlrequest*)kzalloc(sizeof(usb_ctrlrequest), GFP_KERNEL);
    auto* buf = (u8*)kzalloc(64, GFP_KERNEL);
    setup->bRequestType = 0x80;
    setup->bRequest = 6;
    setup->wValue[1] = 1;
    setup->wLength[0] = 64;
    usb_fill_control_urb(u, d, usb_rcvctrlpipe(d, 0), (u8*)setup, buf, 18, [](urb*) {}, nullptr);
    KT_CHECK_EQ(usb_submit_urb(u, GFP_KERNEL), -EBADR);
    // An active URB cannot be submitted again.
    usb_fill_bulk_urb(u, d, usb_rcvbulkpipe(d, 1), buf, 64, [](urb*) {}, nullptr);
    KT_CHECK_EQ(usb_submit_urb(u, GFP_KERNEL), 0);
    KT_CHECK_EQ(usb_submit_urb(u, GFP_KERNEL), -EBUSY);
    usb_kill_urb(u);
    KT_CHECK_EQ(u->status, -ENOENT);
    usb_free_urb(u);
    kfree(setup);
    kfree(buf);
    // A quirks list of 128 characters is refused; the old one stays.
    KT_CHECK_EQ(usb_quirks_param_set("1234:5678:a"), 0);
    char big[129];
    memset(big, 'a', 128);
    big[128] = 0;
    KT_CHECK_EQ(usb_quirks_param_set(big), -ENOSPC);
    KT_CHECK(strcmp(usb_quirks_param_get(), "1234:5678:a") == 0);
    KT_CHECK_EQ(usb_quirks_param_set(""), 0);
    usb_put_dev(d);
}

// --- bulk transfers on the loopback ------------------------------------------------------------

namespace {
u32 lcg(u32& s) {
    s = s * 1103515245u + 12345u;
    return s >> 8;
}
}  // namespace

KTEST(manual_usb_bulk, bounce_rules) {
    usb_device* d = ktest_usb_wait("1-1", 3000);
    KT_ASSERT(d);
    void* mem1 = ktest_usb_pages(false);
    void* mem2 = ktest_usb_pages(true);
    KT_ASSERT(mem1 && mem2);
    urb u;
    usb_init_urb(&u);
    struct Case {
        void* buf;
        bool in;
        bool bounce;
    } cases[] = {
        {mem1, true, true},  {mem1, false, false}, {mem2, true, false},
        {(u8*)mem2 + 4, false, true}, {(u8*)mem1 + 4, false, true}, {(u8*)mem2 + 32, true, false},
    };
    for (const Case& c : cases) {
        u.transfer_buffer = c.buf;
        u.transfer_flags = c.in ? URB_IS_IN : 0;
        u.setup_packet = nullptr;
        KT_CHECK_EQ(hlwd_urb_needs_bounce(&u), c.bounce);
    }
    // A misaligned setup packet is bounced even when the data is fine.
    u.transfer_buffer = mem2;
    u.transfer_flags = 0;
    u.setup_packet = (u8*)mem2 + 40;
    KT_CHECK(hlwd_urb_needs_bounce(&u));
    ktest_usb_pages_free(mem1);
    ktest_usb_pages_free(mem2);
    usb_put_dev(d);
}

KTEST(manual_usb_bulk, seeded_loopback_stream) {
    usb_device* d = ktest_usb_loopback("1-1", 3000);
    KT_ASSERT(d);
    usb_host_ctrl* hcd = bus_to_hcd(d->bus);
    void* bufs[2] = {ktest_usb_pages(false), ktest_usb_pages(true)};
    void* back[2] = {ktest_usb_pages(false), ktest_usb_pages(true)};
    KT_ASSERT(bufs[0] && bufs[1] && back[0] && back[1]);
    u32 seed = 0x5eed0042;
    unsigned transfers = 0, bytes = 0;
    for (int i = 0; i < 48; ++i) {
        u32 r = lcg(seed);
        unsigned len;
        bool zlp = false;
        if (r & 1) {
            len = 512 * ((r >> 1) % 129);  // 0 .. 64 KiB
            zlp = (r >> 9) & 1;
        } else {
            len = (r >> 1) % 65536;
        }
        unsigned offset = (r >> 10) & 1 ? 0 : ((r >> 11) % 31) + 1;
        if (len + offset > 65536) len = 65536 - offset;
        int src = (r >> 17) & 1, dst = (r >> 18) & 1;
        u8* out = (u8*)bufs[src] + offset;
        u8* in = (u8*)back[dst] + ((r >> 19) & 1 ? 0 : 8);
        for (unsigned k = 0; k < len; ++k) out[k] = (u8)(lcg(seed) ^ k);
        unsigned actual = 0;
        ktest_diag("usb loopback %d: %u bytes%s, offset %u, %s to %s", i, len, zlp ? " and a zero-length packet" : "",
                   offset, src ? "MEM2" : "MEM1", dst ? "MEM2" : "MEM1");
        int rc = ktest_usb_bulk(d, usb_sndbulkpipe(d, 2), out, len, zlp ? URB_END_WITH_ZLP : 0, &actual);
        KT_CHECK_EQ(rc, 0);
        KT_CHECK_EQ(actual, len);
        // A zero-length OUT is a packet of its own; so is the one that
        // ends a transfer of whole packets when asked for.
        bool extra_packet = (zlp && len % 512 == 0 && len) || len % 512 || !len;
        unsigned ask = extra_packet ? len + 512 : len;
        if (ask > 65536 - 8) ask = len;
        memset(in, 0xee, ask);
        rc = ktest_usb_bulk(d, usb_rcvbulkpipe(d, 1), in, ask, 0, &actual);
        KT_CHECK_EQ(rc, 0);
        KT_CHECK_EQ(actual, len);
        KT_CHECK(memcmp(in, out, len) == 0);
        if (extra_packet && ask == len && len % 512 == 0) {
            // The zero-length packet is still queued: it reads as nothing.
            KT_CHECK_EQ(ktest_usb_bulk(d, usb_rcvbulkpipe(d, 1), in, 512, 0, &actual), 0);
            KT_CHECK_EQ(actual, 0u);
        }
        ++transfers;
        bytes += len;
        if (kt->failures) break;
    }
    ktest_diag("usb loopback: %u transfers, %u bytes", transfers, bytes);
    KT_CHECK(!hcd_flag(hcd, HCD_FLAG_DEAD));
    for (void* p : bufs) ktest_usb_pages_free(p);
    for (void* p : back) ktest_usb_pages_free(p);
    usb_put_dev(d);
}

KTEST(manual_usb_bulk, short_read_and_stall) {
    usb_device* d = ktest_usb_loopback("1-1", 3000);
    KT_ASSERT(d);
    u8* buf = (u8*)kmalloc(1024, GFP_KERNEL);
    memset(buf, 0x11, 100);
    unsigned actual = 0;
    KT_CHECK_EQ(ktest_usb_bulk(d, usb_sndbulkpipe(d, 2), buf, 100, 0, &actual), 0);
    KT_CHECK_EQ(ktest_usb_bulk(d, usb_rcvbulkpipe(d, 1), buf, 512, 0, &actual), 0);
    KT_CHECK_EQ(actual, 100u);
    KT_CHECK_EQ(ktest_usb_bulk(d, usb_sndbulkpipe(d, 2), buf, 100, 0, &actual), 0);
    KT_CHECK_EQ(ktest_usb_bulk(d, usb_rcvbulkpipe(d, 1), buf, 512, URB_SHORT_IS_ERROR, &actual), -EREMOTEIO);
    KT_CHECK_EQ(actual, 100u);
    KT_CHECK_EQ(ktest_usb_bulk(d, usb_rcvbulkpipe(d, 3), buf, 512, 0, &actual), -EPIPE);
    KT_CHECK_EQ(usb_clear_halt(d, usb_rcvbulkpipe(d, 3)), 0);
    // The loopback still works after the stall.
    KT_CHECK_EQ(ktest_usb_bulk(d, usb_sndbulkpipe(d, 2), buf, 7, 0, &actual), 0);
    KT_CHECK_EQ(ktest_usb_bulk(d, usb_rcvbulkpipe(d, 1), buf, 512, 0, &actual), 0);
    KT_CHECK_EQ(actual, 7u);
    kfree(buf);
    usb_put_dev(d);
}

namespace {
// A driver that stays bound across resets (it has both reset hooks).
usb_interface* reset_bound = nullptr;
int reset_posts = 0;
const usb_id_entry reset_table[] = {
    {USB_DEVICE_ID_MATCH_VENDOR | USB_DEVICE_ID_MATCH_PRODUCT, 0x1209, 0x4f56, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    {},
};
usb_iface_driver reset_driver = {
    .name = "ktest_reset",
    .probe = [](usb_interface* intf, const usb_id_entry*) {
        if (!reset_bound) reset_bound = intf;
        return 0;
    },
    .disconnect = [](usb_interface* intf) {
        if (reset_bound == intf) reset_bound = nullptr;
    },
    .pre_reset = [](usb_interface*) { return 0; },
    .post_reset = [](usb_interface*) {
        ++reset_posts;
        return 0;
    },
    .id_table = reset_table,
};
}  // namespace

// A device reset starts the device's toggles over; the host's bulk
// endpoints must start over too, or the next packet is taken for a repeat
// (with a driver that stays bound, nothing else starts them over).
KTEST(manual_usb_bulk, reset_starts_the_endpoints_over) {
    usb_device* d = ktest_usb_wait("1-1", 3000);
    KT_ASSERT(d);
    usb_interface* intf = usb_ifnum_to_if(d, 0);
    KT_ASSERT(intf);
    if (intf->dev.driver) device_release_driver(&intf->dev);
    KT_ASSERT(usb_register_driver(&reset_driver, "ktest") == 0);
    KT_CHECK(intf->dev.driver != nullptr);
    ktest_usb_loopback_flush(d);
    u8* buf = (u8*)kmalloc(512, GFP_KERNEL);
    unsigned actual = 0;
    // One packet each way after each reset: whatever the toggles were before
    // the first, they are DATA1 before the second.
    for (int round = 0; round < 2; ++round) {
        KT_ASSERT(usb_lock_device_for_reset(d, nullptr) == 0);
        KT_CHECK_EQ(usb_reset_device(d), 0);
        mutex_unlock(&d->dev.lock);
        KT_CHECK_EQ(d->state, (u32)USB_STATE_CONFIGURED);
        memset(buf, 0x5a + round, 100);
        KT_CHECK_EQ(ktest_usb_bulk(d, usb_sndbulkpipe(d, 2), buf, 100, 0, &actual), 0);
        memset(buf, 0, 100);
        KT_CHECK_EQ(ktest_usb_bulk(d, usb_rcvbulkpipe(d, 1), buf, 512, 0, &actual, 1000), 0);
        KT_CHECK_EQ(actual, 100u);
        KT_CHECK(buf[0] == 0x5a + round && buf[99] == 0x5a + round);
    }
    KT_CHECK(reset_posts >= 2);
    kfree(buf);
    usb_deregister(&reset_driver);
    usb_put_dev(d);
}

namespace {
// What the drivers around a reset saw, in order: B pre_reset, A post_reset,
// D disconnect, P probe, and R where the port reset (its log line) came.
char hooks_seen[16];
unsigned hooks_len = 0;
int hooks_pre_rc = 0, hooks_post_rc = 0;
ktest_log::log_watch* hooks_log = nullptr;
void hooks_note(char c) {
    if (hooks_log && hooks_log->count("reset high-speed USB device number") && hooks_len < sizeof hooks_seen - 1)
        hooks_seen[hooks_len++] = 'R';
    if (hooks_len < sizeof hooks_seen - 1) hooks_seen[hooks_len++] = c;
    hooks_seen[hooks_len] = 0;
}
usb_iface_driver hooks_drivers[5];
}  // namespace

// Interface drivers around a device reset: one with both hooks follows the
// device through it; one whose pre_reset refuses, and one without both
// hooks, is unbound before the reset and bound again after it; one whose
// post_reset refuses is bound anew after it.
KTEST(manual_usb_bulk, reset_unbinds_drivers_that_cannot_follow_it) {
    usb_device* d = ktest_usb_wait("1-1", 3000);
    KT_ASSERT(d);
    usb_interface* intf = usb_ifnum_to_if(d, 0);
    KT_ASSERT(intf);
    const struct {
        bool pre, post;
        int pre_rc, post_rc;
        const char* seen;
    } rows[] = {
        {true, true, 0, 0, "BRA"},      // stays bound
        {true, true, 1, 0, "BDRP"},     // pre_reset refuses
        {false, true, 0, 0, "DRP"},     // no pre_reset
        {false, false, 0, 0, "DRP"},    // no hooks
        {true, true, 0, 1, "BRADP"},    // post_reset refuses
    };
    static_assert(sizeof rows / sizeof rows[0] == sizeof hooks_drivers / sizeof hooks_drivers[0]);
    static const char* names[] = {"ktest_hooks0", "ktest_hooks1", "ktest_hooks2", "ktest_hooks3", "ktest_hooks4"};
    for (unsigned i = 0; i < sizeof rows / sizeof rows[0]; ++i) {
        const auto& r = rows[i];
        usb_iface_driver& drv = hooks_drivers[i];
        drv.name = names[i];
        drv.id_table = reset_table;
        drv.probe = [](usb_interface*, const usb_id_entry*) {
            hooks_note('P');
            return 0;
        };
        drv.disconnect = [](usb_interface*) { hooks_note('D'); };
        drv.pre_reset = r.pre ? [](usb_interface*) {
            hooks_note('B');
            return hooks_pre_rc;
        } : nullptr;
        drv.post_reset = r.post ? [](usb_interface*) {
            hooks_note('A');
            return hooks_post_rc;
        } : nullptr;
        hooks_pre_rc = r.pre_rc;
        hooks_post_rc = r.post_rc;
        if (intf->dev.driver) device_release_driver(&intf->dev);
        KT_ASSERT(usb_register_driver(&drv, "ktest") == 0);
        KT_CHECK(intf->dev.driver == &drv.driver);
        ktest_log::log_watch log;
        hooks_len = 0;
        hooks_seen[0] = 0;
        hooks_log = &log;
        KT_ASSERT(usb_lock_device_for_reset(d, nullptr) == 0);
        int rc = usb_reset_device(d);
        mutex_unlock(&d->dev.lock);
        hooks_log = nullptr;
        KT_CHECK_EQ(rc, 0);
        if (strcmp(hooks_seen, r.seen)) printk("row %u: seen %s, want %s\n", i, hooks_seen, r.seen);
        KT_CHECK(!strcmp(hooks_seen, r.seen));
        KT_CHECK(intf->dev.driver == &drv.driver);
        KT_CHECK(!intf->needs_binding);
        KT_CHECK_EQ(d->state, (u32)USB_STATE_CONFIGURED);
        usb_deregister(&drv);
    }
    usb_put_dev(d);
}

// Scatter-gather requests over the loopback: a train of URBs, one per
// entry, cut to a given length; a short IN entry ends the request and the
// URBs after it are unlinked.
KTEST(manual_usb_bulk, scatter_gather_requests) {
    usb_device* d = ktest_usb_loopback("1-1", 3000);
    KT_ASSERT(d);
    u8* out = (u8*)ktest_usb_pages(true);
    u8* in = (u8*)ktest_usb_pages(true);
    KT_ASSERT(out && in);
    scatterlist sg[3];
    sg_init_table(sg, 3);
    usb_sg_req io;
    struct {
        usb_sg_req* io;
        usb_device* dev;
        unsigned pipe;
        scatterlist* sg;
        int nents;
    } bad[] = {{nullptr, d, usb_sndbulkpipe(d, 2), sg, 3},    {&io, nullptr, usb_sndbulkpipe(d, 2), sg, 3},
               {&io, d, usb_sndbulkpipe(d, 2), nullptr, 3},   {&io, d, usb_sndctrlpipe(d, 0), sg, 3},
               {&io, d, usb_pipe_make(PIPE_ISOCHRONOUS, d, 5, false), sg, 3}, {&io, d, usb_sndbulkpipe(d, 2), sg, 0}};
    for (auto& b : bad) KT_CHECK_EQ(usb_sg_request_setup(b.io, b.dev, b.pipe, 0, b.sg, b.nents, 0, GFP_KERNEL), -EINVAL);
    // Out: three entries, all of them (whole packets but the last, so the
    // loopback hands the bytes back as two full packets and a short one).
    unsigned lens[3] = {512, 512, 288};
    unsigned off = 0;
    for (int i = 0; i < 3; ++i) {
        sg_set_buf(&sg[i], out + off, lens[i]);
        off += lens[i];
    }
    for (unsigned k = 0; k < off; ++k) out[k] = (u8)(k * 7 + 3);
    KT_ASSERT(usb_sg_request_setup(&io, d, usb_sndbulkpipe(d, 2), 0, sg, 3, 0, GFP_KERNEL) == 0);
    KT_CHECK_EQ(io.entries, 3);
    KT_CHECK(!(io.urbs[0]->transfer_flags & URB_SHORT_IS_ERROR) && (io.urbs[0]->transfer_flags & URB_NO_IRQ_HINT));
    KT_CHECK(!(io.urbs[2]->transfer_flags & URB_NO_IRQ_HINT));  // the last one interrupts
    usb_sg_request_run(&io);
    KT_CHECK_EQ(io.status, 0);
    KT_CHECK_EQ(io.bytes, (size_t)1312);
    KT_CHECK(io.urbs == nullptr && io.dev == nullptr);
    // In: two entries cut to the 1312 bytes sent; the second ends exactly.
    sg_set_buf(&sg[0], in, 512);
    sg_set_buf(&sg[1], in + 512, 1024);
    sg_set_buf(&sg[2], in + 1536, 1024);
    memset(in, 0xee, 2560);
    KT_ASSERT(usb_sg_request_setup(&io, d, usb_rcvbulkpipe(d, 1), 0, sg, 3, 1312, GFP_KERNEL) == 0);
    KT_CHECK_EQ(io.entries, 2);
    KT_CHECK_EQ(io.urbs[1]->transfer_buffer_length, 800u);
    KT_CHECK(io.urbs[1]->transfer_flags & URB_SHORT_IS_ERROR);
    usb_sg_request_run(&io);
    KT_CHECK_EQ(io.status, 0);
    KT_CHECK_EQ(io.bytes, (size_t)1312);
    KT_CHECK(memcmp(in, out, 1312) == 0);
    // A short first entry: the error stays, the second URB is unlinked.
    unsigned actual = 0;
    KT_CHECK_EQ(ktest_usb_bulk(d, usb_sndbulkpipe(d, 2), out, 100, 0, &actual), 0);
    sg_set_buf(&sg[0], in, 1024);
    sg_set_buf(&sg[1], in + 1024, 1024);
    KT_ASSERT(usb_sg_request_setup(&io, d, usb_rcvbulkpipe(d, 1), 0, sg, 2, 0, GFP_KERNEL) == 0);
    usb_sg_request_run(&io);
    KT_CHECK_EQ(io.status, -EREMOTEIO);
    KT_CHECK_EQ(io.bytes, (size_t)100);
    ktest_usb_loopback_flush(d);
    ktest_usb_pages_free(out);
    ktest_usb_pages_free(in);
    usb_put_dev(d);
}

namespace {
struct unlink_ctx {
    completion done;
    int status;
};
void unlink_done(urb* u) {
    auto* c = (unlink_ctx*)u->context;
    c->status = u->status;
    complete(&c->done);
}
}  // namespace

KTEST(manual_usb_bulk, unlink_after_an_iaa_cycle) {
    usb_device* d = ktest_usb_loopback("1-1", 3000);
    KT_ASSERT(d);
    u8* buf = (u8*)kmalloc(512, GFP_KERNEL);
    urb* u = usb_alloc_urb(0, GFP_KERNEL);
    unlink_ctx c;
    init_completion(&c.done);
    usb_fill_bulk_urb(u, d, usb_rcvbulkpipe(d, 1), buf, 512, unlink_done, &c);
    KT_ASSERT(usb_submit_urb(u, GFP_KERNEL) == 0);
    msleep(5);
    KT_CHECK(!completion_is_done(&c.done));  // nothing queued: NAKed
    ehci_ctrl* e = hcd_to_ehci(ehci_hcd());
    unsigned rechecks = e->active_unlink_rechecks;
    KT_CHECK_EQ(usb_unlink_urb(u), -EINPROGRESS);
    KT_CHECK_EQ(usb_unlink_urb(u), -EBUSY);
    KT_CHECK(wait_for_completion_timeout(&c.done, 50) != 0);
    KT_CHECK_EQ(c.status, -ECONNRESET);
    // The QH with its URB still queued was looked at again 2 ms after the
    // first cycle (its overlay unchanged), then given a second cycle.
    KT_CHECK_EQ(e->active_unlink_rechecks, rechecks + 1);
    KT_CHECK_EQ(usb_unlink_urb(u), -EIDRM);
    // The doorbell was rung for the cycles only: the command value kept for
    // later writes (the schedule turned off when it empties) is without it.
    KT_CHECK(!(e->cmd_image & CMD_IAAD));
    usb_free_urb(u);
    kfree(buf);
    usb_put_dev(d);
}

namespace {
struct intr_ctx {
    completion done;
    int rounds;
    u32 last;
    bool in_order;
};
void intr_done(urb* u) {
    auto* c = (intr_ctx*)u->context;
    if (u->status == 0 && u->actual_length == 8) {
        u32 n = usb_le16(u->transfer_buffer) | (u32)usb_le16((u8*)u->transfer_buffer + 2) << 16;
        if (c->rounds && n != c->last + 1) c->in_order = false;
        c->last = n;
        if (++c->rounds < 20) {
            usb_submit_urb(u, GFP_ATOMIC);  // polled again from its completion
            return;
        }
    }
    complete(&c->done);
}
}  // namespace

KTEST(manual_usb_bulk, interrupt_endpoint_on_the_periodic_schedule) {
    usb_device* d = ktest_usb_wait("1-1", 3000);
    KT_ASSERT(d);
    u8* buf = (u8*)kmalloc(64, GFP_KERNEL);
    // Twenty reports in a row from a URB resubmitted by its completion,
    // each 1 ms apart; then a synchronous read, and a URB killed while queued.
    urb* u = usb_alloc_urb(0, GFP_KERNEL);
    intr_ctx c;
    init_completion(&c.done);
    c.rounds = 0;
    c.last = 0;
    c.in_order = true;
    usb_fill_int_urb(u, d, usb_rcvintpipe(d, 4), buf, 8, intr_done, &c, 8);
    unsigned long t0 = jiffies;
    KT_ASSERT(usb_submit_urb(u, GFP_KERNEL) == 0);
    KT_CHECK(wait_for_completion_timeout(&c.done, 1000) != 0);
    KT_CHECK_EQ(c.rounds, 20);
    KT_CHECK(c.in_order);
    KT_CHECK(jiffies - t0 >= 18);
    // The endpoint's queue head keeps the slot of its first URB (every 1 ms).
    int actual = 0;
    KT_CHECK_EQ(usb_interrupt_msg(d, usb_rcvintpipe(d, 4), buf, 8, &actual, 1000), 0);
    KT_CHECK_EQ(actual, 8);
    KT_CHECK(memcmp(buf + 4, "Orvx", 4) == 0);
    usb_fill_int_urb(u, d, usb_rcvintpipe(d, 4), buf, 8, [](urb*) {}, nullptr, 8192);
    KT_CHECK_EQ(usb_submit_urb(u, GFP_KERNEL), 0);
    usb_kill_urb(u);
    KT_CHECK_EQ(u->status, -ENOENT);
    usb_free_urb(u);
    kfree(buf);
    usb_put_dev(d);
}

KTEST(manual_usb_bulk, full_bounce_pool_gives_enomem) {
    usb_device* d = ktest_usb_wait("1-1", 3000);
    KT_ASSERT(d);
    gen_pool* pool = hlwd_bounce_pool_get();
    KT_ASSERT(pool);
    size_t avail = gen_pool_free_bytes(pool);
    unsigned long hog = gen_pool_alloc(pool, avail);
    KT_ASSERT(hog);
    void* mem1 = ktest_usb_pages(false);
    urb* u = usb_alloc_urb(0, GFP_KERNEL);
    usb_fill_bulk_urb(u, d, usb_rcvbulkpipe(d, 1), mem1, 512, [](urb*) {}, nullptr);
    KT_CHECK_EQ(usb_submit_urb(u, GFP_KERNEL), -ENOMEM);
    KT_CHECK(u->transfer_buffer == mem1);
    KT_CHECK_EQ(u->transfer_buffer_length, 512u);
    KT_CHECK(!(u->transfer_flags & URB_HLWD_BOUNCED));
    KT_CHECK(u->hcpriv == nullptr);
    gen_pool_free(pool, hog, avail);
    KT_CHECK_EQ(gen_pool_free_bytes(pool), avail);
    usb_free_urb(u);
    ktest_usb_pages_free(mem1);
    usb_put_dev(d);
}

// --- attach and detach during transfers -----------------------------------------------------------

KTEST(manual_usb_plug, attach_and_detach_during_transfers) {
    int seen[8] = {};
    int rounds = 0;
    int devices_before = -1, interfaces_before = -1, urbs_before = -1;
    u8* buf = (u8*)kmalloc(4096, GFP_KERNEL);
    for (int round = 0; round < 3; ++round) {
        usb_device* d = ktest_usb_wait("1-4", 12000);
        if (!d) break;
        if (devices_before < 0) {
            // Before the first device on port 4 settles in: what the rest holds.
            devices_before = atomic_read(&usb_live_devices) - 1;
            interfaces_before = atomic_read(&usb_live_interfaces) - 1;
            urbs_before = atomic_read(&usb_live_urbs);
        }
        seen[round] = d->devnum;
        // A read that waits for data until the device goes away.
        urb* pending = usb_alloc_urb(0, GFP_KERNEL);
        unlink_ctx c;
        init_completion(&c.done);
        usb_fill_bulk_urb(pending, d, usb_rcvbulkpipe(d, 1), buf + 2048, 512, unlink_done, &c);
        // The loopback reads its OUT packets on 0x81; this one waits on an
        // empty queue... unless the writes below feed it.
        int n = 0;
        for (;;) {
            unsigned actual;
            int rc = ktest_usb_bulk(d, usb_sndbulkpipe(d, 2), buf, 1000 + 512 * (n % 4), 0, &actual, 200);
            if (rc) break;
            rc = ktest_usb_bulk(d, usb_rcvbulkpipe(d, 1), buf, 4096, 0, &actual, 200);
            if (rc) break;
            ++n;
        }
        KT_CHECK(usb_submit_urb(pending, GFP_KERNEL) != 0 || wait_for_completion_timeout(&c.done, 3000) != 0);
        usb_free_urb(pending);
        usb_put_dev(d);
        KT_CHECK(ktest_usb_wait_gone("1-4", 3000));
        ++rounds;
    }
    KT_CHECK_EQ(rounds, 3);
    // Device numbers are not reused.
    KT_CHECK(seen[0] != seen[1] && seen[1] != seen[2] && seen[0] != seen[2]);
    msleep(50);
    KT_CHECK_EQ(atomic_read(&usb_live_devices), devices_before);
    KT_CHECK_EQ(atomic_read(&usb_live_interfaces), interfaces_before);
    KT_CHECK_EQ(atomic_read(&usb_live_urbs), urbs_before);
    kfree(buf);
}
