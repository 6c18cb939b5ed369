// SCSI hosts: creation from a template, registration, state machines,
// references, lookups and queue depth.
#include <asm/barrier.h>
#include <orvex/dma-mapping.h>
#include <orvex/errno.h>
#include <orvex/idr.h>
#include <orvex/init.h>
#include <orvex/jiffies.h>
#include <orvex/kthread.h>
#include <orvex/moduleparam.h>
#include <orvex/platform_device.h>
#include <orvex/printk.h>
#include <orvex/rcupdate.h>
#include <orvex/slab.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>
#include <orvex/transport_class.h>

#include "scsi_priv.h"

static DEFINE_IDA(host_numbers);

// Seconds the error handler may spend before it resets the host; -1: no limit.
int scsi_eh_deadline_param = -1;
module_param_named_prefix("scsi_mod", eh_deadline, scsi_eh_deadline_param, int, 0644);

static const scsi_transport_template blank_transport = {};

static void scsi_host_release(device* dev) {
    scsi_host* host = dev_to_shost(dev);
    rcu_barrier();  // callbacks queued by the host's users may still touch it
    if (host->tmf_work_q) destroy_workqueue(host->tmf_work_q);
    if (host->ehandler) kthread_stop(host->ehandler);
    if (host->work_q) destroy_workqueue(host->work_q);
    kfree(host->shost_data);
    // Registration held the parent so that it outlives the host's last user.
    if (host->shost_state != SHOST_CREATED) put_device(host->shost_gendev.parent);
    // Registration that failed before its devices existed leaves the host's own.
    scsi_host_put_tag_set(host);
    ida_free(&host_numbers, host->host_no);
    scsi_proc_hostdir_remove(host->hostt);
    kfree(host);
}

const device_kind scsi_host_kind = {.name = "scsi_host", .release = scsi_host_release};
// The class device lives inside the host, which its parent keeps: nothing to free.
static void scsi_host_class_release(device*) {}
device_class scsi_host_class = {.name = "scsi_host", .dev_release = scsi_host_class_release};

bool scsi_is_host_dev(const device* d) { return d && d->type == &scsi_host_kind; }

