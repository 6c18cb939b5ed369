// Disks: allocation on a request queue, registration and removal, the
// block class, capacity; and the list of disks the start-up code walks to
// resolve root names.
#include <orvex/backing-dev.h>
#include <orvex/blk-mq.h>
#include <orvex/block_early.h>
#include <orvex/bug.h>
#include <orvex/errno.h>
#include <orvex/init.h>
#include <orvex/irqflags.h>
#include <orvex/kernel.h>
#include <orvex/least_form.h>
#include <orvex/mutex.h>
#include <orvex/printk.h>
#include <orvex/slab.h>
#include <orvex/string.h>

#include "blk.h"
#include "elevator.h"

// ---- the early list of disks for root names ----

static LIST_HEAD(early_disks);
static DEFINE_MUTEX(early_disks_lock);

LEAST_FORM(early_disk_add);
void early_disk_add(early_disk* d) {
    mutex_guard g(&early_disks_lock);
    list_add_tail(&d->link, &early_disks);
}

LEAST_FORM(early_disk_del);
void early_disk_del(early_disk* d) {
    mutex_guard g(&early_disks_lock);
    list_del_init(&d->link);
}

LEAST_FORM(early_disks_walk);
int early_disks_walk(int (*fn)(early_disk* d, void* arg), void* arg) {
    mutex_guard g(&early_disks_lock);
    early_disk* d;
    list_for_each_entry(d, &early_disks, link) {
        int r = fn(d, arg);
        if (r) return r;
    }
    return 0;
}

// ---- the block class and the disk device type ----

static u64 diskseq;

static int block_uevent(const device* dev, uevent_env* env) {
    const bdev* bd = container_of((device*)dev, bdev, bd_device);
    if (bd->bd_disk) return add_uevent_var(env, "DISKSEQ=%llu", (unsigned long long)bd->bd_disk->diskseq);
    return 0;
}

device_class block_class = {.name = "block", .dev_uevent = block_uevent};

static void disk_release(device* dev) {
    bdev* part0 = container_of(dev, bdev, bd_device);
    blk_disk* disk = part0->bd_disk;
    request_queue* q = disk->queue;
    if ((disk->state & GD_OWNS_QUEUE) && queue_is_mq(q) && !(disk->state & GD_ADDED)) {
        queue_timeout_sync(q);
        blk_mq_stop_all_work(q);
        blk_mq_teardown_queue(q);
    }
    bioset_exit(&disk->bio_split);
    xa_destroy(&disk->part_tbl);
    q->disk = nullptr;
    blk_put_queue(q);
    if ((disk->state & GD_ADDED) && disk->fops && disk->fops->free_disk) disk->fops->free_disk(disk);
    bdev_put_inode(part0);
}

const device_kind disk_type = {.name = "disk", .groups = nullptr, .uevent = nullptr, .release = disk_release};

// ---- allocation ----

blk_disk* disk_alloc_on_node(request_queue* q, int node) {
    auto* disk = (blk_disk*)kzalloc_node(sizeof(blk_disk), GFP_KERNEL, node);
    if (!disk) return nullptr;
    if (bioset_init(&disk->bio_split, 2, 0, 0)) goto out_free_disk;
    disk->bdi = backing_dev_create(node);
    if (!disk->bdi) goto out_free_bioset;
    disk->queue = q;
    disk->part0 = bdev_new(disk, 0);
    if (!disk->part0) goto out_free_bdi;
    disk->node_id = node;
    mutex_init(&disk->open_mutex);
    xa_init(&disk->part_tbl);
    if (xa_is_err(xa_store(&disk->part_tbl, 0, disk->part0, GFP_KERNEL))) goto out_put_part0;
    disk->part0->bd_device.dev_class = &block_class;
    disk->part0->bd_device.type = &disk_type;
    device_initialize(&disk->part0->bd_device);
    {
        irq_save_guard g;
        disk->diskseq = ++diskseq;
    }
    q->disk = disk;
    mutex_init(&q->rq_qos_mutex);
    return disk;
out_put_part0:
    xa_destroy(&disk->part_tbl);
    disk->part0->bd_disk = nullptr;
    bdev_put_inode(disk->part0);
out_free_bdi:
    bdi_put(disk->bdi);
out_free_bioset:
    bioset_exit(&disk->bio_split);
out_free_disk:
    kfree(disk);
    return nullptr;
}

