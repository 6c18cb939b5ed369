// Partition scanning: the parsers' table, reading sectors for them,
// adding, deleting and resizing partitions, and the partition device type
// with its sysfs attributes and uevent variables.
#include <orvex/blk-mq.h>
#include <orvex/bug.h>
#include <orvex/errno.h>
#include <orvex/fs.h>
#include <orvex/kernel.h>
#include <orvex/mm_types.h>
#include <orvex/pagemap.h>
#include <orvex/printk.h>
#include <orvex/slab.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>
#include <orvex/sysfs.h>

#include "../blk.h"
#include "check.h"

// Rebuilds a disk's partitions from its on-disk table and serves requests to add, delete or resize
// one. bdev_disk_changed drops the old partitions, check_partition tries the parsers below in
// order until one returns a positive value, and each filled slot then goes to part_add.
// efi_partition comes first because a GPT disk carries a boot record as well. part_add and
// part_drop keep disk->part_tbl, the device tree and the reference counts in step. When the disk's
// native capacity gets unlocked, the scan starts again from the drop step.
static int (*const check_part[])(part_scan_state*) = {efi_partition, msdos_partition, mac_partition, nullptr};

// ---- the report line and the slots ----

void part_report(part_scan_state* state, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    // vsnprintf returns the length the whole text would have needed, so pp_len can pass pp_size:
    // 20 characters at 4090 of 4096 give 4110, which the check below cuts to 4096. From then on
    // this test fails and later reports add nothing, which also keeps the size argument from
    // wrapping.
    if (state->pp_len < state->pp_size)
        state->pp_len += (size_t)vsnprintf(state->pp_buf + state->pp_len, state->pp_size - state->pp_len, fmt, args);
    if (state->pp_len > state->pp_size) state->pp_len = state->pp_size;
    va_end(args);
}

void part_slot_set(part_scan_state* state, int n, sector_t from, sector_t size) {
    // A number at or above limit is dropped without an error, since parts has no entry for it.
    if (n < state->limit) {
        state->parts[n].from = from;
        state->parts[n].size = size;
        part_report(state, " %s%d", state->name, n);
    }
}

// Returns the address of sector n inside a page-cache folio and leaves the folio's reference in h,
// so the pointer holds only until part_sector_release. On failure h->f is null, and releasing the
// handle does nothing.
void* part_read_sector(part_scan_state* state, sector_t n, part_sector_handle* h) {
    blk_disk* disk = state->disk;
    h->f = nullptr;
    if (n >= get_capacity(disk)) {
        // Noted in the state because the null return alone looks like a read error; the scan uses
        // the flag to decide whether to try for more capacity.
        state->access_beyond_eod = true;
        return nullptr;
    }
    auto* m = (page_cache_mapping*)disk->part0->bd_mapping;
    folio* f = read_cache_folio(m, (unsigned long)(n >> (PAGE_SHIFT - SECTOR_SHIFT)), nullptr, nullptr);
    if (IS_ERR(f)) return nullptr;
    h->f = f;
    // With 4 KiB pages, 8 sectors share a page: sector 10 is in page 10 >> 3 = 1, at byte (10 & 7)
    // << 9 = 1024.
    return (char*)folio_address(f) + ((n & ((1u << (PAGE_SHIFT - SECTOR_SHIFT)) - 1)) << SECTOR_SHIFT);
}

void part_sector_release(part_sector_handle* h) {
    if (h->f) folio_put(h->f);
    h->f = nullptr;
}

// ---- the partition device type ----

static bdev* dev_to_bdev(device* dev) { return container_of(dev, bdev, bd_device); }

static ssize_t part_partition_show(device* dev, device_attribute*, char* buf) {
    return sysfs_emit(buf, "%d\n", bdev_partno(dev_to_bdev(dev)));
}
static ssize_t part_start_show(device* dev, device_attribute*, char* buf) {
    return sysfs_emit(buf, "%llu\n", (unsigned long long)dev_to_bdev(dev)->bd_start_sect);
}
static ssize_t part_ro_show(device* dev, device_attribute*, char* buf) {
    return sysfs_emit(buf, "%d\n", bdev_read_only(dev_to_bdev(dev)) ? 1 : 0);
}
static ssize_t part_alignment_offset_show(device* dev, device_attribute*, char* buf) {
    return sysfs_emit(buf, "%u\n", (unsigned)bdev_alignment_of(dev_to_bdev(dev)));
}
static ssize_t part_discard_alignment_show(device* dev, device_attribute*, char* buf) {
    return sysfs_emit(buf, "%u\n", (unsigned)bdev_discard_alignment_of(dev_to_bdev(dev)));
}
static ssize_t whole_disk_show(device*, device_attribute*, char*) { return 0; }

