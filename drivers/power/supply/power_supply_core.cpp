// The power-supply class: registration, supplies feeding others, change
// processing with its notifier and uevent, properties from the driver or
// the battery's description, and the LED triggers of each supply.
#include <orvex/power_supply.h>

#include <orvex/bug.h>
#include <orvex/delay.h>
#include <orvex/devres.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/init.h>
#include <orvex/leds.h>
#include <orvex/of.h>
#include <orvex/printk.h>
#include <orvex/property.h>
#include <orvex/slab.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>
#include <orvex/sysfs.h>
#include <orvex/time.h>

#include "power_supply.h"

// Adds power supplies to one device class and carries a change in one supply to whatever depends
// on it. power_supply_changed only sets a flag under changed_lock and queues work; the work then
// calls the supplies fed by this one, sets the LEDs, runs the notifier chain and sends a uevent.
// Registration queues a first such change, delayed until the parent's lock can be taken. Property
// reads go to the driver first and then to the battery's firmware description, and use_cnt and
// initialized refuse them outside the registered period. Unregistering reverses this: reads stop
// first, then the work, then the triggers and the device.
BLOCKING_NOTIFIER_HEAD(power_supply_notifier);

namespace {
// Compares names to decide whether supplier feeds supply. A supplied_from list on the fed side
// settles the matter alone; the supplier's supplied_to list is read only when that list is absent.
// With supplied_from holding just "ac", a supplier named "usb" gives false even if its supplied_to
// names this supply.
bool __power_supply_is_supplied_by(power_supply* supplier, power_supply* supply) {
    if (!supply->supplied_from && !supplier->supplied_to) return false;
    if (supply->supplied_from) {
        if (!supplier->desc->name) return false;
        for (size_t i = 0; i < supply->num_supplies; i++)
            if (!strcmp(supplier->desc->name, supply->supplied_from[i])) return true;
    } else {
        if (!supply->desc->name) return false;
        for (size_t i = 0; i < supplier->num_supplicants; i++)
            if (!strcmp(supplier->supplied_to[i], supply->desc->name)) return true;
    }
    return false;
}

// Class iteration callback, where psy is the supply that changed and pst the one being visited.
// The use_cnt test skips supplies that are still registering or already unregistering, whose
// drivers must not be called.
int __power_supply_changed_work(device* dev, void* data) {
    power_supply* psy = (power_supply*)data;
    power_supply* pst = (power_supply*)dev_get_drvdata(dev);
    if (pst && __power_supply_is_supplied_by(psy, pst) && pst->use_cnt > 0 && pst->desc->external_power_changed)
        pst->desc->external_power_changed(pst);
    // A nonzero value would end class_for_each_device early and leave the remaining supplies
    // uninformed.
    return 0;
}

// Handles the two flags in turn. Each is cleared under changed_lock before its work begins, so a
// change reported meanwhile sets the flag again and queues another run instead of being lost.
void power_supply_changed_work(work_item* work) {
    power_supply* psy = container_of(work, power_supply, changed_work);
    unsigned long flags;
    spin_lock_irqsave(&psy->changed_lock, flags);
    if (psy->update_groups) {
        // The set of properties changed: the attributes shown follow it.
        psy->update_groups = false;
        // The lock is a spinlock with interrupts off, while updating sysfs may sleep, so it is
        // dropped here and taken again before changed is read. A failed update is only logged and
        // the change is still processed.
        spin_unlock_irqrestore(&psy->changed_lock, flags);
        int ret = sysfs_update_group_array(&psy->dev.kobj, power_supply_dev_type.groups);
        if (ret) dev_warn(&psy->dev, "failed to update sysfs groups: %pe\n", ERR_PTR(ret));
        spin_lock_irqsave(&psy->changed_lock, flags);
    }
    if (psy->changed) {
        psy->changed = false;
        spin_unlock_irqrestore(&psy->changed_lock, flags);
        // Supplies fed by this one hear of the change first, then the LEDs, then kernel listeners,
        // and user space last. The notifier chain is a blocking one, which is why this runs in a
        // work item without the spinlock.
        class_for_each_device(&power_supply_class, nullptr, psy, __power_supply_changed_work);
        power_supply_update_leds(psy);
        blocking_notifier_call_chain(&power_supply_notifier, PSY_PROP_CHANGED, psy);
        kobject_uevent(&psy->dev.kobj, KOBJ_CHANGE);
        spin_lock_irqsave(&psy->changed_lock, flags);
    }
    spin_unlock_irqrestore(&psy->changed_lock, flags);
}

// Announces a newly registered supply. Drivers usually register from their probe function, during
// which the driver core holds the parent's lock; taking that lock here keeps the first change from
// calling into the driver before probe has finished.
void power_supply_deferred_register_work(work_item* work) {
    power_supply* psy = container_of(work, power_supply, deferred_register_work.work);
    device* parent = psy->dev.parent;
    if (parent) {
        // Polls rather than blocks: an unregister running under the parent's lock waits for this
        // very work in cancel_delayed_work_sync, and a plain mutex_lock would then deadlock. The
        // removing flag lets the loop give up, with the lock not held.
        while (!mutex_trylock(&parent->lock)) {
            if (psy->removing) return;
            msleep(10);
        }
    }
    power_supply_changed(psy);
    if (parent) mutex_unlock(&parent->lock);
}

// Runs when the last reference to the device goes. The device is embedded in the power_supply, so
// this frees the whole object, and other code must drop a reference instead of calling kfree on
// it.
void power_supply_dev_release(device* dev) { kfree(container_of(dev, power_supply, dev)); }

// Builds supplied_from out of the "power-supplies" phandles in the device's node. Having no node
// or no such property is normal and returns 0 with the list left empty.
int power_supply_populate_supplied_from(power_supply* psy) {
    of_node* np = psy->dev.of_node;
    if (!np) return 0;
    int count = of_count_phandle_entries(np, "power-supplies", nullptr);
    if (count <= 0) return 0;
    psy->supplied_from = (char**)devm_kzalloc(&psy->dev, sizeof(char*) * (size_t)count, GFP_KERNEL);
    if (!psy->supplied_from) return -ENOMEM;
    size_t n = 0;
    for (int i = 0; i < count; i++) {
        of_node* ref = of_parse_phandle_at(np, "power-supplies", i);
        // A phandle that cannot be resolved ends the list early, so num_supplies is taken from n
        // and may be less than count.
        if (!ref) break;
        power_supply* found = power_supply_find_by_node(ref);
        // The supplier has not been registered yet. -EPROBE_DEFER travels back through
        // registration so that the driver can be probed again later.
        if (!found) return -EPROBE_DEFER;
        // Stores the pointer to the supplier's name, not a copy; __power_supply_is_supplied_by
        // later compares the text behind it.
        psy->supplied_from[n++] = const_cast<char*>(found->desc->name);
    }
    psy->num_supplies = n;
    return 0;
}

// Builds the supply in full before device_add exposes it, then creates its triggers, and only then
// opens it for property reads. Returns an ERR_PTR on failure, not null, so callers test with
// IS_ERR. The descriptor is kept by pointer and must outlive the supply.
power_supply* __power_supply_register(device* parent, const psy_descriptor* desc, const psy_config* cfg) {
    if (!desc || !desc->name || !desc->properties || !desc->num_properties) return (power_supply*)ERR_PTR(-EINVAL);
    if (!parent) pr_warn("%s: Expected proper parent device for '%s'\n", "__power_supply_register", desc->name);
    auto* psy = (power_supply*)kzalloc(sizeof(power_supply), GFP_KERNEL);
    if (!psy) return (power_supply*)ERR_PTR(-ENOMEM);
    device* dev = &psy->dev;
    // From here the object is reference counted. Each later failure therefore ends in put_device,
    // which frees it through power_supply_dev_release.
    device_initialize(dev);
    dev->dev_class = &power_supply_class;
    dev->type = &power_supply_dev_type;
    dev->parent = parent;
    dev->release = power_supply_dev_release;
    dev_set_drvdata(dev, psy);
    psy->desc = desc;
    if (cfg) {
        dev->groups = cfg->attr_grp;
        psy->drv_data = cfg->drv_data;
        if (cfg->fwnode) {
            dev->fwnode = cfg->fwnode;
            if (is_of_node(cfg->fwnode)) dev->of_node = to_of_node(cfg->fwnode);
        }
        psy->supplied_to = cfg->supplied_to;
        psy->num_supplicants = cfg->num_supplicants;
    }
    int rc = dev_set_name(dev, "%s", desc->name);
    if (rc) goto dev_set_name_failed;
    INIT_WORK(&psy->changed_work, power_supply_changed_work);
    INIT_DELAYED_WORK(&psy->deferred_register_work, power_supply_deferred_register_work);
    if (!psy->supplied_from && dev->of_node) {
        rc = power_supply_populate_supplied_from(psy);
        if (rc) goto check_supplies_failed;
    }
    if (desc->type == POWER_SUPPLY_TYPE_BATTERY) {
        rc = psy_get_battery_info(psy, &psy->battery_info);
        // -ENOENT and -ENODEV mean that there is no battery node or not one of the supported kind,
        // and the supply works without it. A malformed description (-EINVAL) or lack of memory
        // stops the registration.
        if (rc && rc != -ENODEV && rc != -ENOENT) goto check_supplies_failed;
    }
    // These must be ready before device_add, since from then on sysfs and class iteration can
    // reach the supply.
    spin_lock_init(&psy->changed_lock);
    init_rwsem(&psy->extensions_sem);
    INIT_LIST_HEAD(&psy->extensions);
    rc = device_add(dev);
    if (rc) goto device_add_failed;
    rc = power_supply_create_triggers(psy);
    if (rc) goto create_triggers_failed;
    // use_cnt rises before initialized is set. In the other order a read falling in between would
    // get -ENODEV, the answer for a supply that is gone, instead of -EAGAIN.
    psy->use_cnt++;
    psy->initialized = true;
    // The first change goes through delayed work because the caller may still be inside its probe
    // function. The delay is counted in jiffies.
    queue_delayed_work(system_power_efficient_wq, &psy->deferred_register_work, 10);
    return psy;
// The labels fall through from the latest failure to the earliest: only a failure after device_add
// needs device_del, while each path drops the reference.
create_triggers_failed:
    device_del(dev);
device_add_failed:
check_supplies_failed:
dev_set_name_failed:
    put_device(dev);
    return (power_supply*)ERR_PTR(rc);
}

// The devres record holds just a pointer to the supply, hence the extra dereference.
void devm_power_supply_release(device*, void* res) { power_supply_unregister(*(power_supply**)res); }
}  // namespace

