// The HID core: devices on the bus "hid", driver binding, the transport
// calls, connecting the listeners, the incoming-report path with decoding
// and dispatch by priority, and batteries as power supplies.
#include <orvex/bug.h>
#include <orvex/devres.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/hid.h>
#include <orvex/init.h>
#include <orvex/jiffies.h>
#include <orvex/kobject.h>
#include <orvex/power_supply.h>
#include <orvex/printk.h>
#include <orvex/ratelimit.h>
#include <orvex/slab.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>
#include <orvex/sysfs.h>
#include <orvex/timekeeping.h>

namespace {

// The serial that ends each device name. hid_add_device takes it with atomic_inc_return, so the
// first device gets 1 and devices added at the same time still get different names.
atomic_t hid_next_id = ATOMIC_INIT(0);

// The largest report, id byte included, that may pass to or from this device: the transport's own
// limit when it sets a nonzero one, otherwise HID_MAX_BUFFER_SIZE.
unsigned max_bytes(const hid_dev* d) {
    return d->transport && d->transport->max_report_bytes ? d->transport->max_report_bytes : HID_MAX_BUFFER_SIZE;
}

// All four parts must agree, and each has its own wildcard. An entry with a fixed bus, vendor and
// product but HID_GROUP_ANY matches the device whatever hid_choose_group decided.
bool id_matches(const hid_id_entry* id, const hid_dev* d) {
    return (id->bus == HID_BUS_ANY || id->bus == d->bus) && (id->group == HID_GROUP_ANY || id->group == d->group) &&
           (id->vendor == HID_ANY_ID || id->vendor == d->vendor) &&
           (id->product == HID_ANY_ID || id->product == d->product);
}

// An id added at run time through new_id. It hangs on the driver's dyn_list under dyn_lock and is
// freed when the driver unregisters.
struct hid_dynid {
    list_head list;
    hid_id_entry id;
};

hid_drv* to_hid_drv(const dev_driver* drv) { return container_of(const_cast<dev_driver*>(drv), hid_drv, driver); }

// --- attributes ----------------------------------------------------------------------------------

ssize_t modalias_show(device* dev, device_attribute*, char* buf) {
    hid_dev* d = to_hid_dev(dev);
    // The same form as MODALIAS in hid_uevent, and the two must stay alike. Bus 3, group 1, vendor
    // 0x1234 and product 0x5678 give hid:b0003g0001v00001234p00005678.
    return sysfs_emit(buf, "hid:b%04Xg%04Xv%08Xp%08X\n", d->bus, d->group, d->vendor, d->product);
}
device_attribute dev_attr_modalias = {{"modalias", 0444}, modalias_show, nullptr};

ssize_t country_show(device* dev, device_attribute*, char* buf) {
    return sysfs_emit(buf, "%02x\n", to_hid_dev(dev)->country & 0xff);
}
// Not part of hid_dev_attrs: hid_connect_listeners creates this file and hid_disconnect_listeners
// removes it, so it comes and goes with the listeners.
device_attribute dev_attr_country = {{"country", 0444}, country_show, nullptr};

// The attribute is declared with the maximum descriptor size, so the real end is enforced here.
// With a 100-byte descriptor, a read of 64 bytes at offset 90 yields 10, and a read at offset 100
// yields 0, which is end of file.
long report_descriptor_read(file*, kobject* kobj, const sysfs_bin_attribute*, char* buf, s64 off, size_t count) {
    hid_dev* d = to_hid_dev(container_of(kobj, device, kobj));
    if (off >= (s64)d->descriptor_size) return 0;
    if (off + (s64)count > (s64)d->descriptor_size) count = d->descriptor_size - (size_t)off;
    memcpy(buf, d->descriptor + off, count);
    return (long)count;
}
sysfs_bin_attribute bin_attr_report_descriptor = {{"report_descriptor", 0444}, HID_MAX_DESCRIPTOR_SIZE, nullptr,
                                                  nullptr, report_descriptor_read, nullptr, nullptr, nullptr};
sysfs_attribute* hid_dev_attrs[] = {&dev_attr_modalias.attr, nullptr};
const sysfs_bin_attribute* const hid_dev_bin_attrs[] = {&bin_attr_report_descriptor, nullptr};
sysfs_attr_group hid_dev_group = {nullptr, nullptr, nullptr, nullptr, hid_dev_attrs, hid_dev_bin_attrs};
const sysfs_attr_group* hid_dev_groups[] = {&hid_dev_group, nullptr};

// --- the bus ---------------------------------------------------------------------------------------

int hid_uevent(const device* dev, uevent_env* env) {
    // The cast takes away const just for container_of; the device is not written here.
    const hid_dev* d = container_of(const_cast<device*>(dev), hid_dev, dev);
    if (add_uevent_var(env, "HID_ID=%04X:%08X:%08X", d->bus, d->vendor, d->product) ||
        add_uevent_var(env, "HID_NAME=%s", d->name) || add_uevent_var(env, "HID_PHYS=%s", d->phys) ||
        add_uevent_var(env, "HID_UNIQ=%s", d->uniq) ||
        add_uevent_var(env, "MODALIAS=hid:b%04Xg%04Xv%08Xp%08X", d->bus, d->group, d->vendor, d->product))
        return -ENOMEM;
    // A version of 0 counts as unknown, and the variable is then left out of the event.
    if (d->firmware_version &&
        add_uevent_var(env, "HID_FIRMWARE_VERSION=0x%04llX", (unsigned long long)d->firmware_version))
        return -ENOMEM;
    return 0;
}

// Looks at the ids alone. A driver's own match callback is asked later, in hid_device_probe, which
// turns a refusal into -ENODEV.
int hid_bus_match(device* dev, const dev_driver* drv) {
    return hid_find_id(to_hid_dev(dev), to_hid_drv(drv)) != nullptr;
}

// Binds a driver while holding input_gate, so hid_input_report_sized answers -EBUSY and no report
// reaches a half-probed driver. A device that already has a driver is left as it is and reported
// as success.
int hid_device_probe(device* dev) {
    hid_dev* d = to_hid_dev(dev);
    hid_drv* drv = to_hid_drv(dev->driver);
    if (down_interruptible(&d->input_gate)) return -EINTR;
    d->io_released = false;
    // Once a probe has run, reprobe_if_declined may ask for a rebind of this device again.
    d->status &= ~HID_STAT_REPROBED;
    int ret = 0;
    if (d->driver) goto out;
    // A size of 0 means the descriptor for probing has to be set up afresh from the raw one. The
    // group is chosen again just when that replaces a different descriptor, since the old group
    // was derived from the old bytes.
    if (!d->probe_descriptor_size) {
        u8* previous = d->probe_descriptor ? d->probe_descriptor : d->raw_descriptor;
        if (d->probe_descriptor && d->probe_descriptor != d->raw_descriptor) kfree(d->probe_descriptor);
        d->probe_descriptor_size = d->raw_descriptor_size;
        d->probe_descriptor = d->raw_descriptor;
        if (d->probe_descriptor != previous) {
            d->group = 0;
            hid_choose_group(d);
        }
    }
    {
        const hid_id_entry* id = hid_find_id(d, drv);
        if (!id) {
            ret = -ENODEV;
            goto out;
        }
        // Without a match callback the driver counts as a special one, so it is refused when
        // special drivers are ignored globally or by this device's quirk.
        bool ok = drv->match ? drv->match(d, hid_ignore_special_drivers)
                             : (!hid_ignore_special_drivers && !(d->quirks & HID_QUIRK_IGNORE_SPECIAL_DRIVER));
        if (!ok) {
            ret = -ENODEV;
            goto out;
        }
        // Collects the managed resources the driver acquires from here on, so that a failed probe
        // or a later removal releases exactly those and leaves older ones of the device alone.
        d->devres_group = devres_open_group(&d->dev, nullptr, GFP_KERNEL);
        if (!d->devres_group) {
            ret = -ENOMEM;
            goto out;
        }
        // Computed afresh for each probe, so quirk bits a previous driver set on the device do not
        // carry over.
        d->quirks = hid_quirks_for(d);
        // Set before the probe callback because the calls made from it depend on it:
        // hid_connect_listeners looks at the driver's on_raw_report, and the input path refuses
        // reports while there is no driver.
        d->driver = drv;
        if (drv->probe) {
            ret = drv->probe(d, id);
        } else {
            // A driver without a probe callback gets the standard sequence. The report must be
            // parsed before the start, because connecting the listeners walks the parsed fields.
            ret = hid_open_report(d);
            if (!ret) ret = hid_hw_start(d, HID_CONNECT_DEFAULT);
        }
        if (ret) {
            // Undoes the binding. Clearing driver last makes the device look unbound, so another
            // driver can be tried on it.
            devres_release_group(&d->dev, d->devres_group);
            hid_free_report_model(d);
            d->driver = nullptr;
        }
    }
out:
    // If io_released was set during the probe, the gate has already been given back. A second up
    // would raise its count to 2 and let two holders in at once.
    if (!d->io_released) up(&d->input_gate);
    return ret;
}

// Takes the gate with a plain down, unlike the probe, because removal has no way to report an
// interrupted wait. Reports arriving meanwhile get -EBUSY.
void hid_device_remove(device* dev) {
    hid_dev* d = to_hid_dev(dev);
    down(&d->input_gate);
    d->io_released = false;
    if (d->driver) {
        if (d->driver->remove) d->driver->remove(d);
        else hid_hw_stop(d);
        // Released after the remove callback or hid_hw_stop, which may still use the driver's
        // managed memory.
        devres_release_group(&d->dev, d->devres_group);
        hid_free_report_model(d);
        d->driver = nullptr;
    }
    if (!d->io_released) up(&d->input_gate);
}

// Drops one reference, and the last one frees the device. hid_allocate_device sets the count to 1,
// so without further holders the first release frees it; a count already at 0 is warned about and
// nothing is freed.
void hid_device_release(device* dev) {
    hid_dev* d = to_hid_dev(dev);
    if (atomic_read(&d->ref) <= 0) {
        WARN_ONCE(1, "refcount_t: underflow; use-after-free.\n");
        return;
    }
    if (atomic_dec_return(&d->ref) != 0) return;
    hid_free_report_model(d);
    // Both pointers may name the same buffer, which must be freed once. After hid_destroy_device
    // both are null and the frees do nothing.
    if (d->probe_descriptor != d->raw_descriptor) kfree(d->probe_descriptor);
    kfree(d->raw_descriptor);
    kfree(d);
}

}  // namespace

