// A debugger's actions, row by row, each as root and as uid 65534 on its
// own children: breakpoints hit and stepped past, register writes the
// tracee sees, system calls changed and skipped, fork, clone and exec
// events, group stops with SEIZE, INTERRUPT and LISTEN, kill and detach in
// every kind of stop, a breakpoint hit by two threads, a tracer that ends
// in a step's stop or right after a step request, the options a tracer may
// set, and hardware watchpoints.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "syscalls.h"
#include "threads.h"
#include "tracer.h"
#include "utest.h"

using namespace tracer;

// The code a debugger works on, at places of its own: a plain
// instruction, a branch, a system call (getpid by its own `sc`), an
// integer and a floating-point addition.
extern "C" {
long dbg_plain(long v);   // v + 1
long dbg_branch(long v);  // v, over a branch
long dbg_getpid();
long dbg_fork();
long dbg_add(long a, long b);
double dbg_fadd(double a, double b);
void dbg_getpid_regs(unsigned* after);  // r4, r9, r20, CTR, XER after a getpid with markers in them
extern const unsigned dbg_plain_next[], dbg_branch_to[], dbg_getpid_sc[], dbg_fork_sc[];
}
static_assert(__NR_getpid == 20 && __NR_fork == 2);
asm(R"(
    .pushsection .text.dbg_code, "ax"
    .p2align 2
    .globl dbg_plain, dbg_plain_next, dbg_branch, dbg_branch_to, dbg_add, dbg_fadd
    .globl dbg_getpid, dbg_getpid_sc, dbg_fork, dbg_fork_sc
dbg_plain:
    addi 3, 3, 1
dbg_plain_next:
    blr
dbg_branch:
    b dbg_branch_to
    .long 0
dbg_branch_to:
    blr
dbg_getpid:
    li 0, 20
dbg_getpid_sc:
    sc
    blr
dbg_fork:
    li 0, 2
dbg_fork_sc:
    sc
    blr
dbg_add:
    add 3, 3, 4
    blr
dbg_fadd:
    fadd 1, 1, 2
    blr
    .globl dbg_getpid_regs
dbg_getpid_regs:
    stwu 1, -32(1)
    stw 20, 16(1)
    stw 21, 20(1)
    mr 21, 3
    lis 4, 0x5a5a
    ori 4, 4, 0xc
    mtctr 4
    li 4, 0
    mtxer 4
    lis 4, 0x5a5a
    ori 4, 4, 4
    lis 9, 0x5a5a
    ori 9, 9, 9
    lis 20, 0x5a5a
    ori 20, 20, 20
    li 0, 20
    sc
    stw 4, 0(21)
    stw 9, 4(21)
    stw 20, 8(21)
    mfctr 4
    stw 4, 12(21)
    mfxer 4
    stw 4, 16(21)
    lwz 20, 16(1)
    lwz 21, 20(1)
    addi 1, 1, 32
    blr
    .popsection
)");

