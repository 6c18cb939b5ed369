// Queue set-up: software and hardware queues of a queue on a tag set, the
// CPU mapping, tag-set sharing, freezing, the timeout work, request-count
// and hardware-queue-count changes, tear-down and release.
#include <orvex/blk-mq.h>
#include <orvex/bug.h>
#include <orvex/cpuhotplug.h>
#include <orvex/cpumask.h>
#include <orvex/delay.h>
#include <orvex/errno.h>
#include <orvex/init.h>
#include <orvex/jiffies.h>
#include <orvex/kernel.h>
#include <orvex/printk.h>
#include <orvex/sched.h>
#include <orvex/slab.h>
#include <orvex/string.h>

#include "blk.h"
#include "elevator.h"

// ---- freezing ----

void blk_queue_freeze_begin(request_queue* q) {
    bool run = false;
    {
        mutex_guard g(&q->mq_freeze_lock);
        // Freezes nest: just the first one kills the usage counter, and later ones only raise the
        // depth.
        if (++q->mq_freeze_depth == 1) {
            percpu_ref_kill(&q->q_usage_counter);
            run = queue_is_mq(q);
        }
    }
    // Requests still waiting in the queues hold usage references, so they are pushed out to let
    // the counter reach zero. This happens after the mutex is released.
    if (run) blk_mq_run_hw_queues(q, false);
}

// Needs a preceding blk_queue_freeze_begin: a counter that has not been killed does not read as
// zero, and the wait would not end.
void blk_queue_freeze_wait(request_queue* q) { wait_event(q->mq_freeze_wq, percpu_ref_count_is_zero(&q->q_usage_counter)); }

// On return nobody holds a usage reference. A caller that holds one itself would wait for ever.
void blk_mq_freeze_queue_nomemsave(request_queue* q) {
    blk_queue_freeze_begin(q);
    blk_queue_freeze_wait(q);
}

void blk_mq_unfreeze_core(request_queue* q, bool force_atomic) {
    mutex_guard g(&q->mq_freeze_lock);
    // Set before the counter is revived, so that it comes back in atomic rather than per-processor
    // mode.
    if (force_atomic) q->q_usage_counter.data->force_atomic = true;
    q->mq_freeze_depth--;
    // An unfreeze without a matching freeze is warned about and the depth put back to 0; the
    // counter is left alone, as it was not killed.
    if (WARN_ON_ONCE(q->mq_freeze_depth < 0)) {
        q->mq_freeze_depth = 0;
        return;
    }
    // With two freezes outstanding, the first unfreeze goes from 2 to 1 and the queue stays
    // frozen; the second revives the counter and wakes the waiters.
    if (!q->mq_freeze_depth) {
        percpu_ref_revive(&q->q_usage_counter);
        wake_up_all(&q->mq_freeze_wq);
    }
}

void blk_mq_unfreeze_queue_nomemrestore(request_queue* q) { blk_mq_unfreeze_core(q, false); }

// ---- timeouts ----

struct expiry_scan {
    // Earliest deadline still ahead, or 0 when none was found.
    unsigned long next;
    // The time both passes measure against, taken once so that requests expiring during the scan
    // are left for a later one.
    unsigned long start;
    bool found;
    // False in the pass that merely looks for an expired request, true in the pass that acts on
    // them.
    bool handle;
};

static bool rq_expired(blk_request* rq, expiry_scan* s) {
    // Requests not yet started or already completed have no running deadline, and one marked timed
    // out has been dealt with before.
    if (blk_mq_rq_state(rq) != MQ_RQ_IN_FLIGHT || (rq->rq_flags & RQF_TIMED_OUT)) return false;
    unsigned long deadline = READ_ONCE(rq->deadline);
    // The time macros survive a wrap of jiffies. With start 1000, a deadline of 990 has expired,
    // while 1250 and then 1100 leave next at 1100.
    if (time_after_eq(s->start, deadline)) return true;
    if (!s->next || time_after(s->next, deadline)) s->next = deadline;
    return false;
}

static bool expiry_visit(blk_request* rq, void* priv) {
    auto* s = (expiry_scan*)priv;
    if (!rq_expired(rq, s)) return true;
    if (!s->handle) {
        s->found = true;
        // Returning false ends the walk, since one expired request is enough to call for the
        // second pass.
        return false;
    }
    rq->rq_flags |= RQF_TIMED_OUT;
    if (rq->q->mq_ops->timeout) {
        int ret = rq->q->mq_ops->timeout(rq);
        // BLK_EH_DONE means the driver has taken care of the request, so it must not be touched
        // again. Any other answer, or a driver without the callback, gives the request a fresh
        // timeout.
        if (ret == BLK_EH_DONE) return true;
        WARN_ON_ONCE(ret != BLK_EH_RESET_TIMER);
    }
    request_arm_timeout(rq);
    return true;
}

