// Memory pools: a reserve of preallocated elements so that an allocation
// that may sleep always finishes.
#include <orvex/mempool.h>
#include <orvex/mm_types.h>
#include <orvex/slab.h>

#include "mm_internal.h"

namespace {

constexpr long MEMPOOL_WAIT_TICKS = 5000;  // five seconds at 1000 Hz

inline int capacity_of(const mempool* pool) { return pool->min_nr > 0 ? pool->min_nr : 1; }

void* remove_element(mempool* pool) { return pool->elements[--pool->curr_nr]; }
void add_element(mempool* pool, void* e) { pool->elements[pool->curr_nr++] = e; }

}  // namespace

void mempool_exit(mempool* pool) {
    while (pool->curr_nr) pool->free(remove_element(pool), pool->pool_data);
    kfree(pool->elements);
    pool->elements = nullptr;
}

void mempool_destroy(mempool* pool) {
    if (!pool) return;
    mempool_exit(pool);
    kfree(pool);
}

int mempool_init_node(mempool* pool, int min_nr, mempool_alloc_t alloc_fn, mempool_free_t free_fn,
                      void* pool_data, gfp_t gfp, int node) {
    pool->min_nr = min_nr;
    pool->curr_nr = 0;
    pool->pool_data = pool_data;
    pool->alloc = alloc_fn;
    pool->free = free_fn;
    __init_waitqueue_head(&pool->wait, "&pool->wait", nullptr);
    if (min_nr < 0 || min_nr > 0x3fffffff) return -12;
    pool->elements = (void**)kmalloc_array(capacity_of(pool), sizeof(void*), gfp);
    if (!pool->elements) return -12;
    (void)node;
    while (pool->curr_nr < capacity_of(pool)) {
        void* e = pool->alloc(gfp, pool->pool_data);
        if (!e) {
            mempool_exit(pool);
            return -12;
        }
        add_element(pool, e);
    }
    return 0;
}

int mempool_init_noprof(mempool* pool, int min_nr, mempool_alloc_t alloc_fn, mempool_free_t free_fn,
                        void* pool_data) {
    return mempool_init_node(pool, min_nr, alloc_fn, free_fn, pool_data, GFP_KERNEL, NUMA_NO_NODE);
}

mempool* mempool_create_node_noprof(int min_nr, mempool_alloc_t alloc_fn, mempool_free_t free_fn,
                                    void* pool_data, gfp_t gfp, int node) {
    mempool* pool = (mempool*)kmalloc(sizeof(mempool), gfp | __GFP_ZERO);
    if (!pool) return nullptr;
    if (mempool_init_node(pool, min_nr, alloc_fn, free_fn, pool_data, gfp, node)) {
        kfree(pool);
        return nullptr;
    }
    return pool;
}

unsigned int mempool_alloc_bulk(mempool* pool, void** elems, unsigned int count, gfp_t gfp) {
    waitqueue_entry wait;
    {
        irq_save_guard irqs;
        if ((unsigned)pool->curr_nr >= count) {
            for (unsigned int i = 0; i < count; i++) elems[i] = remove_element(pool);
            return count;
        }
        if (!(gfp & __GFP_DIRECT_RECLAIM)) return 0;
        // Not enough in reserve: queue before the lock goes, so that a free
        // in between still finds this waiter.
        init_wait_entry(&wait, 0);
        prepare_to_wait(&pool->wait, &wait, TASK_UNINTERRUPTIBLE);
    }
    io_schedule_timeout(MEMPOOL_WAIT_TICKS);
    finish_wait(&pool->wait, &wait);
    return 0;
}

void* mempool_alloc_noprof(mempool* pool, gfp_t gfp) {
    gfp_t full = gfp | __GFP_NOMEMALLOC | __GFP_NORETRY | __GFP_NOWARN;
    gfp_t cur = full & ~(__GFP_DIRECT_RECLAIM | __GFP_IO);
    for (;;) {
        void* e = pool->alloc(cur, pool->pool_data);
        if (e) return e;
        if (mempool_alloc_bulk(pool, &e, 1, cur)) return e;
        if (cur != full) {
            cur = full;
            continue;
        }
        if (!(gfp & __GFP_DIRECT_RECLAIM)) return nullptr;
    }
}

unsigned int mempool_free_bulk(mempool* pool, void** elems, unsigned int count) {
    unsigned int kept = 0;
    if (pool->curr_nr < pool->min_nr || (pool->min_nr == 0 && pool->curr_nr == 0)) {
        irq_save_guard irqs;
        while (kept < count && pool->curr_nr < pool->min_nr) add_element(pool, elems[kept++]);
        if (!kept && pool->min_nr == 0 && pool->curr_nr == 0) add_element(pool, elems[kept++]);
    }
    // Waiters sleep non-exclusively: all of them wake and retry.
    if (kept && waitqueue_active(&pool->wait)) wake_up(&pool->wait);
    return kept;
}

void mempool_free(void* element, mempool* pool) {
    if (!element) return;
    if (!mempool_free_bulk(pool, &element, 1)) pool->free(element, pool->pool_data);
}

int mempool_resize(mempool* pool, int new_min_nr) {
    if (new_min_nr <= 0) return -22;
    if (new_min_nr <= pool->min_nr) {
        while (pool->curr_nr > new_min_nr) pool->free(remove_element(pool), pool->pool_data);
        pool->min_nr = new_min_nr;
        return 0;
    }
    void** n = (void**)kmalloc_array(new_min_nr, sizeof(void*), GFP_KERNEL);
    if (!n) return -12;
    if (pool->min_nr >= new_min_nr) {
        kfree(n);
    } else {
        for (int i = 0; i < pool->curr_nr; i++) n[i] = pool->elements[i];
        kfree(pool->elements);
        pool->elements = n;
        pool->min_nr = new_min_nr;
    }
    while (pool->curr_nr < pool->min_nr) {
        void* e = pool->alloc(GFP_KERNEL, pool->pool_data);
        if (!e) break;
        add_element(pool, e);
    }
    return 0;
}

void* mempool_alloc_slab(gfp_t gfp, void* data) { return kmem_cache_alloc_noprof((kmem_cache*)data, gfp); }
void mempool_free_slab(void* e, void* data) { kmem_cache_free((kmem_cache*)data, e); }
void* mempool_kmalloc(gfp_t gfp, void* data) { return kmalloc((size_t)data, gfp); }
void mempool_kfree(void* e, void*) { kfree(e); }
void* mempool_alloc_pages(gfp_t gfp, void* data) { return alloc_pages(gfp, (unsigned int)(long)data); }
void mempool_free_pages(void* e, void* data) { __free_pages((page*)e, (unsigned int)(long)data); }
