// Sleepable RCU: readers may sleep; each domain counts its readers in two
// counters and a grace period waits for the older counter to drain.
#pragma once

#include <orvex/irq_work.h>
#include <orvex/rcupdate.h>
#include <orvex/swait.h>
#include <orvex/workqueue.h>

struct srcu_domain {
    s16 srcu_lock_nesting[2];
    u8 srcu_gp_running;
    u8 srcu_gp_waiting;
    u32 srcu_idx;
    u32 srcu_idx_max;
    simple_waitqueue_head srcu_wq;
    rcu_head* srcu_cb_head;
    rcu_head** srcu_cb_tail;
    work_item srcu_work;
    irq_work srcu_irq_work;  // queues srcu_work from any context
};
typedef srcu_domain srcu_struct;

int init_srcu_struct(srcu_domain* ssp);
void cleanup_srcu_struct(srcu_domain* ssp);
void __srcu_read_unlock(srcu_domain* ssp, int idx);
void srcu_queue_callback(srcu_domain* ssp, rcu_head* rhp, void (*func)(rcu_head*));
static inline void call_srcu(srcu_domain* ssp, rcu_head* rhp, void (*func)(rcu_head*)) {
    srcu_queue_callback(ssp, rhp, func);
}
void synchronize_srcu(srcu_domain* ssp);
void srcu_grace_period_work(work_item* wp);
extern "C" void srcu_init();

static inline int srcu_read_lock(srcu_domain* ssp) {
    preempt_disable();
    int idx = ((READ_ONCE(ssp->srcu_idx) + 1) & 0x2) >> 1;
    WRITE_ONCE(ssp->srcu_lock_nesting[idx], (s16)(READ_ONCE(ssp->srcu_lock_nesting[idx]) + 1));
    preempt_enable();
    return idx;
}
static inline void srcu_read_unlock(srcu_domain* ssp, int idx) { __srcu_read_unlock(ssp, idx); }

// RCU-sync: a switch that sends readers to a slow path while a writer is
// active (the per-CPU reader-writer semaphore uses it).
#include <orvex/wait.h>
struct rcu_sync_state {
    int gp_state;
    int gp_count;
    waitqueue_head gp_wait;
    rcu_head cb_head;
};
void rcu_sync_setup(rcu_sync_state* rsp);
void rcu_sync_begin_update(rcu_sync_state* rsp);
void rcu_sync_end_update(rcu_sync_state* rsp);
void rcu_sync_teardown(rcu_sync_state* rsp);
static inline bool rcu_sync_is_idle(const rcu_sync_state* rsp) { return !READ_ONCE(rsp->gp_state); }
