// The card driver "mmcblk": every card with the block-read command class
// becomes the disk "mmcblk<host index>" (major 179), whose requests become
// card commands here: reads and writes asynchronously (one on the card
// while the next is prepared), everything else synchronously, with
// retries and a recovery that reads the card status, stops a transfer and
// resets the card.
#include <orvex/cdev.h>
#include <orvex/errno.h>
#include <orvex/idr.h>
#include <orvex/init.h>
#include <orvex/kernel.h>
#include <orvex/kstrtox.h>
#include <orvex/moduleparam.h>
#include <orvex/printk.h>
#include <orvex/slab.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>
#include <orvex/sysfs.h>

#include "block.h"
#include "core.h"

#define MMC_BLOCK_MAJOR 179

// Minors set aside per disk; first_minor is the disk's index times this, so 8 puts index 3 at
// minor 24. mmcblk_record_unref() divides by it to get the index back, hence the value may not
// change once disks exist.
static int perdev_minors = 8;
module_param_named_prefix("mmcblk", perdev_minors, perdev_minors, int, 0444);

static unsigned disks_max;
static DEFINE_IDA(mmcblk_ida);
// Covers the step from a disk to its record: mmcblk_record_ref() reads private_data and raises the
// count under it, mmcblk_record_unref() clears private_data under it before freeing the record.
static DEFINE_MUTEX(mmcblk_open_lock);
static DEFINE_MUTEX(mmcblk_ioctl_lock);
static bus_type mmcblk_rpmb_bus = {.name = "mmc_rpmb"};
static u32 mmcblk_rpmb_devt;  // the "rpmb" character region (256 minors)
static DEFINE_IDA(mmcblk_rpmb_ida);

// --- records -------------------------------------------------------------------------------

mmcblk_disk_record* mmcblk_record_ref(blk_disk* disk) {
    mutex_lock(&mmcblk_open_lock);
    auto* md = (mmcblk_disk_record*)disk->private_data;
    // A count already at zero belongs to a record on its way out, between the last unref and the
    // clearing of private_data; it is treated as gone. The caller gets null then, else a reference
    // it has to give back.
    if (md && !refcount_inc_not_zero(&md->usage)) md = nullptr;
    mutex_unlock(&mmcblk_open_lock);
    return md;
}

// The last reference frees the index, cuts the disk loose from the record and then drops both. The
// clearing under mmcblk_open_lock has to come before kfree(), since a concurrent
// mmcblk_record_ref() may have read the pointer just before.
void mmcblk_record_unref(mmcblk_disk_record* md) {
    if (!refcount_dec_and_test(&md->usage)) return;
    ida_free(&mmcblk_ida, (unsigned)(md->disk->first_minor / perdev_minors));
    mutex_lock(&mmcblk_open_lock);
    md->disk->private_data = nullptr;
    mutex_unlock(&mmcblk_open_lock);
    put_disk(md->disk);
    kfree(md);
}

static int mmcblk_open(blk_disk* disk, unsigned mode) {
    mmcblk_disk_record* md = mmcblk_record_ref(disk);
    if (!md) return -ENXIO;
    mutex_lock(&mmcblk_ioctl_lock);
    int ret = 0;
    if ((mode & 0x2) && md->read_only) {
        mmcblk_record_unref(md);
        ret = -EROFS;
    }
    mutex_unlock(&mmcblk_ioctl_lock);
    return ret;
}

static void mmcblk_release(blk_disk* disk) {
    mutex_lock(&mmcblk_ioctl_lock);
    if (auto* md = (mmcblk_disk_record*)disk->private_data) mmcblk_record_unref(md);
    mutex_unlock(&mmcblk_ioctl_lock);
}

static int mmcblk_getgeo(blk_disk* disk, disk_geometry* geo) {
    // A fixed geometry of 4 heads and 16 sectors makes a cylinder 64 sectors: a disk of 131072
    // sectors reports 2048 cylinders.
    geo->heads = 4;
    geo->sectors = 16;
    geo->cylinders = (u16)(get_capacity(disk) / (4 * 16));
    return 0;
}

static const blk_disk_ops mmcblk_fops = {
    .open = mmcblk_open,
    .release = mmcblk_release,
    .ioctl = mmcblk_ioctl,
    .getgeo = mmcblk_getgeo,
};

// --- attributes ----------------------------------------------------------------------------

static mmcblk_disk_record* md_of_dev(device* dev) { return (mmcblk_disk_record*)dev_to_disk(dev)->private_data; }

// Reports 1 when the disk is read-only although the card is not. On a card that is read-only
// itself both bits are 1 and the result is 0, so the file shows what was forced.
static ssize_t force_ro_show(device* dev, device_attribute*, char* buf) {
    mmcblk_disk_record* md = md_of_dev(dev);
    int ro = (dev_to_disk(dev)->state & GD_READ_ONLY) ? 1 : 0;
    return sysfs_emit(buf, "%d\n", ro ^ (int)(md ? md->read_only : 0));
}

static ssize_t force_ro_store(device* dev, device_attribute*, const char* buf, size_t count) {
    mmcblk_disk_record* md = md_of_dev(dev);
    unsigned long v;
    if (kstrtoul(buf, 0, &v)) return -EINVAL;
    set_disk_ro(dev_to_disk(dev), v || (md && md->read_only));
    return (ssize_t)count;
}

static device_attribute mmcblk_attr_force_ro = {{"force_ro", 0644}, force_ro_show, force_ro_store};

// Boot partitions: power-on write protection of the card's boot areas
// (EXT_CSD BOOT_WP), lasting until the card is next powered up.
static ssize_t ro_lock_show(device* dev, device_attribute*, char* buf) {
    mmcblk_disk_record* md = mmcblk_record_ref(dev_to_disk(dev));
    if (!md) return -ENODEV;
    u32 state = md->queue.card->ext.boot_wp_state;
    mmcblk_record_unref(md);
    // Bit 2 gives 2 and takes precedence; otherwise bit 0 gives 1 or 0. A state of 0x5 thus reads
    // as 2.
    return sysfs_emit(buf, "%d\n", (state & 0x4) ? 2 : (int)(state & 0x1));
}

static ssize_t ro_lock_store(device* dev, device_attribute*, const char* buf, size_t count) {
    unsigned long v;
    if (kstrtoul(buf, 0, &v)) return -EINVAL;
    if (v != 1) return (ssize_t)count;
    mmcblk_disk_record* md = mmcblk_record_ref(dev_to_disk(dev));
    if (!md) return -ENODEV;
    // The switch travels as a driver request through the disk's own queue, so it reaches the card
    // in mmcblk_issue() like other synchronous requests, after running transfers have drained.
    blk_request* rq = blk_mq_new_request(md->queue.queue, REQ_OP_DRV_OUT, 0);
    if (IS_ERR(rq)) {
        mmcblk_record_unref(md);
        return PTR_ERR(rq);
    }
    mmcblk_req_record* r = req_to_mmcblk(rq);
    r->driver_op_code = MMCBLK_OP_BOOT_WP;
    // Preset to a failure, so a request that ends without the operation having run does not count
    // as success.
    r->driver_op_result = -EIO;
    blk_execute_rq(rq, false);
    int ret = r->driver_op_result;
    blk_mq_free_request(rq);
    if (!ret) {
        // BOOT_WP protects both boot areas: every boot-partition disk turns read-only.
        mmc_card_info* card = md->queue.card;
        auto* main_md = (mmcblk_disk_record*)dev_get_drvdata(&card->dev);
        pr_info("%s: Locking boot partition ro until next power on\n", md->disk->disk_name);
        set_disk_ro(md->disk, 1);
        mmcblk_disk_record* pmd;
        if (main_md)
            list_for_each_entry(pmd, &main_md->part, part_node) {
                if (pmd == md || pmd->partition_kind != MMC_AREA_BOOT) continue;
                pr_info("%s: Locking boot partition ro until next power on\n", pmd->disk->disk_name);
                set_disk_ro(pmd->disk, 1);
            }
    }
    mmcblk_record_unref(md);
    return (ssize_t)count;
}

static device_attribute mmcblk_attr_ro_lock = {{"ro_lock_until_next_power_on", 0644}, ro_lock_show, ro_lock_store};

// Mode 0 hides the lock file: it is shown on boot-partition disks of cards that can be locked, and
// read-only when state bit 0x40 is set. The other attribute keeps its own mode.
static u16 mmcblk_attr_visible(kobject* kobj, sysfs_attribute* attr, int) {
    if (attr != &mmcblk_attr_ro_lock.attr) return attr->mode;
    device* dev = container_of(kobj, device, kobj);
    auto* md = (mmcblk_disk_record*)dev_to_disk(dev)->private_data;
    if (!md || md->partition_kind != MMC_AREA_BOOT || !md->queue.card->ext.boot_wp_lockable) return 0;
    return (md->queue.card->ext.boot_wp_state & 0x40) ? 0444 : 0644;
}

