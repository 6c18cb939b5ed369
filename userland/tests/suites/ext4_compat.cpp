// Volumes of the older formats through the ext4 subsystem: an ext2 volume
// (1 KiB blocks, no journal) on p2 and an ext3 one (4 KiB blocks, with a
// journal) on p3, their files mapped by direct and indirect blocks. The
// guest reads what the host wrote, grows, truncates and punches a file
// through every level of the block map, runs the seeded stream on both,
// and leaves its model at 1 MiB into p1 for the host (e2fsck -fn and
// debugfs, tests/user/ext4_image.py check-compat).
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <dirent.h>

#include "acl_rows.h"
#include "ext4_model.h"

using namespace ext4t;
using namespace ext4m;

namespace {

constexpr unsigned long FIBMAP = 0x20000001;
const char* const kExt2 = "/dev/mmcblk0p2";
const char* const kExt3 = "/dev/mmcblk0p3";
const char* const kMnt2 = "/mnt-ext2";
const char* const kMnt3 = "/mnt-ext3";
const char* const kLazy = "/dev/mmcblk0p4";
const char* const kMnt4 = "/mnt-lazy";

int mount_as(const char* dev, const char* mnt, const char* type, unsigned long flags = 0) {
    wait_for_disk();
    mkdir(mnt, 0755);
    return mount(dev, mnt, type, flags, nullptr);
}

bool mounted_as(const char* mnt, const char* type) {
    static char buf[8192];
    int fd = open("/proc/mounts", O_RDONLY);
    if (fd < 0) return false;
    long n = read(fd, buf, sizeof buf - 1);
    close(fd);
    buf[n > 0 ? n : 0] = 0;
    char want[64];
    snprintf(want, sizeof want, " %s %s ", mnt, type);
    return strstr(buf, want) != nullptr;
}

// The host's block-mapped file reads back with the manifest's checksum.
bool host_file_reads(const char* mnt) {
    const char* pos = nullptr;
    const char* line = next_line(manifest(), &pos, 'F');
    words w;
    if (!line || split(line, &w) < 3) return false;
    char p[128];
    snprintf(p, sizeof p, "%s%s", mnt, w.w[0]);
    unsigned crc;
    long long size;
    return file_crc(p, &crc, &size) && size == (long long)w.num(1) && crc == (unsigned)w.num(2, 16);
}

// The free counts the host compares with dumpe2fs: the last taken count.
void save_statfs(const char* mnt, int vol) {
    sync();
    struct statfs sf;
    if (statfs(mnt, &sf)) return;
    g_len += snprintf(g_text + g_len, sizeof g_text - g_len, "S %d %llu %llu\n", vol, (unsigned long long)sf.f_bfree,
                      (unsigned long long)sf.f_ffree);
}

void save_file_line(int vol, const char* rel, const unsigned char* data, long size) {
    g_len += snprintf(g_text + g_len, sizeof g_text - g_len, "F %d %s %ld %08x 1\n", vol, rel, size,
                      crc32(0, data, size));
}

}  // namespace

UTEST(ext4_compat, an_ext2_volume_mounts_as_ext2) {
    REQUIRE(mount_as(kExt2, kMnt2, "ext2") == 0);
    CHECK(utest_log_contains("EXT4-fs (mmcblk0p2): mounting ext2 file system using the ext4 subsystem"));
    CHECK(mounted_as(kMnt2, "ext2"));
    CHECK(host_file_reads(kMnt2));
    REQUIRE(umount2(kMnt2, 0) == 0);
}

UTEST(ext4_compat, an_ext3_volume_mounts_as_ext3) {
    REQUIRE(mount_as(kExt3, kMnt3, "ext3") == 0);
    CHECK(utest_log_contains("EXT4-fs (mmcblk0p3): mounting ext3 file system using the ext4 subsystem"));
    CHECK(mounted_as(kMnt3, "ext3"));
    CHECK(host_file_reads(kMnt3));
    // Its journal is the block-mapped journal inode.
    int fd = open("/mnt-ext3/synced", O_CREAT | O_WRONLY, 0644);
    CHECK(fd >= 0 && write(fd, "journalled\n", 11) == 11 && __sys_fsync(fd) == 0);
    close(fd);
    struct stat st;
    CHECK(stat("/proc/fs/jbd2/mmcblk0p3-8/info", &st) == 0);
    REQUIRE(umount2(kMnt3, 0) == 0);
    save_file_line(3, "/synced", (const unsigned char*)"journalled\n", 11);
    CHECK(save_text());
}

