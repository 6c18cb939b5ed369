// Device-tree address translation: "reg" entries carried up through the
// buses' "ranges" to processor addresses, resources, register windows and
// DMA regions.
#pragma once

#include <orvex/ioport.h>
#include <orvex/types.h>

struct of_node;

#define OF_BAD_ADDR (~0ull)

// How one kind of bus lays out its addresses.
struct of_bus_kind {
    const char* name;
    const char* addresses;  // the address property
    bool (*match)(const of_node* parent);
    void (*count_cells)(const of_node* child, int* na, int* ns);
    u64 (*map)(const u32* addr, const u32* range, int na, int ns, int pna, int fna);
    int (*translate)(u32* addr, u64 offset, int na);
    int flag_cells;
    unsigned int (*get_flags)(const u32* addr);
};
extern const of_bus_kind of_bus_kinds[3];
const of_bus_kind* of_bus_kind_of(const of_node* np);

struct of_range_cursor {
    const of_node* node;
    const of_bus_kind* bus;
    const u32* range;
    const u32* end;
    int na, ns, pna;
    bool dma;
};

struct of_range_entry {
    u64 bus_addr;
    u64 cpu_addr;
    u64 parent_bus_addr;
    u64 size;
    u32 flags;
};

// A device's DMA window; arrays end with a region of size 0.
struct of_dma_region {
    u32 cpu_start;
    u32 dma_start;
    u64 size;
};

u64 of_read_cells(const u32* cells, int n);
u64 of_translate_core(const of_node* dev, of_node* (*parent_step)(const of_node*), const u32* addr,
                      const char* rprop, const of_node** host);
u64 of_cpu_address(const of_node* np, const u32* addr);
u64 of_dma_cpu_address(const of_node* np, const u32* addr);
const u32* of_node_address_at(const of_node* np, int index, int bar_no, u64* size, unsigned int* flags);
int of_reg_to_resource(const of_node* np, int index, resource* r);
void* of_iomap(const of_node* np, int index);
int of_range_parser_start(of_range_cursor* parser, const of_node* np, const char* name);
int of_dma_range_parser_start(of_range_cursor* parser, const of_node* np);
of_range_entry* of_range_next(of_range_cursor* parser, of_range_entry* range);
int of_dma_regions(const of_node* np, of_dma_region** out);
of_node* of_dma_parent(const of_node* np);
bool of_dma_coherent(const of_node* np);
