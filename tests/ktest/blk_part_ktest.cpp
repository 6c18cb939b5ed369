// Disks, partitions and block-device files over the RAM test disk: the
// proc files, MS-DOS, GPT and Apple tables written onto the disk and
// rescanned, root names of partitions, and reads and writes through a
// device file.
#include <orvex/blk-mq.h>
#include <orvex/block_early.h>
#include <orvex/crc.h>
#include <orvex/errno.h>
#include <orvex/fs.h>
#include <orvex/kernel.h>
#include <orvex/ktest.h>
#include <orvex/slab.h>
#include <orvex/string.h>

#include "../../fs/proc/proc_ktest.h"
#include "blk_testdisk.h"
#include "log_watch.h"

namespace {

void put_le16(u8* p, u16 v) { p[0] = (u8)v, p[1] = (u8)(v >> 8); }
void put_le32(u8* p, u32 v) {
    for (int i = 0; i < 4; i++) p[i] = (u8)(v >> (8 * i));
}
void put_le64(u8* p, u64 v) {
    put_le32(p, (u32)v);
    put_le32(p + 4, (u32)(v >> 32));
}
void put_be16(u8* p, u16 v) { p[0] = (u8)(v >> 8), p[1] = (u8)v; }
void put_be32(u8* p, u32 v) {
    for (int i = 0; i < 4; i++) p[i] = (u8)(v >> (24 - 8 * i));
}

void mbr_entry(u8* sector, int i, u8 type, u32 start, u32 count) {
    u8* e = sector + 446 + 16 * i;
    memset(e, 0, 16);
    e[4] = type;
    put_le32(e + 8, start);
    put_le32(e + 12, count);
}
void mbr_sign(u8* sector) { sector[510] = 0x55, sector[511] = 0xAA; }

bdev* part_of(testdisk* td, int n) { return (bdev*)xa_load(&td->disk->part_tbl, (u32)n); }

int rescan(testdisk* td) {
    mutex_guard g(&td->disk->open_mutex);
    return bdev_disk_changed(td->disk, false);
}

// An MS-DOS table: primaries 0x0c and 0x83, an extended 0x05 with two
// logical partitions.
void write_msdos(testdisk* td, u32 signature) {
    u8* s0 = td->view;
    memset(s0, 0, 512);
    put_le32(s0 + 440, signature);
    mbr_entry(s0, 0, 0x0c, 2048, 2048);
    mbr_entry(s0, 1, 0x83, 4096, 2048);
    mbr_entry(s0, 2, 0x05, 6144, 4096);
    mbr_sign(s0);
    u8* e1 = td->view + 6144 * 512;
    memset(e1, 0, 512);
    mbr_entry(e1, 0, 0x83, 64, 1000);
    mbr_entry(e1, 1, 0x05, 2048, 2048);
    mbr_sign(e1);
    u8* e2 = td->view + (6144 + 2048) * 512;
    memset(e2, 0, 512);
    mbr_entry(e2, 0, 0x83, 64, 1000);
    mbr_sign(e2);
}

u32 efi_crc(const void* p, size_t n) { return ~crc32_le(~0u, p, n); }

// A GPT of 128 entries with the given entries; the alternate copy at the
// disk's last block unless skip_alternate.
struct gpt_part {
    u64 first, last;
    u8 guid_byte;
};
void write_gpt(testdisk* td, const gpt_part* parts, int n, bool skip_alternate) {
    u64 last_lba = td->sectors - 1;
    memset(td->view, 0, 34 * 512);
    u8* mbr = td->view;
    mbr_entry(mbr, 0, 0xEE, 1, (u32)min<u64>(last_lba, 0xffffffffull));
    mbr_sign(mbr);
    u8* entries = td->view + 2 * 512;
    for (int i = 0; i < n; i++) {
        u8* e = entries + 128 * i;
        if (!parts[i].guid_byte) continue;
        memset(e, 0xAF, 16);  // type
        for (int k = 0; k < 16; k++) e[16 + k] = (u8)(parts[i].guid_byte + k);
        put_le64(e + 32, parts[i].first);
        put_le64(e + 40, parts[i].last);
        const char* name = "root";
        for (int k = 0; name[k]; k++) put_le16(e + 56 + 2 * k, (u16)name[k]);
    }
    u32 array_crc = efi_crc(entries, 128 * 128);
    auto header = [&](u8* h, u64 my, u64 alt, u64 array_lba) {
        memset(h, 0, 512);
        memcpy(h, "EFI PART", 8);
        put_le32(h + 8, 0x00010000);
        put_le32(h + 12, 92);
        put_le64(h + 24, my);
        put_le64(h + 32, alt);
        put_le64(h + 40, 34);
        put_le64(h + 48, last_lba - 33);
        memset(h + 56, 0x11, 16);
        put_le64(h + 72, array_lba);
        put_le32(h + 80, 128);
        put_le32(h + 84, 128);
        put_le32(h + 88, array_crc);
        put_le32(h + 16, efi_crc(h, 92));
    };
    header(td->view + 512, 1, last_lba, 2);
    if (!skip_alternate) {
        memcpy(td->view + (last_lba - 32) * 512, entries, 128 * 128);
        header(td->view + last_lba * 512, last_lba, 1, last_lba - 32);
    } else {
        memset(td->view + last_lba * 512, 0, 512);
    }
}

}  // namespace

