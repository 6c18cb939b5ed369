// Write-out of file data on the card's ext4 volumes (p2 with 1 KiB, p3 with
// 4 KiB blocks): the dirty folios of a run of blocks on disk go out in a
// few large writes, not one per folio, and read back after a remount. The
// host runs e2fsck -fn on both volumes afterwards.
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>

#include "acl_rows.h"
#include "ext4_model.h"

using namespace ext4t;
using namespace ext4m;

namespace {

// Writes the disk has completed and merged, from its statistics.
long disk_writes() {
    static char buf[512];
    if (utest_read_file("/sys/block/mmcblk0/stat", buf, sizeof buf) <= 0) return -1;
    long v[8] = {};
    char* p = buf;
    for (long& x : v) x = strtol(p, &p, 10);
    return v[4] + v[5];
}

unsigned char g_data[256 << 10], g_back[256 << 10];

constexpr unsigned long GETFLAGS = 0x40046601, SETFLAGS = 0x80046602, GETSTATE = 0x80046629;

// A 32-bit word a read-only open of path gets from the ioctl; ~0 on failure.
unsigned ioctl_word(const char* path, unsigned long cmd) {
    unsigned v = ~0u;
    int fd = open(path, O_RDONLY);
    if (fd >= 0 && ioctl(fd, cmd, &v) != 0) v = ~0u;
    if (fd >= 0) close(fd);
    return v;
}

}  // namespace

UTEST(ext4_writeout, a_run_of_folios_goes_out_in_few_writes) {
    struct {
        const char* dev;
        const char* mnt;
    } vols[] = {{"/dev/mmcblk0p2", "/mnt-wo1"}, {"/dev/mmcblk0p3", "/mnt-wo4"}};
    wait_for_disk();
    for (auto& v : vols) {
        mkdir(v.mnt, 0755);
        REQUIRE(mount(v.dev, v.mnt, "ext4", 0, nullptr) == 0);
        char path[64];
        snprintf(path, sizeof path, "%s/run", v.mnt);
        int fd = open(path, O_CREAT | O_RDWR | O_TRUNC, 0644);
        REQUIRE(fd >= 0);
        for (unsigned k = 0; k < sizeof g_data; k++) g_data[k] = (unsigned char)(k * 7 + (k >> 12));
        // The first write allocates the blocks and commits them.
        CHECK(write(fd, g_data, sizeof g_data) == (long)sizeof g_data && __sys_fsync(fd) == 0);
        // Written again in place: only data goes out, 64 pages of it.
        for (unsigned k = 0; k < sizeof g_data; k++) g_data[k] ^= 0x5A;
        long before = disk_writes();
        CHECK(before >= 0);
        CHECK(pwrite(fd, g_data, sizeof g_data, 0) == (long)sizeof g_data && __sys_fdatasync(fd) == 0);
        long writes = disk_writes() - before;
        CHECK(writes > 0 && writes <= 16);
        if (writes > 16) printf("# %s: %ld writes for 64 folios\n", v.dev, writes);
        close(fd);
        REQUIRE(umount2(v.mnt, 0) == 0);
        REQUIRE(mount(v.dev, v.mnt, "ext4", 0, nullptr) == 0);
        fd = open(path, O_RDONLY);
        CHECK(fd >= 0 && read(fd, g_back, sizeof g_back) == (long)sizeof g_back);
        CHECK(!memcmp(g_back, g_data, sizeof g_data));
        close(fd);
        REQUIRE(umount2(v.mnt, 0) == 0);
    }
}

