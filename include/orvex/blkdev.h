// The block layer: queue limits, request queues, disks, block devices,
// plugs and the calls that submit I/O and open devices.
#pragma once

#include <orvex/atomic.h>
#include <orvex/bio.h>
#include <orvex/block_early.h>
#include <orvex/device.h>
#include <orvex/kobject.h>
#include <orvex/list.h>
#include <orvex/mutex.h>
#include <orvex/percpu-refcount.h>
#include <orvex/rcupdate.h>
#include <orvex/spinlock.h>
#include <orvex/timer.h>
#include <orvex/types.h>
#include <orvex/user_ptr.h>
#include <orvex/wait.h>
#include <orvex/workqueue.h>
#include <orvex/xarray.h>

// Declared ahead of their definitions because the structures below point at one another: a disk
// points at its queue and at part0, and both the queue and the block device point back at the
// disk.
struct bdev;
struct blk_disk;
struct blk_request;
struct blk_tag_set;
struct blk_mq_ops_table;
struct blk_mq_swq;
struct hctx;
struct elevator;
struct file;
struct inode;
struct seq_file;
struct super_block;
struct backing_dev_info;
struct task_struct;
struct task_io_ctx;
struct queue_qos_policy;
struct badblocks;
struct io_comp_batch;
struct blk_queue_stats;
struct blk_mq_mq_kobj;
struct disk_ia_ranges;
struct flush_queue_record;

// ---- queue limits ----

#define BLK_FEAT_WRITE_CACHE 0x1u
// Feature bits are masks that may be ORed together in limits.features. They live apart from the
// BLK_FLAG_* word, where the same numeric values mean different things, so a mask must be tested
// against its own word.
#define BLK_FEAT_FUA 0x2u
#define BLK_FEAT_ROTATIONAL 0x4u
#define BLK_FEAT_ADD_RANDOM 0x8u
#define BLK_FEAT_IO_STAT 0x10u
#define BLK_FEAT_STABLE_WRITES 0x20u
#define BLK_FEAT_SYNCHRONOUS 0x40u
#define BLK_FEAT_NOWAIT 0x80u
#define BLK_FEAT_DAX 0x100u
#define BLK_FEAT_POLL 0x200u
#define BLK_FEAT_ZONED 0x400u
#define BLK_FEAT_ATOMIC_WRITES 0x4000u

// Overrides BLK_FEAT_WRITE_CACHE without clearing it. The feature bit still records that the cache
// was declared, while blk_queue_write_cache reports false as long as this flag is set.
#define BLK_FLAG_WRITE_CACHE_DISABLED 0x1u
#define BLK_FLAG_MISALIGNED 0x2u
#define BLK_FLAG_IOSTATS_PASSTHROUGH 0x4u

// The queue embeds this record by value and queue_limits_open_update returns a copy of it, so an
// update edits a private record and leaves the live one alone. A pointer added here would be
// shared between the copy and the queue.
struct queue_limits_record {
    u32 features;
    u32 flags;
    u32 seg_boundary_mask;
    u32 virt_boundary_mask;
    // queue_max_hw_sectors returns this field and not max_sectors. The hardware, device, user and
    // effective limits are stored separately, so writing one does not by itself change the others.
    u32 max_hw_sectors;
    u32 max_dev_sectors;
    u32 chunk_sectors;
    u32 max_sectors;
    u32 max_user_sectors;
    u32 max_segment_size;
    u32 min_segment_size;  // the fast-path segment size
    u32 physical_block_size;
    u32 logical_block_size;
    u32 alignment_offset;
    u32 io_min;
    u32 io_opt;
    // bdev_max_discard_sectors reads this value, not the hardware or user one beside it, so a
    // change made only to those two is not seen by its callers.
    u32 max_discard_sectors;
    u32 max_hw_discard_sectors;
    u32 max_user_discard_sectors;
    u32 max_secure_erase_sectors;
    u32 max_write_zeroes_sectors;
    u32 max_wzeroes_unmap_sectors;
    u32 max_hw_wzeroes_unmap_sectors;
    u32 max_user_wzeroes_unmap_sectors;
    u32 max_hw_zone_append_sectors;
    u32 max_zone_append_sectors;
    u32 discard_granularity;
    u32 discard_alignment;
    u32 zone_write_granularity;
    u32 atomic_write_hw_max;
    u32 atomic_write_max_sectors;
    u32 atomic_write_hw_boundary;
    u32 atomic_write_boundary_sectors;
    u32 atomic_write_hw_unit_min;
    u32 atomic_write_unit_min;
    u32 atomic_write_hw_unit_max;
    u32 atomic_write_unit_max;
    // Sixteen bits wide, as are the three counts after it: a driver value above 65535 is cut off
    // on assignment, for example 65536 becomes 0. queue_max_segments widens the result to unsigned
    // int.
    u16 max_segments;
    u16 max_integrity_segments;
    u16 max_discard_segments;
    u16 max_write_streams;
    u32 write_stream_granularity;
    u32 max_open_zones;
    u32 max_active_zones;
    u32 dma_alignment;
    u32 dma_pad_mask;
    struct {
        u8 flags;
        u8 csum_type;
        u8 tuple_size;
        u8 pi_offset;
        u8 interval_exp;
        u8 tag_size;
    } integrity;
};

