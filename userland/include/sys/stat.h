/*
 * File attributes, the tests on a mode's type bits, and the packing of device numbers.
 */
#pragma once
#include <sys/types.h>
#include <time.h>
#define S_IFMT 0170000
#define S_IFSOCK 0140000
#define S_IFLNK 0120000
#define S_IFREG 0100000
#define S_IFBLK 0060000
#define S_IFDIR 0040000
#define S_IFCHR 0020000
#define S_IFIFO 0010000
// The type is a number within S_IFMT, not a set of flags: S_IFBLK equals S_IFDIR | S_IFCHR, so
// testing single bits would take a block device for a directory.
#define S_ISDIR(m) (((m) & S_IFMT) == S_IFDIR)
#define S_ISREG(m) (((m) & S_IFMT) == S_IFREG)
#define S_ISLNK(m) (((m) & S_IFMT) == S_IFLNK)
#define S_ISCHR(m) (((m) & S_IFMT) == S_IFCHR)
#define S_ISBLK(m) (((m) & S_IFMT) == S_IFBLK)
#define S_ISFIFO(m) (((m) & S_IFMT) == S_IFIFO)
#define S_ISSOCK(m) (((m) & S_IFMT) == S_IFSOCK)
// The file's attributes, read through statx.
struct stat {
    dev_t st_dev;
    ino_t st_ino;
    mode_t st_mode;
    unsigned st_nlink;
    uid_t st_uid;
    gid_t st_gid;
    dev_t st_rdev;
    off_t st_size;
    unsigned st_blksize;
    unsigned long long st_blocks;
    struct timespec st_atim, st_mtim, st_ctim;
};
#ifdef __cplusplus
extern "C" {
#endif
int stat(const char* path, struct stat* st);
// Describes a symbolic link itself, where stat follows it.
int lstat(const char* path, struct stat* st);
int fstat(int fd, struct stat* st);
int fstatat(int dfd, const char* path, struct stat* st, int flags);
int mkdir(const char* path, mode_t mode);
int mknod(const char* path, mode_t mode, dev_t dev);
int mkfifo(const char* path, mode_t mode);
int chmod(const char* path, mode_t mode);
mode_t umask(mode_t mask);
#ifdef __cplusplus
}
#endif
#define major(d) ((unsigned)((d) >> 32))
#define minor(d) ((unsigned)(d))
// The major number fills the high 32 bits: makedev(8, 1) is 0x800000001. The unsigned cast keeps a
// negative minor from spreading its sign into the major.
#define makedev(ma, mi) (((dev_t)(ma) << 32) | (unsigned)(mi))
