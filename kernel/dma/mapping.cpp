// The DMA mapping interface: masks, streaming mappings and their syncs,
// coherent buffers and pages for streaming use, all on the direct mapping.
#include <asm/mmu.h>
#include <orvex/bug.h>
#include <orvex/devres.h>
#include <orvex/dma-mapping.h>
#include <orvex/errno.h>
#include <orvex/irqflags.h>
#include <orvex/mm.h>
#include <orvex/mm_area.h>
#include <orvex/mm_types.h>
#include <orvex/preempt.h>
#include <orvex/vmalloc.h>
#include <orvex/printk.h>
#include <orvex/scatterlist.h>
#include <orvex/slab.h>
#include <asm/switch_to.h>
#include <orvex/sched.h>

namespace {
// The mapping, unmapping and sync calls below do cache maintenance for devices without this flag;
// for a coherent device they leave the caches alone.
bool coherent(const device* dev) { return dev->dma_flags & DEV_DMA_COHERENT; }

// The cast turns a negative direction into a huge unsigned value, so one comparison rejects both
// ends of the range: -1 becomes 0xffffffff and trips the BUG.
void check_dir(int dir) { BUG_ON((unsigned)dir > DMA_DIR_FROM_DEVICE); }

// Zero stands for "no limit set", so the other value wins: (0, 0xffffff) gives 0xffffff, while two
// nonzero limits give the smaller one.
u64 min_not_zero(u64 a, u64 b) { return !a ? b : !b ? a : (a < b ? a : b); }

// The flag belongs to the call site, so two sites with the same text still warn once each.
void warn_backtrace_once(bool* done, const char* what) {
    if (*done) return;
    *done = true;
    WARN(1, "%s\n", what);
}

// The range's last byte must lie within the streaming limit.
bool streaming_reachable(device* dev, dma_addr_t addr, size_t size, unsigned long attrs) {
    // The end is inclusive so that a buffer may touch the limit. With a mask of 0xffffff, address
    // 0xfff000 and size 0x1000 end at 0xffffff and pass; size 0x1001 ends at 0x1000000 and fails.
    dma_addr_t last = addr + (dma_addr_t)size - 1;
    if (addr == DMA_ADDR_INVALID) return false;
    // Taking the lower of both ends also catches a range that wrapped past the top of the address
    // type, since its last byte then lies below its start. Device memory is exempt because
    // dma_map_phys adds no dma_offset to it.
    if (!(attrs & DMA_ATTR_DEVICE_MEMORY) && (addr < last ? addr : last) < dev->dma_offset) return false;
    u64 limit = min_not_zero(*dev->dma_mask, dev->bus_dma_limit);
    // Limits of 4 GiB and above are not compared with the end of the range.
    return !(limit < (1ULL << 32) && last > limit);
}

void overflow_report(device* dev, dma_addr_t addr, size_t size) {
    printk(KERN_WARNING "%s %s: DMA addr %pad+%zu overflow (mask %llx, bus limit %llx).\n", dev_driver_string(dev),
           dev_name(dev), &addr, size, (unsigned long long)*dev->dma_mask, (unsigned long long)dev->bus_dma_limit);
    print_call_trace(current, nullptr, KERN_WARNING);
}
}

// A device without mask storage, or a mask the direct mapping cannot serve, gives -EIO and leaves
// the old mask and flags in place.
extern "C" int dma_set_mask(device* dev, u64 mask) {
    if (!dev->dma_mask) return -EIO;
    // Cut to 32 bits before the support check, so an all-ones 64-bit mask is checked and stored as
    // 0xffffffff.
    mask &= 0xffffffffULL;
    if (!dma_direct_supported(dev, mask)) return -EIO;
    *dev->dma_mask = mask;
    // The skip flag follows coherency. Atomic bit operations change this one bit without losing a
    // concurrent atomic update of the other bits in dma_flags, such as the coherent bit itself.
    if (coherent(dev))
        __atomic_fetch_or(&dev->dma_flags, DEV_DMA_SKIP_SYNC, __ATOMIC_RELAXED);
    else
        __atomic_fetch_and(&dev->dma_flags, ~DEV_DMA_SKIP_SYNC, __ATOMIC_RELAXED);
    return 0;
}

// Governs coherent allocations; the streaming mask and the skip-sync flag stay as they are. A
// refused mask leaves the old one in force.
extern "C" int dma_set_coherent_mask(device* dev, u64 mask) {
    mask &= 0xffffffffULL;
    if (!dma_direct_supported(dev, mask)) return -EIO;
    dev->coherent_dma_mask = mask;
    return 0;
}

