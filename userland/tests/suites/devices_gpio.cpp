// The Hollywood GPIO lines through /dev/gpiochip0: chip and line
// information from the tree, line requests, their errors, and edge events
// on POWER (the device boot presses power at 4 s and 4.5 s, 100 ms each;
// the buttons driver is unbound meanwhile, since it holds the line), then
// the buttons' report of the press at 5 s, 5 ms after its edge.
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "utest.h"

namespace {
// Drives the GPIO character device through local copies of the kernel's structures and checks the
// answers and errors. Each test gets the chip from open_chip; a granted request yields a second
// descriptor for values and events, and closing that one frees its lines. The edge test borrows
// POWER from the buttons driver and must give it back, since the first two tests expect the driver
// to hold it.
struct chip_info {
    char name[32], label[32];
    unsigned lines;
};
struct line_attribute {
    unsigned id, padding;
    unsigned long long value;
};
struct line_info {
    char name[32], consumer[32];
    unsigned offset, num_attrs;
    unsigned long long flags;
    line_attribute attrs[10];
    unsigned padding[4];
};
struct line_config_attribute {
    line_attribute attr;
    unsigned long long mask;
};
struct line_config {
    unsigned long long flags;
    unsigned num_attrs, padding[5];
    line_config_attribute attrs[10];
};
struct line_request {
    unsigned offsets[64];
    char consumer[32];
    line_config config;
    unsigned num_lines, event_buffer_size, padding[5];
    int fd;
};
struct line_values {
    unsigned long long bits, mask;
};
struct line_event {
    unsigned long long timestamp_ns;
    unsigned id, offset, seqno, line_seqno, padding[6];
};
// These sizes are part of the interface: a request number carries its structure's size from bit 16
// up, so 0xc250b407 holds 0x250 = 592, the size of line_request. A changed field would no longer
// match its number.
static_assert(sizeof(chip_info) == 68 && sizeof(line_info) == 256 && sizeof(line_request) == 592 &&
              sizeof(line_event) == 48);

constexpr unsigned long CHIPINFO = 0x4044b401, LINEINFO = 0xc100b405, GET_LINE = 0xc250b407,
                        GET_VALUES = 0xc010b40e;
constexpr unsigned long long F_INPUT = 0x4, F_OUTPUT = 0x8, F_RISING = 0x10, F_FALLING = 0x20, F_USED = 0x1;

const char* const kNames[24] = {
    "POWER", "SHUTDOWN", "FAN", "DC_DC", "DI_SPIN", "SLOT_LED", "EJECT_BTN", "SLOT_IN",
    "SENSOR_BAR", "DO_EJECT", "EEP_CS", "EEP_CLK", "EEP_MOSI", "EEP_MISO", "AVE_SCL", "AVE_SDA",
    "DEBUG0", "DEBUG1", "DEBUG2", "DEBUG3", "DEBUG4", "DEBUG5", "DEBUG6", "DEBUG7",
};

// Callers use the descriptor unchecked, so a missing device has to end the test here.
int open_chip() {
    int fd = open("/dev/gpiochip0", O_RDWR);
    if (fd < 0) utest_skip("no /dev/gpiochip0");
    return fd;
}
}  // namespace

UTEST(devices_gpio, chip_and_lines_match_the_tree) {
    int fd = open_chip();
    chip_info ci;
    REQUIRE(ioctl(fd, CHIPINFO, &ci) == 0);
    CHECK(!strcmp(ci.name, "gpiochip0"));
    CHECK(ci.lines == 24);
    printf("# label %s\n", ci.label);
    for (unsigned i = 0; i < 24; i++) {
        line_info li;
        // The structure goes both ways: the offset is read from it, and the kernel refuses nonzero
        // padding, so stack leftovers must not get in.
        memset(&li, 0, sizeof(li));
        li.offset = i;
        REQUIRE(ioctl(fd, LINEINFO, &li) == 0);
        CHECK(!strcmp(li.name, kNames[i]));
        CHECK(li.offset == i);
    }
    line_info li;
    memset(&li, 0, sizeof(li));
    li.offset = 0;  // held by the buttons driver
    REQUIRE(ioctl(fd, LINEINFO, &li) == 0);
    CHECK((li.flags & F_USED) && (li.flags & F_INPUT) && !strcmp(li.consumer, "Power Button"));
    // Valid offsets are 0 to 23, so 24 is the first one past the end.
    li.offset = 24;
    CHECK_ERR(ioctl(fd, LINEINFO, &li), EINVAL);
    close(fd);
}

