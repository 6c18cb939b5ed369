// Discard and zero-out, time-outs and freezing, flush sequencing, the
// scheduler attribute, tags and bad-block lists over the RAM test disk.
#include <orvex/badblocks.h>
#include <orvex/blk-mq.h>
#include <orvex/blkdev.h>
#include <orvex/buffer_head.h>
#include <orvex/cpuhotplug.h>
#include <orvex/delay.h>
#include <orvex/errno.h>
#include <orvex/fs.h>
#include <orvex/gfp.h>
#include <orvex/jiffies.h>
#include <orvex/kernel.h>
#include <orvex/kthread.h>
#include <orvex/ktest.h>
#include <orvex/mm_types.h>
#include <orvex/sched.h>
#include <orvex/slab.h>
#include <orvex/string.h>

#include "../../block/blk.h"
#include "../../block/elevator.h"
#include "blk_testdisk.h"

namespace {

// Writes synchronously: the pages stay allocated until submit_bio_wait returns, since the device
// reads from them. At most 8 pages fit in pgs, and callers have to keep to that. The result is the
// bio's error, 0 on success.
int write_pages(bdev* bd, sector_t sector, int pages, u32 flags) {
    bio* b = bio_alloc(bd, (unsigned short)pages, REQ_OP_WRITE | flags, GFP_KERNEL);
    b->bi_iter.bi_sector = sector;
    page* pgs[8];
    for (int i = 0; i < pages; i++) {
        pgs[i] = alloc_page(GFP_KERNEL);
        // The fill byte differs per page, so callers can tell which page landed where. A two-page
        // write at sector 0 leaves 0x5A at sector 0 and 0x5B at sector 8.
        memset(page_address(pgs[i]), 0x5A + i, PAGE_SIZE);
        bio_add_page(b, pgs[i], PAGE_SIZE, 0);
    }
    int err = submit_bio_wait(b);
    bio_put(b);
    for (int i = 0; i < pages; i++) __free_page(pgs[i]);
    return err;
}

// Discards seen by the driver, in order.
u32 g_discard_sizes[8];
// Number of filled slots in g_discard_sizes. The test zeroes it before use, and it stops at 8, so
// later discards are neither stored nor counted.
int g_discards;
// Installed as the disk's hang hook purely to observe. Returning false lets the request go on to
// normal handling, unlike hang_writes, which returns true to hold it.
bool record_discard(testdisk*, blk_request* rq) {
    if (req_op_of(rq) == REQ_OP_DISCARD && g_discards < 8) g_discard_sizes[g_discards++] = blk_rq_sectors(rq);
    return false;
}

}  // namespace

// ---- discard, zero-out and secure erase ----

KTEST(blk_discard, range_is_cut_at_the_granularity) {
    testdisk_config cfg = testdisk_defaults("ktdsc0", 16384);
    cfg.lim.max_hw_discard_sectors = 0xFFFFFFFFu;
    // 4096 bytes are 8 sectors. A discard starting at sector 5 is first cut at sector 8, giving 3
    // sectors, and the remaining 10000 - 3 = 9997 go out as one request because the size limit is
    // far larger. The unaligned end at sector 10005 causes no further cut.
    cfg.lim.discard_granularity = 4096;
    testdisk* td = testdisk_create(&cfg);
    KT_ASSERT(td);
    blk_queue_flag_set(QUEUE_FLAG_NOMERGES, td->disk->queue);  // the driver sees each bio
    td->hang = record_discard;
    g_discards = 0;
    // A non-zero fill makes the discarded area visible: sector 5 must turn to zero while sector 4,
    // just before the range, keeps 0xFF.
    memset(td->view, 0xFF, 16384 * 512);
    KT_CHECK_EQ(blkdev_issue_discard(testdisk_bdev(td), 5, 10000, GFP_KERNEL), 0);
    KT_CHECK_EQ(g_discards, 2);
    KT_CHECK_EQ(g_discard_sizes[0], 3u);
    KT_CHECK_EQ(g_discard_sizes[1], 9997u);
    KT_CHECK_EQ(td->view[5 * 512], 0);
    KT_CHECK_EQ(td->view[4 * 512], 0xFF);
    td->hang = nullptr;
    testdisk_destroy(td);
}

