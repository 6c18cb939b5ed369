// The bus "scsi": hosts, targets and logical units as devices, upper-level
// drivers bound to logical units, and the attributes of each.
#include <orvex/bug.h>
#include <orvex/capability.h>
#include <orvex/errno.h>
#include <orvex/init.h>
#include <orvex/jiffies.h>
#include <orvex/printk.h>
#include <orvex/rcupdate.h>
#include <orvex/slab.h>
#include <orvex/kstrtox.h>
#include <orvex/sprintf.h>
#include <orvex/string_helpers.h>
#include <orvex/string.h>
#include <orvex/sysfs.h>
#include <orvex/transport_class.h>

#include "scsi_priv.h"

// Puts SCSI targets and logical units on one bus, binds upper-level drivers to the units, and
// exposes unit and host state as text and binary attributes. A target or unit is first initialised
// with its parent, bus, kind and name; scsi_device_make_visible later adds the target, then the
// unit, then its class device. Attribute handlers go from the embedded device back to the
// scsi_device or scsi_host around it. State written through them changes under the unit's
// state_mutex or the host's host_lock. Releasing a target reads its parent pointer before the
// kfree, because the parent's reference is dropped last.
static void scsi_target_dev_release(device* dev) {
    scsi_target* t = to_scsi_target(dev);
    device* parent = dev->parent;
    kfree(t);
    put_device(parent);
}
const device_kind scsi_target_kind = {.name = "scsi_target", .release = scsi_target_dev_release};

// Called once the last reference to sdev_gendev is dropped; until then a holder of that device may
// still use the scsi_device around it.
static void scsi_sdev_dev_release(device* dev) {
    scsi_device* sdev = to_scsi_device(dev);
    scsi_free_sdev(sdev);
}
const device_kind scsi_dev_kind = {.name = "scsi_device", .release = scsi_sdev_dev_release};

// The address of the kind object is the type test, so a null device or one of another kind gives
// false. Code that may be handed either kind must ask this before it casts.
bool scsi_is_target_dev(const device* d) { return d && d->type == &scsi_target_kind; }
bool scsi_is_sdev_device(const device* d) { return d && d->type == &scsi_dev_kind; }

// Targets sit on this bus too but have no scsi_device around them, so they are turned away before
// the cast. The driver argument is not looked at: a unit matches whichever driver is offered
// unless no_uld_attach is set, and a driver for another type of unit has to refuse in its own
// probe.
static int scsi_bus_match(device* dev, const dev_driver*) {
    if (!scsi_is_sdev_device(dev)) return 0;
    scsi_device* sdev = to_scsi_device(dev);
    return !sdev->no_uld_attach;
}

// Type 5 gives MODALIAS=scsi:t-0x05. The modalias attribute prints the same text after the equals
// sign, so the two formats must change together. Targets add no variable.
static int scsi_bus_uevent(const device* dev, uevent_env* env) {
    if (!scsi_is_sdev_device(dev)) return 0;
    const scsi_device* sdev = to_scsi_device(const_cast<device*>(dev));
    return add_uevent_var(env, "MODALIAS=scsi:t-0x%02x", sdev->type);
}

// Relies on dev->driver being set already. Since gendrv is embedded in scsi_uld_driver,
// container_of finds the whole driver; one without a probe callback cannot bind and yields
// -ENODEV.
static int scsi_bus_probe(device* dev) {
    auto* drv = container_of(dev->driver, scsi_uld_driver, gendrv);
    return drv->probe ? drv->probe(dev) : -ENODEV;
}

static void scsi_bus_remove(device* dev) {
    auto* drv = container_of(dev->driver, scsi_uld_driver, gendrv);
    if (drv->remove) drv->remove(dev);
}

// A device with no driver bound, such as a target, can come through here, so the pointer is tested
// before container_of, which would turn null into a bad address.
static void scsi_bus_shutdown(device* dev) {
    if (!dev->driver) return;
    auto* drv = container_of(dev->driver, scsi_uld_driver, gendrv);
    if (drv->shutdown) drv->shutdown(dev);
}

// --- logical-unit attributes ---------------------------------------------------------

#define SDEV_SHOW(name, fmt, expr)                                                          \
    static ssize_t name##_show(device* dev, device_attribute*, char* buf) {                 \
        scsi_device* sdev = to_scsi_device(dev);                                            \
        return sprintf(buf, fmt, expr);                                                     \
    }                                                                                       \
    SCSI_ATTR_RO(name)

// Each SDEV_SHOW line makes a show function and its read-only attribute. The expression is pasted
// into the function body, so it may use sdev.
SDEV_SHOW(type, "%d\n", sdev->type);
SDEV_SHOW(scsi_level, "%d\n", sdev->scsi_level);
// Vendor, model and revision are fixed-width text at bytes 8, 16 and 32 of the INQUIRY data, with
// no null after them. The precisions 8, 16 and 4 stop sprintf at the end of each field; without
// INQUIRY data the line is empty.
SDEV_SHOW(vendor, "%.8s\n", sdev->inquiry ? (const char*)sdev->inquiry + 8 : "");
SDEV_SHOW(model, "%.16s\n", sdev->inquiry ? (const char*)sdev->inquiry + 16 : "");
SDEV_SHOW(rev, "%.4s\n", sdev->inquiry ? (const char*)sdev->inquiry + 32 : "");
SDEV_SHOW(device_blocked, "%d\n", atomic_read(&sdev->device_blocked));
// The four counters are printed in hex with a 0x prefix, unlike the decimal values around them;
// iocounterbits gives their width as 32.
SDEV_SHOW(iorequest_cnt, "0x%x\n", atomic_read(&sdev->iorequest_cnt));
SDEV_SHOW(iodone_cnt, "0x%x\n", atomic_read(&sdev->iodone_cnt));
SDEV_SHOW(ioerr_cnt, "0x%x\n", atomic_read(&sdev->ioerr_cnt));
SDEV_SHOW(iotmo_cnt, "0x%x\n", atomic_read(&sdev->iotmo_cnt));
SDEV_SHOW(removable, "%d\n", sdev->removable);

