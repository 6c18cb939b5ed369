// Files and the VFS as a program sees them: open flags, reading, writing
// and offsets, descriptors, directories, names, links, modes and sizes.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include "acl_value.h"
#include "syscalls.h"
#include "utest.h"

namespace {
// path = scratch/name
const char* in_dir(const char* name) {
    static char paths[4][128];
    static int next;
    char* p = paths[next++ % 4];
    snprintf(p, 128, "%s/%s", utest_scratch_dir(), name);
    return p;
}
}  // namespace

UTEST(files, create_write_read_back) {
    const char* f = in_dir("a");
    int fd = open(f, O_RDWR | O_CREAT | O_EXCL, 0640);
    REQUIRE(fd >= 0);
    CHECK(write(fd, "hello, world", 12) == 12);
    CHECK(lseek(fd, 0, SEEK_CUR) == 12);
    CHECK(lseek(fd, 7, SEEK_SET) == 7);
    char buf[16] = {};
    CHECK(read(fd, buf, sizeof(buf)) == 5 && !memcmp(buf, "world", 5));
    CHECK(read(fd, buf, sizeof(buf)) == 0);  // the end
    CHECK(lseek(fd, -5, SEEK_END) == 7);
    CHECK_ERR(lseek(fd, -100, SEEK_SET), EINVAL);
    CHECK(close(fd) == 0);
    CHECK_ERR(close(fd), EBADF);
    CHECK_ERR(open(f, O_RDWR | O_CREAT | O_EXCL, 0640), EEXIST);
    struct stat st;
    CHECK(stat(f, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0777) == 0640 && st.st_size == 12 &&
          st.st_nlink == 1);
}

UTEST(files, append_truncate_and_holes) {
    const char* f = in_dir("b");
    REQUIRE(utest_write_file(f, "abc") == 0);
    int fd = open(f, O_WRONLY | O_APPEND);
    REQUIRE(fd >= 0);
    lseek(fd, 0, SEEK_SET);
    CHECK(write(fd, "def", 3) == 3);  // appends whatever the offset
    close(fd);
    char buf[32];
    CHECK(utest_read_file(f, buf, sizeof(buf)) == 6 && !strcmp(buf, "abcdef"));
    CHECK(truncate(f, 2) == 0);
    CHECK(utest_read_file(f, buf, sizeof(buf)) == 2 && !strcmp(buf, "ab"));
    fd = open(f, O_RDWR);
    CHECK(ftruncate(fd, 5000) == 0);  // the new part reads as zeros
    CHECK(pread(fd, buf, 4, 4000) == 4 && !memcmp(buf, "\0\0\0\0", 4));
    CHECK(pwrite(fd, "Z", 1, 8191) == 1);
    struct stat st;
    CHECK(fstat(fd, &st) == 0 && st.st_size == 8192);
    CHECK(lseek(fd, 0, SEEK_CUR) == 0);  // pread and pwrite leave the offset
    close(fd);
    fd = open(f, O_WRONLY | O_TRUNC);
    CHECK(fstat(fd, &st) == 0 && st.st_size == 0);
    close(fd);
}

UTEST(files, open_errors) {
    CHECK_ERR(open(in_dir("missing"), O_RDONLY), ENOENT);
    CHECK_ERR(open(in_dir("missing/x"), O_RDONLY | O_CREAT, 0644), ENOENT);
    CHECK_ERR(open(utest_scratch_dir(), O_WRONLY), EISDIR);
    const char* f = in_dir("plain");
    utest_write_file(f, "x");
    CHECK_ERR(open(f, O_RDONLY | O_DIRECTORY), ENOTDIR);
    char sub[160];
    snprintf(sub, sizeof(sub), "%s/x", f);
    CHECK_ERR(open(sub, O_RDONLY), ENOTDIR);
    char buf[1];
    int fd = open(f, O_WRONLY);
    CHECK_ERR(read(fd, buf, 1), EBADF);
    close(fd);
    CHECK_ERR(write(99, "x", 1), EBADF);
}

UTEST(files, descriptors_share_offsets) {
    const char* f = in_dir("c");
    utest_write_file(f, "0123456789");
    int fd = open(f, O_RDONLY);
    REQUIRE(fd >= 0);
    int d = dup(fd);
    CHECK(d > fd);
    char c;
    read(fd, &c, 1);
    CHECK(read(d, &c, 1) == 1 && c == '1');  // one open file, one offset
    CHECK(dup2(fd, 20) == 20);
    CHECK(lseek(20, 0, SEEK_CUR) == 2);
    CHECK(fcntl(20, F_GETFD) == 0);
    CHECK(fcntl(20, F_SETFD, FD_CLOEXEC) == 0 && fcntl(20, F_GETFD) == FD_CLOEXEC);
    CHECK(fcntl(fd, F_DUPFD, 30) == 30);
    int other = open(f, O_RDONLY);  // a second open file has its own
    CHECK(read(other, &c, 1) == 1 && c == '0');
    CHECK((fcntl(other, F_GETFL) & O_ACCMODE) == O_RDONLY);
    CHECK_ERR(dup2(fd, -1), EBADF);
}

UTEST(files, close_on_exec) {
    int fd = open("/", O_RDONLY | O_CLOEXEC);
    REQUIRE(fd >= 0);
    CHECK(fcntl(fd, F_GETFD) == FD_CLOEXEC);
    int kept = dup2(fd, 21);  // dup2 clears the flag on the copy
    CHECK(kept == 21 && fcntl(21, F_GETFD) == 0);
    // This program again, asked which descriptors it has after the exec.
    CHECK(utest_run_self("--fd-open", fd) == 1);
    CHECK(utest_run_self("--fd-open", 21) == 0);
}

constexpr const char* kNames[] = {"one", "two", "three"};

UTEST(files, directories) {
    const char* d = in_dir("dir");
    CHECK(mkdir(d, 0750) == 0);
    CHECK_ERR(mkdir(d, 0750), EEXIST);
    char path[160];
    for (const char* n : kNames) {
        snprintf(path, sizeof(path), "%s/%s", d, n);
        CHECK(utest_write_file(path, n) == 0);
    }
    DIR* dir = opendir(d);
    REQUIRE(dir);
    int seen = 0, dots = 0;
    while (struct dirent* e = readdir(dir)) {
        if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) {
            dots++;
            CHECK(e->d_type == DT_DIR);
            continue;
        }
        seen++;
        CHECK(e->d_type == DT_REG || e->d_type == DT_UNKNOWN);
    }
    closedir(dir);
    CHECK(seen == 3 && dots == 2);
    CHECK_ERR(rmdir(d), ENOTEMPTY);
    struct stat st;
    CHECK(stat(d, &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & 0777) == 0750);
    CHECK_ERR(unlink(d), EISDIR);
    for (const char* n : kNames) {
        snprintf(path, sizeof(path), "%s/%s", d, n);
        CHECK(unlink(path) == 0);
    }
    CHECK(rmdir(d) == 0);
    CHECK_ERR(rmdir(d), ENOENT);
}

UTEST(files, working_directory) {
    char before[256], now[256];
    REQUIRE(getcwd(before, sizeof(before)));
    const char* d = in_dir("cwd");
    mkdir(d, 0755);
    REQUIRE(chdir(d) == 0);
    CHECK(getcwd(now, sizeof(now)) && !strcmp(now, d));
    CHECK(utest_write_file("rel", "r") == 0);
    CHECK(access(in_dir("cwd/rel"), F_OK) == 0);
    CHECK(chdir("..") == 0 && getcwd(now, sizeof(now)) && !strcmp(now, utest_scratch_dir()));
    CHECK_ERR(chdir(in_dir("cwd/rel")), ENOTDIR);
    char tiny[2];
    CHECK_ERR(getcwd(tiny, sizeof(tiny)) ? 0 : -1, ERANGE);
    chdir(before);
}

