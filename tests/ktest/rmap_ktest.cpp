// The reverse map: interval trees of areas by page index, and the walk
// that finds every mapping of a page across a fork hierarchy.
#include <orvex/errno.h>
#include <orvex/ktest.h>
#include <orvex/mm.h>
#include <orvex/mm_area.h>
#include <orvex/pagemap.h>
#include <orvex/sched.h>
#include <orvex/uaccess.h>

namespace {

void span(vm_area_struct* a, unsigned long pgoff, unsigned long pages) {
    *a = vm_area_struct{};
    a->vm_start = 0x10000000 + (pgoff << PAGE_SHIFT);
    a->vm_end = a->vm_start + (pages << PAGE_SHIFT);
    a->vm_pgoff = pgoff;
}

int query(rb_tree_root_cached* root, unsigned long first, unsigned long last, vm_area_struct** out, int max) {
    int n = 0;
    for (vm_area_struct* a = file_itree_first(root, first, last); a && n < max; a = file_itree_next(a, first, last))
        out[n++] = a;
    return n;
}

struct user_space {
    mm_struct* saved;
    mm_struct* mm;
    user_space() : saved(current->mm), mm(mm_allocate()) { mm_use(mm); }
    ~user_space() {
        mm_use(saved);
        mm_drop_user(mm);
    }
};

bool put(unsigned long addr, u32 v) { return copy_to_user(user_ptr_from_addr<void>(addr), &v, 4) == 0; }

page* page_at(mm_struct* mm, unsigned long addr) {
    pte_t* p = pte_offset_lookup(mm, addr);
    return p && pte_present(*p) ? pfn_to_page(*p >> PAGE_SHIFT) : nullptr;
}

struct seen_areas {
    int n;
    mm_struct* mms[8];
    unsigned long addrs[8];
};

bool note_area(folio*, vm_area_struct* a, unsigned long addr, void* arg) {
    seen_areas* s = (seen_areas*)arg;
    if (s->n < 8) {
        s->mms[s->n] = a->vm_mm;
        s->addrs[s->n] = addr;
    }
    s->n++;
    return true;
}

seen_areas walk(page* p) {
    seen_areas s{};
    rmap_walk_ctl rwc{};
    rwc.arg = &s;
    rwc.rmap_one = note_area;
    rmap_visit_folio(page_folio(p), &rwc);
    return s;
}

bool saw(const seen_areas& s, mm_struct* mm) {
    for (int i = 0; i < s.n && i < 8; i++)
        if (s.mms[i] == mm) return true;
    return false;
}

}  // namespace

KTEST(rmap, interval_tree_overlap_queries) {
    static vm_area_struct a[6];
    rb_tree_root_cached root = RB_ROOT_CACHED;
    span(&a[0], 10, 5);   // [10, 14]
    span(&a[1], 20, 10);  // [20, 29]
    span(&a[2], 20, 2);   // [20, 21], same start, inserted later
    span(&a[3], 0, 100);  // [0, 99]
    span(&a[4], 50, 1);   // [50, 50]
    for (int i = 0; i < 5; i++) file_itree_insert(&a[i], &root);
    vm_area_struct* out[8];
    KT_CHECK_EQ(query(&root, 200, 300, out, 8), 0);
    KT_CHECK_EQ(query(&root, 21, 21, out, 8), 3);
    KT_CHECK(out[0] == &a[3] && out[1] == &a[1] && out[2] == &a[2]);
    KT_CHECK_EQ(query(&root, 15, 19, out, 8), 1);
    // Removing the leftmost keeps the quick rejection right.
    file_itree_remove(&a[3], &root);
    KT_CHECK_EQ(query(&root, 0, 9, out, 8), 0);
    KT_CHECK_EQ(query(&root, 0, 10, out, 8), 1);
    KT_CHECK(out[0] == &a[0]);
    // A copy inserted after its original follows it directly.
    span(&a[5], 20, 10);
    file_itree_insert_after(&a[5], &a[1], &root);
    KT_CHECK_EQ(query(&root, 20, 20, out, 8), 3);
    KT_CHECK(out[0] == &a[1] && out[1] == &a[5] && out[2] == &a[2]);
    static const int left[] = {0, 1, 2, 4, 5};
    for (int i : left) file_itree_remove(&a[i], &root);
    KT_CHECK(RB_EMPTY_ROOT(&root.rb_root));
}

