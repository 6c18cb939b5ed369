// Simple wait queues (always exclusive, woken one task at a time) and
// completions built on them.
#pragma once

#include <orvex/list.h>
#include <orvex/sched.h>

struct lock_class_key;

struct simple_waitqueue_head {
    list_head task_list;
};

// Linked into the queue by its own task_list, so it must be off the queue before its storage goes
// away, such as when the waiting function returns.
struct simple_waiter {
    task_struct* task;
    list_head task_list;
};

void __init_swait_queue_head(simple_waitqueue_head* q, const char* name, lock_class_key* key);
// The argument's source text becomes the name: &ssp->srcu_wq is passed as "&ssp->srcu_wq".
#define init_swait_queue_head(q) __init_swait_queue_head((q), #q, nullptr)
void swait_prepare_locked(simple_waitqueue_head* q, simple_waiter* wait);
long swait_prepare_event(simple_waitqueue_head* q, simple_waiter* wait, int state);
void swait_finish_locked(simple_waitqueue_head* q, simple_waiter* wait);
void swait_finish(simple_waitqueue_head* q, simple_waiter* wait);
void swait_wake_locked(simple_waitqueue_head* q, int wake_flags);
void swait_wake_one(simple_waitqueue_head* q);
void swait_wake_all_locked(simple_waitqueue_head* q);
// Peeks at the list without taking a lock, so the answer may already be stale when the caller acts
// on it.
static inline bool swait_active(const simple_waitqueue_head* q) { return !list_empty(&q->task_list); }
