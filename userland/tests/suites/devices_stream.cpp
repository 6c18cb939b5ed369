// A reader of the buttons, the controller on port 1 and the keyboard on
// port 4 for the seeded input streams of tests/user/stream_tests.py: it
// prints every key event as "# ev DEVICE CODE VALUE" until the stream's
// end.  In the ordinary device boot there is no stream and it skips.
#include <fcntl.h>
#include <stdlib.h>
#include <poll.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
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
        int fd = open(path, O_RDONLY | O_NONBLOCK);
        if (fd < 0) continue;
        if (ioctl(fd, 0x40404506, name) > 0 && !strcmp(name, want)) return fd;
        close(fd);
    }
    return -1;
}
}  // namespace

UTEST(devices_stream, report_every_key_event) {
    char arg[32];
    if (utest_read_file("/stream-seconds", arg, sizeof(arg)) <= 0) utest_skip("no input stream in this boot");
    long long until_ms = utest_now_ms() + strtol(arg, nullptr, 10) * 1000ll;
    const char* names[3] = {"gpio-keys", "GameCube controller", "GameCube ASCII keyboard"};
    pollfd p[3];
    for (int i = 0; i < 3; i++) {
        p[i].fd = open_named(names[i]);
        p[i].events = POLLIN;
        REQUIRE(p[i].fd >= 0);
    }
    printf("# stream: ready\n");
    while (utest_now_ms() < until_ms) {
        if (poll(p, 3, 200) <= 0) continue;
        for (int i = 0; i < 3; i++) {
            input_event_rec e;
            while (read(p[i].fd, &e, sizeof(e)) == (long)sizeof(e))
                if (e.type == 1) printf("# ev %d %u %d\n", i, e.code, e.value);
        }
    }
    printf("# stream: end\n");
    for (auto& q : p) close(q.fd);
}
