// Memory statistics files: /proc/vmstat, zoneinfo, buddyinfo and
// pagetypeinfo, from the zone, node and event counters.
#include <orvex/backing-dev.h>
#include <orvex/irqflags.h>
#include <orvex/mmzone.h>
#include <orvex/pagemap.h>
#include <orvex/proc_fs.h>
#include <orvex/seq_file.h>
#include <orvex/slab.h>
#include <orvex/sysctl.h>
#include <orvex/writeback.h>

#include "mm_internal.h"

// Turns the kernel's memory counters into text for four proc files, and also measures free-memory
// fragmentation and registers tuning values under "vm". A read of /proc/vmstat copies the counters
// into one array, and the name table here is matched to that array by position alone. The other
// three files share one walk over the zones of node 0 and differ only in their show function. The
// zone and node names are used again by zoneinfo. Start-up goes through vmstat_files_init, which
// registers the settings first and then creates the files.
static const char* const vmstat_text[] = {
    "nr_free_pages", "nr_free_pages_blocks", "nr_zone_inactive_anon", "nr_zone_active_anon",
    "nr_zone_inactive_file", "nr_zone_active_file", "nr_zone_unevictable", "nr_zone_write_pending", "nr_mlock",
    "nr_zspages", "nr_free_cma", "nr_inactive_anon", "nr_active_anon", "nr_inactive_file", "nr_active_file",
    "nr_unevictable", "nr_slab_reclaimable", "nr_slab_unreclaimable", "nr_isolated_anon", "nr_isolated_file",
    "workingset_nodes", "workingset_refault_anon", "workingset_refault_file", "workingset_activate_anon",
    "workingset_activate_file", "workingset_restore_anon", "workingset_restore_file", "workingset_nodereclaim",
    "nr_anon_pages", "nr_mapped", "nr_file_pages", "nr_dirty", "nr_writeback", "nr_shmem",
    "nr_shmem_hugepages", "nr_shmem_pmdmapped", "nr_file_hugepages", "nr_file_pmdmapped",
    "nr_anon_transparent_hugepages", "nr_vmscan_write", "nr_vmscan_immediate_reclaim", "nr_dirtied",
    "nr_written", "nr_throttled_written", "nr_kernel_misc_reclaimable", "nr_foll_pin_acquired",
    "nr_foll_pin_released", "nr_vmalloc", "nr_kernel_stack", "nr_page_table_pages", "nr_sec_page_table_pages",
    "nr_swapcached", "pgdemote_kswapd", "pgdemote_direct", "pgdemote_khugepaged", "pgdemote_proactive",
    "pgsteal_kswapd", "pgsteal_direct", "pgsteal_khugepaged", "pgsteal_proactive", "pgsteal_anon",
    "pgsteal_file", "pgscan_kswapd", "pgscan_direct", "pgscan_khugepaged", "pgscan_proactive", "pgscan_anon",
    "pgscan_file", "pgrefill", "nr_balloon_pages", "nr_kernel_file_pages", "nr_gpu_active", "nr_gpu_reclaim",
    "nr_dirty_threshold", "nr_dirty_background_threshold", "nr_memmap_pages", "nr_memmap_boot_pages", "pgpgin",
    "pgpgout", "pswpin", "pswpout", "pgalloc_normal", "pgalloc_movable", "allocstall_normal",
    "allocstall_movable", "pgskip_normal", "pgskip_movable", "pgfree", "pgactivate", "pgdeactivate",
    "pglazyfree", "pgfault", "pgmajfault", "pglazyfreed", "pgreuse", "pgscan_direct_throttle", "pginodesteal",
    "slabs_scanned", "kswapd_inodesteal", "kswapd_low_wmark_hit_quickly", "kswapd_high_wmark_hit_quickly",
    "pageoutrun", "pgrotated", "drop_pagecache", "drop_slab", "oom_kill", "pgmigrate_success",
    "pgmigrate_fail", "thp_migration_success", "thp_migration_fail", "thp_migration_split",
    "compact_migrate_scanned", "compact_free_scanned", "compact_isolated", "compact_stall", "compact_fail",
    "compact_success", "compact_daemon_wake", "compact_daemon_migrate_scanned", "compact_daemon_free_scanned",
    "unevictable_pgs_culled", "unevictable_pgs_scanned", "unevictable_pgs_rescued", "unevictable_pgs_mlocked",
    "unevictable_pgs_munlocked", "unevictable_pgs_cleared", "unevictable_pgs_stranded", "swap_ra",
    "swap_ra_hit", "swpin_zero", "swpout_zero", "zswpin", "zswpout", "zswpwb",
};
// The zone and node counters, the two dirty thresholds and the two memory-map
// counts, then the events.
constexpr int VMSTAT_ITEMS = int(NR_VM_ZONE_STAT_ITEMS) + int(NR_VM_NODE_STAT_ITEMS) + 4 + int(NR_VM_EVENTS);
// This catches a missing or extra name, but not two names swapped. A new counter needs its name at
// the same position as its enum value, and the fixed total below has to change with it.
static_assert(sizeof(vmstat_text) / sizeof(vmstat_text[0]) == VMSTAT_ITEMS, "a name for every counter");
static_assert(VMSTAT_ITEMS == 134, "the /proc/vmstat item count");

