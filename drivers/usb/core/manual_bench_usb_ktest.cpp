// Guest figures of USB on the console model, with the loopback test
// device on port 1, measured with the time base (12 core cycles per tick;
// the processor idles while the controller works, so time covers both):
// bulk loopback throughput with 512-byte and 64 KiB URBs, the time and the
// submission instructions of one URB from submission to giveback, and a
// bounced (MEM1) against an unbounced (MEM2) 4 KiB IN transfer.
// Run by hand:
//   WIISIM_KTEST_OPTS="--usb-device test@1" ktest.py boot WIISIM BOOTPACK LOG manual_bench_usb
#include <asm/time.h>
#include <orvex/completion.h>
#include <orvex/ktest.h>
#include <orvex/string.h>

#include "usb_internal.h"
#include "usb_ktest_util.h"

namespace {

struct bench_ctx {
    completion done;
    unsigned long tb_done;
};

void bench_done(urb* u) {
    auto* c = (bench_ctx*)u->context;
    c->tb_done = get_tbl();
    complete(&c->done);
}

// One URB: ticks spent in usb_submit_urb, and ticks until its completion ran.
bool one_urb(usb_device* d, unsigned pipe, void* buf, unsigned len, unsigned long* submit, unsigned long* total) {
    urb* u = usb_alloc_urb(0, GFP_KERNEL);
    bench_ctx c;
    init_completion(&c.done);
    usb_fill_bulk_urb(u, d, pipe, buf, len, bench_done, &c);
    unsigned long t0 = get_tbl();
    int rc = usb_submit_urb(u, GFP_KERNEL);
    unsigned long t1 = get_tbl();
    if (!rc) wait_for_completion(&c.done);
    *submit = t1 - t0;
    *total = c.tb_done - t0;
    bool ok = !rc && u->status == 0;
    usb_free_urb(u);
    return ok;
}

// ticks -> microseconds at 60.75 MHz
unsigned long us(unsigned long ticks) { return ticks * 4 / 243; }

}  // namespace

KTEST(manual_bench_usb, loopback_throughput) {
    usb_device* d = ktest_usb_loopback("1-1", 3000);
    KT_ASSERT(d);
    void* out = ktest_usb_pages(true);
    void* in = ktest_usb_pages(true);
    KT_ASSERT(out && in);
    static const unsigned sizes[] = {512, 65536};
    for (unsigned size : sizes) {
        unsigned rounds = size == 512 ? 200 : 20;
        unsigned long t0 = get_tbl();
        for (unsigned i = 0; i < rounds; ++i) {
            unsigned actual;
            KT_CHECK_EQ(ktest_usb_bulk(d, usb_sndbulkpipe(d, 2), out, size, 0, &actual), 0);
            KT_CHECK_EQ(ktest_usb_bulk(d, usb_rcvbulkpipe(d, 1), in, size, 0, &actual), 0);
        }
        unsigned long ticks = get_tbl() - t0;
        unsigned long bytes = 2ul * size * rounds;
        ktest_diag("bulk loopback, %u-byte URBs: %lu bytes in %lu us of guest time (%lu KB/s)", size, bytes,
                   us(ticks), us(ticks) ? bytes * 1000 / us(ticks) : 0);
    }
    ktest_usb_pages_free(out);
    ktest_usb_pages_free(in);
    usb_put_dev(d);
}

KTEST(manual_bench_usb, urb_submission_to_giveback) {
    usb_device* d = ktest_usb_wait("1-1", 3000);
    KT_ASSERT(d);
    void* buf = ktest_usb_pages(true);
    unsigned long submit = 0, total = 0, s, t;
    for (int i = 0; i < 50; ++i) {
        KT_CHECK(one_urb(d, usb_sndbulkpipe(d, 2), buf, 512, &s, &t));
        submit += s;
        total += t;
        unsigned actual;
        ktest_usb_bulk(d, usb_rcvbulkpipe(d, 1), buf, 512, 0, &actual);
    }
    ktest_diag("512-byte bulk OUT URB: %lu instructions in usb_submit_urb, %lu us from submission to giveback",
               submit * 12 / 50, us(total / 50));
    ktest_usb_pages_free(buf);
    usb_put_dev(d);
}

KTEST(manual_bench_usb, bounced_against_unbounced_4k_in) {
    usb_device* d = ktest_usb_wait("1-1", 3000);
    KT_ASSERT(d);
    void* mem1 = ktest_usb_pages(false);
    void* mem2 = ktest_usb_pages(true);
    KT_ASSERT(mem1 && mem2);
    for (int which = 0; which < 2; ++which) {
        unsigned long submit = 0, total = 0, s, t;
        for (int i = 0; i < 20; ++i) {
            unsigned actual;
            ktest_usb_bulk(d, usb_sndbulkpipe(d, 2), mem2, 4096, 0, &actual);
            KT_CHECK(one_urb(d, usb_rcvbulkpipe(d, 1), which ? mem2 : mem1, 4096, &s, &t));
            submit += s;
            total += t;
        }
        ktest_diag("4 KiB bulk IN into %s: %lu instructions in usb_submit_urb, %lu us to giveback", which ? "MEM2 (not bounced)" : "MEM1 (bounced)",
                   submit * 12 / 20, us(total / 20));
    }
    ktest_usb_pages_free(mem1);
    ktest_usb_pages_free(mem2);
    usb_put_dev(d);
}
