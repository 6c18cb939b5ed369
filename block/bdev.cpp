// Block devices: the record of a whole disk or a partition.  Device
// numbers do not open yet and there is no device cache to start, wait for
// or flush; names still resolve to the numbers of device nodes.  The "bdev"
// pseudo file system that will hold the devices' inodes is registered and
// mounted at start-up.
#include <orvex/backing-dev.h>
#include <orvex/blkdev.h>
#include <orvex/slab.h>
#include <orvex/init.h>
#include <orvex/panic.h>
#include <orvex/block_early.h>
#include <orvex/errno.h>
#include <orvex/fs.h>
#include <orvex/least_form.h>
#include <orvex/mm_types.h>
#include <orvex/printk.h>
#include <orvex/ratelimit.h>

#define BDEVFS_MAGIC 0x62646576

static const super_ops bdev_sops = {
    .drop_inode = inode_just_drop,
    .statfs = simple_statfs,
};

static int bdev_init_fs_context(fs_context* fc) {
    pseudo_fs_data* ctx = pseudo_fs_context_init(fc, BDEVFS_MAGIC);
    if (!ctx) return -ENOMEM;
    ctx->ops = &bdev_sops;
    return 0;
}

static fs_type bdev_fs_type = {
    .name = "bdev",
    .init_fs_context = bdev_init_fs_context,
    .kill_sb = kill_anon_super,
};

static mount* bdev_mnt;

static int __init bdev_cache_init() {
    int err = register_filesystem(&bdev_fs_type);
    if (err) panic("Cannot register bdev pseudo-fs");
    bdev_mnt = kern_mount(&bdev_fs_type);
    if (IS_ERR_OR_NULL(bdev_mnt)) panic("Cannot create bdev pseudo-fs");
    return 0;
}
core_initcall(bdev_cache_init);

LEAST_FORM(bdev_open_file_by_devnum);
file* bdev_open_file_by_devnum(u32, unsigned, void*, const bdev_holder_ops*) { return (file*)ERR_PTR(-ENXIO); }

LEAST_FORM(file_bdev);
bdev* file_bdev(file*) { return nullptr; }

LEAST_FORM(bdev_fput);
void bdev_fput(file* f) { fput(f); }

// The device number of a block-device node; a node on a mount without
// devices does not count.
LEAST_FORM(lookup_bdev);
int lookup_bdev(const char* pathname, u32* dev) {
    if (!pathname || !*pathname) return -EINVAL;
    path p;
    int err = kern_path(pathname, PW_FOLLOW, &p);
    if (err) return err;
    inode* i = p.dentry->d_inode_ref;
    if (!S_ISBLK(i->i_mode))
        err = -ENOTBLK;
    else if (p.mnt->mnt_flags & MF_NODEV)
        err = -EACCES;
    else
        *dev = i->i_devnum;
    path_put(&p);
    return err;
}

LEAST_FORM(bdev_start_flush);
int bdev_start_flush(void*) { return 0; }

LEAST_FORM(sync_blockdev);
int sync_blockdev(void*) { return 0; }

LEAST_FORM(bdevs_sync_all);
void bdevs_sync_all(int) {}

LEAST_FORM(invalidate_bdev);
void invalidate_bdev(bdev*) {}

// The last thaw of a device thaws its holder; a holder that fails keeps
// the device frozen.
LEAST_FORM(bdev_thaw);
int bdev_thaw(bdev* bd) {
    mutex_guard g(&bd->bd_fsfreeze_mutex);
    if (bd->bd_fsfreeze_count <= 0) return -EINVAL;
    if (--bd->bd_fsfreeze_count > 0) return 0;
    int err = 0;
    mutex_lock(&bd->bd_holder_lock);
    if (bd->bd_holder_ops && bd->bd_holder_ops->thaw)
        err = bd->bd_holder_ops->thaw(bd);  // lets the holder lock go
    else
        mutex_unlock(&bd->bd_holder_lock);
    if (err) bd->bd_fsfreeze_count++;
    return err;
}

// A power of two from the device's logical block size up to a page.
LEAST_FORM(sb_set_blocksize);
int sb_set_blocksize(super_block* sb, int size) {
    if (size > (int)PAGE_SIZE) {
        printk_ratelimited(KERN_WARNING "%s: block size(%d) > page size(%lu) %s\n", sb->s_type->name, size,
                           (unsigned long)PAGE_SIZE,
                           (sb->s_type->fs_flags & 0x80) ? "is only supported with CONFIG_TRANSPARENT_HUGEPAGE"
                                                         : "not supported by filesystem");
        return 0;
    }
    auto* bd = (bdev*)sb->s_bdev;
    unsigned min = bd && bd->bd_logical_block_size ? bd->bd_logical_block_size : 512;
    if (size < (int)min || (size & (size - 1))) return 0;
    if (bd) bd->bd_block_size = (unsigned)size;
    sb->s_blocksize = (unsigned long)size;
    sb->s_blocksize_bits = (u8)__builtin_ctz((unsigned)size);
    return size;
}

LEAST_FORM(sb_min_blocksize);
int sb_min_blocksize(super_block* sb, int size) {
    auto* bd = (bdev*)sb->s_bdev;
    int min = bd && bd->bd_logical_block_size ? (int)bd->bd_logical_block_size : 512;
    return sb_set_blocksize(sb, size > min ? size : min);
}

// ---- the records of disks and partitions ----

bdev* bdev_new(blk_disk* disk, u8 partno) {
    auto* bd = (bdev*)kzalloc(sizeof(bdev), GFP_KERNEL);
    if (!bd) return nullptr;
    mutex_init(&bd->bd_fsfreeze_mutex);
    mutex_init(&bd->bd_holder_lock);
    bd->bd_flags = partno;
    bd->bd_queue = disk->queue;
    if (partno && (disk->part0->bd_flags & BD_HAS_SUBMIT_BIO)) bd->bd_flags |= BD_HAS_SUBMIT_BIO;
    bd->bd_stats = (disk_stats*)kzalloc(sizeof(disk_stats), GFP_KERNEL);
    if (!bd->bd_stats) {
        kfree(bd);
        return nullptr;
    }
    bd->bd_disk = disk;
    bd->bd_logical_block_size = disk->queue->limits.logical_block_size;
    bd->bd_block_size = bd->bd_logical_block_size;
    bd->bd_stable_writes = disk->queue->limits.features & BLK_FEAT_STABLE_WRITES;
    bd->bd_bdi = disk->bdi;
    return bd;
}

void bdev_set_size(bdev* bd, sector_t sectors) { WRITE_ONCE(bd->bd_nr_sectors, sectors); }

// The last reference of a block device: a whole disk takes its disk
// record with it.
void bdev_put_inode(bdev* bd) {
    kfree(bd->bd_stats);
    if (!bdev_is_partition(bd) && bd->bd_disk) {
        if (bd->bd_disk->bdi) bdi_put(bd->bd_disk->bdi);
        kfree(bd->bd_disk);
    }
    kfree(bd);
}
