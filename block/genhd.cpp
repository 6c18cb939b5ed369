// Disks: the registry of block majors, the extended device-number range,
// allocation, registration and removal, capacity and read-only changes,
// the block class with its sysfs attributes, /proc/partitions and
// /proc/diskstats, and the list of disks the start-up code walks to
// resolve root names.
#include <orvex/backing-dev.h>
#include <orvex/badblocks.h>
#include <orvex/blk-mq.h>
#include <orvex/block_early.h>
#include <orvex/bug.h>
#include <orvex/errno.h>
#include <orvex/fs.h>
#include <orvex/idr.h>
#include <orvex/init.h>
#include <orvex/irqflags.h>
#include <orvex/kernel.h>
#include <orvex/mutex.h>
#include <orvex/preempt.h>
#include <orvex/printk.h>
#include <orvex/proc_fs.h>
#include <orvex/ratelimit.h>
#include <orvex/seq_file.h>
#include <orvex/slab.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>
#include <orvex/sysfs.h>
#include <orvex/umh.h>

#include "blk.h"
#include "elevator.h"

// ---- the registry of block majors ----

#define BLKDEV_MAJOR_HASH_SIZE 255
#define BLKDEV_MAJOR_MAX 512
#define BLOCK_EXT_MAJOR 259

struct blk_major_name {
    blk_major_name* next;
    u32 major;
    char name[16];
    void (*probe)(u32 devt);
};
static blk_major_name* major_names[BLKDEV_MAJOR_HASH_SIZE];
static DEFINE_MUTEX(major_names_lock);

static unsigned major_to_index(unsigned major) { return major % BLKDEV_MAJOR_HASH_SIZE; }

static int __register_blkdev_locked(unsigned int major, const char* name, void (*probe)(u32 devt));

int __register_blkdev(unsigned int major, const char* name, void (*probe)(u32 devt)) {
    mutex_guard g(&major_names_lock);
    if (major == 0) {
        unsigned index;
        for (index = BLKDEV_MAJOR_HASH_SIZE - 1; index > 0; index--)
            if (!major_names[index]) break;
        if (index == 0) {
            printk(KERN_ERR "%s: failed to get major for %s\n", "__register_blkdev", name);
            return -EBUSY;
        }
        major = index;
        int ret = __register_blkdev_locked(major, name, probe);
        return ret ? ret : (int)major;
    }
    if (major >= BLKDEV_MAJOR_MAX) {
        printk(KERN_ERR "%s: major requested (%u) is greater than the maximum (%u) for %s\n", "__register_blkdev",
               major, BLKDEV_MAJOR_MAX - 1, name);
        return -EINVAL;
    }
    return __register_blkdev_locked(major, name, probe);
}

static int __register_blkdev_locked(unsigned int major, const char* name, void (*probe)(u32 devt)) {
    auto* p = (blk_major_name*)kmalloc(sizeof(blk_major_name), GFP_KERNEL);
    if (!p) return -ENOMEM;
    p->major = major;
    p->probe = probe;
    strscpy(p->name, name, sizeof(p->name));
    p->next = nullptr;
    blk_major_name** n = &major_names[major_to_index(major)];
    for (; *n; n = &(*n)->next) {
        if ((*n)->major == major) {
            printk(KERN_WARNING "register_blkdev: cannot get major %u for %s\n", major, name);
            kfree(p);
            return -EBUSY;
        }
    }
    *n = p;
    return 0;
}

void unregister_blkdev(unsigned int major, const char* name) {
    blk_major_name* p = nullptr;
    {
        mutex_guard g(&major_names_lock);
        blk_major_name** n = &major_names[major_to_index(major)];
        for (; *n; n = &(*n)->next)
            if ((*n)->major == major) break;
        if (!*n || strcmp((*n)->name, name)) {
            WARN_ON(1);
        } else {
            p = *n;
            *n = p->next;
        }
    }
    kfree(p);
}

static bool blk_major_probe(u32 devt) {
    unsigned major = devt >> 20;
    void (*probe)(u32) = nullptr;
    {
        mutex_guard g(&major_names_lock);
        for (blk_major_name* n = major_names[major_to_index(major)]; n; n = n->next) {
            if (n->major == major && n->probe) {
                probe = n->probe;
                break;
            }
        }
    }
    if (!probe) return false;
    probe(devt);
    return true;
}

