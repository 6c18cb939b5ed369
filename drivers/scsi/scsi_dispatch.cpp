// Admission of commands to a logical unit: the per-device budget, the
// readiness of the target and the host with their blocked countdowns, the
// host's list of devices starved for want of host or target room, and the
// queue runs that give those devices their turn when commands finish.
#include <orvex/bug.h>
#include <orvex/printk.h>
#include <orvex/slab.h>

#include "scsi_priv.h"

// --- budgets ---------------------------------------------------------------

// The token of a device without a budget map: it is never turned away.
constexpr int kUnlimitedBudget = 0x7fffffff;

int scsi_budget_map_init(scsi_device* sdev) {
    // Sized for the deepest queue the host allows; the depth follows the
    // device's queue depth.
    unsigned limit = (unsigned)scsi_device_depth_limit(sdev);
    if (!limit) limit = 1;
    int err = sbitmap_init_node(&sdev->budget_map, limit, -1, GFP_KERNEL, -1, false, true);
    if (!err) sbitmap_set_depth(&sdev->budget_map, sdev->queue_depth ? sdev->queue_depth : 1);
    return err;
}

void scsi_budget_map_free(scsi_device* sdev) {
    if (sdev->budget_map.map) sbitmap_free(&sdev->budget_map);
    sdev->budget_map.map = nullptr;
}

unsigned scsi_device_busy(const scsi_device* sdev) {
    return sdev->budget_map.map ? sbitmap_weight(&sdev->budget_map) : 0;
}

bool scsi_device_blocked_state(const scsi_device* sdev) {
    return sdev->sdev_state == SDEV_BLOCK || sdev->sdev_state == SDEV_CREATED_BLOCK;
}

int scsi_get_budget(request_queue* q) {
    auto* sdev = (scsi_device*)q->queuedata;
    if (!sdev->budget_map.map) return kUnlimitedBudget;  // the host's pseudo device
    int token = sbitmap_get_free(&sdev->budget_map);
    if (token >= 0) {
        if (atomic_read(&sdev->device_blocked) == 0) return token;
        // A blocked device counts down only while nothing else of it is
        // in flight, and takes a command once the count reaches zero.
        if (scsi_device_busy(sdev) <= 1 && atomic_dec_return(&sdev->device_blocked) <= 0) return token;
        sbitmap_deferred_clear_bit(&sdev->budget_map, (unsigned)token);
    }
    atomic_inc(&sdev->restarts);
    // With nothing in flight no completion will run the queue again.
    if (scsi_device_busy(sdev) == 0 && !scsi_device_blocked_state(sdev)) blk_mq_run_hw_queues_later(q, 3);
    return -1;
}

void scsi_put_budget(request_queue* q, int token) {
    auto* sdev = (scsi_device*)q->queuedata;
    if (token < 0 || !sdev->budget_map.map || token == kUnlimitedBudget) return;
    sbitmap_deferred_clear_bit(&sdev->budget_map, (unsigned)token);
}

// --- target and host readiness ---------------------------------------------

bool scsi_target_queue_ready(scsi_host* host, scsi_device* sdev) {
    scsi_target* t = sdev->sdev_target;
    if (t->single_lun) {
        spinlock_irqsave_guard g(host->host_lock);
        if (t->starget_sdev_user && t->starget_sdev_user != sdev) return false;
        t->starget_sdev_user = sdev;
    }
    if (t->can_queue <= 0) return true;
    int busy = atomic_inc_return(&t->target_busy) - 1;
    if (atomic_read(&t->target_blocked) > 0) {
        if (busy) goto starved;
        if (atomic_dec_return(&t->target_blocked) > 0) goto out_dec;
    }
    if (busy >= t->can_queue) goto starved;
    return true;
starved : {
    spinlock_irqsave_guard g(host->host_lock);
    list_move_tail(&sdev->starved_entry, &host->starved_list);
}
out_dec:
    atomic_dec(&t->target_busy);
    return false;
}

void scsi_target_release_count(scsi_device* sdev) {
    scsi_target* t = sdev->sdev_target;
    if (t->can_queue > 0) atomic_dec(&t->target_busy);
}

