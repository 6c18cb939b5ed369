// The block layer's disks as the start-up code reads them to find the root
// device: names, device numbers, sizes and partition identities.
#pragma once

#include <orvex/list.h>
#include <orvex/types.h>

struct early_part {
    u32 dev;            // device number
    u64 sectors;        // size in 512-byte sectors; 0: no such partition
    const char* uuid;   // partition UUID text, or null
    const char* label;  // volume name, or null
};

struct early_disk {
    list_head link;
    const char* name;
    const char* driver;  // the disk driver's name, or null
    u32 major, first_minor;
    int minors;  // device numbers reserved after first_minor
    u64 sectors;
    unsigned flags;  // EARLY_DISK_HIDDEN
    int nr_parts;
    const early_part* parts;  // parts[k] is partition k + 1
};
#define EARLY_DISK_HIDDEN 0x2u

void early_disk_add(early_disk* d);
void early_disk_del(early_disk* d);
// Calls fn on every disk in the order they were added until it returns
// non-zero, and gives that value (0 after the last disk).
int early_disks_walk(int (*fn)(early_disk* d, void* arg), void* arg);

// Root-device names (init/do_mounts_rootdev.cpp).
int root_devt_parse(const char* name, u32* dev);
u32 blk_devt_by_name(const char* name, int partno);
void partitions_list_print();

// Flushing a block device's cache (the device pointer of a super block;
// null for none): start a cache flush, write and wait for dirty cached
// blocks, and start (0) or wait for (1) the writeback of every device.
int bdev_start_flush(void* bdev);
int sync_blockdev(void* bdev);
void bdevs_sync_all(int wait);
// The disks a sync has flushed so far, so that each is flushed once.
struct blk_disk;
struct bdev_flush_set {
    blk_disk* disks[8];
    int n = 0;
};
// Flushes the volatile cache of the device's disk unless the set holds it
// (a null set: always); 0 for a device with no disk or no cache.
int bdev_flush_once(void* bdev, bdev_flush_set* set);
// The same for every open device with pages in its cache.
void flush_all_bdevs(bdev_flush_set* set);
struct inode;
struct stat_result;
void bdev_fill_statx(inode* i, stat_result* st, u32 mask);
