// A 20 MiB ext4 volume (1 KiB blocks, last group short) in a 136 MiB
// partition (p2). The guest removes a directory as its first change, grows
// the volume online (the last group first, then to the partition's size),
// uses the new space, and defragments a file onto a preallocated donor; the
// host's e2fsck -fn, dumpe2fs and debugfs judge the result
// (tests/user/ext4_image.py check-resize).
#include <sys/ioctl.h>
#include <sys/statfs.h>
#include <sys/wait.h>

#include "ext4_model.h"

using namespace ext4t;
using namespace ext4m;

namespace {

constexpr unsigned long EXT4_IOC_GROUP_EXTEND = 0x80046607, EXT4_IOC_MOVE_EXT = 0xC028660F,
                        EXT4_IOC_RESIZE_FS = 0x80086610, FITRIM = 0xC0185879, FS_IOC_FIEMAP = 0xC020660B;
constexpr unsigned long long kPartBlocks = 139264;  // 136 MiB of 1 KiB blocks
const char* const kDev = "/dev/mmcblk0p2";
const char* const kDir = "/mnt-resize";

using fiemap = fiemap_request<64>;

struct move_extent {
    unsigned reserved, donor_fd;
    unsigned long long orig_start, donor_start, len, moved_len;
};

int mount_resize() {
    wait_for_disk();
    mkdir(kDir, 0755);
    return mount(kDev, kDir, "ext4", 0, nullptr);
}

// The file's extents, or -1; *highest the end of the last one in bytes.
int extents_of(const char* path, unsigned long long* highest = nullptr) {
    int fd = open(path, O_RDONLY);
    if (fd < 0) return -1;
    static fiemap fm;
    memset(&fm, 0, sizeof fm);
    fm.fm_length = ~0ull;
    fm.fm_extent_count = 64;
    int r = ioctl(fd, FS_IOC_FIEMAP, &fm);
    close(fd);
    if (r) return -1;
    if (highest) {
        *highest = 0;
        for (unsigned k = 0; k < fm.fm_mapped_extents; k++) {
            unsigned long long e = fm.fm_extents[k].fe_physical + fm.fm_extents[k].fe_length;
            if (e > *highest) *highest = e;
        }
    }
    return (int)fm.fm_mapped_extents;
}

long long blocks_of(const char* mnt) {
    struct statfs st;
    return statfs(mnt, &st) == 0 ? (long long)st.f_blocks : -1;
}

// The command's result as uid 1000 (0 or an errno).
int as_user(int fd, unsigned long cmd, void* arg) {
    pid_t pid = fork();
    if (pid == 0) _exit(__sys_setuid(1000) ? 100 : ioctl(fd, cmd, arg) == 0 ? 0 : errno);
    int st;
    return waitpid(pid, &st, 0) == pid && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

void note(const char* fmt, const char* a, long b = 0, unsigned c = 0) {
    g_len += snprintf(g_text + g_len, sizeof g_text - g_len, fmt, a, b, c);
}

unsigned char g_buf[64 << 10];

}  // namespace

// Removing a directory is the first change after the mount: its inode's
// eviction (at the latest when the unmount drops its entry) reads a bitmap
// no one read yet.
UTEST(ext4_resize, rmdir_as_the_first_change) {
    REQUIRE(mount_resize() == 0);
    CHECK(rmdir("/mnt-resize/gone") == 0);
    REQUIRE(umount2(kDir, 0) == 0);
    CHECK(!utest_log_contains("scheduling while atomic"));
}

UTEST(ext4_resize, the_volume_grows_to_its_partition) {
    REQUIRE(mount_resize() == 0);
    int fd = open(kDir, O_RDONLY);
    REQUIRE(fd >= 0);
    long long before = blocks_of(kDir);
    // Shrinking, and growing by someone without the right, are refused.
    unsigned long long n = 10000;
    CHECK(ioctl(fd, EXT4_IOC_RESIZE_FS, &n) == -1 && errno == EINVAL);
    n = kPartBlocks;
    CHECK(as_user(fd, EXT4_IOC_RESIZE_FS, &n) == EPERM);
    // The short last group is filled first: 20480 blocks become 24577.
    unsigned last = 24577;
    CHECK(ioctl(fd, EXT4_IOC_GROUP_EXTEND, &last) == 0);
    long long mid = blocks_of(kDir);
    CHECK(mid == before + 24577 - 20480);
    // Its end is a group boundary now: the old request cannot go further.
    last = 40000;
    CHECK(ioctl(fd, EXT4_IOC_GROUP_EXTEND, &last) == -1 && errno == EPERM);
    CHECK(ioctl(fd, EXT4_IOC_RESIZE_FS, &n) == 0);
    long long after = blocks_of(kDir);
    CHECK(after > mid + 100000);
    CHECK(utest_log_contains("resizing filesystem from 24577 to 139264 blocks"));
    CHECK(utest_log_contains("resized filesystem to 139264"));
    // The same size again changes nothing.
    CHECK(ioctl(fd, EXT4_IOC_RESIZE_FS, &n) == 0 && blocks_of(kDir) == after);
    // Trim: privileged only.
    unsigned long long range[3] = {0, ~0ull, 0};
    CHECK(as_user(fd, FITRIM, range) == EPERM);
    close(fd);
    // 30 MiB preallocated cannot fit below the old end; a written file
    // beside it.
    int big = open("/mnt-resize/fill", O_RDWR | O_CREAT, 0644);
    REQUIRE(big >= 0);
    CHECK(fallocate64(big, 0, 0, 30ll << 20) == 0);
    close(big);
    unsigned long long highest = 0;
    CHECK(extents_of("/mnt-resize/fill", &highest) > 0 && highest > 24577ull * 1024);
    for (int k = 0; k < (int)sizeof g_buf; k++) g_buf[k] = (unsigned char)(k * 13 + 5);
    int w = open("/mnt-resize/data2", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    REQUIRE(w >= 0);
    CHECK(write(w, g_buf, sizeof g_buf) == (long)sizeof g_buf && __sys_fsync(w) == 0);
    close(w);
    REQUIRE(umount2(kDir, 0) == 0);
    // After a remount the size stays and the host's file reads as made.
    REQUIRE(mount_resize() == 0);
    CHECK(blocks_of(kDir) == after);
    const char* pos = nullptr;
    const char* line = next_line(manifest(), &pos, 'F');
    words ww;
    REQUIRE(line && split(line, &ww) == 3);
    unsigned crc;
    long long size;
    CHECK(file_crc("/mnt-resize/data.bin", &crc, &size) && size == (long long)ww.num(1) &&
          crc == (unsigned)ww.num(2, 16));
    CHECK(file_crc("/mnt-resize/data2", &crc, &size) && size == (long long)sizeof g_buf &&
          crc == crc32(0, g_buf, sizeof g_buf));
    REQUIRE(umount2(kDir, 0) == 0);
    note("B 2 %s %ld\n", "/", (long)kPartBlocks);
    note("F 2 %s %ld %08x 1\n", "/data2", (long)sizeof g_buf, crc32(0, g_buf, sizeof g_buf));
    note("F 2 %s %ld %08x 1\n", "/data.bin", (long)ww.num(1), (unsigned)ww.num(2, 16));
    CHECK(save_text());
}

// A file written in pieces between the pieces of another is moved onto a
// preallocated donor: every block moves, its data stays, its extents are
// few, the donor reads zeroes.
UTEST(ext4_resize, extents_move_onto_a_donor) {
    REQUIRE(mount_resize() == 0);
    for (int k = 0; k < (int)sizeof g_buf; k++) g_buf[k] = (unsigned char)(k * 7 + 3);
    int f = open("/mnt-resize/frag", O_RDWR | O_CREAT | O_TRUNC, 0644);
    int pad = open("/mnt-resize/pad", O_RDWR | O_CREAT | O_TRUNC, 0644);
    REQUIRE(f >= 0 && pad >= 0);
    for (int k = 0; k < 16; k++) {
        CHECK(write(f, g_buf + k * 4096, 4096) == 4096 && __sys_fsync(f) == 0);
        CHECK(write(pad, g_buf, 4096) == 4096 && __sys_fsync(pad) == 0);
    }
    // The allocator's preallocation may keep the file in few pieces; the
    // move below is judged by its count, the data and the donor.
    CHECK(extents_of("/mnt-resize/frag") >= 1);
    int donor = open("/mnt-resize/donor", O_RDWR | O_CREAT | O_TRUNC, 0644);
    REQUIRE(donor >= 0);
    CHECK(fallocate64(donor, 0, 0, sizeof g_buf) == 0);
    // Bad pairs and ranges.
    move_extent me = {0, (unsigned)f, 0, 0, 64, 0};
    CHECK(ioctl(f, EXT4_IOC_MOVE_EXT, &me) == -1 && errno == EINVAL);
    me = {0, (unsigned)donor, 64, 64, 8, 0};
    CHECK(ioctl(f, EXT4_IOC_MOVE_EXT, &me) == -1 && errno == EINVAL);
    me = {0, (unsigned)donor, 1, 2, 8, 0};
    CHECK(ioctl(f, EXT4_IOC_MOVE_EXT, &me) == -1 && errno == EINVAL);
    int ro = open("/mnt-resize/donor", O_RDONLY);
    me = {0, (unsigned)ro, 0, 0, 64, 0};
    CHECK(ioctl(f, EXT4_IOC_MOVE_EXT, &me) == -1 && errno == EBADF);
    close(ro);
    // A donor that is one hole takes nothing.
    int hole = open("/mnt-resize/hole", O_RDWR | O_CREAT | O_TRUNC, 0644);
    REQUIRE(hole >= 0);
    CHECK(ftruncate(hole, sizeof g_buf) == 0);
    me = {0, (unsigned)hole, 0, 0, 64, 0};
    CHECK(ioctl(f, EXT4_IOC_MOVE_EXT, &me) == 0 && me.moved_len == 0);
    close(hole);
    CHECK(unlink("/mnt-resize/hole") == 0);
    // The whole file moves.
    me = {0, (unsigned)donor, 0, 0, 64, 0};
    CHECK(ioctl(f, EXT4_IOC_MOVE_EXT, &me) == 0 && me.moved_len == 64);
    CHECK(extents_of("/mnt-resize/frag") <= 2);
    static unsigned char back[64 << 10];
    CHECK(pread(f, back, sizeof back, 0) == (long)sizeof back && !memcmp(back, g_buf, sizeof back));
    CHECK(pread(donor, back, sizeof back, 0) == (long)sizeof back);
    bool zero = true;
    for (unsigned k = 0; k < sizeof back; k++) zero &= back[k] == 0;
    CHECK(zero);
    close(donor);
    close(pad);
    close(f);
    CHECK(unlink("/mnt-resize/donor") == 0);
    REQUIRE(umount2(kDir, 0) == 0);
    REQUIRE(mount_resize() == 0);
    unsigned crc;
    long long size;
    CHECK(file_crc("/mnt-resize/frag", &crc, &size) && size == (long long)sizeof g_buf &&
          crc == crc32(0, g_buf, sizeof g_buf));
    REQUIRE(umount2(kDir, 0) == 0);
    note("F 2 %s %ld %08x 1\n", "/frag", (long)sizeof g_buf, crc32(0, g_buf, sizeof g_buf));
    note("T 2 %s %ld\n", "/frag", 2);
    CHECK(save_text());
}

// After a move the file's cached pages belong to its new blocks: data
// dirtied through a shared mapping before the move, and writes through
// the same mapping and through write() after it, once the donor (with the
// old blocks) is gone and another file took them, reach the file and
// leave the other file alone.
// In ordered mode the journal writes the re-mapped pages before the
// exchange commits; with data=writeback the data goes to the donor's
// blocks first. Both leave the same file. The names carry the mode.
void move_then_write(const char* options, const char* cached_name, const char* other_name) {
    wait_for_disk();
    mkdir(kDir, 0755);
    REQUIRE(mount(kDev, kDir, "ext4", 0, options) == 0);
    char cached[64], other_path[64], pad_path[64], donor_path[64];
    snprintf(cached, sizeof cached, "%s%s", kDir, cached_name);
    snprintf(other_path, sizeof other_path, "%s%s", kDir, other_name);
    snprintf(pad_path, sizeof pad_path, "%s%s.pad", kDir, cached_name);
    snprintf(donor_path, sizeof donor_path, "%s%s.donor", kDir, cached_name);
    constexpr unsigned kSize = 64 << 10;
    for (unsigned k = 0; k < kSize; k++) g_buf[k] = (unsigned char)(k * 11 + 1);
    int f = open(cached, O_RDWR | O_CREAT | O_TRUNC, 0644);
    int pad = open(pad_path, O_RDWR | O_CREAT | O_TRUNC, 0644);
    REQUIRE(f >= 0 && pad >= 0);
    for (int k = 0; k < 16; k++) {
        CHECK(write(f, g_buf + k * 4096, 4096) == 4096 && __sys_fsync(f) == 0);
        CHECK(write(pad, g_buf, 4096) == 4096 && __sys_fsync(pad) == 0);
    }
    long m = __sys_mmap(nullptr, kSize, 3 /* read, write */, 1 /* shared */, f, 0);
    REQUIRE((unsigned long)m < (unsigned long)-4095);
    unsigned char* map = (unsigned char*)m;
    // Dirtied before the move, never synced.
    memset(map + 3 * 4096, 0xB3, 4096);
    memset(g_buf + 3 * 4096, 0xB3, 4096);
    int donor = open(donor_path, O_RDWR | O_CREAT | O_TRUNC, 0644);
    REQUIRE(donor >= 0);
    CHECK(fallocate64(donor, 0, 0, kSize) == 0);
    move_extent me = {0, (unsigned)donor, 0, 0, 64, 0};
    CHECK(ioctl(f, EXT4_IOC_MOVE_EXT, &me) == 0 && me.moved_len == 64);
    close(donor);
    CHECK(unlink(donor_path) == 0);
    CHECK(__sys_fsync(f) == 0);
    // Another file takes the freed blocks.
    static unsigned char other[kSize];
    for (unsigned k = 0; k < kSize; k++) other[k] = (unsigned char)(k * 5 + 77);
    int o = open(other_path, O_RDWR | O_CREAT | O_TRUNC, 0644);
    REQUIRE(o >= 0);
    CHECK(write(o, other, kSize) == (long)kSize && __sys_fsync(o) == 0);
    close(o);
    // Later writes through both ways.
    memset(g_buf + 7 * 4096 + 100, 0xC7, 3000);
    CHECK(pwrite(f, g_buf + 7 * 4096 + 100, 3000, 7 * 4096 + 100) == 3000);
    memset(map + 9 * 4096, 0xD9, 4096);
    memset(g_buf + 9 * 4096, 0xD9, 4096);
    CHECK(__sys_munmap(m, kSize) == 0);
    sync();
    static unsigned char back[kSize];
    CHECK(pread(f, back, kSize, 0) == (long)kSize && !memcmp(back, g_buf, kSize));
    close(pad);
    close(f);
    REQUIRE(umount2(kDir, 0) == 0);
    REQUIRE(mount(kDev, kDir, "ext4", 0, options) == 0);
    unsigned crc;
    long long size;
    CHECK(file_crc(cached, &crc, &size) && size == (long long)kSize && crc == crc32(0, g_buf, kSize));
    CHECK(file_crc(other_path, &crc, &size) && size == (long long)kSize && crc == crc32(0, other, kSize));
    REQUIRE(umount2(kDir, 0) == 0);
    note("F 2 %s %ld %08x 1\n", cached_name, (long)kSize, crc32(0, g_buf, kSize));
    note("F 2 %s %ld %08x 1\n", other_name, (long)kSize, crc32(0, other, kSize));
    note("T 2 %s %ld\n", cached_name, 2);
}

UTEST(ext4_resize, moved_pages_follow_their_blocks) {
    move_then_write(nullptr, "/cached", "/other");
    move_then_write("data=writeback", "/cached-wb", "/other-wb");
    CHECK(save_text());
}

// The boot-loader inode (5) takes a file's blocks and gives it its own:
// the first swap leaves the file empty (inode 5 was never used), a second
// brings the data back, a third leaves it with inode 5 for the host to
// read. Only the owner with privilege, on a file open for writing with
// one link, may swap.
UTEST(ext4_resize, the_boot_loader_inode_swaps_with_a_file) {
    constexpr unsigned long EXT4_IOC_SWAP_BOOT = 0x20006611;
    REQUIRE(mount_resize() == 0);
    for (int k = 0; k < 8192; k++) g_buf[k] = (unsigned char)(k * 13 + 5);
    int fd = open("/mnt-resize/boot.img", O_RDWR | O_CREAT | O_TRUNC, 0644);
    REQUIRE(fd >= 0);
    CHECK(write(fd, g_buf, 8192) == 8192 && __sys_fsync(fd) == 0);
    int ro = open("/mnt-resize/boot.img", O_RDONLY);
    CHECK(ioctl(ro, EXT4_IOC_SWAP_BOOT, 0) == -1 && errno == EBADF);
    close(ro);
    CHECK(link("/mnt-resize/boot.img", "/mnt-resize/boot.two") == 0);
    CHECK(ioctl(fd, EXT4_IOC_SWAP_BOOT, 0) == -1 && errno == EINVAL);
    CHECK(unlink("/mnt-resize/boot.two") == 0);
    CHECK(as_user(fd, EXT4_IOC_SWAP_BOOT, nullptr) == EPERM);
    static unsigned char back[8192];
    struct stat st;
    CHECK(ioctl(fd, EXT4_IOC_SWAP_BOOT, 0) == 0);
    CHECK(fstat(fd, &st) == 0 && st.st_size == 0 && st.st_blocks == 0 && pread(fd, back, 8192, 0) == 0);
    CHECK(ioctl(fd, EXT4_IOC_SWAP_BOOT, 0) == 0);
    CHECK(fstat(fd, &st) == 0 && st.st_size == 8192 && st.st_blocks == 16);
    CHECK(pread(fd, back, 8192, 0) == 8192 && !memcmp(back, g_buf, 8192));
    CHECK(ioctl(fd, EXT4_IOC_SWAP_BOOT, 0) == 0);
    close(fd);
    REQUIRE(umount2(kDir, 0) == 0);
    REQUIRE(mount_resize() == 0);
    CHECK(stat("/mnt-resize/boot.img", &st) == 0 && st.st_size == 0);
    REQUIRE(umount2(kDir, 0) == 0);
    note("F 2 %s %ld %08x 1\n", "<5>", 8192, crc32(0, g_buf, 8192));
    note("F 2 %s %ld %08x 1\n", "/boot.img", 0, 0);
    CHECK(save_text());
}

// The extent-status cache as mapping records: written blocks at the
// device address FIEMAP gives, unwritten ones flagged 0x800, delayed ones
// (not yet written back) flagged delayed and unknown without an address,
// the last record flagged last; bad flags and an empty range refused.
UTEST(ext4_resize, the_extent_cache_reports_what_it_holds) {
    constexpr unsigned long EXT4_IOC_GET_ES_CACHE = 0xC020662A;
    REQUIRE(mount_resize() == 0);
    int fd = open("/mnt-resize/escache", O_RDWR | O_CREAT | O_TRUNC, 0644);
    REQUIRE(fd >= 0);
    CHECK(write(fd, g_buf, 16384) == 16384 && __sys_fsync(fd) == 0);
    CHECK(fallocate64(fd, 0, 32768, 16384) == 0);
    CHECK(pwrite(fd, g_buf, 4096, 65536) == 4096);
    static fiemap fm, all;
    memset(&all, 0, sizeof all);
    all.fm_length = 16384;
    all.fm_extent_count = 64;
    CHECK(ioctl(fd, FS_IOC_FIEMAP, &all) == 0 && all.fm_mapped_extents >= 1);
    memset(&fm, 0, sizeof fm);
    fm.fm_length = ~0ull;
    fm.fm_flags = 4;  // read the whole tree into the cache first
    fm.fm_extent_count = 64;
    CHECK(ioctl(fd, EXT4_IOC_GET_ES_CACHE, &fm) == 0 && fm.fm_mapped_extents >= 3);
    bool written = false, unwritten = false, delayed = false, rising = true;
    for (unsigned k = 0; k < fm.fm_mapped_extents; k++) {
        const auto& e = fm.fm_extents[k];
        if (k) rising &= e.fe_logical >= fm.fm_extents[k - 1].fe_logical + fm.fm_extents[k - 1].fe_length;
        CHECK(!!(e.fe_flags & 1) == (k + 1 == fm.fm_mapped_extents));
        if (e.fe_logical == 0)
            written = (e.fe_flags & ~1u) == 0 && e.fe_physical == all.fm_extents[0].fe_physical &&
                      e.fe_length >= all.fm_extents[0].fe_length;
        if (e.fe_logical == 32768) unwritten = (e.fe_flags & 0x800) && e.fe_length == 16384;
        if (e.fe_logical == 65536) delayed = (e.fe_flags & 6) == 6 && e.fe_physical == 0 && e.fe_length == 4096;
    }
    CHECK(rising && written && unwritten && delayed);
    // Counting only gives the same number.
    unsigned n = fm.fm_mapped_extents;
    memset(&fm, 0, sizeof fm);
    fm.fm_length = ~0ull;
    CHECK(ioctl(fd, EXT4_IOC_GET_ES_CACHE, &fm) == 0 && fm.fm_mapped_extents == n);
    memset(&fm, 0, sizeof fm);
    fm.fm_length = ~0ull;
    fm.fm_flags = 0x10;
    CHECK(ioctl(fd, EXT4_IOC_GET_ES_CACHE, &fm) == -1 && errno == 53 /* EBADR */ && fm.fm_flags == 0x10);
    memset(&fm, 0, sizeof fm);
    CHECK(ioctl(fd, EXT4_IOC_GET_ES_CACHE, &fm) == -1 && errno == EINVAL);
    close(fd);
    CHECK(unlink("/mnt-resize/escache") == 0);
    REQUIRE(umount2(kDir, 0) == 0);
}

// Volumes whose growth needs more descriptor blocks than they have take on
// the meta_bg layout while mounted: p3 (no resize inode) at once, p4 after
// its one reserved block is used up (a first pass to 32 groups, then the
// conversion, then the rest). Both grow to 40 groups: a full meta group
// and a part of the next, whose space is then used; files written before
// and after read back.
UTEST(ext4_resize, volumes_out_of_descriptor_blocks_convert_to_meta_bg) {
    constexpr unsigned long long kMetaBlocks = 40960;  // 40 MiB of 1 KiB blocks
    struct volume {
        const char *dev, *dir;
        int vol;
        const char* pass;  // the kernel's "resizing" line of the pass that converts
    } vols[] = {{"/dev/mmcblk0p3", "/mnt-meta3", 3, "(mmcblk0p3): resizing filesystem from 4096 to 40960 blocks"},
                {"/dev/mmcblk0p4", "/mnt-meta4", 4, "(mmcblk0p4): resizing filesystem from 32769 to 40960 blocks"}};
    for (int k = 0; k < (int)sizeof g_buf; k++) g_buf[k] = (unsigned char)(k * 3 + 11);
    for (const volume& v : vols) {
        wait_for_disk();
        mkdir(v.dir, 0755);
        REQUIRE(mount(v.dev, v.dir, "ext4", 0, nullptr) == 0);
        char p[64];
        snprintf(p, sizeof p, "%s/before", v.dir);
        CHECK(utest_write_file(p, "before\n") == 0);
        int fd = open(v.dir, O_RDONLY);
        REQUIRE(fd >= 0);
        unsigned long long n = kMetaBlocks;
        long long before = blocks_of(v.dir);
        CHECK(ioctl(fd, EXT4_IOC_RESIZE_FS, &n) == 0);
        close(fd);
        long long after = blocks_of(v.dir);
        CHECK(after > before + 30000);
        CHECK(utest_log_contains(v.pass));
        snprintf(p, sizeof p, "(mmcblk0p%d): resized filesystem to 40960", v.vol);
        CHECK(utest_log_contains(p));
        // 20 MiB preallocated only fit in the new groups; a written file.
        snprintf(p, sizeof p, "%s/fill", v.dir);
        int big = open(p, O_RDWR | O_CREAT, 0644);
        REQUIRE(big >= 0);
        CHECK(fallocate64(big, 0, 0, 20ll << 20) == 0);
        close(big);
        unsigned long long highest = 0;
        CHECK(extents_of(p, &highest) > 0 && highest > 4096ull * 1024);
        snprintf(p, sizeof p, "%s/after", v.dir);
        int w = open(p, O_WRONLY | O_CREAT | O_TRUNC, 0644);
        REQUIRE(w >= 0);
        bool wrote = true;
        for (int k = 0; k < 4; k++) wrote &= write(w, g_buf, sizeof g_buf) == (long)sizeof g_buf;
        CHECK(wrote && __sys_fsync(w) == 0);
        close(w);
        REQUIRE(umount2(v.dir, 0) == 0);
        REQUIRE(mount(v.dev, v.dir, "ext4", 0, nullptr) == 0);
        CHECK(blocks_of(v.dir) == after);
        unsigned crc;
        long long size;
        snprintf(p, sizeof p, "%s/before", v.dir);
        CHECK(file_crc(p, &crc, &size) && size == 7);
        REQUIRE(umount2(v.dir, 0) == 0);
        char line[96];
        snprintf(line, sizeof line, "B %d %%s %%ld\nK %d meta_bg\nK %d -resize_inode\n", v.vol, v.vol, v.vol);
        note(line, "/", (long)kMetaBlocks);
        snprintf(line, sizeof line, "F %d %%s %%ld %%08x 1\n", v.vol);
        note(line, "/before", 7, crc32(0, (const unsigned char*)"before\n", 7));
        crc = 0;
        for (int k = 0; k < 4; k++) crc = crc32(crc, g_buf, sizeof g_buf);
        note(line, "/after", 4l * sizeof g_buf, crc);
    }
    CHECK(utest_log_contains("Converting file system to meta_bg"));
    CHECK(save_text());
}
