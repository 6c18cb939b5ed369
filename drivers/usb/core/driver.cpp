// Interface and device drivers on the bus "usb": registration, matching
// by id table, binding and unbinding; the generic device driver "usb" that
// chooses and sets a configuration; ids added at run time through the
// drivers' "new_id" and "remove_id" files.
#include <asm/mmu.h>
#include <orvex/errno.h>
#include <orvex/kobject.h>
#include <orvex/mutex.h>
#include <orvex/printk.h>
#include <orvex/slab.h>
#include <orvex/sprintf.h>
#include <orvex/usb_hcd.h>

#include "usb_internal.h"

static int usb_device_drv_probe(device* dev);
static void usb_device_drv_unbind(device* dev);
static int usb_probe_interface(device* dev);
static void usb_intf_unbind(device* dev);
static void usb_intf_shutdown(device* dev);

bool is_usb_device_driver(const dev_driver* drv) { return drv->probe == usb_device_drv_probe; }

int usb_device_id_matches(usb_device* dev, const usb_id_entry* id) {
    const usb_device_desc* d = &dev->descriptor;
    if ((id->match_flags & USB_DEVICE_ID_MATCH_VENDOR) && id->idVendor != usb_le16(d->idVendor)) return 0;
    if ((id->match_flags & USB_DEVICE_ID_MATCH_PRODUCT) && id->idProduct != usb_le16(d->idProduct)) return 0;
    if ((id->match_flags & USB_DEVICE_ID_MATCH_DEV_LO) && id->bcdDevice_lo > usb_le16(d->bcdDevice)) return 0;
    if ((id->match_flags & USB_DEVICE_ID_MATCH_DEV_HI) && id->bcdDevice_hi < usb_le16(d->bcdDevice)) return 0;
    if ((id->match_flags & USB_DEVICE_ID_MATCH_DEV_CLASS) && id->bDeviceClass != d->bDeviceClass) return 0;
    if ((id->match_flags & USB_DEVICE_ID_MATCH_DEV_SUBCLASS) && id->bDeviceSubClass != d->bDeviceSubClass) return 0;
    if ((id->match_flags & USB_DEVICE_ID_MATCH_DEV_PROTOCOL) && id->bDeviceProtocol != d->bDeviceProtocol) return 0;
    return 1;
}

// The first entry of a table that matches the device part, up to a row
// with neither vendor nor product.
const usb_id_entry* usb_device_match_id(usb_device* dev, const usb_id_entry* table) {
    if (!table) return nullptr;
    for (const usb_id_entry* id = table; id->idVendor || id->idProduct; ++id)
        if (usb_device_id_matches(dev, id)) return id;
    return nullptr;
}

static int usb_match_one_id_intf(usb_device* dev, const usb_interface_desc* intf, const usb_id_entry* id) {
    if (dev->descriptor.bDeviceClass == 0xff && !(id->match_flags & USB_DEVICE_ID_MATCH_VENDOR) &&
        (id->match_flags & (USB_DEVICE_ID_MATCH_INT_CLASS | USB_DEVICE_ID_MATCH_INT_SUBCLASS |
                            USB_DEVICE_ID_MATCH_INT_PROTOCOL | USB_DEVICE_ID_MATCH_INT_NUMBER)))
        return 0;
    if ((id->match_flags & USB_DEVICE_ID_MATCH_INT_CLASS) && id->bInterfaceClass != intf->bInterfaceClass) return 0;
    if ((id->match_flags & USB_DEVICE_ID_MATCH_INT_SUBCLASS) && id->bInterfaceSubClass != intf->bInterfaceSubClass)
        return 0;
    if ((id->match_flags & USB_DEVICE_ID_MATCH_INT_PROTOCOL) && id->bInterfaceProtocol != intf->bInterfaceProtocol)
        return 0;
    if ((id->match_flags & USB_DEVICE_ID_MATCH_INT_NUMBER) && id->bInterfaceNumber != intf->bInterfaceNumber)
        return 0;
    return 1;
}