// The state's value is the index, so the order of the names must follow the enum: 2 gives
// "running", 6 gives "offline". The cast makes a negative value large, and a value of 10 or more
// gives an empty string rather than a read past the table.
const char* scsi_device_state_name(scsi_device_state s) {
    static const char* const names[] = {"",        "created", "running",           "cancel",  "deleted",
                                        "quiesce", "offline", "transport-offline", "blocked", "created-blocked"};
    return (unsigned)s < ARRAY_SIZE(names) ? names[s] : "";
}

static ssize_t state_show(device* dev, device_attribute*, char* buf) {
    return sprintf(buf, "%s\n", scsi_device_state_name(to_scsi_device(dev)->sdev_state));
}
// Only a running or offline device moves, and only between those two; a
// device brought back is run and rescanned.
static ssize_t state_store(device* dev, device_attribute*, const char* buf, size_t count) {
    scsi_device* sdev = to_scsi_device(dev);
    // The name with its newline ("running\n", "offline\n").
    auto named = [buf, count](const char* name) {
        // buf[n] is read only once count > n holds. "running\n" has count 8 against n = 7 and
        // passes; "running" without its newline has count 7 and is refused.
        size_t n = strlen(name);
        return count > n && !memcmp(buf, name, n) && buf[n] == '\n';
    };
    scsi_device_state want;
    if (named("running"))
        want = SDEV_RUNNING;
    else if (named("offline"))
        want = SDEV_OFFLINE;
    else
        return -EINVAL;
    {
        // Test and change share one hold of the mutex, so the state cannot move between them. The
        // block ends before the queues are run and the unit is rescanned, so neither happens with
        // the mutex held.
        mutex_guard m(&sdev->state_mutex);
        if (sdev->sdev_state != SDEV_RUNNING && sdev->sdev_state != SDEV_OFFLINE) return -EINVAL;
        // Writing "running" to a running unit succeeds at once and skips the rescan, so the code
        // below is reached for SDEV_RUNNING only when the unit comes back from offline.
        if (sdev->sdev_state == SDEV_RUNNING && want == SDEV_RUNNING) return (ssize_t)count;
        if (scsi_device_change_state(sdev, want)) return -EINVAL;
    }
    if (want == SDEV_RUNNING) {
        // Running the queues first gets requests that were already waiting on their way, instead
        // of leaving them until new I/O arrives or the rescan is over.
        blk_mq_run_hw_queues(sdev->request_queue, true);
        scsi_rescan_lun(sdev);
    }
    return (ssize_t)count;
}
SCSI_ATTR_RW(state);

static ssize_t queue_depth_show(device* dev, device_attribute*, char* buf) {
    return sprintf(buf, "%d\n", to_scsi_device(dev)->queue_depth);
}
// Base 0 takes decimal, hex or octal, and the depth must lie between 1 and the host's can_queue:
// with can_queue at 32, "0x20" is accepted and "33" is not. The ramp-up ceiling is then taken from
// queue_depth as the callback left it, not from the number written.
static ssize_t queue_depth_store(device* dev, device_attribute*, const char* buf, size_t count) {
    scsi_device* sdev = to_scsi_device(dev);
    const scsi_host_tmpl* t = sdev->host->hostt;
    if (!t->change_queue_depth) return -EINVAL;
    unsigned depth;
    if (kstrtouint(buf, 0, &depth) || depth < 1 || depth > (unsigned)sdev->host->can_queue) return -EINVAL;
    int ret = t->change_queue_depth(sdev, (int)depth);
    if (ret < 0) return ret;
    // What the user chose is the most ramp-up may raise it to.
    sdev->max_queue_depth = sdev->queue_depth;
    return (ssize_t)count;
}
SCSI_ATTR_RW(queue_depth);

static ssize_t timeout_show(device* dev, device_attribute*, char* buf) {
    // The queue keeps its timeout in ticks; the division shows whole seconds, rounded down.
    return sprintf(buf, "%u\n", to_scsi_device(dev)->request_queue->rq_timeout / HZ);
}
// Parsed as a signed number so that a negative value is recognised and refused along with zero.
static ssize_t timeout_store(device* dev, device_attribute*, const char* buf, size_t count) {
    int seconds;
    if (kstrtoint(buf, 0, &seconds) || seconds <= 0) return -EINVAL;
    blk_queue_rq_timeout(to_scsi_device(dev)->request_queue, (unsigned)seconds * HZ);
    return (ssize_t)count;
}
SCSI_ATTR_RW(timeout);

