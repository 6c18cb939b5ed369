// The "queue" directory of a disk: its limits, features and settings, and
// the "mq" directory with the hardware and software queues.
#include <orvex/backing-dev.h>
#include <orvex/blk-mq.h>
#include <orvex/bug.h>
#include <orvex/errno.h>
#include <orvex/kernel.h>
#include <orvex/kstrtox.h>
#include <orvex/printk.h>
#include <orvex/ratelimit.h>
#include <orvex/slab.h>
#include <orvex/string.h>
#include <orvex/sysfs.h>

#include "blk.h"
#include "elevator.h"

// Presents a disk's queue as sysfs files, driven by two tables of names, modes and handlers. Reads
// and writes enter through queue_sysfs_show and queue_sysfs_store, which recover the table entry
// and the disk with container_of and call the entry's handler. A store_limit handler only edits a
// copy of the limits, which queue_sysfs_store then validates and installs with the queue frozen; a
// store handler acts on the queue directly and does any locking itself. Registration creates the
// directory, adds the second table for multi-queue disks only and sets the registered flag,
// without which unregistration does nothing.
struct queue_attr_entry {
    sysfs_attribute attr;
    ssize_t (*show)(blk_disk* disk, char* page);
    ssize_t (*show_limit)(blk_disk* disk, char* page);
    ssize_t (*store)(blk_disk* disk, const char* page, size_t count);
    int (*store_limit)(blk_disk* disk, const char* page, size_t count, queue_limits_record* lim);
};

// Decimal only, and limited to 32 bits even where unsigned long is wider: 4294967295 passes and
// 4294967296 gets -EINVAL. *var is written only on success. The return value is count, so a store
// handler can pass it straight back as the number of bytes consumed.
ssize_t queue_parse_number(unsigned long* var, const char* page, size_t count) {
    unsigned long v;
    int err = kstrtoul(page, 10, &v);
    if (err || v > 0xFFFFFFFFul) return -EINVAL;
    *var = v;
    return (ssize_t)count;
}

// ---- limits shown as stored ----

#define QUEUE_LIM_UL(name, field)                                                           \
    static ssize_t queue_##name##_show(blk_disk* d, char* page) {                            \
        return sysfs_emit(page, "%lu\n", (unsigned long)d->queue->limits.field);             \
    }
// Each use generates a show function, here queue_max_segments_show, which the tables refer to by
// the first argument. The cast lets one format string serve fields of different widths.
QUEUE_LIM_UL(max_segments, max_segments)
QUEUE_LIM_UL(max_discard_segments, max_discard_segments)
QUEUE_LIM_UL(max_integrity_segments, max_integrity_segments)
QUEUE_LIM_UL(max_segment_size, max_segment_size)
QUEUE_LIM_UL(max_write_streams, max_write_streams)
QUEUE_LIM_UL(write_stream_granularity, write_stream_granularity)
QUEUE_LIM_UL(logical_block_size, logical_block_size)
QUEUE_LIM_UL(physical_block_size, physical_block_size)
QUEUE_LIM_UL(chunk_sectors, chunk_sectors)
QUEUE_LIM_UL(io_min, io_min)
QUEUE_LIM_UL(io_opt, io_opt)
QUEUE_LIM_UL(discard_granularity, discard_granularity)
QUEUE_LIM_UL(atomic_write_unit_min, atomic_write_unit_min)
QUEUE_LIM_UL(atomic_write_unit_max, atomic_write_unit_max)
QUEUE_LIM_UL(zone_write_granularity, zone_write_granularity)
QUEUE_LIM_UL(max_open_zones, max_open_zones)
QUEUE_LIM_UL(max_active_zones, max_active_zones)
QUEUE_LIM_UL(virt_boundary_mask, virt_boundary_mask)
QUEUE_LIM_UL(dma_alignment, dma_alignment)

#define QUEUE_LIM_BYTES(name, field)                                                        \
    static ssize_t queue_##name##_show(blk_disk* d, char* page) {                            \
        return sysfs_emit(page, "%llu\n", (unsigned long long)d->queue->limits.field << SECTOR_SHIFT); \
    }
