// Sysfs directories: one per kernel object, under its parent's directory
// or the sysfs root, renamed and moved with the object.
#include <orvex/bug.h>
#include <orvex/errno.h>
#include <orvex/kobject.h>
#include <orvex/printk.h>
#include <orvex/slab.h>
#include <orvex/spinlock.h>

#include "sysfs.h"

DEFINE_SPINLOCK(sysfs_symlink_target_lock);

void sysfs_warn_duplicate(kernfs_node* parent, const char* name) {
    char* buf = (char*)kzalloc(4096, GFP_KERNEL);
    if (buf) kernfs_path_between(parent, nullptr, buf, 4096);
    printk(KERN_WARNING "sysfs: cannot create duplicate filename '%s/%s'\n", buf ? buf : "", name);
    dump_stack();
    kfree(buf);
}

int sysfs_dir_create(kobject* kobj, const void* ns) {
    if (WARN_ON(!kobj)) return -EINVAL;
    kernfs_node* parent = kobj->parent ? kobj->parent->sd : sysfs_root_node;
    if (!parent) return -ENOENT;
    u32 uid, gid;
    kobject_query_ownership(kobj, &uid, &gid);
    kernfs_node* kn = kernfs_dir_create(parent, kobject_name(kobj), S_IFDIR | 0755, uid, gid, kobj, ns);
    if (IS_ERR(kn)) {
        if (PTR_ERR(kn) == -EEXIST) sysfs_warn_duplicate(parent, kobject_name(kobj));
        return (int)PTR_ERR(kn);
    }
    kobj->sd = kn;
    return 0;
}

void sysfs_dir_remove(kobject* kobj) {
    kernfs_node* kn;
    {
        spinlock_guard g(&sysfs_symlink_target_lock);
        kn = kobj->sd;
        kobj->sd = nullptr;
    }
    if (kn) {
        WARN_ON_ONCE(kernfs_type(kn) != KERNFS_DIR);
        kernfs_node_remove(kn);
    }
}

// An object without a directory has nothing in sysfs to rename or move.
int sysfs_dir_rename(kobject* kobj, const char* new_name, const void* ns) {
    if (!kobj->sd) return 0;
    kernfs_node* parent = kernfs_parent_ref(kobj->sd);
    int err = kernfs_node_move(kobj->sd, parent, new_name, ns);
    kernfs_put(parent);
    return err;
}

int sysfs_dir_move(kobject* kobj, kobject* new_parent, const void* ns) {
    kernfs_node* kn = kobj->sd;
    if (!kn) return 0;
    kernfs_node* parent = new_parent && new_parent->sd ? new_parent->sd : sysfs_root_node;
    return kernfs_node_move(kn, parent, nullptr, ns);
}

int sysfs_create_mount_point(kobject* parent_kobj, const char* name) {
    kernfs_node* parent = parent_kobj->sd;
    kernfs_node* kn = kernfs_empty_dir_create(parent, name);
    if (IS_ERR(kn)) {
        if (PTR_ERR(kn) == -EEXIST) sysfs_warn_duplicate(parent, name);
        return (int)PTR_ERR(kn);
    }
    return 0;
}

void sysfs_remove_mount_point(kobject* parent_kobj, const char* name) {
    kernfs_remove_child(parent_kobj->sd, name, nullptr);
}