KTEST(blk_discard, zeroout_and_secure_erase_support) {
    testdisk_config cfg = testdisk_defaults("ktdsc1", 256);
    testdisk* td = testdisk_create(&cfg);
    KT_ASSERT(td);
    bdev* bd = testdisk_bdev(td);
    // With NOFALLBACK the block layer may not write zero pages instead, so a device without a
    // write-zeroes command has to report the lack of support.
    KT_CHECK_EQ(blkdev_issue_zeroout(bd, 0, 8, GFP_KERNEL, BLKDEV_ZERO_NOFALLBACK), -EOPNOTSUPP);
    KT_CHECK_EQ(bdev_issue_secure_erase(bd, 0, 8, GFP_KERNEL), -EOPNOTSUPP);
    // The fallback writes zero pages.
    memset(td->view, 0x33, 256 * 512);
    // The range covers sectors 8 to 23. The checks look at its first byte, its last byte (24 * 512
    // - 1) and the first byte after it, to catch a length that is off by one.
    KT_CHECK_EQ(blkdev_issue_zeroout(bd, 8, 16, GFP_KERNEL, 0), 0);
    KT_CHECK_EQ(td->view[8 * 512], 0);
    KT_CHECK_EQ(td->view[24 * 512 - 1], 0);
    KT_CHECK_EQ(td->view[24 * 512], 0x33);
    testdisk_destroy(td);

    cfg = testdisk_defaults("ktdsc2", 256);
    cfg.lim.logical_block_size = 4096;
    cfg.lim.max_write_zeroes_sectors = 64;
    cfg.lim.max_secure_erase_sectors = 64;
    td = testdisk_create(&cfg);
    KT_ASSERT(td);
    bd = testdisk_bdev(td);
    // With 4096-byte logical blocks a start must be a multiple of 8 sectors. Sector 4 is not, so
    // the call is refused even though the fallback is allowed.
    KT_CHECK_EQ(blkdev_issue_zeroout(bd, 4, 8, GFP_KERNEL, 0), -EINVAL);
    memset(td->view, 0x44, 256 * 512);
    // 128 sectors are twice the 64-sector limit, so the range cannot go out as a single command.
    // Sector 136 is the first one past the end and must keep its fill.
    KT_CHECK_EQ(blkdev_issue_zeroout(bd, 8, 128, GFP_KERNEL, BLKDEV_ZERO_NOFALLBACK), 0);
    KT_CHECK_EQ(td->view[8 * 512], 0);
    KT_CHECK_EQ(td->view[136 * 512], 0x44);
    KT_CHECK_EQ(bdev_issue_secure_erase(bd, 0, 8, GFP_KERNEL), 0);
    // The zero-out above started at sector 8, so this byte was still 0x44 and only the secure
    // erase can have cleared it.
    KT_CHECK_EQ(td->view[0], 0);
    testdisk_destroy(td);
}

// The write-zeroes-with-unmap attribute takes 0 or exactly the device's
// maximum in bytes; a maximum of 4 GiB + 4 KiB is above every value the
// attribute can be given, so none of them matches it, 4096 included.
KTEST(blk_discard, unmap_zeroes_attribute_matches_the_whole_byte_count) {
    testdisk_config cfg = testdisk_defaults("ktwzu", 256);
    // 0x800008 sectors times 512 is 0x100001000 bytes. The low 32 bits of that are 4096, so a
    // comparison cut to 32 bits would wrongly accept the first value written below.
    cfg.lim.max_write_zeroes_sectors = 0x800008;
    cfg.lim.max_hw_wzeroes_unmap_sectors = 0x800008;
    testdisk* td = testdisk_create(&cfg);
    KT_ASSERT(td);
    const char* const values[] = {"4096", "0"};
    // A successful store returns the number of bytes taken, which is 1 for "0".
    const long want[] = {-EINVAL, 1};
    for (unsigned i = 0; i < 2; i++) {
        file* f = filp_open("/sys/block/ktwzu/queue/write_zeroes_unmap_max_bytes", O_WRONLY, 0);
        KT_ASSERT(!IS_ERR(f));
        s64 pos = 0;
        long r = kernel_write(f, values[i], strlen(values[i]), &pos);
        fput(f);
        ktest_diag("%s: %ld", values[i], r);
        KT_CHECK_EQ(r, want[i]);
    }
    KT_CHECK_EQ(td->disk->queue->limits.max_user_wzeroes_unmap_sectors, 0u);
    testdisk_destroy(td);
}

