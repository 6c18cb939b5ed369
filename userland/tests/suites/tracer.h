// A tracer's requests and small helpers, shared by the suites that play
// a debugger (trace, debugger).
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "syscalls.h"

namespace tracer {
constexpr long kTraceMe = 0, kPeekText = 1, kPeekData = 2, kPeekUser = 3, kPokeText = 4, kPokeData = 5,
               kPokeUser = 6, kCont = 7, kKill = 8, kSingleStep = 9, kGetRegs = 12, kSetRegs = 13,
               kGetFpRegs = 14, kSetFpRegs = 15, kAttach = 16, kDetach = 17, kSyscall = 24, kDelHwDebug = 0x87,
               kSetHwDebug = 0x88, kGetHwDebugInfo = 0x89, kSetOptions = 0x4200, kGetEventMsg = 0x4201,
               kGetSigInfo = 0x4202, kGetRegset = 0x4204, kSetRegset = 0x4205, kSeize = 0x4206,
               kInterrupt = 0x4207, kListen = 0x4208, kGetSyscallInfo = 0x420e, kSingleBlock = 0x100;
constexpr unsigned long kTraceSysGood = 1, kTraceFork = 2, kTraceClone = 8, kTraceExec = 0x10;
constexpr int kEventFork = 1, kEventClone = 3, kEventExec = 4, kEventStop = 128;
constexpr unsigned kTrap = 0x7fe00008;  // tw 31,0,0: always traps
constexpr int kNobody = 65534;
constexpr int kWaitAll = 0x40000000;  // __WALL: threads too
// Words of the register view: r0.. r31, then these.
constexpr unsigned kNip = 32, kMsr = 33, kLink = 36, kCcr = 38;
constexpr unsigned kSummaryOverflow = 0x10000000;  // CR0[SO]: the call failed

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

// PEEK requests put the word at data; -errno or the word.
inline long long peek(long req, pid_t pid, unsigned long addr) {
    unsigned w = 0;
    long r = __sys_ptrace(req, pid, addr, &w);
    return r ? r : (long long)w;
}

inline unsigned long tracee_nip(pid_t pid) {
    unsigned regs[48] = {};
    iovec32 iov = {regs, sizeof(regs)};
    return __sys_ptrace(kGetRegset, pid, 1, &iov) == 0 ? regs[kNip] : 0;
}

inline bool wait_stop(pid_t pid, int sig) {
    int st;
    return waitpid(pid, &st, 0) == pid && WIFSTOPPED(st) && WSTOPSIG(st) == sig;
}

inline bool drop_to_nobody() {
    return __sys_setgroups(0, nullptr) == 0 && __sys_setgid(kNobody) == 0 && __sys_setuid(kNobody) == 0 &&
           __sys_process_control(4 /* PR_SET_DUMPABLE */, 1, 0, 0, 0) == 0;
}
}  // namespace tracer