void blk_mq_expiry_scan(work_item* work) {
    request_queue* q = container_of(work, request_queue, timeout_work);
    // Holds the queue in use during the walk; if no reference can be had, the scan is dropped.
    if (!queue_usage_try_enter(q, true)) return;
    expiry_scan s{0, jiffies, false, false};
    blk_mq_queue_tag_iter(q, expiry_visit, &s);
    if (s.found) {
        // Waits for dispatches under way before the driver hears of a timeout. The second pass
        // judges every request afresh, because one found expired may have completed in the
        // meantime.
        blk_mq_quiesce_wait(q->tag_set);
        // The first pass stopped early, so its earliest deadline covers part of the requests and
        // is collected anew.
        s.next = 0;
        s.handle = true;
        blk_mq_queue_tag_iter(q, expiry_visit, &s);
    }
    if (s.next) {
        mod_timer(&q->timeout, timeout_cap(s.next));
    } else {
        // No deadline lies ahead, so the mapped hardware queues are marked idle and stop counting
        // as active users of shared tags.
        for (unsigned i = 0; i < q->nr_hw_queues; i++) {
            hctx* hw = q->queue_hw_ctx[i];
            if (blk_mq_hw_queue_mapped(hw)) blk_mq_tags_mark_idle(hw);
        }
    }
    queue_usage_exit(q);
}

// ---- hardware queues ----

// Processor hot-plug of hardware queues.  A hardware queue whose last
// online processor goes is made inactive (new allocations on it go
// elsewhere) and waits for its requests; one whose processor comes back is
// active again; the requests a dead processor left in its software queue
// go to the hardware queue's dispatch list.

static bool hctx_serves_cpu(const hctx* hw, unsigned int cpu) { return (hw->cpumask >> cpu) & 1; }

int blk_mq_hctx_notify_online(unsigned int cpu, hlist_node* node) {
    hctx* hw = hlist_entry(node, hctx, cpuhp_online);
    if (hctx_serves_cpu(hw, cpu)) __atomic_fetch_and(&hw->state, ~BLK_MQ_S_INACTIVE, __ATOMIC_SEQ_CST);
    return 0;
}

namespace {
// Carries the queue looked for into the tag walk and the answer back out. Tag maps can be shared
// by several hardware queues, hence the comparison with hw.
struct hctx_busy_scan {
    hctx* hw;
    bool busy;
};
bool hctx_request_busy(blk_request* rq, void* data) {
    auto* scan = (hctx_busy_scan*)data;
    if (rq->mq_hctx != scan->hw) return true;
    scan->busy = true;
    return false;
}
}  // namespace

int blk_mq_hctx_notify_offline(unsigned int cpu, hlist_node* node) {
    hctx* hw = hlist_entry(node, hctx, cpuhp_online);
    // A hardware queue with no software queue receives no requests, so there is nothing to wait
    // for.
    if (!hw->nr_ctx) return 0;
    // Another online processor still mapped to it keeps it serving.
    unsigned long others = hw->cpumask & cpu_online_mask->bits[0] & ~(1ul << cpu);
    // The leaving processor is masked out because it may still be marked online. With cpumask
    // 0b11, both online and processor 1 leaving, 0b01 remains and the queue stays active.
    if (others) return 0;
    // Must come before the wait below; otherwise new requests could keep arriving and the queue
    // might never be seen empty.
    __atomic_fetch_or(&hw->state, BLK_MQ_S_INACTIVE, __ATOMIC_SEQ_CST);
    request_queue* q = hw->queue;
    if (!queue_usage_try_enter(q, false)) return 0;
    // With a scheduler attached, requests are allocated from its tags, including those that have
    // no driver tag yet, so that map shows them all.
    blk_tag_map* tags = hw->sched_tags ? hw->sched_tags : hw->tags;
    for (;;) {
        hctx_busy_scan scan = {hw, false};
        if (tags) blk_mq_tag_map_iter(tags, hctx_request_busy, &scan, BT_TAG_ITER_RESERVED);
        if (!scan.busy) break;
        // The wait has no time limit and sleeps between scans, so it lasts as long as the slowest
        // request.
        msleep(5);
    }
    queue_usage_exit(q);
    return 0;
}

int blk_mq_hctx_notify_dead(unsigned int cpu, hlist_node* node) {
    hctx* hw = hlist_entry(node, hctx, cpuhp_dead);
    if (!hctx_serves_cpu(hw, cpu)) return 0;
    // blk_mq_map_software_queues sets no bit but 0 in cpumask, so the check above lets through
    // processor 0 alone, which matches the single entry allocated for queue_ctx.
    blk_mq_swq* ctx = &hw->queue->queue_ctx[cpu];
    LIST_HEAD(moved);
    {
        spinlock_guard g(&ctx->lock);
        if (!list_empty(&ctx->rq_lists[hw->type])) {
            // The list is emptied and its bit cleared under one hold of ctx->lock, so the two
            // agree for anyone who takes the lock. It is released before hw->lock is taken, so the
            // locks never nest here.
            list_splice_init(&ctx->rq_lists[hw->type], &moved);
            unsigned bit = ctx->index_hw[hw->type];
            unsigned long* w = &hw->ctx_map.map[bit >> hw->ctx_map.shift].word;
            __atomic_fetch_and(w, ~(1ul << (bit & ((1u << hw->ctx_map.shift) - 1))), __ATOMIC_SEQ_CST);
        }
    }
    if (list_empty(&moved)) return 0;
    {
        spinlock_guard g(&hw->lock);
        list_splice_tail_init(&moved, &hw->dispatch);
    }
    // sched_dispatch_pass serves hw->dispatch before other work, so this run picks the moved
    // requests up first.
    blk_mq_run_hw_queue(hw, true);
    return 0;
}

