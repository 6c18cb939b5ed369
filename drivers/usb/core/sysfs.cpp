// The sysfs files of USB devices, interfaces and endpoints, and the
// endpoint devices "ep_XX".
#include <orvex/errno.h>
#include <orvex/kstrtox.h>
#include <orvex/slab.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>
#include <orvex/sysfs.h>
#include <orvex/usb_hcd.h>

#include "usb_internal.h"

// Turns sysfs reads and writes into lookups and changes on USB devices, interfaces and endpoints.
// Macros generate most of the show functions, each formatting one value into the sysfs buffer, and
// null-terminated tables gather the attributes into groups, some with callbacks that hide files
// with nothing to report. The device and interface groups are exported as arrays, while root hub
// defaults, the interface string and endpoint devices come and go through add and remove calls.
// Handlers that follow the active configuration or the device strings hold the device lock; those
// for plain descriptor fields do not.
#define UDEV (to_usb_device(dev))

// The name serves as file name, variable suffix and function prefix at once, so name_show must be
// defined before the macro is used. Mode 0444 and the null store make the file read-only.
#define DEV_ATTR_RO(name) static device_attribute dev_attr_##name = {{#name, 0444}, name##_show, nullptr}
#define DEV_ATTR_RW(name) static device_attribute dev_attr_##name = {{#name, 0644}, name##_show, name##_store}

// Attributes of the active configuration: empty when unconfigured.
#define CONFIG_ATTR(field, fmt, expr)                                                   \
    static ssize_t field##_show(device* dev, device_attribute*, char* buf) {            \
        usb_device* udev = UDEV;                                                        \
        if (mutex_lock_interruptible(&udev->dev.lock)) return -EINTR;                   \
        usb_config_rec* c = udev->actconfig;                                            \
        int n = c ? sysfs_emit(buf, fmt, expr) : 0;                                     \
        mutex_unlock(&udev->dev.lock);                                                  \
        return n;                                                                       \
    }

// A configuration change can replace actconfig, so the generated function holds the device lock
// from loading the pointer until the field is formatted. A signal during the wait ends the read
// with -EINTR.
CONFIG_ATTR(bNumInterfaces, "%2d\n", c->desc.bNumInterfaces)
CONFIG_ATTR(bmAttributes, "%2x\n", c->desc.bmAttributes)
CONFIG_ATTR(bMaxPower, "%dmA\n", c->desc.bMaxPower * (udev->speed >= USB_SPEED_SUPER ? 8 : 2))
DEV_ATTR_RO(bNumInterfaces);
DEV_ATTR_RO(bmAttributes);
// The descriptor byte counts steps of 2 mA, or of 8 mA from SuperSpeed upwards: a byte of 50 reads
// as 100mA at high speed and as 400mA at SuperSpeed.
DEV_ATTR_RO(bMaxPower);

// Two things can be missing here, the active configuration and its string, and either one makes
// the read empty. The string hangs off the configuration, so the lock has to cover the formatting
// as well.
static ssize_t configuration_show(device* dev, device_attribute*, char* buf) {
    usb_device* udev = UDEV;
    if (mutex_lock_interruptible(&udev->dev.lock)) return -EINTR;
    usb_config_rec* c = udev->actconfig;
    int n = c && c->string ? sysfs_emit(buf, "%s\n", c->string) : 0;
    mutex_unlock(&udev->dev.lock);
    return n;
}
DEV_ATTR_RO(configuration);

static ssize_t bConfigurationValue_show(device* dev, device_attribute*, char* buf) {
    usb_device* udev = UDEV;
    if (mutex_lock_interruptible(&udev->dev.lock)) return -EINTR;
    usb_config_rec* c = udev->actconfig;
    int n = c ? sysfs_emit(buf, "%u\n", c->desc.bConfigurationValue) : 0;
    mutex_unlock(&udev->dev.lock);
    return n;
}

// Parsing and range checks come before the lock, so bad input returns without touching the device.
// On success the full count is returned, which tells the writer that nothing is left to send.
static ssize_t bConfigurationValue_store(device* dev, device_attribute*, const char* buf, size_t count) {
    usb_device* udev = UDEV;
    int config, n = 0;
    // One number, optionally followed by a newline.
    char tmp[16];
    // One byte of tmp is kept for the terminator, so at most 15 characters are copied from buf.
    size_t len = count < sizeof tmp - 1 ? count : sizeof tmp - 1;
    memcpy(tmp, buf, len);
    tmp[len] = 0;
    // Writing "2" and a newline copies two characters and leaves just "2". The test of len keeps
    // an empty write from indexing before the array; kstrtoint then refuses it for having no
    // digits.
    if (len && tmp[len - 1] == '\n') tmp[len - 1] = 0;
    // A configuration value is one byte, hence the limit of 255. The extra value -1 asks for no
    // configuration at all, and remove_store passes the same value.
    if (kstrtoint(tmp, 10, &config) || config < -1 || config > 255) return -EINVAL;
    if (mutex_lock_interruptible(&udev->dev.lock)) return -EINTR;
    n = usb_set_configuration(udev, config);
    mutex_unlock(&udev->dev.lock);
    return n < 0 ? n : (ssize_t)count;
}
DEV_ATTR_RW(bConfigurationValue);

