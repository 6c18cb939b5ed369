// IPv6 routes as a program sees them, each case in a network namespace of
// its own with lo up: the host and prefix routes of addresses in
// /proc/net/ipv6_route and route dumps, refused route requests with their
// texts, and 5000 seeded route requests (local, blackhole, unreachable,
// prohibit and throw routes of every length with CREATE, REPLACE and
// EXCL) and route queries answered as a model answers them; routes added
// and deleted through the route ioctls of IPv6 sockets; routes through
// nexthop objects.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "rtnl_msg.h"
#include "syscalls.h"
#include "utest.h"

extern "C" int unshare(unsigned long flags);

using namespace rtnl;

namespace {

constexpr int RTM_SETLINK = 19, RTM_NEWADDR = 20, RTM_NEWROUTE = 24, RTM_DELROUTE = 25, RTM_GETROUTE = 26;
constexpr int IFA_LOCAL = 2;
constexpr int RTA_DST = 1, RTA_SRC = 2, RTA_OIF = 4, RTA_GATEWAY = 5, RTA_PRIORITY = 6, RTA_TABLE = 15, RTA_VIA = 18;

struct ifinfomsg {
    unsigned char family, pad;
    unsigned short type;
    int index;
    unsigned flags, change;
};
struct ifaddrmsg {
    unsigned char family, prefixlen, flags, scope;
    unsigned index;
};
struct rtmsg {
    unsigned char family, dst_len, src_len, tos, table, protocol, scope, type;
    unsigned flags;
};

struct in6 {
    unsigned char b[16];
    bool operator==(const in6& o) const { return !memcmp(b, o.b, 16); }
};

in6 v6(unsigned short a0, unsigned short a1, unsigned short a7) {
    in6 a = {};
    a.b[0] = (unsigned char)(a0 >> 8);
    a.b[1] = (unsigned char)a0;
    a.b[2] = (unsigned char)(a1 >> 8);
    a.b[3] = (unsigned char)a1;
    a.b[14] = (unsigned char)(a7 >> 8);
    a.b[15] = (unsigned char)a7;
    return a;
}

in6 masked(const in6& a, int len) {
    in6 m = {};
    for (int i = 0; i < 16; i++) {
        int bits = len - 8 * i;
        m.b[i] = bits >= 8 ? a.b[i] : bits <= 0 ? 0 : (unsigned char)(a.b[i] & (0xff << (8 - bits)));
    }
    return m;
}

bool prefix_has(const in6& p, int len, const in6& a) { return masked(a, len) == p; }

void hex(char* out, const in6& a) {
    for (int i = 0; i < 16; i++) snprintf(out + 2 * i, 3, "%02x", a.b[i]);
}

int fresh_namespace_with_lo_up(bool strict = false) {
    if (unshare(0x40000000)) return -1;
    int fd = open_socket(0, 0);
    if (fd < 0) return -1;
    if (strict) {
        int on = 1;
        setsockopt(fd, 270, 12, &on, 4);
    }
    req r(RTM_SETLINK, NLM_F_ACK, 16);
    ifinfomsg* m = (ifinfomsg*)r.fixed();
    m->index = 1;
    m->flags = 1;
    m->change = 1;
    r.send(fd);
    return ack_of(fd) == 0 ? fd : -1;
}

int add_address(int fd, const in6& a, int plen) {
    req r(RTM_NEWADDR, NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL, sizeof(ifaddrmsg));
    ifaddrmsg* m = (ifaddrmsg*)r.fixed();
    m->family = 10;
    m->prefixlen = (unsigned char)plen;
    m->index = 1;
    r.put(IFA_LOCAL, a.b, 16);
    r.send(fd);
    return ack_of(fd);
}

struct route_spec {
    in6 dst;
    int len, type, metric;
    int flags;  // NLM_F_* of the request
    int tos = 0, src_len = 0;
    bool oif = true, gateway = false, via = false;
};

int route_request(int fd, int cmd, const route_spec& s, const char* want_text = nullptr) {
    req r(cmd, NLM_F_ACK | (cmd == RTM_NEWROUTE ? s.flags : 0), sizeof(rtmsg));
    rtmsg* m = (rtmsg*)r.fixed();
    m->family = 10;
    m->dst_len = (unsigned char)s.len;
    m->src_len = (unsigned char)s.src_len;
    m->tos = (unsigned char)s.tos;
    m->table = 254;
    m->protocol = 4;
    m->type = (unsigned char)s.type;
    if (s.len) r.put(RTA_DST, s.dst.b, 16);
    if (s.src_len) r.put(RTA_SRC, s.dst.b, 16);
    if (s.oif) r.put_u32(RTA_OIF, 1);
    if (s.gateway) {
        in6 gw = v6(0xfe80, 0, 1);
        r.put(RTA_GATEWAY, gw.b, 16);
    }
    if (s.via) {
        unsigned char via[18] = {10, 0};
        r.put(RTA_VIA, via, 18);
    }
    r.put_u32(RTA_PRIORITY, (unsigned)s.metric);
    r.send(fd);
    return ack_of(fd, want_text);
}

struct route_seen {
    in6 dst;
    int len, type, table;
    unsigned metric;
};

// Dumps the routes; with a tag, each message is also printed as a capture
// record for the host's judge.
int dump_routes(int fd, route_seen* out, int cap, const char* capture_tag = nullptr) {
    req r(RTM_GETROUTE, NLM_F_DUMP, sizeof(rtmsg));
    ((rtmsg*)r.fixed())->family = 10;
    int n = 0;
    int got = dump(fd, r, [&](const nlmsghdr* h) {
        if (h->type != RTM_NEWROUTE || n >= cap) return;
        if (capture_tag) print_capture_record(capture_tag, h, h->len);
        const rtmsg* m = (const rtmsg*)((const char*)h + 16);
        msg_view v(h, sizeof(rtmsg));
        route_seen& s = out[n++];
        memset(&s, 0, sizeof(s));
        if (v.data(RTA_DST)) memcpy(s.dst.b, v.data(RTA_DST), 16);
        s.len = m->dst_len;
        s.type = m->type;
        s.table = (int)v.u32(RTA_TABLE);
        s.metric = v.u32(RTA_PRIORITY);
    });
    return got < 0 ? got : n;
}

in6 last_prefsrc;  // the preferred source of the last answer (:: when none)

// A route query: the error, or 0 with the answer's prefix length and type.
int get_route(int fd, const in6& a, unsigned flags, int dst_len, int* len_out, int* type_out,
              const char* want_text = nullptr) {
    req r(RTM_GETROUTE, NLM_F_ACK, sizeof(rtmsg));
    rtmsg* m = (rtmsg*)r.fixed();
    m->family = 10;
    m->dst_len = (unsigned char)dst_len;
    m->flags = flags;
    r.put(RTA_DST, a.b, 16);
    r.send(fd);
    long n = recvfrom(fd, rx, sizeof(rx), 0, nullptr, nullptr);
    if (n < 20) return 1000;
    nlmsghdr* h = (nlmsghdr*)rx;
    if (h->type == 2) {
        int err = *(int*)(rx + 16);
        if (want_text && !holds_text(rx, n, want_text)) return 2000;
        return err;
    }
    if (h->type != RTM_NEWROUTE) return 3000;
    const rtmsg* rm = (const rtmsg*)(rx + 16);
    *len_out = rm->dst_len;
    *type_out = rm->type;
    msg_view v(h, sizeof(rtmsg));
    if (v.data(7) && v.len(7) == 16) memcpy(last_prefsrc.b, v.data(7), 16);
    else memset(last_prefsrc.b, 0, 16);
    // The acknowledgement follows.
    if (ack_of(fd) != 0) return 4000;
    return 0;
}

char text[131072];

long read_text(const char* path) { return utest_read_file(path, text, sizeof(text)); }

// The line of /proc/net/ipv6_route for a prefix, or null.
const char* route_line(const in6& dst, int len) {
    char want[40];
    hex(want, dst);
    snprintf(want + 32, sizeof(want) - 32, " %02x ", len);
    for (const char* p = text; *p;) {
        if (!strncmp(p, want, 36)) return p;
        const char* nl = strchr(p, '\n');
        if (!nl) break;
        p = nl + 1;
    }
    return nullptr;
}

// The hexadecimal number after any spaces at p; p moves past it.
bool hex_field(const char*& p, unsigned* out) {
    while (*p == ' ') p++;
    unsigned v = 0;
    int digits = 0;
    for (;; p++, digits++) {
        char c = *p;
        int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (d < 0) break;
        v = v * 16 + (unsigned)d;
    }
    *out = v;
    return digits > 0;
}

// Fields of a route line: metric and flags and the device name.
bool line_fields(const char* line, unsigned* metric, unsigned* flags, char* dev) {
    // dst(32) len(2) src(32) len(2) gw(32), then the four words and the name.
    const char* p = line + 32 + 1 + 2 + 1 + 32 + 1 + 2 + 1 + 32;
    unsigned refs, zero;
    if (!hex_field(p, metric) || !hex_field(p, &refs) || !hex_field(p, &zero) || !hex_field(p, flags)) return false;
    while (*p == ' ') p++;
    int n = 0;
    while (*p && *p != '\n' && n < 15) dev[n++] = *p++;
    dev[n] = 0;
    return n > 0;
}

int count_lines(const char* t) {
    int n = 0;
    for (; *t; t++) n += *t == '\n';
    return n;
}

}  // namespace

