// The record of the system-information call: uptime, loads, memory and
// swap figures in units of mem_unit bytes, and the number of threads.
#pragma once

#include <orvex/types.h>

struct sysinfo_record {
    s32 uptime;
    u32 loads[3];
    u32 totalram, freeram, sharedram, bufferram, totalswap, freeswap;
    u16 procs;
    u16 pad;
    u32 totalhigh, freehigh;
    u32 mem_unit;
    char f[8];
};
static_assert(sizeof(sysinfo_record) == 64);

// The memory half of the record, in pages (mem_unit 4096).
void memory_totals_fill(sysinfo_record* val);
// Pages that could be had without swapping: free pages above the reserves
// plus the part of the file cache and reclaimable kernel memory that
// reclaim would give up before the low watermarks are reached.
unsigned long memory_available_estimate();
// Swap space of the active devices, in pages.
unsigned long swap_space_total();
unsigned long swap_space_free();
// Total and free swap of the record, in pages; an area being switched off
// counts as both.
void swap_totals_fill(sysinfo_record* info);
// The compressed swap cache: pages of its pools, and pages stored in them.
unsigned long zswap_pool_pages();
unsigned long zswap_stored_pages();
