// Anonymous pages taken out to swap by the reverse map and brought back
// by faults: the exclusive page comes back writable in one fault, a page
// shared by fork comes back read-only in both and is copied on write, and
// every slot is free again at the end.
#include <orvex/errno.h>
#include <orvex/ktest.h>
#include <orvex/migrate.h>
#include <orvex/mm_area.h>
#include <orvex/pagemap.h>
#include <orvex/sched.h>
#include <orvex/uaccess.h>

#include "mm_internal.h"
#include "swap_ktest_area.h"

namespace {
u32 get(unsigned long addr) {
    u32 v = 0xdeadbeef;
    return copy_from_user(&v, user_ptr_from_addr<const void>(addr), 4) ? 0xfa17fa17 : v;
}
bool put(unsigned long addr, u32 v) { return copy_to_user(user_ptr_from_addr<void>(addr), &v, 4) == 0; }


// Two anonymous pages holding x and y.
unsigned long map_two(u32 x, u32 y) {
    unsigned long a = vm_map_user_range(nullptr, 0, 2 * PAGE_SIZE, 3, 0x22, 0);
    if (!put(a, x) || !put(a + PAGE_SIZE, y)) return 0;
    return a;
}

// Writes a swapped-out folio to its slot and lets go of it: the written
// copy stays in the swap cache for reclaim to take.
bool write_out(folio* f) {
    if (swap_folio_write(f, nullptr)) return false;
    folio_wait_writeback(f);
    folio_put(f);
    return true;
}

// Writes a swapped-out folio to its slot and drops it from memory, so that
// the next fault must read it back.
bool write_out_and_drop(folio* f) {
    if (swap_folio_write(f, nullptr)) return false;
    folio_wait_writeback(f);
    folio_lock(f);
    swap_cache_remove_folio(f);
    folio_unlock(f);
    folio_put(f);
    return true;
}
}  // namespace

KTEST(swap_in, exclusive_page_read_back_writable) {
    ktest_swap_setup s;
    KT_ASSERT(s.type >= 0);
    mm_struct* mm = s.mm;
    unsigned long a = map_two(0x5a5a5a5a, 0);
    KT_ASSERT(a);
    folio* f = ktest_swap_out(mm, a);
    KT_ASSERT(f);
    unsigned long slot = f->page_.private_;
    pte_t e = *pte_offset_lookup(mm, a);
    KT_CHECK_EQ(pte_to_swap_word(e), slot);
    KT_CHECK(e & PTE_SWP_EXCLUSIVE);
    KT_CHECK_EQ(mm->rss_stat[MM_SWAPENTS], 1ull);
    KT_CHECK_EQ(mm->rss_stat[MM_ANONPAGES], 1ull);  // the second page
    // Written to the device and dropped from memory: the fault reads it.
    KT_CHECK(write_out_and_drop(f));
    unsigned long major = current->maj_flt, minor = current->min_flt;
    KT_CHECK_EQ(get(a), 0x5a5a5a5au);
    KT_CHECK_EQ(current->maj_flt - major, 1ul);
    KT_CHECK_EQ(mm->rss_stat[MM_SWAPENTS], 0ull);
    KT_CHECK_EQ(mm->rss_stat[MM_ANONPAGES], 2ull);
    KT_CHECK(put(a, 7));  // already writable: no second fault
    KT_CHECK_EQ(current->min_flt, minor);
    KT_CHECK_EQ(get(a), 7u);
    // The slot went at swap-in, with the space still mapped.
    KT_CHECK_EQ(s.area.remove(), 0);
}

