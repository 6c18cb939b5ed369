// Dynamic per-CPU memory.
#include "mm_env.h"

#include <orvex/percpu.h>

// Covers refused requests, the packing and reuse of small areas, and a request as large as a whole
// 32768-byte unit.
TEST(percpu, illegal_requests) {
    mm_test_boot();
    log_clear();
    CHECK(pcpu_alloc_noprof(0, 4, false, GFP_KERNEL) == nullptr);
    CHECK(log_contains("illegal size (0) or align (4) for percpu allocation"));
    // 32772 is 4 bytes more than a unit can hold; in the next call an alignment of 6 is not a
    // power of two.
    CHECK(pcpu_alloc_noprof(32772, 4, false, GFP_KERNEL | __GFP_NOWARN) == nullptr);
    CHECK(pcpu_alloc_noprof(8, 6, false, GFP_KERNEL | __GFP_NOWARN) == nullptr);
}

TEST(percpu, neighbours_and_reuse) {
    mm_test_boot();
    char* a = (char*)pcpu_alloc_noprof(12, 4, false, GFP_KERNEL);
    char* b = (char*)pcpu_alloc_noprof(8, 4, false, GFP_KERNEL);
    CHECK(a && b == a + 12);
    // Dirties the area so that the zero check after reuse means something.
    memset(a, 1, 12);
    free_percpu(a);
    char* c = (char*)pcpu_alloc_noprof(12, 4, false, GFP_KERNEL);
    CHECK(c == a);
    CHECK(c[0] == 0 && c[11] == 0);  // zeroed
    free_percpu(c);
    free_percpu(b);
    free_percpu(nullptr);
}

TEST(percpu, whole_unit_needs_a_new_chunk) {
    mm_test_boot();
    log_clear();
    // Only a new chunk has a whole unit free, and an atomic request may not create one.
    CHECK(pcpu_alloc_noprof(32768, 4, false, GFP_ATOMIC) == nullptr);
    CHECK(log_contains("percpu: allocation failed, size=32768 align=4 atomic=1, atomic alloc failed"));
    unsigned long before = nr_free_pages();
    void* big = pcpu_alloc_noprof(32768, 4, false, GFP_KERNEL);
    CHECK(big != nullptr && is_percpu_addr(big));
    CHECK(nr_free_pages() < before);
    free_percpu(big);
}
