// Non-volatile memories (EEPROMs, fuses, battery-backed RAM) as providers
// on the "nvmem" bus: a byte-addressed read and write, named cells inside,
// and sysfs files to read them.
#pragma once

#include <orvex/device.h>
#include <orvex/list.h>
#include <orvex/refcount.h>
#include <orvex/sysfs.h>
#include <orvex/types.h>

struct module;
struct of_node;
struct nvmem_provider;

typedef int (*nvmem_reg_read_t)(void* priv, unsigned int offset, void* val, size_t bytes);
typedef int (*nvmem_reg_write_t)(void* priv, unsigned int offset, void* val, size_t bytes);
typedef int (*nvmem_cell_post_process_t)(void* priv, const char* id, int index, unsigned int offset, void* buf,
                                         size_t bytes);

enum nvmem_type {
    NVMEM_TYPE_UNKNOWN = 0,
    NVMEM_TYPE_EEPROM = 1,
    NVMEM_TYPE_OTP = 2,
    NVMEM_TYPE_BATTERY_BACKED = 3,
    NVMEM_TYPE_FRAM = 4,
};

#define NVMEM_DEVID_NONE (-1)
#define NVMEM_DEVID_AUTO (-2)

struct nvmem_cell_desc {
    const char* name;
    unsigned int offset;
    size_t raw_len;
    unsigned int bytes;
    unsigned int bit_offset;
    unsigned int nbits;
    of_node* np;
    nvmem_cell_post_process_t read_post_process;
    void* priv;
};

// A region that reads as its fill byte and is never written.
struct nvmem_keepout {
    unsigned int start;
    unsigned int end;  // exclusive
    unsigned char value;
};

struct nvmem_provider_config {
    device* dev;
    const char* name;
    int id;
    module* owner;
    const nvmem_cell_desc* cells;
    int ncells;
    bool add_legacy_fixed_of_cells;
    void (*fixup_dt_cell_info)(nvmem_provider* nvmem, nvmem_cell_desc* cell);
    const nvmem_keepout* keepout;
    unsigned int nkeepout;
    int type;
    bool read_only;
    bool root_only;
    bool ignore_wp;
    of_node* of_node;
    nvmem_reg_read_t reg_read;
    nvmem_reg_write_t reg_write;
    int size;
    int word_size;
    int stride;
    void* priv;
    bool compat;
    device* base_dev;
};

struct nvmem_cell_record {
    const char* name;
    int offset;
    size_t raw_len;
    int bytes;
    int bit_offset;
    int nbits;
    nvmem_cell_post_process_t read_post_process;
    void* priv;
    of_node* np;
    nvmem_provider* nvmem;
    list_head node;
};

struct nvmem_provider {
    module* owner;
    device dev;
    int stride;
    int word_size;
    int id;
    refcount_t refcnt;
    size_t size;
    u8 read_only;
    u8 root_only;
    int flags;
    int type;
    sysfs_bin_attribute eeprom;
    list_head cells;
    const nvmem_keepout* keepout;
    unsigned int nkeepout;
    nvmem_reg_read_t reg_read;
    nvmem_reg_write_t reg_write;
    void* wp_gpio;
    device* layout;
    void* priv;
    // The "cells" group of sysfs and its files.
    attribute_group cells_group;
    sysfs_bin_attribute* cell_files;
    device* base_dev;  // holds the legacy "eeprom" file
};

struct nvmem_cell_handle {
    nvmem_cell_record* entry;
    const char* id;
    int index;
};

// A board's binding of a provider's cell to a consumer device.
struct nvmem_cell_lookup {
    const char* nvmem_name;
    const char* cell_name;
    const char* dev_id;
    const char* con_id;
    list_head node;
};

enum {
    NVMEM_ADD = 1,
    NVMEM_REMOVE = 2,
    NVMEM_CELL_ADD = 3,
    NVMEM_CELL_REMOVE = 4,
};

extern bus_type nvmem_bus;
// The bus of layout devices; layout drivers match by compatible string.
extern bus_type nvmem_layout_bus;
int nvmem_layout_driver_register(dev_driver* drv);
void nvmem_layout_driver_unregister(dev_driver* drv);

nvmem_provider* nvmem_register_device(const nvmem_provider_config* config);
nvmem_provider* devm_nvmem_register_device(device* dev, const nvmem_provider_config* config);
void nvmem_unregister_device(nvmem_provider* nvmem);
int nvmem_raw_read(nvmem_provider* nvmem, unsigned int offset, void* buf, size_t bytes);
int nvmem_raw_write(nvmem_provider* nvmem, unsigned int offset, void* buf, size_t bytes);
int nvmem_cell_add(nvmem_provider* nvmem, const nvmem_cell_desc* info);

nvmem_cell_handle* nvmem_cell_get(device* dev, const char* id);
// A cell named by a device-tree node's "nvmem-cells" / "nvmem-cell-names".
nvmem_cell_handle* of_nvmem_cell_get(of_node* np, const char* id);
void nvmem_cell_put(nvmem_cell_handle* cell);
void* nvmem_cell_read(nvmem_cell_handle* cell, size_t* len);
nvmem_cell_handle* devm_nvmem_cell_get(device* dev, const char* id);
void devm_nvmem_cell_put(device* dev, nvmem_cell_handle* cell);

void nvmem_add_cell_lookups(nvmem_cell_lookup* entries, size_t n);
void nvmem_del_cell_lookups(nvmem_cell_lookup* entries, size_t n);
int nvmem_register_notifier(notifier_entry* nb);
int nvmem_unregister_notifier(notifier_entry* nb);
