// Guest-instruction figures (time base x 12) of system-call confinement and
// control groups: getpid without a filter, with a filter the allow cache
// answers, with 1 and 8 filters that run, per converted classic
// instruction; a process moved between two cgroups; freezing 10 spinners.
// Run by hand: wiisim --cmdline "-- /test/manual_bench_confine" --initrd ...
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "syscalls.h"
#include "utest.h"

namespace {

// Reads the time base. Being unsigned, the difference of two readings stays right when the counter
// wraps once between them.
unsigned long tb() {
    unsigned long v;
    asm volatile("mftb %0" : "=r"(v));
    return v;
}

struct insn {
    unsigned short code;
    unsigned char jt, jf;
    unsigned k;
};
// pad fills the gap after the 16-bit length, so that the pointer sits at the aligned offset the
// kernel reads it from.
struct prog {
    unsigned short len, pad;
    const insn* filter;
};

long install(const insn* code, unsigned n) {
    prog p{(unsigned short)n, 0, code};
    return __sys_seccomp(1, 0, &p);
}

// The average of 1000 calls in instructions, loop overhead included: 5000 ticks would give 5000 *
// 12 / 1000 = 60.
unsigned long getpid_cost() {
    unsigned long t0 = tb();
    for (int i = 0; i < 1000; i++) __sys_getpid();
    return (tb() - t0) * 12 / 1000;
}

// In a child: the cost after installing `filters` copies of the program.
void child_figure(const char* what, const insn* code, unsigned n, int filters) {
    pid_t pid = fork();
    // An installed filter can't be removed, so each figure gets a child of its own and the parent
    // stays unfiltered for the next one.
    if (pid == 0) {
        // PR_SET_NO_NEW_PRIVS, which an unprivileged process needs before it may install a filter.
        __sys_process_control(38, 1, 0, 0, 0);
        for (int i = 0; i < filters; i++) install(code, n);
        printf("# bench %s: %lu\n", what, getpid_cost());
        _exit(0);
    }
    waitpid(pid, nullptr, 0);
}

insn long_filter[102];

}  // namespace

UTEST(manual_bench_confine, seccomp_getpid) {
    printf("# bench getpid, no filter: %lu\n", getpid_cost());
    // Loads only the call number (offset 0) and allows on both branches, so the verdict for a
    // number never changes.
    const insn cached[] = {{0x20, 0, 0, 0}, {0x15, 0, 1, 20}, {0x06, 0, 0, 0x7fff0000u}, {0x06, 0, 0, 0x7fff0000u}};
    child_figure("getpid, cached number-only filter", cached, 4, 1);
    // Offset 16 lies in the first argument, so the number alone doesn't settle the verdict. A word
    // other than 12345 takes jf 1, over the errno return to the allow.
    const insn runs[] = {{0x20, 0, 0, 16}, {0x15, 0, 1, 12345}, {0x06, 0, 0, 0x00050001u}, {0x06, 0, 0, 0x7fff0000u}};
    child_figure("getpid, 1 filter that runs", runs, 4, 1);
    child_figure("getpid, 8 filters that run", runs, 4, 8);
    // 100 more classic instructions in one filter: the cost of each.
    long_filter[0] = {0x20, 0, 0, 16};
    for (int i = 1; i <= 100; i++) long_filter[i] = {0x04, 0, 0, 1};
    long_filter[101] = {0x06, 0, 0, 0x7fff0000u};
    // Executes all 102 instructions, against 3 of the 4 in the one-filter case.
    child_figure("getpid, 1 filter of 102 instructions", long_filter, 102, 1);
}

UTEST(manual_bench_confine, cgroup_move_and_freeze) {
    mkdir("/tmp", 0755);
    mkdir("/tmp/cgb", 0755);
    if (mount("none", "/tmp/cgb", "cgroup2", 0, nullptr)) utest_skip("no cgroup2");
    mkdir("/tmp/cgb/x", 0755);
    mkdir("/tmp/cgb/y", 0755);
    pid_t pid = fork();
    if (pid == 0) {
        pause();
        _exit(0);
    }
    char buf[16];
    int len = snprintf(buf, sizeof(buf), "%d", pid);
    int fx = open("/tmp/cgb/x/cgroup.procs", O_WRONLY), fy = open("/tmp/cgb/y/cgroup.procs", O_WRONLY);
    unsigned long t0 = tb();
    for (int i = 0; i < 50; i++) {
        write(fx, buf, len);
        write(fy, buf, len);
    }
    // 50 rounds of two moves each make the 100.
    printf("# bench cgroup move of a process: %lu\n", (tb() - t0) * 12 / 100);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    pid_t kids[10];
    for (pid_t& k : kids) {
        k = fork();
        if (k == 0) {
            // volatile keeps the compiler from dropping the loop.
            volatile unsigned long n = 0;
            for (;;) n = n + 1;
        }
        len = snprintf(buf, sizeof(buf), "%d", k);
        write(fx, buf, len);
    }
    int ff = open("/tmp/cgb/x/cgroup.freeze", O_WRONLY);
    char ev[64];
    timespec a, b;
    clock_gettime(CLOCK_MONOTONIC, &a);
    write(ff, "1", 1);
    // The write only requests the freeze; "frozen 1" appears once all ten have stopped, so the
    // time includes this polling.
    for (;;) {
        if (utest_read_file("/tmp/cgb/x/cgroup.events", ev, sizeof(ev)) > 0 && strstr(ev, "frozen 1")) break;
    }
    clock_gettime(CLOCK_MONOTONIC, &b);
    printf("# bench freezing 10 spinners: %ld us\n",
           (long)((b.tv_sec - a.tv_sec) * 1000000 + (b.tv_nsec - a.tv_nsec) / 1000));
    // Thawed first, so that the kills and waits don't act on frozen processes.
    write(ff, "0", 1);
    for (pid_t k : kids) {
        kill(k, SIGKILL);
        waitpid(k, nullptr, 0);
    }
}
