// Attribute containers: for every device a registered container's rule
// accepts, a class device of the container's class carries its
// attributes.  One mutex guards the registry and every container's list
// for the whole of each walk.
#include <orvex/errno.h>
#include <orvex/mutex.h>
#include <orvex/printk.h>
#include <orvex/slab.h>
#include <orvex/sysfs.h>
#include <orvex/transport_class.h>

namespace {

// Links devices to registered containers through container_classdev records, which sit on their
// container's list and have the matched device as parent. Attach builds and lists the records, the
// walks run a callback on them, and detach unlists and removes them; publish and unpublish handle
// the sysfs side of one class device. The lock stays held while callbacks run, so a callback must
// not register, unregister, attach, detach or start a walk. It may use acont_of_classdev, publish
// and unpublish, which do not take the lock.
DEFINE_MUTEX(acont_lock);
LIST_HEAD(acont_registry);

bool creates_classdevs(const attribute_container* c) { return !(c->flags & ACONT_NO_CLASSDEVS); }

container_classdev* rec_of(device* classdev) { return container_of(classdev, container_classdev, classdev); }

void classdev_release(device* classdev) {
    container_classdev* r = rec_of(classdev);
    // Read before kfree, because classdev lies inside the freed record. The put below pairs with
    // the get_device in acont_attach_device.
    device* parent = classdev->parent;
    kfree(r);
    put_device(parent);
}

void remove_attrs(device* classdev) {
    attribute_container* cont = rec_of(classdev)->cont;
    // If a container has both attrs and grp, attrs wins; acont_publish_classdev makes the same
    // choice, so removal matches creation.
    if (cont->attrs) {
        for (const device_attribute** a = cont->attrs; *a; a++) device_remove_file(classdev, *a);
    } else if (cont->grp) {
        sysfs_remove_group(&classdev->kobj, cont->grp);
    }
}

// The undo routine on the first n class devices of a container for a device.
void undo_some(attribute_container* cont, device* dev, acont_fn undo, container_classdev* stop) {
    container_classdev *r, *n;
    list_for_each_entry_safe(r, n, &cont->containers, node) {
        // The stop record is left out, since its own callback failed. A null stop matches no
        // record, so the walk covers the whole list.
        if (r == stop) return;
        if (r->classdev.parent == dev) undo(cont, dev, &r->classdev);
    }
}

}  // namespace

attribute_container* acont_of_classdev(device* classdev) { return rec_of(classdev)->cont; }

int acont_register(attribute_container* cont) {
    INIT_LIST_HEAD(&cont->node);
    INIT_LIST_HEAD(&cont->containers);
    mutex_guard g(&acont_lock);
    list_add_tail(&cont->node, &acont_registry);
    return 0;
}

int acont_unregister(attribute_container* cont) {
    mutex_guard g(&acont_lock);
    // Listed class devices still point to the container through cont, so it must stay registered
    // until they are detached.
    if (!list_empty(&cont->containers)) return -EBUSY;
    list_del_init(&cont->node);
    return 0;
}

int acont_publish_classdev(device* classdev) {
    int err = device_add(classdev);
    if (err) return err;
    attribute_container* cont = rec_of(classdev)->cont;
    if (cont->attrs) {
        for (const device_attribute** a = cont->attrs; *a; a++) {
            err = device_create_file(classdev, *a);
            if (err) return err;
        }
        return 0;
    }
    return cont->grp ? sysfs_create_group(&classdev->kobj, cont->grp) : 0;
}

void acont_unpublish_classdev(device* classdev) {
    // The files go first, while the class device's directory still exists.
    remove_attrs(classdev);
    device_del(classdev);
}

