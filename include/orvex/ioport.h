// Resources: ranges of I/O ports, memory, interrupts, DMA channels, buses.
#pragma once

#include <orvex/types.h>

typedef u32 resource_size_t;

struct resource {
    resource_size_t start;
    resource_size_t end;
    const char* name;
    unsigned long flags;
    unsigned long desc;
    resource *parent, *sibling, *child;
};

#define IORESOURCE_TYPE_BITS 0x00001f00
#define IORESOURCE_IO 0x00000100
#define IORESOURCE_MEM 0x00000200
#define IORESOURCE_REG 0x00000300
#define IORESOURCE_IRQ 0x00000400
#define IORESOURCE_DMA 0x00000800
#define IORESOURCE_BUS 0x00001000
#define IORESOURCE_PREFETCH 0x00002000
#define IORESOURCE_MEM_64 0x00100000
#define IORESOURCE_WINDOW 0x00200000
#define IORESOURCE_DISABLED 0x10000000
#define IORESOURCE_UNSET 0x20000000

struct range {
    u64 start;
    u64 end;
};

static inline resource_size_t resource_size(const resource* res) { return res->end - res->start + 1; }
