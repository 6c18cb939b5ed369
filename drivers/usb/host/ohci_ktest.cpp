// The OHCI controller on the console model, with the full-speed test
// device that the USB boot plugs into EHCI port 2 (handed over to the
// first OHCI controller, bus 2).
#include <asm/io.h>
#include <orvex/delay.h>
#include <orvex/errno.h>
#include <orvex/irqflags.h>
#include <orvex/jiffies.h>
#include <orvex/ktest.h>
#include <orvex/slab.h>
#include <orvex/string.h>

#include "../core/hub.h"
#include "../core/usb_ktest_util.h"
#include "ohci.h"

namespace {

usb_device* fs_device() { return ktest_usb_wait("2-2", 5000); }
ohci_ctrl* ohci_of(usb_device* d) { return hcd_to_ohci(bus_to_hcd(d->bus)); }
// Whether the controller meets the ED at `target` in frame slot `slot`:
// from the HCCA's interrupt table along the EDs' own links (little-endian,
// as the controller reads them).  The driver's list of the slot only
// names the record behind each address; a link to an ED it does not list
// ends the walk.
bool controller_reaches(ohci_ctrl* o, unsigned slot, dma_addr_t target) {
    u32 p = __builtin_bswap32(o->hcca[slot]);
    for (int n = 0; p && n < 64; ++n) {
        if (p == (u32)target) return true;
        ohci_ed* e = o->periodic[slot];
        while (e && (u32)e->dma != p) e = e->ed_next;
        if (!e) return false;
        p = __builtin_bswap32(e->hw->hwNextED);
    }
    return false;
}

void flush_loopback(usb_device* d) {
    usb_control_msg(d, usb_sndctrlpipe(d, 0), 0x01, 0x40, 0, 0, nullptr, 0, 1000);
}

}  // namespace

KTEST(manual_usb_ohci, full_speed_device_on_the_companion_bus) {
    usb_device* d = fs_device();
    KT_ASSERT(d);
    KT_CHECK_EQ(d->speed, USB_SPEED_FULL);
    usb_host_ctrl* hcd = bus_to_hcd(d->bus);
    KT_CHECK(strcmp(hcd->driver->description, "ohci_hcd") == 0);
    KT_CHECK(d->product && strcmp(d->product, "USB loopback test device") == 0);
    void* w = ioremap(0x0d0400cc, 4);
    KT_ASSERT(w);
    KT_CHECK_EQ(in_be32(w) & 0x000e1800u, 0x000e1800u);
    iounmap(w);
    // The workaround's dummy ED exists after the first control transfer: empty, OUT.
    ohci_ctrl* o = hcd_to_ohci(hcd);
    KT_ASSERT(o->dummy_ed && o->dummy_td);
    KT_CHECK_EQ(__builtin_bswap32(o->dummy_ed->hw->hwINFO), ED_OUT);
    KT_CHECK_EQ(o->dummy_ed->hw->hwHeadP, o->dummy_ed->hw->hwTailP);
    usb_put_dev(d);
}

KTEST(manual_usb_ohci, transfer_sizes_and_statuses) {
    usb_device* d = fs_device();
    KT_ASSERT(d);
    flush_loopback(d);
    u8* buf = (u8*)kmalloc(8192, GFP_KERNEL);
    KT_ASSERT(buf);
    // A control transfer with more than 4096 data bytes is refused.
    KT_CHECK_EQ(usb_control_msg(d, usb_rcvctrlpipe(d, 0), 6, 0x80, 0x100, 0, buf, 4097, 1000), -EMSGSIZE);
    KT_CHECK_EQ(usb_control_msg(d, usb_rcvctrlpipe(d, 0), 6, 0x80, 0x100, 0, buf, 4096, 1000), 18);
    // Loopback across TDs of 4096 bytes, from MEM1 (not bounced for OUT) back into MEM1 (bounced).
    for (int i = 0; i < 6000; ++i) buf[i] = (u8)(i * 13 + 5);
    unsigned actual = 0;
    KT_CHECK_EQ(ktest_usb_bulk(d, usb_sndbulkpipe(d, 2), buf, 6000, 0, &actual), 0);
    KT_CHECK_EQ(actual, 6000u);
    u8* back = (u8*)kzalloc(8192, GFP_KERNEL);
    KT_ASSERT(back);
    KT_CHECK_EQ(ktest_usb_bulk(d, usb_rcvbulkpipe(d, 1), back, 8192, 0, &actual), 0);
    KT_CHECK_EQ(actual, 6000u);
    KT_CHECK(memcmp(buf, back, 6000) == 0);
    // Short reads: fine without the short-is-error flag, -121 with it.
    struct {
        unsigned flags;
        int status;
    } reads[] = {{0, 0}, {URB_SHORT_IS_ERROR, -EREMOTEIO}};
    for (const auto& r : reads) {
        KT_CHECK_EQ(ktest_usb_bulk(d, usb_sndbulkpipe(d, 2), buf, 100, 0, &actual), 0);
        KT_CHECK_EQ(ktest_usb_bulk(d, usb_rcvbulkpipe(d, 1), back, 512, r.flags, &actual), r.status);
        KT_CHECK_EQ(actual, 100u);
    }
    // A 128-byte OUT on the 64-byte endpoint with a zero-length packet: two
    // TDs, and the device sees three packets.
    KT_CHECK_EQ(ktest_usb_bulk(d, usb_sndbulkpipe(d, 2), buf, 128, URB_END_WITH_ZLP, &actual), 0);
    const unsigned wants[] = {64, 64, 0};
    for (unsigned want : wants) {
        KT_CHECK_EQ(ktest_usb_bulk(d, usb_rcvbulkpipe(d, 1), back, 64, 0, &actual), 0);
        KT_CHECK_EQ(actual, want);
    }
    // The stalling endpoint, cleared, and the loopback still works.
    KT_CHECK_EQ(ktest_usb_bulk(d, usb_rcvbulkpipe(d, 3), back, 64, 0, &actual), -EPIPE);
    KT_CHECK_EQ(usb_clear_halt(d, usb_rcvbulkpipe(d, 3)), 0);
    KT_CHECK_EQ(ktest_usb_bulk(d, usb_sndbulkpipe(d, 2), buf, 10, 0, &actual), 0);
    KT_CHECK_EQ(ktest_usb_bulk(d, usb_rcvbulkpipe(d, 1), back, 64, 0, &actual), 0);
    KT_CHECK_EQ(actual, 10u);
    kfree(back);
    kfree(buf);
    usb_put_dev(d);
}

