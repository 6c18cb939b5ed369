// The multi-queue block layer: requests, software and hardware queues, tag
// sets and tag maps, the driver's operations table and the I/O schedulers.
#pragma once

#include <orvex/blkdev.h>
#include <orvex/rbtree.h>
#include <orvex/rwsem.h>
#include <orvex/sbitmap.h>
#include <orvex/srcu.h>

// Ties together the records that carry a request from a request queue to a driver. A request names
// its software queue and its hardware queue, and tag maps hand out the numbers that identify it. A
// driver fills in a tag set with its operations table, depth and per-request data size, and gets
// each request through queue_rq. Schedulers, flush handling, statistics and quality-of-service
// policies attach through fields and hooks of the same records.
struct elv_sched_type;
struct io_ctx_link;

// Request flags.
#define RQF_STARTED 0x1u
#define RQF_FLUSH_SEQ 0x2u
#define RQF_MIXED_MERGE 0x4u
#define RQF_DONTPREP 0x8u
#define RQF_SCHED_TAGS 0x10u
#define RQF_USE_SCHED 0x20u
#define RQF_QUIET 0x80u
#define RQF_IO_STAT 0x100u
#define RQF_PM 0x200u
#define RQF_HASHED 0x400u
#define RQF_STATS 0x800u
#define RQF_SPECIAL_PAYLOAD 0x1000u
#define RQF_ZONE_WRITE_PLUGGING 0x2000u
#define RQF_TIMED_OUT 0x4000u
#define RQF_RESV 0x8000u
// A request with any of these bits is not a merge candidate. These bits belong to rq_flags and
// must not be mixed with cmd_flags, where the same values mean other things: 0x800 is RQF_STATS
// here but REQ_SYNC there.
#define RQF_NOMERGE_FLAGS (RQF_STARTED | RQF_FLUSH_SEQ | RQF_SPECIAL_PAYLOAD)

// Idle must stay distinct from both other states, since blk_mq_request_started treats anything but
// idle as started.
enum mq_rq_state { MQ_RQ_IDLE = 0, MQ_RQ_IN_FLIGHT = 1, MQ_RQ_COMPLETE = 2 };

enum rq_end_io_ret { RQ_END_IO_NONE = 0, RQ_END_IO_FREE = 1 };
typedef int rq_end_io_fn(blk_request* rq, blk_status_t status, io_comp_batch* iob);

// One command for the driver, covering the bios from bio_first to biotail. The driver's own data
// starts right behind this struct, so each request is allocated with extra room for it, and
// requests cannot be kept in a plain array of blk_request.
struct blk_request {
    request_queue* q;
    blk_mq_swq* mq_ctx;
    hctx* mq_hctx;
    // Has the layout of bi_opf, so req_op, op_is_write and the other operation helpers work on
    // both.
    u32 cmd_flags;
    u32 rq_flags;
    // Signed so that BLK_MQ_NO_TAG (-1) can mean that no tag is held; 0 is a valid tag.
    int tag;
    int internal_tag;
    unsigned int timeout;
    // In bytes; blk_rq_sectors shifts it by 9, so 4096 gives 8 sectors.
    unsigned int __data_len;
    sector_t __sector;
    bio* bio_first;
    // The last bio of the chain, kept so that one can be appended without walking the list.
    bio* biotail;
    list_head queuelist;  // its first word is the link of plug and cached lists
    bdev* part;
    u64 alloc_time_ns;
    u64 io_start_time_ns;
    u16 stats_sectors;
    u16 nr_phys_segments;
    u16 nr_integrity_segments;
    u8 gap_pos;
    // Read it through blk_mq_rq_state, since completion and timeout handling may change it at the
    // same time.
    int state;
    atomic_t ref;
    unsigned long deadline;
    hlist_node hash;  // its first word links the block softirq's completion list
    rb_tree_node rb_node;
    // Scheduler words.
    io_ctx_link* icq;
    void* elv_priv[2];
    // Flush machinery.
    struct {
        unsigned int seq;
        rq_end_io_fn* saved_end_io;
    } flush;
    u64 fifo_time;
    rq_end_io_fn* end_io;
    void* end_io_data;
    bvec special_vec;  // a driver's own data segment (RQF_SPECIAL_PAYLOAD)
};