UTEST(ipv6_route, address_routes_in_proc_and_dumps) {
    int fd = fresh_namespace_with_lo_up();
    REQUIRE(fd >= 0);
    in6 a = v6(0x2001, 0xdb8, 1);
    REQUIRE(add_address(fd, a, 64) == 0);
    usleep(20000);
    REQUIRE(read_text("/proc/net/ipv6_route") > 0);
    if (count_lines(text) != 3) printf("# ipv6_route:\n%s", text);
    CHECK(count_lines(text) == 3);
    unsigned metric, flags;
    char dev[16];
    const char* l = route_line(a, 128);
    REQUIRE(l && line_fields(l, &metric, &flags, dev));
    CHECK(metric == 0 && flags == 0x80200001u && !strcmp(dev, "lo"));
    l = route_line(masked(a, 64), 64);
    REQUIRE(l && line_fields(l, &metric, &flags, dev));
    CHECK(metric == 256 && flags == 0x00200200u && !strcmp(dev, "lo"));
    l = route_line(v6(0, 0, 1), 128);
    REQUIRE(l && line_fields(l, &metric, &flags, dev));
    CHECK(metric == 0 && flags == 0x80200001u);
    route_seen s[8];
    int n = dump_routes(fd, s, 8, "pcap-rtnl6-route");
    fflush(stdout);
    CHECK(n == 3);
    for (int i = 0; i < n; i++) {
        CHECK(s[i].table == 254);
        CHECK(s[i].type == (s[i].len == 128 ? 2 : 1));
    }
    // The /64 on lo is a reject route: a query finds it, the matching tree
    // route carries its prefix.
    int len = -1, type = -1;
    CHECK(get_route(fd, v6(0x2001, 0xdb8, 5), 0, 0, &len, &type) == 0 && len == 128);
    CHECK(last_prefsrc == a);  // source selection: the global address, not ::1
    CHECK(get_route(fd, v6(0x2001, 0xdb8, 5), 0x2000, 0, &len, &type) == 0 && len == 64 && type == 1);
    CHECK(get_route(fd, v6(0x2001, 0xdb9, 5), 0, 0, &len, &type) == -101);
    REQUIRE(read_text("/proc/net/rt6_stats") > 0);
    unsigned st[7];
    const char* p = text;
    bool parsed = true;
    for (unsigned& v : st) parsed = parsed && hex_field(p, &v);
    CHECK(parsed && st[3] == 3);
}

