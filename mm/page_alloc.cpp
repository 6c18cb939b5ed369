// The buddy allocator: free lists per zone, order and migrate type; freeing
// with merging, the allocation fast path with watermarks and migrate-type
// fallback, and the exported page entry points.
#include <asm/cache.h>
#include <orvex/gfp.h>
#include <orvex/jiffies.h>
#include <orvex/mmzone.h>
#include <orvex/pagemap.h>
#include <orvex/module.h>
#include <orvex/rwsem.h>
#include <orvex/sched.h>
#include <orvex/string.h>

#include "compaction.h"
#include "mm_internal.h"

// Hands out and takes back physical pages in blocks of a power of two, kept on free lists by zone,
// order and migrate type. Freeing checks and resets the pages, then merges the block with free
// neighbours before listing it. Allocation walks the zonelist, tests each zone's watermark, takes
// the smallest fitting block and splits off the rest, then falls back to other migrate types and
// last to the slow path. The lists, the free counters and the pageblock types describe the same
// pages, so they are changed together with interrupts off. Blocks inside the allocator have a
// reference count of 0, and the outer entry points set it to 1.
pglist_data contig_page_data;
page* mem_map;
unsigned long max_mapnr;
long vm_zone_stat[NR_VM_ZONE_STAT_ITEMS];
long vm_node_stat[NR_VM_NODE_STAT_ITEMS];
unsigned long vm_events[NR_VM_EVENTS];
unsigned long _totalram_pages;
unsigned long totalreserve_pages;
// Combined with each request in __alloc_pages_noprof, so flags outside the boot mask have no
// effect while this keeps its initial value.
gfp_t gfp_allowed_mask = GFP_BOOT_MASK;
bool page_group_by_mobility_disabled;
// Turns on the per-page state checks at free and at allocation. While it is off, single pages can
// take a shorter path.
bool check_pages_enabled;
bool init_on_alloc;
bool init_on_free;

namespace {

const char* const migratetype_names[MIGRATE_TYPES] = {"Unmovable", "Movable", "Reclaimable",
                                                      "HighAtomic"};

// Fallback order when a type's own lists are empty.
const int fallbacks[MIGRATE_PCPTYPES][2] = {
    {MIGRATE_RECLAIMABLE, MIGRATE_MOVABLE},    // Unmovable
    {MIGRATE_RECLAIMABLE, MIGRATE_UNMOVABLE},  // Movable
    {MIGRATE_UNMOVABLE, MIGRATE_MOVABLE},      // Reclaimable
};

// The field holds an order only while the page has the buddy type, so test PageBuddy first.
inline unsigned int buddy_order(const page* p) { return p->private_; }
inline void set_buddy_order(page* p, unsigned int order) {
    p->private_ = order;
    page_set_type(p, PGTY_buddy);
}

// Pageblock bits: 4 per pageblock, bits 0-2 migrate type, bit 3 skip.
inline unsigned long* pageblock_word(const zone* z, unsigned long pfn, unsigned* shift) {
    // Counting starts at the pageblock boundary at or below the zone's start, so a zone that
    // begins inside a block still gets whole-block indexes. Block 9, for example, uses bit 36:
    // word 1, shift 4.
    unsigned long base = ALIGN_DOWN(z->zone_start_pfn, pageblock_nr_pages);
    unsigned long bit = ((pfn - base) >> pageblock_order) * 4;
    *shift = bit % 32;
    return &z->pageblock_flags[bit / 32];
}

// Free block of exactly `order` heading at `buddy`, in the same zone.
inline bool page_is_buddy(const page* p, const page* buddy, unsigned int order) {
    if (!PageBuddy(buddy) || buddy_order(buddy) != order) return false;
    return page_zonenum(p) == page_zonenum(buddy);
}

inline page* find_buddy_page(page* p, unsigned long pfn, unsigned int order, unsigned long* buddy_pfn) {
    // Two buddies differ in the one address bit given by the order. For order 2, pfn 8 has buddy
    // 12 and pfn 12 has buddy 8.
    unsigned long bpfn = pfn ^ (1ul << order);
    if (!pfn_valid(bpfn)) return nullptr;
    page* buddy = p + ((long)bpfn - (long)pfn);
    if (!page_is_buddy(p, buddy, order)) return nullptr;
    *buddy_pfn = bpfn;
    return buddy;
}

// High-atomic free pages are also counted on their own, because the watermark check subtracts them
// for requests that may not use them.
inline void account_freepages(zone* z, long nr_pages, int migratetype) {
    mod_zone_page_state(z, NR_FREE_PAGES, nr_pages);
    if (migratetype == MIGRATE_HIGHATOMIC) z->nr_free_highatomic += nr_pages;
}

// Updates the list and the block counts, but not NR_FREE_PAGES and not the page's order. The
// caller must do both, with interrupts off.
inline void add_to_free_list(page* p, zone* z, unsigned int order, int mt, bool tail) {
    free_area* area = &z->free_area[order];
    if (tail)
        list_add_tail(&p->lru, &area->free_list[mt]);
    else
        list_add(&p->lru, &area->free_list[mt]);
    area->nr_free++;
    if (order >= pageblock_order) mod_zone_page_state(z, NR_FREE_PAGES_BLOCKS, 1l << order);
}

// The block stays free and keeps its order, so only the high-atomic share of the free count can
// change. The pageblock's type bits are left to the caller.
inline void move_to_free_list(page* p, zone* z, unsigned int order, int old_mt, int new_mt) {
    list_move_tail(&p->lru, &z->free_area[order].free_list[new_mt]);
    if (old_mt == MIGRATE_HIGHATOMIC) z->nr_free_highatomic -= 1ul << order;
    if (new_mt == MIGRATE_HIGHATOMIC) z->nr_free_highatomic += 1ul << order;
}

// Clearing the buddy type stops later merges from taking this page for a free block. NR_FREE_PAGES
// is again left to the caller, since part of the block may go straight back to the lists.
inline void del_page_from_free_list(page* p, zone* z, unsigned int order) {
    list_del(&p->lru);
    page_clear_type(p);
    p->private_ = 0;
    z->free_area[order].nr_free--;
    if (order >= pageblock_order) mod_zone_page_state(z, NR_FREE_PAGES_BLOCKS, -(1l << order));
}

inline page* first_free_page(free_area* area, int mt) {
    list_head* l = &area->free_list[mt];
    return list_empty(l) ? nullptr : container_of(l->next, page, lru);
}

// The capture request of a task compacting this zone directly, while it
// still waits for its block.
static capture_control* task_capture(zone* z) {
    capture_control* capc = current->capture_control;
    if (!capc || (current->process_flags & PF_KTHREAD) || capc->page_ || capc->zone_ != z) return nullptr;
    return capc;
}

// Expects prepared pages and interrupts off. Suppose pfn 5 is freed while 4 and the pair at 6 are
// free: 5 joins 4 to form a pair at 4, which joins 6 to form a block of four at 4, and the search
// goes on with buddy 0.
void __free_one_page(page* p, unsigned long pfn, zone* z, unsigned int order, int mt,
                     unsigned int fpi) {
    // Counts only the pages being freed; buddies merged below were counted when they became free.
    account_freepages(z, 1l << order, mt);
    capture_control* capc = task_capture(z);
    while (order < MAX_PAGE_ORDER) {
        // Tested at each order while merging, so a compacting task gets the block as soon as it
        // has grown to the wanted size. A movable block is not given to a request of another type.
        // The block never reaches a list, so its free count is taken back.
        if (capc && (int)order == capc->order && (mt != MIGRATE_MOVABLE || capc->migratetype == MIGRATE_MOVABLE)) {
            account_freepages(z, -(1l << order), mt);
            capc->page_ = p;
            return;
        }
        unsigned long buddy_pfn;
        page* buddy = find_buddy_page(p, pfn, order, &buddy_pfn);
        if (!buddy) break;
        // Below pageblock order a buddy shares the pageblock, hence the type.
        del_page_from_free_list(buddy, z, order);
        // Clearing the differing bit gives the lower of the two addresses, which is the head of
        // the merged block.
        unsigned long combined = buddy_pfn & pfn;
        p = p + ((long)combined - (long)pfn);
        pfn = combined;
        order++;
    }
    set_buddy_order(p, order);
    bool tail;
    if (fpi & FPI_TO_TAIL) {
        tail = true;
    } else if (order >= MAX_PAGE_ORDER - 1) {
        tail = false;
    } else {
        // A free buddy of the next-larger block means a merge is likely soon.
        unsigned long higher = pfn & ~((2ul << order) - 1), bpfn;
        // Such a block goes to the tail, where it is likely to be taken later, giving the merge
        // time to happen. For a single page at pfn 4 the pair at 4 would need the pair at 6, so
        // that is the block looked up.
        tail = find_buddy_page(pfn_to_page(higher), higher, order + 1, &bpfn) != nullptr;
    }
    add_to_free_list(p, z, order, mt, tail);
}

}  // namespace

