// Interrupt domains: a controller's hardware numbers mapped to interrupt
// numbers, and the device-tree interrupt specifiers translated to them.
#pragma once

#include <orvex/fwnode.h>
#include <orvex/list.h>
#include <orvex/radix-tree.h>
#include <orvex/types.h>

struct irq_data;
struct irq_desc;
struct irq_domain;

// count tells how many entries of cells are in use, so it has to stay within 0 to 16. It is
// signed: a value of -1 passed on as an unsigned count would become 4294967295.
struct irq_spec {
    fwnode_handle* fwnode;
    s32 count;
    u32 cells[16];
};

// Holds as many cells as irq_spec, so the arguments of one fit the other without truncation as
// long as args_count itself is within 16.
struct of_phandle_args {
    fwnode_handle* np;
    int args_count;
    u32 args[16];
};

struct irq_domain_ops_table {
    bool (*match)(irq_domain* d, fwnode_handle* node, u32 bus_token);
    bool (*select)(irq_domain* d, const irq_spec* specifier, u32 bus_token);
    int (*map)(irq_domain* d, unsigned int virq, u32 hwirq);
    void (*unmap)(irq_domain* d, unsigned int virq);
    int (*xlate)(irq_domain* d, fwnode_handle* node, const u32* cells, unsigned int count, u32* hwirq,
                 unsigned int* type);
};

#define DOMAIN_NAME_ALLOCATED 0x2
// Zero, so a setup record that is zero-initialised and never sets bus_token asks for this value.
#define DOMAIN_BUS_ANY 0
#define DOMAIN_BUS_WIRED 1
#define DOMAIN_BUS_PLATFORM_MSI 4

struct irq_domain {
    list_head link;
    const char* name;
    const irq_domain_ops_table* ops;
    void* host_data;
    u32 flags;
    u32 map_count;
    irq_domain* root;
    fwnode_handle* fwnode;
    u32 bus_token;
    void* dev;
    void (*exit)(irq_domain* d);
    u32 hwirq_max;
    u32 revmap_size;
    radix_tree_root revmap_tree;
    // A flexible array: it adds nothing to sizeof(irq_domain), has to stay the last member and
    // needs its space added to the allocation. With 8-byte pointers, 32 slots take 256 more bytes
    // and allow indexes 0 to 31.
    irq_data* revmap[];
};

struct irq_domain_setup {
    fwnode_handle* fwnode;
    u32 domain_flags;
    u32 size;
    u32 hwirq_max;
    u32 direct_max;
    u32 hwirq_base;
    u32 virq_base;
    u32 bus_token;
    const char* name_suffix;
    const irq_domain_ops_table* ops;
    void* host_data;
    void* dev;
    irq_domain* parent;
    int (*init)(irq_domain* d);
    void (*exit)(irq_domain* d);
};

// The handle is the first member, so a fwnode_handle pointer to it has the same address as the
// record around it. Moving it would break code that casts between the two.
struct irq_fwnode_record {
    fwnode_handle handle;
    fwnode_handle* parent;
    u32 kind;
    char* name;
    const u64* phys;
};

extern "C" {
irq_domain* irq_domain_create_simple(fwnode_handle* fwnode, unsigned int size, unsigned int first_irq,
                                     const irq_domain_ops_table* ops, void* host_data);
irq_domain* irq_domain_instantiate(const irq_domain_setup* setup);
void irq_domain_remove(irq_domain* domain);
void irq_set_default_domain(irq_domain* domain);
irq_domain* irq_get_default_domain();
unsigned int irq_create_mapping_affinity(irq_domain* domain, u32 hwirq, const void* affinity);
unsigned int irq_create_mapping_from_args(const of_phandle_args* args);
unsigned int irq_create_spec_mapping(const irq_spec* specifier);
void irq_dispose_mapping(unsigned int virq);
irq_desc* __irq_resolve_mapping(irq_domain* domain, u32 hwirq, unsigned int* irq);
irq_domain* irq_domain_find_for_spec(const irq_spec* specifier, u32 bus_token);
void irq_domain_associate_range(irq_domain* domain, unsigned int virq_base, u32 hwirq_base, int count);
fwnode_handle* __irq_domain_alloc_fwnode(unsigned int kind, int id, const char* name, const u64* phys,
                                         fwnode_handle* parent);
void irq_domain_free_fwnode(fwnode_handle* handle);
int irq_domain_xlate_one_cell(irq_domain* d, fwnode_handle* node, const u32* cells, unsigned int count,
                              u32* hwirq, unsigned int* type);
int irq_domain_xlate_one_or_two(irq_domain* d, fwnode_handle* node, const u32* cells, unsigned int count,
                                u32* hwirq, unsigned int* type);
int irq_domain_xlate_cells(irq_domain* d, fwnode_handle* node, const u32* cells, unsigned int count,
                           u32* hwirq, unsigned int* type);
int irq_spec_translate_one(const irq_spec* specifier, u32* hwirq, unsigned int* type);
int irq_spec_translate_two(const irq_spec* specifier, u32* hwirq, unsigned int* type);
int irq_spec_translate_two_or_three(const irq_spec* specifier, u32* hwirq, unsigned int* type);
}

static inline unsigned int irq_create_mapping(irq_domain* domain, u32 hwirq) {
    return irq_create_mapping_affinity(domain, hwirq, nullptr);
}
// The returned descriptor decides the result, not the number: when the lookup gives null, the
// answer is 0 even if irq was written. Callers therefore read 0 as "no mapping" and must not use
// it as an interrupt number.
static inline unsigned int irq_find_mapping(irq_domain* domain, u32 hwirq) {
    unsigned int irq = 0;
    return __irq_resolve_mapping(domain, hwirq, &irq) ? irq : 0;
}