unsigned long nr_memmap_pages, nr_memmap_boot_pages;

// A negative n also works: the cast wraps it, and the unsigned addition then subtracts. Relaxed
// order is enough to keep the sum exact, but it orders no other memory access.
void memmap_boot_pages_add(long n) { __atomic_add_fetch(&nr_memmap_boot_pages, (unsigned long)n, __ATOMIC_RELAXED); }

// The caller provides room for NR_VM_EVENTS values. The copy takes no lock, so counters that move
// meanwhile may be from slightly different moments.
void all_vm_events_sum(unsigned long* out) {
    for (int i = 0; i < NR_VM_EVENTS; i++) out[i] = vm_events[i];
}

// Byte-valued node items are shown in pages.
static unsigned long node_item_pages(int i) {
    unsigned long v = global_node_page_state((node_stat_item)i);
    // The division drops a partial page: with 4096-byte pages, 10000 bytes are shown as 2.
    if (i == NR_SLAB_RECLAIMABLE_B || i == NR_SLAB_UNRECLAIMABLE_B) v /= PAGE_SIZE;
    return v;
}

// The position is an index into the array of values. The first call fills the array and keeps it
// in sf_private, so the lines printed up to the next stop come from one copy and not from live
// counters.
static void* vmstat_start(seq_file* m, s64* pos) {
    if (*pos >= VMSTAT_ITEMS) return nullptr;
    if (!m->sf_private) {
        unsigned long* v = (unsigned long*)kmalloc(VMSTAT_ITEMS * sizeof(unsigned long), GFP_KERNEL);
        if (!v) return ERR_PTR(-ENOMEM);
        int k = 0;
        // The fill order has to follow vmstat_text exactly: zone items, node items, the two
        // limits, the two memory-map counts, then the events. A block moved here would print its
        // values under the wrong names.
        for (int i = 0; i < NR_VM_ZONE_STAT_ITEMS; i++) v[k++] = global_zone_page_state((zone_stat_item)i);
        for (int i = 0; i < NR_VM_NODE_STAT_ITEMS; i++) v[k++] = node_item_pages(i);
        // The background limit is the first argument but the second of the two names, hence the
        // crossed slots.
        dirty_global_limits(&v[k + 1], &v[k]);
        k += 2;
        v[k++] = nr_memmap_pages;
        v[k++] = nr_memmap_boot_pages;
        all_vm_events_sum(&v[k]);
        // Only the copy is halved; vm_events keeps the raw count. An odd count rounds down, so 5
        // is shown as 2.
        v[k + PGPGIN] /= 2;
        v[k + PGPGOUT] /= 2;
        m->sf_private = v;
    }
    return (unsigned long*)m->sf_private + *pos;
}

static void* vmstat_next(seq_file* m, void*, s64* pos) {
    (*pos)++;
    if (*pos >= VMSTAT_ITEMS) return nullptr;
    return (unsigned long*)m->sf_private + *pos;
}

static int vmstat_show(seq_file* m, void* arg) {
    unsigned long* v = (unsigned long*)arg;
    // The distance from the start of the array gives the index of the name, so the iterator has to
    // be a pointer into the array held in sf_private.
    long idx = v - (unsigned long*)m->sf_private;
    seq_printf(m, "%s %lu\n", vmstat_text[idx], *v);
    // This extra line has no counter behind it and is always 0. It follows the last item, so the
    // file has one line more than VMSTAT_ITEMS.
    if (idx == VMSTAT_ITEMS - 1) seq_puts(m, "nr_unstable 0\n");
    return 0;
}

// Clearing the pointer makes the next start take new values; left set, it would lead that start to
// use freed memory.
static void vmstat_stop(seq_file* m, void*) {
    kfree(m->sf_private);
    m->sf_private = nullptr;
}

