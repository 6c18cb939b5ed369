// USB keyboards, mice and game pads as HID devices, read through their
// event devices, /dev/input/mice, /dev/input/js* and /dev/hidraw*.  The
// boot that runs this suite (tests/harness/CMakeLists.txt) plugs the
// model's boot keyboard into EHCI port 1, the wheel mouse into port 2, the
// game pad into port 3 (all handed to the OHCI companion), a device with a
// 0-byte report descriptor into port 4 and, at 3.15 s, one with 4097 bytes,
// then two keyboards with malformed class descriptors; a game-pad
// controller is on serial port 1.  Its script
// (tests/harness/hid_script.txt) then presses and moves them from 8 s on.
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <sys/klog.h>
#include <unistd.h>

#include "utest.h"

namespace {

struct input_event_rec {
    unsigned sec, usec;
    unsigned short type, code;
    int value;
};

struct js_event_rec {
    unsigned time;
    short value;
    unsigned char type, number;
};

int keyboard = -1, mouse = -1, pad = -1, mice = -1, js_usb = -1, js_si = -1, raw_pad = -1, raw_keyboard = -1;
// A second js file of the USB pad, left unread from its snapshot on until
// the script's burst of axis changes has overflowed its ring.
int js_idle = -1;
// What the js files' opening snapshots said (read at once, so later events queue).
bool js_usb_snapshot = false, js_si_snapshot = false, js_idle_snapshot = false;
short js_usb_axis0 = -1, js_si_axis0 = -1;
unsigned char si_axes, si_buttons;
char raw_pad_path[32];

bool name_is(int fd, unsigned long request, const char* want) {
    char name[64] = {};
    return ioctl(fd, request, name) > 0 && !strcmp(name, want);
}

int open_named(const char* pattern, int count, unsigned long request, const char* want) {
    for (int i = 0; i < count; i++) {
        char path[32];
        snprintf(path, sizeof(path), pattern, i);
        int fd = open(path, O_RDWR | O_NONBLOCK);
        if (fd < 0) continue;
        if (name_is(fd, request, want)) return fd;
        close(fd);
    }
    return -1;
}

bool wait_readable(int fd, int timeout_ms) {
    pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, timeout_ms) > 0;
}

// The next event of type and code, waiting up to timeout_ms for each.
bool next_event(int fd, unsigned short type, unsigned short code, int* value, int timeout_ms = 5000) {
    for (;;) {
        if (!wait_readable(fd, timeout_ms)) return false;
        input_event_rec e;
        if (read(fd, &e, sizeof(e)) != (long)sizeof(e)) return false;
        if (e.type == type && e.code == code) {
            *value = e.value;
            return true;
        }
    }
}

// The next key event (type 1), skipping everything else.
bool next_key(int fd, unsigned short* code, int* value) {
    for (;;) {
        if (!wait_readable(fd, 5000)) return false;
        input_event_rec e;
        if (read(fd, &e, sizeof(e)) != (long)sizeof(e)) return false;
        if (e.type == 1) {
            *code = e.code;
            *value = e.value;
            return true;
        }
    }
}

bool next_js(int fd, js_event_rec* e, int timeout_ms = 5000) {
    if (!wait_readable(fd, timeout_ms)) return false;
    return read(fd, e, sizeof(*e)) == (long)sizeof(*e);
}

// The next live axis event of `number`.
bool js_axis(int fd, int number, short* value) {
    js_event_rec e;
    while (next_js(fd, &e))
        if (e.type == 2 && e.number == number) {
            *value = e.value;
            return true;
        }
    return false;
}

// Reads the snapshot a fresh js file starts with.
bool js_snapshot(int fd, int buttons, int axes, short* axis0) {
    for (int i = 0; i < buttons + axes; i++) {
        js_event_rec e;
        if (!next_js(fd, &e, 1000)) return false;
        bool button = i < buttons;
        if (e.type != (button ? 0x81 : 0x82) || e.number != (button ? i : i - buttons)) return false;
        if (i == buttons) *axis0 = e.value;
    }
    return true;
}

