// Mount tables, propagation between two mount namespaces, bind and move
// mounts and the context calls, as a program sees them.
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "syscalls.h"
#include "utest.h"

namespace {
constexpr unsigned long kShared = 0x100000, kSlave = 0x80000, kPrivate = 0x40000;
constexpr unsigned long kNewNs = 0x20000;

char table[16384];

// The line whose mount point (field `field`) is `where`, or null.
const char* line_of(const char* file, const char* where, int field) {
    if (utest_read_file(file, table, sizeof(table)) < 0) return nullptr;
    static char line[512];
    for (char* l = table; *l;) {
        char* end = strchr(l, '\n');
        size_t len = end ? (size_t)(end - l) : strlen(l);
        const char* f = l;
        for (int i = 1; i < field && f; i++) {
            f = strchr(f, ' ');
            if (f) f++;
        }
        size_t wl = strlen(where);
        if (f && f < l + len && !strncmp(f, where, wl) && f[wl] == ' ') {
            memcpy(line, l, len);
            line[len] = 0;
            return line;
        }
        if (!end) break;
        l = end + 1;
    }
    return nullptr;
}

bool mounted(const char* where) { return line_of("/proc/self/mounts", where, 2) != nullptr; }

const char* fresh_dir(const char* tag) {
    static char dir[64];
    snprintf(dir, sizeof(dir), "/mnt-%s.%d", tag, getpid());
    mkdir(dir, 0755);
    return dir;
}

// One byte through a pipe: the two processes take turns.
void say(int fd) {
    char c = 1;
    write(fd, &c, 1);
}
bool hear(int fd) {
    char c;
    return read(fd, &c, 1) == 1;
}
}  // namespace

UTEST(mountns, mountinfo_fields_and_escapes) {
    char dir[80];
    snprintf(dir, sizeof(dir), "%s x", fresh_dir("info"));
    REQUIRE(mkdir(dir, 0755) == 0);
    SKIP_IF_ABSENT(mount("my#dev", dir, "tmpfs", MS_NOSUID, "mode=0711"));
    char esc[96];
    snprintf(esc, sizeof(esc), "%.*s\\040x", (int)(strlen(dir) - 2), dir);
    const char* l = line_of("/proc/self/mountinfo", esc, 5);
    REQUIRE(l);
    // id parent major:minor root mountpoint options - type source super-options
    char copy[512];
    snprintf(copy, sizeof(copy), "%s", l);
    const char* f[12] = {};
    int n = 0;
    for (char* p = copy; *p && n < 12;) {
        f[n++] = p;
        char* sp = strchr(p, ' ');
        if (!sp) break;
        *sp = 0;
        p = sp + 1;
    }
    REQUIRE(n == 10);
    CHECK(strcmp(f[0], f[1]) != 0);
    CHECK(!strncmp(f[2], "0:", 2));
    CHECK(!strcmp(f[3], "/") && !strcmp(f[4], esc) && !strcmp(f[5], "rw,nosuid,relatime") && !strcmp(f[6], "-"));
    CHECK(!strcmp(f[7], "tmpfs") && !strcmp(f[8], "my\\043dev") && !strcmp(f[9], "rw,mode=711"));
    CHECK(umount2(dir, 0) == 0);
    rmdir(dir);
}

UTEST(mountns, mountinfo_poll_reports_changes) {
    const char* dir = fresh_dir("poll");
    int fd = open("/proc/self/mountinfo", O_RDONLY);
    REQUIRE(fd >= 0);
    struct pollfd p = {fd, POLLIN | POLLPRI | 0x40, 0};
    CHECK(poll(&p, 1, 0) == 1 && p.revents == 0x41);
    SKIP_IF_ABSENT(mount("none", dir, "tmpfs", 0, nullptr));
    CHECK(poll(&p, 1, 0) == 1 && p.revents == 0x4b);
    CHECK(poll(&p, 1, 0) == 1 && p.revents == 0x41);
    CHECK(umount2(dir, 0) == 0);
    CHECK(poll(&p, 1, 0) == 1 && p.revents == 0x4b);
    CHECK(poll(&p, 1, 0) == 1 && p.revents == 0x41);
    close(fd);
    rmdir(dir);
}