bool scsi_host_queue_ready(scsi_host* host, scsi_device* sdev, scsi_command* cmd) {
    if (atomic_read(&host->host_blocked) > 0) {
        if (scsi_host_busy_count(host) > 0) goto starved;
        if (atomic_dec_return(&host->host_blocked) > 0) return false;
    }
    if (host->host_self_blocked) goto starved;
    if (!list_empty(&sdev->starved_entry)) {
        spinlock_irqsave_guard g(host->host_lock);
        if (!list_empty(&sdev->starved_entry)) list_del_init(&sdev->starved_entry);
    }
    set_bit(SCMD_STATE_INFLIGHT, &cmd->state);
    return true;
starved : {
    spinlock_irqsave_guard g(host->host_lock);
    if (list_empty(&sdev->starved_entry)) list_add_tail(&sdev->starved_entry, &host->starved_list);
}
    return false;
}

void scsi_host_release_count(scsi_host* host, scsi_command* cmd) {
    clear_bit(SCMD_STATE_INFLIGHT, &cmd->state);
    // The error handler waits for the last command in flight to leave.
    if (scsi_host_recovering(host) && (host->host_failed || host->host_eh_scheduled)) {
        spinlock_irqsave_guard g(host->host_lock);
        scsi_eh_wake(host, (unsigned)scsi_host_busy_count(host));
    }
}

// The counters a command was admitted with, given back.
void scsi_release_admission(scsi_command* cmd) {
    scsi_device* sdev = cmd->device;
    scsi_host_release_count(sdev->host, cmd);
    scsi_target_release_count(sdev);
    blk_request* rq = scsi_cmd_to_rq(cmd);
    scsi_put_budget(rq->q, cmd->budget_token);
    cmd->budget_token = -1;
}

// Whether the device's queue would only be turned away now.
bool scsi_queue_busy(request_queue* q) {
    if (blk_queue_dying(q)) return false;
    auto* sdev = (scsi_device*)q->queuedata;
    if (scsi_host_recovering(sdev->host)) return true;
    return scsi_device_busy(sdev) >= sdev->queue_depth || atomic_read(&sdev->device_blocked) > 0;
}

// --- running queues ---------------------------------------------------------

static bool scsi_target_is_busy(scsi_target* t) {
    if (t->can_queue > 0 && atomic_read(&t->target_busy) >= t->can_queue) return true;
    return atomic_read(&t->target_blocked) > 0;
}

static bool scsi_host_is_blocked(scsi_host* host) {
    return atomic_read(&host->host_blocked) > 0 || host->host_self_blocked;
}

// Gives the devices that waited for host or target room their turn.
static void scsi_run_starved_devices(scsi_host* host) {
    LIST_HEAD(starved);
    unsigned long flags;
    spin_lock_irqsave(host->host_lock, flags);
    list_splice_init(&host->starved_list, &starved);
    while (!list_empty(&starved)) {
        if (scsi_host_is_blocked(host)) break;
        scsi_device* sdev = list_first_entry(&starved, scsi_device, starved_entry);
        list_del_init(&sdev->starved_entry);
        if (scsi_target_is_busy(sdev->sdev_target)) {
            list_move_tail(&sdev->starved_entry, &host->starved_list);
            continue;
        }
        request_queue* q = sdev->request_queue;
        if (!blk_get_queue(q)) continue;
        spin_unlock_irqrestore(host->host_lock, flags);
        blk_mq_run_hw_queues(q, false);
        blk_put_queue(q);
        spin_lock_irqsave(host->host_lock, flags);
    }
    list_splice_init(&starved, &host->starved_list);
    spin_unlock_irqrestore(host->host_lock, flags);
}

struct run_sibling {
    scsi_device* self;
};

static void run_other_device(scsi_device* sdev, void* data) {
    auto* r = (run_sibling*)data;
    if (sdev == r->self || sdev->sdev_state == SDEV_DEL) return;
    blk_mq_run_hw_queues(sdev->request_queue, false);
}