void print_hex(const char* label, const unsigned char* p, int n) {
    printf("# %s ", label);
    for (int i = 0; i < n; i++) printf("%02x", p[i]);
    printf("\n");
}

}  // namespace

// Before the cases: wait for the devices, open them all (every case's
// process inherits the files, so events queue from now on), take the js
// files' opening snapshots, then wait for the script's start at 8 s.
UTEST_SETUP(open_devices) {
    static char text[16384];
    for (int i = 0; i < 300; i++) {
        if (utest_read_file("/proc/bus/input/devices", text, sizeof(text)) > 0 &&
            strstr(text, "N: Name=\"Orvex Boot keyboard\"") && strstr(text, "N: Name=\"Orvex Wheel mouse\"") &&
            strstr(text, "N: Name=\"Orvex Game pad\"") && strstr(text, "N: Name=\"GameCube controller\""))
            break;
        usleep(50000);
    }
    keyboard = open_named("/dev/input/event%d", 16, 0x40404506, "Orvex Boot keyboard");
    mouse = open_named("/dev/input/event%d", 16, 0x40404506, "Orvex Wheel mouse");
    pad = open_named("/dev/input/event%d", 16, 0x40404506, "Orvex Game pad");
    mice = open("/dev/input/mice", O_RDWR | O_NONBLOCK);
    js_usb = open_named("/dev/input/js%d", 8, 0x40406a13, "Orvex Game pad");
    js_si = open_named("/dev/input/js%d", 8, 0x40406a13, "GameCube controller");
    for (int i = 0; i < 8 && (raw_pad < 0 || raw_keyboard < 0); i++) {
        char path[32];
        snprintf(path, sizeof(path), "/dev/hidraw%d", i);
        int fd = open(path, O_RDWR | O_NONBLOCK);
        if (fd < 0) continue;
        struct {
            unsigned bustype;
            short vendor, product;
        } info = {};
        if (ioctl(fd, 0x40084803, &info) == 0 && info.bustype == 3 && (unsigned short)info.product == 0x4f72) {
            raw_pad = fd;
            strcpy(raw_pad_path, path);
        } else if (info.bustype == 3 && (unsigned short)info.product == 0x4f70) {
            raw_keyboard = fd;
        } else {
            close(fd);
        }
    }
    if (js_usb >= 0) js_usb_snapshot = js_snapshot(js_usb, 12, 6, &js_usb_axis0);
    js_idle = open_named("/dev/input/js%d", 8, 0x40406a13, "Orvex Game pad");
    short idle_axis0;
    if (js_idle >= 0) js_idle_snapshot = js_snapshot(js_idle, 12, 6, &idle_axis0);
    if (js_si >= 0 && ioctl(js_si, 0x40016a11, &si_axes) == 0 && ioctl(js_si, 0x40016a12, &si_buttons) == 0)
        js_si_snapshot = js_snapshot(js_si, si_buttons, si_axes, &js_si_axis0);
    long long now = utest_now_ms();
    if (now < 7500) usleep((unsigned)(7500 - now) * 1000);
}

UTEST(hid_devices, found_at_boot) {
    static char text[16384];
    if (utest_read_file("/proc/bus/input/devices", text, sizeof(text)) > 0)
        for (char* line = text; line && *line;) {
            char* end = strchr(line, '\n');
            if (end) *end = 0;
            if (line[0] == 'N' || line[0] == 'H') printf("# %s\n", line);
            line = end ? end + 1 : nullptr;
        }
    CHECK(utest_log_contains("usbhid: USB HID core driver"));
    CHECK(utest_log_contains("input: Orvex Boot keyboard as /devices/"));
    CHECK(utest_log_contains("USB HID v1.11 Keyboard [Orvex Boot keyboard] on usb-ohci-hlwd-1/input0"));
    CHECK(utest_log_contains("USB HID v1.11 Mouse [Orvex Wheel mouse] on usb-ohci-hlwd-2/input0"));
    CHECK(utest_log_contains("USB HID v1.11 Gamepad [Orvex Game pad] on usb-ohci-hlwd-3/input0"));
    CHECK(utest_log_contains("mousedev: PS/2 mouse device common for all mice"));
    CHECK(keyboard >= 0 && mouse >= 0 && pad >= 0 && mice >= 0 && js_usb >= 0 && js_si >= 0 && raw_pad >= 0);
}

