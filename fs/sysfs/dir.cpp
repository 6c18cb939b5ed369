// sysfs directories in their least form: kernel objects live without
// directories.
#include <orvex/least_form.h>
#include <orvex/sysfs.h>

LEAST_FORM(sysfs_dir_create);
int sysfs_dir_create(kobject*, const void*) { return 0; }
LEAST_FORM(sysfs_dir_remove);
void sysfs_dir_remove(kobject*) {}
LEAST_FORM(sysfs_dir_rename);
int sysfs_dir_rename(kobject*, const char*, const void*) { return 0; }
LEAST_FORM(sysfs_dir_move);
int sysfs_dir_move(kobject*, kobject*, const void*) { return 0; }