KTEST(swap_in, forked_swap_entry_shared_then_copied) {
    ktest_swap_setup s;
    KT_ASSERT(s.type >= 0);
    mm_struct* parent = s.mm;
    mm_struct* saved = s.saved;
    unsigned long a = map_two(11, 12);
    KT_ASSERT(a);
    folio* f = ktest_swap_out(parent, a);
    KT_ASSERT(f);
    folio_unlock(f);
    folio_put(f);
    mm_struct* child = mm_allocate();
    KT_ASSERT(child);
    KT_CHECK_EQ(mm_copy_areas(child, parent), 0);
    KT_CHECK(!(*pte_offset_lookup(parent, a) & PTE_SWP_EXCLUSIVE));
    KT_CHECK_EQ(child->rss_stat[MM_SWAPENTS], 1ull);
    // Both read the page from the swap cache, read-only; a write copies.
    mm_use(child);
    KT_CHECK_EQ(get(a), 11u);
    KT_CHECK(!(*pte_offset_lookup(child, a) & _PAGE_RW));
    KT_CHECK(put(a, 21));
    KT_CHECK_EQ(get(a), 21u);
    mm_use(parent);
    KT_CHECK_EQ(get(a), 11u);
    KT_CHECK_EQ(get(a + PAGE_SIZE), 12u);
    mm_use(saved);
    // Swapped again and torn down: the slots are released with the entries.
    mm_drop_user(child);
    mm_use(parent);
    f = ktest_swap_out(parent, a + PAGE_SIZE);
    KT_ASSERT(f);
    folio_unlock(f);
    folio_put(f);
    s.leave();
    KT_CHECK_EQ(s.area.remove(), 0);
}

// Will-need reads swapped pages back into the swap cache; free drops
// swapped copies at once and frees resident pages lazily; cold forgets
// recency; page out swaps private pages and refuses locked areas.
KTEST(swap_in, advice_on_swapped_and_resident_pages) {
    ktest_swap_setup s;
    KT_ASSERT(s.type >= 0);
    mm_struct* mm = s.mm;
    unsigned long a = map_two(1, 2);
    KT_ASSERT(a);
    folio* f = ktest_swap_out(mm, a);
    KT_ASSERT(f);
    unsigned long slot = f->page_.private_;
    KT_CHECK(write_out_and_drop(f));
    KT_CHECK(!swapcache_lookup_folio(slot));
    KT_CHECK_EQ(madvise_apply(mm, a, PAGE_SIZE, 3), 0);
    folio* cached = swapcache_lookup_folio(slot);
    KT_CHECK(cached);
    if (cached) folio_put(cached);
    KT_CHECK_EQ(pte_to_swap_word(*pte_offset_lookup(mm, a)), slot);
    // Cold clears the accessed bit of a resident page on the LRU lists.
    unsigned long sh = vm_map_user_range(nullptr, 0, PAGE_SIZE, 3, 0x21, 0);
    KT_CHECK(put(sh, 3));
    lru_flush_local_batches();
    KT_CHECK(*pte_offset_lookup(mm, sh) & _PAGE_ACCESSED);
    KT_CHECK_EQ(madvise_apply(mm, sh, PAGE_SIZE, 20), 0);
    KT_CHECK(!(*pte_offset_lookup(mm, sh) & _PAGE_ACCESSED));
    KT_CHECK_EQ(get(sh), 3u);
    vm_area_struct* area = mm_area_find(mm, a);
    KT_CHECK_EQ(madvise_apply(mm, a, 2 * PAGE_SIZE, 8), 0);
    KT_CHECK(pte_none(*pte_offset_lookup(mm, a)));
    KT_CHECK_EQ(mm->rss_stat[MM_SWAPENTS], 0ull);
    // A resident page is freed lazily: off the swap-backed lists, its data
    // stays until reclaim takes it, and it reads as zero after.
    lru_flush_all_batches();
    pte_t* rp = pte_offset_lookup(mm, a + PAGE_SIZE);
    KT_ASSERT(pte_present(*rp));
    KT_CHECK(!folio_test_swapbacked(page_folio(pfn_to_page(*rp >> PAGE_SHIFT))));
    for (int i = 0; i < 40 && pte_present(*rp); i++) direct_reclaim_pages(nullptr, 0, GFP_KERNEL, nullptr);
    KT_CHECK(pte_none(*rp));
    KT_CHECK_EQ(mm->rss_stat[MM_ANONPAGES], 0ull);
    KT_CHECK_EQ(get(a), 0u);
    KT_CHECK_EQ(get(a + PAGE_SIZE), 0u);
    // Page out writes private pages to swap at once; they read back intact.
    unsigned long c = map_two(51, 52);
    KT_ASSERT(c);
    lru_flush_local_batches();
    unsigned long out0 = vm_events[PSWPOUT];
    KT_CHECK_EQ(madvise_apply(mm, c, 2 * PAGE_SIZE, 21), 0);
    KT_CHECK_EQ(mm->rss_stat[MM_SWAPENTS], 2ull);
    KT_CHECK_EQ(vm_events[PSWPOUT] - out0, 2ul);
    KT_CHECK_EQ(get(c), 51u);
    KT_CHECK_EQ(get(c + PAGE_SIZE), 52u);
    area->vm_flags |= VM_LOCKED;
    KT_CHECK_EQ(madvise_apply(mm, a, PAGE_SIZE, 21), -EINVAL);
    area->vm_flags &= ~VM_LOCKED;
    s.leave();
    KT_CHECK_EQ(s.area.remove(), 0);
}

