// Virtually contiguous kernel memory: vmalloc and vfree, vmap and vunmap,
// vm_map_ram, I/O mappings and executable memory, on top of the area
// allocator of mm/vmap_area.cpp.
#include <asm/mmu.h>
#include <orvex/bitmap.h>
#include <orvex/bitops.h>
#include <orvex/err.h>
#include <orvex/mmzone.h>
#include <orvex/mutex.h>
#include <orvex/seq_file.h>
#include <orvex/pgtable.h>
#include <orvex/preempt.h>
#include <orvex/slab.h>
#include <orvex/string.h>
#include <orvex/uio.h>
#include <orvex/vmalloc.h>
#include <orvex/xarray.h>

#include "mm_internal.h"
#include "vmap_area.h"

namespace {

// Reserves ranges of kernel addresses and fills their page-table entries one page at a time. An
// allocation reserves a range, collects page frames in an array and maps them; a free takes the
// area off the busy list, clears its entries, queues the range for a lazy purge and then gives
// back the pages. Small vm_map_ram requests share larger blocks, found through vmap_blocks and
// vmap_block_queue. An area still being built carries area_uninitialized, which the reader and the
// report skip. Frees made in interrupts wait on deferred_vfree_list until task context drains it.
constexpr gfp_t GFP_RECLAIM_MASK = 0xbece0u;
// Flags the __vmalloc entry points accept; vmalloc_fix_flags strips the rest with a warning.
constexpr gfp_t GFP_VMALLOC_SUPPORTED = 0x51ede0u;

// Head of a singly linked list threaded through the first word of each waiting allocation, so
// queueing a free needs no memory of its own.
void* deferred_vfree_list;
work_item deferred_vfree_work;
unsigned long nr_vmalloc_pages;

// Pages allocated for vmalloc areas, also kept as the node's counter.
static void vmalloc_pages_count(long n) {
    // A negative n works through unsigned wraparound: -1 converts to the largest value, and adding
    // it subtracts one.
    nr_vmalloc_pages += (unsigned long)n;
    mod_node_page_state(NODE_DATA(0), NR_VMALLOC, n);
}

// The exchange takes the whole list in one step, so pushes that arrive meanwhile start a new list.
// vfree may call back in here at its end, but it then sees just those later entries.
void drain_deferred_vfree() {
    void* list = __atomic_exchange_n(&deferred_vfree_list, nullptr, __ATOMIC_ACQ_REL);
    while (list) {
        // The link lives inside the memory about to be freed, so it has to be read before vfree
        // unmaps it.
        void* next = *(void**)list;
        vfree(list);
        list = next;
    }
}

void deferred_vfree_work_fn(work_item*) { drain_deferred_vfree(); }

}  // namespace

// Has to run before a deferred free can queue the work: vfree_deferred tests system_wq, not
// whether the work item was set up.
void vfree_deferred_init() { INIT_WORK(&deferred_vfree_work, deferred_vfree_work_fn); }

// --- Mapping ---------------------------------------------------------------

static int vmalloc_map_pages(unsigned long start, unsigned long end, unsigned long prot, page** pages) {
    // An empty range is a caller's bug. On failure the pages mapped so far stay mapped, and the
    // caller undoes them by releasing the area, whose unmapping skips the entries that were never
    // filled.
    BUG_ON(start >= end);
    for (unsigned long va = start, i = 0; va < end; va += PAGE_SIZE, i++) {
        page* p = pages[i];
        // An entry holding nothing but _PAGE_HASHPTE counts as empty; other bits mean the address
        // is still in use by an earlier mapping.
        if (WARN_ON(kernel_page_entry(va) & ~_PAGE_HASHPTE)) return -12;
        if (WARN_ON(!p || !pfn_valid(page_to_pfn(p)))) return -12;
        if (kernel_page_map(va, page_to_phys(p), prot)) return -12;
    }
    return 0;
}

static void vmalloc_unmap_noflush(unsigned long start, unsigned long end) {
    // Empty entries are passed over, so the range may include a guard page, the unfilled tail of a
    // failed mapping or pages vrealloc has already trimmed.
    for (unsigned long va = start; va < end; va += PAGE_SIZE) {
        unsigned long e = kernel_page_entry(va);
        if (!(e & ~_PAGE_HASHPTE)) continue;
        WARN_ON(!(e & _PAGE_PRESENT));
        // Clearing also drops the hash-table copy; the TLB is flushed at purge.
        kernel_page_unmap(va);
    }
}

// Unmapping with the TLB flushed over the range at once.
static void vmalloc_unmap_flush(unsigned long start, unsigned long end) {
    vmalloc_unmap_noflush(start, end);
    kernel_tlb_range_flush(start, end);
}

// Reserves addresses and a vm_struct, with no pages behind them yet. The unnamed argument is
// ignored, a zero size gives null, and on failure nothing stays allocated.
vm_struct* vmalloc_area_create(unsigned long size, unsigned long align, unsigned int, unsigned long flags,
                               unsigned long start, unsigned long end, int node, gfp_t gfp, const void* caller) {
#ifndef ORVEX_TARGET_TEST
    BUG_ON(in_hardirq() || in_nmi());
#endif
    unsigned long requested = size;
    size = PAGE_ALIGN(size);
    if (!size) return nullptr;
    if (flags & VM_IOREMAP) {
        // I/O areas are aligned to their size rounded up to a power of two, between 4 KiB and 512
        // KiB, whatever the caller asked for. For 0x5000 bytes, size - 1 is 0x4fff, which has 15
        // significant bits, so the alignment is 32 KiB.
        unsigned int shift = clamp(32 - __builtin_clzl(size - 1), 12, 19);
        align = 1ul << shift;
    }
    vm_struct* area = (vm_struct*)kzalloc(sizeof(vm_struct), gfp & GFP_RECLAIM_MASK);
    if (!area) return nullptr;
    // The extra page is reserved but never mapped, so running off the end of the area faults
    // instead of reaching its neighbour. vm->size includes it, and area_mapped_size takes it off
    // again.
    if (!(flags & area_no_guard)) size += PAGE_SIZE;
    area->flags = flags;
    area->caller = caller;
    area->requested_size = requested;
    vmap_area* va = alloc_vmap_area(size, max(align, PAGE_SIZE), start, end, node, gfp, 0, area);
    if (IS_ERR(va)) {
        kfree(area);
        return nullptr;
    }
    return area;
}