KTEST(manual_usb_ohci, interrupt_interval_64_is_scheduled_at_32) {
    usb_device* d = fs_device();
    KT_ASSERT(d);
    ohci_ctrl* o = ohci_of(d);
    u8* buf = (u8*)kmalloc(64, GFP_KERNEL);
    urb* u = usb_alloc_urb(0, GFP_KERNEL);
    usb_fill_int_urb(u, d, usb_rcvintpipe(d, 4), buf, 8, [](urb*) {}, nullptr, 64);
    KT_ASSERT(usb_submit_urb(u, GFP_KERNEL) == 0);
    auto* ed = (ohci_ed*)d->ep_in[4]->hcpriv;
    KT_ASSERT(ed);
    KT_CHECK_EQ(ed->interval, 32);
    unsigned slots = 0;
    for (unsigned i = 0; i < NUM_INTS; ++i)
        for (ohci_ed* e = o->periodic[i]; e; e = e->ed_next)
            if (e == ed) ++slots;
    KT_CHECK_EQ(slots, 1u);
    // The controller's own view: the interrupt table leads to it in its
    // branch's frame slot and in no other.
    KT_CHECK(ed->branch < 32);
    for (unsigned i = 0; i < NUM_INTS; ++i) KT_CHECK_EQ(controller_reaches(o, i, ed->dma), i == ed->branch);
    usb_kill_urb(u);
    KT_CHECK_EQ(u->status, -ENOENT);
    // A synchronous read on the same endpoint after the kill.
    int actual = 0;
    KT_CHECK_EQ(usb_interrupt_msg(d, usb_rcvintpipe(d, 4), buf, 8, &actual, 1000), 0);
    KT_CHECK_EQ(actual, 8);
    KT_CHECK(memcmp(buf + 4, "Orvx", 4) == 0);
    usb_free_urb(u);
    kfree(buf);
    usb_put_dev(d);
}

