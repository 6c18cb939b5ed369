// Choosing the clock source through sysfs for a case, with the best
// source put back however the case ends: on return, and at its time
// limit (SIGALRM), where a case left on "jiffies" would leave every later
// case of the boot there.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "utest.h"

namespace clock_source {

constexpr const char* kCurrent = "/sys/devices/system/clocksource/clocksource0/current_clocksource";

// A lone newline chooses the best-rated source; only calls a signal
// handler may make.
inline void restore_best() {
    int fd = open(kCurrent, O_WRONLY);
    if (fd < 0) return;
    if (write(fd, "\n", 1) < 0) {
    }
    close(fd);
}

inline void on_time_limit(int) {
    restore_best();
    static const char note[] = "# time limit: the best clock source put back\n";
    if (write(1, note, sizeof(note) - 1) < 0) {
    }
    _exit(1);
}

// While one lives, the case's time limit puts the best source back first.
struct choice {
    choice() { before = signal(SIGALRM, on_time_limit); }
    ~choice() {
        restore_best();
        signal(SIGALRM, before);
    }
    sighandler_t before;
    choice(const choice&) = delete;
    choice& operator=(const choice&) = delete;
};

// Writes a source's name (with its newline); true when it was taken.
inline bool choose(const char* name) {
    char text[40];
    strncpy(text, name, sizeof(text) - 2);
    text[sizeof(text) - 2] = 0;
    strcat(text, "\n");
    return utest_write_once(kCurrent, text) == (long)strlen(text);
}

}  // namespace clock_source
