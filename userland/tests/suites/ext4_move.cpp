// Extent moves (EXT4_IOC_MOVE_EXT) as an unprivileged user, and the
// boot-loader inode swap, on the card of tests/user/ext4_image.py
// make-move: p2 1 KiB blocks and p3 4 KiB blocks with a journal (each in
// ordered and in writeback mode), p5 1 KiB and p6 4 KiB blocks without
// one; the shutdown modes on p2 and on p10 (4 KiB blocks, no journal).
// The host's e2fsck -fn and dumpe2fs -h judge every volume, and debugfs
// reads back each file the guest noted.
#include <sys/ioctl.h>
#include <sys/statfs.h>
#include <sys/wait.h>

#include "ext4_model.h"

using namespace ext4t;
using namespace ext4m;

namespace {

constexpr unsigned long EXT4_IOC_MOVE_EXT = 0xC028660F, EXT4_IOC_SWAP_BOOT = 0x20006611,
                        EXT4_IOC_SHUTDOWN = 0x4004587D;
constexpr unsigned kNobody = 65534;
constexpr long kFile = 192 << 10;

struct move_extent {
    unsigned reserved, donor_fd;
    unsigned long long orig_start, donor_start, len, moved_len;
};

struct layout {
    const char* dev;
    int vol;
    const char* mnt;
    const char* options;
    const char* dir;  // the user's folder, named after the mode
};

const layout kLayouts[] = {
    {"/dev/mmcblk0p2", 2, "/mnt-move2", nullptr, "/1k-ordered"},
    {"/dev/mmcblk0p2", 2, "/mnt-move2", "data=writeback", "/1k-writeback"},
    {"/dev/mmcblk0p3", 3, "/mnt-move3", nullptr, "/4k-ordered"},
    {"/dev/mmcblk0p3", 3, "/mnt-move3", "data=writeback", "/4k-writeback"},
    {"/dev/mmcblk0p5", 5, "/mnt-move5", nullptr, "/1k-nojournal"},
    {"/dev/mmcblk0p6", 6, "/mnt-move6", nullptr, "/4k-nojournal"},
};

unsigned char g_data[kFile], g_other[kFile], g_back[kFile], g_half[kFile];

void pattern(unsigned char* p, long n, unsigned seed) {
    for (long k = 0; k < n; k++) p[k] = (unsigned char)((k * 7 + (k >> 10) + seed) * 13);
}

int mount_layout(const layout& l) {
    wait_for_disk();
    mkdir(l.mnt, 0755);
    return mount(l.dev, l.mnt, "ext4", 0, l.options);
}

// The folder of the mode, the user's own, as "mnt/dir/name".
void user_path(const layout& l, const char* name, char* out) {
    snprintf(out, 128, "%s%s%s%s", l.mnt, l.dir, name ? "/" : "", name ? name : "");
}

// Runs fn(l) in a child as the unprivileged user; its exit status.
int as_nobody(const layout& l, int (*fn)(const layout&)) {
    pid_t pid = fork();
    if (pid == 0) {
        if (__sys_setgid(kNobody) || __sys_setuid(kNobody)) _exit(100);
        _exit(fn(l));
    }
    int st;
    return waitpid(pid, &st, 0) == pid && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// The file, written in 4 KiB pieces with an fsync after each, so that its
// allocations leave it a block preallocation; its descriptor or -1.
int write_synced(const char* path, const unsigned char* data) {
    int fd = open(path, O_RDWR | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return -1;
    for (long k = 0; k < kFile; k += 4096)
        if (write(fd, data + k, 4096) != 4096 || __sys_fsync(fd)) return -1;
    return fd;
}

long block_size(const char* mnt) {
    struct statfs st;
    return statfs(mnt, &st) == 0 ? (long)st.f_bsize : -1;
}

// The file "name" in the user's folder, written as write_synced does when
// data is given (else empty), and its new donor "name.donor".
bool open_pair(const layout& l, const char* name, const unsigned char* data, char* path, char* dpath, int* fd,
               int* donor) {
    char dname[32];
    snprintf(dname, sizeof dname, "%s.donor", name);
    user_path(l, name, path);
    user_path(l, dname, dpath);
    *fd = data ? write_synced(path, data) : open(path, O_RDWR | O_CREAT | O_TRUNC, 0644);
    *donor = open(dpath, O_RDWR | O_CREAT | O_TRUNC, 0644);
    return *fd >= 0 && *donor >= 0;
}

// The whole file onto the donor; 0, or the step that failed.
int move_all(int fd, int donor, long block) {
    move_extent me = {0, (unsigned)donor, 0, 0, (unsigned long long)(kFile / block), 0};
    int r = ioctl(fd, EXT4_IOC_MOVE_EXT, &me);
    if (r || me.moved_len != (unsigned long long)(kFile / block)) {
        printf("# move: %d (errno %d), moved %llu of %ld\n", r, r ? errno : 0, me.moved_len, kFile / block);
        return 1;
    }
    return 0;
}

// A preallocated donor takes the file's blocks; the donor goes, then the
// file is closed.
int move_onto_preallocated(const layout& l) {
    char path[128], dpath[128];
    int fd, donor;
    if (!open_pair(l, "pre", g_data, path, dpath, &fd, &donor)) return 2;
    if (fallocate64(donor, 0, 0, kFile)) return 3;
    if (move_all(fd, donor, block_size(l.mnt))) return 4;
    if (close(donor) || unlink(dpath)) return 5;
    return close(fd) ? 6 : 0;
}

// A donor that was written and both files closed and opened again before
// the move; the file goes while the donor is still open, the donor after.
int move_onto_written(const layout& l) {
    char path[128], dpath[128];
    int fd, donor;
    if (!open_pair(l, "wr", g_data, path, dpath, &fd, &donor)) return 2;
    if (write(donor, g_other, kFile) != kFile) return 3;
    if (close(fd) || close(donor)) return 4;
    fd = open(path, O_RDWR);
    donor = open(dpath, O_RDWR);
    if (fd < 0 || donor < 0) return 5;
    if (move_all(fd, donor, block_size(l.mnt))) return 6;
    if (pread(fd, g_back, kFile, 0) != kFile || memcmp(g_back, g_data, kFile)) return 7;
    if (close(fd) || unlink(path)) return 8;
    sync();
    if (close(donor) || unlink(dpath)) return 9;
    return 0;
}

// A file written in its first half and preallocated in its second (an
// unwritten extent) moves onto a written donor: the unwritten blocks move
// as they are, and the file reads back the same.
int move_unwritten_onto_written(const layout& l) {
    char path[128], dpath[128];
    int fd, donor;
    if (!open_pair(l, "half", nullptr, path, dpath, &fd, &donor)) return 2;
    if (write(fd, g_half, kFile / 2) != kFile / 2 || __sys_fsync(fd)) return 3;
    if (fallocate64(fd, 0, kFile / 2, kFile / 2)) return 4;
    if (write(donor, g_other, kFile) != kFile || __sys_fsync(donor)) return 5;
    if (move_all(fd, donor, block_size(l.mnt))) return 6;
    if (pread(fd, g_back, kFile, 0) != kFile || memcmp(g_back, g_half, kFile)) return 7;
    if (close(donor) || unlink(dpath)) return 8;
    return close(fd) ? 9 : 0;
}

// A donor whose first block is a hole and whose other blocks are written:
// only the file's first block stays where it was; the rest moves, the
// other blocks of the hole's folio too.
int move_onto_a_donor_with_a_hole(const layout& l) {
    char path[128], dpath[128];
    int fd, donor;
    if (!open_pair(l, "holed", g_data, path, dpath, &fd, &donor)) return 2;
    long block = block_size(l.mnt);
    if (pwrite(donor, g_other + block, kFile - block, block) != kFile - block || __sys_fsync(donor)) return 3;
    move_extent me = {0, (unsigned)donor, 0, 0, (unsigned long long)(kFile / block), 0};
    if (ioctl(fd, EXT4_IOC_MOVE_EXT, &me) || me.moved_len != (unsigned long long)(kFile / block - 1)) {
        printf("# move: errno %d, moved %llu of %ld\n", errno, me.moved_len, kFile / block - 1);
        return 4;
    }
    if (pread(fd, g_back, kFile, 0) != kFile || memcmp(g_back, g_data, kFile)) return 5;
    if (close(donor) || unlink(dpath)) return 6;
    return close(fd) ? 7 : 0;
}

// The kernel log holds no line with the text.
bool log_free_of(const char* what) {
    static char log[1 << 17];
    long n = __sys_syslog(3, log, (long)sizeof log - 1);
    if (n < 0) return false;
    log[n] = 0;
    const char* p = strstr(log, what);
    if (!p) return true;
    const char* eol = strchr(p, '\n');
    printf("# log: %.*s\n", (int)(eol ? eol - p : 160), p);
    return false;
}

// The kernel log names no ext4 error.
bool no_ext4_errors() { return log_free_of("EXT4-fs error"); }

// A writer appends to a file in pieces, each synced, so that its blocks
// come from the file's own preallocation while the owner's second process
// cuts the file's tail and punches its head again and again. No cut may
// stall (a preallocation found busy costs a second).
int race_cuts_with_appends(const layout& l) {
    char path[128];
    user_path(l, "raced", path);
    int fd = open(path, O_RDWR | O_CREAT | O_TRUNC | O_APPEND, 0644);
    if (fd < 0) return 2;
    pid_t writer = fork();
    if (writer == 0) {
        for (int k = 0; k < 48; k++)
            if (write(fd, g_data + (k % 16) * 4096, 4096) != 4096 || __sys_fsync(fd)) _exit(1);
        _exit(0);
    }
    if (writer < 0) return 3;
    long long slowest = 0;
    int cuts = 0, st = 0;
    while (waitpid(writer, &st, WNOHANG) == 0) {
        struct stat sb;
        if (fstat(fd, &sb)) return 4;
        long long t0 = utest_now_ms();
        if (cuts % 2 == 0 && sb.st_size > 32768) {
            if (ftruncate(fd, sb.st_size / 2)) return 5;
        } else if (sb.st_size > 16384 && fallocate64(fd, 0x3, 4096, 8192)) {
            return 6;
        }
        long long took = utest_now_ms() - t0;
        if (took > slowest) slowest = took;
        cuts++;
        usleep(2000);
    }
    if (!WIFEXITED(st) || WEXITSTATUS(st)) return 7;
    if (slowest >= 700) {
        printf("# %s%s: a cut took %lld ms (%d cuts)\n", l.mnt, l.dir, slowest, cuts);
        return 8;
    }
    if (close(fd) || unlink(path)) return 9;
    return 0;
}

long free_blocks(const char* mnt) {
    struct statfs st;
    return statfs(mnt, &st) == 0 ? (long)st.f_bfree : -1;
}

// Each mode: the user's folder, the move, the file kept (if any) read
// back as expected, before and after a remount, and every block it
// freed free again.
void each_mode(int (*fn)(const layout&), const char* kept, const unsigned char* expected = g_data) {
    // Eight volumes and modes, each mounted twice: up to 4.5 s on the
    // console's card at its usual timing, and a third longer when the
    // card answers more slowly.
    alarm(20);
    pattern(g_data, kFile, 1);
    pattern(g_other, kFile, 77);
    memcpy(g_half, g_data, kFile / 2);
    for (const layout& l : kLayouts) {
        REQUIRE(mount_layout(l) == 0);
        char dir[128], path[128];
        user_path(l, nullptr, dir);
        mkdir(dir, 0755);
        REQUIRE(chown(dir, kNobody, kNobody) == 0);
        sync();
        long before = free_blocks(l.mnt);
        int r = as_nobody(l, fn);
        if (r) printf("# %s%s: step %d failed\n", l.mnt, l.dir, r);
        CHECK(r == 0);
        if (kept) {
            user_path(l, kept, path);
            unsigned crc;
            long long size;
            CHECK(file_crc(path, &crc, &size) && size == kFile && crc == crc32(0, expected, kFile));
            g_len += snprintf(g_text + g_len, sizeof g_text - g_len, "F %d %s/%s %ld %08x 1\n", l.vol, l.dir, kept,
                              kFile, crc32(0, expected, kFile));
        }
        REQUIRE(umount2(l.mnt, 0) == 0);
        REQUIRE(mount_layout(l) == 0);
        if (kept) {
            user_path(l, kept, path);
            unsigned crc;
            long long size;
            CHECK(file_crc(path, &crc, &size) && size == kFile && crc == crc32(0, expected, kFile));
            CHECK(unlink(path) == 0);
        }
        sync();
        long after = free_blocks(l.mnt);
        if (after != before) printf("# %s%s: %ld blocks free before, %ld after\n", l.mnt, l.dir, before, after);
        CHECK(after == before);
        if (kept) {
            // The host reads the file back: written again as it was.
            int fd = write_synced(path, expected);
            CHECK(fd >= 0 && close(fd) == 0);
        }
        REQUIRE(umount2(l.mnt, 0) == 0);
        CHECK(no_ext4_errors());
    }
    CHECK(save_text());
}

}  // namespace

// A file with a block preallocation moved onto a preallocated donor by an
// unprivileged user: each block is freed once, whatever the journal mode.
UTEST(ext4_move, a_file_moved_onto_a_preallocated_donor_frees_each_block_once) {
    each_mode(move_onto_preallocated, "pre");
}

// The same with a donor that was written, the files closed and opened
// again before the move, and the file removed before the donor.
UTEST(ext4_move, a_file_moved_onto_a_written_donor_frees_each_block_once) { each_mode(move_onto_written, nullptr); }

// A file whose extent tree has a node below the inode swaps with the
// boot-loader inode and back on a volume with metadata checksums: each
// tree's node is stamped for the inode that takes it, so the file reads
// back after a remount, and inode 5 keeps it for the host after a third
// swap.
UTEST(ext4_move, the_boot_loader_swap_restamps_the_extent_tree) {
    const layout& l = kLayouts[2];
    REQUIRE(mount_layout(l) == 0);
    char path[128];
    snprintf(path, sizeof path, "%s/boot.img", l.mnt);
    int fd = open(path, O_RDWR | O_CREAT | O_TRUNC, 0644);
    REQUIRE(fd >= 0);
    // Twelve pieces apart: more extents than the inode holds.
    pattern(g_data, 24 * 4096, 5);
    for (int k = 0; k < 24; k++)
        if (k % 2 == 0) CHECK(pwrite(fd, g_data + k * 4096, 4096, (long)k * 4096) == 4096 && __sys_fsync(fd) == 0);
        else memset(g_data + k * 4096, 0, 4096);
    long size = 23 * 4096;
    CHECK(ftruncate(fd, size) == 0);
    close(fd);
    REQUIRE(umount2(l.mnt, 0) == 0);
    struct stat st;
    for (int round = 0; round < 3; round++) {
        REQUIRE(mount_layout(l) == 0);
        fd = open(path, O_RDWR);
        REQUIRE(fd >= 0);
        CHECK(ioctl(fd, EXT4_IOC_SWAP_BOOT, 0) == 0);
        close(fd);
        REQUIRE(umount2(l.mnt, 0) == 0);
        REQUIRE(mount_layout(l) == 0);
        bool has_data = round == 1;
        CHECK(stat(path, &st) == 0 && st.st_size == (has_data ? size : 0));
        if (has_data) {
            unsigned crc;
            long long got;
            CHECK(file_crc(path, &crc, &got) && got == size && crc == crc32(0, g_data, size));
        }
        REQUIRE(umount2(l.mnt, 0) == 0);
    }
    CHECK(no_ext4_errors());
    g_len += snprintf(g_text + g_len, sizeof g_text - g_len, "F 3 <5> %ld %08x 1\nY 3 <5> 1\nF 3 /boot.img 0 00000000 1\n", size,
                      crc32(0, g_data, size));
    CHECK(save_text());
}

// Truncation and hole punching race a writer whose synced appends take
// their blocks from the file's preallocation, both as the unprivileged
// user: no cut finds the preallocation in use, none stalls, and every
// block comes back free.
UTEST(ext4_move, cuts_race_appends_without_a_busy_preallocation) {
    each_mode(race_cuts_with_appends, nullptr);
    CHECK(log_free_of("used pa while discarding"));
}

// Unwritten blocks of the file moved onto a written donor: the move
// completes and the file keeps its bytes (zeros where it was unwritten).
UTEST(ext4_move, unwritten_blocks_move_onto_a_written_donor) {
    each_mode(move_unwritten_onto_written, "half", g_half);
}

// A hole at the donor's start keeps the file's first block and nothing
// more, whatever the block size.
UTEST(ext4_move, a_hole_at_the_donor_start_keeps_only_its_own_block) {
    each_mode(move_onto_a_donor_with_a_hole, "holed");
}

namespace {

// The shutdown command as the unprivileged user, on a file it may read.
int shutdown_as_nobody(const char* path, unsigned mode) {
    pid_t pid = fork();
    if (pid == 0) {
        if (__sys_setgid(kNobody) || __sys_setuid(kNobody)) _exit(100);
        int fd = open(path, O_RDONLY);
        if (fd < 0) _exit(101);
        _exit(ioctl(fd, EXT4_IOC_SHUTDOWN, &mode) == -1 && errno == EPERM ? 0 : 1);
    }
    int st;
    return waitpid(pid, &st, 0) == pid && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

}  // namespace

// Each shutdown mode on a volume with a journal and on one without: the
// unprivileged user is refused; mode 3 is no mode and changes nothing;
// modes 0 (a freeze and thaw around the stop), 1 and 2 are announced
// once, and afterwards the volume refuses writes and new files with -EIO
// while a second shutdown is a silent success. The volume unmounts, and
// mounted again holds what was synced before.
UTEST(ext4_move, every_shutdown_mode_stops_the_volume_until_unmount) {
    pattern(g_data, kFile, 3);
    // p10 serves only this case: without a journal, a volume shut down
    // stays "not clean" until it is checked.
    static const layout shut = {"/dev/mmcblk0p10", 10, "/mnt-move10", nullptr, "/"};
    const layout* vols[] = {&kLayouts[0], &shut};
    for (const layout* l : vols) {
        for (unsigned mode = 0; mode <= 3; mode++) {
            REQUIRE(mount_layout(*l) == 0);
            char path[128], other[128], said[96];
            snprintf(path, sizeof path, "%s/shut-%u", l->mnt, mode);
            snprintf(other, sizeof other, "%s/after-%u", l->mnt, mode);
            snprintf(said, sizeof said, "EXT4-fs (%s): shut down requested (%u)", l->dev + 5, mode);
            int fd = open(path, O_RDWR | O_CREAT | O_TRUNC, 0644);
            REQUIRE(fd >= 0);
            CHECK(write(fd, g_data, 8192) == 8192 && __sys_fsync(fd) == 0);
            int said_before = utest_log_count(said), any_before = utest_log_count("shut down requested");
            CHECK(shutdown_as_nobody(path, mode) == 0);
            CHECK(utest_log_count("shut down requested") == any_before);
            unsigned m = mode;
            int r = ioctl(fd, EXT4_IOC_SHUTDOWN, &m);
            if (mode == 3) {
                CHECK(r == -1 && errno == EINVAL);
                CHECK(utest_log_count("shut down requested") == any_before);
                CHECK(pwrite(fd, g_data, 4096, 8192) == 4096);
                CHECK(ftruncate(fd, 8192) == 0);
            } else {
                if (r) printf("# %s mode %u: errno %d\n", l->mnt, mode, errno);
                CHECK(r == 0);
                CHECK(utest_log_count(said) == said_before + 1);
                errno = 0;
                CHECK(pwrite(fd, g_data, 4096, 8192) == -1 && errno == EIO);
                errno = 0;
                CHECK(open(other, O_RDWR | O_CREAT, 0644) == -1 && errno == EIO);
                unsigned zero = 0;
                CHECK(ioctl(fd, EXT4_IOC_SHUTDOWN, &zero) == 0);
                CHECK(utest_log_count("shut down requested") == any_before + 1);
            }
            close(fd);
            CHECK(umount2(l->mnt, 0) == 0);
            // Mounted again (a journal replayed, a volume without one
            // marked clean by the unmount that follows).
            REQUIRE(mount_layout(*l) == 0);
            unsigned crc;
            long long size;
            CHECK(file_crc(path, &crc, &size) && size == 8192 && crc == crc32(0, g_data, 8192));
            CHECK(unlink(path) == 0);
            CHECK(umount2(l->mnt, 0) == 0);
        }
    }
    CHECK(log_free_of("lost filesystem error report"));
}
