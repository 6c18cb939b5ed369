// USB devices driven from user mode through /dev/bus/usb/BBB/DDD.  The
// boot that runs this suite (tests/harness/CMakeLists.txt) plugs the
// model's loopback test device into EHCI ports 1 and 2: bulk OUT 0x02 loops
// back to bulk IN 0x81, bulk IN 0x83 always stalls, interrupt IN 0x84 gives
// 8-byte reports (a count, then "Orvx"), vendor request 0x40/0x01 empties
// the loopback queue.  The second device is removed by the last case.
// Port 3 has the model's isochronous device: in alternate setting 1 its
// isochronous OUT endpoint 0x02 loops packets back to IN endpoint 0x81
// (an IN packet with nothing queued is empty).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "signals.h"
#include "syscalls.h"
#include "usbfs_util.h"
#include "utest.h"

namespace {

struct iso_urb_rec {
    urb_rec urb;
    struct {
        unsigned length, actual_length, status;
    } packets[129];
};
struct conninfo_ex_rec {
    unsigned size, busnum, devnum, speed;
    unsigned char num_ports, ports[7];
};

char dev1[32], dev2[32], dev3[32];

int open_dev(const char* path = dev1, int flags = O_RDWR) { return open(path, flags); }

void hex_line(const char* tag, const unsigned char* b, int n) {
    printf("# %s ", tag);
    for (int i = 0; i < n; i++) printf("%02x", b[i]);
    printf("\n");
}

}  // namespace

UTEST_SETUP(find_devices) {
    for (int i = 0; i < 200; i++) {
        if (device_path("1-1", dev1) && device_path("1-2", dev2) && device_path("1-3", dev3)) break;
        usleep(50000);
    }
}

UTEST(usbfs_devices, read_gives_the_descriptors) {
    int fd = open_dev();
    REQUIRE(fd >= 0);
    unsigned char buf[256];
    long n = read(fd, buf, sizeof buf);
    REQUIRE(n == 18 + 46);
    // Device descriptor fields in the processor's (big-endian) order, the
    // configuration as the device sent it.
    CHECK(buf[2] == 0x02 && buf[3] == 0x00);
    CHECK(buf[8] == 0x12 && buf[9] == 0x09 && buf[10] == 0x4f && buf[11] == 0x56);
    CHECK(buf[12] == 0x01 && buf[13] == 0x23);
    CHECK(buf[18 + 2] == 46 && buf[18 + 3] == 0);
    hex_line("usbfs-read", buf, (int)n);
    // Reads at a position: the rest of the device descriptor, then a piece.
    CHECK(lseek(fd, 16, SEEK_SET) == 16);
    CHECK(read(fd, buf, 4) == 4 && buf[0] == 0x03 && buf[1] == 0x01 && buf[2] == 0x09 && buf[3] == 0x02);
    CHECK(read(fd, buf, sizeof buf) == 18 + 46 - 20);
    CHECK(read(fd, buf, sizeof buf) == 0);
    CHECK_ERR(lseek(fd, 0, SEEK_END), EINVAL);
    close(fd);
}

