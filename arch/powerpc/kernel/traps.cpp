// Exception handlers: emulate and continue, signal the user task, or oops.
#include <asm/sstep.h>
#include <orvex/errno.h>
#include <asm/cputable.h>
#include <asm/io.h>
#include <asm/machdep.h>
#include <orvex/irqflags.h>
#include <asm/mmu.h>
#include <asm/setup.h>
#include <asm/switch_to.h>
#include <asm/time.h>
#include <asm/traps.h>
#include <asm/uaccess.h>
#include <orvex/bug.h>
#include <orvex/delay.h>
#include <orvex/notifier.h>
#include <orvex/once.h>
#include <orvex/extable.h>
#include <orvex/interrupt.h>
#include <orvex/mm_area.h>
#include <orvex/module.h>
#include <orvex/panic.h>
#include <orvex/irq.h>
#include <orvex/preempt.h>
#include <orvex/printk.h>
#include <orvex/ratelimit.h>
#include <orvex/rseq.h>
#include <orvex/sched.h>
#include <orvex/signal.h>
#include <orvex/sprintf.h>
#include <orvex/version.h>

extern "C" {
irq_stats irq_stat;
// Frame of the interrupt in progress. Handlers save the old value and put it back, so a nested
// interrupt does not lose the outer frame.
register_frame* irq_regs;
int panic_on_oops;
unsigned long die_counter;
unsigned int (*machine_get_irq)();
bool (*user_trap_hook)(register_frame* regs);
void (*timer_interrupt_hook)(register_frame* regs);
}
static int oops_nesting;

static void wait_ms(unsigned ms) {
    for (unsigned i = 0; i < ms; i++) udelay(1000);
}

// Signals 4 to 11 index the table from 0, so signal 11 takes entry 7, "segfault".
static const char* signal_name(int sig) {
    static const char* const names[] = {"illegal instruction", "unhandled trap", "unknown signal",
                                        "bus error", "floating point exception", "unknown signal",
                                        "unknown signal", "segfault"};
    return (sig >= 4 && sig <= 11) ? names[sig - 4] : "unknown signal";
}

extern "C" void registers_show(register_frame* regs) {
    printk("NIP:  %08lx LR: %08lx CTR: %08lx\n", regs->nip, regs->lr, regs->ctr);
    printk("REGS: %px TRAP: %04lx   %s  (%s)\n", regs, regs->trap_number, taint_state_text(), UTS_RELEASE);
    printk("MSR:  %08lx <", regs->msr);
    static const struct {
        unsigned long bit;
        const char* name;
    } bits[] = {{0x2000000, "VEC"}, {0x800000, "VSX"}, {0x8000, "EE"}, {0x4000, "PR"},
                {0x2000, "FP"},     {0x1000, "ME"},    {0x400, "SE"},  {0x200, "BE"},
                {0x20, "IR"},       {0x10, "DR"},      {0x4, "PMM"},   {0x2, "RI"},
                {0x1, "LE"}};
    bool first = true;
    for (auto& b : bits)
        if (regs->msr & b.bit) {
            printk(KERN_CONT "%s%s", first ? "" : ",", b.name);
            first = false;
        }
    printk(KERN_CONT ">");
    printk(KERN_CONT "  CR: %08lx  XER: %08lx\n", regs->ccr, regs->xer);
    unsigned long trap = regs->trap_number;
    // True for 0x200-0x20f, 0x300-0x30f and 0x600-0x60f. Clearing 0x10f folds the second range
    // onto the first: 0x301 becomes 0x200. For other traps dar and dsisr are left out.
    if (((trap == 0x200 || trap == 0x300) || (trap & ~0x10ful) == 0x200 ||
         (trap & ~0x10ful) == 0x300) ||
        (trap >= 0x600 && trap <= 0x60f))
        printk("DAR: %08lx DSISR: %08lx ", regs->dar, regs->dsisr);
    for (int i = 0; i < 32; i++) {
        if (i % 8 == 0) printk(KERN_CONT "\nGPR%02d: ", i);
        printk(KERN_CONT "%08lx ", regs->gpr[i]);
    }
    printk(KERN_CONT "\n");
    printk("NIP [%08lx] %pS\n", regs->nip, (void*)regs->nip);
    printk("LR [%08lx] %pS\n", regs->lr, (void*)regs->lr);
}