// Returns null when no registered supply has this node, which power_supply_populate_supplied_from
// turns into a deferral.
power_supply* power_supply_find_by_node(of_node* np) {
    class_device_cursor iter;
    class_dev_iter_init(&iter, &power_supply_class, nullptr, nullptr);
    power_supply* found = nullptr;
    for (device* dev; (dev = class_iter_next_device(&iter));) {
        if (dev->of_node == np) {
            found = (power_supply*)dev_get_drvdata(dev);
            break;
        }
    }
    // Reached after a match as well as at the end of the list, since the iterator has to be
    // finished either way.
    class_iter_finish(&iter);
    return found;
}

extern "C" power_supply* power_supply_register(device* parent, const psy_descriptor* desc, const psy_config* cfg) {
    return __power_supply_register(parent, desc, cfg);
}

// Ties the supply to parent: it is unregistered when the managed resources of parent are released.
// Returns the same ERR_PTR values as power_supply_register.
extern "C" power_supply* devm_power_supply_register(device* parent, const psy_descriptor* desc,
                                                    const psy_config* cfg) {
    // The record is allocated before registering, so running out of memory here leaves no
    // registered supply to undo.
    auto* ptr = (power_supply**)__devres_alloc_node(devm_power_supply_release, sizeof(power_supply*), GFP_KERNEL, -1,
                                                    "devm_power_supply_release");
    if (!ptr) return (power_supply*)ERR_PTR(-ENOMEM);
    power_supply* psy = __power_supply_register(parent, desc, cfg);
    if (IS_ERR(psy)) {
        devres_free(ptr);
    } else {
        *ptr = psy;
        devres_add(parent, ptr);
    }
    return psy;
}