// ---- time-outs and freezing ----

namespace {
// Holds each write in the driver without completing it. It then ends through a time-out or through
// testdisk_release_hung.
bool hang_writes(testdisk*, blk_request* rq) { return req_op_of(rq) == REQ_OP_WRITE; }

// Shared between a test and its writer thread, and placed on the test's stack. The test must
// therefore wait for done before it returns. Tests preset err to 1, which is neither success nor a
// negative error, so a result that was not stored stands out.
struct writer_arg {
    bdev* bd;
    int err;
    completion done;
};
// Stores err before signalling, so the waiter reads a finished result. complete() has to be the
// last use of the argument, because the waiter may leave its stack frame right afterwards.
int writer_fn(void* p) {
    auto* a = (writer_arg*)p;
    a->err = write_pages(a->bd, 0, 1, 0);
    complete(&a->done);
    return 0;
}
}  // namespace

KTEST(blk_timeout, arming_rounds_and_caps) {
    KT_CHECK_EQ(timeout_round_mask, 1023ul);
    unsigned long j = jiffies;
    // A deadline 31024 ticks away is pulled in to 5000 ticks plus one rounding step of 1024. The
    // upper bound allows one extra tick, as jiffies may advance between reading j and the call. A
    // deadline 100 ticks away is below the cap and comes back unchanged.
    unsigned long cap = timeout_cap(j + 31024);
    KT_CHECK(cap <= j + 5000 + 1024 + 1 && cap >= j + 5000 + 1024);
    KT_CHECK_EQ(timeout_cap(j + 100), j + 100);
}

KTEST(blk_timeout, a_request_that_never_completes_times_out) {
    testdisk_config cfg = testdisk_defaults("kttmo0", 64);
    testdisk* td = testdisk_create(&cfg);
    KT_ASSERT(td);
    blk_queue_rq_timeout(td->disk->queue, 50);
    td->hang = hang_writes;
    // Taken before the submission, so the later check proves that the request was not ended before
    // its 50 ticks had passed.
    unsigned long start = jiffies;
    KT_CHECK_EQ(write_pages(testdisk_bdev(td), 0, 1, 0), -ETIMEDOUT);
    KT_CHECK_EQ(td->timeouts, 1u);
    KT_CHECK(time_after_eq(jiffies, start + 50));
    // A driver that re-arms keeps the request until it ends it.
    td->timeout_answer = BLK_EH_RESET_TIMER;
    writer_arg a{testdisk_bdev(td), 1, {}};
    init_completion(&a.done);
    kthread_run_on_node(writer_fn, &a, NUMA_NO_NODE, "ktblkw");
    // The sleep is much longer than the 50-tick limit because expiry can be rounded by up to about
    // a thousand ticks. The counter already stands at 1 from the first write, so a value of 2
    // needs at least one more expiry, and the writer must still be waiting after it.
    msleep(2600);
    KT_CHECK(td->timeouts >= 2u);
    KT_CHECK(!completion_is_done(&a.done));
    testdisk_release_hung(td, BLK_STS_OK);
    wait_for_completion(&a.done);
    KT_CHECK_EQ(a.err, 0);
    td->hang = nullptr;
    testdisk_destroy(td);
}

KTEST(blk_timeout, freezing_waits_for_requests_and_holds_new_ones) {
    testdisk_config cfg = testdisk_defaults("kttmo1", 64);
    testdisk* td = testdisk_create(&cfg);
    KT_ASSERT(td);
    request_queue* q = td->disk->queue;
    td->hang = hang_writes;
    // Re-arming keeps a time-out from ending the held write, so that only the explicit release
    // below can let the freeze finish.
    td->timeout_answer = BLK_EH_RESET_TIMER;
    writer_arg a{testdisk_bdev(td), 1, {}};
    init_completion(&a.done);
    kthread_run_on_node(writer_fn, &a, NUMA_NO_NODE, "ktblkw");
    msleep(5);
    KT_CHECK(td->hung != nullptr);
    // Starting the freeze and waiting for it are separate calls here. Waiting before the held
    // write is released would never return, since that write keeps its reference on the queue.
    blk_queue_freeze_begin(q);
    KT_CHECK(!percpu_ref_count_is_zero(&q->q_usage_counter));  // the request holds the queue
    testdisk_release_hung(td, BLK_STS_OK);
    wait_for_completion(&a.done);
    blk_queue_freeze_wait(q);
    // Cleared while the queue is still frozen, so the second writer's request is not held by the
    // driver once the thaw lets it in.
    td->hang = nullptr;
    // A new submitter waits for the thaw.
    writer_arg b{testdisk_bdev(td), 1, {}};
    init_completion(&b.done);
    kthread_run_on_node(writer_fn, &b, NUMA_NO_NODE, "ktblkw2");
    msleep(10);
    KT_CHECK(!completion_is_done(&b.done));
    blk_mq_unfreeze_queue_nomemrestore(q);
    wait_for_completion(&b.done);
    KT_CHECK_EQ(b.err, 0);
    testdisk_destroy(td);
}

