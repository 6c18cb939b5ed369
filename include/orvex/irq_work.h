// Callbacks queued from any context that run soon after in hard-interrupt
// context: at once (the raised list) or at the next tick (the lazy list).
#pragma once

#include <orvex/types.h>

#define WORK_PENDING 0x01u
#define WORK_BUSY 0x02u
#define WORK_LAZY 0x04u
#define WORK_KIND_IRQ 0x20u

struct irq_work {
    irq_work* link;
    u32 flags;
    void (*func)(irq_work* w);
};

#define IRQ_WORK_INIT(fn) irq_work{nullptr, 0, (fn)}
#define IRQ_WORK_INIT_LAZY(fn) irq_work{nullptr, WORK_LAZY, (fn)}

extern "C" {
bool irq_work_queue(irq_work* work);
void irq_work_run_all();
void irq_work_run_from_tick();
void irq_work_run_list(irq_work** list);
void irq_work_run_one(irq_work* work);
void irq_work_wait_idle(irq_work* work);
// Platform: makes a timer interrupt follow at once.
void irq_work_raise();
}

static inline void init_irq_work(irq_work* w, void (*fn)(irq_work*)) {
    w->link = nullptr;
    w->flags = 0;
    w->func = fn;
}
