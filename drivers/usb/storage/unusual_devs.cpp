// The id table of "usb-storage" and, row by row, how to treat each device:
// devices known for a defect first (the first row that fits wins), then
// the class rows that cover every mass-storage interface by command set and
// transport.
#include <orvex/delay.h>
#include <orvex/errno.h>
#include <orvex/moduleparam.h>
#include <orvex/slab.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>

#include "usb_storage.h"

// Pairs two tables by index: one holds the ids to match and the quirk flags, the other the names,
// the command set and transport to use and an optional initialiser. The probe takes the index of
// the matched id row and reads the entry at the same index, so a row added, moved or dropped in
// one table needs the same change in the other. The initialisers run after the pipes and the work
// URB exist and before the control thread does. They talk to the device directly, and a nonzero
// result ends the probe and releases the device.
#define DEVICE_ROW(vid, pid, lo, hi, flags) {0x000f, vid, pid, lo, hi, 0, 0, 0, 0, 0, 0, 0, (unsigned long)(flags)}
// Vendor and product stay zero, which is how ustor_check_overrides tells a class row from a device
// row.
#define CLASS_ROW(sc, pr) {0x0380, 0, 0, 0, 0, 0, 0, 0, 8, sc, pr, 0, 0}
// The names are null, so ustor_show_info falls back to "Unknown" when the device has no strings of
// its own.
#define CLASS_ENTRY(sc, pr) {nullptr, nullptr, sc, pr, nullptr}

static int ustor_euscsi_init(ustor_device* us) {
    // Vendor request 0x0c, value 1: the SCSI bridge starts its bus; the
    // answer does not matter.
    ustor_control_msg(us, us->send_ctrl_pipe, 0x0c, 0x41, 1, 0, nullptr, 0, 5000);
    return 0;
}

// The result of the request is dropped, so a device that refuses it is still bound as a disk.
static int ustor_huawei_init(ustor_device* us) {
    ustor_control_msg(us, us->send_ctrl_pipe, 3, 0, 1, 0, nullptr, 0, 1000);
    return 0;
}

// --- devices that leave their mass-storage function -----------------------------------------

static unsigned option_zero_cd = 1;  // 1: switch a genuine Option device to its modem function
// The value is read when a device is probed, so a change at run time acts on devices probed later.
module_param_named_prefix("usb_storage", option_zero_cd, option_zero_cd, uint, 0644);
static unsigned swi_tru_install = 1;  // 1: by the SWoC information, 2: stay storage, 3: switch at once
// Besides the probe, ustor_truinst_show reads this value, so setting 2 changes the text of an
// existing "truinst" file at once.
module_param_named_prefix("usb_storage", swi_tru_install, swi_tru_install, uint, 0644);

// A command block of the Bulk-Only transport in io_buffer, sent on the
// bulk-out pipe.
static int ustor_send_cbw(ustor_device* us, const u8 tag[4], u32 length, u8 flags, const u8* cdb, u8 cdb_len) {
    // io_buffer is shared: the 13 status bytes of ustor_read_csw land in the same place and
    // overwrite the command block.
    u8* cbw = us->io_buffer;
    // Clearing all 31 bytes also sets the LUN byte at 13 to zero and pads a command shorter than
    // 16 bytes.
    memset(cbw, 0, 31);
    cbw[0] = 'U', cbw[1] = 'S', cbw[2] = 'B', cbw[3] = 'C';
    memcpy(cbw + 4, tag, 4);
    // The length is little-endian on the wire whatever the CPU's order: 36 is sent as 24 00 00 00
    // in hex.
    cbw[8] = (u8)length, cbw[9] = (u8)(length >> 8), cbw[10] = (u8)(length >> 16), cbw[11] = (u8)(length >> 24);
    cbw[12] = flags;
    cbw[14] = cdb_len;
    // The command area runs from byte 15 to byte 30, so cdb_len must not exceed 16.
    memcpy(cbw + 15, cdb, cdb_len);
    return ustor_bulk_transfer_buf(us, us->send_bulk_pipe, cbw, 31, nullptr);
}

