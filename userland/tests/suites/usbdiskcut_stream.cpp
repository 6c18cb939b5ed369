// The power-cut stream (tests/harness/sd_power_cut.py): records written to
// /dev/sda1 one after another, each synced before its number is printed;
// the host stops the machine at seeded instants and checks that every
// record printed as synced is in the image.
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "utest.h"

extern "C" long __sys_fsync(...);

UTEST(usbdiskcut_stream, every_record_synced) {
    struct stat st;
    for (int i = 0; i < 100 && stat("/dev/sda1", &st) != 0; ++i) usleep(50000);
    int fd = open("/dev/sda1", O_RDWR);
    REQUIRE(fd >= 0);
    static uint8_t rec[4096];
    for (uint32_t n = 0; n < 400; ++n) {
        // Record n: "CUTR", n, n ^ 0xffffffff, repeated over 4 KiB.
        for (int i = 0; i < 4096; i += 12) {
            uint32_t w[3] = {0x43555452, n, n ^ 0xffffffffu};
            memcpy(rec + i, w, i + 12 <= 4096 ? 12 : 4096 - i);
        }
        REQUIRE(pwrite(fd, rec, sizeof rec, (off_t)n * 4096) == (ssize_t)sizeof rec);
        REQUIRE(__sys_fsync(fd) == 0);
        char line[32];
        int len = snprintf(line, sizeof line, "# synced %u\n", (unsigned)n);
        write(1, line, (size_t)len);
    }
    write(1, "# cut stream: end\n", 18);
    close(fd);
}
