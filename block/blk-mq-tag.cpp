// Request tags: tag sets and tag maps, getting and putting tags with a
// fair share on shared tags, waiting for a tag, iteration by tag, and the
// preallocated request pools.
#include <orvex/blk-mq.h>
#include <orvex/bug.h>
#include <orvex/errno.h>
#include <orvex/gfp.h>
#include <orvex/kernel.h>
#include <orvex/mm.h>
#include <orvex/percpu.h>
#include <orvex/printk.h>
#include <orvex/sched.h>
#include <orvex/slab.h>
#include <orvex/string.h>

#include "blk.h"
#include "elevator.h"

// ---- tag maps ----

blk_tag_map* blk_tag_map_create(unsigned int total_tags, unsigned int reserved_tags, unsigned int flags, int node) {
    if (total_tags == 0xFFFFFFFFu) {
        printk(KERN_ERR "blk-mq: tag depth too large\n");
        return nullptr;
    }
    auto* tags = (blk_tag_map*)kzalloc_node(sizeof(blk_tag_map), GFP_KERNEL, node);
    if (!tags) return nullptr;
    tags->nr_tags = total_tags;
    tags->nr_reserved_tags = reserved_tags;
    spin_lock_init(&tags->lock);
    INIT_LIST_HEAD(&tags->page_list);
    bool rr = flags & BLK_MQ_F_TAG_RR;
    if (sbitmap_queue_init_node(&tags->bitmap_tags, total_tags - reserved_tags, -1, rr, GFP_KERNEL, node)) {
        kfree(tags);
        return nullptr;
    }
    if (sbitmap_queue_init_node(&tags->breserved_tags, reserved_tags, -1, rr, GFP_KERNEL, node)) {
        sbitmap_queue_free(&tags->bitmap_tags);
        kfree(tags);
        return nullptr;
    }
    return tags;
}

static void blk_tag_map_free_now(blk_tag_map* tags) {
    while (!list_empty(&tags->page_list)) {
        page* pg = list_first_entry(&tags->page_list, page, lru);
        list_del_init(&pg->lru);
        __free_pages(pg, (unsigned)pg->private_);
    }
    sbitmap_queue_free(&tags->bitmap_tags);
    sbitmap_queue_free(&tags->breserved_tags);
    kfree(tags->rqs);
    kfree(tags->static_rqs);
    kfree(tags);
}

void blk_tag_map_free(blk_tag_set* set, blk_tag_map* tags) {
    if (!tags) return;
    // Iterators run inside read sections of the set's sleepable RCU.
    if (!list_empty(&tags->page_list)) synchronize_srcu(&set->tags_srcu);
    blk_tag_map_free_now(tags);
}

// ---- request pools ----

blk_tag_map* blk_mq_request_pool_create(blk_tag_set* set, unsigned int hctx_idx, unsigned int depth) {
    int node = set->numa_node;
    blk_tag_map* tags = blk_tag_map_create(depth, set->reserved_tags, set->flags, node);
    if (!tags) return nullptr;
    gfp_t gfp = GFP_NOIO | __GFP_NORETRY | __GFP_NOWARN;
    tags->rqs = (blk_request**)kcalloc(depth, sizeof(blk_request*), gfp | __GFP_ZERO);
    tags->static_rqs = (blk_request**)kcalloc(depth, sizeof(blk_request*), gfp | __GFP_ZERO);
    if (!tags->rqs || !tags->static_rqs) goto fail;
    {
        size_t rq_size = ALIGN(sizeof(blk_request) + set->cmd_size, 32u);
        size_t left = rq_size * depth;
        unsigned i = 0;
        while (i < depth) {
            unsigned order = 4;
            while (order && left < (PAGE_SIZE << order) / 2 + 1) order--;
            page* pg = nullptr;
            for (;;) {
                pg = alloc_pages(gfp | __GFP_ZERO, order);
                if (pg || !order) break;
                order--;
                if ((PAGE_SIZE << order) < rq_size) break;
            }
            if (!pg) goto fail;
            pg->private_ = order;
            list_add_tail(&pg->lru, &tags->page_list);
            char* p = (char*)page_address(pg);
            unsigned fit = (unsigned)((PAGE_SIZE << order) / rq_size);
            for (unsigned j = 0; j < fit && i < depth; j++, i++) {
                auto* rq = (blk_request*)p;
                tags->static_rqs[i] = rq;
                if (set->ops->init_request && set->ops->init_request(set, rq, hctx_idx, node)) {
                    tags->static_rqs[i] = nullptr;
                    goto fail;
                }
                WRITE_ONCE(rq->state, MQ_RQ_IDLE);
                p += rq_size;
                left -= rq_size;
            }
        }
    }
    return tags;
fail:
    blk_mq_request_pool_free(set, tags, hctx_idx);
    return nullptr;
}

