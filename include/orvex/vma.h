// Structural changes of an address space's area tree: the merge request
// and commit plan behind every merge, split, expansion and shrink, the
// batch of one unmap, and the batch of areas leaving one file's tree.
// All of it runs with the address space's mmap lock held for writing.
#pragma once

#include <orvex/maple_tree.h>
#include <orvex/mm_area.h>

struct page_cache_mapping;

enum vma_merge_state { VMA_MERGE_START, VMA_MERGE_ERROR_NOMEM, VMA_MERGE_NOMERGE, VMA_MERGE_SUCCESS };

// One merge of a range [start, end) with the attributes it is to have.
struct vma_merge_request {
    mm_struct* mm;
    vm_area_struct* prev;    // the area before the range
    vm_area_struct* middle;  // the area being changed; null for a new range
    vm_area_struct* next;    // the area after the range
    vm_area_struct* target;  // the area that survives (output)
    unsigned long start, end, pgoff, flags;
    file* file_;
    anon_vma* anon;
    vma_merge_state state;
    vm_area_struct* copied_from;  // the source of a copy for a move
    u8 expand_only : 1;
    u8 give_up_on_oom : 1;
    u8 skip_probe : 1;
    u8 adjust_middle_start : 1;
    u8 adjust_next_start : 1;
    u8 remove_middle : 1;
    u8 remove_next : 1;
};

// What one commit changes: the area whose span is set, a neighbour whose
// start moves, the trees to lock, an area to insert and up to two to remove.
struct vma_commit_plan {
    vm_area_struct* area;
    vm_area_struct* adj_next;
    file* file_;
    page_cache_mapping* mapping;
    anon_vma* anon;
    vm_area_struct* insert;
    vm_area_struct* remove;
    vm_area_struct* remove2;
    bool skip_probe;
};

// The state of one unmap: the areas of [start, end) detached into a tree
// of their own (indexed 0, 1, 2, ... in address order) and their totals.
struct vma_unmap_batch {
    mm_struct* mm;
    vm_area_struct* first;
    vm_area_struct* prev;
    vm_area_struct* next;
    list_head* unmap_list;
    unsigned long start, end;
    unsigned long tree_start, tree_end;  // the page-table freeing range
    int nr_detached;
    bool release_lock;
    bool clear_tables_pending;
    unsigned long nr_pages, locked_pages, nr_accounted, exec_pages, stack_pages, data_pages;
    maple_tree detached;
};

// Areas of one file waiting to leave its tree under one lock.
struct file_unlink_batch {
    int count;
    vm_area_struct* areas[8];
};

vm_area_struct* vma_merge_new(vma_merge_request* req);
vm_area_struct* vma_modify_range(vma_merge_request* req);
vm_area_struct* vma_modify_keep_flags(vm_area_struct* prev, vm_area_struct* area, unsigned long start,
                                      unsigned long end);
vm_area_struct* vma_extend_merge(vm_area_struct* area, unsigned long delta);
int vma_expand_over(vma_merge_request* req);
int vma_shrink_to(vm_area_struct* area, unsigned long start, unsigned long end, unsigned long pgoff);
int vma_split(vm_area_struct* area, unsigned long addr, bool new_below);
int vma_commit_merge(vma_merge_request* req);
void vma_commit_prepare(vma_commit_plan* plan);
void vma_commit_complete(vma_commit_plan* plan, mtree_cursor* store, mm_struct* mm);
int vma_link_new(mm_struct* mm, vm_area_struct* area);
vm_area_struct* vma_copy_for_move(vm_area_struct** area, unsigned long addr, unsigned long len, unsigned long pgoff,
                                  bool* need_rmap_locks);
int vma_unmap_gather(vma_unmap_batch* b);
void vma_unmap_complete(vma_unmap_batch* b);
void vma_unmap_clear_tables(vma_unmap_batch* b);
int vma_unmap_aligned(vm_area_struct* first, mm_struct* mm, unsigned long start, unsigned long end,
                      list_head* unmap_list, bool release_lock);
unsigned long vma_map_region_core(file* f, unsigned long addr, unsigned long len, unsigned long flags,
                                  unsigned long pgoff, list_head* unmap_list);
int vma_brk_extend(vm_area_struct* heap, unsigned long addr, unsigned long len, unsigned long flags);
int vma_grow_down(vm_area_struct* area, unsigned long address);
void vma_close_area(vm_area_struct* area);
void vma_remove_area(vm_area_struct* area);
unsigned long vma_area_page_size(vm_area_struct* area);
int mm_lock_all_mappings(mm_struct* mm);
void mm_unlock_all_mappings(mm_struct* mm);
void file_unlink_batch_init(file_unlink_batch* b);
void file_unlink_batch_add(file_unlink_batch* b, vm_area_struct* area);
void file_unlink_batch_flush(file_unlink_batch* b);

// One mremap call, filled in this order as it proceeds.
enum remap_type { REMAP_INVALID = 0, REMAP_NO_RESIZE = 1, REMAP_SHRINK = 2, REMAP_EXPAND = 3 };
struct remap_request {
    unsigned long old_addr, old_len, new_len, flags, new_addr;
    list_head* uf;
    list_head* uf_unmap_early;
    list_head* uf_unmap;
    vm_area_struct* area;
    unsigned long delta;
    bool populate_expand;
    remap_type type;
    bool mmap_locked;
    unsigned long charged;
    bool cursor_reload;
};
#define MREMAP_MAYMOVE 0x1ul
#define MREMAP_FIXED 0x2ul
#define MREMAP_DONTUNMAP 0x4ul

// The entries of [old_addr, old_end) carried over to new_addr.
struct page_table_move_request {
    vm_area_struct* old_area;
    vm_area_struct* new_area;
    unsigned long old_addr, old_end, new_addr, len;
    bool need_rmap_locks;
    bool for_stack;  // the addresses may align down inside the area
};
unsigned long mremap_apply(remap_request* req);
unsigned long page_tables_move(page_table_move_request* req);
bool page_tables_can_align_down(const page_table_move_request* req, vm_area_struct* area, unsigned long addr,
                                unsigned long mask);