int usb_match_one_id(usb_interface* intf, const usb_id_entry* id) {
    if (!id) return 0;
    usb_device* dev = interface_to_usbdev(intf);
    if (!usb_device_id_matches(dev, id)) return 0;
    return usb_match_one_id_intf(dev, &intf->cur_altsetting->desc, id);
}

const usb_id_entry* usb_match_id(usb_interface* intf, const usb_id_entry* table) {
    if (!table) return nullptr;
    for (const usb_id_entry* id = table; id->idVendor || id->idProduct || id->bDeviceClass || id->bInterfaceClass ||
                                         id->driver_info || id->match_flags;
         ++id)
        if (usb_match_one_id(intf, id)) return id;
    return nullptr;
}

// --- dynamic ids -----------------------------------------------------------------

// Guards the dynamic-id lists of every driver.
static DEFINE_MUTEX(usb_dynids_lock);

static const usb_id_entry* usb_match_dynamic_id(usb_interface* intf, usb_iface_driver* drv) {
    mutex_guard g(&usb_dynids_lock);
    usb_dyn_id* dyn;
    list_for_each_entry(dyn, &drv->dynids, node)
        if (usb_match_one_id(intf, &dyn->id)) return &dyn->id;
    return nullptr;
}

ssize_t usb_store_new_id(list_head* dynids, const usb_id_entry* id_table, dev_driver* driver, const char* buf,
                         size_t count) {
    unsigned vendor = 0, product = 0, cls = 0, ref_vendor = 0, ref_product = 0;
    int fields = sscanf(buf, "%x %x %x %x %x", &vendor, &product, &cls, &ref_vendor, &ref_product);
    if (fields < 2) return -EINVAL;
    auto* dyn = (usb_dyn_id*)kzalloc(sizeof(usb_dyn_id), GFP_KERNEL);
    if (!dyn) return -ENOMEM;
    INIT_LIST_HEAD(&dyn->node);
    dyn->id.idVendor = (u16)vendor;
    dyn->id.idProduct = (u16)product;
    dyn->id.match_flags = USB_DEVICE_ID_MATCH_VENDOR | USB_DEVICE_ID_MATCH_PRODUCT;
    if (fields > 2 && cls) {
        if (cls > 255) {
            kfree(dyn);
            return -EINVAL;
        }
        dyn->id.bInterfaceClass = (u8)cls;
        dyn->id.match_flags |= USB_DEVICE_ID_MATCH_INT_CLASS;
    }
    if (fields > 4) {
        const usb_id_entry* row = id_table;
        for (; row && row->match_flags; ++row)
            if (row->idVendor == ref_vendor && row->idProduct == ref_product) break;
        if (!row || !row->match_flags) {
            kfree(dyn);
            return -ENODEV;
        }
        dyn->id.driver_info = row->driver_info;
    }
    {
        mutex_guard g(&usb_dynids_lock);
        list_add_tail(&dyn->node, dynids);
    }
    int err = driver_attach(driver);
    return err ? err : (ssize_t)count;
}

ssize_t usb_show_dynids(list_head* dynids, char* buf) {
    mutex_guard g(&usb_dynids_lock);
    size_t n = 0;
    usb_dyn_id* dyn;
    list_for_each_entry(dyn, dynids, node) {
        if (n >= PAGE_SIZE - 1) break;
        if (dyn->id.bInterfaceClass)
            n += (size_t)scnprintf(buf + n, PAGE_SIZE - n, "%04x %04x %02x\n", dyn->id.idVendor, dyn->id.idProduct,
                                   dyn->id.bInterfaceClass);
        else
            n += (size_t)scnprintf(buf + n, PAGE_SIZE - n, "%04x %04x\n", dyn->id.idVendor, dyn->id.idProduct);
    }
    return (ssize_t)n;
}

static ssize_t new_id_show(dev_driver* drv, char* buf) { return usb_show_dynids(&to_usb_iface_driver(drv)->dynids, buf); }

static ssize_t new_id_store(dev_driver* drv, const char* buf, size_t count) {
    usb_iface_driver* d = to_usb_iface_driver(drv);
    return usb_store_new_id(&d->dynids, d->id_table, drv, buf, count);
}