QUEUE_LIM_BYTES(discard_max, max_discard_sectors)
QUEUE_LIM_BYTES(discard_max_hw, max_hw_discard_sectors)
QUEUE_LIM_BYTES(atomic_write_max, atomic_write_max_sectors)
QUEUE_LIM_BYTES(atomic_write_boundary, atomic_write_boundary_sectors)
QUEUE_LIM_BYTES(write_zeroes_max, max_write_zeroes_sectors)
QUEUE_LIM_BYTES(write_zeroes_unmap_max_hw, max_hw_wzeroes_unmap_sectors)
QUEUE_LIM_BYTES(write_zeroes_unmap_max, max_wzeroes_unmap_sectors)
QUEUE_LIM_BYTES(zone_append_max, max_zone_append_sectors)

#define QUEUE_LIM_KB(name, field)                                                           \
    static ssize_t queue_##name##_show(blk_disk* d, char* page) {                            \
        return sysfs_emit(page, "%lu\n", (unsigned long)d->queue->limits.field >> 1);        \
    }
QUEUE_LIM_KB(max_hw_sectors, max_hw_sectors)
QUEUE_LIM_KB(max_sectors, max_sectors)

#define QUEUE_FEATURE(name, bit)                                                            \
    static ssize_t queue_##name##_show(blk_disk* d, char* page) {                            \
        return sysfs_emit(page, "%u\n", !!(d->queue->limits.features & (bit)));              \
    }                                                                                       \
    static int queue_##name##_store(blk_disk*, const char* page, size_t count, queue_limits_record* lim) { \
        unsigned long v;                                                                    \
        ssize_t r = queue_parse_number(&v, page, count);                                    \
        if (r < 0) return (int)r;                                                           \
        if (v) lim->features |= (bit);                                                      \
        else lim->features &= ~(bit);                                                       \
        return 0;                                                                           \
    }
QUEUE_FEATURE(rotational, BLK_FEAT_ROTATIONAL)
QUEUE_FEATURE(add_random, BLK_FEAT_ADD_RANDOM)
QUEUE_FEATURE(iostats, BLK_FEAT_IO_STAT)
QUEUE_FEATURE(stable_writes, BLK_FEAT_STABLE_WRITES)

static ssize_t queue_fua_show(blk_disk* d, char* page) { return sysfs_emit(page, "%u\n", !!(d->queue->limits.features & BLK_FEAT_FUA)); }
static ssize_t queue_dax_show(blk_disk* d, char* page) { return sysfs_emit(page, "%u\n", !!(d->queue->limits.features & BLK_FEAT_DAX)); }

// This setting lives in limits.flags rather than limits.features, so the QUEUE_FEATURE macro
// cannot generate its handlers.
static ssize_t queue_iostats_passthrough_show(blk_disk* d, char* page) {
    return sysfs_emit(page, "%u\n", !!(d->queue->limits.flags & BLK_FLAG_IOSTATS_PASSTHROUGH));
}
static int queue_iostats_passthrough_store(blk_disk*, const char* page, size_t count, queue_limits_record* lim) {
    unsigned long v;
    ssize_t r = queue_parse_number(&v, page, count);
    if (r < 0) return (int)r;
    // Any nonzero number turns the setting on.
    if (v) lim->flags |= BLK_FLAG_IOSTATS_PASSTHROUGH;
    else lim->flags &= ~BLK_FLAG_IOSTATS_PASSTHROUGH;
    return 0;
}

// The file is in KiB and the limit in 512-byte sectors, so 512 is stored as 1024. Writing 0
// removes the user's value and limits_validate returns to its default. Writing 1 to 3 gives 2 to 6
// sectors, which pass here but are refused with -EINVAL when limits_validate finds fewer than 8.
static int queue_max_sectors_store(blk_disk*, const char* page, size_t count, queue_limits_record* lim) {
    unsigned long kb;
    ssize_t r = queue_parse_number(&kb, page, count);
    if (r < 0) return (int)r;
    // Doubled in 64 bits: a value past half the 32-bit range would wrap to
    // a tiny request size; anything that large is simply above the device's.
    u64 sectors = (u64)kb << 1;
    lim->max_user_sectors = sectors > 0xFFFFFFFFull ? 0xFFFFFFFFu : (u32)sectors;
    return 0;
}

