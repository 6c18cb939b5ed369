// The game-pad ports: a controller on port 1 and, on port 4, a device of
// an unknown id that "force_keyboard_port=4" makes a keyboard.  The device
// boot's model script: port 1 presses A (bit 24) with the stick's y at 0
// at 6 s and lets go at 6.2 s; port 4 holds scancodes 0x10 and 0x11 at
// 6.5 s, then 0x11 alone at 6.7 s, then none at 6.9 s; port 1 is unplugged
// at 8 s.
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

int open_named(const char* want) {
    for (int i = 0; i < 16; i++) {
        char path[32], name[64] = {};
        snprintf(path, sizeof(path), "/dev/input/event%d", i);
        int fd = open(path, O_RDWR | O_NONBLOCK);
        if (fd < 0) continue;
        if (ioctl(fd, 0x40404506, name) > 0 && !strcmp(name, want)) return fd;
        close(fd);
    }
    return -1;
}

// The next event of a type and code, waiting up to timeout_ms.
bool next_event(int fd, unsigned short type, unsigned short code, int* value, int timeout_ms) {
    for (;;) {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0) return false;
        input_event_rec e;
        if (read(fd, &e, sizeof(e)) != (long)sizeof(e)) return false;
        if (e.type == type && e.code == code) {
            *value = e.value;
            return true;
        }
    }
}
}  // namespace

UTEST(devices_pads, ports_found_at_boot) {
    static char log[1 << 17];
    int n = klogctl(3, log, sizeof(log) - 1);
    REQUIRE(n > 0);
    log[n] = 0;
    CHECK(strstr(log, "Nintendo GameCube/Wii Serial Interface (SI) driver - version 1.1t") != nullptr);
    CHECK(strstr(log, "port 1: GameCube controller (0x0900)\n") != nullptr);
    CHECK(strstr(log, "port 4 forced to keyboard mode\n") != nullptr);
    CHECK(strstr(log, "port 4: GameCube ASCII keyboard (0x0820)\n") != nullptr);
    CHECK(strstr(log, "port 2 transfer error") == nullptr);  // an empty port is no error
}

UTEST(devices_pads, controller_keyboard_rumble_and_unplug) {
    int pad = open_named("GameCube controller");
    int kbd = open_named("GameCube ASCII keyboard");
    REQUIRE(pad >= 0 && kbd >= 0);
    int v = -1;
    CHECK(next_event(pad, 1, 304, &v, 8000) && v == 1);   // A, bit 24
    CHECK(next_event(pad, 3, 1, &v, 1000) && v == 255);  // the y byte 0 reads 255
    CHECK(next_event(pad, 1, 304, &v, 1000) && v == 0);
    CHECK(next_event(kbd, 1, 30, &v, 2000) && v == 1);    // scancode 0x10
    CHECK(next_event(kbd, 1, 48, &v, 1000) && v == 1);    // scancode 0x11
    CHECK(next_event(kbd, 1, 30, &v, 1000) && v == 0);
    CHECK(next_event(kbd, 1, 48, &v, 1000) && v == 0);
    // An effect upload is refused: the controller's motor answers only the
    // rumble event, so a stored effect could never play.
    unsigned char effect[44] = {0, 80, 0xff, 0xff};  // rumble, id -1
    effect[16] = 0x40;                                // strong magnitude 0x4000
    CHECK_ERR(ioctl(pad, 0x802c4580 /* upload, 44 bytes */, effect), ENOSYS);
    CHECK(effect[2] == 0xff && effect[3] == 0xff);    // no id handed out
    // Rumble through a force-feedback event.
    input_event_rec rumble[2] = {{0, 0, 21, 80, 1}, {0, 0, 0, 0, 0}};
    CHECK(write(pad, rumble, sizeof(rumble)) == (long)sizeof(rumble));
    printf("# expect-trace: si: port 1 output 0x00400001\n");
    // Unplugged at 8 s: the device goes at the next scan.
    static char text[8192];
    bool gone = false;
    for (int i = 0; i < 60 && !gone; i++) {
        usleep(100000);
        gone = utest_read_file("/proc/bus/input/devices", text, sizeof(text)) > 0 &&
               !strstr(text, "N: Name=\"GameCube controller\"");
    }
    CHECK(gone);
    static char log[1 << 17];
    int n = klogctl(3, log, sizeof(log) - 1);
    if (n > 0) log[n] = 0;
    CHECK(n > 0 && strstr(log, "port 1: disconnected\n") != nullptr);
    close(pad);
    close(kbd);
}

namespace {
int count_lines(const char* text) {
    static char log[1 << 17];
    int n = klogctl(3, log, sizeof(log) - 1);
    if (n <= 0) return -1;
    log[n] = 0;
    int count = 0;
    for (const char* at = log; (at = strstr(at, text)); at += strlen(text)) ++count;
    return count;
}
}  // namespace

// The ports are scanned once a second, and each scan that finds the
// unknown device on port 4 says again that it is taken as a keyboard.
UTEST(devices_pads, forced_keyboard_warned_at_every_scan) {
    const char* warning = "port 4 forced to keyboard mode\n";
    int first = count_lines(warning);
    REQUIRE(first >= 1);
    long long until = utest_now_ms() + 1500;
    while (count_lines(warning) == first && utest_now_ms() < until) usleep(20000);
    int n0 = count_lines(warning);
    REQUIRE(n0 == first + 1);
    usleep(3500000);  // scans at 1, 2 and 3 s from the last one
    CHECK(count_lines(warning) == n0 + 3);
}
