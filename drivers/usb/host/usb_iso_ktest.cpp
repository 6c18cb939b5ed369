// Isochronous streams on the EHCI and OHCI controllers, with the model's
// isochronous device on port 1 and its full-speed variant on port 2 (handed
// to the first OHCI controller; the boot of tests/harness/CMakeLists.txt):
// OUT packets looped back by IN packets, the counting endpoint, late URBs
// with and without URB_ISO_START_ASAP, and the EHCI scheduler's refusals.
#include <orvex/delay.h>
#include <orvex/errno.h>
#include <orvex/ktest.h>
#include <orvex/slab.h>
#include <orvex/string.h>

#include "../core/usb_ktest_util.h"
#include "ehci.h"
#include "ohci.h"

namespace {

struct iso_ctx {
    completion done;
    int status = 1;
    // A second URB submitted from the completion, after a delay.
    urb* next = nullptr;
    unsigned delay_us = 0;
    int next_rc = 1;
};

void iso_done(urb* u) {
    auto* c = (iso_ctx*)u->context;
    c->status = u->status;
    if (c->next) {
        udelay(c->delay_us);
        c->next_rc = usb_submit_urb(c->next, GFP_ATOMIC);
    }
    complete(&c->done);
}

// An isochronous URB of `n` packets of `len` bytes (or the lengths given)
// at consecutive offsets of `buf`.
urb* iso_urb(usb_device* d, unsigned ep, bool in, u8* buf, unsigned n, unsigned len, const unsigned* lens,
             unsigned interval, unsigned flags, iso_ctx* c) {
    urb* u = usb_alloc_urb((int)n, GFP_KERNEL);
    if (!u) return nullptr;
    u->dev = d;
    u->pipe = usb_pipe_make(PIPE_ISOCHRONOUS, d, ep, in);
    u->transfer_buffer = buf;
    u->number_of_packets = (int)n;
    u->interval = (int)interval;
    u->transfer_flags = flags;
    u->complete = iso_done;
    u->context = c;
    unsigned off = 0;
    for (unsigned i = 0; i < n; ++i) {
        u->iso_frame_desc[i].offset = off;
        u->iso_frame_desc[i].length = lens ? lens[i] : len;
        off += u->iso_frame_desc[i].length;
    }
    u->transfer_buffer_length = off;
    return u;
}

bool run(urb* u, iso_ctx* c) {
    init_completion(&c->done);
    if (usb_submit_urb(u, GFP_KERNEL)) return false;
    return wait_for_completion_timeout(&c->done, 1000) != 0;
}

usb_device* iso_device(const char* name = "1-1") {
    usb_device* d = ktest_usb_wait(name, 5000);
    if (d && usb_set_interface(d, 0, 1)) {
        usb_put_dev(d);
        return nullptr;
    }
    return d;
}

ehci_ctrl* ehci_of(usb_device* d) { return hcd_to_ehci(bus_to_hcd(d->bus)); }

// OUT packets of the given lengths on endpoint 2, then as many IN packets of
// `maxp` on endpoint 0x81: each comes back with its length and data, a
// short one without error.
void loop_back(ktest* kt, usb_device* d, const unsigned* lens, unsigned n, unsigned maxp) {
    u8* page = (u8*)kmalloc(3 * 4096, GFP_KERNEL);
    u8* in = (u8*)kzalloc(n * maxp, GFP_KERNEL);
    KT_ASSERT(page && in);
    u8* out = page + 0xf00;
    unsigned total = 0;
    for (unsigned i = 0; i < n; ++i) total += lens[i];
    for (unsigned i = 0; i < total; ++i) out[i] = (u8)(i * 11 + 3);
    iso_ctx c;
    urb* u = iso_urb(d, 2, false, out, n, 0, lens, 1, URB_ISO_START_ASAP, &c);
    KT_ASSERT(u);
    KT_ASSERT(run(u, &c));
    KT_CHECK_EQ(c.status, 0);
    KT_CHECK_EQ(u->error_count, 0);
    KT_CHECK_EQ(u->actual_length, total);
    for (unsigned i = 0; i < n; ++i) {
        KT_CHECK_EQ(u->iso_frame_desc[i].status, 0);
        KT_CHECK_EQ(u->iso_frame_desc[i].actual_length, lens[i]);
    }
    usb_free_urb(u);
    iso_ctx c2;
    urb* r = iso_urb(d, 1, true, in, n, maxp, nullptr, 1, URB_ISO_START_ASAP, &c2);
    KT_ASSERT(r);
    KT_ASSERT(run(r, &c2));
    KT_CHECK_EQ(c2.status, 0);
    KT_CHECK_EQ(r->actual_length, total);
    unsigned from = 0;
    for (unsigned i = 0; i < n; ++i) {
        KT_CHECK_EQ(r->iso_frame_desc[i].status, 0);
        KT_CHECK_EQ(r->iso_frame_desc[i].actual_length, lens[i]);
        KT_CHECK(memcmp(in + maxp * i, out + from, lens[i]) == 0);
        from += lens[i];
    }
    // Nothing queued any more: empty packets.
    KT_ASSERT(run(r, &c2));
    KT_CHECK_EQ(r->actual_length, 0u);
    KT_CHECK_EQ(r->error_count, 0);
    usb_free_urb(r);
    kfree(in);
    kfree(page);
}

// Endpoint 0x83 of the full-speed device: one 512-byte counting packet
// every 8 frames.  Two URBs of four packets queued back to back: the second
// starts where the first ends and the sequence has no gap.  The start
// frames come back through `start`.
void counting_pair(ktest* kt, usb_device* d, int start[2]) {
    u8* a = (u8*)kzalloc(4 * 512, GFP_KERNEL);
    u8* b = (u8*)kzalloc(4 * 512, GFP_KERNEL);
    KT_ASSERT(a && b);
    iso_ctx ca, cb;
    urb* ua = iso_urb(d, 3, true, a, 4, 512, nullptr, 8, URB_ISO_START_ASAP, &ca);
    urb* ub = iso_urb(d, 3, true, b, 4, 512, nullptr, 8, 0, &cb);
    KT_ASSERT(ua && ub);
    init_completion(&ca.done);
    init_completion(&cb.done);
    KT_ASSERT(usb_submit_urb(ua, GFP_KERNEL) == 0);
    KT_ASSERT(usb_submit_urb(ub, GFP_KERNEL) == 0);
    start[0] = ua->start_frame;
    start[1] = ub->start_frame;
    KT_ASSERT(wait_for_completion_timeout(&ca.done, 1000) != 0);
    KT_ASSERT(wait_for_completion_timeout(&cb.done, 1000) != 0);
    KT_CHECK_EQ(ua->error_count + ub->error_count, 0);
    auto seq = [](const u8* p) { return (u32)(p[0] | p[1] << 8 | p[2] << 16 | (u32)p[3] << 24); };
    u32 first = seq(a);
    bool in_order = true;
    for (unsigned i = 0; i < 8; ++i) {
        urb* u = i < 4 ? ua : ub;
        const u8* p = (i < 4 ? a : b) + 512 * (i % 4);
        in_order &= u->iso_frame_desc[i % 4].actual_length == 512 && seq(p) == first + i;
        in_order &= p[300] == (u8)(first + i + 300);
    }
    KT_CHECK(in_order);
    usb_free_urb(ua);
    usb_free_urb(ub);
    kfree(a);
    kfree(b);
}

// The completion of a 4-packet URB on endpoint 0x81 waits `delay_us`, then
// submits `n` packets of `maxp` that were due right after it: without
// URB_ISO_START_ASAP the leading packets missed meanwhile (between `lo` and
// `hi` of them) come back -18 and count as errors; with it none is missed.
void late_resubmission(ktest* kt, usb_device* d, unsigned n, unsigned maxp, unsigned delay_us, int lo, int hi) {
    u8* buf = (u8*)kzalloc(n * maxp, GFP_KERNEL);
    KT_ASSERT(buf);
    static const unsigned flags[2] = {0, URB_ISO_START_ASAP};
    for (unsigned f : flags) {
        iso_ctx c, c2;
        urb* u = iso_urb(d, 1, true, buf, 4, maxp, nullptr, 1, URB_ISO_START_ASAP, &c);
        urb* late = iso_urb(d, 1, true, buf, n, maxp, nullptr, 1, f, &c2);
        KT_ASSERT(u && late);
        init_completion(&c2.done);
        c.next = late;
        c.delay_us = delay_us;
        KT_ASSERT(run(u, &c));
        KT_CHECK_EQ(c.next_rc, 0);
        KT_ASSERT(wait_for_completion_timeout(&c2.done, 1000) != 0);
        KT_CHECK_EQ(c2.status, 0);
        int missed = 0;
        bool shape = true;
        for (int i = 0; i < (int)n; ++i) {
            int s = late->iso_frame_desc[i].status;
            if (s == -EXDEV) ++missed;
            shape &= s == 0 || (s == -EXDEV && i == missed - 1);
        }
        KT_CHECK(shape);
        KT_CHECK_EQ(late->error_count, missed);
        if (f) {
            KT_CHECK_EQ(missed, 0);
        } else {
            KT_CHECK(missed >= lo && missed <= hi);
        }
        usb_free_urb(u);
        usb_free_urb(late);
    }
    kfree(buf);
}

}  // namespace