// With 1 KiB blocks a pointer block holds 256 numbers: blocks 0-11 are
// direct, 12-267 single, 268-65803 double and 65804 on triple indirect.
UTEST(ext4_compat, a_file_through_every_level_of_the_block_map) {
    REQUIRE(mount_as(kExt2, kMnt2, "ext2") == 0);
    static const long blocks[] = {0, 11, 12, 267, 268, 524, 600, 65803, 65804, 65804 + 256 * 256 + 3};
    constexpr int kCount = sizeof blocks / sizeof blocks[0];
    int fd = open("/mnt-ext2/deep", O_CREAT | O_RDWR, 0644);
    REQUIRE(fd >= 0);
    unsigned char buf[1024], got[1024];
    for (int k = 0; k < kCount; k++) {
        memset(buf, 'a' + k, sizeof buf);
        CHECK(pwrite(fd, buf, sizeof buf, blocks[k] * 1024) == 1024);
    }
    CHECK(__sys_fsync(fd) == 0);
    struct stat st;
    CHECK(fstat(fd, &st) == 0 && st.st_size == (blocks[kCount - 1] + 1) * 1024);
    // Ten data blocks and the pointer blocks above them: the single tree
    // (1), double (1 + 3), triple (1 + 2 + 2); 2 sectors each.
    CHECK(st.st_blocks == (10 + 1 + 4 + 5) * 2);
    for (int k = 0; k < kCount; k++) {
        CHECK(pread(fd, got, sizeof got, blocks[k] * 1024) == 1024 && got[0] == 'a' + k && got[1023] == 'a' + k);
        int b = (int)blocks[k];
        CHECK(ioctl(fd, FIBMAP, &b) == 0 && b > 0);
    }
    // Holes read as zeroes and map to nothing.
    int hole = 5000;
    CHECK(pread(fd, got, sizeof got, 5000L * 1024) == 1024 && got[0] == 0 && got[1023] == 0);
    CHECK(ioctl(fd, FIBMAP, &hole) == 0 && hole == 0);
    // Truncated inside the double tree: the triple tree and the double
    // tree's tail go, the shared pointer blocks stay.
    CHECK(ftruncate(fd, 601 * 1024) == 0);
    CHECK(fstat(fd, &st) == 0 && st.st_blocks == (7 + 1 + 3) * 2);
    // A hole punched across the single tree's end and the double tree's
    // start: the blocks inside go.
    CHECK(__sys_fallocate(fd, 0x3, 0, 200 * 1024, 0, 400 * 1024) == 0);
    CHECK(fstat(fd, &st) == 0 && st.st_size == 601 * 1024);
    CHECK(pread(fd, got, sizeof got, 268L * 1024) == 1024 && got[0] == 0);
    CHECK(pread(fd, got, sizeof got, 12L * 1024) == 1024 && got[0] == 'a' + 2);
    // Other fallocate modes need extents.
    CHECK(__sys_fallocate(fd, 0, 0, 0, 0, 4096) == -95);
    close(fd);
    REQUIRE(umount2(kMnt2, 0) == 0);
    // The model: blocks 0, 11, 12 and 600 written, the rest zero.
    static unsigned char model[601 * 1024];
    memset(model, 'a', 1024);
    memset(model + 11 * 1024, 'b', 1024);
    memset(model + 12 * 1024, 'c', 1024);
    memset(model + 600 * 1024, 'g', 1024);
    REQUIRE(mount_as(kExt2, kMnt2, "ext2") == 0);
    unsigned crc;
    long long size;
    CHECK(file_crc("/mnt-ext2/deep", &crc, &size) && size == (long long)sizeof model &&
          crc == crc32(0, model, sizeof model));
    REQUIRE(umount2(kMnt2, 0) == 0);
    save_file_line(2, "/deep", model, sizeof model);
    CHECK(save_text());
}

// A cut inside a tree whose kept part is all holes frees the tree's
// pointer blocks too: (blocks written, new size in KiB, sectors left).
UTEST(ext4_compat, a_cut_frees_pointer_blocks_that_keep_nothing) {
    REQUIRE(mount_as(kExt2, kMnt2, "ext2") == 0);
    static const struct {
        long blocks[2];
        long size_kib;
        unsigned long long sectors;
    } cases[] = {
        {{12, 5000}, 300, (1 + 1) * 2},              // the double tree goes whole
        {{12, 70000}, 65804 + 10, (1 + 1) * 2},      // the triple tree goes whole
        {{5000, 5100}, 5050, (1 + 1 + 1) * 2},       // the shared blocks stay
        {{300, 5000}, 4876 + 1, (1 + 1 + 1) * 2},    // past the last kept pointer
    };
    unsigned char buf[1024];
    memset(buf, 'z', sizeof buf);
    char name[64];
    for (unsigned c = 0; c < sizeof cases / sizeof cases[0]; c++) {
        snprintf(name, sizeof name, "/mnt-ext2/cut%u", c);
        int fd = open(name, O_CREAT | O_TRUNC | O_RDWR, 0644);
        REQUIRE(fd >= 0);
        for (long b : cases[c].blocks) CHECK(pwrite(fd, buf, sizeof buf, b * 1024) == 1024);
        CHECK(ftruncate(fd, cases[c].size_kib * 1024) == 0);
        CHECK(__sys_fsync(fd) == 0);
        struct stat st;
        CHECK(fstat(fd, &st) == 0 && st.st_blocks == cases[c].sectors);
        if (st.st_blocks != cases[c].sectors) printf("# case %u: %lld sectors\n", c, (long long)st.st_blocks);
        close(fd);
        CHECK(unlink(name) == 0);
    }
    REQUIRE(umount2(kMnt2, 0) == 0);
}

