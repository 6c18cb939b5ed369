// The "netdev" generic-netlink family from user mode: found through nlctrl
// with its version and groups; device, queue and NAPI requests on lo with
// their errors; NAPI settings need an administrator.
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include "sockets.h"
#include "utest.h"

// Builds generic-netlink requests in a fixed buffer, sends them to the kernel and checks the raw
// bytes that come back. A request starts with its headers and grows by one padded attribute at a
// time; call() sends it and reads one datagram into the shared reply buffer. The parsing helpers
// then walk that buffer, so what they return points into it and must be used before the next
// receive, including the one in set_lo(). The family's number is looked up once per process and
// reused by the later tests.
extern "C" int setuid(unsigned u);

namespace {

constexpr int AF_NETLINK = 16, SOCK_RAW = 3;

struct nlmsghdr {
    unsigned len;
    unsigned short type, flags;
    unsigned seq, pid;
};
struct attr {
    unsigned short len, type;
};
struct sockaddr_nl {
    unsigned short family, pad;
    unsigned pid, groups;
};

// A request under construction: header, generic header, attributes.
struct request {
    alignas(4) unsigned char b[256];
    unsigned n;
    // Bytes 0-15 are the netlink header and 16-19 the generic one (command, version 1, two zero
    // bytes), so attributes start at 20. The length is already valid here, which lets a request
    // without attributes be sent as it is.
    request(unsigned short type, unsigned short flags, unsigned char cmd, unsigned seq) {
        memset(b, 0, sizeof(b));
        auto* h = (nlmsghdr*)b;
        h->type = type;
        h->flags = flags;
        h->seq = seq;
        b[16] = cmd;
        b[17] = 1;
        n = 20;
        h->len = n;
    }
    // The attribute's own length leaves out the padding, while the message length includes it.
    // "netdev" with its terminator is 7 bytes: the attribute says 11, takes 12, and n goes from 20
    // to 32.
    void put(unsigned short type, const void* data, unsigned short len) {
        auto* a = (attr*)(b + n);
        a->len = (unsigned short)(4 + len);
        a->type = type;
        memcpy(a + 1, data, len);
        n += (4 + len + 3) & ~3u;
        ((nlmsghdr*)b)->len = n;
    }
    void put_u32(unsigned short type, unsigned v) { put(type, &v, 4); }
};

alignas(4) unsigned char reply[8192];

// Reads a single datagram. The get requests therefore carry flag 1 (request) without 4
// (acknowledge): asking for both would leave an acknowledgement queued, to be mistaken for the
// next answer.
long call(int fd, const request& r) {
    sockaddr_nl k = {AF_NETLINK, 0, 0, 0};
    if (sendto(fd, r.b, r.n, 0, &k, 12) != (long)r.n) return -1;
    return recvfrom(fd, reply, sizeof(reply), 0, nullptr, nullptr);
}

const attr* find(const unsigned char* p, int len, int type) {
    while (len >= 4) {
        const attr* a = (const attr*)p;
        // A length below 4 would stop the walk from advancing, and one above the remainder would
        // run past the message.
        if (a->len < 4 || a->len > len) return nullptr;
        // The top two bits are flags (nested, network byte order), not part of the type.
        if ((a->type & 0x3fff) == type) return a;
        int step = (a->len + 3) & ~3;
        p += step;
        len -= step;
    }
    return nullptr;
}
unsigned u32_of(const attr* a) { return *(const unsigned*)(a + 1); }

// The acknowledgement's error, or 1 for a message that is not one.
int ack_error(long n) {
    auto* h = (nlmsghdr*)reply;
    // The size is tested first, so a failed receive (-1) gives 1 and leftovers of an earlier reply
    // are not read. An error of 0 means success.
    return n >= 20 && h->type == 2 ? *(int*)(reply + 16) : 1;
}
// The missing-attribute report of an error acknowledgement (0 when none).
unsigned missing_attr() {
    auto* h = (nlmsghdr*)reply;
    if (h->type != 2 || !(h->flags & 0x200)) return 0;
    // The request follows the error whole unless the acknowledgement is capped.
    unsigned at = (h->flags & 0x100) ? 36 : 20 + ((*(unsigned*)(reply + 20) + 3) & ~3u);
    // Uncapped, a 20-byte request is echoed from offset 20, so the reports start at 40. Capped,
    // only its 16-byte header follows the error, hence 36.
    const attr* a = find(reply + at, (int)h->len - (int)at, 5);
    return a ? u32_of(a) : 0;
}

// 0 means not known yet; a failed lookup leaves it 0, so the next call asks again.
int family_id;
int netdev_family(int fd) {
    if (family_id) return family_id;
    request r(16, 1, 3, 1);
    r.put(2, "netdev", 7);
    long n = call(fd, r);
    if (n < 20 || ((nlmsghdr*)reply)->type != 16) return 0;
    const attr* id = find(reply + 20, (int)n - 20, 1);
    family_id = id ? *(const unsigned short*)(id + 1) : 0;
    return family_id;
}

// Sends a 16-byte header and a 16-byte link record for interface 1. The change mask of 1 limits
// the request to the up flag, and flags 5 ask for an acknowledgement on success too, so 0 means
// done.
int set_lo(bool up) {
    int fd = socket(AF_NETLINK, SOCK_RAW, 0);
    alignas(4) unsigned char m[32] = {};
    auto* h = (nlmsghdr*)m;
    h->len = 32;
    h->type = 19;  // RTM_SETLINK
    h->flags = 5;
    *(int*)(m + 20) = 1;
    *(unsigned*)(m + 24) = up ? 1 : 0;
    *(unsigned*)(m + 28) = 1;
    sockaddr_nl k = {AF_NETLINK, 0, 0, 0};
    sendto(fd, m, 32, 0, &k, 12);
    long n = recvfrom(fd, reply, sizeof(reply), 0, nullptr, nullptr);
    close(fd);
    return ack_error(n);
}

}  // namespace

