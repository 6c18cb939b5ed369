// Device-managed resources: records tied to a device and released with it,
// newest first.
#pragma once

#include <orvex/gfp.h>
#include <orvex/types.h>

#include <stdarg.h>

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
// Unlinks the newest matching record and hands it back to the caller
// (null when none); forgetting also frees it, without its release.
void* devres_take(device* dev, dr_release_t release, dr_match_t match, void* match_data);
int devres_forget(device* dev, dr_release_t release, dr_match_t match, void* match_data);
// Releases every record, newest first (unbinding, a failed probe, deletion);
// the number released, or -ENODEV for a list never initialised.
int devres_drain_device(device* dev);

// Groups bracket the records added between opening and closing; releasing
// a group releases those records (and the groups wholly inside it).
void* devres_open_group(device* dev, void* id, gfp_t gfp);
void devres_close_group(device* dev, void* id);
void devres_remove_group(device* dev, void* id);
int devres_release_group(device* dev, void* id);

// Managed memory, freed with the device's resources.
void devm_kmalloc_release(device* dev, void* res);
void* devm_kmalloc(device* dev, size_t size, gfp_t gfp);
static inline void* devm_kzalloc(device* dev, size_t size, gfp_t gfp) { return devm_kmalloc(dev, size, gfp | __GFP_ZERO); }
void devm_kfree(device* dev, const void* p);
void* devm_realloc_managed(device* dev, void* ptr, size_t new_size, gfp_t gfp);
void* devm_memdup(device* dev, const void* src, size_t len, gfp_t gfp);
char* devm_kstrdup(device* dev, const char* s, gfp_t gfp);
char* devm_vformat(device* dev, gfp_t gfp, const char* fmt, va_list args) __attribute__((format(printf, 3, 0)));
char* devm_kasprintf(device* dev, gfp_t gfp, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

// Managed pages: {address, order} records whose release frees the pages.
void managed_pages_free(device* dev, void* res);
unsigned long devm_get_managed_pages(device* dev, gfp_t gfp, unsigned int order);
void devm_free_managed_pages(device* dev, unsigned long addr);

// Actions: a routine called with its argument when the resources go.
int __devm_add_action(device* dev, void (*action)(void*), void* arg, const char* name);
#define devm_add_action(dev, action, arg) __devm_add_action(dev, action, arg, #action)
int devm_remove_action_nowarn(device* dev, void (*action)(void*), void* arg);
int devm_action_take(device* dev, void (*action)(void*), void* arg);
void devm_action_release_now(device* dev, void (*action)(void*), void* arg);
bool devm_action_present(device* dev, void (*action)(void*), void* arg);


// Managed I/O mappings.  Kinds: 0 plain, 1 uncached, 2 write-combining,
// 3 non-posted; only 0 and 2 can be mapped here.
enum devm_ioremap_kind { DEVM_IOREMAP = 0, DEVM_IOREMAP_UC, DEVM_IOREMAP_WC, DEVM_IOREMAP_NP };
void* devm_ioremap_typed(device* dev, phys_addr_t offset, u32 size, int kind);
void* devm_ioremap_plain(device* dev, phys_addr_t offset, u32 size);
void devm_ioremap_release(device* dev, void* res);
void* devm_ioremap_resource_typed(device* dev, const resource* res, bool write_combining);
void* devm_ioremap_region(device* dev, const resource* res);
// The node's index-th address range, reported in *size when asked.
struct of_node;
void* devm_of_iomap_index(device* dev, const of_node* np, int index, u32* size);
void devm_iounmap_managed(device* dev, void* addr);
void devm_ioport_unmap_managed(device* dev, void* addr);
