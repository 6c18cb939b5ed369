// Guest-instruction figures of restartable sequences: a getppid round trip
// without and with a registered area (the registration adds the update on
// the way back after every switch, and the test of its event byte on every
// return).  Measured with the time base, 12 instructions a tick.
// Run by hand: ktest.py boot WIISIM BOOTPACK LOG manual_bench_rseq
#include <orvex/ktest.h>
#include <orvex/string.h>

#include "user_program.h"

#define USER_PROG(name, body)                                                  \
    extern "C" const u32 name[], name##_end[];                                 \
    __asm__(".section .rodata.ktest_user, \"a\"\n.balign 4\n"                  \
            ".globl " #name "\n" #name ":\n" body                              \
            ".globl " #name "_end\n" #name "_end:\n.previous\n")

// 1000 getppid calls to warm up, 1000 measured, then the same after registering a 32-byte area at
// 512(31); the four time-base readings at 0, 4, 8 and 12.
USER_PROG(bench_rseq_getppid,
          "  li 20, 1000\n"
          "0: li 0, 64\n  sc\n  addic. 20, 20, -1\n  bne 0b\n"
          "  li 20, 1000\n  mftb 21\n"
          "1: li 0, 64\n  sc\n  addic. 20, 20, -1\n  bne 1b\n"
          "  mftb 22\n  stw 21, 0(31)\n  stw 22, 4(31)\n"
          "  addi 3, 31, 512\n  li 4, 32\n  li 5, 0\n  lis 6, 0x5305\n  ori 6, 6, 0x3053\n  li 0, 387\n  sc\n"
          "  stw 3, 16(31)\n"
          "  li 20, 1000\n  mftb 21\n"
          "2: li 0, 64\n  sc\n  addic. 20, 20, -1\n  bne 2b\n"
          "  mftb 22\n  stw 21, 8(31)\n  stw 22, 12(31)\n  trap\n");

KTEST(manual_bench_rseq, instructions) {
    u32* d = ktest_user::data();
    memset(d, 0, 1024);
    ktest_user::run(bench_rseq_getppid, bench_rseq_getppid_end);
    ktest_diag("getppid without a registration: %lu instructions", (unsigned long)(d[1] - d[0]) * 12 / 1000);
    ktest_diag("getppid with a registered area: %lu instructions (registration %d)",
               (unsigned long)(d[3] - d[2]) * 12 / 1000, (int)d[4]);
}
