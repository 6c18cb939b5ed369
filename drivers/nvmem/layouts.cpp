// Layouts of NVMEM providers: a provider whose node has an "nvmem-layout"
// child with a "compatible" gets one layout device on the "nvmem-layout"
// bus, and the layout driver bound to it describes the provider's cells.
// "fixed-layout" takes them from the layout node's children.
#include "internals.h"

#include <orvex/errno.h>
#include <orvex/init.h>
#include <orvex/of.h>
#include <orvex/slab.h>
#include <orvex/sprintf.h>

namespace {

int layout_bus_match(device* dev, const dev_driver* drv) { return of_match_device(drv->of_match_table, dev) != nullptr; }

void layout_release(device* dev) { kfree(container_of(dev, nvmem_layout, dev)); }

int fixed_layout_probe(device* dev) {
    nvmem_provider* nvmem = container_of(dev, nvmem_layout, dev)->nvmem;
    int err = nvmem_cells_from_tree(nvmem, dev->of_node);
    if (!err) err = nvmem_cell_files_update(nvmem);
    if (err) nvmem_cells_drop_under(nvmem, dev->of_node);
    return err;
}

const of_match_entry fixed_layout_ids[] = {{.compatible = "fixed-layout"}, {}};

dev_driver fixed_layout_driver = {
    .name = "nvmem-fixed-layout",
    .bus = &nvmem_layout_bus,
    .of_match_table = fixed_layout_ids,
    .probe = fixed_layout_probe,
};

}  // namespace

bus_type nvmem_layout_bus = {.name = "nvmem-layout", .match = layout_bus_match};

int nvmem_layout_driver_register(dev_driver* drv) {
    drv->bus = &nvmem_layout_bus;
    return driver_register(drv);
}

void nvmem_layout_driver_unregister(dev_driver* drv) { driver_unregister(drv); }

int nvmem_layout_create(nvmem_provider* nvmem) {
    of_node* np = of_get_child_by_name(nvmem->dev.of_node, "nvmem-layout");
    if (!np || !of_find_property(np, "compatible", nullptr)) return 0;
    if (of_node_check_flag(np, OF_POPULATED)) return 0;  // made once
    auto* layout = (nvmem_layout*)kzalloc(sizeof(nvmem_layout), GFP_KERNEL);
    if (!layout) return -ENOMEM;
    layout->nvmem = nvmem;
    device_initialize(&layout->dev);
    layout->dev.parent = &nvmem->dev;
    layout->dev.bus = &nvmem_layout_bus;
    layout->dev.of_node = np;
    layout->dev.release = layout_release;
    int err = dev_set_name(&layout->dev, "%s-layout", dev_name(&nvmem->dev));
    if (!err) err = device_add(&layout->dev);
    if (err) {
        put_device(&layout->dev);
        return err;
    }
    of_node_set_flag(np, OF_POPULATED);
    nvmem->layout = &layout->dev;
    return 0;
}

void nvmem_layout_destroy(nvmem_provider* nvmem) {
    device* dev = nvmem->layout;
    if (!dev) return;
    nvmem->layout = nullptr;
    of_node_clear_flag(dev->of_node, OF_POPULATED);
    device_unregister(dev);
}

struct module* nvmem_layout_owner(const nvmem_provider* nvmem) {
    return nvmem->layout && nvmem->layout->driver ? nvmem->layout->driver->owner : nullptr;
}

namespace {
int nvmem_layout_start() {
    int err = bus_register(&nvmem_layout_bus);
    return err ? err : driver_register(&fixed_layout_driver);
}
}  // namespace

// Before the providers, which may ask for a layout as they register.
arch_initcall(nvmem_layout_start);
