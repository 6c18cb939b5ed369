// Disks, partitions and block-device files over the RAM test disk: the
// proc files, MS-DOS, GPT and Apple tables written onto the disk and
// rescanned, root names of partitions, and reads and writes through a
// device file.
#include <orvex/blk-mq.h>
#include <orvex/block_early.h>
#include <orvex/crc.h>
#include <orvex/device.h>
#include <orvex/errno.h>
#include <orvex/fs.h>
#include <orvex/init_fs.h>
#include <orvex/irqflags.h>
#include <orvex/kernel.h>
#include <orvex/ktest.h>
#include <orvex/mm.h>
#include <orvex/mm_types.h>
#include <orvex/slab.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>

#include "../../fs/proc/proc_ktest.h"
#include "blk_part_images.h"
#include "blk_testdisk.h"
#include "log_watch.h"

namespace {

using namespace blk_part_images;

// A plain lookup by partition number, null when there is none. It takes no reference, so look the
// partition up again after a rescan instead of keeping the pointer.
bdev* part_of(testdisk* td, int n) { return (bdev*)xa_load(&td->disk->part_tbl, (u32)n); }

// Block devices of the "ktpn" disk seen by the class as they are added,
// and those among them whose node was there before their number found them.
int nodes_added, nodes_early;

bool node_exists(const char* name) {
    char path[48];
    snprintf(path, sizeof path, "/ktdev_pn/%s", name);
    stat_result st{};
    return !init_stat(path, &st, false) && S_ISBLK(st.mode);
}

// Runs for each block device added while the watch is registered, and counts only names starting
// with "ktpn". A node that exists while its number finds no device is an early one. The reference
// from a successful lookup is dropped at once, and returning 0 reports no error.
int watch_block_add(device* dev) {
    if (strncmp(dev_name(dev), "ktpn", 4)) return 0;
    nodes_added++;
    if (node_exists(dev_name(dev))) {
        bdev* bd = blkdev_get_no_open(dev->devt, false);
        if (bd)
            bdev_put_no_open(bd);
        else
            nodes_early++;
    }
    return 0;
}

// Goes further than node_exists: the open has to get from the node's number to a live device.
bool node_opens(const char* name) {
    char path[48];
    snprintf(path, sizeof path, "/ktdev_pn/%s", name);
    file* f = filp_open(path, O_RDONLY, 0);
    if (IS_ERR(f)) return false;
    fput(f);
    return true;
}

}  // namespace

int mount_path(const char* dev_name, const path* p, const char* type, unsigned long flags, void* data);

// A disk's node and those of its partitions appear only once the device
// can be opened by them: a script that mounts a partition as soon as its
// node shows (no uevent daemon) must not meet "no such device".
KTEST(blk_part, nodes_appear_once_their_devices_open) {
    init_mkdir("/ktdev_pn", 0755);
    path p;
    KT_ASSERT(kern_path("/ktdev_pn", PW_FOLLOW | PW_DIRECTORY, &p) == 0);
    // A devtmpfs mount of the test's own, so that the node checks look at what the kernel creates
    // and not at nodes made by hand.
    int err = mount_path("devtmpfs", &p, "devtmpfs", 0, nullptr);
    path_put(&p);
    KT_ASSERT(err == 0);
    class_watcher watch{};
    watch.cls = &block_class;
    watch.add_dev = watch_block_add;
    KT_ASSERT(class_watcher_add(&watch) == 0);
    testdisk_config cfg = testdisk_defaults("ktpn", 16384);
    // The disk is created but not yet announced, so the table can be written first and
    // device_add_disk finds the partitions itself, while the watch is looking.
    cfg.register_disk = false;
    testdisk* td = testdisk_create(&cfg);
    KT_ASSERT(td);
    write_msdos(td, 0x0badcafe);
    nodes_added = nodes_early = 0;
    KT_CHECK_EQ(device_add_disk(nullptr, td->disk, nullptr), 0);
    // Sectors 12288 to 12415 lie past the extended partition, which ends at 10240, and so overlap
    // nothing in the table.
    KT_CHECK_EQ(part_ioctl_add(td->disk, 7, 12288, 128), 0);
    // The watch lives on this stack frame, so it has to be unregistered before the case returns;
    // the counters are final from here on.
    class_interface_unregister(&watch);
    KT_CHECK_EQ(nodes_added, 7);  // the disk, 1 2 3 5 6 of the table, 7 added by request
    KT_CHECK_EQ(nodes_early, 0);
    static const char* const names[] = {"ktpn", "ktpn1", "ktpn2", "ktpn3", "ktpn5", "ktpn6", "ktpn7"};
    for (const char* n : names) {
        KT_CHECK(node_exists(n));
        KT_CHECK(node_opens(n));
    }
    KT_CHECK(!node_exists("ktpn4"));
    testdisk_destroy(td);
    for (const char* n : names) KT_CHECK(!node_exists(n));
}