static int __init blk_mq_hotplug_init() {
    // Registered as multi-instance states: each hardware queue adds its own node later, and the
    // callbacks get that node as a second argument, hence the casts.
    __cpuhp_setup_state(CPUHP_BLOCK_MQ_DEAD, "block/mq:dead", false, nullptr,
                        reinterpret_cast<int (*)(unsigned int)>(blk_mq_hctx_notify_dead), true);
    __cpuhp_setup_state(CPUHP_AP_BLOCK_MQ_ONLINE, "block/mq:online", false,
                        reinterpret_cast<int (*)(unsigned int)>(blk_mq_hctx_notify_online),
                        reinterpret_cast<int (*)(unsigned int)>(blk_mq_hctx_notify_offline), true);
    return 0;
}
subsys_initcall(blk_mq_hotplug_init);

static void blk_mq_hctx_hotplug_add(blk_tag_set* set, hctx* hw) {
    // Stacking drivers skip the online state and so do not wait for requests when a processor
    // leaves. The unhashed test keeps a node from being added twice.
    if (!(set->flags & BLK_MQ_F_STACKING) && hlist_unhashed(&hw->cpuhp_online))
        __cpuhp_state_add_instance(CPUHP_AP_BLOCK_MQ_ONLINE, &hw->cpuhp_online, false);
    if (hlist_unhashed(&hw->cpuhp_dead)) __cpuhp_state_add_instance(CPUHP_BLOCK_MQ_DEAD, &hw->cpuhp_dead, false);
}

static void blk_mq_hctx_hotplug_remove(hctx* hw) {
    if (!hlist_unhashed(&hw->cpuhp_online)) {
        __cpuhp_state_remove_instance(CPUHP_AP_BLOCK_MQ_ONLINE, &hw->cpuhp_online, false);
        // Removal leaves the node looking linked. Resetting it lets a parked hardware queue be
        // added again when it is reused.
        INIT_HLIST_NODE(&hw->cpuhp_online);
    }
    if (!hlist_unhashed(&hw->cpuhp_dead)) {
        __cpuhp_state_remove_instance(CPUHP_BLOCK_MQ_DEAD, &hw->cpuhp_dead, false);
        INIT_HLIST_NODE(&hw->cpuhp_dead);
    }
}

static hctx* blk_mq_hctx_create(blk_tag_set* set, request_queue* q, unsigned index, int node) {
    hctx* hw = nullptr;
    {
        spinlock_guard g(&q->unused_hctx_lock);
        hctx* h;
        list_for_each_entry(h, &q->unused_hctx_list, hctx_list) {
            // The node must match exactly, and it is compared before NUMA_NO_NODE is replaced
            // below. A caller that passes the node of a queue just retired thus gets that queue
            // back without a new allocation.
            if (h->numa_node == node) {
                list_del_init(&h->hctx_list);
                hw = h;
                break;
            }
        }
    }
    bool fresh = !hw;
    if (fresh) {
        if (node == NUMA_NO_NODE) node = set->numa_node;
        // GFP_NOIO, because other queues may be frozen while this runs and reclaim must not wait
        // for their I/O. No retries and no warning, as blk_mq_rebuild_hctxs can fall back to a
        // retired queue.
        hw = (hctx*)kzalloc_node(sizeof(hctx), GFP_NOIO | __GFP_NOWARN | __GFP_NORETRY, node);
        if (!hw) return nullptr;
        hw->cpumask = 0;
        atomic_set(&hw->nr_active, 0);
        hw->numa_node = node;
        // The shared flag is left out here; blk_mq_set_queue_shared puts it on once the queue is
        // mapped.
        hw->flags = set->flags & ~BLK_MQ_F_TAG_QUEUE_SHARED;
        INIT_DELAYED_WORK(&hw->run_work, blk_mq_run_work_fn);
        spin_lock_init(&hw->lock);
        INIT_LIST_HEAD(&hw->dispatch);
        INIT_LIST_HEAD(&hw->hctx_list);
        hw->queue = q;
        // Room for one software queue, the limit blk_mq_map_software_queues checks with BUG_ON.
        hw->ctxs = (blk_mq_swq**)kcalloc(1, sizeof(blk_mq_swq*), GFP_NOIO | __GFP_NOWARN | __GFP_NORETRY);
        if (!hw->ctxs || sbitmap_init_node(&hw->ctx_map, 1, 3, GFP_NOIO | __GFP_NOWARN | __GFP_NORETRY, node,
                                           false, false)) {
            // The kobject is not prepared yet, so the memory is freed directly. After
            // mq_hctx_kobject_prepare, the release goes through kobject_put.
            kfree(hw->ctxs);
            kfree(hw);
            return nullptr;
        }
        hw->nr_ctx = 0;
        blk_mq_mark_tag_wait_entry_init(hw);
        mq_hctx_kobject_prepare(hw);
    }
    // From here on new and reused queues take the same path: the flush queue, tags and driver data
    // were given up on retirement and have to be set up again.
    hw->queue_num = index;
    hw->fq = flush_queue_create(hw->numa_node, set->cmd_size, GFP_NOIO | __GFP_NOWARN | __GFP_NORETRY);
    if (!hw->fq) goto fail;
    hw->tags = set->tags[index];
    if (set->ops->init_hctx && set->ops->init_hctx(hw, set->driver_data, index)) goto fail_fq;
    if (set->ops->init_request &&
        set->ops->init_request(set, flush_queue_request(hw->fq), index, hw->numa_node)) {
        // The driver has already accepted the hardware queue, so that step is undone before the
        // flush queue goes.
        if (set->ops->exit_hctx) set->ops->exit_hctx(hw, index);
        goto fail_fq;
    }
    WRITE_ONCE(flush_queue_request(hw->fq)->state, MQ_RQ_IDLE);
    blk_mq_hctx_hotplug_add(set, hw);
    return hw;
fail_fq:
    flush_queue_destroy(hw->fq);
    hw->fq = nullptr;
fail:
    if (fresh) kobject_put(&hw->kobj);
    return nullptr;
}