KTEST(manual_ehci_iso, out_packets_loop_back_through_in_packets) {
    usb_device* d = iso_device();
    KT_ASSERT(d);
    // Packets of every shape: empty, one byte, full, crossing pages (the
    // buffer starts 0xf00 into a page).
    static const unsigned lens[8] = {100, 512, 0, 37, 512, 1, 300, 512};
    loop_back(kt, d, lens, 8, 512);
    usb_put_dev(d);
}

KTEST(manual_ehci_iso, high_bandwidth_stream_continues_across_urbs) {
    usb_device* d = iso_device();
    KT_ASSERT(d);
    // Endpoint 0x83: two 512-byte packets per microframe, every 1 ms
    // (interval 8 microframes).  Two URBs queued back to back: the second
    // starts where the first ends and the sequence has no gap.
    u8* a = (u8*)kzalloc(8 * 1024, GFP_KERNEL);
    u8* b = (u8*)kzalloc(8 * 1024, GFP_KERNEL);
    KT_ASSERT(a && b);
    iso_ctx ca, cb;
    urb* ua = iso_urb(d, 3, true, a, 8, 1024, nullptr, 8, URB_ISO_START_ASAP, &ca);
    urb* ub = iso_urb(d, 3, true, b, 8, 1024, nullptr, 8, 0, &cb);
    KT_ASSERT(ua && ub);
    init_completion(&ca.done);
    init_completion(&cb.done);
    KT_ASSERT(usb_submit_urb(ua, GFP_KERNEL) == 0);
    KT_ASSERT(usb_submit_urb(ub, GFP_KERNEL) == 0);
    KT_ASSERT(wait_for_completion_timeout(&ca.done, 1000) != 0);
    KT_ASSERT(wait_for_completion_timeout(&cb.done, 1000) != 0);
    KT_CHECK_EQ(ub->start_frame, (ua->start_frame + 64) % 8192);
    KT_CHECK_EQ(ua->error_count + ub->error_count, 0);
    auto seq = [](const u8* p) { return (u32)(p[0] | p[1] << 8 | p[2] << 16 | (u32)p[3] << 24); };
    u32 first = seq(a);
    bool in_order = true;
    for (unsigned i = 0; i < 16; ++i) {
        urb* u = i < 8 ? ua : ub;
        const u8* p = (i < 8 ? a : b) + 1024 * (i % 8);
        in_order &= u->iso_frame_desc[i % 8].actual_length == 1024;
        in_order &= seq(p) == first + 2 * i && seq(p + 512) == first + 2 * i + 1;
        in_order &= p[600] == (u8)(first + 2 * i + 1 + 88);
    }
    KT_CHECK(in_order);
    usb_free_urb(ua);
    usb_free_urb(ub);
    kfree(a);
    kfree(b);
    usb_put_dev(d);
}

