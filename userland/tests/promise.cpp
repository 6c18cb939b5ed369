// The workload of the promise suite (tests/harness/promise_cut.py): files
// promised to the medium, then an idle wait until the host's model stops
// the machine or takes the medium away.  Every promise that returned is
// printed as "# promised DEVICE NAME SIZE SEED" (NAME relative to the
// volume's root); the host then reads each from the image.
//
//   promise each VOLUMES     per volume: fsync, fdatasync, an O_SYNC write,
//                            an O_DSYNC write, write + fsync + rename over
//                            an old file + fsync of the folder, a renamed
//                            folder + fsync of its parent, files in a folder
//                            made now + fsync of that folder, files grown
//                            by ftruncate and fallocate + fsync,
//                            msync(MS_SYNC)
//   promise whole VOLUMES    each volume promised whole, one after the
//                            other as given, by its KIND: syncfs, umount
//                            or sync (a sync mount)
//   promise sync VOLUMES     every volume's files, then one sync()
//   promise node DEVICE HOW...
//                            the device node itself: 64 KiB written and
//                            promised by each HOW in turn (fsync, flsbuf
//                            for BLKFLSBUF, sync for sync(), closed-sync
//                            for sync() after the last close, emergency
//                            for SysRq's sync); printed as
//                            "# promised-raw DEVICE OFFSET SIZE SEED"
//   promise pull VOLUME      four processes write and fsync files until
//                            the medium goes; each must end with an error
//   promise shape-a VOLUMES  per volume, a folder filled up to two free
//                            entries of its clusters and synced; an empty
//                            file takes them, a second goes into a new
//                            cluster and is fsynced alone
//   promise shape-b VOLUMES  per volume, a folder filled up to two free
//                            entries of its first block and synced; a file
//                            whose name takes three entries (two in that
//                            block, its short entry in the next) is fsynced
//   promise shape-c VOLUMES  per volume, a folder filled to the end of its
//                            cluster and synced; one more name (a new
//                            cluster), then a file in the root fsynced
//   promise after VOLUMES    the next boot: two files made and fsynced in
//                            each shape's folder
//
// VOLUMES: DEVICE:TYPE[:KIND[:OPTIONS]],... (say /dev/mmcblk0p1:vfat, or
// /dev/mmcblk0p5:ext4::data=journal for a mount with that data).
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "syscalls.h"