// Without a journal a new name is marked (state bit 4 of the state ioctl)
// until an fsync of the named inode has written the directories that newly
// name it, up to the first one whose own name is durable; a second link
// marks the inode again, not its directories. The host judges p4.
UTEST(ext4_writeout, fsync_without_a_journal_writes_the_new_parents) {
    static constexpr unsigned kNewEntry = 4;
    auto state = [](const char* path) { return ioctl_word(path, GETSTATE); };
    wait_for_disk();
    mkdir("/mnt-wo0", 0755);
    REQUIRE(mount("/dev/mmcblk0p4", "/mnt-wo0", "ext4", 0, nullptr) == 0);
    REQUIRE(mkdir("/mnt-wo0/a", 0755) == 0 && mkdir("/mnt-wo0/a/b", 0755) == 0);
    int fd = open("/mnt-wo0/a/b/f", O_CREAT | O_RDWR, 0644);
    REQUIRE(fd >= 0);
    CHECK(write(fd, g_data, 3000) == 3000);
    CHECK((state("/mnt-wo0/a/b/f") & kNewEntry) && (state("/mnt-wo0/a/b") & kNewEntry) &&
          (state("/mnt-wo0/a") & kNewEntry));
    CHECK(__sys_fsync(fd) == 0);
    CHECK(!(state("/mnt-wo0/a/b/f") & kNewEntry) && !(state("/mnt-wo0/a/b") & kNewEntry) &&
          !(state("/mnt-wo0/a") & kNewEntry));
    close(fd);
    // A second name marks the inode only.
    REQUIRE(link("/mnt-wo0/a/b/f", "/mnt-wo0/a/g") == 0);
    CHECK((state("/mnt-wo0/a/g") & kNewEntry) && !(state("/mnt-wo0/a") & kNewEntry));
    fd = open("/mnt-wo0/a/g", O_RDONLY);
    CHECK(fd >= 0 && __sys_fsync(fd) == 0 && !(state("/mnt-wo0/a/g") & kNewEntry));
    close(fd);
    REQUIRE(umount2("/mnt-wo0", 0) == 0);
    REQUIRE(mount("/dev/mmcblk0p4", "/mnt-wo0", "ext4", 0, nullptr) == 0);
    fd = open("/mnt-wo0/a/g", O_RDONLY);
    CHECK(fd >= 0 && read(fd, g_back, sizeof g_back) == 3000 && !memcmp(g_back, g_data, 3000));
    close(fd);
    REQUIRE(umount2("/mnt-wo0", 0) == 0);
}

// A file truncated to nothing is marked (state bit 8) and its new delayed
// blocks get disk space when it is closed, unless the volume is mounted
// with "noauto_da_alloc"; the extent map then shows no delayed extent.
UTEST(ext4_writeout, a_file_replaced_by_truncation_is_written_at_close) {
    static constexpr unsigned long FS_IOC_FIEMAP = 0xc020660b;
    static constexpr unsigned kDaAllocClose = 8, kExtentDelalloc = 0x4;
    struct {
        const char* opts;
        bool marked;
    } cases[] = {{nullptr, true}, {"noauto_da_alloc", false}};
    wait_for_disk();
    mkdir("/mnt-wo1", 0755);
    for (auto& c : cases) {
        REQUIRE(mount("/dev/mmcblk0p2", "/mnt-wo1", "ext4", 0, c.opts) == 0);
        int fd = open("/mnt-wo1/replaced", O_CREAT | O_WRONLY | O_TRUNC, 0644);
        REQUIRE(fd >= 0);
        CHECK(write(fd, g_data, 9000) == 9000 && __sys_fsync(fd) == 0);
        close(fd);
        fd = open("/mnt-wo1/replaced", O_WRONLY | O_TRUNC);
        REQUIRE(fd >= 0);
        unsigned st = 0;
        CHECK(ioctl(fd, GETSTATE, &st) == 0 && !!(st & kDaAllocClose) == c.marked);
        CHECK(write(fd, g_data, 5000) == 5000);
        close(fd);
        fd = open("/mnt-wo1/replaced", O_RDONLY);
        REQUIRE(fd >= 0);
        CHECK(ioctl(fd, GETSTATE, &st) == 0 && !(st & kDaAllocClose));
        fiemap_request<4> fm = {};
        fm.fm_length = ~0ull;
        fm.fm_extent_count = 4;
        CHECK(ioctl(fd, FS_IOC_FIEMAP, &fm) == 0 && fm.fm_mapped_extents >= 1);
        bool delayed = false;
        for (unsigned k = 0; k < fm.fm_mapped_extents && k < 4; k++) delayed |= fm.fm_extents[k].fe_flags & kExtentDelalloc;
        CHECK(delayed == !c.marked);
        close(fd);
        REQUIRE(umount2("/mnt-wo1", 0) == 0);
    }
}

