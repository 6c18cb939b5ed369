// A volume made by the host with inline data (p2): small files, small
// directories and a long symbolic link live inside their inodes. The guest
// reads them as the manifest says, then changes some (files that outgrow the
// inode and directories that fill it move to a block; names come and go in
// place) and leaves the rest alone; the host's e2fsck -fn and debugfs judge
// the result (tests/user/ext4_image.py check-inline).
#include <dirent.h>
#include <sys/ioctl.h>
#include <sys/statfs.h>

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

// Changes that outgrow the inode move the contents into a block first: a
// large append, truncation, an attribute. Names added to, removed from and
// renamed in an inline directory change it in place. What was not changed
// stays inline.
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
    note("I 2 %s\n", "/few");
    note("I 2 %s\n", "/f128");
    note("I 2 %s\n", "/longlink");
    note("I 2 %s\n", "/f1");
    CHECK(save_text());
}


// New small files keep their bytes in the inode: the block array's 60 bytes
// and then the attribute value, up to 128 bytes with 256-byte inodes, in one
// write or several; a file that grows past them, or is written larger at
// once, gets a block.
UTEST(ext4_inline, new_small_files_stay_inline) {
    REQUIRE(mount_inline() == 0);
    static unsigned char data[256];
    for (int k = 0; k < 256; k++) data[k] = (unsigned char)('a' + k % 26);
    struct sizes {
        const char* name;
        int first, second;  // bytes of the first and the second write
        bool inline_after;
    } cases[] = {
        {"/n1", 1, 0, true},     {"/n30", 30, 0, true},     {"/n60", 60, 0, true},   {"/n2x20", 20, 20, true},
        {"/n61", 61, 0, true},   {"/ngrow", 50, 30, true},  {"/n128", 128, 0, true}, {"/n2x64", 64, 64, true},
        {"/n129", 129, 0, false}, {"/nout", 100, 40, false}, {"/n200", 200, 0, false},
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
    // A write into the middle of an inline file past the block array.
    int fd = open("/mnt-inline/n128", O_WRONLY);
    REQUIRE(fd >= 0);
    CHECK(lseek(fd, 90, SEEK_SET) == 90 && write(fd, "MIDDLE", 6) == 6);
    close(fd);
    memcpy(data + 90, "MIDDLE", 6);
    REQUIRE(umount2(kDir, 0) == 0);
    REQUIRE(mount_inline() == 0);
    static unsigned char plain[256];
    for (int k = 0; k < 256; k++) plain[k] = (unsigned char)('a' + k % 26);
    for (const sizes& c : cases) {
        char p[64];
        snprintf(p, sizeof p, "%s%s", kDir, c.name);
        unsigned crc;
        long long size;
        int n = c.first + c.second;
        const unsigned char* want = strcmp(c.name, "/n128") ? plain : data;
        CHECK(file_crc(p, &crc, &size) && size == n && crc == crc32(0, want, n));
        note("F 2 %s %ld %08x 1\n", c.name, n, crc32(0, want, n));
        note(c.inline_after ? "I 2 %s\n" : "E 2 %s\n", c.name);
    }
    REQUIRE(umount2(kDir, 0) == 0);
    CHECK(save_text());
}

namespace {

// The names of a directory in listing order, read one entry per call (a
// buffer too small for two), and the position after the third.
int listing(const char* path, char out[][32], int cap, long long* third) {
    int fd = open(path, O_RDONLY | O_DIRECTORY);
    if (fd < 0) return -1;
    int n = 0;
    char buf[40] __attribute__((aligned(8)));
    for (;;) {
        long got = __sys_getdents64(fd, buf, sizeof buf);
        if (got <= 0) break;
        if (n < cap) snprintf(out[n], 32, "%s", buf + 19);
        n++;
        if (n == 3 && third) *third = *(long long*)(buf + 8);
    }
    close(fd);
    return n;
}

void add_names(const char* dir, const int* order, int n) {
    for (int k = 0; k < n; k++) {
        char p[64];
        snprintf(p, sizeof p, "%s/name%d", dir, order[k]);
        CHECK(utest_write_file(p, "x\n") == 0);
    }
}

}  // namespace

// New directories start inline and take names in the block array, then in
// the attribute value; the one that fills both becomes a block directory.
// Names removed from either part go in place; listings are in hash order
// (the same for any order of creation) and resume from a saved position.
UTEST(ext4_inline, new_small_directories_stay_inline_until_full) {
    REQUIRE(mount_inline() == 0);
    CHECK(mkdir("/mnt-inline/small", 0755) == 0);
    CHECK(utest_write_file("/mnt-inline/small/a", "a\n") == 0);
    CHECK(utest_write_file("/mnt-inline/small/b", "b\n") == 0);
    CHECK(mkdir("/mnt-inline/small/sub", 0755) == 0);
    // Seven names of 16 bytes: three in the block array, four in the value.
    const int up[] = {0, 1, 2, 3, 4, 5, 6}, down[] = {6, 5, 4, 3, 2, 1, 0};
    CHECK(mkdir("/mnt-inline/two", 0755) == 0);
    CHECK(mkdir("/mnt-inline/owt", 0755) == 0);
    add_names("/mnt-inline/two", up, 7);
    add_names("/mnt-inline/owt", down, 7);
    CHECK(mkdir("/mnt-inline/full", 0755) == 0);
    const int twelve[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
    add_names("/mnt-inline/full", twelve, 12);
    static char a[16][32], b[16][32], rest[16][32];
    long long third = -1;
    CHECK(listing("/mnt-inline/two", a, 16, &third) == 9);
    CHECK(listing("/mnt-inline/owt", b, 16, nullptr) == 9);
    bool same = true;
    for (int k = 0; k < 9; k++) same = same && !strcmp(a[k], b[k]);
    CHECK(same);
    // Resumed after the third entry: the other six, once each.
    int fd = open("/mnt-inline/two", O_RDONLY | O_DIRECTORY);
    REQUIRE(fd >= 0);
    CHECK(lseek(fd, third, SEEK_SET) == third);
    int n = 0;
    char buf[512] __attribute__((aligned(8)));
    for (long got; (got = __sys_getdents64(fd, buf, sizeof buf)) > 0;)
        for (long off = 0; off < got && n < 16; off += *(unsigned short*)(buf + off + 16))
            snprintf(rest[n++], 32, "%s", buf + off + 19);
    close(fd);
    CHECK(n == 6);
    for (int k = 0; k < n && k < 6; k++) CHECK(!strcmp(rest[k], a[k + 3]));
    // One name from each part goes; a new one takes a freed place.
    CHECK(unlink("/mnt-inline/two/name0") == 0 && unlink("/mnt-inline/two/name5") == 0);
    CHECK(utest_write_file("/mnt-inline/two/new7", "n\n") == 0);
    CHECK(rename("/mnt-inline/two/name6", "/mnt-inline/two/name6r") == 0);
    // A directory emptied in place, and one moved between inline parents.
    CHECK(mkdir("/mnt-inline/emptied", 0755) == 0);
    add_names("/mnt-inline/emptied", up, 5);
    for (int k = 0; k < 5; k++) {
        char p[64];
        snprintf(p, sizeof p, "/mnt-inline/emptied/name%d", k);
        CHECK(unlink(p) == 0);
    }
    CHECK(mkdir("/mnt-inline/emptied/moved", 0755) == 0);
    CHECK(rename("/mnt-inline/emptied/moved", "/mnt-inline/small/moved") == 0);
    for (int round = 0; round < 2; round++) {
        CHECK(names_of("/mnt-inline/small", buf, sizeof buf) == 4 && !strcmp(buf, "a b moved sub"));
        CHECK(names_of("/mnt-inline/small/sub", buf, sizeof buf) == 0);
        CHECK(names_of("/mnt-inline/two", buf, sizeof buf) == 6 &&
              !strcmp(buf, "name1 name2 name3 name4 name6r new7"));
        CHECK(names_of("/mnt-inline/emptied", buf, sizeof buf) == 0);
        CHECK(names_of("/mnt-inline/full", buf, sizeof buf) == 12);
        struct stat st, up_st;
        CHECK(stat("/mnt-inline/small/moved/..", &st) == 0 && stat("/mnt-inline/small", &up_st) == 0 &&
              st.st_ino == up_st.st_ino);
        CHECK(stat("/mnt-inline/small", &st) == 0 && st.st_nlink == 4);
        CHECK(stat("/mnt-inline/emptied", &st) == 0 && st.st_nlink == 2);
        REQUIRE(umount2(kDir, 0) == 0);
        REQUIRE(mount_inline() == 0);
    }
    REQUIRE(umount2(kDir, 0) == 0);
    static const char* const inline_dirs[] = {"/small", "/small/sub", "/small/moved", "/two", "/owt", "/emptied"};
    for (const char* d : inline_dirs) {
        note("D 2 %s\n", d);
        note("I 2 %s\n", d);
    }
    note("F 2 %s %ld %08x 1\n", "/small/a", 2, crc32(0, (const unsigned char*)"a\n", 2));
    note("F 2 %s %ld %08x 1\n", "/two/name4", 2, crc32(0, (const unsigned char*)"x\n", 2));
    note("F 2 %s %ld %08x 1\n", "/two/new7", 2, crc32(0, (const unsigned char*)"n\n", 2));
    note("D 2 %s\n", "/full");
    note("E 2 %s\n", "/full");
    note("F 2 %s %ld %08x 1\n", "/full/name11", 2, crc32(0, (const unsigned char*)"x\n", 2));
    CHECK(save_text());
}

// Truncation keeps an inline file inline while the size fits in its inode
// (the value shrinks, the bytes past the end read as zeroes); a size past
// the inline area moves it to a block. FIEMAP reports the inline bytes
// where they are: in the inode table block (the host checks the address).
UTEST(ext4_inline, truncation_and_mapping_of_inline_files) {
    REQUIRE(mount_inline() == 0);
    static unsigned char data[256];
    for (int k = 0; k < 256; k++) data[k] = (unsigned char)('A' + k % 26);
    struct cut {
        const char* name;
        int size, to;
        bool inline_after;
    } cases[] = {{"/t100to10", 100, 10, true}, {"/t90to70", 90, 70, true}, {"/t30to50", 30, 50, true},
                 {"/t20to200", 20, 200, false}};
    static unsigned char want[256];
    for (const cut& c : cases) {
        char p[64];
        snprintf(p, sizeof p, "%s%s", kDir, c.name);
        int fd = open(p, O_WRONLY | O_CREAT | O_TRUNC, 0644);
        REQUIRE(fd >= 0);
        CHECK(write(fd, data, c.size) == c.size && __sys_fsync(fd) == 0);
        close(fd);
        CHECK(truncate(p, c.to) == 0);
        memset(want, 0, sizeof want);
        memcpy(want, data, c.size < c.to ? c.size : c.to);
        unsigned crc;
        long long size;
        CHECK(file_crc(p, &crc, &size) && size == c.to && crc == crc32(0, want, c.to));
    }
    // Shrunk, then grown again inside the inode: no old bytes come back.
    CHECK(truncate("/mnt-inline/t100to10", 40) == 0 && truncate("/mnt-inline/t100to10", 10) == 0);
    static fiemap_request<4> fm;
    memset(&fm, 0, sizeof fm);
    fm.fm_length = ~0ull;
    fm.fm_extent_count = 4;
    int fd = open("/mnt-inline/t90to70", O_RDONLY);
    REQUIRE(fd >= 0);
    CHECK(ioctl(fd, 0xC020660B /* FS_IOC_FIEMAP */, &fm) == 0 && fm.fm_mapped_extents == 1);
    close(fd);
    const auto& e = fm.fm_extents[0];
    CHECK(e.fe_logical == 0 && e.fe_length == 70 && e.fe_flags == (0x200u | 0x100u | 1u) && e.fe_physical);
    REQUIRE(umount2(kDir, 0) == 0);
    REQUIRE(mount_inline() == 0);
    for (const cut& c : cases) {
        char p[64];
        snprintf(p, sizeof p, "%s%s", kDir, c.name);
        memset(want, 0, sizeof want);
        memcpy(want, data, c.size < c.to ? c.size : c.to);
        unsigned crc;
        long long size;
        CHECK(file_crc(p, &crc, &size) && size == c.to && crc == crc32(0, want, c.to));
        note("F 2 %s %ld %08x 1\n", c.name, c.to, crc32(0, want, c.to));
        note(c.inline_after ? "I 2 %s\n" : "E 2 %s\n", c.name);
    }
    REQUIRE(umount2(kDir, 0) == 0);
    g_len += snprintf(g_text + g_len, sizeof g_text - g_len, "P 2 /t90to70 %llu\n", e.fe_physical);
    CHECK(save_text());
}

// A delayed write too large for the inode moves the contents into delayed
// blocks of folio 0: the inode stays inline until write-out allocates the
// block (at fsync), and a truncation or a preallocation meanwhile has the
// write-out run first. (name, what follows the write, size at the end)
UTEST(ext4_inline, a_delayed_write_past_the_inode_moves_at_write_out) {
    constexpr unsigned long GETFLAGS = 0x40046601;
    constexpr unsigned kInline = 0x10000000, kExtents = 0x80000;
    REQUIRE(mount_inline() == 0);
    static unsigned char data[3000];
    for (unsigned k = 0; k < sizeof data; k++) data[k] = (unsigned char)(k * 11 + 5);
    const struct {
        const char* name;
        int then;  // 0 fsync, 1 truncate, 2 preallocate past the end
        int size;
    } cases[] = {{"/dsync", 0, 3000}, {"/dcut", 1, 1500}, {"/dfalloc", 2, 3000}};
    auto flags_of = [](int fd) {
        unsigned f = 0;
        return ioctl(fd, GETFLAGS, &f) == 0 ? f : ~0u;
    };
    for (const auto& c : cases) {
        char p[64];
        snprintf(p, sizeof p, "%s%s", kDir, c.name);
        int fd = open(p, O_RDWR | O_CREAT | O_TRUNC, 0644);
        REQUIRE(fd >= 0);
        CHECK(write(fd, data, 40) == 40 && (flags_of(fd) & kInline));
        CHECK(pwrite(fd, data + 40, sizeof data - 40, 40) == (long)sizeof data - 40);
        unsigned f = flags_of(fd);
        CHECK((f & kInline) && !(f & kExtents));
        if (c.then == 0) CHECK(__sys_fsync(fd) == 0);
        if (c.then == 1) CHECK(ftruncate(fd, c.size) == 0);
        if (c.then == 2) CHECK(__sys_fallocate(fd, 0x1, 0, 0, 0, 8192) == 0);
        f = flags_of(fd);
        CHECK(!(f & kInline) && (f & kExtents));
        close(fd);
    }
    REQUIRE(umount2(kDir, 0) == 0);
    REQUIRE(mount_inline() == 0);
    for (const auto& c : cases) {
        char p[64];
        snprintf(p, sizeof p, "%s%s", kDir, c.name);
        unsigned crc;
        long long size;
        CHECK(file_crc(p, &crc, &size) && size == c.size && crc == crc32(0, data, c.size));
        note("F 2 %s %ld %08x 1\n", c.name, c.size, crc32(0, data, c.size));
        note("E 2 %s\n", c.name);
    }
    REQUIRE(umount2(kDir, 0) == 0);
    CHECK(save_text());
}

// A conversion that finds no free block leaves the file inline with its
// contents (the write fails with ENOSPC).
UTEST(ext4_inline, a_conversion_without_space_keeps_the_file_inline) {
    REQUIRE(mount_inline() == 0);
    static unsigned char data[200];
    for (int k = 0; k < 200; k++) data[k] = (unsigned char)(k * 5 + 1);
    int fd = open("/mnt-inline/keep", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    REQUIRE(fd >= 0);
    CHECK(write(fd, data, 100) == 100 && __sys_fsync(fd) == 0);
    // Every free block goes to one file.
    int fill = open("/mnt-inline/fill", O_RDWR | O_CREAT | O_TRUNC, 0644);
    REQUIRE(fill >= 0);
    struct statfs st;
    REQUIRE(statfs(kDir, &st) == 0);
    long long off = 0, bs = (long long)st.f_bsize;
    // In halving pieces: the reserved pool stays out of reach even of root.
    for (long long chunk = (long long)st.f_bfree * bs; chunk >= bs; chunk /= 2)
        while (fallocate64(fill, 0, off, chunk) == 0) off += chunk;
    CHECK(off > 0);
    CHECK(write(fd, data + 100, 100) == -1 && errno == ENOSPC);
    close(fd);
    unsigned crc;
    long long size;
    CHECK(file_crc("/mnt-inline/keep", &crc, &size) && size == 100 && crc == crc32(0, data, 100));
    close(fill);
    CHECK(unlink("/mnt-inline/fill") == 0);
    REQUIRE(umount2(kDir, 0) == 0);
    REQUIRE(mount_inline() == 0);
    CHECK(file_crc("/mnt-inline/keep", &crc, &size) && size == 100 && crc == crc32(0, data, 100));
    REQUIRE(umount2(kDir, 0) == 0);
    note("F 2 %s %ld %08x 1\n", "/keep", 100, crc32(0, data, 100));
    note("I 2 %s\n", "/keep");
    CHECK(save_text());
}

UTEST(ext4_inline, a_seeded_stream_beside_inline_files) { stream_on(kDev, kDir, "ext4", 2, 5151, 200); }
