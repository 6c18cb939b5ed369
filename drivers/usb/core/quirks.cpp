// Device quirks: the built-in tables by vendor and product, and the list
// an administrator gives in "usbcore.quirks" (vendor:product:letters).
#include <orvex/errno.h>
#include <orvex/kstrtox.h>
#include <orvex/moduleparam.h>
#include <orvex/mutex.h>
#include <orvex/printk.h>
#include <orvex/slab.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>
#include <orvex/usb_hcd.h>

#include "usb_internal.h"

struct quirk_entry {
    u16 vid, pid;
    u32 flags;
};

static DEFINE_MUTEX(usb_quirk_mutex);
static quirk_entry* quirk_list;
static unsigned quirk_count;
static char quirks_param[128];

#define QROW(v, p, f) {USB_DEVICE_ID_MATCH_VENDOR | USB_DEVICE_ID_MATCH_PRODUCT, v, p, 0, 0, 0, 0, 0, 0, 0, 0, 0, f}

// A selection of the rows of the built-in table; each matches vendor and
// product only.
static const usb_id_entry usb_quirk_table[] = {
    QROW(0x0204, 0x6025, UQ_RESUME_BY_RESET),
    QROW(0x0218, 0x0201, UQ_NO_CONFIG_STRINGS),
    QROW(0x03f0, 0x0701, UQ_NO_255_STRING_READ),
    QROW(0x03f0, 0x3f40, UQ_INIT_DELAY),
    QROW(0x045e, 0x07c6, UQ_NO_LINK_PM),
    QROW(0x046d, 0x0825, UQ_RESUME_BY_RESET | UQ_NO_LINK_PM),
    QROW(0x0638, 0x0a13, UQ_NO_255_STRING_READ),
    QROW(0x067b, 0x2731, UQ_INIT_DELAY | UQ_NO_LINK_PM),
    QROW(0x0781, 0x5591, UQ_NO_LINK_PM),
    QROW(0x07ca, 0x2553, UQ_NO_BOS_READ),
    QROW(0x0904, 0x6101, UQ_INTERVAL_IN_FRAMES),
    QROW(0x0971, 0x2000, UQ_NO_SET_INTERFACE),
    QROW(0x09a1, 0x0028, UQ_CONTROL_DELAY),
    QROW(0x0bda, 0x8153, UQ_NO_LINK_PM),
    {},
};

static const usb_id_entry usb_interface_quirk_table[] = {
    {USB_DEVICE_ID_MATCH_VENDOR | USB_DEVICE_ID_MATCH_INT_CLASS | USB_DEVICE_ID_MATCH_INT_SUBCLASS |
         USB_DEVICE_ID_MATCH_INT_PROTOCOL,
     0x046d, 0, 0, 0, 0, 0, 0, 0x0e, 1, 0, 0, UQ_RESUME_BY_RESET},
    {},
};

static const usb_id_entry usb_endpoint_ignore_table[] = {
    {USB_DEVICE_ID_MATCH_VENDOR | USB_DEVICE_ID_MATCH_PRODUCT | USB_DEVICE_ID_MATCH_INT_NUMBER, 0x06f8, 0xb000, 0,
     0, 0, 0, 0, 0, 0, 0, 5, 0x01},
    {USB_DEVICE_ID_MATCH_VENDOR | USB_DEVICE_ID_MATCH_PRODUCT | USB_DEVICE_ID_MATCH_INT_NUMBER, 0x06f8, 0xb000, 0,
     0, 0, 0, 0, 0, 0, 0, 5, 0x81},
    {},
};

