// Sysfs attribute groups: a named subdirectory or a flat set of files in
// the object's directory, each attribute shown with the mode its group's
// visibility routine gives; arrays of groups; ownership changes.
#include <orvex/bug.h>
#include <orvex/errno.h>
#include <orvex/kobject.h>
#include <orvex/printk.h>

#include "sysfs.h"

static void sysfs_group_files_remove(kernfs_node* parent, const sysfs_attr_group* grp) {
    if (grp->attrs)
        for (sysfs_attribute* const* a = grp->attrs; *a; a++) kernfs_remove_child(parent, (*a)->name, nullptr);
    if (grp->bin_attrs)
        for (const sysfs_bin_attribute* const* b = grp->bin_attrs; *b; b++)
            kernfs_remove_child(parent, (*b)->attr.name, nullptr);
}

static u16 sysfs_group_mode_checked(const char* name, u16 mode) {
    if (mode & ~(SYSFS_PREALLOC | 0664)) {
        printk(KERN_WARNING "Attribute %s: Invalid permissions 0%o\n", name, mode);
        WARN_ON(true);
        mode &= SYSFS_PREALLOC | 0664;
    }
    return mode;
}

static int sysfs_group_files_create(kernfs_node* parent, kobject* kobj, u32 uid, u32 gid,
                                    const sysfs_attr_group* grp, bool update) {
    int err = 0;
    if (grp->attrs) {
        for (int i = 0; grp->attrs[i]; i++) {
            sysfs_attribute* attr = grp->attrs[i];
            if (update) kernfs_remove_child(parent, attr->name, nullptr);
            u16 mode = attr->mode;
            if (grp->is_visible) {
                mode = grp->is_visible(kobj, attr, i) & ~SYSFS_GROUP_INVISIBLE;
                if (!mode) continue;
            }
            mode = sysfs_group_mode_checked(attr->name, mode);
            err = sysfs_add_file_mode(parent, attr, mode, uid, gid, nullptr);
            if (err) break;
        }
        if (err) {
            sysfs_group_files_remove(parent, grp);
            return err;
        }
    }
    if (grp->bin_attrs) {
        for (int i = 0; grp->bin_attrs[i]; i++) {
            const sysfs_bin_attribute* battr = grp->bin_attrs[i];
            if (update) kernfs_remove_child(parent, battr->attr.name, nullptr);
            u16 mode = battr->attr.mode;
            if (grp->is_bin_visible) {
                mode = grp->is_bin_visible(kobj, battr, i) & ~SYSFS_GROUP_INVISIBLE;
                if (!mode) continue;
            }
            u32 size = grp->bin_size ? grp->bin_size(kobj, battr, i) : battr->size;
            mode = sysfs_group_mode_checked(battr->attr.name, mode);
            err = sysfs_add_bin_file_mode(parent, battr, mode, size, uid, gid, nullptr);
            if (err) break;
        }
        if (err) sysfs_group_files_remove(parent, grp);
    }
    return err;
}

// The first attribute's visibility decides whether the group shows at all.
static bool sysfs_group_hidden(kobject* kobj, const sysfs_attr_group* grp) {
    u16 mode = 0;
    if (grp->attrs && grp->attrs[0] && grp->is_visible)
        mode = grp->is_visible(kobj, grp->attrs[0], 0);
    else if (grp->bin_attrs && grp->bin_attrs[0] && grp->is_bin_visible)
        mode = grp->is_bin_visible(kobj, grp->bin_attrs[0], 0);
    return mode & SYSFS_GROUP_INVISIBLE;
}

