// Platform devices made from the device tree: one per compatible node below
// the root and below each node of the bus table, named after its translated
// address, with memory resources from "reg" and the "of:" modalias.
#include <orvex/bitops.h>
#include <orvex/bug.h>
#include <orvex/devres.h>
#include <orvex/errno.h>
#include <orvex/init.h>
#include <orvex/mutex.h>
#include <orvex/of.h>
#include <orvex/platform_device.h>
#include <orvex/printk.h>
#include <orvex/slab.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>

#include <libfdt.h>

const of_match_entry console_bus_ids[] = {
    {"", "", "nintendo,hollywood", nullptr},
    {},
};

namespace {

const of_match_entry of_skip_table[] = {
    {"", "", "operating-points-v2", nullptr},
    {},
};

// The node's unit name up to its '@'.
int print_node_name(char* buf, size_t size, const of_node* np) {
    const char* u = np->full_name;
    const char* at = strchr(u, '@');
    int len = at ? (int)(at - u) : (int)strlen(u);
    return scnprintf(buf, size, "%.*s", len, u);
}

}  // namespace

void of_device_make_name(device* dev) {
    char name[128] = "", part[128] = "", tmp[128];
    for (const of_node* np = dev->of_node; np && np->parent; np = np->parent) {
        int len;
        const u32* reg = (const u32*)of_property_value(np, "reg", &len);
        u64 addr = reg ? of_cpu_address(np, reg) : OF_BAD_ADDR;
        if (addr != OF_BAD_ADDR) {
            char nn[64];
            print_node_name(nn, sizeof(nn), np);
            u32 mask;
            if (!of_read_u32_prop(np, "mask", &mask))
                scnprintf(name, sizeof(name), part[0] ? "%llx.%x.%s:%s" : "%llx.%x.%s", (unsigned long long)addr,
                          mask ? __builtin_ctz(mask) : 0, nn, part);
            else
                scnprintf(name, sizeof(name), part[0] ? "%llx.%s:%s" : "%llx.%s", (unsigned long long)addr, nn,
                          part);
            dev_set_name(dev, "%s", name);
            return;
        }
        if (part[0])
            scnprintf(tmp, sizeof(tmp), "%s:%s", np->full_name, part);
        else
            scnprintf(tmp, sizeof(tmp), "%s", np->full_name);
        strscpy(part, tmp, sizeof(part));
    }
    dev_set_name(dev, "%s", part);
}

int of_modalias_text(const of_node* np, char* buf, int size) {
    if (size < 1 || !buf) return -EINVAL;
    char nn[64];
    print_node_name(nn, sizeof(nn), np);
    const char* type = (const char*)of_property_value(np, "device_type", nullptr);
    int total = snprintf(buf, size, "of:N%sT%s", nn, type ? type : "(null)");
    const of_property* pp = of_find_property(np, "compatible", nullptr);
    for (const char* c = of_prop_next_string(pp, nullptr); c; c = of_prop_next_string(pp, c)) {
        int start = total < size ? total : size;
        total += snprintf(buf + start, size - start, "C%s", c);
        for (int i = start; i < size && buf[i]; i++)
            if (buf[i] == ' ') buf[i] = '_';
    }
    return total;
}

int of_device_modalias_line(const device* dev, char* buf, int size) {
    if (!dev->of_node || test_bit(DEV_OF_NODE_REUSED, &dev->flags)) return -ENODEV;
    int len = of_modalias_text(dev->of_node, buf, size - 2);
    if (len < 0) return len;
    if (len > size - 2) return -ENOMEM;
    buf[len++] = '\n';
    buf[len] = 0;
    return len;
}

platform_dev* of_platform_device_alloc(of_node* np, const char* name, device* parent) {
    platform_dev* pdev = platform_device_new("", PLATFORM_DEVID_NONE);
    if (!pdev) return nullptr;
    int n = 0;
    resource tmp;
    while (!of_reg_to_resource(np, n, &tmp)) n++;
    if (n) {
        resource* res = (resource*)kzalloc(sizeof(resource) * n, GFP_KERNEL);
        if (!res) {
            platform_device_drop(pdev);
            return nullptr;
        }
        for (int i = 0; i < n; i++) WARN_ON(of_reg_to_resource(np, i, &res[i]));
        pdev->resource = res;
        pdev->num_resources = n;
    }
    pdev->dev.of_node = np;
    pdev->dev.fwnode = &np->fwnode;
    pdev->dev.parent = parent ? parent : &platform_bus;
    if (name)
        dev_set_name(&pdev->dev, "%s", name);
    else
        of_device_make_name(&pdev->dev);
    return pdev;
}

int of_platform_device_add(platform_dev* pdev) {
    BUG_ON(!pdev->dev.of_node);
    pdev->name = dev_name(&pdev->dev);
    pdev->id = PLATFORM_DEVID_NONE;
    return device_add(&pdev->dev);
}

