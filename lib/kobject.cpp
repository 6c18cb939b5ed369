// Kernel objects: naming, adding to sysfs, reference counting with the
// release order, ksets, paths, renaming and moving, namespace types.
#include <orvex/kobject.h>
#include <orvex/preempt.h>
#include <orvex/slab.h>
#include <orvex/string.h>
#include <stdarg.h>

#include <orvex/bug.h>
#include <orvex/printk.h>
#include <orvex/sprintf.h>
#include <orvex/string_helpers.h>

namespace {

// ---- Kset lists ----
void kset_join(kobject* kobj) {
    if (!kobj->kset) return;
    kset_get(kobj->kset);
    preempt_disable();
    list_add_tail(&kobj->entry, &kobj->kset->list);
    preempt_enable();
}

void kset_leave(kobject* kobj) {
    if (!kobj->kset) return;
    preempt_disable();
    list_del_init(&kobj->entry);
    preempt_enable();
    kset_put(kobj->kset);
}

void kobject_init_internal(kobject* kobj) {
    if (!kobj) return;
    refcount_set(&kobj->kref, 1);
    INIT_LIST_HEAD(&kobj->entry);
    kobj->state_in_sysfs = 0;
    kobj->state_add_uevent_sent = 0;
    kobj->state_remove_uevent_sent = 0;
    kobj->state_initialized = 1;
}

int create_dir(kobject* kobj) {
    int err = sysfs_dir_create(kobj, kobject_ns_tag(kobj));
    if (err) return err;
    if (kobj->ktype->default_groups) {
        err = sysfs_create_group_array(kobj, kobj->ktype->default_groups);
        if (err) {
            sysfs_dir_remove(kobj);
            return err;
        }
    }
    kernfs_node_hold(kobj->sd);
    const kobject_ns_type_ops* ops = kobject_child_ns_operations(kobj);
    if (ops) {
        BUG_ON(ops->type <= KOBJ_NS_TYPE_NONE);
        BUG_ON(ops->type >= KOBJ_NS_TYPES);
        BUG_ON(!kobject_ns_type_is_registered(ops->type));
        kernfs_dir_enable_tags(kobj->sd);
    }
    return 0;
}

int kobject_add_internal(kobject* kobj) {
    if (!kobj) return -ENOENT;
    if (!kobj->name || !kobj->name[0]) {
        WARN(true, "kobject: (%p): attempted to be registered with empty name!\n", (void*)kobj);
        return -EINVAL;
    }
    kobject* parent = kobject_get(kobj->parent);
    if (kobj->kset) {
        if (!parent) parent = kobject_get(&kobj->kset->kobj);
        kset_join(kobj);
        kobj->parent = parent;
    }
    int err = create_dir(kobj);
    if (err) {
        kset_leave(kobj);
        const char* parent_name = parent ? kobject_name(parent) : "'none'";
        if (err == -EEXIST)
            _printk("kobject: %s failed for %s with -EEXIST, don't try to register things with the same name in the "
                    "same directory.\n",
                    "kobject_add_internal", kobject_name(kobj));
        else
            _printk("kobject: %s failed for %s (error: %d parent: %s)\n", "kobject_add_internal", kobject_name(kobj),
                    err, parent_name);
        kobject_put(parent);
        kobj->parent = nullptr;
        return err;
    }
    kobj->state_in_sysfs = 1;
    return 0;
}

int add_va(kobject* kobj, kobject* parent, const char* fmt, va_list args) {
    int err = kobject_set_name_va(kobj, fmt, args);
    if (err) {
        _printk("kobject: can not set name properly!\n");
        return err;
    }
    kobj->parent = parent;
    return kobject_add_internal(kobj);
}

void kobject_remove_from_sysfs(kobject* kobj) {
    const kobj_type* ktype = kobj->ktype;
    if (ktype && ktype->default_groups) sysfs_remove_group_array(kobj, ktype->default_groups);
    if (kobj->state_add_uevent_sent && !kobj->state_remove_uevent_sent) kobject_uevent(kobj, KOBJ_REMOVE);
    // The directory's removal clears kobj->sd: the node reference taken
    // when it was made is dropped through the saved pointer.
    kernfs_node* sd = kobj->sd;
    sysfs_dir_remove(kobj);
    kernfs_put(sd);
    kobj->sd = nullptr;
    kobj->state_in_sysfs = 0;
    kset_leave(kobj);
    kobj->parent = nullptr;
}

// The object's last reference is gone; returns the parent to put next.
kobject* cleanup(kobject* kobj) {
    const char* name = kobj->name;
    const kobj_type* t = kobj->ktype;
    kobject* parent = nullptr;
    if (kobj->state_in_sysfs) {
        parent = kobj->parent;
        kobject_remove_from_sysfs(kobj);
    }
    if (t && t->release) t->release(kobj);
    if (name) kfree_const(name);
    return parent;
}

ssize_t kobject_attr_show(kobject* kobj, sysfs_attribute* attr, char* buf) {
    kobj_attribute* a = container_of(attr, kobj_attribute, attr);
    return a->show ? a->show(kobj, a, buf) : -EIO;
}

ssize_t kobject_attr_store(kobject* kobj, sysfs_attribute* attr, const char* buf, size_t count) {
    kobj_attribute* a = container_of(attr, kobj_attribute, attr);
    return a->store ? a->store(kobj, a, buf, count) : -EIO;
}

void bare_kobject_release(kobject* kobj) { kfree(kobj); }
void kset_type_release(kobject* kobj) { kfree(container_of(kobj, kset, kobj)); }
void kset_query_ownership(const kobject* kobj, u32* uid, u32* gid) {
    if (kobj->parent) kobject_query_ownership(kobj->parent, uid, gid);
}

const kobject_ns_type_ops* ns_registry[KOBJ_NS_TYPES];

}  // namespace

