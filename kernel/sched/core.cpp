// The scheduler's entry points in their least form: the boot thread is the
// only task, so a reschedule request is answered by running on.
#include <orvex/bug.h>
#include <orvex/irqflags.h>
#include <orvex/least_form.h>
#include <orvex/preempt.h>
#include <orvex/sched.h>

LEAST_FORM(schedule);
void schedule() { clear_tsk_thread_flag(current, TIF_NEED_RESCHED | TIF_NEED_RESCHED_LAZY); }

extern "C" {

// The return from an interrupt to kernel code with count 0, interrupts
// off and the reschedule flag set.
void preempt_schedule_from_interrupt() {
    if (preempt_count() || !irqs_disabled()) BUG();
    do {
        preempt_count_add(1);
        local_irq_enable();
        schedule();
        local_irq_disable();
        preempt_count_sub(1);
    } while (test_thread_flag(TIF_NEED_RESCHED));
}

void preempt_schedule() {
    if (preempt_count() || irqs_disabled()) return;
    preempt_count_add(1);
    schedule();
    preempt_count_sub(1);
}

LEAST_FORM(schedule_timeout_uninterruptible);
long schedule_timeout_uninterruptible(long) { return 0; }

LEAST_FORM(sched_first_return_of_new_task);
void sched_first_return_of_new_task() {}
}

LEAST_FORM(wake_up_process);
int wake_up_process(task_struct*) { return 0; }