static int queue_discard_max_store(blk_disk*, const char* page, size_t count, queue_limits_record* lim) {
    unsigned long v;
    ssize_t r = queue_parse_number(&v, page, count);
    if (r < 0) return (int)r;
    // The byte count must be a multiple of the granularity: with 4096, writing 1048576 is stored
    // as 2048 sectors and 6000 is refused. 0 passes and makes limits_validate switch discards off.
    // A value above the hardware maximum is not an error, as limits_validate takes the smaller of
    // the two.
    if (lim->discard_granularity && v % lim->discard_granularity) return -EINVAL;
    lim->max_user_discard_sectors = (u32)(v >> SECTOR_SHIFT);
    return 0;
}

static int queue_write_zeroes_unmap_max_store(blk_disk*, const char* page, size_t count, queue_limits_record* lim) {
    unsigned long v;
    ssize_t r = queue_parse_number(&v, page, count);
    if (r < 0) return (int)r;
    // In 64 bits: a maximum of 4 GiB or more must not wrap onto a small value.
    if (v && v != ((u64)lim->max_hw_wzeroes_unmap_sectors << SECTOR_SHIFT)) return -EINVAL;
    // Only 0 or the exact hardware maximum gets this far, so the file works as an on/off switch.
    lim->max_user_wzeroes_unmap_sectors = (u32)(v >> SECTOR_SHIFT);
    return 0;
}

static ssize_t queue_write_cache_show(blk_disk* d, char* page) {
    return sysfs_emit(page, blk_queue_write_cache(d->queue) ? "write back\n" : "write through\n");
}
// Only the beginning of the text is compared, so the newline that echo appends does no harm. The
// handler changes just the user's disable flag and leaves BLK_FEAT_WRITE_CACHE alone: "write back"
// lifts the override, it does not give the device a cache.
static int queue_write_cache_store(blk_disk*, const char* page, size_t, queue_limits_record* lim) {
    if (!strncmp(page, "write back", 10))
        lim->flags &= ~BLK_FLAG_WRITE_CACHE_DISABLED;
    else if (!strncmp(page, "write through", 13) || !strncmp(page, "none", 4))
        lim->flags |= BLK_FLAG_WRITE_CACHE_DISABLED;
    else
        return -EINVAL;
    return 0;
}

// ---- other settings ----

static ssize_t queue_read_ahead_kb_show(blk_disk* d, char* page) {
    // Commits change ra_pages under this lock as well. A page counts as 4 KiB, and a disk without
    // a bdi shows 0.
    mutex_guard g(&d->queue->limits_lock);
    return sysfs_emit(page, "%lu\n", d->bdi ? d->bdi->ra_pages * 4 : 0ul);
}
static ssize_t queue_read_ahead_kb_store(blk_disk* d, const char* page, size_t count) {
    unsigned long kb;
    ssize_t r = queue_parse_number(&kb, page, count);
    if (r < 0) return r;
    mutex_guard g(&d->queue->limits_lock);
    // Rounds down to whole pages: 130 becomes 32 pages and reads back as 128. The next successful
    // limits commit raises ra_pages to at least 32 again, so a value below 128 lasts only until
    // then. Without a bdi the write is accepted but changes nothing.
    if (d->bdi) d->bdi->ra_pages = kb / 4;
    return r;
}

static ssize_t queue_nomerges_show(blk_disk* d, char* page) {
    request_queue* q = d->queue;
    // NOMERGES is tested first and shows as 2; NOXMERGES alone shows as 1.
    return sysfs_emit(page, "%u\n", blk_queue_nomerges(q) ? 2u : blk_queue_flag_test(QUEUE_FLAG_NOXMERGES, q) ? 1u : 0u);
}
static ssize_t queue_nomerges_store(blk_disk* d, const char* page, size_t count) {
    unsigned long v;
    ssize_t r = queue_parse_number(&v, page, count);
    if (r < 0) return r;
    request_queue* q = d->queue;
    // Both flags are cleared first, so going from 2 to 1 or to 0 leaves no old flag behind.
    // Nonzero values other than 2 are all treated as 1.
    blk_queue_flag_clear(QUEUE_FLAG_NOMERGES, q);
    blk_queue_flag_clear(QUEUE_FLAG_NOXMERGES, q);
    if (v == 2)
        blk_queue_flag_set(QUEUE_FLAG_NOMERGES, q);
    else if (v)
        blk_queue_flag_set(QUEUE_FLAG_NOXMERGES, q);
    return r;
}