static const seq_ops vmstat_op = {vmstat_start, vmstat_stop, vmstat_next, vmstat_show};

// The zone files walk the node's zones.
static void* zone_start(seq_file*, s64* pos) { return *pos < MAX_NR_ZONES ? &NODE_DATA(0)->node_zones[*pos] : nullptr; }
// Zones without pages are handed out too, so each show function decides for itself what to print
// for them.
static void* zone_next(seq_file*, void*, s64* pos) {
    (*pos)++;
    return *pos < MAX_NR_ZONES ? &NODE_DATA(0)->node_zones[*pos] : nullptr;
}
// The walk takes no lock and allocates nothing, so there is nothing to release.
static void zone_stop(seq_file*, void*) {}

static int buddyinfo_show(seq_file* m, void* arg) {
    zone* z = (zone*)arg;
    // A zone without pages gets no line at all. For the others, each column is the number of free
    // blocks of that order, not of pages.
    if (!z->present_pages) return 0;
    seq_printf(m, "Node %d, zone %8s ", 0, z->name);
    for (int o = 0; o < NR_PAGE_ORDERS; o++) seq_printf(m, "%6lu ", z->free_area[o].nr_free);
    seq_puts(m, "\n");
    return 0;
}

static int zoneinfo_show(seq_file* m, void* arg) {
    zone* z = (zone*)arg;
    pglist_data* pgdat = NODE_DATA(0);
    seq_printf(m, "Node %d, zone %8s", 0, z->name);
    // The node's counters belong to no single zone, so they are printed once, under the first zone
    // that has pages. If no zone has any, first stays null and the section is left out.
    zone* first = nullptr;
    for (int i = 0; i < MAX_NR_ZONES; i++)
        if (pgdat->node_zones[i].present_pages) {
            first = &pgdat->node_zones[i];
            break;
        }
    if (z == first) {
        seq_puts(m, "\n  per-node stats");
        for (int i = 0; i < NR_VM_NODE_STAT_ITEMS; i++)
            seq_printf(m, "\n      %-12s %lu", vmstat_text[NR_VM_ZONE_STAT_ITEMS + i], node_item_pages(i));
    }
    // The watermarks and sizes are printed for empty zones as well; the counters and page lists
    // further down are not. The cma figure is a constant 0.
    seq_printf(m,
               "\n  pages free     %lu\n        boost    %lu\n        min      %lu\n        low      %lu\n        "
               "high     %lu\n        promo    %lu\n        spanned  %lu\n        present  %lu\n        managed  "
               "%lu\n        cma      %lu",
               zone_page_state(z, NR_FREE_PAGES), z->watermark_boost, min_wmark_pages(z), low_wmark_pages(z),
               high_wmark_pages(z), wmark_pages(z, WMARK_PROMO), z->spanned_pages, z->present_pages,
               z->managed_pages, 0ul);
    seq_printf(m, "\n        protection: (%ld", z->lowmem_reserve[0]);
    for (int i = 1; i < MAX_NR_ZONES; i++) seq_printf(m, ", %ld", z->lowmem_reserve[i]);
    seq_puts(m, ")");
    if (z->present_pages) {
        for (int i = 0; i < NR_VM_ZONE_STAT_ITEMS; i++)
            seq_printf(m, "\n      %-12s %lu", vmstat_text[i], zone_page_state(z, (zone_stat_item)i));
        seq_puts(m, "\n  pagesets");
        // A zone may have no per-CPU set, in which case its five figures are printed as 0.
        per_cpu_pages* pcp = z->per_cpu_pageset;
        seq_printf(m,
                   "\n    cpu: %i\n              count:    %i\n              high:     %i\n              batch:    "
                   "%i\n              high_min: %i\n              high_max: %i",
                   0, pcp ? pcp->count : 0, pcp ? pcp->high : 0, pcp ? pcp->batch : 0, pcp ? pcp->high_min : 0,
                   pcp ? pcp->high_max : 0);
        seq_printf(m,
                   "\n  node_unreclaimable:  %u\n  start_pfn:           %lu\n  reserved_highatomic: %lu\n  "
                   "free_highatomic:     %lu",
                   kswapd_node_failed() ? 1u : 0u, z->zone_start_pfn, z->nr_reserved_highatomic,
                   z->nr_free_highatomic);
    }
    seq_puts(m, "\n");
    return 0;
}

