// Terminal settings, the terminal's foreground process group and isatty,
// all through the terminal's requests.
#include <errno.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "syscalls.h"

// Terminal calls pass the caller's arguments to one ioctl and turn its raw result into the C
// convention through check. cfmakeraw only edits the struct, so tcsetattr must follow for it to
// take effect.
static_assert(sizeof(struct termios) == 44);

namespace {
// A result of -25 sets errno to 25 and returns -1; zero or more leaves errno alone.
int check(long r) {
    if (r < 0) {
        errno = (int)-r;
        return -1;
    }
    return (int)r;
}
}  // namespace

extern "C" {
int tcgetattr(int fd, struct termios* t) { return check(__sys_ioctl(fd, TCGETS, t)); }

int tcsetattr(int fd, int action, const struct termios* t) {
    // Indexed by action, so the order must follow TCSANOW, TCSADRAIN, TCSAFLUSH (0, 1, 2).
    static const unsigned long requests[3] = {TCSETS, TCSETSW, TCSETSF};
    if (action < 0 || action > 2) {
        errno = EINVAL;
        return -1;
    }
    return check(__sys_ioctl(fd, requests[action], t));
}

int tcflush(int fd, int selector) { return check(__sys_ioctl(fd, TCFLSH, selector)); }

void cfmakeraw(struct termios* t) {
    t->c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
    t->c_oflag &= ~OPOST;
    t->c_lflag &= ~(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    // CSIZE spans several bits, so it is cleared before CS8 goes in.
    t->c_cflag = (t->c_cflag & ~(CSIZE | PARENB)) | CS8;
    t->c_cc[VMIN] = 1;
    t->c_cc[VTIME] = 0;
}

int isatty(int fd) {
    struct termios t;
    return tcgetattr(fd, &t) == 0;
}

pid_t tcgetpgrp(int fd) {
    int pgrp;
    // pgrp is uninitialised unless the request succeeds.
    return check(__sys_ioctl(fd, TIOCGPGRP, &pgrp)) < 0 ? -1 : pgrp;
}

int tcsetpgrp(int fd, pid_t pgrp) { return check(__sys_ioctl(fd, TIOCSPGRP, &pgrp)); }

pid_t tcgetsid(int fd) {
    int sid;
    return check(__sys_ioctl(fd, TIOCGSID, &sid)) < 0 ? -1 : sid;
}
}
