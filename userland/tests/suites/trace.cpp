// A tracer in the style of a system-call tracer: it stops a child at each
// system call's entry and exit, reads the call with PTRACE_GET_SYSCALL_INFO
// and the registers with PTRACE_GETREGSET, and changes a result with
// PTRACE_SETREGSET.
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "syscalls.h"
#include "utest.h"

namespace {
constexpr long kTraceMe = 0, kSyscall = 24, kKill = 8, kSetOptions = 0x4200, kGetRegset = 0x4204,
               kSetRegset = 0x4205, kGetSyscallInfo = 0x420e;
constexpr unsigned long kTraceSysGood = 1;

struct syscall_info {
    unsigned char op, pad[3];
    unsigned arch;
    unsigned long long ip, sp;
    union {
        struct {
            long long nr;
            unsigned long long args[6];
        } entry;
        struct {
            long long rval;
            unsigned char is_error;
        } exit;
    };
};
static_assert(sizeof(syscall_info) == 80);

struct iovec32 {
    void* base;
    unsigned long len;
};

// The child: stops for its tracer, then makes two calls and reports what
// the second one answered.
[[noreturn]] void traced_child() {
    __sys_ptrace(kTraceMe, 0, 0, 0);
    raise(SIGSTOP);
    long pid = __sys_getpid();
    long again = __sys_getpid();
    _exit(again == 4242 && pid > 0 ? 0 : 1);
}

// Resumes to the next system-call stop; false when the child ended.
bool next_stop(pid_t pid) {
    int st;
    if (__sys_ptrace(kSyscall, pid, 0, 0) != 0) return false;
    if (waitpid(pid, &st, 0) != pid) return false;
    return WIFSTOPPED(st) && WSTOPSIG(st) == (SIGTRAP | 0x80);
}
}  // namespace

UTEST(trace, syscall_info_and_register_sets) {
    pid_t pid = fork();
    if (pid == 0) traced_child();
    REQUIRE(pid > 0);
    int st;
    REQUIRE(waitpid(pid, &st, 0) == pid && WIFSTOPPED(st) && WSTOPSIG(st) == SIGSTOP);
    REQUIRE(__sys_ptrace(kSetOptions, pid, 0, kTraceSysGood) == 0);

    // Outside a system-call stop the record has its header only.
    syscall_info info;
    memset(&info, 0xff, sizeof(info));
    CHECK(__sys_ptrace(kGetSyscallInfo, pid, sizeof(info), &info) == 24);
    CHECK(info.op == 0 && info.arch == 0x14);

    // Entry of the first getpid.
    REQUIRE(next_stop(pid));
    memset(&info, 0, sizeof(info));
    CHECK(__sys_ptrace(kGetSyscallInfo, pid, sizeof(info), &info) == 80);
    CHECK(info.op == 1);
    CHECK(info.entry.nr == __NR_getpid);
    CHECK(info.ip != 0 && info.sp != 0);
    unsigned regs[48];
    iovec32 iov = {regs, sizeof(regs)};
    CHECK(__sys_ptrace(kGetRegset, pid, 1, &iov) == 0);
    CHECK(iov.len == 192);
    CHECK(regs[0] == __NR_getpid);
    CHECK(regs[32] == info.ip);  // the instruction pointer word
    // A short buffer gets a whole number of registers.
    unsigned two[2];
    iovec32 small = {two, 8};
    CHECK(__sys_ptrace(kGetRegset, pid, 1, &small) == 0 && small.len == 8 && two[0] == __NR_getpid);
    unsigned long long fp[33];
    iovec32 fiov = {fp, sizeof(fp)};
    CHECK(__sys_ptrace(kGetRegset, pid, 2, &fiov) == 0 && fiov.len == 264);
    iovec32 bad = {regs, sizeof(regs)};
    CHECK(__sys_ptrace(kGetRegset, pid, 0x200, &bad) == -EINVAL);

    // Its exit: the child's pid, no error.
    REQUIRE(next_stop(pid));
    memset(&info, 0, sizeof(info));
    CHECK(__sys_ptrace(kGetSyscallInfo, pid, sizeof(info), &info) == 33);
    CHECK(info.op == 2);
    CHECK(info.exit.rval == pid && info.exit.is_error == 0);
    // Only as much as asked is copied.
    memset(&info, 0, sizeof(info));
    CHECK(__sys_ptrace(kGetSyscallInfo, pid, 4, &info) == 33);
    CHECK(info.op == 2 && info.arch == 0);

    // The second getpid answers what the tracer writes into r3 at its exit.
    REQUIRE(next_stop(pid));
    REQUIRE(next_stop(pid));
    iov = {regs, sizeof(regs)};
    REQUIRE(__sys_ptrace(kGetRegset, pid, 1, &iov) == 0);
    regs[3] = 4242;
    CHECK(__sys_ptrace(kSetRegset, pid, 1, &iov) == 0 && iov.len == 192);
    // Resume to the end.
    __sys_ptrace(7 /* continue */, pid, 0, 0);
    REQUIRE(waitpid(pid, &st, 0) == pid);
    if (!WIFEXITED(st)) __sys_ptrace(kKill, pid, 0, 0);
    CHECK(WIFEXITED(st) && WEXITSTATUS(st) == 0);
}