extern "C" bool __dma_need_sync(device* dev, dma_addr_t) { return !coherent(dev); }
extern "C" bool dma_can_mmap(device*) { return true; }
extern "C" size_t dma_largest_mapping_size(device*) { return ~(size_t)0; }
extern "C" unsigned long dma_query_stub_zero(device*) { return 0; }

// Page and single-buffer mappings both end here. Refusals come back as DMA_ADDR_INVALID, which
// callers must test for before handing the address to a device.
extern "C" dma_addr_t dma_map_phys(device* dev, phys_addr_t phys, size_t size, int dir, unsigned long attrs) {
    check_dir(dir);
    // Must come before the reach check, which dereferences dma_mask.
    if (!dev->dma_mask) {
        static bool warned;
        warn_backtrace_once(&warned, "DMA mapping for a device without a streaming mask");
        return DMA_ADDR_INVALID;
    }
    if ((!coherent(dev) && (attrs & DMA_ATTR_COHERENT_ONLY)) || (attrs & DMA_ATTR_REFUSED)) return DMA_ADDR_INVALID;
    // With a dma_offset of 0x80000000, physical 0x1000 becomes bus address 0x80001000; as device
    // memory it stays 0x1000.
    dma_addr_t addr = (attrs & DMA_ATTR_DEVICE_MEMORY) ? (dma_addr_t)phys : (dma_addr_t)phys + dev->dma_offset;
    if (!streaming_reachable(dev, addr, size, attrs)) {
        // One flag serves all devices: after the first report, later overflows fail silently.
        static bool reported;
        if (!reported) {
            reported = true;
            overflow_report(dev, addr, size);
        }
        return DMA_ADDR_INVALID;
    }
    // Cache work comes last, so a refused mapping leaves the caches untouched. It takes the
    // physical address, not the bus address.
    if (!coherent(dev) && !(attrs & (DMA_ATTR_NO_CACHE_SYNC | DMA_ATTR_DEVICE_MEMORY)))
        dma_cache_maintain_range(phys, size, dir);
    return addr;
}

extern "C" dma_addr_t dma_map_page_attrs(device* dev, page* pg, size_t offset, size_t size, int dir,
                                         unsigned long attrs) {
    // The device-memory attribute would make dma_map_phys leave out dma_offset, which does not
    // suit an address derived from a page.
    if (attrs & DMA_ATTR_DEVICE_MEMORY) return DMA_ADDR_INVALID;
    return dma_map_phys(dev, page_to_phys(pg) + offset, size, dir, attrs);
}

// A buffer of the linear map has one bus address; memory of the vmalloc
// area does not and is refused (warned about once).
extern "C" dma_addr_t dma_map_single(device* dev, void* addr, size_t size, int dir, unsigned long attrs) {
    if (is_vmalloc_addr(addr)) {
        WARN_ONCE(1, "%s %s: rejecting DMA map of vmalloc memory\n", dev_driver_string(dev), dev_name(dev));
        return DMA_ADDR_INVALID;
    }
    return dma_map_phys(dev, __pa(addr), size, dir, attrs);
}

extern "C" void dma_unmap_phys(device* dev, dma_addr_t addr, size_t size, int dir, unsigned long attrs) {
    check_dir(dir);
    // The attributes that skip cache work at map time skip it here too, so pass the same attrs to
    // both calls. A coherent-only mapping was refused for a non-coherent device, so there is
    // nothing to undo.
    if ((attrs & (DMA_ATTR_NO_CACHE_SYNC | DMA_ATTR_DEVICE_MEMORY | DMA_ATTR_COHERENT_ONLY)) || coherent(dev)) return;
    // Undoes the offset added at map time: 0x80001000 - 0x80000000 gives physical 0x1000 again.
    dma_cache_maintain_range(addr - dev->dma_offset, size, dir);
}

extern "C" void dma_unmap_page_attrs(device* dev, dma_addr_t addr, size_t size, int dir, unsigned long attrs) {
    if (attrs & DMA_ATTR_DEVICE_MEMORY) return;
    dma_unmap_phys(dev, addr, size, dir, attrs);
}

