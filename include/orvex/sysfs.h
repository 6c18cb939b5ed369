// The sysfs directory operations kernel objects rely on.  The pseudo file
// systems provide them.
#pragma once

#include <orvex/types.h>

struct kobject;
struct kernfs_node;
struct attribute {
    const char* name;
    u16 mode;
};
struct attribute_group {
    const char* name;
    attribute** attrs;
};
struct sysfs_ops {
    ssize_t (*show)(kobject* kobj, attribute* attr, char* buf);
    ssize_t (*store)(kobject* kobj, attribute* attr, const char* buf, size_t count);
};

// Creates the kobject's directory under its parent's (or the root) and stores
// the node in the kobject; 0, -ENOENT or -EEXIST.
int sysfs_dir_create(kobject* kobj, const void* ns);
void sysfs_dir_remove(kobject* kobj);
int sysfs_dir_rename(kobject* kobj, const char* new_name, const void* ns);
int sysfs_dir_move(kobject* kobj, kobject* new_parent, const void* ns);
int sysfs_create_group_array(kobject* kobj, const attribute_group** groups);
void sysfs_remove_group_array(kobject* kobj, const attribute_group** groups);
void kernfs_node_hold(kernfs_node* node);
void kernfs_put(kernfs_node* node);
void kernfs_enable_namespace(kernfs_node* node);
