// The ioctls of block-device files.
#include <orvex/backing-dev.h>
#include <orvex/blk-mq.h>
#include <orvex/capability.h>
#include <orvex/errno.h>
#include <orvex/fs.h>
#include <orvex/kernel.h>
#include <orvex/sched.h>
#include <orvex/slab.h>
#include <orvex/uaccess.h>

#include "blk.h"

// Answers ioctls on an open block device, with bdev_file_ioctl as the entry point. It turns the
// file's open flags into a BLK_OPEN mode, then switches on the command number: simple queries are
// stored straight to user space, while partition changes, byte-range operations, block size
// changes and reservations go to a helper for each group. User data crosses through ioctl_copy_in
// and ioctl_copy_out, which turn a failed copy into -EFAULT. Commands that the switch does not
// finish end up at the driver's own ioctl hook.
#define USER_LIMIT 0xafc00000ul

// A start address at or above USER_LIMIT fails before copying, and a nonzero result from
// copy_to_user becomes -EFAULT.
static int ioctl_copy_out(user_ptr<void> arg, const void* v, size_t n) {
    if (user_ptr_addr(arg) >= USER_LIMIT || copy_to_user(arg, v, n)) return -EFAULT;
    return 0;
}

// The type of v fixes how many bytes land in user memory, so each command must keep the wrapper
// whose width its callers expect.
int ioctl_store_int(user_ptr<void> arg, int v) { return ioctl_copy_out(arg, &v, sizeof(v)); }
int ioctl_store_uint(user_ptr<void> arg, unsigned v) { return ioctl_copy_out(arg, &v, sizeof(v)); }
static int ioctl_store_ushort(user_ptr<void> arg, unsigned short v) { return ioctl_copy_out(arg, &v, sizeof(v)); }
static int ioctl_store_ulong(user_ptr<void> arg, unsigned long v) { return ioctl_copy_out(arg, &v, sizeof(v)); }
static int ioctl_store_u64(user_ptr<void> arg, u64 v) { return ioctl_copy_out(arg, &v, sizeof(v)); }

static int ioctl_copy_in(void* v, user_ptr<void> arg, size_t n) {
    if (user_ptr_addr(arg) >= USER_LIMIT || copy_from_user(v, arg, n)) return -EFAULT;
    return 0;
}

struct blkpg_ioctl_arg {
    s32 op;
    s32 flags;
    s32 datalen;
    // A user address carried in 32 bits; it locates the blkpg_partition that blkpg_ioctl copies in
    // as its second step.
    u32 data;
};
struct blkpg_partition {
    // Both are byte counts here and become sectors only in blkpg_do_ioctl.
    s64 start;
    s64 length;
    s32 pno;
    char devname[64];
    char volname[64];
};
// The members take 8 + 8 + 4 + 64 + 64 = 148 bytes, and s64 alignment rounds that up to 152. A
// changed layout would misread what user space passes.
static_assert(sizeof(blkpg_partition) == 152);

static int blkpg_do_ioctl(bdev* bd, blkpg_partition* up, int op) {
    blk_disk* disk = bd->bd_disk;
    // Partitions are changed only through the whole disk, and their numbers start at 1.
    if (bdev_is_partition(bd) || up->pno < 1) return -EINVAL;
    // Deletion needs just the number, so it returns before start and length are checked; callers
    // may leave those two unset.
    if (op == 2) return part_ioctl_del(disk, up->pno);
    unsigned lbs = bdev_logical_block_size(bd);
    // The sum is tested by subtraction because start + length could overflow s64. The length test
    // comes first, so the subtraction itself cannot overflow.
    if (up->start < 0 || up->length < 1 || up->start > 0x7fffffffffffffffll - up->length) return -EINVAL;
    // OR-ing the two values tests both alignments at once. With 4096-byte blocks, start 4096 and
    // length 512 leave bit 512 set under the mask 4095, giving -EINVAL.
    if ((up->start | up->length) & (s64)(lbs - 1)) return -EINVAL;
    sector_t start = (sector_t)up->start >> SECTOR_SHIFT, length = (sector_t)up->length >> SECTOR_SHIFT;
    sector_t capacity = get_capacity(disk);
    // A partition may end exactly at capacity. The sum cannot wrap, since both terms come from
    // non-negative s64 values shifted right.
    if (start >= capacity || start + length > capacity) return -EINVAL;
    if (op == 1) return part_ioctl_add(disk, up->pno, start, length);
    if (op == 3) return part_ioctl_resize(disk, up->pno, start, length);
    return -EINVAL;
}

