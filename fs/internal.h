// Services shared by the files of the VFS core.
#pragma once

#include <orvex/fs.h>

int pathname_parent_lookup(int dfd, pathname* name, unsigned flags, path* parent, hashed_name* last, int* type);
void dcache_init();
void inode_cache_init();
void files_init();
void fd_tables_init();
void mnt_init();
// The directory-changing calls on a copied name (which they release).
long mknod_at_name(int dfd, pathname* name, u16 mode, u32 dev);
long mkdir_at_name(int dfd, pathname* name, u16 mode);
long rmdir_at_name(int dfd, pathname* name);
long unlink_at_name(int dfd, pathname* name);
long symlink_at_name(pathname* target, int dfd, pathname* name);
long link_at_name(int olddfd, pathname* oname, int newdfd, pathname* nname, int flags);
long rename_at_name(int olddfd, pathname* oname, int newdfd, pathname* nname, unsigned flags);
