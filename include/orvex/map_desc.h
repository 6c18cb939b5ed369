// Mapping descriptors: what a file's mmap-prepare hook sees of a mapping
// being made, and the follow-up step it may ask for once the area exists.
// The hook edits the descriptor instead of a live area, so the mapping
// core can check and apply its choices (and undo them) in one place.
#pragma once

#include <orvex/types.h>

struct mm_struct;
struct file;
struct page;
struct vm_area_struct;
struct vm_area_operations;

// Follow-up steps of a descriptor.
enum map_desc_action_kind {
    MAP_ACTION_NOTHING = 0,
    MAP_ACTION_REMAP_FRAMES = 1,    // raw frames from action.pfn on
    MAP_ACTION_REMAP_PREPARED = 2,  // frames worked out from a physical range
    MAP_ACTION_IOMAP = 3,           // the physical range [phys, phys + size)
    MAP_ACTION_INSERT_PAGES = 4,    // action.nr_pages kernel pages from action.pages
};

struct map_desc_action {
    int kind;
    unsigned long start;  // user address the step begins at
    union {
        unsigned long pfn;
        phys_addr_t phys;
    };
    unsigned long size;  // bytes
    unsigned long prot;
    page** pages;
    unsigned long nr_pages;  // after inserting: how many were not mapped
    int error;               // reported instead of the step's own error
    // The file mapping's lock is held from linking the area until the
    // step is done, so nothing truncates the file in between.
    bool keep_mapping_locked;
};

// Zeroed before use.  A hook that puts another file in vm_file hands its
// reference on that file over to the mapping.
struct map_desc {
    mm_struct* mm;
    file* file_;  // the file being mapped
    unsigned long start, end;
    unsigned long pgoff;
    file* vm_file;  // the file the area will map
    unsigned long vm_flags;
    unsigned long page_prot;
    const vm_area_operations* vm_ops;
    void* private_data;
    map_desc_action action;
};

void map_desc_from_area(vm_area_struct* area, file* f, map_desc* desc);
int map_desc_prepare_action(map_desc* desc);
int map_desc_complete_action(map_desc* desc, vm_area_struct* area, bool keep_on_error);
// Maps an area through the file's mmap-prepare hook.
int vma_run_mmap_prepare(file* f, vm_area_struct* area);

// The steps themselves.
int remap_frames_prepare(map_desc* desc, unsigned long pfn);
int map_desc_iomap_prepare(map_desc* desc, phys_addr_t start, unsigned long len);
int map_desc_remap_complete(vm_area_struct* area, map_desc_action* action);
int map_desc_insert_check(map_desc* desc);
int map_desc_insert_pages(vm_area_struct* area, map_desc_action* action);

// Hooks of regular files and shared anonymous memory.
int generic_file_mmap_prepare(map_desc* desc);
int generic_file_readonly_mmap_prepare(map_desc* desc);
int shmem_zero_setup_desc(map_desc* desc);