static int blkpg_ioctl(bdev* bd, user_ptr<void> arg) {
    if (!capable(CAP_SYS_ADMIN)) return -EACCES;
    blkpg_ioctl_arg a;
    if (ioctl_copy_in(&a, arg, sizeof(a))) return -EFAULT;
    blkpg_partition p;
    // The partition record is fetched before op is examined, so even a deletion needs a readable
    // record of full size.
    if (ioctl_copy_in(&p, user_ptr_from_addr<void>(a.data), sizeof(p))) return -EFAULT;
    return blkpg_do_ioctl(bd, &p, a.op);
}

// Discards (0x20001277), securely erases (0x2000127d) or otherwise zeroes a range given as byte
// offset and byte length. The order of the checks differs between the branches and decides which
// errno a caller sees when several apply.
static int blk_range_ioctl(file* f, bdev* bd, unsigned mode, unsigned cmd, user_ptr<void> arg) {
    u64 range[2];
    inode* i = f->mapping->host;
    u64 size = bdev_nr_sectors(bd) << SECTOR_SHIFT;
    int err;
    if (cmd == 0x20001277) {
        if (ioctl_copy_in(range, arg, sizeof(range))) return -EFAULT;
        if (!bdev_max_discard_sectors(bd)) return -EOPNOTSUPP;
        if (!(mode & BLK_OPEN_WRITE)) return -EBADF;
        if (bdev_read_only(bd)) return -EPERM;
        unsigned lbs = bdev_logical_block_size(bd);
        if ((range[0] | range[1]) & (lbs - 1) || !range[1]) return -EINVAL;
        // A sum below the offset means that the u64 addition wrapped: offset 2^64 - 512 plus
        // length 1024 gives 512.
        if (range[0] + range[1] < range[0] || range[0] + range[1] > size) return -EINVAL;
    } else {
        if (!(mode & BLK_OPEN_WRITE)) return -EBADF;
        if (cmd == 0x2000127d && !bd->bd_queue->limits.max_secure_erase_sectors) return -EOPNOTSUPP;
        if (ioctl_copy_in(range, arg, sizeof(range))) return -EFAULT;
        if ((range[0] | range[1]) & 511) return -EINVAL;
        if (cmd == 0x2000127d) {
            if (range[0] + range[1] < range[0] || range[0] + range[1] > size) return -EINVAL;
        } else {
            // Using the last byte also rejects a zero length: at offset 4096 last is 4095, below
            // the offset, and at offset 0 it wraps to the u64 maximum, beyond size.
            u64 last = range[0] + range[1] - 1;
            if (last >= size || last < range[0]) return -EINVAL;
        }
    }
    // Both locks stay held until the device operation ends, so page cache users that take them
    // cannot refill the range with old data after the truncation. They are released in reverse
    // order.
    down_write(&i->i_rwsem);
    down_write(&i->i_mapping->invalidate_lock);
    // The end offset is inclusive, hence the minus one. If cached pages cannot be dropped, the
    // device is left untouched.
    err = bdev_truncate_range(bd, mode, (s64)range[0], (s64)(range[0] + range[1] - 1));
    if (!err) {
        sector_t s = range[0] >> SECTOR_SHIFT, n = range[1] >> SECTOR_SHIFT;
        if (cmd == 0x20001277) {
            blk_plug_record plug;
            blk_start_plug(&plug);
            bio* prev = nullptr;
            for (;;) {
                if (fatal_signal_pending(current)) {
                    err = -EINTR;
                    break;
                }
                // s and n go in by pointer so that each call can move them past the part its bio
                // covers; a null bio ends the loop.
                bio* b = discard_bio_alloc(bd, &s, &n, GFP_KERNEL);
                if (!b) break;
                // Chaining submits the previous bio and keeps the newest one unsubmitted, so
                // waiting for that last one covers the whole chain.
                prev = bio_chain_and_submit(prev, b);
            }
            if (prev) {
                // This runs after a fatal signal too, because bios already chained still need
                // their last link submitted and its reference dropped.
                int e = bio_submit_wait_killable(prev, BIO_AWAIT_KILLABLE);
                // An earlier -EINTR takes precedence, and -EOPNOTSUPP from the device counts as
                // success.
                if (!err) err = e == -EOPNOTSUPP ? 0 : e;
                bio_put(prev);
            }
            blk_finish_plug(&plug);
        } else if (cmd == 0x2000127d) {
            err = bdev_issue_secure_erase(bd, s, n, GFP_KERNEL);
        } else {
            err = blkdev_issue_zeroout(bd, s, n, GFP_KERNEL, BLKDEV_ZERO_NOUNMAP | BLKDEV_ZERO_KILLABLE);
        }
    }
    up_write(&i->i_mapping->invalidate_lock);
    up_write(&i->i_rwsem);
    return err;
}

