// Files without a name in any real file system, on the internal
// anon_inodefs: on one shared inode, or each on an inode of its own.
#pragma once

#include <orvex/types.h>

struct file;
struct file_ops;
struct inode;

file* anon_inode_file_new(const char* name, const file_ops* fops, void* priv, int flags);
file* anon_inode_file_fresh(const char* name, const file_ops* fops, void* priv, int flags, const inode* context);
file* anon_inode_file_mode_bits(const char* name, const file_ops* fops, void* priv, int flags, u32 mode_bits);
int anon_inode_getfd(const char* name, const file_ops* fops, void* priv, int flags);
