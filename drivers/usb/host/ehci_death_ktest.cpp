// A controller that dies and never halts (the model's --ehci-wedge): a
// caller-DMA IN transfer into MEM1, which the chipset refuses, raises a
// host system error; the driver gives up waiting for the halt and gives
// the URB back instead of leaving its submitter waiting.
#include <orvex/completion.h>
#include <orvex/delay.h>
#include <orvex/irqflags.h>
#include <orvex/jiffies.h>
#include <orvex/ktest.h>
#include <orvex/mm_types.h>
#include <orvex/slab.h>
#include <orvex/string.h>
#include <orvex/time.h>

#include "../../../tests/ktest/log_watch.h"
#include "../core/usb_ktest_util.h"
#include "ehci.h"

namespace {
void urb_done(urb* u) { complete((completion*)u->context); }
}  // namespace

KTEST(manual_ehci_death, urbs_come_back_from_a_wedged_controller) {
    local_irq_enable();
    usb_device* d = ktest_usb_wait("1-1", 5000);
    KT_ASSERT(d);
    ktest_log::log_watch fatal, gave_up;
    u8* out = (u8*)ktest_usb_pages(true);
    u8* in = (u8*)ktest_usb_pages(false);
    KT_ASSERT(out && in);
    memset(out, 0x3c, 512);
    unsigned actual = 0;
    KT_CHECK_EQ(ktest_usb_bulk(d, usb_sndbulkpipe(d, 2), out, 512, 0, &actual), 0);
    urb* u = usb_alloc_urb(0, GFP_KERNEL);
    KT_ASSERT(u);
    completion done;
    init_completion(&done);
    usb_fill_bulk_urb(u, d, usb_rcvbulkpipe(d, 1), nullptr, 512, urb_done, &done);
    u->transfer_dma = __pa(in);  // MEM1: the chipset refuses the write
    u->transfer_flags |= URB_CALLER_DMA;
    KT_ASSERT(usb_submit_urb(u, GFP_KERNEL) == 0);
    KT_CHECK(wait_for_completion_timeout(&done, msecs_to_jiffies(3000)) != 0);
    KT_CHECK(u->status != 0);
    // The driver polls for the halt five times, then takes the ports back
    // from the controller.
    msleep(200);
    KT_CHECK_EQ(fatal.count("fatal error"), 1);
    KT_CHECK_EQ(gave_up.count("Waited too long for the controller to stop, giving up"), 1);
    usb_device* rh = ktest_usb_find("usb1");
    KT_ASSERT(rh);
    ehci_ctrl* e = hcd_to_ehci(bus_to_hcd(rh->bus));
    KT_CHECK_EQ(ehci_read_reg(e, EHCI_CONFIGFLAG), 0u);
    KT_CHECK_EQ(ehci_read_reg(e, EHCI_USBINTR), 0u);
    usb_put_dev(rh);
    usb_kill_urb(u);
    usb_free_urb(u);
    ktest_usb_pages_free(in);
    ktest_usb_pages_free(out);
    usb_put_dev(d);
}
