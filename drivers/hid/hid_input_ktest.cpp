// Input mapping end to end: HID devices on a transport of the test's own
// (descriptor from a table, requests recorded) bound by the generic driver,
// reports fed in, and the input events seen by a listener of the test.
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/hid.h>
#include <orvex/input.h>
#include <orvex/ktest.h>
#include <orvex/notifier.h>
#include <orvex/power_supply.h>
#include <orvex/slab.h>
#include <orvex/string.h>
#include <orvex/workqueue.h>

#include "../input/input_ktest_util.h"

namespace {

struct test_transport {
    const u8* desc;
    unsigned size;
    unsigned set_reports;
};

int tt_start(hid_dev*) { return 0; }
void tt_stop(hid_dev*) {}
int tt_open(hid_dev*) { return 0; }
void tt_close(hid_dev*) {}
int tt_parse(hid_dev* d) {
    auto* t = (test_transport*)d->transport_data;
    return hid_parse_report(d, t->desc, t->size);
}
int tt_raw_request(hid_dev* d, unsigned char, u8*, size_t len, unsigned char, int reqtype) {
    if (reqtype == HID_REQ_SET_REPORT) ((test_transport*)d->transport_data)->set_reports++;
    return (int)len;
}
const hid_transport_ops test_ops = {
    .start = tt_start,
    .stop = tt_stop,
    .open = tt_open,
    .close = tt_close,
    .parse = tt_parse,
    .raw_request = tt_raw_request,
};

// The events of the input devices made for one HID device.
struct recorder {
    input_binding handle;
};
hid_dev* watched;
input_val got[128];
unsigned n_got;

unsigned record_events(input_binding*, input_val* vals, unsigned count) {
    for (unsigned i = 0; i < count; i++)
        if (vals[i].type != EV_SYN && vals[i].type != EV_MSC && n_got < 128) got[n_got++] = vals[i];
    return count;
}
bool match_watched(input_listener*, input_dev* dev) { return watched && dev->dev.parent == &watched->dev; }
int record_connect(input_listener* handler, input_dev* dev, const input_dev_match_id*) {
    return ktest_input_connect<recorder>(handler, dev, "kthid");
}
void record_disconnect(input_binding* h) { ktest_input_disconnect<recorder>(h); }
const input_dev_match_id all_ids[] = {{.flags = INPUT_DEVICE_ID_MATCH_EVBIT}, {}};
input_listener recorder_handler = {
    .events = record_events,
    .match = match_watched,
    .connect = record_connect,
    .disconnect = record_disconnect,
    .name = "kthid",
    .id_table = all_ids,
};

test_transport transport;

// A virtual HID device with `desc`, bound by the generic driver.
hid_dev* add_device(const u8* desc, unsigned size, u32 product, const char* name, unsigned transport_quirks = 0) {
    hid_dev* d = hid_allocate_device();
    if (IS_ERR(d)) return nullptr;
    d->transport_quirks = transport_quirks;
    transport = {desc, size, 0};
    d->bus = BUS_VIRTUAL;
    d->vendor = 0x1234;
    d->product = product;
    d->version = 0x0111;
    strscpy(d->name, name, sizeof d->name);
    d->transport = &test_ops;
    d->transport_data = &transport;
    watched = d;
    n_got = 0;
    if (input_register_handler(&recorder_handler) || hid_add_device(d) || !d->driver) {
        input_unregister_handler(&recorder_handler);
        watched = nullptr;
        hid_destroy_device(d);
        return nullptr;
    }
    return d;
}

void remove_device(hid_dev* d) {
    hid_destroy_device(d);
    input_unregister_handler(&recorder_handler);
    watched = nullptr;
}

void feed(hid_dev* d, const u8* report, unsigned size) {
    u8 buf[16];
    memcpy(buf, report, size);
    n_got = 0;
    hid_input_report(d, HID_INPUT_REPORT, buf, size, 1);
}

bool got_event(unsigned i, unsigned type, unsigned code, int value) {
    return i < n_got && got[i].type == type && got[i].code == code && got[i].value == value;
}

input_dev* input_named(hid_dev* d, const char* name) {
    hid_input_rec* hi;
    list_for_each_entry(hi, &d->inputs, list)
        if (!strcmp(hi->input->name, name)) return hi->input;
    return nullptr;
}

// Keyboard (report 1: modifiers, a bit for usage 0x101, two slots of
// usages 0-0x65) and a wheel mouse (report 2: three buttons, a wheel with a
// resolution multiplier of physical range 1-4 in its logical collection).
const u8 kKeyboardAndMouse[] = {
    0x05, 0x01, 0x09, 0x06, 0xa1, 0x01, 0x85, 0x01, 0x05, 0x07, 0x19, 0xe0, 0x29, 0xe7, 0x15, 0x00,
    0x25, 0x01, 0x75, 0x01, 0x95, 0x08, 0x81, 0x02, 0x0a, 0x01, 0x01, 0x95, 0x01, 0x81, 0x02, 0x95,
    0x07, 0x81, 0x01, 0x95, 0x02, 0x75, 0x08, 0x15, 0x00, 0x25, 0x65, 0x19, 0x00, 0x29, 0x65, 0x81,
    0x00, 0xc0,
    0x05, 0x01, 0x09, 0x02, 0xa1, 0x01, 0x85, 0x02, 0x09, 0x01, 0xa1, 0x00, 0x05, 0x09, 0x19, 0x01,
    0x29, 0x03, 0x15, 0x00, 0x25, 0x01, 0x75, 0x01, 0x95, 0x03, 0x81, 0x02, 0x95, 0x01, 0x75, 0x05,
    0x81, 0x01, 0xa1, 0x02, 0x05, 0x01, 0x09, 0x48, 0x15, 0x00, 0x25, 0x01, 0x35, 0x01, 0x45, 0x04,
    0x75, 0x02, 0x95, 0x01, 0xb1, 0x02, 0x75, 0x06, 0xb1, 0x01, 0x35, 0x00, 0x45, 0x00, 0x09, 0x38,
    0x15, 0x81, 0x25, 0x7f, 0x75, 0x08, 0x95, 0x01, 0x81, 0x06, 0xc0, 0xc0, 0xc0,
};

// A game pad: 17 buttons, a hat with a null state, two throttles in one field.
const u8 kGamePad[] = {
    0x05, 0x01, 0x09, 0x05, 0xa1, 0x01, 0x05, 0x09, 0x19, 0x01, 0x29, 0x11, 0x15, 0x00, 0x25, 0x01,
    0x75, 0x01, 0x95, 0x11, 0x81, 0x02, 0x95, 0x07, 0x81, 0x01, 0x05, 0x01, 0x09, 0x39, 0x15, 0x00,
    0x25, 0x07, 0x75, 0x04, 0x95, 0x01, 0x81, 0x42, 0x81, 0x01, 0x05, 0x02, 0x09, 0xbb, 0x09, 0xbb,
    0x15, 0x00, 0x26, 0xff, 0x00, 0x75, 0x08, 0x95, 0x02, 0x81, 0x02, 0xc0,
};

// A touch screen with two contacts: tip switch, contact identifier and X each.
const u8 kTwoContacts[] = {
    0x05, 0x0d, 0x09, 0x04, 0xa1, 0x01, 0x85, 0x03,
    0x09, 0x22, 0xa1, 0x02, 0x09, 0x42, 0x15, 0x00, 0x25, 0x01, 0x75, 0x01, 0x95, 0x01, 0x81, 0x02,
    0x75, 0x07, 0x81, 0x01, 0x09, 0x51, 0x25, 0x0f, 0x75, 0x08, 0x81, 0x02, 0x05, 0x01, 0x09, 0x30,
    0x26, 0xff, 0x0f, 0x75, 0x10, 0x81, 0x02, 0x05, 0x0d, 0xc0,
    0x09, 0x22, 0xa1, 0x02, 0x09, 0x42, 0x15, 0x00, 0x25, 0x01, 0x75, 0x01, 0x95, 0x01, 0x81, 0x02,
    0x75, 0x07, 0x81, 0x01, 0x09, 0x51, 0x25, 0x0f, 0x75, 0x08, 0x81, 0x02, 0x05, 0x01, 0x09, 0x30,
    0x26, 0xff, 0x0f, 0x75, 0x10, 0x81, 0x02, 0xc0, 0xc0,
};

// Only a vendor application (usage 0x01 of page 0xff01 is a key).
const u8 kVendorOnly[] = {0x06, 0x01, 0xff, 0x09, 0x01, 0xa1, 0x01, 0x09, 0x01, 0x15, 0x00, 0x25, 0x01,
                          0x75, 0x01, 0x95, 0x01, 0x81, 0x02, 0x75, 0x07, 0x81, 0x01, 0xc0};

// A game pad whose report 2 carries a battery strength of 0-100.
const u8 kPadWithBattery[] = {
    0x05, 0x01, 0x09, 0x05, 0xa1, 0x01, 0x85, 0x01, 0x05, 0x09, 0x19, 0x01, 0x29, 0x08, 0x15, 0x00,
    0x25, 0x01, 0x75, 0x01, 0x95, 0x08, 0x81, 0x02, 0x85, 0x02, 0x05, 0x06, 0x09, 0x20, 0x15, 0x00,
    0x25, 0x64, 0x75, 0x08, 0x95, 0x01, 0x81, 0x02, 0xc0,
};

power_supply* counted_supply;
unsigned announcements;
int count_announcement(notifier_entry*, unsigned long event, void* data) {
    if (event == PSY_PROP_CHANGED && data == counted_supply) announcements++;
    return NOTIFY_OK;
}
notifier_entry announcement_counter = {.notifier_call = count_announcement};

}  // namespace

