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