scsi_host* scsi_host_create(const scsi_host_tmpl* t, int privsize) {
    auto* host = (scsi_host*)kzalloc(sizeof(scsi_host) + (size_t)privsize, GFP_KERNEL);
    if (!host) return nullptr;
    spin_lock_init(&host->default_lock);
    host->host_lock = &host->default_lock;
    host->shost_state = SHOST_CREATED;
    INIT_LIST_HEAD(&host->__devices);
    INIT_LIST_HEAD(&host->__targets);
    INIT_LIST_HEAD(&host->eh_abort_list);
    INIT_LIST_HEAD(&host->eh_cmd_q);
    INIT_LIST_HEAD(&host->starved_list);
    init_waitqueue_head(&host->host_wait);
    mutex_init(&host->scan_mutex);
    int no = ida_alloc(&host_numbers, GFP_KERNEL);
    if (no < 0) {
        kfree(host);
        return nullptr;
    }
    host->host_no = (unsigned)no;
    host->dma_channel = 0xff;
    host->max_channel = 0;
    host->max_id = 8;
    host->max_lun = 8;
    host->max_cmd_len = 12;
    host->hostt = t;
    host->transportt = &blank_transport;
    scsi_proc_hostdir_add(t);
    host->this_id = t->this_id;
    host->can_queue = t->can_queue;
    host->nr_reserved_cmds = t->nr_reserved_cmds;
    host->sg_tablesize = t->sg_tablesize;
    host->sg_prot_tablesize = t->sg_prot_tablesize;
    host->cmd_per_lun = t->cmd_per_lun;
    host->no_write_same = t->no_write_same;
    host->host_tagset = t->host_tagset;
    host->queuecommand_may_block = t->queuecommand_may_block;
    if (scsi_eh_deadline_param == -1 || !t->eh_host_reset_handler) {
        host->eh_deadline = -1;
    } else if ((unsigned)scsi_eh_deadline_param > 2147483u) {
        shost_printk(KERN_WARNING, host, "eh_deadline %u too large, setting to %u\n", (unsigned)scsi_eh_deadline_param,
                     2147483u);
        host->eh_deadline = 0x7fffffff;
    } else {
        host->eh_deadline = scsi_eh_deadline_param * 1000;
    }
    host->max_host_blocked = t->max_host_blocked ? t->max_host_blocked : 7;
    host->max_sectors = t->max_sectors ? t->max_sectors : 1024;
    if (t->virt_boundary_mask) {
        // Segments end at the boundary, so their size needs no limit of its own.
        WARN_ON(t->max_segment_size && t->max_segment_size != 0xffffffffu);
        host->max_segment_size = 0xffffffffu;
    } else {
        host->max_segment_size = t->max_segment_size ? t->max_segment_size : 65536;
    }
    host->dma_alignment = t->dma_alignment ? t->dma_alignment : 3;
    host->dma_boundary = t->dma_boundary ? t->dma_boundary : 0xffffffff;
    host->virt_boundary_mask = t->virt_boundary_mask;
    host->nr_hw_queues = 1;
    host->active_mode = t->supported_mode ? t->supported_mode : 1;
    init_completion(&host->tagset_freed);

    device_initialize(&host->shost_gendev);
    dev_set_name(&host->shost_gendev, "host%u", host->host_no);
    host->shost_gendev.bus = &scsi_bus;
    host->shost_gendev.type = &scsi_host_kind;
    if (scsi_scan_is_async()) device_enable_async_suspend(&host->shost_gendev);

    device_initialize(&host->shost_dev);
    host->shost_dev.parent = &host->shost_gendev;
    host->shost_dev.dev_class = &scsi_host_class;
    host->shost_dev.groups = t->shost_groups ? t->shost_groups : scsi_shost_groups;
    dev_set_name(&host->shost_dev, "host%u", host->host_no);

    host->ehandler = kthread_create(scsi_eh_thread_main, host, "scsi_eh_%u", host->host_no);
    if (IS_ERR(host->ehandler)) {
        shost_printk(KERN_WARNING, host, "error handler thread failed to spawn, error = %ld\n",
                     PTR_ERR(host->ehandler));
        host->ehandler = nullptr;
        goto fail;
    }
    wake_up_process(host->ehandler);
    host->tmf_work_q = alloc_ordered_workqueue("scsi_tmf_%u", WQ_MEM_RECLAIM | WQ_IN_SYSFS, host->host_no);
    if (!host->tmf_work_q) {
        shost_printk(KERN_ERR, host, "failed to create tmf workq\n");
        goto fail;
    }
    return host;
fail:
    put_device(&host->shost_gendev);
    return nullptr;
}

// The tag set every device queue of the host shares: one command record
// (with the template's private area and the inline table) per tag.
int scsi_host_setup_tag_set(scsi_host* host) {
    blk_tag_set* set = &host->tag_set;
    memset(set, 0, sizeof *set);
    set->ops = host->hostt->commit_rqs ? &scsi_mq_ops : &scsi_mq_ops_no_commit;
    set->nr_hw_queues = host->nr_hw_queues ? host->nr_hw_queues : 1;
    set->nr_maps = host->nr_maps ? host->nr_maps : 1;
    set->queue_depth = (unsigned)(host->can_queue + host->nr_reserved_cmds);
    set->reserved_tags = (unsigned)host->nr_reserved_cmds;
    set->cmd_size = sizeof(scsi_command) + host->hostt->cmd_size;
    set->numa_node = NUMA_NO_NODE;
    set->flags = (host->queuecommand_may_block ? BLK_MQ_F_BLOCKING : 0) |
                 (host->hostt->tag_alloc_policy_rr ? BLK_MQ_F_TAG_RR : 0) |
                 (host->host_tagset ? BLK_MQ_F_TAG_HCTX_SHARED : 0);
    set->driver_data = host;
    int err = blk_mq_alloc_tag_set(set);
    if (!err) atomic_set(&host->tag_set_refcnt, 1);
    return err;
}

