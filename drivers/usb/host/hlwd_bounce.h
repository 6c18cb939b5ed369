// The MEM2 bounce buffers of the console's USB controllers.
#pragma once

#include <orvex/usb_hcd.h>

struct gen_pool;

// The Hollywood USB control word (offset 0xcc of the EHCI window).
static constexpr phys_addr_t hlwd_usb_ctrl_word = 0x0d0400ccu;
struct platform_dev;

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

// The URB hooks of both Hollywood controllers' tables.
int hlwd_map_urb_for_dma(usb_host_ctrl* hcd, urb* u, gfp_t flags);
void hlwd_unmap_urb_for_dma(usb_host_ctrl* hcd, urb* u);
// Probe, remove and shutdown shared by "ehci-hlwd" and "ohci-hlwd".
int hlwd_usb_probe(platform_dev* pdev, const usb_host_driver_ops* ops, const char* bus_name, bool ohci,
                   void (*setup)(usb_host_ctrl* hcd));
void hlwd_usb_remove(platform_dev* pdev, void (*before)(usb_host_ctrl* hcd));
void hlwd_usb_shutdown(platform_dev* pdev);