void blk_mq_request_pool_free(blk_tag_set* set, blk_tag_map* tags, unsigned int hctx_idx) {
    if (!tags) return;
    if (!list_empty(&tags->page_list) && tags->static_rqs) {
        for (unsigned i = 0; i < tags->nr_tags; i++) {
            blk_request* rq = tags->static_rqs[i];
            if (!rq) continue;
            if (set->ops->exit_request) set->ops->exit_request(set, rq, hctx_idx);
            tags->static_rqs[i] = nullptr;
        }
        // Started-request entries of the driver map that point into these
        // pages go too.
        blk_tag_map* drv = blk_mq_is_shared_tags(set->flags) ? set->shared_tags
                           : set->tags && hctx_idx < set->nr_hw_queues ? set->tags[hctx_idx]
                                                                       : nullptr;
        if (drv && drv != tags && drv->rqs) {
            page* pg;
            list_for_each_entry(pg, &tags->page_list, lru) {
                unsigned long start = (unsigned long)page_address(pg);
                unsigned long end = start + (PAGE_SIZE << pg->private_);
                for (unsigned i = 0; i < drv->nr_tags; i++) {
                    blk_request* rq = READ_ONCE(drv->rqs[i]);
                    if ((unsigned long)rq >= start && (unsigned long)rq < end) {
                        WARN_ON_ONCE(atomic_read(&rq->ref) != 0);
                        __atomic_compare_exchange_n(&drv->rqs[i], &rq, nullptr, false, __ATOMIC_SEQ_CST,
                                                    __ATOMIC_RELAXED);
                    }
                }
            }
        }
    }
    blk_tag_map_free(set, tags);
}

// ---- tag sets ----

static void blk_mq_map_cpus_default(blk_mq_queue_map* map) {
    // One processor: it maps to the first hardware queue of the type.
    map->mq_map[0] = map->queue_offset;
}

void blk_mq_update_cpu_map(blk_tag_set* set) {
    if (set->nr_maps == 1) set->map[HCTX_TYPE_DEFAULT].nr_queues = set->nr_hw_queues;
    if (set->ops->map_queues) {
        for (unsigned i = 0; i < set->nr_maps; i++) set->map[i].mq_map[0] = 0;
        set->ops->map_queues(set);
    } else {
        BUG_ON(set->nr_maps > 1);
        blk_mq_map_cpus_default(&set->map[HCTX_TYPE_DEFAULT]);
    }
}

static int blk_mq_alloc_set_map_and_rqs(blk_tag_set* set, unsigned depth) {
    if (blk_mq_is_shared_tags(set->flags)) {
        set->shared_tags = blk_mq_request_pool_create(set, ~0u, depth);
        if (!set->shared_tags) return -ENOMEM;
        for (unsigned i = 0; i < set->nr_hw_queues; i++) set->tags[i] = set->shared_tags;
        return 0;
    }
    for (unsigned i = 0; i < set->nr_hw_queues; i++) {
        set->tags[i] = blk_mq_request_pool_create(set, i, depth);
        if (!set->tags[i]) {
            while (i--) {
                blk_mq_request_pool_free(set, set->tags[i], i);
                set->tags[i] = nullptr;
            }
            return -ENOMEM;
        }
    }
    return 0;
}