UTEST(devices_gpio, bad_requests_are_refused) {
    int fd = open_chip();
    line_request req;
    memset(&req, 0, sizeof(req));
    // One more than the 64 entries of offsets. Each fault below is undone before the next is set,
    // so every refusal has a single cause.
    req.num_lines = 65;
    req.config.flags = F_INPUT;
    CHECK_ERR(ioctl(fd, GET_LINE, &req), EINVAL);
    req.num_lines = 1;
    req.offsets[0] = 16;
    // Reserved words must be zero, even when the rest of the request is valid.
    req.padding[2] = 1;
    CHECK_ERR(ioctl(fd, GET_LINE, &req), EINVAL);
    req.padding[2] = 0;
    req.config.flags = F_INPUT | F_OUTPUT;
    CHECK_ERR(ioctl(fd, GET_LINE, &req), EINVAL);
    // Edge detection needs an input line, so an edge flag with output is refused.
    req.config.flags = F_OUTPUT | F_RISING;
    CHECK_ERR(ioctl(fd, GET_LINE, &req), EINVAL);
    req.config.flags = F_INPUT | 0x1000;  // hardware time stamps
    CHECK_ERR(ioctl(fd, GET_LINE, &req), EOPNOTSUPP);
    req.config.flags = F_INPUT;
    req.offsets[0] = 0;  // held by the buttons driver
    CHECK_ERR(ioctl(fd, GET_LINE, &req), EBUSY);
    req.offsets[0] = 16;
    strcpy(req.consumer, "utest");
    REQUIRE(ioctl(fd, GET_LINE, &req) == 0);
    // One byte short of the 48-byte event. The size is checked before any waiting; otherwise this
    // read would block, as no edges were requested.
    char buf[47];
    CHECK_ERR(read(req.fd, buf, sizeof(buf)), EINVAL);
    line_values lv = {0, 0};
    CHECK_ERR(ioctl(req.fd, GET_VALUES, &lv), EINVAL);  // no line selected
    lv.mask = 1;
    CHECK(ioctl(req.fd, GET_VALUES, &lv) == 0);
    line_info li;
    memset(&li, 0, sizeof(li));
    li.offset = 16;
    CHECK(ioctl(fd, LINEINFO, &li) == 0 && !strcmp(li.consumer, "utest"));
    close(req.fd);
    CHECK(ioctl(fd, LINEINFO, &li) == 0 && !(li.flags & F_USED));
    close(fd);
}

// The line-request file's fdinfo names its chip and each line's offset
// after the common fields.
UTEST(devices_gpio, line_request_fdinfo) {
    int fd = open_chip();
    line_request req;
    memset(&req, 0, sizeof(req));
    req.num_lines = 3;
    // Deliberately unsorted, so the text below shows that lines are listed in the order requested.
    req.offsets[0] = 17;
    req.offsets[1] = 16;
    req.offsets[2] = 23;
    req.config.flags = F_INPUT;
    strcpy(req.consumer, "fdinfo");
    REQUIRE(ioctl(fd, GET_LINE, &req) == 0);
    char path[48], text[512];
    snprintf(path, sizeof path, "/proc/self/fdinfo/%d", req.fd);
    REQUIRE(utest_read_file(path, text, sizeof text) > 0);
    printf("# %s", text);
    const char* tail = strstr(text, "gpio-chip:");
    // Comparing up to the terminator also proves that nothing follows the last line.
    CHECK(tail && !strcmp(tail, "gpio-chip:\tgpiochip0\ngpio-line:\t17\ngpio-line:\t16\ngpio-line:\t23\n"));
    CHECK(strncmp(text, "pos:\t", 5) == 0 && strstr(text, "\nino:\t") && strstr(text, "ino:") < tail);
    close(req.fd);
    close(fd);
}

// Microseconds to add to a monotonic time to get the model's virtual time. If the first edge is
// stamped 3200000, the offset is 800000, and a report at 4205000 lies at 5005000. It stays 0 when
// the line request fails, which the last check rejects.
long long edge_offset_us;

