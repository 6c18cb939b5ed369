#pragma once
// The terminal calls that change a line's settings, its flow or its input,
// and that a background job of the line's session is stopped at with
// SIGTTOU. Each is made with an argument that leaves the line as it was
// (its own settings read back first), so a call that wrongly goes through
// changes nothing.
#include <errno.h>
#include <signal.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

enum tty_bg_arg { bg_value, bg_termios, bg_termio, bg_sgttyb, bg_cc_record, bg_fg_group, bg_ldisc };

struct tty_bg_call {
    const char* name;
    unsigned long cmd;
    tty_bg_arg kind;
    unsigned long value;  // the argument itself for bg_value, the matching get for bg_cc_record
};

inline constexpr tty_bg_call tty_bg_calls[] = {
    {"TCSETS", 0x802c7414, bg_termios, 0},
    {"TCSETSW", 0x802c7415, bg_termios, 0},
    {"TCSETSF", 0x802c7416, bg_termios, 0},
    {"TCSETA", 0x80147418, bg_termio, 0},
    {"TCSETAW", 0x80147419, bg_termio, 0},
    {"TCSETAF", 0x8014741c, bg_termio, 0},
    {"TIOCSETP", 0x80067409, bg_sgttyb, 0},
    {"TIOCSETN", 0x8006740a, bg_sgttyb, 0},
    {"TIOCSETC", 0x80067411, bg_cc_record, 0x40067412},
    {"TIOCSLTC", 0x80067475, bg_cc_record, 0x40067474},
    {"TCFLSH 0", 0x2000741f, bg_value, 0},
    {"TCFLSH 2", 0x2000741f, bg_value, 2},
    {"TCXONC 1", 0x2000741e, bg_value, 1},
    {"TCSBRK 1", 0x2000741d, bg_value, 1},
    {"TCSBRKP", 0x5425, bg_value, 0},
    {"TIOCSBRK", 0x5427, bg_value, 0},
    {"TIOCCBRK", 0x5428, bg_value, 0},
    {"TIOCSETD", 0x5423, bg_ldisc, 0},
    {"TIOCSPGRP", 0x80047476, bg_fg_group, 0},
};
inline constexpr unsigned tty_bg_call_count = sizeof(tty_bg_calls) / sizeof(tty_bg_calls[0]);

// Makes call c on fd; the ioctl's result (errno set on -1).
inline long tty_bg_call_run(int fd, const tty_bg_call& c) {
    unsigned char rec[44];
    int v = 0;
    memset(rec, 0, sizeof(rec));
    switch (c.kind) {
    case bg_value:
        return ioctl(fd, c.cmd, c.value);
    case bg_termios:
        if (ioctl(fd, 0x402c7413, rec) < 0) return -1;
        return ioctl(fd, c.cmd, rec);
    case bg_termio:
        if (ioctl(fd, 0x40147417, rec) < 0) return -1;
        return ioctl(fd, c.cmd, rec);
    case bg_sgttyb: {
        // The record rebuilds the mode flags: the settings are put back.
        unsigned char saved[44];
        if (ioctl(fd, 0x402c7413, saved) < 0 || ioctl(fd, 0x40067408, rec) < 0) return -1;
        long r = ioctl(fd, c.cmd, rec);
        if (r == 0) ioctl(fd, 0x802c7414, saved);
        return r;
    }
    case bg_cc_record:
        if (ioctl(fd, c.value, rec) < 0) return -1;
        return ioctl(fd, c.cmd, rec);
    case bg_fg_group:
        v = tcgetpgrp(fd);
        return ioctl(fd, c.cmd, &v);
    case bg_ldisc:
        if (ioctl(fd, 0x5424, &v) < 0) return -1;
        return ioctl(fd, c.cmd, &v);
    }
    return -1;
}

inline volatile int tty_bg_sigttou_count;
inline void tty_bg_on_sigttou(int) { tty_bg_sigttou_count = tty_bg_sigttou_count + 1; }
// Counts SIGTTOU from zero in a handler installed without restart.
inline void tty_bg_catch_sigttou() {
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = tty_bg_on_sigttou;
    sigaction(SIGTTOU, &sa, nullptr);
    tty_bg_sigttou_count = 0;
}

// Run by a process of a background group of fd's session (whose group is
// not orphaned): every call, first with a SIGTTOU handler installed
// without restart (the call must raise SIGTTOU once and give EINTR), then
// with SIGTTOU ignored (the call proceeds). result[i] is 0 when call i
// behaved, else 1 (not stopped) or 2 (not let through when ignored).
inline void tty_bg_calls_check(int fd, unsigned char* result) {
    for (unsigned i = 0; i < tty_bg_call_count; i++) {
        tty_bg_catch_sigttou();
        errno = 0;
        long r = tty_bg_call_run(fd, tty_bg_calls[i]);
        result[i] = (r == -1 && errno == EINTR && tty_bg_sigttou_count == 1) ? 0 : 1;
        signal(SIGTTOU, SIG_IGN);
        if (!result[i] && tty_bg_call_run(fd, tty_bg_calls[i]) != 0) result[i] = 2;
    }
    signal(SIGTTOU, SIG_DFL);
}