// The offset is subtracted without a look at attributes, so addr must come from a mapping that had
// dma_offset added, not from a device-memory one.
extern "C" void __dma_sync_single_for_cpu(device* dev, dma_addr_t addr, size_t size, int dir) {
    check_dir(dir);
    if (!coherent(dev)) dma_cache_maintain_range(addr - dev->dma_offset, size, dir);
}
extern "C" void __dma_sync_single_for_device(device* dev, dma_addr_t addr, size_t size, int dir) {
    check_dir(dir);
    if (!coherent(dev)) dma_cache_maintain_range(addr - dev->dma_offset, size, dir);
}

// Works from the bus address stored in each entry, so the list must have been mapped first. It
// ends at nents or at the end of the chain, whichever comes first.
extern "C" void dma_direct_sync_sg_for_device(device* dev, scatterlist* sg, int nents, int dir) {
    for (int i = 0; i < nents && sg; i++, sg = sg_next(sg))
        if (!coherent(dev)) dma_cache_maintain_range(sg->dma_address - dev->dma_offset, sg->length, dir);
}
// Both directions of ownership transfer need the same maintenance here; dir alone tells the cache
// code what to do.
extern "C" void dma_direct_sync_sg_for_cpu(device* dev, scatterlist* sg, int nents, int dir) {
    dma_direct_sync_sg_for_device(dev, sg, nents, dir);
}
extern "C" void __dma_sync_sg_for_cpu(device* dev, scatterlist* sg, int nents, int dir) {
    check_dir(dir);
    dma_direct_sync_sg_for_cpu(dev, sg, nents, dir);
}
extern "C" void __dma_sync_sg_for_device(device* dev, scatterlist* sg, int nents, int dir) {
    check_dir(dir);
    dma_direct_sync_sg_for_device(dev, sg, nents, dir);
}

// Serves normal unmapping and also the unwinding of a half-mapped list in dma_direct_map_sg.
extern "C" void dma_direct_unmap_sg(device* dev, scatterlist* sg, int nents, int dir, unsigned long attrs) {
    for (int i = 0; i < nents && sg; i++, sg = sg_next(sg))
        if (!(attrs & (DMA_ATTR_NO_CACHE_SYNC | DMA_ATTR_DEVICE_MEMORY | DMA_ATTR_COHERENT_ONLY)) && !coherent(dev))
            dma_cache_maintain_range(sg->dma_address - dev->dma_offset, sg->dma_length, dir);
}

extern "C" int dma_direct_map_sg(device* dev, scatterlist* sg, int nents, int dir, unsigned long attrs) {
    scatterlist* first = sg;
    int i;
    for (i = 0; i < nents && sg; i++, sg = sg_next(sg)) {
        dma_addr_t addr = (dma_addr_t)sg_phys(sg) + dev->dma_offset;
        // This path adds dma_offset to every entry, so the device-memory bit is removed to keep
        // the lower bound of the reach check active.
        bool ok = !(attrs & DMA_ATTR_REFUSED) && streaming_reachable(dev, addr, sg->length, attrs & ~DMA_ATTR_DEVICE_MEMORY);
        if (!ok) {
            if (!(attrs & DMA_ATTR_REFUSED)) {
                static bool reported;
                if (!reported) {
                    reported = true;
                    overflow_report(dev, addr, sg->length);
                }
            }
            sg->dma_address = DMA_ADDR_INVALID;
            // The i entries before the failing one had been mapped. The added attribute makes this
            // unwind pass over them without cache maintenance.
            dma_direct_unmap_sg(dev, first, i, dir, attrs | DMA_ATTR_NO_CACHE_SYNC);
            return -EIO;
        }
        sg->dma_address = addr;
        // Entries are not merged: one list entry gives one bus segment, which is why nents can be
        // returned as the mapped count.
        sg->dma_length = sg->length;
        if (!coherent(dev) && !(attrs & DMA_ATTR_NO_CACHE_SYNC)) dma_cache_maintain_range(sg_phys(sg), sg->length, dir);
    }
    return nents;
}

extern "C" int dma_map_sg_checked(device* dev, scatterlist* sg, int nents, int dir, unsigned long attrs) {
    check_dir(dir);
    if (!coherent(dev) && (attrs & DMA_ATTR_COHERENT_ONLY)) return -EOPNOTSUPP;
    if (!dev->dma_mask) {
        static bool warned;
        warn_backtrace_once(&warned, "DMA mapping for a device without a streaming mask");
        return 0;
    }
    int r = dma_direct_map_sg(dev, sg, nents, dir, attrs);
    // Known errors pass through. Anything else, including the 0 that an empty list yields, is
    // warned about once and becomes -EIO.
    if (r > 0) return r;
    if (r == -121 /* remote I/O */ || r == -EINVAL || r == -ENOMEM || r == -EIO) return r;
    static bool warned;
    warn_backtrace_once(&warned, "unexpected result of a scatter-list mapping");
    return -EIO;
}

