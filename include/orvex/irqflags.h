// Masking external interrupts.
//
//   unsigned long flags;
//   local_irq_save(flags);        // previous state in flags, now masked
//   ...
//   local_irq_restore(flags);     // back to the saved state
//
// or, scoped:  { irq_save_guard g; ... }
#pragma once

#include <asm/irqflags.h>

#define local_irq_save(flags) ((flags) = arch_local_irq_save())
#define local_irq_restore(flags) arch_local_irq_restore(flags)
#define local_irq_disable() arch_local_irq_disable()
#define local_irq_enable() arch_local_irq_enable()
#define local_save_flags(flags) ((flags) = arch_local_save_flags())
#define irqs_disabled() arch_irqs_disabled()
#define irqs_disabled_flags(flags) arch_irqs_disabled_flags(flags)

// The previous state, interrupts now masked.
static __always_inline unsigned long local_irq_save_flags() { return arch_local_irq_save(); }

// Masks interrupts for its scope and restores the state it found.
class irq_save_guard {
public:
    irq_save_guard() : flags_(arch_local_irq_save()) {}
    ~irq_save_guard() { arch_local_irq_restore(flags_); }
    irq_save_guard(const irq_save_guard&) = delete;
    irq_save_guard& operator=(const irq_save_guard&) = delete;

private:
    unsigned long flags_;
};
