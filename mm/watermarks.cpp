// Zone watermarks, low-memory reserves, the "vm" tuning values, zone lists
// and the per-CPU page-list limits (the lists themselves stay empty on this
// single processor).
#include <orvex/init.h>
#include <orvex/mm.h>
#include <orvex/mmzone.h>
#include <orvex/mutex.h>
#include <orvex/sysctl.h>

#include "mm_internal.h"

// Derives each zone's watermarks, reserves and page-list limits from a few tuning values and the
// zone sizes. The results build on each other: the marks come first, then the reserve totals that
// add up the high marks, then the list limits that start from the low mark. A setter checks its
// value, stores it and runs the recalculation that depends on it. Writes through the sysctl
// handlers that recalculate are serialised by one mutex. At start-up the minimum is computed from
// the memory size, and the zone list is built from the zones that have pages.
int min_free_kbytes = 1024;
// -1 means that no value was set by hand; a computed candidate of 0 or more then always wins.
int user_min_free_kbytes = -1;
int watermark_boost_factor = 15000;
// In ten-thousandths of a zone's managed pages, so 10 means 0.1 percent.
int watermark_scale_factor = 10;
int defrag_mode;
int percpu_pagelist_high_fraction;
// Only the first entry is used in the calculation; 0 turns the reserve off.
int sysctl_lowmem_reserve_ratio[MAX_NR_ZONES] = {32, 0};

namespace {

per_cpu_pages boot_pageset = {0, 0, 0, 0, 1, 0, 0, 0, {}};
per_cpu_pages zone_pagesets[MAX_NR_ZONES];

unsigned long scaled(unsigned long v, int factor) {
    // Dividing first keeps the product small without losing precision. For 262144 pages and factor
    // 10 this is 26 * 10 + 2144 * 10 / 10000 = 262.
    return (v / 10000) * factor + (v % 10000) * factor / 10000;
}

// Adds up, for each zone, its largest reserve and its high mark. It has to run again after a
// change to either, or the totals go stale.
void calculate_totalreserve_pages() {
    pglist_data* pgdat = &contig_page_data;
    unsigned long total = 0;
    for (int i = 0; i < MAX_NR_ZONES; i++) {
        zone* z = &pgdat->node_zones[i];
        long max_res = 0;
        for (int j = i; j < MAX_NR_ZONES; j++)
            if (z->lowmem_reserve[j] > max_res) max_res = z->lowmem_reserve[j];
        unsigned long r = (unsigned long)max_res + high_wmark_pages(z);
        // The cap keeps a small zone from reserving more than it has; an empty one adds 0.
        total += min(r, z->managed_pages);
    }
    pgdat->totalreserve_pages = total;
    totalreserve_pages = total;
}

// Normal holds back pages from allocations that could have used Movable. With 65536 managed pages
// in Movable and a ratio of 32, the reserve is 2048 pages. Old reserves are cleared first, so a
// ratio of 0 leaves none.
void setup_per_zone_lowmem_reserve() {
    zone* normal = &contig_page_data.node_zones[ZONE_NORMAL];
    zone* movable = &contig_page_data.node_zones[ZONE_MOVABLE];
    for (int i = 0; i < MAX_NR_ZONES; i++)
        for (int j = 0; j < MAX_NR_ZONES; j++) contig_page_data.node_zones[i].lowmem_reserve[j] = 0;
    int ratio = sysctl_lowmem_reserve_ratio[0];
    if (ratio > 0 && normal->managed_pages && movable->managed_pages)
        normal->lowmem_reserve[ZONE_MOVABLE] = (long)(movable->managed_pages / ratio);
    calculate_totalreserve_pages();
}

// Square root rounded down, found one binary digit at a time without floating point. For 10, bit
// starts at 4 and r goes 4, then 3. The first bit tried is 2^30, which covers x below 2^32.
unsigned long isqrt(unsigned long x) {
    unsigned long r = 0, bit = 1ul << 30;
    while (bit > x) bit >>= 2;
    while (bit) {
        if (x >= r + bit) {
            x -= r + bit;
            r = (r >> 1) + bit;
        } else {
            r >>= 1;
        }
        bit >>= 2;
    }
    return r;
}

unsigned long free_pages_above_high(int highest_zoneidx) {
    unsigned long sum = 0;
    for (int i = 0; i <= highest_zoneidx && i < MAX_NR_ZONES; i++) {
        zone* z = &contig_page_data.node_zones[i];
        unsigned long high = high_wmark_pages(z);
        // The comparison keeps the unsigned subtraction from wrapping for a zone smaller than its
        // high mark.
        if (z->managed_pages > high) sum += z->managed_pages - high;
    }
    return sum;
}

int zone_highsize(zone* z, int batch, int fraction) {
    // Fraction 0 means the low watermark, so the marks have to be current before this runs. The
    // result is never below four batches.
    unsigned long total = fraction ? z->managed_pages / fraction : low_wmark_pages(z);
    long high = (long)total / 1;  // one processor, none coming online
    return (int)max(high, (long)batch * 4);
}

}  // namespace

