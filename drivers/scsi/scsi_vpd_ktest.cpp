// Identity texts from VPD pages, the BIOS geometry of a disk, and the
// REPORT SUPPORTED OPERATION CODES length check, on bare device records.
#include <orvex/errno.h>
#include <orvex/ktest.h>
#include <orvex/slab.h>
#include <orvex/string.h>

#include "scsi_priv.h"

namespace {

// Checks the text, geometry and opcode functions of scsi_vpd.cpp without a device: each test fills
// in by hand the few scsi_device fields or sector bytes that the function under test reads, then
// compares the results with constants. Page copies come from make_page(), which mimics the cached
// form, with the data behind the scsi_vpd header and the full length in len. Null from it means no
// memory, which the tests assert against; the caller frees the copy.
scsi_vpd* make_page(const u8* bytes, unsigned len) {
    auto* v = (scsi_vpd*)kzalloc(sizeof(scsi_vpd) + len, GFP_KERNEL);
    if (v) {
        memcpy(v->data, bytes, len);
        v->len = len;
    }
    return v;
}

}  // namespace

KTEST(scsi_vpd, wwid_and_serial_texts) {
    auto* sdev = (scsi_device*)kzalloc(sizeof(scsi_device), GFP_KERNEL);
    KT_ASSERT(sdev);
    char text[64];
    // Nothing is cached on a zeroed device, so both texts report -ENXIO; a 20-byte buffer is
    // refused before the page is even looked at.
    KT_CHECK_EQ(scsi_lun_wwid_text(sdev, text, sizeof text), -ENXIO);
    KT_CHECK_EQ(scsi_lun_serial_text(sdev, text, sizeof text), -ENXIO);
    KT_CHECK_EQ(scsi_lun_wwid_text(sdev, text, 20), -EINVAL);
    // The 16-byte EUI-64 has priority 7 and the NAA 6 after it has 8, so the later one wins with 4
    // + 32 = 36 characters.
    static const u8 naa6_eui16[] = {
        0, 0x83, 0, 40,
        0x01, 0x02, 0, 16, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,  // EUI-64, 16 bytes
        0x01, 0x03, 0, 16, 0x60, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 0xff,  // NAA 6
    };
    // The 8-byte EUI-64 (priority 3) beats the vendor text (1) and overwrites it.
    static const u8 t10_eui8[] = {
        0, 0x83, 0, 28,
        0x02, 0x01, 0, 8, 'O', 'r', 'v', 'e', 'x', ' ', ' ', 'X',           // T10 vendor id
        0x01, 0x02, 0, 8, 0xde, 0xad, 0xbe, 0xef, 0, 1, 2, 3,             // EUI-64, 8 bytes
        0x01, 0x13, 0, 0,                                                  // port-associated: skipped
    };
    static const u8 t10_only[] = {0, 0x83, 0, 12, 0x02, 0x01, 0, 8, 'O', 'r', 'v', 'e', 'x', ' ', ' ', 'X'};
    // 0x33 carries association bits, so the page holds no candidate: the result is -EINVAL and the
    // text stays cleared.
    static const u8 nothing_usable[] = {0, 0x83, 0, 8, 0x01, 0x33, 0, 4, 1, 2, 3, 4};
    struct {
        const u8* page;
        unsigned len;
        int result;
        const char* text;
    } const cases[] = {
        {naa6_eui16, sizeof naa6_eui16, 36, "naa.600102030405060708090a0b0c0d0eff"},
        {t10_eui8, sizeof t10_eui8, 20, "eui.deadbeef00010203"},
        {t10_only, sizeof t10_only, 12, "t10.Orvex  X"},
        {nothing_usable, sizeof nothing_usable, -EINVAL, ""},
    };
    for (const auto& c : cases) {
        sdev->vpd_pg83 = make_page(c.page, c.len);
        KT_ASSERT(sdev->vpd_pg83);
        int n = scsi_lun_wwid_text(sdev, text, sizeof text);
        KT_CHECK_EQ(n, c.result);
        KT_CHECK(!strcmp(text, c.text));
        kfree(sdev->vpd_pg83);
        sdev->vpd_pg83 = nullptr;
    }
    // The serial number without the white space around it.
    static const u8 serial[] = {0, 0x80, 0, 10, ' ', ' ', 'O', 'D', '0', '0', '1', ' ', ' ', 0};
    sdev->vpd_pg80 = make_page(serial, sizeof serial);
    KT_ASSERT(sdev->vpd_pg80);
    KT_CHECK_EQ(scsi_lun_serial_text(sdev, text, sizeof text), 5);
    KT_CHECK(!strcmp(text, "OD001"));
    // Five characters need a sixth byte for the terminator.
    KT_CHECK_EQ(scsi_lun_serial_text(sdev, text, 5), -EINVAL);
    kfree(sdev->vpd_pg80);
    // A buffer too small for the opcode's request is refused before any command.
    sdev->scsi_level = 7;
    u8 small[4];
    KT_CHECK(ktest_logs("scsi_report_opcode: len 4 bytes, opcode 0x88 needs 20",
                        [&] { KT_CHECK_EQ(scsi_report_opcode(sdev, small, sizeof small, READ_16, 0), -EINVAL); }));
    // Below level 6 the function gives up before it compares lengths.
    sdev->scsi_level = 5;
    KT_CHECK_EQ(scsi_report_opcode(sdev, small, sizeof small, READ_16, 0), -EINVAL);
    // VPD support by level and flags.
    sdev->scsi_level = 4;
    KT_CHECK(!scsi_device_supports_vpd(sdev));
    sdev->try_vpd_pages = 1;
    KT_CHECK(scsi_device_supports_vpd(sdev));
    sdev->try_vpd_pages = 0;
    sdev->scsi_level = 5;
    KT_CHECK(scsi_device_supports_vpd(sdev));
    sdev->skip_vpd_pages = 1;
    KT_CHECK(!scsi_device_supports_vpd(sdev));
    kfree(sdev);
}

