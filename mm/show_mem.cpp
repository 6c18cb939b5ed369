// The memory report: global counters, the node, each zone with its
// watermarks, the free blocks per order with their migrate types, the page
// cache and the RAM totals.
#include <orvex/blkdev.h>
#include <orvex/irqflags.h>
#include <orvex/mm.h>
#include <orvex/mmzone.h>
#include <orvex/pagemap.h>
#include <orvex/printk.h>
#include <orvex/sysinfo.h>

#include "mm_internal.h"
#include "swap_state.h"

// Prints memory use to the kernel log and derives two summaries from the same kind of counters: an
// estimate of obtainable memory and the totals of a sysinfo record. The report narrows from global
// counters to node 0, its zones and their free blocks, then closes with page cache, swap cache and
// RAM lines. K turns a page count into kB by a shift of two, which fits 4 KiB pages only: 3 pages
// give 12. Counters are read one after another, so figures from different lines need not add up
// exactly.
#define K(x) ((x) << 2)

static unsigned long node_stat(node_stat_item i) { return global_node_page_state(i); }

// A zone whose per-CPU page set is not there yet counts as zero, so the report can also run before
// the sets exist.
static unsigned long zone_pcp_count(zone* z) { return z->per_cpu_pageset ? (unsigned long)z->per_cpu_pageset->count : 0; }