static int sysfs_group_create(kobject* kobj, bool update, const sysfs_attr_group* grp) {
    if (WARN_ON(!kobj || (!update && !kobj->sd))) return -EINVAL;
    if (!kobj->sd) return -EINVAL;
    if (!grp->attrs && !grp->bin_attrs) return 0;
    u32 uid, gid;
    kobject_query_ownership(kobj, &uid, &gid);
    kernfs_node* kn;
    bool created = false;
    if (grp->name) {
        if (sysfs_group_hidden(kobj, grp)) {
            if (update) sysfs_remove_group(kobj, grp);
            return 0;
        }
        kn = update ? kernfs_lookup_child_ref(kobj->sd, grp->name, nullptr) : nullptr;
        if (!kn) {
            kn = kernfs_dir_create(kobj->sd, grp->name, S_IFDIR | 0755, uid, gid, kobj, nullptr);
            if (IS_ERR(kn)) {
                if (PTR_ERR(kn) == -EEXIST) sysfs_warn_duplicate(kobj->sd, grp->name);
                return (int)PTR_ERR(kn);
            }
            created = true;
        }
        kernfs_node_hold(kn);
        if (!created) kernfs_put(kn);  // the lookup's reference
    } else {
        kn = kobj->sd;
        kernfs_node_hold(kn);
    }
    int err = sysfs_group_files_create(kn, kobj, uid, gid, grp, update);
    if (err && created) kernfs_node_remove(kn);
    kernfs_put(kn);
    return err;
}

int sysfs_create_group(kobject* kobj, const sysfs_attr_group* grp) { return sysfs_group_create(kobj, false, grp); }
int sysfs_update_group(kobject* kobj, const sysfs_attr_group* grp) { return sysfs_group_create(kobj, true, grp); }

void sysfs_remove_group(kobject* kobj, const sysfs_attr_group* grp) {
    kernfs_node* parent = kobj->sd;
    kernfs_node* kn;
    if (!parent) return;
    if (grp->name) {
        kn = kernfs_lookup_child_ref(parent, grp->name, nullptr);
        if (!kn) return;
    } else {
        kn = parent;
        kernfs_node_hold(kn);
    }
    sysfs_group_files_remove(kn, grp);
    if (grp->name) kernfs_node_remove(kn);
    kernfs_put(kn);
}

static int sysfs_group_array_apply(kobject* kobj, const sysfs_attr_group* const* groups, bool update) {
    if (!groups) return 0;
    for (int i = 0; groups[i]; i++) {
        int err = sysfs_group_create(kobj, update, groups[i]);
        if (err) {
            while (--i >= 0) sysfs_remove_group(kobj, groups[i]);
            return err;
        }
    }
    return 0;
}

int sysfs_create_group_array(kobject* kobj, const sysfs_attr_group* const* groups) {
    return sysfs_group_array_apply(kobj, groups, false);
}

int sysfs_update_group_array(kobject* kobj, const sysfs_attr_group* const* groups) {
    return sysfs_group_array_apply(kobj, groups, true);
}

void sysfs_remove_group_array(kobject* kobj, const sysfs_attr_group* const* groups) {
    if (!groups) return;
    for (int i = 0; groups[i]; i++) sysfs_remove_group(kobj, groups[i]);
}

int sysfs_merge_group(kobject* kobj, const sysfs_attr_group* grp) {
    kernfs_node* parent = kernfs_lookup_child_ref(kobj->sd, grp->name, nullptr);
    if (!parent) return -ENOENT;
    u32 uid, gid;
    kobject_query_ownership(kobj, &uid, &gid);
    int err = 0;
    int i;
    for (i = 0; grp->attrs && grp->attrs[i]; i++) {
        err = sysfs_add_file_mode(parent, grp->attrs[i], grp->attrs[i]->mode, uid, gid, nullptr);
        if (err) break;
    }
    if (err)
        while (--i >= 0) kernfs_remove_child(parent, grp->attrs[i]->name, nullptr);
    kernfs_put(parent);
    return err;
}

void sysfs_unmerge_group(kobject* kobj, const sysfs_attr_group* grp) {
    kernfs_node* parent = kernfs_lookup_child_ref(kobj->sd, grp->name, nullptr);
    if (!parent) return;
    for (int i = 0; grp->attrs && grp->attrs[i]; i++) kernfs_remove_child(parent, grp->attrs[i]->name, nullptr);
    kernfs_put(parent);
}