UTEST(ipv6_route, refused_requests_with_their_texts) {
    int fd = fresh_namespace_with_lo_up(true);
    REQUIRE(fd >= 0);
    route_spec r{v6(0x2001, 0xdb8, 0), 64, 7, 1024, NLM_F_CREATE};
    route_spec tos = r;
    tos.tos = 1;
    CHECK(route_request(fd, RTM_NEWROUTE, tos, "Invalid dsfield (tos): option not available for IPv6") == -22);
    route_spec src = r;
    src.src_len = 64;
    CHECK(route_request(fd, RTM_NEWROUTE, src, "Specifying source address requires IPV6_SUBTREES to be enabled") ==
          -22);
    route_spec via = r;
    via.via = true;
    CHECK(route_request(fd, RTM_NEWROUTE, via, "IPv6 does not support RTA_VIA attribute") == -22);
    route_spec t12 = r;
    t12.type = 12;
    CHECK(route_request(fd, RTM_NEWROUTE, t12, "Invalid route type") == -22);
    route_spec gw = r;
    gw.type = 1;
    gw.gateway = true;
    CHECK(route_request(fd, RTM_NEWROUTE, gw, "Egress device can not be loopback device for this route") == -22);
    route_spec big = r;
    big.len = 129;  // more than a 16-byte destination holds
    CHECK(route_request(fd, RTM_NEWROUTE, big) == -22);
    int len, type;
    CHECK(get_route(fd, v6(0x2001, 0xdb8, 5), 0, 64, &len, &type,
                    "ipv6: Invalid values in header for get route request") == -22);
    CHECK(get_route(fd, v6(0, 0, 1), 0, 128, &len, &type) == 0 && len == 128 && type == 2);
    CHECK(get_route(fd, v6(0, 0, 1), 0x1, 128, &len, &type, "ipv6: Invalid flags for get route request") == -22);
    // Replacing what does not exist, deleting what does not exist.
    route_spec rep = r;
    rep.flags = NLM_F_REPLACE;
    CHECK(route_request(fd, RTM_NEWROUTE, rep) == -2);
    CHECK(route_request(fd, RTM_DELROUTE, r) == -3);
}