static const char* const migratetype_names[MIGRATE_TYPES] = {"Unmovable", "Movable", "Reclaimable", "HighAtomic"};

static int pagetypeinfo_show(seq_file* m, void* arg) {
    zone* z = (zone*)arg;
    pglist_data* pgdat = NODE_DATA(0);
    // The heading and the whole free-list table are printed on the visit to zone 0, even if that
    // zone is empty, because the table loops over the zones itself. Each visit, this one included,
    // then adds at most one row of block counts.
    if (z == &pgdat->node_zones[0]) {
        seq_printf(m, "Page block order: %d\n", pageblock_order);
        seq_printf(m, "Pages per block:  %lu\n", pageblock_nr_pages);
        seq_puts(m, "\n");
        seq_printf(m, "%-43s ", "Free pages count per migrate type at order");
        for (int o = 0; o < NR_PAGE_ORDERS; o++) seq_printf(m, "%6d ", o);
        seq_puts(m, "\n");
        for (int zi = 0; zi < MAX_NR_ZONES; zi++) {
            zone* zz = &pgdat->node_zones[zi];
            if (!zz->present_pages) continue;
            for (int t = 0; t < MIGRATE_TYPES; t++) {
                seq_printf(m, "Node %4d, zone %8s, type %12s ", 0, zz->name, migratetype_names[t]);
                for (int o = 0; o < NR_PAGE_ORDERS; o++) {
                    unsigned long n = 0;
                    bool overflow = false;
                    {
                        // Interrupts are off for the walk of one list, so an interrupt handler
                        // cannot change the list under it. The guard ends before the printing,
                        // which runs with the earlier interrupt state.
                        irq_save_guard irqs;
                        list_head* pos;
                        list_for_each(pos, &zz->free_area[o].free_list[t]) {
                            // The limit bounds the time spent with interrupts off. A walk that
                            // reaches it stops there and is printed as ">100000".
                            if (++n >= 100000) {
                                overflow = true;
                                break;
                            }
                        }
                    }
                    seq_printf(m, "%s%6lu ", overflow ? ">" : "", n);
                }
                seq_puts(m, "\n");
            }
        }
        seq_printf(m, "\n%-23s", "Number of blocks type ");
        for (int t = 0; t < MIGRATE_TYPES; t++) seq_printf(m, "%12s ", migratetype_names[t]);
        seq_puts(m, "\n");
    }
    if (!z->present_pages) return 0;
    unsigned long count[MIGRATE_TYPES] = {};
    unsigned long end = z->zone_start_pfn + z->spanned_pages;
    // One step is one page block, judged by its first page. With 1024 pages per block, a zone
    // spanning 262144 pages takes 256 steps.
    for (unsigned long pfn = z->zone_start_pfn; pfn < end; pfn += pageblock_nr_pages) {
        // The span can contain holes, and pfn_to_page is used only on a valid number. The zone
        // check after it leaves out blocks inside the span that belong to another zone.
        if (!pfn_valid(pfn)) continue;
        page* p = pfn_to_page(pfn);
        if (page_zone(p) != z) continue;
        int mt = get_pageblock_migratetype(p);
        // The range check protects the count array; a block with a type outside it is not counted.
        if (mt >= 0 && mt < MIGRATE_TYPES) count[mt]++;
    }
    seq_printf(m, "Node %d, zone %8s ", 0, z->name);
    for (int t = 0; t < MIGRATE_TYPES; t++) seq_printf(m, "%12lu ", count[t]);
    seq_puts(m, "\n");
    return 0;
}

static const seq_ops buddyinfo_op = {zone_start, zone_stop, zone_next, buddyinfo_show};
static const seq_ops zoneinfo_op = {zone_start, zone_stop, zone_next, zoneinfo_show};
static const seq_ops pagetypeinfo_op = {zone_start, zone_stop, zone_next, pagetypeinfo_show};

static void vm_sysctls_init();

void dirty_throttle_init();

// The settings tables are defined further down, hence the forward declaration. pagetypeinfo can be
// read by its owner only, the other files by everyone.
void vmstat_files_init() {
    vm_sysctls_init();
    dirty_throttle_init();
    proc_create_seq("buddyinfo", 0444, nullptr, &buddyinfo_op);
    proc_create_seq("pagetypeinfo", 0400, nullptr, &pagetypeinfo_op);
    proc_create_seq("vmstat", 0444, nullptr, &vmstat_op);
    proc_create_seq("zoneinfo", 0444, nullptr, &zoneinfo_op);
}

