// System-call dispatch and the result convention: success leaves CR0[SO]
// clear with the result in r3; an error sets SO and returns the positive
// error number.
#include <orvex/irqflags.h>
#include <asm/asm-offsets.h>
#include <asm/syscall.h>
#include <asm/traps.h>
#include <orvex/bug.h>
#include <orvex/errno.h>
#include <orvex/kstrtox.h>
#include <orvex/moduleparam.h>
#include <orvex/random.h>
#include <orvex/rseq.h>
#include <orvex/sched.h>
#include <orvex/signal.h>
#include <orvex/uaccess.h>

#define SYSCALL_WORK_SECCOMP 0x01
#define SYSCALL_WORK_TRACEPOINT 0x02
#define SYSCALL_WORK_TRACE 0x04
#define SYSCALL_WORK_EMU 0x08
#define SYSCALL_WORK_USER_DISPATCH 0x20
#define SYSCALL_WORK_ENTER SYSCALL_WORK_ENTRY_MASK
#define SYSCALL_WORK_EXIT SYSCALL_WORK_EXIT_MASK
#define CR0_SO 0x10000000

// The entry code's common path tests these masks itself.
static_assert(SYSCALL_SLOTS == NR_syscalls);
static_assert(TIF_SYSCALL_EXIT_CHECK == (TIF_RESTOREALL | TIF_NOERROR | 0x8491));

extern "C" long syscall_number_get(const register_frame* regs) {
    return frame_trap(regs) == 0xc00 ? (long)regs->gpr[0] : -1;
}

// ---- user-space dispatch ----

#define SYSCALL_DISPATCH_FILTER_ALLOW 0
#define SYSCALL_DISPATCH_FILTER_BLOCK 1

extern "C" int syscall_dispatch_config_set(task_struct* t, unsigned long mode, unsigned long start,
                                           unsigned long len, unsigned long selector) {
    switch (mode) {
    case 0:
        if (start || len || selector) return -EINVAL;
        t->syscall_work &= ~(unsigned long)SYSCALL_WORK_USER_DISPATCH;
        return 0;
    case 1:
        if (start && start + len <= start) return -EINVAL;
        break;
    case 2:
        if (!len || start + len <= start) return -EINVAL;
        len = -len;
        break;
    default:
        return -EINVAL;
    }
    if (selector > 0xafbffffful) return -EFAULT;
    t->dispatch_selector = selector;
    t->dispatch_start = start;
    t->dispatch_len = len;
    t->dispatch_on_dispatch = 0;
    t->syscall_work |= SYSCALL_WORK_USER_DISPATCH;
    return 0;
}

// A call from outside the excluded range while the selector byte says
// block goes back to user space as SIGSYS.
extern "C" int syscall_user_dispatch_check(register_frame* regs) {
    task_struct* t = current;
    unsigned long ip = regs->nip - 4;
    if (ip - t->dispatch_start < t->dispatch_len) return 0;
    if (t->dispatch_selector) {
        u8 state;
        if (copy_from_user(&state, user_ptr_from_addr<const u8>(t->dispatch_selector), 1)) {
            signal_force_on_current(SIGSEGV);
            return 1;
        }
        if (state == SYSCALL_DISPATCH_FILTER_ALLOW) return 0;
        if (state != SYSCALL_DISPATCH_FILTER_BLOCK) {
            signal_force_on_current(SIGSYS);
            return 1;
        }
    }
    t->dispatch_on_dispatch = 1;
    regs->gpr[3] = regs->syscall_r3;
    signal_info info{};
    info.si_signo = SIGSYS;
    info.si_code = 2;
    info.sys.call_addr = (u32)ip;
    info.sys.syscall = (s32)regs->gpr[0];
    info.sys.arch = 20;
    signal_force_info(&info);
    return 1;
}

// ---- tracer stops at system-call entry and exit ----

static void report_syscall(int message) {
    task_struct* t = current;
    if (!t->ptrace) return;
    int code = SIGTRAP | ((t->ptrace & (1u << PT_OPT_FLAG_SHIFT)) ? 0x80 : 0);
    int answer = ptrace_report_event(code, (unsigned long)message);
    if (answer) send_sig(answer, t, 1);
}

extern "C" long syscall_entry_work(register_frame* regs, unsigned long work) {
    if ((work & SYSCALL_WORK_USER_DISPATCH) && syscall_user_dispatch_check(regs)) return -1;
    if (work & (SYSCALL_WORK_TRACE | SYSCALL_WORK_EMU)) {
        report_syscall(1);
        if (fatal_signal_pending(current)) return -1;
        if (work & SYSCALL_WORK_EMU) return -1;
    }
    // After the tracer, which may have changed the call.
    if ((work & SYSCALL_WORK_SECCOMP) && seccomp_syscall_entry() == -1) return -1;
    return syscall_number_get(regs);
}

