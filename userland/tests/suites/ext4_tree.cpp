// An ext4 volume made by mkfs.ext4 -d from a host tree (thousands of
// files, sparse files, links, a 3000-entry directory e2fsck indexed),
// mounted read-only from the SD card: the mount and unmount messages,
// statfs, every file against the host's checksum list, stat against
// debugfs, the directory listing, the extent map, seek to data and holes
// and the block map against debugfs, the journal's statistics file, and
// refusals of damaged super blocks on a scratch partition and of volumes
// whose blocks are larger than a page, and a poller of the scratch
// volume's error count woken by a directory block that fails its
// checksum. The host then finds the volumes byte for byte as it made
// them (the scratch volume aside).
#include <dirent.h>
#include <poll.h>
#include <sys/wait.h>
#include <sys/ioctl.h>
#include <sys/statfs.h>

#include "ext4_common.h"
#include "syscalls.h"

using namespace ext4t;

namespace {
constexpr unsigned long FS_IOC_FIEMAP = 0xc020660b;
constexpr unsigned long FIBMAP = 0x20000001;
constexpr int kSeekData = 3, kSeekHole = 4;

using fiemap = fiemap_request<8>;

void path_of(char* out, size_t n, const char* rel) { snprintf(out, n, "%s%s", kMnt, rel); }
}  // namespace

UTEST(ext4_tree, mount_message_and_statfs) {
    REQUIRE(manifest() != nullptr);
    REQUIRE(mount_volume() == 0);
    CHECK(utest_log_contains("EXT4-fs (mmcblk0p2): mounted filesystem 6f727665-7800-4000-8000-000000000002 ro with "
                             "ordered data mode. Quota mode: disabled."));
    struct statfs st;
    REQUIRE(statfs(kMnt, &st) == 0);
    CHECK(st.f_type == 0xEF53);
    CHECK(st.f_bsize == 1024);
    CHECK(st.f_namelen == 255);
    CHECK(st.f_bfree > 0 && st.f_bfree < st.f_blocks);
}

UTEST(ext4_tree, every_file_reads_back_as_the_checksum_list_says) {
    const char* text = manifest();
    REQUIRE(text);
    const char* pos = nullptr;
    int files = 0, bad = 0;
    while (const char* line = next_line(text, &pos, 'F')) {
        words f;
        REQUIRE(split(line, &f) == 6);
        const char* rel = f.w[0];
        unsigned long long size = f.num(1);
        unsigned crc = (unsigned)f.num(2, 16), ino = (unsigned)f.num(3), mode = (unsigned)f.num(4, 8),
                 links = (unsigned)f.num(5);
        char path[300];
        path_of(path, sizeof path, rel);
        unsigned got_crc = 0;
        long long got_size = -1;
        struct stat st;
        if (!file_crc(path, &got_crc, &got_size) || got_crc != crc || got_size != (long long)size ||
            stat(path, &st) != 0 || st.st_ino != ino || (st.st_mode & 07777) != mode || st.st_nlink != links ||
            st.st_size != (long long)size || st.st_uid != 0) {
            if (bad++ < 5) printf("# %s: crc %08x size %lld\n", rel, got_crc, got_size);
        }
        files++;
    }
    CHECK(files > 3000);
    CHECK(bad == 0);
}

UTEST(ext4_tree, the_indexed_directory_lists_each_name_once) {
    const char* text = manifest();
    REQUIRE(text);
    const char* pos = nullptr;
    const char* line = next_line(text, &pos, 'D');
    REQUIRE(line);
    words f;
    REQUIRE(split(line, &f) == 4);
    const char* rel = f.w[0];
    unsigned ino = (unsigned)f.num(1), links = (unsigned)f.num(2), entries = (unsigned)f.num(3);
    char path[300];
    path_of(path, sizeof path, rel);
    struct stat st;
    REQUIRE(stat(path, &st) == 0);
    CHECK(st.st_ino == ino && st.st_nlink == links);
    int fd = open(path, O_RDONLY | O_DIRECTORY);
    REQUIRE(fd >= 0);
    static unsigned char seen[4096];
    memset(seen, 0, sizeof seen);
    static char buf[2048];
    unsigned names = 0, twice = 0, dots = 0;
    for (;;) {
        long n = __sys_getdents64(fd, buf, sizeof buf);
        REQUIRE(n >= 0);
        if (n == 0) break;
        for (long off = 0; off < n;) {
            unsigned short reclen = *(unsigned short*)(buf + off + 16);
            const char* name = buf + off + 19;
            if (!strcmp(name, ".") || !strcmp(name, "..")) {
                dots++;
            } else if (!strncmp(name, "entry-", 6)) {
                unsigned k = (unsigned)atoi(name + 6);
                if (k < sizeof seen) {
                    if (seen[k]) twice++;
                    seen[k] = 1;
                }
                names++;
            } else {
                names++;
            }
            off += reclen;
        }
    }
    close(fd);
    CHECK(dots == 2);
    CHECK(twice == 0);
    CHECK(names == entries);
    for (unsigned k = 0; k < 3000; k++) CHECK(seen[k]);
}

