// Bio submission: accounting and priorities, the checks against the
// device, the per-task submission lists, queue entry and the request
// queue's core life, plugging, polling and per-device I/O accounting.
#include <orvex/blk-mq.h>
#include <orvex/bug.h>
#include <orvex/errno.h>
#include <orvex/fs.h>
#include <orvex/idr.h>
#include <orvex/init.h>
#include <orvex/iocontext.h>
#include <orvex/jiffies.h>
#include <orvex/kernel.h>
#include <orvex/mmzone.h>
#include <orvex/preempt.h>
#include <orvex/printk.h>
#include <orvex/ratelimit.h>
#include <orvex/sched.h>
#include <orvex/slab.h>
#include <orvex/timekeeping.h>

// Takes a bio from submit_bio through accounting, priority and device checks into
// submit_bio_to_lists, which turns nested submission by stacked drivers into a loop over lists on
// the submitter's stack. blk_submit_one then hands each bio to blk-mq or to the disk's own
// submit_bio hook, the latter under a usage reference. Two counts on the queue must be kept apart:
// q_usage_counter gates I/O for freezing and power management, with waiters on mq_freeze_wq, while
// refs keeps the memory alive. Plugs batch work per task, and polling flushes the plug before
// looking for completions.
workqueue_struct* kblockd_workqueue;
static kmem_cache* request_queue_cache;
static ida blk_queue_ida;

bool kblockd_queue_work(work_item* work) { return queue_work(kblockd_workqueue, work); }
bool kblockd_queue_delayed_work(int cpu, delayed_work_item* dwork, unsigned long delay) {
    return mod_delayed_work_on(cpu, kblockd_workqueue, dwork, delay);
}

void blk_queue_flag_set(unsigned int flag, request_queue* q) {
    __atomic_fetch_or(&q->queue_flags, 1ul << flag, __ATOMIC_SEQ_CST);
}
void blk_queue_flag_clear(unsigned int flag, request_queue* q) {
    __atomic_fetch_and(&q->queue_flags, ~(1ul << flag), __ATOMIC_SEQ_CST);
}
bool blk_queue_flag_test_and_set(unsigned int flag, request_queue* q) {
    return __atomic_fetch_or(&q->queue_flags, 1ul << flag, __ATOMIC_SEQ_CST) & (1ul << flag);
}

// ---- queue entry ----

bool queue_usage_try_enter(request_queue* q, bool pm) {
    rcu_read_lock();
    bool ok = false;
    unsigned long* c = __ref_percpu_counter(&q->q_usage_counter);
    // A null per-cpu pointer does not by itself mean closed: the counter may just be in atomic
    // mode, as it is after request_queue_create. Only the dead bit turns callers away.
    if (c || !(q->q_usage_counter.percpu_count_ptr & __PERCPU_REF_DEAD)) {
        if (!atomic_read(&q->pm_only) || pm) {
            percpu_ref_get_one(&q->q_usage_counter);
            ok = true;
        }
    }
    rcu_read_unlock();
    return ok;
}

static bool disk_dead(const request_queue* q) { return q->disk && (READ_ONCE(q->disk->state) & GD_DEAD); }

// On 0 the caller owns a usage reference and must drop it with queue_usage_exit. Waking up admits
// nobody: the loop tries again, because another freeze may have begun in between.
int queue_usage_enter(request_queue* q, unsigned int flags) {
    bool pm = flags & BLK_MQ_REQ_PM;
    for (;;) {
        if (queue_usage_try_enter(q, pm)) return 0;
        if (flags & BLK_MQ_REQ_NOWAIT) return -EAGAIN;
        wait_event(q->mq_freeze_wq, (!READ_ONCE(q->mq_freeze_depth) && (pm || !atomic_read(&q->pm_only))) ||
                                        blk_queue_dying(q));
        if (blk_queue_dying(q)) return -ENODEV;
    }
}

