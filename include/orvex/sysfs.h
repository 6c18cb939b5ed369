// Sysfs: every kernel object as a directory of a kernfs tree, its
// attributes as files of one page each, links between objects and
// attribute groups.
#pragma once

#include <orvex/types.h>

struct kobject;
struct kernfs_node;
struct file;
struct vm_area_struct;
struct page_cache_mapping;

// Mode bit asking for the value buffer to be allocated once at open.
#define SYSFS_PREALLOC 0x1000u
// Returned by a group's visibility routine for index 0: hide the group.
#define SYSFS_GROUP_INVISIBLE 0x2000u
#define SYSFS_PAGE_SIZE 4096

// The records are also known by their short names, which other headers
// may declare ahead.
struct attribute {
    const char* name;
    u16 mode;
};

typedef attribute sysfs_attribute;

struct sysfs_bin_attribute {
    sysfs_attribute attr;
    u32 size;
    void* priv;
    page_cache_mapping* (*f_mapping)();
    long (*read)(file* f, kobject* kobj, const sysfs_bin_attribute* attr, char* buf, s64 off, size_t count);
    long (*write)(file* f, kobject* kobj, const sysfs_bin_attribute* attr, char* buf, s64 off, size_t count);
    s64 (*llseek)(file* f, kobject* kobj, const sysfs_bin_attribute* attr, s64 offset, int whence);
    int (*mmap)(file* f, kobject* kobj, const sysfs_bin_attribute* attr, vm_area_struct* vma);
};

struct attribute_group {
    const char* name;
    u16 (*is_visible)(kobject* kobj, sysfs_attribute* attr, int index);
    u16 (*is_bin_visible)(kobject* kobj, const sysfs_bin_attribute* attr, int index);
    u32 (*bin_size)(kobject* kobj, const sysfs_bin_attribute* attr, int index);
    sysfs_attribute** attrs;
    const sysfs_bin_attribute* const* bin_attrs;
};

typedef attribute_group sysfs_attr_group;

struct sysfs_ops {
    ssize_t (*show)(kobject* kobj, sysfs_attribute* attr, char* buf);
    ssize_t (*store)(kobject* kobj, sysfs_attribute* attr, const char* buf, size_t count);
};
typedef sysfs_ops kobject_sysfs_ops;

extern kernfs_node* sysfs_root_node;

// ---- attribute files ----
int sysfs_create_file_ns(kobject* kobj, const sysfs_attribute* attr, const void* ns);
static inline int sysfs_create_file(kobject* kobj, const sysfs_attribute* attr) {
    return sysfs_create_file_ns(kobj, attr, nullptr);
}
int sysfs_create_files(kobject* kobj, const sysfs_attribute* const* attrs);
void sysfs_remove_file_ns(kobject* kobj, const sysfs_attribute* attr, const void* ns);
static inline void sysfs_remove_file(kobject* kobj, const sysfs_attribute* attr) {
    sysfs_remove_file_ns(kobj, attr, nullptr);
}
void sysfs_remove_files(kobject* kobj, const sysfs_attribute* const* attrs);
int sysfs_add_binary_file(kobject* kobj, const sysfs_bin_attribute* attr);
void sysfs_remove_binary_file(kobject* kobj, const sysfs_bin_attribute* attr);
int sysfs_group_add_file(kobject* kobj, const sysfs_attribute* attr, const char* group);
int sysfs_add_file_mode(kernfs_node* parent, const sysfs_attribute* attr, u16 mode, u32 uid, u32 gid,
                        const void* ns);
int sysfs_add_bin_file_mode(kernfs_node* parent, const sysfs_bin_attribute* battr, u16 mode, u32 size, u32 uid,
                            u32 gid, const void* ns);
bool sysfs_remove_own_file(kobject* kobj, const sysfs_attribute* attr);
kernfs_node* sysfs_drop_active_guard(kobject* kobj, const sysfs_attribute* attr);
void sysfs_restore_active_guard(kernfs_node* kn);
void sysfs_notify(kobject* kobj, const char* dir, const char* attr);
int sysfs_emit(char* buf, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
int sysfs_emit_at(char* buf, int at, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
long sysfs_bin_copy_private(file* f, kobject* kobj, const sysfs_bin_attribute* attr, char* buf, s64 off,
                            size_t count);

// ---- directories, links, groups ----
// Creates the kobject's directory under its parent's (or the root) and
// stores the node in the kobject; 0, -EINVAL, -ENOENT or -EEXIST.
int sysfs_dir_create(kobject* kobj, const void* ns);
void sysfs_dir_remove(kobject* kobj);
int sysfs_dir_rename(kobject* kobj, const char* new_name, const void* ns);
int sysfs_dir_move(kobject* kobj, kobject* new_parent, const void* ns);
int sysfs_create_mount_point(kobject* parent, const char* name);
void sysfs_remove_mount_point(kobject* parent, const char* name);
int sysfs_create_link(kobject* kobj, kobject* target, const char* name);
int sysfs_create_link_nowarn(kobject* kobj, kobject* target, const char* name);
void sysfs_remove_link(kobject* kobj, const char* name);
void sysfs_link_delete(kobject* kobj, kobject* target, const char* name);
int sysfs_link_rename(kobject* kobj, kobject* target, const char* old_name, const char* new_name,
                      const void* new_ns);
int sysfs_link_entry_to_kobject(kobject* kobj, kobject* target, const char* target_name, const char* link_name);
int sysfs_create_group(kobject* kobj, const sysfs_attr_group* grp);
int sysfs_update_group(kobject* kobj, const sysfs_attr_group* grp);
void sysfs_remove_group(kobject* kobj, const sysfs_attr_group* grp);
int sysfs_create_group_array(kobject* kobj, const sysfs_attr_group* const* groups);
int sysfs_update_group_array(kobject* kobj, const sysfs_attr_group* const* groups);
void sysfs_remove_group_array(kobject* kobj, const sysfs_attr_group* const* groups);
int sysfs_merge_group(kobject* kobj, const sysfs_attr_group* grp);
void sysfs_unmerge_group(kobject* kobj, const sysfs_attr_group* grp);
int sysfs_set_kobject_owner(kobject* kobj, u32 uid, u32 gid);
int sysfs_file_set_owner(kobject* kobj, const char* name, u32 uid, u32 gid);
int sysfs_link_set_owner(kobject* kobj, kobject* target, const char* name, u32 uid, u32 gid);
int sysfs_group_set_owner(kobject* kobj, const sysfs_attr_group* grp, u32 uid, u32 gid);
int sysfs_groups_set_owner(kobject* kobj, const sysfs_attr_group* const* groups, u32 uid, u32 gid);
void sysfs_warn_duplicate(kernfs_node* parent, const char* name);

// Kernfs node references, for holders of a kobject's directory node.
void kernfs_node_hold(kernfs_node* kn);
void kernfs_put(kernfs_node* kn);
void kernfs_dir_enable_tags(kernfs_node* kn);

// Start-up: the sysfs tree and the "sysfs" file-system type.
int sysfs_init();