void limits_set_user_defaults(queue_limits_record* lim);
// Takes a writable record and returns a status, so callers should check the result and go on with
// the record as it stands after the call, not with a copy taken before it.
int limits_validate(queue_limits_record* lim);
void limits_apply_readahead(backing_dev_info* bdi, const queue_limits_record* lim);
int limits_alignment_at(const queue_limits_record* lim, sector_t sector);
int limits_discard_alignment_at(const queue_limits_record* lim, sector_t sector);

// ---- request queues ----

// Bits of the queue flag word.
enum {
    // These are bit numbers, not masks: QUEUE_FLAG_QUIESCED is 9 and stands for mask 0x200. They
    // go to the blk_queue_flag_* functions as they are; ORing them together gives a wrong bit. The
    // numbers 3, 10 and 16 are not assigned here.
    QUEUE_FLAG_DYING = 0,
    QUEUE_FLAG_NOMERGES = 1,
    QUEUE_FLAG_SAME_COMP = 2,
    QUEUE_FLAG_NOXMERGES = 4,
    QUEUE_FLAG_SAME_FORCE = 5,
    QUEUE_FLAG_INIT_DONE = 6,
    QUEUE_FLAG_STATS = 7,
    QUEUE_FLAG_REGISTERED = 8,
    QUEUE_FLAG_QUIESCED = 9,
    QUEUE_FLAG_HCTX_ACTIVE = 11,
    QUEUE_FLAG_SQ_SCHED = 12,
    QUEUE_FLAG_DISABLE_WBT_DEF = 13,
    QUEUE_FLAG_NO_ELV_SWITCH = 14,
    QUEUE_FLAG_QOS_ENABLED = 15,
    QUEUE_FLAG_ZONED_QD1_WRITES = 17,
};

#define BLK_MAX_TIMEOUT 5000ul
#define BLKDEV_DEFAULT_RQ 128u

// Two separate counts cover a queue: refs is a plain reference count, while q_usage_counter is a
// per-CPU reference. Holding one does not stand in for the other.
struct request_queue {
    // Multi-queue half.
    elevator* elv;
    // Null marks a queue that is not multi-queue; queue_is_mq tests nothing else, so this pointer
    // must be set before code that branches on that test runs.
    const blk_mq_ops_table* mq_ops;
    blk_mq_swq* queue_ctx;  // per-CPU software queues (one CPU)
    // Read without a lock through blk_queue_flag_test. Several unrelated flags share the word, so
    // changes should go through blk_queue_flag_set and blk_queue_flag_clear and not through a
    // plain assignment, which could drop another CPU's bit.
    unsigned long queue_flags;
    unsigned int rq_timeout;
    unsigned int queue_depth;
    refcount_t refs;
    unsigned int nr_hw_queues;
    hctx** queue_hw_ctx;
    unsigned int hctx_slots;
    percpu_ref q_usage_counter;
    // A count, kept beside the single bit QUEUE_FLAG_QUIESCED. blk_queue_quiesced looks at the bit
    // alone, so the two have to be changed together.
    int quiesce_depth;
    blk_disk* disk;
    blk_mq_mq_kobj* mq_kobj;
    // The inline getters read these fields without taking limits_lock, so a caller of several
    // getters may see values from before and after an update.
    queue_limits_record limits;
    atomic_t pm_only;
    blk_queue_stats* stats;
    queue_qos_policy* rq_qos;
    mutex rq_qos_mutex;
    int id;
    unsigned long nr_requests;
    unsigned int async_depth;
    wheel_timer timeout;
    work_item timeout_work;
    atomic_t nr_active_requests_shared_tags;
    struct sched_tag_maps* sched_shared_tags;
    list_head icq_list;
    int node;
    spinlock_t queue_lock;
    spinlock_t requeue_lock;
    list_head requeue_list;
    delayed_work_item requeue_work;
    list_head flush_list;
    list_head unused_hctx_list;
    spinlock_t unused_hctx_lock;
    mutex sysfs_lock;
    // Taken by queue_limits_open_update and still held when that returns, so it covers the whole
    // span from copying the limits to ending the update.
    mutex limits_lock;
    mutex elevator_lock;
    mutex debugfs_mutex;
    int mq_freeze_depth;
    mutex mq_freeze_lock;
    rcu_head rcu_head;
    waitqueue_head mq_freeze_wq;
    blk_tag_set* tag_set;
    list_head tag_set_list;
    void* queuedata;
    blk_request* last_merge;  // the last request a bio was merged into
};

