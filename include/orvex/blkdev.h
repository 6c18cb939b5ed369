// Block devices as file systems claim them: the device record, the
// operations through which the device reaches its holder, and the calls
// that open, sync and release a device.
#pragma once

#include <orvex/block_early.h>
#include <orvex/mutex.h>
#include <orvex/types.h>

struct block_device;
struct file;
struct super_block;

// What the block layer asks of a device's holder (a mounted file system).
struct blk_holder_ops {
    void (*mark_dead)(block_device* bdev, bool surprise);
    void (*sync)(block_device* bdev);
    int (*freeze)(block_device* bdev);
    int (*thaw)(block_device* bdev);
};

#define BD_READ_ONLY 0x100u

struct block_device {
    u32 bd_dev;
    unsigned bd_flags;  // BD_READ_ONLY
    bool bd_stable_writes;
    unsigned bd_logical_block_size;
    unsigned bd_block_size;
    int bd_fsfreeze_count;
    mutex bd_fsfreeze_mutex;
    void* bd_holder;
    const blk_holder_ops* bd_holder_ops;
    mutex bd_holder_lock;
    void* bd_bdi;  // the disk's backing device
    char bd_name[32];
};

// Open modes.
#define BLK_OPEN_READ 0x1u
#define BLK_OPEN_WRITE 0x2u
#define BLK_OPEN_RESTRICT_WRITES 0x20u

file* bdev_open_file_by_devnum(u32 dev, unsigned mode, void* holder, const blk_holder_ops* hops);
block_device* file_bdev(file* f);
void bdev_fput(file* f);
int lookup_bdev(const char* pathname, u32* dev);
void invalidate_bdev(block_device* bdev);
int bdev_thaw(block_device* bdev);
int sb_set_blocksize(super_block* sb, int size);
// At least the device's logical block size.
int sb_min_blocksize(super_block* sb, int size);

static inline bool bdev_is_read_only(const block_device* bdev) { return bdev->bd_flags & BD_READ_ONLY; }

// Issues what a task batched on its plug; the scheduler calls it before
// the task sleeps (from_schedule true) and when it enters I/O wait.
struct blk_plug;
void blk_plug_flush(blk_plug* plug, bool from_schedule);