// max_zone_idx bounds the zone sections and the free_pcp sum, while the global counters and the
// RAM totals at the end ignore it. The node filter hides the node and zone sections only; the
// remaining lines are printed in any case.
void memory_state_report(unsigned filter, const void* mask, int max_zone_idx) {
    const nodemask_t* nodemask = (const nodemask_t*)mask;
    pglist_data* pgdat = NODE_DATA(0);
    // Without a mask the filter allows every node the task may use.
    bool show_node = !(filter & 1) || !nodemask || (nodemask->bits[0] & 1);
    unsigned long free_pcp = 0;
    for (int zi = 0; zi <= max_zone_idx && zi < MAX_NR_ZONES; zi++) free_pcp += zone_pcp_count(&pgdat->node_zones[zi]);
    printk(KERN_INFO "Mem-Info:\n");
    // The two slab counters are kept in bytes and are divided down to pages here, to match the
    // other figures of this message.
    printk(KERN_INFO "active_anon:%lu inactive_anon:%lu isolated_anon:%lu\n active_file:%lu inactive_file:%lu "
                     "isolated_file:%lu\n unevictable:%lu dirty:%lu writeback:%lu\n slab_reclaimable:%lu "
                     "slab_unreclaimable:%lu\n mapped:%lu shmem:%lu pagetables:%lu\n sec_pagetables:%lu bounce:%lu\n "
                     "kernel_misc_reclaimable:%lu\n free:%lu free_pcp:%lu free_cma:%lu\n",
           node_stat(NR_ACTIVE_ANON), node_stat(NR_INACTIVE_ANON), node_stat(NR_ISOLATED_ANON),
           node_stat(NR_ACTIVE_FILE), node_stat(NR_INACTIVE_FILE), node_stat(NR_ISOLATED_FILE),
           node_stat(NR_UNEVICTABLE), node_stat(NR_FILE_DIRTY), node_stat(NR_WRITEBACK),
           node_stat(NR_SLAB_RECLAIMABLE_B) / PAGE_SIZE, node_stat(NR_SLAB_UNRECLAIMABLE_B) / PAGE_SIZE,
           node_stat(NR_FILE_MAPPED), node_stat(NR_SHMEM), node_stat(NR_PAGETABLE), 0ul, 0ul, 0ul,
           global_zone_page_state(NR_FREE_PAGES), free_pcp, global_zone_page_state(NR_FREE_CMA_PAGES));
    if (show_node)
        printk(KERN_INFO "Node %d active_anon:%lukB inactive_anon:%lukB active_file:%lukB inactive_file:%lukB "
                         "unevictable:%lukB isolated(anon):%lukB isolated(file):%lukB mapped:%lukB dirty:%lukB "
                         "writeback:%lukB shmem:%lukB kernel_stack:%lukB pagetables:%lukB sec_pagetables:%lukB "
                         "all_unreclaimable? %s Balloon:%lukB gpu_active:%lukB gpu_reclaim:%lukB\n",
               0, K(node_stat(NR_ACTIVE_ANON)), K(node_stat(NR_INACTIVE_ANON)), K(node_stat(NR_ACTIVE_FILE)),
               K(node_stat(NR_INACTIVE_FILE)), K(node_stat(NR_UNEVICTABLE)), K(node_stat(NR_ISOLATED_ANON)),
               K(node_stat(NR_ISOLATED_FILE)), K(node_stat(NR_FILE_MAPPED)), K(node_stat(NR_FILE_DIRTY)),
               K(node_stat(NR_WRITEBACK)), K(node_stat(NR_SHMEM)), node_stat(NR_KERNEL_STACK), K(node_stat(NR_PAGETABLE)), 0ul,
               kswapd_node_failed() ? "yes" : "no", 0ul, 0ul, 0ul);
    for (int zi = 0; show_node && zi <= max_zone_idx && zi < MAX_NR_ZONES; zi++) {
        zone* z = &pgdat->node_zones[zi];
        // An index with no memory behind it is left out, here and in the free-block section below.
        if (!z->present_pages) continue;
        // There is one page set per zone, so free_pcp and local_pcp print the same count.
        printk(KERN_INFO "%s free:%lukB boost:%lukB min:%lukB low:%lukB high:%lukB reserved_highatomic:%luKB "
                         "free_highatomic:%luKB active_anon:%lukB inactive_anon:%lukB active_file:%lukB "
                         "inactive_file:%lukB unevictable:%lukB writepending:%lukB zspages:%lukB present:%lukB "
                         "managed:%lukB mlocked:%lukB bounce:%lukB free_pcp:%lukB local_pcp:%ukB free_cma:%lukB\n",
               z->name, K(zone_page_state(z, NR_FREE_PAGES)), K(z->watermark_boost), K(min_wmark_pages(z)),
               K(low_wmark_pages(z)), K(high_wmark_pages(z)), K(z->nr_reserved_highatomic),
               K(z->nr_free_highatomic), K(zone_page_state(z, NR_ZONE_ACTIVE_ANON)),
               K(zone_page_state(z, NR_ZONE_INACTIVE_ANON)), K(zone_page_state(z, NR_ZONE_ACTIVE_FILE)),
               K(zone_page_state(z, NR_ZONE_INACTIVE_FILE)), K(zone_page_state(z, NR_ZONE_UNEVICTABLE)),
               K(zone_page_state(z, NR_ZONE_WRITE_PENDING)), K(zone_page_state(z, NR_ZSPAGES)), K(z->present_pages),
               K(z->managed_pages), K(zone_page_state(z, NR_MLOCK)), 0ul, K(zone_pcp_count(z)),
               (unsigned)K(zone_pcp_count(z)), K(zone_page_state(z, NR_FREE_CMA_PAGES)));
        printk(KERN_INFO "lowmem_reserve[]:");
        for (int k = 0; k < MAX_NR_ZONES; k++) printk(KERN_CONT " %ld", z->lowmem_reserve[k]);
        printk(KERN_CONT "\n");
    }
    for (int zi = 0; show_node && zi <= max_zone_idx && zi < MAX_NR_ZONES; zi++) {
        zone* z = &pgdat->node_zones[zi];
        if (!z->present_pages) continue;
        unsigned long nr[NR_PAGE_ORDERS];
        unsigned char types[NR_PAGE_ORDERS];
        unsigned long total = 0;
        {
            // Counts and list states are copied with interrupts off, so an interrupt on this CPU
            // cannot change the free lines between orders. The slow printing waits until the
            // guard's scope has ended and works from the copies.
            irq_save_guard irqs;
            for (int o = 0; o < NR_PAGE_ORDERS; o++) {
                nr[o] = z->free_area[o].nr_free;
                // One bit per migrate type that has a block of this order: with lists 0 and 2
                // filled the value is 5, printed later as "UE".
                types[o] = 0;
                for (int t = 0; t < MIGRATE_TYPES; t++)
                    if (!list_empty(&z->free_area[o].free_list[t])) types[o] |= (unsigned char)(1u << t);
                // A block of order o holds 2^o pages, so three blocks of order 2 add 12 pages,
                // shown as 48kB.
                total += nr[o] << o;
            }
        }
        printk(KERN_INFO "%s: ", z->name);
        for (int o = 0; o < NR_PAGE_ORDERS; o++) {
            printk(KERN_CONT "%lu*%lukB ", nr[o], K(1ul << o));
            if (nr[o]) {
                // Room for four letters and the terminator. A migrate type past the fourth needs a
                // longer buffer and a further letter in the string below.
                char letters[5];
                int n = 0;
                for (int t = 0; t < MIGRATE_TYPES; t++)
                    if (types[o] & (1u << t)) letters[n++] = "UMEH"[t];
                letters[n] = 0;
                printk(KERN_CONT "(%s) ", letters);
            }
        }
        printk(KERN_CONT "= %lukB\n", K(total));
    }
    printk(KERN_INFO "%ld total pagecache pages\n", (long)node_stat(NR_FILE_PAGES));
    swap_cache_report();
    unsigned long present = 0, reserved = 0;
    // This sum takes in each zone of the node, whatever max_zone_idx or the filter left out above.
    // Reserved pages are those present but not managed by the page allocator.
    for (int zi = 0; zi < MAX_NR_ZONES; zi++) {
        zone* z = &pgdat->node_zones[zi];
        present += z->present_pages;
        reserved += z->present_pages - z->managed_pages;
    }
    printk(KERN_INFO "%lu pages RAM\n", present);
    printk(KERN_INFO "%lu pages HighMem/MovableOnly\n", 0ul);
    printk(KERN_INFO "%lu pages reserved\n", reserved);
}