void blk_major_autoload(u32 devt) {
    if (blk_major_probe(devt)) return;
    int ret = request_module("block-major-%d-%d", (int)(devt >> 20), (int)(devt & 0xfffff));
    if (ret > 0) ret = request_module("block-major-%d", (int)(devt >> 20));
    if (!ret) blk_major_probe(devt);
}

void blkdev_major_show(seq_file* m, int major) {
    preempt_guard pg;
    for (blk_major_name* n = major_names[major_to_index((unsigned)major)]; n; n = n->next)
        if (n->major == (u32)major) seq_printf(m, "%3d %s\n", n->major, n->name);
}

// ---- the extended range ----

static ida ext_devt_ida;

int blk_ext_minor_alloc() {
    int idx = ida_alloc_range(&ext_devt_ida, 0, 0xfffff, GFP_KERNEL);
    return idx == -ENOSPC ? -EBUSY : idx;
}

void blk_ext_minor_free(unsigned int minor) { ida_free(&ext_devt_ida, minor); }

// ---- the list of disks described by hand for root names ----

static LIST_HEAD(early_disks);
static DEFINE_MUTEX(early_disks_lock);

void early_disk_add(early_disk* d) {
    mutex_guard g(&early_disks_lock);
    list_add_tail(&d->link, &early_disks);
}

void early_disk_del(early_disk* d) {
    mutex_guard g(&early_disks_lock);
    list_del_init(&d->link);
}

// ---- the block class and the disk device type ----

static u64 diskseq;
static kobject* block_depr;

u64 disk_next_seq(blk_disk* disk) {
    irq_save_guard g;
    disk->diskseq = ++diskseq;
    return disk->diskseq;
}

static int block_uevent(const device* dev, uevent_env* env) {
    const bdev* bd = container_of((device*)dev, bdev, bd_device);
    if (bd->bd_disk) return add_uevent_var(env, "DISKSEQ=%llu", (unsigned long long)bd->bd_disk->diskseq);
    return 0;
}

static char* block_devnode(const device* dev, u16* mode) {
    blk_disk* disk = container_of((device*)dev, bdev, bd_device)->bd_disk;
    if (dev->type == &disk_type && disk->fops && disk->fops->devnode) return disk->fops->devnode(disk, mode);
    return nullptr;
}

device_class block_class = {.name = "block", .dev_uevent = block_uevent, .devnode = block_devnode};

static void disk_release(device* dev) {
    bdev* part0 = container_of(dev, bdev, bd_device);
    blk_disk* disk = part0->bd_disk;
    request_queue* q = disk->queue;
    WARN_ON_ONCE(disk_inode_hashed(disk));
    if ((disk->state & GD_OWNS_QUEUE) && queue_is_mq(q) && !(disk->state & GD_ADDED)) {
        queue_timeout_sync(q);
        blk_mq_stop_all_work(q);
        blk_mq_teardown_queue(q);
    }
    bioset_exit(&disk->bio_split);
    disk_events_release(disk);
    xa_destroy(&disk->part_tbl);
    kobject_put(&disk->queue_kobj);
    q->disk = nullptr;
    blk_put_queue(q);
    if ((disk->state & GD_ADDED) && disk->fops && disk->fops->free_disk) disk->fops->free_disk(disk);
    bdev_put_inode(part0);
}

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
    disk_next_seq(disk);
    q->disk = disk;
    mutex_init(&q->rq_qos_mutex);
    // The queue's directory is made (and its kobject set up with its type)
    // when the disk registers.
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

blk_disk* __blk_alloc_disk(queue_limits_record* lim, int node) {
    queue_limits_record none{};
    request_queue* q = request_queue_create(lim ? lim : &none, node);
    if (IS_ERR(q)) return (blk_disk*)q;
    blk_disk* disk = disk_alloc_on_node(q, node);
    if (!disk) {
        blk_put_queue(q);
        return (blk_disk*)ERR_PTR(-ENOMEM);
    }
    disk->state |= GD_OWNS_QUEUE;
    return disk;
}

void put_disk(blk_disk* disk) {
    if (disk) put_device(disk_to_dev(disk));
}

// ---- capacity and read-only state ----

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

static bool disk_live(blk_disk* disk) { return disk_inode_hashed(disk); }

