// Memory model set-up at boot: zone sizing, the page-frame array, node and
// zone records; then the allocators come up in their fixed order.
#include <orvex/init.h>
#include <orvex/cmdline.h>
#include <orvex/memblock.h>
#include <orvex/mm.h>
#include <orvex/mmzone.h>
#include <orvex/moduleparam.h>
#include <orvex/percpu.h>
#include <orvex/slab.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>
#include <orvex/vmalloc.h>


#include <orvex/backing-dev.h>

#include "compaction.h"
#include "mm_internal.h"

unsigned long linear_map_end;
unsigned long nr_kernel_pages;
unsigned long nr_all_pages;
alignas(4096) const u8 empty_zero_page[4096] = {};
unsigned long zero_page_pfn;

// Image section bounds from the linker script (absent in unit tests).
extern "C" {
extern char _stext[] __weak, _etext[] __weak, _sdata[] __weak, _edata[] __weak;
extern char __start_rodata[] __weak, __end_rodata[] __weak;
extern char __init_begin[] __weak, __init_end[] __weak;
extern char __bss_start[] __weak, __bss_stop[] __weak;
}

namespace {

const char* const zone_names[MAX_NR_ZONES] = {"Normal", "Movable"};

// Boot options: kernelcore / movablecore as pages or percent.
unsigned long required_kernelcore, required_kernelcore_percent;
unsigned long required_movablecore, required_movablecore_percent;
bool mirrored_kernelcore;

unsigned long arch_zone_lowest_pfn[MAX_NR_ZONES];
unsigned long arch_zone_highest_pfn[MAX_NR_ZONES];
unsigned long zone_movable_pfn;
unsigned long highest_initialized_pfn;

int parse_core(char* p, unsigned long* core, unsigned long* percent) {
    if (!p) return -22;
    char* end;
    u64 v = simple_text_to_u64(p, &end, 0);
    if (*end == '%') {
        if (v > 100) return -22;
        *percent = (unsigned long)v;
        *core = 0;
        return 0;
    }
    v = memparse(p, &end);
    if (end == p) return -22;
    *core = (unsigned long)(v >> PAGE_SHIFT);
    *percent = 0;
    return 0;
}

int parse_bool(const char* s, bool* out) {
    if (!s || !*s) { *out = true; return 0; }
    switch (s[0]) {
    case 'y': case 'Y': case '1': *out = true; return 0;
    case 'n': case 'N': case '0': *out = false; return 0;
    case 'o': case 'O':
        if (s[1] == 'n' || s[1] == 'N') { *out = true; return 0; }
        if (s[1] == 'f' || s[1] == 'F') { *out = false; return 0; }
        break;
    }
    return -22;
}

unsigned long ram_frames() {
    unsigned long total = 0, idx = 0, s, e;
    while (memblock_next_pfn_range(&idx, &s, &e)) total += e - s;
    return total;
}

void find_zone_movable_pfn() {
    zone_movable_pfn = 0;
    if (mirrored_kernelcore) {
        bool any_mirror = false, all_mirror = true;
        for (unsigned long i = 0; i < memblock.memory.cnt; i++) {
            if (memblock.memory.regions[i].flags & MEMBLOCK_MIRROR) any_mirror = true;
            else all_mirror = false;
        }
        if (!any_mirror) pr_warn("The system has no mirror memory, ignore kernelcore=mirror.\n");
        else if (!all_mirror) pr_warn("This configuration results in unmirrored kernel memory.\n");
        return;
    }
    unsigned long total = ram_frames();
    unsigned long kernelcore = required_kernelcore, movablecore = required_movablecore;
    if (required_kernelcore_percent)
        kernelcore = (unsigned long)((u64)required_kernelcore_percent * total * 100 / 10000);
    if (required_movablecore_percent)
        movablecore = (unsigned long)((u64)required_movablecore_percent * total * 100 / 10000);
    if (movablecore) {
        movablecore = ALIGN(movablecore, pageblock_nr_pages);
        movablecore = min(movablecore, total);
        kernelcore = max(kernelcore, total - movablecore);
    }
    if (!kernelcore || kernelcore >= total) return;
    unsigned long left = kernelcore, idx = 0, s, e, start = 0, last_end = 0;
    while (memblock_next_pfn_range(&idx, &s, &e)) {
        last_end = e;
        if (!left) continue;
        if (e - s >= left) {
            start = s + left;
            left = 0;
        } else {
            left -= e - s;
        }
    }
    start = ALIGN(start, pageblock_nr_pages);
    zone_movable_pfn = start >= last_end ? 0 : start;
}

unsigned long absent_pages_in_range(unsigned long start, unsigned long end) {
    unsigned long present = 0, idx = 0, s, e;
    while (memblock_next_pfn_range(&idx, &s, &e)) {
        s = clamp(s, start, end);
        e = clamp(e, start, end);
        present += e - s;
    }
    return (end - start) - present;
}

// The fields of a page record that are not zero; the page-frame array was
// zeroed whole when it was allocated.
void init_single_page(page* p, unsigned long flags) {
    p->flags = flags;
    p->_refcount = 1;
    p->_mapcount = -1;
    INIT_LIST_HEAD(&p->lru);
}

void init_page_range(unsigned long start, unsigned long end, int zid, bool unavailable,
                     unsigned long* count) {
    end = min(end, max_mapnr);
    if (start >= end) return;
    unsigned long flags = (unsigned long)zid << PAGE_ZONE_BIT;
    if (unavailable) flags |= 1ul << PG_reserved;
    for (page *p = pfn_to_page(start), *e = pfn_to_page(end); p < e; p++) init_single_page(p, flags);
    for (unsigned long pfn = ALIGN(start, pageblock_nr_pages); pfn < end; pfn += pageblock_nr_pages)
        set_pageblock_migratetype(pfn_to_page(pfn), MIGRATE_MOVABLE);
    highest_initialized_pfn = max(highest_initialized_pfn, end - 1);
    if (unavailable) *count += end - start;
}

}  // namespace