static ssize_t queue_io_poll_show(blk_disk* d, char* page) {
    request_queue* q = d->queue;
    bool poll = q->limits.features & BLK_FEAT_POLL;
    // For a multi-queue disk the feature bit is not enough: the tag set must also have a poll map
    // with at least one queue. nr_maps is checked first so that map[HCTX_TYPE_POLL] is read only
    // when the set has that map.
    if (poll && queue_is_mq(q)) poll = q->tag_set->nr_maps > HCTX_TYPE_POLL && q->tag_set->map[HCTX_TYPE_POLL].nr_queues;
    return sysfs_emit(page, "%u\n", poll ? 1u : 0u);
}
static ssize_t queue_io_poll_store(blk_disk* d, const char* page, size_t count) {
    (void)page;
    // A queue that can poll accepts the write, logs a rate-limited hint and changes nothing; one
    // that cannot poll returns -EINVAL.
    if (!(d->queue->limits.features & BLK_FEAT_POLL)) return -EINVAL;
    pr_info_ratelimited("%s: writes to the poll attribute are ignored.\n", "queue_poll_store");
    pr_info_ratelimited("%s: please use driver specific parameters instead.\n", "queue_poll_store");
    return (ssize_t)count;
}
static ssize_t queue_io_poll_delay_show(blk_disk*, char* page) { return sysfs_emit(page, "%d\n", -1); }
// Writes of any text succeed and are dropped; reading gives -1 regardless.
static ssize_t queue_io_poll_delay_store(blk_disk*, const char*, size_t count) { return (ssize_t)count; }
// A fixed answer fits because limits_validate refuses limits with BLK_FEAT_ZONED set. The zone
// count of 0 below rests on the same rule.
static ssize_t queue_zoned_show(blk_disk*, char* page) { return sysfs_emit(page, "none\n"); }
static ssize_t queue_nr_zones_show(blk_disk*, char* page) { return sysfs_emit(page, "%u\n", 0u); }
// Shared by two table entries, discard_zeroes_data and write_same_max_bytes, which both read as 0.
static ssize_t queue_zero_show(blk_disk*, char* page) { return sysfs_emit(page, "%d\n", 0); }
static ssize_t queue_zoned_qd1_writes_show(blk_disk* d, char* page) {
    return sysfs_emit(page, "%u\n", (unsigned)blk_queue_flag_test(QUEUE_FLAG_ZONED_QD1_WRITES, d->queue));
}
static ssize_t queue_zoned_qd1_writes_store(blk_disk* d, const char* page, size_t count) {
    unsigned long v;
    ssize_t r = queue_parse_number(&v, page, count);
    if (r < 0) return r;
    request_queue* q = d->queue;
    // The flag changes while the queue is both frozen and quiesced; the two are then undone in
    // reverse order.
    blk_mq_freeze_queue_nomemsave(q);
    blk_mq_quiesce_queue(q);
    if (v)
        blk_queue_flag_set(QUEUE_FLAG_ZONED_QD1_WRITES, q);
    else
        blk_queue_flag_clear(QUEUE_FLAG_ZONED_QD1_WRITES, q);
    blk_mq_unquiesce_queue(q);
    blk_mq_unfreeze_queue_nomemrestore(q);
    return r;
}

// ---- the multi-queue group ----

