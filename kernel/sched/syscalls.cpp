// Scheduling policy, priority and affinity: the in-kernel setters and the
// system calls.
#include "sched.h"

void sched_do_yield() {
    run_queue* rq = this_rq();
    rq_lock_state rf;
    sched_rq_lock_irqsave(rq, &rf);
    if (rq->curr->sched_class->yield_turn) rq->curr->sched_class->yield_turn(rq);
    preempt_disable();
    sched_rq_unlock_irqrestore(rq, &rf);
    preempt_enable_no_resched();
    schedule();
}
