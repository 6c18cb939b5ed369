// Read-copy-update: deferred freeing of objects lock-free readers may see.
// A read-side section on this single processor is a raised preemption
// count (rcu_read_lock in <orvex/preempt.h>).
#pragma once

#include <orvex/compiler.h>
#include <orvex/preempt.h>

struct rcu_head {
    rcu_head* next;
    void (*func)(rcu_head* head);
};

// Runs func(head) once every reader that might still see the object has left
// its read-side section.  The scheduler provides it.
void call_rcu(rcu_head* head, void (*func)(rcu_head* head));

#define rcu_dereference(p) READ_ONCE(p)
#define rcu_assign_pointer(p, v) WRITE_ONCE(p, v)
