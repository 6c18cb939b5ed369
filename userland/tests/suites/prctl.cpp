// The process-control call's per-task and per-address-space settings from
// user mode: unaligned-access control, floating-point exception mode,
// endianness, the huge-page and write-execute policies, the saved
// auxiliary vector and the address-space bounds.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "syscalls.h"
#include "utest.h"

namespace {
long pc(long option, unsigned long a2 = 0, unsigned long a3 = 0, unsigned long a4 = 0, unsigned long a5 = 0) {
    return __sys_process_control(option, a2, a3, a4, a5);
}

// Runs fn in a child (the settings stay there); its exit status.
int in_child(int (*fn)()) {
    pid_t pid = fork();
    if (pid == 0) _exit(fn());
    int st;
    return pid > 0 && waitpid(pid, &st, 0) == pid && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}
}  // namespace

UTEST(prctl, unaligned_fp_exception_and_endian_settings) {
    unsigned v = 99;
    CHECK(pc(5, (unsigned long)&v) == 0 && v == 0);
    CHECK(pc(6, 2) == 0);
    CHECK(pc(5, (unsigned long)&v) == 0 && v == 2);
    CHECK(pc(6, 0) == 0);
    CHECK(pc(11, (unsigned long)&v) == 0 && v == 0);
    CHECK(pc(12, 3) == 0);
    CHECK(pc(11, (unsigned long)&v) == 0 && v == 3);
    CHECK(pc(12, 4) == -EINVAL);
    CHECK(pc(12, 0x80) == -EINVAL);
    CHECK(pc(12, 0) == 0);
    CHECK(pc(19, (unsigned long)&v) == 0 && v == 0);  // big-endian
    CHECK(pc(20, 1) == -EINVAL);
    CHECK(pc(11, 0xc0000000) == -EFAULT);
}

UTEST(prctl, huge_page_policy) {
    CHECK(pc(42) == 0);
    CHECK(pc(41, 1, 0x2) == 0);
    CHECK(pc(42) == 3);
    CHECK(pc(41, 1) == 0);
    CHECK(pc(42) == 1);
    CHECK(pc(41, 0) == 0);
    CHECK(pc(42) == 0);
    CHECK(pc(41, 0, 1) == -EINVAL);
    CHECK(pc(41, 1, 0x4) == -EINVAL);
    CHECK(pc(42, 1) == -EINVAL);
}

UTEST(prctl, write_execute_policy_can_only_be_repeated) {
    int r = in_child([]() -> int {
        if (pc(66) != 0) return 1;
        if (pc(65, 2) != -EINVAL || pc(65, 4) != -EINVAL) return 2;
        if (pc(65, 1) != 0 || pc(65, 1) != 0) return 3;
        if (pc(65, 3) != -EPERM || pc(65, 0) != -EPERM) return 4;
        return pc(66) == 1 ? 0 : 5;
    });
    CHECK(r == 0);
}

UTEST(prctl, auxiliary_vector_copy) {
    unsigned char buf[400];
    memset(buf, 0xee, sizeof(buf));
    CHECK(pc(0x41555856, (unsigned long)buf, 16) == 320);
    CHECK(buf[16] == 0xee);  // 16 bytes and no more
    CHECK(pc(0x41555856, (unsigned long)buf, sizeof(buf)) == 320);
    CHECK(buf[320] == 0xee);
    unsigned* w = (unsigned*)buf;
    bool pagesz = false;
    for (int i = 0; i + 1 < 80 && w[i]; i += 2) pagesz |= w[i] == 6 && w[i + 1] == 4096;
    CHECK(pagesz);  // AT_PAGESZ is there
    CHECK(pc(0x41555856, (unsigned long)buf, 16, 1) == -EINVAL);
}

UTEST(prctl, address_space_bounds) {
    if (geteuid() != 0) utest_skip("needs CAP_SYS_RESOURCE");
    int r = in_child([]() -> int {
        // The break may not go below the start of the break area.
        if (pc(35, 7, 0x1000) != -EINVAL) return 1;
        if (pc(35, 99, 0x10000000) != -EINVAL) return 2;
        if (pc(35, 1, 0x10000000, 0, 1) != -EINVAL) return 3;
        // The break where it is now is taken; a start of the break area
        // above the break is not.
        long brk = __sys_brk(0);
        if (brk <= 0) return 4;
        if (pc(35, 7, brk) != 0) return 5;
        if (pc(35, 6, brk + 0x10000) != -EINVAL) return 6;
        if (pc(35, 12, 0, 400) != -EINVAL) return 7;  // a vector longer than 320 bytes
        return 0;
    });
    CHECK(r == 0);
}
