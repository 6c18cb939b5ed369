// signalfd from user mode: a blocked SIGUSR1 sent to the process is read
// as a record with its sender, polled as readable, and read only once.
#include <orvex/errno.h>
#include <orvex/ktest.h>
#include <orvex/string.h>

#include "user_program.h"

#define USER_PROG(name, body)                                                  \
    extern "C" const u32 name[], name##_end[];                                 \
    __asm__(".section .rodata.ktest_user, \"a\"\n.balign 4\n"                  \
            ".globl " #name "\n" #name ":\n" body                              \
            ".globl " #name "_end\n" #name "_end:\n.previous\n")

// The set {SIGUSR1} at 56(31); the record goes to 1024(31).
USER_PROG(prog_signalfd,
          "  li 9, 0x200\n  stw 9, 56(31)\n  li 9, 0\n  stw 9, 60(31)\n"
          "  li 3, 0\n  addi 4, 31, 56\n  li 5, 0\n  li 6, 8\n  li 0, 174\n  sc\n"
          "  li 3, -1\n  addi 4, 31, 56\n  li 5, 8\n  li 6, 0x800\n  li 0, 313\n  sc\n  mr 20, 3\n  stw 3, 0(31)\n"
          "  mr 3, 20\n  addi 4, 31, 1024\n  li 5, 200\n  li 0, 3\n  sc\n  stw 3, 4(31)\n"
          "  stw 20, 600(31)\n  li 9, 1\n  sth 9, 604(31)\n"
          "  addi 3, 31, 600\n  li 4, 1\n  li 5, 0\n  li 0, 167\n  sc\n  stw 3, 8(31)\n"
          "  li 0, 20\n  sc\n  stw 3, 12(31)\n"
          "  li 4, 10\n  li 0, 37\n  sc\n"
          "  addi 3, 31, 600\n  li 4, 1\n  li 5, 0\n  li 0, 167\n  sc\n  stw 3, 16(31)\n"
          "  mr 3, 20\n  addi 4, 31, 1024\n  li 5, 200\n  li 0, 3\n  sc\n  stw 3, 20(31)\n"
          "  mr 3, 20\n  addi 4, 31, 2048\n  li 5, 200\n  li 0, 3\n  sc\n  stw 3, 24(31)\n"
          "  li 3, -1\n  addi 4, 31, 56\n  li 5, 4\n  li 6, 0\n  li 0, 313\n  sc\n  stw 3, 28(31)\n"
          "  li 3, -1\n  addi 4, 31, 56\n  li 5, 8\n  li 6, 1\n  li 0, 313\n  sc\n  stw 3, 32(31)\n"
          "  mr 3, 20\n  addi 4, 31, 1024\n  li 5, 100\n  li 0, 3\n  sc\n  stw 3, 36(31)\n"
          "  mr 3, 20\n  li 0, 6\n  sc\n"
          "  trap\n");

KTEST(signalfd_user, blocked_signal_read_as_record) {
    u32* d = ktest_user::data();
    memset(d, 0, 4096);
    ktest_user::run(prog_signalfd, prog_signalfd_end);
    KT_CHECK((int)d[0] >= 0);
    KT_CHECK_EQ(d[1], (u32)EAGAIN);  // nothing queued
    KT_CHECK_EQ(d[2], 0u);           // not readable
    KT_CHECK_EQ(d[4], 1u);           // readable once sent
    KT_CHECK_EQ(d[5], 128u);         // one record of a 200-byte read
    KT_CHECK_EQ(d[256], 10u);        // SIGUSR1
    KT_CHECK_EQ(d[258], 0u);         // sent by a process
    KT_CHECK_EQ(d[259], d[3]);       // by this one
    KT_CHECK_EQ(d[6], (u32)EAGAIN);  // consumed
    KT_CHECK_EQ(d[7], (u32)EINVAL);  // mask size
    KT_CHECK_EQ(d[8], (u32)EINVAL);  // flags
    KT_CHECK_EQ(d[9], (u32)EINVAL);  // shorter than a record
}
