// MMU contexts: each address space owns a context id, from which its
// segment registers' VSIDs follow.  The address-space record of the
// virtual-memory code embeds an mm_context_t.
#pragma once

struct maple_tree;

#include <asm/mmu.h>
#include <orvex/types.h>

#define NO_CONTEXT (-1l)
#define LAST_CONTEXT 32767

struct mm_context_t {
    long id;                  // NO_CONTEXT when none
    unsigned long sr0;        // segment base value: (id * 0x3810) & 0xfffff0
    unsigned long cpu_mask;   // bit 0: the address space was used on processor 0
};

struct task_struct;

extern "C" {
int mmu_context_alloc(mm_context_t* ctx);
void mmu_context_free(mm_context_t* ctx);
// Makes `next` (with page directory `pgd`) the address space of `task`
// and loads the user segment registers when it changed.
void mmu_switch_address_space(mm_context_t* prev, mm_context_t* next, pgd_t* pgd, task_struct* task);
// Hash-table flushes of a range / a whole two-level table of an address space.
void hash_flush_one_page(long context, pgd_t* pgd, unsigned long addr);
void hash_flush_mm_range(long context, pgd_t* pgd, unsigned long start, unsigned long end);
// An area's range: spans of 1 GiB and more flush the whole address space,
// whose areas are the ranges of its maple tree.
void hash_flush_vma_range(long context, pgd_t* pgd, maple_tree* areas, unsigned long start, unsigned long end);
void hash_flush_whole_mm(long context, pgd_t* pgd, maple_tree* areas);
// Loads a user entry that a storage fault just resolved into the hash table.
void mmu_cache_preload_pte(long context, pgd_t* pgd, unsigned long addr);
}
