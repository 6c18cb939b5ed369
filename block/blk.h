// What the block layer's files share among themselves.
#pragma once

#include <orvex/blk-mq.h>
#include <orvex/jiffies.h>
#include <orvex/mm_types.h>
#include <orvex/time.h>
#include <asm/barrier.h>

// Resubmission of a split-off remainder, ahead of bios queued later.
void submit_bio_noacct_at_head(bio* b);
int bio_poll_once(bio* b, io_comp_batch* iob, unsigned int flags);
void blk_mq_free_plug_rqs(blk_plug_record* plug);

// Plug list links: the first word of a request's queue link.
static inline blk_request* rq_list_next(blk_request* rq) { return (blk_request*)rq->queuelist.next; }
// The link holds the request pointer itself, not the address of a list node, so ordinary list_head
// helpers must not walk such a chain.
static inline void rq_list_set_next(blk_request* rq, blk_request* next) { rq->queuelist.next = (list_head*)next; }
// An empty list has both pointers null, and a lone request is both head and tail. The helpers
// below take the two pointers separately and keep this true.
struct rq_list {
    blk_request* head;
    blk_request* tail;
};
// Overwrites the queue link of rq, so rq must not be on another list that uses that link. The link
// is cleared first because the new tail has to end the chain.
static inline void rq_list_add_tail(blk_request** head, blk_request** tail, blk_request* rq) {
    rq_list_set_next(rq, nullptr);
    if (*tail) rq_list_set_next(*tail, rq);
    else *head = rq;
    *tail = rq;
}
static inline void rq_list_add_head(blk_request** head, blk_request** tail, blk_request* rq) {
    rq_list_set_next(rq, *head);
    *head = rq;
    // On an empty list the new head is also the tail; without this, a following rq_list_add_tail
    // would replace the head and lose rq.
    if (!*tail) *tail = rq;
}
static inline blk_request* rq_list_pop(blk_request** head, blk_request** tail) {
    blk_request* rq = *head;
    if (rq) {
        *head = rq_list_next(rq);
        // Taking the last request must clear the tail too, or the next rq_list_add_tail would link
        // behind the popped request and leave the head null.
        if (!*head) *tail = nullptr;
        // The popped request keeps no pointer into the list it left.
        rq_list_set_next(rq, nullptr);
    }
    return rq;
}

// The request-count default of a scheduler over a tag set.
static inline unsigned int blk_mq_default_nr_requests(const blk_tag_set* set) {
    // Twice the tag depth, with the depth capped at BLKDEV_DEFAULT_RQ before doubling: a depth of
    // 1 gives 2, and any depth at or above the cap gives the same result.
    return 2 * (set->queue_depth < BLKDEV_DEFAULT_RQ ? set->queue_depth : BLKDEV_DEFAULT_RQ);
}
#define BLK_MQ_SHARED_SCHED_RQS 2048u

hctx* blk_mq_map_queue(u32 opf, blk_mq_swq* ctx);
static inline blk_mq_swq* blk_mq_get_ctx(request_queue* q) { return q->queue_ctx; }
bool blk_mq_hctx_stopped(const hctx* hw);
void blk_mq_tag_wait_mark(hctx* hw, blk_request* rq, bool* got);
void blk_mq_update_dispatch_busy(hctx* hw, bool busy);
// Both parts are needed: a hardware queue with contexts but no tags counts as unmapped.
static inline bool blk_mq_hw_queue_mapped(const hctx* hw) { return hw->nr_ctx && hw->tags; }
bool blk_mq_get_budget_and_tag(request_queue* q, blk_request* rq);
// A driver without get_budget yields 0, which blk_mq_set_rq_budget_token accepts as a token, since
// only negative values mean there is none.
static inline int blk_mq_get_dispatch_budget(request_queue* q) {
    return q->mq_ops->get_budget ? q->mq_ops->get_budget(q) : 0;
}
static inline void blk_mq_put_dispatch_budget(request_queue* q, int token) {
    if (q->mq_ops->put_budget) q->mq_ops->put_budget(q, token);
}
static inline void blk_mq_set_rq_budget_token(blk_request* rq, int token) {
    if (token >= 0 && rq->q->mq_ops->set_rq_budget_token) rq->q->mq_ops->set_rq_budget_token(rq, token);
}
// The -1 for a driver without a getter is a value the setter above ignores, so the result can be
// handed on unchecked.
static inline int blk_mq_get_rq_budget_token(blk_request* rq) {
    return rq->q->mq_ops->get_rq_budget_token ? rq->q->mq_ops->get_rq_budget_token(rq) : -1;
}
void blk_mq_put_driver_tag(blk_request* rq);
void blk_mq_sched_insert_requests(hctx* hw, blk_mq_swq* ctx, list_head* list, bool run_async);
void blk_mq_mark_tag_wait_entry_init(hctx* hw);
void blk_mq_release_hctx_kobj(hctx* hw);

// The disk glue the multi-queue layer needs.
int queue_sysfs_register(blk_disk* disk);
void queue_sysfs_unregister(blk_disk* disk);
int mq_sysfs_add_disk(blk_disk* disk);
void mq_sysfs_remove_disk(blk_disk* disk);
void mq_sysfs_setup(request_queue* q);
void mq_sysfs_teardown(request_queue* q);
int mq_sysfs_add_hctxs(request_queue* q);
void mq_sysfs_remove_hctxs(request_queue* q);
void mq_hctx_kobject_prepare(hctx* hw);

bool blk_mq_cached_usable(blk_request* rq, request_queue* q, u32 opf);
void blk_mq_requeue_work(work_item* work);
void blk_mq_update_cpu_map(blk_tag_set* set);
void blk_mq_run_work_fn(work_item* work);

// Just a plain list_empty: it adds no check or ordering of its own against a concurrent list
// change.
static inline bool list_empty_careful(const list_head* head) { return list_empty(head); }
void blk_mq_stop_all_work_pending(request_queue* q);

// Every block device of a disk's partition table from number start on.
#define disk_for_each_part(disk, idx, part, start)                                                   \
    for (u32 idx = (start); ((part) = (bdev*)xa_find(&(disk)->part_tbl, &idx, 0xffffffffu, XA_PRESENT)); idx++)

// The hardware queues' processor hot-plug callbacks ("block/mq:online",
// "block/mq:dead"), for one hardware queue's registration node.
int blk_mq_hctx_notify_online(unsigned int cpu, hlist_node* node);
int blk_mq_hctx_notify_offline(unsigned int cpu, hlist_node* node);
int blk_mq_hctx_notify_dead(unsigned int cpu, hlist_node* node);
