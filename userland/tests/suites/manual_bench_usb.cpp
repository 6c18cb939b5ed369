// The USB workloads of benchmarks/boot/usb_bench.py, one case a boot: each
// runs without a pause from before kFrom until kUntil (virtual time, read
// from the time base: 60.75 MHz from power-on) and prints what it did
// between kFrom and kTo; the host counts the guest instructions of that
// window from runs cut at kFrom and at kTo.
//   key_report_to_wakeup  the model's keyboard (EHCI port 3, on OHCI): a read
//                         blocked on its event device per scripted report
//   usbfs_bulk_sync/async the loopback test device (EHCI port 1) through
//                         /dev/bus/usb: 16 KiB out and back, synchronous
//                         requests or four asynchronous URBs each way
//   disk_read/disk_write  sequential 1 MiB O_DIRECT requests on /dev/sda
//   idle                  nothing (the system's own instructions)
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "usbfs_util.h"
#include "utest.h"

namespace {

constexpr unsigned long long kTicksPerMs = 60750;
constexpr unsigned long long kFrom = 5000 * kTicksPerMs, kTo = 9000 * kTicksPerMs, kUntil = 9500 * kTicksPerMs;
// The bench's key script: a report every 20 ms from 3 s on (a press, then its release).
constexpr unsigned long long kScriptStart = 3000 * kTicksPerMs, kScriptStep = 20 * kTicksPerMs;

unsigned long long tb() {
    unsigned hi, lo, hi2;
    do {
        __asm__ __volatile__("mftbu %0; mftb %1; mftbu %2" : "=r"(hi), "=r"(lo), "=r"(hi2));
    } while (hi != hi2);
    return (unsigned long long)hi << 32 | lo;
}

// Units of work done between kFrom and kTo (the workload never pauses),
// and the times the first and the last of them were done.
struct window {
    unsigned long long units = 0, first = 0, last = 0, first_units = 0;
    void note(unsigned long long at, unsigned long long n) {
        if (at < kFrom || at >= kTo) return;
        if (!first) first = at, first_units = n;
        last = at;
        units += n;
    }
    // From the completions' times: a slow device completes few.
    unsigned long long per_second() const {
        return last > first ? (units - first_units) * 1000 * kTicksPerMs / (last - first) : 0;
    }
};

void report_throughput(const char* what, const window& w) {
    // The window's worth at that rate, for the host's instructions per unit.
    unsigned long long in_window = w.per_second() * (kTo - kFrom) / (1000 * kTicksPerMs);
    printf("# bench %s: %llu KiB/s of guest time (%llu KiB in the window)\n", what, w.per_second() / 1024,
           in_window / 1024);
}

int open_loopback() {
    char path[32];
    for (int i = 0; i < 200; i++) {
        if (device_path("1-1", path)) break;
        usleep(20000);
    }
    int fd = open(path, O_RDWR);
    unsigned intf = 0;
    if (fd >= 0 && ioctl(fd, kClaim, &intf)) {
        close(fd);
        return -1;
    }
    if (fd >= 0) drain(fd);
    return fd;
}

int open_disk(int flags) {
    for (int i = 0; i < 200; i++) {
        if (utest_log_contains("Attached SCSI disk")) break;
        usleep(20000);
    }
    return open("/dev/sda", flags | O_DIRECT);
}

// Sequential 1 MiB requests from 16 MiB to 48 MiB of the disk, over and over.
void disk_sequential(bool write) {
    int fd = open_disk(write ? O_WRONLY : O_RDONLY);
    REQUIRE(fd >= 0);
    alignas(4096) static unsigned char buf[1 << 20];
    memset(buf, 0x5a, sizeof buf);
    window w;
    for (off_t at = 16 << 20; tb() < kUntil; at = at >= (48 << 20) ? 16 << 20 : at + (1 << 20)) {
        long done = write ? pwrite(fd, buf, sizeof buf, at) : pread(fd, buf, sizeof buf, at);
        REQUIRE(done == (long)sizeof buf);
        w.note(tb(), sizeof buf);
    }
    report_throughput(write ? "disk sequential 1 MiB writes" : "disk sequential 1 MiB reads", w);
    close(fd);
}

struct input_event_rec {
    unsigned sec, usec;
    unsigned short type, code;
    int value;
};

int open_keyboard() {
    for (int t = 0; t < 200; t++) {
        for (int i = 0; i < 16; i++) {
            char path[32], name[64] = {};
            snprintf(path, sizeof path, "/dev/input/event%d", i);
            int fd = open(path, O_RDONLY);
            if (fd < 0) continue;
            if (ioctl(fd, 0x40404506, name) > 0 && !strcmp(name, "Orvex Boot keyboard")) return fd;
            close(fd);
        }
        usleep(20000);
    }
    return -1;
}

}  // namespace