int cmdline_parse_kernelcore(char* p) {
    if (p && !strcmp(p, "mirror")) {
        mirrored_kernelcore = true;
        return 0;
    }
    return parse_core(p, &required_kernelcore, &required_kernelcore_percent);
}
int cmdline_parse_movablecore(char* p) {
    return parse_core(p, &required_movablecore, &required_movablecore_percent);
}
early_param("kernelcore", cmdline_parse_kernelcore);
early_param("movablecore", cmdline_parse_movablecore);

// Four bits per page block over the zone's span, from boot memory.
__init void zone_pageblock_flags_alloc(zone* z) {
    unsigned long base = ALIGN_DOWN(z->zone_start_pfn, pageblock_nr_pages);
    unsigned long blocks = (ALIGN(z->zone_start_pfn + z->spanned_pages, pageblock_nr_pages) - base) >> pageblock_order;
    unsigned long bytes = ALIGN(blocks * 4, 32ul) / 8;
    z->pageblock_flags = (unsigned long*)memblock_alloc_try_nid(bytes, 32, 0, MEMBLOCK_ALLOC_ACCESSIBLE, 0);
    if (!z->pageblock_flags)
        panic("Failed to allocate %ld bytes for zone %s pageblock flags on node %d\n", (long)bytes, z->name, 0);
}

// A zone whose page blocks all lie in RAM and in the zone is contiguous.
__init void zone_check_contiguous(zone* z) {
    z->contiguous = false;
    for (unsigned long pfn = z->zone_start_pfn; pfn < zone_end_pfn(z);) {
        unsigned long end = min(ALIGN(pfn + 1, pageblock_nr_pages), zone_end_pfn(z));
        if (!memblock_is_region_memory(PFN_PHYS(pfn), PFN_PHYS(end - pfn))) return;
        pfn = end;
    }
    z->contiguous = true;
}

int early_init_on_alloc(char* p) { return parse_bool(p, &init_on_alloc); }
int early_init_on_free(char* p) { return parse_bool(p, &init_on_free); }
int early_check_pages(char* p) { return parse_bool(p, &check_pages_enabled); }
early_param("init_on_alloc", early_init_on_alloc);
early_param("init_on_free", early_init_on_free);
early_param("check_pages", early_check_pages);

