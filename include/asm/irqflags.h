// The processor side of interrupt masking: MSR[EE].
//
// In the kernel these are a few inline instructions.  Elsewhere (the
// target unit tests run in user mode, where the MSR is out of reach) they
// are calls that the test runtime answers.
#pragma once

#include <orvex/compiler.h>

#ifdef __KERNEL__
#include <asm/processor.h>

// mtmsr is execution synchronising on the 750CL: a change of EE alone
// needs no isync.
static __always_inline void mtmsr_ee(unsigned long v) {
    __asm__ __volatile__("mtmsr %0" ::"r"(v) : "memory");
}
static __always_inline unsigned long arch_local_save_flags() { return mfmsr(); }
static __always_inline unsigned long arch_local_irq_save() {
    unsigned long msr = mfmsr();
    mtmsr_ee(msr & ~(unsigned long)MSR_EE);
    return msr;
}
static __always_inline void arch_local_irq_restore(unsigned long flags) {
    if (flags & MSR_EE) mtmsr_ee(mfmsr() | MSR_EE);
}
static __always_inline void arch_local_irq_disable() { mtmsr_ee(mfmsr() & ~(unsigned long)MSR_EE); }
static __always_inline void arch_local_irq_enable() { mtmsr_ee(mfmsr() | MSR_EE); }
static __always_inline bool arch_irqs_disabled_flags(unsigned long flags) { return !(flags & MSR_EE); }
#else
extern "C" {
unsigned long arch_local_save_flags();
unsigned long arch_local_irq_save();
void arch_local_irq_restore(unsigned long flags);
void arch_local_irq_disable();
void arch_local_irq_enable();
bool arch_irqs_disabled_flags(unsigned long flags);
}
#endif

static __always_inline bool arch_irqs_disabled() { return arch_irqs_disabled_flags(arch_local_save_flags()); }
