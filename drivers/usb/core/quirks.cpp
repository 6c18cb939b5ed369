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

// Works out which quirk flags apply to a USB device and which of its endpoints to ignore.
// usb_quirks_detect_device must run first, because it assigns udev->quirks from the built-in
// tables and then toggles the flags of a matching entry in the administrator's list;
// usb_quirks_detect_interface adds to the result once the configurations are known. That list is
// replaced as a whole by each write of the parameter, and usb_quirk_mutex guards it against a
// detection running at the same time. A new list reaches a device only when its detection runs
// again.
struct quirk_entry {
    u16 vid, pid;
    u32 flags;
};

static DEFINE_MUTEX(usb_quirk_mutex);
// The administrator's entries, or null when there are none. Only the first quirk_count of them are
// valid; the allocation may be larger. Both change under usb_quirk_mutex.
static quirk_entry* quirk_list;
static unsigned quirk_count;
// Keeps the text as it was written, for reading back; with the terminating zero it holds at most
// 127 characters.
static char quirks_param[128];

// Fills a row that matches on vendor and product alone; the flags land in driver_info, the last
// field, where usb_static_quirks picks them up. A table must end with an empty row, because the
// loops stop at match_flags of zero.
#define QROW(v, p, f) {USB_DEVICE_ID_MATCH_VENDOR | USB_DEVICE_ID_MATCH_PRODUCT, v, p, 0, 0, 0, 0, 0, 0, 0, 0, 0, f}