static ssize_t queue_requests_show(blk_disk* d, char* page) {
    // queue_requests_store changes the count under elevator_lock, so it is read under the same
    // lock.
    mutex_guard g(&d->queue->elevator_lock);
    return sysfs_emit(page, "%lu\n", d->queue->nr_requests);
}
// Resizes the request pool in a fixed order: take update_nr_hwq_lock, check the number, allocate
// larger tag maps if needed, freeze, swap under elevator_lock, unfreeze, then free the old maps.
// q->tag_set is used without a check because this file is created for multi-queue disks only.
static ssize_t queue_requests_store(blk_disk* d, const char* page, size_t count) {
    unsigned long nr;
    ssize_t r = queue_parse_number(&nr, page, count);
    if (r < 0) return r;
    request_queue* q = d->queue;
    blk_tag_set* set = q->tag_set;
    // A busy lock gives -EBUSY at once instead of waiting. From here on each return has to release
    // it.
    if (!down_write_trylock(&set->update_nr_hwq_lock)) return -EBUSY;
    if (nr == q->nr_requests) {
        up_write(&set->update_nr_hwq_lock);
        return r;
    }
    // Small values are raised, not refused: writing 1 asks for 4. The raised number must still
    // pass the checks below.
    if (nr < 4) nr = 4;
    // The count must exceed the reserved tags, or none would be left for ordinary requests. The
    // ceiling is 2048 with a scheduler and the tag set's own depth without one: at a queue_depth
    // of 64, writing 128 works only while a scheduler is attached.
    if (nr <= set->reserved_tags || (q->elv && nr > 2048) || (!q->elv && nr > set->queue_depth)) {
        up_write(&set->update_nr_hwq_lock);
        return -EINVAL;
    }
    sched_tag_maps* et = nullptr;
    // New maps are needed only to grow past what the scheduler's present maps hold; a smaller
    // count reuses them, and shared tags have no maps to replace here. Allocating before the
    // freeze means a failure returns -ENOMEM with the queue still running and unchanged.
    if (q->elv && !blk_mq_is_shared_tags(set->flags) && q->elv->et && nr > q->elv->et->nr_requests) {
        et = blk_mq_sched_tags_create(set, q->nr_hw_queues, (unsigned)nr);
        if (!et) {
            up_write(&set->update_nr_hwq_lock);
            return -ENOMEM;
        }
    }
    blk_mq_freeze_queue_nomemsave(q);
    sched_tag_maps* old;
    {
        // The inner block drops elevator_lock before the queue is unfrozen.
        mutex_guard g(&q->elevator_lock);
        old = blk_mq_change_request_count(q, et, (unsigned)nr);
    }
    blk_mq_unfreeze_queue_nomemrestore(q);
    // The replaced maps, if there are any, are freed once the queue runs again but still under
    // update_nr_hwq_lock.
    if (old) blk_mq_sched_tags_free(old, set);
    up_write(&set->update_nr_hwq_lock);
    return r;
}

static ssize_t queue_async_depth_show(blk_disk* d, char* page) {
    mutex_guard g(&d->queue->elevator_lock);
    return sysfs_emit(page, "%lu\n", (unsigned long)d->queue->async_depth);
}
static ssize_t queue_async_depth_store(blk_disk* d, const char* page, size_t count) {
    unsigned long v;
    ssize_t r = queue_parse_number(&v, page, count);
    if (r < 0) return r;
    request_queue* q = d->queue;
    // A depth of 0 is refused rather than raised.
    if (!queue_is_mq(q) || !v) return -EINVAL;
    int ret = 0;
    blk_mq_freeze_queue_nomemsave(q);
    {
        mutex_guard g(&q->elevator_lock);
        // Whether a scheduler is attached is tested under elevator_lock, after the freeze. The
        // error is therefore kept in ret instead of returned at once, so the lock and the freeze
        // are still undone.
        if (q->elv) {
            // Capped at the request count: with nr_requests at 256, writing 1000 stores 256 and
            // still reports success. The scheduler is told only if it has a depth_changed hook.
            q->async_depth = (unsigned)min(v, q->nr_requests);
            if (q->elv->type->ops.depth_changed) q->elv->type->ops.depth_changed(q);
        } else {
            ret = -EINVAL;
        }
    }
    blk_mq_unfreeze_queue_nomemrestore(q);
    return ret ? ret : r;
}

