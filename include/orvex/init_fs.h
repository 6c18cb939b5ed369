// File services for kernel callers: path names in kernel memory, relative
// to the caller's working directory.  Each answers 0 or a negative error.
#pragma once

#include <orvex/types.h>

struct stat_result;
struct timespec64;

int init_mkdir(const char* name, u16 mode);
int init_mknod(const char* name, u16 mode, u32 dev);
int init_symlink(const char* target, const char* name);
int init_link(const char* oldname, const char* newname);
int init_unlink(const char* name);
int init_rmdir(const char* name);
int init_chown(const char* name, u32 user, u32 group, bool follow);
int init_chmod(const char* name, u16 mode);
int init_utimes(const char* name, timespec64* times);
int init_stat(const char* name, stat_result* st, bool follow);

// Start-up helpers of the mount layer.
struct file;
int initfs_mount(const char* dev_name, const char* dir_name, const char* type, unsigned long flags, void* data);
int initfs_umount(const char* name, int flags);
int initfs_chdir(const char* name);
int initfs_chroot(const char* name);
int initfs_eaccess(const char* name);
int initfs_mknod(const char* name, u16 mode, u32 dev);
int initfs_unlink(const char* name);
int initfs_dup(file* f);
int initfs_pivot_root(const char* new_root, const char* put_old);

// The root file system named by "root=" when there is no ramdisk command:
// mounted on /root and made the root of the tree.
void root_mount_prepare();
void root_device_mount(const char* root_name);
void root_mount_try_types(const char* dev, const char* root_name, unsigned long flags);
int root_mount_one(const char* dev, const char* type, unsigned long flags, const char* data);
// Splits a comma-separated list into zero-ended names in buf (a page); their number.
int fstype_list_split(char* buf, const char* list);
