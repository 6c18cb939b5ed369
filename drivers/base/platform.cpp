// The platform bus: devices made by platform code or from the device tree,
// matched with drivers by override name, device-tree table, id table or name.
#include <orvex/bitops.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/idr.h>
#include <orvex/devres.h>
#include <orvex/irq.h>
#include <orvex/of.h>
#include <orvex/of_address.h>
#include <orvex/preempt.h>
#include <orvex/property.h>
#include <orvex/sysfs.h>
#include <orvex/platform_device.h>
#include <orvex/printk.h>
#include <orvex/slab.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>

namespace {

// Carries a platform device from allocation to removal and binds it to a driver. A device is
// allocated, given copies of its resources and data, then inserted, which names it, claims its
// address ranges and adds it to the bus; the driver core then calls match and probe here, which
// lead to the driver's own hooks. Once initialised, a device is freed through its reference count,
// so later failures end in a put and not in a plain kfree. The lookup helpers let a driver fetch
// its memory regions and interrupts.
DEFINE_IDA(platform_devid_allocator);

// Release hook, run when the last reference goes. The name needs no kfree of its own, as it lies
// in the same allocation as the device; resources and data are separate copies made by the
// setters.
void platform_device_free_parts(device* dev) {
    platform_dev* pdev = to_platform_dev(dev);
    kfree(dev->platform_data);
    kfree(pdev->resource);
    kfree(pdev);
}

void no_release(device*) {}

// The table must end with an entry whose name is empty, or the loop runs past it.
const platform_id_entry* id_match(const platform_id_entry* id, const platform_dev* pdev) {
    for (; id->name[0]; id++)
        if (!strcmp(pdev->name, id->name)) return id;
    return nullptr;
}

// The order of the tests matters. An override decides alone: if it is set and differs from the
// driver's name, no table is looked at. A device-tree match comes next. A driver with an id table
// is then judged by that table only, so a device that merely shares the driver's name is refused;
// the plain name comparison is left for drivers without one.
int platform_bus_match(device* dev, const dev_driver* drv) {
    platform_dev* pdev = to_platform_dev(dev);
    const platform_drv* pdrv = to_platform_drv(const_cast<dev_driver*>(drv));
    {
        preempt_guard g;
        if (dev->driver_override) return !strcmp(dev->driver_override, drv->name);
    }
    if (of_match_device(drv->of_match_table, dev)) return 1;
    if (pdrv->id_table) {
        pdev->id_entry = id_match(pdrv->id_table, pdev);
        return pdev->id_entry != nullptr;
    }
    return !strcmp(pdev->name, drv->name);
}

int platform_bus_uevent(const device* dev, uevent_env* env) {
    int rc = of_device_uevent_modalias(dev, env);
    // Only -ENODEV leads to the name-based modalias; success and other errors are returned as they
    // are.
    if (rc != -ENODEV) return rc;
    return add_uevent_var(env, "MODALIAS=%s%s", "platform:", to_platform_dev(const_cast<device*>(dev))->name);
}

int platform_bus_probe(device* dev) {
    platform_drv* drv = to_platform_drv(dev->driver);
    if (drv->probe == platform_probe_refuse) return -ENXIO;
    int ret = platform_bus_dma_setup(dev);
    if (ret) return ret;
    if (!drv->probe) return 0;
    ret = drv->probe(to_platform_dev(dev));
    // Passing -EPROBE_DEFER on would make the driver core try again later; a driver that rules
    // this out gets a final -ENXIO.
    if (drv->prevent_deferred_probe && ret == -EPROBE_DEFER) {
        pr_warn("%s: probe deferral not supported\n", dev_name(dev));
        ret = -ENXIO;
    }
    return ret;
}

void platform_bus_remove(device* dev) {
    platform_drv* drv = to_platform_drv(dev->driver);
    if (drv->remove) drv->remove(to_platform_dev(dev));
}

void platform_bus_shutdown(device* dev) {
    if (!dev->driver) return;
    platform_drv* drv = to_platform_drv(dev->driver);
    if (drv->shutdown) drv->shutdown(to_platform_dev(dev));
}

// Detaches the node first, because the second call frees the device it is attached to.
void platform_device_free_with_swnode(device* dev) {
    device_detach_software_node(dev);
    platform_device_free_parts(dev);
}

// "numa_node" is never shown: the console has one memory node.
ssize_t numa_node_show(device*, device_attribute*, char* buf) { return sysfs_emit(buf, "%d\n", -1); }
ssize_t modalias_attr_show(device* dev, device_attribute*, char* buf) {
    return platform_modalias_show(dev, buf, 4096);
}
device_attribute dev_attr_modalias = {{"modalias", 0444}, modalias_attr_show, nullptr};
device_attribute dev_attr_numa_node = {{"numa_node", 0444}, numa_node_show, nullptr};
sysfs_attribute* platform_dev_attrs[] = {&dev_attr_modalias.attr, &dev_attr_numa_node.attr, nullptr};

// A mode of 0 keeps an attribute from being created; the others keep their declared mode.
u16 platform_attr_visible(kobject*, sysfs_attribute* a, int) {
    return a == &dev_attr_numa_node.attr ? 0 : a->mode;
}

}  // namespace

