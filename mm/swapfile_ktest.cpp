// Swap areas on RAM test disks: the table of 28 areas and a slot taken
// again, header checks the user-mode boot cannot reach (byte-swapped
// counts, bad-page borders and duplicates), bad pages never handed out,
// counts past 14 in the extended table, a freed slot's area back on the
// available list, and a failed swap read that leaves the page lost to a
// bus error.
#include <orvex/errno.h>
#include <orvex/ktest.h>
#include <orvex/mm_area.h>
#include <orvex/pagemap.h>
#include <orvex/printk.h>
#include <orvex/sched.h>
#include <orvex/slab.h>
#include <orvex/uaccess.h>
#include <orvex/utility.h>

#include "swap_ktest_area.h"

namespace {

// PG_locked is set directly instead of through folio_lock(): the folio is fresh, so there is no
// other holder to wait for. The caller gets it locked with one reference, or null.
folio* new_folio() {
    folio* f = filemap_new_folio(GFP_KERNEL, 0);
    if (f) folio_set_flag(f, PG_locked);
    return f;
}

// The slot is given back while the folio is still locked, then the lock bit and the reference go.
// A folio that got no slot skips the first step.
void drop_folio(folio* f) {
    if (folio_test_flag(f, PG_swapcache)) folio_release_swap_if_unused(f);
    folio_clear_flag(f, PG_locked);
    folio_put(f);
}

}  // namespace

KTEST(swap_area, twenty_ninth_area_refused_and_slot_taken_again) {
    static ktest_swap_area* areas[MAX_SWAPFILES];
    unsigned made = 0;
    for (; made < MAX_SWAPFILES; made++) {
        void* mem = kmalloc(sizeof(ktest_swap_area), GFP_KERNEL);
        KT_ASSERT(mem);
        areas[made] = new (mem) ktest_swap_area(2);
        // A failed area is counted too, so that the cleanup loop destroys it. If the last one
        // fails, made still equals MAX_SWAPFILES, and the type check on areas[made - 1] is what
        // catches it.
        if (areas[made]->type < 0) {
            made++;
            break;
        }
    }
    KT_CHECK_EQ(made, (unsigned)MAX_SWAPFILES);
    KT_CHECK(areas[made - 1]->type >= 0);
    {
        ktest_swap_area extra(2);
        KT_CHECK_EQ(extra.result, -EPERM);
        // The number of a removed area must be usable again: extra is refused first, then switched
        // on once areas[5] has left, and the same table index has to name extra's disk.
        int old = areas[5]->type;
        KT_CHECK_EQ(areas[5]->remove(), 0);
        KT_CHECK_EQ(extra.on(), 0);
        KT_CHECK_EQ(swap_areas[old]->bdev_, testdisk_bdev(extra.td));
        // The type is recorded by hand because extra was refused when constructed. The zero swap
        // total at the end requires this area to be gone as well.
        extra.type = old;
    }
    for (unsigned k = 0; k < made; k++) {
        // The objects were built with placement new in kmalloc memory, so the destructor and the
        // free are separate steps.
        areas[k]->~ktest_swap_area();
        kfree(areas[k]);
    }
    KT_CHECK_EQ(swap_space_total(), 0ul);
}

