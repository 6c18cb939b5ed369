// Per-volume sysfs attributes and the lazy inode-table initialisation
// request of a mount.
#include <orvex/least_form.h>

#include "ext4.h"

LEAST_FORM(ext4_sysfs_add_mount);
int ext4_sysfs_add_mount(super_block*) { return 0; }

LEAST_FORM(ext4_sysfs_remove_mount);
void ext4_sysfs_remove_mount(super_block*) {}

LEAST_FORM(ext4_li_register);
int ext4_li_register(super_block*, u32) { return 0; }

LEAST_FORM(ext4_li_unregister);
void ext4_li_unregister(super_block*) {}

#include <orvex/errno.h>
#include <orvex/kobject.h>
#include <orvex/proc_fs.h>

static kobject* ext4_root_kobj;
static kobject* ext4_features_kobj;

int ext4_sysfs_setup() {
    ext4_root_kobj = kobject_create_and_add("ext4", fs_kobj);
    if (!ext4_root_kobj) return -ENOMEM;
    ext4_features_kobj = kobject_create_and_add("features", ext4_root_kobj);
    if (!ext4_features_kobj) {
        kobject_put(ext4_root_kobj);
        ext4_root_kobj = nullptr;
        return -ENOMEM;
    }
    // Without it only the per-mount /proc files are missing.
    proc_mkdir("fs/ext4", nullptr);
    return 0;
}