platform_dev* of_platform_device_create_data(of_node* np, const char* name, void* data, device* parent) {
    if (!of_device_is_available(np) || __test_and_set_bit(OF_POPULATED, &np->flags)) return nullptr;
    platform_dev* pdev = of_platform_device_alloc(np, name, parent);
    if (!pdev) goto fail;
    pdev->dev.coherent_dma_mask = 0xffffffffull;
    if (!pdev->dev.dma_mask) pdev->dev.dma_mask = &pdev->dev.coherent_dma_mask;
    pdev->dev.bus = &platform_bus_desc;
    pdev->dev.platform_data = data;
    of_msi_setup(&pdev->dev, np);
    if (of_platform_device_add(pdev)) {
        pdev->dev.platform_data = nullptr;
        platform_device_drop(pdev);
        goto fail;
    }
    return pdev;
fail:
    __clear_bit(OF_POPULATED, &np->flags);
    return nullptr;
}

platform_dev* of_platform_make_device(of_node* np, const char* name, device* parent) {
    return of_platform_device_create_data(np, name, nullptr, parent);
}

namespace {

// The lookup row for a node: the first compatible row whose address
// matches the node's first "reg" entry, else one with neither address nor
// name.
const of_aux_entry* aux_row(const of_aux_entry* lookup, const of_node* np) {
    if (!lookup) return nullptr;
    bool compatible = false;
    for (const of_aux_entry* a = lookup; a->compatible; a++) {
        if (!of_device_is_compatible(np, a->compatible)) continue;
        compatible = true;
        resource res;
        if (!of_reg_to_resource(np, 0, &res) && res.start != a->phys_addr) continue;
        return a;
    }
    if (!compatible) return nullptr;
    for (const of_aux_entry* a = lookup; a->compatible; a++)
        if (of_device_is_compatible(np, a->compatible) && !a->phys_addr && !a->name) return a;
    return nullptr;
}

}  // namespace

int of_platform_create_subtree(of_node* np, const of_match_entry* matches, const of_aux_entry* lookup,
                               device* parent, bool strict) {
    if (strict && !of_find_property(np, "compatible", nullptr)) return 0;
    if (of_match_node(of_skip_table, np)) return 0;
    if (of_node_check_flag(np, OF_POPULATED_BUS)) return 0;
    const of_aux_entry* aux = aux_row(lookup, np);
    if (of_device_is_compatible(np, "arm,primecell")) return 0;
    platform_dev* pdev = of_platform_device_create_data(np, aux ? aux->name : nullptr,
                                                        aux ? aux->platform_data : nullptr, parent);
    if (!pdev || !of_match_node(matches, np)) return 0;
    int rc = 0;
    for (of_node* c = of_get_next_child(np, nullptr); c && !rc; c = of_get_next_child(np, c))
        rc = of_platform_create_subtree(c, matches, lookup, &pdev->dev, strict);
    of_node_set_flag(np, OF_POPULATED_BUS);
    return rc;
}

int of_platform_destroy_one(device* dev, void*) {
    of_node* np = dev->of_node;
    if (!np || !of_node_check_flag(np, OF_POPULATED)) return 0;
    if (of_node_check_flag(np, OF_POPULATED_BUS)) device_walk_children_backwards(dev, nullptr, of_platform_destroy_one);
    __clear_bit(OF_POPULATED, &np->flags);
    __clear_bit(OF_POPULATED_BUS, &np->flags);
    if (dev->bus == &platform_bus_desc) platform_device_unregister(to_platform_dev(dev));
    return 0;
}

void of_platform_unpopulate(device* parent) {
    if (parent->of_node && of_node_check_flag(parent->of_node, OF_POPULATED_BUS)) {
        device_walk_children_backwards(parent, nullptr, of_platform_destroy_one);
        __clear_bit(OF_POPULATED_BUS, &parent->of_node->flags);
    }
}

int of_device_uevent_modalias(const device* dev, uevent_env* env) {
    if (!dev->of_node || test_bit(DEV_OF_NODE_REUSED, &dev->flags)) return -ENODEV;
    if (add_uevent_var(env, "MODALIAS=")) return -ENOMEM;
    int room = (int)sizeof(env->buf) - env->buflen;
    int len = of_modalias_text(dev->of_node, &env->buf[env->buflen - 1], room + 1);
    if (len < 0 || len >= room + 1) return -ENOMEM;
    env->buflen += len;
    return 0;
}

void of_device_uevent_vars(const device* dev, uevent_env* env) {
    const of_node* np = dev->of_node;
    if (!np) return;
    add_uevent_var(env, "OF_NAME=%pOFn", np);
    add_uevent_var(env, "OF_FULLNAME=%pOF", np);
    const char* type = (const char*)of_property_value(np, "device_type", nullptr);
    if (type) add_uevent_var(env, "OF_TYPE=%s", type);
    const of_property* pp = of_find_property(np, "compatible", nullptr);
    int n = 0;
    for (const char* c = of_prop_next_string(pp, nullptr); c; c = of_prop_next_string(pp, c))
        add_uevent_var(env, "OF_COMPATIBLE_%d=%s", n++, c);
    add_uevent_var(env, "OF_COMPATIBLE_N=%d", n);
    mutex_guard g(&of_tree_mutex);
    int seen = 0;
    of_alias_record* ap;
    list_for_each_entry(ap, &of_alias_list, link) if (ap->np == np) add_uevent_var(env, "OF_ALIAS_%d=%s", seen++, ap->alias);
}