UTEST(ext4_tree, symbolic_links_read_their_targets) {
    const char* text = manifest();
    REQUIRE(text);
    const char* pos = nullptr;
    int links = 0;
    while (const char* line = next_line(text, &pos, 'L')) {
        words f;
        REQUIRE(split(line, &f) == 4);
        const char* rel = f.w[0];
        const char* target = f.w[1];
        unsigned size = (unsigned)f.num(2), ino = (unsigned)f.num(3);
        char path[300], got[256];
        path_of(path, sizeof path, rel);
        long n = readlink(path, got, sizeof got);
        CHECK(n == (long)size);
        if (n > 0) CHECK(!memcmp(got, target, n));
        struct stat st;
        CHECK(lstat(path, &st) == 0 && S_ISLNK(st.st_mode) && st.st_ino == ino && st.st_size == size);
        links++;
    }
    CHECK(links == 2);
}

UTEST(ext4_tree, extent_map_seek_and_block_map_agree_with_debugfs) {
    const char* text = manifest();
    REQUIRE(text);
    // E path logical physical length (bytes), in file order.
    const char* pos = nullptr;
    char current[256] = "";
    fiemap want = {};
    auto judge = [&](const char* rel, const fiemap& w) {
        char path[300];
        path_of(path, sizeof path, rel);
        int fd = open(path, O_RDONLY);
        REQUIRE(fd >= 0);
        fiemap fm = {};
        fm.fm_length = ~0ull;
        fm.fm_extent_count = 8;
        REQUIRE(ioctl(fd, FS_IOC_FIEMAP, &fm) == 0);
        CHECK(fm.fm_mapped_extents == w.fm_mapped_extents);
        for (unsigned k = 0; k < fm.fm_mapped_extents && k < w.fm_mapped_extents; k++) {
            CHECK(fm.fm_extents[k].fe_logical == w.fm_extents[k].fe_logical);
            CHECK(fm.fm_extents[k].fe_physical == w.fm_extents[k].fe_physical);
            CHECK(fm.fm_extents[k].fe_length == w.fm_extents[k].fe_length);
            // Only the last extent carries the last flag.
            CHECK(((fm.fm_extents[k].fe_flags & 1) != 0) == (k + 1 == fm.fm_mapped_extents));
        }
        // Seek: data at each extent, a hole after it (or the size).
        struct stat st;
        REQUIRE(fstat(fd, &st) == 0);
        for (unsigned k = 0; k < w.fm_mapped_extents; k++) {
            long long from = k ? (long long)(w.fm_extents[k - 1].fe_logical + w.fm_extents[k - 1].fe_length) : 0;
            CHECK(lseek(fd, from, kSeekData) == (long long)w.fm_extents[k].fe_logical);
            long long end = (long long)(w.fm_extents[k].fe_logical + w.fm_extents[k].fe_length);
            CHECK(lseek(fd, (long long)w.fm_extents[k].fe_logical, kSeekHole) == (end < st.st_size ? end : st.st_size));
        }
        close(fd);
    };
    while (const char* line = next_line(text, &pos, 'E')) {
        words f;
        REQUIRE(split(line, &f) == 4);
        const char* rel = f.w[0];
        unsigned long long lo = f.num(1), ph = f.num(2), len = f.num(3);
        if (strcmp(rel, current)) {
            if (current[0]) judge(current, want);
            strcpy(current, rel);
            want = {};
        }
        want.fm_extents[want.fm_mapped_extents++] = {lo, ph, len, {0, 0}, 0, {0, 0, 0}};
    }
    if (current[0]) judge(current, want);
    // B path block physical: the block map, 0 for a hole.
    pos = nullptr;
    int blocks = 0;
    while (const char* line = next_line(text, &pos, 'B')) {
        words f;
        REQUIRE(split(line, &f) == 3);
        const char* rel = f.w[0];
        char path[300];
        unsigned block = (unsigned)f.num(1), phys = (unsigned)f.num(2);
        path_of(path, sizeof path, rel);
        int fd = open(path, O_RDONLY);
        REQUIRE(fd >= 0);
        int b = (int)block;
        CHECK(ioctl(fd, FIBMAP, &b) == 0 && (unsigned)b == phys);
        close(fd);
        blocks++;
    }
    CHECK(blocks >= 4);
    // A file without holes: SEEK_HOLE gives its size; a file of one hole has no data.
    char path[300];
    path_of(path, sizeof path, "/big.bin");
    int fd = open(path, O_RDONLY);
    REQUIRE(fd >= 0);
    CHECK(lseek(fd, 5000, kSeekHole) == 300 * 1024);
    close(fd);
    path_of(path, sizeof path, "/sparse3");
    fd = open(path, O_RDONLY);
    REQUIRE(fd >= 0);
    CHECK_ERR(lseek(fd, 0, kSeekData), ENXIO);
    close(fd);
}