static device_attribute dev_attr_partition = {{"partition", 0444}, part_partition_show, nullptr};
static device_attribute dev_attr_start = {{"start", 0444}, part_start_show, nullptr};
static device_attribute dev_attr_psize = {{"size", 0444}, part_size_show, nullptr};
static device_attribute dev_attr_pro = {{"ro", 0444}, part_ro_show, nullptr};
static device_attribute dev_attr_palign = {{"alignment_offset", 0444}, part_alignment_offset_show, nullptr};
static device_attribute dev_attr_pdiscard = {{"discard_alignment", 0444}, part_discard_alignment_show, nullptr};
static device_attribute dev_attr_pstat = {{"stat", 0444}, part_stat_show, nullptr};
static device_attribute dev_attr_pinflight = {{"inflight", 0444}, part_inflight_show, nullptr};
// Not in part_attrs, because part_add creates this file just for slots with PART_SLOT_WHOLEDISK.
// It reads as empty; its presence is the information.
static device_attribute dev_attr_whole_disk = {{"whole_disk", 0444}, whole_disk_show, nullptr};

static sysfs_attribute* part_attrs[] = {
    &dev_attr_partition.attr, &dev_attr_start.attr, &dev_attr_psize.attr, &dev_attr_pro.attr,
    &dev_attr_palign.attr, &dev_attr_pdiscard.attr, &dev_attr_pstat.attr, &dev_attr_pinflight.attr, nullptr,
};
static const sysfs_attr_group part_attr_group = {.name = nullptr, .attrs = part_attrs};
static const sysfs_attr_group* part_attr_groups[] = {&part_attr_group, nullptr};

// Runs when the last reference to the partition's device goes, and gives back the disk reference
// that part_add took. The inode is put last because part is still needed to find the disk.
static void part_release(device* dev) {
    bdev* part = dev_to_bdev(dev);
    put_device(disk_to_dev(part->bd_disk));
    bdev_put_inode(part);
}

static int part_uevent(const device* dev, uevent_env* env) {
    bdev* part = dev_to_bdev((device*)dev);
    add_uevent_var(env, "PARTN=%u", bdev_partno(part));
    if (auto* info = (part_meta_info*)part->bd_meta_info) {
        if (info->volname[0]) add_uevent_var(env, "PARTNAME=%s", info->volname);
        if (info->uuid[0]) add_uevent_var(env, "PARTUUID=%s", info->uuid);
    }
    return 0;
}

const device_kind part_type = {.name = "partition", .groups = part_attr_groups, .uevent = part_uevent, .release = part_release};

// ---- adding and dropping ----

void part_drop(bdev* part) {
    xa_erase(&part->bd_disk->part_tbl, bdev_partno(part));
    if (part->bd_holder_dir) kobject_put(part->bd_holder_dir);
    part->bd_holder_dir = nullptr;
    device_del(&part->bd_device);
    put_device(&part->bd_device);
}

