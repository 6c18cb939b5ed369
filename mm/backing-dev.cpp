// Backing-device information: the registry of devices that back page-cache
// mappings, their "bdi" class devices with the readahead and dirty-share
// attributes, and the per-device write-back counters.
#include <orvex/backing-dev.h>
#include <orvex/blkdev.h>
#include <orvex/bug.h>
#include <orvex/device.h>
#include <orvex/errno.h>
#include <orvex/fs.h>
#include <orvex/irqflags.h>
#include <orvex/jiffies.h>
#include <orvex/kstrtox.h>
#include <orvex/pagemap.h>
#include <orvex/slab.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>
#include <orvex/workqueue.h>
#include <orvex/writeback.h>

// Devices that back page-cache mappings are created with one reference, registered under a
// printf-style name, taken out again and freed on the last put. Registration makes the class
// device, whose sysfs attributes read and write the record, then enters the record in an
// id-ordered tree and a list, both under bdi_lock. The readahead, ratio and byte attributes
// convert between the user's units and the record's own, which are pages and 1/10000 percent. A
// record must be unregistered before its last bdi_put, as that put frees the memory. Inodes with
// no device of their own fall back to the shared noop record.
static s64 bdi_dropbehind_dirty;

// Dirty drop-behind pages of the device behind a mapping; the 64-bit
// counter is changed with interrupts off.
void bdi_dropbehind_dirty_sub(page_cache_mapping*, long pages) {
    irq_save_guard irqs;
    bdi_dropbehind_dirty -= pages;
}

// Reads the total with interrupts off: where a 64-bit load takes two instructions, an interrupt
// between them could otherwise change the counter and leave halves of two different values.
long wb_dropbehind_dirty(bdi_wb*) {
    irq_save_guard irqs;
    return (long)bdi_dropbehind_dirty;
}

// Stands in where an inode has no device, so callers of inode_to_bdi need no null test. It is
// initialised at boot but gets no class device here, and so its name reads "(unknown)".
backing_dev_info noop_backing_dev_info;
LIST_HEAD(bdi_list);
workqueue_struct* bdi_wq;
static rb_tree_root bdi_tree;
static u64 bdi_id_cursor;
// Guards bdi_tree, bdi_list and bdi_id_cursor together, so that the tree and the list hold the
// same records.
static DEFINE_SPINLOCK(bdi_lock);

// Sets only the fields that need a value other than zero or a self-linked list. Fields such as
// owner, wb.state and capabilities are left alone, so the storage must be zeroed beforehand, as
// kzalloc and static storage are.
int backing_dev_init(backing_dev_info* bdi) {
    bdi->dev = nullptr;
    bdi->refcnt = 1;
    bdi->min_ratio = 0;
    bdi->max_ratio = 100 * BDI_RATIO_SCALE;
    bdi->max_prop_frac = 1024;
    bdi->last_bdp_sleep = jiffies;
    // An empty, self-linked node is how backing_dev_unregister tells that the record never reached
    // the registry.
    INIT_LIST_HEAD(&bdi->bdi_list);
    INIT_LIST_HEAD(&bdi->wb_list);
    init_waitqueue_head(&bdi->wb_waitq);
    bdi_wb* wb = &bdi->wb;
    wb->bdi = bdi;
    wb->last_old_flush = jiffies;
    INIT_LIST_HEAD(&wb->b_dirty);
    INIT_LIST_HEAD(&wb->b_io);
    INIT_LIST_HEAD(&wb->b_more_io);
    INIT_LIST_HEAD(&wb->b_dirty_time);
    INIT_LIST_HEAD(&wb->work_list);
    INIT_LIST_HEAD(&wb->bdi_node);
    spin_lock_init(&wb->list_lock);
    spin_lock_init(&wb->work_lock);
    INIT_DELAYED_WORK(&wb->dwork, wb_worker);
    wb->write_bandwidth = wb->avg_write_bandwidth = 25600;
    wb->dirty_ratelimit = wb->balanced_dirty_ratelimit = 25600;
    wb->bw_time_stamp = jiffies;
    memset(wb->wb_stat, 0, sizeof(wb->wb_stat));
    flex_prop_local_init(&wb->completions);
    wb->dirtied_stamp = wb->written_stamp = 0;
    wb->dirty_exceeded = false;
    return 0;
}

// The caller owns the one reference set by the init and gives it up with bdi_put. Null means that
// no memory was left; the record is not yet visible to anyone else.
backing_dev_info* backing_dev_create(int) {
    backing_dev_info* bdi = (backing_dev_info*)kzalloc(sizeof(*bdi), GFP_KERNEL);
    if (!bdi) return nullptr;
    if (backing_dev_init(bdi)) {
        kfree(bdi);
        return nullptr;
    }
    bdi->capabilities = BDI_CAP_WRITEBACK;
    bdi->ra_pages = VM_READAHEAD_PAGES;
    bdi->io_pages = VM_READAHEAD_PAGES;
    return bdi;
}

