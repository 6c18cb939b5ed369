// The memory node, its two zones, free areas, pageblocks and migrate types.
#pragma once

#include <orvex/gfp.h>
#include <orvex/mm_types.h>

enum migratetype {
    MIGRATE_UNMOVABLE = 0, MIGRATE_MOVABLE = 1, MIGRATE_RECLAIMABLE = 2, MIGRATE_HIGHATOMIC = 3,
    MIGRATE_PCPTYPES = 3, MIGRATE_TYPES = 4,
};

enum zone_stat_item {
    NR_FREE_PAGES, NR_FREE_PAGES_BLOCKS, NR_ZONE_INACTIVE_ANON, NR_ZONE_ACTIVE_ANON,
    NR_ZONE_INACTIVE_FILE, NR_ZONE_ACTIVE_FILE, NR_ZONE_UNEVICTABLE, NR_ZONE_WRITE_PENDING,
    NR_MLOCK, NR_ZSPAGES, NR_FREE_CMA_PAGES, NR_VM_ZONE_STAT_ITEMS,
};

// System-wide event counters and node items, in the order /proc/vmstat
// shows them.
enum vm_event_item {
    PGPGIN = 0, PGPGOUT, PSWPIN, PSWPOUT, PGALLOC_NORMAL, PGALLOC_MOVABLE, ALLOCSTALL_NORMAL,
    ALLOCSTALL_MOVABLE, PGSKIP_NORMAL, PGSKIP_MOVABLE, PGFREE, PGACTIVATE, PGDEACTIVATE, PGLAZYFREE, PGFAULT,
    PGMAJFAULT, PGLAZYFREED, PGREUSE, PGSCAN_DIRECT_THROTTLE, PGINODESTEAL, SLABS_SCANNED, KSWAPD_INODESTEAL,
    KSWAPD_LOW_WMARK_HIT_QUICKLY, KSWAPD_HIGH_WMARK_HIT_QUICKLY, PAGEOUTRUN, PGROTATED, DROP_PAGECACHE,
    DROP_SLAB, OOM_KILL, PGMIGRATE_SUCCESS, PGMIGRATE_FAIL, THP_MIGRATION_SUCCESS, THP_MIGRATION_FAIL,
    THP_MIGRATION_SPLIT, COMPACT_MIGRATE_SCANNED, COMPACT_FREE_SCANNED, COMPACT_ISOLATED, COMPACT_STALL,
    COMPACT_FAIL, COMPACT_SUCCESS, COMPACT_DAEMON_WAKE, COMPACT_DAEMON_MIGRATE_SCANNED,
    COMPACT_DAEMON_FREE_SCANNED, UNEVICTABLE_PGS_CULLED, UNEVICTABLE_PGS_SCANNED, UNEVICTABLE_PGS_RESCUED,
    UNEVICTABLE_PGS_MLOCKED, UNEVICTABLE_PGS_MUNLOCKED, UNEVICTABLE_PGS_CLEARED, UNEVICTABLE_PGS_STRANDED,
    SWAP_RA, SWAP_RA_HIT, SWPIN_ZERO, SWPOUT_ZERO, ZSWPIN, ZSWPOUT, ZSWPWB, NR_VM_EVENTS
};
enum node_stat_item {
    NR_INACTIVE_ANON = 0, NR_ACTIVE_ANON, NR_INACTIVE_FILE, NR_ACTIVE_FILE, NR_UNEVICTABLE,
    NR_SLAB_RECLAIMABLE_B, NR_SLAB_UNRECLAIMABLE_B, NR_ISOLATED_ANON, NR_ISOLATED_FILE, WORKINGSET_NODES,
    WORKINGSET_REFAULT_ANON, WORKINGSET_REFAULT_FILE, WORKINGSET_ACTIVATE_ANON, WORKINGSET_ACTIVATE_FILE,
    WORKINGSET_RESTORE_ANON, WORKINGSET_RESTORE_FILE, WORKINGSET_NODERECLAIM, NR_ANON_MAPPED, NR_FILE_MAPPED,
    NR_FILE_PAGES, NR_FILE_DIRTY, NR_WRITEBACK, NR_SHMEM, NR_SHMEM_HUGEPAGES, NR_SHMEM_PMDMAPPED,
    NR_FILE_HUGEPAGES, NR_FILE_PMDMAPPED, NR_ANON_TRANSPARENT_HUGEPAGES, NR_VMSCAN_WRITE,
    NR_VMSCAN_IMMEDIATE_RECLAIM, NR_DIRTIED, NR_WRITTEN, NR_THROTTLED_WRITTEN, NR_KERNEL_MISC_RECLAIMABLE,
    NR_FOLL_PIN_ACQUIRED, NR_FOLL_PIN_RELEASED, NR_VMALLOC, NR_KERNEL_STACK, NR_PAGETABLE,
    NR_SEC_PAGE_TABLE_PAGES, NR_SWAPCACHED, PGDEMOTE_KSWAPD, PGDEMOTE_DIRECT, PGDEMOTE_KHUGEPAGED,
    PGDEMOTE_PROACTIVE, PGSTEAL_KSWAPD, PGSTEAL_DIRECT, PGSTEAL_KHUGEPAGED, PGSTEAL_PROACTIVE, PGSTEAL_ANON,
    PGSTEAL_FILE, PGSCAN_KSWAPD, PGSCAN_DIRECT, PGSCAN_KHUGEPAGED, PGSCAN_PROACTIVE, PGSCAN_ANON, PGSCAN_FILE,
    PGREFILL, NR_BALLOON_PAGES, NR_KERNEL_FILE_PAGES, NR_GPU_ACTIVE, NR_GPU_RECLAIM, NR_VM_NODE_STAT_ITEMS
};