// Fragmentation of a zone's free memory for an allocation order.
struct contig_page_info {
    unsigned long free_pages;
    unsigned long free_blocks_total;
    // Counted in blocks of the requested order, not in blocks as they lie on the free lists.
    unsigned long free_blocks_suitable;
};

void zone_contig_info(zone* z, unsigned order, contig_page_info* info) {
    *info = {};
    for (unsigned o = 0; o < NR_PAGE_ORDERS; o++) {
        unsigned long blocks = z->free_area[o].nr_free;
        info->free_blocks_total += blocks;
        info->free_pages += blocks << o;
        // A larger block counts as the number of requested blocks it can be split into: for order
        // 3, one free block of order 5 adds 4. The test also keeps the shift count from going
        // negative.
        if (o >= order) info->free_blocks_suitable += blocks << (o - order);
    }
}

// Percentage of the free pages that lie in blocks too small for the order. With ten single pages
// and two order-3 blocks free, order 3 gives (26 - 16) * 100 / 26 = 38. The subtraction cannot go
// below zero, as the suitable blocks are part of the free pages. A zone with nothing free gives 0.
int zone_unusable_index(zone* z, unsigned order) {
    contig_page_info info;
    zone_contig_info(z, order, &info);
    if (!info.free_pages) return 0;
    return (int)((info.free_pages - (info.free_blocks_suitable << order)) * 100 / info.free_pages);
}

// Tells why an allocation of this order would fail: -1000 means a suitable block exists, low
// values point to too little memory, and values towards 1000 to memory split into small pieces.
// With 16 single pages free, order 3 gives 1000 - (1000 + 2000) / 16 = 813.
int zone_fragmentation_index(zone* z, unsigned order) {
    if (WARN_ON_ONCE(order > MAX_PAGE_ORDER)) return 0;
    contig_page_info info;
    zone_contig_info(z, order, &info);
    if (!info.free_blocks_total) return 0;
    if (info.free_blocks_suitable) return -1000;
    return (int)(1000 - (1000 + info.free_pages * 1000 / (1ul << order)) / info.free_blocks_total);
}

// ---- the "vm" settings of the page cache, reclaim and the killer ----

extern int sysctl_panic_on_oom, sysctl_oom_kill_allocating_task, sysctl_oom_dump_tasks;
void overcommit_sysctls_init();
void mmap_sysctls_init();
void page_alloc_sysctls_init();
extern int vm_swappiness;
proc_handler dirty_writeback_centisecs_handler;
// The table takes its bounds as pointers, so the upper limit for swappiness needs an object of its
// own.
static const int two_hundred = 200;

static const ctl_table vm_oom_kill_table[] = {
    {"panic_on_oom", &sysctl_panic_on_oom, sizeof(int), 0644, proc_dointvec_minmax, SYSCTL_ZERO, SYSCTL_TWO, nullptr},
    {"oom_kill_allocating_task", &sysctl_oom_kill_allocating_task, sizeof(int), 0644, proc_dointvec, nullptr, nullptr,
     nullptr},
    {"oom_dump_tasks", &sysctl_oom_dump_tasks, sizeof(int), 0644, proc_dointvec, nullptr, nullptr, nullptr},
};

static const ctl_table vm_page_cache_table[] = {
    {"page_lock_unfairness", &page_lock_unfairness, sizeof(int), 0644, proc_dointvec_minmax, SYSCTL_ZERO, nullptr,
     nullptr},
    {"dirty_writeback_centisecs", &dirty_writeback_interval, sizeof(int), 0644, dirty_writeback_centisecs_handler,
     nullptr, nullptr, nullptr},
    {"dirty_expire_centisecs", &dirty_expire_interval, sizeof(int), 0644, proc_dointvec_minmax, SYSCTL_ZERO, nullptr,
     nullptr},
    {"swappiness", &vm_swappiness, sizeof(int), 0644, proc_dointvec_minmax, SYSCTL_ZERO, (void*)&two_hundred,
     nullptr},
};

static void vm_sysctls_init() {
    // The row counts are written by hand. A row added to either table is registered only if its
    // count is raised too, and a count above the table's length would read past its end.
    sysctl_register_or_warn("vm", vm_oom_kill_table, "vm_oom_kill_table", 3);
    sysctl_register_or_warn("vm", vm_page_cache_table, "vm_page_cache_table", 4);
    overcommit_sysctls_init();
    mmap_sysctls_init();
    page_alloc_sysctls_init();
}