bus_type hid_bus_type = {
    .name = "hid",
    .dev_groups = hid_dev_groups,
    .match = hid_bus_match,
    .uevent = hid_uevent,
    .probe = hid_device_probe,
    .remove = hid_device_remove,
};

// Ids added at run time are tried before the driver's own table, so a new_id entry can override
// the driver_data of a built-in one. The table ends at the first entry whose bus is 0.
const hid_id_entry* hid_find_id(hid_dev* d, hid_drv* drv) {
    {
        spinlock_guard g(&drv->dyn_lock);
        hid_dynid* dyn;
        list_for_each_entry(dyn, &drv->dyn_list, list)
            if (id_matches(&dyn->id, d)) return &dyn->id;
    }
    for (const hid_id_entry* id = drv->ids; id && id->bus; ++id)
        if (id_matches(id, d)) return id;
    return nullptr;
}

// Returns an ERR_PTR on failure, not null, so callers must test with IS_ERR. Once
// device_initialize has run, the device is given up through put_device, as hid_destroy_device
// does, and not by a direct kfree.
hid_dev* hid_allocate_device() {
    auto* d = (hid_dev*)kzalloc(sizeof(hid_dev), GFP_KERNEL);
    if (!d) return (hid_dev*)ERR_PTR(-ENOMEM);
    device_initialize(&d->dev);
    d->dev.release = hid_device_release;
    d->dev.bus = &hid_bus_type;
    for (auto& dir : d->report_dirs) INIT_LIST_HEAD(&dir.report_list);
    hid_free_report_model(d);
    init_waitqueue_head(&d->debug_wait);
    // A count of 1 makes the semaphore a lock that starts out free. Probe, removal and incoming
    // reports all take it.
    sema_init(&d->input_gate, 1);
    mutex_init(&d->open_lock);
    atomic_set(&d->ref, 1);
    INIT_LIST_HEAD(&d->batteries);
    INIT_LIST_HEAD(&d->inputs);
    return d;
}