static ssize_t eh_timeout_show(device* dev, device_attribute*, char* buf) {
    return sprintf(buf, "%u\n", to_scsi_device(dev)->eh_timeout / 1000);
}
// The capability is asked for besides the file mode, so the file's owner without CAP_SYS_ADMIN
// gets -EACCES. The value is kept as seconds times 1000, not in ticks like the request timeout:
// writing 10 stores 10000.
static ssize_t eh_timeout_store(device* dev, device_attribute*, const char* buf, size_t count) {
    if (!capable(CAP_SYS_ADMIN)) return -EACCES;
    unsigned seconds;
    int err = kstrtouint(buf, 10, &seconds);
    if (err) return err;
    to_scsi_device(dev)->eh_timeout = seconds * 1000;
    return (ssize_t)count;
}
SCSI_ATTR_RW(eh_timeout);

// The text written does not matter; the write itself is the trigger, and the outcome of the rescan
// is not reported to the writer.
static ssize_t rescan_store(device* dev, device_attribute*, const char*, size_t count) {
    scsi_rescan_lun(to_scsi_device(dev));
    return (ssize_t)count;
}
SCSI_ATTR_WO(rescan);

// The file removes its own device: its active guard is given up first, or
// the removal would wait for this very write to end.
static ssize_t delete_store(device* dev, device_attribute* attr, const char*, size_t count) {
    scsi_device* sdev = to_scsi_device(dev);
    // This reference keeps the unit in memory through its own removal, when the active guard no
    // longer does. If it cannot be had, the write ends with -ENODEV before anything is touched.
    if (scsi_device_get(sdev)) return -ENODEV;
    kernfs_node* kn = sysfs_drop_active_guard(&dev->kobj, &attr->attr);
    WARN_ON_ONCE(!kn);
    // With its file taken away first, no new write can start another delete while the unit is
    // being torn down.
    device_remove_file(dev, attr);
    scsi_device_remove(sdev);
    // Given back only if it was dropped, so that the release sysfs makes at the end of the write
    // stays balanced. The unit's reference goes after that, because the put may free the device
    // the file belonged to.
    if (kn) sysfs_restore_active_guard(kn);
    scsi_device_put(sdev);
    return (ssize_t)count;
}
SCSI_ATTR_WO(delete);

SDEV_SHOW(device_busy, "%d\n", (int)scsi_device_busy(sdev));
SDEV_SHOW(modalias, "scsi:t-0x%02x\n", sdev->type);

// The helper is told of one byte less than the page, which leaves room for the newline. An
// 8-character serial number returns 9; a negative result is passed on as the error.
static ssize_t serial_show(device* dev, device_attribute*, char* buf) {
    int n = scsi_lun_serial_text(to_scsi_device(dev), buf, PAGE_SIZE - 1);
    if (n < 0) return n;
    buf[n] = '\n';
    return n + 1;
}
SCSI_ATTR_RO(serial);

static ssize_t blacklist_show(device* dev, device_attribute*, char* buf) {
    return scsi_devinfo_flags_text(to_scsi_device(dev)->sdev_bflags, buf, PAGE_SIZE);
}
SCSI_ATTR_RO(blacklist);

// Kept in ticks, shown and set in milliseconds (the same numbers at 1000 Hz).
static ssize_t queue_ramp_up_period_show(device* dev, device_attribute*, char* buf) {
    return sprintf(buf, "%u\n", jiffies_to_msecs(to_scsi_device(dev)->queue_ramp_up_period));
}
// Takes decimal only. The value is converted to whole ticks, so at 250 Hz what is read back is a
// multiple of 4 milliseconds and may differ from what was written.
static ssize_t queue_ramp_up_period_store(device* dev, device_attribute*, const char* buf, size_t count) {
    unsigned v;
    if (kstrtouint(buf, 10, &v)) return -EINVAL;
    to_scsi_device(dev)->queue_ramp_up_period = msecs_to_jiffies(v);
    return (ssize_t)count;
}
SCSI_ATTR_RW(queue_ramp_up_period);

static ssize_t iocounterbits_show(device*, device_attribute*, char* buf) { return sprintf(buf, "%d\n", 32); }
SCSI_ATTR_RO(iocounterbits);
SDEV_SHOW(cdl_supported, "%d\n", sdev->cdl_supported);

static ssize_t queue_type_show(device* dev, device_attribute*, char* buf) {
    return sprintf(buf, "%s\n", to_scsi_device(dev)->simple_tags ? "simple" : "none");
}
// A write changes nothing: simple_tags keeps its value and a log line says so. The write still
// succeeds on a unit that supports tags, whatever the text, and fails with -EINVAL on one that
// does not.
static ssize_t queue_type_store(device* dev, device_attribute*, const char*, size_t count) {
    scsi_device* sdev = to_scsi_device(dev);
    if (!sdev->tagged_supported) return -EINVAL;
    sdev_printk(KERN_INFO, sdev, "ignoring write to deprecated queue_type attribute");
    return (ssize_t)count;
}
SCSI_ATTR_RW(queue_type);

static ssize_t wwid_show(device* dev, device_attribute*, char* buf) {
    int n = scsi_lun_wwid_text(to_scsi_device(dev), buf, PAGE_SIZE);
    if (n < 0) return n;
    buf[n] = '\n';
    return n + 1;
}
SCSI_ATTR_RO(wwid);

