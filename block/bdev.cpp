// Block devices: a whole disk or a partition, paired with an inode of the
// internal "bdev" file system whose page cache caches the device's
// blocks; opening with exclusive claims and write blocking, freezing, the
// block-size rules, marking devices dead and syncing them all.
#include <orvex/backing-dev.h>
#include <orvex/blk-mq.h>
#include <orvex/buffer_head.h>
#include <orvex/bug.h>
#include <orvex/capability.h>
#include <orvex/errno.h>
#include <orvex/fs.h>
#include <orvex/init.h>
#include <orvex/kstrtox.h>
#include <orvex/moduleparam.h>
#include <orvex/module.h>
#include <orvex/mount.h>
#include <orvex/pagemap.h>
#include <orvex/panic.h>
#include <orvex/printk.h>
#include <orvex/ratelimit.h>
#include <orvex/slab.h>
#include <orvex/string.h>
#include <orvex/writeback.h>
#include <orvex/errseq.h>

#include "blk.h"

// Ties a device record and an inode into one allocation, so that a device number is found through
// the inode hash and the device's blocks are cached in the inode's mapping. Opening goes from a
// number or path to blkdev_get_no_open and then bdev_open_on_file, which reserves a claim, takes
// the disk's open_mutex, opens the driver and makes the claim final; bdev_release_file undoes
// this. bdev_claim_lock guards the claims, open_mutex the opener and writer counts, and
// bd_holder_lock the holder's callbacks. Opening a partition opens its whole disk too.
// bdev_cache_init must have run before a device is made.
extern spinlock_t inode_hash_lock;

#define BDEVFS_MAGIC 0x62646576

// Either half leads to the other by container_of, so a reference on the inode keeps the device
// record in memory too, and bdev_free_inode releases both at once.
struct bdev_inode {
    bdev bd;
    inode vfs_inode;
};

static bdev_inode* BDEV_I(inode* i) { return container_of(i, bdev_inode, vfs_inode); }
bdev* I_BDEV(inode* i) { return &BDEV_I(i)->bd; }

static inode* BD_INODE(bdev* bd) { return &container_of(bd, bdev_inode, bd)->vfs_inode; }

static kmem_cache* bdev_cachep;
static super_block* blockdev_superblock;
static mount* blockdev_mnt;

backing_dev_info* bdev_inode_bdi(inode* i) {
    if (!blockdev_superblock || i->i_sb != blockdev_superblock) return nullptr;
    blk_disk* disk = I_BDEV(i)->bd_disk;
    return disk ? disk->bdi : nullptr;
}
static DEFINE_MUTEX(bdev_claim_lock);
// The writer counts are kept just while this is false; changing it with devices open would leave
// claims and releases unbalanced.
static bool bdev_allow_write_mounted = true;

// ---- the "bdev" file system ----

static inode* bdev_alloc_inode(super_block*) {
    auto* ei = (bdev_inode*)kmem_cache_alloc(bdev_cachep, GFP_KERNEL);
    if (!ei) return nullptr;
    memset(&ei->bd, 0, sizeof(ei->bd));
    return &ei->vfs_inode;
}

static void bdev_free_inode(inode* i) {
    bdev* bd = I_BDEV(i);
    kfree(bd->bd_stats);
    kfree(bd->bd_meta_info);
    // The whole-disk record owns the blk_disk and its bdi; a partition just points to the disk and
    // must leave it alone.
    if (!bdev_is_partition(bd) && bd->bd_disk) {
        if (bd->bd_disk->bdi) bdi_put(bd->bd_disk->bdi);
        kfree(bd->bd_disk);
    }
    // The number holds the major from bit 20 up and the minor in the low 20 bits; (259 << 20) + 5
    // gives back minor 5.
    if ((bd->bd_dev >> 20) == 259 && (bd->bd_flags & BD_EXT_MINOR)) blk_ext_minor_free(bd->bd_dev & 0xfffff);
    kmem_cache_free(bdev_cachep, BDEV_I(i));
}

static int bdev_drop_inode(inode*) { return 1; }

static const super_ops bdev_sops = {
    .alloc_inode = bdev_alloc_inode,
    .free_inode = bdev_free_inode,
    .drop_inode = bdev_drop_inode,
    .statfs = simple_statfs,
};

static int bd_init_fs_context(fs_context* fc) {
    pseudo_fs_data* ctx = pseudo_fs_context_init(fc, BDEVFS_MAGIC);
    if (!ctx) return -ENOMEM;
    fc->s_iflags |= SBI_NOEXEC;
    ctx->ops = &bdev_sops;
    return 0;
}

static fs_type bd_type = {
    .name = "bdev",
    .init_fs_context = bd_init_fs_context,
    .kill_sb = kill_anon_super,
};

// ---- records ----