int queue_usage_enter_for_bio(request_queue* q, bio* b) {
    for (;;) {
        if (queue_usage_try_enter(q, false)) return 0;
        // On a dead disk even a REQ_NOWAIT bio goes past this test; the wait ends at once and the
        // bio gets an I/O error instead of a retry hint. Either failure has already completed the
        // bio, so the caller must not touch it.
        if ((b->bi_opf & REQ_NOWAIT) && !disk_dead(q)) {
            bio_end_status(b, BLK_STS_AGAIN);
            return -EAGAIN;
        }
        wait_event(q->mq_freeze_wq,
                   (!READ_ONCE(q->mq_freeze_depth) && !atomic_read(&q->pm_only)) || disk_dead(q));
        if (disk_dead(q)) {
            bio_io_error(b);
            return -ENODEV;
        }
    }
}

void queue_usage_exit(request_queue* q) { percpu_ref_put_one(&q->q_usage_counter); }

void queue_begin_drain(request_queue* q) {
    blk_queue_freeze_begin(q);
    if (queue_is_mq(q)) {
        for (unsigned i = 0; i < q->nr_hw_queues; i++) {
            hctx* hw = q->queue_hw_ctx[i];
            if (hw && hw->tags) blk_mq_tags_wake_all(hw->tags, true);
        }
    }
    wake_up_all(&q->mq_freeze_wq);
}

void queue_pm_only_get(request_queue* q) { atomic_inc(&q->pm_only); }
void queue_pm_only_put(request_queue* q) {
    int v = atomic_dec_return(&q->pm_only);
    WARN_ON_ONCE(v < 0);
    // Holders can overlap: a drop from 2 to 1 wakes nobody, and the drop to 0 lets ordinary
    // callers try again.
    if (v <= 0) wake_up_all(&q->mq_freeze_wq);
}

// ---- queue life ----

static void request_queue_timeout_fire(wheel_timer* t) {
    request_queue* q = container_of(t, request_queue, timeout);
    kblockd_queue_work(&q->timeout_work);
}
static void blk_timeout_work_none(work_item*) {}

static void queue_usage_counter_release(percpu_ref* ref) {
    request_queue* q = container_of(ref, request_queue, q_usage_counter);
    wake_up_all(&q->mq_freeze_wq);
}

// Failures come back as ERR_PTR codes, never null, and the labels undo the steps in reverse order.
// The new queue holds one reference, which blk_put_queue drops. The usage counter is set up last
// among the steps that can fail, so no label has to tear it down.
request_queue* request_queue_create(queue_limits_record* lim, int node) {
    auto* q = (request_queue*)kmem_cache_zalloc(request_queue_cache, GFP_KERNEL);
    if (!q) return (request_queue*)ERR_PTR(-ENOMEM);
    int err = -ENOMEM;
    q->last_merge = nullptr;
    q->id = ida_alloc(&blk_queue_ida, GFP_KERNEL);
    if (q->id < 0) {
        err = q->id;
        goto fail_q;
    }
    q->stats = blk_queue_stats_alloc();
    if (!q->stats) goto fail_id;
    limits_set_user_defaults(lim);
    err = limits_validate(lim);
    if (err) goto fail_stats;
    q->limits = *lim;
    q->node = node;
    timer_init_key(&q->timeout, request_queue_timeout_fire, 0, "blk_rq_timeout", nullptr);
    INIT_WORK(&q->timeout_work, blk_timeout_work_none);
    INIT_LIST_HEAD(&q->icq_list);
    refcount_set(&q->refs, 1);
    mutex_init(&q->debugfs_mutex);
    mutex_init(&q->sysfs_lock);
    mutex_init(&q->limits_lock);
    mutex_init(&q->rq_qos_mutex);
    mutex_init(&q->elevator_lock);
    mutex_init(&q->mq_freeze_lock);
    spin_lock_init(&q->queue_lock);
    init_waitqueue_head(&q->mq_freeze_wq);
    err = percpu_ref_setup(&q->q_usage_counter, queue_usage_counter_release, PERCPU_REF_INIT_ATOMIC, GFP_KERNEL);
    if (err) goto fail_stats;
    q->nr_requests = BLKDEV_DEFAULT_RQ;
    q->async_depth = BLKDEV_DEFAULT_RQ;
    return q;
fail_stats:
    blk_queue_stats_free(q->stats);
fail_id:
    ida_free(&blk_queue_ida, (unsigned)q->id);
fail_q:
    kmem_cache_free(request_queue_cache, q);
    return (request_queue*)ERR_PTR(err);
}

