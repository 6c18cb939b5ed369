// The device-information list: built-in rows found from INQUIRY fields,
// entries added later winning over them, refused flags and bad text; the
// sense-length and descriptor rules; LUN conversion.
#include <orvex/errno.h>
#include <orvex/ktest.h>
#include <orvex/string.h>

#include "../../tests/ktest/log_watch.h"
#include "scsi_priv.h"

namespace {
// The INQUIRY fields as a device sends them: space padded.
struct inquiry_id {
    char vendor[8];
    char model[16];
    inquiry_id(const char* v, const char* m) {
        memset(vendor, ' ', sizeof vendor);
        memset(model, ' ', sizeof model);
        memcpy(vendor, v, strlen(v));
        memcpy(model, m, strlen(m));
    }
};
u64 flags_of(const char* v, const char* m) {
    inquiry_id id(v, m);
    return scsi_devinfo_flags_get(nullptr, id.vendor, id.model, 0);
}
}  // namespace

KTEST(scsi_devinfo, built_in_rows_by_vendor_and_model) {
    struct {
        const char* vendor;
        const char* model;
        u64 flags;
    } cases[] = {
        {"SanDisk", "Cruzer Blade", BLIST_INQUIRY_36 | BLIST_TRY_VPD_PAGES},
        {"Promise", "VTrak E310", BLIST_SPARSELUN | BLIST_NO_RSOC},
        {"Promise", "Anything", BLIST_SPARSELUN},
        {"HP", "OPEN-V", BLIST_REPORTLUN2 | BLIST_TRY_VPD_PAGES},  // the model is a prefix
        {"", "Scanner", BLIST_NOLUN},                               // a blank vendor
        {"IOMEGA", "ZIP 100", BLIST_NOLUN | BLIST_NOTQ | BLIST_SKIP_IO_HINTS},
        {"SANDISK", "Cruzer Blade", 0},  // vendors compare exactly
        {"Orvex", "Nothing", 0},
    };
    for (const auto& c : cases) KT_CHECK_EQ(flags_of(c.vendor, c.model), c.flags);
}

KTEST(scsi_devinfo, added_entries_win_and_bad_ones_are_refused) {
    ktest_log::log_watch log;
    char text[] = "\"SanDisk :Cruzer Blade    :0x10\"";
    KT_CHECK_EQ(scsi_dev_info_list_add_str(text), 0);
    KT_CHECK_EQ(flags_of("SanDisk", "Cruzer Blade"), BLIST_SINGLELUN);
    char no_flags[] = "ACME:Widget";
    KT_CHECK_EQ(scsi_dev_info_list_add_str(no_flags), -EINVAL);
    KT_CHECK(log.count("bad dev info string 'ACME' 'Widget' ''") == 1);
    KT_CHECK_EQ(scsi_dev_info_list_add_keyed(false, "ACME", "Widget", nullptr, 0x4000, 0), -EINVAL);
    KT_CHECK(log.count("unsupported flags 0x4000") == 1);
    KT_CHECK_EQ(flags_of("ACME", "Widget"), 0ull);
    KT_CHECK_EQ(scsi_dev_info_list_add_keyed(false, "ACME", "Widget", nullptr, 0, 7), -EINVAL);  // no such table
    KT_CHECK_EQ(scsi_devinfo_table_add(0, nullptr), -EEXIST);
}

KTEST(scsi_devinfo, sense_lengths_descriptors_and_luns) {
    u8 fixed[14] = {0x70, 0, 0x03, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x11, 0x04};
    scsi_sense_header s;
    KT_ASSERT(scsi_normalize_sense(fixed, sizeof fixed, &s));
    KT_CHECK(s.sense_key == 3 && s.asc == 0x11 && s.ascq == 0x04);
    fixed[7] = 4;  // the sense ends before the codes
    KT_ASSERT(scsi_normalize_sense(fixed, sizeof fixed, &s));
    KT_CHECK(s.sense_key == 3 && s.asc == 0 && s.ascq == 0);

    u8 desc[24] = {0x72, 0x06, 0x29, 0, 0, 0, 0, 16, 0x00, 0x0a, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x02, 0x02, 0xaa, 0xbb};
    KT_CHECK(scsi_sense_find_descriptor(desc, sizeof desc, 0x00) == desc + 8);
    KT_CHECK(scsi_sense_find_descriptor(desc, sizeof desc, 0x02) == desc + 20);
    KT_CHECK(!scsi_sense_find_descriptor(desc, sizeof desc, 0x05));
    desc[21] = 9;  // a descriptor running past the area ends the walk
    KT_CHECK(!scsi_sense_find_descriptor(desc, sizeof desc, 0x02));
    KT_CHECK(!scsi_sense_find_descriptor(fixed, sizeof fixed, 0x00));

    u8 lun[8];
    scsi_u64_to_lun(0x0001000200030004ull, lun);
    const u8 want[8] = {0x00, 0x04, 0x00, 0x03, 0x00, 0x02, 0x00, 0x01};
    KT_CHECK(!memcmp(lun, want, 8));
    KT_CHECK_EQ(scsi_lun_to_u64(lun), 0x0001000200030004ull);
}

// The flag names of the "blacklist" attribute: set bits in order, spaces
// between, a newline after; bits without a name are marked.
KTEST(scsi_devinfo_names, flag_words_as_text) {
    struct {
        u64 flags;
        const char* text;
    } cases[] = {
        {0x402, "FORCELUN INQUIRY_36\n"},
        {1ull | 1ull << 5 | 1ull << 34, "NOLUN NOTQ SKIP_IO_HINTS\n"},
        {1ull << 14, "INVALID_BIT(14)\n"},
        {1ull << 1 | 1ull << 63, "FORCELUN INVALID_BIT(63)\n"},
        {0, ""},
    };
    char buf[128];
    for (auto& c : cases) {
        int n = scsi_devinfo_flags_text(c.flags, buf, sizeof buf);
        KT_CHECK(n == (int)strlen(c.text) && !strcmp(buf, c.text));
    }
    KT_CHECK(scsi_devinfo_flag_name(35) == nullptr);
    // A short buffer holds what fits, still ended.
    int n = scsi_devinfo_flags_text(0x402, buf, 6);
    KT_CHECK(n <= 5 && buf[n] == 0);
}
