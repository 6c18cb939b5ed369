// The idle class and the idle loop: the boot thread ends its start-up here
// and waits for interrupts until a reschedule is due.
#include "sched.h"

#include <orvex/printk.h>

void dump_stack();
extern "C" {
void arch_idle_wait();
void arch_idle_enter() {}
void arch_idle_exit() {}
void sched_idle_switch();
}

int idle_force_poll;

static void idle_poll() {
    local_irq_enable();
    while (!need_resched() && READ_ONCE(idle_force_poll)) barrier();
    local_irq_disable();
    local_irq_enable();
}

static void idle_default_call() {
    clear_tsk_thread_flag(current, TIF_POLLING_NRFLAG);
    if (need_resched()) {
        local_irq_enable();
        return;
    }
    arch_idle_wait();
    local_irq_enable();
}

extern "C" void idle_loop_round() {
    set_tsk_thread_flag(current, TIF_POLLING_NRFLAG);
    while (!need_resched()) {
        local_irq_disable();
        arch_idle_enter();
        if (READ_ONCE(idle_force_poll)) {
            idle_poll();
        } else if (need_resched()) {
            local_irq_enable();
        } else {
            idle_default_call();
            set_tsk_thread_flag(current, TIF_POLLING_NRFLAG);
            if (WARN_ON_ONCE(irqs_disabled())) local_irq_enable();
        }
        arch_idle_exit();
    }
    clear_tsk_thread_flag(current, TIF_POLLING_NRFLAG);
    sched_idle_switch();
}

extern "C" __noreturn void idle_startup_entry(int) {
    current->process_flags |= PF_IDLE;
    for (;;) idle_loop_round();
}
extern "C" __noreturn void cpu_idle_enter(int state) { idle_startup_entry(state); }

extern "C" void idle_poll_control(bool enable) {
    if (enable) {
        idle_force_poll++;
    } else {
        int v = idle_force_poll - 1;
        WARN_ON_ONCE(v < 0);
        idle_force_poll = v;
    }
}

// ---- the class ----

bool idle_dequeue_task(run_queue* rq, task_struct*, int) {
    spin_unlock_irq(&rq->lock);
    printk(KERN_ERR "bad: scheduling from the idle thread!\n");
    dump_stack();
    spin_lock_irq(&rq->lock);
    return true;
}

void idle_wakeup_preempt(run_queue* rq, task_struct*, int) { sched_resched_now(rq); }

int idle_balance(run_queue*, task_struct*, rq_lock_state*) {
    WARN_ON_ONCE(1);
    return 1;
}

task_struct* idle_pick_task(run_queue* rq, rq_lock_state*) { return rq->idle_task; }

void idle_update_curr(run_queue* rq) {
    task_struct* idle = rq->idle_task;
    s64 delta = (s64)(rq->clock_task - idle->se.exec_start);
    if (delta <= 0) return;
    idle->se.exec_start = rq->clock_task;
    deadline_server_charge_idle(&rq->fair_deadline_server, delta);
}

void idle_put_prev_task(run_queue* rq, task_struct*, task_struct*) {
    idle_update_curr(rq);
    sched_update_avg_idle(rq);
}

void idle_set_next_task(run_queue* rq, task_struct* idle, bool) {
    idle->se.exec_start = rq->clock_task;
    if ((u64)rq->cfs.avg.util_sum + rq->rt.avg.util_sum + rq->dl.avg.util_sum >= 47791490)
        rq->lost_idle_time += rq->clock_task - rq->clock_load;
    rq->clock_load = rq->clock_task;
    rq->clock_idle = rq->clock_idle_copy = rq->clock;
    rq->clock_load_idle = rq->clock_load_idle_copy = rq->clock_load - rq->lost_idle_time;
    rq->idle_start = rq->clock;
}

int idle_select_cpu(task_struct*, int, int) { return 0; }
void idle_task_tick(run_queue* rq, task_struct*, int) { idle_update_curr(rq); }
void idle_switching_to(run_queue*, task_struct*) { BUG(); }
void idle_prio_changed(run_queue*, task_struct* p, s64 oldprio) {
    if (p->prio == oldprio) return;
    BUG();
}

// ---- timed idle injection ----

#include <orvex/hrtimer.h>

namespace {
struct idle_timer {
    hrtimer timer;
    int done;
};
}  // namespace

static int idle_inject_timer(hrtimer* timer) {
    idle_timer* it = container_of(timer, idle_timer, timer);
    WRITE_ONCE(it->done, 1);
    set_tsk_thread_flag(current, TIF_NEED_RESCHED);
    return HRTIMER_NORESTART;
}

extern "C" void idle_inject_run(u64 duration_ns, u64) {
    task_struct* t = current;
    WARN_ON_ONCE(t->policy != SCHED_FIFO);
    WARN_ON_ONCE(t->nr_cpus_allowed != 1);
    WARN_ON_ONCE(!(t->process_flags & PF_KTHREAD));
    WARN_ON_ONCE(!(t->process_flags & PF_NO_SETAFFINITY));
    WARN_ON_ONCE(!duration_ns);
    WARN_ON_ONCE(t->mm);
    preempt_disable();
    t->process_flags |= PF_IDLE;
    idle_timer it;
    it.done = 0;
    hrtimer_setup(&it.timer, idle_inject_timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL | HRTIMER_MODE_HARD);
    hrtimer_start(&it.timer, (ktime_t)duration_ns, HRTIMER_MODE_REL | HRTIMER_MODE_PINNED | HRTIMER_MODE_HARD);
    while (!READ_ONCE(it.done)) idle_loop_round();
    t->process_flags &= ~PF_IDLE;
    preempt_enable();
}
