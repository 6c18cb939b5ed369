// The USB disk driven by "uas": the model's disk with a UAS setting at full
// speed, handed to the OHCI companion (tests/harness/CMakeLists.txt,
// user/uas_stream).  Four threads write stamped regions of /dev/sda in
// seeded chunks with direct I/O at the same time, so tagged commands
// overlap, and read them back; the host then checks every sector's stamp
// (tests/harness/usb_disk.py stamps).  A failed read's Sense IU is
// malformed on purpose; the last case removes the device under running
// reads.
#include <errno.h>
#include <stdio.h>

#include "threads.h"
#include "uas_common.h"

namespace {

constexpr int kThreads = 4;
constexpr uint32_t kRegionStart = 4096, kRegionSectors = 1024;
constexpr uint32_t kSeedBase = 0x0a500;

struct worker {
    int index;
    volatile int done;
    int failures, mismatches, errors;
    alignas(4096) uint8_t buf[128 * 512];
    alignas(4096) uint8_t want[128 * 512];
    alignas(16) char stack[16384];
};
worker workers[kThreads];

uint32_t next(uint32_t& x) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
}

// Writes the thread's region in chunks of 8-128 sectors, in a seeded
// order, then reads it back in other chunks.
// The threads start without an argument: each takes the next worker.
int next_worker;
worker* take_worker() { return &workers[__atomic_fetch_add(&next_worker, 1, __ATOMIC_SEQ_CST)]; }

int write_region(void*) {
    worker* w = take_worker();
    uint32_t seed = kSeedBase + (uint32_t)w->index, x = seed * 2654435761u | 1;
    uint32_t base = kRegionStart + (uint32_t)w->index * kRegionSectors;
    int fd = open("/dev/sda", O_RDWR | O_DIRECT);
    if (fd < 0) {
        w->failures++;
        w->done = 1;
        return 0;
    }
    uint32_t starts[64], lens[64], n = 0;
    for (uint32_t s = 0; s < kRegionSectors; n++) {
        uint32_t len = 8 + next(x) % 121;
        if (len > kRegionSectors - s) len = kRegionSectors - s;
        starts[n] = s;
        lens[n] = len;
        s += len;
    }
    for (uint32_t i = n - 1; i > 0; i--) {
        uint32_t j = next(x) % (i + 1), a = starts[i], b = lens[i];
        starts[i] = starts[j], lens[i] = lens[j];
        starts[j] = a, lens[j] = b;
    }
    for (uint32_t i = 0; i < n; i++) {
        for (uint32_t s = 0; s < lens[i]; s++) disk_stamp_sector(w->buf + s * 512, base + starts[i] + s, seed);
        if (pwrite(fd, w->buf, lens[i] * 512, (off_t)(base + starts[i]) * 512) != (ssize_t)(lens[i] * 512))
            w->failures++;
    }
    for (uint32_t s = 0; s < kRegionSectors;) {
        uint32_t len = 1 + next(x) % 128;
        if (len > kRegionSectors - s) len = kRegionSectors - s;
        if (pread(fd, w->buf, len * 512, (off_t)(base + s) * 512) != (ssize_t)(len * 512)) w->failures++;
        for (uint32_t k = 0; k < len; k++) disk_stamp_sector(w->want + k * 512, base + s + k, seed);
        if (memcmp(w->buf, w->want, len * 512)) w->mismatches++;
        s += len;
    }
    close(fd);
    w->done = 1;
    return 0;
}

// Reads until the disk goes away; counts the failed reads.
int read_until_gone(void*) {
    worker* w = take_worker();
    int fd = open("/dev/sda", O_RDONLY | O_DIRECT);
    for (int i = 0; fd >= 0 && i < 100000; i++) {
        if (pread(fd, w->buf, sizeof w->buf, (off_t)(kRegionStart + (i % 16) * 128) * 512) < 0) {
            w->errors++;
            break;
        }
    }
    if (fd >= 0) close(fd);
    w->done = 1;
    return 0;
}