// ---- flush sequencing ----

KTEST(blk_flush, sequences_with_a_write_cache) {
    testdisk_config cfg = testdisk_defaults("ktfls0", 64);
    cfg.lim.features = BLK_FEAT_WRITE_CACHE;
    testdisk* td = testdisk_create(&cfg);
    KT_ASSERT(td);
    bdev* bd = testdisk_bdev(td);
    // Forgets whatever was logged before, so the counts below cover only the write under test.
    td->log_len = 0;
    KT_CHECK_EQ(write_pages(bd, 0, 1, REQ_PREFLUSH | REQ_FUA), 0);
    // No forced unit access: pre-flush, data, post-flush.
    KT_CHECK_EQ(td->log_len, 3u);
    KT_CHECK_EQ(td->log[0], (u32)REQ_OP_FLUSH);
    // The logged value has no REQ_FUA bit: the device lacks that feature, and the flush after the
    // data gives the same guarantee.
    KT_CHECK_EQ(td->log[1], (u32)REQ_OP_WRITE);
    KT_CHECK_EQ(td->log[2], (u32)REQ_OP_FLUSH);
    td->log_len = 0;
    KT_CHECK_EQ(blkdev_issue_flush(bd), 0);
    KT_CHECK_EQ(td->log_len, 1u);
    testdisk_destroy(td);

    cfg.name = "ktfls1";
    cfg.lim.features = BLK_FEAT_WRITE_CACHE | BLK_FEAT_FUA;
    td = testdisk_create(&cfg);
    KT_ASSERT(td);
    td->log_len = 0;
    KT_CHECK_EQ(write_pages(testdisk_bdev(td), 0, 1, REQ_PREFLUSH | REQ_FUA), 0);
    KT_CHECK_EQ(td->log_len, 2u);
    KT_CHECK_EQ(td->log[0], (u32)REQ_OP_FLUSH);
    // With native forced unit access the write keeps its flag and the trailing flush is not
    // needed, which leaves two commands instead of three.
    KT_CHECK_EQ(td->log[1], (u32)(REQ_OP_WRITE | REQ_FUA));
    testdisk_destroy(td);

    cfg.name = "ktfls2";
    cfg.lim.features = 0;
    td = testdisk_create(&cfg);
    KT_ASSERT(td);
    td->log_len = 0;
    KT_CHECK_EQ(write_pages(testdisk_bdev(td), 0, 1, REQ_PREFLUSH | REQ_FUA), 0);
    KT_CHECK_EQ(td->log_len, 1u);
    KT_CHECK_EQ(td->log[0], (u32)REQ_OP_WRITE);  // passes straight through
    testdisk_destroy(td);
}

KTEST(blk_flush, a_cut_keeps_writes_completed_before_a_flush) {
    testdisk_config cfg = testdisk_defaults("ktfls3", 64);
    cfg.lim.features = BLK_FEAT_WRITE_CACHE | BLK_FEAT_FUA;
    // Makes testdisk_cut drop data that is still only in the cache. The four checks after the cut
    // cover two flushed pages, one page written with forced unit access and one page that had
    // neither, which reads back as zero.
    cfg.volatile_cache = true;
    testdisk* td = testdisk_create(&cfg);
    KT_ASSERT(td);
    bdev* bd = testdisk_bdev(td);
    KT_CHECK_EQ(write_pages(bd, 0, 2, 0), 0);
    KT_CHECK_EQ(blkdev_issue_flush(bd), 0);
    KT_CHECK_EQ(write_pages(bd, 16, 1, REQ_FUA), 0);
    KT_CHECK_EQ(write_pages(bd, 32, 1, 0), 0);  // still in the cache
    testdisk_cut(td);
    KT_CHECK_EQ(td->view[0], 0x5A);
    KT_CHECK_EQ(td->view[8 * 512], 0x5B);
    KT_CHECK_EQ(td->view[16 * 512], 0x5A);
    KT_CHECK_EQ(td->view[32 * 512], 0);
    testdisk_destroy(td);
}

