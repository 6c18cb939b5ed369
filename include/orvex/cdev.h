// Character devices.
#pragma once

#include <orvex/fs.h>
#include <orvex/kobject.h>

// Ties a run of device numbers to the file_ops table that serves them. The region calls deal in
// numbers alone, while cdev_init and cdev_add work on the cdev itself, with cdev_del as the
// counterpart of cdev_add.
struct device;
struct module;
struct seq_file;

struct cdev {
    kobject kobj;
    module* owner;
    const file_ops* ops;
    list_head list;
    // The first number of a run that is count long: from minor 8 with count 4, it covers minors 8
    // to 11.
    u32 dev;
    unsigned count;
};

int register_chrdev_region(u32 from, unsigned count, const char* name);
int alloc_chrdev_region(u32* dev, unsigned first_minor, unsigned count, const char* name);
void unregister_chrdev_region(u32 from, unsigned count);
int __register_chrdev(unsigned major, unsigned first_minor, unsigned count, const char* name, const file_ops* fops);
void __unregister_chrdev(unsigned major, unsigned first_minor, unsigned count, const char* name);
void cdev_init(cdev* p, const file_ops* fops);
cdev* cdev_alloc();
int cdev_add(cdev* p, u32 dev, unsigned count);
void cdev_del(cdev* p);
// Drops the reference an open of the device took.
void cdev_put(cdev* p);
void cdev_parent_set(cdev* p, kobject* kobj);
int cdev_device_add(cdev* p, device* dev);
void cdev_device_del(cdev* p, device* dev);
int char_device_open(inode* i, file* f);
void cdev_forget(inode* i);
void char_device_show_major(seq_file* m, int major);
void chrdev_init();