// The journal-data flag (0x4000) is switched on and off by the flag ioctl,
// with and without delayed allocation: the data stays as written, the flag
// survives a remount, a caller without the resource capability is refused,
// and p3 keeps a file with the flag on (the host's debugfs shows it).
UTEST(ext4_writeout, the_journal_data_flag_switches_on_and_off) {
    static constexpr unsigned kJournalData = 0x4000;
    const char* const opts[] = {nullptr, "nodelalloc"};
    auto flags_of = [](const char* path) { return ioctl_word(path, GETFLAGS); };
    auto set_flags = [](const char* path, unsigned f) {
        int fd = open(path, O_RDONLY);
        int r = fd >= 0 && ioctl(fd, SETFLAGS, &f) == 0 ? 0 : -errno;
        if (fd >= 0) close(fd);
        return r;
    };
    auto reads_back = [](const char* path, unsigned n) {
        int fd = open(path, O_RDONLY);
        bool ok = fd >= 0 && read(fd, g_back, sizeof g_back) == (long)n && !memcmp(g_back, g_data, n);
        if (fd >= 0) close(fd);
        return ok;
    };
    wait_for_disk();
    mkdir("/mnt-wo4", 0755);
    for (const char* o : opts) {
        REQUIRE(mount("/dev/mmcblk0p3", "/mnt-wo4", "ext4", 0, o) == 0);
        const char* path = o ? "/mnt-wo4/switched" : "/mnt-wo4/journalled";
        for (unsigned k = 0; k < 20000; k++) g_data[k] = (unsigned char)(k * 31 + (o ? 7 : 3));
        int fd = open(path, O_CREAT | O_RDWR | O_TRUNC, 0644);
        REQUIRE(fd >= 0);
        CHECK(write(fd, g_data, 12000) == 12000);  // still delayed or cached
        close(fd);
        unsigned f = flags_of(path);
        REQUIRE(f != ~0u && !(f & kJournalData));
        CHECK(set_flags(path, f | kJournalData) == 0 && (flags_of(path) & kJournalData) && reads_back(path, 12000));
        // Written with the flag on.
        fd = open(path, O_WRONLY);
        CHECK(fd >= 0 && pwrite(fd, g_data + 12000, 8000, 12000) == 8000 && __sys_fsync(fd) == 0);
        close(fd);
        // Without the resource capability (the owner all the same).
        CHECK(chown(path, 1000, 1000) == 0);
        pid_t pid = fork();
        if (pid == 0) {
            unsigned v = f;
            int cfd = open(path, O_RDONLY);
            _exit(__sys_setgid(1000) == 0 && __sys_setuid(1000) == 0 && ioctl(cfd, SETFLAGS, &v) == -1 &&
                          errno == EPERM
                      ? 0
                      : 1);
        }
        int status = -1;
        waitpid(pid, &status, 0);
        CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        REQUIRE(umount2("/mnt-wo4", 0) == 0);
        REQUIRE(mount("/dev/mmcblk0p3", "/mnt-wo4", "ext4", 0, o) == 0);
        CHECK((flags_of(path) & kJournalData) && reads_back(path, 20000));
        if (o) {
            // Off again: the flag goes and the data stays.
            CHECK(set_flags(path, f) == 0 && !(flags_of(path) & kJournalData) && reads_back(path, 20000));
        }
        REQUIRE(umount2("/mnt-wo4", 0) == 0);
    }
}

