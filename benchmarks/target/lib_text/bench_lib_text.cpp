// Guest instructions per call of vsnprintf on a typical log line and of
// kstrtoul on a decimal string.  Each measured loop sits between two
// calls of bench_mark(); scripts/bench-target counts the instructions
// executed between consecutive marks and divides by the iterations.
#define KERNEL_SHIMS_IMPL
#include <orvex/notifier.h>

#include "kernel_shims.h"

#include <orvex/kstrtox.h>
#include <orvex/sprintf.h>

extern "C" __attribute__((noinline)) void bench_mark(int phase) { __asm__ volatile("" : : "r"(phase) : "memory"); }

namespace {
constexpr int iterations = 200;
char line[160];
volatile unsigned long sink;
}  // namespace

TEST(bench, lib_text) {
    // The pointer hash key is ready, as after boot.
    vsprintf_hash_pointers_init();
    shim::random_seeded = true;
    for (notifier_entry* r = shim::random_waiters; r; r = r->next) r->notifier_call(r, 0, nullptr);
    void* dev = (void*)0xc0a81234;
    snprintf(line, sizeof(line), "%s: link up, speed %d Mbps, queue %u at %p\n", "eth0", 100, 3u, dev);
    tap_diag("sample: %s", line);

    bench_mark(1);
    for (int i = 0; i < iterations; ++i)
        snprintf(line, sizeof(line), "%s: link up, speed %d Mbps, queue %u at %p\n", "eth0", 100, 3u, dev);
    bench_mark(2);
    unsigned long v = 0;
    for (int i = 0; i < iterations; ++i) {
        _kstrtoul("123456789", 10, &v);
        sink = v;
    }
    bench_mark(3);
    for (int i = 0; i < iterations; ++i)
        snprintf(line, sizeof(line), "%s: link up, speed %d Mbps, queue %u at %px\n", "eth0", 100, 3u, dev);
    bench_mark(4);
    CHECK_EQ(v, 123456789ul);
}