per_cpu_pages* boot_zone_pageset();
void setup_zone_pagesets();

__init void memory_model_init() {
    pglist_data* pgdat = &contig_page_data;
    unsigned long dram_start = PFN_DOWN(memblock_start_of_DRAM());
    unsigned long dram_end = 0;
    if (memblock.memory.cnt) {
        const memblock_region& last = memblock.memory.regions[memblock.memory.cnt - 1];
        dram_end = (unsigned long)(((u64)last.base + last.size) >> PAGE_SHIFT);
    }
    extern unsigned long lowmem_end_addr;
    if (!linear_map_end && lowmem_end_addr) linear_map_end = PAGE_OFFSET + lowmem_end_addr;
    unsigned long linear_end_pfn = linear_map_end ? (linear_map_end - PAGE_OFFSET) >> PAGE_SHIFT : dram_end;
    arch_zone_lowest_pfn[ZONE_NORMAL] = dram_start;
    arch_zone_highest_pfn[ZONE_NORMAL] = max(linear_end_pfn, dram_start);
    arch_zone_lowest_pfn[ZONE_MOVABLE] = arch_zone_highest_pfn[ZONE_MOVABLE] = 0;
    find_zone_movable_pfn();

    pr_info("Zone ranges:\n");
    for (int i = 0; i < MAX_NR_ZONES; i++) {
        if (i == ZONE_MOVABLE) continue;
        pr_info("  %-8s ", zone_names[i]);
        if (arch_zone_lowest_pfn[i] == arch_zone_highest_pfn[i]) {
            pr_cont("empty\n");
        } else {
            u64 a = (u64)arch_zone_lowest_pfn[i] << PAGE_SHIFT;
            u64 b = ((u64)arch_zone_highest_pfn[i] << PAGE_SHIFT) - 1;
            pr_cont("[mem %#018Lx-%#018Lx]\n", a, b);
        }
    }
    pr_info("Movable zone start for each node\n");
    if (zone_movable_pfn) pr_info("  Node %d: %#018Lx\n", 0, (u64)zone_movable_pfn << PAGE_SHIFT);
    pr_info("Early memory node ranges\n");
    {
        unsigned long idx = 0, s, e;
        while (memblock_next_pfn_range(&idx, &s, &e))
            pr_info("  node %3d: [mem %#018Lx-%#018Lx]\n", 0, (u64)s << PAGE_SHIFT,
                    ((u64)e << PAGE_SHIFT) - 1);
    }

    // Node and zone sizes.
    unsigned long node_start = 0, node_end = 0;
    {
        unsigned long idx = 0, s, e;
        bool first = true;
        while (memblock_next_pfn_range(&idx, &s, &e)) {
            if (first) node_start = s;
            first = false;
            node_end = e;
        }
    }
    pgdat->node_id = 0;
    pgdat->node_start_pfn = node_start;
    if (node_end)
        pr_info("Initmem setup node %d [mem %#018Lx-%#018Lx]\n", 0, (u64)node_start << PAGE_SHIFT,
                ((u64)node_end << PAGE_SHIFT) - 1);
    else
        pr_info("Initmem setup node %d as memoryless\n", 0);
    unsigned long spanned_total = 0, present_total = 0;
    for (int i = 0; i < MAX_NR_ZONES; i++) {
        zone* z = &pgdat->node_zones[i];
        unsigned long zs, ze;
        if (i == ZONE_MOVABLE) {
            zs = zone_movable_pfn;
            ze = zone_movable_pfn ? min(arch_zone_highest_pfn[ZONE_NORMAL], node_end) : 0;
        } else {
            zs = clamp(node_start, arch_zone_lowest_pfn[i], arch_zone_highest_pfn[i]);
            ze = clamp(node_end, arch_zone_lowest_pfn[i], arch_zone_highest_pfn[i]);
            if (zone_movable_pfn) {
                if (zs >= zone_movable_pfn) ze = zs;
                else if (ze > zone_movable_pfn) ze = zone_movable_pfn;
            }
        }
        if (ze <= zs) zs = ze = 0;
        z->zone_start_pfn = zs;
        z->spanned_pages = ze - zs;
        z->present_pages = z->spanned_pages ? z->spanned_pages - absent_pages_in_range(zs, ze) : 0;
        spanned_total += z->spanned_pages;
        present_total += z->present_pages;
    }
    pgdat->node_spanned_pages = spanned_total;
    pgdat->node_present_pages = present_total;

    // The page-frame array.
    if (node_end) {
        unsigned long first = ALIGN_DOWN(node_start, pageblock_nr_pages);
        unsigned long last = ALIGN(node_end, pageblock_nr_pages);
        unsigned long bytes = (last - first) * sizeof(page);
        page* map = (page*)memblock_alloc_try_nid_raw(bytes, 32, 0, MEMBLOCK_ALLOC_ACCESSIBLE, 0);
        if (!map) panic("Failed to allocate %ld bytes for node %d memory map\n", (long)bytes, 0);
        memset(map, 0, bytes);
        memmap_boot_pages_add((long)(PAGE_ALIGN(bytes) >> PAGE_SHIFT));
        mem_map = map - first;
        max_mapnr = last;
        pgdat->node_mem_map = mem_map + node_start;
    }

    // Node and zone records.
    for (int i = 0; i < MAX_NR_ZONES; i++) {
        zone* z = &pgdat->node_zones[i];
        z->managed_pages = z->present_pages;
        z->zone_pgdat = pgdat;
        z->name = zone_names[i];
        z->per_cpu_pageset = boot_zone_pageset();
        z->pageset_batch = 1;
        for (auto& area : z->free_area) {
            for (auto& l : area.free_list) INIT_LIST_HEAD(&l);
            area.nr_free = 0;
        }
        if (!z->spanned_pages) continue;
        zone_pageblock_flags_alloc(z);
        pgdat->nr_zones = max(pgdat->nr_zones, i + 1);
        z->initialized = true;
    }

    // Free-page counts for table sizing.
    {
        unsigned long idx = 0;
        phys_addr_t s, e;
        while (memblock_next_free_range(&idx, &s, &e)) {
            unsigned long sp = PFN_UP((u64)s), ep = PFN_DOWN((u64)e);
            if (ep > sp) {
                nr_kernel_pages += ep - sp;
                nr_all_pages += ep - sp;
            }
        }
    }

    // Page records: RAM with its zone, holes as unavailable.
    highest_initialized_pfn = 0;
    unsigned long prev_end = ALIGN_DOWN(node_start, pageblock_nr_pages);
    int last_zid = ZONE_NORMAL;
    for (int i = 0; i < MAX_NR_ZONES; i++) {
        zone* z = &pgdat->node_zones[i];
        if (!z->present_pages) continue;
        unsigned long count = 0;
        unsigned long zs = z->zone_start_pfn, ze = zone_end_pfn(z);
        unsigned long idx = 0, s, e;
        while (memblock_next_pfn_range(&idx, &s, &e)) {
            s = clamp(s, zs, ze);
            e = clamp(e, zs, ze);
            if (s >= e) continue;
            if (prev_end < s) init_page_range(prev_end, s, i, true, &count);
            init_page_range(s, e, i, false, &count);
            prev_end = e;
            last_zid = i;
        }
        if (i == last_zid && prev_end < ALIGN(ze, pageblock_nr_pages) &&
            (i == MAX_NR_ZONES - 1 || !pgdat->node_zones[i + 1].present_pages)) {
            init_page_range(prev_end, ALIGN(ze, pageblock_nr_pages), i, true, &count);
            prev_end = ALIGN(ze, pageblock_nr_pages);
        }
        if (count)
            pr_info("On node %d, zone %s: %lld pages in unavailable ranges\n", 0, z->name,
                    (long long)count);
    }
    if (!linear_map_end) linear_map_end = PAGE_OFFSET + PFN_PHYS(node_end);
}

