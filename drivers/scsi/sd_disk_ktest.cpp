// The SCSI disk over the model's USB disk, in a boot of its own with a
// host-made image on --usb (tests/harness/CMakeLists.txt, ktest/sd_disk):
// 64 MiB, every sector stamped with seed 0, a FAT partition at 2048 and a
// type-0x83 one at 34816.  The host checks afterwards that the stamps written
// here, and only those, are in the image.
#include <orvex/bio.h>
#include <orvex/blkdev.h>
#include <orvex/delay.h>
#include <orvex/errno.h>
#include <orvex/irqflags.h>
#include <orvex/ktest.h>
#include <orvex/mm_types.h>
#include <orvex/slab.h>
#include <orvex/string.h>

#include "../../fs/proc/proc_ktest.h"
#include "../../tests/ktest/log_watch.h"
#include "../../tests/ktest/usb_disk_stamp.h"
#include "scsi_priv.h"
#include "sd.h"


namespace {

constexpr u32 kSda = 8u << 20;
constexpr u32 kDiskSectors = 131072, kPart2Start = 34816;

// The disk once the scan has attached it (the scan starts a second after
// the device is found) and read its partitions (they come a little later,
// one by one, under the disk's open mutex: once the first is there, the
// mutex is free when the last is).
bdev* wait_disk(u32 devt) {
    for (int i = 0; i < 100; ++i) {
        if (bdev* bd = blkdev_get_no_open(devt, false)) {
            if (bdev* p1 = blkdev_get_no_open(devt | 1, false)) {
                bdev_put_no_open(p1);
                mutex_lock(&bd->bd_disk->open_mutex);
                mutex_unlock(&bd->bd_disk->open_mutex);
                return bd;
            }
            bdev_put_no_open(bd);
        }
        msleep(50);
    }
    return nullptr;
}

// Whether a kernel-log record since boot contains the text.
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

int rw(bdev* bd, sector_t sector, void* buf, unsigned len, u32 op) {
    unsigned pages = (len + PAGE_SIZE - 1) / PAGE_SIZE;
    bio* b = bio_alloc(bd, (unsigned short)pages, op, GFP_KERNEL);
    b->bi_iter.bi_sector = sector;
    for (unsigned off = 0; off < len; off += PAGE_SIZE)
        bio_add_page(b, virt_to_page((u8*)buf + off), min<unsigned>(PAGE_SIZE, len - off), 0);
    int err = submit_bio_wait(b);
    bio_put(b);
    return err;
}

u8* page_buffer(unsigned bytes) { return (u8*)kzalloc(bytes, GFP_KERNEL); }

}  // namespace

KTEST(manual_sd_disk, attached_as_sda_with_its_partitions) {
    bdev* sda = wait_disk(kSda);
    KT_ASSERT(sda);
    KT_CHECK_EQ(sda->bd_dev, kSda);
    KT_CHECK_EQ(get_capacity(sda->bd_disk), (sector_t)kDiskSectors);
    KT_CHECK(!strcmp(sda->bd_disk->disk_name, "sda"));
    bdev* p1 = blkdev_get_no_open(kSda | 1, false);
    bdev* p2 = blkdev_get_no_open(kSda | 2, false);
    KT_ASSERT(p1 && p2);
    KT_CHECK_EQ(p1->bd_start_sect, (sector_t)2048);
    KT_CHECK_EQ(bdev_nr_sectors(p1), (sector_t)32768);
    KT_CHECK_EQ(p2->bd_start_sect, (sector_t)kPart2Start);
    KT_CHECK(!blkdev_get_no_open(kSda | 3, false));
    bdev_put_no_open(p1);
    bdev_put_no_open(p2);
    bdev_put_no_open(sda);
}

KTEST(manual_sd_disk, boot_messages) {
    bdev_put_no_open(wait_disk(kSda));
    // The attach line is the scan's last.
    for (int i = 0; i < 40 && !log_has("sd 0:0:0:0: [sda] Attached SCSI disk"); ++i) msleep(50);
    static const char* const lines[] = {
        "usb-storage 1-2:1.0: USB Mass Storage device detected",
        "scsi 0:0:0:0: Direct-Access     Orvex    USB disk         0100 PQ: 0 ANSI: 6",
        "sd 0:0:0:0: [sda] 131072 512-byte logical blocks: (67.1 MB/64.0 MiB)",
        "sd 0:0:0:0: [sda] Write Protect is off",
        "sd 0:0:0:0: [sda] Write cache: disabled, read cache: enabled, doesn't support DPO or FUA",
        " sda: sda1 sda2",
        "sd 0:0:0:0: [sda] Attached SCSI disk",
    };
    for (const char* l : lines) {
        if (!log_has(l)) ktest_fail(kt, __FILE__, __LINE__, l);
    }
}

