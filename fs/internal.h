// Services shared by the files of the VFS core.
#pragma once

#include <orvex/fs.h>

int pathname_parent_lookup(int dfd, pathname* name, unsigned flags, path* parent, hashed_name* last, int* type);
void dcache_init();
void inode_cache_init();
void files_init();
void fd_tables_init();
void mnt_init();
long unlink_at_name(int dfd, pathname* name);
long rmdir_at_name(int dfd, pathname* name);
long chmod_common(const path* p, u16 mode);
long chown_common(const path* p, u32 user, u32 group);
