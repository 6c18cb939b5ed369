// The table entries of the task, credential, signal and identity system
// calls: each takes its arguments from the saved registers r3-r8 and calls
// the handler of the same name without "_entry".
#include <asm/forward_call.h>
#include <asm/ptrace.h>
#include <orvex/types.h>

#define A(i) (regs->gpr[3 + (i)])
// The table (asm/syscall_list.h) names fn_entry for slot n.
// A handler without arguments is entered directly: its entry is a branch.
#define ENTRY0(n, fn)                                                          \
    extern "C" long fn();                                                      \
    extern "C" long fn##_entry(register_frame*);                               \
    ASM_FORWARD_FUNCTION(fn##_entry, fn);
#define ENTRY(n, fn, ...)                                                      \
    extern "C" long fn##_entry(register_frame* regs) { return fn(__VA_ARGS__); }

struct new_utsname;
struct rlimit;
struct rlimit64;
struct sysinfo_record;
struct rusage_record;
extern "C" {
long sys_setuid(u32);
long sys_setgid(u32);
long sys_setreuid(u32, u32);
long sys_setregid(u32, u32);
long sys_set_uid_triple(u32, u32, u32);
long sys_set_gid_triple(u32, u32, u32);
long sys_get_uid_triple(u32*, u32*, u32*);
long sys_get_gid_triple(u32*, u32*, u32*);
long sys_set_fs_uid(u32);
long sys_set_fs_gid(u32);
long sys_setpgid(int, int);
long sys_getpgid(int);
long sys_getsid(int);
long sys_times(u32*);
long sys_get_cpu(u32*, u32*);
long sys_uname(new_utsname*);
long sys_uname_old(char*);
long sys_uname_oldest(char*);
long sys_set_host_name(const char*, int);
long sys_set_domain_name(const char*, int);
long sys_personality(unsigned int);
long sys_system_info(sysinfo_record*);
long sys_getrlimit(unsigned, rlimit*);
long sys_getrlimit_old(unsigned, rlimit*);
long sys_setrlimit(unsigned, const rlimit*);
long sys_process_limit(int, unsigned, const rlimit64*, rlimit64*);
long sys_getrusage(int, rusage_record*);
long sys_getgroups(int, u32*);
long sys_setgroups(int, const u32*);
long sys_capget(void*, void*);
long sys_capset(void*, const void*);
long sys_kill(int, int);
long sys_thread_kill(int, int);
long sys_thread_group_kill(int, int, int);
long sys_process_control(int, unsigned long, unsigned long, unsigned long, unsigned long);
long sys_list_namespaces(const void*, u64*, unsigned long, unsigned int);
long sys_exit(int);
long sys_exit_group(int);
long sys_waitpid(int, int*, int);
long sys_wait4(int, int*, int, void*);
long sys_waitid(int, int, void*, int, void*);
long sys_clone(unsigned long, unsigned long, int*, unsigned long, int*);
long sys_clone3(const void*, size_t);
long sys_set_tid_address(int*);
long sys_signal(int, unsigned long);
long sys_pidfd_signal(int, int, const void*, unsigned);
long sys_setns(int, int);
long sys_sigaction(int, const void*, void*, size_t);
long sys_sigaction_old(int, const void*, void*);
long sys_set_blocked_word(u32);
long sys_sigsuspend_old(u32);
long sys_sigpending_old(u32*);
long sys_sigprocmask_old(int, const u32*, u32*);
long sys_sigprocmask(int, const void*, void*, size_t);
long sys_sigpending(void*, size_t);
long sys_sigtimedwait(const void*, void*, const void*, size_t);
long sys_sigtimedwait_time64(const void*, void*, const void*, size_t);
long sys_sigqueue_info(int, int, const void*);
long sys_thread_sigqueue_info(int, int, int, const void*);
long sys_sigsuspend(const void*, size_t);
long sys_sigaltstack(const void*, void*);
long sys_setpriority(int, int, int);
long sys_getpriority(int, int);
long sys_unshare(unsigned long);
long sys_ptrace(long, int, unsigned long, unsigned long);
}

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
ENTRY(165, sys_get_uid_triple, (u32*)A(0), (u32*)A(1), (u32*)A(2))
ENTRY(170, sys_get_gid_triple, (u32*)A(0), (u32*)A(1), (u32*)A(2))
ENTRY(138, sys_set_fs_uid, (u32)A(0))
ENTRY(139, sys_set_fs_gid, (u32)A(0))
ENTRY(57, sys_setpgid, (int)A(0), (int)A(1))
ENTRY(132, sys_getpgid, (int)A(0))
ENTRY(147, sys_getsid, (int)A(0))
ENTRY(43, sys_times, (u32*)A(0))
ENTRY(302, sys_get_cpu, (u32*)A(0), (u32*)A(1))
ENTRY(122, sys_uname, (new_utsname*)A(0))
ENTRY(109, sys_uname_old, (char*)A(0))
ENTRY(59, sys_uname_oldest, (char*)A(0))
ENTRY(74, sys_set_host_name, (const char*)A(0), (int)A(1))
ENTRY(121, sys_set_domain_name, (const char*)A(0), (int)A(1))
ENTRY(136, sys_personality, (unsigned)A(0))
ENTRY(116, sys_system_info, (sysinfo_record*)A(0))
ENTRY(190, sys_getrlimit, (unsigned)A(0), (rlimit*)A(1))
ENTRY(76, sys_getrlimit_old, (unsigned)A(0), (rlimit*)A(1))
ENTRY(75, sys_setrlimit, (unsigned)A(0), (const rlimit*)A(1))
ENTRY(325, sys_process_limit, (int)A(0), (unsigned)A(1), (const rlimit64*)A(2), (rlimit64*)A(3))
ENTRY(77, sys_getrusage, (int)A(0), (rusage_record*)A(1))
ENTRY(80, sys_getgroups, (int)A(0), (u32*)A(1))
ENTRY(81, sys_setgroups, (int)A(0), (const u32*)A(1))
ENTRY(183, sys_capget, (void*)A(0), (void*)A(1))
ENTRY(184, sys_capset, (void*)A(0), (const void*)A(1))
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
ENTRY(7, sys_waitpid, (int)A(0), (int*)A(1), (int)A(2))
ENTRY(114, sys_wait4, (int)A(0), (int*)A(1), (int)A(2), (void*)A(3))
ENTRY(272, sys_waitid, (int)A(0), (int)A(1), (void*)A(2), (int)A(3), (void*)A(4))
ENTRY(120, sys_clone, A(0), A(1), (int*)A(2), A(3), (int*)A(4))
ENTRY(435, sys_clone3, (const void*)A(0), (size_t)A(1))
ENTRY(232, sys_set_tid_address, (int*)A(0))
ENTRY(48, sys_signal, (int)A(0), A(1))
ENTRY(67, sys_sigaction_old, (int)A(0), (const void*)A(1), (void*)A(2))
ENTRY(69, sys_set_blocked_word, (u32)A(0))
ENTRY(72, sys_sigsuspend_old, (u32)A(0))
ENTRY(73, sys_sigpending_old, (u32*)A(0))
ENTRY(126, sys_sigprocmask_old, (int)A(0), (const u32*)A(1), (u32*)A(2))
ENTRY(173, sys_sigaction, (int)A(0), (const void*)A(1), (void*)A(2), (size_t)A(3))
ENTRY(174, sys_sigprocmask, (int)A(0), (const void*)A(1), (void*)A(2), (size_t)A(3))
ENTRY(175, sys_sigpending, (void*)A(0), (size_t)A(1))
ENTRY(176, sys_sigtimedwait, (const void*)A(0), (void*)A(1), (const void*)A(2), (size_t)A(3))
ENTRY(177, sys_sigqueue_info, (int)A(0), (int)A(1), (const void*)A(2))
ENTRY(178, sys_sigsuspend, (const void*)A(0), (size_t)A(1))
ENTRY(185, sys_sigaltstack, (const void*)A(0), (void*)A(1))
ENTRY(322, sys_thread_sigqueue_info, (int)A(0), (int)A(1), (int)A(2), (const void*)A(3))
ENTRY(424, sys_pidfd_signal, (int)A(0), (int)A(1), (const void*)A(2), (unsigned)A(3))
ENTRY(421, sys_sigtimedwait_time64, (const void*)A(0), (void*)A(1), (const void*)A(2), (size_t)A(3))
ENTRY(96, sys_getpriority, (int)A(0), (int)A(1))
ENTRY(97, sys_setpriority, (int)A(0), (int)A(1), (int)A(2))
ENTRY(282, sys_unshare, A(0))
ENTRY(350, sys_setns, (int)A(0), (int)A(1))
ENTRY(26, sys_ptrace, (long)A(0), (int)A(1), A(2), A(3))
ENTRY(470, sys_list_namespaces, (const void*)A(0), (u64*)A(1), A(2), (unsigned)A(3))
