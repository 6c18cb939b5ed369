// A shared-memory page found in the swap cache in a zone its file may no
// longer use moves to a page the file's allocation flags allow; the copy
// takes over the swap-cache slot and the data arrives whole.
// Boots with a movable zone: ktest.py ... "manual_shmem_swap_zone movablecore=16M"
#include <orvex/errno.h>
#include <orvex/fs.h>
#include <orvex/ktest.h>
#include <orvex/mmzone.h>
#include <orvex/pagemap.h>
#include <orvex/string.h>

#include "shmem.h"
#include "swap_ktest_area.h"
#include "vmscan.h"

KTEST(manual_shmem_swap_zone, swapped_in_page_leaves_a_zone_the_file_refuses) {
    ktest_swap_area dev(64);
    KT_ASSERT(dev.type >= 0);
    file* f = shmem_kernel_file_setup("kt-shm-zone", PAGE_SIZE, 0);
    KT_ASSERT(!IS_ERR(f));
    f->mapping->gfp_mask = GFP_HIGHUSER_MOVABLE;
    static char buf[PAGE_SIZE];
    memset(buf, 0x5a, sizeof(buf));
    s64 pos = 0;
    KT_ASSERT(kernel_write(f, buf, sizeof(buf), &pos) == (long)sizeof(buf));
    folio* fo = nullptr;
    KT_ASSERT(shmem_get_folio(f->inode, 0, &fo, SHMEM_GET_CACHE) == 0);
    KT_ASSERT(page_zonenum(&fo->page_) == ZONE_MOVABLE);  // file pages prefer the movable zone
    folio_put(fo);  // the file keeps it; the lock stays for the write-out
    KT_ASSERT(shmem_swapout_folio(fo, nullptr) == 0);
    for (int w = 0; w < 100 && folio_test_writeback(fo); w++) msleep(1);
    KT_ASSERT(xa_is_value(filemap_lookup_entry(f->mapping, 0)));
    // The written folio stays in the swap cache until reclaim drops it.
    unsigned long e = index_entry_to_swp(filemap_lookup_entry(f->mapping, 0));
    folio* cached = swapcache_lookup_folio(e);
    KT_ASSERT(cached == fo);
    folio_put(cached);

    f->mapping->gfp_mask = GFP_KERNEL;
    folio* back = nullptr;
    KT_ASSERT(shmem_get_folio(f->inode, 0, &back, SHMEM_GET_READ) == 0);
    KT_CHECK(back != fo);
    KT_CHECK_EQ((int)page_zonenum(&back->page_), (int)ZONE_NORMAL);
    KT_CHECK_EQ(memcmp(folio_address(back), buf, PAGE_SIZE), 0);
    KT_CHECK(!folio_test_flag(back, PG_swapcache));
    KT_CHECK(swapcache_lookup_folio(e) == nullptr);
    KT_CHECK(filemap_lookup_entry(f->mapping, 0) == back);
    folio_unlock(back);
    folio_put(back);
    fput(f);
    KT_CHECK_EQ(dev.remove(), 0);
}
