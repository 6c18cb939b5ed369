// Memory pools with an allocator that fails on demand.
#include "mm_env.h"

#include <orvex/mempool.h>

namespace {

// While this is set, flaky_alloc returns null and a pool can serve only from its reserve. It has
// to be clear while a pool is created or grown, because filling the reserve uses the same
// allocator.
bool refuse;
// frees rises only when an element really goes to kfree; one that returns to a pool's reserve
// leaves it unchanged.
int allocs, frees;
void* flaky_alloc(gfp_t gfp, void*) {
    if (refuse) return nullptr;
    allocs++;
    return kmalloc(48, gfp);
}
void counting_free(void* e, void*) {
    frees++;
    kfree(e);
}

mempool* pool_under_test;
void* returned_element;
// Another task frees an element while the allocator sleeps.
bool waiter_queued, woken;
// Runs as sleep_hook, in place of the other task. It notes whether the sleeper is queued before
// the free, then requires exactly one wakeup and an empty queue afterwards. Clearing
// returned_element makes a further sleep do nothing, so the element is not freed twice.
void give_back() {
    if (returned_element) {
        waiter_queued = waitqueue_active(&pool_under_test->wait);
        unsigned before = mm_wakeups;
        mempool_free(returned_element, pool_under_test);
        woken = mm_wakeups == before + 1 && !waitqueue_active(&pool_under_test->wait);
        returned_element = nullptr;
    }
}

}  // namespace

TEST(mempool, minimum_zero_keeps_one) {
    mm_test_boot();
    refuse = false;
    mempool* p = mempool_create(0, flaky_alloc, counting_free, nullptr);
    // A minimum of 0 is raised to 1, so even this pool can serve one request when the allocator
    // fails.
    CHECK(p && p->curr_nr == 1);
    refuse = true;
    void* e = mempool_alloc(p, GFP_KERNEL);
    CHECK(e != nullptr && p->curr_nr == 0);
    mempool_free(e, p);
    CHECK_EQ(p->curr_nr, 1);
    refuse = false;
    mempool_destroy(p);
}

TEST(mempool, reserve_serves_when_allocator_fails) {
    mm_test_boot();
    refuse = false;
    frees = 0;
    mempool* p = mempool_create(4, flaky_alloc, counting_free, nullptr);
    CHECK(p && p->curr_nr == 4);
    // From here on the four elements put aside at creation are the only supply.
    refuse = true;
    void* got[4];
    for (auto& g : got) g = mempool_alloc(p, GFP_ATOMIC);
    CHECK(got[0] && got[1] && got[2] && got[3]);
    CHECK_EQ(p->curr_nr, 0);
    CHECK(mempool_alloc(p, GFP_ATOMIC) == nullptr);  // empty reserve, no sleeping
    // A sleeping request waits until an element comes back.
    pool_under_test = p;
    returned_element = got[3];
    // The hook must be set before the next request: the reserve is empty and the allocator
    // refuses, so only the hook can supply an element.
    sleep_hook = give_back;
    void* waited = mempool_alloc(p, GFP_NOIO);
    sleep_hook = nullptr;
    CHECK(waited == got[3]);
    // The sleeper was on the pool's queue and the free woke it.
    CHECK(waiter_queued);
    CHECK(woken);
    refuse = false;
    // Frees refill the reserve first, then go to the allocator.
    for (int i = 0; i < 3; i++) mempool_free(got[i], p);
    mempool_free(waited, p);
    // The three elements in got plus the waited one make exactly four, so all of them fit into the
    // reserve and none reaches counting_free.
    CHECK_EQ(p->curr_nr, 4);
    CHECK_EQ(frees, 0);
    // Made with plain kmalloc because counting_free ends in kfree. The reserve is full, so this
    // element is passed straight on.
    void* extra = kmalloc(48, GFP_KERNEL);
    mempool_free(extra, p);
    CHECK_EQ(frees, 1);
    mempool_destroy(p);
    // Destroying the pool frees the four reserved elements on top of the one extra: 4 + 1 = 5.
    CHECK_EQ(frees, 5);
}

TEST(mempool, resize) {
    mm_test_boot();
    refuse = false;
    frees = 0;
    mempool* p = mempool_create(8, flaky_alloc, counting_free, nullptr);
    CHECK_EQ(mempool_resize(p, 2), 0);
    // Shrinking from 8 to 2 frees the surplus at once: 8 - 2 = 6.
    CHECK_EQ(frees, 6);
    CHECK_EQ(p->curr_nr, 2);
    CHECK_EQ(mempool_resize(p, 5), 0);
    // Growing also fills the new places right away instead of waiting for later frees.
    CHECK_EQ(p->curr_nr, 5);
    // Resize rejects 0 as an invalid argument (-22), whereas mempool_create takes it and keeps
    // one.
    CHECK_EQ(mempool_resize(p, 0), -22);
    mempool_destroy(p);
    refuse = true;
    // A pool that cannot fill its reserve is not created at all.
    CHECK(mempool_create(3, flaky_alloc, counting_free, nullptr) == nullptr);
    refuse = false;
}

TEST(mempool, ready_made_pools) {
    mm_test_boot();
    // Two elements of order 1, each a block of two pages.
    mempool* pages = mempool_create_page_pool(2, 1);
    page* pg = (page*)mempool_alloc(pages, GFP_KERNEL);
    CHECK(pg && page_ref_count(pg) == 1);
    mempool_free(pg, pages);
    mempool_destroy(pages);
    kmem_cache* c = kmem_cache_create("pool-objs", 72, 0, 0, nullptr);
    mempool* slabs = mempool_create_slab_pool(3, c);
    void* o = mempool_alloc(slabs, GFP_KERNEL);
    CHECK(o != nullptr);
    mempool_free(o, slabs);
    // The pool goes before its cache, because its reserve still holds objects of that cache.
    mempool_destroy(slabs);
    kmem_cache_destroy(c);
}
