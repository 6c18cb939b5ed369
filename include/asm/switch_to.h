// Thread state: FP ownership, the context switch and new-task stacks.
#pragma once

#include <asm/asm-offsets.h>
#include <asm/ptrace.h>
#include <orvex/sched.h>

#define CLONE_SETTLS 0x00080000

struct kernel_clone_args {
    unsigned long flags;
    unsigned long stack;       // new user stack pointer (0: keep the parent's)
    unsigned long tls;
    int (*fn)(void*);          // kernel thread or user-mode helper start
    void* fn_arg;
};

struct arch_hw_breakpoint {
    unsigned long address;
    unsigned long type;
    unsigned long len;
};

extern "C" {
task_struct* task_switch(task_struct* prev, task_struct* next);
__noreturn void stack_end_overrun(task_struct* t);
task_struct* stack_switch(thread_struct* prev, thread_struct* next);
int thread_copy(task_struct* p, const kernel_clone_args* args);
void program_start(register_frame* regs, unsigned long entry, unsigned long sp);
void fp_state_load(const void* area);
void fp_state_store(void* area);
void ps1_state_store(u64* area);
void fpu_save(task_struct* t);
void fpu_giveup_locked(task_struct* t);
void fpu_giveup(task_struct* t);
void fp_flush_to_thread(task_struct* t);
void all_giveup(task_struct* t);
void kernel_fp_enable();
int fpexc_mode_set(task_struct* t, unsigned long value);
int fpexc_mode_get(task_struct* t, unsigned long addr);
int endian_set(task_struct* t, unsigned long value);
int endian_get(task_struct* t, unsigned long addr);
int unalign_ctl_set(task_struct* t, unsigned long value);
int unalign_ctl_get(task_struct* t, unsigned long addr);
void thread_flush();
void breakpoint_set(const arch_hw_breakpoint* bp);
void dabr_write(const arch_hw_breakpoint* bp);
bool stack_pointer_valid(unsigned long sp, task_struct* t, unsigned long bytes);
void print_call_trace(task_struct* t, unsigned long* sp, const char* loglvl);
void dump_registers_and_trace(register_frame* regs);
}

// A kernel stack has no guard page: an overrun writes into whatever page
// lies below it.  The marker in its lowest word is looked at on every
// switch away from a task and every interrupt return, so the overrun is
// reported there and not found much later as some other page's damage.
static inline void stack_end_check(task_struct* t) {
    if (__builtin_expect(*(const unsigned long*)t->stack != STACK_END_MAGIC, 0)) stack_end_overrun(t);
}