namespace {

constexpr int kDsync = 00010000;
constexpr int kSync = 04000000 | kDsync;
constexpr unsigned long kMsSynchronous = 16;

unsigned char g_buf[40000];

uint8_t pattern_byte(unsigned seed, unsigned i) { return (uint8_t)(seed + i * 31 + (i >> 9)); }
void fill(unsigned size, unsigned seed) {
    for (unsigned i = 0; i < size; i++) g_buf[i] = pattern_byte(seed, i);
}

long now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

struct volume {
    char dev[48];
    char type[16];
    char kind[16];
    char opts[32];  // the mount's data, say "data=journal"
    char mnt[48];
};

volume g_vols[8];
int g_nvols;

bool parse_volumes(const char* arg) {
    char text[400];
    snprintf(text, sizeof text, "%s", arg);
    char* save = nullptr;
    for (char* p = strtok_r(text, ",", &save); p && g_nvols < 8; p = strtok_r(nullptr, ",", &save)) {
        char* colon = strchr(p, ':');
        if (!colon) return false;
        *colon = 0;
        volume& v = g_vols[g_nvols];
        snprintf(v.dev, sizeof v.dev, "%s", p);
        char* kind = strchr(colon + 1, ':');
        if (kind) *kind++ = 0;
        char* opts = kind ? strchr(kind, ':') : nullptr;
        if (opts) *opts++ = 0;
        snprintf(v.type, sizeof v.type, "%s", colon + 1);
        snprintf(v.kind, sizeof v.kind, "%s", kind ? kind : "");
        snprintf(v.opts, sizeof v.opts, "%s", opts ? opts : "");
        snprintf(v.mnt, sizeof v.mnt, "/tmp/v%d", g_nvols);
        g_nvols++;
    }
    return g_nvols > 0;
}

int g_failures;
void fail(const volume& v, const char* what, const char* name) {
    printf("# promise: FAILED %s %s %s: errno %d\n", v.dev, what, name, errno);
    g_failures++;
}

void promised(const volume& v, const char* name, unsigned size, unsigned seed) {
    printf("# promised %s %s\t%u\t%u\n", v.dev, name, size, seed);
}

bool mount_volume(const volume& v, unsigned long flags) {
    struct stat st;
    for (int i = 0; i < 500 && stat(v.dev, &st) != 0; ++i) usleep(10000);
    mkdir(v.mnt, 0755);
    if (mount(v.dev, v.mnt, v.type, flags, v.opts[0] ? v.opts : nullptr) == 0) return true;
    fail(v, "mount", v.dev);
    return false;
}

// A short write is taken up again: the call after it gives the error.
bool write_all(int fd, const unsigned char* p, unsigned n) {
    while (n) {
        long w = write(fd, p, n);
        if (w <= 0) return false;
        p += w;
        n -= (unsigned)w;
    }
    return true;
}

// A file of size bytes of the seed's pattern, opened with flags, written in
// two pieces; the descriptor stays open for the caller's promise.
int write_file(const volume& v, const char* name, unsigned size, unsigned seed, int flags) {
    char path[160];
    snprintf(path, sizeof path, "%s/%s", v.mnt, name);
    fill(size, seed);
    int fd = open(path, O_CREAT | O_TRUNC | O_WRONLY | flags, 0644);
    if (fd < 0) {
        fail(v, "open", name);
        return -1;
    }
    unsigned half = size / 2;
    if (!write_all(fd, g_buf, half) || !write_all(fd, g_buf + half, size - half)) {
        fail(v, "write", name);
        close(fd);
        return -1;
    }
    return fd;
}

bool fsync_path(const volume& v, const char* name) {
    char path[160];
    snprintf(path, sizeof path, "%s/%s", v.mnt, name);
    int fd = open(path, O_RDONLY | O_DIRECTORY);
    if (fd < 0 || __sys_fsync(fd) != 0) {
        fail(v, "fsync of the folder", name);
        if (fd >= 0) close(fd);
        return false;
    }
    close(fd);
    return true;
}

// One file promised by a call on its descriptor (or by its open flags).
bool one(const volume& v, const char* name, unsigned size, unsigned seed, int flags, long (*promise)(unsigned),
         bool print = true) {
    int fd = write_file(v, name, size, seed, flags);
    if (fd < 0) return false;
    if (promise && promise(fd) != 0) {
        fail(v, "promise", name);
        close(fd);
        return false;
    }
    close(fd);
    if (print) promised(v, name, size, seed);
    return true;
}

long do_fsync(unsigned fd) { return __sys_fsync(fd); }
long do_fdatasync(unsigned fd) { return __sys_fdatasync(fd); }

long fallocate64(int fd, int mode, long long off, long long len) {
    return __sys_fallocate(fd, mode, (long)(off >> 32), (long)off, (long)(len >> 32), (long)len);
}

// A file of data bytes of the seed's pattern grown to size by ftruncate
// (how 0), by fallocate (1) or preallocated with keep-size (2, the size
// stays), then fsynced; printed as "# promised-grown DEVICE NAME SIZE
// SEED DATA" (the bytes past DATA are zeros).
void grown(const volume& v, const char* name, unsigned data, unsigned size, unsigned seed, int how) {
    int fd = write_file(v, name, data, seed, 0);
    if (fd < 0) return;
    long r = how == 0 ? ftruncate(fd, size) : fallocate64(fd, how == 2 ? 1 : 0, 0, size);
    if (r != 0 || __sys_fsync(fd) != 0) {
        fail(v, "grow", name);
        close(fd);
        return;
    }
    close(fd);
    printf("# promised-grown %s %s\t%u\t%u\t%u\n", v.dev, name, how == 2 ? data : size, seed, data);
}

void each(const volume& v) {
    if (!mount_volume(v, 0)) return;
    one(v, "Fsynced file.bin", 8192, 31, 0, do_fsync);
    one(v, "DATASYNC.BIN", 9000, 32, 0, do_fdatasync);
    one(v, "Written with O_SYNC.bin", 5000, 33, kSync, nullptr);
    one(v, "Written with O_DSYNC.bin", 7000, 34, kDsync, nullptr);
    // The safe replacement: the old file is on the medium first.
    one(v, "Replaced file.bin", 3000, 35, 0, do_fsync);
    if (!fsync_path(v, ".")) return;
    if (!one(v, "replacement.tmp", 8192, 36, 0, do_fsync, false)) return;
    char a[160], b[160];
    snprintf(a, sizeof a, "%s/replacement.tmp", v.mnt);
    snprintf(b, sizeof b, "%s/Replaced file.bin", v.mnt);
    if (rename(a, b) != 0) return fail(v, "rename", "replacement.tmp");
    if (!fsync_path(v, ".")) return;
    printf("# renamed %s replacement.tmp\n", v.dev);
    promised(v, "Replaced file.bin", 8192, 36);
    // A folder renamed after its file was promised.
    snprintf(a, sizeof a, "%s/Old folder", v.mnt);
    if (mkdir(a, 0755) != 0) return fail(v, "mkdir", "Old folder");
    if (!one(v, "Old folder/inner file.bin", 6000, 37, 0, do_fsync, false)) return;
    if (!fsync_path(v, ".")) return;
    snprintf(b, sizeof b, "%s/New folder", v.mnt);
    if (rename(a, b) != 0) return fail(v, "rename", "Old folder");
    if (!fsync_path(v, ".")) return;
    printf("# renamed %s Old folder\n", v.dev);
    promised(v, "New folder/inner file.bin", 6000, 37);
    // Files in a folder made during this mount, promised by their own
    // fsyncs and the folder's alone (its parent is not fsynced again); then
    // one renamed in it and promised by the folder's fsync.
    snprintf(a, sizeof a, "%s/Made now", v.mnt);
    if (mkdir(a, 0755) != 0) return fail(v, "mkdir", "Made now");
    if (!one(v, "Made now/first file.bin", 4000, 24, 0, do_fsync, false)) return;
    if (!one(v, "Made now/second file.bin", 5000, 25, 0, do_fsync, false)) return;
    if (!fsync_path(v, "Made now")) return;
    promised(v, "Made now/first file.bin", 4000, 24);
    promised(v, "Made now/second file.bin", 5000, 25);
    if (!one(v, "Made now/renamed.tmp", 3000, 26, 0, do_fsync, false)) return;
    snprintf(a, sizeof a, "%s/Made now/renamed.tmp", v.mnt);
    snprintf(b, sizeof b, "%s/Made now/Renamed in it.bin", v.mnt);
    if (rename(a, b) != 0) return fail(v, "rename", "Made now/renamed.tmp");
    if (!fsync_path(v, "Made now")) return;
    promised(v, "Made now/Renamed in it.bin", 3000, 26);
    // Files grown past their bytes and fsynced.
    grown(v, "Grown by ftruncate.bin", 3000, 20000, 27, 0);
    grown(v, "Grown by fallocate.bin", 3000, 20000, 28, 1);
    grown(v, "Preallocated, size kept.bin", 3000, 20000, 29, 2);
    // A shared mapping's pages, promised by msync.
    char path[160];
    snprintf(path, sizeof path, "%s/Mapped file.bin", v.mnt);
    int fd = open(path, O_CREAT | O_TRUNC | O_RDWR, 0644);
    if (fd < 0 || ftruncate(fd, 16384) != 0) return fail(v, "ftruncate", "Mapped file.bin");
    long m = __sys_mmap(nullptr, 16384, 3 /* read, write */, 1 /* shared */, fd, 0);
    close(fd);
    if ((unsigned long)m >= (unsigned long)-4095) return fail(v, "mmap", "Mapped file.bin");
    for (unsigned i = 0; i < 16384; i++) ((uint8_t*)m)[i] = pattern_byte(38, i);
    if (__sys_msync(m, 16384, 4 /* MS_SYNC */) != 0) return fail(v, "msync", "Mapped file.bin");
    __sys_munmap(m, 16384);
    promised(v, "Mapped file.bin", 16384, 38);
}

// Files of a whole-volume promise, none promised on its own.
bool plain_files(const volume& v, unsigned seed) {
    char path[160];
    snprintf(path, sizeof path, "%s/Some folder", v.mnt);
    if (mkdir(path, 0755) != 0) {
        fail(v, "mkdir", "Some folder");
        return false;
    }
    static const struct {
        const char* name;
        unsigned size;
    } files[] = {{"First file.txt", 700}, {"SECOND.BIN", 12000}, {"Some folder/third one.dat", 30000}};
    for (unsigned k = 0; k < 3; k++) {
        int fd = write_file(v, files[k].name, files[k].size, seed + k, 0);
        if (fd < 0) return false;
        close(fd);
    }
    return true;
}

void promise_plain(const volume& v, unsigned seed) {
    static const struct {
        const char* name;
        unsigned size;
    } files[] = {{"First file.txt", 700}, {"SECOND.BIN", 12000}, {"Some folder/third one.dat", 30000}};
    for (unsigned k = 0; k < 3; k++) promised(v, files[k].name, files[k].size, seed + k);
}

void whole() {
    for (int k = 0; k < g_nvols; k++) {
        const volume& v = g_vols[k];
        int kind = !strcmp(v.kind, "syncfs") ? 0 : !strcmp(v.kind, "umount") ? 1 : 2;
        unsigned seed = 40 + 3 * k;
        if (!mount_volume(v, kind == 2 ? kMsSynchronous : 0) || !plain_files(v, seed)) continue;
        if (kind == 0) {
            char path[160];
            snprintf(path, sizeof path, "%s/First file.txt", v.mnt);
            int fd = open(path, O_RDONLY);
            if (fd < 0 || __sys_syncfs(fd) != 0) {
                fail(v, "syncfs", v.dev);
                continue;
            }
            close(fd);
        } else if (kind == 1 && umount2(v.mnt, 0) != 0) {
            fail(v, "umount", v.dev);
            continue;
        }
        printf("# whole %s %s\n", v.dev, kind == 0 ? "syncfs" : kind == 1 ? "umount" : "sync mount");
        promise_plain(v, seed);
    }
}

void sync_all() {
    bool ok = true;
    for (int k = 0; k < g_nvols; k++) ok = mount_volume(g_vols[k], 0) && plain_files(g_vols[k], 60 + 3 * k) && ok;
    if (!ok) return;
    sync();
    for (int k = 0; k < g_nvols; k++) promise_plain(g_vols[k], 60 + 3 * k);
}

// SysRq's emergency sync, promised once the kernel logs that it is done.
long emergency_sync() {
    mkdir("/proc", 0555);
    mount("proc", "/proc", "proc", 0, nullptr);
    int log = open("/dev/kmsg", O_RDONLY | O_NONBLOCK);
    int trigger = open("/proc/sysrq-trigger", O_WRONLY);
    if (log < 0 || trigger < 0 || write(trigger, "s", 1) != 1) return -errno;
    close(trigger);
    char rec[1024];
    for (int tries = 0; tries < 300;) {
        long n = read(log, rec, sizeof rec - 1);
        if (n < 0) {
            if (errno != EAGAIN) return -errno;
            usleep(10000);
            tries++;
            continue;
        }
        rec[n] = 0;
        if (strstr(rec, "Emergency Sync complete")) {
            close(log);
            return 0;
        }
    }
    close(log);
    return -62;
}

// The promises of a device node, in the order given: "fsync", "flsbuf"
// (BLKFLSBUF), "sync" (sync(), which flushes no file system here),
// "closed-sync" (sync() with the node closed, whose last close wrote the
// pages) or "emergency" (SysRq's sync).
long node_promise(int& fd, const char* dev, const char* how) {
    if (!strcmp(how, "fsync")) return __sys_fsync(fd);
    if (!strcmp(how, "closed-sync")) {
        close(fd);
        long r = __sys_sync();
        fd = open(dev, O_RDWR);
        return fd < 0 ? -errno : r;
    }
    if (!strcmp(how, "flsbuf")) return __sys_ioctl(fd, 0x20001261 /* BLKFLSBUF */, 0);
    if (!strcmp(how, "sync")) return __sys_sync();
    if (!strcmp(how, "emergency")) return emergency_sync();
    return -22;
}

void node(const char* dev, int nhow, char** how) {
    struct stat st;
    for (int i = 0; i < 500 && stat(dev, &st) != 0; ++i) usleep(10000);
    int fd = open(dev, O_RDWR);
    if (fd < 0) {
        printf("# promise: FAILED open %s: errno %d\n", dev, errno);
        g_failures++;
        return;
    }
    // Two pieces of 32 KiB before each promise, seeds 70 + k and 170 + k.
    for (unsigned k = 0; k < (unsigned)nhow; k++) {
        for (unsigned half = 0; half < 2; half++) {
            fill(32768, 70 + k + 100 * half);
            if (pwrite(fd, g_buf, 32768, (off_t)(k * 65536 + half * 32768)) != 32768) {
                printf("# promise: FAILED pwrite %s: errno %d\n", dev, errno);
                g_failures++;
                close(fd);
                return;
            }
        }
        long r = node_promise(fd, dev, how[k]);
        if (r != 0) {
            printf("# promise: FAILED %s on %s: %ld\n", how[k], dev, r);
            g_failures++;
            break;
        }
        printf("# promised-raw %s %u\t32768\t%u\n", dev, k * 65536, 70 + k);
        printf("# promised-raw %s %u\t32768\t%u\n", dev, k * 65536 + 32768, 170 + k);
    }
    close(fd);
}

// Writers on a medium about to go: each writes and fsyncs numbered files
// until a call fails, then reports the error and the time it took since
// its last success.
void pull(const volume& v) {
    if (!mount_volume(v, 0)) return;
    printf("# pull: writing\n");
    fflush(stdout);
    int pids[4];
    for (int w = 0; w < 4; w++) {
        pids[w] = fork();
        if (pids[w] == 0) {
            long last = now_ms();
            for (unsigned n = 0;; n++) {
                char name[64];
                snprintf(name, sizeof name, "w%d-%u.bin", w, n);
                unsigned size = 4096 + 1000 * w, seed = 100 + w * 37 + n;
                int fd = write_file(v, name, size, seed, 0);
                long r = fd < 0 ? -errno : __sys_fsync(fd);
                if (fd >= 0) close(fd);
                if (fd < 0 || r != 0) {
                    printf("# pull: writer %d ended with %ld, %ld ms after its last promise\n", w, r, now_ms() - last);
                    fflush(stdout);
                    __sys_exit_group(0);
                }
                promised(v, name, size, seed);
                fflush(stdout);
                last = now_ms();
            }
        }
    }
    for (int w = 0; w < 4; w++) {
        int status = 0;
        waitpid(pids[w], &status, 0);
    }
    printf("# pull: all writers ended\n");
}

// Names of thirteen units: one long-name slot and the short entry each.
bool filled_folder(const volume& v, const char* folder, unsigned names) {
    char path[160];
    snprintf(path, sizeof path, "%s/%s", v.mnt, folder);
    if (mkdir(path, 0755) != 0) {
        fail(v, "mkdir", folder);
        return false;
    }
    for (unsigned k = 0; k < names; k++) {
        snprintf(path, sizeof path, "%s/%s/filler-%02u.bin", v.mnt, folder, k);
        int fd = open(path, O_CREAT | O_WRONLY, 0644);
        if (fd < 0) {
            fail(v, "create", path);
            return false;
        }
        close(fd);
    }
    return true;
}

// Entries of one cluster of the folder (a FAT cluster is the block size
// stat gives); the journalled controls take those of one 512-byte block.
unsigned entries_per_cluster(const volume& v) {
    struct stat st;
    if (strcmp(v.type, "vfat") || stat(v.mnt, &st) != 0 || st.st_blksize < 512) return 16;
    return (unsigned)st.st_blksize / 32;
}

void shape(const volume& v, char which) {
    if (!mount_volume(v, 0)) return;
    // The folder's "." and ".." and the fillers leave two entries free:
    // at the end of its cluster (a), or of its first block (b); none (c).
    unsigned entries = which == 'b' ? 16 : entries_per_cluster(v);
    char folder[16];
    snprintf(folder, sizeof folder, "Shape %c", which);
    // The folder made in an earlier mount: its blocks belong to no one.
    if (!filled_folder(v, folder, (entries - (which == 'c' ? 2 : 4)) / 2)) return;
    if (umount2(v.mnt, 0) != 0) return fail(v, "umount", folder);
    if (!mount_volume(v, 0)) return;
    char name[64];
    if (which != 'b') {
        snprintf(name, sizeof name, "%s/%c-newname.bin", folder, which == 'a' ? 'x' : 'z');
        int fd = write_file(v, name, 0, 0, 0);
        if (fd < 0) return;
        close(fd);
    }
    if (which == 'a') snprintf(name, sizeof name, "%s/y-newname.bin", folder);
    else if (which == 'b') snprintf(name, sizeof name, "%s/shape-b-long-name.bin", folder);
    else snprintf(name, sizeof name, "shape-c-fsynced.bin");
    one(v, name, 5000, 80 + (unsigned)(which - 'a' + 1), 0, do_fsync);
}

void after(const volume& v) {
    if (!mount_volume(v, 0)) return;
    static const char* const folders[] = {"Shape a", "Shape b", "Shape c"};
    for (const char* folder : folders) {
        char name[64];
        struct stat st;
        snprintf(name, sizeof name, "%s/%s", v.mnt, folder);
        if (stat(name, &st) != 0) continue;
        for (unsigned k = 0; k < 2; k++) {
            snprintf(name, sizeof name, "%s/after the cut %u.bin", folder, k);
            one(v, name, 3000 + 1000 * k, 90 + k + (unsigned)(folder[6] - 'a') * 2, 0, do_fsync);
        }
    }
}

}  // namespace

extern "C" int main(int argc, char** argv, char**) {
    if (argc < 3) return 2;
    const char* mode = argv[1];
    if (strcmp(mode, "node") && !parse_volumes(argv[2])) return 2;
    long start = now_ms();
    if (!strcmp(mode, "each"))
        for (int k = 0; k < g_nvols; k++) each(g_vols[k]);
    else if (!strcmp(mode, "whole"))
        whole();
    else if (!strcmp(mode, "sync"))
        sync_all();
    else if (!strcmp(mode, "node"))
        node(argv[2], argc - 3, argv + 3);
    else if (!strcmp(mode, "pull"))
        pull(g_vols[0]);
    else if (!strcmp(mode, "shape-a") || !strcmp(mode, "shape-b") || !strcmp(mode, "shape-c"))
        for (int k = 0; k < g_nvols; k++) shape(g_vols[k], mode[6]);
    else if (!strcmp(mode, "after"))
        for (int k = 0; k < g_nvols; k++) after(g_vols[k]);
    else
        return 2;
    printf("# promise: done at %ld ms (%ld ms of work), %d failures\n", now_ms(), now_ms() - start, g_failures);
    fflush(stdout);
    // The host's model stops the machine or takes the medium away now.
    for (;;) sleep(10);
}