UTEST(usbfs_devices, control_transfers) {
    int fd = open_dev();
    REQUIRE(fd >= 0);
    unsigned char d[64] = {};
    CHECK(control(fd, 0x80, 6, 0x0100, 0, d, 18) == 18);
    hex_line("usbfs-control", d, 18);
    CHECK(control(fd, 0x80, 6, 0x0200, 0, d, 64) == 46);
    CHECK(control(fd, 0x40, 0x01, 0, 0, nullptr, 0) == 0);
    CHECK_ERR(control(fd, 0xc0, 0x02, 0, 0, d, 4), EPIPE);
    CHECK_ERR(control(fd, 0x80, 6, 0x0100, 0, d, 4097), EINVAL);
    // An interface recipient is claimed on the way.
    CHECK(control(fd, 0x81, 0, 0, 0, d, 2) == 2);
    char name[260] = {};
    CHECK(ioctl(fd, kGetDriver, name) == 0 && !strcmp(name + 4, "usbfs"));
    CHECK_ERR(control(fd, 0x81, 0, 0, 7, d, 2), ENOENT);
    // Tracing names the command and the setup packet.
    const char* snoop = "/sys/module/usbcore/parameters/usbfs_snoop";
    REQUIRE(utest_write_once(snoop, "1") > 0);
    CHECK(control(fd, 0x80, 6, 0x0300, 0, d, 4) == 4);
    CHECK(utest_write_once(snoop, "0") > 0);
    CHECK(utest_log_contains("usbdev_do_ioctl: CONTROL"));
    CHECK(utest_log_contains("control urb: bRequestType=80 bRequest=06 wValue=0300 wIndex=0000 wLength=0004"));
    CHECK(utest_log_contains("ep0 ctrl-in, actual_length 4, status 0"));
    close(fd);
}

UTEST(usbfs_devices, claim_and_release) {
    int fd = open_dev(), other = open_dev();
    REQUIRE(fd >= 0 && other >= 0);
    unsigned n = 0;
    CHECK(ioctl(fd, kClaim, &n) == 0);
    CHECK(ioctl(fd, kClaim, &n) == 0);
    CHECK_ERR(ioctl(other, kClaim, &n), EBUSY);
    n = 32;
    CHECK_ERR(ioctl(fd, kClaim, &n), EINVAL);
    n = 5;
    CHECK_ERR(ioctl(fd, kClaim, &n), ENOENT);
    CHECK_ERR(ioctl(fd, kRelease, &n), ENOENT);
    n = 0;
    // Another file holds the interface: set-configuration is refused.
    int one = 1;
    CHECK_ERR(ioctl(other, kSetConfig, &one), EBUSY);
    CHECK(ioctl(fd, kRelease, &n) == 0);
    CHECK_ERR(ioctl(fd, kRelease, &n), EINVAL);
    unsigned drv[65] = {0};
    CHECK_ERR(ioctl(fd, kGetDriver, drv), ENODATA);
    CHECK(ioctl(other, kClaim, &n) == 0);
    close(other);  // closing releases the claim
    CHECK(ioctl(fd, kClaim, &n) == 0);
    CHECK(ioctl(fd, kRelease, &n) == 0);
    CHECK(ioctl(fd, kSetConfig, &one) == 0);
    // Opened for reading only: no command.
    int ro = open_dev(dev1, O_RDONLY);
    CHECK(ro >= 0);
    CHECK_ERR(ioctl(ro, kClaim, &n), EPERM);
    close(ro);
    CHECK_ERR(ioctl(fd, 0x20005590, 0), ENOTTY);
    close(fd);
}

UTEST(usbfs_devices, bulk_and_interrupt_transfers) {
    int fd = open_dev();
    REQUIRE(fd >= 0);
    unsigned n = 0;
    REQUIRE(ioctl(fd, kClaim, &n) == 0);
    drain(fd);
    static unsigned char out[4096], in[4096];
    for (unsigned i = 0; i < sizeof out; i++) out[i] = (unsigned char)(i * 7 + 3);
    CHECK(bulk(fd, 0x02, out, 4096) == 4096);
    CHECK(bulk(fd, 0x81, in, 4096) == 4096);
    CHECK(!memcmp(in, out, 4096));
    // A zero-length packet loops back as an empty read.
    CHECK(bulk(fd, 0x02, out, 0) == 0);
    CHECK(bulk(fd, 0x81, in, 512) == 0);
    // A figure, not a check: synchronous 64 KiB loopback round trips.
    static unsigned char big[65536];
    long long t0 = utest_now_ms();
    unsigned rounds = 0;
    for (; rounds < 8; rounds++)
        if (bulk(fd, 0x02, big, sizeof big) != (int)sizeof big || bulk(fd, 0x81, big, sizeof big) != (int)sizeof big)
            break;
    long long took = utest_now_ms() - t0;
    CHECK(rounds == 8);
    printf("# usbfs bulk loopback: %u KiB out and back in %lld ms of guest time (%lld KiB/s each way)\n", rounds * 64,
           took, took ? rounds * 64 * 1000 / took : 0);
    // Nothing queued: the time-out.
    CHECK_ERR(bulk(fd, 0x81, in, 512, 50), ETIMEDOUT);
    CHECK_ERR(bulk(fd, 0x83, in, 512), EPIPE);
    CHECK(ioctl(fd, kClearHalt, (unsigned[]){0x83}) == 0);
    CHECK(ioctl(fd, kResetEp, (unsigned[]){0x81}) == 0);
    CHECK_ERR(bulk(fd, 0x85, in, 8), ENOENT);
    CHECK_ERR(bulk(fd, 0x01, in, 8), ENOENT);
    CHECK_ERR(bulk(fd, 0x102, in, 8), EINVAL);
    // The interrupt endpoint through the same command.
    CHECK(bulk(fd, 0x84, in, 8) == 8);
    CHECK(!memcmp(in + 4, "Orvx", 4));
    CHECK(ioctl(fd, kSetIntf, (unsigned[]){0, 0}) == 0);
    close(fd);
}