const kobject_sysfs_ops kobj_sysfs_ops = {kobject_attr_show, kobject_attr_store};
const kobj_type bare_kobject_type = {bare_kobject_release, &kobj_sysfs_ops, nullptr, nullptr, nullptr, nullptr};
const kobj_type kset_type = {kset_type_release, &kobj_sysfs_ops, nullptr, nullptr, nullptr, kset_query_ownership};

void kobject_init(kobject* kobj, const kobj_type* ktype) {
    const char* error;
    if (!kobj) {
        error = "invalid kobject pointer!";
        goto fail;
    }
    if (!ktype) {
        error = "must have a ktype to be initialized properly!\n";
        goto fail;
    }
    if (kobj->state_initialized) {
        _printk("kobject: kobject (%p): tried to init an initialized object, something is seriously wrong.\n",
                (void*)kobj);
        dump_stack();
    }
    kobject_init_internal(kobj);
    kobj->ktype = ktype;
    return;
fail:
    _printk("kobject: kobject (%p): %s\n", (void*)kobj, error);
    dump_stack();
}

int kobject_set_name_va(kobject* kobj, const char* fmt, va_list args) {
    if (kobj->name && !fmt) return 0;
    const char* s = kvasprintf_const(GFP_KERNEL, fmt, args);
    if (!s) return -ENOMEM;
    // A slash cannot be part of a sysfs name.
    if (strchr(s, '/')) {
        char* t = kstrdup(s, GFP_KERNEL);
        kfree_const(s);
        if (!t) return -ENOMEM;
        strreplace(t, '/', '!');
        s = t;
    }
    kfree_const(kobj->name);
    kobj->name = s;
    return 0;
}

int kobject_set_name(kobject* kobj, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    int err = kobject_set_name_va(kobj, fmt, args);
    va_end(args);
    return err;
}

int kobject_add(kobject* kobj, kobject* parent, const char* fmt, ...) {
    if (!kobj) return -EINVAL;
    if (!kobj->state_initialized) {
        _printk("kobject: kobject '%s' (%p): tried to add an uninitialized object, something is seriously wrong.\n",
                kobject_name(kobj) ? kobject_name(kobj) : "(null)", (void*)kobj);
        dump_stack();
        return -EINVAL;
    }
    va_list args;
    va_start(args, fmt);
    int err = add_va(kobj, parent, fmt, args);
    va_end(args);
    return err;
}

int kobject_init_and_add(kobject* kobj, const kobj_type* ktype, kobject* parent, const char* fmt, ...) {
    kobject_init(kobj, ktype);
    va_list args;
    va_start(args, fmt);
    int err = add_va(kobj, parent, fmt, args);
    va_end(args);
    return err;
}

kobject* kobject_create_and_add(const char* name, kobject* parent) {
    kobject* kobj = (kobject*)kzalloc(sizeof(*kobj), GFP_KERNEL);
    if (!kobj) return nullptr;
    kobject_init(kobj, &bare_kobject_type);
    int err = kobject_add(kobj, parent, "%s", name);
    if (err) {
        _printk("kobject: %s: kobject_add error: %d\n", "kobject_create_and_add", err);
        kobject_put(kobj);
        return nullptr;
    }
    return kobj;
}

