// The table entries of the task, credential, signal and identity system
// calls: each takes its arguments from the saved registers r3-r8 and calls
// the handler of the same name without "_entry".
#include <asm/forward_call.h>
#include <asm/ptrace.h>
#include <orvex/kernel_calls.h>
#include <orvex/types.h>

// Bridges the system call table and the handlers by generating one entry function per call. An
// entry unpacks the saved register frame, casts the words to the handler's parameter types and
// returns the handler's result unchanged. Calls without arguments skip the unpacking and are
// forwarded straight to the handler. No argument is checked here: ranges, null pointers and
// permissions are left to the handlers. A(i) counts arguments from zero, so A(0) is gpr[3] and
// A(5) is gpr[8], and it works only where a variable named regs is in scope.
#define A(i) (regs->gpr[3 + (i)])
// The table (asm/syscall_list.h) names fn_entry for slot n.
// A handler without arguments is entered directly: its entry is a branch.
#define ENTRY0(n, fn)                                                          \
    extern "C" long fn();                                                      \
    extern "C" long fn##_entry(register_frame*);                               \
    ASM_FORWARD_FUNCTION(fn##_entry, fn);
// The parameter must keep the name regs, because the A(i) terms in the arguments expand to it.
// ENTRY(23, sys_setuid, (u32)A(0)) becomes sys_setuid_entry(regs), which returns
// sys_setuid((u32)regs->gpr[3]). The number n is not used in the expansion, so changing it here
// does not move a call to another slot; the table does that. The arguments must follow the
// handler's parameter order, since two integers that are swapped still compile.
#define ENTRY(n, fn, ...)                                                      \
    extern "C" long fn##_entry(register_frame* regs) { return fn(__VA_ARGS__); }

// Incomplete types are enough here, because the entries only form user pointers to these records
// and do not read or size them. The layouts stay with the handlers.
struct new_utsname;
struct rlimit;
struct rlimit64;
struct sysinfo_record;
struct rusage_record;
extern "C" {
// These symbols have C linkage and carry no parameter types, so the linker cannot notice a
// prototype that differs from its definition. When a handler's parameters change, its prototype
// and its ENTRY line have to change with it.
long sys_setuid(u32);
long sys_setgid(u32);
long sys_setreuid(u32, u32);
long sys_setregid(u32, u32);
long sys_set_uid_triple(u32, u32, u32);
long sys_set_gid_triple(u32, u32, u32);
long sys_set_fs_uid(u32);
long sys_set_fs_gid(u32);
long sys_setpgid(int, int);
long sys_getpgid(int);
long sys_getsid(int);
long sys_personality(unsigned int);
long sys_kill(int, int);
long sys_thread_kill(int, int);
long sys_thread_group_kill(int, int, int);
// The first argument is narrowed to int by its entry, while the other four go through as full
// register words for the handler to interpret.
long sys_process_control(int, unsigned long, unsigned long, unsigned long, unsigned long);
long sys_exit(int);
long sys_exit_group(int);
long sys_signal(int, unsigned long);
long sys_setns(int, int);
long sys_set_blocked_word(u32);
long sys_sigsuspend_old(u32);
// The int parameters matter for negative values: a third register holding 0xffffffec reaches the
// handler as nice -20.
long sys_setpriority(int, int, int);
long sys_getpriority(int, int);
long sys_unshare(unsigned long);
long sys_ptrace(long, int, unsigned long, unsigned long);
}

// The lines from here on are grouped by subject, not by number, and their order has no effect. A
// cast on an argument decides how the register word is read: (int) restores the sign of values
// such as pid -1, (u32) keeps ids unsigned so that -1 arrives as 0xffffffff, and
// user_ptr_from_addr gives a raw address the type the handler expects. A new call needs a handler,
// a line here and a slot in the table that names its entry.
ENTRY0(20, sys_getpid)
ENTRY0(207, sys_get_thread_id)
ENTRY0(64, sys_getppid)
ENTRY0(24, sys_getuid)
ENTRY0(49, sys_geteuid)
ENTRY0(47, sys_getgid)
ENTRY0(50, sys_getegid)
ENTRY0(65, sys_getpgrp)
ENTRY0(66, sys_setsid)
ENTRY0(111, sys_vhangup)
ENTRY(23, sys_setuid, (u32)A(0))
ENTRY(46, sys_setgid, (u32)A(0))
ENTRY(70, sys_setreuid, (u32)A(0), (u32)A(1))
ENTRY(71, sys_setregid, (u32)A(0), (u32)A(1))
ENTRY(164, sys_set_uid_triple, (u32)A(0), (u32)A(1), (u32)A(2))
ENTRY(169, sys_set_gid_triple, (u32)A(0), (u32)A(1), (u32)A(2))
ENTRY(165, sys_get_uid_triple, user_ptr_from_addr<u32>(A(0)), user_ptr_from_addr<u32>(A(1)), user_ptr_from_addr<u32>(A(2)))
ENTRY(170, sys_get_gid_triple, user_ptr_from_addr<u32>(A(0)), user_ptr_from_addr<u32>(A(1)), user_ptr_from_addr<u32>(A(2)))
ENTRY(138, sys_set_fs_uid, (u32)A(0))
ENTRY(139, sys_set_fs_gid, (u32)A(0))
ENTRY(57, sys_setpgid, (int)A(0), (int)A(1))
ENTRY(132, sys_getpgid, (int)A(0))
ENTRY(147, sys_getsid, (int)A(0))
ENTRY(43, sys_times, user_ptr_from_addr<u32>(A(0)))
ENTRY(302, sys_get_cpu, user_ptr_from_addr<u32>(A(0)), user_ptr_from_addr<u32>(A(1)))
ENTRY(122, sys_uname, user_ptr_from_addr<new_utsname>(A(0)))
ENTRY(109, sys_uname_old, user_ptr_from_addr<char>(A(0)))
ENTRY(59, sys_uname_oldest, user_ptr_from_addr<char>(A(0)))
ENTRY(74, sys_set_host_name, user_ptr_from_addr<const char>(A(0)), (int)A(1))
ENTRY(121, sys_set_domain_name, user_ptr_from_addr<const char>(A(0)), (int)A(1))
ENTRY(136, sys_personality, (unsigned)A(0))
ENTRY(116, sys_system_info, user_ptr_from_addr<sysinfo_record>(A(0)))
ENTRY(190, sys_getrlimit, (unsigned)A(0), user_ptr_from_addr<rlimit>(A(1)))
ENTRY(76, sys_getrlimit_old, (unsigned)A(0), user_ptr_from_addr<rlimit>(A(1)))
ENTRY(75, sys_setrlimit, (unsigned)A(0), user_ptr_from_addr<const rlimit>(A(1)))
ENTRY(325, sys_process_limit, (int)A(0), (unsigned)A(1), user_ptr_from_addr<const rlimit64>(A(2)), user_ptr_from_addr<rlimit64>(A(3)))
ENTRY(77, sys_getrusage, (int)A(0), user_ptr_from_addr<rusage_record>(A(1)))
ENTRY(80, sys_getgroups, (int)A(0), user_ptr_from_addr<u32>(A(1)))
ENTRY(81, sys_setgroups, (int)A(0), user_ptr_from_addr<const u32>(A(1)))
ENTRY(183, sys_capget, user_ptr_from_addr<void>(A(0)), user_ptr_from_addr<void>(A(1)))
ENTRY(184, sys_capset, user_ptr_from_addr<void>(A(0)), user_ptr_from_addr<const void>(A(1)))
ENTRY(37, sys_kill, (int)A(0), (int)A(1))
ENTRY(208, sys_thread_kill, (int)A(0), (int)A(1))
ENTRY(250, sys_thread_group_kill, (int)A(0), (int)A(1), (int)A(2))
ENTRY(171, sys_process_control, (int)A(0), A(1), A(2), A(3), A(4))
ENTRY0(0, sys_restart_call)
ENTRY0(2, sys_fork)
ENTRY0(189, sys_vfork)
ENTRY0(29, sys_pause)
ENTRY0(68, sys_get_blocked_word)
ENTRY(1, sys_exit, (int)A(0))
ENTRY(234, sys_exit_group, (int)A(0))
ENTRY(7, sys_waitpid, (int)A(0), user_ptr_from_addr<int>(A(1)), (int)A(2))
ENTRY(114, sys_wait4, (int)A(0), user_ptr_from_addr<int>(A(1)), (int)A(2), user_ptr_from_addr<void>(A(3)))
ENTRY(272, sys_waitid, (int)A(0), (int)A(1), user_ptr_from_addr<void>(A(2)), (int)A(3), user_ptr_from_addr<void>(A(4)))
ENTRY(120, sys_clone, A(0), A(1), user_ptr_from_addr<int>(A(2)), A(3), user_ptr_from_addr<int>(A(4)))
ENTRY(435, sys_clone3, user_ptr_from_addr<const void>(A(0)), (size_t)A(1))
ENTRY(232, sys_set_tid_address, user_ptr_from_addr<int>(A(0)))
ENTRY(48, sys_signal, (int)A(0), A(1))
ENTRY(67, sys_sigaction_old, (int)A(0), user_ptr_from_addr<const user_old_sigaction>(A(1)), user_ptr_from_addr<user_old_sigaction>(A(2)))
ENTRY(69, sys_set_blocked_word, (u32)A(0))
ENTRY(72, sys_sigsuspend_old, (u32)A(0))
ENTRY(73, sys_sigpending_old, user_ptr_from_addr<u32>(A(0)))
ENTRY(126, sys_sigprocmask_old, (int)A(0), user_ptr_from_addr<const u32>(A(1)), user_ptr_from_addr<u32>(A(2)))
ENTRY(173, sys_sigaction, (int)A(0), user_ptr_from_addr<const user_sigaction>(A(1)), user_ptr_from_addr<user_sigaction>(A(2)), (size_t)A(3))
ENTRY(174, sys_sigprocmask, (int)A(0), user_ptr_from_addr<const signal_set>(A(1)), user_ptr_from_addr<signal_set>(A(2)), (size_t)A(3))
ENTRY(175, sys_sigpending, user_ptr_from_addr<signal_set>(A(0)), (size_t)A(1))
ENTRY(176, sys_sigtimedwait, user_ptr_from_addr<const signal_set>(A(0)), user_ptr_from_addr<void>(A(1)), user_ptr_from_addr<const old_timespec>(A(2)), (size_t)A(3))
ENTRY(177, sys_sigqueue_info, (int)A(0), (int)A(1), user_ptr_from_addr<const void>(A(2)))
ENTRY(178, sys_sigsuspend, user_ptr_from_addr<const signal_set>(A(0)), (size_t)A(1))
ENTRY(185, sys_sigaltstack, user_ptr_from_addr<const user_stack_t>(A(0)), user_ptr_from_addr<user_stack_t>(A(1)))
ENTRY(322, sys_thread_sigqueue_info, (int)A(0), (int)A(1), (int)A(2), user_ptr_from_addr<const void>(A(3)))
ENTRY(424, sys_pidfd_signal, (int)A(0), (int)A(1), user_ptr_from_addr<const void>(A(2)), (unsigned)A(3))
ENTRY(421, sys_sigtimedwait_time64, user_ptr_from_addr<const signal_set>(A(0)), user_ptr_from_addr<void>(A(1)), user_ptr_from_addr<const timespec64_user>(A(2)), (size_t)A(3))
ENTRY(96, sys_getpriority, (int)A(0), (int)A(1))
ENTRY(97, sys_setpriority, (int)A(0), (int)A(1), (int)A(2))
ENTRY(282, sys_unshare, A(0))
ENTRY(350, sys_setns, (int)A(0), (int)A(1))
ENTRY(26, sys_ptrace, (long)A(0), (int)A(1), A(2), A(3))
ENTRY(470, sys_list_namespaces, user_ptr_from_addr<const void>(A(0)), user_ptr_from_addr<u64>(A(1)), A(2), (unsigned)A(3))