UTEST(files, rename_and_links) {
    const char* a = in_dir("ra");
    const char* b = in_dir("rb");
    utest_write_file(a, "A");
    utest_write_file(b, "B");
    CHECK(rename(a, b) == 0);  // replaces the target
    char buf[8];
    CHECK(utest_read_file(b, buf, sizeof(buf)) == 1 && buf[0] == 'A');
    CHECK(access(a, F_OK) == -1 && errno == ENOENT);
    const char* h = in_dir("hard");
    CHECK(link(b, h) == 0);
    struct stat st;
    CHECK(stat(b, &st) == 0 && st.st_nlink == 2);
    struct stat sh;
    CHECK(stat(h, &sh) == 0 && sh.st_ino == st.st_ino);
    CHECK_ERR(link(b, h), EEXIST);
    const char* s = in_dir("soft");
    CHECK(symlink("rb", s) == 0);
    char target[32] = {};
    CHECK(readlink(s, target, sizeof(target)) == 2 && !strcmp(target, "rb"));
    CHECK(lstat(s, &sh) == 0 && S_ISLNK(sh.st_mode));
    CHECK(stat(s, &sh) == 0 && sh.st_ino == st.st_ino);
    CHECK_ERR(readlink(b, target, sizeof(target)), EINVAL);
    const char* loop = in_dir("loop");
    symlink("loop", loop);
    CHECK_ERR(open(loop, O_RDONLY), ELOOP);
    CHECK(unlink(b) == 0 && stat(h, &st) == 0 && st.st_nlink == 1);
    CHECK_ERR(stat(s, &st), ENOENT);  // dangling now
}

