// Quirk words from the built-in tables: vendor:product rows, the
// interface-class row, the endpoint-ignore rows and the administrator's list.
#include <orvex/ktest.h>
#include <orvex/slab.h>
#include <orvex/usb.h>
#include <orvex/usb_hcd.h>

#include "usb_internal.h"

namespace {
// A device record with its ids and, when intf_class is given, one
// configuration holding one interface with that class triple.
struct fake_dev {
    // All three start null, so the destructor has defined pointers to free even when the
    // constructor returns early.
    usb_device* udev = nullptr;
    usb_config_rec* cfg = nullptr;
    usb_intf_cache* ic = nullptr;

    fake_dev(u16 vid, u16 pid, int intf_class = -1, u8 sub = 0, u8 proto = 0, u8 ifnum = 0) {
        udev = (usb_device*)kzalloc(sizeof(usb_device), GFP_KERNEL);
        if (!udev) return;
        // Ids are stored low byte first: 0x046d becomes 0x6d, then 0x04.
        udev->descriptor.idVendor[0] = (u8)vid;
        udev->descriptor.idVendor[1] = (u8)(vid >> 8);
        udev->descriptor.idProduct[0] = (u8)pid;
        udev->descriptor.idProduct[1] = (u8)(pid >> 8);
        // The default of -1 stops here, leaving a record with no configuration: config is null and
        // bNumConfigurations is 0.
        if (intf_class < 0) return;
        cfg = (usb_config_rec*)kzalloc(sizeof(usb_config_rec), GFP_KERNEL);
        // altsetting[0] lies behind the cache header, so the block needs room for one extra
        // usb_altsetting_rec.
        ic = (usb_intf_cache*)kzalloc(sizeof(usb_intf_cache) + sizeof(usb_altsetting_rec), GFP_KERNEL);
        if (!cfg || !ic) return;
        ic->num_altsetting = 1;
        ic->altsetting[0].desc.bInterfaceNumber = ifnum;
        ic->altsetting[0].desc.bInterfaceClass = (u8)intf_class;
        ic->altsetting[0].desc.bInterfaceSubClass = sub;
        ic->altsetting[0].desc.bInterfaceProtocol = proto;
        cfg->desc.bNumInterfaces = 1;
        cfg->intf_cache[0] = ic;
        // The count becomes 1 only together with the config pointer, so code that walks the
        // configurations never meets a count without an array.
        udev->descriptor.bNumConfigurations = 1;
        udev->config = cfg;
    }
    // Frees through the object's own pointers, so a test must not free anything reached from udev.
    // A copy of a fake_dev would free the same blocks twice; pass d.udev around instead.
    ~fake_dev() {
        kfree(ic);
        kfree(cfg);
        kfree(udev);
    }
    bool ok() const { return udev && (!cfg || ic); }
};
}  // namespace

// Each row gets a fresh zeroed record, so the quirk word comes from detection alone. The
// comparison is exact: an extra bit fails just as a missing one does.
KTEST(usb_quirks, device_table_rows) {
    struct Case {
        u16 vid, pid;
        u32 quirks;
    } cases[] = {
        {0x0204, 0x6025, UQ_RESUME_BY_RESET},  // first row
        {0x8086, 0xf1a5, UQ_RESUME_BY_RESET},  // last row
        {0x0218, 0x0401, UQ_NO_CONFIG_STRINGS},
        {0x046d, 0x0825, UQ_RESUME_BY_RESET | UQ_NO_LINK_PM},
        {0x04f3, 0x21b8, UQ_NO_DEVICE_QUALIFIER},
        {0x06f8, 0xb000, UQ_IGNORE_ENDPOINTS},
        {0x0b05, 0x17e0, UQ_IGNORE_WAKEUP},
        {0x1532, 0x0116, UQ_INTERVAL_IN_MICROFRAMES},
        {0x1908, 0x1315, UQ_TRUST_NUM_INTERFACES},
        {0x1a40, 0x0101, UQ_SLOW_HUB_RESET},
        {0x1b1c, 0x1b38, UQ_INIT_DELAY | UQ_CONTROL_DELAY},
        {0x12d1, 0x15c3, UQ_DISCONNECT_ON_SUSPEND},
        {0x2563, 0x0575, UQ_CONFIG_READ_255},
        {0x2c48, 0x0132, UQ_SHORT_ADDRESS_TIMEOUT},
        {0x32ed, 0x0401, UQ_NO_BOS_READ},
        {0x5131, 0x2007, UQ_ASSUME_ONE_CONFIG},
        {0x1234, 0x5678, 0},  // in no row
        {0x8086, 0xf1a6, 0},  // vendor of a row, other product
    };
    // List entries change what detection returns, as list_switches_table_bits shows, so the list
    // is set before any row is checked.
    KT_ASSERT(usb_quirks_param_set("") == 0);
    for (const Case& c : cases) {
        fake_dev d(c.vid, c.pid);
        KT_ASSERT(d.ok());
        usb_quirks_detect_device(d.udev);
        KT_CHECK_EQ(d.udev->quirks, c.quirks);
        // The zeroed record starts with this flag at 0, so the 1 is detection's doing.
        KT_CHECK_EQ((int)d.udev->persist_enabled, 1);
    }
}

