// The checks of a URB submission, cancellation of idle URBs and anchors,
// on the USB boot's test devices: the high-speed one on EHCI port 1 (1-1)
// and the full-speed one handed to the first OHCI controller (2-2).
#include <orvex/completion.h>
#include <orvex/delay.h>
#include <orvex/errno.h>
#include <orvex/ktest.h>
#include <orvex/scatterlist.h>
#include <orvex/slab.h>
#include <orvex/string.h>

#include "../../../tests/ktest/log_watch.h"
#include "usb_ktest_util.h"

namespace {

// The loopback devices on EHCI and on OHCI.
const char* const kBoth[] = {"1-1", "2-2"};
const bool kBulkThenInterrupt[] = {false, true};

void ignore(urb*) {}

struct waited {
    completion done;
};

void wake(urb* u) { complete(&((waited*)u->context)->done); }

// Submits `u` (its completion and context set here) and waits for it.
int submit_and_wait(urb* u) {
    waited w;
    init_completion(&w.done);
    u->complete = wake;
    u->context = &w;
    int rc = usb_submit_urb(u, GFP_KERNEL);
    if (rc) return rc;
    if (!wait_for_completion_timeout(&w.done, 5000)) {
        usb_kill_urb(u);
        return -ETIMEDOUT;
    }
    return u->status;
}

}  // namespace

// Interrupt intervals by speed: refused out of range, otherwise cut to a
// power of two within the speed's limit.
KTEST(manual_usb_urb, periodic_intervals_by_speed) {
    usb_device* hs = ktest_usb_wait("1-1", 3000);
    usb_device* fs = ktest_usb_wait("2-2", 5000);
    KT_ASSERT(hs && fs);
    const struct {
        usb_device* dev;
        int interval, rc, after;
    } cases[] = {
        {fs, 300, -EINVAL, 300}, {fs, 0, -EINVAL, 0}, {fs, 200, 0, 128}, {fs, 10, 0, 8},
        {hs, 3, 0, 2},           {hs, 9000, 0, 8192}, {hs, -1, -EINVAL, -1},
    };
    u8* buf = (u8*)kzalloc(64, GFP_KERNEL);
    urb* u = usb_alloc_urb(0, GFP_KERNEL);
    KT_ASSERT(buf && u);
    for (const auto& c : cases) {
        usb_fill_int_urb(u, c.dev, usb_rcvintpipe(c.dev, 4), buf, 64, ignore, nullptr, c.interval);
        KT_CHECK_EQ(usb_submit_urb(u, GFP_KERNEL), c.rc);
        KT_CHECK_EQ(u->interval, c.after);
        usb_kill_urb(u);
    }
    usb_free_urb(u);
    kfree(buf);
    usb_put_dev(fs);
    usb_put_dev(hs);
}