// Takes the supply out of service and then down. The count normally falls from 1 to 0, after which
// psy_get_property answers -ENODEV; any other result only warns and the teardown continues.
extern "C" void power_supply_unregister(power_supply* psy) {
    WARN_ON(--psy->use_cnt);
    // Must come before the cancel calls below: the deferred work may be polling for the parent's
    // lock and leaves its loop only on seeing this flag.
    psy->removing = true;
    cancel_work_sync(&psy->changed_work);
    cancel_delayed_work_sync(&psy->deferred_register_work);
    sysfs_remove_link(&psy->dev.kobj, "powers");
    power_supply_remove_triggers(psy);
    // This can drop the last reference and free psy, so it has to stay the final step.
    device_unregister(&psy->dev);
}

extern "C" void* power_supply_get_drvdata(power_supply* psy) { return psy->drv_data; }

// Callers report here that something about the supply changed; nothing is processed in their
// context. Calls made before the work starts are merged, as the flag is already set and pending
// work is not queued twice.
extern "C" void power_supply_changed(power_supply* psy) {
    {
        // The flag is set before the work is queued, so the worker is sure to find it. The inner
        // block releases the lock before schedule_work.
        spinlock_irqsave_guard g(&psy->changed_lock);
        psy->changed = true;
    }
    schedule_work(&psy->changed_work);
}

