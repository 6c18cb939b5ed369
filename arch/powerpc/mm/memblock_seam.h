// The boot-memory calls this code makes.  The memory subsystem's
// <orvex/memblock.h> declares the same functions; until it is linked in,
// memblock_seam.cpp provides weak stand-ins with the same behaviour for
// the few calls the processor core needs.
#pragma once

#include <orvex/types.h>

#if __has_include(<orvex/memblock.h>)
#include <orvex/memblock.h>
#define ORVEX_HAVE_MEMBLOCK 1
#else
int memblock_add(phys_addr_t base, phys_addr_t size);
int memblock_reserve(phys_addr_t base, phys_addr_t size);
phys_addr_t memblock_phys_alloc_range(phys_addr_t size, phys_addr_t align, phys_addr_t start,
                                      phys_addr_t end);
void* memblock_alloc_or_panic(phys_addr_t size, phys_addr_t align, const char* caller);
phys_addr_t memblock_phys_mem_size();
phys_addr_t memblock_end_of_DRAM();
void memblock_set_current_limit(phys_addr_t limit);
void memblock_enforce_memory_limit(phys_addr_t limit);
// Visits the memory ranges in address order.
void memblock_for_each_memory(void (*fn)(phys_addr_t base, phys_addr_t size, void* data), void* data);
#endif