// A punched hole frees the pointer blocks whose part outside the hole is
// all holes, on both sides of it, and keeps the rest: (blocks written,
// hole [first, end) in KiB, sectors left). The host's e2fsck -fn judges
// the volume afterwards.
UTEST(ext4_compat, a_punch_frees_pointer_blocks_that_keep_nothing) {
    constexpr int kPunchHole = 0x02 | 0x01;
    REQUIRE(mount_as(kExt2, kMnt2, "ext2") == 0);
    static const struct {
        long blocks[3];
        long first, end;
        unsigned long long sectors;
    } cases[] = {
        {{300, 600, -1}, 290, 599, (1 + 1 + 1) * 2},   // the first single tree of the double tree goes
        {{300, 600, 610}, 300, 605, (1 + 1 + 1) * 2},  // the same, the end's block loses its head
        {{300, 400, -1}, 290, 399, (1 + 1 + 1) * 2},   // both ends in one pointer block
        {{5, 20, 300}, 3, 299, (1 + 1 + 1) * 2},       // direct slots, the single tree whole
        {{12, 200, 270}, 100, 269, (2 + 3) * 2},       // the single tree's tail
        {{20, 21, 22}, 21, 22, (2 + 1) * 2},           // only the slot inside
    };
    unsigned char buf[1024], back[1024];
    char name[64];
    for (unsigned c = 0; c < sizeof cases / sizeof cases[0]; c++) {
        snprintf(name, sizeof name, "/mnt-ext2/punch%u", c);
        int fd = open(name, O_CREAT | O_TRUNC | O_RDWR, 0644);
        REQUIRE(fd >= 0);
        for (long b : cases[c].blocks) {
            memset(buf, (int)(b & 0x7f) + 1, sizeof buf);
            if (b >= 0) CHECK(pwrite(fd, buf, sizeof buf, b * 1024) == 1024);
        }
        CHECK(__sys_fallocate(fd, kPunchHole, 0, cases[c].first * 1024, 0, (cases[c].end - cases[c].first) * 1024) == 0);
        CHECK(__sys_fsync(fd) == 0);
        struct stat st;
        CHECK(fstat(fd, &st) == 0 && st.st_blocks == cases[c].sectors);
        if (st.st_blocks != cases[c].sectors) printf("# case %u: %lld sectors\n", c, (long long)st.st_blocks);
        for (long b : cases[c].blocks) {
            if (b < 0) continue;
            bool inside = b >= cases[c].first && b < cases[c].end;
            memset(buf, inside ? 0 : (int)(b & 0x7f) + 1, sizeof buf);
            CHECK(pread(fd, back, sizeof back, b * 1024) == 1024 && !memcmp(back, buf, sizeof buf));
        }
        close(fd);
        CHECK(unlink(name) == 0);
    }
    REQUIRE(umount2(kMnt2, 0) == 0);
}

// A directory of 600 long names on 1 KiB blocks outgrows the direct slots.
UTEST(ext4_compat, a_large_directory_on_the_block_map) {
    REQUIRE(mount_as(kExt2, kMnt2, "ext2") == 0);
    REQUIRE(mkdir("/mnt-ext2/many", 0755) == 0);
    char p[96];
    int failed = 0;
    for (int k = 0; k < 600; k++) {
        snprintf(p, sizeof p, "/mnt-ext2/many/a-rather-long-file-name-number-%05d", k);
        int fd = open(p, O_CREAT | O_EXCL | O_WRONLY, 0644);
        failed += fd < 0;
        if (fd >= 0) close(fd);
    }
    CHECK(failed == 0);
    struct stat st;
    CHECK(stat("/mnt-ext2/many", &st) == 0 && st.st_size > 12 * 1024);
    for (int k = 0; k < 600; k += 97) {
        snprintf(p, sizeof p, "/mnt-ext2/many/a-rather-long-file-name-number-%05d", k);
        CHECK(stat(p, &st) == 0);
    }
    REQUIRE(umount2(kMnt2, 0) == 0);
    g_len += snprintf(g_text + g_len, sizeof g_text - g_len, "H 2 /many 600\n");
    CHECK(save_text());
}

UTEST(ext4_compat, a_seeded_stream_on_ext2) { stream_on(kExt2, kMnt2, "ext2", 2, 1331, 300, true); }

UTEST(ext4_compat, a_seeded_stream_on_ext3) { stream_on(kExt3, kMnt3, "ext3", 3, 2718, 300, true); }

using acl_rows::access_as;

