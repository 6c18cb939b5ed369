// The USB disk as user programs see it: /dev/sda and its partitions, and a
// seeded stream of reads and writes on /dev/sda2 (direct and buffered,
// 512 bytes to 1 MiB) against a model of the bytes.  Run by the USB disk
// boot (tests/harness/CMakeLists.txt, user/sd_stream): the image is 64 MiB
// with every sector stamped (tests/harness/usb_disk.py), sda2 at 34816;
// afterwards the host replays the same stream (tests/harness/sd_stream.py)
// and compares the image.
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "disk_stamp.h"
#include "syscalls.h"
#include "utest.h"

extern "C" {
long __sys_fsync(...);
}

namespace {

constexpr uint32_t kPart2Start = 34816;
constexpr uint32_t kWindow = 4u << 20;  // the stream stays in sda2's first 4 MiB
constexpr uint32_t kOps = 160;
constexpr uint32_t kSeed = 0x5eed0001;

alignas(4096) uint8_t model[kWindow];
alignas(4096) uint8_t io[1u << 20];

uint32_t next(uint32_t& x) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
}

// The disk appears once the scan has run (a second after the device).
bool wait_for_disk() {
    struct stat st;
    for (int i = 0; i < 100; ++i) {
        if (stat("/dev/sda2", &st) == 0) return true;
        usleep(50000);
    }
    return false;
}

}  // namespace

