// Queue limits: defaults, validation, publication and the read-ahead and
// alignment figures derived from them.
#include <orvex/backing-dev.h>
#include <orvex/blk-mq.h>
#include <orvex/bug.h>
#include <orvex/errno.h>
#include <orvex/kernel.h>
#include <orvex/printk.h>
#include <orvex/sched.h>

// Turns an edited limits record into one the queue can run with, then installs it. limits_validate
// fills zero fields with defaults, rounds and clamps others, and derives the effective maxima from
// the hardware and user ones; it works in place, so a failed call can leave the record partly
// changed. The commit functions run it and copy the record into q->limits only on success; the
// caller must already hold limits_lock, which they release. The alignment helpers only read
// limits, and their divisions rely on the nonzero block sizes that validation guarantees.
static inline bool is_pow2(u32 v) { return v && !(v & (v - 1)); }
// The highest set bit gives the result: 100000 has bit 16 on top and yields 65536. Zero is handled
// apart because __builtin_clz(0) is undefined.
static inline u32 pow2_floor(u32 v) { return v ? 1u << (31 - __builtin_clz(v)) : 0; }

// All ones means no user cap, because limits_validate takes the minimum of these and the hardware
// values. Left at zero they would force both effective maxima to zero.
void limits_set_user_defaults(queue_limits_record* lim) {
    lim->max_user_discard_sectors = 0xFFFFFFFFu;
    lim->max_user_wzeroes_unmap_sectors = 0xFFFFFFFFu;
}

// The atomic-write limits; a mismatch warns and switches them off.
static void limits_validate_atomic(queue_limits_record* lim) {
    auto off = [&] {
        lim->atomic_write_max_sectors = 0;
        lim->atomic_write_boundary_sectors = 0;
        lim->atomic_write_unit_min = 0;
        lim->atomic_write_unit_max = 0;
    };
    // A hardware maximum of 0 or all ones counts as not set and gives no warning. Only the
    // effective fields are cleared; the atomic_write_hw_* inputs stay for the next validation.
    if (!(lim->features & BLK_FEAT_ATOMIC_WRITES) || !lim->atomic_write_hw_max ||
        lim->atomic_write_hw_max == 0xFFFFFFFFu) {
        off();
        return;
    }
    u32 chunk_bytes = lim->chunk_sectors << SECTOR_SHIFT;
    // Units must be powers of two, ordered min <= max <= hardware maximum, and a chunk must hold
    // the largest atomic write. is_pow2 refuses zero, so an unset unit ends here as well.
    if (WARN_ON_ONCE(!is_pow2(lim->atomic_write_hw_unit_min)) || WARN_ON_ONCE(!is_pow2(lim->atomic_write_hw_unit_max)) ||
        WARN_ON_ONCE(lim->atomic_write_hw_unit_min > lim->atomic_write_hw_unit_max) ||
        WARN_ON_ONCE(lim->atomic_write_hw_unit_max > lim->atomic_write_hw_max) ||
        WARN_ON_ONCE(lim->chunk_sectors && chunk_bytes < lim->atomic_write_hw_max)) {
        off();
        return;
    }
    if (lim->atomic_write_hw_boundary) {
        u32 bs = lim->atomic_write_hw_boundary >> SECTOR_SHIFT;
        // Chunk and boundary fit together when one divides the other: chunk 256 with boundary 64
        // passes, while 96 with 64 leaves remainders 32 and 64 and is refused.
        if (WARN_ON_ONCE(lim->atomic_write_hw_boundary < lim->atomic_write_hw_max) ||
            WARN_ON_ONCE(lim->chunk_sectors && bs && lim->chunk_sectors % bs && bs % lim->chunk_sectors)) {
            off();
            return;
        }
        if (!is_pow2(lim->atomic_write_hw_boundary)) {
            off();
            return;
        }
    }
    u32 s = min<u32>(lim->max_segments, BIO_MAX_VECS);
    // Counts two segments as a single logical block each and the others as 4096 bytes. With 128
    // segments and 512-byte blocks that is 2 * 512 + 126 * 4096 = 517120, which pow2_floor cuts to
    // 262144 unless max_hw_sectors is the tighter bound.
    u32 guaranteed = s > 2 ? min<u32>(s, 2) * lim->logical_block_size + (s - 2) * 4096 : s * lim->logical_block_size;
    u32 unit_limit = pow2_floor(min<u32>(lim->max_hw_sectors << SECTOR_SHIFT, guaranteed));
    lim->atomic_write_max_sectors = min<u32>(lim->atomic_write_hw_max >> SECTOR_SHIFT, lim->max_hw_sectors);
    lim->atomic_write_unit_min = min<u32>(lim->atomic_write_hw_unit_min, unit_limit);
    lim->atomic_write_unit_max = min<u32>(lim->atomic_write_hw_unit_max, unit_limit);
    lim->atomic_write_boundary_sectors = lim->atomic_write_hw_boundary >> SECTOR_SHIFT;
}

