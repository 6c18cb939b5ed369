// Block-layer services the start-up code uses to find the root device.
#pragma once

#include <orvex/types.h>

// The device number a root name stands for: 0 with *dev set, -EINVAL for
// a name that is no device name, -ENODEV for a device that does not exist.
int block_device_lookup_early(const char* name, u32* dev);
// The partitions known, listed before a failed root mount ends the boot.
void block_partitions_print();

// Flushing a block device's cache (the device pointer of a super block;
// null for none): start a cache flush, write and wait for dirty cached
// blocks, and start (0) or wait for (1) the writeback of every device.
int bdev_start_flush(void* bdev);
int sync_blockdev(void* bdev);
void bdevs_sync_all(int wait);
