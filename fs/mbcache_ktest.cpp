// The metadata block cache: duplicates, lookups of reusable entries,
// removal of an entry in use, and the second chance a touched entry gets.
#include <orvex/errno.h>
#include <orvex/ktest.h>
#include <orvex/mbcache.h>
#include <orvex/shrinker.h>

KTEST(mbcache, add_find_remove_and_shrink) {
    mbcache* c = mbcache_create(10);
    KT_ASSERT(c);
    KT_CHECK_EQ(c->c_max_entries, 16384ul);
    KT_CHECK_EQ(mbcache_entry_add(c, GFP_KERNEL, 7, 100, true), 0);
    KT_CHECK_EQ(mbcache_entry_add(c, GFP_KERNEL, 7, 100, true), -EBUSY);
    KT_CHECK_EQ(mbcache_entry_add(c, GFP_KERNEL, 7, 101, false), 0);
    KT_CHECK_EQ(mbcache_entry_add(c, GFP_KERNEL, 7, 102, true), 0);
    // Only reusable entries of the key are found, each once.
    int found = 0;
    for (mbcache_entry* e = mbcache_find_first(c, 7); e; e = mbcache_find_next(c, e)) {
        KT_CHECK(e->e_value == 100 || e->e_value == 102);
        found++;
    }
    KT_CHECK_EQ(found, 2);
    // Removing an entry someone holds hands it back to wait for.
    mbcache_entry* held = mbcache_entry_get(c, 7, 101);
    KT_ASSERT(held);
    mbcache_entry* busy = mbcache_entry_remove(c, 7, 101);
    KT_CHECK(busy == held);
    mbcache_entry_put(c, busy);
    mbcache_entry_put(c, held);
    KT_CHECK(mbcache_entry_remove(c, 7, 101) == nullptr);
    KT_CHECK(mbcache_entry_get(c, 7, 101) == nullptr);
    KT_CHECK_EQ(c->c_entry_count, 2ul);
    // A touched entry survives one pass, the other goes.
    mbcache_entry* t = mbcache_entry_get(c, 7, 100);
    mbcache_entry_touch(c, t);
    mbcache_entry_put(c, t);
    shrink_control sc{};
    sc.gfp_mask = GFP_KERNEL;
    sc.nr_to_scan = 2;
    KT_CHECK_EQ(c->c_shrink->scan_objects(c->c_shrink, &sc), 1u);
    KT_CHECK(mbcache_entry_get(c, 7, 102) == nullptr);
    sc.nr_to_scan = 1;
    KT_CHECK_EQ(c->c_shrink->scan_objects(c->c_shrink, &sc), 1u);
    KT_CHECK_EQ(c->c_entry_count, 0ul);
    mbcache_destroy(c);
}