namespace {

// The model: the routes of the table by prefix and metric.
struct model_route {
    in6 dst;
    int len, metric, type;
    bool live;
};
model_route model[400];
int model_n;

model_route* model_find(const in6& dst, int len, int metric) {
    for (int i = 0; i < model_n; i++)
        if (model[i].live && model[i].len == len && model[i].metric == metric && model[i].dst == dst) return &model[i];
    return nullptr;
}

// The answer a query gets: longest prefix, then the lowest metric.
int model_lookup(const in6& a, int* len, int* type) {
    const model_route* best = nullptr;
    for (int i = 0; i < model_n; i++) {
        const model_route& r = model[i];
        if (!r.live || !prefix_has(r.dst, r.len, a)) continue;
        if (!best || r.len > best->len || (r.len == best->len && r.metric < best->metric)) best = &r;
    }
    if (!best) return -101;
    *len = best->len;
    *type = best->type;
    switch (best->type) {
    case 6: return -22;
    case 7: return -113;
    case 8: return -13;
    case 9: return -101;
    default: return 0;
    }
}

unsigned rng;
unsigned next_rand() {
    rng = rng * 1103515245u + 12345u;
    return rng >> 8;
}

in6 pool[6];

in6 random_addr() {
    in6 a = pool[next_rand() % 6];
    // Vary a few bits so that prefixes split at many depths.
    int flips = (int)(next_rand() % 3);
    for (int i = 0; i < flips; i++) {
        unsigned bit = next_rand() % 128;
        a.b[bit / 8] ^= (unsigned char)(0x80 >> (bit % 8));
    }
    return a;
}

}  // namespace

UTEST(ipv6_route, seeded_requests_against_a_model) {
    int fd = fresh_namespace_with_lo_up();
    REQUIRE(fd >= 0);
    rng = 20261228;
    printf("# seed %u\n", rng);
    pool[0] = v6(0x2001, 0xdb8, 1);
    pool[1] = v6(0x2001, 0xdb8, 0x8000);
    pool[2] = v6(0xfd00, 0x1234, 7);
    pool[3] = v6(0x2001, 0x0db9, 1);
    pool[4] = v6(0x8000, 0, 0);
    pool[5] = v6(0x2400, 0xcafe, 0xbeef);
    model_n = 0;
    // ::1 is there from the start.
    model[model_n++] = {v6(0, 0, 1), 128, 0, 2, true};
    static const int types[] = {2, 6, 7, 8, 9};
    int mismatches = 0, adds = 0, dels = 0, gets = 0;
    for (int step = 0; step < 5000 && mismatches < 5; step++) {
        unsigned op = next_rand() % 10;
        in6 a = random_addr();
        int len = (int)(next_rand() % 129);
        route_spec s{masked(a, len), len, types[next_rand() % 5], 1 + (int)(next_rand() % 3), 0};
        if (op < 5) {
            unsigned f = next_rand() % 4;
            s.flags = f == 0 ? NLM_F_CREATE | NLM_F_EXCL : f == 1 ? NLM_F_CREATE : f == 2 ? NLM_F_REPLACE
                                                                                     : NLM_F_REPLACE | NLM_F_CREATE;
            model_route* m = model_find(s.dst, len, s.metric);
            int want;
            if (m) {
                if (s.flags & NLM_F_REPLACE) {
                    m->type = s.type;
                    want = 0;
                } else {
                    want = -17;
                }
            } else if ((s.flags & NLM_F_REPLACE) && !(s.flags & NLM_F_CREATE)) {
                want = -2;
            } else {
                int slot = 0;
                while (slot < model_n && model[slot].live) slot++;
                if (slot == 400) continue;
                if (slot == model_n) model_n++;
                model[slot] = {s.dst, len, s.metric, s.type, true};
                want = 0;
            }
            int got = route_request(fd, RTM_NEWROUTE, s);
            adds++;
            if (got != want) {
                printf("# step %d: add /%d metric %d type %d flags %#x gave %d, model %d\n", step, len, s.metric,
                       s.type, s.flags, got, want);
                mismatches++;
            }
        } else if (op < 7) {
            // Delete a route the model holds (or a missing one).
            model_route* m = nullptr;
            if (model_n && next_rand() % 4) {
                model_route& c = model[next_rand() % model_n];
                if (c.live && !(c.len == 128 && c.dst == v6(0, 0, 1))) m = &c;
            }
            route_spec d = m ? route_spec{m->dst, m->len, m->type, m->metric, 0} : s;
            if (!m) m = model_find(d.dst, d.len, d.metric);
            if (m && m->len == 128 && m->dst == v6(0, 0, 1)) continue;
            int want = m ? 0 : -3;
            int got = route_request(fd, RTM_DELROUTE, d);
            dels++;
            if (m && got == 0) m->live = false;
            if (got != want) {
                printf("# step %d: delete /%d metric %d gave %d, model %d\n", step, d.len, d.metric, got, want);
                mismatches++;
            }
        } else {
            int wl = -1, wt = -1, gl = -1, gt = -1;
            int want = model_lookup(a, &wl, &wt);
            bool fib = next_rand() & 1;
            int got = get_route(fd, a, fib ? 0x2000 : 0, 0, &gl, &gt);
            gets++;
            bool ok = got == want && (got != 0 || (gl == (fib ? wl : 128) && gt == wt));
            if (!ok) {
                char h[33];
                hex(h, a);
                printf("# step %d: get %s (fib %d) gave %d /%d type %d, model %d /%d type %d\n", step, h, fib, got, gl,
                       gt, want, wl, wt);
                mismatches++;
            }
        }
    }
    printf("# %d adds, %d deletes, %d queries\n", adds, dels, gets);
    CHECK(mismatches == 0);
    // The dump and /proc/net/ipv6_route hold exactly the model's routes.
    static route_seen seen[400];
    int n = dump_routes(fd, seen, 400);
    int live = 0;
    for (int i = 0; i < model_n; i++) live += model[i].live;
    CHECK(n == live);
    int missing = 0;
    for (int i = 0; i < n; i++) {
        model_route* m = model_find(seen[i].dst, seen[i].len, (int)seen[i].metric);
        if (!m || m->type != seen[i].type) missing++;
    }
    CHECK(missing == 0);
    REQUIRE(read_text("/proc/net/ipv6_route") > 0);
    CHECK(count_lines(text) == live);
    int bad_lines = 0;
    for (int i = 0; i < model_n; i++) {
        if (!model[i].live) continue;
        // Several metrics share a prefix: find the line with this metric.
        char want[40];
        hex(want, model[i].dst);
        snprintf(want + 32, sizeof(want) - 32, " %02x ", model[i].len);
        bool found = false;
        for (const char* p = text; *p && !found;) {
            unsigned metric, flags;
            char dev[16];
            if (!strncmp(p, want, 36) && line_fields(p, &metric, &flags, dev) && (int)metric == model[i].metric) {
                unsigned want_flags = model[i].type == 2 ? (model[i].len == 128 && model[i].dst == v6(0, 0, 1)
                                                                ? 0x80200001u : 0x80000001u)
                                                         : 0x00200200u;
                found = flags == want_flags && !strcmp(dev, "lo");
            }
            const char* nl = strchr(p, '\n');
            if (!nl) break;
            p = nl + 1;
        }
        bad_lines += !found;
    }
    CHECK(bad_lines == 0);
}