static void blk_mq_hctx_retire(request_queue* q, blk_tag_set* set, hctx* hw, unsigned index) {
    if (blk_mq_hw_queue_mapped(hw)) blk_mq_tags_mark_idle(hw);
    blk_request* flush_rq = hw->fq ? flush_queue_request(hw->fq) : nullptr;
    if (blk_queue_flag_test(QUEUE_FLAG_INIT_DONE, q) && flush_rq && set->tags[index]) {
        blk_tag_map* tags = set->tags[index];
        WARN_ON_ONCE(atomic_read(&flush_rq->ref) != 0);
        // Tag walks find requests through rqs[], so each slot still pointing to the flush request
        // is cleared before that request is freed. The exchange leaves slots with other requests
        // alone.
        for (unsigned i = 0; i < tags->nr_tags; i++) {
            // Loaded anew for each slot, because a failed exchange overwrites rq with the value it
            // found.
            blk_request* rq = flush_rq;
            __atomic_compare_exchange_n(&tags->rqs[i], &rq, nullptr, false, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED);
        }
    }
    // Comes before the driver and flush data are torn down, so no hot-plug callback can run on a
    // half-dismantled queue.
    blk_mq_hctx_hotplug_remove(hw);
    if (flush_rq && set->ops->exit_request) set->ops->exit_request(set, flush_rq, index);
    if (set->ops->exit_hctx) set->ops->exit_hctx(hw, index);
    if (hw->fq) {
        // Blocking drivers dispatch inside an SRCU section, so the flush queue may be freed only
        // after such sections have ended.
        if (set->flags & BLK_MQ_F_BLOCKING) synchronize_srcu(set->srcu);
        flush_queue_destroy(hw->fq);
        hw->fq = nullptr;
    }
    spinlock_guard g(&q->unused_hctx_lock);
    // The structure is parked rather than freed; blk_mq_hctx_create may take it again, and
    // blk_mq_release_queue drops what is left.
    list_add(&hw->hctx_list, &q->unused_hctx_list);
}

static void blk_mq_rebuild_hctxs(blk_tag_set* set, request_queue* q) {
    if (q->hctx_slots < set->nr_hw_queues) {
        auto** table = (hctx**)kcalloc(set->nr_hw_queues, sizeof(hctx*), GFP_KERNEL);
        // nr_hw_queues stays as it was, which is how callers notice the failure; for a new queue
        // it is still 0.
        if (!table) return;
        if (q->queue_hw_ctx) {
            memcpy(table, q->queue_hw_ctx, q->hctx_slots * sizeof(hctx*));
            kfree(q->queue_hw_ctx);
        }
        q->queue_hw_ctx = table;
        q->hctx_slots = set->nr_hw_queues;
    }
    unsigned i;
    for (i = 0; i < set->nr_hw_queues; i++) {
        int old_node = NUMA_NO_NODE;
        hctx* old = q->queue_hw_ctx[i];
        if (old) {
            old_node = old->numa_node;
            // Retiring first puts the old structure on the unused list, where the fallback below
            // can find it by its node.
            blk_mq_hctx_retire(q, set, old, i);
        }
        hctx* hw = blk_mq_hctx_create(set, q, i, NUMA_NO_NODE);
        if (!hw && old) {
            printk(KERN_WARNING "Allocate new hctx on node %d fails, fallback to previous one on node %d\n",
                   NUMA_NO_NODE, old_node);
            hw = blk_mq_hctx_create(set, q, i, old_node);
            WARN_ON_ONCE(!hw);
        }
        q->queue_hw_ctx[i] = hw;
        if (!hw) break;
    }
    if (i == set->nr_hw_queues) {
        // On success the surplus of a larger old count is retired: going from 4 to 2 drops indexes
        // 2 and 3.
        unsigned old_nr = q->nr_hw_queues;
        q->nr_hw_queues = set->nr_hw_queues;
        for (unsigned j = set->nr_hw_queues; j < old_nr; j++) {
            if (q->queue_hw_ctx[j]) blk_mq_hctx_retire(q, set, q->queue_hw_ctx[j], j);
            q->queue_hw_ctx[j] = nullptr;
        }
    } else {
        // On failure only the additions are taken back. Growing from 2 to 4 and failing at index 3
        // retires index 2, and nr_hw_queues remains 2.
        for (unsigned j = q->nr_hw_queues; j < i; j++) {
            if (q->queue_hw_ctx[j]) blk_mq_hctx_retire(q, set, q->queue_hw_ctx[j], j);
            q->queue_hw_ctx[j] = nullptr;
        }
    }
}