KTEST(swap_area, header_refusals) {
    static u8 h[PAGE_SIZE];
    const u32 dup[] = {3, 3}, zero[] = {0}, beyond[] = {9};
    struct {
        const char* what;
        u32 last_page;
        const u32* bad;
        u32 nr_bad;
        bool swap_bytes;
        const char* message;
    } cases[] = {
        {"empty", 0, nullptr, 0, false, "Empty swap-file"},
        {"duplicate bad page", 8, dup, 2, false, "Duplicated bad slot offset 3"},
        {"bad page 0", 8, zero, 1, false, "Bad slot offset is out of border: 0 (last_page: 8)"},
        {"bad page past the end", 8, beyond, 1, false, "Bad slot offset is out of border: 9 (last_page: 8)"},
        {"byte-swapped, 638 bad pages", 8, nullptr, 638, true, nullptr},
    };
    for (auto& c : cases) {
        ktest_swap_header(h, c.last_page, c.bad, c.bad ? c.nr_bad : 0);
        // Cases without a list still need a count in the header, so it is written by hand. This
        // gives a header that claims bad pages without listing them.
        if (!c.bad) put_unaligned_be32(c.nr_bad, h + 1032);
        if (c.swap_bytes)
            for (unsigned o = 1024; o < 1036; o += 4) put_unaligned_be32(__builtin_bswap32(get_unaligned_be32(h + o)), h + o);
        int result = 0;
        bool said = ktest_logs(c.message ? c.message : "", [&] {
            // The area lives inside the lambda so that messages from switching it on are captured.
            // The result is copied out before the area is destroyed.
            ktest_swap_area a(8, -1, h);
            result = a.result;
        });
        KT_CHECK_EQ(result, -EINVAL);
        // The checks in this loop share their source lines, so the diagnostic names the case that
        // failed.
        if (result != -EINVAL) ktest_diag("%s: %d", c.what, result);
        if (c.message) KT_CHECK(said);
    }
    // The same header byte-swapped with a sound count is taken.
    ktest_swap_header(h, 8);
    // Reverses the bytes of the three words at 1024, 1028 and 1032; the count is the last of them.
    for (unsigned o = 1024; o < 1036; o += 4) put_unaligned_be32(__builtin_bswap32(get_unaligned_be32(h + o)), h + o);
    ktest_swap_area a(8, -1, h);
    KT_CHECK_EQ(a.result, 0);
    KT_CHECK_EQ(swap_space_total(), 8ul);
}

KTEST(swap_area, bad_pages_never_handed_out_and_full_area_comes_back) {
    static u8 h[PAGE_SIZE];
    const u32 bad[] = {2, 5, 6};
    ktest_swap_header(h, 8, bad, 3);
    ktest_swap_area a(8, -1, h);
    KT_ASSERT(a.type >= 0);
    // Pages 1 to 8 less the bad pages 2, 5 and 6 leave five slots: 1, 3, 4, 7 and 8. Page 0 is not
    // counted.
    KT_CHECK_EQ(swap_space_total(), 5ul);
    folio* got[6] = {};
    unsigned n = 0;
    bool clean = true;
    for (; n < 6; n++) {
        got[n] = new_folio();
        KT_ASSERT(got[n]);
        // The sixth allocation is expected to fail here, leaving n at 5 and got[5] as a locked
        // folio without a slot. It is used again below once a slot is free.
        if (swap_alloc_for_folio(got[n])) break;
        unsigned long off = swp_offset(got[n]->page_.private_);
        clean &= off != 0 && off != 2 && off != 5 && off != 6 && off <= 8;
    }
    KT_CHECK(clean);
    KT_CHECK_EQ(n, 5u);
    KT_CHECK_EQ(swap_space_free(), 0ul);
    // Full: off the available list until a slot is freed.
    KT_CHECK(list_empty(&swap_areas[a.type]->avail_node));
    drop_folio(got[0]);
    KT_CHECK(!list_empty(&swap_areas[a.type]->avail_node));
    // The area has one free slot, the one got[0] gave back, so this succeeds only if the area can
    // be found again.
    KT_CHECK_EQ(swap_alloc_for_folio(got[5]), 0);
    for (unsigned k = 1; k <= 5; k++) drop_folio(got[k]);
    KT_CHECK_EQ(swap_space_free(), 5ul);
}