UTEST(usbfs_devices, device_information) {
    int fd = open_dev();
    REQUIRE(fd >= 0);
    unsigned caps = 0;
    CHECK(ioctl(fd, kCaps, &caps) == 0);
    CHECK(caps == 0xf7);
    struct {
        unsigned devnum;
        unsigned char slow, pad[3];
    } ci = {};
    CHECK(ioctl(fd, kConnectInfo, &ci) == 0);
    char num[16];
    CHECK(utest_read_file("/sys/bus/usb/devices/1-1/devnum", num, sizeof num) > 0 && (unsigned)atoi(num) == ci.devnum);
    CHECK(ci.slow == 0);
    conninfo_ex_rec ex;
    memset(&ex, 0xee, sizeof ex);
    CHECK(ioctl(fd, kConnInfoEx24, &ex) == 0);
    CHECK(ex.size == 24 && ex.busnum == 1 && ex.devnum == ci.devnum && ex.speed == 3);
    CHECK(ex.num_ports == 1 && ex.ports[0] == 1);
    CHECK_ERR(ioctl(fd, kConnInfoEx2, &ex), EINVAL);
    CHECK(ioctl(fd, kSpeed, 0) == 3);
    // Driver ioctls: nothing is bound to the interface.
    struct {
        int ifno, code;
        void* data;
    } io = {0, 0x20005516, nullptr};
    CHECK_ERR(ioctl(fd, kIoctl, &io), ENODATA);
    io.code = 0x20005517;
    CHECK(ioctl(fd, kIoctl, &io) == 0);
    io.code = 0x40045501;
    unsigned word = 0;
    io.data = &word;
    CHECK_ERR(ioctl(fd, kIoctl, &io), ENOTTY);
    io.ifno = 3;
    CHECK_ERR(ioctl(fd, kIoctl, &io), EINVAL);
    close(fd);
}

UTEST(usbfs_devices, reset_and_dropped_privileges) {
    int fd = open_dev(), holder = open_dev();
    REQUIRE(fd >= 0 && holder >= 0);
    unsigned n = 0;
    REQUIRE(ioctl(holder, kClaim, &n) == 0);
    unsigned mask = 0;
    CHECK(ioctl(fd, kDropPrivs, &mask) == 0);
    CHECK_ERR(ioctl(fd, kReset, 0), EACCES);
    CHECK_ERR(ioctl(fd, kClaim, &n), EACCES);
    close(fd);
    // A file that holds the interface itself may reset the device.
    CHECK(ioctl(holder, kReset, 0) == 0);
    static unsigned char out[512], in[512];
    memset(out, 0x5a, sizeof out);
    drain(holder);
    CHECK(bulk(holder, 0x02, out, 512) == 512);
    CHECK(bulk(holder, 0x81, in, 512) == 512 && !memcmp(in, out, 512));
    close(holder);
}

