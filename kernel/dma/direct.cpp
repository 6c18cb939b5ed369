// The direct DMA mapping: reachable page blocks, coherent buffers mapped a
// second time uncached and guarded, and the atomic pool of remapped memory
// for requests that must not sleep.
#include <asm/mmu.h>
#include <orvex/bug.h>
#include <orvex/cmdline.h>
#include <orvex/dma-mapping.h>
#include <orvex/errno.h>
#include <orvex/genalloc.h>
#include <orvex/memblock.h>
#include <orvex/mm.h>
#include <orvex/mm_area.h>
#include <orvex/mm_types.h>
#include <orvex/preempt.h>
#include <orvex/mmzone.h>
#include <orvex/printk.h>
#include <orvex/scatterlist.h>
#include <orvex/slab.h>
#include <orvex/string.h>
#include <orvex/vmalloc.h>
#include <orvex/workqueue.h>

extern "C" {
u64 dma_zone_limit = 0x3fffffff;
}

void atomic_pool_expand_size(size_t size);

namespace {
gen_pool* atomic_pool;
size_t atomic_pool_size;
work_item atomic_pool_work;

bool coherent(const device* dev) { return dev->dma_flags & DEV_DMA_COHERENT; }
u64 min_not_zero(u64 a, u64 b) { return !a ? b : !b ? a : (a < b ? a : b); }
u64 coherent_limit(const device* dev) { return min_not_zero(dev->coherent_dma_mask, dev->bus_dma_limit); }

// Runs from the work queue because growing the pool allocates with GFP_KERNEL and may sleep. The
// level is tested again, as blocks may have been returned since the work was queued. It asks for
// as much as the pool now holds, which doubles it unless atomic_pool_expand gets a smaller block.
void atomic_pool_refill_work(work_item*) {
    if (atomic_pool && gen_pool_free_bytes(atomic_pool) < atomic_pool_size)
        atomic_pool_expand_size(gen_pool_total_bytes(atomic_pool));
}
}

extern "C" unsigned long dma_mapping_pgprot(device* dev, unsigned long prot) {
    if (coherent(dev)) return prot;
    // Replaces the bits under 0x78 with 0x28 and keeps the others, so 0x411 becomes 0x429.
    return (prot & ~0x78ul) | 0x28ul;
}

extern "C" bool dma_addr_reachable(device* dev, phys_addr_t phys, size_t size) {
    dma_addr_t addr = (dma_addr_t)phys + dev->dma_offset;
    if (addr == DMA_ADDR_INVALID) return false;
    u64 limit = coherent_limit(dev);
    // The last byte decides, not the first: two 4 KiB pages at 0x3ffff000 end at 0x40000fff and
    // miss a limit of 0x3fffffff. The sum is made in 64 bits so that a block near the top of a
    // 32-bit address range does not wrap.
    return limit >= (1ULL << 32) || (u64)addr + size - 1 <= limit;
}

extern "C" bool dma_direct_supported(device* dev, u64 mask) {
    if ((mask >> 32) || (u32)mask == 0xffffffffu) return true;
    // A narrower mask has to cover the last byte of memory as the device sees it. With 512 MiB
    // from address 0 and no offset that is 0x1fffffff.
    u64 top = (u64)dev->dma_offset + memblock_end_of_DRAM() - 1;
    return mask >= top;
}

extern "C" bool dma_direct_can_mmap(device*) { return true; }
extern "C" bool dma_direct_need_sync(device* dev) { return !coherent(dev); }
extern "C" size_t dma_direct_max_mapping_size(device*) { return ~(size_t)0; }

extern "C" page* dma_direct_get_pages(device* dev, size_t size, gfp_t gfp) {
    WARN_ON_ONCE(size & (PAGE_SIZE - 1));
    // Turns the device's limit into a CPU physical one: a limit of 0x4fffffff with offset
    // 0x10000000 gives 0x3fffffff, which still counts as within dma_zone_limit.
    u64 phys_limit = coherent_limit(dev) - dev->dma_offset;
    gfp |= phys_limit <= dma_zone_limit ? 0x1u : 0x4u;
    page* pg = __alloc_pages_noprof(gfp, get_order(size), 0, nullptr);
    if (!pg) return nullptr;
    // The flag picked above merely steers the allocator, so the block it returned is checked
    // against the device's real range.
    if (!dma_addr_reachable(dev, page_to_phys(pg), size)) {
        __free_pages(pg, get_order(size));
        return nullptr;
    }
    return pg;
}

