/*
 * Terminal settings are read with tcgetattr, changed in the record and put back with tcsetattr,
 * which keeps the fields the caller did not touch.
 */
#pragma once
// The terminal settings record of this platform (44 bytes) and its calls.
#include <sys/types.h>
typedef unsigned tcflag_t;
typedef unsigned char cc_t;
typedef unsigned speed_t;
#define NCCS 19
// Four flag words (16 bytes), 19 + 1 characters and two speeds (8 bytes) give 44 bytes without
// padding.
struct termios {
    tcflag_t c_iflag, c_oflag, c_cflag, c_lflag;
    cc_t c_cc[NCCS];
    cc_t c_line;
    speed_t c_ispeed, c_ospeed;
};
// c_cc indexes
#define VINTR 0
#define VQUIT 1
#define VERASE 2
#define VKILL 3
#define VEOF 4
#define VMIN 5
#define VEOL 6
#define VTIME 7
#define VSUSP 12
#define VSTART 13
#define VSTOP 14
// c_iflag
#define IGNBRK 0x1u
#define BRKINT 0x2u
#define IGNPAR 0x4u
#define PARMRK 0x8u
#define INPCK 0x10u
#define ISTRIP 0x20u
#define INLCR 0x40u
#define IGNCR 0x80u
#define ICRNL 0x100u
#define IXON 0x200u
// c_oflag
#define OPOST 0x1u
#define ONLCR 0x2u
// c_cflag
#define CSIZE 0x300u
// Fills both bits of CSIZE; for a smaller character size the field has to be cleared first.
#define CS8 0x300u
#define CREAD 0x800u
#define PARENB 0x1000u
#define CLOCAL 0x8000u
// c_lflag
#define ECHOE 0x2u
#define ECHOK 0x4u
#define ECHO 0x8u
#define ECHONL 0x10u
#define ISIG 0x80u
#define ICANON 0x100u
#define IEXTEN 0x400u
#define TOSTOP 0x400000u
#define NOFLSH 0x80000000u
// tcsetattr actions
#define TCSANOW 0
#define TCSADRAIN 1
// Waits for pending output like TCSADRAIN, and also discards input not yet read.
#define TCSAFLUSH 2
// tcflush selectors
#define TCIFLUSH 0
#define TCOFLUSH 1
#define TCIOFLUSH 2
#ifdef __cplusplus
extern "C" {
#endif
int tcgetattr(int fd, struct termios* t);
int tcsetattr(int fd, int action, const struct termios* t);
int tcflush(int fd, int selector);
// Changes only the record; tcsetattr has to apply it.
void cfmakeraw(struct termios* t);
pid_t tcgetpgrp(int fd);
int tcsetpgrp(int fd, pid_t pgrp);
pid_t tcgetsid(int fd);
#ifdef __cplusplus
}
#endif
