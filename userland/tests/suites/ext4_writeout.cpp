// Write-out of file data on the card's ext4 volumes (p2 with 1 KiB, p3 with
// 4 KiB blocks): the dirty folios of a run of blocks on disk go out in a
// few large writes, not one per folio, and read back after a remount. The
// host runs e2fsck -fn on both volumes afterwards.
#include <sys/ioctl.h>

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
    static constexpr unsigned long GETSTATE = 0x80046629;
    static constexpr unsigned kNewEntry = 4;
    auto state = [](const char* path) {
        unsigned st = ~0u;
        int fd = open(path, O_RDONLY);
        if (fd >= 0 && ioctl(fd, GETSTATE, &st) != 0) st = ~0u;
        if (fd >= 0) close(fd);
        return st;
    };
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