static ssize_t cdl_enable_show(device* dev, device_attribute*, char* buf) {
    return sprintf(buf, "%d\n", to_scsi_device(dev)->cdl_enable);
}
// Text that is no boolean gives -EINVAL. Whatever non-zero value scsi_cdl_switch returns goes to
// the writer as it is, so it has to be a negative error number.
static ssize_t cdl_enable_store(device* dev, device_attribute*, const char* buf, size_t count) {
    bool v;
    if (kstrtobool(buf, &v)) return -EINVAL;
    int ret = scsi_cdl_switch(to_scsi_device(dev), v);
    return ret ? ret : (ssize_t)count;
}
SCSI_ATTR_RW(cdl_enable);

// The events user space asked to be told of, by type.
#define SDEV_EVT_ATTR(name, type)                                                                  \
    static ssize_t name##_show(device* dev, device_attribute*, char* buf) {                        \
        return sprintf(buf, "%d\n", test_bit(type, &to_scsi_device(dev)->supported_events) ? 1 : 0); \
    }                                                                                              \
    static ssize_t name##_store(device* dev, device_attribute*, const char* buf, size_t count) {   \
        unsigned v;                                                                                \
        if (kstrtouint(buf, 0, &v) || v > 1) return -EINVAL;                                       \
        if (v)                                                                                     \
            set_bit(type, &to_scsi_device(dev)->supported_events);                                 \
        else                                                                                       \
            clear_bit(type, &to_scsi_device(dev)->supported_events);                               \
        return (ssize_t)count;                                                                     \
    }                                                                                              \
    SCSI_ATTR_RW(name)
// Each line makes a read-write file for one bit of supported_events. The bits share a word, and
// set_bit and clear_bit are atomic, so writes to two event files at once do not undo each other.
// Only 0 and 1 are taken; 2 gives -EINVAL.
SDEV_EVT_ATTR(evt_media_change, SDEV_EVT_MEDIA_CHANGE);
SDEV_EVT_ATTR(evt_inquiry_change_reported, SDEV_EVT_INQUIRY_CHANGE_REPORTED);
SDEV_EVT_ATTR(evt_capacity_change_reported, SDEV_EVT_CAPACITY_CHANGE_REPORTED);
SDEV_EVT_ATTR(evt_soft_threshold_reached, SDEV_EVT_SOFT_THRESHOLD_REACHED_REPORTED);
SDEV_EVT_ATTR(evt_mode_parameter_change_reported, SDEV_EVT_MODE_PARAMETER_CHANGE_REPORTED);
SDEV_EVT_ATTR(evt_lun_change_reported, SDEV_EVT_LUN_CHANGE_REPORTED);

// The cached VPD pages and the INQUIRY data as binary files.
static long sdev_bin_copy(const u8* data, size_t len, char* buf, s64 off, size_t count) {
    // An offset at or past the end returns 0, which a reader takes as end of file. For 96 bytes of
    // data, a read of 4096 at offset 64 copies 32 bytes, and the next one at 96 returns 0.
    if (off < 0 || (u64)off >= len) return 0;
    size_t n = min<size_t>(count, len - (size_t)off);
    memcpy(buf, data + off, n);
    return (long)n;
}

// Finds a page pointer by its file name through the field's offset, so each field listed must be a
// scsi_vpd pointer. Null means either an unknown name or a page that is not cached. A caller that
// goes on to use the page must hold the RCU read lock from this call to its last access;
// sdev_bin_visible only tests the pointer.
static scsi_vpd* sdev_vpd_of(scsi_device* sdev, const char* name) {
    static const struct {
        const char* name;
        size_t offset;
    } pages[] = {
        {"vpd_pg0", offsetof(scsi_device, vpd_pg0)},   {"vpd_pg83", offsetof(scsi_device, vpd_pg83)},
        {"vpd_pg80", offsetof(scsi_device, vpd_pg80)}, {"vpd_pg89", offsetof(scsi_device, vpd_pg89)},
        {"vpd_pgb0", offsetof(scsi_device, vpd_pgb0)}, {"vpd_pgb1", offsetof(scsi_device, vpd_pgb1)},
        {"vpd_pgb2", offsetof(scsi_device, vpd_pgb2)}, {"vpd_pgb7", offsetof(scsi_device, vpd_pgb7)},
    };
    for (const auto& p : pages)
        if (!strcmp(p.name, name)) return *(scsi_vpd**)((char*)sdev + p.offset);
    return nullptr;
}

static long sdev_vpd_read(file*, kobject* kobj, const sysfs_bin_attribute* attr, char* buf, s64 off, size_t count) {
    scsi_device* sdev = to_scsi_device(container_of(kobj, device, kobj));
    // The read section covers both the lookup and the copy, so a page swapped out meanwhile stays
    // readable as long as its old copy is freed only after a grace period.
    rcu_read_lock();
    scsi_vpd* v = sdev_vpd_of(sdev, attr->attr.name);
    // The file may outlast its page; a read then gets -EINVAL rather than an empty file.
    long n = v ? sdev_bin_copy(v->data, v->len, buf, off, count) : -EINVAL;
    rcu_read_unlock();
    return n;
}

// The inquiry file is shown even when there is no data, so the missing buffer is caught here at
// read time and not by hiding the file.
static long sdev_inquiry_read(file*, kobject* kobj, const sysfs_bin_attribute*, char* buf, s64 off, size_t count) {
    scsi_device* sdev = to_scsi_device(container_of(kobj, device, kobj));
    if (!sdev->inquiry) return -EINVAL;
    return sdev_bin_copy(sdev->inquiry, sdev->inquiry_len, buf, off, count);
}