int blk_mq_alloc_tag_set(blk_tag_set* set) {
    if (!set->nr_hw_queues) return -EINVAL;
    if (!set->queue_depth || set->queue_depth <= set->reserved_tags) return -EINVAL;
    if (!set->ops || !set->ops->queue_rq) return -EINVAL;
    if (!set->ops->get_budget != !set->ops->put_budget) return -EINVAL;
    if (set->queue_depth > BLK_MQ_MAX_DEPTH) {
        printk(KERN_INFO "blk-mq: reduced tag depth to %u\n", BLK_MQ_MAX_DEPTH);
        set->queue_depth = BLK_MQ_MAX_DEPTH;
    }
    if (!set->nr_maps) set->nr_maps = 1;
    else if (set->nr_maps > HCTX_MAX_TYPES) return -EINVAL;
    if (set->nr_maps == 1 && set->nr_hw_queues > 1) set->nr_hw_queues = 1;  // one processor

    int err = -ENOMEM;
    if (set->flags & BLK_MQ_F_BLOCKING) {
        set->srcu = (srcu_domain*)kmalloc(sizeof(srcu_domain), GFP_KERNEL);
        if (!set->srcu) return -ENOMEM;
        if (init_srcu_struct(set->srcu)) goto out_free_srcu;
    }
    if (init_srcu_struct(&set->tags_srcu)) goto out_cleanup_srcu;
    init_rwsem(&set->update_nr_hwq_lock);
    set->tags = (blk_tag_map**)kcalloc(set->nr_hw_queues, sizeof(blk_tag_map*), GFP_KERNEL);
    if (!set->tags) goto out_cleanup_tags_srcu;
    for (unsigned i = 0; i < set->nr_maps; i++) {
        set->map[i].mq_map = (unsigned int*)kcalloc(1, sizeof(unsigned int), GFP_KERNEL);
        if (!set->map[i].mq_map) goto out_free_mq_map;
        set->map[i].nr_queues = set->nr_hw_queues;
    }
    blk_mq_update_cpu_map(set);
    {
        unsigned depth = set->queue_depth;
        for (;;) {
            err = blk_mq_alloc_set_map_and_rqs(set, set->queue_depth);
            if (!err) break;
            set->queue_depth >>= 1;
            if (set->queue_depth < set->reserved_tags + 1 || !set->queue_depth) {
                printk(KERN_ERR "blk-mq: failed to allocate request map\n");
                err = -ENOMEM;
                set->queue_depth = depth;
                goto out_free_mq_map;
            }
        }
        if (depth != set->queue_depth)
            printk(KERN_INFO "blk-mq: reduced tag depth (%u -> %u)\n", depth, set->queue_depth);
    }
    mutex_init(&set->tag_list_lock);
    INIT_LIST_HEAD(&set->tag_list);
    return 0;

out_free_mq_map:
    for (unsigned i = 0; i < set->nr_maps; i++) {
        kfree(set->map[i].mq_map);
        set->map[i].mq_map = nullptr;
    }
    kfree(set->tags);
    set->tags = nullptr;
out_cleanup_tags_srcu:
    cleanup_srcu_struct(&set->tags_srcu);
out_cleanup_srcu:
    if (set->flags & BLK_MQ_F_BLOCKING) cleanup_srcu_struct(set->srcu);
out_free_srcu:
    if (set->flags & BLK_MQ_F_BLOCKING) kfree(set->srcu);
    return err;
}

int blk_tag_set_single_queue(blk_tag_set* set, const blk_mq_ops_table* ops, unsigned int depth, unsigned int flags) {
    memset(set, 0, sizeof(*set));
    set->ops = ops;
    set->nr_hw_queues = 1;
    set->nr_maps = 1;
    set->queue_depth = depth;
    set->numa_node = NUMA_NO_NODE;
    set->flags = flags;
    return blk_mq_alloc_tag_set(set);
}

void blk_mq_free_tag_set(blk_tag_set* set) {
    if (blk_mq_is_shared_tags(set->flags)) {
        blk_mq_request_pool_free(set, set->shared_tags, ~0u);
        set->shared_tags = nullptr;
    } else if (set->tags) {
        for (unsigned i = 0; i < set->nr_hw_queues; i++) {
            blk_mq_request_pool_free(set, set->tags[i], i);
            set->tags[i] = nullptr;
        }
    }
    for (unsigned i = 0; i < set->nr_maps; i++) {
        kfree(set->map[i].mq_map);
        set->map[i].mq_map = nullptr;
    }
    kfree(set->tags);
    set->tags = nullptr;
    cleanup_srcu_struct(&set->tags_srcu);
    if (set->flags & BLK_MQ_F_BLOCKING) {
        cleanup_srcu_struct(set->srcu);
        kfree(set->srcu);
    }
}

// ---- busy and idle ----

void blk_mq_tags_mark_busy(hctx* hw) {
    if (!(hw->flags & BLK_MQ_F_TAG_QUEUE_SHARED)) return;
    blk_tag_map* tags = hw->tags;
    if (blk_mq_is_shared_tags(hw->flags)) {
        if (blk_queue_flag_test_and_set(QUEUE_FLAG_HCTX_ACTIVE, hw->queue)) return;
    } else {
        if (__atomic_fetch_or(&hw->state, BLK_MQ_S_TAG_ACTIVE, __ATOMIC_SEQ_CST) & BLK_MQ_S_TAG_ACTIVE) return;
    }
    spinlock_irqsave_guard g(&tags->lock);
    unsigned users = ++tags->active_queues;
    sbitmap_queue_batch_for_users(&tags->bitmap_tags, users);
    sbitmap_queue_batch_for_users(&tags->breserved_tags, users);
}