static int blk_set_blocksize(file* f, bdev* bd, unsigned mode, user_ptr<void> arg) {
    if (!capable(CAP_SYS_ADMIN)) return -EACCES;
    if (!arg) return -EINVAL;
    int n;
    if (ioctl_copy_in(&n, arg, sizeof(n))) return -EFAULT;
    // set_blocksize is called on an exclusively opened file; when f is one already, no second open
    // is needed.
    if (mode & BLK_OPEN_EXCL) return set_blocksize(f, n);
    // Takes a temporary exclusive claim, with this function's own address as a holder token.
    // Failure of any kind is reported as -EBUSY, and bdev_fput gives the claim up once the size is
    // set.
    file* ex = bdev_open_file_by_devnum(bd->bd_dev, mode, (void*)&blk_set_blocksize, nullptr);
    if (IS_ERR(ex)) return -EBUSY;
    int ret = set_blocksize(ex, n);
    bdev_fput(ex);
    return ret;
}

struct hd_geometry_rec {
    u8 heads;
    u8 sectors;
    u16 cylinders;
    u32 start;
};
// The fields fill 1 + 1 + 2 + 4 bytes without padding, so copying the whole record out exposes no
// stray stack bytes.
static_assert(sizeof(hd_geometry_rec) == 8);

// The records of the reservation ioctls, as user space lays them out.
struct pr_registration_rec {
    u64 old_key, new_key;
    u32 flags, pad;
};
struct pr_reservation_rec {
    u64 key;
    u32 type, flags;
};
struct pr_preempt_rec {
    u64 old_key, new_key;
    u32 type, flags;
};
struct pr_clear_rec {
    u64 key;
    u32 flags, pad;
};
struct pr_read_keys_rec {
    // On input num_keys is the room in the caller's array; on output it is the count that the
    // driver reported.
    u32 generation, num_keys;
    u64 keys_ptr;
};
static_assert(sizeof(pr_registration_rec) == 24 && sizeof(pr_reservation_rec) == 16 &&
              sizeof(pr_preempt_rec) == 24 && sizeof(pr_clear_rec) == 16 && sizeof(pr_read_keys_rec) == 16);

