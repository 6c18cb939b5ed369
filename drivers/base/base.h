// What the driver-core files share among themselves.
#pragma once

#include <orvex/device.h>
#include <orvex/fwnode.h>
#include <orvex/klist.h>
#include <orvex/list.h>
#include <orvex/notifier.h>

struct device_core_part {
    list_head children;       // of device_core_part.knode_parent
    list_head knode_parent;
    list_head knode_driver;
    list_head knode_bus;
    list_head deferred_probe;
    klist_node knode_class;   // on the class's device list
    char* deferred_probe_reason;
    dev_driver* async_driver;  // chosen for an asynchronous attach
    device* device;
    bool dead;
};

struct driver_core_part {
    kobject kobj;
    list_head devices;        // of device_core_part.knode_driver
    list_head knode_bus;
    dev_driver* driver;
    kobject* mkobj;           // a built-in driver's module directory
};

struct subsys_core_part {
    kset subsys;
    kset* devices_kset;
    kset* drivers_kset;
    list_head devices;        // of device_core_part.knode_bus
    list_head drivers;        // of driver_core_part.knode_bus
    mutex mutex;
    blocking_notifier_head bus_notifier;
    bool drivers_autoprobe;
    bus_type* bus;
    device* dev_root;  // the root device of a subsystem, or none
    list_head entry;
    device_class* cls;        // for a class: its record
    klist klist_devices;      // for a class: its devices
    list_head interfaces;     // class_watcher or bus_interface records
};

// A registered class's core record, with a reference, or none.
subsys_core_part* class_core_lookup(const device_class* cls);
void class_core_put(subsys_core_part* sp);
// The class's device list and watchers, at device_add and device_del.
void class_device_added(device* dev);
void class_device_removed(device* dev);

subsys_core_part* bus_core_lookup(const bus_type* bus);
kset* devices_set_get();
// The top-level "class" set.
kset* class_set_get();
kset* bus_set_get();
void driver_deferred_probe_del(device* dev);
int bus_add_driver(dev_driver* drv);
void bus_drop_driver(dev_driver* drv);
void deferred_timeout_rearm();

// The deferred-probe list of devices waiting for a retry.
void deferred_list_add(device* dev);

// Device links at the points of binding and unbinding.
void device_links_init(device* dev);
int device_links_start();
void devices_move_to_tail(device* dev);
int links_gate_suppliers(device* dev);
void links_on_bound(device* dev);
void links_on_forced_bind(device* dev);
void links_on_probe_failed(device* dev);
void links_on_unbound(device* dev);
bool links_consumers_busy(device* dev);
void links_unbind_consumers_first(device* dev);
// Deletes every link of a device that is going away.
void links_purge(device* dev);

// The type of every device object.
extern const kobj_type device_kobj_type;

// The "online" file of devices whose bus can take them offline.
int device_add_online_file(device* dev);
void device_remove_online_file(device* dev);

// Start-up steps of the driver core.
int classes_start();
int firmware_start();
void container_dev_init();

// Firmware links at the points of adding, probing and binding.
extern mutex link_write_lock;
extern mutex fw_link_lock;
extern u32 fw_links_mode;
extern bool fw_links_drivers_in;
extern bool fw_links_best_effort;
extern int fw_links_sync_mode;
fwnode_handle* fw_links_first_waiting(const fwnode_handle* fw);
bool fw_cycle_scan(fwnode_handle* con, fwnode_handle* sup);
int fw_link_to_device_link(device* con, fwnode_handle* sup, fw_link* link);
void fw_links_device_added(device* dev);
// A device added after every driver registered that none matched.
void fw_links_device_matched_none(device* dev);
// 0, -EAGAIN (best effort: probe anyway) or -EPROBE_DEFER.
int fw_links_probe_check(device* dev);
void fw_links_on_bound(device* dev);
bool fw_links_waiting(const device* dev);
// "waiting_for_supplier" exists while links are tracked and enforced.
bool fw_links_shown();
void fw_link_relax(dev_link* link);
void fw_links_all_drivers_in();
void fw_links_sync_timeout();
void device_put_glue_dir(device* dev, kobject* glue);

// Cache descriptions: the attribute groups of an index directory, the
// device tree's facts for a processor's leaves, and the sharing masks.
extern const sysfs_attr_group* cache_index_groups[];
int cache_setup_of(unsigned cpu);
void cache_shared_map_setup(unsigned cpu);
