// The disc drive over the model's disc interface, in boots of their own
// (tests/harness/CMakeLists.txt, ktest/disc*): an ISO 9660 image made by
// xorriso on the host, a second image that goes in when the cover closes
// again, no disc at all, and a recordable DVD.
#include <orvex/bio.h>
#include <orvex/blk-mq.h>
#include <orvex/completion.h>
#include <orvex/blkdev.h>
#include <orvex/crc.h>
#include <orvex/delay.h>
#include <orvex/errno.h>
#include <orvex/ktest.h>
#include <orvex/mm_types.h>
#include <orvex/printk.h>
#include <orvex/slab.h>
#include <orvex/string.h>

#include "../../tests/ktest/log_watch.h"
#include "hlwd_di.h"

namespace {

blk_disk* find_disc() {
    for (int i = 0; i < 40; ++i) {
        for (unsigned major = 1; major < 512; ++major) {
            bdev* bd = blkdev_get_no_open(major << 20, false);
            if (!bd) continue;
            blk_disk* disk = bd->bd_disk;
            bdev_put_no_open(bd);
            if (!strcmp(disk->disk_name, "hlwddi")) return disk;
        }
        msleep(50);
    }
    return nullptr;
}

bool log_has(const char* text) {
    kmsg_reader* u = kmsg_open(true);
    kmsg_seek(u, 0, 0);
    static char line[1024];
    bool found = false;
    long n;
    while ((n = kmsg_read(u, line, sizeof line - 1, true)) != -EAGAIN) {
        if (n <= 0) continue;
        line[n] = 0;
        if (strstr(line, text)) found = true;
    }
    kmsg_release(u);
    return found;
}

// Reads through the block layer into a page-aligned buffer.
int read_at(blk_disk* disk, sector_t sector, u8* buf, unsigned bytes) {
    bio* b = bio_alloc(disk->part0, (unsigned short)((bytes + PAGE_SIZE - 1) / PAGE_SIZE), REQ_OP_READ, GFP_KERNEL);
    b->bi_iter.bi_sector = sector;
    for (unsigned off = 0; off < bytes; off += PAGE_SIZE)
        bio_add_page(b, virt_to_page(buf + off), min<unsigned>(PAGE_SIZE, bytes - off), 0);
    int err = submit_bio_wait(b);
    bio_put(b);
    return err;
}

struct direct_wait {
    completion done;
    blk_status_t status;
};

int direct_done(blk_request* rq, blk_status_t status, io_comp_batch*) {
    auto* w = (direct_wait*)rq->end_io_data;
    w->status = status;
    complete(&w->done);
    return RQ_END_IO_FREE;
}

// A read request straight to the driver, past the block layer's own
// checks of alignment: its block status.
blk_status_t request_at(blk_disk* disk, sector_t sector, u8* buf, unsigned bytes) {
    blk_request* rq = blk_mq_new_request(disk->queue, REQ_OP_READ, 0);
    if (IS_ERR(rq)) return BLK_STS_RESOURCE;
    if (rq_map_kernel_buffer(rq, buf, bytes, GFP_KERNEL)) {
        blk_mq_free_request(rq);
        return BLK_STS_RESOURCE;
    }
    rq->__sector = sector;
    direct_wait w;
    init_completion(&w.done);
    w.status = BLK_STS_OK;
    rq->end_io = direct_done;
    rq->end_io_data = &w;
    blk_mq_request_insert(rq, false);
    blk_mq_run_hw_queue(rq->mq_hctx, false);
    wait_for_completion(&w.done);
    return w.status;
}

hlwd_di_state* state_of(blk_disk* disk) { return (hlwd_di_state*)disk->private_data; }

}  // namespace

KTEST(manual_disc, registered_with_the_drive_and_disc) {
    blk_disk* disk = find_disc();
    KT_ASSERT(disk);
    KT_CHECK(log_has("drive date 20080714 (D3 or D3-2)"));
    KT_CHECK(log_has("disc format first PSN=00030000"));
    KT_CHECK(log_has("Hollywood DI block device registered"));
    KT_CHECK(disk->flags & GENHD_FL_REMOVABLE);
    KT_CHECK(bdev_read_only(disk->part0));
    KT_CHECK_EQ(disk->queue->limits.logical_block_size, 2048u);
    hlwd_di_state* di = state_of(disk);
    KT_CHECK(di->media_present && !di->dvdr_mode);
    KT_CHECK_EQ(get_capacity(disk) * 512, di->capacity);
}