bool set_capacity_and_notify(blk_disk* disk, sector_t size) {
    sector_t capacity = get_capacity(disk);
    set_capacity(disk, size);
    if (capacity == size || !disk_live(disk) || (disk->flags & GENHD_FL_HIDDEN)) return false;
    static DEFINE_RATELIMIT_STATE(rs, 5 * HZ, 10);
    if (__ratelimit(&rs))
        printk(KERN_INFO "%s: detected capacity change from %lld to %lld\n", disk->disk_name, (long long)capacity,
               (long long)size);
    if (!capacity || !size) return false;
    char env0[] = "RESIZE=1";
    char* envp[] = {env0, nullptr};
    kobject_uevent_env(&disk_to_dev(disk)->kobj, KOBJ_CHANGE, envp);
    return true;
}

void set_disk_ro(blk_disk* disk, bool read_only) {
    bool changed;
    if (read_only)
        changed = !(__atomic_fetch_or(&disk->state, GD_READ_ONLY, __ATOMIC_SEQ_CST) & GD_READ_ONLY);
    else
        changed = __atomic_fetch_and(&disk->state, ~GD_READ_ONLY, __ATOMIC_SEQ_CST) & GD_READ_ONLY;
    if (!changed) return;
    char env0[] = "DISK_RO=1", env1[] = "DISK_RO=0";
    char* envp[] = {read_only ? env0 : env1, nullptr};
    kobject_uevent_env(&disk_to_dev(disk)->kobj, KOBJ_CHANGE, envp);
}

void invalidate_disk(blk_disk* disk) {
    bdev* bd = disk->part0;
    invalidate_bdev(bd);
    if (auto* m = (page_cache_mapping*)bd->bd_mapping) m->wb_err = 0;
    set_capacity(disk, 0);
}

// ---- uevents and partition scans ----

void disk_send_uevents(blk_disk* disk, kobject_action action) {
    rcu_read_lock();
    bdev* part;
    disk_for_each_part(disk, idx, part, 0) {
        if (bdev_is_partition(part) && !bdev_nr_sectors(part)) continue;
        if (!get_device(&part->bd_device)) continue;
        rcu_read_unlock();
        kobject_uevent(&part->bd_device.kobj, action);
        put_device(&part->bd_device);
        rcu_read_lock();
    }
    rcu_read_unlock();
}

bool disk_partscan_allowed(blk_disk* disk) {
    return !(disk->flags & (GENHD_FL_NO_PART | GENHD_FL_HIDDEN)) && !(disk->state & GD_SUPPRESS_PART_SCAN);
}

int disk_request_partition_scan(blk_disk* disk, unsigned mode) {
    if (!disk_partscan_allowed(disk)) return -EINVAL;
    if (disk->open_partitions) return -EBUSY;
    if (!(mode & BLK_OPEN_EXCL)) {
        int ret = bd_prepare_to_claim(disk->part0, (void*)disk_request_partition_scan, nullptr);
        if (ret) return ret;
    }
    __atomic_fetch_or(&disk->state, GD_NEED_PART_SCAN, __ATOMIC_SEQ_CST);
    file* f = bdev_open_file_by_devnum(disk_devt(disk), mode & ~BLK_OPEN_EXCL, nullptr, nullptr);
    int ret = IS_ERR(f) ? (int)PTR_ERR(f) : 0;
    if (!IS_ERR(f)) bdev_fput(f);
    __atomic_fetch_and(&disk->state, ~GD_NEED_PART_SCAN, __ATOMIC_SEQ_CST);
    if (!(mode & BLK_OPEN_EXCL)) bd_abort_claiming(disk->part0, (void*)disk_request_partition_scan);
    return ret;
}

u32 disk_partition_devnum(blk_disk* disk, int partno) {
    bdev* part = (bdev*)xa_load(&disk->part_tbl, (u32)partno);
    return part ? part->bd_dev : 0;
}

// ---- registration ----

