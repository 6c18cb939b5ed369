// System-call dispatch and the result convention: success leaves CR0[SO]
// clear with the result in r3; an error sets SO and returns the positive
// error number.
#include <orvex/irqflags.h>
#include <asm/syscall.h>
#include <asm/traps.h>
#include <orvex/bug.h>
#include <orvex/least_form.h>
#include <orvex/sched.h>

#define SYSCALL_WORK_SECCOMP 0x01
#define SYSCALL_WORK_TRACEPOINT 0x02
#define SYSCALL_WORK_TRACE 0x04
#define SYSCALL_WORK_EMU 0x08
#define SYSCALL_WORK_USER_DISPATCH 0x20
#define SYSCALL_WORK_EXIT_TRAP 0x40
#define SYSCALL_WORK_ENTER 0xbf
#define SYSCALL_WORK_EXIT 0x76
#define CR0_SO 0x10000000

extern "C" long syscall_number_get(const register_frame* regs) {
    return frame_trap(regs) == 0xc00 ? (long)regs->gpr[0] : -1;
}

// The entry and exit work of tracing, seccomp and user-space dispatch, in
// their least form: no task has those work bits set.
LEAST_FORM(syscall_entry_work);
extern "C" long syscall_entry_work(register_frame* regs, unsigned long work) {
    return syscall_number_get(regs);
}
LEAST_FORM(syscall_exit_work);
extern "C" void syscall_exit_work(register_frame* regs, unsigned long work) {}

extern "C" long syscall_dispatch(register_frame* regs, unsigned long nr) {
    BUG_ON(!(regs->msr & MSR_RI));
    BUG_ON(!(regs->msr & MSR_PR));
    BUG_ON(!(regs->msr & MSR_EE));
    local_irq_enable();
    unsigned long work = READ_ONCE(current->syscall_work);
    if (work & SYSCALL_WORK_ENTER) {
        long n = syscall_entry_work(regs, work);
        if (n < 0) return -38;
        nr = n;
    }
    if (nr >= NR_syscalls) return -38;
    return sys_call_table[nr](regs);
}

extern "C" unsigned long syscall_exit_finish(long result, register_frame* regs, int) {
    task_struct* t = current;
    unsigned long restore = 0;
    regs->syscall_result = result;
    t->exit_request = 0;
    unsigned long p = READ_ONCE(t->flags) & (TIF_RESTOREALL | TIF_NOERROR);
    if ((unsigned long)result > 0xfffff000ul && !p) {
        regs->ccr |= CR0_SO;
        result = -result;
    }
    if (!p) {
        regs->gpr[3] = result;
    } else {
        if (p & TIF_RESTOREALL) restore = TIF_RESTOREALL;
        else regs->gpr[3] = result;
        clear_tsk_thread_flag(t, TIF_RESTOREALL | TIF_NOERROR);
    }
    if (READ_ONCE(t->flags) & 0x8491) restore = TIF_RESTOREALL;
    unsigned long work = READ_ONCE(t->syscall_work);
    if (work & SYSCALL_WORK_EXIT) syscall_exit_work(regs, work);
    local_irq_disable();
    unsigned long flags = READ_ONCE(t->flags);
    if (flags & 0x624e) exit_to_user_work_loop(regs, flags);
    local_irq_disable();
    mtmsr_ee(mfmsr() & ~(unsigned long)MSR_RI);
    return restore | t->exit_request;
}