UTEST(mountns, bind_and_move) {
    char a[64], b[64], c[64], f[96];
    snprintf(a, sizeof(a), "%s", fresh_dir("bind-a"));
    snprintf(b, sizeof(b), "%s", fresh_dir("bind-b"));
    snprintf(c, sizeof(c), "%s", fresh_dir("bind-c"));
    SKIP_IF_ABSENT(mount("none", a, "tmpfs", 0, nullptr));
    snprintf(f, sizeof(f), "%s/seen", a);
    CHECK(utest_write_file(f, "x") == 0);
    CHECK(mount(a, b, nullptr, MS_BIND, nullptr) == 0);
    snprintf(f, sizeof(f), "%s/seen", b);
    CHECK(access(f, F_OK) == 0);
    CHECK(mount(b, c, nullptr, MS_MOVE, nullptr) == 0);
    CHECK(!mounted(b) && mounted(c));
    snprintf(f, sizeof(f), "%s/seen", c);
    CHECK(access(f, F_OK) == 0);
    CHECK(umount2(c, 0) == 0 && umount2(a, 0) == 0);
    rmdir(a);
    rmdir(b);
    rmdir(c);
}

// Shared, slave and private between this namespace and a copy made by
// unshare in a child: which side sees a mount made on the other.
UTEST(mountns, propagation_between_namespaces) {
    char top[64];
    snprintf(top, sizeof(top), "%s", fresh_dir("prop"));
    SKIP_IF_ABSENT(mount("none", top, "tmpfs", 0, nullptr));
    REQUIRE(mount(nullptr, top, nullptr, kShared, nullptr) == 0);
    static const char* const sub[] = {"a", "b", "c", "d"};
    for (const char* s : sub) {
        char d[96];
        snprintf(d, sizeof(d), "%s/%s", top, s);
        mkdir(d, 0755);
    }
    int to_child[2], to_parent[2];
    REQUIRE(pipe(to_child) == 0 && pipe(to_parent) == 0);
    pid_t child = fork();
    REQUIRE(child >= 0);
    char where[96];
    if (child == 0) {
        // Child: a namespace of its own; report what it sees with exit bits.
        int bits = 0;
        if (__sys_unshare(kNewNs) < 0) _exit(100);
        say(to_parent[1]);
        hear(to_child[0]);  // parent mounted on a
        snprintf(where, sizeof(where), "%s/a", top);
        if (mounted(where)) bits |= 1;
        mount(nullptr, top, nullptr, kSlave, nullptr);
        say(to_parent[1]);
        hear(to_child[0]);  // parent mounted on b
        snprintf(where, sizeof(where), "%s/b", top);
        if (mounted(where)) bits |= 2;
        snprintf(where, sizeof(where), "%s/c", top);
        mount("none", where, "tmpfs", 0, nullptr);  // not seen by the parent
        mount(nullptr, top, nullptr, kPrivate, nullptr);
        say(to_parent[1]);
        hear(to_child[0]);  // parent mounted on d
        snprintf(where, sizeof(where), "%s/d", top);
        if (mounted(where)) bits |= 4;
        _exit(bits);
    }
    REQUIRE(hear(to_parent[0]));
    snprintf(where, sizeof(where), "%s/a", top);
    CHECK(mount("none", where, "tmpfs", 0, nullptr) == 0);
    say(to_child[1]);
    REQUIRE(hear(to_parent[0]));
    snprintf(where, sizeof(where), "%s/b", top);
    CHECK(mount("none", where, "tmpfs", 0, nullptr) == 0);
    say(to_child[1]);
    REQUIRE(hear(to_parent[0]));
    snprintf(where, sizeof(where), "%s/c", top);
    CHECK(!mounted(where));  // the slave sends nothing back
    snprintf(where, sizeof(where), "%s/d", top);
    CHECK(mount("none", where, "tmpfs", 0, nullptr) == 0);
    say(to_child[1]);
    int status;
    REQUIRE(waitpid(child, &status, 0) == child);
    CHECK(WIFEXITED(status));
    int bits = WEXITSTATUS(status);
    if (bits != 3) printf("# child saw bits %d\n", bits);
    CHECK(bits == 3);  // a (peer) and b (slave), not d (private)
    CHECK(umount2(top, MNT_DETACH) == 0);
    rmdir(top);
}