// The last reference frees the tag set; whoever waits for that is told.
void scsi_host_get_tag_set(scsi_host* host) { atomic_inc(&host->tag_set_refcnt); }

void scsi_host_put_tag_set(scsi_host* host) {
    if (atomic_read(&host->tag_set_refcnt) > 0 && atomic_dec_and_test(&host->tag_set_refcnt)) {
        blk_mq_free_tag_set(&host->tag_set);
        complete(&host->tagset_freed);
    }
}

int scsi_host_register(scsi_host* host, device* parent, device* dma_dev) {
    const scsi_host_tmpl* t = host->hostt;
    shost_printk(KERN_INFO, host, "%s\n", t->info ? t->info(host) : t->name);
    if (!host->can_queue) {
        shost_printk(KERN_ERR, host, "can_queue = 0 no longer supported\n");
        return -EINVAL;
    }
    if (host->nr_reserved_cmds && !t->queue_reserved_command) {
        shost_printk(KERN_ERR, host, "nr_reserved_cmds set but no method to queue\n");
        return -EINVAL;
    }
    host->cmd_per_lun = (short)min<int>(host->cmd_per_lun, host->can_queue);
    if (!parent) parent = &platform_bus;
    host->dma_dev = dma_dev ? dma_dev : parent;
    if (host->dma_dev->dma_mask)
        host->max_sectors = (unsigned)min<size_t>(host->max_sectors, dma_direct_max_mapping_size(host->dma_dev) >> 9);
    int err = scsi_sense_cache_init();
    if (err) return err;
    err = scsi_host_setup_tag_set(host);
    if (err) return err;
    if (!host->shost_gendev.parent) host->shost_gendev.parent = parent;
    device_enable_async_suspend(&host->shost_gendev);
    err = device_add(&host->shost_gendev);
    if (err) {
        device_disable_async_suspend(&host->shost_gendev);
        return err;
    }
    {
        spinlock_irq_guard g(host->host_lock);
        scsi_host_change_state(host, SHOST_RUNNING);
    }
    get_device(host->shost_gendev.parent);
    device_enable_async_suspend(&host->shost_dev);
    err = device_add(&host->shost_dev);
    if (err) {
        device_disable_async_suspend(&host->shost_gendev);
        device_del(&host->shost_gendev);
        return err;
    }
    scsi_host_transport_attach(host);
    get_device(&host->shost_gendev);
    const scsi_transport_template* tt = host->transportt;
    if (tt->host_size) {
        host->shost_data = kzalloc(tt->host_size, GFP_KERNEL);
        if (!host->shost_data) {
            err = -ENOMEM;
            goto fail_del;
        }
    }
    if (tt->create_work_queue) {
        host->work_q = alloc_workqueue("scsi_wq_%u", WQ_UNBOUND | WQ_MEM_RECLAIM | WQ_IN_SYSFS, 1, host->host_no);
        if (!host->work_q) {
            err = -EINVAL;
            goto fail_del;
        }
    }
    if (host->nr_reserved_cmds) {
        mutex_guard m(&host->scan_mutex);
        host->pseudo_sdev = scsi_get_pseudo_sdev(host);
        if (!host->pseudo_sdev) {
            err = -ENOMEM;
            goto fail_del;
        }
    }
    scsi_proc_host_add(host);
    return 0;
fail_del:
    transport_unpublish_device(&host->shost_gendev);
    transport_release_device(&host->shost_gendev);
    device_del(&host->shost_dev);
    put_device(&host->shost_dev);
    put_device(&host->shost_gendev);  // the class device's
    device_del(&host->shost_gendev);
    device_disable_async_suspend(&host->shost_gendev);
    return err;
}

