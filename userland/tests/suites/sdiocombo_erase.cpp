// Discards and zero-outs on the memory side of the model's combined card
// (tests/harness/CMakeLists.txt, user/sdio_combo_erase): the card is an SD
// card there, so a discard is an SD erase, sent for exactly the sectors
// asked, aligned to its erase units or not.  Each range the suite cleared
// is printed as "# cleared OFFSET LENGTH"; the host then finds zeros there
// and the suite's pattern everywhere else on the image.
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "utest.h"

extern "C" long __sys_fsync(...);

namespace {
constexpr unsigned long BLKDISCARD = 0x20001277, BLKSECDISCARD = 0x2000127d, BLKZEROOUT = 0x2000127f;
constexpr unsigned kSize = 8 << 20;
// The slot is empty: the combined card of the wireless slot is the
// second host's disk.
constexpr const char* kDisk = "/dev/mmcblk1";

// Never zero, so that a cleared byte shows.
unsigned char pattern(unsigned at) { return (unsigned char)(at % 251 + 1); }

}  // namespace

UTEST(sdiocombo_erase, discard_and_zero_out_clear_exactly_their_ranges) {
    REQUIRE(utest_wait_for_path(kDisk));
    int fd = open(kDisk, O_RDWR);
    REQUIRE(fd >= 0);
    static unsigned char buf[1 << 20];
    for (unsigned at = 0; at < kSize; at += sizeof buf) {
        for (unsigned i = 0; i < sizeof buf; i++) buf[i] = pattern(at + i);
        REQUIRE(pwrite(fd, buf, sizeof buf, at) == (ssize_t)sizeof buf);
    }
    REQUIRE(__sys_fsync(fd) == 0);
    const struct {
        unsigned long cmd;
        uint64_t at, len;
    } ranges[] = {
        {BLKDISCARD, 4 << 20, 4 << 20},                 // many erase units at once
        {BLKDISCARD, 1 << 20, 1 << 20},                 // one unit-aligned megabyte
        {BLKDISCARD, (2 << 20) + 3 * 512, 15 * 512},    // sectors inside a unit
        {BLKDISCARD, (3 << 20) - 1024, 4096},           // across a unit's end
        {BLKZEROOUT, (3 << 20) + 65536, 65536},
        {BLKZEROOUT, (3 << 20) + 262144 + 512, 1536},
    };
    for (const auto& r : ranges) {
        uint64_t range[2] = {r.at, r.len};
        long err = ioctl(fd, r.cmd, range) == 0 ? 0 : errno;
        if (err) printf("# %s of %llu at %llu: errno %ld\n", r.cmd == BLKDISCARD ? "discard" : "zero-out",
                        (unsigned long long)r.len, (unsigned long long)r.at, err);
        CHECK(err == 0);
        if (!err) printf("# cleared %llu %llu\n", (unsigned long long)r.at, (unsigned long long)r.len);
    }
    // A discard that is not whole sectors, and the secure discard an SD
    // card does not have.
    uint64_t odd[2] = {(1 << 20) + 100, 512};
    CHECK_ERR(ioctl(fd, BLKDISCARD, odd), EINVAL);
    uint64_t secure[2] = {1 << 20, 4096};
    CHECK_ERR(ioctl(fd, BLKSECDISCARD, secure), EOPNOTSUPP);
    REQUIRE(__sys_fsync(fd) == 0);
    close(fd);
}