// The expression may use udev, which the generated function declares. No lock is taken, so a value
// reached through the active configuration belongs in CONFIG_ATTR instead.
#define DESC_ATTR(field, fmt, expr)                                                   \
    static ssize_t field##_show(device* dev, device_attribute*, char* buf) {          \
        usb_device* udev = UDEV;                                                      \
        return sysfs_emit(buf, fmt, expr);                                            \
    }                                                                                 \
    DEV_ATTR_RO(field)

// Descriptor words are little-endian as on the bus, and usb_le16 turns them into host numbers: the
// bytes 34 12 print as 1234.
DESC_ATTR(idVendor, "%04x\n", usb_le16(udev->descriptor.idVendor));
DESC_ATTR(idProduct, "%04x\n", usb_le16(udev->descriptor.idProduct));
DESC_ATTR(bcdDevice, "%04x\n", usb_le16(udev->descriptor.bcdDevice));
DESC_ATTR(bDeviceClass, "%02x\n", udev->descriptor.bDeviceClass);
DESC_ATTR(bDeviceSubClass, "%02x\n", udev->descriptor.bDeviceSubClass);
DESC_ATTR(bDeviceProtocol, "%02x\n", udev->descriptor.bDeviceProtocol);
DESC_ATTR(bNumConfigurations, "%d\n", udev->descriptor.bNumConfigurations);
DESC_ATTR(bMaxPacketSize0, "%d\n", udev->descriptor.bMaxPacketSize0);
DESC_ATTR(urbnum, "%d\n", atomic_read(&udev->urbnum));
DESC_ATTR(rx_lanes, "%d\n", udev->rx_lanes);
DESC_ATTR(tx_lanes, "%d\n", udev->tx_lanes);
DESC_ATTR(busnum, "%d\n", udev->bus->busnum);
DESC_ATTR(devnum, "%d\n", udev->devnum);
DESC_ATTR(devpath, "%s\n", udev->devpath);
static ssize_t version_show(device* dev, device_attribute*, char* buf) {
    usb_device* udev = UDEV;
    // bcdUSB is binary-coded decimal with the low byte first, so printing the bytes in hex gives
    // the version directly: 10 03 becomes " 3.10". The leading space comes from the width in %2x.
    return sysfs_emit(buf, "%2x.%02x\n", udev->descriptor.bcdUSB[1], udev->descriptor.bcdUSB[0]);
}
DEV_ATTR_RO(version);
DESC_ATTR(maxchild, "%d\n", udev->maxchild);
DESC_ATTR(quirks, "0x%x\n", udev->quirks);
// Latency tolerance messages: bit 1 of the SuperSpeed capability.
DESC_ATTR(ltm_capable, "%s\n",
          udev->speed >= USB_SPEED_SUPER && udev->bos && udev->bos->ss_cap && (udev->bos->ss_cap[3] & 0x02) ? "yes"
                                                                                                           : "no");

// Speeds are given in Mbit/s and kept as text, because low speed is not a whole number.
static ssize_t speed_show(device* dev, device_attribute*, char* buf) {
    const char* s;
    switch (UDEV->speed) {
    case USB_SPEED_LOW: s = "1.5"; break;
    // A device whose speed is still unknown is reported like a full speed one. The text "unknown"
    // appears only for values that no case lists.
    case USB_SPEED_UNKNOWN:
    case USB_SPEED_FULL: s = "12"; break;
    case USB_SPEED_HIGH: s = "480"; break;
    case USB_SPEED_SUPER: s = "5000"; break;
    // This one speed value covers several link rates, so ssp_rate decides: Gen 2x2 gives 20000 and
    // any other rate 10000.
    case USB_SPEED_SUPER_PLUS: s = UDEV->ssp_rate == USB_SSP_GEN_2x2 ? "20000" : "10000"; break;
    default: s = "unknown";
    }
    return sysfs_emit(buf, "%s\n", s);
}
DEV_ATTR_RO(speed);

