// zswap over a swap area on a RAM test disk: compressible and
// incompressible pages are stored instead of written and loaded instead of
// read, the entry goes at load, a disabled cache writes to the device, and
// the shrinker writes stored pages back to the device.
// manual_bench_swap: guest-instruction figures (time base, 12 instructions
// per tick) of one page's swap-out and swap-in with and without zswap, and
// of switching off a 16 MiB area in use.
#include <asm/time.h>
#include <orvex/blkdev.h>
#include <orvex/delay.h>
#include <orvex/init_fs.h>
#include <orvex/ktest.h>
#include <orvex/mm_area.h>
#include <orvex/pagemap.h>
#include <orvex/sched.h>
#include <orvex/shrinker.h>
#include <orvex/string.h>
#include <orvex/uaccess.h>
#include <orvex/utility.h>

#include "../tests/ktest/log_watch.h"
#include "swap_ktest_area.h"

namespace {

// A folio with the given contents, swapped out and dropped from memory;
// its entry keeps one reference.  0 on failure.
unsigned long swap_out_page(const u8* data) {
    folio* f = filemap_new_folio(GFP_KERNEL, 0);
    if (!f) return 0;
    memcpy(folio_address(f), data, PAGE_SIZE);
    folio_set_flag(f, PG_locked);
    if (swap_alloc_for_folio(f)) return 0;
    unsigned long e = f->page_.private_;
    swap_entry_dup(e);
    swap_folio_write(f, nullptr);
    folio_wait_writeback(f);
    folio_lock(f);
    swap_cache_remove_folio(f);
    folio_unlock(f);
    folio_put(f);
    return e;
}

// Reads the entry back, compares, and gives the slot up.
bool swap_in_matches(unsigned long e, const u8* data) {
    folio* f = swap_read_into_cache(e, GFP_KERNEL);
    if (!f) return false;
    folio_lock(f);
    bool same = folio_test_uptodate(f) && !memcmp(folio_address(f), data, PAGE_SIZE);
    swap_entry_put_for_folio(f, e);
    folio_release_swap_if_unused(f);
    folio_unlock(f);
    folio_put(f);
    return same;
}

u8* pattern_page(bool compressible) {
    static u8 pages[2][PAGE_SIZE];
    u8* p = pages[compressible];
    u32 x = 0x12345678;
    for (unsigned i = 0; i < PAGE_SIZE; i++) {
        x = x * 1103515245 + 12345;
        p[i] = compressible ? (u8)(i / 64) : (u8)(x >> 24);
    }
    return p;
}

}  // namespace

KTEST(zswap, pages_stored_and_loaded_instead_of_the_device) {
    ktest_swap_area a(16);
    KT_ASSERT(a.type >= 0);
    zswap_enabled = true;
    for (bool compressible : {true, false}) {
        const u8* data = pattern_page(compressible);
        unsigned long out0 = vm_events[PSWPOUT], zout0 = vm_events[ZSWPOUT];
        unsigned long stored0 = zswap_stored_pages();
        unsigned long e = swap_out_page(data);
        KT_ASSERT(e);
        KT_CHECK_EQ(vm_events[ZSWPOUT] - zout0, 1ul);
        KT_CHECK_EQ(vm_events[PSWPOUT] - out0, 0ul);
        KT_CHECK_EQ(zswap_stored_pages() - stored0, 1ul);
        KT_CHECK(zswap_pool_pages() > 0);
        unsigned long in0 = vm_events[PSWPIN], zin0 = vm_events[ZSWPIN];
        KT_CHECK(swap_in_matches(e, data));
        KT_CHECK_EQ(vm_events[ZSWPIN] - zin0, 1ul);
        KT_CHECK_EQ(vm_events[PSWPIN] - in0, 0ul);
        KT_CHECK_EQ(zswap_stored_pages(), stored0);
    }
    // Turned off: the device again.
    zswap_enabled = false;
    const u8* data = pattern_page(true);
    unsigned long out0 = vm_events[PSWPOUT], in0 = vm_events[PSWPIN];
    unsigned long wb0 = global_node_page_state(NR_WRITEBACK);
    unsigned long e = swap_out_page(data);
    KT_ASSERT(e);
    KT_CHECK_EQ(vm_events[PSWPOUT] - out0, 1ul);
    // The finished write no longer counts as pages under writeback.
    KT_CHECK_EQ(global_node_page_state(NR_WRITEBACK), wb0);
    KT_CHECK(swap_in_matches(e, data));
    KT_CHECK_EQ(vm_events[PSWPIN] - in0, 1ul);
    KT_CHECK_EQ(swap_space_free(), 16ul);
}

