// In-kernel test suites of the memory allocators (test image only).  They
// use only the allocators' own interfaces, so the same cases also run as a
// target unit test on the fake console memory of tests/target/mm.
#include <asm/time.h>
#include <orvex/ktest.h>
#include <orvex/mempool.h>
#include <orvex/mmzone.h>
#include <orvex/percpu.h>
#include <orvex/slab.h>
#include <orvex/string.h>
#include <orvex/vmalloc.h>

#ifdef ORVEX_TARGET_TEST
void mm_test_boot();
#define MM_KTEST_SETUP() mm_test_boot()
#else
#define MM_KTEST_SETUP() do {} while (0)
#endif

namespace {

unsigned long rnd_state = 12345;
unsigned long rnd() {
    rnd_state = rnd_state * 1103515245ul + 12345ul;
    return rnd_state >> 8;
}

bool refuse_allocs;
void* flaky_alloc(gfp_t gfp, void*) { return refuse_allocs ? nullptr : kmalloc(40, gfp); }
void plain_free(void* e, void*) { kfree(e); }

}  // namespace

KTEST(mm_buddy, orders_merge_and_counts) {
    MM_KTEST_SETUP();
    for (unsigned order = 0; order <= MAX_PAGE_ORDER; order++) {
        unsigned long before = nr_free_pages();
        page* p = alloc_pages(GFP_KERNEL, order);
        KT_ASSERT(p != nullptr);
        KT_CHECK_EQ(page_ref_count(p), 1);
        KT_CHECK(IS_ALIGNED(page_to_pfn(p), 1ul << order));
        KT_CHECK_EQ(nr_free_pages(), before - (1ul << order));
        __free_pages(p, order);
        KT_CHECK_EQ(nr_free_pages(), before);
        KT_CHECK(page_is_buddy_free(p));
    }
    // Two freed halves of a split block merge back, in either order.
    for (int reverse = 0; reverse < 2; reverse++) {
        page* p = alloc_pages(GFP_KERNEL, 1);
        KT_ASSERT(p != nullptr);
        split_page(p, 1);
        __free_pages(p + (reverse ? 1 : 0), 0);
        __free_pages(p + (reverse ? 0 : 1), 0);
        KT_CHECK(page_is_buddy_free(p) && page_is_buddy_free(p + 1));
    }
    KT_CHECK(alloc_pages(GFP_KERNEL | __GFP_NOWARN, MAX_PAGE_ORDER + 1) == nullptr);
}

KTEST(mm_buddy, watermarks) {
    MM_KTEST_SETUP();
    zone* z = &contig_page_data.node_zones[ZONE_NORMAL];
    KT_CHECK(z->_watermark[WMARK_MIN] > 0);
    KT_CHECK(z->_watermark[WMARK_MIN] < z->_watermark[WMARK_LOW]);
    KT_CHECK(z->_watermark[WMARK_LOW] < z->_watermark[WMARK_HIGH]);
    KT_CHECK(zone_watermark_ok(z, 0, min_wmark_pages(z), ZONE_NORMAL, 0));
    KT_CHECK(!zone_watermark_ok(z, 0, nr_free_pages() + 1, ZONE_NORMAL, 0));
    ktest_diag("free %lu pages, watermarks %lu/%lu/%lu", nr_free_pages(), z->_watermark[WMARK_MIN],
               z->_watermark[WMARK_LOW], z->_watermark[WMARK_HIGH]);
}

KTEST(mm_kmalloc, size_classes_and_rounding) {
    MM_KTEST_SETUP();
    static const struct { unsigned size, usable; } table[] = {
        {1, 32}, {32, 32}, {33, 64}, {65, 96}, {97, 128}, {129, 192}, {193, 256},
        {300, 512}, {600, 1024}, {1500, 2048}, {3000, 4096}, {5000, 8192}, {8192, 8192},
    };
    for (auto& row : table) {
        void* p = kmalloc(row.size, GFP_KERNEL);
        KT_ASSERT(p != nullptr);
        KT_CHECK(IS_ALIGNED((unsigned long)p, 32ul));
        KT_CHECK_EQ(slab_object_usable_size(p), (size_t)row.usable);
        KT_CHECK_EQ(kmalloc_size_roundup(row.size), (size_t)row.usable);
        memset(p, 0x5a, row.size);
        kfree(p);
    }
    KT_CHECK_EQ(kmalloc_size_roundup(8193), (size_t)16384);
    KT_CHECK(kmalloc(0, GFP_KERNEL) == ZERO_SIZE_PTR);
    kfree(ZERO_SIZE_PTR);
    kfree(nullptr);
}