// Devices from the tree are set up for DMA by the tree; others need nothing.
int platform_bus_dma_setup(device* dev) {
    if (is_of_node(dev->fwnode)) return of_dma_setup(dev, dev->of_node, true, nullptr);
    return 0;
}

namespace {

const sysfs_attr_group platform_dev_group = {.is_visible = platform_attr_visible, .attrs = platform_dev_attrs};
const sysfs_attr_group* platform_dev_groups[] = {&platform_dev_group, nullptr};

}  // namespace

device platform_bus = {.init_name = "platform", .release = no_release};
bus_type platform_bus_desc = {
    .name = "platform",
    .dev_groups = platform_dev_groups,
    .match = platform_bus_match,
    .uevent = platform_bus_uevent,
    .probe = platform_bus_probe,
    .remove = platform_bus_remove,
    .shutdown = platform_bus_shutdown,
    .driver_override = true,
};

// Nothing registers early platform devices on this machine.
void platform_early_cleanup() {}

int platform_bus_start() {
    platform_early_cleanup();
    int err = device_register(&platform_bus);
    if (err) {
        // Even a failed device_register leaves a reference that must be given back with a put.
        put_device(&platform_bus);
        return err;
    }
    err = bus_register(&platform_bus_desc);
    if (err) device_unregister(&platform_bus);
    return err;
}

platform_dev* platform_device_new(const char* name, int id) {
    size_t len = strlen(name);
    // The name is stored right behind the struct: a name of 5 letters asks for sizeof(*pdev) + 6
    // bytes, the last one for the terminating zero. The caller's string may go away after the
    // call.
    platform_dev* pdev = (platform_dev*)kzalloc(sizeof(*pdev) + len + 1, GFP_KERNEL);
    if (!pdev) return nullptr;
    char* n = (char*)(pdev + 1);
    memcpy(n, name, len + 1);
    pdev->name = n;
    pdev->id = id;
    device_initialize(&pdev->dev);
    pdev->dev.release = platform_device_free_parts;
    // Both masks default to 32 bits. dma_mask is a pointer, so it is aimed at a field inside the
    // device, which lives as long as the device does.
    if (!pdev->dev.coherent_dma_mask) pdev->dev.coherent_dma_mask = 0xffffffffull;
    if (!pdev->dev.dma_mask) {
        pdev->platform_dma_mask = 0xffffffffull;
        pdev->dev.dma_mask = &pdev->platform_dma_mask;
    }
    return pdev;
}

// Stores a copy, so the caller keeps its array. The old array is freed only after the new one is
// ready: on -ENOMEM the device still has its former resources and count.
int platform_device_set_resources(platform_dev* pdev, const resource* res, u32 n) {
    resource* r = nullptr;
    if (res) {
        r = (resource*)kmalloc(sizeof(*r) * n, GFP_KERNEL);
        if (!r) return -ENOMEM;
        memcpy(r, res, sizeof(*r) * n);
    }
    kfree(pdev->resource);
    pdev->resource = r;
    pdev->num_resources = n;
    return 0;
}

// Works in the same order as the resource setter, so a failed allocation leaves the old data in
// place. Null data clears it.
int platform_device_set_data(platform_dev* pdev, const void* data, size_t size) {
    void* d = nullptr;
    if (data) {
        d = kmalloc(size, GFP_KERNEL);
        if (!d) return -ENOMEM;
        memcpy(d, data, size);
    }
    kfree(pdev->dev.platform_data);
    pdev->dev.platform_data = d;
    return 0;
}