UTEST(hid_devices, bad_descriptors_are_refused) {
    // The 0-byte and the 4097-byte report descriptors: -22 each, no device.
    static char log[1 << 17];
    bool both = false;
    for (int i = 0; i < 20 && !both; i++) {
        int n = klogctl(3, log, sizeof(log) - 1);
        log[n > 0 ? n : 0] = 0;
        const char* first = strstr(log, "can't add hid device: -22");
        both = first && strstr(first + 1, "can't add hid device: -22");
        if (!both) usleep(50000);
    }
    CHECK(both);
    static char text[16384];
    CHECK(utest_read_file("/proc/bus/input/devices", text, sizeof(text)) > 0 && !strstr(text, "descriptor device"));
}

// Port 4 from 4.2 s: a keyboard whose 9-byte class descriptor counts no
// descriptor, repaired to one; from 5.25 s one that names a second, ignored.
UTEST(hid_devices, class_descriptor_counts_are_repaired) {
    CHECK(utest_log_contains("fixing wrong optional hid class descriptors count"));
    CHECK(utest_log_contains("1 unsupported optional hid class descriptors"));
    CHECK(utest_log_contains("input: Orvex Count-zero keyboard as /devices/"));
    CHECK(utest_log_contains("input: Orvex Two-class keyboard as /devices/"));
}

UTEST(hid_devices, keyboard_keys_and_led) {
    REQUIRE(keyboard >= 0);
    int scan = 0;
    CHECK(next_event(keyboard, 4, 4, &scan) && scan == 0x70039);
    // Usage 0x39 is key 0x3a; usage 0x03 gives nothing; usage 0x04 is KEY_A.
    const struct {
        unsigned short code;
        int value;
    } want[] = {{0x3a, 1}, {0x3a, 0}, {0x1e, 1}, {0x1e, 0}};
    for (const auto& w : want) {
        unsigned short code = 0;
        int value = -1;
        CHECK(next_key(keyboard, &code, &value) && code == w.code && value == w.value);
    }
    // Caps Lock on: the model gets the output report.
    input_event_rec led[2] = {{0, 0, 0x11, 1, 1}, {0, 0, 0, 0, 0}};
    CHECK(write(keyboard, led, sizeof(led)) == (long)sizeof(led));
    printf("# expect-trace: hid: hid-keyboard: SET_REPORT type 2 id 0 [02]\n");
}

UTEST(hid_devices, mouse_buttons) {
    REQUIRE(mouse >= 0);
    // Button 2's click of 1 s waited in the device until the open, which
    // dropped it: button 1 comes first.
    for (unsigned short button = 0x110; button <= 0x112; button++) {
        for (int value = 1; value >= 0; value--) {
            unsigned short code = 0;
            int v = -1;
            CHECK(next_key(mouse, &code, &v) && code == button && v == value);
        }
    }
}

UTEST(hid_devices, mice_packets) {
    REQUIRE(mice >= 0);
    // A move of (+300, -5): y is turned around, x is cut into 127s.
    const unsigned char want[3][3] = {{0x08, 127, 5}, {0x08, 127, 0}, {0x08, 46, 0}};
    int got = 0;
    for (int tries = 0; tries < 40 && got < 3; tries++) {
        if (!wait_readable(mice, 5000)) break;
        unsigned char p[3];
        if (read(mice, p, 3) != 3) break;
        if (!p[1] && !p[2]) continue;  // the button packets before it
        CHECK(!memcmp(p, want[got], 3));
        got++;
    }
    CHECK(got == 3);
}

