// Attribute values in inodes of their own (volumes made with -O ea_inode:
// p2 with 1 KiB blocks, p3 with 4 KiB blocks): values too large for the
// inode and its attribute block go to attribute inodes, equal values share
// one, the last reference frees it; values the host's debugfs stored read
// back. statfs's free inodes count the attribute inodes. The host judges
// the volumes afterwards (e2fsck -fn for the reference counts and charges,
// debugfs ea_get for the values: tests/user/ext4_image.py check-eainode).
#include "acl_rows.h"
#include "ext4_model.h"

using namespace ext4t;
using namespace ext4m;

namespace {

struct volume {
    const char* dev;
    const char* mnt;
    int vol;
    long host_len;  // the value debugfs stored on /host-ea
    long block_len;  // a value that stays in the attribute block
};

const volume kVolumes[] = {
    {"/dev/mmcblk0p2", "/mnt-ea1", 2, 1024, 600},
    {"/dev/mmcblk0p3", "/mnt-ea4", 3, 4096, 3000},
};

unsigned char g_value[65536], g_other[65536], g_back[65536];

void fill(unsigned char* p, long n, unsigned seed) {
    for (long k = 0; k < n; k++) p[k] = (unsigned char)((k * 13 + 5 + seed * (k >> 8)) & 0xFF);
}

long free_inodes(const char* mnt) {
    struct statfs sf;
    return statfs(mnt, &sf) == 0 ? (long)sf.f_ffree : -1;
}

char g_path[96];
const char* at(const volume& v, const char* name) {
    snprintf(g_path, sizeof g_path, "%s/%s", v.mnt, name);
    return g_path;
}

void make_file(const volume& v, const char* name) {
    int fd = open(at(v, name), O_CREAT | O_WRONLY, 0644);
    CHECK(fd >= 0);
    close(fd);
}

// The model line of a value the host reads back with ea_get.
void note_value(const volume& v, const char* name, const char* attr, const unsigned char* p, long n) {
    g_len += snprintf(g_text + g_len, sizeof g_text - g_len, "V %d /%s %s %ld %08x\n", v.vol, name, attr, n,
                      crc32(0, p, n));
}

void mount_volume(const volume& v) {
    wait_for_disk();
    mkdir(v.mnt, 0755);
    REQUIRE(mount(v.dev, v.mnt, "ext4", 0, nullptr) == 0);
}

}  // namespace

// The host's values (in attribute inodes debugfs made) read back whole;
// a short buffer gives -ERANGE and no buffer the size.
UTEST(ext4_eainode, values_the_host_stored_read_back) {
    for (const volume& v : kVolumes) {
        mount_volume(v);
        fill(g_value, v.host_len, 0);
        CHECK(__sys_getxattr(at(v, "host-ea"), "user.big", nullptr, 0) == v.host_len);
        CHECK(__sys_getxattr(at(v, "host-ea"), "user.big", g_back, v.host_len - 1) == -ERANGE);
        memset(g_back, 0, sizeof g_back);
        CHECK(__sys_getxattr(at(v, "host-ea"), "user.big", g_back, sizeof g_back) == v.host_len);
        CHECK(!memcmp(g_back, g_value, v.host_len));
        char names[64];
        CHECK(__sys_listxattr(at(v, "host-ea"), names, sizeof names) == 9 && !strcmp(names, "user.big"));
        REQUIRE(umount2(v.mnt, 0) == 0);
    }
}

// Where a value goes, by size: a block value takes no inode; larger ones
// one attribute inode each, up to the largest value an attribute can have.
UTEST(ext4_eainode, large_values_go_to_inodes_of_their_own) {
    for (const volume& v : kVolumes) {
        mount_volume(v);
        struct {
            const char* file;
            long len;
            long inodes;  // attribute inodes the value takes
        } cases[] = {
            {"in-block", v.block_len, 0},
            {"just-over", 4041, 1},
            {"large", 20000, 1},
            {"largest", 65536, 1},
        };
        for (auto& c : cases) {
            make_file(v, c.file);
            fill(g_value, c.len, (unsigned)c.len);
            long before = free_inodes(v.mnt);
            CHECK(__sys_setxattr(at(v, c.file), "user.v", g_value, c.len, 0) == 0);
            CHECK(free_inodes(v.mnt) == before - c.inodes);
            memset(g_back, 0, sizeof g_back);
            CHECK(__sys_getxattr(at(v, c.file), "user.v", g_back, sizeof g_back) == c.len);
            CHECK(!memcmp(g_back, g_value, c.len));
            note_value(v, c.file, "user.v", g_value, c.len);
        }
        REQUIRE(umount2(v.mnt, 0) == 0);
        // Read back after a remount (nothing cached).
        mount_volume(v);
        for (auto& c : cases) {
            fill(g_value, c.len, (unsigned)c.len);
            CHECK(__sys_getxattr(at(v, c.file), "user.v", g_back, sizeof g_back) == c.len);
            CHECK(!memcmp(g_back, g_value, c.len));
        }
        REQUIRE(umount2(v.mnt, 0) == 0);
    }
    CHECK(save_text());
}