void scsi_host_unregister(scsi_host* host) {
    {
        mutex_guard m(&host->scan_mutex);
        spinlock_irq_guard g(host->host_lock);
        if (scsi_host_change_state(host, SHOST_CANCEL) && scsi_host_change_state(host, SHOST_CANCEL_RECOVERY)) return;
    }
    __flush_workqueue(host->tmf_work_q);  // aborts still on their way
    scsi_host_forget(host);
    // Every device queue is gone with its device; the set goes with our own reference.
    scsi_host_put_tag_set(host);
    wait_for_completion(&host->tagset_freed);
    {
        spinlock_irq_guard g(host->host_lock);
        if (scsi_host_change_state(host, SHOST_DEL)) scsi_host_change_state(host, SHOST_DEL_RECOVERY);
    }
    scsi_proc_host_remove(host);
    // The views hold the bus device: they go before it can be released.
    transport_unpublish_device(&host->shost_gendev);
    transport_release_device(&host->shost_gendev);
    device_del(&host->shost_dev);
    device_del(&host->shost_gendev);
    put_device(&host->shost_dev);
    put_device(&host->shost_gendev);
}

scsi_host* scsi_host_take_ref(scsi_host* host) {
    if (host->shost_state == SHOST_DEL || !get_device(&host->shost_gendev)) return nullptr;
    return host;
}

void scsi_host_drop_ref(scsi_host* host) {
    if (host) put_device(&host->shost_gendev);
}

static int host_no_match(device* dev, const void* data) {
    return dev_to_shost(dev->parent)->host_no == *(const unsigned*)data;
}

scsi_host* scsi_host_find(unsigned int host_no) {
    device* cdev = class_find_device(&scsi_host_class, nullptr, &host_no, host_no_match);
    if (!cdev) return nullptr;
    scsi_host* host = scsi_host_take_ref(dev_to_shost(cdev->parent));
    put_device(cdev);
    return host;
}

// Allowed host transitions: from which old states a new state may come.
int scsi_host_change_state(scsi_host* host, enum scsi_host_state state) {
    enum scsi_host_state old = host->shost_state;
    if (old == state) return 0;
    bool ok = false;
    switch (state) {
    case SHOST_CREATED: break;
    case SHOST_RUNNING: ok = old == SHOST_CREATED || old == SHOST_RECOVERY; break;
    case SHOST_RECOVERY: ok = old == SHOST_RUNNING; break;
    case SHOST_CANCEL: ok = old == SHOST_CREATED || old == SHOST_RUNNING || old == SHOST_CANCEL_RECOVERY; break;
    case SHOST_DEL: ok = old == SHOST_CANCEL || old == SHOST_DEL_RECOVERY; break;
    case SHOST_CANCEL_RECOVERY: ok = old == SHOST_CANCEL || old == SHOST_RECOVERY; break;
    case SHOST_DEL_RECOVERY: ok = old == SHOST_CANCEL_RECOVERY; break;
    }
    if (!ok) return -EINVAL;
    host->shost_state = state;
    return 0;
}

bool scsi_host_recovering(const scsi_host* host) {
    return host->shost_state == SHOST_RECOVERY || host->shost_state == SHOST_CANCEL_RECOVERY ||
           host->shost_state == SHOST_DEL_RECOVERY || host->tmf_in_progress;
}