void blk_mq_tags_mark_idle(hctx* hw) {
    blk_tag_map* tags = hw->tags;
    if (!tags) return;
    if (blk_mq_is_shared_tags(hw->flags)) {
        if (!blk_queue_flag_test(QUEUE_FLAG_HCTX_ACTIVE, hw->queue)) return;
        blk_queue_flag_clear(QUEUE_FLAG_HCTX_ACTIVE, hw->queue);
    } else {
        if (!(__atomic_fetch_and(&hw->state, ~BLK_MQ_S_TAG_ACTIVE, __ATOMIC_SEQ_CST) & BLK_MQ_S_TAG_ACTIVE)) return;
    }
    {
        spinlock_irqsave_guard g(&tags->lock);
        unsigned users = --tags->active_queues;
        if (users) {
            sbitmap_queue_batch_for_users(&tags->bitmap_tags, users);
            sbitmap_queue_batch_for_users(&tags->breserved_tags, users);
        }
    }
    blk_mq_tags_wake_all(tags, false);
}

void blk_mq_tags_wake_all(blk_tag_map* tags, bool include_reserve) {
    sbitmap_queue_wake_every(&tags->bitmap_tags);
    if (include_reserve) sbitmap_queue_wake_every(&tags->breserved_tags);
}

// The fair share of shared tags.
static bool hctx_may_queue(hctx* hw, sbitmap_queue* bt) {
    if (!(hw->flags & BLK_MQ_F_TAG_QUEUE_SHARED)) return true;
    if (bt->sb.depth == 1) return true;
    int nr_active;
    if (blk_mq_is_shared_tags(hw->flags)) {
        if (!blk_queue_flag_test(QUEUE_FLAG_HCTX_ACTIVE, hw->queue)) return true;
        nr_active = atomic_read(&hw->queue->nr_active_requests_shared_tags);
    } else {
        if (!(READ_ONCE(hw->state) & BLK_MQ_S_TAG_ACTIVE)) return true;
        nr_active = atomic_read(&hw->nr_active);
    }
    unsigned users = READ_ONCE(hw->tags->active_queues);
    if (!users) return true;
    unsigned depth = max((bt->sb.depth + users - 1) / users, 4u);
    return (unsigned)nr_active < depth;
}

static int bt_get(blk_mq_alloc_params* data, sbitmap_queue* bt) {
    if (!(data->rq_flags & RQF_SCHED_TAGS) && !hctx_may_queue(data->hw, bt)) return -1;
    if (data->shallow_depth) return sbitmap_queue_get_shallow_tag(bt, data->shallow_depth);
    return __sbitmap_queue_get(bt);
}

static blk_tag_map* blk_mq_tags_from_data(blk_mq_alloc_params* data) {
    return (data->rq_flags & RQF_SCHED_TAGS) ? data->hw->sched_tags : data->hw->tags;
}

int blk_mq_tag_get(blk_mq_alloc_params* data) {
    blk_tag_map* tags = blk_mq_tags_from_data(data);
    sbitmap_queue* bt;
    unsigned tag_offset;
    if (data->flags & BLK_MQ_REQ_RESERVED) {
        if (WARN_ON_ONCE(!tags->nr_reserved_tags)) return BLK_MQ_NO_TAG;
        bt = &tags->breserved_tags;
        tag_offset = 0;
    } else {
        bt = &tags->bitmap_tags;
        tag_offset = tags->nr_reserved_tags;
    }
    int tag = bt_get(data, bt);
    if (tag == -1) {
        if (data->flags & BLK_MQ_REQ_NOWAIT) return BLK_MQ_NO_TAG;
        sbq_wait wait{};
        init_waitqueue_func_entry(&wait.wait, autoremove_wake_function);
        wait.wait.task = current;
        for (;;) {
            int idx = atomic_read(&data->hw->wait_index);
            sbq_wait_state* ws = &bt->ws[idx % SBQ_WAIT_QUEUES];
            atomic_set(&data->hw->wait_index, (idx + 1) % SBQ_WAIT_QUEUES);
            blk_mq_run_hw_queue(data->hw, false);
            tag = bt_get(data, bt);
            if (tag != -1) break;
            sbitmap_prepare_wait_exclusive(bt, ws, &wait, TASK_UNINTERRUPTIBLE);
            tag = bt_get(data, bt);
            if (tag != -1) {
                sbitmap_finish_wait_entry(bt, ws, &wait);
                break;
            }
            blk_io_wait();
            sbitmap_finish_wait_entry(bt, ws, &wait);
            sbitmap_queue* bt_prev = bt;
            data->ctx = blk_mq_get_ctx(data->q);
            data->hw = blk_mq_map_queue(data->cmd_flags, data->ctx);
            tags = blk_mq_tags_from_data(data);
            bt = (data->flags & BLK_MQ_REQ_RESERVED) ? &tags->breserved_tags : &tags->bitmap_tags;
            if (bt != bt_prev) sbitmap_queue_complete_wake(bt_prev, 1);
        }
    }
    if (READ_ONCE(data->hw->state) & BLK_MQ_S_INACTIVE) {
        blk_mq_tag_put(tags, data->ctx, (unsigned)tag + tag_offset);
        return BLK_MQ_NO_TAG;
    }
    return tag + (int)tag_offset;
}

