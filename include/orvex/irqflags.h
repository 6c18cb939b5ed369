// Masking external interrupts (the MSR[EE] bit).  Out of line so that pure
// library code that masks interrupts also runs where the MSR is not ours.
#pragma once

extern "C" {
unsigned long arch_local_irq_save();
void arch_local_irq_restore(unsigned long flags);
void arch_local_irq_disable();
void arch_local_irq_enable();
}

#define local_irq_save(flags) ((flags) = arch_local_irq_save())
#define local_irq_restore(flags) arch_local_irq_restore(flags)
#define local_irq_disable() arch_local_irq_disable()
#define local_irq_enable() arch_local_irq_enable()