// The link sits in the supply's own sysfs directory and points to dev. Its fixed name allows one
// link for each supply, and power_supply_unregister removes it.
extern "C" int power_supply_powers(power_supply* psy, device* dev) {
    return sysfs_create_link(&psy->dev.kobj, &dev->kobj, "powers");
}

namespace {
bool desc_has(power_supply* psy, psy_property psp) {
    for (size_t i = 0; i < psy->desc->num_properties; i++)
        if (psy->desc->properties[i] == psp) return true;
    return false;
}

// Tells whether the battery's description really gave a value, by testing for the defaults that
// psy_get_battery_info writes first: negative for quantities, the two int extremes for
// temperatures. A null info, the normal case without a description, has nothing.
bool battery_info_has(psy_battery_info* info, psy_property psp) {
    if (!info) return false;
    switch (psp) {
    case POWER_SUPPLY_PROP_TECHNOLOGY: return info->technology != POWER_SUPPLY_TECHNOLOGY_UNKNOWN;
    case POWER_SUPPLY_PROP_VOLTAGE_MAX_DESIGN: return info->voltage_max_design_uv >= 0;
    case POWER_SUPPLY_PROP_VOLTAGE_MIN_DESIGN: return info->voltage_min_design_uv >= 0;
    case POWER_SUPPLY_PROP_CHARGE_FULL_DESIGN: return info->charge_full_design_uah >= 0;
    case POWER_SUPPLY_PROP_CONSTANT_CHARGE_CURRENT_MAX: return info->constant_charge_current_max_ua >= 0;
    case POWER_SUPPLY_PROP_CONSTANT_CHARGE_VOLTAGE_MAX: return info->constant_charge_voltage_max_uv >= 0;
    case POWER_SUPPLY_PROP_ENERGY_FULL_DESIGN: return info->energy_full_design_uwh >= 0;
    case POWER_SUPPLY_PROP_PRECHARGE_CURRENT: return info->precharge_current_ua >= 0;
    case POWER_SUPPLY_PROP_CHARGE_TERM_CURRENT: return info->charge_term_current_ua >= 0;
    case POWER_SUPPLY_PROP_TEMP_MIN: return info->operating.min != (int)0x80000000;
    case POWER_SUPPLY_PROP_TEMP_MAX: return info->operating.max != 0x7fffffff;
    case POWER_SUPPLY_PROP_TEMP_ALERT_MIN: return info->alert.min != (int)0x80000000;
    case POWER_SUPPLY_PROP_TEMP_ALERT_MAX: return info->alert.max != 0x7fffffff;
    case POWER_SUPPLY_PROP_TEMP_AMBIENT_ALERT_MIN: return info->ambient.min != (int)0x80000000;
    case POWER_SUPPLY_PROP_TEMP_AMBIENT_ALERT_MAX: return info->ambient.max != 0x7fffffff;
    default: return false;
    }
}

// Call only after battery_info_has said yes; otherwise the result may be one of the "not given"
// defaults. A property added to one switch must be added to the other too.
int battery_info_value(psy_battery_info* info, psy_property psp) {
    switch (psp) {
    case POWER_SUPPLY_PROP_TECHNOLOGY: return info->technology;
    case POWER_SUPPLY_PROP_VOLTAGE_MAX_DESIGN: return info->voltage_max_design_uv;
    case POWER_SUPPLY_PROP_VOLTAGE_MIN_DESIGN: return info->voltage_min_design_uv;
    case POWER_SUPPLY_PROP_CHARGE_FULL_DESIGN: return info->charge_full_design_uah;
    case POWER_SUPPLY_PROP_CONSTANT_CHARGE_CURRENT_MAX: return info->constant_charge_current_max_ua;
    case POWER_SUPPLY_PROP_CONSTANT_CHARGE_VOLTAGE_MAX: return info->constant_charge_voltage_max_uv;
    case POWER_SUPPLY_PROP_ENERGY_FULL_DESIGN: return info->energy_full_design_uwh;
    case POWER_SUPPLY_PROP_PRECHARGE_CURRENT: return info->precharge_current_ua;
    case POWER_SUPPLY_PROP_CHARGE_TERM_CURRENT: return info->charge_term_current_ua;
    case POWER_SUPPLY_PROP_TEMP_MIN: return info->operating.min;
    case POWER_SUPPLY_PROP_TEMP_MAX: return info->operating.max;
    case POWER_SUPPLY_PROP_TEMP_ALERT_MIN: return info->alert.min;
    case POWER_SUPPLY_PROP_TEMP_ALERT_MAX: return info->alert.max;
    case POWER_SUPPLY_PROP_TEMP_AMBIENT_ALERT_MIN: return info->ambient.min;
    case POWER_SUPPLY_PROP_TEMP_AMBIENT_ALERT_MAX: return info->ambient.max;
    default: return 0;
    }
}
}  // namespace

