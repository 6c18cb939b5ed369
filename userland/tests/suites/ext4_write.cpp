// ext4 volumes mounted read-write: a seeded stream of creates, writes,
// truncations, renames, links, unlinks, directories and symbolic links
// against a model, on a 1 KiB-block volume (p2) and a 4 KiB-block one
// (p3). The guest checks what it reads back, unmounts, and leaves its
// model as text at 1 MiB into p1 (the host's manifest partition); the host then runs e2fsck -fn and reads
// every file back with debugfs (tests/user/ext4_image.py check-write).
#include <sys/ioctl.h>

#include "ext4_model.h"
#include "threads.h"

using namespace ext4t;
using namespace ext4m;

extern "C" long __sys_sync_file_range2(...);

namespace {

const char* const kVolumes[] = {"/dev/mmcblk0p2", "/dev/mmcblk0p3"};
const char* const kMnts[] = {"/mnt-ext4", "/mnt-ext4b"};

int mount_rw(int vol, unsigned long flags = 0) {
    wait_for_disk();
    mkdir(kMnts[vol], 0755);
    return mount(kVolumes[vol], kMnts[vol], "ext4", flags, nullptr);
}

void stream_on(int vol, unsigned seed, int count) {
    ext4m::stream_on(kVolumes[vol], kMnts[vol], "ext4", vol + 2, seed, count);
}

}  // namespace

UTEST(ext4_write, a_read_write_mount_says_so) {
    REQUIRE(mount_rw(0) == 0);
    CHECK(utest_log_contains("EXT4-fs (mmcblk0p2): mounted filesystem"));
    CHECK(utest_log_contains("r/w with ordered data mode"));
    int fd = open("/mnt-ext4/first", O_CREAT | O_WRONLY, 0644);
    CHECK(fd >= 0);
    CHECK(write(fd, "hello, ext4\n", 12) == 12);
    CHECK(__sys_fsync(fd) == 0);
    CHECK(close(fd) == 0);
    REQUIRE(umount2("/mnt-ext4", 0) == 0);
    g_len += snprintf(g_text + g_len, sizeof g_text - g_len, "F 2 /first 12 %08x 1\n",
                      crc32(0, (const unsigned char*)"hello, ext4\n", 12));
    CHECK(save_text());
}

UTEST(ext4_write, fallocate_modes_and_preallocated_zeroes) {
    REQUIRE(mount_rw(0) == 0);
    int fd = open("/mnt-ext4/prealloc", O_CREAT | O_RDWR, 0644);
    REQUIRE(fd >= 0);
    // A bit outside the accepted mask, and write zeroes, are refused.
    CHECK(fallocate64(fd, 0x40, 0, 4096) == -95);
    CHECK(fallocate64(fd, 0x04, 0, 4096) == -95);
    CHECK(fallocate64(fd, 0x80, 0, 4096) == -95);
    // Keep size: blocks without a larger size; without: the size grows.
    CHECK(fallocate64(fd, 1, 0, 100 * 1024) == 0);
    struct stat st;
    CHECK(fstat(fd, &st) == 0 && st.st_size == 0 && st.st_blocks >= 200);
    CHECK(fallocate64(fd, 0, 0, 20000) == 0);
    CHECK(fstat(fd, &st) == 0 && st.st_size == 20000);
    static unsigned char buf[20000];
    memset(buf, 0xAA, sizeof buf);
    CHECK(pread(fd, buf, sizeof buf, 0) == 20000);
    bool zero = true;
    for (unsigned char c : buf) zero &= c == 0;
    CHECK(zero);
    // Written in the middle, read around: zeroes stay zeroes.
    CHECK(pwrite(fd, "data", 4, 5000) == 4);
    CHECK(__sys_fsync(fd) == 0);
    CHECK(pread(fd, buf, sizeof buf, 0) == 20000);
    CHECK(buf[4999] == 0 && !memcmp(buf + 5000, "data", 4) && buf[5004] == 0 && buf[19999] == 0);
    close(fd);
    REQUIRE(umount2("/mnt-ext4", 0) == 0);
    REQUIRE(mount_rw(0) == 0);
    fd = open("/mnt-ext4/prealloc", O_RDONLY);
    CHECK(fd >= 0 && pread(fd, buf, sizeof buf, 0) == 20000);
    CHECK(buf[4999] == 0 && !memcmp(buf + 5000, "data", 4) && buf[5004] == 0);
    close(fd);
    REQUIRE(umount2("/mnt-ext4", 0) == 0);
    static unsigned char model_bytes[20000];
    memcpy(model_bytes + 5000, "data", 4);
    g_len += snprintf(g_text + g_len, sizeof g_text - g_len, "F 2 /prealloc 20000 %08x 1\n",
                      crc32(0, model_bytes, sizeof model_bytes));
    CHECK(save_text());
}

