// The console's USB glue: the platform driver "ehci-hlwd", the Hollywood
// USB control word, and the MEM2 bounce pool through which every transfer
// buffer the controllers cannot reach (MEM1 for writes by the controller,
// or not 32-byte aligned) is copied.
#include <asm/io.h>
#include <asm/mmu.h>
#include <orvex/dma-mapping.h>
#include <orvex/errno.h>
#include <orvex/genalloc.h>
#include <orvex/init.h>
#include <orvex/irqdomain.h>
#include <orvex/mm.h>
#include <orvex/mutex.h>
#include <orvex/of.h>
#include <orvex/of_flat.h>
#include <orvex/platform_device.h>
#include <orvex/printk.h>
#include <orvex/scatterlist.h>
#include <orvex/string.h>
#include <orvex/vmalloc.h>

#include "ehci.h"
#include "hlwd_bounce.h"

// Connects the Hollywood USB controllers to the USB host core and swaps a transfer's buffers for
// pool memory when the controller cannot use them directly. Probe creates the shared pool, maps
// the registers and adds the controller; remove undoes this but leaves the pool in place. For a
// transfer, the map hook tests the URB, replaces its buffers and flags it; the unmap hook goes by
// that flag, copies received data back and restores the caller's fields. Each pool buffer ends in
// a trailer with the caller's original record, so map and unmap must agree exactly on the buffer's
// size.
#define HLWD_MEM2_START 0x10000000u
#define HLWD_LINEAR_OFFSET 0xc0000000u

// --- the bounce pool ------------------------------------------------------------------------

static DEFINE_MUTEX(hlwd_bounce_mutex);
// Null until the first successful init, then shared by the controllers and not torn down here. The
// mutex covers creation only; map and release read the pointer without it, relying on probe to run
// init before it adds a controller.
static gen_pool* hlwd_bounce_pool;
// The region lies beyond the linear map (a memory limit cut MEM2 short):
// the pool is a cache-inhibited mapping of it, mapped for DMA by address.
static bool hlwd_bounce_remapped;

gen_pool* hlwd_bounce_pool_get() { return hlwd_bounce_pool; }

// Safe to call once per controller: a later call finds the pool and returns 0. The globals are set
// only after the last step that can fail, so a failed call leaves them untouched and the next
// probe can try again.
int hlwd_bounce_pool_init(device* dev) {
    mutex_lock(&hlwd_bounce_mutex);
    int rc = 0;
    if (hlwd_bounce_pool) goto out;
    {
        of_node* np = of_parse_phandle_at(dev->of_node, "memory-region", 1);
        if (!np) {
            dev_err(dev, "no MEM2 bounce memory-region (index 1)\n");
            rc = -ENODEV;
            goto out;
        }
        of_rmem_region* r = of_rmem_lookup(np);
        if (!r) {
            dev_err(dev, "bounce memory-region lookup failed\n");
            rc = -ENODEV;
            goto out;
        }
        phys_addr_t base = r->base;
        if (base < HLWD_MEM2_START) {
            dev_err(dev, "bounce region %pa is not in MEM2\n", &base);
            rc = -EINVAL;
            goto out;
        }
        // Order 5 makes the pool hand out memory in 2^5 = 32-byte granules, the alignment the
        // controllers need.
        gen_pool* pool = gen_pool_new(5, -1);
        if (!pool) {
            rc = -ENOMEM;
            goto out;
        }
        // Address in the linear map, used when the region is covered by it: base 0x10000000 gives
        // 0xd0000000.
        unsigned long cpu = base + HLWD_LINEAR_OFFSET;
        // Both the first and the last page are tested, since a memory limit may fall inside the
        // region and leave only its start in the linear map.
        bool remapped = !pfn_valid(base >> PAGE_SHIFT) || !pfn_valid((base + r->size - 1) >> PAGE_SHIFT);
        if (remapped) {
            void* p = ioremap_uncached(base, r->size);
            if (!p) {
                gen_pool_delete(pool);
                rc = -ENOMEM;
                goto out;
            }
            cpu = (unsigned long)p;
        }
        // The chunk records CPU and physical base together, which lets hlwd_bounce_map turn a pool
        // address back into a physical one when the region is remapped.
        rc = gen_pool_add_chunk(pool, cpu, base, r->size, -1, nullptr);
        if (rc) {
            if (remapped) iounmap((void*)cpu);
            gen_pool_delete(pool);
            goto out;
        }
        hlwd_bounce_remapped = remapped;
        hlwd_bounce_pool = pool;
        dev_info(dev, "USB MEM2 bounce pool: %pa (%llu KiB)\n", &base, (unsigned long long)(r->size / 1024));
    }
out:
    mutex_unlock(&hlwd_bounce_mutex);
    return rc;
}