// The plain increment needs refs to be above zero already, so the caller must be sure the queue
// still exists.
bool blk_get_queue(request_queue* q) {
    if (unlikely(blk_queue_dying(q))) return false;
    refcount_inc(&q->refs);
    return true;
}

static void blk_free_queue_rcu(rcu_head* rcu) {
    request_queue* q = container_of(rcu, request_queue, rcu_head);
    percpu_ref_teardown(&q->q_usage_counter);
    kmem_cache_free(request_queue_cache, q);
}

void blk_put_queue(request_queue* q) {
    if (!refcount_dec_and_test(&q->refs)) return;
    blk_queue_stats_free(q->stats);
    if (queue_is_mq(q)) blk_mq_release_queue(q);
    ida_free(&blk_queue_ida, (unsigned)q->id);
    // The memory and the usage counter outlive the last reference by an RCU grace period, so code
    // that found the queue under rcu_read_lock can still read them.
    call_rcu(&q->rcu_head, blk_free_queue_rcu);
}

void queue_timeout_sync(request_queue* q) {
    // The timer goes first because its callback queues the work; in the other order, a late expiry
    // could queue it again after the cancel.
    timer_delete_sync(&q->timeout);
    cancel_work_sync(&q->timeout_work);
}

// ---- I/O accounting ----

void bdev_busy_time_update(bdev* bd, unsigned long now, bool end) {
    for (bdev* d = bd; d; d = bdev_is_partition(d) && d->bd_disk ? d->bd_disk->part0 : nullptr) {
        unsigned long stamp = READ_ONCE(d->bd_stamp);
        // The exchange lets just one of several racing callers claim an interval, so it is not
        // counted twice. With stamp 100 and now 103, io_ticks grows by 3 if I/O was in flight or
        // is ending; after an idle spell only the stamp moves. A partition's whole disk is updated
        // in the next round.
        if (time_after(now, stamp) && __atomic_compare_exchange_n(&d->bd_stamp, &stamp, now, false,
                                                                  __ATOMIC_SEQ_CST, __ATOMIC_RELAXED)) {
            if (end || d->bd_stats->in_flight[0] || d->bd_stats->in_flight[1])
                d->bd_stats->io_ticks += (u32)(now - stamp);
        }
        if (d == d->bd_disk->part0) break;
    }
}

unsigned long bdev_io_acct_begin(bdev* bd, u32 op, unsigned long start) {
    // This must come before the in_flight increments, or the idle time before this I/O would count
    // as busy.
    bdev_busy_time_update(bd, start, false);
    bd->bd_stats->in_flight[op_is_write(op)]++;
    if (bdev_is_partition(bd)) bd->bd_disk->part0->bd_stats->in_flight[op_is_write(op)]++;
    return start;
}

void bdev_io_acct_end(bdev* bd, u32 op, unsigned int sectors, unsigned long start) {
    int grp = op_is_discard(op) ? STAT_DISCARD : op_is_write(op);
    unsigned long now = jiffies;
    u64 ns = (u64)(now - start) * 1000000ull;
    bdev_busy_time_update(bd, now, true);
    for (bdev* d = bd;;) {
        disk_stats* s = d->bd_stats;
        s->ios[grp]++;
        s->sectors[grp] += sectors;
        s->nsecs[grp] += ns;
        // in_flight is indexed by direction, as in bdev_io_acct_begin, and not by grp, so that a
        // discard lowers the same slot it raised.
        s->in_flight[op_is_write(op)]--;
        if (!bdev_is_partition(d)) break;
        d = d->bd_disk->part0;
    }
}

unsigned long bio_start_io_acct(bio* b) { return bdev_io_acct_begin(b->bi_bdev, b->bi_opf, jiffies); }

// By completion bi_bdev may point to another device, so the caller passes the one the I/O was
// started on; otherwise in_flight would fall on a device where it never rose.
void bio_end_io_acct_remapped(bio* b, unsigned long start, bdev* orig) {
    bdev_io_acct_end(orig, b->bi_opf, bio_sectors(b), start);
}

// ---- submission ----