KTEST(blk_part, msdos_primaries_and_logicals) {
    testdisk_config cfg = testdisk_defaults("ktpa", 16384);
    testdisk* td = testdisk_create(&cfg);
    KT_ASSERT(td);
    write_msdos(td, 0x12345678);
    ktest_log::log_watch w;
    KT_CHECK_EQ(rescan(td), 0);
    KT_CHECK_EQ(w.count(" ktpa: ktpa1 ktpa2 ktpa3 < ktpa5 ktpa6 >"), 1);
    KT_ASSERT(part_of(td, 1) && part_of(td, 2) && part_of(td, 3) && part_of(td, 5) && part_of(td, 6));
    // Logical partitions are numbered from 5 even when a primary slot is empty, so 4 stays unused.
    KT_CHECK(!part_of(td, 4));
    // The extended partition shows up with two sectors, not the 4096 of its table entry; its space
    // is reached through partitions 5 and 6.
    KT_CHECK_EQ(bdev_nr_sectors(part_of(td, 3)), 2u);
    KT_CHECK_EQ(part_of(td, 5)->bd_start_sect, 6144u + 64);
    KT_CHECK_EQ(part_of(td, 6)->bd_start_sect, 6144u + 2048 + 64);
    // An MS-DOS partition has no UUID of its own: the text is the disk signature in hex, a dash
    // and the partition number in two digits.
    KT_CHECK_STREQ(((part_meta_info*)part_of(td, 2)->bd_meta_info)->uuid, "12345678-02");
    u32 dev = 0;
    KT_CHECK_EQ(root_devt_parse("PARTUUID=12345678-02", &dev), 0);
    KT_CHECK_EQ(dev, part_of(td, 2)->bd_dev);
    KT_CHECK_EQ(root_devt_parse("/dev/ktpa5", &dev), 0);
    KT_CHECK_EQ(dev, part_of(td, 5)->bd_dev);
    testdisk_destroy(td);
}

// Two rules in one table. A disk name ending in a digit gets a "p" before the partition number, so
// that ktpb0p1 cannot be read as disk ktpb01. A partition reaching past the disk is kept but cut:
// 4096 + 8192 = 12288 is beyond 8192, which leaves 4096 sectors.
KTEST(blk_part, names_ending_in_a_digit_and_beyond_the_end) {
    testdisk_config cfg = testdisk_defaults("ktpb0", 8192);
    testdisk* td = testdisk_create(&cfg);
    KT_ASSERT(td);
    u8* s0 = td->view;
    memset(s0, 0, 512);
    mbr_entry(s0, 0, 0x83, 2048, 2048);
    mbr_entry(s0, 1, 0x83, 4096, 8192);  // runs past the end
    mbr_sign(s0);
    ktest_log::log_watch w;
    KT_CHECK_EQ(rescan(td), 0);
    KT_CHECK_EQ(w.count("ktpb0: p2 size 8192 extends beyond EOD, "), 1);
    KT_ASSERT(part_of(td, 1) && part_of(td, 2));
    KT_CHECK_STREQ(dev_name(&part_of(td, 1)->bd_device), "ktpb0p1");
    KT_CHECK_EQ(bdev_nr_sectors(part_of(td, 2)), 8192u - 4096);
    testdisk_destroy(td);
}

KTEST(blk_part, msdos_chain_pointing_back_stops) {
    testdisk_config cfg = testdisk_defaults("ktpc", 8192);
    testdisk* td = testdisk_create(&cfg);
    KT_ASSERT(td);
    u8* s0 = td->view;
    memset(s0, 0, 512);
    mbr_entry(s0, 0, 0x05, 2048, 4096);
    mbr_sign(s0);
    u8* e = td->view + 2048 * 512;
    memset(e, 0, 512);
    // Links count from the extended partition's start, so 0 leads back to sector 2048. Slot 0
    // stays empty, hence no partition 5; that the rescan returns at all shows that the walk over
    // the chain is bounded.
    mbr_entry(e, 1, 0x05, 0, 4096);  // the next link is this one again
    mbr_sign(e);
    KT_CHECK_EQ(rescan(td), 0);
    KT_CHECK(part_of(td, 1) != nullptr);
    KT_CHECK(!part_of(td, 5));
    testdisk_destroy(td);
}