UTEST(netdev_genl, family_through_nlctrl) {
    int fd = socket(AF_NETLINK, SOCK_RAW, 16);
    REQUIRE(fd >= 0);
    request r(16, 1, 3, 1);
    r.put(2, "netdev", 7);
    long n = call(fd, r);
    REQUIRE(n > 20 && ((nlmsghdr*)reply)->type == 16);
    const attr* v = find(reply + 20, (int)n - 20, 3);
    CHECK(v && u32_of(v) == 1);
    const attr* groups = find(reply + 20, (int)n - 20, 7);
    REQUIRE(groups);
    const char* names[2] = {};
    for (int i = 0; i < 2; i++) {
        // Each group is an attribute nested under its position, counted from 1; taking 4 off the
        // length leaves just the payload to search.
        const attr* g = find((const unsigned char*)(groups + 1), groups->len - 4, i + 1);
        const attr* name = g ? find((const unsigned char*)(g + 1), g->len - 4, 1) : nullptr;
        names[i] = name ? (const char*)(name + 1) : "";
    }
    CHECK(!strcmp(names[0], "mgmt") && !strcmp(names[1], "page-pool"));
    close(fd);
}

UTEST(netdev_genl, device_get) {
    int fd = socket(AF_NETLINK, SOCK_RAW, 16);
    REQUIRE(fd >= 0);
    int on = 1;
    // Without this option the error carries no attribute reports, and missing_attr() below would
    // return 0.
    REQUIRE(setsockopt(fd, 270 /* SOL_NETLINK */, 11 /* NETLINK_EXT_ACK */, &on, 4) == 0);
    int id = netdev_family(fd);
    REQUIRE(id > 0);
    request r((unsigned short)id, 1, 1, 2);
    r.put_u32(1, 1);
    long n = call(fd, r);
    REQUIRE(n > 20 && ((nlmsghdr*)reply)->type == id);
    const attr* idx = find(reply + 20, (int)n - 20, 1);
    const attr* xdp = find(reply + 20, (int)n - 20, 3);
    CHECK(idx && u32_of(idx) == 1);
    // Length 12 is the 4-byte header and a 64-bit value, read as two halves because attributes are
    // only 4-byte aligned.
    CHECK(xdp && xdp->len == 12 && u32_of(xdp) == 0 && *((const unsigned*)(xdp + 1) + 1) == 0);
    request none((unsigned short)id, 1, 1, 3);
    n = call(fd, none);
    CHECK(ack_error(n) == -EINVAL);
    CHECK(missing_attr() == 1);
    request gone((unsigned short)id, 1, 1, 4);
    gone.put_u32(1, 999);
    CHECK(ack_error(call(fd, gone)) == -ENODEV);
    close(fd);
}