void zswap_fail_next_tree_store(int err);
void* zswap_pool_current_without_pools();

// A tree that refuses an entry sends the page to the device and is
// reported once with its error; so is a lookup that finds no pool while
// one should be there.
KTEST(zswap, tree_and_pool_faults_are_reported_with_their_words) {
    ktest_swap_area a(16);
    KT_ASSERT(a.type >= 0);
    zswap_enabled = true;
    const u8* data = pattern_page(true);
    {
        ktest_log::log_watch w;
        unsigned long out0 = vm_events[PSWPOUT];
        zswap_fail_next_tree_store(-EBUSY);
        unsigned long e = swap_out_page(data);
        KT_ASSERT(e);
        KT_CHECK_EQ(vm_events[PSWPOUT] - out0, 1ul);
        KT_CHECK_EQ(w.count("unexpected xarray error: -16"), 1);
        KT_CHECK(swap_in_matches(e, data));
    }
    {
        ktest_log::log_watch w;
        KT_CHECK(zswap_pool_current_without_pools() == nullptr);
        KT_CHECK_EQ(w.count("__zswap_pool_current: no page storage pool!"), 1);
    }
    zswap_enabled = false;
}

KTEST(zswap_writeback, the_shrinker_writes_the_oldest_entries_to_the_device) {
    constexpr unsigned kPages = 8;
    ktest_swap_area a(16);
    KT_ASSERT(a.type >= 0);
    zswap_enabled = true;
    // Incompressible pages: each one a whole page of the pool.
    const u8* data = pattern_page(false);
    unsigned long e[kPages];
    unsigned long stored0 = zswap_stored_pages(), out0 = vm_events[PSWPOUT], wb0 = vm_events[ZSWPWB];
    for (unsigned k = 0; k < kPages; k++) KT_ASSERT((e[k] = swap_out_page(data)));
    KT_CHECK_EQ(zswap_stored_pages() - stored0, (unsigned long)kPages);
    KT_CHECK_EQ(vm_events[PSWPOUT], out0);
    // Pages read back from the device earlier protect as many entries (each
    // count takes its share off them), and the first visit of an entry only
    // clears its referenced flag.
    for (int r = 0; r < 4000 && vm_events[ZSWPWB] - wb0 < kPages; r++) shrinker_run_all(GFP_KERNEL, 0, 0);
    KT_CHECK_EQ(vm_events[ZSWPWB] - wb0, (unsigned long)kPages);
    KT_CHECK_EQ(vm_events[PSWPOUT] - out0, (unsigned long)kPages);
    KT_CHECK_EQ(zswap_stored_pages(), stored0);
    // Once written, the pages are on the device, in their slots.
    ktest_swap_cache_drain();
    for (unsigned k = 0; k < kPages; k++) {
        KT_CHECK(!memcmp(a.td->view + swp_offset(e[k]) * PAGE_SIZE, data, PAGE_SIZE));
        KT_CHECK(swap_in_matches(e[k], data));
    }
}