// True for what the driver lists and for what the battery's description supplies. The sysfs
// visibility check and the uevent code both rely on this answer.
extern "C" bool power_supply_has_property(power_supply* psy, psy_property psp) {
    return desc_has(psy, psp) || battery_info_has(psy->battery_info, psp);
}

extern "C" int psy_get_property(power_supply* psy, psy_property psp, psy_propval* val) {
    // Before registration completes the caller gets -EAGAIN and may try later; after unregistering
    // began it gets -ENODEV.
    if (psy->use_cnt <= 0) return psy->initialized ? -ENODEV : -EAGAIN;
    // The driver wins: if it lists a property that the description also has, its result is
    // returned, errors included.
    if (desc_has(psy, psp)) return psy->desc->get_property(psy, psp, val);
    if (battery_info_has(psy->battery_info, psp)) {
        val->intval = battery_info_value(psy->battery_info, psp);
        return 0;
    }
    return -EINVAL;
}

// Writes go to the driver alone, so values from the battery's description cannot be changed. The
// property is not checked against the driver's list here; set_property has to reject what it
// doesn't handle.
extern "C" int psy_set_property(power_supply* psy, psy_property psp, const psy_propval* val) {
    if (psy->use_cnt <= 0 || !psy->desc->set_property) return -ENODEV;
    return psy->desc->set_property(psy, psp, val);
}

// ---- battery information ----