// Prints the report with interrupts off, then ends the task. It can return: when a die-chain
// watcher takes the event or sig is 0, and for trap 0x100. Callers must therefore cope with both
// outcomes.
extern "C" void oops_die(const char* msg, register_frame* regs, long sig) {
    oops_begin_mark();
    unsigned long flags = local_irq_save_flags();
    oops_nesting++;
    // Everything from here on reaches the console, and a lock held by the
    // code that died does not silence the report.
    console_make_verbose();
    oops_progress_mark(1);
    BUG_ON(!machine_name);
    die_counter++;
    printk(KERN_EMERG "Oops: %s, sig: %ld [#%lu]\n", msg, sig, die_counter);
    printk(KERN_EMERG "%s PAGE_SIZE=%luK%s %s%s%s%s %s\n", "BE", 4ul,
           (cur_mmu_features & MMU_FTR_HPTE_TABLE) ? " MMU=Hash" : "", "", "", "", "", machine_name);
    // A watcher on the die chain that takes the event over leaves the task
    // running, with no report of its own.
    if (die_notifier_invoke(DIE_OOPS, msg, regs, 0, 255, SIGSEGV) == NOTIFY_STOP) {
        sig = 0;
    } else {
        module_print_loaded_list();
        dump_registers_and_trace(regs);
    }
    oops_progress_mark(0);
    oops_nesting--;
    // Whatever a watcher did with it, the kernel has died once: later
    // reports (a panic's) know their stack was already shown.
    kernel_taint_set(TAINT_DIE, false);
    oops_end_mark();
    printk("\n");
    local_irq_restore(flags);
    // system_reset_exception goes on after this call with its own wait and panic, so a reset frame
    // returns here. Interrupts are already restored by this point.
    if (frame_trap(regs) == 0x100 || sig == 0) return;
    // Any of these cases waits a second first, but only panic_on_oops panics here; the others go
    // on to task_end_after_oops.
    if (panic_on_oops || (preempt_count() & 0xffff00) || current->pid == 0 || current->tgid == 1) {
        wait_ms(1000);
        if (panic_on_oops) panic("Fatal exception");
    }
    task_end_after_oops(sig);
}

// The user instructions around a faulting nip, eight words per line, the
// one at nip in angle brackets; words that cannot be read show as X.
extern "C" void user_code_dump(register_frame* regs) {
    // Twelve words back puts nip fifth on the second line: for nip 0x10001000 the dump starts at
    // 0x10000fd0. A nip near zero makes the start wrap to a huge address, which the TASK_SIZE test
    // turns into X words.
    unsigned long start = (regs->nip & ~3ul) - 12 * 4;
    for (int line = 0; line < 2; line++) {
        char buf[8 * 11 + 1];
        int len = 0;
        for (int i = 0; i < 8; i++) {
            unsigned long a = start + (line * 8 + i) * 4;
            u32 w;
            pagefault_disable_count();
            bool ok = a < TASK_SIZE && !user_copy_raw(&w, (const void*)a, 4);
            pagefault_enable_count();
            if (!ok)
                len += snprintf(buf + len, sizeof(buf) - len, "XXXXXXXX ");
            else if (a == (regs->nip & ~3ul))
                len += snprintf(buf + len, sizeof(buf) - len, "<%08x> ", w);
            else
                len += snprintf(buf + len, sizeof(buf) - len, "%08x ", w);
        }
        if (len) buf[len - 1] = 0;
        printk(KERN_INFO "%s[%d]: code: %s\n", current->comm, current->pid, buf);
    }
}

