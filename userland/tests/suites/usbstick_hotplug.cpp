// A USB stick plugged in after boot and pulled out while mounted.  Run by
// the stick boot (tests/harness/CMakeLists.txt, user/usb_stick): the model
// plugs a host-made image with a FAT file system on its first partition
// (tests/harness/usb_stick_files) into EHCI port 3 at 2 s and pulls it
// out at 6 s; no other USB disk is there.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "utest.h"

extern "C" {
long __sys_fsync(...);
}

namespace {

// The model's times, after power-on; the kernel's monotonic clock starts
// with its timekeeping, some 0.3 s later, hence the margin.
constexpr long long kPlugMs = 2000, kPullMs = 6000, kMarginMs = 500;
constexpr const char* kMnt = "/mnt/stick";
constexpr const char* kText = "A file the host put on the stick.\n";

bool exists(const char* path) {
    struct stat st;
    return stat(path, &st) == 0;
}

// Waits until `path` exists (or, with `gone`, no longer does).
bool wait_for(const char* path, bool gone, long long until_ms) {
    while (utest_now_ms() < until_ms) {
        if (exists(path) != gone) return true;
        usleep(20000);
    }
    return exists(path) != gone;
}

}  // namespace

UTEST(usbstick_hotplug, no_disk_until_the_stick_is_plugged) {
    REQUIRE(utest_now_ms() < kPlugMs - kMarginMs);
    CHECK(!exists("/sys/block/sda"));
    REQUIRE(wait_for("/dev/sda1", false, kPlugMs + 3000));
    printf("# sda1 appeared at %lld ms\n", utest_now_ms());
    CHECK(utest_log_contains("usb 1-3: new high-speed USB device number 2 using ehci-hlwd"));
}

UTEST(usbstick_hotplug, mounts_and_reads_the_hosts_file) {
    REQUIRE(exists("/dev/sda1"));
    mkdir("/mnt", 0755);
    mkdir(kMnt, 0755);
    REQUIRE(mount("/dev/sda1", kMnt, "vfat", 0, nullptr) == 0);
    char buf[128];
    long n = utest_read_file("/mnt/stick/STICK.TXT", buf, sizeof buf);
    CHECK(n == (long)strlen(kText));
    CHECK(n > 0 && !strcmp(buf, kText));
    REQUIRE(utest_now_ms() < kPullMs - kMarginMs);
}

UTEST(usbstick_hotplug, pulled_while_mounted_gives_errors_then_unmounts) {
    // Opened now, read only after the stick is gone: nothing of it is cached.
    int late_fd = open("/mnt/stick/LATE.TXT", O_RDONLY);
    REQUIRE(late_fd >= 0);
    REQUIRE(utest_now_ms() < kPullMs - kMarginMs);
    REQUIRE(wait_for("/sys/block/sda", true, kPullMs + 3000));
    printf("# sda went at %lld ms\n", utest_now_ms());
    static char buf[4096];
    errno = 0;
    CHECK_ERR(read(late_fd, buf, sizeof buf), EIO);
    close(late_fd);
    // A new file on the gone disk fails: the fixed root directory's blocks
    // cannot be read, so it has no free entry (ENOSPC), or its write-out
    // fails.  It never looks written.
    int fd = open("/mnt/stick/NEW.TXT", O_WRONLY | O_CREAT, 0644);
    if (fd >= 0) {
        CHECK(write(fd, "x", 1) == 1 || errno == EIO);
        CHECK(__sys_fsync(fd) == -EIO);
        close(fd);
    } else {
        CHECK(errno == EIO || errno == ENOSPC);
    }
    CHECK(umount2(kMnt, 0) == 0);
    CHECK(!utest_log_reports_a_fault());
    CHECK(utest_log_contains("USB disconnect, device number"));
}