KTEST(manual_ehci_iso, late_urb_skips_its_missed_packets_unless_asap) {
    usb_device* d = iso_device();
    KT_ASSERT(d);
    // 64 packets of one microframe each, 3 ms (24 microframes) late.
    late_resubmission(kt, d, 64, 512, 3000, 20, 40);
    usb_put_dev(d);
}

KTEST(manual_ehci_iso, scheduler_refusals_and_bandwidth) {
    usb_device* d = ktest_usb_wait("1-1", 5000);
    KT_ASSERT(d);
    ehci_ctrl* e = ehci_of(d);
    // A fresh setting: no stream has reserved anything.
    KT_ASSERT(usb_set_interface(d, 0, 0) == 0);
    KT_ASSERT(usb_set_interface(d, 0, 1) == 0);
    u8* buf = (u8*)kzalloc(4096, GFP_KERNEL);
    KT_ASSERT(buf);
    iso_ctx c;
    urb* u = iso_urb(d, 1, true, buf, 2, 512, nullptr, 1, URB_ISO_START_ASAP, &c);
    KT_ASSERT(u && run(u, &c));
    usb_free_urb(u);
    // The loopback IN stream, period 1 microframe, takes 11 us of every
    // microframe; an URB of another interval is refused.
    KT_CHECK_EQ(e->bandwidth[0], 11);
    KT_CHECK_EQ(e->bandwidth[63], 11);
    u = iso_urb(d, 1, true, buf, 2, 512, nullptr, 2, URB_ISO_START_ASAP, &c);
    KT_CHECK_EQ(usb_submit_urb(u, GFP_KERNEL), -EINVAL);
    usb_free_urb(u);
    // With 25 us left for periodic transfers the 21 us of the counting
    // endpoint fit no microframe.
    unsigned saved = e->uframe_periodic_max;
    e->uframe_periodic_max = 25;
    u = iso_urb(d, 3, true, buf, 2, 1024, nullptr, 8, URB_ISO_START_ASAP, &c);
    KT_CHECK_EQ(usb_submit_urb(u, GFP_KERNEL), -ENOSPC);
    e->uframe_periodic_max = saved;
    KT_ASSERT(run(u, &c));
    KT_CHECK_EQ(c.status, 0);
    usb_free_urb(u);
    unsigned sum = 0;
    for (unsigned m = 0; m < 64; ++m) sum += e->bandwidth[m];
    KT_CHECK_EQ(sum, 64u * 11 + 8 * 21);
    // Leaving the streaming setting drops the streams and their bandwidth.
    KT_CHECK_EQ(usb_set_interface(d, 0, 0), 0);
    sum = 0;
    for (unsigned m = 0; m < 64; ++m) sum += e->bandwidth[m];
    KT_CHECK_EQ(sum, 0u);
    KT_CHECK_EQ(bus_to_hcd(d->bus)->self.bandwidth_isoc_reqs, 0);
    KT_CHECK_EQ(bus_to_hcd(d->bus)->self.bandwidth_allocated, 0);
    kfree(buf);
    usb_put_dev(d);
}

