// bigalloc volumes mounted read-write: p2 with 1 KiB blocks in clusters of
// 16, p3 with 4 KiB blocks in clusters of 4, grown online at the end
// (tests/user/ext4_image.py
// make-bigalloc). Files get whole clusters, a cluster two extents share is
// allocated once and freed with its last block, delayed writes reserve a
// cluster once, and a freed cluster that still holds delayed blocks takes
// its reservation back. The guest checks the block counts, the free counts
// and the data, before and after a remount; the host then runs e2fsck -fn
// and reads every file back with debugfs.
#include <sys/ioctl.h>

#include "ext4_model.h"

using namespace ext4t;
using namespace ext4m;

namespace {

const char* const kVolumes[] = {"/dev/mmcblk0p2", "/dev/mmcblk0p3"};
const char* const kMnts[] = {"/mnt-ext4", "/mnt-ext4b"};
constexpr long kCluster = 16384;
constexpr int kBlock = 1024;  // p2
constexpr int kRatio = 16;    // p2's blocks per cluster

int mount_vol(int vol) {
    wait_for_disk();
    mkdir(kMnts[vol], 0755);
    return mount(kVolumes[vol], kMnts[vol], "ext4", 0, nullptr);
}

// p2's free blocks as statfs counts them (reserved clusters are not free).
long long free_blocks() {
    struct statfs sf;
    return statfs(kMnts[0], &sf) == 0 ? (long long)sf.f_bfree : -1;
}

// Clusters the file holds, from its 512-byte block count.
long clusters_of(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0) return -1;
    return (long)(st.st_blocks / (kCluster / 512));
}

unsigned char block_byte(int id, int j) { return (unsigned char)(id * 29 + j * 3 + 1); }

bool write_blocks(int fd, int first, int count, int id) {
    static unsigned char buf[kBlock];
    for (int b = first; b < first + count; b++) {
        for (int j = 0; j < kBlock; j++) buf[j] = block_byte(id + b, j);
        if (pwrite(fd, buf, kBlock, (long)b * kBlock) != kBlock) return false;
    }
    return true;
}

// Whether blocks [first, first + count) hold what write_blocks put there
// (id) or zeroes (id < 0).
bool blocks_hold(int fd, int first, int count, int id) {
    unsigned char buf[kBlock];
    for (int b = first; b < first + count; b++) {
        if (pread(fd, buf, kBlock, (long)b * kBlock) != kBlock) return false;
        for (int j = 0; j < kBlock; j++)
            if (buf[j] != (id < 0 ? 0 : block_byte(id + b, j))) return false;
    }
    return true;
}

void note_file(const char* path, const char* name) {
    unsigned crc;
    long long size;
    if (!file_crc(path, &crc, &size)) return;
    g_len += snprintf(g_text + g_len, sizeof g_text - g_len, "F 2 %s %lld %08x 1\n", name, size, crc);
}

// The kernel log holds no warning and no complaint about reservations.
bool log_is_quiet() {
    static char log[1 << 17];
    long n = __sys_syslog(3, log, (long)sizeof log - 1);
    if (n < 0) return false;
    log[n] = 0;
    static const char* const kBad[] = {"WARNING:", "reserved data blocks", "to_free", "bit already cleared"};
    for (const char* bad : kBad) {
        if (const char* p = strstr(log, bad)) {
            const char* line = p;
            while (line > log && line[-1] != '\n') line--;
            printf("# log: %.*s\n", (int)(strchr(p, '\n') ? strchr(p, '\n') - line : 120), line);
            return false;
        }
    }
    return true;
}

// Removals inside and across clusters of 16 blocks: a cluster stays while
// any block of the file is in it.
struct removal_case {
    const char* name;
    int first, count;     // blocks written
    int mode;             // 0x3 punch, 0 truncate (to first_removed)
    int removed, nremoved;
    long clusters_before, clusters_after;
};
const removal_case kRemovals[] = {
    {"/keep-shared", 16, 16, 0x3, 20, 12, 1, 1},
    {"/free-whole", 16, 16, 0x3, 16, 16, 1, 0},
    {"/punch-across", 0, 41, 0x3, 8, 32, 3, 2},
    {"/truncate-inside", 0, 41, 0, 20, 21, 3, 2},
    {"/truncate-edge", 0, 41, 0, 32, 9, 3, 2},
    {"/truncate-all", 3, 28, 0, 0, 31, 2, 0},
};

}  // namespace

