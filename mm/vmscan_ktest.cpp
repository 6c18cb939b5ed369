// Page reclaim: the LRU batches, both engines under pressure, the switch
// between them, and the data of files that must survive reclaim.
#include <orvex/fs.h>
#include <orvex/ktest.h>
#include <orvex/mmzone.h>
#include <orvex/pagemap.h>
#include <orvex/string.h>
#include <orvex/uaccess.h>
#include <orvex/mm_area.h>

#include "mm_internal.h"
#include "swap_ktest_area.h"
#include "vmscan.h"

int gen_enabled_set(bool on);

namespace {
// A file of the given pages, read once, whose pages reclaim may drop (as
// those of a file system that can read them back).
file* evictable_file(const char* name, unsigned pages) {
    file* f = filp_open(name, O_CREAT | O_RDWR, 0644);
    if (IS_ERR(f)) return nullptr;
    mapping_clear_flag(f->mapping, AS_UNEVICTABLE);
    vfs_truncate(&f->path, (s64)pages << PAGE_SHIFT);
    static char chunk[4096];
    s64 pos = 0;
    while (kernel_read(f, chunk, sizeof(chunk), &pos) > 0) {
    }
    lru_flush_all_batches();
    return f;
}

// The classic counters agree with the generations' counts.
bool lru_counts_consistent() {
    node_lru* lru = &node_lru_lists;
    spinlock_irqsave_guard g(&lru->lru_lock);
    if (!lru->gen_enabled) return true;
    long by_type[2] = {0, 0};
    for (int gen = 0; gen < MAX_NR_GENS; gen++)
        for (int t = 0; t < LRU_TYPES; t++)
            for (int z = 0; z < LRU_ZONES; z++) by_type[t] += lru->gen_pages[gen][t][z];
    // Folios of either kind may also sit on the classic lists only while
    // the switch moves them; none does here.
    return (unsigned long)by_type[0] == lru->nr[LRU_INACTIVE_ANON] + lru->nr[LRU_ACTIVE_ANON] &&
           (unsigned long)by_type[1] == lru->nr[LRU_INACTIVE_FILE] + lru->nr[LRU_ACTIVE_FILE];
}

unsigned long reclaim_until(file* f, unsigned long below) {
    unsigned long freed = 0;
    for (int i = 0; i < 200 && f->mapping->nrpages > below; i++)
        freed += direct_reclaim_pages(nullptr, 0, GFP_KERNEL, nullptr);
    return freed;
}

void drop_file(file* f, const char*) {
    vfs_truncate(&f->path, 0);
    fput(f);
}
}  // namespace

KTEST(vmscan, batches_apply_at_31_and_free_unreferenced) {
    file* f = evictable_file("/kt_vmscan_batch", 0);
    KT_ASSERT(f);
    lru_flush_all_batches();
    folio* held[31];
    page_cache_mapping* m = f->mapping;
    // Thirty folios wait in the batch off the lists; the 31st applies all.
    for (int i = 0; i < 31; i++) {
        folio* fo = folio_alloc(GFP_KERNEL, 0);
        KT_ASSERT(fo);
        KT_ASSERT(filemap_add_folio(m, fo, (unsigned long)i, GFP_KERNEL) == 0);
        folio_unlock(fo);
        held[i] = fo;
        if (i == 29) KT_CHECK(!folio_test_lru(held[0]));
    }
    KT_CHECK(folio_test_lru(held[0]));
    KT_CHECK(folio_test_lru(held[30]));
    for (auto* fo : held) folio_put(fo);
    // A folio released while still in the batch is freed by the apply.
    folio* lone = folio_alloc(GFP_KERNEL, 0);
    KT_ASSERT(lone);
    unsigned long free_before = global_zone_page_state(NR_FREE_PAGES);
    folio_add_lru(lone);
    folio_put(lone);
    KT_CHECK_EQ(folio_ref_count(lone), 1);
    lru_flush_all_batches();
    KT_CHECK(global_zone_page_state(NR_FREE_PAGES) >= free_before);
    drop_file(f, "/kt_vmscan_batch");
}

KTEST(vmscan, classic_two_step_activation) {
    KT_ASSERT(gen_enabled_set(false) == 1);
    file* f = evictable_file("/kt_vmscan_act", 1);
    KT_ASSERT(f);
    folio* fo = filemap_get_folio(f->mapping, 0);
    KT_ASSERT(!IS_ERR(fo));
    folio_clear_referenced(fo);
    folio_clear_active(fo);
    folio_mark_accessed(fo);
    KT_CHECK(folio_test_referenced(fo));
    KT_CHECK(!folio_test_active(fo));
    folio_mark_accessed(fo);
    KT_CHECK(folio_test_active(fo));
    folio_put(fo);
    drop_file(f, "/kt_vmscan_act");
    KT_ASSERT(gen_enabled_set(true) == 1);
}