// A rename with RENAME_WHITEOUT on tmpfs leaves the character device 0:0
// (mode 0) under the old name, also over a target it replaces; a
// directory target that is not empty refuses the rename and leaves no
// whiteout. The unprivileged user may not make whiteouts at all.
UTEST(files, rename_whiteout_on_tmpfs) {
    struct statfs fs;
    REQUIRE(statfs(utest_scratch_dir(), &fs) == 0 && fs.f_type == 0x01021994);
    constexpr unsigned kWhiteout = 4;
    const char* a = in_dir("wa");
    const char* b = in_dir("wb");
    const char* c = in_dir("wc");
    utest_write_file(a, "W");
    utest_write_file(c, "C");
    struct {
        const char *from, *to;
    } const cases[] = {{a, b}, {c, b}};
    for (auto& k : cases) {
        CHECK(__sys_renameat2(AT_FDCWD, k.from, AT_FDCWD, k.to, kWhiteout) == 0);
        struct stat st;
        CHECK(lstat(k.from, &st) == 0 && st.st_mode == S_IFCHR && st.st_rdev == 0 && st.st_nlink == 1);
        char buf[4] = {};
        CHECK(utest_read_file(k.to, buf, sizeof buf) == 1 && buf[0] == (k.from == a ? 'W' : 'C'));
    }
    int seen = 0;
    DIR* d = opendir(utest_scratch_dir());
    REQUIRE(d);
    while (dirent* e = readdir(d)) seen += !strcmp(e->d_name, "wa") + !strcmp(e->d_name, "wb") + !strcmp(e->d_name, "wc");
    closedir(d);
    CHECK(seen == 3);
    const char* full = in_dir("wfull");
    const char* src = in_dir("wsrc");
    CHECK(mkdir(full, 0755) == 0 && mkdir(src, 0755) == 0);
    utest_write_file(in_dir("wfull/x"), "x");
    CHECK(__sys_renameat2(AT_FDCWD, src, AT_FDCWD, full, kWhiteout) == -ENOTEMPTY);
    struct stat st;
    CHECK(lstat(src, &st) == 0 && S_ISDIR(st.st_mode));
    // The unprivileged user's own file in a folder open to it.
    const char* open_dir = in_dir("wopen");
    CHECK(mkdir(open_dir, 0777) == 0 && chmod(open_dir, 0777) == 0);
    const char* mine = in_dir("wopen/mine");
    utest_write_file(mine, "n");
    CHECK(chown(mine, 65534, 65534) == 0);
    pid_t pid = fork();
    if (pid == 0) {
        if (__sys_setgid(65534) || __sys_setuid(65534)) _exit(2);
        long r = __sys_renameat2(AT_FDCWD, mine, AT_FDCWD, in_dir("wopen/moved"), kWhiteout);
        if (r != -EPERM) printf("# renameat2 as 65534: %ld\n", r);
        _exit(r == -EPERM && access(mine, F_OK) == 0 ? 0 : 1);
    }
    int status = -1;
    CHECK(waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

UTEST(files, modes_and_owners) {
    const char* f = in_dir("m");
    utest_write_file(f, "m");
    CHECK(chmod(f, 04711) == 0);
    struct stat st;
    CHECK(stat(f, &st) == 0 && (st.st_mode & 07777) == 04711);
    mode_t old = umask(077);
    const char* g = in_dir("masked");
    int fd = open(g, O_WRONLY | O_CREAT, 0666);
    close(fd);
    CHECK(stat(g, &st) == 0 && (st.st_mode & 0777) == 0600);
    umask(old);
    CHECK(chown(f, 12, 34) == 0 && stat(f, &st) == 0 && st.st_uid == 12 && st.st_gid == 34);
    CHECK((st.st_mode & 04000) == 0);  // a change of owner drops set-user-id
    CHECK(chown(f, (uid_t)-1, 56) == 0 && stat(f, &st) == 0 && st.st_uid == 12 && st.st_gid == 56);
}

UTEST(files, device_nodes) {
    const char* n = in_dir("null");
    CHECK(mknod(n, S_IFCHR | 0666, makedev(1, 3)) == 0);
    struct stat st;
    CHECK(stat(n, &st) == 0 && S_ISCHR(st.st_mode) && major(st.st_rdev) == 1 && minor(st.st_rdev) == 3);
    const char* p = in_dir("fifo");
    CHECK(mkfifo(p, 0600) == 0 && stat(p, &st) == 0 && S_ISFIFO(st.st_mode));
    CHECK_ERR(mknod(in_dir("bad"), S_IFDIR | 0755, 0), EPERM);  // mkdir makes directories
}

namespace {
struct flock64 {
    short type, whence;
    unsigned pad;
    long long start, len;
    int pid;
    unsigned pad2;
};
static_assert(sizeof(flock64) == 32);
constexpr int F_GETLK64 = 12, F_SETLK64 = 13, F_SETLKW64 = 14;
constexpr short F_WRLCK = 1, F_UNLCK = 2;
constexpr int LOCK_SH = 1, LOCK_EX = 2, LOCK_NB = 4, LOCK_UN = 8;
}  // namespace

extern "C" int fcntl64(int fd, int cmd, ...);
extern "C" int flock(int fd, int op);

UTEST(files, record_locks_between_processes) {
    const char* f = in_dir("locked");
    utest_write_file(f, "0123456789");
    int fd = open(f, O_RDWR);
    REQUIRE(fd >= 0);
    flock64 l = {F_WRLCK, SEEK_SET, 0, 0, 5, 0, 0};  // bytes 0-4
    REQUIRE(fcntl64(fd, F_SETLK64, &l) == 0);
    int p[2];
    REQUIRE(pipe(p) == 0);
    pid_t pid = fork();
    if (pid == 0) {
        int c = open(f, O_RDWR);
        flock64 mine = {F_WRLCK, SEEK_SET, 0, 2, 1, 0, 0};
        int busy = fcntl64(c, F_SETLK64, &mine) == -1 && (errno == EAGAIN || errno == EACCES);
        flock64 probe = {F_WRLCK, SEEK_SET, 0, 0, 10, 0, 0};
        fcntl64(c, F_GETLK64, &probe);
        flock64 free_part = {F_WRLCK, SEEK_SET, 0, 5, 5, 0, 0};
        int other = fcntl64(c, F_SETLK64, &free_part) == 0;
        char r = (char)(busy | (probe.type == F_WRLCK && probe.pid == getppid()) << 1 | other << 2);
        write(p[1], &r, 1);
        // Waits until the parent lets go.
        int waited = fcntl64(c, F_SETLKW64, &mine) == 0;
        _exit(waited ? 0 : 1);
    }
    char r = 0;
    CHECK(read(p[0], &r, 1) == 1 && r == 7);
    l.type = F_UNLCK;
    CHECK(fcntl64(fd, F_SETLK64, &l) == 0);
    int st;
    CHECK(waitpid(pid, &st, 0) == pid && WIFEXITED(st) && WEXITSTATUS(st) == 0);
    close(fd);
}

UTEST(files, whole_file_locks) {
    const char* f = in_dir("flocked");
    utest_write_file(f, "x");
    int a = open(f, O_RDONLY), b = open(f, O_RDONLY);
    REQUIRE(a >= 0 && b >= 0);
    CHECK(flock(a, LOCK_SH) == 0);
    CHECK(flock(b, LOCK_SH | LOCK_NB) == 0);  // shared with shared
    CHECK_ERR(flock(b, LOCK_EX | LOCK_NB), EWOULDBLOCK);
    CHECK(flock(a, LOCK_UN) == 0);
    CHECK(flock(b, LOCK_EX | LOCK_NB) == 0);
    CHECK_ERR(flock(a, LOCK_SH | LOCK_NB), EWOULDBLOCK);
    close(b);  // closing the file lets go
    CHECK(flock(a, LOCK_EX | LOCK_NB) == 0);
    close(a);
}

// ---- extended attributes and ACLs (tmpfs keeps both in memory) ----
extern "C" {
long __sys_setxattr(...);
long __sys_getxattr(...);
long __sys_listxattr(...);
long __sys_removexattr(...);
long __sys_setxattrat(...);
long __sys_getxattrat(...);
long __sys_setuid(...);
long __sys_setgid(...);
}

UTEST(files, xattrs_user_namespace_on_tmpfs) {
    const char* f = in_dir("xa");
    REQUIRE(utest_write_file(f, "x") == 0);
    CHECK(__sys_setxattr(f, "user.color", "blue", 4, 0) == 0);
    CHECK(__sys_setxattr(f, "user.color", "red", 3, 1) == -EEXIST);   // create only
    CHECK(__sys_setxattr(f, "user.size", "1", 1, 2) == -ENODATA);     // replace only
    char buf[64] = {};
    CHECK(__sys_getxattr(f, "user.color", buf, sizeof(buf)) == 4 && !memcmp(buf, "blue", 4));
    CHECK(__sys_getxattr(f, "user.color", buf, 2) == -ERANGE);
    CHECK(__sys_getxattr(f, "user.color", nullptr, 0) == 4);
    CHECK(__sys_listxattr(f, buf, sizeof(buf)) == 11 && !strcmp(buf, "user.color"));
    CHECK(__sys_removexattr(f, "user.color") == 0);
    CHECK(__sys_getxattr(f, "user.color", buf, sizeof(buf)) == -ENODATA);
    CHECK(__sys_removexattr(f, "user.color") == -ENODATA);
    // The directory-relative forms take their value through a record.
    struct {
        unsigned long long value;
        unsigned size, flags;
    } args = {(unsigned long)"green", 5, 0};
    CHECK(__sys_setxattrat(AT_FDCWD, f, 0, "user.c2", &args, sizeof(args)) == 0);
    args = {(unsigned long)buf, sizeof(buf), 0};
    CHECK(__sys_getxattrat(AT_FDCWD, f, 0, "user.c2", &args, sizeof(args)) == 5 && !memcmp(buf, "green", 5));
    CHECK(__sys_getxattrat(AT_FDCWD, f, 0, "user.c2", &args, 8) == -EINVAL);
    CHECK(__sys_getxattrat(AT_FDCWD, f, 0x4, "user.c2", &args, sizeof(args)) == -EINVAL);
}

UTEST(files, access_acl_masks_named_user) {
    const char* f = in_dir("acl");
    REQUIRE(utest_write_file(f, "secret") == 0);
    REQUIRE(chmod(f, 0600) == 0);
    acl_value v;
    v.add(USER_OBJ, 6).add(USER, 7, 1000).add(GROUP_OBJ, 0).add(MASK, 4).add(OTHER, 0);
    REQUIRE(__sys_setxattr(f, "system.posix_acl_access", v.b, v.size(), 0) == 0);
    struct stat st;
    CHECK(stat(f, &st) == 0 && (st.st_mode & 0777) == 0640);  // the group bits show the mask
    unsigned char got[128];
    CHECK(__sys_getxattr(f, "system.posix_acl_access", got, sizeof(got)) == v.size() && !memcmp(got, v.b, v.size()));
    char names[128];
    long n = __sys_listxattr(f, names, sizeof(names));
    CHECK(n == 24 && !strcmp(names, "system.posix_acl_access"));
    pid_t pid = fork();
    if (pid == 0) {
        if (__sys_setgid(1000) || __sys_setuid(1000)) _exit(10);
        int fd = open(f, O_RDONLY);
        if (fd < 0) _exit(11);  // the named entry grants reading
        close(fd);
        if (open(f, O_WRONLY) >= 0 || errno != EACCES) _exit(12);  // the mask takes writing away
        _exit(0);
    }
    int status = -1;
    waitpid(pid, &status, 0);
    CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // chmod rewrites the mask, not the owning-group entry.
    CHECK(chmod(f, 0750) == 0);
    CHECK(__sys_getxattr(f, "system.posix_acl_access", got, sizeof(got)) == v.size());
    CHECK(got[4 + 8 * 3] == MASK && got[4 + 8 * 3 + 2] == 5 && got[4 + 8 * 2 + 2] == 0);
    // An ACL the mode bits express is not kept.
    acl_value plain;
    plain.add(USER_OBJ, 6).add(GROUP_OBJ, 4).add(OTHER, 4);
    CHECK(__sys_setxattr(f, "system.posix_acl_access", plain.b, plain.size(), 0) == 0);
    CHECK(stat(f, &st) == 0 && (st.st_mode & 0777) == 0644);
    CHECK(__sys_getxattr(f, "system.posix_acl_access", got, sizeof(got)) == -ENODATA);
    acl_value bad;
    bad.add(USER, 7, 1000).add(USER_OBJ, 6);  // out of order
    CHECK(__sys_setxattr(f, "system.posix_acl_access", bad.b, bad.size(), 0) == -EINVAL);
    unsigned char v1[12] = {1};
    CHECK(__sys_setxattr(f, "system.posix_acl_access", v1, 12, 0) == -EOPNOTSUPP);
}

UTEST(files, default_acl_shapes_new_files) {
    const char* d = in_dir("acldir");
    REQUIRE(mkdir(d, 0755) == 0);
    acl_value def;
    def.add(USER_OBJ, 7).add(GROUP_OBJ, 5).add(OTHER, 0);
    REQUIRE(__sys_setxattr(d, "system.posix_acl_default", def.b, def.size(), 0) == 0);
    char f[160];
    snprintf(f, sizeof(f), "%s/new", d);
    int fd = open(f, O_CREAT | O_WRONLY, 0666);
    REQUIRE(fd >= 0);
    close(fd);
    struct stat st;
    CHECK(stat(f, &st) == 0 && (st.st_mode & 0777) == 0640);
    unsigned char got[64];
    CHECK(__sys_getxattr(f, "system.posix_acl_access", got, sizeof(got)) == -ENODATA);
    CHECK(__sys_getxattr(f, "system.posix_acl_default", got, sizeof(got)) == -ENODATA);
    snprintf(f, sizeof(f), "%s/sub", d);
    REQUIRE(mkdir(f, 0777) == 0);
    CHECK(__sys_getxattr(f, "system.posix_acl_default", got, sizeof(got)) == def.size());  // directories inherit it
    // A default ACL belongs to directories only.
    snprintf(f, sizeof(f), "%s/new", d);
    CHECK(__sys_setxattr(f, "system.posix_acl_default", def.b, def.size(), 0) == -EACCES);
}

// ---- file handles ----
extern "C" {
long __sys_name_to_handle_at(...);
long __sys_open_by_handle_at(...);
}

UTEST(files, handles_name_and_reopen_files) {
    const char* f = in_dir("fh");
    REQUIRE(utest_write_file(f, "handled") == 0);
    struct {
        unsigned bytes;
        int type;
        unsigned char h[132];
    } fh = {0, 0, {}};
    int mnt = -1;
    CHECK(__sys_name_to_handle_at(AT_FDCWD, f, &fh, &mnt, 0) == -EOVERFLOW && fh.bytes == 12);
    fh.bytes = 128;
    CHECK(__sys_name_to_handle_at(AT_FDCWD, f, &fh, &mnt, 0) == 0 && fh.bytes == 12 && fh.type == 1 && mnt > 0);
    CHECK(__sys_name_to_handle_at(AT_FDCWD, f, &fh, &mnt, 0x2 | 0x1000) == -EINVAL);
    CHECK(__sys_name_to_handle_at(AT_FDCWD, f, &fh, &mnt, 0x8) == -EINVAL);
    int dir = open(utest_scratch_dir(), O_RDONLY | O_DIRECTORY);
    REQUIRE(dir >= 0);
    int fd = (int)__sys_open_by_handle_at(dir, &fh, O_RDONLY);
    CHECK(fd >= 0);
    char buf[16] = {};
    CHECK(fd >= 0 && read(fd, buf, sizeof(buf)) == 7 && !memcmp(buf, "handled", 7));
    close(fd);
    auto saved = fh;
    fh.bytes = 129;
    CHECK(__sys_open_by_handle_at(dir, &fh, O_RDONLY) == -EINVAL);
    fh = saved;
    fh.type = 0x40000;
    CHECK(__sys_open_by_handle_at(dir, &fh, O_RDONLY) == -EINVAL);
    fh = saved;
    pid_t pid = fork();
    if (pid == 0) {
        if (__sys_setgid(1000) || __sys_setuid(1000)) _exit(10);
        _exit(__sys_open_by_handle_at(dir, &fh, O_RDONLY) == -EPERM ? 0 : 11);
    }
    int status = -1;
    waitpid(pid, &status, 0);
    CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // A handle outlives its file only as a stale one.
    CHECK(unlink(f) == 0);
    CHECK(__sys_open_by_handle_at(dir, &fh, O_RDONLY) == -ESTALE);
    close(dir);
}

// ---- vectors, per-call flags and the file-size limit ----
extern "C" {
long __sys_readv(...);
long __sys_preadv(...);
long __sys_preadv2(...);
long __sys_pwritev2(...);
long __sys_setrlimit(...);
}

namespace {
struct uvec {
    void* base;
    unsigned long len;
};
}  // namespace

UTEST(files, vector_positions_and_per_call_flags) {
    const char* f = in_dir("vec");
    int fd = open(f, O_RDWR | O_CREAT | O_TRUNC, 0644);
    REQUIRE(fd >= 0);
    CHECK(pwrite(fd, "0123456789", 10, 0) == 10);
    char a[3] = {}, b[4] = {};
    uvec v[2] = {{a, 3}, {b, 4}};
    // The position arrives as low word, then high word.
    CHECK(__sys_preadv(fd, v, 2, 2, 0) == 7 && !memcmp(a, "234", 3) && !memcmp(b, "5678", 4));
    CHECK(__sys_preadv(fd, v, 2, 0, 1) == 0);  // 4 GiB: past the end
    CHECK(__sys_preadv(fd, v, 2, -1, -1) == -EINVAL);
    // Position -1 of the flagged forms is the file position.
    CHECK(lseek(fd, 6, SEEK_SET) == 6);
    CHECK(__sys_preadv2(fd, v, 1, -1, -1, 0) == 3 && !memcmp(a, "678", 3) && lseek(fd, 0, SEEK_CUR) == 9);
    CHECK(__sys_preadv2(fd, v, 1, 0, 0, 0x1) == 3 && !memcmp(a, "012", 3));
    CHECK(__sys_preadv2(fd, v, 1, 0, 0, 0x200) == -EOPNOTSUPP);
    CHECK(__sys_preadv2(fd, v, 1, 0, 0, 0x30) == -EINVAL);
    CHECK(__sys_pwritev2(fd, v, 1, 0, 0, 0x40) == -EOPNOTSUPP);  // no untorn writes here
    CHECK(__sys_pwritev2(fd, v, 1, 0, 0, 0x8) == -EOPNOTSUPP);
    uvec none = {a, 0};
    CHECK(__sys_readv(fd, &none, 1) == 0);
    close(fd);
    // 0x20 writes at the given position of an O_APPEND file; 0x10 appends.
    fd = open(f, O_WRONLY | O_APPEND);
    REQUIRE(fd >= 0);
    uvec x = {(void*)"AB", 2};
    CHECK(__sys_pwritev2(fd, &x, 1, 0, 0, 0x20) == 2);
    CHECK(__sys_pwritev2(fd, &x, 1, 0, 0, 0) == 2);
    close(fd);
    char buf[32];
    CHECK(utest_read_file(f, buf, sizeof(buf)) == 12 && !strcmp(buf, "AB23456789AB"));
}

UTEST(files, writes_stop_at_the_file_size_limit) {
    const char* f = in_dir("fsize");
    pid_t pid = fork();
    if (pid == 0) {
        signal(SIGXFSZ, SIG_IGN);
        unsigned lim[2] = {100, 100};
        if (__sys_setrlimit(1, lim)) _exit(10);
        int fd = open(f, O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0) _exit(11);
        static char data[150];
        if (write(fd, data, 150) != 100) _exit(12);  // cut at the limit
        if (write(fd, data, 1) != -1 || errno != EFBIG) _exit(13);
        _exit(0);
    }
    int status = -1;
    waitpid(pid, &status, 0);
    CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    struct stat st;
    CHECK(stat(f, &st) == 0 && st.st_size == 100);
}

// ---- syncing ----
extern "C" {
long __sys_fsync(...);
long __sys_syncfs(...);
long __sys_sync_file_range2(...);
long __sys_sync(...);
}

UTEST(files, sync_calls_and_their_checks) {
    const char* f = in_dir("sync");
    REQUIRE(utest_write_file(f, "durable") == 0);
    int fd = open(f, O_RDWR);
    REQUIRE(fd >= 0);
    CHECK(__sys_sync() == 0);
    CHECK(__sys_fsync(fd) == 0);
    CHECK(__sys_syncfs(fd) == 0);
    CHECK(__sys_syncfs(999) == -EBADF);
    // descriptor, flags, then the 64-bit offset and count as register pairs
    CHECK(__sys_sync_file_range2(fd, 0x7, 0, 0, 0, 0) == 0);
    CHECK(__sys_sync_file_range2(fd, 0x8, 0, 0, 0, 0) == -EINVAL);
    CHECK(__sys_sync_file_range2(fd, 0x2, 0x1000, 0, 0, 1) == 0);  // at 2^44: nothing to do
    CHECK(__sys_sync_file_range2(fd, 0x2, -1, -1, 0, 1) == -EINVAL);
    close(fd);
    int p[2];
    REQUIRE(pipe(p) == 0);
    CHECK(__sys_fsync(p[0]) == -EINVAL);
    CHECK(__sys_sync_file_range2(p[0], 0x2, 0, 0, 0, 0) == -ESPIPE);
    CHECK(__sys_syncfs(p[0]) == 0);
    close(p[0]);
    close(p[1]);
    int path_fd = open(f, O_PATH);
    CHECK(path_fd >= 0 && __sys_fsync(path_fd) == -EBADF);
    close(path_fd);
}

// ---- opening, access and owners ----
extern "C" {
long __sys_openat2(...);
long __sys_set_uid_triple(...);
long __sys_faccessat2(...);
long __sys_fchdir(...);
}

UTEST(files, open_flag_rules) {
    const char* f = in_dir("flags");
    REQUIRE(utest_write_file(f, "keep me") == 0);
    CHECK_ERR(open(in_dir("newdir"), O_CREAT | O_DIRECTORY | O_RDONLY, 0755), EINVAL);
    int fd = open(f, (int)0x80000000u | O_RDONLY);  // unknown bits are ignored here
    CHECK(fd >= 0);
    close(fd);
    unsigned long long how[3] = {0x80000000ull, 0, 0};
    CHECK(__sys_openat2(AT_FDCWD, f, how, 24) == -EINVAL);  // but not here
    // A path-only open drops the access mode and O_TRUNC.
    fd = open(f, O_PATH | O_RDWR | O_TRUNC);
    REQUIRE(fd >= 0);
    char buf[16];
    CHECK(read(fd, buf, 1) == -1 && errno == EBADF);
    close(fd);
    CHECK(utest_read_file(f, buf, sizeof(buf)) == 7);
    // fchdir accepts a path-only directory and refuses a regular file.
    int here = open(".", O_RDONLY | O_DIRECTORY);
    int d = open(utest_scratch_dir(), O_PATH | O_DIRECTORY);
    CHECK(d >= 0 && __sys_fchdir(d) == 0);
    fd = open(f, O_RDONLY);
    CHECK(__sys_fchdir(fd) == -ENOTDIR);
    close(fd);
    close(d);
    __sys_fchdir(here);
    close(here);
    CHECK_ERR(truncate(utest_scratch_dir(), 0), EISDIR);
    fd = open(f, O_RDONLY);
    CHECK_ERR(ftruncate(fd, 0), EINVAL);
    close(fd);
}

UTEST(files, permission_checks_of_fifos_and_access) {
    const char* fifo = in_dir("fifo");
    const char* secret = in_dir("secret");
    REQUIRE(mkfifo(fifo, 0644) == 0);
    REQUIRE(utest_write_file(secret, "x") == 0);
    REQUIRE(chmod(secret, 0600) == 0);
    pid_t pid = fork();
    if (pid == 0) {
        // Real uid 1000, effective root: access judges by the real id.
        if (__sys_set_uid_triple(1000, 0, 0)) _exit(10);
        if (access(secret, R_OK) != -1 || errno != EACCES) _exit(11);
        if (__sys_faccessat2(AT_FDCWD, secret, R_OK, 0x200) != 0) _exit(12);
        if (__sys_faccessat2(AT_FDCWD, secret, 8, 0) != -EINVAL) _exit(13);
        if (__sys_faccessat2(AT_FDCWD, secret, R_OK, 0x400) != -EINVAL) _exit(14);
        if (__sys_set_uid_triple(1000, 1000, 1000)) _exit(15);
        // Writing a FIFO needs its write permission like any file.
        if (open(fifo, O_WRONLY | O_NONBLOCK) != -1 || errno != EACCES) _exit(16);
        _exit(0);
    }
    int status = -1;
    waitpid(pid, &status, 0);
    CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    if (WIFEXITED(status) && WEXITSTATUS(status)) printf("# child step %d\n", WEXITSTATUS(status));
    // With a reader gone, root's non-blocking writer open reaches the FIFO.
    CHECK_ERR(open(fifo, O_WRONLY | O_NONBLOCK), ENXIO);
}

// ---- generic ioctls ----
#include <sys/ioctl.h>

UTEST(files, generic_ioctls) {
    const char* f = in_dir("ioc");
    int fd = open(f, O_RDWR | O_CREAT | O_TRUNC, 0644);
    REQUIRE(fd >= 0);
    static char data[1000];
    CHECK(write(fd, data, sizeof(data)) == 1000);
    CHECK(lseek(fd, 100, SEEK_SET) == 100);
    int n = -1;
    CHECK(ioctl(fd, FIONREAD, &n) == 0 && n == 900);
    int bs = 0;
    CHECK(ioctl(fd, 0x20000002u, &bs) == 0 && bs == 4096);  // block size
    unsigned long long used = 0;
    CHECK(ioctl(fd, 0x40086680u, &used) == 0 && used == 4096);  // space used
    unsigned char fm[32] = {};
    fm[11] = 0xff;  // length 255 bytes
    CHECK_ERR(ioctl(fd, 0xc020660bu, fm), EOPNOTSUPP);  // no extent map in memory
    // Preallocation records: origin 3 is no origin.
    unsigned char sp[48] = {};
    sp[3] = 3;
    CHECK_ERR(ioctl(fd, 0x80305828u, sp), EINVAL);
    sp[3] = 0;
    sp[23] = 100;  // length 100 from 0, keeping the size
    CHECK(ioctl(fd, 0x80305828u, sp) == 0);
    struct stat st;
    CHECK(fstat(fd, &st) == 0 && st.st_size == 1000);
    CHECK_ERR(ioctl(fd, 0x12345678u, 0), ENOTTY);
    pid_t pid = fork();
    if (pid == 0) {
        if (__sys_set_uid_triple(1000, 1000, 1000)) _exit(10);
        int b = 0;
        _exit(ioctl(fd, 0x20000001u, &b) == -1 && errno == EPERM ? 0 : 11);  // block map
    }
    int status = -1;
    waitpid(pid, &status, 0);
    CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    close(fd);
    int d = open(utest_scratch_dir(), O_RDONLY | O_DIRECTORY);
    CHECK_ERR(ioctl(d, 0x80305828u, sp), ENOTTY);  // only for regular files
    close(d);
    int p = open(f, O_PATH);
    CHECK_ERR(ioctl(p, FIONREAD, &n), EBADF);
    close(p);
}

// ---- directory reading ----
extern "C" {
long __sys_getdents64(...);
long __sys_readdir(...);
}

UTEST(files, directory_reading_calls) {
    char d[128];
    snprintf(d, sizeof(d), "%s/rd", utest_scratch_dir());
    REQUIRE(mkdir(d, 0755) == 0);
    char n[160];
    snprintf(n, sizeof(n), "%s/abc", d);
    REQUIRE(utest_write_file(n, "") == 0);
    int fd = open(d, O_RDONLY | O_DIRECTORY);
    REQUIRE(fd >= 0);
    static unsigned char buf[512];
    CHECK(__sys_getdents64(fd, buf, 20) == -EINVAL);  // too small for "."
    long got = __sys_getdents64(fd, buf, sizeof(buf));
    CHECK(got == 24 + 24 + 24);  // ".", "..", "abc": (19 + len + 1) rounded up to 8
    CHECK(__sys_getdents64(fd, buf, sizeof(buf)) == 0);
    // The oldest call gives one entry per call, then 0.
    CHECK(lseek(fd, 0, SEEK_SET) == 0);
    int entries = 0;
    long r;
    while ((r = __sys_readdir(fd, buf, 1)) == 1) entries++;
    CHECK(r == 0 && entries == 3);
    CHECK(unlink(n) == 0 && rmdir(d) == 0);
    CHECK(lseek(fd, 0, SEEK_SET) == 0);
    CHECK(__sys_getdents64(fd, buf, sizeof(buf)) == -ENOENT);  // removed while open
    close(fd);
    int f = open(in_dir("plain"), O_RDWR | O_CREAT, 0644);
    CHECK(__sys_getdents64(f, buf, sizeof(buf)) == -ENOTDIR);
    close(f);
}

// ---- file times ----
extern "C" long __sys_futimesat(...);

UTEST(files, times_in_microseconds) {
    const char* f = in_dir("times");
    REQUIRE(utest_write_file(f, "t") == 0);
    int tv[4] = {1000, 5, 2000, 999999};
    CHECK(__sys_futimesat(AT_FDCWD, f, tv) == 0);
    struct stat st;
    CHECK(stat(f, &st) == 0 && st.st_atim.tv_sec == 1000 && st.st_atim.tv_nsec == 5000 && st.st_mtim.tv_sec == 2000);
    tv[1] = 1000000;
    CHECK(__sys_futimesat(AT_FDCWD, f, tv) == -EINVAL);
    CHECK(__sys_futimesat(AT_FDCWD, f, (void*)0xfffff000) == -EFAULT);
}

// ---- descriptor duplication and the file limits ----
extern "C" long __sys_dup3(...);
extern "C" long __sys_getrlimit(...);
extern "C" long __sys_setrlimit(...);

UTEST(files, dup3_targets_and_flags) {
    int fd = open(in_dir("dup3"), O_RDWR | O_CREAT, 0600);
    REQUIRE(fd >= 0);
    CHECK(__sys_dup3(fd, 40, O_CLOEXEC) == 40);
    CHECK(fcntl(40, F_GETFD) == FD_CLOEXEC);
    CHECK(__sys_dup3(fd, 40, 0) == 40 && fcntl(40, F_GETFD) == 0);  // replaces what 40 held
    CHECK(__sys_dup3(fd, fd, 0) == -EINVAL);
    CHECK(__sys_dup3(fd, 41, 0x1) == -EINVAL);  // only O_CLOEXEC
    CHECK(__sys_dup3(99, 41, 0) == -EBADF);
    unsigned long lim[2];
    REQUIRE(__sys_getrlimit(7, lim) == 0);  // RLIMIT_NOFILE
    unsigned long small[2] = {64, lim[1]};
    REQUIRE(__sys_setrlimit(7, small) == 0);
    CHECK(__sys_dup3(fd, 64, 0) == -EBADF);  // the target at the limit
    CHECK(__sys_dup3(fd, 63, 0) == 63);
    __sys_setrlimit(7, lim);
    close(63);
    close(40);
    close(fd);
}

UTEST(files, file_count_and_limit_sysctls) {
    char buf[96];
    CHECK(utest_read_file("/proc/sys/fs/nr_open", buf, sizeof(buf)) > 0 && !strcmp(buf, "1048576\n"));
    CHECK(utest_write_file("/proc/sys/fs/nr_open", "31") == -1 && errno == EINVAL);
    CHECK(utest_write_file("/proc/sys/fs/nr_open", "1048576") == 0);
    REQUIRE(utest_read_file("/proc/sys/fs/file-nr", buf, sizeof(buf)) > 0);
    char* p;
    unsigned long used = strtoul(buf, &p, 10), free_count = strtoul(p, &p, 10), max = strtoul(p, &p, 10);
    CHECK(used > 0 && free_count == 0 && max >= 8192 && *p == '\n');
    int fd = open("/proc/sys/fs/file-nr", O_RDONLY);  // one more open file shows at once
    REQUIRE(fd >= 0);
    CHECK(utest_read_file("/proc/sys/fs/file-nr", buf, sizeof(buf)) > 0 && strtoul(buf, nullptr, 10) == used + 1);
    close(fd);
    char maxtext[32];
    REQUIRE(utest_read_file("/proc/sys/fs/file-max", maxtext, sizeof(maxtext)) > 0);
    CHECK(strtoul(maxtext, nullptr, 10) == max);
    CHECK(utest_write_file("/proc/sys/fs/file-max", "20000\n") == 0);  // the newline is part of the write
    CHECK(utest_read_file("/proc/sys/fs/file-max", buf, sizeof(buf)) > 0 && !strcmp(buf, "20000\n"));
    CHECK(utest_write_file("/proc/sys/fs/file-max", maxtext) == 0);
}

// Only the owner (or a holder of the ownership capability) names an
// owner, even the one the file already has.
UTEST(files, chown_to_the_current_owner_needs_ownership) {
    const char* f = in_dir("owned");
    REQUIRE(utest_write_file(f, "o") == 0);
    REQUIRE(chown(f, 0, 0) == 0);
    const char* mine = in_dir("mine");
    REQUIRE(utest_write_file(mine, "m") == 0);
    REQUIRE(chown(mine, 1000, 1000) == 0);
    pid_t pid = fork();
    if (pid == 0) {
        if (__sys_setgid(1000) || __sys_setuid(1000)) _exit(10);
        if (chown(f, 0, (gid_t)-1) != -1 || errno != EPERM) _exit(11);
        if (chown(f, (uid_t)-1, 0) != -1 || errno != EPERM) _exit(12);
        if (chown(mine, 1000, 1000) != 0) _exit(13);  // the owner may name itself
        if (chown(mine, (uid_t)-1, 0) != -1 || errno != EPERM) _exit(14);  // not a group of its own
        _exit(0);
    }
    int status = -1;
    waitpid(pid, &status, 0);
    CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    if (WIFEXITED(status) && WEXITSTATUS(status)) printf("# child step %d\n", WEXITSTATUS(status));
}

// ---- change times ----
namespace {
long long ctime_ns(const char* f) {
    struct stat st;
    return stat(f, &st) ? -1 : st.st_ctim.tv_sec * 1000000000ll + st.st_ctim.tv_nsec;
}
}  // namespace

// A change seen by stat moves the change time forward even within one
// clock tick, and no change moves it back.
UTEST(files, change_time_moves_forward_after_a_stat) {
    const char* f = in_dir("ctime");
    REQUIRE(utest_write_file(f, "0123456789") == 0);
    long long last = ctime_ns(f);
    int backwards = 0, unchanged = 0;
    for (int round = 0; round < 60; round++) {
        switch (round % 3) {
        case 0: chmod(f, (round & 4) ? 0644 : 0600); break;
        case 1: truncate(f, 10 - round % 7); break;
        default: chown(f, 0, (round & 4) ? 1 : 0); break;
        }
        long long now = ctime_ns(f);
        if (now < last) backwards++;
        if (now == last) unchanged++;
        last = now;
    }
    CHECK(backwards == 0);
    CHECK(unchanged == 0);
    if (backwards || unchanged) printf("# %d backwards, %d unchanged\n", backwards, unchanged);
}

// ---- path names read from user memory ----

// A name whose NUL is the last byte before an unmapped page is read whole,
// at every alignment; one that runs on into that page is a fault.
UTEST(files, path_names_beside_an_unmapped_page) {
    const char* f = in_dir("edge");
    REQUIRE(utest_write_file(f, "e") == 0);
    long at = __sys_mmap2(0, 8192, 3, 0x22, -1, 0);
    REQUIRE((unsigned long)at < 0xfffff000ul);
    REQUIRE(__sys_munmap(at + 4096, 4096) == 0);
    char* page = (char*)at;
    size_t len = strlen(f);
    for (size_t skew = 0; skew < 4; skew++) {
        char* name = page + 4096 - 1 - len - skew;
        memcpy(name, f, len + 1);
        for (size_t i = 0; i < skew; i++) name[len + 1 + i] = 'x';
        struct stat st;
        CHECK(stat(name, &st) == 0 && st.st_size == 1);
        // Without its NUL the name reaches the unmapped page.
        memcpy(page + 4096 - len, f, len);
        CHECK(__sys_stat64(page + 4096 - len, &st) == -EFAULT);
        CHECK(__sys_open(page + 4096 - len, O_RDONLY, 0) == -EFAULT);
    }
    CHECK(__sys_munmap(at, 4096) == 0);
}

// ---- names the dentry cache answers, and what opens and closes leave ----

extern "C" {
long __sys_inotify_init1(...);
long __sys_inotify_add_watch(...);
long __sys_fcntl64(...);
}

// A name the cache knows is answered as the general walk answers it: a
// directory that loses its search bit, is renamed or removed between two
// calls, a symlink at the end, dots, trailing slashes and the length
// limits.
UTEST(files, cached_names_follow_changes) {
    char d[128], sub[160], f[192], l[192], name[256];
    snprintf(d, sizeof d, "%s/cw", utest_scratch_dir());
    snprintf(sub, sizeof sub, "%s/s", d);
    snprintf(f, sizeof f, "%s/f", sub);
    snprintf(l, sizeof l, "%s/l", sub);
    REQUIRE(mkdir(d, 0755) == 0 && mkdir(sub, 0755) == 0);
    REQUIRE(utest_write_file(f, "abc") == 0);
    REQUIRE(symlink("f", l) == 0);
    REQUIRE(chown(d, 1000, 1000) == 0);
    struct stat st;
    // Searching: the second stat of the same name after chmod 0 is refused.
    pid_t pid = fork();
    if (pid == 0) {
        if (__sys_setgid(1000) || __sys_setuid(1000)) _exit(10);
        struct stat s;
        if (stat(f, &s) || s.st_size != 3) _exit(11);
        if (stat(f, &s) || s.st_size != 3) _exit(12);
        if (chmod(d, 0) != 0) _exit(13);
        if (stat(f, &s) != -1 || errno != EACCES) _exit(14);
        if (open(f, O_RDONLY) != -1 || errno != EACCES) _exit(15);
        if (chmod(d, 0755) != 0 || stat(f, &s)) _exit(16);
        _exit(0);
    }
    int status = -1;
    waitpid(pid, &status, 0);
    CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The last component a symlink, followed or not.
    CHECK(stat(l, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 3);
    CHECK(lstat(l, &st) == 0 && S_ISLNK(st.st_mode));
    CHECK_ERR(open(l, O_RDONLY | O_NOFOLLOW), ELOOP);
    int fd = open(l, O_RDONLY);
    CHECK(fd >= 0);
    close(fd);
    // Dots and trailing slashes.
    snprintf(name, sizeof name, "%s/./f", sub);
    CHECK(stat(name, &st) == 0 && st.st_size == 3);
    snprintf(name, sizeof name, "%s/../s/f", sub);
    CHECK(stat(name, &st) == 0 && st.st_size == 3);
    snprintf(name, sizeof name, "%s/f/", sub);
    CHECK_ERR(stat(name, &st), ENOTDIR);
    CHECK_ERR(open(name, O_RDONLY), ENOTDIR);
    snprintf(name, sizeof name, "%s/f/.", sub);
    CHECK_ERR(stat(name, &st), ENOTDIR);
    snprintf(name, sizeof name, "%s/", sub);
    CHECK(stat(name, &st) == 0 && S_ISDIR(st.st_mode));
    CHECK_ERR(open(f, O_RDONLY | O_DIRECTORY), ENOTDIR);
    // A missing name stays missing (its negative entry), then appears.
    snprintf(name, sizeof name, "%s/n", sub);
    CHECK_ERR(stat(name, &st), ENOENT);
    CHECK_ERR(stat(name, &st), ENOENT);
    CHECK_ERR(open(name, O_RDONLY), ENOENT);
    fd = open(name, O_RDWR | O_CREAT, 0600);
    CHECK(fd >= 0);
    close(fd);
    CHECK(stat(name, &st) == 0 && st.st_size == 0);
    fd = open(name, O_RDWR | O_CREAT, 0600);  // exists: opened, not created
    CHECK(fd >= 0 && write(fd, "x", 1) == 1);
    close(fd);
    CHECK_ERR(open(name, O_RDWR | O_CREAT | O_EXCL, 0600), EEXIST);
    CHECK(unlink(name) == 0);
    CHECK_ERR(stat(name, &st), ENOENT);
    // The directory renamed away, then removed.
    char moved[160];
    snprintf(moved, sizeof moved, "%s/t", d);
    CHECK(rename(sub, moved) == 0);
    CHECK_ERR(stat(f, &st), ENOENT);
    snprintf(name, sizeof name, "%s/f", moved);
    CHECK(stat(name, &st) == 0 && st.st_size == 3);
    CHECK(rename(moved, sub) == 0);
    CHECK(stat(f, &st) == 0);
    // Component and whole-name limits: 255 and 4095 bytes are names.
    char* big = (char*)malloc(4200);
    REQUIRE(big);
    int n = snprintf(big, 4200, "%s/", sub);
    memset(big + n, 'c', 256);
    big[n + 255] = 0;
    CHECK_ERR(stat(big, &st), ENOENT);
    big[n + 255] = 'c';
    big[n + 256] = 0;
    CHECK_ERR(stat(big, &st), ENAMETOOLONG);
    CHECK_ERR(open(big, O_RDONLY), ENAMETOOLONG);
    // "/./././...f": 4095 bytes, then 4096.
    int len = snprintf(big, 4200, "%s", f);
    int lead = 4095 - len;
    memset(big, 0, 4200);
    for (int i = 0; i + 1 < lead; i += 2) memcpy(big + i, "/.", 2);
    if (lead & 1) big[lead - 1] = '/';
    memcpy(big + lead, f, len + 1);
    CHECK(strlen(big) == 4095);
    CHECK(stat(big, &st) == 0 && st.st_size == 3);
    memmove(big + 1, big, 4096);
    big[0] = '/';
    CHECK(strlen(big) == 4096);
    CHECK_ERR(stat(big, &st), ENAMETOOLONG);
    free(big);
    unlink(l);
    unlink(f);
    CHECK(rmdir(sub) == 0);
    CHECK_ERR(stat(f, &st), ENOENT);
    rmdir(d);
}

namespace {
int sigio_count;
void count_sigio(int) { sigio_count++; }
}  // namespace

// Watches see a file's opens and closes; directory notifications and
// record locks end with the close that drops them.
UTEST(files, open_and_close_report_and_release) {
    const char* f = in_dir("watched");
    REQUIRE(utest_write_file(f, "w") == 0);
    // inotify: an open and a close without writing, then one after writing.
    int in = (int)__sys_inotify_init1(O_NONBLOCK);
    REQUIRE(in >= 0);
    REQUIRE(__sys_inotify_add_watch(in, f, 0x20 | 0x10 | 0x8) >= 0);  // open, close (no)write
    int fd = open(f, O_RDONLY);
    close(fd);
    fd = open(f, O_WRONLY);
    close(fd);
    struct {
        int wd;
        unsigned mask, cookie, len;
    } ev[8];
    long got = read(in, ev, sizeof ev);
    CHECK(got == 4 * 16);
    if (got == 4 * 16)
        CHECK(ev[0].mask == 0x20 && ev[1].mask == 0x10 && ev[2].mask == 0x20 && ev[3].mask == 0x8);
    close(in);
    // dnotify: a create signals while the directory is open, none after its close.
    char dir[128], a[160], b[160];
    snprintf(dir, sizeof dir, "%s/dn", utest_scratch_dir());
    snprintf(a, sizeof a, "%s/a", dir);
    snprintf(b, sizeof b, "%s/b", dir);
    REQUIRE(mkdir(dir, 0755) == 0);
    signal(29, count_sigio);  // SIGIO
    int dfd = open(dir, O_RDONLY | O_DIRECTORY);
    REQUIRE(dfd >= 0);
    CHECK(__sys_fcntl64(dfd, 1026, 0x4 | 0x80000000u) == 0);  // F_NOTIFY: create, multishot
    utest_write_file(a, "a");
    CHECK(sigio_count == 1);
    close(dfd);
    utest_write_file(b, "b");
    CHECK(sigio_count == 1);
    unlink(a);
    unlink(b);
    rmdir(dir);
    signal(29, SIG_DFL);
    // A record lock goes with the close of any descriptor of the file.
    fd = open(f, O_RDWR);
    flock64 l = {F_WRLCK, SEEK_SET, 0, 0, 1, 0, 0};
    REQUIRE(fcntl64(fd, F_SETLK64, &l) == 0);
    int other = open(f, O_RDONLY);
    close(other);
    pid_t pid = fork();
    if (pid == 0) {
        int c = open(f, O_RDWR);
        flock64 probe = {F_WRLCK, SEEK_SET, 0, 0, 1, 0, 0};
        _exit(fcntl64(c, F_GETLK64, &probe) == 0 && probe.type == F_UNLCK ? 0 : 1);
    }
    int st = -1;
    CHECK(waitpid(pid, &st, 0) == pid && WIFEXITED(st) && WEXITSTATUS(st) == 0);
    close(fd);
}

// A read lease is broken by an open for writing: a non-blocking open
// refuses at once (the holder is told to let go), and the lease ends with
// the close of the file that holds it.
UTEST(files, nonblocking_open_of_a_leased_file_does_not_wait) {
    const char* f = in_dir("leased");
    REQUIRE(utest_write_file(f, "l") == 0);
    sigio_count = 0;
    signal(29, count_sigio);  // SIGIO
    int fd = open(f, O_RDONLY);
    REQUIRE(fd >= 0);
    CHECK(__sys_fcntl64(fd, 1024, 0) == 0);  // F_SETLEASE, read
    CHECK(__sys_fcntl64(fd, 1025) == 0);     // F_GETLEASE: read
    long long before = utest_now_ms();
    CHECK_ERR(open(f, O_WRONLY | O_NONBLOCK), EAGAIN);
    CHECK(utest_now_ms() - before < 100);  // the break time is 45 s
    CHECK(sigio_count == 1);
    close(fd);
    fd = open(f, O_WRONLY | O_NONBLOCK);
    CHECK(fd >= 0);
    close(fd);
    CHECK(sigio_count == 1);
    signal(29, SIG_DFL);
}

// Two openers for writing break one write lease; the second waits behind
// the first.  When the holder lets go both opens finish at once, not at the
// end of the 45 s break time, and the first opener's request is out of
// every queue before it is gone.
UTEST(files, openers_waiting_behind_each_other_go_when_the_lease_ends) {
    const char* f = in_dir("leased_w");
    REQUIRE(utest_write_file(f, "l") == 0);
    sigio_count = 0;
    signal(29, count_sigio);  // SIGIO
    int fd = open(f, O_RDONLY);
    REQUIRE(fd >= 0);
    REQUIRE(__sys_fcntl64(fd, 1024, 1) == 0);  // F_SETLEASE, write
    pid_t openers[2];
    for (pid_t& pid : openers) {
        pid = fork();
        if (pid == 0) {
            int w = open(f, O_WRONLY);
            _exit(w >= 0 ? 0 : 1);
        }
        usleep(100 * 1000);  // each opener is queued before the next comes
    }
    CHECK(sigio_count == 1);  // the holder is told once
    long long before = utest_now_ms();
    CHECK(__sys_fcntl64(fd, 1024, 2) == 0);  // F_SETLEASE, unlock
    int done = 0;
    while (done < 2 && utest_now_ms() - before < 2000) {
        int st;
        for (pid_t& pid : openers)
            if (pid > 0 && waitpid(pid, &st, WNOHANG) == pid) {
                CHECK(WIFEXITED(st) && WEXITSTATUS(st) == 0);
                pid = 0;
                done++;
            }
        usleep(10 * 1000);
    }
    if (done < 2) printf("# %d of the 2 openers still wait %lld ms after the lease ended\n", 2 - done, utest_now_ms() - before);
    CHECK(done == 2);
    for (pid_t pid : openers)
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    close(fd);
    signal(29, SIG_DFL);
}

namespace {
void ignore_signal(int) {}
}  // namespace

// sendfile from /dev/urandom at random positions and sizes into files that
// other processes open (with assorted flags), close, write, truncate,
// extend, rename, unlink, lease and break at the same time, with a timer
// cutting into every wait: every process ends by itself and the kernel
// reports nothing.
UTEST(files, sendfile_races_the_calls_on_its_files) {
    constexpr int kRacers = 6;
    // With signals (O_ASYNC 020000), data sync (010000), no access time
    // (01000000), full sync (04010000).
    static const int flags[] = {0, 020000, O_CLOEXEC, O_DIRECT, 010000, 01000000, O_NONBLOCK, 04010000, O_TRUNC};
    char names[2][128];
    for (int k = 0; k < 2; k++) snprintf(names[k], sizeof(names[k]), "%s/race%d", utest_scratch_dir(), k);
    int reports = utest_log_count("BUG:") + utest_log_count("Oops") + utest_log_count("WARNING:");
    pid_t racers[kRacers];
    for (int k = 0; k < kRacers; k++) {
        racers[k] = fork();
        if (racers[k]) continue;
        struct sigaction sa = {};
        sa.sa_handler = ignore_signal;  // no restart: waits end with EINTR
        sigaction(SIGALRM, &sa, nullptr);
        sigaction(29, &sa, nullptr);  // SIGIO of the leases and O_ASYNC
        long tick[4] = {0, 20000 + k * 3000, 0, 20000 + k * 3000};
        __sys_setitimer(0, tick, nullptr);
        int urandom = open("/dev/urandom", O_RDONLY);
        int fds[8];
        for (int& fd : fds) fd = -1;
        static char data[4096];
        unsigned r = 0x9e3779b9u * (k + 1);
        long long end = utest_now_ms() + 1500;
        while (utest_now_ms() < end) {
            r = r * 1664525u + 1013904223u;
            const char* name = names[(r >> 24) % 2];
            int& fd = fds[(r >> 20) & 7];
            unsigned arg = r >> 4;
            switch ((r >> 12) % 11) {
            case 0:
                if (fd < 0) fd = open(name, O_CREAT | ((arg & 16) ? O_WRONLY : O_RDWR) | flags[arg % 9], 0644);
                break;
            case 1:
                if (fd >= 0) close(fd);
                fd = -1;
                break;
            case 2:
                if (fd >= 0) {
                    long long at = 0;
                    lseek(fd, (long)(r & 0x3ffe00), SEEK_SET);
                    __sys_sendfile64(fd, urandom, &at, 4096 * (arg & 15));
                }
                break;
            case 3: unlink(name); break;
            case 4: rename(name, names[arg % 2]); break;
            case 5:
                if (fd >= 0) ftruncate(fd, arg & 0xffff);
                break;
            case 6:
                if (fd >= 0) __sys_fallocate(fd, 0, 0, arg & 0xffff, 0, 4096);
                break;
            case 7:
                if (fd >= 0) write(fd, data, arg & 4095);
                break;
            case 8: {
                // A lease on an open of its own, held for a moment as
                // writers come to break it.
                int l = open(name, O_RDONLY);
                if (l >= 0 && __sys_fcntl64(l, 1024, arg & 1) == 0) {  // F_SETLEASE read or write
                    usleep(1000 + arg % 4000);
                    __sys_fcntl64(l, 1024, 2);
                }
                if (l >= 0) close(l);
                break;
            }
            case 9: __sys_truncate(name, 0); break;
            default: {
                // A process that lives for one sendfile: its private pipe is new.
                pid_t once = fork();
                if (once == 0) {
                    int o = open(name, O_CREAT | O_RDWR, 0644);
                    long long at = 0;
                    if (o >= 0) __sys_sendfile64(o, urandom, &at, 4096 * (arg & 15));
                    _exit(0);
                }
                if (once > 0) waitpid(once, nullptr, 0);
            }
            }
        }
        _exit(0);
    }
    // Each racer stops after 1.5 s; one still there 1.5 s later is stuck.
    long long start = utest_now_ms();
    int left = kRacers;
    while (left && utest_now_ms() - start < 3000) {
        for (pid_t& pid : racers) {
            int st = -1;
            if (pid <= 0 || waitpid(pid, &st, WNOHANG) != pid) continue;
            if (!WIFEXITED(st) || WEXITSTATUS(st)) printf("# racer %d status %#x\n", pid, st);
            CHECK(WIFEXITED(st) && WEXITSTATUS(st) == 0);
            pid = 0;
            left--;
        }
        usleep(20 * 1000);
    }
    for (pid_t pid : racers) {
        if (pid <= 0) continue;
        char path[64], wchan[64] = {};
        snprintf(path, sizeof(path), "/proc/%d/wchan", pid);
        utest_read_file(path, wchan, sizeof(wchan) - 1);
        printf("# racer %d still runs after 3 s (waiting in %s)\n", pid, wchan);
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    CHECK(left == 0);
    CHECK(utest_log_count("BUG:") + utest_log_count("Oops") + utest_log_count("WARNING:") == reports);
    for (auto& name : names) unlink(name);
}
