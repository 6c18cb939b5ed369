// The component registry: devices that declare themselves parts an
// aggregate device may collect.  No aggregate exists on this machine, so
// an entry stays unbound for its whole life.
#include <orvex/component.h>

#include <orvex/bug.h>
#include <orvex/errno.h>
#include <orvex/list.h>
#include <orvex/mutex.h>
#include <orvex/slab.h>

namespace {

// Keeps one entry per registration on a single list guarded by a mutex. Both register calls go
// through component_add, which appends; unregistering unlinks the oldest entry with the same
// device and operations. The same pair may be added repeatedly, and each addition needs its own
// removal.
struct component_entry {
    list_head node;
    void* aggregate;
    bool bound;
    const component_ops_table* ops;
    int subcomponent;
    device* dev;
};

DEFINE_MUTEX(component_registry_mutex);
LIST_HEAD(component_registry_list);

int component_add(device* dev, const component_ops_table* ops, int subcomponent) {
    // Zeroed memory is what makes a new entry start with no aggregate and bound false.
    component_entry* c = (component_entry*)kzalloc(sizeof(*c), GFP_KERNEL);
    if (!c) return -ENOMEM;
    c->ops = ops;
    c->subcomponent = subcomponent;
    c->dev = dev;
    mutex_guard g(&component_registry_mutex);
    list_add_tail(&c->node, &component_registry_list);
    return 0;
}

}  // namespace

int component_register(device* dev, const component_ops_table* ops) { return component_add(dev, ops, 0); }

int component_register_typed(device* dev, const component_ops_table* ops, int subcomponent) {
    // 0 is the value component_register stores for an untyped entry, so a typed one may not use
    // it.
    if (WARN_ON(subcomponent == 0)) return -EINVAL;
    return component_add(dev, ops, subcomponent);
}

void component_unregister(device* dev, const component_ops_table* ops) {
    component_entry* found = nullptr;
    {
        mutex_guard g(&component_registry_mutex);
        component_entry* c;
        list_for_each_entry(c, &component_registry_list, node) {
            if (c->dev == dev && c->ops == ops) {
                found = c;
                list_del(&c->node);
                break;
            }
        }
    }
    // The entry is already off the list, so it can be freed without the mutex.
    if (WARN_ON(!found)) return;
    kfree(found);
}

size_t component_count(device* dev, const component_ops_table* ops) {
    mutex_guard g(&component_registry_mutex);
    size_t n = 0;
    component_entry* c;
    list_for_each_entry(c, &component_registry_list, node) n += c->dev == dev && c->ops == ops;
    return n;
}
