// Guest-instruction figures of the FAT file system on the USB disk's 1 GiB
// FAT32 volume (sda1), for benchmarks/boot/fat_bench.py: its mount; 4 KiB
// reads and writes of a file in the page cache and of one that is not
// (each read after the cache was dropped, each write followed by
// fdatasync); and 1000 files created in one directory. Busy time only:
// the model skips the cycles the processor naps (bench_clock.h).
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "bench_clock.h"
#include "syscalls.h"
#include "utest.h"

namespace {

const char* const kMnt = "/tmp/fatbench";
constexpr int kRounds = 64;
alignas(4096) char buf[4096];

void drop_caches() {
    __sys_sync();
    int fd = open("/proc/sys/vm/drop_caches", O_WRONLY);
    if (fd >= 0) {
        write(fd, "3\n", 2);
        close(fd);
    }
}

void report(const char* what, const bench::span& s, unsigned long units, const char* unit) {
    printf("# fat bench: %s: %llu instructions per %s (%lu %ss, %lu ms busy)\n", what,
           s.instructions() / units, unit, units, unit, s.ms() - s.idle_ms());
}

}  // namespace

UTEST(manual_bench_fat, figures) {
    alarm(600);
    struct stat st;
    for (int i = 0; i < 200 && stat("/dev/sda1", &st) != 0; ++i) usleep(50000);
    mkdir(kMnt, 0755);
    bench::span m;
    int r = mount("/dev/sda1", kMnt, "vfat", 0, nullptr);
    m.stop();
    REQUIRE(r == 0);
    report("mount of the 1 GiB FAT32 volume", m, 1, "mount");

    // A 1 MiB file, on the disk.
    int fd = open("/tmp/fatbench/data.bin", O_CREAT | O_RDWR | O_TRUNC, 0644);
    REQUIRE(fd >= 0);
    memset(buf, 0x5a, sizeof buf);
    for (int i = 0; i < 256; i++) REQUIRE(write(fd, buf, sizeof buf) == (long)sizeof buf);
    REQUIRE(__sys_fsync(fd) == 0);

    bench::span rc;
    for (int i = 0; i < kRounds; i++) REQUIRE(pread(fd, buf, 4096, (i % 256) * 4096l) == 4096);
    rc.stop();
    report("4 KiB read, cached", rc, kRounds, "read");

    bench::span wc;
    for (int i = 0; i < kRounds; i++) REQUIRE(pwrite(fd, buf, 4096, (i % 256) * 4096l) == 4096);
    wc.stop();
    report("4 KiB write, cached", wc, kRounds, "write");
    REQUIRE(__sys_fsync(fd) == 0);
    close(fd);

    unsigned long long busy = 0;
    for (int i = 0; i < kRounds; i++) {
        drop_caches();
        fd = open("/tmp/fatbench/data.bin", O_RDONLY);
        REQUIRE(fd >= 0);
        bench::span one;
        REQUIRE(pread(fd, buf, 4096, (i * 37 % 256) * 4096l) == 4096);
        one.stop();
        close(fd);
        busy += one.instructions();
    }
    printf("# fat bench: 4 KiB read, uncached: %llu instructions per read (%d reads)\n", busy / kRounds, kRounds);

    fd = open("/tmp/fatbench/data.bin", O_RDWR);
    REQUIRE(fd >= 0);
    bench::span wu;
    for (int i = 0; i < kRounds; i++) {
        REQUIRE(pwrite(fd, buf, 4096, (i * 37 % 256) * 4096l) == 4096);
        REQUIRE(__sys_fdatasync(fd) == 0);
    }
    wu.stop();
    close(fd);
    report("4 KiB write + fdatasync", wu, kRounds, "write");

    REQUIRE(mkdir("/tmp/fatbench/many", 0755) == 0);
    char name[64];
    bench::span c;
    for (int i = 0; i < 1000; i++) {
        snprintf(name, sizeof name, "/tmp/fatbench/many/file %04d.txt", i);
        int f = open(name, O_CREAT | O_WRONLY | O_EXCL, 0644);
        REQUIRE(f >= 0);
        close(f);
    }
    c.stop();
    report("create in one directory (1000 files)", c, 1000, "file");
    unsigned long busy_ms = c.ms() - c.idle_ms();
    printf("# fat bench: %lu files per busy guest second\n", busy_ms ? 1000ul * 1000 / busy_ms : 0);
    REQUIRE(umount2(kMnt, 0) == 0);
}
