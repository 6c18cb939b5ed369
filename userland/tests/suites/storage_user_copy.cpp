// Writes from a user buffer that ends at an unmapped page, into files on
// tmpfs, on the card's FAT partition and on its ext4 partition (the
// storage boot, tests/user/storage_image.py): each write takes the mapped
// bytes and leaves every other byte of the file as it was.  The host
// reads the two card files back with mtools and debugfs afterwards
// (storage_image.py check-ucopy), with the same cases as here.
#include <fcntl.h>
#include <stdio.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "syscalls.h"
#include "utest.h"

namespace {

constexpr long kPage = 4096;
// Mapped bytes before the unmapped page, one case each; the host's list
// (storage_image.py UCOPY_GOOD) is the same.
constexpr long kGood[] = {0, 1, 3, 4, 5, 31, 32, 33, 63, 64, 65, 100, 127, 164, 200, 255, 256, 300, 1000, 4095};
constexpr int kCases = sizeof kGood / sizeof kGood[0];
constexpr long kStride = 8192;
constexpr long kFileSize = kCases * kStride;

long case_offset(int i) { return i * kStride + (i * 37) % 61; }
long case_length(int i) { return kGood[i] + 64 + (i % 5) * 100; }
unsigned char base_byte(long p) { return (unsigned char)(p * 11 + 5); }
unsigned char new_byte(long p) { return (unsigned char)(((p * 7) >> 1) ^ 0xc3); }

bool plain_storage_boot() {
    static char buf[1024];
    if (utest_read_file("/proc/cmdline", buf, sizeof buf) < 0) return false;
    return !strstr(buf, "storage_sd=") && !strstr(buf, "sdhci.");
}

// Two mapped pages and the unmapped one after them.
unsigned char* buffer_before_hole() {
    long m = __sys_mmap(nullptr, 3 * kPage, 3, 0x22, -1, 0);
    if (m < 0 && m > -4096) return nullptr;
    __sys_munmap(m + 2 * kPage, kPage);
    return (unsigned char*)m;
}

void wait_for_card() {
    struct stat st;
    for (long long end = utest_now_ms() + 5000; utest_now_ms() < end; usleep(10000))
        if (stat("/dev/mmcblk0p2", &st) == 0) return;
}

// The file with its base bytes, then one write a case (pwrite for even
// cases, lseek and write for odd ones), each from a buffer whose good
// bytes end at the unmapped page; then every byte read back.
void write_cases(const char* dir) {
    char path[96];
    snprintf(path, sizeof path, "%s/UCOPY.BIN", dir);
    int fd = open(path, O_RDWR | O_CREAT | O_TRUNC, 0644);
    REQUIRE(fd >= 0);
    static unsigned char file[kFileSize];
    for (long p = 0; p < kFileSize; p++) file[p] = base_byte(p);
    REQUIRE(write(fd, file, kFileSize) == kFileSize);
    unsigned char* map = buffer_before_hole();
    REQUIRE(map);
    unsigned char* hole = map + 2 * kPage;
    for (int i = 0; i < kCases; i++) {
        long off = case_offset(i), good = kGood[i];
        unsigned char* buf = hole - good;
        for (long j = 0; j < good; j++) buf[j] = new_byte(off + j);
        errno = 0;
        long r;
        if (i % 2 == 0) {
            r = pwrite(fd, buf, (size_t)case_length(i), off);
        } else {
            REQUIRE(lseek(fd, off, SEEK_SET) == off);
            r = write(fd, buf, (size_t)case_length(i));
        }
        if (good) CHECK(r == good);
        else CHECK(r == -1 && errno == EFAULT);
        if (r != (good ? good : -1)) printf("# case %d: %ld good bytes, write gave %ld\n", i, good, r);
        for (long j = 0; j < good; j++) file[off + j] = new_byte(off + j);
    }
    CHECK(__sys_fsync(fd) == 0);
    static unsigned char back[kFileSize];
    CHECK(pread(fd, back, kFileSize, 0) == kFileSize);
    long first_bad = -1;
    for (long p = 0; p < kFileSize && first_bad < 0; p++)
        if (back[p] != file[p]) first_bad = p;
    if (first_bad >= 0) printf("# %s: byte %ld is %#x, not %#x\n", path, first_bad, back[first_bad], file[first_bad]);
    CHECK(first_bad < 0);
    // Reads into the same buffers: only the mapped part is filled, and the
    // bytes before it keep what they held.
    for (int i = 0; i < kCases; i++) {
        long off = case_offset(i), good = kGood[i];
        unsigned char* buf = hole - good;
        for (long j = -16; j < good; j++) buf[j] = 0xee;
        errno = 0;
        long r = pread(fd, buf, (size_t)case_length(i), off);
        if (good) CHECK(r == good);
        else CHECK(r == -1 && errno == EFAULT);
        bool same = true;
        for (long j = -16; j < 0; j++) same = same && buf[j] == 0xee;
        for (long j = 0; j < good; j++) same = same && buf[j] == file[off + j];
        CHECK(same);
    }
    __sys_munmap(map, 2 * kPage);
    CHECK(close(fd) == 0);
}

void on_mounted(const char* dev, const char* dir, const char* type) {
    if (!plain_storage_boot()) utest_skip("the card of another storage boot");
    wait_for_card();
    mkdir(dir, 0755);
    int r = mount(dev, dir, type, 0, nullptr);
    if (r == -1 && errno == ENODEV) utest_skip("file system not in this kernel");
    REQUIRE(r == 0);
    write_cases(dir);
    CHECK(umount2(dir, 0) == 0);
}

}  // namespace

UTEST(user_copy, tmpfs) {
    mkdir("/tmp/ucopy-tmpfs", 0755);
    REQUIRE(mount("none", "/tmp/ucopy-tmpfs", "tmpfs", 0, nullptr) == 0);
    write_cases("/tmp/ucopy-tmpfs");
    CHECK(umount2("/tmp/ucopy-tmpfs", 0) == 0);
}

UTEST(user_copy, fat_on_the_card) { on_mounted("/dev/mmcblk0p1", "/tmp/ucopy-fat", "vfat"); }

UTEST(user_copy, ext4_on_the_card) { on_mounted("/dev/mmcblk0p2", "/tmp/ucopy-ext4", "ext4"); }