// Returns a bit to a queue bitmap and wakes waiters in batches.
static void sbq_put_bit(sbitmap_queue* sbq, unsigned int nr) {
    sbitmap_deferred_clear_bit(&sbq->sb, nr);
    if (!sbq->sb.round_robin && sbq->sb.alloc_hint && nr < sbq->sb.depth) *sbq->sb.alloc_hint = nr;
    sbitmap_queue_complete_wake(sbq, 1);
}

void blk_mq_tag_put(blk_tag_map* tags, blk_mq_swq*, unsigned int tag) {
    if (tag >= tags->nr_reserved_tags) {
        unsigned real = tag - tags->nr_reserved_tags;
        BUG_ON(real >= tags->nr_tags);
        sbq_put_bit(&tags->bitmap_tags, real);
    } else {
        sbq_put_bit(&tags->breserved_tags, tag);
    }
}

unsigned long blk_mq_tags_batch(blk_mq_alloc_params* data, int nr_tags, unsigned int* offset) {
    blk_tag_map* tags = blk_mq_tags_from_data(data);
    if (data->shallow_depth || (data->flags & BLK_MQ_REQ_RESERVED) || (data->hw->flags & BLK_MQ_F_TAG_QUEUE_SHARED))
        return 0;
    unsigned long mask = sbitmap_queue_get_batch(&tags->bitmap_tags, nr_tags, offset);
    *offset += tags->nr_reserved_tags;
    return mask;
}

bool blk_mq_driver_tag_get(blk_request* rq) {
    if (rq->tag != BLK_MQ_NO_TAG) return true;
    hctx* hw = rq->mq_hctx;
    blk_mq_tags_mark_busy(hw);
    blk_tag_map* tags = hw->tags;
    int tag;
    if (rq->rq_flags & RQF_RESV) {
        tag = __sbitmap_queue_get(&tags->breserved_tags);
    } else {
        if (!hctx_may_queue(hw, &tags->bitmap_tags)) return false;
        tag = __sbitmap_queue_get(&tags->bitmap_tags);
        if (tag >= 0) tag += (int)tags->nr_reserved_tags;
    }
    if (tag < 0) return false;
    rq->tag = tag;
    if (hw->flags & BLK_MQ_F_TAG_QUEUE_SHARED) {
        if (blk_mq_is_shared_tags(hw->flags))
            atomic_inc(&rq->q->nr_active_requests_shared_tags);
        else
            atomic_inc(&hw->nr_active);
    }
    hw->tags->rqs[rq->tag] = rq;
    return true;
}

u32 blk_mq_unique_tag(blk_request* rq) { return (rq->mq_hctx->queue_num << 16) | ((u32)rq->tag & 0xffff); }

// ---- iteration ----