KTEST(scsi_vpd, bios_geometry) {
    static u8 sector[512];
    auto entry = [](int i, u8 type, u8 end_head, u8 end_sector, unsigned end_cyl, u32 start, u32 count) {
        u8* e = sector + 446 + 16 * i;
        memset(e, 0, 16);
        e[4] = type;
        e[5] = end_head;
        // Packs the top two bits of the 10-bit cylinder above the 6-bit sector: 1023 and 63 give
        // 0xff.
        e[6] = (u8)(end_sector | ((end_cyl >> 2) & 0xc0));
        e[7] = (u8)end_cyl;
        for (int b = 0; b < 4; ++b) {
            e[8 + b] = (u8)(start >> (8 * b));
            e[12 + b] = (u8)(count >> (8 * b));
        }
    };
    memset(sector, 0, sizeof sector);
    sector[510] = 0x55;
    sector[511] = 0xaa;
    // One partition from 63 to the end of 2000 x 16065 sectors, recorded with
    // the largest CHS address.
    entry(0, 0x83, 254, 63, 1023, 63, 2000 * 16065 - 63);
    // The first case takes heads and sectors from the table; the null ones go by capacity alone.
    // For 2000000 sectors, 31 heads become 32, 61 sectors become 62, and 2000000 / 1984 = 1008
    // cylinders.
    struct {
        const u8* sector;
        u64 capacity;
        unsigned heads, sectors, cylinders;
    } const cases[] = {
        {sector, 2000ull * 16065, 255, 63, 2000},
        {nullptr, 8388608, 133, 62, 1017},          // 4 GiB without a table
        {nullptr, 131072, 3, 43, 1016},            // 64 MiB
        {nullptr, 1ull << 32, 255, 63, 65535},     // too large to translate
        {nullptr, 2000000, 32, 62, 1008},
    };
    for (const auto& c : cases) {
        unsigned h = 0, s = 0, cyl = 0;
        KT_CHECK_EQ(scsi_bios_geometry_from(c.sector, c.capacity, &h, &s, &cyl), 0);
        KT_CHECK_EQ(h, c.heads);
        KT_CHECK_EQ(s, c.sectors);
        KT_CHECK_EQ(cyl, c.cylinders);
    }
}
