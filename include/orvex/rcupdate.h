// Read-copy-update: lock-free readers and deferred freeing.
#pragma once

#include <orvex/preempt.h>

struct rcu_head {
    rcu_head* next;
    void (*func)(rcu_head* head);
};

// Runs func(head) once every reader that might still see the object has left
// its read-side section.
void call_rcu(rcu_head* head, void (*func)(rcu_head* head));

// On this single-processor system a read-side section is a raised preemption count.
static inline void rcu_read_lock() { preempt_disable(); }
static inline void rcu_read_unlock() { preempt_enable(); }

#define rcu_dereference(p) READ_ONCE(p)
#define rcu_assign_pointer(p, v) WRITE_ONCE(p, v)
