// The page-cache operations of a block device over the RAM test disk:
// its folios of file-system metadata move under compaction with their
// dirty buffers, one whose buffer is in use stays, readahead reads ahead,
// and reclaim sees the buffers' dirty and write-back state.
#include <orvex/blk-mq.h>
#include <orvex/blkdev.h>
#include <orvex/buffer_head.h>
#include <orvex/errno.h>
#include <orvex/fs.h>
#include <orvex/ktest.h>
#include <orvex/migrate.h>
#include <orvex/mmzone.h>
#include <orvex/pagemap.h>
#include <orvex/slab.h>
#include <orvex/string.h>

#include "blk_testdisk.h"
#include "log_watch.h"

namespace {
migration_target_control any_node = {-1, nullptr, GFP_KERNEL, MR_COMPACTION};

// The device's folio at index, taken off the LRU as compaction takes it
// (no reference of ours left).
folio* isolated_device_folio(bdev* bd, unsigned long index) {
    lru_flush_local_batches();
    folio* f = filemap_get_folio((page_cache_mapping*)bd->bd_mapping, index);
    if (IS_ERR_OR_NULL(f)) return nullptr;
    bool isolated = folio_isolate_lru(f);
    folio_put(f);
    return isolated ? f : nullptr;
}

// Migrates the isolated folio as compaction does: the folios moved, or -1
// when it stayed (then it is back on the LRU).
int migrate_like_compaction(folio* f, int mode) {
    LIST_HEAD(list);
    list_add(&f->page_.lru, &list);
    unsigned ok = 0;
    int rc = migrate_pages(&list, alloc_migration_target, nullptr, (unsigned long)&any_node, mode, MR_COMPACTION, &ok);
    if (!list_empty(&list)) putback_movable_pages(&list);
    return rc ? -1 : (int)ok;
}
}  // namespace

KTEST(blk_cache_ops, dirty_metadata_folios_move_with_their_buffers) {
    testdisk_config cfg = testdisk_defaults("ktbm0", 64);
    testdisk* td = testdisk_create(&cfg);
    KT_ASSERT(td);
    bdev* bd = testdisk_bdev(td);
    page_cache_mapping* m = (page_cache_mapping*)bd->bd_mapping;
    // Blocks 4-7 share the device's folio 1; block 5 is changed in memory.
    buffer_head* bh = __bread_gfp(bd, 5, 1024, GFP_KERNEL);
    KT_ASSERT(bh);
    memset(bh->b_bytes, 0x5a, 1024);
    mark_buffer_dirty(bh);
    __brelse(bh);
    bh_lru_invalidate_all();
    ktest_log::log_watch w;
    folio* old = isolated_device_folio(bd, 1);
    KT_ASSERT(old != nullptr);
    unsigned long moved_before = vm_events[PGMIGRATE_SUCCESS];
    KT_CHECK_EQ(migrate_like_compaction(old, MIGRATE_SYNC), 1);
    KT_CHECK_EQ(vm_events[PGMIGRATE_SUCCESS] - moved_before, 1ul);
    KT_CHECK_EQ(w.count("does not implement migrate_folio"), 0);
    folio* now = filemap_get_folio(m, 1);
    KT_ASSERT(!IS_ERR_OR_NULL(now));
    KT_CHECK(now != old);
    KT_CHECK(folio_test_dirty(now));
    folio_put(now);
    // The buffer moved with the data and is still dirty; the disk still has
    // the old block until the device's cache is written.
    bh = bdev_getblk(bd, 5, 1024, GFP_KERNEL);
    KT_ASSERT(bh);
    KT_CHECK(bh->b_host_folio == now);
    KT_CHECK(bh->b_state & BS_DIRTY);
    KT_CHECK_EQ((u8)bh->b_bytes[1023], (u8)0x5a);
    KT_CHECK(td->view[5 * 1024] != 0x5a);
    __brelse(bh);
    KT_CHECK_EQ(sync_blockdev(bd), 0);
    KT_CHECK_EQ(td->view[5 * 1024], (u8)0x5a);
    KT_CHECK_EQ(td->view[5 * 1024 + 1023], (u8)0x5a);
    bh_lru_invalidate_all();
    testdisk_destroy(td);
}

// A buffer a file system holds (a super block, a group descriptor) pins its
// folio: the move is refused and the folio goes back unharmed.
KTEST(blk_cache_ops, a_folio_with_a_buffer_in_use_stays) {
    testdisk_config cfg = testdisk_defaults("ktbm1", 64);
    testdisk* td = testdisk_create(&cfg);
    KT_ASSERT(td);
    bdev* bd = testdisk_bdev(td);
    buffer_head* held = __bread_gfp(bd, 9, 1024, GFP_KERNEL);
    KT_ASSERT(held);
    memset(held->b_bytes, 0x21, 1024);
    mark_buffer_dirty(held);
    folio* f = held->b_host_folio;
    bh_lru_invalidate_all();
    // The lookup's and the buffer's references aside, the folio is as
    // compaction finds it.
    folio* iso = isolated_device_folio(bd, 2);
    KT_ASSERT(iso == f);
    KT_CHECK_EQ(migrate_like_compaction(iso, MIGRATE_SYNC), -1);
    folio* now = filemap_get_folio((page_cache_mapping*)bd->bd_mapping, 2);
    KT_CHECK(now == f);
    if (!IS_ERR_OR_NULL(now)) folio_put(now);
    KT_CHECK(held->b_host_folio == f && (held->b_state & BS_DIRTY));
    __brelse(held);
    KT_CHECK_EQ(sync_blockdev(bd), 0);
    KT_CHECK_EQ(td->view[9 * 1024], (u8)0x21);
    bh_lru_invalidate_all();
    testdisk_destroy(td);
}

