// Devices pulled out at the same instant, some of them in the middle of
// a transfer.  Run by the pull boots (tests/harness/CMakeLists.txt,
// user/usb_pull_together), at several timing seeds.  The model's plan:
//   1 s     sticks on EHCI ports 3 and 4, the two-configuration device on
//           port 2 (its storage side never answers: the SCSI scan's
//           INQUIRY stays in flight), a hub on port 1
//   6.5 s   ports 2, 3 and 4 pulled together
//   8 s     sticks on port 3 and on the hub's port 1
//   12.5 s  both pulled together
//   14 s    a stick on port 4, which stays
// Every stick is written with O_DIRECT until it is pulled; each pull must
// end its writer with an error, take its disk out of /sys/block and its
// usb-storage thread away, and the last stick must work; the harness
// judges that the machine powers off afterwards.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "utest.h"

namespace {

// Model times; the kernel's clock starts some 0.3 s after power-on.
constexpr long long kFirstPullMs = 6500, kSecondPlugMs = 8000, kSecondPullMs = 12500, kLastPlugMs = 14000;
constexpr long long kSettleMs = 4000;

alignas(4096) unsigned char buf[65536];

// The disks in /sys/block whose names begin with "sd", up to 8.
int disks(char names[][16], int cap) {
    int n = 0;
    DIR* d = opendir("/sys/block");
    if (!d) return -1;
    while (dirent* e = readdir(d))
        if (!strncmp(e->d_name, "sd", 2) && n < cap) snprintf(names[n++], 16, "%s", e->d_name);
    closedir(d);
    return n;
}

int disk_count() {
    char names[8][16];
    return disks(names, 8);
}

// Tasks whose name is comm.
int tasks_named(const char* comm) {
    int n = 0;
    DIR* d = opendir("/proc");
    if (!d) return -1;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        char path[64], buf[64];
        snprintf(path, sizeof(path), "/proc/%s/comm", e->d_name);
        if (utest_read_file(path, buf, sizeof(buf)) > 0 && !strncmp(buf, comm, strlen(comm)) &&
            buf[strlen(comm)] == '\n')
            n++;
    }
    closedir(d);
    return n;
}

bool wait_disks(int want, long long until_ms) {
    while (utest_now_ms() < until_ms) {
        if (disk_count() == want) return true;
        usleep(20000);
    }
    return disk_count() == want;
}

// A child writing the disk with O_DIRECT, round and round, until a write
// fails: its exit status is 0 when that write failed with EIO or ENODEV.
pid_t start_writer(const char* disk) {
    char path[32];
    snprintf(path, sizeof(path), "/dev/%s", disk);
    fflush(stdout);
    pid_t p = fork();
    if (p) return p;
    int fd = open(path, O_WRONLY | O_DIRECT);
    if (fd < 0) _exit(10);
    memset(buf, 0x5a, sizeof(buf));
    long long size = lseek(fd, 0, SEEK_END), off = 0;
    for (;;) {
        if (off + (long long)sizeof(buf) > size) off = 0;
        if (pwrite(fd, buf, sizeof(buf), off) != (long)sizeof(buf)) break;
        off += sizeof(buf);
    }
    int err = errno;
    printf("# %s: write failed with %d\n", path, err);
    fflush(stdout);
    _exit(err == EIO || err == ENODEV ? 0 : 12);
}

// Writes every stick until the pull at pull_ms; all writers must end with
// a write error, and no disk and no usb-storage thread may be left.
void pulled_while_written(int sticks, long long pull_ms) {
    char names[8][16];
    REQUIRE(disks(names, 8) == sticks);
    REQUIRE(utest_now_ms() < pull_ms - 1000);
    pid_t w[8];
    for (int i = 0; i < sticks; i++) w[i] = start_writer(names[i]);
    bool gone = wait_disks(0, pull_ms + kSettleMs);
    printf("# disks gone: %d at %lld ms\n", gone, utest_now_ms());
    CHECK(gone);
    for (int i = 0; i < sticks; i++) {
        int st = -1;
        pid_t got = 0;
        while ((got = waitpid(w[i], &st, WNOHANG)) == 0 && utest_now_ms() < pull_ms + kSettleMs + 1000)
            usleep(20000);
        if (got != w[i]) {
            printf("# the writer of %s never ended\n", names[i]);
            kill(w[i], SIGKILL);
        }
        CHECK(got == w[i] && WIFEXITED(st) && WEXITSTATUS(st) == 0);
    }
    CHECK(tasks_named("usb-storage") == 0);
}

}  // namespace

// Each case waits for the model's plan: longer than the runner's limit.
UTEST(usbpull_together, three_pulled_at_once_mid_write) {
    alarm(15);
    REQUIRE(wait_disks(2, kFirstPullMs - 2500));
    CHECK(tasks_named("usb-storage") == 3);
    pulled_while_written(2, kFirstPullMs);
    CHECK(utest_log_contains("usb 1-2: USB disconnect, device number"));
}

UTEST(usbpull_together, two_pulled_at_once_behind_a_hub_and_a_root_port) {
    alarm(15);
    REQUIRE(wait_disks(2, kSecondPlugMs + 3000));
    pulled_while_written(2, kSecondPullMs);
    CHECK(utest_log_contains("usb 1-1.1: USB disconnect, device number"));
}

UTEST(usbpull_together, a_later_stick_is_found_and_read) {
    alarm(10);
    REQUIRE(wait_disks(1, kLastPlugMs + 3000));
    char names[8][16], path[32];
    REQUIRE(disks(names, 8) == 1);
    snprintf(path, sizeof(path), "/dev/%s", names[0]);
    int fd = open(path, O_RDONLY | O_DIRECT);
    REQUIRE(fd >= 0);
    CHECK(read(fd, buf, sizeof(buf)) == (long)sizeof(buf));
    close(fd);
    CHECK(!utest_log_reports_a_fault());
}