bdev* bdev_new(blk_disk* disk, u8 partno) {
    inode* i = new_inode(blockdev_superblock);
    if (!i) return nullptr;
    i->i_mode = S_IFBLK;
    i->i_devnum = 0;
    i->i_mapping->a_ops = &def_blk_aops;
    i->i_mapping->gfp_mask = GFP_USER;
    bdev* bd = I_BDEV(i);
    mutex_init(&bd->bd_fsfreeze_mutex);
    mutex_init(&bd->bd_holder_lock);
    // The low bits of bd_flags carry the partition number, so later flags have to be added to it,
    // not assigned.
    bd->bd_flags = partno;
    bd->bd_mapping = i->i_mapping;
    bd->bd_queue = disk->queue;
    if (partno && (disk->part0->bd_flags & BD_HAS_SUBMIT_BIO)) bd->bd_flags |= BD_HAS_SUBMIT_BIO;
    bd->bd_stats = (disk_stats*)kzalloc(sizeof(disk_stats), GFP_KERNEL);
    // bd_disk is still null here, so the iput finds no disk to free in bdev_free_inode; set any
    // earlier, a failed whole-disk record would take the caller's disk with it.
    if (!bd->bd_stats) {
        iput(i);
        return nullptr;
    }
    bd->bd_disk = disk;
    // Its node under /dev is made when it is published, not when its device
    // is added: a node seen before its number finds the device would fail
    // an open made as soon as the node shows.
    __set_bit(DEV_NODE_BY_OWNER, &bd->bd_device.flags);
    return bd;
}

void bdev_set_size(bdev* bd, sector_t sectors) {
    i_size_write(BD_INODE(bd), (s64)(sectors << SECTOR_SHIFT));
    WRITE_ONCE(bd->bd_nr_sectors, sectors);
}

// Makes the device findable. bd_dev is set before the hash insertion, because bdev_find compares
// it as soon as the inode is in the hash; the /dev node comes last.
void bdev_publish(bdev* bd, u32 dev) {
    inode* i = BD_INODE(bd);
    if (bd->bd_queue->limits.features & BLK_FEAT_STABLE_WRITES) i->i_mapping->flags |= 0x80;
    bd->bd_dev = dev;
    i->i_devnum = dev;
    i->i_number = dev;
    __insert_inode_hash(i, dev);
    // Its device was added by now. An opener of the node waits on the open
    // mutex while the disk is still being scanned.
    devtmpfs_node_add(&bd->bd_device);
}

// After this bdev_find misses the device. For a whole disk disk_inode_hashed also turns false, so
// bdev_open_on_file fails with -ENXIO even for callers that already hold a reference.
void bdev_unhash(bdev* bd) { __remove_inode_hash(BD_INODE(bd)); }

bool disk_inode_hashed(blk_disk* disk) { return !hlist_unhashed(&BD_INODE(disk->part0)->i_hash_link); }

void bdev_put_inode(bdev* bd) { iput(BD_INODE(bd)); }

// ---- lookup by number ----

static int bdev_test(inode* i, void* data) { return I_BDEV(i)->bd_dev == *(u32*)data; }

static bdev* bdev_find(u32 dev) {
    inode* i = ilookup5(blockdev_superblock, dev, bdev_test, &dev);
    return i ? I_BDEV(i) : nullptr;
}

bdev* blkdev_get_no_open(u32 dev, bool autoload) {
    bdev* bd = bdev_find(dev);
    if (!bd && autoload) {
        blk_major_autoload(dev);
        bd = bdev_find(dev);
        if (bd) {
            static DEFINE_RATELIMIT_STATE(rs, 5 * HZ, 10);
            if (__ratelimit(&rs)) printk(KERN_WARNING "block device autoloading is deprecated and will be removed.\n");
        }
    }
    if (!bd) return nullptr;
    // The inode reference from bdev_find keeps the record in memory until the device reference is
    // taken; dropping it first could free bd under get_device. A device whose count has reached
    // zero must not be revived, so the caller gets null.
    inode* i = BD_INODE(bd);
    // The device's reference, unless it is already going away.
    bool got = kobject_refs(&bd->bd_device.kobj) && get_device(&bd->bd_device);
    iput(i);
    return got ? bd : nullptr;
}

void bdev_put_no_open(bdev* bd) { put_device(&bd->bd_device); }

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

// A partition is also read-only when its whole disk is, whether by part0's flag or by the disk's
// own state.
bool bdev_read_only(const bdev* bd) {
    if (bd->bd_flags & BD_READ_ONLY) return true;
    if (blk_disk* d = bd->bd_disk) {
        if (d->part0 && (d->part0->bd_flags & BD_READ_ONLY)) return true;
        if (d->state & GD_READ_ONLY) return true;
    }
    return false;
}

// ---- block sizes ----

unsigned int bdev_blksize_bits(unsigned int size) { return size < 1024 ? 9 : (unsigned)__builtin_ctz(size); }

unsigned int bdev_block_size(const bdev* bd) { return 1u << BD_INODE((bdev*)bd)->i_block_bits; }

// Doubles the logical block size until it reaches the page size or a bit that is set in the device
// size, since a larger block would not divide that size. With 512-byte logical blocks and a size
// of 1 MiB plus 1024 bytes, bit 512 is clear and bit 1024 set, which gives 1024.
void bdev_reset_block_size(bdev* bd) {
    unsigned bsize = bdev_logical_block_size(bd);
    s64 size = BD_INODE(bd)->i_size;
    while (bsize < PAGE_SIZE && !(size & (s64)bsize)) bsize <<= 1;
    BD_INODE(bd)->i_block_bits = (u8)__builtin_ctz(bsize);
}