KTEST(blk_part, gpt_tables) {
    testdisk_config cfg = testdisk_defaults("ktpd", 16384);
    testdisk* td = testdisk_create(&cfg);
    KT_ASSERT(td);
    // The zero third entry leaves a gap: the fourth must still come out as partition 4.
    gpt_part parts[4] = {{2048, 4095, 0x10}, {4096, 6143, 0x20}, {0, 0, 0}, {8192, 10239, 0x40}};
    write_gpt(td, parts, 4, false);
    {
        ktest_log::log_watch w;
        KT_CHECK_EQ(rescan(td), 0);
        // With both copies valid the parser has nothing to report.
        KT_CHECK_EQ(w.count("GPT:"), 0);
    }
    KT_ASSERT(part_of(td, 1) && part_of(td, 2) && part_of(td, 4));
    KT_CHECK(!part_of(td, 3));
    // The last block is inclusive: 4095 - 2048 + 1 = 2048.
    KT_CHECK_EQ(bdev_nr_sectors(part_of(td, 1)), 2048u);
    auto* info = (part_meta_info*)part_of(td, 2)->bd_meta_info;
    KT_CHECK_STREQ(info->volname, "root");
    // The GUID bytes on disk run from 0x20 to 0x2f. The first three fields are little-endian, so
    // they print reversed (23222120, 2524, 2726), while the rest prints in stored order.
    KT_CHECK_STREQ(info->uuid, "23222120-2524-2726-2829-2a2b2c2d2e2f");
    u32 dev = 0;
    KT_CHECK_EQ(root_devt_parse("PARTUUID=23222120-2524-2726-2829-2a2b2c2d2e2f", &dev), 0);
    KT_CHECK_EQ(dev, part_of(td, 2)->bd_dev);
    // The alternate copy lost: the primary serves.
    write_gpt(td, parts, 4, true);
    {
        ktest_log::log_watch w;
        KT_CHECK_EQ(rescan(td), 0);
        KT_CHECK_EQ(w.count_record("Alternate GPT is invalid, using primary GPT."), 1);
    }
    KT_CHECK(part_of(td, 4) != nullptr);
    // An entry whose last block lies below its first adds nothing.
    gpt_part bad[2] = {{2048, 4095, 0x10}, {6000, 4000, 0x20}};
    // Both copies are written again, so the bad entry is the only thing wrong with this table.
    write_gpt(td, bad, 2, false);
    KT_CHECK_EQ(rescan(td), 0);
    KT_CHECK(part_of(td, 1) != nullptr);
    KT_CHECK(!part_of(td, 2));
    testdisk_destroy(td);
}

KTEST(blk_part, apple_partition_map) {
    testdisk_config cfg = testdisk_defaults("ktpe", 8192);
    testdisk* td = testdisk_create(&cfg);
    KT_ASSERT(td);
    memset(td->view, 0, 8 * 512);
    put_be16(td->view, 0x4552);
    put_be16(td->view + 2, 512);
    // Blocks 1 to 3 hold one big-endian map entry each, and each repeats the total of 3 at offset
    // 4. The first describes the map itself, start 1 and length 3; the others start at 1000 * n,
    // so partition 3 begins at sector 3000.
    for (int n = 1; n <= 3; n++) {
        u8* e = td->view + n * 512;
        put_be16(e, 0x504D);
        put_be32(e + 4, 3);
        put_be32(e + 8, n == 1 ? 1 : 1000u * (u32)n);
        put_be32(e + 12, n == 1 ? 3 : 500);
        // Both names fit the fixed length of 10: "Apple_HFS" is copied with its terminating zero,
        // while "orvex_raid" is ended by the zeroed block behind it.
        memcpy(e + 48, n == 3 ? "orvex_raid" : "Apple_HFS", 10);
    }
    ktest_log::log_watch w;
    KT_CHECK_EQ(rescan(td), 0);
    KT_CHECK_EQ(w.count(" [mac] ktpe1 ktpe2 ktpe3"), 1);
    KT_ASSERT(part_of(td, 3) != nullptr);
    KT_CHECK_EQ(part_of(td, 3)->bd_start_sect, 3000u);
    testdisk_destroy(td);
}

