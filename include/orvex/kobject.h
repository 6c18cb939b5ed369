// Kernel objects: reference-counted objects behind sysfs directories, their
// sets (ksets) and types (ktypes), and the uevents that announce them.
#pragma once

#include <orvex/errno.h>
#include <orvex/gfp.h>
#include <orvex/kernel.h>
#include <orvex/list.h>
#include <orvex/refcount.h>
#include <orvex/sysfs.h>
#include <orvex/types.h>


enum kobj_ns_type { KOBJ_NS_TYPE_NONE = 0, KOBJ_NS_TYPE_NET = 1, KOBJ_NS_TYPES = 2 };

struct kobject_ns_type_ops {
    kobj_ns_type type;
    bool (*current_may_mount)();
    void* (*grab_current_ns)();
    const void* (*netlink_ns)(void* sk);
    const void* (*initial_ns)();
    void (*drop_ns)(void* tag);
};

struct kobject;
struct kobj_type {
    void (*release)(kobject* kobj);
    const kobject_sysfs_ops* sysfs_ops;
    const sysfs_attr_group** default_groups;
    const kobject_ns_type_ops* (*child_ns_type)(const kobject* kobj);
    const void* (*ns)(const kobject* kobj);
    void (*get_ownership)(const kobject* kobj, u32* uid, u32* gid);
};

struct kset;

struct kobject {
    const char* name;
    list_head entry;
    kobject* parent;
    kset* kset;
    const kobj_type* ktype;
    kernfs_node* sd;
    refcount_t kref;
    unsigned int state_initialized : 1;
    unsigned int state_in_sysfs : 1;
    unsigned int state_add_uevent_sent : 1;
    unsigned int state_remove_uevent_sent : 1;
    unsigned int uevent_suppress : 1;
};

#define UEVENT_NUM_ENVP 64
#define UEVENT_BUFFER_SIZE 2048

struct uevent_env {
    char* envp[UEVENT_NUM_ENVP];
    int envp_idx;
    char buf[UEVENT_BUFFER_SIZE];
    int buflen;
};

struct kset_uevent_ops {
    int (*filter)(const kobject* kobj);
    const char* (*name)(const kobject* kobj);
    int (*uevent)(const kobject* kobj, uevent_env* env);
};
typedef kset_uevent_ops kset_event_ops;

struct kset {
    list_head list;
    // The list lock has no storage: taking it disables preemption.
    kobject kobj;
    const kset_uevent_ops* uevent_ops;
};

struct kobj_attribute {
    sysfs_attribute attr;
    ssize_t (*show)(kobject* kobj, kobj_attribute* attr, char* buf);
    ssize_t (*store)(kobject* kobj, kobj_attribute* attr, const char* buf, size_t count);
};
typedef kobj_attribute kobject_attribute;

enum kobject_action {
    KOBJ_ADD,
    KOBJ_REMOVE,
    KOBJ_CHANGE,
    KOBJ_MOVE,
    KOBJ_ONLINE,
    KOBJ_OFFLINE,
    KOBJ_BIND,
    KOBJ_UNBIND,
};

extern const kobject_sysfs_ops kobj_sysfs_ops;
extern const kobj_type bare_kobject_type;
extern const kobj_type kset_type;
// /sys/kernel, /sys/fs and /sys/firmware.
extern kobject* kernel_kobj;
extern kobject* fs_kobj;
extern kobject* firmware_dir;

static inline const char* kobject_name(const kobject* kobj) { return kobj->name; }
static inline kset* to_kset(kobject* kobj) { return kobj ? container_of(kobj, kset, kobj) : nullptr; }
static inline unsigned int kobject_refs(const kobject* kobj) { return refcount_read(&kobj->kref); }

void kobject_init(kobject* kobj, const kobj_type* ktype);
int kobject_set_name(kobject* kobj, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
int kobject_set_name_va(kobject* kobj, const char* fmt, __builtin_va_list args);
int kobject_add(kobject* kobj, kobject* parent, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
int kobject_init_and_add(kobject* kobj, const kobj_type* ktype, kobject* parent, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));
kobject* kobject_create_and_add(const char* name, kobject* parent);
kobject* kobject_get(kobject* kobj);
kobject* kobject_tryget(kobject* kobj);
void kobject_put(kobject* kobj);
void kobject_del(kobject* kobj);
char* kobject_build_path(const kobject* kobj, gfp_t gfp);
int kobject_rename(kobject* kobj, const char* new_name);
int kobject_reparent(kobject* kobj, kobject* new_parent);
void kobject_query_ownership(const kobject* kobj, u32* uid, u32* gid);

void kset_prepare(kset* k);
int kset_register(kset* k);
void kset_unregister(kset* k);
kset* kset_create_and_add(const char* name, const kset_uevent_ops* uevent_ops, kobject* parent);
kobject* kset_lookup_name(kset* k, const char* name);
static inline kset* kset_get(kset* k) { return k ? to_kset(kobject_get(&k->kobj)) : nullptr; }
static inline void kset_put(kset* k) { kobject_put(&k->kobj); }

const kobject_ns_type_ops* kobject_child_ns_operations(const kobject* parent);
const kobject_ns_type_ops* kobject_ns_operations(const kobject* kobj);
const void* kobject_ns_tag(const kobject* kobj);
int kobject_ns_register_type(const kobject_ns_type_ops* ops);
bool kobject_ns_type_is_registered(kobj_ns_type type);
bool kobject_ns_current_may_mount(kobj_ns_type type);
void* kobject_ns_grab_current(kobj_ns_type type);
void kobject_ns_release(kobj_ns_type type, void* ns);

// ---- Uevents ----
extern u64 uevent_seqnum;
int add_uevent_var(uevent_env* env, const char* format, ...) __attribute__((format(printf, 2, 3)));
int kobject_uevent_env(kobject* kobj, kobject_action action, char* envp_ext[]);
int kobject_uevent(kobject* kobj, kobject_action action);
int kobject_uevent_from_text(kobject* kobj, const char* buf, size_t count);

// The next sequence number of an event (the first is 1).
u64 uevent_next_seqnum();
// The datagram of an event: "action@devpath", its NUL, then the variables
// each with its NUL.  Returns its length; writes it when out is not NULL.
size_t uevent_message_write(char* out, const char* action, const char* devpath, const uevent_env* env);
// Broadcasts one event as "action@devpath" and its variables to group 1 of
// the given network namespace's uevent socket, or, with ns NULL, of every
// namespace owned by the initial user namespace.  0 (also when nobody
// listens) or a negative error.  The netlink layer supplies it.
int uevent_net_broadcast(const void* ns, const char* action, const char* devpath, const uevent_env* env);