static sysfs_attribute* mmcblk_attrs[] = {&mmcblk_attr_force_ro.attr, &mmcblk_attr_ro_lock.attr, nullptr};
static sysfs_attr_group mmcblk_attr_group = {nullptr, mmcblk_attr_visible, nullptr, nullptr, mmcblk_attrs, nullptr};
static const sysfs_attr_group* mmcblk_disk_groups[] = {&mmcblk_attr_group, nullptr};

// Sizes in base-2 units with three significant digits ("7.50 GiB").
static void mmcblk_size_text(u64 blocks, char* buf, size_t len) {
    static const char* const units[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB"};
    // Divides down until the value is below 1024 and keeps the last remainder for the decimals.
    // 15728640 blocks are 8053063680 bytes and end as 7 GiB with remainder 512, and 512 * 100 /
    // 1024 = 50 gives "7.50 GiB".
    u64 bytes = blocks * 512;
    unsigned u = 0;
    u64 rem = 0;
    while (bytes >= 1024 && u + 1 < ARRAY_SIZE(units)) {
        rem = bytes % 1024;
        bytes /= 1024;
        u++;
    }
    if (!u || bytes >= 100) {
        snprintf(buf, len, "%llu %s", (unsigned long long)bytes, units[u]);
        return;
    }
    // One decimal for 10 to 99, two below 10. The decimals are cut, not rounded: 14 GiB with
    // remainder 857 gives 8570 / 1024 = 8, "14.8 GiB".
    unsigned digits = bytes >= 10 ? 1 : 2;
    u64 frac = rem * (digits == 1 ? 10 : 100) / 1024;
    snprintf(buf, len, "%llu.%0*llu %s", (unsigned long long)bytes, (int)digits, (unsigned long long)frac, units[u]);
}

// --- disks ---------------------------------------------------------------------------------

static mmcblk_disk_record* mmcblk_disk_alloc(mmc_card_info* card, device* parent, sector_t size, bool ro_default,
                                             const char* subname, u32 area_type, u32 part_kind,
                                             workqueue_struct* complete_wq) {
    mmc_host* host = card->host;
    // The index determines the minors, not the name, which comes from the host's index below.
    // Failures from here on have to give it back.
    int index = ida_alloc_range(&mmcblk_ida, 0, disks_max - 1, GFP_KERNEL);
    if (index < 0) {
        if (index == -ENOSPC) dev_err(host->parent, "no more device IDs available\n");
        return (mmcblk_disk_record*)ERR_PTR(index);
    }
    auto* md = (mmcblk_disk_record*)kzalloc(sizeof(mmcblk_disk_record), GFP_KERNEL);
    if (!md) {
        ida_free(&mmcblk_ida, (unsigned)index);
        return (mmcblk_disk_record*)ERR_PTR(-ENOMEM);
    }
    md->index = index;
    md->partition_kind = area_type;
    md->queue.complete_wq = complete_wq;
    md->read_only = mmc_card_readonly(card) ? 1 : !(card->csd.cmdclass & 0x10) ? 1 : 0;
    if ((host->caps & MMC_CAP_CMD23) && mmc_card_has_block_count_cmd(card)) md->flags |= MMCBLK_FLAG_CMD23;
    // A card with reliable writes (enhanced, or in units of rel_sectors)
    // takes forced-unit-access writes as reliable writes.
    u32 features = 0;
    if ((md->flags & MMCBLK_FLAG_CMD23) && ((card->ext.reliable_write_param & 0x4) || card->ext.rel_sectors)) {
        md->flags |= MMCBLK_FLAG_REL_WR;
        features = BLK_FEAT_WRITE_CACHE | BLK_FEAT_FUA;
    } else if (host->card_type_ops && host->card_type_ops->cache_on && host->card_type_ops->cache_on(host)) {
        features |= BLK_FEAT_WRITE_CACHE;
    }
    blk_disk* disk = mmcblk_queue_setup(&md->queue, card, features);
    if (IS_ERR(disk)) {
        int err = (int)PTR_ERR(disk);
        kfree(md);
        ida_free(&mmcblk_ida, (unsigned)index);
        return (mmcblk_disk_record*)ERR_PTR(err);
    }
    md->disk = disk;
    INIT_LIST_HEAD(&md->part);
    INIT_LIST_HEAD(&md->rpmbs);
    refcount_set(&md->usage, 1);
    md->queue.blkdata = md;
    md->part_kind = part_kind;
    // part_active matters on the main disk's record alone: mmcblk_partition_select() keeps there
    // which area the card has selected.
    md->part_active = (int)part_kind;
    md->parent = parent;
    disk->major = MMC_BLOCK_MAJOR;
    disk->minors = perdev_minors;
    disk->first_minor = index * perdev_minors;
    disk->fops = &mmcblk_fops;
    disk->private_data = md;
    // read_only comes from the card and is permanent, while ro_default is a starting value that
    // force_ro can clear.
    set_disk_ro(disk, md->read_only || ro_default);
    snprintf(disk->disk_name, sizeof(disk->disk_name), "mmcblk%u%s", host->index, subname ? subname : "");
    set_capacity(disk, size);
    char cap[32];
    mmcblk_size_text(size, cap, sizeof(cap));
    pr_info("%s: %s %s %s%s\n", disk->disk_name, mmc_card_id(card), card->cid.product_name, cap,
            md->read_only ? " (ro)" : "");
    // The main disk becomes the card's driver data before the disk is added, because requests may
    // arrive during the adding and the partition switch looks the record up there.
    if (area_type == 1) dev_set_drvdata(&card->dev, md);
    int err = device_add_disk(parent, disk, mmcblk_disk_groups);
    if (err) {
        put_disk(disk);
        blk_mq_free_tag_set(&md->queue.tag_set_record);
        kfree(md);
        ida_free(&mmcblk_ida, (unsigned)index);
        return (mmcblk_disk_record*)ERR_PTR(err);
    }
    return md;
}

// The disk goes first so that no new requests come, then the queue, then the initial reference.
// Open files hold references of their own, so the record can outlive this call.
static void mmcblk_disk_remove(mmcblk_disk_record* md) {
    del_gendisk(md->disk);
    mmcblk_queue_teardown(&md->queue);
    mmcblk_record_unref(md);
}

// --- RPMB character devices ----------------------------------------------------------------

static int mmcblk_rpmb_open(inode* i, file* f) {
    auto* rpmb = container_of((cdev*)i->i_special, mmcblk_rpmb_record, chrdev);
    // Keeps the record alive while the file is open, even if the card is removed meanwhile.
    get_device(&rpmb->dev);
    f->private_data = rpmb;
    return nonseekable_open(i, f);
}

static int mmcblk_rpmb_release(inode*, file* f) {
    put_device(&((mmcblk_rpmb_record*)f->private_data)->dev);
    return 0;
}

static const file_ops mmcblk_rpmb_fops = {
    .ioctl = mmcblk_rpmb_ioctl,
    .open = mmcblk_rpmb_open,
    .release = mmcblk_rpmb_release,
};

// Runs when the last reference to the device goes, from removal or the last close, and returns
// what mmcblk_rpmb_add() took: the disk record, the id and the memory. A null md is allowed for,
// since mmcblk_record_ref() can return it.
static void mmcblk_rpmb_release_dev(device* dev) {
    auto* rpmb = container_of(dev, mmcblk_rpmb_record, dev);
    if (rpmb->md) mmcblk_record_unref(rpmb->md);
    ida_free(&mmcblk_rpmb_ida, (unsigned)rpmb->id);
    kfree(rpmb);
}

static int mmcblk_rpmb_add(mmc_card_info* card, mmcblk_disk_record* md, u32 part_number, u64 size,
                           const char* subname) {
    int id = ida_alloc_range(&mmcblk_rpmb_ida, 0, disks_max - 1, GFP_KERNEL);
    if (id < 0) return id;
    auto* rpmb = (mmcblk_rpmb_record*)kzalloc(sizeof(mmcblk_rpmb_record), GFP_KERNEL);
    if (!rpmb) {
        ida_free(&mmcblk_rpmb_ida, (unsigned)id);
        return -ENOMEM;
    }
    // After this call the memory belongs to the device's reference count; the error path below
    // therefore uses put_device(), which ends in mmcblk_rpmb_release_dev(), and not kfree().
    device_initialize(&rpmb->dev);
    dev_set_name(&rpmb->dev, "mmcblk%u%s", card->host->index, subname);
    // The ids stay below disks_max, at most 256, and so inside the region of 256 minors reserved
    // by mmcblk_init().
    rpmb->dev.devt = mmcblk_rpmb_devt + (u32)id;
    rpmb->dev.bus = &mmcblk_rpmb_bus;
    rpmb->dev.parent = &card->dev;
    rpmb->dev.release = mmcblk_rpmb_release_dev;
    dev_set_drvdata(&rpmb->dev, rpmb);
    rpmb->id = id;
    rpmb->part_number = part_number;
    rpmb->md = mmcblk_record_ref(md->disk);
    cdev_init(&rpmb->chrdev, &mmcblk_rpmb_fops);
    int err = cdev_device_add(&rpmb->chrdev, &rpmb->dev);
    if (err) {
        pr_err("%s: could not add character device\n", dev_name(&rpmb->dev));
        put_device(&rpmb->dev);
        return err;
    }
    list_add_tail(&rpmb->node, &md->rpmbs);
    char cap[32];
    mmcblk_size_text(size >> 9, cap, sizeof(cap));
    pr_info("%s: %s %s %s, chardev (%d:%d)\n", dev_name(&rpmb->dev), mmc_card_id(card), card->cid.product_name,
            cap, DEVT_MAJOR(mmcblk_rpmb_devt), id);
    return 0;
}

static void mmcblk_parts_remove(mmc_card_info* card, mmcblk_disk_record* md) {
    while (!list_empty(&md->rpmbs)) {
        auto* rpmb = list_first_entry(&md->rpmbs, mmcblk_rpmb_record, node);
        // Taken off the list before the reference is dropped, since the drop may free the entry.
        list_del(&rpmb->node);
        cdev_device_del(&rpmb->chrdev, &rpmb->dev);
        put_device(&rpmb->dev);
    }
    while (!list_empty(&md->part)) {
        auto* pmd = list_first_entry(&md->part, mmcblk_disk_record, part_node);
        list_del(&pmd->part_node);
        mmcblk_disk_remove(pmd);
    }
    (void)card;
}

// Card models whose quirks the block driver sets when it binds: erase
// commands preceded by the EXT_CSD erase switch (0x40), no SET_BLOCK_COUNT
// for plain transfers (0x80), long read time-outs (0x200), no secure
// erase/trim (0x400), no trim (0x1000), flush only after writes (0x10000),
// the secure-erase limit in erase units (0x100000).
const mmc_card_fixup_entry mmcblk_fixups[] = {
    {.name = "SEM02G", .manfid = 0x2, .oemid = 0x100, .routine = mmc_fixup_quirks_add, .data = 0x40},
    {.name = "SEM04G", .manfid = 0x2, .oemid = 0x100, .routine = mmc_fixup_quirks_add, .data = 0x40},
    {.name = "SEM08G", .manfid = 0x2, .oemid = 0x100, .routine = mmc_fixup_quirks_add, .data = 0x40},
    {.name = "SEM16G", .manfid = 0x2, .oemid = 0x100, .routine = mmc_fixup_quirks_add, .data = 0x40},
    {.name = "SEM32G", .manfid = 0x2, .oemid = 0x100, .routine = mmc_fixup_quirks_add, .data = 0x40},
    {.name = "SDMB-32", .manfid = 0x2, .routine = mmc_fixup_quirks_mmc, .data = 0x80},
    {.name = "SDM032", .manfid = 0x2, .routine = mmc_fixup_quirks_mmc, .data = 0x80},
    {.name = "MMC08G", .manfid = 0x11, .routine = mmc_fixup_quirks_mmc, .data = 0x80},
    {.name = "MMC16G", .manfid = 0x11, .routine = mmc_fixup_quirks_mmc, .data = 0x80},
    {.name = "MMC32G", .manfid = 0x11, .routine = mmc_fixup_quirks_mmc, .data = 0x80},
    {.name = "AF SD", .manfid = 0x9, .routine = mmc_fixup_quirks_sd, .data = 0x80},
    {.name = "APUSD", .manfid = 0x27, .oemid = 0x5048, .routine = mmc_fixup_quirks_sd, .data = 0x80},
    {.manfid = 0x13, .oemid = 0x200, .routine = mmc_fixup_quirks_mmc, .data = 0x200},
    {.name = "008GE0", .manfid = 0x11, .routine = mmc_fixup_quirks_mmc, .data = 0x200},
    {.name = "M8G2FA", .manfid = 0x15, .routine = mmc_fixup_quirks_mmc, .data = 0x400},
    {.name = "MAG4FA", .manfid = 0x15, .routine = mmc_fixup_quirks_mmc, .data = 0x400},
    {.name = "MBG8FA", .manfid = 0x15, .routine = mmc_fixup_quirks_mmc, .data = 0x400},
    {.name = "MCGAFA", .manfid = 0x15, .routine = mmc_fixup_quirks_mmc, .data = 0x400},
    {.name = "VAL00M", .manfid = 0x15, .routine = mmc_fixup_quirks_mmc, .data = 0x400},
    {.name = "VYL00M", .manfid = 0x15, .routine = mmc_fixup_quirks_mmc, .data = 0x400},
    {.name = "KYL00M", .manfid = 0x15, .routine = mmc_fixup_quirks_mmc, .data = 0x400},
    {.name = "VZL00M", .manfid = 0x15, .routine = mmc_fixup_quirks_mmc, .data = 0x400},
    {.name = "V10008", .manfid = 0x70, .routine = mmc_fixup_quirks_mmc, .data = 0x1000},
    {.name = "V10016", .manfid = 0x70, .routine = mmc_fixup_quirks_mmc, .data = 0x1000},
    {.name = "Q2J54A", .manfid = 0x13, .oemid = 0x14e, .routine = mmc_fixup_quirks_mmc, .data = 0x11000},
    {.name = "M62704", .manfid = 0x70, .oemid = 0x100, .routine = mmc_fixup_quirks_mmc, .data = 0x1000},
    {.name = "IY2964", .manfid = 0x70, .oemid = 0x100, .routine = mmc_fixup_quirks_mmc, .data = 0x100000},
    {.name = "IB2932", .manfid = 0x70, .oemid = 0x100, .routine = mmc_fixup_quirks_mmc, .data = 0x100000},
    {},
};

static int mmcblk_probe(mmc_card_info* card) {
    if (!(card->csd.cmdclass & 0x4)) return -ENODEV;
    mmc_card_fixups_apply(card, mmcblk_fixups);
    // One completion workqueue serves the main disk and its partition disks; it is destroyed after
    // they are gone.
    workqueue_struct* wq = alloc_workqueue_noprof("mmc_complete", 0x118, 0);
    if (!wq) {
        pr_err("Failed to create mmc completion workqueue");
        return -ENOMEM;
    }
    // Only (e)MMC cards count their sectors in the EXT_CSD; SD memory, also
    // that of a combined card, in its CSD.
    sector_t size = card->type == MMC_TYPE_MMC && mmc_card_blockaddr(card)
                        ? (sector_t)card->ext.sectors
                        : card->csd.capacity << (card->csd.read_block_bits - 9);
    mmcblk_disk_record* md = mmcblk_disk_alloc(card, &card->dev, size, false, nullptr, 1, 0, wq);
    if (IS_ERR(md)) {
        destroy_workqueue(wq);
        return (int)PTR_ERR(md);
    }
    if (card->type != MMC_TYPE_MMC) return 0;
    for (u32 i = 0; i < card->nr_parts; ++i) {
        const mmc_card_part* p = &card->parts[i];
        int err = 0;
        // RPMB areas become character devices, other areas of non-zero size disks of their own.
        // Both kinds hang off the main disk's record.
        if (p->area_type & MMC_AREA_RPMB) {
            err = mmcblk_rpmb_add(card, md, p->part_config_byte, p->size, p->name);
        } else if (p->size) {
            mmcblk_disk_record* pmd = mmcblk_disk_alloc(card, disk_to_dev(md->disk), p->size >> 9, p->force_ro,
                                                        p->name, p->area_type, p->part_config_byte, wq);
            if (IS_ERR(pmd)) err = (int)PTR_ERR(pmd);
            else list_add_tail(&pmd->part_node, &md->part);
        }
        // One area failing undoes the whole probe: partitions first, as they hang on the main
        // disk's lists, then the main disk, then the workqueue.
        if (err) {
            mmcblk_parts_remove(card, md);
            mmcblk_disk_remove(md);
            dev_set_drvdata(&card->dev, nullptr);
            destroy_workqueue(wq);
            return err;
        }
    }
    return 0;
}

static void mmcblk_remove(mmc_card_info* card) {
    auto* md = (mmcblk_disk_record*)dev_get_drvdata(&card->dev);
    if (!md) return;
    // Read now, because mmcblk_disk_remove() may free the record while the workqueue has to be
    // destroyed last.
    workqueue_struct* wq = md->queue.complete_wq;
    mmcblk_parts_remove(card, md);
    // Leaves the card with the main area selected, in case the last request was for a partition.
    if (md->part_active != (int)md->part_kind) {
        mmc_host_claim(card->host);
        mmcblk_partition_select(card, md->part_kind);
        mmc_host_unclaim(card->host);
    }
    mmcblk_disk_remove(md);
    dev_set_drvdata(&card->dev, nullptr);
    destroy_workqueue(wq);
}

static void mmcblk_shutdown(mmc_card_info* card) {
    auto* md = (mmcblk_disk_record*)dev_get_drvdata(&card->dev);
    if (!md) return;
    mmcblk_queue_quiesce(&md->queue);
    mmcblk_disk_record* pmd;
    list_for_each_entry(pmd, &md->part, part_node) mmcblk_queue_quiesce(&pmd->queue);
}

static mmc_card_driver mmcblk_driver = {
    .driver = {.name = "mmcblk"},
    .probe = mmcblk_probe,
    .remove = mmcblk_remove,
    .shutdown = mmcblk_shutdown,
};

// --- partitions and resets -----------------------------------------------------------------

static int mmcblk_partition_post(mmc_card_info* card, int part_kind) {
    // Undoes what mmcblk_partition_select() set up for kind 3; for other kinds, and for the -1
    // that marks an unknown selection, there is nothing to do.
    if (part_kind < 0 || (part_kind & 7) != 3) return 0;
    mmc_tuning_resume(card->host);
    // Leaving the RPMB area: the command queue comes back on.
    if (card->cmdq_reenable && !card->ext.cmdq_en) return mmc_cmdq_switch_on(card);
    return 0;
}

// Makes the given area the one the card works on, with the current one remembered in the main
// record's part_active. A matching value returns at once; -1, left by a failed reset, matches no
// area and so forces the switch.
int mmcblk_partition_select(mmc_card_info* card, u32 part_kind) {
    auto* main_md = (mmcblk_disk_record*)dev_get_drvdata(&card->dev);
    if (!main_md || main_md->part_active == (int)part_kind) return 0;
    if (card->type != MMC_TYPE_MMC) {
        main_md->part_active = (int)part_kind;  // only the user area
        return 0;
    }
    // Kind 3 is worked with the command queue off and tuning paused; both are arranged before the
    // switch and reversed by mmcblk_partition_post(), either on a failed switch or on leaving the
    // area later.
    if ((part_kind & 7) == 3) {
        if (card->ext.cmdq_en) {
            int err = mmc_cmdq_switch_off(card);
            if (err) return err;
        }
        mmc_tuning_pause(card->host);
    }
    // The low three bits select the area, the rest of the byte is kept: a stored 0x48 and kind 1
    // give 0x49.
    u8 v = (u8)((card->ext.part_config_value & ~7u) | part_kind);
    int err = mmc_cmd_switch(card, EXT_CSD_CMD_SET_NORMAL, EXT_CSD_PART_CONFIG, v, card->ext.part_switch_time);
    if (err) {
        mmcblk_partition_post(card, (int)part_kind);
        return err;
    }
    card->ext.part_config_value = v;
    int old = main_md->part_active;
    main_md->part_active = (int)part_kind;
    // part_active already names the new area, so the old one is passed along to have its special
    // state undone.
    return mmcblk_partition_post(card, old);
}

// Resets the card at most once per kind of request until mmcblk_reset_success() clears the bit; a
// second try gets -EEXIST, which the retry loops take as the sign to stop. 0 means the card is
// back with this disk's area selected.
int mmcblk_card_reset(mmcblk_disk_record* md, mmc_host* host, u32 type) {
    if (md->reset_finished & type) return -EEXIST;
    md->reset_finished |= type;
    int err = mmc_card_hard_reset(host->card);
    auto* main_md = (mmcblk_disk_record*)dev_get_drvdata(&host->card->dev);
    // A reset drops the area selection; after a failed one it is unknown, and -1 makes the next
    // request switch afresh.
    if (main_md) main_md->part_active = err ? -1 : (int)main_md->part_kind;
    if (err) return err;
    if (mmcblk_partition_select(host->card, md->part_kind)) return -ENODEV;
    return 0;
}

void mmcblk_reset_success(mmcblk_disk_record* md, u32 type) { md->reset_finished &= ~type; }

// --- read/write preparation ----------------------------------------------------------------

#define CMD_ERRORS_EXCL_OOR 0x64380000u
// Differs from the mask above in bit 31 alone. In the checks of stop and status responses that bit
// counts just where SET_BLOCK_COUNT fixed the length; an open-ended transfer can set it by running
// past the last block before the stop comes.
#define CMD_ERRORS 0xe4380000u
#define R1_EXCEPTION_EVENT 0x40u

static u32 rq_type(blk_request* rq) { return rq_data_dir_write(rq) ? MMCBLK_TYPE_WRITE : MMCBLK_TYPE_READ; }

// The data phase of a read or write: the part an engine needs too.  Returns
// whether the write is reliable and whether it carries a data tag.
static void mmcblk_data_prepare(mmcblk_req_record* r, mmc_card_info* card, mmcblk_queue_record* mq,
                                bool* reliable, bool* tagged) {
    blk_request* rq = mmcblk_to_req(r);
    mmcblk_disk_record* md = mq->blkdata;
    mmc_host* host = card->host;
    bool write = req_op_of(rq) == REQ_OP_WRITE;
    // Forced-unit-access writes turn into reliable writes if the disk was set up for them in
    // mmcblk_disk_alloc().
    bool use_reliable = write && (rq->cmd_flags & REQ_FUA) && (md->flags & MMCBLK_FLAG_REL_WR);
    memset(&r->mrq, 0, sizeof(r->mrq));
    memset(&r->sbc, 0, sizeof(r->sbc));
    memset(&r->cmd, 0, sizeof(r->cmd));
    memset(&r->stop, 0, sizeof(r->stop));
    memset(&r->data, 0, sizeof(r->data));
    r->mrq.data = &r->data;
    r->mrq.tag = rq->tag;
    if (write) {
        r->data.flags = MMC_DATA_WRITE;
        r->stop.flags = 0x49d;
    } else {
        r->data.flags = MMC_DATA_READ;
        r->stop.flags = 0x95;
    }
    r->stop.opcode = 12;
    r->data.blksz = 512;
    r->data.blocks = blk_rq_sectors(rq);
    r->data.block_addressed = (u32)blk_rq_pos(rq);
    // From here the transfer may get shorter than the request. mmcblk_complete_req() reports the
    // bytes done and requeues the rest, so the cuts need no further bookkeeping.
    if (r->data.blocks > host->blk_count_limit) r->data.blocks = host->blk_count_limit;
    if (r->data.blocks > 1) {
        // A multi-block read over SPI that reaches the disk's end leaves one block out: the last 8
        // sectors go as 7, and the requeued remainder then as a single-block read.
        if (mmc_host_is_spi(host) && !write && blk_rq_pos(rq) + blk_rq_sectors(rq) == get_capacity(md->disk))
            r->data.blocks--;
        // Set after a failure: one physical block per transfer, 8 sectors for 4096 bytes, narrows
        // an error down to the block that causes it.
        if (r->single_block_mode & 1) r->data.blocks = mq->queue->limits.physical_block_size >> 9;
        if (host->ops->multi_block_cap)
            r->data.blocks = (u32)host->ops->multi_block_cap(card, write ? MMC_DATA_WRITE : MMC_DATA_READ,
                                                             (int)r->data.blocks);
    }
    if (use_reliable) {
        // Legacy reliable writes go in units of rel_sectors, aligned.
        u32 n = card->ext.rel_sectors;
        if (!(card->ext.reliable_write_param & 0x4) && n) {
            // With units of 8, a start at sector 10 is unaligned and goes as 1 block; a start at
            // 16 sends 20 blocks as 8 and 5 blocks as 1, while exactly 8 stay.
            if (blk_rq_pos(rq) % n) r->data.blocks = 1;
            else if (r->data.blocks > n) r->data.blocks = n;
            else if (r->data.blocks < n) r->data.blocks = 1;
        }
        r->data.flags |= MMC_DATA_REL_WR;
    }
    bool use_tag = card->ext.data_tag_unit && (rq->cmd_flags & REQ_META) && write &&
                   r->data.blocks * r->data.blksz >= card->ext.data_tag_unit;
    if (use_tag) r->data.flags |= MMC_DATA_DAT_TAG;
    mmc_data_timeout_compute(&r->data, card);
    r->data.sg = r->sg;
    r->data.sg_entries = mmcblk_map_segments(mq, rq, r->sg);
    // Cuts the segment list down to the shortened transfer. With 8 blocks, 4096 bytes, and two
    // segments of 3072, the first leaves 1024, the second is cut to 1024 and marked as the end,
    // and 2 entries remain.
    if (r->data.blocks != blk_rq_sectors(rq)) {
        u32 left = r->data.blocks * 512;
        scatterlist* sg = r->data.sg;
        unsigned used = 0;
        for (unsigned i = 0; i < r->data.sg_entries && sg; ++i, sg = sg_next(sg)) {
            used++;
            if (sg->length >= left) {
                sg->length = left;
                sg_mark_end(sg);
                break;
            }
            left -= sg->length;
        }
        r->data.sg_entries = used;
    }
    if (reliable) *reliable = use_reliable;
    if (tagged) *tagged = use_tag;
}

static void mmcblk_rw_prepare(mmcblk_req_record* r, mmc_card_info* card, mmcblk_queue_record* mq) {
    blk_request* rq = mmcblk_to_req(r);
    mmcblk_disk_record* md = mq->blkdata;
    mmc_host* host = card->host;
    bool write = req_op_of(rq) == REQ_OP_WRITE;
    bool reliable, tagged;
    mmcblk_data_prepare(r, card, mq, &reliable, &tagged);
    r->mrq.cmd = &r->cmd;
    r->cmd.arg = (u32)blk_rq_pos(rq);
    // Cards without block addressing take a byte address: sector 100 becomes 51200.
    if (!mmc_card_blockaddr(card)) r->cmd.arg <<= 9;
    r->cmd.flags = 0xb5;
    // A reliable write uses the multi-block command even for one block, because the
    // SET_BLOCK_COUNT that carries its flag is sent with opcodes 18 and 25 alone.
    if (r->data.blocks > 1 || reliable) {
        if (!(write && mmc_host_is_spi(host))) r->mrq.stop = &r->stop;
        r->cmd.opcode = write ? 25 : 18;
    } else {
        r->cmd.opcode = write ? 24 : 17;
    }
    // Cards with quirk 0x80 skip the count for plain transfers, but reliable and tagged ones need
    // it, as their flags travel in its argument: 8 reliable blocks give 0x80000008.
    if ((md->flags & MMCBLK_FLAG_CMD23) && (r->cmd.opcode == 18 || r->cmd.opcode == 25) &&
        (reliable || !(card->quirks & 0x80) || tagged)) {
        r->sbc.opcode = 23;
        r->sbc.arg = r->data.blocks | (reliable ? 0x80000000u : 0) | (tagged ? 0x20000000u : 0);
        r->sbc.flags = 0x15;
        r->mrq.sbc = &r->sbc;
    }
    if (card->state & MMC_CARD_SDUC) {
        r->cmd.ext_addr_present = 1;
        r->cmd.ext_addr_bits = (u8)(blk_rq_pos(rq) >> 32);
    }
}

// --- completion ----------------------------------------------------------------------------

static bool mmcblk_req_has_error(mmcblk_req_record* r) {
    // Turns error bits of the stop response into stop.error first, except when bit 31 is set on a
    // transfer without a block count.
    if (!r->stop.error) {
        u32 s = r->stop.resp[0] & CMD_ERRORS;
        if (s && !((s & 0x80000000u) && !r->mrq.sbc)) r->stop.error = -EIO;
    }
    return r->sbc.error || r->cmd.error || r->stop.error || r->data.error || (r->cmd.resp[0] & CMD_ERRORS);
}

// Partial success counts as progress: the bytes done are reported and a remainder is requeued.
// Without progress the request is retried while the count is 0 to 4 going in, and fails from 5 up.
// mmcblk_rw_recover() steers this by setting the count, to 6 for giving up at once.
static void mmcblk_complete_req(mmcblk_queue_record* mq, blk_request* rq) {
    mmcblk_req_record* r = req_to_mmcblk(rq);
    u32 bytes = r->data.bytes_done;
    if (bytes > 0) {
        if (blk_update_request(rq, BLK_STS_OK, bytes)) blk_mq_requeue_request(rq, true);
        else blk_mq_end_request(rq, BLK_STS_OK);
        return;
    }
    if (!blk_rq_bytes(rq)) {
        blk_mq_end_request(rq, BLK_STS_IOERR);
        return;
    }
    if (r->retries++ <= 4) {
        // The retry goes in single blocks, so one bad block no longer takes the whole transfer
        // down.
        r->single_block_mode |= 1;
        blk_mq_requeue_request(rq, true);
        return;
    }
    if (mq->card && mmc_card_removed(mq->card)) rq->rq_flags |= RQF_QUIET;
    blk_mq_end_request(rq, BLK_STS_IOERR);
}

// Completion of a request an engine ran (also a software queue's requests
// while the queue recovers).
static void mmcblk_cmdq_complete_rq(mmcblk_queue_record* mq, blk_request* rq) {
    mmcblk_req_record* r = req_to_mmcblk(rq);
    mmc_req_record* mrq = &r->mrq;
    mmc_host* host = mq->card->host;
    // Read before the request is ended or requeued, after which it may already be in use again.
    int type = mmcblk_issue_kind(mq, rq);
    mmc_cmdq_engine_post(host, mrq);
    if ((mrq->cmd && mrq->cmd->error) || (mrq->data && mrq->data->error)) {
        // Goes in with 0 and 1 for two retries; the third failure is final.
        if (r->retries++ <= 1) {
            r->single_block_mode |= 1;
            blk_mq_requeue_request(rq, true);
        } else {
            blk_mq_end_request(rq, BLK_STS_IOERR);
        }
    } else if (mrq->data) {
        if (blk_update_request(rq, BLK_STS_OK, mrq->data->bytes_done)) blk_mq_requeue_request(rq, true);
        else blk_mq_end_request(rq, BLK_STS_OK);
    } else if (mq->recovery_active) {
        // No data and no error during recovery, as for a flush: this is not taken as done, and the
        // request goes again.
        blk_mq_requeue_request(rq, true);
    } else {
        blk_mq_end_request(rq, BLK_STS_OK);
    }
    bool put_card, kick;
    {
        unsigned long flags;
        spin_lock_irqsave(&mq->lock, flags);
        // The decision to release the card is made under the lock, so just one completion sees the
        // total reach zero; the release itself follows after unlocking.
        mq->issued_counts[type] -= 1;
        put_card = mq->issued_counts[0] + mq->issued_counts[1] + mq->issued_counts[2] == 0;
        mmcblk_cmdq_busy_check(mq);
        kick = !mq->cmdq_busy_flags;
        spin_unlock_irqrestore(&mq->lock, flags);
    }
    if (kick) blk_mq_run_hw_queues(mq->queue, true);
    if (put_card) mmc_card_unclaim(mq->card, &mq->ctx);
}

void mmcblk_complete(blk_request* rq) {
    auto* mq = (mmcblk_queue_record*)rq->q->queuedata;
    if (mq->card->host->cmdq_engine_ready) mmcblk_cmdq_complete_rq(mq, rq);
    else mmcblk_complete_req(mq, rq);
}

static void mmcblk_cmdq_req_finished(mmc_req_record* mrq) {
    blk_request* rq = mmcblk_to_req(container_of(mrq, mmcblk_req_record, mrq));
    auto* mq = (mmcblk_queue_record*)rq->q->queuedata;
    if (mq->recovery_active) mmcblk_cmdq_complete_rq(mq, rq);
    else blk_mq_complete_request(rq);
}

// The engine saw an error: the recovery work takes over.
static void mmcblk_cmdq_recovery_notifier(mmc_req_record* mrq) {
    blk_request* rq = mmcblk_to_req(container_of(mrq, mmcblk_req_record, mrq));
    auto* mq = (mmcblk_queue_record*)rq->q->queuedata;
    unsigned long flags;
    spin_lock_irqsave(&mq->lock, flags);
    // Several requests can fail together; the flag lets the first one queue the work and the rest
    // pass.
    if (!mq->needs_recovery) {
        mq->needs_recovery = true;
        queue_work(system_wq, &mq->recovery_work_item);
    }
    spin_unlock_irqrestore(&mq->lock, flags);
}

void mmcblk_cmdq_recovery_notify(blk_request* rq) { mmcblk_cmdq_recovery_notifier(&req_to_mmcblk(rq)->mrq); }

// Finishes a request the card is done with and gives up its count in issued_counts; the last one
// out releases the card. can_sleep selects direct completion, as recovery does, over handing the
// request to the block layer.
static void mmcblk_req_post(mmcblk_queue_record* mq, blk_request* rq, bool can_sleep) {
    int type = mmcblk_issue_kind(mq, rq);
    mmc_host* host = mq->card->host;
    mmcblk_req_record* r = req_to_mmcblk(rq);
    if (host->ops->req_post) host->ops->req_post(host, &r->mrq, 0);
    if (mq->recovery_active || can_sleep) {
        mmcblk_complete_req(mq, rq);
    } else {
        blk_mq_complete_request(rq);
    }
    bool put_card;
    {
        spinlock_irq_guard g(&mq->lock);
        mq->issued_counts[type] -= 1;
        put_card = mq->issued_counts[0] + mq->issued_counts[1] + mq->issued_counts[2] == 0;
    }
    if (put_card) mmc_card_unclaim(mq->card, &mq->ctx);
}

static int mmcblk_send_stop(mmc_card_info* card, unsigned timeout_ms) {
    mmc_cmd_record cmd{};
    cmd.opcode = 12;
    cmd.flags = 0x95;
    cmd.busy_limit_ms = timeout_ms;
    return mmc_cmd_run_sync(card->host, &cmd, 5);
}

static int mmcblk_sd_num_wr_blocks(mmc_card_info* card, u32* written) {
    mmc_host* host = card->host;
    // Command 22 is an application command and needs the prefix before it; the answer is a 4-byte
    // big-endian count.
    int err = mmc_app_cmd_prefix(host, card);
    if (err) return err;
    u8 buf[4];
    err = mmc_cmd_read_block_data(card, host, 22, 0, buf, 4);
    if (err) return -EIO;
    *written = mmc_get_be32(buf);
    return 0;
}

// A write to SD storage (a combined card's memory too) that was not counted
// out by SET_BLOCK_COUNT asks the card how many blocks it took.
bool mmcblk_asks_written_count(const mmc_card_info* card, const mmcblk_req_record* r, u32 type) {
    return !r->mrq.sbc && !r->sbc.error && !r->cmd.error && !(r->cmd.resp[0] & CMD_ERRORS) &&
           mmc_card_sd_memory(card) && type == MMCBLK_TYPE_WRITE;
}

// Runs after a failed read or write and settles two things: how many bytes to report as done and
// how many retries remain, both read afterwards by mmcblk_complete_req(). On the way it gets the
// card out of an unfinished transfer and, if that fails, resets it. It gives up one tuning hold,
// so callers must have one.
static void mmcblk_rw_recover(mmcblk_queue_record* mq, blk_request* rq) {
    mmcblk_req_record* r = req_to_mmcblk(rq);
    mmc_card_info* card = mq->card;
    mmc_host* host = card->host;
    mmcblk_disk_record* md = mq->blkdata;
    u32 type = rq_type(rq);
    u32 status = 0;
    int err = __mmc_cmd_status(card, &status, 0);
    bool spi = mmc_host_is_spi(host);
    u32 stop_mask = r->mrq.sbc ? CMD_ERRORS : CMD_ERRORS_EXCL_OOR;
    bool ready = (status & 0x1f00) == 0x900;
    // The host's byte count is kept only if the card reports no error and, after a write, is ready
    // again; otherwise the whole transfer is repeated.
    if (err || (!spi && ((r->cmd.resp[0] & CMD_ERRORS) || ((r->stop.resp[0] | status) & stop_mask) ||
                         (type == MMCBLK_TYPE_WRITE && !ready))))
        r->data.bytes_done = 0;
    mmc_tuning_unhold(host);
    if (err) {
        // A second failed status read leads to the question whether the card is still there; if it
        // is gone, stopping and resetting it is pointless.
        err = __mmc_cmd_status(card, &status, 0);
        if (err && mmc_card_gone_check(host)) return;
    }
    if (!spi && (err || !ready)) {
        // The wait follows the transfer's own time limit, rounded up to milliseconds: 1500000 ns
        // give 2, and 0 falls back to 100.
        unsigned ms = DIV_ROUND_UP(r->data.time_limit_ns, 1000000);
        mmc_tuning_hold(host);
        mmcblk_send_stop(card, ms ? ms : 100);
        err = mmc_poll_for_busy(card, ms ? ms : 100, false, MMC_BUSY_IO);
        mmc_tuning_unhold(host);
    }
    // An open-ended write may have stored fewer blocks than were sent, so SD cards are asked; 5
    // blocks make 2560 bytes done. No answer means starting over.
    if (!err && mmcblk_asks_written_count(card, r, type)) {
        u32 blocks;
        if (mmcblk_sd_num_wr_blocks(card, &blocks)) r->data.bytes_done = 0;
        else r->data.bytes_done = blocks << 9;
    }
    if (!spi && err) {
        if (mmcblk_card_reset(md, host, type)) {
            pr_err("%s: recovery failed!\n", md->disk->disk_name);
            // Past the limit in mmcblk_complete_req(), which then ends the request instead of
            // retrying.
            r->retries = 6;
            return;
        }
    }
    if (r->data.bytes_done) return;
    // Retry budget, from a count of 0: a data error jumps to 3 below, completion makes it 4 and
    // retries; a second one resets the card here and retries with 5, and a third fails. Command
    // errors skip the jump and use the steps 0 to 4, with the reset at 4.
    if (r->retries == 4) {
        if (mmcblk_card_reset(md, host, type)) return;
    }
    if (r->sbc.error || r->cmd.error) return;
    if (r->retries <= 2) r->retries = 3;
}

static bool mmcblk_card_busy_after_write(mmcblk_queue_record* mq, blk_request* rq);

// Called by the issuing thread and by done_work; completion_lock and the clearing of
// req_to_complete make sure that one of them handles the request. With a slot the finished request
// is handed back for the caller to post after it has started the next transfer.
static void mmcblk_complete_previous(mmcblk_queue_record* mq, blk_request** slot) {
    mmc_host* host = mq->card->host;
    if (host->caps & MMC_CAP_DONE_COMPLETE) return;
    mutex_lock(&mq->completion_lock);
    blk_request* rq = mq->req_to_complete;
    if (rq) {
        mmcblk_req_record* r = req_to_mmcblk(rq);
        // A write without errors still has to wait until the card has programmed it, hence the
        // busy check as second condition.
        if (mmcblk_req_has_error(r) || mmcblk_card_busy_after_write(mq, rq)) {
            mmcblk_rw_recover(mq, rq);
        } else {
            mmcblk_reset_success(mq->blkdata, rq_type(rq));
            mmc_tuning_unhold(host);
        }
        mq->req_to_complete = nullptr;
        if (slot) *slot = rq;
        else mmcblk_req_post(mq, rq, true);
    }
    mutex_unlock(&mq->completion_lock);
}

int mmcblk_busy_status_cb(void* p, bool* busy) {
    auto* d = (mmcblk_busy_poll*)p;
    u32 s = 0;
    int err = __mmc_cmd_status(d->card, &s, d->retries);
    if (err) return err;
    // Errors can show up in any of the polls, so the status bits are collected across them.
    d->status |= s;
    *busy = (s & 0x1f00) != 0x900;
    return 0;
}

static bool mmcblk_card_busy_after_write(mmcblk_queue_record* mq, blk_request* rq) {
    if (!rq_data_dir_write(rq)) return false;
    mmcblk_req_record* r = req_to_mmcblk(rq);
    mmc_card_info* card = mq->card;
    if (mmc_host_is_spi(card->host)) {
        u32 status = 0;
        int err = mmc_cmd_status(card, &status);
        if (err || status) {
            r->data.bytes_done = 0;
            r->data.error = -EIO;
            return true;
        }
        return false;
    }
    mmcblk_busy_poll d{card, 0, 0};
    int err = __mmc_poll_for_busy(card->host, 0, 10000, mmcblk_busy_status_cb, &d);
    u32 stop_mask = r->mrq.sbc ? CMD_ERRORS : CMD_ERRORS_EXCL_OOR;
    // Error bits seen during the wait fail the write even if the wait itself ended well.
    if (d.status & stop_mask) {
        r->data.bytes_done = 0;
        if (!err) err = -EIO;
    }
    if (err) {
        r->data.error = err;
        return true;
    }
    return false;
}

void mmcblk_complete_work(work_item* w) {
    mmcblk_queue_record* mq = container_of(w, mmcblk_queue_record, done_work);
    mmcblk_complete_previous(mq, nullptr);
}

// Called when the host is done. Either the issuing thread is waiting and finishes the request
// itself, or the work item does; waiting is read under the same lock as mmcblk_rw_wait_cond() sets
// it, so the wake-up cannot be missed.
static void mmcblk_req_finished(mmc_req_record* mrq) {
    mmcblk_req_record* r = container_of(mrq, mmcblk_req_record, mrq);
    blk_request* rq = mmcblk_to_req(r);
    auto* mq = (mmcblk_queue_record*)rq->q->queuedata;
    bool waiting;
    {
        unsigned long flags;
        spin_lock_irqsave(&mq->lock, flags);
        mq->req_to_complete = rq;
        mq->rw_waiting = false;
        waiting = mq->waiting;
        spin_unlock_irqrestore(&mq->lock, flags);
    }
    if (waiting) wake_up(&mq->wait);
    else queue_work(mq->complete_wq, &mq->done_work);
}

// An MMC card asks for urgent background operations through the
// exception-event bit of a response.
static bool mmcblk_urgent_bkops(mmcblk_queue_record* mq, mmcblk_req_record* r) {
    mmc_card_info* card = mq->card;
    return card->type == MMC_TYPE_MMC && !mmc_host_is_spi(card->host) &&
           ((r->cmd.resp[0] | r->stop.resp[0]) & R1_EXCEPTION_EVENT);
}

static void mmcblk_swq_req_finished(mmc_req_record* mrq) {
    mmcblk_req_record* r = container_of(mrq, mmcblk_req_record, mrq);
    blk_request* rq = mmcblk_to_req(r);
    auto* mq = (mmcblk_queue_record*)rq->q->queuedata;
    mmc_host* host = mq->card->host;
    // Either case goes to the recovery work. mmcblk_recover() repeats the error test, so a request
    // stopped only for background operations is posted as the success it is.
    if (mmcblk_req_has_error(r) || mmcblk_urgent_bkops(mq, r)) {
        unsigned long flags;
        spin_lock_irqsave(&mq->lock, flags);
        mq->recovery_request = rq;
        mq->needs_recovery = true;
        spin_unlock_irqrestore(&mq->lock, flags);
        if (host->cmdq_engine_ops->recovery_begin) host->cmdq_engine_ops->recovery_begin(host);
        queue_work(system_wq, &mq->recovery_work_item);
        return;
    }
    mmcblk_reset_success(mq->blkdata, rq_type(rq));
    if (mq->recovery_active) mmcblk_cmdq_complete_rq(mq, rq);
    else blk_mq_complete_request(rq);
}

static bool mmcblk_rw_wait_cond(mmcblk_queue_record* mq, int* err) {
    unsigned long flags;
    spin_lock_irqsave(&mq->lock, flags);
    bool done;
    // A pending recovery ends the wait early with -EBUSY, so that the issuer does not start a
    // transfer in the middle of it.
    if (mq->needs_recovery) {
        *err = -EBUSY;
        done = true;
    } else {
        done = !mq->rw_waiting;
    }
    mq->waiting = !done;
    spin_unlock_irqrestore(&mq->lock, flags);
    return done;
}

static int mmcblk_rw_drain(mmcblk_queue_record* mq, blk_request** slot) {
    int err = 0;
    wait_event(mq->wait, mmcblk_rw_wait_cond(mq, &err));
    mmcblk_complete_previous(mq, slot);
    return err;
}

// Overlaps two requests: the new one is prepared while the previous is still on the card, then the
// previous is waited for, the new one started, and the old one's completion posted after that, so
// the card idles as briefly as possible.
static int mmcblk_rw_issue(mmcblk_queue_record* mq, blk_request* rq) {
    mmcblk_req_record* r = req_to_mmcblk(rq);
    mmc_host* host = mq->card->host;
    blk_request* prev = nullptr;
    mmcblk_rw_prepare(r, mq->card, mq);
    r->mrq.done = mmcblk_req_finished;
    r->mrq.host = host;
    if (host->ops->req_pre) host->ops->req_pre(host, &r->mrq);
    int err = mmcblk_rw_drain(mq, &prev);
    if (err) {
        // req_pre has run, so its counterpart has to as well, though nothing was sent.
        if (host->ops->req_post) host->ops->req_post(host, &r->mrq, err);
        return err;
    }
    {
        spinlock_irq_guard g(&mq->lock);
        // Has to be set before the start: the completion clears it and may come at once.
        mq->rw_waiting = true;
    }
    err = mmc_req_begin(host, &r->mrq);
    if (prev) mmcblk_req_post(mq, prev, true);
    if (err) {
        spinlock_irq_guard g(&mq->lock);
        mq->rw_waiting = false;
    }
    // Balances the hold of a transfer where mmcblk_complete_previous() will not: it returns early
    // on these hosts, and after a failed start there is nothing to complete.
    if (err || (host->caps & MMC_CAP_DONE_COMPLETE)) mmc_tuning_unhold(host);
    if (err && host->ops->req_post) host->ops->req_post(host, &r->mrq, err);
    return err;
}

// Reads and writes on an engine: the data phase only, the engine makes
// the commands.
static int mmcblk_cmdq_issue(mmcblk_queue_record* mq, blk_request* rq) {
    mmcblk_req_record* r = req_to_mmcblk(rq);
    mmc_host* host = mq->card->host;
    mmcblk_data_prepare(r, mq->card, mq, nullptr, nullptr);
    r->mrq.done = mmcblk_cmdq_req_finished;
    r->mrq.recovery_notifier = mmcblk_cmdq_recovery_notifier;
    return mmc_cmdq_engine_start(host, &r->mrq);
}

// A cache flush as the engine's direct command.
static int mmcblk_cmdq_flush(mmcblk_queue_record* mq, blk_request* rq) {
    mmcblk_req_record* r = req_to_mmcblk(rq);
    memset(&r->mrq, 0, sizeof(r->mrq));
    memset(&r->cmd, 0, sizeof(r->cmd));
    r->cmd.opcode = 6;
    r->cmd.arg = 0x03200101;  // FLUSH_CACHE (byte 32) = 1, command set 1
    r->cmd.flags = 0x1d;
    r->mrq.cmd = &r->cmd;
    r->mrq.tag = rq->tag;
    r->mrq.done = mmcblk_cmdq_req_finished;
    r->mrq.recovery_notifier = mmcblk_cmdq_recovery_notifier;
    return mmc_cmdq_engine_start(mq->card->host, &r->mrq);
}

// Reads and writes through a software queue: whole card requests.
static int mmcblk_swq_issue(mmcblk_queue_record* mq, blk_request* rq) {
    mmcblk_req_record* r = req_to_mmcblk(rq);
    mmc_host* host = mq->card->host;
    mmcblk_rw_prepare(r, mq->card, mq);
    r->mrq.done = mmcblk_swq_req_finished;
    if (host->ops->req_pre) host->ops->req_pre(host, &r->mrq);
    int err = mmc_cmdq_engine_start(host, &r->mrq);
    if (err && host->ops->req_post) host->ops->req_post(host, &r->mrq, err);
    return err;
}

// Cards with quirk 0x40 are told in byte 113 of command set 1 which kind
// of erase follows; others need not be: 0.
static int mmcblk_erase_kind_tell(mmc_card_info* card, u8 kind) {
    return (card->quirks & 0x40) ? mmc_cmd_switch(card, 1, 113, kind, card->ext.cmd6_time_limit) : 0;
}

// A plain erase, discard or trim (kind 1 for a trim, else 0), again after
// each -EIO the card's reset mends.
int mmcblk_erase_run(mmcblk_disk_record* md, mmc_card_info* card, u64 from, u32 nr, u32 arg, u32 type) {
    int err;
    // A second -EIO finds the type's reset bit set, gets -EEXIST and ends the loop, so the erase
    // runs twice at most.
    do {
        err = mmcblk_erase_kind_tell(card, arg == 1 ? 1 : 0);
        if (!err) err = mmc_erase(card, from, nr, arg);
    } while (err == -EIO && !mmcblk_card_reset(md, card->host, type));
    return err;
}

static void mmcblk_erase_issue(mmcblk_queue_record* mq, blk_request* rq, u32 type, u32 arg) {
    mmc_card_info* card = mq->card;
    mmcblk_disk_record* md = mq->blkdata;
    if (!mmc_card_has_erase(card)) {
        blk_mq_end_request(rq, BLK_STS_NOTSUPP);
        return;
    }
    int err = mmcblk_erase_run(md, card, blk_rq_pos(rq), blk_rq_sectors(rq), arg, type);
    if (err) {
        blk_mq_end_request(rq, BLK_STS_IOERR);
        return;
    }
    mmcblk_reset_success(md, type);
    blk_mq_end_request(rq, BLK_STS_OK);
}

// Secure erase of whole erase groups, or the two steps of a secure trim
// when the range does not cover whole groups; each step's code goes to
// byte 113 first on cards that ask for it.
int mmcblk_secure_erase_run(mmcblk_disk_record* md, mmc_card_info* card, u64 from, u32 nr) {
    // Whole groups take the one-step erase; a range that cuts a group, on a card that can trim,
    // takes the trim argument and then a second mmc_erase() with 0x80008000.
    bool trim = mmc_card_has_trim(card) && !mmc_erase_is_group_aligned(card, from, nr);
    u32 arg = trim ? 0x80000001u : 0x80000000u;
    int err;
    for (;;) {
        err = mmcblk_erase_kind_tell(card, trim ? 0x81 : 0x80);
        bool switch_failed = err != 0;
        if (!err) err = mmc_erase(card, from, nr, arg);
        if (!err && trim) {
            err = mmcblk_erase_kind_tell(card, 0x88);
            switch_failed = err != 0;
            if (!err) err = mmc_erase(card, from, nr, 0x80008000u);
        }
        // Success or an error other than -EIO ends the loop. A failed switch or -EIO starts again
        // from the first step after a reset, which the type's bit allows once.
        if (!switch_failed && err != -EIO) break;
        if (mmcblk_card_reset(md, card->host, MMCBLK_TYPE_SECDISCARD)) {
            if (!err) err = -EIO;
            break;
        }
    }
    return err;
}

static void mmcblk_secure_erase_issue(mmcblk_queue_record* mq, blk_request* rq) {
    mmc_card_info* card = mq->card;
    mmcblk_disk_record* md = mq->blkdata;
    if (!mmc_card_has_secure_trim(card)) {
        blk_mq_end_request(rq, BLK_STS_NOTSUPP);
        return;
    }
    if (mmcblk_secure_erase_run(md, card, blk_rq_pos(rq), blk_rq_sectors(rq))) {
        blk_mq_end_request(rq, BLK_STS_IOERR);
        return;
    }
    mmcblk_reset_success(md, MMCBLK_TYPE_SECDISCARD);
    blk_mq_end_request(rq, BLK_STS_OK);
}

// FINISHED means the request was ended here, with or without an error, STARTED that its completion
// comes later; on BUSY and FAILED it has not been ended.
int mmcblk_issue(mmcblk_queue_record* mq, blk_request* rq) {
    mmc_card_info* card = mq->card;
    mmc_host* host = card->host;
    // A disk stands for one area of the card, so the area is selected before anything is sent for
    // it.
    if (mmcblk_partition_select(card, mq->blkdata->part_kind)) return MMCBLK_FAILED;
    int type = mmcblk_issue_kind(mq, rq);
    bool engine = host->cmdq_engine_ready;
    if (type == MMCBLK_ISSUE_SYNC) {
        // Synchronous work needs the card to itself: the last transfer is drained, or the engine
        // asked to go idle.
        int busy = !engine                           ? mmcblk_rw_drain(mq, nullptr)
                   : host->cmdq_engine_ops->idle_wait ? host->cmdq_engine_ops->idle_wait(host)
                                                      : 0;
        if (busy) return MMCBLK_BUSY;
        switch (req_op_of(rq)) {
        case REQ_OP_DISCARD:
            mmcblk_erase_issue(mq, rq, MMCBLK_TYPE_DISCARD, (card->quirks & 0x4000) ? 0 : card->erase_argument);
            break;
        case REQ_OP_DRV_IN:
        case REQ_OP_DRV_OUT:
            blk_mq_end_request(rq, mmcblk_driver_op(mq, rq) ? BLK_STS_IOERR : BLK_STS_OK);
            break;
        case REQ_OP_SECURE_ERASE: mmcblk_secure_erase_issue(mq, rq); break;
        case REQ_OP_WRITE_ZEROES: mmcblk_erase_issue(mq, rq, MMCBLK_TYPE_WRZEROES, 1); break;
        case REQ_OP_FLUSH: {
            int err = 0;
            if (host->card_type_ops && host->card_type_ops->flush_cache) err = host->card_type_ops->flush_cache(host);
            // A card known to be gone fails its flush quietly, as its new requests.
            if (err == -ENOMEDIUM || (err && mmc_card_removed(card))) rq->rq_flags |= RQF_QUIET;
            blk_mq_end_request(rq, err ? BLK_STS_IOERR : BLK_STS_OK);
            break;
        }
        default:
            WARN_ON_ONCE(1);
            return MMCBLK_FAILED;
        }
        return MMCBLK_FINISHED;
    }
    if (type != MMCBLK_ISSUE_ASYNC && type != MMCBLK_ISSUE_DCMD) {
        WARN_ON_ONCE(1);
        return MMCBLK_FAILED;
    }
    int err;
    switch (req_op_of(rq)) {
    case REQ_OP_FLUSH:
        // With the cache off there is nothing to flush, so the request ends at once as done.
        if (!host->card_type_ops || !host->card_type_ops->cache_on || !host->card_type_ops->cache_on(host)) {
            blk_mq_end_request(rq, BLK_STS_OK);
            return MMCBLK_FINISHED;
        }
        err = mmcblk_cmdq_flush(mq, rq);
        break;
    case REQ_OP_WRITE:
        card->data_written = 1;
        [[fallthrough]];
    case REQ_OP_READ:
        // Three ways out: without an engine one request is on the card and one prepared, a
        // software queue takes whole card requests, and a hardware engine the data phase alone.
        if (!engine) err = mmcblk_rw_issue(mq, rq);
        else if (host->sw_queue_on) err = mmcblk_swq_issue(mq, rq);
        else err = mmcblk_cmdq_issue(mq, rq);
        break;
    default:
        WARN_ON_ONCE(1);
        return MMCBLK_FAILED;
    }
    if (!err) return MMCBLK_STARTED;
    return err == -EBUSY ? MMCBLK_BUSY : MMCBLK_FAILED;
}

void mmcblk_recover(mmcblk_queue_record* mq) {
    blk_request* rq = mq->recovery_request;
    mq->recovery_request = nullptr;
    mq->rw_waiting = false;
    if (!rq) return;
    mmcblk_req_record* r = req_to_mmcblk(rq);
    if (mmcblk_req_has_error(r)) {
        // mmcblk_rw_recover() gives up a hold, so one is taken for it here.
        mmc_tuning_hold(mq->card->host);
        mmcblk_rw_recover(mq, rq);
    }
    mmcblk_req_post(mq, rq, true);
}

// The engine's recovery; a failed one resets the card.
void mmcblk_cmdq_recover(mmcblk_queue_record* mq) {
    mmc_host* host = mq->card->host;
    // The reset also restores the area selection; clearing the bit below lets the next recovery
    // reset again.
    if (mmc_cmdq_engine_recover(host)) mmcblk_card_reset(mq->blkdata, host, MMCBLK_TYPE_CQE);
    mmcblk_reset_success(mq->blkdata, MMCBLK_TYPE_CQE);
}

// --- registration --------------------------------------------------------------------------

static int mmcblk_init() {
    int err = bus_register(&mmcblk_rpmb_bus);
    if (err) {
        pr_err("mmcblk: could not register RPMB bus type\n");
        return err;
    }
    err = alloc_chrdev_region(&mmcblk_rpmb_devt, 0, 256, "rpmb");
    if (err) {
        pr_err("mmcblk: failed to allocate rpmb chrdev region\n");
        bus_unregister(&mmcblk_rpmb_bus);
        return err;
    }
    if (perdev_minors != 8) pr_info("mmcblk: using %d minors per device\n", perdev_minors);
    // Minors are 20 bits wide: 8 per disk would allow 131072 disks, cut to 256, while 8192 per
    // disk leave 128.
    disks_max = min(256u, (1u << 20) / (unsigned)perdev_minors);
    err = register_blkdev(MMC_BLOCK_MAJOR, "mmc");
    if (err) {
        unregister_chrdev_region(mmcblk_rpmb_devt, 256);
        bus_unregister(&mmcblk_rpmb_bus);
        return err;
    }
    // Comes last, because cards already present may be probed right away, which needs the major,
    // the region and disks_max.
    err = mmc_card_driver_register(&mmcblk_driver);
    if (err) {
        unregister_blkdev(MMC_BLOCK_MAJOR, "mmc");
        unregister_chrdev_region(mmcblk_rpmb_devt, 256);
        bus_unregister(&mmcblk_rpmb_bus);
    }
    return err;
}
device_initcall(mmcblk_init);