void scsi_kick_device_queue(request_queue* q) {
    auto* sdev = (scsi_device*)q->queuedata;
    scsi_host* host = sdev->host;
    scsi_target* t = sdev->sdev_target;
    if (t->single_lun) {
        bool free_now;
        {
            spinlock_irqsave_guard g(host->host_lock);
            if (t->starget_sdev_user == sdev) t->starget_sdev_user = nullptr;
        }
        blk_mq_run_hw_queues(q, host->queuecommand_may_block);
        {
            spinlock_irqsave_guard g(host->host_lock);
            free_now = !t->starget_sdev_user;
        }
        if (free_now) {
            run_sibling r{sdev};
            scsi_target_for_each_device(t, &r, run_other_device);
        }
    }
    bool starved;
    {
        spinlock_irqsave_guard g(host->host_lock);
        starved = !list_empty(&host->starved_list);
    }
    if (starved) scsi_run_starved_devices(host);
    blk_mq_run_hw_queues(q, false);
    blk_mq_requeue_kick(q);
}

void scsi_requeue_work_run(work_item* w) {
    scsi_device* sdev = container_of(w, scsi_device, requeue_work);
    scsi_kick_device_queue(sdev->request_queue);
    put_device(&sdev->sdev_gendev);
}

void scsi_kick_device_queue_async(scsi_device* sdev) {
    scsi_host* host = sdev->host;
    if (scsi_host_recovering(host)) return;
    bool starved;
    {
        spinlock_irqsave_guard g(host->host_lock);
        starved = !list_empty(&host->starved_list);
    }
    if (sdev->sdev_target->single_lun || starved) {
        get_device(&sdev->sdev_gendev);
        if (!queue_work(system_wq, &sdev->requeue_work)) put_device(&sdev->sdev_gendev);
        return;
    }
    // Only a device that turned a dispatch away needs its queue run again;
    // completions come in interrupt context, so not from here.
    int old = atomic_read(&sdev->restarts);
    if (old && atomic_cmpxchg(&sdev->restarts, old, 0) == old) blk_mq_run_hw_queues(sdev->request_queue, true);
}

// --- sense buffers ----------------------------------------------------------

static kmem_cache* scsi_sense_cache;
static DEFINE_MUTEX(scsi_sense_cache_mutex);

int scsi_sense_cache_init() {
    mutex_guard g(&scsi_sense_cache_mutex);
    if (scsi_sense_cache) return 0;
    // Sense data is copied to user space whole (SG_IO).
    cache_args args{};
    args.useroffset = 0;
    args.usersize = SCSI_SENSE_BUFFERSIZE;
    scsi_sense_cache = __kmem_cache_create_args("scsi_sense_cache", SCSI_SENSE_BUFFERSIZE, &args, SLAB_HWCACHE_ALIGN);
    return scsi_sense_cache ? 0 : -ENOMEM;
}

u8* scsi_sense_buffer_alloc(gfp_t gfp, int node) {
    return scsi_sense_cache ? (u8*)kmem_cache_alloc_node(scsi_sense_cache, gfp, node) : nullptr;
}

void scsi_sense_buffer_free(u8* buf) {
    if (buf) kmem_cache_free(scsi_sense_cache, buf);
}

// --- mapping a table entry for the processor --------------------------------

void* scsi_kmap_atomic_sg(scatterlist* sgl, int sg_count, size_t* offset, size_t* len) {
    size_t sg_len = 0, len_complete = 0;
    scatterlist* sg = sgl;
    int i;
    WARN_ON(!irqs_disabled());
    for (i = 0; i < sg_count && sg; i++, sg = sg_entry_next(sg)) {
        len_complete = sg_len;
        sg_len += sg->length;
        if (sg_len > *offset) break;
    }
    if (i >= sg_count || !sg) {
        pr_err("%s: Bytes in sg: %zu, requested offset %zu, elements %d\n", "scsi_kmap_atomic_sg", sg_len, *offset,
               sg_count);
        return nullptr;
    }
    // The offset within the entry, then within its page.
    *offset = *offset - len_complete + sg->offset;
    page* pg = sg_page(sg) + (*offset >> PAGE_SHIFT);
    *offset &= ~PAGE_MASK;
    // Bytes in this page, at most what the entry still holds.
    sg_len = PAGE_SIZE - *offset;
    if (*len > sg_len) *len = sg_len;
    return page_address(pg);  // all memory is mapped
}