UTEST(ext4_bigalloc, clusters_are_freed_with_their_last_block) {
    REQUIRE(mount_vol(0) == 0);
    char path[64];
    for (const removal_case& c : kRemovals) {
        snprintf(path, sizeof path, "%s%s", kMnts[0], c.name);
        int fd = open(path, O_CREAT | O_RDWR, 0644);
        REQUIRE(fd >= 0);
        CHECK(write_blocks(fd, c.first, c.count, 100));
        CHECK(__sys_fsync(fd) == 0);
        long before = clusters_of(fd);
        if (c.mode) CHECK(fallocate64(fd, c.mode, (long long)c.removed * kBlock, (long long)c.nremoved * kBlock) == 0);
        else CHECK(ftruncate(fd, (long)c.removed * kBlock) == 0);
        CHECK(__sys_fsync(fd) == 0);
        long after = clusters_of(fd);
        if (before != c.clusters_before || after != c.clusters_after)
            printf("# %s: %ld then %ld clusters, want %ld then %ld\n", c.name, before, after, c.clusters_before,
                   c.clusters_after);
        CHECK(before == c.clusters_before && after == c.clusters_after);
        // What stayed reads back; what went reads as zeroes.
        int end = c.mode ? c.first + c.count : c.removed;
        for (int b = c.first; b < end; b++) {
            bool gone = b >= c.removed && b < c.removed + c.nremoved;
            CHECK(blocks_hold(fd, b, 1, gone ? -1 : 100));
        }
        close(fd);
        note_file(path, c.name);
    }
    // Preallocation across a cluster boundary takes both clusters; blocks
    // preallocated beside written ones share their cluster.
    snprintf(path, sizeof path, "%s/prealloc", kMnts[0]);
    int fd = open(path, O_CREAT | O_RDWR, 0644);
    REQUIRE(fd >= 0);
    CHECK(fallocate64(fd, 1, 14L * kBlock, 3L * kBlock) == 0);
    CHECK(clusters_of(fd) == 2);
    CHECK(write_blocks(fd, 12, 2, 300));
    CHECK(__sys_fsync(fd) == 0);
    CHECK(fallocate64(fd, 0, 10L * kBlock, 2L * kBlock) == 0);
    CHECK(clusters_of(fd) == 2);
    CHECK(blocks_hold(fd, 10, 2, -1) && blocks_hold(fd, 12, 2, 300));
    close(fd);
    note_file(path, "/prealloc");
    REQUIRE(umount2(kMnts[0], 0) == 0);
    CHECK(save_text());
}

UTEST(ext4_bigalloc, delayed_writes_reserve_each_cluster_once) {
    REQUIRE(mount_vol(0) == 0);
    char path[64];
    snprintf(path, sizeof path, "%s/delayed", kMnts[0]);
    int fd = open(path, O_CREAT | O_RDWR, 0644);
    REQUIRE(fd >= 0);
    long long f0 = free_blocks();
    // Two blocks of one cluster reserve it once, a block of the next
    // cluster reserves that one.
    CHECK(write_blocks(fd, 3, 1, 0) && write_blocks(fd, 5, 1, 0));
    CHECK(free_blocks() == f0 - kRatio);
    CHECK(write_blocks(fd, 20, 1, 0));
    CHECK(free_blocks() == f0 - 2 * kRatio);
    CHECK(__sys_fsync(fd) == 0);
    CHECK(free_blocks() == f0 - 2 * kRatio);
    CHECK(clusters_of(fd) == 2);
    // A delayed block in a cluster the file has costs nothing.
    CHECK(write_blocks(fd, 7, 1, 0));
    CHECK(free_blocks() == f0 - 2 * kRatio);
    CHECK(__sys_fsync(fd) == 0);
    CHECK(clusters_of(fd) == 2);
    // Freeing a cluster that still holds a delayed block reserves it
    // again: the block gets a new cluster at write-out.
    CHECK(write_blocks(fd, 10, 1, 0));
    CHECK(fallocate64(fd, 0x3, 0, 8L * kBlock) == 0);
    CHECK(free_blocks() == f0 - 2 * kRatio);
    CHECK(__sys_fsync(fd) == 0);
    CHECK(free_blocks() == f0 - 2 * kRatio);
    CHECK(clusters_of(fd) == 2);
    CHECK(blocks_hold(fd, 0, 10, -1) && blocks_hold(fd, 10, 1, 0) && blocks_hold(fd, 20, 1, 0));
    close(fd);
    note_file(path, "/delayed");
    // Everything comes back with the file.
    snprintf(path, sizeof path, "%s/gone", kMnts[0]);
    fd = open(path, O_CREAT | O_RDWR, 0644);
    REQUIRE(fd >= 0);
    long long f1 = free_blocks();
    CHECK(write_blocks(fd, 0, 40, 7));
    CHECK(free_blocks() == f1 - 3 * kRatio);
    close(fd);
    CHECK(unlink(path) == 0);
    CHECK(free_blocks() == f1);
    REQUIRE(umount2(kMnts[0], 0) == 0);
    // After a remount the files read back as written.
    REQUIRE(mount_vol(0) == 0);
    snprintf(path, sizeof path, "%s/delayed", kMnts[0]);
    fd = open(path, O_RDONLY);
    CHECK(fd >= 0 && blocks_hold(fd, 10, 1, 0) && blocks_hold(fd, 20, 1, 0) && blocks_hold(fd, 0, 10, -1));
    close(fd);
    REQUIRE(umount2(kMnts[0], 0) == 0);
    CHECK(save_text());
}