// Shifts the wanted bit down to position 0. With queue_flags 0x240, flag 6 gives 9 & 1, which is
// true, and flag 7 gives 4 & 1, which is false. The word is loaded once, and the answer may be out
// of date as soon as it is returned. The flag must be smaller than the width of unsigned long.
static inline bool blk_queue_flag_test(unsigned int flag, const request_queue* q) {
    return (READ_ONCE(q->queue_flags) >> flag) & 1;
}
void blk_queue_flag_set(unsigned int flag, request_queue* q);
void blk_queue_flag_clear(unsigned int flag, request_queue* q);
bool blk_queue_flag_test_and_set(unsigned int flag, request_queue* q);
static inline bool queue_is_mq(const request_queue* q) { return q->mq_ops != nullptr; }
static inline bool blk_queue_dying(const request_queue* q) { return blk_queue_flag_test(QUEUE_FLAG_DYING, q); }
static inline bool blk_queue_quiesced(const request_queue* q) { return blk_queue_flag_test(QUEUE_FLAG_QUIESCED, q); }
static inline bool blk_queue_nomerges(const request_queue* q) { return blk_queue_flag_test(QUEUE_FLAG_NOMERGES, q); }
// Needs the feature present and the disabling flag absent. With features 0x3 and flags 0x1 this
// returns false, while blk_queue_fua still returns true, because that one does not look at the
// disabling flag.
static inline bool blk_queue_write_cache(const request_queue* q) {
    return (q->limits.features & BLK_FEAT_WRITE_CACHE) && !(q->limits.flags & BLK_FLAG_WRITE_CACHE_DISABLED);
}
// The masked value is 0x2 or 0; the conversion to bool turns it into true or false, so the return
// type must not be narrowed to a one-bit integer.
static inline bool blk_queue_fua(const request_queue* q) { return q->limits.features & BLK_FEAT_FUA; }
static inline unsigned int queue_logical_block_size(const request_queue* q) { return q->limits.logical_block_size; }
static inline unsigned int queue_max_hw_sectors(const request_queue* q) { return q->limits.max_hw_sectors; }
static inline unsigned int queue_max_segments(const request_queue* q) { return q->limits.max_segments; }

request_queue* request_queue_create(queue_limits_record* lim, int node);
bool blk_get_queue(request_queue* q);
void blk_put_queue(request_queue* q);
// Returns a status, unlike queue_usage_exit, so the exit belongs only on paths where entering
// succeeded. The flags are the BLK_MQ_REQ_* masks below.
int queue_usage_enter(request_queue* q, unsigned int flags);
void queue_usage_exit(request_queue* q);
bool queue_usage_try_enter(request_queue* q, bool pm);
int queue_usage_enter_for_bio(request_queue* q, bio* b);
void queue_begin_drain(request_queue* q);
void queue_pm_only_get(request_queue* q);
void queue_pm_only_put(request_queue* q);
void queue_timeout_sync(request_queue* q);
void blk_queue_rq_timeout(request_queue* q, unsigned int timeout);
void queue_set_depth(request_queue* q, unsigned int depth);
// Masks that can be combined, unlike the QUEUE_FLAG_* bit numbers: NOWAIT with PM is 0x5.
#define BLK_MQ_REQ_NOWAIT 0x1u
#define BLK_MQ_REQ_RESERVED 0x2u
#define BLK_MQ_REQ_PM 0x4u

// Returns with limits_lock held, so a second updater waits here instead of copying the old limits
// and later overwriting the first one's changes. The result is a copy made under the lock; edits
// to it reach the queue only through a commit call. The caller must end the update on error paths
// too, and must not open a second one on the same queue meanwhile.
static inline queue_limits_record queue_limits_open_update(request_queue* q) {
    mutex_lock(&q->limits_lock);
    return q->limits;
}
int queue_limits_commit_update(request_queue* q, queue_limits_record* lim);
int queue_limits_commit_update_frozen(request_queue* q, queue_limits_record* lim);

void blk_queue_freeze_begin(request_queue* q);
void blk_queue_freeze_wait(request_queue* q);
void blk_mq_freeze_queue_nomemsave(request_queue* q);
void blk_mq_unfreeze_queue_nomemrestore(request_queue* q);
void blk_mq_unfreeze_core(request_queue* q, bool force_atomic);

extern workqueue_struct* kblockd_workqueue;
bool kblockd_queue_work(work_item* work);
bool kblockd_queue_delayed_work(int cpu, delayed_work_item* dwork, unsigned long delay);

// ---- block devices ----

// Per-device I/O statistics, by group (0 read, 1 write, 2 discard, 3 flush).
enum { STAT_READ, STAT_WRITE, STAT_DISCARD, STAT_FLUSH, NR_STAT_GROUPS };
// The four arrays share the STAT_* index, so slot 1 of each is about writes. The unsigned 32-bit
// counters wrap to 0 after 4294967295; the difference of two samples stays right under unsigned
// arithmetic if fewer than 2^32 units passed between them.
struct disk_stats {
    u64 nsecs[NR_STAT_GROUPS];
    u32 sectors[NR_STAT_GROUPS];
    u32 ios[NR_STAT_GROUPS];
    u32 merges[NR_STAT_GROUPS];
    u32 io_ticks;
    // Has two slots, not NR_STAT_GROUPS: indexing it with STAT_DISCARD or STAT_FLUSH would run
    // past the end of the array. The entries are signed, unlike the counters above.
    int in_flight[2];
};