vm_struct* vmalloc_area_get(unsigned long size, unsigned long flags, unsigned long start, unsigned long end,
                            const void* caller) {
    return vmalloc_area_create(size, 1, PAGE_SHIFT, flags, start, end, -1, GFP_KERNEL, caller);
}

static inline unsigned long area_mapped_size(const vm_struct* vm) {
    return vm->size - ((vm->flags & area_no_guard) ? 0 : PAGE_SIZE);
}

// Gives back the address range and the vm_struct but no page frames, so it suits I/O areas and
// allocations that failed before they had a page array. Unmapping comes before
// vmap_area_free_lazy, because the range may be purged and handed out again after that.
void vmalloc_area_free(vm_struct* area) {
    vmap_area* va = vmap_area_unlink((unsigned long)area->addr);
    if (va) {
        vmalloc_unmap_noflush(va->va_start, va->va_end);
        vmap_area_free_lazy(va);
    }
    kfree(area);
}

// Takes the area starting at `addr` off the busy list and unmaps it.
static vm_struct* vmalloc_area_detach(const void* addr, const char* who) {
    if ((unsigned long)addr & ~PAGE_MASK) {
        pr_warn("Trying to %s() bad address (%p)\n", who, addr);
        return nullptr;
    }
    // Unlinking first means one caller gets the area: a second free of the same address finds
    // nothing and ends in the warning below.
    vmap_area* va = vmap_area_unlink((unsigned long)addr);
    if (!va || !va->vm) {
        // An area without a vm_struct came from vm_map_ram. It is put back on the busy list, since
        // it has to be released through vm_unmap_ram.
        if (va) vmap_area_busy_relink(va);
        WARN(true, "Trying to %s() nonexistent vm area (%p)\n", who, addr);
        return nullptr;
    }
    vm_struct* vm = va->vm;
    vmalloc_unmap_noflush(va->va_start, va->va_end);
    vmap_area_free_lazy(va);
    // The caller now owns the vm_struct and whatever pages it records; the addresses behind them
    // can no longer be used.
    return vm;
}

// Queues a free without taking locks. The first word of the allocation is overwritten with the
// link, so its contents are lost from this moment although it is still mapped.
void vfree_deferred(const void* addr) {
    if (!addr) return;
    // A failed exchange reloads old with the current head, and the loop then rewrites the link
    // before it tries again. The release order makes the link visible to the acquiring exchange in
    // drain_deferred_vfree.
    void* old = __atomic_load_n(&deferred_vfree_list, __ATOMIC_RELAXED);
    do {
        *(void**)addr = old;
    } while (!__atomic_compare_exchange_n(&deferred_vfree_list, &old, (void*)addr, true,
                                          __ATOMIC_RELEASE, __ATOMIC_RELAXED));
    // The first one in queues the work that frees the whole list; before
    // the work queues exist the next task-context vfree or vmalloc does.
    if (!old && system_wq) schedule_work(&deferred_vfree_work);
}

// An area whose pages had other permissions (module text) leaves no alias
// behind: the direct map of its pages keeps its defaults here (there are no
// per-page entries to reset), and the flush of lazy aliases over their
// range purges the lazily freed areas, this one too.
static void reset_perms_flush(const vm_struct* vm) {
    // Starts as an empty range, start above end. If no page has a direct-map address it stays
    // empty and adds nothing to the range that gets flushed.
    unsigned long start = ~0ul, end = 0;
    for (unsigned int i = 0; i < vm->area_page_count; i++) {
        unsigned long a = (unsigned long)page_address(vm->pages[i]);
        if (!a) continue;
        start = min(start, a);
        end = max(end, a + PAGE_SIZE);
    }
    vmap_flush_lazy_aliases(start, end, true);
}

void vfree(const void* addr) {
#ifndef ORVEX_TARGET_TEST
    // Interrupt handlers must not walk the area lists or unmap: the
    // address waits on the deferred list for the next task-context call.
    if (unlikely(in_interrupt())) {
        BUG_ON(in_nmi());
        vfree_deferred(addr);
        return;
    }
#endif
    if (!addr) return;
    vm_struct* vm = vmalloc_area_detach(addr, "vfree");
    if (!vm) return;
    // Runs after the detach has queued this area for purging and before its pages are freed, so no
    // stale translation with the old permissions outlives the pages' return to the allocator.
    if (vm->flags & area_reset_perms) reset_perms_flush(vm);
    for (unsigned int i = 0; i < vm->area_page_count; i++) {
        // Pages handed over through vmap with area_put_pages were never added to the vmalloc
        // count, so they must not be subtracted from it.
        if (!(vm->flags & area_put_pages)) vmalloc_pages_count(-1);
        __free_pages(vm->pages[i], 0);
        vm->pages[i] = nullptr;
    }
    // The page array may itself come from vmalloc when it is larger than a page, and kvfree
    // handles both kinds. A plain vmap area records no array and no pages, so just its mapping and
    // vm_struct go.
    if (vm->flags & (area_vmalloc | area_put_pages)) kvfree(vm->pages);
    kfree(vm);
    if (deferred_vfree_list) drain_deferred_vfree();
}