static ssize_t avoid_reset_quirk_show(device* dev, device_attribute*, char* buf) {
    // The double negation reduces the masked bit to 0 or 1, whatever its position in the word.
    return sysfs_emit(buf, "%d\n", !!(UDEV->quirks & UQ_NO_RESET));
}
static ssize_t avoid_reset_quirk_store(device* dev, device_attribute*, const char* buf, size_t count) {
    bool val;
    if (kstrtobool(buf, &val)) return -EINVAL;
    usb_device* udev = UDEV;
    if (mutex_lock_interruptible(&udev->dev.lock)) return -EINTR;
    // Setting or clearing the bit reads and rewrites the whole quirks word, so two writers without
    // the lock could lose one change. The other quirk bits keep their values.
    if (val) udev->quirks |= UQ_NO_RESET;
    else udev->quirks &= ~UQ_NO_RESET;
    mutex_unlock(&udev->dev.lock);
    return (ssize_t)count;
}
DEV_ATTR_RW(avoid_reset_quirk);

static ssize_t authorized_show(device* dev, device_attribute*, char* buf) {
    return sysfs_emit(buf, "%u\n", UDEV->authorized);
}
static ssize_t authorized_store(device* dev, device_attribute*, const char* buf, size_t count) {
    bool val;
    if (kstrtobool(buf, &val)) return -EINVAL;
    usb_device* udev = UDEV;
    // This wait cannot be interrupted by a signal, unlike the one in the configuration store. The
    // lock is held across the whole authorize or deauthorize call, and a negative result becomes
    // the result of the write.
    mutex_lock(&udev->dev.lock);
    int err = val ? usb_device_authorize(udev) : usb_device_deauthorize(udev);
    mutex_unlock(&udev->dev.lock);
    return err < 0 ? err : (ssize_t)count;
}
DEV_ATTR_RW(authorized);

// The written text is ignored: any write that reaches this handler asks for removal.
static ssize_t remove_store(device* dev, device_attribute*, const char*, size_t count) {
    usb_device* udev = UDEV;
    mutex_lock(&udev->dev.lock);
    int rc = 0;
    // The state is tested under the lock because the device may have been detached while this call
    // waited. In that case there is nothing to do and the write still counts as successful.
    if (udev->state != USB_STATE_NOTATTACHED) {
        // The device leaves its configuration before the hub is told to remove it. The result of
        // this step is dropped, so only the hub call decides what the writer sees.
        usb_set_configuration(udev, -1);
        rc = usb_hub_remove_device(udev);
    }
    mutex_unlock(&udev->dev.lock);
    return rc < 0 ? rc : (ssize_t)count;
}
// Spelled out because neither macro fits: the file is write-only, with mode 0200 and no show
// function.
static device_attribute dev_attr_remove = {{"remove", 0200}, nullptr, remove_store};

// An attribute defined above gets its file only by being listed here, ahead of the null entry that
// ends the table.
static sysfs_attribute* dev_attrs[] = {
    &dev_attr_configuration.attr, &dev_attr_bNumInterfaces.attr, &dev_attr_bConfigurationValue.attr,
    &dev_attr_bmAttributes.attr, &dev_attr_bMaxPower.attr, &dev_attr_urbnum.attr, &dev_attr_idVendor.attr,
    &dev_attr_idProduct.attr, &dev_attr_bcdDevice.attr, &dev_attr_bDeviceClass.attr,
    &dev_attr_bDeviceSubClass.attr, &dev_attr_bDeviceProtocol.attr, &dev_attr_bNumConfigurations.attr,
    &dev_attr_bMaxPacketSize0.attr, &dev_attr_speed.attr, &dev_attr_rx_lanes.attr, &dev_attr_tx_lanes.attr,
    &dev_attr_busnum.attr, &dev_attr_devnum.attr, &dev_attr_devpath.attr, &dev_attr_version.attr,
    &dev_attr_maxchild.attr, &dev_attr_quirks.attr, &dev_attr_avoid_reset_quirk.attr, &dev_attr_authorized.attr,
    &dev_attr_remove.attr, &dev_attr_ltm_capable.attr, nullptr,
};
static sysfs_attr_group dev_attr_grp = {nullptr, nullptr, nullptr, nullptr, dev_attrs, nullptr};