// Access and default ACLs stored as attributes of the ext3 volume: checked
// for other users, inherited by new files and directories, read back after
// a remount (the host lists them with debugfs and runs e2fsck).
UTEST(ext4_compat, access_and_default_acls) {
    REQUIRE(mount_as(kExt3, kMnt3, "ext3") == 0);
    REQUIRE(mkdir("/mnt-ext3/acl", 0755) == 0);
    REQUIRE(utest_write_file("/mnt-ext3/acl/file", "secret") == 0);
    REQUIRE(chmod("/mnt-ext3/acl/file", 0600) == 0);
    acl_value access;
    access.add(USER_OBJ, 6).add(USER, 4, 1000).add(GROUP_OBJ, 0).add(MASK, 4).add(OTHER, 0);
    unsigned char got[128];
    REQUIRE(__sys_setxattr("/mnt-ext3/acl/file", "system.posix_acl_access", access.b, access.size(), 0) == 0);
    struct stat st;
    CHECK(stat("/mnt-ext3/acl/file", &st) == 0 && (st.st_mode & 0777) == 0640);
    CHECK(access_as(1000, "/mnt-ext3/acl/file") == 1);  // the named user reads; the mask takes writing away
    CHECK(access_as(1001, "/mnt-ext3/acl/file") == 0);
    // A default ACL on the directory shapes what is made in it.
    acl_value def;
    def.add(USER_OBJ, 7).add(USER, 7, 1000).add(GROUP_OBJ, 5).add(MASK, 7).add(OTHER, 0);
    REQUIRE(__sys_setxattr("/mnt-ext3/acl", "system.posix_acl_default", def.b, def.size(), 0) == 0);
    CHECK(__sys_setxattr("/mnt-ext3/acl/file", "system.posix_acl_default", def.b, def.size(), 0) == -EACCES);
    int fd = open("/mnt-ext3/acl/new", O_CREAT | O_WRONLY, 0666);
    CHECK(fd >= 0);
    close(fd);
    CHECK(stat("/mnt-ext3/acl/new", &st) == 0 && (st.st_mode & 0777) == 0660);
    CHECK(access_as(1000, "/mnt-ext3/acl/new") == 3);
    CHECK(access_as(1001, "/mnt-ext3/acl/new") == 0);
    REQUIRE(mkdir("/mnt-ext3/acl/sub", 0777) == 0);
    CHECK(__sys_getxattr("/mnt-ext3/acl/sub", "system.posix_acl_default", got, sizeof got) == def.size() &&
          !memcmp(got, def.b, def.size()));
    REQUIRE(umount2(kMnt3, 0) == 0);
    // From the volume again: the same entries, the same checks.
    REQUIRE(mount_as(kExt3, kMnt3, "ext3") == 0);
    CHECK(__sys_getxattr("/mnt-ext3/acl/file", "system.posix_acl_access", got, sizeof got) == access.size() &&
          !memcmp(got, access.b, access.size()));
    acl_value inherited;
    inherited.add(USER_OBJ, 6).add(USER, 7, 1000).add(GROUP_OBJ, 5).add(MASK, 6).add(OTHER, 0);
    CHECK(__sys_getxattr("/mnt-ext3/acl/new", "system.posix_acl_access", got, sizeof got) == inherited.size() &&
          !memcmp(got, inherited.b, inherited.size()));
    CHECK(access_as(1000, "/mnt-ext3/acl/file") == 1 && access_as(1000, "/mnt-ext3/acl/new") == 3);
    char names[128];
    CHECK(__sys_listxattr("/mnt-ext3/acl/sub", names, sizeof names) == 49 &&
          !strcmp(names, "system.posix_acl_default") + !strcmp(names, "system.posix_acl_access") == 1);
    // Removed, the mode bits decide again.
    CHECK(__sys_removexattr("/mnt-ext3/acl/file", "system.posix_acl_access") == 0);
    CHECK(access_as(1000, "/mnt-ext3/acl/file") == 0);
    REQUIRE(umount2(kMnt3, 0) == 0);
    g_len += snprintf(g_text + g_len, sizeof g_text - g_len,
                      "C 3 /acl/new system.posix_acl_access\nC 3 /acl/sub system.posix_acl_default\n");
    CHECK(save_text());
}

namespace {

constexpr unsigned long FS_IOC_GETFLAGS = 0x40046601, FS_IOC_SETFLAGS = 0x80046602;
constexpr unsigned long GETVERSION = 0x40046603, SETVERSION = 0x80046604, GETSTATE = 0x80046629;
constexpr unsigned long MIGRATE = 0x20006609, CHECKPOINT = 0x8004662B, CLEAR_ES_CACHE = 0x20006628;
constexpr unsigned long GETFSUUID = 0x4008662C, SETFSUUID = 0x8008662C;
constexpr unsigned long GET_TUNE_SB = 0x40E8662D, SET_TUNE_SB = 0x80E8662E;
constexpr unsigned long GETFSLABEL = 0x41009431, SETFSLABEL = 0x81009432, SHUTDOWN = 0x4004587D;

// The result of an ioctl as the kernel gave it: 0 or -errno.
long ioc(int fd, unsigned long cmd, void* arg) { return ioctl(fd, cmd, arg) == 0 ? 0 : -errno; }

struct tune_sb {
    unsigned set_flags, checkinterval;
    unsigned short errors_behavior, mnt_count, max_mnt_count, raid_stride;
    unsigned long long last_check_time, reserved_blocks, blocks_count;
    unsigned default_mnt_opts, reserved_uid, reserved_gid, raid_stripe_width;
    unsigned short encoding, encoding_flags;
    unsigned char def_hash_alg, pad[3];
    unsigned features[3], set_masks[3], clear_masks[3];
    char mount_opts[64];
    unsigned char reserved[68];
};
static_assert(sizeof(tune_sb) == 232);

}  // namespace

