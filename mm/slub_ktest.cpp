// A processor going away empties its sheaves into the slabs; coming back,
// every cache with sheaves has its depot.
#include <orvex/ktest.h>
#include <orvex/slab.h>

#include "slab.h"

KTEST(slub, cpu_dead_flushes_sheaves_and_online_restores_depots) {
    cache_args args = {};
    args.sheaf_capacity = 8;
    kmem_cache* c = __kmem_cache_create_args("ktest-sheaves", 64, &args, 0);
    KT_ASSERT(c);
    KT_ASSERT(c->sheaf_capacity >= 8);
    void* objs[4];
    for (void*& o : objs) o = kmem_cache_alloc(c, GFP_KERNEL);
    for (void* o : objs) kmem_cache_free(c, o);
    KT_CHECK(c->cpu_sheaves->main->size >= 4);
    KT_CHECK_EQ(slab_cpu_dead(0), 0);
    KT_CHECK_EQ(c->cpu_sheaves->main->size, 0u);
    KT_CHECK(!c->cpu_sheaves->spare);
    // A depot lost (never made, or freed) is made again.
    sheaf_depot* d = c->depot;
    c->depot = nullptr;
    KT_CHECK_EQ(slab_cpu_online(0), 0);
    KT_CHECK(c->depot && c->depot != d);
    kfree(c->depot);
    c->depot = d;
    kmem_cache_destroy(c);
}
