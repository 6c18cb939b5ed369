// The USB core's object model: devices and interfaces on the bus "usb",
// their names, device nodes, references and uevents, the lookups drivers
// use, the naming tables and the start-up of usbcore.
#include <asm/barrier.h>
#include <orvex/delay.h>
#include <orvex/endian.h>
#include <orvex/errno.h>
#include <orvex/init.h>
#include <orvex/jiffies.h>
#include <orvex/kobject.h>
#include <orvex/moduleparam.h>
#include <orvex/printk.h>
#include <orvex/slab.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>
#include <orvex/usb_hcd.h>

#include "hub.h"
#include "usb_internal.h"

// Gives USB devices and interfaces their place in the driver model and answers drivers' questions
// about descriptors. usb_init registers the bus first and then what depends on it, and takes it
// all down in reverse if a step fails. A device made by usb_device_create lives by its reference
// count: the last put runs the release function, which frees what it owns and lets go of its host
// controller. An interface gives up a reference on its device when it is released, so the device
// outlives it. Devices and interfaces share one bus and are told apart by the address of their
// type object.
static bool nousb;
// Mode 0444 makes the parameter readable but not writable at run time, so the answer of
// usb_disabled stays what it was at start-up.
module_param_named_prefix("usbcore", nousb, nousb, bool, 0444);

bool usb_disabled() { return nousb; }

// Counts of live objects. A device is counted right after its allocation, so each failure path
// that frees it by hand has to lower the count too.
atomic_t usb_live_devices, usb_live_interfaces, usb_live_urbs;

// The names are indexed by the speed constants, so their order and the bound of 7 must change
// together with those.
const char* usb_speed_string(u32 speed) {
    static const char* const names[] = {"UNKNOWN", "low-speed", "full-speed", "high-speed",
                                        "wireless", "super-speed", "super-speed-plus"};
    return speed < 7 ? names[speed] : "UNKNOWN";
}

// Indexed by the device state. Values from 9 on, beyond the table, give UNKNOWN.
const char* usb_state_name(u32 state) {
    static const char* const names[] = {"not attached", "attached", "powered", "reconnecting", "unauthenticated",
                                        "default", "addressed", "configured", "suspended"};
    return state < 9 ? names[state] : "UNKNOWN";
}

// Returns microseconds, counting in microframes of 125 from high speed up and in frames of 1000
// below. A high-speed interrupt endpoint with bInterval 4 gives 1 << 3 = 8 units, or 1000; a
// full-speed one with 10 gives 10000.
unsigned usb_endpoint_interval_us(const usb_endpoint_desc* d, u32 speed) {
    unsigned interval = 0;
    bool fast = speed >= USB_SPEED_HIGH;
    switch (usb_endpoint_type(d)) {
    case USB_ENDPOINT_XFER_CONTROL:
        // For high-speed control and bulk OUT endpoints bInterval is a NAK rate, a plain count of
        // microframes and not an exponent. At other speeds these types have no interval and give
        // 0.
        if (speed == USB_SPEED_HIGH) interval = d->bInterval;
        break;
    case USB_ENDPOINT_XFER_ISOC:
        interval = d->bInterval ? 1u << (d->bInterval - 1) : 0;
        break;
    case USB_ENDPOINT_XFER_BULK:
        if (speed == USB_SPEED_HIGH && !usb_endpoint_dir_in(d)) interval = d->bInterval;
        break;
    case USB_ENDPOINT_XFER_INT:
        if (fast) interval = d->bInterval ? 1u << (d->bInterval - 1) : 0;
        else interval = d->bInterval;
        break;
    }
    return interval * (fast ? 125 : 1000);
}

