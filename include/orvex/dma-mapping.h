// Handing memory to bus-master devices: masks, streaming mappings with the
// cache maintenance of this non-coherent processor, and coherent buffers.
#pragma once

#include <orvex/device.h>
#include <orvex/gfp.h>
#include <orvex/types.h>

struct page;
struct scatterlist;
struct scatterlist_table;

#define DMA_ADDR_INVALID ((dma_addr_t)0xffffffffu)

enum dma_dir { DMA_DIR_BOTH = 0, DMA_DIR_TO_DEVICE = 1, DMA_DIR_FROM_DEVICE = 2, DMA_DIR_NONE = 3 };

#define DMA_ATTR_NO_CPU_ADDRESS 0x10u
#define DMA_ATTR_NO_CACHE_SYNC 0x20u
#define DMA_ATTR_PAGEWISE_ALLOC 0x80u
#define DMA_ATTR_QUIET 0x100u
#define DMA_ATTR_DEVICE_MEMORY 0x400u
#define DMA_ATTR_COHERENT_ONLY 0x1000u
#define DMA_ATTR_REFUSED 0x2000u

struct dev_coherent_pool {
    void* virt_base;
    u32 device_base;
    u32 first_frame;
    u32 pages;
    unsigned long* bitmap;
    u8 use_dma_offset;
};

