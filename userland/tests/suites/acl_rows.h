// ACL rows any ext4 volume must pass, in a folder "acl" under a mounted
// directory: an access ACL on a file (the mode follows it, a named user
// reads), a default ACL on the folder shaping new files and folders, and
// the removal of each; what they make is removed again. Every set is one attribute change of the volume's
// own size class: on volumes whose large values go to attribute inodes
// too.
#pragma once

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "acl_value.h"
#include "syscalls.h"
#include "utest.h"

namespace acl_rows {

// What a process of uid (and gid) may open: bit 0 reading, bit 1 writing.
inline int access_as(unsigned uid, const char* path) {
    pid_t pid = fork();
    if (pid == 0) {
        if (__sys_setgid(uid) || __sys_setuid(uid)) _exit(100);
        int r = 0, fd = open(path, O_RDONLY);
        if (fd >= 0) r |= 1, close(fd);
        fd = open(path, O_WRONLY);
        if (fd >= 0) r |= 2, close(fd);
        _exit(r);
    }
    int status = -1;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The rows under dir (CHECK and REQUIRE are the suite's).
inline void run(const char* dir) {
    char folder[96], file[112], made[112], sub[112];
    snprintf(folder, sizeof folder, "%s/acl", dir);
    snprintf(file, sizeof file, "%s/file", folder);
    snprintf(made, sizeof made, "%s/new", folder);
    snprintf(sub, sizeof sub, "%s/sub", folder);
    REQUIRE(mkdir(folder, 0755) == 0);
    REQUIRE(utest_write_file(file, "secret") == 0);
    REQUIRE(chmod(file, 0600) == 0);
    acl_value access;
    access.add(USER_OBJ, 6).add(USER, 4, 1000).add(GROUP_OBJ, 0).add(MASK, 4).add(OTHER, 0);
    CHECK(__sys_setxattr(file, "system.posix_acl_access", access.b, access.size(), 0) == 0);
    struct stat st;
    CHECK(stat(file, &st) == 0 && (st.st_mode & 0777) == 0640);
    CHECK(access_as(1000, file) == 1);
    CHECK(access_as(1001, file) == 0);
    acl_value def;
    def.add(USER_OBJ, 7).add(USER, 7, 1000).add(GROUP_OBJ, 5).add(MASK, 7).add(OTHER, 0);
    CHECK(__sys_setxattr(folder, "system.posix_acl_default", def.b, def.size(), 0) == 0);
    int fd = open(made, O_CREAT | O_WRONLY, 0666);
    CHECK(fd >= 0);
    if (fd >= 0) close(fd);
    CHECK(stat(made, &st) == 0 && (st.st_mode & 0777) == 0660);
    CHECK(access_as(1000, made) == 3);
    CHECK(access_as(1001, made) == 0);
    unsigned char got[128];
    acl_value inherited;
    inherited.add(USER_OBJ, 6).add(USER, 7, 1000).add(GROUP_OBJ, 5).add(MASK, 6).add(OTHER, 0);
    CHECK(__sys_getxattr(made, "system.posix_acl_access", got, sizeof got) == inherited.size() &&
          !memcmp(got, inherited.b, inherited.size()));
    CHECK(mkdir(sub, 0777) == 0);
    CHECK(__sys_getxattr(sub, "system.posix_acl_default", got, sizeof got) == def.size() &&
          !memcmp(got, def.b, def.size()));
    // Removed, the mode bits decide again.
    CHECK(__sys_removexattr(file, "system.posix_acl_access") == 0);
    CHECK(access_as(1000, file) == 0);
    CHECK(__sys_removexattr(folder, "system.posix_acl_default") == 0);
    CHECK(__sys_getxattr(folder, "system.posix_acl_default", got, sizeof got) == -ENODATA);
    // The volume as it was found: the suites count its free space after.
    CHECK(unlink(made) == 0 && unlink(file) == 0 && rmdir(sub) == 0 && rmdir(folder) == 0);
}

}  // namespace acl_rows
