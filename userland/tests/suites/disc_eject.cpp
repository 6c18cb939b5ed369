// The disc drive with its cover opened while a program reads the disc:
// the read in flight ends with an error, nothing oopses, and the drive is
// empty afterwards.  Run by the disc boot, whose model opens the cover at
// 3 s under direct reads, closes it at 5 s and opens it again at 7 s under
// buffered reads (tests/harness/CMakeLists.txt).
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/klog.h>
#include <time.h>
#include <unistd.h>

#include "utest.h"

namespace {
constexpr unsigned kChunk = 32768;  // one drive read per request
alignas(4096) char buf[kChunk];

long long now_ms() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000ll + t.tv_nsec / 1000000;
}

// The kernel log since boot holds the text.
bool logged(const char* text) {
    static char log[1 << 17];
    int n = klogctl(3, log, sizeof(log) - 1);
    if (n < 0) return false;
    log[n] = 0;
    return strstr(log, text) != nullptr;
}
}  // namespace

UTEST(disc_eject, a_read_in_flight_when_the_cover_opens_fails_with_eio) {
    // Direct reads: each goes to the drive, none is served from the cache.
    int fd = open("/dev/hlwddi", O_RDONLY | O_DIRECT);
    if (fd < 0) utest_skip("no disc in /dev/hlwddi");
    CHECK(lseek(fd, 0, SEEK_END) >= (off_t)kChunk);
    lseek(fd, 0, SEEK_SET);
    // Read the disc round and round until the cover opens under a read.
    long got = 0, reads = 0;
    long long start = now_ms(), until = start + 4000, slowest = 0;
    while (now_ms() < until) {
        long long before = now_ms();
        got = read(fd, buf, sizeof(buf));
        if (now_ms() - before > slowest) slowest = now_ms() - before;
        if (got < 0) break;
        if (got == 0) lseek(fd, 0, SEEK_SET);
        reads++;
    }
    int err = errno;
    printf("# %ld reads in %lld ms, the slowest %lld ms; the last gave %ld (errno %d)\n", reads, now_ms() - start,
           slowest, got, err);
    CHECK(reads > 0);
    CHECK(got == -1);
    CHECK(err == EIO);
    close(fd);
}

UTEST(disc_eject, later_opens_see_an_empty_drive) {
    usleep(400000);  // two periods of the driver's cover poll
    int fd = open("/dev/hlwddi", O_RDONLY);
    CHECK(fd >= 0);  // the cover is open: the open succeeds on an empty disk
    if (fd < 0) return;
    CHECK(lseek(fd, 0, SEEK_END) == 0);
    // The size is 0 now, so the read ends at once, before the drive.
    CHECK(read(fd, buf, sizeof(buf)) == 0);
    close(fd);
}

// Reads through the page cache (its pages dropped after each pass, so
// that every pass goes to the drive) when the cover opens again: the read
// that meets it ends with an error, after at most the bytes read before.
UTEST(disc_eject, a_buffered_read_when_the_cover_opens_fails_with_eio) {
    constexpr unsigned long BLKFLSBUF = 0x20001261;
    constexpr off_t kPass = 256 << 10;
    int fd = -1;
    // The same disc comes back when the cover closes at 5 s.
    for (long long until = now_ms() + 2500; now_ms() < until; usleep(100000)) {
        fd = open("/dev/hlwddi", O_RDONLY);
        if (fd >= 0 && lseek(fd, 0, SEEK_END) >= kPass) break;
        if (fd >= 0) close(fd);
        fd = -1;
    }
    REQUIRE(fd >= 0);
    lseek(fd, 0, SEEK_SET);
    long got = 0, passes = 0, shorts = 0;
    off_t at = 0;
    for (long long until = now_ms() + 3000; now_ms() < until;) {
        got = read(fd, buf, sizeof(buf));
        if (got < 0) break;
        if (got != (long)sizeof(buf)) shorts++;
        at += got;
        if (at >= kPass || got == 0) {
            CHECK(ioctl(fd, BLKFLSBUF, 0) == 0);
            lseek(fd, 0, SEEK_SET);
            at = 0;
            passes++;
        }
    }
    int err = errno;
    printf("# %ld buffered passes, %ld short reads; the last gave %ld (errno %d)\n", passes, shorts, got, err);
    CHECK(passes > 0);
    CHECK(shorts <= 1);
    CHECK(got == -1);
    CHECK(err == EIO);
    close(fd);
    // The drive is empty again.
    usleep(400000);
    fd = open("/dev/hlwddi", O_RDONLY);
    CHECK(fd >= 0 && lseek(fd, 0, SEEK_END) == 0);
    if (fd >= 0) close(fd);
}

UTEST(disc_eject, nothing_oopsed) {
    CHECK(!logged("Oops"));
    CHECK(!logged("BUG: "));
    CHECK(!logged("WARNING: "));
}
