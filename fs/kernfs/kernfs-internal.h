// What the parts of kernfs share among themselves.
#pragma once

#include <orvex/kernfs.h>
#include <orvex/slab.h>
#include <orvex/spinlock.h>

// Declares what the kernfs sources use from one another: the caches made by kernfs_init, the
// operation tables an inode or dentry is given, and the inode-side calls.
extern kmem_cache* kernfs_node_cache;
extern kmem_cache* kernfs_iattrs_cache;
// Orders parent and name changes against lock-free path readers.
extern spinlock_t kernfs_rename_lock;

extern const inode_ops kernfs_dir_iops;
extern const file_ops kernfs_dir_fops;
extern const inode_ops kernfs_file_iops;
extern const file_ops kernfs_file_fops;
extern const inode_ops kernfs_symlink_iops;
extern const dentry_ops kernfs_dops;
extern const xattr_prefix_handler* const kernfs_xattr_handlers[];

// Valid for an entry of a directory's children tree, which is linked through rb.
static inline kernfs_node* rb_to_kn(rb_tree_node* n) { return container_of(n, kernfs_node, rb); }
// Meant for kernfs super blocks; kernfs_root_of_super compares s_op before relying on it.
static inline kernfs_mount_info* kernfs_info(super_block* sb) { return (kernfs_mount_info*)sb->s_fs_info; }

// Inode side.
int kernfs_iop_permission(mount_id_map* idmap, inode* i, int mask);
int kernfs_iop_setattr(mount_id_map* idmap, dentry* d, attr_change* a);
int kernfs_iop_getattr(const path* p, stat_result* st, u32 mask, unsigned flags);
long kernfs_iop_listxattr(dentry* d, char* buf, size_t size);
void kernfs_inode_evict(inode* i);
// The caller holds the hierarchy's kernfs_iattr_rwsem for writing.
int kernfs_node_setattr_locked(kernfs_node* kn, const attr_change* a);
kernfs_node* kernfs_child_find(kernfs_node* parent, const char* name, const void* ns);