KTEST(hid_input_map, battery_repeats_within_30_s_are_announced_once) {
    hid_dev* d = add_device(kPadWithBattery, sizeof kPadWithBattery, 9, "ktest battery");
    KT_ASSERT(d);
    KT_ASSERT(!list_empty(&d->batteries));
    hid_battery_rec* b = list_first_entry(&d->batteries, hid_battery_rec, list);
    counted_supply = b->ps;
    announcements = 0;
    KT_ASSERT(blocking_notifier_chain_register(&power_supply_notifier, &announcement_counter) == 0);
    const struct {
        u8 level;
        unsigned total;  // announcements so far
    } steps[] = {{42, 1}, {42, 1}, {43, 2}, {43, 2}};
    for (const auto& s : steps) {
        const u8 report[2] = {2, s.level};
        feed(d, report, 2);
        flush_work(&b->ps->changed_work);
        KT_CHECK_EQ(announcements, s.total);
    }
    KT_CHECK_EQ(b->capacity, 43);
    blocking_notifier_chain_unregister(&power_supply_notifier, &announcement_counter);
    counted_supply = nullptr;
    remove_device(d);
}

KTEST(hid_input_map, keyboard_keys_rollover_and_names) {
    hid_dev* d = add_device(kKeyboardAndMouse, sizeof kKeyboardAndMouse, 1, "ktest Keyboard");
    KT_ASSERT(d);
    // Two applications: the keyboard keeps the name that already ends so.
    KT_CHECK(input_named(d, "ktest Keyboard"));
    KT_CHECK(input_named(d, "ktest Keyboard Mouse"));
    struct {
        u8 report[5];
        int events;  // key events expected; the first one is checked
        unsigned code;
        int value;
    } steps[] = {
        {{1, 0, 0, 0x39, 0}, 1, 0x3a, 1},  // usage 0x39: key 0x3a
        {{1, 0, 0, 0x01, 0x01}, 0, 0, 0},  // every slot ErrorRollOver: nothing changes
        {{1, 0, 0, 0, 0}, 1, 0x3a, 0},     // the key held through it is released now
        {{1, 0, 0, 0x03, 0}, 0, 0, 0},     // usage 0x03: no key
        {{1, 0, 1, 0, 0}, 1, 0xf0, 1},     // usage 0x101: the unknown key
    };
    for (const auto& s : steps) {
        feed(d, s.report, 5);
        if (n_got != (unsigned)s.events) ktest_diag("report %02x %02x: %u events", s.report[2], s.report[3], n_got);
        KT_CHECK_EQ(n_got, (unsigned)s.events);
        if (s.events) KT_CHECK(got_event(0, EV_KEY, s.code, s.value));
    }
    remove_device(d);
}