// Byte 1 of the companion is its descriptor type, so zero there means that none was stored. The
// zero wMaxPacketSize tested last is why usb_submit_urb lets such an endpoint through with packet
// size 0.
bool usb_ep_isoc_double_bw(usb_device* dev, const usb_endpoint_rec* ep) {
    return ep->eusb2_isoc_ep_comp[1] && usb_le16(dev->descriptor.bcdUSB) == 0x0220 &&
           usb_endpoint_type(&ep->desc) == USB_ENDPOINT_XFER_ISOC && usb_endpoint_dir_in(&ep->desc) &&
           usb_le16(ep->desc.wMaxPacketSize) == 0;
}

// Bytes an endpoint may move in one service interval; control and bulk are not periodic and give
// 0. From super speed up the companion descriptors name the figure, and the SuperSpeedPlus one has
// 32 bits for payloads that do not fit in 16, such as 100000.
unsigned usb_endpoint_max_periodic_payload(usb_device* dev, const usb_endpoint_rec* ep) {
    int type = usb_endpoint_type(&ep->desc);
    if (type == USB_ENDPOINT_XFER_CONTROL || type == USB_ENDPOINT_XFER_BULK) return 0;
    if (dev->speed >= USB_SPEED_SUPER) {
        if (dev->speed == USB_SPEED_SUPER_PLUS && (ep->ss_ep_comp.bmAttributes & USB_SS_EP_COMP_SSP_ISOC))
            return get_unaligned_le32(ep->ssp_isoc_ep_comp.dwBytesPerInterval);
        return usb_le16(ep->ss_ep_comp.wBytesPerInterval);
    }
    if (usb_ep_isoc_double_bw(dev, ep)) return get_unaligned_le32(ep->eusb2_isoc_ep_comp + 4);
    // The multiplier sits in the upper bits of wMaxPacketSize: 0x1400 is 1024 bytes, three times
    // per microframe, so 3072.
    return usb_endpoint_maxp(&ep->desc) * usb_endpoint_maxp_mult(&ep->desc);
}

// A plain read-modify-write of a mask with one bit per port. Callers must keep changes to the same
// bus from overlapping, and port must be below 32.
void usb_bus_mark_port_resuming(usb_bus_rec* bus, int port) { bus->resuming_ports |= 1u << port; }
void usb_bus_clear_port_resuming(usb_bus_rec* bus, int port) { bus->resuming_ports &= ~(1u << port); }

// --- lookups ------------------------------------------------------------------

static bool ep_wanted(usb_endpoint_desc* e, usb_endpoint_desc** slot, int type, bool in) {
    // A null slot means the caller does not want this kind; a filled one keeps the first match.
    if (!slot || *slot) return false;
    if (usb_endpoint_type(e) != type || usb_endpoint_dir_in(e) != in) return false;
    *slot = e;
    return true;
}

// Fills the slots asked for with the first endpoint of each kind, or with the last in descriptor
// order when reverse is set: of 3 endpoints, index 2 is then looked at first.
static int find_common(usb_altsetting_rec* alt, usb_endpoint_desc** bi, usb_endpoint_desc** bo,
                       usb_endpoint_desc** ii, usb_endpoint_desc** io, bool reverse) {
    usb_endpoint_desc** slots[4] = {bi, bo, ii, io};
    for (auto* s : slots)
        if (s) *s = nullptr;
    auto all = [&] {
        for (auto* s : slots)
            if (s && !*s) return false;
        return true;
    };
    // With no slot asked for there is nothing to find, and that counts as success.
    if (all()) return 0;
    int n = alt->desc.bNumEndpoints;
    for (int k = 0; k < n; ++k) {
        usb_endpoint_desc* e = &alt->endpoint[reverse ? n - 1 - k : k].desc;
        // The chain stops at the first slot that takes the endpoint, and the test for completion
        // runs only after a slot was filled.
        if (ep_wanted(e, bi, USB_ENDPOINT_XFER_BULK, true) || ep_wanted(e, bo, USB_ENDPOINT_XFER_BULK, false) ||
            ep_wanted(e, ii, USB_ENDPOINT_XFER_INT, true) || ep_wanted(e, io, USB_ENDPOINT_XFER_INT, false)) {
            if (all()) return 0;
        }
    }
    // Slots that did find a match stay filled, so on failure a caller may see some set and others
    // null.
    return -ENXIO;
}

