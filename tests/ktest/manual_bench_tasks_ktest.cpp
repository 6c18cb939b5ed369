// Guest-instruction figures of the process paths, measured from user mode
// with the time base (the console model runs 12 instructions per tick):
// a getpid round trip, fork + exit + wait of a small process, and a
// signal delivered to a handler that returns through sigreturn.
// Run by hand: ktest.py boot WIISIM BOOTPACK LOG manual_bench_tasks
#include <orvex/ktest.h>
#include <orvex/string.h>

#include "user_program.h"

#define USER_PROG(name, body)                                                  \
    extern "C" const u32 name[], name##_end[];                                 \
    __asm__(".section .rodata.ktest_user, \"a\"\n.balign 4\n"                  \
            ".globl " #name "\n" #name ":\n" body                              \
            ".globl " #name "_end\n" #name "_end:\n.previous\n")

// r20 counts down from 1000; the time base before and after at 0 and 4.
USER_PROG(bench_getpid,
          "  li 20, 1000\n  mftb 21\n"
          "1: li 0, 20\n  sc\n  addic. 20, 20, -1\n  bne 1b\n"
          "  mftb 22\n  stw 21, 0(31)\n  stw 22, 4(31)\n  trap\n");

USER_PROG(bench_fork,
          "  li 20, 100\n  mftb 21\n"
          "1: li 0, 2\n  sc\n  cmpwi 3, 0\n  bne 2f\n  li 3, 0\n  li 0, 1\n  sc\n"
          "2: li 3, -1\n  li 4, 0\n  li 5, 0\n  li 6, 0\n  li 0, 114\n  sc\n"
          "  addic. 20, 20, -1\n  bne 1b\n"
          "  mftb 22\n  stw 21, 0(31)\n  stw 22, 4(31)\n  trap\n");

USER_PROG(bench_signal,
          "  bl 1f\n  blr\n"
          "1: mflr 9\n  stw 9, 200(31)\n  li 8, 4\n  stw 8, 204(31)\n  li 8, 0\n"
          "  stw 8, 208(31)\n  stw 8, 212(31)\n  stw 8, 216(31)\n"
          "  li 3, 10\n  addi 4, 31, 200\n  li 5, 0\n  li 6, 8\n  li 0, 173\n  sc\n"
          "  li 0, 20\n  sc\n  mr 23, 3\n"
          "  li 20, 200\n  mftb 21\n"
          "2: mr 3, 23\n  li 4, 10\n  li 0, 37\n  sc\n  addic. 20, 20, -1\n  bne 2b\n"
          "  mftb 22\n  stw 21, 0(31)\n  stw 22, 4(31)\n  trap\n");

static unsigned long per_iteration(const u32* b, const u32* e, unsigned n) {
    u32* d = ktest_user::data();
    memset(d, 0, 256);
    ktest_user::run(b, e);
    return (unsigned long)(d[1] - d[0]) * 12 / n;
}

KTEST(manual_bench_tasks, instructions) {
    ktest_diag("getpid round trip: %lu instructions", per_iteration(bench_getpid, bench_getpid_end, 1000));
    ktest_diag("fork + exit + wait: %lu instructions", per_iteration(bench_fork, bench_fork_end, 100));
    ktest_diag("kill + handler + sigreturn: %lu instructions", per_iteration(bench_signal, bench_signal_end, 200));
}