UTEST(hid_devices, mice_wheel_protocol) {
    REQUIRE(mice >= 0);
    const unsigned char seq[] = {0xf3, 200, 0xf3, 100, 0xf3, 80};
    CHECK(write(mice, seq, sizeof(seq)) == (long)sizeof(seq));
    const unsigned char get_id = 0xf2;
    CHECK(write(mice, &get_id, 1) == 1);
    unsigned char reply[2] = {};
    CHECK(wait_readable(mice, 1000) && read(mice, reply, 2) == 2 && reply[0] == 0xfa && reply[1] == 3);
    // The next move carries the wheel in a fourth byte.
    unsigned char p[4] = {};
    CHECK(wait_readable(mice, 5000) && read(mice, p, 4) == 4);
    CHECK(p[0] == 0x08 && p[1] == 10 && p[2] == 0 && p[3] == 0xfe);
}

UTEST(hid_devices, usb_game_pad_and_battery) {
    REQUIRE(js_usb >= 0);
    unsigned char axes = 0, buttons = 0;
    CHECK(ioctl(js_usb, 0x40016a11, &axes) == 0 && axes == 6);
    CHECK(ioctl(js_usb, 0x40016a12, &buttons) == 0 && buttons == 12);
    // No report has come yet: the axis is at its minimum.
    CHECK(js_usb_snapshot && js_usb_axis0 == -32767);
    short v = 0;
    CHECK(js_axis(js_usb, 0, &v) && v == 32767);
    js_event_rec e;
    bool pressed = false;
    while (!pressed && next_js(js_usb, &e)) pressed = e.type == 1 && e.number == 0 && e.value == 1;
    CHECK(pressed);
    CHECK(js_axis(js_usb, 4, &v) && v == 32767);  // hat up and right
    CHECK(js_axis(js_usb, 5, &v) && v == -32767);
    static char cap[16];
    bool reported = false;
    for (int i = 0; i < 40 && !reported; i++) {
        reported = utest_read_file("/sys/class/power_supply/hid-OH114-battery-2/capacity", cap, sizeof(cap)) > 0 &&
                   !strcmp(cap, "42\n");
        if (!reported) usleep(50000);
    }
    CHECK(reported);
    static char type[32];
    CHECK(utest_read_file("/sys/class/power_supply/hid-OH114-battery-2/type", type, sizeof(type)) > 0 &&
          !strcmp(type, "Battery\n"));
}

UTEST(hid_devices, serial_pad_stick_values) {
    REQUIRE(js_si >= 0);
    // The snapshot came at once; the pad's first state (stick x 128, read
    // as 0) may still follow it.
    CHECK(js_si_snapshot && si_axes == 8 && si_buttons == 12);
    short v = 0;
    CHECK(js_axis(js_si, 0, &v));
    if (v == 0) CHECK(js_axis(js_si, 0, &v));
    CHECK(v == 32767);  // stick x 255
    CHECK(js_axis(js_si, 0, &v) && v == -32767);  // 0
    CHECK(js_axis(js_si, 0, &v) && v == 0);  // 127
}

UTEST(hid_devices, hidraw_descriptor_and_reports) {
    REQUIRE(raw_pad >= 0);
    unsigned size = 0;
    CHECK(ioctl(raw_pad, 0x40044801, &size) == 0 && size == 99);
    static struct {
        unsigned size;
        unsigned char value[4096];
    } desc;
    desc.size = size;
    CHECK(ioctl(raw_pad, 0x50044802, &desc) == 0);
    print_hex("hidraw report descriptor hid-gamepad", desc.value, (int)size);
    static char sysfs[256], from_sysfs[4096];
    int n = raw_pad_path[11] - '0';
    snprintf(sysfs, sizeof(sysfs), "/sys/class/hidraw/hidraw%d/device/report_descriptor", n);
    int fd = open(sysfs, O_RDONLY);
    CHECK(fd >= 0 && read(fd, from_sysfs, sizeof(from_sysfs)) == (long)size && !memcmp(from_sysfs, desc.value, size));
    close(fd);
    desc.size = 4096;
    CHECK_ERR(ioctl(raw_pad, 0x50044802, &desc), EINVAL);
    const unsigned char one = 1;
    CHECK_ERR(write(raw_pad, &one, 1), EINVAL);
    // The pad's first report, whole, with its id.
    unsigned char report[16] = {};
    CHECK(wait_readable(raw_pad, 5000) && read(raw_pad, report, sizeof(report)) == 8);
    const unsigned char first[8] = {1, 0, 0, 255, 0, 128, 128, 8};
    CHECK(!memcmp(report, first, 8));
}

