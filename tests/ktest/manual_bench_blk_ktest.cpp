// Guest-instruction figures of the block layer over the RAM test disk,
// measured with the time base (12 instructions per tick in the console
// model): one 4 KiB read bio submitted and completed, without and with
// mq-deadline; a 1 MiB write of 256 page bios merged by the plug, per
// 4 KiB; and ioprio_get from user mode.
// Run by hand: ktest.py boot WIISIM BOOTPACK LOG manual_bench_blk
#include <asm/time.h>
#include <orvex/blk-mq.h>
#include <orvex/gfp.h>
#include <orvex/ktest.h>
#include <orvex/mm_types.h>
#include <orvex/string.h>
#include <orvex/uaccess.h>

#include "../../block/elevator.h"
#include "blk_testdisk.h"
#include "user_program.h"

// Times block reads, plugged writes and a system call by differencing time-base readings and
// multiplying ticks by 12. Kernel-side loops drive bios into the test disk directly, while the
// assembly program assembled into .rodata runs in its own address space and leaves its start and
// end readings in the user data page.
#define USER_PROG(name, body)                                                  \
    extern "C" const u32 name[], name##_end[];                                 \
    __asm__(".section .rodata.ktest_user, \"a\"\n.balign 4\n"                  \
            ".globl " #name "\n" #name ":\n" body                              \
            ".globl " #name "_end\n" #name "_end:\n.previous\n")

// 1000 calls of ioprio_get(1, 0).
USER_PROG(bench_blk_ioprio_get,
          "  li 20, 1000\n  mftb 21\n"
          "1: li 3, 1\n  li 4, 0\n  li 0, 274\n  sc\n  addic. 20, 20, -1\n  bne 1b\n"
          "  mftb 22\n  stw 21, 0(31)\n  stw 22, 4(31)\n  trap\n");

namespace {

// Waits for each bio before building the next, so the figure is the full round trip at depth one.
// n must be nonzero, as it divides the total.
unsigned long read_loop(bdev* bd, page* pg, int n) {
    unsigned long t0 = get_tbl();
    for (int i = 0; i < n; i++) {
        bio* b = bio_alloc(bd, 1, REQ_OP_READ, GFP_KERNEL);
        // Eight 512-byte sectors make one 4 KiB page: i = 63 reads sector 504 and i = 64 wraps to
        // sector 0.
        b->bi_iter.bi_sector = (sector_t)(i % 64) * 8;
        bio_add_page(b, pg, PAGE_SIZE, 0);
        submit_bio_wait(b);
        bio_put(b);
    }
    return (get_tbl() - t0) * 12 / (unsigned long)n;
}

atomic_t g_left;
// Nobody waits on these bios individually, so the completion drops the reference itself.
void bench_end_io(bio* b) {
    atomic_dec(&g_left);
    bio_put(b);
}

}  // namespace

KTEST(manual_bench_blk, instructions) {
    testdisk_config cfg = testdisk_defaults("ktbench0", 4096);
    testdisk* td = testdisk_create(&cfg);
    KT_ASSERT(td);
    bdev* bd = testdisk_bdev(td);
    page* pg = alloc_page(GFP_KERNEL);
    // An unreported warm-up keeps first-use costs out of the figure.
    read_loop(bd, pg, 16);
    ktest_diag("4 KiB read bio with mq-deadline: %lu instructions", read_loop(bd, pg, 1000));
    scheduler_attr_store(td->disk, "none", 4);
    read_loop(bd, pg, 16);
    ktest_diag("4 KiB read bio with none: %lu instructions", read_loop(bd, pg, 1000));
    scheduler_attr_store(td->disk, "mq-deadline", 11);

    page* pages[256];
    for (auto& p : pages) p = alloc_page(GFP_KERNEL);
    for (int round = 0; round < 2; round++) {
        unsigned before = td->queued;
        // Set in full before the first submission, so early completions cannot bring it to zero
        // while bios remain to be submitted.
        atomic_set(&g_left, 256);
        unsigned long t0 = get_tbl();
        blk_plug_record plug;
        blk_start_plug(&plug);
        for (int i = 0; i < 256; i++) {
            bio* b = bio_alloc(bd, 1, REQ_OP_WRITE, GFP_KERNEL);
            // Each bio starts where the previous one ended (sectors 0, 8, 16), which is what lets
            // them merge.
            b->bi_iter.bi_sector = (sector_t)i * 8;
            b->bi_end_io = bench_end_io;
            bio_add_page(b, pages[i], PAGE_SIZE, 0);
            submit_bio(b);
        }
        blk_finish_plug(&plug);
        while (atomic_read(&g_left)) schedule_timeout_uninterruptible(1);
        // Elapsed time, so it includes the sleeps of the wait above.
        unsigned long t = (get_tbl() - t0) * 12;
        // Round 0 only warms up.
        if (round)
            ktest_diag("1 MiB write of 256 page bios under a plug: %lu instructions per 4 KiB, %u requests", t / 256,
                       td->queued - before);
    }
    for (auto& p : pages) __free_page(p);
    __free_page(pg);
    testdisk_destroy(td);

    ktest_user::own_address_space space;
    KT_ASSERT(space.mm());
    ktest_user::run_in_address_space(bench_blk_ioprio_get, bench_blk_ioprio_get_end);
    u32 got[2];
    KT_ASSERT(!copy_from_user(got, user_ptr_from_addr<const void>(ktest_user::kData), sizeof(got)));
    // The divisor matches the program's loop count: 10,000 ticks would give 120 instructions, loop
    // overhead included.
    ktest_diag("ioprio_get from user mode: %lu instructions", (unsigned long)(got[1] - got[0]) * 12 / 1000);
}
