// Device-managed resources: records tied to a device and released with it,
// newest first.
#pragma once

#include <orvex/gfp.h>
#include <orvex/types.h>

struct device;
struct resource;

typedef void (*dr_release_t)(device* dev, void* res);
typedef int (*dr_match_t)(device* dev, void* res, void* match_data);

void* __devres_alloc_node(dr_release_t release, size_t size, gfp_t gfp, int node, const char* name);
void devres_add(device* dev, void* res);
void devres_free(void* res);
void* devres_find(device* dev, dr_release_t release, dr_match_t match, void* match_data);
// Runs the release of the matching record and frees it; 0 or -ENOENT.
int devres_release(device* dev, dr_release_t release, dr_match_t match, void* match_data);
// Releases every record, newest first (a driver detaching).
void devres_release_all(device* dev);

resource* devm_region_request(device* dev, resource* parent, u32 start, u32 n, const char* name);
void devm_region_release(device* dev, resource* parent, u32 start, u32 n);

// Managed I/O mappings.  Kinds: 0 plain, 1 uncached, 2 write-combining,
// 3 non-posted; only 0 and 2 can be mapped here.
enum devm_ioremap_kind { DEVM_IOREMAP = 0, DEVM_IOREMAP_UC, DEVM_IOREMAP_WC, DEVM_IOREMAP_NP };
void* devm_ioremap_typed(device* dev, phys_addr_t offset, u32 size, int kind);
void* devm_ioremap_plain(device* dev, phys_addr_t offset, u32 size);
void devm_ioremap_release(device* dev, void* res);
void* devm_ioremap_resource_typed(device* dev, const resource* res, bool write_combining);
void* devm_ioremap_region(device* dev, const resource* res);
void devm_iounmap_managed(device* dev, void* addr);
void devm_ioport_unmap_managed(device* dev, void* addr);