extern "C" {
extern u64 dma_zone_limit;
int dma_set_mask(device* dev, u64 mask);
int dma_set_coherent_mask(device* dev, u64 mask);
bool __dma_need_sync(device* dev, dma_addr_t addr);
bool dma_can_mmap(device* dev);
size_t dma_largest_mapping_size(device* dev);
unsigned long dma_query_stub_zero(device* dev);
dma_addr_t dma_map_page_attrs(device* dev, page* pg, size_t offset, size_t size, int dir, unsigned long attrs);
dma_addr_t dma_map_phys(device* dev, phys_addr_t phys, size_t size, int dir, unsigned long attrs);
void dma_unmap_page_attrs(device* dev, dma_addr_t addr, size_t size, int dir, unsigned long attrs);
void dma_unmap_phys(device* dev, dma_addr_t addr, size_t size, int dir, unsigned long attrs);
// A linear-map buffer; DMA_ADDR_INVALID for vmalloc memory. dma_unmap_phys undoes it.
dma_addr_t dma_map_single(device* dev, void* addr, size_t size, int dir, unsigned long attrs);
int dma_map_sg_checked(device* dev, scatterlist* sg, int nents, int dir, unsigned long attrs);
unsigned int dma_map_scatterlist(device* dev, scatterlist* sg, int nents, int dir, unsigned long attrs);
int dma_map_sg_table(device* dev, scatterlist_table* sgt, int dir, unsigned long attrs);
void dma_unmap_scatterlist(device* dev, scatterlist* sg, int nents, int dir, unsigned long attrs);
void __dma_sync_single_for_cpu(device* dev, dma_addr_t addr, size_t size, int dir);
void __dma_sync_single_for_device(device* dev, dma_addr_t addr, size_t size, int dir);
void __dma_sync_sg_for_cpu(device* dev, scatterlist* sg, int nents, int dir);
void __dma_sync_sg_for_device(device* dev, scatterlist* sg, int nents, int dir);
void* dma_alloc_attrs(device* dev, size_t size, dma_addr_t* handle, gfp_t gfp, unsigned long attrs);
void dma_free_attrs(device* dev, size_t size, void* cpu_addr, dma_addr_t handle, unsigned long attrs);
page* dma_alloc_pages(device* dev, size_t size, dma_addr_t* handle, int dir, gfp_t gfp);
void dma_free_pages(device* dev, size_t size, page* pg, dma_addr_t handle, int dir);
scatterlist_table* dma_alloc_noncontiguous(device* dev, size_t size, int dir, gfp_t gfp, unsigned long attrs);
void dma_free_noncontiguous(device* dev, size_t size, scatterlist_table* sgt, int dir);
void* dma_vmap_noncontiguous(device* dev, size_t size, scatterlist_table* sgt);
void dma_vunmap_noncontiguous(device* dev, void* vaddr);

// Mapping buffers into a process's address space; 0 or a negative error
// (-ENXIO when the area reaches past the buffer).
struct vm_area_struct;
int dma_mmap_attrs(device* dev, vm_area_struct* area, void* cpu_addr, dma_addr_t handle, size_t size,
                   unsigned long attrs);
int dma_mmap_pages(device* dev, vm_area_struct* area, size_t size, page* pg);
int dma_mmap_noncontiguous(device* dev, vm_area_struct* area, size_t size, scatterlist_table* sgt);

// Managed coherent buffers, freed with the device's resources.
void* dma_managed_alloc(device* dev, size_t size, dma_addr_t* handle, gfp_t gfp, unsigned long attrs);
void dma_managed_free(device* dev, size_t size, void* cpu_addr, dma_addr_t handle);

// The direct mapping.
void* dma_direct_alloc(device* dev, size_t size, dma_addr_t* handle, gfp_t gfp, unsigned long attrs);
void dma_direct_free(device* dev, size_t size, void* cpu_addr, dma_addr_t handle, unsigned long attrs);
page* dma_direct_get_pages(device* dev, size_t size, gfp_t gfp);
page* dma_direct_alloc_pages(device* dev, size_t size, dma_addr_t* handle, gfp_t gfp);
void dma_direct_free_pages(device* dev, size_t size, page* pg, dma_addr_t handle);
int dma_direct_map_sg(device* dev, scatterlist* sg, int nents, int dir, unsigned long attrs);
void dma_direct_unmap_sg(device* dev, scatterlist* sg, int nents, int dir, unsigned long attrs);
void dma_direct_sync_sg_for_device(device* dev, scatterlist* sg, int nents, int dir);
void dma_direct_sync_sg_for_cpu(device* dev, scatterlist* sg, int nents, int dir);
int dma_direct_get_sgtable(device* dev, scatterlist_table* sgt, void* cpu_addr, dma_addr_t handle, size_t size,
                           unsigned long attrs);
int dma_direct_mmap(device* dev, vm_area_struct* area, void* cpu_addr, dma_addr_t handle, size_t size,
                    unsigned long attrs);
// Maps the frames of a buffer of size bytes from its first frame into the
// whole area, seen from the area's page offset.
int dma_mmap_frames(vm_area_struct* area, unsigned long first_pfn, size_t size);
bool dma_direct_supported(device* dev, u64 mask);
bool dma_direct_can_mmap(device* dev);
bool dma_direct_need_sync(device* dev);
size_t dma_direct_max_mapping_size(device* dev);
unsigned long dma_mapping_pgprot(device* dev, unsigned long prot);
bool dma_addr_reachable(device* dev, phys_addr_t phys, size_t size);
page* dma_alloc_from_atomic_pool(device* dev, size_t size, void** cpu_addr, gfp_t gfp,
                                 bool (*reachable)(device*, phys_addr_t, size_t));
bool dma_free_to_atomic_pool(void* start, size_t size);
int atomic_pool_init();
int coherent_pool_setup(const char* value);
void* dma_remap_contiguous(page* pg, size_t size, unsigned long prot);
void dma_remap_free(void* cpu_addr, size_t size);
page** dma_remap_find_pages(void* cpu_addr);
size_t atomic_pool_size_target();

// Per-device pools from reserved memory.
dev_coherent_pool* dev_coherent_pool_create(phys_addr_t phys, dma_addr_t device_addr, size_t size, int use_dma_offset);
int dev_coherent_pool_alloc(device* dev, ssize_t size, dma_addr_t* handle, void** ret);
int dev_coherent_pool_release(device* dev, int order, void* vaddr);
int dev_coherent_pool_mmap(device* dev, vm_area_struct* area, void* vaddr, size_t size, int* ret);
struct reserved_mem;
int reserved_pool_setup(bool reusable, reserved_mem* rmem);
int reserved_pool_device_init(reserved_mem* rmem, device* dev);
void reserved_pool_device_release(reserved_mem* rmem, device* dev);
}

struct reserved_mem {
    const char* name;
    phys_addr_t base;
    phys_addr_t size;
    void* priv;
};

static inline void* dma_alloc_coherent(device* dev, size_t size, dma_addr_t* handle, gfp_t gfp) {
    return dma_alloc_attrs(dev, size, handle, gfp, 0);
}
static inline void dma_free_coherent(device* dev, size_t size, void* cpu_addr, dma_addr_t handle) {
    dma_free_attrs(dev, size, cpu_addr, handle, 0);
}