// What the block layer asks of a device's holder (a mounted file system);
// each operation is entered with the holder lock held and releases it.
struct bdev_holder_ops {
    // An implementation has to release the holder lock on each return path, including early and
    // failing ones, because the caller does not drop it afterwards.
    void (*mark_dead)(bdev* bd, bool surprise);
    void (*sync)(bdev* bd);
    int (*freeze)(bdev* bd);
    int (*thaw)(bdev* bd);
};

// Mask for the low eight bits of bd_flags, which hold the partition number; the flags start at bit
// 8. A value of 0x302 is partition 2 with BD_READ_ONLY and BD_WRITE_HOLDER set.
#define BD_PARTNO 0xffu
#define BD_READ_ONLY 0x100u
#define BD_WRITE_HOLDER 0x200u
#define BD_HAS_SUBMIT_BIO 0x400u
#define BD_RO_WARNED 0x800u
#define BD_EXT_MINOR 0x1000u  // the device number comes from the extended range
// Writes sent to the device since its volatile cache was last flushed.
#define BD_UNFLUSHED 0x2000u

// Stands for a whole disk or for one partition of it; partition number 0 marks the whole disk.
// Both kinds reach their limits through bd_queue.
struct bdev {
    sector_t bd_start_sect;
    sector_t bd_nr_sectors;
    blk_disk* bd_disk;
    request_queue* bd_queue;
    disk_stats* bd_stats;
    unsigned long bd_stamp;
    // The number and the flags share one word, so a change must be an atomic read-modify-write, as
    // in bdev_mark_unflushed. A plain store could lose a flag set at the same moment on another
    // CPU.
    unsigned long bd_flags;  // partition number in the low byte, BD_*
    u32 bd_dev;
    void* bd_mapping;
    atomic_t bd_openers;
    void* bd_claiming;
    void* bd_holder;
    // Calls through this table begin with bd_holder_lock held, as described at bdev_holder_ops,
    // and the operation gives the lock back.
    const bdev_holder_ops* bd_holder_ops;
    mutex bd_holder_lock;
    int bd_holders;
    kobject* bd_holder_dir;
    int bd_fsfreeze_count;
    mutex bd_fsfreeze_mutex;
    void* bd_meta_info;
    int bd_writers;
    // Embedded by value, not pointed to: dev_to_disk subtracts this member's offset to get back to
    // the enclosing bdev. The device therefore shares the memory and lifetime of the bdev.
    device bd_device;
};

// A partition's name and UUID text.
struct part_meta_info {
    // Room for the 36 characters of a UUID in text form, hyphens included, and the terminating
    // zero.
    char uuid[37];
    char volname[64];
};
// 37 + 64 = 101: arrays of char need no padding, so the size is the plain sum. The build stops if
// a field is added or resized without updating this number.
static_assert(sizeof(part_meta_info) == 101);

// An atomic OR, so marking the device from several CPUs at once keeps the partition number and the
// other flags intact. Setting a bit that is already set changes nothing.
static inline void bdev_mark_unflushed(bdev* bd) { __atomic_fetch_or(&bd->bd_flags, BD_UNFLUSHED, __ATOMIC_SEQ_CST); }
static inline u8 bdev_partno(const bdev* bd) { return bd->bd_flags & BD_PARTNO; }
static inline bool bdev_is_partition(const bdev* bd) { return bdev_partno(bd) != 0; }
// Loads the size once, so the caller works with one value even if the size is being changed. Two
// calls may return different sizes; keep the result in a local when checking a range.
static inline sector_t bdev_nr_sectors(const bdev* bd) { return READ_ONCE(bd->bd_nr_sectors); }
static inline request_queue* bdev_get_queue(const bdev* bd) { return bd->bd_queue; }
// Read from the queue's limits, so block devices on the same queue report the same size. bd_queue
// is followed without a null check, here and in the getters below.
static inline unsigned int bdev_logical_block_size(const bdev* bd) { return bd->bd_queue->limits.logical_block_size; }
static inline unsigned int bdev_max_discard_sectors(const bdev* bd) { return bd->bd_queue->limits.max_discard_sectors; }
static inline unsigned int bdev_write_zeroes_sectors(const bdev* bd) {
    return bd->bd_queue->limits.max_write_zeroes_sectors;
}
static inline unsigned int bdev_discard_granularity(const bdev* bd) {
    return bd->bd_queue->limits.discard_granularity;
}
bool bdev_read_only(const bdev* bd);
static inline bool bdev_is_read_only(const bdev* bd) { return bdev_read_only(bd); }
int bdev_alignment_of(const bdev* bd);
int bdev_discard_alignment_of(const bdev* bd);

