// Stops the machine: booted on its own by the harness, one case a boot.
// A task whose stack end marker is overwritten, as an overrun into the
// page below does, is reported where the marker is next looked at.
#include <asm/asm-offsets.h>
#include <orvex/delay.h>
#include <orvex/irqflags.h>
#include <orvex/ktest.h>
#include <orvex/preempt.h>
#include <orvex/sched.h>

namespace {
void overrun_the_end() { *(volatile unsigned long*)current->stack = ~(unsigned long)STACK_END_MAGIC; }
}  // namespace

KTEST(manual_stack_end, a_switch_away_reports_the_overrun) {
    overrun_the_end();
    msleep(1);
    KT_CHECK(false);  // not reached
}

KTEST(manual_stack_end, an_interrupt_return_reports_the_overrun) {
    preempt_guard g;  // no switch: the tick's interrupt returns to this task
    overrun_the_end();
    local_irq_enable();  // cases run masked
    for (int i = 0; i < 50; i++) udelay(1000);
    local_irq_disable();
    KT_CHECK(false);  // not reached
}