int bdev_validate_blocksize(bdev* bd, int size) {
    if (size < 512 || size > (int)PAGE_SIZE || (size & (size - 1))) return -EINVAL;
    if (size < (int)bdev_logical_block_size(bd)) return -EINVAL;
    return 0;
}

int set_blocksize(file* f, int size) {
    inode* i = f->mapping->host;
    bdev* bd = I_BDEV(i);
    int err = bdev_validate_blocksize(bd, size);
    if (err) return err;
    if (!file_to_holder(f)) return -EINVAL;
    if (i->i_block_bits != (u8)__builtin_ctz((unsigned)size)) {
        // Cached blocks are cut to the old size, so dirty ones are written and the whole cache is
        // dropped before the size changes. Both locks stay held throughout, to keep pages from
        // coming back in the old size.
        down_write(&i->i_rwsem);
        down_write(&i->i_mapping->invalidate_lock);
        sync_blockdev(bd);
        bdev_drop_cache(bd);
        i->i_block_bits = (u8)__builtin_ctz((unsigned)size);
        up_write(&i->i_mapping->invalidate_lock);
        up_write(&i->i_rwsem);
    }
    return 0;
}

// Returns the size on success and 0 on failure, the reverse of set_blocksize, where 0 is success.
// The superblock's fields change after the device has accepted the size.
int sb_set_blocksize(super_block* sb, int size) {
    if (size > (int)PAGE_SIZE) {
        printk_ratelimited(KERN_WARNING "%s: block size(%d) > page size(%lu) %s\n", sb->s_type->name, size,
                           (unsigned long)PAGE_SIZE,
                           (sb->s_type->fs_flags & 0x80) ? "is only supported with CONFIG_TRANSPARENT_HUGEPAGE"
                                                         : "not supported by filesystem");
        return 0;
    }
    if (!sb->s_bdev_file || set_blocksize(sb->s_bdev_file, size)) return 0;
    sb->s_blocksize = (unsigned long)size;
    sb->s_blocksize_bits = (u8)__builtin_ctz((unsigned)size);
    return size;
}

int sb_min_blocksize(super_block* sb, int size) {
    auto* bd = (bdev*)sb->s_bdev;
    // The result may exceed the request: asking for 1024 on a device with 4096-byte logical blocks
    // yields 4096.
    int min = bd ? (int)bdev_logical_block_size(bd) : 512;
    return sb_set_blocksize(sb, size > min ? size : min);
}

// ---- caches ----

int sync_blockdev(void* p) {
    auto* bd = (bdev*)p;
    if (!bd || !bd->bd_mapping) return 0;
    return (int)filemap_write_and_wait_range((page_cache_mapping*)bd->bd_mapping, 0, 0x7fffffffffffffffll);
}

int sync_blockdev_range(bdev* bd, s64 start, s64 end) {
    return (int)filemap_write_and_wait_range((page_cache_mapping*)bd->bd_mapping, start, end);
}

int bdev_start_flush(void* p) {
    auto* bd = (bdev*)p;
    if (!bd || !bd->bd_mapping) return 0;
    return (int)filemap_fdatawrite((page_cache_mapping*)bd->bd_mapping);
}

// Discards dirty pages along with clean ones, so data that matters must be synced first, as
// set_blocksize and bdev_last_close_flush do.
void bdev_drop_cache(bdev* bd) {
    auto* m = (page_cache_mapping*)bd->bd_mapping;
    if (m->nrpages) {
        bh_lru_invalidate_all();
        truncate_inode_pages(m, 0);
    }
}

// Gentler than bdev_drop_cache: dirty, locked or mapped pages stay. The buffer LRU and the LRU
// batches are emptied first, as the references they hold would keep pages in place.
void invalidate_bdev(bdev* bd) {
    auto* m = (page_cache_mapping*)bd->bd_mapping;
    if (m && m->nrpages) {
        bh_lru_invalidate_all();
        lru_batches_drain_cpu(0);
        invalidate_mapping_pages(m, 0, ~0ul);
    }
}

// Without an exclusive open it makes a short claim itself, with this function's address as the
// holder. If the claim is refused, somebody else holds the device: the pages are then invalidated
// rather than truncated, and the claim's error is returned.
int bdev_truncate_range(bdev* bd, unsigned mode, s64 lstart, s64 lend) {
    if (!(mode & BLK_OPEN_EXCL)) {
        int err = bd_prepare_to_claim(bd, (void*)bdev_truncate_range, nullptr);
        if (err) {
            invalidate_inode_pages2_range((page_cache_mapping*)bd->bd_mapping, (unsigned long)(lstart >> PAGE_SHIFT),
                                          (unsigned long)(lend >> PAGE_SHIFT));
            return err;
        }
    }
    truncate_inode_pages_range((page_cache_mapping*)bd->bd_mapping, lstart, lend);
    if (!(mode & BLK_OPEN_EXCL)) bd_abort_claiming(bd, (void*)bdev_truncate_range);
    return 0;
}

// ---- freezing ----

