// The Binary Object Store walk over hand-made buffers: capabilities by
// type, the walk's stops (too short, too long, below a type's minimum),
// the count and length written back; the descriptor-offset walk.
#include <orvex/device.h>
#include <orvex/ktest.h>
#include <orvex/string.h>
#include <orvex/usb.h>

namespace {
device* test_device() {
    static device dev;
    static bool ready;
    if (!ready) {
        device_initialize(&dev);
        dev_set_name(&dev, "bos-test");
        ready = true;
    }
    return &dev;
}
int total_of(const u8* b) { return b[2] | b[3] << 8; }
}  // namespace

KTEST(usb_bos, capabilities_and_the_walks_stops) {
    // BOS (5) + USB 2.0 extension (7, LPM) + SuperSpeed (10) + container id (20).
    u8 full[42] = {5, 15, 42, 0, 3,
                   7, 16, 2, 0x02, 0, 0, 0,
                   10, 16, 3, 0, 0x0e, 0, 1, 0x0a, 0xff, 0x07,
                   20, 16, 4, 0};
    usb_bos_rec r{};
    usb_bos_walk(&r, full, sizeof full, test_device());
    KT_CHECK(r.ext_cap == full + 5 && r.ss_cap == full + 12 && r.ss_id == full + 22 && !r.ptm_cap);
    KT_CHECK_EQ(full[4], 3);
    KT_CHECK_EQ(total_of(full), 42);

    // The second capability runs past the buffer: one is kept.
    u8 cut[20] = {5, 15, 20, 0, 2, 7, 16, 2, 0x02, 0, 0, 0, 10, 16, 3, 0, 0, 0, 0, 0};
    r = {};
    usb_bos_walk(&r, cut, sizeof cut, test_device());
    KT_CHECK(r.ext_cap == cut + 5 && !r.ss_cap);
    KT_CHECK_EQ(cut[4], 1);
    KT_CHECK_EQ(total_of(cut), 12);

    // An extension shorter than its minimum of 7 ends the walk at once.
    u8 short_ext[11] = {5, 15, 11, 0, 1, 6, 16, 2, 2, 0, 0};
    r = {};
    usb_bos_walk(&r, short_ext, sizeof short_ext, test_device());
    KT_CHECK(!r.ext_cap);
    KT_CHECK_EQ(short_ext[4], 0);
    KT_CHECK_EQ(total_of(short_ext), 5);

    // A descriptor of another type is passed over; a SuperSpeed-Plus
    // capability too short for its sublink count is not recorded.
    u8 mixed[5 + 7 + 20] = {5, 15, 32, 0, 2, 7, 4, 2, 2, 0, 0, 0, 20, 16, 10, 0, 0x03};
    r = {};
    usb_bos_walk(&r, mixed, sizeof mixed, test_device());
    KT_CHECK(!r.ext_cap && !r.ssp_cap);
    KT_CHECK_EQ(mixed[4], 2);
    KT_CHECK_EQ(total_of(mixed), 32);
}

KTEST(usb_bos, next_descriptor_offset_counts_what_it_passes) {
    // HID class descriptor (9), endpoint (7), interface (9).
    const u8 buf[] = {9, 0x21, 0, 0, 0, 0, 0, 0, 0, 7, 5, 0x81, 3, 8, 0, 10, 9, 4, 1, 0, 1, 3, 0, 0, 0};
    int skipped = -1;
    KT_CHECK_EQ(usb_next_descriptor_offset(buf, sizeof buf, USB_DT_ENDPOINT, &skipped), 9);
    KT_CHECK_EQ(skipped, 1);
    KT_CHECK_EQ(usb_next_descriptor_offset(buf + 9, sizeof buf - 9, 0x30, &skipped), 7);  // stops at the interface
    KT_CHECK_EQ(skipped, 1);
    KT_CHECK_EQ(usb_next_descriptor_offset(buf, sizeof buf, 0x30, nullptr), 16);
}
