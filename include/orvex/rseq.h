// Restartable sequences: the hooks of the return to user mode, signal
// delivery and system-call return.
#pragma once

#include <orvex/types.h>

struct register_frame;
struct task_struct;

extern bool rseq_strict;

extern "C" {
void rseq_raise_update();
void rseq_switch_in(task_struct* next);
bool rseq_exit_to_user(register_frame* regs);
void rseq_resume_update(register_frame* regs);
void rseq_signal_hook(int sig, register_frame* regs);
void rseq_syscall_check(register_frame* regs);
bool rseq_cs_update(task_struct* t, register_frame* regs, u32 desc);
bool rseq_cs_update_strict(task_struct* t, register_frame* regs, u32 desc);
long rseq_register_call(u32 area, u32 len, int flags, u32 sig);
void exec_rseq_reset(task_struct* t);
}