int bdev_freeze(bdev* bd) {
    int error = 0;
    mutex_guard g(&bd->bd_fsfreeze_mutex);
    // Freezes nest: two calls need two thaws, and the holder hears of the first freeze and the
    // last thaw alone.
    if (++bd->bd_fsfreeze_count > 1) return 0;
    mutex_lock(&bd->bd_holder_lock);
    // The callback is entered with bd_holder_lock held and has to release it, as no unlock follows
    // here; the other branch unlocks before syncing.
    if (bd->bd_holder_ops && bd->bd_holder_ops->freeze) {
        error = bd->bd_holder_ops->freeze(bd);
    } else {
        mutex_unlock(&bd->bd_holder_lock);
        error = sync_blockdev(bd);
    }
    if (error) bd->bd_fsfreeze_count--;
    return error;
}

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
    // A failed thaw leaves the device frozen, so the count goes back and the thaw can be tried
    // again.
    if (err) bd->bd_fsfreeze_count++;
    return err;
}

// As with freeze, the mark_dead callback has to release bd_holder_lock. On a surprise removal no
// sync is tried here, the device being gone; either way the cache is invalidated at the end.
void bdev_declare_dead(bdev* bd, bool surprise) {
    mutex_lock(&bd->bd_holder_lock);
    if (bd->bd_holder_ops && bd->bd_holder_ops->mark_dead) {
        bd->bd_holder_ops->mark_dead(bd, surprise);
    } else {
        mutex_unlock(&bd->bd_holder_lock);
        if (!surprise) sync_blockdev(bd);
    }
    invalidate_bdev(bd);
}

// ---- claims ----

static bdev* bdev_whole(bdev* bd) { return bd->bd_disk->part0; }

// Call with bdev_claim_lock held. The same holder may claim again, given the same callbacks. This
// function's own address in whole->bd_holder means that the disk is held through its partitions:
// other partitions may still be claimed, but the whole disk may not, because the mark differs from
// the holder asking. A whole disk with a real holder shuts out its partitions.
static bool bd_claim_allowed(bdev* bd, void* holder, const bdev_holder_ops* hops) {
    bdev* whole = bdev_whole(bd);
    if (bd->bd_holder) {
        if (bd->bd_holder == holder) {
            if (WARN_ON_ONCE(bd->bd_holder_ops != hops)) return false;
            return true;
        }
        return false;
    }
    if (whole == bd || !whole->bd_holder || whole->bd_holder == (void*)bd_claim_allowed) return true;
    return false;
}

static DECLARE_WAIT_QUEUE_HEAD(bdev_claim_wait);

// First half of a claim: reserves the whole disk in bd_claiming, even for a partition, so one
// claim at a time is under way per disk. On 0 the caller must go on to bd_finish_claiming or
// bd_abort_claiming with the same holder, or later claims on the disk sleep forever.
int bd_prepare_to_claim(bdev* bd, void* holder, const bdev_holder_ops* hops) {
    if (WARN_ON_ONCE(!holder)) return -EINVAL;
    bdev* whole = bdev_whole(bd);
    for (;;) {
        mutex_lock(&bdev_claim_lock);
        if (!bd_claim_allowed(bd, holder, hops)) {
            mutex_unlock(&bdev_claim_lock);
            return -EBUSY;
        }
        if (whole->bd_claiming) {
            mutex_unlock(&bdev_claim_lock);
            wait_event(bdev_claim_wait, !READ_ONCE(whole->bd_claiming));
            continue;
        }
        whole->bd_claiming = holder;
        mutex_unlock(&bdev_claim_lock);
        return 0;
    }
}

static void bd_clear_claiming(bdev* whole, void* holder) {
    BUG_ON(whole->bd_claiming != holder);
    whole->bd_claiming = nullptr;
    wake_up_all(&bdev_claim_wait);
}

void bd_abort_claiming(bdev* bd, void* holder) {
    mutex_guard g(&bdev_claim_lock);
    bd_clear_claiming(bdev_whole(bd), holder);
}

static void bd_finish_claiming(bdev* bd, void* holder, const bdev_holder_ops* hops) {
    bdev* whole = bdev_whole(bd);
    mutex_guard g(&bdev_claim_lock);
    BUG_ON(!bd_claim_allowed(bd, holder, hops));
    // For a whole disk, bd and whole are one record: its count goes up by 2, and the mark written
    // first is replaced by the real holder below. In the other order the mark would overwrite the
    // holder.
    whole->bd_holders++;
    whole->bd_holder = (void*)bd_claim_allowed;
    bd->bd_holders++;
    {
        mutex_guard hg(&bd->bd_holder_lock);
        bd->bd_holder = holder;
        bd->bd_holder_ops = hops;
    }
    bd_clear_claiming(whole, holder);
}

static void bd_give_up_claim(bdev* bd, void* holder) {
    bdev* whole = bdev_whole(bd);
    bool unblock = false;
    {
        mutex_guard g(&bdev_claim_lock);
        WARN_ON_ONCE(bd->bd_holder != holder);
        // The decrements happen inside the warnings. For a whole disk both hit one counter, taking
        // a single claim from 2 to 0, which matches bd_finish_claiming.
        WARN_ON_ONCE(--bd->bd_holders < 0);
        WARN_ON_ONCE(--whole->bd_holders < 0);
        if (!bd->bd_holders) {
            mutex_guard hg(&bd->bd_holder_lock);
            bd->bd_holder = nullptr;
            bd->bd_holder_ops = nullptr;
            if (bd->bd_flags & BD_WRITE_HOLDER) unblock = true;
        }
        if (!whole->bd_holders) whole->bd_holder = nullptr;
    }
    if (unblock) {
        disk_events_unblock(bd->bd_disk);
        __atomic_fetch_and(&bd->bd_flags, ~BD_WRITE_HOLDER, __ATOMIC_SEQ_CST);
    }
}

