// Disk events: media changes and eject requests that drivers of removable
// media report through their check-events slot, polled, accumulated and
// turned into uevents and a partition rescan on the next open.
#include <orvex/blkdev.h>
#include <orvex/bug.h>
#include <orvex/device.h>
#include <orvex/errno.h>
#include <orvex/init.h>
#include <orvex/kernel.h>
#include <orvex/kstrtox.h>
#include <orvex/moduleparam.h>
#include <orvex/printk.h>
#include <orvex/slab.h>
#include <orvex/sysfs.h>
#include <orvex/time.h>


// Asks a driver for media events, either from delayed work that re-arms itself or directly from
// disk_check_media_change, and merges the answer into a pending mask. Newly seen events go out as
// uevents; a media change also advances the disk's sequence number, and the open path turns it
// into a partition scan request. Work is queued only while the block count is zero, and the
// spinlock guards that count along with the pending mask. The count starts at one in
// disk_events_create, drops in disk_events_add, rises again in disk_events_del and must be back at
// one for disk_events_release.
struct disk_event_state {
    list_head node;
    blk_disk* disk;
    spinlock_t lock;
    mutex block_mutex;
    int block;
    unsigned int pending;
    unsigned int clearing;
    long poll_msecs;
    delayed_work_item dwork;
};

// Index i names event bit 1u << i, here and in disk_uevents, so both tables must keep the order of
// the bits.
static const char* disk_events_strs[] = {"media_change", "eject_request"};
static const char* disk_uevents[] = {"DISK_MEDIA_CHANGE=1", "DISK_EJECT_REQUEST=1"};

// Guards the list of disks, which the parameter setter walks to restart their polling.
static DEFINE_MUTEX(disk_events_mutex);
static LIST_HEAD(disk_events);
static unsigned long disk_events_dfl_poll_msecs;

// The disk's own setting wins when it is not negative, so 0 switches polling off even if a default
// exists. At -1 the default applies, but only to disks flagged for polling. A result of 0 tells
// callers to arm no periodic check.
static unsigned long disk_events_poll_jiffies(blk_disk* disk) {
    auto* ev = (disk_event_state*)disk->ev;
    long intv_msecs = 0;
    if (ev->poll_msecs >= 0)
        intv_msecs = ev->poll_msecs;
    else if (disk->event_flags & DISK_EVENT_FLAG_POLL)
        intv_msecs = (long)disk_events_dfl_poll_msecs;
    return msecs_to_jiffies((unsigned)intv_msecs);
}

void disk_events_block(blk_disk* disk) {
    auto* ev = (disk_event_state*)disk->ev;
    if (!ev) return;
    // Held across the cancel below, so a second blocker cannot return while the first is still
    // waiting for a running check.
    mutex_guard g(&ev->block_mutex);
    bool cancel;
    {
        spinlock_irq_guard lg(&ev->lock);
        // The old count is tested, so only the step from 0 to 1 cancels; nested blocks find the
        // work already stopped.
        cancel = !ev->block++;
    }
    // Done outside the spinlock, because this waits for the work and the work takes that same
    // lock.
    if (cancel) cancel_delayed_work_sync(&ev->dwork);
}

static void disk_events_unblock_core(blk_disk* disk, bool check_now) {
    auto* ev = (disk_event_state*)disk->ev;
    spinlock_irqsave_guard g(&ev->lock);
    if (WARN_ON_ONCE(ev->block <= 0)) return;
    // Only the unblock that matches the first block restarts the work.
    if (--ev->block) return;
    unsigned long intv = disk_events_poll_jiffies(disk);
    if (check_now)
        queue_delayed_work(system_freezable_power_efficient_wq, &ev->dwork, 0);
    else if (intv)
        queue_delayed_work(system_freezable_power_efficient_wq, &ev->dwork, intv);
}

void disk_events_unblock(blk_disk* disk) {
    if (disk->ev) disk_events_unblock_core(disk, false);
}

void disk_events_flush(blk_disk* disk, unsigned int mask) {
    auto* ev = (disk_event_state*)disk->ev;
    if (!ev) return;
    spinlock_irq_guard g(&ev->lock);
    // The mask is kept even when the disk is blocked; disk_check_media_change looks for such
    // leftovers before it unblocks.
    ev->clearing |= mask;
    // Pulls an already queued poll forward to now, where queue_delayed_work would leave it at its
    // old time.
    if (!ev->block) mod_delayed_work_on(0, system_freezable_power_efficient_wq, &ev->dwork, 0);
}

