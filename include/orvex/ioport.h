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

// Bits of the resource's own kind: for an interrupt, its trigger.
#define IORESOURCE_BITS 0x000000ff
#define IORESOURCE_IRQ_HIGHEDGE 0x1
#define IORESOURCE_IRQ_LOWEDGE 0x2
#define IORESOURCE_IRQ_HIGHLEVEL 0x4
#define IORESOURCE_IRQ_LOWLEVEL 0x8
#define IORESOURCE_TYPE_BITS 0x00001f00
#define IORESOURCE_IO 0x00000100
#define IORESOURCE_MEM 0x00000200
#define IORESOURCE_REG 0x00000300
#define IORESOURCE_IRQ 0x00000400
#define IORESOURCE_DMA 0x00000800
#define IORESOURCE_BUS 0x00001000
#define IORESOURCE_PREFETCH 0x00002000
#define IORESOURCE_MEM_NONPOSTED 0x00000080
#define IORESOURCE_MEM_64 0x00100000
#define IORESOURCE_WINDOW 0x00200000
#define IORESOURCE_DISABLED 0x10000000
#define IORESOURCE_UNSET 0x20000000

struct range {
    u64 start;
    u64 end;
};

static inline resource_size_t resource_size(const resource* res) { return res->end - res->start + 1; }

// The resource tree: two roots, children sorted by start, never
// overlapping, each inside its parent.
typedef resource io_resource;

#define IORESOURCE_SYSRAM 0x01000000
#define IORESOURCE_MUXED 0x00400000
#define IORESOURCE_BUSY 0x80000000
#define IORESOURCE_SYSTEM_RAM (IORESOURCE_MEM | IORESOURCE_SYSRAM)
#define IORES_DESC_NONE 0
#define IORES_DESC_DEVICE_PRIVATE_MEMORY 6
#define REGION_INTERSECTS 0
#define REGION_DISJOINT 1
#define REGION_MIXED 2
#define MEMREMAP_WB 0x1
#define MEMREMAP_WT 0x2
#define MEMREMAP_WC 0x4

extern resource port_resource_root;
extern resource memory_resource_root;

int resource_claim(resource* root, resource* res);
resource* resource_claim_conflict(resource* root, resource* res);
int release_resource(resource* res);
int resource_insert(resource* parent, resource* res);
resource* resource_insert_conflict(resource* parent, resource* res);
int resource_allocate_space(resource* root, resource* res, resource_size_t size, resource_size_t min,
                            resource_size_t max, resource_size_t align,
                            resource_size_t (*alignf)(void*, const resource*, resource_size_t, resource_size_t),
                            void* alignf_data);
resource* resource_region_claim(resource* parent, resource_size_t start, resource_size_t n, const char* name,
                                int flags);
void resource_region_release(resource* parent, resource_size_t start, resource_size_t n);
int resource_range_classify(resource_size_t start, size_t size, unsigned long flags, unsigned long desc);
int system_ram_walk(unsigned long start_pfn, unsigned long nr_pages, void* arg,
                    int (*func)(unsigned long, unsigned long, void*));
bool resource_pfn_is_system_ram(unsigned long pfn, unsigned long count);
// The /proc/iomem and /proc/ioports text of a tree into a buffer; the
// length it needs.
size_t resource_tree_format(resource* root, char* buf, size_t size, bool show_addresses);
void resource_tree_boot_init();
void resource_tree_platform_init();
extern "C" {
void* memory_remap(resource_size_t offset, size_t size, unsigned long flags);
void memory_unmap(void* addr);
}

// Managed forms: released with the device, or early by these calls (a
// warning when no record matches).
struct device;
resource* devm_resource_region_claim(device* dev, resource* parent, resource_size_t start, resource_size_t n,
                                     const char* name);
void devm_resource_region_release(device* dev, resource* parent, resource_size_t start, resource_size_t n);
void devm_resource_release_early(device* dev, resource* claimed);
void* devm_memory_remap(device* dev, resource_size_t offset, size_t size, unsigned long flags);
void devm_memory_unmap(device* dev, void* addr);

// The page-cache mapping that stands for physical memory ("iomem" file system).
struct page_cache_mapping;
page_cache_mapping* iomem_mapping_of();