// Stores through a shared mapping after a read fault, into written blocks,
// into a hole and into preallocated blocks, reach the volume after msync.
UTEST(ext4_write, stores_through_a_shared_mapping) {
    REQUIRE(mount_rw(1) == 0);
    static unsigned char want[16384];
    for (int k = 0; k < 4096; k++) want[k] = (unsigned char)(k * 7);
    int fd = open("/mnt-ext4b/mapped", O_CREAT | O_RDWR, 0644);
    REQUIRE(fd >= 0);
    CHECK(write(fd, want, 4096) == 4096);
    CHECK(ftruncate(fd, sizeof want) == 0);
    CHECK(fallocate64(fd, 0, 12288, 4096) == 0);
    long p = __sys_mmap(nullptr, sizeof want, 3, 1, fd, 0);
    REQUIRE(p > 0 || p < -4096);
    volatile unsigned char* map = (volatile unsigned char*)p;
    CHECK(map[10] == want[10]);
    const char text[] = "stored through the mapping";
    for (unsigned k = 0; k < sizeof text; k++) {
        map[100 + k] = (unsigned char)text[k];
        map[9000 + k] = (unsigned char)text[k];
        map[13000 + k] = (unsigned char)text[k];
        want[100 + k] = want[9000 + k] = want[13000 + k] = (unsigned char)text[k];
    }
    CHECK(__sys_msync(p, sizeof want, 4) == 0);
    CHECK(__sys_munmap(p, sizeof want) == 0);
    close(fd);
    REQUIRE(umount2("/mnt-ext4b", 0) == 0);
    g_len += snprintf(g_text + g_len, sizeof g_text - g_len, "F 3 /mapped %d %08x 1\n", (int)sizeof want,
                      crc32(0, want, sizeof want));
    CHECK(save_text());
}

// Direct I/O on the 4 KiB volume: sector-aligned requests bypass the page
// cache (which is written back before and dropped after a direct write),
// misaligned ones fail with -22, the parts of a new block a write leaves
// out read as zeroes, and writes into holes and preallocated blocks inside
// the size read back after a remount.
UTEST(ext4_write, direct_io) {
    REQUIRE(mount_rw(1) == 0);
    static unsigned char io[16384] __attribute__((aligned(4096)));
    static unsigned char want[65536];
    int fd = open("/mnt-ext4b/direct", O_CREAT | O_RDWR | O_DIRECT, 0644);
    REQUIRE(fd >= 0);
    // 512 bytes at 512 of a new block: zeroes on either side.
    memset(io, 0x71, 512);
    CHECK(pwrite(fd, io, 512, 512) == 512);
    memset(want + 512, 0x71, 512);
    struct stat st;
    CHECK(fstat(fd, &st) == 0 && st.st_size == 1024);
    CHECK(pread(fd, io, 4096, 1024) == 0);
    CHECK(pread(fd, io, 4096, 0) == 1024 && !memcmp(io, want, 1024));
    // Misaligned positions or lengths, inside the size and past it.
    struct {
        long off, len;
    } const bad[] = {{100, 512}, {0, 100}, {512, 700}, {1000, 24}, {5000, 512}};
    for (auto& b : bad) {
        CHECK(pwrite(fd, io, b.len, b.off) == -1 && errno == EINVAL);
        if (b.off < 1024) CHECK(pread(fd, io, b.len, b.off) == -1 && errno == EINVAL);
    }
    CHECK(fstat(fd, &st) == 0 && st.st_size == 1024);
    // Buffered data not yet written out is seen by a direct read; a direct
    // write over cached data is seen by a buffered read.
    int bfd = open("/mnt-ext4b/direct", O_RDWR);
    REQUIRE(bfd >= 0);
    memset(want + 4096, 0x33, 8192);
    CHECK(pwrite(bfd, want + 4096, 8192, 4096) == 8192);
    CHECK(pread(fd, io, 8192, 4096) == 8192 && !memcmp(io, want + 4096, 8192));
    memset(io, 0x44, 4096);
    memset(want + 8192, 0x44, 4096);
    CHECK(pwrite(fd, io, 4096, 8192) == 4096);
    static unsigned char back[16384];
    CHECK(pread(bfd, back, 12288, 0) == 12288 && !memcmp(back, want, 12288));
    // Into a hole inside the size, and into preallocated blocks.
    CHECK(ftruncate(fd, 65536) == 0);
    CHECK(fallocate64(fd, 1, 40960, 8192) == 0);
    memset(io, 0x55, 12288);
    CHECK(pwrite(fd, io, 12288, 32768) == 12288);
    memset(want + 32768, 0x55, 12288);
    // Past the end in one request of several blocks.
    memset(io, 0x66, 16384);
    CHECK(pwrite(fd, io, 16384, 65536 - 4096) == 16384);
    static unsigned char want2[81920];
    memcpy(want2, want, 65536);
    memset(want2 + 65536 - 4096, 0x66, 16384);
    CHECK(fstat(fd, &st) == 0 && st.st_size == 77824);
    // The descriptor can take and drop the flag.
    int flags = fcntl(bfd, F_GETFL);
    CHECK(fcntl(bfd, F_SETFL, flags | O_DIRECT) == 0 && (fcntl(bfd, F_GETFL) & O_DIRECT));
    CHECK(pread(bfd, io, 16384, 32768) == 16384 && !memcmp(io, want2 + 32768, 16384));
    close(bfd);
    close(fd);
    REQUIRE(umount2("/mnt-ext4b", 0) == 0);
    REQUIRE(mount_rw(1) == 0);
    fd = open("/mnt-ext4b/direct", O_RDONLY);
    static unsigned char all[81920];
    CHECK(fd >= 0 && read(fd, all, sizeof all) == 77824 && !memcmp(all, want2, 77824));
    close(fd);
    REQUIRE(umount2("/mnt-ext4b", 0) == 0);
    g_len += snprintf(g_text + g_len, sizeof g_text - g_len, "F 3 /direct 77824 %08x 1\n", crc32(0, want2, 77824));
    CHECK(save_text());
}