enum zone_watermarks { WMARK_MIN, WMARK_LOW, WMARK_HIGH, WMARK_PROMO, NR_WMARK };

struct free_area {
    list_head free_list[MIGRATE_TYPES];
    unsigned long nr_free;
};

struct per_cpu_pages {
    int count;
    int high, high_min, high_max, batch;
    u8 flags, alloc_factor;
    short free_count;
    list_head lists[12];
};

struct pglist_data;

struct zone {
    unsigned long _watermark[NR_WMARK];
    unsigned long watermark_boost;
    unsigned long nr_reserved_highatomic;
    unsigned long nr_free_highatomic;
    long lowmem_reserve[MAX_NR_ZONES];
    pglist_data* zone_pgdat;
    per_cpu_pages* per_cpu_pageset;
    void* per_cpu_zonestats;
    int pageset_high_min, pageset_high_max, pageset_batch;
    unsigned long* pageblock_flags;
    unsigned long zone_start_pfn;
    unsigned long managed_pages;
    unsigned long spanned_pages;
    unsigned long present_pages;
    const char* name;
    free_area free_area[NR_PAGE_ORDERS];
    unsigned long flags;
    void* deferred_free;  // lock-free list of blocks whose free was deferred
    bool contiguous;
    bool initialized;
    long vm_stat[NR_VM_ZONE_STAT_ITEMS];
    // Compaction: cached scanner positions, the initial ones, and the
    // deferral of orders that keep failing.
    unsigned long compact_cached_free_pfn;
    unsigned long compact_cached_migrate_pfn[2];  // asynchronous, synchronous
    unsigned long compact_init_migrate_pfn;
    unsigned long compact_init_free_pfn;
    unsigned int compact_considered;
    unsigned int compact_defer_shift;
    int compact_order_failed;
    bool compact_blockskip_flush;
};

#define ZONE_BOOSTED_WATERMARK 0

struct zoneref {
    zone* zone_;
    int zone_idx;
};

struct pglist_data {
    zone node_zones[MAX_NR_ZONES];
    zoneref node_zonelist[MAX_NR_ZONES + 1];
    int nr_zones;
    page* node_mem_map;
    unsigned long node_start_pfn;
    unsigned long node_present_pages;
    unsigned long node_spanned_pages;
    int node_id;
    unsigned long totalreserve_pages;
    long vm_stat[NR_VM_NODE_STAT_ITEMS];
};

extern pglist_data contig_page_data;
#define NODE_DATA(nid) (&contig_page_data)

extern long vm_zone_stat[NR_VM_ZONE_STAT_ITEMS];
extern long vm_node_stat[NR_VM_NODE_STAT_ITEMS];
extern unsigned long vm_events[NR_VM_EVENTS];
extern unsigned long _totalram_pages;
extern unsigned long totalreserve_pages;
extern int min_free_kbytes;
extern int watermark_boost_factor;
extern int watermark_scale_factor;
extern int defrag_mode;
// The order kswapd is woken for on behalf of a request of this order.
unsigned int kswapd_wake_order(unsigned int order);
extern bool page_group_by_mobility_disabled;