static void blk_mq_map_software_queues(request_queue* q) {
    blk_tag_set* set = q->tag_set;
    for (unsigned i = 0; i < q->nr_hw_queues; i++) {
        hctx* hw = q->queue_hw_ctx[i];
        hw->cpumask = 0;
        hw->nr_ctx = 0;
        hw->dispatch_from = nullptr;
    }
    blk_mq_swq* ctx = q->queue_ctx;
    for (unsigned j = 0; j < HCTX_MAX_TYPES; j++) {
        if (j >= set->nr_maps || !set->map[j].nr_queues) {
            // A type without queues of its own uses the default one, so lookups by type find a
            // hardware queue.
            ctx->hctxs[j] = ctx->hctxs[HCTX_TYPE_DEFAULT];
            continue;
        }
        unsigned idx = set->map[j].mq_map[0];
        if (!set->tags[idx]) {
            // Tag maps are made when a queue is first mapped. If that fails, the processor is sent
            // to hardware queue 0 instead.
            set->tags[idx] = blk_mq_request_pool_create(set, idx, set->queue_depth);
            if (!set->tags[idx]) {
                set->map[j].mq_map[0] = 0;
                idx = 0;
            }
        }
        hctx* hw = q->queue_hw_ctx[idx];
        ctx->hctxs[j] = hw;
        // Two types may lead to the same hardware queue. The software queue is linked once, and
        // hw->type keeps the type that came first.
        if (hw->cpumask & 1) continue;
        hw->cpumask |= 1;
        hw->type = (u16)j;
        ctx->index_hw[j] = hw->nr_ctx;
        BUG_ON(hw->nr_ctx >= 1);
        hw->ctxs[hw->nr_ctx++] = ctx;
    }
    for (unsigned i = 0; i < q->nr_hw_queues; i++) {
        hctx* hw = q->queue_hw_ctx[i];
        if (!hw->nr_ctx) {
            // Nothing maps here, so the tags can go, except those of index 0, the fallback used
            // above. Null hw->tags marks the queue as unmapped.
            if (i) {
                blk_mq_request_pool_free(set, set->tags[i], i);
                set->tags[i] = nullptr;
            }
            hw->tags = nullptr;
            continue;
        }
        hw->tags = set->tags[i];
        BUG_ON(!hw->tags);
        sbitmap_set_depth(&hw->ctx_map, hw->nr_ctx);
        hw->next_cpu = 0;
        hw->next_cpu_batch = 8;
    }
}

static void blk_mq_set_queue_shared(request_queue* q, bool shared) {
    for (unsigned i = 0; i < q->nr_hw_queues; i++) {
        hctx* hw = q->queue_hw_ctx[i];
        if (shared) {
            hw->flags |= BLK_MQ_F_TAG_QUEUE_SHARED;
        } else {
            // Marked idle while the shared flag is still set, so the queue is taken out of the
            // active users before it stops counting as shared.
            blk_mq_tags_mark_idle(hw);
            hw->flags &= ~BLK_MQ_F_TAG_QUEUE_SHARED;
        }
    }
}

static void blk_mq_set_queues_shared(blk_tag_set* set, bool shared) {
    request_queue* q;
    list_for_each_entry(q, &set->tag_list, tag_set_list) {
        // Frozen so that no request is in flight while the flag changes. Callers hold
        // tag_list_lock, which keeps the list steady.
        blk_mq_freeze_queue_nomemsave(q);
        blk_mq_set_queue_shared(q, shared);
        blk_mq_unfreeze_queue_nomemrestore(q);
    }
}

