// Swap entries, swap areas and the swap services reclaim and shared memory call.
#pragma once

#include <orvex/completion.h>
#include <orvex/list.h>
#include <orvex/pagemap.h>
#include <orvex/rbtree.h>
#include <orvex/spinlock.h>
#include <orvex/swap_area.h>
#include <orvex/sysinfo.h>
#include <orvex/wait.h>
#include <orvex/workqueue.h>

// A swap entry: area type in bits 26-31, slot offset in bits 0-25.
#define MAX_SWAPFILES 28
#define SWAP_TYPE_SHIFT 26
#define SWAP_OFFSET_MASK ((1ul << SWAP_TYPE_SHIFT) - 1)
// The largest area: the page-table form holds 24 offset bits.
#define SWAP_MAX_AREA_PAGES 0x1000000ul
// A shared-memory page whose swap read failed: reading it gives -EIO.
#define SWAP_ERROR_TYPE 31u

static inline unsigned long swp_entry(unsigned type, unsigned long offset) {
    return ((unsigned long)type << SWAP_TYPE_SHIFT) | (offset & SWAP_OFFSET_MASK);
}
static inline unsigned swp_type(unsigned long e) { return (unsigned)(e >> SWAP_TYPE_SHIFT) & 63; }
static inline unsigned long swp_offset(unsigned long e) { return e & SWAP_OFFSET_MASK; }
static inline unsigned long swp_error_entry() { return swp_entry(SWAP_ERROR_TYPE, 0); }
static inline bool swp_is_error(unsigned long e) { return swp_type(e) == SWAP_ERROR_TYPE; }
// In a shared-memory file's index a swap entry v is the value entry 2v + 1.
static inline void* swp_to_index_entry(unsigned long e) { return xa_mk_value(e); }
static inline unsigned long index_entry_to_swp(void* v) { return xa_to_value(v); }

// ---- clusters and slot words ----
#define SWAPFILE_CLUSTER 256u
#define SWP_TB_BAD 0xfffffff8u
#define SWP_TB_ZERO (1u << 27)
#define SWP_TB_COUNT_SHIFT 28
#define SWP_TB_COUNT_EXT 15u

enum swap_cluster_state : u8 { CLUSTER_ISOLATED, CLUSTER_FREE, CLUSTER_NONFULL, CLUSTER_FRAG, CLUSTER_FULL,
                               CLUSTER_DISCARD };

struct swap_cluster {
    u16 count;
    u8 state;
    u8 order;
    u32* table;  // SWAPFILE_CLUSTER slot words, none while free
    u32* ext;    // counts of 15 and more
    list_head link;
};

// ---- areas ----
#define SWP_USED 0x1u
#define SWP_WRITEOK 0x2u
#define SWP_DISCARDABLE 0x4u
#define SWP_SOLIDSTATE 0x10u
#define SWP_BLKDEV 0x40u
#define SWP_ACTIVATED 0x80u
#define SWP_FS_OPS 0x100u
#define SWP_AREA_DISCARD 0x200u
#define SWP_PAGE_DISCARD 0x400u
#define SWP_STABLE_WRITES 0x800u
#define SWP_SYNCHRONOUS_IO 0x1000u
#define SWP_HIBERNATION 0x2000u

// Bit 30 of inuse_pages: the area is off the available list.
#define SWAP_USAGE_OFFLIST_BIT 0x40000000u
#define SWAP_USAGE_COUNT_MASK (SWAP_USAGE_OFFLIST_BIT - 1)

struct swap_disk_extent {
    rb_tree_node node;
    u32 start_page;
    u32 nr_pages;
    u64 start_block;
};

struct file;
struct bdev;

struct swap_device {
    // Live while the area is enabled; the last holder's release signals done.
    int users;
    bool users_live;
    unsigned flags;
    s16 prio;
    list_head active_node;
    s8 type;
    unsigned long max;
    swap_cluster* clusters;
    list_head free_clusters, full_clusters;
    list_head nonfull_clusters[1], frag_clusters[1];
    unsigned long pages;
    atomic_t inuse_pages;
    unsigned long* shared_hint;
    rb_tree_root extents;
    unsigned nr_extents;
    bdev* bdev_;
    file* swap_file;
    completion done;
    work_item discard_work, reclaim_work;
    // Frees the slots whose last reference went while their cached folio
    // was busy (locked or under writeback): the slots it was handed, or
    // the whole area when more were handed than the list holds.
    work_item orphan_work;
    unsigned long orphan_slots[16];  // under lock
    unsigned orphan_count;
    bool orphan_overflow;
    list_head discard_clusters;
    list_head avail_node;
    spinlock_t lock;  // the clusters, their lists and the hint
};

extern swap_device* swap_areas[MAX_SWAPFILES];
extern list_head swap_active_list, swap_avail_list;
extern unsigned swap_area_count;
extern spinlock_t swap_lock;
extern atomic_t free_swap_pages;
extern unsigned long swap_total_pages;
extern int rotational_swap_count;

struct vm_area_struct;
struct inode;
struct fault_record;