// Returns the new bdev or an ERR_PTR, never null. The add event comes last, after the sysfs
// entries, the table entry and the device number are in place, so a listener that reacts to it
// finds them all. Errors before device_add succeeds leave through out_put, later ones through
// out_del.
bdev* part_add(blk_disk* disk, int partno, sector_t start, sector_t len, u32 flags, part_meta_info* info) {
    if (partno >= DISK_MAX_PARTS) return (bdev*)ERR_PTR(-EINVAL);
    if (xa_load(&disk->part_tbl, (u32)partno)) return (bdev*)ERR_PTR(-EBUSY);
    device* ddev = disk_to_dev(disk);
    // The partition keeps the disk's device referenced for its whole life. If bdev_new fails there
    // is no partition whose release could drop this reference, so it is dropped by hand.
    get_device(ddev);
    bdev* bd = bdev_new(disk, (u8)partno);
    if (!bd) {
        put_device(ddev);
        return (bdev*)ERR_PTR(-ENOMEM);
    }
    bd->bd_start_sect = start;
    bdev_set_size(bd, len);
    device* pdev = &bd->bd_device;
    const char* dname = dev_name(ddev);
    size_t n = strlen(dname);
    // A disk name that ends in a digit gets a "p" so that the two numbers stay apart: sda with 1
    // gives sda1, nvme0n1 with 1 gives nvme0n1p1.
    if (n && dname[n - 1] >= '0' && dname[n - 1] <= '9')
        dev_set_name(pdev, "%sp%d", dname, partno);
    else
        dev_set_name(pdev, "%s%d", dname, partno);
    pdev->dev_class = &block_class;
    pdev->type = &part_type;
    pdev->parent = ddev;
    // From here on the device is reference-counted, so error paths must end in put_device(pdev),
    // which reaches part_release and with it the disk reference.
    device_initialize(pdev);
    int err = 0;
    u32 devt;
    // Numbers below minors use the disk's own range: with first_minor 16 and minors 16, partition
    // 3 gets minor 19. Higher numbers take an allocated minor under major 259, and BD_EXT_MINOR
    // marks the bdev as holding one.
    if (partno < disk->minors) {
        devt = ((u32)disk->major << 20) | (u32)(disk->first_minor + partno);
    } else {
        int minor = blk_ext_minor_alloc();
        if (minor < 0) {
            err = minor;
            goto out_put;
        }
        devt = (259u << 20) | (u32)minor;
        bd->bd_flags |= BD_EXT_MINOR;
    }
    pdev->devt = devt;
    bd->bd_dev = devt;
    if (info) {
        // The caller's info sits in a scan slot that is freed when the scan ends, so the partition
        // needs its own copy.
        bd->bd_meta_info = kmemdup(info, sizeof(*info), GFP_KERNEL);
        if (!bd->bd_meta_info) {
            err = -ENOMEM;
            goto out_put;
        }
    }
    // Holds back the event device_add would send, because the holders directory and the table
    // entry do not exist yet.
    pdev->kobj.uevent_suppress = 1;
    err = device_add(pdev);
    if (err) goto out_put;
    bd->bd_holder_dir = kobject_create_and_add("holders", &pdev->kobj);
    if (!bd->bd_holder_dir) {
        err = -ENOMEM;
        goto out_del;
    }
    pdev->kobj.uevent_suppress = 0;
    if (flags & PART_SLOT_WHOLEDISK) {
        err = device_create_file(pdev, &dev_attr_whole_disk);
        if (err) goto out_del;
    }
    if (flags & PART_SLOT_READONLY) bd->bd_flags |= BD_READ_ONLY;
    if (xa_is_err(xa_store(&disk->part_tbl, (u32)partno, bd, GFP_KERNEL))) {
        err = -ENOMEM;
        goto out_del;
    }
    bdev_publish(bd, devt);
    // Follows the disk: while the disk's own events are suppressed, the partition is not announced
    // either.
    if (!ddev->kobj.uevent_suppress) kobject_uevent(&pdev->kobj, KOBJ_ADD);
    return bd;
out_del:
    if (bd->bd_holder_dir) kobject_put(bd->bd_holder_dir);
    bd->bd_holder_dir = nullptr;
    device_del(pdev);
out_put:
    put_device(pdev);
    return (bdev*)ERR_PTR(err);
}

// Compares half-open ranges, so neighbours do not clash: beside a partition at 2048 with length
// 1000, a start of 3048 is free while 3047 overlaps. A resize passes its own number as
// skip_partno, or it would collide with itself; -1 matches no index. The walk starts at 1 because
// number 0 is the whole disk.
bool part_overlaps(blk_disk* disk, sector_t start, sector_t length, int skip_partno) {
    bool overlap = false;
    rcu_read_lock();
    bdev* part;
    disk_for_each_part(disk, idx, part, 1) {
        if ((int)idx == skip_partno) continue;
        if (start < part->bd_start_sect + bdev_nr_sectors(part) && start + length > part->bd_start_sect) {
            overlap = true;
            break;
        }
    }
    rcu_read_unlock();
    return overlap;
}

int part_ioctl_add(blk_disk* disk, int partno, sector_t start, sector_t length) {
    // Held over both the overlap test and the insertion, so that no other request taking this
    // mutex can add a clashing partition in between.
    mutex_guard g(&disk->open_mutex);
    if (!disk_inode_hashed(disk)) return -ENXIO;
    if (disk->flags & GENHD_FL_NO_PART) return -EINVAL;
    if (part_overlaps(disk, start, length, -1)) return -EBUSY;
    bdev* part = part_add(disk, partno, start, length, 0, nullptr);
    return IS_ERR(part) ? (int)PTR_ERR(part) : 0;
}