// After the first case, each of the next four alters one value: subclass, protocol, class, then
// vendor. The product is 0xbeef throughout, so it cannot account for any difference.
KTEST(usb_quirks, interface_class_row) {
    struct Case {
        u16 vid;
        int cls;
        u8 sub, proto;
        u32 quirks;
    } cases[] = {
        {0x046d, 0x0e, 1, 0, UQ_RESUME_BY_RESET},  // a video control interface
        {0x046d, 0x0e, 2, 0, 0},
        {0x046d, 0x0e, 1, 1, 0},
        {0x046d, 0x03, 1, 0, 0},
        {0x046e, 0x0e, 1, 0, 0},
        {0x046d, -1, 0, 0, 0},  // no configuration read
    };
    for (const Case& c : cases) {
        fake_dev d(c.vid, 0xbeef, c.cls, c.sub, c.proto);
        KT_ASSERT(d.ok());
        usb_quirks_detect_interface(d.udev);
        KT_CHECK_EQ(d.udev->quirks, c.quirks);
    }
}

// The address is compared with its direction bit: 0x85 is IN endpoint 5 and is ignored on
// 0926:0208, while 0x05, OUT endpoint 5, is not. Detection is not run first, so the answer cannot
// depend on UQ_IGNORE_ENDPOINTS being set in udev->quirks.
KTEST(usb_quirks, endpoint_ignore_rows) {
    struct Case {
        u16 vid, pid;
        u8 ifnum, ep;
        bool ignored;
    } cases[] = {
        {0x06f8, 0xb000, 5, 0x01, true},  {0x06f8, 0xb000, 5, 0x81, true},  {0x06f8, 0xb000, 5, 0x02, false},
        {0x06f8, 0xb000, 4, 0x01, false}, {0x0926, 0x0202, 1, 0x85, true},  {0x0926, 0x0208, 1, 0x85, true},
        {0x0926, 0x0208, 1, 0x05, false}, {0x0926, 0x0208, 0, 0x85, false}, {0x0926, 0x3333, 1, 0x85, false},
    };
    for (const Case& c : cases) {
        fake_dev d(c.vid, c.pid);
        KT_ASSERT(d.ok());
        usb_altsetting_rec alt{};
        alt.desc.bInterfaceNumber = c.ifnum;
        usb_endpoint_desc epd{};
        epd.bEndpointAddress = c.ep;
        KT_CHECK_EQ(usb_quirks_endpoint_ignored(d.udev, &alt, &epd), c.ignored);
    }
}