extern "C" int ioctl(int fd, unsigned long req, ...);

namespace {

// The 72-byte request of SIOCADDRT and SIOCDELRT on IPv6 sockets.
struct in6_rtmsg {
    in6 dst, src, gateway;
    unsigned type;
    unsigned short dst_len, src_len;
    unsigned metric, info, flags;
    int ifindex;
};
static_assert(sizeof(in6_rtmsg) == 72);

int route_ioctl(int sock, unsigned long cmd, const in6& dst, int len) {
    in6_rtmsg r = {};
    r.dst = dst;
    r.dst_len = (unsigned short)len;
    r.metric = 7;
    r.flags = 1;  // up
    r.ifindex = 1;
    return ioctl(sock, cmd, &r) ? -errno : 0;
}

}  // namespace

UTEST(ipv6_route, route_ioctls_add_and_delete) {
    int fd = fresh_namespace_with_lo_up();
    REQUIRE(fd >= 0);
    int sock = socket(10, 2, 0);
    REQUIRE(sock >= 0);
    in6 pfx = v6(0x2001, 0xdb8, 0);
    pfx.b[5] = 0x77;
    // A route through lo to a global prefix is a reject route.
    CHECK(route_ioctl(sock, 0x890b, pfx, 48) == 0);
    REQUIRE(read_text("/proc/net/ipv6_route") > 0);
    unsigned metric, flags;
    char dev[16];
    const char* l = route_line(pfx, 48);
    REQUIRE(l && line_fields(l, &metric, &flags, dev));
    CHECK(metric == 7 && flags == 0x00200200u && !strcmp(dev, "lo"));
    CHECK(route_ioctl(sock, 0x890b, pfx, 48) == -EEXIST);
    CHECK(route_ioctl(sock, 0x890c, pfx, 48) == 0);
    REQUIRE(read_text("/proc/net/ipv6_route") > 0);
    CHECK(!route_line(pfx, 48));
    CHECK(route_ioctl(sock, 0x890c, pfx, 48) == -ESRCH);
    // Without the administration capability: refused.
    struct {
        unsigned version;
        int pid;
    } h = {0x20080522u, 0};
    unsigned d[6] = {};
    REQUIRE(__sys_capset(&h, d) == 0);
    CHECK(route_ioctl(sock, 0x890b, pfx, 48) == -EPERM);
    close(sock);
}