// A sequential read of the device file reads ahead, in readahead requests.
KTEST(blk_cache_ops, sequential_reads_read_ahead) {
    testdisk_config cfg = testdisk_defaults("ktbm2", 2048);
    testdisk* td = testdisk_create(&cfg);
    KT_ASSERT(td);
    bdev* bd = testdisk_bdev(td);
    for (u32 i = 0; i < 2048 * 512; i++) td->view[i] = (u8)(i * 13 + (i >> 12));
    file* f = bdev_open_file_by_devnum(bd->bd_dev, BLK_OPEN_READ, nullptr, nullptr);
    KT_ASSERT(!IS_ERR(f));
    u8* buf = (u8*)kzalloc(16384, GFP_KERNEL);
    KT_ASSERT(buf);
    s64 pos = 0;
    unsigned bad = 0;
    for (int k = 0; k < 8; k++) {
        KT_CHECK_EQ(kernel_read(f, buf, 16384, &pos), 16384l);
        for (u32 i = 0; i < 16384; i++) bad += buf[i] != td->view[k * 16384 + i];
    }
    KT_CHECK_EQ(bad, 0u);
    KT_CHECK(td->readahead_reads > 0);
    kfree(buf);
    bdev_fput(f);
    testdisk_destroy(td);
}

// A folio dirtied as a whole (a store through a shared mapping of the
// device) dirties every buffer it carries: written back, all of its blocks
// reach the disk, not only those a buffer write dirtied before.
KTEST(blk_cache_ops, a_folio_dirtied_whole_writes_all_its_buffers) {
    testdisk_config cfg = testdisk_defaults("ktbm5", 64);
    testdisk* td = testdisk_create(&cfg);
    KT_ASSERT(td);
    bdev* bd = testdisk_bdev(td);
    // Block 5's buffer gives folio 1 (blocks 4-7) clean buffers.
    buffer_head* bh = __bread_gfp(bd, 5, 1024, GFP_KERNEL);
    KT_ASSERT(bh);
    folio* f = bh->b_host_folio;
    u8* data = (u8*)bh->b_bytes - 1024;  // the folio's first block
    __brelse(bh);
    bh_lru_invalidate_all();
    memset(data, 0x6b, 16);              // block 4
    memset(data + 3 * 1024, 0x6c, 16);   // block 7
    KT_CHECK(folio_mark_dirty(f));
    KT_CHECK_EQ(sync_blockdev(bd), 0);
    KT_CHECK_EQ(td->view[4 * 1024], (u8)0x6b);
    KT_CHECK_EQ(td->view[7 * 1024 + 15], (u8)0x6c);
    testdisk_destroy(td);
}

// Reclaim asks the device's operations whether a folio's buffers are dirty
// or under write-back.
KTEST(blk_cache_ops, buffer_state_is_what_reclaim_sees) {
    testdisk_config cfg = testdisk_defaults("ktbm3", 64);
    testdisk* td = testdisk_create(&cfg);
    KT_ASSERT(td);
    bdev* bd = testdisk_bdev(td);
    page_cache_mapping* m = (page_cache_mapping*)bd->bd_mapping;
    KT_ASSERT(m->a_ops->dirty_writeback_state != nullptr);
    buffer_head* bh = __bread_gfp(bd, 13, 1024, GFP_KERNEL);
    KT_ASSERT(bh);
    folio* f = bh->b_host_folio;
    bool dirty = true, writeback = true;
    folio_lock(f);
    m->a_ops->dirty_writeback_state(f, &dirty, &writeback);
    KT_CHECK(!dirty && !writeback);
    mark_buffer_dirty(bh);
    m->a_ops->dirty_writeback_state(f, &dirty, &writeback);
    KT_CHECK(dirty && !writeback);
    folio_unlock(f);
    bh_lock(bh);  // as a write in flight holds it
    folio_lock(f);
    m->a_ops->dirty_writeback_state(f, &dirty, &writeback);
    KT_CHECK(dirty && writeback);
    folio_unlock(f);
    unlock_buffer(bh);
    __brelse(bh);
    KT_CHECK_EQ(sync_blockdev(bd), 0);
    bh_lru_invalidate_all();
    testdisk_destroy(td);
}

// The device inode's own dirty state (its times) is written when the last
// opener closes the device.
KTEST(blk_cache_ops, the_last_close_writes_the_dirty_device_inode) {
    testdisk_config cfg = testdisk_defaults("ktbm4", 64);
    testdisk* td = testdisk_create(&cfg);
    KT_ASSERT(td);
    bdev* bd = testdisk_bdev(td);
    inode* i = ((page_cache_mapping*)bd->bd_mapping)->host;
    file* f = bdev_open_file_by_devnum(bd->bd_dev, BLK_OPEN_READ | BLK_OPEN_WRITE, nullptr, nullptr);
    KT_ASSERT(!IS_ERR(f));
    file* second = bdev_open_file_by_devnum(bd->bd_dev, BLK_OPEN_READ, nullptr, nullptr);
    KT_ASSERT(!IS_ERR(second));
    mark_inode_dirty_sync(i);
    KT_CHECK(i->i_state_bits & INODE_DIRTY_SYNC);
    bdev_fput(f);
    KT_CHECK(i->i_state_bits & INODE_DIRTY_SYNC);  // an opener is left
    bdev_fput(second);
    KT_CHECK_EQ(i->i_state_bits & INODE_DIRTY, 0u);
    testdisk_destroy(td);
}
