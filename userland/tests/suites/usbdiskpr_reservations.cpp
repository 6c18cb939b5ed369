// Persistent reservations of /dev/sda through the block layer's
// reservation ioctls, and the logical units REPORT LUNS found.  Run by the
// reservation boot (tests/harness/CMakeLists.txt, user/sd_reservations):
// the model's USB disk speaks UAS with two logical units, and another
// initiator has registered the keys 0x1234 and 0xabcd, the first holding a
// write-exclusive reservation (--usb-pr 1234,abcd@1).
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "utest.h"

extern "C" long __sys_setuid(...);

namespace {

struct pr_registration {
    uint64_t old_key, new_key;
    uint32_t flags, pad;
};
struct pr_reservation {
    uint64_t key;
    uint32_t type, flags;
};
struct pr_preempt {
    uint64_t old_key, new_key;
    uint32_t type, flags;
};
struct pr_clear {
    uint64_t key;
    uint32_t flags, pad;
};
struct pr_read_keys {
    uint32_t generation, num_keys;
    uint64_t keys_ptr;
};
struct pr_held {
    uint64_t key;
    uint32_t generation, type;
};

constexpr unsigned long IOC_PR_REGISTER = 0x801870c8, IOC_PR_RESERVE = 0x801070c9, IOC_PR_RELEASE = 0x801070ca,
                        IOC_PR_PREEMPT = 0x801870cb, IOC_PR_PREEMPT_ABORT = 0x801870cc, IOC_PR_CLEAR = 0x801070cd,
                        IOC_PR_READ_KEYS = 0xc01070ce, IOC_PR_READ_RESERVATION = 0x401070cf;
// Block-layer reservation types.
constexpr uint32_t kWriteExclusive = 1, kExclusiveAccess = 2;
constexpr int kConflict = 0x18;

int reg(int fd, uint64_t old_key, uint64_t new_key, uint32_t flags = 0) {
    pr_registration r = {old_key, new_key, flags, 0};
    return ioctl(fd, IOC_PR_REGISTER, &r);
}
int reservation(int fd, unsigned long cmd, uint64_t key, uint32_t type, uint32_t flags = 0) {
    pr_reservation r = {key, type, flags};
    return ioctl(fd, cmd, &r);
}
int preempt(int fd, uint64_t old_key, uint64_t new_key, uint32_t type, bool abort = false) {
    pr_preempt r = {old_key, new_key, type, 0};
    return ioctl(fd, abort ? IOC_PR_PREEMPT_ABORT : IOC_PR_PREEMPT, &r);
}
// The registered keys in the array's order; -1 when the call fails.
int read_keys(int fd, uint64_t* keys, uint32_t room, uint32_t* generation = nullptr) {
    pr_read_keys r = {0, room, (uint64_t)(uintptr_t)keys};
    if (ioctl(fd, IOC_PR_READ_KEYS, &r) != 0) return -1;
    if (generation) *generation = r.generation;
    return (int)r.num_keys;
}

alignas(4096) uint8_t block[4096];

}  // namespace

UTEST(usbdiskpr_reservations, report_luns_found_both_logical_units) {
    REQUIRE(utest_wait_for_path("/dev/sda") && utest_wait_for_path("/dev/sdb"));
    struct stat st;
    CHECK(stat("/sys/bus/scsi/devices/0:0:0:1", &st) == 0);
    CHECK(stat("/sys/bus/scsi/devices/0:0:0:2", &st) != 0);
}

