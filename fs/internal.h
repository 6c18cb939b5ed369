// Services shared by the files of the VFS core.
#pragma once

#include <orvex/fs.h>

dentry* lookup_in_locked(dentry* dir, hashed_name* name, unsigned flags);
dentry* lookup_in(dentry* dir, hashed_name* name, unsigned flags);
int pathname_parent_lookup(int dfd, pathname* name, unsigned flags, path* parent, char* last, int* kind);
void dcache_init();
void inode_cache_init();
void files_init();
void fd_tables_init();
void mnt_init();
long remove_name(int dfd, pathname* name, bool dir);
long chmod_common(const path* p, u16 mode);
long chown_common(const path* p, u32 user, u32 group);
