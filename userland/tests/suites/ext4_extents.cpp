// Extent trees of several levels on a 1 KiB-block volume (p2 of the write
// card): a file of 900 one-block extents (a leaf block holds 84, the inode
// 4, so the tree is two levels deep), holes filled in the middle of full
// leaves (joined to their neighbours, or splitting the leaf), a hole
// punched across leaves, a range collapsed and one inserted, a second file
// truncated back into its inode. The guest compares every block with its
// model, before and after a remount; the host then runs e2fsck -fn, reads
// the files back and checks each tree's depth with debugfs
// (tests/user/ext4_image.py check-extents, "Y" lines).
#include <sys/ioctl.h>

#include "ext4_model.h"

using namespace ext4t;
using namespace ext4m;

namespace {

constexpr unsigned long FS_IOC_FIEMAP = 0xc020660b;
constexpr int kBlock = 1024;
constexpr int kMaxBlocks = 2400;

// What each logical block of a file holds: 0 zeroes, else the number of
// the write that put it there (its bytes follow from that number).
struct file_model {
    unsigned short id[kMaxBlocks];
    int blocks;  // the size in blocks
};

void fill(unsigned short id, unsigned char* out) {
    for (int j = 0; j < kBlock; j++) out[j] = id ? (unsigned char)(id * 13 + j * 7 + (j >> 8)) : 0;
}

bool write_block(int fd, file_model* m, int b, unsigned short id) {
    unsigned char buf[kBlock];
    fill(id, buf);
    m->id[b] = id;
    if (b >= m->blocks) m->blocks = b + 1;
    return pwrite(fd, buf, kBlock, (long)b * kBlock) == kBlock;
}

// Blocks that differ from the model (the first few are printed).
int differences(const char* path, const file_model* m) {
    int fd = open(path, O_RDONLY);
    if (fd < 0) return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || st.st_size != (long long)m->blocks * kBlock) {
        printf("# %s: size %lld, the model %d blocks\n", path, (long long)st.st_size, m->blocks);
        close(fd);
        return -1;
    }
    int bad = 0;
    unsigned char got[kBlock], want[kBlock];
    for (int b = 0; b < m->blocks; b++) {
        fill(m->id[b], want);
        if (pread(fd, got, kBlock, (long)b * kBlock) != kBlock || memcmp(got, want, kBlock)) {
            if (bad++ < 4) printf("# %s: block %d differs (model id %u)\n", path, b, m->id[b]);
        }
    }
    close(fd);
    return bad;
}

unsigned model_crc(const file_model* m) {
    unsigned crc = 0;
    unsigned char buf[kBlock];
    for (int b = 0; b < m->blocks; b++) {
        fill(m->id[b], buf);
        crc = crc32(crc, buf, kBlock);
    }
    return crc;
}

// The number of mapped extents FIEMAP reports for the whole file.
long mapped_extents(int fd) {
    fiemap_request<1> fm = {};
    fm.fm_length = ~0ull;
    fm.fm_flags = 1;  // sync first
    fm.fm_extent_count = 0;
    if (ioctl(fd, FS_IOC_FIEMAP, &fm) != 0) return -1;
    return fm.fm_mapped_extents;
}

void note_file(const char* name, const file_model* m, int depth) {
    g_len += snprintf(g_text + g_len, sizeof g_text - g_len, "F 2 %s %ld %08x 1\nY 2 %s %d\n", name,
                      (long)m->blocks * kBlock, model_crc(m), name, depth);
}

int mount_p2() {
    wait_for_disk();
    mkdir("/mnt-ext4", 0755);
    return mount("/dev/mmcblk0p2", "/mnt-ext4", "ext4", 0, nullptr);
}

file_model g_deep, g_shrunk;

}  // namespace