// --- OHCI ---------------------------------------------------------------------------------------

KTEST(manual_ohci_iso, out_packets_loop_back_through_in_packets) {
    usb_device* d = iso_device("2-2");
    KT_ASSERT(d);
    KT_CHECK_EQ(d->speed, USB_SPEED_FULL);
    static const unsigned lens[6] = {100, 256, 0, 37, 1, 200};
    loop_back(kt, d, lens, 6, 256);
    usb_put_dev(d);
}

KTEST(manual_ohci_iso, late_urb_skips_its_missed_packets_unless_asap) {
    usb_device* d = iso_device("2-2");
    KT_ASSERT(d);
    // 16 packets of one frame each, 3 ms late.
    late_resubmission(kt, d, 16, 256, 3000, 2, 7);
    usb_put_dev(d);
}

KTEST(manual_ohci_iso, stream_keeps_its_branch_across_urbs) {
    usb_device* d = iso_device("2-2");
    KT_ASSERT(d);
    // The frames are on the ED's branch, the second URB 32 frames later.
    int start[2];
    counting_pair(kt, d, start);
    auto* ed = (ohci_ed*)d->ep_in[3]->hcpriv;
    KT_ASSERT(ed);
    KT_CHECK_EQ((unsigned)start[0] % 8, (unsigned)ed->branch);
    KT_CHECK_EQ(start[1], (start[0] + 32) & 0xffff);
    usb_put_dev(d);
}