UTEST(usbfs_devices, memory_limit) {
    int fd = open_dev();
    REQUIRE(fd >= 0);
    const char* param = "/sys/module/usbcore/parameters/usbfs_memory_mb";
    REQUIRE(utest_write_once(param, "1") > 0);
    unsigned char* big = (unsigned char*)malloc(2 << 20);
    REQUIRE(big);
    CHECK_ERR(bulk(fd, 0x02, big, 2 << 20), ENOMEM);
    urb_rec u;
    fill_urb(&u, kTypeBulk, 0x02, big, 2 << 20);
    CHECK_ERR(ioctl(fd, kSubmit, &u), ENOMEM);
    // Under the limit it passes.
    drain(fd);
    CHECK(bulk(fd, 0x02, big, 256 << 10) == 256 << 10);
    drain(fd);
    CHECK(utest_write_once(param, "16") > 0);
    free(big);
    close(fd);
}

UTEST(usbfs_devices, asynchronous_requests) {
    int fd = open_dev();
    REQUIRE(fd >= 0);
    drain(fd);
    static unsigned char out[3][1024], in[3][1024];
    urb_rec uo[3], ui[3];
    for (int i = 0; i < 3; i++) {
        memset(out[i], 'a' + i, sizeof out[i]);
        fill_urb(&uo[i], kTypeBulk, 0x02, out[i], 1024);
        fill_urb(&ui[i], kTypeBulk, 0x81, in[i], 1024);
        CHECK(ioctl(fd, kSubmit, &uo[i]) == 0);
    }
    for (int i = 0; i < 3; i++) CHECK(ioctl(fd, kSubmit, &ui[i]) == 0);
    int reaped = 0;
    for (int i = 0; i < 6; i++) {
        urb_rec* r = reap(fd);
        CHECK(r && r->status == 0 && r->actual_length == 1024);
        reaped += r != nullptr;
    }
    CHECK(reaped == 6);
    for (int i = 0; i < 3; i++) CHECK(!memcmp(in[i], out[i], 1024));
    urb_rec* none = nullptr;
    CHECK_ERR(ioctl(fd, kReapNoDelay, &none), EAGAIN);
    // A discarded request is reaped with the cancellation status.
    fill_urb(&ui[0], kTypeBulk, 0x81, in[0], 512);
    CHECK(ioctl(fd, kSubmit, &ui[0]) == 0);
    CHECK(ioctl(fd, kDiscard, &ui[0]) == 0);
    CHECK_ERR(ioctl(fd, kDiscard, &ui[1]), EINVAL);
    urb_rec* r = reap(fd);
    CHECK(r == &ui[0] && r->status == -ENOENT);
    // wLength 0 with an IN request type goes out as a no-data request: its
    // status stage is an IN packet, which the device wants (an OUT one
    // would be stalled).
    static unsigned char setup[8] = {0x80, 0x00, 0, 0, 0, 0, 0, 0};
    fill_urb(&uo[0], kTypeControl, 0x80, setup, 8);
    CHECK(ioctl(fd, kSubmit, &uo[0]) == 0);
    r = reap(fd);
    CHECK(r == &uo[0] && r->status == 0 && r->actual_length == 0);
    // An interrupt request through the bulk type.
    fill_urb(&ui[2], kTypeBulk, 0x84, in[2], 8);
    CHECK(ioctl(fd, kSubmit, &ui[2]) == 0);
    r = reap(fd);
    CHECK(r == &ui[2] && r->actual_length == 8 && !memcmp(in[2] + 4, "Orvx", 4));
    close(fd);
}