// ---- the scheduler attribute ----

KTEST(blk_sched, scheduler_attribute_shows_and_switches) {
    testdisk_config cfg = testdisk_defaults("ktsch0", 64);
    testdisk* td = testdisk_create(&cfg);
    KT_ASSERT(td);
    char* buf = (char*)kzalloc(4096, GFP_KERNEL);
    scheduler_attr_show(td->disk, buf);
    KT_CHECK_STREQ(buf, "none [mq-deadline] \n");
    // A trailing newline is accepted, and the return value is the full length given, newline
    // included.
    KT_CHECK_EQ(scheduler_attr_store(td->disk, "none\n", 5), 5);
    scheduler_attr_show(td->disk, buf);
    KT_CHECK_STREQ(buf, "[none] mq-deadline \n");
    KT_CHECK_EQ(scheduler_attr_store(td->disk, "none", 4), 4);  // already active
    KT_CHECK_EQ(scheduler_attr_store(td->disk, "nosuch", 6), -EINVAL);
    // "deadline" is accepted as another name for mq-deadline, and the attribute then shows the
    // full name.
    KT_CHECK_EQ(scheduler_attr_store(td->disk, "deadline", 8), 8);
    scheduler_attr_show(td->disk, buf);
    KT_CHECK_STREQ(buf, "none [mq-deadline] \n");
    kfree(buf);
    testdisk_destroy(td);
}

// ---- tags ----

KTEST(blk_tags, tag_set_limits_and_unique_tags) {
    static const blk_mq_ops_table ops = {.queue_rq = [](hctx*, const blk_mq_queue_data*) -> blk_status_t {
        return BLK_STS_OK;
    }};
    blk_tag_set set{};
    // The requested depth of 20000 is not refused but reduced to 10240, the value checked next.
    KT_CHECK_EQ(blk_tag_set_single_queue(&set, &ops, 20000, 0), 0);
    KT_CHECK_EQ(set.queue_depth, 10240u);
    blk_mq_free_tag_set(&set);
    set = blk_tag_set{};
    set.ops = &ops;
    set.nr_hw_queues = 1;
    set.queue_depth = 10240;
    // Reserving all 10240 tags leaves none for ordinary requests, so the allocation must fail.
    set.reserved_tags = 10240;
    KT_CHECK_EQ(blk_mq_alloc_tag_set(&set), -EINVAL);
    KT_CHECK_EQ(blk_tag_set_single_queue(&set, &ops, 8, 0), 0);
    blk_tag_map* tags = set.tags[0];
    KT_CHECK_EQ(tags->nr_tags, 8u);
    blk_mq_free_tag_set(&set);
}

// ---- bad-block lists ----

