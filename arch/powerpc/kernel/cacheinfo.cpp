// The processor's caches in sysfs: a "cache" directory under the
// processor's device with one "index%d" directory per cache level and
// kind, built from the device tree (the processor node's own properties
// for level 1, then the chain of next-level cache nodes); and the
// processor's "physical_id".
#include <orvex/bug.h>
#include <orvex/cpu.h>
#include <orvex/device.h>
#include <orvex/errno.h>
#include <orvex/init.h>
#include <orvex/kobject.h>
#include <orvex/list.h>
#include <orvex/mutex.h>
#include <orvex/of.h>
#include <orvex/printk.h>
#include <orvex/slab.h>
#include <orvex/string.h>
#include <orvex/sysfs.h>

namespace {

enum cache_kind { CACHE_UNIFIED, CACHE_INSTRUCTION, CACHE_DATA };

struct cache_kind_props {
    const char* name;
    const char* size;
    const char* line_size;
    const char* block_size;
    const char* nr_sets;
};
const cache_kind_props kind_props[] = {
    {"Unified", "d-cache-size", "d-cache-line-size", "d-cache-block-size", "d-cache-sets"},
    {"Instruction", "i-cache-size", "i-cache-line-size", "i-cache-block-size", "i-cache-sets"},
    {"Data", "d-cache-size", "d-cache-line-size", "d-cache-block-size", "d-cache-sets"},
};

struct cache_obj {
    of_node* node;
    cache_kind kind;
    int level;
    cpumask shared_cpu_map;
    cache_obj* next;       // the next cache outward
    cache_obj* next_local; // the other half of a split level
    list_head list;
};
LIST_HEAD(cache_list);

struct cache_index_dir {
    kobject kobj;
    cache_obj* cache;
};

cache_obj* cache_lookup(const of_node* np, int level) {
    cache_obj* c;
    list_for_each_entry(c, &cache_list, list) {
        if (c->node != np) continue;
        WARN_ONCE(c->level != level, "cache level mismatch on lookup (got %d, expected %d)\n", c->level, level);
        return c;
    }
    return nullptr;
}

cache_obj* cache_new(of_node* np, cache_kind kind, int level) {
    cache_obj* c = (cache_obj*)kzalloc(sizeof(*c), GFP_KERNEL);
    if (!c) return nullptr;
    c->node = np;
    c->kind = kind;
    c->level = level;
    list_add_tail(&c->list, &cache_list);
    return c;
}

// One object for a unified cache, a linked data and instruction pair for
// a split one.
cache_obj* cache_do_one_devnode(of_node* np, int level) {
    if (of_property_read_bool(np, "cache-unified")) {
        cache_kind kind = of_find_property(np, "d-cache-size", nullptr) ? CACHE_UNIFIED : CACHE_INSTRUCTION;
        return cache_new(np, kind, level);
    }
    cache_obj* d = cache_new(np, CACHE_DATA, level);
    cache_obj* i = cache_new(np, CACHE_INSTRUCTION, level);
    if (!d || !i) return nullptr;
    d->next_local = i;
    return d;
}

cache_obj* cache_lookup_or_instantiate(of_node* np, int level) {
    cache_obj* c = cache_lookup(np, level);
    return c ? c : cache_do_one_devnode(np, level);
}

void link_cache_lists(cache_obj* smaller, cache_obj* bigger) {
    while (smaller->next) {
        if (smaller->next == bigger) return;
        smaller = smaller->next;
    }
    smaller->next = bigger;
    WARN_ONCE(bigger->level != smaller->level + 1, "linking L%i cache %pOFP to L%i cache %pOFP; skipped a level?\n",
              smaller->level, smaller->node, bigger->level, bigger->node);
}

bool cache_read_u32(const cache_obj* c, const char* prop, u32* out) {
    return of_property_read_u32_at(c->node, prop, 0, out) == 0;
}

int cache_size(const cache_obj* c, u32* out) { return cache_read_u32(c, kind_props[c->kind].size, out) ? 0 : -ENODEV; }
int cache_line_size(const cache_obj* c, u32* out) {
    if (cache_read_u32(c, kind_props[c->kind].line_size, out)) return 0;
    return cache_read_u32(c, kind_props[c->kind].block_size, out) ? 0 : -ENODEV;
}
int cache_nr_sets(const cache_obj* c, u32* out) { return cache_read_u32(c, kind_props[c->kind].nr_sets, out) ? 0 : -ENODEV; }
int cache_associativity(const cache_obj* c, u32* out) {
    u32 sets, size, line;
    if (cache_nr_sets(c, &sets) || cache_size(c, &size) || cache_line_size(c, &line)) return -ENODEV;
    if (sets == 1) {
        *out = 0;
        return 0;
    }
    if (!sets || !line) return -ENODEV;
    *out = size / sets / line;
    return 0;
}

cache_obj* index_cache(kobject* k) { return container_of(k, cache_index_dir, kobj)->cache; }

ssize_t type_show(kobject* k, kobj_attribute*, char* buf) { return sysfs_emit(buf, "%s\n", kind_props[index_cache(k)->kind].name); }
ssize_t level_show(kobject* k, kobj_attribute*, char* buf) { return sysfs_emit(buf, "%d\n", index_cache(k)->level); }
ssize_t shared_cpu_map_show(kobject* k, kobj_attribute*, char* buf) {
    return sysfs_emit(buf, "%*pb\n", 1, index_cache(k)->shared_cpu_map.bits);
}
ssize_t shared_cpu_list_show(kobject* k, kobj_attribute*, char* buf) {
    return sysfs_emit(buf, "%*pbl\n", 1, index_cache(k)->shared_cpu_map.bits);
}
ssize_t size_show(kobject* k, kobj_attribute*, char* buf) {
    u32 v;
    int err = cache_size(index_cache(k), &v);
    return err ? err : sysfs_emit(buf, "%uK\n", v >> 10);
}
ssize_t line_size_show(kobject* k, kobj_attribute*, char* buf) {
    u32 v;
    int err = cache_line_size(index_cache(k), &v);
    return err ? err : sysfs_emit(buf, "%u\n", v);
}
ssize_t nr_sets_show(kobject* k, kobj_attribute*, char* buf) {
    u32 v;
    int err = cache_nr_sets(index_cache(k), &v);
    return err ? err : sysfs_emit(buf, "%u\n", v);
}
ssize_t associativity_show(kobject* k, kobj_attribute*, char* buf) {
    u32 v;
    int err = cache_associativity(index_cache(k), &v);
    return err ? err : sysfs_emit(buf, "%u\n", v);
}

kobj_attribute cache_type_attr = {{"type", 0444}, type_show, nullptr};
kobj_attribute cache_level_attr = {{"level", 0444}, level_show, nullptr};
kobj_attribute cache_shared_cpu_map_attr = {{"shared_cpu_map", 0444}, shared_cpu_map_show, nullptr};
kobj_attribute cache_shared_cpu_list_attr = {{"shared_cpu_list", 0444}, shared_cpu_list_show, nullptr};
kobj_attribute cache_size_attr = {{"size", 0444}, size_show, nullptr};
kobj_attribute cache_line_size_attr = {{"coherency_line_size", 0444}, line_size_show, nullptr};
kobj_attribute cache_nr_sets_attr = {{"number_of_sets", 0444}, nr_sets_show, nullptr};
kobj_attribute cache_assoc_attr = {{"ways_of_associativity", 0444}, associativity_show, nullptr};

sysfs_attribute* cache_index_default_attrs[] = {&cache_type_attr.attr, &cache_level_attr.attr,
                                                &cache_shared_cpu_map_attr.attr, &cache_shared_cpu_list_attr.attr,
                                                nullptr};
const sysfs_attr_group cache_index_group = {.attrs = cache_index_default_attrs};
const sysfs_attr_group* cache_index_groups[] = {&cache_index_group, nullptr};
kobj_attribute* const cache_index_opt_attrs[] = {&cache_size_attr, &cache_line_size_attr, &cache_nr_sets_attr,
                                                 &cache_assoc_attr};

void cache_index_release(kobject* k) { kfree(container_of(k, cache_index_dir, kobj)); }
const kobj_type cache_index_type = {
    .release = cache_index_release, .sysfs_ops = &kobj_sysfs_ops, .default_groups = cache_index_groups};

// The optional attributes appear only where their value can be read.
void cache_index_opt_attrs_add(cache_index_dir* dir) {
    char* page = (char*)kzalloc(4096, GFP_KERNEL);
    if (!page) return;
    for (kobj_attribute* a : cache_index_opt_attrs) {
        if (a->show(&dir->kobj, a, page) < 0) continue;
        if (sysfs_create_file(&dir->kobj, &a->attr))
            pr_debug("could not create index%d/%s\n", 0, a->attr.name);
    }
    kfree(page);
}

kobject* cache_dir;

void cacheinfo_cpu_online(int cpu) {
    of_node* np = of_cpu_node_for(cpu, nullptr);
    if (!np) {
        WARN_ONCE(true, "no OF node found for CPU %i\n", cpu);
        return;
    }
    cache_obj* first = cache_lookup_or_instantiate(np, 1);
    if (!first) return;
    WARN_ONCE(first->level != 1, "instantiating cache chain from L%d %s cache for %pOFP instead of an L1\n",
              first->level, kind_props[first->kind].name, first->node);
    const char* type = nullptr;
    of_property_read_string(np, "device_type", &type);
    WARN_ONCE(!type || strcmp(type, "cpu"), "instantiating cache chain from node %pOFP of type '%s' instead of a cpu node\n",
              np, type ? type : "");
    cache_obj* c = first;
    for (of_node* next = of_next_cache_node(np); next; next = of_next_cache_node(next)) {
        cache_obj* outer = cache_lookup_or_instantiate(next, c->level + 1);
        if (!outer) break;
        link_cache_lists(c, outer);
        c = outer;
    }
    for (cache_obj* o = first; o; o = o->next)
        for (cache_obj* half = o; half; half = half->next_local) {
            WARN_ONCE(half->shared_cpu_map.bits[0] & (1ul << cpu), "CPU %i already accounted in %pOFP(%s)\n", cpu,
                      half->node, kind_props[half->kind].name);
            half->shared_cpu_map.bits[0] |= 1ul << cpu;
        }
    device* dev = cpu_device_of(cpu);
    if (!dev) {
        WARN_ONCE(true, "no dev for CPU %i\n", cpu);
        return;
    }
    cache_dir = kobject_create_and_add("cache", &dev->kobj);
    if (!cache_dir) return;
    int index = 0;
    for (cache_obj* o = first; o; o = o->next)
        for (cache_obj* half = o; half; half = half->next_local) {
            cache_index_dir* dir = (cache_index_dir*)kzalloc(sizeof(*dir), GFP_KERNEL);
            if (!dir) return;
            dir->cache = half;
            if (kobject_init_and_add(&dir->kobj, &cache_index_type, cache_dir, "index%d", index++)) {
                kobject_put(&dir->kobj);
                continue;
            }
            cache_index_opt_attrs_add(dir);
        }
}

DEFINE_MUTEX(cpu_attr_lock);

ssize_t physical_id_show(device* dev, device_attribute*, char* buf) {
    return sysfs_emit(buf, "%d\n", (int)of_cpu_hw_id(dev->of_node, 0));
}
const device_attribute dev_attr_physical_id = {{"physical_id", 0444}, physical_id_show, nullptr};

int cpu_sysfs_start() {
    {
        mutex_guard g(&cpu_attr_lock);
        device* dev = cpu_device_of(0);
        BUG_ON(!dev || device_create_file(dev, &dev_attr_physical_id));
    }
    cacheinfo_cpu_online(0);
    return 0;
}

}  // namespace

device_initcall(cpu_sysfs_start);