// About 1/4096 of the zone, at most 64, enlarged by half, cut to a power of two, less one: 262144
// pages give 64, 96, 64 and finally 63. Without the early return, 5000 pages would end in a batch
// of 0.
int zone_pcp_batch(unsigned long managed) {
    if (managed <= 8191) return 1;
    unsigned long b = min(managed >> 12, 64ul);
    b = b + b / 2;
    unsigned long p = 1;
    while (p * 2 <= b) p *= 2;
    return (int)p - 1;
}

static void zone_set_pageset_high_and_batch(zone* z) {
    int batch = zone_pcp_batch(z->managed_pages);
    int high_min, high_max;
    if (percpu_pagelist_high_fraction) {
        high_min = high_max = zone_highsize(z, batch, percpu_pagelist_high_fraction);
    } else {
        high_min = zone_highsize(z, batch, 0);
        high_max = zone_highsize(z, batch, 8);
    }
    if (z->pageset_high_min == high_min && z->pageset_high_max == high_max &&
        z->pageset_batch == batch)
        return;
    z->pageset_high_min = high_min;
    z->pageset_high_max = high_max;
    z->pageset_batch = batch;
    per_cpu_pages* pcp = z->per_cpu_pageset;
    // The boot set is not tied to one zone, so a zone's limits are not written into it.
    if (pcp && pcp != &boot_pageset) {
        pcp->high_min = high_min;
        pcp->high_max = high_max;
        pcp->high = high_min;
        pcp->batch = batch;
    }
}

void zone_pcp_update_all() {
    for (int i = 0; i < MAX_NR_ZONES; i++) zone_set_pageset_high_and_batch(&contig_page_data.node_zones[i]);
}

per_cpu_pages* boot_zone_pageset() { return &boot_pageset; }

// Gives every zone its real per-CPU set (start-up, after the allocators).
void setup_zone_pagesets() {
    for (int i = 0; i < MAX_NR_ZONES; i++) {
        zone* z = &contig_page_data.node_zones[i];
        per_cpu_pages* pcp = &zone_pagesets[i];
        pcp->count = 0;
        for (auto& l : pcp->lists) INIT_LIST_HEAD(&l);
        // No computed limit is -1, so the comparison in the next call fails and the new set does
        // get its limits. The set has to be attached before that call, which writes through the
        // zone's pointer.
        z->pageset_high_min = z->pageset_high_max = z->pageset_batch = -1;
        z->per_cpu_pageset = pcp;
        zone_set_pageset_high_and_batch(z);
    }
}

int percpu_pagelist_high_fraction_set(int value) {
    if (value != 0 && value < 8) return -22;
    percpu_pagelist_high_fraction = value;
    zone_pcp_update_all();
    return 0;
}

// With 1024 KiB to keep free, pages_min is 256. A Normal zone of 262144 pages then gets min 256
// and a gap of max(64, 262), so low is 518, high 780 and promo 1042. Movable takes its minimum
// from its own size, between 32 and 128 pages. A boost in progress is dropped.
void setup_per_zone_wmarks() {
    unsigned long pages_min = (unsigned long)min_free_kbytes >> 2;
    unsigned long lowmem_pages = contig_page_data.node_zones[ZONE_NORMAL].managed_pages;
    for (int i = 0; i < MAX_NR_ZONES; i++) {
        zone* z = &contig_page_data.node_zones[i];
        irq_save_guard irqs;
        unsigned long managed = z->managed_pages;
        unsigned long share = lowmem_pages ? (unsigned long)((u64)pages_min * managed / lowmem_pages) : 0;
        if (i == ZONE_MOVABLE)
            z->_watermark[WMARK_MIN] = clamp(managed / 1024, 32ul, 128ul);
        else
            z->_watermark[WMARK_MIN] = share;
        z->watermark_boost = 0;
        unsigned long gap = max(share / 4, scaled(managed, watermark_scale_factor));
        z->_watermark[WMARK_LOW] = z->_watermark[WMARK_MIN] + gap;
        z->_watermark[WMARK_HIGH] = z->_watermark[WMARK_MIN] + 2 * gap;
        z->_watermark[WMARK_PROMO] = z->_watermark[WMARK_MIN] + 3 * gap;
    }
    // Both calls read the marks just written, so they come after the loop.
    calculate_totalreserve_pages();
    zone_pcp_update_all();
}