// Both engines give clean file pages back under pressure, and the counts
// stay right across the switch.
KTEST(vmscan, both_engines_reclaim_clean_file_pages) {
    for (int engine = 0; engine < 2; engine++) {
        bool gen = engine == 0;
        KT_ASSERT(gen_enabled_set(gen) == 1);
        KT_CHECK_EQ(lru_gen_on(), gen);
        file* f = evictable_file("/kt_vmscan_clean", 512);
        KT_ASSERT(f);
        KT_CHECK_EQ(f->mapping->nrpages, 512ul);
        KT_CHECK(lru_counts_consistent());
        unsigned long steal = global_node_page_state(PGSTEAL_DIRECT);
        unsigned long freed = reclaim_until(f, 256);
        KT_CHECK(f->mapping->nrpages <= 256);
        KT_CHECK(freed >= 256);
        KT_CHECK(global_node_page_state(PGSTEAL_DIRECT) >= steal + 256);
        KT_CHECK(lru_counts_consistent());
        // A page read again after its eviction reads back as zeroes, and
        // the read counts a refault.
        unsigned long refaults = global_node_page_state(WORKINGSET_REFAULT_FILE);
        static char chunk[4096];
        bool zero = true;
        for (s64 pos = 0; pos < (512 << PAGE_SHIFT);) {
            if (kernel_read(f, chunk, sizeof(chunk), &pos) != (long)sizeof(chunk)) break;
            for (char c : chunk) zero &= c == 0;
        }
        KT_CHECK(zero);
        KT_CHECK(global_node_page_state(WORKINGSET_REFAULT_FILE) > refaults);
        drop_file(f, "/kt_vmscan_clean");
    }
    KT_ASSERT(gen_enabled_set(true) == 1);
    KT_CHECK(lru_counts_consistent());
}

// Writing "n" then "y" moves every folio to the classic lists and back,
// without losing or double-counting a page.
KTEST(vmscan, switch_moves_every_folio) {
    file* f = evictable_file("/kt_vmscan_switch", 100);
    KT_ASSERT(f);
    node_lru* lru = &node_lru_lists;
    unsigned long file_pages = lru->nr[LRU_INACTIVE_FILE] + lru->nr[LRU_ACTIVE_FILE];
    KT_ASSERT(gen_enabled_set(false) == 1);
    KT_CHECK_EQ(lru->nr[LRU_INACTIVE_FILE] + lru->nr[LRU_ACTIVE_FILE], file_pages);
    int on_gen_lists = 0;
    for (auto& g : lru->gen_lists)
        for (auto& t : g)
            for (auto& l : t) on_gen_lists += !list_empty(&l);
    KT_CHECK_EQ(on_gen_lists, 0);
    KT_ASSERT(gen_enabled_set(true) == 1);
    KT_CHECK_EQ(lru->nr[LRU_INACTIVE_FILE] + lru->nr[LRU_ACTIVE_FILE], file_pages);
    KT_CHECK(lru_counts_consistent());
    drop_file(f, "/kt_vmscan_switch");
}

// Shared-memory files keep their data through reclaim: with no swap
// their folios are never evicted.
KTEST(vmscan, dirty_tmpfs_data_survives_reclaim) {
    file* f = shmem_kernel_file_setup("kt-vmscan-shm", 64 << PAGE_SHIFT, 0);
    KT_ASSERT(!IS_ERR(f));
    static char buf[4096];
    for (unsigned i = 0; i < 64; i++) {
        memset(buf, (int)(i + 1), sizeof(buf));
        s64 pos = (s64)i << PAGE_SHIFT;
        KT_ASSERT(kernel_write(f, buf, sizeof(buf), &pos) == (long)sizeof(buf));
    }
    for (int engine = 0; engine < 2; engine++) {
        KT_ASSERT(gen_enabled_set(engine == 0) == 1);
        for (int i = 0; i < 20; i++) direct_reclaim_pages(nullptr, 0, GFP_KERNEL, nullptr);
    }
    KT_ASSERT(gen_enabled_set(true) == 1);
    bool same = true;
    for (unsigned i = 0; i < 64; i++) {
        s64 pos = (s64)i << PAGE_SHIFT;
        KT_ASSERT(kernel_read(f, buf, sizeof(buf), &pos) == (long)sizeof(buf));
        for (char c : buf) same &= c == (char)(i + 1);
    }
    KT_CHECK(same);
    fput(f);
}