// ---- opening ----

static void bdev_open_whole_part(bdev* bd) {
    // The first opener picks the block size; later ones keep what set_blocksize may have chosen
    // since.
    if (!atomic_read(&bd->bd_openers)) bdev_reset_block_size(bd);
    atomic_inc(&bd->bd_openers);
}

static int bdev_open_whole(bdev* bd, unsigned mode) {
    blk_disk* disk = bd->bd_disk;
    int ret = 0;
    if (disk->fops->open) {
        ret = disk->fops->open(disk, mode);
        if (ret) {
            if (ret == -ENOMEDIUM && (disk->state & GD_NEED_PART_SCAN)) bdev_disk_changed(disk, true);
            return ret;
        }
    }
    // The open is counted before the scan, so that bdev_close_whole can undo it when the scan
    // fails. A scan error ends the open for strict callers; others get the device regardless.
    bdev_open_whole_part(bd);
    if (disk->state & GD_NEED_PART_SCAN) {
        int err = bdev_disk_changed(disk, false);
        if (err && (mode & BLK_OPEN_STRICT_SCAN)) {
            bdev_close_whole(bd);
            return err;
        }
    }
    return 0;
}

void bdev_last_close_flush(bdev* bd) {
    WARN_ON_ONCE(bd->bd_holders);
    sync_blockdev(bd);
    bdev_drop_cache(bd);
    // The device inode's own times (a write through the device file) leave
    // with the last opener; a failure is retried until the inode is clean.
    inode* i = BD_INODE(bd);
    while (READ_ONCE(i->i_state_bits) & INODE_DIRTY) {
        int err = write_inode_now(i, 1);
        if (err) {
            static DEFINE_RATELIMIT_STATE(rs, 5 * HZ, 10);
            if (__ratelimit(&rs))
                printk(KERN_WARNING "VFS: Dirty inode writeback failed for block device %pg (err=%d).\n", bd, err);
        }
    }
}

// The driver's release runs on each close, matching its open, while the flush waits for the last
// opener.
void bdev_close_whole(bdev* bd) {
    if (atomic_dec_and_test(&bd->bd_openers)) bdev_last_close_flush(bd);
    if (bd->bd_disk->fops->release) bd->bd_disk->fops->release(bd->bd_disk);
}

// Opening a partition counts as opening the whole disk too, so the disk stays open beneath it. Two
// opens of an idle partition add 2 to its bd_openers and to part0's, but 1 to open_partitions.
static int bdev_open_part(bdev* part, unsigned mode) {
    blk_disk* disk = part->bd_disk;
    int ret = bdev_open_whole(disk->part0, mode);
    if (ret) return ret;
    if (!bdev_nr_sectors(part)) {
        bdev_close_whole(disk->part0);
        return -ENXIO;
    }
    if (!atomic_read(&part->bd_openers)) {
        disk->open_partitions++;
        bdev_reset_block_size(part);
    }
    atomic_inc(&part->bd_openers);
    return 0;
}

static void bdev_close_part(bdev* part) {
    blk_disk* disk = part->bd_disk;
    if (atomic_dec_and_test(&part->bd_openers)) {
        bdev_last_close_flush(part);
        disk->open_partitions--;
    }
    bdev_close_whole(disk->part0);
}

// bd_writers above zero counts plain writers; below zero it counts openers that forbid writing, so
// -2 stands for two of them. The two kinds exclude each other, which bdev_may_open enforces before
// the count moves.
static bool bdev_writes_blocked(bdev* bd) { return bd->bd_writers < 0; }
static bool bdev_may_open(bdev* bd, unsigned mode) {
    if (bdev_allow_write_mounted) return true;
    if ((mode & BLK_OPEN_WRITE) && bdev_writes_blocked(bd)) return false;
    if ((mode & BLK_OPEN_RESTRICT_WRITES) && bd->bd_writers > 0) return false;
    return true;
}
static void bdev_claim_write_access(bdev* bd, unsigned mode) {
    if (bdev_allow_write_mounted) return;
    if (mode & BLK_OPEN_RESTRICT_WRITES)
        bd->bd_writers--;
    else if (mode & BLK_OPEN_WRITE)
        bd->bd_writers++;
}

void* file_to_holder(file* f) { return (void*)f->private_data; }

static unsigned file_to_blk_mode(file* f) {
    unsigned mode = 0;
    if (f->mode & FM_READ) mode |= BLK_OPEN_READ;
    if (f->mode & FM_WRITE) mode |= BLK_OPEN_WRITE;
    if (f->private_data) mode |= BLK_OPEN_EXCL;
    if (f->open_flags & O_NONBLOCK) mode |= BLK_OPEN_NDELAY;
    // Access mode 3, O_RDWR and O_WRONLY together, is how blk_to_file_flags stores
    // BLK_OPEN_WRITE_IOCTL.
    if ((f->open_flags & O_ACCMODE) == 3) mode |= BLK_OPEN_WRITE_IOCTL;
    return mode;
}

