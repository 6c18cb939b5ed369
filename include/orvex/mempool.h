// Memory pools: a reserve of preallocated elements on top of an allocator.
#pragma once

#include <orvex/gfp.h>
#include <orvex/types.h>
#include <orvex/wait.h>

struct kmem_cache;
// An allocator is plugged in as this pair of callbacks plus one pool_data word. Both get pool_data
// as their last argument and must read it the same way, be it a pointer or a plain number.
typedef void* (*mempool_alloc_t)(gfp_t gfp_mask, void* pool_data);
typedef void (*mempool_free_t)(void* element, void* pool_data);

struct mempool {
    int min_nr;
    int curr_nr;
    void** elements;
    void* pool_data;
    mempool_alloc_t alloc;
    mempool_free_t free;
    waitqueue_head wait;  // tasks waiting for an element to come back
};
typedef mempool mempool_t;

int mempool_init_node(mempool* pool, int min_nr, mempool_alloc_t alloc_fn, mempool_free_t free_fn,
                      void* pool_data, gfp_t gfp_mask, int node_id);
int mempool_init_noprof(mempool* pool, int min_nr, mempool_alloc_t alloc_fn,
                        mempool_free_t free_fn, void* pool_data);
mempool* mempool_create_node_noprof(int min_nr, mempool_alloc_t alloc_fn, mempool_free_t free_fn,
                                    void* pool_data, gfp_t gfp_mask, int node_id);
// Passes GFP_KERNEL, which may sleep, so call it from process context with no spinlock held. A
// caller that needs other flags or a particular node uses mempool_create_node_noprof directly.
static inline mempool* mempool_create(int min_nr, mempool_alloc_t a, mempool_free_t f, void* d) {
    return mempool_create_node_noprof(min_nr, a, f, d, GFP_KERNEL, NUMA_NO_NODE);
}
void mempool_exit(mempool* pool);
void mempool_destroy(mempool* pool);
void* mempool_alloc_noprof(mempool* pool, gfp_t gfp_mask);
static inline void* mempool_alloc(mempool* pool, gfp_t gfp) { return mempool_alloc_noprof(pool, gfp); }
void mempool_free(void* element, mempool* pool);
int mempool_resize(mempool* pool, int new_min_nr);
unsigned int mempool_alloc_bulk(mempool* pool, void** elems, unsigned int count, gfp_t gfp_mask);
unsigned int mempool_free_bulk(mempool* pool, void** elems, unsigned int count);

void* mempool_alloc_slab(gfp_t gfp_mask, void* pool_data);
void mempool_free_slab(void* element, void* pool_data);
void* mempool_kmalloc(gfp_t gfp_mask, void* pool_data);
void mempool_kfree(void* element, void* pool_data);
void* mempool_alloc_pages(gfp_t gfp_mask, void* pool_data);
void mempool_free_pages(void* element, void* pool_data);

// pool_data is the cache pointer itself, so the cache has to outlive the pool and its elements.
static inline mempool* mempool_create_slab_pool(int min_nr, kmem_cache* cache) {
    return mempool_create(min_nr, mempool_alloc_slab, mempool_free_slab, cache);
}
// pool_data carries the byte count, not an address: for size 256 it is (void*)256 and must never
// be dereferenced.
static inline mempool* mempool_create_kmalloc_pool(int min_nr, size_t size) {
    return mempool_create(min_nr, mempool_kmalloc, mempool_kfree, (void*)size);
}
// The order travels inside the pointer value. Going through long first widens the int to pointer
// width before the cast; order 2 becomes (void*)2, meaning elements of four contiguous pages.
static inline mempool* mempool_create_page_pool(int min_nr, int order) {
    return mempool_create(min_nr, mempool_alloc_pages, mempool_free_pages, (void*)(long)order);
}
