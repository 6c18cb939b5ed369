// A seeded random HID session (tests/harness/hid_random.py): the boot
// plugs the model's boot keyboard into port 1 and wheel mice into ports 2
// and 3, pulls the mouse of port 2 out and back in, and its script presses
// keys and moves and clicks the mice from 4 s to 14 s.  This suite prints
// every key event of the keyboard and every packet of /dev/input/mice as
// "# hidrand ..." records; the host compares them with what the script
// predicts.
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

constexpr long long kEndMs = 16000;  // two seconds after the script's last input

int keyboard = -1, mice = -1;
unsigned keys, packets;

long long now_us() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

int count_of(const char* text, const char* what) {
    int n = 0;
    for (const char* p = strstr(text, what); p; p = strstr(p + 1, what)) n++;
    return n;
}

}  // namespace

// Opened before the script starts, so that no input is missed, then read
// until the session is over.
UTEST_SETUP(record_session) {
    static char text[16384];
    for (int i = 0; i < 300; i++) {
        if (utest_read_file("/proc/bus/input/devices", text, sizeof(text)) > 0 &&
            strstr(text, "N: Name=\"Orvex Boot keyboard\"") && count_of(text, "N: Name=\"Orvex Wheel mouse\"") == 2)
            break;
        usleep(50000);
    }
    for (int i = 0; i < 16 && keyboard < 0; i++) {
        char path[32], name[64] = {};
        snprintf(path, sizeof(path), "/dev/input/event%d", i);
        int fd = open(path, O_RDONLY | O_NONBLOCK);
        if (fd < 0) continue;
        if (ioctl(fd, 0x40404506, name) > 0 && !strcmp(name, "Orvex Boot keyboard")) keyboard = fd;
        else close(fd);
    }
    mice = open("/dev/input/mice", O_RDONLY | O_NONBLOCK);
    printf("# hidrand readers open at %lld ms\n", utest_now_ms());
    if (keyboard < 0 || mice < 0) return;
    // Key events stamped by the monotonic clock, to time their way to the reader.
    int monotonic = CLOCK_MONOTONIC;
    ioctl(keyboard, 0x800445a0, &monotonic);
    long long lag_sum = 0, lag_max = 0;
    // The whole session, longer than a case may take.
    for (long long now = utest_now_ms(); now < kEndMs; now = utest_now_ms()) {
        pollfd p[2] = {{keyboard, POLLIN, 0}, {mice, POLLIN, 0}};
        if (poll(p, 2, (int)(kEndMs - now)) <= 0) continue;
        input_event_rec e;
        while ((p[0].revents & POLLIN) && read(keyboard, &e, sizeof(e)) == (long)sizeof(e))
            if (e.type == 1 && e.value != 2) {  // key events; autorepeat is not the script's
                printf("# hidrand key %u %d\n", e.code, e.value);
                keys++;
                long long lag = now_us() - ((long long)e.sec * 1000000 + e.usec);
                lag_sum += lag;
                if (lag > lag_max) lag_max = lag;
            }
        signed char m[3];
        while ((p[1].revents & POLLIN) && read(mice, m, 3) == 3) {
            printf("# hidrand mice %u %d %d\n", (unsigned char)m[0], m[1], m[2]);
            packets++;
        }
    }
    printf("# hidrand %u key events, %u packets\n", keys, packets);
    // A figure, not a check: from the input core's event to the reader.
    if (keys) printf("# hidrand key event to read: mean %lld us, max %lld us\n", lag_sum / keys, lag_max);
}

UTEST(hidrand_input, readers_got_records) {
    // The host judges the records (hid_random.py check); here only that some came.
    CHECK(keyboard >= 0 && mice >= 0);
    CHECK(keys > 0 && packets > 0);
}