// Publishes an allocated device. The transport must be set beforehand and offer raw_request, and
// its parse must leave a raw descriptor behind; success without a descriptor becomes -ENODEV.
int hid_add_device(hid_dev* d) {
    if (d->status & HID_STAT_ADDED) {
        WARN_ONCE(1, "hid device added twice\n");
        return -EBUSY;
    }
    // Quirks come first, so that they are already in place when hid_ignore decides about the
    // device.
    d->quirks = hid_quirks_for(d);
    if (hid_ignore(d)) return -ENODEV;
    if (!d->transport->raw_request) {
        dev_err(&d->dev, "transport driver missing .raw_request()\n");
        return -EINVAL;
    }
    int ret = d->transport->parse(d);
    if (ret) return ret;
    if (!d->raw_descriptor) return -ENODEV;
    // Has to precede device_add, because matching against drivers compares the group.
    hid_choose_group(d);
    d->id = (unsigned)atomic_inc_return(&hid_next_id);
    // Bus 3, vendor 0x1234, product 0x5678 and id 1 give 0003:1234:5678.0001.
    dev_set_name(&d->dev, "%04X:%04X:%04X.%04X", d->bus, d->vendor, d->product, d->id);
    ret = device_add(&d->dev);
    if (!ret) d->status |= HID_STAT_ADDED;
    return ret;
}

// Takes the device off the bus if it was added, then drops the caller's reference, so it also
// serves a device whose hid_add_device failed. The caller must not use the pointer afterwards.
void hid_destroy_device(hid_dev* d) {
    if (d->status & HID_STAT_ADDED) {
        // Comes before the descriptors are freed, because it unbinds the driver and removes the
        // sysfs files first.
        device_del(&d->dev);
        d->status &= ~HID_STAT_ADDED;
    }
    if (d->probe_descriptor != d->raw_descriptor) kfree(d->probe_descriptor);
    // The pointers are cleared because others may still hold the device: hid_device_release runs
    // later and would free them again.
    d->probe_descriptor = nullptr;
    kfree(d->raw_descriptor);
    d->raw_descriptor = nullptr;
    d->raw_descriptor_size = 0;
    d->probe_descriptor_size = 0;
    put_device(&d->dev);
}

// --- drivers -----------------------------------------------------------------------------------------

namespace {
// Takes hexadecimal bus, vendor and product and an optional driver_data. "3 1234 5678" adds an id
// with data 0, while "3 1234" is refused with -EINVAL.
ssize_t new_id_store(dev_driver* ddrv, const char* buf, size_t count) {
    hid_drv* drv = to_hid_drv(ddrv);
    unsigned bus, vendor, product;
    unsigned long data = 0;
    if (sscanf(buf, "%x %x %x %lx", &bus, &vendor, &product, &data) < 3) return -EINVAL;
    auto* dyn = (hid_dynid*)kzalloc(sizeof(hid_dynid), GFP_KERNEL);
    if (!dyn) return -ENOMEM;
    dyn->id.bus = (u16)bus;
    dyn->id.group = HID_GROUP_ANY;
    dyn->id.vendor = vendor;
    dyn->id.product = product;
    dyn->id.driver_data = data;
    {
        spinlock_guard g(&drv->dyn_lock);
        list_add_tail(&dyn->list, &drv->dyn_list);
    }
    // Offers the devices already present to the driver. The new id stays on the list even when
    // this fails.
    int ret = driver_attach(&drv->driver);
    return ret ? ret : (ssize_t)count;
}
driver_attr_record driver_attr_new_id = {{"new_id", 0200}, nullptr, new_id_store};
sysfs_attribute* hid_drv_attrs[] = {&driver_attr_new_id.attr, nullptr};
sysfs_attr_group hid_drv_group = {nullptr, nullptr, nullptr, nullptr, hid_drv_attrs, nullptr};
const sysfs_attr_group* hid_drv_groups[] = {&hid_drv_group, nullptr};

// Rebinds a device whose driver now declines it, which gives other drivers a chance. The callback
// returns 0 in every case so that the walk goes on to the next device.
int reprobe_if_declined(device* dev, void* data) {
    hid_dev* d = to_hid_dev(dev);
    hid_drv* drv = (hid_drv*)data;
    if (d->driver != drv || !drv->match || drv->match(d, hid_ignore_special_drivers)) return 0;
    if (!(d->status & HID_STAT_REPROBED)) {
        // Marked before the rebind, so a second walk does not request another one until a probe
        // has cleared the mark.
        d->status |= HID_STAT_REPROBED;
        device_rebind_driver(dev);
    }
    return 0;
}

// Drivers without a match callback are skipped: they have no answer that could have changed.
int recheck_driver(dev_driver* ddrv, void*) {
    hid_drv* drv = to_hid_drv(ddrv);
    if (drv->match) bus_walk_devices(&hid_bus_type, nullptr, drv, reprobe_if_declined);
    return 0;
}
}  // namespace

int __hid_register_driver(hid_drv* drv, const char* owner, const char* module_name) {
    (void)owner;
    drv->driver.name = drv->name;
    drv->driver.bus = &hid_bus_type;
    drv->driver.mod_name = module_name;
    drv->driver.groups = hid_drv_groups;
    // List and lock must be ready before driver_register, which can match devices at once and so
    // reach hid_find_id.
    INIT_LIST_HEAD(&drv->dyn_list);
    spin_lock_init(&drv->dyn_lock);
    int ret = driver_register(&drv->driver);
    if (ret) return ret;
    // The new driver may change what the match callbacks of drivers already bound answer, so each
    // of them is asked again about its devices.
    bus_walk_drivers(&hid_bus_type, nullptr, nullptr, recheck_driver);
    return 0;
}

void hid_unregister_driver(hid_drv* drv) {
    // Comes first, so that no new_id write or match is using the list when its entries are freed.
    driver_unregister(&drv->driver);
    spinlock_guard g(&drv->dyn_lock);
    while (!list_empty(&drv->dyn_list)) {
        hid_dynid* dyn = list_first_entry(&drv->dyn_list, hid_dynid, list);
        list_del(&dyn->list);
        kfree(dyn);
    }
    bus_reprobe_all(&hid_bus_type);
}

// --- transport control ---------------------------------------------------------------------------------

int hid_hw_start(hid_dev* d, unsigned mask) {
    int ret = d->transport->start(d);
    if (ret) return ret;
    if (mask) {
        ret = hid_connect_listeners(d, mask);
        if (ret) d->transport->stop(d);
    }
    return ret;
}

// The listeners go first, while the transport they may still call is running.
void hid_hw_stop(hid_dev* d) {
    hid_disconnect_listeners(d);
    d->transport->stop(d);
}

