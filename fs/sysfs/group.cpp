// sysfs attribute groups in their least form: no directories, no files.
#include <orvex/least_form.h>
#include <orvex/sysfs.h>

LEAST_FORM(sysfs_create_group_array);
int sysfs_create_group_array(kobject*, const attribute_group**) { return 0; }
LEAST_FORM(sysfs_remove_group_array);
void sysfs_remove_group_array(kobject*, const attribute_group**) {}
