// The device record of the driver model, with buses and drivers.
#pragma once

#include <orvex/bitops.h>
#include <orvex/klist.h>
#include <orvex/kobject.h>
#include <stdarg.h>
#include <orvex/list.h>
#include <orvex/mutex.h>
#include <orvex/notifier.h>
#include <orvex/spinlock.h>
#include <orvex/types.h>
#include <orvex/uidgid.h>
#include <orvex/workqueue.h>

struct dev_coherent_pool;
struct device;
struct of_node;
struct of_match_entry;
struct fwnode_handle;
struct bus_type;
struct dev_driver;
struct device_core_part;
struct driver_core_part;
struct subsys_core_part;
struct device_class;
struct module;

#define DEV_DMA_COHERENT 0x1ul   // accesses snoop the caches
#define DEV_DMA_SKIP_SYNC 0x2ul  // kept equal to the coherent flag

// Device flag bits.
#define DEV_READY_TO_PROBE 0
#define DEV_CAN_MATCH 1
#define DEV_STATE_SYNCED 5
#define DEV_OF_NODE_REUSED 7
#define DEV_OFFLINE_DISABLED 8
#define DEV_OFFLINE 9
#define DEV_ASYNC_SUSPEND 10  // may be suspended and resumed alongside its siblings
#define DEV_NODE_BY_OWNER 11  // device_add makes no node: the owner asks for it once the node can be opened

struct device_kind {
    const char* name;
    const sysfs_attr_group** groups;
    int (*uevent)(const device* dev, uevent_env* env);
    void (*release)(device* dev);
    // The node name under /dev when the class gives none (a copy to free).
    char* (*devnode)(const device* dev, u16* mode);
};

// A device's place in the device links: its links to suppliers and to
// consumers, its entry on the deferred sync-state list, and its link
// status (0 no driver, 1 probing, 2 bound, 3 unbinding).
struct dev_links_info {
    list_head suppliers;
    list_head consumers;
    list_head defer_sync;
    int status;
};

struct device {
    kobject kobj;
    device* parent;
    device_core_part* p;
    const char* init_name;
    const device_kind* type;
    bus_type* bus;
    dev_driver* driver;
    void* platform_data;
    void* driver_data;
    mutex lock;
    of_node* of_node;
    fwnode_handle* fwnode;
    u32 devt;
    u32 id;
    list_head devres_head;     // managed resources, oldest first
    spinlock_t devres_lock;
    void (*release)(device* dev);
    unsigned long flags;
    const char* driver_name;   // shown when no driver is bound
    const char* driver_override;  // binds only the driver of this name (owned; read with preemption off)
    u64* dma_mask;             // streaming mask; null: no streaming DMA
    u64 coherent_dma_mask;     // 0: not set
    u64 bus_dma_limit;         // 0: none
    const struct of_dma_region* dma_range_map;  // ends with a region of size 0
    dev_coherent_pool* dma_mem;
    list_head dma_pools;       // its DMA pools (mm/dmapool.cpp)
    u32 dma_offset;
    unsigned long dma_flags;
    device_class* dev_class;
    const sysfs_attr_group** groups;
    dev_links_info links;
};

struct bus_type {
    const char* name;
    const char* dev_name;
    const sysfs_attr_group** dev_groups;  // on each of the bus's devices
    int (*match)(device* dev, const dev_driver* drv);
    int (*uevent)(const device* dev, uevent_env* env);
    int (*probe)(device* dev);
    void (*remove)(device* dev);
    void (*shutdown)(device* dev);
    void (*sync_state)(device* dev);
    int (*online)(device* dev);
    int (*offline)(device* dev);
    bool need_parent_lock;
    const sysfs_attr_group** bus_groups;  // in the bus's directory
    const sysfs_attr_group** drv_groups;  // in each of its drivers' directories
    int (*dma_configure)(device* dev);    // before a driver's probe
    void (*dma_cleanup)(device* dev);     // after a failed probe and after remove
    bool driver_override;                 // its devices get "driver_override"
};

// How a driver probes: as the boot's "driver_async_probe=" list says,
// asynchronously where it can, or always at once.
enum { PROBE_DEFAULT_STRATEGY = 0, PROBE_PREFER_ASYNC = 1, PROBE_FORCE_SYNC = 2 };

struct dev_driver {
    const char* name;
    bus_type* bus;
    int probe_type;
    const of_match_entry* of_match_table;
    int (*probe)(device* dev);
    void (*remove)(device* dev);
    void (*shutdown)(device* dev);
    void (*sync_state)(device* dev);
    bool suppress_bind_attrs;  // no "bind" and "unbind" files
    driver_core_part* p;
    module* owner;             // null for a built-in driver
    const char* mod_name;      // a built-in driver's module name, or null
    const sysfs_attr_group** groups;      // in the driver's directory
    const sysfs_attr_group** dev_groups;  // on each device while it is bound
    void (*unbind)(device* dev);          // before the device's managed resources go
};