// Strings: each file only when the device has that string.
#define STRING_ATTR(name)                                                              \
    static ssize_t name##_show(device* dev, device_attribute*, char* buf) {            \
        usb_device* udev = UDEV;                                                       \
        if (mutex_lock_interruptible(&udev->dev.lock)) return -EINTR;                  \
        int n = udev->name ? sysfs_emit(buf, "%s\n", udev->name) : 0;                  \
        mutex_unlock(&udev->dev.lock);                                                 \
        return n;                                                                      \
    }                                                                                  \
    DEV_ATTR_RO(name)
// The generated functions test the pointer again on each read, because visibility is decided when
// the group is set up and not when the file is read.
STRING_ATTR(manufacturer);
STRING_ATTR(product);
STRING_ATTR(serial);

static sysfs_attribute* dev_string_attrs[] = {&dev_attr_manufacturer.attr, &dev_attr_product.attr,
                                              &dev_attr_serial.attr, nullptr};
// Returning 0 hides a file and returning its mode keeps it. A device with a product string but no
// serial number gets the first file and not the second.
static u16 dev_string_attrs_are_visible(kobject* kobj, sysfs_attribute* a, int) {
    usb_device* udev = to_usb_device(container_of(kobj, device, kobj));
    if (a == &dev_attr_manufacturer.attr && !udev->manufacturer) return 0;
    if (a == &dev_attr_product.attr && !udev->product) return 0;
    if (a == &dev_attr_serial.attr && !udev->serial) return 0;
    return a->mode;
}
static sysfs_attr_group dev_string_attr_grp = {nullptr, dev_string_attrs_are_visible, nullptr, nullptr,
                                               dev_string_attrs, nullptr};

// "descriptors": the device descriptor, then each configuration as read.
static long descriptors_read(file*, kobject* kobj, const sysfs_bin_attribute*, char* buf, s64 off, size_t count) {
    usb_device* udev = to_usb_device(container_of(kobj, device, kobj));
    size_t nleft = count;
    // src and srclen describe the segment being copied. The loop starts at -1 for the device
    // descriptor, and from 0 on it moves them to the raw configurations in turn.
    size_t srclen = sizeof(usb_device_desc);
    const u8* src = (const u8*)&udev->descriptor;
    // The device descriptor as the device sent it: bNumConfigurations may
    // have been cut down to what was read, which is what the files show.
    for (int cfgno = -1; cfgno < udev->descriptor.bNumConfigurations && nleft > 0; ++cfgno) {
        if (cfgno >= 0) {
            // A configuration without raw data ends the read here, and what was copied so far is
            // returned. Skipping it instead would shift the offsets of everything behind it.
            if (!udev->rawdescriptors || !udev->rawdescriptors[cfgno]) break;
            src = (const u8*)udev->rawdescriptors[cfgno];
            srclen = usb_le16(udev->config[cfgno].desc.wTotalLength);
        }
        // off is relative to the start of the current segment. With 18 bytes of device descriptor
        // and a 32-byte configuration, reading 20 bytes at offset 10 copies 8 bytes, resets off to
        // 0 and copies 12 more. A read at offset 30 skips the first segment and starts at byte 12
        // of the second.
        if (off < (s64)srclen) {
            size_t n = srclen - (size_t)off < nleft ? srclen - (size_t)off : nleft;
            memcpy(buf, src + off, n);
            nleft -= n;
            buf += n;
            off = 0;
        } else {
            off -= (s64)srclen;
        }
    }
    // This is the number of bytes really copied, so a read beyond the last segment returns 0,
    // which means end of file.
    return (long)(count - nleft);
}
static sysfs_bin_attribute bin_attr_descriptors = {{"descriptors", 0444}, 18 + 65535, nullptr, nullptr,
                                                   descriptors_read, nullptr, nullptr, nullptr};
// "bos_descriptors": the BOS as read, of the length in its rewritten
// wTotalLength.
static long bos_descriptors_read(file*, kobject* kobj, const sysfs_bin_attribute*, char* buf, s64 off,
                                 size_t count) {
    usb_device* udev = to_usb_device(container_of(kobj, device, kobj));
    // The guard releases the lock on each return path, so the pointer tests, the length and the
    // copy all see the same BOS with respect to other holders of this lock.
    mutex_guard g(&udev->dev.lock);
    if (!udev->bos || !udev->bos->desc) return 0;
    const u8* desc = udev->bos->desc;
    // wTotalLength occupies bytes 2 and 3, low byte first: 16 00 in hex gives a length of 22.
    size_t len = (size_t)(desc[2] | desc[3] << 8);
    if (off < 0 || (u64)off >= len) return 0;
    // The check above guarantees that off is below len, so the subtraction cannot wrap. With a
    // length of 22, a read of 4096 bytes at offset 20 returns 2.
    size_t n = len - (size_t)off < count ? len - (size_t)off : count;
    memcpy(buf, desc + off, n);
    return (long)n;
}
static sysfs_bin_attribute bin_attr_bos_descriptors = {{"bos_descriptors", 0444}, 65535, nullptr, nullptr,
                                                       bos_descriptors_read, nullptr, nullptr, nullptr};