// Maps the pages a second time with the given protection and takes no ownership of them: on
// failure, and after a later unmap, the caller still has to free them. It may sleep, so atomic
// requests use the preallocated pool instead.
extern "C" void* dma_remap_contiguous(page* pg, size_t size, unsigned long prot) {
    unsigned int count = (unsigned)(PAGE_ALIGN(size) >> PAGE_SHIFT);
    auto** pages = (page**)kvmalloc(count * sizeof(page*), GFP_KERNEL);
    if (!pages) return nullptr;
    for (unsigned int i = 0; i < count; i++) pages[i] = pg + i;
    void* addr = vmap(pages, count, area_dma_coherent, prot);
    // The array is just a list for vmap and is freed whether or not the mapping succeeded.
    kvfree(pages);
    return addr;
}

extern "C" void dma_remap_free(void* cpu_addr, size_t) {
    vm_struct* area = vmalloc_area_lookup(cpu_addr);
    // Refuses addresses that dma_remap_contiguous did not map, judged by the area's flag.
    if (!area || !(area->flags & area_dma_coherent)) {
        WARN(1, "trying to free invalid coherent area: %p\n", cpu_addr);
        return;
    }
    vunmap(cpu_addr);
}

extern "C" page** dma_remap_find_pages(void* cpu_addr) {
    vm_struct* area = vmalloc_area_lookup(cpu_addr);
    if (!area || !(area->flags & area_dma_coherent)) return nullptr;
    // Extra flags give a warning, but the page list is still returned.
    WARN(area->flags != area_dma_coherent, "unexpected flags in area: %p\n", cpu_addr);
    return area->pages;
}

// Adds one contiguous chunk, which may be smaller than asked. The order is capped at 10 and
// lowered until an allocation succeeds: with 4 KiB pages an 8 MiB request starts at 4 MiB. Callers
// that need the real size read it from the pool.
static int atomic_pool_expand(gen_pool* pool, size_t size, gfp_t gfp) {
    unsigned int order = get_order(size);
    if (order > 10) order = 10;
    page* pg;
    for (;;) {
        pg = __alloc_pages_noprof(gfp | __GFP_NOWARN, order, 0, nullptr);
        if (pg || order == 0) break;
        order--;
    }
    if (!pg) return -ENOMEM;
    size_t chunk = (size_t)PAGE_SIZE << order;
    unsigned long lin = (unsigned long)page_address(pg);
    // Writes back and drops cached lines before the uncached mapping is used; a dirty line evicted
    // later would overwrite data stored through that mapping.
    flush_dcache_range(lin, lin + chunk);
    void* addr = dma_remap_contiguous(pg, chunk, PAGE_KERNEL_NCG);
    if (!addr) {
        __free_pages(pg, order);
        return -ENOMEM;
    }
    // A nonzero result is a failure; the mapping is removed before its pages are freed.
    if (gen_pool_add_chunk(pool, (unsigned long)addr, page_to_phys(pg), chunk, -1, nullptr)) {
        vunmap(addr);
        __free_pages(pg, order);
        return -ENOMEM;
    }
    return 0;
}

// The result is dropped: a failed expansion leaves the pool as it was, and a later allocation that
// finds it low queues the work again.
void atomic_pool_expand_size(size_t size) { atomic_pool_expand(atomic_pool, size, GFP_KERNEL); }

extern "C" size_t atomic_pool_size_target() { return atomic_pool_size; }

extern "C" int coherent_pool_setup(const char* value) {
    // A nonzero size given here replaces the one atomic_pool_init would work out from the amount
    // of memory.
    atomic_pool_size = (size_t)memparse(value, nullptr);
    return 1;
}

