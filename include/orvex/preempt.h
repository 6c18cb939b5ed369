// The current task and its preemption count.
//
// In kernel mode r2 holds the running task's record, whose first word is
// the preemption count: bits 0-7 preemption depth, 8-15 soft-interrupt,
// 16-19 hard-interrupt, 20-23 non-maskable-interrupt depth.
#pragma once

#include <asm/asm-offsets.h>
#include <orvex/compiler.h>

struct task_struct;

static __always_inline task_struct* get_current() {
    task_struct* task;
    __asm__ volatile("mr %0, 2" : "=r"(task));
    return task;
}
#define current get_current()

// The preemption model, as stack dumps name it.
extern "C" const char* preempt_model_text();

#define PREEMPT_OFFSET 0x1
#define SOFTIRQ_OFFSET 0x100
#define HARDIRQ_OFFSET 0x10000
#define NMI_OFFSET 0x100000
#define SOFTIRQ_MASK 0xff00
#define SOFTIRQ_DISABLE_OFFSET 0x200
#define PREEMPT_MASK 0xff
#define HARDIRQ_MASK 0xf0000
#define NMI_MASK 0xf00000

// Plain accesses: barriers around the changes keep them in program order
// with the code they protect; an interrupt restores any value it changes.
static __always_inline int* preempt_count_ptr() { return (int*)get_current(); }
static __always_inline int preempt_count() { return READ_ONCE(*preempt_count_ptr()); }

#define in_nmi() (preempt_count() & NMI_MASK)
#define in_interrupt() (preempt_count() & (NMI_MASK | HARDIRQ_MASK | SOFTIRQ_MASK))
#define in_hardirq() (preempt_count() & HARDIRQ_MASK)
#define in_serving_softirq() (preempt_count() & SOFTIRQ_OFFSET)
#define in_task() (!(preempt_count() & (NMI_MASK | HARDIRQ_MASK | SOFTIRQ_OFFSET)))

extern "C" {
// Called when the count drops to 0: enters the scheduler when the task's
// reschedule flag is set.
void preempt_count_zero_check();
}

// Raw changes of the count, for the interrupt entry and exit accounting.
static __always_inline void preempt_count_add(int v) {
    *preempt_count_ptr() += v;
    barrier();
}
static __always_inline void preempt_count_sub(int v) {
    barrier();
    *preempt_count_ptr() -= v;
}

extern "C" {
// The scheduler's preemption point on the return from an interrupt to
// kernel code (count 0, interrupts off, the reschedule flag set).
void preempt_schedule_from_interrupt();
// The preemption point of a count dropping to 0 with a reschedule pending.
void preempt_schedule();
}

static __always_inline void preempt_disable() {
    *preempt_count_ptr() += 1;
    barrier();
}

static __always_inline void preempt_enable_no_resched() {
    barrier();
    *preempt_count_ptr() -= 1;
}

// The running task's reschedule flag, tested inline where the count
// reaches 0 so that the common case, nothing due, makes no call.
static __always_inline bool preempt_resched_due() {
    return READ_ONCE(*(const unsigned long*)((const char*)get_current() + TASK_FLAGS)) & TIF_NEED_RESCHED;
}

static __always_inline void preempt_enable() {
    barrier();
    if ((*preempt_count_ptr() -= 1) == 0 && preempt_resched_due()) preempt_count_zero_check();
}

// An RCU read section on this single processor is a raised preemption count.
static __always_inline void rcu_read_lock() { preempt_disable(); }
static __always_inline void rcu_read_unlock() { preempt_enable(); }

// Scoped preemption disable.
struct preempt_guard {
    preempt_guard() { preempt_disable(); }
    ~preempt_guard() { preempt_enable(); }
    preempt_guard(const preempt_guard&) = delete;
    preempt_guard& operator=(const preempt_guard&) = delete;
};
