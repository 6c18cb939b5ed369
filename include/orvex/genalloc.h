// General-purpose pool allocator for special memory: regions added by the
// owner, carved in units of 2^min_alloc_order bytes with a pluggable fit.
#pragma once

#include <orvex/atomic.h>
#include <orvex/list.h>
#include <orvex/spinlock.h>
#include <orvex/types.h>

// Hands out address ranges from the regions on a pool's chunk list, each region tracked by its own
// bitmap. A fit algorithm, either the pool's own or one given for a single call, picks the run of
// bits to use. A new pool has no memory to give until a region is added. The short inline calls
// only fill in defaults and forward to the variants that take an owner or an algorithm.
struct gen_pool;

// First bit of a free run of nr bits in map (size bits, from start), or a
// value of at least size when there is none.
typedef unsigned long (*genpool_algo_t)(unsigned long* map, unsigned long size, unsigned long start,
                                        unsigned int nr, void* data, gen_pool* pool, unsigned long start_addr);

struct gen_pool {
    spinlock_t lock;  // guards adding regions
    list_head chunks;
    int min_alloc_order;
    // The algorithm and data belong together, because gen_pool_alloc passes both on each call.
    // Replace them as a pair through gen_pool_choose_algo, and keep the data alive while the pool
    // can still use it.
    genpool_algo_t algo;
    void* data;
    const char* name;
};

struct gen_pool_chunk {
    list_head next_chunk;
    atomic_t avail;  // free bytes
    // Holds (phys_addr_t)-1 for a region added through gen_pool_add, which has no physical address
    // to give.
    phys_addr_t phys_addr;
    void* owner;
    unsigned long start_addr;
    // The region's size is end_addr - start_addr + 1: 0x1000 bytes at 0x8000 end at 0x8fff. Being
    // inclusive, it can also describe a region that reaches the last address.
    unsigned long end_addr;  // inclusive
    // The bitmap follows the structure in the same allocation, one bit per unit. With
    // min_alloc_order 8, a 64 KiB region has 256 units and needs four 64-bit words.
    unsigned long bits[];
};
typedef gen_pool_chunk gen_pool_region;

struct genpool_data_align {
    int align;
};
struct genpool_data_fixed {
    unsigned long offset;
};

gen_pool* gen_pool_new(int min_alloc_order, int nid);
int gen_pool_add_owner(gen_pool* pool, unsigned long addr, phys_addr_t phys, size_t size, int nid, void* owner);
static inline int gen_pool_add_chunk(gen_pool* pool, unsigned long addr, phys_addr_t phys, size_t size, int nid,
                                     void* owner) {
    return gen_pool_add_owner(pool, addr, phys, size, nid, owner);
}
static inline int gen_pool_add(gen_pool* pool, unsigned long addr, size_t size, int nid) {
    return gen_pool_add_owner(pool, addr, (phys_addr_t)-1, size, nid, nullptr);
}
phys_addr_t gen_pool_phys_of(gen_pool* pool, unsigned long addr);
void gen_pool_delete(gen_pool* pool);
unsigned long gen_pool_alloc_with_algo(gen_pool* pool, size_t size, genpool_algo_t algo, void* data, void** owner);
static inline unsigned long gen_pool_alloc(gen_pool* pool, size_t size) {
    // The null owner pointer means that the caller does not want the region's owner back.
    return gen_pool_alloc_with_algo(pool, size, pool->algo, pool->data, nullptr);
}
void* gen_pool_dma_alloc_with_algo(gen_pool* pool, size_t size, dma_addr_t* dma, genpool_algo_t algo, void* data);
void* gen_pool_dma_alloc_default(gen_pool* pool, size_t size, dma_addr_t* dma);
void* gen_pool_dma_alloc_align(gen_pool* pool, size_t size, dma_addr_t* dma, int align);
void* gen_pool_dma_alloc_zeroed_with_algo(gen_pool* pool, size_t size, dma_addr_t* dma, genpool_algo_t algo,
                                          void* data);
void* gen_pool_dma_alloc_zeroed_align(gen_pool* pool, size_t size, dma_addr_t* dma, int align);
void gen_pool_free_owner(gen_pool* pool, unsigned long addr, size_t size, void** owner);
static inline void gen_pool_free(gen_pool* pool, unsigned long addr, size_t size) {
    gen_pool_free_owner(pool, addr, size, nullptr);
}
bool gen_pool_covers(gen_pool* pool, unsigned long start, size_t size);
size_t gen_pool_free_bytes(gen_pool* pool);
size_t gen_pool_total_bytes(gen_pool* pool);
void gen_pool_choose_algo(gen_pool* pool, genpool_algo_t algo, void* data);

// The fit functions share the genpool_algo_t signature, so each can be a pool's algorithm. They
// count in bits, not bytes: with min_alloc_order 8, a 1000-byte request takes 4 bits, or 1024
// bytes.
unsigned long gen_pool_fit_first(unsigned long* map, unsigned long size, unsigned long start, unsigned int nr,
                                 void* data, gen_pool* pool, unsigned long start_addr);
unsigned long gen_pool_fit_aligned(unsigned long* map, unsigned long size, unsigned long start, unsigned int nr,
                                   void* data, gen_pool* pool, unsigned long start_addr);
unsigned long gen_pool_fit_fixed(unsigned long* map, unsigned long size, unsigned long start, unsigned int nr,
                                 void* data, gen_pool* pool, unsigned long start_addr);
unsigned long gen_pool_fit_order_aligned(unsigned long* map, unsigned long size, unsigned long start,
                                         unsigned int nr, void* data, gen_pool* pool, unsigned long start_addr);

// Pools held by devices as managed resources, destroyed with them.
struct device;
struct of_node;
// The device owns this pool, so its user must not also call gen_pool_delete on it.
gen_pool* devm_gen_pool_create(device* dev, int min_alloc_order, int nid, const char* name);
void devm_gen_pool_release(device* dev, void* res);
gen_pool* gen_pool_find_on_device(device* dev, const char* name);
gen_pool* of_gen_pool_get(const of_node* np, const char* propname, int index);
