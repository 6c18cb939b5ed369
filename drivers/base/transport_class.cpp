// Transport classes: attribute containers with setup, configure and remove
// hooks and optional statistics and encryption groups, driven for hosts,
// targets and devices by the SCSI mid-layer.
#include <orvex/bug.h>
#include <orvex/errno.h>
#include <orvex/sysfs.h>
#include <orvex/transport_class.h>

namespace {

// Turns each step in a device's life into a walk over its attribute containers with one callback
// per step: setup, publish, configure, remove, release. The callbacks reach the class and the
// transport_cont with container_of, so a container must really be embedded in those types.
// Anonymous classes have no transport_cont and are told apart by their remove hook.
transport_class* tclass_of(attribute_container* cont) { return container_of(cont->cls, transport_class, cls); }
transport_cont* tcont_of(attribute_container* cont) { return container_of(cont, transport_cont, ac); }

// An anonymous class's remove hook: it has no class devices of its own.
int anon_remove(transport_class*, attribute_container*, device*, device*) { return 0; }
bool is_anon(const transport_class* t) { return t->remove == anon_remove; }
int anon_match(attribute_container*, device*) { return 0; }

int setup_one(attribute_container* cont, device* dev, device* classdev) {
    transport_class* t = tclass_of(cont);
    if (t->setup) t->setup(t, cont, dev, classdev);
    return 0;
}

int configure_one(attribute_container* cont, device* dev, device* classdev) {
    transport_class* t = tclass_of(cont);
    if (t->configure) t->configure(t, cont, dev, classdev);
    return 0;
}

// The class's hook runs first, while the class device and its groups are still in place. Serves
// both as the normal removal and as the undo step of publishing.
int remove_one(attribute_container* cont, device* dev, device* classdev) {
    transport_class* t = tclass_of(cont);
    if (t->remove) t->remove(t, cont, dev, classdev);
    // Has to come before tcont_of: an anonymous container does not sit inside a transport_cont, so
    // the groups read from there would be garbage.
    if (is_anon(t) || !classdev) return 0;
    transport_cont* tc = tcont_of(cont);
    if (tc->statistics) sysfs_remove_group(&classdev->kobj, tc->statistics);
    if (tc->encryption) sysfs_remove_group(&classdev->kobj, tc->encryption);
    acont_unpublish_classdev(classdev);
    return 0;
}

// Publishes the class device before its groups, which need its sysfs directory. The first error
// skips the remaining steps.
int publish_one(attribute_container* cont, device* dev, device* classdev) {
    if (!classdev) return 0;
    int err = acont_publish_classdev(classdev);
    transport_cont* tc = tcont_of(cont);
    if (!err && tc->statistics) err = sysfs_create_group(&classdev->kobj, tc->statistics);
    if (!err && tc->encryption) err = sysfs_create_group(&classdev->kobj, tc->encryption);
    if (err) {
        device_del(classdev);
        transport_class* t = tclass_of(cont);
        if (t->remove) t->remove(t, cont, dev, classdev);
    }
    return err;
}

int release_one(attribute_container* cont, device*, device* classdev) {
    // Drops the reference to the class device; an anonymous class has none to drop.
    if (!is_anon(tclass_of(cont))) put_device(classdev);
    return 0;
}

}  // namespace

void transport_prepare_device(device* dev) { acont_attach_device(dev, setup_one); }
// When a container fails, the error is returned and remove_one is the step that undoes containers
// already published.
int transport_publish_device(device* dev) { return acont_for_each_classdev_undoable(dev, publish_one, remove_one); }
void transport_run_configure(device* dev) { acont_for_each_classdev(dev, configure_one); }
void transport_unpublish_device(device* dev) { acont_for_each_classdev(dev, remove_one); }
void transport_release_device(device* dev) { acont_detach_device(dev, release_one); }

int transport_anon_register(anon_transport_class* atc) {
    // Overwrites any hook the caller had set, because is_anon recognises the class by this
    // pointer.
    atc->tclass.remove = anon_remove;
    atc->container.cls = &atc->tclass.cls;
    atc->container.flags |= ACONT_NO_CLASSDEVS;
    // The default matches no device; a caller that wants its hooks to run must supply a match
    // function before registering.
    if (!atc->container.match) atc->container.match = anon_match;
    return acont_register(&atc->container);
}

void transport_anon_unregister(anon_transport_class* atc) { WARN_ON(acont_unregister(&atc->container)); }