// One page's swap-out and swap-in on the area switched on (nothing else
// in use), with and without zswap; a zswap miss.
constexpr unsigned kBenchRounds = 64;
void bench_page_figures() {
    const u8* data = pattern_page(true);
    for (bool z : {false, true}) {
        zswap_enabled = z;
        unsigned long e[kBenchRounds];
        unsigned long t0 = get_tbl();
        for (unsigned k = 0; k < kBenchRounds; k++) e[k] = swap_out_page(data);
        unsigned long out = (get_tbl() - t0) * 12 / kBenchRounds;
        t0 = get_tbl();
        for (unsigned k = 0; k < kBenchRounds; k++) swap_in_matches(e[k], data);
        unsigned long in = (get_tbl() - t0) * 12 / kBenchRounds;
        ktest_diag("%s: swap-out %lu, swap-in %lu instructions per page", z ? "zswap hit" : "device", out, in);
    }
    // A miss: zswap on, the page stored on the device before.
    zswap_enabled = false;
    unsigned long e[kBenchRounds];
    for (unsigned k = 0; k < kBenchRounds; k++) e[k] = swap_out_page(data);
    zswap_enabled = true;
    unsigned long t0 = get_tbl();
    for (unsigned k = 0; k < kBenchRounds; k++) swap_in_matches(e[k], data);
    ktest_diag("zswap miss: swap-in %lu instructions per page", (get_tbl() - t0) * 12 / kBenchRounds);
    zswap_enabled = false;
}

KTEST(manual_bench_swap, instructions) {
    {
        ktest_swap_area a(kBenchRounds + 1);
        KT_ASSERT(a.type >= 0);
        bench_page_figures();
    }
    // Switching off a 16 MiB area whose slots hold 4096 pages of a process.
    constexpr unsigned long kPages = 4095;
    ktest_swap_area a(kPages);
    KT_ASSERT(a.type >= 0);
    mm_struct* saved = current->mm;
    mm_struct* mm = mm_allocate();
    mm_use(mm);
    unsigned long base = vm_map_user_range(nullptr, 0, 512 * PAGE_SIZE, 3, 0x22, 0);
    for (unsigned long i = 0; i < 512; i++) {
        u32 v = (u32)i + 1;
        (void)copy_to_user(user_ptr_from_addr<void>(base + i * PAGE_SIZE), &v, 4);
    }
    lru_flush_all_batches();
    for (int r = 0; r < 40 && mm->rss_stat[MM_SWAPENTS] < 400; r++) direct_reclaim_pages(nullptr, 0, GFP_KERNEL, nullptr);
    ktest_swap_cache_drain();
    unsigned long swapped = (unsigned long)mm->rss_stat[MM_SWAPENTS];
    unsigned long t0 = get_tbl();
    KT_CHECK_EQ(a.remove(), 0);
    ktest_diag("swap-off of a %lu KiB area holding %lu pages: %lu instructions", (kPages + 1) * 4, swapped,
               (get_tbl() - t0) * 12);
    mm_use(saved);
    mm_drop_user(mm);
}

// The same page figures on the SD card's first partition, a swap area the
// host's mkswap made: boot with WIISIM_KTEST_OPTS="--sd IMAGE" (an image of
// tests/user/swap_image.py) and "manual_bench_swap_card".
KTEST(manual_bench_swap_card, instructions) {
    local_irq_enable();
    constexpr u32 kCardP1 = 179u << 20 | 1;  // mmcblk0p1
    for (int w = 0; w < 2000; w++) {
        if (bdev* bd = blkdev_get_no_open(kCardP1, false)) {
            bdev_put_no_open(bd);
            break;
        }
        msleep(1);
    }
    KT_ASSERT(init_mknod("/ktcard1", S_IFBLK | 0600, kCardP1) == 0);
    bool zswap_was = zswap_enabled;
    pathname* n = pathname_from_kernel("/ktcard1");
    KT_ASSERT(swapon_path(n, 0) == 0);
    bench_page_figures();
    KT_CHECK_EQ(swapoff_path(n), 0);
    pathname_put(n);
    init_unlink("/ktcard1");
    zswap_enabled = zswap_was;
}
