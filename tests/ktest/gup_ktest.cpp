// Getting and pinning user pages: pin counts and statistics, the zero page,
// unsharing before a read-only pin, fork copying a pinned page, long-term
// pins refused where writes must be noticed, and the fault-in routines.
#include <orvex/errno.h>
#include <orvex/fs.h>
#include <orvex/ktest.h>
#include <orvex/mm.h>
#include <orvex/mm_area.h>
#include <orvex/mmzone.h>
#include <orvex/pagemap.h>
#include <orvex/sched.h>
#include <orvex/uaccess.h>

namespace {

struct user_space {
    mm_struct* saved;
    mm_struct* mm;
    user_space() : saved(current->mm), mm(mm_allocate()) { mm_use(mm); }
    ~user_space() {
        mm_use(saved);
        mm_drop_user(mm);
    }
};

unsigned long map(unsigned long len, unsigned long prot, unsigned long flags = 0x22, file* f = nullptr) {
    return vm_map_user_range(f, 0, len, prot, flags, 0);
}
bool put(unsigned long addr, u32 v) { return copy_to_user(user_ptr_from_addr<void>(addr), &v, 4) == 0; }
u32 get(unsigned long addr) {
    u32 v = 0xdeadbeef;
    return copy_from_user(&v, user_ptr_from_addr<const void>(addr), 4) ? 0xfa17fa17 : v;
}
page* page_at(mm_struct* mm, unsigned long addr) {
    pte_t* p = pte_offset_lookup(mm, addr);
    return p && pte_present(*p) ? pfn_to_page(*p >> PAGE_SHIFT) : nullptr;
}
unsigned long pins_acquired() { return global_node_page_state(NR_FOLL_PIN_ACQUIRED); }
unsigned long pins_released() { return global_node_page_state(NR_FOLL_PIN_RELEASED); }

}  // namespace

KTEST(gup, pin_bias_statistics_and_the_zero_page) {
    user_space s;
    unsigned long a = map(2 * PAGE_SIZE, 3);
    KT_CHECK(put(a, 5));
    page* p = page_at(s.mm, a);
    KT_ASSERT(p);
    int before = page_ref_count(p);
    unsigned long acq = pins_acquired(), rel = pins_released();
    page* pages[2];
    KT_CHECK_EQ(user_pages_pin_fast(a, 1, GUP_WRITE, pages), 1);
    KT_CHECK(pages[0] == p);
    KT_CHECK_EQ(page_ref_count(p), before + 1024);
    KT_CHECK(s.mm->flags & (1ul << MMF_HAS_PINNED));
    folio_pin_more(page_folio(p));
    KT_CHECK_EQ(page_ref_count(p), before + 2048);
    user_folio_unpin_refs(page_folio(p), 2);
    KT_CHECK_EQ(page_ref_count(p), before);
    KT_CHECK_EQ(pins_acquired() - acq, 2ul);
    KT_CHECK_EQ(pins_released() - rel, 2ul);
    // A read-only pin of untouched memory finds the zero page, which is
    // never pinned.
    page* zero = pfn_to_page(zero_page_pfn);
    int zero_refs = page_ref_count(zero);
    KT_CHECK_EQ(user_pages_pin_fast(a + PAGE_SIZE, 1, 0, pages), 1);
    KT_CHECK(pages[0] == zero);
    KT_CHECK_EQ(page_ref_count(zero), zero_refs);
    unpin_page_array(pages, 1);
    KT_CHECK_EQ(page_ref_count(zero), zero_refs);
    KT_CHECK_EQ(pins_acquired() - acq, 2ul);
    // Ranges the walk refuses.
    KT_CHECK_EQ(user_pages_get_fast(TASK_SIZE - PAGE_SIZE, 2, 0, pages), -EFAULT);
    KT_CHECK_EQ(user_pages_get_fast(0xfffff000, 2, 0, pages), -EOVERFLOW);
    KT_CHECK_EQ(user_pages_get_fast(a, 1, GUP_PIN, pages), -EINVAL);  // internal flag
}

