// The USB character majors: 180 for the class minors of interface drivers
// (class "usbmisc"), 189 for the device nodes of USB devices.
#include <orvex/cdev.h>
#include <orvex/errno.h>
#include <orvex/fs.h>
#include <orvex/mutex.h>
#include <orvex/printk.h>
#include <orvex/rwsem.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>
#include <orvex/usb_hcd.h>

#include "usb_internal.h"

#define MAX_USB_MINORS 256

static const file_ops* usb_minor_table[MAX_USB_MINORS];
static DECLARE_RWSEM(usb_minor_sem);
static device_class* usb_class;

static int usb_minor_open(inode* i, file* f) {
    unsigned minor = DEVT_MINOR(i->i_devnum);
    const file_ops* fops;
    down_read(&usb_minor_sem);
    fops = minor < MAX_USB_MINORS ? usb_minor_table[minor] : nullptr;
    up_read(&usb_minor_sem);
    if (!fops) return -ENODEV;
    f->ops = fops;
    return fops->open ? fops->open(i, f) : 0;
}

static const file_ops usb_fops = {
    .open = usb_minor_open,
};

int usb_char_major_init() {
    int err = __register_chrdev(USB_MAJOR, 0, MAX_USB_MINORS, "usb", &usb_fops);
    if (err) {
        pr_err("Unable to get major %d for usb devices\n", USB_MAJOR);
        return err;
    }
    return 0;
}

void usb_char_major_exit() {
    __unregister_chrdev(USB_MAJOR, 0, MAX_USB_MINORS, "usb");
}

// A class driver's own node name, when its record has a routine for it.
static char* usb_devnode(const device* dev, u16* mode) {
    auto* drv = (usb_class_drv*)dev_get_drvdata(dev);
    if (!drv || !drv->devnode) return nullptr;
    return drv->devnode(dev, mode);
}

int usb_register_dev(usb_interface* intf, usb_class_drv* class_driver) {
    int minor_base = class_driver->minor_base;
    if (!class_driver->fops) return -EINVAL;
    if (intf->minor >= 0) return -EADDRINUSE;
    if (!usb_class) {
        usb_class = class_new("usbmisc");
        if (!usb_class) return -ENOMEM;
        usb_class->devnode = usb_devnode;
    }
    int minor = -1;
    down_write(&usb_minor_sem);
    for (int m = minor_base; m < MAX_USB_MINORS; ++m)
        if (!usb_minor_table[m]) {
            usb_minor_table[m] = class_driver->fops;
            minor = m;
            break;
        }
    up_write(&usb_minor_sem);
    if (minor < 0) return -EBADE;
    intf->minor = minor;
    char name[20];
    snprintf(name, sizeof name, class_driver->name, minor - minor_base);
    // A directory part of the format is not kept.
    const char* base = strrchr(name, '/');
    base = base ? base + 1 : name;
    intf->usb_dev = device_create(usb_class, &intf->dev, (u32)(USB_MAJOR << 20 | minor), class_driver, "%s", base);
    if (!intf->usb_dev) {
        down_write(&usb_minor_sem);
        usb_minor_table[minor] = nullptr;
        intf->minor = -1;
        up_write(&usb_minor_sem);
        return -ENOMEM;
    }
    return 0;
}

void usb_deregister_dev(usb_interface* intf, usb_class_drv*) {
    if (intf->minor == -1) return;
    device_destroy(usb_class, (u32)(USB_MAJOR << 20 | intf->minor));
    intf->usb_dev = nullptr;
    down_write(&usb_minor_sem);
    usb_minor_table[intf->minor] = nullptr;
    up_write(&usb_minor_sem);
    intf->minor = -1;
}