static int pr_read_keys_ioctl(bdev* bd, const blk_pr_ops* ops, user_ptr<void> arg) {
    pr_read_keys_rec r;
    if (ioctl_copy_in(&r, arg, sizeof r)) return -EFAULT;
    if (r.num_keys > 65536) return -EINVAL;
    // The extra u64 holds the header in front of the key array. The limit of 65536 keys bounds the
    // allocation at 65537 * 8 = 524296 bytes.
    size_t size = ((size_t)r.num_keys + 1) * sizeof(u64);
    auto* keys = (blk_pr_keys*)kzalloc(size, GFP_KERNEL);
    if (!keys) return -ENOMEM;
    keys->num_keys = r.num_keys;
    int ret = ops->pr_read_keys(bd, keys);
    if (!ret) {
        // The driver may report more keys than fit. With room for 4 and 10 reported, 4 are copied
        // but num_keys returns 10, which tells the caller to retry with a larger array.
        u32 n = min(r.num_keys, keys->num_keys);
        // keys_ptr is 64 bits wide in the record, so set upper bits are refused before the cast to
        // unsigned long. With no keys to copy the pointer is not examined.
        if (n && (r.keys_ptr >> 32 || ioctl_copy_out(user_ptr_from_addr<void>((unsigned long)r.keys_ptr), keys->keys, n * sizeof(u64))))
            ret = -EFAULT;
        r.generation = keys->generation;
        r.num_keys = keys->num_keys;
        if (!ret && ioctl_copy_out(arg, &r, sizeof r)) ret = -EFAULT;
    }
    kfree(keys);
    return ret;
}

static int pr_ioctl(bdev* bd, unsigned mode, unsigned cmd, user_ptr<void> arg) {
    if (bdev_is_partition(bd)) return -EPERM;
    bool read = cmd == 0xc01070ce || cmd == 0x401070cf;
    // Without CAP_SYS_ADMIN the file must be open for reading for the two query commands, and for
    // writing for the others.
    if (!capable(CAP_SYS_ADMIN) && !(mode & (read ? BLK_OPEN_READ : BLK_OPEN_WRITE))) return -EPERM;
    const blk_pr_ops* ops = bd->bd_disk->fops->pr_ops;
    if (!ops) return -EOPNOTSUPP;
    switch (cmd) {
    case 0x801870c8: {
        pr_registration_rec r;
        if (!ops->pr_register) return -EOPNOTSUPP;
        if (ioctl_copy_in(&r, arg, sizeof r)) return -EFAULT;
        if (r.flags & ~BLK_PR_FL_IGNORE_KEY) return -EOPNOTSUPP;
        return ops->pr_register(bd, r.old_key, r.new_key, r.flags);
    }
    case 0x801070c9: {
        pr_reservation_rec r;
        if (!ops->pr_reserve) return -EOPNOTSUPP;
        if (ioctl_copy_in(&r, arg, sizeof r)) return -EFAULT;
        if (r.flags & ~BLK_PR_FL_IGNORE_KEY) return -EOPNOTSUPP;
        return ops->pr_reserve(bd, r.key, r.type, r.flags);
    }
    case 0x801070ca: {
        pr_reservation_rec r;
        if (!ops->pr_release) return -EOPNOTSUPP;
        if (ioctl_copy_in(&r, arg, sizeof r)) return -EFAULT;
        if (r.flags) return -EOPNOTSUPP;
        return ops->pr_release(bd, r.key, r.type);
    }
    case 0x801870cb:
    case 0x801870cc: {
        pr_preempt_rec r;
        if (!ops->pr_preempt) return -EOPNOTSUPP;
        if (ioctl_copy_in(&r, arg, sizeof r)) return -EFAULT;
        if (r.flags) return -EOPNOTSUPP;
        // Both preempt commands share this path; only 0x801870cc passes true as the last argument.
        return ops->pr_preempt(bd, r.old_key, r.new_key, r.type, cmd == 0x801870cc);
    }
    case 0x801070cd: {
        pr_clear_rec r;
        if (!ops->pr_clear) return -EOPNOTSUPP;
        if (ioctl_copy_in(&r, arg, sizeof r)) return -EFAULT;
        if (r.flags) return -EOPNOTSUPP;
        return ops->pr_clear(bd, r.key);
    }
    case 0xc01070ce:
        if (!ops->pr_read_keys) return -EOPNOTSUPP;
        return pr_read_keys_ioctl(bd, ops, arg);
    case 0x401070cf: {
        if (!ops->pr_read_reservation) return -EOPNOTSUPP;
        // Zeroed first, so a field that the driver leaves alone reaches user space as 0.
        blk_pr_held held{};
        int ret = ops->pr_read_reservation(bd, &held);
        if (!ret && ioctl_copy_out(arg, &held, sizeof held)) ret = -EFAULT;
        return ret;
    }
    default: return -EOPNOTSUPP;
    }
}

