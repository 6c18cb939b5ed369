// Pools held by devices: a device's pools are managed resources, found by
// name, or through a device-tree phandle to the node that owns them.
#include <orvex/device.h>
#include <orvex/devres.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/genalloc.h>
#include <orvex/of.h>
#include <orvex/platform_device.h>
#include <orvex/slab.h>
#include <orvex/string.h>

namespace {
// A null name matches only a pool without one.
int devm_gen_pool_match(device*, void* res, void* data) {
    gen_pool* pool = *(gen_pool**)res;
    const char* name = (const char*)data;
    if (!name || !pool->name) return !name && !pool->name;
    return !strcmp(name, pool->name);
}
}  // namespace

void devm_gen_pool_release(device*, void* res) { gen_pool_delete(*(gen_pool**)res); }

gen_pool* gen_pool_find_on_device(device* dev, const char* name) {
    auto** p = (gen_pool**)devres_find(dev, devm_gen_pool_release, devm_gen_pool_match, (void*)name);
    return p ? *p : nullptr;
}

// One pool per name on a device.
gen_pool* devm_gen_pool_create(device* dev, int min_alloc_order, int nid, const char* name) {
    if (gen_pool_find_on_device(dev, name)) return (gen_pool*)ERR_PTR(-EINVAL);
    const char* pool_name = nullptr;
    if (name) {
        pool_name = kstrdup_const(name, GFP_KERNEL);
        if (!pool_name) return (gen_pool*)ERR_PTR(-ENOMEM);
    }
    auto** ptr = (gen_pool**)__devres_alloc_node(devm_gen_pool_release, sizeof(gen_pool*), GFP_KERNEL, nid,
                                                 "devm_gen_pool_release");
    gen_pool* pool = ptr ? gen_pool_new(min_alloc_order, nid) : nullptr;
    if (!pool) {
        if (ptr) devres_free(ptr);
        kfree_const(pool_name);
        return (gen_pool*)ERR_PTR(-ENOMEM);
    }
    pool->name = pool_name;
    *ptr = pool;
    devres_add(dev, ptr);
    return pool;
}

// The node's own device holds its unnamed pool; a node without a device is
// a part of its parent's memory, whose pool bears the node's label or name.
gen_pool* of_gen_pool_get(const of_node* np, const char* propname, int index) {
    of_node* np_pool = of_parse_phandle_at(np, propname, index);
    if (!np_pool) return nullptr;
    const char* name = nullptr;
    platform_dev* pdev = of_platform_device_for_node(np_pool);
    if (!pdev) {
        if (!np_pool->parent) return nullptr;
        pdev = of_platform_device_for_node(np_pool->parent);
        if (of_property_read_string(np_pool, "label", &name)) name = np_pool->name;
    }
    if (!pdev) return nullptr;
    gen_pool* pool = gen_pool_find_on_device(&pdev->dev, name);
    put_device(&pdev->dev);
    return pool;
}
