// Per-device coherent pools carved from "shared-dma-pool" reserved memory.
#include <orvex/bitmap.h>
#include <orvex/dma-mapping.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/irqflags.h>
#include <orvex/mm.h>
#include <orvex/mm_types.h>
#include <orvex/preempt.h>
#include <orvex/printk.h>
#include <orvex/slab.h>
#include <orvex/string.h>
#include <asm/io.h>
#include <orvex/vmalloc.h>

namespace {
// Zero stands for no limit, so it loses to a set value: 0 and 0xffffffff give 0xffffffff. Two
// zeros give zero.
u64 min_not_zero(u64 a, u64 b) { return !a ? b : !b ? a : (a < b ? a : b); }

// Interrupts and preemption off around the bitmap.
struct pool_guard {
    // Member order matters: interrupts go off first and, as members are destroyed in reverse, come
    // back last.
    irq_save_guard irq;
    preempt_guard preempt;
};
}

extern "C" dev_coherent_pool* dev_coherent_pool_create(phys_addr_t phys, dma_addr_t device_addr, size_t size,
                                                       int use_dma_offset) {
    if (!size) return (dev_coherent_pool*)ERR_PTR(-EINVAL);
    // Mapped uncached, as the device writes it behind the caches: memory
    // with page records through the virtual map, any other range as I/O.
    bool ram = pfn_valid(phys >> PAGE_SHIFT);
    void* mem = ram ? dma_remap_contiguous(pfn_to_page(phys >> PAGE_SHIFT), size, PAGE_KERNEL_NCG) : ioremap(phys, size);
    if (!mem) return (dev_coherent_pool*)ERR_PTR(-EINVAL);
    // Counts whole pages; a tail shorter than a page is not handed out.
    u32 pages = (u32)(size >> PAGE_SHIFT);
    auto* pool = (dev_coherent_pool*)kzalloc(sizeof(dev_coherent_pool), GFP_KERNEL);
    unsigned long* map = (unsigned long*)kzalloc(BITS_TO_LONGS(pages) * sizeof(unsigned long), GFP_KERNEL);
    // Both allocations are tested together, which works because kfree accepts null.
    if (!pool || !map) {
        kfree(pool);
        kfree(map);
        if (ram)
            vunmap(mem);
        else
            iounmap(mem);
        printk(KERN_ERR "Reserved memory: failed to init DMA memory pool at %pa, size %zd MiB\n", &phys,
               (ssize_t)(size >> 20));
        return (dev_coherent_pool*)ERR_PTR(-ENOMEM);
    }
    pool->virt_base = mem;
    pool->device_base = device_addr;
    pool->first_frame = (u32)(phys >> PAGE_SHIFT);
    pool->pages = pages;
    pool->bitmap = map;
    pool->use_dma_offset = (u8)use_dma_offset;
    return pool;
}

// Returns 0 when the device has no pool, so the caller may allocate elsewhere. A return of 1 means
// the request was dealt with here, even when the pool was full and *ret is null.
extern "C" int dev_coherent_pool_alloc(device* dev, ssize_t size, dma_addr_t* handle, void** ret) {
    dev_coherent_pool* pool = dev ? dev->dma_mem : nullptr;
    if (!pool) return 0;
    int pageno = -1;
    {
        pool_guard g;
        // A negative size becomes a huge size_t and fails this test.
        if ((size_t)size <= (size_t)pool->pages << PAGE_SHIFT) {
            // Requests are rounded up to a power of two pages: five pages give order 3 and occupy
            // eight. The search moves in steps of that length, so in a 16-page pool it tries pages
            // 0 and 8.
            unsigned int order = get_order((unsigned long)size);
            u32 step = 1u << order;
            for (u32 n = 0; n + step <= pool->pages; n += step) {
                bool free = true;
                for (u32 i = 0; i < step && free; i++) free = !test_bit(n + i, pool->bitmap);
                if (!free) continue;
                for (u32 i = 0; i < step; i++) __set_bit(n + i, pool->bitmap);
                pageno = (int)n;
                break;
            }
        }
    }
    if (pageno < 0) {
        *ret = nullptr;
        return 1;
    }
    // One form derives the device address from the physical frame and the device's offset, the
    // other from the stored base. With 4 KiB pages, frame 0x10000, offset 0x80000000 and page 3
    // give 0x90003000.
    if (pool->use_dma_offset)
        *handle = (pool->first_frame << PAGE_SHIFT) + dev->dma_offset + ((dma_addr_t)pageno << PAGE_SHIFT);
    else
        *handle = pool->device_base + ((dma_addr_t)pageno << PAGE_SHIFT);
    *ret = (char*)pool->virt_base + ((size_t)pageno << PAGE_SHIFT);
    // Done after the guard has ended: the bits already reserve the block, so interrupts need not
    // stay off while it is cleared.
    memset(*ret, 0, (size_t)size);
    return 1;
}

