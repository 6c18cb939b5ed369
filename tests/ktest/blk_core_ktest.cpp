// The block layer's main road over the RAM test disk: bios submitted
// through a multi-queue queue reach the disk and complete, with and without
// a scheduler, on one and on four hardware queues.
#include <orvex/blk-mq.h>
#include <orvex/errno.h>
#include <orvex/gfp.h>
#include <orvex/ktest.h>
#include <orvex/mm_types.h>
#include <orvex/string.h>

#include "blk_testdisk.h"

namespace {

int rw_page(bdev* bd, sector_t sector, page* pg, u32 op) {
    bio* b = bio_alloc(bd, 1, op, GFP_KERNEL);
    b->bi_iter.bi_sector = sector;
    bio_add_page(b, pg, PAGE_SIZE, 0);
    int err = submit_bio_wait(b);
    bio_put(b);
    return err;
}

}  // namespace

KTEST(blk_core, write_then_read_one_page) {
    testdisk_config cfg = testdisk_defaults("ktblk0", 2048);
    testdisk* td = testdisk_create(&cfg);
    KT_ASSERT(td);
    page* w = alloc_page(GFP_KERNEL);
    page* r = alloc_page(GFP_KERNEL | __GFP_ZERO);
    for (unsigned i = 0; i < PAGE_SIZE; i++) ((u8*)page_address(w))[i] = (u8)(i * 7 + 3);
    KT_CHECK_EQ(rw_page(testdisk_bdev(td), 16, w, REQ_OP_WRITE), 0);
    KT_CHECK_EQ(rw_page(testdisk_bdev(td), 16, r, REQ_OP_READ), 0);
    KT_CHECK(!memcmp(page_address(w), page_address(r), PAGE_SIZE));
    KT_CHECK(!memcmp(td->view + 16 * 512, page_address(w), PAGE_SIZE));
    KT_CHECK(td->disk->queue->elv != nullptr);  // one hardware queue: mq-deadline by default
    __free_page(w);
    __free_page(r);
    testdisk_destroy(td);
}