// Switching a device off brings back what address spaces keep on it:
// pages written to the device or still in the swap cache, entries shared
// with a forked space, one of which the child already read back.
KTEST(swap_in, switching_off_brings_pages_back) {
    ktest_swap_setup s;
    KT_ASSERT(s.type >= 0);
    mm_struct* parent = s.mm;
    unsigned long a = map_two(31, 32);
    KT_ASSERT(a);
    unsigned long b = map_two(33, 34);
    KT_ASSERT(b);
    folio* f = ktest_swap_out(parent, a);
    KT_ASSERT(f);
    KT_CHECK(write_out_and_drop(f));
    f = ktest_swap_out(parent, a + PAGE_SIZE);
    KT_ASSERT(f);
    folio_unlock(f);
    folio_put(f);
    f = ktest_swap_out(parent, b);
    KT_ASSERT(f);
    unsigned long cached_slot = f->page_.private_;
    KT_CHECK(write_out_and_drop(f));
    mm_struct* child = mm_allocate();
    KT_ASSERT(child);
    KT_CHECK_EQ(mm_copy_areas(child, parent), 0);
    KT_CHECK_EQ(child->rss_stat[MM_SWAPENTS], 3ull);
    // The child maps b again and the parent advises it: the folio sits in
    // the swap cache, the parent's entry still naming its slot.
    mm_use(child);
    KT_CHECK_EQ(get(b), 33u);
    mm_use(parent);
    KT_CHECK_EQ(madvise_apply(parent, b, PAGE_SIZE, 3), 0);
    folio* cached = swapcache_lookup_folio(cached_slot);
    KT_CHECK(cached);
    if (cached) folio_put(cached);
    KT_CHECK_EQ(s.area.remove(), 0);
    KT_CHECK_EQ(parent->rss_stat[MM_SWAPENTS], 0ull);
    KT_CHECK_EQ(child->rss_stat[MM_SWAPENTS], 0ull);
    KT_CHECK_EQ(parent->rss_stat[MM_ANONPAGES], 4ull);
    mm_struct* spaces[] = {parent, child};
    unsigned long addrs[] = {a, a + PAGE_SIZE, b};
    for (mm_struct* mm : spaces)
        for (unsigned long addr : addrs) KT_CHECK(pte_present(*pte_offset_lookup(mm, addr)));
    KT_CHECK(!swapcache_lookup_folio(cached_slot));
    KT_CHECK_EQ(get(a), 31u);
    KT_CHECK_EQ(get(a + PAGE_SIZE), 32u);
    KT_CHECK_EQ(get(b), 33u);
    KT_CHECK_EQ(get(b + PAGE_SIZE), 34u);
    // The copies stay private to each space.
    KT_CHECK(put(a, 41));
    mm_use(child);
    KT_CHECK_EQ(get(a), 31u);
    KT_CHECK_EQ(get(a + PAGE_SIZE), 32u);
    mm_use(parent);
    mm_drop_user(child);
}

