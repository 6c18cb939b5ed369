// The platform bus: devices made by platform code or from the device tree,
// matched with drivers by override name, device-tree table, id table or name.
#include <orvex/bitops.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/idr.h>
#include <orvex/of.h>
#include <orvex/platform_device.h>
#include <orvex/printk.h>
#include <orvex/slab.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>

namespace {

DEFINE_IDA(platform_devid_allocator);

void platform_device_free_parts(device* dev) {
    platform_dev* pdev = to_platform_dev(dev);
    kfree(dev->platform_data);
    kfree(pdev->resource);
    kfree(pdev);
}

void no_release(device*) {}

const platform_id_entry* id_match(const platform_id_entry* id, const platform_dev* pdev) {
    for (; id->name[0]; id++)
        if (!strcmp(pdev->name, id->name)) return id;
    return nullptr;
}

int platform_bus_match(device* dev, const dev_driver* drv) {
    platform_dev* pdev = to_platform_dev(dev);
    const platform_drv* pdrv = to_platform_drv(const_cast<dev_driver*>(drv));
    if (of_match_device(drv->of_match_table, dev)) return 1;
    if (pdrv->id_table) {
        pdev->id_entry = id_match(pdrv->id_table, pdev);
        return pdev->id_entry != nullptr;
    }
    return !strcmp(pdev->name, drv->name);
}

int platform_bus_uevent(const device* dev, kobj_uevent_env* env) {
    int rc = of_device_uevent_modalias(dev, env);
    if (rc != -ENODEV) return rc;
    return add_uevent_var(env, "MODALIAS=%s%s", "platform:", to_platform_dev(const_cast<device*>(dev))->name);
}

int platform_bus_probe(device* dev) {
    platform_drv* drv = to_platform_drv(dev->driver);
    if (drv->probe == platform_probe_refuse) return -ENXIO;
    if (!drv->probe) return 0;
    int ret = drv->probe(to_platform_dev(dev));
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

}  // namespace

device platform_bus = {.init_name = "platform", .release = no_release};
bus_type platform_bus_desc = {
    .name = "platform",
    .match = platform_bus_match,
    .uevent = platform_bus_uevent,
    .probe = platform_bus_probe,
    .remove = platform_bus_remove,
    .shutdown = platform_bus_shutdown,
};

int platform_bus_start() {
    int err = device_register(&platform_bus);
    if (err) {
        put_device(&platform_bus);
        return err;
    }
    err = bus_register(&platform_bus_desc);
    if (err) device_unregister(&platform_bus);
    return err;
}

platform_dev* platform_device_new(const char* name, int id) {
    size_t len = strlen(name);
    platform_dev* pdev = (platform_dev*)kzalloc(sizeof(*pdev) + len + 1, GFP_KERNEL);
    if (!pdev) return nullptr;
    char* n = (char*)(pdev + 1);
    memcpy(n, name, len + 1);
    pdev->name = n;
    pdev->id = id;
    device_initialize(&pdev->dev);
    pdev->dev.release = platform_device_free_parts;
    if (!pdev->dev.coherent_dma_mask) pdev->dev.coherent_dma_mask = 0xffffffffull;
    if (!pdev->dev.dma_mask) {
        pdev->platform_dma_mask = 0xffffffffull;
        pdev->dev.dma_mask = &pdev->platform_dma_mask;
    }
    return pdev;
}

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

int platform_device_insert(platform_dev* pdev) {
    if (!pdev) return -EINVAL;
    device* dev = &pdev->dev;
    if (!dev->parent) dev->parent = &platform_bus;
    dev->bus = &platform_bus_desc;
    int err;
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
        if (root && (err = resource_insert(root, r))) {
            pr_err("%s: failed to claim resource %u: [mem %#llx-%#llx]\n", dev_name(dev), i,
                   (unsigned long long)r->start, (unsigned long long)r->end);
            goto fail;
        }
    }
    err = device_add(dev);
    if (!err) return 0;
fail:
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

void platform_device_unregister(platform_dev* pdev) {
    platform_device_detach(pdev);
    platform_device_drop(pdev);
}

int __platform_driver_register(platform_drv* drv, void*, const char*) {
    drv->driver.bus = &platform_bus_desc;
    return driver_register(&drv->driver);
}

void platform_driver_unregister(platform_drv* drv) { driver_unregister(&drv->driver); }

int platform_probe_refuse(platform_dev*) { return -ENXIO; }

int platform_register_driver_set(platform_drv* const* drivers, unsigned int count, void* owner, const char* mod) {
    for (unsigned int i = 0; i < count; i++) {
        int err = __platform_driver_register(drivers[i], owner, mod);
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