// Reads the status block that ends a Bulk-Only command. It reports whether the transfer worked;
// the status byte inside the block is left in io_buffer for the caller.
static int ustor_read_csw(ustor_device* us) {
    return ustor_bulk_transfer_buf(us, us->recv_bulk_pipe, us->io_buffer, 13, nullptr);
}

// A card reader that takes a vendor command block before it works.
static int ustor_ucr61s2b_init(ustor_device* us) {
    static const u8 tag[4] = {0, 0, 0, 0};
    u8 cdb[12] = {0xec, 0x0a, 0x06, 0x00, '$', 'P', 'C', 'C', 'H', 'I', 'P', 'S'};
    // Length 0 means that no data stage follows, so the status block is read straight after the
    // command. A failed transfer in either step fails the probe.
    if (ustor_send_cbw(us, tag, 0, 0, cdb, sizeof cdb) != USB_STOR_XFER_GOOD) return -EIO;
    if (ustor_read_csw(us) != USB_STOR_XFER_GOOD) return -EIO;
    return 0;
}

// An Option modem shows a "ZeroCD" disk first; REZERO UNIT makes it a
// modem, and the probe fails so that the disk is not bound.
static int ustor_option_init(ustor_device* us) {
    // Without memory for the INQUIRY answer the device cannot be identified, so it stays a disk: 0
    // lets the probe go on.
    u8* inq = (u8*)kzalloc(36, GFP_KERNEL);
    if (!inq) return 0;
    static const u8 tag1[4] = {0x12, 0x34, 0x56, 0x78}, tag2[4] = {0x78, 0x56, 0x34, 0x12};
    static const u8 inquiry[6] = {0x12, 0, 0, 0, 36, 0};
    // A failed INQUIRY is treated like a foreign device: the probe continues and the disk is
    // bound.
    if (ustor_send_cbw(us, tag1, 36, 0x80, inquiry, 6) != USB_STOR_XFER_GOOD ||
        ustor_bulk_transfer_buf(us, us->recv_bulk_pipe, inq, 36, nullptr) != USB_STOR_XFER_GOOD) {
        kfree(inq);
        return 0;
    }
    // The vendor field of INQUIRY data is bytes 8 to 15. The first name is compared over 6 bytes,
    // so the padding after it does not matter; the second fills all 8.
    bool genuine = !memcmp(inq + 8, "Option", 6) || !memcmp(inq + 8, "ZCOPTION", 8);
    // The status block has to be fetched even though its content is not used, or the next bulk-in
    // read would receive it instead of its own data.
    ustor_read_csw(us);
    kfree(inq);
    // From here on every path returns -EIO, so this is the last point at which the device can stay
    // a disk.
    if (!genuine || option_zero_cd != 1) return 0;
    u8* answer = (u8*)kzalloc(1024, GFP_KERNEL);
    if (!answer) return -EIO;
    static const u8 rezero[6] = {0x01, 0x01, 0, 0, 0, 0};
    // The command block announces 1 byte, but the buffer has room for 1024 in case the device
    // sends more. The results are ignored because the probe fails either way.
    if (ustor_send_cbw(us, tag2, 1, 0x80, rezero, 6) == USB_STOR_XFER_GOOD) {
        ustor_bulk_transfer_buf(us, us->recv_bulk_pipe, answer, 1024, nullptr);
        ustor_read_csw(us);
    }
    kfree(answer);
    return -EIO;
}

// Sierra Wireless: the SWoC information (60 bytes: revision, SKU and
// version little-endian at 9 and 11) decides whether the device stays a
// disk ("truinst" tells) or becomes a modem.
struct swoc_info {
    u8 rev;
    u16 sku, version;
};

// Returns the result of the control request, negative on failure. The buffer starts zeroed, so
// bytes the device did not send read as 0. When the allocation fails, *info is left untouched;
// after a failed request it is still written, so callers check the result first.
int ustor_sierra_get_swoc_info(usb_device* udev, swoc_info* info) {
    u8* b = (u8*)kzalloc(60, GFP_KERNEL);
    if (!b) return -ENOMEM;
    int ret = usb_control_msg(udev, usb_rcvctrlpipe(udev, 0), 0x0a, 0xc0, 0, 0, b, 60, 5000);
    info->rev = b[0];
    // The low byte comes first: b[9] = 0x00 and b[10] = 0x21 give SKU 0x2100.
    info->sku = (u16)(b[9] | b[10] << 8);
    info->version = (u16)(b[11] | b[12] << 8);
    kfree(b);
    return ret;
}