void* boot_hash_table_alloc(const char* tablename, unsigned long bucketsize, unsigned long numentries,
                            int scale, int flags, unsigned int* _hash_shift,
                            unsigned int* _hash_mask, unsigned long low_limit,
                            unsigned long high_limit) {
    if (!numentries) {
        numentries = ALIGN(nr_kernel_pages, 256ul);
        if (scale > PAGE_SHIFT) numentries >>= (scale - PAGE_SHIFT);
        else numentries <<= (PAGE_SHIFT - scale);
        if (numentries * bucketsize < PAGE_SIZE) numentries = PAGE_SIZE / bucketsize;
    }
    unsigned long p2 = 1;
    while (p2 < numentries) p2 <<= 1;
    numentries = p2;
    u64 max_entries = high_limit;
    if (!max_entries) max_entries = ((u64)nr_all_pages * PAGE_SIZE / 16) / bucketsize;
    max_entries = min(max_entries, (u64)0x80000000u);
    numentries = max(numentries, low_limit);
    numentries = (unsigned long)min((u64)numentries, max_entries);
    unsigned int log2qty = 31 - __builtin_clzl(numentries);
    gfp_t gfp = GFP_ATOMIC | ((flags & 0x2) ? __GFP_ZERO : 0);
    void* table = nullptr;
    unsigned long size;
    bool virt = false;
    do {
        size = bucketsize << log2qty;
        if (flags & 0x1) {
            table = (flags & 0x2) ? memblock_alloc(size, 32)
                                  : memblock_alloc_try_nid_raw(size, 32, 0, MEMBLOCK_ALLOC_ACCESSIBLE, -1);
        } else if (get_order(size) > MAX_PAGE_ORDER) {
            table = vmalloc_allow_huge(size, gfp);
            virt = true;
        } else {
            table = alloc_pages_exact(size, gfp);
        }
    } while (!table && size > PAGE_SIZE && --log2qty);
    if (!table) panic("Failed to allocate %s hash table\n", tablename);
    pr_info("%s hash table entries: %ld (order: %d, %lu bytes, %s)\n", tablename, 1l << log2qty,
            (int)get_order(size), size, virt ? "vmalloc" : "linear");
    if (_hash_shift) *_hash_shift = log2qty;
    if (_hash_mask) *_hash_mask = (1u << log2qty) - 1;
    return table;
}