UTEST(usbdiskpr_reservations, another_initiators_reservation_and_preemption) {
    REQUIRE(utest_wait_for_path("/dev/sda"));
    int fd = open("/dev/sda", O_RDWR | O_DIRECT);
    REQUIRE(fd >= 0);
    uint64_t keys[4] = {};
    uint32_t gen0 = 0, gen = 0;
    CHECK(read_keys(fd, keys, 4, &gen0) == 2 && keys[0] == 0x1234 && keys[1] == 0xabcd);
    pr_held held = {};
    CHECK(ioctl(fd, IOC_PR_READ_RESERVATION, &held) == 0 && held.key == 0x1234 && held.type == kWriteExclusive);
    // Reads pass under a write-exclusive reservation; writes meet the conflict.
    CHECK(pread(fd, block, 4096, 0) == 4096);
    CHECK_ERR(pwrite(fd, block, 4096, 0), EBADE);
    CHECK(utest_log_contains("reservation conflict"));
    // Registering, then reserving over the holder: the device's own status.
    CHECK(reg(fd, 0, 0x5678) == 0);
    CHECK(read_keys(fd, keys, 4, &gen) == 3 && keys[2] == 0x5678 && gen == gen0 + 1);
    CHECK(reservation(fd, IOC_PR_RESERVE, 0x5678, kWriteExclusive) == kConflict);
    CHECK(reservation(fd, IOC_PR_RESERVE, 0x9999, kWriteExclusive) == kConflict);
    // Preempting the holder takes its reservation with our type and key.
    CHECK(preempt(fd, 0x5678, 0x1234, kExclusiveAccess) == 0);
    CHECK(read_keys(fd, keys, 4) == 2 && keys[0] == 0xabcd && keys[1] == 0x5678);
    memset(&held, 0, sizeof held);
    CHECK(ioctl(fd, IOC_PR_READ_RESERVATION, &held) == 0 && held.key == 0x5678 && held.type == kExclusiveAccess);
    CHECK(held.generation > gen);
    CHECK(pwrite(fd, block, 4096, 0) == 4096);
    // A release of the wrong type is an invalid release: -22 and the sense printed.
    CHECK_ERR(reservation(fd, IOC_PR_RELEASE, 0x5678, kWriteExclusive), EINVAL);
    CHECK(utest_log_contains("PR command failed: "));
    CHECK(reservation(fd, IOC_PR_RELEASE, 0x5678, kExclusiveAccess) == 0);
    memset(&held, 0xff, sizeof held);
    held.key = 0;
    held.type = 0;
    CHECK(ioctl(fd, IOC_PR_READ_RESERVATION, &held) == 0 && held.key == 0 && held.type == 0);
    // Preempt and abort of a registrant that holds nothing removes its key.
    CHECK(preempt(fd, 0x5678, 0xabcd, kWriteExclusive, true) == 0);
    CHECK(read_keys(fd, keys, 4) == 1 && keys[0] == 0x5678);
    // Registering with "ignore the existing key", then clearing everything.
    CHECK(reg(fd, 0x1111, 0x7777, 1) == 0);
    CHECK(read_keys(fd, keys, 4) == 1 && keys[0] == 0x7777);
    pr_clear c = {0x7777, 0, 0};
    CHECK(ioctl(fd, IOC_PR_CLEAR, &c) == 0);
    CHECK(read_keys(fd, keys, 4) == 0);
    CHECK(reservation(fd, IOC_PR_RELEASE, 0x7777, kWriteExclusive) == kConflict);  // no longer registered
    close(fd);
}

UTEST(usbdiskpr_reservations, refused_requests) {
    REQUIRE(utest_wait_for_path("/dev/sda1"));
    int fd = open("/dev/sda", O_RDONLY);
    REQUIRE(fd >= 0);
    uint64_t keys[2] = {};
    CHECK_ERR(reg(fd, 0, 0x42, 2), EOPNOTSUPP);
    CHECK_ERR(reservation(fd, IOC_PR_RESERVE, 0x42, kWriteExclusive, 2), EOPNOTSUPP);
    CHECK_ERR(reservation(fd, IOC_PR_RELEASE, 0x42, kWriteExclusive, 1), EOPNOTSUPP);
    pr_read_keys big = {0, 65537, (uint64_t)(uintptr_t)keys};
    CHECK_ERR(ioctl(fd, IOC_PR_READ_KEYS, &big), EINVAL);
    pr_read_keys too_big = {0, 8191, (uint64_t)(uintptr_t)keys};  // 8 + 8191 * 8 bytes exceed a command's list
    CHECK_ERR(ioctl(fd, IOC_PR_READ_KEYS, &too_big), EINVAL);
    CHECK_ERR(ioctl(fd, IOC_PR_READ_KEYS, (void*)16), EFAULT);
    // More keys than room: the count says so, only the room is filled.
    CHECK(reg(fd, 0, 0x42) == 0 && reg(fd, 0x42, 0x43) == 0);
    keys[0] = keys[1] = 0;
    CHECK(read_keys(fd, keys, 0) == 1 && keys[0] == 0);
    CHECK(read_keys(fd, keys, 1) == 1 && keys[0] == 0x43);
    CHECK(reg(fd, 0x43, 0) == 0);  // unregistered again
    CHECK(read_keys(fd, keys, 1) == 0);
    // A partition has no reservations.
    int part = open("/dev/sda1", O_RDONLY);
    REQUIRE(part >= 0);
    CHECK_ERR(reg(part, 0, 0x42), EPERM);
    CHECK_ERR(read_keys(part, keys, 2), EPERM);
    close(part);
    // Without root's capabilities a read-only open may read but not change them.
    pid_t child = fork();
    if (child == 0) {
        if (__sys_setuid(65534) != 0) _exit(10);
        if (reg(fd, 0, 0x42) != -1 || errno != EPERM) _exit(11);
        if (read_keys(fd, keys, 2) != 0) _exit(12);
        pr_held held = {};
        if (ioctl(fd, IOC_PR_READ_RESERVATION, &held) != 0) _exit(13);
        _exit(0);
    }
    int status = 0;
    REQUIRE(waitpid(child, &status, 0) == child);
    CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    close(fd);
}