// Each scripted report wakes the reader: from the script's time (the
// report waits in the device for the next poll) and from the input
// event's own time stamp to the return of read(2).
UTEST(manual_bench_usb, key_report_to_wakeup) {
    alarm(60);  // past the case limit of the suites: it runs to kUntil
    int fd = open_keyboard();
    REQUIRE(fd >= 0);
    window w;
    unsigned long long from_report = 0, worst = 0, from_stamp_us = 0;
    input_event_rec ev[8];
    while (tb() < kUntil) {
        long n = read(fd, ev, sizeof ev);
        unsigned long long now = tb();
        timespec ts;
        clock_gettime(CLOCK_REALTIME, &ts);
        REQUIRE(n > 0);
        bool syn = false;
        for (long i = 0; i < n / (long)sizeof *ev; i++) syn |= ev[i].type == 0;
        if (!syn || now < kFrom || now >= kTo) continue;
        const input_event_rec& last = ev[n / sizeof *ev - 1];
        unsigned long long script = kScriptStart + (now - kScriptStart) / kScriptStep * kScriptStep;
        from_report += now - script;
        if (now - script > worst) worst = now - script;
        from_stamp_us += (unsigned long long)(ts.tv_sec - last.sec) * 1000000 + ts.tv_nsec / 1000 - last.usec;
        w.note(now, 1);
    }
    REQUIRE(w.units > 0);
    printf("# bench key report to wake-up: %llu reports in the window, %llu us from the report (at most %llu), "
           "%llu us from the event's time stamp\n",
           w.units, from_report / w.units * 1000 / kTicksPerMs, worst * 1000 / kTicksPerMs, from_stamp_us / w.units);
    close(fd);
}

UTEST(manual_bench_usb, usbfs_bulk_sync) {
    alarm(60);
    int fd = open_loopback();
    REQUIRE(fd >= 0);
    static unsigned char buf[16384];
    window w;
    while (tb() < kUntil) {
        REQUIRE(bulk(fd, 0x02, buf, sizeof buf) == (int)sizeof buf);
        REQUIRE(bulk(fd, 0x81, buf, sizeof buf) == (int)sizeof buf);
        w.note(tb(), sizeof buf);
    }
    report_throughput("usbfs bulk loopback, synchronous 16 KiB requests, each way", w);
    close(fd);
}

UTEST(manual_bench_usb, usbfs_bulk_async) {
    alarm(60);
    int fd = open_loopback();
    REQUIRE(fd >= 0);
    constexpr int kEach = 4;
    static unsigned char bufs[2 * kEach][16384];
    urb_rec urbs[2 * kEach];
    for (int i = 0; i < 2 * kEach; i++) {
        fill_urb(&urbs[i], kTypeBulk, i < kEach ? 0x02 : 0x81, bufs[i], sizeof bufs[i]);
        REQUIRE(ioctl(fd, kSubmit, &urbs[i]) == 0);
    }
    window w;
    for (unsigned long long now = 0; (now = tb()) < kUntil;) {
        urb_rec* done = reap(fd);
        REQUIRE(done && done->status == 0);
        if (done->endpoint == 0x81) w.note(now, (unsigned)done->actual_length);
        REQUIRE(ioctl(fd, kSubmit, done) == 0);
    }
    report_throughput("usbfs bulk loopback, four asynchronous 16 KiB URBs each way", w);
    close(fd);
}

UTEST(manual_bench_usb, disk_read) {
    alarm(60);
    disk_sequential(false);
}

UTEST(manual_bench_usb, disk_write) {
    alarm(60);
    disk_sequential(true);
}

UTEST(manual_bench_usb, idle) {
    alarm(60);
    while (tb() < kUntil) usleep(100000);
}
