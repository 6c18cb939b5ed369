// Logical I/O-port ranges: hardware port ranges of firmware nodes mapped
// into one logical port space.
#pragma once

#include <orvex/list.h>
#include <orvex/types.h>

#define LOGIC_PIO_CPU_MMIO 0x1u

struct fwnode_handle;

struct logic_pio_hwaddr {
    list_head list;
    fwnode_handle* fwnode;
    phys_addr_t hw_start;
    phys_addr_t io_start;
    phys_addr_t size;
    unsigned long flags;
    const void* ops;
    void* hostdata;
};

// Adds a range to the registry (writers are serialised by the caller).
void logic_pio_register_range(logic_pio_hwaddr* range);
logic_pio_hwaddr* logic_pio_range_of(fwnode_handle* fwnode);
unsigned long logic_pio_translate(fwnode_handle* fwnode, phys_addr_t hw_addr, phys_addr_t size);