__init void mem_init_print_info() {
    auto k = [](const char* a, const char* b) { return (unsigned long)(b - a) >> 10; };
    unsigned long codesize = k(_stext, _etext), datasize = k(_sdata, _edata);
    unsigned long rosize = k(__start_rodata, __end_rodata), initsize = k(__init_begin, __init_end);
    unsigned long bss_size = k(__bss_start, __bss_stop);
    unsigned long present = contig_page_data.node_present_pages;
    pr_info("Memory: %luK/%luK available (%luK kernel code, %luK rwdata, %luK rodata, %luK init, "
            "%luK bss, %luK reserved, %luK cma-reserved)\n",
            nr_free_pages() << (PAGE_SHIFT - 10), present << (PAGE_SHIFT - 10), codesize, datasize,
            rosize, initsize, bss_size, (present - totalram_pages()) << (PAGE_SHIFT - 10), 0ul);
    for (auto& z : contig_page_data.node_zones)
        if (z.managed_pages) zone_check_contiguous(&z);
}

__init void memory_core_init() {
    zero_page_pfn = __pa(empty_zero_page) >> PAGE_SHIFT;
    build_all_zonelists();
    setup_zone_pagesets();
    pr_info("mem auto-init: stack:%s, heap alloc:%s, heap free:%s\n", "off", init_on_alloc ? "on" : "off",
            init_on_free ? "on" : "off");
    if (init_on_free) pr_info("mem auto-init: clearing system memory may take some time...\n");
    if (init_on_alloc || init_on_free) check_pages_enabled = true;
    memblock_free_all();
    mem_init_print_info();
    kmem_cache_init();
    pgtable_cache_init();
    vmalloc_init();
    mm_struct_cache_init();
    execmem_init();
}

void memory_statistics_init() {
    backing_dev_classes_init();
    vmstat_files_init();
    reclaim_threads_start();
    kcompactd_start(0);
}