int scsi_device_change_state(scsi_device* sdev, enum scsi_device_state state) {
    enum scsi_device_state old = sdev->sdev_state;
    if (old == state) return 0;
    bool ok = false;
    switch (state) {
    case SDEV_CREATED: ok = old == SDEV_CREATED_BLOCK; break;
    case SDEV_RUNNING:
        ok = old == SDEV_CREATED || old == SDEV_OFFLINE || old == SDEV_TRANSPORT_OFFLINE || old == SDEV_QUIESCE ||
             old == SDEV_BLOCK;
        break;
    case SDEV_QUIESCE: ok = old == SDEV_RUNNING || old == SDEV_OFFLINE || old == SDEV_TRANSPORT_OFFLINE; break;
    case SDEV_OFFLINE:
    case SDEV_TRANSPORT_OFFLINE:
        ok = old == SDEV_CREATED || old == SDEV_RUNNING || old == SDEV_QUIESCE || old == SDEV_BLOCK;
        break;
    case SDEV_BLOCK: ok = old == SDEV_RUNNING || old == SDEV_CREATED_BLOCK; break;
    case SDEV_CREATED_BLOCK: ok = old == SDEV_CREATED; break;
    case SDEV_CANCEL:
        ok = old == SDEV_CREATED || old == SDEV_RUNNING || old == SDEV_QUIESCE || old == SDEV_OFFLINE ||
             old == SDEV_TRANSPORT_OFFLINE;
        break;
    case SDEV_DEL:
        ok = old == SDEV_CREATED || old == SDEV_RUNNING || old == SDEV_OFFLINE || old == SDEV_TRANSPORT_OFFLINE ||
             old == SDEV_CANCEL || old == SDEV_BLOCK || old == SDEV_CREATED_BLOCK;
        break;
    }
    if (!ok) return -EINVAL;
    sdev->sdev_state = state;
    sdev->offline_already = 0;
    return 0;
}

bool scsi_device_is_online(const scsi_device* sdev) {
    return sdev->sdev_state != SDEV_DEL && sdev->sdev_state != SDEV_OFFLINE &&
           sdev->sdev_state != SDEV_TRANSPORT_OFFLINE;
}

bool scsi_block_when_processing_errors(scsi_device* sdev) {
    wait_event(sdev->host->host_wait, !scsi_host_recovering(sdev->host));
    return scsi_device_is_online(sdev);
}

int scsi_device_get(scsi_device* sdev) {
    if (sdev->sdev_state == SDEV_DEL || sdev->sdev_state == SDEV_CANCEL) return -ENXIO;
    if (!get_device(&sdev->sdev_gendev)) return -ENXIO;
    return 0;
}

void scsi_device_put(scsi_device* sdev) { put_device(&sdev->sdev_gendev); }

scsi_device* __scsi_device_find_in_host(scsi_host* host, unsigned channel, unsigned id, u64 lun) {
    scsi_device* sdev;
    list_for_each_entry(sdev, &host->__devices, siblings) {
        if (sdev->sdev_state == SDEV_DEL) continue;
        if (sdev->channel == channel && sdev->id == id && sdev->lun == lun) return sdev;
    }
    return nullptr;
}

scsi_device* scsi_device_lookup_in_host(scsi_host* host, unsigned channel, unsigned id, u64 lun) {
    spinlock_irq_guard g(host->host_lock);
    scsi_device* sdev = __scsi_device_find_in_host(host, channel, id, lun);
    if (sdev && scsi_device_get(sdev)) sdev = nullptr;
    return sdev;
}

scsi_device* scsi_host_next_device(scsi_host* host, scsi_device* prev) {
    scsi_device* next = nullptr;
    {
        spinlock_irq_guard g(host->host_lock);
        list_head* pos = prev ? prev->siblings.next : host->__devices.next;
        for (; pos != &host->__devices; pos = pos->next) {
            scsi_device* s = list_entry(pos, scsi_device, siblings);
            if (s != host->pseudo_sdev && !scsi_device_get(s)) {
                next = s;
                break;
            }
        }
    }
    if (prev) scsi_device_put(prev);
    return next;
}

static bool count_inflight(blk_request* rq, void* data) {
    if (test_bit(SCMD_STATE_INFLIGHT, &blk_mq_rq_to_scmd(rq)->state)) ++*(int*)data;
    return true;
}

int scsi_host_busy_count(scsi_host* host) {
    int n = 0;
    if (atomic_read(&host->tag_set_refcnt) > 0) blk_mq_tagset_busy_iter(&host->tag_set, count_inflight, &n);
    return n;
}

int scsi_device_depth_limit(const scsi_device* sdev) { return min(sdev->host->can_queue, 4096); }