static void disk_events_check(disk_event_state* ev, unsigned int* clearing_ptr) {
    blk_disk* disk = ev->disk;
    // Only the bits in this copy are removed after the driver call, so bits that a flush adds to
    // ev->clearing meanwhile stay for the next check.
    unsigned int clearing = *clearing_ptr;
    unsigned int events = disk->fops->check_events(disk, clearing);
    {
        spinlock_irq_guard g(&ev->lock);
        // Drops events already pending, so they raise no second uevent. With pending 1 and a
        // driver answer of 3, events becomes 2 and pending becomes 3.
        events &= ~ev->pending;
        ev->pending |= events;
        *clearing_ptr &= ~clearing;
        unsigned long intv = disk_events_poll_jiffies(disk);
        // While blocked, as during disk_check_media_change, the re-arming is left to the final
        // unblock.
        if (!ev->block && intv) queue_delayed_work(system_freezable_power_efficient_wq, &ev->dwork, intv);
    }
    // Comes before the flag test, so the sequence number advances even for disks that send no
    // uevents.
    if (events & DISK_EVENT_MEDIA_CHANGE) disk_next_seq(disk);
    if (!(disk->event_flags & DISK_EVENT_FLAG_UEVENT)) return;
    // Room for both events and the closing null.
    char* envp[3];
    int nr = 0;
    for (int i = 0; i < 2; i++)
        if ((events & disk->events) & (1u << i)) envp[nr++] = (char*)disk_uevents[i];
    envp[nr] = nullptr;
    if (nr) kobject_uevent_env(&disk_to_dev(disk)->kobj, KOBJ_CHANGE, envp);
}

static void disk_events_workfn(work_item* work) {
    auto* ev = container_of(work, disk_event_state, dwork.work);
    disk_events_check(ev, &ev->clearing);
}

bool disk_check_media_change(blk_disk* disk) {
    auto* ev = (disk_event_state*)disk->ev;
    if (!ev) return false;
    unsigned int clearing;
    // Stops the worker, so the direct check below does not run beside it.
    disk_events_block(disk);
    {
        spinlock_irq_guard g(&ev->lock);
        clearing = ev->clearing | DISK_EVENT_MEDIA_CHANGE | DISK_EVENT_EJECT_REQUEST;
        ev->clearing = 0;
    }
    disk_events_check(ev, &clearing);
    bool check_now;
    {
        spinlock_irq_guard g(&ev->lock);
        // A flush that came while the disk was blocked could only record its mask, so a nonzero
        // value asks for an immediate check on unblocking.
        check_now = ev->clearing != 0;
    }
    disk_events_unblock_core(disk, check_now);
    unsigned int events;
    {
        spinlock_irq_guard g(&ev->lock);
        events = ev->pending;
        // Consuming the events lets the next occurrence count as new in disk_events_check.
        ev->pending &= ~(DISK_EVENT_MEDIA_CHANGE | DISK_EVENT_EJECT_REQUEST);
    }
    WARN_ON_ONCE(clearing & (DISK_EVENT_MEDIA_CHANGE | DISK_EVENT_EJECT_REQUEST));
    if (!(events & DISK_EVENT_MEDIA_CHANGE)) return false;
    __atomic_fetch_or(&disk->state, GD_NEED_PART_SCAN, __ATOMIC_SEQ_CST);
    return true;
}

void disk_force_media_change(blk_disk* disk) {
    // Works without event state; only the uevent depends on the disk declaring media change
    // events.
    if (disk->events & DISK_EVENT_MEDIA_CHANGE) {
        char* envp[] = {(char*)disk_uevents[0], nullptr};
        kobject_uevent_env(&disk_to_dev(disk)->kobj, KOBJ_CHANGE, envp);
    }
    disk_next_seq(disk);
    __atomic_fetch_or(&disk->state, GD_NEED_PART_SCAN, __ATOMIC_SEQ_CST);
    bdev_declare_dead(disk->part0, true);
}

int disk_events_create(blk_disk* disk) {
    // No state is allocated for such a disk, and this still counts as success, which is why the
    // other functions test disk->ev for null.
    if (!disk->fops->check_events || !disk->events) return 0;
    auto* ev = (disk_event_state*)kzalloc(sizeof(disk_event_state), GFP_KERNEL);
    if (!ev) {
        printk(KERN_WARNING "%s: failed to initialize events\n", disk->disk_name);
        return -ENOMEM;
    }
    INIT_LIST_HEAD(&ev->node);
    ev->disk = disk;
    spin_lock_init(&ev->lock);
    mutex_init(&ev->block_mutex);
    // Born blocked, so no check can be queued before disk_events_add.
    ev->block = 1;
    // A negative value means the disk follows the default interval.
    ev->poll_msecs = -1;
    INIT_DELAYED_WORK(&ev->dwork, disk_events_workfn);
    disk->ev = ev;
    return 0;
}

