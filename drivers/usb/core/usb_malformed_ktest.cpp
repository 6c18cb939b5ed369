// Devices with malformed descriptors, plugged in by the boot that runs
// this suite: nine configurations on port 1, an interface announcing two
// endpoints before three on port 2, a high-speed interrupt endpoint with
// bInterval 0 on port 3.  Each enumerates, repaired, without an oops.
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