int hid_hw_open(hid_dev* d) {
    int ret = mutex_lock_killable(&d->open_lock);
    if (ret) return ret;
    // Opens are counted, and the transport is opened on the step from 0 to 1. If that fails the
    // count goes back to 0, so the next caller tries again.
    if (!d->open_count++) {
        ret = d->transport->open(d);
        if (ret) d->open_count--;
        if (d->driver && d->driver->on_open) d->driver->on_open(d);
    }
    mutex_unlock(&d->open_lock);
    return ret;
}

// Must pair with a successful hid_hw_open. Of three openers, the third to close brings the count
// to 0 and closes the transport.
void hid_hw_close(hid_dev* d) {
    mutex_lock(&d->open_lock);
    if (!--d->open_count) {
        d->transport->close(d);
        if (d->driver && d->driver->on_close) d->driver->on_close(d);
    }
    mutex_unlock(&d->open_lock);
}

// The buffer must hold between 1 byte and the device's maximum. A length of 0 or a null buffer is
// refused before the transport sees it.
int hid_hw_raw_request(hid_dev* d, unsigned char reportnum, u8* buf, size_t len, unsigned char rtype, int reqtype) {
    if (len < 1 || len > max_bytes(d) || !buf) return -EINVAL;
    return d->transport->raw_request(d, reportnum, buf, len, rtype, reqtype);
}

int hid_hw_output_report(hid_dev* d, u8* buf, size_t len) {
    if (len < 1 || len > max_bytes(d) || !buf) return -EINVAL;
    // output_report is optional for a transport, unlike raw_request, which hid_add_device insists
    // on.
    if (!d->transport->output_report) return -ENOSYS;
    return d->transport->output_report(d, buf, len);
}

// Transports with their own request handle it themselves. For the others the request is carried
// out here through raw_request, and as nothing is returned, a failed allocation or transfer goes
// unreported.
void hid_hw_request(hid_dev* d, hid_report_rec* report, int reqtype) {
    if (d->transport->request) {
        d->transport->request(d, report, reqtype);
        return;
    }
    u8* buf = hid_alloc_report_buf(report, GFP_KERNEL);
    if (!buf) return;
    // Unnumbered reports go with a leading report id 0.
    unsigned len = (report->size + 7) / 8 + 1;
    // An unnumbered report is built one byte further in, which leaves buf[0] for the id. A 20-bit
    // report takes 3 data bytes, so len is 4.
    if (reqtype == HID_REQ_SET_REPORT) hid_build_output_report(report, report->id ? buf : buf + 1);
    int ret = hid_hw_raw_request(d, (unsigned char)report->id, buf, len, (unsigned char)report->type, reqtype);
    // The answer takes the same way as a report the device sends by itself, so it is dropped when
    // input_gate is held or no driver is bound.
    if (ret >= 0 && reqtype == HID_REQ_GET_REPORT) hid_input_report(d, report->type, buf, (unsigned)ret, 0);
    kfree(buf);
}

// Tells whether two devices share the part of phys before the last separator. With '/',
// "port1/input0" and "port1/input1" compare equal on "port1". A path without the separator, or
// with nothing before it, never matches.
bool hid_compare_device_paths(hid_dev* a, hid_dev* b, char separator) {
    const char* pa = strrchr(a->phys, separator);
    const char* pb = strrchr(b->phys, separator);
    if (!pa || !pb) return false;
    size_t n = (size_t)(pa - a->phys);
    return n && n == (size_t)(pb - b->phys) && strncmp(a->phys, b->phys, n) == 0;
}

int hid_any_key_down(hid_dev* d) {
    if (!(d->listeners & HID_CLAIMED_INPUT)) return 0;
    hid_input_rec* hi;
    // Tests the key bitmap a whole word at a time, so any nonzero word means that some key is
    // held.
    list_for_each_entry(hi, &d->inputs, list)
        for (unsigned i = 0; i < INPUT_WORDS(KEY_CNT); i++)
            if (hi->input->key[i]) return 1;
    return 0;
}

// --- connecting the listeners ------------------------------------------------------------------------------

namespace {
// Prepares the order in which dispatch hands out the values of each input report. A variable field
// gets one entry per value; an array field gets one in all, because its slots make sense only when
// compared together.
void build_priority_lists(hid_dev* d) {
    hid_report_rec* report;
    list_for_each_entry(report, &d->report_dirs[HID_INPUT_REPORT].report_list, list) {
        unsigned n = 0;
        for (unsigned i = 0; i < report->field_count; i++) {
            hid_field_rec* f = report->fields[i];
            n += (f->flags & HID_MAIN_VARIABLE) ? f->report_count : 1;
        }
        // Done before the early exits, because dispatch takes an empty list as the sign to go
        // through the fields in their plain order. A report without values or a failed allocation
        // ends up there.
        INIT_LIST_HEAD(&report->field_entry_list);
        if (!n) continue;
        auto* entries = (hid_field_entry_rec*)kcalloc(n, sizeof(hid_field_entry_rec), GFP_KERNEL);
        if (!entries) continue;
        report->field_entries = entries;
        unsigned k = 0;
        // Keeps the list in falling priority. The comparison is strict, so equal priorities stay
        // in field order: 0, 5, 0, 5 become 5, 5, 0, 0, with the first 5 still ahead of the
        // second.
        auto insert = [&](hid_field_rec* f, unsigned index, s32 prio) {
            hid_field_entry_rec* e = &entries[k++];
            e->field = f;
            e->index = index;
            e->priority = prio;
            hid_field_entry_rec* pos;
            list_for_each_entry(pos, &report->field_entry_list, list) {
                if (pos->priority < prio) {
                    list_add_tail(&e->list, &pos->list);
                    return;
                }
            }
            list_add_tail(&e->list, &report->field_entry_list);
        };
        for (unsigned i = 0; i < report->field_count; i++) {
            hid_field_rec* f = report->fields[i];
            if (f->flags & HID_MAIN_VARIABLE)
                for (unsigned j = 0; j < f->report_count; j++) insert(f, j, f->priorities[j]);
            else
                insert(f, 0, f->priorities[0]);
        }
    }
}
}  // namespace

