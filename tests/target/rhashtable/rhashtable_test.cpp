// Resizable hash tables: sizing rules, growth and shrinking through the
// deferred worker, limits, duplicates, the list form, nested tables, the
// walker across a rehash, and a random stream checked against a model.
#include <orvex/errno.h>
#include <orvex/rhashtable.h>

#define KERNEL_SHIMS_IMPL
#include "../kernel_shims.h"

// Deferred work runs when the test says so: interrupt work first, then the
// work items it queued.
namespace {
irq_work* pending_irq_work[8];
int n_irq_work;
work_item* pending_work[8];
int n_work;
bool fail_big_atomic;  // flat tables of more than a page fail without sleeping

// Interrupt work goes first because its handler may queue work items, which the second loop then
// runs in the same round. Interrupt work queued by a work item waits for the next round. The
// newest entry runs first.
void run_deferred() {
    for (int round = 0; round < 8 && (n_irq_work || n_work); ++round) {
        while (n_irq_work) {
            irq_work* w = pending_irq_work[--n_irq_work];
            // Cleared before the call, so that the handler can queue the same entry again;
            // irq_work_queue would refuse it while the flag is set. The data word of a work item
            // is cleared early for the same reason.
            w->flags = 0;
            w->func(w);
        }
        while (n_work) {
            work_item* w = pending_work[--n_work];
            w->data = 0;
            w->func(w);
        }
        shim::grace_period();
    }
}
}  // namespace

// The pending flag lets an entry in once, so repeated requests before run_deferred take a single
// slot and cause a single call.
extern "C" bool irq_work_queue(irq_work* w) {
    if (w->flags & WORK_PENDING) return false;
    w->flags |= WORK_PENDING;
    pending_irq_work[n_irq_work++] = w;
    return true;
}
extern "C" void irq_work_wait_idle(irq_work*) {}
workqueue_struct* system_wq;
bool queue_work_on(int, workqueue_struct*, work_item* w) {
    if (w->data & 1) return false;
    w->data |= 1;
    pending_work[n_work++] = w;
    return true;
}
// The last entry fills the gap, so the order is not kept. The moved entry is not compared, which
// loses nothing because queue_work_on holds an item at most once.
bool cancel_work_sync(work_item* w) {
    for (int i = 0; i < n_work; ++i)
        if (pending_work[i] == w) pending_work[i] = pending_work[--n_work];
    return true;
}
// The locks can be empty: deferred work runs only inside run_deferred, called by the test itself,
// so nothing competes for them.
void mutex_init_generic(mutex*) {}
void mutex_lock(mutex*) {}
void mutex_unlock(mutex*) {}
// With the flag set, a request above 4096 bytes fails unless it may reclaim directly. Small
// requests and those that may sleep still succeed, which is what pushes a growing table to the
// nested form.
void* __kvmalloc_node_noprof(size_t size, unsigned long, gfp_t gfp, int) {
    if (fail_big_atomic && size > 4096 && !(gfp & __GFP_DIRECT_RECLAIM)) return nullptr;
    return __kmalloc_noprof(size, gfp);
}
void kvfree(const void* p) { kfree(p); }

namespace {

struct item {
    u32 key;
    rhash_head node;
    u32 value;
};

// No sizes are given, so the table uses its defaults, and shrinking is on. Tests that need a hint
// or a limit change a copy.
const rhashtable_config params = {
    .key_len = sizeof(u32),
    .key_offset = offsetof(item, key),
    .head_offset = offsetof(item, node),
    .automatic_shrinking = true,
};

item* make(u32 key) {
    item* it = (item*)kzalloc(sizeof(item), GFP_KERNEL);
    it->key = key;
    it->value = key * 3;
    return it;
}

// Passed to rhashtable_free_and_destroy, which hands it every object still in the table; the count
// then shows that none was lost.
void free_item(void* ptr, void* count) {
    ++*(int*)count;
    kfree(ptr);
}

// Resetting the counts drops work left queued by an earlier test, whose table lived on that test's
// stack and is gone.
void setup() {
    shim::install_task();
    shim::grace_period();
    n_irq_work = n_work = 0;
    fail_big_atomic = false;
}

}  // namespace

