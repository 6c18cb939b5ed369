// The "mq" directory of a multi-queue disk: one directory per hardware
// queue with its tag counts and CPU list, and one per software queue.  The
// kobjects behind them own the queues' memory.
#include <orvex/blk-mq.h>
#include <orvex/errno.h>
#include <orvex/kernel.h>
#include <orvex/slab.h>
#include <orvex/sysfs.h>

#include "blk.h"

struct blk_mq_mq_kobj {
    kobject kobj;
    blk_mq_swq* ctxs;
};

static void mq_kobj_release(kobject* kobj) {
    auto* m = container_of(kobj, blk_mq_mq_kobj, kobj);
    kfree(m->ctxs);
    kfree(m);
}

static void ctx_kobj_release(kobject* kobj) {
    blk_mq_swq* ctx = container_of(kobj, blk_mq_swq, kobj);
    kobject_put(&ctx->ctxs->kobj);
}

static void hctx_kobj_release(kobject* kobj) {
    hctx* hw = container_of(kobj, hctx, kobj);
    sbitmap_free(&hw->ctx_map);
    kfree(hw->ctxs);
    kfree(hw);
}

struct hctx_attr {
    sysfs_attribute attr;
    ssize_t (*show)(hctx* hw, char* page);
};

static ssize_t hctx_nr_tags_show(hctx* hw, char* page) { return sysfs_emit(page, "%u\n", hw->tags->nr_tags); }
static ssize_t hctx_nr_reserved_tags_show(hctx* hw, char* page) {
    return sysfs_emit(page, "%u\n", hw->tags->nr_reserved_tags);
}
static ssize_t hctx_cpu_list_show(hctx* hw, char* page) {
    int len = 0;
    bool first = true;
    for (unsigned cpu = 0; cpu < 32; cpu++) {
        if (!(hw->cpumask & (1ul << cpu))) continue;
        len += sysfs_emit_at(page, len, first ? "%u" : ", %u", cpu);
        first = false;
    }
    len += sysfs_emit_at(page, len, "\n");
    return len;
}

static hctx_attr hctx_attrs[] = {
    {{"nr_tags", 0444}, hctx_nr_tags_show},
    {{"nr_reserved_tags", 0444}, hctx_nr_reserved_tags_show},
    {{"cpu_list", 0444}, hctx_cpu_list_show},
};

static ssize_t hctx_sysfs_show(kobject* kobj, sysfs_attribute* attr, char* page) {
    auto* e = container_of(attr, hctx_attr, attr);
    hctx* hw = container_of(kobj, hctx, kobj);
    if (!e->show) return -EIO;
    mutex_guard g(&hw->queue->sysfs_lock);
    return e->show(hw, page);
}

static const sysfs_ops hctx_sysfs_ops = {hctx_sysfs_show, nullptr};
static const kobj_type mq_ktype = {mq_kobj_release, nullptr, nullptr, nullptr, nullptr, nullptr};
static const kobj_type ctx_ktype = {ctx_kobj_release, nullptr, nullptr, nullptr, nullptr, nullptr};
static const kobj_type hctx_ktype = {hctx_kobj_release, &hctx_sysfs_ops, nullptr, nullptr, nullptr, nullptr};

void mq_sysfs_setup(request_queue* q) {
    auto* m = (blk_mq_mq_kobj*)kzalloc(sizeof(blk_mq_mq_kobj), GFP_KERNEL);
    if (!m) return;
    kobject_init(&m->kobj, &mq_ktype);
    m->ctxs = q->queue_ctx;
    q->mq_kobj = m;
    blk_mq_swq* ctx = q->queue_ctx;
    kobject_get(&m->kobj);
    ctx->ctxs = m;
    kobject_init(&ctx->kobj, &ctx_ktype);
}

void mq_sysfs_teardown(request_queue* q) {
    if (!q->mq_kobj) return;
    blk_mq_swq* ctx = q->queue_ctx;
    kobject_put(&ctx->kobj);
    kobject_put(&q->mq_kobj->kobj);
    q->mq_kobj = nullptr;
    q->queue_ctx = nullptr;
}

void mq_hctx_kobject_prepare(hctx* hw) { kobject_init(&hw->kobj, &hctx_ktype); }

static void mq_unregister_hctx(hctx* hw) {
    if (!hw->nr_ctx) return;
    for (unsigned i = 0; i < hw->nr_ctx; i++)
        if (hw->ctxs[i]->kobj.state_in_sysfs) kobject_del(&hw->ctxs[i]->kobj);
    if (hw->kobj.state_in_sysfs) kobject_del(&hw->kobj);
}

static int mq_register_hctx(hctx* hw) {
    request_queue* q = hw->queue;
    if (!hw->nr_ctx) return 0;
    int ret = kobject_add(&hw->kobj, &q->mq_kobj->kobj, "%u", hw->queue_num);
    if (ret) return ret;
    for (auto& a : hctx_attrs) sysfs_create_file(&hw->kobj, &a.attr);
    for (unsigned i = 0; i < hw->nr_ctx; i++) {
        blk_mq_swq* ctx = hw->ctxs[i];
        ret = kobject_add(&ctx->kobj, &hw->kobj, "cpu%u", ctx->cpu);
        if (ret) {
            while (i--) kobject_del(&hw->ctxs[i]->kobj);
            kobject_del(&hw->kobj);
            return ret;
        }
    }
    return 0;
}

int mq_sysfs_add_disk(blk_disk* disk) {
    request_queue* q = disk->queue;
    int ret = kobject_add(&q->mq_kobj->kobj, &disk_to_dev(disk)->kobj, "mq");
    if (ret) return ret;
    kobject_uevent(&q->mq_kobj->kobj, KOBJ_ADD);
    mutex_guard g(&q->tag_set->tag_list_lock);
    for (unsigned i = 0; i < q->nr_hw_queues; i++) {
        ret = mq_register_hctx(q->queue_hw_ctx[i]);
        if (ret) {
            while (i--) mq_unregister_hctx(q->queue_hw_ctx[i]);
            kobject_uevent(&q->mq_kobj->kobj, KOBJ_REMOVE);
            kobject_del(&q->mq_kobj->kobj);
            return ret;
        }
    }
    return 0;
}

void mq_sysfs_remove_disk(blk_disk* disk) {
    request_queue* q = disk->queue;
    {
        mutex_guard g(&q->tag_set->tag_list_lock);
        for (unsigned i = 0; i < q->nr_hw_queues; i++) mq_unregister_hctx(q->queue_hw_ctx[i]);
    }
    kobject_uevent(&q->mq_kobj->kobj, KOBJ_REMOVE);
    kobject_del(&q->mq_kobj->kobj);
}

int mq_sysfs_add_hctxs(request_queue* q) {
    if (!blk_queue_flag_test(QUEUE_FLAG_REGISTERED, q)) return 0;
    for (unsigned i = 0; i < q->nr_hw_queues; i++) {
        int ret = mq_register_hctx(q->queue_hw_ctx[i]);
        if (ret) return ret;
    }
    return 0;
}

void mq_sysfs_remove_hctxs(request_queue* q) {
    if (!blk_queue_flag_test(QUEUE_FLAG_REGISTERED, q)) return;
    for (unsigned i = 0; i < q->nr_hw_queues; i++) mq_unregister_hctx(q->queue_hw_ctx[i]);
}