// fsopen, fsconfig, fsmount and move_mount give what mount(2) gives.
UTEST(mountns, context_calls_match_mount) {
    char a[64], b[64];
    snprintf(a, sizeof(a), "%s", fresh_dir("ctx-a"));
    snprintf(b, sizeof(b), "%s", fresh_dir("ctx-b"));
    SKIP_IF_ABSENT(mount("none", a, "tmpfs", MS_NODEV, "size=128k"));
    long fs = __sys_fsopen("tmpfs", 1);
    REQUIRE(fs >= 0);
    CHECK(__sys_fsconfig((int)fs, 1, "bogus", "1", 0) == -22);
    char msg[128] = {};
    long n = read((int)fs, msg, sizeof(msg) - 1);
    CHECK(n > 0 && !strcmp(msg, "e tmpfs: Unknown parameter 'bogus'\n"));
    CHECK(__sys_fsconfig((int)fs, 1, "source", "none", 0) == 0);
    CHECK(__sys_fsconfig((int)fs, 1, "size", "128k", 0) == 0);
    CHECK(__sys_fsconfig((int)fs, 6, nullptr, nullptr, 0) == 0);
    long m = __sys_fsmount((int)fs, 1, 0x4);
    REQUIRE(m >= 0);
    CHECK(__sys_move_mount((int)m, "", -100, b, 0x4) == 0);
    close((int)m);
    close((int)fs);
    char la[256], lb[256];
    const char* l = line_of("/proc/self/mounts", a, 2);
    REQUIRE(l);
    snprintf(la, sizeof(la), "%s", strchr(strchr(l, ' ') + 1, ' '));
    l = line_of("/proc/self/mounts", b, 2);
    REQUIRE(l);
    snprintf(lb, sizeof(lb), "%s", strchr(strchr(l, ' ') + 1, ' '));
    if (strcmp(la, lb)) printf("# mount(2): %s\n# fsmount:  %s\n", la, lb);
    CHECK(!strcmp(la, lb));  // everything after the mount point
    CHECK(umount2(a, 0) == 0 && umount2(b, 0) == 0);
    rmdir(a);
    rmdir(b);
}

