// A USB stick plugged in and pulled out many times at seeded instants.
// Run by the stress boot (tests/harness/CMakeLists.txt, user/usb_stress):
// usb_plug_plan.py plugs the stick into EHCI port 3 at 2 s and pulls it at
// 5.5 s (what the first disk makes once, such as the sense-buffer cache,
// is made then), then plugs and pulls it between 7 s and 29.5 s, some
// pulls in the middle of enumeration or of the SCSI scan, some while this
// program reads the whole disk; the last plug, at 32 s, stays.  The
// caches' objects in use must come back to what they were after the first
// pull, and the last stick must read as the host wrote it.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "utest.h"

namespace {

// Guest times (the monotonic clock starts some 0.3 s after the model's).
constexpr long long kFirstPullMs = 6000, kSeededPlugsMs = 6500, kStressEndMs = 30000, kSettledMs = 31000, kLastPlugUntilMs = 37000;
constexpr const char* kText = "A file the host put on the stick.\n";
constexpr const char* kMnt = "/mnt/stress";

bool exists(const char* path) {
    struct stat st;
    return stat(path, &st) == 0;
}

// The caches that carry the objects of the USB, SCSI and block layers:
// devices, hosts, disks, queues and requests are kmalloc'd; queues, block
// devices and sysfs nodes have caches of their own.
bool watched(const char* name) {
    static const char* const names[] = {"request_queue", "bdev_cache", "kernfs_node_cache", "blkdev_ioc", nullptr};
    for (const char* const* n = names; *n; n++)
        if (!strcmp(name, *n)) return true;
    return !strncmp(name, "kmalloc-", 8);
}

struct cache_count {
    char name[40];
    long size;  // each object's size in bytes
    long objects;
};
constexpr int kMaxCaches = 64;
// Each case runs in a process of its own: the first counts go to a file.
constexpr const char* kBaseline = "/tmp/usbstress-counts";

long cache_value(const char* name, const char* attr) {
    char path[96], buf[32];
    snprintf(path, sizeof path, "/sys/kernel/slab/%s/%s", name, attr);
    if (utest_read_file(path, buf, sizeof buf) <= 0) return -1;
    return strtol(buf, nullptr, 10);
}

// Every cache gives back its spare sheaves.  A cache keeps the sheaves a
// burst of frees filled (radix tree nodes of a pulled disk's page cache,
// freed after a grace period) as records in the kmalloc caches, up to a
// high-water mark; they are the allocator's, not objects in use.
void shrink_caches() {
    DIR* d = opendir("/sys/kernel/slab");
    if (!d) return;
    char path[96];
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        snprintf(path, sizeof path, "/sys/kernel/slab/%s/shrink", e->d_name);
        utest_write_once(path, "1");
    }
    closedir(d);
}

// The watched caches' sizes and objects in use, in the directory's order.
// Every file read here is read at the first counts too: the first read of
// a sysfs file allocates what stays (its node's inode).  A sysfs file's
// last close frees its node's open-file record (kmalloc-64) after an RCU
// grace period: the "objects" files are all opened first and the counts
// read after a sleep, so that the records of the files closed before
// (shrink, slab_size) are gone and those of the open ones are counted at
// every reading alike, whatever the ticks' phase.
int read_counts(cache_count* out) {
    DIR* d = opendir("/sys/kernel/slab");
    if (!d) return -1;
    static int fds[kMaxCaches];
    int n = 0;
    char path[96], buf[32];
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.' || !watched(e->d_name) || n == kMaxCaches) continue;
        snprintf(out[n].name, sizeof out[n].name, "%s", e->d_name);
        out[n].size = cache_value(e->d_name, "slab_size");
        snprintf(path, sizeof path, "/sys/kernel/slab/%s/objects", e->d_name);
        fds[n++] = open(path, O_RDONLY);
    }
    closedir(d);
    usleep(50000);
    for (int i = 0; i < n; i++) {
        long got = fds[i] < 0 ? -1 : pread(fds[i], buf, sizeof buf - 1, 0);
        buf[got > 0 ? got : 0] = 0;
        out[i].objects = got > 0 ? strtol(buf, nullptr, 10) : -1;
    }
    for (int i = 0; i < n; i++)
        if (fds[i] >= 0) close(fds[i]);
    return n;
}

bool same_counts(const cache_count* a, const cache_count* b, int n) {
    for (int i = 0; i < n; i++)
        if (strcmp(a[i].name, b[i].name) || a[i].objects != b[i].objects) return false;
    return true;
}

// The counts once the caches are shrunk and two readings in a row agree:
// the sheaves a shrink hands to RCU come back after a grace period.
int settled_counts(cache_count* out, long long until_ms) {
    static cache_count last[kMaxCaches];
    shrink_caches();
    int n = read_counts(last);
    while (n > 0 && utest_now_ms() < until_ms) {
        usleep(20000);
        shrink_caches();
        int m = read_counts(out);
        if (m == n && same_counts(out, last, n)) return n;
        memcpy(last, out, sizeof(cache_count) * (m > 0 ? m : 0));
        n = m;
    }
    return -1;
}