// Areas (mm/swapfile.cpp).
struct pathname;
long swapon_path(pathname* name, int swap_flags);
long swapoff_path(pathname* name);
swap_device* get_swap_device(unsigned long e);
void release_swap_device(swap_device* d);
swap_device* swap_area_of(unsigned long e);
u64 swap_slot_sector(folio* f);
void swap_totals_fill(sysinfo_record* info);
bool swap_nearly_full();

// Slots (mm/swap_slots.cpp).
int swap_alloc_for_folio(folio* f);
int swap_entry_dup_for_folio(folio* f);
int swap_entry_dup(unsigned long e);
int swap_entry_prepare_count_table(unsigned long e, gfp_t gfp);
void swap_entry_put_for_folio(folio* f, unsigned long e);
void swap_entries_release_range(unsigned long e, unsigned long n);
int swap_entry_count(unsigned long e);
bool folio_release_swap_if_unused(folio* f);
long swap_try_reclaim_cached(swap_device* d, unsigned long offset, unsigned flags);
int swap_mark_bad_slot(swap_device* d, swap_cluster* clusters, unsigned long offset, bool beyond_end);
void swap_avail_remove(swap_device* d, bool for_swapoff);
void swap_avail_add(swap_device* d, bool for_swapon);
void swap_clusters_free(swap_device* d);
void swap_cpu_hint_forget(swap_device* d);
void swap_area_work_init(swap_device* d);
// Frees n slots of one cluster whose count is 0 (area lock held).
void swap_slots_free_locked(swap_device* d, unsigned long offset, unsigned n);
static inline swap_cluster* swap_cluster_of(swap_device* d, unsigned long offset) {
    return &d->clusters[offset / SWAPFILE_CLUSTER];
}
// The slot word of a locked cluster's slot, and its setter.
u32 swap_slot_word(swap_device* d, unsigned long offset);
void swap_slot_word_set(swap_device* d, unsigned long offset, u32 w);

// The swap cache (mm/swap_state.cpp).
folio* swapcache_lookup_folio(unsigned long e);
unsigned long swap_cache_shadow(unsigned long e);
void swap_cache_insert_folio(swap_cluster* c, folio* f, unsigned long e);
void swap_cache_delete_folio(swap_device* d, folio* f, unsigned long e, unsigned long shadow);
void swap_cache_remove_folio(folio* f);
void swap_cache_move_slots(folio* old, folio* nw);
// The area lock of a swap-cache folio's slots (null for a bad entry), for
// a caller that freezes the folio's references and moves its slots with
// swap_cache_move_slots_locked in one hold, as migration does.
spinlock_t* swap_cache_folio_lock(folio* f);
void swap_cache_move_slots_locked(folio* old, folio* nw);
bool swap_cache_detach_folio(folio* f);
#ifdef CONFIG_KTEST
// Test builds: called once reclaim's detach or migration has frozen the
// references of a swap-cache folio.
extern void (*swap_cache_frozen_hook)(folio* f);
#endif
// A new locked folio in the swap cache for slot e, or -EEXIST (one is
// cached), -ENOENT (the slot is free), -ENOMEM.
folio* swap_cache_new_folio(unsigned long e, gfp_t gfp);
folio* swap_read_into_cache(unsigned long e, gfp_t gfp);
folio* swap_read_async(unsigned long e, gfp_t gfp);
folio* swap_readahead_for_fault(unsigned long e, gfp_t gfp, fault_record* rec);
void swap_readahead_note_hit(folio* f, vm_area_struct* area, unsigned long addr);
void swap_cache_drop_if_unmapped(folio* f);
void release_pages_and_swap_cache(void* const* encoded, int n);
void swap_cache_drop_device(int type, unsigned long slots);
void swap_cache_release_orphans(swap_device* d);
void swap_orphans_note(unsigned long e);
// The slot at offset is handed to the area's orphan worker.
void swap_orphan_slot_note(swap_device* d, unsigned long offset);
void swap_cache_report();
extern bool vma_ra_enabled;
extern int swap_ra_order;

// I/O (mm/page_io.cpp).
// Pages of areas the file system does I/O for (flag SWP_FS_OPS) go in
// batches of up to 32 contiguous pages of one file; a plug holds the
// pending one.
struct swap_io_batch;
int swap_io_pool_create();
void swap_submit_write_batch(swap_io_batch* b);
void swap_submit_read_batch(swap_io_batch* b);
int swap_folio_write(folio* f, void* plug);
// The device write of a locked swap-cache folio, bypassing the compressed cache.
void swap_folio_write_device(folio* f);
void swap_folio_read(folio* f, void* plug);

// The compressed cache (mm/zswap.cpp); "zswap.enabled".
extern bool zswap_enabled;
bool zswap_offer_folio(folio* f);
int zswap_fetch_folio(folio* f);
void zswap_drop_slot(unsigned long e);
int zswap_area_attach(int type, unsigned long max);
void zswap_area_detach(int type);
void zswap_note_disk_swapin(folio* f);
unsigned long zswap_pool_pages();
unsigned long zswap_stored_pages();

// Brings every anonymous page kept on an area back into memory.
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