void bad_page(page* p, const char* reason) {
    // Bursts of 60 reports per 60-second window; the ones refused inside a
    // window are counted and their number printed when the next one opens.
    static unsigned long resume, nr_shown, nr_unshown;
    if (nr_shown == 60) {
        if (time_before(jiffies, resume)) {
            nr_unshown++;
            goto out;
        }
        if (nr_unshown) {
            _printk(KERN_ALERT "BUG: Bad page state: %lu messages suppressed\n", nr_unshown);
            nr_unshown = 0;
        }
        nr_shown = 0;
    }
    // The window starts with the first report of a burst, so a report after a long quiet time
    // opens a new one.
    if (nr_shown++ == 0) resume = jiffies + 60 * HZ;
    _printk(KERN_ALERT "BUG: Bad page state in process %s  pfn:%05lx\n", current->comm, page_to_pfn(p));
    dump_page(p, reason);
    module_print_loaded_list();
    dump_stack();
out:
    // Without the buddy type a later merge does not treat the damaged page as a free block.
    if (PageBuddy(p)) page_clear_type(p);
    kernel_taint_set(5, false);
}

int get_pageblock_migratetype(const page* p) {
    const zone* z = page_zone(p);
    unsigned shift;
    unsigned long* w = pageblock_word(z, page_to_pfn(p), &shift);
    return (*w >> shift) & 7;
}

// A 32-bit word holds the fields of eight pageblocks, so only the three type bits are replaced,
// and the skip bit and the other blocks' fields stay. Free pages already on lists are not moved;
// the caller must keep the lists in step.
void set_pageblock_migratetype(page* p, int mt) {
    zone* z = page_zone(p);
    unsigned shift;
    unsigned long* w = pageblock_word(z, page_to_pfn(p), &shift);
    *w = (*w & ~(7ul << shift)) | ((unsigned long)mt << shift);
}

// The skip hint of a pageblock (bit 3): compaction passes over blocks that
// yielded nothing.
bool pageblock_skip_test(const page* p) {
    unsigned shift;
    unsigned long* w = pageblock_word(page_zone(p), page_to_pfn(p), &shift);
    return (*w >> shift) & 8;
}
void pageblock_skip_set(page* p, bool skip) {
    unsigned shift;
    unsigned long* w = pageblock_word(page_zone(p), page_to_pfn(p), &shift);
    *w = skip ? (*w | (8ul << shift)) : (*w & ~(8ul << shift));
}

pglist_data* first_online_node_data() { return &contig_page_data; }
pglist_data* next_online_node_data(pglist_data*) { return nullptr; }
zone* next_zone_of(zone* z) {
    pglist_data* pgdat = z->zone_pgdat ? z->zone_pgdat : &contig_page_data;
    return z < pgdat->node_zones + MAX_NR_ZONES - 1 ? z + 1 : nullptr;
}
// Returns z itself if it qualifies, so pass the next entry to advance. The entry with a null zone
// ends the list, which is why the result is tested through zone_.
zoneref* next_zonelist_entry(zoneref* z, int highest_zoneidx, nodemask_t*) {
    while (z->zone_ && z->zone_idx > highest_zoneidx) z++;
    return z;
}

// --- Freeing --------------------------------------------------------------

static bool free_tail_page_prepare(page* head, page* p) {
    // The first tail pages store counts for the whole block, set up by prep_new_page. Each must be
    // back at its starting value: -1 for the map counts, 0 for the pins and a list head that
    // points to itself. The fields are reset at the end even when a check fails.
    bool bad = false;
    switch (p - head) {
    case 1:
        if (p->tail_word2 != (unsigned long)-1) { bad_page(p, "nonzero large_mapcount"); bad = true; break; }
        if (p->mapping != nullptr) { bad_page(p, "nonzero nr_pages_mapped"); bad = true; break; }
        break;
    case 2: {
        list_head* def = (list_head*)&p->tail_word2;
        if (def->next != def) { bad_page(p, "on deferred list"); bad = true; break; }
        if ((long)p->index != -1) { bad_page(p, "nonzero entire_mapcount"); bad = true; break; }
        if (p->private_ != 0) { bad_page(p, "nonzero pincount"); bad = true; break; }
        p->index = 0;  // the entire map count must not look like a page index later
        break;
    }
    default:
        if (p->mapping != TAIL_MAPPING) { bad_page(p, "corrupted mapping in tail page"); bad = true; }
        break;
    }
    if (!bad && !PageTail(p)) { bad_page(p, "PageTail not set"); bad = true; }
    if (!bad && compound_head(p) != head) { bad_page(p, "compound_head not consistent"); bad = true; }
    p->mapping = nullptr;
    p->compound_info = 0;
    return bad;
}

