// Virtually contiguous kernel memory: the vmalloc area, vmalloc/vfree,
// vmap/vunmap and I/O mappings.
#pragma once

#include <orvex/gfp.h>
#include <orvex/list.h>
#include <orvex/rbtree.h>
#include <orvex/types.h>

struct page;

// Area flags.
#define VM_IOREMAP 0x1u
constexpr unsigned long area_vmalloc = 0x2;
constexpr unsigned long area_vmap = 0x4;
constexpr unsigned long area_user = 0x8;
constexpr unsigned long area_dma_coherent = 0x10;
constexpr unsigned long area_uninitialized = 0x20;
constexpr unsigned long area_no_guard = 0x40;
constexpr unsigned long area_reset_perms = 0x100;
constexpr unsigned long area_put_pages = 0x200;
constexpr unsigned long area_allow_huge = 0x400;
constexpr unsigned long area_sparse = 0x1000;

// Page protections of kernel mappings.
#define PAGE_KERNEL 0x595ul
#define PAGE_KERNEL_EXEC 0x795ul
#define PAGE_KERNEL_NCG 0x5adul

struct vm_struct {
    vm_struct* next;
    void* addr;
    unsigned long size;  // guard page included
    unsigned long flags;
    page** pages;
    unsigned int area_page_count;
    phys_addr_t phys_addr;
    const void* caller;
    unsigned long requested_size;
};

struct vmap_area {
    unsigned long va_start;
    unsigned long va_end;    // exclusive
    rb_tree_node rb_node;    // in the free, busy or lazy tree
    list_head list;          // in that tree's address-ordered list, or a pool
    union {
        unsigned long subtree_max_size;  // free areas: the largest free size below
        vm_struct* vm;                   // busy areas
    };
    unsigned long flags;
};

#define MODULES_VADDR 0xbc000000ul
#define MODULES_END 0xc0000000ul

extern unsigned long vmalloc_area_start;
extern unsigned long vmalloc_area_end;

void vmalloc_init();
vmap_area* alloc_vmap_area(unsigned long size, unsigned long align, unsigned long vstart,
                           unsigned long vend, int node, gfp_t gfp_mask, unsigned long va_flags,
                           vm_struct* vm);
void vmap_area_free_lazy(vmap_area* va);
vm_struct* vmalloc_area_lookup(const void* addr);
vmap_area* vmap_area_unlink(unsigned long addr);
bool vmap_purge_lazy(unsigned long start, unsigned long end, bool full_pool_decay);
// Called (value 0, a pointer to a freed-count word) when an allocation
// finds no room; a callback that gives areas back adds to the count.
struct notifier_entry;
int vmap_notifier_register(notifier_entry* nb);
int vmap_notifier_unregister(notifier_entry* nb);
void vm_area_add_early(vm_struct* vm);
void vm_area_register_early(vm_struct* vm, size_t align);

void* __vmalloc_noprof(unsigned long size, gfp_t gfp_mask);
void* vmalloc_noprof(unsigned long size);
// n elements of size bytes; null when the product overflows.
void* vmalloc_array_noprof(size_t n, size_t size);
void* vmalloc_array_flags_noprof(size_t n, size_t size, gfp_t gfp);
void* vzalloc_noprof(unsigned long size);
void* vzalloc_on_node(unsigned long size, int node);
void* vmalloc_allow_huge(unsigned long size, gfp_t gfp_mask);
void* vmalloc_node_range(unsigned long size, unsigned long align, unsigned long start,
                         unsigned long end, gfp_t gfp_mask, unsigned long prot,
                         unsigned long vm_flags, int node, const void* caller);
void vfree(const void* addr);
void vfree_deferred(const void* addr);
void* vmap(page** pages, unsigned int count, unsigned long flags, unsigned long prot);
void vunmap(const void* addr);
// Short-lived mappings: up to 32 pages come out of shared 4 MiB blocks.
void* vm_map_ram(page** pages, unsigned int count, int node);
void vm_unmap_ram(const void* mem, unsigned int count);
// Flushes what vm_unmap_ram left in the TLB and purges the lazily freed
// areas, over [start, end) widened to cover them.
void vmap_flush_lazy_aliases(unsigned long start, unsigned long end, bool flush);
// Copies count bytes of the vmalloc area from addr into an iterator; what
// no mapping backs reads as zeros.  Returns the bytes produced.
struct iov_iter;
size_t vmalloc_read_into(iov_iter* iter, const char* addr, size_t count);
// The show routine of /proc/vmallocinfo.
struct seq_file;
int vmallocinfo_show(seq_file* m, void* v);
// Maps a vmalloc area made for user space (area_user) into a user area,
// from page pgoff on; 0 or -EINVAL.
struct vm_area_struct;
int remap_vmalloc_range(vm_area_struct* area, void* addr, unsigned long pgoff);
page* vmalloc_to_page(const void* addr);
unsigned long vmalloc_address_frame(const void* addr);
void* vrealloc(const void* p, size_t size, unsigned long align, gfp_t gfp_mask, int node);
// A new area (guard page included unless area_no_guard) in [start, end).
vm_struct* vmalloc_area_create(unsigned long size, unsigned long align, unsigned int shift, unsigned long flags,
                               unsigned long start, unsigned long end, int node, gfp_t gfp, const void* caller);
// The same with the defaults: any alignment, any node, GFP_KERNEL.
vm_struct* vmalloc_area_get(unsigned long size, unsigned long flags, unsigned long start,
                            unsigned long end, const void* caller);
void vmalloc_area_free(vm_struct* area);
bool vmalloc_object_report(const void* addr);

static inline bool is_vmalloc_addr(const void* x) {
    unsigned long a = (unsigned long)x;
    return a >= vmalloc_area_start && a < vmalloc_area_end;
}
static inline bool is_vmalloc_or_module_addr(const void* x) {
    unsigned long a = (unsigned long)x;
    return is_vmalloc_addr(x) || (a >= MODULES_VADDR && a < MODULES_END);
}

static inline void* vmalloc(unsigned long size) { return vmalloc_noprof(size); }
static inline void* vzalloc(unsigned long size) { return vzalloc_noprof(size); }
static inline void* __vmalloc(unsigned long size, gfp_t gfp) { return __vmalloc_noprof(size, gfp); }

// I/O mappings and executable memory.
void* ioremap_generic(phys_addr_t phys, size_t size, unsigned long prot);
void iounmap_generic(void* addr);
int ioremap_check_range(unsigned long start, unsigned long end, phys_addr_t phys, unsigned long prot);
enum execmem_type { EXECMEM_DEFAULT, EXECMEM_MODULE_TEXT = EXECMEM_DEFAULT, EXECMEM_KPROBES,
                    EXECMEM_FTRACE, EXECMEM_BPF, EXECMEM_MODULE_DATA, EXECMEM_TYPE_MAX };
void* execmem_allocate(int type, size_t size);
void executable_memory_free(void* addr);
void execmem_init();
// The ranges of executable memory by use: entry 0 is the default that the
// others without a start of their own copy.
struct execmem_range {
    unsigned long start, end, fallback_start, fallback_end, pgprot, alignment, flags;
};
extern execmem_range execmem_ranges[EXECMEM_TYPE_MAX];
// Checks and completes a table of ranges; false (with the message that
// module loading will fail) when its default entry is unusable.
bool execmem_ranges_complete(execmem_range* ranges);

extern "C" {
// Maps device memory into the vmalloc area (the ioremap of a running
// system); null when the area or memory is exhausted.
void* generic_ioremap_prot(phys_addr_t addr, unsigned long size, unsigned long flags);
void generic_iounmap(volatile void* addr);
}
