// Allocator fast paths, measured in guest instructions between the
// bench_mark() calls, each phase 1000 iterations:
//   cmake --build build/target --target bench-mm
//   scripts/bench-target build/target/bench-mm 1000 "kmalloc(64)+kfree" "kmalloc(64)" "kfree(64)" \
//       "page order 0 alloc+free" "page order 3 alloc+free" "kmem_cache alloc+free" "(setup)" \
//       "order 0, buddy at hand" "order 3, buddy at hand"
#include "../../../tests/target/mm/mm_env.h"

constexpr int N = 1000;

extern "C" __attribute__((noinline, used)) void bench_mark(int id) { __asm__ volatile("" : : "r"(id) : "memory"); }

static void* objs[N];

TEST(bench, allocators) {
    mm_test_boot();
    // Warm-up: sheaves, slabs and free lists in their steady state.
    for (int i = 0; i < N; i++) objs[i] = kmalloc(64, GFP_KERNEL);
    for (int i = 0; i < N; i++) kfree(objs[i]);

    bench_mark(1);
    for (int i = 0; i < N; i++) {
        void* p = kmalloc(64, GFP_KERNEL);
        __asm__ volatile("" : : "r"(p) : "memory");
        kfree(p);
    }
    bench_mark(2);
    for (int i = 0; i < N; i++) objs[i] = kmalloc(64, GFP_KERNEL);
    bench_mark(3);
    for (int i = 0; i < N; i++) kfree(objs[i]);
    bench_mark(4);
    for (int i = 0; i < N; i++) __free_pages(alloc_pages(GFP_KERNEL, 0), 0);
    bench_mark(5);
    for (int i = 0; i < N; i++) __free_pages(alloc_pages(GFP_KERNEL, 3), 3);
    bench_mark(6);
    for (int i = 0; i < N; i++) {
        void* p = kmem_cache_alloc(kmalloc_cache_for_size(64, 0), GFP_KERNEL);
        kmem_cache_free(kmalloc_cache_for_size(64, 0), p);
    }
    bench_mark(7);
    // With a free buddy of the same order at hand (no split, no merge).
    page* hold0 = alloc_pages(GFP_KERNEL, 0);
    page* hold3 = alloc_pages(GFP_KERNEL, 3);
    bench_mark(8);
    for (int i = 0; i < N; i++) __free_pages(alloc_pages(GFP_KERNEL, 0), 0);
    bench_mark(9);
    for (int i = 0; i < N; i++) __free_pages(alloc_pages(GFP_KERNEL, 3), 3);
    bench_mark(10);
    __free_pages(hold0, 0);
    __free_pages(hold3, 3);
    tap_diag("free pages after boot and benchmark: %lu", nr_free_pages());
}
