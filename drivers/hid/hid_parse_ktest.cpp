// The report-descriptor parser, the value codec and the raw-event checks
// on report models built from small descriptors (no transport).
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/hid.h>
#include <orvex/ktest.h>
#include <orvex/slab.h>
#include <orvex/string.h>

namespace {

// A HID device holding `bytes` as its selected descriptor.
hid_dev* model_of(const u8* bytes, unsigned size) {
    hid_dev* d = hid_allocate_device();
    if (IS_ERR(d)) return nullptr;
    strscpy(d->name, "parse test", sizeof d->name);
    // The result is not looked at here. A descriptor that has to be refused, the empty one
    // included, shows itself later in what hid_open_report returns.
    hid_parse_report(d, bytes, size);
    // The probe descriptor becomes an alias of the raw one, not a second copy, so there is a
    // single buffer to free. drop relies on this.
    d->probe_descriptor = d->raw_descriptor;
    d->probe_descriptor_size = size;
    return d;
}

// Undoes model_of. One kfree covers both descriptor pointers because they name the same buffer,
// and both are cleared before the device reference goes. A test that has built a report model
// frees that first with hid_free_report_model.
void drop(hid_dev* d) {
    kfree(d->raw_descriptor);
    d->raw_descriptor = d->probe_descriptor = nullptr;
    put_device(&d->dev);
}

// keyboard_model lists what these bytes must parse to: a 64-bit input report and an 8-bit output
// report, both found under id 0.
const u8 kKeyboard[] = {
    0x05, 0x01, 0x09, 0x06, 0xa1, 0x01, 0x05, 0x07, 0x19, 0xe0, 0x29, 0xe7, 0x15, 0x00, 0x25, 0x01,
    0x75, 0x01, 0x95, 0x08, 0x81, 0x02, 0x95, 0x01, 0x75, 0x08, 0x81, 0x01, 0x95, 0x05, 0x75, 0x01,
    0x05, 0x08, 0x19, 0x01, 0x29, 0x05, 0x91, 0x02, 0x95, 0x01, 0x75, 0x03, 0x91, 0x01, 0x95, 0x06,
    0x75, 0x08, 0x15, 0x00, 0x25, 0x65, 0x05, 0x07, 0x19, 0x00, 0x29, 0x65, 0x81, 0x00, 0xc0,
};

// One descriptor with the result expected from hid_open_report. The byte array has a fixed length,
// so size tells how many of its bytes belong to the descriptor.
struct parse_case {
    const char* what;
    u8 bytes[40];
    unsigned size;
    int result;
    const char* message;  // logged, or null
};

// Prefixes: a report size of 8 and count of 1 unless the case sets them.
const parse_case parse_cases[] = {
    {"empty descriptor", {}, 0, -EINVAL, "rejecting 0-sized report descriptor"},
    {"truncated item", {0x05, 0x01, 0x26, 0xff}, 4, -EINVAL, "item fetching failed at offset 2/4"},
    {"report size 256", {0x09, 0x01, 0x76, 0x00, 0x01, 0x95, 0x01, 0x81, 0x02}, 9, 0, nullptr},
    {"report size 257", {0x09, 0x01, 0x76, 0x01, 0x01, 0x95, 0x01, 0x81, 0x02}, 9, -EINVAL, "invalid report_size 257"},
    {"report count 12288", {0x09, 0x01, 0x75, 0x01, 0x96, 0x00, 0x30, 0x81, 0x02}, 9, 0, nullptr},
    {"report count 12289", {0x09, 0x01, 0x75, 0x01, 0x96, 0x01, 0x30, 0x81, 0x02}, 9, -EINVAL,
     "invalid report_count 12289"},
    {"report id 255", {0x85, 0xff, 0x09, 0x01, 0x75, 0x08, 0x95, 0x01, 0x81, 0x02}, 10, 0, nullptr},
    {"report id 0", {0x85, 0x00}, 2, -EINVAL, "report_id 0 is invalid"},
    {"report id 256", {0x86, 0x00, 0x01}, 3, -EINVAL, "report_id 256 is invalid"},
    {"four pushes", {0xa4, 0xa4, 0xa4, 0xa4, 0xb4, 0xb4, 0xb4, 0xb4}, 8, 0, nullptr},
    {"fifth push", {0xa4, 0xa4, 0xa4, 0xa4, 0xa4}, 5, -EINVAL, "global environment stack overflow"},
    {"pop of an empty stack", {0xb4}, 1, -EINVAL, "global environment stack underflow"},
    {"unordered logical range", {0x09, 0x01, 0x15, 0x0a, 0x25, 0x05, 0x75, 0x08, 0x95, 0x01, 0x81, 0x02}, 12, -EINVAL,
     "item 0 1 0 8 parsing failed"},
    {"unbalanced collection", {0x09, 0x01, 0xa1, 0x01}, 4, -EINVAL, "unbalanced collection at end of report description"},
    {"collection underflow", {0xc0}, 1, -EINVAL, "collection stack underflow"},
    {"nested delimiters", {0xa9, 0x01, 0xa9, 0x01}, 4, -EINVAL, "nested delimiters"},
    {"bogus close delimiter", {0xa9, 0x00}, 2, -EINVAL, "bogus close delimiter"},
    {"long item", {0xfe, 0x00, 0x10}, 3, -EINVAL, "unexpected long global item"},
    {"unknown global tag", {0xc4, 0x00}, 2, -EINVAL, "unknown global tag 0xc"},
};

}  // namespace

