// What the parts of sysfs share among themselves.
#pragma once

#include <orvex/kernfs.h>
#include <orvex/sysfs.h>

extern kernfs_hierarchy* sysfs_root;
// Orders reads of a kobject's directory node for links against its
// clearing at removal.
extern spinlock_t sysfs_symlink_target_lock;

int sysfs_link_create_in(kernfs_node* parent, kobject* target, const char* name, bool warn);