static ssize_t remove_id_store(dev_driver* drv, const char* buf, size_t count) {
    unsigned vendor, product;
    if (sscanf(buf, "%x %x", &vendor, &product) < 2) return -EINVAL;
    mutex_guard g(&usb_dynids_lock);
    usb_dyn_id* dyn;
    list_for_each_entry(dyn, &to_usb_iface_driver(drv)->dynids, node) {
        if (dyn->id.idVendor == vendor && dyn->id.idProduct == product) {
            list_del(&dyn->node);
            kfree(dyn);
            break;
        }
    }
    return (ssize_t)count;
}

static const driver_attr_record driver_attr_new_id = {{"new_id", 0644}, new_id_show, new_id_store};
static const driver_attr_record driver_attr_remove_id = {{"remove_id", 0644}, new_id_show, remove_id_store};

static void usb_free_dynids(usb_iface_driver* drv) {
    mutex_guard g(&usb_dynids_lock);
    while (!list_empty(&drv->dynids)) {
        usb_dyn_id* dyn = list_first_entry(&drv->dynids, usb_dyn_id, node);
        list_del(&dyn->node);
        kfree(dyn);
    }
}

// --- matching ------------------------------------------------------------------------

// With both an id table and a match routine both must agree; with one of
// them it decides; with neither the driver's probe does.
static int usb_device_driver_applies(usb_device_drv* drv, usb_device* udev) {
    bool listed = false;
    if (drv->id_table)
        for (const usb_id_entry* id = drv->id_table; id->match_flags; ++id)
            if (usb_device_id_matches(udev, id)) listed = true;
    if (drv->id_table && drv->match) return listed && drv->match(udev);
    if (drv->id_table) return listed;
    return drv->match ? drv->match(udev) : 1;
}

// The registered device drivers, for the generic driver's match.
static LIST_HEAD(usb_device_drivers);
static DEFINE_MUTEX(usb_device_drivers_lock);

// Whether a device driver other than the generic one wants the device.
static bool usb_device_has_specific_driver(usb_device* udev) {
    mutex_guard g(&usb_device_drivers_lock);
    usb_device_drv* drv;
    list_for_each_entry(drv, &usb_device_drivers, node)
        if (drv != &usb_generic_driver && (drv->id_table || drv->match) && usb_device_driver_applies(drv, udev))
            return true;
    return false;
}

static int usb_bus_match(device* dev, const dev_driver* drv) {
    if (dev->type == &usb_device_type) {
        if (!is_usb_device_driver(drv)) return 0;
        auto* udrv = container_of(const_cast<dev_driver*>(drv), usb_device_drv, driver);
        return usb_device_driver_applies(udrv, to_usb_device(dev));
    }
    if (dev->type == &usb_if_device_type) {
        if (is_usb_device_driver(drv)) return 0;
        usb_interface* intf = to_usb_interface(dev);
        usb_iface_driver* idrv = to_usb_iface_driver(drv);
        return usb_match_id(intf, idrv->id_table) || usb_match_dynamic_id(intf, idrv);
    }
    return 0;
}

// A device and its interfaces name the device's identity and class; other
// objects on the bus add nothing.
static int usb_bus_uevent(const device* dev, uevent_env* env) {
    const device* ud;
    if (dev->type == &usb_device_type)
        ud = dev;
    else if (dev->type == &usb_if_device_type)
        ud = dev->parent;
    else
        return 0;
    const usb_device* udev = to_usb_device(const_cast<device*>(ud));
    if (udev->devnum < 0 || !udev->bus) return -ENODEV;
    const usb_device_desc& d = udev->descriptor;
    if (add_uevent_var(env, "PRODUCT=%x/%x/%x", usb_le16(d.idVendor), usb_le16(d.idProduct), usb_le16(d.bcdDevice)))
        return -ENOMEM;
    if (add_uevent_var(env, "TYPE=%d/%d/%d", d.bDeviceClass, d.bDeviceSubClass, d.bDeviceProtocol)) return -ENOMEM;
    return 0;
}