// /proc/net/ipv6_route read in small pieces while routes come and go: each
// read goes on where the last stopped, no route is shown twice, and every
// route that stayed is shown.
UTEST(ipv6_route, proc_file_read_in_pieces_while_routes_change) {
    int fd = fresh_namespace_with_lo_up();
    REQUIRE(fd >= 0);
    int sock = socket(10, 2, 0);
    REQUIRE(sock >= 0);
    const int n = 60;
    for (int i = 0; i < n; i++) CHECK(route_ioctl(sock, 0x890b, v6(0x2001, 0xdb8, (unsigned short)(i + 1)), 128) == 0);
    int pf = open("/proc/net/ipv6_route", O_RDONLY);
    REQUIRE(pf >= 0);
    static char whole[65536];
    long len = 0, got;
    int reads = 0;
    while ((got = read(pf, whole + len, 97)) > 0 && len < (long)sizeof(whole) - 97) {
        len += got;
        // Every third read one of the routes not shown yet goes away.
        if (++reads % 3 == 0 && reads / 3 <= 10)
            CHECK(route_ioctl(sock, 0x890c, v6(0x2001, 0xdb8, (unsigned short)(n + 1 - reads / 3)), 128) == 0);
    }
    close(pf);
    whole[len] = 0;
    int seen[n + 1] = {};
    int lines = 0;
    bool well_formed = true;
    for (const char* l = whole; *l; l++) {
        const char* e = strchr(l, '\n');
        if (!e) break;
        if (e - l != 149 && well_formed) printf("# line of %d: %.*s\n", (int)(e - l), (int)(e - l), l);
        well_formed &= e - l == 149;
        if (!strncmp(l, "20010db8", 8) && !strncmp(l + 32, " 80 ", 4)) {
            unsigned low = (unsigned)strtoul(l + 28, nullptr, 16);
            if (low >= 1 && low <= (unsigned)n) seen[low]++;
        }
        lines++;
        l = e;
    }
    int twice = 0, missing = 0;
    for (int i = 1; i <= n - 10; i++) missing += seen[i] == 0;
    for (int i = 1; i <= n; i++) twice += seen[i] > 1;
    printf("# %d lines in %d reads, %d shown twice, %d missing\n", lines, reads, twice, missing);
    CHECK(well_formed && twice == 0 && missing == 0);
    close(sock);
}

