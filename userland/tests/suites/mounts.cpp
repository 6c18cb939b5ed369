// Mounts as a program sees them: mounting tmpfs, the mount table, busy
// and missing targets, unmounting.
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include "acl_value.h"
#include "userns_child.h"
#include "utest.h"

namespace {
bool in_mount_table(const char* target) {
    static char table[8192];
    if (utest_read_file("/proc/mounts", table, sizeof(table)) < 0) return false;
    char want[160];
    snprintf(want, sizeof(want), " %s ", target);
    return strstr(table, want) != nullptr;
}

// The first six fields of a mountinfo line; the count read.
int sscanf_fields(const char* line, int* id, int* parent, unsigned* major, unsigned* minor, char* root, char* point) {
    char* p;
    *id = (int)strtol(line, &p, 10);
    if (*p != ' ') return 0;
    *parent = (int)strtol(p, &p, 10);
    if (*p != ' ') return 1;
    *major = (unsigned)strtoul(p, &p, 10);
    if (*p != ':') return 2;
    *minor = (unsigned)strtoul(p + 1, &p, 10);
    if (*p != ' ') return 3;
    int k = 0;
    for (p++; *p && *p != ' ' && k < 63; p++) root[k++] = *p;
    root[k] = 0;
    if (*p != ' ') return 4;
    k = 0;
    for (p++; *p && *p != ' ' && k < 127; p++) point[k++] = *p;
    point[k] = 0;
    return *p == ' ' ? 6 : 5;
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

UTEST(mounts, bind_and_move) {
    const char* dir = mount_point();
    char src[64], moved[64], f[96];
    snprintf(src, sizeof(src), "%s/src", utest_scratch_dir());
    snprintf(moved, sizeof(moved), "%s.moved", dir);
    mkdir(src, 0755);
    mkdir(moved, 0755);
    snprintf(f, sizeof(f), "%s/seen", src);
    utest_write_file(f, "through the bind");
    SKIP_IF_ABSENT(mount(src, dir, nullptr, MS_BIND, nullptr));
    char buf[32];
    snprintf(f, sizeof(f), "%s/seen", dir);
    CHECK(utest_read_file(f, buf, sizeof(buf)) > 0 && !strcmp(buf, "through the bind"));
    CHECK(mount(dir, moved, nullptr, MS_MOVE, nullptr) == 0);
    CHECK(!in_mount_table(dir) && in_mount_table(moved));
    snprintf(f, sizeof(f), "%s/seen", moved);
    CHECK(access(f, F_OK) == 0);
    CHECK(umount2(moved, 0) == 0);
    CHECK(access(f, F_OK) == -1);  // the directory under it is empty
    rmdir(moved);
    rmdir(dir);
}

UTEST(mounts, mountinfo_lines) {
    static char info[8192];
    long n = utest_read_file("/proc/self/mountinfo", info, sizeof(info));
    if (n < 0 && errno == ENOENT) utest_skip("no /proc/self/mountinfo");
    REQUIRE(n > 0);
    // "id parent major:minor root mount-point options ... - type source super-options"
    bool proc_seen = false;
    for (char* line = info; *line;) {
        char* end = strchr(line, '\n');
        if (!end) break;
        *end = 0;
        int id, parent;
        unsigned major, minor;
        char root[64], point[128];
        CHECK(sscanf_fields(line, &id, &parent, &major, &minor, root, point) == 6);
        CHECK(strstr(line, " - ") != nullptr);
        proc_seen |= !strcmp(point, "/proc") && strstr(line, " - proc ");
        line = end + 1;
    }
    CHECK(proc_seen);
}

// Every in-memory and pseudo type mounts at its options, shows in the
// table with its type, and unmounts.
UTEST(mounts, each_memory_and_pseudo_type) {
    static const struct {
        const char* type;
        const char* options;
    } types[] = {
        {"tmpfs", "size=64k,mode=0700"}, {"ramfs", "mode=0700"},  {"proc", "hidepid=2"},
        {"sysfs", nullptr},              {"devtmpfs", nullptr},   {"devpts", "mode=0620,ptmxmode=0666"},
    };
    const char* dir = mount_point();
    static char table[8192];
    for (const auto& t : types) {
        int r = mount("none", dir, t.type, MS_NOSUID, t.options);
        if (r) printf("# mount of %s: errno %d\n", t.type, errno);
        CHECK(r == 0);
        if (r) continue;
        char want[160];
        snprintf(want, sizeof(want), " %s %s rw,nosuid", dir, t.type);
        CHECK(utest_read_file("/proc/mounts", table, sizeof(table)) > 0 && strstr(table, want));
        CHECK(umount2(dir, 0) == 0);
        CHECK(!in_mount_table(dir));
    }
    CHECK_ERR(mount("none", dir, "tmpfs", 0, "size=bogus"), EINVAL);
    rmdir(dir);
}

namespace {
constexpr unsigned long kMsNoDirAtime = 2048, kMsNoSymFollow = 256;
// The flags word of statfs, or -1.
long statfs_flags_of(const char* dir) {
    struct statfs sf;
    return statfs(dir, &sf) ? -1 : (long)sf.f_flags;
}
}  // namespace

UTEST(mounts, statfs_reports_access_time_and_symlink_flags) {
    const char* dir = mount_point();
    SKIP_IF_ABSENT(mount("none", dir, "tmpfs", 0, nullptr));
    CHECK(statfs_flags_of(dir) == 0x1020);  // valid, relatime (the default)
    CHECK(umount2(dir, 0) == 0);
    REQUIRE(mount("none", dir, "tmpfs", kMsNoDirAtime | kMsNoSymFollow, nullptr) == 0);
    CHECK(statfs_flags_of(dir) == (0x20 | 0x800 | 0x1000 | 0x2000));
    CHECK(umount2(dir, 0) == 0);
    rmdir(dir);
    CHECK(statfs_flags_of("/proc") == 0x102e);  // nosuid, nodev, noexec as /init mounts it
}

// A proc mount never updates a directory's access time: a listing a
// second after the directory was made leaves it as it was.
UTEST(mounts, proc_directories_keep_their_access_time) {
    DIR* d = opendir("/proc/self");
    REQUIRE(d);
    struct stat before, after;
    REQUIRE(stat("/proc/self", &before) == 0);  // the inode the open listing holds
    usleep(1100000);
    int entries = 0;
    while (readdir(d)) entries++;
    CHECK(entries > 2);
    REQUIRE(stat("/proc/self", &after) == 0);
    CHECK(after.st_atim.tv_sec == before.st_atim.tv_sec && after.st_atim.tv_nsec == before.st_atim.tv_nsec);
    closedir(d);
}

extern "C" long __sys_ustat(...);
extern "C" long __sys_statfs64(...);

UTEST(mounts, ustat_of_a_mounted_device) {
    const char* dir = mount_point();
    SKIP_IF_ABSENT(mount("none", dir, "tmpfs", 0, "size=64k,nr_inodes=50"));
    struct stat st;
    REQUIRE(stat(dir, &st) == 0);
    unsigned rec[6] = {1, 2, 3, 4, 5, 0x5a5a5a5a};
    CHECK(__sys_ustat((unsigned)st.st_dev, rec) == 0);
    struct statfs sf;
    CHECK(statfs(dir, &sf) == 0 && rec[0] == (unsigned)sf.f_bfree && rec[1] == (unsigned)sf.f_ffree);
    CHECK(rec[0] == 16 && rec[2] == 0 && rec[3] == 0 && rec[4] == 0);  // names never filled
    CHECK(rec[5] == 0x5a5a5a5a);                                       // 20 bytes, no more
    CHECK(umount2(dir, 0) == 0);
    CHECK(__sys_ustat((unsigned)st.st_dev, rec) == -EINVAL);  // nothing mounted from it now
    rmdir(dir);
    CHECK(__sys_statfs64("/", 84, rec) == -EINVAL);
}

extern "C" long __sys_openat2(...);

UTEST(mounts, resolve_no_xdev_stops_at_a_mount) {
    const char* dir = mount_point();
    char cov[96], hidden[112];
    snprintf(cov, sizeof(cov), "%s/cov", dir);
    snprintf(hidden, sizeof(hidden), "%s/hidden", cov);
    REQUIRE(mkdir(cov, 0755) == 0);
    REQUIRE(utest_write_file(hidden, "under the mount") == 0);
    SKIP_IF_ABSENT(mount("none", cov, "tmpfs", 0, nullptr));
    int d = open(dir, O_RDONLY | O_DIRECTORY);
    REQUIRE(d >= 0);
    unsigned long long no_xdev[3] = {O_RDONLY, 0, 0x1};
    CHECK(__sys_openat2(d, "cov/hidden", no_xdev, 24) == -EXDEV);
    CHECK(__sys_openat2(d, "cov", no_xdev, 24) == -EXDEV);
    unsigned long long plain[3] = {O_RDONLY, 0, 0};
    CHECK(__sys_openat2(d, "cov/hidden", plain, 24) == -ENOENT);  // the mount covers it
    long fd = __sys_openat2(d, "cov", plain, 24);
    CHECK(fd >= 0);
    if (fd >= 0) close((int)fd);
    close(d);
    CHECK(umount2(cov, 0) == 0);
    unlink(hidden);
    rmdir(cov);
    rmdir(dir);
}

// The internal block-device file system is registered from start-up on.
UTEST(mounts, bdev_is_a_registered_type) {
    static char text[2048];
    REQUIRE(utest_read_file("/proc/filesystems", text, sizeof(text)) > 0);
    CHECK(strstr(text, "nodev\tbdev\n") != nullptr);
    CHECK_ERR(mount("none", mount_point(), "bdev", 0, nullptr), EINVAL);  // internal: never mounted by users
    rmdir(mount_point());
}

// The other internal types are there before their first object, so the
// list does not change when a pipe, a socket or an event file is made.
UTEST(mounts, internal_types_registered_before_first_use) {
    static char before[2048], after[2048];
    REQUIRE(utest_read_file("/proc/filesystems", before, sizeof(before)) > 0);
    const char* types[] = {"nodev\tpipefs\n", "nodev\tanon_inodefs\n", "nodev\tsockfs\n"};
    for (const char* t : types) CHECK(strstr(before, t) != nullptr);
    int p[2];
    REQUIRE(pipe(p) == 0);
    REQUIRE(utest_read_file("/proc/filesystems", after, sizeof(after)) > 0);
    CHECK(strcmp(before, after) == 0);
    close(p[0]);
    close(p[1]);
}

extern "C" long __sys_unshare(...);
extern "C" long __sys_open_tree(...);
extern "C" long __sys_mount_setattr(...);
extern "C" long __sys_move_mount(...);

namespace {
// A user namespace mapping 0-999 to 1000-1999, held by a waiting child;
// the case is skipped (its tmpfs at dir unmounted) when none can be made.
struct mapping_namespace {
    pid_t child = -1;
    int release = -1;
    int fd = -1;
};
void mapping_namespace_release(mapping_namespace* ns) {
    if (ns->fd >= 0) close(ns->fd);
    if (ns->release >= 0) close(ns->release);
    if (ns->child > 0) waitpid(ns->child, nullptr, 0);
}
void mapping_namespace_or_skip(mapping_namespace* ns, const char* dir) {
    ns->fd = userns_fd_of_child(&ns->child, &ns->release, "0 1000 1000\n");
    if (ns->fd >= 0) return;
    mapping_namespace_release(ns);
    umount2(dir, 0);
    rmdir(dir);
    utest_skip("no user namespace with a map");
}
}  // namespace

// An id-mapped copy of a tmpfs mount shows kernel ids through the user
// namespace's map: uid 5 as 1005; the refusals of the attribute call.
UTEST(mounts, id_mapped_mount_through_mount_setattr) {
    const char* dir = mount_point();
    SKIP_IF_ABSENT(mount("none", dir, "tmpfs", 0, nullptr));
    char f[96];
    snprintf(f, sizeof(f), "%s/owned", dir);
    REQUIRE(utest_write_file(f, "x") == 0);
    REQUIRE(chown(f, 5, 6) == 0);
    mapping_namespace ns;
    mapping_namespace_or_skip(&ns, dir);
    int ufd = ns.fd;
    long tree = __sys_open_tree(AT_FDCWD, dir, 0x1 | 0x80000);  // a detached copy
    REQUIRE(tree >= 0);
    unsigned long long attr[4] = {0x100000, 0, 0, (unsigned long long)ufd};
    CHECK(__sys_mount_setattr((int)tree, "", 0x1000, attr, 32) == 0);
    struct stat st;
    CHECK(fstatat((int)tree, "owned", &st, 0) == 0 && st.st_uid == 1005 && st.st_gid == 1006);
    CHECK(__sys_mount_setattr((int)tree, "", 0x1000, attr, 32) == -EPERM);  // already mapped
    unsigned long long clear[4] = {0, 0x100000, 0, 0};
    CHECK(__sys_mount_setattr((int)tree, "", 0x1000, clear, 32) == -EINVAL);  // clearing is open_tree_attr's
    // Refused: the mount in the caller's own namespace, the initial user
    // namespace, a descriptor that is no namespace file, a closed one.
    CHECK(__sys_mount_setattr(AT_FDCWD, dir, 0, attr, 32) == -EINVAL);
    int own = open("/proc/self/ns/user", O_RDONLY);
    attr[3] = (unsigned long long)own;
    CHECK(own < 0 || __sys_mount_setattr((int)tree, "", 0x1000, attr, 32) == -EPERM);
    if (own >= 0) close(own);
    int plain = open(f, O_RDONLY);
    attr[3] = (unsigned long long)plain;
    CHECK(__sys_mount_setattr((int)tree, "", 0x1000, attr, 32) == -EINVAL);
    close(plain);
    attr[3] = 999;
    CHECK(__sys_mount_setattr((int)tree, "", 0x1000, attr, 32) == -EBADF);
    CHECK(stat(f, &st) == 0 && st.st_uid == 5);  // the original mount is unchanged
    close((int)tree);
    mapping_namespace_release(&ns);
    CHECK(umount2(dir, 0) == 0);
    rmdir(dir);
}

extern "C" long __sys_fchownat(...);
extern "C" long __sys_setuid(...);
extern "C" long __sys_setgid(...);

// Access, new owners and ownership changes go through an id-mapped mount's
// map: kernel uid 5 is 1005 there, so user 1005 owns what uid 5 owns, what it
// creates belongs to uid 5 underneath, and root's chown to 1007 stores 7.
UTEST(mounts, id_mapped_mount_decides_access_and_owners) {
    const char* dir = mount_point();
    SKIP_IF_ABSENT(mount("none", dir, "tmpfs", 0, nullptr));
    char f[96], sub[96], made[96];
    snprintf(f, sizeof(f), "%s/owned", dir);
    snprintf(sub, sizeof(sub), "%s/d", dir);
    snprintf(made, sizeof(made), "%s/d/made", dir);
    REQUIRE(utest_write_file(f, "x") == 0);
    REQUIRE(chown(f, 5, 6) == 0 && chmod(f, 0600) == 0);
    REQUIRE(mkdir(sub, 0700) == 0 && chown(sub, 5, 6) == 0);
    mapping_namespace ns;
    mapping_namespace_or_skip(&ns, dir);
    int ufd = ns.fd;
    long tree = __sys_open_tree(AT_FDCWD, dir, 0x1 | 0x80000);
    REQUIRE(tree >= 0);
    unsigned long long attr[4] = {0x100000, 0, 0, (unsigned long long)ufd};
    REQUIRE(__sys_mount_setattr((int)tree, "", 0x1000, attr, 32) == 0);
    // Root's own ids do not map into the mount: it may not create there.
    CHECK_ERR(openat((int)tree, "rootmade", O_CREAT | O_WRONLY, 0600), EOVERFLOW);
    pid_t pid = fork();
    if (pid == 0) {
        if (__sys_setgid(1006) || __sys_setuid(1005)) _exit(100);
        int bad = 0;
        int fd = openat((int)tree, "owned", O_RDONLY);
        if (fd < 0) bad |= 1;  // the owner bits are 1005's through the map
        else close(fd);
        if (open(f, O_RDONLY) != -1 || errno != EACCES) bad |= 2;  // not through the plain mount
        fd = openat((int)tree, "d/made", O_CREAT | O_WRONLY, 0640);
        if (fd < 0) bad |= 4;
        else close(fd);
        if (open(made, O_CREAT | O_WRONLY, 0640) != -1 || errno != EACCES) bad |= 8;
        if (__sys_fchownat((int)tree, "owned", 1005, 1006, 0) != 0) bad |= 16;  // no change: allowed
        _exit(bad);
    }
    int status = -1;
    REQUIRE(waitpid(pid, &status, 0) == pid);
    if (status) printf("# child status %#x\n", status);
    CHECK(status == 0);
    struct stat st;
    CHECK(stat(made, &st) == 0 && st.st_uid == 5 && st.st_gid == 6);
    CHECK(fstatat((int)tree, "d/made", &st, 0) == 0 && st.st_uid == 1005 && st.st_gid == 1006);
    CHECK(__sys_fchownat((int)tree, "owned", 1007, 1008, 0) == 0);
    CHECK(stat(f, &st) == 0 && st.st_uid == 7 && st.st_gid == 8);
    CHECK(__sys_fchownat((int)tree, "owned", 3000, -1, 0) == -EOVERFLOW);  // no id below the map
    CHECK(stat(f, &st) == 0 && st.st_uid == 7);
    close((int)tree);
    mapping_namespace_release(&ns);
    CHECK(umount2(dir, 0) == 0);
    rmdir(dir);
}

extern "C" long __sys_setgroups(...);
extern "C" long __sys_process_control(...);

namespace {
// Who makes a set-group-id program in a set-group-id directory through an
// id-mapped mount whose map shows the directory's group 6 as 1006.
struct sgid_maker {
    const char* name;
    unsigned gid;       // the maker's group (kernel id)
    bool extra_group6;  // also a member of group 6, as the plain mount shows it
    bool in_user_ns;    // as root of its own namespace, 0 being 1005 and its group
    bool keeps;         // whether the new file keeps its set-group-id bit
};

const sgid_maker kSgidMakers[] = {
    {"mapped-member", 1006, false, false, true},
    {"unmapped-member", 1007, true, false, false},
    {"mapped-member-in-ns", 1006, false, true, true},
    {"unmapped-member-in-ns", 1007, true, true, false},
};

bool write_self_map(const char* name, const char* text) {
    char path[64];
    snprintf(path, sizeof(path), "/proc/self/%s", name);
    return utest_write_once(path, text) == (long)strlen(text);
}

int make_sgid_program(int tree, const sgid_maker& m) {
    unsigned groups[1] = {6};
    if (__sys_setgroups(m.extra_group6 ? 1 : 0, groups) || __sys_setgid(m.gid) || __sys_setuid(1005)) return 100;
    // Dumpable again (the change of ids cleared it), so that its maps are its own to write.
    if (m.in_user_ns && __sys_process_control(4 /* PR_SET_DUMPABLE */, 1, 0, 0, 0)) return 103;
    if (m.in_user_ns) {
        char gid_map[32];
        snprintf(gid_map, sizeof(gid_map), "0 %u 1\n", m.gid);
        if (__sys_unshare(0x10000000) || !write_self_map("uid_map", "0 1005 1\n") ||
            !write_self_map("setgroups", "deny") || !write_self_map("gid_map", gid_map))
            return 101;
    }
    char name[64];
    snprintf(name, sizeof(name), "g/%s", m.name);
    int fd = openat(tree, name, O_CREAT | O_WRONLY | O_EXCL, 02755);
    if (fd < 0) return 102;
    close(fd);
    return 0;
}
}  // namespace

// A set-group-id directory seen through an id-mapped mount: a program made
// there keeps its set-group-id bit for a member of the directory's group
// as the mount shows it (1006), and loses it for a member of the group
// underneath (6) that the mount does not show, inside a user namespace as
// outside one.
UTEST(mounts, id_mapped_mount_strips_set_group_id_by_the_mapped_group) {
    const char* dir = mount_point();
    SKIP_IF_ABSENT(mount("none", dir, "tmpfs", 0, nullptr));
    char g[96];
    snprintf(g, sizeof(g), "%s/g", dir);
    REQUIRE(mkdir(g, 0777) == 0 && chown(g, 5, 6) == 0 && chmod(g, 02777) == 0);
    mapping_namespace ns;
    mapping_namespace_or_skip(&ns, dir);
    long tree = __sys_open_tree(AT_FDCWD, dir, 0x1 | 0x80000);
    REQUIRE(tree >= 0);
    unsigned long long attr[4] = {0x100000, 0, 0, (unsigned long long)ns.fd};
    REQUIRE(__sys_mount_setattr((int)tree, "", 0x1000, attr, 32) == 0);
    for (const sgid_maker& m : kSgidMakers) {
        pid_t pid = fork();
        if (pid == 0) _exit(make_sgid_program((int)tree, m));
        int status = -1;
        REQUIRE(waitpid(pid, &status, 0) == pid);
        if (status) printf("# %s: status %#x\n", m.name, status);
        CHECK(status == 0);
        char made[128];
        snprintf(made, sizeof(made), "%s/%s", g, m.name);
        struct stat st;
        CHECK(stat(made, &st) == 0 && st.st_gid == 6 && st.st_uid == 5);
        if (((st.st_mode & 02000) != 0) != m.keeps) printf("# %s: mode %o\n", m.name, st.st_mode);
        CHECK(((st.st_mode & 02000) != 0) == m.keeps);
    }
    close((int)tree);
    mapping_namespace_release(&ns);
    CHECK(umount2(dir, 0) == 0);
    rmdir(dir);
}

extern "C" long __sys_fsetxattr(...);
extern "C" long __sys_fgetxattr(...);
extern "C" long __sys_getxattr(...);
extern "C" long __sys_ioctl(...);

namespace {
// The id of the second entry (the named user of the ACLs below).
unsigned acl_named_id(const unsigned char* v) { return v[16] | v[17] << 8 | v[18] << 16 | (unsigned)v[19] << 24; }
}  // namespace

// Through an id-mapped mount, ACL entries name the mount's ids (stored
// below the map), and the attribute and flag calls judge the caller as
// the mount shows the owner.
UTEST(mounts, id_mapped_mount_maps_acl_entries_and_attribute_rights) {
    const char* dir = mount_point();
    SKIP_IF_ABSENT(mount("none", dir, "tmpfs", 0, nullptr));
    char f[96];
    snprintf(f, sizeof(f), "%s/owned", dir);
    REQUIRE(utest_write_file(f, "x") == 0);
    REQUIRE(chown(f, 5, 6) == 0 && chmod(f, 0600) == 0);
    mapping_namespace ns;
    mapping_namespace_or_skip(&ns, dir);
    long tree = __sys_open_tree(AT_FDCWD, dir, 0x1 | 0x80000);
    REQUIRE(tree >= 0);
    unsigned long long attr[4] = {0x100000, 0, 0, (unsigned long long)ns.fd};
    REQUIRE(__sys_mount_setattr((int)tree, "", 0x1000, attr, 32) == 0);
    int mapped = openat((int)tree, "owned", O_RDONLY);
    int plain = open(f, O_RDONLY);
    REQUIRE(mapped >= 0 && plain >= 0);

    acl_value v;
    v.add(USER_OBJ, 6).add(USER, 4, 1009).add(GROUP_OBJ, 0).add(MASK, 4).add(OTHER, 0);
    CHECK(__sys_fsetxattr(mapped, "system.posix_acl_access", v.b, v.size(), 0) == 0);
    unsigned char got[128];
    CHECK(__sys_getxattr(f, "system.posix_acl_access", got, sizeof(got)) == v.size() && acl_named_id(got) == 9);
    CHECK(__sys_fgetxattr(mapped, "system.posix_acl_access", got, sizeof(got)) == v.size() &&
          acl_named_id(got) == 1009);
    acl_value unmapped;
    unmapped.add(USER_OBJ, 6).add(USER, 4, 3000).add(GROUP_OBJ, 0).add(MASK, 4).add(OTHER, 0);
    CHECK(__sys_fsetxattr(mapped, "system.posix_acl_access", unmapped.b, unmapped.size(), 0) == -EINVAL);

    pid_t pid = fork();
    if (pid == 0) {
        int bad = 0;
        if (__sys_setgid(1009) || __sys_setuid(1009)) _exit(100);
        int fd = openat((int)tree, "owned", O_RDONLY);  // the named entry, as the mount shows it
        if (fd < 0) bad |= 1;
        else close(fd);
        if (open(f, O_RDONLY) != -1 || errno != EACCES) bad |= 2;
        _exit(bad);
    }
    int status = -1;
    REQUIRE(waitpid(pid, &status, 0) == pid);
    if (status) printf("# reader status %#x\n", status);
    CHECK(status == 0);

    pid = fork();
    if (pid == 0) {
        int bad = 0;
        if (__sys_setgid(1006) || __sys_setuid(1005)) _exit(100);
        if (__sys_fsetxattr(mapped, "user.note", "a", 1, 0) != 0) bad |= 1;  // the owner through the map
        if (__sys_fsetxattr(plain, "user.note", "b", 1, 0) != -EACCES) bad |= 2;
        unsigned flags = 0;
        if (__sys_ioctl(mapped, 0x80046602, &flags) != 0) bad |= 4;
        if (__sys_ioctl(plain, 0x80046602, &flags) != -EPERM) bad |= 8;
        _exit(bad);
    }
    status = -1;
    REQUIRE(waitpid(pid, &status, 0) == pid);
    if (status) printf("# owner status %#x\n", status);
    CHECK(status == 0);
    char note[4] = {};
    CHECK(__sys_getxattr(f, "user.note", note, sizeof(note)) == 1 && note[0] == 'a');
    close(mapped);
    close(plain);
    close((int)tree);
    mapping_namespace_release(&ns);
    CHECK(umount2(dir, 0) == 0);
    rmdir(dir);
}
