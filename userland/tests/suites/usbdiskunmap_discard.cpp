// Discards on the model's USB disk (tests/harness/CMakeLists.txt,
// user/sd_unmap): a Bulk-Only disk starts with full provisioning; once its
// provisioning mode is "unmap", BLKDISCARD becomes an UNMAP command and the
// extent reads zero; an UNMAP the disk refuses turns discard off.  The
// host checks the image and the model's trace.
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "utest.h"

extern "C" long __sys_fsync(...);

namespace {
constexpr unsigned long BLKDISCARD = 0x20001277;
constexpr const char* kMode = "/sys/class/scsi_disk/0:0:0:0/provisioning_mode";
constexpr const char* kMax = "/sys/block/sda/queue/discard_max_bytes";
constexpr unsigned kAt = 1 << 20, kLen = 64 << 10;
}  // namespace

UTEST(usbdiskunmap_discard, unmap_zeroes_the_extent) {
    REQUIRE(utest_wait_for_path("/dev/sda"));
    char buf[64];
    CHECK(utest_read_file(kMode, buf, sizeof buf) > 0 && !strcmp(buf, "full\n"));
    CHECK(utest_read_file(kMax, buf, sizeof buf) > 0 && !strcmp(buf, "0\n"));
    CHECK(utest_write_file(kMode, "bogus") < 0);
    CHECK(utest_write_file(kMode, "unmap") == 0);
    CHECK(utest_read_file(kMode, buf, sizeof buf) > 0 && !strcmp(buf, "unmap\n"));
    CHECK(utest_read_file(kMax, buf, sizeof buf) > 0 && strtoul(buf, nullptr, 10) > 0);
    int fd = open("/dev/sda", O_RDWR);
    REQUIRE(fd >= 0);
    static unsigned char data[kLen];
    memset(data, 0x5a, sizeof data);
    CHECK(pwrite(fd, data, sizeof data, kAt) == (ssize_t)sizeof data);
    CHECK(__sys_fsync(fd) == 0);
    uint64_t range[2] = {kAt + (16 << 10), 32 << 10};
    CHECK(ioctl(fd, BLKDISCARD, range) == 0);
    uint64_t odd[2] = {kAt + 100, 512};
    CHECK_ERR(ioctl(fd, BLKDISCARD, odd), EINVAL);
    static unsigned char back[kLen];
    CHECK(pread(fd, back, sizeof back, kAt) == (ssize_t)sizeof back);
    unsigned wrong = 0;
    for (unsigned i = 0; i < kLen; ++i) {
        bool gone = i >= (16u << 10) && i < (48u << 10);
        wrong += back[i] != (gone ? 0 : 0x5a);
    }
    CHECK(wrong == 0);
    close(fd);
}

// The model refuses UNMAP for block 6144 (ILLEGAL REQUEST 0x20): that
// discard fails, the disk turns discard off, and the next one is refused
// before it reaches the device (the host counts one refused UNMAP).
UTEST(usbdiskunmap_discard, refused_unmap_turns_discard_off) {
    REQUIRE(utest_wait_for_path("/dev/sda"));
    char buf[64];
    CHECK(utest_write_file(kMode, "unmap") == 0);
    int fd = open("/dev/sda", O_RDWR);
    REQUIRE(fd >= 0);
    constexpr unsigned kRefused = 6144 * 512;
    static unsigned char data[4096];
    memset(data, 0xc3, sizeof data);
    CHECK(pwrite(fd, data, sizeof data, kRefused) == (ssize_t)sizeof data);
    CHECK(__sys_fsync(fd) == 0);
    uint64_t refused[2] = {kRefused, sizeof data};
    CHECK(ioctl(fd, BLKDISCARD, refused) != 0);
    CHECK(utest_read_file(kMode, buf, sizeof buf) > 0 && !strcmp(buf, "disabled\n"));
    CHECK(utest_read_file(kMax, buf, sizeof buf) > 0 && !strcmp(buf, "0\n"));
    uint64_t elsewhere[2] = {kAt, 4096};
    CHECK_ERR(ioctl(fd, BLKDISCARD, elsewhere), EOPNOTSUPP);
    static unsigned char back[4096];
    CHECK(pread(fd, back, sizeof back, kRefused) == (ssize_t)sizeof back && !memcmp(back, data, sizeof data));
    close(fd);
}