int blk_mq_setup_queue(blk_tag_set* set, request_queue* q) {
    q->mq_ops = set->ops;
    q->tag_set = set;
    q->queue_ctx = (blk_mq_swq*)kzalloc(sizeof(blk_mq_swq), GFP_KERNEL);
    if (!q->queue_ctx) goto fail;
    spin_lock_init(&q->unused_hctx_lock);
    INIT_LIST_HEAD(&q->unused_hctx_list);
    mq_sysfs_setup(q);
    if (!q->mq_kobj) goto fail_ctx;
    blk_mq_rebuild_hctxs(set, q);
    // blk_mq_rebuild_hctxs returns nothing; a count still at 0 is its sign of failure.
    if (!q->nr_hw_queues) goto fail_sysfs;
    INIT_WORK(&q->timeout_work, blk_mq_expiry_scan);
    blk_queue_rq_timeout(q, set->timeout ? set->timeout : 30000);
    blk_queue_flag_set(QUEUE_FLAG_SAME_COMP, q);
    INIT_DELAYED_WORK(&q->requeue_work, blk_mq_requeue_work);
    INIT_LIST_HEAD(&q->flush_list);
    INIT_LIST_HEAD(&q->requeue_list);
    spin_lock_init(&q->requeue_lock);
    q->nr_requests = set->queue_depth;
    q->async_depth = set->queue_depth;
    {
        blk_mq_swq* ctx = q->queue_ctx;
        spin_lock_init(&ctx->lock);
        for (auto& l : ctx->rq_lists) INIT_LIST_HEAD(&l);
        ctx->cpu = 0;
        ctx->queue = q;
    }
    blk_mq_map_software_queues(q);
    {
        mutex_guard g(&set->tag_list_lock);
        // The second queue on a set makes its tags shared. Queues already listed are frozen and
        // switched first; the new one carries no I/O yet, so it is flagged without a freeze and
        // listed last.
        if (!list_empty(&set->tag_list) && !(set->flags & BLK_MQ_F_TAG_QUEUE_SHARED)) {
            set->flags |= BLK_MQ_F_TAG_QUEUE_SHARED;
            blk_mq_set_queues_shared(set, true);
        }
        if (set->flags & BLK_MQ_F_TAG_QUEUE_SHARED) blk_mq_set_queue_shared(q, true);
        list_add_tail(&q->tag_set_list, &set->tag_list);
    }
    return 0;
fail_sysfs:
    mq_sysfs_teardown(q);
fail_ctx:
    if (q->queue_ctx && !q->mq_kobj) kfree(q->queue_ctx);
    q->queue_ctx = nullptr;
fail:
    q->mq_ops = nullptr;
    return -ENOMEM;
}

request_queue* blk_mq_queue_create(blk_tag_set* set, queue_limits_record* lim, void* queuedata) {
    queue_limits_record defaults{};
    if (!lim) lim = &defaults;
    lim->features |= BLK_FEAT_IO_STAT | BLK_FEAT_NOWAIT;
    // A polling map exists only when nr_maps goes beyond its index. Note that the caller's limits
    // record is modified.
    if (set->nr_maps > HCTX_TYPE_POLL) lim->features |= BLK_FEAT_POLL;
    request_queue* q = request_queue_create(lim, set->numa_node);
    if (IS_ERR(q)) return q;
    q->queuedata = queuedata;
    int err = blk_mq_setup_queue(set, q);
    if (err) {
        blk_put_queue(q);
        return (request_queue*)ERR_PTR(err);
    }
    return q;
}

blk_disk* __blk_mq_alloc_disk(blk_tag_set* set, queue_limits_record* lim, void* queuedata, void*) {
    request_queue* q = blk_mq_queue_create(set, lim, queuedata);
    if (IS_ERR(q)) return (blk_disk*)q;
    blk_disk* disk = disk_alloc_on_node(q, set->numa_node);
    if (!disk) {
        // Destroying drains and dismantles the queue but keeps the reference from its creation, so
        // a separate put follows.
        blk_mq_queue_destroy(q);
        blk_put_queue(q);
        return (blk_disk*)ERR_PTR(-ENOMEM);
    }
    disk->state |= GD_OWNS_QUEUE;
    return disk;
}

blk_disk* blk_mq_alloc_disk_for_queue(request_queue* q, void*) {
    // The disk needs its own queue reference, which is given back if the allocation fails. Failure
    // is null here, not an error pointer as in __blk_mq_alloc_disk.
    if (!blk_get_queue(q)) return nullptr;
    blk_disk* disk = disk_alloc_on_node(q, NUMA_NO_NODE);
    if (!disk) blk_put_queue(q);
    return disk;
}

// ---- tear-down ----

void blk_mq_stop_all_work(request_queue* q) {
    // The sync variants also wait for handlers already running, so this must not be called from
    // one of these works.
    cancel_delayed_work_sync(&q->requeue_work);
    for (unsigned i = 0; i < q->nr_hw_queues; i++) cancel_delayed_work_sync(&q->queue_hw_ctx[i]->run_work);
}

// Cancels work that is queued but not running.
void blk_mq_stop_all_work_pending(request_queue* q) {
    cancel_delayed_work(&q->requeue_work);
    for (unsigned i = 0; i < q->nr_hw_queues; i++) cancel_delayed_work(&q->queue_hw_ctx[i]->run_work);
}

void blk_mq_teardown_queue(request_queue* q) {
    blk_tag_set* set = q->tag_set;
    for (unsigned i = 0; i < min(set->nr_hw_queues, q->nr_hw_queues); i++)
        if (q->queue_hw_ctx[i]) blk_mq_hctx_retire(q, set, q->queue_hw_ctx[i], i);
    mutex_guard g(&set->tag_list_lock);
    list_del_init(&q->tag_set_list);
    // Tested after this queue has left the list: if one queue remains, it no longer shares its
    // tags and the flag is taken off it.
    if (list_is_singular(&set->tag_list)) {
        set->flags &= ~BLK_MQ_F_TAG_QUEUE_SHARED;
        blk_mq_set_queues_shared(set, false);
    }
}