// Open modes.
#define BLK_OPEN_READ 0x1u
// Modes are masks and can be combined: an exclusive open for reading and writing is 0x7.
#define BLK_OPEN_WRITE 0x2u
#define BLK_OPEN_EXCL 0x4u
#define BLK_OPEN_NDELAY 0x8u
#define BLK_OPEN_WRITE_IOCTL 0x10u
#define BLK_OPEN_RESTRICT_WRITES 0x20u
#define BLK_OPEN_STRICT_SCAN 0x40u

file* bdev_open_file_by_devnum(u32 dev, unsigned mode, void* holder, const bdev_holder_ops* hops);
bdev* file_bdev(file* f);
void bdev_fput(file* f);
int lookup_bdev(const char* pathname, u32* dev);
void invalidate_bdev(bdev* bd);
// Pages cached by all block devices (the memory totals' buffers).
unsigned long bdev_cache_pages();
int bdev_thaw(bdev* bd);
int sb_set_blocksize(super_block* sb, int size);
// At least the device's logical block size.
int sb_min_blocksize(super_block* sb, int size);

// I/O accounting of bios and requests on a device.
void bdev_busy_time_update(bdev* bd, unsigned long now, bool end);
// The value returned is the start stamp to hand to bdev_io_acct_end. Pass the same op to both
// calls, so that the start and the end are counted for the same kind of I/O; the sector count is
// given only at the end.
unsigned long bdev_io_acct_begin(bdev* bd, u32 op, unsigned long start);
void bdev_io_acct_end(bdev* bd, u32 op, unsigned int sectors, unsigned long start);
unsigned long bio_start_io_acct(bio* b);
// Takes the device explicitly, because a bio that was redirected no longer names the device on
// which its accounting began. Pass that first device as orig.
void bio_end_io_acct_remapped(bio* b, unsigned long start, bdev* orig);

// ---- disks ----

struct disk_geometry {
    // Heads and sectors stop at 255 and cylinders at 65535, so a driver that computes a geometry
    // for a large disk must clamp its results before storing them here.
    u8 heads;
    u8 sectors;
    u16 cylinders;
    unsigned long start;
};

// Persistent reservations of a disk, offered to user space through the
// block layer's reservation ioctls.  Types in the block layer's numbering:
// 1 write exclusive, 2 exclusive access, 3 write exclusive (registrants
// only), 4 exclusive access (registrants only), 5 write exclusive (all
// registrants), 6 exclusive access (all registrants).
enum blk_pr_type : u32 {
    BLK_PR_WRITE_EXCLUSIVE = 1,
    BLK_PR_EXCLUSIVE_ACCESS = 2,
    BLK_PR_WRITE_EXCLUSIVE_REG_ONLY = 3,
    BLK_PR_EXCLUSIVE_ACCESS_REG_ONLY = 4,
    BLK_PR_WRITE_EXCLUSIVE_ALL_REGS = 5,
    BLK_PR_EXCLUSIVE_ACCESS_ALL_REGS = 6,
};
#define BLK_PR_FL_IGNORE_KEY 0x1u
// The registered keys: the caller sets num_keys to the room in keys[]; the
// driver sets the generation and the number of keys the device holds.
struct blk_pr_keys {
    // num_keys goes in as the room and comes back as the number held, which may be larger. With
    // room for 4 and 10 keys held, only 4 entries can be read, so a caller must keep its own room
    // count and use the smaller of the two.
    u32 generation;
    u32 num_keys;
    // Flexible array, not counted by sizeof: room for 4 keys takes 8 + 4 * 8 = 40 bytes.
    u64 keys[];
};
// The reservation held (key 0 and type 0 when there is none).
struct blk_pr_held {
    // Placed first so that the layout has no gaps: 8 + 4 + 4 = 16 bytes, which the assertion below
    // holds fixed.
    u64 key;
    u32 generation;
    u32 type;
};
static_assert(sizeof(blk_pr_held) == 16);
// Each returns 0, a negative error, or a positive SCSI-like reservation
// status (0x18 reservation conflict, 2 check condition, 0x10000 and up a
// path failure).
struct blk_pr_ops {
    // Test the result of these operations against 0, not just for a negative value: a reservation
    // conflict comes back as positive 0x18 and would otherwise pass for success.
    int (*pr_register)(bdev* bd, u64 old_key, u64 new_key, u32 flags);
    int (*pr_reserve)(bdev* bd, u64 key, u32 type, u32 flags);
    int (*pr_release)(bdev* bd, u64 key, u32 type);
    int (*pr_preempt)(bdev* bd, u64 old_key, u64 new_key, u32 type, bool abort);
    int (*pr_clear)(bdev* bd, u64 key);
    int (*pr_read_keys)(bdev* bd, blk_pr_keys* keys);
    int (*pr_read_reservation)(bdev* bd, blk_pr_held* held);
};