// A page being freed must have no references, no mapping and a map count of -1. The first mismatch
// in this order is the one reported.
static bool page_bad_at_free(page* p) {
    const char* reason = nullptr;
    if (p->flags & PAGE_FLAGS_CHECK_AT_FREE) reason = "PAGE_FLAGS_CHECK_AT_FREE flag(s) set";
    else if (p->_refcount != 0) reason = "nonzero _refcount";
    else if (p->mapping) reason = "non-NULL mapping";
    else if (p->_mapcount != -1) reason = "nonzero mapcount";
    if (!reason) return false;
    bad_page(p, reason);
    return true;
}

// Returns false when a page fails its checks. The caller must then leave the whole block out of
// the free lists, which loses the memory but keeps damaged pages from being handed out again.
__attribute__((noinline)) bool free_pages_prepare(page* p, unsigned int order) {
    bool compound = PageHead(p);
    int bad = 0;
    if (test_page_flag(p, PG_mlocked)) {
        unsigned long nr = 1ul << order;
        clear_page_flag(p, PG_mlocked);
        mod_zone_page_state(page_zone(p), NR_MLOCK, -(long)nr);
        count_vm_events(UNEVICTABLE_PGS_CLEARED, nr);
    }
    if (order) {
        // prep_new_page stored the order in the low byte of this word, and it must be gone before
        // the flags are checked.
        if (compound) p[1].flags &= 0xfffefc00ul;
        for (unsigned long i = 1; i < (1ul << order); i++) {
            // Must come before the general check, which would report the tail marker still in
            // mapping as an error.
            if (compound) bad += free_tail_page_prepare(p, p + i);
            if (check_pages_enabled && page_bad_at_free(p + i)) bad++;
            p[i].flags &= PAGE_FLAGS_KEPT_AT_FREE;
        }
    }
    // An anonymous page may still carry its tagged mapping pointer when freed. This and the map
    // count are reset first, because page_bad_at_free expects null and -1.
    if ((unsigned long)p->mapping & 1) p->mapping = nullptr;
    if (p->_mapcount < -16777216) p->_mapcount = -1;
    if (check_pages_enabled) {
        clear_page_flag(p, PG_head);  // the head flag is expected on folio heads
        if (page_bad_at_free(p)) bad++;
    }
    if (bad) return false;
    p->flags &= PAGE_FLAGS_KEPT_AT_FREE;
    p->private_ = 0;
    if (init_on_free) memset(page_address(p), 0, PAGE_SIZE << order);
    return true;
}

// The common case of preparation: a plain single page, no checking.
static inline bool free_page_prepare_fast(page* p) {
    if ((unsigned long)p->mapping & 1) p->mapping = nullptr;
    if (p->_mapcount < -16777216) p->_mapcount = -1;
    p->flags &= PAGE_FLAGS_KEPT_AT_FREE;
    p->private_ = 0;
    if (unlikely(init_on_free)) memset(page_address(p), 0, PAGE_SIZE);
    return true;
}

// The reference count must already be 0. FPI_PREPARED is for callers that have run
// free_pages_prepare themselves. The short path takes a single page that is neither mlocked nor a
// head, while checking is off.
void __free_pages_ok(page* p, unsigned int order, unsigned int fpi) {
    if (!(fpi & FPI_PREPARED)) {
        bool fast = !order && !check_pages_enabled && !(p->flags & (1ul << PG_mlocked | PG_head_mask));
        if (!(fast ? free_page_prepare_fast(p) : free_pages_prepare(p, order))) return;
    }
    unsigned long pfn = page_to_pfn(p);
    zone* z = page_zone(p);
    int mt = get_pageblock_migratetype(p);
    {
        irq_save_guard irqs;
        __free_one_page(p, pfn, z, order, mt, fpi);
    }
    count_vm_events(PGFREE, 1ul << order);
}

void free_frozen_pages(page* p, unsigned int order) { __free_pages_ok(p, order, FPI_NONE); }

// --- Per-CPU page lists ----------------------------------------------------
// Nothing on this processor fills them; the drains still give back whatever
// a set holds.  List i holds blocks of order i / 3.

void free_pcppages_bulk(zone* z, int count, per_cpu_pages* pcp, int pindex) {
    constexpr int nr_lists = (int)ARRAY_SIZE(pcp->lists);
    irq_save_guard irqs;
    // Limits the request to what the set says it holds. The inner loop frees whole blocks, so the
    // remaining count can drop below zero on the last one.
    count = min(count, pcp->count);
    while (count > 0) {
        list_head* list;
        int tries = 0;
        do {
            // The index moves on before it is used, so starting from 0 the first list looked at is
            // list 1, and list 0 comes last in the round.
            if (++pindex >= nr_lists) pindex = 0;
            list = &pcp->lists[pindex];
        } while (list_empty(list) && ++tries < nr_lists);
        if (list_empty(list)) {
            WARN_ON_ONCE(pcp->count);  // the count disagrees with the lists
            pcp->count = 0;
            return;
        }
        // List 7 holds blocks of order 2, so each block taken from it lowers both counts by 4.
        unsigned int order = (unsigned int)pindex / 3;
        do {
            page* p = list_last_entry(list, page, lru);
            list_del(&p->lru);
            pcp->count -= 1 << order;
            count -= 1 << order;
            __free_one_page(p, page_to_pfn(p), z, order, get_pageblock_migratetype(p), FPI_NONE);
        } while (count > 0 && !list_empty(list));
    }
}

static void drain_pages_zone(zone* z) {
    per_cpu_pages* pcp = z->per_cpu_pageset;
    if (!pcp) return;
    // At most batch x 32 pages per hold of the zone lock.
    while (int count = pcp->count) free_pcppages_bulk(z, min(count, pcp->batch << 5), pcp, 0);
}