// The built-in table; each row matches vendor and product only.
static const usb_id_entry usb_quirk_table[] = {
    QROW(0x0204, 0x6025, UQ_RESUME_BY_RESET),
    QROW(0x0218, 0x0201, UQ_NO_CONFIG_STRINGS),
    QROW(0x0218, 0x0401, UQ_NO_CONFIG_STRINGS),
    QROW(0x03f0, 0x0701, UQ_NO_255_STRING_READ),
    QROW(0x03f0, 0x3f40, UQ_INIT_DELAY),
    QROW(0x03f0, 0xa31d, UQ_DISCONNECT_ON_SUSPEND),
    QROW(0x041e, 0x3020, UQ_RESUME_BY_RESET),
    QROW(0x0424, 0x3503, UQ_RESUME_BY_RESET),
    QROW(0x045e, 0x00e1, UQ_RESUME_BY_RESET),
    QROW(0x045e, 0x0770, UQ_RESUME_BY_RESET),
    QROW(0x045e, 0x07c6, UQ_NO_LINK_PM),
    QROW(0x046a, 0x0023, UQ_RESUME_BY_RESET),
    QROW(0x046d, 0x0825, UQ_RESUME_BY_RESET | UQ_NO_LINK_PM),
    QROW(0x046d, 0x082d, UQ_INIT_DELAY),
    QROW(0x046d, 0x0841, UQ_INIT_DELAY),
    QROW(0x046d, 0x0843, UQ_INIT_DELAY),
    QROW(0x046d, 0x085b, UQ_INIT_DELAY),
    QROW(0x046d, 0x085c, UQ_INIT_DELAY),
    QROW(0x046d, 0x0847, UQ_INIT_DELAY),
    QROW(0x046d, 0x0848, UQ_INIT_DELAY),
    QROW(0x046d, 0x0853, UQ_INIT_DELAY),
    QROW(0x046d, 0x086c, UQ_NO_LINK_PM),
    QROW(0x046d, 0x08c1, UQ_RESUME_BY_RESET),
    QROW(0x046d, 0x08c2, UQ_RESUME_BY_RESET),
    QROW(0x046d, 0x08c3, UQ_RESUME_BY_RESET),
    QROW(0x046d, 0x08c5, UQ_RESUME_BY_RESET),
    QROW(0x046d, 0x08c6, UQ_RESUME_BY_RESET),
    QROW(0x046d, 0x08c7, UQ_RESUME_BY_RESET),
    QROW(0x046d, 0xc122, UQ_INIT_DELAY),
    QROW(0x0471, 0x0155, UQ_RESUME_BY_RESET),
    QROW(0x047f, 0xc008, UQ_RESUME_BY_RESET),
    QROW(0x047f, 0xc013, UQ_RESUME_BY_RESET),
    QROW(0x04b4, 0x0526, UQ_NO_CONFIG_STRINGS),
    QROW(0x04d8, 0x000c, UQ_NO_CONFIG_STRINGS),
    QROW(0x04e7, 0x0009, UQ_RESUME_BY_RESET),
    QROW(0x04e7, 0x0030, UQ_RESUME_BY_RESET),
    QROW(0x04e8, 0x6200, UQ_NO_LINK_PM),
    QROW(0x04e8, 0x6601, UQ_NO_CONFIG_STRINGS),
    QROW(0x04f3, 0x0089, UQ_NO_DEVICE_QUALIFIER),
    QROW(0x04f3, 0x009b, UQ_NO_DEVICE_QUALIFIER),
    QROW(0x04f3, 0x010c, UQ_NO_DEVICE_QUALIFIER),
    QROW(0x04f3, 0x0125, UQ_NO_DEVICE_QUALIFIER),
    QROW(0x04f3, 0x016f, UQ_NO_DEVICE_QUALIFIER),
    QROW(0x04f3, 0x0381, UQ_NO_LINK_PM),
    QROW(0x04f3, 0x21b8, UQ_NO_DEVICE_QUALIFIER),
    QROW(0x0582, 0x0007, UQ_RESUME_BY_RESET),
    QROW(0x0582, 0x0027, UQ_RESUME_BY_RESET),
    QROW(0x058f, 0x9254, UQ_RESUME_BY_RESET),
    QROW(0x05ac, 0x021a, UQ_RESUME_BY_RESET),
    QROW(0x05e3, 0x0612, UQ_NO_LINK_PM),
    QROW(0x05cc, 0x2267, UQ_RESUME_BY_RESET),
    QROW(0x05e3, 0x0616, UQ_NO_LINK_PM),
    QROW(0x0638, 0x0a13, UQ_NO_255_STRING_READ),
    QROW(0x067b, 0x2731, UQ_INIT_DELAY | UQ_NO_LINK_PM),
    QROW(0x06a3, 0x0006, UQ_NO_CONFIG_STRINGS),
    QROW(0x06bd, 0x0001, UQ_RESUME_BY_RESET),
    QROW(0x06f8, 0x0804, UQ_RESUME_BY_RESET),
    QROW(0x06f8, 0x3005, UQ_RESUME_BY_RESET),
    QROW(0x06f8, 0xb000, UQ_IGNORE_ENDPOINTS),
    QROW(0x0763, 0x0192, UQ_RESUME_BY_RESET),
    QROW(0x0781, 0x5583, UQ_NO_LINK_PM),
    QROW(0x0781, 0x5591, UQ_NO_LINK_PM),
    QROW(0x0781, 0x5596, UQ_INIT_DELAY),
    QROW(0x0781, 0x55a3, UQ_INIT_DELAY),
    QROW(0x0781, 0x55ae, UQ_NO_LINK_PM),
    QROW(0x07ca, 0x2553, UQ_NO_BOS_READ),
    QROW(0x0853, 0x011b, UQ_NO_LINK_PM),
    QROW(0x08ec, 0x1000, UQ_RESUME_BY_RESET),
    QROW(0x0904, 0x6101, UQ_INTERVAL_IN_FRAMES),
    QROW(0x0904, 0x6102, UQ_INTERVAL_IN_FRAMES),
    QROW(0x0904, 0x6103, UQ_INTERVAL_IN_FRAMES),
    QROW(0x090c, 0x1000, UQ_INIT_DELAY),
    QROW(0x090c, 0x2000, UQ_INIT_DELAY),
    QROW(0x0926, 0x0202, UQ_IGNORE_ENDPOINTS),
    QROW(0x0926, 0x0208, UQ_IGNORE_ENDPOINTS),
    QROW(0x0926, 0x3333, UQ_NO_CONFIG_STRINGS),
    QROW(0x0951, 0x1666, UQ_NO_LINK_PM),
    QROW(0x0930, 0x1408, UQ_NO_LINK_PM),
    QROW(0x0955, 0x7018, UQ_RESUME_BY_RESET),
    QROW(0x0955, 0x7019, UQ_RESUME_BY_RESET),
    QROW(0x0955, 0x7418, UQ_RESUME_BY_RESET),
    QROW(0x0955, 0x7721, UQ_RESUME_BY_RESET),
    QROW(0x0955, 0x7c18, UQ_RESUME_BY_RESET),
    QROW(0x0955, 0x7e19, UQ_RESUME_BY_RESET),
    QROW(0x0955, 0x7f21, UQ_RESUME_BY_RESET),
    QROW(0x0971, 0x2000, UQ_NO_SET_INTERFACE),
    QROW(0x09a1, 0x0028, UQ_CONTROL_DELAY),
    QROW(0x0a5c, 0x2021, UQ_RESUME_BY_RESET),
    QROW(0x0a92, 0x0091, UQ_RESUME_BY_RESET),
    QROW(0x0b05, 0x17e0, UQ_IGNORE_WAKEUP),
    QROW(0x0b05, 0x1ab9, UQ_NO_BOS_READ),
    QROW(0x0bda, 0x0151, UQ_NO_CONFIG_STRINGS),
    QROW(0x0bda, 0x0487, UQ_NO_LINK_PM),
    QROW(0x0bda, 0x8153, UQ_NO_LINK_PM),
    QROW(0x0c45, 0x7056, UQ_IGNORE_WAKEUP),
    QROW(0x0fd9, 0x009b, UQ_NO_BOS_READ),
    QROW(0x0fce, 0x0dde, UQ_NO_LINK_PM),
    QROW(0x10d6, 0x2200, UQ_NO_255_STRING_READ),
    QROW(0x1235, 0x0061, UQ_RESUME_BY_RESET),
    QROW(0x1235, 0x8211, UQ_DISCONNECT_ON_SUSPEND),
    QROW(0x12d1, 0x15bb, UQ_DISCONNECT_ON_SUSPEND),
    QROW(0x12d1, 0x15c1, UQ_DISCONNECT_ON_SUSPEND),
    QROW(0x12d1, 0x15c3, UQ_DISCONNECT_ON_SUSPEND),
    QROW(0x1516, 0x8628, UQ_RESUME_BY_RESET),
    QROW(0x1532, 0x0116, UQ_INTERVAL_IN_MICROFRAMES),
    QROW(0x1532, 0x0e05, UQ_NO_LINK_PM),
    QROW(0x17ef, 0x1018, UQ_RESUME_BY_RESET),
    QROW(0x17ef, 0x1019, UQ_RESUME_BY_RESET),
    QROW(0x17ef, 0x720c, UQ_NO_LINK_PM),
    QROW(0x17ef, 0x721e, UQ_NO_LINK_PM),
    QROW(0x17ef, 0xa012, UQ_DISCONNECT_ON_SUSPEND),
    QROW(0x17ef, 0xa387, UQ_NO_LINK_PM),
    QROW(0x17ef, 0xa391, UQ_NO_LINK_PM),
    QROW(0x17ef, 0xa392, UQ_NO_LINK_PM),
    QROW(0x1908, 0x1315, UQ_TRUST_NUM_INTERFACES),
    QROW(0x1a0a, 0x0200, UQ_INTERVAL_IN_MICROFRAMES),
    QROW(0x1a40, 0x0101, UQ_SLOW_HUB_RESET),
    QROW(0x1b1c, 0x1b13, UQ_INIT_DELAY | UQ_CONTROL_DELAY),
    QROW(0x1b1c, 0x1b15, UQ_INIT_DELAY | UQ_CONTROL_DELAY),
    QROW(0x1b1c, 0x1b20, UQ_INIT_DELAY | UQ_CONTROL_DELAY),
    QROW(0x1b1c, 0x1b33, UQ_INIT_DELAY),
    QROW(0x1b1c, 0x1b36, UQ_INIT_DELAY),
    QROW(0x1b1c, 0x1b38, UQ_INIT_DELAY | UQ_CONTROL_DELAY),
    QROW(0x1bc3, 0x0003, UQ_NO_SET_INTERFACE),
    QROW(0x1c75, 0x0204, UQ_NO_CONFIG_STRINGS),
    QROW(0x1de1, 0xc102, UQ_NO_LINK_PM),
    QROW(0x1edb, 0xbd3b, UQ_NO_LINK_PM),
    QROW(0x1edb, 0xbd4f, UQ_NO_LINK_PM),
    QROW(0x1f75, 0x0917, UQ_NO_LINK_PM),
    QROW(0x2040, 0x7200, UQ_NO_CONFIG_STRINGS),
    QROW(0x2109, 0x0711, UQ_NO_LINK_PM),
    QROW(0x2109, 0x2817, UQ_NO_LINK_PM),
    QROW(0x2386, 0x3114, UQ_NO_LINK_PM),
    QROW(0x2386, 0x3119, UQ_NO_LINK_PM),
    QROW(0x2386, 0x350e, UQ_NO_LINK_PM),
    QROW(0x2563, 0x0575, UQ_CONFIG_READ_255),
    QROW(0x2b89, 0x5871, UQ_NO_BOS_READ),
    QROW(0x2c48, 0x0132, UQ_SHORT_ADDRESS_TIMEOUT),
    QROW(0x2ca3, 0x0031, UQ_NO_LINK_PM),
    QROW(0x2ce3, 0x9563, UQ_NO_LINK_PM),
    QROW(0x32ed, 0x0401, UQ_NO_BOS_READ),
    QROW(0x413c, 0xb062, UQ_RESUME_BY_RESET | UQ_NO_LINK_PM),
    QROW(0x4296, 0x7570, UQ_NO_CONFIG_STRINGS),
    QROW(0x5131, 0x2007, UQ_ASSUME_ONE_CONFIG),
    QROW(0x8086, 0xf1a5, UQ_RESUME_BY_RESET),
    {},
};