extern "C" void syscall_exit_work(register_frame* regs, unsigned long work) {
    task_struct* t = current;
    if ((work & SYSCALL_WORK_USER_DISPATCH) && t->dispatch_on_dispatch) {
        t->dispatch_on_dispatch = 0;
        return;
    }
    if ((work & SYSCALL_WORK_EXIT_TRAP) && !(work & SYSCALL_WORK_EMU)) {
        // The step ends here, as a trace exception's would: the return
        // must not trace the next instruction too (a tracer that ends in
        // this stop would leave its former tracee a trap).
        regs->msr &= ~(unsigned long)(MSR_SE | MSR_BE);
        signal_force_fault(SIGTRAP, 2, regs->nip);
        return;
    }
    if (work & SYSCALL_WORK_TRACE) report_syscall(2);
}

// ---- the random stack offset ----

// Read by the entry code, which leaves the offset and the checks to
// syscall_dispatch when it is on.
bool randomize_kstack_offset_on;

static int randomize_kstack_offset_setup(char* value) {
    bool on;
    if (kstrtobool(value, &on)) return -EINVAL;
    randomize_kstack_offset_on = on;
    return 0;
}
early_param("randomize_kstack_offset", randomize_kstack_offset_setup);

static inline long syscall_run(register_frame* regs, unsigned long nr) {
    BUG_ON(!(regs->msr & MSR_RI));
    BUG_ON(!(regs->msr & MSR_PR));
    BUG_ON(!(regs->msr & MSR_EE));
    local_irq_enable();
    unsigned long work = READ_ONCE(current->syscall_work);
    if (unlikely(work & SYSCALL_WORK_ENTER)) {
        long n = syscall_entry_work(regs, work);
        if (n < 0) return -38;
        nr = n;
    }
    if (nr >= NR_syscalls) return -38;
    return sys_call_table[nr](regs);
}

// The handler runs this much lower on the stack; the frame below keeps its
// back chain.  Apart from the common path, whose frame needs no pointer.
static __attribute__((noinline)) long syscall_run_offset(register_frame* regs, unsigned long nr) {
    unsigned long off = ((get_random_u32() & 0x3fc) + 23) & 0x7f0;
    void* gap = __builtin_alloca(off);
    __asm__ __volatile__("" ::"r"(gap) : "memory");
    return syscall_run(regs, nr);
}

extern "C" long syscall_dispatch(register_frame* regs, unsigned long nr) {
    if (randomize_kstack_offset_on) return syscall_run_offset(regs, nr);
    return syscall_run(regs, nr);
}

static __attribute__((noinline)) unsigned long syscall_exit_slow(task_struct* t, long result, register_frame* regs);

// The return to user space after the work a flag asks for; `restore` says
// whether the full frame goes back.  The entry code calls it on its common
// return when exit-to-user work is due.
extern "C" __attribute__((noinline)) unsigned long syscall_exit_to_user(task_struct* t, register_frame* regs,
                                                                         unsigned long restore) {
    local_irq_disable();
    unsigned long flags = READ_ONCE(t->flags);
    if (flags & 0x624e) {
        exit_to_user_work_loop(regs, flags);
        local_irq_disable();
    }
    mtmsr_ee(mfmsr() & ~(unsigned long)MSR_RI);
    return restore | t->exit_request;
}

extern "C" unsigned long syscall_exit_finish(long result, register_frame* regs, int) {
    task_struct* t = current;
    regs->syscall_result = result;
    t->exit_request = 0;
    // The common return: no flag asks for the full frame or a kept result,
    // no exit work, no restartable-sequence check, and nothing to do on
    // the way out.  It calls nothing, so it needs no frame of its own.
    if (likely(!(READ_ONCE(t->flags) & (TIF_RESTOREALL | TIF_NOERROR | 0x8491)) &&
               !(READ_ONCE(t->syscall_work) & SYSCALL_WORK_EXIT) && !rseq_strict)) {
        if ((unsigned long)result > 0xfffff000ul) {
            regs->ccr |= CR0_SO;
            result = -result;
        }
        regs->gpr[3] = result;
        local_irq_disable();
        if (likely(!(READ_ONCE(t->flags) & 0x624e))) {
            mtmsr_ee(mfmsr() & ~(unsigned long)MSR_RI);
            return t->exit_request;
        }
        return syscall_exit_to_user(t, regs, 0);
    }
    return syscall_exit_to_user(t, regs, syscall_exit_slow(t, result, regs));
}

static __attribute__((noinline)) unsigned long syscall_exit_slow(task_struct* t, long result, register_frame* regs) {
    unsigned long restore = 0;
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
    // What a tracer wrote in a stop of this call, at its entry, in an event
    // or at its exit, reaches the program only through the full restore.
    if (READ_ONCE(t->flags) & TIF_REGS_WRITTEN) {
        clear_tsk_thread_flag(t, TIF_REGS_WRITTEN);
        restore = TIF_RESTOREALL;
    }
    // In strict mode a system call made inside a restartable sequence's
    // critical section ends the task.
    if (rseq_strict) rseq_syscall_check(regs);
    return restore;
}