// Returns true only for a user-mode frame, when the caller may send the signal. A kernel-mode
// frame goes to oops_die, and if that comes back the false result keeps a signal from being forced
// on the current task.
extern "C" bool trap_signal_common(int sig, register_frame* regs, int code, unsigned long addr) {
    if (!user_mode(regs)) {
        oops_die("Exception in kernel mode", regs, sig);
        return false;
    }
    // A faulting user program must not flood the log; one that handles the
    // signal itself is not reported.
    static DEFINE_RATELIMIT_STATE(show_signal_msg_rs, 5 * HZ, 10);
    // The rate limit is tested last, so signals that are handled or not to be shown do not use up
    // its ten messages per five seconds.
    if (show_unhandled_signals && signal_is_unhandled(current, sig) &&
        ___ratelimit(&show_signal_msg_rs, "show_signal_msg")) {
        printk(KERN_INFO "%s[%d]: %s (%d) at %lx nip %lx lr %lx code %x", current->comm, current->pid,
               signal_name(sig), sig, addr, regs->nip, regs->lr, code);
        vma_addr_print(" in ", regs->nip);
        printk(KERN_CONT "\n");
        user_code_dump(regs);
    }
    current->thread.trap_nr = code;
    return true;
}

extern "C" void trap_force_signal(int sig, register_frame* regs, int code, unsigned long addr) {
    if (trap_signal_common(sig, regs, code, addr)) signal_force_fault(sig, code, addr);
}

// oops_die may come back, for instance when a watcher took the event, so the endless spin keeps
// the promise never to return.
extern "C" __noreturn void unrecoverable_exception(register_frame* regs) {
    printk(KERN_EMERG "Unrecoverable exception %lx at %lx (msr=%lx)\n", regs->trap_number, regs->nip,
           regs->msr);
    oops_die("Unrecoverable exception", regs, SIGABRT);
    spin_forever();
}

// ---- interrupt entry and exit ----

extern "C" void exception_entry_begin(register_frame* regs, u8* state) {
    // A user frame must have both RI and EE set; one that lacks either is treated as a kernel bug.
    if (user_mode(regs) && (regs->msr & (MSR_RI | MSR_EE)) != (MSR_RI | MSR_EE))
        BUG();
    if (user_mode(regs)) current->rseq_state.user_irq = 1;
    *state = 0;
}

static void resume_user_work(register_frame* regs) {
    // Cleared before the work runs, so a request raised meanwhile sets the flag again and gets
    // another pass of the loop.
    clear_tsk_thread_flag(current, TIF_NOTIFY_RESUME);
    if (current->task_works) task_work_run_all();
    if (current->rseq_state.slowpath) rseq_resume_update(regs);
}

// Only bits with a handling step are looped on; the two bits of the
// exit-work mask that have no step (0x0040, 0x4000) would never clear.
constexpr unsigned long kExitWorkMask =
    TIF_NEED_RESCHED | TIF_NEED_RESCHED_LAZY | TIF_SIGPENDING | TIF_NOTIFY_SIGNAL | TIF_NOTIFY_RESUME;

// Handles work until none is left and rseq_exit_to_user succeeds, then returns the last flags
// read. Work runs with interrupts on, but the flags are read again only once they are off;
// otherwise an interrupt could raise new work just before the return to user, and it would be
// missed.
extern "C" unsigned long exit_to_user_work_loop(register_frame* regs, unsigned long flags) {
    for (;;) {
        while (flags & kExitWorkMask) {
            local_irq_enable();
            if (flags & (TIF_NEED_RESCHED | TIF_NEED_RESCHED_LAZY)) schedule();
            if (flags & (TIF_SIGPENDING | TIF_NOTIFY_SIGNAL)) do_signal_delivery(regs);
            if (flags & TIF_NOTIFY_RESUME) resume_user_work(regs);
            local_irq_disable();
            flags = READ_ONCE(current->flags);
        }
        // The restartable-sequence update runs last, after every other
        // piece of work; a failure raises the resume work again.
        if (rseq_exit_to_user(regs)) return flags;
        flags = READ_ONCE(current->flags);
    }
}