// Delayed blocks beside preallocated ones in a cluster the file has go
// into the cluster's unwritten blocks next to them, which join the
// preallocated extent until their write completes: write-out still sends
// them (they are not preallocated zeroes).
UTEST(ext4_bigalloc, delayed_blocks_joining_a_preallocated_extent_are_written) {
    REQUIRE(mount_vol(0) == 0);
    char path[64];
    snprintf(path, sizeof path, "%s/joined", kMnts[0]);
    int fd = open(path, O_CREAT | O_RDWR, 0644);
    REQUIRE(fd >= 0);
    CHECK(fallocate64(fd, 1, 0, 2L * kBlock) == 0);
    CHECK(write_blocks(fd, 2, 2, 500));
    CHECK(__sys_fsync(fd) == 0);
    close(fd);
    REQUIRE(umount2(kMnts[0], 0) == 0);
    REQUIRE(mount_vol(0) == 0);
    fd = open(path, O_RDONLY);
    CHECK(fd >= 0 && blocks_hold(fd, 0, 2, -1) && blocks_hold(fd, 2, 2, 500));
    close(fd);
    note_file(path, "/joined");
    REQUIRE(umount2(kMnts[0], 0) == 0);
    CHECK(save_text());
}

UTEST(ext4_bigalloc, filling_the_volume_ends_in_enospc) {
    REQUIRE(mount_vol(1) == 0);
    fill_volume_then_free(kMnts[1], 3, 4 << 20);
}

UTEST(ext4_bigalloc, a_seeded_stream_on_16_block_clusters) {
    ext4m::stream_on(kVolumes[0], kMnts[0], "ext4", 2, 5113, 300, false, kCluster);
}

UTEST(ext4_bigalloc, a_seeded_stream_on_4_block_clusters) {
    ext4m::stream_on(kVolumes[1], kMnts[1], "ext4", 3, 811, 300, false, kCluster);
}

