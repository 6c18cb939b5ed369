// The task record.  The first fields are fixed: the entry code and the
// exception vectors reach them by offset (asm/asm-offsets.h).  The task
// subsystem adds its own fields after the thread record.
#pragma once

#include <asm/processor.h>
#include <orvex/preempt.h>
#include <orvex/types.h>

struct mm_struct;

#define PF_KTHREAD 0x00200000

struct task_struct {
    unsigned long preempt_count;     // word 0: preemption depth and contexts
    unsigned long flags;             // thread flags (TIF_*), changed atomically
    unsigned long syscall_work;      // system-call work bits
    unsigned long exit_request;      // full-restore request of the way out
    void* stack;                     // base of the 8 KiB kernel stack
    unsigned long pagefault_disabled;
    unsigned long process_flags;     // PF_*
    int pid;
    int tgid;
    char comm[16];
    mm_struct* mm;
    unsigned long pad0;
    thread_struct thread;
};

static_assert(__builtin_offsetof(task_struct, preempt_count) == TASK_PREEMPT_COUNT);
static_assert(__builtin_offsetof(task_struct, flags) == TASK_FLAGS);
static_assert(__builtin_offsetof(task_struct, syscall_work) == TASK_SYSCALL_WORK);
static_assert(__builtin_offsetof(task_struct, exit_request) == TASK_EXIT_REQUEST);
static_assert(__builtin_offsetof(task_struct, stack) == TASK_STACK);
static_assert(__builtin_offsetof(task_struct, thread) == TASK_THREAD);

extern task_struct init_task;
extern kernel_stack init_stack;

// Page faults handled only as failed user accesses (fix-ups) while set.
static inline void pagefault_disable() {
    get_current()->pagefault_disabled++;
    barrier();
}
static inline void pagefault_enable() {
    barrier();
    get_current()->pagefault_disabled--;
}
static inline bool faulthandler_disabled() {
    return get_current()->pagefault_disabled || preempt_count();
}

static inline bool test_thread_flag(unsigned long f) { return __atomic_load_n(&current->flags, __ATOMIC_RELAXED) & f; }
static inline void set_tsk_thread_flag(task_struct* t, unsigned long f) {
    __atomic_fetch_or(&t->flags, f, __ATOMIC_RELAXED);
}
static inline void clear_tsk_thread_flag(task_struct* t, unsigned long f) {
    __atomic_fetch_and(&t->flags, ~f, __ATOMIC_RELAXED);
}

struct register_frame;

// The scheduler: gives the processor to the next runnable task.
void schedule();
// Makes a sleeping task runnable; 1 when it was asleep.
int wake_up_process(task_struct* p);

extern "C" {
// Sleeps for `timeout` ticks; returns the ticks left (0).
long schedule_timeout_uninterruptible(long timeout);
// The scheduler's first step in a new task, before its function runs.
void sched_first_return_of_new_task();

// Tasks and signals.
// Forces signal `sig` with `code` and the fault address on the current task.
void signal_force_fault(int sig, int code, unsigned long addr);
// Delivers the current task's pending signals on the way back to user mode.
void do_signal_delivery(register_frame* regs);
// Runs the work queued for the current task's return to user mode.
void task_work_run_all();
// Ends the current task after an oops.
__noreturn void task_end_after_oops(long code);
// Ends a kernel thread whose function returned `code`.
__noreturn void kernel_thread_exit(long code);
}
