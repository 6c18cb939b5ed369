// Priority-inheriting mutexes: while a more urgent task waits, the owner
// runs at the waiter's priority, along the whole chain of blocked owners.
#pragma once

#include <orvex/rbtree.h>
#include <orvex/types.h>

// Keeps a lock as one owner word plus a tree of waiters, and declares the calls that take, wait
// for and release it. The low bit of the owner word is a flag, so the task is read through
// rt_mutex_owner. The proxy block and start calls are given the waiting task along with its waiter
// record.
struct task_struct;
struct wake_queue_head;
struct hrtimer_sleeper;

#define RT_MUTEX_HAS_WAITERS 0x1ul

struct rt_mutex {
    rb_tree_root_cached waiters;
    unsigned long owner;
};
typedef rt_mutex rt_mutex_base;

// Zero owner and empty tree: rt_mutex_owner gives null and rt_mutex_has_waiters false.
#define __RT_MUTEX_INITIALIZER(name) rt_mutex{RB_ROOT_CACHED, 0}
#define DEFINE_RT_MUTEX(name) rt_mutex name = __RT_MUTEX_INITIALIZER(name)

struct rt_waiter_node {
    rb_tree_node entry;
    int prio;
    u64 deadline;
};

// A tree node can be linked into one tree at a time, so a waiter has two, each with its own copy
// of priority and deadline.
struct rt_mutex_waiter {
    rt_waiter_node tree;
    rt_waiter_node pi_tree;
    task_struct* task;
    rt_mutex* lock;
    unsigned int wake_state;
    void* ww_ctx;
};
typedef rt_mutex_waiter rt_mutex_wait_entry;

extern int max_lock_depth;

void rt_mutex_core_init(rt_mutex* lock);
void rt_mutex_lock(rt_mutex* lock);
int rt_mutex_lock_wake_signal(rt_mutex* lock);
int rt_mutex_lock_wake_kill(rt_mutex* lock);
int rt_mutex_trylock(rt_mutex* lock);
void rt_mutex_unlock(rt_mutex* lock);
void rt_mutex_adjust_task_pi(task_struct* task);
void rt_mutex_init_waiter(rt_mutex_waiter* w);

// Masks off bit 0, which task alignment leaves free: an owner word of 0x1041 gives the task at
// 0x1040. The relaxed load orders nothing else.
static inline task_struct* rt_mutex_owner(const rt_mutex* lock) {
    return (task_struct*)(__atomic_load_n(&lock->owner, __ATOMIC_RELAXED) & ~RT_MUTEX_HAS_WAITERS);
}
// Looks at the tree itself and not at the flag in owner.
static inline bool rt_mutex_has_waiters(const rt_mutex* lock) { return lock->waiters.rb_root.rb_node != nullptr; }
rt_mutex_waiter* rt_mutex_first_waiter(rt_mutex* lock);

// Proxy operations for the priority-inheriting futexes.
void rt_mutex_set_proxy_owner(rt_mutex* lock, task_struct* task);
void rt_mutex_clear_proxy_owner(rt_mutex* lock);
int rt_mutex_proxy_trylock(rt_mutex* lock);
int rt_mutex_proxy_trylock_locked(rt_mutex* lock);
int rt_mutex_proxy_block(rt_mutex* lock, rt_mutex_waiter* waiter, task_struct* task, wake_queue_head* wq);
int rt_mutex_proxy_start(rt_mutex* lock, rt_mutex_waiter* waiter, task_struct* task);
int rt_mutex_proxy_wait(rt_mutex* lock, hrtimer_sleeper* to, rt_mutex_waiter* waiter);
bool rt_mutex_proxy_cleanup(rt_mutex* lock, rt_mutex_waiter* waiter);
bool rt_mutex_proxy_unlock_locked(rt_mutex* lock, wake_queue_head* wq);
void rt_mutex_proxy_unlock(rt_mutex* lock);
void rt_mutex_after_unlock(wake_queue_head* wq);
unsigned long rt_mutex_wait_lock_enter(rt_mutex* lock);
void rt_mutex_wait_lock_leave(rt_mutex* lock, unsigned long flags);