// With data=journal, stores through a shared mapping into a file whose
// blocks are all allocated go through the journal too: they read back
// after a remount.
UTEST(ext4_writeout, stores_through_a_mapping_of_journalled_data) {
    constexpr unsigned kLen = 8192;
    wait_for_disk();
    mkdir("/mnt-wo4", 0755);
    REQUIRE(mount("/dev/mmcblk0p3", "/mnt-wo4", "ext4", 0, "data=journal") == 0);
    const char* path = "/mnt-wo4/mapped-journalled";
    for (unsigned k = 0; k < kLen; k++) g_data[k] = (unsigned char)(k * 5 + 1);
    int fd = open(path, O_CREAT | O_RDWR | O_TRUNC, 0644);
    REQUIRE(fd >= 0);
    CHECK(write(fd, g_data, kLen) == (long)kLen && __sys_fsync(fd) == 0);
    long p = __sys_mmap(nullptr, kLen, 3, 1, fd, 0);
    REQUIRE(p > 0 || p < -4096);
    for (unsigned k = 0; k < kLen; k += 3) g_data[k] ^= 0xA5;
    memcpy((void*)p, g_data, kLen);
    CHECK(__sys_msync(p, kLen, 4) == 0);
    CHECK(__sys_munmap(p, kLen) == 0);
    close(fd);
    REQUIRE(umount2("/mnt-wo4", 0) == 0);
    REQUIRE(mount("/dev/mmcblk0p3", "/mnt-wo4", "ext4", 0, nullptr) == 0);
    fd = open(path, O_RDONLY);
    CHECK(fd >= 0 && read(fd, g_back, sizeof g_back) == (long)kLen && !memcmp(g_back, g_data, kLen));
    if (fd >= 0) close(fd);
    REQUIRE(umount2("/mnt-wo4", 0) == 0);
}

// With data=journal, what a punch, a zeroed range or a cut zeroes inside a
// block goes through the journal too: it reads back after a remount.
// (name, what, range [a, b); a cut goes to a and grows back)
UTEST(ext4_writeout, zeroed_parts_of_blocks_of_journalled_data) {
    constexpr unsigned kLen = 12288;
    const struct {
        const char* path;
        int op;  // 0 punch, 1 zero range, 2 cut and grow
        long a, b;
    } cases[] = {
        {"/mnt-wo4/jz-punch", 0, 1000, 5000},
        {"/mnt-wo4/jz-zero", 1, 6000, 9000},
        {"/mnt-wo4/jz-cut", 2, 3000, kLen},
    };
    wait_for_disk();
    mkdir("/mnt-wo4", 0755);
    REQUIRE(mount("/dev/mmcblk0p3", "/mnt-wo4", "ext4", 0, "data=journal") == 0);
    for (const auto& c : cases) {
        for (unsigned k = 0; k < kLen; k++) g_data[k] = (unsigned char)(k * 3 + c.op + 1);
        int fd = open(c.path, O_CREAT | O_RDWR | O_TRUNC, 0644);
        REQUIRE(fd >= 0);
        CHECK(write(fd, g_data, kLen) == (long)kLen && __sys_fsync(fd) == 0);
        if (c.op == 0) CHECK(__sys_fallocate(fd, 0x3, 0, c.a, 0, c.b - c.a) == 0);
        if (c.op == 1) CHECK(__sys_fallocate(fd, 0x10, 0, c.a, 0, c.b - c.a) == 0);
        if (c.op == 2) CHECK(ftruncate(fd, c.a) == 0 && ftruncate(fd, kLen) == 0);
        CHECK(__sys_fsync(fd) == 0);
        close(fd);
    }
    REQUIRE(umount2("/mnt-wo4", 0) == 0);
    REQUIRE(mount("/dev/mmcblk0p3", "/mnt-wo4", "ext4", 0, nullptr) == 0);
    for (const auto& c : cases) {
        for (unsigned k = 0; k < kLen; k++) g_data[k] = (unsigned char)(k * 3 + c.op + 1);
        memset(g_data + c.a, 0, c.b - c.a);
        int fd = open(c.path, O_RDONLY);
        CHECK(fd >= 0 && read(fd, g_back, sizeof g_back) == (long)kLen && !memcmp(g_back, g_data, kLen));
        if (fd >= 0) close(fd);
    }
    REQUIRE(umount2("/mnt-wo4", 0) == 0);
}