void blk_mq_queue_destroy(request_queue* q) {
    WARN_ON_ONCE(!queue_is_mq(q));
    WARN_ON_ONCE(blk_queue_flag_test(QUEUE_FLAG_REGISTERED, q));
    // The order matters: new users are turned away first, then requests drain, then the timer and
    // the works stop, and only then are the hardware queues they use retired.
    blk_queue_flag_set(QUEUE_FLAG_DYING, q);
    queue_begin_drain(q);
    blk_queue_freeze_wait(q);
    queue_timeout_sync(q);
    blk_mq_stop_all_work(q);
    blk_mq_teardown_queue(q);
}

void blk_mq_release_queue(request_queue* q) {
    for (unsigned i = 0; i < q->nr_hw_queues; i++) {
        hctx* hw = q->queue_hw_ctx[i];
        // An empty hctx_list means the queue was never parked, that is, blk_mq_teardown_queue has
        // not run for it.
        if (hw) WARN_ON_ONCE(list_empty(&hw->hctx_list));
    }
    spin_lock(&q->unused_hctx_lock);
    while (!list_empty(&q->unused_hctx_list)) {
        hctx* hw = list_first_entry(&q->unused_hctx_list, hctx, hctx_list);
        list_del_init(&hw->hctx_list);
        // The lock is released around the put, since dropping the last reference runs the release
        // function, which should not happen under a spinlock.
        spin_unlock(&q->unused_hctx_lock);
        kobject_put(&hw->kobj);
        spin_lock(&q->unused_hctx_lock);
    }
    spin_unlock(&q->unused_hctx_lock);
    kfree(q->queue_hw_ctx);
    q->queue_hw_ctx = nullptr;
    mq_sysfs_teardown(q);
}

// ---- changes ----

sched_tag_maps* blk_mq_change_request_count(request_queue* q, sched_tag_maps* et, unsigned int nr) {
    blk_tag_set* set = q->tag_set;
    sched_tag_maps* old = nullptr;
    unsigned long old_nr = q->nr_requests;
    // Keeps dispatch away while tag maps are resized or swapped.
    blk_mq_quiesce_queue(q);
    if (blk_mq_is_shared_tags(set->flags)) {
        if (q->elv && q->sched_shared_tags) {
            // Stored before the call because the resize gets nothing but the queue.
            q->nr_requests = nr;
            blk_mq_shared_sched_tags_resize(q);
        } else {
            blk_mq_shared_tags_resize(set, nr);
        }
    } else if (!q->elv) {
        for (unsigned i = 0; i < q->nr_hw_queues; i++)
            if (q->queue_hw_ctx[i]->tags) blk_mq_tag_update_depth(q->queue_hw_ctx[i], &q->queue_hw_ctx[i]->tags, nr);
    } else if (q->elv->et && nr <= q->elv->et->nr_requests) {
        for (unsigned i = 0; i < q->nr_hw_queues; i++)
            if (q->queue_hw_ctx[i]->sched_tags)
                sbitmap_queue_resize(&q->queue_hw_ctx[i]->sched_tags->bitmap_tags, nr - set->reserved_tags);
    } else if (et) {
        // Growing past the allocated size needs the maps the caller prepared in et. The old ones
        // are returned for the caller to free; null means nothing was swapped.
        old = q->elv->et;
        q->elv->et = et;
        for (unsigned i = 0; i < q->nr_hw_queues; i++) q->queue_hw_ctx[i]->sched_tags = et->tags[i];
    }
    q->nr_requests = nr;
    // Keeps the share of async requests: from 128 to 256 requests, a depth of 96 becomes 192. The
    // floor of 1 catches results that round down to 0.
    unsigned long ad = old_nr ? (unsigned long)nr * q->async_depth / old_nr : nr;
    q->async_depth = (unsigned)max(1ul, ad);
    // Called after both depths are stored, so the scheduler reads the new values.
    if (q->elv && q->elv->type->ops.depth_changed) q->elv->type->ops.depth_changed(q);
    blk_mq_unquiesce_queue(q);
    return old;
}

// Grows the tag set's table of tag maps to nr entries (the new ones empty,
// or the shared map); false when there is no memory.
static bool blk_mq_tag_table_grow(blk_tag_set* set, unsigned nr) {
    if (nr <= set->nr_hw_queues) return true;
    auto** table = (blk_tag_map**)kcalloc(nr, sizeof(blk_tag_map*), GFP_NOIO);
    if (!table) return false;
    // Copies by the old count, so set->nr_hw_queues must not be raised before this call.
    memcpy(table, set->tags, set->nr_hw_queues * sizeof(blk_tag_map*));
    if (blk_mq_is_shared_tags(set->flags))
        for (unsigned i = set->nr_hw_queues; i < nr; i++) table[i] = set->shared_tags;
    kfree(set->tags);
    set->tags = table;
    return true;
}