static const sysfs_bin_attribute* const dev_bin_attrs[] = {&bin_attr_descriptors, &bin_attr_bos_descriptors,
                                                           nullptr};
// Only the BOS file depends on the device. The test looks at bos alone, so the read function
// checks the descriptor pointer inside it for itself.
static u16 dev_bin_attr_visible(kobject* kobj, const sysfs_bin_attribute* attr, int) {
    usb_device* udev = to_usb_device(container_of(kobj, device, kobj));
    if (attr == &bin_attr_bos_descriptors && !udev->bos) return 0;
    return attr->attr.mode;
}
// The binary group has no ordinary attributes, so it gets a table that holds just the terminator.
static sysfs_attribute* no_attrs[] = {nullptr};
static sysfs_attr_group dev_bin_attr_grp = {nullptr, nullptr, dev_bin_attr_visible, nullptr, no_attrs,
                                            dev_bin_attrs};

const sysfs_attr_group* usb_device_groups[] = {&dev_attr_grp, &dev_string_attr_grp, &dev_bin_attr_grp, nullptr};

// --- root hubs ------------------------------------------------------------------------------

static ssize_t authorized_default_show(device* dev, device_attribute*, char* buf) {
    return sysfs_emit(buf, "%u\n", bus_to_hcd(UDEV->bus)->dev_policy);
}
static ssize_t authorized_default_store(device* dev, device_attribute*, const char* buf, size_t count) {
    unsigned val;
    if (kstrtouint(buf, 10, &val)) return -EINVAL;
    // The policy is stored in the host controller and so belongs to the whole bus. The values 0, 1
    // and 2 are kept as given, while a larger number is not an error but becomes 1: writing 7
    // stores 1.
    bus_to_hcd(UDEV->bus)->dev_policy = val < 3 ? (int)val : 1;
    return (ssize_t)count;
}
DEV_ATTR_RW(authorized_default);

static ssize_t interface_authorized_default_show(device* dev, device_attribute*, char* buf) {
    return sysfs_emit(buf, "%u\n", hcd_flag(bus_to_hcd(UDEV->bus), HCD_FLAG_INTF_AUTHORIZED) ? 1u : 0u);
}
static ssize_t interface_authorized_default_store(device* dev, device_attribute*, const char* buf, size_t count) {
    bool val;
    if (kstrtobool(buf, &val)) return -EINVAL;
    usb_host_ctrl* hcd = bus_to_hcd(UDEV->bus);
    if (val) hcd_set_flag(hcd, HCD_FLAG_INTF_AUTHORIZED);
    else hcd_clear_flag(hcd, HCD_FLAG_INTF_AUTHORIZED);
    return (ssize_t)count;
}
DEV_ATTR_RW(interface_authorized_default);

// A device without a parent is a root hub, and any other device returns 0 here without getting
// files. The second file is attempted only if the first was created, and the first error goes back
// to the caller.
int usb_sysfs_device_add(usb_device* udev) {
    if (udev->parent) return 0;
    int err = device_create_file(&udev->dev, &dev_attr_authorized_default);
    if (!err) err = device_create_file(&udev->dev, &dev_attr_interface_authorized_default);
    return err;
}

void usb_sysfs_device_remove(usb_device* udev) {
    if (udev->parent) return;
    device_remove_file(&udev->dev, &dev_attr_authorized_default);
    device_remove_file(&udev->dev, &dev_attr_interface_authorized_default);
}

// --- interfaces ------------------------------------------------------------------------------

#define INTF_ATTR(field, fmt)                                                                 \
    static ssize_t field##_show(device* dev, device_attribute*, char* buf) {                  \
        return sysfs_emit(buf, fmt, to_usb_interface(dev)->cur_altsetting->desc.field);       \
    }                                                                                         \
    DEV_ATTR_RO(field)
// cur_altsetting is followed at each read, so after a switch of alternate setting the same file
// shows the new values. The macro argument is both the file name and the descriptor member.
INTF_ATTR(bInterfaceNumber, "%02x\n");
INTF_ATTR(bAlternateSetting, "%2d\n");
INTF_ATTR(bNumEndpoints, "%02x\n");
INTF_ATTR(bInterfaceClass, "%02x\n");
INTF_ATTR(bInterfaceSubClass, "%02x\n");
INTF_ATTR(bInterfaceProtocol, "%02x\n");