static void bt_tag_iter(blk_tag_map* tags, sbitmap_queue* bt, unsigned offset, busy_tag_iter_fn* fn, void* priv,
                        unsigned flags, request_queue* q, hctx* only_hw) {
    sbitmap* sb = &bt->sb;
    for (unsigned w = 0; w < sb->map_nr; w++) {
        unsigned long word = READ_ONCE(sb->map[w].word) & ~READ_ONCE(sb->map[w].cleared);
        unsigned depth = __map_depth(sb, (int)w);
        for (unsigned bit = 0; bit < depth; bit++) {
            if (!(word & (1ul << bit))) continue;
            unsigned tag = (w << sb->shift) + bit + offset;
            blk_request* rq;
            bool referenced = false;
            if (flags & BT_TAG_ITER_STATIC_RQS) {
                rq = tags->static_rqs[tag];
            } else {
                rq = READ_ONCE(tags->rqs[tag]);
                if (!rq || rq->tag != (int)tag || !atomic_inc_not_zero(&rq->ref)) continue;
                referenced = true;
            }
            bool go_on = true;
            if (rq && (!q || rq->q == q) && (!only_hw || rq->mq_hctx == only_hw) &&
                (!(flags & BT_TAG_ITER_STARTED) || blk_mq_request_started(rq)))
                go_on = fn(rq, priv);
            if (referenced) {
                if (request_is_flush(rq))
                    rq->end_io(rq, 0, nullptr);
                else if (atomic_dec_and_test(&rq->ref))
                    blk_mq_request_release(rq);
            }
            if (!go_on) return;
        }
    }
}

void blk_mq_tag_map_iter(blk_tag_map* tags, busy_tag_iter_fn* fn, void* priv, unsigned int flags) {
    if (tags->nr_reserved_tags && (flags & BT_TAG_ITER_RESERVED))
        bt_tag_iter(tags, &tags->breserved_tags, 0, fn, priv, flags, nullptr, nullptr);
    bt_tag_iter(tags, &tags->bitmap_tags, tags->nr_reserved_tags, fn, priv, flags, nullptr, nullptr);
}

void blk_mq_tagset_busy_iter(blk_tag_set* set, busy_tag_iter_fn* fn, void* priv) {
    int idx = srcu_read_lock(&set->tags_srcu);
    unsigned n = blk_mq_is_shared_tags(set->flags) ? 1 : set->nr_hw_queues;
    for (unsigned i = 0; i < n; i++)
        if (set->tags && set->tags[i])
            blk_mq_tag_map_iter(set->tags[i], fn, priv, BT_TAG_ITER_STARTED | BT_TAG_ITER_RESERVED);
    srcu_read_unlock(&set->tags_srcu, idx);
}

void blk_mq_queue_tag_iter(request_queue* q, busy_tag_iter_fn* fn, void* priv) {
    if (!queue_usage_try_enter(q, true)) return;
    blk_tag_set* set = q->tag_set;
    int idx = srcu_read_lock(&set->tags_srcu);
    if (blk_mq_is_shared_tags(set->flags)) {
        blk_tag_map* tags = set->shared_tags;
        if (tags->nr_reserved_tags) bt_tag_iter(tags, &tags->breserved_tags, 0, fn, priv, 0, q, nullptr);
        bt_tag_iter(tags, &tags->bitmap_tags, tags->nr_reserved_tags, fn, priv, 0, q, nullptr);
    } else {
        for (unsigned i = 0; i < q->nr_hw_queues; i++) {
            hctx* hw = q->queue_hw_ctx[i];
            if (!hw || !blk_mq_hw_queue_mapped(hw)) continue;
            blk_tag_map* tags = hw->tags;
            if (tags->nr_reserved_tags) bt_tag_iter(tags, &tags->breserved_tags, 0, fn, priv, 0, q, hw);
            bt_tag_iter(tags, &tags->bitmap_tags, tags->nr_reserved_tags, fn, priv, 0, q, hw);
        }
    }
    srcu_read_unlock(&set->tags_srcu, idx);
    queue_usage_exit(q);
}

// ---- resizing ----

int blk_mq_tag_update_depth(hctx* hw, blk_tag_map** tagsptr, unsigned int tdepth) {
    blk_tag_map* tags = *tagsptr;
    if (tdepth > tags->nr_tags) return -EINVAL;
    sbitmap_queue_resize(&tags->bitmap_tags, tdepth - tags->nr_reserved_tags);
    (void)hw;
    return 0;
}

// The one tag map of a set whose queues share their tags.
void blk_mq_shared_tags_resize(blk_tag_set* set, unsigned int size) {
    sbitmap_queue_resize(&set->shared_tags->bitmap_tags, size - set->reserved_tags);
}

void blk_mq_shared_sched_tags_resize(request_queue* q) {
    sbitmap_queue_resize(&q->sched_shared_tags->tags[0]->bitmap_tags,
                         (unsigned)q->nr_requests - q->tag_set->reserved_tags);
}
