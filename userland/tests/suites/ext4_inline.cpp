// A volume made by the host with inline data (p2): small files, small
// directories and a long symbolic link live inside their inodes. The guest
// reads them as the manifest says, then changes some (each moves to a block
// of its own first) and leaves the rest alone; the host's e2fsck -fn and
// debugfs judge the result (tests/user/ext4_image.py check-inline).
#include <dirent.h>

#include "ext4_model.h"

using namespace ext4t;
using namespace ext4m;

namespace {

const char* const kDev = "/dev/mmcblk0p2";
const char* const kDir = "/mnt-inline";

int mount_inline() {
    wait_for_disk();
    mkdir(kDir, 0755);
    return mount(kDev, kDir, "ext4", 0, nullptr);
}

// The names of a directory (without "." and ".."), sorted, joined by ' '.
int names_of(const char* path, char* out, int cap) {
    DIR* d = opendir(path);
    if (!d) return -1;
    char names[64][64];
    int n = 0;
    bool dots[2] = {false, false};
    while (struct dirent* e = readdir(d)) {
        if (!strcmp(e->d_name, ".")) dots[0] = true;
        else if (!strcmp(e->d_name, "..")) dots[1] = true;
        else if (n < 64) snprintf(names[n++], 64, "%s", e->d_name);
    }
    closedir(d);
    if (!dots[0] || !dots[1]) return -1;
    for (int a = 1; a < n; a++)
        for (int b = a; b > 0 && strcmp(names[b], names[b - 1]) < 0; b--) {
            char t[64];
            memcpy(t, names[b], 64);
            memcpy(names[b], names[b - 1], 64);
            memcpy(names[b - 1], t, 64);
        }
    int len = 0;
    out[0] = 0;
    for (int k = 0; k < n; k++) len += snprintf(out + len, cap - len, "%s%s", k ? " " : "", names[k]);
    return n;
}

void note(const char* fmt, const char* a, long b = 0, unsigned c = 0) {
    g_len += snprintf(g_text + g_len, sizeof g_text - g_len, fmt, a, b, c);
}

}  // namespace

UTEST(ext4_inline, inline_files_directories_and_links_read_back) {
    REQUIRE(mount_inline() == 0);
    const char* pos = nullptr;
    int files = 0;
    while (const char* line = next_line(manifest(), &pos, 'F')) {
        words w;
        REQUIRE(split(line, &w) == 3);
        char p[128];
        snprintf(p, sizeof p, "%s%s", kDir, w.w[0]);
        unsigned crc;
        long long size;
        CHECK(file_crc(p, &crc, &size) && size == (long long)w.num(1) && crc == (unsigned)w.num(2, 16));
        files++;
    }
    CHECK(files == 9);
    char buf[1024];
    CHECK(names_of("/mnt-inline/few", buf, sizeof buf) == 3 && !strcmp(buf, "a bb ccc"));
    CHECK(names_of("/mnt-inline/empty", buf, sizeof buf) == 0);
    CHECK(names_of("/mnt-inline/many", buf, sizeof buf) == 40);
    struct stat st;
    CHECK(stat("/mnt-inline/few/bb", &st) == 0 && st.st_size == 3);
    CHECK(stat("/mnt-inline/few/none", &st) == -1 && errno == ENOENT);
    CHECK(stat("/mnt-inline/few/..", &st) == 0 && S_ISDIR(st.st_mode));
    pos = nullptr;
    const char* l = next_line(manifest(), &pos, 'L');
    words w;
    REQUIRE(l && split(l, &w) == 2);
    long n = readlink("/mnt-inline/longlink", buf, sizeof buf);
    CHECK(n == (long)strlen(w.w[1]) && !memcmp(buf, w.w[1], n));
    CHECK(rmdir("/mnt-inline/few") == -1 && errno == ENOTEMPTY);
    REQUIRE(umount2(kDir, 0) == 0);
}