namespace {

constexpr int RTM_NEWNEXTHOP = 104, RTM_DELNEXTHOP = 105;
constexpr int NHA_ID = 1, NHA_GROUP = 2, NHA_BLACKHOLE = 4, NHA_OIF = 5, NHA_GATEWAY = 6;
constexpr int RTA_METRICS = 8, RTA_MULTIPATH = 9, RTA_NH_ID = 30;

struct nhmsg {
    unsigned char family, scope, protocol, resvd;
    unsigned flags;
};

struct nexthop_spec {
    unsigned id;
    int family = 10;
    bool blackhole = false;
    const in6* gateway = nullptr;
    const unsigned* members = nullptr;  // a group of these ids, weight 1
    int nmembers = 0;
    int flags = NLM_F_CREATE | NLM_F_EXCL;
};

int nexthop_request(int fd, const nexthop_spec& s, const char* want_text = nullptr) {
    req r(RTM_NEWNEXTHOP, NLM_F_ACK | s.flags, sizeof(nhmsg));
    nhmsg* m = (nhmsg*)r.fixed();
    m->family = (unsigned char)(s.members ? 0 : s.family);
    m->protocol = 4;
    r.put_u32(NHA_ID, s.id);
    if (s.members) {
        unsigned g[16] = {};  // id, then weight - 1 and reserved
        for (int i = 0; i < s.nmembers; i++) g[2 * i] = s.members[i];
        r.put(NHA_GROUP, g, 8 * s.nmembers);
    } else if (s.blackhole) {
        r.put(NHA_BLACKHOLE, nullptr, 0);
    } else {
        r.put_u32(NHA_OIF, 1);
        if (s.gateway) r.put(NHA_GATEWAY, s.gateway->b, 16);
    }
    r.send(fd);
    return ack_of(fd, want_text);
}

int nexthop_delete(int fd, unsigned id) {
    req r(RTM_DELNEXTHOP, NLM_F_ACK, sizeof(nhmsg));
    r.put_u32(NHA_ID, id);
    r.send(fd);
    return ack_of(fd);
}

// A route of the prefix through nexthop object nh (as "ip -6 route add
// PREFIX nhid NH" asks), optionally with an MTU metric or an interface.
int nh_route(int fd, int cmd, const in6& dst, int len, unsigned nh, unsigned mtu = 0, bool oif = false,
             const char* want_text = nullptr) {
    req r(cmd, NLM_F_ACK | (cmd == RTM_NEWROUTE ? NLM_F_CREATE | NLM_F_EXCL : 0), sizeof(rtmsg));
    rtmsg* m = (rtmsg*)r.fixed();
    m->family = 10;
    m->dst_len = (unsigned char)len;
    m->table = 254;
    m->protocol = 4;
    m->type = 1;
    r.put(RTA_DST, dst.b, 16);
    if (nh) r.put_u32(RTA_NH_ID, nh);
    if (oif) r.put_u32(RTA_OIF, 1);
    if (mtu) {
        int nest = r.nest(RTA_METRICS);
        r.put_u32(2, mtu);
        r.end(nest);
    }
    r.send(fd);
    return ack_of(fd, want_text);
}

// What a dump says of the route of a prefix: its type, nexthop id, output
// interface and whether it carries multipath records; false when absent.
struct nh_route_seen {
    int type;
    unsigned nh_id, oif;
    bool multipath;
};

bool dumped_route(int fd, const in6& dst, int len, nh_route_seen* out) {
    req r(RTM_GETROUTE, NLM_F_DUMP, sizeof(rtmsg));
    ((rtmsg*)r.fixed())->family = 10;
    bool found = false;
    dump(fd, r, [&](const nlmsghdr* h) {
        const rtmsg* m = (const rtmsg*)((const char*)h + 16);
        msg_view v(h, sizeof(rtmsg));
        if (h->type != RTM_NEWROUTE || m->dst_len != len || !v.data(RTA_DST) || memcmp(v.data(RTA_DST), dst.b, 16))
            return;
        found = true;
        *out = {m->type, v.u32(RTA_NH_ID), v.u32(RTA_OIF), v.data(RTA_MULTIPATH) != nullptr};
    });
    return found;
}

struct sockaddr6 {
    unsigned short family, port;
    unsigned flowinfo;
    in6 addr;
    unsigned scope;
};

// Waits until an added address is past duplicate-address detection (which
// runs from a work item even on lo): a socket can be bound to it.
bool usable(const in6& a) {
    for (int i = 0; i < 500; i++) {
        int s = socket(10, 2, 0);
        sockaddr6 sa = {10, 0, 0, a, 0};
        bool ok = s >= 0 && bind(s, &sa, sizeof(sa)) == 0;
        if (s >= 0) close(s);
        if (ok) return true;
        usleep(1000);
    }
    return false;
}

int udp_to(const in6& a) {
    int s = socket(10, 2, 0);
    sockaddr6 sa = {10, 9, 0, a, 0};
    return s >= 0 && connect(s, &sa, sizeof(sa)) == 0 ? s : -1;
}

int path_mtu(int s) {
    int v = 0, l = 4;
    return getsockopt(s, 41, 24, &v, &l) ? -errno : v;
}

long send_one(int s) { return write(s, "x", 1) < 0 ? -errno : 1; }

}  // namespace

