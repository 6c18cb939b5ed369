// The input core: the event filter, batches and their delivery, grabs,
// autorepeat, de-jitter, keymaps and the bitmap text, seen through a test
// listener bound to test devices.
#include <orvex/delay.h>
#include <orvex/errno.h>
#include <orvex/ktest.h>
#include <orvex/sched.h>
#include <orvex/slab.h>
#include <orvex/string.h>

#include "input-core.h"
#include "input_ktest_util.h"

namespace {
struct recorder {
    input_binding handle;
    input_val got[64];
    unsigned n;
    int starts;
};

input_dev* test_dev;  // the only device the test listener binds
recorder* rec_of(input_binding* h) { return container_of(h, recorder, handle); }

unsigned record_events(input_binding* h, input_val* vals, unsigned count) {
    recorder* r = rec_of(h);
    for (unsigned i = 0; i < count && r->n < 64; i++) r->got[r->n++] = vals[i];
    return count;
}
void record_start(input_binding* h) { rec_of(h)->starts++; }

bool match_test_dev(input_listener*, input_dev* dev) { return dev == test_dev; }

int record_connect(input_listener* handler, input_dev* dev, const input_dev_match_id*) {
    return ktest_input_connect<recorder>(handler, dev, "ktrec");
}
void record_disconnect(input_binding* h) { ktest_input_disconnect<recorder>(h); }

const input_dev_match_id all_ids[] = {{.flags = INPUT_DEVICE_ID_MATCH_EVBIT}, {}};
input_listener recorder_handler = {
    .events = record_events,
    .match = match_test_dev,
    .connect = record_connect,
    .disconnect = record_disconnect,
    .start = record_start,
    .name = "ktrec",
    .id_table = all_ids,
};

recorder* the_recorder() {
    input_binding* h;
    list_for_each_entry(h, &test_dev->h_list, d_node)
        if (h->handler == &recorder_handler) return rec_of(h);
    return nullptr;
}

input_dev* make_keys_device(bool repeat) {
    input_dev* dev = input_allocate_device();
    if (!dev) return nullptr;
    dev->name = "ktest keys";
    input_set_capability(dev, EV_KEY, KEY_A);
    input_set_capability(dev, EV_KEY, KEY_POWER);
    if (repeat) input_set_bit(EV_REP, dev->evbit);
    input_set_abs_params(dev, ABS_X, 0, 1000, 4, 0);
    test_dev = dev;
    if (input_register_device(dev)) {
        input_free_device(dev);
        return nullptr;
    }
    return dev;
}

bool got_is(recorder* r, unsigned i, unsigned type, unsigned code, int value) {
    return i < r->n && r->got[i].type == type && r->got[i].code == code && r->got[i].value == value;
}

KTEST(input_core, key_filter_and_batches) {
    KT_ASSERT(input_register_handler(&recorder_handler) == 0);
    input_dev* dev = make_keys_device(false);
    KT_ASSERT(dev);
    recorder* r = the_recorder();
    KT_ASSERT(r);
    input_report_key(dev, KEY_A, 1);
    input_report_key(dev, KEY_A, 1);  // a second press without release is dropped
    input_sync(dev);
    KT_CHECK_EQ(r->n, 2u);
    KT_CHECK(got_is(r, 0, EV_KEY, KEY_A, 1));
    KT_CHECK(got_is(r, 1, EV_SYN, SYN_REPORT, 0));
    input_sync(dev);  // a lone report is not delivered
    KT_CHECK_EQ(r->n, 2u);
    input_event(dev, EV_KEY, KEY_A, 2);  // a repeat passes without changing state
    input_report_key(dev, KEY_A, 0);
    input_report_key(dev, KEY_A, 0);  // a release of a key that is up is dropped
    input_event(dev, EV_KEY, 200, 1);  // not a capability
    input_sync(dev);
    KT_CHECK_EQ(r->n, 5u);
    KT_CHECK(got_is(r, 2, EV_KEY, KEY_A, 2));
    KT_CHECK(got_is(r, 3, EV_KEY, KEY_A, 0));
    // De-jitter with fuzz 4 from 100.
    r->n = 0;
    input_report_abs(dev, ABS_X, 100);
    input_sync(dev);
    struct { int in, out; } fuzz[] = {{101, -1}, {103, -1}, {105, 102}, {120, 120}};
    for (auto& c : fuzz) {
        r->n = 0;
        input_report_abs(dev, ABS_X, c.in);
        input_sync(dev);
        if (c.out < 0) KT_CHECK_EQ(r->n, 0u);
        else KT_CHECK(got_is(r, 0, EV_ABS, ABS_X, c.out));
    }
    // Unregistering with a key down releases it to the listener first.
    input_report_key(dev, KEY_POWER, 1);
    input_sync(dev);
    input_unregister_device(dev);
    input_unregister_handler(&recorder_handler);
}

KTEST(input_core, batch_overflow_is_cut_with_a_report) {
    KT_ASSERT(input_register_handler(&recorder_handler) == 0);
    input_dev* dev = input_allocate_device();
    KT_ASSERT(dev);
    for (unsigned k = 2; k < 40; k++) input_set_capability(dev, EV_KEY, k);
    test_dev = dev;
    KT_ASSERT(input_register_device(dev) == 0);
    recorder* r = the_recorder();
    KT_ASSERT(r);
    unsigned cap = dev->max_vals;
    for (unsigned k = 2; k < 2 + cap; k++) input_report_key(dev, k, 1);
    input_sync(dev);
    // Nothing lost: every key plus the inserted and the final reports.
    unsigned keys = 0, reports = 0;
    for (unsigned i = 0; i < r->n; i++) {
        keys += r->got[i].type == EV_KEY;
        reports += r->got[i].type == EV_SYN;
    }
    KT_CHECK_EQ(keys, cap);
    KT_CHECK_EQ(reports, 2u);
    input_unregister_device(dev);
    input_unregister_handler(&recorder_handler);
}

KTEST(input_core, autorepeat_after_250ms_every_33ms) {
    KT_ASSERT(input_register_handler(&recorder_handler) == 0);
    input_dev* dev = make_keys_device(true);
    KT_ASSERT(dev);
    KT_CHECK_EQ(dev->rep[REP_DELAY], 250);
    KT_CHECK_EQ(dev->rep[REP_PERIOD], 33);
    recorder* r = the_recorder();
    KT_ASSERT(r);
    input_report_key(dev, KEY_A, 1);
    input_sync(dev);
    msleep(240);
    KT_CHECK_EQ(r->n, 2u);
    msleep(80);  // 320 ms: the first repeat at 250, the second at 283, the third at 316
    unsigned repeats = 0;
    for (unsigned i = 0; i < r->n; i++) repeats += got_is(r, i, EV_KEY, KEY_A, 2);
    KT_CHECK(repeats >= 2 && repeats <= 3);
    input_report_key(dev, KEY_A, 0);
    input_sync(dev);
    unsigned before = r->n;
    msleep(100);
    KT_CHECK_EQ(r->n, before);
    input_unregister_device(dev);
    input_unregister_handler(&recorder_handler);
}

KTEST(input_core, grab_and_injection) {
    KT_ASSERT(input_register_handler(&recorder_handler) == 0);
    input_dev* dev = make_keys_device(false);
    KT_ASSERT(dev);
    recorder* r = the_recorder();
    KT_ASSERT(r);
    // A second binding of another listener takes the grab.
    input_binding other = {};
    other.dev = dev;
    other.handler = &recorder_handler;
    other.name = "other";
    other.handle_events = record_events;
    other.open = 1;
    KT_CHECK_EQ(input_device_grab(&other), 0);
    KT_CHECK_EQ(input_device_grab(&r->handle), -EBUSY);
    input_inject_event(&r->handle, EV_KEY, KEY_A, 1);  // dropped: another binding holds the grab
    input_sync(dev);
    KT_CHECK_EQ(r->n, 0u);
    int starts = r->starts;
    input_device_ungrab(&other);
    KT_CHECK_EQ(r->starts, starts + 1);  // listeners resynchronise after a grab
    input_inject_event(&r->handle, EV_KEY, KEY_A, 1);
    input_inject_event(&r->handle, EV_SYN, SYN_REPORT, 0);
    KT_CHECK(got_is(r, 0, EV_KEY, KEY_A, 1));
    input_unregister_device(dev);
    input_unregister_handler(&recorder_handler);
}

KTEST(input_core, listener_with_two_methods_is_refused) {
    input_listener bad = recorder_handler;
    bad.event = [](input_binding*, unsigned, unsigned, int) {};
    KT_CHECK_EQ(input_register_handler(&bad), -EINVAL);
}

KTEST(input_core, keymaps_and_bitmap_text) {
    KT_ASSERT(input_register_handler(&recorder_handler) == 0);
    input_dev* dev = input_allocate_device();
    KT_ASSERT(dev);
    static u16 map[4] = {KEY_A, 31, 32, 33};
    dev->keycode = map;
    dev->keycodesize = 2;
    dev->keycodemax = 4;
    for (u16 k : map) input_set_capability(dev, EV_KEY, k);
    test_dev = dev;
    KT_ASSERT(input_register_device(dev) == 0);
    recorder* r = the_recorder();
    KT_ASSERT(r);
    input_keymap_rec ke = {};
    ke.len = 4;
    u32 sc = 0;
    memcpy(ke.scancode, &sc, 4);
    KT_CHECK_EQ(input_keycode_get(dev, &ke), 0);
    KT_CHECK_EQ(ke.keycode, (u32)KEY_A);
    ke.keycode = 768;
    KT_CHECK_EQ(input_keycode_set(dev, &ke), -EINVAL);
    ke.len = 3;
    ke.keycode = 40;
    KT_CHECK_EQ(input_keycode_set(dev, &ke), -EINVAL);
    // Remapping the scancode of a held key releases it at once.
    input_report_key(dev, KEY_A, 1);
    input_sync(dev);
    r->n = 0;
    ke.len = 4;
    KT_CHECK_EQ(input_keycode_set(dev, &ke), 0);
    KT_CHECK(got_is(r, 0, EV_KEY, KEY_A, 0));
    KT_CHECK(!input_test_bit(KEY_A, dev->keybit));
    KT_CHECK(input_test_bit(40, dev->keybit));
    char buf[128];
    u32 bits[INPUT_WORDS(KEY_CNT)] = {};
    input_set_bit(30, bits);
    input_bits_to_string(buf, sizeof(buf), bits, KEY_MAX, false);
    KT_CHECK_STREQ(buf, "40000000");
    memset(bits, 0, sizeof(bits));
    input_set_bit(32, bits);
    input_bits_to_string(buf, sizeof(buf), bits, KEY_MAX, false);
    KT_CHECK_STREQ(buf, "1 0");
    memset(bits, 0, sizeof(bits));
    input_bits_to_string(buf, sizeof(buf), bits, KEY_MAX, false);
    KT_CHECK_STREQ(buf, "0");
    input_unregister_device(dev);
    input_unregister_handler(&recorder_handler);
}

KTEST(input_core, names_count_up_and_are_never_reused) {
    input_dev* a = input_allocate_device();
    input_dev* b = input_allocate_device();
    KT_ASSERT(a && b);
    unsigned long na = 0, nb = 0;
    KT_CHECK(strncmp(dev_name(&a->dev), "input", 5) == 0);
    for (const char* p = dev_name(&a->dev) + 5; *p; p++) na = na * 10 + (unsigned long)(*p - '0');
    for (const char* p = dev_name(&b->dev) + 5; *p; p++) nb = nb * 10 + (unsigned long)(*p - '0');
    KT_CHECK_EQ(nb, na + 1);
    input_free_device(a);
    input_free_device(b);
    int minor = input_minor_get(64, 32, true);
    KT_CHECK(minor >= 64);
    if (minor >= 0) input_minor_put((unsigned)minor);
}
}  // namespace