// Changes move the contents into a block first: appends, truncation, a
// name added to or removed from an inline directory, a rename, an
// attribute. What was not changed stays inline.
UTEST(ext4_inline, changes_move_the_contents_to_a_block) {
    REQUIRE(mount_inline() == 0);
    static unsigned char want[4096];
    for (int k = 0; k < 100; k++) want[k] = (unsigned char)(k * 7 + 100);
    int fd = open("/mnt-inline/f100", O_WRONLY | O_APPEND);
    REQUIRE(fd >= 0);
    memset(want + 100, 'z', 3000);
    CHECK(write(fd, want + 100, 3000) == 3000);
    close(fd);
    unsigned crc;
    long long size;
    CHECK(file_crc("/mnt-inline/f100", &crc, &size) && size == 3100 && crc == crc32(0, want, 3100));
    CHECK(truncate("/mnt-inline/f61", 10) == 0);
    static unsigned char t10[10];
    for (int k = 0; k < 10; k++) t10[k] = (unsigned char)(k * 7 + 61);
    CHECK(file_crc("/mnt-inline/f61", &crc, &size) && size == 10 && crc == crc32(0, t10, 10));
    CHECK(__sys_setxattr("/mnt-inline/f59", "user.k", "v", 1, 0) == 0);
    // The directory of three names takes more and loses one.
    CHECK(utest_write_file("/mnt-inline/few/dddd", "dddd\n") == 0);
    CHECK(mkdir("/mnt-inline/few/sub", 0755) == 0);
    CHECK(unlink("/mnt-inline/few/a") == 0);
    CHECK(rename("/mnt-inline/few/bb", "/mnt-inline/few/bb2") == 0);
    char buf[256];
    CHECK(names_of("/mnt-inline/few", buf, sizeof buf) == 4 && !strcmp(buf, "bb2 ccc dddd sub"));
    // An empty inline directory can go.
    CHECK(rmdir("/mnt-inline/empty") == 0);
    REQUIRE(umount2(kDir, 0) == 0);
    REQUIRE(mount_inline() == 0);
    CHECK(names_of("/mnt-inline/few", buf, sizeof buf) == 4 && !strcmp(buf, "bb2 ccc dddd sub"));
    CHECK(file_crc("/mnt-inline/f100", &crc, &size) && size == 3100 && crc == crc32(0, want, 3100));
    REQUIRE(umount2(kDir, 0) == 0);
    note("F 2 %s %ld %08x 1\n", "/f100", 3100, crc32(0, want, 3100));
    note("E 2 %s\n", "/f100");
    note("F 2 %s %ld %08x 1\n", "/f61", 10, crc32(0, t10, 10));
    note("X 2 %s user.k v\n", "/f59");
    static unsigned char f59[59];
    for (int k = 0; k < 59; k++) f59[k] = (unsigned char)(k * 7 + 59);
    note("F 2 %s %ld %08x 1\n", "/f59", 59, crc32(0, f59, 59));
    note("F 2 %s %ld %08x 1\n", "/few/dddd", 5, crc32(0, (const unsigned char*)"dddd\n", 5));
    note("F 2 %s %ld %08x 1\n", "/few/bb2", 3, crc32(0, (const unsigned char*)"bb\n", 3));
    note("D 2 %s\n", "/few/sub");
    note("E 2 %s\n", "/few");
    note("I 2 %s\n", "/f128");
    note("I 2 %s\n", "/longlink");
    note("I 2 %s\n", "/f1");
    CHECK(save_text());
}