UTEST(ext4_extents, a_file_of_900_extents_changes_inside_a_two_level_tree) {
    REQUIRE(mount_p2() == 0);
    file_model* m = &g_deep;
    int fd = open("/mnt-ext4/deep", O_CREAT | O_RDWR, 0644);
    REQUIRE(fd >= 0);
    bool ok = true;
    // Every other block: 900 extents, each leaf filled from the left.
    for (int k = 0; k < 900; k++) ok &= write_block(fd, m, 2 * k, (unsigned short)(k + 1));
    CHECK(ok);
    CHECK(__sys_fsync(fd) == 0);
    CHECK(mapped_extents(fd) == 900);
    // Each block went to its goal, its left neighbour's physical start
    // plus the distance: a filled hole joins both neighbours.
    for (int b = 201; b < 320; b += 2) ok &= write_block(fd, m, b, (unsigned short)(1000 + b));
    CHECK(ok);
    CHECK(__sys_fsync(fd) == 0);
    long n = mapped_extents(fd);
    if (n != 840) printf("# %ld extents after the holes were filled\n", n);
    CHECK(n == 840);
    // Unwritten blocks in holes join nothing: full leaves split in the
    // middle. Writes into some of them make them written.
    for (int b = 401; b < 520; b += 2) CHECK(fallocate64(fd, 1, (long)b * kBlock, kBlock) == 0);
    n = mapped_extents(fd);
    if (n != 900) printf("# %ld extents after the preallocations\n", n);
    CHECK(n == 900);
    for (int b = 401; b < 440; b += 2) ok &= write_block(fd, m, b, (unsigned short)(2000 + b));
    CHECK(ok);
    CHECK(__sys_fsync(fd) == 0);
    // A hole punched across several leaves: whole leaves empty and go.
    CHECK(fallocate64(fd, 0x3, 100L * kBlock, 300L * kBlock) == 0);
    for (int b = 100; b < 400; b++) m->id[b] = 0;
    // A range collapsed near the end and one inserted near the start.
    CHECK(fallocate64(fd, 0x8, 1000L * kBlock, 200L * kBlock) == 0);
    memmove(m->id + 1000, m->id + 1200, sizeof(m->id[0]) * (m->blocks - 1200));
    m->blocks -= 200;
    CHECK(fallocate64(fd, 0x20, 50L * kBlock, 64L * kBlock) == 0);
    memmove(m->id + 114, m->id + 50, sizeof(m->id[0]) * (m->blocks - 50));
    for (int b = 50; b < 114; b++) m->id[b] = 0;
    m->blocks += 64;
    // Blocks written into the inserted hole, one next to the other.
    for (int b = 60; b < 70; b++) ok &= write_block(fd, m, b, (unsigned short)(3000 + b));
    CHECK(ok);
    CHECK(__sys_fsync(fd) == 0);
    close(fd);
    CHECK(differences("/mnt-ext4/deep", m) == 0);
    REQUIRE(umount2("/mnt-ext4", 0) == 0);
    REQUIRE(mount_p2() == 0);
    CHECK(differences("/mnt-ext4/deep", m) == 0);
    REQUIRE(umount2("/mnt-ext4", 0) == 0);
    note_file("/deep", m, 2);
    CHECK(save_text());
}

UTEST(ext4_extents, a_truncated_tree_moves_back_into_the_inode) {
    REQUIRE(mount_p2() == 0);
    file_model* m = &g_shrunk;
    int fd = open("/mnt-ext4/shrunk", O_CREAT | O_RDWR, 0644);
    REQUIRE(fd >= 0);
    bool ok = true;
    for (int k = 0; k < 400; k++) ok &= write_block(fd, m, 2 * k, (unsigned short)(k + 5000));
    CHECK(ok);
    CHECK(__sys_fsync(fd) == 0);
    CHECK(mapped_extents(fd) == 400);
    // Blocks 0, 2 and 4 stay: three extents fit in the inode again.
    CHECK(ftruncate(fd, 5L * kBlock) == 0);
    m->blocks = 5;
    CHECK(__sys_fsync(fd) == 0);
    CHECK(mapped_extents(fd) == 3);
    struct stat st;
    CHECK(fstat(fd, &st) == 0 && st.st_blocks == 6);
    close(fd);
    CHECK(differences("/mnt-ext4/shrunk", m) == 0);
    REQUIRE(umount2("/mnt-ext4", 0) == 0);
    note_file("/shrunk", m, 0);
    CHECK(save_text());
}

