// poll and select over a pipe from user mode: ready sets without waiting,
// negative and closed descriptors, a poll that sleeps until another
// process writes, select's result sets and its EBADF, and hang-up.
#include <orvex/errno.h>
#include <orvex/ktest.h>
#include <orvex/string.h>

#include "user_program.h"

#define USER_PROG(name, body)                                                  \
    extern "C" const u32 name[], name##_end[];                                 \
    __asm__(".section .rodata.ktest_user, \"a\"\n.balign 4\n"                  \
            ".globl " #name "\n" #name ":\n" body                              \
            ".globl " #name "_end\n" #name "_end:\n.previous\n")

// Records: 256: {r, POLLIN} {w, POLLOUT} {-1, POLLIN} {99, POLLIN};
// 320: {r, POLLIN}; 440: {r, POLLIN}.
USER_PROG(prog_poll_select,
          "  mr 3, 31\n  li 0, 42\n  sc\n"
          "  lwz 9, 0(31)\n  lwz 10, 4(31)\n"
          "  stw 9, 256(31)\n  li 11, 1\n  sth 11, 260(31)\n"
          "  stw 10, 264(31)\n  li 11, 4\n  sth 11, 268(31)\n"
          "  li 11, -1\n  stw 11, 272(31)\n  li 11, 1\n  sth 11, 276(31)\n"
          "  li 11, 99\n  stw 11, 280(31)\n  li 11, 1\n  sth 11, 284(31)\n"
          "  stw 9, 320(31)\n  li 11, 1\n  sth 11, 324(31)\n"
          "  stw 9, 440(31)\n  li 11, 1\n  sth 11, 444(31)\n"
          "  addi 3, 31, 256\n  li 4, 4\n  li 5, 0\n  li 0, 167\n  sc\n  stw 3, 16(31)\n"
          "  li 0, 2\n  sc\n  cmpwi 3, 0\n  bne 2f\n"
          "  li 20, 20\n1: li 0, 158\n  sc\n  addic. 20, 20, -1\n  bne 1b\n"
          "  lwz 3, 4(31)\n  addi 4, 31, 2048\n  li 5, 1\n  li 0, 4\n  sc\n"
          "  li 3, 0\n  li 0, 1\n  sc\n"
          "2: mr 25, 3\n"
          "  addi 3, 31, 320\n  li 4, 1\n  li 5, -1\n  li 0, 167\n  sc\n  stw 3, 20(31)\n"
          "  lwz 9, 0(31)\n  lwz 10, 4(31)\n  li 11, 1\n"
          "  slw 12, 11, 9\n  stw 12, 400(31)\n  slw 12, 11, 10\n  stw 12, 404(31)\n"
          "  li 12, 0\n  stw 12, 408(31)\n  stw 12, 412(31)\n"
          "  cmpw 9, 10\n  mr 3, 10\n  bgt 3f\n  b 4f\n3: mr 3, 9\n4: addi 3, 3, 1\n"
          "  addi 4, 31, 400\n  addi 5, 31, 404\n  li 6, 0\n  addi 7, 31, 408\n  li 0, 142\n  sc\n  stw 3, 24(31)\n"
          "  lis 12, 0x10\n  stw 12, 420(31)\n"
          "  li 3, 21\n  addi 4, 31, 420\n  li 5, 0\n  li 6, 0\n  addi 7, 31, 408\n  li 0, 142\n  sc\n  stw 3, 28(31)\n"
          "  mr 3, 25\n  addi 4, 31, 36\n  li 5, 0\n  li 6, 0\n  li 0, 114\n  sc\n  stw 3, 40(31)\n  stw 25, 44(31)\n"
          "  lwz 3, 4(31)\n  li 0, 6\n  sc\n"
          "  addi 3, 31, 440\n  li 4, 1\n  li 5, 0\n  li 0, 167\n  sc\n  stw 3, 32(31)\n"
          "  lwz 3, 0(31)\n  li 0, 6\n  sc\n"
          "  trap\n");

KTEST(poll_user, pipe_ready_sets) {
    u32* d = ktest_user::data();
    memset(d, 0, 4096);
    ktest_user::run(prog_poll_select, prog_poll_select_end);
    const u8* b = (const u8*)d;
    auto rev = [&](unsigned off) { return (unsigned)(b[off + 6] << 8 | b[off + 7]); };
    KT_CHECK_EQ(d[4], 2u);         // the write end and the closed descriptor
    KT_CHECK_EQ(rev(256), 0u);     // empty read end
    KT_CHECK_EQ(rev(264), 0x4u);   // POLLOUT only, as asked
    KT_CHECK_EQ(rev(272), 0u);     // negative descriptor
    KT_CHECK_EQ(rev(280), 0x20u);  // not open
    KT_CHECK_EQ(d[5], 1u);         // woken by the child's write
    KT_CHECK_EQ(rev(320), 0x1u);
    KT_CHECK_EQ(d[6], 2u);  // select: readable and writable
    KT_CHECK_EQ(d[100], 1u << d[0]);
    KT_CHECK_EQ(d[101], 1u << d[1]);
    KT_CHECK_EQ(d[7], (u32)EBADF);
    KT_CHECK_EQ(d[8], 1u);
    // The wait reaped the child (its exit closed its write end first).
    KT_CHECK((int)d[11] > 0);
    KT_CHECK_EQ(d[10], d[11]);
    KT_CHECK_EQ(d[9], 0u);
    KT_CHECK_EQ(rev(440), 0x11u);  // data left and the writer gone
}