extern "C" int psy_get_battery_info(power_supply* psy, psy_battery_info** info_out) {
    // Uses the supply's own node, or failing that its parent's, to find the battery. info_out is
    // written only on success, so after an error the caller's pointer keeps its old value, null in
    // the case of registration.
    of_node* np = psy->dev.of_node ? psy->dev.of_node : (psy->dev.parent ? psy->dev.parent->of_node : nullptr);
    if (!np) return -ENOENT;
    of_node* bat = of_parse_phandle_at(np, "monitored-battery", 0);
    if (!bat) return -ENOENT;
    if (!of_device_is_compatible(bat, "simple-battery")) return -ENODEV;
    auto* info = (psy_battery_info*)devm_kzalloc(&psy->dev, sizeof(psy_battery_info), GFP_KERNEL);
    if (!info) return -ENOMEM;
    // ints and names run in parallel: entry i of one belongs to entry i of the other, so both must
    // be extended at the same position.
    int* ints[] = {&info->energy_full_design_uwh, &info->charge_full_design_uah, &info->voltage_min_design_uv,
                   &info->voltage_max_design_uv, &info->tricklecharge_current_ua, &info->precharge_current_ua,
                   &info->precharge_voltage_max_uv, &info->charge_term_current_ua, &info->charge_restart_voltage_uv,
                   &info->overvoltage_limit_uv, &info->constant_charge_current_max_ua,
                   &info->constant_charge_voltage_max_uv, &info->factory_internal_resistance_uohm};
    static const char* const names[] = {
        "energy-full-design-microwatt-hours", "charge-full-design-microamp-hours", "voltage-min-design-microvolt",
        "voltage-max-design-microvolt", "trickle-charge-current-microamp", "precharge-current-microamp",
        "precharge-upper-limit-microvolt", "charge-term-current-microamp", "re-charge-voltage-microvolt",
        "over-voltage-threshold-microvolt", "constant-charge-current-max-microamp",
        "constant-charge-voltage-max-microvolt", "factory-internal-resistance-micro-ohms"};
    for (unsigned i = 0; i < sizeof(ints) / sizeof(ints[0]); i++) {
        *ints[i] = -EINVAL;
        u32 v;
        // The negative default stays when the property is missing, and battery_info_has reads it
        // as "not given". A cell of 3000000 is stored as is, but one above 0x7fffffff turns
        // negative and counts as missing.
        if (!of_property_read_u32_at(bat, names[i], 0, &v)) *ints[i] = (int)v;
    }
    info->technology = POWER_SUPPLY_TECHNOLOGY_UNKNOWN;
    const char* chem;
    if (!of_property_read_string(bat, "device-chemistry", &chem)) {
        // The numbers are positions in technology_text of the sysfs code: "lithium-ion" gives 2,
        // which is shown as "Li-ion". An unrecognised chemistry is logged and leaves the
        // technology unknown.
        static const struct { const char* name; int tech; } techs[] = {
            {"nickel-cadmium", 5}, {"nickel-metal-hydride", 1}, {"lithium-ion", 2},
            {"lithium-ion-polymer", 3}, {"lithium-ion-iron-phosphate", 4}, {"lithium-ion-manganese-oxide", 6}};
        bool known = false;
        for (auto& t : techs)
            if (!strcmp(chem, t.name)) {
                info->technology = t.tech;
                known = true;
            }
        if (!known) dev_warn(&psy->dev, "%s unknown battery type\n", chem);
    }
    psy_temp_range* ranges[] = {&info->ambient, &info->alert, &info->operating};
    static const char* const range_names[] = {"ambient-celsius", "alert-celsius", "operating-range-celsius"};
    for (int i = 0; i < 3; i++) {
        // The widest int range stands for "no limit given", as negative temperatures are valid and
        // cannot serve as a marker.
        ranges[i]->min = (int)0x80000000;
        ranges[i]->max = 0x7fffffff;
        u32 lo, hi;
        // Both cells must be readable before either is used, so a property with only one cell
        // leaves the whole range unset.
        if (!of_property_read_u32_at(bat, range_names[i], 0, &lo) && !of_property_read_u32_at(bat, range_names[i], 1, &hi)) {
            ranges[i]->min = (int)lo;
            ranges[i]->max = (int)hi;
        }
    }
    int len = of_property_count_elems_of_size(bat, "ocv-capacity-celsius", 4);
    // Guards the fixed-size ocv_temp and ocv_table arrays. A missing property gives a negative
    // count, which passes this test and skips the loop below.
    if (len > POWER_SUPPLY_OCV_TEMP_MAX) {
        dev_err(&psy->dev, "Too many temperature values\n");
        return -EINVAL;
    }
    for (int i = 0; i < len; i++) {
        u32 t;
        of_property_read_u32_at(bat, "ocv-capacity-celsius", (u32)i, &t);
        info->ocv_temp[i] = (int)t;
        char prop[32];
        snprintf(prop, sizeof(prop), "ocv-capacity-table-%d", i);
        int n = of_property_count_elems_of_size(bat, prop, 4);
        // Each temperature needs its own table, made of whole pairs. An absent, empty or odd-sized
        // one rejects the entire description, after the tables allocated so far are freed.
        if (n <= 0 || n % 2) {
            dev_err(&psy->dev, "failed to get %s\n", prop);
            psy_put_battery_info(psy, info);
            return -EINVAL;
        }
        info->ocv_table[i] = (psy_ocv_pair*)kcalloc((size_t)n / 2, sizeof(psy_ocv_pair), GFP_KERNEL);
        if (!info->ocv_table[i]) {
            psy_put_battery_info(psy, info);
            return -ENOMEM;
        }
        info->ocv_table_size[i] = n / 2;
        for (int k = 0; k < n; k++) {
            u32 v;
            of_property_read_u32_at(bat, prop, (u32)k, &v);
            // Cells alternate between voltage and capacity. With n = 6 there are three pairs, and
            // cells 4 and 5 become ocv and capacity of pair 2.
            if (k % 2) info->ocv_table[i][k / 2].capacity = (int)v;
            else info->ocv_table[i][k / 2].ocv = (int)v;
        }
    }
    int rn = of_property_count_elems_of_size(bat, "resistance-temp-table", 4);
    // Unlike the voltage tables, this one is optional: an absent or odd-sized table is passed over
    // without an error.
    if (rn > 0 && rn % 2 == 0) {
        info->resist_table = (psy_resistance_pair*)kcalloc((size_t)rn / 2, sizeof(psy_resistance_pair), GFP_KERNEL);
        if (!info->resist_table) {
            psy_put_battery_info(psy, info);
            return -ENOMEM;
        }
        info->resist_table_size = rn / 2;
        for (int k = 0; k < rn; k++) {
            u32 v;
            of_property_read_u32_at(bat, "resistance-temp-table", (u32)k, &v);
            if (k % 2) info->resist_table[k / 2].resistance = (int)v;
            else info->resist_table[k / 2].temp = (int)v;
        }
    }
    *info_out = info;
    return 0;
}