#define SDEV_VPD_ATTR(name) \
    static sysfs_bin_attribute bin_attr_##name = {{#name, 0444}, 0, nullptr, nullptr, sdev_vpd_read, nullptr, nullptr, nullptr}
// The macro uses one word for both variable and file: vpd_pg83 makes bin_attr_vpd_pg83 and a
// read-only file "vpd_pg83", the string sdev_vpd_of looks up. A new page needs a line here, an
// entry in that lookup table and one in sdev_bin_attrs.
SDEV_VPD_ATTR(vpd_pg0);
SDEV_VPD_ATTR(vpd_pg83);
SDEV_VPD_ATTR(vpd_pg80);
SDEV_VPD_ATTR(vpd_pg89);
SDEV_VPD_ATTR(vpd_pgb0);
SDEV_VPD_ATTR(vpd_pgb1);
SDEV_VPD_ATTR(vpd_pgb2);
SDEV_VPD_ATTR(vpd_pgb7);
static sysfs_bin_attribute bin_attr_inquiry = {{"inquiry", 0444}, 0, nullptr, nullptr, sdev_inquiry_read,
                                               nullptr, nullptr, nullptr};
static const sysfs_bin_attribute* const sdev_bin_attrs[] = {
    &bin_attr_vpd_pg0,  &bin_attr_vpd_pg83, &bin_attr_vpd_pg80, &bin_attr_vpd_pg89, &bin_attr_vpd_pgb0,
    &bin_attr_vpd_pgb1, &bin_attr_vpd_pgb2, &bin_attr_vpd_pgb7, &bin_attr_inquiry,  nullptr,
};

// A VPD file is there only while its page is cached.
static u16 sdev_bin_visible(kobject* kobj, const sysfs_bin_attribute* attr, int) {
    scsi_device* sdev = to_scsi_device(container_of(kobj, device, kobj));
    // Answered before the lookup, because "inquiry" is not in the table of pages and would come
    // back null, hiding the file.
    if (attr == &bin_attr_inquiry) return 0444;
    return sdev_vpd_of(sdev, attr->attr.name) ? 0444 : 0;
}

// The list is walked up to the closing null. An attribute defined above but left out here gets no
// file.
static sysfs_attribute* sdev_attrs[] = {
    &dev_attr_type.attr,        &dev_attr_scsi_level.attr,  &dev_attr_vendor.attr,     &dev_attr_model.attr,
    &dev_attr_rev.attr,         &dev_attr_device_blocked.attr, &dev_attr_state.attr,   &dev_attr_queue_depth.attr,
    &dev_attr_timeout.attr,     &dev_attr_eh_timeout.attr,  &dev_attr_iorequest_cnt.attr, &dev_attr_iodone_cnt.attr,
    &dev_attr_ioerr_cnt.attr,   &dev_attr_iotmo_cnt.attr,   &dev_attr_removable.attr,  &dev_attr_rescan.attr,
    &dev_attr_delete.attr,      &dev_attr_iocounterbits.attr, &dev_attr_queue_type.attr,
    &dev_attr_wwid.attr,        &dev_attr_cdl_supported.attr, &dev_attr_cdl_enable.attr,
    &dev_attr_device_busy.attr, &dev_attr_modalias.attr,    &dev_attr_serial.attr,     &dev_attr_blacklist.attr,
    &dev_attr_queue_ramp_up_period.attr,
    &dev_attr_evt_media_change.attr, &dev_attr_evt_inquiry_change_reported.attr,
    &dev_attr_evt_capacity_change_reported.attr, &dev_attr_evt_soft_threshold_reached.attr,
    &dev_attr_evt_mode_parameter_change_reported.attr, &dev_attr_evt_lun_change_reported.attr, nullptr,
};
// Without a way to change the depth it can only be read, and ramp-up has
// nothing to raise.
static u16 sdev_attr_visible(kobject* kobj, sysfs_attribute* attr, int) {
    scsi_device* sdev = to_scsi_device(container_of(kobj, device, kobj));
    if (!sdev->host->hostt->change_queue_depth) {
        // A mode of 0444 here overrides the attribute's own and takes the write permission away,
        // while 0 keeps the file from being created at all.
        if (attr == &dev_attr_queue_depth.attr) return 0444;
        if (attr == &dev_attr_queue_ramp_up_period.attr) return 0;
    }
    return attr->mode;
}

// The group has no name, so its files appear directly in the unit's directory. Text and binary
// attributes are each filtered by their own callback.
static const sysfs_attr_group sdev_group = {.is_visible = sdev_attr_visible,
                                            .is_bin_visible = sdev_bin_visible,
                                            .attrs = sdev_attrs,
                                            .bin_attrs = sdev_bin_attrs};
static const sysfs_attr_group* sdev_groups[] = {&sdev_group, nullptr};

// --- host attributes ---------------------------------------------------------------

#define SHOST_SHOW(name, fmt, expr)                                              \
    static ssize_t name##_show(device* dev, device_attribute*, char* buf) {      \
        scsi_host* host = dev_to_shost(dev->parent);                             \
        return sprintf(buf, fmt, expr);                                          \
    }                                                                            \
    SCSI_ATTR_RO(name)