KTEST(hid_input_map, keymap_by_scan_code_and_index) {
    hid_dev* d = add_device(kKeyboardAndMouse, sizeof kKeyboardAndMouse, 2, "ktest keymap");
    KT_ASSERT(d);
    input_dev* kbd = input_named(d, "ktest keymap Keyboard");
    KT_ASSERT(kbd);
    input_keymap_rec ke = {};
    u32 scancode = 0x00070039;
    ke.len = 4;
    memcpy(ke.scancode, &scancode, 4);
    KT_CHECK_EQ(input_keycode_get(kbd, &ke), 0);
    KT_CHECK_EQ(ke.keycode, 0x3au);
    // The same entry by its index.
    input_keymap_rec by_index = {};
    by_index.flags = INPUT_KEYMAP_BY_INDEX;
    by_index.index = ke.index;
    KT_CHECK_EQ(input_keycode_get(kbd, &by_index), 0);
    KT_CHECK_EQ(by_index.keycode, 0x3au);
    KT_CHECK(memcmp(by_index.scancode, &scancode, 4) == 0);
    // Remapped: the usage now gives key 0x30 (B), and key 0x3a is gone.
    ke.keycode = 0x30u;
    KT_CHECK_EQ(input_keycode_set(kbd, &ke), 0);
    KT_CHECK(!input_test_bit(0x3a, kbd->keybit));
    KT_CHECK(input_test_bit(0x30, kbd->keybit));
    const u8 press[5] = {1, 0, 0, 0x39, 0};
    feed(d, press, 5);
    KT_CHECK(got_event(0, EV_KEY, 0x30, 1));
    // A scan code no usage has.
    scancode = 0x00070200;
    memcpy(ke.scancode, &scancode, 4);
    KT_CHECK_EQ(input_keycode_get(kbd, &ke), -EINVAL);
    remove_device(d);
}