// Two 100-byte files the host made, whose block holds stale bytes past the
// end: growing them by preallocation or by truncation zeroes the old last
// block past the old end, also on disk (read after a remount).
UTEST(ext4_writeout, growing_a_file_zeroes_its_old_last_block) {
    struct {
        const char* path;
        bool by_fallocate;
    } cases[] = {{"/mnt-wo1/grown-by-fallocate", true}, {"/mnt-wo1/grown-by-truncate", false}};
    wait_for_disk();
    mkdir("/mnt-wo1", 0755);
    REQUIRE(mount("/dev/mmcblk0p2", "/mnt-wo1", "ext4", 0, nullptr) == 0);
    for (auto& c : cases) {
        int fd = open(c.path, O_RDWR);
        REQUIRE(fd >= 0);
        CHECK((c.by_fallocate ? __sys_fallocate(fd, 0, 0, 0, 0, 4096) : ftruncate(fd, 4096)) == 0);
        CHECK(__sys_fsync(fd) == 0);
        close(fd);
    }
    REQUIRE(umount2("/mnt-wo1", 0) == 0);
    REQUIRE(mount("/dev/mmcblk0p2", "/mnt-wo1", "ext4", 0, nullptr) == 0);
    for (auto& c : cases) {
        int fd = open(c.path, O_RDONLY);
        REQUIRE(fd >= 0);
        CHECK(read(fd, g_back, 4096) == 4096);
        bool stale = false;
        for (int k = 100; k < 4096; k++) stale |= g_back[k] != 0;
        CHECK(!memcmp(g_back, "ssss", 4) && !stale);
        close(fd);
    }
    REQUIRE(umount2("/mnt-wo1", 0) == 0);
}

// A write that grows a file inside its last block while that block's
// write-out is still in flight (started, not waited for: its unwritten
// extent not yet converted) moves the on-disk size with the size; after
// an fsync and a remount the file has every byte, on each volume.
UTEST(ext4_writeout, growing_a_file_while_its_last_block_goes_out) {
    static constexpr unsigned long ALLOC_DA_BLKS = 0x2000660C;
    constexpr long kSize = 192 << 10, kTail = 500;
    struct {
        const char* dev;
        const char* mnt;
    } vols[] = {{"/dev/mmcblk0p2", "/mnt-wo1"}, {"/dev/mmcblk0p3", "/mnt-wo4"}, {"/dev/mmcblk0p4", "/mnt-wo0"}};
    for (long k = 0; k < kSize; k++) g_data[k] = (unsigned char)(k * 7 + (k >> 9));
    wait_for_disk();
    for (auto& v : vols) {
        char path[64];
        snprintf(path, sizeof path, "%s/grown-while-out", v.mnt);
        mkdir(v.mnt, 0755);
        REQUIRE(mount(v.dev, v.mnt, "ext4", 0, nullptr) == 0);
        int fd = open(path, O_CREAT | O_TRUNC | O_RDWR, 0644);
        REQUIRE(fd >= 0);
        CHECK(write(fd, g_data, kSize - kTail) == kSize - kTail);
        CHECK(ioctl(fd, ALLOC_DA_BLKS, 0) == 0);
        CHECK(pwrite(fd, g_data + kSize - kTail, kTail, kSize - kTail) == kTail);
        CHECK(__sys_fsync(fd) == 0);
        close(fd);
        REQUIRE(umount2(v.mnt, 0) == 0);
        REQUIRE(mount(v.dev, v.mnt, "ext4", 0, nullptr) == 0);
        fd = open(path, O_RDONLY);
        long got = fd >= 0 ? read(fd, g_back, sizeof g_back) : -1;
        if (got != kSize) printf("# %s: %ld bytes after the remount, %ld written\n", path, got, kSize);
        CHECK(got == kSize && !memcmp(g_back, g_data, kSize));
        close(fd);
        REQUIRE(umount2(v.mnt, 0) == 0);
    }
}

