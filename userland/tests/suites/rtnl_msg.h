// Routing-netlink requests as the user-mode suites build them: a request
// with its fixed part and attributes, the socket, acknowledgements, and a
// view of a reply's attributes.
#pragma once

#include <stdio.h>
#include <string.h>

#include "sockets.h"

namespace rtnl {

constexpr int AF_NETLINK = 16, SOCK_RAW = 3;
constexpr int NLM_F_REQUEST = 1, NLM_F_MULTI = 2, NLM_F_ACK = 4, NLM_F_ECHO = 8, NLM_F_DUMP = 0x300,
              NLM_F_REPLACE = 0x100, NLM_F_EXCL = 0x200, NLM_F_CREATE = 0x400, NLM_F_APPEND = 0x800;

struct nlmsghdr {
    unsigned len;
    unsigned short type, flags;
    unsigned seq, pid;
};
struct nlattr_u {
    unsigned short len, type;
};
struct sockaddr_nl {
    unsigned short nl_family, nl_pad;
    unsigned nl_pid, nl_groups;
};

// A request: header, a fixed part, attributes (nests by offset).
struct req {
    alignas(4) char buf[1024] = {};
    int len;
    req(int type, int flags, int fixed) : len(16 + fixed) {
        nlmsghdr* h = (nlmsghdr*)buf;
        h->type = (unsigned short)type;
        h->flags = (unsigned short)(flags | NLM_F_REQUEST);
        h->seq = 7;
    }
    void* fixed() { return buf + 16; }
    int put(int type, const void* data, int n) {
        int at = len;
        nlattr_u* a = (nlattr_u*)(buf + len);
        a->len = (unsigned short)(4 + n);
        a->type = (unsigned short)type;
        if (n) memcpy(buf + len + 4, data, (size_t)n);
        len += (4 + n + 3) & ~3;
        return at;
    }
    void put_u32(int type, unsigned v) { put(type, &v, 4); }
    void put_str(int type, const char* s) { put(type, s, (int)strlen(s) + 1); }
    int nest(int type) { return put(type | 0x8000, nullptr, 0); }
    void end(int at) { ((nlattr_u*)(buf + at))->len = (unsigned short)(len - at); }
    long send(int fd) {
        ((nlmsghdr*)buf)->len = (unsigned)len;
        sockaddr_nl k{AF_NETLINK, 0, 0, 0};
        return sendto(fd, buf, (unsigned long)len, 0, &k, 12);
    }
};

// A netlink socket of the protocol bound to the groups, with extended
// acknowledgements on.
inline int open_socket(int protocol = 0, unsigned groups = 0) {
    int fd = socket(AF_NETLINK, SOCK_RAW, protocol);
    sockaddr_nl a{AF_NETLINK, 0, 0, groups};
    if (fd >= 0 && bind(fd, &a, 12)) return -1;
    int on = 1;
    setsockopt(fd, 270, 11, &on, 4);
    return fd;
}

inline char rx[65536];

// Whether the bytes of text appear in the first n bytes of buf.
inline bool holds_text(const char* buf, long n, const char* text) {
    long tl = (long)strlen(text);
    for (long i = 0; i + tl <= n; i++)
        if (!memcmp(buf + i, text, (size_t)tl)) return true;
    return false;
}

// The error of the next acknowledgement (1000 for a timeout or a non-ack,
// 2000 when its text is not the one wanted).
inline int ack_of(int fd, const char* want_text = nullptr) {
    long n = recvfrom(fd, rx, sizeof(rx), 0, nullptr, nullptr);
    if (n < 20 || ((nlmsghdr*)rx)->type != 2) return 1000;
    int err = *(int*)(rx + 16);
    if (want_text && !holds_text(rx, n, want_text)) return 2000;
    return err;
}

// The attributes of a message after its fixed part.
struct msg_view {
    int types[80];
    int ntypes = 0;
    const nlattr_u* at[80] = {};
    msg_view(const nlmsghdr* h, int fixed) {
        int off = 16 + ((fixed + 3) & ~3);
        while (off + 4 <= (int)h->len && ntypes < 80) {
            const nlattr_u* a = (const nlattr_u*)((const char*)h + off);
            if (a->len < 4) break;
            int t = a->type & 0x3fff;
            types[ntypes++] = t;
            if (t < 80 && !at[t]) at[t] = a;
            off += (a->len + 3) & ~3;
        }
    }
    const char* data(int t) const { return at[t] ? (const char*)at[t] + 4 : nullptr; }
    int len(int t) const { return at[t] ? at[t]->len - 4 : -1; }
    unsigned u32(int t) const { return at[t] ? *(const unsigned*)data(t) : 0xdeadbeef; }
    unsigned u8(int t) const { return at[t] ? (unsigned char)*data(t) : 0xdead; }
};

// Sends a dump request and calls fn(header) for every message of the
// answer; the count, or -1000 + error.
template <class F> int dump(int fd, req& r, F fn) {
    if (r.send(fd) <= 0) return -1;
    int count = 0;
    for (;;) {
        long n = recvfrom(fd, rx, sizeof(rx), 0, nullptr, nullptr);
        if (n <= 0) return -1;
        for (long off = 0; off + 16 <= n;) {
            nlmsghdr* h = (nlmsghdr*)(rx + off);
            if (h->type == 3) return count;
            if (h->type == 2) return -1000 + *(int*)(rx + off + 16);
            fn(h);
            count++;
            off += (h->len + 3) & ~3;
        }
    }
}

// A routing-netlink message as a capture record (link type 253) in hex on
// a "# TAG" line, after the capture's header line, for the host's judges.
inline void print_capture_record(const char* tag, const void* msg, unsigned len) {
    printf("# %s a1b2c3d400020004000000000000000000040000000000fd\n", tag);
    static char line[16384];
    int n = snprintf(line, sizeof(line), "# %s 00000000000000000000%04x0000%04x", tag, len + 16, len + 16);
    // The cooked header: to us, ARPHRD_NETLINK, no address, protocol 0.
    n += snprintf(line + n, sizeof(line) - (size_t)n, "0000033800000000000000000000" "0000");
    for (unsigned i = 0; i < len && n + 3 < (int)sizeof(line); i++)
        n += snprintf(line + n, sizeof(line) - (size_t)n, "%02x", ((const unsigned char*)msg)[i]);
    printf("%s\n", line);
}

}  // namespace rtnl