void acont_attach_device(device* dev, acont_fn fn) {
    mutex_guard g(&acont_lock);
    attribute_container* cont;
    list_for_each_entry(cont, &acont_registry, node) {
        // The match result is not stored and later walks ask again. The rule has to give the same
        // answer for a device from attach to detach, or detach passes over its class devices.
        if (!creates_classdevs(cont) || !cont->match(cont, dev)) continue;
        auto* r = (container_classdev*)kzalloc(sizeof(container_classdev), GFP_KERNEL);
        if (!r) {
            dev_err(dev, "failed to allocate class container\n");
            // Running out of memory costs the device this one container's class device; the
            // remaining containers are still tried.
            continue;
        }
        r->cont = cont;
        device* cd = &r->classdev;
        device_initialize(cd);
        // The class device pins dev until classdev_release runs.
        cd->parent = get_device(dev);
        cd->dev_class = cont->cls;
        cd->release = classdev_release;
        if (cont->cls) cont->cls->dev_release = classdev_release;
        dev_set_name(cd, "%s", dev_name(dev));
        if (fn)
            fn(cont, dev, cd);
        else
            acont_publish_classdev(cd);
        // Listed only after the callback, so fn does not yet find its record on the container's
        // list.
        list_add_tail(&r->node, &cont->containers);
    }
}

void acont_for_each_classdev(device* dev, acont_fn fn) {
    mutex_guard g(&acont_lock);
    attribute_container* cont;
    list_for_each_entry(cont, &acont_registry, node) {
        if (!cont->match(cont, dev)) continue;
        if (!creates_classdevs(cont)) {
            // A container without class devices gets one call per matching device, with a null
            // class device.
            fn(cont, dev, nullptr);
            continue;
        }
        container_classdev *r, *n;
        list_for_each_entry_safe(r, n, &cont->containers, node) if (r->classdev.parent == dev) fn(cont, dev, &r->classdev);
    }
}

// Stops at the first error and returns it after undoing earlier work. If three containers match
// and fn fails on the third one's second class device, undo runs on the third's first, then on the
// second container's and the first's. Results of undo are ignored.
int acont_for_each_classdev_undoable(device* dev, acont_fn fn, acont_fn undo) {
    mutex_guard g(&acont_lock);
    attribute_container* cont;
    list_for_each_entry(cont, &acont_registry, node) {
        if (!cont->match(cont, dev)) continue;
        int err = 0;
        container_classdev* failed = nullptr;
        if (!creates_classdevs(cont)) {
            err = fn(cont, dev, nullptr);
        } else {
            container_classdev* r;
            list_for_each_entry(r, &cont->containers, node) {
                if (r->classdev.parent != dev) continue;
                err = fn(cont, dev, &r->classdev);
                if (err) {
                    failed = r;
                    break;
                }
            }
        }
        if (!err) continue;
        // Undo this container's work before the failure, then the earlier
        // containers' work whole.
        if (failed) undo_some(cont, dev, undo, failed);
        // Walks backwards from the failing container until the list head, which is no container,
        // ends the loop. If a container without class devices failed, it gets no undo itself.
        for (attribute_container* c = list_prev_entry(cont, node); &c->node != &acont_registry;
             c = list_prev_entry(c, node)) {
            if (!c->match(c, dev)) continue;
            if (!creates_classdevs(c))
                undo(c, dev, nullptr);
            else
                undo_some(c, dev, undo, nullptr);
        }
        return err;
    }
    return 0;
}

void acont_detach_device(device* dev, acont_fn fn) {
    mutex_guard g(&acont_lock);
    attribute_container* cont;
    list_for_each_entry(cont, &acont_registry, node) {
        if (!creates_classdevs(cont) || !cont->match(cont, dev)) continue;
        container_classdev *r, *n;
        list_for_each_entry_safe(r, n, &cont->containers, node) {
            if (r->classdev.parent != dev) continue;
            // Unlinked first, because the unregistering below may drop the last reference and free
            // the record. With fn given, removing the class device is left to fn, as later walks
            // no longer find it.
            list_del_init(&r->node);
            if (fn) {
                fn(cont, dev, &r->classdev);
            } else {
                remove_attrs(&r->classdev);
                device_unregister(&r->classdev);
            }
        }
    }
}