int usb_find_common_endpoints(usb_altsetting_rec* alt, usb_endpoint_desc** bi, usb_endpoint_desc** bo,
                              usb_endpoint_desc** ii, usb_endpoint_desc** io) {
    return find_common(alt, bi, bo, ii, io, false);
}
int usb_find_common_endpoints_reverse(usb_altsetting_rec* alt, usb_endpoint_desc** bi, usb_endpoint_desc** bo,
                                      usb_endpoint_desc** ii, usb_endpoint_desc** io) {
    return find_common(alt, bi, bo, ii, io, true);
}

// The address list ends with a zero byte, and an empty list passes. Addresses include the
// direction bit, so 0x81 and 0x01 are different endpoints. Only the current setting is searched.
static bool check_endpoints(const usb_interface* intf, const u8* addrs, int type) {
    for (; *addrs; ++addrs) {
        bool found = false;
        const usb_altsetting_rec* alt = intf->cur_altsetting;
        for (int i = 0; i < alt->desc.bNumEndpoints; ++i) {
            const usb_endpoint_desc* e = &alt->endpoint[i].desc;
            if (e->bEndpointAddress == *addrs && usb_endpoint_type(e) == type) found = true;
        }
        if (!found) return false;
    }
    return true;
}
bool usb_check_bulk_endpoints(const usb_interface* intf, const u8* addrs) {
    return check_endpoints(intf, addrs, USB_ENDPOINT_XFER_BULK);
}
bool usb_check_int_endpoints(const usb_interface* intf, const u8* addrs) {
    return check_endpoints(intf, addrs, USB_ENDPOINT_XFER_INT);
}

usb_interface* usb_ifnum_to_if(const usb_device* dev, unsigned ifnum) {
    usb_config_rec* c = dev->actconfig;
    if (!c) return nullptr;
    // Compares the interface's own number, not its place in the array: with interfaces numbered 0
    // and 2, asking for 2 finds the one at index 1. The first setting is enough, as all settings
    // of an interface share its number.
    for (int i = 0; i < c->desc.bNumInterfaces; ++i)
        if (c->interface[i] && c->interface[i]->altsetting[0].desc.bInterfaceNumber == ifnum) return c->interface[i];
    return nullptr;
}

usb_altsetting_rec* usb_altnum_to_altsetting(const usb_interface* intf, unsigned altnum) {
    for (unsigned i = 0; i < intf->num_altsetting; ++i)
        if (intf->altsetting[i].desc.bAlternateSetting == altnum) return &intf->altsetting[i];
    return nullptr;
}

// Searches the cached descriptors instead of the live interfaces, so it also works for a
// configuration that is not the active one.
usb_altsetting_rec* usb_find_altsetting_in_config(usb_config_rec* config, unsigned iface, unsigned alt) {
    if (!config) return nullptr;
    for (int i = 0; i < config->desc.bNumInterfaces; ++i) {
        usb_intf_cache* ic = config->intf_cache[i];
        if (!ic || !ic->num_altsetting || ic->altsetting[0].desc.bInterfaceNumber != iface) continue;
        for (unsigned j = 0; j < ic->num_altsetting; ++j)
            if (ic->altsetting[j].desc.bAlternateSetting == alt) return &ic->altsetting[j];
        pr_debug("Did not find alt setting %u for intf %u, config %u\n", alt, iface,
                 config->desc.bConfigurationValue);
        // The interface was found but lacks this setting, so the entries after it are not
        // searched.
        return nullptr;
    }
    return nullptr;
}