// Attaches the listeners asked for and records in listeners which ones succeeded. One that fails
// to attach is no error as long as another took the device or the driver handles raw reports
// itself.
int hid_connect_listeners(hid_dev* d, unsigned mask) {
    if (d->quirks & HID_QUIRK_HIDDEV_FORCE) mask |= HID_CONNECT_HIDDEV_FORCE | HID_CONNECT_HIDDEV;
    if (d->quirks & HID_QUIRK_HIDINPUT_FORCE) mask |= HID_CONNECT_HIDINPUT_FORCE;
    // Comes after the quirk above, so even a forced HIDDEV is dropped on a bus other than USB.
    if (d->bus != BUS_USB) mask &= ~HID_CONNECT_HIDDEV;
    if (d->bus == BUS_USB && d->vendor == 0x0463 && (d->product == 0xffff || d->product == 0x0001))
        mask |= HID_CONNECT_HIDDEV_FORCE;
    if ((mask & HID_CONNECT_HIDINPUT) && !hidinput_attach(d, mask & HID_CONNECT_HIDINPUT_FORCE))
        d->listeners |= HID_CLAIMED_INPUT;
    if ((mask & HID_CONNECT_HIDRAW) && !hidraw_attach(d)) d->listeners |= HID_CLAIMED_HIDRAW;
    if (mask & HID_CONNECT_DRIVER) d->listeners |= HID_CLAIMED_DRIVER;
    if (!d->listeners && !(d->driver && d->driver->on_raw_report)) {
        dev_err(&d->dev, "device has no listeners, quitting\n");
        return -ENODEV;
    }
    // Needs the priorities of the fields, so it runs after the listeners are attached.
    build_priority_lists(d);
    char buf[64];
    int len = 0;
    buf[0] = 0;
    // scnprintf returns what it really wrote, so len stays inside buf and the remaining size
    // cannot wrap. With both listeners the text reads like "input,hidraw0".
    if (d->listeners & HID_CLAIMED_INPUT) len += scnprintf(buf + len, sizeof(buf) - (size_t)len, "input");
    if (d->listeners & HID_CLAIMED_HIDRAW)
        len += scnprintf(buf + len, sizeof(buf) - (size_t)len, "%shidraw%d", len ? "," : "",
                         hidraw_minor_of(d));
    static const char* const types[] = {"Device", "Pointer", "Mouse", "Device", "Joystick",
                                        "Gamepad", "Keyboard", "Keypad", "Multi-Axis Controller"};
    const char* type = "Device";
    // The first application collection on the desktop page with a low usage below 9 names the
    // device. The low usage is the index into types, so 6 gives "Keyboard"; without a match it
    // stays "Device".
    for (unsigned i = 0; i < d->collection_count; i++) {
        hid_collection_rec* c = &d->collections[i];
        if (c->type == HID_COLLECTION_APPLICATION && (c->usage & HID_USAGE_PAGE) == HID_UP_GENDESK &&
            (c->usage & 0xffff) < 9) {
            type = types[c->usage & 0xffff];
            break;
        }
    }
    const char* bus;
    switch (d->bus) {
    case BUS_USB: bus = "USB"; break;
    case BUS_BLUETOOTH: bus = "BLUETOOTH"; break;
    case BUS_VIRTUAL: bus = "VIRTUAL"; break;
    case BUS_I2C: bus = "I2C"; break;
    case 0x1f:
    case 0x20: bus = "SENSOR HUB"; break;
    case 0x21: bus = "SOUNDWIRE"; break;
    default: bus = "<UNKNOWN>";
    }
    int ret = device_create_file(&d->dev, &dev_attr_country);
    // The device works without this file, so a failure is just warned about.
    if (ret) dev_warn(&d->dev, "can't create sysfs country code attribute err: %d\n", ret);
    dev_info(&d->dev, "%s: %s HID v%x.%02x %s [%s] on %s\n", buf, bus, d->version >> 8, d->version & 0xff, type,
             d->name, d->phys);
    return 0;
}

void hid_disconnect_listeners(hid_dev* d) {
    device_remove_file(&d->dev, &dev_attr_country);
    if (d->listeners & HID_CLAIMED_INPUT) hidinput_detach(d);
    if (d->listeners & HID_CLAIMED_HIDRAW) hidraw_detach(d);
    // Cleared after the detaching, which needs the bits to know what was attached.
    d->listeners = 0;
}

// --- incoming reports ---------------------------------------------------------------------------------

