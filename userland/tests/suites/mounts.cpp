// Mounts as a program sees them: mounting tmpfs, the mount table, busy
// and missing targets, unmounting.
#include <fcntl.h>
#include <stdio.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include "utest.h"

namespace {
bool in_mount_table(const char* target) {
    static char table[8192];
    if (utest_read_file("/proc/mounts", table, sizeof(table)) < 0) return false;
    char want[160];
    snprintf(want, sizeof(want), " %s ", target);
    return strstr(table, want) != nullptr;
}

// A fresh directory to mount on, outside the scratch tmpfs.
const char* mount_point() {
    static char dir[64];
    snprintf(dir, sizeof(dir), "/mnt-utest.%d", getpid());
    mkdir(dir, 0755);
    return dir;
}
}  // namespace

UTEST(mounts, tmpfs_mount_and_unmount) {
    const char* dir = mount_point();
    SKIP_IF_ABSENT(mount("none", dir, "tmpfs", 0, "size=1m,mode=0750"));
    REQUIRE(errno == 0 || !errno);
    struct stat st;
    CHECK(stat(dir, &st) == 0 && (st.st_mode & 0777) == 0750);
    CHECK(in_mount_table(dir));
    char f[96];
    snprintf(f, sizeof(f), "%s/file", dir);
    CHECK(utest_write_file(f, "on tmpfs") == 0);
    struct statfs sf;
    CHECK(statfs(dir, &sf) == 0 && sf.f_type == 0x01021994 && sf.f_blocks * sf.f_bsize == 1024 * 1024);
    CHECK(umount2(dir, 0) == 0);
    CHECK(!in_mount_table(dir));
    CHECK(access(f, F_OK) == -1 && errno == ENOENT);  // the file went with the mount
    rmdir(dir);
}

UTEST(mounts, busy_and_bad_targets) {
    const char* dir = mount_point();
    SKIP_IF_ABSENT(mount("none", dir, "tmpfs", 0, nullptr));
    char f[96];
    snprintf(f, sizeof(f), "%s/open", dir);
    int fd = open(f, O_WRONLY | O_CREAT, 0600);
    CHECK(fd >= 0);
    CHECK_ERR(umount2(dir, 0), EBUSY);
    close(fd);
    CHECK(umount2(dir, 0) == 0);
    CHECK_ERR(umount2(dir, 0), EINVAL);  // not a mount point any more
    CHECK_ERR(mount("none", dir, "no-such-type", 0, nullptr), ENODEV);
    CHECK_ERR(mount("none", "/no/such/dir", "tmpfs", 0, nullptr), ENOENT);
    rmdir(dir);
}

UTEST(mounts, read_only_remount) {
    const char* dir = mount_point();
    SKIP_IF_ABSENT(mount("none", dir, "tmpfs", 0, nullptr));
    CHECK(mount("", dir, nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0);
    char f[96];
    snprintf(f, sizeof(f), "%s/x", dir);
    CHECK_ERR(open(f, O_WRONLY | O_CREAT, 0600), EROFS);
    struct statfs sf;
    CHECK(statfs(dir, &sf) == 0 && (sf.f_flags & 1));
    CHECK(umount2(dir, 0) == 0);
    rmdir(dir);
}

UTEST(mounts, lazy_unmount_of_a_busy_mount) {
    const char* dir = mount_point();
    SKIP_IF_ABSENT(mount("none", dir, "tmpfs", 0, nullptr));
    int fd = open(dir, O_RDONLY | O_DIRECTORY);
    CHECK(umount2(dir, MNT_DETACH) == 0);
    CHECK(!in_mount_table(dir));
    struct stat st;
    CHECK(fstat(fd, &st) == 0 && S_ISDIR(st.st_mode));  // still usable through the descriptor
    close(fd);
    rmdir(dir);
}

UTEST(mounts, init_mounted_the_pseudo_file_systems) {
    static const char* const targets[] = {"/proc", "/sys", "/dev/pts", "/tmp"};
    SKIP_IF_ABSENT(umount2("/no/such/dir", 0));
    for (const char* t : targets) {
        if (!in_mount_table(t)) printf("# %s is not mounted\n", t);
        CHECK(in_mount_table(t));
    }
}
