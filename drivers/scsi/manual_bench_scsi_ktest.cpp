// Guest-time figures of the USB disk and the disc drive in the console
// model, from the time base (60.75 MHz, 12 core cycles a tick; the cycles
// include the time the processor sleeps while the devices work):
// sequential 1 MiB reads and writes on sda, 4 KiB random reads in one
// second of guest time, one TEST UNIT READY from request to completion,
// and a sequential read of the disc.
// Run by hand, with images of at least 64 MiB and 4 MiB:
//   WIISIM_KTEST_OPTS="--usb DISK.img --disc DISC.iso" ktest.py boot WIISIM BOOTPACK LOG manual_bench_scsi
#include <asm/time.h>
#include <orvex/bio.h>
#include <orvex/blkdev.h>
#include <orvex/delay.h>
#include <orvex/ktest.h>
#include <orvex/mm_types.h>
#include <orvex/printk.h>
#include <orvex/slab.h>
#include <orvex/string.h>

#include "scsi_priv.h"

namespace {

constexpr unsigned long kTicksPerSecond = 60750000;

bdev* wait_bdev(u32 devt) {
    for (int i = 0; i < 100; ++i) {
        if (bdev* bd = blkdev_get_no_open(devt, false)) return bd;
        msleep(50);
    }
    return nullptr;
}

int rw(bdev* bd, sector_t sector, u8* buf, unsigned bytes, u32 op) {
    bio* b = bio_alloc(bd, (unsigned short)(bytes / PAGE_SIZE), op, GFP_KERNEL);
    b->bi_iter.bi_sector = sector;
    for (unsigned off = 0; off < bytes; off += PAGE_SIZE) bio_add_page(b, virt_to_page(buf + off), PAGE_SIZE, 0);
    int err = submit_bio_wait(b);
    bio_put(b);
    return err;
}

void report(const char* what, unsigned long ticks, unsigned long bytes) {
    unsigned long us = ticks / (kTicksPerSecond / 1000000);
    unsigned long kbps = us ? (unsigned long)((u64)bytes * 1000000 / us / 1024) : 0;
    pr_info("# bench %s: %lu bytes in %lu us of guest time (%llu guest cycles), %lu KiB/s\n", what, bytes, us,
            (unsigned long long)ticks * 12, kbps);
}

}  // namespace

KTEST(manual_bench_scsi, usb_disk_and_disc) {
    bdev* sda = wait_bdev(8u << 20);
    KT_ASSERT(sda);
    u8* buf = (u8*)kmalloc(1u << 20, GFP_KERNEL);
    KT_ASSERT(buf);
    memset(buf, 0x5a, 1u << 20);
    // Sequential: eight 1 MiB transfers from 16 MiB on.
    static const u32 ops[] = {REQ_OP_WRITE, REQ_OP_READ};
    for (u32 op : ops) {
        unsigned long t0 = get_tbl();
        for (int i = 0; i < 8; ++i) KT_CHECK_EQ(rw(sda, 32768 + (sector_t)i * 2048, buf, 1u << 20, op), 0);
        report(op == REQ_OP_WRITE ? "sda sequential write 8 x 1 MiB" : "sda sequential read 8 x 1 MiB",
               get_tbl() - t0, 8u << 20);
    }
    // Random 4 KiB reads for one second of guest time.
    {
        u32 x = 12345;
        unsigned long t0 = get_tbl(), n = 0;
        while (get_tbl() - t0 < kTicksPerSecond) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            KT_CHECK_EQ(rw(sda, (x % (16384 - 8)) & ~7u, buf, 4096, REQ_OP_READ), 0);
            n++;
        }
        pr_info("# bench sda random 4 KiB reads: %lu in one second of guest time\n", n);
    }
    // One command from request to completion: TEST UNIT READY.
    {
        scsi_host* host = scsi_host_find(0);
        KT_ASSERT(host);
        scsi_device* sdev = scsi_device_lookup_in_host(host, 0, 0, 0);
        KT_ASSERT(sdev);
        unsigned long t0 = get_tbl();
        for (int i = 0; i < 100; ++i) scsi_test_unit_ready(sdev, 5000, 1, nullptr);
        unsigned long per = (get_tbl() - t0) / 100;
        pr_info("# bench TEST UNIT READY: %lu us of guest time (%lu guest cycles) a command\n",
                per / (kTicksPerSecond / 1000000), per * 12);
        scsi_device_put(sdev);
        scsi_host_drop_ref(host);
    }
    bdev_put_no_open(sda);
    // The disc: its first 4 MiB in 32 KiB reads.
    blk_disk* disc = nullptr;
    for (unsigned major = 1; major < 512 && !disc; ++major) {
        bdev* bd = blkdev_get_no_open(major << 20, false);
        if (!bd) continue;
        if (!strcmp(bd->bd_disk->disk_name, "hlwddi")) disc = bd->bd_disk;
        bdev_put_no_open(bd);
    }
    if (disc && get_capacity(disc) >= 8192) {
        unsigned long t0 = get_tbl();
        for (unsigned off = 0; off < (4u << 20); off += 32768)
            KT_CHECK_EQ(rw(disc->part0, off / 512, buf, 32768, REQ_OP_READ), 0);
        report("hlwddi sequential read 4 MiB", get_tbl() - t0, 4u << 20);
    }
    kfree(buf);
}