// Where the parser has a limit, the rows stand on both sides of it: a report size of 256 passes
// and 257 fails, a count of 12288 passes and 12289 fails, four pushes pass and a fifth overflows.
KTEST(hid_parse, descriptors_and_their_errors) {
    for (const parse_case& c : parse_cases) {
        // The watch list needs a text even when no message is expected, so such rows watch for one
        // that does not occur. Watching starts before model_of, which lets messages from either
        // step count.
        ktest_log_text seen[] = {{c.message ? c.message : "parse test never logs this", 0}};
        ktest_log_watch(seen, 1);
        hid_dev* d = model_of(c.bytes, c.size);
        KT_ASSERT(d);
        int rc = hid_open_report(d);
        ktest_log_unwatch();
        // The checks below do not say which row they are on, so a mismatch first prints the row's
        // name.
        if (rc != c.result || (c.message && !seen[0].seen)) ktest_diag("case: %s (%d)", c.what, rc);
        KT_CHECK_EQ(rc, c.result);
        if (c.message) KT_CHECK_EQ(seen[0].seen, 1u);
        KT_CHECK_EQ(!!(d->status & HID_STAT_PARSED), c.result == 0);
        // A failed parse must not leave half a model behind: no input report may stay on the list.
        if (c.result) KT_CHECK(list_empty(&d->report_dirs[HID_INPUT_REPORT].report_list));
        hid_free_report_model(d);
        drop(d);
    }
}

