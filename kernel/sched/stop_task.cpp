// The stop class: a CPU's stopper task, when installed and queued, runs
// above every other class.  This system installs none; the class still
// heads the class array.
#include "sched.h"

void stop_enqueue_task(run_queue* rq, task_struct*, int) {
    if (++rq->nr_running == 2 && rq->root_dom && !rq->root_dom->overloaded) rq->root_dom->overloaded = 1;
}
bool stop_dequeue_task(run_queue* rq, task_struct*, int) {
    rq->nr_running--;
    return true;
}
void stop_yield(run_queue*) { BUG(); }
void stop_wakeup_preempt(run_queue*, task_struct*, int) {}
int stop_balance(run_queue* rq, task_struct*, rq_lock_state*) {
    return rq->stop_task && task_on_rq_queued(rq->stop_task);
}
task_struct* stop_pick_task(run_queue* rq, rq_lock_state*) {
    if (rq->stop_task && task_on_rq_queued(rq->stop_task)) return rq->stop_task;
    return nullptr;
}
void stop_put_prev_task(run_queue* rq, task_struct*, task_struct*) { sched_charge_donor(rq); }
void stop_set_next_task(run_queue* rq, task_struct* p, bool) {
    WARN_ON_ONCE(!(rq->clock_flags & RQCF_UPDATED));
    p->se.exec_start = rq->clock_task;
}
int stop_select_cpu(task_struct* p, int, int) { return task_cpu(p); }
void stop_task_tick(run_queue*, task_struct*, int) {}
void stop_switching_to(run_queue*, task_struct*) { BUG(); }
void stop_prio_changed(run_queue*, task_struct* p, s64 oldprio) { BUG_ON(oldprio != p->prio); }
void stop_update_curr(run_queue*) {}