// Reclaim gave a page a slot but could not unmap it; when the process then
// unmaps it, the slot comes back with the page, and nothing stays cached.
KTEST(swap_in, unmapping_a_cached_page_frees_its_slot) {
    ktest_swap_setup s;
    KT_ASSERT(s.type >= 0);
    unsigned long a = map_two(51, 52);
    KT_ASSERT(a);
    long before = atomic_read(&free_swap_pages);
    folio* f = page_folio(pte_to_normal_page(mm_area_find(s.mm, a), a, *pte_offset_lookup(s.mm, a)));
    folio_get(f);
    folio_lock(f);
    KT_ASSERT(swap_alloc_for_folio(f) == 0);
    unsigned long slot = f->page_.private_;
    folio_unlock(f);
    folio_put(f);
    KT_CHECK_EQ(atomic_read(&free_swap_pages), before - 1);
    KT_CHECK(folio_mapped(f));
    KT_CHECK_EQ(mm_unmap_range(s.mm, a, 2 * PAGE_SIZE, nullptr), 0);
    KT_CHECK_EQ(atomic_read(&free_swap_pages), before);
    KT_CHECK(!swapcache_lookup_folio(slot));
    KT_CHECK_EQ(s.area.remove(), 0);
}

// The release path reads encoded entries: a flagged entry's next word is
// its reference count, and a folio somebody else holds locked is left be.
KTEST(swap_in, release_of_encoded_pages_drops_counted_references) {
    ktest_swap_setup s;
    KT_ASSERT(s.type >= 0);
    folio* f = folio_alloc(GFP_KERNEL, 0);
    folio* g = folio_alloc(GFP_KERNEL, 0);
    KT_ASSERT(f && g);
    long before = atomic_read(&free_swap_pages);
    folio* cached[] = {f, g};
    for (folio* c : cached) {
        folio_lock(c);
        KT_ASSERT(swap_alloc_for_folio(c) == 0);
        folio_unlock(c);
    }
    KT_CHECK_EQ(atomic_read(&free_swap_pages), before - 2);
    folio_ref_add(f, 3);  // f: 1 + cache + 3; three go through one counted entry
    folio_get(g);
    folio_lock(g);  // held elsewhere: its slot stays
    void* entries[] = {(void*)((unsigned long)&f->page_ | 2), (void*)(3ul << 2), (void*)&g->page_};
    release_pages_and_swap_cache(entries, 3);
    KT_CHECK_EQ(atomic_read(&free_swap_pages), before - 1);
    KT_CHECK(!folio_test_flag(f, PG_swapcache));
    KT_CHECK_EQ(folio_ref_count(f), 1);
    KT_CHECK(folio_test_flag(g, PG_swapcache));
    folio_unlock(g);
    folio_lock(g);
    folio_release_swap_if_unused(g);
    folio_unlock(g);
    KT_CHECK_EQ(atomic_read(&free_swap_pages), before);
    folio_put(f);
    folio_put(g);
    KT_CHECK_EQ(s.area.remove(), 0);
}

// A slot whose last reference goes while its cached folio is locked by
// somebody else (a read in flight, reclaim looking at it) is not left in
// use for good: once the folio is unlocked the slot is free again, with
// no shortage needed to find it.  Once with the page swapped out (the
// entry is unmapped), once with the page still mapped (its page goes).
KTEST(swap_in, slot_dropped_while_its_folio_is_locked_is_freed_after) {
    const bool modes[] = {false, true};
    for (bool mapped : modes) {
        ktest_swap_setup s;
        KT_ASSERT(s.type >= 0);
        unsigned long a = map_two(61, 62);
        KT_ASSERT(a);
        long before = atomic_read(&free_swap_pages);
        folio* f;
        if (mapped) {
            f = page_folio(pte_to_normal_page(mm_area_find(s.mm, a), a, *pte_offset_lookup(s.mm, a)));
            folio_get(f);
            folio_lock(f);
            KT_ASSERT(swap_alloc_for_folio(f) == 0);
        } else {
            f = ktest_swap_out(s.mm, a);
            KT_ASSERT(f);
        }
        unsigned long slot = f->page_.private_;
        KT_CHECK_EQ(atomic_read(&free_swap_pages), before - 1);
        KT_CHECK_EQ(mm_unmap_range(s.mm, a, 2 * PAGE_SIZE, nullptr), 0);
        // Held locked here: the unmap could not take the folio.
        KT_CHECK(folio_test_flag(f, PG_swapcache));
        KT_CHECK_EQ(swap_entry_count(slot), 0);
        folio_unlock(f);
        folio_put(f);
        for (int ms = 0; ms < 1000 && atomic_read(&free_swap_pages) != before; ms++) msleep(1);
        KT_CHECK_EQ(atomic_read(&free_swap_pages), before);
        folio* left = swapcache_lookup_folio(slot);
        KT_CHECK(!left);
        if (left) folio_put(left);
        KT_CHECK_EQ(s.area.remove(), 0);
    }
}

