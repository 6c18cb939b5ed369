// A core dump under memory pressure, on the probes' boot: the case makes
// the out-of-memory killer act, whose reports the other suites' checks of
// the kernel log would take for faults.
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core_target.h"
#include "sockets.h"
#include "syscalls.h"
#include "utest.h"

// The out-of-memory killer's SIGKILL stops a stalled dump as a kill from
// user space does: the dumper, the process the killer picks first, ends
// killed by SIGKILL with no core reported, while a process the killer
// must spare takes memory until the dumper is gone.
UTEST(coredump_memory, memory_kill_ends_a_stalled_dump) {
    saved_core_pattern saved;
    REQUIRE(saved.ok);
    const char* dir = utest_scratch_dir();
    REQUIRE(dir && dir[0] == '/');
    int listener = listen_for_cores(dir, "core-oom.sock");
    REQUIRE(listener >= 0);
    int alive[2];  // the dumper holds the write end: its hang-up says the dumper is gone
    REQUIRE(pipe(alive) == 0);
    pid_t dumper = fork();
    if (dumper == 0) {
        close(alive[0]);
        utest_write_file("/proc/self/oom_score_adj", "1000");
        static volatile char bulk[8 << 20];  // what the killer takes back
        for (unsigned i = 0; i < sizeof(bulk); i += 4096) bulk[i] = 1;
        kill(getpid(), SIGABRT);
        _exit(3);
    }
    close(alive[1]);
    pollfd pf = {listener, POLLIN, 0};
    int conn = poll(&pf, 1, 3000) == 1 ? accept4(listener, nullptr, nullptr, 0) : -1;
    CHECK(conn >= 0);  // the dump has begun and stalls: nothing reads it
    usleep(300000);
    pid_t hog = fork();
    if (hog == 0) {
        utest_write_file("/proc/self/oom_score_adj", "-1000");
        for (int chunk = 0; chunk < 1024; chunk++) {
            long p = __sys_mmap(nullptr, 1 << 20, 3, 0x22 /* private anonymous */, -1, 0);
            if (p < 0 && p > -4096) _exit(2);
            for (long off = 0; off < (1 << 20); off += 4096) {
                ((volatile char*)p)[off] = 1;
                pollfd gone = {alive[0], POLLIN, 0};
                if (poll(&gone, 1, 0) == 1) _exit(0);
            }
        }
        _exit(1);  // all that memory, and the dumper still there
    }
    close(alive[0]);
    int st = 0, hog_st = 0;
    CHECK(waitpid(dumper, &st, 0) == dumper);
    CHECK(waitpid(hog, &hog_st, 0) == hog);
    if (st != SIGKILL || hog_st != 0) printf("# dumper status %#x, memory taker status %#x\n", st, hog_st);
    CHECK(st == SIGKILL);
    CHECK(hog_st == 0);
    if (conn >= 0) close(conn);
    close(listener);
    saved.restore();
}