kobject* kobject_get(kobject* kobj) {
    if (!kobj) return nullptr;
    if (!kobj->state_initialized)
        WARN(true, "kobject: '%s' (%p): is not initialized, yet kobject_get() is being called.\n",
                 kobject_name(kobj), (void*)kobj);
    refcount_inc(&kobj->kref);
    return kobj;
}

kobject* kobject_tryget(kobject* kobj) {
    if (!kobj) return nullptr;
    return refcount_inc_not_zero(&kobj->kref) ? kobj : nullptr;
}

void kobject_put(kobject* kobj) {
    while (kobj) {
        if (!kobj->state_initialized)
            WARN(true, "kobject: '%s' (%p): is not initialized, yet kobject_put() is being called.\n",
                     kobject_name(kobj), (void*)kobj);
        if (!refcount_dec_and_test(&kobj->kref)) return;
        kobj = cleanup(kobj);
    }
}

void kobject_del(kobject* kobj) {
    if (!kobj) return;
    kobject* parent = kobj->parent;
    kobject_remove_from_sysfs(kobj);
    kobject_put(parent);
}

char* kobject_build_path(const kobject* kobj, gfp_t gfp) {
    for (;;) {
        int len = 1;
        for (const kobject* p = kobj; p; p = p->parent) {
            if (!p->name) return nullptr;
            len += (int)strlen(p->name) + 1;
        }
        char* path = (char*)kzalloc((size_t)len, gfp);
        if (!path) return nullptr;
        int pos = len - 1;
        bool changed = false;
        for (const kobject* p = kobj; p; p = p->parent) {
            int cur = (int)strlen(p->name);
            pos -= cur;
            if (pos <= 0) {
                changed = true;
                break;
            }
            memcpy(path + pos, p->name, (size_t)cur);
            path[--pos] = '/';
        }
        if (!changed) return path;
        kfree(path);
    }
}

int kobject_rename(kobject* kobj, const char* new_name) {
    if (!kobj || !kobj->parent) return -EINVAL;
    kobject_get(kobj);
    int err = -ENOMEM;
    char* devpath_string = nullptr;
    char* dup = nullptr;
    char* devpath = kobject_build_path(kobj, GFP_KERNEL);
    if (devpath) {
        size_t len = strlen(devpath) + 15;
        devpath_string = (char*)kmalloc(len, GFP_KERNEL);
        dup = (char*)kstrdup_const(new_name, GFP_KERNEL);
    }
    if (devpath && devpath_string && dup) {
        memcpy(devpath_string, "DEVPATH_OLD=", 12);
        memcpy(devpath_string + 12, devpath, strlen(devpath) + 1);
        char* envp[2] = {devpath_string, nullptr};
        err = sysfs_dir_rename(kobj, new_name, kobject_ns_tag(kobj));
        if (!err) {
            const char* old = kobj->name;
            kobj->name = dup;
            dup = nullptr;
            kobject_uevent_env(kobj, KOBJ_MOVE, envp);
            kfree_const(old);
        }
    }
    kfree_const(dup);
    kfree(devpath_string);
    kfree(devpath);
    kobject_put(kobj);
    return err;
}

int kobject_reparent(kobject* kobj, kobject* new_parent) {
    if (!kobj) return -EINVAL;
    kobject_get(kobj);
    kobject* parent = kobject_get(new_parent);
    if (!parent && kobj->kset) parent = kobject_get(&kobj->kset->kobj);
    int err = -ENOMEM;
    char* devpath = kobject_build_path(kobj, GFP_KERNEL);
    char* devpath_string = devpath ? (char*)kmalloc(strlen(devpath) + 15, GFP_KERNEL) : nullptr;
    if (devpath_string) {
        memcpy(devpath_string, "DEVPATH_OLD=", 12);
        memcpy(devpath_string + 12, devpath, strlen(devpath) + 1);
        err = sysfs_dir_move(kobj, parent, kobject_ns_tag(kobj));
        if (!err) {
            kobject* old_parent = kobj->parent;
            kobj->parent = parent;
            parent = old_parent;  // dropped below
            char* envp[2] = {devpath_string, nullptr};
            kobject_uevent_env(kobj, KOBJ_MOVE, envp);
        }
    }
    kobject_put(parent);
    kfree(devpath_string);
    kfree(devpath);
    kobject_put(kobj);
    return err;
}

