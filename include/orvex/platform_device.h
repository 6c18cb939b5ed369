// Platform devices: on-chip blocks with a name, an id and resources,
// usually described by a device-tree node.
#pragma once

#include <orvex/device.h>
#include <orvex/ioport.h>
#include <orvex/of_address.h>

struct of_node;

struct platform_id_entry {
    char name[24];
    unsigned long driver_data;
};

struct platform_dev {
    const char* name;
    int id;
    bool id_auto;
    device dev;
    u64 platform_dma_mask;
    u32 num_resources;
    resource* resource;
    const platform_id_entry* id_entry;
};

struct software_node_desc;
struct swnode_property;
struct cpumask;

// What platform_device_register_full makes a device from.
struct platform_dev_info {
    device* parent;
    fwnode_handle* fwnode;
    bool of_node_reused;
    const char* name;
    int id;
    const resource* res;
    unsigned int num_res;
    const void* data;
    size_t size_data;
    u64 dma_mask;
    const software_node_desc* swnode;
    const swnode_property* properties;
};

struct platform_drv {
    int (*probe)(platform_dev* pdev);
    void (*remove)(platform_dev* pdev);
    void (*shutdown)(platform_dev* pdev);
    dev_driver driver;
    const platform_id_entry* id_table;
    bool prevent_deferred_probe;
};

#define PLATFORM_DEVID_NONE (-1)
#define PLATFORM_DEVID_AUTO (-2)

static inline platform_dev* to_platform_dev(device* d) { return container_of(d, platform_dev, dev); }
static inline platform_drv* to_platform_drv(dev_driver* d) { return container_of(d, platform_drv, driver); }

extern device platform_bus;
extern bus_type platform_bus_desc;

int platform_bus_start();
platform_dev* platform_device_new(const char* name, int id);
int platform_device_set_resources(platform_dev* pdev, const resource* res, u32 n);
int platform_device_set_data(platform_dev* pdev, const void* data, size_t size);
int platform_device_insert(platform_dev* pdev);
void platform_device_detach(platform_dev* pdev);
void platform_device_drop(platform_dev* pdev);
void platform_device_unregister(platform_dev* pdev);
int __platform_driver_register(platform_drv* drv, void* owner, const char* mod_name);
static inline int platform_driver_register(platform_drv* drv) { return __platform_driver_register(drv, nullptr, nullptr); }
void platform_driver_unregister(platform_drv* drv);
// A probe hook for drivers that must never bind.
int platform_probe_refuse(platform_dev* pdev);
// Registers each driver in order; on a failure the ones before it are
// unregistered again.
int platform_register_driver_set(platform_drv* const* drivers, unsigned int count, void* owner, const char* mod);
resource* platform_resource_by_type(platform_dev* pdev, unsigned long type, unsigned int index);
resource* platform_resource_by_name(platform_dev* pdev, unsigned long type, const char* name);
int platform_modalias_show(device* dev, char* buf, size_t size);
platform_dev* platform_device_register_full(const platform_dev_info* info);
void* devm_platform_map_region_res(platform_dev* pdev, unsigned int index, resource** res);
void* devm_platform_map_region(platform_dev* pdev, unsigned int index);
int platform_irq_with_affinity(platform_dev* pdev, unsigned int index, const cpumask** affinity);
int platform_irq_optional(platform_dev* pdev, unsigned int index);
int platform_irq_by_index(platform_dev* pdev, unsigned int index);
int platform_irq_by_name_optional(platform_dev* pdev, const char* name);
int platform_bus_dma_setup(device* dev);

// Platform devices from the device tree; a lookup table (ended by a row
// without compatible) names devices and gives them platform data.
struct of_aux_entry {
    const char* compatible;
    resource_size_t phys_addr;
    const char* name;
    void* platform_data;
};
extern const of_match_entry console_bus_ids[];
int of_platform_populate_tree(of_node* root, const of_match_entry* matches, const of_aux_entry* lookup,
                              device* parent);
int devm_of_platform_populate(device* dev);
void devm_of_platform_unpopulate(device* dev);
int of_dma_setup(device* dev, const of_node* np, bool force_dma, const u32* id);
platform_dev* of_platform_make_device(of_node* np, const char* name, device* parent);
platform_dev* of_platform_device_create_data(of_node* np, const char* name, void* data, device* parent);
platform_dev* of_platform_device_alloc(of_node* np, const char* name, device* parent);
int of_platform_device_add(platform_dev* pdev);
int of_platform_create_subtree(of_node* np, const of_match_entry* matches, const of_aux_entry* lookup,
                               device* parent, bool strict);
int of_platform_destroy_one(device* dev, void* unused);
void of_platform_unpopulate(device* parent);
int of_device_uevent_modalias(const device* dev, uevent_env* env);
void of_device_uevent_vars(const device* dev, uevent_env* env);
platform_dev* of_platform_device_for_node(of_node* np);
int of_modalias_text(const of_node* np, char* buf, int size);
int of_device_modalias_line(const device* dev, char* buf, int size);
void of_device_make_name(device* dev);

// Address translation.
