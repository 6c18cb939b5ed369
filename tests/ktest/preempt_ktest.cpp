// Preemption on the return from an interrupt to kernel code: with count 0
// and the reschedule flag the switch routine runs, with the count raised
// once (no "scheduling while atomic") and the flag cleared; a raised count
// or only the lazy flag leaves the interrupted code alone.
#include <orvex/console.h>
#include <orvex/irqflags.h>
#include <asm/processor.h>
#include <asm/traps.h>
#include <orvex/ktest.h>
#include <orvex/preempt.h>
#include <orvex/sched.h>

unsigned sched_atomic_schedule_reports();

static unsigned long flag_to_set;
static volatile unsigned ticks;
// One tick only: should the switch run another task, that task meets the
// real tick again, whatever it waits for.
static void tick_sets_flag(register_frame*) {
    set_tsk_thread_flag(current, flag_to_set);
    ticks = ticks + 1;
    timer_interrupt_hook = nullptr;
}

// One decrementer interrupt taken in kernel code with the given count.
// The hook stands in for the tick, so nothing else may be waiting to run:
// the consoles' printing threads finish first.
static void one_tick(unsigned long flag, int raised) {
    console_flush_wait(1000, false);
    unsigned long irq = arch_local_irq_save();
    flag_to_set = flag;
    ticks = 0;
    timer_interrupt_hook = tick_sets_flag;
    for (int i = 0; i < raised; i++) preempt_disable();
    mtspr(SPRN_DEC, 1000);
    local_irq_enable();
    for (unsigned long spin = 0; !ticks && spin < 10000000; spin++) barrier();
    local_irq_disable();
    timer_interrupt_hook = nullptr;
    for (int i = 0; i < raised; i++) preempt_enable_no_resched();
    arch_local_irq_restore(irq);
}

KTEST(preempt, once_on_interrupt_return) {
    unsigned reports = sched_atomic_schedule_reports();
    one_tick(TIF_NEED_RESCHED, 0);
    KT_CHECK_EQ(ticks, 1u);
    KT_CHECK_EQ(sched_atomic_schedule_reports(), reports);
    KT_CHECK_EQ(preempt_count(), 0);
    KT_CHECK(!(current->flags & TIF_NEED_RESCHED));
}

KTEST(preempt, not_with_raised_count) {
    one_tick(TIF_NEED_RESCHED, 1);
    KT_CHECK_EQ(ticks, 1u);
    KT_CHECK(current->flags & TIF_NEED_RESCHED);
    clear_tsk_thread_flag(current, TIF_NEED_RESCHED);
}

KTEST(preempt, not_for_the_lazy_flag) {
    one_tick(TIF_NEED_RESCHED_LAZY, 0);
    KT_CHECK_EQ(ticks, 1u);
    KT_CHECK(current->flags & TIF_NEED_RESCHED_LAZY);
    clear_tsk_thread_flag(current, TIF_NEED_RESCHED_LAZY);
}
