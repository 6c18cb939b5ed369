// Hash-table MMU, block translations and kernel page tables.
#pragma once

#include <asm/asm-offsets.h>
#include <orvex/types.h>

// Page-table entry bits; the low bits line up with word 1 of a hash entry.
#define _PAGE_PRESENT 0x001
#define _PAGE_HASHPTE 0x002
#define _PAGE_READ 0x004
#define _PAGE_GUARDED 0x008
#define _PAGE_COHERENT 0x010
#define _PAGE_NO_CACHE 0x020
#define _PAGE_WRITETHRU 0x040
#define _PAGE_DIRTY 0x080
#define _PAGE_ACCESSED 0x100
#define _PAGE_EXEC 0x200
#define _PAGE_RW 0x400

#define _PAGE_KERNEL 0x595       // normal kernel data
#define _PAGE_KERNEL_X 0x795     // kernel text
#define _PAGE_KERNEL_NCG 0x5ad   // uncached, guarded I/O
#define _PAGE_KERNEL_NC 0x5a5    // uncached I/O without guard
#define _PAGE_KERNEL_WT 0x5d5    // write-through I/O
#define _PAGE_PREFAULT 0x115

#ifndef PAGE_SHIFT
#define PAGE_SHIFT 12
#endif
#ifndef PAGE_SIZE
#define PAGE_SIZE (1ul << PAGE_SHIFT)
#endif
#define PGDIR_SHIFT 22
#define PTRS_PER_PTE 1024
#define PTRS_PER_PGD 1024

typedef unsigned long pte_t;
typedef unsigned long pgd_t;  // physical address of a table page | flags

static inline unsigned long __pa(const volatile void* v) { return (unsigned long)v - 0xc0000000ul; }
static inline void* __va(unsigned long p) { return (void*)(p + 0xc0000000ul); }

// Hash page table parameters (set by MMU_init_hw).
struct hash_table_params {
    unsigned long base_phys;
    unsigned long size;
    unsigned long mask;       // groups - 1
    unsigned long sdr1;
    unsigned long hash_shift;
    unsigned long hash_shift2;
};
static_assert(__builtin_offsetof(hash_table_params, base_phys) == HTAB_BASE_PHYS);
static_assert(__builtin_offsetof(hash_table_params, mask) == HTAB_MASK);
static_assert(__builtin_offsetof(hash_table_params, sdr1) == HTAB_SDR1);

struct page;
struct vm_area_struct;

extern "C" {
extern hash_table_params htab;
extern unsigned long total_memory, total_lowmem, lowmem_end_addr, ioremap_bot;
extern pgd_t swapper_pg_dir[PTRS_PER_PGD];
// BAT shadow: {IBAT upper, IBAT lower, DBAT upper, DBAT lower} per index.
extern unsigned long bat_shadow[8][4];
extern unsigned long early_hash_phys;

unsigned long hash_groups_for_memory(unsigned long long total);
unsigned long bat_size_for_range(unsigned long base, unsigned long top);
void setbat(int index, unsigned long virt, phys_addr_t phys, unsigned long size, unsigned long flags);
void bat_clear(int index);
void ibat_set(int index, unsigned long virt, phys_addr_t phys, unsigned long size);
unsigned long bat_virt_to_phys(unsigned long v);
unsigned long bat_phys_to_virt(unsigned long p);
void bats_update();
// After boot: the instruction BATs over the kernel text only; read-only
// data BATs below the init section.
int initmem_mark_noexec();
void rodata_mark_readonly();
void mmu_boot_setup();
void MMU_init_hw();
void mmu_hash_patch();
unsigned long ram_map_by_bats(unsigned long base, unsigned long top);
void ram_map_linear();
void hash_pte_insert(unsigned long vsid, unsigned long ea, unsigned long newpte, unsigned long oldpte);
void hash_flush_pte_range(unsigned long context, unsigned long ea, pte_t* ptep, unsigned long count);
void tlb_invalidate_all();
int kernel_page_map(unsigned long va, phys_addr_t pa, unsigned long flags);
void kernel_page_unmap(unsigned long va);
pte_t* kernel_pte_lookup(unsigned long va);
int hash_page_fill(unsigned long required, unsigned long ea, unsigned long msr);
unsigned long vm_get_page_prot(unsigned long vm_flags);
int page_attrs_change(unsigned long addr, int numpages, int action);
void kernel_tlb_range_flush(unsigned long start, unsigned long end);
void flush_dcache_range(unsigned long start, unsigned long stop);
void clean_dcache_range(unsigned long start, unsigned long stop);
void invalidate_icache_range(unsigned long start, unsigned long stop);
void flush_icache_range(unsigned long start, unsigned long stop);
struct vm_area_struct;
struct page;
void user_page_icache_flush(vm_area_struct* area, page* p, unsigned long uaddr, unsigned long len);
void mark_initmem_nx();
void pte_fill_contiguous_range(pte_t* ptep, pte_t pte, unsigned int count);
bool pte_update_flags_and_flush(vm_area_struct* vma, unsigned long addr, pte_t* ptep, pte_t entry);
unsigned long physical_access_flags(void* file, unsigned long pfn, unsigned long size, unsigned long prot);
void* early_alloc_pgtable(unsigned long size);
pte_t* early_kernel_table_alloc(pgd_t* pde, unsigned long va);
void early_io_slots_setup();
void fixmap_slot_set(unsigned int idx, phys_addr_t phys, unsigned long flags);
void dma_cache_maintain_range(phys_addr_t start, size_t size, int dir);
void dma_sync_cache_for_device(phys_addr_t paddr, size_t size, int dir);
void dma_sync_cache_for_cpu(phys_addr_t paddr, size_t size, int dir);
void dma_flush_page_for_coherent(page* p, size_t size);
void clear_user_page(void* addr, unsigned long vaddr, page* pg);
void copy_user_page(void* to, const void* from, unsigned long vaddr, page* pg);
}
extern unsigned long early_io_slot_virt[16];
// The platform's say over how a physical range is mapped, when it has one.
extern unsigned long (*machine_physical_access_flags)(void* file, unsigned long pfn, unsigned long size,
                                                      unsigned long prot);

// Page-table pages: the "pgtable-2^N" slab caches and whole-page tables.
struct kmem_cache;
void page_table_cache_add(unsigned int order);
kmem_cache* page_table_cache(unsigned int order);
void pgtable_cache_init();
void* pte_fragment_alloc_page(bool kernel);
void pte_fragment_free_page(void* table, bool kernel);

static inline unsigned long vsid_for(unsigned long context, unsigned long ea) {
    return (context * 0x3810 + (ea >> 28) * 0x111) & 0xffffff;
}

// Byte offset of the primary group of a page; the secondary group is the
// one's complement of the index within the mask.
static inline unsigned long hash_group_offset(unsigned long vsid, unsigned long ea, unsigned long mask) {
    return (((vsid & 0x7ffff) ^ ((ea >> 12) & 0xffff)) & mask) << 6;
}
static inline unsigned long hash_secondary_offset(unsigned long primary, unsigned long mask) {
    return primary ^ (mask << 6);
}
// The 32-bit SDR1 value for a table at `base` with `groups` groups.
static inline unsigned long sdr1_value(unsigned long base, unsigned long groups) {
    return base | ((groups - 1) >> 10);
}