// Some operations take the disk and others the block device, which may be a partition. An
// operation given a bdev that needs the disk follows bd_disk.
struct blk_disk_ops {
    void (*submit_bio)(bio* b);
    int (*poll_bio)(bio* b, io_comp_batch* iob, unsigned int flags);
    int (*open)(blk_disk* disk, unsigned mode);
    void (*release)(blk_disk* disk);
    int (*ioctl)(bdev* bd, unsigned mode, unsigned cmd, user_ptr<void> arg);
    int (*compat_ioctl)(bdev* bd, unsigned mode, unsigned cmd, user_ptr<void> arg);
    unsigned int (*check_events)(blk_disk* disk, unsigned int clearing);
    void (*unlock_native_capacity)(blk_disk* disk);
    int (*getgeo)(blk_disk* disk, disk_geometry* geo);
    int (*set_read_only)(bdev* bd, bool ro);
    void (*free_disk)(blk_disk* disk);
    void (*swap_slot_free_notify)(bdev* bd, unsigned long offset);
    // Holds position 12, counting from 0, so that devnode stays at 13; reserved14 does the same
    // for owner at 15. Removing either would shift the pointers after it for code that relies on
    // their positions.
    void* reserved12;
    char* (*devnode)(blk_disk* disk, u16* mode);
    void* reserved14;
    struct module* owner;
    const blk_pr_ops* pr_ops;
    int (*alternative_gpt_sector)(blk_disk* disk, sector_t* sector);
};

// Kept in the disk's flags field, whereas the GD_* bits below go in state. The two sets overlap in
// value: 0x2 is HIDDEN in one and READ_ONLY in the other.
#define GENHD_FL_REMOVABLE 0x1u
#define GENHD_FL_HIDDEN 0x2u
#define GENHD_FL_NO_PART 0x4u

// Masks for state, not bit numbers, so they must not be passed to helpers that expect a bit index
// as the queue flags do.
#define GD_NEED_PART_SCAN 0x1ul
#define GD_READ_ONLY 0x2ul
#define GD_DEAD 0x4ul
#define GD_NATIVE_CAPACITY 0x8ul
#define GD_ADDED 0x10ul
#define GD_SUPPRESS_PART_SCAN 0x20ul
#define GD_OWNS_QUEUE 0x40ul

// Includes the terminating zero, which leaves 31 characters for the name.
#define DISK_NAME_LEN 32
// Matches the eight-bit partition number in bd_flags: numbers run from 0, the whole disk, to 255.
#define DISK_MAX_PARTS 256

struct blk_disk {
    int major;
    int first_minor;
    int minors;
    char disk_name[DISK_NAME_LEN];
    unsigned short events;
    unsigned short event_flags;
    xarray part_tbl;
    // The block device of the whole disk. The capacity and the disk's device object are stored
    // there and not in this structure, so get_capacity and disk_to_dev need it to be set.
    bdev* part0;
    const blk_disk_ops* fops;
    request_queue* queue;
    void* private_data;
    bioset bio_split;
    int flags;
    unsigned long state;
    mutex open_mutex;
    unsigned open_partitions;
    backing_dev_info* bdi;
    kobject queue_kobj;
    kobject* slave_dir;
    void* random;
    void* ev;
    disk_ia_ranges* ia_ranges;
    int node_id;
    badblocks* bb;
    u64 diskseq;
};

static inline sector_t get_capacity(const blk_disk* disk) { return bdev_nr_sectors(disk->part0); }
// Puts the major above 20 bits of minor: major 8 with first minor 16 gives 0x800010. The minor
// must stay below 1048576, since a larger one would spill into the major's bits.
static inline u32 disk_devt(const blk_disk* disk) { return ((u32)disk->major << 20) | (u32)disk->first_minor; }
void set_capacity(blk_disk* disk, sector_t size);

