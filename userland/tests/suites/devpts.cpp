// Devpts as a program sees it: the instance /init mounted on /dev/pts with
// its ptmx node and numbered slaves, a mount of its own with options, and
// the slave opened from its master.
#include <fcntl.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "utest.h"

namespace {
constexpr unsigned long kGetPeer = 0x20005441u;  // TIOCGPTPEER
constexpr unsigned long kGetLock = 0x40045439u;  // TIOCGPTLCK

bool in_mount_table(const char* text) {
    static char table[8192];
    return utest_read_file("/proc/mounts", table, sizeof(table)) >= 0 && strstr(table, text);
}

int new_master(const char* ptmx, int* index) {
    int m = open(ptmx, O_RDWR | O_NOCTTY);
    if (m >= 0 && ioctl(m, TIOCGPTN, index) < 0) {
        close(m);
        return -1;
    }
    return m;
}
}  // namespace

UTEST(devpts, ptmx_and_slave_nodes) {
    struct stat st;
    if (stat("/dev/pts/ptmx", &st) < 0) utest_skip("no devpts on /dev/pts");
    CHECK(S_ISCHR(st.st_mode) && (st.st_mode & 07777) == 0);
    CHECK(st.st_rdev == makedev(5, 2) && st.st_ino == 2);
    int n = -1;
    int m = new_master("/dev/ptmx", &n);
    REQUIRE(m >= 0 && n >= 0);
    char path[32];
    snprintf(path, sizeof(path), "/dev/pts/%d", n);
    REQUIRE(stat(path, &st) == 0);
    CHECK(S_ISCHR(st.st_mode) && (st.st_mode & 07777) == 0600);
    CHECK(st.st_rdev == makedev(136, n) && st.st_ino == (ino_t)n + 3 && st.st_uid == getuid());
    // Locked until the master unlocks it.
    int locked = 0;
    CHECK(ioctl(m, kGetLock, &locked) == 0 && locked == 1);
    CHECK_ERR(open(path, O_RDWR | O_NOCTTY), EIO);
    int unlock = 0;
    CHECK(ioctl(m, TIOCSPTLCK, &unlock) == 0);
    int s = ioctl(m, kGetPeer, O_RDWR | O_NOCTTY);
    CHECK(s >= 0 && isatty(s));
    CHECK(fstat(s, &st) == 0 && st.st_ino == (ino_t)n + 3);
    CHECK(write(m, "hi\n", 3) == 3);
    char buf[8] = {};
    CHECK(read(s, buf, sizeof(buf)) == 3 && !strcmp(buf, "hi\n"));
    close(m);
    CHECK_ERR(stat(path, &st), ENOENT);  // the node goes with the master
    close(s);
}

UTEST(devpts, mount_options) {
    char dir[48], ptmx[64], slave[64];
    snprintf(dir, sizeof(dir), "/mnt-devpts.%d", getpid());
    snprintf(ptmx, sizeof(ptmx), "%s/ptmx", dir);
    snprintf(slave, sizeof(slave), "%s/0", dir);
    mkdir(dir, 0755);
    SKIP_IF_ABSENT(mount("devpts", dir, "devpts", 0, "max=1048577"));
    CHECK(errno == EINVAL);
    REQUIRE(mount("devpts", dir, "devpts", 0, "ptmxmode=0666,mode=0620,gid=5,max=16") == 0);
    CHECK(in_mount_table(",gid=5,mode=620,ptmxmode=666,max=16"));
    struct stat st;
    CHECK(stat(ptmx, &st) == 0 && st.st_mode == (S_IFCHR | 0666) && st.st_ino == 2);
    int n = -1;
    int m = new_master(ptmx, &n);
    CHECK(m >= 0 && n == 0);  // an index space of its own
    CHECK(stat(slave, &st) == 0 && st.st_mode == (S_IFCHR | 0620) && st.st_gid == 5);
    // A remount changes the ptmx node at once.
    CHECK(mount("devpts", dir, "devpts", MS_REMOUNT, "ptmxmode=0600") == 0);
    CHECK(stat(ptmx, &st) == 0 && st.st_mode == (S_IFCHR | 0600));
    if (m >= 0) close(m);
    CHECK(umount2(dir, 0) == 0);
    rmdir(dir);
}
