// Page migration of page-cache and anonymous folios: data, slot, flags,
// mappings and counters move; a folio someone else holds stays;
// movable-operation slots.
#include <orvex/errno.h>
#include <orvex/fs.h>
#include <orvex/ktest.h>
#include <orvex/mm_area.h>
#include <orvex/migrate.h>
#include <orvex/mmzone.h>
#include <orvex/pagemap.h>
#include <orvex/string.h>
#include <orvex/uaccess.h>

#include "../tests/ktest/user_program.h"

namespace {
file* filled_file(const char* name, char seed) {
    file* f = filp_open(name, O_CREAT | O_RDWR | O_TRUNC, 0644);
    if (IS_ERR(f)) return nullptr;
    static char buf[PAGE_SIZE];
    for (unsigned i = 0; i < PAGE_SIZE; i++) buf[i] = (char)(seed + i * 13);
    s64 pos = 0;
    if (kernel_write(f, buf, PAGE_SIZE, &pos) != (ssize_t)PAGE_SIZE) {
        fput(f);
        return nullptr;
    }
    return f;
}

// The file's first folio, isolated for migration (the lookup's reference
// dropped unless asked to keep it).
folio* isolated_first_folio(file* f, bool keep_lookup_ref) {
    lru_flush_local_batches();
    folio* fo = filemap_get_folio(f->mapping, 0);
    if (IS_ERR_OR_NULL(fo)) return nullptr;
    if (!folio_isolate_lru(fo)) {
        folio_put(fo);
        return nullptr;
    }
    if (!keep_lookup_ref) folio_put(fo);
    return fo;
}

migration_target_control any_target = {-1, nullptr, GFP_KERNEL, MR_SYSCALL};

// Migrates one isolated folio synchronously: the number of folios moved,
// or -1 when the call failed or left the folio on its list.
int migrate_isolated(folio* f) {
    LIST_HEAD(list);
    list_add(&f->page_.lru, &list);
    unsigned ok = 0;
    int rc = migrate_pages(&list, alloc_migration_target, nullptr, (unsigned long)&any_target, MIGRATE_SYNC,
                           MR_SYSCALL, &ok);
    return rc || !list_empty(&list) ? -1 : (int)ok;
}
}  // namespace

KTEST(migrate, page_cache_folio_moves_with_its_state) {
    file* f = filled_file("/kt_migrate", 'a');
    KT_ASSERT(f != nullptr);
    folio* old = isolated_first_folio(f, false);
    KT_ASSERT(old != nullptr);
    bool was_dirty = folio_test_dirty(old), was_uptodate = folio_test_uptodate(old);
    char want[64];
    memcpy(want, folio_address(old), sizeof(want));
    unsigned long isolated = global_node_page_state(NR_ISOLATED_FILE);
    unsigned long moved_before = vm_events[PGMIGRATE_SUCCESS];
    KT_CHECK_EQ(migrate_isolated(old), 1);
    KT_CHECK_EQ(vm_events[PGMIGRATE_SUCCESS] - moved_before, 1ul);
    KT_CHECK_EQ(global_node_page_state(NR_ISOLATED_FILE), isolated - 1);

    lru_flush_local_batches();
    folio* now = filemap_get_folio(f->mapping, 0);
    KT_ASSERT(!IS_ERR_OR_NULL(now));
    KT_CHECK(now != old);
    KT_CHECK_EQ(memcmp(folio_address(now), want, sizeof(want)), 0);
    KT_CHECK_EQ(folio_test_dirty(now), was_dirty);
    KT_CHECK_EQ(folio_test_uptodate(now), was_uptodate);
    KT_CHECK(folio_mapping(now) == f->mapping);
    // The cache's reference and ours; the new folio is on the LRU.
    KT_CHECK_EQ(folio_ref_count(now), 2);
    KT_CHECK(folio_test_lru(now));
    folio_put(now);
    char back[64];
    s64 pos = 0;
    KT_CHECK_EQ(kernel_read(f, back, sizeof(back), &pos), (ssize_t)sizeof(back));
    KT_CHECK_EQ(memcmp(back, want, sizeof(back)), 0);
    vfs_truncate(&f->path, 0);
    fput(f);
}

