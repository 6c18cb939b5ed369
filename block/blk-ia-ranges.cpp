// Independent access ranges of a disk: checked for consistency and shown
// under the queue directory as "independent_access_ranges".
#include <orvex/blkdev.h>
#include <orvex/bug.h>
#include <orvex/errno.h>
#include <orvex/kernel.h>
#include <orvex/printk.h>
#include <orvex/slab.h>
#include <orvex/string.h>
#include <orvex/sysfs.h>

struct ia_range_attr {
    sysfs_attribute attr;
    ssize_t (*show)(blk_ia_range* r, char* buf);
};

static ssize_t sector_show(blk_ia_range* r, char* buf) { return sysfs_emit(buf, "%llu\n", (unsigned long long)r->sector); }
static ssize_t nr_sectors_show(blk_ia_range* r, char* buf) {
    return sysfs_emit(buf, "%llu\n", (unsigned long long)r->nr_sectors);
}
static ia_range_attr range_attrs[] = {{{"sector", 0444}, sector_show}, {{"nr_sectors", 0444}, nr_sectors_show}};

static ssize_t ia_range_sysfs_show(kobject* kobj, sysfs_attribute* attr, char* buf) {
    return container_of(attr, ia_range_attr, attr)->show(container_of(kobj, blk_ia_range, kobj), buf);
}
static const sysfs_ops ia_range_sysfs_ops = {ia_range_sysfs_show, nullptr};
static void ia_range_release(kobject*) {}
static const kobj_type ia_range_ktype = {ia_range_release, &ia_range_sysfs_ops, nullptr, nullptr, nullptr, nullptr};
static void ia_ranges_release(kobject* kobj) { kfree(container_of(kobj, disk_ia_ranges, kobj)); }
static const kobj_type ia_ranges_ktype = {ia_ranges_release, nullptr, nullptr, nullptr, nullptr, nullptr};

disk_ia_ranges* disk_ia_ranges_alloc(blk_disk* disk, int nr_ia_ranges) {
    size_t n = (size_t)max(nr_ia_ranges, 0);
    size_t size = sizeof(disk_ia_ranges) + n * sizeof(blk_ia_range);
    if (n && (size - sizeof(disk_ia_ranges)) / sizeof(blk_ia_range) != n) return nullptr;
    auto* iars = (disk_ia_ranges*)kzalloc_node(size, GFP_KERNEL, disk->queue->node);
    if (iars) iars->nr_ia_ranges = nr_ia_ranges;
    return iars;
}

int disk_ia_ranges_register(blk_disk* disk) {
    disk_ia_ranges* iars = disk->ia_ranges;
    if (!iars) return 0;
    if (WARN_ON(iars->sysfs_registered)) return 0;
    kobject_init(&iars->kobj, &ia_ranges_ktype);
    int ret = kobject_add(&iars->kobj, &disk->queue_kobj, "%s", "independent_access_ranges");
    if (ret) {
        disk->ia_ranges = nullptr;
        kobject_put(&iars->kobj);
        return ret;
    }
    for (int i = 0; i < iars->nr_ia_ranges; i++) {
        kobject_init(&iars->ia_range[i].kobj, &ia_range_ktype);
        ret = kobject_add(&iars->ia_range[i].kobj, &iars->kobj, "%d", i);
        if (ret) {
            while (--i >= 0) kobject_del(&iars->ia_range[i].kobj);
            kobject_del(&iars->kobj);
            kobject_put(&iars->kobj);
            disk->ia_ranges = nullptr;
            return ret;
        }
        for (auto& a : range_attrs) sysfs_create_file(&iars->ia_range[i].kobj, &a.attr);
    }
    iars->sysfs_registered = true;
    return 0;
}

void disk_ia_ranges_unregister(blk_disk* disk) {
    disk_ia_ranges* iars = disk->ia_ranges;
    if (!iars) return;
    if (iars->sysfs_registered) {
        for (int i = 0; i < iars->nr_ia_ranges; i++) kobject_del(&iars->ia_range[i].kobj);
        kobject_del(&iars->kobj);
        kobject_put(&iars->kobj);
    } else {
        kfree(iars);
    }
    disk->ia_ranges = nullptr;
}

static blk_ia_range* disk_find_ia_range(disk_ia_ranges* iars, sector_t sector) {
    for (int i = 0; i < iars->nr_ia_ranges; i++) {
        blk_ia_range* r = &iars->ia_range[i];
        if (sector >= r->sector && sector < r->sector + r->nr_sectors) return r;
    }
    return nullptr;
}

static bool disk_check_ia_ranges(blk_disk* disk, disk_ia_ranges* iars) {
    if (WARN_ON_ONCE(!iars->nr_ia_ranges)) return false;
    sector_t sector = 0;
    for (int i = 0; i < iars->nr_ia_ranges; i++) {
        blk_ia_range* r = disk_find_ia_range(iars, sector);
        if (!r || r->sector != sector) {
            printk(KERN_WARNING "Invalid non-contiguous independent access ranges\n");
            return false;
        }
        blk_ia_range tmp = iars->ia_range[i];
        iars->ia_range[i] = *r;
        *r = tmp;
        sector += iars->ia_range[i].nr_sectors;
    }
    if (sector != get_capacity(disk)) {
        printk(KERN_WARNING "Independent access ranges do not match disk capacity\n");
        return false;
    }
    return true;
}

static bool disk_ia_ranges_changed(blk_disk* disk, disk_ia_ranges* n) {
    disk_ia_ranges* old = disk->ia_ranges;
    if (!old || old->nr_ia_ranges != n->nr_ia_ranges) return true;
    for (int i = 0; i < n->nr_ia_ranges; i++)
        if (old->ia_range[i].sector != n->ia_range[i].sector || old->ia_range[i].nr_sectors != n->ia_range[i].nr_sectors)
            return true;
    return false;
}

void disk_ia_ranges_set(blk_disk* disk, disk_ia_ranges* iars) {
    request_queue* q = disk->queue;
    mutex_guard g(&q->sysfs_lock);
    if (iars && !disk_check_ia_ranges(disk, iars)) {
        kfree(iars);
        iars = nullptr;
    }
    if (iars && !disk_ia_ranges_changed(disk, iars)) {
        kfree(iars);
        return;
    }
    disk_ia_ranges_unregister(disk);
    disk->ia_ranges = iars;
    if (blk_queue_flag_test(QUEUE_FLAG_REGISTERED, q)) disk_ia_ranges_register(disk);
}
