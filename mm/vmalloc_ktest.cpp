// vfree from interrupt context, on the console model (the interrupt state
// is the preemption count of the running task).
#include <orvex/delay.h>
#include <orvex/ktest.h>
#include <orvex/mmzone.h>
#include <orvex/pgtable.h>
#include <orvex/preempt.h>
#include <orvex/vmalloc.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/notifier.h>

#include "vmap_area.h"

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

// A free deferred from a soft interrupt is carried out by its work item,
// with no other vfree or vmalloc after it.
KTEST(mm_vmalloc_irq, deferred_frees_run_from_their_work) {
    void* p = vmalloc(3 * PAGE_SIZE);
    KT_ASSERT(p != nullptr);
    preempt_count_add(SOFTIRQ_OFFSET);
    vfree(p);
    preempt_count_sub(SOFTIRQ_OFFSET);
    for (int i = 0; i < 200 && vmalloc_area_lookup(p); i++) msleep(1);
    KT_CHECK(vmalloc_area_lookup(p) == nullptr);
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

// An exhausted range asks the notifier chain; what a callback gives back
// is purged and found by the retry.
namespace {
vmap_area* ktest_held_area;
int ktest_give_area_back(notifier_entry*, unsigned long, void* data) {
    if (!ktest_held_area) return 0;
    vmap_area* va = vmap_area_unlink(ktest_held_area->va_start);
    ktest_held_area = nullptr;
    if (!va) return 0;
    vmap_area_free_lazy(va);
    *(unsigned long*)data += 1;
    return 0;
}
}  // namespace

KTEST(mm_vmalloc, exhausted_space_asks_the_notifier_chain) {
    vmap_area* held = alloc_vmap_area(PAGE_SIZE, PAGE_SIZE, vmalloc_area_start, vmalloc_area_end, -1, GFP_KERNEL, 0,
                                      nullptr);
    KT_ASSERT(!IS_ERR(held));
    unsigned long a = held->va_start;
    // Without a callback the one-page range stays full.
    vmap_area* none = alloc_vmap_area(PAGE_SIZE, PAGE_SIZE, a, a + PAGE_SIZE, -1, GFP_KERNEL | __GFP_NOWARN, 0,
                                      nullptr);
    KT_CHECK_EQ(PTR_ERR(none), -EBUSY);
    notifier_entry nb = {ktest_give_area_back, nullptr, 0};
    KT_CHECK_EQ(vmap_notifier_register(&nb), 0);
    ktest_held_area = held;
    vmap_area* got = alloc_vmap_area(PAGE_SIZE, PAGE_SIZE, a, a + PAGE_SIZE, -1, GFP_KERNEL, 0, nullptr);
    vmap_notifier_unregister(&nb);
    KT_CHECK(!ktest_held_area);
    KT_ASSERT(!IS_ERR(got));
    KT_CHECK_EQ(got->va_start, a);
    vmap_area_free_lazy(vmap_area_unlink(a));
}

// A table of executable ranges: an unusable default entry is refused with
// the loader's warning; otherwise the ROX flag is dropped and every use
// without a range of its own takes the default's, module data without
// execute rights.
KTEST(mm_execmem, ranges_are_checked_and_completed) {
    execmem_range bad[EXECMEM_TYPE_MAX] = {};
    bad[EXECMEM_DEFAULT] = {0x1000, 0, 0, 0, PAGE_KERNEL_EXEC, 1, 0};  // no end
    KT_CHECK(ktest_logs_record("execmem: Invalid parameters for execmem allocator, module loading will fail",
                        [&] { KT_CHECK(!execmem_ranges_complete(bad)); }));
    KT_CHECK_EQ(bad[EXECMEM_BPF].start, 0ul);
    execmem_range t[EXECMEM_TYPE_MAX] = {};
    t[EXECMEM_DEFAULT] = {0xd0000000, 0xd1000000, 0xd2000000, 0xd3000000, PAGE_KERNEL_EXEC, 16, 0};
    t[EXECMEM_KPROBES] = {0xd4000000, 0xd5000000, 0, 0, PAGE_KERNEL_EXEC, 1, 0x2};
    KT_CHECK(execmem_ranges_complete(t));
    KT_CHECK_EQ(t[EXECMEM_KPROBES].flags, 0ul);
    KT_CHECK_EQ(t[EXECMEM_KPROBES].start, 0xd4000000ul);
    const int copied[] = {EXECMEM_FTRACE, EXECMEM_BPF, EXECMEM_MODULE_DATA};
    for (int use : copied) {
        KT_CHECK_EQ(t[use].start, 0xd0000000ul);
        KT_CHECK_EQ(t[use].fallback_end, 0xd3000000ul);
        KT_CHECK_EQ(t[use].alignment, 16ul);
        KT_CHECK_EQ(t[use].pgprot, use == EXECMEM_MODULE_DATA ? (unsigned long)PAGE_KERNEL : (unsigned long)PAGE_KERNEL_EXEC);
    }
    // The running table: every use inside the vmalloc area.
    KT_CHECK_EQ(execmem_ranges[EXECMEM_MODULE_DATA].start, vmalloc_area_start);
}

// Module memory resets its pages' permissions when freed, and the flush of
// aliases that goes with it purges the lazily freed areas: a loaded and
// unloaded module leaves no area behind.
KTEST(mm_execmem, a_freed_module_region_purges_the_lazy_areas) {
    void* p = vmalloc(PAGE_SIZE);
    KT_ASSERT(p != nullptr);
    vfree(p);
    KT_CHECK(vmap_lazy_pages() > 0);
    void* text = execmem_allocate(EXECMEM_MODULE_TEXT, PAGE_SIZE);
    KT_ASSERT(text != nullptr);
    executable_memory_free(text);
    KT_CHECK_EQ(vmap_lazy_pages(), 0ul);
}