UTEST(hid_devices, hidraw_short_reads_and_revoke) {
    REQUIRE(raw_pad >= 0);
    // The button report (8 bytes) read with a count of 3: the rest is lost,
    // the next read starts the next report (the hat's).
    unsigned char report[16] = {};
    CHECK(wait_readable(raw_pad, 5000) && read(raw_pad, report, 3) == 3);
    CHECK(report[0] == 1 && report[1] == 1);
    CHECK(wait_readable(raw_pad, 5000) && read(raw_pad, report, sizeof(report)) == 8);
    CHECK(report[0] == 1 && report[7] == 1);
    // A descriptor request of 4095 bytes gets the 99 there are.
    static struct {
        unsigned size;
        unsigned char value[4096];
    } desc;
    desc.size = 4095;
    CHECK(ioctl(raw_pad, 0x50044802, &desc) == 0 && desc.value[0] == 0x05 && desc.value[98] == 0xc0);
    // A revoked second file: error and hang-up, -19 for every use; the
    // first file keeps its reports.
    int other = open(raw_pad_path, O_RDWR | O_NONBLOCK);
    REQUIRE(other >= 0);
    int zero = 0, one = 1;
    CHECK_ERR(ioctl(other, 0x8004480d, &one), EINVAL);
    CHECK(ioctl(other, 0x8004480d, &zero) == 0);
    pollfd p = {other, POLLIN, 0};
    CHECK(poll(&p, 1, 0) == 1 && (p.revents & (POLLERR | POLLHUP)) == (POLLERR | POLLHUP));
    CHECK_ERR(read(other, report, sizeof(report)), ENODEV);
    CHECK_ERR(write(other, report, 2), ENODEV);
    CHECK_ERR(ioctl(other, 0x40044801, &zero), ENODEV);
    close(other);
    CHECK(wait_readable(raw_pad, 5000) && read(raw_pad, report, sizeof(report)) == 2 && report[0] == 2);
}

// The keyboard's reports have no id: a raw GET_REPORT of report 0 answers
// one byte more than came, the report from byte 1 on; a raw output report
// of report 0 goes out without its first byte (no interrupt OUT endpoint:
// as SET_REPORT).
UTEST(hid_devices, hidraw_requests_of_report_zero) {
    REQUIRE(raw_keyboard >= 0);
    unsigned char buf[16];
    memset(buf, 0xee, sizeof buf);
    buf[0] = 0;
    CHECK(ioctl(raw_keyboard, 0xc010480a, buf) == 9);
    bool report = buf[0] == 0;
    for (int i = 1; i < 9; i++) report &= buf[i] == 0;  // no key is down now
    CHECK(report);
    printf("# expect-trace: hid: hid-keyboard: GET_REPORT type 1 id 0\n");
    const unsigned char leds[2] = {0, 0x05};
    CHECK(write(raw_keyboard, leds, 2) == 2);
    printf("# expect-trace: hid: hid-keyboard: SET_REPORT type 2 id 0 [05]\n");
}

UTEST(hid_devices, joystick_maps_and_matching) {
    REQUIRE(js_usb >= 0);
    unsigned short map[12];
    CHECK(ioctl(js_usb, 0x40186a34, map) == 24 && map[0] == 0x130);
    // An odd-sized map and a key code outside 256-767 are refused.
    CHECK_ERR(ioctl(js_usb, 0x80176a33, map), EINVAL);
    unsigned short bad[12];
    memcpy(bad, map, sizeof(bad));
    bad[0] = 255;
    CHECK_ERR(ioctl(js_usb, 0x80186a33, bad), EINVAL);
    CHECK(ioctl(js_usb, 0x80186a33, map) == 0);
    // The 12-byte whole-state read of a file of its own: buttons, x and y
    // of one moment (taken under the device's event lock). The pad must be
    // there.
    int whole = open_named("/dev/input/js%d", 8, 0x40406a13, "Orvex Game pad");
    CHECK(whole >= 0);
    if (whole >= 0) {
        int st[3] = {-1, -1, -1};
        CHECK(read(whole, st, 12) == 12);
        CHECK(st[1] >= 0 && st[1] <= 255 && st[2] >= 0 && st[2] <= 255);
        close(whole);
    }
    // A relative mouse is no joystick.
    CHECK(open_named("/dev/input/js%d", 8, 0x40406a13, "Orvex Wheel mouse") < 0);
}

