#pragma once
#include <stddef.h>
// The 64-bit statistics record of a mounted file system.
struct statfs {
    unsigned f_type;
    int f_bsize;
    unsigned long long f_blocks, f_bfree, f_bavail, f_files, f_ffree;
    unsigned f_fsid[2];
    unsigned f_namelen;
    int f_frsize;
    unsigned f_flags;
    unsigned f_spare[5];
};
#ifdef __cplusplus
extern "C" {
#endif
// Both answer through the 64-bit calls.
int statfs(const char* path, struct statfs* st);
int fstatfs(int fd, struct statfs* st);
#ifdef __cplusplus
}
#endif
