// The handlers of the task, credential, signal and identity calls that
// take their user addresses typed (user_ptr.h), as the table's entries
// (kernel/sys_entries.cpp) call them; each defining file includes this,
// so a definition that differs does not compile.
#pragma once

#include <orvex/types.h>
#include <orvex/user_ptr.h>

struct new_utsname;
struct rlimit;
struct rlimit64;
struct sysinfo_record;
struct rusage_record;
struct signal_set;
struct user_sigaction;
struct user_old_sigaction;
struct user_stack_t;
struct old_timespec;
struct timespec64_user;

extern "C" {
// kernel/capability.cpp
long sys_capget(user_ptr<void> header, user_ptr<void> data);
long sys_capset(user_ptr<void> header, user_ptr<const void> data);
// kernel/exit.cpp
long sys_wait4(int upid, user_ptr<int> stat_addr, int options, user_ptr<void> uru);
long sys_waitid(int which, int upid, user_ptr<void> uinfo, int options, user_ptr<void> uru);
long sys_waitpid(int upid, user_ptr<int> stat_addr, int options);
// kernel/fork.cpp
long sys_clone(unsigned long flags, unsigned long stack, user_ptr<int> parent_tid, unsigned long tls, user_ptr<int> child_tid);
long sys_clone3(user_ptr<const void> uargs, size_t size);
long sys_set_tid_address(user_ptr<int> tidptr);
// kernel/groups.cpp
long sys_getgroups(int size, user_ptr<u32> list);
long sys_setgroups(int size, user_ptr<const u32> list);
// kernel/nstree.cpp
long sys_list_namespaces(user_ptr<const void> ureq, user_ptr<u64> ids, unsigned long count, unsigned int flags);
// kernel/signal_calls.cpp
long sys_pidfd_signal(int pidfd, int sig, user_ptr<const void> uinfo, unsigned int flags);
long sys_sigaction(int sig, user_ptr<const user_sigaction> act, user_ptr<user_sigaction> oact, size_t size);
long sys_sigaction_old(int sig, user_ptr<const user_old_sigaction> act, user_ptr<user_old_sigaction> oact);
long sys_sigaltstack(user_ptr<const user_stack_t> uss, user_ptr<user_stack_t> uoss);
long sys_sigpending(user_ptr<signal_set> uset, size_t size);
long sys_sigpending_old(user_ptr<u32> uset);
long sys_sigprocmask(int how, user_ptr<const signal_set> uset, user_ptr<signal_set> uold, size_t size);
long sys_sigprocmask_old(int how, user_ptr<const u32> uset, user_ptr<u32> uold);
long sys_sigqueue_info(int pidnr, int sig, user_ptr<const void> uinfo);
long sys_sigsuspend(user_ptr<const signal_set> uset, size_t size);
long sys_sigtimedwait(user_ptr<const signal_set> uset, user_ptr<void> uinfo, user_ptr<const old_timespec> uts, size_t size);
long sys_sigtimedwait_time64(user_ptr<const signal_set> uset, user_ptr<void> uinfo, user_ptr<const timespec64_user> uts, size_t size);
long sys_thread_sigqueue_info(int tgid, int pidnr, int sig, user_ptr<const void> uinfo);
// kernel/sys.cpp
long sys_get_cpu(user_ptr<u32> cpu, user_ptr<u32> node);
long sys_get_gid_triple(user_ptr<u32> r, user_ptr<u32> e, user_ptr<u32> s);
long sys_get_uid_triple(user_ptr<u32> r, user_ptr<u32> e, user_ptr<u32> s);
long sys_getrlimit(unsigned resource, user_ptr<rlimit> ur);
long sys_getrlimit_old(unsigned resource, user_ptr<rlimit> ur);
long sys_getrusage(int who, user_ptr<rusage_record> ru);
long sys_process_limit(int pidnr, unsigned resource, user_ptr<const rlimit64> unew, user_ptr<rlimit64> uold);
long sys_set_domain_name(user_ptr<const char> name, int len);
long sys_set_host_name(user_ptr<const char> name, int len);
long sys_setrlimit(unsigned resource, user_ptr<const rlimit> ur);
long sys_system_info(user_ptr<sysinfo_record> info);
long sys_times(user_ptr<u32> buf);
long sys_uname(user_ptr<new_utsname> name);
long sys_uname_old(user_ptr<char> name);
long sys_uname_oldest(user_ptr<char> name);
}
