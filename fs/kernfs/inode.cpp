// Kernfs inodes: built on demand for a node, refreshed from the node's
// attribute record (which outlives them), and the node's extended
// attributes.
#include <orvex/bug.h>
#include <orvex/errno.h>
#include <orvex/panic.h>
#include <orvex/string.h>
#include <orvex/timekeeping.h>

#include "kernfs-internal.h"

// Turns kernfs nodes into inodes and keeps the two in step. kernfs_inode_get fills a new inode and
// ties its node to it with a reference, which kernfs_inode_evict gives back. Owner, group and
// times live in a record behind kn->iattr, made on first need, while the mode sits in the node
// itself. Changes to them are made under the hierarchy's kernfs_iattr_rwsem; getattr, and
// permission when it gets that lock, copy them into the inode before answering. Extended
// attributes share the record, but their writers take the node's open-file mutex instead.
const inode_ops kernfs_file_iops = {
    .permission = kernfs_iop_permission,
    .setattr = kernfs_iop_setattr,
    .getattr = kernfs_iop_getattr,
    .listxattr = kernfs_iop_listxattr,
};

// Works without a lock: the acquire load pairs with the exchange below, so whoever sees the
// pointer also sees the fields set before it. With alloc false, null means there is no record yet;
// with alloc true, it means the allocation failed. Owner and group start as 0 from the zeroed
// object.
kernfs_node_attrs* kernfs_node_attrs_get(kernfs_node* kn, bool alloc) {
    kernfs_node_attrs* ret = __atomic_load_n(&kn->iattr, __ATOMIC_ACQUIRE);
    if (ret || !alloc) return ret;
    kernfs_node_attrs* a = (kernfs_node_attrs*)kmem_cache_zalloc(kernfs_iattrs_cache, GFP_KERNEL);
    if (!a) return nullptr;
    ktime_get_real_ts64(&a->ia_atime);
    a->ia_mtime = a->ia_atime;
    a->ia_ctime = a->ia_atime;
    simple_xattrs_init(&a->xattrs);
    atomic_set(&a->nr_user_xattrs, 0);
    atomic_set(&a->user_xattr_size, 0);
    kernfs_node_attrs* expected = nullptr;
    // Two callers can both find null and build a record. The one whose exchange fails frees its
    // copy and returns the winner's, which the failed exchange left in expected.
    if (!__atomic_compare_exchange_n(&kn->iattr, &expected, a, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
        kmem_cache_free(kernfs_iattrs_cache, a);
        return expected;
    }
    return a;
}

// The caller holds kernfs_iattr_rwsem for writing. Fields without their bit in valid stay as they
// are: AV_UID | AV_MODE puts the owner in the record and the mode in the node, and leaves group
// and times alone. The record is obtained first, so -ENOMEM changes nothing.
int kernfs_node_setattr_locked(kernfs_node* kn, const attr_change* a) {
    kernfs_node_attrs* attrs = kernfs_node_attrs_get(kn, true);
    if (!attrs) return -ENOMEM;
    u32 v = a->valid;
    if (v & AV_UID) attrs->ia_uid = a->uid;
    if (v & AV_GID) attrs->ia_gid = a->gid;
    if (v & AV_ATIME) attrs->ia_atime = a->atime;
    if (v & AV_MTIME) attrs->ia_mtime = a->mtime;
    if (v & AV_CTIME) attrs->ia_ctime = a->ctime;
    if (v & AV_MODE) kn->mode = a->mode;
    return 0;
}

int kernfs_node_setattr(kernfs_node* kn, const attr_change* a) {
    kernfs_hierarchy* root = kernfs_root_of(kn);
    down_write(&root->kernfs_iattr_rwsem);
    int err = kernfs_node_setattr_locked(kn, a);
    up_write(&root->kernfs_iattr_rwsem);
    return err;
}

int kernfs_iop_setattr(mount_id_map* idmap, dentry* d, attr_change* a) {
    inode* i = d_inode(d);
    kernfs_node* kn = (kernfs_node*)i->i_fs_private;
    if (!kn) return -EINVAL;
    kernfs_hierarchy* root = kernfs_root_of(kn);
    down_write(&root->kernfs_iattr_rwsem);
    // A change refused here reaches neither node nor inode. The inode is copied to last, so a
    // failed record allocation does not leave it ahead of the node.
    int err = setattr_prepare(idmap, d, a);
    if (!err) err = kernfs_node_setattr_locked(kn, a);
    if (!err) setattr_copy(idmap, i, a);
    up_write(&root->kernfs_iattr_rwsem);
    return err;
}

// Without a record the mode is still copied, while the inode's owner, group and times stay as they
// were. A directory's link count is its subdirectories plus 2, so three of them give 5.
static void kernfs_inode_refresh(kernfs_node* kn, inode* i) {
    kernfs_node_attrs* attrs = kn->iattr;
    i->i_mode = kn->mode;
    if (attrs) {
        i->i_owner = attrs->ia_uid;
        i->i_group = attrs->ia_gid;
        inode_set_atime_to_ts(i, attrs->ia_atime);
        inode_set_mtime_to_ts(i, attrs->ia_mtime);
        inode_set_ctime_to_ts(i, attrs->ia_ctime);
    }
    // A directory being removed keeps the count removal gave it.
    if (kernfs_type(kn) == KERNFS_DIR && !(kn->flags & KERNFS_REMOVING)) set_nlink(i, (u32)kn->dir.subdirs + 2);
}

int kernfs_iop_getattr(const path* p, stat_result* st, u32 mask, unsigned) {
    inode* i = d_inode(p->dentry);
    kernfs_node* kn = (kernfs_node*)i->i_fs_private;
    kernfs_hierarchy* root = kernfs_root_of(kn);
    down_read(&root->kernfs_iattr_rwsem);
    kernfs_inode_refresh(kn, i);
    generic_fillattr(mask, i, st);
    up_read(&root->kernfs_iattr_rwsem);
    return 0;
}

int kernfs_iop_permission(mount_id_map* idmap, inode* i, int mask) {
    kernfs_node* kn = (kernfs_node*)i->i_fs_private;
    kernfs_hierarchy* root = kernfs_root_of(kn);
    // The path walk asks without leave to sleep but never retries, so a
    // busy attribute lock means checking the values last copied in.
    if (mask & ACC_NOT_BLOCK) {
        // The lock was not taken on this path, hence no refresh and no up_read.
        if (!down_read_trylock(&root->kernfs_iattr_rwsem)) return generic_permission(idmap, i, mask);
    } else {
        down_read(&root->kernfs_iattr_rwsem);
    }
    kernfs_inode_refresh(kn, i);
    int err = generic_permission(idmap, i, mask);
    up_read(&root->kernfs_iattr_rwsem);
    return err;
}

inode* kernfs_inode_get(super_block* sb, kernfs_node* kn) {
    inode* i = iget_locked(sb, kernfs_ino(kn));
    // An inode already in the cache is returned without a refresh. A new one arrives locked, and
    // other lookups of the same number wait for unlock_new_inode.
    if (!i || !(i->i_state_bits & INODE_NEW)) return i;
    // This reference belongs to the inode and keeps i_fs_private valid until eviction.
    kernfs_node_hold(kn);
    i->i_fs_private = kn;
    i->i_mapping->a_ops = &ram_aops;
    // The default, kept by regular files; the switch below replaces it for directories and links.
    i->i_ops = &kernfs_file_iops;
    i->i_gen = kernfs_gen(kn);
    i->i_mode = kn->mode;
    i->i_op_flags |= INODE_OPF_HAS_XATTR;
    // Gives the inode of a node without a record the current time; the refresh then overwrites it
    // if a record exists.
    simple_inode_init_ts(i);
    kernfs_inode_refresh(kn, i);
    switch (kernfs_type(kn)) {
    case KERNFS_DIR:
        i->i_ops = &kernfs_dir_iops;
        i->i_fops = &kernfs_dir_fops;
        if (kn->flags & KERNFS_EMPTY_DIR) inode_make_empty_dir(i);
        break;
    case KERNFS_FILE:
        i->i_size = kn->attr.size;
        i->i_fops = &kernfs_file_fops;
        break;
    case KERNFS_LINK: i->i_ops = &kernfs_symlink_iops; break;
    default: panic("kernel BUG at fs/kernfs/inode.cpp: node '%s' of type %u\n", kn->name, kernfs_type(kn));
    }
    unlock_new_inode(i);
    return i;
}

// The cached pages go before clear_inode, which expects an empty mapping, and the node is put once
// the inode is done with it.
void kernfs_inode_evict(inode* i) {
    kernfs_node* kn = (kernfs_node*)i->i_fs_private;
    truncate_inode_pages(&i->i_own_mapping, 0);
    clear_inode(i);
    kernfs_put(kn);
}

// ---- extended attributes ----

long kernfs_node_xattr_read(kernfs_node* kn, const char* name, void* value, size_t size) {
    // A read does not create the record: without one there are no attributes to find.
    kernfs_node_attrs* attrs = kernfs_node_attrs_get(kn, false);
    if (!attrs) return -ENODATA;
    return simple_xattr_find(&attrs->xattrs, name, value, size);
}

// A null value stands for removal, which is how kernfs_xattr_user_set counts it. The mutex keeps
// writers of the store apart.
int kernfs_node_xattr_write(kernfs_node* kn, const char* name, const void* value, size_t size, int flags) {
    kernfs_node_attrs* attrs = kernfs_node_attrs_get(kn, true);
    if (!attrs) return -ENOMEM;
    simple_xattr* old;
    mutex* m = kernfs_open_file_mutex_of(kn);
    mutex_lock(m);
    old = simple_xattr_store(&attrs->xattrs, name, value, size, flags);
    mutex_unlock(m);
    if (IS_ERR(old)) return (int)PTR_ERR(old);
    // Readers walk the store without the mutex; the old value goes after
    // they are done.
    if (old) {
        // The wait is outside the mutex, so it does not hold up writers of other nodes that share
        // it.
        synchronize_rcu();
        simple_xattr_free(old);
    }
    return 0;
}

static int kernfs_xattr_get(const xattr_prefix_handler* h, dentry*, inode* i, const char* suffix, void* value,
                            size_t size) {
    // The suffix comes without its prefix, while the store is keyed by the full name.
    return (int)kernfs_node_xattr_read((kernfs_node*)i->i_fs_private, xattr_full_name(h, suffix), value, size);
}

static int kernfs_xattr_set(const xattr_prefix_handler* h, dentry*, inode* i, const char* suffix, const void* value,
                            size_t size, int flags) {
    return kernfs_node_xattr_write((kernfs_node*)i->i_fs_private, xattr_full_name(h, suffix), value, size, flags);
}

// User attributes count against per-node limits and need the hierarchy's
// permission.
#define KERNFS_USER_XATTR_COUNT 128
// 131072 bytes for one node; only value lengths are added up, not names.
#define KERNFS_USER_XATTR_SIZE_TOTAL (128 << 10)

// Checks the limits, writes, and adjusts the counters after the write succeeded, so a failed write
// is not counted. A null value skips the limits, which lets a full node still drop attributes.
static int kernfs_xattr_user_set(const xattr_prefix_handler* h, dentry*, inode* i, const char* suffix,
                                 const void* value, size_t size, int flags) {
    kernfs_node* kn = (kernfs_node*)i->i_fs_private;
    if (!(kernfs_root_of(kn)->flags & KERNFS_ROOT_SUPPORT_USER_XATTR)) return -EOPNOTSUPP;
    kernfs_node_attrs* attrs = kernfs_node_attrs_get(kn, true);
    if (!attrs) return -ENOMEM;
    const char* full = xattr_full_name(h, suffix);
    // Asks for the length alone; a negative result is treated as a name not yet present.
    long old_size = kernfs_node_xattr_read(kn, full, nullptr, 0);
    if (value) {
        if (old_size < 0 && atomic_read(&attrs->nr_user_xattrs) >= KERNFS_USER_XATTR_COUNT) return -ENOSPC;
        // Putting 300 bytes over 100 counts as 200 more, and 100 over 300 as 200 fewer.
        long grow = (long)size - (old_size > 0 ? old_size : 0);
        if (atomic_read(&attrs->user_xattr_size) + grow > KERNFS_USER_XATTR_SIZE_TOTAL) return -ENOSPC;
    }
    int err = kernfs_node_xattr_write(kn, full, value, size, flags);
    if (err) return err;
    if (old_size < 0 && value) atomic_inc(&attrs->nr_user_xattrs);
    if (old_size >= 0 && !value) atomic_dec(&attrs->nr_user_xattrs);
    // A new value of 50 bytes adds 50, 300 over 100 adds 200, and removing 300 subtracts 300.
    atomic_add((int)((value ? (long)size : 0) - (old_size > 0 ? old_size : 0)), &attrs->user_xattr_size);
    return 0;
}

static const xattr_prefix_handler kernfs_trusted_xattr_handler = {
    .prefix = "trusted.", .get = kernfs_xattr_get, .set = kernfs_xattr_set};
static const xattr_prefix_handler kernfs_security_xattr_handler = {
    .prefix = "security.", .get = kernfs_xattr_get, .set = kernfs_xattr_set};
static const xattr_prefix_handler kernfs_user_xattr_handler = {
    .prefix = "user.", .get = kernfs_xattr_get, .set = kernfs_xattr_user_set};

// The null entry ends the list. User attributes share the getter and differ in the setter, which
// applies the limits.
const xattr_prefix_handler* const kernfs_xattr_handlers[] = {
    &kernfs_trusted_xattr_handler, &kernfs_security_xattr_handler, &kernfs_user_xattr_handler, nullptr};

long kernfs_iop_listxattr(dentry* d, char* buf, size_t size) {
    kernfs_node* kn = kernfs_node_of_dentry(d);
    // Creates the record even for a listing, so that there is a store to walk, if an empty one.
    kernfs_node_attrs* attrs = kernfs_node_attrs_get(kn, true);
    if (!attrs) return -ENOMEM;
    return simple_xattr_list_names(d_inode(d), &attrs->xattrs, buf, size);
}