// Folds errors into 0 for callers that expect a segment count; dma_map_sg_table keeps the error
// code instead.
extern "C" unsigned int dma_map_scatterlist(device* dev, scatterlist* sg, int nents, int dir, unsigned long attrs) {
    int r = dma_map_sg_checked(dev, sg, nents, dir, attrs);
    return r < 0 ? 0 : (unsigned)r;
}

extern "C" int dma_map_sg_table(device* dev, scatterlist_table* sgt, int dir, unsigned long attrs) {
    int r = dma_map_sg_checked(dev, sgt->sgl, (int)sgt->orig_nents, dir, attrs);
    if (r < 0) return r;
    sgt->nents = (unsigned)r;
    return 0;
}

extern "C" void dma_unmap_scatterlist(device* dev, scatterlist* sg, int nents, int dir, unsigned long attrs) {
    check_dir(dir);
    dma_direct_unmap_sg(dev, sg, nents, dir, attrs);
}

extern "C" void* dma_alloc_attrs(device* dev, size_t size, dma_addr_t* handle, gfp_t gfp, unsigned long attrs) {
    // A missing coherent mask is only reported; the allocation is still attempted.
    if (!dev->coherent_dma_mask) {
        static bool warned;
        warn_backtrace_once(&warned, "coherent DMA allocation for a device without a coherent mask");
    }
    if (gfp & __GFP_COMP) {
        WARN_ON_ONCE(1);
        return nullptr;
    }
    void* cpu_addr;
    // A pool attached to the device is asked first. If it takes the request, the direct allocator
    // is not tried.
    if (dev_coherent_pool_alloc(dev, (ssize_t)size, handle, &cpu_addr)) return cpu_addr;
    // The low three gfp bits are dropped silently here, whereas dma_alloc_pages warns and refuses
    // them.
    return dma_direct_alloc(dev, size, handle, gfp & ~(gfp_t)0x7, attrs);
}

// Freeing with interrupts off could unmap kernel virtual memory with
// interrupts masked: refused with a warning, the buffer is kept.
extern "C" void dma_free_attrs(device* dev, size_t size, void* cpu_addr, dma_addr_t handle, unsigned long attrs) {
    // The pool is tried before the interrupt check, so a pool buffer can be given back with
    // interrupts off.
    if (dev_coherent_pool_release(dev, (int)get_order(size), cpu_addr)) return;
    if (irqs_disabled()) {
        WARN(1, "DMA free of %p with interrupts disabled\n", cpu_addr);
        return;
    }
    if (!cpu_addr) return;
    dma_direct_free(dev, size, cpu_addr, handle, attrs);
}

extern "C" page* dma_alloc_pages(device* dev, size_t size, dma_addr_t* handle, int, gfp_t gfp) {
    if (WARN_ON_ONCE(!dev->coherent_dma_mask) || WARN_ON_ONCE(gfp & 0x7) || WARN_ON_ONCE(gfp & __GFP_COMP))
        return nullptr;
    return dma_direct_alloc_pages(dev, PAGE_ALIGN(size), handle, gfp);
}

// Rounds size just as dma_alloc_pages does, so pass the size given there: with 4 KiB pages, 5000
// becomes 8192 in both.
extern "C" void dma_free_pages(device* dev, size_t size, page* pg, dma_addr_t handle, int) {
    dma_direct_free_pages(dev, PAGE_ALIGN(size), pg, handle);
}