// Frees the tables, which come from kcalloc. The info structure itself was allocated with
// devm_kzalloc and goes with the supply's device, so it isn't freed here. Clearing the pointers
// makes a second call harmless.
extern "C" void psy_put_battery_info(power_supply*, psy_battery_info* info) {
    for (int i = 0; i < POWER_SUPPLY_OCV_TEMP_MAX; i++) {
        kfree(info->ocv_table[i]);
        info->ocv_table[i] = nullptr;
    }
    kfree(info->resist_table);
    info->resist_table = nullptr;
}

// ---- LED triggers ----

namespace {
// Finds the supply that owns the LED's new trigger by comparing pointers, then queues a change for
// it. The LED is thus set by the ordinary change work, a little later, not within this call.
int power_supply_trigger_activate(led_dev* led) {
    // Activating a supply's trigger shows its state at once.
    class_device_cursor iter;
    class_dev_iter_init(&iter, &power_supply_class, nullptr, nullptr);
    for (device* dev; (dev = class_iter_next_device(&iter));) {
        auto* psy = (power_supply*)dev_get_drvdata(dev);
        led_trigger_def* t[] = {psy->trig, psy->charging_trig, psy->full_trig, psy->charging_blink_full_solid_trig,
                                psy->charging_orange_full_green_trig};
        for (auto* x : t)
            if (x == led->trigger) power_supply_changed(psy);
    }
    class_iter_finish(&iter);
    return 0;
}

// Names the trigger after the supply: "BAT0" with suffix "full" gives "BAT0-full". On failure the
// name stays in trig_names for power_supply_remove_triggers to free.
int create_trigger(power_supply* psy, led_trigger_def** slot, int idx, const char* suffix) {
    psy->trig_names[idx] = kasprintf(GFP_KERNEL, "%s-%s", psy->desc->name, suffix);
    if (!psy->trig_names[idx]) return -ENOMEM;
    auto* trig = (led_trigger_def*)kzalloc(sizeof(led_trigger_def), GFP_KERNEL);
    if (!trig) return -ENOMEM;
    // The trigger borrows this string, so the name must live until the trigger has been deleted.
    trig->name = psy->trig_names[idx];
    trig->activate = power_supply_trigger_activate;
    int err = led_trigger_add(trig);
    // The slot is filled only after a successful add. A failed trigger is freed here, and
    // power_supply_remove_triggers never sees one that was not added.
    if (err) {
        kfree(trig);
        return err;
    }
    *slot = trig;
    return 0;
}
}  // namespace

// Also cleans up after a partly failed power_supply_create_triggers: empty slots are skipped and
// kfree accepts null names.
void power_supply_remove_triggers(power_supply* psy) {
    led_trigger_def** slots[] = {&psy->trig, &psy->charging_trig, &psy->full_trig, &psy->charging_blink_full_solid_trig,
                                 &psy->charging_orange_full_green_trig};
    for (auto* s : slots) {
        if (*s) {
            led_trigger_del(*s);
            kfree(*s);
            *s = nullptr;
        }
    }
    // Names go last, because the triggers deleted above point to them.
    for (auto& n : psy->trig_names) {
        kfree(n);
        n = nullptr;
    }
}

