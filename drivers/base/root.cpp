// Root devices: parentless devices under /sys/devices with the module
// that owns them.
#include <orvex/device.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/module.h>
#include <orvex/slab.h>
#include <orvex/sysfs.h>

namespace {

// Allocates a device together with its owning module, registers it without a parent and links it
// to the module in sysfs. Callers hold only the embedded device; to_root leads back to the
// allocation, which root_dev_release frees with the last reference.
struct root_dev {
    device dev;
    module* owner;
};

root_dev* to_root(device* dev) { return container_of(dev, root_dev, dev); }
void root_dev_release(device* dev) { kfree(to_root(dev)); }

// The module's object begins with its kernel object.
kobject* module_object(module* mod) { return mod->mkobj ? reinterpret_cast<kobject*>(mod->mkobj) : nullptr; }

}  // namespace

device* root_dev_register(const char* name, module* owner) {
    root_dev* root = (root_dev*)kzalloc(sizeof(*root), GFP_KERNEL);
    if (!root) return (device*)ERR_PTR(-ENOMEM);
    int err = dev_set_name(&root->dev, "%s", name);
    if (err) {
        kfree(root);
        return (device*)ERR_PTR(err);
    }
    root->dev.release = root_dev_release;
    err = device_register(&root->dev);
    if (err) {
        // Once device_register has been called, the reference count owns the memory, so the
        // failure path drops a reference instead of calling kfree.
        put_device(&root->dev);
        return (device*)ERR_PTR(err);
    }
    if (owner && module_object(owner)) {
        err = sysfs_create_link(&root->dev.kobj, module_object(owner), "module");
        if (err) {
            device_unregister(&root->dev);
            return (device*)ERR_PTR(err);
        }
        // Set only once the link exists, since root_dev_unregister uses it to decide whether to
        // remove one.
        root->owner = owner;
    }
    return &root->dev;
}

void root_dev_unregister(device* dev) {
    root_dev* root = to_root(dev);
    if (root->owner) sysfs_remove_link(&dev->kobj, "module");
    device_unregister(dev);
}