static void bdev_give_up_write_access(bdev* bd, file* f) {
    if (bdev_allow_write_mounted) return;
    if (f->private_data == bd) return;  // already given up by bdev_fput
    unsigned mode = file_to_blk_mode(f);
    if (f->mode & FM_WRITE_RESTRICTED)
        bd->bd_writers++;
    else if (mode & BLK_OPEN_WRITE)
        bd->bd_writers--;
}

int bdev_open_check(unsigned mode, void* holder) {
    if ((mode & BLK_OPEN_RESTRICT_WRITES) && !holder) return -EINVAL;
    if (WARN_ON_ONCE(IS_ERR(holder))) return -EINVAL;
    return 0;
}

// The claim is reserved before open_mutex is taken: another opener keeps its reservation while it
// waits for the mutex, so waiting for it with the mutex held would lock up both. The claim becomes
// final once the driver has opened. f is written to on success alone, which leaves marking a
// failed file to the caller.
int bdev_open_on_file(bdev* bd, unsigned mode, void* holder, const bdev_holder_ops* hops, file* f) {
    blk_disk* disk = bd->bd_disk;
    bool unblock_events = true;
    int ret;
    if (holder) {
        mode |= BLK_OPEN_EXCL;
        ret = bd_prepare_to_claim(bd, holder, hops);
        if (ret) return ret;
    } else if (WARN_ON_ONCE(mode & BLK_OPEN_EXCL)) {
        return -EIO;
    }
    disk_events_block(disk);
    mutex_lock(&disk->open_mutex);
    ret = -ENXIO;
    if (!disk_inode_hashed(disk) || (disk->state & GD_DEAD)) goto abort_claiming;
    if (disk->fops->owner && !try_module_get(disk->fops->owner)) goto abort_claiming;
    ret = -EBUSY;
    if (!bdev_may_open(bd, mode)) goto put_module;
    ret = bdev_is_partition(bd) ? bdev_open_part(bd, mode) : bdev_open_whole(bd, mode);
    if (ret) goto put_module;
    bdev_claim_write_access(bd, mode);
    if (holder) {
        bd_finish_claiming(bd, holder, hops);
        if ((mode & BLK_OPEN_WRITE) && !(bd->bd_flags & BD_WRITE_HOLDER) && (disk->event_flags & 0x4)) {
            // The events stay blocked as long as this writer holds the device; bd_give_up_claim
            // lifts the block.
            __atomic_fetch_or(&bd->bd_flags, BD_WRITE_HOLDER, __ATOMIC_SEQ_CST);
            unblock_events = false;
        }
    }
    mutex_unlock(&disk->open_mutex);
    if (unblock_events) disk_events_unblock(disk);
    f->open_flags |= O_WIDE_OFFSET;
    f->mode |= FM_CAN_DIRECT;
    if (bd->bd_queue->limits.features & BLK_FEAT_NOWAIT) f->mode |= FM_NOWAIT;
    if (mode & BLK_OPEN_RESTRICT_WRITES) f->mode |= FM_WRITE_RESTRICTED;
    f->mapping = (page_cache_mapping*)bd->bd_mapping;
    f->wb_err_seen = errseq_sample(&f->mapping->wb_err);
    f->private_data = holder;
    return 0;
// The labels undo in reverse and fall through: the module reference, then the reservation, the
// mutex and the event block.
put_module:
    if (disk->fops->owner) module_put(disk->fops->owner);
abort_claiming:
    if (holder) bd_abort_claiming(bd, holder);
    mutex_unlock(&disk->open_mutex);
    disk_events_unblock(disk);
    return ret;
}

static unsigned blk_to_file_flags(unsigned mode) {
    unsigned flags = 0;
    if ((mode & (BLK_OPEN_READ | BLK_OPEN_WRITE)) == (BLK_OPEN_READ | BLK_OPEN_WRITE))
        flags |= O_RDWR;
    else if (mode & BLK_OPEN_WRITE_IOCTL)
        flags |= O_RDWR | O_WRONLY;
    else if (mode & BLK_OPEN_WRITE)
        flags |= O_WRONLY;
    else if (mode & BLK_OPEN_READ)
        flags |= O_RDONLY;
    else
        WARN_ON_ONCE(true);
    if (mode & BLK_OPEN_NDELAY) flags |= O_NONBLOCK;
    return flags | O_WIDE_OFFSET;
}

file* bdev_open_file_by_devnum(u32 dev, unsigned mode, void* holder, const bdev_holder_ops* hops) {
    int ret = bdev_open_check(mode, holder);
    if (ret) return (file*)ERR_PTR(ret);
    bdev* bd = blkdev_get_no_open(dev, true);
    if (!bd) return (file*)ERR_PTR(-ENXIO);
    inode* i = BD_INODE(bd);
    file* f = alloc_file_pseudo_uncounted(i, blockdev_mnt, "", blk_to_file_flags(mode), &def_blk_fops);
    if (IS_ERR(f)) {
        bdev_put_no_open(bd);
        return f;
    }
    // The allocation took no inode reference of its own, so one is added for the file. From here
    // on fput settles everything, the device reference included.
    ihold(i);
    ret = bdev_open_on_file(bd, mode, holder, hops, f);
    if (ret) {
        // The error pointer tells bdev_release_file that the open failed, so it returns the device
        // reference and undoes nothing else.
        f->private_data = ERR_PTR(ret);
        fput(f);
        return (file*)ERR_PTR(ret);
    }
    return f;
}

