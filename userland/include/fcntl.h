/*
 * Flags for opening files and the commands of fcntl.
 */
#pragma once
#include <sys/types.h>
#define O_RDONLY 00000000
#define O_WRONLY 00000001
#define O_RDWR 00000002
/* The access mode is a two-bit value, not a set of flags: O_RDONLY is 0, so mask with this and
   compare. */
#define O_ACCMODE 00000003
#define O_CREAT 00000100
#define O_EXCL 00000200
#define O_NOCTTY 00000400
#define O_TRUNC 00001000
#define O_APPEND 00002000
#define O_NONBLOCK 00004000
#define O_DIRECTORY 0x4000
#define O_NOFOLLOW 0x8000
#define O_LARGEFILE 0x10000
#define O_DIRECT 0x20000
#define O_CLOEXEC 02000000
#define O_PATH 0x200000
#define AT_FDCWD (-100)
#define AT_SYMLINK_NOFOLLOW 0x100
#define AT_REMOVEDIR 0x200
#define F_DUPFD 0
#define F_GETFD 1
#define F_SETFD 2
#define F_GETFL 3
#define F_SETFL 4
#define FD_CLOEXEC 1
#ifdef __cplusplus
extern "C" {
#endif
/* The variable argument is the new file's mode, needed with O_CREAT. */
int open(const char* path, int flags, ...);
int openat(int dfd, const char* path, int flags, ...);
int fcntl(int fd, int cmd, ...);
#ifdef __cplusplus
}
#endif