// Routes through nexthop objects: refused uses with their texts, dumps and
// /proc lines, traffic over lo through single, blackhole and group objects,
// two routes sharing one path each keeping its own metrics, replacing and
// deleting objects while a connected socket uses them.
UTEST(ipv6_route, routes_through_nexthop_objects) {
    int fd = fresh_namespace_with_lo_up();
    REQUIRE(fd >= 0);
    REQUIRE(add_address(fd, v6(0x2001, 0xdb8, 1), 64) == 0);
    REQUIRE(usable(v6(0x2001, 0xdb8, 1)));
    in6 gw = v6(0xfe80, 0, 1);
    nexthop_spec on_lo{1}, hole{2}, v4{4}, via_gw{5};
    hole.blackhole = true;
    v4.family = 2;
    via_gw.gateway = &gw;
    REQUIRE(nexthop_request(fd, on_lo) == 0);
    REQUIRE(nexthop_request(fd, hole) == 0);
    REQUIRE(nexthop_request(fd, v4) == 0);
    CHECK(nexthop_request(fd, via_gw, "Egress device can not be loopback device for this route") == -22);
    in6 a = v6(0x2001, 0xdb8, 0), b = a, c = a, d = a;
    a.b[5] = 7;
    b.b[5] = 8;
    c.b[5] = 6;
    d.b[5] = 9;
    CHECK(nh_route(fd, RTM_NEWROUTE, a, 64, 99, 0, false, "Nexthop id does not exist") == -22);
    CHECK(nh_route(fd, RTM_NEWROUTE, a, 64, 4, 0, false, "IPv6 routes can not use an IPv4 nexthop") == -22);
    CHECK(nh_route(fd, RTM_NEWROUTE, a, 64, 1, 0, true, "Nexthop specification and nexthop id are mutually exclusive") ==
          -22);
    REQUIRE(nh_route(fd, RTM_NEWROUTE, a, 64, 1) == 0);
    REQUIRE(nh_route(fd, RTM_NEWROUTE, b, 64, 1, 1300) == 0);
    REQUIRE(nh_route(fd, RTM_NEWROUTE, c, 64, 2) == 0);
    nh_route_seen seen{};
    CHECK(dumped_route(fd, a, 64, &seen) && seen.type == 1 && seen.nh_id == 1 && seen.oif == 1);
    CHECK(dumped_route(fd, c, 64, &seen) && seen.type == 6 && seen.nh_id == 2);
    REQUIRE(read_text("/proc/net/ipv6_route") > 0);
    unsigned metric, flags;
    char dev[16];
    const char* l = route_line(a, 64);
    CHECK(l && line_fields(l, &metric, &flags, dev) && metric == 1024 && flags == 1 && !strcmp(dev, "lo"));
    int len = -1, type = -1;
    in6 a5 = a, b5 = b, c5 = c, d5 = d;
    a5.b[15] = b5.b[15] = c5.b[15] = d5.b[15] = 5;
    CHECK(get_route(fd, a5, 0, 0, &len, &type) == 0 && len == 128 && type == 1);
    CHECK(get_route(fd, c5, 0, 0, &len, &type) == -22);

    // Both routes leave through the one path of object 1, each with its own
    // metrics.
    int ua = udp_to(a5), ub = udp_to(b5);
    REQUIRE(ua >= 0 && ub >= 0);
    CHECK(path_mtu(ua) == 65536);
    CHECK(path_mtu(ub) == 1300);
    int ua2 = udp_to(a5);
    CHECK(path_mtu(ua2) == 65536);
    close(ua2);
    sockaddr6 me{};
    int ml = sizeof(me);
    CHECK(getsockname(ua, &me, &ml) == 0 && me.addr == v6(0x2001, 0xdb8, 1));
    // Out through lo and back in as transit traffic, which a host that does
    // not forward counts as an address error.
    long before = utest_file_figure("/proc/net/snmp6", "Ip6InAddrErrors");
    for (int i = 0; i < 3; i++) CHECK(send_one(ua) == 1);
    usleep(20000);
    CHECK(utest_file_figure("/proc/net/snmp6", "Ip6InAddrErrors") - before == 3);
    int uc = socket(10, 2, 0);
    sockaddr6 to_c = {10, 9, 0, c5, 0};
    CHECK(sendto(uc, "x", 1, 0, &to_c, sizeof(to_c)) < 0 && errno == EINVAL);
    close(uc);

    // Object 1 becomes a blackhole under the connected socket, and back.
    nexthop_spec replaced = hole;
    replaced.id = 1;
    replaced.flags = NLM_F_REPLACE;
    CHECK(nexthop_request(fd, replaced) == 0);
    CHECK(send_one(ua) == -EINVAL);
    CHECK(dumped_route(fd, a, 64, &seen) && seen.type == 6 && seen.nh_id == 1);
    nexthop_spec back = on_lo;
    back.flags = NLM_F_REPLACE;
    CHECK(nexthop_request(fd, back) == 0);
    before = utest_file_figure("/proc/net/snmp6", "Ip6InAddrErrors");
    CHECK(send_one(ua) == 1);
    usleep(20000);
    CHECK(utest_file_figure("/proc/net/snmp6", "Ip6InAddrErrors") - before == 1);

    // A group of two paths on lo.
    nexthop_spec three{3};
    REQUIRE(nexthop_request(fd, three) == 0);
    const unsigned members[2] = {1, 3};
    nexthop_spec group{10};
    group.members = members;
    group.nmembers = 2;
    REQUIRE(nexthop_request(fd, group) == 0);
    REQUIRE(nh_route(fd, RTM_NEWROUTE, d, 64, 10) == 0);
    CHECK(dumped_route(fd, d, 64, &seen) && seen.type == 1 && seen.nh_id == 10 && seen.multipath);
    int ud = udp_to(d5);
    CHECK(ud >= 0 && send_one(ud) == 1);

    // Deleting by nexthop id: only routes through that object match.
    CHECK(nh_route(fd, RTM_DELROUTE, b, 64, 3) == -3);
    CHECK(nh_route(fd, RTM_DELROUTE, b, 64, 77, 0, false, "Nexthop id does not exist") == -22);
    CHECK(nh_route(fd, RTM_DELROUTE, b, 64, 1) == 0);
    CHECK(!dumped_route(fd, b, 64, &seen));

    // Deleting object 1 takes its route with it; the group keeps member 3
    // and its route.
    CHECK(nexthop_delete(fd, 1) == 0);
    CHECK(!dumped_route(fd, a, 64, &seen));
    CHECK(send_one(ua) == -ENETUNREACH);
    CHECK(dumped_route(fd, d, 64, &seen) && seen.nh_id == 10);
    CHECK(send_one(ud) == 1);
    CHECK(nexthop_delete(fd, 2) == 0);
    CHECK(!dumped_route(fd, c, 64, &seen));
    close(ua);
    close(ub);
    close(ud);
}
