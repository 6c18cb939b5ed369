// Ioctls of the virtual consoles.
#include <orvex/errno.h>
#include <orvex/vt.h>

extern "C" int vt_ioctl(tty*, unsigned, unsigned long) { return -ENOIOCTLCMD; }