// Matched against the interfaces as well as the device. This row leaves out the product match, so
// it covers all products of that vendor having an interface of class 0x0e, subclass 1, protocol 0.
static const usb_id_entry usb_interface_quirk_table[] = {
    {USB_DEVICE_ID_MATCH_VENDOR | USB_DEVICE_ID_MATCH_INT_CLASS | USB_DEVICE_ID_MATCH_INT_SUBCLASS |
         USB_DEVICE_ID_MATCH_INT_PROTOCOL,
     0x046d, 0, 0, 0, 0, 0, 0, 0x0e, 1, 0, 0, UQ_RESUME_BY_RESET},
    {},
};

// Devices that must be reset instead of resumed when they sit directly on
// a root-hub port of a controller with the AMD resume fault.
static const usb_id_entry usb_amd_resume_table[] = {
    QROW(0x17ef, 0x602e, UQ_RESUME_BY_RESET), QROW(0x093a, 0x2500, UQ_RESUME_BY_RESET),
    QROW(0x093a, 0x2510, UQ_RESUME_BY_RESET), QROW(0x093a, 0x2521, UQ_RESUME_BY_RESET),
    QROW(0x03f0, 0x2b4a, UQ_RESUME_BY_RESET), QROW(0x046d, 0xc05a, UQ_RESUME_BY_RESET),
    {},
};

