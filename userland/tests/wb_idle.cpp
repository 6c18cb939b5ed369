// The workload of the write-back tests (tests/harness/wb_idle_cut.py).
// "idle": mounts the USB disk's FAT volume (sda1) and its ext4 volume
// without a journal (sda2) with their default options, writes a few files
// and directories on both, never syncs, prints "# wb: written", stays idle
// for 40 s and powers off at once: what the card holds then is what the
// periodic write-back wrote. "storm N": N directories made on sda2,
// printing the most Dirty memory seen against the dirty limit. "sd": the
// card's FAT32 volume (mmcblk0p1) and journalled ext4 volume (mmcblk0p2)
// get files that are synced, then changed without sync (renamed,
// unlinked, truncated, pages dirtied through a shared mapping, a new
// file); 40 s idle, then the power goes: the host judges the card.
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "syscalls.h"

namespace {

unsigned char g_buf[70000];

uint8_t pattern_byte(unsigned seed, unsigned i) { return (uint8_t)(seed + i * 31 + (i >> 9)); }

bool write_file(const char* path, unsigned size, unsigned seed) {
    for (unsigned i = 0; i < size; i++) g_buf[i] = pattern_byte(seed, i);
    int fd = open(path, O_CREAT | O_TRUNC | O_WRONLY, 0644);
    if (fd < 0) return false;
    bool ok = write(fd, g_buf, size) == (long)size;
    return close(fd) == 0 && ok;
}

long now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// The files of one volume: a few at the root (long and short names) and a
// directory with more; printed as "# wb: file VOLUME PATH SIZE SEED".
bool fill(const char* mnt, const char* volume) {
    static const struct {
        const char* path;
        unsigned size, seed;
    } files[] = {
        {"/README.TXT", 1, 11},
        {"/A file with a long name.dat", 5000, 12},
        {"/Idle dir/inner one.bin", 70000, 13},
        {"/Idle dir/SMALL.BIN", 512, 14},
        {"/Idle dir/Deeper/last of all.txt", 4097, 15},
    };
    char path[160];
    snprintf(path, sizeof path, "%s/Idle dir", mnt);
    if (mkdir(path, 0755) != 0) return false;
    snprintf(path, sizeof path, "%s/Idle dir/Deeper", mnt);
    if (mkdir(path, 0755) != 0) return false;
    for (auto& f : files) {
        snprintf(path, sizeof path, "%s%s", mnt, f.path);
        if (!write_file(path, f.size, f.seed)) return false;
        printf("# wb: file %s %s\t%u\t%u\n", volume, f.path, f.size, f.seed);
    }
    return true;
}

int idle() {
    mkdir("/tmp/fat", 0755);
    mkdir("/tmp/ext4", 0755);
    if (mount("/dev/sda1", "/tmp/fat", "vfat", 0, nullptr) != 0 ||
        mount("/dev/sda2", "/tmp/ext4", "ext4", 0, nullptr) != 0) {
        printf("# wb: mount failed\n");
        return 1;
    }
    if (!fill("/tmp/fat", "fat") || !fill("/tmp/ext4", "ext4")) {
        printf("# wb: writing failed\n");
        return 1;
    }
    long written = now_ms();
    printf("# wb: written at %ld ms\n", written);
    fflush(stdout);
    while (now_ms() - written < 40000) sleep(1);
    printf("# wb: power off at %ld ms\n", now_ms());
    fflush(stdout);
    __sys_reboot(0xfee1dead, 672274793, 0x4321fedc, 0);  // power off, nothing synced
    return 1;
}

// The set-up of one volume, synced by the caller before the changes.
bool sd_setup(const char* mnt) {
    static const struct {
        const char* name;
        unsigned size, seed;
    } files[] = {{"keep.bin", 8192, 21}, {"old.bin", 6000, 22}, {"gone.bin", 9000, 23}, {"cut.bin", 20000, 24},
                 {"map.bin", 16384, 0}, {"over.bin", 100, 26}};
    char path[160];
    for (auto& f : files) {
        snprintf(path, sizeof path, "%s/%s", mnt, f.name);
        if (!f.seed) {
            memset(g_buf, 0, f.size);
            int fd = open(path, O_CREAT | O_TRUNC | O_WRONLY, 0644);
            if (fd < 0 || write(fd, g_buf, f.size) != (long)f.size || close(fd)) return false;
        } else if (!write_file(path, f.size, f.seed)) {
            return false;
        }
    }
    snprintf(path, sizeof path, "%s/repl.bin", mnt);
    return write_file(path, 7000, 27);
}

// The changes that only the write-back takes to the card.
bool sd_change(const char* mnt) {
    char a[160], b[160];
    snprintf(a, sizeof a, "%s/old.bin", mnt);
    snprintf(b, sizeof b, "%s/new.bin", mnt);
    if (rename(a, b)) return false;
    snprintf(a, sizeof a, "%s/repl.bin", mnt);
    snprintf(b, sizeof b, "%s/over.bin", mnt);
    if (rename(a, b)) return false;  // over an existing file
    snprintf(a, sizeof a, "%s/gone.bin", mnt);
    if (unlink(a)) return false;
    snprintf(a, sizeof a, "%s/cut.bin", mnt);
    if (truncate(a, 3000)) return false;
    snprintf(a, sizeof a, "%s/map.bin", mnt);
    int fd = open(a, O_RDWR);
    if (fd < 0) return false;
    long m = __sys_mmap(nullptr, 16384, 3 /* read, write */, 1 /* shared */, fd, 0);
    close(fd);
    if ((unsigned long)m >= (unsigned long)-4095) return false;
    for (unsigned i = 0; i < 16384; i++) ((uint8_t*)m)[i] = pattern_byte(25, i);
    if (__sys_munmap(m, 16384)) return false;  // no msync: the dirty pages leave with the write-back
    snprintf(a, sizeof a, "%s/fresh.bin", mnt);
    return write_file(a, 12000, 28);
}

int sd() {
    struct stat st;
    for (int i = 0; i < 500 && stat("/dev/mmcblk0p2", &st) != 0; ++i) usleep(10000);
    mkdir("/tmp/fat", 0755);
    mkdir("/tmp/ext4", 0755);
    if (mount("/dev/mmcblk0p1", "/tmp/fat", "vfat", 0, nullptr) != 0 ||
        mount("/dev/mmcblk0p2", "/tmp/ext4", "ext4", 0, nullptr) != 0) {
        printf("# wb: mount failed\n");
        return 1;
    }
    if (!sd_setup("/tmp/fat") || !sd_setup("/tmp/ext4")) {
        printf("# wb: set-up failed\n");
        return 1;
    }
    sync();
    printf("# wb: ready\n");
    fflush(stdout);
    if (!sd_change("/tmp/fat") || !sd_change("/tmp/ext4")) {
        printf("# wb: changes failed\n");
        return 1;
    }
    long changed = now_ms();
    printf("# wb: changed at %ld ms\n", changed);
    fflush(stdout);
    while (now_ms() - changed < 40000) sleep(1);
    printf("# wb: power off at %ld ms\n", now_ms());
    fflush(stdout);
    __sys_reboot(0xfee1dead, 672274793, 0x4321fedc, 0);  // power off, nothing synced
    return 1;
}

long field(const char* file, const char* name) {
    static char text[8192];
    int fd = open(file, O_RDONLY);
    if (fd < 0) return -1;
    long n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0) return -1;
    text[n] = 0;
    size_t len = strlen(name);
    for (char* p = text; (p = strstr(p, name)); p += len)
        if ((p == text || p[-1] == '\n') && (p[len] == ' ' || p[len] == ':')) return strtol(p + len + 1, nullptr, 10);
    return -1;
}

