// The class array, in priority order: stop, deadline, real-time, fair,
// idle, then the end marker.  The core compares classes by their place.
#include "sched.h"

// Stop class.
void stop_enqueue_task(run_queue*, task_struct*, int);
// sched_pick_and_switch relies on this result when a task goes to sleep: on true it clears on_rq
// and counts the sleeper as uninterruptible or in I/O wait, on false the task stays marked as
// queued.
bool stop_dequeue_task(run_queue*, task_struct*, int);
void stop_yield(run_queue*);
void stop_wakeup_preempt(run_queue*, task_struct*, int);
// pick_next_task_full runs these hooks before any pick, starting at the previous task's class and
// moving down; the first non-zero result ends that walk.
int stop_balance(run_queue*, task_struct*, rq_lock_state*);
// Null passes the choice to the next class down. RETRY_TASK makes pick_next_task_full start over,
// balancing included.
task_struct* stop_pick_task(run_queue*, rq_lock_state*);
// The third argument is the task about to run, or null when class_change_begin takes a running
// task out for a change of class or priority.
void stop_put_prev_task(run_queue*, task_struct*, task_struct*);
// The flag is true on a real switch, from sched_put_prev_set_next, and false when class_change_end
// puts a running task back in place.
void stop_set_next_task(run_queue*, task_struct*, bool);
int stop_select_cpu(task_struct*, int, int);
void stop_task_tick(run_queue*, task_struct*, int);
// As a before_enter hook this runs in class_change_end when p->sched_class is already the new
// class but p is not yet queued again.
void stop_switching_to(run_queue*, task_struct*);
void stop_prio_changed(run_queue*, task_struct*, s64);
void stop_update_curr(run_queue*);
// Deadline class.
void dl_enqueue_task(run_queue*, task_struct*, int);
bool dl_dequeue_task(run_queue*, task_struct*, int);
void dl_yield(run_queue*);
void dl_wakeup_preempt(run_queue*, task_struct*, int);
int dl_balance(run_queue*, task_struct*, rq_lock_state*);
task_struct* dl_pick_task(run_queue*, rq_lock_state*);
void dl_put_prev_task(run_queue*, task_struct*, task_struct*);
void dl_set_next_task(run_queue*, task_struct*, bool);
int dl_select_cpu(task_struct*, int, int);
void dl_migrate_task(task_struct*, int);
// The core calls woken hooks with the run queue lock held but unpinned, after the task is queued
// and marked running.
void dl_task_woken(run_queue*, task_struct*);
void dl_set_cpus_allowed(task_struct*, affinity_request*);
void dl_rq_online(run_queue*);
// Offline hooks run while the CPU's bit is still set in the root domain's online mask; online
// hooks run after it has been set.
void dl_rq_offline(run_queue*);
run_queue* dl_find_lock_later_rq(task_struct*, run_queue*);
void dl_task_tick(run_queue*, task_struct*, int);
void dl_task_fork(task_struct*);
// after_leave comes once the task is dequeued and put, yet before the caller stores the new class,
// so p->sched_class still names this class.
void dl_switched_from(run_queue*, task_struct*);
void dl_switched_to(run_queue*, task_struct*);
// The other classes leave prio_value null, and class_change_begin then records p->prio. What this
// returns comes back to dl_prio_changed as the old value.
s64 dl_class_prio(run_queue*, task_struct*);
void dl_prio_changed(run_queue*, task_struct*, s64);
// task_runtime_now calls this for a running task just before it reads sum_exec_runtime, so that
// the total includes the current stretch.
void dl_update_curr(run_queue*);
// Real-time class.
void rt_enqueue_task(run_queue*, task_struct*, int);
bool rt_dequeue_task(run_queue*, task_struct*, int);
void rt_yield(run_queue*);
void rt_wakeup_preempt(run_queue*, task_struct*, int);
int rt_balance(run_queue*, task_struct*, rq_lock_state*);
task_struct* rt_pick_task(run_queue*, rq_lock_state*);
void rt_put_prev_task(run_queue*, task_struct*, task_struct*);
void rt_set_next_task(run_queue*, task_struct*, bool);
int rt_select_cpu(task_struct*, int, int);
void rt_task_woken(run_queue*, task_struct*);
void rt_rq_online(run_queue*);
void rt_rq_offline(run_queue*);
run_queue* rt_find_lock_lowest_rq(task_struct*, run_queue*);
void rt_task_tick(run_queue*, task_struct*, int);
void rt_switched_from(run_queue*, task_struct*);
void rt_switched_to(run_queue*, task_struct*);
void rt_prio_changed(run_queue*, task_struct*, s64);
unsigned int rt_rr_interval(run_queue*, task_struct*);
void rt_update_curr_op(run_queue*);
// Idle class.
bool idle_dequeue_task(run_queue*, task_struct*, int);
void idle_wakeup_preempt(run_queue*, task_struct*, int);
int idle_balance(run_queue*, task_struct*, rq_lock_state*);
// The last resort of every pick. pick_next_task hands the result on without a test, and in the
// full walk a null from here ends in BUG().
task_struct* idle_pick_task(run_queue*, rq_lock_state*);
void idle_put_prev_task(run_queue*, task_struct*, task_struct*);
void idle_set_next_task(run_queue*, task_struct*, bool);
int idle_select_cpu(task_struct*, int, int);
void idle_task_tick(run_queue*, task_struct*, int);
void idle_switching_to(run_queue*, task_struct*);
void idle_prio_changed(run_queue*, task_struct*, s64);
void idle_update_curr(run_queue*);

