// The "sysfs" file-system type: one kernfs tree, mounted once per network
// namespace so that namespaced directories show that namespace's entries.
#include <orvex/errno.h>
#include <orvex/kobject.h>
#include <orvex/printk.h>
#include <orvex/slab.h>

#include "sysfs.h"

#define SYSFS_MAGIC 0x62656572

kernfs_hierarchy* sysfs_root;
kernfs_node* sysfs_root_node;

static void sysfs_free_mount_ctx(fs_context* fc) {
    kernfs_mount_ctx* kfc = (kernfs_mount_ctx*)fc->fs_private;
    if (kfc->ns_tag) kobject_ns_release(KOBJ_NS_TYPE_NET, kfc->ns_tag);
    kernfs_free_mount_info(fc);
    kfree(kfc);
    fc->fs_private = nullptr;
}

static const fs_context_ops sysfs_fs_context_ops = {
    .free = sysfs_free_mount_ctx,
    .get_tree = kernfs_tree_obtain,
};

static int sysfs_init_mount_ctx(fs_context* fc) {
    if (!(fc->sb_flags & SB_KERNMOUNT) && !kobject_ns_current_may_mount(KOBJ_NS_TYPE_NET)) return -EPERM;
    kernfs_mount_ctx* kfc = (kernfs_mount_ctx*)kzalloc(sizeof(*kfc), GFP_KERNEL);
    if (!kfc) return -ENOMEM;
    kfc->ns_tag = kobject_ns_grab_current(KOBJ_NS_TYPE_NET);
    kfc->root = sysfs_root;
    kfc->magic = SYSFS_MAGIC;
    fc->fs_private = kfc;
    fc->ops = &sysfs_fs_context_ops;
    return 0;
}

static void sysfs_kill_super(super_block* sb) {
    void* ns = (void*)kernfs_super_ns_tag(sb);
    kernfs_kill_super(sb);
    if (ns) kobject_ns_release(KOBJ_NS_TYPE_NET, ns);
}

static fs_type sysfs_fs_type = {
    .name = "sysfs",
    .fs_flags = 0x208,
    .init_fs_context = sysfs_init_mount_ctx,
    .kill_sb = sysfs_kill_super,
};

int sysfs_init() {
    kernfs_hierarchy* root = kernfs_root_create(nullptr, KERNFS_ROOT_EXTRA_OPEN_PERM_CHECK, nullptr);
    if (IS_ERR(root)) return (int)PTR_ERR(root);
    sysfs_root = root;
    sysfs_root_node = kernfs_root_node(root);
    int err = register_filesystem(&sysfs_fs_type);
    if (err) {
        kernfs_root_destroy(root);
        sysfs_root = nullptr;
        sysfs_root_node = nullptr;
        return err;
    }
    return 0;
}