// Drops the mapping and the vm_struct but leaves the page frames alone, even for an area that
// records them; vfree is the call that frees those.
void vunmap(const void* addr) {
    if (!addr) return;
    vm_struct* vm = vmalloc_area_detach(addr, "vunmap");
    kfree(vm);
}

// Maps pages the caller already has, never executable. With area_put_pages the array and the page
// references pass to the area, but not before mapping has succeeded: on a null return the caller
// still owns both.
void* vmap(page** pages, unsigned int count, unsigned long flags, unsigned long prot) {
    if (WARN_ON(flags & area_reset_perms)) return nullptr;
    if (WARN_ON(flags & area_no_guard)) flags &= ~area_no_guard;
    if (count > totalram_pages()) return nullptr;
    vm_struct* area = vmalloc_area_get((unsigned long)count << PAGE_SHIFT, flags | area_vmap,
                                       vmalloc_area_start, vmalloc_area_end, __builtin_return_address(0));
    if (!area) return nullptr;
    unsigned long addr = (unsigned long)area->addr;
    if (vmalloc_map_pages(addr, addr + ((unsigned long)count << PAGE_SHIFT), prot & ~_PAGE_EXEC, pages)) {
        vunmap(area->addr);
        return nullptr;
    }
    if (flags & area_put_pages) {
        area->pages = pages;
        area->area_page_count = count;
    }
    return area->addr;
}

// --- vm_map_ram: short-lived mappings out of shared 4 MiB blocks ----------

namespace {

// Largest request served from a shared block, in pages. vm_map_ram and vm_unmap_ram both choose
// their path by this limit, so the count given at unmap has to match the one given at map.
constexpr unsigned int VMAP_MAX_ALLOC = 32;
constexpr unsigned int VMAP_BBMAP_BITS = 1024;
constexpr unsigned long VMAP_BLOCK_SIZE = VMAP_BBMAP_BITS * PAGE_SIZE;

// Pages are handed out from the front of a block and never reused within it: a released page turns
// from used to dirty, not back to free. Pages in use are therefore 1024 - free - dirty, and the
// block's addresses come back when that reaches zero.
struct ram_map_block {
    vmap_area* va;
    unsigned int free, dirty;
    unsigned int dirty_min, dirty_max;  // dirty page range; min 1024 when clean
    // Marks the pages now handed out, so that read_block can tell them from free and dirty ones.
    unsigned long used_map[BITS_TO_LONGS(VMAP_BBMAP_BITS)];
    list_head free_list;                // on the queue while pages are free
};

LIST_HEAD(vmap_block_queue);
DEFINE_XARRAY(vmap_blocks);

// Blocks are aligned to their size: index them from the block boundary at
// or below the start of the area.
inline u32 vmap_block_index(unsigned long addr) {
    // Any address inside a block gives the same index. If the area began at 0xf1200000, the
    // boundary would be 0xf1000000, and 0xf1c05000 would lie 0xc05000 above it, which is index 3.
    return (u32)((addr - (vmalloc_area_start & ~(VMAP_BLOCK_SIZE - 1))) / VMAP_BLOCK_SIZE);
}

inline unsigned int vmap_pages_taken(unsigned int count) {
    // Rounds up to a power of two: for 5 pages, clz(4) is 29 and the result is 1 << 3, or 8.
    // Allocation and release must round alike, or dirty would never add up to exactly 1024.
    return count <= 1 ? 1 : 1u << (32 - __builtin_clz(count - 1));
}

// The caller must have taken the block off vmap_block_queue already, as its memory is freed here.
// The index entry goes first, so a lookup cannot find a block whose range is on its way out.
void vmap_block_free(ram_map_block* vb) {
    xa_erase(&vmap_blocks, vmap_block_index(vb->va->va_start));
    vmap_area* va = vmap_area_unlink(vb->va->va_start);
    WARN_ON(va != vb->va);
    if (va) vmap_area_free_lazy(va);
    kfree(vb);
}

unsigned long vmap_block_new(unsigned int n, int node) {
    ram_map_block* vb = (ram_map_block*)kzalloc(sizeof(*vb), GFP_KERNEL);
    if (!vb) return 0;
    vmap_area* va = alloc_vmap_area(VMAP_BLOCK_SIZE, VMAP_BLOCK_SIZE, vmalloc_area_start, vmalloc_area_end,
                                    node, GFP_KERNEL, VMAP_RAM | VMAP_BLOCK, nullptr);
    if (IS_ERR(va)) {
        kfree(vb);
        return 0;
    }
    vb->va = va;
    // The new block starts with its first n pages already taken for the request that caused it, so
    // the start of the range is also the address returned.
    vb->free = VMAP_BBMAP_BITS - n;
    // With dirty_max left at zero, a minimum of 1024 makes the dirty range empty, and the first
    // release can then narrow it with plain min and max.
    vb->dirty_min = VMAP_BBMAP_BITS;
    __bitmap_set(vb->used_map, 0, n);
    void* old = xa_store(&vmap_blocks, vmap_block_index(va->va_start), vb, GFP_KERNEL);
    if (xa_is_err(old)) {
        vmap_area_unlink(va->va_start);
        vmap_area_free_lazy(va);
        kfree(vb);
        return 0;
    }
    list_add_tail(&vb->free_list, &vmap_block_queue);
    return va->va_start;
}

unsigned long vmap_block_alloc(unsigned int count, int node) {
    unsigned int n = vmap_pages_taken(count);
    {
        preempt_guard g;
        ram_map_block* vb;
        list_for_each_entry(vb, &vmap_block_queue, free_list) {
            if (vb->free < n) continue;
            // The free pages form one run at the end of the block. After a first request of 4
            // pages, free is 1020, so a following request for 8 starts at offset 4 and leaves
            // 1012.
            unsigned int offset = VMAP_BBMAP_BITS - vb->free;
            vb->free -= n;
            __bitmap_set(vb->used_map, offset, n);
            // A block with no free page leaves the queue and is found through vmap_blocks alone
            // until its last page is released. A block merely too full for this request stays
            // queued for smaller ones.
            if (!vb->free) list_del_init(&vb->free_list);
            return vb->va->va_start + ((unsigned long)offset << PAGE_SHIFT);
        }
    }
    return vmap_block_new(n, node);
}

void vmap_block_release(unsigned long addr, unsigned int count) {
    unsigned int n = vmap_pages_taken(count);
    unsigned int offset = (addr & (VMAP_BLOCK_SIZE - 1)) >> PAGE_SHIFT;
    ram_map_block* vb = (ram_map_block*)xa_load(&vmap_blocks, vmap_block_index(addr));
    BUG_ON(!vb);
    __bitmap_clear(vb->used_map, offset, n);
    // Only count pages were ever mapped; the ones added by rounding have no entries. The bitmap
    // and the dirty count still cover all n, matching what the allocation took.
    vmalloc_unmap_noflush(addr, addr + ((unsigned long)count << PAGE_SHIFT));
    vb->dirty_min = min(vb->dirty_min, offset);
    vb->dirty_max = max(vb->dirty_max, offset + n);
    vb->dirty += n;
    // Once every page is dirty nothing can be in use or free, so the whole range goes to the lazy
    // purge, which flushes it before the addresses are used again.
    if (vb->dirty == VMAP_BBMAP_BITS) {
        BUG_ON(vb->free);
        if (!list_empty(&vb->free_list)) list_del_init(&vb->free_list);
        vmap_block_free(vb);
    }
}

}  // namespace