// Hooks left out of an entry are null. The core tests the optional ones before a call, such as
// woken, reweight or prio_value, but calls enqueue, dequeue, pick, put_previous, set_next, tick,
// wakeup_preemption and prio_update directly. The idle entry has no enqueue, so a task of that
// class must not reach sched_enqueue. C++ wants designated initialisers in the order the members
// are declared. Moving an entry changes its priority, and sched_core_startup stops the boot if the
// five classes are out of order.
const sched_class_ops sched_class_table[6] = {
    {
        .enqueue = stop_enqueue_task,
        .dequeue = stop_dequeue_task,
        .yield_turn = stop_yield,
        .wakeup_preemption = stop_wakeup_preempt,
        .prepick_balance = stop_balance,
        .pick = stop_pick_task,
        .put_previous = stop_put_prev_task,
        .set_next = stop_set_next_task,
        .select_cpu = stop_select_cpu,
        .set_allowed_cpus = sched_set_allowed_cpus_common,
        .tick = stop_task_tick,
        .before_enter = stop_switching_to,
        .prio_update = stop_prio_changed,
        .account_running = stop_update_curr,
    },
    {
        .enqueue = dl_enqueue_task,
        .dequeue = dl_dequeue_task,
        .yield_turn = dl_yield,
        .wakeup_preemption = dl_wakeup_preempt,
        .prepick_balance = dl_balance,
        .pick = dl_pick_task,
        .put_previous = dl_put_prev_task,
        .set_next = dl_set_next_task,
        .select_cpu = dl_select_cpu,
        .migrating = dl_migrate_task,
        .woken = dl_task_woken,
        .set_allowed_cpus = dl_set_cpus_allowed,
        .queue_online = dl_rq_online,
        .queue_offline = dl_rq_offline,
        .find_and_lock = dl_find_lock_later_rq,
        .tick = dl_task_tick,
        .forked = dl_task_fork,
        .after_leave = dl_switched_from,
        .after_enter = dl_switched_to,
        .prio_value = dl_class_prio,
        .prio_update = dl_prio_changed,
        .account_running = dl_update_curr,
    },
    {
        .enqueue = rt_enqueue_task,
        .dequeue = rt_dequeue_task,
        .yield_turn = rt_yield,
        .wakeup_preemption = rt_wakeup_preempt,
        .prepick_balance = rt_balance,
        .pick = rt_pick_task,
        .put_previous = rt_put_prev_task,
        .set_next = rt_set_next_task,
        .select_cpu = rt_select_cpu,
        .woken = rt_task_woken,
        .set_allowed_cpus = sched_set_allowed_cpus_common,
        .queue_online = rt_rq_online,
        .queue_offline = rt_rq_offline,
        .find_and_lock = rt_find_lock_lowest_rq,
        .tick = rt_task_tick,
        .after_leave = rt_switched_from,
        .after_enter = rt_switched_to,
        .prio_update = rt_prio_changed,
        .rr_interval = rt_rr_interval,
        .account_running = rt_update_curr_op,
    },
    {
        .enqueue = fair_enqueue_task,
        .dequeue = fair_dequeue_task,
        .yield_turn = fair_yield,
        .yield_toward = fair_yield_to,
        .wakeup_preemption = fair_wakeup_preempt,
        .pick = fair_pick_task,
        .put_previous = fair_put_prev_task,
        .set_next = fair_set_next_task,
        .select_cpu = fair_select_cpu,
        .migrating = fair_migrate_task,
        .set_allowed_cpus = fair_set_cpus_allowed,
        .queue_online = fair_rq_online,
        .queue_offline = fair_rq_offline,
        .tick = fair_task_tick,
        .forked = fair_task_fork,
        .dead = fair_task_dead,
        .before_leave = fair_switching_from,
        .after_leave = fair_switched_from,
        .after_enter = fair_switched_to,
        .prio_update = fair_prio_changed,
        .reweight = fair_reweight_task,
        .rr_interval = fair_rr_interval,
        .account_running = fair_update_curr_op,
    },
    {
        .dequeue = idle_dequeue_task,
        .wakeup_preemption = idle_wakeup_preempt,
        .prepick_balance = idle_balance,
        .pick = idle_pick_task,
        .put_previous = idle_put_prev_task,
        .set_next = idle_set_next_task,
        .select_cpu = idle_select_cpu,
        .set_allowed_cpus = sched_set_allowed_cpus_common,
        .tick = idle_task_tick,
        .before_enter = idle_switching_to,
        .prio_update = idle_prio_changed,
        .account_running = idle_update_curr,
    },
    {},
};
