// Guest-instruction figures of System V IPC, measured from user mode with
// the time base (the console model runs 12 instructions per tick and the
// time base counts 60.75 million ticks a second): a 64-byte msgsnd/msgrcv
// round trip between two processes, an uncontended semop P and V pair,
// shmat + touching 16 pages + shmdt of a 64 KiB segment, and the rate of a
// stream of 8192-byte messages from one process to another.
// Run by hand: ktest.py boot WIISIM BOOTPACK LOG manual_bench_ipc
#include <orvex/ktest.h>
#include <orvex/uaccess.h>

#include "user_program.h"

#define USER_PROG(name, body)                                                  \
    extern "C" const u32 name[], name##_end[];                                 \
    __asm__(".section .rodata.ktest_user, \"a\"\n.balign 4\n"                  \
            ".globl " #name "\n" #name ":\n" body                              \
            ".globl " #name "_end\n" #name "_end:\n.previous\n")

// 200 round trips: the parent sends type 1 and waits for type 2, the child
// answers each.
USER_PROG(bench_msg_round_trip,
          "  li 3, 0\n  li 4, 0x380\n  li 0, 399\n  sc\n  mr 23, 3\n"
          "  li 0, 2\n  sc\n  cmpwi 3, 0\n  bne 3f\n"
          "  li 20, 200\n"
          "1: mr 3, 23\n  addi 4, 31, 256\n  li 5, 64\n  li 6, 1\n  li 7, 0\n  li 0, 401\n  sc\n"
          "  li 9, 2\n  stw 9, 256(31)\n"
          "  mr 3, 23\n  addi 4, 31, 256\n  li 5, 64\n  li 6, 0\n  li 0, 400\n  sc\n"
          "  addic. 20, 20, -1\n  bne 1b\n"
          "  li 3, 0\n  li 0, 1\n  sc\n"
          "3: li 20, 200\n  mftb 21\n"
          "4: li 9, 1\n  stw 9, 512(31)\n"
          "  mr 3, 23\n  addi 4, 31, 512\n  li 5, 64\n  li 6, 0\n  li 0, 400\n  sc\n"
          "  mr 3, 23\n  addi 4, 31, 512\n  li 5, 64\n  li 6, 2\n  li 7, 0\n  li 0, 401\n  sc\n"
          "  addic. 20, 20, -1\n  bne 4b\n"
          "  mftb 22\n"
          "  li 3, -1\n  li 4, 0\n  li 5, 0\n  li 6, 0\n  li 0, 114\n  sc\n"
          "  mr 3, 23\n  li 4, 0\n  li 5, 0\n  li 0, 402\n  sc\n"
          "  stw 21, 0(31)\n  stw 22, 4(31)\n  trap\n");

// 1000 V then P pairs on one semaphore nobody else uses.
USER_PROG(bench_sem_pair,
          "  li 3, 0\n  li 4, 1\n  li 5, 0x380\n  li 0, 393\n  sc\n  mr 23, 3\n"
          "  li 9, 0\n  sth 9, 256(31)\n  li 9, -1\n  sth 9, 258(31)\n  li 9, 0\n  sth 9, 260(31)\n"
          "  li 9, 0\n  sth 9, 264(31)\n  li 9, 1\n  sth 9, 266(31)\n  li 9, 0\n  sth 9, 268(31)\n"
          "  li 20, 1000\n  mftb 21\n"
          "1: mr 3, 23\n  addi 4, 31, 264\n  li 5, 1\n  li 6, 0\n  li 0, 420\n  sc\n"
          "  mr 3, 23\n  addi 4, 31, 256\n  li 5, 1\n  li 6, 0\n  li 0, 420\n  sc\n"
          "  addic. 20, 20, -1\n  bne 1b\n"
          "  mftb 22\n"
          "  mr 3, 23\n  li 4, 0\n  li 5, 0\n  li 6, 0\n  li 0, 394\n  sc\n"
          "  stw 21, 0(31)\n  stw 22, 4(31)\n  trap\n");

// 50 times: attach a 64 KiB segment, write a word on each of its 16 pages,
// detach it.
USER_PROG(bench_shm_attach,
          "  li 3, 0\n  lis 4, 1\n  li 5, 0x380\n  li 0, 395\n  sc\n  mr 23, 3\n"
          "  li 20, 50\n  mftb 21\n"
          "1: mr 3, 23\n  li 4, 0\n  li 5, 0\n  li 0, 397\n  sc\n  mr 24, 3\n"
          "  li 25, 16\n  mr 26, 24\n"
          "2: stw 25, 0(26)\n  addi 26, 26, 4096\n  addic. 25, 25, -1\n  bne 2b\n"
          "  mr 3, 24\n  li 0, 398\n  sc\n"
          "  addic. 20, 20, -1\n  bne 1b\n"
          "  mftb 22\n"
          "  mr 3, 23\n  li 4, 0\n  li 5, 0\n  li 0, 396\n  sc\n"
          "  stw 21, 0(31)\n  stw 22, 4(31)\n  trap\n");

// 200 messages of 8192 bytes from the parent to its child; the time runs
// from before the fork to the child's end.
USER_PROG(bench_msg_stream,
          "  li 3, 0\n  li 4, 0x380\n  li 0, 399\n  sc\n  mr 23, 3\n"
          "  li 3, 0\n  li 4, 0x3000\n  li 5, 3\n  li 6, 0x22\n  li 7, -1\n  li 8, 0\n  li 0, 90\n  sc\n  mr 24, 3\n"
          "  li 9, 1\n  stw 9, 0(24)\n"
          "  mftb 21\n"
          "  li 0, 2\n  sc\n  cmpwi 3, 0\n  bne 3f\n"
          "  li 20, 200\n"
          "1: mr 3, 23\n  mr 4, 24\n  li 5, 8192\n  li 6, 0\n  li 7, 0\n  li 0, 401\n  sc\n"
          "  addic. 20, 20, -1\n  bne 1b\n"
          "  li 3, 0\n  li 0, 1\n  sc\n"
          "3: li 20, 200\n"
          "4: mr 3, 23\n  mr 4, 24\n  li 5, 8192\n  li 6, 0\n  li 0, 400\n  sc\n"
          "  addic. 20, 20, -1\n  bne 4b\n"
          "  li 3, -1\n  li 4, 0\n  li 5, 0\n  li 6, 0\n  li 0, 114\n  sc\n"
          "  mftb 22\n"
          "  mr 3, 23\n  li 4, 0\n  li 5, 0\n  li 0, 402\n  sc\n"
          "  stw 21, 0(31)\n  stw 22, 4(31)\n  trap\n");

// Time-base ticks the program measured.
static unsigned long ticks_of(const u32* b, const u32* e) {
    ktest_user::own_address_space space;
    if (!space.mm()) return 0;
    u32 zero[2] = {};
    if (copy_to_user(user_ptr_from_addr<void>(ktest_user::kData), zero, sizeof(zero))) return 0;
    ktest_user::run_in_address_space(b, e);
    u32 got[2];
    if (copy_from_user(got, user_ptr_from_addr<const void>(ktest_user::kData), sizeof(got))) return 0;
    return got[1] - got[0];
}

KTEST(manual_bench_ipc, instructions) {
    ktest_diag("msgsnd + msgrcv round trip of 64 bytes between two processes: %lu instructions",
               ticks_of(bench_msg_round_trip, bench_msg_round_trip_end) * 12 / 200);
    ktest_diag("uncontended semop V + P: %lu instructions", ticks_of(bench_sem_pair, bench_sem_pair_end) * 12 / 1000);
    ktest_diag("shmat + 16 page touches + shmdt of 64 KiB: %lu instructions",
               ticks_of(bench_shm_attach, bench_shm_attach_end) * 12 / 50);
    unsigned long t = ticks_of(bench_msg_stream, bench_msg_stream_end);
    unsigned long long bytes = 200ull * 8192;
    ktest_diag("8192-byte message stream: %llu bytes per guest second (%lu ticks for %llu bytes)",
               t ? bytes * 60750000ull / t : 0ull, t, bytes);
}