// The priority a bio gets from its task when it carries none.
static u16 bio_default_ioprio() {
    task_struct* t = current;
    if (t->io_context && (t->io_context->ioprio >> 13)) return t->io_context->ioprio;
    return (u16)task_effective_ioprio(t);
}

static void submit_bio_to_lists(bio* b, bool at_head);

static void bio_unsupported(bio* b) { bio_end_status(b, BLK_STS_NOTSUPP); }

void submit_bio(bio* b) {
    if (bio_op(b) == REQ_OP_READ) {
        current->ioac.read_bytes += b->bi_iter.bi_size;
        count_vm_events(PGPGIN, bio_sectors(b));
    } else if (bio_op(b) == REQ_OP_WRITE) {
        count_vm_events(PGPGOUT, bio_sectors(b));
    }
    // The bits from 13 up hold the priority class. A value of 4 shifts to 0, so it has no class
    // and is replaced; 0x4004 shifts to 2 and stays.
    if (!(b->bi_ioprio >> 13)) b->bi_ioprio = bio_default_ioprio();
    submit_bio_unaccounted(b);
}

// Returns nothing: a bio that fails a check is completed here with its error status, so submitters
// learn of it through the bio's completion.
void submit_bio_unaccounted(bio* b) {
    bdev* bd = b->bi_bdev;
    request_queue* q = bdev_get_queue(bd);

    if ((b->bi_opf & REQ_NOWAIT) && !(q->limits.features & BLK_FEAT_NOWAIT)) return bio_unsupported(b);

    if (op_is_write(b->bi_opf) && bdev_read_only(bd) && !bio_is_empty_flush(b)) {
        if (!(__atomic_fetch_or(&bd->bd_flags, BD_RO_WARNED, __ATOMIC_SEQ_CST) & BD_RO_WARNED))
            printk(KERN_WARNING "Trying to write to read-only block-device %pg\n", bd);
    }

    if (!bio_flagged(b, BIO_REMAPPED)) {
        sector_t n = bio_sectors(b), M = bdev_nr_sectors(bd);
        // Written as a subtraction so that a huge start sector cannot wrap the sum. With M = 1000
        // and n = 8, sector 992 passes and 993 fails. An empty bio has no range to check.
        if (n && (n > M || b->bi_iter.bi_sector > M - n)) {
            if (M)
                printk_ratelimited(KERN_INFO "%s: attempt to access beyond end of device\n"
                                             "%pg: rw=%d, sector=%llu, nr_sectors = %u limit=%llu\n",
                                   current->comm, bd, (int)b->bi_opf, (unsigned long long)b->bi_iter.bi_sector,
                                   (unsigned)n, (unsigned long long)M);
            return bio_io_error(b);
        }
        if (bdev_is_partition(bd)) {
            if (n) b->bi_iter.bi_sector += bd->bd_start_sect;
            // The flag stops a bio that comes through again from having the partition start added
            // twice.
            bio_set_flag(b, BIO_REMAPPED);
        }
    }

    if (b->bi_opf & (REQ_PREFLUSH | REQ_FUA)) {
        if (WARN_ON_ONCE(bio_op(b) != REQ_OP_WRITE && bio_op(b) != REQ_OP_ZONE_APPEND)) return bio_io_error(b);
        // Without a volatile write cache there is nothing to flush, so the bits are dropped and a
        // bio without data is already finished.
        if (!blk_queue_write_cache(q)) {
            b->bi_opf &= ~(REQ_PREFLUSH | REQ_FUA);
            if (!bio_sectors(b)) {
                b->bi_status = BLK_STS_OK;
                bio_endio(b);
                return;
            }
        }
    }

    switch (bio_op(b)) {
    case REQ_OP_READ: break;
    case REQ_OP_WRITE:
        if (b->bi_opf & REQ_ATOMIC) {
            // With a minimum unit of 4096 and a maximum of 65536, a 12288-byte atomic write passes
            // and a 6144-byte one is refused. A zero minimum means no support, and testing it
            // first also keeps the modulo from dividing by zero.
            if (b->bi_iter.bi_size > q->limits.atomic_write_unit_max || !q->limits.atomic_write_unit_min ||
                b->bi_iter.bi_size % q->limits.atomic_write_unit_min)
                return bio_end_status(b, BLK_STS_INVAL);
        }
        break;
    case REQ_OP_DISCARD:
        if (!q->limits.max_discard_sectors) return bio_unsupported(b);
        break;
    case REQ_OP_SECURE_ERASE:
        if (!q->limits.max_secure_erase_sectors) return bio_unsupported(b);
        break;
    case REQ_OP_WRITE_ZEROES:
        if (!q->limits.max_write_zeroes_sectors) return bio_unsupported(b);
        break;
    default: return bio_unsupported(b);
    }
    submit_bio_to_lists(b, false);
}