// The order matters: block sizes come first because later sizes are rounded against them, and the
// atomic limits need max_hw_sectors and max_segments settled.
int limits_validate(queue_limits_record* lim) {
    // Block sizes.
    if (!lim->logical_block_size) {
        lim->logical_block_size = SECTOR_SIZE;
    } else if (!is_pow2(lim->logical_block_size) || lim->logical_block_size < 512 || lim->logical_block_size > 4096) {
        printk(KERN_WARNING "Invalid logical block size (%d)\n", (int)lim->logical_block_size);
        return -EINVAL;
    }
    // An unset physical size is 0, so it takes this branch too.
    if (lim->physical_block_size < lim->logical_block_size) {
        lim->physical_block_size = lim->logical_block_size;
    } else if (!is_pow2(lim->physical_block_size)) {
        printk(KERN_WARNING "Invalid physical block size (%d)\n", (int)lim->physical_block_size);
        return -EINVAL;
    }
    if (lim->io_min < lim->physical_block_size) lim->io_min = lim->physical_block_size;
    // An optimal size below one physical block rounds down to 0, which the code below reads as not
    // given.
    lim->io_opt = ALIGN_DOWN(lim->io_opt, lim->physical_block_size);

    // Transfer sizes.
    u32 lbs_sectors = lim->logical_block_size >> SECTOR_SHIFT;
    // With 4096-byte logical blocks the default of 255 sectors is rounded down to 248.
    if (!lim->max_hw_sectors) lim->max_hw_sectors = 255;
    if (WARN_ON_ONCE(lim->max_hw_sectors < 8)) return -EINVAL;
    if (WARN_ON_ONCE(lim->max_hw_sectors < lbs_sectors)) return -EINVAL;
    lim->max_hw_sectors = ALIGN_DOWN(lim->max_hw_sectors, lbs_sectors);
    u32 hw_max = lim->max_hw_sectors;
    if (lim->max_dev_sectors && lim->max_dev_sectors < hw_max) hw_max = lim->max_dev_sectors;
    // A user value replaces the default but stays capped by the hardware and device maxima.
    // Without one, the 8192-sector (4 MiB) default gives way to an io_opt, or failing that an
    // io_min, above 4 MiB.
    if (lim->max_user_sectors) {
        if (lim->max_user_sectors < 8) return -EINVAL;
        lim->max_sectors = min(hw_max, lim->max_user_sectors);
    } else if (lim->io_opt > (4u << 20)) {
        lim->max_sectors = min(hw_max, lim->io_opt >> SECTOR_SHIFT);
    } else if (lim->io_min > (4u << 20)) {
        lim->max_sectors = min(hw_max, lim->io_min >> SECTOR_SHIFT);
    } else {
        lim->max_sectors = min(hw_max, 8192u);
    }
    lim->max_sectors = ALIGN_DOWN(lim->max_sectors, lbs_sectors);

    if (!lim->max_segments) lim->max_segments = 128;

    if (lim->max_hw_wzeroes_unmap_sectors && lim->max_hw_wzeroes_unmap_sectors != lim->max_write_zeroes_sectors)
        return -EINVAL;
    lim->max_wzeroes_unmap_sectors = min(lim->max_hw_wzeroes_unmap_sectors, lim->max_user_wzeroes_unmap_sectors);

    lim->max_discard_sectors = min(lim->max_hw_discard_sectors, lim->max_user_discard_sectors);
    // A granularity of 0 tells queue_discard_max_store and limits_discard_alignment_at that there
    // is nothing to align to.
    if (!lim->max_discard_sectors)
        lim->discard_granularity = 0;
    else if (lim->discard_granularity < lim->physical_block_size)
        lim->discard_granularity = lim->physical_block_size;
    if (!lim->max_discard_segments) lim->max_discard_segments = 1;

    // Segments.
    if (!lim->seg_boundary_mask) lim->seg_boundary_mask = 0xFFFFFFFFu;
    if (WARN_ON_ONCE(lim->seg_boundary_mask < 4095)) return -EINVAL;
    // With a virtual boundary an unset segment size means unlimited, and the 4096-byte minimum is
    // not enforced.
    if (lim->virt_boundary_mask) {
        if (!lim->max_segment_size) lim->max_segment_size = 0xFFFFFFFFu;
    } else {
        if (!lim->max_segment_size) lim->max_segment_size = 65536;
        if (WARN_ON_ONCE(lim->max_segment_size < 4096)) return -EINVAL;
    }
    // For the all-ones mask, adding 1 would wrap to 0 and make min_segment_size 0, so that mask is
    // kept as it is.
    u32 boundary_unit = lim->seg_boundary_mask == 0xFFFFFFFFu ? 0xFFFFFFFFu : lim->seg_boundary_mask + 1;
    lim->min_segment_size = min(min(lim->max_segment_size, boundary_unit), 4096u);

    if (!lim->dma_alignment) lim->dma_alignment = 511;
    if (WARN_ON_ONCE(lim->dma_alignment > 4096)) return -EINVAL;

    if (lim->alignment_offset) {
        // The mask works because physical_block_size is a power of two by now: 4608 with 4096-byte
        // blocks becomes 512.
        lim->alignment_offset &= lim->physical_block_size - 1;
        lim->flags &= ~BLK_FLAG_MISALIGNED;
    }

    if (!(lim->features & BLK_FEAT_WRITE_CACHE)) lim->features &= ~BLK_FEAT_FUA;

    limits_validate_atomic(lim);

    // Integrity is not supported: only an empty description passes.
    if (!lim->integrity.tuple_size) {
        if (lim->integrity.csum_type || lim->integrity.tag_size || (lim->integrity.flags & 0x8)) {
            printk(KERN_WARNING "invalid PI settings.\n");
            return -EINVAL;
        }
        lim->integrity.flags |= 0x1 | 0x2;
    } else {
        printk(KERN_WARNING "integrity support disabled.\n");
        return -EINVAL;
    }

    // Zoned devices are not supported.
    if (WARN_ON_ONCE(lim->features & BLK_FEAT_ZONED)) return -EINVAL;
    if (WARN_ON_ONCE(lim->max_open_zones) || WARN_ON_ONCE(lim->max_active_zones) ||
        WARN_ON_ONCE(lim->zone_write_granularity) || WARN_ON_ONCE(lim->max_zone_append_sectors) ||
        WARN_ON_ONCE(lim->max_hw_zone_append_sectors))
        return -EINVAL;
    return 0;
}