// An anonymous page moves under its only mapping: the entry names the new
// page, writable as before, which carries the data, its anonymous identity
// and its place on the LRU lists.
KTEST(migrate, anonymous_page_moves_under_its_mapping) {
    ktest_user::own_address_space space;
    mm_struct* mm = space.mm();
    KT_ASSERT(mm);
    unsigned long a = vm_map_user_range(nullptr, 0, PAGE_SIZE, 3, 0x22, 0);
    u32 v = 0x600df00d;
    KT_ASSERT(copy_to_user(user_ptr_from_addr<void>(a), &v, 4) == 0);
    lru_flush_local_batches();
    pte_t* ptep = pte_offset_lookup(mm, a);
    folio* old = page_folio(pfn_to_page(*ptep >> PAGE_SHIFT));
    KT_CHECK(folio_test_anon(old) && folio_test_lru(old));
    KT_ASSERT(folio_isolate_lru(old));
    KT_CHECK_EQ(migrate_isolated(old), 1);
    KT_ASSERT(pte_present(*ptep));
    KT_CHECK(*ptep & _PAGE_RW);
    folio* now = page_folio(pfn_to_page(*ptep >> PAGE_SHIFT));
    KT_CHECK(now != old);
    KT_CHECK(folio_test_anon(now) && folio_test_swapbacked(now));
    KT_CHECK_EQ(folio_mapcount(now), 1);
    lru_flush_local_batches();
    KT_CHECK(folio_test_lru(now));
    u32 back = 0;
    KT_CHECK(copy_from_user(&back, user_ptr_from_addr<const void>(a), 4) == 0);
    KT_CHECK_EQ(back, v);
}

KTEST(migrate, held_folio_is_retried_then_returned) {
    file* f = filled_file("/kt_migrate_held", 'q');
    KT_ASSERT(f != nullptr);
    static const int modes[] = {MIGRATE_ASYNC, MIGRATE_SYNC_LIGHT};
    for (int mode : modes) {
        folio* held = isolated_first_folio(f, true);  // our lookup reference stays
        KT_ASSERT(held != nullptr);
        LIST_HEAD(list);
        list_add(&held->page_.lru, &list);
        unsigned long failed_before = vm_events[PGMIGRATE_FAIL];
        unsigned ok = 7;
        KT_CHECK_EQ(migrate_pages(&list, alloc_migration_target, nullptr, (unsigned long)&any_target, mode,
                                  MR_SYSCALL, &ok),
                    1);
        KT_CHECK_EQ(ok, 0u);
        KT_CHECK(!list_empty(&list) && list.next == &held->page_.lru);
        KT_CHECK_EQ(vm_events[PGMIGRATE_FAIL] - failed_before, 1ul);
        putback_movable_pages(&list);
        KT_CHECK(filemap_get_folio(f->mapping, 0) == held);
        folio_put(held);
        folio_put(held);
    }
    vfs_truncate(&f->path, 0);
    fput(f);
}

KTEST(migrate, movable_operation_slots) {
    static const movable_operations ops = {};
    KT_CHECK_EQ(movable_operations_register(&ops, 0xf5), -EINVAL);
    // zsmalloc holds the 0xf6 slot from its first pool on.
    KT_CHECK_EQ(movable_operations_register(&ops, 0xf1), 0);
    KT_CHECK_EQ(movable_operations_register(&ops, 0xf1), -EBUSY);
    KT_CHECK_EQ(movable_operations_register(nullptr, 0xf1), 0);
    KT_CHECK_EQ(movable_operations_register(&ops, 0xf1), 0);
    KT_CHECK_EQ(movable_operations_register(nullptr, 0xf1), 0);
}