static inline u32 req_op_of(const blk_request* rq) { return req_op(rq->cmd_flags); }
static inline sector_t blk_rq_pos(const blk_request* rq) { return rq->__sector; }
static inline unsigned int blk_rq_bytes(const blk_request* rq) { return rq->__data_len; }
static inline unsigned int blk_rq_sectors(const blk_request* rq) { return rq->__data_len >> SECTOR_SHIFT; }
static inline bool blk_rq_is_passthrough(const blk_request* rq) { return blk_op_is_passthrough(rq->cmd_flags); }
static inline bool rq_data_dir_write(const blk_request* rq) { return op_is_write(rq->cmd_flags); }
// The driver's data behind the request.
static inline void* blk_mq_rq_to_pdu(blk_request* rq) { return rq + 1; }
// Steps back over one blk_request. The pointer must be exactly the one blk_mq_rq_to_pdu gave; the
// address of a field further into the driver's data would yield a wrong request.
static inline blk_request* blk_mq_rq_from_pdu(void* pdu) { return (blk_request*)pdu - 1; }
unsigned int blk_rq_cur_bytes(const blk_request* rq);
// Declared ahead because its body needs blk_discard_mergable, which comes further down.
static inline bool blk_rq_is_discard_multi(const blk_request* rq);

// Queue types.
enum hctx_type { HCTX_TYPE_DEFAULT = 0, HCTX_TYPE_READ = 1, HCTX_TYPE_POLL = 2, HCTX_MAX_TYPES = 3 };
// Polling is tested first, so a polled read goes to the poll queues and not to the read queues.
// Writes, flushes and everything else use the default type. The result indexes the arrays sized
// HCTX_MAX_TYPES.
static inline hctx_type blk_mq_get_hctx_type(u32 opf) {
    if (opf & REQ_POLLED) return HCTX_TYPE_POLL;
    if (req_op(opf) == REQ_OP_READ) return HCTX_TYPE_READ;
    return HCTX_TYPE_DEFAULT;
}

struct blk_mq_swq {
    spinlock_t lock;
    // This array, index_hw and hctxs share the queue type as their index, so entry t of each
    // belongs to the same kind of request.
    list_head rq_lists[HCTX_MAX_TYPES];
    unsigned int cpu;
    u16 index_hw[HCTX_MAX_TYPES];
    hctx* hctxs[HCTX_MAX_TYPES];
    request_queue* queue;
    blk_mq_mq_kobj* ctxs;
    kobject kobj;
};

// Hardware-queue state bits.
#define BLK_MQ_S_STOPPED 0x1ul
// These are masks, not bit numbers. Passing the value 0x4 to set_bit would set bit 4, which is
// mask 0x10, instead of bit 2.
#define BLK_MQ_S_TAG_ACTIVE 0x2ul
#define BLK_MQ_S_SCHED_RESTART 0x4ul
#define BLK_MQ_S_INACTIVE 0x8ul

struct blk_tag_map;

struct hctx {
    spinlock_t lock;
    list_head dispatch;
    unsigned long state;
    delayed_work_item run_work;
    // One 32-bit word, so it can name CPUs 0 to 31.
    unsigned long cpumask;
    int next_cpu;
    int next_cpu_batch;
    unsigned long flags;
    void* sched_data;
    request_queue* queue;
    flush_queue_record* fq;
    void* driver_data;
    sbitmap ctx_map;
    blk_mq_swq* dispatch_from;
    unsigned int dispatch_busy;
    u16 type;
    u16 nr_ctx;
    // The nr_ctx software queues that feed this hardware queue; blk_mq_swq.hctxs is the link in
    // the other direction.
    blk_mq_swq** ctxs;
    waitqueue_entry dispatch_wait;
    atomic_t wait_index;
    // The driver's tags. This map and sched_tags correspond to the two numbers in a request, tag
    // and internal_tag.
    blk_tag_map* tags;
    blk_tag_map* sched_tags;
    int numa_node;
    unsigned int queue_num;
    atomic_t nr_active;
    hlist_node cpuhp_online;
    hlist_node cpuhp_dead;
    kobject kobj;
    list_head hctx_list;
};

// Tag-set flags.
#define BLK_MQ_F_TAG_QUEUE_SHARED 0x2u
#define BLK_MQ_F_STACKING 0x4u
// All hardware queues of a set draw from one tag map. BLK_MQ_F_TAG_QUEUE_SHARED is a different
// case, in which several request queues use one set.
#define BLK_MQ_F_TAG_HCTX_SHARED 0x8u
#define BLK_MQ_F_BLOCKING 0x10u
#define BLK_MQ_F_TAG_RR 0x20u
#define BLK_MQ_F_NO_SCHED_BY_DEFAULT 0x40u