static ssize_t modalias_show(device* dev, device_attribute*, char* buf) {
    usb_interface* intf = to_usb_interface(dev);
    usb_device* udev = interface_to_usbdev(intf);
    const usb_interface_desc* alt = &intf->cur_altsetting->desc;
    // User space matches this string against the aliases of driver modules, so field order, widths
    // and upper-case hex must stay fixed. Vendor 1234, product 0001, release 0100, device class 0
    // and interface 0 of class 3, subclass 1, protocol 2 give
    // usb:v1234p0001d0100dc00dsc00dp00ic03isc01ip02in00.
    return sysfs_emit(buf, "usb:v%04Xp%04Xd%04Xdc%02Xdsc%02Xdp%02Xic%02Xisc%02Xip%02Xin%02X\n",
                      usb_le16(udev->descriptor.idVendor), usb_le16(udev->descriptor.idProduct),
                      usb_le16(udev->descriptor.bcdDevice), udev->descriptor.bDeviceClass,
                      udev->descriptor.bDeviceSubClass, udev->descriptor.bDeviceProtocol, alt->bInterfaceClass,
                      alt->bInterfaceSubClass, alt->bInterfaceProtocol, alt->bInterfaceNumber);
}
DEV_ATTR_RO(modalias);

static ssize_t supports_autosuspend_show(device* dev, device_attribute*, char* buf) {
    // The flag belongs to the bound driver; an interface without one reports 1.
    return sysfs_emit(buf, "%u\n", dev->driver ? to_usb_iface_driver(dev->driver)->supports_autosuspend : 1u);
}
DEV_ATTR_RO(supports_autosuspend);

static ssize_t intf_authorized_show(device* dev, device_attribute*, char* buf) {
    return sysfs_emit(buf, "%u\n", to_usb_interface(dev)->authorized);
}
static ssize_t intf_authorized_store(device* dev, device_attribute*, const char* buf, size_t count) {
    bool val;
    if (kstrtobool(buf, &val)) return -EINVAL;
    usb_interface* intf = to_usb_interface(dev);
    if (val) usb_intf_authorize(intf);
    else usb_intf_deauthorize(intf);
    return (ssize_t)count;
}
// Written out by hand because the file must be called "authorized" while the C names
// authorized_show and dev_attr_authorized already belong to the device attribute.
static device_attribute dev_attr_intf_authorized = {{"authorized", 0644}, intf_authorized_show,
                                                    intf_authorized_store};

static sysfs_attribute* intf_attrs[] = {
    &dev_attr_bInterfaceNumber.attr, &dev_attr_bAlternateSetting.attr, &dev_attr_bNumEndpoints.attr,
    &dev_attr_bInterfaceClass.attr, &dev_attr_bInterfaceSubClass.attr, &dev_attr_bInterfaceProtocol.attr,
    &dev_attr_modalias.attr, &dev_attr_supports_autosuspend.attr, &dev_attr_intf_authorized.attr, nullptr,
};
static sysfs_attr_group intf_attr_grp = {nullptr, nullptr, nullptr, nullptr, intf_attrs, nullptr};

