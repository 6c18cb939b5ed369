// The SD card in the console's slot as the disk mmcblk0, run by the storage
// boot with a host-made image (tests/user/storage_image.py): partition
// table, FAT boot partition, ext4 second partition and a raw tail outside
// both, which the writes here fill with a pattern the host checks after
// the power-off.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "syscalls.h"
#include "utest.h"

namespace {
// The image's layout (storage_image.py): sectors of 512 bytes.
constexpr long long kDiskSectors = 64 * 2048;        // 64 MiB
constexpr long long kTailStart = 56 * 2048;          // the last 8 MiB belong to no partition
constexpr unsigned long BLKGETSIZE64 = 0x40041272;   // (32-bit size_t)
constexpr unsigned long BLKROGET = 0x2000125e;
constexpr int kODirect = 0x20000;
alignas(4096) unsigned char g_buf[1 << 20];
alignas(4096) unsigned char g_back[1 << 20];

// The card is found by a work item after the controller's probe: wait
// for its last partition to appear (5 s at most).
void wait_for_disk() {
    struct stat st;
    for (long long end = utest_now_ms() + 5000; utest_now_ms() < end;) {
        if (stat("/dev/mmcblk0p2", &st) == 0) return;
        usleep(10000);
    }
}

int open_disk(const char* path, int flags) {
    wait_for_disk();
    int fd = open(path, flags);
    if (fd < 0) utest_skip("no SD card disk");
    return fd;
}

// The byte the host expects at a position of the tail: the sector number
// and the offset inside it mixed so that a misplaced sector shows.
unsigned char pattern_byte(long long sector, unsigned offset) {
    return (unsigned char)((sector * 7 + offset * 13 + (offset >> 8)) & 0xff);
}

void fill_pattern(unsigned char* buf, long long first_sector, unsigned sectors) {
    for (unsigned s = 0; s < sectors; ++s)
        for (unsigned i = 0; i < 512; ++i) buf[s * 512 + i] = pattern_byte(first_sector + s, i);
}

}  // namespace

UTEST(sd, device_nodes) {
    wait_for_disk();
    struct stat st;
    REQUIRE(stat("/dev/mmcblk0", &st) == 0);
    CHECK(S_ISBLK(st.st_mode));
    CHECK(major(st.st_rdev) == 179 && minor(st.st_rdev) == 0);
    REQUIRE(stat("/dev/mmcblk0p1", &st) == 0);
    CHECK(major(st.st_rdev) == 179 && minor(st.st_rdev) == 1);
    REQUIRE(stat("/dev/mmcblk0p2", &st) == 0);
    CHECK(major(st.st_rdev) == 179 && minor(st.st_rdev) == 2);
}

UTEST(sd, proc_devices_and_queue) {
    wait_for_disk();
    char buf[4096];
    REQUIRE(utest_read_file("/proc/devices", buf, sizeof buf) > 0);
    CHECK(strstr(buf, "\n179 mmc\n") != nullptr);
    REQUIRE(utest_read_file("/sys/block/mmcblk0/queue/io_timeout", buf, sizeof buf) > 0);
    CHECK(strcmp(buf, "60000\n") == 0);
    REQUIRE(utest_read_file("/sys/block/mmcblk0/size", buf, sizeof buf) > 0);
    CHECK(strtoll(buf, nullptr, 10) == kDiskSectors);
    CHECK(utest_log_contains("mmc0: SDHCI controller on d070000.sd [d070000.sd] using ADMA"));
    CHECK(utest_log_contains("mmc0: new high speed SDHC card at address"));
    CHECK(utest_log_contains(" mmcblk0: mmcblk0p1 mmcblk0p2"));
}

UTEST(sd, partition_contents) {
    int fd = open_disk("/dev/mmcblk0", O_RDONLY);
    unsigned char sector[512];
    REQUIRE(pread(fd, sector, 512, 0) == 512);
    CHECK(sector[510] == 0x55 && sector[511] == 0xaa);
    close(fd);
    fd = open_disk("/dev/mmcblk0p1", O_RDONLY);
    REQUIRE(pread(fd, sector, 512, 0) == 512);
    CHECK(memcmp(sector + 3, "mkfs.fat", 8) == 0);
    CHECK(sector[510] == 0x55 && sector[511] == 0xaa);
    close(fd);
    fd = open_disk("/dev/mmcblk0p2", O_RDONLY);
    REQUIRE(pread(fd, sector, 512, 1024) == 512);
    CHECK(sector[56] == 0x53 && sector[57] == 0xef);  // the ext4 super block magic
    close(fd);
    fd = open_disk("/dev/mmcblk0", O_RDONLY);
    unsigned long long bytes = 0;
    CHECK(ioctl(fd, BLKGETSIZE64, &bytes) == 0 && bytes == kDiskSectors * 512ull);
    int ro = -1;
    CHECK(ioctl(fd, BLKROGET, &ro) == 0 && ro == 0);
    close(fd);
}

// Direct writes of 4 KiB and 1 MiB into the tail, read back through the
// device after the cache is dropped; the host compares the image.
UTEST(sd, direct_write_read_back) {
    int fd = open_disk("/dev/mmcblk0", O_RDWR | kODirect);
    const size_t big = sizeof g_buf;
    unsigned char* buf = g_buf;
    unsigned char* back = g_back;
    struct { long long sector; size_t bytes; } writes[] = {
        {kTailStart, 4096}, {kTailStart + 8, big}, {kTailStart + 8 + 2048 + 3, 512}, {kDiskSectors - 8, 4096}};
    for (auto& w : writes) {
        fill_pattern(buf, w.sector, (unsigned)(w.bytes / 512));
        CHECK(pwrite(fd, buf, w.bytes, w.sector * 512) == (ssize_t)w.bytes);
    }
    CHECK(__sys_fsync(fd) == 0);
    for (auto& w : writes) {
        memset(back, 0, w.bytes);
        REQUIRE(pread(fd, back, w.bytes, w.sector * 512) == (ssize_t)w.bytes);
        fill_pattern(buf, w.sector, (unsigned)(w.bytes / 512));
        CHECK(memcmp(buf, back, w.bytes) == 0);
    }
    // Past the end of the disk: nothing is written.
    CHECK(pwrite(fd, buf, 4096, kDiskSectors * 512) <= 0);
    close(fd);
}

// Buffered writes through the page cache reach the card at fsync.
UTEST(sd, buffered_write_fsync) {
    int fd = open_disk("/dev/mmcblk0", O_RDWR);
    unsigned char buf[8192];
    long long sector = kTailStart + 4096;
    fill_pattern(buf, sector, 16);
    CHECK(pwrite(fd, buf, sizeof buf, sector * 512) == (ssize_t)sizeof buf);
    CHECK(__sys_fsync(fd) == 0);
    close(fd);
}