// Odd requests that are warned about and still carried out; idle URBs
// cancel at once.
KTEST(manual_usb_urb, warned_requests_and_idle_cancels) {
    usb_device* d = ktest_usb_loopback("1-1", 3000);
    KT_ASSERT(d);
    u8* buf = (u8*)kzalloc(64, GFP_KERNEL);
    auto* setup = (usb_ctrlrequest*)kzalloc(sizeof(usb_ctrlrequest), GFP_KERNEL);
    urb* u = usb_alloc_urb(0, GFP_KERNEL);
    KT_ASSERT(buf && setup && u);
    // Never submitted: a kill returns, an unlink says the URB is not in use.
    usb_fill_bulk_urb(u, d, usb_rcvbulkpipe(d, 1), buf, 64, ignore, nullptr);
    usb_kill_urb(u);
    KT_CHECK_EQ(usb_unlink_urb(u), -EIDRM);
    // Pending: a second unlink finds the first one running.
    KT_CHECK_EQ(usb_submit_urb(u, GFP_KERNEL), 0);
    KT_CHECK_EQ(usb_unlink_urb(u), -EINPROGRESS);
    KT_CHECK_EQ(usb_unlink_urb(u), -EBUSY);
    usb_kill_urb(u);
    KT_CHECK_EQ(u->status, -ECONNRESET);
    // A bulk OUT with the isochronous start flag: warned, sent, flag kept.
    ktest_log::log_watch log;
    memset(buf, 0x5a, 10);
    usb_fill_bulk_urb(u, d, usb_sndbulkpipe(d, 2), buf, 10, ignore, nullptr);
    u->transfer_flags = URB_ISO_START_ASAP;
    KT_CHECK_EQ(submit_and_wait(u), 0);
    KT_CHECK(u->transfer_flags & URB_ISO_START_ASAP);
    KT_CHECK_EQ(log.count("BOGUS urb flags, 2 --> 0"), 1);
    // Completed: no longer in use either.
    KT_CHECK_EQ(usb_unlink_urb(u), -EIDRM);
    unsigned actual = 0;
    KT_CHECK_EQ(ktest_usb_bulk(d, usb_rcvbulkpipe(d, 1), buf + 16, 64, 0, &actual), 0);
    KT_CHECK_EQ(actual, 10u);
    // A vendor OUT request on an IN control pipe goes out as OUT.
    setup->bRequestType = 0x40;
    setup->bRequest = 1;
    usb_fill_control_urb(u, d, usb_rcvctrlpipe(d, 0), (u8*)setup, nullptr, 0, ignore, nullptr);
    KT_CHECK_EQ(submit_and_wait(u), 0);
    KT_CHECK(!(u->transfer_flags & URB_IS_IN));
    usb_free_urb(u);
    kfree(setup);
    kfree(buf);
    usb_put_dev(d);
}

namespace {
struct anchor_order {
    int seen[3];
    int statuses[3];
    int n;
};
struct anchored_urb {
    anchor_order* order;
    int index;
};
void record(urb* u) {
    auto* a = (anchored_urb*)u->context;
    a->order->statuses[a->order->n] = u->status;
    a->order->seen[a->order->n++] = a->index;
}

// The loopback device of that name with its queue emptied (and a
// reference), or null.
usb_device* emptied_loopback(const char* name) {
    usb_device* d = ktest_usb_wait(name, 5000);
    if (!d) return nullptr;
    ktest_diag("device %s", name);
    ktest_usb_loopback_flush(d);
    return d;
}

// Submits `n` reads of the loopback's bulk IN endpoint into buf, `step`
// bytes apart, of `first` bytes and then `len` each; each records its
// status into `order` as index i.  False when one could not be made.
bool submit_reads(usb_device* d, urb** urbs, anchored_urb* ctx, anchor_order* order, int n, u8* buf, unsigned step,
                  unsigned first, unsigned len) {
    for (int i = 0; i < n; ++i) urbs[i] = nullptr;
    for (int i = 0; i < n; ++i) {
        urbs[i] = usb_alloc_urb(0, GFP_KERNEL);
        if (!urbs[i]) return false;
        ctx[i] = {order, i};
        usb_fill_bulk_urb(urbs[i], d, usb_rcvbulkpipe(d, 1), buf + step * i, i ? len : first, record, &ctx[i]);
        if (usb_submit_urb(urbs[i], GFP_KERNEL)) return false;
    }
    return true;
}

void kill_and_free(urb** urbs, int n) {
    for (int i = 0; i < n; ++i) {
        usb_kill_urb(urbs[i]);
        usb_free_urb(urbs[i]);
    }
}
}  // namespace

