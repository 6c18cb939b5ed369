// The faux bus: a device in the model (a sysfs directory, a parent for
// other objects) without any hardware or firmware description.
#include <orvex/faux.h>

#include <orvex/bitops.h>
#include <orvex/err.h>
#include <orvex/printk.h>
#include <orvex/slab.h>
#include <orvex/sysfs.h>

namespace {

struct faux_record {
    device dev;
    const faux_hooks* hooks;
    const sysfs_attr_group** groups;
};

faux_record* to_faux(device* dev) { return container_of(dev, faux_record, dev); }

device* faux_root_device;

int faux_bus_match(device*, const dev_driver*) { return 1; }

int faux_bus_probe(device* dev) {
    faux_record* f = to_faux(dev);
    int ret = f->hooks && f->hooks->probe ? f->hooks->probe(dev) : 0;
    if (ret) return ret;
    ret = sysfs_create_group_array(&dev->kobj, f->groups);
    if (ret && f->hooks && f->hooks->remove) f->hooks->remove(dev);
    return ret;
}

void faux_bus_remove(device* dev) {
    faux_record* f = to_faux(dev);
    sysfs_remove_group_array(&dev->kobj, f->groups);
    if (f->hooks && f->hooks->remove) f->hooks->remove(dev);
}

bus_type faux_bus = {.name = "faux", .match = faux_bus_match, .probe = faux_bus_probe, .remove = faux_bus_remove};
dev_driver faux_driver = {.name = "faux_driver", .bus = &faux_bus, .probe_type = PROBE_FORCE_SYNC,
                          .suppress_bind_attrs = true};

void faux_device_free(device* dev) { kfree(to_faux(dev)); }

}  // namespace

device* faux_device_create_with_groups(const char* name, device* parent, const faux_hooks* hooks,
                                       const sysfs_attr_group** groups) {
    if (!faux_root_device) return nullptr;
    faux_record* f = (faux_record*)kzalloc(sizeof(*f), GFP_KERNEL);
    if (!f) return nullptr;
    f->hooks = hooks;
    f->groups = groups;
    device* dev = &f->dev;
    device_initialize(dev);
    dev->release = faux_device_free;
    dev->parent = parent ? parent : faux_root_device;
    dev->bus = &faux_bus;
    __set_bit(DEV_OFFLINE_DISABLED, &dev->flags);
    int ret = dev_set_name(dev, "%s", name);
    if (!ret) ret = device_add(dev);
    if (ret) {
        pr_err("%s: device_add for faux device '%s' failed with %d\n", "faux_device_create_with_groups", name, ret);
        put_device(dev);
        return nullptr;
    }
    // Adding bound it, unless its probe hook refused.
    if (!dev->driver) {
        faux_device_destroy(dev);
        return nullptr;
    }
    return dev;
}

device* faux_device_create(const char* name, device* parent, const faux_hooks* hooks) {
    return faux_device_create_with_groups(name, parent, hooks, nullptr);
}

void faux_device_destroy(device* dev) {
    if (!dev) return;
    device_del(dev);
    put_device(dev);
}

int faux_bus_start() {
    faux_root_device = root_dev_register("faux", nullptr);
    if (IS_ERR(faux_root_device)) {
        int err = (int)PTR_ERR(faux_root_device);
        faux_root_device = nullptr;
        return err;
    }
    int err = bus_register(&faux_bus);
    if (!err) {
        err = driver_register(&faux_driver);
        if (!err) return 0;
        bus_unregister(&faux_bus);
    }
    root_dev_unregister(faux_root_device);
    faux_root_device = nullptr;
    return err;
}
