// Kernel page tables, page attributes, the arch side of ioremap and the
// cache maintenance helpers.
#include <orvex/init.h>
#include <asm/io.h>
#include <asm/setup.h>
#include <orvex/mm.h>
#include <orvex/irqflags.h>
#include <asm/mmu.h>
#include <orvex/bug.h>
#include <orvex/kernel.h>
#include <orvex/mm.h>
#include <orvex/memblock.h>
#include <orvex/gfp.h>
#include <orvex/printk.h>
#include <orvex/slab.h>
#include <orvex/vmalloc.h>
#include <orvex/string.h>
#include <asm/string.h>
#include <orvex/mm_types.h>
#include <orvex/mm_area.h>

extern "C" {
alignas(4096) pgd_t swapper_pg_dir[PTRS_PER_PGD];
}

// Boot memory before the slab allocator exists, then a page of the page
// allocator (null when none is left: the mapping then fails with -12).
static pte_t* pte_table_alloc() {
    if (slab_is_available()) return (pte_t*)get_zeroed_page(GFP_KERNEL);
    return (pte_t*)memblock_alloc_or_panic(PAGE_SIZE, PAGE_SIZE, "early_alloc_pgtable");
}

extern "C" pte_t* kernel_pte_lookup(unsigned long va) {
    pgd_t pde = swapper_pg_dir[va >> PGDIR_SHIFT];
    if (!(pde & 0xfffff000)) return nullptr;
    return (pte_t*)__va(pde & 0xfffff000) + ((va >> PAGE_SHIFT) & 0x3ff);
}

extern "C" int kernel_page_map(unsigned long va, phys_addr_t pa, unsigned long flags) {
    pgd_t* pde = &swapper_pg_dir[va >> PGDIR_SHIFT];
    if (!(*pde & 0xfffff000)) {
        pte_t* table = pte_table_alloc();
        if (!table) return -12;
        *pde = __pa(table);
    }
    pte_t* ptep = kernel_pte_lookup(va);
    // Mapping over a live entry is a bug, whatever frame it holds: one that is
    // present, or hashed with anything beside the hashed bit.  An entry
    // holding the hashed bit alone is a cleared one whose hash copy is
    // dropped below.
    pte_t old = *ptep;
    BUG_ON(((old & _PAGE_PRESENT) || ((old & _PAGE_HASHPTE) && old != _PAGE_HASHPTE)) && (flags & 0xfff));
    // A hash copy of what was mapped here before goes first: the flush
    // finds it through the entry's hashed bit, which the new entry lacks.
    if (*ptep & _PAGE_HASHPTE) hash_flush_pte_range(0, va, ptep, 1);
    *ptep = ((pa & 0xfffff000) | (flags & 0xfff)) & ~(unsigned long)_PAGE_HASHPTE;
    return 0;
}

extern "C" void kernel_page_unmap(unsigned long va) {
    pte_t* ptep = kernel_pte_lookup(va);
    if (!ptep) return;
    unsigned long hashed = *ptep & _PAGE_HASHPTE;
    *ptep = hashed;
    if (hashed) hash_flush_pte_range(0, va, ptep, 1);
}

// Writes count entries for consecutive pages, keeping each slot's hashed bit.
extern "C" void pte_fill_contiguous_range(pte_t* ptep, pte_t pte, unsigned int count) {
    for (unsigned int n = 0; n < count; n++, ptep++, pte += PAGE_SIZE)
        *ptep = (*ptep & _PAGE_HASHPTE) | (pte & ~(unsigned long)_PAGE_HASHPTE);
}

// Widens an entry's access bits (writable, executable, accessed, dirty,
// readable) to those of `entry` and drops the stale hash copy.  True when
// the entry changed.
extern "C" bool pte_update_flags_and_flush(vm_area_struct* area, unsigned long addr, pte_t* ptep, pte_t entry) {
    pte_t old = *ptep;
    if (!((old ^ entry) & ~(unsigned long)_PAGE_HASHPTE)) return false;
    constexpr unsigned long widen = _PAGE_RW | _PAGE_EXEC | _PAGE_ACCESSED | _PAGE_DIRTY | _PAGE_READ;
    __atomic_fetch_or(ptep, entry & widen, __ATOMIC_RELAXED);
    // A user entry's hash copy was made under its address space's context.
    long context = area && addr < TASK_SIZE ? area->vm_mm->context.id : 0;
    if (old & _PAGE_HASHPTE) hash_flush_pte_range(context, addr & PAGE_MASK, ptep, 1);
    return true;
}

