// Process tracing: requests, options and access modes.
#pragma once

#include <orvex/sched.h>

// Defines the numbers a tracer passes to the ptrace system call and the kernel entry points that
// act on them. The request values are part of the interface with user programs, so an existing one
// must keep its number. Option bits accompany PTRACE_SETOPTIONS, while the mode bits are for the
// kernel's own access checks and never come from the request argument.
#define PTRACE_TRACEME 0
#define PTRACE_PEEKTEXT 1
#define PTRACE_PEEKDATA 2
#define PTRACE_PEEKUSR 3
#define PTRACE_POKETEXT 4
#define PTRACE_POKEDATA 5
#define PTRACE_POKEUSR 6
#define PTRACE_CONT 7
#define PTRACE_KILL 8
#define PTRACE_SINGLESTEP 9
#define PTRACE_GETREGS 12
#define PTRACE_SETREGS 13
#define PTRACE_GETFPREGS 14
#define PTRACE_SETFPREGS 15
#define PTRACE_ATTACH 16
#define PTRACE_DETACH 17
#define PTRACE_SYSCALL 24
#define PTRACE_GET_DEBUGREG 25
#define PTRACE_SET_DEBUGREG 26
#define PTRACE_GETHWDBGINFO 0x89
#define PTRACE_SETHWDEBUG 0x88
#define PTRACE_DELHWDEBUG 0x87
#define PTRACE_SINGLEBLOCK 0x100
#define PTRACE_SETOPTIONS 0x4200
#define PTRACE_GETEVENTMSG 0x4201
#define PTRACE_GETSIGINFO 0x4202
#define PTRACE_SETSIGINFO 0x4203
#define PTRACE_GETREGSET 0x4204
#define PTRACE_SETREGSET 0x4205
#define PTRACE_SEIZE 0x4206
#define PTRACE_INTERRUPT 0x4207
#define PTRACE_LISTEN 0x4208
#define PTRACE_GET_SYSCALL_INFO 0x420e

#define PTRACE_O_EXITKILL 0x100000
#define PTRACE_O_SUSPEND_SECCOMP 0x200000
// Covers the low eight option bits plus the two above: 0xff | 0x100000 | 0x200000 = 0x3000ff. A
// new option outside these bits needs the mask widened too.
#define PTRACE_O_MASK 0x003000ff

#define PTRACE_MODE_READ 0x01
#define PTRACE_MODE_ATTACH 0x02
#define PTRACE_MODE_NOAUDIT 0x04
#define PTRACE_MODE_FSCREDS 0x08
#define PTRACE_MODE_REALCREDS 0x10
// A mode joins the kind of access with the credentials to judge it by: 0x01 | 0x10 = 0x11 here.
#define PTRACE_MODE_READ_REALCREDS (PTRACE_MODE_READ | PTRACE_MODE_REALCREDS)
#define PTRACE_MODE_ATTACH_REALCREDS (PTRACE_MODE_ATTACH | PTRACE_MODE_REALCREDS)

struct cred;

extern "C" {
int ptrace_access_check(task_struct* t, unsigned int mode);
bool ptrace_access_allowed(task_struct* t, unsigned int mode);
struct mm_struct* task_mm_access_checked(task_struct* t, unsigned int mode);
void ptrace_link(task_struct* child, task_struct* tracer, const cred* c);
void ptrace_unlink(task_struct* child);
bool ptrace_detach_one(task_struct* tracer, task_struct* p);
void ptrace_exit_tracer(task_struct* tracer, list_head* dead);
int ptrace_access_memory(task_struct* t, unsigned long addr, void* buf, int len, unsigned int flags);
long sys_ptrace(long request, int pid, unsigned long addr, unsigned long data);
// Takes a task where sys_ptrace takes a pid, so the target must already have been looked up.
long ptrace_generic_request(task_struct* t, long request, unsigned long addr, unsigned long data);
long arch_trace_request(task_struct* t, long request, unsigned long addr, unsigned long data);
void single_step_enable(task_struct* t);
void block_step_enable(task_struct* t);
void single_step_disable(task_struct* t);
void arch_child_single_step_clear(task_struct* t);
void task_release(task_struct* p);
}
