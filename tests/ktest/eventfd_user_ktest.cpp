// eventfd from user mode: semaphore reads, the size and value checks, the
// largest count and the poll bits it gives.
#include <asm/ptrace.h>
#include <orvex/errno.h>
#include <orvex/fs.h>
#include <orvex/seq_file.h>
#include <orvex/ktest.h>
#include <orvex/string.h>

#include "user_program.h"

// Puts the assembly body in a read-only section between two global labels, name and name_end,
// whose addresses give ktest_user::run the bounds of the program. The extern "C" declarations keep
// the C++ names equal to the assembler's labels.
#define USER_PROG(name, body)                                                  \
    extern "C" const u32 name[], name##_end[];                                 \
    __asm__(".section .rodata.ktest_user, \"a\"\n.balign 4\n"                  \
            ".globl " #name "\n" #name ":\n" body                              \
            ".globl " #name "_end\n" #name "_end:\n.previous\n")

// Results from 0(31); 8-byte values at 512(31) (read) and 520(31) (written).
USER_PROG(prog_eventfd,
          "  li 3, 3\n  li 4, 0x801\n  li 0, 314\n  sc\n  mr 20, 3\n  stw 3, 0(31)\n"
          "  li 21, 4\n  addi 22, 31, 4\n"
          "1: mr 3, 20\n  addi 4, 31, 512\n  li 5, 8\n  li 0, 3\n  sc\n  stw 3, 0(22)\n  addi 22, 22, 4\n"
          "  addic. 21, 21, -1\n  bne 1b\n"
          "  li 9, -1\n  stw 9, 520(31)\n  stw 9, 524(31)\n"
          "  mr 3, 20\n  addi 4, 31, 520\n  li 5, 4\n  li 0, 4\n  sc\n  stw 3, 20(31)\n"
          "  mr 3, 20\n  addi 4, 31, 520\n  li 5, 8\n  li 0, 4\n  sc\n  stw 3, 24(31)\n"
          "  li 3, 0\n  li 4, 0x800\n  li 0, 314\n  sc\n  mr 23, 3\n"
          "  li 9, -2\n  stw 9, 524(31)\n"
          "  mr 3, 23\n  addi 4, 31, 520\n  li 5, 8\n  li 0, 4\n  sc\n  stw 3, 28(31)\n"
          "  li 9, 0\n  stw 9, 520(31)\n  li 9, 1\n  stw 9, 524(31)\n"
          "  mr 3, 23\n  addi 4, 31, 520\n  li 5, 8\n  li 0, 4\n  sc\n  stw 3, 32(31)\n"
          "  stw 23, 600(31)\n  li 9, 5\n  sth 9, 604(31)\n"
          "  addi 3, 31, 600\n  li 4, 1\n  li 5, 0\n  li 0, 167\n  sc\n  stw 3, 36(31)\n"
          "  li 3, 0\n  li 4, 2\n  li 0, 314\n  sc\n  stw 3, 40(31)\n"
          "  mr 3, 23\n  addi 4, 31, 512\n  li 5, 16\n  li 0, 3\n  sc\n  stw 3, 44(31)\n"
          "  mr 3, 20\n  li 0, 6\n  sc\n  mr 3, 23\n  li 0, 6\n  sc\n"
          "  trap\n");

// Word d[i] is what the program stored at 4*i(31). A system call that fails leaves the positive
// error number in r3, so the errors are compared without a minus sign.
KTEST(eventfd_user, semaphore_limits_and_poll) {
    u32* d = ktest_user::data();
    memset(d, 0, 4096);
    ktest_user::run(prog_eventfd, prog_eventfd_end);
    KT_CHECK((int)d[0] >= 0);
    KT_CHECK_EQ(d[1], 8u);  // three reads of 1
    KT_CHECK_EQ(d[2], 8u);
    KT_CHECK_EQ(d[3], 8u);
    // The semaphore started at 3 and each read took 1, so the fourth finds 0; the descriptor is
    // non-blocking (0x800), so it returns instead of sleeping.
    KT_CHECK_EQ(d[4], (u32)EAGAIN);
    KT_CHECK_EQ(d[5], (u32)EINVAL);  // 4-byte write
    KT_CHECK_EQ(d[6], (u32)EINVAL);  // the all-ones value
    // The second eventfd starts at 0 and takes 0xfffffffffffffffe: the high word at 520 is still
    // all ones from the refused write, and only the low word is changed to -2.
    KT_CHECK_EQ(d[7], 8u);           // the largest count
    KT_CHECK_EQ(d[8], (u32)EAGAIN);  // no room for one more
    KT_CHECK_EQ(d[9], 1u);
    const u8* b = (const u8*)d;
    // The poll record starts at byte 600: descriptor, requested events at 604, returned events at
    // 606. The program asks for 5 (readable and writable); at the largest count only the 1 comes
    // back.
    KT_CHECK_EQ((unsigned)(b[606] << 8 | b[607]), 0x1u);  // readable, not writable
    KT_CHECK_EQ(d[10], (u32)EINVAL);                      // unknown flag
    KT_CHECK_EQ(d[11], 8u);                               // a 16-byte read takes 8
    // The big-endian count from the 16-byte read, high word first: the refused write of 1 did not
    // change it.
    KT_CHECK_EQ(d[128], 0xffffffffu);
    KT_CHECK_EQ(d[129], 0xfffffffeu);
}

extern "C" long sys_eventfd2_entry(register_frame* regs);
extern "C" long sys_timerfd_create_entry(register_frame* regs);

// The descriptor-information lines of an eventfd and a timerfd.
KTEST(eventfd_user, fdinfo_lines) {
    // The handlers are called directly here, with their arguments in gpr[3] and gpr[4] as a system
    // call would pass them.
    register_frame regs{};
    regs.gpr[3] = 0x1234;
    regs.gpr[4] = 1;  // semaphore
    long efd = sys_eventfd2_entry(&regs);
    KT_ASSERT(efd >= 0);
    regs.gpr[3] = 1;
    regs.gpr[4] = 0;
    long tfd = sys_timerfd_create_entry(&regs);
    KT_ASSERT(tfd >= 0);
    static char buf[256];
    seq_file m{};
    m.sf_buf = buf;
    m.sf_size = sizeof(buf);
    file* f = fget((unsigned)efd);
    KT_ASSERT(f);
    f->ops->show_fdinfo(&m, f);
    fput(f);
    // The listing's length is in sf_count, so the text must be terminated before the string
    // functions see it.
    buf[m.sf_count] = 0;
    KT_CHECK(strstr(buf, "eventfd-count:             1234\n") != nullptr);
    KT_CHECK(strstr(buf, "eventfd-semaphore: 1\n") != nullptr);
    // Rewinds the buffer so that the timerfd's text replaces the eventfd's and can be compared
    // whole.
    m.sf_count = 0;
    f = fget((unsigned)tfd);
    KT_ASSERT(f);
    f->ops->show_fdinfo(&m, f);
    fput(f);
    buf[m.sf_count] = 0;
    // The timer was never set, so its times, ticks and flags are all zero.
    KT_CHECK(!strcmp(buf, "clockid: 1\nticks: 0\nsettime flags: 00\nit_value: (0, 0)\nit_interval: (0, 0)\n"));
    close_fd((unsigned)efd);
    close_fd((unsigned)tfd);
}
