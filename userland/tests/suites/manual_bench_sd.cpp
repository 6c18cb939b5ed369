// Figures of the SD card disk: 4 KiB and 1 MiB direct reads and writes on
// /dev/mmcblk0 in the raw tail of the storage image, in guest cycles (time
// base x 12; a wait for the card counts as the virtual time it takes) and
// microseconds.  The transfer method follows the boot's
// "sdhci.debug_quirks=" (none: ADMA, 0x1c0: SDMA, 0x1e0: programmed I/O).
// Run by hand:
//   wiisim --cmdline "sdhci.debug_quirks=0x1e0 -- /test/manual_bench_sd" \
//     --initrd build/target/user-tests.cpio.lz4 --sd IMAGE build/target/bootpack
// with IMAGE from tests/user/storage_image.py make.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "syscalls.h"
#include "utest.h"

namespace {

constexpr long long kTail = 56ll * 2048 * 512;  // bytes: the tail belongs to no partition
alignas(4096) unsigned char g_buf[1 << 20];

unsigned long tb() {
    unsigned long v;
    asm volatile("mftb %0" : "=r"(v));
    return v;
}

void measure(int fd, size_t bytes, bool write, int rounds) {
    unsigned long total = 0;
    for (int i = 0; i < rounds; ++i) {
        long long at = kTail + (long long)(i % 4) * (1 << 20);
        unsigned long t0 = tb();
        ssize_t n = write ? pwrite(fd, g_buf, bytes, at) : pread(fd, g_buf, bytes, at);
        total += tb() - t0;
        if (n != (ssize_t)bytes) {
            printf("# %s of %u bytes failed\n", write ? "write" : "read", (unsigned)bytes);
            return;
        }
    }
    unsigned long cycles = total * 12 / (unsigned long)rounds;
    printf("# %s %7u bytes: %9lu cycles, %7lu us\n", write ? "write" : "read ", (unsigned)bytes, cycles,
           cycles / 729);
}

}  // namespace

UTEST(bench_sd, direct_reads_and_writes) {
    struct stat st;
    for (int i = 0; i < 500 && stat("/dev/mmcblk0p2", &st) != 0; ++i) usleep(10000);
    int fd = open("/dev/mmcblk0", O_RDWR | 0x20000);
    if (fd < 0) utest_skip("no /dev/mmcblk0");
    static const size_t sizes[] = {4096, sizeof g_buf};
    for (size_t bytes : sizes) {
        measure(fd, bytes, false, bytes == 4096 ? 32 : 2);
        measure(fd, bytes, true, bytes == 4096 ? 32 : 2);
    }
    close(fd);
}
