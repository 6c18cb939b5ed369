// The workload of the SD power-cut test (tests/user/sd_powercut.py): numbered
// 4 KiB direct writes to /dev/mmcblk0 from its start, each followed by the
// console marker "# written N" once it returned (with the argument "fsync":
// once fsync after it returned, for a card with a volatile cache), then a
// power-off.  The
// host cuts runs of it at seeded instruction counts and judges each image.
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

extern "C" {
long __sys_fsync(...);
}

namespace {

constexpr unsigned kBlocks = 48;  // 192 KiB
alignas(4096) unsigned char g_block[4096];

// What sector s of block n holds once written (the host computes the same).
void fill(unsigned n) {
    for (unsigned s = 0; s < 8; ++s)
        for (unsigned i = 0; i < 512; ++i) g_block[s * 512 + i] = (unsigned char)(n * 31 + s * 7 + i + 1);
}

}  // namespace

extern "C" int main(int argc, char** argv, char**) {
    bool sync_each = argc > 1 && !strcmp(argv[1], "fsync");
    struct stat st;
    for (int i = 0; i < 500 && stat("/dev/mmcblk0p2", &st) != 0; ++i) usleep(10000);
    int fd = open("/dev/mmcblk0", O_RDWR | 0x20000);
    if (fd < 0) {
        printf("# powercut: no disk\n");
        return 1;
    }
    printf("# powercut: start\n");
    for (unsigned n = 0; n < kBlocks; ++n) {
        fill(n);
        if (pwrite(fd, g_block, sizeof g_block, (long long)n * 4096) != (ssize_t)sizeof g_block) {
            printf("# powercut: write %u failed\n", n);
            return 1;
        }
        if (sync_each && __sys_fsync(fd) != 0) {
            printf("# powercut: fsync %u failed\n", n);
            return 1;
        }
        printf("# written %u\n", n);
    }
    printf("# powercut: end\n");
    close(fd);
    return 0;  // /init powers off
}