KTEST(blk_part, rescan_while_a_partition_is_open) {
    testdisk_config cfg = testdisk_defaults("ktpf", 16384);
    testdisk* td = testdisk_create(&cfg);
    KT_ASSERT(td);
    write_msdos(td, 0xabcdef01);
    KT_CHECK_EQ(rescan(td), 0);
    KT_ASSERT(part_of(td, 1));
    file* f = bdev_open_file_by_devnum(part_of(td, 1)->bd_dev, BLK_OPEN_READ, nullptr, nullptr);
    KT_ASSERT(!IS_ERR(f));
    // The open file keeps partition 1 in use, so the rescan is refused; once the file is closed
    // the same call succeeds.
    KT_CHECK_EQ(rescan(td), -EBUSY);
    // Sectors 100 to 109 are free in this table, which leaves the partition number 256 as the
    // reason for the refusal.
    KT_CHECK_EQ(part_ioctl_add(td->disk, 256, 100, 10), -EINVAL);
    bdev_fput(f);
    KT_CHECK_EQ(rescan(td), 0);
    testdisk_destroy(td);
}

KTEST(blk_part, proc_partitions_lists_the_disk) {
    testdisk_config cfg = testdisk_defaults("ktpg", 16384);
    testdisk* td = testdisk_create(&cfg);
    KT_ASSERT(td);
    write_msdos(td, 0x11111111);
    KT_CHECK_EQ(rescan(td), 0);
    KT_ASSERT(proc_kt::mount_proc());
    file* f = filp_open("/proc/partitions", O_RDONLY, 0);
    KT_ASSERT(!IS_ERR(f));
    char* buf = (char*)kzalloc(4096, GFP_KERNEL);
    s64 pos = 0;
    // One byte less than the zeroed buffer, so the text stays terminated for strstr.
    long n = kernel_read(f, buf, 4095, &pos);
    fput(f);
    KT_CHECK(n > 0);
    KT_CHECK(!strncmp(buf, "major minor  #blocks  name\n\n", 28));
    // Sizes are in 1 KiB blocks, half the sector count: 16384 sectors give 8192, and the 2048 of
    // partition 1 give 1024.
    KT_CHECK(strstr(buf, "      8192 ktpg\n") != nullptr);
    KT_CHECK(strstr(buf, "      1024 ktpg1\n") != nullptr);
    KT_CHECK(proc_kt::read_file("/proc/devices") > 0);
    KT_CHECK(strstr(proc_kt::text, "\nBlock devices:\n") != nullptr);
    // Drivers of the console take dynamic majors between the two.
    KT_CHECK(strstr(proc_kt::text, "\n240 ktdisk\n") != nullptr);
    KT_CHECK(strstr(proc_kt::text, "\n259 blkext\n") != nullptr);
    kfree(buf);
    testdisk_destroy(td);
}

KTEST(blk_part, device_file_reads_and_writes) {
    testdisk_config cfg = testdisk_defaults("ktph", 2048);
    testdisk* td = testdisk_create(&cfg);
    KT_ASSERT(td);
    file* f = bdev_open_file_by_devnum(testdisk_bdev(td)->bd_dev, BLK_OPEN_READ | BLK_OPEN_WRITE, nullptr, nullptr);
    KT_ASSERT(!IS_ERR(f));
    char* buf = (char*)kzalloc(8192, GFP_KERNEL);
    for (int i = 0; i < 5000; i++) buf[i] = (char)(i * 13);
    // Neither the position nor the length is a multiple of the sector size, so the write covers
    // its first and last blocks only in part.
    s64 pos = 1000;
    KT_CHECK_EQ(kernel_write(f, buf, 5000, &pos), 5000l);
    // The write may still sit in the page cache; the disk's memory can be compared only after the
    // fsync.
    KT_CHECK_EQ(vfs_fsync(f, 0), 0);
    KT_CHECK(!memcmp(td->view + 1000, buf, 5000));
    memset(buf, 0, 8192);
    pos = 1000;
    KT_CHECK_EQ(kernel_read(f, buf, 5000, &pos), 5000l);
    KT_CHECK_EQ(buf[4999], (char)(4999 * 13));
    // Starts one sector before the end: the read of 1000 bytes is cut to 512 and moves pos to the
    // end, where the next read returns 0. A write at the end fails with -ENOSPC instead of being
    // cut to nothing.
    pos = 2048 * 512 - 512;
    KT_CHECK_EQ(kernel_read(f, buf, 1000, &pos), 512l);
    KT_CHECK_EQ(kernel_read(f, buf, 1000, &pos), 0l);
    pos = 2048 * 512;
    KT_CHECK_EQ(kernel_write(f, buf, 512, &pos), -ENOSPC);
    bdev_fput(f);
    kfree(buf);
    testdisk_destroy(td);
}

