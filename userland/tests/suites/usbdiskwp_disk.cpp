// A write-protected USB disk (the model's --usb-wp): the kernel sees the
// protection, refuses write opens and leaves the image alone (the host
// checks its stamps afterwards).
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "utest.h"

namespace {
bool wait_for_disk() {
    struct stat st;
    for (int i = 0; i < 100; ++i) {
        if (stat("/dev/sda1", &st) == 0) return true;
        usleep(50000);
    }
    return false;
}
constexpr unsigned long BLKROGET = 0x2000125e;
}  // namespace

UTEST(usbdiskwp_disk, write_protect_is_on_and_write_opens_fail) {
    REQUIRE(wait_for_disk());
    CHECK(utest_log_contains("[sda] Write Protect is on"));
    CHECK_ERR(open("/dev/sda", O_RDWR), EROFS);
    CHECK_ERR(open("/dev/sda1", O_WRONLY), EROFS);
    int fd = open("/dev/sda1", O_RDONLY);
    REQUIRE(fd >= 0);
    int ro = 0;
    CHECK(ioctl(fd, BLKROGET, &ro) == 0 && ro == 1);
    static char block[512];
    CHECK(pread(fd, block, sizeof block, 0) == 512);
    CHECK(!memcmp(block, "ORVX", 4));
    close(fd);
    char buf[16];
    CHECK(utest_read_file("/sys/block/sda/ro", buf, sizeof buf) > 0 && !strcmp(buf, "1\n"));
}
