// The calls whose C form differs from the system call: 64-bit offsets and
// times, statx-based stat, directories, signals, waiting and sleeping.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "syscalls.h"

namespace {
long check(long r) {
    if (r < 0 && r > -4096) {
        errno = (int)-r;
        return -1;
    }
    return r;
}

struct statx_ts {
    long long sec;
    unsigned nsec;
    int reserved;
};
struct statx_rec {
    unsigned mask, blksize;
    unsigned long long attributes;
    unsigned nlink, uid, gid;
    unsigned short mode, spare0;
    unsigned long long ino, size, blocks, attributes_mask;
    statx_ts atime, btime, ctime, mtime;
    unsigned rdev_major, rdev_minor, dev_major, dev_minor;
    unsigned long long mnt_id, spare2[13];
};
static_assert(sizeof(statx_rec) == 256);

constexpr int AT_EMPTY_PATH = 0x1000;
constexpr unsigned STATX_BASIC_STATS = 0x7ff;

void from_statx(const statx_rec& x, struct stat* st) {
    st->st_dev = makedev(x.dev_major, x.dev_minor);
    st->st_ino = x.ino;
    st->st_mode = x.mode;
    st->st_nlink = x.nlink;
    st->st_uid = x.uid;
    st->st_gid = x.gid;
    st->st_rdev = makedev(x.rdev_major, x.rdev_minor);
    st->st_size = (off_t)x.size;
    st->st_blksize = x.blksize;
    st->st_blocks = x.blocks;
    st->st_atim = {x.atime.sec, 0, (long)x.atime.nsec};
    st->st_mtim = {x.mtime.sec, 0, (long)x.mtime.nsec};
    st->st_ctim = {x.ctime.sec, 0, (long)x.ctime.nsec};
}
}  // namespace

extern "C" {
int fstatat(int dfd, const char* path, struct stat* st, int flags) {
    statx_rec x;
    long r = __sys_statx(dfd, path, flags, STATX_BASIC_STATS, &x);
    if (r < 0) return (int)check(r);
    from_statx(x, st);
    return 0;
}
int stat(const char* path, struct stat* st) { return fstatat(AT_FDCWD, path, st, 0); }
int lstat(const char* path, struct stat* st) { return fstatat(AT_FDCWD, path, st, AT_SYMLINK_NOFOLLOW); }
int fstat(int fd, struct stat* st) { return fstatat(fd, "", st, AT_EMPTY_PATH); }

off_t lseek(int fd, off_t off, int whence) {
    long long result;
    long r = __sys__llseek(fd, (unsigned long)(off >> 32), (unsigned long)off, &result, whence);
    return r < 0 ? check(r) : result;
}

int mknod(const char* path, mode_t mode, dev_t dev) {
    unsigned d = (major(dev) & 0xfff) << 8 | (minor(dev) & 0xff) | (minor(dev) & ~0xffu) << 12;
    return (int)check(__sys_mknod(path, mode, d));
}

char* getcwd(char* buf, size_t n) {
    long r = __sys_getcwd(buf, n);
    return check(r) < 0 ? nullptr : buf;
}

int isatty(int fd) {
    char termios_buf[64];
    return __sys_ioctl(fd, 0x402c7413, termios_buf) == 0;  // read the terminal settings
}

pid_t tcgetpgrp(int fd) {
    int pgrp;
    long r = __sys_ioctl(fd, 0x40047477, &pgrp);
    return r < 0 ? (pid_t)check(r) : pgrp;
}

int tcsetpgrp(int fd, pid_t pgrp) { return (int)check(__sys_ioctl(fd, 0x80047476, &pgrp)); }

pid_t wait(int* status) { return waitpid(-1, status, 0); }

int clock_gettime(int clock, struct timespec* ts) {
    long r = __sys_clock_gettime64(clock, ts);
    if (r >= 0) ts->__pad = 0;
    return (int)check(r);
}

int nanosleep(const struct timespec* req, struct timespec* rem) {
    struct timespec r = *req;
    r.__pad = 0;
    return (int)check(__sys_clock_nanosleep_time64(CLOCK_MONOTONIC, 0, &r, rem));
}

unsigned sleep(unsigned seconds) {
    struct timespec ts = {seconds, 0, 0}, rem = {0, 0, 0};
    if (nanosleep(&ts, &rem) < 0) return (unsigned)rem.tv_sec;
    return 0;
}

// ---- signals ----
struct kernel_sigaction {
    unsigned long handler, flags, restorer;
    unsigned mask[2];
};
constexpr unsigned long SA_RESTART = 0x10000000;

sighandler_t signal(int sig, sighandler_t handler) {
    kernel_sigaction act = {(unsigned long)handler, SA_RESTART, 0, {0, 0}}, old;
    long r = __sys_sigaction(sig, &act, &old, 8);
    if (r < 0) {
        check(r);
        return SIG_ERR;
    }
    return (sighandler_t)old.handler;
}

int raise(int sig) { return kill(getpid(), sig); }

// ---- programs ----
int execvp(const char* file, char* const argv[]) {
    if (strchr(file, '/')) return execve(file, argv, environ);
    const char* path = getenv("PATH");
    if (!path) path = "/bin:/sbin:/usr/bin:/usr/sbin";
    char buf[512];
    int err = ENOENT;
    while (*path) {
        size_t n = strcspn(path, ":");
        if (n + strlen(file) + 2 <= sizeof(buf)) {
            memcpy(buf, path, n);
            buf[n] = '/';
            strcpy(buf + n + 1, file);
            execve(buf, argv, environ);
            if (errno != ENOENT) err = errno;
        }
        path += n;
        if (*path == ':') path++;
    }
    errno = err;
    return -1;
}

// ---- directories ----
struct DIR {
    int fd;
    int pos, len;
    char buf[2048];
};

DIR* opendir(const char* path) {
    int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    DIR* d = (DIR*)malloc(sizeof(DIR));
    if (!d) {
        close(fd);
        return nullptr;
    }
    d->fd = fd;
    d->pos = d->len = 0;
    return d;
}

struct dirent* readdir(DIR* d) {
    if (d->pos >= d->len) {
        long n = __sys_getdents64(d->fd, d->buf, sizeof(d->buf));
        if (n <= 0) {
            if (n < 0) check(n);
            return nullptr;
        }
        d->len = (int)n;
        d->pos = 0;
    }
    struct dirent* e = (struct dirent*)(d->buf + d->pos);
    d->pos += e->d_reclen;
    return e;
}

int closedir(DIR* d) {
    int r = close(d->fd);
    free(d);
    return r;
}
}