KTEST(blk_badblocks, marking_merging_and_splitting) {
    badblocks bb;
    KT_ASSERT(badblocks_init(&bb, 1) == 0);
    KT_CHECK(bb_mark(&bb, 100, 10, 1));
    KT_CHECK(bb_mark(&bb, 110, 10, 1));
    KT_CHECK_EQ(bb.count, 1);
    // This range touches the merged entry 100 to 119, but its last argument differs, so it stays
    // an entry of its own. Lookups below return 1 for ranges marked with 1 and -1 when a range
    // marked with 0 is hit.
    KT_CHECK(bb_mark(&bb, 120, 10, 0));
    KT_CHECK_EQ(bb.count, 2);
    KT_CHECK(bb_unmark(&bb, 0, 1000));
    KT_CHECK_EQ(bb.count, 0);
    // One entry holds at most 512 sectors, so 600 become 512 plus 88, as the formatted text shows.
    KT_CHECK(bb_mark(&bb, 0, 600, 1));
    KT_CHECK_EQ(bb.count, 2);
    char* page = (char*)kzalloc(4096, GFP_KERNEL);
    bb_format(&bb, page, 0);
    KT_CHECK_STREQ(page, "0 512\n512 88\n");
    bb_unmark(&bb, 0, 1000);
    KT_CHECK(bb_mark(&bb, 1000, 100, 0));
    // Marking the middle with the other state splits the entry into three: 1000 to 1039, 1040 to
    // 1049 and 1050 to 1099.
    KT_CHECK(bb_mark(&bb, 1040, 10, 1));
    KT_CHECK_EQ(bb.count, 3);
    sector_t first, len;
    KT_CHECK_EQ(bb_lookup(&bb, 1040, 10, &first, &len), 1);
    // The range covers sectors of both states, and the one marked with 0 decides the result. The
    // start reported is that of the first entry hit, 1000.
    KT_CHECK_EQ(bb_lookup(&bb, 1000, 50, &first, &len), -1);
    KT_CHECK_EQ(first, 1000u);
    KT_CHECK_EQ(bb_lookup(&bb, 0, 1000, &first, &len), 0);
    // Clears 1010 to 1014 inside the first entry, leaving 1000 to 1009 and 1015 to 1039, so the
    // count rises from 3 to 4.
    KT_CHECK(bb_unmark(&bb, 1010, 5));
    KT_CHECK_EQ(bb.count, 4);
    // The shift scales the printed numbers: the first entry, 1000 with length 10, becomes 8000 and
    // 80. It is set back to 0 before the parsing checks so that "12 8" is stored as written.
    bb.shift = 3;
    memset(page, 0, 4096);
    bb_format(&bb, page, 1);
    KT_CHECK(!strncmp(page, "8000 80\n", 8));
    bb.shift = 0;
    KT_CHECK_EQ(bb_parse_store(&bb, "12 0\n", 5, 0), -EINVAL);
    KT_CHECK_EQ(bb_parse_store(&bb, "12 8x", 5, 0), -EINVAL);
    KT_CHECK_EQ(bb_parse_store(&bb, "12 8\n", 5, 0), 5);
    // The 0 passed to bb_parse_store has the opposite sense to the 0 passed to bb_mark: the parsed
    // range is looked up as 1, not -1.
    KT_CHECK_EQ(bb_lookup(&bb, 12, 8, &first, &len), 1);
    kfree(page);
    badblocks_exit(&bb);
}

KTEST(blk_badblocks, a_full_table_stops) {
    badblocks bb;
    KT_ASSERT(badblocks_init(&bb, 1) == 0);
    // Entries of 2 sectors placed 10 apart never touch, so nothing merges and each takes a slot,
    // filling all 512.
    for (int i = 0; i < 512; i++) KT_CHECK(bb_mark(&bb, (sector_t)i * 10, 2, 1));
    KT_CHECK_EQ(bb.count, 512);
    KT_CHECK(!bb_mark(&bb, 100000, 2, 1));
    // Sectors 5 and 6 lie in the gap between the entries at 0 and 10. With no neighbour to merge
    // with, the range would need a slot of its own.
    KT_CHECK(!bb_mark(&bb, 5, 2, 1));
    KT_CHECK_EQ(bb.count, 512);
    badblocks_exit(&bb);
    // Splitting an entry needs a slot: with a full table it stays whole.
    KT_ASSERT(badblocks_init(&bb, 1) == 0);
    for (int i = 0; i < 512; i++) KT_CHECK(bb_mark(&bb, (sector_t)i * 10, 3, 1));
    // Sector 51 is the middle of the entry 50 to 52. Removing it would leave two pieces, one entry
    // more than the table can hold.
    KT_CHECK(!bb_unmark(&bb, 51, 1));
    KT_CHECK_EQ(bb.count, 512);
    sector_t first, len;
    KT_CHECK_EQ(bb_lookup(&bb, 51, 1, &first, &len), 1);
    KT_CHECK_EQ(len, 3u);
    badblocks_exit(&bb);
}