// Three reads waiting on the empty loopback, on either controller: killing
// the anchor cancels the newest first (each kill waits for its URB) and
// leaves it empty; flushing the endpoint gives all three back with -108
// before it returns (in the controller's order).  The endpoint goes on.
KTEST(manual_usb_urb, anchor_kill_and_endpoint_flush) {
    for (const char* name : kBoth) {
        usb_device* d = emptied_loopback(name);
        KT_ASSERT(d);
        usb_urb_anchor anchor;
        init_usb_anchor(&anchor);
        anchor_order order = {};
        anchored_urb ctx[3];
        u8* buf = (u8*)kzalloc(3 * 512, GFP_KERNEL);
        KT_ASSERT(buf);
        for (int i = 0; i < 3; ++i) {
            urb* u = usb_alloc_urb(0, GFP_KERNEL);
            KT_ASSERT(u);
            ctx[i] = {&order, i};
            usb_fill_bulk_urb(u, d, usb_rcvbulkpipe(d, 1), buf + 512 * i, 512, record, &ctx[i]);
            usb_anchor_urb(u, &anchor);
            KT_CHECK_EQ(usb_submit_urb(u, GFP_KERNEL), 0);
            usb_free_urb(u);  // the anchor's reference keeps it
        }
        int live = atomic_read(&usb_live_urbs);
        usb_kill_anchored_urbs(&anchor);
        KT_CHECK(list_empty(&anchor.urb_list));
        KT_CHECK_EQ(order.n, 3);
        for (int i = 0; i < 3; ++i) {
            KT_CHECK_EQ(order.seen[i], 2 - i);
            KT_CHECK_EQ(order.statuses[i], -ENOENT);
        }
        // The giveback drops its own reference after it wakes the killer.
        for (int t = 0; t < 100 && atomic_read(&usb_live_urbs) != live - 3; ++t) msleep(1);
        KT_CHECK_EQ(atomic_read(&usb_live_urbs), live - 3);
        order = {};
        urb* urbs[3];
        KT_ASSERT(submit_reads(d, urbs, ctx, &order, 3, buf, 512, 512, 512));
        usb_host_flush_endpoint(d, d->ep_in[1]);
        KT_CHECK(list_empty(&d->ep_in[1]->urb_list));
        KT_CHECK_EQ(order.n, 3);
        for (int i = 0; i < 3; ++i) {
            KT_CHECK_EQ(order.statuses[i], -ESHUTDOWN);
            usb_free_urb(urbs[i]);
        }
        unsigned actual = 0;
        memset(buf, 0x71, 7);
        KT_CHECK_EQ(ktest_usb_bulk(d, usb_sndbulkpipe(d, 2), buf, 7, 0, &actual), 0);
        KT_CHECK_EQ(ktest_usb_bulk(d, usb_rcvbulkpipe(d, 1), buf + 512, 512, 0, &actual), 0);
        KT_CHECK_EQ(actual, 7u);
        kfree(buf);
        usb_put_dev(d);
    }
}

// On a controller that carries scatterlists (OHCI), only the last entry
// may end inside a packet.
KTEST(manual_usb_urb, scatterlist_entries_are_whole_packets) {
    usb_device* d = ktest_usb_wait("2-2", 5000);
    KT_ASSERT(d);
    KT_ASSERT(d->bus->sg_tablesize > 0);
    ktest_usb_loopback_flush(d);
    u8* buf = (u8*)kmalloc(256, GFP_KERNEL);
    u8* back = (u8*)kzalloc(256, GFP_KERNEL);
    urb* u = usb_alloc_urb(0, GFP_KERNEL);
    KT_ASSERT(buf && back && u);
    for (int i = 0; i < 256; ++i) buf[i] = (u8)(i * 7 + 1);
    scatterlist sg[2];
    const struct {
        unsigned first, second;
        int rc;
    } cases[] = {{100, 28, -EINVAL}, {64, 36, 0}};
    for (const auto& c : cases) {
        sg_init_table(sg, 2);
        sg_set_buf(&sg[0], buf, c.first);
        sg_set_buf(&sg[1], buf + c.first, c.second);
        usb_fill_bulk_urb(u, d, usb_sndbulkpipe(d, 2), nullptr, c.first + c.second, ignore, nullptr);
        u->sg = sg;
        u->num_sgs = 2;
        KT_CHECK_EQ(submit_and_wait(u), c.rc);
    }
    unsigned actual = 0;
    KT_CHECK_EQ(ktest_usb_bulk(d, usb_rcvbulkpipe(d, 1), back, 256, 0, &actual), 0);
    KT_CHECK_EQ(actual, 100u);  // one full packet and a short one
    KT_CHECK(memcmp(back, buf, 100) == 0);
    usb_free_urb(u);
    kfree(back);
    kfree(buf);
    usb_put_dev(d);
}