void disk_events_add(blk_disk* disk) {
    auto* ev = (disk_event_state*)disk->ev;
    if (!ev) return;
    {
        mutex_guard g(&disk_events_mutex);
        list_add_tail(&ev->node, &disk_events);
    }
    // Lifts the initial block and checks at once, even if periodic polling is off.
    disk_events_unblock_core(disk, true);
}

void disk_events_del(blk_disk* disk) {
    auto* ev = (disk_event_state*)disk->ev;
    if (!ev) return;
    // This block is not lifted here, so a later flush only records its mask and queues nothing.
    disk_events_block(disk);
    mutex_guard g(&disk_events_mutex);
    list_del_init(&ev->node);
}

void disk_events_release(blk_disk* disk) {
    auto* ev = (disk_event_state*)disk->ev;
    if (!ev) return;
    WARN_ON_ONCE(ev->block != 1);
    kfree(ev);
    disk->ev = nullptr;
}

// ---- sysfs ----

static ssize_t disk_events_show(device* dev, device_attribute*, char* buf) {
    blk_disk* disk = dev_to_disk(dev);
    if (!(disk->event_flags & DISK_EVENT_FLAG_UEVENT)) return 0;
    int len = 0;
    const char* delim = "";
    for (int i = 0; i < 2; i++) {
        if (disk->events & (1u << i)) {
            len += sysfs_emit_at(buf, len, "%s%s", delim, disk_events_strs[i]);
            delim = " ";
        }
    }
    // A disk that declares no events reads as empty rather than as a blank line.
    if (len) len += sysfs_emit_at(buf, len, "\n");
    return len;
}
static ssize_t disk_events_async_show(device*, device_attribute*, char*) { return 0; }
static ssize_t disk_events_poll_msecs_show(device* dev, device_attribute*, char* buf) {
    blk_disk* disk = dev_to_disk(dev);
    auto* ev = (disk_event_state*)disk->ev;
    if (!ev) return sysfs_emit(buf, "-1\n");
    return sysfs_emit(buf, "%ld\n", ev->poll_msecs);
}
static ssize_t disk_events_poll_msecs_store(device* dev, device_attribute*, const char* buf, size_t count) {
    blk_disk* disk = dev_to_disk(dev);
    long intv;
    // Accepts -1 for the default, 0 for no polling, and positive milliseconds.
    if (!count || kstrtol(buf, 0, &intv) || intv < -1) return -EINVAL;
    auto* ev = (disk_event_state*)disk->ev;
    if (!ev) return -ENODEV;
    // Waits out a running check, so the interval changes while no work is active; the unblock then
    // checks at once and later polls use the new value.
    disk_events_block(disk);
    ev->poll_msecs = intv;
    disk_events_unblock_core(disk, true);
    return (ssize_t)count;
}

static device_attribute dev_attr_events = {{"events", 0444}, disk_events_show, nullptr};
static device_attribute dev_attr_events_async = {{"events_async", 0444}, disk_events_async_show, nullptr};
static device_attribute dev_attr_events_poll_msecs = {{"events_poll_msecs", 0644}, disk_events_poll_msecs_show,
                                                      disk_events_poll_msecs_store};
static sysfs_attribute* disk_events_attrs[] = {&dev_attr_events.attr, &dev_attr_events_async.attr,
                                               &dev_attr_events_poll_msecs.attr, nullptr};
const sysfs_attr_group disk_events_attr_group = {.name = nullptr, .attrs = disk_events_attrs};

// The default poll interval; a change makes every disk re-evaluate.
static int disk_events_set_dfl_poll_msecs(const char* val, const param_entry* kp) {
    unsigned long intv;
    int ret = kstrtoul(val, 0, &intv);
    if (ret) return ret;
    *(unsigned long*)kp->arg = intv;
    mutex_guard g(&disk_events_mutex);
    disk_event_state* ev;
    // An empty mask clears nothing but makes each unblocked disk check now and re-arm with the new
    // interval. Blocked disks read it when they are unblocked.
    list_for_each_entry(ev, &disk_events, node) disk_events_flush(ev->disk, 0);
    return 0;
}

static const param_ops disk_events_dfl_poll_msecs_ops = {0, disk_events_set_dfl_poll_msecs, param_get_ulong, nullptr};
define_param_entry(events_dfl_poll_msecs, "block.events_dfl_poll_msecs", &disk_events_dfl_poll_msecs_ops,
                   &disk_events_dfl_poll_msecs, 0644, -1, 0);