static ssize_t queue_rq_affinity_show(blk_disk* d, char* page) {
    request_queue* q = d->queue;
    // Packs two flags into one number: SAME_COMP alone gives 1 << 0 = 1, both give 1 << 1 = 2, and
    // without SAME_COMP the result is 0 whatever SAME_FORCE says.
    unsigned long v = (unsigned long)blk_queue_flag_test(QUEUE_FLAG_SAME_COMP, q)
                      << (unsigned)blk_queue_flag_test(QUEUE_FLAG_SAME_FORCE, q);
    return sysfs_emit(page, "%lu\n", v);
}
// The table gives this file mode 0644, yet each write fails with -EINVAL; the setting can only be
// read here.
static ssize_t queue_rq_affinity_store(blk_disk*, const char*, size_t) { return -EINVAL; }

static ssize_t queue_io_timeout_show(blk_disk* d, char* page) {
    // rq_timeout is held in jiffies while the file speaks milliseconds, so a value may read back
    // slightly different from what was written.
    return sysfs_emit(page, "%u\n", jiffies_to_msecs(d->queue->rq_timeout));
}
static ssize_t queue_io_timeout_store(blk_disk* d, const char* page, size_t count) {
    unsigned int v;
    // Zero is refused along with text that is not a decimal unsigned int.
    if (kstrtouint(page, 10, &v) || !v) return -EINVAL;
    blk_queue_rq_timeout(d->queue, (unsigned)msecs_to_jiffies(v));
    return (ssize_t)count;
}

static ssize_t queue_scheduler_show(blk_disk* d, char* page) { return scheduler_attr_show(d, page); }
static ssize_t queue_scheduler_store(blk_disk* d, const char* page, size_t count) {
    return scheduler_attr_store(d, page, count);
}

// ---- the tables ----

#define QA_RO(n, fn) {{n, 0444}, queue_##fn##_show, nullptr, nullptr, nullptr}
// The initializers are positional and must follow the field order of queue_attr_entry: show,
// show_limit, store, store_limit. This form fills store, so the handler has the whole write to
// itself.
#define QA_RW(n, fn) {{n, 0644}, queue_##fn##_show, nullptr, queue_##fn##_store, nullptr}
// Fills store_limit instead, so the handler receives a limits copy and queue_sysfs_store does the
// locking, validation and commit. A handler that only changes a limits field belongs here.
#define QA_LIM_RW(n, fn) {{n, 0644}, queue_##fn##_show, nullptr, nullptr, queue_##fn##_store}

// Files created for every disk, so handlers here must cope with queues that are not multi-queue,
// as queue_io_poll_show does. hw_sector_size and logical_block_size are two names for one value.
static queue_attr_entry queue_attrs[] = {
    QA_RO("max_segments", max_segments),
    QA_RO("max_discard_segments", max_discard_segments),
    QA_RO("max_integrity_segments", max_integrity_segments),
    QA_RO("max_segment_size", max_segment_size),
    QA_RO("max_write_streams", max_write_streams),
    QA_RO("write_stream_granularity", write_stream_granularity),
    QA_RO("hw_sector_size", logical_block_size),
    QA_RO("logical_block_size", logical_block_size),
    QA_RO("physical_block_size", physical_block_size),
    QA_RO("chunk_sectors", chunk_sectors),
    QA_RO("minimum_io_size", io_min),
    QA_RO("optimal_io_size", io_opt),
    QA_RO("discard_granularity", discard_granularity),
    QA_RO("atomic_write_unit_min_bytes", atomic_write_unit_min),
    QA_RO("atomic_write_unit_max_bytes", atomic_write_unit_max),
    QA_RO("zone_write_granularity", zone_write_granularity),
    QA_RO("max_open_zones", max_open_zones),
    QA_RO("max_active_zones", max_active_zones),
    QA_RO("virt_boundary_mask", virt_boundary_mask),
    QA_RO("dma_alignment", dma_alignment),
    QA_LIM_RW("discard_max_bytes", discard_max),
    QA_RO("discard_max_hw_bytes", discard_max_hw),
    QA_RO("atomic_write_max_bytes", atomic_write_max),
    QA_RO("atomic_write_boundary_bytes", atomic_write_boundary),
    QA_RO("write_zeroes_max_bytes", write_zeroes_max),
    QA_RO("write_zeroes_unmap_max_hw_bytes", write_zeroes_unmap_max_hw),
    QA_LIM_RW("write_zeroes_unmap_max_bytes", write_zeroes_unmap_max),
    QA_RO("zone_append_max_bytes", zone_append_max),
    QA_RO("max_hw_sectors_kb", max_hw_sectors),
    QA_LIM_RW("max_sectors_kb", max_sectors),
    QA_LIM_RW("rotational", rotational),
    QA_LIM_RW("add_random", add_random),
    QA_LIM_RW("iostats", iostats),
    QA_LIM_RW("stable_writes", stable_writes),
    QA_LIM_RW("iostats_passthrough", iostats_passthrough),
    QA_RO("fua", fua),
    QA_RO("dax", dax),
    QA_LIM_RW("write_cache", write_cache),
    QA_RW("read_ahead_kb", read_ahead_kb),
    QA_RW("nomerges", nomerges),
    QA_RW("io_poll", io_poll),
    QA_RW("io_poll_delay", io_poll_delay),
    QA_RO("zoned", zoned),
    QA_RO("nr_zones", nr_zones),
    {{"discard_zeroes_data", 0444}, queue_zero_show, nullptr, nullptr, nullptr},
    {{"write_same_max_bytes", 0444}, queue_zero_show, nullptr, nullptr, nullptr},
    QA_RW("zoned_qd1_writes", zoned_qd1_writes),
};