namespace {

// Writers of the settings take turns: each recomputes zone state from
// them as a whole.
DEFINE_MUTEX(vm_setting_lock);

// A setting whose setter checks the value and applies it: the text is
// parsed into a copy, and only an accepted value is stored.
int apply_setting(const ctl_table* t, int write, void* buf, size_t* lenp, s64* ppos, int (*set)(int)) {
    if (!write) return proc_dointvec(t, write, buf, lenp, ppos);
    mutex_guard g(&vm_setting_lock);
    int v = *(int*)t->data;
    ctl_table copy = *t;
    copy.data = &v;
    int err = proc_dointvec(&copy, write, buf, lenp, ppos);
    // If 5 is written to percpu_pagelist_high_fraction, it parses, the setter refuses it with -22,
    // and the old value stays in force.
    return err ? err : set(v);
}

int min_free_kbytes_handler(const ctl_table* t, int write, void* buf, size_t* lenp, s64* ppos) {
    return apply_setting(t, write, buf, lenp, ppos, min_free_kbytes_set);
}
int watermark_scale_factor_handler(const ctl_table* t, int write, void* buf, size_t* lenp, s64* ppos) {
    return apply_setting(t, write, buf, lenp, ppos, watermark_scale_factor_set);
}
int percpu_pagelist_high_fraction_handler(const ctl_table* t, int write, void* buf, size_t* lenp, s64* ppos) {
    return apply_setting(t, write, buf, lenp, ppos, percpu_pagelist_high_fraction_set);
}

// Negative ratios are stored as 0 (no reserve), then the reserves follow.
int lowmem_reserve_ratio_handler(const ctl_table* t, int write, void* buf, size_t* lenp, s64* ppos) {
    if (!write) return proc_dointvec(t, write, buf, lenp, ppos);
    mutex_guard g(&vm_setting_lock);
    int err = proc_dointvec(t, write, buf, lenp, ppos);
    if (err) return err;
    for (int& r : sysctl_lowmem_reserve_ratio)
        if (r < 0) r = 0;
    setup_per_zone_lowmem_reserve();
    return 0;
}

// watermark_boost_factor and defrag_mode are only range-checked; writing them recalculates
// nothing.
const ctl_table page_alloc_sysctl_table[] = {
    {"min_free_kbytes", &min_free_kbytes, sizeof(int), 0644, min_free_kbytes_handler, nullptr, nullptr, nullptr},
    {"watermark_boost_factor", &watermark_boost_factor, sizeof(int), 0644, proc_dointvec_minmax, SYSCTL_ZERO,
     nullptr, nullptr},
    {"watermark_scale_factor", &watermark_scale_factor, sizeof(int), 0644, watermark_scale_factor_handler, nullptr,
     nullptr, nullptr},
    {"defrag_mode", &defrag_mode, sizeof(int), 0644, proc_dointvec_minmax, SYSCTL_ZERO, SYSCTL_ONE, nullptr},
    {"percpu_pagelist_high_fraction", &percpu_pagelist_high_fraction, sizeof(int), 0644,
     percpu_pagelist_high_fraction_handler, nullptr, nullptr, nullptr},
    {"lowmem_reserve_ratio", sysctl_lowmem_reserve_ratio, sizeof(sysctl_lowmem_reserve_ratio), 0644,
     lowmem_reserve_ratio_handler, nullptr, nullptr, nullptr},
};

}  // namespace

int init_per_zone_wmark_min() {
    unsigned long lowmem_kbytes = free_pages_above_high(ZONE_NORMAL) * 4;
    // The minimum grows with the square root of memory: 262144 pages are 1048576 KiB, and the root
    // of 16 times that is 4096 KiB.
    int candidate = (int)isqrt(lowmem_kbytes * 16);
    if (candidate > user_min_free_kbytes) {
        min_free_kbytes = clamp(candidate, 128, 262144);
    } else {
        pr_warn("min_free_kbytes is not updated to %d because user defined value %d is preferred\n",
                candidate, user_min_free_kbytes);
    }
    setup_per_zone_wmarks();
    setup_per_zone_lowmem_reserve();
    return 0;
}

void page_alloc_sysctls_init() {
    sysctl_register_or_warn("vm", page_alloc_sysctl_table, "page_alloc_sysctl_table",
                            ARRAY_SIZE(page_alloc_sysctl_table));
}

int min_free_kbytes_set(int value) {
    if (value < 0) return -22;
    min_free_kbytes = value;
    // Remembering the value lets init_per_zone_wmark_min keep it, unless the computed candidate is
    // larger.
    user_min_free_kbytes = value;
    setup_per_zone_wmarks();
    return 0;
}

int watermark_scale_factor_set(int value) {
    if (value < 1 || value > 3000) return -22;
    watermark_scale_factor = value;
    setup_per_zone_wmarks();
    return 0;
}

__init void build_all_zonelists() {
    pglist_data* pgdat = &contig_page_data;
    int n = 0;
    {
        irq_save_guard irqs;
        // The highest zone goes in first, so a walk of the list reaches Movable before Normal. The
        // null entry after the last zone marks the end.
        for (int i = MAX_NR_ZONES - 1; i >= 0; i--) {
            zone* z = &pgdat->node_zones[i];
            if (!z->present_pages) continue;
            pgdat->node_zonelist[n].zone_ = z;
            pgdat->node_zonelist[n].zone_idx = i;
            n++;
        }
        pgdat->node_zonelist[n].zone_ = nullptr;
        pgdat->node_zonelist[n].zone_idx = 0;
    }
    unsigned long total = free_pages_above_high(ZONE_MOVABLE);
    // Below 4096 usable pages, grouping by mobility is switched off.
    page_group_by_mobility_disabled = total < 4096;
    pr_info("Built %u zonelists, mobility grouping %s.  Total pages: %ld\n", 1u,
            page_group_by_mobility_disabled ? "off" : "on", (long)total);
}