// 5000 names in one directory of the 4 KiB volume: it becomes indexed.
UTEST(ext4_write, a_directory_of_5000_files_is_indexed) {
    REQUIRE(mount_rw(1) == 0);
    REQUIRE(mkdir("/mnt-ext4b/many", 0755) == 0);
    int failed = 0;
    char p[64];
    for (int k = 0; k < 5000; k++) {
        snprintf(p, sizeof p, "/mnt-ext4b/many/file-%05d-with-a-longer-name", k);
        int fd = open(p, O_CREAT | O_EXCL | O_WRONLY, 0644);
        failed += fd < 0;
        if (fd >= 0) close(fd);
    }
    CHECK(failed == 0);
    struct stat st;
    for (int k = 0; k < 5000; k += 499) {
        snprintf(p, sizeof p, "/mnt-ext4b/many/file-%05d-with-a-longer-name", k);
        CHECK(stat(p, &st) == 0 && S_ISREG(st.st_mode));
    }
    CHECK(stat("/mnt-ext4b/many/file-05000-with-a-longer-name", &st) == -1 && errno == ENOENT);
    REQUIRE(umount2("/mnt-ext4b", 0) == 0);
    g_len += snprintf(g_text + g_len, sizeof g_text - g_len, "H 3 /many 5000\n");
    CHECK(save_text());
}

// Enough long names in one directory of the 1 KiB volume that the index
// root fills up and the index grows a level (its leaves split further
// below index nodes, and a full node splits); every other name removed
// again, the rest still found. The host's debugfs shows the two levels.
UTEST(ext4_write, a_directory_index_grows_a_level) {
    alarm(60);
    REQUIRE(mount_rw(0) == 0);
    REQUIRE(mkdir("/mnt-ext4/deep", 0755) == 0);
    REQUIRE(utest_write_file("/mnt-ext4/deep-target", "t") == 0);
    const int n = 3000;
    static char pad[101];
    memset(pad, 'n', 100);
    int failed = 0;
    char p[160];
    for (int k = 0; k < n; k++) {
        snprintf(p, sizeof p, "/mnt-ext4/deep/%05d-%.88s", k, pad);
        failed += link("/mnt-ext4/deep-target", p) != 0;
    }
    CHECK(failed == 0);
    int wrong = 0;
    for (int k = 0; k < n; k += 2) {
        snprintf(p, sizeof p, "/mnt-ext4/deep/%05d-%.88s", k, pad);
        wrong += unlink(p) != 0;
    }
    struct stat st;
    for (int k = 0; k < n; k++) {
        snprintf(p, sizeof p, "/mnt-ext4/deep/%05d-%.88s", k, pad);
        wrong += (stat(p, &st) == 0) != (k % 2 == 1);
    }
    CHECK(wrong == 0);
    CHECK(stat("/mnt-ext4/deep-target", &st) == 0 && st.st_nlink == (unsigned)(1 + n / 2));
    REQUIRE(umount2("/mnt-ext4", 0) == 0);
    g_len += snprintf(g_text + g_len, sizeof g_text - g_len, "H 2 /deep %d 1\n", n / 2);
    CHECK(save_text());
}

namespace {

bool file_is(const char* path, const char* text) {
    char buf[64];
    return utest_read_file(path, buf, sizeof buf) == (long)strlen(text) && !strcmp(buf, text);
}

unsigned long links_of(const char* path) {
    struct stat st;
    return stat(path, &st) == 0 ? (unsigned long)st.st_nlink : 0;
}

constexpr int kTmpfile = 0x400000 | O_DIRECTORY;
constexpr int kEmptyPath = 0x1000;

}  // namespace