// New small files keep their bytes in the inode: up to the block array's
// 60 bytes, in one write or several; a file that grows past them, or is
// written larger at once, gets a block.
UTEST(ext4_inline, new_small_files_stay_inline) {
    REQUIRE(mount_inline() == 0);
    static unsigned char data[128];
    for (int k = 0; k < 128; k++) data[k] = (unsigned char)('a' + k % 26);
    struct sizes {
        const char* name;
        int first, second;  // bytes of the first and the second write
        bool inline_after;
    } cases[] = {
        {"/n1", 1, 0, true},   {"/n30", 30, 0, true},   {"/n60", 60, 0, true}, {"/n2x20", 20, 20, true},
        {"/n61", 61, 0, false}, {"/ngrow", 50, 30, false},
    };
    for (const sizes& c : cases) {
        char p[64];
        snprintf(p, sizeof p, "%s%s", kDir, c.name);
        int fd = open(p, O_WRONLY | O_CREAT | O_TRUNC, 0644);
        REQUIRE(fd >= 0);
        CHECK(write(fd, data, c.first) == c.first);
        if (c.second) CHECK(write(fd, data + c.first, c.second) == c.second);
        CHECK(__sys_fsync(fd) == 0);
        close(fd);
        unsigned crc;
        long long size;
        CHECK(file_crc(p, &crc, &size) && size == c.first + c.second && crc == crc32(0, data, c.first + c.second));
    }
    REQUIRE(umount2(kDir, 0) == 0);
    REQUIRE(mount_inline() == 0);
    for (const sizes& c : cases) {
        char p[64];
        snprintf(p, sizeof p, "%s%s", kDir, c.name);
        unsigned crc;
        long long size;
        int n = c.first + c.second;
        CHECK(file_crc(p, &crc, &size) && size == n && crc == crc32(0, data, n));
        note("F 2 %s %ld %08x 1\n", c.name, n, crc32(0, data, n));
        note(c.inline_after ? "I 2 %s\n" : "E 2 %s\n", c.name);
    }
    REQUIRE(umount2(kDir, 0) == 0);
    CHECK(save_text());
}

// New directories start inline and take names while the block array has
// room; the one that fills up becomes a block directory.
UTEST(ext4_inline, new_small_directories_stay_inline_until_full) {
    REQUIRE(mount_inline() == 0);
    CHECK(mkdir("/mnt-inline/small", 0755) == 0);
    CHECK(utest_write_file("/mnt-inline/small/a", "a\n") == 0);
    CHECK(utest_write_file("/mnt-inline/small/b", "b\n") == 0);
    CHECK(mkdir("/mnt-inline/small/sub", 0755) == 0);
    CHECK(mkdir("/mnt-inline/full", 0755) == 0);
    for (int k = 0; k < 6; k++) {
        char p[64];
        snprintf(p, sizeof p, "/mnt-inline/full/name%d", k);
        CHECK(utest_write_file(p, "x\n") == 0);
    }
    char buf[256];
    for (int round = 0; round < 2; round++) {
        CHECK(names_of("/mnt-inline/small", buf, sizeof buf) == 3 && !strcmp(buf, "a b sub"));
        CHECK(names_of("/mnt-inline/small/sub", buf, sizeof buf) == 0);
        CHECK(names_of("/mnt-inline/full", buf, sizeof buf) == 6);
        struct stat st;
        CHECK(stat("/mnt-inline/small/sub/..", &st) == 0 && S_ISDIR(st.st_mode));
        CHECK(stat("/mnt-inline/small", &st) == 0 && st.st_nlink == 3);
        REQUIRE(umount2(kDir, 0) == 0);
        REQUIRE(mount_inline() == 0);
    }
    REQUIRE(umount2(kDir, 0) == 0);
    note("D 2 %s\n", "/small");
    note("I 2 %s\n", "/small");
    note("D 2 %s\n", "/small/sub");
    note("I 2 %s\n", "/small/sub");
    note("F 2 %s %ld %08x 1\n", "/small/a", 2, crc32(0, (const unsigned char*)"a\n", 2));
    note("D 2 %s\n", "/full");
    note("E 2 %s\n", "/full");
    note("F 2 %s %ld %08x 1\n", "/full/name5", 2, crc32(0, (const unsigned char*)"x\n", 2));
    CHECK(save_text());
}

UTEST(ext4_inline, a_seeded_stream_beside_inline_files) { stream_on(kDev, kDir, "ext4", 2, 5151, 200); }