// The model's two actuators and its Block Limits page, which a Bulk-Only
// disk's VPD pages are only read for when the device is marked to try
// them: then revalidation installs independent access ranges of half the
// disk each, announced once, and the optimal I/O size of the page.
KTEST(manual_sd_disk, access_ranges_and_io_sizes) {
    bdev* sda = wait_disk(kSda);
    KT_ASSERT(sda);
    blk_disk* disk = sda->bd_disk;
    scsi_device* sdev = ((scsi_disk*)disk->private_data)->device;
    KT_CHECK(!disk->ia_ranges);
    local_irq_enable();
    ktest_log::log_watch announced, again;
    sdev->try_vpd_pages = 1;
    scsi_refresh_vpd_cache(sdev);
    KT_CHECK_EQ(sd_disk_revalidate(disk), 0);
    disk_ia_ranges* iars = disk->ia_ranges;
    KT_ASSERT(iars);
    KT_CHECK_EQ(iars->nr_ia_ranges, 2);
    KT_CHECK_EQ(iars->ia_range[0].sector, (sector_t)0);
    KT_CHECK_EQ(iars->ia_range[0].nr_sectors, (sector_t)kDiskSectors / 2);
    KT_CHECK_EQ(iars->ia_range[1].sector, (sector_t)kDiskSectors / 2);
    KT_CHECK_EQ(iars->ia_range[1].nr_sectors, (sector_t)kDiskSectors / 2);
    KT_CHECK_EQ(disk->queue->limits.io_opt, 4096u);
    KT_CHECK_EQ(disk->queue->limits.io_min, 512u);  // no preferred size: the physical block
    KT_CHECK_EQ(announced.count("[sda] 2 concurrent positioning ranges"), 1);
    KT_CHECK_EQ(sd_disk_revalidate(disk), 0);
    KT_CHECK(disk->ia_ranges && disk->ia_ranges->nr_ia_ranges == 2);
    KT_CHECK_EQ(again.count("concurrent positioning ranges"), 1);  // the first revalidation's only
    sdev->try_vpd_pages = 0;
    bdev_put_no_open(sda);
}

// Mass storage takes WRITE SAME and REPORT SUPPORTED OPERATION CODES away
// from its disks; without that, revalidation asks the model, which answers
// and lists no WRITE SAME: no WRITE SAME and zeroing by writing.  A device
// that cannot be asked keeps WRITE SAME.
KTEST(manual_sd_disk, write_same_from_the_supported_commands) {
    bdev* sda = wait_disk(kSda);
    KT_ASSERT(sda);
    local_irq_enable();
    scsi_disk* sdkp = (scsi_disk*)sda->bd_disk->private_data;
    scsi_device* sdev = sdkp->device;
    sdev->no_report_opcodes = 0;
    sdev->no_write_same = 0;
    sdkp->max_ws_blocks = 0;
    KT_CHECK_EQ(sd_disk_revalidate(sda->bd_disk), 0);
    KT_CHECK_EQ((unsigned)sdev->no_report_opcodes, 0u);
    KT_CHECK_EQ((unsigned)sdkp->ws16, 0u);
    KT_CHECK_EQ((unsigned)sdkp->ws10, 0u);
    KT_CHECK_EQ((unsigned)sdev->no_write_same, 1u);
    KT_CHECK_EQ(sdkp->zeroing_mode, (u8)SD_ZERO_WRITE);
    KT_CHECK_EQ(sda->bd_disk->queue->limits.max_write_zeroes_sectors, 0u);
    // A device too old to be asked (SPC-3) does not answer: it is left
    // WRITE SAME of up to 0xffff blocks.
    int level = sdev->scsi_level;
    sdev->scsi_level = 5;
    sdev->no_write_same = 0;
    KT_CHECK_EQ(sd_disk_revalidate(sda->bd_disk), 0);
    KT_CHECK_EQ((unsigned)sdev->no_report_opcodes, 1u);
    KT_CHECK_EQ((unsigned)sdev->no_write_same, 0u);
    KT_CHECK_EQ(sdkp->zeroing_mode, (u8)SD_ZERO_WS);
    KT_CHECK_EQ(sda->bd_disk->queue->limits.max_write_zeroes_sectors, 0xffffu);
    sdev->scsi_level = level;
    sdev->no_write_same = 1;
    KT_CHECK_EQ(sd_disk_revalidate(sda->bd_disk), 0);
    KT_CHECK_EQ(sdkp->zeroing_mode, (u8)SD_ZERO_WRITE);
    bdev_put_no_open(sda);
}

KTEST(manual_sd_disk, proc_scsi_lists_the_model) {
    bdev_put_no_open(wait_disk(kSda));
    KT_ASSERT(proc_kt::mount_proc());
    KT_ASSERT(proc_kt::read_file("/proc/scsi/scsi") > 0);
    KT_CHECK(!strcmp(proc_kt::text,
                     "Attached devices:\n"
                     "Host: scsi0 Channel: 00 Id: 00 Lun: 00\n"
                     "  Vendor: Orvex    Model: USB disk         Rev: 0100\n"
                     "  Type:   Direct-Access                    ANSI  SCSI revision: 06\n"));
    KT_ASSERT(proc_kt::read_file("/proc/scsi/usb-storage/0") > 0);
    KT_CHECK(!strcmp(proc_kt::text,
                     "   Host scsi0: usb-storage\n"
                     "       Vendor: Orvex\n"
                     "      Product: USB disk\n"
                     "Serial Number: OD0000000001\n"
                     "     Protocol: Transparent SCSI\n"
                     "    Transport: Bulk\n"
                     "       Quirks: SANE_SENSE\n"));
}