UTEST(ext4_tree, the_journal_has_its_thread_and_statistics) {
    char buf[512];
    REQUIRE(utest_read_file("/proc/fs/jbd2/mmcblk0p2-8/info", buf, sizeof buf) > 0);
    CHECK(!strncmp(buf, "0 transactions (0 requested), each up to 1365 blocks", 52));
    // The commit thread's name, cut to the 15 characters a command name keeps.
    DIR* d = opendir("/proc");
    REQUIRE(d);
    bool found = false;
    while (struct dirent* e = readdir(d)) {
        if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
        char p[64], comm[32];
        snprintf(p, sizeof p, "/proc/%s/comm", e->d_name);
        if (utest_read_file(p, comm, sizeof comm) > 0 && !strncmp(comm, "jbd2/mmcblk0p2-", 15)) found = true;
    }
    closedir(d);
    CHECK(found);
}

UTEST(ext4_tree, unmount_message) {
    REQUIRE(umount2(kMnt, 0) == 0);
    for (long long end = utest_now_ms() + 2000; utest_now_ms() < end;) {
        if (utest_log_contains("EXT4-fs (mmcblk0p2): unmounting filesystem 6f727665-7800-4000-8000-000000000002."))
            break;
        usleep(10000);
    }
    CHECK(utest_log_contains("EXT4-fs (mmcblk0p2): unmounting filesystem 6f727665-7800-4000-8000-000000000002."));
}

namespace {
// The scratch partition's super block, read, changed and written back raw.
bool scratch_super(unsigned char* sb, bool write) {
    int fd = open("/dev/mmcblk0p3", write ? O_RDWR : O_RDONLY);
    if (fd < 0) return false;
    bool ok = lseek(fd, 1024, SEEK_SET) == 1024 && (write ? ::write(fd, sb, 1024) : read(fd, sb, 1024)) == 1024;
    if (write) __sys_fsync(fd);
    close(fd);
    return ok;
}
void put32(unsigned char* p, unsigned v) {
    p[0] = (unsigned char)v;
    p[1] = (unsigned char)(v >> 8);
    p[2] = (unsigned char)(v >> 16);
    p[3] = (unsigned char)(v >> 24);
}
unsigned get32(const unsigned char* p) { return p[0] | p[1] << 8 | p[2] << 16 | (unsigned)p[3] << 24; }
// CRC32C as the super block's checksum uses it (no final inversion).
unsigned crc32c(unsigned crc, const unsigned char* p, long n) {
    for (long i = 0; i < n; i++) {
        crc ^= p[i];
        for (int k = 0; k < 8; k++) crc = (crc >> 1) ^ (0x82F63B78u & (0u - (crc & 1)));
    }
    return crc;
}
int mount_scratch() {
    mkdir("/mnt-scratch", 0755);
    int r = mount("/dev/mmcblk0p3", "/mnt-scratch", "ext4", MS_RDONLY, nullptr);
    if (r == 0) umount2("/mnt-scratch", 0);
    return r == 0 ? 0 : -errno;
}
}  // namespace