int power_supply_create_triggers(power_supply* psy) {
    int err;
    if (psy->desc->type == POWER_SUPPLY_TYPE_BATTERY) {
        // The chain stops at the first failure with its code in err, and whatever was created
        // before that is then removed.
        if ((err = create_trigger(psy, &psy->trig, 0, "charging-or-full")) ||
            (err = create_trigger(psy, &psy->charging_trig, 1, "charging")) ||
            (err = create_trigger(psy, &psy->full_trig, 2, "full")) ||
            (err = create_trigger(psy, &psy->charging_blink_full_solid_trig, 3, "charging-blink-full-solid")) ||
            (err = create_trigger(psy, &psy->charging_orange_full_green_trig, 4, "charging-orange-full-green"))) {
            power_supply_remove_triggers(psy);
            return err;
        }
        return 0;
    }
    // A supply that is not a battery has this one trigger; its other four slots stay null.
    err = create_trigger(psy, &psy->trig, 0, "online");
    if (err) power_supply_remove_triggers(psy);
    return err;
}

// Called from the change work to bring the triggers in line with the current state. If the
// property cannot be read, the LEDs keep what they showed before.
void power_supply_update_leds(power_supply* psy) {
    psy_propval status;
    if (psy->desc->type == POWER_SUPPLY_TYPE_BATTERY) {
        if (psy_get_property(psy, POWER_SUPPLY_PROP_STATUS, &status)) return;
        static const unsigned full_colour[3] = {0, 255, 0}, charging_colour[3] = {255, 128, 0}, off[3] = {0, 0, 0};
        switch (status.intval) {
        case POWER_SUPPLY_STATUS_FULL:
            led_trigger_event(psy->trig, LED_FULL);
            led_trigger_event(psy->charging_trig, LED_OFF);
            led_trigger_event(psy->full_trig, LED_FULL);
            // While charging this trigger blinks. LED_OFF ends the blinking first, so that
            // LED_FULL then gives a steady light.
            led_trigger_event(psy->charging_blink_full_solid_trig, LED_OFF);
            led_trigger_event(psy->charging_blink_full_solid_trig, LED_FULL);
            led_trigger_multicolour_event(psy->charging_orange_full_green_trig, full_colour, 3, LED_FULL);
            break;
        case POWER_SUPPLY_STATUS_CHARGING: {
            led_trigger_event(psy->trig, LED_FULL);
            led_trigger_event(psy->charging_trig, LED_FULL);
            led_trigger_event(psy->full_trig, LED_OFF);
            // By the LED class's convention, zero for both delays requests a default blink rate.
            unsigned long delay_on = 0, delay_off = 0;
            led_trigger_start_blink(psy->charging_blink_full_solid_trig, &delay_on, &delay_off);
            led_trigger_multicolour_event(psy->charging_orange_full_green_trig, charging_colour, 3, LED_FULL);
            break;
        }
        // Discharging, not charging and unknown all end up here with every battery trigger off.
        default:
            led_trigger_event(psy->trig, LED_OFF);
            led_trigger_event(psy->charging_trig, LED_OFF);
            led_trigger_event(psy->full_trig, LED_OFF);
            led_trigger_event(psy->charging_blink_full_solid_trig, LED_OFF);
            led_trigger_multicolour_event(psy->charging_orange_full_green_trig, off, 3, LED_OFF);
        }
        return;
    }
    psy_propval online;
    if (psy_get_property(psy, POWER_SUPPLY_PROP_ONLINE, &online)) return;
    led_trigger_event(psy->trig, online.intval ? LED_FULL : LED_OFF);
}

namespace {
int power_supply_class_init() {
    // The attribute table must be filled before the class exists, since each supply's sysfs files
    // are created from it.
    power_supply_init_attrs();
    return class_register(&power_supply_class);
}
}  // namespace

// Runs ahead of ordinary device initcalls, so the class is there when built-in drivers register
// supplies.
subsys_initcall(power_supply_class_init);