#define BLK_MQ_MAX_DEPTH 10240u
#define BLK_MQ_NO_TAG (-1)

// Assigns CPUs to the hardware queues of one type. The queues of the type form a run: an offset of
// 4 with 2 queues means queues 4 and 5.
struct blk_mq_queue_map {
    unsigned int* mq_map;
    unsigned int nr_queues;
    unsigned int queue_offset;
};

struct blk_tag_set {
    const blk_mq_ops_table* ops;
    blk_mq_queue_map map[HCTX_MAX_TYPES];
    // How many entries of map are in use, at most HCTX_MAX_TYPES.
    unsigned int nr_maps;
    unsigned int nr_hw_queues;
    unsigned int queue_depth;
    unsigned int reserved_tags;
    // Bytes of driver data wanted behind each request, the area blk_mq_rq_to_pdu returns. It has
    // to be set before the requests are allocated.
    unsigned int cmd_size;
    int numa_node;
    unsigned int timeout;
    unsigned int flags;
    void* driver_data;
    // One map per hardware queue, while shared_tags is the single map used with
    // BLK_MQ_F_TAG_HCTX_SHARED.
    blk_tag_map** tags;
    blk_tag_map* shared_tags;
    // Guards tag_list, which links the request queues that use this set.
    mutex tag_list_lock;
    list_head tag_list;
    srcu_domain* srcu;
    srcu_domain tags_srcu;
    rw_semaphore update_nr_hwq_lock;
};

struct blk_tag_map {
    unsigned int nr_tags;
    unsigned int nr_reserved_tags;
    unsigned int active_queues;
    sbitmap_queue bitmap_tags;
    sbitmap_queue breserved_tags;
    blk_request** rqs;         // started requests by tag
    blk_request** static_rqs;  // preallocated requests by tag
    list_head page_list;
    spinlock_t lock;
    rcu_head rcu_head;
};

struct blk_mq_queue_data {
    blk_request* rq;
    // False tells the driver that more requests follow at once, so it may put off notifying the
    // hardware until the last one or until commit_rqs.
    bool last;
};

struct blk_mq_ops_table {
    // The driver calls blk_mq_start_request before it hands the request to the hardware, because
    // the completion may arrive immediately afterwards.
    blk_status_t (*queue_rq)(hctx* hw, const blk_mq_queue_data* bd);
    // Needed when a batch stops early: the driver has seen requests with last false and may still
    // be holding back its notification to the hardware.
    void (*commit_rqs)(hctx* hw);
    // Takes head and tail by address, so the driver can unlink the requests it accepts and leave
    // the rest to the caller.
    void (*queue_rqs)(blk_request** rqlist_head, blk_request** rqlist_tail);
    // Returns a token that must go back through put_budget. The two functions for the request's
    // budget token keep it with the request in between.
    int (*get_budget)(request_queue* q);
    void (*put_budget)(request_queue* q, int token);
    void (*set_rq_budget_token)(blk_request* rq, int token);
    int (*get_rq_budget_token)(blk_request* rq);
    int (*timeout)(blk_request* rq);
    int (*poll)(hctx* hw, io_comp_batch* iob);
    void (*complete)(blk_request* rq);
    int (*init_hctx)(hctx* hw, void* data, unsigned int index);
    void (*exit_hctx)(hctx* hw, unsigned int index);
    // Runs when a request is preallocated, not for each I/O, so what it sets up in the driver's
    // data lasts across reuse until exit_request undoes it.
    int (*init_request)(blk_tag_set* set, blk_request* rq, unsigned int hctx_idx, int node);
    void (*exit_request)(blk_tag_set* set, blk_request* rq, unsigned int hctx_idx);
    // Kept for drivers; the block core itself calls neither.
    void (*cleanup_rq)(blk_request* rq);
    bool (*busy)(request_queue* q);
    void (*map_queues)(blk_tag_set* set);
};
// What the driver's timeout function answers: done when it has dealt with the request itself, or
// reset to give the request another full period.
enum blk_eh_timer_return { BLK_EH_DONE = 0, BLK_EH_RESET_TIMER = 1 };