KTEST(mm_kmalloc, large_and_krealloc) {
    MM_KTEST_SETUP();
    unsigned long before = nr_free_pages();
    void* big = kmalloc(8193, GFP_KERNEL);
    KT_ASSERT(big != nullptr);
    KT_CHECK(PageLargeKmalloc(virt_to_page(big)));
    KT_CHECK_EQ(folio_order_of(virt_to_page(big)), 2u);
    kfree(big);
    KT_CHECK_EQ(nr_free_pages(), before);
    char* p = (char*)kmalloc(20, GFP_KERNEL);
    KT_ASSERT(p != nullptr);
    for (int i = 0; i < 20; i++) p[i] = (char)i;
    KT_CHECK(krealloc(p, 30, GFP_KERNEL) == p);
    char* q = (char*)krealloc(p, 40, GFP_KERNEL);
    KT_ASSERT(q != nullptr);
    KT_CHECK(q != p);
    bool same = true;
    for (int i = 0; i < 20; i++) same &= q[i] == (char)i;
    KT_CHECK(same);
    kfree(q);
}

KTEST(mm_vmalloc, map_and_free) {
    MM_KTEST_SETUP();
    unsigned long before = nr_free_pages();
    const unsigned long size = 5 * PAGE_SIZE + 1;
    unsigned char* v = (unsigned char*)vzalloc(size);
    KT_ASSERT(v != nullptr);
    KT_CHECK(is_vmalloc_addr(v));
    vm_struct* vm = vmalloc_area_lookup(v);
    KT_ASSERT(vm != nullptr);
    KT_CHECK_EQ(vm->area_page_count, 6u);
    KT_CHECK_EQ(vm->size, 7 * PAGE_SIZE);  // guard page included
    for (unsigned long i = 0; i < size; i += 512) v[i] = (unsigned char)(i >> 9);
    for (unsigned long off = 0; off < size; off += PAGE_SIZE) {
        page* pg = vmalloc_to_page(v + off);
        KT_ASSERT(pg != nullptr);
        KT_CHECK_EQ(*(unsigned char*)page_address(pg), (unsigned char)(off >> 9));
    }
    vfree(v);
    KT_CHECK(vmalloc_area_lookup(v) == nullptr);
    KT_CHECK(nr_free_pages() + 2 >= before);  // the page array may hold a slab page
}

KTEST(mm_mempool, reserves_under_failure_injection) {
    MM_KTEST_SETUP();
    refuse_allocs = false;
    mempool* pool = mempool_create(3, flaky_alloc, plain_free, nullptr);
    KT_ASSERT(pool != nullptr);
    refuse_allocs = true;
    void* e[3];
    for (auto& x : e) x = mempool_alloc(pool, GFP_ATOMIC);
    KT_CHECK(e[0] && e[1] && e[2]);
    KT_CHECK(mempool_alloc(pool, GFP_ATOMIC) == nullptr);
    for (auto* x : e) mempool_free(x, pool);
    KT_CHECK_EQ(pool->curr_nr, 3);
    refuse_allocs = false;
    mempool_destroy(pool);
}

KTEST(mm_percpu, large_alignment) {
    MM_KTEST_SETUP();
    // A 128-byte object fills one word of the allocation map; an aligned
    // request after it must not land right behind that word.  Enough
    // objects reach the chunk's unused tail.
    static const size_t aligns[] = {256, 1024};
    for (size_t align : aligns) {
        void* objs[24];
        unsigned misaligned = 0;
        for (auto& o : objs) {
            o = pcpu_alloc_noprof(128, align, false, GFP_KERNEL);
            KT_ASSERT(o != nullptr);
            misaligned += ((unsigned long)o % align) != 0;
        }
        KT_CHECK_EQ(misaligned, 0u);
        for (void* o : objs) free_percpu(o);
    }
}