namespace {
constexpr int kTrapBreakpoint = 1, kTrapTrace = 2, kTrapHardware = 4;  // SIGTRAP's codes

// The failed checks of a table run, each printed with its row.
struct Checks {
    const char* row = "";
    int bad = 0;
    void expect(bool ok, const char* what) {
        if (ok) return;
        printf("# uid %d, %s: %s\n", (int)getuid(), row, what);
        bad++;
    }
};

// waitpid, bounded: 0 when nothing came within 5 s.
pid_t wait_bounded(pid_t pid, int* st, int flags = 0) {
    for (int i = 0; i < 5000; i++) {
        pid_t r = waitpid(pid, st, flags | WNOHANG);
        if (r != 0) return r;
        usleep(1000);
    }
    return 0;
}

// The next stop of pid: its signal (with the event in bits 8-15), or -1.
int next_stop(pid_t pid) {
    int st = 0;
    if (wait_bounded(pid, &st, kWaitAll) != pid || !WIFSTOPPED(st)) return -1;
    return st >> 8 & 0xffff;
}

// Ends a tracee whatever state it is in and reaps it.
void put_down(pid_t pid) {
    kill(pid, SIGKILL);
    int st;
    for (int i = 0; i < 8; i++)
        if (wait_bounded(pid, &st, kWaitAll) != pid || WIFEXITED(st) || WIFSIGNALED(st)) return;
}

// Resumes a stopped tracee to its end, passing on the signals it stops
// with (a SIGCHLD, a SIGCONT), as a debugger does: its exit status, or -1
// when it did not end (it is killed then).
int run_to_exit(pid_t pid) {
    int sig = 0;
    for (int i = 0; i < 8; i++) {
        __sys_ptrace(kCont, pid, 0, sig);
        int st = 0;
        if (wait_bounded(pid, &st) != pid) break;
        if (WIFEXITED(st)) return WEXITSTATUS(st);
        if (!WIFSTOPPED(st) || (st >> 16) || WSTOPSIG(st) == SIGTRAP) break;
        sig = WSTOPSIG(st);
    }
    put_down(pid);
    return -1;
}

// A child that stops for its tracer, then runs body and exits with its
// result; the tracer has it in its first stop (false when it never came).
pid_t start_tracee(int (*body)()) {
    pid_t pid = fork();
    if (pid == 0) {
        __sys_ptrace(kTraceMe, 0, 0, 0);
        raise(SIGSTOP);
        int r = body();
        fflush(stdout);
        _exit(r);
    }
    if (pid > 0 && next_stop(pid) != SIGSTOP) {
        put_down(pid);
        return -1;
    }
    return pid;
}

struct siginfo32 {
    int signo, err, code;
    unsigned long addr;
    int rest[28];
};
static_assert(sizeof(siginfo32) == 128);

// The code of the signal the tracee stopped with (and its address), or -1.
int stop_code(pid_t pid, unsigned long* addr = nullptr) {
    siginfo32 si = {};
    if (__sys_ptrace(kGetSigInfo, pid, 0, &si)) return -1;
    if (addr) *addr = si.addr;
    return si.code;
}

bool get_regs(pid_t pid, unsigned* r) { return __sys_ptrace(kGetRegs, pid, 0, r) == 0; }
bool set_regs(pid_t pid, const unsigned* r) { return __sys_ptrace(kSetRegs, pid, 0, r) == 0; }

// Plants a trap at `at`, resumes and waits for its hit there; the word
// that was there is restored before it returns.
bool hit_breakpoint(Checks& c, pid_t pid, const void* at) {
    unsigned long a = (unsigned long)at;
    long long original = peek(kPeekText, pid, a);
    c.expect(original >= 0 && __sys_ptrace(kPokeText, pid, a, kTrap) == 0, "the trap planted");
    c.expect(__sys_ptrace(kCont, pid, 0, 0) == 0, "resumed to the breakpoint");
    int sig = next_stop(pid);
    c.expect(sig == SIGTRAP, "stopped by SIGTRAP at the breakpoint");
    if (sig != SIGTRAP) return false;
    c.expect(tracee_nip(pid) == a, "stopped at the breakpoint's address");
    c.expect(stop_code(pid) == kTrapBreakpoint, "the breakpoint's code");
    c.expect(__sys_ptrace(kPokeText, pid, a, (unsigned long)original) == 0, "the word restored");
    return true;
}

// Resumes with PTRACE_SYSCALL to the entry (op 1) or exit (op 2) stop of
// call nr; false when it did not come within a few stops.
bool to_syscall_stop(pid_t pid, long nr, int op) {
    bool in_nr = false;
    for (int i = 0; i < 16; i++) {
        if (__sys_ptrace(kSyscall, pid, 0, 0) || next_stop(pid) != (SIGTRAP | 0x80)) return false;
        syscall_info info = {};
        if (__sys_ptrace(kGetSyscallInfo, pid, sizeof(info), &info) <= 0) return false;
        if (info.op == 1) {
            in_nr = info.entry.nr == nr;
            if (in_nr && op == 1) return true;
        } else if (info.op == 2 && in_nr && op == 2) {
            return true;
        }
    }
    return false;
}

// Runs rows as root, then in a child as uid 65534; the count of failures.
template <typename Row, unsigned N>
int both_identities(const Row (&rows)[N], int (*run)(const Row&)) {
    int bad = 0;
    for (const Row& r : rows) bad += run(r);
    pid_t p = fork();
    if (p == 0) {
        int nb = 100;
        if (drop_to_nobody()) {
            nb = 0;
            for (const Row& r : rows) nb += run(r);
        }
        fflush(stdout);
        _exit(nb > 100 ? 100 : nb);
    }
    int st = -1;
    waitpid(p, &st, 0);
    return bad + (WIFEXITED(st) ? WEXITSTATUS(st) : 100);
}

// ---- steps ----

enum class StepFrom { Breakpoint, SyscallEntry, SyscallExit };

struct StepRow {
    const char* name;
    StepFrom from;
    const unsigned* at;     // the breakpoint, or the system call
    const unsigned* lands;  // where the step ends; null: the caller (the link register)
    int (*body)();
    bool call;  // the stepped instruction is the call: r3 holds its result after the step
    long request = kSingleStep;  // or a block step: on to the next branch
};

int plain_body() { return dbg_plain(41) == 42 ? 0 : 1; }
int branch_body() { return dbg_branch(7) == 7 ? 0 : 1; }
int getpid_body() { return dbg_getpid() == __sys_getpid() ? 0 : 1; }
// The new process starts unstepped.
int fork_sc_body() {
    long p = dbg_fork();
    if (p == 0) _exit(7);
    int st;
    return p > 0 && waitpid((pid_t)p, &st, 0) == p && WIFEXITED(st) && WEXITSTATUS(st) == 7 ? 0 : 1;
}

const StepRow kStepRows[] = {
    {"step over a plain instruction", StepFrom::Breakpoint, (const unsigned*)dbg_plain, dbg_plain_next, plain_body,
     false},
    {"step over a branch", StepFrom::Breakpoint, (const unsigned*)dbg_branch, dbg_branch_to, branch_body, false},
    {"step over a system call", StepFrom::Breakpoint, dbg_getpid_sc, dbg_getpid_sc + 1, getpid_body, true},
    {"step from a system call's entry stop", StepFrom::SyscallEntry, dbg_getpid_sc, dbg_getpid_sc + 1, getpid_body,
     true},
    {"step over a fork", StepFrom::Breakpoint, dbg_fork_sc, dbg_fork_sc + 1, fork_sc_body, false},
    {"step from a system call's exit stop", StepFrom::SyscallExit, dbg_getpid_sc, nullptr, getpid_body, false},
    {"block step to the next branch", StepFrom::Breakpoint, (const unsigned*)dbg_plain, nullptr, plain_body, false,
     kSingleBlock},
    {"block step over a system call", StepFrom::Breakpoint, dbg_getpid_sc, dbg_getpid_sc + 1, getpid_body, true,
     kSingleBlock},
};

int step_row(const StepRow& row) {
    Checks c{row.name};
    pid_t pid = start_tracee(row.body);
    if (pid < 0) return 1;
    unsigned long at = (unsigned long)row.at;
    if (row.from == StepFrom::Breakpoint) {
        if (!hit_breakpoint(c, pid, row.at)) {
            put_down(pid);
            return c.bad;
        }
    } else {
        c.expect(__sys_ptrace(kSetOptions, pid, 0, kTraceSysGood) == 0, "options");
        bool at_stop = to_syscall_stop(pid, __NR_getpid, row.from == StepFrom::SyscallEntry ? 1 : 2);
        c.expect(at_stop && tracee_nip(pid) == at + 4, "the system-call stop after the call's sc");
        if (!at_stop) {
            put_down(pid);
            return c.bad;
        }
    }
    unsigned regs[48] = {};
    get_regs(pid, regs);
    unsigned long lands = row.lands ? (unsigned long)row.lands : regs[kLink];
    c.expect(__sys_ptrace(row.request, pid, 0, 0) == 0, "the step request");
    int sig = next_stop(pid);
    c.expect(sig == SIGTRAP, "the step's stop is a SIGTRAP (no system-call stop)");
    if (sig == SIGTRAP) {
        unsigned long nip = tracee_nip(pid);
        if (nip != lands) printf("# uid %d, %s: at %#lx, not %#lx\n", (int)getuid(), row.name, nip, lands);
        c.expect(nip == lands, "the step ended one instruction on");
        c.expect(stop_code(pid) == kTrapTrace, "the step's code");
        if (row.call) c.expect(get_regs(pid, regs) && (long)regs[3] == pid, "the call ran, its result in r3");
    }
    c.expect(run_to_exit(pid) == 0, "a normal end");
    return c.bad;
}

// ---- registers ----

struct RegisterRow {
    const char* name;
    const void* at;                       // the breakpoint
    int (*body)();                        // ends 0 when it saw the tracer's values
    void (*change)(Checks&, pid_t pid);   // at the breakpoint
};

int add_body() { return dbg_add(5, 7) == 120 ? 0 : 1; }
int fadd_body() { return dbg_fadd(1.5, 2.0) == 8.25 ? 0 : 1; }

// r3 through the user view, r4 through the register set.
void change_gprs(Checks& c, pid_t pid) {
    unsigned regs[48] = {};
    c.expect(peek(kPeekUser, pid, 3 * 4) == 5, "PEEKUSR r3");
    c.expect(get_regs(pid, regs) && regs[4] == 7, "GETREGS r4");
    c.expect(__sys_ptrace(kPokeUser, pid, 3 * 4, 100) == 0, "POKEUSR r3");
    c.expect(get_regs(pid, regs) && regs[3] == 100, "GETREGS shows the POKEUSR");
    regs[4] = 20;
    c.expect(set_regs(pid, regs), "SETREGS r4");
}

unsigned long long bits_of(double d) {
    unsigned long long b;
    memcpy(&b, &d, 8);
    return b;
}

// f1 through the user view (two words, high first), f2 through the set.
void change_fprs(Checks& c, pid_t pid) {
    unsigned long long f[33] = {};
    c.expect(__sys_ptrace(kGetFpRegs, pid, 0, f) == 0 && f[1] == bits_of(1.5) && f[2] == bits_of(2.0), "GETFPREGS");
    unsigned long long q = bits_of(0.25);
    c.expect(__sys_ptrace(kPokeUser, pid, 4 * (48 + 2), (unsigned long)(q >> 32)) == 0 &&
                 __sys_ptrace(kPokeUser, pid, 4 * (48 + 3), (unsigned long)q) == 0,
             "POKEUSR f1");
    c.expect(peek(kPeekUser, pid, 4 * (48 + 2)) == (long long)(q >> 32), "PEEKUSR f1");
    c.expect(__sys_ptrace(kGetFpRegs, pid, 0, f) == 0 && f[1] == q, "GETFPREGS shows the POKEUSR");
    f[2] = bits_of(8.0);
    c.expect(__sys_ptrace(kSetFpRegs, pid, 0, f) == 0, "SETFPREGS f2");
}

const RegisterRow kRegisterRows[] = {
    {"general registers written", (const void*)dbg_add, add_body, change_gprs},
    {"floating-point registers written", (const void*)dbg_fadd, fadd_body, change_fprs},
};

int register_row(const RegisterRow& row) {
    Checks c{row.name};
    pid_t pid = start_tracee(row.body);
    if (pid < 0) return 1;
    if (hit_breakpoint(c, pid, row.at)) row.change(c, pid);
    c.expect(run_to_exit(pid) == 0, "the tracee computed with the tracer's values");
    return c.bad;
}

// ---- system calls changed and skipped ----

struct SyscallRow {
    const char* name;
    long nr;
    int (*body)();
    void (*at_entry)(Checks&, unsigned* regs);
    void (*at_exit)(Checks&, pid_t pid, unsigned* regs);
};

int renumbered_body() {
    long a = __sys_getpid();
    return a == __sys_getppid() ? 0 : 1;
}
int failed_body() { return __sys_getpid() == -ENOENT ? 0 : 1; }
int skipped_body() {
    int p[2];
    if (pipe(p) || fcntl(p[0], F_SETFL, O_NONBLOCK)) return 2;
    long w = __sys_write(p[1], "x", 1);
    char ch;
    return w == 1 && __sys_read(p[0], &ch, 1) == -EAGAIN ? 0 : 1;
}

void to_getppid(Checks&, unsigned* regs) { regs[0] = __NR_getppid; }
void skip_call(Checks&, unsigned* regs) { regs[0] = (unsigned)-1; }
void fail_with_enoent(Checks&, pid_t, unsigned* regs) {
    regs[3] = ENOENT;
    regs[kCcr] |= kSummaryOverflow;
}
// The skipped call answers -38 with its exit stop; the tracer makes it a
// success of one byte.
void fake_one_byte(Checks& c, pid_t pid, unsigned* regs) {
    syscall_info info = {};
    c.expect(__sys_ptrace(kGetSyscallInfo, pid, sizeof(info), &info) > 0 && info.op == 2 && info.exit.rval == -ENOSYS &&
                 info.exit.is_error,
             "the skipped call's exit: -38");
    c.expect(regs[3] == ENOSYS && (regs[kCcr] & kSummaryOverflow), "r3 and CR0[SO] of -38");
    regs[3] = 1;
    regs[kCcr] &= ~kSummaryOverflow;
}

// The registers a tracer writes in a stop of a call besides its result:
// the program finds them after the call, whatever stop it was.
constexpr unsigned kCtr = 35, kXer = 37;
const unsigned kWrittenSlots[5] = {4, 9, 20, kCtr, kXer};
const unsigned kWrittenValues[5] = {0xbeef0004, 0xbeef0009, 0xbeef0020, 0xbeef0c00, 0x20000005};
int written_body() {
    unsigned after[5];
    dbg_getpid_regs(after);
    int bad = 0;
    for (int i = 0; i < 5; i++) bad += after[i] != kWrittenValues[i];
    return bad;
}
void write_others(Checks&, unsigned* regs) {
    for (int i = 0; i < 5; i++) regs[kWrittenSlots[i]] = kWrittenValues[i];
}
void write_others_at_exit(Checks& c, pid_t, unsigned* regs) { write_others(c, regs); }

const SyscallRow kSyscallRows[] = {
    {"the call's number changed at its entry", __NR_getpid, renumbered_body, to_getppid, nullptr},
    {"the result made an error at its exit", __NR_getpid, failed_body, nullptr, fail_with_enoent},
    {"a call skipped with number -1", __NR_write, skipped_body, skip_call, fake_one_byte},
    {"other registers written at the entry", __NR_getpid, written_body, write_others, nullptr},
    {"other registers written at the exit", __NR_getpid, written_body, nullptr, write_others_at_exit},
};

int syscall_row(const SyscallRow& row) {
    Checks c{row.name};
    pid_t pid = start_tracee(row.body);
    if (pid < 0) return 1;
    unsigned regs[48] = {};
    c.expect(__sys_ptrace(kSetOptions, pid, 0, kTraceSysGood) == 0, "options");
    bool entry = to_syscall_stop(pid, row.nr, 1);
    c.expect(entry, "the entry stop");
    if (entry && row.at_entry) {
        c.expect(get_regs(pid, regs), "GETREGS at the entry");
        row.at_entry(c, regs);
        c.expect(set_regs(pid, regs), "SETREGS at the entry");
    }
    if (entry && row.at_exit) {
        bool exit = __sys_ptrace(kSyscall, pid, 0, 0) == 0 && next_stop(pid) == (SIGTRAP | 0x80);
        c.expect(exit, "the exit stop");
        if (exit) {
            c.expect(get_regs(pid, regs), "GETREGS at the exit");
            row.at_exit(c, pid, regs);
            c.expect(set_regs(pid, regs), "SETREGS at the exit");
        }
    }
    c.expect(run_to_exit(pid) == 0, "the tracee saw the changed call");
    return c.bad;
}

// ---- fork, clone and exec events ----

volatile int thread_ran;
char event_thread_stack[16384];
int event_thread(void*) {
    thread_ran = 1;
    return 0;
}

int fork_body() {
    pid_t p = fork();
    if (p == 0) _exit(7);
    int st;
    return waitpid(p, &st, 0) == p && WIFEXITED(st) && WEXITSTATUS(st) == 7 ? 0 : 1;
}
int clone_body() {
    if (utest_spawn_thread(event_thread, event_thread_stack + sizeof(event_thread_stack)) <= 0) return 2;
    for (int i = 0; i < 5000 && !thread_ran; i++) usleep(1000);
    return thread_ran ? 0 : 1;
}
int exec_body() {
    char* argv[] = {(char*)"true", nullptr};
    execve("/bin/true", argv, nullptr);
    return 127;
}

struct EventRow {
    const char* name;
    unsigned long option;
    int event;
    int (*body)();
    bool new_task;  // the message names a new task, traced from its start; else the tracee itself
    int new_status; // the new task's exit status
};

const EventRow kEventRows[] = {
    {"fork event", kTraceFork, kEventFork, fork_body, true, 7},
    {"clone event", kTraceClone, kEventClone, clone_body, true, 0},
    {"exec event", kTraceExec, kEventExec, exec_body, false, 0},
};

int event_row(const EventRow& row) {
    Checks c{row.name};
    pid_t pid = start_tracee(row.body);
    if (pid < 0) return 1;
    c.expect(__sys_ptrace(kSetOptions, pid, 0, row.option) == 0, "options");
    c.expect(__sys_ptrace(kCont, pid, 0, 0) == 0, "resumed");
    int sig = next_stop(pid);
    c.expect(sig == (SIGTRAP | row.event << 8), "the event's stop");
    unsigned long msg = 0;
    c.expect(__sys_ptrace(kGetEventMsg, pid, 0, &msg) == 0, "GETEVENTMSG");
    if (!row.new_task) {
        c.expect(msg == (unsigned long)pid, "the message: the exec'ing thread's id");
    } else if (sig == (SIGTRAP | row.event << 8) && msg > 0 && (pid_t)msg != pid) {
        pid_t child = (pid_t)msg;
        c.expect(next_stop(child) == SIGSTOP, "the new task stops traced");
        c.expect(peek(kPeekData, child, (unsigned long)&thread_ran) >= 0, "the new task is traced by us");
        c.expect(__sys_ptrace(kCont, child, 0, 0) == 0, "the new task resumed");
        int st = 0;
        c.expect(wait_bounded(child, &st, kWaitAll) == child && WIFEXITED(st) && WEXITSTATUS(st) == row.new_status,
                 "the new task's end");
    } else {
        c.expect(false, "the message: the new task's id");
    }
    c.expect(run_to_exit(pid) == 0, "a normal end");
    return c.bad;
}

// ---- group stops: SEIZE, INTERRUPT, LISTEN ----

int g_go = -1;  // the read end a seized tracee waits on
int wait_go_body() {
    char ch;
    return read(g_go, &ch, 1) == 1 ? 0 : 1;
}

// A child seized while it waits for a byte on go; its pid or -1.
pid_t start_seized(int go[2]) {
    if (pipe(go)) return -1;
    g_go = go[0];
    pid_t pid = fork();
    if (pid == 0) _exit(wait_go_body());
    if (pid < 0 || __sys_ptrace(kSeize, pid, 0, 0) != 0) {
        if (pid > 0) put_down(pid);
        return -1;
    }
    return pid;
}

// The state letter of /proc/PID/stat, once it is `want` (bounded).
bool state_becomes(pid_t pid, char want) {
    char path[64], buf[256];
    snprintf(path, sizeof(path), "/proc/%d/stat", pid);
    for (int i = 0; i < 2000; i++) {
        char* p = utest_read_file(path, buf, sizeof(buf)) > 0 ? strrchr(buf, ')') : nullptr;
        if (p && p[1] && p[2] == want) return true;
        usleep(1000);
    }
    return false;
}

void interrupted(Checks& c, pid_t pid) {
    c.expect(__sys_ptrace(kInterrupt, pid, 0, 0) == 0, "PTRACE_INTERRUPT");
    c.expect(next_stop(pid) == (SIGTRAP | kEventStop << 8), "the interrupt's stop: SIGTRAP, event 128");
}

void group_stopped_and_listening(Checks& c, pid_t pid) {
    kill(pid, SIGSTOP);
    c.expect(next_stop(pid) == SIGSTOP, "the signal-delivery stop of SIGSTOP");
    c.expect(__sys_ptrace(kListen, pid, 0, 0) == -EIO, "no LISTEN outside a group stop");
    c.expect(__sys_ptrace(kCont, pid, 0, SIGSTOP) == 0, "SIGSTOP delivered");
    c.expect(next_stop(pid) == (SIGSTOP | kEventStop << 8), "the group stop: SIGSTOP, event 128");
    c.expect(__sys_ptrace(kListen, pid, 0, 0) == 0, "PTRACE_LISTEN");
    c.expect(peek(kPeekData, pid, (unsigned long)&g_go) == -ESRCH, "a listening tracee takes no request");
    int st;
    usleep(2000);
    c.expect(waitpid(pid, &st, kWaitAll | WNOHANG) == 0, "listening: no new report");
    kill(pid, SIGCONT);
    c.expect(next_stop(pid) == (SIGTRAP | kEventStop << 8), "SIGCONT ends the listening with an event stop");
}

struct GroupRow {
    const char* name;
    void (*stops)(Checks&, pid_t);
};

const GroupRow kGroupRows[] = {
    {"INTERRUPT of a seized tracee", interrupted},
    {"group stop of a seized tracee, LISTEN, SIGCONT", group_stopped_and_listening},
};

int group_row(const GroupRow& row) {
    Checks c{row.name};
    int go[2];
    pid_t pid = start_seized(go);
    if (pid < 0) return 1;
    row.stops(c, pid);
    c.expect(write(go[1], "g", 1) == 1, "go");
    c.expect(run_to_exit(pid) == 0, "a normal end");
    close(go[0]);
    close(go[1]);
    return c.bad;
}

// ---- PTRACE_KILL, SIGKILL and DETACH in every kind of stop ----

enum class StopKind { Signal, SyscallEntry, SyscallExit, ExecEvent, Step, Interrupt, Group, Listening };
enum class Ending { PtraceKill, Sigkill, Detach };

struct StopRow {
    const char* name;
    StopKind kind;
    Ending ending;
};

bool g_exec_after_go;
int stop_body() {
    char ch;
    if (read(g_go, &ch, 1) != 1) return 2;
    if (__sys_getpid() <= 0) return 3;
    if (g_exec_after_go) exec_body();
    return 0;
}

// Brings the tracee into the row's kind of stop; false when it did not.
bool reach(StopKind kind, pid_t pid) {
    switch (kind) {
    case StopKind::Signal:
        return true;  // the SIGSTOP after PTRACE_TRACEME
    case StopKind::SyscallEntry:
    case StopKind::SyscallExit:
        return __sys_ptrace(kSetOptions, pid, 0, kTraceSysGood) == 0 &&
               to_syscall_stop(pid, __NR_getpid, kind == StopKind::SyscallEntry ? 1 : 2);
    case StopKind::ExecEvent:
        return __sys_ptrace(kSetOptions, pid, 0, kTraceExec) == 0 && __sys_ptrace(kCont, pid, 0, 0) == 0 &&
               next_stop(pid) == (SIGTRAP | kEventExec << 8);
    case StopKind::Step:
        return __sys_ptrace(kSingleStep, pid, 0, 0) == 0 && next_stop(pid) == SIGTRAP;
    case StopKind::Interrupt:
        return __sys_ptrace(kInterrupt, pid, 0, 0) == 0 && next_stop(pid) == (SIGTRAP | kEventStop << 8);
    case StopKind::Group:
        return kill(pid, SIGSTOP) == 0 && next_stop(pid) == SIGSTOP && __sys_ptrace(kCont, pid, 0, SIGSTOP) == 0 &&
               next_stop(pid) == (SIGSTOP | kEventStop << 8);
    case StopKind::Listening:
        return reach(StopKind::Group, pid) && __sys_ptrace(kListen, pid, 0, 0) == 0;
    }
    return false;
}

int stop_row(const StopRow& row) {
    Checks c{row.name};
    bool seized = row.kind == StopKind::Interrupt || row.kind == StopKind::Group || row.kind == StopKind::Listening;
    int go[2];
    pid_t pid;
    g_exec_after_go = row.kind == StopKind::ExecEvent;
    if (seized) {
        pid = start_seized(go);
    } else {
        if (pipe(go)) return 1;
        g_go = go[0];
        write(go[1], "g", 1);
        pid = start_tracee(stop_body);
    }
    if (pid < 0) return 1;
    bool there = reach(row.kind, pid);
    c.expect(there, "the stop reached");
    int st = 0;
    if (there && row.ending != Ending::Detach) {
        if (row.ending == Ending::PtraceKill) c.expect(__sys_ptrace(kKill, pid, 0, 0) == 0, "PTRACE_KILL");
        else c.expect(kill(pid, SIGKILL) == 0, "SIGKILL");
        c.expect(wait_bounded(pid, &st, kWaitAll) == pid && WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL,
                 "ended by SIGKILL");
    } else if (there) {
        if (row.kind == StopKind::Listening) {
            // A listening tracee takes no detach: SIGCONT ends the listening first.
            c.expect(__sys_ptrace(kDetach, pid, 0, 0) == -ESRCH, "no PTRACE_DETACH while listening");
            kill(pid, SIGCONT);
            c.expect(next_stop(pid) == (SIGTRAP | kEventStop << 8), "SIGCONT ends the listening");
        }
        c.expect(__sys_ptrace(kDetach, pid, 0, 0) == 0, "PTRACE_DETACH");
        if (row.kind == StopKind::Group) {
            // Untraced, it rejoins its group stop until SIGCONT.
            c.expect(state_becomes(pid, 'T'), "detached, still stopped");
            kill(pid, SIGCONT);
        }
        if (seized) c.expect(write(go[1], "g", 1) == 1, "go");
        c.expect(wait_bounded(pid, &st) == pid && WIFEXITED(st) && WEXITSTATUS(st) == 0, "runs on to a normal end");
    }
    if (!(WIFEXITED(st) || WIFSIGNALED(st)) || !there) put_down(pid);
    close(go[0]);
    close(go[1]);
    return c.bad;
}

#define STOP_ROWS(kind, label)                                                        \
    {label ", PTRACE_KILL", StopKind::kind, Ending::PtraceKill},                      \
        {label ", SIGKILL", StopKind::kind, Ending::Sigkill}, {label ", PTRACE_DETACH", StopKind::kind, Ending::Detach}

const StopRow kStopRows[] = {
    STOP_ROWS(Signal, "signal-delivery stop"), STOP_ROWS(SyscallEntry, "system-call entry stop"),
    STOP_ROWS(SyscallExit, "system-call exit stop"), STOP_ROWS(ExecEvent, "exec event stop"),
    STOP_ROWS(Step, "single-step stop"),         STOP_ROWS(Interrupt, "interrupt stop"),
    STOP_ROWS(Group, "group stop"),           STOP_ROWS(Listening, "listening group stop"),
};

// ---- a breakpoint hit by two threads ----

volatile long thread_result[2];
volatile int thread_done[2];
char thread_stacks[2][16384];
int breakpoint_thread(void* arg) {
    int i = (int)(long)arg;
    thread_result[i] = dbg_plain(10 * i);
    thread_done[i] = 1;
    return 0;
}
int breakpoint_thread_0(void*) { return breakpoint_thread((void*)0); }
int breakpoint_thread_1(void*) { return breakpoint_thread((void*)1); }

int two_threads_body() {
    if (utest_spawn_thread(breakpoint_thread_0, thread_stacks[0] + sizeof(thread_stacks[0])) <= 0 ||
        utest_spawn_thread(breakpoint_thread_1, thread_stacks[1] + sizeof(thread_stacks[1])) <= 0)
        return 2;
    for (int i = 0; i < 5000 && !(thread_done[0] && thread_done[1]); i++) usleep(1000);
    return thread_done[0] && thread_done[1] && thread_result[0] == 1 && thread_result[1] == 11 ? 0 : 1;
}

struct ThreadRow {
    const char* name;
};
const ThreadRow kThreadRows[] = {{"a breakpoint hit by two threads"}};

int thread_row(const ThreadRow& row) {
    Checks c{row.name};
    pid_t pid = start_tracee(two_threads_body);
    if (pid < 0) return 1;
    unsigned long at = (unsigned long)dbg_plain;
    long long original = peek(kPeekText, pid, at);
    c.expect(__sys_ptrace(kSetOptions, pid, 0, kTraceClone) == 0, "options");
    c.expect(original >= 0 && __sys_ptrace(kPokeText, pid, at, kTrap) == 0, "the trap planted");
    c.expect(__sys_ptrace(kCont, pid, 0, 0) == 0, "resumed");
    // Both threads stop at the trap; the first waits there for the second.
    pid_t hit[2] = {};
    int hits = 0, clones = 0;
    for (int i = 0; i < 12 && hits < 2; i++) {
        int st = 0;
        pid_t t = wait_bounded(-1, &st, kWaitAll);
        if (t <= 0 || !WIFSTOPPED(st)) break;
        int sig = st >> 8 & 0xffff;
        if (sig == (SIGTRAP | kEventClone << 8)) {
            clones++;
            __sys_ptrace(kCont, t, 0, 0);
        } else if (sig == SIGTRAP && tracee_nip(t) == at) {
            hit[hits++] = t;
        } else {
            __sys_ptrace(kCont, t, 0, 0);  // a new thread's first stop
        }
    }
    c.expect(clones == 2, "two clone events");
    c.expect(hits == 2 && hit[0] != hit[1] && hit[0] != pid && hit[1] != pid, "both threads at the breakpoint");
    // Through a stopped thread: the process's memory is theirs too.
    c.expect(hits > 0 && __sys_ptrace(kPokeText, hit[0], at, (unsigned long)original) == 0, "the word restored");
    for (int i = 0; i < hits; i++) {
        c.expect(stop_code(hit[i]) == kTrapBreakpoint, "the breakpoint's code");
        c.expect(__sys_ptrace(kSingleStep, hit[i], 0, 0) == 0 && next_stop(hit[i]) == SIGTRAP &&
                     tracee_nip(hit[i]) == (unsigned long)dbg_plain_next,
                 "each thread steps past it");
        c.expect(__sys_ptrace(kCont, hit[i], 0, 0) == 0, "the thread resumed");
    }
    // The threads end, then the process.
    int st = 0;
    bool ended = false;
    for (int i = 0; i < 6 && !ended; i++) {
        pid_t t = wait_bounded(-1, &st, kWaitAll);
        if (t <= 0) break;
        if (t == pid && WIFEXITED(st)) ended = true;
        else if (WIFSTOPPED(st)) __sys_ptrace(kCont, t, 0, 0);
    }
    c.expect(ended && WEXITSTATUS(st) == 0, "both threads saw their own result");
    if (!ended) put_down(pid);
    return c.bad;
}

// ---- the tracer's end ----

// A tracer that ends with its tracee in a step's stop: the tracee runs on
// untraced, its next system call included.
int g_alive = -1;
int after_tracer_body() {
    if (dbg_getpid() <= 0 || __sys_getpid() <= 0) return 1;
    return write(g_alive, "k", 1) == 1 ? 0 : 1;
}

struct TracerEndRow {
    const char* name;
    const unsigned* over;  // the instruction stepped over, or null: the one after the first stop
    long step;             // the step request
    bool seen;             // the tracer waits for the step's stop before it ends
    bool killed;           // it ends by SIGKILL, else by exit
};
const TracerEndRow kTracerEndRows[] = {
    {"the tracer ends in a single-step stop", nullptr, kSingleStep, true, false},
    {"the tracer ends in the stop of a step over a system call", dbg_getpid_sc, kSingleStep, true, false},
    {"the tracer exits right after a single-step request", nullptr, kSingleStep, false, false},
    {"the tracer is killed right after a single-step request", nullptr, kSingleStep, false, true},
    {"the tracer exits right after a request to step over a system call", dbg_getpid_sc, kSingleStep, false,
     false},
    {"the tracer exits right after a block-step request", nullptr, kSingleBlock, false, false},
    {"the tracer is killed right after a block-step request", nullptr, kSingleBlock, false, true},
};

int tracer_end_row(const TracerEndRow& row) {
    Checks c{row.name};
    int alive[2];
    if (pipe(alive) || fcntl(alive[0], F_SETFL, O_NONBLOCK)) return 1;
    g_alive = alive[1];
    pid_t t = fork();
    if (t == 0) {
        pid_t pid = start_tracee(after_tracer_body);
        if (pid < 0) _exit(2);
        Checks inner{row.name};
        if (row.over && !hit_breakpoint(inner, pid, row.over)) _exit(4);
        if (__sys_ptrace(row.step, pid, 0, 0) != 0) _exit(3);
        if (row.seen && (next_stop(pid) != SIGTRAP || inner.bad)) _exit(3);
        if (row.killed) kill(getpid(), SIGKILL);
        _exit(0);
    }
    int st = 0;
    c.expect(wait_bounded(t, &st) == t && (row.killed ? WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL
                                                        : WIFEXITED(st) && WEXITSTATUS(st) == 0),
             row.seen ? "the tracer saw the step" : "the tracer made its request and ended");
    close(alive[1]);
    char ch = 0;
    long n = -1;
    for (int i = 0; i < 5000 && (n = read(alive[0], &ch, 1)) < 0; i++) usleep(1000);
    c.expect(n == 1 && ch == 'k', "the former tracee made its call and went on");
    close(alive[0]);
    return c.bad;
}

// ---- options ----

// The option that suspends the system-call filter is refused with -22
// wherever options are given, at seize and at a later change alike; the
// others known are taken, unknown bits refused.
struct OptionRow {
    const char* name;
    bool seize;  // given at seize, else by a later option change of a stopped tracee
    unsigned long options;
    long want;
};
const OptionRow kOptionRows[] = {
    {"seize with the filter suspension", true, 0x200000, -EINVAL},
    {"seize with exit-kill", true, 0x100000, 0},
    {"seize with an unknown bit", true, 0x100, -EIO},
    {"a change to the filter suspension", false, 0x200000, -EINVAL},
    {"a change to the filter suspension and good system-call stops", false, 0x200001, -EINVAL},
    {"a change to exit-kill and the exec event", false, 0x100010, 0},
    {"a change with an unknown bit", false, 0x400000, -EINVAL},
};

int option_row(const OptionRow& row) {
    Checks c{row.name};
    pid_t pid;
    long got;
    if (row.seize) {
        pid = fork();
        if (pid == 0) {
            for (;;) pause();
        }
        if (pid < 0) return 1;
        got = __sys_ptrace(kSeize, pid, 0, row.options);
    } else {
        pid = start_tracee(after_tracer_body);
        if (pid < 0) return 1;
        got = __sys_ptrace(kSetOptions, pid, 0, row.options);
    }
    if (got != row.want) printf("# %s: %ld, want %ld\n", row.name, got, row.want);
    c.expect(got == row.want, "the answer");
    kill(pid, SIGKILL);
    int st;
    wait_bounded(pid, &st, kWaitAll);
    return c.bad;
}

// ---- hardware watchpoints ----

volatile unsigned watched_word __attribute__((aligned(8))) = 0x1234;
bool g_store;
int watch_body() {
    if (g_store) {
        watched_word = 0x5a5a;
        return watched_word == 0x5a5a ? 0 : 1;
    }
    return watched_word == 0x1234 ? 0 : 1;
}

struct hw_request {
    unsigned version, trigger, addr_mode, condition_mode;
    unsigned long long addr, addr2, condition;
};
static_assert(sizeof(hw_request) == 40);

long set_watch(pid_t pid, unsigned trigger, unsigned long addr) {
    hw_request r = {1, trigger, 0, 0, addr, 0, 0};
    return __sys_ptrace(kSetHwDebug, pid, 0, &r);
}

struct WatchRow {
    const char* name;
    unsigned trigger;  // 0x2 read, 0x4 write
    bool store;        // the tracee's access
    bool hit;
};

const WatchRow kWatchRows[] = {
    {"a write watch hit by a store", 0x4, true, true},
    {"a read watch hit by a load", 0x2, false, true},
    {"a read and write watch hit by a store", 0x6, true, true},
    {"a write watch passed by a load", 0x4, false, false},
};

int watch_row(const WatchRow& row) {
    Checks c{row.name};
    g_store = row.store;
    pid_t pid = start_tracee(watch_body);
    if (pid < 0) return 1;
    unsigned info[8] = {};
    const unsigned want[8] = {1, 0, 1, 0, 4, 0, 0, 0};
    c.expect(__sys_ptrace(kGetHwDebugInfo, pid, 0, info) == 0 && !memcmp(info, want, sizeof(want)),
             "one data breakpoint, 4-byte alignment");
    unsigned long addr = (unsigned long)&watched_word;
    c.expect(set_watch(pid, row.trigger, addr) == 1, "set: handle 1");
    c.expect(set_watch(pid, row.trigger, addr) == -ENOSPC, "a second one refused: -28");
    c.expect(__sys_ptrace(kCont, pid, 0, 0) == 0, "resumed");
    if (row.hit) {
        c.expect(next_stop(pid) == SIGTRAP, "stopped by SIGTRAP at the access");
        unsigned long at = 0;
        c.expect(stop_code(pid, &at) == kTrapHardware, "the hardware breakpoint's code");
        c.expect(at == addr, "the watched address");
        c.expect(__sys_ptrace(kDelHwDebug, pid, 0, 1) == -ENOENT, "the hit took the watch away");
        c.expect(run_to_exit(pid) == 0, "the access completes once resumed");
    } else {
        int st = 0;
        c.expect(wait_bounded(pid, &st) == pid && WIFEXITED(st) && WEXITSTATUS(st) == 0, "no stop, a normal end");
        if (!WIFEXITED(st)) put_down(pid);
    }
    return c.bad;
}

// Set, deleted, deleted again; a watch of address 0 counts as set too.
struct DeleteRow {
    const char* name;
    unsigned long addr;
};
const DeleteRow kDeleteRows[] = {
    {"a watch deleted twice", (unsigned long)&watched_word},
    {"a watch of address 0 deleted twice", 0},
};

int delete_row(const DeleteRow& row) {
    Checks c{row.name};
    g_store = true;
    pid_t pid = start_tracee(watch_body);
    if (pid < 0) return 1;
    c.expect(__sys_ptrace(kDelHwDebug, pid, 0, 1) == -ENOENT, "nothing to delete: -2");
    c.expect(set_watch(pid, 0x4, row.addr) == 1, "set: handle 1");
    c.expect(set_watch(pid, 0x4, (unsigned long)&watched_word) == -ENOSPC, "a second one refused: -28");
    c.expect(__sys_ptrace(kDelHwDebug, pid, 0, 2) == -EINVAL, "only handle 1 exists");
    c.expect(__sys_ptrace(kDelHwDebug, pid, 0, 1) == 0, "deleted");
    c.expect(__sys_ptrace(kDelHwDebug, pid, 0, 1) == -ENOENT, "deleted again: -2");
    c.expect(set_watch(pid, 0x4, (unsigned long)&watched_word) == 1, "set again once free");
    c.expect(__sys_ptrace(kDelHwDebug, pid, 0, 1) == 0, "deleted before it was hit");
    c.expect(run_to_exit(pid) == 0, "the store runs unwatched");
    return c.bad;
}
}  // namespace

UTEST(debugger, steps) { CHECK(both_identities(kStepRows, step_row) == 0); }
UTEST(debugger, registers_written) { CHECK(both_identities(kRegisterRows, register_row) == 0); }
UTEST(debugger, system_calls_changed) { CHECK(both_identities(kSyscallRows, syscall_row) == 0); }
UTEST(debugger, fork_clone_exec_events) { CHECK(both_identities(kEventRows, event_row) == 0); }
UTEST(debugger, group_stops) { CHECK(both_identities(kGroupRows, group_row) == 0); }
UTEST(debugger, kill_and_detach_in_every_stop) { CHECK(both_identities(kStopRows, stop_row) == 0); }
UTEST(debugger, breakpoint_in_two_threads) { CHECK(both_identities(kThreadRows, thread_row) == 0); }
UTEST(debugger, tracer_ends) { CHECK(both_identities(kTracerEndRows, tracer_end_row) == 0); }
UTEST(debugger, options) { CHECK(both_identities(kOptionRows, option_row) == 0); }
UTEST(debugger, hardware_watchpoints) {
    CHECK(both_identities(kWatchRows, watch_row) == 0);
    CHECK(both_identities(kDeleteRows, delete_row) == 0);
}