// Steps from descriptor to descriptor by their length bytes. With 15 bytes holding one of 9 and
// one of 6, the second is found at offset 9. The result points into the buffer and is valid only
// as long as that is.
int usb_find_extra_descriptor(const u8* buffer, unsigned size, u8 type, void** result, u8 min) {
    while (size >= 2) {
        u8 len = buffer[0];
        // A length below 2 cannot hold its own header, and 0 would keep the loop in place forever;
        // one above size would run past the end.
        if (len < 2 || len > size) {
            pr_err("%s: bogus descriptor, type %d length %d\n", "usbcore", buffer[1], len);
            return -1;
        }
        // A descriptor of the right type but shorter than min is passed over, and the search goes
        // on.
        if (buffer[1] == type && len >= min) {
            *result = (void*)buffer;
            return 0;
        }
        buffer += len;
        size -= len;
    }
    return -1;
}

// --- references ------------------------------------------------------------------

usb_device* usb_get_dev(usb_device* dev) {
    if (dev) get_device(&dev->dev);
    return dev;
}
// May drop the last reference and free the device, so the pointer must not be used afterwards
// unless another reference is held.
void usb_put_dev(usb_device* dev) {
    if (dev) put_device(&dev->dev);
}
usb_interface* usb_get_intf(usb_interface* intf) {
    if (intf) get_device(&intf->dev);
    return intf;
}
void usb_put_intf(usb_interface* intf) {
    if (intf) put_device(&intf->dev);
}

// Carries the caller's function and argument through the single pointer of the bus walk. It lives
// on the stack of usb_for_each_device and must not be kept.
struct each_dev_arg {
    void* data;
    int (*fn)(usb_device*, void*);
};
static int each_dev(device* dev, void* data) {
    auto* a = (each_dev_arg*)data;
    // Interfaces are on the same bus and have to be skipped, since to_usb_device is valid only for
    // a device embedded in a usb_device.
    if (dev->type != &usb_device_type) return 0;
    return a->fn(to_usb_device(dev), a->data);
}
int usb_for_each_device(void* data, int (*fn)(usb_device*, void*)) {
    each_dev_arg a{data, fn};
    return bus_walk_devices(&usb_bus_type, nullptr, &a, each_dev);
}

// On 0 the device lock is held and the caller must release it. Polling with trylock allows the
// states to be checked again on each round; a blocking lock could wait for a disconnect that is
// itself waiting for the caller.
int usb_lock_device_for_reset(usb_device* udev, const usb_interface* iface) {
    unsigned long start = jiffies;
    for (;;) {
        if (udev->state == USB_STATE_NOTATTACHED) return -ENODEV;
        if (udev->state == USB_STATE_SUSPENDED) return -EHOSTUNREACH;
        if (iface && (iface->condition == USB_INTERFACE_UNBINDING || iface->condition == USB_INTERFACE_UNBOUND))
            return -EINTR;
        if (mutex_trylock(&udev->dev.lock)) return 0;
        // Gives up once more than 1000 jiffies have passed, tested only after a failed attempt, so
        // a free lock is taken even late.
        if (time_after(jiffies, start + 1000)) return -EBUSY;
        msleep(15);
    }
}

int usb_get_current_frame_number(usb_device* dev) {
    usb_host_ctrl* hcd = bus_to_hcd(dev->bus);
    // The controller's driver is asked for the frame number only while the root hub is marked as
    // running.
    if (!hcd_flag(hcd, HCD_FLAG_RH_RUNNING)) return -ESHUTDOWN;
    return hcd->driver->get_frame_number(hcd);
}

void* usb_alloc_coherent(usb_device* dev, size_t size, gfp_t flags, dma_addr_t* dma) {
    if (!dev || !dev->bus) return nullptr;
    return usb_host_buffer_alloc(dev->bus, size, flags, dma);
}
// Size and DMA address must be those of the matching usb_alloc_coherent. A null address is
// ignored, so clean-up paths may call this without a test.
void usb_free_coherent(usb_device* dev, size_t size, void* addr, dma_addr_t dma) {
    if (!dev || !dev->bus || !addr) return;
    usb_host_buffer_free(dev->bus, size, addr, dma);
}

// --- the device type ---------------------------------------------------------------

