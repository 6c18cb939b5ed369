// Pools of scatterlist chunks (8 to 128 entries) for tables built with
// atomic allocations, chained 128 entries at a time.
#include <orvex/bug.h>
#include <orvex/mempool.h>
#include <orvex/printk.h>
#include <orvex/scatterlist.h>
#include <orvex/slab.h>

namespace {

// Allocates and frees scatterlist tables whose chunks come from five mempools, each backed by its
// own slab cache. sg_pool_init must succeed before a table needs a pooled chunk.
// sg_table_alloc_chained and sg_table_free_chained hand sg_pool_alloc and sg_pool_free to the
// generic table code as callbacks, and both callbacks find their pool through sg_pool_pick. A
// caller may supply the first chunk, which is never put into a pool, and must pass the same
// first-chunk count when freeing.
constexpr int SG_MEMPOOL_NR = 2;

struct sg_pool {
    unsigned int size;
    const char* name;
    kmem_cache* slab;
    mempool* pool;
};

// The order matters: sg_pool_pick computes an index and expects entry i to hold chunks of 8 << i
// entries.
sg_pool sg_pools[] = {
    {8, "sgpool-8", nullptr, nullptr},   {16, "sgpool-16", nullptr, nullptr},
    {32, "sgpool-32", nullptr, nullptr}, {64, "sgpool-64", nullptr, nullptr},
    {128, "sgpool-128", nullptr, nullptr},
};

scatterlist* sg_pool_alloc(unsigned int nents, gfp_t gfp) {
    return (scatterlist*)mempool_alloc(sg_pools[sg_pool_pick(nents)].pool, gfp);
}

void sg_pool_free(scatterlist* sgl, unsigned int nents) { mempool_free(sgl, sg_pools[sg_pool_pick(nents)].pool); }

}  // namespace

unsigned int sg_pool_pick(unsigned int nents) {
    BUG_ON(nents > SG_CHUNK_SIZE);
    if (nents <= 8) return 0;
    // Rounds up to a power of two and takes its exponent less 3: for 58 entries, 32 - clz(57) is
    // 6, so index 3, the 64-entry pool.
    return (32 - __builtin_clz(nents - 1)) - 3;
}

int sg_pool_init() {
    for (auto& p : sg_pools) {
        p.slab = kmem_cache_create(p.name, p.size * sizeof(scatterlist), 0, SLAB_HWCACHE_ALIGN, nullptr);
        if (!p.slab) {
            printk(KERN_ERR "SG_POOL: can't init sg slab %s\n", p.name);
            goto fail;
        }
        p.pool = mempool_create_slab_pool(SG_MEMPOOL_NR, p.slab);
        if (!p.pool) {
            printk(KERN_ERR "SG_POOL: can't init sg mempool %s\n", p.name);
            goto fail;
        }
    }
    return 0;
fail:
    for (auto& p : sg_pools) {
        // The mempool holds elements taken from the slab cache, so it has to go first. Entries not
        // reached by the setup loop are still null and are skipped.
        if (p.pool) mempool_destroy(p.pool);
        if (p.slab) kmem_cache_destroy(p.slab);
        p.pool = nullptr;
        p.slab = nullptr;
    }
    return -12;
}

void sg_table_free_chained(scatterlist_table* table, unsigned int nents_first_chunk) {
    if (table->orig_nents <= nents_first_chunk) return;
    // Mirrors the allocation, which drops a one-entry first chunk when the table outgrows it.
    if (nents_first_chunk == 1) nents_first_chunk = 0;
    __sg_table_free(table, SG_CHUNK_SIZE, nents_first_chunk, sg_pool_free, table->orig_nents);
}

int sg_table_alloc_chained(scatterlist_table* table, int nents, scatterlist* first_chunk,
                           unsigned int nents_first_chunk) {
    BUG_ON(!nents);
    if (first_chunk && nents_first_chunk && (unsigned int)nents <= nents_first_chunk) {
        table->nents = table->orig_nents = nents;
        sg_init_table(first_chunk, nents);
        table->sgl = first_chunk;
        return 0;
    }
    // A first chunk of one entry has no room beside its chain link.
    if (nents_first_chunk <= 1) {
        first_chunk = nullptr;
        nents_first_chunk = 0;
    }
    // Chunks that are followed by another lose one entry to the link: 200 entries with a first
    // chunk of 16 split into 15 + 127 + 58.
    int ret = __sg_table_alloc(table, nents, SG_CHUNK_SIZE, first_chunk, nents_first_chunk, GFP_ATOMIC,
                               sg_pool_alloc);
    if (ret) sg_table_free_chained(table, nents_first_chunk);
    return ret;
}