namespace {

// Writes into preallocated blocks, with the zero-out limit at 8 blocks:
// short unwritten rests beside the write are zeroed on disk and become
// written with it, longer ones stay unwritten extents of their own, and a
// written neighbour takes the converted blocks over.
struct conversion_case {
    const char* name;
    int prealloc;        // blocks preallocated from block 0
    int writes[2][2];    // (first block, count) written in turn
    const char* extents; // the leaf extents the host must find
};
const conversion_case kConversions[] = {
    {"/conv-short", 6, {{2, 2}, {0, 0}}, "0-5"},
    {"/conv-head", 20, {{2, 2}, {0, 0}}, "0-3 4-19u"},
    {"/conv-middle", 20, {{10, 2}, {0, 0}}, "0-9u 10-11 12-19u"},
    {"/conv-neighbour", 20, {{2, 2}, {4, 2}}, "0-5 6-19u"},
};

file_model g_conv[4], g_zeroed;

// Freed blocks full of bytes that must never show through a zeroed block.
void leave_stale_blocks() {
    int fd = open("/mnt-ext4/stale", O_CREAT | O_RDWR, 0644);
    unsigned char buf[kBlock];
    memset(buf, 0xA5, sizeof buf);
    for (int b = 0; b < 256; b++) pwrite(fd, buf, kBlock, (long)b * kBlock);
    __sys_fsync(fd);
    close(fd);
    unlink("/mnt-ext4/stale");
    sync();
}

void note_extents(const char* name, const file_model* m, const char* extents) {
    g_len += snprintf(g_text + g_len, sizeof g_text - g_len, "F 2 %s %ld %08x 1\nU 2 %s %s\n", name,
                      (long)m->blocks * kBlock, model_crc(m), name, extents);
}

}  // namespace

UTEST(ext4_extents, writes_into_preallocated_blocks_zero_short_rests) {
    REQUIRE(mount_p2() == 0);
    const char* limit = "/sys/fs/ext4/mmcblk0p2/extent_max_zeroout_kb";
    REQUIRE(utest_write_file(limit, "8") == 0);
    leave_stale_blocks();
    char path[64];
    for (unsigned k = 0; k < sizeof kConversions / sizeof kConversions[0]; k++) {
        const conversion_case& c = kConversions[k];
        file_model* m = &g_conv[k];
        snprintf(path, sizeof path, "/mnt-ext4%s", c.name);
        int fd = open(path, O_CREAT | O_RDWR, 0644);
        REQUIRE(fd >= 0);
        CHECK(fallocate64(fd, 0, 0, (long long)c.prealloc * kBlock) == 0);
        m->blocks = c.prealloc;
        for (auto& w : c.writes)
            for (int b = w[0]; b < w[0] + w[1]; b++) CHECK(write_block(fd, m, b, (unsigned short)(100 * k + b + 1)));
        CHECK(__sys_fsync(fd) == 0);
        close(fd);
        CHECK(differences(path, m) == 0);
        note_extents(c.name, m, c.extents);
    }
    // Zeroing whole written blocks turns them unwritten.
    file_model* m = &g_zeroed;
    int fd = open("/mnt-ext4/zeroed", O_CREAT | O_RDWR, 0644);
    REQUIRE(fd >= 0);
    for (int b = 0; b < 10; b++) CHECK(write_block(fd, m, b, (unsigned short)(700 + b)));
    CHECK(__sys_fsync(fd) == 0);
    CHECK(fallocate64(fd, 0x10, 2L * kBlock, 4L * kBlock) == 0);
    for (int b = 2; b < 6; b++) m->id[b] = 0;
    CHECK(__sys_fsync(fd) == 0);
    close(fd);
    CHECK(differences("/mnt-ext4/zeroed", m) == 0);
    note_extents("/zeroed", m, "0-1 2-5u 6-9");
    CHECK(utest_write_file(limit, "32") == 0);
    REQUIRE(umount2("/mnt-ext4", 0) == 0);
    CHECK(save_text());
}