bus_type usb_bus_type = {
    .name = "usb",
    .match = usb_bus_match,
    .uevent = usb_bus_uevent,
};

static int usb_device_drv_probe(device* dev) {
    auto* udrv = container_of(dev->driver, usb_device_drv, driver);
    usb_device* udev = to_usb_device(dev);
    int err = 0;
    if (udrv->generic_subclass) err = usb_generic_driver.probe(udev);
    if (err) return err;
    if (udrv->probe) err = udrv->probe(udev);
    else if (!udrv->generic_subclass) err = -EINVAL;
    // Declined: the driver core tries again and the generic driver takes it.
    if (err == -ENODEV && udrv != &usb_generic_driver && (udrv->id_table || udrv->match)) {
        udev->use_generic_driver = 1;
        return -EPROBE_DEFER;
    }
    return err;
}

static void usb_device_drv_unbind(device* dev) {
    auto* udrv = container_of(dev->driver, usb_device_drv, driver);
    udrv->disconnect(to_usb_device(dev));
}

static int usb_probe_interface(device* dev) {
    usb_iface_driver* drv = to_usb_iface_driver(dev->driver);
    usb_interface* intf = to_usb_interface(dev);
    usb_device* udev = interface_to_usbdev(intf);
    intf->needs_binding = 0;
    if (usb_hub_device_is_owned(udev)) return -ENODEV;
    if (!intf->authorized) {
        dev_err(dev, "Interface %d is not authorized for usage\n", intf->altsetting[0].desc.bInterfaceNumber);
        return -ENODEV;
    }
    const usb_id_entry* id = usb_match_dynamic_id(intf, drv);
    if (!id) id = usb_match_id(intf, drv->id_table);
    if (!id) return -ENODEV;
    intf->condition = USB_INTERFACE_BINDING;
    if (intf->needs_altsetting0) {
        int err = usb_set_interface(udev, intf->altsetting[0].desc.bInterfaceNumber, 0);
        if (err < 0) {
            intf->condition = USB_INTERFACE_UNBOUND;
            return err;
        }
        intf->needs_altsetting0 = 0;
    }
    int err = drv->probe(intf, id);
    if (err) {
        usb_set_intfdata(intf, nullptr);
        intf->needs_remote_wakeup = 0;
        intf->condition = USB_INTERFACE_UNBOUND;
        return err;
    }
    intf->condition = USB_INTERFACE_BOUND;
    return 0;
}

// System shutdown: the bound driver's shutdown routine, if it has one.
static void usb_intf_shutdown(device* dev) {
    if (!dev->driver) return;
    usb_iface_driver* drv = to_usb_iface_driver(dev->driver);
    if (drv->shutdown) drv->shutdown(to_usb_interface(dev));
}

static void usb_intf_unbind(device* dev) {
    usb_iface_driver* drv = to_usb_iface_driver(dev->driver);
    usb_interface* intf = to_usb_interface(dev);
    usb_device* udev = interface_to_usbdev(intf);
    if (intf->condition == USB_INTERFACE_UNBOUND) return;
    intf->condition = USB_INTERFACE_UNBINDING;
    if (!drv->soft_unbind || udev->state == USB_STATE_NOTATTACHED) usb_interface_endpoints_disable(udev, intf, false);
    drv->disconnect(intf);
    // The interface goes back to alternate setting 0 for the next driver.
    if (intf->cur_altsetting->desc.bAlternateSetting == 0) {
        usb_interface_endpoints_enable(udev, intf, false);
    } else if (!intf->unregistering) {
        intf->needs_altsetting0 = 1;
    }
    usb_set_intfdata(intf, nullptr);
    intf->condition = USB_INTERFACE_UNBOUND;
    intf->needs_remote_wakeup = 0;
}

