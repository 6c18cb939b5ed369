// The mass-storage driver's parameters without a device: "usb_storage.quirks"
// letters applied to the matching device only, and "usb_storage.delay_use"
// in seconds or milliseconds.
#include <orvex/errno.h>
#include <orvex/ktest.h>
#include <orvex/slab.h>
#include <orvex/string.h>

#include "../core/usb_internal.h"
#include "usb_storage.h"

KTEST(ustor_util, quirks_parameter) {
    auto* udev = (usb_device*)kzalloc(sizeof(usb_device), GFP_KERNEL);
    KT_ASSERT(udev);
    // 1209:4f57, little-endian as the device sent it.
    udev->descriptor.idVendor[0] = 0x09;
    udev->descriptor.idVendor[1] = 0x12;
    udev->descriptor.idProduct[0] = 0x57;
    udev->descriptor.idProduct[1] = 0x4f;
    struct {
        const char* param;
        u64 before, after;
    } const cases[] = {
        {"", US_FL_SINGLE_LUN, US_FL_SINGLE_LUN},
        {"1209:4f57:r", 0, US_FL_IGNORE_RESIDUE},
        {"1209:4F57:RSu", 0, US_FL_IGNORE_RESIDUE | US_FL_SINGLE_LUN | US_FL_IGNORE_UAS},
        // Letters replace the settable flags; table-only flags stay.
        {"1209:4f57:m", US_FL_SINGLE_LUN | US_FL_SCM_MULT_TARG, US_FL_MAX_SECTORS_64 | US_FL_SCM_MULT_TARG},
        // Another device's entry is skipped; the first matching entry wins.
        {"abcd:0001:s,1209:4f57:u,1209:4f57:s", 0, US_FL_IGNORE_UAS},
        {"1209:4f58:s", 0, 0},
        {"1209:4f57:qvx", US_FL_NO_WP_DETECT, 0},
    };
    for (const auto& c : cases) {
        ustor_set_quirks_param(c.param);
        u64 f = c.before;
        ustor_adjust_quirks(udev, &f);
        KT_CHECK_EQ(f, c.after);
    }
    ustor_set_quirks_param("");
    kfree(udev);
}

KTEST(ustor_util, delay_use_parameter) {
    struct {
        const char* text;
        int result;
        const char* shown;
    } const cases[] = {
        {"2", 0, "2\n"},
        {"1500ms", 0, "1500ms\n"},
        {" 3\n", 0, "3\n"},
        {"4000ms", 0, "4\n"},
        {"1234567890123", -EINVAL, nullptr},  // 16 digits once scaled
        {"12345678901ms", -EINVAL, nullptr},  // beyond 32 bits
        {"x", -EINVAL, nullptr},
        {"", -EINVAL, nullptr},
    };
    char buf[32];
    for (const auto& c : cases) {
        int r = ustor_delay_use_set(c.text, nullptr);
        KT_CHECK(r == c.result || (c.result == -EINVAL && r < 0));
        if (c.shown) {
            ustor_delay_use_get(buf, nullptr);
            KT_CHECK(!strcmp(buf, c.shown));
        }
    }
    KT_CHECK_EQ(ustor_delay_use_set("1", nullptr), 0);
}

// The device rows: the first that fits a device's ids and release wins,
// and its entry at the same index says how to treat the device.
KTEST(ustor_util, device_rows_by_ids_and_release) {
    auto* udev = (usb_device*)kzalloc(sizeof(usb_device), GFP_KERNEL);
    KT_ASSERT(udev);
    auto row = [udev](u16 vid, u16 pid, u16 bcd) -> int {
        udev->descriptor.idVendor[0] = (u8)vid, udev->descriptor.idVendor[1] = (u8)(vid >> 8);
        udev->descriptor.idProduct[0] = (u8)pid, udev->descriptor.idProduct[1] = (u8)(pid >> 8);
        udev->descriptor.bcdDevice[0] = (u8)bcd, udev->descriptor.bcdDevice[1] = (u8)(bcd >> 8);
        const usb_id_entry* id = usb_device_match_id(udev, usb_storage_ids);
        return id ? (int)(id - usb_storage_ids) : -1;
    };
    KT_CHECK_EQ(usb_storage_id_count, 365u);
    KT_CHECK_EQ(row(0x03eb, 0x2002, 0x0100), 0);
    KT_CHECK_EQ(row(0x03eb, 0x2002, 0x0101), -1);  // outside its release range
    // One key, two releases, two rows.
    int scanlogic = row(0x04ce, 0x0002, 0x0100);
    KT_ASSERT(scanlogic > 0);
    KT_CHECK_EQ(row(0x04ce, 0x0002, 0x026c), scanlogic + 1);
    KT_CHECK(usb_storage_ids[scanlogic].driver_info & US_FL_FIX_CAPACITY);
    // The modem sticks of one vendor, every one switched by the same initialiser.
    int first = row(0x12d1, 0x1401, 0), last = row(0x12d1, 0x143f, 0);
    KT_ASSERT(first > 0);
    KT_CHECK_EQ(last - first, 62);
    for (int i = first; i <= last; ++i) {
        KT_CHECK(unusual_devs[i].initfunction && unusual_devs[i].initfunction == unusual_devs[first].initfunction);
        KT_CHECK(!strcmp(unusual_devs[i].vendor_name, "HUAWEI MOBILE"));
    }
    KT_CHECK_EQ(row(0x12d1, 0x1401, 1), -1);
    KT_CHECK(unusual_devs[row(0x0af0, 0x6971, 0x0100)].initfunction ==
             unusual_devs[row(0x05c6, 0x1000, 0x0100)].initfunction);
    // The UAS driver's devices follow, then the class rows.
    KT_CHECK_EQ(row(0x054c, 0x087d, 0x0100), 323);
    KT_CHECK_EQ(row(0x4971, 0x1012, 0x0100), 344);
    KT_CHECK_EQ(usb_storage_ids[347].match_flags, (u16)0x0380);
    KT_CHECK(unusual_devs[347].vendor_name == nullptr);
    kfree(udev);
}
