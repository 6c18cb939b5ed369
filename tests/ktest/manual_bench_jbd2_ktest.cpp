// Guest-instruction figures of the journal over the RAM test disk, measured
// with the time base (12 instructions per tick in the console model): the
// start and stop of a one-credit handle, the commit of a transaction of 1
// and of 64 metadata blocks, and the recovery of a log of ten 64-block
// transactions (also per logged block); on the SD card, the recovery of a
// log of 32768 blocks filled up to where the next transaction would need a
// checkpoint.
// Run by hand: ktest.py boot WIISIM BOOTPACK LOG manual_bench_jbd2; the card
// figures with a 40 MiB card image (truncate -s 40M CARD), two boots:
//   wiisim --cmdline "ktest=manual_bench_jbd2_fill" --sd CARD ... bootpack-ktest
//   wiisim --cmdline "ktest=manual_bench_jbd2_recover" --sd CARD ... bootpack-ktest
#include <asm/time.h>
#include <orvex/blkdev.h>
#include <orvex/err.h>
#include <orvex/gfp.h>
#include <orvex/jbd2.h>
#include <orvex/ktest.h>
#include <orvex/printk.h>
#include <orvex/string.h>

#include "../../fs/jbd2/jbd2_internal.h"
#include "blk_testdisk.h"
#include "sd_card_ktest.h"

namespace {

constexpr int BS = 1024;
constexpr unsigned JSTART = 8, JLEN = 1100, SCRATCH = JSTART + JLEN + 8, NBLK = 64;

testdisk* bench_disk(const char* name) {
    testdisk_config cfg = testdisk_defaults(name, (SCRATCH + NBLK + 8) * 2);
    cfg.lim.features = BLK_FEAT_WRITE_CACHE | BLK_FEAT_FUA;
    testdisk* td = testdisk_create(&cfg);
    if (!td) return nullptr;
    u8* sb = td->view + JSTART * BS;
    jbd2_put32(sb, JBD2_MAGIC_NUMBER);
    jbd2_put32(sb + 4, JBD2_SUPERBLOCK_V2);
    jbd2_put32(sb + JSB_BLOCKSIZE, BS);
    jbd2_put32(sb + JSB_MAXLEN, JLEN);
    jbd2_put32(sb + JSB_FIRST, 1);
    jbd2_put32(sb + JSB_SEQUENCE, 1);
    memcpy(td->media, td->view, (size_t)td->sectors << SECTOR_SHIFT);
    return td;
}

jbd2_journal* bench_open_on(bdev* bd, unsigned start, unsigned len) {
    jbd2_journal* j = jbd2_journal_create_on_device(bd, bd, start, (int)len, BS);
    if (IS_ERR(j)) return nullptr;
    j->j_flags |= JBD2_BARRIER;
    if (jbd2_log_open(j)) return nullptr;
    return j;
}

jbd2_journal* bench_open(testdisk* td) { return bench_open_on(testdisk_bdev(td), JSTART, JLEN); }

void dirty_blocks(jbd2_journal* j, unsigned n, u32 mark, unsigned home = SCRATCH) {
    jbd2_handle* h = jbd2_handle_start_basic(j, (int)n);
    for (unsigned i = 0; i < n; i++) {
        buffer_head* bh = __bread_gfp(j->j_fs_dev, home + i, BS, GFP_NOFS);
        jbd2_buffer_claim_write(h, bh);
        memset(bh->b_bytes, (int)(mark + i), BS);
        jbd2_journal_dirty_metadata(h, bh);
        __brelse(bh);
    }
    jbd2_handle_stop(h);
}

}  // namespace