// ---- boot-time tables: early I/O slots and fixed mappings ----

namespace {
// The last two directory slots (0xff800000 up) use these tables from the
// start, before any allocator exists.
alignas(4096) pte_t early_fixmap_tables[2][PTRS_PER_PTE];
constexpr unsigned int kEarlyIoSlots = 16;
constexpr unsigned long kEarlyIoBase = 0xffbe0000ul, kEarlyIoSlotSize = 0x40000ul;
constexpr unsigned int kFixmapSlots = 1056;
}  // namespace

unsigned long early_io_slot_virt[kEarlyIoSlots];

extern "C" void* early_alloc_pgtable(unsigned long size) {
    return memblock_alloc_or_panic(size, size, "early_alloc_pgtable");
}

extern "C" pte_t* early_kernel_table_alloc(pgd_t* pde, unsigned long va) {
    if (!(*pde & 0xfffff000)) *pde = __pa(early_alloc_pgtable(PAGE_SIZE));
    return (pte_t*)__va(*pde & 0xfffff000) + ((va >> PAGE_SHIFT) & (PTRS_PER_PTE - 1));
}

extern "C" __init void early_io_slots_setup() {
    for (unsigned int k = 0; k < 2; k++) {
        pgd_t* pde = &swapper_pg_dir[PTRS_PER_PGD - 2 + k];
        BUG_ON(*pde & 0xfffff000);
        *pde = __pa(early_fixmap_tables[k]);
    }
    for (unsigned int n = 0; n < kEarlyIoSlots; n++) early_io_slot_virt[n] = kEarlyIoBase + n * kEarlyIoSlotSize;
}

// Slot n is the page at 0xfffff000 - n * 4096; flags 0 clears it.
extern "C" void fixmap_slot_set(unsigned int idx, phys_addr_t phys, unsigned long flags) {
    BUG_ON(idx >= kFixmapSlots);
    unsigned long va = 0xfffff000ul - (unsigned long)idx * PAGE_SIZE;
    if (flags)
        kernel_page_map(va, phys, flags);
    else
        kernel_page_unmap(va);
}

static void early_io_map_range(unsigned long va, phys_addr_t pa, unsigned long size, unsigned long flags) {
    for (unsigned long off = 0; off < size; off += PAGE_SIZE)
        if (kernel_page_map(va + off, pa + off, flags & ~(unsigned long)_PAGE_EXEC))
            printk(KERN_WARNING "early ioremap of %08lx failed\n", (unsigned long)pa + off);
}

struct ram_query {
    phys_addr_t start, end;
    bool hit;
};

static void ram_overlap(phys_addr_t base, phys_addr_t size, void* data) {
    ram_query* q = (ram_query*)data;
    if (q->start < base + size && base < q->end) q->hit = true;
}

// Whether any byte of [addr, addr + size) is RAM of the linear map.
static bool range_is_lowmem_ram(phys_addr_t addr, unsigned long size) {
    if (addr >= lowmem_end_addr) return false;
    ram_query q{addr, addr + (phys_addr_t)size, false};
    memblock_for_each_memory(ram_overlap, &q);
    return q.hit;
}

// A platform hook may decide; otherwise RAM keeps its protection and
// anything else is mapped cache-inhibited and guarded.
unsigned long (*machine_physical_access_flags)(void* file, unsigned long pfn, unsigned long size,
                                               unsigned long prot);
extern "C" unsigned long physical_access_flags(void* file, unsigned long pfn, unsigned long size,
                                               unsigned long prot) {
    if (machine_physical_access_flags) return machine_physical_access_flags(file, pfn, size, prot);
    if (range_is_lowmem_ram((phys_addr_t)pfn << PAGE_SHIFT, size)) return prot;
    return (prot & ~0x78ul) | _PAGE_NO_CACHE | _PAGE_GUARDED;
}

