// The id table of "usb-storage" and, row by row, how to treat each device:
// devices known for a defect first (the first row that fits wins), then
// the class rows that cover every mass-storage interface by command set and
// transport.
#include "usb_storage.h"

#define DEVICE_ROW(vid, pid, lo, hi, flags) {0x000f, vid, pid, lo, hi, 0, 0, 0, 0, 0, 0, 0, (unsigned long)(flags)}
#define CLASS_ROW(sc, pr) {0x0380, 0, 0, 0, 0, 0, 0, 0, 8, sc, pr, 0, 0}
#define CLASS_ENTRY(sc, pr) {nullptr, nullptr, sc, pr, nullptr}

static int ustor_euscsi_init(ustor_device* us) {
    // Vendor request 0x0c, value 1: the SCSI bridge starts its bus; the
    // answer does not matter.
    ustor_control_msg(us, us->send_ctrl_pipe, 0x0c, 0x41, 1, 0, nullptr, 0, 5000);
    return 0;
}

static int ustor_huawei_init(ustor_device* us) {
    ustor_control_msg(us, us->send_ctrl_pipe, 3, 0, 1, 0, nullptr, 0, 1000);
    return 0;
}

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
    DEVICE_ROW(0x05e3, 0x0723, 0x9451, 0x9451, US_FL_SANE_SENSE),
    DEVICE_ROW(0x090c, 0x3350, 0x0000, 0xffff, US_FL_BAD_SENSE),
    DEVICE_ROW(0x090c, 0x6000, 0x0100, 0x0100, US_FL_INITIAL_READ10),
    DEVICE_ROW(0x0ace, 0x2011, 0x0101, 0x0101, US_FL_IGNORE_DEVICE),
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
    {"Genesys Logic", "USB to SATA", USB_SC_DEVICE, USB_PR_DEVICE, nullptr},
    {"SMI", "SM3350 UFS-to-USB-Mass-Storage bridge", USB_SC_DEVICE, USB_PR_DEVICE, nullptr},
    {"Feiya", "SD/SDHC Card Reader", USB_SC_DEVICE, USB_PR_DEVICE, nullptr},
    {"ZyXEL", "G-220F USB-WLAN Install", USB_SC_DEVICE, USB_PR_DEVICE, nullptr},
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

const unsigned usb_storage_id_count = sizeof(usb_storage_ids) / sizeof(usb_storage_ids[0]) - 1;
static_assert(sizeof(usb_storage_ids) / sizeof(usb_storage_ids[0]) == sizeof(unusual_devs) / sizeof(unusual_devs[0]));