TEST(rhashtable, sizes_and_limits) {
    setup();
    rhashtable ht;
    rhashtable_config p = params;
    CHECK_EQ(rhashtable_init(&ht, &p), 0);
    CHECK_EQ(ht.tbl->size, 64u);
    rhashtable_destroy(&ht);
    p.nelem_hint = 100;
    CHECK_EQ(rhashtable_init(&ht, &p), 0);
    // The hint is raised by a third and rounded up to a power of two: 100 * 4 / 3 = 133 gives 256
    // buckets.
    CHECK_EQ(ht.tbl->size, 256u);
    rhashtable_destroy(&ht);
    p.nelem_hint = 0;
    p.max_size = 1000;
    CHECK_EQ(rhashtable_init(&ht, &p), 0);
    // The limit is rounded down to a power of two, 1000 to 512, and the table takes at most twice
    // as many objects, 1024.
    CHECK_EQ(ht.p.max_size, 512u);
    CHECK_EQ(ht.max_elems, 1024u);
    int r = 0;
    for (u32 k = 0; k < 1024 && !r; ++k) {
        r = rhashtable_insert_fast(&ht, &make(k)->node, p);
        // Running the worker now and then lets the table grow while it is being filled, up to the
        // 512 buckets checked below.
        if (k % 64 == 0) run_deferred();
    }
    CHECK_EQ(r, 0);
    item* extra = make(5000);
    // With 1024 objects inside, one more is refused. The table did not take the object, so the
    // test frees it, and it is missing from the freed count.
    CHECK_EQ(rhashtable_insert_fast(&ht, &extra->node, p), -E2BIG);
    kfree(extra);
    run_deferred();
    CHECK_EQ(ht.tbl->size, 512u);
    int freed = 0;
    rhashtable_free_and_destroy(&ht, free_item, &freed);
    CHECK_EQ(freed, 1024);
    // Neither a key length nor an object hash: refused.
    rhashtable_config bad = {};
    CHECK_EQ(rhashtable_init(&ht, &bad), -EINVAL);
}

TEST(rhashtable, grows_and_shrinks_in_the_worker) {
    setup();
    rhashtable ht;
    CHECK_EQ(rhashtable_init(&ht, &params), 0);
    item* items[200];
    for (u32 k = 0; k < 48; ++k) CHECK_EQ(rhashtable_insert_fast(&ht, &(items[k] = make(k))->node, params), 0);
    // Growth starts above 75% of the buckets: 64 * 3 / 4 = 48, so 48 objects queue nothing and the
    // 49th does.
    CHECK_EQ(n_irq_work, 0);
    CHECK_EQ(rhashtable_insert_fast(&ht, &(items[48] = make(48))->node, params), 0);  // 49 > 48
    CHECK_EQ(n_irq_work, 1);
    run_deferred();
    CHECK_EQ(ht.tbl->size, 128u);
    for (u32 k = 0; k < 49; ++k) CHECK(rhashtable_lookup_fast(&ht, &k, params) == items[k]);
    // Down to 37 of 128 (below 38): a 64-bucket table.
    for (u32 k = 37; k < 49; ++k) CHECK_EQ(rhashtable_remove_fast(&ht, &items[k]->node, params), 0);
    run_deferred();
    // 37 objects give 37 * 3 / 2 = 55, rounded up to 64 buckets.
    CHECK_EQ(ht.tbl->size, 64u);
    CHECK_EQ(atomic_read(&ht.nelems), 37);
    for (u32 k = 0; k < 49; ++k) CHECK(rhashtable_lookup_fast(&ht, &k, params) == (k < 37 ? items[k] : nullptr));
    CHECK_EQ(rhashtable_remove_fast(&ht, &items[40]->node, params), -ENOENT);
    // A duplicate key returns the object already there and is not counted.
    item* dup = make(5);
    CHECK(rhashtable_lookup_get_insert_fast(&ht, &dup->node, params) == items[5]);
    CHECK_EQ(rhashtable_insert_fast(&ht, &dup->node, params), -EEXIST);
    CHECK_EQ(atomic_read(&ht.nelems), 37);
    // Neither call took the duplicate, so it still belongs to the test. The same goes for the
    // twelve removed items freed next.
    kfree(dup);
    for (u32 k = 37; k < 49; ++k) kfree(items[k]);
    int freed = 0;
    rhashtable_free_and_destroy(&ht, free_item, &freed);
    CHECK_EQ(freed, 37);
}