static int disk_register_core(device* parent, blk_disk* disk, const sysfs_attr_group** groups, fwnode_handle* fw) {
    request_queue* q = disk->queue;
    device* ddev = disk_to_dev(disk);
    int minor = -1;
    if (WARN_ON_ONCE(get_capacity(disk) >= (1ull << 54))) return -EINVAL;
    if (queue_is_mq(q)) {
        if (disk->fops->submit_bio || disk->fops->poll_bio) return -EINVAL;
    } else {
        if (!disk->fops->submit_bio) return -EINVAL;
        disk->part0->bd_flags |= BD_HAS_SUBMIT_BIO;
    }
    if (disk->major) {
        if (WARN_ON(!disk->minors)) return -EINVAL;
        if (disk->minors > DISK_MAX_PARTS) {
            printk(KERN_ERR "block: can't allocate more than %d partitions\n", DISK_MAX_PARTS);
            disk->minors = DISK_MAX_PARTS;
        }
        if (disk->first_minor >= 0x100000 || disk->minors > 0x100000 || disk->first_minor + disk->minors > 0x100000)
            return -EINVAL;
    } else {
        if (WARN_ON(disk->minors)) return -EINVAL;
        minor = blk_ext_minor_alloc();
        if (minor < 0) return minor;
        disk->major = BLOCK_EXT_MAJOR;
        disk->first_minor = minor;
    }
    ddev->parent = parent;
    ddev->kobj.uevent_suppress = 1;
    ddev->groups = groups;
    dev_set_name(ddev, "%s", disk->disk_name);
    if (fw) device_set_node(ddev, fw);
    if (!(disk->flags & GENHD_FL_HIDDEN)) ddev->devt = disk_devt(disk);
    int ret = device_add(ddev);
    if (ret) goto out_free_ext_minor;
    ret = disk_events_create(disk);
    if (ret) goto out_device_del;
    ret = sysfs_create_link(block_depr, &ddev->kobj, kobject_name(&ddev->kobj));
    if (ret) goto out_device_del;
    disk->part0->bd_holder_dir = kobject_create_and_add("holders", &ddev->kobj);
    disk->slave_dir = kobject_create_and_add("slaves", &ddev->kobj);
    if (!disk->part0->bd_holder_dir || !disk->slave_dir) {
        ret = -ENOMEM;
        goto out_del_dirs;
    }
    ret = queue_sysfs_register(disk);
    if (ret) goto out_del_dirs;
    if (disk->flags & GENHD_FL_HIDDEN) {
        disk->part0->bd_dev = disk_devt(disk);
        return 0;
    }
    ret = backing_dev_register(disk->bdi, "%u:%u", (unsigned)disk->major, (unsigned)disk->first_minor);
    if (ret) goto out_unregister_queue;
    backing_dev_set_owner(disk->bdi, ddev);
    if (disk->bdi->dev) {
        ret = sysfs_create_link(&ddev->kobj, &disk->bdi->dev->kobj, "bdi");
        if (ret) goto out_unregister_bdi;
    }
    return 0;
out_unregister_bdi:
    backing_dev_unregister(disk->bdi);
out_unregister_queue:
    queue_sysfs_unregister(disk);
    rq_qos_teardown(q);
out_del_dirs:
    if (disk->slave_dir) kobject_put(disk->slave_dir);
    if (disk->part0->bd_holder_dir) kobject_put(disk->part0->bd_holder_dir);
    disk->slave_dir = nullptr;
    disk->part0->bd_holder_dir = nullptr;
    sysfs_remove_link(block_depr, dev_name(ddev));
out_device_del:
    device_del(ddev);
out_free_ext_minor:
    if (minor >= 0) {
        blk_ext_minor_free((unsigned)minor);
        disk->major = 0;
        disk->first_minor = 0;
    }
    return ret;
}

int disk_register_with_node(device* parent, blk_disk* disk, const sysfs_attr_group** groups, fwnode_handle* fw) {
    blk_tag_set* set = queue_is_mq(disk->queue) ? disk->queue->tag_set : nullptr;
    if (set) down_read(&set->update_nr_hwq_lock);
    unsigned int old = current->process_flags & PF_MEMALLOC_NOIO;
    current->process_flags |= PF_MEMALLOC_NOIO;
    int ret = disk_register_core(parent, disk, groups, fw);
    if (!old) current->process_flags &= ~PF_MEMALLOC_NOIO;
    if (set) up_read(&set->update_nr_hwq_lock);
    if (ret) return ret;
    if (!(disk->flags & GENHD_FL_HIDDEN)) {
        bdev_publish(disk->part0, disk_devt(disk));
        if (get_capacity(disk)) disk_request_partition_scan(disk, BLK_OPEN_READ);
        disk_to_dev(disk)->kobj.uevent_suppress = 0;
        disk_send_uevents(disk, KOBJ_ADD);
    }
    if (disk->bdi) limits_apply_readahead(disk->bdi, &disk->queue->limits);
    disk_events_add(disk);
    disk->state |= GD_ADDED;
    return 0;
}

int device_add_disk(device* parent, blk_disk* disk, const sysfs_attr_group** groups) {
    return disk_register_with_node(parent, disk, groups, nullptr);
}

int device_add_disk_node(device* parent, blk_disk* disk, const sysfs_attr_group** groups, fwnode_handle* fw) {
    return disk_register_with_node(parent, disk, groups, fw);
}

// ---- removal ----

