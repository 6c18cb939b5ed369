// The processor's wait for an interrupt, for the idle loop: the machine's
// idle routine (a nap when the processor can), then interrupts masked
// again whatever state it left them in.
#include <asm/setup.h>
#include <orvex/irqflags.h>

extern "C" void arch_idle_wait() {
    arch_idle();
    local_irq_disable();
}
