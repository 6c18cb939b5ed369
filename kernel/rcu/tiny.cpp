// RCU for one processor.  Callbacks wait on one list: the done part (its
// grace period has passed) and the rest.  Each quiescent state moves the
// whole list into the done part and raises the RCU softirq, which runs the
// done part with interrupts on.
#include <orvex/slab.h>
#include <orvex/bug.h>
#include <orvex/completion.h>
#include <orvex/interrupt.h>
#include <orvex/irqflags.h>
#include <orvex/printk.h>
#include <orvex/rcupdate.h>
#include <orvex/sched.h>

// Divides one singly linked callback list by two tail pointers. call_rcu appends at curr_tail,
// rcu_note_quiescent_state_irqoff moves done_tail up to it, and rcu_softirq_run_callbacks cuts off
// what lies before done_tail. The list changes only with interrupts off, while rcu_barrier waits
// by queueing a callback of its own behind the others.
struct rcu_control_record {
    rcu_head* head;
    rcu_head** done_tail;
    rcu_head** curr_tail;
    u32 gp_seq;
};

// Both tails at head mean an empty list. The sequence wraps to 0 after 150 steps of 2, so users
// must compare it with wrapping in mind.
static rcu_control_record rcu_ctrlblk = {nullptr, &rcu_ctrlblk.head, &rcu_ctrlblk.head, (u32)-300};
int rcu_scheduler_active;

void call_rcu(rcu_head* head, void (*func)(rcu_head*)) {
    head->func = func;
    head->next = nullptr;
    unsigned long flags = arch_local_irq_save();
    *rcu_ctrlblk.curr_tail = head;
    rcu_ctrlblk.curr_tail = &head->next;
    arch_local_irq_restore(flags);
    if (is_idle_task(current)) sched_resched_cpu(0);
}

extern "C" void rcu_note_quiescent_state_irqoff() {
    if (rcu_ctrlblk.done_tail != rcu_ctrlblk.curr_tail) {
        rcu_ctrlblk.done_tail = rcu_ctrlblk.curr_tail;
        softirq_raise_irqoff(RCU_SOFTIRQ);
    }
    rcu_ctrlblk.gp_seq += 2;
}

extern "C" void rcu_note_quiescent_state() {
    unsigned long flags = arch_local_irq_save();
    rcu_note_quiescent_state_irqoff();
    arch_local_irq_restore(flags);
}

// A tick that hit user mode cannot have interrupted a kernel reader, so it counts as a quiescent
// state itself. In the kernel it only asks for a reschedule, and only if callbacks still wait for
// their grace period.
void rcu_tick_check(int user) {
    if (user) {
        rcu_note_quiescent_state();
    } else if (rcu_ctrlblk.done_tail != rcu_ctrlblk.curr_tail) {
        set_tsk_thread_flag(current, TIF_NEED_RESCHED);
    }
}

void mem_dump_obj(void* object);

static void rcu_softirq_run_callbacks() {
    unsigned long flags = arch_local_irq_save();
    if (rcu_ctrlblk.done_tail == &rcu_ctrlblk.head) {
        arch_local_irq_restore(flags);
        return;
    }
    rcu_head* list = rcu_ctrlblk.head;
    rcu_ctrlblk.head = *rcu_ctrlblk.done_tail;
    *rcu_ctrlblk.done_tail = nullptr;
    // With A and B done and C waiting, head becomes C and B's next is cut. With nothing waiting,
    // curr_tail still points into B and must return to head, or the next call_rcu would write into
    // a record its callback may have freed.
    if (rcu_ctrlblk.curr_tail == rcu_ctrlblk.done_tail) rcu_ctrlblk.curr_tail = &rcu_ctrlblk.head;
    rcu_ctrlblk.done_tail = &rcu_ctrlblk.head;
    arch_local_irq_restore(flags);
    while (list) {
        // Read before the call, since the callback may free or requeue the record.
        rcu_head* next = list->next;
        void (*f)(rcu_head*) = list->func;
        list->func = nullptr;
        if (!f) {
            printk(KERN_ERR "rcu: callback record %p without a function", list);
            if (!slab_object_report(list)) pr_cont("\n");  // the allocator tells whose record it is
        } else {
            f(list);
        }
        list = next;
    }
}

// Neither runs nor waits for queued callbacks; rcu_barrier does that.
void synchronize_rcu() {
    preempt_disable();
    rcu_ctrlblk.gp_seq += 2;
    preempt_enable();
}

u32 rcu_grace_period_sequence() { return rcu_ctrlblk.gp_seq; }

struct rcu_synchronize {
    rcu_head head;
    completion done;
};

void rcu_wait_complete(rcu_head* head) {
    rcu_synchronize* rs = container_of(head, rcu_synchronize, head);
    complete(&rs->done);
}

// Each distinct function is used once: for {a, b, a} index 2 matches index 0 and is skipped. Both
// loops must skip alike, or the second would wait on a completion never set up. Queueing all
// before waiting lets the grace periods overlap.
void rcu_wait_for_gp(bool skip_call_rcu, unsigned int state, int n, call_rcu_func_t* crcu, rcu_synchronize* rs) {
    for (int i = 0; i < n; i++) {
        if (skip_call_rcu && crcu[i] == call_rcu) continue;
        int j;
        for (j = 0; j < i; j++)
            if (crcu[j] == crcu[i]) break;
        if (j != i) continue;
        init_completion(&rs[i].done);
        crcu[i](&rs[i].head, rcu_wait_complete);
    }
    for (int i = 0; i < n; i++) {
        if (skip_call_rcu && crcu[i] == call_rcu) continue;
        int j;
        for (j = 0; j < i; j++)
            if (crcu[j] == crcu[i]) break;
        if (j != i) continue;
        completion_wait_in_state(&rs[i].done, state);
    }
}

static void rcu_barrier_call(rcu_head* head, void (*func)(rcu_head*)) { call_rcu(head, func); }

// The list runs in order, so once this record's callback has run, those queued earlier have run
// too.
void rcu_barrier() {
    call_rcu_func_t f = rcu_barrier_call;
    rcu_synchronize rs;
    rcu_wait_for_gp(false, TASK_UNINTERRUPTIBLE, 1, &f, &rs);
}

void rcu_waiter_done(rcu_waiter* w) {
    w->task = nullptr;
    __set_current_state(TASK_RUNNING);
}

static void rcu_start_hook() {}

extern "C" void rcu_scheduler_start() { rcu_scheduler_active = 2; }

extern "C" void rcu_init() {
    softirq_open(RCU_SOFTIRQ, rcu_softirq_run_callbacks);
    rcu_start_hook();
}
