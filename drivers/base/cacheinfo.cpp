// Processors' cache descriptions.  The processor's own hooks count the
// levels and describe the leaves; the device tree fills in what they leave
// out (sizes and geometry of the processor node and its chain of
// next-level cache nodes); leaves of one cache on several processors
// share one mask.  Each processor coming online gets its "cache"
// directory, and loses it going down.
#include <orvex/cacheinfo.h>

#include <orvex/cpu.h>
#include <orvex/cpuhotplug.h>
#include <orvex/device.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/init.h>
#include <orvex/of.h>
#include <orvex/printk.h>
#include <orvex/slab.h>
#include <orvex/sysfs.h>

#include "base.h"

namespace {

// Gathers each processor's cache leaves and publishes them as sysfs directories as processors come
// and go. Coming online, cache_cpu_online has cache_detect count, allocate and describe the leaves
// and work out which processors share them, then builds a "cache" device with an index device per
// usable leaf. The show functions read straight from the leaf, which each index device carries as
// its driver data. The arrays here are indexed by processor number. Going down removes the
// directories and the sharing but keeps the leaf array for the next time.
cpu_cache_info cache_infos[NR_CPUS];
device* cache_devs[NR_CPUS];           // each processor's "cache"
device** index_devs[NR_CPUS];          // one "index%u" per leaf
cpumask cache_dev_map;                 // processors with directories
unsigned cache_llc_share[NR_CPUS];     // a processor's share of its last-level cache

// Valid only for index devices, whose driver data is the leaf handed to cpu_device_build; the leaf
// array must therefore outlive them.
cache_leaf* leaf_of(device* dev) { return (cache_leaf*)dev_get_drvdata(dev); }

}  // namespace

// Device-tree properties of each kind of cache.
const cache_type_props_set cache_type_props[] = {
    {CACHE_TYPE_UNIFIED, "cache-size", "cache-line-size", "cache-block-size", "cache-sets"},
    {CACHE_TYPE_INST, "i-cache-size", "i-cache-line-size", "i-cache-block-size", "i-cache-sets"},
    {CACHE_TYPE_DATA, "d-cache-size", "d-cache-line-size", "d-cache-block-size", "d-cache-sets"},
};

namespace {

// Returns null for a type without a row, such as a leaf whose type was never set.
const cache_type_props_set* props_of(int type) {
    for (const auto& p : cache_type_props)
        if (p.type == type) return &p;
    return nullptr;
}

void read_u32_into(const of_node* np, const char* name, unsigned* out) {
    u32 v;
    // A missing property leaves the old value, so what a hook has filled in survives; a property
    // that is present replaces it.
    if (name && !of_read_u32_prop(np, name, &v)) *out = v;
}

void cache_of_set_props(cache_leaf* leaf, of_node* np) {
    // Done before the row is chosen, since a unified cache uses other property names than a split
    // one.
    if (of_property_read_bool(np, "cache-unified")) leaf->type = CACHE_TYPE_UNIFIED;
    const cache_type_props_set* p = props_of(leaf->type);
    if (!p) return;
    read_u32_into(np, p->size, &leaf->size);
    read_u32_into(np, p->line_size, &leaf->coherency_line_size);
    // The block size stands in only if the line size is still zero, neither set earlier nor given
    // by the tree.
    if (!leaf->coherency_line_size) read_u32_into(np, p->block_size, &leaf->coherency_line_size);
    read_u32_into(np, p->nr_sets, &leaf->number_of_sets);
}

}  // namespace

// Leaves above level 1 take their facts from the next-level cache nodes.
int cache_setup_of(unsigned cpu) {
    cpu_cache_info* ci = cache_info_of(cpu);
    of_node* np = of_cpu_device_node((int)cpu);
    if (!np) {
        pr_err("cacheinfo: Failed to find cpu%d device node\n", cpu);
        return -ENOENT;
    }
    // A tree that says nothing about caches is no error; the leaves stay as they were.
    if (!of_cpu_has_cache_nodes(np)) return 0;
    unsigned level = 1, index = 0;
    for (; index < ci->num_leaves; index++) {
        cache_leaf* leaf = &ci->leaves[index];
        // Leaves must be ordered by rising level, as the walk only goes outwards. With levels 1,
        // 1, 2 the first two read the processor's node and the third moves on one node.
        if (leaf->level > level) {
            np = of_next_cache_node(np);
            if (!np) break;
            level = leaf->level;
        }
        cache_of_set_props(leaf, np);
        // The node serves as the cache's identity: processors whose chains meet in the same node
        // are seen as sharing that leaf, while a level 1 leaf keeps its own processor's node.
        leaf->fw_token = np;
    }
    // An early end of the loop means that the chain of nodes was shorter than the levels counted.
    if (index != ci->num_leaves) {
        pr_err("cacheinfo: Unable to detect cache hierarchy for CPU %d\n", cpu);
        return -ENOENT;
    }
    return 0;
}

