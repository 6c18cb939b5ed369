// Export operations: how a file system names its inodes in file handles
// and finds them again (the export library, fs/exportfs).
#pragma once

#include <orvex/types.h>

struct dentry;
struct file;
struct inode;
struct mount;
struct path;
struct super_block;

// Flags of the export calls.
#define EXPORT_FH_CONNECTABLE 0x1u
#define EXPORT_FH_FID 0x2u       // an identifier; need not be decodable
#define EXPORT_FH_DIR_ONLY 0x4u
#define FILEID_INVALID 255

struct export_ops {
    // Writes the handle of i (and of parent when given) into fh, whose room
    // is *max_len 32-bit words; the type, or FILEID_INVALID with *max_len
    // set to the words needed.
    int (*encode_fh)(inode* i, u32* fh, int* max_len, inode* parent);
    dentry* (*fh_to_dentry)(super_block* sb, const u32* fh, int len, int type);
    dentry* (*fh_to_parent)(super_block* sb, const u32* fh, int len, int type);
    int (*permission)(const path* root, unsigned open_flags);
    file* (*open)(const path* p, unsigned open_flags);
    // The name of child in parent (at most 255 bytes and a NUL) or an
    // error; without it the directory is read.
    int (*child_name_of)(dentry* parent, char* name, dentry* child);
    // The parent directory of a directory, or an error pointer.
    dentry* (*parent_of)(dentry* child);
    // Makes the inode's metadata changes stable (optional).
    int (*commit_metadata)(inode* i);
};

#define FILEID_INO64_GEN 0x81

int exportfs_encode_inode_fh(inode* i, u32* fh, int* max_len, inode* parent, unsigned flags);
int exportfs_encode_from_dentry(dentry* d, u32* fh, int* max_len, unsigned flags);
// Finds the dentry a handle names; the acceptance test (optional) picks an
// alias the caller may use.  Errors are passed on as they are.
dentry* exportfs_decode_core(mount* m, const u32* fh, int len, int type, unsigned flags,
                             int (*acceptable)(void* ctx, dentry* d), void* ctx);
// The same without flags; none found and every error but -ENOMEM are -ESTALE.
dentry* exportfs_decode_fh(mount* m, const u32* fh, int len, int type, int (*acceptable)(void* ctx, dentry* d),
                           void* ctx);
int exportfs_child_name(mount* m, dentry* dir, char* name, dentry* child);

// Handles of in-memory file systems: (generation, number).
extern const export_ops memfs_export_ops;