// With every slot taken, reclaim still frees the anonymous pages whose
// copy sits in the swap cache (written out, not read back): they need no
// new slot.  Afterwards the pages read back from the area unchanged.
KTEST(swap_in, full_area_still_gives_up_its_cached_copies) {
    ktest_swap_setup s;
    KT_ASSERT(s.type >= 0);
    KT_ASSERT(swap_space_free() == swap_areas[s.type]->pages);  // the only area
    unsigned long n = swap_areas[s.type]->pages;
    unsigned long a = vm_map_user_range(nullptr, 0, n * PAGE_SIZE, 3, 0x22, 0);
    KT_ASSERT(a);
    for (unsigned long k = 0; k < n; k++) KT_ASSERT(put(a + k * PAGE_SIZE, 0x7100u + (u32)k));
    lru_flush_all_batches();
    long cached0 = (long)global_node_page_state(NR_SWAPCACHED);
    for (unsigned long k = 0; k < n; k++) {
        folio* f = ktest_swap_out(s.mm, a + k * PAGE_SIZE);
        KT_ASSERT(f);
        KT_ASSERT(write_out(f));
    }
    KT_CHECK_EQ(swap_space_free(), 0ul);
    KT_CHECK_EQ((long)global_node_page_state(NR_SWAPCACHED) - cached0, (long)n);
    ktest_swap_cache_drain();
    KT_CHECK_EQ((long)global_node_page_state(NR_SWAPCACHED) - cached0, 0l);
    for (unsigned long k = 0; k < n; k++) KT_CHECK_EQ(get(a + k * PAGE_SIZE), 0x7100u + (u32)k);
    KT_CHECK_EQ(mm_unmap_range(s.mm, a, n * PAGE_SIZE, nullptr), 0);
    KT_CHECK_EQ(swap_space_free(), n);
    KT_CHECK_EQ(s.area.remove(), 0);
}

// Reclaim that takes a written copy out of the swap cache leaves in its
// slot when the page left; reading it back is a refault the working-set
// detector counts. A copy dropped otherwise leaves a slot that keeps no
// such time, and its read back is no refault.
KTEST(swap_in, reclaimed_copy_leaves_its_eviction_time_in_the_slot) {
    ktest_swap_setup s;
    KT_ASSERT(s.type >= 0);
    unsigned long a = map_two(61, 62);
    KT_ASSERT(a);
    folio* dropped = ktest_swap_out(s.mm, a);
    KT_ASSERT(dropped);
    const unsigned long dropped_slot = dropped->page_.private_;
    KT_CHECK(write_out_and_drop(dropped));
    folio* reclaimed = ktest_swap_out(s.mm, a + PAGE_SIZE);
    KT_ASSERT(reclaimed);
    const unsigned long reclaimed_slot = reclaimed->page_.private_;
    KT_ASSERT(write_out(reclaimed));
    ktest_swap_cache_drain();
    const unsigned long none = swap_cache_shadow(dropped_slot), shadow = swap_cache_shadow(reclaimed_slot);
    ktest_diag("slot shadows: dropped %#lx, reclaimed %#lx", none, shadow);
    KT_CHECK_EQ(none, 0ul);
    KT_CHECK(shadow != 0);
    const unsigned long refaults = global_node_page_state(WORKINGSET_REFAULT_ANON);
    // The first fault may read the neighbour ahead: one refault for both.
    KT_CHECK_EQ(get(a), 61u);
    KT_CHECK_EQ(get(a + PAGE_SIZE), 62u);
    KT_CHECK_EQ(global_node_page_state(WORKINGSET_REFAULT_ANON), refaults + 1);
    KT_CHECK_EQ(s.area.remove(), 0);
}