void put_disk(blk_disk* disk) {
    if (disk) put_device(disk_to_dev(disk));
}

void set_capacity(blk_disk* disk, sector_t sectors) {
    const sector_t max = (1ull << 54) - 1;
    if (sectors > max) {
        static bool warned;
        if (!warned) {
            warned = true;
            printk(KERN_WARNING "%s: truncate capacity from %lld to %lld\n", disk->disk_name, (long long)sectors,
                   (long long)max);
        }
        sectors = max;
    }
    bdev_set_size(disk->part0, sectors);
}

// ---- registration ----

int device_add_disk(device* parent, blk_disk* disk, const sysfs_attr_group** groups) {
    request_queue* q = disk->queue;
    if (WARN_ON_ONCE(get_capacity(disk) >= (1ull << 54))) return -EINVAL;
    if (queue_is_mq(q)) {
        if (disk->fops->submit_bio || disk->fops->poll_bio) return -EINVAL;
    } else {
        if (!disk->fops->submit_bio) return -EINVAL;
        disk->part0->bd_flags |= BD_HAS_SUBMIT_BIO;
    }
    if (disk->major) {
        if (WARN_ON(!disk->minors)) return -EINVAL;
        if (disk->minors > 256) {
            printk(KERN_ERR "block: can't allocate more than %d partitions\n", 256);
            disk->minors = 256;
        }
        if (disk->first_minor >= 0x100000 || disk->minors > 0x100000 || disk->first_minor + disk->minors > 0x100000)
            return -EINVAL;
    } else {
        if (WARN_ON(disk->minors)) return -EINVAL;
        return -EINVAL;
    }
    device* ddev = disk_to_dev(disk);
    ddev->parent = parent;
    ddev->groups = groups;
    dev_set_name(ddev, "%s", disk->disk_name);
    if (!(disk->flags & GENHD_FL_HIDDEN)) ddev->devt = ((u32)disk->major << 20) | (u32)disk->first_minor;
    disk->part0->bd_dev = ((u32)disk->major << 20) | (u32)disk->first_minor;
    int ret = device_add(ddev);
    if (ret) return ret;
    ret = queue_sysfs_register(disk);
    if (ret) {
        device_del(ddev);
        return ret;
    }
    if (disk->bdi) limits_apply_readahead(disk->bdi, &q->limits);
    disk->state |= GD_ADDED;
    return 0;
}

void disk_set_dead(blk_disk* disk) {
    if (__atomic_fetch_or(&disk->state, GD_DEAD, __ATOMIC_SEQ_CST) & GD_DEAD) return;
    if (disk->state & GD_OWNS_QUEUE) blk_queue_flag_set(QUEUE_FLAG_DYING, disk->queue);
    set_capacity(disk, 0);
    queue_begin_drain(disk->queue);
}

void del_gendisk(blk_disk* disk) {
    request_queue* q = disk->queue;
    if (WARN_ON_ONCE(!(disk->state & GD_ADDED))) return;
    {
        mutex_guard g(&disk->open_mutex);
        disk_set_dead(disk);
    }
    queue_sysfs_unregister(disk);
    device_del(disk_to_dev(disk));
    blk_queue_freeze_wait(q);
    queue_timeout_sync(q);
    if (queue_is_mq(q)) blk_mq_stop_all_work(q);
    rq_qos_teardown(q);
    if (!(disk->state & GD_OWNS_QUEUE)) {
        blk_mq_unfreeze_core(q, true);
    } else if (queue_is_mq(q)) {
        blk_mq_teardown_queue(q);
    }
}

static int __init genhd_device_init() {
    class_register(&block_class);
    return 0;
}
subsys_initcall(genhd_device_init);