int scsi_set_queue_depth(scsi_device* sdev, int depth) {
    if (depth <= 0) return -EINVAL;
    sdev->queue_depth = (u16)min(depth, scsi_device_depth_limit(sdev));
    smp_wmb();
    if (sdev->budget_map.map) sbitmap_set_depth(&sdev->budget_map, sdev->queue_depth);
    return sdev->queue_depth;
}

int scsi_note_queue_full(scsi_device* sdev, int depth) {
    // Queue-full answers within one 16-jiffy window count once.
    if ((jiffies >> 4) == (sdev->last_queue_full_time >> 4)) return 0;
    sdev->last_queue_full_time = jiffies;
    if (sdev->last_queue_full_depth != depth) {
        sdev->last_queue_full_count = 1;
        sdev->last_queue_full_depth = (u16)depth;
    } else {
        sdev->last_queue_full_count++;
    }
    if (sdev->last_queue_full_count <= 10) return 0;
    return scsi_set_queue_depth(sdev, depth);
}

scsi_device* __scsi_device_find_in_target(scsi_target* t, u64 lun) {
    scsi_device* sdev;
    list_for_each_entry(sdev, &t->devices, same_target_siblings) {
        if (sdev->sdev_state != SDEV_DEL && sdev->lun == lun) return sdev;
    }
    return nullptr;
}

scsi_device* scsi_device_lookup_in_target(scsi_target* t, u64 lun) {
    scsi_host* host = dev_to_shost(t->dev.parent);
    spinlock_irq_guard g(host->host_lock);
    scsi_device* sdev = __scsi_device_find_in_target(t, lun);
    if (sdev && scsi_device_get(sdev)) sdev = nullptr;
    return sdev;
}

void scsi_target_for_each_device(scsi_target* t, void* data, void (*fn)(scsi_device*, void*)) {
    scsi_host* host = dev_to_shost(t->dev.parent);
    scsi_device* sdev;
    shost_for_each_device(sdev, host) {
        if (sdev->channel == t->channel && sdev->id == t->id) fn(sdev, data);
    }
}

void __scsi_target_for_each_device(scsi_target* t, void* data, void (*fn)(scsi_device*, void*)) {
    scsi_host* host = dev_to_shost(t->dev.parent);
    scsi_device* sdev;
    list_for_each_entry(sdev, &host->__devices, siblings) {
        if (sdev->channel == t->channel && sdev->id == t->id) fn(sdev, data);
    }
}

scsi_host* scsi_host_of_device(device* dev) {
    for (; dev; dev = dev->parent)
        if (scsi_is_host_dev(dev)) return dev_to_shost(dev);
    return nullptr;
}

void scsi_note_target_reset(scsi_host* host, unsigned channel, unsigned id) {
    scsi_device* sdev;
    list_for_each_entry(sdev, &host->__devices, siblings) {
        if (sdev->channel == channel && sdev->id == id) sdev->was_reset = 1, sdev->expecting_cc_ua = 1;
    }
}

// Requests stop at admission while a host is self-blocked (a USB reset of
// the UAS driver); unblocking runs every device queue again.
void scsi_host_block_requests(scsi_host* host) {
    spinlock_irqsave_guard g(host->host_lock);
    host->host_self_blocked = 1;
}

void scsi_host_unblock_requests(scsi_host* host) {
    {
        spinlock_irqsave_guard g(host->host_lock);
        host->host_self_blocked = 0;
    }
    scsi_host_run_queues(host);
}

void scsi_note_bus_reset(scsi_host* host, unsigned channel) {
    scsi_device* sdev;
    list_for_each_entry(sdev, &host->__devices, siblings) {
        if (sdev->channel == channel) sdev->was_reset = 1, sdev->expecting_cc_ua = 1;
    }
}

static int scsi_hosts_init() { return class_register(&scsi_host_class); }
postcore_initcall(scsi_hosts_init);

void scsi_hosts_exit() {
    class_unregister(&scsi_host_class);
    ida_destroy(&host_numbers);
}