// Added only when queue_is_mq holds, which is why these handlers may use tag_set and mq_ops
// without testing for them.
static queue_attr_entry queue_mq_attrs[] = {
    QA_RW("scheduler", scheduler),
    QA_RW("nr_requests", requests),
    QA_RW("async_depth", async_depth),
    QA_RW("rq_affinity", rq_affinity),
    QA_RW("io_timeout", io_timeout),
};

// Consulted once, when the files are created, so a later change to the queue neither adds nor
// removes a file.
static bool queue_attr_hidden(blk_disk* d, const queue_attr_entry* e) {
    const char* n = e->attr.name;
    if (!strcmp(n, "max_open_zones") || !strcmp(n, "max_active_zones") || !strcmp(n, "zoned_qd1_writes")) return true;
    // The name is compared first, so mq_ops is read only for io_timeout, an entry of the
    // multi-queue table. Without a timeout hook in the driver there is no such file.
    if (!strcmp(n, "io_timeout") && !d->queue->mq_ops->timeout) return true;
    return false;
}

static ssize_t queue_sysfs_show(kobject* kobj, sysfs_attribute* attr, char* page) {
    // sysfs passes back pointers to the embedded attr and queue_kobj members. The cast to
    // queue_attr_entry holds because files of this kobject type are created only from the two
    // tables above.
    auto* e = container_of(attr, queue_attr_entry, attr);
    blk_disk* d = container_of(kobj, blk_disk, queue_kobj);
    if (e->show_limit) {
        mutex_guard g(&d->queue->limits_lock);
        return e->show_limit(d, page);
    }
    if (e->show) return e->show(d, page);
    return -EIO;
}

static ssize_t queue_sysfs_store(kobject* kobj, sysfs_attribute* attr, const char* page, size_t count) {
    auto* e = container_of(attr, queue_attr_entry, attr);
    blk_disk* d = container_of(kobj, blk_disk, queue_kobj);
    request_queue* q = d->queue;
    if (e->store_limit) {
        // The update starts with limits_lock held and works on a local copy, so a refused value
        // never reaches q->limits.
        queue_limits_record lim = queue_limits_open_update(q);
        int err = e->store_limit(d, page, count, &lim);
        if (err) {
            // The commit is what normally releases limits_lock; when the handler fails there is no
            // commit, so the lock is released here.
            mutex_unlock(&q->limits_lock);
            return err;
        }
        // Freezes the queue around validation and installation, and unlocks whether or not
        // validation succeeds. A value the handler accepted can still come back as -EINVAL from
        // here.
        err = queue_limits_commit_update_frozen(q, &lim);
        return err ? err : (ssize_t)count;
    }
    if (e->store) return e->store(d, page, count);
    return -EIO;
}