KTEST(hid_parse, keyboard_model) {
    hid_dev* d = model_of(kKeyboard, sizeof kKeyboard);
    KT_ASSERT(d);
    KT_ASSERT(hid_open_report(d) == 0);
    // A device that is already parsed refuses a second parse, and the model from the first one
    // stays usable for the checks that follow.
    KT_CHECK_EQ(hid_open_report(d), -EBUSY);
    hid_report_rec* in = d->report_dirs[HID_INPUT_REPORT].by_id[0];
    hid_report_rec* out = d->report_dirs[HID_OUTPUT_REPORT].by_id[0];
    KT_ASSERT(in && out);
    // The keys field starts at bit 16 and holds 6 values of 8 bits, so the report ends at 16 + 48
    // = 64 bits.
    KT_CHECK_EQ(in->size, 64u);
    KT_CHECK_EQ(in->field_count, 2u);  // the reserved byte is padding
    KT_CHECK_EQ(in->application, HID_GD_KEYBOARD);
    hid_field_rec* mods = in->fields[0];
    KT_CHECK_EQ(mods->usage_count, 8u);
    // A usage holds its page in the upper 16 bits and its id in the lower 16, so page 7 with id
    // 0xe0 gives 0x000700e0.
    KT_CHECK_EQ(mods->usages[0].usage, 0x000700e0u);
    KT_CHECK_EQ(mods->flags & HID_MAIN_VARIABLE, (unsigned)HID_MAIN_VARIABLE);
    hid_field_rec* keys = in->fields[1];
    KT_CHECK_EQ(keys->report_offset, 16u);
    KT_CHECK_EQ(keys->report_count, 6u);
    // The range 0 to 0x65 is inclusive, which makes 0x66 usages for only 6 report values. In an
    // array field the usages are the choices, not one per value.
    KT_CHECK_EQ(keys->usage_count, 0x66u);
    // The range starts at 0, so index and usage id are the same here.
    KT_CHECK_EQ(keys->usages[0x39].usage, 0x00070039u);
    KT_CHECK_EQ(out->size, 8u);
    KT_CHECK_EQ(out->fields[0]->usages[0].usage, 0x00080001u);
    KT_CHECK_EQ(d->collection_count, 1u);
    KT_CHECK_EQ(d->application_count, 1u);
    hid_free_report_model(d);
    // Freeing the model also takes back the parsed mark that made the second open fail.
    KT_CHECK(!(d->status & HID_STAT_PARSED));
    drop(d);
}

KTEST(hid_parse, usages_slots_and_exponents) {
    struct {
        const char* what;
        u8 bytes[32];
        unsigned size;
        unsigned usage_count, report_size;
        u32 last_usage;
        s32 unit_exponent;
    } cases[] = {
        // Usage Minimum 0, Maximum 0xFFFF: 12288 usages, 0 to 12287.
        {"usage range cut", {0x05, 0x09, 0x19, 0x00, 0x2a, 0xff, 0xff, 0x75, 0x01, 0x95, 0x01, 0x81, 0x00}, 13,
         12288, 1, 0x00092fffu, 0},
        // Three usages, report count 5: the last two copy the third.
        {"usages repeated", {0x05, 0x09, 0x09, 0x01, 0x09, 0x02, 0x09, 0x03, 0x75, 0x01, 0x95, 0x05, 0x81, 0x02}, 14,
         5, 5, 0x00090003u, 0},
        {"unit exponent nibble", {0x55, 0x0f, 0x09, 0x30, 0x75, 0x08, 0x95, 0x01, 0x81, 0x02}, 10, 1, 8, 0x30, -1},
        {"unit exponent signed", {0x55, 0xf8, 0x09, 0x30, 0x75, 0x08, 0x95, 0x01, 0x81, 0x02}, 10, 1, 8, 0x30, -8},
        // An Input item without usages only moves the offset.
        {"padding first", {0x75, 0x04, 0x95, 0x01, 0x81, 0x01, 0x09, 0x30, 0x75, 0x04, 0x81, 0x02}, 12, 1, 4, 0x30, 0},
    };
    for (const auto& c : cases) {
        hid_dev* d = model_of(c.bytes, c.size);
        KT_ASSERT(d);
        int rc = hid_open_report(d);
        if (rc) ktest_diag("case: %s (%d)", c.what, rc);
        KT_ASSERT(rc == 0);
        hid_report_rec* r = d->report_dirs[HID_INPUT_REPORT].by_id[0];
        KT_ASSERT(r && r->field_count == 1);
        hid_field_rec* f = r->fields[0];
        KT_CHECK_EQ(f->usage_count, c.usage_count);
        // The last entry shows both how far a range was expanded and what fills the surplus slots.
        // With three usages for five values, entry 4 has to repeat usage 3.
        KT_CHECK_EQ(f->usages[f->usage_count - 1].usage, c.last_usage);
        // Both encodings of a negative exponent are covered: 0x0f as a 4-bit number is 15 - 16 =
        // -1, and 0xf8 as a signed byte is 248 - 256 = -8.
        KT_CHECK_EQ(f->unit_exponent, c.unit_exponent);
        if (!strcmp(c.what, "padding first")) KT_CHECK_EQ(f->report_offset, 4u);
        hid_free_report_model(d);
        drop(d);
    }
}