// On failure the claims and an automatic id are taken back, but the reference stays with the
// caller, who still has to drop the device.
int platform_device_insert(platform_dev* pdev) {
    if (!pdev) return -EINVAL;
    device* dev = &pdev->dev;
    if (!dev->parent) dev->parent = &platform_bus;
    dev->bus = &platform_bus_desc;
    int err;
    // For the name "uart", an automatic id of 3 gives "uart.3.auto", no id gives "uart" and a
    // fixed id of 3 gives "uart.3". The suffix keeps automatic and fixed numbers from clashing.
    if (pdev->id == PLATFORM_DEVID_AUTO) {
        int id = ida_alloc(&platform_devid_allocator, GFP_KERNEL);
        if (id < 0) return id;
        pdev->id = id;
        pdev->id_auto = true;
        err = dev_set_name(dev, "%s.%d.auto", pdev->name, id);
    } else if (pdev->id == PLATFORM_DEVID_NONE) {
        err = dev_set_name(dev, "%s", pdev->name);
    } else {
        err = dev_set_name(dev, "%s.%d", pdev->name, pdev->id);
    }
    u32 i = 0;
    if (err) goto fail;
    for (; i < pdev->num_resources; i++) {
        resource* r = &pdev->resource[i];
        if (!r->name) r->name = dev_name(dev);
        resource* root = nullptr;
        if (!r->parent) {
            unsigned long type = r->flags & IORESOURCE_TYPE_BITS;
            if (type == IORESOURCE_MEM) root = &memory_resource_root;
            else if (type == IORESOURCE_IO) root = &port_resource_root;
        }
        // Types other than memory and ports, such as interrupts, get no root and are not claimed.
        // On failure i still names this resource, so the unwinding starts at the one before it.
        if (root && (err = resource_insert(root, r))) {
            pr_err("%s: failed to claim resource %u: [mem %#llx-%#llx]\n", dev_name(dev), i,
                   (unsigned long long)r->start, (unsigned long long)r->end);
            goto fail;
        }
    }
    err = device_add(dev);
    if (!err) return 0;
fail:
    // Putting the automatic marker back lets a later insertion draw a fresh id.
    if (pdev->id_auto) {
        ida_free(&platform_devid_allocator, pdev->id);
        pdev->id = PLATFORM_DEVID_AUTO;
        pdev->id_auto = false;
    }
    while (i-- > 0)
        if (pdev->resource[i].parent) release_resource(&pdev->resource[i]);
    return err;
}

void platform_device_detach(platform_dev* pdev) {
    if (!pdev || IS_ERR(pdev)) return;
    // The device must leave the bus before its id is freed; otherwise a new device could draw the
    // same id and clash with a name still in use.
    device_del(&pdev->dev);
    if (pdev->id_auto) {
        ida_free(&platform_devid_allocator, pdev->id);
        pdev->id = PLATFORM_DEVID_AUTO;
        pdev->id_auto = false;
    }
    for (u32 i = 0; i < pdev->num_resources; i++)
        if (pdev->resource[i].parent) release_resource(&pdev->resource[i]);
}

void platform_device_drop(platform_dev* pdev) {
    if (pdev && !IS_ERR(pdev)) put_device(&pdev->dev);
}

// Detaching takes back what insertion did; the drop then gives up the reference, which may free
// the device.
void platform_device_unregister(platform_dev* pdev) {
    platform_device_detach(pdev);
    platform_device_drop(pdev);
}

int __platform_driver_register(platform_drv* drv, void* owner, const char* mod_name) {
    drv->driver.bus = &platform_bus_desc;
    drv->driver.owner = (module*)owner;
    drv->driver.mod_name = mod_name;
    return driver_register(&drv->driver);
}

void platform_driver_unregister(platform_drv* drv) { driver_unregister(&drv->driver); }

int platform_probe_refuse(platform_dev*) { return -ENXIO; }

int platform_register_driver_set(platform_drv* const* drivers, unsigned int count, void* owner, const char* mod) {
    for (unsigned int i = 0; i < count; i++) {
        int err = __platform_driver_register(drivers[i], owner, mod);
        // Here i is the driver that failed, so only those before it are unregistered, last first:
        // a failure at index 2 takes back 1, then 0.
        if (err) {
            pr_err("failed to register platform driver %s: %d\n", drivers[i]->driver.name, err);
            while (i--) platform_driver_unregister(drivers[i]);
            return err;
        }
    }
    return 0;
}

resource* platform_resource_by_type(platform_dev* pdev, unsigned long type, unsigned int index) {
    for (u32 i = 0; i < pdev->num_resources; i++) {
        resource* r = &pdev->resource[i];
        // The index counts down only on resources of the wanted type, as && skips the decrement
        // for others. With memory, interrupt, memory and index 1, the third entry is returned.
        if ((r->flags & IORESOURCE_TYPE_BITS) == type && index-- == 0) return r;
    }
    return nullptr;
}

resource* platform_resource_by_name(platform_dev* pdev, unsigned long type, const char* name) {
    for (u32 i = 0; i < pdev->num_resources; i++) {
        resource* r = &pdev->resource[i];
        if ((r->flags & IORESOURCE_TYPE_BITS) == type && r->name && !strcmp(r->name, name)) return r;
    }
    return nullptr;
}

int platform_modalias_show(device* dev, char* buf, size_t size) {
    int len = of_device_modalias_line(dev, buf, size);
    if (len != -ENODEV) return len;
    return scnprintf(buf, size, "platform:%s\n", to_platform_dev(dev)->name);
}

