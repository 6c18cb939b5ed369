// Where the core-dump cases send their cores: the core pattern saved and
// put back, and a listening socket that takes a dump's connection.
#pragma once

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "sockets.h"
#include "utest.h"

struct unix_address {
    unsigned short family;
    char path[108];
};

// The core pattern as it was, put back by restore() or at the end of the
// case at the latest.
struct saved_core_pattern {
    char text[256] = {};
    bool ok;
    saved_core_pattern() {
        ok = utest_read_file("/proc/sys/kernel/core_pattern", text, sizeof(text)) >= 0;
        if (char* nl = strchr(text, '\n')) *nl = 0;
    }
    void restore() {
        if (ok) utest_write_file("/proc/sys/kernel/core_pattern", text);
    }
    ~saved_core_pattern() { restore(); }
};

// A stream socket listening at dir/name, made the core target ("@" and
// its path): the listening descriptor, or -1.
inline int listen_for_cores(const char* dir, const char* name) {
    unix_address addr = {1 /* AF_UNIX */, {}};
    snprintf(addr.path, sizeof(addr.path), "%s/%s", dir, name);
    unlink(addr.path);
    int listener = socket(1, 1 /* SOCK_STREAM */, 0);
    if (listener < 0) return -1;
    char pattern[sizeof(addr.path) + 1];
    snprintf(pattern, sizeof(pattern), "@%s", addr.path);
    if (bind(listener, &addr, (int)(2 + strlen(addr.path) + 1)) != 0 || listen(listener, 4) != 0 ||
        utest_write_file("/proc/sys/kernel/core_pattern", pattern) != 0) {
        close(listener);
        return -1;
    }
    return listener;
}