// ---- the "bdi" class and its attributes ----

static backing_dev_info* dev_bdi(device* dev) { return (backing_dev_info*)dev_get_drvdata(dev); }

// Pages are shown as 4 KB each: 32 pages read as 128.
static ssize_t read_ahead_kb_show(device* dev, device_attribute*, char* buf) {
    return snprintf(buf, 4096, "%lld\n", (long long)dev_bdi(dev)->ra_pages * 4);
}
static ssize_t read_ahead_kb_store(device* dev, device_attribute*, const char* buf, size_t count) {
    unsigned long kb;
    int err = kstrtoul(buf, 10, &kb);
    if (err) return err;
    // Rounds down to whole pages: 512 becomes 128 pages, 6 becomes 1 page and reads back as 4, and
    // 3 turns readahead to 0.
    dev_bdi(dev)->ra_pages = kb / 4;
    return (ssize_t)count;
}

static ssize_t ratio_show(char* buf, unsigned v) { return snprintf(buf, 4096, "%lld\n", (long long)v); }
static ssize_t min_ratio_show(device* dev, device_attribute*, char* buf) {
    // Whole percent only; the fraction is dropped and shows just in the fine attribute.
    return ratio_show(buf, dev_bdi(dev)->min_ratio / BDI_RATIO_SCALE);
}
static ssize_t min_ratio_fine_show(device* dev, device_attribute*, char* buf) {
    return ratio_show(buf, dev_bdi(dev)->min_ratio);
}
static ssize_t max_ratio_show(device* dev, device_attribute*, char* buf) {
    return ratio_show(buf, dev_bdi(dev)->max_ratio / BDI_RATIO_SCALE);
}
static ssize_t max_ratio_fine_show(device* dev, device_attribute*, char* buf) {
    return ratio_show(buf, dev_bdi(dev)->max_ratio);
}

// Ratios are in 1/10000 percent; the minimum never passes the maximum.
static ssize_t ratio_store(device* dev, const char* buf, size_t count, bool fine, bool max) {
    unsigned v;
    int err = kstrtouint(buf, 10, &v);
    if (err) return err;
    if (!fine) {
        // The range is tested before the multiplication, which keeps the product from wrapping.
        // Fine values go on as they are, and the setter's error is returned to the writer.
        if (v > 100) return -EINVAL;
        v *= BDI_RATIO_SCALE;
    }
    err = max ? bdi_set_max_ratio(dev_bdi(dev), v) : bdi_set_min_ratio(dev_bdi(dev), v);
    return err ? err : (ssize_t)count;
}
// The two flags are "fine" and "max", in that order; all four ratio writers differ in nothing
// else.
static ssize_t min_ratio_store(device* d, device_attribute*, const char* b, size_t c) { return ratio_store(d, b, c, false, false); }
static ssize_t min_ratio_fine_store(device* d, device_attribute*, const char* b, size_t c) { return ratio_store(d, b, c, true, false); }
static ssize_t max_ratio_store(device* d, device_attribute*, const char* b, size_t c) { return ratio_store(d, b, c, false, true); }
static ssize_t max_ratio_fine_store(device* d, device_attribute*, const char* b, size_t c) { return ratio_store(d, b, c, true, true); }

// The byte equivalents of the ratios, against the dirty limit.
static u64 ratio_bytes(unsigned ratio_fine) {
    unsigned long background, dirty;
    dirty_global_limits(&background, &dirty);
    // Widened to 64 bits before multiplying, as the byte count may not fit an unsigned long. With
    // a dirty limit of 1000 pages of 4096 bytes and a ratio of 50000 (5%), the result is 4096000 *
    // 50000 / 1000000 = 204800 bytes.
    return (u64)dirty * PAGE_SIZE * ratio_fine / (100 * BDI_RATIO_SCALE);
}
static ssize_t min_bytes_show(device* dev, device_attribute*, char* buf) {
    return snprintf(buf, 4096, "%llu\n", (unsigned long long)ratio_bytes(dev_bdi(dev)->min_ratio));
}
static ssize_t max_bytes_show(device* dev, device_attribute*, char* buf) {
    return snprintf(buf, 4096, "%llu\n", (unsigned long long)ratio_bytes(dev_bdi(dev)->max_ratio));
}
static ssize_t bytes_store(device* dev, const char* buf, size_t count, bool max) {
    unsigned long long bytes;
    int err = kstrtoull(buf, 10, &bytes);
    if (err) return err;
    unsigned long background, dirty;
    dirty_global_limits(&background, &dirty);
    u64 limit = (u64)dirty * PAGE_SIZE;
    // The inverse of ratio_bytes: 204800 bytes of a 4096000-byte limit give 50000. More than the
    // limit counts as 100%, and a zero limit gives 0 rather than a division by zero. Only the
    // ratio is kept, so the bytes read back later follow the dirty limit as it changes.
    u64 fine = limit ? min(bytes * 100 * BDI_RATIO_SCALE / limit, (u64)(100 * BDI_RATIO_SCALE)) : 0;
    err = max ? bdi_set_max_ratio(dev_bdi(dev), (unsigned)fine) : bdi_set_min_ratio(dev_bdi(dev), (unsigned)fine);
    return err ? err : (ssize_t)count;
}
static ssize_t min_bytes_store(device* d, device_attribute*, const char* b, size_t c) { return bytes_store(d, b, c, false); }
static ssize_t max_bytes_store(device* d, device_attribute*, const char* b, size_t c) { return bytes_store(d, b, c, true); }