// Reads /dev/sda until its end or an error: 0, the read's error, or -1
// when there is no disk to open.
int read_whole_disk(long long until_ms) {
    static char buf[65536];
    int fd = open("/dev/sda", O_RDONLY);
    if (fd < 0) return -1;
    long got;
    do got = read(fd, buf, sizeof buf);
    while (got > 0 && utest_now_ms() < until_ms);
    int err = got < 0 ? errno : 0;
    close(fd);
    return err;
}

UTEST(usbstress_plug, counts_after_the_first_pull) {
    alarm(10);
    while (!exists("/dev/sda") && utest_now_ms() < kFirstPullMs) usleep(20000);
    REQUIRE(exists("/dev/sda"));
    CHECK(read_whole_disk(kFirstPullMs) == 0);
    while (exists("/sys/block/sda") && utest_now_ms() < kFirstPullMs) usleep(20000);
    REQUIRE(!exists("/sys/block/sda"));
    usleep(200000);
    // The file for the counts is made first: its inode and directory
    // entry are not the disk's.  Then settle what the first reads of sysfs
    // allocate once (its nodes' inodes) and take the counts.
    mkdir("/tmp", 01777);
    int fd = open(kBaseline, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    REQUIRE(fd >= 0);
    cache_count counts[kMaxCaches];
    REQUIRE(settled_counts(counts, kSeededPlugsMs) > 0);
    int n = settled_counts(counts, kSeededPlugsMs);
    CHECK(n > 4);
    for (int i = 0; i < n; i++) CHECK(counts[i].objects >= 0 && counts[i].size > 0);
    REQUIRE(utest_now_ms() < kSeededPlugsMs);
    REQUIRE(write(fd, counts, sizeof(cache_count) * n) == (long)(sizeof(cache_count) * n));
    close(fd);
}

UTEST(usbstress_plug, reads_while_plugged_and_pulled) {
    alarm(kStressEndMs / 1000 + 5);
    long opens = 0, whole = 0, cut = 0;
    while (utest_now_ms() < kStressEndMs) {
        int err = read_whole_disk(kStressEndMs);
        if (err < 0) {
            usleep(5000);
            continue;
        }
        opens++;
        if (!err) whole++;
        else {
            CHECK(err == EIO || err == ENODEV || err == ENXIO);
            cut++;
        }
    }
    printf("# %ld opens, %ld whole reads, %ld cut by a pull\n", opens, whole, cut);
    CHECK(opens > 0);
    CHECK(!utest_log_reports_a_fault());
}

// The counts now against those after the first pull: of the caches of
// objects of `size` bytes, or with 0 of all but the 32- and 96-byte ones.
void compare_counts(long size) {
    alarm(10);
    while (utest_now_ms() < kSettledMs) usleep(20000);
    REQUIRE(!exists("/sys/block/sda"));
    static cache_count baseline[kMaxCaches], now[kMaxCaches];
    int fd = open(kBaseline, O_RDONLY);
    REQUIRE(fd >= 0);
    long bytes = read(fd, baseline, sizeof baseline);
    close(fd);
    int n = settled_counts(now, kSettledMs + 3000);
    REQUIRE(bytes == (long)(sizeof(cache_count) * n));
    for (int i = 0; i < n; i++) {
        REQUIRE(!strcmp(now[i].name, baseline[i].name));
        bool small = now[i].size == 32 || now[i].size == 96;
        if (size ? now[i].size != size : small) continue;
        if (now[i].objects != baseline[i].objects)
            printf("# %s: %ld objects in use, %ld after the first pull\n", now[i].name, now[i].objects,
                   baseline[i].objects);
        CHECK(now[i].objects == baseline[i].objects);
    }
}

}  // namespace

// Devices, hosts, disks, queues, requests and their buffers.
UTEST(usbstress_plug, objects_back_to_the_start_after_the_last_pull) { compare_counts(0); }

// Names (32 bytes) share their cache with the kernel threads' full names
// (usb-storage, scsi_eh_N, kworker/R-scsi_tmf_N for each stick), freed
// with their tasks.
UTEST(usbstress_plug, small_objects_back_to_the_start_after_the_last_pull) { compare_counts(32); }

// Sysfs nodes (96 bytes) share their cache with the kernel threads'
// records and the pid records (each case's process leads a group of its
// own).
UTEST(usbstress_plug, sysfs_nodes_back_to_the_start_after_the_last_pull) { compare_counts(96); }

UTEST(usbstress_plug, the_last_stick_reads_as_written) {
    alarm(10);
    while (!exists("/dev/sda1") && utest_now_ms() < kLastPlugUntilMs) usleep(20000);
    REQUIRE(exists("/dev/sda1"));
    mkdir("/mnt", 0755);
    mkdir(kMnt, 0755);
    REQUIRE(mount("/dev/sda1", kMnt, "vfat", MS_RDONLY, nullptr) == 0);
    char buf[128];
    long n = utest_read_file("/mnt/stress/STICK.TXT", buf, sizeof buf);
    CHECK(n == (long)strlen(kText));
    CHECK(n > 0 && !strcmp(buf, kText));
    CHECK(umount2(kMnt, 0) == 0);
    CHECK(!utest_log_reports_a_fault());
}