platform_dev* platform_device_register_full(const platform_dev_info* info) {
    // These sources of a software node exclude each other: properties make one, swnode names one,
    // and fwnode may already be one. Nothing is allocated yet, so the returns need no cleanup.
    if (info->properties && (info->swnode || swnode_check(info->fwnode))) return ERR_PTR_T<platform_dev>(-EINVAL);
    if (info->swnode && swnode_check(info->fwnode)) return ERR_PTR_T<platform_dev>(-EINVAL);
    platform_dev* pdev = platform_device_new(info->name, info->id);
    if (!pdev) return ERR_PTR_T<platform_dev>(-ENOMEM);
    pdev->dev.parent = info->parent;
    pdev->dev.fwnode = info->fwnode;
    pdev->dev.of_node = to_of_node(info->fwnode);
    if (info->of_node_reused) __set_bit(DEV_OF_NODE_REUSED, &pdev->dev.flags);
    // A mask of 0 keeps the 32-bit defaults set at allocation.
    if (info->dma_mask) {
        pdev->platform_dma_mask = info->dma_mask;
        pdev->dev.dma_mask = &pdev->platform_dma_mask;
        pdev->dev.coherent_dma_mask = info->dma_mask;
    }
    int err = platform_device_set_resources(pdev, info->res, info->num_res);
    if (!err) err = platform_device_set_data(pdev, info->data, info->size_data);
    if (!err && info->swnode) {
        err = device_attach_software_node(&pdev->dev, info->swnode);
        // Switched only after the attach succeeded, so that release does not detach a node that
        // was never attached.
        if (!err) pdev->dev.release = platform_device_free_with_swnode;
    } else if (!err && info->properties) {
        err = swnode_device_managed(&pdev->dev, info->properties, nullptr);
    }
    if (!err) err = platform_device_insert(pdev);
    if (err) {
        // The put runs the release hook, which also frees the copies made so far.
        platform_device_drop(pdev);
        return ERR_PTR_T<platform_dev>(err);
    }
    return pdev;
}

void* devm_platform_map_region_res(platform_dev* pdev, unsigned int index, resource** res) {
    resource* r = platform_resource_by_type(pdev, IORESOURCE_MEM, index);
    if (res) *res = r;
    return devm_ioremap_region(&pdev->dev, r);
}

void* devm_platform_map_region(platform_dev* pdev, unsigned int index) {
    return devm_platform_map_region_res(pdev, index, nullptr);
}

int platform_irq_with_affinity(platform_dev* pdev, unsigned int index, const cpumask** affinity) {
    int ret = -ENXIO;
    // The device tree is asked first. A positive number is final, and so is -EPROBE_DEFER, since
    // the interrupt may become available later; other answers fall through to the resource table.
    if (is_of_node(pdev->dev.fwnode)) {
        ret = of_irq_number(to_of_node(pdev->dev.fwnode), index);
        if (ret > 0 || ret == -EPROBE_DEFER) goto out;
    }
    {
        resource* r = platform_resource_by_type(pdev, IORESOURCE_IRQ, index);
        if (!r) return -ENXIO;
        if (r->flags & 0xff) {
            irq_data* d = irq_data_of_irq(r->start);
            if (!d) return -ENXIO;
            irq_trigger_record(d, r->flags & 0xf);
        }
        ret = (int)r->start;
    }
    // Callers read a positive value as an interrupt and a negative one as an error, so 0 is turned
    // into an error.
    if (ret == 0) {
        pr_warn("%s: 0 is an invalid IRQ number\n", dev_name(&pdev->dev));
        return -EINVAL;
    }
out:
    if (affinity && ret > 0) *affinity = cpu_possible_mask;
    return ret;
}

int platform_irq_optional(platform_dev* pdev, unsigned int index) {
    return platform_irq_with_affinity(pdev, index, nullptr);
}

// Differs from the optional variant only in reporting a failure; the error code itself is passed
// on.
int platform_irq_by_index(platform_dev* pdev, unsigned int index) {
    int ret = platform_irq_optional(pdev, index);
    if (ret < 0) return dev_err_probe(&pdev->dev, ret, "IRQ index %u not found\n", index);
    return ret;
}

int platform_irq_by_name_optional(platform_dev* pdev, const char* name) {
    int ret = fwnode_irq_by_name(__dev_fwnode(&pdev->dev), name);
    if (ret > 0 || ret == -EPROBE_DEFER) return ret;
    resource* r = platform_resource_by_name(pdev, IORESOURCE_IRQ, name);
    if (!r) return -ENXIO;
    if (!r->start) {
        pr_warn("%s: 0 is an invalid IRQ number\n", dev_name(&pdev->dev));
        return -EINVAL;
    }
    return (int)r->start;
}