static ssize_t use_blk_mq_show(device*, device_attribute*, char* buf) { return sprintf(buf, "1\n"); }
SCSI_ATTR_RO(use_blk_mq);
// The host attributes belong to a child of the device that leads to the host, so these handlers
// start from dev->parent, where the unit attributes convert dev itself.
SHOST_SHOW(unique_id, "%u\n", host->unique_id);
SHOST_SHOW(host_busy, "%d\n", scsi_host_busy_count(host));
SHOST_SHOW(cmd_per_lun, "%hd\n", host->cmd_per_lun);
SHOST_SHOW(can_queue, "%d\n", host->can_queue);
SHOST_SHOW(sg_tablesize, "%hu\n", host->sg_tablesize);
SHOST_SHOW(sg_prot_tablesize, "%hu\n", host->sg_prot_tablesize);
SHOST_SHOW(proc_name, "%s\n", host->hostt->proc_name ? host->hostt->proc_name : "");
SHOST_SHOW(prot_capabilities, "%u\n", host->prot_capabilities);
SHOST_SHOW(prot_guard_type, "%hd\n", (short)host->prot_guard_type);
SHOST_SHOW(nr_hw_queues, "%d\n", host->nr_hw_queues);

// Indexed by the host state's value, in the order of its enum. Slot 0 is only a filler: showing
// refuses state 0 with -EINVAL, and storing starts its search at 1.
static const char* const shost_state_names[] = {"",        "created",  "running",         "cancel",
                                                "deleted", "recovery", "cancel/recovery", "deleted/recovery"};
static ssize_t state_host_show(device* dev, device_attribute*, char* buf) {
    scsi_host* host = dev_to_shost(dev->parent);
    if ((unsigned)host->shost_state >= ARRAY_SIZE(shost_state_names) || !host->shost_state) return -EINVAL;
    return sprintf(buf, "%s\n", shost_state_names[host->shost_state]);
}
static ssize_t state_host_store(device* dev, device_attribute*, const char* buf, size_t count) {
    scsi_host* host = dev_to_shost(dev->parent);
    for (unsigned i = 1; i < ARRAY_SIZE(shost_state_names); ++i) {
        size_t n = strlen(shost_state_names[i]);
        // The newline must follow the name at once, which keeps names that begin alike apart: for
        // "cancel/recovery\n", entry 3 ("cancel") finds a slash at buf[6] and the search goes on
        // to entry 6.
        if (count <= n || memcmp(buf, shost_state_names[i], n) || buf[n] != '\n') continue;
        // The lock is held across the change and released on return. A change the host's state
        // machine refuses is reported as -EINVAL, the same as an unknown name.
        spinlock_irqsave_guard g(host->host_lock);
        return scsi_host_change_state(host, (scsi_host_state)i) ? -EINVAL : (ssize_t)count;
    }
    return -EINVAL;
}
// Written out by hand because the file is called "state" while state_show and dev_attr_state
// already belong to the logical unit.
static device_attribute dev_attr_host_state = {{"state", 0644}, state_host_show, state_host_store};

// "Initiator", "Target" or both, from the mode bits.
static ssize_t mode_text(char* buf, unsigned mode) {
    // n counts the characters so far and also decides on the comma. Mode 3 gives "Initiator,
    // Target" and a newline, 18 in all. With neither bit set only the newline is left, so both
    // callers deal with mode 0 themselves.
    int n = 0;
    if (mode & 1) n += sprintf(buf, "Initiator");
    if (mode & 2) n += sprintf(buf + n, "%sTarget", n ? ", " : "");
    return n + sprintf(buf + n, "\n");
}
static ssize_t supported_mode_show(device* dev, device_attribute*, char* buf) {
    // A host template that leaves the mode at 0 counts as an initiator. The active mode below has
    // no such default and reads "unknown".
    unsigned mode = dev_to_shost(dev->parent)->hostt->supported_mode;
    return mode_text(buf, mode ? mode : 1);
}
SCSI_ATTR_RO(supported_mode);
static ssize_t active_mode_show(device* dev, device_attribute*, char* buf) {
    unsigned mode = dev_to_shost(dev->parent)->active_mode;
    return mode ? mode_text(buf, mode) : sprintf(buf, "unknown\n");
}
SCSI_ATTR_RO(active_mode);

// A scan field: "-" for all, else a number in any base filling the field.
static bool scan_field(const char* text, u64 wildcard, u64* v) {
    // The caller picks the wildcard as all ones in the field's own width: 32 bits for channel and
    // id, 64 for the logical unit.
    if (!strcmp(text, "-")) {
        *v = wildcard;
        return true;
    }
    unsigned long long n;
    if (kstrtoull(text, 0, &n)) return false;
    *v = n;
    return true;
}
static ssize_t scan_store(device* dev, device_attribute*, const char* buf, size_t count) {
    scsi_host* host = dev_to_shost(dev->parent);
    // The longest field taken is 16 characters, which with its null just fills 17 bytes.
    char c[3][17];
    char extra;
    // The blank before %c swallows the newline, so the fourth conversion succeeds only if more
    // text follows. "0 1 -\n" converts 3 and is accepted, "0 1" converts 2 and "0 1 - 5" converts
    // 4, and both are refused.
    if (sscanf(buf, "%10s %10s %16s %c", c[0], c[1], c[2], &extra) != 3) return -EINVAL;
    u64 channel, id, lun;
    // Channel and id are parsed as 64 bits and compared before they are cut down: 4294967296 is
    // refused here, where the cast alone would have made it 0.
    if (!scan_field(c[0], ~0u, &channel) || !scan_field(c[1], ~0u, &id) || !scan_field(c[2], ~0ull, &lun) ||
        channel > ~0u || id > ~0u)
        return -EINVAL;
    int ret;
    // A transport with its own user_scan takes the whole request; the general scan is only the
    // fallback. The host must have a transport template by now, since the pointer is followed
    // untested.
    if (host->transportt->user_scan)
        ret = host->transportt->user_scan(host, (unsigned)channel, (unsigned)id, lun);
    else
        ret = scsi_scan_selected(host, (unsigned)channel, (unsigned)id, lun, SCSI_SCAN_MANUAL);
    return ret ? ret : (ssize_t)count;
}
SCSI_ATTR_WO(scan);