extern "C" void* __ioremap_caller(phys_addr_t addr, unsigned long size, unsigned long flags, void* caller) {
    if (slab_is_available() && size && range_is_lowmem_ram(addr, size)) {
        printk("%s(): phys addr 0x%llx is RAM lr %ps\n", "__ioremap_caller", (unsigned long long)addr, caller);
        return nullptr;
    }
    phys_addr_t p = addr & ~(PAGE_SIZE - 1);
    unsigned long offset = addr - p;
    unsigned long len = (size + offset + PAGE_SIZE - 1) & ~(PAGE_SIZE - 1);
    // An empty range maps nothing; its address is no mapping either.
    if (!size || !len) return nullptr;
    unsigned long v = bat_phys_to_virt(p);
    if (v && bat_phys_to_virt(p + len - 1)) return (void*)(v + offset);
    if (slab_is_available()) return generic_ioremap_prot(addr, size, flags);
    printk("ioremap() called early from %pS. Use early_ioremap() instead\n", caller);
    unsigned long va = ioremap_bot - len - PAGE_SIZE;
    early_io_map_range(va, p, len, flags);
    ioremap_bot = va;
    return (void*)(va + offset);
}

extern "C" void* ioremap(phys_addr_t addr, unsigned long size) {
    return __ioremap_caller(addr, size, _PAGE_KERNEL_NCG, __builtin_return_address(0));
}
extern "C" void* ioremap_uncached(phys_addr_t addr, unsigned long size) {
    return __ioremap_caller(addr, size, _PAGE_KERNEL_NC, __builtin_return_address(0));
}
extern "C" void* ioremap_write_through(phys_addr_t addr, unsigned long size) {
    return __ioremap_caller(addr, size, _PAGE_KERNEL_WT, __builtin_return_address(0));
}
extern "C" void* ioremap_with_flags(phys_addr_t addr, unsigned long size, unsigned long flags) {
    flags &= 0xfff;
    if (flags & _PAGE_RW) flags |= _PAGE_DIRTY;
    return __ioremap_caller(addr, size, flags, __builtin_return_address(0));
}

extern "C" void iounmap(volatile void* addr) {
    if (bat_virt_to_phys((unsigned long)addr)) return;
    generic_iounmap(addr);
}

// ---- cache maintenance (32-byte lines) ----

static constexpr unsigned long kLine = 32;

extern "C" void clean_dcache_range(unsigned long start, unsigned long stop) {
    for (unsigned long a = start & ~(kLine - 1); a < stop; a += kLine)
        __asm__ __volatile__("dcbst 0, %0" ::"r"(a) : "memory");
    sync();
}
extern "C" void flush_dcache_range(unsigned long start, unsigned long stop) {
    for (unsigned long a = start & ~(kLine - 1); a < stop; a += kLine)
        __asm__ __volatile__("dcbf 0, %0" ::"r"(a) : "memory");
    sync();
}
extern "C" void invalidate_icache_range(unsigned long start, unsigned long stop) {
    for (unsigned long a = start & ~(kLine - 1); a < stop; a += kLine)
        __asm__ __volatile__("icbi 0, %0" ::"r"(a) : "memory");
    sync();
    isync();
}
// Bytes written into a user page through the kernel's mapping reach the
// instruction cache before the user may execute them.
void user_page_icache_flush(vm_area_struct*, page* p, unsigned long uaddr, unsigned long len) {
    unsigned long k = (unsigned long)page_address(p) + (uaddr & ~PAGE_MASK);
    flush_icache_range(k, k + len);
}

extern "C" void flush_icache_range(unsigned long start, unsigned long stop) {
    clean_dcache_range(start, stop);
    invalidate_icache_range(start, stop);
}

// DMA maintenance for this non-coherent platform: 0 both, 1 to device,
// 2 from device.  Memory beyond the linear map (the reserved USB pools at
// the top of MEM2 under a memory limit) is reached only through
// cache-inhibited mappings: nothing of it is in the cache.
extern "C" void dma_cache_maintain_range(phys_addr_t start, size_t size, int dir) {
    if (start >= lowmem_end_addr) return;
    unsigned long s = (unsigned long)__va(start), e = s + size;
    switch (dir) {
    case 1: clean_dcache_range(s, e); break;
    case 2:
        if (!(s & (kLine - 1)) && !(e & (kLine - 1))) {
            for (unsigned long a = s; a < e; a += kLine) __asm__ __volatile__("dcbi 0, %0" ::"r"(a) : "memory");
            sync();
        } else {
            flush_dcache_range(s, e);
        }
        break;
    case 0: flush_dcache_range(s, e); break;
    default: BUG();
    }
}