KTEST(manual_bench_jbd2, instructions) {
    testdisk* td = bench_disk("ktjbb0");
    KT_ASSERT(td);
    jbd2_journal* j = bench_open(td);
    KT_ASSERT(j);
    unsigned long t0 = get_tbl();
    for (int i = 0; i < 1000; i++) jbd2_handle_stop(jbd2_handle_start_basic(j, 1));
    pr_info("bench jbd2: handle start+stop %lu instructions\n", (get_tbl() - t0) * 12 / 1000);
    static const unsigned sizes[] = {1, NBLK};
    for (unsigned n : sizes) {
        unsigned long total = 0;
        for (int i = 0; i < 20; i++) {
            dirty_blocks(j, n, (u32)i);
            unsigned long c0 = get_tbl();
            jbd2_commit_force(j);
            total += get_tbl() - c0;
        }
        pr_info("bench jbd2: commit of %u blocks %lu instructions\n", n, total * 12 / 20);
    }
    // A log of 10 transactions of 64 blocks, recovered on a copy of the disk.
    for (int i = 0; i < 10; i++) {
        dirty_blocks(j, NBLK, (u32)(100 + i));
        jbd2_commit_force(j);
    }
    unsigned long logged = j->j_head - j->j_tail;
    testdisk* td2 = bench_disk("ktjbb1");
    KT_ASSERT(td2);
    memcpy(td2->view, td->view, (size_t)td->sectors << SECTOR_SHIFT);
    memcpy(td2->media, td->view, (size_t)td->sectors << SECTOR_SHIFT);
    unsigned long r0 = get_tbl();
    jbd2_journal* j2 = bench_open(td2);
    unsigned long rt = get_tbl() - r0;
    KT_ASSERT(j2);
    pr_info("bench jbd2: recovery of %lu log blocks %lu instructions (%lu per block)\n", logged, rt * 12,
            rt * 12 / (logged ? logged : 1));
    jbd2_journal_teardown(j2);
    jbd2_journal_teardown(j);
    testdisk_destroy(td2);
    testdisk_destroy(td);
}

// ---- a log of 32768 blocks on the SD card ----

namespace {
constexpr unsigned CARD_JSTART = 8, CARD_JLEN = 32768, CARD_HOME = CARD_JSTART + CARD_JLEN + 8;
}  // namespace

KTEST(manual_bench_jbd2_fill, a_log_of_32768_blocks_on_the_card) {
    file* f = nullptr;
    bdev* bd = ktest_open_card(&f);
    KT_ASSERT(bd);
    buffer_head* sbh = __bread_gfp(bd, CARD_JSTART, BS, GFP_KERNEL);
    KT_ASSERT(sbh);
    u8* sb = (u8*)sbh->b_bytes;
    memset(sb, 0, BS);
    jbd2_put32(sb, JBD2_MAGIC_NUMBER);
    jbd2_put32(sb + 4, JBD2_SUPERBLOCK_V2);
    jbd2_put32(sb + JSB_BLOCKSIZE, BS);
    jbd2_put32(sb + JSB_MAXLEN, CARD_JLEN);
    jbd2_put32(sb + JSB_FIRST, 1);
    jbd2_put32(sb + JSB_SEQUENCE, 1);
    mark_buffer_dirty(sbh);
    KT_ASSERT(sync_dirty_buffer(sbh) == 0);
    __brelse(sbh);
    jbd2_journal* j = bench_open_on(bd, CARD_JSTART, CARD_JLEN);
    KT_ASSERT(j);
    int n = 0;
    // Up to where the next transaction would wait for a checkpoint.
    unsigned long room = CARD_JLEN - 1 - (unsigned long)j->j_max_transaction_buffers;
    while (j->j_head - j->j_first + 2 * (NBLK + 2) < room) {
        dirty_blocks(j, NBLK, (u32)n, CARD_HOME);
        KT_ASSERT(jbd2_commit_force(j) == 0);
        n++;
    }
    pr_info("bench jbd2: card log of %lu blocks in %d transactions\n", j->j_head - j->j_first, n);
    // No teardown: the next boot recovers the whole log.
}

KTEST(manual_bench_jbd2_recover, the_log_on_the_card) {
    file* f = nullptr;
    bdev* bd = ktest_open_card(&f);
    KT_ASSERT(bd);
    unsigned long r0 = get_tbl();
    jbd2_journal* j = bench_open_on(bd, CARD_JSTART, CARD_JLEN);
    unsigned long rt = get_tbl() - r0;
    KT_ASSERT(j);
    pr_info("bench jbd2: card recovery up to transaction %u: %lu instructions\n", j->j_transaction_sequence - 1,
            rt * 12);
    jbd2_journal_teardown(j);
    bdev_fput(f);
}