KTEST(hid_parse, too_many_fields_and_multipliers) {
    // 257 one-bit fields in one report: the last is skipped, parsing goes on.
    unsigned size = 6 + 257 * 4;
    // Room for 6 bytes of global items and 257 items of 4 bytes, 1034 bytes in all.
    u8* many = (u8*)kmalloc(size, GFP_KERNEL);
    KT_ASSERT(many);
    const u8 head[] = {0x75, 0x01, 0x95, 0x01, 0x05, 0x09};
    memcpy(many, head, sizeof head);
    for (unsigned i = 0; i < 257; i++) {
        u8 item[] = {0x09, 0x01, 0x81, 0x02};
        memcpy(many + 6 + 4 * i, item, 4);
    }
    ktest_log_text seen[] = {{"too many fields in report", 0}};
    ktest_log_watch(seen, 1);
    hid_dev* d = model_of(many, size);
    KT_ASSERT(d);
    KT_CHECK_EQ(hid_open_report(d), 0);
    ktest_log_unwatch();
    KT_CHECK_EQ(seen[0].seen, 1u);
    // The skipped field still takes up its bit. The report keeps 256 fields but is 257 bits long,
    // so the offsets of later fields would stay right.
    KT_CHECK_EQ(d->report_dirs[HID_INPUT_REPORT].by_id[0]->field_count, 256u);
    KT_CHECK_EQ(d->report_dirs[HID_INPUT_REPORT].by_id[0]->size, 257u);
    hid_free_report_model(d);
    drop(d);
    kfree(many);
    // A Resolution Multiplier (logical 0..1, physical 1..8) in a logical
    // collection with a wheel: 1 after parsing (its value is 0).
    const u8 wheel[] = {0x05, 0x01, 0x09, 0x02, 0xa1, 0x01, 0x09, 0x38, 0xa1, 0x02, 0x09, 0x48, 0x15, 0x00,
                        0x25, 0x01, 0x35, 0x01, 0x45, 0x08, 0x75, 0x02, 0x95, 0x01, 0xb1, 0x02, 0x09, 0x38,
                        0x15, 0x81, 0x25, 0x7f, 0x35, 0x00, 0x45, 0x00, 0x75, 0x08, 0x81, 0x06, 0xc0, 0xc0};
    d = model_of(wheel, sizeof wheel);
    KT_ASSERT(d);
    KT_ASSERT(hid_open_report(d) == 0);
    hid_field_rec* w = d->report_dirs[HID_INPUT_REPORT].by_id[0]->fields[0];
    KT_CHECK_EQ(w->usages[0].resolution_multiplier, 1);
    hid_field_rec* m = d->report_dirs[HID_FEATURE_REPORT].by_id[0]->fields[0];
    m->values[0] = 1;
    // The multiplier is worked out from the feature field's current value, so it has to be set up
    // again after that value changes. Logical 0..1 maps to physical 1..8, so value 1 gives 8.
    hid_setup_resolution_multiplier(d);
    KT_CHECK_EQ(w->usages[0].resolution_multiplier, 8);
    hid_free_report_model(d);
    drop(d);
}

