// Priority-inheriting rt-mutexes.  Waiters are ordered by priority
// (deadline tasks by deadline); an owner's donor tree holds the top waiter
// of every lock it owns, and the scheduler runs the owner at the priority
// of its top donor.  Boosts travel along chains of blocked owners.
#include <orvex/bug.h>
#include <orvex/hrtimer.h>
#include <orvex/init.h>
#include <orvex/irqflags.h>
#include <orvex/printk.h>
#include <orvex/rtmutex.h>
#include <orvex/sched.h>
#include <orvex/sysctl.h>

// Keeps a lock as an owner word plus a tree of waiters, with a flag bit in the word for a possibly
// occupied tree. An uncontended lock changes hands by one compare-and-exchange; a set bit defeats
// that and sends callers to the wait lock. There a blocked task queues itself and, if it ranks
// first, becomes a donor of the owner. A contended unlock leaves the lock ownerless and wakes the
// first waiter, which must still take it. The proxy functions split these steps so that one task
// can queue another.
#define EDEADLK 35
#define ETIMEDOUT 110
#define EINTR 4

int max_lock_depth = 1024;
// "max_lock_depth": the longest blocking chain a priority walk follows.
static const ctl_table rtmutex_sysctls[] = {
    {"max_lock_depth", &max_lock_depth, sizeof(int), 0644, proc_dointvec, nullptr, nullptr, nullptr},
};
static int rtmutex_sysctl_init() {
    sysctl_register_or_warn("kernel", rtmutex_sysctls, "rtmutex_sysctls", 1);
    return 0;
}
__define_initcall(rtmutex_sysctl_init, 4);
extern "C" void task_set_pi_prio(task_struct* p, task_struct* top_waiter);