int usb_quirks_param_set(const char* value) {
    size_t len = strlen(value);
    if (len >= sizeof quirks_param) {
        pr_err("%s: string doesn't fit in %u chars.\n", "quirks", (unsigned)(sizeof quirks_param - 1));
        return -ENOSPC;
    }
    memcpy(quirks_param, value, len + 1);
    mutex_lock(&usb_quirk_mutex);
    kfree(quirk_list);
    quirk_list = nullptr;
    quirk_count = 0;
    if (!len || (len == 1 && value[0] == '\n')) {
        mutex_unlock(&usb_quirk_mutex);
        return 0;
    }
    unsigned count = 1;
    for (size_t i = 0; i < len; ++i)
        if (value[i] == ',') ++count;
    quirk_list = (quirk_entry*)kzalloc(sizeof(quirk_entry) * count, GFP_KERNEL);
    if (!quirk_list) {
        mutex_unlock(&usb_quirk_mutex);
        return -ENOMEM;
    }
    const char* p = value;
    unsigned stored = 0;
    while (*p && stored < count) {
        char field[3][16];
        bool ok = true;
        for (int f = 0; f < 3; ++f) {
            char stop = f < 2 ? ':' : ',';
            size_t n = 0;
            while (*p && *p != stop && *p != '\n' && n < sizeof field[f] - 1) field[f][n++] = *p++;
            field[f][n] = 0;
            if (f < 2) {
                if (*p != ':') ok = false;
                else ++p;
            } else if (*p == ',') {
                ++p;
            }
            if (!ok) break;
        }
        u16 vid, pid;
        if (!ok || kstrtou16(field[0], 16, &vid) || kstrtou16(field[1], 16, &pid) || !field[2][0]) break;
        u32 flags = 0;
        for (const char* c = field[2]; *c; ++c)
            if (*c >= 'a' && *c <= 'r') {
                static const u8 bits[18] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 16, 18, 19};
                flags |= 1u << bits[*c - 'a'];
            }
        quirk_list[stored++] = {vid, pid, flags};
    }
    quirk_count = stored;
    mutex_unlock(&usb_quirk_mutex);
    return 0;
}

const char* usb_quirks_param_get() { return quirks_param; }

static int quirks_param_set(const char* val, const param_entry*) { return usb_quirks_param_set(val); }
static int quirks_param_get(char* buffer, const param_entry*) { return sprintf(buffer, "%s\n", quirks_param); }
static const param_ops quirks_param_ops = {0, quirks_param_set, quirks_param_get, nullptr};
define_param_entry(quirks, "usbcore.quirks", &quirks_param_ops, quirks_param, 0644, -1, 0);

static int match_interface_part(usb_device* udev, const usb_id_entry* id) {
    for (int c = 0; c < udev->descriptor.bNumConfigurations && udev->config; ++c) {
        usb_config_rec* cfg = &udev->config[c];
        for (int i = 0; i < cfg->desc.bNumInterfaces; ++i) {
            usb_intf_cache* ic = cfg->intf_cache[i];
            if (!ic || !ic->num_altsetting) continue;
            const usb_interface_desc* d = &ic->altsetting[0].desc;
            if ((id->match_flags & USB_DEVICE_ID_MATCH_INT_CLASS) && id->bInterfaceClass != d->bInterfaceClass)
                continue;
            if ((id->match_flags & USB_DEVICE_ID_MATCH_INT_SUBCLASS) &&
                id->bInterfaceSubClass != d->bInterfaceSubClass)
                continue;
            if ((id->match_flags & USB_DEVICE_ID_MATCH_INT_PROTOCOL) &&
                id->bInterfaceProtocol != d->bInterfaceProtocol)
                continue;
            return 1;
        }
    }
    return 0;
}

static u32 usb_static_quirks(usb_device* udev, const usb_id_entry* table) {
    u32 quirks = 0;
    for (const usb_id_entry* id = table; id->match_flags; ++id) {
        if (!usb_device_match_id(udev, id)) continue;
        if ((id->match_flags & 0x0380) && !match_interface_part(udev, id)) continue;
        quirks |= (u32)id->driver_info;
    }
    return quirks;
}

void usb_quirks_detect_device(usb_device* udev) {
    udev->quirks = usb_static_quirks(udev, usb_quirk_table);
    mutex_lock(&usb_quirk_mutex);
    for (unsigned i = 0; i < quirk_count; ++i)
        if (quirk_list[i].vid == usb_le16(udev->descriptor.idVendor) &&
            quirk_list[i].pid == usb_le16(udev->descriptor.idProduct)) {
            udev->quirks ^= quirk_list[i].flags;
            break;
        }
    mutex_unlock(&usb_quirk_mutex);
    if (!(udev->quirks & UQ_NO_RESET)) udev->persist_enabled = 1;
}

void usb_quirks_detect_interface(usb_device* udev) {
    u32 quirks = usb_static_quirks(udev, usb_interface_quirk_table);
    if (quirks) udev->quirks |= quirks;
}

bool usb_quirks_endpoint_ignored(usb_device* udev, usb_altsetting_rec* alt, usb_endpoint_desc* epd) {
    for (const usb_id_entry* id = usb_endpoint_ignore_table; id->match_flags; ++id) {
        if (!usb_device_match_id(udev, id)) continue;
        if ((id->match_flags & USB_DEVICE_ID_MATCH_INT_NUMBER) && id->bInterfaceNumber != alt->desc.bInterfaceNumber)
            continue;
        if (epd->bEndpointAddress == id->driver_info) return true;
    }
    return false;
}