TEST(rhashtable, random_stream_matches_model) {
    setup();
    rhashtable ht;
    CHECK_EQ(rhashtable_init(&ht, &params), 0);
    constexpr u32 kKeys = 3000;
    // Holds the object expected under each key, or null. Comparing pointers also catches a lookup
    // that finds a different object with the right key.
    static item* model[kKeys];
    memset(model, 0, sizeof(model));
    int count = 0, bad = 0, sizes_seen = 0;
    unsigned last_size = ht.tbl->size;
    test_srandom(106);
    for (int round = 0; round < 30000; ++round) {
        u32 k = test_random() % kKeys;
        // Half of the draws insert, a quarter remove and a quarter look up, so about two thirds of
        // the keys, near 2000 objects, end up present. That is far beyond 64 buckets and forces
        // several resizes.
        switch (test_random() % 4) {
        case 0:
        case 1:
            if (!model[k]) {
                item* it = make(k);
                bad += rhashtable_insert_fast(&ht, &it->node, params) != 0;
                model[k] = it;
                ++count;
            }
            break;
        case 2:
            if (model[k]) {
                bad += rhashtable_remove_fast(&ht, &model[k]->node, params) != 0;
                kfree(model[k]);
                model[k] = nullptr;
                --count;
            }
            break;
        default:
            bad += rhashtable_lookup_fast(&ht, &k, params) != model[k];
        }
        // The worker runs in about one round of 50, so many operations happen while a resize is
        // still waiting.
        if (test_random() % 50 == 0) run_deferred();
        if (ht.tbl->size != last_size) ++sizes_seen, last_size = ht.tbl->size;
        bad += atomic_read(&ht.nelems) != count;
    }
    CHECK_EQ(bad, 0);
    CHECK(sizes_seen >= 4);
    run_deferred();
    // A full walk sees every object once.
    rhashtable_iter iter;
    rhashtable_walker_enter(&ht, &iter);
    CHECK_EQ(rhashtable_walker_start(&iter), 0);
    int seen = 0, wrong = 0;
    static bool visited[kKeys];
    memset(visited, 0, sizeof(visited));
    for (void* obj; (obj = rhashtable_walker_next(&iter));) {
        // An error pointer reports a resize met during the walk, not an object; the walk goes on
        // after it.
        if (IS_ERR(obj)) continue;
        item* it = (item*)obj;
        // Counts an object that the model does not hold as well as one that was already visited.
        wrong += model[it->key] != it || visited[it->key];
        visited[it->key] = true;
        ++seen;
    }
    rhashtable_walker_stop(&iter);
    rhashtable_walker_exit(&iter);
    CHECK_EQ(wrong, 0);
    CHECK_EQ(seen, count);
    int freed = 0;
    rhashtable_free_and_destroy(&ht, free_item, &freed);
    CHECK_EQ(freed, count);
}

TEST(rhashtable, walker_restarts_after_rehash) {
    setup();
    rhashtable ht;
    CHECK_EQ(rhashtable_init(&ht, &params), 0);
    for (u32 k = 0; k < 40; ++k) rhashtable_insert_fast(&ht, &make(k)->node, params);
    rhashtable_iter iter;
    rhashtable_walker_enter(&ht, &iter);
    CHECK_EQ(rhashtable_walker_start(&iter), 0);
    // Ten of the 40 objects are read before the pause, so the walker has a position to lose.
    for (int i = 0; i < 10; ++i) CHECK(rhashtable_walker_next(&iter) != nullptr);
    rhashtable_walker_stop(&iter);
    for (u32 k = 40; k < 60; ++k) rhashtable_insert_fast(&ht, &make(k)->node, params);
    run_deferred();  // rehash into 128 buckets
    CHECK_EQ(ht.tbl->size, 128u);
    // The bucket order has changed, so the walker starts again from slot 0 and says so with
    // -EAGAIN. It is running all the same: the loop below uses it, and it is stopped afterwards.
    CHECK_EQ(rhashtable_walker_start(&iter), -EAGAIN);
    CHECK_EQ(iter.slot, 0u);
    int seen = 0;
    for (void* obj; (obj = rhashtable_walker_next(&iter));) seen += !IS_ERR(obj);
    // All 60 are seen after the restart, among them the ten read before the pause.
    CHECK_EQ(seen, 60);
    rhashtable_walker_stop(&iter);
    rhashtable_walker_exit(&iter);
    int freed = 0;
    rhashtable_free_and_destroy(&ht, free_item, &freed);
    CHECK_EQ(freed, 60);
}