// Up to 32 pages come from a shared block, and larger requests get an area of their own. Neither
// path adds a guard page or creates a vm_struct, which is why vfree and vunmap refuse these
// addresses.
void* vm_map_ram(page** pages, unsigned int count, int node) {
    unsigned long size = (unsigned long)count << PAGE_SHIFT;
    unsigned long addr;
    if (count <= VMAP_MAX_ALLOC) {
        if (WARN_ON(!count)) return nullptr;
        addr = vmap_block_alloc(count, node);
        if (!addr) return nullptr;
    } else {
        vmap_area* va = alloc_vmap_area(size, PAGE_SIZE, vmalloc_area_start, vmalloc_area_end, node,
                                        GFP_KERNEL, VMAP_RAM, nullptr);
        if (IS_ERR(va)) return nullptr;
        addr = va->va_start;
    }
    if (vmalloc_map_pages(addr, addr + size, PAGE_KERNEL, pages)) {
        // Releases the reservation by the same path that made it; the pages not yet mapped are
        // skipped while unmapping.
        vm_unmap_ram((void*)addr, count);
        return nullptr;
    }
    return (void*)addr;
}

void vm_unmap_ram(const void* mem, unsigned int count) {
    unsigned long addr = (unsigned long)mem;
    BUG_ON(!addr || (addr & ~PAGE_MASK) || addr < vmalloc_area_start || addr >= vmalloc_area_end);
    if (count <= VMAP_MAX_ALLOC) {
        vmap_block_release(addr, count);
        return;
    }
    vmap_area* va = vmap_area_unlink(addr);
    if (WARN_ON_ONCE(!va)) return;
    vmalloc_unmap_noflush(va->va_start, va->va_end);
    vmap_area_free_lazy(va);
}

namespace {

// No page in use, some free: the whole block goes, its range with it.
inline bool vmap_block_fragmented(const ram_map_block* vb) {
    // For example, 1000 free and 24 dirty pages: nobody uses the block, yet its 24 dirty pages
    // cannot be handed out again. A block that is dirty throughout is excluded, as
    // vmap_block_release has already freed it.
    return vb->free + vb->dirty == VMAP_BBMAP_BITS && vb->dirty != VMAP_BBMAP_BITS;
}

}  // namespace

// Moves idle blocks to the lazy list without flushing or taking purge_mutex, unlike
// vmap_flush_lazy_aliases. The walk has to be the removal-tolerant kind, because vmap_block_free
// releases the entry it stands on.
void vmap_purge_fragmented_blocks() {
    ram_map_block *vb, *next;
    list_for_each_entry_safe(vb, next, &vmap_block_queue, free_list) {
        if (!vmap_block_fragmented(vb)) continue;
        list_del_init(&vb->free_list);
        vmap_block_free(vb);
    }
}

// Widens the caller's range with the dirty pages of the queued blocks, then purges and flushes it
// in one go. The caller may pass an empty range, start above end, which the min and max steps
// replace with the first range found.
void vmap_flush_lazy_aliases(unsigned long start, unsigned long end, bool flush) {
    mutex_guard g(&purge_mutex);
    ram_map_block *vb, *next;
    list_for_each_entry_safe(vb, next, &vmap_block_queue, free_list) {
        unsigned long base = vb->va->va_start;
        if (vmap_block_fragmented(vb)) {
            start = min(start, base);
            end = max(end, base + VMAP_BLOCK_SIZE);
            flush = true;
            list_del_init(&vb->free_list);
            vmap_block_free(vb);
            continue;
        }
        if (vb->dirty && vb->dirty_min < vb->dirty_max) {
            start = min(start, base + ((unsigned long)vb->dirty_min << PAGE_SHIFT));
            end = max(end, base + ((unsigned long)vb->dirty_max << PAGE_SHIFT));
            // The range is about to be flushed, so it is reset to empty and a later call does not
            // repeat it. The dirty count stays, because those pages still cannot be handed out
            // until the block goes.
            vb->dirty_min = VMAP_BBMAP_BITS;
            vb->dirty_max = 0;
            flush = true;
        }
    }
    // The direct flush covers the case where vmap_purge_lazy reports that it did nothing; start <
    // end keeps out a range that never got filled.
    if (!vmap_purge_lazy(start, end, flush) && flush && start < end) kernel_tlb_range_flush(start, end);
}

