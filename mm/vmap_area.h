// The bookkeeping of the vmalloc space, shared by the area allocator
// (mm/vmap_area.cpp), the mapping code (mm/vmalloc.cpp) and their tests.
#pragma once

#include <orvex/list.h>
#include <orvex/mutex.h>
#include <orvex/rbtree.h>
#include <orvex/spinlock.h>
#include <orvex/vmalloc.h>
#include <orvex/workqueue.h>

struct kmem_cache;
struct shrinker;

// Area flags: a vm_map_ram mapping, a vm_map_ram block; bits 8 and up
// hold the area's node id + 1 (0: no node).
constexpr unsigned long VMAP_RAM = 0x1, VMAP_BLOCK = 0x2;
constexpr unsigned int VMAP_NODE_SHIFT = 8;

// Areas of up to this many pages may wait in a node's size pools.
constexpr unsigned int MAX_VA_SIZE_PAGES = 256;
constexpr unsigned long LAZY_MAX_PAGES = 8192;

// One processor: one node, and every address belongs to it.
constexpr unsigned int nr_vmap_nodes = 1;
constexpr unsigned long vmap_zone_size = 1;

// Areas in address order: a red-black tree and a list of the same records.
struct vmap_area_tree {
    rb_tree_root root;
    list_head head;
};

// Freed areas of one size, kept for reuse without the free tree.
struct vmap_pool {
    list_head head;
    unsigned long len;
};

struct vmap_node_state {
    spinlock_t busy_lock;
    vmap_area_tree busy;  // in use
    spinlock_t lazy_lock;
    vmap_area_tree lazy;  // freed, TLB not yet flushed
    spinlock_t pool_lock;
    vmap_pool pool[MAX_VA_SIZE_PAGES];  // pool[i]: areas of i + 1 pages
    bool skip_populate;                 // freed areas bypass the pools
    list_head purge_list;
    work_item purge_work;
    unsigned long nr_purged;  // areas the last purge of this node handled
};

// Free space, each record's subtree_max_size the largest free size in
// its subtree.  Guarded by free_area_lock.
extern vmap_area_tree free_area_tree;
extern spinlock_t free_area_lock;
extern vmap_node_state vmap_nodes[nr_vmap_nodes];
extern kmem_cache* vmap_area_cachep;
extern mutex purge_mutex;
extern work_item drain_vmap_work;
extern shrinker* vmap_node_shrinker;
unsigned long vmap_lazy_pages();

// Free-tree operations on any tree (the caller holds its lock).
void vmap_area_tree_init(vmap_area_tree* t);
// The lowest free area that can hold size bytes at the alignment from
// vstart on (by the search length rule), or null.
vmap_area* free_tree_find_lowest(vmap_area_tree* t, unsigned long size, unsigned long align,
                                 unsigned long vstart, unsigned long vend);
// Takes the lowest fitting range inside [vstart, vend) out of the free
// space: 0 with its start in *addr, or -ENOENT (nothing fits), -ERANGE
// (the lowest fit ends past vend), -ENOMEM (no record for a split).
int free_tree_alloc(vmap_area_tree* t, unsigned long size, unsigned long align, unsigned long vstart,
                    unsigned long vend, unsigned long* addr);
// Gives a record's range back, joined with the free areas it touches.
// Returns the record that now holds it, or null when the range overlapped
// free space (reported; the record is freed).
vmap_area* free_tree_merge(vmap_area_tree* t, vmap_area* va);

// Size pools.
vmap_area* vmap_pool_take(vmap_node_state* vn, unsigned long size, unsigned long align, unsigned long vstart,
                          unsigned long vend);
void vmap_pool_decay(vmap_node_state* vn, bool full);
unsigned vmap_node_shrink_count(shrinker* s, struct shrink_control* sc);
unsigned vmap_node_shrink_scan(shrinker* s, struct shrink_control* sc);

// Puts an area taken off the busy tree back (a detach that found no
// vm_struct on it).
void vmap_area_busy_relink(vmap_area* va);

// The work that runs the frees deferred from interrupt context
// (mm/vmalloc.cpp), set up with the allocator.
void vfree_deferred_init();

// vm_map_ram blocks with no page in use are freed (mm/vmalloc.cpp); the
// caller holds purge_mutex.
void vmap_purge_fragmented_blocks();

// The early registrations (vm_area_register_early), sorted by address;
// vmalloc_init turns them into busy areas.
extern vm_struct* vmlist;
