// zsmalloc pages moved by the migration of memory: objects (also those
// that straddle into the moved page) read back from their new place, a
// reader keeps its zspage where it is, a page freed while isolated just
// goes; and empty zspages whose pages are busy are freed by the work.
#include <orvex/err.h>
#include <orvex/ktest.h>
#include <orvex/migrate.h>
#include <orvex/mmzone.h>
#include <orvex/pagemap.h>
#include <orvex/string.h>
#include <orvex/workqueue.h>
#include <orvex/zsmalloc.h>

namespace {

migration_target_control any_node = {-1, nullptr, GFP_KERNEL, MR_COMPACTION};

// The page where an object starts, from its handle.
page* object_page(unsigned long h) { return pfn_to_page(*(u32*)h >> 12); }

// Isolates p and migrates it: the pages moved (0 or 1).
unsigned migrate_one_page(page* p) {
    if (!isolate_movable_ops_page(p, 0)) return 0;
    LIST_HEAD(list);
    list_add(&p->lru, &list);
    unsigned ok = 0;
    int rc = migrate_pages(&list, alloc_migration_target, nullptr, (unsigned long)&any_node, MIGRATE_SYNC,
                           MR_COMPACTION, &ok);
    if (rc) putback_movable_pages(&list);
    return ok;
}

void fill(u8* buf, unsigned len, unsigned k) {
    for (unsigned i = 0; i < len; i++) buf[i] = (u8)(k * 37 + i);
}

}  // namespace

KTEST(zsmalloc_migrate, objects_follow_their_page) {
    zs_pool_record* pool = zs_create_pool("kt-zsm");
    KT_ASSERT(pool);
    // 1500-byte objects: several straddle page boundaries of their zspage.
    constexpr unsigned kLen = 1500, kCount = 19;
    unsigned long h[kCount];
    static u8 data[kLen], local[kLen];
    for (unsigned k = 0; k < kCount; k++) {
        h[k] = zs_malloc(pool, kLen, GFP_KERNEL, 0);
        KT_ASSERT(!IS_ERR_VALUE(h[k]));
        fill(data, kLen, k);
        zs_obj_write(pool, h[k], data, kLen);
    }
    // Move the page where the third object starts (the second straddles
    // into it) and the page of the last.
    page* moved[] = {object_page(h[2]), object_page(h[kCount - 1])};
    for (page* p : moved) KT_CHECK_EQ(migrate_one_page(p), 1u);
    KT_CHECK(object_page(h[2]) != moved[0]);
    KT_CHECK(object_page(h[kCount - 1]) != moved[1]);
    for (unsigned k = 0; k < kCount; k++) {
        fill(data, kLen, k);
        u8* p = (u8*)zs_obj_read_begin(pool, h[k], kLen, local);
        KT_CHECK(!memcmp(p, data, kLen));
        zs_obj_read_end(pool, h[k], p);
    }
    // A huge object's page moves with its handle.
    static u8 big[4096];
    fill(big, sizeof big, 99);
    unsigned long hh = zs_malloc(pool, sizeof big, GFP_KERNEL, 0);
    KT_ASSERT(!IS_ERR_VALUE(hh));
    zs_obj_write(pool, hh, big, sizeof big);
    page* old = object_page(hh);
    KT_CHECK_EQ(migrate_one_page(old), 1u);
    KT_CHECK(object_page(hh) != old);
    u8* p = (u8*)zs_obj_read_begin(pool, hh, sizeof big, local);
    KT_CHECK(!memcmp(p, big, sizeof big));
    zs_obj_read_end(pool, hh, p);
    zs_free(pool, hh);
    for (unsigned k = 0; k < kCount; k++) zs_free(pool, h[k]);
    KT_CHECK_EQ(zs_get_total_pages(pool), 0ul);
    zs_destroy_pool(pool);
}

KTEST(zsmalloc_migrate, readers_hold_and_freed_pages_go) {
    zs_pool_record* pool = zs_create_pool("kt-zsm2");
    KT_ASSERT(pool);
    static u8 data[200];
    fill(data, sizeof data, 5);
    unsigned long h = zs_malloc(pool, sizeof data, GFP_KERNEL, 0);
    KT_ASSERT(!IS_ERR_VALUE(h));
    zs_obj_write(pool, h, data, sizeof data);
    page* pg = object_page(h);
    void* r = zs_obj_read_begin(pool, h, sizeof data, nullptr);
    KT_CHECK_EQ(migrate_one_page(pg), 0u);  // the reader keeps it
    KT_CHECK(object_page(h) == pg);
    zs_obj_read_end(pool, h, r);
    KT_CHECK_EQ(migrate_one_page(pg), 1u);
    // A page isolated, then freed by the pool, leaves with the migration.
    pg = object_page(h);
    KT_ASSERT(isolate_movable_ops_page(pg, 0));
    zs_free(pool, h);
    KT_CHECK_EQ(zs_get_total_pages(pool), 0ul);
    KT_CHECK_EQ(page_ref_count(pg), 1);  // the isolation's
    LIST_HEAD(list);
    list_add(&pg->lru, &list);
    unsigned ok = 0;
    KT_CHECK_EQ(migrate_pages(&list, alloc_migration_target, nullptr, (unsigned long)&any_node, MIGRATE_SYNC,
                              MR_COMPACTION, &ok),
                0);
    KT_CHECK(list_empty(&list));
    zs_destroy_pool(pool);
}

KTEST(zsmalloc_migrate, busy_empty_zspages_are_freed_later) {
    zs_pool_record* pool = zs_create_pool("kt-zsm3");
    KT_ASSERT(pool);
    unsigned long h = zs_malloc(pool, 1000, GFP_KERNEL, 0);
    KT_ASSERT(!IS_ERR_VALUE(h));
    folio* f = page_folio(object_page(h));
    folio_lock(f);  // as a migration looking at the page would
    zs_free(pool, h);
    KT_CHECK_EQ(zs_get_total_pages(pool), (unsigned long)zs_pages_per_zspage_of(pool, 1000));
    folio_unlock(f);
    flush_work(&pool->free_work);
    KT_CHECK_EQ(zs_get_total_pages(pool), 0ul);
    zs_destroy_pool(pool);
}