// Here driver_info holds an endpoint address, not quirk flags. Bit 7 is the direction, so 0x01 and
// 0x81 are two different endpoints, OUT 1 and IN 1, and each needs its own row. The devices listed
// are those with UQ_IGNORE_ENDPOINTS in the table above.
static const usb_id_entry usb_endpoint_ignore_table[] = {
    {USB_DEVICE_ID_MATCH_VENDOR | USB_DEVICE_ID_MATCH_PRODUCT | USB_DEVICE_ID_MATCH_INT_NUMBER, 0x06f8, 0xb000, 0,
     0, 0, 0, 0, 0, 0, 0, 5, 0x01},
    {USB_DEVICE_ID_MATCH_VENDOR | USB_DEVICE_ID_MATCH_PRODUCT | USB_DEVICE_ID_MATCH_INT_NUMBER, 0x06f8, 0xb000, 0,
     0, 0, 0, 0, 0, 0, 0, 5, 0x81},
    {USB_DEVICE_ID_MATCH_VENDOR | USB_DEVICE_ID_MATCH_PRODUCT | USB_DEVICE_ID_MATCH_INT_NUMBER, 0x0926, 0x0202, 0,
     0, 0, 0, 0, 0, 0, 0, 1, 0x85},
    {USB_DEVICE_ID_MATCH_VENDOR | USB_DEVICE_ID_MATCH_PRODUCT | USB_DEVICE_ID_MATCH_INT_NUMBER, 0x0926, 0x0208, 0,
     0, 0, 0, 0, 0, 0, 0, 1, 0x85},
    {},
};