namespace {
struct chained {
    completion done[2];
    urb* other;
    int statuses[2];
    unsigned lengths[2];
    int unlink_rc;
};
void first_done(urb* u) {
    auto* c = (chained*)u->context;
    c->statuses[0] = u->status;
    c->lengths[0] = u->actual_length;
    c->unlink_rc = usb_unlink_urb(c->other);
    complete(&c->done[0]);
}
void second_done(urb* u) {
    auto* c = (chained*)u->context;
    c->statuses[1] = u->status;
    c->lengths[1] = u->actual_length;
    complete(&c->done[1]);
}
}  // namespace

// A completion that unlinks the next read of its own endpoint, bulk and
// interrupt, on either controller: the read comes back unlinked once the
// controller has let go of it, and the endpoint goes on working.  The
// interrupt endpoint sends an 8-byte report every millisecond; the bulk
// one a full packet written to the loopback.
KTEST(manual_usb_urb, unlink_from_a_completion_of_the_same_endpoint) {
    for (const char* name : kBoth) {
        for (bool interrupt : kBulkThenInterrupt) {
            usb_device* d = ktest_usb_wait(name, 5000);
            KT_ASSERT(d);
            ktest_diag("device %s, %s", name, interrupt ? "interrupt" : "bulk");
            ktest_usb_loopback_flush(d);
            unsigned ep = interrupt ? 4 : 1, pipe = interrupt ? usb_rcvintpipe(d, ep) : usb_rcvbulkpipe(d, ep);
            unsigned maxp = usb_endpoint_maxp(&d->ep_in[ep]->desc);
            int interval = d->ep_in[ep]->desc.bInterval;
            u8* buf = (u8*)kzalloc(3 * 512, GFP_KERNEL);
            urb* a = usb_alloc_urb(0, GFP_KERNEL);
            urb* b = usb_alloc_urb(0, GFP_KERNEL);
            KT_ASSERT(buf && a && b);
            chained c = {};
            init_completion(&c.done[0]);
            init_completion(&c.done[1]);
            c.other = b;
            usb_fill_int_urb(a, d, pipe, buf, maxp, first_done, &c, interval);
            usb_fill_int_urb(b, d, pipe, buf + 512, maxp, second_done, &c, interval);
            KT_CHECK_EQ(usb_submit_urb(a, GFP_KERNEL), 0);
            KT_CHECK_EQ(usb_submit_urb(b, GFP_KERNEL), 0);
            unsigned actual = 0;
            if (!interrupt) {
                memset(buf + 1024, 0x3c, maxp);
                KT_CHECK_EQ(ktest_usb_bulk(d, usb_sndbulkpipe(d, 2), buf + 1024, maxp, 0, &actual), 0);
            }
            bool both =
                wait_for_completion_timeout(&c.done[0], 2000) && wait_for_completion_timeout(&c.done[1], 2000);
            KT_CHECK(both);
            if (!both) {
                usb_kill_urb(b);
                usb_kill_urb(a);
            }
            KT_CHECK_EQ(c.statuses[0], 0);
            KT_CHECK_EQ(c.lengths[0], maxp);
            KT_CHECK_EQ(c.unlink_rc, -EINPROGRESS);
            KT_CHECK_EQ(c.statuses[1], -ECONNRESET);
            KT_CHECK_EQ(c.lengths[1], 0u);
            // And once more, undisturbed.
            a->complete = second_done;
            reinit_completion(&c.done[1]);
            KT_CHECK_EQ(usb_submit_urb(a, GFP_KERNEL), 0);
            if (!interrupt) KT_CHECK_EQ(ktest_usb_bulk(d, usb_sndbulkpipe(d, 2), buf + 1024, 5, 0, &actual), 0);
            bool again = wait_for_completion_timeout(&c.done[1], 2000);
            KT_CHECK(again);
            if (!again) usb_kill_urb(a);
            KT_CHECK_EQ(c.statuses[1], 0);
            KT_CHECK_EQ(c.lengths[1], interrupt ? maxp : 5u);
            usb_free_urb(b);
            usb_free_urb(a);
            kfree(buf);
            usb_put_dev(d);
        }
    }
}

