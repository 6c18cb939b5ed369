// Memory that waits for others: the slab pages of a destroy-by-RCU cache
// go back after a grace period, and a memory-pool waiter is woken by the
// free that refills the reserve.
#include <orvex/completion.h>
#include <orvex/ktest.h>
#include <orvex/mempool.h>
#include <orvex/mm.h>
#include <orvex/mm_types.h>
#include <orvex/rcupdate.h>
#include <orvex/slab.h>

#include "../../mm/slab.h"
#include "sched_test_util.h"

// Caches without sheaves: a sheaf flush would wait for RCU by itself.
constexpr slab_flags_t kNoSheaves = SLAB_NO_SHEAVES_RESERVED;

KTEST(deferred_free, rcu_cache_pages_outlive_the_readers) {
    kmem_cache* c = kmem_cache_create("ktest-rcu", 64, 0, SLAB_TYPESAFE_BY_RCU | SLAB_NO_MERGE | kNoSheaves, nullptr);
    KT_ASSERT(c);
    KT_ASSERT(!c->sheaf_capacity);
    void* obj = kmem_cache_alloc(c, GFP_KERNEL);
    KT_ASSERT(obj);
    page* pg = compound_head(virt_to_page(obj));
    ktest_tick::start();
    kmem_cache_free(c, obj);
    cache_flush_cpu_sheaves(c);  // the object back in its slab, which is empty
    rcu_read_lock();  // a lock-free reader may still look at the object
    cache_shrink(c);  // the empty slab leaves the cache; nothing here sleeps
    bool held = page_ref_count(pg) > 0;
    rcu_read_unlock();
    // Destruction sleeps, so it runs outside the reader; its pages are
    // back by the time it returns.
    kmem_cache_destroy(c);
    int left = page_ref_count(pg);
    ktest_tick::stop();
    KT_CHECK(held);
    KT_CHECK_EQ(left, 0);
}

namespace {
struct rcu_freed {
    rcu_head rcu;
    kmem_cache* cache;
};
void free_after_grace(rcu_head* h) {
    rcu_freed* o = container_of(h, rcu_freed, rcu);
    kmem_cache_free(o->cache, o);
}
}  // namespace

// An object handed to an RCU callback is back before the cache counts its
// objects: no warning, and nothing is leaked.
KTEST(deferred_free, destroy_waits_for_callbacks_that_free_into_the_cache) {
    kmem_cache* c = kmem_cache_create("ktest-rcu-cb", sizeof(rcu_freed), 0, SLAB_NO_MERGE | kNoSheaves, nullptr);
    KT_ASSERT(c);
    KT_ASSERT(!c->sheaf_capacity);
    rcu_freed* o = (rcu_freed*)kmem_cache_alloc(c, GFP_KERNEL);
    KT_ASSERT(o);
    o->cache = c;
    ktest_tick::start();
    call_rcu(&o->rcu, free_after_grace);
    bool warned = ktest_logs("Slab cache still has objects", [&] { kmem_cache_destroy(c); });
    rcu_barrier();
    ktest_tick::stop();
    KT_CHECK(!warned);
}

namespace {
bool refuse;
void* flaky_alloc(gfp_t gfp, void*) { return refuse ? nullptr : kmalloc(48, gfp); }
void plain_free(void* e, void*) { kfree(e); }
mempool* pool;
void* got;
completion got_one;
int pool_waiter(void*) {
    got = mempool_alloc(pool, GFP_KERNEL);
    complete(&got_one);
    return 0;
}
}  // namespace

// The waiter sleeps until the free; nothing else (no timeout) wakes it.
KTEST(deferred_free, mempool_free_wakes_the_waiter) {
    refuse = false;
    pool = mempool_create(1, flaky_alloc, plain_free, nullptr);
    KT_ASSERT(pool);
    refuse = true;
    void* e = mempool_alloc(pool, GFP_KERNEL);
    KT_ASSERT(e);
    init_completion(&got_one);
    got = nullptr;
    ktest_thread_start(pool_waiter, nullptr, "pool-wait");
    ktest_yield_until([] { return waitqueue_active(&pool->wait); }, 20);
    KT_CHECK(waitqueue_active(&pool->wait));
    mempool_free(e, pool);
    wait_for_completion(&got_one);
    KT_CHECK(got == e);
    refuse = false;
    mempool_free(got, pool);
    mempool_destroy(pool);
}