int usb_register_driver(usb_iface_driver* drv, const char* owner) {
    if (usb_disabled()) return -ENODEV;
    drv->driver.name = drv->name;
    drv->driver.bus = &usb_bus_type;
    drv->driver.probe = usb_probe_interface;
    drv->driver.remove = usb_intf_unbind;
    drv->driver.shutdown = usb_intf_shutdown;
    drv->driver.mod_name = owner;
    INIT_LIST_HEAD(&drv->dynids);
    drv->dynid_files = 0;
    int err = driver_register(&drv->driver);
    if (!err && drv->probe && !drv->no_dynamic_id) {
        err = driver_create_file(&drv->driver, &driver_attr_new_id);
        if (!err) {
            err = driver_create_file(&drv->driver, &driver_attr_remove_id);
            if (err) driver_remove_file(&drv->driver, &driver_attr_new_id);
        }
        if (err) driver_unregister(&drv->driver);
        else drv->dynid_files = 1;
    }
    if (err) {
        pr_err("%s: error %d registering interface driver %s\n", "usbcore", err, drv->name);
        return err;
    }
    pr_info("%s: registered new interface driver %s\n", "usbcore", drv->name);
    return 0;
}

void usb_deregister(usb_iface_driver* drv) {
    pr_info("%s: deregistering interface driver %s\n", "usbcore", drv->name);
    if (drv->dynid_files) {
        driver_remove_file(&drv->driver, &driver_attr_remove_id);
        driver_remove_file(&drv->driver, &driver_attr_new_id);
        drv->dynid_files = 0;
    }
    driver_unregister(&drv->driver);
    usb_free_dynids(drv);
}

static int usb_device_reprobe_for(usb_device* udev, void* data) {
    auto* drv = (usb_device_drv*)data;
    if (udev->dev.driver != &usb_generic_driver.driver || !usb_device_driver_applies(drv, udev)) return 0;
    device_release_driver(&udev->dev);
    int err = device_attach(&udev->dev);
    if (err < 0 && err != -EPROBE_DEFER) dev_err(&udev->dev, "Failed to reprobe device (error %d)\n", err);
    return 0;
}

int usb_register_device_driver(usb_device_drv* drv, const char* owner) {
    if (usb_disabled()) return -ENODEV;
    drv->driver.name = drv->name;
    drv->driver.bus = &usb_bus_type;
    drv->driver.probe = usb_device_drv_probe;
    drv->driver.remove = usb_device_drv_unbind;
    drv->driver.mod_name = owner;
    int err = driver_register(&drv->driver);
    if (err) {
        pr_err("%s: error %d registering device driver %s\n", "usbcore", err, drv->name);
        return err;
    }
    {
        mutex_guard g(&usb_device_drivers_lock);
        list_add_tail(&drv->node, &usb_device_drivers);
    }
    pr_info("%s: registered new device driver %s\n", "usbcore", drv->name);
    // Devices the generic driver holds that the new one wants move to it.
    if (drv != &usb_generic_driver) usb_for_each_device(drv, usb_device_reprobe_for);
    return 0;
}

void usb_deregister_device_driver(usb_device_drv* drv) {
    pr_info("%s: deregistering device driver %s\n", "usbcore", drv->name);
    {
        mutex_guard g(&usb_device_drivers_lock);
        list_del(&drv->node);
    }
    driver_unregister(&drv->driver);
}

int usb_driver_claim_interface(usb_iface_driver* drv, usb_interface* intf, void* data) {
    device* dev = &intf->dev;
    if (dev->driver) return -EBUSY;
    if (!intf->authorized) return -ENODEV;
    dev->driver = &drv->driver;
    usb_set_intfdata(intf, data);
    intf->condition = USB_INTERFACE_BOUND;
    int err = device_bind_driver(dev);
    if (err) {
        dev->driver = nullptr;
        usb_set_intfdata(intf, nullptr);
        intf->condition = USB_INTERFACE_UNBOUND;
    }
    return err;
}

void usb_driver_release_interface(usb_iface_driver* drv, usb_interface* intf) {
    device* dev = &intf->dev;
    if (!dev->driver || dev->driver != &drv->driver) return;
    if (intf->condition != USB_INTERFACE_BOUND) return;
    intf->condition = USB_INTERFACE_UNBINDING;
    device_release_driver(dev);
    dev->driver = nullptr;
    usb_set_intfdata(intf, nullptr);
    intf->condition = USB_INTERFACE_UNBOUND;
}