// Allocation parameters.
struct blk_mq_alloc_params {
    request_queue* q;
    unsigned int flags;
    unsigned int shallow_depth;
    u32 cmd_flags;
    u32 rq_flags;
    unsigned int nr_tags;
    blk_request** cached_head;
    blk_request** cached_tail;
    blk_mq_swq* ctx;
    hctx* hw;
};

// Tag sets and tags.
int blk_mq_alloc_tag_set(blk_tag_set* set);
int blk_tag_set_single_queue(blk_tag_set* set, const blk_mq_ops_table* ops, unsigned int depth, unsigned int flags);
void blk_mq_free_tag_set(blk_tag_set* set);
int blk_mq_tag_get(blk_mq_alloc_params* data);
void blk_mq_tag_put(blk_tag_map* tags, blk_mq_swq* ctx, unsigned int tag);
// Takes several tags at once and returns them as a mask relative to offset: mask 0x5 with offset
// 32 stands for tags 32 and 34. One call can yield 32 tags at most, the width of the word.
unsigned long blk_mq_tags_batch(blk_mq_alloc_params* data, int nr_tags, unsigned int* offset);
bool blk_mq_driver_tag_get(blk_request* rq);
void blk_mq_tags_mark_busy(hctx* hw);
void blk_mq_tags_mark_idle(hctx* hw);
void blk_mq_tags_wake_all(blk_tag_map* tags, bool include_reserve);
// Returning false ends the walk early.
typedef bool busy_tag_iter_fn(blk_request* rq, void* data);
void blk_mq_tagset_busy_iter(blk_tag_set* set, busy_tag_iter_fn* fn, void* priv);
void blk_mq_queue_tag_iter(request_queue* q, busy_tag_iter_fn* fn, void* priv);
#define BT_TAG_ITER_RESERVED 0x1u
#define BT_TAG_ITER_STARTED 0x2u
// Walks static_rqs instead of rqs, so requests that were never started are visited too.
#define BT_TAG_ITER_STATIC_RQS 0x4u
void blk_mq_tag_map_iter(blk_tag_map* tags, busy_tag_iter_fn* fn, void* priv, unsigned int flags);
u32 blk_mq_unique_tag(blk_request* rq);
// total_tags includes the reserved ones: 64 tags with 4 reserved leave 60 for ordinary requests.
blk_tag_map* blk_tag_map_create(unsigned int total_tags, unsigned int reserved_tags, unsigned int flags, int node);
void blk_tag_map_free(blk_tag_set* set, blk_tag_map* tags);
blk_tag_map* blk_mq_request_pool_create(blk_tag_set* set, unsigned int hctx_idx, unsigned int depth);
void blk_mq_request_pool_free(blk_tag_set* set, blk_tag_map* tags, unsigned int hctx_idx);
// The map is passed by address because growing may replace it, so reload any copy of the old
// pointer after the call.
int blk_mq_tag_update_depth(hctx* hw, blk_tag_map** tagsptr, unsigned int tdepth);
void blk_mq_shared_tags_resize(blk_tag_set* set, unsigned int size);
void blk_mq_shared_sched_tags_resize(request_queue* q);
// Tests the set's flags word, not a hardware queue's state.
static inline bool blk_mq_is_shared_tags(unsigned int flags) { return flags & BLK_MQ_F_TAG_HCTX_SHARED; }