UTEST(hid_devices, stalled_endpoint_and_protocol_errors) {
    REQUIRE(mouse >= 0);
    // The mouse's endpoint stalls at 14 s: cleared, and the move of 14.5 s arrives.
    int v = 0;
    bool moved = false;
    while (!moved && next_event(mouse, 2, 0, &v, 8000)) moved = v == 5;
    CHECK(moved);
    // From 15 s the keyboard leaves its polls unanswered: retried with a
    // growing delay, then one device reset after about a second.
    bool reset = false;
    for (int i = 0; i < 70 && !reset; i++) {
        reset = utest_log_contains("resetting the device after input errors");
        if (!reset) usleep(50000);
    }
    CHECK(reset);
    static char log[1 << 17];
    int n = klogctl(3, log, sizeof(log) - 1);
    log[n > 0 ? n : 0] = 0;
    const char* first = strstr(log, "resetting the device after input errors");
    CHECK(first && !strstr(first + 1, "resetting the device after input errors"));
    // The keyboard stays: the reset is done under its driver, no new device.
    CHECK(first && !strstr(first, "usb 2-1: USB disconnect"));
    CHECK(!strstr(log, "WARNING:") && !strstr(log, "Oops") && !strstr(log, "BUG:"));
}

// The burst of axis changes at 12.5-13.5 s (80 events) overflowed the
// unread file's ring of 64: its next read starts with a fresh snapshot.
UTEST(hid_devices, joystick_ring_overflow_restarts_with_a_snapshot) {
    REQUIRE(js_idle >= 0);
    CHECK(js_idle_snapshot);
    long long now = utest_now_ms();
    if (now < 14000) usleep((unsigned)(14000 - now) * 1000);
    short axis0 = 0;
    CHECK(js_snapshot(js_idle, 12, 6, &axis0));
}

// The tablet (port 4 from 6.5 s): an absolute mouse, so no joystick; at
// its right edge (17 s) it moves a fresh reader of the mixer from the
// middle (512) to x = 1024 in packets of at most 127.
UTEST(hid_devices, tablet_moves_the_mixer_to_its_edge) {
    CHECK(open_named("/dev/input/js%d", 8, 0x40406a13, "Orvex Tablet") < 0);
    int fresh = open("/dev/input/mice", O_RDONLY | O_NONBLOCK);
    REQUIRE(fresh >= 0);
    int dx = 0, packets = 0;
    bool flat = true;
    while (dx < 512 && wait_readable(fresh, 4000)) {
        signed char p[3];
        if (read(fresh, p, 3) != 3) break;
        flat &= p[0] == 0x08 && p[2] == 0 && p[1] > 0 && p[1] <= 127;
        dx += p[1];
        packets++;
    }
    CHECK(dx == 512 && packets == 5 && flat);
    close(fresh);
}

// The touch pad (port 4 from 18 s): a touch of 80 ms at 19.5 s is a tap,
// a click of the left button without motion.
UTEST(hid_devices, touch_pad_tap_is_a_click) {
    int fresh = open("/dev/input/mice", O_RDONLY | O_NONBLOCK);
    REQUIRE(fresh >= 0);
    const unsigned char want[2][3] = {{0x09, 0, 0}, {0x08, 0, 0}};
    int got = 0;
    while (got < 2 && wait_readable(fresh, 4000)) {
        unsigned char p[3];
        if (read(fresh, p, 3) != 3) break;
        if (memcmp(p, want[got], 3)) printf("# touch pad packet %02x %d %d\n", p[0], (signed char)p[1], (signed char)p[2]);
        CHECK(!memcmp(p, want[got], 3));
        got++;
    }
    CHECK(got == 2);
    close(fresh);
}
