// Private helpers shared by the allocators: the services of other
// subsystems they call and the page allocator's internal mode.
#pragma once

#include <orvex/bug.h>
#include <orvex/compiler.h>
#include <orvex/gfp.h>
#include <orvex/irqflags.h>
#include <orvex/mmzone.h>
#include <orvex/mutex.h>
#include <orvex/notifier.h>
#include <orvex/pagemap.h>
#include <orvex/panic.h>
#include <orvex/sched.h>
#include <orvex/printk.h>
#include <orvex/types.h>

// Reclaim and the out-of-memory killer.
unsigned long direct_reclaim_pages(zoneref* zonelist, int order, gfp_t gfp_mask, nodemask_t* nodemask);
unsigned long zone_reclaimable_pages(zone* z);
// One out-of-memory request at a time; out_of_memory and
// reclaim's oom_run_for_flags are called with oom_lock held.
extern mutex oom_lock;
bool out_of_memory(zoneref* zonelist, nodemask_t* nodemask, gfp_t gfp_mask, int order);
// Told before the killer chooses anyone; a callee that frees pages adds
// their number to the counter it is given, and then nobody is killed.
extern blocking_notifier_head oom_notify_chain;
void kswapd_wake(zone* z, gfp_t gfp_flags, int order, int highest_zoneidx);
bool kswapd_node_failed();
void reclaim_threads_start();
void vmstat_files_init();


// Page-allocator request mode (never visible outside the allocators).
#define ALLOC_WMARK_MIN 0x0u
#define ALLOC_WMARK_LOW 0x1u
#define ALLOC_WMARK_HIGH 0x2u
#define ALLOC_WMARK_MASK 0x3u
#define ALLOC_NO_WATERMARKS 0x4u
#define ALLOC_OOM 0x8u
#define ALLOC_NON_BLOCK 0x10u
#define ALLOC_MIN_RESERVE 0x20u
#define ALLOC_CPUSET 0x40u
#define ALLOC_HIGHATOMIC 0x200u
#define ALLOC_TRYLOCK 0x400u
#define ALLOC_KSWAPD 0x800u
#define ALLOC_RESERVES (ALLOC_OOM | ALLOC_NON_BLOCK | ALLOC_MIN_RESERVE | ALLOC_HIGHATOMIC)

// Free-page options.
#define FPI_NONE 0u
#define FPI_TO_TAIL 0x2u
#define FPI_TRYLOCK 0x4u
#define FPI_PREPARED 0x8u

// Request context of one page allocation.
struct alloc_context {
    zoneref* zonelist;
    nodemask_t* nodemask;
    zoneref* preferred_zoneref;
    int migratetype;
    int highest_zoneidx;
    bool spread_dirty_pages;
};

// Hardening switches ("check_pages", "init_on_alloc", "init_on_free").
extern bool check_pages_enabled;
extern bool init_on_alloc;
extern bool init_on_free;

void __free_pages_ok(page* p, unsigned int order, unsigned int fpi_flags);
bool free_pages_prepare(page* p, unsigned int order);
page* get_page_from_freelist(gfp_t gfp_mask, unsigned int order, unsigned int alloc_flags,
                             const alloc_context* ac);
page* __alloc_pages_slowpath(gfp_t gfp_mask, unsigned int order, alloc_context* ac);
// The slow path's out-of-memory step, with oom_lock held: a page, or null
// with *progress telling whether another pass is worth it.
page* alloc_pages_may_oom(gfp_t gfp_mask, unsigned int order, alloc_context* ac, bool* progress);
void prep_new_page(page* p, unsigned int order, gfp_t gfp_flags, unsigned int alloc_flags);
bool unreserve_highatomic_pageblock(const alloc_context* ac, bool force);
bool __zone_watermark_ok(zone* z, unsigned int order, unsigned long mark, int highest_zoneidx,
                         unsigned int alloc_flags, long free_pages);
unsigned int gfp_to_alloc_flags(gfp_t gfp_mask, unsigned int order);
unsigned int gfp_pfmemalloc_flags(gfp_t gfp_mask);
void bad_page(page* p, const char* reason);
// The page's record, with the reason; no other effect.
void dump_page(const page* p, const char* reason);

// A consistent copy of a page and its folio's first records.
#define PAGE_SNAPSHOT_FAITHFUL 0x1u
#define PAGE_SNAPSHOT_PG_BUDDY 0x2u
struct page_snapshot {
    page folio_pages[3];  // the head and the records its metadata spans
    page pg;
    unsigned long pfn;
    unsigned long idx;  // the page's index in its folio
    unsigned flags;
};
void page_snapshot_take(page_snapshot* ps, const page* p);
// What kind of memory a pointer refers to, as a continuation of a report.
void memory_object_describe(const void* ptr);
// Zone set-up at start-up.
void zone_pageblock_flags_alloc(zone* z);
void zone_check_contiguous(zone* z);
void memblock_free_pages_to_buddy(page* p, unsigned long pfn, unsigned int order);

// For compaction (mm/compaction.cpp).
bool pageblock_skip_test(const page* p);
void pageblock_skip_set(page* p, bool skip);
unsigned long isolate_free_block(page* p);
// Free-memory fragmentation of a zone for an order (mm/vmstat.cpp).
int zone_fragmentation_index(zone* z, unsigned order);
int zone_unusable_index(zone* z, unsigned order);

// Moves pages between the counts of an LRU list: the list's own, the
// node's and the zone's. Every list change does it; kept inline.
static inline void lru_size_mod(int lru, int zone_index, long pages) {
    node_lru_lists.nr[lru] += pages;
    mod_node_page_state(NODE_DATA(0), (node_stat_item)(NR_INACTIVE_ANON + lru), pages);
    mod_zone_page_state(&NODE_DATA(0)->node_zones[zone_index], (zone_stat_item)(NR_ZONE_INACTIVE_ANON + lru), pages);
}