int part_ioctl_del(blk_disk* disk, int partno) {
    mutex_guard g(&disk->open_mutex);
    bdev* part = (bdev*)xa_load(&disk->part_tbl, (u32)partno);
    if (!part || !partno) return -ENXIO;
    // An open partition cannot be deleted. part_ioctl_resize makes no such test, so a size can
    // change while the partition is open.
    if (atomic_read(&part->bd_openers)) return -EBUSY;
    bdev_unhash(part);
    invalidate_bdev(part);
    part_drop(part);
    return 0;
}

int part_ioctl_resize(blk_disk* disk, int partno, sector_t start, sector_t length) {
    mutex_guard g(&disk->open_mutex);
    bdev* part = (bdev*)xa_load(&disk->part_tbl, (u32)partno);
    if (!part || !partno) return -ENXIO;
    // Only the length may change; start is passed just to confirm that the caller means this
    // partition.
    if (start != part->bd_start_sect) return -EINVAL;
    if (part_overlaps(disk, start, length, partno)) return -EBUSY;
    bdev_set_size(part, length);
    return 0;
}

// ---- scanning ----

bool disk_try_native_capacity(blk_disk* disk, part_scan_state* state) {
    // Ends the warning line that the caller left open, hence KERN_CONT. The atomic OR returns the
    // old state, so only the call that first sets GD_NATIVE_CAPACITY unlocks and returns true;
    // later calls return false, which keeps the rescans from looping while the bit stays set.
    if (!disk->fops->unlock_native_capacity ||
        (__atomic_fetch_or(&disk->state, GD_NATIVE_CAPACITY, __ATOMIC_SEQ_CST) & GD_NATIVE_CAPACITY)) {
        printk(KERN_CONT "truncated\n");
        return false;
    }
    printk(KERN_CONT "enabling native capacity\n");
    disk->fops->unlock_native_capacity(disk);
    (void)state;
    return true;
}

static void free_scan_state(part_scan_state* s) {
    kfree(s->parts);
    kfree(s->pp_buf);
    kfree(s);
}

// Returns a filled state that the caller must free, or null. With null, *errp is 0 when no parser
// recognised a table and negative when something failed.
static part_scan_state* check_partition(blk_disk* disk, int* errp) {
    *errp = 0;
    auto* state = (part_scan_state*)kzalloc(sizeof(part_scan_state), GFP_KERNEL);
    if (!state) {
        *errp = -ENOMEM;
        return nullptr;
    }
    state->pp_buf = (char*)kzalloc(4096, GFP_KERNEL);
    state->parts = (part_slot*)kcalloc(DISK_MAX_PARTS, sizeof(part_slot), GFP_KERNEL);
    // The zeroed state leaves pointers that were never set as null, and kfree accepts null, so one
    // call cleans up whichever allocation succeeded.
    if (!state->pp_buf || !state->parts) {
        free_scan_state(state);
        *errp = -ENOMEM;
        return nullptr;
    }
    state->pp_size = 4096;
    state->disk = disk;
    state->limit = DISK_MAX_PARTS;
    snprintf(state->name, sizeof(state->name), "%s", disk->disk_name);
    part_report(state, " %s:", state->name);
    size_t n = strlen(state->name);
    // Done after the disk's name is reported, so just the slot names get the "p", as in " nvme0n1:
    // nvme0n1p1 nvme0n1p2".
    if (n && state->name[n - 1] >= '0' && state->name[n - 1] <= '9' && n + 1 < sizeof(state->name))
        state->name[n] = 'p', state->name[n + 1] = 0;
    int res = 0, err = 0;
    for (int i = 0; check_part[i] && !res; i++) {
        // A parser may fill some slots and then fail; without this its leftovers would mix with
        // the next parser's result.
        memset(state->parts, 0, sizeof(part_slot) * DISK_MAX_PARTS);
        state->next = 0;
        res = check_part[i](state);
        if (res < 0) {
            // One parser's failure does not end the search, as a later one may still know the
            // table. The error counts only if none succeeds.
            err = res;
            res = 0;
        }
    }
    if (res > 0) {
        printk(KERN_INFO "%s", state->pp_buf);
        return state;
    }
    // Replaces any parser error, and also applies when every parser just returned 0, because the
    // caller answers -ENOSPC by trying to unlock the capacity.
    if (state->access_beyond_eod) err = -ENOSPC;
    if (err) {
        part_report(state, " unable to read partition table\n");
        printk(KERN_INFO "%s", state->pp_buf);
    }
    free_scan_state(state);
    *errp = err;
    return nullptr;
}