namespace {

// Tasks above 99 share one key: prio 110 and 130 queue as equals in arrival order, while real-time
// and negative deadline priorities keep their own.
int task_key_prio(const task_struct* p) { return p->prio <= 99 ? p->prio : DEFAULT_PRIO; }

bool node_less(const rt_waiter_node* a, const rt_waiter_node* b) {
    if (a->prio < b->prio) return true;
    // The signed difference survives a wrap of the 64-bit deadline: 5 minus (2^64 - 5) gives +10,
    // so 5 counts as the later one.
    return a->prio < 0 && b->prio < 0 && (s64)(a->deadline - b->deadline) < 0;
}
bool node_equal(const rt_waiter_node* a, const rt_waiter_node* b) {
    return a->prio == b->prio && (a->prio >= 0 || a->deadline == b->deadline);
}

// Takes a snapshot of the task's rank. The node must be out of the lock's tree at this point, or
// the tree would no longer be sorted by its keys.
void waiter_update_key(rt_mutex_waiter* w, task_struct* t) {
    w->tree.prio = task_key_prio(t);
    w->tree.deadline = t->dl.deadline;
}

void tree_insert(rb_tree_root_cached* root, rt_waiter_node* n) {
    rb_tree_node** link = &root->rb_root.rb_node;
    rb_tree_node* parent = nullptr;
    bool leftmost = true;
    while (*link) {
        parent = *link;
        if (node_less(n, rb_entry(parent, rt_waiter_node, entry))) {
            link = &parent->rb_left;
        } else {
            // Equal keys go to the right, behind those already queued. A descent that never turns
            // right has found the new leftmost node.
            link = &parent->rb_right;
            leftmost = false;
        }
    }
    rb_link_node(&n->entry, parent, link);
    rb_insert_color_cached(&n->entry, root, leftmost);
}
void tree_erase(rb_tree_root_cached* root, rt_waiter_node* n) {
    // A cleared node counts as unlinked, which makes removal repeatable; rt_mutex_init_waiter must
    // set that mark before first use.
    if (RB_EMPTY_NODE(&n->entry)) return;
    rb_erase_cached(&n->entry, root);
    RB_CLEAR_NODE(&n->entry);
}

void lock_enqueue(rt_mutex* lock, rt_mutex_waiter* w) { tree_insert(&lock->waiters, &w->tree); }
void lock_dequeue(rt_mutex* lock, rt_mutex_waiter* w) { tree_erase(&lock->waiters, &w->tree); }
// The donor node has its own copy of the key, so the lock-tree key can be refreshed while this
// node is still linked under the old one.
void pi_enqueue(task_struct* p, rt_mutex_waiter* w) {
    w->pi_tree.prio = w->tree.prio;
    w->pi_tree.deadline = w->tree.deadline;
    tree_insert(&p->pi_waiters, &w->pi_tree);
}
void pi_dequeue(task_struct* p, rt_mutex_waiter* w) { tree_erase(&p->pi_waiters, &w->pi_tree); }

rt_mutex_waiter* task_top_pi_waiter(task_struct* p) {
    rb_tree_node* n = rb_first_cached(&p->pi_waiters);
    return n ? container_of(rb_entry(n, rt_waiter_node, entry), rt_mutex_waiter, pi_tree) : nullptr;
}

// Re-derives the task's priority from its top donor.
void adjust_prio(task_struct* p) {
    rt_mutex_waiter* top = task_top_pi_waiter(p);
    task_set_pi_prio(p, top ? top->task : nullptr);
}

void mark_waiters(rt_mutex* lock) { __atomic_fetch_or(&lock->owner, RT_MUTEX_HAS_WAITERS, __ATOMIC_SEQ_CST); }
void set_owner(rt_mutex* lock, task_struct* owner) {
    unsigned long v = (unsigned long)owner;
    if (rt_mutex_has_waiters(lock)) v |= RT_MUTEX_HAS_WAITERS;
    __atomic_exchange_n(&lock->owner, v, __ATOMIC_SEQ_CST);
}
void clear_waiters_bit_if_none(rt_mutex* lock) {
    if (!rt_mutex_has_waiters(lock))
        __atomic_fetch_and(&lock->owner, ~RT_MUTEX_HAS_WAITERS, __ATOMIC_SEQ_CST);
}

// The whole word is compared, so a set waiters bit makes both 0 and a bare task pointer mismatch.
bool cmpxchg_owner(rt_mutex* lock, unsigned long old, unsigned long nw) {
    return __atomic_compare_exchange_n(&lock->owner, &old, nw, false, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED);
}
}  // namespace

// The lock argument plays no part: the wait lock consists of interrupts and preemption being off
// on this CPU, and so covers all rt-mutexes at once. The returned flags belong to the matching
// leave.
unsigned long rt_mutex_wait_lock_enter(rt_mutex*) {
    unsigned long f = arch_local_irq_save();
    preempt_disable();
    return f;
}
void rt_mutex_wait_lock_leave(rt_mutex*, unsigned long f) {
    preempt_enable_no_resched();
    arch_local_irq_restore(f);
}

rt_mutex_waiter* rt_mutex_first_waiter(rt_mutex* lock) {
    rb_tree_node* n = rb_first_cached(&lock->waiters);
    if (!n) return nullptr;
    rt_mutex_waiter* w = container_of(rb_entry(n, rt_waiter_node, entry), rt_mutex_waiter, tree);
    BUG_ON(w->lock != lock);
    return w;
}

void rt_mutex_core_init(rt_mutex* lock) {
    lock->waiters = RB_ROOT_CACHED;
    lock->owner = 0;
}

void rt_mutex_init_waiter(rt_mutex_waiter* w) {
    RB_CLEAR_NODE(&w->tree.entry);
    RB_CLEAR_NODE(&w->pi_tree.entry);
    w->task = nullptr;
    w->lock = nullptr;
    w->wake_state = TASK_NORMAL;
    w->ww_ctx = nullptr;
}