// The size must be the one passed to the allocation, trailer included. A null buffer is ignored.
void hlwd_bounce_release(void* buf, size_t size) {
    if (!buf || !hlwd_bounce_pool) return;
    gen_pool_free(hlwd_bounce_pool, (unsigned long)buf, size);
}

// Rounds the data up to whole 32-byte units and adds 32 for the trailer, so the trailer shares no
// 32-byte line with the data. A length of 100 gives 128 + 32 = 160, with the trailer at offset
// 128; 8 gives 64; 0 gives 32, the trailer alone.
static size_t bounce_alloc_size(size_t len) { return ((len + 31) & ~(size_t)31) + 32; }

hlwd_bounce_buf* hlwd_bounce_trailer(void* start, size_t size) {
    return (hlwd_bounce_buf*)((u8*)start + size - 32);
}

static scatterlist* hlwd_sg_next(scatterlist* sg) { return sg_next(sg); }
static void* hlwd_sg_cpu(scatterlist* sg) { return sg_virt(sg); }

// On success the record describes the pool buffer as one contiguous piece; on failure it is left,
// or put back, as the caller passed it.
bool hlwd_bounce_map(hlwd_bounce_buf* r, device* dev, int dir) {
    size_t len = r->length;
    // A scatterlist may hold less than the stated length, so the smaller value counts. With length
    // 512 and entries totalling 100, 100 bytes are bounced; the 512 survives in the trailer.
    if (r->sg_count > 0) {
        size_t sum = 0;
        scatterlist* sg = r->sg;
        for (unsigned i = 0; i < r->sg_count && sg; ++i, sg = hlwd_sg_next(sg)) sum += sg->length;
        if (sum < len) len = sum;
    }
    if (!hlwd_bounce_pool) return false;
    size_t size = bounce_alloc_size(len);
    auto buf = (void*)gen_pool_alloc(hlwd_bounce_pool, size);
    if (!buf) return false;
    // The granule size aligns buffers only relative to the start of the region, so the address
    // itself is checked too.
    if ((unsigned long)buf & 31) {
        hlwd_bounce_release(buf, size);
        return false;
    }
    *hlwd_bounce_trailer(buf, size) = *r;
    // IN buffers too start with the caller's bytes: the whole length is
    // copied back, and what the device did not write must come back as it
    // was, not as whatever an earlier transfer left in the pool.
    if (r->sg_count > 0) sg_copy_to_buffer(r->sg, r->sg_count, buf, len);
    else if (r->sg) memcpy(buf, hlwd_sg_cpu(r->sg), len);
    else if (r->buffer) memcpy(buf, r->buffer, len);
    // Unmap recomputes the allocation size from this field, so it must hold the clamped length and
    // stay unchanged until then.
    r->length = (u32)len;
    r->buffer = buf;
    r->sg_count = 0;
    r->sg = nullptr;
    // Both ways for IN: the caller's bytes just copied in must reach
    // memory before the device writes, not be dropped with the cache.
    int map_dir = dir == DMA_DIR_FROM_DEVICE ? DMA_DIR_BOTH : dir;
    if (hlwd_bounce_remapped)
        r->dma = dma_map_phys(dev, gen_pool_phys_of(hlwd_bounce_pool, (unsigned long)buf), len, map_dir, 0);
    else
        r->dma = dma_map_single(dev, buf, len, map_dir, 0);
    // On failure the record is restored before the release, because the trailer lies in the memory
    // being freed.
    if (r->dma != DMA_ADDR_INVALID) return true;
    *r = *hlwd_bounce_trailer(buf, size);
    hlwd_bounce_release(buf, size);
    return false;
}

