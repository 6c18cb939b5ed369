// The busy flag of a processor's sheaves is a try-lock shared by its
// tasks as well as its interrupt handlers: a task switched in after an
// interrupt may take it, and be switched out again while it holds it.  A
// fast path interrupted between its test of the flag and its setting of
// it must not then go on as if the flag were still free.
//
// A decrementer interrupt is made to land at every point of one fast path
// after another.  Where the interrupted code could be switched out (its
// preemption count is 0), the hook takes the flag as such a task would.
// The fast path must leave the flag with its holder: it either saw the
// flag taken (and went to the slab path) or had it before the interrupt.
#include <orvex/console.h>
#include <orvex/irqflags.h>
#include <orvex/ktest.h>
#include <orvex/preempt.h>
#include <orvex/slab.h>
#include <asm/processor.h>
#include <asm/traps.h>

#include "slab.h"

namespace {

kmem_cache* cache;
volatile bool fired;
bool taken;

void take_where_switchable(register_frame* regs) {
    fired = true;
    timer_interrupt_hook = nullptr;
    cpu_sheaf_set* pcs = cache->cpu_sheaves;
    if (preempt_count() == HARDIRQ_OFFSET && (regs->msr & MSR_EE) && !pcs->busy) {
        pcs->busy = 1;
        taken = true;
    }
}

struct landing {
    unsigned trials, taken, lost;
};

// One operation with the decrementer due `delay` ticks after it starts,
// `skew` short loop rounds later (a tick is several instructions long).
// The flag the hook took is checked, then given back.
template <typename Op>
void land(unsigned delay, unsigned skew, landing* l, Op op) {
    unsigned long irq = arch_local_irq_save();
    fired = taken = false;
    timer_interrupt_hook = take_where_switchable;
    mtspr(SPRN_DEC, delay);
    local_irq_enable();
    for (unsigned i = skew; i; i--) barrier();
    op();
    for (unsigned long spin = 0; !fired && spin < 10000000; spin++) barrier();
    local_irq_disable();
    timer_interrupt_hook = nullptr;
    l->trials++;
    if (taken) {
        l->taken++;
        if (!cache->cpu_sheaves->busy) l->lost++;
        cache->cpu_sheaves->busy = 0;
    }
    arch_local_irq_restore(irq);
}

}  // namespace

KTEST(slub_preempt, a_switch_between_the_busy_test_and_its_setting_keeps_the_flag_with_its_holder) {
    // The hook stands in for the tick: the consoles' printing threads
    // finish first, so that nothing else waits to run meanwhile.
    console_flush_wait(1000, false);
    cache_args args = {};
    args.sheaf_capacity = 8;
    cache = __kmem_cache_create_args("ktest-sheaf-preempt", 64, &args, 0);
    KT_ASSERT(cache);
    void* objs[4];
    for (void*& o : objs) o = kmem_cache_alloc(cache, GFP_KERNEL);
    for (void* o : objs) kmem_cache_free(cache, o);
    KT_ASSERT(cache->cpu_sheaves->main->size >= 4);
    const struct {
        const char* path;
        int kind;  // 0 alloc, 1 free, 2 alloc through the node entry
    } paths[] = {{"kmem_cache_alloc", 0}, {"kmem_cache_free", 1}, {"kmem_cache_alloc_node", 2}};
    for (const auto& p : paths) {
        landing l = {};
        // Every delay at every skew within a tick, each twice.
        for (unsigned round = 0; round < 8; round++) {
            for (unsigned delay = 0; delay < 96; delay++) {
                unsigned skew = round / 2;
                void* o = nullptr;
                if (p.kind == 1) {
                    void* f = kmem_cache_alloc(cache, GFP_KERNEL);
                    KT_ASSERT(f);
                    land(delay, skew, &l, [&] { kmem_cache_free(cache, f); });
                } else {
                    land(delay, skew, &l, [&] {
                        o = p.kind == 0 ? kmem_cache_alloc(cache, GFP_KERNEL)
                                        : kmem_cache_alloc_node(cache, GFP_KERNEL, -1);
                    });
                    KT_ASSERT(o);
                    kmem_cache_free(cache, o);
                }
            }
        }
        ktest_diag("%s: %u landings, the flag taken at %u, lost at %u", p.path, l.trials, l.taken, l.lost);
        KT_CHECK(l.taken > 0);
        KT_CHECK_EQ(l.lost, 0u);
    }
    kmem_cache_destroy(cache);
    cache = nullptr;
}