// Flags, generation and state of an inode on the ext3 volume.
UTEST(ext4_compat, inode_flags_generation_and_state) {
    REQUIRE(mount_as(kExt3, kMnt3, "ext3") == 0);
    REQUIRE(utest_write_file("/mnt-ext3/flagged", "flags\n") == 0);
    int fd = open("/mnt-ext3/flagged", O_RDONLY);
    REQUIRE(fd >= 0);
    unsigned flags = 0;
    CHECK(ioc(fd, FS_IOC_GETFLAGS, &flags) == 0 && !(flags & 0x80000));  // block-mapped
    unsigned v = flags | 0x10;                                           // immutable
    CHECK(ioc(fd, FS_IOC_SETFLAGS, &v) == 0);
    CHECK(open("/mnt-ext3/flagged", O_WRONLY) == -1 && errno == EPERM);
    v = flags | 0x10 | 0x80;  // another flag while immutable
    CHECK(ioc(fd, FS_IOC_SETFLAGS, &v) == -EPERM);
    v = flags | 0x80000000u;  // not a flag users see
    CHECK(ioc(fd, FS_IOC_SETFLAGS, &v) == -EOPNOTSUPP);
    v = flags | 0x80;  // no longer immutable, no access times
    CHECK(ioc(fd, FS_IOC_SETFLAGS, &v) == 0);
    CHECK(ioc(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & 0x90) == 0x80);
    unsigned gen = 0x1234567;
    CHECK(ioc(fd, SETVERSION, &gen) == 0);
    gen = 0;
    CHECK(ioc(fd, GETVERSION, &gen) == 0 && gen == 0x1234567);
    unsigned state = 0xFFFF;
    CHECK(ioc(fd, GETSTATE, &state) == 0 && state < 16);
    CHECK(ioc(fd, CLEAR_ES_CACHE, nullptr) == 0);
    CHECK(ioc(fd, 0x400C6613, nullptr) == -EOPNOTSUPP);
    CHECK(ioc(fd, 0x20006699, nullptr) == -ENOTTY);
    close(fd);
    REQUIRE(umount2(kMnt3, 0) == 0);
    g_len += snprintf(g_text + g_len, sizeof g_text - g_len, "G 3 /flagged 19088743 0x80\n");
    save_file_line(3, "/flagged", (const unsigned char*)"flags\n", 6);
    CHECK(save_text());
}

// Label, UUID, tuning and journal checkpoint through the super block.
UTEST(ext4_compat, label_uuid_tuning_and_checkpoint) {
    REQUIRE(mount_as(kExt3, kMnt3, "ext3") == 0);
    int fd = open("/mnt-ext3", O_RDONLY);
    REQUIRE(fd >= 0);
    char label[17] = "orvex-compat";
    CHECK(ioc(fd, SETFSLABEL, label) == 0);
    memset(label, 'x', sizeof label);
    CHECK(ioc(fd, SETFSLABEL, label) == -EINVAL);  // no terminating zero
    memset(label, 0, sizeof label);
    CHECK(ioc(fd, GETFSLABEL, label) == 0 && !strcmp(label, "orvex-compat"));
    struct {
        unsigned len, flags;
        unsigned char uuid[16];
    } u = {0, 0, {}};
    CHECK(ioc(fd, GETFSUUID, &u) == 0 && u.len == 16);
    CHECK(ioc(fd, GETFSUUID, &u) == 0 && u.uuid[0] == 0x6f && u.uuid[15] == 0x02);
    u.len = 8;
    CHECK(ioc(fd, GETFSUUID, &u) == -EINVAL);
    u.len = 16;
    u.uuid[15] = 0x33;
    CHECK(ioc(fd, SETFSUUID, &u) == 0);
    static tune_sb t;
    CHECK(ioc(fd, GET_TUNE_SB, &t) == 0 && t.set_flags == 0x3FFFF);
    CHECK(t.blocks_count == 8192);  // 32 MiB of 4 KiB blocks
    t.set_flags = 0x2;  // the mount count only: the mount options stay
    t.mnt_count = 7;
    char kept_opts[64];
    memcpy(kept_opts, t.mount_opts, sizeof kept_opts);
    strcpy(t.mount_opts, "not-asked-for");
    CHECK(ioc(fd, SET_TUNE_SB, &t) == 0);
    CHECK(ioc(fd, GET_TUNE_SB, &t) == 0 && t.mnt_count == 7 && !memcmp(t.mount_opts, kept_opts, sizeof kept_opts));
    t.set_flags = 0x1000;  // the mount options alone, and back
    strcpy(t.mount_opts, "nodelalloc");
    CHECK(ioc(fd, SET_TUNE_SB, &t) == 0);
    CHECK(ioc(fd, GET_TUNE_SB, &t) == 0 && !strcmp(t.mount_opts, "nodelalloc"));
    t.set_flags = 0x1000;  // a read answers every flag
    memcpy(t.mount_opts, kept_opts, sizeof kept_opts);
    CHECK(ioc(fd, SET_TUNE_SB, &t) == 0);
    t.set_flags = 0x1;
    t.errors_behavior = 4;
    CHECK(ioc(fd, SET_TUNE_SB, &t) == -EINVAL);
    unsigned cp = 3;
    CHECK(ioc(fd, CHECKPOINT, &cp) == -EINVAL);
    cp = 4;  // a dry run
    CHECK(ioc(fd, CHECKPOINT, &cp) == 0);
    cp = 0;
    CHECK(ioc(fd, CHECKPOINT, &cp) == 0);
    unsigned mode = 3;
    CHECK(ioc(fd, SHUTDOWN, &mode) == -EINVAL);
    close(fd);
    save_statfs(kMnt3, 3);
    REQUIRE(umount2(kMnt3, 0) == 0);
    // Without a journal there is nothing to checkpoint; the ext2 volume's
    // label reaches its backup super blocks too.
    REQUIRE(mount_as(kExt2, kMnt2, "ext2") == 0);
    fd = open("/mnt-ext2", O_RDONLY);
    CHECK(ioc(fd, CHECKPOINT, &cp) == -ENODEV);
    char label2[17] = "orvex-ext2";
    CHECK(ioc(fd, SETFSLABEL, label2) == 0);
    close(fd);
    REQUIRE(umount2(kMnt2, 0) == 0);
    g_len += snprintf(g_text + g_len, sizeof g_text - g_len,
                      "N 3 orvex-compat 6f727665-7800-4000-8000-000000000033 7\nN 2 orvex-ext2\n");
    CHECK(save_text());
}