KTEST(vmscan, inactive_ratio_and_cost_halving) {
    node_lru l{};
    l.nr[LRU_INACTIVE_FILE] = 100;
    l.nr[LRU_ACTIVE_FILE] = 101;
    KT_CHECK(inactive_too_small(&l, LRU_INACTIVE_FILE));
    l.nr[LRU_ACTIVE_FILE] = 100;
    KT_CHECK(!inactive_too_small(&l, LRU_INACTIVE_FILE));
    // 1 GiB in all: ratio sqrt(10) = 3.
    l.nr[LRU_INACTIVE_FILE] = 65536;
    l.nr[LRU_ACTIVE_FILE] = 196608;
    KT_CHECK(!inactive_too_small(&l, LRU_INACTIVE_FILE));
    l.nr[LRU_INACTIVE_FILE] = 65535;
    l.nr[LRU_ACTIVE_FILE] = 196609;
    KT_CHECK(inactive_too_small(&l, LRU_INACTIVE_FILE));
    // Costs above a quarter of the LRU pages are halved.
    node_lru c{};
    spin_lock_init(&c.lru_lock);
    c.nr[LRU_INACTIVE_FILE] = 400;
    lru_cost_note(&c, true, 3, 4);
    KT_CHECK_EQ(c.file_cost, 100ul);
    lru_cost_note(&c, false, 0, 2);
    KT_CHECK_EQ(c.file_cost, 50ul);
    KT_CHECK_EQ(c.anon_cost, 1ul);
}

unsigned long workingset_shadow_nodes_reclaim(unsigned long n);

// Index nodes left holding only shadows are listed and counted; the
// shadow shrinker frees them, and a later read of those pages is a plain
// miss (no refault).
KTEST(vmscan, shadow_only_nodes_listed_and_freed) {
    file* f = evictable_file("/kt_vmscan_shadow", 256);
    KT_ASSERT(f);
    long nodes0 = (long)global_node_page_state(WORKINGSET_NODES);
    reclaim_until(f, 0);
    KT_CHECK_EQ(f->mapping->nrpages, 0ul);
    long listed = (long)global_node_page_state(WORKINGSET_NODES) - nodes0;
    KT_CHECK(listed >= 256 / 16 - 2);  // sixteen entries a node
    unsigned long freed0 = global_node_page_state(WORKINGSET_NODERECLAIM);
    workingset_shadow_nodes_reclaim(~0ul);  // every listed node, other files' too
    KT_CHECK_EQ(global_node_page_state(WORKINGSET_NODES), 0ul);
    KT_CHECK(global_node_page_state(WORKINGSET_NODERECLAIM) >= freed0 + (unsigned long)listed);
    unsigned long values = 0;
    for (unsigned long i = 0; i < 256; i++) values += xa_is_value(filemap_lookup_entry(f->mapping, i));
    KT_CHECK_EQ(values, 0ul);
    unsigned long refaults = global_node_page_state(WORKINGSET_REFAULT_FILE);
    static char chunk[4096];
    s64 pos = 0;
    KT_CHECK_EQ(kernel_read(f, chunk, sizeof(chunk), &pos), (long)sizeof(chunk));
    KT_CHECK_EQ(global_node_page_state(WORKINGSET_REFAULT_FILE), refaults);
    drop_file(f, "/kt_vmscan_shadow");
}

// Anonymous memory on the LRU lists goes to swap under reclaim: its pages
// leave memory for swap entries in the page table, and faults read them
// back intact.
KTEST(vmscan, anonymous_pages_swapped_and_read_back) {
    constexpr unsigned kPages = 64;
    ktest_swap_area area(2 * kPages);
    KT_ASSERT(area.type >= 0);
    mm_struct* saved = current->mm;
    mm_struct* mm = mm_allocate();
    KT_ASSERT(mm);
    mm_use(mm);
    unsigned long a = vm_map_user_range(nullptr, 0, kPages * PAGE_SIZE, 3, 0x22, 0);
    KT_ASSERT(a < TASK_SIZE);
    for (unsigned i = 0; i < kPages; i++) {
        u32 v = 0xa000 + i;
        KT_ASSERT(copy_to_user(user_ptr_from_addr<void>(a + i * PAGE_SIZE), &v, 4) == 0);
    }
    // The faults filed the pages on the LRU lists, where reclaim looks.
    lru_flush_all_batches();
    unsigned long out0 = vm_events[PSWPOUT];
    for (int i = 0; i < 40 && mm->rss_stat[MM_SWAPENTS] < kPages / 2; i++)
        direct_reclaim_pages(nullptr, 0, GFP_KERNEL, nullptr);
    unsigned long swapped = (unsigned long)mm->rss_stat[MM_SWAPENTS];
    KT_CHECK(swapped >= kPages / 2);
    KT_CHECK_EQ((unsigned long)mm->rss_stat[MM_ANONPAGES] + swapped, (unsigned long)kPages);
    KT_CHECK(vm_events[PSWPOUT] - out0 >= swapped);
    bool same = true;
    for (unsigned i = 0; i < kPages; i++) {
        u32 v = 0;
        KT_ASSERT(copy_from_user(&v, user_ptr_from_addr<const void>(a + i * PAGE_SIZE), 4) == 0);
        same &= v == 0xa000 + i;
    }
    KT_CHECK(same);
    KT_CHECK_EQ((unsigned long)mm->rss_stat[MM_SWAPENTS], 0ul);
    mm_use(saved);
    mm_drop_user(mm);
    KT_CHECK_EQ(area.remove(), 0);
}
