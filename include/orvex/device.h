// The device record, as far as interrupt and DMA code use it.
#pragma once

#include <orvex/list.h>
#include <orvex/types.h>

struct dev_coherent_pool;

#define DEV_DMA_COHERENT 0x1ul   // accesses snoop the caches
#define DEV_DMA_SKIP_SYNC 0x2ul  // kept equal to the coherent flag

struct device {
    const char* init_name;
    const char* driver_name;
    u64* dma_mask;             // streaming mask; null: no streaming DMA
    u64 coherent_dma_mask;     // 0: not set
    u64 bus_dma_limit;         // 0: none
    dev_coherent_pool* dma_mem;
    u32 dma_offset;
    unsigned long dma_flags;
    list_head devres_head;     // managed resources, newest first (empty when zeroed)
};

static inline const char* dev_name(const device* dev) { return dev->init_name ? dev->init_name : ""; }
static inline const char* dev_driver_string(const device* dev) { return dev->driver_name ? dev->driver_name : ""; }