UTEST(usbfs_devices, submissions_refused) {
    int fd = open_dev();
    REQUIRE(fd >= 0);
    static unsigned char buf[64];
    static iso_urb_rec iso;
    struct {
        const char* what;
        int type;
        unsigned ep, flags;
        void* buf;
        int len, packets, err;
    } cases[] = {
        {"unknown flag", kTypeBulk, 0x02, 0x100, buf, 8, 0, EINVAL},
        {"length without buffer", kTypeBulk, 0x02, 0, nullptr, 8, 0, EINVAL},
        {"huge length", kTypeBulk, 0x02, 0, buf, 2146483647, 0, EINVAL},
        {"unknown type", 7, 0x02, 0, buf, 8, 0, EINVAL},
        {"no such endpoint", kTypeBulk, 0x05, 0, buf, 8, 0, ENOENT},
        {"endpoint 0 of no interface", kTypeBulk, 0x00, 0, buf, 8, 0, ENOENT},
        {"short setup", kTypeControl, 0x00, 0, buf, 7, 0, EINVAL},
        {"interrupt type on bulk", 1, 0x81, 0, buf, 8, 0, EINVAL},
        {"129 packets", kTypeIso, 0x81, 0, buf, 8, 129, EINVAL},
        {"no packets", kTypeIso, 0x81, 0, buf, 8, 0, EINVAL},
        {"isochronous on bulk", kTypeIso, 0x81, 0, buf, 8, 1, EINVAL},
        {"buffer outside", kTypeBulk, 0x02, 0, (void*)0xfffff000, 8192, 0, EFAULT},
    };
    for (auto& c : cases) {
        fill_urb(&iso.urb, c.type, c.ep, c.buf, c.len, c.flags);
        iso.urb.number_of_packets = c.packets;
        for (int i = 0; i < c.packets; i++) iso.packets[i].length = 8;
        errno = 0;
        int r = ioctl(fd, kSubmit, &iso.urb);
        if (!(r == -1 && errno == c.err)) printf("# %s: %d errno %d\n", c.what, r, errno);
        CHECK(r == -1 && errno == c.err);
    }
    // A control setup asking for more than the buffer holds.
    static unsigned char setup[16] = {0x80, 6, 0, 1, 0, 0, 18, 0};
    fill_urb(&iso.urb, kTypeControl, 0x80, setup, 16);
    CHECK_ERR(ioctl(fd, kSubmit, &iso.urb), EINVAL);
    close(fd);
}

UTEST(usbfs_devices, isochronous_requests) {
    int fd = open_dev(dev3);
    REQUIRE(fd >= 0);
    unsigned n = 0;
    REQUIRE(ioctl(fd, kClaim, &n) == 0);
    REQUIRE(ioctl(fd, kSetIntf, (unsigned[]){0, 1}) == 0);
    static iso_urb_rec o, i, big;
    static unsigned char out[1024], in[2048];
    // A packet above 98304 bytes is refused.
    fill_urb(&big.urb, kTypeIso, 0x81, in, 98305);
    big.urb.number_of_packets = 1;
    big.packets[0].length = 98305;
    CHECK_ERR(ioctl(fd, kSubmit, &big.urb), EINVAL);
    // Four OUT packets, one empty, looped back by four 512-byte IN packets.
    static const unsigned lens[4] = {100, 0, 512, 37};
    for (unsigned k = 0; k < sizeof out; k++) out[k] = (unsigned char)(k * 5 + 1);
    fill_urb(&o.urb, kTypeIso, 0x02, out, 649, 0x02);
    o.urb.number_of_packets = 4;
    for (int k = 0; k < 4; k++) o.packets[k].length = lens[k];
    REQUIRE(ioctl(fd, kSubmit, &o.urb) == 0);
    urb_rec* r = reap(fd);
    CHECK(r == &o.urb && o.urb.status == 0 && o.urb.actual_length == 649 && o.urb.error_count == 0);
    for (int k = 0; k < 4; k++) CHECK(o.packets[k].actual_length == lens[k] && o.packets[k].status == 0);
    memset(in, 0xee, sizeof in);
    fill_urb(&i.urb, kTypeIso, 0x81, in, 2048, 0x02);
    i.urb.number_of_packets = 4;
    for (int k = 0; k < 4; k++) i.packets[k].length = 512;
    REQUIRE(ioctl(fd, kSubmit, &i.urb) == 0);
    r = reap(fd);
    CHECK(r == &i.urb && i.urb.status == 0 && i.urb.actual_length == 649);
    // The whole buffer comes back: each packet's data, zeros after it.
    unsigned from = 0;
    for (int k = 0; k < 4; k++) {
        CHECK(i.packets[k].actual_length == lens[k] && i.packets[k].status == 0);
        CHECK(!memcmp(in + 512 * k, out + from, lens[k]));
        bool zero = true;
        for (unsigned b = lens[k]; b < 512; b++) zero &= in[512 * k + b] == 0;
        CHECK(zero);
        from += lens[k];
    }
    CHECK(ioctl(fd, kSetIntf, (unsigned[]){0, 0}) == 0);
    close(fd);
}