// Applies one attribute action to each present entry of a kernel range and
// flushes each page's hash copy.  Returns 0, or -22 for an unknown action.
extern "C" int page_attrs_change(unsigned long addr, int numpages, int action) {
    static const struct {
        unsigned long clear, set;
    } actions[] = {
        {_PAGE_RW, 0},             // 0 read-only
        {0, _PAGE_RW | _PAGE_DIRTY},  // 1 read-write
        {_PAGE_EXEC, 0},           // 2 no-exec
        {0, _PAGE_EXEC},           // 3 exec
        {_PAGE_PRESENT, 0},        // 4 not present
        {0, _PAGE_PRESENT},        // 5 present
        {_PAGE_RW, _PAGE_EXEC},    // 6 read-only executable
    };
    if (action < 0 || action >= (int)ARRAY_SIZE(actions)) {
        WARN_ON_ONCE(1);
        return -22;
    }
    for (int i = 0; i < numpages; i++, addr += PAGE_SIZE) {
        pte_t* ptep = kernel_pte_lookup(addr);
        if (!ptep || !(*ptep & (_PAGE_PRESENT | (action == 5 ? ~0ul : 0)))) continue;
        pte_t old = *ptep;
        *ptep = (old & ~actions[action].clear) | actions[action].set;
        if (old & _PAGE_HASHPTE) hash_flush_pte_range(0, addr, ptep, 1);
    }
    return 0;
}

// DMA on this non-coherent platform: the caller's direction decides.
extern "C" void dma_sync_cache_for_device(phys_addr_t paddr, size_t size, int dir) {
    dma_cache_maintain_range(paddr, size, dir);
}
extern "C" void dma_sync_cache_for_cpu(phys_addr_t paddr, size_t size, int dir) {
    dma_cache_maintain_range(paddr, size, dir);
}
// Pages about to become coherent memory leave nothing behind in the cache.
extern "C" void dma_flush_page_for_coherent(page* p, size_t size) {
    unsigned long a = (unsigned long)page_address(p);
    flush_dcache_range(a, a + size);
}

// User pages written through the kernel mapping: the data-cache-clean mark
// of the folio no longer holds.
extern "C" void clear_user_page(void* addr, unsigned long, page* pg) {
    BUG_ON((unsigned long)addr & (kLine - 1));
    // Eight lines a round: the loop's own steps cost as much as a line.
    for (unsigned long a = (unsigned long)addr, e = a + PAGE_SIZE; a < e; a += 8 * kLine)
        __asm__ __volatile__("dcbz 0, %0\n\tdcbz %1, %0\n\tdcbz %2, %0\n\tdcbz %3, %0\n\t"
                             "dcbz %4, %0\n\tdcbz %5, %0\n\tdcbz %6, %0\n\tdcbz %7, %0"
                             ::"r"(a), "b"(kLine), "b"(2 * kLine), "b"(3 * kLine), "b"(4 * kLine),
                               "b"(5 * kLine), "b"(6 * kLine), "b"(7 * kLine)
                             : "memory");
    clear_page_flag(compound_head(pg), PG_arch_1);
}
extern "C" void copy_user_page(void* to, const void* from, unsigned long, page* pg) {
    copy_page(to, from);
    clear_page_flag(compound_head(pg), PG_arch_1);
}

// After the init text is gone, the instruction BATs cover only the text.
extern "C" void mark_initmem_nx() {
    int err = initmem_mark_noexec();
    if (err) printk("%s() failed, err = %d\n", "mark_initmem_nx", err);
}

extern "C" char __init_begin[], __init_end[];

// The init sections go back to the page allocator once start-up is over.
// Their pages are cleared first: a stale call into init code then meets
// zero words, which are no instruction, instead of old code.
extern "C" void free_initmem() {
    unsigned long start = ((unsigned long)__init_begin + PAGE_SIZE - 1) & PAGE_MASK;
    unsigned long end = (unsigned long)__init_end & PAGE_MASK;
    memset((void*)start, 0, end - start);
    flush_icache_range(start, end);
    for (unsigned long a = start; a < end; a += PAGE_SIZE) free_reserved_page(virt_to_page((void*)a));
    printk(KERN_INFO "Freeing unused kernel image (initmem) memory: %luK\n", (end - start) >> 10);
    mark_initmem_nx();
}

extern "C" void kernel_tlb_range_flush(unsigned long start, unsigned long end) {
    if (end - start > PAGE_SIZE)
        tlb_invalidate_all();
    else
        __asm__ __volatile__("sync; tlbie %0; sync" ::"r"(start) : "memory");
}