static ssize_t stable_pages_required_show(device* dev, device_attribute*, char* buf) {
    backing_dev_info* bdi = dev_bdi(dev);
    // The flag lives in the record, so each device warns on its first read only; the value read is
    // 0 every time.
    if (!bdi->stable_pages_warned) {
        bdi->stable_pages_warned = true;
        dev_warn(dev, "the stable_pages_required attribute has been removed. Use the stable_writes queue "
                      "attribute instead.\n");
    }
    return snprintf(buf, 4096, "%d\n", 0);
}

static ssize_t strict_limit_show(device* dev, device_attribute*, char* buf) {
    return snprintf(buf, 4096, "%d\n", (dev_bdi(dev)->capabilities & BDI_CAP_STRICTLIMIT) ? 1 : 0);
}
static ssize_t strict_limit_store(device* dev, device_attribute*, const char* buf, size_t count) {
    unsigned v;
    int err = kstrtouint(buf, 10, &v);
    if (err) return err;
    if (v > 1) return -EINVAL;
    if (v)
        dev_bdi(dev)->capabilities |= BDI_CAP_STRICTLIMIT;
    else
        dev_bdi(dev)->capabilities &= ~BDI_CAP_STRICTLIMIT;
    return (ssize_t)count;
}

static device_attribute bdi_attrs[] = {
    {{"read_ahead_kb", 0644}, read_ahead_kb_show, read_ahead_kb_store},
    {{"min_ratio", 0644}, min_ratio_show, min_ratio_store},
    {{"min_ratio_fine", 0644}, min_ratio_fine_show, min_ratio_fine_store},
    {{"max_ratio", 0644}, max_ratio_show, max_ratio_store},
    {{"max_ratio_fine", 0644}, max_ratio_fine_show, max_ratio_fine_store},
    {{"min_bytes", 0644}, min_bytes_show, min_bytes_store},
    {{"max_bytes", 0644}, max_bytes_show, max_bytes_store},
    {{"stable_pages_required", 0444}, stable_pages_required_show, nullptr},
    {{"strict_limit", 0644}, strict_limit_show, strict_limit_store},
};
// An attribute appears in sysfs only if it is listed here too, before the closing null; a new row
// in bdi_attrs needs its own entry.
static sysfs_attribute* bdi_attr_list[] = {&bdi_attrs[0].attr, &bdi_attrs[1].attr, &bdi_attrs[2].attr,
                                           &bdi_attrs[3].attr, &bdi_attrs[4].attr, &bdi_attrs[5].attr,
                                           &bdi_attrs[6].attr, &bdi_attrs[7].attr, &bdi_attrs[8].attr, nullptr};
static const sysfs_attr_group bdi_group = {.attrs = bdi_attr_list};
static const sysfs_attr_group* bdi_groups[] = {&bdi_group, nullptr};

static device_class bdi_class = {.name = "bdi", .dev_groups = bdi_groups};

void backing_dev_classes_init() {
    // The queue must exist before any unregister, which runs the flusher on it. WQ_MEM_RECLAIM
    // gives it a rescuer thread, so write-back can go on when no memory is left for new workers.
    bdi_wq = alloc_workqueue_noprof("writeback", WQ_MEM_RECLAIM | WQ_UNBOUND | WQ_IN_SYSFS, 0);
    class_register(&bdi_class);
    backing_dev_init(&noop_backing_dev_info);
}

// ---- registration ----

