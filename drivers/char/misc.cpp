// Misc devices: registration with a fixed or dynamic minor of major 10,
// the open that routes every 10:minor to its driver, and /proc/misc.
#include <orvex/cdev.h>
#include <orvex/device.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/fs.h>
#include <orvex/idr.h>
#include <orvex/init.h>
#include <orvex/miscdevice.h>
#include <orvex/module.h>
#include <orvex/mutex.h>
#include <orvex/printk.h>
#include <orvex/proc_fs.h>
#include <orvex/seq_file.h>

extern "C" int __request_module(bool wait, const char* fmt, ...);

namespace {

constexpr unsigned kMinorBits = 20;
constexpr unsigned kDynamicFirst = 256, kDynamicLast = (1u << kMinorBits) - 1;

LIST_HEAD(misc_list);
DEFINE_MUTEX(misc_registry_lock);
DEFINE_IDA(misc_minors_ida);

u32 misc_devnum(int minor) { return ((u32)MISC_MAJOR << kMinorBits) | (u32)minor; }

char* misc_devnode(const device* dev, u16* mode) {
    miscdevice* c = (miscdevice*)dev_get_drvdata(dev);
    if (mode && c->mode) *mode = c->mode;
    return (char*)c->node_name;
}

device_class misc_class = {.name = "misc", .devnode = misc_devnode};

miscdevice* misc_find(int minor) {
    miscdevice* c;
    list_for_each_entry(c, &misc_list, list) {
        if (c->minor == minor && (!c->fops->owner || try_module_get((module*)c->fops->owner))) return c;
    }
    return nullptr;
}

int misc_open(inode* i, file* f) {
    int minor = (int)(i->i_devnum & ((1u << kMinorBits) - 1));
    mutex_guard g(&misc_registry_lock);
    miscdevice* c = misc_find(minor);
    if (!c) {
        if (minor > 254) return -ENODEV;
        mutex_unlock(&misc_registry_lock);
        __request_module(true, "char-major-%d-%d", MISC_MAJOR, minor);
        mutex_lock(&misc_registry_lock);
        c = misc_find(minor);
        if (!c) return -ENODEV;
    }
    f->private_data = c;
    f->ops = c->fops;
    return c->fops->open ? c->fops->open(i, f) : 0;
}

const file_ops misc_fops = {
    .seek = noop_llseek,
    .open = misc_open,
};

void* misc_seq_start(seq_file*, s64* pos) {
    mutex_lock(&misc_registry_lock);
    return seq_list_nth(&misc_list, *pos);
}
void* misc_seq_next(seq_file*, void* v, s64* pos) { return seq_list_next(v, &misc_list, pos); }
void misc_seq_stop(seq_file*, void*) { mutex_unlock(&misc_registry_lock); }
int misc_seq_show(seq_file* m, void* v) {
    miscdevice* c = list_entry((list_head*)v, miscdevice, list);
    seq_printf(m, "%3i %s\n", c->minor, c->name ? c->name : "");
    return 0;
}
const seq_ops misc_seq_ops = {
    .start = misc_seq_start, .stop = misc_seq_stop, .next = misc_seq_next, .show = misc_seq_show};

int misc_init() {
    proc_dir_entry* ret = proc_create_seq("misc", 0, nullptr, &misc_seq_ops);
    int err = class_register(&misc_class);
    if (err) {
        proc_remove(ret);
        return err;
    }
    err = __register_chrdev(MISC_MAJOR, 0, 1u << kMinorBits, "misc", &misc_fops);
    if (err) {
        printk(KERN_ERR "unable to get major %d for misc devices\n", MISC_MAJOR);
        class_unregister(&misc_class);
        proc_remove(ret);
        return err;
    }
    return 0;
}
subsys_initcall(misc_init);

}  // namespace

int misc_register(miscdevice* misc) {
    bool dynamic = misc->minor == MISC_DYNAMIC_MINOR;
    if (misc->minor > MISC_DYNAMIC_MINOR) {
        printk(KERN_ERR "Invalid fixed minor %d for miscdevice '%s'\n", misc->minor, misc->name);
        return -EINVAL;
    }
    INIT_LIST_HEAD(&misc->list);
    mutex_guard g(&misc_registry_lock);
    if (dynamic) {
        int i = ida_alloc_range(&misc_minors_ida, kDynamicFirst, kDynamicLast, GFP_KERNEL);
        if (i < 0) return -EBUSY;
        misc->minor = i;
    } else {
        miscdevice* c;
        list_for_each_entry(c, &misc_list, list) {
            if (c->minor == misc->minor) return -EBUSY;
        }
        if (ida_alloc_range(&misc_minors_ida, (unsigned)misc->minor, (unsigned)misc->minor, GFP_KERNEL) < 0)
            return -EBUSY;
    }
    device* dev = device_create_with_groups(&misc_class, misc->parent, misc_devnum(misc->minor), misc,
                                            misc->groups, "%s", misc->name);
    if (IS_ERR(dev)) {
        ida_free(&misc_minors_ida, (unsigned)misc->minor);
        if (dynamic) misc->minor = MISC_DYNAMIC_MINOR;
        return (int)PTR_ERR(dev);
    }
    misc->created_device = dev;
    list_add(&misc->list, &misc_list);
    return 0;
}

void misc_deregister(miscdevice* misc) {
    mutex_guard g(&misc_registry_lock);
    list_del_init(&misc->list);
    device_destroy(&misc_class, misc_devnum(misc->minor));
    ida_free(&misc_minors_ida, (unsigned)misc->minor);
    if (misc->minor > MISC_DYNAMIC_MINOR) misc->minor = MISC_DYNAMIC_MINOR;
}