// p3 (15 MiB, groups of 512 clusters, the last one short) grows online to
// its 32 MiB partition: the last group is filled, then whole groups are
// added. Group extension and addition refuse bigalloc volumes. The new
// space takes a preallocation larger than the old volume had free.
UTEST(ext4_bigalloc, the_volume_grows_to_its_partition) {
    constexpr unsigned long EXT4_IOC_GROUP_EXTEND = 0x80046607, EXT4_IOC_GROUP_ADD = 0x80286608,
                            EXT4_IOC_RESIZE_FS = 0x80086610;
    constexpr long long kPartBlocks = 8192;  // 32 MiB of 4 KiB blocks
    constexpr long long kGrown = kPartBlocks - 4;
    REQUIRE(mount_vol(1) == 0);
    int fd = open(kMnts[1], O_RDONLY);
    REQUIRE(fd >= 0);
    struct statfs before;
    REQUIRE(statfs(kMnts[1], &before) == 0);
    unsigned last = 4096;
    CHECK(ioctl(fd, EXT4_IOC_GROUP_EXTEND, &last) == -1 && errno == EOPNOTSUPP);
    static unsigned char group[40];
    CHECK(ioctl(fd, EXT4_IOC_GROUP_ADD, group) == -1 && errno == EOPNOTSUPP);
    CHECK(utest_log_contains("Online resizing not supported with bigalloc"));
    // Past the partition: its last block cannot be read.
    unsigned long long n = kPartBlocks + 4;
    CHECK(ioctl(fd, EXT4_IOC_RESIZE_FS, &n) == -1 && errno == ENOSPC);
    CHECK(utest_log_contains("can't read last block, resize aborted"));
    n = kPartBlocks - 2;  // rounded down to whole clusters
    CHECK(ioctl(fd, EXT4_IOC_RESIZE_FS, &n) == 0);
    CHECK(utest_log_contains("resizing filesystem from 3840 to 8188 blocks"));
    CHECK(utest_log_contains("resized filesystem to 8188"));
    struct statfs after;
    REQUIRE(statfs(kMnts[1], &after) == 0);
    CHECK(after.f_blocks > before.f_blocks + 4000 && after.f_bfree > before.f_bfree + 4000);
    close(fd);
    // 20 MiB preallocated: more than the old volume had free.
    char big[64], path[64];
    snprintf(big, sizeof big, "%s/grown-space", kMnts[1]);
    int b = open(big, O_RDWR | O_CREAT, 0644);
    REQUIRE(b >= 0);
    CHECK((long long)before.f_bfree * before.f_bsize < (20ll << 20));
    CHECK(fallocate64(b, 0, 0, 20ll << 20) == 0);
    close(b);
    // A written file beside it.
    static unsigned char chunk[65536];
    snprintf(path, sizeof path, "%s/grown", kMnts[1]);
    int w = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    REQUIRE(w >= 0);
    for (unsigned k = 0; k < sizeof chunk; k++) chunk[k] = (unsigned char)(k * 7 + (k >> 9));
    const long total = sizeof chunk;
    CHECK(write(w, chunk, sizeof chunk) == total);
    unsigned crc = crc32(0, chunk, sizeof chunk);
    CHECK(__sys_fsync(w) == 0);
    close(w);
    REQUIRE(umount2(kMnts[1], 0) == 0);
    REQUIRE(mount_vol(1) == 0);
    unsigned got;
    long long size;
    CHECK(file_crc(path, &got, &size) && size == total && got == crc);
    struct stat st;
    CHECK(stat(big, &st) == 0 && st.st_size == (20ll << 20) && st.st_blocks == (20ll << 20) / 512);
    struct statfs last_sf;
    REQUIRE(statfs(kMnts[1], &last_sf) == 0);
    REQUIRE(umount2(kMnts[1], 0) == 0);
    g_len += snprintf(g_text + g_len, sizeof g_text - g_len, "B 3 / %lld\nF 3 /grown %ld %08x 1\nS 3 %llu %llu\n",
                      kGrown, total, crc, (unsigned long long)last_sf.f_bfree, (unsigned long long)last_sf.f_ffree);
    CHECK(save_text());
}

// p4: a 6 MiB volume of 1 KiB blocks (its super block in block 1, inside
// cluster 0) in clusters of 16 and groups of 4096 blocks, in a 24 MiB
// partition, grows online to it; the new groups take a preallocation too
// large for the old volume.
UTEST(ext4_bigalloc, a_volume_of_1k_blocks_grows_online) {
    constexpr unsigned long EXT4_IOC_RESIZE_FS = 0x80086610;
    const char* const dev = "/dev/mmcblk0p4";
    const char* const mnt = "/mnt-ext4g";
    wait_for_disk();
    mkdir(mnt, 0755);
    REQUIRE(mount(dev, mnt, "ext4", 0, nullptr) == 0);
    int fd = open(mnt, O_RDONLY);
    REQUIRE(fd >= 0);
    unsigned long long n = 24576;
    CHECK(ioctl(fd, EXT4_IOC_RESIZE_FS, &n) == 0);
    CHECK(utest_log_contains("(mmcblk0p4): resized filesystem to 24576"));
    close(fd);
    int big = open("/mnt-ext4g/grown-space", O_RDWR | O_CREAT, 0644);
    REQUIRE(big >= 0);
    CHECK(fallocate64(big, 0, 0, 12ll << 20) == 0);
    close(big);
    static const char text[] = "after the growth\n";
    REQUIRE(utest_write_file("/mnt-ext4g/grown", text) == 0);
    REQUIRE(umount2(mnt, 0) == 0);
    REQUIRE(mount(dev, mnt, "ext4", 0, nullptr) == 0);
    struct stat st;
    CHECK(stat("/mnt-ext4g/grown-space", &st) == 0 && st.st_blocks == (12ll << 20) / 512);
    REQUIRE(umount2(mnt, 0) == 0);
    g_len += snprintf(g_text + g_len, sizeof g_text - g_len, "B 4 / 24576\nF 4 /grown %ld %08x 1\n",
                      (long)sizeof text - 1, crc32(0, (const unsigned char*)text, sizeof text - 1));
    CHECK(save_text());
}

UTEST(ext4_bigalloc, the_kernel_log_has_no_warning) { CHECK(log_is_quiet()); }