// Adds one slot; true when the disk must be rescanned.
static bool blk_add_partition(blk_disk* disk, part_scan_state* state, int p) {
    sector_t size = state->parts[p].size, from = state->parts[p].from;
    if (!size) return false;
    sector_t capacity = get_capacity(disk);
    if (from >= capacity) {
        printk(KERN_WARNING "%s: p%d start %llu is beyond EOD, ", disk->disk_name, p, (unsigned long long)from);
        return disk_try_native_capacity(disk, state);
    }
    // Written as a subtraction because from + size could wrap, while from < capacity is already
    // known. With capacity 1000, from 900 and size 200, the partition is cut to 100 unless the
    // unlock succeeds and forces a rescan.
    if (size > capacity - from) {
        printk(KERN_WARNING "%s: p%d size %llu extends beyond EOD, ", disk->disk_name, p, (unsigned long long)size);
        if (disk_try_native_capacity(disk, state)) return true;
        size = capacity - from;
    }
    bdev* part = part_add(disk, p, from, size, state->parts[p].flags,
                          state->parts[p].has_info ? &state->parts[p].info : nullptr);
    // A failed slot does not stop the others; it is logged, except for -ENXIO.
    if (IS_ERR(part) && PTR_ERR(part) != -ENXIO)
        printk(KERN_ERR " %s: p%d could not be added: %pe\n", disk->disk_name, p, part);
    return false;
}

int bdev_disk_changed(blk_disk* disk, bool invalidate) {
    if (!disk_inode_hashed(disk)) return -ENXIO;
rescan:
    // Tested before anything is dropped, and again on each rescan, so a disk with open partitions
    // keeps them all.
    if (disk->open_partitions) return -EBUSY;
    // Dirty data is written back before the cached pages are discarded, so the parsers then read
    // the table from the device.
    sync_blockdev(disk->part0);
    invalidate_bdev(disk->part0);
    {
        bdev* part;
        disk_for_each_part(disk, idx, part, 1) {
            bdev_unhash(part);
            WARN_ON_ONCE(atomic_read(&part->bd_openers));
            invalidate_bdev(part);
            part_drop(part);
        }
    }
    __atomic_fetch_and(&disk->state, ~GD_NEED_PART_SCAN, __ATOMIC_SEQ_CST);
    // Only a disk that is both removable and marked GENHD_FL_NO_PART keeps its capacity here. For
    // the rest, invalidate leads to capacity 0, so the function sends a change event and returns
    // without a scan.
    if (invalidate && !((disk->flags & GENHD_FL_REMOVABLE) && (disk->flags & GENHD_FL_NO_PART)))
        set_capacity(disk, 0);
    if (!get_capacity(disk)) {
        if (invalidate) kobject_uevent(&disk_to_dev(disk)->kobj, KOBJ_CHANGE);
        return 0;
    }
    if ((disk->flags & (GENHD_FL_HIDDEN | GENHD_FL_NO_PART)) || (disk->state & GD_SUPPRESS_PART_SCAN)) return 0;
    int err;
    part_scan_state* state = check_partition(disk, &err);
    if (!state) {
        // An unrecognised table and a failed allocation both leave the disk without partitions but
        // do not count as errors.
        if (err == -ENOMEM || !err) return 0;
        if (err == -ENOSPC) {
            printk(KERN_WARNING "%s: partition table beyond EOD, ", disk->disk_name);
            if (disk_try_native_capacity(disk, nullptr)) goto rescan;
        }
        return -EIO;
    }
    if (state->access_beyond_eod) {
        printk(KERN_WARNING "%s: partition table partially beyond EOD, ", disk->disk_name);
        // The slots were computed against the old capacity, so they are thrown away and the new
        // scan allocates its own state.
        if (disk_try_native_capacity(disk, state)) {
            free_scan_state(state);
            goto rescan;
        }
    }
    kobject_uevent(&disk_to_dev(disk)->kobj, KOBJ_CHANGE);
    for (int p = 1; p < state->limit; p++) {
        // Slots added earlier in this loop need no undoing, as the rescan drops every partition
        // before it parses again.
        if (blk_add_partition(disk, state, p)) {
            free_scan_state(state);
            goto rescan;
        }
    }
    free_scan_state(state);
    return 0;
}