UTEST(ext4_tree, bad_super_blocks_are_refused) {
    unsigned char sb[1024], orig[1024];
    REQUIRE(scratch_super(orig, false));
    REQUIRE(mount_scratch() == 0);
    // Incompatible feature 0x1 (compression), checksum kept right.
    memcpy(sb, orig, sizeof sb);
    put32(sb + 96, get32(sb + 96) | 1);
    put32(sb + 1020, crc32c(0xFFFFFFFFu, sb, 1020));
    REQUIRE(scratch_super(sb, true));
    CHECK(mount_scratch() == -EINVAL);
    CHECK(utest_log_contains("EXT4-fs (mmcblk0p3): Couldn't mount because of unsupported optional features (1)"));
    // A wrong checksum.
    memcpy(sb, orig, sizeof sb);
    sb[1020] ^= 0x5a;
    REQUIRE(scratch_super(sb, true));
    CHECK(mount_scratch() == -EBADMSG);
    CHECK(utest_log_contains(
        "EXT4-fs (mmcblk0p3): VFS: Found ext4 filesystem with invalid superblock checksum.  Run e2fsck?"));
    REQUIRE(scratch_super(orig, true));
    CHECK(mount_scratch() == 0);
}

// A poller of the scratch volume's error count, waiting for its priority
// event, wakes when reading a directory whose block fails its checksum
// records an error (the host flipped one byte of it), and then reads the
// new count.
UTEST(ext4_tree, a_poller_of_the_error_count_wakes_at_an_error) {
    mkdir("/mnt-scratch", 0755);
    REQUIRE(mount("/dev/mmcblk0p3", "/mnt-scratch", "ext4", 0, "errors=continue") == 0);
    const char* attr = "/sys/fs/ext4/mmcblk0p3/errors_count";
    int fd = open(attr, O_RDONLY);
    REQUIRE(fd >= 0);
    char count[16] = {};
    CHECK(read(fd, count, sizeof count - 1) == 2 && !strcmp(count, "0\n"));
    pid_t pid = fork();
    if (pid == 0) {
        struct pollfd p = {fd, POLLPRI, 0};
        long long t0 = utest_now_ms();
        int r = poll(&p, 1, 3000);
        long long took = utest_now_ms() - t0;
        if (r != 1 || !(p.revents & POLLPRI)) printf("# poll: %d, events %#x after %lld ms\n", r, p.revents, took);
        _exit(r == 1 && (p.revents & POLLPRI) && took < 2000 ? 0 : 1);
    }
    REQUIRE(pid > 0);
    usleep(200000);  // the poller waits meanwhile
    DIR* d = opendir("/mnt-scratch/dirsum");
    CHECK(d != nullptr);
    if (d) {
        while (readdir(d)) {
        }
        closedir(d);
    }
    int st = -1;
    CHECK(waitpid(pid, &st, 0) == pid && WIFEXITED(st) && WEXITSTATUS(st) == 0);
    CHECK(pread(fd, count, sizeof count - 1, 0) == 2 && !strcmp(count, "1\n"));
    close(fd);
    CHECK(utest_log_contains("EXT4-fs error (device mmcblk0p3)"));
    CHECK(utest_log_contains(": inode #12: comm ext4_tree: Directory block failed checksum"));
    CHECK(umount2("/mnt-scratch", 0) == 0);
}

// Page-cache folios here are one page, so a volume with 8 or 16 KiB
// blocks cannot get its block size and is refused, as ext4 and as ext2;
// the host finds it unchanged and clean.
UTEST(ext4_tree, blocks_larger_than_a_page_are_refused) {
    const struct {
        const char *dev, *type, *log[2];
    } rows[] = {
        {"/dev/mmcblk0p5", "ext4",
         {"ext4: block size(8192) > page size(4096) is only supported with CONFIG_TRANSPARENT_HUGEPAGE",
          "EXT4-fs (mmcblk0p5): bad block size 8192"}},
        {"/dev/mmcblk0p6", "ext4",
         {"ext4: block size(16384) > page size(4096) is only supported with CONFIG_TRANSPARENT_HUGEPAGE",
          "EXT4-fs (mmcblk0p6): bad block size 16384"}},
        {"/dev/mmcblk0p5", "ext2",
         {"ext2: block size(8192) > page size(4096) not supported by filesystem",
          "EXT4-fs (mmcblk0p5): bad block size 8192"}},
    };
    const unsigned long modes[] = {MS_RDONLY, 0};
    mkdir("/mnt-big", 0755);
    for (auto& r : rows) {
        for (unsigned long flags : modes) {
            errno = 0;
            CHECK(mount(r.dev, "/mnt-big", r.type, flags, nullptr) == -1 && errno == EINVAL);
        }
        for (const char* line : r.log) CHECK(utest_log_contains(line));
    }
}