static ssize_t host_reset_store(device* dev, device_attribute*, const char* buf, size_t count) {
    scsi_host* host = dev_to_shost(dev->parent);
    // One trailing newline is optional, so "adapter" and "adapter\n" both leave n = 7. Testing
    // count first keeps an empty write from reading before the buffer.
    size_t n = count && buf[count - 1] == '\n' ? count - 1 : count;
    int type;
    if (n == 7 && !memcmp(buf, "adapter", 7))
        type = SCSI_ADAPTER_RESET;
    else if (n == 8 && !memcmp(buf, "firmware", 8))
        type = SCSI_FIRMWARE_RESET;
    else
        return -EINVAL;
    // Checked after the text, so an unknown word gives -EINVAL even on a host that cannot be
    // reset.
    if (!host->hostt->host_reset) return -EOPNOTSUPP;
    int err = host->hostt->host_reset(host, type);
    return err ? err : (ssize_t)count;
}
SCSI_ATTR_WO(host_reset);

static ssize_t eh_deadline_show(device* dev, device_attribute*, char* buf) {
    scsi_host* host = dev_to_shost(dev->parent);
    // The value -1 stands for no deadline and is told apart from 0, which is a deadline of zero
    // seconds. Other values are kept in milliseconds and shown in seconds.
    if (host->eh_deadline == -1) return sprintf(buf, "off");
    return sprintf(buf, "%u\n", (unsigned)host->eh_deadline / 1000);
}
static ssize_t eh_deadline_store(device* dev, device_attribute*, const char* buf, size_t count) {
    scsi_host* host = dev_to_shost(dev->parent);
    // Only the error handler of this layer keeps the deadline.
    if (host->transportt->eh_strategy_handler || !host->hostt->eh_host_reset_handler) return -EINVAL;
    int deadline = -1;
    if (strncmp(buf, "off", 3)) {
        // 2147483 seconds make 2147483000 milliseconds, which still fits an int; 2147484 would not
        // and is stored as 0x7fffffff.
        unsigned seconds;
        int err = kstrtouint(buf, 10, &seconds);
        if (err) return err;
        // More than fits in milliseconds is the most there is.
        deadline = seconds > 2147483u ? 0x7fffffff : (int)(seconds * 1000);
    }
    // The recovery test and the store happen under one hold of the lock, so the deadline does not
    // change under a recovery already running; the writer gets -EBUSY instead.
    spinlock_irqsave_guard g(host->host_lock);
    if (scsi_host_recovering(host)) return -EBUSY;
    host->eh_deadline = deadline;
    return (ssize_t)count;
}
SCSI_ATTR_RW(eh_deadline);

static sysfs_attribute* shost_attrs[] = {
    &dev_attr_use_blk_mq.attr,         &dev_attr_unique_id.attr,         &dev_attr_host_busy.attr,
    &dev_attr_cmd_per_lun.attr,        &dev_attr_can_queue.attr,         &dev_attr_sg_tablesize.attr,
    &dev_attr_sg_prot_tablesize.attr,  &dev_attr_proc_name.attr,         &dev_attr_scan.attr,
    &dev_attr_host_state.attr,         &dev_attr_supported_mode.attr,    &dev_attr_active_mode.attr,
    &dev_attr_prot_capabilities.attr,  &dev_attr_prot_guard_type.attr,   &dev_attr_host_reset.attr,
    &dev_attr_eh_deadline.attr,        &dev_attr_nr_hw_queues.attr,      nullptr,
};
static const sysfs_attr_group shost_group = {.attrs = shost_attrs};
const sysfs_attr_group* scsi_shost_groups[] = {&shost_group, nullptr};

// Targets, units and upper-level drivers all point here through their bus field, so a callback
// must be ready for a device that is not a logical unit.
bus_type scsi_bus = {
    .name = "scsi",
    .match = scsi_bus_match,
    .uevent = scsi_bus_uevent,
    .probe = scsi_bus_probe,
    .remove = scsi_bus_remove,
    .shutdown = scsi_bus_shutdown,
};

// The class device lives inside the SCSI device, which its parent keeps.
static void sdev_class_release(device*) {}
static device_class sdev_class = {.name = "scsi_device", .dev_release = sdev_class_release};

