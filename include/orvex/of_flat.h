// Reads of the flattened device tree in place, for start-up before the
// live tree exists, and the reserved-memory regions found in it.
#pragma once

#include <orvex/list.h>
#include <orvex/types.h>

struct device;
struct of_node;

#define OF_FLAT_CMDLINE_SIZE 2048

extern int of_flat_addr_cells, of_flat_size_cells;

bool of_flat_verify(const void* fdt, phys_addr_t phys);
int of_flat_scan_root();
int of_flat_scan_nodes(int (*fn)(int node, const char* name, int depth, void* data), void* data);
const void* of_flat_prop(int node, const char* name, int* len);
const u32* of_flat_addr_size_prop(int node, const char* name, int* entries);
void of_flat_read_addr_size(const u32* list, int index, u64* addr, u64* size);
u64 of_flat_next_cells(int n, const u32** cursor);
int of_flat_is_compatible(int node, const char* text);
int of_flat_scan_chosen(char* cmdline);
bool of_flat_scan_memory();
int of_flat_scan_nodes_boot(char* cmdline);
void of_flat_reserve_blob();
void of_flat_reserved_mem_scan();
extern "C" int of_flat_scan_rmem_nodes(const void* fdt);

// Reserved-memory regions and the handlers that take them.
struct reserved_mem;
struct of_rmem_region;
struct of_rmem_handler_ops {
    int (*validate)(int node, phys_addr_t* align);
    void (*fixup)(int node, phys_addr_t base, phys_addr_t size);
    int (*node_setup)(int node, of_rmem_region* region);
    int (*device_setup)(of_rmem_region* region, device* dev);
    void (*device_release)(of_rmem_region* region, device* dev);
};

struct of_rmem_region {
    const char* name;
    const of_rmem_handler_ops* ops;
    phys_addr_t base;
    phys_addr_t size;
    void* priv;
};

struct of_rmem_assignment {
    list_head link;
    device* dev;
    of_rmem_region* region;
};

extern of_rmem_region* of_rmem_regions;
extern int of_rmem_count;
void of_rmem_record_node(int node, const char* name, phys_addr_t base, phys_addr_t size);
void of_rmem_save_static();
of_rmem_region* of_rmem_lookup(const of_node* np);
// The tree was copied elsewhere: the recorded region names follow it.
void of_rmem_rebase_names(const void* old_blob, size_t size, const void* new_blob);
int of_reserved_mem_device_init_by_idx(device* dev, const of_node* np, int idx);
void of_reserved_mem_detach_device(device* dev);