namespace {
// Guards each use of an array value as an index into usages. With a minimum of 1, value 0 is
// refused; with a maximum of 101 but 50 usages, value 60 is refused as well.
bool valid_index(const hid_field_rec* f, s32 v) {
    return v >= f->logical_minimum && v <= f->logical_maximum && (unsigned)(v - f->logical_minimum) < f->usage_count;
}

// Offers one value to the driver and then to the input layer. Any nonzero answer from the driver
// ends it there: positive means handled, negative is logged as well. Zero lets the value pass on.
void hid_deliver_value(hid_dev* d, hid_field_rec* f, hid_usage_rec* u, s32 value, int interrupt) {
    (void)interrupt;
    hid_drv* drv = d->driver;
    // A driver with on_usage_value but no event_usages list wants every value. Otherwise the list
    // is searched up to the entry whose usage_type is 0xfffffffe.
    bool wanted = drv && drv->on_usage_value && !drv->event_usages;
    for (const hid_usage_id* e = drv && drv->on_usage_value ? drv->event_usages : nullptr;
         e && e->usage_type != 0xfffffffeu && !wanted; ++e)
        wanted = (e->usage_hid == HID_ANY_ID || e->usage_hid == u->usage) &&
                 (e->usage_type == HID_ANY_ID || e->usage_type == u->type) &&
                 (e->usage_code == HID_ANY_ID || e->usage_code == u->code);
    if (wanted) {
        int ret = drv->on_usage_value(d, f, u, value);
        if (ret) {
            if (ret < 0) dev_err(&d->dev, "%s's event failed with %d\n", drv->name, ret);
            return;
        }
    }
    if (d->listeners & HID_CLAIMED_INPUT) hidinput_value(d, f, u, value);
}

// Unpacks the field into new_values and leaves values, the previous state, untouched, since
// array_rule needs both.
void decode_field(hid_dev* d, hid_field_rec* f, const u8* data) {
    unsigned count = f->report_count, size = f->report_size;
    memset(f->new_values, 0, count * sizeof(s32));
    f->rollover = false;
    for (unsigned n = 0; n < count; n++) {
        u32 raw = hid_field_extract(d, data, f->report_offset + n * size, size);
        // The sign is extended only if the logical minimum is negative: the 8-bit raw value 0xff
        // becomes -1 with a minimum of -127, but 255 with a minimum of 0.
        s32 v = f->logical_minimum < 0 ? hid_snto32(raw, size) : (s32)raw;
        f->new_values[n] = v;
        if (!(f->flags & HID_MAIN_VARIABLE) && valid_index(f, v) &&
            f->usages[v - f->logical_minimum].usage == 0x00070001u) {
            // The rest of the array is not decoded, so new_values is incomplete now and must not
            // be compared or copied. array_rule checks the flag for that reason.
            f->rollover = true;
            return;
        }
    }
}

bool search(const s32* array, s32 value, unsigned n) {
    for (unsigned i = 0; i < n; i++)
        if (array[i] == value) return true;
    return false;
}

// Turns an array of selected usages into releases and presses by comparing old and new contents.
// If the old slots are 4, 6 and the new ones 6, 5, usage 4 gets 0 and usage 5 gets 1, while 6
// merely moved and yields nothing.
void array_rule(hid_dev* d, hid_field_rec* f, int interrupt) {
    // Returns before the copy at the end, so held keys stay held and the next good report is
    // compared with the last good one.
    if (f->rollover) return;
    unsigned count = f->report_count;
    for (unsigned n = 0; n < count; n++) {
        if (valid_index(f, f->values[n]) && !search(f->new_values, f->values[n], count))
            hid_deliver_value(d, f, &f->usages[f->values[n] - f->logical_minimum], 0, interrupt);
        if (valid_index(f, f->new_values[n]) && !search(f->values, f->new_values[n], count))
            hid_deliver_value(d, f, &f->usages[f->new_values[n] - f->logical_minimum], 1, interrupt);
    }
    memcpy(f->values, f->new_values, count * sizeof(s32));
}

// Delivers the decoded values, by priority if there is a list and in field order if not. Either
// way a variable field's values still hold the previous report while its new values are being
// delivered.
void dispatch(hid_dev* d, hid_report_rec* report, int interrupt) {
    if (list_empty(&report->field_entry_list)) {
        for (unsigned i = 0; i < report->field_count; i++) {
            hid_field_rec* f = report->fields[i];
            if (!(f->flags & HID_MAIN_VARIABLE)) {
                array_rule(d, f, interrupt);
                continue;
            }
            for (unsigned n = 0; n < f->report_count; n++) hid_deliver_value(d, f, &f->usages[n], f->new_values[n], interrupt);
            memcpy(f->values, f->new_values, f->report_count * sizeof(s32));
        }
        return;
    }
    hid_field_entry_rec* e;
    list_for_each_entry(e, &report->field_entry_list, list) {
        hid_field_rec* f = e->field;
        if (f->flags & HID_MAIN_VARIABLE) hid_deliver_value(d, f, &f->usages[e->index], f->new_values[e->index], interrupt);
        else array_rule(d, f, interrupt);
    }
    // A variable field has several entries scattered over the list, so its values are copied once
    // all entries are through. Array fields were already copied by array_rule.
    for (unsigned i = 0; i < report->field_count; i++) {
        hid_field_rec* f = report->fields[i];
        if (f->flags & HID_MAIN_VARIABLE) memcpy(f->values, f->new_values, f->report_count * sizeof(s32));
    }
}
}  // namespace

// Checks, pads, decodes and delivers one report. It does not take input_gate itself;
// hid_input_report_sized holds it around the call. size is what arrived and bufsize what the
// buffer can hold, both counting the id byte. A report id the device never declared is ignored
// with 0.
int hid_report_raw_event(hid_dev* d, unsigned type, u8* data, size_t bufsize, unsigned size, int interrupt) {
    // Each complaint has its own limit, so a flood of one kind does not silence the others.
    static DEFINE_RATELIMIT_STATE(rs_short_id, 5 * 1000, 10);
    static DEFINE_RATELIMIT_STATE(rs_incorrect, 5 * 1000, 10);
    static DEFINE_RATELIMIT_STATE(rs_short, 5 * 1000, 10);
    hid_report_dir* dir = &d->report_dirs[type];
    hid_report_rec* report;
    if (dir->has_ids) {
        if (!size || !bufsize) {
            if (__ratelimit(&rs_short_id))
                dev_warn(&d->dev, "Event data for numbered report is too short (%d vs %zu)\n", (int)size, bufsize);
            return -EINVAL;
        }
        report = dir->by_id[data[0]];
    } else {
        report = dir->by_id[0];
    }
    if (!report) return 0;
    if (size > bufsize) {
        if (__ratelimit(&rs_incorrect))
            dev_warn(&d->dev, "Event data for report %d is incorrect (%d vs %zu)\n", (int)report->id, (int)size, bufsize);
        return -EINVAL;
    }
    u8* payload = data;
    // From here size and bufsize count the data without the id. data still points at the id, for
    // hidraw.
    if (report->id) {
        payload++;
        size--;
        bufsize--;
    }
    unsigned rsize = (report->size + 7) / 8;
    unsigned max = max_bytes(d);
    // The limit includes the id byte, so a numbered report has one byte less for its data.
    if (report->id && rsize >= max) rsize = max - 1;
    else if (rsize > max) rsize = max;
    // Guards the padding below and the decoding, which work on rsize bytes. A 20-bit report needs
    // 3: if 2 arrived in a buffer with room for 7, the third is zeroed, but with room for 2 the
    // report is refused.
    if (rsize > bufsize) {
        if (__ratelimit(&rs_short))
            dev_warn(&d->dev, "Event data for report %d was too short (%d vs %zu)\n", (int)report->id, (int)rsize, bufsize);
        return -EINVAL;
    }
    if (size < rsize) memset(payload + size, 0, rsize - size);
    if (d->listeners & HID_CLAIMED_HIDRAW) {
        // Hidraw gets the report as it arrived, id included and without counting the padding, so
        // the id byte taken off above is added back.
        int ret = hidraw_deliver(d, data, size + (report->id ? 1 : 0));
        if (ret) return ret;
    }
    // With hidraw as the sole listener the decoding is skipped, and so are the driver's
    // on_usage_value and on_report. HID_CLAIMED_DRIVER makes listeners differ here and keeps them
    // running.
    if (d->listeners == HID_CLAIMED_HIDRAW) return 0;
    if (report->field_count) {
        // All fields are decoded before any value is delivered, so a handler that looks at another
        // field finds data of the same report.
        for (unsigned i = 0; i < report->field_count; i++) decode_field(d, report->fields[i], payload);
        dispatch(d, report, interrupt);
        // Called after dispatch, so the driver sees the finished state of the report in values.
        if (d->driver && d->driver->on_report) d->driver->on_report(d, report);
    }
    if (d->listeners & HID_CLAIMED_INPUT) hidinput_report_end(d, report);
    return 0;
}