extern "C" scatterlist_table* dma_alloc_noncontiguous(device* dev, size_t size, int dir, gfp_t gfp,
                                                      unsigned long attrs) {
    if (WARN_ON_ONCE(attrs & ~DMA_ATTR_PAGEWISE_ALLOC) || WARN_ON_ONCE(gfp & __GFP_COMP)) return nullptr;
    struct table_record {
        // Must stay the first member: dma_free_noncontiguous passes the address of sgt to kfree,
        // which has to be the start of the whole record.
        scatterlist_table sgt;
        scatterlist entry;
    };
    // kzalloc zeroes the record by itself; the caller's __GFP_ZERO still applies to the pages
    // below.
    auto* rec = (table_record*)kzalloc(sizeof(table_record), gfp & ~__GFP_ZERO);
    if (!rec) return nullptr;
    dma_addr_t addr;
    page* pg = dma_alloc_pages(dev, size, &addr, dir, gfp);
    if (!pg) {
        kfree(rec);
        return nullptr;
    }
    rec->sgt.sgl = &rec->entry;
    rec->sgt.orig_nents = rec->sgt.nents = 1;
    sg_set_page(&rec->entry, pg, (unsigned)PAGE_ALIGN(size), 0);
    // Marks the single entry as the last one, so that sg_next stops after it.
    rec->entry.page_link |= SG_END;
    // The pages come with their bus address, so the table is ready for the device without a
    // separate mapping call.
    rec->entry.dma_address = addr;
    rec->entry.dma_length = (unsigned)PAGE_ALIGN(size);
    return &rec->sgt;
}

extern "C" void dma_free_noncontiguous(device* dev, size_t size, scatterlist_table* sgt, int) {
    // Page and bus address are read out of the table, so it must be freed after the pages.
    dma_direct_free_pages(dev, PAGE_ALIGN(size), sg_page(sgt->sgl), sgt->sgl->dma_address);
    kfree(sgt);
}

// The buffer is one contiguous block that page_address can already reach, so no mapping is built
// and the matching vunmap has nothing to do.
extern "C" void* dma_vmap_noncontiguous(device*, size_t, scatterlist_table* sgt) { return page_address(sg_page(sgt->sgl)); }
extern "C" void dma_vunmap_noncontiguous(device*, void*) {}

extern "C" int dma_mmap_attrs(device* dev, vm_area_struct* area, void* cpu_addr, dma_addr_t handle, size_t size,
                              unsigned long attrs) {
    return dma_direct_mmap(dev, area, cpu_addr, handle, size, attrs);
}

extern "C" int dma_mmap_pages(device*, vm_area_struct* area, size_t size, page* pg) {
    return dma_mmap_frames(area, page_to_pfn(pg), size);
}

extern "C" int dma_mmap_noncontiguous(device* dev, vm_area_struct* area, size_t size, scatterlist_table* sgt) {
    return dma_mmap_pages(dev, area, size, sg_page(sgt->sgl));
}

namespace {
// Keeps the arguments dma_free_attrs needs, so that dmam_release can free the buffer without its
// caller.
struct dma_devres {
    size_t size;
    void* vaddr;
    dma_addr_t dma_handle;
    unsigned long attrs;
};

void dmam_release(device* dev, void* res) {
    auto* r = (dma_devres*)res;
    dma_free_attrs(dev, r->size, r->vaddr, r->dma_handle, r->attrs);
}

// The processor address identifies the buffer; another size or bus
// address is the caller's mistake, named but still matched.
int dmam_match(device*, void* res, void* data) {
    auto* r = (dma_devres*)res;
    auto* want = (dma_devres*)data;
    if (r->vaddr != want->vaddr) return 0;
    WARN_ON(r->size != want->size || r->dma_handle != want->dma_handle);
    return 1;
}
}  // namespace

extern "C" void* dma_managed_alloc(device* dev, size_t size, dma_addr_t* handle, gfp_t gfp, unsigned long attrs) {
    // The record is allocated before the buffer, so once the buffer exists no later step can fail
    // and leak it.
    auto* dr = (dma_devres*)__devres_alloc_node(dmam_release, sizeof(dma_devres), gfp, -1, "dmam_release");
    if (!dr) return nullptr;
    void* vaddr = dma_alloc_attrs(dev, size, handle, gfp, attrs);
    if (!vaddr) {
        devres_free(dr);
        return nullptr;
    }
    dr->vaddr = vaddr;
    dr->dma_handle = *handle;
    dr->size = size;
    dr->attrs = attrs;
    // Added after all fields are set, since a release from then on uses them.
    devres_add(dev, dr);
    return vaddr;
}

extern "C" void dma_managed_free(device* dev, size_t size, void* cpu_addr, dma_addr_t handle) {
    dma_devres want = {size, cpu_addr, handle, 0};
    // The record is dropped before the buffer is freed; left in place, it would free the same
    // buffer again at device teardown. The warning fires if no record matched.
    WARN_ON(devres_forget(dev, dmam_release, dmam_match, &want));
    dma_free_attrs(dev, size, cpu_addr, handle, 0);
}