namespace {
int frozen_seen, frozen_exposed;
// Reclaim's detach or migration has frozen f.  A task that could be preempted
// here while f still sits in its slot leaves a lookup retrying on it; one
// retrying with preemption off (under a page-table lock) never ends.
void note_frozen(folio* f) {
    frozen_seen++;
    if (preempt_count() == 0 && !irqs_disabled() && folio_test_flag(f, PG_swapcache)) frozen_exposed++;
}
}  // namespace

KTEST(swap_in, reclaim_freezes_a_cached_copy_only_under_the_area_lock) {
    ktest_swap_setup s;
    KT_ASSERT(s.type >= 0);
    unsigned long a = map_two(71, 72);
    KT_ASSERT(a);
    folio* f = ktest_swap_out(s.mm, a);
    KT_ASSERT(f);
    KT_ASSERT(write_out(f));
    frozen_seen = frozen_exposed = 0;
    swap_cache_frozen_hook = note_frozen;
    ktest_swap_cache_drain();
    swap_cache_frozen_hook = nullptr;
    ktest_diag("frozen %d times, %d of them preemptible with the folio in its slot", frozen_seen, frozen_exposed);
    KT_CHECK(frozen_seen > 0);  // else the case proves nothing
    KT_CHECK_EQ(frozen_exposed, 0);
    KT_CHECK_EQ(get(a), 71u);
    KT_CHECK_EQ(s.area.remove(), 0);
}

// Migration of a mapped page in the swap cache freezes it under the area
// lock too, and its slot names the new page afterwards.
KTEST(swap_in, migration_freezes_a_cached_page_only_under_the_area_lock) {
    ktest_swap_setup s;
    KT_ASSERT(s.type >= 0);
    unsigned long a = map_two(81, 82);
    KT_ASSERT(a);
    lru_flush_local_batches();
    folio* f = page_folio(pte_to_normal_page(mm_area_find(s.mm, a), a, *pte_offset_lookup(s.mm, a)));
    folio_get(f);
    folio_lock(f);
    KT_ASSERT(swap_alloc_for_folio(f) == 0);
    const unsigned long slot = f->page_.private_;
    folio_unlock(f);
    KT_ASSERT(folio_isolate_lru(f));
    folio_put(f);  // the isolation keeps its own
    frozen_seen = frozen_exposed = 0;
    swap_cache_frozen_hook = note_frozen;
    LIST_HEAD(list);
    list_add(&f->page_.lru, &list);
    migration_target_control any = {-1, nullptr, GFP_KERNEL, MR_SYSCALL};
    unsigned moved = 0;
    int rc = migrate_pages(&list, alloc_migration_target, nullptr, (unsigned long)&any, MIGRATE_SYNC, MR_SYSCALL,
                           &moved);
    swap_cache_frozen_hook = nullptr;
    ktest_diag("migrated %u (rc %d); frozen %d times, %d of them preemptible with the page in its slot", moved, rc,
               frozen_seen, frozen_exposed);
    KT_CHECK(rc == 0 && list_empty(&list) && moved == 1);
    KT_CHECK(frozen_seen > 0);
    KT_CHECK_EQ(frozen_exposed, 0);
    folio* now = swapcache_lookup_folio(slot);
    KT_CHECK(now && now != f);
    if (now) folio_put(now);
    KT_CHECK_EQ(get(a), 81u);
    KT_CHECK_EQ(mm_unmap_range(s.mm, a, 2 * PAGE_SIZE, nullptr), 0);
    KT_CHECK_EQ(s.area.remove(), 0);
}
