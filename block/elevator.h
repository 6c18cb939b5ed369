// I/O schedulers: registered types, their operations and the scheduler
// attached to a queue.
#pragma once

#include <orvex/blk-mq.h>
#include <orvex/sysfs.h>

// Declares the contract between a block request queue and a pluggable I/O scheduler. A registered
// type carries a table of callbacks, and an attached instance points back to its type and keeps
// the scheduler's private data beside its own request hash. Replacing a scheduler goes through a
// context that holds the outgoing and the incoming instance together. The remaining helpers find
// merge partners, either through the hash, keyed by where a request ends, or through a tree of
// requests searched by sector.
struct elevator;
struct elv_sched_type;

struct elv_sched_ops {
    int (*sched_init)(request_queue* q, elevator* e);
    void (*sched_exit)(elevator* e);
    int (*hctx_init)(hctx* hw, unsigned int idx);
    void (*hctx_exit)(hctx* hw, unsigned int idx);
    void (*depth_changed)(request_queue* q);
    void* (*sched_data_alloc)(request_queue* q);
    void (*sched_data_free)(void* data);
    bool (*merge_allowed)(request_queue* q, blk_request* rq, bio* b);
    bool (*bio_merge_try)(request_queue* q, bio* b, unsigned int nr_segs);
    // The int result and the request travel separately: the request comes back through the double
    // pointer.
    int (*merge_candidate)(request_queue* q, blk_request** rq, bio* b);
    void (*request_was_merged)(request_queue* q, blk_request* rq, int type);
    void (*requests_were_merged)(request_queue* q, blk_request* rq, blk_request* absorbed);
    void (*depth_limit)(u32 opf, blk_mq_alloc_params* data);
    void (*request_prepare)(blk_request* rq);
    void (*request_finish)(blk_request* rq);
    void (*requests_insert)(hctx* hw, list_head* list, unsigned int flags);
    blk_request* (*request_dispatch)(hctx* hw);
    bool (*work_pending)(hctx* hw);
    void (*request_completed)(blk_request* rq, u64 now);
    void (*request_requeued)(blk_request* rq);
    blk_request* (*request_before)(request_queue* q, blk_request* rq);
    blk_request* (*request_after)(request_queue* q, blk_request* rq);
    void (*icq_init)(io_ctx_link* icq);
    void (*icq_exit)(io_ctx_link* icq);
};

// The attribute is embedded, so code that holds only a pointer to attr can reach the enclosing
// entry and its two handlers.
struct elv_fs_entry {
    sysfs_attribute attr;
    ssize_t (*show)(elevator* e, char* page);
    ssize_t (*store)(elevator* e, const char* page, size_t count);
};

// The callback table is held by value, so code with a type pointer reaches a callback without a
// second table pointer.
struct elv_sched_type {
    kmem_cache* icq_cache;
    elv_sched_ops ops;
    size_t icq_size;
    size_t icq_align;
    const elv_fs_entry* elevator_attrs;
    const char* elevator_name;
    const char* elevator_alias;
    struct module* elevator_owner;
    // Room for 21 characters and the terminating zero.
    char icq_cache_name[22];
    list_head list;
};

// The two flags are separate bits of the elevator's flags word and can be set together, giving
// 0x3.
#define ELEVATOR_FLAG_REGISTERED 0x1ul
#define ELEVATOR_FLAG_DYING 0x2ul
#define ELV_HASH_BITS 6

struct elevator {
    elv_sched_type* type;
    sched_tag_maps* et;
    void* elevator_data;
    kobject kobj;
    mutex sysfs_lock;
    unsigned long flags;
    // With 6 hash bits this is 64 list heads inside the structure, so a bucket index must stay
    // within 0 to 63.
    hlist_head hash[1 << ELV_HASH_BITS];
};

struct elv_switch_ctx {
    const char* name;
    bool no_uevent;
    elevator* old_e;
    elevator* new_e;
    elv_sched_type* type;
    elv_sched_resources res;
};

#define BLK_MQ_INSERT_AT_HEAD 0x1u

int elv_register(elv_sched_type* e);
void elv_unregister(elv_sched_type* e);
elv_sched_type* elevator_lookup(const char* name);
elv_sched_type* elevator_lookup_get(const char* name);
void elevator_type_put(elv_sched_type* e);
void elevator_choose_default(request_queue* q);
void elevator_set_none(request_queue* q);
int elevator_replace(request_queue* q, elv_switch_ctx* ctx);
int elevator_reattach(request_queue* q, elv_switch_ctx* ctx);
int elevator_swap_locked(request_queue* q, elv_switch_ctx* ctx);
int elevator_change_finish(request_queue* q, elv_switch_ctx* ctx);
elevator* elevator_alloc(request_queue* q, elv_sched_type* e, sched_tag_maps* et);
ssize_t scheduler_attr_show(blk_disk* disk, char* buf);
ssize_t scheduler_attr_store(blk_disk* disk, const char* buf, size_t count);
int elv_register_queue(request_queue* q, bool uevent);
void elv_unregister_queue(request_queue* q);

void elv_rqhash_add(request_queue* q, blk_request* rq);
void elv_rqhash_del(request_queue* q, blk_request* rq);
void elv_rqhash_rehash(request_queue* q, blk_request* rq);
blk_request* elv_rqhash_lookup(request_queue* q, sector_t offset);
void elv_rb_add(rb_tree_root* root, blk_request* rq);
void elv_rb_del(rb_tree_root* root, blk_request* rq);
blk_request* elv_rb_find(rb_tree_root* root, sector_t sector);
blk_request* elv_rb_former_request(request_queue* q, blk_request* rq);
blk_request* elv_rb_latter_request(request_queue* q, blk_request* rq);

bool elv_bio_merge_ok(blk_request* rq, bio* b);
int elv_merge_find(request_queue* q, blk_request** req, bio* b);
bool elv_insert_merge(request_queue* q, blk_request* rq, list_head* free);
void elv_note_merged(request_queue* q, blk_request* rq, int type);
void elv_note_requests_merged(request_queue* q, blk_request* rq, blk_request* next);
blk_request* elv_prev_request(request_queue* q, blk_request* rq);
blk_request* elv_next_request(request_queue* q, blk_request* rq);

// The conversion to bool turns a set bit in any position into true, so the flag's value never
// leaks to callers.
static inline bool rq_hashed(const blk_request* rq) { return rq->rq_flags & RQF_HASHED; }
// The key is the sector just past the request, where a bio must start to extend it at the back. A
// request at sector 100 with 8 sectors has key 108. Adding 4 sectors at the front gives 96 + 12,
// still 108, but adding 4 at the back gives 112, so a hashed request that grows at its end must be
// rehashed.
static inline sector_t rq_hash_key(const blk_request* rq) { return blk_rq_pos(rq) + blk_rq_sectors(rq); }
