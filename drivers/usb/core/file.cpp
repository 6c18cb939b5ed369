// The USB character majors: 180 for the class minors of interface drivers
// (class "usbmisc"), 189 for the device nodes of USB devices.
#include <orvex/cdev.h>
#include <orvex/errno.h>
#include <orvex/fs.h>
#include <orvex/mutex.h>
#include <orvex/printk.h>
#include <orvex/rwsem.h>
#include <orvex/sprintf.h>
#include <orvex/usb_hcd.h>

#include "usb_internal.h"

#define MAX_USB_MINORS 256

static const file_ops* usb_minors[MAX_USB_MINORS];
static DECLARE_RWSEM(minor_rwsem);
static device_class* usb_class;

static int usb_minor_open(inode* i, file* f) {
    unsigned minor = DEVT_MINOR(i->i_devnum);
    const file_ops* fops;
    down_read(&minor_rwsem);
    fops = minor < MAX_USB_MINORS ? usb_minors[minor] : nullptr;
    up_read(&minor_rwsem);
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
        pr_err("%s: unable to get major %d for usb devices\n", "usbcore", USB_MAJOR);
        return err;
    }
    return 0;
}

void usb_char_major_exit() {
    __unregister_chrdev(USB_MAJOR, 0, MAX_USB_MINORS, "usb");
}

static char* usb_devnode(const device* dev, u16* mode) {
    (void)mode;
    (void)dev;
    return nullptr;
}

int usb_register_dev(usb_interface* intf, usb_class_driver* class_driver) {
    int minor_base = class_driver->minor_base;
    if (intf->minor >= 0) return -EADDRINUSE;
    if (!usb_class) {
        usb_class = class_new("usbmisc");
        if (!usb_class) return -ENOMEM;
        usb_class->devnode = usb_devnode;
    }
    int minor = -1;
    down_write(&minor_rwsem);
    for (int m = minor_base; m < MAX_USB_MINORS; ++m)
        if (!usb_minors[m]) {
            usb_minors[m] = class_driver->fops;
            minor = m;
            break;
        }
    up_write(&minor_rwsem);
    if (minor < 0) return -EBADE;
    intf->minor = minor;
    char name[32];
    snprintf(name, sizeof name, class_driver->name, minor - minor_base);
    intf->usb_dev = device_create(usb_class, &intf->dev, (u32)(USB_MAJOR << 20 | minor), class_driver, "%s", name);
    if (!intf->usb_dev) {
        down_write(&minor_rwsem);
        usb_minors[minor] = nullptr;
        intf->minor = -1;
        up_write(&minor_rwsem);
        return -ENOMEM;
    }
    return 0;
}

void usb_deregister_dev(usb_interface* intf, usb_class_driver*) {
    if (intf->minor == -1) return;
    device_destroy(usb_class, (u32)(USB_MAJOR << 20 | intf->minor));
    intf->usb_dev = nullptr;
    down_write(&minor_rwsem);
    usb_minors[intf->minor] = nullptr;
    up_write(&minor_rwsem);
    intf->minor = -1;
}
