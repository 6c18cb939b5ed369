// irq_work: lock-free lists of callbacks run in hard-interrupt context.
#include <orvex/irqflags.h>
#include <orvex/bug.h>
#include <orvex/irq_work.h>
#include <orvex/preempt.h>

namespace {
irq_work* irq_work_raised;
irq_work* irq_work_lazy;

// Pushes at the head; true when the list was empty.
bool list_push(irq_work** head, irq_work* w) {
    irq_work* old = __atomic_load_n(head, __ATOMIC_RELAXED);
    do {
        w->link = old;
    } while (!__atomic_compare_exchange_n(head, &old, w, true, __ATOMIC_RELEASE, __ATOMIC_RELAXED));
    return old == nullptr;
}
}

extern "C" bool irq_work_queue(irq_work* w) {
    u32 old = __atomic_fetch_or(&w->flags, WORK_PENDING | WORK_BUSY | WORK_KIND_IRQ, __ATOMIC_ACQ_REL);
    if (old & WORK_PENDING) return false;
    preempt_disable();
    if (w->flags & WORK_LAZY)
        list_push(&irq_work_lazy, w);
    else if (list_push(&irq_work_raised, w))
        irq_work_raise();
    preempt_enable();
    return true;
}

extern "C" void irq_work_run_one(irq_work* w) {
    u32 flags = __atomic_load_n(&w->flags, __ATOMIC_RELAXED) & ~WORK_PENDING;
    __atomic_store_n(&w->flags, flags, __ATOMIC_RELEASE);
    w->func(w);
    u32 expected = flags;
    __atomic_compare_exchange_n(&w->flags, &expected, flags & ~WORK_BUSY, false, __ATOMIC_RELEASE, __ATOMIC_RELAXED);
}

extern "C" void irq_work_run_list(irq_work** list) {
    BUG_ON(!irqs_disabled());
    if (!__atomic_load_n(list, __ATOMIC_RELAXED)) return;
    irq_work* w = __atomic_exchange_n(list, nullptr, __ATOMIC_ACQUIRE);
    while (w) {
        irq_work* next = w->link;
        irq_work_run_one(w);
        w = next;
    }
}

extern "C" void irq_work_run_all() {
    irq_work_run_list(&irq_work_raised);
    irq_work_run_list(&irq_work_lazy);
}

extern "C" void irq_work_run_from_tick() { irq_work_run_list(&irq_work_lazy); }

extern "C" void irq_work_wait_idle(irq_work* w) {
    while (__atomic_load_n(&w->flags, __ATOMIC_ACQUIRE) & WORK_BUSY) barrier();
}
