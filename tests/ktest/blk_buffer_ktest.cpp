// Buffer heads of a block device over the RAM test disk: getting, reading,
// dirtying and writing blocks, the block-size checks and the device's end.
#include <orvex/blk-mq.h>
#include <orvex/blkdev.h>
#include <orvex/buffer_head.h>
#include <orvex/delay.h>
#include <orvex/errno.h>
#include <orvex/fs.h>
#include <orvex/jiffies.h>
#include <orvex/kthread.h>
#include <orvex/ktest.h>
#include <orvex/pagemap.h>
#include <orvex/ratelimit.h>
#include <orvex/slab.h>
#include <orvex/string.h>
#include <orvex/sysinfo.h>
#include <orvex/time.h>

#include "blk_testdisk.h"
#include "log_watch.h"

KTEST(blk_buffer, sizes_and_the_end_of_the_device) {
    testdisk_config cfg = testdisk_defaults("ktbh0", 64);
    cfg.lim.logical_block_size = 1024;
    testdisk* td = testdisk_create(&cfg);
    KT_ASSERT(td);
    bdev* bd = testdisk_bdev(td);
    {
        ktest_log::log_watch w;
        KT_CHECK(bdev_getblk(bd, 0, 1536, GFP_KERNEL) == nullptr);
        KT_CHECK_EQ(w.count("getblk(): block size 1536 not aligned to logical block size 1024"), 1);
    }
    buffer_head* last = bdev_getblk(bd, 31, 1024, GFP_KERNEL);
    KT_ASSERT(last);
    KT_CHECK(last->b_state & BS_MAPPED);
    __brelse(last);
    KT_CHECK(bdev_getblk(bd, 32, 1024, GFP_KERNEL) == nullptr);
    testdisk_destroy(td);
}

KTEST(blk_buffer, read_dirty_and_sync) {
    testdisk_config cfg = testdisk_defaults("ktbh1", 64);
    testdisk* td = testdisk_create(&cfg);
    KT_ASSERT(td);
    bdev* bd = testdisk_bdev(td);
    for (int i = 0; i < 1024; i++) td->view[4 * 1024 + i] = (u8)(i ^ 0x5a);
    buffer_head* bh = __bread_gfp(bd, 4, 1024, GFP_KERNEL);
    KT_ASSERT(bh);
    KT_CHECK(bh->b_state & BS_UPTODATE);
    KT_CHECK(!memcmp(bh->b_bytes, td->view + 4 * 1024, 1024));
    memset(bh->b_bytes, 0x77, 1024);
    mark_buffer_dirty(bh);
    KT_CHECK_EQ(sync_dirty_buffer(bh), 0);
    KT_CHECK_EQ(td->view[4 * 1024 + 100], 0x77);
    // A second lookup finds the cached buffer.
    buffer_head* again = bh_lookup_cached_sleeping(bd, 4, 1024);
    KT_CHECK(again == bh);
    if (again) __brelse(again);
    __brelse(bh);
    bh_lru_invalidate_all();  // the cache's own reference
    KT_CHECK_EQ(atomic_read(&bh->b_refs), 0);
    {
        ktest_log::log_watch w;
        __brelse(bh);  // one release too many
        KT_CHECK_EQ(w.count_record("VFS: brelse: Trying to free free buffer"), 1);
        KT_CHECK_EQ(atomic_read(&bh->b_refs), 0);
    }
    testdisk_destroy(td);
}

// A buffer and the device file share the device's page cache: reading the
// rest of a folio keeps a dirty buffer, and writing the folio cleans it.
KTEST(blk_buffer, shares_the_page_cache_with_the_device_file) {
    testdisk_config cfg = testdisk_defaults("ktbh2", 64);
    testdisk* td = testdisk_create(&cfg);
    KT_ASSERT(td);
    bdev* bd = testdisk_bdev(td);
    for (int i = 0; i < 8192; i++) td->view[4096 + i] = (u8)(i * 7);
    buffer_head* bh = __bread_gfp(bd, 5, 1024, GFP_KERNEL);
    KT_ASSERT(bh);
    memset(bh->b_bytes, 0x77, 1024);
    mark_buffer_dirty(bh);
    file* f = bdev_open_file_by_devnum(bd->bd_dev, BLK_OPEN_READ | BLK_OPEN_WRITE, nullptr, nullptr);
    KT_ASSERT(!IS_ERR(f));
    char* buf = (char*)kzalloc(4096, GFP_KERNEL);
    s64 pos = 4096;
    KT_CHECK_EQ(kernel_read(f, buf, 4096, &pos), 4096l);
    KT_CHECK_EQ((u8)buf[0], (u8)0);
    KT_CHECK_EQ((u8)buf[1024], (u8)0x77);
    KT_CHECK_EQ((u8)buf[2049], (u8)((2049 * 7) & 0xff));
    KT_CHECK(td->view[4096 + 1024] != 0x77);
    KT_CHECK_EQ(vfs_fsync(f, 0), 0);
    KT_CHECK_EQ(td->view[4096 + 1024], 0x77);
    KT_CHECK(!(bh->b_state & BS_DIRTY));
    __brelse(bh);
    bh_lru_invalidate_all();
    kfree(buf);
    bdev_fput(f);
    testdisk_destroy(td);
}

