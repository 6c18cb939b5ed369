// vfree from interrupt context, on the console model (the interrupt state
// is the preemption count of the running task).
#include <orvex/ktest.h>
#include <orvex/mmzone.h>
#include <orvex/pgtable.h>
#include <orvex/preempt.h>
#include <orvex/vmalloc.h>

KTEST(mm_vmalloc_irq, vfree_in_interrupt_is_deferred) {
    static const int contexts[] = {HARDIRQ_OFFSET, SOFTIRQ_OFFSET};
    for (int ctx : contexts) {
        void* p = vmalloc(3 * PAGE_SIZE);
        KT_ASSERT(p != nullptr);
        preempt_count_add(ctx);
        vfree(p);
        bool still_mapped = vmalloc_area_lookup(p) != nullptr;
        preempt_count_sub(ctx);
        KT_CHECK(still_mapped);
        // The next vmalloc in task context releases it.
        void* q = vmalloc(PAGE_SIZE);
        KT_CHECK(vmalloc_area_lookup(p) == nullptr || p == q);
        vfree(q);
    }
}

// vm_map_ram on the hash MMU: the pages read through the mapping, and the
// flush leaves nothing reachable after the unmap.
KTEST(mm_vmalloc, vm_map_ram_through_the_mmu) {
    page* pages[2] = {alloc_page(GFP_KERNEL), alloc_page(GFP_KERNEL)};
    KT_ASSERT(pages[0] && pages[1]);
    *(volatile unsigned*)page_address(pages[0]) = 0xa0a0;
    *(volatile unsigned*)page_address(pages[1]) = 0xb1b1;
    volatile unsigned* v = (volatile unsigned*)vm_map_ram(pages, 2, -1);
    KT_ASSERT(v != nullptr);
    KT_CHECK_EQ(v[0], 0xa0a0u);
    KT_CHECK_EQ(v[1024], 0xb1b1u);
    v[1] = 7;
    KT_CHECK_EQ(((volatile unsigned*)page_address(pages[0]))[1], 7u);
    vm_unmap_ram((const void*)v, 2);
    vmap_flush_lazy_aliases(~0ul, 0, true);
    KT_CHECK_EQ(kernel_page_entry((unsigned long)v) & _PAGE_PRESENT, 0ul);
    __free_page(pages[0]);
    __free_page(pages[1]);
}
