// Recovery from the faults of the model's USB disk, in a boot of its own
// (tests/harness/CMakeLists.txt, ktest/sd_faults): a stamped 16 MiB image
// without a partition table on LUN 0, a second one of 8 MiB on LUN 1, and
// --usb-fault phase@1000 stall-csw@2000 hang@3000 medium@110.
#include <orvex/bio.h>
#include <orvex/blkdev.h>
#include <orvex/delay.h>
#include <orvex/errno.h>
#include <orvex/ktest.h>
#include <orvex/mm_types.h>
#include <orvex/printk.h>
#include <orvex/slab.h>
#include <orvex/string.h>

#include "../../fs/proc/proc_ktest.h"
#include "../../tests/ktest/log_watch.h"
#include "../../tests/ktest/usb_disk_stamp.h"
#include "scsi_priv.h"

namespace {

constexpr u32 kSda = 8u << 20, kSdb = 8u << 20 | 16;

bdev* wait_disk(u32 devt) {
    for (int i = 0; i < 100; ++i) {
        if (bdev* bd = blkdev_get_no_open(devt, false)) return bd;
        msleep(50);
    }
    return nullptr;
}

// Reads `sectors` at `lba` into buf: the bio's error.
int read_at(bdev* bd, u32 lba, u8* buf, u32 sectors) {
    bio* b = bio_alloc(bd, (unsigned short)((sectors * 512 + PAGE_SIZE - 1) / PAGE_SIZE), REQ_OP_READ, GFP_KERNEL);
    b->bi_iter.bi_sector = lba;
    for (u32 off = 0; off < sectors * 512; off += PAGE_SIZE)
        bio_add_page(b, virt_to_page(buf + off), min<u32>(PAGE_SIZE, sectors * 512 - off), 0);
    int err = submit_bio_wait(b);
    bio_put(b);
    return err;
}

unsigned unstamped(const u8* buf, u32 lba, u32 sectors) {
    unsigned bad = 0;
    for (u32 s = 0; s < sectors; ++s)
        if (!sector_has_stamp(buf + s * 512, lba + s, 0)) bad++;
    return bad;
}

}  // namespace

// The port resets are judged on the host from the model's trace.
KTEST(manual_sd_faults, phase_error_resets_the_port_and_the_read_succeeds) {
    bdev* sda = wait_disk(kSda);
    KT_ASSERT(sda);
    u8* buf = (u8*)kzalloc(4096, GFP_KERNEL);
    KT_CHECK_EQ(read_at(sda, 1000, buf, 8), 0);
    KT_CHECK_EQ(unstamped(buf, 1000, 8), 0u);
    pr_info("# sd_faults: phase error read done\n");
    kfree(buf);
    bdev_put_no_open(sda);
}

KTEST(manual_sd_faults, stalled_status_is_cleared_and_read_again) {
    bdev* sda = wait_disk(kSda);
    KT_ASSERT(sda);
    ktest_log::log_watch log;
    u8* buf = (u8*)kzalloc(4096, GFP_KERNEL);
    KT_CHECK_EQ(read_at(sda, 2000, buf, 8), 0);
    KT_CHECK_EQ(unstamped(buf, 2000, 8), 0u);
    pr_info("# sd_faults: stalled status read done\n");
    (void)log;
    kfree(buf);
    bdev_put_no_open(sda);
}

KTEST(manual_sd_faults, read_that_never_completes_is_aborted_and_retried) {
    bdev* sda = wait_disk(kSda);
    KT_ASSERT(sda);
    request_queue* q = sda->bd_disk->queue;
    unsigned old = q->rq_timeout;
    blk_queue_rq_timeout(q, HZ);  // a second instead of thirty
    scsi_device* sdev = (scsi_device*)q->queuedata;
    int timeouts = atomic_read(&sdev->iotmo_cnt);
    u8* buf = (u8*)kzalloc(4096, GFP_KERNEL);
    KT_CHECK_EQ(read_at(sda, 3000, buf, 8), 0);
    KT_CHECK_EQ(unstamped(buf, 3000, 8), 0u);
    KT_CHECK_EQ(atomic_read(&sdev->iotmo_cnt), timeouts + 1);
    // Later I/O works, and the device is still online.
    memset(buf, 0, 4096);
    KT_CHECK_EQ(read_at(sda, 3100, buf, 8), 0);
    KT_CHECK_EQ(unstamped(buf, 3100, 8), 0u);
    KT_CHECK(scsi_device_is_online(sdev));
    pr_info("# sd_faults: hung read recovered\n");
    blk_queue_rq_timeout(q, old);
    kfree(buf);
    bdev_put_no_open(sda);
}

KTEST(manual_sd_faults, medium_error_completes_the_blocks_before_it) {
    bdev* sda = wait_disk(kSda);
    KT_ASSERT(sda);
    ktest_log::log_watch log;
    u8* buf = (u8*)kzalloc(64 * 512, GFP_KERNEL);
    memset(buf, 0xee, 64 * 512);
    KT_CHECK(read_at(sda, 100, buf, 64) != 0);
    // 5120 bytes (LBA 100-109) arrived; the bad block and what follows did not.
    KT_CHECK_EQ(unstamped(buf, 100, 10), 0u);
    KT_CHECK_EQ(log.count("critical medium error, dev sda, sector 110"), 1);
    // Blocks before it read alone are fine.
    memset(buf, 0, 64 * 512);
    KT_CHECK_EQ(read_at(sda, 100, buf, 10), 0);
    KT_CHECK_EQ(unstamped(buf, 100, 10), 0u);
    kfree(buf);
    bdev_put_no_open(sda);
}

KTEST(manual_sd_faults, two_luns_give_sda_and_sdb) {
    bdev* sda = wait_disk(kSda);
    bdev* sdb = wait_disk(kSdb);
    KT_ASSERT(sda && sdb);
    KT_CHECK(!strcmp(sdb->bd_disk->disk_name, "sdb"));
    KT_CHECK_EQ(get_capacity(sda->bd_disk), (sector_t)32768);
    KT_CHECK_EQ(get_capacity(sdb->bd_disk), (sector_t)16384);
    KT_ASSERT(proc_kt::mount_proc());
    KT_ASSERT(proc_kt::read_file("/proc/scsi/scsi") > 0);
    KT_CHECK(strstr(proc_kt::text, "Host: scsi0 Channel: 00 Id: 00 Lun: 01\n") != nullptr);
    // The host has one target: target 1 is never asked for.
    scsi_host* host = scsi_host_find(0);
    KT_ASSERT(host);
    KT_CHECK_EQ(host->max_id, 1u);
    KT_CHECK_EQ(scsi_scan_selected(host, 0, 1, 0, 1), -EINVAL);
    KT_CHECK(!scsi_device_lookup_in_host(host, 0, 1, 0));
    scsi_host_drop_ref(host);
    bdev_put_no_open(sda);
    bdev_put_no_open(sdb);
    // The device-information list starts with the built-in rows.
    KT_CHECK(proc_kt::read_file("/proc/scsi/device_info") > 0);
    KT_CHECK(!strncmp(proc_kt::text, "'Aashima' 'IMAGERY 2400SP' 0x1\n", 31));
}