int of_platform_populate_tree(of_node* root, const of_match_entry* matches, const of_aux_entry* lookup,
                              device* parent) {
    if (!root) root = of_node_by_path("/");
    if (!root) return -EINVAL;
    int rc = 0;
    sync_state_hold();
    for (of_node* c = of_get_next_child(root, nullptr); c && !rc; c = of_get_next_child(root, c))
        rc = of_platform_create_subtree(c, matches, lookup, parent, true);
    sync_state_release();
    of_node_set_flag(root, OF_POPULATED_BUS);
    return rc;
}

namespace {
void devm_populate_release(device* dev, void*) { of_platform_unpopulate(dev); }
int devm_populate_match(device*, void*, void*) { return 1; }
}  // namespace

int devm_of_platform_populate(device* dev) {
    void* rec = __devres_alloc_node(devm_populate_release, sizeof(device*), GFP_KERNEL, -1, "of_populate");
    if (!rec) return -ENOMEM;
    int rc = of_platform_populate_tree(dev->of_node, nullptr, nullptr, dev);
    if (rc) {
        devres_free(rec);
        return rc;
    }
    devres_add(dev, rec);
    return 0;
}

void devm_of_platform_unpopulate(device* dev) {
    int rc = devres_release(dev, devm_populate_release, devm_populate_match, nullptr);
    WARN_ON(rc);
}

int of_dma_setup(device* dev, const of_node* np, bool force_dma, const u32*) {
    const of_dma_region* map = dev->dma_range_map;
    of_dma_region* found = nullptr;
    if (!map) {
        const of_node* bus = np == dev->of_node ? of_dma_parent(np) : np;
        int ret = of_dma_regions(bus, &found);
        if (ret && !force_dma) return ret == -ENODEV ? 0 : ret;
        map = found;
    }
    u64 end = 0;
    for (const of_dma_region* r = map; r && r->size; r++) {
        u64 last = (u64)r->dma_start + r->size - 1;
        if (last > end) end = last;
    }
    if (!dev->dma_mask) {
        dev_warn(dev, "DMA mask not set\n");
        dev->dma_mask = &dev->coherent_dma_mask;
    }
    if (!map) end = dev->coherent_dma_mask ? dev->coherent_dma_mask : 0xffffffffull;
    int bits = end ? 64 - __builtin_clzll(end) : 0;
    u64 mask = bits >= 64 ? ~0ull : (1ull << bits) - 1;
    dev->coherent_dma_mask &= mask;
    *dev->dma_mask &= mask;
    if (found) {
        dev->bus_dma_limit = end;
        dev->dma_range_map = found;
    }
    return 0;
}

namespace {
int match_node(device* dev, const void* np) { return dev->of_node == np; }
}  // namespace

platform_dev* of_platform_device_for_node(of_node* np) {
    device* dev = bus_find_device(&platform_bus_desc, nullptr, np, match_node);
    return dev ? to_platform_dev(dev) : nullptr;
}

namespace {

// Supplier sync-state waits until the tree's devices are all made; the
// boot's displays become devices of their own.
int of_platform_boot_displays() {
    sync_state_hold();
    if (of_property_read_bool(of_chosen_node, "orvex,bootx-noscreen")) {
        platform_dev* pdev = platform_device_new("bootx-noscreen", 0);
        if (!pdev) {
            pr_warn("OF: failed to make bootx-noscreen\n");
            return -ENOMEM;
        }
        int err = platform_device_insert(pdev);
        if (err) {
            platform_device_drop(pdev);
            pr_warn("OF: bootx-noscreen not added: %d\n", err);
            return err;
        }
    }
    of_node* boot = nullptr;
    for (of_node* np = of_find_node_by_device_type(nullptr, "display"); np;
         np = of_find_node_by_device_type(np, "display")) {
        if (!of_property_read_bool(np, "orvex,opened") || !of_property_read_bool(np, "orvex,boot-display")) continue;
        boot = np;
        if (!of_platform_device_create_data(np, "of-display", nullptr, nullptr)) {
            pr_warn("OF: failed to make the boot display device\n");
            return -ENOMEM;
        }
        break;
    }
    int id = boot ? 1 : 0;
    for (of_node* np = of_find_node_by_device_type(nullptr, "display"); np;
         np = of_find_node_by_device_type(np, "display")) {
        if (np == boot || !of_property_read_bool(np, "orvex,opened")) continue;
        char name[16];
        if (snprintf(name, sizeof(name), "of-display.%d", id++) > 13) continue;
        of_platform_device_create_data(np, name, nullptr, nullptr);
    }
    return 0;
}
arch_initcall(of_platform_boot_displays);

int of_platform_sync_resume() {
    sync_state_release();
    return 0;
}
late_initcall_sync(of_platform_sync_resume);

}  // namespace