static void usb_device_release(device* d) {
    usb_device* udev = to_usb_device(d);
    usb_config_free_all(udev);
    usb_bos_free(udev);
    // Gives back the reference taken in usb_device_create. The controller is reached through the
    // device, so this has to come before the device is freed.
    usb_put_hcd(bus_to_hcd(udev->bus));
    kfree(udev->product);
    kfree(udev->manufacturer);
    kfree(udev->serial);
    kfree(udev);
    atomic_dec(&usb_live_devices);
}

static int usb_device_uevent(const device* d, uevent_env* env) {
    const usb_device* udev = container_of(const_cast<device*>(d), usb_device, dev);
    if (add_uevent_var(env, "BUSNUM=%03d", udev->bus->busnum)) return -ENOMEM;
    if (add_uevent_var(env, "DEVNUM=%03d", udev->devnum)) return -ENOMEM;
    return 0;
}

// The node name of a device: "bus/usb/BBB/DDD".
static char* usb_device_devnode(const device* d, u16*) {
    const usb_device* udev = container_of(const_cast<device*>(d), usb_device, dev);
    // The name with three-digit numbers, such as bus/usb/001/005, takes 16 bytes with its
    // terminator; the rest is room for longer numbers.
    char* name = (char*)kmalloc(24, GFP_KERNEL);
    if (name) snprintf(name, 24, "bus/usb/%03d/%03d", udev->bus->busnum, udev->devnum);
    return name;
}

static const sysfs_attr_group* const* usb_device_type_groups() { return usb_device_groups; }

// The address of this object is what marks a device as a USB device, in each_dev and in the bus
// notifier. Its groups are null because usb_device_create sets them on each device.
const device_kind usb_device_type = {
    .name = "usb_device",
    .groups = nullptr,
    .uevent = usb_device_uevent,
    .release = usb_device_release,
    .devnode = usb_device_devnode,
};

usb_device* usb_device_create(usb_device* parent, usb_bus_rec* bus, unsigned port1) {
    auto* dev = (usb_device*)kzalloc(sizeof(usb_device), GFP_KERNEL);
    if (!dev) return nullptr;
    atomic_inc(&usb_live_devices);
    // Taken before the driver model knows the device. Until device_initialize each failure must
    // undo the reference, the memory and the count by hand; after it, put_device does so through
    // the release function.
    usb_host_ctrl* hcd = usb_host_ctrl_get(bus_to_hcd(bus));
    if (!hcd) {
        kfree(dev);
        atomic_dec(&usb_live_devices);
        return nullptr;
    }
    // Root hubs have no parent and skip this hook of the controller driver.
    if (parent && hcd->driver->alloc_dev && !hcd->driver->alloc_dev(hcd, dev)) {
        usb_put_hcd(hcd);
        kfree(dev);
        atomic_dec(&usb_live_devices);
        return nullptr;
    }
    device_initialize(&dev->dev);
    dev->bus = bus;  // from here on the release drops the controller reference
    dev->dev.bus = &usb_bus_type;
    dev->dev.type = &usb_device_type;
    dev->dev.groups = const_cast<const sysfs_attr_group**>(usb_device_type_groups());
    dev->dev.dma_mask = bus->sysdev->dma_mask;
    dev->dev.coherent_dma_mask = bus->sysdev->coherent_dma_mask;
    dev->state = USB_STATE_ATTACHED;
    dev->lpm_disable_count = 1;
    atomic_set(&dev->urbnum, 0);
    INIT_LIST_HEAD(&dev->ep0.urb_list);
    dev->ep0.desc.bLength = USB_DT_ENDPOINT_SIZE;
    dev->ep0.desc.bDescriptorType = USB_DT_ENDPOINT;
    // Endpoint zero is made ready before can_submit is set, as the first requests to a new device
    // go through it.
    usb_endpoint_enable(dev, &dev->ep0, false);
    dev->can_submit = 1;
    INIT_LIST_HEAD(&dev->filelist);
    if (!parent) {
        dev->devpath[0] = '0';
        dev->route = 0;
        dev->dev.parent = bus->controller;
        dev->dev.of_node = bus->sysdev->of_node;
        dev_set_name(&dev->dev, "usb%d", bus->busnum);
    } else {
        int n;
        // A parent path of just "0" is the root hub, which is left out of the path: port 2 of bus
        // 1 becomes 1-2, and port 3 of a hub there 1-2.3.
        if (parent->devpath[0] == '0' && parent->devpath[1] == 0) {
            n = snprintf(dev->devpath, sizeof dev->devpath, "%d", port1);
            dev->route = 0;
        } else {
            n = snprintf(dev->devpath, sizeof dev->devpath, "%s.%d", parent->devpath, port1);
            // The route string has four bits per hub tier, the tier nearest the root lowest, and
            // ports above 15 count as 15. Below a level 1 hub, port 3 gives 0x3; port 4 of a level
            // 2 hub with that route gives 0x43.
            dev->route = parent->route + ((port1 < 15 ? port1 : 15) << ((parent->level - 1) * 4));
        }
        // snprintf returns the length it needed, so this catches a path that was cut off, which
        // could otherwise equal that of another device.
        if (n >= (int)sizeof dev->devpath) {
            put_device(&dev->dev);
            return nullptr;
        }
        dev->dev.parent = &parent->dev;
        dev->dev.of_node = usb_of_port_node(parent, port1);
        dev_set_name(&dev->dev, "%d-%s", bus->busnum, dev->devpath);
    }
    dev->portnum = (u8)port1;
    dev->parent = parent;
    if (!parent) dev->authorized = 1;
    else dev->authorized = hcd->dev_policy == 1 || hcd->dev_policy == 2;
    // The device is set up but not yet added to the bus; the caller holds its first reference.
    return dev;
}

