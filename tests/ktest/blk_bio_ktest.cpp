// Queue limits, bios and their segment tables, and the checks bio
// submission makes, over the RAM test disk.
#include <orvex/blk-mq.h>
#include <orvex/errno.h>
#include <orvex/gfp.h>
#include <orvex/ktest.h>
#include <orvex/mm_types.h>
#include <orvex/slab.h>
#include <orvex/string.h>
#include <orvex/utility.h>

#include "blk_testdisk.h"
#include "log_watch.h"

// ---- limits ----

KTEST(blk_limits, defaults_of_an_empty_record) {
    queue_limits_record lim{};
    // Comes before validation, as the record is otherwise all zero; the values checked below are
    // what the two calls make of it together.
    limits_set_user_defaults(&lim);
    KT_ASSERT(limits_validate(&lim) == 0);
    KT_CHECK_EQ(lim.logical_block_size, 512u);
    KT_CHECK_EQ(lim.physical_block_size, 512u);
    KT_CHECK_EQ(lim.max_hw_sectors, 255u);
    KT_CHECK_EQ(lim.max_sectors, 255u);
    KT_CHECK_EQ(lim.max_segments, 128u);
    KT_CHECK_EQ(lim.max_segment_size, 65536u);
    KT_CHECK_EQ(lim.seg_boundary_mask, 0xFFFFFFFFu);
    // A mask, not a size: 511 asks for 512-byte alignment.
    KT_CHECK_EQ(lim.dma_alignment, 511u);
    KT_CHECK_EQ(lim.max_discard_segments, 1u);
    KT_CHECK_EQ(lim.discard_granularity, 0u);
}

KTEST(blk_limits, invalid_block_sizes_keep_the_old_limits) {
    testdisk_config cfg = testdisk_defaults("ktlim0", 64);
    testdisk* td = testdisk_create(&cfg);
    KT_ASSERT(td);
    request_queue* q = td->disk->queue;
    // One value is a power of two but too large, the other is not a power of two.
    for (u32 bad : {8192u, 1000u}) {
        ktest_log::log_watch w;
        // The second pass opens an update on the same queue, so a refused commit must also leave
        // the queue ready for another one.
        queue_limits_record lim = queue_limits_open_update(q);
        lim.logical_block_size = bad;
        KT_CHECK_EQ(queue_limits_commit_update(q, &lim), -EINVAL);
        KT_CHECK_EQ(w.count("Invalid logical block size ("), 1);
        // The bad size was set only in the local copy; a refused commit must not let it reach the
        // queue.
        KT_CHECK_EQ(q->limits.logical_block_size, 512u);
    }
    testdisk_destroy(td);
}

KTEST(blk_limits, transfer_sizes) {
    struct row {
        u32 lbs, hw, io_opt, user, want_hw, want_max;
        int err;
    };
    // Row by row: 1001 sectors are rounded down to whole 4096-byte blocks of 8 sectors, giving
    // 1000; an optimal size of 8 MiB raises max_sectors to 16384; one of 2 MiB, or 4096 sectors,
    // does not pull it below 8192; a user limit of 4 sectors is refused.
    const row rows[] = {
        {4096, 1001, 0, 0, 1000, 1000, 0},
        {512, 65535, 8u << 20, 0, 65535, 16384, 0},
        {512, 65535, 2u << 20, 0, 65535, 8192, 0},
        {512, 0, 0, 4, 0, 0, -EINVAL},
    };
    for (const row& r : rows) {
        queue_limits_record lim{};
        limits_set_user_defaults(&lim);
        lim.logical_block_size = r.lbs;
        lim.max_hw_sectors = r.hw;
        lim.io_opt = r.io_opt;
        lim.max_user_sectors = r.user;
        int err = limits_validate(&lim);
        KT_CHECK_EQ(err, r.err);
        if (!err) {
            KT_CHECK_EQ(lim.max_hw_sectors, r.want_hw);
            KT_CHECK_EQ(lim.max_sectors, r.want_max);
        }
    }
    queue_limits_record lim{};
    // FUA is set without a write-cache feature, and validation succeeds but removes the flag
    // rather than returning an error.
    lim.features = BLK_FEAT_FUA;
    KT_CHECK_EQ(limits_validate(&lim), 0);
    KT_CHECK(!(lim.features & BLK_FEAT_FUA));
}