// --- Reading the vmalloc area ----------------------------------------------

namespace {

// Copies [addr, addr + n) page by page; pages without a mapping read as zeros.
size_t read_mapped(unsigned long addr, size_t n, iov_iter* iter) {
    size_t done = 0;
    while (done < n) {
        unsigned long a = addr + done;
        // Stops each chunk at a page boundary, since the next page has an entry of its own. From
        // page offset 0xff0, a length of 0x20 is read as two chunks of 0x10.
        size_t chunk = min<size_t>(n - done, PAGE_SIZE - (a & ~PAGE_MASK));
        size_t got = (kernel_page_entry(a) & _PAGE_PRESENT) ? copy_to_iter((const void*)a, chunk, iter)
                                                             : iov_iter_zero(chunk, iter);
        done += got;
        // A short copy means the destination took no more, so the total so far is returned instead
        // of skipping ahead.
        if (got != chunk) break;
    }
    return done;
}

// A vm_map_ram block: only the pages handed out are read.
size_t read_block(unsigned long addr, size_t n, iov_iter* iter) {
    // One lookup is enough, as the range read lies within a single area and such an area is
    // exactly one block. Without a block the whole range reads as zeros.
    ram_map_block* vb = (ram_map_block*)xa_load(&vmap_blocks, vmap_block_index(addr));
    size_t done = 0;
    while (done < n) {
        unsigned long a = addr + done;
        size_t chunk = min<size_t>(n - done, PAGE_SIZE - (a & ~PAGE_MASK));
        bool used = vb && test_bit((a & (VMAP_BLOCK_SIZE - 1)) >> PAGE_SHIFT, vb->used_map);
        size_t got = used ? read_mapped(a, chunk, iter) : iov_iter_zero(chunk, iter);
        done += got;
        if (got != chunk) break;
    }
    return done;
}

}  // namespace

// Walks the busy areas in address order and returns the number of bytes delivered, zeros for holes
// included. An area skipped with continue is not lost from the count: a points before it still, so
// the next gap or the tail fills it with zeros.
size_t vmalloc_read_into(iov_iter* iter, const char* addr, size_t count) {
    unsigned long a = (unsigned long)addr;
    if (a + count < a) count = -a;  // up to the end of the address space
    size_t remains = count;
    static_assert(nr_vmap_nodes == 1, "one node holds every busy area in address order");
    vmap_area* va;
    list_for_each_entry(va, &vmap_nodes[0].busy.head, list) {
        if (!remains) break;
        if (va->va_end <= a) continue;
        vm_struct* vm = va->vm;
        if (vm && (vm->flags & area_uninitialized)) continue;
        unsigned long vaddr = va->va_start;
        // Leaves the guard page out, so it reads as part of the hole that follows the area.
        unsigned long vend = vm ? vaddr + area_mapped_size(vm) : va->va_end;
        if (vaddr >= a + remains) break;
        if (a < vaddr) {
            size_t gap = vaddr - a;
            size_t got = iov_iter_zero(gap, iter);
            remains -= got;
            a += got;
            if (got != gap) return count - remains;
        }
        if (a >= vend) continue;
        size_t n = min<size_t>(vend - a, remains);
        size_t got;
        // I/O areas are not touched, since reading device registers can have side effects; they
        // and sparse areas read as zeros. Blocks go through their bitmap, and the rest through the
        // page tables.
        if (!vm && (va->flags & VMAP_BLOCK))
            got = read_block(a, n, iter);
        else if (vm && (vm->flags & (VM_IOREMAP | area_sparse)))
            got = iov_iter_zero(n, iter);
        else
            got = read_mapped(a, n, iter);
        remains -= got;
        a += got;
        if (got != n) return count - remains;
    }
    // Past the last area: holes read as zeros.
    if (remains) remains -= iov_iter_zero(remains, iter);
    return count - remains;
}