namespace {

constexpr const char* kDiskDir = "/sys/class/scsi_disk/0:0:0:0/";

bool attr_is(const char* name, const char* want) {
    char path[96], buf[64] = {};
    snprintf(path, sizeof path, "%s%s", kDiskDir, name);
    long n = utest_read_file(path, buf, sizeof buf - 1);
    return n >= 0 && !strcmp(buf, want);
}
int attr_set(const char* name, const char* text) {
    char path[96];
    snprintf(path, sizeof path, "%s%s", kDiskDir, name);
    return utest_write_file(path, text);
}

}  // namespace

UTEST(usbdiskpr_reservations, disk_attributes) {
    REQUIRE(utest_wait_for_path("/dev/sda"));
    struct {
        const char* name;
        const char* want;
    } const shown[] = {
        {"manage_start_stop", "0\n"}, {"manage_shutdown", "0\n"}, {"manage_restart", "0\n"},
        {"thin_provisioning", "0\n"}, {"app_tag_own", "0\n"},     {"protection_mode", "none\n"},
        {"zoned_cap", "none\n"},      {"provisioning_mode", "full\n"}, {"zeroing_mode", "write\n"},
        {"max_write_same_blocks", "0\n"}, {"cache_type", "write through\n"},
    };
    for (const auto& a : shown) {
        if (!attr_is(a.name, a.want)) utest_fail(__FILE__, __LINE__, a.name, 0);
    }
    // The retry count takes -1 to 5 and refuses the rest with its message.
    static const char* const retries[] = {"-1", "0", "5"};
    for (const char* v : retries) CHECK(attr_set("max_retries", v) == 0);
    CHECK(attr_is("max_retries", "5\n"));
    CHECK(attr_set("max_retries", "6") < 0 && attr_set("max_retries", "-2") < 0);
    CHECK(utest_log_contains("max_retries must be between -1 and 5"));
    // The start/stop management bits; all three make manage_start_stop.
    CHECK(attr_set("manage_system_start_stop", "1") == 0 && attr_set("manage_runtime_start_stop", "y") == 0);
    CHECK(attr_is("manage_start_stop", "0\n"));
    CHECK(attr_set("manage_shutdown", "1") == 0 && attr_is("manage_start_stop", "1\n"));
    CHECK(attr_set("manage_restart", "maybe") < 0);
    // A temporary cache type needs no command and stays across a rescan; a
    // lasting one needs MODE SELECT, which this disk refuses.
    CHECK(attr_set("cache_type", "temporary write back") == 0 && attr_is("cache_type", "write back\n"));
    CHECK(utest_write_file("/sys/bus/scsi/devices/0:0:0:0/rescan", "1") == 0);
    CHECK(attr_is("cache_type", "write back\n"));
    CHECK(attr_set("cache_type", "write through") < 0 && attr_is("cache_type", "write back\n"));
    CHECK(attr_set("cache_type", "fast") < 0);
    // Provisioning and zeroing modes by name.
    CHECK(attr_set("provisioning_mode", "unmap") == 0 && attr_is("provisioning_mode", "unmap\n"));
    CHECK(attr_set("provisioning_mode", "trim") < 0);
    CHECK(attr_set("provisioning_mode", "full") == 0);
    CHECK(attr_set("zeroing_mode", "writesame") == 0 && attr_is("zeroing_mode", "writesame\n"));
    CHECK(attr_set("max_write_same_blocks", "0") == 0 && attr_is("zeroing_mode", "write\n"));
    CHECK(attr_set("protection_type", "7") == 0 && attr_is("protection_type", "0\n"));  // above 3: ignored
}

