// The id table of "usb-storage" and, row by row, how to treat each device:
// the class rows cover every mass-storage interface by command set and
// transport.
#include "usb_storage.h"

#define CLASS_ROW(sc, pr) {0x0380, 0, 0, 0, 0, 0, 0, 0, 8, sc, pr, 0, 0}
#define CLASS_ENTRY(sc, pr) {nullptr, nullptr, sc, pr, nullptr}

const usb_id_entry usb_storage_ids[] = {
    CLASS_ROW(1, USB_PR_CB),   CLASS_ROW(2, USB_PR_CB),   CLASS_ROW(3, USB_PR_CB),   CLASS_ROW(4, USB_PR_CB),
    CLASS_ROW(5, USB_PR_CB),   CLASS_ROW(6, USB_PR_CB),   CLASS_ROW(1, USB_PR_CBI),  CLASS_ROW(2, USB_PR_CBI),
    CLASS_ROW(3, USB_PR_CBI),  CLASS_ROW(4, USB_PR_CBI),  CLASS_ROW(5, USB_PR_CBI),  CLASS_ROW(6, USB_PR_CBI),
    CLASS_ROW(1, USB_PR_BULK), CLASS_ROW(2, USB_PR_BULK), CLASS_ROW(3, USB_PR_BULK), CLASS_ROW(4, USB_PR_BULK),
    CLASS_ROW(5, USB_PR_BULK), CLASS_ROW(6, USB_PR_BULK), {},
};

const unusual_dev unusual_devs[] = {
    CLASS_ENTRY(1, USB_PR_CB),   CLASS_ENTRY(2, USB_PR_CB),   CLASS_ENTRY(3, USB_PR_CB),   CLASS_ENTRY(4, USB_PR_CB),
    CLASS_ENTRY(5, USB_PR_CB),   CLASS_ENTRY(6, USB_PR_CB),   CLASS_ENTRY(1, USB_PR_CBI),  CLASS_ENTRY(2, USB_PR_CBI),
    CLASS_ENTRY(3, USB_PR_CBI),  CLASS_ENTRY(4, USB_PR_CBI),  CLASS_ENTRY(5, USB_PR_CBI),  CLASS_ENTRY(6, USB_PR_CBI),
    CLASS_ENTRY(1, USB_PR_BULK), CLASS_ENTRY(2, USB_PR_BULK), CLASS_ENTRY(3, USB_PR_BULK), CLASS_ENTRY(4, USB_PR_BULK),
    CLASS_ENTRY(5, USB_PR_BULK), CLASS_ENTRY(6, USB_PR_BULK), {},
};

const unsigned usb_storage_id_count = sizeof(usb_storage_ids) / sizeof(usb_storage_ids[0]) - 1;
