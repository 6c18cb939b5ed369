// The HID quirk word and the ignore decision for devices made up on the
// spot (no transport), with and without command-line entries.
#include <orvex/err.h>
#include <orvex/hid.h>
#include <orvex/ktest.h>
#include <orvex/string.h>

namespace {

// Checks hid_quirks_for and hid_ignore against devices that have nothing but an identity. Each
// case is turned into a device by device_of, asked for its quirk word, and released with
// put_device. The first test uses the built-in tables alone; the second adds command-line entries
// for the USB bus and must remove them at its end, because they are shared state that would change
// later lookups.
struct quirk_case {
    const char* what;
    u16 bus;
    u32 vendor, product, version;
    unsigned type;
    unsigned quirks;
    bool ignored;
};

// The ignore decision is more than the HID_QUIRK_IGNORE bit: the vendor rule row is ignored with a
// quirk word of 0, and the mouse list row is ignored for type 1 but not for type 2. The tablet
// rows mark a version limit, with 0x0110 inside and 0x0111 outside.
const quirk_case table_cases[] = {
    {"quirk table row", 3, 0x046d, 0xc077, 0x100, 2, HID_QUIRK_ALWAYS_POLL, false},
    {"any-product row", 3, 0x04f3, 0x1234, 0x100, 2, HID_QUIRK_ALWAYS_POLL, false},
    {"same ids on bus 5", 5, 0x046d, 0xc077, 0x100, 2, 0, false},
    {"old Wacom-like tablet", 3, 0x0b0e, 0x0412, 0x0110, 0, HID_QUIRK_IGNORE, true},
    {"its newer version", 3, 0x0b0e, 0x0412, 0x0111, 0, 0, false},
    {"fixed-rule range", 3, 0x0404, 0x0350, 0x100, 0, HID_QUIRK_NO_INIT_REPORTS, false},
    {"ignore list", 3, 0x0460, 0x0004, 0x100, 0, HID_QUIRK_IGNORE, true},
    {"boot mouse of the mouse list", 3, 0x05ac, 0x020e, 0x100, 1,
     HID_QUIRK_IGNORE_MOUSE | HID_QUIRK_HAVE_SPECIAL_DRIVER, true},
    {"its other interface", 3, 0x05ac, 0x020e, 0x100, 2, HID_QUIRK_IGNORE_MOUSE | HID_QUIRK_HAVE_SPECIAL_DRIVER, false},
    {"vendor rule range", 3, 0x07c0, 0x1501, 0x100, 0, 0, true},
    {"the model's keyboard", 3, 0x1209, 0x4f70, 0x100, 0, 0, false},
};

hid_dev* device_of(const quirk_case& c) {
    hid_dev* d = hid_allocate_device();
    if (IS_ERR(d)) return nullptr;
    d->bus = c.bus;
    d->vendor = c.vendor;
    d->product = c.product;
    d->version = c.version;
    d->type = c.type;
    strscpy(d->name, "quirk test", sizeof d->name);
    return d;
}

}  // namespace

KTEST(hid_quirks, built_in_lists_and_rules) {
    for (const quirk_case& c : table_cases) {
        hid_dev* d = device_of(c);
        KT_ASSERT(d);
        // The word is stored in the device before hid_ignore is asked about that device.
        d->quirks = hid_quirks_for(d);
        if (d->quirks != c.quirks || hid_ignore(d) != c.ignored) ktest_diag("case: %s (0x%x)", c.what, d->quirks);
        KT_CHECK_EQ(d->quirks, c.quirks);
        KT_CHECK_EQ(hid_ignore(d), c.ignored);
        put_device(&d->dev);
    }
}

KTEST(hid_quirks, command_line_entries) {
    // Each entry reads vendor:product:quirks. The parameters are passed as plain char pointers,
    // hence writable arrays and not string literals.
    char a[] = "0x046d:0xc077:0x0", b[] = "0x1234:0x5678:0x4", c[] = "0x1234:0x5678:0x8", junk[] = "junk";
    char* first[] = {a, b, junk};
    ktest_log_text seen[] = {ktest_log_record("Could not parse HID quirk module param junk")};
    ktest_log_watch(seen, 1);
    // An entry that cannot be parsed is logged and skipped. The call still returns 0, and the two
    // good entries take effect.
    KT_CHECK_EQ(hid_quirks_add_params(first, BUS_USB, 3), 0);
    ktest_log_unwatch();
    KT_CHECK_EQ(seen[0].seen, 1u);
    char* second[] = {c};
    hid_quirks_add_params(second, BUS_USB, 1);
    const quirk_case after[] = {
        {"entry overrides the table row", 3, 0x046d, 0xc077, 0x100, 2, 0, false},
        {"second entry replaces the first", 3, 0x1234, 0x5678, 0x100, 2, HID_QUIRK_NOGET, false},
        {"entries are per bus", 5, 0x1234, 0x5678, 0x100, 2, 0, false},
    };
    for (const quirk_case& q : after) {
        hid_dev* d = device_of(q);
        KT_ASSERT(d);
        unsigned got = hid_quirks_for(d);
        if (got != q.quirks) ktest_diag("case: %s (0x%x)", q.what, got);
        KT_CHECK_EQ(got, q.quirks);
        put_device(&d->dev);
    }
    // With the bus entries gone, the built-in row counts again for the device that the first entry
    // had set to 0.
    hid_quirks_remove_bus(BUS_USB);
    hid_dev* d = device_of(after[0]);
    KT_ASSERT(d);
    KT_CHECK_EQ(hid_quirks_for(d), HID_QUIRK_ALWAYS_POLL);
    put_device(&d->dev);
}