void kobject_query_ownership(const kobject* kobj, u32* uid, u32* gid) {
    *uid = 0;
    *gid = 0;
    if (kobj->ktype && kobj->ktype->get_ownership) kobj->ktype->get_ownership(kobj, uid, gid);
}

void kset_prepare(kset* k) {
    kobject_init_internal(&k->kobj);
    INIT_LIST_HEAD(&k->list);
}

int kset_register(kset* k) {
    if (!k) return -EINVAL;
    if (!k->kobj.ktype) {
        _printk("kobject: must have a ktype to be initialized properly!\n");
        return -EINVAL;
    }
    kset_prepare(k);
    int err = kobject_add_internal(&k->kobj);
    if (err) {
        kfree_const(k->kobj.name);
        k->kobj.name = nullptr;
        return err;
    }
    kobject_uevent(&k->kobj, KOBJ_ADD);
    return 0;
}

void kset_unregister(kset* k) {
    if (!k) return;
    kobject_del(&k->kobj);
    kobject_put(&k->kobj);
}

kset* kset_create_and_add(const char* name, const kset_uevent_ops* uevent_ops, kobject* parent) {
    kset* k = (kset*)kzalloc(sizeof(*k), GFP_KERNEL);
    if (!k) return nullptr;
    if (kobject_set_name(&k->kobj, "%s", name)) {
        kfree(k);
        return nullptr;
    }
    k->kobj.kset = nullptr;
    k->uevent_ops = uevent_ops;
    k->kobj.parent = parent;
    k->kobj.ktype = &kset_type;
    if (kset_register(k)) {
        kfree(k);
        return nullptr;
    }
    return k;
}

kobject* kset_lookup_name(kset* k, const char* name) {
    kobject* ret = nullptr;
    preempt_disable();
    kobject* pos;
    list_for_each_entry(pos, &k->list, entry) {
        if (pos->name && !strcmp(pos->name, name)) {
            ret = kobject_tryget(pos);
            break;
        }
    }
    preempt_enable();
    return ret;
}

// ---- Namespace types ----

const kobject_ns_type_ops* kobject_child_ns_operations(const kobject* parent) {
    if (parent && parent->ktype && parent->ktype->child_ns_type) return parent->ktype->child_ns_type(parent);
    return nullptr;
}

const kobject_ns_type_ops* kobject_ns_operations(const kobject* kobj) { return kobject_child_ns_operations(kobj->parent); }

const void* kobject_ns_tag(const kobject* kobj) {
    const kobject_ns_type_ops* ops = kobject_ns_operations(kobj);
    if (!ops || ops->type == KOBJ_NS_TYPE_NONE) return nullptr;
    return kobj->ktype->ns ? kobj->ktype->ns(kobj) : nullptr;
}

int kobject_ns_register_type(const kobject_ns_type_ops* ops) {
    int err = 0;
    preempt_disable();
    if (ops->type != KOBJ_NS_TYPE_NET)
        err = -EINVAL;
    else if (ns_registry[ops->type])
        err = -EBUSY;
    else
        ns_registry[ops->type] = ops;
    preempt_enable();
    return err;
}

bool kobject_ns_type_is_registered(kobj_ns_type type) {
    preempt_disable();
    bool registered = type == KOBJ_NS_TYPE_NET && ns_registry[type];
    preempt_enable();
    return registered;
}

bool kobject_ns_current_may_mount(kobj_ns_type type) {
    bool may = true;
    preempt_disable();
    if (type == KOBJ_NS_TYPE_NET && ns_registry[type] && ns_registry[type]->current_may_mount)
        may = ns_registry[type]->current_may_mount();
    preempt_enable();
    return may;
}

void* kobject_ns_grab_current(kobj_ns_type type) {
    void* ns = nullptr;
    preempt_disable();
    if (type == KOBJ_NS_TYPE_NET && ns_registry[type] && ns_registry[type]->grab_current_ns)
        ns = ns_registry[type]->grab_current_ns();
    preempt_enable();
    return ns;
}

void kobject_ns_release(kobj_ns_type type, void* ns) {
    preempt_disable();
    if (type == KOBJ_NS_TYPE_NET && ns_registry[type] && ns_registry[type]->drop_ns) ns_registry[type]->drop_ns(ns);
    preempt_enable();
}
