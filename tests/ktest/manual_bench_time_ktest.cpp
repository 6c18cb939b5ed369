// Guest-instruction figures of reading the clock from user mode, measured
// with the time base (12 instructions per tick in the console model):
// clock_gettime of the monotonic clock through the system call, the same
// reading computed in user mode from the VDSO time data page (the loads,
// the sequence checks, the time-base read and the scaling a VDSO clock
// routine does), and the overshoot of a 1 ms relative nanosleep in
// virtual time.
// Run by hand: ktest.py boot WIISIM BOOTPACK LOG manual_bench_time
#include <asm/time.h>
#include <orvex/ktest.h>
#include <orvex/mm_area.h>
#include <orvex/sched.h>
#include <orvex/uaccess.h>

#include "user_program.h"

int vdso_install_data_pages(mm_struct* mm, unsigned long address);

#define USER_PROG(name, body)                                                  \
    extern "C" const u32 name[], name##_end[];                                 \
    __asm__(".section .rodata.ktest_user, \"a\"\n.balign 4\n"                  \
            ".globl " #name "\n" #name ":\n" body                              \
            ".globl " #name "_end\n" #name "_end:\n.previous\n")

namespace {
constexpr unsigned long kVvar = 0x20000000;
constexpr unsigned kRounds = 1000;

// 1000 clock_gettime64 (403) calls on clock 1 into 64(r31).
USER_PROG(bench_time_syscall,
          "  li 20, 1000\n  mftb 21\n"
          "1: li 3, 1\n  addi 4, 31, 64\n  li 0, 403\n  sc\n"
          "  addic. 20, 20, -1\n  bne 1b\n"
          "  mftb 22\n  stw 21, 0(31)\n  stw 22, 4(31)\n  stw 3, 8(31)\n  trap\n");

// 1000 monotonic readings from the data page at 0x20000000: sequence
// (odd: retry), the time base (upper half read twice), cycles since the
// last update times mult added to the shifted nanoseconds of slot 1,
// shifted down, sequence again (the same instructions whatever the
// page holds); the last result goes to 16(r31).
USER_PROG(bench_time_vdso,
          "  lis 25, 0x2000\n  li 20, 1000\n  mftb 21\n"
          "1: lwz 5, 0(25)\n  andi. 0, 5, 1\n  bne 1b\n"
          "2: mftbu 7\n  mftb 8\n  mftbu 9\n  cmpw 7, 9\n  bne 2b\n"
          "  lwz 10, 8(25)\n  lwz 11, 12(25)\n  subfc 8, 11, 8\n  subfe 7, 10, 7\n"
          "  lwz 12, 24(25)\n  lwz 13, 28(25)\n"
          "  lwz 14, 52(25)\n  lwz 15, 56(25)\n  lwz 16, 60(25)\n"
          "  mullw 17, 8, 12\n  mulhwu 18, 8, 12\n  mullw 19, 7, 12\n  add 18, 18, 19\n"
          "  addc 16, 16, 17\n  adde 15, 15, 18\n"
          "  srw 16, 16, 13\n  subfic 23, 13, 32\n  slw 24, 15, 23\n  or 16, 16, 24\n  srw 15, 15, 13\n"
          "  lwz 26, 0(25)\n  cmpw 26, 5\n  bne 1b\n"
          "  addic. 20, 20, -1\n  bne 1b\n"
          "  mftb 22\n  stw 21, 0(31)\n  stw 22, 4(31)\n  stw 14, 16(31)\n  stw 15, 20(31)\n  stw 16, 24(31)\n"
          "  trap\n");

// Ten relative 1 ms sleeps (clock_nanosleep_time64, 407, monotonic) from
// the request at 128(r31); the time base around each goes to 256(r31)...
USER_PROG(bench_time_sleep,
          "  li 20, 10\n  addi 27, 31, 256\n"
          "1: mftb 21\n  li 3, 1\n  li 4, 0\n  addi 5, 31, 128\n  li 6, 0\n  li 0, 407\n  sc\n  mftb 22\n"
          "  stw 21, 0(27)\n  stw 22, 4(27)\n  stw 3, 8(27)\n  addi 27, 27, 12\n"
          "  addic. 20, 20, -1\n  bne 1b\n  trap\n");

unsigned long instructions_per_round(const u32* b, const u32* e) {
    ktest_user::run_in_address_space(b, e);
    u32 tb[2];
    if (copy_from_user(tb, user_ptr_from_addr<const void>(ktest_user::kData), sizeof(tb))) return 0;
    return (unsigned long)(tb[1] - tb[0]) * 12 / kRounds;
}
}  // namespace

KTEST(manual_bench_time, clock_reads_and_sleep_overshoot) {
    ktest_user::own_address_space space;
    KT_ASSERT(space.mm());
    down_write(&space.mm()->mmap_lock);
    int err = vdso_install_data_pages(space.mm(), kVvar);
    up_write(&space.mm()->mmap_lock);
    KT_ASSERT(err == 0);
    ktest_diag("clock_gettime(CLOCK_MONOTONIC) by system call: %lu instructions",
               instructions_per_round(bench_time_syscall, bench_time_syscall_end));
    ktest_diag("clock_gettime(CLOCK_MONOTONIC) from the VDSO data page: %lu instructions",
               instructions_per_round(bench_time_vdso, bench_time_vdso_end));
    u32 req[4] = {0, 0, 0, 1000000};  // 0 s, 1,000,000 ns
    KT_CHECK_EQ(copy_to_user(user_ptr_from_addr<void>(ktest_user::kData + 128), req, sizeof(req)), 0ul);
    ktest_user::run_in_address_space(bench_time_sleep, bench_time_sleep_end);
    u32 rec[30];
    KT_CHECK_EQ(copy_from_user(rec, user_ptr_from_addr<const void>(ktest_user::kData + 256), sizeof(rec)), 0ul);
    unsigned long lo = ~0ul, hi = 0, sum = 0;
    for (int i = 0; i < 10; i++) {
        KT_CHECK_EQ(rec[i * 3 + 2], 0u);
        unsigned long ns = (unsigned long)(rec[i * 3 + 1] - rec[i * 3]) * 1000 / tb_ticks_per_usec;
        unsigned long over = ns > 1000000 ? ns - 1000000 : 0;
        if (over < lo) lo = over;
        if (over > hi) hi = over;
        sum += over;
    }
    ktest_diag("1 ms nanosleep overshoot in virtual time: min %lu us, mean %lu us, max %lu us", lo / 1000,
               sum / 10000, hi / 1000);
}