blk_disk* disk_alloc_on_node(request_queue* q, int node);
void put_disk(blk_disk* disk);
int device_add_disk(device* parent, blk_disk* disk, const sysfs_attr_group** groups);
void del_gendisk(blk_disk* disk);
void disk_set_dead(blk_disk* disk);
static inline device* disk_to_dev(blk_disk* disk) { return &disk->part0->bd_device; }
// Valid only for a device embedded in a bdev; for another device the offset arithmetic yields a
// meaningless pointer. It works for a partition's device too and then returns the disk that holds
// the partition, so disk_to_dev on the result gives the whole disk's device, not the one passed
// in.
static inline blk_disk* dev_to_disk(device* dev) { return container_of(dev, bdev, bd_device)->bd_disk; }
extern device_class block_class;
extern const device_kind disk_type;
// The partition number is a u8, so a wider value must be checked against DISK_MAX_PARTS before the
// call: 256 would silently become 0, the number of the whole disk.
bdev* bdev_new(blk_disk* disk, u8 partno);
void bdev_set_size(bdev* bd, sector_t sectors);
void bdev_put_inode(bdev* bd);
void bdev_publish(bdev* bd, u32 dev);
void bdev_unhash(bdev* bd);
bool disk_inode_hashed(blk_disk* disk);
bdev* I_BDEV(inode* i);
// The disk's backing-device record for an inode of the block-device file
// system; null for any other inode.
backing_dev_info* bdev_inode_bdi(inode* i);
bdev* blkdev_get_no_open(u32 dev, bool autoload);
void bdev_put_no_open(bdev* bd);
file* bdev_file_open_by_path(const char* p, unsigned mode, void* holder, const bdev_holder_ops* hops);
int bdev_open_on_file(bdev* bd, unsigned mode, void* holder, const bdev_holder_ops* hops, file* f);
int bdev_open_check(unsigned mode, void* holder);
void bdev_release_file(file* f);
void bdev_close_whole(bdev* bd);
void bdev_last_close_flush(bdev* bd);
void bdev_drop_cache(bdev* bd);
int bdev_truncate_range(bdev* bd, unsigned mode, s64 lstart, s64 lend);
unsigned int bdev_block_size(const bdev* bd);
unsigned int bdev_blksize_bits(unsigned int size);
void bdev_reset_block_size(bdev* bd);
int bdev_validate_blocksize(bdev* bd, int size);
int set_blocksize(file* f, int size);
int bdev_freeze(bdev* bd);
void bdev_declare_dead(bdev* bd, bool surprise);
int bd_prepare_to_claim(bdev* bd, void* holder, const bdev_holder_ops* hops);
void bd_abort_claiming(bdev* bd, void* holder);
void* file_to_holder(file* f);
int sync_blockdev_range(bdev* bd, s64 start, s64 end);
extern const struct file_ops def_blk_fops;
extern const struct mapping_operations def_blk_aops;
long bdev_file_ioctl(file* f, unsigned cmd, user_ptr<void> arg);

// Majors, disks and their registration.
int __register_blkdev(unsigned int major, const char* name, void (*probe)(u32 devt));
// Registers the major with no probe callback; a driver that wants to be called for a device number
// uses the longer form.
static inline int register_blkdev(unsigned int major, const char* name) { return __register_blkdev(major, name, nullptr); }
void unregister_blkdev(unsigned int major, const char* name);
void blk_major_autoload(u32 devt);
struct seq_file;
void blkdev_major_show(seq_file* m, int major);
// Returns a signed int while blk_ext_minor_free takes an unsigned one. Check the sign before
// storing the number, or a negative result would turn into a huge minor.
int blk_ext_minor_alloc();
void blk_ext_minor_free(unsigned int minor);
u64 disk_next_seq(blk_disk* disk);
blk_disk* __blk_alloc_disk(queue_limits_record* lim, int node);
struct fwnode_handle;
int device_add_disk_node(device* parent, blk_disk* disk, const sysfs_attr_group** groups, fwnode_handle* fw);
int disk_register_with_node(device* parent, blk_disk* disk, const sysfs_attr_group** groups, fwnode_handle* fw);
bool set_capacity_and_notify(blk_disk* disk, sector_t size);
void set_disk_ro(blk_disk* disk, bool read_only);
void invalidate_disk(blk_disk* disk);
void disk_send_uevents(blk_disk* disk, kobject_action action);
bool disk_partscan_allowed(blk_disk* disk);
int disk_request_partition_scan(blk_disk* disk, unsigned mode);
u32 disk_partition_devnum(blk_disk* disk, int partno);
void disk_mark_all_bdevs_dead(blk_disk* disk, bool surprise);
void bdev_stats_sum(bdev* bd, disk_stats* out);
unsigned int bdev_inflight_count(bdev* bd);
struct device_attribute;
ssize_t part_stat_show(device* dev, device_attribute* attr, char* buf);
ssize_t part_inflight_show(device* dev, device_attribute* attr, char* buf);
ssize_t part_size_show(device* dev, device_attribute* attr, char* buf);

// Partitions.
extern const device_kind part_type;
int bdev_disk_changed(blk_disk* disk, bool invalidate);
bdev* part_add(blk_disk* disk, int partno, sector_t start, sector_t len, u32 flags, part_meta_info* info);
void part_drop(bdev* part);
// skip_partno names a partition to leave out of the comparison. A resize needs this, because its
// new range normally overlaps the partition's own old one.
bool part_overlaps(blk_disk* disk, sector_t start, sector_t length, int skip_partno);
int part_ioctl_add(blk_disk* disk, int partno, sector_t start, sector_t length);
int part_ioctl_del(blk_disk* disk, int partno);
int part_ioctl_resize(blk_disk* disk, int partno, sector_t start, sector_t length);