// The host compares the checksum printed here with its own over the image.
KTEST(manual_disc, reads_the_whole_disc) {
    blk_disk* disk = find_disc();
    KT_ASSERT(disk);
    u64 size = get_capacity(disk) * 512;
    u8* buf = (u8*)kmalloc(32768, GFP_KERNEL);
    KT_ASSERT(buf);
    u32 crc = 0;
    int err = 0;
    for (u64 off = 0; off < size && !err; off += 32768) {
        unsigned n = (unsigned)min<u64>(32768, size - off);
        err = read_at(disk, off / 512, buf, n);
        crc = crc32_le(crc ^ 0xffffffffu, buf, n) ^ 0xffffffffu;
    }
    KT_CHECK_EQ(err, 0);
    pr_info("# hlwddi: %llu bytes, crc32 %08x\n", (unsigned long long)size, crc);
    kfree(buf);
}

KTEST(manual_disc, refusals) {
    blk_disk* disk = find_disc();
    KT_ASSERT(disk);
    ktest_log::log_watch log;
    u8* buf = (u8*)kzalloc(4096, GFP_KERNEL);
    // Not on a 2048-byte boundary: the whole request fails, with its warning.
    KT_CHECK_EQ(request_at(disk, 1, buf, 2048), BLK_STS_IOERR);
    KT_CHECK(log.count("read failed: pos=512 bytes=2048") == 1);
    // Ending at the capacity works; 2048 bytes past it does not.
    sector_t end = get_capacity(disk);
    KT_CHECK_EQ(read_at(disk, end - 4, buf, 2048), 0);
    KT_CHECK(read_at(disk, end - 4, buf, 4096) != 0);
    KT_CHECK_EQ(disk->fops->open(disk, BLK_OPEN_READ | BLK_OPEN_WRITE), -EROFS);
    KT_CHECK_EQ(disk->fops->ioctl(disk->part0, 0, 0x1234, user_ptr_from_addr<void>(0)), -ENOSYS);
    kfree(buf);
}

// Ejecting pulses DO_EJECT (the model traces its length) and empties the
// disk; at 6 s the model closes the cover with a second image, which the
// cover poll identifies.
KTEST(manual_disc, eject_then_a_new_disc) {
    blk_disk* disk = find_disc();
    KT_ASSERT(disk);
    hlwd_di_state* di = state_of(disk);
    u64 first = di->capacity;
    KT_CHECK_EQ(disk->fops->ioctl(disk->part0, 0, 0x5309, user_ptr_from_addr<void>(0)), 0);
    KT_CHECK(!di->media_present);
    KT_CHECK_EQ(get_capacity(disk), (sector_t)0);
    ktest_log::log_watch log;
    for (int i = 0; i < 100 && !log.count("cover open"); ++i) msleep(50);
    KT_CHECK(log_has("cover open"));
    for (int i = 0; i < 200 && !di->media_present; ++i) msleep(50);
    KT_CHECK(log_has("cover closed"));
    KT_CHECK(di->media_present);
    KT_CHECK(di->capacity != first);
    KT_CHECK_EQ(get_capacity(disk) * 512, di->capacity);
    KT_CHECK(disk->fops->check_events(disk, DISK_EVENT_MEDIA_CHANGE) & DISK_EVENT_MEDIA_CHANGE);
    KT_CHECK_EQ(disk->fops->check_events(disk, DISK_EVENT_MEDIA_CHANGE), 0u);
}

KTEST(manual_disc_empty, no_disc_present) {
    blk_disk* disk = find_disc();
    KT_ASSERT(disk);
    KT_CHECK(log_has("no disc present"));
    KT_CHECK_EQ(get_capacity(disk), (sector_t)0);
    KT_CHECK_EQ(disk->fops->open(disk, BLK_OPEN_READ), -ENOMEDIUM);
    KT_CHECK_EQ(disk->fops->open(disk, BLK_OPEN_READ | BLK_OPEN_NDELAY), 0);
    u8* buf = (u8*)kzalloc(4096, GFP_KERNEL);
    KT_CHECK(read_at(disk, 0, buf, 2048) != 0);
    kfree(buf);
}

KTEST(manual_disc_dvdr, recordable_dvd_reads) {
    blk_disk* disk = find_disc();
    KT_ASSERT(disk);
    hlwd_di_state* di = state_of(disk);
    KT_CHECK(log_has("DVD-R read commands required"));
    KT_CHECK(di->dvdr_mode && di->media_present);
    u8* buf = (u8*)kzalloc(4096, GFP_KERNEL);
    KT_CHECK_EQ(read_at(disk, 0x8000 / 512, buf, 2048), 0);
    KT_CHECK(buf[0] == 1 && !memcmp(buf + 1, "CD001", 5));
    kfree(buf);
}