// Last on the ext2 volume: the extent feature is turned on through the
// tuning command and the block-mapped files migrate to extents.
UTEST(ext4_compat, block_mapped_files_migrate_to_extents) {
    REQUIRE(mount_as(kExt2, kMnt2, "ext2") == 0);
    int fd = open("/mnt-ext2/mapped.bin", O_RDONLY);
    REQUIRE(fd >= 0);
    CHECK(ioc(fd, MIGRATE, nullptr) == -EINVAL);  // the volume has no extents
    static tune_sb t;
    CHECK(ioc(fd, GET_TUNE_SB, &t) == 0);
    t.set_flags = 0x4000;
    memset(t.set_masks, 0, sizeof t.set_masks);
    t.set_masks[1] = 0x40;  // extents
    CHECK(ioc(fd, SET_TUNE_SB, &t) == 0);
    close(fd);
    REQUIRE(umount2(kMnt2, 0) == 0);
    // Now an ext4 volume, no longer an ext2 one.
    CHECK(mount_as(kExt2, kMnt2, "ext2") != 0);
    REQUIRE(mount_as(kExt2, kMnt2, "ext4") == 0);
    static const char* const migrated[] = {"/mnt-ext2/mapped.bin", "/mnt-ext2/deep"};
    for (const char* p : migrated) {
        unsigned before, after;
        long long size, size2;
        CHECK(file_crc(p, &before, &size));
        fd = open(p, O_RDONLY);
        CHECK(fd >= 0 && ioc(fd, MIGRATE, nullptr) == 0);
        unsigned flags = 0;
        CHECK(ioc(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & 0x80000));
        CHECK(ioc(fd, MIGRATE, nullptr) == -EINVAL);  // already extents
        close(fd);
        CHECK(file_crc(p, &after, &size2) && after == before && size2 == size);
    }
    // Back to the block map: a file of one extent within the 12 direct
    // blocks converts, one block more is refused.
    static const struct {
        const char* path;
        int blocks, result;
    } back[] = {{"/mnt-ext2/back12", 12, 0}, {"/mnt-ext2/back13", 13, -EOPNOTSUPP}};
    static unsigned char data[13 << 10];
    for (unsigned k = 0; k < sizeof data; k++) data[k] = (unsigned char)(k * 5 + 3);
    for (const auto& b : back) {
        fd = open(b.path, O_CREAT | O_RDWR | O_TRUNC, 0644);
        REQUIRE(fd >= 0);
        CHECK(write(fd, data, b.blocks << 10) == b.blocks << 10 && __sys_fsync(fd) == 0);
        unsigned flags = 0;
        CHECK(ioc(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & 0x80000));
        flags &= ~0x80000u;
        CHECK(ioc(fd, FS_IOC_SETFLAGS, &flags) == b.result);
        CHECK(ioc(fd, FS_IOC_GETFLAGS, &flags) == 0 && !(flags & 0x80000) == !b.result);
        close(fd);
        g_len += snprintf(g_text + g_len, sizeof g_text - g_len, "F 2 %s %d %08x 1\n", b.path + 9, b.blocks << 10,
                          crc32(0, data, b.blocks << 10));
    }
    REQUIRE(umount2(kMnt2, 0) == 0);
    REQUIRE(mount_as(kExt2, kMnt2, "ext4") == 0);
    CHECK(host_file_reads(kMnt2));
    unsigned crc;
    long long size;
    CHECK(file_crc("/mnt-ext2/back12", &crc, &size) && size == 12 << 10 && crc == crc32(0, data, 12 << 10));
    save_statfs(kMnt2, 2);
    REQUIRE(umount2(kMnt2, 0) == 0);
    g_len += snprintf(g_text + g_len, sizeof g_text - g_len, "E 2 /mapped.bin\nE 2 /deep\n");
    CHECK(save_text());
}

namespace {

// Whether a process of that command name runs.
bool thread_runs(const char* name) {
    DIR* d = opendir("/proc");
    if (!d) return false;
    bool found = false;
    while (struct dirent* e = readdir(d)) {
        if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
        char p[64], comm[32];
        snprintf(p, sizeof p, "/proc/%s/comm", e->d_name);
        if (utest_read_file(p, comm, sizeof comm) > 0 && !strncmp(comm, name, strlen(name)) && comm[strlen(name)] == '\n')
            found = true;
    }
    closedir(d);
    return found;
}

const char* sys4(const char* attr) {
    static char p[96];
    snprintf(p, sizeof p, "/sys/fs/ext4/mmcblk0p4/%s", attr);
    return p;
}

bool reads(const char* path, const char* want) {
    char buf[256];
    return utest_read_file(path, buf, sizeof buf) >= 0 && !strcmp(buf, want);
}

}  // namespace

namespace {

// Inodes per group of the ext2 volume, from its super block (offset 40).
unsigned inodes_per_group(const char* dev) {
    unsigned char sb[1024];
    int fd = open(dev, O_RDONLY);
    if (fd < 0) return 0;
    long n = pread(fd, sb, sizeof sb, 1024);
    close(fd);
    return n == 1024 ? (unsigned)(sb[40] | sb[41] << 8 | sb[42] << 16 | (unsigned)sb[43] << 24) : 0;
}

unsigned long ino_of(const char* path) {
    struct stat st;
    return stat(path, &st) == 0 ? (unsigned long)st.st_ino : 0;
}

}  // namespace