int ustor_sierra_set_modem_mode(usb_device* udev) {
    return usb_control_msg(udev, usb_sndctrlpipe(udev, 0), 0x0b, 0x40, 1, 0, nullptr, 0, 5000);
}

// Asks the device anew on each read of the file, except when storage mode is forced. Revision 1,
// SKU 0x2100 and version 0x0203 print as "REV=01 SKU=2100 VER=0203".
static ssize_t ustor_truinst_show(device* dev, device_attribute*, char* buf) {
    if (swi_tru_install == 2) return sprintf(buf, "Forced Mass Storage\n");
    usb_device* udev = interface_to_usbdev(to_usb_interface(dev));
    swoc_info info{};
    if (ustor_sierra_get_swoc_info(udev, &info) < 0) return sprintf(buf, "Error\n");
    return sprintf(buf, "REV=%02d SKU=%04X VER=%04X\n", info.rev, info.sku, info.version);
}
const device_attribute ustor_truinst_attr = {{"truinst", 0444}, ustor_truinst_show, nullptr};

// truinst_created tells ustor_release whether there is a file to remove. An error here goes back
// through the initialiser and fails the probe.
static int ustor_truinst_create(ustor_device* us) {
    int err = device_create_file(&us->usb_intf->dev, &ustor_truinst_attr);
    us->truinst_created = !err;
    return err;
}

static int ustor_sierra_init(ustor_device* us) {
    usb_device* udev = us->usb_dev;
    // Values other than 2 and 3 take the path through the SWoC information below.
    if (swi_tru_install == 3) {
        ustor_sierra_set_modem_mode(udev);
        return -EIO;
    }
    if (swi_tru_install == 2) return ustor_truinst_create(us);
    swoc_info info{};
    int tries = 0;
    // Up to three attempts with 2 seconds between them: the first two failures sleep, the third
    // gives up with -EIO and the device is not bound.
    while (ustor_sierra_get_swoc_info(udev, &info) < 0) {
        if (++tries == 3) return -EIO;
        msleep(2000);
    }
    // SKUs in these two inclusive ranges stay disks: 0x2100 and 0x2fff do, 0x3000 does not and is
    // switched to a modem.
    if ((info.sku >= 0x2100 && info.sku <= 0x2fff) || (info.sku >= 0x7100 && info.sku <= 0x7fff))
        return ustor_truinst_create(us);
    // As with the forced switch above, the probe fails on purpose so that no disk is bound to a
    // device that is about to change its function.
    ustor_sierra_set_modem_mode(udev);
    return -EIO;
}

