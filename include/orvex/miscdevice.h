// Misc devices: small character devices sharing major 10, each with a
// fixed or dynamically allocated minor.
#pragma once

#include <orvex/list.h>
#include <orvex/types.h>

struct attribute_group;
struct device;
struct file_ops;

#define MISC_MAJOR 10
#define MISC_DYNAMIC_MINOR 255
#define NVRAM_MINOR 144

struct miscdevice {
    int minor;  // 0..254 fixed, 255 dynamic (the allocated minor while registered)
    const char* name;
    const file_ops* fops;
    list_head list;
    device* parent;
    device* created_device;
    const attribute_group** groups;
    const char* node_name;
    u16 mode;
};

int misc_register(miscdevice* misc);
void misc_deregister(miscdevice* misc);