void cache_shared_map_setup(unsigned cpu) {
    cpu_cache_info* ci = cache_info_of(cpu);
    for (unsigned i = 0; i < ci->num_leaves; i++) {
        cache_leaf* leaf = &ci->leaves[i];
        // The processor is in its own mask from the start, so the mask is never empty when
        // cache_cpu_online divides by its weight.
        cpumask_set_cpu(cpu, &leaf->shared_cpu_map);
        for (unsigned other = 0; other < NR_CPUS; other++) {
            if (other == cpu || !cpumask_test_cpu(other, cpu_online_mask)) continue;
            cpu_cache_info* oci = cache_info_of(other);
            // Leaves are compared only at the same index, and a processor whose leaves are not set
            // up is passed over.
            if (!oci->leaves || i >= oci->num_leaves) continue;
            cache_leaf* sib = &oci->leaves[i];
            if (sib->level != leaf->level || sib->type != leaf->type || !cache_leaf_same(leaf, sib)) continue;
            // Both masks are updated, because the other processor came online earlier and will not
            // run this again for the newcomer.
            cpumask_set_cpu(other, &leaf->shared_cpu_map);
            cpumask_set_cpu(cpu, &sib->shared_cpu_map);
        }
    }
    ci->sharing_done = true;
}

// Null for a number out of range. cache_detect turns that into -EINVAL, while most other users go
// on to use the pointer directly and need a valid number.
cpu_cache_info* cache_info_of(unsigned cpu) { return cpu < NR_CPUS ? &cache_infos[cpu] : nullptr; }

// The 750CL describes its caches only through the device tree, which the
// processor's own cache directory reads: these hooks have nothing to say.
int cache_level_hook(unsigned) { return -ENOENT; }
int cache_leaves_hook(unsigned) { return -ENOENT; }

// Needs num_leaves to be set already. The zeroed leaves start without type, identity or sharing,
// which the later checks take as not yet described.
int cache_leaves_alloc(unsigned cpu) {
    cpu_cache_info* ci = cache_info_of(cpu);
    ci->leaves = (cache_leaf*)kcalloc(ci->num_leaves, sizeof(cache_leaf), GFP_KERNEL);
    return ci->leaves ? 0 : -ENOMEM;
}

// The last leaf speaks for all of them: cache_setup_of fills them in order, so an identity on the
// last means that the earlier ones were reached too.
bool cache_last_level_valid(unsigned cpu) {
    cpu_cache_info* ci = cache_info_of(cpu);
    if (!ci || !ci->leaves || !ci->num_leaves) return false;
    const cache_leaf* last = &ci->leaves[ci->num_leaves - 1];
    return (last->attributes & CACHE_ID) || last->fw_token;
}

bool cache_leaf_same(const cache_leaf* a, const cache_leaf* b) {
    // Ids decide only if both leaves have one; otherwise the nodes are compared, and two leaves
    // without a node do not count as the same.
    if ((a->attributes & CACHE_ID) && (b->attributes & CACHE_ID)) return a->id == b->id;
    return a->fw_token && a->fw_token == b->fw_token;
}

bool of_cpu_has_cache_nodes(const of_node* np) {
    for (const auto& p : cache_type_props)
        if (of_find_property(np, p.size, nullptr)) return true;
    return of_next_cache_node(np) != nullptr;
}