extern "C" int dev_coherent_pool_release(device* dev, int order, void* vaddr) {
    dev_coherent_pool* pool = dev ? dev->dma_mem : nullptr;
    if (!pool) return 0;
    char* base = (char*)pool->virt_base;
    // An address outside the pool gives 0, which lets the caller try another way of freeing it.
    if ((char*)vaddr < base || (char*)vaddr >= base + ((size_t)pool->pages << PAGE_SHIFT)) return 0;
    u32 page = (u32)(((char*)vaddr - base) >> PAGE_SHIFT);
    pool_guard g;
    // The order must match the rounding used at allocation; a smaller one would leave pages marked
    // as taken.
    for (u32 i = 0; i < (1u << order) && page + i < pool->pages; i++) __clear_bit(page + i, pool->bitmap);
    return 1;
}

extern "C" int dev_coherent_pool_mmap(device* dev, vm_area_struct* area, void* vaddr, size_t size, int* ret) {
    dev_coherent_pool* pool = dev ? dev->dma_mem : nullptr;
    if (!pool) return 0;
    char* base = (char*)pool->virt_base;
    size_t bytes = (size_t)pool->pages << PAGE_SHIFT;
    // The size is tested before it is subtracted, so bytes - size cannot wrap. As elsewhere here,
    // 0 means the buffer is not from this pool, and *ret is then left unset.
    if ((char*)vaddr < base || size > bytes || (size_t)((char*)vaddr - base) > bytes - size) return 0;
    *ret = dma_mmap_frames(area, pool->first_frame + (((char*)vaddr - base) >> PAGE_SHIFT), size);
    return 1;
}

extern "C" int reserved_pool_setup(bool reusable, reserved_mem* rmem) {
    if (reusable) return -ENODEV;
    printk(KERN_INFO "Reserved memory: created DMA memory pool at %pa, size %ld MiB\n", &rmem->base,
           (long)(rmem->size >> 20));
    return 0;
}

// A pool the device cannot reach in full would have it write where its
// address lines do not go: the binding is refused.
extern "C" int reserved_pool_device_init(reserved_mem* rmem, device* dev) {
    // The first device to bind creates the pool; later ones share it through rmem->priv.
    if (!rmem->priv) {
        dev_coherent_pool* pool = dev_coherent_pool_create(rmem->base, (dma_addr_t)rmem->base, rmem->size, 1);
        if (IS_ERR(pool)) return (int)PTR_ERR(pool);
        rmem->priv = pool;
    }
    auto* pool = (dev_coherent_pool*)rmem->priv;
    u64 last = (u64)pool->device_base + rmem->size - 1;
    u64 limit = min_not_zero(dev->coherent_dma_mask, dev->bus_dma_limit);
    // A region at 0x3f000000 of 32 MiB ends at 0x40ffffff and is refused for a limit of
    // 0x3fffffff. Limits of 4 GiB and more skip the test.
    if (limit < (1ULL << 32) && last > limit) {
        printk(KERN_WARNING "%s: reserved memory is beyond device's set DMA address range\n", dev_name(dev));
        return -EINVAL;
    }
    // A device that already has a pool keeps it, and the call still succeeds.
    if (!dev->dma_mem) dev->dma_mem = pool;
    return 0;
}

extern "C" void reserved_pool_device_release(reserved_mem*, device* dev) {
    // Only detaches the device; the pool stays in rmem->priv for the next binding.
    if (dev) dev->dma_mem = nullptr;
}
