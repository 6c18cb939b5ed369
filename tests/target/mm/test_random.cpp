// Randomized allocation streams over every allocator, checked for overlap
// (each block carries its own fill pattern) and for leaks (free memory
// returns to where it was once the caches are shrunk).
#include "mm_env.h"

#include "../../../mm/slab.h"

namespace {

enum kind : u8 { KMALLOC, PAGES, VMALLOC, CACHE };

struct block {
    void* p;
    size_t size;
    u32 tag;
    u8 k, order;
};

constexpr int SLOTS = 400;
block blocks[SLOTS];
int only_kind = -1;
kmem_cache* stream_cache;

u8 pattern(u32 tag, size_t i) { return (u8)(tag * 131 + i * 7); }

void fill(block& b) {
    u8* m = (u8*)b.p;
    for (size_t i = 0; i < b.size; i++) m[i] = pattern(b.tag, i);
}

bool intact(const block& b) {
    const u8* m = (const u8*)b.p;
    for (size_t i = 0; i < b.size; i++)
        if (m[i] != pattern(b.tag, i)) return false;
    return true;
}

void release(block& b) {
    CHECK(intact(b));
    switch (b.k) {
    case KMALLOC: kfree(b.p); break;
    case PAGES: __free_pages(virt_to_page(b.p), b.order); break;
    case VMALLOC: vfree(b.p); break;
    case CACHE: kmem_cache_free(stream_cache, b.p); break;
    }
    b.p = nullptr;
}

// Sheaves and area records are themselves slab objects: purge first, then
// shrink until nothing moves.
void shrink_all() {
    vmap_purge_lazy(0xfffffffful, 0, true);
    for (int pass = 0; pass < 3; pass++) {
        list_head* pos;
        list_for_each(pos, &cache_list) cache_shrink(container_of(pos, kmem_cache, list));
    }
}

void run_stream(u64 seed, int steps) {
    test_srandom(seed);
    u32 tag = 1;
    for (int step = 0; step < steps; step++) {
        block& b = blocks[test_random() % SLOTS];
        if (b.p) {
            release(b);
            continue;
        }
        u32 r = test_random();
        b.tag = tag++;
        b.k = (u8)(r % 16 < 10 ? KMALLOC : r % 16 < 13 ? PAGES : r % 16 < 14 ? VMALLOC : CACHE);
        if (only_kind >= 0) b.k = (u8)only_kind;
        switch (b.k) {
        case KMALLOC:
            b.size = 1 + (r >> 8) % ((r & 0x80) ? 20000 : 300);
            b.p = kmalloc(b.size, GFP_KERNEL);
            break;
        case PAGES:
            b.order = (u8)((r >> 8) % 4);
            b.size = PAGE_SIZE << b.order;
            b.p = (void*)__get_free_pages(GFP_KERNEL, b.order);
            break;
        case VMALLOC:
            b.size = 1 + (r >> 8) % (6 * PAGE_SIZE);
            b.p = vmalloc(b.size);
            break;
        case CACHE:
            b.size = 72;
            b.p = kmem_cache_alloc(stream_cache, GFP_KERNEL);
            break;
        }
        CHECK(b.p != nullptr);
        if (!b.p) continue;
        fill(b);
    }
    for (auto& b : blocks)
        if (b.p) release(b);
}

}  // namespace

TEST(stream, no_overlap_no_leak) {
    mm_test_boot();
    stream_cache = kmem_cache_create("stream-72", 72, 0, SLAB_NO_MERGE, nullptr);
    run_stream(1, 4000);  // warm-up: caches, sheaves and depots reach their size
    shrink_all();
    unsigned long baseline = nr_free_pages();
    // Which slab page ends up holding a cache's (empty) main sheaf varies
    // from run to run, so a few pages of slack; a leak grows every round.
    for (u64 seed = 2; seed < 8; seed++) {
        run_stream(seed, 6000);
        shrink_all();
        long lost = (long)baseline - (long)nr_free_pages();
        CHECK(lost >= -8 && lost <= 8);
    }
    kmem_cache_destroy(stream_cache);
}

TEST(stream, pages_only_exact) {
    mm_test_boot();
    only_kind = PAGES;
    unsigned long before = nr_free_pages();
    run_stream(9, 8000);
    CHECK_EQ(nr_free_pages(), before);
    only_kind = -1;
}