KTEST(blk_part, msdos_primaries_and_logicals) {
    testdisk_config cfg = testdisk_defaults("ktpa", 16384);
    testdisk* td = testdisk_create(&cfg);
    KT_ASSERT(td);
    write_msdos(td, 0x12345678);
    ktest_log::log_watch w;
    KT_CHECK_EQ(rescan(td), 0);
    KT_CHECK_EQ(w.count(" ktpa: ktpa1 ktpa2 ktpa3 < ktpa5 ktpa6 >"), 1);
    KT_ASSERT(part_of(td, 1) && part_of(td, 2) && part_of(td, 3) && part_of(td, 5) && part_of(td, 6));
    KT_CHECK(!part_of(td, 4));
    KT_CHECK_EQ(bdev_nr_sectors(part_of(td, 3)), 2u);
    KT_CHECK_EQ(part_of(td, 5)->bd_start_sect, 6144u + 64);
    KT_CHECK_EQ(part_of(td, 6)->bd_start_sect, 6144u + 2048 + 64);
    KT_CHECK_STREQ(((part_meta_info*)part_of(td, 2)->bd_meta_info)->uuid, "12345678-02");
    u32 dev = 0;
    KT_CHECK_EQ(root_devt_parse("PARTUUID=12345678-02", &dev), 0);
    KT_CHECK_EQ(dev, part_of(td, 2)->bd_dev);
    KT_CHECK_EQ(root_devt_parse("/dev/ktpa5", &dev), 0);
    KT_CHECK_EQ(dev, part_of(td, 5)->bd_dev);
    testdisk_destroy(td);
}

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
    gpt_part parts[4] = {{2048, 4095, 0x10}, {4096, 6143, 0x20}, {0, 0, 0}, {8192, 10239, 0x40}};
    write_gpt(td, parts, 4, false);
    {
        ktest_log::log_watch w;
        KT_CHECK_EQ(rescan(td), 0);
        KT_CHECK_EQ(w.count("GPT:"), 0);
    }
    KT_ASSERT(part_of(td, 1) && part_of(td, 2) && part_of(td, 4));
    KT_CHECK(!part_of(td, 3));
    KT_CHECK_EQ(bdev_nr_sectors(part_of(td, 1)), 2048u);
    auto* info = (part_meta_info*)part_of(td, 2)->bd_meta_info;
    KT_CHECK_STREQ(info->volname, "root");
    KT_CHECK_STREQ(info->uuid, "23222120-2524-2726-2829-2a2b2c2d2e2f");
    u32 dev = 0;
    KT_CHECK_EQ(root_devt_parse("PARTUUID=23222120-2524-2726-2829-2a2b2c2d2e2f", &dev), 0);
    KT_CHECK_EQ(dev, part_of(td, 2)->bd_dev);
    // The alternate copy lost: the primary serves.
    write_gpt(td, parts, 4, true);
    {
        ktest_log::log_watch w;
        KT_CHECK_EQ(rescan(td), 0);
        KT_CHECK_EQ(w.count("Alternate GPT is invalid, using primary GPT."), 1);
    }
    KT_CHECK(part_of(td, 4) != nullptr);
    // An entry whose last block lies below its first adds nothing.
    gpt_part bad[2] = {{2048, 4095, 0x10}, {6000, 4000, 0x20}};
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
    for (int n = 1; n <= 3; n++) {
        u8* e = td->view + n * 512;
        put_be16(e, 0x504D);
        put_be32(e + 4, 3);
        put_be32(e + 8, n == 1 ? 1 : 1000u * (u32)n);
        put_be32(e + 12, n == 1 ? 3 : 500);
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
    KT_CHECK_EQ(rescan(td), -EBUSY);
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
    long n = kernel_read(f, buf, 4095, &pos);
    fput(f);
    KT_CHECK(n > 0);
    KT_CHECK(!strncmp(buf, "major minor  #blocks  name\n\n", 28));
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
    s64 pos = 1000;
    KT_CHECK_EQ(kernel_write(f, buf, 5000, &pos), 5000l);
    KT_CHECK_EQ(vfs_fsync(f, 0), 0);
    KT_CHECK(!memcmp(td->view + 1000, buf, 5000));
    memset(buf, 0, 8192);
    pos = 1000;
    KT_CHECK_EQ(kernel_read(f, buf, 5000, &pos), 5000l);
    KT_CHECK_EQ(buf[4999], (char)(4999 * 13));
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
    for (const auto& c : sizes) KT_CHECK_EQ(sb_set_blocksize(sb, c.size), c.result);
    KT_CHECK(sb->s_blocksize == 4096 && sb->s_blocksize_bits == 12 && bdev_block_size(file_bdev(f)) == 4096);
    KT_CHECK_EQ(sb_min_blocksize(sb, 512), 2048);
    bdev_fput(f);
    kfree(sb);
    testdisk_destroy(td);
}