// Takes the processor out of its siblings' masks first, since its own mask is what tells who they
// are, and empties that mask afterwards.
void cache_shared_map_clear(unsigned cpu) {
    cpu_cache_info* ci = cache_info_of(cpu);
    for (unsigned i = 0; ci->leaves && i < ci->num_leaves; i++) {
        cache_leaf* leaf = &ci->leaves[i];
        for (unsigned other = 0; other < NR_CPUS; other++) {
            if (other == cpu || !cpumask_test_cpu(other, &leaf->shared_cpu_map)) continue;
            cpu_cache_info* oci = cache_info_of(other);
            if (oci->leaves && i < oci->num_leaves) cpumask_clear_cpu(cpu, &oci->leaves[i].shared_cpu_map);
        }
        cpumask_clear(&leaf->shared_cpu_map);
    }
    // Lets the next cache_detect work the sharing out again.
    ci->sharing_done = false;
}

// May be called repeatedly: finished steps are skipped, so a processor coming back reuses its
// leaves and only has its sharing rebuilt.
int cache_detect(unsigned cpu) {
    cpu_cache_info* ci = cache_info_of(cpu);
    if (!ci) return -EINVAL;
    if (!ci->leaves || ci->early_levels) {
        // Remembered before the hook runs, because the hook may change num_leaves.
        unsigned before = ci->leaves ? ci->num_leaves : 0;
        if (cache_level_hook(cpu) || !ci->num_leaves) return -ENOENT;
        // The array is replaced only if the count grew: with 2 leaves counted early and 3 now, the
        // old one is too short. A count that stayed equal or shrank keeps it.
        if (ci->num_leaves > before) {
            kfree(ci->leaves);
            ci->leaves = nullptr;
            int err = cache_leaves_alloc(cpu);
            if (err) return err;
        }
        ci->early_levels = false;
    }
    if (!cache_last_level_valid(cpu)) {
        int err = cache_leaves_hook(cpu);
        if (err) {
            cache_shared_map_clear(cpu);
            return err;
        }
    }
    if (!ci->sharing_done) {
        // The device tree is consulted only if there is one and the hooks left the last leaf
        // without an identity.
        if (of_find_property(of_root_node, "compatible", nullptr) && !cache_last_level_valid(cpu)) {
            int err = cache_setup_of(cpu);
            if (err) return err;
        }
        cache_shared_map_setup(cpu);
    }
    return 0;
}

// ---- the index directories ----

