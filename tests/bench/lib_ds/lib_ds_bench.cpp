// Maple tree and XArray store/lookup cost at 10^3, 10^4 and 10^5 entries.
// Run: qemu-ppc-static -cpu 750cl build/target/tbench-lib_ds
// Time is read from the time base; a loop of known length converts it into
// an estimate of guest instructions per operation.
#include <orvex/maple_tree.h>
#include <orvex/xarray.h>

#include "libshim/lib_shims.h"
#include <orvex/utility.h>

namespace {

inline u64 timebase() {
    u32 hi, lo, hi2;
    do {
        __asm__ volatile("mftbu %0; mftb %1; mftbu %2" : "=r"(hi), "=r"(lo), "=r"(hi2));
    } while (hi != hi2);
    return ((u64)hi << 32) | lo;
}

// Time-base ticks per 1000 guest instructions, from a loop of 4 per turn.
u64 ticks_per_kinsn_once() {
    u32 n = 20000000, x = 0;
    u64 t0 = timebase();
    __asm__ volatile(
        "mtctr %1\n"
        "1: addi %0,%0,1\n"
        "   addi %0,%0,1\n"
        "   addi %0,%0,1\n"
        "   bdnz 1b\n"
        : "+r"(x)
        : "r"(n)
        : "ctr");
    u64 t1 = timebase();
    return (t1 - t0) * 1000 / (4ull * n);
}

u64 ticks_per_kinsn() {
    u64 best = ~0ull;
    for (int i = 0; i < 5; ++i) {
        u64 t = ticks_per_kinsn_once();
        if (t < best) best = t;
    }
    return best;
}

// Lookups are repeated so every size runs about the same number of them.
constexpr u32 kLookups = 300000;

u32 scramble(u32 i, u32 n) { return (u32)(((u64)i * 2654435761u) % n); }
void* ptr(u32 i) { return (void*)(0x40000000ul + ((unsigned long)i << 2)); }

struct result {
    u64 store, load;  // estimated guest instructions per operation
};
inline u64 per_op(u64 ticks, u32 n, u64 tpk) { return tpk ? ticks * 1000 / tpk / n : 0; }

result bench_maple(u32 n, u64 tpk) {
    maple_tree mt;
    mt_init_flags(&mt, 0);
    u64 t0 = timebase();
    for (u32 i = 0; i < n; ++i) {
        u32 k = scramble(i, n);  // a permutation of 0..n-1 when n is not a multiple of the factor's divisors
        mtree_store_at(&mt, k * 4, ptr(k), GFP_KERNEL);
    }
    u64 t1 = timebase();
    u32 misses = 0;
    for (u32 i = 0; i < kLookups; ++i) {
        u32 k = scramble(i * 7 + 3, n);
        if (mtree_load(&mt, k * 4) != ptr(k)) ++misses;
    }
    u64 t2 = timebase();
    if (misses) tap_diag("maple: %u lookups missed", misses);
    mtree_clear(&mt);
    return {per_op(t1 - t0, n, tpk), per_op(t2 - t1, kLookups, tpk)};
}

result bench_xarray(u32 n, u64 tpk) {
    DEFINE_XARRAY(xa);
    u64 t0 = timebase();
    for (u32 i = 0; i < n; ++i) {
        u32 k = scramble(i, n);
        xa_store(&xa, k * 4, ptr(k), GFP_KERNEL);
    }
    u64 t1 = timebase();
    u32 misses = 0;
    for (u32 i = 0; i < kLookups; ++i) {
        u32 k = scramble(i * 7 + 3, n);
        if (xa_load(&xa, k * 4) != ptr(k)) ++misses;
    }
    u64 t2 = timebase();
    if (misses) tap_diag("xarray: %u lookups missed", misses);
    xa_destroy(&xa);
    shim::grace_period();
    return {per_op(t1 - t0, n, tpk), per_op(t2 - t1, kLookups, tpk)};
}

}  // namespace

TEST(bench, maple_and_xarray) {
    radix_tree_init();
    maple_tree_init();
    shim::rcu_immediate = true;
    u64 tpk = ticks_per_kinsn();
    tap_diag("time-base ticks per 1000 guest instructions (calibration loop): %u", (unsigned)tpk);
    tap_diag("entries: maple store, maple load, xarray store, xarray load");
    bench_maple(1000, tpk);  // warm the translation cache
    bench_xarray(1000, tpk);
    for (u32 n : {1000u, 10000u, 100000u}) {
        result m = bench_maple(n, tpk);
        result x = bench_xarray(n, tpk);
        tap_diag("%u: %u %u %u %u", n, (unsigned)m.store, (unsigned)m.load, (unsigned)x.store, (unsigned)x.load);
    }
    tap_diag("(estimated guest instructions per operation)");
}