// Requests.
blk_request* blk_mq_new_request(request_queue* q, u32 opf, unsigned int flags);
void blk_mq_free_request(blk_request* rq);
void blk_mq_start_request(blk_request* rq);
// Completes nr_bytes from the front of the request and returns true while some are left, so
// finishing 4096 of 8192 bytes gives true. The request itself may be ended only after false.
bool blk_update_request(blk_request* rq, blk_status_t error, unsigned int nr_bytes);
void blk_mq_end_request(blk_request* rq, blk_status_t error);
void blk_mq_request_retire(blk_request* rq, blk_status_t error);
void blk_mq_complete_request(blk_request* rq);
bool blk_mq_complete_elsewhere(blk_request* rq);
void blk_mq_requeue_request(blk_request* rq, bool kick_requeue_list);
void blk_mq_request_unstart(blk_request* rq);
void blk_mq_requeue_kick(request_queue* q);
void blk_mq_requeue_kick_after(request_queue* q, unsigned long msecs);
blk_status_t blk_execute_rq(blk_request* rq, bool at_head);
// Does not wait, so the outcome is reported through end_io, which has to be set before the call.
void blk_execute_rq_nowait(blk_request* rq, bool at_head);
void blk_dump_rq_flags(blk_request* rq, const char* msg);
int blk_mq_poll_queue(request_queue* q, u32 cookie, io_comp_batch* iob, unsigned int flags);
void blk_mq_in_flight_count(request_queue* q, bdev* part, unsigned int inflight[2]);
blk_request* blk_mq_grab_requests(blk_mq_alloc_params* data);
blk_request* blk_mq_request_fill(blk_mq_alloc_params* data, blk_tag_map* tags, unsigned int tag);
void blk_request_reset(request_queue* q, blk_request* rq);
void blk_mq_request_release(blk_request* rq);
void blk_io_account_start(blk_request* rq);
void blk_io_account_done(blk_request* rq, u64 now);
u64 blk_time_now_cached();
static inline int blk_mq_rq_state(const blk_request* rq) { return READ_ONCE(rq->state); }
// Also true for a request that has completed but has not gone back to idle.
static inline bool blk_mq_request_started(const blk_request* rq) { return blk_mq_rq_state(rq) != MQ_RQ_IDLE; }
void blk_rq_bio_prep(blk_request* rq, bio* b, unsigned int nr_segs);

// Dispatch.
void blk_mq_queue_bio(bio* b);
void blk_mq_request_insert(blk_request* rq, bool at_head);
void blk_mq_dispatch_list_add(blk_request* rq, bool at_head);
void blk_mq_run_hw_queue(hctx* hw, bool async);
void blk_mq_run_hw_queues(request_queue* q, bool async);
void blk_mq_hw_queue_run_later(hctx* hw, unsigned long msecs);
void blk_mq_run_hw_queues_later(request_queue* q, unsigned long msecs);
bool blk_mq_dispatch_requests(hctx* hw, list_head* list, bool get_budget);
blk_status_t blk_mq_issue_request_now(blk_request* rq, bool last);
void blk_mq_plug_add(blk_plug_record* plug, blk_request* rq);
void blk_mq_plug_list_flush(blk_plug_record* plug, bool from_schedule);
void blk_mq_quiesce_queue(request_queue* q);
void blk_mq_unquiesce_queue(request_queue* q);
// Only marks the queue; dispatches already running may go on until blk_mq_quiesce_wait returns.
// Splitting the two lets a caller mark several queues of a set and wait once. Each quiesce needs
// its own blk_mq_unquiesce_queue.
void blk_mq_quiesce_start(request_queue* q);
void blk_mq_quiesce_wait(blk_tag_set* set);
bool blk_mq_hctx_has_pending(hctx* hw);
// Brackets a dispatch so that quiescing can wait for it. The index filled in here must be handed
// unchanged to the matching exit.
void blk_mq_dispatch_protect_enter(hctx* hw, int* idx);
void blk_mq_dispatch_protect_exit(hctx* hw, int idx);
void blk_mq_stop_hw_queue(hctx* hw);
void blk_mq_start_stopped_hw_queues(request_queue* q, bool async);

// Queue set-up, freezing and timeouts.
request_queue* blk_mq_queue_create(blk_tag_set* set, queue_limits_record* lim, void* queuedata);
blk_disk* __blk_mq_alloc_disk(blk_tag_set* set, queue_limits_record* lim, void* queuedata, void* lkclass);
blk_disk* blk_mq_alloc_disk_for_queue(request_queue* q, void* lkclass);
int blk_mq_setup_queue(blk_tag_set* set, request_queue* q);
void blk_mq_teardown_queue(request_queue* q);
void blk_mq_queue_destroy(request_queue* q);
void blk_mq_release_queue(request_queue* q);
void blk_mq_update_nr_hw_queues(blk_tag_set* set, int nr_hw_queues);
struct sched_tag_maps* blk_mq_change_request_count(request_queue* q, struct sched_tag_maps* et, unsigned int nr);
void blk_mq_stop_all_work(request_queue* q);
void blk_mq_expiry_scan(work_item* work);
bool queue_has_pending_requests(request_queue* q);

// Timeouts.
extern unsigned long timeout_round_mask;
unsigned long timeout_round_up(unsigned long t);
unsigned long timeout_cap(unsigned long expiry);
void request_arm_timeout(blk_request* rq);