// Equal values share one attribute inode; it goes with its last reference
// (a replaced value, a removed attribute, a deleted file).
UTEST(ext4_eainode, equal_values_share_an_inode_until_the_last_reference) {
    for (const volume& v : kVolumes) {
        mount_volume(v);
        const long len = 9000;
        fill(g_value, len, 7);
        fill(g_other, len, 8);
        const char* files[] = {"share-a", "share-b", "share-c"};
        for (const char* f : files) make_file(v, f);
        long base = free_inodes(v.mnt);
        CHECK(__sys_setxattr(at(v, "share-a"), "user.s", g_value, len, 0) == 0);
        CHECK(free_inodes(v.mnt) == base - 1);
        CHECK(__sys_setxattr(at(v, "share-b"), "user.s", g_value, len, 0) == 0);
        CHECK(__sys_setxattr(at(v, "share-c"), "user.s", g_value, len, 0) == 0);
        CHECK(free_inodes(v.mnt) == base - 1);
        // c gets another value: a second inode; then a small one: it goes.
        CHECK(__sys_setxattr(at(v, "share-c"), "user.s", g_other, len, 0) == 0);
        CHECK(free_inodes(v.mnt) == base - 2);
        CHECK(__sys_setxattr(at(v, "share-c"), "user.s", "small", 5, 0) == 0);
        CHECK(free_inodes(v.mnt) == base - 1);
        // b's attribute removed, a deleted: the shared inode goes last.
        CHECK(__sys_removexattr(at(v, "share-b"), "user.s") == 0);
        CHECK(__sys_getxattr(at(v, "share-b"), "user.s", g_back, sizeof g_back) == -ENODATA);
        CHECK(free_inodes(v.mnt) == base - 1);
        CHECK(unlink(at(v, "share-a")) == 0);
        CHECK(free_inodes(v.mnt) == base + 1);
        // A value set twice on one file, and one that replaces itself.
        CHECK(__sys_setxattr(at(v, "share-b"), "user.t1", g_other, len, 0) == 0);
        CHECK(__sys_setxattr(at(v, "share-b"), "user.t2", g_other, len, 0) == 0);
        CHECK(free_inodes(v.mnt) == base);
        CHECK(__sys_setxattr(at(v, "share-b"), "user.t2", g_other, len, 0) == 0);
        CHECK(free_inodes(v.mnt) == base);
        CHECK(__sys_getxattr(at(v, "share-b"), "user.t1", g_back, sizeof g_back) == len);
        CHECK(!memcmp(g_back, g_other, len));
        char names[64];
        CHECK(__sys_listxattr(at(v, "share-b"), names, sizeof names) == 16);
        REQUIRE(umount2(v.mnt, 0) == 0);
        note_value(v, "share-b", "user.t1", g_other, len);
        note_value(v, "share-b", "user.t2", g_other, len);
        note_value(v, "share-c", "user.s", (const unsigned char*)"small", 5);
    }
    CHECK(save_text());
}

// An attribute inode whose value hash does not match its value (p4, a copy
// of p3 the host changed) is not believed: the read fails with -EUCLEAN
// and the volume's error names the failed validation.
UTEST(ext4_eainode, a_value_that_fails_its_hash_is_refused) {
    wait_for_disk();
    mkdir("/mnt-ea-bad", 0755);
    REQUIRE(mount("/dev/mmcblk0p4", "/mnt-ea-bad", "ext4", MS_RDONLY, nullptr) == 0);
    CHECK(__sys_getxattr("/mnt-ea-bad/host-ea", "user.big", nullptr, 0) == 4096);
    CHECK(__sys_getxattr("/mnt-ea-bad/host-ea", "user.big", g_back, sizeof g_back) == -EUCLEAN);
    CHECK(utest_log_contains("EXT4-fs error (device mmcblk0p4)"));
    CHECK(utest_log_contains(": comm ext4_eainode: EA inode hash validation failed"));
    REQUIRE(umount2("/mnt-ea-bad", 0) == 0);
}

// ACLs on volumes whose large values go to attribute inodes: each set
// starts its handle with the credits of an attribute of its size there.
UTEST(ext4_eainode, acls_are_set_inherited_and_removed) {
    for (const volume& v : kVolumes) {
        mount_volume(v);
        acl_rows::run(v.mnt);
        REQUIRE(umount2(v.mnt, 0) == 0);
    }
}