UTEST(usbdiskpr_reservations, device_identity_and_event_files) {
    REQUIRE(utest_wait_for_path("/dev/sdb"));
    char buf[128] = {};
    CHECK(utest_read_file("/sys/bus/scsi/devices/0:0:0:0/wwid", buf, sizeof buf) > 0 &&
          !strcmp(buf, "naa.50012094f5700000\n"));
    CHECK(utest_read_file("/sys/bus/scsi/devices/0:0:0:1/wwid", buf, sizeof buf) > 0 &&
          !strcmp(buf, "naa.50012094f5700001\n"));
    // The cached pages and the INQUIRY data as the device sent them.
    unsigned char page[256] = {};
    int fd = open("/sys/bus/scsi/devices/0:0:0:0/vpd_pg80", O_RDONLY);
    CHECK(fd >= 0);
    long n = fd >= 0 ? read(fd, page, sizeof page) : -1;
    CHECK(n > 4 && page[1] == 0x80 && n == 4 + page[3]);
    if (fd >= 0) close(fd);
    fd = open("/sys/bus/scsi/devices/0:0:0:0/inquiry", O_RDONLY);
    n = fd >= 0 ? read(fd, page, sizeof page) : -1;
    CHECK(n == 36 && !memcmp(page, "\x00\x00\x06\x02\x1f", 5) && !memcmp(page + 8, "Orvex   ", 8));
    if (fd >= 0) close(fd);
    struct stat st;
    CHECK(stat("/sys/bus/scsi/devices/0:0:0:0/vpd_pg89", &st) != 0);  // a page the device does not list
    struct {
        const char* file;
        const char* want;
    } const shown[] = {
        {"iocounterbits", "32\n"}, {"queue_type", "none\n"}, {"cdl_supported", "0\n"},
        {"cdl_enable", "0\n"},     {"evt_media_change", "0\n"},
        {"device_busy", "0\n"},    {"modalias", "scsi:t-0x00\n"}, {"blacklist", "SKIP_IO_HINTS\n"},
    };
    for (const auto& a : shown) {
        char path[96];
        snprintf(path, sizeof path, "/sys/bus/scsi/devices/0:0:0:0/%s", a.file);
        if (utest_read_file(path, buf, sizeof buf) < 0 || strcmp(buf, a.want)) utest_fail(__FILE__, __LINE__, a.file, 0);
    }
    CHECK(utest_write_file("/sys/bus/scsi/devices/0:0:0:0/evt_media_change", "1") == 0);
    CHECK(utest_read_file("/sys/bus/scsi/devices/0:0:0:0/evt_media_change", buf, sizeof buf) > 0 && !strcmp(buf, "1\n"));
    CHECK(utest_write_file("/sys/bus/scsi/devices/0:0:0:0/evt_media_change", "2") < 0);
    CHECK(utest_write_file("/sys/bus/scsi/devices/0:0:0:0/cdl_enable", "1") < 0);
    // "uas" cannot change a queue depth: no ramp-up period to set. The
    // host, not the device, says it uses the multi-queue block layer.
    CHECK(stat("/sys/bus/scsi/devices/0:0:0:0/queue_ramp_up_period", &st) != 0);
    CHECK(utest_read_file("/sys/class/scsi_host/host0/use_blk_mq", buf, sizeof buf) > 0 && !strcmp(buf, "1\n"));
    // The BIOS geometry of the disk without a partition table: 4 MiB.
    struct {
        unsigned char heads, sectors;
        unsigned short cylinders;
        unsigned long start;
    } geo = {};
    fd = open("/dev/sdb", O_RDONLY);
    CHECK(fd >= 0 && ioctl(fd, 0x0301, &geo) == 0);
    CHECK(geo.heads == 1 && geo.sectors == 8 && geo.cylinders == 1024 && geo.start == 0);
    if (fd >= 0) close(fd);
}