// The order matters: end the DMA mapping so the CPU sees what the device wrote, copy the data out,
// restore the record from the trailer, and only then free the buffer that contains both. The
// direction must be the one given to map.
void hlwd_bounce_unmap(hlwd_bounce_buf* r, device* dev, int dir) {
    dma_unmap_phys(dev, r->dma, r->length, dir == DMA_DIR_FROM_DEVICE ? DMA_DIR_BOTH : dir, 0);
    size_t size = bounce_alloc_size(r->length);
    void* buf = r->buffer;
    hlwd_bounce_buf* orig = hlwd_bounce_trailer(buf, size);
    if (dir == DMA_DIR_FROM_DEVICE) {
        // The whole bounced length goes back; callers read the actual length.
        if (orig->sg_count > 0) sg_copy_from_buffer(orig->sg, orig->sg_count, buf, r->length);
        else if (orig->sg) memcpy(hlwd_sg_cpu(orig->sg), buf, r->length);
        else if (orig->buffer) memcpy(orig->buffer, buf, r->length);
    }
    *r = *orig;
    hlwd_bounce_release(buf, size);
}

// --- the URB hooks ------------------------------------------------------------------------------

static bool aligned(const void* p) { return ((unsigned long)p & 31) == 0; }
// Physical addresses below 0x10000000 count as MEM1. A linear address of 0xc1000000 is physical
// 0x01000000 and so MEM1; 0xd0001000 is 0x10001000 and is not.
static bool in_mem1(phys_addr_t pa) { return pa < HLWD_MEM2_START; }

// Misalignment forces a bounce in either direction, while MEM1 matters only for IN, where the
// controller writes. One bad scatterlist entry is enough to bounce the whole transfer.
bool hlwd_urb_needs_bounce(urb* u) {
    bool in = u->transfer_flags & URB_IS_IN;
    if (u->setup_packet && !aligned(u->setup_packet)) return true;
    if (u->num_sgs > 0) {
        scatterlist* sg = u->sg;
        for (int i = 0; i < u->num_sgs && sg; ++i, sg = hlwd_sg_next(sg)) {
            if (!aligned(hlwd_sg_cpu(sg))) return true;
            if (in && in_mem1(sg_phys(sg))) return true;
        }
        return false;
    }
    // A scatterlist pointer with a zero count is taken as a single entry, as in hlwd_bounce_map.
    if (u->sg) return !aligned(hlwd_sg_cpu(u->sg)) || (in && in_mem1(sg_phys(u->sg)));
    if (u->transfer_buffer)
        return !aligned(u->transfer_buffer) || (in && in_mem1((unsigned long)u->transfer_buffer - HLWD_LINEAR_OFFSET));
    return false;
}

int hlwd_map_urb_for_dma(usb_host_ctrl* hcd, urb* u, gfp_t flags) {
    device* dev = hcd->self.sysdev;
    int dir = (u->transfer_flags & URB_IS_IN) ? DMA_DIR_FROM_DEVICE : DMA_DIR_TO_DEVICE;
    if (hcd->self.uses_pio_for_control) return usb_hcd_map_urb_for_dma(hcd, u, flags);
    // If the ordinary mapping fails, control falls through and the transfer is bounced instead of
    // being refused.
    if (!hlwd_urb_needs_bounce(u)) {
        if (!usb_hcd_map_urb_for_dma(hcd, u, flags)) return 0;
    }
    // Setup and data are bounced together even if only one needs it, so a single flag tells unmap
    // how to treat both. A setup packet is 8 bytes long.
    hlwd_bounce_buf setup = {8, u->setup_packet, u->setup_dma, 0, nullptr};
    if (u->setup_packet) {
        if (!hlwd_bounce_map(&setup, dev, DMA_DIR_TO_DEVICE)) return -ENOMEM;
        u->setup_packet = (u8*)setup.buffer;
        u->setup_dma = setup.dma;
    }
    u->transfer_flags &= ~URB_CALLER_DMA;
    if (u->num_sgs || u->sg || u->transfer_buffer) {
        hlwd_bounce_buf data = {u->transfer_buffer_length, u->transfer_buffer, u->transfer_dma, (u32)u->num_sgs, u->sg};
        if (!hlwd_bounce_map(&data, dev, dir)) {
            // Without this rollback the caller would get its URB back pointing at a pool buffer,
            // and that buffer would never be freed.
            if (u->setup_packet) {
                hlwd_bounce_unmap(&setup, dev, DMA_DIR_TO_DEVICE);
                u->setup_packet = (u8*)setup.buffer;
                u->setup_dma = setup.dma;
            }
            return -ENOMEM;
        }
        // The length may have shrunk to the scatterlist's total; unmap brings the original back.
        u->transfer_buffer_length = data.length;
        u->transfer_buffer = data.buffer;
        u->transfer_dma = data.dma;
        u->num_sgs = 0;
        u->sg = nullptr;
    }
    // Set only once both parts are mapped, so the error returns above leave the URB unflagged.
    u->transfer_flags |= URB_HLWD_BOUNCED;
    return 0;
}