// With the wait lock held.
static bool rt_mutex_try_take(rt_mutex* lock, task_struct* task, rt_mutex_waiter* waiter) {
    // Set before the owner is read, so that the owner's fast unlock fails from here on and has to
    // use the wait lock. The bit stays set on failure; callers clear it if the tree is empty.
    mark_waiters(lock);
    if (rt_mutex_owner(lock)) return false;
    if (waiter) {
        rt_mutex_waiter* top = rt_mutex_first_waiter(lock);
        if (waiter != top && !node_less(&waiter->tree, &top->tree)) return false;
        lock_dequeue(lock, waiter);
    } else if (rt_mutex_has_waiters(lock)) {
        rt_waiter_node key{{}, task_key_prio(task), task->dl.deadline};
        // A newcomer must rank strictly ahead of the first waiter: with 50 at the front, 49 takes
        // the lock and another 50 is refused.
        if (!node_less(&key, &rt_mutex_first_waiter(lock)->tree)) return false;
    }
    preempt_disable();
    task->pi_blocked_on = nullptr;
    if (rt_mutex_has_waiters(lock)) pi_enqueue(task, rt_mutex_first_waiter(lock));
    preempt_enable_no_resched();
    set_owner(lock, task);
    return true;
}

static int rt_mutex_chain_walk(task_struct* task, bool full, rt_mutex* orig_lock, rt_mutex* next_lock,
                               rt_mutex_waiter* orig_waiter, task_struct* top_task);

// Returns 0 once the waiter is queued, even if the lock has no owner. Blocking on one's own lock
// gives -EDEADLK before queueing, whereas -EDEADLK from the chain walk leaves the waiter queued.
// The wait lock may be dropped on the way, so lock state read earlier is stale afterwards.
static int rt_mutex_block_task(rt_mutex* lock, rt_mutex_waiter* waiter, task_struct* task, bool full,
                               unsigned long* flags) {
    task_struct* owner = rt_mutex_owner(lock);
    if (owner == task) return -EDEADLK;
    rt_mutex_waiter* top = rt_mutex_has_waiters(lock) ? rt_mutex_first_waiter(lock) : nullptr;
    waiter->task = task;
    waiter->lock = lock;
    waiter_update_key(waiter, task);
    lock_enqueue(lock, waiter);
    task->pi_blocked_on = waiter;
    if (!owner) return 0;
    bool walk = false;
    if (waiter == rt_mutex_first_waiter(lock)) {
        if (top) pi_dequeue(owner, top);
        pi_enqueue(owner, waiter);
        adjust_prio(owner);
        walk = owner->pi_blocked_on != nullptr;
    } else {
        walk = full;
    }
    rt_mutex* next_lock = owner->pi_blocked_on ? owner->pi_blocked_on->lock : nullptr;
    if (!walk || !next_lock) return 0;
    get_task_struct(owner);
    rt_mutex_wait_lock_leave(lock, *flags);
    int res = rt_mutex_chain_walk(owner, full, lock, next_lock, waiter, task);
    *flags = rt_mutex_wait_lock_enter(lock);
    return res;
}