static void blk_submit_one(bio* b) {
    bdev* bd = b->bi_bdev;
    if (!(bd->bd_flags & BD_HAS_SUBMIT_BIO)) {
        blk_mq_queue_bio(b);
        return;
    }
    request_queue* q = bdev_get_queue(bd);
    // The cheap attempt comes first; if the slower one fails too, it has already ended the bio, so
    // nothing is left to do.
    if (!queue_usage_try_enter(q, false) && queue_usage_enter_for_bio(q, b)) return;
    if ((b->bi_opf & REQ_POLLED) && !(q->limits.features & BLK_FEAT_POLL))
        bio_unsupported(b);
    else
        bd->bd_disk->fops->submit_bio(b);
    queue_usage_exit(q);
}

static void submit_bio_to_lists(bio* b, bool at_head) {
    if (!bio_flagged(b, BIO_QUEUE_ENTERED)) bio_set_flag(b, BIO_QUEUE_ENTERED);
    task_struct* t = current;
    // A set bio_list means this task is already inside the loop below, called from a driver's
    // hook. Queuing the bio and returning keeps the stack flat however many devices are stacked.
    if (t->bio_list) {
        if (at_head)
            bio_fifo_add_head(&t->bio_list[0], b);
        else
            bio_fifo_add(&t->bio_list[0], b);
        return;
    }
    bio_fifo lists[2];
    bio_fifo_init(&lists[0]);
    bio_fifo_init(&lists[1]);
    t->bio_list = lists;
    if (!(b->bi_bdev->bd_flags & BD_HAS_SUBMIT_BIO)) {
        do blk_submit_one(b);
        while ((b = bio_fifo_pop(&lists[0])));
    } else {
        BUG_ON(b->bi_next);
        do {
            request_queue* q = bdev_get_queue(b->bi_bdev);
            // Older bios are set aside so that lists[0] ends up holding only what this one call
            // submits.
            lists[1] = lists[0];
            bio_fifo_init(&lists[0]);
            blk_submit_one(b);
            bio_fifo lower, same;
            bio_fifo_init(&lower);
            bio_fifo_init(&same);
            while (bio* n = bio_fifo_pop(&lists[0]))
                bio_fifo_add(bdev_get_queue(n->bi_bdev) == q ? &same : &lower, n);
            // Bios for other queues run first, then those for the same queue, then the older ones.
            // If the hook of A submits to A and then to B while C waits, the order becomes B, A,
            // C, so lower devices make progress before A gets more work.
            bio_fifo_merge(&lists[0], &lower);
            bio_fifo_merge(&lists[0], &same);
            bio_fifo_merge(&lists[0], &lists[1]);
        } while ((b = bio_fifo_pop(&lists[0])));
    }
    // The lists live on this stack frame, so the task must not keep a pointer to them after the
    // return.
    t->bio_list = nullptr;
}

// Used by splitting: the remainder goes back at the head of the lists.
void submit_bio_noacct_at_head(bio* b) { submit_bio_to_lists(b, true); }

// ---- plugging ----

void blk_start_plug_batch(blk_plug_record* plug, unsigned short nr_ios) {
    task_struct* t = current;
    // With nested plugs the outermost one wins. The inner record stays unused, and blk_finish_plug
    // ignores it because it is not current->plug.
    if (t->plug) return;
    plug->mq_list_head = plug->mq_list_tail = nullptr;
    plug->cached_head = plug->cached_tail = nullptr;
    plug->cur_ktime = 0;
    plug->nr_ios = min<unsigned short>(nr_ios, 32);
    plug->rq_count = 0;
    plug->multiple_queues = false;
    plug->has_elevator = false;
    INIT_LIST_HEAD(&plug->cb_list);
    t->plug = plug;
}