void drain_local_pages(zone* z) {
    if (z) {
        drain_pages_zone(z);
        return;
    }
    for (int i = 0; i < MAX_NR_ZONES; i++) drain_pages_zone(&contig_page_data.node_zones[i]);
}

void drain_all_pages(zone* z) {
    // One drain at a time; another caller finds the work being done.
    static bool draining;
    {
        // The flag is tested and set with interrupts off, so two callers cannot both find it
        // clear.
        irq_save_guard irqs;
        if (draining) return;
        draining = true;
    }
    for (int i = 0; i < MAX_NR_ZONES; i++) {
        zone* zi = &contig_page_data.node_zones[i];
        if ((!z || zi == z) && zi->per_cpu_pageset && zi->per_cpu_pageset->count) drain_local_pages(zi);
    }
    draining = false;
}

void __free_pages(page* p, unsigned int order) {
    // Read before the reference is dropped, because afterwards another holder may free the page
    // and change its flags. For a plain block of order 2 whose first page is still held elsewhere,
    // the pair at p+2 and the page at p+1 are freed here, and the last holder frees p.
    bool head = PageHead(p);
    // A page on an LRU list leaves it with its last reference.
    if (!order && test_page_flag(p, PG_lru)) {
        folio_put(page_folio(p));
        return;
    }
    if (put_page_testzero(p)) {
        __free_pages_ok(p, order, FPI_NONE);
    } else if (!head) {
        // The other holder owns page 0 only: free the upper parts.
        while (order-- > 0) __free_pages_ok(p + (1ul << order), order, FPI_NONE);
    }
}

void free_pages(unsigned long addr, unsigned int order) {
    if (addr) __free_pages(virt_to_page((void*)addr), order);
}

void free_pages_exact(void* virt, size_t size) {
    unsigned long addr = (unsigned long)virt;
    unsigned long end = addr + PAGE_ALIGN(size);
    // Pages are freed one at a time because alloc_pages_exact_noprof gave each its own reference.
    // The size must round up to the same page count as at allocation.
    for (; addr < end; addr += PAGE_SIZE) free_pages(addr, 0);
}

void free_reserved_page(page* p) {
    ClearPageReserved(p);
    // The page gets one reference so that __free_pages can drop it and take the normal route to
    // the free lists. The managed and total counts grow because the page was not part of them
    // while reserved.
    set_page_count(p, 1);
    page_zone(p)->managed_pages++;
    _totalram_pages++;
    __free_pages(p, 0);
}

void free_aligned_prepared_range(page* p, unsigned long nr_pages) {
    unsigned long pfn = page_to_pfn(p);
    while (nr_pages) {
        // The largest block that can start here is set by the alignment of pfn, then cut to what
        // is left. Seven pages at pfn 6 become 2 at 6, 4 at 8 and 1 at 12. Zero is handled apart
        // because counting its trailing zero bits is undefined.
        unsigned int order = pfn ? __builtin_ctzl(pfn) : MAX_PAGE_ORDER;
        if (order > MAX_PAGE_ORDER) order = MAX_PAGE_ORDER;
        while ((1ul << order) > nr_pages) order--;
        __free_pages_ok(pfn_to_page(pfn), order, FPI_PREPARED);
        pfn += 1ul << order;
        nr_pages -= 1ul << order;
    }
}

// Drops one reference on each page and frees neighbouring pages in larger blocks. A page that is
// still in use or fails its checks ends the current run and is left out.
void free_contig_range(unsigned long pfn, unsigned long nr_pages) {
    unsigned long run_start = 0, run_len = 0;
    for (unsigned long i = 0; i < nr_pages; i++) {
        page* p = pfn_to_page(pfn + i);
        // Preparation runs only when the last reference is gone, so a page somebody still holds is
        // not reset.
        bool last_ref = put_page_testzero(p) && free_pages_prepare(p, 0);
        if (last_ref) {
            if (!run_len) run_start = pfn + i;
            run_len++;
        }
        // The run is released at a gap or at the end of the range, so the last one is not
        // forgotten.
        if ((!last_ref || i + 1 == nr_pages) && run_len) {
            free_aligned_prepared_range(pfn_to_page(run_start), run_len);
            run_len = 0;
        }
    }
}

// Only the first page of a free block is marked, so each possible head is tried. Page 13 inside a
// free block of eight is found at order 3, where rounding down gives page 8. The state can change
// right after the answer unless interrupts are off.
bool page_is_buddy_free(page* p) {
    unsigned long pfn = page_to_pfn(p);
    for (unsigned int order = 0; order < NR_PAGE_ORDERS; order++) {
        page* head = pfn_to_page(pfn & ~((1ul << order) - 1));
        if (PageBuddy(head) && buddy_order(head) >= order) return true;
    }
    return false;
}

// Boot hand-over: a block of never-used pages joins the free lists.
void memblock_free_pages_to_buddy(page* p, unsigned long, unsigned int order) {
    unsigned long nr = 1ul << order;
    // Every page must end with a count of 0, as the allocator expects of free pages. The first
    // page then gets a single reference, which is dropped at once to free the block as a whole.
    for (unsigned long i = 0; i < nr; i++) {
        ClearPageReserved(p + i);
        set_page_count(p + i, 0);
    }
    page_zone(p)->managed_pages += nr;
    _totalram_pages += nr;
    set_page_count(p, 1);
    if (put_page_testzero(p)) __free_pages_ok(p, order, FPI_TO_TAIL);
}

// --- Allocation -----------------------------------------------------------

