// Full-speed devices behind the model's high-speed hub (its transaction
// translator) on EHCI port 1: the full-speed test device on hub port 2, the
// high-speed one on port 3 and the full-speed isochronous device on port 4
// (the boot of tests/harness/CMakeLists.txt).  Enumeration through the hub,
// control and bulk split transactions, an interrupt endpoint scheduled with
// start and complete splits in its translator's budget, the translator's
// buffer cleared after a stall.
#include <orvex/delay.h>
#include <orvex/errno.h>
#include <orvex/irqflags.h>
#include <orvex/ktest.h>
#include <orvex/slab.h>
#include <orvex/string.h>

#include "../core/hub.h"
#include "../core/usb_ktest_util.h"
#include "ehci.h"

namespace {

ehci_ctrl* ehci_of(usb_device* d) { return hcd_to_ehci(bus_to_hcd(d->bus)); }

usb_device* fs_device() {
    local_irq_enable();
    return ktest_usb_wait("1-1.2", 8000);
}

}  // namespace

KTEST(manual_ehci_tt, devices_behind_the_hub_enumerate_with_its_translator) {
    local_irq_enable();
    usb_device* hub = ktest_usb_wait("1-1", 8000);
    usb_device* fs = ktest_usb_wait("1-1.2", 8000);
    usb_device* hs = ktest_usb_wait("1-1.3", 8000);
    KT_ASSERT(hub && fs && hs);
    usb_hub_rec* h = usb_hub_of(hub);
    KT_ASSERT(h);
    KT_CHECK_EQ(hub->maxchild, 4);
    KT_CHECK(h->tt.hub == hub);
    KT_CHECK_EQ(h->tt.multi, 0);
    KT_CHECK_EQ(h->tt.think_time, 666u);
    KT_CHECK_EQ(fs->speed, (u32)USB_SPEED_FULL);
    KT_CHECK(fs->tt == &h->tt);
    KT_CHECK_EQ(fs->ttport, 2);
    KT_CHECK_EQ(hs->speed, (u32)USB_SPEED_HIGH);
    KT_CHECK(hs->tt == nullptr);
    KT_CHECK(fs->serial && strcmp(fs->serial, "OT0001") == 0);
    KT_CHECK_EQ(fs->descriptor.bMaxPacketSize0, 64);
    usb_put_dev(hs);
    usb_put_dev(fs);
    usb_put_dev(hub);
}

// A seeded stream of bulk OUT transfers looped back by IN transfers, one
// 64-byte packet per split transaction.
KTEST(manual_ehci_tt, bulk_loopback_through_split_transactions) {
    usb_device* d = fs_device();
    KT_ASSERT(d);
    u8* out = (u8*)kmalloc(4096, GFP_KERNEL);
    u8* in = (u8*)kmalloc(4096 + 64, GFP_KERNEL);
    KT_ASSERT(out && in);
    u32 seed = 0x7171;
    static const unsigned sizes[] = {1, 63, 64, 65, 200, 1000, 4096};
    for (unsigned len : sizes) {
        for (unsigned i = 0; i < len; ++i) {
            seed = seed * 1103515245u + 12345u;
            out[i] = (u8)(seed >> 16);
        }
        unsigned actual = 0;
        KT_CHECK_EQ(ktest_usb_bulk(d, usb_sndbulkpipe(d, 2), out, len, 0, &actual), 0);
        KT_CHECK_EQ(actual, len);
        // Packets come back as sent: a read of whole packets ends with the
        // short one, or with the last full one.
        unsigned got = 0;
        KT_CHECK_EQ(ktest_usb_bulk(d, usb_rcvbulkpipe(d, 1), in, (len + 63) & ~63u, 0, &got), 0);
        KT_CHECK_EQ(got, len);
        KT_CHECK(memcmp(in, out, len) == 0);
    }
    kfree(in);
    kfree(out);
    usb_put_dev(d);
}

struct intr_ctx {
    completion done;
    int status = 1;
    u8 data[8];
    unsigned len = 0;
};

static void intr_done(urb* u) {
    auto* c = (intr_ctx*)u->context;
    c->status = u->status;
    c->len = u->actual_length;
    memcpy(c->data, u->transfer_buffer, 8);
    complete(&c->done);
}