// A page written before two generations of fork is found in all three
// address spaces; a page the child copies afterwards is found only there.
KTEST(rmap, walk_finds_every_mapping_across_forks) {
    user_space parent;
    unsigned long a = vm_map_user_range(nullptr, 0, 2 * PAGE_SIZE, 3, 0x22, 0);
    KT_ASSERT(a < TASK_SIZE);
    KT_CHECK(put(a, 1));
    KT_CHECK(put(a + PAGE_SIZE, 2));
    page* shared = page_at(parent.mm, a);
    KT_ASSERT(shared);
    mm_struct* child = mm_allocate();
    KT_ASSERT(child && mm_copy_areas(child, parent.mm) == 0);
    mm_struct* grandchild = mm_allocate();
    KT_ASSERT(grandchild && mm_copy_areas(grandchild, child) == 0);
    KT_CHECK_EQ(page_mapcount(shared), 3);
    KT_CHECK(!test_page_flag(shared, PG_owner_2));
    seen_areas s = walk(shared);
    KT_CHECK_EQ(s.n, 3);
    KT_CHECK(saw(s, parent.mm) && saw(s, child) && saw(s, grandchild));
    for (int i = 0; i < 3; i++) KT_CHECK_EQ(s.addrs[i], a);
    // The child's own copy belongs to the child's anon_vma: the walk
    // never visits the parent (the grandchild, forked from the child, may
    // still be asked).
    mm_use(child);
    KT_CHECK(put(a + PAGE_SIZE, 3));
    page* own = page_at(child, a + PAGE_SIZE);
    KT_ASSERT(own && own != page_at(parent.mm, a + PAGE_SIZE));
    s = walk(own);
    KT_CHECK(saw(s, child) && !saw(s, parent.mm));
    mm_use(parent.mm);
    mm_drop_user(grandchild);
    KT_CHECK_EQ(page_mapcount(shared), 2);
    s = walk(shared);
    KT_CHECK_EQ(s.n, 2);
    mm_drop_user(child);
    s = walk(shared);
    KT_CHECK_EQ(s.n, 1);
    KT_CHECK(saw(s, parent.mm));
}

// A fork takes over an anon_vma of its parent's chain that no area uses
// any more and that has at most one child: after the middle generation
// is gone, the grandchild's fork reuses that one instead of making a new
// anon_vma, and the page is still found in every space that maps it.
KTEST(rmap, fork_reuses_an_unused_anon_vma) {
    user_space parent;
    unsigned long a = vm_map_user_range(nullptr, 0, PAGE_SIZE, 3, 0x22, 0);
    KT_ASSERT(a < TASK_SIZE);
    KT_CHECK(put(a, 1));
    page* shared = page_at(parent.mm, a);
    KT_ASSERT(shared);
    mm_struct* child = mm_allocate();
    KT_ASSERT(child && mm_copy_areas(child, parent.mm) == 0);
    mm_struct* grandchild = mm_allocate();
    KT_ASSERT(grandchild && mm_copy_areas(grandchild, child) == 0);
    anon_vma* middle = mm_area_find(child, a)->anon;
    anon_vma* own = mm_area_find(grandchild, a)->anon;
    KT_CHECK(middle != own && middle != mm_area_find(parent.mm, a)->anon);
    mm_drop_user(child);
    KT_CHECK_EQ(middle->num_active_vmas, 0ul);
    mm_struct* next = mm_allocate();
    KT_ASSERT(next && mm_copy_areas(next, grandchild) == 0);
    vm_area_struct* na = mm_area_find(next, a);
    KT_CHECK(na->anon == middle);
    KT_CHECK_EQ(middle->num_active_vmas, 1ul);
    int links = 0;
    anon_vma_chain* c;
    list_for_each_entry(c, &na->anon_vma_chain, same_vma) links++;
    KT_CHECK_EQ(links, 3);  // the grandchild's three: no link of its own made
    seen_areas s = walk(shared);
    KT_CHECK_EQ(s.n, 3);
    KT_CHECK(saw(s, parent.mm) && saw(s, grandchild) && saw(s, next));
    mm_drop_user(next);
    mm_drop_user(grandchild);
    s = walk(shared);
    KT_CHECK_EQ(s.n, 1);
}

// Unmapping a page everywhere: the referenced test sees the accesses, a
// migration unmap leaves a migration entry in each mapping.
KTEST(rmap, referenced_count_and_migration_entries) {
    page* p;
    {
        user_space parent;
        unsigned long a = vm_map_user_range(nullptr, 0, PAGE_SIZE, 3, 0x22, 0);
        KT_CHECK(put(a, 7));
        p = page_at(parent.mm, a);
        KT_ASSERT(p);
        mm_struct* child = mm_allocate();
        KT_ASSERT(child && mm_copy_areas(child, parent.mm) == 0);
        *pte_offset_lookup(parent.mm, a) |= _PAGE_ACCESSED;
        *pte_offset_lookup(child, a) &= ~(pte_t)_PAGE_ACCESSED;
        unsigned long flags;
        KT_CHECK_EQ(folio_referenced_count(page_folio(p), false, &flags), 1);
        KT_CHECK(flags & VM_READ);
        KT_CHECK_EQ(folio_referenced_count(page_folio(p), false, &flags), 0);  // the bit was cleared
        // The folio stays alive while migration entries point at it.
        folio_get(page_folio(p));
        folio_migrate_unmap(page_folio(p), 0);
        KT_CHECK_EQ(page_mapcount(p), 0);
        mm_struct* both[] = {parent.mm, child};
        for (mm_struct* mm : both) {
            unsigned long word = pte_to_swap_word(*pte_offset_lookup(mm, a));
            KT_CHECK_EQ((int)swap_word_kind(word), (int)SWAP_KIND_MIGRATION_READ);
            KT_CHECK_EQ(swap_word_offset(word), page_to_pfn(p));
        }
        mm_drop_user(child);
    }
    folio_put(page_folio(p));
}
