// Swap files on the card's ext4 volume (p2 of tests/user/ext4_image.py's
// tree image): a file with a hole is refused, a file made with fallocate
// is switched on, takes pages pushed out of a mapping, gives them back and
// is switched off again.  The file stays on the volume: the host finds the
// pages in it and e2fsck -fn judges the volume (tests/user/swap_image.py).
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/swap.h>
#include <unistd.h>

#include "syscalls.h"
#include "utest.h"

namespace {

const char* const kVolume = "/dev/mmcblk0p2";
const char* const kMnt = "/mnt-swapfile";
const char* const kHoles = "/mnt-swapfile/holes";
const char* const kFile = "/mnt-swapfile/swapfile";
constexpr unsigned long kPage = 4096;
constexpr unsigned long kFilePages = 512;  // 2 MiB
constexpr unsigned long kPushed = 64;       // pages pushed out to it
constexpr int kMadvPageout = 21;

struct mounted {
    bool ok;
    mounted() {
        struct stat st;
        for (long long end = utest_now_ms() + 5000; stat(kVolume, &st) && utest_now_ms() < end;) usleep(10000);
        mkdir(kMnt, 0755);
        ok = mount(kVolume, kMnt, "ext4", 0, nullptr) == 0;
    }
    ~mounted() {
        if (ok) umount2(kMnt, 0);
    }
};

// A swap header (the console's byte order) for a file of `pages` pages.
void header(unsigned char* page, unsigned long pages) {
    memset(page, 0, kPage);
    unsigned* w = (unsigned*)page;
    w[256] = 1;          // version
    w[257] = pages - 1;  // last page
    memcpy(page + 4086, "SWAPSPACE2", 10);
}

int make_file(const char* path, unsigned long pages, bool allocate) {
    static unsigned char page[kPage];
    int fd = open(path, O_CREAT | O_TRUNC | O_RDWR, 0600);
    if (fd < 0) return -1;
    long r = allocate ? __sys_fallocate(fd, 0, 0, 0, 0, (long)(pages * kPage)) : ftruncate(fd, (long)(pages * kPage));
    header(page, pages);
    if (r || pwrite(fd, page, kPage, 0) != (long)kPage || __sys_fsync(fd)) {
        close(fd);
        return -1;
    }
    return close(fd);
}

// The Size and Used columns of the file's /proc/swaps line, its type "file".
bool swaps_line(long* size, long* used) {
    static char buf[4096];
    if (utest_read_file("/proc/swaps", buf, sizeof(buf)) < 0) return false;
    const char* p = strstr(buf, kFile);
    p = p ? strstr(p + strlen(kFile), "file\t") : nullptr;
    if (!p) return false;
    char* end;
    *size = strtol(p + 5, &end, 10);
    *used = strtol(end, nullptr, 10);
    return true;
}

unsigned long word_of(unsigned long addr) { return addr ^ 0x5a17f11eul; }

}  // namespace

UTEST(swap_file, a_file_with_a_hole_is_refused) {
    mounted m;
    REQUIRE(m.ok);
    REQUIRE(make_file(kHoles, 64, false) == 0);
    errno = 0;
    CHECK(swapon(kHoles, 0) == -1 && errno == EINVAL);
    CHECK(utest_log_contains("swapon: file /mnt-swapfile/holes has unallocated extents"));
    CHECK(unlink(kHoles) == 0);
}

UTEST(swap_file, a_fallocated_file_takes_pages_and_gives_them_back) {
    mounted m;
    REQUIRE(m.ok);
    REQUIRE(make_file(kFile, kFilePages, true) == 0);
    // Pages go to the file itself, not to the compressed cache.
    REQUIRE(utest_write_once("/sys/module/zswap/parameters/enabled", "0") > 0);
    REQUIRE(swapon(kFile, 0) == 0);
    long size = -1, used = -1;
    REQUIRE(swaps_line(&size, &used));
    CHECK(used == 0 && size > 0 && size <= (long)(kFilePages - 1) * 4);
    char msg[128];
    snprintf(msg, sizeof(msg), "Adding %ldk swap on %s.  Priority:-1 extents:", size, kFile);
    CHECK(utest_log_contains(msg));
    errno = 0;
    CHECK(swapon(kFile, 0) == -1 && errno == EBUSY);
    // Pages pushed out land in the file and read back intact.
    long a = __sys_mmap(nullptr, kPushed * kPage, 3, 0x22, -1, 0);
    REQUIRE(a > 0 || a < -4096);
    for (unsigned long k = 0; k < kPushed; k++) {
        unsigned long* w = (unsigned long*)(a + k * kPage);
        for (unsigned i = 0; i < kPage / sizeof(long); i += 128) w[i] = word_of((unsigned long)&w[i]);
    }
    CHECK(__sys_madvise((void*)a, kPushed * kPage, kMadvPageout) == 0);
    REQUIRE(swaps_line(&size, &used));
    CHECK(used >= (long)kPushed * 4);
    unsigned long bad = 0;
    for (unsigned long k = 0; k < kPushed; k++) {
        unsigned long* w = (unsigned long*)(a + k * kPage);
        for (unsigned i = 0; i < kPage / sizeof(long); i += 128) bad += w[i] != word_of((unsigned long)&w[i]);
    }
    CHECK(bad == 0);
    CHECK(swapoff(kFile) == 0);
    CHECK(!swaps_line(&size, &used));
    __sys_munmap((void*)a, kPushed * kPage);
}