// The interrupt endpoint 0x84 (8 bytes, every frame): the QH's start split
// sits in microframe 0-5 with its complete splits 2-4 microframes later,
// the translator records its time, and reports arrive in order.
KTEST(manual_ehci_tt, interrupt_endpoint_uses_start_and_complete_splits) {
    usb_device* d = fs_device();
    KT_ASSERT(d);
    urb* u = usb_alloc_urb(0, GFP_KERNEL);
    u8* buf = (u8*)kzalloc(8, GFP_KERNEL);
    KT_ASSERT(u && buf);
    intr_ctx c;
    usb_fill_int_urb(u, d, usb_rcvintpipe(d, 4), buf, 8, intr_done, &c, 1);
    u32 last = 0;
    ehci_qh* the_qh = nullptr;
    for (int round = 0; round < 4; ++round) {
        init_completion(&c.done);
        KT_ASSERT(usb_submit_urb(u, GFP_KERNEL) == 0);
        KT_ASSERT(wait_for_completion_timeout(&c.done, 500) != 0);
        KT_CHECK_EQ(c.status, 0);
        KT_CHECK_EQ(c.len, 8u);
        KT_CHECK(memcmp(c.data + 4, "Orvx", 4) == 0);
        u32 n = (u32)c.data[0] | (u32)c.data[1] << 8 | (u32)c.data[2] << 16 | (u32)c.data[3] << 24;
        if (round) KT_CHECK(n > last);
        last = n;
        if (round == 0) {
            ehci_ctrl* e = ehci_of(d);
            auto* qh = (ehci_qh*)u->ep->hcpriv;
            KT_ASSERT(qh);
            the_qh = qh;
            u32 info2 = __builtin_bswap32(qh->hw_info2);
            unsigned smask = info2 & 0xff, cmask = (info2 >> 8) & 0xff;
            KT_CHECK_EQ(__builtin_popcount(smask), 1);
            unsigned uf = (unsigned)__builtin_ctz(smask);
            KT_CHECK(uf <= 5);
            u32 want = 0;
            for (unsigned k = uf + 2; k <= uf + 4 && k < 8; ++k) want |= 1u << k;
            KT_CHECK_EQ(cmask, want);
            KT_CHECK_EQ((info2 >> 23) & 0x7f, 2u);             // the hub port
            KT_CHECK_EQ((info2 >> 16) & 0x7f, (u32)d->parent->devnum);  // the hub's address
            KT_CHECK_EQ(qh->period, 8u);
            KT_CHECK_EQ(qh->usecs, 1u);  // IN: a short start split
            KT_CHECK(qh->c_usecs > 1);
            KT_ASSERT(qh->ps.tt != nullptr);
            KT_CHECK(qh->ps.tt->utt == d->tt);
            // Every frame of the window carries its translator time.
            for (unsigned f = 0; f < 8; ++f) KT_CHECK_EQ(qh->ps.tt->bandwidth[f], qh->ps.tt_usecs);
            KT_CHECK(!list_empty(&e->tt_list));
        }
    }
    // Left empty, the QH leaves the schedule a few milliseconds later and
    // comes back in the same slot with the next URB.
    KT_ASSERT(the_qh);
    int phase = the_qh->phase;
    msleep(30);
    KT_CHECK_EQ(the_qh->qh_state, QH_STATE_IDLE);
    init_completion(&c.done);
    KT_ASSERT(usb_submit_urb(u, GFP_KERNEL) == 0);
    KT_CHECK_EQ(the_qh->qh_state, QH_STATE_LINKED);
    KT_ASSERT(wait_for_completion_timeout(&c.done, 500) != 0);
    KT_CHECK_EQ(c.status, 0);
    KT_CHECK_EQ(the_qh->phase, phase);
    usb_free_urb(u);
    kfree(buf);
    // Leaving the configuration drops the endpoint: its translator goes.
    ehci_ctrl* e = ehci_of(d);
    KT_CHECK_EQ(usb_reset_configuration(d), 0);
    {
        irq_save_guard g;
        KT_CHECK(list_empty(&e->tt_list));
    }
    usb_put_dev(d);
}

struct stall_ctx {
    completion done;
    int status = 1;
    int clearing = -1;
};

static void stall_done(urb* u) {
    auto* c = (stall_ctx*)u->context;
    c->status = u->status;
    auto* qh = (ehci_qh*)u->ep->hcpriv;
    c->clearing = qh ? qh->clearing_tt : -1;
    complete(&c->done);
}

// The stalling endpoint 0x83: the split transaction halts, the hub driver
// is asked to clear the translator's buffer (the QH waits off the ring
// meanwhile), and once cleared the endpoint takes transfers again.
KTEST(manual_ehci_tt, stall_clears_the_translator_buffer) {
    usb_device* d = fs_device();
    KT_ASSERT(d);
    urb* u = usb_alloc_urb(0, GFP_KERNEL);
    u8* buf = (u8*)kzalloc(64, GFP_KERNEL);
    KT_ASSERT(u && buf);
    stall_ctx c;
    init_completion(&c.done);
    usb_fill_bulk_urb(u, d, usb_rcvbulkpipe(d, 3), buf, 64, stall_done, &c);
    KT_ASSERT(usb_submit_urb(u, GFP_KERNEL) == 0);
    KT_ASSERT(wait_for_completion_timeout(&c.done, 500) != 0);
    KT_CHECK_EQ(c.status, -EPIPE);
    KT_CHECK_EQ(c.clearing, 1);
    auto* qh = (ehci_qh*)u->ep->hcpriv;
    KT_ASSERT(qh);
    for (int i = 0; i < 100 && qh->clearing_tt; ++i) msleep(5);
    KT_CHECK_EQ(qh->clearing_tt, 0);
    KT_CHECK_EQ(usb_clear_halt(d, usb_rcvbulkpipe(d, 3)), 0);
    usb_free_urb(u);
    kfree(buf);
    // The control endpoint: a request the device refuses halts the split
    // control transfer, which clears both directions of its buffer.
    KT_CHECK_EQ(usb_control_msg(d, usb_sndctrlpipe(d, 0), 0x7f, 0x40, 0, 0, nullptr, 0, 1000), -EPIPE);
    // The loopback still works through the same translator.
    u8* out = (u8*)kmalloc(100, GFP_KERNEL);
    u8* in = (u8*)kmalloc(128, GFP_KERNEL);
    KT_ASSERT(out && in);
    for (unsigned i = 0; i < 100; ++i) out[i] = (u8)(i + 9);
    unsigned actual = 0;
    KT_CHECK_EQ(ktest_usb_bulk(d, usb_sndbulkpipe(d, 2), out, 100, 0, &actual), 0);
    KT_CHECK_EQ(ktest_usb_bulk(d, usb_rcvbulkpipe(d, 1), in, 128, 0, &actual), 0);
    KT_CHECK_EQ(actual, 100u);
    KT_CHECK(memcmp(in, out, 100) == 0);
    kfree(in);
    kfree(out);
    usb_put_dev(d);
}