// Expects the target and the unit to have been initialised by the two functions below. On success
// both unit devices are added; on failure what was added for the unit is taken out again, while a
// target added here stays.
int scsi_device_make_visible(scsi_device* sdev) {
    if (scsi_device_is_pseudo(sdev)) {
        WARN_ONCE(1, "the reserved-command device is never made visible\n");
        return -EINVAL;
    }
    scsi_target* t = sdev->sdev_target;
    // Units of one target share it, so only the first to get here adds it, and STARGET_RUNNING
    // tells the others. If the add fails the state stays STARGET_CREATED, and the next unit tries
    // again.
    if (t->state == STARGET_CREATED) {
        int err = device_add(&t->dev);
        if (err) {
            dev_err(&t->dev, "target device_add failed, error %d\n", err);
            return err;
        }
        t->state = STARGET_RUNNING;
        device_enable_async_suspend(&t->dev);
    }
    {
        mutex_guard m(&sdev->state_mutex);
        // The unit must be running before device_add, because adding it can bind an upper-level
        // driver at once, and that driver's probe may send commands to it.
        if (scsi_device_change_state(sdev, SDEV_RUNNING)) return -ENXIO;
    }
    device_enable_async_suspend(&sdev->sdev_gendev);
    int err = device_add(&sdev->sdev_gendev);
    if (err) {
        sdev_printk(KERN_INFO, sdev, "failed to add device: %d\n", err);
        return err;
    }
    // Parent and class are set before the add, which uses them to place the device. It can carry
    // the same name as the unit because the two live in different directories.
    sdev->sdev_dev.parent = &sdev->sdev_gendev;
    sdev->sdev_dev.dev_class = &sdev_class;
    dev_set_name(&sdev->sdev_dev, "%s", dev_name(&sdev->sdev_gendev));
    device_enable_async_suspend(&sdev->sdev_dev);
    err = device_add(&sdev->sdev_dev);
    if (err) {
        sdev_printk(KERN_INFO, sdev, "failed to add class device: %d\n", err);
        put_device(&sdev->sdev_dev);  // a failed add leaves the caller's reference
        device_del(&sdev->sdev_gendev);
        return err;
    }
    // Set last, so the flag says that both the bus device and the class device are in place.
    sdev->is_visible = 1;
    return 0;
}

// Only prepares the two devices; nothing shows in sysfs until scsi_device_make_visible. Host,
// channel, id and lun must be set beforehand because they form the name: host 2, channel 0, id 1,
// lun 0 gives "2:0:1:0". The reference taken on the parent has to be dropped when the unit is
// freed.
void scsi_device_sysfs_init(scsi_device* sdev, device* parent) {
    device_initialize(&sdev->sdev_gendev);
    sdev->sdev_gendev.bus = &scsi_bus;
    sdev->sdev_gendev.type = &scsi_dev_kind;
    sdev->sdev_gendev.parent = get_device(parent);
    sdev->sdev_gendev.groups = sdev_groups;
    if (scsi_scan_is_async()) device_enable_async_suspend(&sdev->sdev_gendev);
    dev_set_name(&sdev->sdev_gendev, "%u:%u:%u:%llu", sdev->host->host_no, sdev->channel, sdev->id,
                 (unsigned long long)sdev->lun);
    // Initialised here although it is added much later, so that it has a valid reference count
    // even if the unit is never made visible.
    device_initialize(&sdev->sdev_dev);
}

// The reference taken on the parent is the one the target's release gives back, so from here on a
// target is let go with put_device and not with a bare kfree. Channel and id must be set already;
// on host 2 they make a name like "target2:0:1".
void scsi_target_init_device(scsi_target* t, device* parent) {
    device_initialize(&t->dev);
    t->dev.parent = get_device(parent);
    t->dev.bus = &scsi_bus;
    t->dev.type = &scsi_target_kind;
    if (scsi_scan_is_async()) device_enable_async_suspend(&t->dev);
    dev_set_name(&t->dev, "target%u:%u:%u", dev_to_shost(parent)->host_no, t->channel, t->id);
}

// The bus must be set before registering, which may probe units already present, so the driver has
// to be ready for use when this is called.
int __scsi_register_driver(scsi_uld_driver* drv) {
    drv->gendrv.bus = &scsi_bus;
    return driver_register(&drv->gendrv);
}

void scsi_unregister_driver(scsi_uld_driver* drv) { driver_unregister(&drv->gendrv); }

// Registers both or neither: if the class fails, the bus is taken back before the error is
// returned.
int scsi_bus_and_class_register() {
    int err = bus_register(&scsi_bus);
    if (err) return err;
    err = class_register(&sdev_class);
    if (err) bus_unregister(&scsi_bus);
    return err;
}

// Ties the watcher to the class of the units' sdev_dev, so it hears of those class devices and not
// of the bus devices.
int scsi_register_interface(class_watcher* iface) {
    iface->cls = &sdev_class;
    return class_watcher_add(iface);
}

// The transport classes' views of the host's bus device: set up, added and
// configured.  A view that cannot be added leaves the host usable.
int scsi_host_transport_attach(scsi_host* host) {
    device* dev = &host->shost_gendev;
    transport_prepare_device(dev);
    transport_publish_device(dev);
    transport_run_configure(dev);
    return 0;
}

static int scsi_bus_init() {
    int err = scsi_bus_and_class_register();
    if (err) return err;
    return scsi_proc_init();
}
// This level runs before the ordinary device initcalls, so the bus exists by the time drivers
// started from those register on it.
subsys_initcall(scsi_bus_init);
