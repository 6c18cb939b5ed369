// The block-device inode's iomap mapping: one mapped extent from the
// logical block holding the position to the end of the device, device
// offset equal to file offset, carried by buffer heads; nothing at or
// beyond the end.
#include <orvex/blkdev.h>
#include <orvex/errno.h>
#include <orvex/fs.h>
#include <orvex/iomap.h>
#include <orvex/ktest.h>
#include <orvex/pagemap.h>

#include "blk_testdisk.h"

KTEST(bdev_iomap, one_extent_from_the_block_to_the_end) {
    testdisk_config cfg = testdisk_defaults("iomapdisk", 2048);
    cfg.lim.logical_block_size = 4096;
    testdisk* td = testdisk_create(&cfg);
    KT_ASSERT(td);
    bdev* bd = testdisk_bdev(td);
    inode* i = ((page_cache_mapping*)bd->bd_mapping)->host;
    const s64 size = 2048 * 512;
    KT_ASSERT(i_size_read(i) == size);
    struct {
        s64 pos;
        s64 start;
    } cases[] = {{0, 0}, {1, 0}, {4095, 0}, {4096, 4096}, {5000, 4096}, {size - 1, size - 4096}};
    for (const auto& c : cases) {
        iomap_extent m{}, src{};
        KT_CHECK_EQ(bdev_iomap_ops.map_begin(i, c.pos, 512, MAP_REQ_WRITE, &m, &src), 0);
        KT_CHECK_EQ(m.offset, c.start);
        KT_CHECK_EQ(m.addr, (u64)c.start);
        KT_CHECK_EQ(m.length, (u64)(size - c.start));
        KT_CHECK_EQ(m.type, MAP_MAPPED);
        KT_CHECK_EQ(m.flags, MAP_F_BUFFER_HEAD);
        KT_CHECK(m.device == bd);
    }
    iomap_extent m{}, src{};
    KT_CHECK_EQ(bdev_iomap_map(i, size, 1, 0, &m, &src), -EIO);
    KT_CHECK_EQ(bdev_iomap_map(i, size + 4096, 1, 0, &m, &src), -EIO);
    testdisk_destroy(td);
}