// ---- bios ----

namespace {

// Lives on the test's stack and is reached through bi_private, so it must outlast the bio's
// completion.
struct bio_done {
    int calls;
    blk_status_t status;
};

void count_end_io(bio* b) {
    auto* d = (bio_done*)b->bi_private;
    // Counting the calls, rather than setting a flag, is what exposes a second completion.
    d->calls++;
    d->status = b->bi_status;
}

}  // namespace

KTEST(blk_bio, segment_tables_by_size) {
    struct row {
        unsigned short nr, cap;
    };
    // Both sides of each capacity step: 4 records fit exactly, while a fifth moves the bio up to a
    // table of 16.
    const row rows[] = {{1, 1}, {4, 4}, {5, 16}, {16, 16}, {17, 64}, {64, 64}, {65, 128}, {128, 128}, {129, 256}, {256, 256}};
    for (const row& r : rows) {
        bio* b = bio_alloc(nullptr, r.nr, REQ_OP_READ, GFP_KERNEL);
        KT_ASSERT(b);
        KT_CHECK_EQ(b->bi_max_vecs, r.cap);
        // Up to four records sit inside the bio itself; larger requests must point to a separate
        // table.
        KT_CHECK_EQ(b->bi_io_vec == b->bi_inline_vecs, r.nr <= 4);
        bio_put(b);
    }
}

KTEST(blk_bio, full_table_appends_nothing_and_fails_the_bio) {
    testdisk_config cfg = testdisk_defaults("ktbio0", 64);
    testdisk* td = testdisk_create(&cfg);
    KT_ASSERT(td);
    page* pg = alloc_page(GFP_KERNEL);
    bio* b = bio_alloc(testdisk_bdev(td), 1, REQ_OP_WRITE, GFP_KERNEL);
    __bio_add_page(b, pg, 512, 0);
    __bio_add_page(b, pg, 512, 1024);  // the table is full
    KT_CHECK_EQ(b->bi_vcnt, 1u);
    KT_CHECK_EQ(b->bi_iter.bi_size, 512u);
    // The refused append left its mark on the bio, so submission reports an error instead of
    // writing 512 of the 1024 bytes and claiming success.
    KT_CHECK_EQ(submit_bio_wait(b), -EIO);
    bio_put(b);
    // A clone's table belongs to its source.
    bio* src = bio_alloc(testdisk_bdev(td), 2, REQ_OP_WRITE, GFP_KERNEL);
    // Only one of the two records is used, so the clone below is refused for not owning the table,
    // not for lack of room.
    bio_add_page(src, pg, 512, 0);
    bio* clone = bio_alloc_clone(testdisk_bdev(td), src, GFP_KERNEL, &fs_bio_set);
    __bio_add_page(clone, pg, 512, 512);
    KT_CHECK_EQ(clone->bi_iter.bi_size, 512u);
    KT_CHECK_EQ(src->bi_vcnt, 1u);
    KT_CHECK_EQ(clone->bi_status, BLK_STS_IOERR);
    // The clone goes first, since it still refers to the source's table.
    bio_put(clone);
    bio_put(src);
    __free_page(pg);
    testdisk_destroy(td);
}