// The entry for reports from a transport. The driver's raw handler comes first and can stop a
// report with a negative result; zero or a positive result lets it go on to hid_report_raw_event.
int hid_input_report_sized(hid_dev* d, unsigned type, u8* data, size_t bufsize, unsigned size, int interrupt) {
    if (!d) return -ENODEV;
    // Tries the gate without sleeping, so it does not wait for a probe or removal in progress. The
    // report is dropped with -EBUSY instead.
    if (down_trylock(&d->input_gate)) return -EBUSY;
    int ret;
    hid_drv* drv = d->driver;
    hid_report_dir* dir = &d->report_dirs[type];
    hid_report_rec* report;
    if (!drv) {
        ret = -ENODEV;
        goto out;
    }
    // Must precede the lookup, which reads data[0] as the id of a numbered report.
    if (!size) {
        ret = -1;
        goto out;
    }
    report = dir->by_id[dir->has_ids ? data[0] : 0];
    if (!report) {
        ret = -1;
        goto out;
    }
    if (drv->on_raw_report) {
        // No list means all report types. In a list, 0xffffffff stands for any type and 0xfffffffe
        // ends it.
        bool wanted = !drv->raw_report_types;
        for (const unsigned* t = drv->raw_report_types; t && *t != 0xfffffffeu; ++t)
            if (*t == type || *t == 0xffffffffu) wanted = true;
        if (wanted) {
            ret = drv->on_raw_report(d, report, data, (int)size);
            if (ret < 0) goto out;
        }
    }
    ret = hid_report_raw_event(d, type, data, bufsize, size, interrupt);
out:
    up(&d->input_gate);
    return ret;
}

// For callers that know just the length received. As it also serves as the buffer size, there is
// no room for padding, and a report shorter than declared is refused with -EINVAL.
int hid_input_report(hid_dev* d, unsigned type, u8* data, unsigned size, int interrupt) {
    return hid_input_report_sized(d, type, data, size, size, interrupt);
}

// --- batteries -----------------------------------------------------------------------------------------

namespace {
struct battery_quirk {
    u16 bus;
    u32 vendor, product;
    unsigned flags;
};
enum { BQ_PERCENTAGE = 1, BQ_FEATURE = 2, BQ_IGNORE = 4, BQ_AVOID_QUERY = 8, BQ_PRESENT_REPORTED = 0x10 };
// The first match wins, so a row for one product must stand before the HID_ANY_ID row of the same
// bus and vendor: product 0x2f81 gets 8 and not 0x10. The flags are sums of the BQ_ values, so 3
// is BQ_PERCENTAGE with BQ_FEATURE.
const battery_quirk hid_battery_quirk_table[] = {
    {5, 0x05ac, 0x023a, 3}, {5, 0x05ac, 0x0239, 3}, {5, 0x05ac, 0x0255, 3}, {5, 0x05ac, 0x0256, 3},
    {5, 0x05ac, 0x022c, 3}, {5, 0x05ac, 0x030e, 4}, {5, 0x004c, 0x0324, 8}, {5, 0x056e, 0x0061, 4},
    {3, 0x05e0, 0x1200, 4}, {5, 0x0b05, 0x8502, 4}, {5, 0x046d, 0xb309, 4}, {3, 0x28bd, 0x0935, 8},
    {3, 0x28bd, 0x0934, 8}, {3, 0x28bd, 0x0933, 8}, {0x18, 0x04f3, 0x2f81, 8}, {0x18, 0x04f3, 0x4376, 4},
    {0x18, 0x04f3, HID_ANY_ID, 0x10}, {3, 0x04f3, HID_ANY_ID, 0x10},
};

unsigned battery_quirks(const hid_dev* d) {
    for (const battery_quirk& q : hid_battery_quirk_table)
        if (q.bus == d->bus && q.vendor == d->vendor && (q.product == HID_ANY_ID || q.product == d->product))
            return q.flags;
    return 0;
}

// Maps min..max to 0..100, rounding down: 128 in 0..255 gives 12800 / 255 = 50. A value outside
// the range, or an empty range, is returned unscaled.
int scale_capacity(const hid_battery_rec* b, int value) {
    if (b->min < b->max && value >= b->min && value <= b->max) return (value - b->min) * 100 / (b->max - b->min);
    return value;
}

// Asks the device for the battery's report and returns the scaled level or a negative error. The
// level is read as one whole byte.
int query_capacity(hid_battery_rec* b) {
    // One byte for the report id plus the bytes up to and including the level. An offset of 8 bits
    // gives 3, so the level is buf[2], and a shorter answer becomes -ENODATA.
    unsigned need = b->report_offset / 8 + 2;
    unsigned len = need > 4 ? need : 4;
    u8* buf = (u8*)kzalloc(len, GFP_KERNEL);
    if (!buf) return -ENOMEM;
    int ret = hid_hw_raw_request(b->dev, (unsigned char)b->report_id, buf, len, (unsigned char)b->report_type,
                                 HID_REQ_GET_REPORT);
    if (ret >= 0 && (unsigned)ret < need) ret = -ENODATA;
    if (ret >= 0) ret = scale_capacity(b, buf[need - 1]);
    kfree(buf);
    return ret;
}

const psy_property battery_props[] = {POWER_SUPPLY_PROP_PRESENT, POWER_SUPPLY_PROP_ONLINE,
                                      POWER_SUPPLY_PROP_CAPACITY, POWER_SUPPLY_PROP_MODEL_NAME,
                                      POWER_SUPPLY_PROP_STATUS, POWER_SUPPLY_PROP_SCOPE};

int battery_get_property(power_supply* psy, psy_property p, psy_propval* val) {
    auto* b = (hid_battery_rec*)power_supply_get_drvdata(psy);
    switch (p) {
    case POWER_SUPPLY_PROP_CAPACITY:
        // Once the device has reported a level by itself, or if it must not be asked, the stored
        // one is used. Otherwise each read queries the device and passes a failure on.
        if (b->state == HID_BATTERY_REPORTED || b->skip_query) {
            val->intval = b->capacity;
        } else {
            int v = query_capacity(b);
            if (v < 0) return v;
            val->intval = v;
        }
        return 0;
    case POWER_SUPPLY_PROP_PRESENT: val->intval = b->present; return 0;
    case POWER_SUPPLY_PROP_ONLINE: val->intval = 1; return 0;
    case POWER_SUPPLY_PROP_SCOPE: val->intval = 2; return 0;
    case POWER_SUPPLY_PROP_MODEL_NAME: val->strval = b->dev->name; return 0;
    case POWER_SUPPLY_PROP_STATUS:
        if (b->state != HID_BATTERY_REPORTED) {
            if (!b->skip_query) {
                int v = query_capacity(b);
                if (v < 0) return v;
                b->capacity = v;
                // Not HID_BATTERY_REPORTED, so the next read of the status asks the device again
                // until it reports by itself.
                b->state = HID_BATTERY_QUERIED;
            } else if (b->state == HID_BATTERY_UNKNOWN) {
                val->intval = POWER_SUPPLY_STATUS_UNKNOWN;
                return 0;
            }
        }
        val->intval = b->charge_status;
        return 0;
    default: return -EINVAL;
    }
}

void battery_cleanup(void* data) {
    auto* b = (hid_battery_rec*)data;
    list_del_init(&b->list);
}

hid_battery_rec* battery_of(hid_dev* d, unsigned report_id) {
    hid_battery_rec* b;
    list_for_each_entry(b, &d->batteries, list)
        if ((unsigned)b->report_id == report_id) return b;
    return nullptr;
}
}  // namespace

