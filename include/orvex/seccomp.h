// Seccomp: a thread's confinement of its own system calls, in strict mode
// or by a stack of classic filters (kernel/seccomp.cpp).
#pragma once

#include <orvex/types.h>
#include <orvex/user_ptr.h>

struct task_struct;
struct seccomp_filter_record;

enum : int { SECCOMP_MODE_DISABLED = 0, SECCOMP_MODE_STRICT = 1, SECCOMP_MODE_FILTER = 2, SECCOMP_MODE_DEAD = 3 };

// Per thread, inside task_struct.
struct seccomp_state {
    int mode;
    unsigned filter_count;
    seccomp_filter_record* filter;  // the newest of the stack, referenced
};

// The call record filters see, big-endian as the processor stores it.
struct seccomp_data {
    s32 nr;
    u32 arch;
    u64 instruction_pointer;
    u64 args[6];
};
static_assert(sizeof(seccomp_data) == 64);

constexpr u32 SECCOMP_ARCH_PPC = 20;

// The dispatcher's check before a call: 0 runs it, -1 skips it with the
// result already in the registers.
int seccomp_syscall_entry();
void seccomp_fork(task_struct* child);
void seccomp_release_on_exit(task_struct* t);
long seccomp_call(unsigned op, unsigned flags, user_ptr<void> user);  // the system call's operations
// Whether t's filters are known to allow call nr whatever its arguments.
bool seccomp_cache_allows(const task_struct* t, unsigned nr);
long seccomp_set_mode(unsigned long mode, user_ptr<void> filter);  // prctl
long seccomp_get_mode();                                  // prctl
