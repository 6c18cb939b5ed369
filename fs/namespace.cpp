// Mounts in their least form: records with a parent and a mount point,
// a hash by (parent, mount point) that the path walk crosses, kernel
// mounts, and the root file system set up at start-up.
#include <orvex/errno.h>
#include <orvex/fs.h>
#include <orvex/least_form.h>
#include <orvex/panic.h>
#include <orvex/printk.h>
#include <orvex/sched.h>
#include <orvex/slab.h>
#include <orvex/string.h>

#include "internal.h"
#include <orvex/kernfs.h>
#include <orvex/sysfs.h>

extern spinlock_t dcache_lock;
static hlist_head mount_hash_table[64];
static u64 mount_id_next = 1;

static hlist_head* m_hash(const mount* parent, const dentry* d) {
    unsigned long h = ((unsigned long)parent >> 5) + ((unsigned long)d >> 5);
    return &mount_hash_table[(h ^ (h >> 6)) & 63];
}

mount* mntget(mount* m) {
    if (m) m->mnt_count++;
    return m;
}

void mntput(mount* m) {
    if (!m) return;
    if (--m->mnt_count > 0) return;
    dput(m->mnt_root);
    deactivate_super(m->mnt_sb);
    kfree(m);
}

bool __mnt_is_readonly(const mount* m) { return (m->mnt_flags & MF_READONLY) || (m->mnt_sb->s_flags & SB_RDONLY); }

int mnt_want_write(mount* m) {
    if (!m) return 0;
    if (__mnt_is_readonly(m)) return -EROFS;
    m->mnt_writers++;
    return 0;
}

void mnt_drop_write(mount* m) {
    if (m) m->mnt_writers--;
}

LEAST_FORM(vfs_kern_mount);
mount* vfs_kern_mount(fs_type* t, unsigned long sb_flags, const char* source) {
    if (!t) return (mount*)ERR_PTR(-EINVAL);
    fs_context fc{};
    fc.fs_type = t;
    fc.sb_flags = sb_flags;
    fc.source = source;
    int err = t->init_fs_context(&fc);
    if (err) return (mount*)ERR_PTR(err);
    err = fc.ops->get_tree(&fc);
    if (fc.ops->free) fc.ops->free(&fc);
    if (err) return (mount*)ERR_PTR(err);
    mount* m = (mount*)kzalloc(sizeof(*m), GFP_KERNEL);
    if (!m) {
        super_block* sb = fc.root->d_super;
        dput(fc.root);
        deactivate_super(sb);
        return (mount*)ERR_PTR(-ENOMEM);
    }
    m->mnt_root = fc.root;
    m->mnt_sb = fc.root->d_super;
    m->mnt_parent = m;
    m->mnt_mountpoint = m->mnt_root;
    m->mnt_count = 1;
    m->mnt_id = mount_id_next++;
    INIT_LIST_HEAD(&m->mnt_child);
    INIT_LIST_HEAD(&m->mnt_mounts);
    return m;
}

mount* kern_mount(fs_type* t) { return vfs_kern_mount(t, SB_KERNMOUNT, t ? t->name : nullptr); }

void kern_unmount(mount* m) {
    if (!IS_ERR_OR_NULL(m)) mntput(m);
}

mount* mount_lookup_child(const path* p) {
    for (hlist_node* n = m_hash(p->mnt, p->dentry)->first; n; n = n->next) {
        mount* m = container_of(n, mount, mnt_hash);
        if (m->mnt_parent == p->mnt && m->mnt_mountpoint == p->dentry) return mntget(m);
    }
    return nullptr;
}

LEAST_FORM(mount_attach_at);
int mount_attach_at(mount* child, const path* where) {
    if (!d_is_dir(where->dentry)) return -ENOTDIR;
    if (where->dentry->d_flags & DENTRY_NO_MOUNT) return -ENOENT;
    child->mnt_parent = mntget(where->mnt);
    child->mnt_mountpoint = dget(where->dentry);
    {
        spinlock_guard g(&dcache_lock);
        where->dentry->d_flags |= DENTRY_MOUNTED;
        where->dentry->d_mounted++;
    }
    hlist_add_head(&child->mnt_hash, m_hash(where->mnt, where->dentry));
    list_add_tail(&child->mnt_child, &where->mnt->mnt_mounts);
    mntget(child);
    return 0;
}

int mount_detach_from(mount* child) {
    if (child->mnt_parent == child) return -EINVAL;
    if (!list_empty(&child->mnt_mounts)) return -EBUSY;
    hlist_del_init(&child->mnt_hash);
    list_del_init(&child->mnt_child);
    dentry* mp = child->mnt_mountpoint;
    mount* parent = child->mnt_parent;
    {
        spinlock_guard g(&dcache_lock);
        if (--mp->d_mounted == 0) mp->d_flags &= ~DENTRY_MOUNTED;
    }
    child->mnt_parent = child;
    child->mnt_mountpoint = child->mnt_root;
    dput(mp);
    mntput(parent);
    mntput(child);
    return 0;
}

// The root file system: a ramfs mounted as "rootfs", root and working
// directory of the first task.
void mnt_init() {
    kernfs_init();
    int err = sysfs_init();
    if (err) printk(KERN_WARNING "%s: sysfs_init error: %d\n", "mnt_init", err);
    register_filesystem(&ramfs_fs_type);
    mount* m = vfs_kern_mount(&ramfs_fs_type, 0, "rootfs");
    if (IS_ERR(m)) panic("Can't create rootfs");
    path root = {m, m->mnt_root};
    task_fs_set_root(&init_fs_ctx, &root);
    task_fs_set_cwd(&init_fs_ctx, &root);
    mntput(m);
}