// The interval device's interrupt IN endpoints 1..7 (bInterval 1, 2, 4,
// 8, 16, 32 and 10, which the core rounds down to 8; packet sizes that
// differ), queued one after the other on an empty tree, each with a read
// the device never answers (it NAKs) so that they all stay scheduled.  In
// a boot of its own with that device on port 2.  The test prints each
// ED's address and load, in the order queued, and the window of frames in
// which all were scheduled; the host judge (ohci_periodic_check.py) takes
// each endpoint's interval from the device's own descriptors, places the
// EDs by the branch and load rules itself and compares that with the
// chains the model's controller walked in every frame slot of the window.
KTEST(manual_usb_periodic, interrupt_eds_are_placed_by_interval_and_load) {
    usb_device* d = fs_device();
    KT_ASSERT(d);
    ohci_ctrl* o = ohci_of(d);
    usb_host_ctrl* hcd = o->hcd;
    constexpr unsigned n = 7;
    urb* urbs[n] = {};
    u8* buf = (u8*)kzalloc(8 * n, GFP_KERNEL);
    KT_ASSERT(buf);
    bool empty = true;
    for (unsigned i = 0; i < NUM_INTS; ++i) empty &= !o->periodic[i];
    KT_CHECK(empty);
    for (unsigned i = 0; i < n; ++i) {
        usb_endpoint_rec* ep = d->ep_in[i + 1];
        KT_ASSERT(ep && usb_endpoint_type(&ep->desc) == USB_ENDPOINT_XFER_INT);
        urbs[i] = usb_alloc_urb(0, GFP_KERNEL);
        KT_ASSERT(urbs[i]);
        usb_fill_int_urb(urbs[i], d, usb_rcvintpipe(d, i + 1), buf + 8 * i, 8, [](urb*) {}, nullptr,
                         ep->desc.bInterval);
        KT_CHECK_EQ(usb_submit_urb(urbs[i], GFP_KERNEL), 0);
    }
    KT_CHECK_EQ(urbs[n - 1]->interval, 8);
    u16 first = 0, last = 0;
    {
        irq_save_guard g;
        first = (u16)hcd->driver->get_frame_number(hcd);
    }
    msleep(50);
    {
        irq_save_guard g;
        last = (u16)hcd->driver->get_frame_number(hcd);
    }
    for (unsigned i = 0; i < n; ++i) {
        auto* ed = (ohci_ed*)d->ep_in[i + 1]->hcpriv;
        KT_ASSERT(ed);
        KT_CHECK_EQ(urbs[i]->status, -EINPROGRESS);
        ktest_diag("ohciperiodic ed 0x%08x load %u", (u32)ed->dma, ed->load);
    }
    ktest_diag("ohciperiodic frames %u %u", first, last);
    KT_CHECK((u16)(last - first) > 32);
    for (unsigned i = n; i-- > 0;) {
        usb_kill_urb(urbs[i]);
        KT_CHECK_EQ(urbs[i]->status, -ENOENT);
        hcd->driver->endpoint_disable(hcd, d->ep_in[i + 1]);
        KT_CHECK(!d->ep_in[i + 1]->hcpriv);
        usb_free_urb(urbs[i]);
    }
    kfree(buf);
    usb_put_dev(d);
}

KTEST(manual_usb_ohci, port_reset_with_nothing_connected_returns_at_once) {
    usb_device* d = fs_device();
    KT_ASSERT(d);
    usb_host_ctrl* hcd = bus_to_hcd(d->bus);
    // Port 1 of the companion: its EHCI port holds a high-speed device.
    unsigned long start = jiffies;
    KT_CHECK_EQ(hcd->driver->hub_control(hcd, SetPortFeature, USB_PORT_FEAT_RESET, 1, nullptr, 0), 0);
    KT_CHECK(jiffies - start < 5);  // no 10 ms reset step
    char status[4];
    KT_ASSERT(hcd->driver->hub_control(hcd, GetPortStatus, 0, 1, status, 4) == 0);
    u32 ps = (u32)(u8)status[0] | (u32)(u8)status[1] << 8 | (u32)(u8)status[2] << 16 | (u32)(u8)status[3] << 24;
    KT_CHECK_EQ(ps & (RH_PS_PRS | RH_PS_PRSC), 0u);
    usb_put_dev(d);
}

// Last of the suite: it leaves the companion dead.  A controller whose
// status register reads all ones (gone from the bus) is marked dead
// without a single register write and with its schedules left as they are.
KTEST(manual_usb_ohci, all_ones_status_marks_the_controller_dead) {
    usb_device* d = fs_device();
    KT_ASSERT(d);
    ohci_ctrl* o = ohci_of(d);
    usb_host_ctrl* hcd = o->hcd;
    static u8 gone[0x100];
    memset(gone, 0xff, sizeof gone);
    u32 hcca[64];
    ohci_ed* tails[2];
    int handled;
    {
        irq_save_guard g;
        memcpy(hcca, o->hcca, sizeof hcca);
        tails[0] = o->ed_controltail;
        tails[1] = o->ed_bulktail;
        u8* regs = o->regs;
        o->regs = gone;
        handled = hcd->driver->irq(hcd);
        o->regs = regs;
    }
    KT_CHECK_EQ(handled, 1);
    KT_CHECK_EQ(o->rh_state, RH_HALTED);
    KT_CHECK(hcd_flag(hcd, HCD_FLAG_DEAD));
    bool untouched = true;
    for (u8 b : gone) untouched &= b == 0xff;
    KT_CHECK(untouched);
    KT_CHECK(memcmp(hcca, o->hcca, sizeof hcca) == 0);
    KT_CHECK(tails[0] == o->ed_controltail && tails[1] == o->ed_bulktail);
    // The model's controller is still there: quiet it as a vanished one would be.
    ohci_write_reg(o, ~0u, OHCI_INTRDISABLE);
    usb_put_dev(d);
}