void disk_set_dead(blk_disk* disk) {
    if (__atomic_fetch_or(&disk->state, GD_DEAD, __ATOMIC_SEQ_CST) & GD_DEAD) return;
    if (disk->state & GD_OWNS_QUEUE) blk_queue_flag_set(QUEUE_FLAG_DYING, disk->queue);
    set_capacity(disk, 0);
    queue_begin_drain(disk->queue);
}

void disk_mark_all_bdevs_dead(blk_disk* disk, bool surprise) {
    rcu_read_lock();
    bdev* part;
    disk_for_each_part(disk, idx, part, 0) {
        if (!get_device(&part->bd_device)) continue;
        rcu_read_unlock();
        bdev_declare_dead(part, surprise);
        put_device(&part->bd_device);
        rcu_read_lock();
    }
    rcu_read_unlock();
}

static void disk_remove_core(blk_disk* disk) {
    request_queue* q = disk->queue;
    if (WARN_ON_ONCE(!disk_live(disk) && !(disk->flags & GENHD_FL_HIDDEN))) return;
    disk_events_del(disk);
    {
        mutex_guard g(&disk->open_mutex);
        bdev* part;
        disk_for_each_part(disk, idx, part, 0) bdev_unhash(part);
    }
    if (!(disk->state & GD_DEAD)) disk_mark_all_bdevs_dead(disk, false);
    {
        mutex_guard g(&disk->open_mutex);
        disk_set_dead(disk);
        bdev* part;
        disk_for_each_part(disk, idx, part, 1) part_drop(part);
    }
    if (!(disk->flags & GENHD_FL_HIDDEN)) {
        sysfs_remove_link(&disk_to_dev(disk)->kobj, "bdi");
        backing_dev_unregister(disk->bdi);
    }
    queue_sysfs_unregister(disk);
    if (disk->part0->bd_holder_dir) kobject_put(disk->part0->bd_holder_dir);
    if (disk->slave_dir) kobject_put(disk->slave_dir);
    disk->part0->bd_holder_dir = nullptr;
    disk->slave_dir = nullptr;
    memset(disk->part0->bd_stats, 0, sizeof(disk_stats));
    disk->part0->bd_stamp = 0;
    sysfs_remove_link(block_depr, dev_name(disk_to_dev(disk)));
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

void del_gendisk(blk_disk* disk) {
    request_queue* q = disk->queue;
    if (WARN_ON_ONCE(!(disk->state & GD_ADDED))) return;
    if (queue_is_mq(q)) {
        blk_tag_set* set = q->tag_set;
        down_write(&set->update_nr_hwq_lock);
        blk_queue_flag_set(QUEUE_FLAG_NO_ELV_SWITCH, q);
        up_write(&set->update_nr_hwq_lock);
        down_read(&set->update_nr_hwq_lock);
        unsigned int old = current->process_flags & PF_MEMALLOC_NOIO;
        current->process_flags |= PF_MEMALLOC_NOIO;
        disk_remove_core(disk);
        if (!old) current->process_flags &= ~PF_MEMALLOC_NOIO;
        up_read(&set->update_nr_hwq_lock);
    } else {
        disk_remove_core(disk);
    }
}

// ---- statistics ----

void bdev_stats_sum(bdev* bd, disk_stats* out) { *out = *bd->bd_stats; }

unsigned int bdev_inflight_count(bdev* bd) {
    int r = bd->bd_stats->in_flight[0], w = bd->bd_stats->in_flight[1];
    return (unsigned)max(r, 0) + (unsigned)max(w, 0);
}

static void bdev_inflight_pair(bdev* bd, unsigned int inflight[2]) {
    request_queue* q = bd->bd_queue;
    if (queue_is_mq(q)) {
        blk_mq_in_flight_count(q, bd, inflight);
    } else {
        inflight[0] = (unsigned)max(bd->bd_stats->in_flight[0], 0);
        inflight[1] = (unsigned)max(bd->bd_stats->in_flight[1], 0);
    }
}

static unsigned long ns_to_ms(u64 ns) { return (unsigned long)(ns / 1000000ull); }

ssize_t part_stat_show(device* dev, device_attribute*, char* buf) {
    bdev* bd = container_of(dev, bdev, bd_device);
    unsigned int inflight[2];
    bdev_inflight_pair(bd, inflight);
    if (inflight[0] + inflight[1]) bdev_busy_time_update(bd, jiffies, false);
    disk_stats s;
    bdev_stats_sum(bd, &s);
    u64 total = s.nsecs[0] + s.nsecs[1] + s.nsecs[2] + s.nsecs[3];
    return sysfs_emit(buf,
                      "%8lu %8lu %8llu %8u %8lu %8lu %8llu %8u %8u %8u %8u %8lu %8lu %8llu %8u %8lu %8u\n",
                      (unsigned long)s.ios[0], (unsigned long)s.merges[0], (unsigned long long)s.sectors[0],
                      (unsigned)ns_to_ms(s.nsecs[0]), (unsigned long)s.ios[1], (unsigned long)s.merges[1],
                      (unsigned long long)s.sectors[1], (unsigned)ns_to_ms(s.nsecs[1]), inflight[0] + inflight[1],
                      s.io_ticks, (unsigned)ns_to_ms(total), (unsigned long)s.ios[2], (unsigned long)s.merges[2],
                      (unsigned long long)s.sectors[2], (unsigned)ns_to_ms(s.nsecs[2]), (unsigned long)s.ios[3],
                      (unsigned)ns_to_ms(s.nsecs[3]));
}

ssize_t part_inflight_show(device* dev, device_attribute*, char* buf) {
    bdev* bd = container_of(dev, bdev, bd_device);
    unsigned int inflight[2];
    bdev_inflight_pair(bd, inflight);
    return sysfs_emit(buf, "%8u %8u\n", inflight[0], inflight[1]);
}

ssize_t part_size_show(device* dev, device_attribute*, char* buf) {
    return sysfs_emit(buf, "%llu\n", (unsigned long long)bdev_nr_sectors(container_of(dev, bdev, bd_device)));
}

// ---- the disk's sysfs attributes ----

static blk_disk* attr_disk(device* dev) { return dev_to_disk(dev); }

static ssize_t disk_range_show(device* dev, device_attribute*, char* buf) {
    return sysfs_emit(buf, "%d\n", attr_disk(dev)->minors);
}
static ssize_t disk_ext_range_show(device* dev, device_attribute*, char* buf) {
    return sysfs_emit(buf, "%d\n", (attr_disk(dev)->flags & GENHD_FL_NO_PART) ? 1 : DISK_MAX_PARTS);
}
static ssize_t disk_removable_show(device* dev, device_attribute*, char* buf) {
    return sysfs_emit(buf, "%d\n", (attr_disk(dev)->flags & GENHD_FL_REMOVABLE) ? 1 : 0);
}
static ssize_t disk_hidden_show(device* dev, device_attribute*, char* buf) {
    return sysfs_emit(buf, "%d\n", (attr_disk(dev)->flags & GENHD_FL_HIDDEN) ? 1 : 0);
}
static ssize_t disk_ro_show(device* dev, device_attribute*, char* buf) {
    blk_disk* d = attr_disk(dev);
    return sysfs_emit(buf, "%d\n", ((d->part0->bd_flags & BD_READ_ONLY) || (d->state & GD_READ_ONLY)) ? 1 : 0);
}
static ssize_t disk_alignment_offset_show(device* dev, device_attribute*, char* buf) {
    return sysfs_emit(buf, "%d\n", bdev_alignment_of(attr_disk(dev)->part0));
}
static ssize_t disk_capability_show(device* dev, device_attribute*, char* buf) {
    static bool warned;
    if (!warned) {
        warned = true;
        _dev_warn(dev, "the capability attribute has been deprecated.\n");
    }
    return sysfs_emit(buf, "0\n");
}
static ssize_t disk_diskseq_show(device* dev, device_attribute*, char* buf) {
    return sysfs_emit(buf, "%llu\n", (unsigned long long)attr_disk(dev)->diskseq);
}
static ssize_t disk_partscan_show(device* dev, device_attribute*, char* buf) {
    return sysfs_emit(buf, "%u\n", disk_partscan_allowed(attr_disk(dev)) ? 1u : 0u);
}
static ssize_t disk_badblocks_show(device* dev, device_attribute*, char* buf) {
    blk_disk* d = attr_disk(dev);
    if (!d->bb) return sysfs_emit(buf, "\n");
    return bb_format(d->bb, buf, 0);
}
static ssize_t disk_badblocks_store(device* dev, device_attribute*, const char* buf, size_t len) {
    blk_disk* d = attr_disk(dev);
    if (!d->bb) return -ENXIO;
    return bb_parse_store(d->bb, buf, len, 0);
}

#define DISK_ATTR_RO(n) static device_attribute dev_attr_##n = {{#n, 0444}, disk_##n##_show, nullptr}
DISK_ATTR_RO(range);
DISK_ATTR_RO(ext_range);
DISK_ATTR_RO(removable);
DISK_ATTR_RO(hidden);
DISK_ATTR_RO(ro);
DISK_ATTR_RO(alignment_offset);
DISK_ATTR_RO(capability);
DISK_ATTR_RO(diskseq);
DISK_ATTR_RO(partscan);
static device_attribute dev_attr_size = {{"size", 0444}, part_size_show, nullptr};
static device_attribute dev_attr_discard_alignment = {{"discard_alignment", 0444}, disk_alignment_offset_show, nullptr};
static device_attribute dev_attr_stat = {{"stat", 0444}, part_stat_show, nullptr};
static device_attribute dev_attr_inflight = {{"inflight", 0444}, part_inflight_show, nullptr};
static device_attribute dev_attr_badblocks = {{"badblocks", 0644}, disk_badblocks_show, disk_badblocks_store};

static sysfs_attribute* disk_attrs[] = {
    &dev_attr_range.attr, &dev_attr_ext_range.attr, &dev_attr_removable.attr, &dev_attr_hidden.attr,
    &dev_attr_ro.attr, &dev_attr_size.attr, &dev_attr_alignment_offset.attr, &dev_attr_discard_alignment.attr,
    &dev_attr_capability.attr, &dev_attr_stat.attr, &dev_attr_inflight.attr, &dev_attr_badblocks.attr,
    &dev_attr_diskseq.attr, &dev_attr_partscan.attr, nullptr,
};

static u16 disk_visible(kobject* kobj, sysfs_attribute* a, int) {
    device* dev = container_of(kobj, device, kobj);
    if (a == &dev_attr_badblocks.attr && !dev_to_disk(dev)->bb) return 0;
    return a->mode;
}

static const sysfs_attr_group disk_attr_group = {.name = nullptr, .is_visible = disk_visible, .attrs = disk_attrs};
static const sysfs_attr_group* disk_attr_groups[] = {&disk_attr_group, &disk_events_attr_group, nullptr};

const device_kind disk_type = {.name = "disk", .groups = disk_attr_groups, .uevent = nullptr, .release = disk_release};

// ---- /proc/partitions and /proc/diskstats ----

struct disk_walk {
    class_device_cursor iter;
};

static void* disk_seqf_start(seq_file* m, s64* pos) {
    auto* w = (disk_walk*)kmalloc(sizeof(disk_walk), GFP_KERNEL);
    if (!w) return ERR_PTR(-ENOMEM);
    m->sf_private = w;
    class_dev_iter_init(&w->iter, &block_class, nullptr, &disk_type);
    device* dev = nullptr;
    s64 skip = *pos;
    do dev = class_iter_next_device(&w->iter);
    while (skip-- && dev);
    return dev;
}
static void* disk_seqf_next(seq_file* m, void*, s64* pos) {
    ++*pos;
    return class_iter_next_device(&((disk_walk*)m->sf_private)->iter);
}
static void disk_seqf_stop(seq_file* m, void*) {
    if (auto* w = (disk_walk*)m->sf_private) {
        class_iter_finish(&w->iter);
        kfree(w);
        m->sf_private = nullptr;
    }
}

static void* show_partition_start(seq_file* m, s64* pos) {
    void* p = disk_seqf_start(m, pos);
    if (!IS_ERR_OR_NULL(p) && !*pos) seq_puts(m, "major minor  #blocks  name\n\n");
    return p;
}

static int show_partition(seq_file* m, void* v) {
    blk_disk* disk = dev_to_disk((device*)v);
    if (!get_capacity(disk) || (disk->flags & GENHD_FL_HIDDEN)) return 0;
    rcu_read_lock();
    bdev* part;
    disk_for_each_part(disk, idx, part, 0) {
        if (!bdev_nr_sectors(part)) continue;
        seq_printf(m, "%4d  %7d %10llu %pg\n", (int)(part->bd_dev >> 20), (int)(part->bd_dev & 0xfffff),
                   (unsigned long long)(bdev_nr_sectors(part) >> 1), part);
    }
    rcu_read_unlock();
    return 0;
}

static const seq_ops partitions_op = {show_partition_start, disk_seqf_stop, disk_seqf_next, show_partition};

static int diskstats_show(seq_file* m, void* v) {
    blk_disk* disk = dev_to_disk((device*)v);
    rcu_read_lock();
    bdev* part;
    disk_for_each_part(disk, idx, part, 0) {
        if (bdev_is_partition(part) && !bdev_nr_sectors(part)) continue;
        unsigned int inflight[2];
        bdev_inflight_pair(part, inflight);
        if (inflight[0] + inflight[1]) bdev_busy_time_update(part, jiffies, false);
        disk_stats s;
        bdev_stats_sum(part, &s);
        u64 total = s.nsecs[0] + s.nsecs[1] + s.nsecs[2] + s.nsecs[3];
        seq_printf(m, "%4d %7d %pg %lu %lu %lu %u %lu %lu %lu %u %u %u %u %lu %lu %lu %u %lu %u\n",
                   (int)(part->bd_dev >> 20), (int)(part->bd_dev & 0xfffff), part, (unsigned long)s.ios[0],
                   (unsigned long)s.merges[0], (unsigned long)s.sectors[0], (unsigned)ns_to_ms(s.nsecs[0]),
                   (unsigned long)s.ios[1], (unsigned long)s.merges[1], (unsigned long)s.sectors[1],
                   (unsigned)ns_to_ms(s.nsecs[1]), inflight[0] + inflight[1], s.io_ticks, (unsigned)ns_to_ms(total),
                   (unsigned long)s.ios[2], (unsigned long)s.merges[2], (unsigned long)s.sectors[2],
                   (unsigned)ns_to_ms(s.nsecs[2]), (unsigned long)s.ios[3], (unsigned)ns_to_ms(s.nsecs[3]));
    }
    rcu_read_unlock();
    return 0;
}

static const seq_ops diskstats_op = {disk_seqf_start, disk_seqf_stop, disk_seqf_next, diskstats_show};

// ---- root names over the registered disks ----

struct early_walk {
    int (*fn)(early_disk* d, void* arg);
    void* arg;
    int ret;
};

// Describes a disk and its partitions as the root-name code reads them.
static int disk_as_early(device* dev, void* data) {
    auto* w = (early_walk*)data;
    blk_disk* disk = dev_to_disk(dev);
    int nr = 0;
    bdev* part;
    disk_for_each_part(disk, idx, part, 0) nr = max(nr, (int)idx);
    early_part* parts = nr ? (early_part*)kcalloc((size_t)nr, sizeof(early_part), GFP_KERNEL) : nullptr;
    if (nr && !parts) return 0;
    disk_for_each_part(disk, idx, part, 1) {
        early_part* p = &parts[idx - 1];
        p->dev = part->bd_dev;
        p->sectors = bdev_nr_sectors(part);
        if (auto* info = (part_meta_info*)part->bd_meta_info) {
            p->uuid = info->uuid[0] ? info->uuid : nullptr;
            p->label = info->volname[0] ? info->volname : nullptr;
        }
    }
    early_disk d{};
    INIT_LIST_HEAD(&d.link);
    d.name = disk->disk_name;
    d.driver = dev->parent && dev->parent->driver ? dev->parent->driver->name : nullptr;
    d.major = (u32)disk->major;
    d.first_minor = (u32)disk->first_minor;
    d.minors = disk->minors;
    d.sectors = get_capacity(disk);
    d.flags = (disk->flags & GENHD_FL_HIDDEN) ? EARLY_DISK_HIDDEN : 0;
    d.nr_parts = nr;
    d.parts = parts;
    w->ret = w->fn(&d, w->arg);
    kfree(parts);
    return w->ret;
}

int early_disks_walk(int (*fn)(early_disk* d, void* arg), void* arg) {
    {
        mutex_guard g(&early_disks_lock);
        early_disk* d;
        list_for_each_entry(d, &early_disks, link) {
            int r = fn(d, arg);
            if (r) return r;
        }
    }
    early_walk w{fn, arg, 0};
    class_for_each_device(&block_class, nullptr, &w, [](device* dev, void* data) -> int {
        if (dev->type != &disk_type) return 0;
        return disk_as_early(dev, data);
    });
    return w.ret;
}

// ---- start-up ----

static int __init genhd_device_init() {
    class_register(&block_class);
    ida_init(&ext_devt_ida);
    __register_blkdev(BLOCK_EXT_MAJOR, "blkext", nullptr);
    block_depr = kobject_create_and_add("block", nullptr);
    return 0;
}
subsys_initcall(genhd_device_init);

static int __init proc_genhd_init() {
    proc_create_seq("partitions", 0, nullptr, &partitions_op);
    proc_create_seq("diskstats", 0, nullptr, &diskstats_op);
    return 0;
}
device_initcall(proc_genhd_init);