// The device rows must stay ahead of the class rows, which would otherwise match first and hide
// the flags and initialiser. Equal bounds cover a single release, such as 0x0100 to 0x0100. A row
// with flags 0 still matters where its entry forces a command set or transport or names an
// initialiser, as 0x12d1:0x1001 does.
const usb_id_entry usb_storage_ids[] = {
    DEVICE_ROW(0x03eb, 0x2002, 0x0100, 0x0100, US_FL_IGNORE_RESIDUE),
    DEVICE_ROW(0x03f0, 0x0107, 0x0200, 0x0200, 0),
    DEVICE_ROW(0x03f3, 0x0001, 0x0000, 0x9999, US_FL_SCM_MULT_TARG),
    DEVICE_ROW(0x0436, 0x0005, 0x0100, 0x0100, US_FL_SINGLE_LUN),
    DEVICE_ROW(0x0451, 0x5416, 0x0100, 0x0100, US_FL_NEED_OVERRIDE),
    DEVICE_ROW(0x04b3, 0x4001, 0x0110, 0x0110, US_FL_MAX_SECTORS_MIN),
    DEVICE_ROW(0x04b4, 0xb708, 0x0000, 0xffff, US_FL_NO_ATA_1X),
    DEVICE_ROW(0x04cb, 0x0100, 0x0000, 0x2210, US_FL_SINGLE_LUN | US_FL_FIX_INQUIRY),
    DEVICE_ROW(0x04ce, 0x0002, 0x0000, 0x026b, US_FL_FIX_CAPACITY | US_FL_BULK_IGNORE_TAG),
    DEVICE_ROW(0x04fc, 0x80c2, 0x0100, 0x0100, US_FL_BULK32),
    DEVICE_ROW(0x05c6, 0x1000, 0x0000, 0x9999, 0),
    DEVICE_ROW(0x05e3, 0x0723, 0x9451, 0x9451, US_FL_SANE_SENSE),
    DEVICE_ROW(0x090c, 0x3350, 0x0000, 0xffff, US_FL_BAD_SENSE),
    DEVICE_ROW(0x090c, 0x6000, 0x0100, 0x0100, US_FL_INITIAL_READ10),
    DEVICE_ROW(0x0ace, 0x2011, 0x0101, 0x0101, US_FL_IGNORE_DEVICE),
    DEVICE_ROW(0x1019, 0x0c55, 0x0000, 0x0110, 0),
    DEVICE_ROW(0x1186, 0x3e04, 0x0000, 0x0000, US_FL_IGNORE_DEVICE),
    DEVICE_ROW(0x1199, 0x0fff, 0x0000, 0x9999, 0),
    DEVICE_ROW(0x12d1, 0x1001, 0x0000, 0x0000, 0),
    DEVICE_ROW(0x174c, 0x55aa, 0x0100, 0x0100, US_FL_NEEDS_CAP16),
    DEVICE_ROW(0x1949, 0x0004, 0x0000, 0x9999, US_FL_SENSE_AFTER_SYNC),
    DEVICE_ROW(0x1b1c, 0x1ab5, 0x0200, 0x0200, US_FL_INITIAL_READ10),
    DEVICE_ROW(0x2109, 0x0715, 0x0000, 0x9999, US_FL_IGNORE_UAS),
    DEVICE_ROW(0xed06, 0x4500, 0x0001, 0x0001, US_FL_CAPACITY_HEURISTICS),
    CLASS_ROW(1, USB_PR_CB),   CLASS_ROW(2, USB_PR_CB),   CLASS_ROW(3, USB_PR_CB),   CLASS_ROW(4, USB_PR_CB),
    CLASS_ROW(5, USB_PR_CB),   CLASS_ROW(6, USB_PR_CB),   CLASS_ROW(1, USB_PR_CBI),  CLASS_ROW(2, USB_PR_CBI),
    CLASS_ROW(3, USB_PR_CBI),  CLASS_ROW(4, USB_PR_CBI),  CLASS_ROW(5, USB_PR_CBI),  CLASS_ROW(6, USB_PR_CBI),
    CLASS_ROW(1, USB_PR_BULK), CLASS_ROW(2, USB_PR_BULK), CLASS_ROW(3, USB_PR_BULK), CLASS_ROW(4, USB_PR_BULK),
    CLASS_ROW(5, USB_PR_BULK), CLASS_ROW(6, USB_PR_BULK), {},
};