KTEST(manual_sd_disk, reads_the_host_stamps) {
    bdev* sda = wait_disk(kSda);
    KT_ASSERT(sda);
    // One 120 KiB read (within the host's 240-sector limit), one beyond it
    // that the block layer splits, and the last sectors of the disk.
    struct {
        u32 lba, sectors;
    } const reads[] = {{1, 240}, {4096, 1024}, {kDiskSectors - 16, 16}};
    for (const auto& r : reads) {
        u8* buf = page_buffer(r.sectors * 512);
        KT_ASSERT(buf);
        KT_CHECK_EQ(rw(sda, r.lba, buf, r.sectors * 512, REQ_OP_READ), 0);
        unsigned bad = 0;
        for (u32 s = 0; s < r.sectors; ++s)
            if (!sector_has_stamp(buf + s * 512, r.lba + s, 0)) bad++;
        KT_CHECK_EQ(bad, 0u);
        kfree(buf);
    }
    bdev_put_no_open(sda);
}

KTEST(manual_sd_disk, writes_reach_the_image) {
    // The host's judge expects seed 1 at 0x8800 (the start of sda2, written
    // through the partition), seed 2 at 0x9000-0x903f and seed 3 on the
    // last 8 sectors of the disk.
    bdev* sda = wait_disk(kSda);
    KT_ASSERT(sda);
    bdev* p2 = blkdev_get_no_open(kSda | 2, false);
    KT_ASSERT(p2);
    struct {
        bdev* bd;
        u32 sector, lba, count, seed;
    } const writes[] = {{p2, 0, kPart2Start, 8, 1}, {sda, 0x9000, 0x9000, 64, 2}, {sda, kDiskSectors - 8, kDiskSectors - 8, 8, 3}};
    for (const auto& w : writes) {
        u8* buf = page_buffer(w.count * 512);
        KT_ASSERT(buf);
        for (u32 s = 0; s < w.count; ++s) stamp_sector(buf + s * 512, w.lba + s, w.seed);
        KT_CHECK_EQ(rw(w.bd, w.sector, buf, w.count * 512, REQ_OP_WRITE), 0);
        memset(buf, 0, w.count * 512);
        KT_CHECK_EQ(rw(w.bd, w.sector, buf, w.count * 512, REQ_OP_READ), 0);
        unsigned bad = 0;
        for (u32 s = 0; s < w.count; ++s)
            if (!sector_has_stamp(buf + s * 512, w.lba + s, w.seed)) bad++;
        KT_CHECK_EQ(bad, 0u);
        kfree(buf);
    }
    bio* flush = bio_alloc(sda, 0, REQ_OP_WRITE | REQ_PREFLUSH, GFP_KERNEL);
    KT_CHECK_EQ(submit_bio_wait(flush), 0);
    bio_put(flush);
    bdev_put_no_open(p2);
    bdev_put_no_open(sda);
}

KTEST(manual_sd_disk, internal_commands) {
    bdev_put_no_open(wait_disk(kSda));
    scsi_host* host = scsi_host_find(0);
    KT_ASSERT(host);
    scsi_device* sdev = scsi_device_lookup_in_host(host, 0, 0, 0);
    KT_ASSERT(sdev);
    // INQUIRY: the model's standard data.
    u8* buf = page_buffer(512);
    static const u8 inq_cdb[6] = {INQUIRY, 0, 0, 0, 36, 0};
    KT_CHECK_EQ(scsi_execute_cmd(sdev, inq_cdb, REQ_OP_DRV_IN, buf, 36, 5000, 1, nullptr), 0);
    KT_CHECK(!memcmp(buf, "\x00\x00\x06\x02\x1f\x00\x00\x00Orvex   USB disk        0100", 36));
    // An opcode the model does not know: ILLEGAL REQUEST, invalid opcode.
    static const u8 bad_cdb[6] = {0xc0};
    scsi_sense_header sshdr;
    scsi_exec_args args{};
    args.sshdr = &sshdr;
    int r = scsi_execute_cmd(sdev, bad_cdb, REQ_OP_DRV_IN, nullptr, 0, 5000, 1, &args);
    KT_CHECK_EQ(status_byte((u32)r), SAM_STAT_CHECK_CONDITION);
    KT_CHECK_EQ(sshdr.sense_key, ILLEGAL_REQUEST);
    KT_CHECK_EQ(sshdr.asc, 0x20);
    // TEST UNIT READY passes; a LUN the device does not have is never asked.
    KT_CHECK_EQ(scsi_test_unit_ready(sdev, 5000, 1, &sshdr), 0);
    KT_CHECK(!scsi_device_lookup_in_host(host, 0, 0, 1));
    kfree(buf);
    scsi_device_put(sdev);
    scsi_host_drop_ref(host);
}