// Registers a power supply for the report that holds f. A second field with the same report id, or
// a device marked BQ_IGNORE, returns 0 without adding anything. All memory is managed by the
// device and goes when its resources are released.
int hid_add_battery(hid_dev* d, unsigned report_type, hid_field_rec* f, bool percentage) {
    if (battery_of(d, f->report->id)) return 0;
    unsigned q = battery_quirks(d);
    if (q & BQ_IGNORE) return 0;
    auto* b = (hid_battery_rec*)devm_kzalloc(&d->dev, sizeof(hid_battery_rec), GFP_KERNEL);
    auto* desc = (psy_descriptor*)devm_kzalloc(&d->dev, sizeof(psy_descriptor), GFP_KERNEL);
    if (!b || !desc) return -ENOMEM;
    snprintf(b->name, sizeof b->name, "hid-%s-battery-%d", d->uniq[0] ? d->uniq : dev_name(&d->dev), (int)f->report->id);
    desc->name = b->name;
    desc->type = POWER_SUPPLY_TYPE_BATTERY;
    desc->properties = battery_props;
    desc->num_properties = sizeof(battery_props) / sizeof(battery_props[0]);
    desc->get_property = battery_get_property;
    b->dev = d;
    b->min = f->logical_minimum;
    b->max = f->logical_maximum;
    // The field already counts in percent, so its declared logical range is replaced and
    // scale_capacity leaves values from 0 to 100 as they are.
    if (percentage || (q & BQ_PERCENTAGE)) {
        b->min = 0;
        b->max = 100;
    }
    b->report_type = (q & BQ_FEATURE) ? HID_FEATURE_REPORT : (int)report_type;
    b->report_id = (int)f->report->id;
    b->report_offset = f->report_offset;
    b->charge_status = POWER_SUPPLY_STATUS_DISCHARGING;
    b->state = HID_BATTERY_UNKNOWN;
    b->skip_query = (report_type == HID_INPUT_REPORT && f->physical == 0x000d0020u) || (q & BQ_AVOID_QUERY);
    // Normally assumed present. With BQ_PRESENT_REPORTED it stays absent until hid_battery_value
    // receives an accepted value.
    b->present = !(q & BQ_PRESENT_REPORTED);
    INIT_LIST_HEAD(&b->list);
    psy_config cfg = {};
    cfg.drv_data = b;
    b->ps = devm_power_supply_register(&d->dev, desc, &cfg);
    if (IS_ERR(b->ps)) {
        dev_warn(&d->dev, "can't register power supply: %d\n", (int)PTR_ERR(b->ps));
        devm_kfree(&d->dev, desc);
        devm_kfree(&d->dev, b);
        return (int)PTR_ERR(b->ps);
    }
    list_add_tail(&b->list, &d->batteries);
    // Registered after the allocation, and managed resources are undone in reverse order, so the
    // battery leaves the list before its memory is freed. If the action cannot be registered, the
    // battery is unlinked at once for the same reason.
    if (devm_add_action(&d->dev, battery_cleanup, b)) list_del_init(&b->list);
    return 0;
}

// Takes a battery value from a report, stores it and announces it. Values for a report id without
// a battery are ignored.
void hid_battery_value(hid_dev* d, hid_field_rec* f, hid_usage_rec* u, s32 value) {
    hid_battery_rec* b = battery_of(d, f->report->id);
    if (!b) return;
    // This usage carries the charging state and no level, so it must not reach the capacity code
    // below.
    if (u->usage == 0x00850044u) {
        b->charge_status = value ? POWER_SUPPLY_STATUS_CHARGING : POWER_SUPPLY_STATUS_DISCHARGING;
        b->present = true;
        power_supply_changed(b->ps);
        return;
    }
    // On the digitizer page a level of 0 is not taken as a reading; on other pages it counts as
    // empty.
    if (!value && (u->usage & HID_USAGE_PAGE) == HID_UP_DIGITIZER) return;
    if (value < b->min || value > b->max) return;
    int capacity = scale_capacity(b, value);
    u64 now = (u64)ktime_get();
    // An unchanged level is announced at most once in 30 seconds, while a change goes out at once.
    // After 50 at second 0, another 50 at second 10 is dropped, but 49 at second 11 is announced
    // and starts a new period.
    if (b->state == HID_BATTERY_REPORTED && capacity == b->capacity && now <= b->ratelimit_until) return;
    b->capacity = capacity;
    b->present = true;
    b->state = HID_BATTERY_REPORTED;
    b->ratelimit_until = now + 30ull * 1000000000ull;
    power_supply_changed(b->ps);
}

// --- start-up -------------------------------------------------------------------------------------------

static int hid_init() {
    int ret = bus_register(&hid_bus_type);
    if (ret) {
        pr_err("hid: can't register hid bus\n");
        return ret;
    }
    ret = hidraw_setup();
    if (ret) {
        // Takes the bus back, so a failed start leaves nothing registered.
        bus_unregister(&hid_bus_type);
        return ret;
    }
    return 0;
}
// Runs ahead of the ordinary device initcalls, so the bus exists when HID drivers register on it.
subsys_initcall(hid_init);
