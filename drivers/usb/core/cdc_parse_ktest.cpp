// Communication-class interface descriptors: slots, length rules, repeats,
// garbage and a broken length, over hand-made descriptor buffers.
#include <orvex/device.h>
#include <orvex/errno.h>
#include <orvex/ktest.h>
#include <orvex/string.h>
#include <orvex/usb.h>
#include <orvex/usb/cdc.h>

#include "../../../tests/ktest/log_watch.h"

namespace {
// The interface is static and set up on first use, so the tests share one and device_initialize
// does not run again on a live device.
usb_interface* test_interface() {
    static usb_interface intf;
    static bool ready;
    if (!ready) {
        device_initialize(&intf.dev);
        dev_set_name(&intf.dev, "cdc-parse-test");
        ready = true;
    }
    return &intf;
}

// Descriptors of a modem: header, call management, ACM, union.
const u8 kModem[] = {5, 0x24, 0x00, 0x10, 0x01,  5, 0x24, 0x01, 0x00, 0x01,
                     4, 0x24, 0x02, 0x02,        5, 0x24, 0x06, 0x00, 0x01};
}  // namespace

KTEST(cdc_parse, a_modem_fills_its_four_slots) {
    // Left uninitialised on purpose of the check below: the parser clears the structure itself, so
    // slots without a descriptor must read as null.
    cdc_parsed_descs h;
    KT_CHECK_EQ(cdc_parse_cdc_header(&h, test_interface(), kModem, sizeof(kModem)), 4);
    // The slots are compared by address, at offsets 0, 5, 10 and 14, which shows that the parser
    // points into the input and makes no copy.
    KT_CHECK(h.usb_cdc_header_desc == kModem && h.usb_cdc_call_mgmt_descriptor == kModem + 5);
    KT_CHECK(h.usb_cdc_acm_descriptor == kModem + 10 && h.usb_cdc_union_desc == kModem + 14);
    KT_CHECK(!h.usb_cdc_ether_desc && !h.usb_cdc_network_terminal_desc && !h.phonet_magic_present);
}

KTEST(cdc_parse, length_rules_repeats_and_garbage) {
    // The buffer has a fixed size and is zero-filled behind the listed bytes. len gives the real
    // length, since a parser running into the padding would take the zeros for garbage bytes.
    struct {
        const char* what;
        u8 buf[40];
        int len;
        int result;
        const char* logged;  // a message the walk must log, or null
    } cases[] = {
        {"header of 6 bytes is skipped", {6, 0x24, 0x00, 0x10, 0x01, 0}, 6, 0, nullptr},
        {"second header refuses the set", {5, 0x24, 0x00, 1, 1, 5, 0x24, 0x00, 1, 1}, 10, -EINVAL, nullptr},
        {"second union keeps the first", {5, 0x24, 0x06, 0, 1, 5, 0x24, 0x06, 0, 2}, 10, 1,
         "More than one union descriptor"},
        {"second ACM replaces", {4, 0x24, 0x02, 2, 4, 0x24, 0x02, 6}, 8, 2, nullptr},
        {"zero byte skipped", {0, 4, 0x24, 0x02, 2}, 5, 1, "skipping garbage byte"},
        {"other type skipped", {4, 0x21, 0x02, 2, 4, 0x24, 0x02, 2}, 8, 1, "skipping garbage"},
        {"length past the end stops", {4, 0x24, 0x02, 2, 9, 0x24, 0x02}, 7, 1, "invalid descriptor buffer length"},
        {"length below 3 stops", {2, 0x24}, 2, 0, "invalid descriptor buffer length"},
        {"unknown subtype not counted", {4, 0x24, 0x30, 0}, 4, 0, nullptr},
        {"phonet magic counts each time", {3, 0x24, 0xab, 3, 0x24, 0xab}, 6, 2, nullptr},
    };
    for (const auto& c : cases) {
        ktest_log::log_watch log;
        cdc_parsed_descs h;
        int r = cdc_parse_cdc_header(&h, test_interface(), c.buf, c.len);
        // The row is named before the check, which is the same statement for all rows and could
        // not tell them apart.
        if (r != c.result) ktest_diag("%s: %d", c.what, r);
        KT_CHECK_EQ(r, c.result);
        if (c.logged) KT_CHECK(log.count(c.logged) >= 1);
    }
    // The union kept is the first; a refused set leaves the five held
    // slots empty but keeps the others.
    const u8 two_unions[] = {5, 0x24, 0x06, 0, 1, 5, 0x24, 0x06, 0, 2};
    // The loop compares only results and messages, so the pointers left behind are checked
    // separately here.
    cdc_parsed_descs h;
    cdc_parse_cdc_header(&h, test_interface(), two_unions, sizeof(two_unions));
    KT_CHECK(h.usb_cdc_union_desc == two_unions);
    // The order matters: ACM is written to the result at once, while the union and the first
    // header are still held when the second header causes the refusal.
    const u8 refused[] = {4, 0x24, 0x02, 2, 5, 0x24, 0x06, 0, 1, 5, 0x24, 0x00, 1, 1, 5, 0x24, 0x00, 1, 1};
    // h still has the union pointer of the previous call, so the null check below also shows that
    // the parser clears old contents.
    KT_CHECK_EQ(cdc_parse_cdc_header(&h, test_interface(), refused, sizeof(refused)), -EINVAL);
    KT_CHECK(h.usb_cdc_acm_descriptor == refused && !h.usb_cdc_union_desc && !h.usb_cdc_header_desc);
}
