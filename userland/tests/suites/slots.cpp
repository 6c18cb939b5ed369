// Every slot of the system-call table outside the absent ones answers from
// user mode: called with well-formed (zero, unless listed below) arguments,
// it never gives -ENOSYS, which only the absent slots answer.  Which slots
// are absent is the system's own list below, not what the table holds: a
// slot that lost its handler (or never got one) is caught here.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "syscalls.h"
#include "utest.h"

namespace {

struct slot_line {
    int number;
    const char* name;
    const char* handler;  // null for a slot left empty
};

#define SYSCALL(n, name, handler) {n, #name, #handler},
#define SYSCALL_NONE(n, name) {n, #name, nullptr},
const slot_line slot_lines[] = {
#include <asm/syscall_list.h>
};
#undef SYSCALL
#undef SYSCALL_NONE

constexpr int kSlots = (int)(sizeof(slot_lines) / sizeof(slot_lines[0]));

// The absent system calls: slots with no call behind them, and optional
// calls this system does not build.  Only these answer -ENOSYS.
struct slot_span {
    int first, last;
};
const slot_span absent_slots[] = {
    {17, 17}, {31, 32}, {35, 35}, {44, 44}, {51, 51}, {53, 53}, {56, 56}, {58, 58}, {86, 86}, {98, 98},
    {101, 101}, {110, 110}, {112, 113}, {123, 123}, {127, 127}, {130, 131}, {134, 135}, {137, 137}, {149, 149},
    {166, 166}, {168, 168}, {187, 188}, {198, 201}, {224, 225}, {235, 235}, {255, 255}, {257, 267}, {278, 279},
    {301, 301}, {310, 310}, {319, 319}, {323, 324}, {354, 354}, {361, 361}, {363, 364}, {366, 377}, {382, 382},
    {384, 386}, {389, 392}, {415, 415}, {418, 419}, {425, 427}, {443, 447}, {450, 450}, {453, 453}, {459, 462},
    {471, 471},
};

bool slot_absent(int n) {
    for (const slot_span& a : absent_slots)
        if (n >= a.first && n <= a.last) return true;
    return false;
}

// Calls whose zero arguments pick a sub-command that does not exist give
// the arguments of one that does.
struct slot_args {
    const char* name;
    long a[6];
};
const slot_args special_args[] = {
    {"ipc", {1, 0, 0, 0, 0, 0}},  // semop on an id that does not exist
};

long raw_call(long n, const long* a) {
    register long r0 asm("r0") = n;
    register long r3 asm("r3") = a[0];
    register long r4 asm("r4") = a[1];
    register long r5 asm("r5") = a[2];
    register long r6 asm("r6") = a[3];
    register long r7 asm("r7") = a[4];
    register long r8 asm("r8") = a[5];
    asm volatile("sc\n\tbns+ 1f\n\tneg 3, 3\n1:"
                 : "+r"(r0), "+r"(r3), "+r"(r4), "+r"(r5), "+r"(r6), "+r"(r7), "+r"(r8)
                 :
                 : "r9", "r10", "r11", "r12", "cr0", "ctr", "xer", "memory");
    return r3;
}

[[noreturn]] void raw_exit() {
    const long zero[6] = {};
    for (;;) raw_call(1, zero);
}

constexpr int kResultFd = 200;
constexpr int kWaitMs = 100;

enum class answer { value, ended, blocked };

// Runs the slot in a child of its own session, with a scratch file on its
// standard descriptors and private host names and IPC objects, so that
// whatever the call does stays with the child.  A call that ends the child,
// or still waits after a while, has answered too.
answer run_slot(const slot_line& s, int scratch, long* result) {
    long args[6] = {};
    for (const slot_args& sp : special_args)
        if (!strcmp(sp.name, s.name)) memcpy(args, sp.a, sizeof(args));
    int p[2];
    if (pipe(p) < 0) return answer::ended;
    pid_t pid = fork();
    if (pid == 0) {
        setsid();
        __sys_unshare(0x04000000 | 0x08000000);  // new UTS and IPC namespaces
        dup2(p[1], kResultFd);
        for (int fd = 0; fd < 3; fd++) dup2(scratch, fd);
        for (int fd = 3; fd < kResultFd; fd++) close(fd);
        long r = raw_call(s.number, args);
        const long out[6] = {kResultFd, (long)&r, sizeof(r), 0, 0, 0};
        raw_call(4, out);
        raw_exit();
    }
    close(p[1]);
    answer a = answer::ended;
    pollfd pf = {p[0], POLLIN, 0};
    if (poll(&pf, 1, kWaitMs) == 1) {
        if (read(p[0], result, sizeof(*result)) == (long)sizeof(*result)) a = answer::value;
    } else {
        a = answer::blocked;
    }
    kill(-pid, SIGKILL);
    kill(pid, SIGKILL);
    int st;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR)
        ;
    close(p[0]);
    return a;
}

void check_slots(int first, int last) {
    const char* dir = utest_scratch_dir();
    REQUIRE(dir);
    char path[96];
    snprintf(path, sizeof(path), "%s/slot-scratch", dir);
    signal(SIGPIPE, SIG_IGN);
    int checked = 0, blocked = 0, ended = 0;
    for (int i = first; i <= last && i < kSlots; i++) {
        const slot_line& s = slot_lines[i];
        REQUIRE(s.number == i);
        bool absent = slot_absent(i);
        int scratch = open(path, O_RDWR | O_CREAT | O_TRUNC, 0600);
        REQUIRE(scratch >= 0);
        long r = 0;
        answer a = run_slot(s, scratch, &r);
        close(scratch);
        checked++;
        if (a == answer::blocked) blocked++;
        if (a == answer::ended) ended++;
        if (!absent && a == answer::value && r == -ENOSYS) {
            printf("# slot %d (%s, %s) answers -ENOSYS\n", s.number, s.name, s.handler ? s.handler : "empty");
            CHECK(!"a present slot answers -ENOSYS");
        }
        if (absent && (a != answer::value || r != -ENOSYS)) {
            printf("# absent slot %d (%s) answers %ld\n", s.number, s.name, a == answer::value ? r : 0L);
            CHECK(!"an absent slot does something");
        }
    }
    printf("# slots %d-%d: %d with handlers called, %d still waiting, %d ended the caller\n", first, last, checked,
           blocked, ended);
    CHECK(checked > 0);
}

}  // namespace

// The list and the table agree on the number of slots.
UTEST(slots, list_covers_the_table) { CHECK(kSlots == 472); }

UTEST(slots, built_slots_0_to_99_answer) { check_slots(0, 99); }
UTEST(slots, built_slots_100_to_199_answer) { check_slots(100, 199); }
UTEST(slots, built_slots_200_to_299_answer) { check_slots(200, 299); }
UTEST(slots, built_slots_300_to_399_answer) { check_slots(300, 399); }
UTEST(slots, built_slots_400_to_471_answer) { check_slots(400, 471); }