// Climbs from a blocked task to its lock's owner, one lock per round, requeueing the waiter and
// adjusting the owner. The wait lock is retaken each round, so the chain can change in between.
// The caller's reference on task is consumed. A full walk keeps looking for a cycle where
// priorities no longer change; a plain one stops there.
static int rt_mutex_chain_walk(task_struct* task, bool full, rt_mutex* orig_lock, rt_mutex* next_lock,
                               rt_mutex_waiter* orig_waiter, task_struct* top_task) {
    static int prev_max;
    rt_mutex_waiter* top_waiter = orig_waiter;
    int depth = 0;
    bool requeue = true;
    for (;;) {
        // With the limit at 1024, round 1025 gives up. prev_max holds the warning back until the
        // limit has been changed.
        if (++depth > max_lock_depth) {
            if (prev_max != max_lock_depth) {
                prev_max = max_lock_depth;
                printk(KERN_WARNING "Maximum lock depth %d reached task: %s (%d)\n", max_lock_depth, top_task->comm,
                       top_task->pid);
            }
            put_task_struct(task);
            return -EDEADLK;
        }
        unsigned long f = rt_mutex_wait_lock_enter(next_lock);
        rt_mutex_waiter* waiter = task->pi_blocked_on;
        // While unlocked, the task may have stopped waiting or moved to another lock, or the
        // original lock may have lost its owner; then this walk has nothing to pass on.
        if (!waiter || (orig_waiter && !rt_mutex_owner(orig_lock)) || waiter->lock != next_lock) goto out_ok;
        requeue = true;
        if (top_waiter) {
            if (!task_top_pi_waiter(task)) goto out_ok;
            // The boost being carried is out of date if its waiter is no longer the task's top
            // donor; a full walk goes on just to find a cycle.
            if (top_waiter != task_top_pi_waiter(task)) {
                if (!full) goto out_ok;
                requeue = false;
            }
        }
        {
            rt_waiter_node key{{}, task_key_prio(task), task->dl.deadline};
            if (node_equal(&waiter->tree, &key)) {
                if (!full) goto out_ok;
                requeue = false;
            }
        }
        {
            rt_mutex* lock = waiter->lock;
            // Example for a full walk: B owns L2 and blocks on L1, held by A, which waits for L2.
            // The walk starts with A and L2, finds that L2 belongs to B, the top_task, and reports
            // the cycle.
            if (lock == orig_lock || rt_mutex_owner(lock) == top_task) {
                rt_mutex_wait_lock_leave(lock, f);
                put_task_struct(task);
                return -EDEADLK;
            }
            rt_mutex_waiter* prerequeue_top = rt_mutex_first_waiter(lock);
            if (requeue) {
                lock_dequeue(lock, waiter);
                waiter_update_key(waiter, task);
                lock_enqueue(lock, waiter);
            }
            put_task_struct(task);
            task_struct* owner = rt_mutex_owner(lock);
            // Without an owner there is nobody to boost, but a waiter that has just moved to the
            // front is woken to try for the lock. The reference was already returned above.
            if (!owner) {
                rt_mutex_waiter* top = rt_mutex_first_waiter(lock);
                if (top && prerequeue_top != top) task_wake_in_state(top->task, top->wake_state);
                rt_mutex_wait_lock_leave(lock, f);
                return 0;
            }
            get_task_struct(owner);
            task = owner;
            if (requeue) {
                rt_mutex_waiter* top = rt_mutex_first_waiter(lock);
                if (waiter == top) {
                    pi_dequeue(task, prerequeue_top);
                    pi_enqueue(task, waiter);
                    adjust_prio(task);
                } else if (prerequeue_top == waiter) {
                    pi_dequeue(task, waiter);
                    pi_enqueue(task, top);
                    adjust_prio(task);
                }
            }
            next_lock = task->pi_blocked_on ? task->pi_blocked_on->lock : nullptr;
            rt_mutex_waiter* top = rt_mutex_first_waiter(lock);
            rt_mutex_wait_lock_leave(lock, f);
            if (!next_lock) break;
            if (!full && top != waiter) break;
            top_waiter = top;
            continue;
        }
    out_ok:
        rt_mutex_wait_lock_leave(next_lock, f);
        break;
    }
    put_task_struct(task);
    return 0;
}

// With the wait lock held; may drop and retake it for a chain walk.
static void rt_mutex_remove_waiter(rt_mutex* lock, rt_mutex_waiter* waiter, unsigned long* flags) {
    // Has to be determined before the dequeue. Only the first waiter is a donor, so removing a
    // later one leaves the owner's priority alone.
    bool is_top = waiter == rt_mutex_first_waiter(lock);
    task_struct* owner = rt_mutex_owner(lock);
    preempt_disable();
    lock_dequeue(lock, waiter);
    current->pi_blocked_on = nullptr;
    preempt_enable_no_resched();
    if (!owner || !is_top) return;
    pi_dequeue(owner, waiter);
    if (rt_mutex_has_waiters(lock)) pi_enqueue(owner, rt_mutex_first_waiter(lock));
    adjust_prio(owner);
    rt_mutex* next_lock = owner->pi_blocked_on ? owner->pi_blocked_on->lock : nullptr;
    if (!next_lock) return;
    get_task_struct(owner);
    rt_mutex_wait_lock_leave(lock, *flags);
    rt_mutex_chain_walk(owner, false, lock, next_lock, nullptr, current);
    *flags = rt_mutex_wait_lock_enter(lock);
}