// The interface's association, shown only when it has one.
#define IAD_ATTR(field, fmt)                                                                  \
    static ssize_t iad_##field##_show(device* dev, device_attribute*, char* buf) {            \
        return sysfs_emit(buf, fmt, to_usb_interface(dev)->intf_assoc->field);                \
    }                                                                                         \
    DEV_ATTR_RO(iad_##field)
// The generated functions follow intf_assoc without testing it. They depend on intf_assoc_visible,
// which hides the whole group when the pointer is null.
IAD_ATTR(bFirstInterface, "%02x\n");
IAD_ATTR(bInterfaceCount, "%02d\n");
IAD_ATTR(bFunctionClass, "%02x\n");
IAD_ATTR(bFunctionSubClass, "%02x\n");
IAD_ATTR(bFunctionProtocol, "%02x\n");
static sysfs_attribute* intf_assoc_attrs[] = {
    &dev_attr_iad_bFirstInterface.attr, &dev_attr_iad_bInterfaceCount.attr, &dev_attr_iad_bFunctionClass.attr,
    &dev_attr_iad_bFunctionSubClass.attr, &dev_attr_iad_bFunctionProtocol.attr, nullptr,
};
static u16 intf_assoc_visible(kobject* kobj, sysfs_attribute* attr, int) {
    return to_usb_interface(container_of(kobj, device, kobj))->intf_assoc ? attr->mode : 0;
}
static sysfs_attr_group intf_assoc_attr_grp = {nullptr, intf_assoc_visible, nullptr, nullptr, intf_assoc_attrs,
                                               nullptr};

static ssize_t wireless_status_show(device* dev, device_attribute*, char* buf) {
    int status = to_usb_interface(dev)->wireless_status;
    return sysfs_emit(buf, "%s\n", status == USB_WIRELESS_STATUS_DISCONNECTED ? "disconnected" : "connected");
}
DEV_ATTR_RO(wireless_status);
static sysfs_attribute* intf_wireless_status_attrs[] = {&dev_attr_wireless_status.attr, nullptr};
static u16 intf_wireless_status_visible(kobject* kobj, sysfs_attribute* attr, int) {
    usb_interface* intf = to_usb_interface(container_of(kobj, device, kobj));
    // Interfaces to which the status does not apply get no file, which is why the show function
    // needs just two words.
    return intf->wireless_status == USB_WIRELESS_STATUS_NA ? 0 : attr->mode;
}
static sysfs_attr_group intf_wireless_status_grp = {nullptr, intf_wireless_status_visible, nullptr, nullptr,
                                                    intf_wireless_status_attrs, nullptr};
const sysfs_attr_group* usb_interface_groups[] = {&intf_attr_grp, &intf_assoc_attr_grp, &intf_wireless_status_grp,
                                                  nullptr};

void usb_sysfs_wireless_status_update(usb_interface* intf) {
    // The order matters: the group is evaluated again first, so that the file has appeared or gone
    // before pollers are woken and the change event reaches user space. The new status must be
    // stored in the interface before this call.
    sysfs_update_group(&intf->dev.kobj, &intf_wireless_status_grp);
    sysfs_notify(&intf->dev.kobj, nullptr, "wireless_status");
    kobject_uevent(&intf->dev.kobj, KOBJ_CHANGE);
}

static ssize_t interface_show(device* dev, device_attribute*, char* buf) {
    const char* s = to_usb_interface(dev)->cur_altsetting->string;
    return s ? sysfs_emit(buf, "%s\n", s) : 0;
}
DEV_ATTR_RO(interface);

// Returns 0 in all cases, so a missing string or a failed file creation does not count against the
// interface. After a failed creation the flag stays clear, and a later call tries again.
int usb_sysfs_intf_add(usb_interface* intf) {
    usb_device* udev = interface_to_usbdev(intf);
    usb_altsetting_rec* alt = intf->cur_altsetting;
    if (intf->sysfs_files_created || intf->unregistering) return 0;
    // The string is fetched once and kept in the alternate setting, so later calls reuse it.
    // Devices with the quirk are not asked for it.
    if (!alt->string && !(udev->quirks & UQ_NO_CONFIG_STRINGS))
        alt->string = usb_string_dup(udev, alt->desc.iInterface);
    if (alt->string && device_create_file(&intf->dev, &dev_attr_interface)) return 0;
    // Set even when there was no string and hence no file: it records that the work is done, not
    // that a file exists.
    intf->sysfs_files_created = 1;
    return 0;
}

void usb_sysfs_intf_remove(usb_interface* intf) {
    if (!intf->sysfs_files_created) return;
    device_remove_file(&intf->dev, &dev_attr_interface);
    // Clearing the flag lets usb_sysfs_intf_add run again, for instance to publish the string of
    // another alternate setting.
    intf->sysfs_files_created = 0;
}

// --- endpoint devices -------------------------------------------------------------------------

struct usb_ep_device {
    // Points into the caller's endpoint record instead of copying it, so that record must stay
    // valid for as long as the files can be read.
    usb_endpoint_desc* desc;
    usb_device* udev;
    // Embedded rather than pointed to: EP finds the enclosing structure from its address, and its
    // reference count governs the lifetime of the whole allocation.
    device dev;
};
// The first dev is the variable in scope where the macro is used, the last one the member name.
#define EP (container_of(dev, usb_ep_device, dev))

#define EP_ATTR(field, fmt)                                                          \
    static ssize_t ep_##field##_show(device* dev, device_attribute*, char* buf) {    \
        return sysfs_emit(buf, fmt, EP->desc->field);                                \
    }                                                                                \
    static device_attribute dev_attr_ep_##field = {{#field, 0444}, ep_##field##_show, nullptr}
// The ep_ prefix keeps the C names apart from device attributes such as bmAttributes, while the
// file keeps the plain field name.
EP_ATTR(bLength, "%02x\n");
EP_ATTR(bEndpointAddress, "%02x\n");
EP_ATTR(bmAttributes, "%02x\n");
EP_ATTR(bInterval, "%02x\n");