// A script without a uevent daemon opens a node the moment it shows (the
// suite starts before the disk is attached): the whole disk and a
// partition, each watched by a process of its own, open then, though the
// disk may still be being scanned.
UTEST(usbdisk_disk, nodes_open_as_soon_as_they_appear) {
    static const char* const nodes[] = {"/dev/sda", "/dev/sda2"};
    int pids[2];
    for (int k = 0; k < 2; k++) {
        pids[k] = fork();
        if (pids[k]) continue;
        // Short sleeps: each wake-up may land inside the disk's set-up.
        __sys_process_control(29 /* timer slack */, 1, 0, 0, 0);
        struct stat st;
        long long until = utest_now_ms() + 5000;
        bool waited = false;
        while (stat(nodes[k], &st) != 0 && utest_now_ms() < until) {
            waited = true;
            usleep(20);
        }
        int fd = open(nodes[k], O_RDONLY);
        int err = errno;
        printf("# %s: %s, open %d\n", nodes[k], waited ? "opened as it appeared" : "there already",
               fd >= 0 ? 0 : -err);
        fflush(stdout);
        _exit(fd >= 0 ? 0 : 1);
    }
    for (int pid : pids) {
        int status = -1;
        REQUIRE(pid > 0 && waitpid(pid, &status, 0) == pid);
        CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
}

UTEST(usbdisk_disk, sda_is_8_0_with_two_partitions) {
    REQUIRE(wait_for_disk());
    struct stat st;
    REQUIRE(stat("/dev/sda", &st) == 0);
    CHECK(S_ISBLK(st.st_mode));
    CHECK(major(st.st_rdev) == 8 && minor(st.st_rdev) == 0);
    REQUIRE(stat("/dev/sda2", &st) == 0);
    CHECK(major(st.st_rdev) == 8 && minor(st.st_rdev) == 2);
    CHECK(stat("/dev/sda3", &st) == -1 && errno == ENOENT);
    char buf[64];
    CHECK(utest_read_file("/sys/block/sda/size", buf, sizeof buf) > 0 && !strcmp(buf, "131072\n"));
    CHECK(utest_read_file("/sys/block/sda/sda2/start", buf, sizeof buf) > 0 && !strcmp(buf, "34816\n"));
    CHECK(utest_log_contains("Attached SCSI disk"));
}

// The stream: each operation picks direct or buffered I/O, a length of 1 to
// 2048 sectors and an offset in the window; writes carry bytes of the
// generator, reads must equal the model.  Everything written is synced
// before the end; the host replays the generator to check the image.
UTEST(usbdisk_disk, seeded_stream_matches_the_model) {
    REQUIRE(wait_for_disk());
    for (uint32_t s = 0; s < kWindow / 512; ++s) disk_stamp_sector(model + s * 512, kPart2Start + s, 0);
    int dfd = open("/dev/sda2", O_RDWR | O_DIRECT);
    int bfd = open("/dev/sda2", O_RDWR);
    REQUIRE(dfd >= 0 && bfd >= 0);
    uint32_t x = kSeed;
    unsigned mismatches = 0, failures = 0;
    for (uint32_t op = 0; op < kOps; ++op) {
        bool direct = next(x) & 1;
        bool write = next(x) & 1;
        uint32_t sectors = 1 + next(x) % 2048;
        uint32_t start = next(x) % (kWindow / 512 - sectors + 1);
        uint32_t len = sectors * 512, off = start * 512;
        int fd = direct ? dfd : bfd;
        if (write) {
            for (uint32_t i = 0; i < len; i += 4) {
                uint32_t v = next(x);
                memcpy(io + i, &v, 4);
            }
            if (pwrite(fd, io, len, off) != (ssize_t)len) failures++;
            memcpy(model + off, io, len);
            // Buffered writes reach the disk by the sync below; a later
            // direct read must see them, so they are synced now.
            if (!direct && __sys_fsync(bfd) != 0) failures++;
        } else {
            if (pread(fd, io, len, off) != (ssize_t)len) failures++;
            if (memcmp(io, model + off, len)) mismatches++;
        }
    }
    CHECK(failures == 0);
    CHECK(mismatches == 0);
    CHECK(__sys_fsync(bfd) == 0);
    CHECK(__sys_fsync(dfd) == 0);
    close(dfd);
    close(bfd);
    printf("# USB disk stream: seed %#x, %u operations\n", (unsigned)kSeed, (unsigned)kOps);
}

namespace {
long write_text(const char* path, const char* text) {
    int fd = open(path, O_WRONLY);
    if (fd < 0) return -errno;
    long n = write(fd, text, strlen(text));
    long r = n < 0 ? -errno : n;
    close(fd);
    return r;
}
}  // namespace

// /proc/scsi/scsi takes away and brings back a single device by its
// address; /proc/scsi/device_info takes entries (a bad one is ignored
// but the write still counts).
UTEST(usbdisk_disk, proc_scsi_removes_and_adds_a_device) {
    REQUIRE(wait_for_disk());
    static char list[4096];
    REQUIRE(utest_read_file("/proc/scsi/scsi", list, sizeof list) > 0);
    int host = -1;
    const char* at = strstr(list, "Host: scsi");
    REQUIRE(at);
    host = atoi(at + 10);
    char cmd[64];
    snprintf(cmd, sizeof cmd, "scsi remove-single-device %d 0 0 0", host);
    CHECK(write_text("/proc/scsi/scsi", cmd) == (long)strlen(cmd));
    struct stat st;
    CHECK(stat("/sys/block/sda", &st) == -1);
    REQUIRE(utest_read_file("/proc/scsi/scsi", list, sizeof list) >= 0);
    CHECK(!strstr(list, "Host: scsi"));
    CHECK(write_text("/proc/scsi/scsi", cmd) == -ENXIO);  // nothing there now
    snprintf(cmd, sizeof cmd, "scsi add-single-device %d 0 0 0", host);
    CHECK(write_text("/proc/scsi/scsi", cmd) == (long)strlen(cmd));
    CHECK(wait_for_disk());
    CHECK(write_text("/proc/scsi/scsi", "scsi add-single-device 99 0 0 0") == -ENXIO);
    CHECK(write_text("/proc/scsi/scsi", "scsi rescan-everything") == -EINVAL);

    CHECK(write_text("/proc/scsi/device_info", "ORVEX:TESTDISK:0x10") == 19);
    CHECK(write_text("/proc/scsi/device_info", "ORVEX:NOFLAGS") == 13);
    static char info[16384];
    REQUIRE(utest_read_file("/proc/scsi/device_info", info, sizeof info) > 0);
    CHECK(strstr(info, "'ORVEX   ' 'TESTDISK        ' 0x10\n") != nullptr);
    CHECK(!strstr(info, "NOFLAGS"));
    CHECK(strstr(info, "'SanDisk' 'Cruzer Blade' 0x10000400\n") != nullptr);
}