file* bdev_file_open_by_path(const char* p, unsigned mode, void* holder, const bdev_holder_ops* hops) {
    u32 dev;
    int err = lookup_bdev(p, &dev);
    if (err) return (file*)ERR_PTR(err);
    file* f = bdev_open_file_by_devnum(dev, mode, holder, hops);
    if (!IS_ERR(f) && (mode & BLK_OPEN_WRITE) && bdev_read_only(file_bdev(f))) {
        bdev_fput(f);
        return (file*)ERR_PTR(-EACCES);
    }
    return f;
}

bdev* file_bdev(file* f) { return I_BDEV(f->mapping->host); }

// private_data decides what is left to do: an error pointer marks a failed open, bd itself a file
// whose claim and write access bdev_fput has given up, and another value is the holder, or null
// for none.
void bdev_release_file(file* f) {
    bdev* bd = file_bdev(f);
    void* holder = f->private_data;
    blk_disk* disk = bd->bd_disk;
    if (IS_ERR(holder)) {
        bdev_put_no_open(bd);
        return;
    }
    // Writes the dirty data before open_mutex is taken, which shortens the time others wait for
    // it; bdev_last_close_flush syncs again under the mutex.
    if (atomic_read(&bd->bd_openers) == 1) sync_blockdev(bd);
    mutex_lock(&disk->open_mutex);
    bdev_give_up_write_access(bd, f);
    if (holder && holder != bd) bd_give_up_claim(bd, holder);
    disk_events_flush(disk, 0);
    if (bdev_is_partition(bd))
        bdev_close_part(bd);
    else
        bdev_close_whole(bd);
    mutex_unlock(&disk->open_mutex);
    if (disk->fops->owner) module_put(disk->fops->owner);
    // Must come last: it may drop the final reference to bd, and with a whole disk the disk would
    // go too.
    bdev_put_no_open(bd);
}

void bdev_fput(file* f) {
    if (WARN_ON_ONCE(f->ops != &def_blk_fops)) return;
    // Other references can put off the file's release, so claim and write access are given up at
    // once. Storing bd as a mark keeps bdev_release_file from giving them up a second time.
    if (f->private_data || (f->mode & FM_WRITE)) {
        bdev* bd = file_bdev(f);
        blk_disk* disk = bd->bd_disk;
        mutex_guard g(&disk->open_mutex);
        bdev_give_up_write_access(bd, f);
        if (f->private_data && f->private_data != bd) bd_give_up_claim(bd, f->private_data);
        f->private_data = bd;
    }
    fput(f);
}

// ---- every device ----

// Calls fn, under the disk's open mutex, on every open device whose page
// cache holds pages; with unflushed, also on every device of a live disk
// written since its last flush, open or not (its last close wrote its
// pages but flushed nothing).
static void bdevs_with_pages_walk(void (*fn)(inode* i, void* arg), void* arg, bool unflushed = false) {
    if (!blockdev_superblock) return;
    inode** list = nullptr;
    int n = 0;
    {
        // The spin lock forbids sleeping, hence GFP_ATOMIC. Each inode collected gets a reference,
        // so the list stays valid after the lock is dropped, which has to happen before open_mutex
        // can be taken.
        spinlock_guard g(&inode_hash_lock);
        inode* i;
        list_for_each_entry(i, &blockdev_superblock->s_inodes, i_sb_link) n++;
        list = (inode**)kcalloc((size_t)n + 1, sizeof(inode*), GFP_ATOMIC);
        if (!list) return;
        n = 0;
        list_for_each_entry(i, &blockdev_superblock->s_inodes, i_sb_link) {
            if (i->i_state_bits & (INODE_NEW | INODE_FREEING | INODE_WILL_FREE)) continue;
            if (!i->i_mapping->nrpages && !(unflushed && (I_BDEV(i)->bd_flags & BD_UNFLUSHED))) continue;
            ihold(i);
            list[n++] = i;
        }
    }
    for (int k = 0; k < n; k++) {
        bdev* bd = I_BDEV(list[k]);
        if (bd->bd_disk) {
            blk_disk* disk = bd->bd_disk;
            mutex_guard g(&disk->open_mutex);
            bool live = disk_inode_hashed(disk) && !(disk->state & GD_DEAD);
            // The state may have changed since the inodes were collected, so it is tested again
            // under open_mutex.
            if ((atomic_read(&bd->bd_openers) && list[k]->i_mapping->nrpages) ||
                (unflushed && live && (bd->bd_flags & BD_UNFLUSHED)))
                fn(list[k], arg);
        }
        // The guard's scope has ended by now. This could be the last reference, and freeing a
        // whole disk's inode frees the disk with the mutex in it.
        iput(list[k]);
    }
    kfree(list);
}