// A read-only pin of a page shared with a forked child takes a private
// copy first; fork later copies a pinned page instead of sharing it.
KTEST(gup, pins_unshare_and_fork_copies_pinned_pages) {
    user_space parent;
    unsigned long a = map(2 * PAGE_SIZE, 3);
    KT_CHECK(put(a, 1));
    KT_CHECK(put(a + PAGE_SIZE, 2));
    page* shared = page_at(parent.mm, a);
    mm_struct* child = mm_allocate();
    KT_ASSERT(child && mm_copy_areas(child, parent.mm) == 0);
    KT_CHECK(page_at(child, a) == shared);
    page* pages[1];
    KT_CHECK_EQ(user_pages_pin_fast(a, 1, 0, pages), 1);
    KT_CHECK(pages[0] != shared);
    KT_CHECK(pages[0] == page_at(parent.mm, a));
    KT_CHECK_EQ(*(u32*)page_address(pages[0]), 1u);
    unpin_user_page(pages[0]);
    mm_drop_user(child);
    // Now pinned before the fork: the child gets a copy at fork time.
    KT_CHECK_EQ(user_pages_pin_fast(a + PAGE_SIZE, 1, GUP_WRITE, pages), 1);
    child = mm_allocate();
    KT_ASSERT(child && mm_copy_areas(child, parent.mm) == 0);
    page* childs = page_at(child, a + PAGE_SIZE);
    KT_ASSERT(childs);
    KT_CHECK(childs != pages[0]);
    KT_CHECK_EQ(*(u32*)page_address(childs), 2u);
    KT_CHECK(*pte_offset_lookup(parent.mm, a + PAGE_SIZE) & _PAGE_RW);
    // The pin holder's writes stay visible to the parent only.
    *(u32*)page_address(pages[0]) = 3;
    KT_CHECK_EQ(get(a + PAGE_SIZE), 3u);
    KT_CHECK_EQ(*(u32*)page_address(childs), 2u);
    unpin_user_page(pages[0]);
    mm_drop_user(child);
}

namespace {
int kt_writepages(page_cache_mapping*, void*) { return 0; }
const mapping_operations kt_aops = {
    .read_folio = simple_page_read,
    .write_pages = kt_writepages,
    .dirty_folio = filemap_dirty_folio,
    .write_begin = simple_page_write_begin,
    .write_end = simple_page_write_end,
};
}  // namespace

// A long-term writable pin of a file whose writes must be noticed (it
// writes back) is refused; an anonymous one is fine.
KTEST(gup, long_term_pins_and_fault_in) {
    user_space s;
    file* f = filp_open("/kt_gup_file", O_CREAT | O_RDWR, 0644);
    KT_ASSERT(!IS_ERR(f));
    f->mapping->a_ops = &kt_aops;
    static char block[4096];
    s64 pos = 0;
    kernel_write(f, block, sizeof(block), &pos);
    unsigned long fa = map(PAGE_SIZE, 3, 0x1, f);
    KT_ASSERT(fa < TASK_SIZE);
    KT_CHECK(put(fa, 9));
    page* pages[1];
    KT_CHECK_EQ(user_pages_pin_fast(fa, 1, GUP_WRITE | GUP_LONGTERM, pages), -EFAULT);
    KT_CHECK_EQ(user_pages_pin_fast(fa, 1, GUP_WRITE, pages), 1);
    unpin_pages_mark_dirty(pages, 1, true);
    unsigned long a = map(2 * PAGE_SIZE, 3);
    KT_CHECK_EQ(user_pages_pin_fast(a, 1, GUP_WRITE | GUP_LONGTERM, pages), 1);
    unpin_user_page(pages[0]);
    // Fault-in: the bytes from the first page that would not come in.
    KT_CHECK_EQ(vm_unmap_user_range(a + PAGE_SIZE, PAGE_SIZE), 0);
    KT_CHECK_EQ(user_range_prefault_readable((const char*)a + 100, PAGE_SIZE), 100ul);
    KT_CHECK_EQ(user_range_prefault_writable((char*)a, PAGE_SIZE), 0ul);
    KT_CHECK_EQ(user_range_prefault_safe_writable((const char*)a + 8, PAGE_SIZE), 8ul);
    KT_CHECK_EQ(user_range_prefault_readable((const char*)TASK_SIZE - 4, 8), 8ul);
    vm_unmap_user_range(fa, PAGE_SIZE);
    fput(f);
}
