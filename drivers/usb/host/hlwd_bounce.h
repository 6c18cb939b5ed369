// The MEM2 bounce buffers of the console's USB controllers.
#pragma once

#include <orvex/usb_hcd.h>

struct gen_pool;

// What a transfer looks like before (in the trailer) and after bouncing.
struct hlwd_bounce_buf {
    u32 length;
    void* buffer;
    dma_addr_t dma;  // DMA_ADDR_INVALID: the mapping failed
    u32 sg_count;
    scatterlist* sg;
};
static_assert(sizeof(hlwd_bounce_buf) == 20);

int hlwd_bounce_pool_init(device* dev);
gen_pool* hlwd_bounce_pool_get();
bool hlwd_bounce_map(hlwd_bounce_buf* r, device* dev, int dir);
void hlwd_bounce_unmap(hlwd_bounce_buf* r, device* dev, int dir);
void hlwd_bounce_release(void* buf, size_t size);
hlwd_bounce_buf* hlwd_bounce_trailer(void* start, size_t size);
bool hlwd_urb_needs_bounce(urb* u);