void hlwd_unmap_urb_for_dma(usb_host_ctrl* hcd, urb* u) {
    if (!(u->transfer_flags & URB_HLWD_BOUNCED)) {
        usb_hcd_unmap_urb_for_dma(hcd, u);
        return;
    }
    device* dev = hcd->self.sysdev;
    int dir = (u->transfer_flags & URB_IS_IN) ? DMA_DIR_FROM_DEVICE : DMA_DIR_TO_DEVICE;
    if (u->setup_packet) {
        hlwd_bounce_buf s = {8, u->setup_packet, u->setup_dma, 0, nullptr};
        hlwd_bounce_unmap(&s, dev, DMA_DIR_TO_DEVICE);
        u->setup_packet = (u8*)s.buffer;
        u->setup_dma = s.dma;
    }
    // Map always leaves a buffer pointer when there was data, even if the caller gave only a
    // scatterlist, so this test finds each bounced data stage.
    if (u->transfer_buffer) {
        hlwd_bounce_buf d = {u->transfer_buffer_length, u->transfer_buffer, u->transfer_dma, 0, nullptr};
        hlwd_bounce_unmap(&d, dev, dir);
        u->transfer_buffer_length = d.length;
        u->transfer_buffer = d.buffer;
        u->transfer_dma = d.dma;
        // The trailer supplies the caller's scatterlist again, which map had cleared.
        u->num_sgs = (int)d.sg_count;
        u->sg = d.sg;
    }
    u->transfer_flags &= ~URB_HLWD_BOUNCED;
}

// --- the EHCI reset hook and the platform driver -----------------------------------------------

int ehci_hlwd_reset(usb_host_ctrl* hcd) {
    ehci_ctrl* e = hcd_to_ehci(hcd);
    // Mapped first, so that a failure returns before the controller has been initialised.
    void* ctrl = ioremap(hlwd_usb_ctrl_word, 4);
    if (!ctrl) {
        dev_err(hcd->self.controller, "remap failed\n");
        return -ENOMEM;
    }
    int rc = ehci_init_controller(hcd);
    if (rc) {
        dev_err(hcd->self.controller, "ehci_setup failed\n");
    } else {
        // Read-modify-write keeps the other bits of the control word. It happens after
        // initialisation has succeeded and before the controller reset.
        out_be32(ctrl, in_be32(ctrl) | 0x8000);
        e->bus_release = 0x20;
        rc = ehci_reset_controller(e);
        if (rc) dev_err(hcd->self.controller, "ehci_reset failed\n");
    }
    iounmap(ctrl);
    return rc;
}

