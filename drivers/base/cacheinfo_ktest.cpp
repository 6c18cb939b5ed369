// Cache descriptions: nothing from the processor's hooks here, index
// attributes shown by what a leaf knows, the device tree's facts for the
// leaves, and which leaves are one cache.
#include <orvex/cacheinfo.h>
#include <orvex/cpu.h>
#include <orvex/device.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/ktest.h>
#include <orvex/of.h>
#include <orvex/slab.h>
#include <orvex/string.h>

#include "../../fs/sysfs/sysfs_ktest.h"
#include "base.h"

// Checks the cache descriptions of CPU 0 from three sides: the processor's hooks, the sysfs files
// and the device tree. The first test expects no leaves for the CPU, and the last one relies on
// that when it fills the same cpu_cache_info by hand and zeroes it at the end. The middle test
// stays apart from that record, with two leaves of its own on the stack and devices built over
// them.
KTEST(cacheinfo, processor_hooks_give_nothing) {
    KT_CHECK_EQ(cache_cpu_online(0), -ENOENT);
    KT_CHECK(!cache_info_of(0)->leaves);
    KT_CHECK_EQ(cache_cpu_down(0), 0);
}

// The fields left at zero in a leaf here have no file in sysfs, so both leaves set some fields and
// omit others, and the table lists both kinds.
KTEST(cacheinfo, index_attributes_by_leaf) {
    KT_ASSERT(ktest_mount_sysfs());
    device* parent = cpu_device_build(nullptr, nullptr, nullptr, "ktcache");
    KT_ASSERT(!IS_ERR(parent));
    cache_leaf data = {}, l2 = {};
    data.type = CACHE_TYPE_DATA;
    data.level = 1;
    data.coherency_line_size = 32;
    data.attributes = CACHE_READ_ALLOCATE | CACHE_WRITE_ALLOCATE | CACHE_WRITE_BACK;
    // One CPU in the map reads as "0" in the list and as "1" in the mask, where bit 0 is set.
    cpumask_set_cpu(0, &data.shared_cpu_map);
    l2.type = CACHE_TYPE_UNIFIED;
    l2.level = 2;
    l2.size = 256 * 1024;
    l2.ways_of_associativity = 2;
    l2.id = 7;
    // The id counts because CACHE_ID is set; the first leaf lacks the flag and has no id file.
    // Read allocation without write allocation reads as ReadAllocate.
    l2.attributes = CACHE_ID | CACHE_READ_ALLOCATE | CACHE_WRITE_THROUGH;
    // The devices point at leaves on this stack frame, so both must be unregistered before the
    // test returns.
    device* i0 = cpu_device_build(parent, &data, cache_index_groups, "index%1u", 0);
    device* i1 = cpu_device_build(parent, &l2, cache_index_groups, "index%1u", 1);
    KT_ASSERT(!IS_ERR(i0) && !IS_ERR(i1));
    static const struct {
        const char* file;
        const char* text;  // null: not shown
    } cases[] = {
        {"/sys/devices/ktcache/index0/type", "Data\n"},
        {"/sys/devices/ktcache/index0/level", "1\n"},
        {"/sys/devices/ktcache/index0/coherency_line_size", "32\n"},
        {"/sys/devices/ktcache/index0/allocation_policy", "ReadWriteAllocate\n"},
        {"/sys/devices/ktcache/index0/write_policy", "WriteBack\n"},
        {"/sys/devices/ktcache/index0/shared_cpu_list", "0\n"},
        {"/sys/devices/ktcache/index0/shared_cpu_map", "1\n"},
        {"/sys/devices/ktcache/index0/size", nullptr},
        {"/sys/devices/ktcache/index0/ways_of_associativity", nullptr},
        {"/sys/devices/ktcache/index0/id", nullptr},
        {"/sys/devices/ktcache/index0/number_of_sets", nullptr},
        {"/sys/devices/ktcache/index1/type", "Unified\n"},
        {"/sys/devices/ktcache/index1/id", "7\n"},
        {"/sys/devices/ktcache/index1/size", "256K\n"},
        {"/sys/devices/ktcache/index1/ways_of_associativity", "2\n"},
        {"/sys/devices/ktcache/index1/allocation_policy", "ReadAllocate\n"},
        {"/sys/devices/ktcache/index1/write_policy", "WriteThrough\n"},
        {"/sys/devices/ktcache/index1/shared_cpu_list", nullptr},
        {"/sys/devices/ktcache/index1/coherency_line_size", nullptr},
    };
    char buf[256];
    for (const auto& c : cases) {
        long n = ktest_sysfs_read(c.file, buf, sizeof(buf));
        if (c.text) {
            KT_CHECK_STREQ(buf, c.text);
        } else {
            KT_CHECK_EQ(n, (long)-ENOENT);
        }
    }
    device_unregister(i0);
    device_unregister(i1);
    device_unregister(parent);
}

KTEST(cacheinfo, device_tree_facts_and_sharing) {
    cpu_cache_info* ci = cache_info_of(0);
    // The test writes over this CPU's own record and clears it at the end, so it must not start
    // with leaves in use.
    KT_ASSERT(!ci->leaves);
    ci->num_levels = 1;
    ci->num_leaves = 2;
    KT_ASSERT(cache_leaves_alloc(0) == 0);
    ci->leaves[0].type = CACHE_TYPE_INST;
    ci->leaves[1].type = CACHE_TYPE_DATA;
    ci->leaves[0].level = ci->leaves[1].level = 1;
    of_node* cpu = of_cpu_device_node(0);
    KT_ASSERT(cpu);
    KT_CHECK(of_cpu_has_cache_nodes(cpu));
    // No leaf has an id or a node yet; after cache_setup_of the same question is answered with
    // yes.
    KT_CHECK(!cache_last_level_valid(0));
    // The values of boot/wii.dts for the broadway node.
    KT_CHECK_EQ(cache_setup_of(0), 0);
    for (unsigned i = 0; i < 2; i++) {
        KT_CHECK_EQ(ci->leaves[i].size, 32768u);
        KT_CHECK_EQ(ci->leaves[i].coherency_line_size, 32u);
        // Both first-level caches are described in the CPU's own node, hence one token for two
        // leaves.
        KT_CHECK(ci->leaves[i].fw_token == cpu);
    }
    KT_CHECK(cache_last_level_valid(0));
    cache_shared_map_setup(0);
    KT_CHECK(ci->sharing_done && cpumask_test_cpu(0, &ci->leaves[1].shared_cpu_map));
    cache_shared_map_clear(0);
    KT_CHECK(!ci->sharing_done && cpumask_empty(&ci->leaves[1].shared_cpu_map));

    // A level-2 leaf finds no next-level cache node.
    ci->leaves[1].level = 2;
    KT_CHECK_EQ(cache_setup_of(0), -ENOENT);

    // One cache: by id when both have one, else by device-tree node.
    cache_leaf a = {}, b = {};
    a.fw_token = b.fw_token = cpu;
    KT_CHECK(cache_leaf_same(&a, &b));
    a.attributes = b.attributes = CACHE_ID;
    a.id = 1;
    b.id = 2;
    // The ids 1 and 2 differ, which outweighs the equal nodes.
    KT_CHECK(!cache_leaf_same(&a, &b));
    b.attributes = 0;
    // With the flag on one side only, the ids are not compared and the equal nodes decide.
    KT_CHECK(cache_leaf_same(&a, &b));
    a.fw_token = nullptr;
    KT_CHECK(!cache_leaf_same(&a, &b));

    kfree(ci->leaves);
    *ci = {};
}