// Full-speed streams through the high-speed hub's transaction translator:
// the isochronous device on port 4 of the hub (the boot of the translator
// cases, tests/harness/CMakeLists.txt), served by siTDs.
KTEST(manual_ehci_sitd, out_packets_loop_back_through_in_packets) {
    usb_device* d = iso_device("1-1.4");
    KT_ASSERT(d);
    KT_CHECK_EQ(d->speed, USB_SPEED_FULL);
    KT_ASSERT(d->tt != nullptr);
    // 188 bytes fit one start split, 189 need two.
    static const unsigned lens[6] = {100, 256, 0, 37, 188, 189};
    loop_back(kt, d, lens, 6, 256);
    // The streams keep their slots: start and complete splits in the
    // frame, and the translator's time in every frame of the window.
    usb_endpoint_rec* ep = d->ep_in[1];
    KT_ASSERT(ep && ep->hcpriv);
    auto* st = (ehci_stream*)ep->hcpriv;
    KT_CHECK(!st->highspeed);
    KT_CHECK_EQ(st->period, 8u);
    unsigned smask = st->splits & 0xff, cmask = st->splits >> 8;
    KT_CHECK_EQ(__builtin_popcount(smask), 1);
    unsigned uf = (unsigned)__builtin_ctz(smask);
    KT_CHECK(uf < 6);
    KT_CHECK_EQ(cmask, (0xfu << (uf + 2)) & 0xff);  // two 188-byte transfers: four complete splits
    KT_ASSERT(st->ps.tt != nullptr);
    KT_CHECK(st->ps.tt->utt == d->tt);
    auto* out = (ehci_stream*)d->ep_out[2]->hcpriv;
    KT_ASSERT(out);
    KT_CHECK_EQ(out->splits >> 8, 0u);  // OUT: start splits only
    KT_CHECK_EQ(__builtin_popcount(out->splits & 0xff), 2);
    for (unsigned f = 0; f < 8; ++f) KT_CHECK_EQ(st->ps.tt->bandwidth[f], st->ps.tt_usecs + out->ps.tt_usecs);
    usb_put_dev(d);
}

KTEST(manual_ehci_sitd, late_urb_skips_its_missed_packets_unless_asap) {
    usb_device* d = iso_device("1-1.4");
    KT_ASSERT(d);
    late_resubmission(kt, d, 16, 256, 3000, 2, 7);
    usb_put_dev(d);
}

KTEST(manual_ehci_sitd, counting_stream_every_eight_frames_then_released) {
    usb_device* d = iso_device("1-1.4");
    KT_ASSERT(d);
    int start[2];
    counting_pair(kt, d, start);
    KT_CHECK_EQ(start[1], (start[0] + 32) & 1023);
    // A different interval on the same stream is refused.
    u8* a = (u8*)kzalloc(4 * 512, GFP_KERNEL);
    KT_ASSERT(a);
    iso_ctx cc;
    urb* uc = iso_urb(d, 3, true, a, 4, 512, nullptr, 4, URB_ISO_START_ASAP, &cc);
    KT_ASSERT(uc);
    KT_CHECK_EQ(usb_submit_urb(uc, GFP_KERNEL), -EINVAL);
    usb_free_urb(uc);
    kfree(a);
    // Leaving the setting drops the streams: their translator goes too.
    ehci_ctrl* e = ehci_of(d);
    KT_CHECK_EQ(usb_set_interface(d, 0, 0), 0);
    KT_CHECK(list_empty(&e->tt_list));
    usb_put_dev(d);
}