namespace {
struct litem {
    u32 key;
    rhlist_head node;
};
const rhashtable_config lparams = {
    .key_len = sizeof(u32), .key_offset = offsetof(litem, key), .head_offset = offsetof(litem, node),
};
}  // namespace

TEST(rhashtable, list_form_keeps_several_objects_per_key) {
    setup();
    rhltable hlt;
    CHECK_EQ(rhltable_init(&hlt, &lparams), 0);
    static litem objs[6];
    for (int i = 0; i < 6; ++i) {
        // The first four objects share key 7; the last two have keys 4 and 5.
        objs[i].key = i < 4 ? 7 : (u32)i;
        CHECK_EQ(rhltable_insert(&hlt, &objs[i].node, lparams), 0);
    }
    u32 key = 7;
    auto count_key = [&]() {
        int n = 0;
        // The read lock has to cover the walk as well as the lookup, as the list may be followed
        // only inside it.
        rcu_read_lock();
        for (rhlist_head* l = rhltable_lookup(&hlt, &key, lparams); l; l = l->next) ++n;
        rcu_read_unlock();
        return n;
    };
    CHECK_EQ(count_key(), 4);
    CHECK_EQ(rhltable_remove(&hlt, &objs[1].node, lparams), 0);  // inside the list
    CHECK_EQ(count_key(), 3);
    CHECK_EQ(rhltable_remove(&hlt, &objs[3].node, lparams), 0);  // the newest: the list's head
    CHECK_EQ(count_key(), 2);
    CHECK_EQ(rhltable_remove(&hlt, &objs[3].node, lparams), -ENOENT);
    // The element count goes by keys, not objects: the two objects left under key 7 count once.
    CHECK_EQ(atomic_read(&hlt.ht.nelems), 3);  // keys 7, 4 and 5
    CHECK_EQ(rhltable_remove(&hlt, &objs[0].node, lparams), 0);
    CHECK_EQ(rhltable_remove(&hlt, &objs[2].node, lparams), 0);
    CHECK_EQ(count_key(), 0);
    // The count falls only when the last object of key 7 has gone, leaving keys 4 and 5.
    CHECK_EQ(atomic_read(&hlt.ht.nelems), 2);
    // The objects are static, so the table is taken down without a callback to free them.
    rhltable_destroy(&hlt);
}

TEST(rhashtable, nested_tables_without_sleeping) {
    setup();
    rhashtable ht;
    rhashtable_config p = params;
    // 1536 * 4 / 3 is exactly 2048, so no rounding is needed.
    p.nelem_hint = 1536;  // 2048 buckets
    CHECK_EQ(rhashtable_init(&ht, &p), 0);
    CHECK_EQ(ht.tbl->size, 2048u);
    // Growing past 75% attaches a table at once; flat tables of more than a
    // page cannot be had without sleeping, so it is nested.
    fail_big_atomic = true;
    int r = 0;
    // run_deferred is not called during the filling, so the new table stays attached as future_tbl
    // and can be looked at.
    for (u32 k = 0; k < 2100 && !r; ++k) r = rhashtable_insert_fast(&ht, &make(k)->node, p);
    CHECK_EQ(r, 0);
    bucket_table* future = ht.tbl->future_tbl;
    CHECK(future != nullptr);
    if (future) {
        CHECK_EQ(future->size, 4096u);
        CHECK_EQ(future->nest, 2u);
    }
    bool all = true;
    // While both tables exist an object may lie in either, so lookups have to search both.
    for (u32 k = 0; k < 2100; ++k) all &= rhashtable_lookup_fast(&ht, &k, p) != nullptr;
    CHECK(all);
    // The worker replaces the nested table by a flat one.
    fail_big_atomic = false;
    run_deferred();
    // A nest of 0 marks a flat table. The lookups are then repeated to show that no object was
    // lost in the move.
    CHECK_EQ(ht.tbl->nest, 0u);
    for (u32 k = 0; k < 2100; ++k) all &= rhashtable_lookup_fast(&ht, &k, p) != nullptr;
    CHECK(all);
    int freed = 0;
    rhashtable_free_and_destroy(&ht, free_item, &freed);
    CHECK_EQ(freed, 2100);
}
