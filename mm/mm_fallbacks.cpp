// Stand-ins for services of other subsystems that the allocators call.
// Each is weak: the owning subsystem's definition replaces it.
#include <orvex/mmzone.h>
#include <orvex/pgtable.h>

#include "mm_internal.h"

extern "C" {
__weak int _printk(const char*, ...) { return 0; }
__weak int vprintk(const char*, __builtin_va_list) { return 0; }
__weak void panic(const char*, ...) {
    for (;;) __asm__ volatile("" ::: "memory");
}
// End of low memory (physical), set by the MMU set-up.
__weak unsigned long lowmem_end_addr;
}
// No reclaim yet: nothing can be freed, nothing is killed.
__weak unsigned long try_to_free_pages(zoneref*, int, gfp_t, nodemask_t*) { return 0; }
__weak bool out_of_memory(zoneref*, nodemask_t*, gfp_t, int) { return false; }
__weak void wakeup_kswapd(zone*, gfp_t, int, int) {}

// Kernel page tables belong to the architecture code; without it no
// mapping can be made and vmalloc fails cleanly.
extern "C" {
__weak int kernel_page_map(unsigned long, phys_addr_t, unsigned long) { return -12; }
__weak void kernel_page_unmap(unsigned long) {}
__weak unsigned long* kernel_pte_lookup(unsigned long) { return nullptr; }
__weak void kernel_tlb_range_flush(unsigned long, unsigned long) {}
}
