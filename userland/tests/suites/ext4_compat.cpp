// Volumes of the older formats through the ext4 subsystem: an ext2 volume
// (1 KiB blocks, no journal) on p2 and an ext3 one (4 KiB blocks, with a
// journal) on p3, their files mapped by direct and indirect blocks. The
// guest reads what the host wrote, grows, truncates and punches a file
// through every level of the block map, runs the seeded stream on both,
// and leaves its model at 1 MiB into p1 for the host (e2fsck -fn and
// debugfs, tests/user/ext4_image.py check-compat).
#include <sys/ioctl.h>

#include "ext4_model.h"

using namespace ext4t;
using namespace ext4m;

namespace {

constexpr unsigned long FIBMAP = 0x20000001;
const char* const kExt2 = "/dev/mmcblk0p2";
const char* const kExt3 = "/dev/mmcblk0p3";
const char* const kMnt2 = "/mnt-ext2";
const char* const kMnt3 = "/mnt-ext3";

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