// A bus interface hears of every device of its bus, present and later.
struct bus_interface {
    const char* name;
    bus_type* subsys;
    list_head node;
    int (*add_dev)(device* dev, bus_interface* sif);
    void (*remove_dev)(device* dev, bus_interface* sif);
};

// Bus events, sent through the bus's notifier chain with the device.
enum {
    BUS_EVENT_DEVICE_ADDED = 0,
    BUS_EVENT_DEVICE_DELETING = 1,
    BUS_EVENT_DEVICE_GONE = 2,
    BUS_EVENT_BINDING = 3,
    BUS_EVENT_BOUND = 4,
    BUS_EVENT_UNBINDING = 5,
    BUS_EVENT_UNBOUND = 6,
    BUS_EVENT_BIND_FAILED = 7,
};

static inline const char* dev_name(const device* dev) {
    if (dev->kobj.name) return dev->kobj.name;
    return dev->init_name ? dev->init_name : "";
}
const char* dev_driver_string(const device* dev);
static inline void* dev_get_drvdata(const device* dev) { return dev->driver_data; }
static inline void dev_set_drvdata(device* dev, void* data) { dev->driver_data = data; }
static inline void device_enable_async_suspend(device* dev) { set_bit(DEV_ASYNC_SUSPEND, &dev->flags); }
static inline void device_disable_async_suspend(device* dev) { clear_bit(DEV_ASYNC_SUSPEND, &dev->flags); }
static inline bool device_async_suspend_enabled(const device* dev) { return test_bit(DEV_ASYNC_SUSPEND, &dev->flags); }

extern kset* devices_set;

void driver_core_start();

// Attributes of devices, drivers and buses: files in their sysfs
// directories, reached through their own show and store routines.
struct device_attribute {
    sysfs_attribute attr;
    ssize_t (*show)(device* dev, device_attribute* attr, char* buf);
    ssize_t (*store)(device* dev, device_attribute* attr, const char* buf, size_t count);
};
struct driver_attr_record {
    sysfs_attribute attr;
    ssize_t (*show)(dev_driver* drv, char* buf);
    ssize_t (*store)(dev_driver* drv, const char* buf, size_t count);
};
struct bus_attr_record {
    sysfs_attribute attr;
    ssize_t (*show)(const bus_type* bus, char* buf);
    ssize_t (*store)(const bus_type* bus, const char* buf, size_t count);
};
int device_create_file(device* dev, const device_attribute* attr);
void device_remove_file(device* dev, const device_attribute* attr);
int device_bin_file_create(device* dev, const sysfs_bin_attribute* attr);
void device_bin_file_remove(device* dev, const sysfs_bin_attribute* attr);
int driver_create_file(dev_driver* drv, const driver_attr_record* attr);
void driver_remove_file(dev_driver* drv, const driver_attr_record* attr);
int bus_file_create(bus_type* bus, const bus_attr_record* attr);
void bus_file_remove(bus_type* bus, const bus_attr_record* attr);
int device_uevent_fill(const kobject* kobj, uevent_env* env);
// The device's node name under /dev (its class's choice, else its name);
// *tmp is a copy to free, or none.  The mode from the class, or 0.
const char* device_node_name(const device* dev, u16* mode, u32* uid, u32* gid, char** tmp);
// Probes the pair under the parent and device locks: 0, -EAGAIN for a
// deferral, or a negative error.
int bind_pair_locked(dev_driver* drv, device* dev);
#define DEVT_MAJOR(devt) ((u32)(devt) >> 20)
#define DEVT_MINOR(devt) ((u32)(devt) & 0xfffffu)

