// Restartable sequences as a thread sees them: the registration rules, the
// ids published in the area, and critical sections aborted to their abort
// address by a signal or by preemption, with the signature word checked
// only when an abort is due.
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <stdlib.h>
#include <unistd.h>

#include "syscalls.h"
#include "utest.h"

extern "C" const char rseq_spin_start[], rseq_spin_abort[], rseq_bad_start[], rseq_bad_abort[], rseq_sys_start[],
    rseq_sys_abort[];
// Two sections that spin until they are aborted: the abort address returns
// to the caller.  The first has the signature 0x53053053 before its abort
// address, the second another word.
__asm__(".text\n.balign 4\n"
        ".globl rseq_spin_start\nrseq_spin_start:\n  b rseq_spin_start\n"
        "  .long 0x53053053\n"
        ".globl rseq_spin_abort\nrseq_spin_abort:\n  blr\n"
        ".globl rseq_bad_start\nrseq_bad_start:\n  b rseq_bad_start\n"
        "  .long 0x12345678\n"
        ".globl rseq_bad_abort\nrseq_bad_abort:\n  blr\n"
        // getpid inside a 12-byte section; the abort address returns too.
        ".globl rseq_sys_start\nrseq_sys_start:\n  li 0, 20\n  sc\n  nop\n  blr\n"
        "  .long 0x53053053\n"
        ".globl rseq_sys_abort\nrseq_sys_abort:\n  blr\n");