// Inode placement on the ext2 volume (four groups, no flex groups, no
// journal): a top-level directory made again in the same state lands in
// the same group, and directories kept spread over the groups;
// without a journal an inode freed a moment ago is not handed out again
// while the group has another free one.
UTEST(ext4_compat, inode_placement) {
    // The migration case before turned the extent feature on.
    REQUIRE(mount_as(kExt2, kMnt2, "ext4") == 0);
    unsigned ipg = inodes_per_group(kExt2);
    REQUIRE(ipg > 0);
    static const char* const names[] = {"orlov-a", "orlov-b", "orlov-c", "orlov-d", "orlov-e", "orlov-f"};
    unsigned seen = 0;
    for (const char* name : names) {
        char p[64];
        snprintf(p, sizeof p, "%s/%s", kMnt2, name);
        long group = -1;
        bool same = true;
        for (int round = 0; round < 3; round++) {
            if (round) REQUIRE(rmdir(p) == 0);
            REQUIRE(mkdir(p, 0755) == 0);
            long g = (long)((ino_of(p) - 1) / ipg);
            same &= group < 0 || g == group;
            group = g;
        }
        CHECK(same);
        seen |= 1u << group;
    }
    // Each one kept makes its group less attractive to the next.
    CHECK(__builtin_popcount(seen) >= 2);
    for (const char* name : names) {
        char p[64];
        snprintf(p, sizeof p, "%s/%s", kMnt2, name);
        CHECK(rmdir(p) == 0);
    }
    char dir[64], a[80], b[80], c[80];
    snprintf(dir, sizeof dir, "%s/reuse", kMnt2);
    REQUIRE(mkdir(dir, 0755) == 0);
    snprintf(a, sizeof a, "%s/a", dir);
    snprintf(b, sizeof b, "%s/b", dir);
    snprintf(c, sizeof c, "%s/c", dir);
    REQUIRE(utest_write_file(a, "a") >= 0 && utest_write_file(b, "b") >= 0);
    unsigned long ia = ino_of(a);
    CHECK((ia - 1) / ipg == (ino_of(dir) - 1) / ipg);  // a file stays in its directory's group
    REQUIRE(unlink(a) == 0);
    usleep(1100000);  // deleted before now, by whole seconds
    REQUIRE(utest_write_file(c, "c") >= 0);
    unsigned long ic = ino_of(c);
    CHECK(ic != ia && ic != 0);
    CHECK(unlink(b) == 0 && unlink(c) == 0 && rmdir(dir) == 0);
    REQUIRE(umount2(kMnt2, 0) == 0);
}

// A volume whose inode tables mke2fs did not zero: "ext4lazyinit" zeroes
// them (the host's dumpe2fs then finds every group zeroed) and ends.
// Its attributes and /proc files meanwhile.
UTEST(ext4_compat, lazy_inode_tables_and_the_volume_files) {
    alarm(30);  // the thread starts after a random delay of up to 5 s
    REQUIRE(mount_as(kLazy, kMnt4, "ext4") == 0);
    CHECK(thread_runs("ext4lazyinit"));
    CHECK(reads("/sys/fs/ext4/features/lazy_itable_init", "supported\n"));
    CHECK(reads(sys4("max_writeback_mb_bump"), "128\n"));
    static const struct {
        const char* value;
        long result;
    } readahead[] = {{"0", 1}, {"4096", 4}, {"3", -EINVAL}, {"2147483648", -EINVAL}};
    for (auto& c : readahead) CHECK(utest_write_once(sys4("inode_readahead_blks"), c.value) == c.result);
    CHECK(reads(sys4("inode_readahead_blks"), "4096\n"));
    // Reserved clusters: below the cluster count (24576 blocks of 1 KiB).
    char old[32];
    CHECK(utest_read_file(sys4("reserved_clusters"), old, sizeof old) > 0);
    CHECK(utest_write_once(sys4("reserved_clusters"), "100") == 3);
    CHECK(reads(sys4("reserved_clusters"), "100\n"));
    CHECK(utest_write_once(sys4("reserved_clusters"), "24576") == -EINVAL);
    CHECK(utest_write_once(sys4("reserved_clusters"), "30000") == -EINVAL);
    CHECK(utest_write_once(sys4("reserved_clusters"), "24575") == 5);
    CHECK(utest_write_once(sys4("reserved_clusters"), old) == (long)strlen(old));
    CHECK(reads(sys4("journal_task"), "<none>\n") == false);
    // trigger_fs_error: only for the administrator, even on an open file.
    int fd = open(sys4("trigger_fs_error"), O_WRONLY);
    CHECK(fd >= 0);
    pid_t pid = fork();
    if (pid == 0) _exit(__sys_setuid(1000) == 0 && write(fd, "0\n", 2) == -1 && errno == EPERM ? 0 : 1);
    int status = -1;
    waitpid(pid, &status, 0);
    CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    close(fd);
    static char buf[8192];
    CHECK(utest_read_file("/proc/fs/ext4/mmcblk0p4/options", buf, sizeof buf) > 0 && !strncmp(buf, "rw\n", 3) &&
          strstr(buf, "\nerrors=continue\n") && strstr(buf, "\nuser_xattr\n"));
    CHECK(utest_read_file("/proc/fs/ext4/mmcblk0p4/mb_groups", buf, sizeof buf) > 0 &&
          !strncmp(buf, "#group: free  frags first [ 2^0", 31) && strstr(buf, "\n#0    : ") && strstr(buf, "\n#2    : ") &&
          !strstr(buf, "\n#3"));
    CHECK(utest_read_file("/proc/fs/ext4/mmcblk0p4/mb_stats", buf, sizeof buf) > 0 &&
          !strcmp(buf, "mballoc:\n\tmb stats collection turned off.\n"
                       "\tTo enable, please write \"1\" to sysfs file mb_stats.\n"));
    // The thread zeroes the three groups and ends.
    bool ended = false;
    for (long long end = utest_now_ms() + 20000; !ended && utest_now_ms() < end;) {
        usleep(100000);
        ended = !thread_runs("ext4lazyinit");
    }
    CHECK(ended);
    REQUIRE(umount2(kMnt4, 0) == 0);
    struct stat st;
    CHECK(stat("/sys/fs/ext4/mmcblk0p4", &st) == -1 && errno == ENOENT);
    g_len += snprintf(g_text + g_len, sizeof g_text - g_len, "Z 4\n");
    CHECK(save_text());
}