// --- the interface type --------------------------------------------------------------

static void usb_intf_release(device* d) {
    usb_interface* intf = to_usb_interface(d);
    // The settings are stored inside a reference-counted cache, and altsetting points at its first
    // element, which is how the cache is found again. Moving that pointer would break this step.
    if (intf->altsetting) usb_intf_cache_put(container_of(intf->altsetting, usb_intf_cache, altsetting[0]));
    // The device is found through the interface, so its reference goes before the interface is
    // freed.
    usb_put_dev(interface_to_usbdev(intf));
    kfree(intf);
    atomic_dec(&usb_live_interfaces);
}

static int usb_intf_uevent(const device* d, uevent_env* env) {
    usb_interface* intf = container_of(const_cast<device*>(d), usb_interface, dev);
    usb_device* udev = interface_to_usbdev(intf);
    const usb_interface_desc* alt = &intf->cur_altsetting->desc;
    if (add_uevent_var(env, "INTERFACE=%d/%d/%d", alt->bInterfaceClass, alt->bInterfaceSubClass,
                       alt->bInterfaceProtocol))
        return -ENOMEM;
    // User space matches this string against the aliases of driver modules, so field order, widths
    // and upper-case hex must stay. Vendor 0x12ab with product 0x0034 starts as usb:v12ABp0034.
    if (add_uevent_var(env, "MODALIAS=usb:v%04Xp%04Xd%04Xdc%02Xdsc%02Xdp%02Xic%02Xisc%02Xip%02Xin%02X",
                       usb_le16(udev->descriptor.idVendor), usb_le16(udev->descriptor.idProduct),
                       usb_le16(udev->descriptor.bcdDevice), udev->descriptor.bDeviceClass,
                       udev->descriptor.bDeviceSubClass, udev->descriptor.bDeviceProtocol,
                       alt->bInterfaceClass, alt->bInterfaceSubClass, alt->bInterfaceProtocol,
                       alt->bInterfaceNumber))
        return -ENOMEM;
    return 0;
}