namespace {

// Splits a block of order `high` down to `low`, upper halves to the head of
// the list of `mt`.
inline void expand(zone* z, page* p, unsigned int low, unsigned int high, int mt) {
    // Splitting order 3 down to 0 lists p+4 as order 2, p+2 as order 1 and p+1 as order 0, and
    // leaves p to the caller. The caller subtracts only the pages it keeps from the free count, as
    // the rest are still free.
    unsigned long size = 1ul << high;
    while (high > low) {
        high--;
        size >>= 1;
        add_to_free_list(&p[size], z, high, mt, false);
        set_buddy_order(&p[size], high);
    }
}

page* rmqueue_smallest(zone* z, unsigned int order, int mt) {
    // Searches upward from the wanted order, so larger blocks are broken only when no smaller one
    // fits.
    for (unsigned int o = order; o < NR_PAGE_ORDERS; o++) {
        page* p = first_free_page(&z->free_area[o], mt);
        if (!p) continue;
        del_page_from_free_list(p, z, o);
        expand(z, p, order, o, mt);
        account_freepages(z, -(1l << order), mt);
        return p;
    }
    return nullptr;
}

// Moves every free block of the pageblock holding `p` to `new_mt`.
// Returns the number of free pages moved, or -1 when the block crosses the
// zone's edge.
long move_freepages_block(zone* z, page* p, int old_mt, int new_mt, long* movable) {
    // Also serves as a pure count: with a new type of -1 nothing moves. Pages on an LRU list are
    // counted as movable. The caller sets the pageblock type itself and holds interrupts off.
    unsigned long start = page_to_pfn(p) & ~(pageblock_nr_pages - 1);
    unsigned long end = start + pageblock_nr_pages;
    if (!zone_spans_pfn(z, start) || !zone_spans_pfn(z, end - 1)) return -1;
    long moved = 0;
    if (movable) *movable = 0;
    for (unsigned long pfn = start; pfn < end;) {
        page* q = pfn_to_page(pfn);
        if (PageBuddy(q)) {
            unsigned int o = buddy_order(q);
            if (new_mt >= 0) move_to_free_list(q, z, o, old_mt, new_mt);
            moved += 1l << o;
            // Jumps over the whole free block, since its inner pages carry no state of their own.
            pfn += 1ul << o;
            continue;
        }
        if (movable && test_page_flag(q, PG_lru)) (*movable)++;
        pfn++;
    }
    return moved;
}

// Raises the zone's watermark for a while after types were mixed in a pageblock, so that reclaim
// frees more memory. Small zones are left out.
void boost_watermark(zone* z, bool* boosted) {
    *boosted = false;
    if (!watermark_boost_factor || z->managed_pages < 4096) return;
    unsigned long high = z->_watermark[WMARK_HIGH];
    // The factor is in ten-thousandths. Splitting the division keeps the product small enough for
    // a 32-bit long: 12345 pages at a factor of 15000 give 15000 + 3517 = 18517.
    unsigned long max_boost =
        (high / 10000) * watermark_boost_factor + (high % 10000) * watermark_boost_factor / 10000;
    if (!max_boost) return;
    max_boost = max(pageblock_nr_pages, max_boost);
    // Each call adds one pageblock until the maximum is reached, and that maximum is at least one
    // pageblock itself.
    z->watermark_boost = min(z->watermark_boost + pageblock_nr_pages, max_boost);
    *boosted = true;
}

// Fallback type with a non-empty list at `order`; -1 none, -2 too small.
int find_suitable_fallback(free_area* area, unsigned int order, int mt, bool claimable) {
    // A small movable request gives up claiming a whole pageblock. It can borrow single blocks
    // through rmqueue_steal, as its pages can be moved out again later.
    if (claimable && order <= 4 && mt == MIGRATE_MOVABLE && !page_group_by_mobility_disabled)
        return -2;
    if (area->nr_free == 0) return -1;
    // The fallback table does not name the high-atomic type, so an order whose free blocks are all
    // of that type gives -1.
    for (int i = 0; i < 2; i++) {
        int f = fallbacks[mt][i];
        if (!list_empty(&area->free_list[f])) return f;
    }
    return -1;
}

__attribute__((noinline)) page* try_to_claim_block(zone* z, page* p, unsigned int current_order, unsigned int order,
                         int start_mt, int block_mt, unsigned int alloc_flags) {
    // A block this large covers whole pageblocks, so each of them changes type without counting
    // its pages. The two accounting calls cancel out in NR_FREE_PAGES but keep the high-atomic
    // count right.
    if (current_order >= pageblock_order) {
        unsigned long nr = 1ul << current_order;
        del_page_from_free_list(p, z, current_order);
        for (unsigned long i = 0; i < nr; i += pageblock_nr_pages)
            set_pageblock_migratetype(p + i, start_mt);
        account_freepages(z, -(long)nr, block_mt);
        account_freepages(z, (long)nr, start_mt);
        add_to_free_list(p, z, current_order, start_mt, false);
        set_buddy_order(p, current_order);
        return rmqueue_smallest(z, order, start_mt);
    }
    bool boosted;
    boost_watermark(z, &boosted);
    // Only the flag is set here, with interrupts off. get_page_from_freelist clears it and wakes
    // kswapd after the block has been taken.
    if (boosted && (alloc_flags & ALLOC_KSWAPD)) z->flags |= 1ul << ZONE_BOOSTED_WATERMARK;
    long movable;
    // This first pass only counts. A negative result means that the pageblock crosses the zone's
    // edge and cannot change type as a whole.
    long free_pages = move_freepages_block(z, p, block_mt, -1, &movable);
    if (free_pages < 0) return nullptr;
    // Estimates how many used pages suit the new type. For an unmovable request on a movable block
    // of 1024 pages with 300 free and 500 movable, the other 224 count as alike. The sum of 524
    // reaches half the block, so it is claimed.
    long alike;
    if (start_mt == MIGRATE_MOVABLE) alike = movable;
    else if (get_pageblock_migratetype(p) == MIGRATE_MOVABLE)
        alike = (long)pageblock_nr_pages - free_pages - movable;
    else alike = 0;
    if (free_pages + alike >= (long)pageblock_nr_pages / 2 || page_group_by_mobility_disabled) {
        // The free pages change lists and the type bits change in the same interrupts-off section,
        // so later frees into this block go to the matching lists.
        move_freepages_block(z, p, block_mt, start_mt, nullptr);
        set_pageblock_migratetype(p, start_mt);
        return rmqueue_smallest(z, order, start_mt);
    }
    return nullptr;
}

__attribute__((noinline)) page* rmqueue_claim(zone* z, unsigned int order, int start_mt, unsigned int alloc_flags) {
    // Starts with the largest blocks, since those are the likeliest to bring a whole pageblock
    // along. The signed counter lets the loop end properly after order 0.
    for (int o = MAX_PAGE_ORDER; o >= (int)order; o--) {
        free_area* area = &z->free_area[o];
        int f = find_suitable_fallback(area, o, start_mt, true);
        if (f == -1) continue;
        // Lower orders would be too small as well, so the search ends.
        if (f == -2) break;
        page* p = first_free_page(area, f);
        page* got = try_to_claim_block(z, p, o, order, start_mt, f, alloc_flags);
        if (got) return got;
    }
    return nullptr;
}

// Takes the smallest foreign block and leaves the pageblock's type as it is. The split-off parts
// therefore go back to the lists of type f, not to those of start_mt.
__attribute__((noinline)) page* rmqueue_steal(zone* z, unsigned int order, int start_mt) {
    for (unsigned int o = order; o < NR_PAGE_ORDERS; o++) {
        free_area* area = &z->free_area[o];
        int f = find_suitable_fallback(area, o, start_mt, false);
        if (f < 0) continue;
        page* p = first_free_page(area, f);
        del_page_from_free_list(p, z, o);
        expand(z, p, order, o, f);
        account_freepages(z, -(1l << order), f);
        return p;
    }
    return nullptr;
}

// Free pages must come off the lists in the state free_pages_prepare left them, so a mismatch
// means something wrote to the page while it was free.
bool page_bad_at_prep(page* p) {
    const char* reason = nullptr;
    if (p->_mapcount != -1) reason = "nonzero mapcount";
    else if (p->mapping) reason = "non-NULL mapping";
    else if (p->_refcount != 0) reason = "nonzero _refcount";
    else if (p->flags & PAGE_FLAGS_CHECK_AT_PREP) reason = "PAGE_FLAGS_CHECK_AT_PREP flag(s) set";
    if (!reason) return false;
    bad_page(p, reason);
    return true;
}

// The rare paths stay out of line so that the common one is short.
__attribute__((noinline)) page* rmqueue_fallback(zone* z, unsigned int order, int mt,
                                                 unsigned int alloc_flags) {
    // Claiming comes first because it keeps types apart by pageblock, while stealing mixes them.
    // The high-atomic reserve is the last resort, open only to requests that cannot block or that
    // come from an out-of-memory victim.
    page* p = rmqueue_claim(z, order, mt, alloc_flags);
    if (!p) p = rmqueue_steal(z, order, mt);
    if (!p && (alloc_flags & (ALLOC_OOM | ALLOC_NON_BLOCK)))
        p = rmqueue_smallest(z, order, MIGRATE_HIGHATOMIC);
    return p;
}

inline page* rmqueue_block(zone* z, unsigned int order, int mt, unsigned int alloc_flags) {
    irq_save_guard irqs;
    page* p = nullptr;
    if (unlikely(alloc_flags & ALLOC_HIGHATOMIC)) p = rmqueue_smallest(z, order, MIGRATE_HIGHATOMIC);
    if (likely(!p)) p = rmqueue_smallest(z, order, mt);
    if (unlikely(!p)) p = rmqueue_fallback(z, order, mt, alloc_flags);
    return p;
}

__attribute__((noinline)) page* rmqueue_checked(zone* z, unsigned int order, int mt,
                                                unsigned int alloc_flags, page* p) {
    for (;;) {
        if (!p) return nullptr;
        bool bad = false;
        // The loop does not stop at the first bad page, so each one in the block is reported. A
        // block with a bad page is not put back on the lists, and another is tried.
        for (unsigned long i = 0; i < (1ul << order); i++) bad |= page_bad_at_prep(p + i);
        if (!bad) return p;
        p = rmqueue_block(z, order, mt, alloc_flags);
    }
}

inline page* rmqueue(zone* z, unsigned int order, int mt, unsigned int alloc_flags) {
    page* p = rmqueue_block(z, order, mt, alloc_flags);
    if (unlikely(check_pages_enabled)) return rmqueue_checked(z, order, mt, alloc_flags, p);
    return p;
}

__attribute__((noinline)) void reserve_highatomic_pageblock(page* p, unsigned int order, zone* z) {
    // The reserve is limited to about one percent of the zone, rounded up to whole pageblocks. A
    // zone whose one percent is smaller than a pageblock reserves nothing.
    if (z->managed_pages / 100 < pageblock_nr_pages) return;
    unsigned long limit = ALIGN(z->managed_pages / 100, pageblock_nr_pages);
    if (z->nr_reserved_highatomic >= limit) return;
    irq_save_guard irqs;
    // Tested again with interrupts off, as the reserve may have grown since the first look.
    if (z->nr_reserved_highatomic >= limit) return;
    int mt = get_pageblock_migratetype(p);
    if (mt == MIGRATE_HIGHATOMIC) return;
    if (order < pageblock_order) {
        // Moves what is still free in the pageblock of the page just allocated. That page joins
        // the reserve when it is freed, because freeing reads the pageblock's type then.
        if (move_freepages_block(z, p, mt, MIGRATE_HIGHATOMIC, nullptr) < 0) return;
        set_pageblock_migratetype(p, MIGRATE_HIGHATOMIC);
        z->nr_reserved_highatomic += pageblock_nr_pages;
    } else {
        for (unsigned long i = 0; i < (1ul << order); i += pageblock_nr_pages)
            set_pageblock_migratetype(p + i, MIGRATE_HIGHATOMIC);
        z->nr_reserved_highatomic += 1ul << order;
    }
}

inline void zero_page_range(page* p, unsigned int order) {
    zero_cache_lines(page_address(p), PAGE_SIZE << order);
}

}  // namespace