int storm(long count) {
    mkdir("/tmp/ext4", 0755);
    if (mount("/dev/sda2", "/tmp/ext4", "ext4", 0, nullptr) != 0) {
        printf("# storm: mount failed\n");
        return 1;
    }
    long max_dirty = 0, max_threshold = 0;
    char path[64];
    if (mkdir("/tmp/ext4/storm", 0755) != 0) return 1;
    for (long k = 0; k < count; k++) {
        snprintf(path, sizeof path, "/tmp/ext4/storm/d%ld", k);
        if (mkdir(path, 0755) != 0) {
            printf("# storm: mkdir %ld failed\n", k);
            return 1;
        }
        if (k % 250 == 0) {
            long dirty = field("/proc/meminfo", "Dirty");  // kB
            long threshold = field("/proc/vmstat", "nr_dirty_threshold") * 4;
            if (dirty > max_dirty) max_dirty = dirty;
            if (threshold > max_threshold) max_threshold = threshold;
        }
    }
    printf("# storm: %ld directories, most Dirty %ld kB, dirty limit %ld kB, Writeback %ld kB\n", count, max_dirty,
           max_threshold, field("/proc/meminfo", "Writeback"));
    if (umount2("/tmp/ext4", 0) != 0) return 1;
    printf("# storm: end\n");
    return 0;
}

}  // namespace

extern "C" int main(int argc, char** argv, char**) {
    if (argc > 1 && !strcmp(argv[1], "sd")) return sd();
    struct stat st;
    for (int i = 0; i < 500 && stat("/dev/sda2", &st) != 0; ++i) usleep(10000);
    if (argc > 1 && !strcmp(argv[1], "idle")) return idle();
    if (argc > 2 && !strcmp(argv[1], "storm")) return storm(strtol(argv[2], nullptr, 10));
    printf("usage: wb_idle idle | storm COUNT | sd\n");
    return 2;
}