KTEST(mm_percpu, small_objects_stay_out_of_others) {
    MM_KTEST_SETUP();
    char* big = (char*)pcpu_alloc_noprof(128, 4, false, GFP_KERNEL);
    KT_ASSERT(big != nullptr);
    void* small[64];
    unsigned inside = 0;
    for (auto& o : small) {
        o = pcpu_alloc_noprof(4, 4, false, GFP_KERNEL);
        KT_ASSERT(o != nullptr);
        inside += (char*)o >= big && (char*)o < big + 128;
    }
    KT_CHECK_EQ(inside, 0u);
    for (void* o : small) free_percpu(o);
    free_percpu(big);
}

KTEST(mm_stream, random_no_overlap) {
    MM_KTEST_SETUP();
    struct blk { unsigned char* p; unsigned size; unsigned char tag; bool pages; };
    static blk slots[64];
    unsigned bad = 0;
    for (int step = 0; step < 3000; step++) {
        blk& b = slots[rnd() % 64];
        if (b.p) {
            for (unsigned i = 0; i < b.size; i++) bad += b.p[i] != (unsigned char)(b.tag + i);
            if (b.pages) free_pages((unsigned long)b.p, 1);
            else kfree(b.p);
            b.p = nullptr;
            continue;
        }
        b.pages = rnd() % 8 == 0;
        b.size = b.pages ? 2 * PAGE_SIZE : 1 + rnd() % 3000;
        b.tag = (unsigned char)step;
        b.p = b.pages ? (unsigned char*)__get_free_pages(GFP_KERNEL, 1) : (unsigned char*)kmalloc(b.size, GFP_KERNEL);
        KT_ASSERT(b.p != nullptr);
        for (unsigned i = 0; i < b.size; i++) b.p[i] = (unsigned char)(b.tag + i);
    }
    for (auto& b : slots) {
        if (!b.p) continue;
        for (unsigned i = 0; i < b.size; i++) bad += b.p[i] != (unsigned char)(b.tag + i);
        if (b.pages) free_pages((unsigned long)b.p, 1);
        else kfree(b.p);
        b.p = nullptr;
    }
    KT_CHECK_EQ(bad, 0u);
}

#ifndef ORVEX_TARGET_TEST
// Benchmark, run only when named ("ktest=manual_mm_bench"): the console
// model executes one instruction per core cycle and ticks the time base
// every 12 cycles, so 12 x ticks / N = instructions per operation.
namespace {
inline u32 read_tb() { return get_tbl(); }
void report(const char* what, u32 ticks, unsigned n) {
    unsigned long x100 = (unsigned long)ticks * 1200ul / n;
    ktest_diag("%-40s %lu.%02lu instructions per operation", what, x100 / 100, x100 % 100);
}
void* bench_objs[1000];
}  // namespace

KTEST(manual_mm_bench, fast_paths) {
    constexpr unsigned N = 1000;
    for (auto& o : bench_objs) o = kmalloc(64, GFP_KERNEL);
    for (auto* o : bench_objs) kfree(o);
    u32 t0 = read_tb();
    for (unsigned i = 0; i < N; i++) {
        void* p = kmalloc(64, GFP_KERNEL);
        __asm__ volatile("" : : "r"(p) : "memory");
        kfree(p);
    }
    u32 t1 = read_tb();
    for (auto& o : bench_objs) o = kmalloc(64, GFP_KERNEL);
    u32 t2 = read_tb();
    for (auto* o : bench_objs) kfree(o);
    u32 t3 = read_tb();
    for (unsigned i = 0; i < N; i++) __free_pages(alloc_pages(GFP_KERNEL, 0), 0);
    u32 t4 = read_tb();
    for (unsigned i = 0; i < N; i++) __free_pages(alloc_pages(GFP_KERNEL, 3), 3);
    u32 t5 = read_tb();
    report("kmalloc(64) + kfree", t1 - t0, N);
    report("kmalloc(64), objects kept", t2 - t1, N);
    report("kfree(64)", t3 - t2, N);
    report("alloc_pages + __free_pages, order 0", t4 - t3, N);
    report("alloc_pages + __free_pages, order 3", t5 - t4, N);
    ktest_diag("free pages %lu (%luK)", nr_free_pages(), nr_free_pages() * 4);
    KT_CHECK(t5 != t0);
}
#endif
