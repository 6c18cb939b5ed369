// A module's directory under /sys/module (loaded modules and the names of
// built-in ones alike).
#pragma once

#include <orvex/kobject.h>

struct module;
struct param_attr_group;

struct module_sysfs_object {
    kobject kobj;  // leads the record
    module* mod;   // null for a built-in name
    param_attr_group* mp;
    kobject* drivers_dir;  // "drivers": links to the module's drivers, made on first use
};