static const sysfs_ops queue_sysfs_ops = {queue_sysfs_show, queue_sysfs_store};
// queue_kobj is a member of blk_disk, not an allocation of its own, so dropping its last reference
// has nothing to free.
static void queue_kobj_release(kobject*) {}
static const kobj_type queue_ktype = {queue_kobj_release, &queue_sysfs_ops, nullptr, nullptr, nullptr, nullptr};

// Stops at the first failure and leaves the files already made; queue_sysfs_register then deletes
// the whole directory.
static int queue_add_files(blk_disk* d, queue_attr_entry* table, size_t n) {
    for (size_t i = 0; i < n; i++) {
        if (queue_attr_hidden(d, &table[i])) continue;
        int err = sysfs_create_file(&d->queue_kobj, &table[i].attr);
        if (err) return err;
    }
    return 0;
}

// Builds the directory first and marks the queue registered only when the files, the mq directory
// and the range entries all exist. A failure before that point returns the error with the
// directory deleted again.
int queue_sysfs_register(blk_disk* disk) {
    request_queue* q = disk->queue;
    kobject_init(&disk->queue_kobj, &queue_ktype);
    int ret = kobject_add(&disk->queue_kobj, &disk_to_dev(disk)->kobj, "%s", "queue");
    if (ret) return ret;
    ret = queue_add_files(disk, queue_attrs, ARRAY_SIZE(queue_attrs));
    // Each step runs only if the ones before it succeeded, so ret holds the first error and one
    // cleanup block serves all three.
    if (!ret && queue_is_mq(q)) ret = queue_add_files(disk, queue_mq_attrs, ARRAY_SIZE(queue_mq_attrs));
    if (!ret && queue_is_mq(q)) ret = mq_sysfs_add_disk(disk);
    if (ret) {
        kobject_del(&disk->queue_kobj);
        return ret;
    }
    {
        // Held from the range entries to the scheduler's registration, so code that takes
        // sysfs_lock sees either none of this or all of it.
        mutex_guard g(&q->sysfs_lock);
        ret = disk_ia_ranges_register(disk);
        if (ret) {
            // The mq directory was added by now, so it has to be removed before its parent.
            if (queue_is_mq(q)) mq_sysfs_remove_disk(disk);
            kobject_del(&disk->queue_kobj);
            return ret;
        }
        // Runs before the registered flag is set. The chosen scheduler is registered further down,
        // after the uevent for the queue directory has gone out.
        if (queue_is_mq(q)) elevator_choose_default(q);
        blk_queue_flag_set(QUEUE_FLAG_REGISTERED, q);
        kobject_uevent(&disk->queue_kobj, KOBJ_ADD);
        // The queue may have ended up without a scheduler, and then there is nothing to register.
        if (q->elv) {
            elv_register_queue(q, true);
        }
    }
    blk_queue_flag_set(QUEUE_FLAG_INIT_DONE, q);
    // The usage counter goes to per-CPU counting only once setup has succeeded; the error returns
    // above leave it in its former mode.
    percpu_ref_return_to_percpu(&q->q_usage_counter);
    return 0;
}

void queue_sysfs_unregister(blk_disk* disk) {
    request_queue* q = disk->queue;
    if (WARN_ON(!q)) return;
    // Makes a second call, or a call for a disk whose registration failed, return without touching
    // anything.
    if (!blk_queue_flag_test(QUEUE_FLAG_REGISTERED, q)) return;
    {
        mutex_guard g(&q->sysfs_lock);
        // Cleared before anything is taken down, so code that tests the flag under sysfs_lock
        // stops treating the queue as registered while the removal runs.
        blk_queue_flag_clear(QUEUE_FLAG_REGISTERED, q);
    }
    // sysfs_lock is dropped around this call and taken again for the range entries.
    if (queue_is_mq(q)) mq_sysfs_remove_disk(disk);
    {
        mutex_guard g(&q->sysfs_lock);
        disk_ia_ranges_unregister(disk);
    }
    // Sent while the directory still exists, because the event carries the object's path.
    kobject_uevent(&disk->queue_kobj, KOBJ_REMOVE);
    // The scheduler is detached before its parent directory goes away.
    if (queue_is_mq(q)) elevator_set_none(q);
    kobject_del(&disk->queue_kobj);
}