static ssize_t wMaxPacketSize_show(device* dev, device_attribute*, char* buf) {
    return sysfs_emit(buf, "%04x\n", usb_endpoint_maxp(EP->desc));
}
DEV_ATTR_RO(wMaxPacketSize);

static ssize_t type_show(device* dev, device_attribute*, char* buf) {
    // The order follows the USB transfer type codes 0 to 3, because the type is used directly as
    // the index.
    static const char* const names[] = {"Control", "Isoc", "Bulk", "Interrupt"};
    return sysfs_emit(buf, "%s\n", names[usb_endpoint_type(EP->desc)]);
}
DEV_ATTR_RO(type);

static ssize_t interval_show(device* dev, device_attribute*, char* buf) {
    unsigned us = usb_endpoint_interval_us(EP->desc, EP->udev->speed);
    char unit = 'u';
    // Milliseconds are used only when they are exact: 4000 prints as 4ms, while 125 and 1500 stay
    // 125us and 1500us. Zero also divides evenly and prints as 0ms.
    if (us % 1000 == 0) {
        unit = 'm';
        us /= 1000;
    }
    return sysfs_emit(buf, "%d%cs\n", us, unit);
}
DEV_ATTR_RO(interval);

static ssize_t direction_show(device* dev, device_attribute*, char* buf) {
    // Control is tested first because such an endpoint carries data both ways, so its direction
    // bit says nothing.
    const char* d = usb_endpoint_type(EP->desc) == USB_ENDPOINT_XFER_CONTROL ? "both"
                    : usb_endpoint_dir_in(EP->desc) ? "in" : "out";
    return sysfs_emit(buf, "%s\n", d);
}
DEV_ATTR_RO(direction);

static sysfs_attribute* ep_dev_attrs[] = {
    &dev_attr_ep_bLength.attr, &dev_attr_ep_bEndpointAddress.attr, &dev_attr_ep_bmAttributes.attr,
    &dev_attr_ep_bInterval.attr, &dev_attr_wMaxPacketSize.attr, &dev_attr_interval.attr,
    &dev_attr_type.attr, &dev_attr_direction.attr, nullptr,
};
static sysfs_attr_group ep_dev_attr_grp = {nullptr, nullptr, nullptr, nullptr, ep_dev_attrs, nullptr};
static const sysfs_attr_group* ep_dev_groups[] = {&ep_dev_attr_grp, nullptr};

// Runs when the last reference is dropped, which may be later than unregistering if someone still
// holds the device.
static void ep_device_release(device* dev) { kfree(EP); }

static const device_kind usb_ep_device_type = {
    .name = "usb_endpoint",
    .groups = nullptr,
    .uevent = nullptr,
    .release = ep_device_release,
    .devnode = nullptr,
};

int usb_ep_devices_add(device* parent, usb_endpoint_rec* endpoint, usb_device* udev) {
    auto* ep_dev = (usb_ep_device*)kzalloc(sizeof(usb_ep_device), GFP_KERNEL);
    if (!ep_dev) return -ENOMEM;
    ep_dev->desc = &endpoint->desc;
    ep_dev->udev = udev;
    // From here on the reference count owns the memory, so error paths must use put_device and not
    // kfree.
    device_initialize(&ep_dev->dev);
    // Groups, type, parent and name are all set before device_add, so the files and the release
    // function are in place when the device becomes visible.
    ep_dev->dev.groups = ep_dev_groups;
    ep_dev->dev.type = &usb_ep_device_type;
    ep_dev->dev.parent = parent;
    // The address includes the direction bit, so the in and out endpoints numbered 1 become ep_81
    // and ep_01 and do not collide under one parent.
    dev_set_name(&ep_dev->dev, "ep_%02x", endpoint->desc.bEndpointAddress);
    int retval = device_add(&ep_dev->dev);
    if (retval) {
        // Dropping the initial reference leads to ep_device_release, which frees ep_dev. The
        // endpoint's pointer has not been set yet, so it never refers to the freed memory.
        put_device(&ep_dev->dev);
        return retval;
    }
    endpoint->ep_dev = &ep_dev->dev;
    return 0;
}

void usb_ep_devices_remove(usb_endpoint_rec* endpoint) {
    if (endpoint->ep_dev) {
        // Unregistering removes the files and gives up the reference taken at creation. The
        // pointer is cleared afterwards, so a repeated call, or one for an endpoint that was never
        // added, does nothing.
        device_unregister(endpoint->ep_dev);
        endpoint->ep_dev = nullptr;
    }
}