// Flush sequencing.
bool flush_insert_request(blk_request* rq);
bool request_is_flush(const blk_request* rq);
flush_queue_record* flush_queue_create(int node, unsigned int cmd_size, gfp_t gfp);
void flush_queue_destroy(flush_queue_record* fq);
void flush_put_driver_tag(blk_request* rq);
blk_request* flush_queue_request(flush_queue_record* fq);

// Splitting and merging.
bio* bio_cut_rw(bio* b, const queue_limits_record* lim, unsigned* nr_segs);
bio* bio_cut_discard(bio* b, const queue_limits_record* lim, unsigned* nr_segs);
bio* bio_cut_write_zeroes(bio* b, const queue_limits_record* lim, unsigned* nr_segs);
bio* bio_cut_zone_append(bio* b, const queue_limits_record* lim, unsigned* nr_segs);
int bio_find_split_point(bio* b, const queue_limits_record* lim, unsigned* segs, unsigned max_bytes,
                         unsigned len_align_mask);
bio* bio_split_and_resubmit(bio* b, unsigned int sectors);
bio* bio_split_finish(bio* b, int sectors);
bio* bio_cut_to_limits(bio* b, const queue_limits_record* lim, unsigned* nr_segs);
unsigned rq_count_segments(blk_request* rq);
bool plug_try_merge(request_queue* q, bio* b, unsigned nr_segs);
bool blk_bio_list_merge(request_queue* q, list_head* list, bio* b, unsigned nr_segs);
bool blk_mq_sched_try_merge(request_queue* q, bio* b, unsigned nr_segs, blk_request** merged_request);
bool rq_try_merge_next(request_queue* q, blk_request* rq, blk_request* next);
bool rq_bio_mergeable(blk_request* rq, bio* b);
int rq_bio_merge_direction(blk_request* rq, bio* b);
bool rq_may_merge(const blk_request* rq);
unsigned rq_max_sectors_at(const blk_request* rq, sector_t offset);
bool bio_gap_between(request_queue* q, bio* prev, bio* next);
u8 rq_gap_position_merge(request_queue* q, bio* prev, bio* next, u8 pos);
void rq_set_mixed_merge(blk_request* rq);
unsigned bio_max_io_sectors(bio* b, const queue_limits_record* lim);
bool blk_discard_mergable(const blk_request* rq);
// Says where a bio joins a request. For a request over sectors 100 to 107, a bio starting at 108
// is a back merge and one ending just before 100 is a front merge.
enum elv_merge { ELEVATOR_NO_MERGE = 0, ELEVATOR_FRONT_MERGE = 1, ELEVATOR_BACK_MERGE = 2, ELEVATOR_DISCARD_MERGE = 3 };
// None means there was nothing to merge with, so a search can go on; failed means that a fitting
// request was found but the merge was refused.
enum bio_merge_status { BIO_MERGE_OK = 0, BIO_MERGE_NONE = 1, BIO_MERGE_FAILED = 2 };

static inline bool blk_rq_is_discard_multi(const blk_request* rq) { return blk_discard_mergable(rq); }

// Scheduler dispatch.
struct sched_tag_maps {
    unsigned int nr_hw_queues;
    unsigned int nr_requests;
    // Has nr_hw_queues entries in the same allocation, so it must stay last.
    blk_tag_map* tags[];
};
// Gathered before a scheduler is attached, so that running out of memory shows up while the old
// state is still in place.
struct elv_sched_resources {
    void* data;
    sched_tag_maps* et;
};
void blk_mq_sched_run(hctx* hw);
bool blk_mq_sched_merge_bio(request_queue* q, bio* b, unsigned nr_segs);
bool blk_mq_sched_try_insert_merge(request_queue* q, blk_request* rq, list_head* free);
void blk_mq_sched_want_restart(hctx* hw);
void blk_mq_sched_rerun(hctx* hw);
int blk_mq_sched_attach(request_queue* q, elv_sched_type* e, elv_sched_resources* res);
void blk_mq_sched_detach(request_queue* q, elevator* e);
sched_tag_maps* blk_mq_sched_tags_create(blk_tag_set* set, unsigned int nr_hw_queues, unsigned int nr_requests);
void blk_mq_sched_tags_free(sched_tag_maps* et, blk_tag_set* set);
int blk_mq_sched_resources_create(request_queue* q, elv_sched_type* e, elv_sched_resources* res,
                                  unsigned int nr_hw_queues);