KTEST(hid_input_map, mouse_buttons_and_high_resolution_wheel) {
    hid_dev* d = add_device(kKeyboardAndMouse, sizeof kKeyboardAndMouse, 3, "ktest mouse");
    KT_ASSERT(d);
    // The multiplier was raised to its highest setting and sent.
    KT_CHECK_EQ(transport.set_reports, 1u);
    const unsigned buttons[] = {0x110, 0x111, 0x112};
    for (unsigned b = 0; b < 3; b++) {
        const u8 down[3] = {2, (u8)(1 << b), 0}, up[3] = {2, 0, 0};
        feed(d, down, 3);
        KT_CHECK(got_event(0, EV_KEY, buttons[b], 1));
        feed(d, up, 3);
        KT_CHECK(got_event(0, EV_KEY, buttons[b], 0));
    }
    // Multiplier 4: each step is 30 in high resolution, a notch every fourth.
    for (int step = 1; step <= 4; step++) {
        const u8 wheel[3] = {2, 0, 1};
        feed(d, wheel, 3);
        unsigned want = step == 4 ? 2 : 1;
        KT_CHECK_EQ(n_got, want);
        if (step == 4) KT_CHECK(got_event(0, EV_REL, REL_WHEEL, 1));
        KT_CHECK(got_event(want - 1, EV_REL, 0x0b, 30));
    }
    remove_device(d);
}

KTEST(hid_input_map, game_pad_buttons_hat_and_duplicates) {
    hid_dev* d = add_device(kGamePad, sizeof kGamePad, 4, "ktest pad");
    KT_ASSERT(d);
    // Button 17 of a game pad; the hat's null state centres it.
    const u8 button17[6] = {0, 0, 1, 8, 0, 0};
    feed(d, button17, 6);
    KT_CHECK(got_event(0, EV_KEY, 0x2c0, 1));
    // Hat value 1 is up and right.
    const u8 hat1[6] = {0, 0, 1, 1, 0, 0}, hat_null[6] = {0, 0, 1, 8, 0, 0};
    feed(d, hat1, 6);
    KT_CHECK(got_event(0, EV_ABS, ABS_HAT0X, 1));
    KT_CHECK(got_event(1, EV_ABS, ABS_HAT0Y, -1));
    feed(d, hat_null, 6);
    KT_CHECK(got_event(0, EV_ABS, ABS_HAT0X, 0));
    KT_CHECK(got_event(1, EV_ABS, ABS_HAT0Y, 0));
    // The second throttle is a duplicate: dropped and noted.
    KT_CHECK(d->status & HID_STAT_DUP_DETECTED);
    input_dev* in = list_first_entry(&d->inputs, hid_input_rec, list)->input;
    KT_CHECK(input_test_bit(6, in->absbit));
    KT_CHECK(!input_test_bit(7, in->absbit));
    remove_device(d);
    // With quirk bit 20 it moves on to the next free axis.
    char entry[] = "0x1234:0x0005:0x100000";
    char* entries[] = {entry};
    hid_quirks_add_params(entries, BUS_VIRTUAL, 1);
    d = add_device(kGamePad, sizeof kGamePad, 5, "ktest pad 2");
    KT_ASSERT(d);
    KT_CHECK(!(d->status & HID_STAT_DUP_DETECTED));
    in = list_first_entry(&d->inputs, hid_input_rec, list)->input;
    KT_CHECK(input_test_bit(7, in->absbit));
    remove_device(d);
    hid_quirks_remove_bus(BUS_VIRTUAL);
}