// End (exclusive) of the linearly mapped memory, as a kernel virtual address.
extern unsigned long linear_map_end;

static inline unsigned long totalram_pages() { return _totalram_pages; }
static inline zone* page_zone(const page* p) { return &contig_page_data.node_zones[page_zonenum(p)]; }
static inline int zone_idx(const zone* z) { return (int)(z - z->zone_pgdat->node_zones); }
static inline unsigned long zone_end_pfn(const zone* z) { return z->zone_start_pfn + z->spanned_pages; }
static inline bool zone_spans_pfn(const zone* z, unsigned long pfn) {
    return pfn >= z->zone_start_pfn && pfn < zone_end_pfn(z);
}
static inline unsigned long zone_page_state(const zone* z, zone_stat_item i) {
    long v = z->vm_stat[i];
    return v < 0 ? 0 : (unsigned long)v;
}
static inline unsigned long global_zone_page_state(zone_stat_item i) {
    long v = vm_zone_stat[i];
    return v < 0 ? 0 : (unsigned long)v;
}
static inline void mod_zone_page_state(zone* z, zone_stat_item i, long delta) {
    z->vm_stat[i] += delta;
    vm_zone_stat[i] += delta;
}
static inline void mod_node_page_state(pglist_data* pgdat, node_stat_item i, long delta) {
    pgdat->vm_stat[i] += delta;
    vm_node_stat[i] += delta;
}
// Pages of the memory map taken from boot memory ("nr_memmap_boot_pages").
void memmap_boot_pages_add(long n);
static inline void count_vm_events(vm_event_item i, unsigned long n) { vm_events[i] += n; }
static inline unsigned long global_node_page_state(node_stat_item i) {
    long v = vm_node_stat[i];
    return v < 0 ? 0 : (unsigned long)v;
}
static inline unsigned long wmark_pages(const zone* z, zone_watermarks w) {
    return z->_watermark[w] + z->watermark_boost;
}
static inline unsigned long min_wmark_pages(const zone* z) { return wmark_pages(z, WMARK_MIN); }
static inline unsigned long low_wmark_pages(const zone* z) { return wmark_pages(z, WMARK_LOW); }
static inline unsigned long high_wmark_pages(const zone* z) { return wmark_pages(z, WMARK_HIGH); }

// Migrate type of a request.
static inline int gfp_migratetype(gfp_t gfp) {
    return page_group_by_mobility_disabled ? MIGRATE_UNMOVABLE : (int)((gfp >> 3) & 3);
}

// Node, zone and zone-list walking.
pglist_data* first_online_node_data();
pglist_data* next_online_node_data(pglist_data* pgdat);
zone* next_zone_of(zone* z);
zoneref* next_zonelist_entry(zoneref* z, int highest_zoneidx, nodemask_t* nodes);

// Pageblock migrate types.
int get_pageblock_migratetype(const page* p);
void set_pageblock_migratetype(page* p, int migratetype);

// Watermark arithmetic used by the slow path and reclaim.
bool zone_watermark_ok(zone* z, unsigned int order, unsigned long mark, int highest_zoneidx,
                       unsigned int alloc_flags);
void setup_per_zone_wmarks();
int init_per_zone_wmark_min();
void build_all_zonelists();
bool page_is_buddy_free(page* p);  // is-free test: inside a free block
unsigned long nr_free_pages();
void free_aligned_prepared_range(page* p, unsigned long nr_pages);
void free_contig_range(unsigned long pfn, unsigned long nr_pages);
int zone_pcp_batch(unsigned long managed);
void zone_pcp_update_all();
// Give the pages of the per-CPU lists back to the buddy lists: of one zone
// or (null) of all zones.
void drain_all_pages(zone* z);
void drain_local_pages(zone* z);
// Gives back up to count pages of a set, from the list after pindex on.
void free_pcppages_bulk(zone* z, int count, per_cpu_pages* pcp, int pindex);

// Pages are not marked offline while a reader (the kernel core image)
// holds the page-offline lock.
void page_offline_hold();
void page_offline_release();

