// Exception handlers, the interrupt entry/exit bracket and the oops.
#pragma once

#include <asm/ptrace.h>
#include <orvex/compiler.h>

#define SIGILL 4
#define SIGTRAP 5
#define SIGABRT 6
#define SIGBUS 7
#define SIGFPE 8
#define SIGKILL 9
#define SIGSEGV 11

struct irq_stats {
    u32 timer_irqs_event;
    u32 broadcast_irqs_event;
    u32 timer_irqs_others;
    u32 spurious_irqs;
    u32 pmu_irqs;
    u32 mce_exceptions;
    u32 sreset_irqs;
};

extern "C" {
extern irq_stats irq_stat;
// The sum of the counters above.
u64 irq_stats_sum();
extern register_frame* irq_regs;
extern int panic_on_oops;
extern unsigned long die_counter;
// The performance counters' owner: reserve installs its exception
// handler (-EBUSY while another holds them), release puts back the
// default, which stops counter exceptions.
extern void (*pmc_handler)(register_frame* regs);
int pmc_reserve(void (*handler)(register_frame* regs));
void pmc_release();
void pmc_default_handler(register_frame* regs);
// The machine's interrupt decoder (machine description); 0 = none pending.
extern unsigned int (*machine_get_irq)();

void oops_die(const char* msg, register_frame* regs, long sig);
bool trap_signal_common(int sig, register_frame* regs, int code, unsigned long addr);
void trap_force_signal(int sig, register_frame* regs, int code, unsigned long addr);
void kernel_fault_report(register_frame* regs, int sig);
void registers_show(register_frame* regs);
void exception_entry_begin(register_frame* regs, u8* state);
void interrupt_exit_work(register_frame* regs, u8 state);
unsigned long exit_to_user_work_loop(register_frame* regs, unsigned long flags);
// The return code's last step for a user frame: the full-restore request.
unsigned long user_return_finish(register_frame* regs);
void kernel_preempt_on_return();
__noreturn void unrecoverable_exception(register_frame* regs);

// Test hook: a trap from user mode while set is handed to it first.
extern bool (*user_trap_hook)(register_frame* regs);
// Timer hook for the decrementer until the time subsystem installs its own.
extern void (*timer_interrupt_hook)(register_frame* regs);
}