// The block layer's processor hot-plug states are registered under their
// numbers, and every hardware queue of a disk is an instance of the
// queues' online and dead states.
KTEST(blk_hotplug, states_and_hardware_queue_instances) {
    KT_CHECK_STREQ(cpuhp_state_name(20), "block/softirq:dead");
    KT_CHECK_STREQ(cpuhp_state_name(21), "block/bio:dead");
    KT_CHECK_STREQ(cpuhp_state_name(24), "block/mq:dead");
    KT_CHECK_STREQ(cpuhp_state_name(150), "block/mq:online");
    KT_CHECK(!hlist_unhashed(&fs_bio_set.cpuhp_dead));
    testdisk_config cfg = testdisk_defaults("kthp0", 64);
    cfg.nr_hw_queues = 4;
    testdisk* td = testdisk_create(&cfg);
    KT_ASSERT(td);
    request_queue* q = td->disk->queue;
    KT_CHECK_EQ(q->nr_hw_queues, 4u);
    for (unsigned i = 0; i < q->nr_hw_queues; i++) {
        KT_CHECK(!hlist_unhashed(&q->queue_hw_ctx[i]->cpuhp_online));
        KT_CHECK(!hlist_unhashed(&q->queue_hw_ctx[i]->cpuhp_dead));
    }
    testdisk_destroy(td);
}

// Processor 0 going offline makes the hardware queues that serve it (one
// per map) inactive, the others are left alone; coming back makes them
// active again, and I/O goes on.  A dead processor with nothing in its
// software queues moves nothing.
KTEST(blk_hotplug, offline_and_online_mark_the_serving_queues) {
    testdisk_config cfg = testdisk_defaults("kthp1", 64);
    cfg.nr_hw_queues = 4;
    testdisk* td = testdisk_create(&cfg);
    KT_ASSERT(td);
    request_queue* q = td->disk->queue;
    // queue_ctx points at the software queue of processor 0, so these are the queues serving that
    // processor for each of the two maps.
    hctx* serving[2] = {q->queue_ctx->hctxs[HCTX_TYPE_DEFAULT], q->queue_ctx->hctxs[HCTX_TYPE_READ]};
    KT_ASSERT(serving[0] && serving[1] && serving[0] != serving[1]);
    // The callbacks are called directly, and for each hardware queue, so the loop also shows that
    // queues not serving processor 0 ignore the event.
    for (unsigned i = 0; i < q->nr_hw_queues; i++)
        KT_CHECK_EQ(blk_mq_hctx_notify_offline(0, &q->queue_hw_ctx[i]->cpuhp_online), 0);
    for (unsigned i = 0; i < q->nr_hw_queues; i++) {
        hctx* hw = q->queue_hw_ctx[i];
        bool serves = hw == serving[0] || hw == serving[1];
        KT_CHECK_EQ(!!(hw->state & BLK_MQ_S_INACTIVE), serves);
    }
    for (unsigned i = 0; i < q->nr_hw_queues; i++) {
        KT_CHECK_EQ(blk_mq_hctx_notify_dead(0, &q->queue_hw_ctx[i]->cpuhp_dead), 0);
        KT_CHECK(list_empty(&q->queue_hw_ctx[i]->dispatch));
        KT_CHECK_EQ(blk_mq_hctx_notify_online(0, &q->queue_hw_ctx[i]->cpuhp_online), 0);
        KT_CHECK(!(q->queue_hw_ctx[i]->state & BLK_MQ_S_INACTIVE));
    }
    KT_CHECK_EQ(write_pages(testdisk_bdev(td), 8, 1, 0), 0);
    KT_CHECK_EQ(td->view[8 * 512], (u8)0x5A);
    testdisk_destroy(td);
}

