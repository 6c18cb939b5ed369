// eUSB2 double-bandwidth isochronous endpoints, with the model's eUSB2
// device on EHCI port 4 of the iso boot (tests/harness/CMakeLists.txt):
// the companion parsed after its endpoint, the payload it gives, and the
// URB checks that admit the zero packet size only for such an endpoint.
#include <orvex/errno.h>
#include <orvex/ktest.h>
#include <orvex/mutex.h>
#include <orvex/slab.h>
#include <orvex/usb.h>

#include "usb_ktest_util.h"

namespace {
void never_completes(urb*) {}
}  // namespace

KTEST(manual_eusb2_endpoints, companion_parsed_and_payload) {
    usb_device* d = ktest_usb_wait("1-4", 3000);
    KT_ASSERT(d && d->actconfig);
    usb_interface* intf = usb_ifnum_to_if(d, 0);
    KT_ASSERT(intf);
    usb_altsetting_rec* alt = usb_altnum_to_altsetting(intf, 1);
    KT_ASSERT(alt && alt->desc.bNumEndpoints == 2);
    usb_endpoint_rec* with = &alt->endpoint[0];
    usb_endpoint_rec* without = &alt->endpoint[1];
    KT_CHECK_EQ(with->desc.bEndpointAddress, 0x81);
    KT_CHECK_EQ(with->eusb2_isoc_ep_comp[1], USB_DT_EUSB2_ISOC_EP_COMP);
    KT_CHECK(usb_ep_isoc_double_bw(d, with));
    KT_CHECK_EQ(usb_endpoint_max_periodic_payload(d, with), 2048u);
    KT_CHECK_EQ(without->eusb2_isoc_ep_comp[1], 0);
    KT_CHECK(!usb_ep_isoc_double_bw(d, without));
    KT_CHECK_EQ(usb_endpoint_max_periodic_payload(d, without), 0u);
    // The submission checks in setting 1: the other endpoint's zero packet
    // size is -90, and so is a packet above the interval's 2048 bytes.
    mutex_lock(&d->dev.lock);
    KT_ASSERT(usb_set_interface(d, 0, 1) == 0);
    mutex_unlock(&d->dev.lock);
    struct Case {
        unsigned epnum, packet;
    } cases[] = {{2, 16}, {1, 2049}};
    for (const Case& c : cases) {
        urb* u = usb_alloc_urb(1, GFP_KERNEL);
        u8* buf = (u8*)kmalloc(4096, GFP_KERNEL);
        KT_ASSERT(u && buf);
        u->dev = d;
        u->pipe = usb_pipe_make(PIPE_ISOCHRONOUS, d, c.epnum, true);
        u->transfer_buffer = buf;
        u->transfer_buffer_length = c.packet;
        u->number_of_packets = 1;
        u->iso_frame_desc[0].length = c.packet;
        u->interval = 1;
        u->complete = never_completes;
        KT_CHECK_EQ(usb_submit_urb(u, GFP_KERNEL), -EMSGSIZE);
        kfree(buf);
        usb_free_urb(u);
    }
    mutex_lock(&d->dev.lock);
    KT_CHECK_EQ(usb_set_interface(d, 0, 0), 0);
    mutex_unlock(&d->dev.lock);
    usb_put_dev(d);
}
