// Swap entries and the swap services reclaim and shared memory call.
#pragma once

#include <orvex/pagemap.h>
#include <orvex/sysinfo.h>

#define MAX_SWAP_DEVICES 4
#define SWAP_TYPE_SHIFT 26
#define SWAP_OFFSET_MASK ((1ul << SWAP_TYPE_SHIFT) - 1)
// A page whose swap read failed: reading it gives -EIO.
#define SWAP_ERROR_TYPE 31u

static inline unsigned long swp_entry(unsigned type, unsigned long offset) {
    return ((unsigned long)type << SWAP_TYPE_SHIFT) | (offset & SWAP_OFFSET_MASK);
}
static inline unsigned swp_type(unsigned long e) { return (unsigned)(e >> SWAP_TYPE_SHIFT) & 31; }
static inline unsigned long swp_offset(unsigned long e) { return e & SWAP_OFFSET_MASK; }
static inline unsigned long swp_error_entry() { return swp_entry(SWAP_ERROR_TYPE, 0); }
static inline bool swp_is_error(unsigned long e) { return swp_type(e) == SWAP_ERROR_TYPE; }
// In a shared-memory file's index a swap entry v is the value entry 2v + 1.
static inline void* swp_to_index_entry(unsigned long e) { return xa_mk_value(e); }
static inline unsigned long index_entry_to_swp(void* v) { return xa_to_value(v); }

struct swap_device;
struct vm_area_struct;
struct inode;
struct fault_record;

int swap_ram_device_add(unsigned long slots);
int swap_ram_device_remove(int type);
swap_device* get_swap_device(unsigned long e);
void put_swap_device(swap_device* d);
int swap_slot_assign_folio(folio* f);
void swap_entry_dup_for_folio(folio* f);
int swap_entry_dup(unsigned long e);
bool folio_release_swap_if_unused(folio* f);
void swap_entries_release_range(unsigned long e, unsigned long n);
folio* swap_readahead_fault(unsigned long e, gfp_t gfp, fault_record* rec);
void swap_cache_free_if_unmapped(folio* f);
void swap_entry_put_for_folio(folio* f, unsigned long e);
void swap_entry_free(unsigned long e);
folio* swapcache_lookup_folio(unsigned long e);
void swap_readahead_note_hit(folio* f);
void swap_cache_remove_folio(folio* f);
void swap_cache_replace_folio(folio* old, folio* nw);
bool swap_cache_detach_folio(folio* f);
int swap_writeout_folio(folio* f, void* plug);
folio* swap_read_into_cache(unsigned long e, gfp_t gfp);
folio* swap_cluster_readahead_folio(unsigned long e, gfp_t gfp);
void swap_cache_drop_device(int type, unsigned long slots);
// Brings every anonymous page kept on a device back into memory.
int swap_unuse_anon(int type);

// Shared-memory swap (mm/shmem_swap.cpp).
extern list_head shmem_swap_list;
unsigned long shmem_swapout_folio(folio* f, void* plug);
int shmem_swapin_entry(inode* i, unsigned long index, folio** out, int mode, gfp_t gfp, fault_record* rec,
                       unsigned* fault_ret);
unsigned long shmem_swap_free_entry(page_cache_mapping* m, unsigned long index, void* entry);
int shmem_swap_reclaim_all(int type);
unsigned long shmem_swap_usage_range(page_cache_mapping* m, unsigned long start, unsigned long end);
unsigned long shmem_area_swap_usage(vm_area_struct* a);
