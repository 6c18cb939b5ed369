// The system-call table and dispatcher.
#pragma once

#include <asm/ptrace.h>

// Handlers take the whole saved register frame, not separate arguments; with NR_syscalls table
// entries, valid indices run from 0 to 471.
#define NR_syscalls 472

typedef long (*syscall_fn)(register_frame* regs);

extern "C" {
extern const syscall_fn sys_call_table[NR_syscalls];
long sys_ni_syscall(register_frame* regs);
long syscall_dispatch(register_frame* regs, unsigned long nr);
unsigned long syscall_exit_finish(long result, register_frame* regs, int unused);
long syscall_number_get(const register_frame* regs);
}