void prep_new_page(page* p, unsigned int order, gfp_t gfp_flags, unsigned int alloc_flags) {
    p->private_ = 0;
    // With init_on_free the memory was already cleared when it was freed, so it is not cleared a
    // second time.
    if (!init_on_free && (init_on_alloc || (gfp_flags & __GFP_ZERO))) zero_page_range(p, order);
    if (order && (gfp_flags & __GFP_COMP)) {
        unsigned long nr = 1ul << order;
        set_page_flag(p, PG_head);
        for (unsigned long i = 1; i < nr; i++) {
            // The low bit marks a tail page, and the remaining bits hold the address of its head.
            p[i].compound_info = (unsigned long)p | 1;
            p[i].mapping = TAIL_MAPPING;
        }
        // These starting values are what free_tail_page_prepare checks for when the block is
        // freed, so change both together.
        p[1].flags = (p[1].flags & ~0xfful) | order;
        p[1].tail_word2 = (unsigned long)-1;  // large map count
        p[1].mapping = nullptr;               // pages mapped
        // A block of order 1 has no third page, so these fields exist only from order 2 on.
        if (order >= 2) {
            list_head* def = (list_head*)&p[2].tail_word2;
            def->next = def;
            def->prev = def;  // word 3 (mapping) holds the list's second word
            p[2].index = (unsigned long)-1;  // entire map count
            p[2].private_ = 0;               // pin count
        }
    }
    // Records in the page that it was obtained with watermarks ignored; other pages get a null
    // pointer here.
    p->lru.next = (list_head*)((alloc_flags & ALLOC_NO_WATERMARKS) ? PAGE_RESERVE_MARK : 0);
    p->lru.prev = nullptr;
}

