// Read-copy-update on one processor: a read-side section is a raised
// preemption count (rcu_read_lock in <orvex/preempt.h>), so every task
// switch, user-mode tick and softirq-thread pass is a quiescent state.
#pragma once

#include <orvex/compiler.h>
#include <orvex/preempt.h>

// The record embedded in objects freed after a grace period.
struct rcu_head {
    rcu_head* next;
    void (*func)(rcu_head* head);
};
typedef rcu_head rcu_callback;

// Runs func(head) once every reader that might still see the object has left
// its read-side section.
void call_rcu(rcu_head* head, void (*func)(rcu_head* head));
void synchronize_rcu();
void rcu_barrier();
void kvfree_call_rcu(rcu_head* head, void* ptr);

extern "C" {
void rcu_note_quiescent_state();
// The same for a caller that has interrupts off already (the switch).
void rcu_note_quiescent_state_irqoff();
void rcu_scheduler_start();
extern int rcu_scheduler_active;
void rcu_init();
}
// Whether the scheduler runs other tasks yet: before that a grace-period
// wait has nobody to wait for.
static inline bool rcu_scheduler_started() { return READ_ONCE(rcu_scheduler_active) != 0; }

// Frees the object that holds `head` after a grace period.
#define kfree_rcu(ptr, field) kvfree_call_rcu(&(ptr)->field, (void*)(ptr))

#define rcu_dereference(p) READ_ONCE(p)
#define rcu_dereference_protected(p, c) (p)
#define rcu_access_pointer(p) READ_ONCE(p)
#define rcu_assign_pointer(p, v) __atomic_store_n(&(p), (v), __ATOMIC_RELEASE)
#define RCU_INIT_POINTER(p, v) WRITE_ONCE(p, v)

// A one-task waiting slot.
struct task_struct;
struct rcu_waiter {
    task_struct* task;
};
void rcu_waiter_done(rcu_waiter* w);
// Wakes the task parked in the slot, if any.
void single_waiter_wake(rcu_waiter* w);

// Waits for a grace period of each distinct call function given.
typedef void (*call_rcu_func_t)(rcu_head* head, void (*func)(rcu_head*));
void rcu_wait_for_gp(bool skip_call_rcu, unsigned int state, int n, call_rcu_func_t* crcu_array,
                     struct rcu_synchronize* rs_array);