extern "C" int atomic_pool_init() {
    if (!atomic_pool_size) {
        // One page for every 8192 of memory, at most 1024 and at least 0x20000 bytes. With 4 KiB
        // pages, 4 GiB of memory gives 512 KiB, and 32 GiB or more gives 4 MiB.
        size_t pages = totalram_pages() / 8192;
        if (pages > 1024) pages = 1024;
        atomic_pool_size = pages * PAGE_SIZE;
        if (atomic_pool_size < 0x20000) atomic_pool_size = 0x20000;
    }
    INIT_WORK(&atomic_pool_work, atomic_pool_refill_work);
    gen_pool* pool = gen_pool_new(PAGE_SHIFT, -1);
    if (!pool) return -ENOMEM;
    gen_pool_choose_algo(pool, gen_pool_fit_order_aligned, nullptr);
    gfp_t gfp = GFP_KERNEL;
    if (atomic_pool_expand(pool, atomic_pool_size, gfp)) {
        gen_pool_delete(pool);
        printk(KERN_ERR "DMA: failed to allocate %zu KiB %pGg pool for atomic allocation\n", atomic_pool_size >> 10,
               &gfp);
        return -ENOMEM;
    }
    printk(KERN_INFO "DMA: preallocated %zu KiB %pGg pool for atomic allocations\n",
           gen_pool_total_bytes(pool) >> 10, &gfp);
    // Published after its first chunk is in place, so dma_alloc_from_atomic_pool sees either null
    // or a pool with memory.
    atomic_pool = pool;
    return 0;
}

extern "C" page* dma_alloc_from_atomic_pool(device* dev, size_t size, void** cpu_addr, gfp_t gfp,
                                            bool (*reachable)(device*, phys_addr_t, size_t)) {
    if (!atomic_pool) {
        WARN(1, "Failed to get suitable pool for %s\n", dev_name(dev));
        return nullptr;
    }
    unsigned long addr = gen_pool_alloc(atomic_pool, size);
    phys_addr_t phys = addr ? gen_pool_phys_of(atomic_pool, addr) : 0;
    // The pool is shared by all devices, so a block may lie outside this one's range; it is then
    // given back and the request fails like an exhausted pool.
    if (addr && reachable && !reachable(dev, phys, size)) {
        gen_pool_free(atomic_pool, addr, size);
        addr = 0;
    }
    if (!addr) {
        if (!(gfp & __GFP_NOWARN)) WARN(1, "DMA pool exhausted for %s\n", dev_name(dev));
        return nullptr;
    }
    // Falling below the target queues the refill instead of growing here, since the caller may not
    // be able to sleep.
    if (gen_pool_free_bytes(atomic_pool) < atomic_pool_size) schedule_work(&atomic_pool_work);
    *cpu_addr = (void*)addr;
    // Blocks are reused, so the previous user's data is cleared on the way out.
    memset(*cpu_addr, 0, size);
    return pfn_to_page(phys >> PAGE_SHIFT);
}

// False means the range is not from the pool, and dma_direct_free then goes on to its other cases.
extern "C" bool dma_free_to_atomic_pool(void* start, size_t size) {
    if (!atomic_pool || !gen_pool_covers(atomic_pool, (unsigned long)start, size)) return false;
    gen_pool_free(atomic_pool, (unsigned long)start, size);
    return true;
}

// What comes back depends on the request: a page pointer under DMA_ATTR_NO_CPU_ADDRESS, a pool
// address for a non-coherent device that must not sleep, an uncached mapping for one that may, and
// the linear address for a coherent device. dma_direct_free needs the same size and attributes to
// undo the right one.
extern "C" void* dma_direct_alloc(device* dev, size_t size, dma_addr_t* handle, gfp_t gfp, unsigned long attrs) {
    if (attrs & DMA_ATTR_QUIET) gfp |= __GFP_NOWARN;
    size = PAGE_ALIGN(size);
    page* pg;
    void* ret;
    if (attrs & DMA_ATTR_NO_CPU_ADDRESS) {
        pg = dma_direct_get_pages(dev, size, gfp & ~__GFP_ZERO);
        if (!pg) return nullptr;
        unsigned long lin = (unsigned long)page_address(pg);
        flush_dcache_range(lin, lin + size);
        *handle = (dma_addr_t)page_to_phys(pg) + dev->dma_offset;
        return pg;
    }
    // A non-coherent device needs an uncached mapping, and building one may sleep; without direct
    // reclaim an already mapped pool block is used.
    if (!coherent(dev) && !(gfp & __GFP_DIRECT_RECLAIM)) {
        pg = dma_alloc_from_atomic_pool(dev, size, &ret, gfp, dma_addr_reachable);
        if (!pg) return nullptr;
        *handle = (dma_addr_t)page_to_phys(pg) + dev->dma_offset;
        return ret;
    }
    // __GFP_ZERO is taken off because the buffer is cleared below in both branches, and clearing
    // it twice would be wasted work.
    pg = dma_direct_get_pages(dev, size, gfp & ~__GFP_ZERO);
    if (!pg) return nullptr;
    if (!coherent(dev)) {
        // Zeroed through the cacheable linear map, whole lines at a time,
        // and written back before the uncached mapping is used.
        unsigned long prot = dma_mapping_pgprot(dev, PAGE_KERNEL);
        unsigned long lin = (unsigned long)page_address(pg);
        memset((void*)lin, 0, size);
        flush_dcache_range(lin, lin + size);
        ret = dma_remap_contiguous(pg, size, prot);
        if (!ret) {
            __free_pages(pg, get_order(size));
            return nullptr;
        }
    } else {
        ret = page_address(pg);
        memset(ret, 0, size);
    }
    *handle = (dma_addr_t)page_to_phys(pg) + dev->dma_offset;
    return ret;
}

