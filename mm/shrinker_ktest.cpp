// Shrinkers: the share each pass asks for, the work carried over, a stop
// answer, and registration of records not made by shrinker_alloc.
#include <orvex/ktest.h>
#include <orvex/shrinker.h>

namespace {
struct toy_cache {
    unsigned objects;
    unsigned scans;
    unsigned long freed;
    bool stop;
};
unsigned toy_count(shrinker* s, shrink_control*) { return ((toy_cache*)s->private_data)->objects; }
unsigned toy_scan(shrinker* s, shrink_control* sc) {
    toy_cache* c = (toy_cache*)s->private_data;
    c->scans++;
    if (c->stop) return SHRINK_STOP;
    c->freed += sc->nr_to_scan;
    return sc->nr_to_scan;  // counts as freed, the cache keeps its size
}
}  // namespace

KTEST(shrinker, share_deferred_work_and_stop) {
    // Other registered shrinkers run too: judge by what the toy saw.
    toy_cache c{100, 0, 0, false};
    shrinker* s = shrinker_alloc(0, "ktest-toy");
    KT_ASSERT(s);
    KT_CHECK_EQ(s->seeks, DEFAULT_SEEKS);
    s->count_objects = toy_count;
    s->scan_objects = toy_scan;
    s->private_data = &c;
    shrinker_register(s);
    // Priority 12: nothing asked of 100 objects, nothing carried over.
    shrinker_run_all(GFP_KERNEL, 0, 12);
    KT_CHECK_EQ(c.scans, 0u);
    KT_CHECK_EQ(s->nr_deferred[0], 0);
    // Priority 0: 200 asked, one batch of 128 scanned, 72 carried over.
    shrinker_run_all(GFP_KERNEL, 0, 0);
    KT_CHECK_EQ(c.scans, 1u);
    KT_CHECK_EQ(c.freed, 128ul);
    KT_CHECK_EQ(s->nr_deferred[0], 72);
    // A stop answer ends the turn; the work stays deferred.
    c.stop = true;
    shrinker_run_all(GFP_KERNEL, 0, 0);
    KT_CHECK_EQ(c.freed, 128ul);
    KT_CHECK(s->nr_deferred[0] > 0);
    unsigned scans = c.scans;
    shrinker_free(s);
    shrinker_run_all(GFP_KERNEL, 0, 0);
    KT_CHECK_EQ(c.scans, scans);
}

KTEST(shrinker, static_record_refused) {
    static shrinker plain{};
    toy_cache c{10, 0, 0, false};
    plain.count_objects = toy_count;
    plain.scan_objects = toy_scan;
    plain.private_data = &c;
    ktest_log_text seen[] = {ktest_log_record("Must use shrinker_alloc() to dynamically allocate the shrinker")};
    ktest_log_watch(seen, 1);
    shrinker_register(&plain);
    ktest_log_unwatch();
    KT_CHECK_EQ(seen[0].seen, 1u);
    KT_CHECK(!(plain.flags & SHRINKER_REGISTERED));
    shrinker_run_all(GFP_KERNEL, 0, 0);
    KT_CHECK_EQ(c.scans, 0u);
}