UTEST(netdev_genl, queues_and_napi_of_lo) {
    int fd = socket(AF_NETLINK, SOCK_RAW, 16);
    REQUIRE(fd >= 0);
    int id = netdev_family(fd);
    REQUIRE(id > 0);
    auto queue_get = [&](unsigned q, unsigned type) {
        request r((unsigned short)id, 1, 10, 5);
        r.put_u32(2, 1);
        r.put_u32(3, type);
        r.put_u32(1, q);
        return call(fd, r);
    };
    // The queue lookups need lo up: the same request gives -ENOENT at the end, once it is down.
    REQUIRE(set_lo(true) == 0);
    long n = queue_get(0, 0);
    REQUIRE(n > 20 && ((nlmsghdr*)reply)->type == id);
    const attr* qid = find(reply + 20, (int)n - 20, 1);
    const attr* qtype = find(reply + 20, (int)n - 20, 3);
    const attr* qif = find(reply + 20, (int)n - 20, 2);
    CHECK(qid && u32_of(qid) == 0 && qtype && u32_of(qtype) == 0 && qif && u32_of(qif) == 1);
    CHECK(ack_error(queue_get(1, 0)) == -EINVAL);
    CHECK(ack_error(queue_get(0, 2)) == -ERANGE);  // the policy: type at most 1
    // The queue dump: receive 0, then transmit 0.
    request d((unsigned short)id, 0x301, 10, 6);
    d.put_u32(2, 1);
    sockaddr_nl k = {AF_NETLINK, 0, 0, 0};
    REQUIRE(sendto(fd, d.b, d.n, 0, &k, 12) == (long)d.n);
    int seen = 0, types[4] = {-1, -1, -1, -1};
    bool done = false;
    // A dump may span several datagrams, each holding several messages, so reading goes on until
    // the done message (type 3).
    while (!done && (n = recvfrom(fd, reply, sizeof(reply), 0, nullptr, nullptr)) > 0) {
        for (long off = 0; off + 16 <= n;) {
            auto* h = (nlmsghdr*)(reply + off);
            if (h->type == 3) done = true;
            if (h->type == id && seen < 4) {
                const attr* t = find(reply + off + 20, (int)h->len - 20, 3);
                types[seen++] = t ? (int)u32_of(t) : -1;
            }
            // A zero length would otherwise leave the offset where it is and loop forever.
            if (h->len < 16) break;
            off += (h->len + 3) & ~3u;
        }
    }
    CHECK(seen == 2 && types[0] == 0 && types[1] == 1);
    // lo has no NAPI context: its dump is empty.
    request nd((unsigned short)id, 0x301, 11, 7);
    nd.put_u32(1, 1);
    REQUIRE(sendto(fd, nd.b, nd.n, 0, &k, 12) == (long)nd.n);
    n = recvfrom(fd, reply, sizeof(reply), 0, nullptr, nullptr);
    CHECK(n >= 16 && ((nlmsghdr*)reply)->type == 3);
    CHECK(set_lo(false) == 0);
    CHECK(ack_error(queue_get(0, 0)) == -ENOENT);
    close(fd);
}

UTEST(netdev_genl, napi_set_needs_an_administrator) {
    // The user id is dropped in a child so that the test process keeps its privileges. Distinct
    // exit codes tell a failed setup (2, 3) from a wrong answer (4).
    pid_t p = fork();
    if (p == 0) {
        if (setuid(1000)) _exit(2);
        int fd = socket(AF_NETLINK, SOCK_RAW, 16);
        int id = netdev_family(fd);
        if (id <= 0) _exit(3);
        request r((unsigned short)id, 5, 14, 8);
        r.put_u32(2, 2);
        _exit(ack_error(call(fd, r)) == -EPERM ? 0 : 4);
    }
    int status = 0;
    waitpid(p, &status, 0);
    CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    int fd = socket(AF_NETLINK, SOCK_RAW, 16);
    int id = netdev_family(fd);
    request r((unsigned short)id, 5, 14, 9);
    r.put_u32(2, 2);
    // The same request from the privileged parent gets past the permission check and fails only
    // because no NAPI context has id 2.
    CHECK(ack_error(call(fd, r)) == -ENOENT);
    close(fd);
}
