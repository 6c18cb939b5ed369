// Helpers of the USB Attached SCSI suites (uasdisk_, uashs_, uasnp_): the
// boots plug the model's USB disk with its UAS setting into EHCI port 2
// (tests/harness/CMakeLists.txt); the image is stamped sector by sector
// (tests/harness/usb_disk.py).
#pragma once

#include <fcntl.h>
#include <stdint.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "disk_stamp.h"
#include "utest.h"

// The disk appears once the scan has run and the disk driver is done.
inline bool uas_wait_for_disk() {
    struct stat st;
    for (int i = 0; i < 200; ++i) {
        if (stat("/dev/sda", &st) == 0 && utest_log_contains("Attached SCSI disk")) return true;
        usleep(50000);
    }
    return false;
}

// Whether the USB interface (sysfs name) is bound to the named driver.
inline bool uas_driver_is(const char* intf, const char* name) {
    char path[96], link[128];
    snprintf(path, sizeof path, "/sys/bus/usb/devices/%s/driver", intf);
    long n = readlink(path, link, sizeof link - 1);
    if (n <= 0) return false;
    link[n] = 0;
    const char* base = strrchr(link, '/');
    return base && !strcmp(base + 1, name);
}

// Sector lba of /dev/sda carries the stamp of seed 0.
inline bool uas_sector_has_stamp(uint32_t lba) {
    alignas(512) static uint8_t got[512], want[512];
    int fd = open("/dev/sda", O_RDONLY);
    if (fd < 0) return false;
    bool ok = pread(fd, got, 512, (off_t)lba * 512) == 512;
    close(fd);
    disk_stamp_sector(want, lba, 0);
    return ok && !memcmp(got, want, 512);
}

// A figure, not a check: the guest time of a sequential 512 KiB read in
// 64 KiB requests, past the first stamped MiB (nothing cached there).
inline bool uas_print_read_figure(const char* driver) {
    alignas(512) static uint8_t buf[65536];
    int fd = open("/dev/sda", O_RDONLY | O_DIRECT);
    if (fd < 0) return false;
    long long t0 = utest_now_ms();
    bool ok = true;
    for (int i = 0; i < 8 && ok; ++i) ok = pread(fd, buf, sizeof buf, (off_t)(6 << 20) + (off_t)i * 65536) == 65536;
    long long took = utest_now_ms() - t0;
    close(fd);
    if (ok) printf("# %s: 512 KiB read in 64 KiB requests in %lld ms of guest time\n", driver, took);
    return ok;
}