// ---- ownership ----

static int sysfs_node_set_owner(kernfs_node* kn, u32 uid, u32 gid) {
    attr_change a = {};
    a.valid = AV_UID | AV_GID;
    a.uid = uid;
    a.gid = gid;
    return kernfs_node_setattr(kn, &a);
}

static int sysfs_child_set_owner(kernfs_node* parent, const char* name, u32 uid, u32 gid) {
    kernfs_node* kn = kernfs_lookup_child_ref(parent, name, nullptr);
    if (!kn) return -ENOENT;
    int err = sysfs_node_set_owner(kn, uid, gid);
    kernfs_put(kn);
    return err;
}

int sysfs_group_set_owner(kobject* kobj, const sysfs_attr_group* grp, u32 uid, u32 gid) {
    if (!kobj->state_in_sysfs) return -EINVAL;
    kernfs_node* kn;
    if (grp->name) {
        kn = kernfs_lookup_child_ref(kobj->sd, grp->name, nullptr);
        if (!kn) return -ENOENT;
    } else {
        kn = kobj->sd;
        kernfs_node_hold(kn);
    }
    int err = sysfs_node_set_owner(kn, uid, gid);
    for (int i = 0; !err && grp->attrs && grp->attrs[i]; i++) {
        if (grp->is_visible) {
            u16 mode = grp->is_visible(kobj, grp->attrs[i], i);
            if (mode & SYSFS_GROUP_INVISIBLE) break;
            if (!mode) continue;
        }
        err = sysfs_child_set_owner(kn, grp->attrs[i]->name, uid, gid);
    }
    for (int i = 0; !err && grp->bin_attrs && grp->bin_attrs[i]; i++) {
        if (grp->is_bin_visible) {
            u16 mode = grp->is_bin_visible(kobj, grp->bin_attrs[i], i);
            if (mode & SYSFS_GROUP_INVISIBLE) break;
            if (!mode) continue;
        }
        err = sysfs_child_set_owner(kn, grp->bin_attrs[i]->attr.name, uid, gid);
    }
    kernfs_put(kn);
    return err;
}

int sysfs_groups_set_owner(kobject* kobj, const sysfs_attr_group* const* groups, u32 uid, u32 gid) {
    if (!kobj->state_in_sysfs) return -EINVAL;
    if (!groups) return 0;
    for (int i = 0; groups[i]; i++) {
        int err = sysfs_group_set_owner(kobj, groups[i], uid, gid);
        if (err) return err;
    }
    return 0;
}

int sysfs_set_kobject_owner(kobject* kobj, u32 uid, u32 gid) {
    if (!kobj->state_in_sysfs) return -EINVAL;
    int err = sysfs_node_set_owner(kobj->sd, uid, gid);
    if (err) return err;
    if (kobj->ktype && kobj->ktype->default_groups)
        return sysfs_groups_set_owner(kobj, kobj->ktype->default_groups, uid, gid);
    return 0;
}

int sysfs_file_set_owner(kobject* kobj, const char* name, u32 uid, u32 gid) {
    if (!kobj->state_in_sysfs || !name) return -EINVAL;
    return sysfs_child_set_owner(kobj->sd, name, uid, gid);
}

int sysfs_link_set_owner(kobject* kobj, kobject* target, const char* name, u32 uid, u32 gid) {
    if (!kobj->state_in_sysfs || !target->state_in_sysfs || !name) return -EINVAL;
    kernfs_node* kn = kernfs_lookup_child_ref(kobj->sd, name, target->sd ? target->sd->ns : nullptr);
    if (!kn) return -ENOENT;
    int err = -EINVAL;
    if (kernfs_type(kn) == KERNFS_LINK && kn->symlink.target_kn == target->sd) err = sysfs_node_set_owner(kn, uid, gid);
    kernfs_put(kn);
    return err;
}