UTEST(usbfs_devices, bulk_continuation_after_a_failure) {
    int fd = open_dev();
    REQUIRE(fd >= 0);
    drain(fd);
    static unsigned char b[4][1024], out[100];
    urb_rec u[4], o;
    // A short packet ends the first request with an error; its
    // continuation is unlinked.
    fill_urb(&u[0], kTypeBulk, 0x81, b[0], 1024, 0x01);
    fill_urb(&u[1], kTypeBulk, 0x81, b[1], 1024, 0x04);
    REQUIRE(ioctl(fd, kSubmit, &u[0]) == 0);
    REQUIRE(ioctl(fd, kSubmit, &u[1]) == 0);
    fill_urb(&o, kTypeBulk, 0x02, out, sizeof out);
    REQUIRE(ioctl(fd, kSubmit, &o) == 0);
    urb_rec* got[3] = {reap(fd), reap(fd), reap(fd)};
    for (urb_rec* r : got) CHECK(r == &u[0] || r == &u[1] || r == &o);
    CHECK(u[0].status == -EREMOTEIO && u[0].actual_length == 100);
    CHECK(u[1].status == -ECONNRESET && u[1].actual_length == 0);
    // The endpoint stays stopped for continuations...
    fill_urb(&u[2], kTypeBulk, 0x81, b[2], 1024, 0x04);
    CHECK_ERR(ioctl(fd, kSubmit, &u[2]), EREMOTEIO);
    // ...and a request without the flag starts it again.
    fill_urb(&u[3], kTypeBulk, 0x81, b[3], 1024);
    CHECK(ioctl(fd, kSubmit, &u[3]) == 0);
    CHECK(ioctl(fd, kSubmit, &o) == 0);
    urb_rec* r1 = reap(fd);
    urb_rec* r2 = reap(fd);
    CHECK((r1 == &u[3] && r2 == &o) || (r1 == &o && r2 == &u[3]));
    CHECK(u[3].status == 0 && u[3].actual_length == 100);
    close(fd);
}

UTEST(usbfs_devices, completion_signal) {
    utest_block_signal(SIGUSR1);
    int fd = open_dev();
    REQUIRE(fd >= 0);
    drain(fd);
    static unsigned char b[64];
    urb_rec u;
    fill_urb(&u, kTypeBulk, 0x83, b, 64);
    u.signr = SIGUSR1;
    REQUIRE(ioctl(fd, kSubmit, &u) == 0);
    unsigned info[32] = {};
    CHECK(utest_wait_signal(SIGUSR1, info, 2000) == SIGUSR1);
    CHECK((int)info[1] == -EPIPE);
    CHECK((int)info[2] == -4);
    CHECK(info[3] == (unsigned)(unsigned long)&u);
    CHECK(reap(fd) == &u);
    CHECK(ioctl(fd, kClearHalt, (unsigned[]){0x83}) == 0);
    // Poll: a completed request makes the file writable.
    fill_urb(&u, kTypeBulk, 0x02, b, 64);
    u.signr = 0;
    REQUIRE(ioctl(fd, kSubmit, &u) == 0);
    pollfd p = {fd, POLLOUT, 0};
    CHECK(poll(&p, 1, 2000) == 1 && (p.revents & POLLOUT));
    CHECK(reap(fd) == &u);
    drain(fd);
    close(fd);
}