// USB_SC_DEVICE and USB_PR_DEVICE mean that the probe takes the value from the interface
// descriptor; other values replace it. The names fill in for missing device strings in the host's
// info text, and for the INQUIRY data of devices with US_FL_FIX_INQUIRY.
const unusual_dev unusual_devs[] = {
    {"ATMEL", "SND1 Storage", USB_SC_DEVICE, USB_PR_DEVICE, nullptr},
    {"HP", "CD-Writer+", USB_SC_8070, USB_PR_CB, nullptr},
    {"Adaptec", "USBConnect 2000", USB_SC_DEVICE, USB_PR_DEVICE, ustor_euscsi_init},
    {"Microtech", "CameraMate", USB_SC_SCSI, USB_PR_CB, nullptr},
    {"Neuros Audio", "USB 2.0 HD 2.5", USB_SC_DEVICE, USB_PR_BULK, nullptr},
    {"IBM", "IBM RSA2", USB_SC_DEVICE, USB_PR_CB, nullptr},
    {"Longmai Technologies", "USB Key", USB_SC_SCSI, USB_PR_BULK, nullptr},
    {"Fujifilm", "FinePix 1400Zoom", USB_SC_UFI, USB_PR_DEVICE, nullptr},
    {"ScanLogic", "SL11R-IDE", USB_SC_DEVICE, USB_PR_DEVICE, nullptr},
    {"Kobian Mercury", "Binocam DCB-132", USB_SC_DEVICE, USB_PR_DEVICE, nullptr},
    {"Option N.V.", "Mass Storage", USB_SC_DEVICE, USB_PR_DEVICE, ustor_option_init},
    {"Genesys Logic", "USB to SATA", USB_SC_DEVICE, USB_PR_DEVICE, nullptr},
    {"SMI", "SM3350 UFS-to-USB-Mass-Storage bridge", USB_SC_DEVICE, USB_PR_DEVICE, nullptr},
    {"Feiya", "SD/SDHC Card Reader", USB_SC_DEVICE, USB_PR_DEVICE, nullptr},
    {"ZyXEL", "G-220F USB-WLAN Install", USB_SC_DEVICE, USB_PR_DEVICE, nullptr},
    {"Desknote", "UCR-61S2B", USB_SC_DEVICE, USB_PR_DEVICE, ustor_ucr61s2b_init},
    {"D-Link", "USB Mass Storage", USB_SC_DEVICE, USB_PR_DEVICE, ustor_option_init},
    {"Sierra Wireless", "USB MMC Storage", USB_SC_DEVICE, USB_PR_DEVICE, ustor_sierra_init},
    {"HUAWEI MOBILE", "Mass Storage", USB_SC_DEVICE, USB_PR_DEVICE, ustor_huawei_init},
    {"ASMedia", "AS2105", USB_SC_DEVICE, USB_PR_DEVICE, nullptr},
    {"Amazon", "Kindle", USB_SC_DEVICE, USB_PR_DEVICE, nullptr},
    {"Corsair", "Padlock v2", USB_SC_DEVICE, USB_PR_DEVICE, nullptr},
    {"VIA Labs, Inc.", "VL817 SATA Bridge", USB_SC_DEVICE, USB_PR_DEVICE, nullptr},
    {"DataStor", "USB4500 FW1.04", USB_SC_DEVICE, USB_PR_DEVICE, nullptr},
    CLASS_ENTRY(1, USB_PR_CB),   CLASS_ENTRY(2, USB_PR_CB),   CLASS_ENTRY(3, USB_PR_CB),   CLASS_ENTRY(4, USB_PR_CB),
    CLASS_ENTRY(5, USB_PR_CB),   CLASS_ENTRY(6, USB_PR_CB),   CLASS_ENTRY(1, USB_PR_CBI),  CLASS_ENTRY(2, USB_PR_CBI),
    CLASS_ENTRY(3, USB_PR_CBI),  CLASS_ENTRY(4, USB_PR_CBI),  CLASS_ENTRY(5, USB_PR_CBI),  CLASS_ENTRY(6, USB_PR_CBI),
    CLASS_ENTRY(1, USB_PR_BULK), CLASS_ENTRY(2, USB_PR_BULK), CLASS_ENTRY(3, USB_PR_BULK), CLASS_ENTRY(4, USB_PR_BULK),
    CLASS_ENTRY(5, USB_PR_BULK), CLASS_ENTRY(6, USB_PR_BULK), {},
};

// The empty last row is not counted: 24 device rows and 18 class rows make 42.
const unsigned usb_storage_id_count = sizeof(usb_storage_ids) / sizeof(usb_storage_ids[0]) - 1;
// This compares the lengths alone. Two rows swapped in one table would still compile and give
// devices each other's entries.
static_assert(sizeof(usb_storage_ids) / sizeof(usb_storage_ids[0]) == sizeof(unusual_devs) / sizeof(unusual_devs[0]));
