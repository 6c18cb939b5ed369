// A processor going away empties its sheaves into the slabs; coming back,
// every cache with sheaves has its depot.
#include <orvex/errno.h>
#include <orvex/ktest.h>
#include <orvex/mm.h>
#include <orvex/moduleparam.h>
#include <orvex/rcupdate.h>
#include <orvex/slab.h>
#include <orvex/string.h>

#include "../fs/sysfs/sysfs_ktest.h"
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

// Objects in the RCU-free sheaf were freed through RCU: a flush hands the
// sheaf to a callback, and they are back in their slab only after a grace
// period.
KTEST(slub, rcu_free_sheaf_returns_its_objects_after_a_grace_period) {
    cache_args args = {};
    args.sheaf_capacity = 8;
    kmem_cache* c = __kmem_cache_create_args("ktest-rcu-sheaf", 64, &args, 0);
    KT_ASSERT(c);
    void* o = kmem_cache_alloc(c, GFP_KERNEL);
    KT_ASSERT(o);
    slab* sl = virt_to_slab(o);
    sheaf_record* sh = (sheaf_record*)kzalloc(sizeof(sheaf_record) + 8 * sizeof(void*), GFP_KERNEL);
    KT_ASSERT(sh);
    sh->cache = c;
    sh->objects[sh->size++] = o;
    c->cpu_sheaves->rcu_free = sh;
    KT_CHECK(cache_flush_cpu_sheaves(c));
    KT_CHECK(!c->cpu_sheaves->rcu_free);
    rcu_barrier();
    // Every object is back: those of the main sheaf and the one freed
    // through RCU.
    KT_CHECK_EQ(slab_inuse(sl), 0u);
    // Nothing held: nothing to flush.
    KT_CHECK(!cache_flush_cpu_sheaves(c));
    kmem_cache_destroy(c);
}

// A sheaf a processor going away handed to RCU still holds its objects
// when the cache goes away: the shutdown waits for them before it counts
// the slabs.
KTEST(slub, shutdown_waits_for_a_sheaf_an_earlier_flush_left_to_rcu) {
    cache_args args = {};
    args.sheaf_capacity = 8;
    kmem_cache* c = __kmem_cache_create_args("ktest-rcu-shrink", 64, &args, 0);
    KT_ASSERT(c);
    void* o = kmem_cache_alloc(c, GFP_KERNEL);
    KT_ASSERT(o);
    sheaf_record* sh = (sheaf_record*)kzalloc(sizeof(sheaf_record) + 8 * sizeof(void*), GFP_KERNEL);
    KT_ASSERT(sh);
    sh->cache = c;
    sh->objects[sh->size++] = o;
    c->cpu_sheaves->rcu_free = sh;
    KT_CHECK_EQ(slab_cpu_dead(0), 0);
    KT_CHECK(!c->cpu_sheaves->rcu_free);
    KT_CHECK(!ktest_logs("Slab cache still has objects", [&] { kmem_cache_destroy(c); }));
}

// A task holding the busy flag owns the sheaves (switched out in a fast
// path, or asleep filling a sheaf in the reclaim that shrinks the cache):
// a flush meanwhile leaves both the flag and the sheaves to it.
KTEST(slub, a_flush_leaves_the_sheaves_of_the_flags_holder) {
    cache_args args = {};
    args.sheaf_capacity = 8;
    kmem_cache* c = __kmem_cache_create_args("ktest-sheaf-holder", 64, &args, 0);
    KT_ASSERT(c);
    void* objs[4];
    for (void*& o : objs) o = kmem_cache_alloc(c, GFP_KERNEL);
    for (void* o : objs) kmem_cache_free(c, o);
    cpu_sheaf_set* pcs = c->cpu_sheaves;
    unsigned int held = pcs->main->size;
    KT_ASSERT(held >= 4);
    pcs->busy = 1;
    cache_shrink(c);
    KT_CHECK_EQ(pcs->busy, (u8)1);
    KT_CHECK_EQ(pcs->main->size, held);
    KT_CHECK_EQ(slab_cpu_dead(0), 0);
    KT_CHECK_EQ(pcs->busy, (u8)1);
    KT_CHECK_EQ(pcs->main->size, held);
    // Given back, the flag lets the next flush empty them.
    pcs->busy = 0;
    cache_shrink(c);
    KT_CHECK_EQ(pcs->busy, (u8)0);
    KT_CHECK_EQ(pcs->main->size, 0u);
    kmem_cache_destroy(c);
}

