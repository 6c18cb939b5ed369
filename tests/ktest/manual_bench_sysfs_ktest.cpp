// Guest-instruction figures of sysfs from user mode, measured with the time
// base (12 instructions per tick in the console model): open + read +
// close of an attribute, a positional read of an open attribute (the value
// shown again each time), and a poll of an open attribute.
// Run by hand: ktest.py boot WIISIM BOOTPACK LOG manual_bench_sysfs
#include <orvex/ktest.h>
#include <orvex/printk.h>
#include <orvex/string.h>

#include "../../fs/sysfs/sysfs_ktest.h"
#include "user_program.h"

#define USER_PROG(name, body)                                                  \
    extern "C" const u32 name[], name##_end[];                                 \
    __asm__(".section .rodata.ktest_user, \"a\"\n.balign 4\n"                  \
            ".globl " #name "\n" #name ":\n" body                              \
            ".globl " #name "_end\n" #name "_end:\n.previous\n")

// The path is at 256(r31), the buffer at 1024(r31), the poll record at 128.
USER_PROG(bench_sysfs_open_read_close,
          "  li 20, 1000\n  mftb 21\n"
          "1: addi 3, 31, 256\n  li 4, 0\n  li 5, 0\n  li 0, 5\n  sc\n  mr 23, 3\n"
          "  mr 3, 23\n  addi 4, 31, 1024\n  li 5, 64\n  li 0, 3\n  sc\n  mr 24, 3\n"
          "  mr 3, 23\n  li 0, 6\n  sc\n  addic. 20, 20, -1\n  bne 1b\n"
          "  mftb 22\n  stw 21, 0(31)\n  stw 22, 4(31)\n  stw 24, 8(31)\n  trap\n");

USER_PROG(bench_sysfs_pread,
          "  addi 3, 31, 256\n  li 4, 0\n  li 5, 0\n  li 0, 5\n  sc\n  mr 23, 3\n"
          "  li 20, 1000\n  mftb 21\n"
          "1: mr 3, 23\n  addi 4, 31, 1024\n  li 5, 64\n  li 7, 0\n  li 8, 0\n  li 0, 179\n  sc\n  mr 24, 3\n"
          "  addic. 20, 20, -1\n  bne 1b\n"
          "  mftb 22\n  mr 3, 23\n  li 0, 6\n  sc\n  stw 21, 0(31)\n  stw 22, 4(31)\n  stw 24, 8(31)\n  trap\n");

USER_PROG(bench_sysfs_poll,
          "  addi 3, 31, 256\n  li 4, 0\n  li 5, 0\n  li 0, 5\n  sc\n  mr 23, 3\n"
          "  stw 23, 128(31)\n  li 9, 3\n  sth 9, 132(31)\n"
          "  li 20, 1000\n  mftb 21\n"
          "1: addi 3, 31, 128\n  li 4, 1\n  li 5, 0\n  li 0, 167\n  sc\n  mr 24, 3\n"
          "  addic. 20, 20, -1\n  bne 1b\n"
          "  mftb 22\n  mr 3, 23\n  li 0, 6\n  sc\n  stw 21, 0(31)\n  stw 22, 4(31)\n  stw 24, 8(31)\n  trap\n");

static unsigned long per_iteration(const u32* b, const u32* e, long* result) {
    u32* d = ktest_user::data();
    memset(d, 0, 4096);
    strcpy((char*)d + 256, "/sys/kernel/address_bits");
    ktest_user::run(b, e);
    *result = (long)(s32)d[2];
    return (unsigned long)(d[1] - d[0]) * 12 / 1000;
}

KTEST(manual_bench_sysfs, instructions) {
    KT_ASSERT(ktest_mount_sysfs());
    long r;
    unsigned long orc = per_iteration(bench_sysfs_open_read_close, bench_sysfs_open_read_close_end, &r);
    KT_CHECK_EQ(r, 3l);  // "32\n"
    unsigned long pread = per_iteration(bench_sysfs_pread, bench_sysfs_pread_end, &r);
    KT_CHECK_EQ(r, 3l);
    unsigned long poll = per_iteration(bench_sysfs_poll, bench_sysfs_poll_end, &r);
    KT_CHECK_EQ(r, 1l);
    printk(KERN_INFO "bench: sysfs open+read+close %lu, pread %lu, poll %lu instructions\n", orc, pread, poll);
}
