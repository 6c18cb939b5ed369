// First forms of the services the data-structure library calls, weak so
// that the owning subsystems replace them as they land.  Each is the least
// that keeps its callers correct: nothing here reports success for work it
// did not do, except where doing nothing is the right result on a system
// without the service (no sysfs, no netlink listeners, built-in code only).
#include <orvex/compiler.h>
#include <orvex/errno.h>
#include <orvex/kobject.h>
#include <orvex/preempt.h>
#include <orvex/rcupdate.h>
#include <orvex/slab.h>
#include <orvex/spinlock.h>
#include <orvex/string.h>

struct static_key;
struct module;
struct task_struct;

// Static keys and modules: built-in code only; a switched-off key keeps
// its test until the patching code exists.
__weak int static_key_enable_count(static_key*) { return 1; }
__weak void static_key_switch_off(static_key*) {}
__weak void __module_get(module*) {}
__weak void module_put(module*) {}

// Constant strings are always copies in this form, so both ends agree.
__weak char* kstrdup(const char* s, gfp_t gfp) {
    if (!s) return nullptr;
    size_t n = strlen(s) + 1;
    char* p = (char*)kmalloc(n, gfp);
    if (p) memcpy(p, s, n);
    return p;
}
__weak const char* kstrdup_const(const char* s, gfp_t gfp) { return kstrdup(s, gfp); }
__weak void kfree_const(const void* p) { kfree(p); }

// sysfs: no directories yet; kernel objects live without them.
__weak int sysfs_dir_create(kobject*, const void*) { return 0; }
__weak void sysfs_dir_remove(kobject*) {}
__weak int sysfs_dir_rename(kobject*, const char*, const void*) { return 0; }
__weak int sysfs_dir_move(kobject*, kobject*, const void*) { return 0; }
__weak int sysfs_create_group_array(kobject*, const attribute_group**) { return 0; }
__weak void sysfs_remove_group_array(kobject*, const attribute_group**) {}
__weak void kernfs_node_hold(kernfs_node*) {}
__weak void kernfs_put(kernfs_node*) {}
__weak void kernfs_enable_namespace(kernfs_node*) {}

// Netlink: no uevent listeners yet.
__weak int uevent_net_broadcast(const void*, const char*, size_t) { return -ESRCH; }
