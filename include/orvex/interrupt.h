// Softirqs, bottom-half control, hard-interrupt context accounting and
// tasklets.
#pragma once

#include <orvex/atomic.h>
#include <orvex/compiler.h>
#include <orvex/preempt.h>
#include <orvex/types.h>

enum {
    HI_SOFTIRQ = 0,
    TIMER_SOFTIRQ,
    NET_TX_SOFTIRQ,
    NET_RX_SOFTIRQ,
    BLOCK_SOFTIRQ,
    IRQ_POLL_SOFTIRQ,
    TASKLET_SOFTIRQ,
    SCHED_SOFTIRQ,
    HRTIMER_SOFTIRQ,
    RCU_SOFTIRQ,
    NR_SOFTIRQS
};

// Any of hard-interrupt, softirq or NMI context.
#define INTERRUPT_CONTEXT_MASK 0xffff00

typedef void (*softirq_handler_t)();

struct task_struct;

extern "C" {
extern const char* const softirq_to_name[NR_SOFTIRQS];
// Per-vector run counts (/proc/softirqs).
extern unsigned int softirq_run_count[NR_SOFTIRQS];
// The softirq thread, once it exists.
extern task_struct* ksoftirqd;

void softirq_open(unsigned int nr, softirq_handler_t handler);
// Marks pending and, outside interrupt context, wakes the softirq thread.
// This form expects interrupts off.
void softirq_raise_irqoff(unsigned int nr);
void softirq_raise(unsigned int nr);
void softirq_mark_pending(unsigned int nr);
u32 softirq_pending();
// In threaded-interrupt mode the timer vectors go to "ktimers".
void ktimers_raise(unsigned int nr);

void __local_bh_enable_ip(unsigned long ip, unsigned int cnt);
void local_bh_enable_no_run();

void irq_enter_context();
void irq_leave_context();
void irq_leave_and_run_softirqs();

// The processing loop; interrupts off on entry and exit.
void softirq_run_pending(bool in_thread);
// What the soft-interrupt stack runs.
void softirq_entry();
// Runs softirq_entry on the soft-interrupt stack (processor code).
void softirq_call_on_irq_stack();
void ksoftirqd_wake();
void softirq_init();
// Starts the softirq thread (needs kernel threads).
void softirq_threads_init();
}

// The names other subsystems use for registering a handler.
static inline void softirq_register(unsigned int nr, softirq_handler_t h) { softirq_open(nr, h); }
static inline void softirq_install_handler(unsigned int nr, softirq_handler_t h) { softirq_open(nr, h); }
static inline void softirq_timer_thread_mark_pending(unsigned int nr) { ktimers_raise(nr); }

static __always_inline void local_bh_disable() {
    barrier();
    *preempt_count_ptr() += SOFTIRQ_DISABLE_OFFSET;
    barrier();
}
static __always_inline void local_bh_enable() {
    __local_bh_enable_ip((unsigned long)__builtin_return_address(0), SOFTIRQ_DISABLE_OFFSET);
}

struct bh_guard {
    bh_guard() { local_bh_disable(); }
    ~bh_guard() { local_bh_enable(); }
    bh_guard(const bh_guard&) = delete;
    bh_guard& operator=(const bh_guard&) = delete;
};

// Tasklets: small callbacks run from the HI and TASKLET softirqs.
#define TASKLET_STATE_SCHED 0
#define TASKLET_STATE_RUN 1

struct tasklet {
    tasklet* next;
    unsigned long state;
    atomic_t count;  // disable depth
    bool use_callback;
    union {
        void (*func)(unsigned long data);
        void (*callback)(tasklet* t);
    };
    unsigned long data;
};
typedef tasklet tasklet_struct;

extern "C" {
void tasklet_setup(tasklet* t, void (*callback)(tasklet*));
void tasklet_init(tasklet* t, void (*func)(unsigned long), unsigned long data);
void __tasklet_schedule(tasklet* t);
void __tasklet_hi_schedule(tasklet* t);
void tasklet_kill(tasklet* t);
}

static inline void tasklet_schedule(tasklet* t) {
    if (!__atomic_fetch_or(&t->state, 1ul << TASKLET_STATE_SCHED, __ATOMIC_SEQ_CST)) __tasklet_schedule(t);
}
static inline void tasklet_hi_schedule(tasklet* t) {
    if (!__atomic_fetch_or(&t->state, 1ul << TASKLET_STATE_SCHED, __ATOMIC_SEQ_CST)) __tasklet_hi_schedule(t);
}
static inline void tasklet_disable_nosync(tasklet* t) { atomic_inc(&t->count); }
static inline void tasklet_disable(tasklet* t) { tasklet_disable_nosync(t); }
static inline void tasklet_enable(tasklet* t) { atomic_dec(&t->count); }