void blk_mq_sched_resources_free(elv_sched_type* e, elv_sched_resources* res, blk_tag_set* set);
void blk_mq_free_requests(list_head* list);
void blk_mq_sched_request_finish(blk_request* rq);

// Request statistics and DMA segment mapping.
struct blk_stat_bucket {
    u64 mean, min, max;
    u32 nr_samples;
    // Running sum of samples from which the mean is formed: samples of 100 and 300 make 400, and
    // divided by nr_samples = 2 the mean is 200.
    u64 batch;
};
struct blk_stat_callback {
    list_head list;
    wheel_timer timer;
    blk_stat_bucket* cpu_stat;
    // Picks the bucket for a request; the index must be below buckets, and a negative one leaves
    // the request out.
    int (*bucket_fn)(const blk_request* rq);
    unsigned int buckets;
};
struct blk_queue_stats {
    list_head callbacks;
    spinlock_t lock;
    int accounting;
};
blk_queue_stats* blk_queue_stats_alloc();
void blk_queue_stats_free(blk_queue_stats* stats);
void blk_stat_enable_accounting(request_queue* q);
void blk_stat_disable_accounting(request_queue* q);
void blk_stat_record(blk_request* rq, u64 now);
void blk_stat_add_callback(request_queue* q, blk_stat_callback* cb);
void blk_stat_remove_callback(request_queue* q, blk_stat_callback* cb);
struct scatterlist;
int blk_rq_fill_sglist(blk_request* rq, scatterlist* sglist, scatterlist** last_sg);

// Quality-of-service hooks.
struct queue_qos_ops {
    void (*throttle)(queue_qos_policy* p, bio* b);
    void (*track)(queue_qos_policy* p, blk_request* rq, bio* b);
    void (*merge)(queue_qos_policy* p, blk_request* rq, bio* b);
    void (*issue)(queue_qos_policy* p, blk_request* rq);
    void (*requeue)(queue_qos_policy* p, blk_request* rq);
    void (*done)(queue_qos_policy* p, blk_request* rq);
    void (*done_bio)(queue_qos_policy* p, bio* b);
    void (*cleanup)(queue_qos_policy* p, bio* b);
    void (*queue_depth_changed)(queue_qos_policy* p);
    void (*exit)(queue_qos_policy* p);
};
struct queue_qos_policy {
    const queue_qos_ops* ops;
    request_queue* q;
    int id;
    // Chains the policies of one queue; the rq_qos_ functions below pass their event along this
    // chain.
    queue_qos_policy* next;
};
void rq_qos_throttle(request_queue* q, bio* b);
void rq_qos_track(request_queue* q, blk_request* rq, bio* b);
void rq_qos_merge(request_queue* q, blk_request* rq, bio* b);
void rq_qos_cleanup(request_queue* q, bio* b);
void rq_qos_issue(request_queue* q, blk_request* rq);
void rq_qos_requeue(request_queue* q, blk_request* rq);
void rq_qos_done(request_queue* q, blk_request* rq);
void rq_qos_done_bio(bio* b);
void rq_qos_queue_depth_changed(request_queue* q);
void rq_qos_teardown(request_queue* q);

// Passthrough buffers.
struct caller_map_pages {
    page** pages;
    int page_order;
    int nr_entries;
    unsigned long offset;
    int null_mapped;
    int from_user;
};
int blk_rq_map_user_io(blk_request* rq, caller_map_pages* map_data, user_ptr<void> ubuf, unsigned long buf_len, gfp_t gfp,
                       bool vec, int iov_count, bool check_iter_count, int rw);
int blk_rq_map_user(request_queue* q, blk_request* rq, caller_map_pages* map_data, user_ptr<void> ubuf, unsigned long len,
                    gfp_t gfp);
int rq_map_user_iter(request_queue* q, blk_request* rq, caller_map_pages* map_data, iov_iter* iter, gfp_t gfp);
// Takes the bio, not the request, because completion moves the request on past its first bio. Save
// the bio after mapping and before running the request.
int blk_rq_unmap_user(bio* b);
int rq_map_kernel_buffer(blk_request* rq, void* kbuf, unsigned int len, gfp_t gfp);
int rq_append_bio(blk_request* rq, bio* b);
