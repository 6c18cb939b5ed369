// The guest side of tests/user/read_faults.py: volumes on a card whose
// model fails the reads of one metadata block of each; every volume is
// mounted and its calls made in order, each answer printed.
//
//   read_faults DEV|TYPE|OPTIONS|OP|OP... ...
//
// An OP is NAME=PATH (PATH under the mount point): stat, read (the whole
// file), list (the directory to its end), create (a new file of 8 KiB,
// fsynced), unlink, truncate (PATH:SIZE, fsynced), or "state" (whether
// the volume is now read-only).
// Lines:
//   # mount DEV: 0|-errno
//   # op DEV NAME=PATH: 0|-errno        (state: "# op DEV state: ro|rw")
//   # umount DEV: 0|-errno
//   # faults: end
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include "syscalls.h"

namespace {

constexpr unsigned kReadOnly = 1;  // ST_RDONLY in statfs's f_flags
unsigned char g_buf[8192];

// 0 or -errno of a call that answers -1 and sets errno.
int result(long r) { return r < 0 ? -errno : 0; }

int read_all(const char* path) {
    int fd = open(path, O_RDONLY);
    if (fd < 0) return -errno;
    long n;
    while ((n = read(fd, g_buf, sizeof g_buf)) > 0) {}
    int r = result(n);
    close(fd);
    return r;
}

int list_all(const char* path) {
    int fd = open(path, O_RDONLY | O_DIRECTORY);
    if (fd < 0) return -errno;
    long n;
    while ((n = __sys_getdents64(fd, g_buf, sizeof g_buf)) > 0) {}
    close(fd);
    return n < 0 ? (int)n : 0;
}

int create_synced(const char* path) {
    int fd = open(path, O_CREAT | O_WRONLY | O_TRUNC, 0644);
    if (fd < 0) return -errno;
    for (unsigned k = 0; k < sizeof g_buf; k++) g_buf[k] = (unsigned char)(k * 7 + 1);
    int r = result(write(fd, g_buf, sizeof g_buf));
    if (!r) r = __sys_fsync(fd);
    int c = result(close(fd));
    return r ? r : c;
}

int truncate_synced(char* path) {
    char* colon = strrchr(path, ':');
    if (!colon) return -EINVAL;
    *colon = 0;
    long size = strtol(colon + 1, nullptr, 10);
    int fd = open(path, O_WRONLY);
    *colon = ':';
    if (fd < 0) return -errno;
    int r = result(ftruncate(fd, size));
    if (!r) r = __sys_fsync(fd);
    int c = result(close(fd));
    return r ? r : c;
}

void op(const char* dev, const char* dir, char* call) {
    if (!strcmp(call, "state")) {
        struct statfs st;
        int r = statfs(dir, &st);
        if (r) printf("# op %s state: %d\n", dev, -errno);
        else printf("# op %s state: %s\n", dev, (st.f_flags & kReadOnly) ? "ro" : "rw");
        return;
    }
    char* eq = strchr(call, '=');
    if (!eq) {
        printf("# op %s %s: bad\n", dev, call);
        return;
    }
    *eq = 0;
    char path[256];
    snprintf(path, sizeof path, "%s/%s", dir, eq + 1);
    int r;
    struct stat st;
    if (!strcmp(call, "stat")) r = result(stat(path, &st));
    else if (!strcmp(call, "read")) r = read_all(path);
    else if (!strcmp(call, "list")) r = list_all(path);
    else if (!strcmp(call, "create")) r = create_synced(path);
    else if (!strcmp(call, "unlink")) r = result(unlink(path));
    else if (!strcmp(call, "truncate")) r = truncate_synced(path);
    else r = -EINVAL;
    printf("# op %s %s=%s: %d\n", dev, call, eq + 1, r);
}

void volume(char* desc) {
    char* fields[16];
    int n = 0;
    for (char* p = desc; n < 16;) {
        fields[n++] = p;
        char* bar = strchr(p, '|');
        if (!bar) break;
        *bar = 0;
        p = bar + 1;
    }
    if (n < 3) return;
    char dev[64], dir[64];
    snprintf(dev, sizeof dev, "/dev/%s", fields[0]);
    snprintf(dir, sizeof dir, "/mnt/%s", fields[0]);
    struct stat st;
    for (int i = 0; i < 500 && stat(dev, &st) != 0; ++i) usleep(10000);
    mkdir(dir, 0755);
    int r = result(mount(dev, dir, fields[1], 0, fields[2]));
    printf("# mount %s: %d\n", fields[0], r);
    if (r) return;
    for (int k = 3; k < n; k++) op(fields[0], dir, fields[k]);
    printf("# umount %s: %d\n", fields[0], result(umount2(dir, 0)));
}

}  // namespace

extern "C" int main(int argc, char** argv, char**) {
    mkdir("/mnt", 0755);
    for (int k = 1; k < argc; k++) volume(argv[k]);
    sync();
    printf("# faults: end\n");
    return 0;
}
