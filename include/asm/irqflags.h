// External-interrupt enable (MSR EE) helpers of the processor core, on top
// of the kernel's local_irq_* (orvex/irqflags.h).
#pragma once

#include <asm/processor.h>
#include <orvex/irqflags.h>

// Writes the MSR without the isync (the callers' next instructions do not
// depend on the change).
static inline void mtmsr_ee(unsigned long v) { __asm__ __volatile__("mtmsr %0" ::"r"(v) : "memory"); }
static inline bool irqs_disabled() { return !(mfmsr() & MSR_EE); }
// The previous EE state, interrupts now off.
static inline unsigned long local_irq_save_flags() { return arch_local_irq_save(); }