static void bdev_sync_pages(inode* i, void* wait) {
    if (wait)
        filemap_fdatawait_keep_errors(i->i_mapping);
    else
        filemap_fdatawrite(i->i_mapping);
}

// With 0 it starts the writing and does not wait; with another value it waits and starts nothing,
// so a full sync takes both calls, 0 first.
void bdevs_sync_all(int wait) { bdevs_with_pages_walk(bdev_sync_pages, (void*)(long)wait); }

int bdev_flush_once(void* device, bdev_flush_set* set) {
    auto* bd = (bdev*)device;
    // A device with no disk behind it (as sync_blockdev) has nothing cached.
    if (!bd || !bd->bd_mapping || !bd->bd_disk) return 0;
    // Partitions share their disk's cache: one flush serves them all.
    // The mark goes before the flush: writes sent after it mark again.
    bool marked = __atomic_fetch_and(&bd->bd_flags, ~(unsigned long)BD_UNFLUSHED, __ATOMIC_SEQ_CST) & BD_UNFLUSHED;
    for (int k = 0; set && k < set->n; k++)
        if (set->disks[k] == bd->bd_disk) return 0;
    // A full set merely stops remembering: further disks are still flushed, perhaps more than
    // once.
    if (set && set->n < (int)ARRAY_SIZE(set->disks)) set->disks[set->n++] = bd->bd_disk;
    int err = blkdev_issue_flush(bd);
    if (err == -EOPNOTSUPP) return 0;
    // Not flushed: the next sync tries again.
    if (err && marked) bdev_mark_unflushed(bd);
    return err;
}

static void bdev_flush_in_set(inode* i, void* set) { (void)bdev_flush_once(I_BDEV(i), (bdev_flush_set*)set); }

void flush_all_bdevs(bdev_flush_set* set) { bdevs_with_pages_walk(bdev_flush_in_set, set, true); }

// The block layer's part of a block-device inode's status: direct-I/O
// alignments, atomic-write limits and the preferred I/O size of the device
// the inode names.  A device that is not there leaves the record alone.
void bdev_fill_statx(inode* i, stat_result* st, u32 mask) {
    // Looks the device up by number, since i may be the inode of a node that names it and not the
    // device's own; false keeps a mere status query from loading a driver.
    bdev* bd = blkdev_get_no_open(i->i_devnum, false);
    if (!bd) return;
    const queue_limits_record& lim = bd->bd_queue->limits;
    if (mask & STATX_DIOALIGN) {
        st->dio_mem_align = lim.dma_alignment + 1;
        st->dio_offset_align = lim.logical_block_size;
        st->result_mask |= STATX_DIOALIGN;
    }
    if ((mask & STATX_WRITE_ATOMIC) && lim.atomic_write_unit_min) {
        // An atomic write must not straddle the unit boundary of the disk.
        u64 start = (u64)bd->bd_start_sect << 9;
        // Offsets within a partition line up with the disk's units when its start does. With a
        // 16384-byte unit, sector 2048 is byte 1048576 and divides evenly; sector 63 is byte 32256
        // and leaves 15872, so nothing is reported.
        if (!lim.atomic_write_unit_max || start % lim.atomic_write_unit_max == 0)
            generic_fill_statx_atomic_writes(st, lim.atomic_write_unit_min, lim.atomic_write_unit_max,
                                             lim.atomic_write_unit_max);
    }
    st->blksize = lim.io_min;
    bdev_put_no_open(bd);
}

unsigned long bdev_cache_pages() {
    if (!blockdev_superblock) return 0;
    unsigned long pages = 0;
    spinlock_guard g(&inode_hash_lock);
    inode* i;
    list_for_each_entry(i, &blockdev_superblock->s_inodes, i_sb_link) pages += i->i_mapping->nrpages;
    return pages;
}

// ---- start-up ----

static void bdev_init_once(void*) {}

// A value that kstrtobool rejects leaves the setting as it was. Returning 1 marks the option as
// handled either way.
static int __init bdev_allow_write_mounted_param(char* str) {
    bool v;
    if (kstrtobool(str, &v))
        printk(KERN_WARNING "Invalid option string for bdev_allow_write_mounted: '%s'\n", str);
    else
        bdev_allow_write_mounted = v;
    return 1;
}
__setup("bdev_allow_write_mounted=", bdev_allow_write_mounted_param);

static int __init bdev_cache_init() {
    // The cache must exist before the mount, which may already allocate inodes through
    // bdev_alloc_inode. Until blockdev_superblock is set at the end, the functions that test it
    // for null do nothing.
    bdev_cachep = kmem_cache_create("bdev_cache", sizeof(bdev_inode), 0, SLAB_RECLAIM_ACCOUNT | SLAB_PANIC,
                                    bdev_init_once);
    if (register_filesystem(&bd_type)) panic("Cannot register bdev pseudo-fs");
    blockdev_mnt = kern_mount(&bd_type);
    if (IS_ERR_OR_NULL(blockdev_mnt)) panic("Cannot create bdev pseudo-fs");
    blockdev_superblock = blockdev_mnt->mnt_sb;
    return 0;
}
core_initcall(bdev_cache_init);