KTEST(hid_parse, value_codec) {
    const u8 ab_cd[] = {0xab, 0xcd};
    // Bits count from the low end of a little-endian number: the bytes read as 0xcdab, and 12 bits
    // from bit 4 on are 0xcda.
    KT_CHECK_EQ(hid_field_extract(nullptr, ab_cd, 4, 12), 0xcdau);
    KT_CHECK_EQ(hid_snto32(0xff, 8), -1);
    KT_CHECK_EQ(hid_snto32(0x7f, 8), 127);
    struct {
        s32 value;
        unsigned n;
        // Values outside the range of n bits are clamped, not cut: 128 becomes 127 (0x7f) and -129
        // becomes -128 (0x80). A width of 0 gives 0.
        u32 field;
    } signed_cases[] = {{-1, 8, 0xff}, {127, 8, 0x7f}, {128, 8, 0x7f}, {-129, 8, 0x80}, {0, 8, 0}, {5, 0, 0}};
    for (const auto& c : signed_cases) KT_CHECK_EQ(hid_to_signed_field(c.value, c.n), c.field);
    u8 buf[3] = {0xff, 0x00, 0xff};
    // Writing 8 bits at bit 4 touches two half bytes: 0xa goes into the top of byte 0 and 0x5 into
    // the bottom of byte 1. The other bits must keep their old values.
    hid_implement(nullptr, buf, 4, 8, 0x5a);
    KT_CHECK_EQ(buf[0], 0xafu);
    KT_CHECK_EQ(buf[1], 0x05u);
    KT_CHECK_EQ(buf[2], 0xffu);
}

KTEST(hid_parse, raw_event_lengths) {
    // Report 1: 32 bits of data.
    const u8 desc[] = {0x85, 0x01, 0x09, 0x30, 0x75, 0x08, 0x95, 0x04, 0x81, 0x02};
    hid_dev* d = model_of(desc, sizeof desc);
    KT_ASSERT(d);
    KT_ASSERT(hid_open_report(d) == 0);
    hid_field_rec* f = d->report_dirs[HID_INPUT_REPORT].by_id[1]->fields[0];
    u8 data[8] = {1, 0x11, 0x22, 0x33, 0xee, 0xee, 0xee, 0xee};
    // The buffer has 8 bytes but only 4 are valid: the id and three data bytes. The fourth value
    // must come out as 0 and not as the 0xee behind the valid part.
    KT_CHECK_EQ(hid_report_raw_event(d, HID_INPUT_REPORT, data, 8, 4, 1), 0);
    KT_CHECK_EQ(f->values[2], 0x33);
    KT_CHECK_EQ(f->values[3], 0);  // zero-padded
    ktest_log_text seen[] = {{"was too short (4 vs 3)", 0}, {"is incorrect (10 vs 8)", 0}};
    ktest_log_watch(seen, 2);
    // The report needs its id and 4 data bytes, but the buffer ends after 3 of them, so there is
    // no room for padding. The second call claims 10 valid bytes in a buffer of 8.
    KT_CHECK_EQ(hid_report_raw_event(d, HID_INPUT_REPORT, data, 4, 4, 1), -EINVAL);
    KT_CHECK_EQ(hid_report_raw_event(d, HID_INPUT_REPORT, data, 8, 10, 1), -EINVAL);
    ktest_log_unwatch();
    KT_CHECK_EQ(seen[0].seen, 1u);
    KT_CHECK_EQ(seen[1].seen, 1u);
    // An id no report has is ignored.
    data[0] = 9;
    KT_CHECK_EQ(hid_report_raw_event(d, HID_INPUT_REPORT, data, 8, 4, 1), 0);
    hid_free_report_model(d);
    drop(d);
}

KTEST(hid_parse, group_scan_walks_past_long_items) {
    // A long item, then a touch screen with a contact identifier: the
    // multitouch group.
    const u8 desc[] = {0xfe, 0x00, 0x10, 0x05, 0x0d, 0x09, 0x04, 0xa1, 0x01, 0x09, 0x51,
                       0x15, 0x00, 0x25, 0x0f, 0x75, 0x08, 0x95, 0x01, 0x81, 0x02, 0xc0};
    hid_dev* d = model_of(desc, sizeof desc);
    KT_ASSERT(d);
    // The scan runs on the descriptor alone, without hid_open_report, which refuses a long item.
    // No report model exists, so drop is all the cleanup needed.
    hid_choose_group(d);
    KT_CHECK_EQ(d->group, HID_GROUP_MULTITOUCH);
    drop(d);
}
