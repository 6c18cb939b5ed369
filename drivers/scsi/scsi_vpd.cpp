// Vital product data: the pages a logical unit lists in page 0, read once
// after it is added and kept with the device.
#include <orvex/errno.h>
#include <orvex/slab.h>
#include <orvex/string.h>

#include "scsi_priv.h"

// Reads one page into buf (at most len bytes): its full length, or a
// negative error.
int scsi_vpd_inquiry(scsi_device* sdev, u8* buf, u8 page, unsigned len) {
    u8 cdb[6] = {INQUIRY, 1, page, (u8)(len >> 8), (u8)len, 0};
    memset(buf, 0, len);
    int result = scsi_execute_cmd(sdev, cdb, REQ_OP_DRV_IN, buf, len, 30000, 3, nullptr);
    if (result) return -EIO;
    if (buf[1] != page) return -EIO;
    return (buf[2] << 8 | buf[3]) + 4;
}

static u8* scsi_get_vpd_buf(scsi_device* sdev, u8 page) {
    unsigned len = 255;
    for (int pass = 0; pass < 2; ++pass) {
        u8* buf = (u8*)kzalloc(len, GFP_KERNEL);
        if (!buf) return nullptr;
        int full = scsi_vpd_inquiry(sdev, buf, page, len);
        if (full < 0) {
            kfree(buf);
            return nullptr;
        }
        if ((unsigned)full <= len) return buf;
        kfree(buf);
        len = (unsigned)full;
    }
    return nullptr;
}

void scsi_attach_vpd(scsi_device* sdev) {
    if (sdev->skip_vpd_pages) return;
    u8* pg0 = scsi_get_vpd_buf(sdev, 0);
    if (!pg0) return;
    kfree(sdev->vpd_pg0);
    sdev->vpd_pg0 = pg0;
    unsigned n = (unsigned)(pg0[2] << 8 | pg0[3]);
    for (unsigned i = 0; i < n; ++i) {
        u8 page = pg0[4 + i];
        u8** slot = nullptr;
        switch (page) {
        case 0x80: slot = &sdev->vpd_pg80; break;
        case 0x83: slot = &sdev->vpd_pg83; break;
        case 0xb0: slot = &sdev->vpd_pgb0; break;
        case 0xb1: slot = &sdev->vpd_pgb1; break;
        case 0xb2: slot = &sdev->vpd_pgb2; break;
        default: continue;
        }
        u8* buf = scsi_get_vpd_buf(sdev, page);
        if (!buf) continue;
        kfree(*slot);
        *slot = buf;
    }
}
