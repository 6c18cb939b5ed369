// Devices with malformed descriptors, plugged in by the boot that runs
// this suite: nine configurations on port 1, an interface announcing two
// endpoints before three on port 2, a high-speed interrupt endpoint with
// bInterval 0 on port 3.  Each enumerates, repaired, without an oops.
#include <orvex/delay.h>
#include <orvex/irqflags.h>
#include <orvex/ktest.h>

#include "usb_internal.h"
#include "usb_ktest_util.h"

KTEST(manual_usb_malformed, nine_configurations_read_as_eight) {
    usb_device* d = ktest_usb_wait("1-1", 5000);
    KT_ASSERT(d);
    KT_CHECK_EQ(d->descriptor.bNumConfigurations, 8);
    KT_CHECK(d->actconfig != nullptr);
    usb_put_dev(d);
}

KTEST(manual_usb_malformed, extra_endpoint_descriptor_is_dropped) {
    usb_device* d = ktest_usb_wait("1-2", 5000);
    KT_ASSERT(d);
    usb_interface* intf = usb_ifnum_to_if(d, 0);
    KT_ASSERT(intf);
    KT_CHECK_EQ(intf->cur_altsetting->desc.bNumEndpoints, 2);
    KT_CHECK(d->ep_in[3] == nullptr);
    KT_CHECK(d->ep_in[1] != nullptr && d->ep_out[2] != nullptr);
    usb_put_dev(d);
}

KTEST(manual_usb_malformed, interval_zero_becomes_seven) {
    usb_device* d = ktest_usb_wait("1-3", 5000);
    KT_ASSERT(d);
    KT_ASSERT(d->ep_in[3]);
    KT_CHECK_EQ(d->ep_in[3]->desc.bInterval, 7);
    KT_CHECK_EQ(usb_endpoint_interval_us(&d->ep_in[3]->desc, d->speed), 8000u);
    usb_put_dev(d);
}

// A full-speed device on port 4 (plugged in at 2 s, handed to the OHCI
// companion) announces an ep0 maximum packet of 9: refused with -90.
KTEST(manual_usb_malformed, full_speed_ep0_of_nine_is_refused) {
    local_irq_enable();
    ktest_log_text seen[] = {{"Invalid ep0 maxpacket: 9", 0}};
    ktest_log_watch(seen, 1);
    for (int t = 0; t < 600 && !seen[0].seen; ++t) msleep(10);
    ktest_log_unwatch();
    KT_CHECK_EQ(seen[0].seen, 1u);
    KT_CHECK(ktest_usb_find("2-4") == nullptr);
}