void* vmalloc_node_range(unsigned long size, unsigned long align, unsigned long start,
                         unsigned long end, gfp_t gfp, unsigned long prot, unsigned long vm_flags,
                         int node, const void* caller) {
    // Draining first gives back addresses and pages that waiting frees still hold, before new ones
    // are asked for.
    if (drain_deferred_vfree(), WARN_ON_ONCE(!size)) return nullptr;
    unsigned long real = PAGE_ALIGN(size);
    if ((real >> PAGE_SHIFT) > totalram_pages()) {
        warn_alloc(gfp, nullptr, "vmalloc error: size %lu, exceeds total pages", real);
        return nullptr;
    }
    vm_struct* area;
    for (;;) {
        // area_uninitialized keeps vmalloc_read_into and vmallocinfo_show away from the area until
        // its pages are mapped.
        area = vmalloc_area_create(size, align, PAGE_SHIFT, vm_flags | area_vmalloc | area_uninitialized, start,
                                   end, node, gfp, caller);
        if (area) break;
        warn_alloc(gfp, nullptr, "vmalloc error: size %lu, vm_struct allocation failed%s", real,
                   (gfp & __GFP_NOFAIL) ? ". Retrying." : "");
        if (!(gfp & __GFP_NOFAIL)) return nullptr;
        schedule_timeout_uninterruptible(1);
    }
    unsigned int n = (unsigned int)(real >> PAGE_SHIFT);
    // Zeroing makes array slots that are not filled yet null.
    gfp_t nested = (gfp & GFP_RECLAIM_MASK) | __GFP_ZERO;
    size_t array_size = (size_t)n * sizeof(page*);
    // With 4-byte pointers and 4 KiB pages, an array for up to 1024 pages, or 4 MiB, fits in one
    // page and comes from the slab. A larger one recurses, and since each level needs about a
    // thousandth of the one above, the recursion soon ends.
    page** pages = array_size <= PAGE_SIZE
                       ? (page**)kmalloc_node(array_size, nested, node)
                       : (page**)vmalloc_node_range(array_size, 1, start, end, nested, PAGE_KERNEL, 0, node, caller);
    area->pages = pages;
    if (!pages) {
        warn_alloc(gfp, nullptr, "vmalloc error: size %lu, failed to allocated page array size %lu",
                   real, (unsigned long)array_size);
        goto fail;
    }
    {
        gfp_t pgfp = gfp;
        if (!(gfp & (__GFP_DMA | __GFP_DMA32))) pgfp |= __GFP_HIGHMEM;
        unsigned int got = 0;
        // Starts at the largest power of two that fits. For 5 pages the order is 2, which gives 4
        // pages; one page is then left, the order falls to 0, and the single-page loop fetches it.
        unsigned int order = min(31u - __builtin_clz(n), (unsigned)MAX_PAGE_ORDER);
        while (order > 0 && got < n) {
            // Larger orders are a bonus: they are tried without reclaim or a no-fail promise, and
            // a failure just lowers the order. The order never rises again.
            page* p = alloc_pages((pgfp & ~(__GFP_DIRECT_RECLAIM | __GFP_NOFAIL)) | __GFP_NOWARN, order);
            if (!p) {
                order--;
                continue;
            }
            // Splitting makes each page separately freeable, as vfree and vrealloc free them one
            // by one with order 0.
            split_page(p, order);
            for (unsigned long i = 0; i < (1ul << order); i++) pages[got++] = p + i;
            vmalloc_pages_count(1l << order);
            unsigned int rest = n - got;
            if (rest) order = min(order, 31u - __builtin_clz(rest));
            else break;
        }
        // Here the caller's full flags apply, so this loop may reclaim; a failure is final.
        while (got < n) {
            page* p = alloc_pages(pgfp | __GFP_NOWARN, 0);
            if (!p) break;
            pages[got++] = p;
            vmalloc_pages_count(1);
        }
        // Recorded even when short, so that vfree on the failure path frees exactly the pages
        // obtained.
        area->area_page_count = got;
        if (got < n) {
            warn_alloc(gfp, nullptr, "vmalloc error: size %lu, failed to allocate pages", real);
            goto fail;
        }
    }
    {
        unsigned long addr = (unsigned long)area->addr;
        if (vmalloc_map_pages(addr, addr + real, prot, pages)) {
            warn_alloc(gfp, nullptr, "vmalloc error: size %lu, failed to map pages", real);
            goto fail;
        }
    }
    // Orders the stores to the page array, the count and the mapping ahead of the cleared flag, so
    // the area is not marked ready before they are in place.
    __atomic_thread_fence(__ATOMIC_RELEASE);
    area->flags &= ~area_uninitialized;
    return area->addr;
fail:
    // With an array recorded, vfree returns the pages, the array and the range. Without one there
    // are no pages, and only the reservation has to go.
    if (area->pages) vfree(area->addr);
    else vmalloc_area_free(area);
    return nullptr;
}

static inline gfp_t vmalloc_fix_flags(gfp_t gfp) {
    if (!(gfp & ~GFP_VMALLOC_SUPPORTED)) return gfp;
    gfp_t kept = gfp & GFP_VMALLOC_SUPPORTED;
    gfp_t bad = gfp & ~GFP_VMALLOC_SUPPORTED;
    WARN_ONCE(true, "Unexpected gfp: %#x (%pGg). Fixing up to gfp: %#x (%pGg). Fix your code!\n", bad,
                 &bad, kept, &kept);
    return kept;
}

void* __vmalloc_noprof(unsigned long size, gfp_t gfp) {
    return vmalloc_node_range(size, 1, vmalloc_area_start, vmalloc_area_end, vmalloc_fix_flags(gfp),
                              PAGE_KERNEL, 0, -1, __builtin_return_address(0));
}
void* vmalloc_noprof(unsigned long size) { return __vmalloc_noprof(size, GFP_KERNEL); }
void* vzalloc_noprof(unsigned long size) { return __vmalloc_noprof(size, GFP_KERNEL | __GFP_ZERO); }
void* vzalloc_on_node(unsigned long size, int node) {
    return vmalloc_node_range(size, 1, vmalloc_area_start, vmalloc_area_end, GFP_KERNEL | __GFP_ZERO,
                              PAGE_KERNEL, 0, node, __builtin_return_address(0));
}
void* vmalloc_allow_huge(unsigned long size, gfp_t gfp) {
    // area_allow_huge merely travels along in the area's flags here; the mapping is still made one
    // PAGE_SIZE at a time.
    return vmalloc_node_range(size, 1, vmalloc_area_start, vmalloc_area_end, vmalloc_fix_flags(gfp),
                              PAGE_KERNEL, area_allow_huge, -1, __builtin_return_address(0));
}

page* vmalloc_to_page(const void* addr) {
    unsigned long e = kernel_page_entry((unsigned long)addr);
    if (!(e & _PAGE_PRESENT)) return nullptr;
    unsigned long pfn = e >> PAGE_SHIFT;
    // An I/O mapping can point at a frame that has no page structure, hence the check before
    // converting.
    return pfn_valid(pfn) ? pfn_to_page(pfn) : nullptr;
}

unsigned long vmalloc_address_frame(const void* addr) {
    page* p = vmalloc_to_page(addr);
    // Zero stands for no page, so a caller cannot tell it from frame zero.
    return p ? page_to_pfn(p) : 0;
}