static void bdi_tree_insert(backing_dev_info* bdi) {
    // Runs under bdi_lock. The walk keeps the address of the link to fill, so an empty tree needs
    // no special case; smaller ids go left, and ids never repeat because they come from the
    // cursor.
    rb_tree_node** p = &bdi_tree.rb_node;
    rb_tree_node* parent = nullptr;
    while (*p) {
        parent = *p;
        backing_dev_info* b = container_of(parent, backing_dev_info, rb_node);
        p = bdi->id < b->id ? &parent->rb_left : &parent->rb_right;
    }
    rb_link_node(&bdi->rb_node, parent, p);
    rb_insert_color(&bdi->rb_node, &bdi_tree);
}

int backing_dev_register(backing_dev_info* bdi, const char* fmt, ...) {
    // A second call succeeds without a change: the first name and id stay.
    if (bdi->dev) return 0;
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(bdi->dev_name, sizeof(bdi->dev_name), fmt, ap);
    va_end(ap);
    // The record goes in as driver data, which dev_bdi reads back in the attribute methods. The
    // finished name is passed through "%s" so that a percent sign in it is not taken as a format.
    device* dev = device_create(&bdi_class, nullptr, 0, bdi, "%s", bdi->dev_name);
    if (IS_ERR(dev)) return (int)PTR_ERR(dev);
    list_add(&bdi->wb.bdi_node, &bdi->wb_list);
    bdi->dev = dev;
    bdi->wb.state |= WB_REGISTERED;
    spinlock_bh_guard g(&bdi_lock);
    // Ids start at 1 and grow with each registration. The lock is held to the return, so the id,
    // the tree and the list change as one step.
    bdi->id = ++bdi_id_cursor;
    bdi_tree_insert(bdi);
    list_add_tail(&bdi->bdi_list, &bdi_list);
    return 0;
}

void backing_dev_set_owner(backing_dev_info* bdi, device* owner) {
    WARN_ON_ONCE(bdi->owner);
    // This reference is held until backing_dev_unregister puts it.
    bdi->owner = get_device(owner);
}

void backing_dev_unregister(backing_dev_info* bdi) {
    {
        spinlock_bh_guard g(&bdi_lock);
        // False for a record that was never registered or is already out, so the tree is not
        // touched twice.
        if (!list_empty(&bdi->bdi_list)) {
            rb_erase(&bdi->rb_node, &bdi_tree);
            list_del_init(&bdi->bdi_list);
        }
    }
    // Waits for RCU readers that were already running when the record left the registry.
    synchronize_rcu();
    if (bdi->wb.state & WB_REGISTERED) {
        {
            spinlock_irqsave_guard g(&bdi->wb.work_lock);
            bdi->wb.state &= ~WB_REGISTERED;
        }
        list_del_init(&bdi->wb.bdi_node);
        // The flusher runs once more so that no work refers to the record.
        mod_delayed_work_on(WORK_CPU_UNBOUND, bdi_wq, &bdi->wb.dwork, 0);
        // Waits for that last run to end; only then must the work list be empty and may the device
        // go.
        flush_delayed_work(&bdi->wb.dwork);
        WARN_ON_ONCE(!list_empty(&bdi->wb.work_list));
    }
    bdi->min_ratio = 0;
    if (bdi->dev) {
        device_unregister(bdi->dev);
        // From here bdi_dev_name answers "(unknown)", and bdi_put no longer warns about a live
        // device.
        bdi->dev = nullptr;
    }
    if (bdi->owner) {
        put_device(bdi->owner);
        bdi->owner = nullptr;
    }
}

void bdi_put(backing_dev_info* bdi) {
    int left = --bdi->refcnt;
    WARN_ON_ONCE(left < 0);
    // A negative count returns here as well, after its warning, so one put too many does not free
    // the record again.
    if (left) return;
    WARN_ON_ONCE(bdi->wb.state & WB_REGISTERED);
    WARN_ON_ONCE(bdi->dev);
    WARN_ON_ONCE(!list_empty(&bdi->wb.work_list));
    kfree(bdi);
}

const char* bdi_dev_name(backing_dev_info* bdi) {
    if (!bdi || !bdi->dev) return "(unknown)";
    return bdi->dev_name;
}

// Block-device inodes hold the metadata buffers of the file systems on the
// disk: they are written back by the disk's own flusher.
backing_dev_info* inode_to_bdi(inode* i) {
    // Never returns null, and takes no reference: the result is good only as long as something
    // else keeps the device.
    if (!i || !i->i_sb) return &noop_backing_dev_info;
    if (backing_dev_info* disk_bdi = bdev_inode_bdi(i)) return disk_bdi;
    if (!i->i_sb->s_bdi) return &noop_backing_dev_info;
    return (backing_dev_info*)i->i_sb->s_bdi;
}