bool __zone_watermark_ok(zone* z, unsigned int order, unsigned long mark, int highest_zoneidx,
                         unsigned int alloc_flags, long free_pages) {
    long min = (long)mark;
    // Taking a block of this order leaves at most this many free pages plus one, so 100 free pages
    // count as 93 for order 3. The result must be greater than the mark plus the zone's lowmem
    // reserve, not equal to it.
    free_pages -= (1l << order) - 1;
    if (!(alloc_flags & ALLOC_RESERVES)) free_pages -= (long)z->nr_free_highatomic;
    if (alloc_flags & ALLOC_RESERVES) {
        // Privileged requests may go deeper. A mark of 1000 becomes 500 with ALLOC_MIN_RESERVE,
        // 375 if the request also cannot block, and 188 if ALLOC_OOM is set as well.
        if (alloc_flags & ALLOC_MIN_RESERVE) {
            min -= min / 2;
            if (alloc_flags & ALLOC_NON_BLOCK) min -= min / 4;
        }
        if (alloc_flags & ALLOC_OOM) min -= min / 2;
    }
    if (free_pages <= min + z->lowmem_reserve[highest_zoneidx]) return false;
    if (!order) return true;
    // Enough free pages in total do not prove that a block this large exists, so the lists are
    // searched. Any ordinary type will do, because the allocation can fall back between them.
    for (unsigned int o = order; o < NR_PAGE_ORDERS; o++) {
        free_area* area = &z->free_area[o];
        if (!area->nr_free) continue;
        for (int mt = 0; mt < MIGRATE_PCPTYPES; mt++)
            if (!list_empty(&area->free_list[mt])) return true;
        if ((alloc_flags & (ALLOC_HIGHATOMIC | ALLOC_OOM)) &&
            !list_empty(&area->free_list[MIGRATE_HIGHATOMIC]))
            return true;
    }
    return false;
}

bool zone_watermark_ok(zone* z, unsigned int order, unsigned long mark, int highest_zoneidx,
                       unsigned int alloc_flags) {
    return __zone_watermark_ok(z, order, mark, highest_zoneidx, alloc_flags,
                               (long)zone_page_state(z, NR_FREE_PAGES));
}

static bool zone_watermark_fast(zone* z, unsigned int order, unsigned long mark,
                                int highest_zoneidx, unsigned int alloc_flags) {
    long free_pages = (long)zone_page_state(z, NR_FREE_PAGES);
    if (!order) {
        long unusable = 0;
        if (!(alloc_flags & ALLOC_RESERVES)) unusable = (long)z->nr_free_highatomic;
        // The subtraction is capped, so usable does not fall below zero when the high-atomic count
        // exceeds the free count.
        long usable = free_pages - min(free_pages, unusable);
        if (usable > (long)mark + z->lowmem_reserve[highest_zoneidx]) return true;
    }
    if (__zone_watermark_ok(z, order, mark, highest_zoneidx, alloc_flags, free_pages)) return true;
    // A single-page request with access to the min reserve gets another try against the plain min
    // watermark, so that a temporary boost alone does not make it fail.
    if (!order && (alloc_flags & ALLOC_MIN_RESERVE) && z->watermark_boost &&
        (alloc_flags & ALLOC_WMARK_MASK) == ALLOC_WMARK_MIN) {
        return __zone_watermark_ok(z, order, z->_watermark[WMARK_MIN], highest_zoneidx,
                                   alloc_flags, free_pages);
    }
    return false;
}

// Returns a prepared block whose reference count is still 0; the caller sets it. A null result
// means that no allowed zone had both the watermark and a fitting block.
page* get_page_from_freelist(gfp_t gfp_mask, unsigned int order, unsigned int alloc_flags,
                             const alloc_context* ac) {
    for (zoneref* zr = ac->preferred_zoneref; zr->zone_;
         zr = next_zonelist_entry(zr + 1, ac->highest_zoneidx, ac->nodemask)) {
        zone* z = zr->zone_;
        if (zr->zone_idx > ac->highest_zoneidx) continue;
        unsigned long mark = wmark_pages(z, (zone_watermarks)(alloc_flags & ALLOC_WMARK_MASK));
        if (!zone_watermark_fast(z, order, mark, ac->highest_zoneidx, alloc_flags) &&
            !(alloc_flags & ALLOC_NO_WATERMARKS))
            continue;
        page* p = rmqueue(z, order, ac->migratetype, alloc_flags);
        if (!p) continue;
        count_vm_events(page_zonenum(p) ? PGALLOC_MOVABLE : PGALLOC_NORMAL, 1ul << order);
        // Set by try_to_claim_block when it boosted the watermark. The wake-up happens here, after
        // rmqueue has restored interrupts.
        if ((alloc_flags & ALLOC_KSWAPD) && (z->flags & (1ul << ZONE_BOOSTED_WATERMARK))) {
            z->flags &= ~(1ul << ZONE_BOOSTED_WATERMARK);
            kswapd_wake(z, 0, 0, zone_idx(z));
        }
        prep_new_page(p, order, gfp_mask, alloc_flags);
        if (order && (alloc_flags & ALLOC_HIGHATOMIC)) reserve_highatomic_pageblock(p, order, z);
        return p;
    }
    return nullptr;
}

static bool prepare_alloc_pages(gfp_t gfp_mask, unsigned int order, nodemask_t* nodemask,
                                alloc_context* ac) {
    (void)order;
    ac->highest_zoneidx = gfp_zone(gfp_mask);
    ac->zonelist = contig_page_data.node_zonelist;
    ac->nodemask = nodemask;
    ac->migratetype = gfp_migratetype(gfp_mask);
    ac->spread_dirty_pages = gfp_mask & __GFP_WRITE;
    ac->preferred_zoneref = next_zonelist_entry(ac->zonelist, ac->highest_zoneidx, nodemask);
    // Without a zone at or below the highest allowed index the request cannot be met, and the
    // caller returns null without entering the slow path.
    return ac->preferred_zoneref->zone_ != nullptr;
}

page* __alloc_pages_noprof(gfp_t gfp_mask, unsigned int order, int, nodemask_t* nodemask) {
    if (order > MAX_PAGE_ORDER) {
        WARN_ONCE(!(gfp_mask & __GFP_NOWARN), "page allocation of order %u\n", order);
        return nullptr;
    }
    gfp_mask &= gfp_allowed_mask;
    alloc_context ac;
    if (!prepare_alloc_pages(gfp_mask, order, nodemask, &ac)) return nullptr;
    // The first attempt uses the low watermark. Only when it fails does the slow path get the
    // request.
    unsigned int alloc_flags = ALLOC_WMARK_LOW | (gfp_mask & __GFP_KSWAPD_RECLAIM ? ALLOC_KSWAPD : 0);
    page* p = get_page_from_freelist(gfp_mask, order, alloc_flags, &ac);
    if (!p) p = __alloc_pages_slowpath(gfp_mask, order, &ac);
    if (p) set_page_count(p, 1);
    return p;
}

