// Kernel page-table hooks the memory allocators call.  The architecture
// code provides them (two-level tables, hash-table MMU).
#pragma once

#include <orvex/types.h>

extern "C" {
// Maps one 4 KiB page; 0 or -12 when no table page could be had.
int kernel_page_map(unsigned long va, phys_addr_t pa, unsigned long flags);
// Clears the entry (keeping its hashed bit) and flushes the hash copy.
void kernel_page_unmap(unsigned long va);
// The entry for `va`, or null when it has no page table.
unsigned long* kernel_pte_lookup(unsigned long va);
// Flushes the TLB over [start, end).
void kernel_tlb_range_flush(unsigned long start, unsigned long end);
}

static inline unsigned long kernel_page_entry(unsigned long va) {
    unsigned long* pte = kernel_pte_lookup(va);
    return pte ? *pte : 0;
}

// The entry bits generic code tests (the processor's full list is in
// <asm/mmu.h>).
#ifndef _PAGE_PRESENT
#define _PAGE_PRESENT 0x001ul
#define _PAGE_HASHPTE 0x002ul
#define _PAGE_EXEC 0x200ul
#endif