extern "C" void dma_direct_free(device* dev, size_t size, void* cpu_addr, dma_addr_t handle, unsigned long attrs) {
    unsigned int order = get_order(size);
    // Tested first because cpu_addr is then a page pointer and must not be treated as a buffer
    // address.
    if (attrs & DMA_ATTR_NO_CPU_ADDRESS) {
        __free_pages((page*)cpu_addr, order);
        return;
    }
    // Rounded as in dma_direct_alloc, so the whole pool block is returned.
    if (dma_free_to_atomic_pool(cpu_addr, PAGE_ALIGN(size))) return;
    if (is_vmalloc_addr(cpu_addr)) vunmap(cpu_addr);
    // The page is found from the device address, as a remapped cpu_addr does not lead back to it
    // by simple arithmetic.
    __free_pages(pfn_to_page((handle - dev->dma_offset) >> PAGE_SHIFT), order);
}

extern "C" page* dma_direct_alloc_pages(device* dev, size_t size, dma_addr_t* handle, gfp_t gfp) {
    page* pg = dma_direct_get_pages(dev, size, gfp);
    if (!pg) return nullptr;
    // Clears through the linear address; unlike dma_direct_alloc, this makes no uncached mapping.
    memset(page_address(pg), 0, size);
    *handle = (dma_addr_t)page_to_phys(pg) + dev->dma_offset;
    return pg;
}

extern "C" void dma_direct_free_pages(device*, size_t size, page* pg, dma_addr_t) { __free_pages(pg, get_order(size)); }

extern "C" int dma_mmap_frames(vm_area_struct* area, unsigned long first_pfn, size_t size) {
    unsigned long count = PAGE_ALIGN(size) >> PAGE_SHIFT;
    unsigned long offset = area->vm_pgoff;
    unsigned long user = (area->vm_end - area->vm_start) >> PAGE_SHIFT;
    // vm_pgoff is the first page wanted within the buffer. For a four-page buffer at offset 1,
    // three pages fit and four give -ENXIO. The offset is tested first so that count - offset
    // cannot wrap.
    if (offset >= count || user > count - offset) return -ENXIO;
    return remap_pfn_range(area, area->vm_start, first_pfn + offset, user << PAGE_SHIFT, area->vm_page_prot);
}

extern "C" int dma_direct_mmap(device* dev, vm_area_struct* area, void* cpu_addr, dma_addr_t handle, size_t size,
                               unsigned long) {
    // Set before either path below, since dma_mmap_frames reads the protection from the area.
    area->vm_page_prot = dma_mapping_pgprot(dev, area->vm_page_prot);
    int ret;
    // The device's own pool is tried first; ret holds a result only when this returns nonzero.
    if (dev_coherent_pool_mmap(dev, area, cpu_addr, size, &ret)) return ret;
    return dma_mmap_frames(area, (handle - dev->dma_offset) >> PAGE_SHIFT, size);
}

extern "C" int dma_direct_get_sgtable(device* dev, scatterlist_table* sgt, void*, dma_addr_t handle, size_t size,
                                      unsigned long) {
    int r = sg_table_alloc(sgt, 1, GFP_KERNEL);
    if (r) return r;
    // One entry is enough because the buffer is physically contiguous. Its page comes from the
    // handle, so the CPU address is not needed.
    sg_set_page(sgt->sgl, pfn_to_page((handle - dev->dma_offset) >> PAGE_SHIFT), (unsigned)PAGE_ALIGN(size), 0);
    return 0;
}