// A reset of the hub device: its driver stays bound (the pre- and
// post-reset hooks), its children leave and come back.
KTEST(manual_ehci_tt, hub_reset_keeps_the_driver_and_brings_children_back) {
    local_irq_enable();
    usb_device* hub = ktest_usb_wait("1-1", 8000);
    usb_device* fs = ktest_usb_wait("1-1.2", 8000);
    KT_ASSERT(hub && fs);
    usb_hub_rec* before = usb_hub_of(hub);
    int old_devnum = fs->devnum;
    usb_put_dev(fs);
    usb_interface* intf = usb_ifnum_to_if(hub, 0);
    KT_ASSERT(intf);
    KT_ASSERT(usb_lock_device_for_reset(hub, intf) == 0);
    KT_CHECK_EQ(usb_reset_device(hub), 0);
    mutex_unlock(&hub->dev.lock);
    KT_CHECK(usb_hub_of(hub) == before);
    KT_CHECK_EQ(before->in_reset, 0u);
    fs = ktest_usb_wait("1-1.2", 8000);
    KT_ASSERT(fs);
    KT_CHECK(fs->devnum != old_devnum);
    KT_CHECK(fs->tt == &before->tt);
    usb_put_dev(fs);
    usb_put_dev(hub);
}

// A device reset that finds other descriptors than those read at
// enumeration: "device firmware changed", -19, and the device comes back
// as a new one; an unchanged device keeps its number.
KTEST(manual_ehci_tt, reset_with_changed_descriptors_enumerates_anew) {
    local_irq_enable();
    usb_device* d = ktest_usb_wait("1-1.3", 8000);
    KT_ASSERT(d);
    int devnum = d->devnum;
    // No driver is bound to its interface: the device alone is locked.
    KT_ASSERT(usb_lock_device_for_reset(d, nullptr) == 0);
    KT_CHECK_EQ(usb_reset_device(d), 0);
    mutex_unlock(&d->dev.lock);
    KT_CHECK_EQ(d->devnum, devnum);
    // What the kernel remembers no longer matches what the device says.
    d->descriptor.bcdDevice[0] ^= 1;
    KT_ASSERT(usb_lock_device_for_reset(d, nullptr) == 0);
    static ktest_log_text msg[] = {{"device firmware changed", 0}};
    ktest_log_watch(msg, 1);
    int rc = usb_reset_device(d);
    ktest_log_unwatch();
    mutex_unlock(&d->dev.lock);
    KT_CHECK_EQ(rc, -ENODEV);
    KT_CHECK_EQ(msg[0].seen, 1u);
    KT_CHECK(ktest_usb_wait_gone("1-1.3", 3000) || d->state == USB_STATE_NOTATTACHED);
    usb_put_dev(d);
    usb_device* again = ktest_usb_wait("1-1.3", 8000);
    KT_ASSERT(again);
    KT_CHECK(again->devnum != devnum);
    KT_CHECK(again->descriptor.bcdDevice[0] == 0x23);
    usb_put_dev(again);
}

// With "usbcore.blinkenlights" the hub's indicators cycle: every 666 ms the
// lit port goes back to automatic and the next one lights green (the
// model's trace shows the requests; tests/harness/CMakeLists.txt).
KTEST(manual_ehci_tt, port_indicators_cycle) {
    local_irq_enable();
    usb_device* hub = ktest_usb_wait("1-1", 8000);
    KT_ASSERT(hub);
    usb_hub_rec* h = usb_hub_of(hub);
    KT_ASSERT(h && h->has_indicators);
    msleep(2200);
    unsigned cycling = 0;
    for (int i = 0; i < hub->maxchild; ++i) cycling += h->indicator[i] == 1;  // cycle mode
    KT_CHECK_EQ(cycling, 1u);
    usb_put_dev(hub);
}