const device_kind usb_if_device_type = {
    .name = "usb_interface",
    .groups = nullptr,
    .uevent = usb_intf_uevent,
    .release = usb_intf_release,
};

void usb_intf_release_fn(device* d) { usb_intf_release(d); }

// --- the bus notifier -----------------------------------------------------------------

static int usb_bus_notify_cb(notifier_entry*, unsigned long action, void* data) {
    device* dev = (device*)data;
    // Sysfs entries are made once the device is on the bus and removed while it is still being
    // deleted. Objects of other types are ignored.
    if (action == BUS_EVENT_DEVICE_ADDED) {
        if (dev->type == &usb_device_type) usb_sysfs_device_add(to_usb_device(dev));
        else if (dev->type == &usb_if_device_type) usb_sysfs_intf_add(to_usb_interface(dev));
    } else if (action == BUS_EVENT_DEVICE_DELETING) {
        if (dev->type == &usb_device_type) usb_sysfs_device_remove(to_usb_device(dev));
        else if (dev->type == &usb_if_device_type) usb_sysfs_intf_remove(to_usb_interface(dev));
    }
    return 0;
}

static notifier_entry usb_bus_nb = {.notifier_call = usb_bus_notify_cb};

// --- the notifier chain ------------------------------------------------------------------

static BLOCKING_NOTIFIER_HEAD(usb_notify_chain);

// Callbacks on a blocking chain may sleep, so registering and notifying both need a context that
// may sleep.
void usb_register_notify(notifier_entry* nb) { blocking_notifier_chain_register(&usb_notify_chain, nb); }
void usb_unregister_notify(notifier_entry* nb) { blocking_notifier_chain_unregister(&usb_notify_chain, nb); }
void usb_notify_device_added(usb_device* udev) { blocking_notifier_call_chain(&usb_notify_chain, USB_DEVICE_ADD, udev); }
void usb_notify_device_removed(usb_device* udev) {
    blocking_notifier_call_chain(&usb_notify_chain, USB_DEVICE_REMOVE, udev);
}
void usb_notify_bus_added(usb_bus_rec* bus) { blocking_notifier_call_chain(&usb_notify_chain, USB_BUS_ADD, bus); }
void usb_notify_bus_removed(usb_bus_rec*) {}

// --- start-up ------------------------------------------------------------------------------

static int usb_init() {
    if (usb_disabled()) {
        pr_info("%s: USB support disabled\n", "usbcore");
        // Success is returned although nothing was registered, so code that needs the bus has to
        // ask usb_disabled first.
        return 0;
    }
    int err = bus_register(&usb_bus_type);
    if (err) return err;
    // Comes before the drivers are registered, so that no device can join the bus without the
    // notifier making its sysfs entries.
    err = bus_register_notifier(&usb_bus_type, &usb_bus_nb);
    if (err) goto bus_fail;
    err = usb_char_major_init();
    if (err) goto major_fail;
    err = usb_register_driver(&usbfs_driver, "usbcore");
    if (err) goto driver_fail;
    err = usb_devio_init();
    if (err) goto devio_fail;
    err = usb_hub_driver_start();
    if (err) goto hub_fail;
    err = usb_register_device_driver(&usb_generic_driver, "usbcore");
    if (err) goto generic_fail;
    return 0;
// The labels fall through, each undoing the step before the one that failed. If usb_devio_init
// fails, the jump to devio_fail takes down the usbfs driver, the character major, the notifier and
// the bus, in that order.
generic_fail:
    usb_hub_driver_stop();
hub_fail:
    usb_devio_cleanup();
devio_fail:
    usb_deregister(&usbfs_driver);
driver_fail:
    usb_char_major_exit();
major_fail:
    bus_unregister_notifier(&usb_bus_type, &usb_bus_nb);
bus_fail:
    bus_unregister(&usb_bus_type);
    return err;
}
// Subsystem initcalls run before those of ordinary device drivers, so the bus exists when built-in
// USB drivers register.
subsys_initcall(usb_init);