// Parses entries of the form vendor:product:letters, separated by commas, into a new list. Text
// that is too long is refused before anything changes; past that point the old list is gone, even
// if the allocation fails.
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
    // An empty string, or the lone newline that echo writes, just clears the list.
    if (!len || (len == 1 && value[0] == '\n')) {
        mutex_unlock(&usb_quirk_mutex);
        return 0;
    }
    // Commas plus one is an upper bound on the entries: "0951:1666:k,0781:5583:k" has one comma
    // and gets room for two. Malformed text may fill fewer.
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
            // The first two fields end at a colon and the third at a comma; a newline or the end
            // of the text also stops a field. For "0951:1666:k" this yields "0951", "1666" and
            // "k".
            char stop = f < 2 ? ':' : ',';
            size_t n = 0;
            while (*p && *p != stop && *p != '\n' && n < sizeof field[f] - 1) field[f][n++] = *p++;
            field[f][n] = 0;
            if (f < 2) {
                // A missing colon spoils the entry. An ID longer than 15 characters ends up here
                // too, because copying stops before its colon is reached.
                if (*p != ':') ok = false;
                else ++p;
            } else if (*p == ',') {
                ++p;
            }
            if (!ok) break;
        }
        u16 vid, pid;
        // The first malformed entry ends the parsing: entries before it are kept, those after it
        // are dropped, and the write still succeeds. A trailing newline ends the loop in the same
        // way, as an entry without a colon.
        if (!ok || kstrtou16(field[0], 16, &vid) || kstrtou16(field[1], 16, &pid) || !field[2][0]) break;
        u32 flags = 0;
        for (const char* c = field[2]; *c; ++c)
            if (*c >= 'a' && *c <= 'r') {
                // Maps a letter to its flag bit. The letters a to o are bits 0 to 14, then p is
                // 16, q is 18 and r is 19, so bits 15 and 17 cannot be set from the parameter. For
                // example, "bk" gives bits 1 and 10, or 0x402. Other characters are skipped.
                static const u8 bits[18] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 16, 18, 19};
                flags |= 1u << bits[*c - 'a'];
            }
        quirk_list[stored++] = {vid, pid, flags};
    }
    // Set last and under the mutex, so a detection sees either no entries or the finished list.
    quirk_count = stored;
    mutex_unlock(&usb_quirk_mutex);
    return 0;
}

// Hands out the buffer itself, not a copy, so the text changes with the next write. It may show
// entries that the parser dropped.
const char* usb_quirks_param_get() { return quirks_param; }

static int quirks_param_set(const char* val, const param_entry*) { return usb_quirks_param_set(val); }
static int quirks_param_get(char* buffer, const param_entry*) { return sprintf(buffer, "%s\n", quirks_param); }
static const param_ops quirks_param_ops = {0, quirks_param_set, quirks_param_get, nullptr};
define_param_entry(quirks, "usbcore.quirks", &quirks_param_ops, quirks_param, 0644, -1, 0);

