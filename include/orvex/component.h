// Components: parts of an aggregate device, kept in one registry.
#pragma once

#include <orvex/types.h>

struct device;

struct component_ops_table {
    int (*bind)(device* comp, device* master, void* data);
    void (*unbind)(device* comp, device* master, void* data);
};

int component_register(device* dev, const component_ops_table* ops);
int component_register_typed(device* dev, const component_ops_table* ops, int subcomponent);
void component_unregister(device* dev, const component_ops_table* ops);
// The registry's entries for this pair.
size_t component_count(device* dev, const component_ops_table* ops);