KTEST(hid_input_map, contacts_get_one_slot_per_collection) {
    hid_dev* d = add_device(kTwoContacts, sizeof kTwoContacts, 6, "ktest touch");
    KT_ASSERT(d);
    hid_report_rec* r = d->report_dirs[HID_INPUT_REPORT].by_id[3];
    KT_ASSERT(r && r->field_count == 6);
    const unsigned slots[] = {1, 1, 1, 2, 2, 2};
    for (unsigned i = 0; i < 6; i++) KT_CHECK_EQ(r->fields[i]->slot_index, slots[i]);
    // Delivery order: every value of the first contact before the second's.
    unsigned last_slot = 0;
    bool ordered = true;
    hid_field_entry_rec* e;
    list_for_each_entry(e, &r->field_entry_list, list) {
        if (e->field->slot_index < last_slot) ordered = false;
        last_slot = e->field->slot_index;
    }
    KT_CHECK(ordered);
    remove_device(d);
}

KTEST(hid_input_map, vendor_application_needs_force) {
    hid_dev* d = add_device(kVendorOnly, sizeof kVendorOnly, 7, "ktest vendor");
    KT_ASSERT(d);
    // The generic driver got raw HID only.
    KT_CHECK_EQ(d->listeners, (unsigned)HID_CLAIMED_HIDRAW);
    KT_CHECK_EQ(hidinput_attach(d, false), -1);
    KT_CHECK_EQ(hidinput_attach(d, true), 0);
    KT_ASSERT(!list_empty(&d->inputs));
    KT_CHECK(input_test_bit(0xf8, list_first_entry(&d->inputs, hid_input_rec, list)->input->keybit));
    hidinput_detach(d);
    remove_device(d);
    // Without raw HID and without a driver's raw hook nobody listens.
    hid_dev* m = hid_allocate_device();
    KT_ASSERT(!IS_ERR(m));
    strscpy(m->name, "ktest nobody", sizeof m->name);
    KT_ASSERT(hid_parse_report(m, kVendorOnly, sizeof kVendorOnly) == 0);
    m->probe_descriptor = m->raw_descriptor;
    m->probe_descriptor_size = sizeof kVendorOnly;
    KT_ASSERT(hid_open_report(m) == 0);
    ktest_log_text seen[] = {{"device has no listeners, quitting", 0}};
    ktest_log_watch(seen, 1);
    KT_CHECK_EQ(hid_connect_listeners(m, HID_CONNECT_HIDINPUT), -ENODEV);
    ktest_log_unwatch();
    KT_CHECK_EQ(seen[0].seen, 1u);
    hid_free_report_model(m);
    kfree(m->raw_descriptor);
    m->raw_descriptor = m->probe_descriptor = nullptr;
    put_device(&m->dev);
}

KTEST(hid_input_map, transport_quirks_outlive_the_probe) {
    // A boot device's transport asks for no GET_REPORT; the quirk reload
    // at binding keeps it.
    hid_dev* d = add_device(kKeyboardAndMouse, sizeof kKeyboardAndMouse, 8, "ktest boot", HID_QUIRK_NOGET);
    KT_ASSERT(d);
    KT_CHECK(d->quirks & HID_QUIRK_NOGET);
    KT_CHECK(d->quirks & HID_QUIRK_INPUT_PER_APP);
    remove_device(d);
}