// Preemption on the return to kernel code: the scheduler's interrupt-return
// entry owns the count raise and the loop, so this only decides whether to
// call it (one raise per switch, never two).
extern "C" void kernel_preempt_on_return() {
    if (preempt_count() == 0 && test_thread_flag(TIF_NEED_RESCHED)) preempt_schedule_from_interrupt();
}

// Called with interrupts off, after the handler's body. Kernel frames are considered for
// preemption only if the interrupted code had interrupts enabled.
extern "C" void interrupt_exit_work(register_frame* regs, u8 state) {
    if (user_mode(regs)) {
        // Most returns to user (a fault mapped the page) have no work: only
        // the restartable-sequence step, which the loop runs last anyway.
        unsigned long flags = READ_ONCE(current->flags);
        if (!(flags & kExitWorkMask) && rseq_exit_to_user(regs)) return;
        exit_to_user_work_loop(regs, READ_ONCE(current->flags));
    } else if ((regs->msr & MSR_EE) && state == 0)
        kernel_preempt_on_return();
}

// Hands TIF_RESTOREALL on once: exit_request is cleared as soon as it is read.
// program_check_exception and alignment_exception set it after changing registers in the frame.
extern "C" unsigned long user_return_finish(register_frame* regs) {
    if ((regs->msr & (MSR_RI | MSR_EE)) != (MSR_RI | MSR_EE)) BUG();
    stack_end_check(current);
    unsigned long req = current->exit_request;
    current->exit_request = 0;
    local_irq_disable();
    return req & TIF_RESTOREALL;
}

extern "C" unsigned long kernel_return_finish(register_frame* regs) {
    if (!(regs->msr & MSR_RI)) unrecoverable_exception(regs);
    stack_end_check(current);
    // The flag is cleared before 1 is returned, so one emulated stack store is reported once.
    if (test_thread_flag(TIF_EMULATE_STACK_STORE)) {
        clear_tsk_thread_flag(current, TIF_EMULATE_STACK_STORE);
        return 1;
    }
    return 0;
}

// The body is a function of its own, so a return anywhere in it still reaches the exit work.
// Interrupts go off first, even when the body enabled them, because interrupt_exit_work must read
// the task flags with interrupts off.
#define INTERRUPT_HANDLER(name)                                                  \
    static void name##_body(register_frame* regs);                               \
    extern "C" void name(register_frame* regs) {                                 \
        u8 state;                                                                \
        exception_entry_begin(regs, &state);                                     \
        name##_body(regs);                                                       \
        local_irq_disable();                                                     \
        interrupt_exit_work(regs, state);                                        \
    }                                                                            \
    static void name##_body(register_frame* regs)

static void irq_dispatch() {
    unsigned int irq = machine_get_irq ? machine_get_irq() : 0;
    if (irq)
        irq_dispatch_number(irq);
    else
        irq_stat.spurious_irqs++;
}

static void irq_dispatch_thunk(void*) { irq_dispatch(); }

INTERRUPT_HANDLER(external_interrupt) {
    irq_enter_context();
    register_frame* old = irq_regs;
    irq_regs = regs;
    unsigned long sp = (unsigned long)__builtin_frame_address(0);
    unsigned long base = (unsigned long)hardirq_stack_base;
    // One unsigned compare covers both ends, since an sp below base wraps to a huge number. A
    // nested interrupt is already on the hard interrupt stack and must stay where it is; starting
    // again at the top would overwrite the outer handler's frames.
    if (sp - base < THREAD_SIZE)
        irq_dispatch();
    else
        call_on_stack(irq_dispatch_thunk, nullptr, (void*)(base + THREAD_SIZE));
    irq_regs = old;
    irq_leave_context();
}

INTERRUPT_HANDLER(timer_interrupt) {
    if (timer_interrupt_hook) {
        irq_enter_context();
        // Loads a long count before the hook runs; decrementer_rearm then puts back the time of
        // any pending event, since this path skips decrementer_interrupt.
        mtspr(SPRN_DEC, 0x7fffffff);
        timer_interrupt_hook(regs);
        decrementer_rearm();
        irq_leave_context();
        return;
    }
    decrementer_interrupt(regs);
}