static void flush_plug_callbacks(blk_plug_record* plug, bool from_schedule) {
    LIST_HEAD(callbacks);
    // Callbacks may plug new entries while they run, so the outer loop repeats until none are
    // left. Each entry is unlinked before its call and not touched afterwards.
    while (!list_empty(&plug->cb_list)) {
        list_splice_init(&plug->cb_list, &callbacks);
        while (!list_empty(&callbacks)) {
            auto* cb = list_first_entry(&callbacks, blk_plug_callback, list);
            list_del(&cb->list);
            cb->callback(cb, from_schedule);
        }
    }
}

void blk_mq_free_plug_rqs(blk_plug_record* plug);

void blk_plug_flush(blk_plug_record* plug, bool from_schedule) {
    flush_plug_callbacks(plug, from_schedule);
    blk_mq_plug_list_flush(plug, from_schedule);
    if (plug->cached_head) blk_mq_free_plug_rqs(plug);
    plug->cur_ktime = 0;
    current->process_flags &= ~PF_BLOCK_TS;
}

void blk_finish_plug(blk_plug_record* plug) {
    if (plug == current->plug) {
        blk_plug_flush(plug, false);
        current->plug = nullptr;
    }
}

// One entry serves each pair of callback and data, so repeated calls get the same one back. Null
// means no plug or no memory, and the caller must then do its work directly. The size may exceed
// the base struct to leave room for the caller's own fields behind it.
blk_plug_callback* blk_check_plugged(blk_plug_cb_fn cb, void* data, int size) {
    blk_plug_record* plug = current->plug;
    if (!plug) return nullptr;
    blk_plug_callback* c;
    list_for_each_entry(c, &plug->cb_list, list) if (c->callback == cb && c->data == data) return c;
    BUG_ON(size < (int)sizeof(*c));
    c = (blk_plug_callback*)kzalloc((size_t)size, GFP_ATOMIC);
    if (c) {
        c->data = data;
        c->callback = cb;
        list_add(&c->list, &plug->cb_list);
    }
    return c;
}

void blk_io_wait() { io_schedule(); }

// ---- polling ----

int bio_poll_once(bio* b, io_comp_batch* iob, unsigned int flags) {
    if (!b->bi_bdev || b->bi_cookie == BIO_COOKIE_NONE) return 0;
    request_queue* q = bdev_get_queue(b->bi_bdev);
    u32 cookie = READ_ONCE(b->bi_cookie);
    // Requests still held in this task's plug have not reached the device, so polling for them
    // would find nothing.
    if (current->plug) blk_plug_flush(current->plug, false);
    if (!queue_usage_try_enter(q, false)) return 0;
    int ret = 0;
    if (queue_is_mq(q))
        ret = blk_mq_poll_queue(q, cookie, iob, flags);
    else if ((q->limits.features & BLK_FEAT_POLL) && q->disk->fops->poll_bio)
        ret = q->disk->fops->poll_bio(b, iob, flags);
    queue_usage_exit(q);
    return ret;
}

// Polls the bio an asynchronous request recorded in its private word.
int iocb_bio_iopoll(io_cb* cb, io_comp_batch* iob, unsigned int flags) {
    rcu_read_lock();
    // Read just once, so the null test and the poll see the same pointer even if the field changes
    // meanwhile.
    bio* b = (bio*)READ_ONCE(cb->private_data);
    int ret = b ? bio_poll_once(b, iob, flags) : 0;
    rcu_read_unlock();
    return ret;
}

static int __init blk_dev_init() {
    // WQ_MEM_RECLAIM guarantees a rescuer thread, so block work can go on when memory is short and
    // reclaim itself waits for I/O.
    kblockd_workqueue = alloc_workqueue_noprof("kblockd", WQ_MEM_RECLAIM | WQ_HIGH_PRIO, 0);
    if (!kblockd_workqueue) panic("Failed to create kblockd\n");
    request_queue_cache = kmem_cache_create("request_queue", sizeof(request_queue), 0, SLAB_PANIC, nullptr);
    ida_init(&blk_queue_ida);
    return 0;
}
subsys_initcall(blk_dev_init);