// The slab options as the command line gives them: the merge switches
// under both names, the sizes through the parameter table with their
// clamps, and values that do not parse (a letter, a number too long for
// 32 bits) leaving the setting as it was.
KTEST(slub, merge_switches_and_sizes_from_the_command_line) {
    bool merge0 = slab_nomerge;
    unsigned min0 = slab_min_order, max0 = slab_max_order, objs0 = slab_min_objects;
    static const struct {
        const char* name;
        bool nomerge;
    } switches[] = {{"slub_nomerge", true}, {"slab_merge", false}, {"slab_nomerge", true}, {"slub_merge", false}};
    for (const auto& s : switches) {
        KT_CHECK_EQ(slab_option_parse(s.name, nullptr), 0);
        KT_CHECK_EQ(slab_nomerge, s.nomerge);
    }
    static const struct {
        const char* line;
        unsigned min_order, max_order, min_objects;
    } sizes[] = {
        {"slab_max_order=12", 0, 10, 0},
        {"slub_min_order=2", 2, 10, 0},
        {"slab_max_order=1", 1, 1, 0},
        {"slab_min_order=4 slub_min_objects=16", 4, 4, 16},
        {"slab_max_order=x slab_min_objects=99999999999", 4, 4, 16},
    };
    slab_min_order = 0, slab_max_order = 3, slab_min_objects = 0;
    for (const auto& c : sizes) {
        char line[96];
        strscpy(line, c.line, sizeof(line));
        params_parse_string("ktest", line, __start___param, (unsigned)(__stop___param - __start___param), -32768,
                            32767, nullptr, nullptr);
        KT_CHECK_EQ(slab_min_order, c.min_order);
        KT_CHECK_EQ(slab_max_order, c.max_order);
        KT_CHECK_EQ(slab_min_objects, c.min_objects);
    }
    KT_CHECK_EQ(slab_option_parse("slab_unknown", "1"), -22);
    slab_nomerge = merge0;
    slab_min_order = min0, slab_max_order = max0, slab_min_objects = objs0;
}

namespace {
void leaky_ctor(void* p) { *(int*)p = 7; }
}  // namespace

// A cache destroyed while an object is out stays allocated, the object
// usable, but its directory goes: a new cache of the same name gets one.
KTEST(slub, destroy_with_an_object_out_frees_the_name_in_sysfs) {
    KT_ASSERT(ktest_mount_sysfs());
    char text[128];
    kmem_cache* c = kmem_cache_create("ktest-leaky", 64, 0, 0, leaky_ctor);  // unmergeable: its own name
    KT_ASSERT(c);
    KT_CHECK_EQ(ktest_sysfs_read("/sys/kernel/slab/ktest-leaky/object_size", text, sizeof(text)), 3l);
    int* o = (int*)kmem_cache_alloc(c, GFP_KERNEL);
    KT_ASSERT(o);
    KT_CHECK(ktest_logs("kmem_cache_destroy ktest-leaky: Slab cache still has objects when called from ",
                        [&] { kmem_cache_destroy(c); }));
    KT_CHECK_EQ(*o, 7);
    KT_CHECK_EQ(ktest_sysfs_read("/sys/kernel/slab/ktest-leaky/object_size", text, sizeof(text)), (long)-ENOENT);
    kmem_cache* again = nullptr;
    KT_CHECK(!ktest_logs_record("SLUB: Unable to add cache ktest-leaky to sysfs",
                                [&] { again = kmem_cache_create("ktest-leaky", 64, 0, 0, leaky_ctor); }));
    KT_ASSERT(again);
    KT_CHECK_EQ(ktest_sysfs_read("/sys/kernel/slab/ktest-leaky/object_size", text, sizeof(text)), 3l);
    kmem_cache_destroy(again);
    kmem_cache_free(c, o);  // the leaked cache still takes its object back
}
