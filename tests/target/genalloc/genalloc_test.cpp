// Pool allocator: the unit arithmetic, fits, DMA forms, and a random
// allocate/free stream checked against a model of the handed-out ranges.
#include <orvex/bug.h>
#define KERNEL_SHIMS_IMPL
#include "../kernel_shims.h"

#include <orvex/genalloc.h>

// The node argument is dropped: both allocators end in __kmalloc_noprof, which is why vfree below
// can hand its pointer to kfree.
void* __kmalloc_node_noprof(size_t size, gfp_t gfp, int) { return __kmalloc_noprof(size, gfp); }
void* vzalloc_on_node(unsigned long size, int) { return __kmalloc_noprof(size, GFP_KERNEL | __GFP_ZERO); }
void vfree(const void* p) { kfree(p); }

TEST(genalloc, units_and_limits) {
    shim::install_task();
    static u8 region[1024] __attribute__((aligned(256)));
    // Order 5 means 32-byte units, so the 1024-byte region is tracked as 32 of them.
    gen_pool* pool = gen_pool_new(5, -1);
    CHECK(pool != nullptr);
    CHECK_EQ(gen_pool_add_chunk(pool, (unsigned long)region, 0x8000, 1024, -1, (void*)0x77), 0);
    CHECK_EQ(gen_pool_total_bytes(pool), 1024u);
    void* owner = nullptr;
    unsigned long a = gen_pool_alloc_with_algo(pool, 33, pool->algo, pool->data, &owner);
    CHECK_EQ(a, (unsigned long)region);
    CHECK(owner == (void*)0x77);
    CHECK_EQ(gen_pool_free_bytes(pool), 1024u - 64);  // 33 bytes take two 32-byte units
    // Zero is the failure value for addresses, so an empty request and an oversized one look
    // alike; neither may change the free count.
    CHECK_EQ(gen_pool_alloc(pool, 0), 0ul);
    CHECK_EQ(gen_pool_alloc(pool, 2000), 0ul);  // more than any region's free bytes
    CHECK_EQ(gen_pool_free_bytes(pool), 1024u - 64);
    CHECK_EQ(gen_pool_phys_of(pool, a + 40), (phys_addr_t)0x8000 + 40);
    // The first address past the chunk has no physical address. Likewise 1000 + 24 ends exactly at
    // 1024 and is covered, while one byte more is not.
    CHECK_EQ(gen_pool_phys_of(pool, (unsigned long)region + 1024), (phys_addr_t)-1);
    CHECK(gen_pool_covers(pool, (unsigned long)region + 1000, 24));
    CHECK(!gen_pool_covers(pool, (unsigned long)region + 1000, 25));

    dma_addr_t dma = 0;
    // Units 0 and 1 are held by `a`, so the first free offset that is a multiple of 256 is 256
    // itself, giving a DMA address of 0x8100.
    void* p = gen_pool_dma_alloc_align(pool, 40, &dma, 256);
    CHECK_EQ(((unsigned long)p - (unsigned long)region) % 256, 0ul);
    CHECK(p != (void*)region);
    CHECK_EQ(dma, (dma_addr_t)(0x8000 + ((unsigned long)p - (unsigned long)region)));
    // Dirty the bytes first, or the zeroing check would pass on memory that was zero anyway.
    memset(region + 512, 0xee, 64);
    genpool_data_fixed fixed = {512};
    void* z = gen_pool_dma_alloc_zeroed_with_algo(pool, 64, nullptr, gen_pool_fit_fixed, &fixed);
    CHECK(z == region + 512);
    CHECK(!memchr_inv(z, 0, 64));
    CHECK(gen_pool_dma_alloc_with_algo(pool, 64, nullptr, gen_pool_fit_fixed, &fixed) == nullptr);
    CHECK(gen_pool_dma_alloc_default(nullptr, 64, &dma) == nullptr);
    owner = nullptr;
    // The free passes the requested 33, not 64; it rounds up to the same two units.
    gen_pool_free_owner(pool, a, 33, &owner);
    CHECK(owner == (void*)0x77);
    gen_pool_free(pool, (unsigned long)p, 40);
    gen_pool_free(pool, (unsigned long)z, 64);
    CHECK_EQ(gen_pool_free_bytes(pool), 1024u);
    gen_pool_choose_algo(pool, gen_pool_fit_order_aligned, nullptr);
    unsigned long b1 = gen_pool_alloc(pool, 32), b2 = gen_pool_alloc(pool, 96);
    CHECK_EQ(b2 - (unsigned long)region, 128ul);  // 3 units aligned to 4
    gen_pool_free(pool, b1, 32);
    gen_pool_free(pool, b2, 96);
    gen_pool_choose_algo(pool, nullptr, nullptr);
    CHECK(pool->algo == gen_pool_fit_first);
    gen_pool_delete(pool);
}

TEST(genalloc, random_stream_matches_model) {
    shim::install_task();
    static u8 r1[4096], r2[1000];
    // Order 3 gives 8-byte units: 512 in r1 and 125 in r2, whose bitmap therefore ends partway
    // through a word.
    gen_pool* pool = gen_pool_new(3, -1);
    CHECK_EQ(gen_pool_add(pool, (unsigned long)r1, sizeof(r1), -1), 0);
    CHECK_EQ(gen_pool_add(pool, (unsigned long)r2, sizeof(r2), -1), 0);  // 125 units
    struct held { unsigned long addr; size_t size; };
    held live[200];
    int n = 0;
    size_t used = 0;
    test_srandom(140);
    int failures = 0;
    for (int round = 0; round < 4000; ++round) {
        if (n < 200 && (test_random() % 3) != 0) {
            size_t size = 1 + test_random() % 300;
            unsigned long a = gen_pool_alloc(pool, size);
            // Round up to whole units as the pool does: 33 becomes 40, 300 becomes 304. The model
            // stores this rounded size, so overlap and free-byte checks count the padding too.
            size_t units = (size + 7) / 8 * 8;
            if (!a) {
                ++failures;
                continue;
            }
            bool inside = (a >= (unsigned long)r1 && a + units <= (unsigned long)r1 + sizeof(r1)) ||
                          (a >= (unsigned long)r2 && a + units <= (unsigned long)r2 + 1000);
            CHECK(inside);
            // Two half-open ranges are disjoint when one ends at or before the start of the other.
            for (int k = 0; k < n; ++k) CHECK(a + units <= live[k].addr || live[k].addr + live[k].size <= a);
            CHECK_EQ(a % 8, ((unsigned long)r1) % 8);
            live[n++] = {a, units};
            used += units;
        } else if (n) {
            int k = (int)(test_random() % (unsigned)n);
            gen_pool_free(pool, live[k].addr, live[k].size);
            used -= live[k].size;
            // Fill the hole with the last entry; order in the model does not matter.
            live[k] = live[--n];
        }
        CHECK_EQ(gen_pool_free_bytes(pool), 4096 + 1000 - used);
    }
    // Without a refused request the run would never have tested a full pool.
    CHECK(failures > 0);
    while (n) {
        --n;
        gen_pool_free(pool, live[n].addr, live[n].size);
    }
    CHECK_EQ(gen_pool_free_bytes(pool), 5096u);
    gen_pool_delete(pool);
}