UTEST(devices_gpio, edge_events_follow_the_power_button) {
    // The buttons driver holds POWER: unbind it for the time of the case.
    REQUIRE(utest_write_file("/sys/bus/platform/drivers/gpio-keys/unbind", "gpio-keys") == 0);
    int fd = open_chip();
    line_request req;
    memset(&req, 0, sizeof(req));
    req.num_lines = 1;
    req.offsets[0] = 0;
    req.config.flags = F_INPUT | F_RISING | F_FALLING;
    strcpy(req.consumer, "power-watch");
    int got = ioctl(fd, GET_LINE, &req);
    // CHECK with the branch below, not REQUIRE, so that a failed request still reaches the bind
    // that restores the buttons.
    CHECK(got == 0);
    if (got == 0) {
        // Id 1 is a rising edge and 2 a falling one. With presses at 4 s and 4.5 s of 100 ms each,
        // the edges lie 0, 100, 500 and 600 ms after the first.
        unsigned want_id[4] = {1, 2, 1, 2};
        long long want_ms[4] = {0, 100, 500, 600};
        long long first = 0;
        for (int i = 0; i < 4; i++) {
            pollfd p = {req.fd, POLLIN, 0};
            CHECK(poll(&p, 1, 5000) == 1);
            line_event ev;
            long n = read(req.fd, &ev, sizeof(ev));
            CHECK(n == (long)sizeof(ev));
            if (n != (long)sizeof(ev)) break;
            CHECK(ev.id == want_id[i] && ev.offset == 0);
            // Both counters start at 1 and agree because the request has just one line.
            CHECK(ev.line_seqno == (unsigned)i + 1 && ev.seqno == (unsigned)i + 1);
            long long us = (long long)(ev.timestamp_ns / 1000ull);
            if (i == 0) first = us;
            long long d = us - first;
            // The window runs from 100 us early to 500 us late: the second edge must fall between
            // 99900 and 100500 us.
            CHECK(d >= want_ms[i] * 1000 - 100 && d <= want_ms[i] * 1000 + 500);
            printf("# event %u at %lld us\n", ev.id, us);
        }
        // The model's virtual time minus the monotonic clock.
        edge_offset_us = 4000000 - first;
        // POWER must be free before the bind below, or the buttons driver could not claim it.
        close(req.fd);
    }
    close(fd);
    CHECK(utest_write_file("/sys/bus/platform/drivers/gpio-keys/bind", "gpio-keys") == 0);
    char keys[32];
    CHECK(utest_read_file("/sys/bus/platform/devices/gpio-keys/keys", keys, sizeof(keys)) > 0 &&
          !strcmp(keys, "116,161\n"));
    // The rebound buttons report the press at 5 s about 5 ms after its edge.
    int ev = -1;
    // Rebinding creates a new input device whose event number may differ, so it is looked up by
    // name.
    for (int i = 0; i < 16 && ev < 0; i++) {
        char path[32], name[64] = {};
        snprintf(path, sizeof(path), "/dev/input/event%d", i);
        ev = open(path, O_RDONLY);
        if (ev >= 0 && !(ioctl(ev, 0x40404506, name) > 0 && !strcmp(name, "gpio-keys"))) {
            close(ev);
            ev = -1;
        }
    }
    REQUIRE(ev >= 0);
    // Clock id 1 is the monotonic clock, which also stamps the edges; edge_offset_us would not fit
    // the default wall-clock times.
    int mono = 1;
    CHECK(ioctl(ev, 0x800445a0, &mono) == 0);
    struct { unsigned sec, usec; unsigned short type, code; int value; } rec;
    pollfd p = {ev, POLLIN, 0};
    CHECK(poll(&p, 1, 5000) == 1);
    CHECK(read(ev, &rec, sizeof(rec)) == (long)sizeof(rec));
    CHECK(rec.type == 1 && rec.code == 116 && rec.value == 1);
    long long at = (long long)rec.sec * 1000000 + rec.usec + edge_offset_us;
    printf("# the press at 5 s reported at %lld us of virtual time\n", at);
    // 5 ms after the edge at 5000000 us gives 5005000, with less than 1 ms allowed on top.
    CHECK(edge_offset_us != 0 && at >= 5005000 && at < 5006000);
    close(ev);
}
