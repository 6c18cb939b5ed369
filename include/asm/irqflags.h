// External-interrupt enable (MSR EE) on the one processor.
#pragma once

#include <asm/processor.h>

static inline void mtmsr_ee(unsigned long v) { __asm__ __volatile__("mtmsr %0" ::"r"(v) : "memory"); }
static inline unsigned long arch_local_save_flags() { return mfmsr(); }
static inline void local_irq_disable() { mtmsr_ee(mfmsr() & ~(unsigned long)MSR_EE); }
static inline void local_irq_enable() { mtmsr_ee(mfmsr() | MSR_EE); }
static inline unsigned long local_irq_save_flags() {
    unsigned long f = mfmsr();
    local_irq_disable();
    return f;
}
static inline void local_irq_restore(unsigned long f) {
    if (f & MSR_EE) local_irq_enable();
    else local_irq_disable();
}
static inline bool irqs_disabled() { return !(mfmsr() & MSR_EE); }
#define local_irq_save(f) ((f) = local_irq_save_flags())
