// The workload of the ext4 power-cut test (tests/user/ext4_powercut.py).
// "run": mounts the card's p2 read-write and writes a seeded stream of
// files, printing "# synced NAME SIZE CRC" after each fsync returned and
// "# open-unlinked" while a deleted file is still open; the host cuts runs
// at seeded instruction counts. "reuse": a fixed case that ends in a power
// cut of its own (below). "recover": mounts the cut volume (the journal
// replays, orphans go) and unmounts it.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "syscalls.h"

namespace {

unsigned g_seed = 12345;
unsigned next() {
    g_seed = g_seed * 1103515245u + 12345u;
    return (g_seed >> 8) & 0xFFFFFF;
}

unsigned crc32(const unsigned char* p, long n) {
    unsigned crc = ~0u;
    for (long i = 0; i < n; i++) {
        crc ^= p[i];
        for (int k = 0; k < 8; k++) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
    }
    return ~crc;
}

unsigned char g_buf[24000];

bool write_file(const char* path, long size, bool sync) {
    for (long k = 0; k < size; k++) g_buf[k] = (unsigned char)next();
    int fd = open(path, O_CREAT | O_TRUNC | O_WRONLY, 0644);
    if (fd < 0) return false;
    bool ok = write(fd, g_buf, size) == size;
    if (sync) ok = ok && __sys_fsync(fd) == 0;
    close(fd);
    return ok;
}

int run() {
    printf("# cut: start\n");
    char path[64];
    int victim = -1;
    for (int round = 0; round < 40; round++) {
        snprintf(path, sizeof path, "/mnt/f%02d", round);
        long size = 1 + next() % sizeof g_buf;
        bool durable = round % 3 == 0;
        if (!write_file(path, size, durable)) {
            printf("# cut: write %s failed\n", path);
            return 1;
        }
        if (durable) printf("# synced /f%02d %ld %08x\n", round, size, crc32(g_buf, size));
        if (round == 10) {
            // A file deleted while it is still open.
            victim = open("/mnt/victim", O_CREAT | O_RDWR, 0600);
            if (victim < 0 || write(victim, g_buf, 5000) != 5000 || __sys_fsync(victim) != 0) return 1;
            unlink("/mnt/victim");
            sync();
            printf("# open-unlinked\n");
        }
        if (round == 30 && victim >= 0) {
            close(victim);
            victim = -1;
            printf("# closed\n");
        }
        if (round % 5 == 4 && (round - 1) % 3 != 0) {
            // A file that was not synced is removed or cut short.
            char other[64];
            snprintf(other, sizeof other, "/mnt/f%02d", round - 1);
            if (round % 10 == 4) unlink(other);
            else truncate(other, 100);
        }
    }
    char fc[64] = {};
    int fd = open("/proc/fs/ext4/mmcblk0p2/fc_info", O_RDONLY);
    if (fd >= 0) {
        long n = read(fd, fc, sizeof fc - 1);
        close(fd);
        // "fc stats:\n<n> commits"
        const char* p = n > 0 ? strchr(fc, '\n') : nullptr;
        if (p) printf("# fc: %ld commits\n", strtol(p + 1, nullptr, 10));
    }
    if (umount2("/mnt", 0) != 0) return 1;
    printf("# cut: end\n");
    return 0;
}

// A file whose blocks are committed is removed and its inode number
// taken by a new file that is written but not synced; another file's fsync
// then writes a fast commit, and the power goes at once (no unmount). The
// new file must come back empty, not with the old file's blocks.
int reuse() {
    for (long k = 0; k < 6000; k++) g_buf[k] = 0xA5;
    int fd = open("/mnt/reuse-old", O_CREAT | O_TRUNC | O_WRONLY, 0644);
    if (fd < 0 || write(fd, g_buf, 6000) != 6000 || __sys_fsync(fd) != 0) return 1;
    close(fd);
    // The directory's fsync commits the whole transaction (a sync() would
    // also empty the log, after which no fast commit is written).
    int dir = open("/mnt", O_RDONLY);
    if (dir < 0 || __sys_fsync(dir) != 0) return 1;
    close(dir);
    struct stat st;
    if (stat("/mnt/reuse-old", &st) != 0) return 1;
    unsigned long old_ino = st.st_ino;
    if (unlink("/mnt/reuse-old") != 0) return 1;
    if (!write_file("/mnt/reuse-new", 3000, false) || stat("/mnt/reuse-new", &st) != 0) return 1;
    printf("# reuse: inode %lu %s\n", (unsigned long)st.st_ino, st.st_ino == old_ino ? "reused" : "not reused");
    if (!write_file("/mnt/reuse-synced", 100, true)) return 1;
    printf("# synced /reuse-synced 100 %08x\n", crc32(g_buf, 100));
    __sys_reboot(0xfee1dead, 672274793, 0x4321fedc, 0);  // power off
    return 1;
}

}  // namespace

extern "C" int main(int argc, char** argv, char**) {
    struct stat st;
    for (int i = 0; i < 500 && stat("/dev/mmcblk0p2", &st) != 0; ++i) usleep(10000);
    mkdir("/mnt", 0755);
    if (mount("/dev/mmcblk0p2", "/mnt", "ext4", 0, nullptr) != 0) {
        printf("# cut: mount failed\n");
        return 1;
    }
    if (argc > 1 && !strcmp(argv[1], "recover")) {
        int r = umount2("/mnt", 0);
        printf(r ? "# cut: umount failed\n" : "# cut: recovered\n");
        return r;
    }
    if (argc > 1 && !strcmp(argv[1], "reuse")) return reuse();
    return run();
}