// Tells whether some interface, in any configuration, fits all the interface fields the row asks
// for. Only the first alternate setting of each interface is compared, and one interface must fit
// on its own; matches are not pieced together from several.
static int match_interface_part(usb_device* udev, const usb_id_entry* id) {
    // Without configurations read in, the loop does not run and nothing matches.
    for (int c = 0; c < udev->descriptor.bNumConfigurations && udev->config; ++c) {
        usb_config_rec* cfg = &udev->config[c];
        for (int i = 0; i < cfg->desc.bNumInterfaces; ++i) {
            usb_intf_cache* ic = cfg->intf_cache[i];
            // Interfaces with no cached settings have no descriptor to compare.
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

// Combines the flags of all matching rows with OR, so a device listed twice gets both sets and the
// order of the rows does not matter.
static u32 usb_static_quirks(usb_device* udev, const usb_id_entry* table) {
    u32 quirks = 0;
    for (const usb_id_entry* id = table; id->match_flags; ++id) {
        if (!usb_device_id_matches(udev, id)) continue;
        // A row with one of these match bits set must also fit an interface, which
        // usb_device_id_matches alone does not settle here.
        if ((id->match_flags & 0x0380) && !match_interface_part(udev, id)) continue;
        quirks |= (u32)id->driver_info;
    }
    return quirks;
}

void usb_quirks_detect_device(usb_device* udev) {
    udev->quirks = usb_static_quirks(udev, usb_quirk_table);
    if (udev->level == 1 && udev->bus && bus_to_hcd(udev->bus)->amd_resume_bug)
        udev->quirks |= usb_static_quirks(udev, usb_amd_resume_table);
    mutex_lock(&usb_quirk_mutex);
    // The descriptor fields are little-endian as they came from the device, while the list holds
    // native numbers, hence the conversion.
    for (unsigned i = 0; i < quirk_count; ++i)
        if (quirk_list[i].vid == usb_le16(udev->descriptor.idVendor) &&
            quirk_list[i].pid == usb_le16(udev->descriptor.idProduct)) {
            // XOR lets the administrator switch flags both ways. Device 0951:1666 has
            // UQ_NO_LINK_PM built in, so naming that flag's letter turns it off; for a device
            // without the flag, the same letter turns it on.
            udev->quirks ^= quirk_list[i].flags;
            // The first entry for a device wins. Applying a duplicate as well would toggle the
            // same flags back.
            break;
        }
    mutex_unlock(&usb_quirk_mutex);
    // Decided after the administrator's entry is applied, so toggling UQ_NO_RESET there also
    // decides whether persistence is switched on.
    if (!(udev->quirks & UQ_NO_RESET)) udev->persist_enabled = 1;
}

// Needs the configurations to be read in, since the rows look at interfaces; called earlier it
// adds nothing. Flags are only added, so those from usb_quirks_detect_device survive.
void usb_quirks_detect_interface(usb_device* udev) {
    u32 quirks = usb_static_quirks(udev, usb_interface_quirk_table);
    if (quirks) udev->quirks |= quirks;
}

// Says whether an endpoint descriptor should be passed over. The device, the interface number and
// the full endpoint address must all agree: for 0926:0202, address 0x85 is ignored on interface 1,
// but not on interface 0, and 0x05 is not ignored at all.
bool usb_quirks_endpoint_ignored(usb_device* udev, usb_altsetting_rec* alt, usb_endpoint_desc* epd) {
    for (const usb_id_entry* id = usb_endpoint_ignore_table; id->match_flags; ++id) {
        if (!usb_device_id_matches(udev, id)) continue;
        if ((id->match_flags & USB_DEVICE_ID_MATCH_INT_NUMBER) && id->bInterfaceNumber != alt->desc.bInterfaceNumber)
            continue;
        if (epd->bEndpointAddress == id->driver_info) return true;
    }
    return false;
}