KTEST(blk_bio, add_page_merges_contiguous_pieces) {
    // Order 1 gives two physically contiguous pages, which the merge across the page boundary
    // depends on.
    page* pg = alloc_pages(GFP_KERNEL, 1);
    bio* b = bio_alloc(nullptr, 4, REQ_OP_READ, GFP_KERNEL);
    KT_CHECK_EQ(bio_add_page(b, pg, 1024, 0), 1024);
    KT_CHECK_EQ(bio_add_page(b, pg, 1024, 1024), 1024);
    KT_CHECK_EQ(b->bi_vcnt, 1u);
    KT_CHECK_EQ(bio_add_page(b, pg, 2048, 2048), 2048);
    KT_CHECK_EQ(bio_add_page(b, pg + 1, 1024, 0), 1024);  // across the page boundary, adjacent records
    KT_CHECK_EQ(b->bi_vcnt, 1u);
    // 1024 + 1024 + 2048 + 1024 = 5120 bytes in a single record, running into the second page.
    KT_CHECK_EQ(b->bi_io_vec[0].bv_len, 5120u);
    KT_CHECK_EQ(bio_add_page(b, pg, 512, 3072), 512);  // not contiguous: a segment of its own
    KT_CHECK_EQ(b->bi_vcnt, 2u);
    bio_put(b);
    b = bio_alloc(nullptr, 4, REQ_OP_READ, GFP_KERNEL);
    // The size is forged so that adding 1024 would overflow 32 bits and wrap to 512; the append
    // must return 0 and leave the table alone.
    b->bi_iter.bi_size = 0xFFFFFFFFu - 511;  // 4 GiB - 512
    KT_CHECK_EQ(bio_add_page(b, pg, 1024, 0), 0);
    KT_CHECK_EQ(b->bi_vcnt, 0u);
    // Takes back the forged size, so the bio is released as the empty one it is.
    b->bi_iter.bi_size = 0;
    bio_put(b);
    __free_pages(pg, 1);
}

KTEST(blk_bio, chained_parent_completes_once_with_the_first_error) {
    bio_done d{0, 0};
    bio* parent = bio_alloc(nullptr, 0, REQ_OP_WRITE, GFP_KERNEL);
    parent->bi_end_io = count_end_io;
    parent->bi_private = &d;
    bio* kids[3];
    for (auto& k : kids) {
        k = bio_alloc(nullptr, 0, REQ_OP_WRITE, GFP_KERNEL);
        // Each link makes the parent wait for one more completion, so it needs four in all: three
        // children and its own.
        bio_chain(k, parent);
    }
    kids[1]->bi_status = BLK_STS_MEDIUM;
    kids[2]->bi_status = BLK_STS_IOERR;
    bio_endio(kids[0]);
    bio_endio(kids[1]);
    bio_endio(parent);
    // The parent's own end has been called, but the third child is outstanding, so the callback
    // must not have run yet.
    KT_CHECK_EQ(d.calls, 0);
    bio_endio(kids[2]);
    KT_CHECK_EQ(d.calls, 1);
    // The second child's error arrived first and must survive the third child's different one.
    KT_CHECK_EQ(d.status, BLK_STS_MEDIUM);
    // Only the parent is put here; the children are not touched again once ended.
    bio_put(parent);
}

KTEST(blk_bio, status_codes_and_errors) {
    // An errno with no block status of its own becomes the general I/O error.
    KT_CHECK_EQ(errno_to_blk_status(-1), BLK_STS_IOERR);
    KT_CHECK_EQ(blk_status_to_errno(18), 0);
    KT_CHECK_EQ(blk_status_to_errno(BLK_STS_AGAIN), -EAGAIN);
    KT_CHECK_EQ(errno_to_blk_status(-EOPNOTSUPP), BLK_STS_NOTSUPP);
    KT_CHECK_STREQ(blk_op_name(REQ_OP_WRITE_ZEROES), "WRITE_ZEROES");
    // An unassigned number and one far beyond the known operations both give a printable name.
    KT_CHECK_STREQ(blk_op_name(4), "UNKNOWN");
    KT_CHECK_STREQ(blk_op_name(200), "UNKNOWN");
}

KTEST(blk_bio, trim_and_split_bounds) {
    page* pg = alloc_page(GFP_KERNEL);
    bio* b = bio_alloc(nullptr, 1, REQ_OP_READ, GFP_KERNEL);
    bio_add_page(b, pg, 4096, 0);
    // Eight sectors are the whole 4096 bytes, so this trim must change nothing.
    bio_trim(b, 0, 8);
    KT_CHECK_EQ(b->bi_iter.bi_size, 4096u);
    // A split must leave sectors on both sides: 0 and all 8 are refused, with the errno carried in
    // the returned pointer.
    KT_CHECK_EQ(PTR_ERR(bio_split(b, 0, GFP_KERNEL, &fs_bio_set)), -EINVAL);
    KT_CHECK_EQ(PTR_ERR(bio_split(b, 8, GFP_KERNEL, &fs_bio_set)), -EINVAL);
    // The front takes 3 sectors, 1536 bytes; the remaining 5 stay in the original, whose start
    // moves from sector 0 to 3.
    bio* front = bio_split(b, 3, GFP_KERNEL, &fs_bio_set);
    KT_ASSERT(!IS_ERR(front));
    KT_CHECK_EQ(front->bi_iter.bi_size, 1536u);
    KT_CHECK_EQ(b->bi_iter.bi_size, 2560u);
    KT_CHECK_EQ(b->bi_iter.bi_sector, 3u);
    bio_put(front);
    bio_put(b);
    __free_page(pg);
}