// Expects a queued waiter and the task state already set. Success unlinks the waiter through
// rt_mutex_try_take; after -ETIMEDOUT or -EINTR it is still queued and the caller must remove it.
// The lock is tried first, so getting it wins over an expired timer or a pending signal.
static int rt_mutex_wait_loop(rt_mutex* lock, unsigned int state, hrtimer_sleeper* timeout,
                              rt_mutex_waiter* waiter, unsigned long* flags) {
    int ret = 0;
    for (;;) {
        if (rt_mutex_try_take(lock, current, waiter)) break;
        if (timeout && !timeout->task) {
            ret = -ETIMEDOUT;
            break;
        }
        if (signal_pending_in_state(state, current)) {
            ret = -EINTR;
            break;
        }
        rt_mutex_wait_lock_leave(lock, *flags);
        sched_loop_no_resched();
        *flags = rt_mutex_wait_lock_enter(lock);
        // Set before the next try, so that a wake-up arriving after that try makes the task
        // runnable instead of being lost.
        set_current_state(state);
    }
    __set_current_state(TASK_RUNNING);
    return ret;
}

// The waiter lives in this stack frame and must be unlinked before returning: rt_mutex_try_take
// does so on success, rt_mutex_remove_waiter on failure.
static __sched int rt_mutex_lock_contended(rt_mutex* lock, unsigned int state) {
    unsigned long f = rt_mutex_wait_lock_enter(lock);
    rt_mutex_waiter waiter;
    rt_mutex_init_waiter(&waiter);
    int ret = 0;
    if (!rt_mutex_try_take(lock, current, nullptr)) {
        set_current_state(state);
        ret = rt_mutex_block_task(lock, &waiter, current, false, &f);
        if (!ret) ret = rt_mutex_wait_loop(lock, state, nullptr, &waiter, &f);
        if (ret) {
            __set_current_state(TASK_RUNNING);
            rt_mutex_remove_waiter(lock, &waiter, &f);
            if (ret == -EDEADLK) {
                rt_mutex_wait_lock_leave(lock, f);
                WARN(1, "rtmutex deadlock detected\n");
                // Returning to rt_mutex_lock would let its caller carry on without owning the
                // lock, so the task sleeps here for good.
                for (;;) {
                    set_current_state(TASK_INTERRUPTIBLE);
                    schedule();
                }
            }
        }
    }
    clear_waiters_bit_if_none(lock);
    rt_mutex_wait_lock_leave(lock, f);
    if (!preempt_count()) preempt_count_zero_check();
    return ret;
}

__sched void rt_mutex_lock(rt_mutex* lock) {
    if (cmpxchg_owner(lock, 0, (unsigned long)current)) return;
    WARN_ON_ONCE(rt_mutex_lock_contended(lock, TASK_UNINTERRUPTIBLE));
}
__sched int rt_mutex_lock_wake_signal(rt_mutex* lock) {
    if (cmpxchg_owner(lock, 0, (unsigned long)current)) return 0;
    return rt_mutex_lock_contended(lock, TASK_INTERRUPTIBLE);
}
__sched int rt_mutex_lock_wake_kill(rt_mutex* lock) {
    if (cmpxchg_owner(lock, 0, (unsigned long)current)) return 0;
    return rt_mutex_lock_contended(lock, TASK_KILLABLE);
}