// Resizes in place while the pages already there suffice, and otherwise moves to a new area. When
// the new allocation fails the old one is left untouched and still belongs to the caller; size
// zero frees it.
void* vrealloc(const void* p, size_t size, unsigned long align, gfp_t gfp, int node) {
    if (!size) {
        vfree(p);
        return nullptr;
    }
    vm_struct* vm = nullptr;
    if (p) {
        vm = vmalloc_area_lookup(p);
        // A pointer into the middle of an area is refused, since both resizing and freeing work
        // from its start.
        if (!vm || vm->addr != p) {
            WARN(true, "Trying to vrealloc() nonexistent vm area (%p)\n", p);
            return nullptr;
        }
        unsigned long mapped = (unsigned long)vm->area_page_count << PAGE_SHIFT;
        if (WARN(mapped < vm->requested_size, "vrealloc() has mismatched area vs requested sizes (%p)\n", p))
            return nullptr;
        if (align && WARN(!IS_ALIGNED((unsigned long)p, align),
                             "will not reallocate with a bigger alignment (0x%lx)\n", align))
            return nullptr;
        // Shrinking from 10000 to 5000 bytes clears bytes 5000 to 9999 when zeroing is asked for,
        // keeps two of the three pages and frees the third. If trimming is not allowed, just
        // requested_size changes and the spare pages remain for later growth.
        if (size <= vm->requested_size) {
            if ((gfp & __GFP_ZERO) || init_on_alloc)
                memset((char*)p + size, 0, vm->requested_size - size);
            unsigned int keep = (unsigned int)(PAGE_ALIGN(size) >> PAGE_SHIFT);
            if (keep < vm->area_page_count && !(vm->flags & (area_reset_perms | area_user)) &&
                (gfp & __GFP_IO) && (gfp & __GFP_FS)) {
                unsigned long a = (unsigned long)p;
                // The pages are freed right below while the area stays busy, so no purge would
                // flush them in time: without this flush, stale translations could still reach
                // pages that have a new owner.
                vmalloc_unmap_flush(a + ((unsigned long)keep << PAGE_SHIFT),
                                    a + ((unsigned long)vm->area_page_count << PAGE_SHIFT));
                for (unsigned int i = keep; i < vm->area_page_count; i++) {
                    __free_pages(vm->pages[i], 0);
                    vm->pages[i] = nullptr;
                    vmalloc_pages_count(-1);
                }
                vm->area_page_count = keep;
            }
            vm->requested_size = size;
            return (void*)p;
        }
        // Grows into pages already mapped. The added bytes are not cleared here; they hold what
        // the allocation or an earlier shrink left in them.
        if (size <= mapped) {
            vm->requested_size = size;
            return (void*)p;
        }
    }
    void* n = vmalloc_node_range(size, align ? align : 1, vmalloc_area_start, vmalloc_area_end, gfp,
                                 PAGE_KERNEL, 0, node, __builtin_return_address(0));
    if (!n) return nullptr;
    if (p) {
        // The old contents are copied before the old area is freed, and no further than the size
        // its user had asked for.
        memcpy(n, p, min((size_t)vm->requested_size, size));
        vfree(p);
    }
    return n;
}

bool vmalloc_object_report(const void* addr) {
    vm_struct* vm = vmalloc_area_lookup((const void*)((unsigned long)addr & PAGE_MASK));
    if (!vm) return false;
    pr_cont(" %u-page vmalloc region starting at %#lx allocated at %p\n", vm->area_page_count,
            (unsigned long)vm->addr, vm->caller);
    return true;
}

// --- I/O mappings and executable memory --------------------------------------

int ioremap_check_range(unsigned long start, unsigned long end, phys_addr_t phys, unsigned long prot) {
    // Maps the range as well as checking it. The range has to be exactly the mapped part of a
    // VM_IOREMAP area, guard page excluded; a part of it is refused with -34.
    vm_struct* vm = vmalloc_area_lookup((void*)start);
    if (!vm || !(vm->flags & VM_IOREMAP)) {
        WARN_ONCE(true, "vm_area at addr %lx is not marked as VM_IOREMAP\n", start);
        return -22;
    }
    unsigned long vstart = (unsigned long)vm->addr, vend = vstart + area_mapped_size(vm);
    if (start != vstart || end != vend) {
        WARN_ONCE(true, "ioremap request [%lx,%lx) doesn't match vm_area [%lx, %lx)\n", start, end,
                     vstart, vend);
        return -34;
    }
    if (WARN_ON((start | end | phys) & ~PAGE_MASK)) return -22;
    for (unsigned long va = start; va < end; va += PAGE_SIZE, phys += PAGE_SIZE) {
        if (kernel_page_entry(va) & ~_PAGE_HASHPTE) panic("remapping already mapped page\n");
        // On failure the earlier pages stay mapped, and ioremap_generic clears them by freeing the
        // area.
        if (kernel_page_map(va, phys, prot & ~_PAGE_EXEC)) return -12;
    }
    return 0;
}

void* ioremap_generic(phys_addr_t phys, size_t size, unsigned long prot) {
    if (WARN_ON(!slab_ready())) return nullptr;
    // The sum is taken in 64 bits so it cannot wrap, and the last byte must lie below 4 GiB. A
    // page at 0xfffff000 ends at 0xffffffff and still passes.
    if (!size || (u64)phys + size - 1 > 0xffffffffull) return nullptr;
    unsigned long offset = phys & ~PAGE_MASK;
    phys &= PAGE_MASK;
    // The range is widened to whole pages and the offset added back at the end. For 8 bytes at
    // 0x80001004 the offset is 4, one page at 0x80001000 is mapped, and the result is its address
    // plus 4.
    size = PAGE_ALIGN(size + offset);
    vm_struct* area = vmalloc_area_get(size, VM_IOREMAP, vmalloc_area_start, vmalloc_area_end,
                                       __builtin_return_address(0));
    if (!area) return nullptr;
    area->phys_addr = phys;
    unsigned long va = (unsigned long)area->addr;
    if (ioremap_check_range(va, va + size, phys, prot)) {
        vmalloc_area_free(area);
        return nullptr;
    }
    return (void*)(va + offset);
}