folio* __folio_alloc_noprof(gfp_t gfp_mask, unsigned int order, int nid, nodemask_t* nodemask) {
    // The compound flag is forced because a folio needs the head and tail setup that prep_new_page
    // does for it.
    return (folio*)__alloc_pages_noprof(gfp_mask | __GFP_COMP, order, nid, nodemask);
}

page* alloc_pages_node_noprof(int nid, gfp_t gfp_mask, unsigned int order) {
    if ((gfp_mask & __GFP_THISNODE) && (gfp_mask & __GFP_NOWARN) && nid > 0) {
        _printk(KERN_WARNING "%pGg allocation from offline node %d\n", &gfp_mask, nid);
        dump_stack();
    }
    return __alloc_pages_noprof(gfp_mask, order, nid, nullptr);
}

unsigned long get_free_pages_noprof(gfp_t gfp_mask, unsigned int order) {
    // The result is a kernel address, so high memory is ruled out before allocating.
    page* p = __alloc_pages_noprof(gfp_mask & ~__GFP_HIGHMEM, order, NUMA_NO_NODE, nullptr);
    return p ? (unsigned long)page_address(p) : 0;
}

unsigned long get_zeroed_page_noprof(gfp_t gfp_mask) {
    return get_free_pages_noprof(gfp_mask | __GFP_ZERO, 0);
}

void split_page(page* p, unsigned int order) {
    // Gives each later page its own reference, so the pages can be freed one by one; the first
    // already has one. The block must not be compound, as its tail pages would still point to the
    // head.
    for (unsigned long i = 1; i < (1ul << order); i++) set_page_count(p + i, 1);
}

void* alloc_pages_exact_noprof(size_t size, gfp_t gfp_mask) {
    unsigned int order = get_order(size);
    // A compound block could not be split into separate pages, and a high-memory page might have
    // no kernel address, so both flags are removed after the warning.
    if (WARN_ONCE(gfp_mask & (__GFP_COMP | __GFP_HIGHMEM), "alloc_pages_exact with %#x\n", gfp_mask))
        gfp_mask &= ~(__GFP_COMP | __GFP_HIGHMEM);
    unsigned long addr = get_free_pages_noprof(gfp_mask, order);
    if (!addr) return nullptr;
    page* p = virt_to_page((void*)addr);
    split_page(p, order);
    unsigned long used = PAGE_ALIGN(size) >> PAGE_SHIFT;
    // Five pages need an order-3 block, so the last three of its eight pages go back at once. They
    // go to the tail of the lists, where they are likely to stay free until the used pages return
    // and can merge with them.
    for (unsigned long i = used; i < (1ul << order); i++) {
        if (put_page_testzero(p + i)) __free_pages_ok(p + i, 0, FPI_TO_TAIL);
    }
    return (void*)addr;
}

unsigned long alloc_pages_bulk_noprof(gfp_t gfp_mask, int nid, nodemask_t* nodemask,
                                      unsigned long nr_pages, page** page_array) {
    unsigned long n = 0;
    while (n < nr_pages && page_array[n]) n++;
    // Counts the entries already filled at the front of the array. At most one page is added per
    // call, so a caller wanting more has to call again, and a result equal to the old count means
    // that nothing was allocated.
    if (n == nr_pages) return n;
    page* p = __alloc_pages_noprof(gfp_mask, 0, nid, nodemask);
    if (p) page_array[n++] = p;
    return n;
}

// Makes a single attempt at the low watermark and never enters the slow path, so callers must
// expect null. Orders above 3 are refused.
page* alloc_frozen_pages_nolock(gfp_t gfp_flags, int, unsigned int order) {
    if (order > 3) return nullptr;
    gfp_t gfp = (gfp_flags | __GFP_NOMEMALLOC | __GFP_COMP | __GFP_NOWARN | __GFP_ZERO) &
                gfp_allowed_mask;
    alloc_context ac;
    if (!prepare_alloc_pages(gfp, order, nullptr, &ac)) return nullptr;
    page* p = get_page_from_freelist(gfp, order, ALLOC_WMARK_LOW | ALLOC_TRYLOCK, &ac);
    // The block is returned with a count of 0, unlike the one from __alloc_pages_noprof, so the
    // caller must manage its references itself.
    if (p) set_page_count(p, 0);
    return p;
}

unsigned long nr_free_pages() { return global_zone_page_state(NR_FREE_PAGES); }

// The mask keeps the index within the four names whatever value is passed.
const char* migratetype_name(int mt) { return migratetype_names[mt & 3]; }

static DECLARE_RWSEM(page_offline_rwsem);
// Holders share the semaphore, so several can be inside at once. Each hold needs its own release.
void page_offline_hold() { down_read(&page_offline_rwsem); }
void page_offline_release() { up_read(&page_offline_rwsem); }


// Takes the free block headed by `p` out of the buddy lists for the
// compaction free scanner, unless that would leave the zone under its min
// watermark; its pages become order-0 pages with one reference each.  The
// number of pages taken, 0 when none.  Interrupts are off (the zone lock).
unsigned long isolate_free_block(page* p) {
    if (!PageBuddy(p)) return 0;
    zone* z = page_zone(p);
    unsigned order = buddy_order(p);
    unsigned long nr = 1ul << order;
    // Adding the block's size to the min mark tests the state after removal, because the pages are
    // still counted as free here.
    if (!__zone_watermark_ok(z, 0, min_wmark_pages(z) + nr, 0, 0, (long)zone_page_state(z, NR_FREE_PAGES)))
        return 0;
    // The type is needed for the accounting, which also lowers the high-atomic count when the
    // block belongs to that reserve.
    int mt = get_pageblock_migratetype(p);
    del_page_from_free_list(p, z, order);
    account_freepages(z, -(long)nr, mt);
    for (unsigned long i = 0; i < nr; i++) {
        page_clear_type(&p[i]);
        p[i].private_ = 0;
        p[i].lru.next = nullptr;
        p[i].lru.prev = nullptr;
        set_page_count(&p[i], 1);
    }
    return nr;
}