static int rt_mutex_trylock_contended(rt_mutex* lock) {
    // A cheap look without the wait lock; rt_mutex_try_take checks the owner again under it.
    if (rt_mutex_owner(lock)) return 0;
    unsigned long f = rt_mutex_wait_lock_enter(lock);
    int ret = rt_mutex_try_take(lock, current, nullptr);
    clear_waiters_bit_if_none(lock);
    rt_mutex_wait_lock_leave(lock, f);
    return ret;
}

int rt_mutex_trylock(rt_mutex* lock) {
    if (cmpxchg_owner(lock, 0, (unsigned long)current)) return 1;
    return rt_mutex_trylock_contended(lock);
}

// With the wait lock held: hands the lock to nobody yet (owner word 0x1)
// and queues the top waiter; preemption stays off until the wake-up.
static void rt_mutex_wake_next_waiter(wake_queue_head* wq, rt_mutex* lock) {
    rt_mutex_waiter* w = rt_mutex_first_waiter(lock);
    pi_dequeue(current, w);
    adjust_prio(current);
    // The bit without a task keeps the fast path shut, so a newcomer must outrank the first
    // waiter, which remains in the lock's tree until it takes the lock.
    __atomic_store_n(&lock->owner, RT_MUTEX_HAS_WAITERS, __ATOMIC_SEQ_CST);
    // The current task may just have lost its boost; if preempted now, it could leave the more
    // urgent waiter unwoken.
    preempt_disable();
    wake_queue_add_task(wq, w->task);
}

// Balances the preempt_disable in rt_mutex_wake_next_waiter, so it is called once for each such
// wake-up, after the wait lock is dropped.
void rt_mutex_after_unlock(wake_queue_head* wq) {
    wake_queue_flush(wq);
    preempt_enable();
}

void rt_mutex_unlock(rt_mutex* lock) {
    if (cmpxchg_owner(lock, (unsigned long)current, 0)) return;
    DEFINE_WAKE_Q(wq);
    for (;;) {
        unsigned long f = rt_mutex_wait_lock_enter(lock);
        if (rt_mutex_has_waiters(lock)) {
            rt_mutex_wake_next_waiter(&wq, lock);
            rt_mutex_wait_lock_leave(lock, f);
            rt_mutex_after_unlock(&wq);
            return;
        }
        __atomic_fetch_and(&lock->owner, ~RT_MUTEX_HAS_WAITERS, __ATOMIC_SEQ_CST);
        rt_mutex_wait_lock_leave(lock, f);
        // A waiter can queue as soon as the wait lock is dropped. Its bit makes this exchange
        // fail, and the next round wakes it.
        if (cmpxchg_owner(lock, (unsigned long)current, 0)) return;
    }
}

// Requeues a blocked task whose priority has changed and lets the owners along the chain follow. A
// task that is not blocked, or whose key is unchanged, needs nothing.
void rt_mutex_adjust_task_pi(task_struct* task) {
    unsigned long f = arch_local_irq_save();
    rt_mutex_waiter* w = task->pi_blocked_on;
    rt_waiter_node key{{}, task_key_prio(task), task->dl.deadline};
    if (!w || node_equal(&w->tree, &key)) {
        arch_local_irq_restore(f);
        return;
    }
    rt_mutex* next_lock = w->lock;
    get_task_struct(task);
    arch_local_irq_restore(f);
    // The null orig_waiter keeps the walk from reading the owner of the null orig_lock.
    rt_mutex_chain_walk(task, false, nullptr, next_lock, nullptr, task);
}

// ---- proxies for the futex code ----

void rt_mutex_set_proxy_owner(rt_mutex* lock, task_struct* task) { set_owner(lock, task); }

void rt_mutex_clear_proxy_owner(rt_mutex* lock) {
    __atomic_store_n(&lock->owner, rt_mutex_has_waiters(lock) ? RT_MUTEX_HAS_WAITERS : 0ul, __ATOMIC_SEQ_CST);
}

