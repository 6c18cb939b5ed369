// Sysfs links between kernel objects: device, class, driver and bus links
// of the driver model, kept as kernfs links to the target's directory.
#include <orvex/bug.h>
#include <orvex/errno.h>
#include <orvex/kobject.h>
#include <orvex/spinlock.h>
#include <orvex/string.h>

#include "sysfs.h"

// The target's directory node with a reference, or none.
static kernfs_node* sysfs_target_dir_get(kobject* target) {
    spinlock_guard g(&sysfs_symlink_target_lock);
    kernfs_node* kn = target->sd;
    kernfs_node_hold(kn);
    return kn;
}

int sysfs_link_create_in(kernfs_node* parent, kobject* target, const char* name, bool warn) {
    if (WARN_ON(!name || !parent)) return -EINVAL;
    kernfs_node* target_kn = sysfs_target_dir_get(target);
    if (!target_kn) return -ENOENT;
    kernfs_node* kn = kernfs_link_create(parent, name, target_kn);
    kernfs_put(target_kn);
    if (!IS_ERR(kn)) return 0;
    if (warn && PTR_ERR(kn) == -EEXIST) sysfs_warn_duplicate(parent, name);
    return (int)PTR_ERR(kn);
}

static int sysfs_link_create_at(kobject* kobj, kobject* target, const char* name, bool warn) {
    kernfs_node* parent;
    if (!kobj)
        parent = sysfs_root_node;
    else
        parent = kobj->sd;
    if (!parent) return -EFAULT;
    return sysfs_link_create_in(parent, target, name, warn);
}

int sysfs_create_link(kobject* kobj, kobject* target, const char* name) {
    return sysfs_link_create_at(kobj, target, name, true);
}

int sysfs_create_link_nowarn(kobject* kobj, kobject* target, const char* name) {
    return sysfs_link_create_at(kobj, target, name, false);
}

void sysfs_remove_link(kobject* kobj, const char* name) {
    kernfs_node* parent = kobj ? kobj->sd : sysfs_root_node;
    if (parent) kernfs_remove_child(parent, name, nullptr);
}

void sysfs_link_delete(kobject* kobj, kobject* target, const char* name) {
    const void* ns = nullptr;
    {
        spinlock_guard g(&sysfs_symlink_target_lock);
        if (target->sd && kernfs_ns_enabled(kobj->sd)) ns = target->sd->ns;
    }
    kernfs_remove_child(kobj->sd, name, ns);
}

int sysfs_link_rename(kobject* kobj, kobject* target, const char* old_name, const char* new_name,
                      const void* new_ns) {
    kernfs_node* parent = kobj ? kobj->sd : sysfs_root_node;
    const void* old_ns = nullptr;
    if (target->sd) old_ns = target->sd->ns;
    kernfs_node* kn = kernfs_lookup_child_ref(parent, old_name, old_ns);
    if (!kn) return -ENOENT;
    int err = -EINVAL;
    if (kernfs_type(kn) == KERNFS_LINK && kn->symlink.target_kn->priv == target)
        err = kernfs_node_move(kn, parent, new_name, new_ns);
    kernfs_put(kn);
    return err;
}

int sysfs_link_entry_to_kobject(kobject* kobj, kobject* target, const char* target_name, const char* link_name) {
    kernfs_node* target_kn = sysfs_target_dir_get(target);
    if (!target_kn) return -ENOENT;
    kernfs_node* entry = kernfs_lookup_child_ref(target_kn, target_name, nullptr);
    kernfs_put(target_kn);
    if (!entry) return -ENOENT;
    if (!link_name) link_name = entry->name;
    kernfs_node* link = kernfs_link_create(kobj->sd, link_name, entry);
    int err = 0;
    if (IS_ERR(link)) {
        err = (int)PTR_ERR(link);
        if (err == -EEXIST) sysfs_warn_duplicate(kobj->sd, link_name);
    }
    kernfs_put(entry);
    return err;
}
