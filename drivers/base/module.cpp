// Links between a driver's sysfs directory and its module's: "module" in
// the driver directory, "<bus>:<driver>" in the module's "drivers".
#include "base.h"

#include <orvex/errno.h>
#include <orvex/module.h>
#include <orvex/module_sysfs.h>
#include <orvex/mutex.h>
#include <orvex/slab.h>
#include <orvex/sprintf.h>
#include <orvex/sysfs.h>

namespace {

// Ties a driver and its module together with two sysfs links, one in each direction. Adding takes
// the module object from the owner or, for a driver that has only a module name, finds or creates
// it; with neither it succeeds and links nothing. Removal builds the same link name again and
// reaches the module object by the same two ways.
DEFINE_MUTEX(drivers_dir_lock);

char* link_name(const dev_driver* drv) { return kasprintf(GFP_KERNEL, "%s:%s", drv->bus->name, drv->name); }

}  // namespace

int driver_module_link_add(module* owner, dev_driver* drv) {
    if (!drv) return 0;
    module_sysfs_object* mk;
    if (owner) {
        mk = owner->mkobj;
    } else {
        if (!drv->mod_name) return 0;
        mk = module_sysfs_find_or_add(drv->mod_name);
        // Kept for removal, which has no owner to reach the module object through.
        if (mk) drv->p->mkobj = &mk->kobj;
    }
    if (!mk) return 0;
    int err = sysfs_create_link(&drv->p->kobj, &mk->kobj, "module");
    if (err) return err;
    char* name = link_name(drv);
    if (!name) {
        err = -ENOMEM;
    } else {
        {
            // Drivers of one module may register at the same time; without the lock both could see
            // no directory and create it twice.
            mutex_guard g(&drivers_dir_lock);
            if (!mk->drivers_dir) mk->drivers_dir = kobject_create_and_add("drivers", &mk->kobj);
        }
        if (!mk->drivers_dir) {
            err = -EINVAL;
        } else {
            err = sysfs_create_link(mk->drivers_dir, &drv->p->kobj, name);
            if (err) sysfs_remove_link(mk->drivers_dir, name);
        }
        kfree(name);
    }
    if (err) sysfs_remove_link(&drv->p->kobj, "module");
    return err;
}

void driver_module_link_remove(dev_driver* drv) {
    if (!drv || !drv->p) return;
    sysfs_remove_link(&drv->p->kobj, "module");
    module_sysfs_object* mk = nullptr;
    if (drv->owner)
        mk = drv->owner->mkobj;
    else if (drv->p->mkobj)
        mk = container_of(drv->p->mkobj, module_sysfs_object, kobj);
    if (!mk || !mk->drivers_dir) return;
    char* name = link_name(drv);
    if (!name) return;
    sysfs_remove_link(mk->drivers_dir, name);
    kfree(name);
}