// Machine check and system reset count as one non-maskable and one hard
// interrupt level.
static void nmi_entry_enter(register_frame*) {
    if ((preempt_count() & NMI_MASK) == NMI_MASK) BUG();
    preempt_count_add(NMI_OFFSET + HARDIRQ_OFFSET);
}
static void nmi_entry_leave(register_frame*) {
    if (!(preempt_count() & NMI_MASK)) BUG();
    preempt_count_sub(NMI_OFFSET + HARDIRQ_OFFSET);
}

INTERRUPT_HANDLER(system_reset_exception) {
    nmi_entry_enter(regs);
    irq_stat.sreset_irqs++;
    kmsg_dumpers_run(2);
    nmi_entry_leave(regs);
    oops_die("System Reset", regs, SIGABRT);
    // Give the console time to show the report before the panic.
    for (int i = 0; i < 2000; i++) udelay(1000);
    kernel_taint_set(TAINT_DIE, false);
    panic("System Reset");
    // Only a reset taken over by a debugger comes back here.
    if (!(regs->msr & MSR_RI)) oops_die("Unrecoverable System Reset", regs, SIGABRT);
}

static void machine_check_cause_report(register_frame* regs) {
    unsigned long reason = regs->msr;
    printk("Machine check in kernel mode.\n");
    printk("Caused by (from SRR1=%lx): ", reason);
    // Only the bits in the mask decide: 0x141032 gives 0x140000, a transfer error. A combination
    // with no case of its own prints the unknown text.
    switch (reason & 0x601f0000) {
    case 0x80000: printk(KERN_CONT "Machine check signal\n"); break;
    case 0x40000:
    case 0x140000: printk(KERN_CONT "Transfer error ack signal\n"); break;
    case 0x20000: printk(KERN_CONT "Data parity error signal\n"); break;
    case 0x10000: printk(KERN_CONT "Address parity error signal\n"); break;
    case 0x20000000: printk(KERN_CONT "L1 Data Cache error\n"); break;
    case 0x40000000: printk(KERN_CONT "L1 Instruction Cache error\n"); break;
    case 0x100000: printk(KERN_CONT "L2 data cache parity error\n"); break;
    default: printk(KERN_CONT "Unknown values in msr\n");
    }
}

INTERRUPT_HANDLER(machine_check_exception) {
    nmi_entry_enter(regs);
    irq_stat.mce_exceptions++;
    const exception_table_entry* e = exception_table_lookup(regs->nip);
    // A fixup entry alone is not enough: the upper half of msr must be empty or have one of the
    // 0xc0000 bits set, and the instructions must match too.
    if (e && (!(regs->msr & 0xffff0000) || (regs->msr & 0xc0000))) {
        u32* insn = (u32*)regs->nip;
        // Steps back from nip to the word that marks a port access: two words from 0x60000000, one
        // from 0x4c00012c. Without a match there, the error is handled as an ordinary machine
        // check.
        if (*insn == 0x60000000) insn -= 2;
        else if (*insn == 0x4c00012c) insn -= 1;
        if (*insn == 0x7c0004ac || (*insn >> 26) == 3) {
            // The word before the marker is the access itself. Bit 0x100 tells the direction, and
            // the five bits from bit 11 name the register holding the port: 0x2800 in that field
            // means r5.
            u32 prev = insn[-1];
            printk("%s bad port %lx at %p\n", (prev & 0x100) ? "OUT to" : "IN from",
                   regs->gpr[(prev >> 11) & 31], insn);
            // kernel_return_finish would treat a frame without RI as unrecoverable, so the bit is
            // set before execution resumes at the fixup address.
            regs->msr |= MSR_RI;
            regs->nip = extable_fixup(e);
            nmi_entry_leave(regs);
            return;
        }
    }
    // The NMI level is dropped before oops_die, which may end the task and not come back to do it.
    nmi_entry_leave(regs);
    if (!user_mode(regs)) machine_check_cause_report(regs);
    oops_die("Machine check", regs, SIGBUS);
    if (!(regs->msr & MSR_RI)) oops_die("Unrecoverable Machine check", regs, SIGBUS);
}