// The memory totals' buffers are the pages the block devices cache: four
// folios read through buffers are four pages more (both were 0 always).
KTEST(blk_buffer, the_memory_totals_count_the_device_cache) {
    testdisk_config cfg = testdisk_defaults("ktbh4", 64);
    testdisk* td = testdisk_create(&cfg);
    KT_ASSERT(td);
    bdev* bd = testdisk_bdev(td);
    unsigned long before = bdev_cache_pages();
    for (unsigned b = 0; b < 16; b += 4) {
        buffer_head* bh = __bread_gfp(bd, b, 1024, GFP_KERNEL);
        KT_ASSERT(bh);
        __brelse(bh);
    }
    KT_CHECK_EQ(bdev_cache_pages(), before + 4);
    sysinfo_record si{};
    memory_totals_fill(&si);
    KT_CHECK_EQ((unsigned long)si.bufferram, bdev_cache_pages());
    bh_lru_invalidate_all();
    invalidate_bdev(bd);
    KT_CHECK_EQ(bdev_cache_pages(), before);
    testdisk_destroy(td);
}

bool folio_take_off_lru(folio* f);
unsigned long reclaim_caller_folios(list_head* folios);

// Reclaim evicts a device's folios (their buffers freed, shadows left);
// the buffers read back at those indices are released again, and the
// cache can then drop every folio.
KTEST(blk_buffer, buffers_read_back_after_reclaim_are_released) {
    testdisk_config cfg = testdisk_defaults("ktbh5", 128);
    testdisk* td = testdisk_create(&cfg);
    KT_ASSERT(td);
    bdev* bd = testdisk_bdev(td);
    auto* m = (page_cache_mapping*)bd->bd_mapping;
    constexpr unsigned kPages = 4, kBlocks = kPages * 4;
    for (unsigned b = 0; b < kBlocks; b++) {
        buffer_head* bh = __bread_gfp(bd, b, 1024, GFP_KERNEL);
        KT_ASSERT(bh);
        __brelse(bh);
    }
    bh_lru_invalidate_all();
    lru_flush_all_batches();
    LIST_HEAD(isolated);
    for (unsigned long i = 0; i < kPages; i++) {
        folio* f = __filemap_get_folio(m, i, 0, 0);
        KT_ASSERT(!IS_ERR_OR_NULL(f));
        if (folio_take_off_lru(f)) list_add(&f->page_.lru, &isolated);
        folio_put(f);
    }
    KT_CHECK_EQ(reclaim_caller_folios(&isolated), (unsigned long)kPages);
    KT_CHECK_EQ(m->nrpages, 0ul);
    unsigned long shadows = 0;
    for (unsigned long i = 0; i < kPages; i++) shadows += xa_is_value(filemap_lookup_entry(m, i));
    KT_CHECK_EQ(shadows, (unsigned long)kPages);
    for (int pass = 0; pass < 3; pass++) {
        for (unsigned b = 0; b < kBlocks; b++) {
            buffer_head* bh = __bread_gfp(bd, b, 1024, GFP_KERNEL);
            KT_ASSERT(bh);
            KT_CHECK_EQ(atomic_read(&bh->b_refs), 2);  // ours and the lookup cache's
            __brelse(bh);
        }
        bh_lru_invalidate_all();
        unsigned long failed = 0;
        lru_flush_all_batches();
        mapping_invalidate_clean(m, 0, ~0ul, &failed);
        KT_CHECK_EQ(failed, 0ul);
        KT_CHECK_EQ(m->nrpages, 0ul);
    }
    testdisk_destroy(td);
}

namespace {
struct lookup_loop {
    bdev* bd;
    volatile bool stop;
    completion done;
};
// Thirty-two blocks in turn: every lookup shifts the lookup cache.
int lookup_loop_fn(void* p) {
    auto* a = (lookup_loop*)p;
    for (unsigned n = 0; !a->stop; n++) {
        buffer_head* bh = bdev_getblk(a->bd, n % 32, 512, GFP_KERNEL);
        if (bh) __brelse(bh);
    }
    complete(&a->done);
    return 0;
}
}  // namespace