// Device objects.
void device_initialize(device* dev);
int dev_set_name(device* dev, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
int device_add(device* dev);
int device_register(device* dev);
void device_del(device* dev);
void device_unregister(device* dev);
device* get_device(device* dev);
void put_device(device* dev);
int device_for_each_child(device* parent, void* data, int (*fn)(device* dev, void* data));
int device_walk_children_backwards(device* parent, void* data, int (*fn)(device* dev, void* data));
device* device_find_child(device* parent, const void* data, int (*match)(device* dev, const void* data));
int device_match_name(device* dev, const void* name);
int device_match_of_node(device* dev, const void* np);
int device_match_fwnode(device* dev, const void* fwnode);
int device_match_number(device* dev, const void* devt);
int device_match_any(device* dev, const void* unused);
void device_set_node(device* dev, fwnode_handle* fwnode);
void device_share_of_node(device* dev, const device* other);
// Puts a node behind the device's primary node, or makes it the primary.
void device_attach_secondary_fwnode(device* dev, fwnode_handle* fw);
bool device_is_dead(const device* dev);

// Classes: devices of one kind whatever their bus, each with a node name
// and mode for /dev.
struct device_class {
    const char* name;
    const sysfs_attr_group** class_groups;
    const sysfs_attr_group** dev_groups;
    int (*dev_uevent)(const device* dev, uevent_env* env);
    char* (*devnode)(const device* dev, u16* mode);
    void (*class_release)(device_class* cls);
    void (*dev_release)(device* dev);  // for devices without a release of their own
    void (*shutdown_pre)(device* dev);  // before the device's bus or driver shuts it down
    const kobject_ns_type_ops* ns_type;
    const void* (*namespace_tag)(const device* dev);
    bool registered;
    kset* dir;  // /sys/class/<name>
    // The owner of a device's sysfs files (root when not given).
    void (*get_ownership)(const device* dev, u32* uid, u32* gid);
};
int class_register(device_class* cls);
void class_unregister(device_class* cls);
device_class* class_new(const char* name);
void class_drop(device_class* cls);
struct class_attribute {
    sysfs_attribute attr;
    ssize_t (*show)(const device_class* cls, const class_attribute* attr, char* buf);
    ssize_t (*store)(const device_class* cls, const class_attribute* attr, const char* buf, size_t count);
};
int class_file_create(const device_class* cls, const class_attribute* attr, const void* ns);
void class_file_remove(const device_class* cls, const class_attribute* attr, const void* ns);

// Walking a class's devices, optionally of one type only.
struct subsys_core_part;
struct class_device_cursor {
    klist_iter ki;
    const device_kind* type;
    subsys_core_part* sp;
};
void class_dev_iter_init(class_device_cursor* iter, const device_class* cls, const device* start,
                         const device_kind* type);
device* class_iter_next_device(class_device_cursor* iter);
void class_iter_finish(class_device_cursor* iter);
int class_for_each_device(const device_class* cls, const device* start, void* data,
                          int (*fn)(device* dev, void* data));
device* class_find_device(const device_class* cls, const device* start, const void* data,
                          int (*match)(device* dev, const void* data));

// Callbacks for every device of a class, present and future.
struct class_watcher {
    list_head node;
    const device_class* cls;
    int (*add_dev)(device* dev);
    void (*remove_dev)(device* dev);
};
int class_watcher_add(class_watcher* iface);
void class_interface_unregister(class_watcher* iface);
device* device_create(device_class* cls, device* parent, u32 devt, void* drvdata, const char* fmt, ...)
    __attribute__((format(printf, 5, 6)));
device* device_create_with_groups(device_class* cls, device* parent, u32 devt, void* drvdata,
                                  const sysfs_attr_group** groups, const char* fmt, ...)
    __attribute__((format(printf, 6, 7)));
void device_destroy(device_class* cls, u32 devt);

// Buses and drivers.
int bus_register(bus_type* bus);
// A bus with a root device named after it under /sys/devices/system; the
// root gets the groups.  0 or a negative error.
int system_subsys_add(bus_type* bus, const sysfs_attr_group** groups);
// The same with the root device under /sys/devices/virtual.
int virtual_subsys_add(bus_type* bus, const sysfs_attr_group** groups);
// A subsystem's root device with a reference, or null.
device* bus_root_device_get(bus_type* bus);
int bus_interface_add(bus_interface* sif);
void bus_interface_remove(bus_interface* sif);
void bus_unregister(bus_type* bus);
bool bus_registered(const bus_type* bus);
int bus_add_device(device* dev);
void bus_offer_device(device* dev);
void bus_drop_device(device* dev);
int bus_register_notifier(bus_type* bus, notifier_entry* nb);
int bus_unregister_notifier(bus_type* bus, notifier_entry* nb);
void bus_event_send(device* dev, unsigned long event);
int bus_walk_devices(bus_type* bus, device* start, void* data, int (*fn)(device* dev, void* data));
device* bus_find_device(bus_type* bus, device* start, const void* data,
                        int (*match)(device* dev, const void* data));
int bus_walk_drivers(bus_type* bus, dev_driver* start, void* data, int (*fn)(dev_driver* drv, void* data));
void bus_reprobe_all(bus_type* bus);
// Tries to bind an unbound device: 1 bound, 0 no driver, or an error.
int bus_reprobe_one(device* dev);
// Unbinds the device's driver if any and looks for one again: 0 or the
// attach error.
int device_rebind_driver(device* dev);
// The "module" link of a driver and its link in the module's "drivers"
// directory (built-in drivers: the module directory of their name).
int driver_module_link_add(module* owner, dev_driver* drv);
void driver_module_link_remove(dev_driver* drv);
int driver_register(dev_driver* drv);
void driver_unregister(dev_driver* drv);
dev_driver* driver_lookup_by_name(const char* name, bus_type* bus);

// Binding.
int device_attach(device* dev);
// Binds the driver already set in the device without probing it.
int device_bind_driver(device* dev);
void device_first_probe(device* dev);
int driver_attach(dev_driver* drv);
void device_release_driver(device* dev);
void device_release_driver_with_parent(device* dev);
int driver_deferred_probe_check_state(device* dev);
void probing_block_all();
extern int deferred_probe_timeout;
void driver_unbind_all(dev_driver* drv);
int bus_match_pair(device* dev, const dev_driver* drv);
void deferred_retry_trigger();
void deferred_list_del(device* dev);
void deferred_reason_set(device* dev, const char* msg);
const char* deferred_reason(const device* dev);
void probe_wait_idle();
// No probe is running.
bool driver_probe_idle();

// Device links: a consumer that depends on a supplier.
#define LINK_F_STATELESS 0x1u
#define LINK_F_AUTOREMOVE_CONSUMER 0x2u
#define LINK_F_PM_RUNTIME 0x4u
#define LINK_F_RPM_ACTIVE 0x8u
#define LINK_F_AUTOREMOVE_SUPPLIER 0x10u
#define LINK_F_AUTOPROBE_CONSUMER 0x20u
#define LINK_F_MANAGED 0x40u
#define LINK_F_SYNC_STATE_ONLY 0x80u
#define LINK_F_INFERRED 0x100u
#define LINK_F_CYCLE 0x200u

enum {
    LINK_NOT_TRACKED = -1,
    LINK_DORMANT = 0,
    LINK_AVAILABLE = 1,
    LINK_CONSUMER_PROBE = 2,
    LINK_ACTIVE = 3,
    LINK_SUPPLIER_UNBIND = 4,
};

struct dev_link {
    device* supplier;
    list_head s_node;  // on the supplier's consumer links
    device* consumer;
    list_head c_node;  // on the consumer's supplier links
    device link_dev;   // of class "devlink"
    work_item rm_work;
    int status;
    u32 flags;
    refcount_t rpm_active;
    refcount_t refs;
};

dev_link* device_link_add(device* consumer, device* supplier, u32 flags);
void device_link_del(dev_link* link);
void device_link_drop_pair(device* consumer, device* supplier);
// Waits until deleted links have dropped their device references.
void device_link_wait_removal();
// Sync-state callbacks wait while held (the tree's devices being made).
void sync_state_hold();
void sync_state_release();

// Device-prefixed messages ("driver device: text"), stored with the
// device's identification.
struct dev_printk_info;
struct va_format;
void _dev_emerg(const device* dev, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void dev_print_alert(const device* dev, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void dev_print_crit(const device* dev, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void _dev_err(const device* dev, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void _dev_warn(const device* dev, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void dev_print_notice(const device* dev, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void _dev_info(const device* dev, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void _dev_printk(const char* level, const device* dev, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
void dev_print_core(const char* level, const device* dev, va_format* vaf);
void dev_fill_log_info(const device* dev, dev_printk_info* info);
void dev_emit_record(int level, const device* dev, const char* fmt, va_list args);
// Logs unless the error is -EPROBE_DEFER (then the device's deferred
// reason) or -ENOMEM; returns the error.
int dev_err_probe(const device* dev, int err, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
#define dev_emerg(dev, fmt, ...) _dev_emerg(dev, fmt, ##__VA_ARGS__)
#define dev_err(dev, fmt, ...) _dev_err(dev, fmt, ##__VA_ARGS__)
#define dev_warn(dev, fmt, ...) _dev_warn(dev, fmt, ##__VA_ARGS__)
#define dev_info(dev, fmt, ...) _dev_info(dev, fmt, ##__VA_ARGS__)
#define dev_notice(dev, fmt, ...) dev_print_notice(dev, fmt, ##__VA_ARGS__)
#define dev_alert(dev, fmt, ...) dev_print_alert(dev, fmt, ##__VA_ARGS__)
#define dev_crit(dev, fmt, ...) dev_print_crit(dev, fmt, ##__VA_ARGS__)

// Renaming, offline and online, root devices.
int device_rename(device* dev, const char* new_name);
// Moves an added device under another parent; order 1 puts it right after
// the parent in the devices list, 2 the parent right before it, 3 last.
int device_move(device* dev, device* new_parent, int order);
int device_chown_entries(device* dev, u32 uid, u32 gid);
int device_go_offline(device* dev);
int device_go_online(device* dev);
int dev_hotplug_trylock_sysfs();
void dev_hotplug_unlock();
struct module;
device* root_dev_register(const char* name, module* owner);
void root_dev_unregister(device* dev);

// Device nodes (drivers/base/devtmpfs.cpp).
int devtmpfs_start();
int devtmpfs_node_add(device* dev);
int devtmpfs_node_drop(device* dev);
int devtmpfs_boot_mount();
