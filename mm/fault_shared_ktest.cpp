// Writes through shared file mappings: the file's mkwrite callback runs
// before an entry becomes writable, again after write-back made it
// read-only, and the page is dirtied either way.
#include <orvex/err.h>
#include <orvex/fs.h>
#include <orvex/ktest.h>
#include <orvex/mm_area.h>
#include <orvex/pagemap.h>
#include <orvex/sched.h>
#include <orvex/uaccess.h>
#include <orvex/writeback.h>

namespace {
int mkwrite_calls;
vm_area_operations counting_ops;

unsigned counting_mkwrite(fault_record* rec) {
    mkwrite_calls++;
    return filemap_page_mkwrite(rec);
}

bool put(unsigned long addr, u32 v) { return copy_to_user(user_ptr_from_addr<void>(addr), &v, 4) == 0; }
u32 get(unsigned long addr) {
    u32 v = 0xdeadbeef;
    return copy_from_user(&v, user_ptr_from_addr<const void>(addr), 4) ? 0xfa17fa17 : v;
}

// What write-back does to a written page: entries read-only, page clean.
void write_back(folio* f) {
    folio_lock(f);
    folio_mkclean(f);
    folio_clear_dirty_for_io(f);
    folio_unlock(f);
}
}  // namespace

KTEST(shared_fault, writes_notify_the_file_and_dirty_the_page) {
    mm_struct* saved = current->mm;
    mm_struct* mm = mm_allocate();
    mm_use(mm);
    file* f = shmem_file_setup("mkwrite", 2 * PAGE_SIZE, 0);
    KT_ASSERT(!IS_ERR(f));
    unsigned long a = vm_map_user_range(f, 0, PAGE_SIZE, 3, 0x01, 0);
    KT_ASSERT(a < TASK_SIZE);
    vm_area_struct* area = mm_area_find(mm, a);
    const vm_area_operations* orig = area->vm_ops;
    counting_ops = *orig;
    counting_ops.page_mkwrite = counting_mkwrite;
    area->vm_ops = &counting_ops;
    mkwrite_calls = 0;
    KT_CHECK(put(a, 1));
    KT_CHECK_EQ(mkwrite_calls, 1);
    pte_t e = *pte_offset_lookup(mm, a);
    KT_CHECK(e & _PAGE_RW);
    folio* fo = page_folio(pte_to_normal_page(area, a, e));
    KT_CHECK(folio_test_dirty(fo));
    write_back(fo);
    KT_CHECK(!(*pte_offset_lookup(mm, a) & _PAGE_RW));
    KT_CHECK(!folio_test_dirty(fo));
    KT_CHECK(put(a, 2));
    KT_CHECK_EQ(mkwrite_calls, 2);
    KT_CHECK(*pte_offset_lookup(mm, a) & _PAGE_RW);
    KT_CHECK(folio_test_dirty(fo));
    // Without the callback the page is dirtied all the same.
    area->vm_ops = orig;
    write_back(fo);
    KT_CHECK(put(a, 3));
    KT_CHECK_EQ(mkwrite_calls, 2);
    KT_CHECK(folio_test_dirty(fo));
    KT_CHECK_EQ(get(a), 3u);
    mm_use(saved);
    mm_drop_user(mm);
    fput(f);
}