namespace {

ssize_t id_show(device* dev, device_attribute*, char* buf) { return sysfs_emit(buf, "%u\n", leaf_of(dev)->id); }
ssize_t type_show(device* dev, device_attribute*, char* buf) {
    switch (leaf_of(dev)->type) {
    case CACHE_TYPE_INST: return sysfs_emit(buf, "Instruction\n");
    case CACHE_TYPE_DATA: return sysfs_emit(buf, "Data\n");
    case CACHE_TYPE_UNIFIED: return sysfs_emit(buf, "Unified\n");
    default: return -EINVAL;
    }
}
ssize_t level_show(device* dev, device_attribute*, char* buf) { return sysfs_emit(buf, "%u\n", leaf_of(dev)->level); }
ssize_t shared_cpu_map_show(device* dev, device_attribute*, char* buf) {
    // The bitmap formats take the number of bits and then the bitmap; this one prints a mask,
    // while the list form below prints ranges such as 0-1.
    return sysfs_emit(buf, "%*pb\n", NR_CPUS, leaf_of(dev)->shared_cpu_map.bits);
}
ssize_t shared_cpu_list_show(device* dev, device_attribute*, char* buf) {
    return sysfs_emit(buf, "%*pbl\n", NR_CPUS, leaf_of(dev)->shared_cpu_map.bits);
}
ssize_t coherency_line_size_show(device* dev, device_attribute*, char* buf) {
    return sysfs_emit(buf, "%u\n", leaf_of(dev)->coherency_line_size);
}
ssize_t ways_of_associativity_show(device* dev, device_attribute*, char* buf) {
    return sysfs_emit(buf, "%u\n", leaf_of(dev)->ways_of_associativity);
}
ssize_t number_of_sets_show(device* dev, device_attribute*, char* buf) {
    return sysfs_emit(buf, "%u\n", leaf_of(dev)->number_of_sets);
}
// Shown in whole kilobytes: 32768 gives "32K", and any remainder is cut off.
ssize_t size_show(device* dev, device_attribute*, char* buf) { return sysfs_emit(buf, "%uK\n", leaf_of(dev)->size >> 10); }
ssize_t allocation_policy_show(device* dev, device_attribute*, char* buf) {
    unsigned a = leaf_of(dev)->attributes & (CACHE_READ_ALLOCATE | CACHE_WRITE_ALLOCATE);
    if (a == (CACHE_READ_ALLOCATE | CACHE_WRITE_ALLOCATE)) return sysfs_emit(buf, "ReadWriteAllocate\n");
    if (a == CACHE_READ_ALLOCATE) return sysfs_emit(buf, "ReadAllocate\n");
    if (a == CACHE_WRITE_ALLOCATE) return sysfs_emit(buf, "WriteAllocate\n");
    return 0;
}
ssize_t write_policy_show(device* dev, device_attribute*, char* buf) {
    unsigned a = leaf_of(dev)->attributes;
    // Write-through is tested first and wins if both bits are set.
    if (a & CACHE_WRITE_THROUGH) return sysfs_emit(buf, "WriteThrough\n");
    if (a & CACHE_WRITE_BACK) return sysfs_emit(buf, "WriteBack\n");
    return 0;
}
ssize_t physical_line_partition_show(device* dev, device_attribute*, char* buf) {
    return sysfs_emit(buf, "%u\n", leaf_of(dev)->physical_line_partition);
}

// The order is fixed: cache_attr_visible decides by position in this table, so a new entry needs
// its own case there and its own line in cache_attr_list.
device_attribute cache_attrs[] = {
    {{"id", 0444}, id_show, nullptr},
    {{"type", 0444}, type_show, nullptr},
    {{"level", 0444}, level_show, nullptr},
    {{"shared_cpu_map", 0444}, shared_cpu_map_show, nullptr},
    {{"shared_cpu_list", 0444}, shared_cpu_list_show, nullptr},
    {{"coherency_line_size", 0444}, coherency_line_size_show, nullptr},
    {{"ways_of_associativity", 0444}, ways_of_associativity_show, nullptr},
    {{"number_of_sets", 0444}, number_of_sets_show, nullptr},
    {{"size", 0444}, size_show, nullptr},
    {{"allocation_policy", 0444}, allocation_policy_show, nullptr},
    {{"write_policy", 0444}, write_policy_show, nullptr},
    {{"physical_line_partition", 0444}, physical_line_partition_show, nullptr},
};
constexpr int N_ATTRS = sizeof(cache_attrs) / sizeof(cache_attrs[0]);
// The extra element is the null that ends the list. Entries missing from this initializer are not
// published, even though N_ATTRS grows with the table.
sysfs_attribute* cache_attr_list[N_ATTRS + 1] = {
    &cache_attrs[0].attr, &cache_attrs[1].attr, &cache_attrs[2].attr,  &cache_attrs[3].attr,
    &cache_attrs[4].attr, &cache_attrs[5].attr, &cache_attrs[6].attr,  &cache_attrs[7].attr,
    &cache_attrs[8].attr, &cache_attrs[9].attr, &cache_attrs[10].attr, &cache_attrs[11].attr, nullptr};

}  // namespace

// Hides the files for which the leaf has nothing to say; a mode of 0 means that the file is not
// created.
u16 cache_attr_visible(kobject* kobj, sysfs_attribute* attr, int) {
    const cache_leaf* l = leaf_of(container_of(kobj, device, kobj));
    const device_attribute* a = container_of(attr, device_attribute, attr);
    bool shown;
    // The distance from the start of the table is the attribute's index, which works only for
    // attributes that lie in cache_attrs.
    switch (a - cache_attrs) {
    case 0: shown = l->attributes & CACHE_ID; break;
    case 1: shown = l->type; break;
    case 2: shown = l->level; break;
    case 3:
    case 4: shown = !cpumask_empty(&l->shared_cpu_map); break;
    case 5: shown = l->coherency_line_size; break;
    // The associativity goes by the size and not by its own value, so a 0 is shown as long as the
    // size is known.
    case 6: shown = l->size; break;
    case 7: shown = l->number_of_sets; break;
    case 8: shown = l->size; break;
    case 9: shown = l->attributes & (CACHE_READ_ALLOCATE | CACHE_WRITE_ALLOCATE); break;
    case 10: shown = l->attributes & (CACHE_WRITE_THROUGH | CACHE_WRITE_BACK); break;
    case 11: shown = l->physical_line_partition; break;
    default: shown = false;
    }
    return shown ? attr->mode : 0;
}