// Mount flags where the checks are: no devices, no execution, no set-id,
// no symbolic links, read-only.
UTEST(mountns, mount_flags_are_honoured) {
    char dir[64], dev[96], prog[96], link[96];
    snprintf(dir, sizeof(dir), "%s", fresh_dir("flags"));
    SKIP_IF_ABSENT(mount("none", dir, "tmpfs", MS_NODEV | MS_NOEXEC | 0x100 /* nosymfollow */, nullptr));
    snprintf(dev, sizeof(dev), "%s/null", dir);
    REQUIRE(mknod(dev, 020666, makedev(1, 3)) == 0);
    CHECK_ERR(open(dev, O_RDWR), EACCES);
    snprintf(prog, sizeof(prog), "%s/prog", dir);
    CHECK(utest_write_file(prog, "#!/bin/sh\nexit 0\n") == 0);
    CHECK(chmod(prog, 0755) == 0);
    char* argv[] = {prog, nullptr};
    CHECK_ERR(execve(prog, argv, nullptr), EACCES);
    snprintf(link, sizeof(link), "%s/link", dir);
    CHECK(symlink("/", link) == 0);
    char through[128];
    snprintf(through, sizeof(through), "%s/link/", dir);
    CHECK_ERR(access(through, F_OK), ELOOP);
    CHECK(mount(nullptr, dir, nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0);
    char f[96];
    snprintf(f, sizeof(f), "%s/new", dir);
    CHECK_ERR(open(f, O_WRONLY | O_CREAT, 0600), EROFS);
    CHECK(umount2(dir, 0) == 0);
    rmdir(dir);
}

// A namespace file's handle leads back to the namespace from the
// namespace file system's root.
UTEST(mountns, namespace_file_handles) {
    struct {
        unsigned bytes;
        int type;
        unsigned words[8];
    } fh = {32, 0, {}};
    int mnt = -1;
    REQUIRE(__sys_name_to_handle_at(AT_FDCWD, "/proc/self/ns/mnt", &fh, &mnt, 0x400) == 0);
    CHECK(fh.bytes == 16 && fh.type == 0xf1);
    int fd = (int)__sys_open_by_handle_at(-10003, &fh, O_RDONLY);
    struct stat a = {}, b = {};
    CHECK(fd >= 0 && fstat(fd, &a) == 0 && stat("/proc/self/ns/mnt", &b) == 0 && a.st_ino == b.st_ino);
    if (fd >= 0) close(fd);
    fh.words[0] ^= 0x40000000;  // an id no namespace has
    CHECK(__sys_open_by_handle_at(-10003, &fh, O_RDONLY) == -ESTALE);
}

namespace {
struct mount_id_req {
    unsigned size, ns_fd;
    unsigned long long mnt_id, param, ns_id;
};
constexpr unsigned long long kListFromRoot = ~0ull;

// The mounts of the namespace behind ns_fd (0: the caller's): their
// count, or -errno.
long list_mounts(unsigned ns_fd, unsigned long long* ids, unsigned n) {
    mount_id_req req = {32, ns_fd, kListFromRoot, 0, 0};
    return __sys_listmount(&req, ids, n, 0);
}

// The unique id statmount gives for a mount of that namespace, or -errno.
long long stat_mount_id(unsigned ns_fd, unsigned long long id) {
    mount_id_req req = {32, ns_fd, id, 0x2 /* the mount's basics */, 0};
    static unsigned long long buf[64];
    long r = __sys_statmount(&req, buf, sizeof(buf), 0);
    return r ? r : (long long)buf[5];  // the mount id, at byte 40 of the header
}
}  // namespace

// statmount and listmount take a mount namespace by its descriptor: the
// caller's own and another's; a closed descriptor is -EBADF and one of
// another kind of namespace, or no namespace at all, -EINVAL.
UTEST(mountns, listmount_by_namespace_descriptor) {
    static unsigned long long own[256], through[256], other[256];
    long n = list_mounts(0, own, 256);
    REQUIRE(n > 0);
    int self = open("/proc/self/ns/mnt", O_RDONLY);
    REQUIRE(self >= 0);
    CHECK(list_mounts((unsigned)self, through, 256) == n && !memcmp(own, through, n * sizeof(own[0])));
    CHECK(stat_mount_id((unsigned)self, own[0]) == (long long)own[0]);
    int ready[2], done[2];
    REQUIRE(pipe(ready) == 0 && pipe(done) == 0);
    pid_t p = fork();
    if (p == 0) {
        if (__sys_unshare(kNewNs) || mount("none", "/", nullptr, kPrivate | MS_REC, nullptr) ||
            mount("tmpfs", "/tmp", "tmpfs", 0, nullptr))
            _exit(1);
        say(ready[1]);
        hear(done[0]);
        _exit(0);
    }
    REQUIRE(hear(ready[0]));
    char path[48];
    snprintf(path, sizeof(path), "/proc/%d/ns/mnt", p);
    int theirs = open(path, O_RDONLY);
    CHECK(theirs >= 0);
    long m = list_mounts((unsigned)theirs, other, 256);
    CHECK(m == n + 1);  // their copy of ours and the tmpfs over /tmp
    if (m > 0) {
        CHECK(stat_mount_id((unsigned)theirs, other[m - 1]) == (long long)other[m - 1]);
        CHECK(stat_mount_id(0, other[m - 1]) == -ENOENT);
        for (long i = 0; i < n; i++) CHECK(own[i] != other[m - 1]);
    }
    say(done[1]);
    CHECK(waitpid(p, nullptr, 0) == p);
    // A descriptor that is not open, and ones that name no mount namespace.
    CHECK(list_mounts(1000, other, 256) == -EBADF);
    CHECK(stat_mount_id(1000, own[0]) == -EBADF);
    static const char* const not_mount_ns[] = {"/proc/self/ns/user", "/proc/self/ns/uts", "/proc/self/status"};
    for (const char* f : not_mount_ns) {
        int fd = open(f, O_RDONLY);
        CHECK(fd >= 0);
        CHECK(list_mounts((unsigned)fd, other, 256) == -EINVAL);
        CHECK(stat_mount_id((unsigned)fd, own[0]) == -EINVAL);
        close(fd);
    }
    // The namespace of a closed descriptor's file went with it.
    close(theirs);
    CHECK(list_mounts((unsigned)theirs, other, 256) == -EBADF);
    close(self);
}