long bdev_file_ioctl(file* f, unsigned cmd, user_ptr<void> arg) {
    bdev* bd = I_BDEV(f->mapping->host);
    blk_disk* disk = bd->bd_disk;
    unsigned mode = 0;
    if (f->mode & FM_READ) mode |= BLK_OPEN_READ;
    if (f->mode & FM_WRITE) mode |= BLK_OPEN_WRITE;
    // A non-null private_data marks an exclusive open, which blk_set_blocksize relies on.
    if (f->private_data) mode |= BLK_OPEN_EXCL;
    request_queue* q = bd->bd_queue;
    int ret;
    switch (cmd) {
    case 0x0301: {
        if (!arg) return -EINVAL;
        if (!disk->fops->getgeo) return -ENOTTY;
        disk_geometry g{};
        // Set before the call, so getgeo sees the partition's start and may replace it.
        g.start = (unsigned long)bd->bd_start_sect;
        ret = disk->fops->getgeo(disk, &g);
        if (ret) return ret;
        hd_geometry_rec r{g.heads, g.sectors, g.cylinders, (u32)g.start};
        return ioctl_copy_out(arg, &r, sizeof(r));
    }
    case 0x2000125d: {
        if (!capable(CAP_SYS_ADMIN)) return -EACCES;
        int n;
        if (ioctl_copy_in(&n, arg, sizeof(n))) return -EFAULT;
        if (disk->fops->set_read_only) {
            ret = disk->fops->set_read_only(bd, n != 0);
            // Here the driver declines the command, so control leaves the switch for its general
            // ioctl hook and the flag below stays unchanged. A result of 0 goes on to update the
            // flag.
            if (ret == -ENOIOCTLCMD) break;
            if (ret) return ret;
        }
        // Atomic updates keep concurrent changes to other bits of bd_flags from being lost.
        if (n)
            __atomic_fetch_or(&bd->bd_flags, BD_READ_ONLY, __ATOMIC_SEQ_CST);
        else
            __atomic_fetch_and(&bd->bd_flags, ~BD_READ_ONLY, __ATOMIC_SEQ_CST);
        return 0;
    }
    case 0x2000125e: return ioctl_store_int(arg, bdev_read_only(bd) ? 1 : 0);
    case 0x2000125f:
        if (!capable(CAP_SYS_ADMIN)) return -EACCES;
        if (bdev_is_partition(bd)) return -EINVAL;
        return disk_request_partition_scan(disk, mode | BLK_OPEN_STRICT_SCAN);
    case 0x20001260:
        // The count must fit in 32 bits: 2^32 sectors of 512 bytes, or 2 TiB, already gives
        // -EFBIG. Command 0x40041272 reports larger sizes, as a u64 in bytes.
        if (bdev_nr_sectors(bd) > 0xffffffffull) return -EFBIG;
        return ioctl_store_ulong(arg, (unsigned long)bdev_nr_sectors(bd));
    case 0x20001261:
        if (!capable(CAP_SYS_ADMIN)) return -EACCES;
        mutex_lock(&bd->bd_holder_lock);
        // This branch does not unlock bd_holder_lock, so the holder's sync callback has to release
        // it.
        if (bd->bd_holder_ops && bd->bd_holder_ops->sync) {
            bd->bd_holder_ops->sync(bd);
        } else {
            mutex_unlock(&bd->bd_holder_lock);
            // Synced means past the device's volatile cache too.
            if (!sync_blockdev(bd)) (void)blkdev_issue_flush(bd);
        }
        // Comes after the sync because invalidation drops clean pages only.
        invalidate_bdev(bd);
        return 0;
    case 0x20001262:
    case 0x20001264:
        if (!capable(CAP_SYS_ADMIN)) return -EACCES;
        // arg is the value itself, in 512-byte units, and not a pointer. With 4096-byte pages, 256
        // becomes 131072 bytes or 32 pages, and the read commands return 32 * 8 = 256.
        if (disk->bdi) disk->bdi->ra_pages = (unsigned long)((u32)(user_ptr_addr(arg) * 512)) / PAGE_SIZE;
        return 0;
    case 0x20001263:
    case 0x20001265:
        if (!arg) return -EINVAL;
        return ioctl_store_ulong(arg, disk->bdi ? disk->bdi->ra_pages * 8 : 0);
    // Capped so that the narrowing cannot wrap; 65536 would otherwise read back as 0.
    case 0x20001267: return ioctl_store_ushort(arg, (unsigned short)min(q->limits.max_sectors, 65535u));
    case 0x20001268: return ioctl_store_int(arg, (int)bdev_logical_block_size(bd));
    case 0x20001269: return blkpg_ioctl(bd, arg);
    // Refused here outright, so the driver's hook does not get to see these commands, unlike
    // unknown ones.
    case 0x20001274:
    case 0x20001275:
    case 0x20001276:
    case 0xc0481273: return -ENOTTY;
    case 0x20001277:
    case 0x2000127d:
    case 0x2000127f: return blk_range_ioctl(f, bd, mode, cmd, arg);
    case 0x20001278: return ioctl_store_uint(arg, q->limits.io_min);
    case 0x20001279: return ioctl_store_uint(arg, q->limits.io_opt);
    case 0x2000127a: return ioctl_store_int(arg, bdev_alignment_of(bd));
    case 0x2000127b: return ioctl_store_uint(arg, q->limits.physical_block_size);
    case 0x2000127c: return ioctl_store_uint(arg, 0);
    case 0x2000127e: return ioctl_store_ushort(arg, (q->limits.features & BLK_FEAT_ROTATIONAL) ? 1 : 0);
    case 0x40041270: return ioctl_store_int(arg, (int)bdev_block_size(bd));
    case 0x80041271: return blk_set_blocksize(f, bd, mode, arg);
    case 0x40041272: return ioctl_store_u64(arg, bdev_nr_sectors(bd) << SECTOR_SHIFT);
    case 0x40041284:
    case 0x40041285: return ioctl_store_uint(arg, 0);
    case 0x40081280: return ioctl_store_u64(arg, disk->diskseq);
    case 0xc0101282:
    case 0x80101283:
    case 0x80101286:
    case 0x80101287:
    case 0x80101288:
    case 0xc0401289:
    case 0xc030128a:
    case 0xc040128b:
    case 0xc010128e:
    case 0xc0c0128e: return -ENOTTY;
    case 0x801870c8:
    case 0x801070c9:
    case 0x801070ca:
    case 0x801870cb:
    case 0x801870cc:
    case 0x801070cd:
    case 0xc01070ce:
    case 0x401070cf: return pr_ioctl(bd, mode, cmd, arg);
    default: break;
    }
    if (!disk->fops->ioctl) return -ENOTTY;
    return disk->fops->ioctl(bd, mode, cmd, arg);
}