void usb_intf_mark_forced_unbind(usb_interface* intf) {
    if (intf->dev.driver) device_release_driver(&intf->dev);
    intf->needs_binding = 1;
}

void usb_rebind_marked_intfs(usb_device* udev) {
    usb_config_rec* c = udev->actconfig;
    if (!c) return;
    for (int i = 0; i < c->desc.bNumInterfaces; ++i) {
        usb_interface* intf = c->interface[i];
        if (!intf || !intf->needs_binding) continue;
        if (intf->dev.driver) device_release_driver(&intf->dev);
        intf->needs_binding = 0;
        if (!intf->dev.kobj.state_in_sysfs) continue;
        int rc = device_attach(&intf->dev);
        if (rc < 0 && rc != -517) dev_warn(&intf->dev, "rebind failed: %d\n", rc);
    }
}

// --- the generic device driver ---------------------------------------------------

int usb_pick_configuration(usb_device* udev) {
    if (!udev->dev.driver) return -1;
    if (usb_hub_device_is_owned(udev)) return 0;
    int n = udev->descriptor.bNumConfigurations;
    int rejected = 0;
    usb_config_rec* best = nullptr;
    for (int i = 0; i < n; ++i) {
        usb_config_rec* c = &udev->config[i];
        usb_interface_desc* d = nullptr;
        if (c->desc.bNumInterfaces > 0 && c->intf_cache[0] && c->intf_cache[0]->num_altsetting)
            d = &c->intf_cache[0]->altsetting[0].desc;
        unsigned demand = c->desc.bMaxPower * (udev->speed >= USB_SPEED_SUPER ? 8u : 2u);
        if (udev->bus_mA && demand > udev->bus_mA) {
            ++rejected;
            continue;
        }
        if (d && d->bInterfaceClass == 1) {
            if (d->bInterfaceProtocol == 0x30) {
                best = c;
                break;
            }
            if (i == 0) best = c;
            continue;
        }
        if (i == 0 && n > 1 && d &&
            ((d->bInterfaceClass == 2 && d->bInterfaceSubClass == 2 && d->bInterfaceProtocol == 0xff) ||
             (d->bInterfaceClass == 0xef && d->bInterfaceSubClass == 1 && d->bInterfaceProtocol == 1))) {
            best = c;
            continue;
        }
        if (udev->descriptor.bDeviceClass != 0xff && d && d->bInterfaceClass != 0xff) {
            best = c;
            break;
        }
        if (!best) best = c;
    }
    if (rejected)
        dev_info(&udev->dev, "rejected %d configuration%s due to insufficient available bus power\n", rejected,
                 rejected == 1 ? "" : "s");
    if (best) return best->desc.bConfigurationValue;
    dev_warn(&udev->dev, "no configuration chosen from %d choice%s\n", n, n == 1 ? "" : "s");
    return -1;
}

// A specific device driver always wins the device unless it declined it.
static bool usb_generic_match(usb_device* udev) {
    return udev->use_generic_driver || !usb_device_has_specific_driver(udev);
}

static int usb_generic_probe(usb_device* udev) {
    if (!udev->authorized) {
        dev_info(&udev->dev, "Device is not authorized for usage\n");
    } else {
        int c = usb_pick_configuration(udev);
        if (c >= 0) {
            int err = usb_set_configuration(udev, c);
            if (err && err != -ENODEV) dev_err(&udev->dev, "can't set config #%d, error %d\n", c, err);
        }
    }
    usb_notify_device_added(udev);
    return 0;
}

static void usb_generic_disconnect(usb_device* udev) {
    usb_notify_device_removed(udev);
    if (udev->actconfig) usb_set_configuration(udev, -1);
}

usb_device_drv usb_generic_driver = {
    .name = "usb",
    .match = usb_generic_match,
    .probe = usb_generic_probe,
    .disconnect = usb_generic_disconnect,
    .id_table = nullptr,
    .generic_subclass = 0,
    .driver = {},
};