// ra_pages is only ever raised here, to at least 32 pages and two optimal transfers: an io_opt of
// 1 MiB gives 2 * 1048576 / 4096 = 512 pages. A rotational disk without io_opt uses max_sectors
// instead.
void limits_apply_readahead(backing_dev_info* bdi, const queue_limits_record* lim) {
    u64 opt = lim->io_opt;
    if (!opt && (lim->features & BLK_FEAT_ROTATIONAL)) opt = (u64)lim->max_sectors << SECTOR_SHIFT;
    unsigned long ra = max<unsigned long>(bdi->ra_pages, 32);
    ra = max<unsigned long>(ra, (unsigned long)(2 * opt / 4096));
    bdi->ra_pages = ra;
    bdi->io_pages = lim->max_sectors >> 3;
}

int queue_limits_commit_update(request_queue* q, queue_limits_record* lim) {
    int err = limits_validate(lim);
    if (!err) {
        q->limits = *lim;
        // Runs under limits_lock, which queue_read_ahead_kb_store also takes before it writes
        // ra_pages. A queue may have no disk yet.
        if (q->disk && q->disk->bdi) limits_apply_readahead(q->disk->bdi, lim);
    }
    // Released on failure too, so a caller must not unlock again after an error.
    mutex_unlock(&q->limits_lock);
    return err;
}

