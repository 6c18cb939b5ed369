// File attribute flags in one record: the inode-flags word and the
// extended flags with extent-size hints and a project id.
#pragma once

#include <orvex/types.h>
#include <orvex/user_ptr.h>

struct dentry;
struct mount_id_map;
struct file;

#define FA_SELECT_XFLAGS 0x40u  // the extended part was given
#define FA_SELECT_FLAGS 0x80u   // the flags word was given

struct fileattr_rec {
    u32 flags;
    u32 xflags;
    u32 extsize;
    u32 nextents;
    u32 projid;
    u32 cowextsize;
    u32 selector;
};

#define FS_IOC_GETFLAGS 0x40046601u
#define FS_IOC_SETFLAGS 0x80046602u
#define FS_IOC_FSGETXATTR 0x401C581Fu
#define FS_IOC_FSSETXATTR 0x801C5820u

void fileattr_fill_xflags(fileattr_rec* fa, u32 xflags);
void fileattr_fill_flags(fileattr_rec* fa, u32 flags);
int vfs_fileattr_get(dentry* d, fileattr_rec* fa);
int vfs_fileattr_set(mount_id_map* map, dentry* d, fileattr_rec* fa);
int copy_fsxattr_to_user(const fileattr_rec* fa, user_ptr<void> u);
long fileattr_ioctl_get_flags(file* f, user_ptr<void> u);
long fileattr_ioctl_set_flags(file* f, user_ptr<void> u);
long fileattr_ioctl_get_ext(file* f, user_ptr<void> u);
long fileattr_ioctl_set_ext(file* f, user_ptr<void> u);
// Attribute operations of in-memory file systems, kept in the inode's flags.
int simple_fileattr_get(dentry* d, void* fa);
int simple_fileattr_set(dentry* d, void* fa);