// With data=journal on 1 KiB blocks, zero ranges whose whole blocks were
// an earlier range's zeroed edges, while a second process's fsyncs keep
// the journal committing: the cut-out blocks of a folio kept in part may
// still be owned by a transaction, yet each range reads back as zeroes,
// and the log stays free of warnings.
UTEST(ext4_writeout, zero_ranges_of_journalled_blocks_under_commits) {
    constexpr long kLen = 8192;
    constexpr int kRounds = 120;
    // (offset, length): the edges of one are whole blocks of the other.
    const long ranges[2][2] = {{100, 3000}, {1500, 2700}};
    alarm(60);
    wait_for_disk();
    mkdir("/mnt-wo1", 0755);
    REQUIRE(mount("/dev/mmcblk0p2", "/mnt-wo1", "ext4", 0, "data=journal") == 0);
    pid_t syncer = fork();
    if (syncer == 0) {
        int fd = open("/mnt-wo1/jz-syncer", O_CREAT | O_RDWR | O_TRUNC, 0644);
        if (fd < 0) _exit(2);
        for (int k = 0;; k++)
            if (pwrite(fd, &k, sizeof k, 0) != sizeof k || __sys_fsync(fd)) _exit(1);
    }
    REQUIRE(syncer > 0);
    int fd = open("/mnt-wo1/jz-rounds", O_CREAT | O_RDWR | O_TRUNC, 0644);
    REQUIRE(fd >= 0);
    int bad = 0;
    for (int r = 0; r < kRounds && !bad; r++) {
        for (long k = 0; k < kLen; k++) g_data[k] = (unsigned char)(k * 13 + r + 1);
        bad += pwrite(fd, g_data, kLen, 0) != kLen;
        const long* z = ranges[r % 2];
        bad += __sys_fallocate(fd, 0x10, 0, z[0], 0, z[1]) != 0;
        memset(g_data + z[0], 0, z[1]);
        const long* w = ranges[(r + 1) % 2];
        bad += __sys_fallocate(fd, 0x10, 0, w[0], 0, w[1]) != 0;
        memset(g_data + w[0], 0, w[1]);
        if (pread(fd, g_back, kLen, 0) != kLen || memcmp(g_back, g_data, kLen)) {
            long at = 0;
            while (at < kLen && g_back[at] == g_data[at]) at++;
            printf("# round %d: differs from byte %ld\n", r, at);
            bad++;
        }
    }
    CHECK(bad == 0);
    kill(syncer, 9);
    int st;
    CHECK(waitpid(syncer, &st, 0) == syncer);
    CHECK(close(fd) == 0);
    REQUIRE(umount2("/mnt-wo1", 0) == 0);
    REQUIRE(mount("/dev/mmcblk0p2", "/mnt-wo1", "ext4", 0, nullptr) == 0);
    fd = open("/mnt-wo1/jz-rounds", O_RDONLY);
    CHECK(fd >= 0 && pread(fd, g_back, kLen, 0) == kLen && !memcmp(g_back, g_data, kLen));
    if (fd >= 0) close(fd);
    REQUIRE(umount2("/mnt-wo1", 0) == 0);
}

