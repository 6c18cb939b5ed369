// Pipes from user mode: the pipe2 flag checks, merging of short writes,
// the size commands, the byte count, EPIPE with SIGPIPE on a closed read
// end, a writer that blocks on a full pipe until the reader drains it, and
// a two-process ping-pong.
#include <orvex/errno.h>
#include <orvex/fs.h>
#include <orvex/poll.h>
#include <orvex/ktest.h>
#include <orvex/string.h>

#include "user_program.h"

#define USER_PROG(name, body)                                                  \
    extern "C" const u32 name[], name##_end[];                                 \
    __asm__(".section .rodata.ktest_user, \"a\"\n.balign 4\n"                  \
            ".globl " #name "\n" #name ":\n" body                              \
            ".globl " #name "_end\n" #name "_end:\n.previous\n")

USER_PROG(prog_pipe_basics,
          "  addi 3, 31, 8\n  li 4, 0x80\n  li 0, 317\n  sc\n  stw 3, 0(31)\n"
          "  addi 3, 31, 8\n  li 4, 1\n  li 0, 317\n  sc\n  stw 3, 4(31)\n"
          "  addi 3, 31, 8\n  li 0, 42\n  sc\n  stw 3, 52(31)\n"
          "  lwz 3, 12(31)\n  addi 4, 31, 2048\n  li 5, 100\n  li 0, 4\n  sc\n  stw 3, 16(31)\n"
          "  lwz 3, 12(31)\n  addi 4, 31, 2048\n  li 5, 100\n  li 0, 4\n  sc\n  stw 3, 20(31)\n"
          "  lwz 3, 8(31)\n  addi 4, 31, 2048\n  li 5, 2048\n  li 0, 3\n  sc\n  stw 3, 24(31)\n"
          "  lwz 3, 12(31)\n  li 4, 1031\n  li 5, 5000\n  li 0, 55\n  sc\n  stw 3, 28(31)\n"
          "  lwz 3, 8(31)\n  li 4, 1032\n  li 0, 55\n  sc\n  stw 3, 32(31)\n"
          "  lwz 3, 12(31)\n  addi 4, 31, 2048\n  li 5, 5\n  li 0, 4\n  sc\n"
          "  lwz 3, 8(31)\n  lis 4, 0x4004\n  ori 4, 4, 0x667f\n  addi 5, 31, 40\n  li 0, 54\n  sc\n  stw 3, 36(31)\n"
          "  li 9, 0x1000\n  stw 9, 56(31)\n  li 9, 0\n  stw 9, 60(31)\n"
          "  li 3, 0\n  addi 4, 31, 56\n  li 5, 0\n  li 6, 8\n  li 0, 174\n  sc\n"
          "  lwz 3, 8(31)\n  li 0, 6\n  sc\n"
          "  lwz 3, 12(31)\n  addi 4, 31, 2048\n  li 5, 1\n  li 0, 4\n  sc\n  stw 3, 44(31)\n"
          "  addi 3, 31, 48\n  li 4, 8\n  li 0, 175\n  sc\n"
          "  lwz 3, 12(31)\n  li 0, 6\n  sc\n"
          "  trap\n");

KTEST(pipe_user, flags_merging_sizes_and_epipe) {
    u32* d = ktest_user::data();
    memset(d, 0, 4096);
    ktest_user::run(prog_pipe_basics, prog_pipe_basics_end);
    KT_CHECK_EQ(d[0], 65u);  // notification pipes: ENOPKG
    KT_CHECK_EQ(d[1], (u32)EINVAL);
    KT_CHECK_EQ(d[13], 0u);
    KT_CHECK(d[2] != d[3]);
    KT_CHECK_EQ(d[4], 100u);
    KT_CHECK_EQ(d[5], 100u);
    KT_CHECK_EQ(d[6], 200u);  // both writes in one buffer
    KT_CHECK_EQ(d[7], 8192u);
    KT_CHECK_EQ(d[8], 8192u);
    KT_CHECK_EQ(d[9], 0u);
    KT_CHECK_EQ(d[10], 5u);
    KT_CHECK_EQ(d[11], (u32)EPIPE);
    KT_CHECK(d[12] & 0x1000);  // SIGPIPE pending
}

// The child fills the pipe (20 pages into 16 slots) and blocks; the parent
// waits until 64 KiB are queued, drains all 80 KiB, then plays 10000
// one-byte round trips.  The time base around the round trips gives the
// cost of one (12 instructions per tick).
USER_PROG(prog_pipe_pingpong,
          "  addi 3, 31, 64\n  li 0, 42\n  sc\n"
          "  addi 3, 31, 72\n  li 0, 42\n  sc\n"
          "  li 0, 2\n  sc\n"
          "  cmpwi 3, 0\n  bne 5f\n"
          // child
          "  li 20, 20\n"
          "1: lwz 3, 68(31)\n  mr 4, 31\n  li 5, 4096\n  li 0, 4\n  sc\n  addic. 20, 20, -1\n  bne 1b\n"
          "  li 20, 10000\n"
          "2: lwz 3, 72(31)\n  addi 4, 31, 3000\n  li 5, 1\n  li 0, 3\n  sc\n"
          "  lwz 3, 68(31)\n  addi 4, 31, 3000\n  li 5, 1\n  li 0, 4\n  sc\n"
          "  addic. 20, 20, -1\n  bne 2b\n"
          "  li 3, 0\n  li 0, 1\n  sc\n"
          // parent: wait for a full pipe
          "5: mr 25, 3\n  stw 3, 124(31)\n"
          "6: lwz 3, 64(31)\n  lis 4, 0x4004\n  ori 4, 4, 0x667f\n  addi 5, 31, 100\n  li 0, 54\n  sc\n"
          "  lwz 9, 100(31)\n  lis 10, 1\n  cmpw 9, 10\n  beq 7f\n"
          "  li 0, 158\n  sc\n  b 6b\n"
          "7: li 21, 0\n"
          "8: lwz 3, 64(31)\n  addi 4, 31, 2048\n  li 5, 2048\n  li 0, 3\n  sc\n"
          "  cmpwi 3, 0\n  ble 9f\n  add 21, 21, 3\n"
          "  lis 10, 1\n  ori 10, 10, 0x4000\n  cmpw 21, 10\n  blt 8b\n"
          "9: stw 21, 104(31)\n"
          "  li 20, 10000\n  li 22, 0\n  mftb 23\n"
          "10: lwz 3, 76(31)\n  addi 4, 31, 3004\n  li 5, 1\n  li 0, 4\n  sc\n"
          "  lwz 3, 64(31)\n  addi 4, 31, 3008\n  li 5, 1\n  li 0, 3\n  sc\n"
          "  cmpwi 3, 1\n  bne 11f\n  addi 22, 22, 1\n"
          "11: addic. 20, 20, -1\n  bne 10b\n"
          "  mftb 24\n  stw 22, 108(31)\n  subf 24, 23, 24\n  stw 24, 112(31)\n"
          "  mr 3, 25\n  addi 4, 31, 116\n  li 5, 0\n  li 6, 0\n  li 0, 114\n  sc\n  stw 3, 120(31)\n"
          "  trap\n");

KTEST(pipe_user, blocked_writer_and_ping_pong) {
    u32* d = ktest_user::data();
    memset(d, 0, 4096);
    ktest_user::run(prog_pipe_pingpong, prog_pipe_pingpong_end);
    KT_CHECK_EQ(d[25], 65536u);  // the pipe was full: the writer waited
    KT_CHECK_EQ(d[26], 81920u);  // and went on once drained
    KT_CHECK_EQ(d[27], 10000u);  // round trips without loss
    KT_CHECK_EQ(d[30], d[31]);   // the child reaped
    KT_CHECK_EQ(d[29], 0u);      // with status 0
    ktest_diag("pipe round trip: %u instructions", d[28] * 12 / 10000);
}

// A FIFO in the root file system: a non-blocking reader opens at once, a
// non-blocking writer without a reader is refused with ENXIO, data passes
// from the writer to the reader, and a read-write open never waits.
KTEST(pipe_user, fifo_opens_and_data) {
    path parent;
    dentry* d = kernel_path_create_start(AT_FDCWD, "/fifo1", &parent, 0);
    KT_ASSERT(!IS_ERR(d));
    KT_CHECK_EQ(vfs_mknod(mnt_idmap_of(parent.mnt), parent.dentry->d_inode_ref, d, S_IFIFO | 0666, 0), 0);
    path_create_done(&parent, d);
    file* w0 = filp_open("/fifo1", O_WRONLY | O_NONBLOCK, 0);
    KT_CHECK_EQ(PTR_ERR(w0), (long)-ENXIO);
    file* r = filp_open("/fifo1", O_RDONLY | O_NONBLOCK, 0);
    KT_ASSERT(!IS_ERR(r));
    KT_CHECK_EQ(r->ops->poll(r, nullptr) & POLLHUP, 0u);  // no writer came yet
    file* w = filp_open("/fifo1", O_WRONLY | O_NONBLOCK, 0);
    KT_ASSERT(!IS_ERR(w));
    s64 pos = 0;
    KT_CHECK_EQ(kernel_write(w, "hello", 5, &pos), 5l);
    char buf[16] = {};
    pos = 0;
    KT_CHECK_EQ(kernel_read(r, buf, sizeof(buf), &pos), 5l);
    KT_CHECK(!memcmp(buf, "hello", 5));
    fput(w);
    fput_flush_delayed();
    KT_CHECK(r->ops->poll(r, nullptr) & POLLHUP);  // the writer came and went
    file* rw = filp_open("/fifo1", O_RDWR, 0);
    KT_ASSERT(!IS_ERR(rw));
    fput(rw);
    fput(r);
}