namespace {

constexpr unsigned kSig = 0x53053053;

struct alignas(64) area64 {
    unsigned start_cpu, current_cpu, cs_hi, cs_lo, flags, node, cid, pad;
    unsigned more[8];
};
struct alignas(32) cs_descriptor {
    unsigned version, flags;
    unsigned long long start, length, abort;
};

long rseq(void* area, unsigned len, int flags, unsigned sig) { return __sys_rseq(area, len, flags, sig); }

// Whether this boot checks sections strictly ("rseq_debug=1").
bool strict_mode() {
    char buf[512];
    return utest_read_file("/proc/cmdline", buf, sizeof(buf)) > 0 && strstr(buf, "rseq_debug=1") != nullptr;
}

volatile int alarms;  // counted by the handler
void on_alarm(int) { alarms = alarms + 1; }

// A timer signal every 2 ms.
void start_ticker() {
    struct sigaction sa{};
    sa.sa_handler = on_alarm;
    sigaction(SIGALRM, &sa, nullptr);
    long it[4] = {0, 2000, 0, 2000};
    __sys_setitimer(0, it, nullptr);
}
void stop_ticker() {
    long it[4] = {};
    __sys_setitimer(0, it, nullptr);
}

int exit_status(pid_t pid) {
    int st = -1;
    if (waitpid(pid, &st, 0) != pid) return -1;
    if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

}  // namespace

UTEST(rseq, registration_rules) {
    // Each registration in a child: a thread holds one at a time.
    static area64 a;
    char* base = (char*)&a;
    const struct {
        long offset;
        unsigned len;
        int flags;
        long want;
    } table[] = {
        {32, 32, 0, 0},       // a multiple of 32 but not of 64: kind 1
        {32, 33, 0, -22},     // longer areas need 64-byte alignment
        {0, 64, 0, 0},        // kind 2
        {0, 31, 0, -22},      // too short
        {0, 32, 2, 0},        // flag 2 registers as 0 does
        {0, 32, 3, -22},
        {0, 32, 4, -22},
        {4, 32, 0, -22},      // misaligned
    };
    for (auto& t : table) {
        pid_t p = fork();
        if (p == 0) _exit(rseq(base + t.offset, t.len, t.flags, kSig) == t.want ? 0 : 1);
        int st = exit_status(p);
        CHECK(st == 0);
        if (st) printf("# offset %ld len %u flags %d: expected %ld\n", t.offset, t.len, t.flags, t.want);
    }
    pid_t p = fork();
    if (p == 0) {
        if (rseq(&a, 32, 1, kSig) != -22) _exit(1);  // never registered
        if (rseq(&a, 32, 0, kSig) != 0) _exit(2);
        if (rseq(&a, 32, 0, kSig) != -16) _exit(3);  // identical again
        if (rseq(&a, 32, 0, kSig + 1) != -1) _exit(4);
        if (rseq(&a, 64, 0, kSig) != -22) _exit(5);
        if (rseq(&a, 32, 1, kSig + 1) != -1) _exit(6);
        if (rseq(&a, 32, 3, kSig) != -22) _exit(7);
        if (rseq((void*)0xafbfffe0, 64, 0, kSig) != -22) _exit(8);  // still registered: another area
        if (rseq(&a, 32, 1, kSig) != 0) _exit(9);
        if (rseq((void*)0xafc00000, 64, 0, kSig) != -14) _exit(10);  // beyond the top of user space
        _exit(0);
    }
    int st = exit_status(p);
    CHECK(st == 0);
    if (st) printf("# registration sequence ended %d\n", st);
}

UTEST(rseq, ids_published) {
    static area64 a;
    memset(&a, 0x5a, sizeof(a));
    REQUIRE(rseq(&a, 32, 0, kSig) == 0);
    // The return from the call itself published the ids.
    CHECK(a.start_cpu == 0 && a.current_cpu == 0 && a.node == 0 && a.cid == 0);
    CHECK(a.cs_hi == 0 && a.cs_lo == 0 && a.flags == 0);
    CHECK(a.pad == 0x5a5a5a5a);  // beyond the fields: untouched
    usleep(2000);
    CHECK(a.start_cpu == 0 && a.current_cpu == 0);
    REQUIRE(rseq(&a, 32, 1, kSig) == 0);
    CHECK(a.start_cpu == 0 && a.current_cpu == 0xffffffffu && a.node == 0 && a.cid == 0);
}

UTEST(rseq, signal_aborts_a_section) {
    static area64 a;
    REQUIRE(rseq(&a, 32, 0, kSig) == 0);
    static cs_descriptor d;
    d = {0, 0, (unsigned long)rseq_spin_start, 4, (unsigned long)rseq_spin_abort};
    // The section returns only through its abort address; a call during
    // which the handler ran was aborted for the signal.
    start_ticker();
    bool signalled = false;
    for (int i = 0; i < 100 && !signalled; i++) {
        int before = alarms;
        a.cs_lo = (unsigned)(unsigned long)&d;
        ((void (*)())rseq_spin_start)();
        CHECK(a.cs_lo == 0);
        signalled = alarms != before;
    }
    CHECK(signalled);
    // Outside the section the signal's update only clears the descriptor.
    a.cs_lo = (unsigned)(unsigned long)&d;
    for (int before = alarms; alarms == before;) __asm__ volatile("");
    stop_ticker();
    CHECK(a.cs_lo == 0);
}

UTEST(rseq, preemption_aborts_a_section) {
    // Version 1 is honoured, except in strict mode, where the abort it
    // would need ends the task.
    pid_t p = fork();
    if (p == 0) {
        static area64 a;
        if (rseq(&a, 32, 0, kSig) != 0) _exit(10);
        pid_t spinner = fork();
        if (spinner == 0)
            for (;;) __asm__ volatile("");
        static cs_descriptor d;
        d = {1, 0, (unsigned long)rseq_spin_start, 4, (unsigned long)rseq_spin_abort};
        a.cs_lo = (unsigned)(unsigned long)&d;
        ((void (*)())rseq_spin_start)();
        kill(spinner, SIGKILL);
        _exit(a.cs_lo == 0 ? 0 : 1);
    }
    int st = exit_status(p);
    CHECK(st == (strict_mode() ? 128 + SIGSEGV : 0));
    if (st != (strict_mode() ? 128 + SIGSEGV : 0)) printf("# ended %d\n", st);
}

UTEST(rseq, system_call_inside_a_section) {
    pid_t p = fork();
    if (p == 0) {
        static area64 a;
        if (rseq(&a, 32, 0, kSig) != 0) _exit(10);
        static cs_descriptor d;
        d = {0, 0, (unsigned long)rseq_sys_start, 12, (unsigned long)rseq_sys_abort};
        a.cs_lo = (unsigned)(unsigned long)&d;
        ((void (*)())rseq_sys_start)();
        _exit(0);
    }
    int st = exit_status(p);
    CHECK(st == (strict_mode() ? 128 + SIGSEGV : 0));
}

UTEST(rseq, exec_leaves_the_program_unregistered) {
    // The registration does not survive exec: the program started anew
    // (running only the case below) registers another signature at once.
    pid_t p = fork();
    if (p == 0) {
        static area64 a;
        if (rseq(&a, 32, 0, kSig) != 0) _exit(10);
        int null = open("/dev/null", O_WRONLY);
        if (null >= 0) dup2(null, 1);
        const char* argv[] = {utest_program_name(), "rseq.registers_in_a_fresh_program", nullptr};
        const char* envp[] = {nullptr};
        execve(utest_program_name(), (char* const*)argv, (char* const*)envp);
        _exit(11);
    }
    CHECK(exit_status(p) == 0);
}

UTEST(rseq, registers_in_a_fresh_program) {
    static area64 a;
    CHECK(rseq(&a, 32, 0, kSig + 7) == 0);
}

UTEST(rseq, bad_signature_only_when_an_abort_is_due) {
    pid_t p = fork();
    if (p == 0) {
        static area64 a;
        if (rseq(&a, 32, 0, kSig) != 0) _exit(10);
        static cs_descriptor d;
        d = {0, 0, (unsigned long)rseq_bad_start, 4, (unsigned long)rseq_bad_abort};
        // Outside the section nothing is checked.
        start_ticker();
        a.cs_lo = (unsigned)(unsigned long)&d;
        for (int before = alarms; alarms == before;) __asm__ volatile("");
        if (a.cs_lo != 0) _exit(11);
        a.cs_lo = (unsigned)(unsigned long)&d;
        ((void (*)())rseq_bad_start)();
        _exit(12);  // not reached: the abort is refused with SIGSEGV
    }
    CHECK(exit_status(p) == 128 + SIGSEGV);
}