// Emptying the lookup cache while another task shifts it (a migration's
// emptying beside a file system's lookups): no slot is cleared without
// its release, so afterwards no buffer keeps a reference and the cache can
// drop every folio.  While the emptying could be preempted, this case
// found 60 references kept and 4 folios that nothing could drop.
KTEST(blk_buffer, emptying_the_lookup_cache_beside_lookups_keeps_no_reference) {
    testdisk_config cfg = testdisk_defaults("ktbh6", 64);
    testdisk* td = testdisk_create(&cfg);
    KT_ASSERT(td);
    bdev* bd = testdisk_bdev(td);
    auto* m = (page_cache_mapping*)bd->bd_mapping;
    lookup_loop a{bd, false, {}};
    init_completion(&a.done);
    ktest_log::log_watch w;
    KT_ASSERT(!IS_ERR_OR_NULL(kthread_run_on_node(lookup_loop_fn, &a, NUMA_NO_NODE, "ktbhlook")));
    for (unsigned long end = jiffies + msecs_to_jiffies(400); time_before(jiffies, end);) bh_lru_invalidate_all();
    a.stop = true;
    wait_for_completion(&a.done);
    bh_lru_invalidate_all();
    long held = 0;
    for (unsigned b = 0; b < 32; b++) {
        buffer_head* bh = bh_lookup_cached_sleeping(bd, b, 512);
        if (!bh) continue;
        held += atomic_read(&bh->b_refs) - 2;  // ours and the cache's
        __brelse(bh);
    }
    KT_CHECK_EQ(held, 0l);
    bh_lru_invalidate_all();
    lru_flush_all_batches();
    unsigned long failed = 0;
    mapping_invalidate_clean(m, 0, ~0ul, &failed);
    KT_CHECK_EQ(failed, 0ul);
    KT_CHECK_EQ(m->nrpages, 0ul);
    KT_CHECK_EQ(w.count("Trying to free free buffer"), 0);
    testdisk_destroy(td);
}

static bool hang_buffer_writes(testdisk*, blk_request* rq) { return req_op_of(rq) == REQ_OP_WRITE; }

// A failed write of a buffer: the message, the buffer's write-error mark,
// and the error recorded in the device's mapping.
KTEST(blk_buffer, a_failed_write_marks_the_buffer_and_the_mapping) {
    testdisk_config cfg = testdisk_defaults("ktbh3", 64);
    testdisk* td = testdisk_create(&cfg);
    KT_ASSERT(td);
    bdev* bd = testdisk_bdev(td);
    buffer_head* bh = __bread_gfp(bd, 2, 1024, GFP_KERNEL);
    KT_ASSERT(bh);
    memset(bh->b_bytes, 0x33, 1024);
    mark_buffer_dirty(bh);
    td->hang = hang_buffer_writes;
    // Earlier suites' I/O errors may have used up the report's rate.
    ratelimit_state_init(&buffer_io_error_ratelimit, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);
    ktest_log::log_watch w;
    write_dirty_buffer(bh, 0);
    for (int i = 0; i < 200 && !td->hung; i++) msleep(1);
    KT_ASSERT(td->hung);
    testdisk_release_hung(td, BLK_STS_IOERR);
    __wait_on_buffer(bh);
    td->hang = nullptr;
    KT_CHECK(bh->b_state & BS_WRITE_EIO);
    KT_CHECK(!(bh->b_state & BS_UPTODATE));
    KT_CHECK_EQ(w.count("Buffer I/O error on dev ktbh3, logical block 2, lost sync page write"), 1);
    page_cache_mapping* m = (page_cache_mapping*)bd->bd_mapping;
    KT_CHECK(mapping_flag(m, AS_EIO));
    KT_CHECK(!mapping_flag(m, AS_ENOSPC));
    __brelse(bh);
    bh_lru_invalidate_all();
    testdisk_destroy(td);
}

// Write-out of the device's cache sends only the dirty buffers of a folio:
// a clean buffer changed in memory (a journal's uncommitted block) and a
// buffer never read keep what the disk holds.
KTEST(blk_buffer_writeback, only_the_dirty_buffers_of_a_folio_go_out) {
    testdisk_config cfg = testdisk_defaults("ktbh4", 64);
    testdisk* td = testdisk_create(&cfg);
    KT_ASSERT(td);
    bdev* bd = testdisk_bdev(td);
    for (int i = 0; i < 4096; i++) td->view[8192 + i] = (u8)(i * 3 + 1);
    static u8 before[4096];
    memcpy(before, td->view + 8192, sizeof(before));
    buffer_head* dirty = __bread_gfp(bd, 9, 1024, GFP_KERNEL);
    buffer_head* changed = __bread_gfp(bd, 11, 1024, GFP_KERNEL);
    buffer_head* unread = bdev_getblk(bd, 10, 1024, GFP_KERNEL);
    KT_ASSERT(dirty && changed && unread);
    KT_CHECK(!(unread->b_state & BS_UPTODATE));
    memset(dirty->b_bytes, 0x44, 1024);
    mark_buffer_dirty(dirty);
    memset(changed->b_bytes, 0x55, 1024);
    memset(unread->b_bytes, 0x66, 1024);
    KT_CHECK_EQ(sync_blockdev(bd), 0);
    KT_CHECK(!(dirty->b_state & BS_DIRTY));
    KT_CHECK_EQ(td->view[9 * 1024 + 7], 0x44);
    KT_CHECK(!memcmp(td->view + 8192, before, 1024));
    KT_CHECK(!memcmp(td->view + 10 * 1024, before + 2048, 2048));
    __brelse(dirty);
    __brelse(changed);
    __brelse(unread);
    bh_lru_invalidate_all();
    testdisk_destroy(td);
}
