// DMA pools: many small, equal, coherent blocks for one device, carved out
// of coherent pages so that no block crosses a chosen address boundary.
#pragma once

#include <orvex/dma-mapping.h>
#include <orvex/gfp.h>
#include <orvex/list.h>
#include <orvex/spinlock.h>
#include <orvex/types.h>

struct device;

struct dma_pool {
    list_head page_list;
    struct dma_block* next_block;  // free list
    size_t nr_blocks;
    size_t nr_active;
    size_t nr_pages;
    device* dev;
    unsigned int size;
    unsigned int allocation;
    unsigned int boundary;
    int node;
    char name[32];
    list_head pools;  // in the device's list
    spinlock_t lock;
};

dma_pool* dma_block_pool_create(const char* name, device* dev, size_t size, size_t align, size_t boundary, int node);
static inline dma_pool* dma_pool_create(const char* name, device* dev, size_t size, size_t align, size_t boundary) {
    return dma_block_pool_create(name, dev, size, align, boundary, -1);
}
void dma_pool_destroy(dma_pool* pool);
void* dma_block_pool_take_block(dma_pool* pool, gfp_t mem_flags, dma_addr_t* handle);
void dma_block_pool_release_block(dma_pool* pool, void* vaddr, dma_addr_t dma);
static inline void* dma_pool_alloc(dma_pool* pool, gfp_t mem_flags, dma_addr_t* handle) {
    return dma_block_pool_take_block(pool, mem_flags, handle);
}
static inline void dma_pool_free(dma_pool* pool, void* vaddr, dma_addr_t dma) { dma_block_pool_release_block(pool, vaddr, dma); }

// Pools tied to the device's managed resources.
dma_pool* dmam_pool_create(const char* name, device* dev, size_t size, size_t align, size_t boundary);
void dmam_pool_destroy(dma_pool* pool);