KTEST(swap_area, counts_past_fourteen_use_the_extended_table) {
    ktest_swap_area a(8);
    KT_ASSERT(a.type >= 0);
    folio* f = new_folio();
    KT_ASSERT(f && swap_alloc_for_folio(f) == 0);
    unsigned long e = f->page_.private_;
    swap_cluster* c = swap_cluster_of(swap_areas[a.type], swp_offset(e));
    // Relies on the single allocation above not having landed on offset 3.
    KT_CHECK_EQ(swap_entry_dup(swp_entry(a.type, 3)), -ENOENT);  // a free slot
    for (int k = 1; k <= 20; k++) {
        KT_CHECK_EQ(swap_entry_dup(e), 0);
        KT_CHECK_EQ(swap_entry_count(e), k);
        // Counts up to 14 fit without the extra table; the fifteenth reference must create it.
        KT_CHECK_EQ(c->ext != nullptr, k >= 15);
    }
    // Dropping 6 of 20 references gives 14, which fits without the table again, so the table must
    // be gone at that point and not only at zero.
    for (int k = 0; k < 6; k++) swap_entries_release_range(e, 1);
    KT_CHECK_EQ(swap_entry_count(e), 14);
    KT_CHECK(!c->ext);
    for (int k = 0; k < 14; k++) swap_entry_put_for_folio(f, e);
    KT_CHECK_EQ(swap_entry_count(e), 0);
    KT_CHECK(folio_test_flag(f, PG_swapcache));  // held by the cache alone now
    drop_folio(f);
    KT_CHECK_EQ(swap_space_free(), 8ul);
}

namespace {
testdisk* hang_disk;
bool hang_reads(testdisk*, blk_request* rq) { return !op_is_write(rq->cmd_flags); }
}  // namespace

// A read that fails leaves the folio not up to date; the fault on the page
// then gets a bus error, and switching the area off takes the lost page
// as a poisoned entry.
KTEST(swap_area, failed_read_is_a_bus_error) {
    ktest_swap_area a(8);
    KT_ASSERT(a.type >= 0);
    mm_struct* saved = current->mm;
    mm_struct* mm = mm_allocate();
    KT_ASSERT(mm);
    mm_use(mm);
    unsigned long addr = vm_map_user_range(nullptr, 0, PAGE_SIZE, 3, 0x22, 0);
    u32 v = 0x600dcafe;
    // Writing through the user address faults the page in, so the page-table lookup that follows
    // finds a present page.
    KT_ASSERT(copy_to_user(user_ptr_from_addr<void>(addr), &v, 4) == 0);
    folio* f = page_folio(pte_to_normal_page(mm_area_find(mm, addr), addr, *pte_offset_lookup(mm, addr)));
    // This reference keeps the folio alive once its mapping is gone.
    folio_get(f);
    folio_lock(f);
    KT_ASSERT(swap_alloc_for_folio(f) == 0);
    unsigned long e = f->page_.private_;
    folio_unmap_all(f, 0);
    KT_ASSERT(swap_folio_write(f, nullptr) == 0);
    folio_wait_writeback(f);
    folio_lock(f);
    // With the copy out of the swap cache, the later read has to go to the disk, where it can be
    // made to fail.
    swap_cache_remove_folio(f);
    folio_unlock(f);
    folio_put(f);
    hang_disk = a.td;
    a.td->hang = hang_reads;
    folio* r = nullptr;
    KT_CHECK(ktest_logs("Read-error on swap-device (", [&] {
        r = swap_read_into_cache(e, GFP_KERNEL);
        // Waits up to about a second for the hook to catch the read, then completes it with an
        // error. Locking the folio afterwards waits for the read to finish while the log is still
        // being captured.
        for (int w = 0; w < 1000 && !READ_ONCE(a.td->hung); w++) msleep(1);
        testdisk_release_hung(a.td, BLK_STS_IOERR);
        a.td->hang = nullptr;
        if (r) {
            folio_lock(r);
            folio_unlock(r);
        }
    }));
    KT_ASSERT(r);
    folio_lock(r);
    KT_CHECK(!folio_test_uptodate(r));
    folio_unlock(r);
    folio_put(r);
    u32 back = 0;
    // A nonzero return means bytes were left uncopied: the fault could not supply the page.
    KT_CHECK(copy_from_user(&back, user_ptr_from_addr<const void>(addr), 4) != 0);
    mm_use(saved);
    mm_drop_user(mm);
}