// Zero ranges that keep the size, past the end of a file whose last block
// is still delayed (and one reaching back into it), then the unmount: the
// edges in pages wholly past the end are nothing the write-out would ever
// write, so the eviction finds no dirty folio ("data will be lost" in the
// log fails the boot) and the file reads back as it was, with the zeroed
// tail. Each write-out ends at the end of the file; the unmount's sync
// repeats an inode only while the clock has not ticked, so many pages past
// the end outlast it. Without a preallocation under them (and the file
// written out before the pages past the end, so that the leaves fill in
// order), each range past the end leaves an unwritten block of its own: a
// tree of several leaves of one-block extents past the end, whose index
// entries lie past the end too. (Kept to one index level on 1 KiB blocks:
// e2fsck bounds the range of the root's last entry by the size, and index
// entries cannot be marked unwritten, so it rejects any two-level tree of
// blocks past the end, one its own library makes as well.)
UTEST(ext4_writeout, zero_ranges_past_the_end_keeping_the_size) {
    constexpr long kSize = 3143;
    // (offset, length): unaligned edges in pages past the end.
    const long ranges[][2] = {{12300, 4200}, {24700, 4300}, {41000, 100}, {3000, 9000}};
    const char* vols[][2] = {{"/dev/mmcblk0p2", "/mnt-wo1"}, {"/dev/mmcblk0p3", "/mnt-wo4"}};
    for (long k = 0; k < kSize; k++) g_data[k] = (unsigned char)(k * 11 + 5);
    memset(g_data + 3000, 0, kSize - 3000);
    // (file name, whether one unwritten extent lies under the pages past
    // the end first, or else the file is written out before the pages past
    // the end; pages past the end zeroed in part).
    const struct {
        const char* name;
        bool prealloc;
        long pages;
    } rows[] = {{"zeroed-past-end", true, 400}, {"zeroed-past-end-sparse", false, 200}};
    wait_for_disk();
    for (auto& row : rows) {
        for (auto& v : vols) {
            char path[64];
            snprintf(path, sizeof path, "%s/%s", v[1], row.name);
            mkdir(v[1], 0755);
            REQUIRE(mount(v[0], v[1], "ext4", 0, nullptr) == 0);
            int fd = open(path, O_CREAT | O_TRUNC | O_RDWR, 0644);
            REQUIRE(fd >= 0);
            for (long k = 0; k < kSize; k++) g_back[k] = (unsigned char)(k * 11 + 5);
            CHECK(write(fd, g_back, kSize) == kSize);
            int bad = row.prealloc && __sys_fallocate(fd, 0x1, 0, 16 * 4096, 0, row.pages * 4096) != 0;
            for (auto& r : ranges) bad += __sys_fallocate(fd, 0x11, 0, r[0], 0, r[1]) != 0;
            if (!row.prealloc) bad += __sys_fsync(fd) != 0;
            for (long p = 16; p < 16 + row.pages; p++)
                bad += __sys_fallocate(fd, 0x11, 0, p * 4096 + 100, 0, 200) != 0;
            CHECK(bad == 0);
            close(fd);
            REQUIRE(umount2(v[1], 0) == 0);
            REQUIRE(mount(v[0], v[1], "ext4", 0, nullptr) == 0);
            fd = open(path, O_RDONLY);
            long got = fd >= 0 ? read(fd, g_back, sizeof g_back) : -1;
            if (got != kSize) printf("# %s: %ld bytes after the remount\n", path, got);
            CHECK(got == kSize && !memcmp(g_back, g_data, kSize));
            if (fd >= 0) close(fd);
            REQUIRE(umount2(v[1], 0) == 0);
        }
    }
}

// ACLs on an ext4 volume with 4 KiB blocks and no attribute inodes (the
// same rows run with them in ext4_eainode).
UTEST(ext4_writeout, acls_are_set_inherited_and_removed) {
    wait_for_disk();
    mkdir("/mnt-wo4", 0755);
    REQUIRE(mount("/dev/mmcblk0p3", "/mnt-wo4", "ext4", 0, nullptr) == 0);
    acl_rows::run("/mnt-wo4");
    REQUIRE(umount2("/mnt-wo4", 0) == 0);
}