// Disk events: what a driver's check-events slot reports, and how the
// events of a disk are watched.
#define DISK_EVENT_MEDIA_CHANGE 0x1u
#define DISK_EVENT_EJECT_REQUEST 0x2u
// These describe how events are watched and are a different set from the DISK_EVENT_* kinds above,
// though both use 0x1 and 0x2. The disk keeps them in separate fields, event_flags and events.
#define DISK_EVENT_FLAG_POLL 0x1u
#define DISK_EVENT_FLAG_UEVENT 0x2u
int disk_events_create(blk_disk* disk);
void disk_events_add(blk_disk* disk);
void disk_events_del(blk_disk* disk);
void disk_events_release(blk_disk* disk);
void disk_events_block(blk_disk* disk);
void disk_events_unblock(blk_disk* disk);
void disk_events_flush(blk_disk* disk, unsigned int mask);
bool disk_check_media_change(blk_disk* disk);
void disk_force_media_change(blk_disk* disk);
extern const sysfs_attr_group disk_events_attr_group;

// Independent access ranges: the disk's actuators, each serving the sectors
// [sector, sector + nr_sectors).
struct blk_ia_range {
    // Each range has its own kobject but sits inside the allocation of disk_ia_ranges, so a single
    // range cannot be freed alone; the whole block must outlive the references to it.
    kobject kobj;
    sector_t sector;
    sector_t nr_sectors;
};
struct disk_ia_ranges {
    kobject kobj;
    bool sysfs_registered;
    int nr_ia_ranges;
    // Flexible array whose length is nr_ia_ranges; the count has to be known at allocation, which
    // is why disk_ia_ranges_alloc takes it.
    blk_ia_range ia_range[];
};
disk_ia_ranges* disk_ia_ranges_alloc(blk_disk* disk, int nr_ia_ranges);
void disk_ia_ranges_set(blk_disk* disk, disk_ia_ranges* iars);
int disk_ia_ranges_register(blk_disk* disk);
void disk_ia_ranges_unregister(blk_disk* disk);

// ---- plugs ----

struct blk_plug_callback;
// from_schedule is true when the flush happens because the task is about to sleep, so a callback
// can tell that case from an ordinary flush.
typedef void (*blk_plug_cb_fn)(blk_plug_callback* cb, bool from_schedule);
struct blk_plug_callback {
    list_head list;
    blk_plug_cb_fn callback;
    void* data;
};

// A task's on-stack batch of requests and callbacks.
struct blk_plug_record {
    // A head and a tail are kept for this list and for the cached one, so a request can be
    // appended without walking the list. Both pointers must be updated when a list becomes empty.
    blk_request* mq_list_head;
    blk_request* mq_list_tail;
    blk_request* cached_head;
    blk_request* cached_tail;
    u64 cur_ktime;
    u16 nr_ios;
    u16 rq_count;
    bool multiple_queues;
    bool has_elevator;
    list_head cb_list;
};

// The record sits in the caller's stack frame, so blk_finish_plug must run before that frame is
// left, on error returns as well.
void blk_start_plug_batch(blk_plug_record* plug, unsigned short nr_ios);
static inline void blk_start_plug(blk_plug_record* plug) { blk_start_plug_batch(plug, 1); }
void blk_finish_plug(blk_plug_record* plug);
// Issues what a task batched on its plug; the scheduler calls it before
// the task sleeps (from_schedule true) and when it enters I/O wait.
void blk_plug_flush(blk_plug_record* plug, bool from_schedule);
// size is the number of bytes for the whole callback object, so a caller can place
// blk_plug_callback at the start of a larger structure; it must be no less than
// sizeof(blk_plug_callback).
blk_plug_callback* blk_check_plugged(blk_plug_cb_fn cb, void* data, int size);

struct io_cb;
int iocb_bio_iopoll(io_cb* cb, io_comp_batch* iob, unsigned int flags);

// Waits in I/O wait.
void blk_io_wait();

// Discard, zero-out and secure erase.
#define BLKDEV_ZERO_NOUNMAP 0x1u
// Masks for the flags argument of blkdev_issue_zeroout; they can be combined.
#define BLKDEV_ZERO_NOFALLBACK 0x2u
#define BLKDEV_ZERO_KILLABLE 0x4u
int blkdev_issue_flush(bdev* bd);
int blkdev_issue_discard(bdev* bd, sector_t sector, sector_t nr_sects, gfp_t gfp);
// Returns no status and passes bios through biop, so the caller deals with the resulting bio,
// while blkdev_issue_discard above reports its result as an int.
void __blkdev_issue_discard(bdev* bd, sector_t sector, sector_t nr_sects, gfp_t gfp, bio** biop);
// Takes the position and the count by address, unlike the calls around it, so they can be moved on
// as bios are built. Pass local copies if the original range is needed later.
bio* discard_bio_alloc(bdev* bd, sector_t* sector, sector_t* nr_sects, gfp_t gfp);
int blkdev_issue_zeroout(bdev* bd, sector_t sector, sector_t nr_sects, gfp_t gfp, unsigned flags);
int bdev_issue_secure_erase(bdev* bd, sector_t sector, sector_t nr_sects, gfp_t gfp);
