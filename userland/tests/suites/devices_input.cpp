// The console's buttons through the GPIO-buttons driver and the event
// device.  Run by the device boot, whose model presses: power at 1 s (held
// 50 ms), eject at 1.5 s (50 ms), and power at 2 s with bounces (two 1 ms
// presses, then one of 20 ms from 2.0035 s).
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include "utest.h"

namespace {
struct input_event_rec {
    unsigned sec, usec;
    unsigned short type, code;
    int value;
};
static_assert(sizeof(input_event_rec) == 16);

constexpr unsigned long EVIOCGNAME_64 = 0x40404506;  // name, 64 bytes
constexpr unsigned long EVIOCGID = 0x40084502;
constexpr unsigned long EVIOCSCLOCKID = 0x800445a0;
constexpr unsigned long EVIOCGBIT_EV_4 = 0x40044520;
constexpr unsigned long EVIOCGKEY_96 = 0x40604518;

int open_buttons() {
    char name[64];
    for (int i = 0; i < 8; i++) {
        char path[32];
        snprintf(path, sizeof(path), "/dev/input/event%d", i);
        int fd = open(path, O_RDWR | O_NONBLOCK);
        if (fd < 0) continue;
        memset(name, 0, sizeof(name));
        if (ioctl(fd, EVIOCGNAME_64, name) > 0 && !strcmp(name, "gpio-keys")) return fd;
        close(fd);
    }
    utest_skip("no gpio-keys event device");
}

long long ev_ns(const input_event_rec& e) { return (long long)e.sec * 1000000000ll + (long long)e.usec * 1000; }

// Reads events until a report, waiting up to timeout_ms; the count read.
int read_batch(int fd, input_event_rec* out, int max, int timeout_ms) {
    int n = 0;
    while (n < max) {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0) break;
        long r = read(fd, &out[n], sizeof(input_event_rec));
        if (r != (long)sizeof(input_event_rec)) break;
        if (out[n++].type == 0) break;
    }
    return n;
}
}  // namespace

UTEST(devices_input, the_buttons_device) {
    static char text[8192];
    REQUIRE(utest_read_file("/proc/bus/input/devices", text, sizeof(text)) > 0);
    const char* dev = strstr(text, "N: Name=\"gpio-keys\"");
    REQUIRE(dev != nullptr);
    const char* start = dev;
    while (start > text && !(start[-1] == '\n' && start[-2] == '\n')) start--;
    CHECK(!strncmp(start, "I: Bus=0019 Vendor=0001 Product=0001 Version=0100\n", 50));
    CHECK(strstr(dev, "P: Phys=gpio-keys/input0\n") != nullptr);
    CHECK(strstr(dev, "B: EV=3\n") != nullptr);
    CHECK(strstr(dev, "H: Handlers=event") != nullptr);
    char keys[64];
    CHECK(utest_read_file("/sys/bus/platform/devices/gpio-keys/keys", keys, sizeof(keys)) > 0 &&
          !strcmp(keys, "116,161\n"));
    CHECK(utest_read_file("/sys/bus/platform/devices/gpio-keys/switches", keys, sizeof(keys)) > 0 &&
          !strcmp(keys, "\n"));
    CHECK(utest_write_file("/sys/bus/platform/devices/gpio-keys/disabled_keys", "161") == -1 && errno == EINVAL);
    CHECK(utest_write_file("/sys/bus/platform/devices/gpio-keys/disabled_keys", "100") == -1 && errno == EINVAL);
    CHECK(utest_read_file("/proc/bus/input/handlers", text, sizeof(text)) > 0 &&
          strstr(text, "Name=evdev Minor=64\n") != nullptr);
}

UTEST(devices_input, presses_bounces_and_the_record_rules) {
    int fd = open_buttons();
    unsigned short id[4];
    REQUIRE(ioctl(fd, EVIOCGID, id) == 0);
    CHECK(id[0] == 0x19 && id[1] == 1 && id[2] == 1 && id[3] == 0x100);
    unsigned ev = 0;
    CHECK(ioctl(fd, EVIOCGBIT_EV_4, &ev) == 4 && ev == 3);
    int mono = 1;
    REQUIRE(ioctl(fd, EVIOCSCLOCKID, &mono) == 0);
    char small[8];
    CHECK_ERR(read(fd, small, sizeof(small)), EINVAL);
    CHECK_ERR(read(fd, small, 0), EAGAIN);  // nothing queued yet
    // Power at 1 s, eject at 1.5 s (held 50 ms each), power at 2 s with
    // bounces: the monotonic clock starts after the loader, so times are
    // compared with the first report (devices_gpio ties them to the edges).
    input_event_rec e[8];
    struct { unsigned code; int value; long long at_us; } want[] = {
        {116, 1, 0}, {116, 0, 50000}, {161, 1, 500000}, {161, 0, 550000},
        {116, 1, 1003500},  // 5 ms after the last bounce edge (2.0035 s)
        {116, 0, 1023500},
    };
    long long t0 = 0;
    for (unsigned i = 0; i < sizeof(want) / sizeof(want[0]); i++) {
        int n = read_batch(fd, e, 8, 5000);
        CHECK(n == 2);
        if (n != 2) break;
        CHECK(e[0].type == 1 && e[0].code == want[i].code && e[0].value == want[i].value);
        CHECK(e[1].type == 0 && e[1].code == 0 && e[1].value == 0);
        long long t = ev_ns(e[0]);
        if (i == 0) t0 = t;
        long long d_us = (t - t0) / 1000;
        printf("# key %u value %d at +%lld us\n", e[0].code, e[0].value, d_us);
        CHECK(d_us >= want[i].at_us - 1000 && d_us <= want[i].at_us + 1000);  // the tick's millisecond
    }
    int n = read_batch(fd, e, 8, 300);
    CHECK(n == 0);  // nothing doubled
    // A write of 20 bytes injects one record and consumes 16.
    input_event_rec inj[2] = {{0, 0, 1, 161, 1}, {0, 0, 0, 0, 0}};
    CHECK(write(fd, inj, 20) == 16);
    CHECK(write(fd, &inj[1], 16) == 16);
    n = read_batch(fd, e, 8, 1000);
    CHECK(n == 2 && e[0].code == 161 && e[0].value == 1);
    unsigned char keys[96];
    CHECK(ioctl(fd, EVIOCGKEY_96, keys) == 96 && (keys[161 / 8 ^ 3] & (1 << (161 % 8))));
    inj[0].value = 0;
    CHECK(write(fd, inj, 32) == 32);
    n = read_batch(fd, e, 8, 1000);
    CHECK(n == 2 && e[0].code == 161 && e[0].value == 0);
    close(fd);
}