// Estimates, in pages, what could be allocated by using free memory and reclaiming caches, without
// counting the reserves as usable.
unsigned long memory_available_estimate() {
    pglist_data* pgdat = NODE_DATA(0);
    unsigned long wmark_low = 0;
    for (int zi = 0; zi < MAX_NR_ZONES; zi++) wmark_low += low_wmark_pages(&pgdat->node_zones[zi]);
    // Signed arithmetic is needed: free pages can drop below the reserves, and an unsigned
    // difference would wrap to a huge value.
    long available = (long)global_zone_page_state(NR_FREE_PAGES) - (long)totalreserve_pages;
    // Half of the file cache is taken to be in use; the rest counts down
    // to the low watermarks.
    unsigned long pagecache = node_stat(NR_ACTIVE_FILE) + node_stat(NR_INACTIVE_FILE);
    // The part held back is half the cache or the sum of the low watermarks, whichever is smaller.
    // With a sum of 300, a cache of 1000 pages adds 700, while one of 400 adds just 200.
    available += (long)(pagecache - min(pagecache / 2, wmark_low));
    unsigned long reclaimable =
        node_stat(NR_SLAB_RECLAIMABLE_B) / PAGE_SIZE + node_stat(NR_KERNEL_MISC_RECLAIMABLE);
    available += (long)(reclaimable - min(reclaimable / 2, wmark_low));
    // A shortfall that the caches could not make up is reported as zero.
    return available < 0 ? 0 : (unsigned long)available;
}

void memory_totals_fill(sysinfo_record* val) {
    // Memory sizes are stored as page counts, and mem_unit tells the reader to multiply by
    // PAGE_SIZE. Counting pages rather than bytes lets the 32-bit fields describe more than 4 GiB.
    val->totalram = (u32)totalram_pages();
    val->sharedram = (u32)node_stat(NR_SHMEM);
    val->freeram = (u32)global_zone_page_state(NR_FREE_PAGES);
    val->bufferram = (u32)bdev_cache_pages();
    swap_totals_fill(val);
    val->totalhigh = 0;
    val->freehigh = 0;
    val->mem_unit = PAGE_SIZE;
}