namespace {

// Holes punched inside one extent, ranges collapsed out of it and inserted
// into it: the pieces keep their state and their blocks.
struct range_case {
    const char* name;
    bool prealloc;  // the 100 blocks preallocated, else written
    int mode;       // fallocate mode of the change
    int first, count;
    const char* extents;
};
const range_case kRanges[] = {
    {"/punched", false, 0x3, 10, 10, "0-9 20-99"},
    {"/punched-unwritten", true, 0x3, 10, 10, "0-9u 20-99u"},
    {"/collapsed", false, 0x8, 10, 10, "0-9 10-89"},
    {"/inserted", false, 0x20, 20, 8, "0-19 28-107"},
};

file_model g_ranges[4];

void model_change(file_model* m, int mode, int first, int count) {
    if (mode == 0x3) {
        for (int b = first; b < first + count; b++) m->id[b] = 0;
    } else if (mode == 0x8) {
        memmove(m->id + first, m->id + first + count, sizeof(m->id[0]) * (m->blocks - first - count));
        m->blocks -= count;
    } else {
        memmove(m->id + first + count, m->id + first, sizeof(m->id[0]) * (m->blocks - first));
        for (int b = first; b < first + count; b++) m->id[b] = 0;
        m->blocks += count;
    }
}

}  // namespace

UTEST(ext4_extents, punch_collapse_and_insert_inside_one_extent) {
    REQUIRE(mount_p2() == 0);
    char path[64];
    for (unsigned k = 0; k < sizeof kRanges / sizeof kRanges[0]; k++) {
        const range_case& c = kRanges[k];
        file_model* m = &g_ranges[k];
        snprintf(path, sizeof path, "/mnt-ext4%s", c.name);
        int fd = open(path, O_CREAT | O_RDWR, 0644);
        REQUIRE(fd >= 0);
        if (c.prealloc) {
            CHECK(fallocate64(fd, 0, 0, 100L * kBlock) == 0);
            m->blocks = 100;
        } else {
            for (int b = 0; b < 100; b++) CHECK(write_block(fd, m, b, (unsigned short)(1000 * (k + 1) + b)));
            CHECK(__sys_fsync(fd) == 0);
        }
        CHECK(fallocate64(fd, c.mode, (long long)c.first * kBlock, (long long)c.count * kBlock) == 0);
        model_change(m, c.mode, c.first, c.count);
        CHECK(__sys_fsync(fd) == 0);
        close(fd);
        CHECK(differences(path, m) == 0);
        note_extents(c.name, m, c.extents);
    }
    // Refusals: a collapse reaching the end of the file or not on a block
    // boundary, an insert at the end, one past the largest file.
    int fd = open("/mnt-ext4/inserted", O_RDWR);
    REQUIRE(fd >= 0);
    long long size = (long long)g_ranges[3].blocks * kBlock;
    CHECK(fallocate64(fd, 0x8, size - 4L * kBlock, 4L * kBlock) == -EINVAL);
    CHECK(fallocate64(fd, 0x8, 100, kBlock) == -EINVAL);
    CHECK(fallocate64(fd, 0x20, size, kBlock) == -EINVAL);
    CHECK(fallocate64(fd, 0x20, 0, 1LL << 42) == -EFBIG);
    close(fd);
    REQUIRE(umount2("/mnt-ext4", 0) == 0);
    CHECK(save_text());
}