// A rename that leaves a whiteout (a character device 0:0) in place of the
// old name; an exchange of a file in one directory with a subdirectory of
// another (the link count moves, ".." follows); an unnamed file linked
// in later, and one closed unnamed (its inode freed); unknown flags.
UTEST(ext4_write, whiteouts_exchanges_and_unnamed_files) {
    REQUIRE(mount_rw(0) == 0);
    REQUIRE(mkdir("/mnt-ext4/ra", 0755) == 0 && mkdir("/mnt-ext4/rb", 0755) == 0);
    REQUIRE(mkdir("/mnt-ext4/rb/sub", 0755) == 0);
    REQUIRE(utest_write_file("/mnt-ext4/ra/f", "whiteout me") == 0);
    CHECK(__sys_renameat2(AT_FDCWD, "/mnt-ext4/ra/f", AT_FDCWD, "/mnt-ext4/ra/g", 4) == 0);
    struct stat st;
    CHECK(lstat("/mnt-ext4/ra/f", &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == 0);
    CHECK(file_is("/mnt-ext4/ra/g", "whiteout me"));
    CHECK(__sys_renameat2(AT_FDCWD, "/mnt-ext4/ra/g", AT_FDCWD, "/mnt-ext4/ra/h", 8) == -EINVAL);
    unsigned long la = links_of("/mnt-ext4/ra"), lb = links_of("/mnt-ext4/rb");
    CHECK(__sys_renameat2(AT_FDCWD, "/mnt-ext4/ra/g", AT_FDCWD, "/mnt-ext4/rb/sub", 2) == 0);
    CHECK(links_of("/mnt-ext4/ra") == la + 1 && links_of("/mnt-ext4/rb") == lb - 1);
    struct stat dot, ra;
    CHECK(stat("/mnt-ext4/ra/g/..", &dot) == 0 && stat("/mnt-ext4/ra", &ra) == 0 && dot.st_ino == ra.st_ino);
    CHECK(file_is("/mnt-ext4/rb/sub", "whiteout me"));
    // Unnamed files.
    struct statfs before, after;
    REQUIRE(statfs("/mnt-ext4", &before) == 0);
    int fd = open("/mnt-ext4/ra", kTmpfile | O_RDWR, 0600);
    CHECK(fd >= 0);
    CHECK(write(fd, "unnamed", 7) == 7);
    CHECK(fstat(fd, &st) == 0 && st.st_nlink == 0 && S_ISREG(st.st_mode));
    CHECK(__sys_linkat(fd, "", AT_FDCWD, "/mnt-ext4/ra/named", kEmptyPath) == 0);
    close(fd);
    CHECK(file_is("/mnt-ext4/ra/named", "unnamed") && links_of("/mnt-ext4/ra/named") == 1);
    fd = open("/mnt-ext4/ra", kTmpfile | O_RDWR, 0600);
    CHECK(fd >= 0 && write(fd, "gone", 4) == 4);
    close(fd);
    REQUIRE(statfs("/mnt-ext4", &after) == 0);
    CHECK(after.f_ffree == before.f_ffree - 1);
    REQUIRE(umount2("/mnt-ext4", 0) == 0);
    g_len += snprintf(g_text + g_len, sizeof g_text - g_len,
                      "W 2 /ra/f\nD 2 /ra/g\nF 2 /rb/sub 11 %08x 1\nF 2 /ra/named 7 %08x 1\n",
                      crc32(0, (const unsigned char*)"whiteout me", 11), crc32(0, (const unsigned char*)"unnamed", 7));
    CHECK(save_text());
}

// File handles of the volume: a file and a directory reopen through them
// (the handle is the 32-bit inode number with the generation); once the
// file is deleted its handle is stale.
UTEST(ext4_write, file_handles_reopen_and_go_stale) {
    REQUIRE(mount_rw(0) == 0);
    REQUIRE(mkdir("/mnt-ext4/fh", 0755) == 0);
    REQUIRE(utest_write_file("/mnt-ext4/fh/file", "handled") == 0);
    struct handle {
        unsigned bytes;
        int type;
        unsigned char h[128];
    } fh = {128, 0, {}}, dh = {128, 0, {}};
    int mnt = -1;
    CHECK(__sys_name_to_handle_at(AT_FDCWD, "/mnt-ext4/fh/file", &fh, &mnt, 0) == 0 && fh.bytes == 8 &&
          fh.type == 1);
    struct stat st;
    unsigned ino = 0;
    memcpy(&ino, fh.h, 4);
    CHECK(stat("/mnt-ext4/fh/file", &st) == 0 && ino == (unsigned)st.st_ino);
    CHECK(__sys_name_to_handle_at(AT_FDCWD, "/mnt-ext4/fh", &dh, &mnt, 0) == 0 && dh.bytes == 8);
    int root = open("/mnt-ext4", O_RDONLY | O_DIRECTORY);
    REQUIRE(root >= 0);
    int fd = (int)__sys_open_by_handle_at(root, &fh, O_RDONLY);
    char buf[16] = {};
    CHECK(fd >= 0 && read(fd, buf, sizeof buf) == 7 && !memcmp(buf, "handled", 7));
    if (fd >= 0) close(fd);
    fd = (int)__sys_open_by_handle_at(root, &dh, O_RDONLY | O_DIRECTORY);
    CHECK(fd >= 0 && fstat(fd, &st) == 0 && S_ISDIR(st.st_mode));
    if (fd >= 0) close(fd);
    // A handle with another generation is stale.
    handle wrong = fh;
    wrong.h[4] ^= 1;
    CHECK(__sys_open_by_handle_at(root, &wrong, O_RDONLY) == -ESTALE);
    REQUIRE(unlink("/mnt-ext4/fh/file") == 0);
    CHECK(__sys_open_by_handle_at(root, &fh, O_RDONLY) == -ESTALE);
    close(root);
    CHECK(rmdir("/mnt-ext4/fh") == 0);
    REQUIRE(umount2("/mnt-ext4", 0) == 0);
}

// Attributes the host set are read; deleting the file whose attribute is
// in a block frees the block (the host's e2fsck finds the bitmaps right).
UTEST(ext4_write, attributes_set_by_the_host) {
    REQUIRE(mount_rw(0) == 0);
    char val[400];
    long n = __sys_getxattr("/mnt-ext4/host-small", "user.host", val, sizeof val);
    CHECK(n == 13 && !memcmp(val, "from-the-host", 13));
    n = __sys_getxattr("/mnt-ext4/host-large", "user.big", val, sizeof val);
    CHECK(n == 300 && val[0] == 'b' && val[299] == 'b');
    CHECK(__sys_getxattr("/mnt-ext4/host-large", "user.big", val, 10) == -34);
    CHECK(__sys_getxattr("/mnt-ext4/host-large", "user.none", val, sizeof val) == -61);
    // The attribute report of the extent map: the in-inode area after the
    // inode's 128 + 32 fixed bytes, at its inode's place in the table
    // (256-byte inodes).
    int fd = open("/mnt-ext4/host-small", O_RDONLY);
    CHECK(fd >= 0);
    fiemap_request<8> fm = {};
    fm.fm_length = ~0ull;
    fm.fm_flags = 2;
    fm.fm_extent_count = 8;
    CHECK(ioctl(fd, 0xc020660b, &fm) == 0);
    CHECK(fm.fm_mapped_extents == 1);
    const fiemap_extent& e = fm.fm_extents[0];
    CHECK(e.fe_logical == 0 && e.fe_length == 96);
    CHECK((e.fe_flags & 0x201) == 0x201);
    CHECK(e.fe_physical > 160 && (e.fe_physical - 160) % 256 == 0);
    close(fd);
    char names[64];
    CHECK(__sys_listxattr("/mnt-ext4/host-small", names, sizeof names) == 10 && !strcmp(names, "user.host"));
    CHECK(__sys_setxattr("/mnt-ext4/host-small", "user.host", "x", 1, 1) == -17);
    CHECK(__sys_setxattr("/mnt-ext4/host-small", "user.new", "x", 1, 2) == -61);
    struct statfs before, after;
    CHECK(statfs(kMnts[0], &before) == 0);
    CHECK(unlink("/mnt-ext4/host-large") == 0);
    sync();
    CHECK(statfs(kMnts[0], &after) == 0);
    CHECK(after.f_bfree >= before.f_bfree + 2);
    REQUIRE(umount2("/mnt-ext4", 0) == 0);
    g_len += snprintf(g_text + g_len, sizeof g_text - g_len, "F 2 /host-small 6 %08x 1\nX 2 /host-small user.host from-the-host\n",
                      crc32(0, (const unsigned char*)"small\n", 6));
    CHECK(save_text());
}

// Files given the same attributes share one attribute block (found by
// its hash); a change to one of them gives it a block of its own, and the
// block goes with its last user. The host checks the shared block numbers
// and, through e2fsck, the reference counts.
UTEST(ext4_write, identical_attribute_blocks_are_shared) {
    REQUIRE(mount_rw(0) == 0);
    static char big[300];
    memset(big, 's', sizeof big);
    const char* names[] = {"/mnt-ext4/share-a", "/mnt-ext4/share-b", "/mnt-ext4/share-c", "/mnt-ext4/share-d"};
    for (const char* n : names) {
        int fd = open(n, O_CREAT | O_WRONLY, 0644);
        CHECK(fd >= 0);
        close(fd);
        CHECK(__sys_setxattr(n, "user.shared", big, sizeof big, 0) == 0);
    }
    struct statfs before, after;
    sync();
    CHECK(statfs(kMnts[0], &before) == 0);
    // c gains a value too large for its inode: a block of its own; d
    // goes: the block stays for a and b.
    static char other[100];
    memset(other, 'o', sizeof other);
    CHECK(__sys_setxattr(names[2], "user.other", other, sizeof other, 0) == 0);
    CHECK(unlink(names[3]) == 0);
    sync();
    CHECK(statfs(kMnts[0], &after) == 0);
    CHECK(after.f_bfree + 1 == before.f_bfree);
    char val[400];
    CHECK(__sys_getxattr(names[0], "user.shared", val, sizeof val) == 300 && !memcmp(val, big, 300));
    CHECK(__sys_getxattr(names[2], "user.other", val, sizeof val) == 100 && !memcmp(val, other, 100));
    REQUIRE(umount2("/mnt-ext4", 0) == 0);
    for (int k = 0; k < 3; k++) {
        g_len += snprintf(g_text + g_len, sizeof g_text - g_len, "F 2 /share-%c 0 00000000 1\nX 2 /share-%c user.shared %.300s\n",
                          'a' + k, 'a' + k, big);
    }
    g_len += snprintf(g_text + g_len, sizeof g_text - g_len, "X 2 /share-c user.other %.100s\nA 2 /share-a /share-b\n",
                      other);
    CHECK(save_text());
}

// One attribute block serves at most 1024 inodes: of 1025 files given the
// same value, the first 1024 share a block and the last gets its own (the
// extent map's attribute report names the blocks; the host's e2fsck checks
// both reference counts).
UTEST(ext4_write, an_attribute_block_serves_at_most_1024_inodes) {
    REQUIRE(mount_rw(0) == 0);
    REQUIRE(mkdir("/mnt-ext4/refs", 0755) == 0);
    static char value[300];
    memset(value, 'r', sizeof value);
    unsigned long long first = 0, block = 0;
    int same = 0;
    for (int k = 0; k < 1025; k++) {
        char name[40];
        snprintf(name, sizeof name, "/mnt-ext4/refs/%04d", k);
        int fd = open(name, O_CREAT | O_RDONLY, 0644);
        REQUIRE(fd >= 0);
        CHECK(__sys_fsetxattr(fd, "user.refs", value, sizeof value, 0) == 0);
        fiemap_request<1> fm = {};
        fm.fm_length = ~0ull;
        fm.fm_flags = 2;
        fm.fm_extent_count = 1;
        CHECK(ioctl(fd, 0xc020660b, &fm) == 0 && fm.fm_mapped_extents == 1);
        close(fd);
        block = fm.fm_extents[0].fe_physical;
        if (!k) first = block;
        same += block == first;
    }
    CHECK(same == 1024 && block != first);
    REQUIRE(umount2("/mnt-ext4", 0) == 0);
}

// Values move between the inode and its block as they grow and shrink,
// each name kept once; the "gnu." names work like "user." ones; a listing
// is exact. On p4 the volume wants larger extra inode fields than the
// host's inodes have: marking one dirty grows them, moving an attribute
// that no longer fits out to the block. The host reads every value back
// and checks the extra sizes.
UTEST(ext4_write, attributes_move_and_the_extra_fields_grow) {
    REQUIRE(mount_rw(0) == 0);
    const char* f = "/mnt-ext4/moving";
    int fd = open(f, O_CREAT | O_WRONLY, 0644);
    CHECK(fd >= 0);
    close(fd);
    static char big[200], small[20];
    memset(big, 'g', sizeof big);
    memset(small, 'm', sizeof small);
    struct statfs before, grown, after;
    sync();
    CHECK(statfs(kMnts[0], &before) == 0);
    CHECK(__sys_setxattr(f, "user.grow", small, sizeof small, 0) == 0);
    CHECK(__sys_setxattr(f, "user.grow", big, sizeof big, 0) == 0);
    sync();
    CHECK(statfs(kMnts[0], &grown) == 0);
    CHECK(grown.f_bfree + 1 == before.f_bfree);
    char names[64], val[256];
    CHECK(__sys_listxattr(f, names, sizeof names) == 10 && !strcmp(names, "user.grow"));
    CHECK(__sys_getxattr(f, "user.grow", val, sizeof val) == 200 && !memcmp(val, big, 200));
    // Back into the inode: the emptied block goes.
    CHECK(__sys_setxattr(f, "user.grow", small, 8, 0) == 0);
    sync();
    CHECK(statfs(kMnts[0], &after) == 0);
    CHECK(after.f_bfree == before.f_bfree);
    CHECK(__sys_setxattr(f, "gnu.note", "gn", 2, 0) == 0);
    CHECK(__sys_getxattr(f, "gnu.note", val, sizeof val) == 2 && !memcmp(val, "gn", 2));
    CHECK(__sys_listxattr(f, nullptr, 0) == 19);
    CHECK(__sys_listxattr(f, names, 18) == -34);
    CHECK(__sys_listxattr(f, names, 19) == 19 && !strcmp(names, "user.grow") && !strcmp(names + 10, "gnu.note"));
    CHECK(__sys_removexattr(f, "gnu.note") == 0 && __sys_removexattr(f, "gnu.note") == -61);
    REQUIRE(umount2("/mnt-ext4", 0) == 0);
    // p4: the host's inodes grow to 64 bytes of extra fields when changed.
    wait_for_disk();
    mkdir("/mnt-ext4c", 0755);
    REQUIRE(mount("/dev/mmcblk0p4", "/mnt-ext4c", "ext4", 0, nullptr) == 0);
    CHECK(chmod("/mnt-ext4c/grow1", 0640) == 0 && chmod("/mnt-ext4c/grow2", 0640) == 0);
    const struct {
        const char *file, *name;
        char fill;
    } host[] = {{"/mnt-ext4c/grow1", "user.a", 'a'}, {"/mnt-ext4c/grow1", "user.b", 'b'}, {"/mnt-ext4c/grow2", "user.c", 'c'}};
    for (auto& h : host) {
        memset(small, h.fill, 16);
        CHECK(__sys_getxattr(h.file, h.name, val, sizeof val) == 16 && !memcmp(val, small, 16));
    }
    CHECK(__sys_listxattr("/mnt-ext4c/grow1", nullptr, 0) == 14);
    REQUIRE(umount2("/mnt-ext4c", 0) == 0);
    g_len += snprintf(g_text + g_len, sizeof g_text - g_len,
                      "F 2 /moving 0 00000000 1\nX 2 /moving user.grow mmmmmmmm\n"
                      "F 4 /grow1 0 00000000 1\nX 4 /grow1 user.a aaaaaaaaaaaaaaaa\nX 4 /grow1 user.b bbbbbbbbbbbbbbbb\n"
                      "Q 4 /grow1 64\nF 4 /grow2 0 00000000 1\nX 4 /grow2 user.c cccccccccccccccc\nQ 4 /grow2 64\n");
    CHECK(save_text());
}

// Writing until the volume is full ends in -28; what was there before
// reads back, and the full file can still be removed.
UTEST(ext4_write, filling_the_volume_ends_in_enospc) {
    REQUIRE(mount_rw(1) == 0);
    fill_volume_then_free(kMnts[1], 3, 8 << 20);
}

// A writer thread appends numbered chunks; a freeze stops it until the
// thaw, and the volume it leaves is clean with every chunk in place.
namespace {
constexpr int kFreezeChunks = 64;
volatile int g_chunks_written;
char g_writer_stack[16384] __attribute__((aligned(16)));

int freeze_writer(void*) {
    int fd = open("/mnt-ext4/frozen", O_CREAT | O_WRONLY, 0644);
    if (fd < 0) return 1;
    static unsigned char chunk[4096];
    for (int k = 0; k < kFreezeChunks; k++) {
        memset(chunk, 'a' + k % 26, sizeof chunk);
        if (write(fd, chunk, sizeof chunk) != (long)sizeof chunk) break;
        g_chunks_written = k + 1;
        usleep(2000);
    }
    close(fd);
    g_chunks_written = 1000 + g_chunks_written;
    return 0;
}
}  // namespace

UTEST(ext4_write, freeze_and_thaw_under_a_writer) {
    REQUIRE(mount_rw(0) == 0);
    int dir = open("/mnt-ext4", O_RDONLY | O_DIRECTORY);
    REQUIRE(dir >= 0);
    g_chunks_written = 0;
    REQUIRE(utest_spawn_thread(freeze_writer, g_writer_stack + sizeof g_writer_stack) > 0);
    while (g_chunks_written < 8) usleep(1000);
    CHECK(ioctl(dir, 0xc0045877u, 0) == 0);
    int at_freeze = g_chunks_written;
    usleep(100000);
    // At most the write under way when the freeze came finishes.
    CHECK(g_chunks_written <= at_freeze + 1);
    CHECK(ioctl(dir, 0xc0045878u, 0) == 0);
    for (long long end = utest_now_ms() + 20000; g_chunks_written < 1000 && utest_now_ms() < end;) usleep(5000);
    CHECK(g_chunks_written == 1000 + kFreezeChunks);
    close(dir);
    REQUIRE(umount2("/mnt-ext4", 0) == 0);
    static unsigned char want[kFreezeChunks * 4096];
    for (int k = 0; k < kFreezeChunks; k++) memset(want + k * 4096, 'a' + k % 26, 4096);
    g_len += snprintf(g_text + g_len, sizeof g_text - g_len, "F 2 /frozen %d %08x 1\n", (int)sizeof want,
                      crc32(0, want, sizeof want));
    CHECK(save_text());
}

UTEST(ext4_write, a_seeded_stream_on_1k_blocks) { stream_on(0, 4301, 400); }

UTEST(ext4_write, a_seeded_stream_on_4k_blocks) { stream_on(1, 977, 400); }

// The same with the data going through the journal: collapse and insert
// move blocks whose newest bytes may still be only in the journal.
UTEST(ext4_write, a_seeded_stream_of_journalled_data_on_1k_blocks) {
    ext4m::stream_on(kVolumes[0], kMnts[0], "ext4", 2, 6007, 400, false, 4096, "data=journal", "j");
}

UTEST(ext4_write, a_seeded_stream_of_journalled_data_on_4k_blocks) {
    ext4m::stream_on(kVolumes[1], kMnts[1], "ext4", 3, 3313, 400, false, 4096, "data=journal", "j");
}

// With data=journal, a file's newest bytes may be only in the running
// transaction: write-out that does not wait (here sync_file_range) takes
// the folios without committing, and a hole punched inside a block after
// an fsync logs its zeroes in a transaction of its own. Collapse and
// insert drop the cache and move the blocks; the bytes read back in the
// guest, after a remount and on the host are the writer's, on both
// volumes. (volume, path, collapse or insert, offset, length, bytes
// punched at 0 after an fsync, or none)
UTEST(ext4_write, collapse_and_insert_keep_journalled_data) {
    constexpr long kLen = 48 << 10;
    constexpr int kCases = 6;
    const struct {
        int vol;
        const char* name;
        int mode;  // 0x8 collapse, 0x20 insert
        long off, len, punch;
    } cases[kCases] = {
        {0, "jshift-collapse", 0x8, 12288, 8192, -1},
        {0, "jshift-insert", 0x20, 4096, 12288, -1},
        {0, "jshift-punched", 0x8, 8192, 4096, 30100},
        {1, "jshift-collapse", 0x8, 4096, 16384, -1},
        {1, "jshift-insert", 0x20, 20480, 4096, -1},
        {1, "jshift-punched", 0x20, 8192, 4096, 30100},
    };
    static unsigned char want[kCases][kLen + 16384], got[kLen + 16384];
    long size[kCases];
    for (int vol = 0; vol < 2; vol++) {
        wait_for_disk();
        mkdir(kMnts[vol], 0755);
        REQUIRE(mount(kVolumes[vol], kMnts[vol], "ext4", 0, "data=journal") == 0);
        for (int k = 0; k < kCases; k++) {
            const auto& c = cases[k];
            if (c.vol != vol) continue;
            char path[64];
            snprintf(path, sizeof path, "%s/%s", kMnts[vol], c.name);
            unsigned char* w = want[k];
            for (long b = 0; b < kLen; b++) w[b] = (unsigned char)(b / 1024 * 7 + b % 251 + k);
            int fd = open(path, O_CREAT | O_RDWR | O_TRUNC, 0644);
            REQUIRE(fd >= 0);
            CHECK(write(fd, w, kLen) == kLen);
            if (c.punch < 0) {
                CHECK(__sys_sync_file_range2(fd, 0x2, 0, 0, 0, 0) == 0);
            } else {
                CHECK(__sys_fsync(fd) == 0 && fallocate64(fd, 0x3, c.punch, 100) == 0);
                memset(w + c.punch, 0, 100);
            }
            CHECK(fallocate64(fd, c.mode, c.off, c.len) == 0);
            if (c.mode == 0x8) {
                memmove(w + c.off, w + c.off + c.len, kLen - c.off - c.len);
                size[k] = kLen - c.len;
            } else {
                memmove(w + c.off + c.len, w + c.off, kLen - c.off);
                memset(w + c.off, 0, c.len);
                size[k] = kLen + c.len;
            }
            long n = pread(fd, got, sizeof got, 0);
            CHECK(n == size[k] && !memcmp(got, w, size[k]));
            CHECK(close(fd) == 0);
        }
        REQUIRE(umount2(kMnts[vol], 0) == 0);
        REQUIRE(mount(kVolumes[vol], kMnts[vol], "ext4", 0, "data=journal") == 0);
        for (int k = 0; k < kCases; k++) {
            if (cases[k].vol != vol) continue;
            char path[64];
            snprintf(path, sizeof path, "%s/%s", kMnts[vol], cases[k].name);
            int fd = open(path, O_RDONLY);
            long n = fd < 0 ? -1 : pread(fd, got, sizeof got, 0);
            if (fd >= 0) close(fd);
            CHECK(n == size[k] && !memcmp(got, want[k], size[k]));
            g_len += snprintf(g_text + g_len, sizeof g_text - g_len, "F %d /%s %ld %08x 1\n", vol + 2, cases[k].name,
                              size[k], crc32(0, want[k], size[k]));
        }
        REQUIRE(umount2(kMnts[vol], 0) == 0);
    }
    CHECK(save_text());
}

// With data=journal, files written and closed without a sync, then the
// unmount: its own write-out leaves no folio dirty (the log stays free of
// "data will be lost") and the host reads every byte back. (name, size)
UTEST(ext4_write, journalled_writes_reach_the_volume_at_the_unmount) {
    const struct {
        const char* name;
        long size;
    } files[] = {{"jwrite-short", 100}, {"jwrite-blocks", 5000}, {"jwrite-long", 70000}};
    static unsigned char data[70000];
    for (int vol = 0; vol < 2; vol++) {
        wait_for_disk();
        mkdir(kMnts[vol], 0755);
        REQUIRE(mount(kVolumes[vol], kMnts[vol], "ext4", 0, "data=journal") == 0);
        for (const auto& f : files) {
            char path[64];
            snprintf(path, sizeof path, "%s/%s", kMnts[vol], f.name);
            for (long k = 0; k < f.size; k++) data[k] = (unsigned char)(k % 253 + f.size + vol);
            int fd = open(path, O_CREAT | O_WRONLY | O_TRUNC, 0644);
            CHECK(fd >= 0 && write(fd, data, f.size) == f.size);
            CHECK(close(fd) == 0);
            g_len += snprintf(g_text + g_len, sizeof g_text - g_len, "F %d /%s %ld %08x 1\n", vol + 2, f.name, f.size,
                              crc32(0, data, f.size));
        }
        REQUIRE(umount2(kMnts[vol], 0) == 0);
    }
    CHECK(save_text());
}

UTEST(ext4_write, a_remount_to_read_only_leaves_the_volume_clean) {
    REQUIRE(mount_rw(0) == 0);
    int fd = open("/mnt-ext4/late", O_CREAT | O_WRONLY, 0600);
    CHECK(fd >= 0);
    CHECK(write(fd, "late\n", 5) == 5);
    close(fd);
    CHECK(mount(kVolumes[0], kMnts[0], "ext4", MS_REMOUNT | MS_RDONLY, nullptr) == 0);
    CHECK(open("/mnt-ext4/later", O_CREAT | O_WRONLY, 0600) == -1 && errno == EROFS);
    // Back to read-write and again to read-only.
    CHECK(mount(kVolumes[0], kMnts[0], "ext4", MS_REMOUNT, nullptr) == 0);
    CHECK(utest_write_file("/mnt-ext4/later", "later") == 0 && unlink("/mnt-ext4/later") == 0);
    CHECK(mount(kVolumes[0], kMnts[0], "ext4", MS_REMOUNT | MS_RDONLY, nullptr) == 0);
    struct statfs sf;
    CHECK(statfs(kMnts[0], &sf) == 0);
    REQUIRE(umount2("/mnt-ext4", 0) == 0);
    g_len += snprintf(g_text + g_len, sizeof g_text - g_len, "S 2 %llu %llu\n", (unsigned long long)sf.f_bfree,
                      (unsigned long long)sf.f_ffree);
    g_len += snprintf(g_text + g_len, sizeof g_text - g_len, "F 2 /late 5 %08x 1\n",
                      crc32(0, (const unsigned char*)"late\n", 5));
    CHECK(save_text());
}

// A preallocation larger than the volume runs out of space part-way: the
// call fails with -ENOSPC, and the size covers the blocks it did allocate
// (they would otherwise lie past the end of a file of size 0).  The host
// compares the size with the file's extents (the "J" line).
UTEST(ext4_write, preallocation_past_the_free_space_keeps_what_it_allocated) {
    REQUIRE(mount_rw(1) == 0);
    int fd = open("/mnt-ext4b/prealloc-enospc", O_CREAT | O_RDWR, 0644);
    REQUIRE(fd >= 0);
    CHECK(fallocate64(fd, 0, 0, 4ll << 30) == -28);
    struct stat st;
    CHECK(fstat(fd, &st) == 0);
    printf("# size %lld, %lld blocks of 512\n", (long long)st.st_size, (long long)st.st_blocks);
    CHECK(st.st_size > (8 << 20) && st.st_size % 4096 == 0);
    CHECK((long long)st.st_blocks * 512 >= st.st_size);
    CHECK(close(fd) == 0);
    struct statfs sf;
    CHECK(statfs(kMnts[1], &sf) == 0);
    REQUIRE(umount2(kMnts[1], 0) == 0);
    g_len += snprintf(g_text + g_len, sizeof g_text - g_len, "J 3 /prealloc-enospc %lld 4096\n",
                      (long long)st.st_size);
    g_len += snprintf(g_text + g_len, sizeof g_text - g_len, "S 3 %llu %llu\n", (unsigned long long)sf.f_bfree,
                      (unsigned long long)sf.f_ffree);
    CHECK(save_text());
}