namespace {
const sysfs_attr_group cache_index_group = {.is_visible = cache_attr_visible, .attrs = cache_attr_list};
}  // namespace
const sysfs_attr_group* cache_index_groups[] = {&cache_index_group, nullptr};

// Copes with a half-built state, as the failure path of cache_cpu_online uses it too. Index
// devices go before the "cache" device that is their parent.
void cache_sysfs_remove(unsigned cpu) {
    cpu_cache_info* ci = cache_info_of(cpu);
    if (index_devs[cpu]) {
        for (unsigned i = 0; i < ci->num_leaves; i++)
            if (index_devs[cpu][i]) device_unregister(index_devs[cpu][i]);
        kfree(index_devs[cpu]);
        index_devs[cpu] = nullptr;
    }
    if (cache_devs[cpu]) device_unregister(cache_devs[cpu]);
    cache_devs[cpu] = nullptr;
}

int cache_cpu_online(unsigned cpu) {
    int err = cache_detect(cpu);
    if (err) return err;
    cpu_cache_info* ci = cache_info_of(cpu);
    device* parent = cpu_device_of((int)cpu);
    if (!parent) return -ENODEV;
    device* cdev = cpu_device_build(parent, nullptr, nullptr, "cache");
    if (IS_ERR(cdev)) {
        err = (int)PTR_ERR(cdev);
        goto fail;
    }
    // Stored at once, so that a later failure finds the device and removes it.
    cache_devs[cpu] = cdev;
    index_devs[cpu] = (device**)kcalloc(ci->num_leaves, sizeof(device*), GFP_KERNEL);
    if (!index_devs[cpu]) {
        err = -ENOMEM;
        goto fail;
    }
    // Stops at the first leaf without a type, whereas a leaf with disable_sysfs is only skipped.
    // The numbers follow the leaves: with leaf 1 disabled there are index0 and index2, and slot 1
    // stays null.
    for (unsigned i = 0; i < ci->num_leaves && ci->leaves[i].type; i++) {
        if (ci->leaves[i].disable_sysfs) continue;
        device* idx = cpu_device_build(cdev, &ci->leaves[i], cache_index_groups, "index%1u", i);
        if (IS_ERR(idx)) {
            err = (int)PTR_ERR(idx);
            goto fail;
        }
        index_devs[cpu][i] = idx;
    }
    // Set only after all directories exist, so cache_cpu_down removes directories only where this
    // function finished.
    cpumask_set_cpu(cpu, &cache_dev_map);
    {
        const cache_leaf* last = &ci->leaves[ci->num_leaves - 1];
        // An instruction cache in last place gives no share. A unified cache of 512K whose mask
        // holds two processors gives 256K for this one.
        if (cache_last_level_valid(cpu) && (last->type == CACHE_TYPE_UNIFIED || last->type == CACHE_TYPE_DATA))
            cache_llc_share[cpu] = last->size / cpumask_weight(&last->shared_cpu_map);
    }
    return 0;
fail:
    // The leaf array is kept; only the directories and the sharing are undone, so a later attempt
    // can start from it.
    cache_sysfs_remove(cpu);
    cache_shared_map_clear(cpu);
    return err;
}

int cache_cpu_down(unsigned cpu) {
    if (cpumask_test_cpu(cpu, &cache_dev_map)) {
        cpumask_clear_cpu(cpu, &cache_dev_map);
        cache_sysfs_remove(cpu);
    }
    // Done even without directories, so that no other processor's mask goes on naming one that is
    // down.
    cache_shared_map_clear(cpu);
    return 0;
}

namespace {
int cacheinfo_start() {
    int st = __cpuhp_setup_state(CPUHP_AP_ONLINE_DYN, "base/cacheinfo:online", true, cache_cpu_online,
                                 cache_cpu_down, false);
    // A dynamically assigned state comes back as a positive number, which an initcall must not
    // pass on as its result; only negative values are errors.
    return st < 0 ? st : 0;
}
}  // namespace

device_initcall(cacheinfo_start);