// Three reads queued, the last unlinked while the first is the one the
// controller works on: the other two stay queued and complete in turn as
// data comes, on either controller.
KTEST(manual_usb_urb, unlink_behind_a_running_read_keeps_the_queue) {
    for (const char* name : kBoth) {
        usb_device* d = emptied_loopback(name);
        KT_ASSERT(d);
        unsigned maxp = usb_endpoint_maxp(&d->ep_in[1]->desc);
        u8* buf = (u8*)kzalloc(4 * 512, GFP_KERNEL);
        KT_ASSERT(buf);
        anchor_order order = {};
        anchored_urb ctx[3];
        urb* urbs[3];
        KT_ASSERT(submit_reads(d, urbs, ctx, &order, 3, buf, 512, maxp, maxp));
        msleep(20);  // the first read is in the controller's hands now
        KT_CHECK_EQ(usb_unlink_urb(urbs[2]), -EINPROGRESS);
        for (int t = 0; t < 200 && order.n < 1; ++t) msleep(5);
        KT_CHECK_EQ(order.n, 1);
        KT_CHECK_EQ(order.seen[0], 2);
        KT_CHECK_EQ(order.statuses[0], -ECONNRESET);
        unsigned actual = 0;
        for (int i = 0; i < 2; ++i) {
            memset(buf + 1536, 0x10 + i, maxp);
            KT_CHECK_EQ(ktest_usb_bulk(d, usb_sndbulkpipe(d, 2), buf + 1536, maxp, 0, &actual), 0);
            for (int t = 0; t < 200 && order.n < 2 + i; ++t) msleep(5);
            KT_CHECK_EQ(order.n, 2 + i);
            KT_CHECK_EQ(order.seen[1 + i], i);
            KT_CHECK_EQ(order.statuses[1 + i], 0);
            KT_CHECK_EQ(buf[512 * i], 0x10 + i);
        }
        kill_and_free(urbs, 3);
        kfree(buf);
        usb_put_dev(d);
    }
}

// A read unlinked half way (one of its two packets in) comes back with
// what it got; the read queued behind it gets the next data, on either
// controller.
KTEST(manual_usb_urb, unlink_of_a_read_half_done) {
    for (const char* name : kBoth) {
        usb_device* d = emptied_loopback(name);
        KT_ASSERT(d);
        unsigned maxp = usb_endpoint_maxp(&d->ep_in[1]->desc);
        u8* buf = (u8*)kzalloc(4 * 512, GFP_KERNEL);
        KT_ASSERT(buf);
        anchor_order order = {};
        anchored_urb ctx[2];
        urb* urbs[2];
        KT_ASSERT(submit_reads(d, urbs, ctx, &order, 2, buf, 1024, 2 * maxp, maxp));
        unsigned actual = 0;
        memset(buf + 1536, 0x5e, maxp);
        KT_CHECK_EQ(ktest_usb_bulk(d, usb_sndbulkpipe(d, 2), buf + 1536, maxp, 0, &actual), 0);
        msleep(20);  // the packet is in the first read
        KT_CHECK_EQ(order.n, 0);
        KT_CHECK_EQ(usb_unlink_urb(urbs[0]), -EINPROGRESS);
        for (int t = 0; t < 200 && order.n < 1; ++t) msleep(5);
        KT_CHECK_EQ(order.n, 1);
        KT_CHECK_EQ(order.statuses[0], -ECONNRESET);
        KT_CHECK_EQ(urbs[0]->actual_length, maxp);
        KT_CHECK(buf[0] == 0x5e && buf[maxp - 1] == 0x5e);
        memset(buf + 1536, 0x6f, 10);
        KT_CHECK_EQ(ktest_usb_bulk(d, usb_sndbulkpipe(d, 2), buf + 1536, 10, 0, &actual), 0);
        for (int t = 0; t < 200 && order.n < 2; ++t) msleep(5);
        KT_CHECK_EQ(order.n, 2);
        KT_CHECK_EQ(order.seen[1], 1);
        KT_CHECK_EQ(order.statuses[1], 0);
        KT_CHECK_EQ(urbs[1]->actual_length, 10u);
        KT_CHECK(buf[1024] == 0x6f && buf[1033] == 0x6f);
        kill_and_free(urbs, 2);
        kfree(buf);
        usb_put_dev(d);
    }
}