bool run_threads(int (*fn)(void*), int count, int timeout_ms, void (*meanwhile)() = nullptr) {
    next_worker = 0;
    for (int t = 0; t < count; t++) {
        memset(&workers[t], 0, __builtin_offsetof(worker, buf));
        workers[t].index = t;
    }
    for (int t = 0; t < count; t++)
        if (utest_spawn_thread(fn, workers[t].stack + sizeof workers[t].stack) < 0) return false;
    if (meanwhile) meanwhile();
    for (int waited = 0; waited < timeout_ms; waited += 20) {
        bool all = true;
        for (int t = 0; t < count; t++) all &= workers[t].done != 0;
        if (all) return true;
        usleep(20000);
    }
    return false;
}

void remove_device() {
    usleep(300000);
    utest_write_once("/sys/bus/usb/devices/2-2/remove", "1");
}

}  // namespace

UTEST(uasdisk_disk, driven_by_uas_with_tagged_commands) {
    REQUIRE(uas_wait_for_disk());
    CHECK(uas_driver_is("2-2:1.0", "uas"));
    char text[64];
    CHECK(utest_read_file("/sys/bus/usb/devices/2-2:1.0/bAlternateSetting", text, sizeof text) > 0 &&
          strstr(text, "1"));
    CHECK(utest_read_file("/sys/class/scsi_host/host0/proc_name", text, sizeof text) > 0 && !strcmp(text, "uas\n"));
    CHECK(utest_read_file("/sys/class/scsi_host/host0/can_queue", text, sizeof text) > 0 && !strcmp(text, "30\n"));
    CHECK(utest_read_file("/sys/block/sda/device/queue_depth", text, sizeof text) > 0 && !strcmp(text, "30\n"));
    CHECK(utest_log_contains("Attached SCSI disk"));
    CHECK(uas_sector_has_stamp(1));
}

UTEST(uasdisk_disk, parallel_writes_and_reads) {
    REQUIRE(uas_wait_for_disk());
    REQUIRE(run_threads(write_region, kThreads, 50000));
    for (int t = 0; t < kThreads; t++) {
        CHECK(workers[t].failures == 0);
        CHECK(workers[t].mismatches == 0);
    }
    // Outside the regions the stamps of seed 0 stay.
    CHECK(uas_sector_has_stamp(kRegionStart - 1));
    CHECK(uas_sector_has_stamp(kRegionStart + kThreads * kRegionSectors));
    printf("# uas regions: %u sectors from %u, seeds %#x..%#x\n", (unsigned)kRegionSectors, (unsigned)kRegionStart,
           (unsigned)kSeedBase, (unsigned)(kSeedBase + kThreads - 1));
}

// The boot's model fails the first read of sector 3000 with a Sense IU whose
// length field is 6 bytes too long: the driver uses the bytes that came.
UTEST(uasdisk_disk, sense_length_disagreement_uses_the_shorter) {
    REQUIRE(uas_wait_for_disk());
    alignas(512) static uint8_t b[512];
    int fd = open("/dev/sda", O_RDONLY | O_DIRECT);
    REQUIRE(fd >= 0);
    (void)pread(fd, b, 512, 3000 * 512);
    close(fd);
    CHECK(utest_log_contains(
        "uas_sense: urb length 34 disagrees with IU sense data length 24, using 18 bytes of sense data"));
    CHECK(uas_sector_has_stamp(3000));
}

UTEST(uasdisk_disk, read_figure) {
    REQUIRE(uas_wait_for_disk());
    CHECK(uas_print_read_figure("uas (full speed)"));
}

// Last: the device goes away under reads in flight; every pending command
// ends (the readers see an error) and nothing hangs.
UTEST(uasdisk_disk, removal_ends_pending_commands) {
    REQUIRE(uas_wait_for_disk());
    REQUIRE(run_threads(read_until_gone, 3, 20000, remove_device));
    for (int t = 0; t < 3; t++) CHECK(workers[t].errors == 1);
    // The commands still pending were finished by the driver, not by the
    // time-out of the SCSI layer.
    CHECK(utest_log_contains("uas_zap_pending 0 uas-tag"));
    CHECK(utest_log_contains("I/O error, dev sda"));
    CHECK(!utest_log_contains("uas_eh_abort_handler"));
    struct stat st;
    for (int i = 0; i < 100 && stat("/sys/block/sda", &st) == 0; i++) usleep(20000);
    CHECK(stat("/sys/block/sda", &st) == -1);
}