// The probe of both Hollywood controllers; `setup` fills in the
// controller-specific part of the record before the controller is added.
int hlwd_usb_probe(platform_dev* pdev, const usb_host_driver_ops* ops, const char* bus_name, bool ohci,
                   void (*setup)(usb_host_ctrl* hcd)) {
    device* dev = &pdev->dev;
    of_node* np = dev->of_node;
    if (usb_disabled()) return -ENODEV;
    // Only big-endian registers with little-endian descriptors are accepted; a node that declares
    // both, or neither, is refused.
    if (!of_property_read_bool(np, "big-endian-regs") || of_property_read_bool(np, "big-endian-desc") ||
        of_property_read_bool(np, "big-endian")) {
        if (ohci) dev_err(dev, "requires only 'big-endian-regs'\n");
        else dev_warn(dev, "requires only 'big-endian-regs'\n");
        return -EINVAL;
    }
    if (!dev->dma_mask) dev->dma_mask = &pdev->platform_dma_mask;
    if (dma_set_mask(dev, 0xffffffffull)) {
        dev_err(dev, "dma_set_mask_and_coherent failed\n");
        return -ENOTSUPP;
    }
    dma_set_coherent_mask(dev, 0xffffffffull);
    resource* res = platform_resource_by_type(pdev, IORESOURCE_MEM, 0);
    if (!res) return -ENODEV;
    usb_host_ctrl* hcd = usb_create_hcd(ops, dev, bus_name);
    if (!hcd) return -ENOMEM;
    hcd->rsrc_start = (u32)res->start;
    // The resource's end is inclusive: 0x1000 to 0x10ff is 0x100 bytes.
    hcd->rsrc_len = (u32)(res->end - res->start + 1);
    // Region 0 is optional and its absence only warns, whereas the bounce pool, region 1, is
    // required.
    if (of_reserved_mem_device_init_by_idx(dev, np, 0)) dev_warn(dev, "using normal memory\n");
    int rc = hlwd_bounce_pool_init(dev);
    if (rc) {
        dev_err(dev, "failed to init MEM2 bounce pool: %d\n", rc);
        of_reserved_mem_detach_device(dev);
        usb_put_hcd(hcd);
        return rc;
    }
    unsigned irq = irq_of_parse_and_map(np, 0);
    if (!irq) {
        dev_err(dev, "irq_of_parse_and_map failed\n");
        of_reserved_mem_detach_device(dev);
        usb_put_hcd(hcd);
        return -EBUSY;
    }
    hcd->regs = ioremap(hcd->rsrc_start, hcd->rsrc_len);
    if (!hcd->regs) {
        dev_err(dev, "remap failed\n");
        irq_dispose_mapping(irq);
        of_reserved_mem_detach_device(dev);
        usb_put_hcd(hcd);
        return -EBUSY;
    }
    // Must follow the register mapping, because ehci_hlwd_setup copies hcd->regs, and must precede
    // usb_add_hcd, which starts using the record.
    setup(hcd);
    rc = usb_add_hcd(hcd, irq, 0);
    // Undoes the steps in reverse order. The bounce pool stays, as another controller may be using
    // it.
    if (rc) {
        iounmap(hcd->regs);
        irq_dispose_mapping(irq);
        of_reserved_mem_detach_device(dev);
        usb_put_hcd(hcd);
        return rc;
    }
    return 0;
}

void hlwd_usb_remove(platform_dev* pdev, void (*before)(usb_host_ctrl* hcd)) {
    auto* hcd = (usb_host_ctrl*)dev_get_drvdata(&pdev->dev);
    if (!hcd) return;
    if (before) before(hcd);
    unsigned irq = hcd->irq;
    // The controller is removed while its registers and interrupt are still mapped. The reference
    // is dropped only after hcd->regs has been read for the unmapping.
    usb_remove_hcd(hcd);
    iounmap(hcd->regs);
    if (irq) irq_dispose_mapping(irq);
    of_reserved_mem_detach_device(&pdev->dev);
    usb_put_hcd(hcd);
    dev_set_drvdata(&pdev->dev, nullptr);
}

void hlwd_usb_shutdown(platform_dev* pdev) {
    auto* hcd = (usb_host_ctrl*)dev_get_drvdata(&pdev->dev);
    // Does nothing if no controller is bound or its driver has no shutdown hook.
    if (hcd && hcd->driver->shutdown) hcd->driver->shutdown(hcd);
}

static void ehci_hlwd_setup(usb_host_ctrl* hcd) {
    ehci_ctrl* e = hcd_to_ehci(hcd);
    e->big_endian_mmio = 1;
    // The capability registers sit at the start of the mapped block.
    e->caps = (u8*)hcd->regs;
    e->hcd = hcd;
}

static int ehci_hlwd_probe(platform_dev* pdev) {
    return hlwd_usb_probe(pdev, &ehci_hlwd_driver_ops, "ehci-hlwd", false, ehci_hlwd_setup);
}

static void ehci_hlwd_remove(platform_dev* pdev) { hlwd_usb_remove(pdev, nullptr); }

static void ehci_hlwd_shutdown(platform_dev* pdev) { hlwd_usb_shutdown(pdev); }

static const of_match_entry ehci_hlwd_match[] = {
    {"", "", "nintendo,hollywood-usb-ehci", nullptr},
    {},
};

static platform_drv ehci_hlwd_driver = {
    .probe = ehci_hlwd_probe,
    .remove = ehci_hlwd_remove,
    .shutdown = ehci_hlwd_shutdown,
    .driver = {.name = "ehci-hlwd", .of_match_table = ehci_hlwd_match},
};

static int ehci_hlwd_init() { return platform_driver_register(&ehci_hlwd_driver); }
device_initcall(ehci_hlwd_init);