int rt_mutex_proxy_trylock(rt_mutex* lock) { return rt_mutex_trylock_contended(lock); }
// A try-take that leaves no stale has-waiters bit behind on failure.
static int rt_mutex_try_take_fixup(rt_mutex* lock) {
    int ret = rt_mutex_try_take(lock, current, nullptr);
    clear_waiters_bit_if_none(lock);
    return ret;
}
int rt_mutex_proxy_trylock_locked(rt_mutex* lock) { return rt_mutex_try_take_fixup(lock); }

// Needs the wait lock held. Returns 1 if the lock was taken for task at once, 0 if the waiter is
// queued, and a negative error otherwise.
int rt_mutex_proxy_block(rt_mutex* lock, rt_mutex_waiter* waiter, task_struct* task, wake_queue_head*) {
    if (rt_mutex_try_take(lock, task, nullptr)) return 1;
    // Interrupts are already off here, so these flags keep them off when a chain walk drops the
    // wait lock.
    unsigned long f = arch_local_save_flags();
    int ret = rt_mutex_block_task(lock, waiter, task, true, &f);
    // If the owner let go during the walk, the reported cycle is gone; the waiter is still queued
    // and can take the lock later.
    if (ret && !rt_mutex_owner(lock)) ret = 0;
    return ret;
}

int rt_mutex_proxy_start(rt_mutex* lock, rt_mutex_waiter* waiter, task_struct* task) {
    DEFINE_WAKE_Q(wq);
    unsigned long f = rt_mutex_wait_lock_enter(lock);
    int ret = rt_mutex_proxy_block(lock, waiter, task, &wq);
    if (ret < 0) rt_mutex_remove_waiter(lock, waiter, &f);
    rt_mutex_wait_lock_leave(lock, f);
    wake_queue_flush(&wq);
    return ret;
}

// On error the waiter stays queued, so rt_mutex_proxy_cleanup has to follow.
int rt_mutex_proxy_wait(rt_mutex* lock, hrtimer_sleeper* to, rt_mutex_waiter* waiter) {
    unsigned long f = rt_mutex_wait_lock_enter(lock);
    set_current_state(TASK_INTERRUPTIBLE);
    int ret = rt_mutex_wait_loop(lock, TASK_INTERRUPTIBLE, to, waiter, &f);
    clear_waiters_bit_if_none(lock);
    rt_mutex_wait_lock_leave(lock, f);
    return ret;
}

// Settles the race between a failed wait and the lock becoming free by trying once more. False
// means that current owns the lock after all, true that the waiter was removed without getting it.
bool rt_mutex_proxy_cleanup(rt_mutex* lock, rt_mutex_waiter* waiter) {
    bool cleanup = false;
    unsigned long f = rt_mutex_wait_lock_enter(lock);
    rt_mutex_try_take(lock, current, waiter);
    if (rt_mutex_owner(lock) != current) {
        rt_mutex_remove_waiter(lock, waiter, &f);
        cleanup = true;
    }
    clear_waiters_bit_if_none(lock);
    rt_mutex_wait_lock_leave(lock, f);
    return cleanup;
}

// True means that a wake-up is queued and preemption is still disabled: the caller must drop the
// wait lock and then call rt_mutex_after_unlock.
bool rt_mutex_proxy_unlock_locked(rt_mutex* lock, wake_queue_head* wq) {
    if (!rt_mutex_has_waiters(lock)) {
        __atomic_store_n(&lock->owner, 0ul, __ATOMIC_SEQ_CST);
        return false;
    }
    rt_mutex_wake_next_waiter(wq, lock);
    return true;
}

void rt_mutex_proxy_unlock(rt_mutex* lock) {
    DEFINE_WAKE_Q(wq);
    unsigned long f = rt_mutex_wait_lock_enter(lock);
    bool wake = rt_mutex_proxy_unlock_locked(lock, &wq);
    rt_mutex_wait_lock_leave(lock, f);
    if (wake) rt_mutex_after_unlock(&wq);
}