// A write left in the software queue of a processor that dies goes to the
// dispatch list of the hardware queue serving it (the queue's pending bit
// for that software queue cleared) and is served from there.
KTEST(blk_hotplug, a_dead_processors_requests_go_to_dispatch) {
    testdisk_config cfg = testdisk_defaults("kthp2", 64);
    cfg.nr_hw_queues = 4;
    testdisk* td = testdisk_create(&cfg);
    KT_ASSERT(td);
    request_queue* q = td->disk->queue;
    blk_mq_swq* ctx = &q->queue_ctx[0];
    hctx* hw = ctx->hctxs[HCTX_TYPE_DEFAULT];
    // The test needs the write to stay in the software queue, so no scheduler may be attached that
    // would take it in instead.
    KT_ASSERT(hw && !q->elv);
    // Stopped, the hardware queue leaves the write in the software queue.
    blk_mq_stop_hw_queue(hw);
    local_irq_enable();
    writer_arg a{testdisk_bdev(td), 1, {}};
    init_completion(&a.done);
    kthread_run_on_node(writer_fn, &a, NUMA_NO_NODE, "kthp2w");
    bool queued = false;
    for (int i = 0; i < 1000 && !queued; i++) {
        msleep(1);
        // The guard ends with each pass of the loop, so the lock is not held across the sleep.
        spinlock_guard g(&ctx->lock);
        queued = !list_empty(&ctx->rq_lists[hw->type]);
    }
    bool pending = sbitmap_any_bit_set(&hw->ctx_map);
    // Called while the hardware queue is still stopped, so the write can be moved but not yet
    // served. That is why the writer must still be waiting afterwards.
    int ret = blk_mq_hctx_notify_dead(0, &hw->cpuhp_dead);
    bool left, dispatched;
    {
        spinlock_guard g(&ctx->lock);
        left = !list_empty(&ctx->rq_lists[hw->type]);
    }
    {
        spinlock_guard g(&hw->lock);
        dispatched = list_is_singular(&hw->dispatch);
    }
    bool still_pending = sbitmap_any_bit_set(&hw->ctx_map);
    bool waiting = !completion_is_done(&a.done);
    // Restarting the queue serves the write from the dispatch list. The observations are kept in
    // locals and checked only after the writer has finished, because leaving the function earlier
    // would take away the stack data the thread still uses.
    blk_mq_start_stopped_hw_queues(q, false);
    wait_for_completion(&a.done);
    local_irq_disable();
    KT_ASSERT(queued);
    KT_CHECK(pending);
    KT_CHECK_EQ(ret, 0);
    KT_CHECK(!left);
    KT_CHECK(dispatched);
    KT_CHECK(!still_pending);
    KT_CHECK(waiting);
    KT_CHECK_EQ(a.err, 0);
    KT_CHECK_EQ(td->view[0], (u8)0x5A);
    testdisk_destroy(td);
}

// A tag set of two maps (default and read queues) changes its number of
// hardware queues: the queues are rebuilt and mapped again, the scheduler
// comes back, and reads and writes go on through both maps.
KTEST(blk_nr_hw_queues, a_two_map_set_changes_its_count) {
    testdisk_config cfg = testdisk_defaults("kthq0", 256);
    cfg.nr_hw_queues = 4;
    testdisk* td = testdisk_create(&cfg);
    KT_ASSERT(td);
    request_queue* q = td->disk->queue;
    bdev* bd = testdisk_bdev(td);
    KT_CHECK_EQ(scheduler_attr_store(td->disk, "mq-deadline", 11), 11l);
    static const unsigned counts[] = {2, 6, 4};
    for (unsigned n : counts) {
        blk_mq_update_nr_hw_queues(&td->set, (int)n);
        KT_CHECK_EQ(td->set.nr_hw_queues, n);
        KT_CHECK_EQ(q->nr_hw_queues, n);
        // The two maps share the n queues equally, and processor 0 is served by the last queue of
        // each half. For n = 6 these are indexes 2 and 5.
        KT_CHECK(q->queue_ctx->hctxs[HCTX_TYPE_DEFAULT] == q->queue_hw_ctx[n / 2 - 1]);
        KT_CHECK(q->queue_ctx->hctxs[HCTX_TYPE_READ] == q->queue_hw_ctx[n - 1]);
        KT_CHECK(q->elv && !strcmp(q->elv->type->elevator_name, "mq-deadline"));
        unsigned queued = td->queued;
        // Each count uses a different block, so the buffer is not already cached and a real read
        // is issued. With the write from sync_dirty_buffer that makes at least two requests, which
        // the check on td->queued relies on.
        buffer_head* bh = __bread_gfp(bd, n, 512, GFP_KERNEL);
        KT_ASSERT(bh);
        memset(bh->b_bytes, (int)(0x40 + n), 512);
        mark_buffer_dirty(bh);
        KT_CHECK_EQ(sync_dirty_buffer(bh), 0);
        __brelse(bh);
        KT_CHECK_EQ(td->view[n * 512 + 100], (u8)(0x40 + n));
        KT_CHECK(td->queued >= queued + 2);
    }
    // Drops the buffer references still held in the per-processor lookup caches before the disk is
    // destroyed.
    bh_lru_invalidate_all();
    testdisk_destroy(td);
}
