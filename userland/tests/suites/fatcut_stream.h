// The FAT power-cut stream (tests/harness/fat_power_cut.py): on the vfat
// volume of /dev/sda1, mounted with dirsync (so that a directory change is on
// the disk before the clusters it lets go are freed there) or in the default
// mode (directory changes leave with the write-back), a seeded stream of creates, writes, truncations,
// renames, removals and directories in "Churn", and now and then a file
// in "Kept" that is written, fsync'ed with its directory and never touched
// again; each such file is printed once its fsync returned.  The host
// stops the machine at seeded instants, runs fsck.fat -n on the image and
// reads every printed file back.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "syscalls.h"
#include "utest.h"

namespace {

const char* const kMnt = "/tmp/fatcut";

uint32_t next(uint32_t& x) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
}

uint8_t pattern_byte(uint32_t seed, uint32_t i) { return (uint8_t)(seed + i * 31 + (i >> 9)); }

alignas(4096) uint8_t buf[64 << 10];

const char* at(const char* rel) {
    static char path[256];
    snprintf(path, sizeof(path), "%s/%s", kMnt, rel);
    return path;
}

bool write_file(const char* rel, uint32_t size, uint32_t seed, bool sync) {
    for (uint32_t i = 0; i < size; i++) buf[i] = pattern_byte(seed, i);
    int fd = open(at(rel), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return false;
    bool ok = write(fd, buf, size) == (ssize_t)size;
    if (sync) ok = ok && __sys_fsync(fd) == 0;
    return close(fd) == 0 && ok;
}

bool fsync_dir(const char* rel) {
    int fd = open(at(rel), O_RDONLY | O_DIRECTORY);
    if (fd < 0) return false;
    bool ok = __sys_fsync(fd) == 0;
    close(fd);
    return ok;
}

}  // namespace

// The stream, on a volume mounted with the given flags.
inline void cut_stream(unsigned long flags) {
    struct stat st;
    for (int i = 0; i < 100 && stat("/dev/sda1", &st) != 0; ++i) usleep(50000);
    mkdir(kMnt, 0755);
    REQUIRE(mount("/dev/sda1", kMnt, "vfat", flags, nullptr) == 0);
    REQUIRE(mkdir(at("Kept"), 0755) == 0);
    REQUIRE(mkdir(at("Churn"), 0755) == 0);
    REQUIRE(fsync_dir(""));
    write(1, "# fat cut stream: start\n", 24);
    uint32_t x = 0xfa7c0de, kept = 0;
    unsigned failures = 0;
    char name[128], other[128];
    for (uint32_t op = 0; op < 160; op++) {
        uint32_t r = next(x);
        uint32_t n = next(x) % 24, size = next(x) % (48 << 10), seed = next(x);
        snprintf(name, sizeof name, (n & 1) ? "Churn/File number %u.dat" : "Churn/F%u.DAT", (unsigned)n);
        switch (r % 10) {
        case 0:
        case 1: {  // a file kept from here on
            char kname[64];
            snprintf(kname, sizeof kname, (kept & 1) ? "Kept/Synced file %u.bin" : "Kept/K%u.BIN", (unsigned)kept);
            if (write_file(kname, size, seed, true) && fsync_dir("Kept")) {
                char line[128];
                int len = snprintf(line, sizeof line, "# fsynced %s\t%u\t%u\n", kname, (unsigned)size, (unsigned)seed);
                write(1, line, (size_t)len);
            } else {
                failures++;
            }
            kept++;
            break;
        }
        case 2:
        case 3:
        case 4:  // written (created or replaced) without a sync
            failures += !write_file(name, size, seed, false);
            break;
        case 5:  // cut short or grown
            truncate(at(name), size);
            break;
        case 6:  // renamed
            snprintf(other, sizeof other, "Churn/Renamed %u.txt", (unsigned)(seed % 24));
            rename(at(name), at(other));
            break;
        case 7:
            unlink(at(name));
            break;
        case 8: {  // a directory with a few files, or removed again
            snprintf(other, sizeof other, "Churn/Dir %u", (unsigned)(n % 4));
            if (mkdir(at(other), 0755) == 0) {
                for (uint32_t k = 0; k < 3; k++) {
                    char f[160];
                    snprintf(f, sizeof f, "%s/Inner %u.bin", other, (unsigned)k);
                    failures += !write_file(f, (size >> 3) + k, seed + k, false);
                }
            } else {
                for (uint32_t k = 0; k < 3; k++) {
                    char f[160];
                    snprintf(f, sizeof f, "%s/Inner %u.bin", other, (unsigned)k);
                    unlink(at(f));
                }
                rmdir(at(other));
            }
            break;
        }
        default:  // everything so far reaches the disk
            sync();
            break;
        }
    }
    CHECK(failures == 0);
    CHECK(umount2(kMnt, 0) == 0);
    write(1, "# fat cut stream: end\n", 22);
}