// A long read whose first transfer descriptor is done and second still
// running, with a read behind it that gets unlinked: the long read is not
// given back before its last descriptor is, and then once, with all its
// bytes.  Page-aligned MEM2 buffers: EHCI's qTDs take 20 KiB, OHCI's TDs
// 4 KiB.
KTEST(manual_usb_urb, unlink_behind_a_read_of_two_descriptors) {
    const struct {
        const char* name;
        unsigned first;
    } cases[] = {{"1-1", 20480}, {"2-2", 4096}};
    for (const auto& c : cases) {
        usb_device* d = emptied_loopback(c.name);
        KT_ASSERT(d);
        u8* big = (u8*)ktest_usb_pages(true);
        u8* out = (u8*)kmalloc(c.first, GFP_KERNEL);
        u8* small = (u8*)kzalloc(512, GFP_KERNEL);
        urb* a = usb_alloc_urb(0, GFP_KERNEL);
        urb* b = usb_alloc_urb(0, GFP_KERNEL);
        KT_ASSERT(big && out && small && a && b);
        anchor_order order = {};
        anchored_urb ctx[2] = {{&order, 0}, {&order, 1}};
        usb_fill_bulk_urb(a, d, usb_rcvbulkpipe(d, 1), big, 2 * c.first, record, &ctx[0]);
        usb_fill_bulk_urb(b, d, usb_rcvbulkpipe(d, 1), small, 512, record, &ctx[1]);
        KT_CHECK_EQ(usb_submit_urb(a, GFP_KERNEL), 0);
        KT_CHECK_EQ(usb_submit_urb(b, GFP_KERNEL), 0);
        for (unsigned i = 0; i < c.first; ++i) out[i] = (u8)(i * 3 + 1);
        unsigned actual = 0;
        KT_CHECK_EQ(ktest_usb_bulk(d, usb_sndbulkpipe(d, 2), out, c.first, 0, &actual), 0);
        msleep(20);
        KT_CHECK_EQ(order.n, 0);
        KT_CHECK_EQ(usb_unlink_urb(b), -EINPROGRESS);
        for (int t = 0; t < 200 && order.n < 1; ++t) msleep(5);
        KT_CHECK_EQ(order.n, 1);
        KT_CHECK_EQ(order.seen[0], 1);
        KT_CHECK_EQ(order.statuses[0], -ECONNRESET);
        KT_CHECK_EQ(ktest_usb_bulk(d, usb_sndbulkpipe(d, 2), out, 100, 0, &actual), 0);
        for (int t = 0; t < 200 && order.n < 2; ++t) msleep(5);
        msleep(20);
        KT_CHECK_EQ(order.n, 2);
        KT_CHECK_EQ(order.seen[1], 0);
        KT_CHECK_EQ(order.statuses[1], 0);
        KT_CHECK_EQ(a->actual_length, c.first + 100);
        KT_CHECK(memcmp(big, out, c.first) == 0 && memcmp(big + c.first, out, 100) == 0);
        usb_kill_urb(a);
        usb_kill_urb(b);
        usb_free_urb(b);
        usb_free_urb(a);
        kfree(small);
        kfree(out);
        ktest_usb_pages_free(big);
        usb_put_dev(d);
    }
}