KTEST(blk_part, super_block_sizes_follow_the_device) {
    testdisk_config cfg = testdisk_defaults("ktpi", 2048);
    cfg.lim.logical_block_size = 2048;
    testdisk* td = testdisk_create(&cfg);
    KT_ASSERT(td);
    static fs_type kt_sizes_type = {.name = "ktsizes"};
    auto* sb = (super_block*)kzalloc(sizeof(super_block), GFP_KERNEL);
    sb->s_type = &kt_sizes_type;
    file* f = bdev_open_file_by_devnum(testdisk_bdev(td)->bd_dev, BLK_OPEN_READ, sb, nullptr);
    KT_ASSERT(!IS_ERR(f));
    sb->s_bdev_file = f;
    sb->s_bdev = file_bdev(f);
    static const struct {
        int size, result;
    } sizes[] = {{2048, 2048}, {4096, 4096}, {3000, 0}, {1024, 0}, {8192, 0}};
    // An accepted size is returned, a refused one gives 0: 3000 is no power of two, 1024 is below
    // the device's logical block of 2048, and 8192 is above the page size.
    for (const auto& c : sizes) KT_CHECK_EQ(sb_set_blocksize(sb, c.size), c.result);
    // The three refusals came after 4096 was set and must have left it in place, in the super
    // block as well as in the device.
    KT_CHECK(sb->s_blocksize == 4096 && sb->s_blocksize_bits == 12 && bdev_block_size(file_bdev(f)) == 4096);
    // The 512 asked for is raised to the logical block size, 2048.
    KT_CHECK_EQ(sb_min_blocksize(sb, 512), 2048);
    // The super block was given as the holder at open, so the file is closed before it is freed.
    bdev_fput(f);
    kfree(sb);
    testdisk_destroy(td);
}

// Direct I/O through a kernel buffer borrows its pages without taking them:
// their references are as before, and the buffer is still the caller's.
KTEST(blk_part, direct_io_through_a_kernel_buffer) {
    local_irq_enable();
    testdisk_config cfg = testdisk_defaults("ktpk", 2048);
    testdisk* td = testdisk_create(&cfg);
    KT_ASSERT(td);
    // A node made by hand for the disk's number, so that the device can be opened by path with
    // O_DIRECT; the case unlinks it itself at the end.
    KT_ASSERT(init_mknod("/ktpk", S_IFBLK | 0600, disk_devt(td->disk)) == 0);
    file* f = filp_open("/ktpk", O_RDWR | O_DIRECT, 0);
    KT_ASSERT(!IS_ERR(f));
    char* buf = (char*)kmalloc(2 * PAGE_SIZE, GFP_KERNEL);
    KT_ASSERT(buf);
    page* pg = virt_to_page(buf);
    int refs = page_ref_count(pg);
    for (int i = 0; i < 8192; i++) buf[i] = (char)(i * 7);
    s64 pos = 4096;
    KT_CHECK_EQ(kernel_write(f, buf, 8192, &pos), 8192l);
    // No fsync comes before this comparison: a direct write has reached the disk when it returns.
    KT_CHECK(!memcmp(td->view + 4096, buf, 8192));
    memset(buf, 0, 8192);
    pos = 4096;
    KT_CHECK_EQ(kernel_read(f, buf, 8192, &pos), 8192l);
    KT_CHECK_EQ(buf[8191], (char)(8191 * 7));
    // A count that is too high would mean a leaked page reference, one that is too low that the
    // I/O dropped a reference it never took, which would endanger the kfree below.
    KT_CHECK_EQ(page_ref_count(pg), refs);
    fput(f);
    kfree(buf);
    init_unlink("/ktpk");
    testdisk_destroy(td);
}