namespace {

// The MMP block's sequence, read through the block device: the block
// number from the super block (offset 0x168), 1 KiB blocks.
unsigned mmp_sequence() {
    int fd = open(kLazy, O_RDONLY);
    if (fd < 0) return 0;
    unsigned char sb[1024], mmp[1024];
    unsigned long long block = 0;
    unsigned seq = 0, magic = 0;
    if (pread(fd, sb, sizeof sb, 1024) == 1024) {
        for (int k = 7; k >= 0; k--) block = block << 8 | sb[0x168 + k];
        if (pread(fd, mmp, sizeof mmp, (long long)block * 1024) == 1024) {
            for (int k = 3; k >= 0; k--) magic = magic << 8 | mmp[k], seq = seq << 8 | mmp[4 + k];
        }
    }
    close(fd);
    return magic == 0x004D4D50 ? seq : 0;
}

}  // namespace

// Multi-mount protection: one "kmmpd-<device>" thread while mounted, a
// sequence that moves with each update (every 5 s), the clean sequence
// after unmount (the host's debugfs dump_mmp agrees).
UTEST(ext4_compat, multi_mount_protection) {
    alarm(20);  // one update interval is 5 s
    CHECK(mmp_sequence() == 0xFF4D4D50u);
    REQUIRE(mount_as(kLazy, kMnt4, "ext4") == 0);
    CHECK(thread_runs("kmmpd-mmcblk0p4"));
    unsigned first = mmp_sequence();
    CHECK(first != 0xFF4D4D50u && first <= 0xE24D4D4Fu);
    unsigned later = first;
    for (long long end = utest_now_ms() + 8000; later == first && utest_now_ms() < end;) {
        usleep(200000);
        later = mmp_sequence();
    }
    CHECK(later != first && later <= 0xE24D4D4Fu);
    REQUIRE(umount2(kMnt4, 0) == 0);
    CHECK(!thread_runs("kmmpd-mmcblk0p4"));
    CHECK(mmp_sequence() == 0xFF4D4D50u);
    g_len += snprintf(g_text + g_len, sizeof g_text - g_len, "M 4\n");
    CHECK(save_text());
}


// The space map of the lazy volume, eight records at a time, each query
// continuing after the last record of the one before; counting alone
// gives the same number. The host compares the free stretches with
// dumpe2fs.
UTEST(ext4_compat, the_space_map_in_pieces) {
    REQUIRE(mount_as(kLazy, kMnt4, "ext4") == 0);
    sync();
    int fd = open(kMnt4, O_RDONLY);
    REQUIRE(fd >= 0);
    static fsmap_head h;
    memset(&h, 0, sizeof h);
    h.keys[1].device = 0xFFFFFFFFu;
    h.keys[1].physical = h.keys[1].owner = h.keys[1].offset = ~0ull;
    h.keys[1].flags = 0xFFFFFFFFu;
    CHECK(ioc(fd, GETFSMAP, &h) == 0 && h.entries > 5);  // counting only
    unsigned counted = h.entries;
    unsigned total = 0;
    unsigned long long next = 1024;  // the first data block of 1 KiB blocks
    bool ordered = true, last = false;
    for (int round = 0; round < 64 && !last; round++) {
        h.count = 8;
        CHECK(ioc(fd, GETFSMAP, &h) == 0);
        for (unsigned k = 0; k < h.entries; k++) {
            fsmap_rec& r = h.recs[k];
            ordered &= r.physical == next && r.length > 0 && r.offset == 0;
            next = r.physical + r.length;
            g_len += snprintf(g_text + g_len, sizeof g_text - g_len, "R 4 %llu %llu %llx\n", r.physical / 1024,
                              r.length / 1024, r.owner);
            last = r.flags & 0x20;
        }
        total += h.entries;
        if (!h.entries) break;
        h.keys[0] = h.recs[h.entries - 1];
    }
    CHECK(ordered && last && total == counted);
    CHECK(next == 24576ull * 1024);
    h.iflags = 1;
    CHECK(ioc(fd, GETFSMAP, &h) == -EINVAL);
    close(fd);
    REQUIRE(umount2(kMnt4, 0) == 0);
    CHECK(save_text());
}
