// Masking external interrupts through MSR[EE].
#include <orvex/compiler.h>
#include <orvex/irqflags.h>

namespace {
constexpr unsigned long msr_ee = 0x8000;

inline unsigned long read_msr() {
    unsigned long msr;
    __asm__ volatile("mfmsr %0" : "=r"(msr));
    return msr;
}
inline void write_msr(unsigned long msr) { __asm__ volatile("mtmsr %0; isync" : : "r"(msr) : "memory"); }
}  // namespace

extern "C" {
__weak unsigned long arch_local_irq_save() {
    unsigned long msr = read_msr();
    write_msr(msr & ~msr_ee);
    return msr & msr_ee;
}
__weak void arch_local_irq_restore(unsigned long flags) {
    if (flags & msr_ee) write_msr(read_msr() | msr_ee);
}
__weak void arch_local_irq_disable() { write_msr(read_msr() & ~msr_ee); }
__weak void arch_local_irq_enable() { write_msr(read_msr() | msr_ee); }
}