KTEST(blk_bio, access_beyond_the_end_of_the_device) {
    testdisk_config cfg = testdisk_defaults("ktbio1", 64);
    testdisk* td = testdisk_create(&cfg);
    KT_ASSERT(td);
    page* pg = alloc_page(GFP_KERNEL);
    // On a 64-sector disk the first write straddles the end (60 + 8 = 68) and the second begins
    // beyond it; both are refused whole.
    for (sector_t start : {(sector_t)60, (sector_t)100}) {
        // A new watch on each pass keeps the count of 1 to this bio's message.
        ktest_log::log_watch w;
        bio* b = bio_alloc(testdisk_bdev(td), 1, REQ_OP_WRITE, GFP_KERNEL);
        b->bi_iter.bi_sector = start;
        bio_add_page(b, pg, 4096, 0);
        KT_CHECK_EQ(submit_bio_wait(b), -EIO);
        KT_CHECK_EQ(w.count(start == 60 ? "sector=60, nr_sectors = 8 limit=64" : "sector=100, nr_sectors = 8 limit=64"), 1);
        KT_CHECK(strstr(w.last(), "ktbio1: rw=") != nullptr);
        bio_put(b);
    }
    // A device of size 0 refuses quietly.
    set_capacity(td->disk, 0);
    {
        ktest_log::log_watch w;
        bio* b = bio_alloc(testdisk_bdev(td), 1, REQ_OP_WRITE, GFP_KERNEL);
        bio_add_page(b, pg, 4096, 0);
        KT_CHECK_EQ(submit_bio_wait(b), -EIO);
        KT_CHECK_EQ(w.count("attempt to access beyond end of device"), 0);
        bio_put(b);
    }
    // The capacity must be back before the read below, which needs an end to run past.
    set_capacity(td->disk, 64);
    // A read 3 sectors past the end is cut and its tail zeroed.
    memset(page_address(pg), 0xAA, PAGE_SIZE);
    bio* b = bio_alloc(testdisk_bdev(td), 1, REQ_OP_READ, GFP_KERNEL);
    b->bi_iter.bi_sector = 59;
    bio_add_page(b, pg, 4096, 0);
    // Called directly, without submitting, so the 0xAA pattern shows which bytes the trim itself
    // changed: 59 + 8 = 67 is 3 too many, 5 sectors remain, and bytes from 5 * 512 = 2560 on are
    // cleared.
    bio_trim_at_device_end(b);
    KT_CHECK_EQ(bio_sectors(b), 5u);
    KT_CHECK_EQ(((u8*)page_address(pg))[5 * 512], 0);
    KT_CHECK_EQ(((u8*)page_address(pg))[4095], 0);
    KT_CHECK_EQ(((u8*)page_address(pg))[0], 0xAA);
    bio_put(b);
    __free_page(pg);
    testdisk_destroy(td);
}

KTEST(blk_bio, flush_without_write_cache_and_unsupported_operations) {
    testdisk_config cfg = testdisk_defaults("ktbio2", 64);
    testdisk* td = testdisk_create(&cfg);
    KT_ASSERT(td);
    // Sampled first, since the check is that the flush adds nothing to the driver's count.
    unsigned before = td->queued;
    KT_CHECK_EQ(blkdev_issue_flush(testdisk_bdev(td)), 0);
    KT_CHECK_EQ(td->queued, before);  // no cache: nothing reaches the driver
    bio* b = bio_alloc(testdisk_bdev(td), 0, REQ_OP_DISCARD, GFP_KERNEL);
    // A discard carries no pages, so its length of 8 sectors is set by hand rather than built up
    // by adding pages.
    b->bi_iter.bi_size = 4096;
    KT_CHECK_EQ(submit_bio_wait(b), -EOPNOTSUPP);
    bio_put(b);
    testdisk_destroy(td);
}
