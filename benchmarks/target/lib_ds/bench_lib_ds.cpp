// Maple tree and XArray: stores and lookups at 10^3, 10^4 and 10^5 entries.
// Every phase is bracketed by bench_mark(); scripts/bench-target
// counts the guest instructions between the marks:
//   scripts/bench-target build/target/bench-lib_ds
#include <orvex/maple_tree.h>
#include <orvex/utility.h>
#include <orvex/xarray.h>

#define KERNEL_SHIMS_IMPL
#include "kernel_shims.h"

extern "C" __attribute__((noinline)) void bench_mark(int phase) { __asm__ volatile("" : : "r"(phase) : "memory"); }

namespace {

constexpr u32 kLookups = 2000;

// Scatters 0..n-1 (n and the multiplier are coprime for the sizes used).
u32 scramble(u32 i, u32 n) { return (u32)(((u64)i * 2654435761u) % n); }
void* ptr(u32 i) { return (void*)(0x40000000ul + ((unsigned long)i << 2)); }  // i is a multiple of 4

u32 sink;
// Keys are computed before the measured loops (the 64-bit remainder is a
// library call that would dominate the counts).
u32 store_keys[100000];
u32 load_keys[kLookups];

}  // namespace

TEST(bench, maple_and_xarray) {
    shim::install_task();
    radix_tree_init();
    maple_tree_init();
    shim::rcu_immediate = true;
    int phase = 0;
    for (u32 n : {1000u, 10000u, 100000u}) {
        for (u32 i = 0; i < n; ++i) store_keys[i] = scramble(i, n) * 4;
        for (u32 i = 0; i < kLookups; ++i) load_keys[i] = scramble(i * 7 + 3, n) * 4;
        maple_tree mt;
        mt_init_flags(&mt, 0);
        bench_mark(++phase);  // maple store
        for (u32 i = 0; i < n; ++i) mtree_store_at(&mt, store_keys[i], ptr(store_keys[i]), GFP_KERNEL);
        bench_mark(++phase);  // maple load
        for (u32 i = 0; i < kLookups; ++i) sink += mtree_load(&mt, load_keys[i]) != nullptr;
        bench_mark(++phase);
        tap_diag("maple n=%u height=%u", n, mt_height(&mt));
        mtree_clear(&mt);

        DEFINE_XARRAY(xa);
        bench_mark(++phase);  // xarray store
        for (u32 i = 0; i < n; ++i) xa_store(&xa, store_keys[i], ptr(store_keys[i]), GFP_KERNEL);
        bench_mark(++phase);  // xarray load
        for (u32 i = 0; i < kLookups; ++i) sink += xa_load(&xa, load_keys[i]) != nullptr;
        bench_mark(++phase);
        tap_diag("xarray n=%u root shift=%u", n, xa_is_node(xa.head) ? xa_to_node(xa.head)->shift : 0);
        xa_destroy(&xa);
    }
    CHECK_EQ(sink, 6u * kLookups);
}