void iounmap_generic(void* addr) {
    // Undoes the offset ioremap_generic added, because the area is looked up by its start.
    // Addresses outside the vmalloc area are ignored.
    void* a = (void*)((unsigned long)addr & PAGE_MASK);
    if (!is_vmalloc_addr(a)) return;
    vunmap(a);
}

execmem_range execmem_ranges[EXECMEM_TYPE_MAX];

// Gives each entry without a start a copy of the default range, and leaves entries that have one
// in place. False means the default itself is incomplete and nothing was filled in.
bool execmem_ranges_complete(execmem_range* ranges) {
    execmem_range& def = ranges[EXECMEM_DEFAULT];
    if (!def.start || !def.end || !def.pgprot) {
        pr_crit("execmem: Invalid parameters for execmem allocator, module loading will fail\n");
        return false;
    }
    for (int i = 0; i < EXECMEM_TYPE_MAX; i++) {
        execmem_range& r = ranges[i];
        if (r.flags & 0x2) {
            pr_warn_once("execmem: ROX cache is not supported\n");
            r.flags &= ~0x2ul;
        }
        if (i == EXECMEM_DEFAULT || r.start) continue;
        r = def;
        // Module data needs no execute permission, so it gets plain kernel protection in place of
        // the default's.
        r.pgprot = i == EXECMEM_MODULE_DATA ? PAGE_KERNEL : def.pgprot;
    }
    return true;
}

// This machine has no table of its own: every use takes the whole vmalloc
// area.
void execmem_init() {
    execmem_ranges[EXECMEM_DEFAULT] = {vmalloc_area_start, vmalloc_area_end, 0, 0, PAGE_KERNEL_EXEC, 1, 0};
    execmem_ranges_complete(execmem_ranges);
}

static void* execmem_vmalloc(const execmem_range& r, size_t size) {
    size = PAGE_ALIGN(size);
    // area_reset_perms makes the later vfree flush lazy aliases at once, so an executable
    // translation does not linger after the memory is freed.
    void* p = vmalloc_node_range(size, r.alignment, r.start, r.end, GFP_KERNEL | __GFP_NOWARN, r.pgprot,
                                 area_reset_perms, -1, __builtin_return_address(0));
    if (!p && r.fallback_start)
        p = vmalloc_node_range(size, r.alignment, r.fallback_start, r.fallback_end,
                               GFP_KERNEL | __GFP_NOWARN, r.pgprot, area_reset_perms, -1,
                               __builtin_return_address(0));
    if (!p) pr_warn("execmem: unable to allocate memory\n");
    return p;
}

void* execmem_allocate(int type, size_t size) {
    execmem_range& r = execmem_ranges[type];
    if (r.flags & 0x2) return nullptr;
    return execmem_vmalloc(r, size);
}

void executable_memory_free(void* addr) {
    WARN_ON(in_interrupt());
    vfree(addr);
}

// The architecture's ioremap hands over here once the slab allocator runs.
extern "C" void* generic_ioremap_prot(phys_addr_t addr, unsigned long size, unsigned long flags) {
    return ioremap_generic(addr, size, flags);
}
extern "C" void generic_iounmap(volatile void* addr) { iounmap_generic((void*)addr); }

// The /proc/vmallocinfo report: every mapped area of the vmalloc space in
// address order, then the lazily freed ones not yet purged.
int vmallocinfo_show(seq_file* m, void*) {
    static const struct {
        unsigned long flag;
        const char* word;
    } words[] = {{VM_IOREMAP, " ioremap"}, {area_sparse, " sparse"}, {area_vmalloc, " vmalloc"},
                 {area_vmap, " vmap"},     {area_user, " user"},     {area_dma_coherent, " dma-coherent"}};
    static_assert(nr_vmap_nodes == 1, "one node holds every busy area in address order");
    vmap_node_state* vn = &vmap_nodes[0];
    vmap_area* va;
    spinlock_irqsave_guard busy(&vn->busy_lock);
    list_for_each_entry(va, &vn->busy.head, list) {
        vm_struct* vm = va->vm;
        // Areas without a vm_struct have no caller or pages to report; those from vm_map_ram get a
        // short line and others are left out.
        if (!vm) {
            if (va->flags & VMAP_RAM)
                seq_printf(m, "0x%pK-0x%pK %7ld vm_map_ram\n", (void*)va->va_start, (void*)va->va_end,
                           (long)(va->va_end - va->va_start));
            continue;
        }
        if (vm->flags & area_uninitialized) continue;
        // The size includes the guard page, so a one-page vmalloc shows as 8192 bytes.
        seq_printf(m, "0x%pK-0x%pK %7ld", vm->addr, (char*)vm->addr + vm->size, (long)vm->size);
        if (vm->caller) seq_printf(m, " %pS", vm->caller);
        if (vm->area_page_count) seq_printf(m, " pages=%d", (int)vm->area_page_count);
        if (vm->phys_addr) seq_printf(m, " phys=%pa", &vm->phys_addr);
        for (auto& w : words)
            if (vm->flags & w.flag) seq_puts(m, w.word);
        // Marks areas whose page array was itself too large for the slab and came from vmalloc.
        if (is_vmalloc_addr(vm->pages)) seq_puts(m, " vpages");
        seq_putc(m, '\n');
    }
    // Taken while busy_lock is still held, as both guards last to the end of the function. Code
    // that needs both locks must take them in this order, or the two could deadlock.
    spinlock_irqsave_guard lazy(&vn->lazy_lock);
    list_for_each_entry(va, &vn->lazy.head, list)
        seq_printf(m, "0x%pK-0x%pK %7ld unpurged vm_area\n", (void*)va->va_start, (void*)va->va_end,
                   (long)(va->va_end - va->va_start));
    return 0;
}