INTERRUPT_HANDLER(unknown_exception) {
    printk("Bad trap at PC: %lx, SR: %lx, vector=%lx\n", regs->nip, regs->msr, regs->trap_number);
    trap_force_signal(SIGTRAP, regs, 5, 0);
}

INTERRUPT_HANDLER(unknown_async_exception) {
    preempt_count_add(HARDIRQ_OFFSET);
    printk("Bad trap at PC: %lx, SR: %lx, vector=%lx\n", regs->nip, regs->msr, regs->trap_number);
    // The interrupt level is dropped first, because for a kernel frame trap_force_signal calls
    // oops_die, which may not return.
    preempt_count_sub(HARDIRQ_OFFSET);
    trap_force_signal(SIGTRAP, regs, 5, 0);
}

INTERRUPT_HANDLER(run_mode_exception) { trap_force_signal(SIGTRAP, regs, 5, 0); }
INTERRUPT_HANDLER(iabr_exception) {
    if (die_notifier_invoke(DIE_IABR_MATCH, "iabr_match", regs, 5, 5, SIGTRAP) == NOTIFY_STOP) return;
    trap_force_signal(SIGTRAP, regs, 1, regs->nip);
}
INTERRUPT_HANDLER(smi_exception) { oops_die("System Management Interrupt", regs, SIGABRT); }

INTERRUPT_HANDLER(single_step_exception) {
    // The step bits are cleared before the watchers run, so the return does not trap again unless
    // a watcher sets them anew.
    regs->msr &= ~(unsigned long)(MSR_SE | MSR_BE);
    if (die_notifier_invoke(DIE_SSTEP, "single_step", regs, 5, 5, SIGTRAP) == NOTIFY_STOP) return;
    trap_force_signal(SIGTRAP, regs, 2, regs->nip);
}

INTERRUPT_HANDLER(performance_monitor_exception) {
    irq_stat.pmu_irqs++;
    pmc_handler(regs);
}

INTERRUPT_HANDLER(altivec_unavailable_exception) {
    if (user_mode(regs)) {
        trap_force_signal(SIGILL, regs, 1, regs->nip);
        return;
    }
    printk(KERN_EMERG "Unrecoverable VMX/Altivec Unavailable Exception %lx at %lx\n",
           regs->trap_number, regs->nip);
    oops_die("Unrecoverable VMX/Altivec Unavailable Exception", regs, SIGABRT);
}

INTERRUPT_HANDLER(kernel_fp_unavailable_exception) {
    printk(KERN_EMERG "Unrecoverable FP Unavailable Exception %lx at %lx\n", regs->trap_number,
           regs->nip);
    oops_die("Unrecoverable FP Unavailable Exception", regs, SIGABRT);
}

// Defined without INTERRUPT_HANDLER, so there is no exit work, and the spin keeps the overflowed
// stack from being resumed if oops_die returns.
extern "C" void stack_overflow_exception(register_frame* regs) {
    oops_die("Kernel stack overflow", regs, SIGSEGV);
    spin_forever();
}

// program_check_exception takes 0 as done, -14 as a bad address, and anything else as not
// emulated.
extern "C" int user_instruction_emulate(register_frame* regs, u32 insn);

// Each test needs a status bit and its enable bit together, and the first match wins. 0x20000080
// gives 7; 0x20000000 alone has no enable bit and gives 14.
static int fp_exception_code(u64 fpscr) {
    u32 f = (u32)fpscr;
    if ((f & 0x20000000) && (f & 0x80)) return 7;
    if ((f & 0x10000000) && (f & 0x40)) return 4;
    if ((f & 0x08000000) && (f & 0x20)) return 5;
    if ((f & 0x04000000) && (f & 0x10)) return 3;
    if ((f & 0x02000000) && (f & 0x08)) return 6;
    return 14;
}