// Frees the tag maps of the indexes from first up to nr.
static void blk_mq_tag_maps_free_from(blk_tag_set* set, unsigned first, unsigned nr) {
    // A shared map sits in every slot but belongs to the set, so it must not be freed per index.
    if (blk_mq_is_shared_tags(set->flags)) return;
    for (unsigned i = first; i < nr; i++) {
        if (set->tags[i]) blk_mq_request_pool_free(set, set->tags[i], i);
        set->tags[i] = nullptr;
    }
}

void blk_mq_update_nr_hw_queues(blk_tag_set* set, int nr_hw_queues) {
    down_write(&set->update_nr_hwq_lock);
    mutex_lock(&set->tag_list_lock);
    if (set->nr_maps == 1 && nr_hw_queues > 1) nr_hw_queues = 1;  // one processor
    unsigned prev = set->nr_hw_queues, nr = (unsigned)nr_hw_queues;
    // With several maps the work goes on even for an equal count, since the split between the maps
    // may have changed.
    if (nr_hw_queues < 1 || (set->nr_maps == 1 && nr == prev)) {
        mutex_unlock(&set->tag_list_lock);
        up_write(&set->update_nr_hwq_lock);
        return;
    }
    // Remembers whether the task already ran without I/O, so the flag is dropped at the end only
    // if it was set here. Reclaim that started I/O could wait on a frozen queue.
    unsigned noio = current->process_flags & PF_MEMALLOC_NOIO;
    current->process_flags |= PF_MEMALLOC_NOIO;
    // Each queue's scheduler is set aside (its name kept) and the queues
    // frozen while their hardware queues are rebuilt.
    request_queue* q;
    unsigned nq = 0;
    list_for_each_entry(q, &set->tag_list, tag_set_list) nq++;
    // If this fails the update still goes ahead, but the schedulers are not restored. Entries go
    // by list position, which holds because tag_list_lock is kept throughout.
    auto** sched = (const char**)kcalloc(nq ? nq : 1, sizeof(const char*), GFP_NOIO);
    unsigned k = 0;
    list_for_each_entry(q, &set->tag_list, tag_set_list) {
        if (sched && q->elv) sched[k] = q->elv->type->elevator_name;
        k++;
        mq_sysfs_remove_hctxs(q);
        if (q->elv) elevator_set_none(q);
        blk_mq_freeze_queue_nomemsave(q);
    }
    if (blk_mq_tag_table_grow(set, nr)) {
        set->nr_hw_queues = nr;
        for (;;) {
            if (set->nr_maps == 1) set->map[HCTX_TYPE_DEFAULT].nr_queues = nr;
            blk_mq_update_cpu_map(set);
            bool fell_back = false;
            list_for_each_entry(q, &set->tag_list, tag_set_list) {
                blk_mq_rebuild_hctxs(set, q);
                // When growth fails, the count returns to prev and all queues are rebuilt, as
                // earlier ones may already have the larger number. In the second round the count
                // equals prev, so this test cannot send it back again.
                if (q->nr_hw_queues != set->nr_hw_queues && set->nr_hw_queues != prev) {
                    printk(KERN_WARNING "Increasing nr_hw_queues to %d fails, fallback to %d\n", nr_hw_queues,
                           (int)prev);
                    blk_mq_tag_maps_free_from(set, prev, set->nr_hw_queues);
                    set->nr_hw_queues = prev;
                    fell_back = true;
                    break;
                }
            }
            if (!fell_back) break;
        }
        list_for_each_entry(q, &set->tag_list, tag_set_list) {
            blk_mq_map_software_queues(q);
            // Newly created hardware queues start without the shared flag, so it is applied again.
            if (set->flags & BLK_MQ_F_TAG_QUEUE_SHARED) blk_mq_set_queue_shared(q, true);
        }
    }
    k = 0;
    list_for_each_entry(q, &set->tag_list, tag_set_list) {
        // The queue is unfrozen before its scheduler is replaced.
        blk_mq_unfreeze_queue_nomemrestore(q);
        if (sched && sched[k]) {
            elv_switch_ctx ctx{};
            ctx.name = sched[k];
            ctx.no_uevent = true;
            if (elevator_replace(q, &ctx))
                printk(KERN_WARNING "blk-mq: cannot restore the %s scheduler\n", sched[k]);
        }
        k++;
        mq_sysfs_add_hctxs(q);
    }
    kfree(sched);
    // Done last, when no queue has a hardware queue at these indexes any more.
    if (set->nr_hw_queues < prev) blk_mq_tag_maps_free_from(set, set->nr_hw_queues, prev);
    if (!noio) current->process_flags &= ~PF_MEMALLOC_NOIO;
    mutex_unlock(&set->tag_list_lock);
    up_write(&set->update_nr_hwq_lock);
}

bool queue_has_pending_requests(request_queue* q) {
    for (unsigned i = 0; i < q->nr_hw_queues; i++)
        if (blk_mq_hctx_has_pending(q->queue_hw_ctx[i])) return true;
    return false;
}