UTEST(usbfs_devices, mapped_transfer_memory) {
    int fd = open_dev();
    REQUIRE(fd >= 0);
    drain(fd);
    long a = __sys_mmap(nullptr, 8192, 3, 1, fd, 0);
    REQUIRE(a > 0 || a < -4096);
    unsigned char* m = (unsigned char*)a;
    CHECK(m[0] == 0 && m[8191] == 0);
    for (int i = 0; i < 1024; i++) m[i] = (unsigned char)(i ^ 0x3c);
    urb_rec uo, ui;
    fill_urb(&uo, kTypeBulk, 0x02, m, 1024);
    fill_urb(&ui, kTypeBulk, 0x81, m + 4096, 1024);
    CHECK(ioctl(fd, kSubmit, &uo) == 0);
    CHECK(ioctl(fd, kSubmit, &ui) == 0);
    CHECK(reap(fd) == &uo);
    CHECK(reap(fd) == &ui && ui.actual_length == 1024);
    CHECK(!memcmp(m, m + 4096, 1024));
    // A buffer that starts inside the mapping must end inside it.
    fill_urb(&uo, kTypeBulk, 0x02, m + 8000, 512);
    CHECK_ERR(ioctl(fd, kSubmit, &uo), EINVAL);
    CHECK(__sys_munmap(m, 8192) == 0);
    int ro = open_dev(dev1, O_RDONLY);
    CHECK(__sys_mmap(nullptr, 4096, 1, 1, ro, 0) == -EPERM);
    close(ro);
    close(fd);
}

// Last: the second device goes away under an open file.
UTEST(usbfs_devices, disconnect_signal_and_reaping_after) {
    utest_block_signal(SIGUSR2);
    int fd = open_dev(dev2);
    REQUIRE(fd >= 0);
    drain(fd);
    struct {
        unsigned signr;
        void* context;
    } ds = {SIGUSR2, (void*)0x1234abcd};
    REQUIRE(ioctl(fd, kDiscSignal, &ds) == 0);
    static unsigned char out[64], in[64];
    urb_rec done, pending;
    fill_urb(&done, kTypeBulk, 0x02, out, 64);
    fill_urb(&pending, kTypeBulk, 0x81, in, 512);
    REQUIRE(ioctl(fd, kSubmit, &done) == 0);
    pollfd p = {fd, POLLOUT, 0};
    CHECK(poll(&p, 1, 2000) == 1);
    drain(fd);
    REQUIRE(ioctl(fd, kSubmit, &pending) == 0);
    CHECK(utest_write_once("/sys/bus/usb/devices/1-2/remove", "1") > 0);
    unsigned info[32] = {};
    CHECK(utest_wait_signal(SIGUSR2, info, 3000) == SIGUSR2);
    CHECK(info[1] == 32 && (int)info[2] == -4 && info[3] == 0x1234abcd);
    // The requests are still reaped, the completed one first.
    urb_rec* r1 = reap(fd);
    urb_rec* r2 = reap(fd);
    CHECK(r1 == &done && done.status == 0 && done.actual_length == 64);
    CHECK(r2 == &pending && pending.status < 0);
    urb_rec* none = nullptr;
    CHECK_ERR(ioctl(fd, kReap, &none), ENODEV);
    CHECK_ERR(ioctl(fd, kReapNoDelay, &none), ENODEV);
    unsigned n = 0;
    CHECK_ERR(ioctl(fd, kClaim, &n), ENODEV);
    unsigned char b[18];
    CHECK_ERR(read(fd, b, sizeof b), ENODEV);
    p = {fd, POLLOUT, 0};
    CHECK(poll(&p, 1, 0) == 1 && (p.revents & POLLHUP) && (p.revents & POLLERR));
    close(fd);
}