INTERRUPT_HANDLER(program_check_exception) {
    // The cause bits arrive in msr. They are tested in turn, floating point, then trap, then
    // illegal or privileged, and a user trap that user_trap_hook has claimed skips them all.
    unsigned long reason = regs->msr;
    if (user_mode(regs) && user_trap_hook && user_trap_hook(regs)) return;
    if (reason & 0x100000) {
        // The FPSCR that tells the cause is still in the processor.
        fp_flush_to_thread(current);
        trap_force_signal(SIGFPE, regs, fp_exception_code(current->thread.fpscr), regs->nip);
        return;
    }
    if (reason & 0x20000) {
        if (die_notifier_invoke(DIE_BPT, "breakpoint", regs, 5, 5, SIGTRAP) == NOTIFY_STOP) return;
        if (!user_mode(regs)) {
            int r = bug_trap_report(regs->nip, regs);
            // A result of 1 means that the kernel may carry on, so nip moves past the four-byte
            // trap instruction; left alone, it would trap again. Other results reach
            // trap_force_signal, which calls oops_die for a kernel frame.
            if (r == 1) {
                regs->nip += 4;
                return;
            }
        }
        trap_force_signal(SIGTRAP, regs, 1, regs->nip);
        return;
    }
    if (regs->msr & MSR_EE) local_irq_enable();
    // Illegal or privileged in user mode: instructions we emulate.
    if ((reason & 0xc0000) && user_mode(regs)) {
        if (regs->nip >= TASK_SIZE) {
            trap_force_signal(SIGSEGV, regs, 1, regs->nip);
            return;
        }
        u32 insn;
        if (user_copy_raw(&insn, (const void*)regs->nip, 4)) {
            trap_force_signal(SIGSEGV, regs, 1, regs->nip);
            return;
        }
        int r = user_instruction_emulate(regs, insn);
        if (r == 0) {
            regs->nip += 4;
            // The result may be in any register, r14-r31 among them: the
            // way out restores them all from the frame.
            current->exit_request |= TIF_RESTOREALL;
            // An emulated instruction does not run in the processor and so raises no step trap.
            // The signal is sent from here, with nip already past the instruction.
            if (regs->msr & MSR_SE) trap_force_signal(SIGTRAP, regs, 2, regs->nip);
            return;
        }
        if (r == -14) {
            trap_force_signal(SIGSEGV, regs, 1, regs->nip);
            return;
        }
    }
    // Reached by user instructions that were not emulated and by kernel frames, which go to
    // oops_die inside trap_force_signal.
    if (reason & 0x40000) {
        trap_force_signal(SIGILL, regs, 5, regs->nip);
        return;
    }
    trap_force_signal(SIGILL, regs, 1, regs->nip);
}

INTERRUPT_HANDLER(alignment_exception) {
    if (regs->msr & MSR_EE) local_irq_enable();
    int sig = SIGBUS, code = 1;
    // No fixup is tried when bit 0x10000000 is set in msr or the task has bit 0x2 in align_ctl;
    // the signal then keeps its default, SIGBUS with code 1.
    if (!(regs->msr & 0x10000000) && !(current->thread.align_ctl & 0x2)) {
        int r = alignment_fixup(regs);
        if (r == 1) {
            // The instruction counts as eight bytes long when msr has 0x20000000 set: nip 0x1000
            // moves to 0x1008, otherwise to 0x1004.
            regs->nip += (regs->msr & 0x20000000) ? 8 : 4;
            // A load may have written any register: the way out restores
            // them all from the frame.
            current->exit_request |= TIF_RESTOREALL;
            if (regs->msr & MSR_SE) {
                regs->msr &= ~(unsigned long)MSR_SE;
                trap_force_signal(SIGTRAP, regs, 2, regs->nip);
            }
            return;
        }
        if (r == -EFAULT) sig = SIGSEGV, code = 2;
    }
    // The address reported is dar, the data address, not nip. Kernel frames go to
    // kernel_fault_report instead of through trap_signal_common.
    if (user_mode(regs))
        trap_force_signal(sig, regs, code, regs->dar);
    else
        kernel_fault_report(regs, sig);
}