int queue_limits_commit_update_frozen(request_queue* q, queue_limits_record* lim) {
    // Allocations by this task must not start I/O while the queue is frozen, as that I/O could
    // wait for this very queue. The old bit is kept so that a caller who had it set still has it
    // afterwards.
    unsigned int old = current->process_flags & PF_MEMALLOC_NOIO;
    current->process_flags |= PF_MEMALLOC_NOIO;
    blk_mq_freeze_queue_nomemsave(q);
    int err = queue_limits_commit_update(q, lim);
    blk_mq_unfreeze_queue_nomemrestore(q);
    if (!old) current->process_flags &= ~PF_MEMALLOC_NOIO;
    return err;
}

void blk_queue_rq_timeout(request_queue* q, unsigned int timeout) { WRITE_ONCE(q->rq_timeout, timeout); }

void queue_set_depth(request_queue* q, unsigned int depth) {
    q->queue_depth = depth;
    rq_qos_queue_depth_changed(q);
}

// Bytes from the sector to the next aligned position. With g = 4096 and no offset, sector 63 lies
// 7 sectors (3584 bytes) into its block, so the result is 512.
int limits_alignment_at(const queue_limits_record* lim, sector_t sector) {
    u32 g = max(lim->physical_block_size, lim->io_min);
    u32 sec_in = (u32)(sector % (g >> SECTOR_SHIFT)) << SECTOR_SHIFT;
    return (int)((g + lim->alignment_offset - sec_in) % g);
}

// The same distance for discards, worked out in sectors and returned in bytes: a 1 MiB granularity
// is 2048 sectors, so sector 63 with no offset gives 1985 sectors, or 1016320 bytes.
int limits_discard_alignment_at(const queue_limits_record* lim, sector_t sector) {
    if (!lim->max_discard_sectors) return 0;
    u32 d = lim->discard_granularity >> SECTOR_SHIFT;
    if (!d) return 0;
    u32 off = (u32)(sector % d);
    return (int)(((lim->discard_alignment >> SECTOR_SHIFT) + d - off) % d) << SECTOR_SHIFT;
}

int bdev_alignment_of(const bdev* bd) {
    const queue_limits_record* lim = &bd->bd_queue->limits;
    // -1 stands for misaligned, so it must not be used as a byte count.
    if (lim->flags & BLK_FLAG_MISALIGNED) return -1;
    if (bdev_is_partition(bd)) return limits_alignment_at(lim, bd->bd_start_sect);
    return (int)lim->alignment_offset;
}

int bdev_discard_alignment_of(const bdev* bd) {
    const queue_limits_record* lim = &bd->bd_queue->limits;
    if (bdev_is_partition(bd)) return limits_discard_alignment_at(lim, bd->bd_start_sect);
    return (int)lim->discard_alignment;
}
