// Zero-copy completion notices as a sender reads them from its error queue.
#pragma once

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include "sockets.h"

namespace {

struct ext_err {
    unsigned err;
    unsigned char origin, type, code, pad;
    unsigned info, data;
};

// One notice from the error queue: 1, 0 when the queue is empty, -1 when
// the entry is not a zero-copy notice of 0 data bytes.
[[maybe_unused]] int take_notice(int fd, ext_err* ee) {
    constexpr int kDontWait = 0x40, kErrQueue = 0x2000;
    char control[64];
    iovec_u iov = {nullptr, 0};
    msghdr_u m = {nullptr, 0, &iov, 1, control, sizeof(control), 0};
    long n = recvmsg(fd, &m, kErrQueue | kDontWait);
    if (n < 0) return errno == EAGAIN ? 0 : -1;
    unsigned len, level, type;
    memcpy(&len, control, 4);
    memcpy(&level, control + 4, 4);
    memcpy(&type, control + 8, 4);
    if (n != 0 || !(m.flags & kErrQueue) || m.controllen < 12 + sizeof(*ee) || level != 0 || type != 11)
        return -1;
    memcpy(ee, control + 12, sizeof(*ee));
    return ee->err == 0 && ee->origin == 5 ? 1 : -1;
}

// Notices covering ids lo..hi in order, in one entry or several (each
// stream buffer completes when it is acknowledged), all with code; a
// second at most for each.
[[maybe_unused]] bool notices_cover(int fd, unsigned lo, unsigned hi, int code) {
    for (unsigned next = lo; next <= hi;) {
        ext_err ee{};
        int r = 0;
        for (int i = 0; i < 100 && !r; ++i) {
            r = take_notice(fd, &ee);
            if (!r) usleep(10000);
        }
        if (r != 1 || ee.info != next || ee.data > hi || ee.code != code) return false;
        next = (unsigned)ee.data + 1;
    }
    return true;
}

}  // namespace
