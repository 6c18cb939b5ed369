// vfree from interrupt context, on the console model (the interrupt state
// is the preemption count of the running task).
#if __has_include(<orvex/ktest.h>)
#include <orvex/ktest.h>
#include <orvex/mmzone.h>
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
#endif