KTEST(usb_quirks, list_switches_table_bits) {
    // An entry naming a built-in bit switches it off; other letters add bits;
    // the no-reset letter also keeps the persist flag clear.
    struct Case {
        u16 vid, pid;
        u32 quirks;
        int persist;
    } cases[] = {
        {0x046d, 0x0825, UQ_NO_LINK_PM, 1},
        {0x0bda, 0x8153, UQ_NO_LINK_PM | UQ_NO_RESET, 0},
        {0x0781, 0x5591, UQ_INIT_DELAY, 1},
    };
    // For 046d:0825 the table gives UQ_RESUME_BY_RESET | UQ_NO_LINK_PM; "b" flips the first bit
    // off and UQ_NO_LINK_PM remains. The second entry has one letter but two expected bits, so one
    // of them comes from the table.
    KT_ASSERT(usb_quirks_param_set("046d:0825:b,0bda:8153:e,0781:5591:gk") == 0);
    for (const Case& c : cases) {
        fake_dev d(c.vid, c.pid);
        KT_ASSERT(d.ok());
        usb_quirks_detect_device(d.udev);
        KT_CHECK_EQ(d.udev->quirks, c.quirks);
        KT_CHECK_EQ((int)d.udev->persist_enabled, c.persist);
    }
    // The list outlives this test, and others, such as the AMD resume test, run detection without
    // setting it themselves.
    KT_CHECK_EQ(usb_quirks_param_set(""), 0);
}

// Level 1 is a device directly on a root port. 17ef:602e gets the quirk there, but loses it at
// level 2 or when the controller's flag is false; 17ef:602f never gets it.
KTEST(usb_quirks, amd_resume_rows_only_on_root_ports_of_such_controllers) {
    auto* hcd = (usb_host_ctrl*)kzalloc(sizeof(usb_host_ctrl), GFP_KERNEL);
    KT_ASSERT(hcd);
    struct Case {
        u16 vid, pid;
        u8 level;
        bool fault;
        u32 quirks;
    } cases[] = {
        {0x17ef, 0x602e, 1, true, UQ_RESUME_BY_RESET},  {0x046d, 0xc05a, 1, true, UQ_RESUME_BY_RESET},
        {0x093a, 0x2521, 1, true, UQ_RESUME_BY_RESET},  {0x17ef, 0x602e, 2, true, 0},
        {0x17ef, 0x602e, 1, false, 0},                  {0x17ef, 0x602f, 1, true, 0},
    };
    for (const Case& c : cases) {
        fake_dev d(c.vid, c.pid);
        KT_ASSERT(d.ok());
        // One controller serves all the cases, so its flag has to be rewritten on each pass.
        hcd->amd_resume_bug = c.fault;
        // Detection is handed only the device, so it reaches the controller's flag through this
        // pointer. It must be the bus embedded in hcd.
        d.udev->bus = &hcd->self;
        d.udev->level = c.level;
        usb_quirks_detect_device(d.udev);
        KT_CHECK_EQ(d.udev->quirks, c.quirks);
    }
    // Freed after the loop, when no record pointing into it is left.
    kfree(hcd);
}

// driver_info tells which entry matched. 046d:c05a yields 2 although its record has no interface
// at all, and 1111:2223 yields 0 because the first entry also requires the product.
KTEST(usb_quirks, device_match_id_uses_the_device_part_only) {
    // The empty entry ends the table, so 9999:0001 must not find the entry behind it.
    static const usb_id_entry table[] = {
        {USB_DEVICE_ID_MATCH_VENDOR | USB_DEVICE_ID_MATCH_PRODUCT, 0x1111, 0x2222, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},
        // The interface class is not looked at.
        {USB_DEVICE_ID_MATCH_VENDOR | USB_DEVICE_ID_MATCH_INT_CLASS, 0x046d, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 2},
        {},
        {USB_DEVICE_ID_MATCH_VENDOR, 0x9999, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3},  // past the end
    };
    struct Case {
        u16 vid, pid;
        unsigned long info;
    } cases[] = {{0x1111, 0x2222, 1}, {0x046d, 0xc05a, 2}, {0x1111, 0x2223, 0}, {0x9999, 0x0001, 0}};
    for (const Case& c : cases) {
        fake_dev d(c.vid, c.pid);
        KT_ASSERT(d.ok());
        const usb_id_entry* id = usb_device_match_id(d.udev, table);
        // No match reads as 0, which is why the real entries are numbered from 1.
        KT_CHECK_EQ(id ? id->driver_info : 0ul, c.info);
    }
}
