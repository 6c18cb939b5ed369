// The console's buttons through the GPIO-buttons driver and the event
// device.  Run by the device boot, whose model presses: power at 1 s (held
// 50 ms), eject at 1.5 s (50 ms), and power at 2 s with bounces (two 1 ms
// presses, then one of 20 ms from 2.0035 s).
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "syscalls.h"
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

namespace {
// An event-device request: its answer (a count, 0 or -errno).
long ev_call(int fd, unsigned long cmd, void* arg) {
    int r = ioctl(fd, cmd, arg);
    return r < 0 ? -errno : r;
}
long ev_value(int fd, unsigned long cmd, long v) {
    int r = ioctl(fd, cmd, (void*)v);
    return r < 0 ? -errno : r;
}
constexpr unsigned long ev_len(unsigned long base, unsigned len) { return base | (unsigned long)len << 16; }
}  // namespace

// The buttons' event-device requests against their table, with hostile
// lengths: the variable-length copies answer what they wrote (at most the
// caller's length), the fixed ones their record, unknown requests and
// types EINVAL; the grab is one client's, the clock ids are the three the
// table names, revoke ends every later request.  As uid 65534 the node is
// what its mode allows.
UTEST(devices_input, requests_lengths_grabs_and_clocks) {
    int fd = open_buttons();
    static unsigned char buf[8192];
    struct row {
        unsigned long cmd;
        long want;
        const char* what;
    } rows[] = {
        {0x40044501, 0, "version"},
        {0x40084502, 0, "device id"},
        {0x40084503, -38, "get repeat (no repeat type)"},
        {ev_len(0x40004506, 0), 0, "name, length 0"},
        {ev_len(0x40004506, 1), 1, "name, length 1"},
        {ev_len(0x40004506, 0x1fff), 10, "name, the largest length"},
        {ev_len(0x40004507, 64), 17, "physical path"},
        {ev_len(0x40004508, 64), -2, "unique id (none)"},
        {ev_len(0x40004518, 0), 0, "key state, length 0"},
        {ev_len(0x40004518, 3), 3, "key state, length 3"},
        {ev_len(0x40004518, 0x1fff), 96, "key state, the largest length"},
        {ev_len(0x40004520, 0x1fff), 4, "event-type bits, the largest length"},
        {ev_len(0x40004521, 0x1fff), 96, "key bits, the largest length"},
        {ev_len(0x40004523, 8), 8, "axis bits"},
        {ev_len(0x40004526, 8), -22, "bits of type 6"},
        {ev_len(0x4000453f, 8), -22, "bits of type 31"},
        {ev_len(0x40004540, 24), -22, "get axis (no axes)"},
        {ev_len(0x40004540, 0x1fff), -22, "get axis, the largest length"},
        {0x40044584, 0, "effect count"},
        {0x40044599, -22, "an unknown request"},
        {0x00004501, -22, "the version without its direction"},
    };
    for (const row& r : rows) {
        memset(buf, 0, sizeof(buf));
        long got = ev_call(fd, r.cmd, buf);
        if (got != r.want) printf("# %s (0x%08lx): %ld, want %ld\n", r.what, r.cmd, got, r.want);
        CHECK(got == r.want);
    }
    CHECK(ev_call(fd, 0x40044501, buf) == 0 && *(unsigned*)buf == 0x10001);
    memset(buf, 0xee, 16);
    CHECK(ev_call(fd, ev_len(0x40004506, 4), buf) == 4 && !memcmp(buf, "gpio", 4) && buf[4] == 0xee);

    // Clock ids: 0, 1 and 7; anything else EINVAL.
    struct clock_row {
        int id;
        long want;
    } clocks[] = {{0, 0}, {1, 0}, {7, 0}, {2, -22}, {3, -22}, {-1, -22}, {0x7fffffff, -22}, {(int)0x80000000, -22}};
    for (const clock_row& c : clocks) {
        int id = c.id;
        long got = ev_call(fd, 0x800445a0, &id);
        if (got != c.want) printf("# clock id %d: %ld, want %ld\n", c.id, got, c.want);
        CHECK(got == c.want);
    }
    // A mask's codes size must be a multiple of 4.
    struct { unsigned type, size; unsigned long long codes; } mask = {1, 3, (unsigned long long)(unsigned long)buf};
    CHECK(ev_call(fd, 0x80104593, &mask) == -22);

    // The grab: one client's; 0 releases only the holder's.
    int other = open_buttons();
    CHECK(ev_value(other, 0x80044590, 0) == -22);
    CHECK(ev_value(fd, 0x80044590, 1) == 0);
    CHECK(ev_value(other, 0x80044590, 1) == -16);
    CHECK(ev_value(fd, 0x80044590, 1) == -16);
    CHECK(ev_value(other, 0x80044590, 0) == -22);
    CHECK(ev_value(fd, 0x80044590, 0) == 0);
    CHECK(ev_value(fd, 0x80044590, 0) == -22);
    CHECK(ev_value(other, 0x80044590, 1) == 0);
    close(other);  // the holder's close frees the grab
    CHECK(ev_value(fd, 0x80044590, 1) == 0);
    CHECK(ev_value(fd, 0x80044590, 0) == 0);

    // Revoke: only with 0; afterwards every request but release is refused.
    CHECK(ev_value(fd, 0x80044591, 1) == -22);
    CHECK(ev_value(fd, 0x80044591, 0) == 0);
    CHECK(ev_call(fd, 0x40044501, buf) == -19);
    CHECK(ev_value(fd, 0x80044590, 1) == -19);
    close(fd);

    // As 65534: the node opens as its mode allows, and then answers alike.
    pid_t pid = fork();
    if (pid == 0) {
        if (__sys_setgroups(0, 0) || __sys_setgid(65534) || __sys_setuid(65534)) _exit(100);
        char name[64];
        int opened = 0;
        for (int i = 0; i < 8; i++) {
            char path[32];
            snprintf(path, sizeof(path), "/dev/input/event%d", i);
            struct stat st;
            if (stat(path, &st) != 0) continue;
            int f = open(path, O_RDWR | O_NONBLOCK);
            bool may = (st.st_mode & 0006) == 0006;
            if ((f >= 0) != may) _exit(101);
            if (f < 0) continue;
            memset(name, 0, sizeof(name));
            if (ev_call(f, ev_len(0x40004506, 64), name) > 0 && !strcmp(name, "gpio-keys")) {
                opened++;
                int id = 2;
                if (ev_call(f, 0x800445a0, &id) != -22 || ev_value(f, 0x80044590, 1) != 0 ||
                    ev_value(f, 0x80044590, 0) != 0)
                    _exit(102);
            }
            close(f);
        }
        printf("# as 65534: %d event devices opened\n", opened);
        _exit(0);
    }
    int st = -1;
    REQUIRE(waitpid(pid, &st, 0) == pid);
    if (!(WIFEXITED(st) && WEXITSTATUS(st) == 0)) printf("# as 65534: status %#x\n", st);
    CHECK(WIFEXITED(st) && WEXITSTATUS(st) == 0);
}
