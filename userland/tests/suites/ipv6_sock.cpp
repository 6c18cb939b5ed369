// IPv6 socket services beyond plain datagrams, as a program sees them:
// ping sockets of protocol 58 for unprivileged users, anycast addresses
// joined by sockets, flow labels reserved through the flow-label
// manager, and the path-MTU, address-form and error-extension options.
#include <stdio.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include "capture.h"
#include "icmp_ext.h"
#include "inet6.h"
#include "rtnl_msg.h"
#include "sockets.h"
#include "syscalls.h"
#include "utest.h"

extern "C" {
int setgid(unsigned g);
int setuid(unsigned u);
int ioctl(int fd, unsigned long req, ...);
}

namespace {

constexpr int AF_INET6 = 10, SOCK_DGRAM = 2, IPPROTO_IPV6 = 41, MSG_DONTWAIT = 0x40;

bool set_sysctl(const char* path, const char* text) { return utest_write_once(path, text) == (long)strlen(text); }

struct echo_hdr {
    unsigned char type, code;
    unsigned short sum, id, seq;
};

// The line of /proc/net/icmp6 whose local port is the identifier.
bool icmp6_lists(unsigned short ident) {
    static char text[4096];
    long n = utest_read_file("/proc/net/icmp6", text, sizeof(text) - 1);
    if (n <= 0) return false;
    text[n] = 0;
    char want[48];
    snprintf(want, sizeof(want), "00000000000000000000000000000000:%04X", ident);
    return !strncmp(text, "  sl  local_address                         remote_address", 58) && strstr(text, want);
}

}  // namespace

UTEST(ipv6_sock, ping_sockets_for_the_group_range) {
    lo_up();
    CHECK_ERR(socket(AF_INET6, SOCK_DGRAM, 58), EACCES);  // the default range admits nobody
    REQUIRE(set_sysctl("/proc/sys/net/ipv4/ping_group_range", "0 2147483647"));
    pid_t child = fork();
    if (child == 0) {
        if (setgid(1000) || setuid(1000)) _exit(2);
        int p = socket(AF_INET6, SOCK_DGRAM, 58);
        if (p < 0) _exit(3);
        sockaddr_in6_u to = sa6("::1", 0);
        unsigned char req[8 + 40], in[8 + 40 + 8];
        for (int seq = 1; seq <= 20; seq++) {
            echo_hdr h = {128, 0, 0, 0, (unsigned short)seq};
            memcpy(req, &h, 8);
            for (int i = 0; i < 40; i++) req[8 + i] = (unsigned char)(seq * 3 + i);
            if (sendto(p, req, sizeof(req), 0, &to, sizeof(to)) != (long)sizeof(req)) _exit(4);
            sockaddr_in6_u from{};
            int flen = sizeof(from);
            long n = recvfrom(p, in, sizeof(in), 0, &from, &flen);
            echo_hdr r;
            memcpy(&r, in, 8);
            sockaddr_in6_u me{};
            int mlen = sizeof(me);
            getsockname(p, &me, &mlen);
            if (n != (long)sizeof(req) || r.type != 129 || r.seq != seq || r.id != me.port || me.port == 0 ||
                memcmp(in + 8, req + 8, 40) || from.family != AF_INET6 || !same(from.addr, v6("::1")))
                _exit(5);
            if (seq == 1 && !icmp6_lists(me.port)) _exit(6);
        }
        echo_hdr echo = {128, 0, 0, 0, 1};
        // Sends need the whole address with its scope field.
        if (sendto(p, &echo, 8, 0, &to, 24) != -1 || errno != EINVAL) _exit(7);
        sockaddr_in6_u mapped = sa6("::ffff:7f00:1", 0);
        if (sendto(p, &echo, 8, 0, &mapped, sizeof(mapped)) != -1 || errno != EINVAL) _exit(8);
        sockaddr_in6_u ll = sa6("fe80::1", 0);
        if (sendto(p, &echo, 8, 0, &ll, sizeof(ll)) != -1 || errno != EINVAL) _exit(9);
        echo_hdr reply = {129, 0, 0, 0, 1};
        if (sendto(p, &reply, 8, 0, &to, sizeof(to)) != -1 || errno != EINVAL) _exit(10);
        // Connect takes the short form; a connected socket sends without one.
        if (connect(p, &to, 24)) _exit(11);
        if (sendto(p, &echo, 8, 0, nullptr, 0) != 8) _exit(12);
        if (recvfrom(p, in, sizeof(in), 0, nullptr, nullptr) != 8 || in[0] != 129) _exit(13);
        close(p);
        // A bound socket echoes with the identifier it asked for, once.
        int a = socket(AF_INET6, SOCK_DGRAM, 58), b = socket(AF_INET6, SOCK_DGRAM, 58);
        sockaddr_in6_u at = sa6("::1", 0x4242), me{};
        int mlen = sizeof(me);
        if (bind(a, &at, sizeof(at)) || bind(a, &at, sizeof(at)) != -1 || errno != EINVAL) _exit(14);
        if (getsockname(a, &me, &mlen) || me.port != 0x4242 || !same(me.addr, v6("::1"))) _exit(15);
        if (sendto(a, &echo, 8, 0, &to, sizeof(to)) != 8 || recvfrom(a, in, sizeof(in), 0, nullptr, nullptr) != 8 ||
            in[0] != 129 || in[4] != 0x42 || in[5] != 0x42)
            _exit(16);
        sockaddr_in6_u other = sa6("2001:db8:77::1", 0), lls = sa6("fe80::1", 0);
        if (bind(b, &other, sizeof(other)) != -1 || errno != EADDRNOTAVAIL) _exit(17);
        if (bind(b, &lls, sizeof(lls)) != -1 || errno != EINVAL) _exit(18);
        if (bind(b, &at, 24) != -1 || errno != EINVAL) _exit(19);
        _exit(0);
    }
    int status = -1;
    waitpid(child, &status, 0);
    CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status)) printf("# ping child status %d\n", WEXITSTATUS(status));
    CHECK(set_sysctl("/proc/sys/net/ipv4/ping_group_range", "1 0"));
}

namespace {

constexpr int IPV6_JOIN_ANYCAST = 27, IPV6_LEAVE_ANYCAST = 28;

struct ipv6_mreq_u {
    in6 addr;
    int ifindex;
};

struct in6_ifreq_u {
    in6 addr;
    unsigned plen;
    int ifindex;
};

// Adds (0x8916) or deletes (0x8936) an address of lo.
int lo_address(unsigned long req, const char* addr, unsigned plen) {
    in6_ifreq_u r{v6(addr), plen, 1};
    int ctl = socket(AF_INET6, SOCK_DGRAM, 0);
    int rc = ioctl(ctl, req, &r);
    close(ctl);
    return rc;
}

// The text of a /proc file, or "" when it cannot be read.
const char* proc_text(const char* path) {
    static char text[16384];
    long n = utest_read_file(path, text, sizeof(text) - 1);
    text[n > 0 ? n : 0] = 0;
    return text;
}

// The ipv6_route line of a /128 destination given in 32 hex digits ("" if none).
const char* host_route_line(const char* hex) {
    static char line[256];
    line[0] = 0;
    char want[40];
    snprintf(want, sizeof(want), "%s 80 ", hex);
    const char* t = proc_text("/proc/net/ipv6_route");
    const char* p = strstr(t, want);
    if (!p) return line;
    const char* e = strchr(p, '\n');
    size_t n = e ? (size_t)(e - p) : strlen(p);
    if (n >= sizeof(line)) n = sizeof(line) - 1;
    memcpy(line, p, n);
    line[n] = 0;
    return line;
}

// The next anycast announcement on the socket: its type and address.
int anycast_message(int nl, in6* addr) {
    for (int i = 0; i < 200; i++) {
        long n = recvfrom(nl, rtnl::rx, sizeof(rtnl::rx), MSG_DONTWAIT, nullptr, nullptr);
        if (n < 16) {
            usleep(1000);
            continue;
        }
        const rtnl::nlmsghdr* h = (const rtnl::nlmsghdr*)rtnl::rx;
        rtnl::msg_view v(h, 8);
        if (v.len(5) == 16) memcpy(addr->b, v.data(5), 16);
        return h->type;
    }
    return 0;
}

}  // namespace

UTEST(ipv6_sock, anycast_addresses_joined_by_sockets) {
    lo_up();
    REQUIRE(lo_address(0x8916, "2001:db8:1::1", 64) == 0);
    int nl = rtnl::open_socket();
    int group = 39;
    CHECK(setsockopt(nl, 270, 1, &group, 4) == 0);
    int a = socket(AF_INET6, SOCK_DGRAM, 0), b = socket(AF_INET6, SOCK_DGRAM, 0);
    ipv6_mreq_u m{v6("2001:db8:1::5"), 0};
    CHECK(setsockopt(a, IPPROTO_IPV6, IPV6_JOIN_ANYCAST, &m, sizeof(m)) == 0);
    CHECK(setsockopt(b, IPPROTO_IPV6, IPV6_JOIN_ANYCAST, &m, sizeof(m)) == 0);
    CHECK_ERR(setsockopt(b, IPPROTO_IPV6, IPV6_JOIN_ANYCAST, &m, 19), EINVAL);
    CHECK(!strcmp(proc_text("/proc/net/anycast6"), "1    lo              20010db8000100000000000000000005     2\n"));
    const char* route = host_route_line("20010db8000100000000000000000005");
    CHECK(strstr(route, " 00300001       lo") != nullptr);
    in6 got{};
    CHECK(anycast_message(nl, &got) == 60 && same(got, m.addr));
    CHECK(anycast_message(nl, &got) == 0);  // one announcement for both users
    // Refusals: a unicast address of the host, a multicast group, an
    // unroutable address on a host, another user.
    ipv6_mreq_u unicast{v6("2001:db8:1::1"), 0}, group_addr{v6("ff02::1"), 1}, far{v6("2001:db8:99::5"), 0};
    CHECK_ERR(setsockopt(a, IPPROTO_IPV6, IPV6_JOIN_ANYCAST, &unicast, sizeof(unicast)), EINVAL);
    CHECK_ERR(setsockopt(a, IPPROTO_IPV6, IPV6_JOIN_ANYCAST, &group_addr, sizeof(group_addr)), EINVAL);
    CHECK_ERR(setsockopt(a, IPPROTO_IPV6, IPV6_JOIN_ANYCAST, &far, sizeof(far)), EADDRNOTAVAIL);
    CHECK_ERR(setsockopt(a, IPPROTO_IPV6, IPV6_LEAVE_ANYCAST, &far, sizeof(far)), ENOENT);
    pid_t child = fork();
    if (child == 0) {
        if (setuid(1000)) _exit(2);
        int c = socket(AF_INET6, SOCK_DGRAM, 0);
        _exit(setsockopt(c, IPPROTO_IPV6, IPV6_JOIN_ANYCAST, &m, sizeof(m)) == -1 && errno == EPERM ? 0 : 3);
    }
    int status = -1;
    waitpid(child, &status, 0);
    CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The record, its route and its group stay until the last user leaves.
    close(a);
    CHECK(!strcmp(proc_text("/proc/net/anycast6"), "1    lo              20010db8000100000000000000000005     1\n"));
    CHECK(setsockopt(b, IPPROTO_IPV6, IPV6_LEAVE_ANYCAST, &m, sizeof(m)) == 0);
    CHECK(!strcmp(proc_text("/proc/net/anycast6"), ""));
    CHECK(!strcmp(host_route_line("20010db8000100000000000000000005"), ""));
    CHECK(anycast_message(nl, &got) == 61 && same(got, m.addr));
    // Closing a socket leaves what it joined.
    CHECK(setsockopt(b, IPPROTO_IPV6, IPV6_JOIN_ANYCAST, &m, sizeof(m)) == 0);
    close(b);
    CHECK(!strcmp(proc_text("/proc/net/anycast6"), ""));
    close(nl);
    CHECK(lo_address(0x8936, "2001:db8:1::1", 64) == 0);
}

namespace {

constexpr int IPV6_FLOWLABEL_MGR = 32, IPV6_FLOWINFO_SEND = 33;
constexpr int FL_GET = 0, FL_PUT = 1, FL_RENEW = 2, FL_CREATE = 1, FL_EXCL = 2, FL_REFLECT = 4;

struct flowlabel_req {
    in6 dst;
    unsigned label;
    unsigned char action, share;
    unsigned short flags, expires, linger;
    unsigned pad;
};
static_assert(sizeof(flowlabel_req) == 32);

int flowlabel(int fd, flowlabel_req* r) { return setsockopt(fd, IPPROTO_IPV6, IPV6_FLOWLABEL_MGR, r, sizeof(*r)); }

flowlabel_req label_req(unsigned label, int action, int share, int flags, int linger = 6, int expires = 6) {
    flowlabel_req r{};
    r.dst = v6("::1");
    r.label = label;
    r.action = (unsigned char)action;
    r.share = (unsigned char)share;
    r.flags = (unsigned short)flags;
    r.linger = (unsigned short)linger;
    r.expires = (unsigned short)expires;
    return r;
}

// The ip6_flowlabel line of a label ("" when it is not listed).
const char* label_line(unsigned label) {
    static char line[160];
    line[0] = 0;
    char want[12];
    snprintf(want, sizeof(want), "\n%05X ", label);
    const char* t = proc_text("/proc/net/ip6_flowlabel");
    const char* p = strstr(t, want);
    if (!p) return line;
    p++;
    const char* e = strchr(p, '\n');
    size_t n = e ? (size_t)(e - p) : strlen(p);
    if (n >= sizeof(line)) n = sizeof(line) - 1;
    memcpy(line, p, n);
    line[n] = 0;
    return line;
}

// The fields of a label's line.
struct label_fields {
    unsigned label;
    int share, owner, users;
    long linger, expires;
    char dst[40];
    int opt;
};
bool label_of(unsigned label, label_fields* f) {
    *f = label_fields{};
    char* p = (char*)label_line(label);
    if (!*p) return false;
    f->label = (unsigned)strtoul(p, &p, 16);
    f->share = (int)strtol(p, &p, 10);
    f->owner = (int)strtol(p, &p, 10);
    f->users = (int)strtol(p, &p, 10);
    f->linger = strtol(p, &p, 10);
    f->expires = strtol(p, &p, 10);
    while (*p == ' ') p++;
    if (strlen(p) < 33) return false;
    memcpy(f->dst, p, 32);
    f->opt = (int)strtol(p + 32, &p, 10);
    return f->label == label;
}

// The frames the host's tshark judges (each case prints its own): the
// labelled datagram (status: the label), the datagram with a
// segment-routing header.
using sock_capture = capture_buffer<1024, 2>;

// The flow label of the next IPv6 UDP packet to the port seen on lo; the
// frame goes to the capture.
int label_on_lo(int cap, unsigned short port, sock_capture* keep) {
    unsigned char f[256];
    for (int i = 0; i < 200; i++) {
        long n = recvfrom(cap, f, sizeof(f), MSG_DONTWAIT, nullptr, nullptr);
        if (n < 0) {
            usleep(1000);
            continue;
        }
        if (n >= 14 + 48 && f[12] == 0x86 && f[13] == 0xdd && f[14 + 6] == 17 &&
            (f[14 + 40 + 2] << 8 | f[14 + 40 + 3]) == port) {
            int label = (f[15] & 0xf) << 16 | f[16] << 8 | f[17];
            keep->add(f, (unsigned)n, (unsigned)label);
            return label;
        }
    }
    return -1;
}

}  // namespace

UTEST(ipv6_sock, flow_labels_reserved_shared_and_sent) {
    lo_up();
    CHECK(!strncmp(proc_text("/proc/net/ip6_flowlabel"),
                   "Label S Owner  Users  Linger Expires  Dst                              Opt\n", 72));
    int s = socket(AF_INET6, SOCK_DGRAM, 0);
    // Label 0 with create: a random nonzero label comes back.
    flowlabel_req r = label_req(0, FL_GET, 3, FL_CREATE, 2);
    REQUIRE(flowlabel(s, &r) == 0);
    unsigned label = r.label;
    CHECK(label != 0 && label <= 0xfffff);
    char want[40];
    snprintf(want, sizeof(want), "%05X 3 0      1      6      ", label);
    CHECK(!strncmp(label_line(label), want, 29));  // linger 2 s is raised to 6 s
    label_fields f;
    CHECK(label_of(label, &f) && (f.expires == 5 || f.expires == 6) && f.opt == -1 &&
          !strcmp(f.dst, "00000000000000000000000000000001"));
    // Sent with it when flow information is sent.
    int rx = socket(AF_INET6, SOCK_DGRAM, 0);
    sockaddr_in6_u at = sa6("::1", 4711);
    REQUIRE(bind(rx, &at, sizeof(at)) == 0);
    link_sockaddr ll{17, 3, 1, 0, 0, 0, {}};
    int cap = socket(17, 3, 3);  // every protocol on lo
    REQUIRE(cap >= 0 && bind(cap, &ll, sizeof(ll)) == 0);
    int one = 1;
    CHECK(setsockopt(s, IPPROTO_IPV6, IPV6_FLOWINFO_SEND, &one, 4) == 0);
    sockaddr_in6_u to = sa6("::1", 4711);
    to.flowinfo = label;
    CHECK(sendto(s, "lab", 3, 0, &to, sizeof(to)) == 3);
    sock_capture frames;
    CHECK(label_on_lo(cap, 4711, &frames) == (int)label);
    frames.print("ipv6-flow-lo");
    // A socket that does not hold it may not send it once labels are reserved.
    int other = socket(AF_INET6, SOCK_DGRAM, 0);
    CHECK(setsockopt(other, IPPROTO_IPV6, IPV6_FLOWINFO_SEND, &one, 4) == 0);
    CHECK_ERR(sendto(other, "lab", 3, 0, &to, sizeof(to)), EINVAL);
    // Sharing: exclusively -> EEXIST; share 3 joins for the same user only.
    flowlabel_req excl = label_req(label, FL_GET, 3, FL_EXCL);
    CHECK_ERR(flowlabel(other, &excl), EEXIST);
    flowlabel_req join = label_req(label, FL_GET, 3, 0);
    CHECK(flowlabel(other, &join) == 0);
    CHECK(label_of(label, &f) && f.users == 2);
    pid_t child = fork();
    if (child == 0) {
        if (setuid(1000)) _exit(2);
        int c = socket(AF_INET6, SOCK_DGRAM, 0);
        flowlabel_req j = label_req(label, FL_GET, 3, 0);
        if (flowlabel(c, &j) != -1 || errno != EPERM) _exit(3);
        // Linger beyond 150 s needs the capability.
        flowlabel_req lng = label_req(0, FL_GET, 255, FL_CREATE, 200);
        if (flowlabel(c, &lng) != -1 || errno != EPERM) _exit(4);
        // The 33rd label of a socket once the system holds 32.
        for (int i = 0; i < 32; i++) {
            flowlabel_req n = label_req(0, FL_GET, 255, FL_CREATE);
            if (flowlabel(c, &n)) _exit(10 + i);
        }
        flowlabel_req n = label_req(0, FL_GET, 255, FL_CREATE);
        if (flowlabel(c, &n) != -1 || errno != ENOBUFS) _exit(5);
        close(c);
        _exit(0);
    }
    int status = -1;
    waitpid(child, &status, 0);
    CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status)) printf("# flow-label child status %d\n", WEXITSTATUS(status));
    // Reflection is refused while flowlabel_consistency is on; put, renew.
    flowlabel_req refl = label_req(0, FL_GET, 0, FL_REFLECT);
    CHECK_ERR(flowlabel(s, &refl), EPERM);
    flowlabel_req renew = label_req(label, FL_RENEW, 0, 0, 20, 30);
    CHECK(flowlabel(s, &renew) == 0);
    CHECK(label_of(label, &f) && f.linger == 20 && (f.expires == 29 || f.expires == 30));
    flowlabel_req put = label_req(label, FL_PUT, 0, 0);
    CHECK(flowlabel(s, &put) == 0);
    CHECK_ERR(flowlabel(s, &put), ESRCH);
    flowlabel_req big = label_req(0x100000, FL_GET, 3, FL_CREATE);
    CHECK_ERR(flowlabel(s, &big), EINVAL);
    close(other);
    CHECK(label_of(label, &f) && f.users == 0);  // unused, lingering until it expires
    close(s);
    close(rx);
    close(cap);
}

UTEST(ipv6_sock, router_alert_registrations) {
    constexpr int IPV6_ROUTER_ALERT = 22, IPV6_ROUTER_ALERT_ISOLATE = 30;
    int raw = socket(AF_INET6, 3, 255), udp = socket(AF_INET6, SOCK_DGRAM, 0), icmp = socket(AF_INET6, 3, 58);
    REQUIRE(raw >= 0 && udp >= 0 && icmp >= 0);
    int sel = 0, minus = -1, v = -1, len = 4;
    CHECK(setsockopt(raw, IPPROTO_IPV6, IPV6_ROUTER_ALERT, &sel, 4) == 0);
    CHECK(getsockopt(raw, IPPROTO_IPV6, IPV6_ROUTER_ALERT, &v, &len) == 0 && v == 1);
    CHECK_ERR(setsockopt(raw, IPPROTO_IPV6, IPV6_ROUTER_ALERT, &sel, 4), EADDRINUSE);
    CHECK_ERR(setsockopt(udp, IPPROTO_IPV6, IPV6_ROUTER_ALERT, &sel, 4), ENOPROTOOPT);
    CHECK_ERR(setsockopt(icmp, IPPROTO_IPV6, IPV6_ROUTER_ALERT, &sel, 4), ENOPROTOOPT);
    CHECK(setsockopt(raw, IPPROTO_IPV6, IPV6_ROUTER_ALERT, &minus, 4) == 0);
    CHECK(getsockopt(raw, IPPROTO_IPV6, IPV6_ROUTER_ALERT, &v, &len) == 0 && v == 0);
    CHECK_ERR(setsockopt(raw, IPPROTO_IPV6, IPV6_ROUTER_ALERT, &minus, 4), ENOBUFS);
    int one = 1;
    CHECK(setsockopt(raw, IPPROTO_IPV6, IPV6_ROUTER_ALERT_ISOLATE, &one, 4) == 0);
    CHECK(getsockopt(raw, IPPROTO_IPV6, IPV6_ROUTER_ALERT_ISOLATE, &v, &len) == 0 && v == 1);
    // A registered socket leaves the chain when it closes: a new one may join.
    CHECK(setsockopt(raw, IPPROTO_IPV6, IPV6_ROUTER_ALERT, &sel, 4) == 0);
    close(raw);
    int again = socket(AF_INET6, 3, 255);
    CHECK(setsockopt(again, IPPROTO_IPV6, IPV6_ROUTER_ALERT, &sel, 4) == 0);
    close(again);
    close(udp);
    close(icmp);
}

namespace {

constexpr int IPV6_ADDRFORM = 1, IPV6_RECVERR_RFC4884 = 31, IPV6_PATHMTU = 61;

// The rows of the path-MTU, address-form and error-extension options
// with lo at the given MTU: UDP and TCP sockets, connected or not, to an
// address of lo that no path-MTU result of another case touched, the
// accepted end, a listener, a raw socket, and connected sockets of an
// IPv4 peer through its IPv4-mapped address.
void pathmtu_rows(unsigned lo_mtu) {
    constexpr int SOCK_STREAM = 1, SOCK_RAW = 3;
    printf("# lo at MTU %u\n", lo_mtu);
    REQUIRE(set_lo_mtu((int)lo_mtu) == 0);
    sockaddr_in6_u here = sa6("2001:db8:4884::1", 0), at{};
    int alen = sizeof(at);
    int udp_rx = socket(AF_INET6, SOCK_DGRAM, 0), lfd = socket(AF_INET6, SOCK_STREAM, 0);
    REQUIRE(udp_rx >= 0 && bind(udp_rx, &here, sizeof(here)) == 0 && getsockname(udp_rx, &at, &alen) == 0);
    sockaddr_in6_u udp_at = at;
    alen = sizeof(at);
    REQUIRE(lfd >= 0 && bind(lfd, &here, sizeof(here)) == 0 && listen(lfd, 2) == 0 &&
            getsockname(lfd, &at, &alen) == 0);
    int udp = socket(AF_INET6, SOCK_DGRAM, 0), udp_conn = socket(AF_INET6, SOCK_DGRAM, 0);
    int tcp = socket(AF_INET6, SOCK_STREAM, 0), tcp_conn = socket(AF_INET6, SOCK_STREAM, 0);
    int raw = socket(AF_INET6, SOCK_RAW, 253);
    REQUIRE(connect(udp_conn, &udp_at, sizeof(udp_at)) == 0 && connect(tcp_conn, &at, sizeof(at)) == 0);
    int accepted = accept4(lfd, nullptr, nullptr, 0);
    // Peers over IPv4, reached through IPv4-mapped addresses.
    int udp4 = socket(2, SOCK_DGRAM, 0), l4 = socket(2, SOCK_STREAM, 0);
    loopback_sockaddr u4 = loopback_of(2, 0), t4 = loopback_of(2, 0);
    alen = sizeof(u4);
    REQUIRE(bind(udp4, &u4, sizeof(u4)) == 0 && getsockname(udp4, &u4, &alen) == 0);
    alen = sizeof(t4);
    REQUIRE(bind(l4, &t4, sizeof(t4)) == 0 && listen(l4, 2) == 0 && getsockname(l4, &t4, &alen) == 0);
    int udp_mapped = socket(AF_INET6, SOCK_DGRAM, 0), tcp_mapped = socket(AF_INET6, SOCK_STREAM, 0);
    sockaddr_in6_u mu = sa6("::ffff:7f00:1", u4.port), mt = sa6("::ffff:7f00:1", t4.port);  // ::ffff:127.0.0.1
    REQUIRE(connect(udp_mapped, &mu, sizeof(mu)) == 0 && connect(tcp_mapped, &mt, sizeof(mt)) == 0);
    // An IPv4 route reports at most 65535.
    unsigned v4_mtu = lo_mtu < 65535 ? lo_mtu : 65535;
    // {name, socket, connected, the family option's answer when not
    // connected, the path MTU when connected}
    const struct {
        const char* name;
        int fd;
        bool connected;
        int addrform_err;
        unsigned mtu;
    } rows[] = {
        {"udp", udp, false, ENOTCONN, 0},
        {"udp connected", udp_conn, true, 0, lo_mtu},
        {"tcp", tcp, false, ENOTCONN, 0},
        {"tcp connected", tcp_conn, true, 0, lo_mtu},
        {"tcp accepted", accepted, true, 0, lo_mtu},
        {"tcp listener", lfd, false, ENOTCONN, 0},
        {"raw", raw, false, ENOPROTOOPT, 0},
        {"udp mapped", udp_mapped, true, 0, v4_mtu},
        {"tcp mapped", tcp_mapped, true, 0, v4_mtu},
    };
    for (const auto& r : rows) {
        printf("# %s\n", r.name);
        REQUIRE(r.fd >= 0);
        unsigned char info[40];
        memset(info, 0xa5, sizeof(info));
        int len = sizeof(info), v = -1, vlen = 4;
        if (r.connected) {
            unsigned char zero[28] = {};
            unsigned mtu = 0;
            CHECK(getsockopt(r.fd, IPPROTO_IPV6, IPV6_PATHMTU, info, &len) == 0 && len == 32);
            memcpy(&mtu, info + 28, 4);
            if (mtu != r.mtu) printf("# path MTU %u\n", mtu);
            CHECK(!memcmp(info, zero, 28) && mtu == r.mtu && info[32] == 0xa5);
            len = 31;
            CHECK_ERR(getsockopt(r.fd, IPPROTO_IPV6, IPV6_PATHMTU, info, &len), EINVAL);
            CHECK(getsockopt(r.fd, IPPROTO_IPV6, IPV6_ADDRFORM, &v, &vlen) == 0 && vlen == 4 && v == 10);
        } else {
            CHECK_ERR(getsockopt(r.fd, IPPROTO_IPV6, IPV6_PATHMTU, info, &len), ENOTCONN);
            CHECK_ERR(getsockopt(r.fd, IPPROTO_IPV6, IPV6_ADDRFORM, &v, &vlen), r.addrform_err);
        }
        int one = 1, zero = 0, two = 2, minus = -1;
        CHECK_ERR(setsockopt(r.fd, IPPROTO_IPV6, IPV6_PATHMTU, &one, 4), ENOPROTOOPT);
        CHECK(getsockopt(r.fd, IPPROTO_IPV6, IPV6_RECVERR_RFC4884, &v, &vlen) == 0 && v == 0);
        CHECK(setsockopt(r.fd, IPPROTO_IPV6, IPV6_RECVERR_RFC4884, &one, 4) == 0);
        CHECK(getsockopt(r.fd, IPPROTO_IPV6, IPV6_RECVERR_RFC4884, &v, &vlen) == 0 && v == 1);
        CHECK_ERR(setsockopt(r.fd, IPPROTO_IPV6, IPV6_RECVERR_RFC4884, &two, 4), EINVAL);
        CHECK_ERR(setsockopt(r.fd, IPPROTO_IPV6, IPV6_RECVERR_RFC4884, &minus, 4), EINVAL);
        CHECK_ERR(setsockopt(r.fd, IPPROTO_IPV6, IPV6_RECVERR_RFC4884, &zero, 3), EINVAL);
        CHECK(getsockopt(r.fd, IPPROTO_IPV6, IPV6_RECVERR_RFC4884, &v, &vlen) == 0 && v == 1);
        CHECK(setsockopt(r.fd, IPPROTO_IPV6, IPV6_RECVERR_RFC4884, &zero, 4) == 0);
        CHECK(getsockopt(r.fd, IPPROTO_IPV6, IPV6_RECVERR_RFC4884, &v, &vlen) == 0 && v == 0);
    }
    for (const auto& r : rows) close(r.fd);
    close(udp_rx);
    close(udp4);
    close(l4);
}

}  // namespace

// IPV6_PATHMTU (61): a 32-byte record, a socket address left zero then
// the path's MTU (lo's), only with a route (ENOTCONN otherwise) and a
// buffer of 32 bytes (EINVAL); never set (ENOPROTOOPT). IPV6_ADDRFORM (1)
// reads the family, 10, of a connected TCP or UDP socket (ENOTCONN
// unconnected, ENOPROTOOPT on raw sockets). The RFC 4884 switch (31) takes
// 0 or 1 and reads back. With lo at its first MTU, 65536, and at 9000.
UTEST(ipv6_sock, path_mtu_address_form_and_error_extensions) {
    lo_up();
    REQUIRE(lo_address(0x8916, "2001:db8:4884::1", 64) == 0);
    // The address is tentative until the address work runs (lo skips DAD).
    sockaddr_in6_u here = sa6("2001:db8:4884::1", 0);
    bool usable = false;
    for (int i = 0; i < 200 && !usable; i++) {
        int probe = socket(AF_INET6, SOCK_DGRAM, 0);
        usable = bind(probe, &here, sizeof(here)) == 0;
        close(probe);
        if (!usable) usleep(10000);
    }
    REQUIRE(usable);
    pathmtu_rows(65536);
    pathmtu_rows(9000);
    CHECK(set_lo_mtu(65536) == 0);
    CHECK(lo_address(0x8936, "2001:db8:4884::1", 64) == 0);
}

namespace {

// The in-use count of a line of /proc/net/sockstat or sockstat6 ("UDP:",
// "TCP6:"), -1 when it is missing.
int inuse(const char* path, const char* line) {
    const char* t = proc_text(path);
    char want[24];
    snprintf(want, sizeof(want), "%s inuse ", line);
    const char* p = strstr(t, want);
    return p ? atoi(p + strlen(want)) : -1;
}

}  // namespace

// IPV6_ADDRFORM (1) set with the value 2 turns a connected UDP or TCP
// socket whose peer is IPv4-mapped into an IPv4 socket: it leaves its IPv6
// groups and anycast addresses, counts as UDP or TCP instead of UDPv6 or
// TCPv6, names itself in a 16-byte IPv4 address, keeps its peer, and
// level-41 options are gone (ENOPROTOOPT set, EOPNOTSUPP get, the IPv4
// options' answers). Refusals: an IPv6 datagram held by UDP_CORK (EBUSY,
// looked at first), not connected (ENOTCONN), a short value or another
// value (EINVAL), an IPv6 peer (EADDRNOTAVAIL); other protocols
// ENOPROTOOPT, after the value.
UTEST(ipv6_sock, address_form_turns_mapped_sockets_into_ipv4_ones) {
    constexpr int SOCK_STREAM = 1, IPV6_UNICAST_HOPS = 16, IPV6_JOIN_GROUP = 20, UDP_CORK = 1;
    lo_up();
    REQUIRE(lo_address(0x8916, "2001:db8:4885::1", 64) == 0);
    // Other protocols: the value is looked at first.
    int raw = socket(AF_INET6, 3, 17), four = 2, six = 10;
    CHECK_ERR(setsockopt(raw, IPPROTO_IPV6, IPV6_ADDRFORM, &six, 4), EINVAL);
    CHECK_ERR(setsockopt(raw, IPPROTO_IPV6, IPV6_ADDRFORM, &four, 4), ENOPROTOOPT);
    close(raw);
    const struct {
        const char* name;
        int type;
        const char *v4_line, *v6_line;
    } kinds[] = {{"udp", SOCK_DGRAM, "UDP:", "UDP6:"}, {"tcp", SOCK_STREAM, "TCP:", "TCP6:"}};
    for (const auto& k : kinds) {
        printf("# %s\n", k.name);
        // The IPv4 peer on 127.0.0.1 and an IPv6 one on ::1.
        int peer4 = socket(2, k.type, 0), peer6 = socket(AF_INET6, k.type, 0);
        loopback_sockaddr at4 = loopback_of(2, 0);
        sockaddr_in6_u at6 = sa6("::1", 0);
        int alen = sizeof(at4);
        REQUIRE(bind(peer4, &at4, sizeof(at4)) == 0 && getsockname(peer4, &at4, &alen) == 0);
        alen = sizeof(at6);
        REQUIRE(bind(peer6, &at6, sizeof(at6)) == 0 && getsockname(peer6, &at6, &alen) == 0);
        if (k.type == SOCK_STREAM) REQUIRE(listen(peer4, 2) == 0 && listen(peer6, 2) == 0);
        int two = 2, ten = 10;
        int s = socket(AF_INET6, k.type, 0);
        CHECK_ERR(setsockopt(s, IPPROTO_IPV6, IPV6_ADDRFORM, &two, 4), ENOTCONN);
        if (k.type == SOCK_DGRAM) {
            // An IPv6 datagram held by the cork, before the connection is looked at.
            int one = 1, zero = 0;
            CHECK(setsockopt(s, 17, UDP_CORK, &one, 4) == 0);
            CHECK(sendto(s, "held", 4, 0, &at6, sizeof(at6)) == 4);
            CHECK_ERR(setsockopt(s, IPPROTO_IPV6, IPV6_ADDRFORM, &two, 4), EBUSY);
            CHECK(setsockopt(s, 17, UDP_CORK, &zero, 4) == 0);
            char b[8];
            CHECK(recvfrom(peer6, b, sizeof(b), 0, nullptr, nullptr) == 4 && !memcmp(b, "held", 4));
        }
        CHECK(connect(s, &at6, sizeof(at6)) == 0);
        CHECK_ERR(setsockopt(s, IPPROTO_IPV6, IPV6_ADDRFORM, &ten, 4), EINVAL);
        CHECK_ERR(setsockopt(s, IPPROTO_IPV6, IPV6_ADDRFORM, &two, 3), EINVAL);
        CHECK_ERR(setsockopt(s, IPPROTO_IPV6, IPV6_ADDRFORM, &two, 4), EADDRNOTAVAIL);
        close(s);
        // The mapped socket, with an anycast address and (UDP) a group.
        int m = socket(AF_INET6, k.type, 0);
        ipv6_mreq_u any{v6("2001:db8:4885::5"), 0}, grp{v6("ff02::4885"), 1};
        CHECK(setsockopt(m, IPPROTO_IPV6, IPV6_JOIN_ANYCAST, &any, sizeof(any)) == 0);
        if (k.type == SOCK_DGRAM) CHECK(setsockopt(m, IPPROTO_IPV6, IPV6_JOIN_GROUP, &grp, sizeof(grp)) == 0);
        sockaddr_in6_u mapped = sa6("::ffff:7f00:1", at4.port);  // ::ffff:127.0.0.1
        CHECK(connect(m, &mapped, sizeof(mapped)) == 0);
        int acc = k.type == SOCK_STREAM ? accept4(peer4, nullptr, nullptr, 0) : peer4;
        CHECK(strstr(proc_text("/proc/net/anycast6"), "20010db8488500000000000000000005") != nullptr);
        int v4 = inuse("/proc/net/sockstat", k.v4_line), v6 = inuse("/proc/net/sockstat6", k.v6_line);
        CHECK(setsockopt(m, IPPROTO_IPV6, IPV6_ADDRFORM, &two, 4) == 0);
        CHECK(inuse("/proc/net/sockstat", k.v4_line) == v4 + 1 && inuse("/proc/net/sockstat6", k.v6_line) == v6 - 1);
        CHECK(strstr(proc_text("/proc/net/anycast6"), "20010db8488500000000000000000005") == nullptr);
        CHECK(strstr(proc_text("/proc/net/igmp6"), "ff020000000000000000000000004885") == nullptr);
        loopback_sockaddr name{};
        int nlen = sizeof(name);
        CHECK(getsockname(m, &name, &nlen) == 0 && nlen == 16 && name.family == 2 && name.rest[0] == 127);
        nlen = sizeof(name);
        CHECK(getpeername(m, &name, &nlen) == 0 && nlen == 16 && name.family == 2 && name.port == at4.port);
        int hops = 5, v = -1, vlen = 4;
        CHECK_ERR(setsockopt(m, IPPROTO_IPV6, IPV6_UNICAST_HOPS, &hops, 4), ENOPROTOOPT);
        CHECK_ERR(getsockopt(m, IPPROTO_IPV6, IPV6_ADDRFORM, &v, &vlen), EOPNOTSUPP);
        // Still talking to its peer, both ways.
        char b[8];
        CHECK(sendto(m, "four", 4, 0, nullptr, 0) == 4 && recvfrom(acc, b, sizeof(b), 0, nullptr, nullptr) == 4 && !memcmp(b, "four", 4));
        if (k.type == SOCK_DGRAM) {
            nlen = sizeof(name);
            CHECK(getsockname(m, &name, &nlen) == 0);
            CHECK(sendto(acc, "back", 4, 0, &name, 16) == 4);
        } else {
            CHECK(sendto(acc, "back", 4, 0, nullptr, 0) == 4);
        }
        CHECK(recvfrom(m, b, sizeof(b), 0, nullptr, nullptr) == 4 && !memcmp(b, "back", 4));
        close(m);
        if (acc != peer4) close(acc);
        close(peer4);
        close(peer6);
    }
    CHECK(!strcmp(proc_text("/proc/net/anycast6"), ""));
    CHECK(lo_address(0x8936, "2001:db8:4885::1", 64) == 0);
    // The switch while another process sends, receives and asks for
    // level-41 options on the socket: every call answers, as IPv6 or IPv4.
    int peer4 = socket(2, SOCK_DGRAM, 0);
    loopback_sockaddr at4 = loopback_of(2, 0);
    int alen = sizeof(at4);
    REQUIRE(bind(peer4, &at4, sizeof(at4)) == 0 && getsockname(peer4, &at4, &alen) == 0);
    sockaddr_in6_u mapped = sa6("::ffff:7f00:1", at4.port);  // ::ffff:127.0.0.1
    for (int round = 0; round < 20; round++) {
        int m = socket(AF_INET6, SOCK_DGRAM, 0), two = 2;
        REQUIRE(connect(m, &mapped, sizeof(mapped)) == 0);
        pid_t child = fork();
        if (child == 0) {
            for (int i = 0; i < 100; i++) {
                char b[4];
                int v, vlen = 4;
                if (sendto(m, "r", 1, 0, nullptr, 0) != 1) _exit(2);
                recvfrom(m, b, sizeof(b), MSG_DONTWAIT, nullptr, nullptr);
                getsockopt(m, IPPROTO_IPV6, IPV6_ADDRFORM, &v, &vlen);
            }
            _exit(0);
        }
        for (int i = 0; i < round; i++) __sys_sched_yield();
        CHECK(setsockopt(m, IPPROTO_IPV6, IPV6_ADDRFORM, &two, 4) == 0);
        int status = -1;
        waitpid(child, &status, 0);
        CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        close(m);
        char b[4];
        while (recvfrom(peer4, b, sizeof(b), MSG_DONTWAIT, nullptr, nullptr) > 0) {
        }
    }
    close(peer4);
}

namespace {

// Sends through a raw ICMPv6 socket to ::1 an ICMPv6 error of the type and
// code about a UDP datagram [::1]:sport -> [::1]:9, quoted with the
// extension structure of the kind (its length, in 8-byte units, in byte 4;
// the kernel fills in the checksum).
bool send_icmp6_error_with_ext(int raw, unsigned char type, unsigned char code, unsigned short sport,
                               ext_kind kind) {
    unsigned char m[8 + kExtQuoted + 16] = {type, code};
    unsigned char* q = m + 8;
    unsigned char quoted[48] = {0x60, 0, 0, 0, 0, 88, 17, 64};
    quoted[8 + 15] = quoted[24 + 15] = 1;  // ::1 to ::1
    quoted[40] = (unsigned char)(sport >> 8);
    quoted[41] = (unsigned char)sport;
    quoted[43] = 9;
    quoted[45] = 88;
    memcpy(q, quoted, sizeof(quoted));
    unsigned n = 8 + ext_quote(q, sizeof(quoted), kind);
    if (kind != ext_kind::none) m[4] = kExtQuoted / 8;
    sockaddr_in6_u to = sa6("::1", 0);
    return sendto(raw, m, n, 0, &to, sizeof(to)) == (long)n;
}

}  // namespace

// ICMPv6 errors with an extension structure on the error queue of a UDP
// socket: with the RFC 4884 switch (31) on, the data word of the extended
// error (level 41, type 25) of a destination-unreachable or time-exceeded
// error gives where the structure starts in what is read (16 bits: the
// quoted 128 bytes less the quoted IPv6 and UDP headers), and its third
// byte the invalid flag (bit 0); with the switch off, without a structure
// or for another type, the word is 0.
UTEST(ipv6_sock, error_extensions_on_the_error_queue) {
    lo_up();
    constexpr int IPV6_RECVERR = 25;
    int u = socket(AF_INET6, SOCK_DGRAM, 0), raw = socket(AF_INET6, 3, 58);
    REQUIRE(u >= 0 && raw >= 0);
    sockaddr_in6_u at = sa6("::1", 0);
    int alen = sizeof(at), one = 1;
    REQUIRE(bind(u, &at, sizeof(at)) == 0 && getsockname(u, &at, &alen) == 0);
    REQUIRE(setsockopt(u, IPPROTO_IPV6, IPV6_RECVERR, &one, 4) == 0);
    constexpr unsigned short kAt = 128 - 40 - 8;  // the structure's place in the payload read
    const ext_row rows[] = {
        {"off", 0, 1, 4, ext_kind::valid, ECONNREFUSED, 0, 0},
        {"off, bad checksum", 0, 1, 4, ext_kind::bad_sum, ECONNREFUSED, 0, 0},
        {"valid", 1, 1, 4, ext_kind::valid, ECONNREFUSED, kAt, 0},
        {"bad checksum", 1, 1, 4, ext_kind::bad_sum, ECONNREFUSED, kAt, 1},
        {"short object", 1, 1, 4, ext_kind::short_object, ECONNREFUSED, kAt, 1},
        {"object past the end", 1, 1, 4, ext_kind::long_object, ECONNREFUSED, kAt, 1},
        {"version 1", 1, 1, 4, ext_kind::version_1, ECONNREFUSED, kAt, 0},
        {"no structure", 1, 1, 4, ext_kind::none, ECONNREFUSED, 0, 0},
        {"time exceeded", 1, 3, 0, ext_kind::valid, EHOSTUNREACH, kAt, 0},
        {"time exceeded, short object", 1, 3, 0, ext_kind::short_object, EHOSTUNREACH, kAt, 1},
        {"parameter problem: not looked at", 1, 4, 0, ext_kind::short_object, EPROTO, 0, 0},
    };
    // The extended error in level 41, type 25; origin 3 (ICMPv6).
    ext_rows(u, IPPROTO_IPV6, IPV6_RECVERR_RFC4884, 41, 25, 3, kAt, rows, sizeof(rows) / sizeof(rows[0]),
             [&](const ext_row& r) { return send_icmp6_error_with_ext(raw, r.type, r.code, at.port, r.kind); });
    close(raw);
    close(u);
}

namespace {

// A generic-netlink request to the family: its command and attributes.
struct genl_req : rtnl::req {
    genl_req(int family, int cmd, int flags) : rtnl::req(family, flags, 4) {
        unsigned char* g = (unsigned char*)fixed();
        g[0] = (unsigned char)cmd;
        g[1] = 1;
    }
};

int genl_family_group(int fd, const char* name, int* group);
int genl_family(int fd, const char* name) {
    int group;
    return genl_family_group(fd, name, &group);
}

// The tunnel source the family reports (false when it answers otherwise).
bool tunnel_source(int fd, int family, in6* out) {
    genl_req r(family, 4, 0);
    r.send(fd);
    long n = recvfrom(fd, rtnl::rx, sizeof(rtnl::rx), 0, nullptr, nullptr);
    const rtnl::nlmsghdr* h = (const rtnl::nlmsghdr*)rtnl::rx;
    if (n < 20 || h->type != family) return false;
    rtnl::msg_view v(h, 4);
    if (v.len(1) != 16) return false;
    memcpy(out->b, v.data(1), 16);
    return true;
}

// A segment-routing header of two segments: [0] is filled in by the
// kernel with the destination, [1] is the first hop.
struct srh2 {
    unsigned char nexthdr, hdrlen, type, segments_left, last_entry, flags;
    unsigned short tag;
    in6 segs[2];
};
static_assert(sizeof(srh2) == 40);

}  // namespace

UTEST(ipv6_sock, segment_routing_family_and_headers) {
    lo_up();
    int fd = rtnl::open_socket(16);
    int family = genl_family(fd, "SEG6");
    REQUIRE(family > 0);
    // The tunnel source: set, refused without its attribute (kept), read back.
    genl_req set(family, 3, 4);
    in6 src = v6("2001:db8::55");
    set.put(1, src.b, 16);
    set.send(fd);
    CHECK(rtnl::ack_of(fd) == 0);
    genl_req bare(family, 3, 4);
    bare.send(fd);
    CHECK(rtnl::ack_of(fd) == -EINVAL);
    in6 got{};
    CHECK(tunnel_source(fd, family, &got) && same(got, src));
    genl_req hmac(family, 1, 4);
    hmac.send(fd);
    CHECK(rtnl::ack_of(fd) == -524);
    pid_t child = fork();
    if (child == 0) {
        if (setuid(1000)) _exit(2);
        int u = rtnl::open_socket(16);
        genl_req g(family, 4, 4);
        g.send(u);
        _exit(rtnl::ack_of(u) == -EPERM ? 0 : 3);
    }
    int status = -1;
    waitpid(child, &status, 0);
    CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    close(fd);
    // Sticky headers: segments left 3 with last entry 2 is refused.
    constexpr int IPV6_RTHDR = 57;
    int s = socket(AF_INET6, SOCK_DGRAM, 0);
    unsigned char bad[8 + 48] = {17, 6, 4, 3, 2, 0, 0, 0};
    CHECK_ERR(setsockopt(s, IPPROTO_IPV6, IPV6_RTHDR, bad, sizeof(bad)), EINVAL);
    unsigned char type0[8 + 16] = {17, 2, 0, 1, 0, 0, 0, 0};
    CHECK_ERR(setsockopt(s, IPPROTO_IPV6, IPV6_RTHDR, type0, sizeof(type0)), EINVAL);
    // A valid header leaves with the destination in segment 0 and, with
    // segment routing on, reaches the destination's socket.
    REQUIRE(lo_address(0x8916, "2001:db8:1::1", 64) == 0);
    srh2 h{17, 4, 4, 1, 1, 0, 0, {v6("::"), v6("2001:db8:1::1")}};
    CHECK(setsockopt(s, IPPROTO_IPV6, IPV6_RTHDR, &h, sizeof(h)) == 0);
    srh2 back{};
    int blen = sizeof(back);
    CHECK(getsockopt(s, IPPROTO_IPV6, IPV6_RTHDR, &back, &blen) == 0 && blen == 40 && back.type == 4);
    CHECK(set_sysctl("/proc/sys/net/ipv6/conf/all/seg6_enabled", "1"));
    CHECK(set_sysctl("/proc/sys/net/ipv6/conf/lo/seg6_enabled", "1"));
    int rx = socket(AF_INET6, SOCK_DGRAM, 0);
    sockaddr_in6_u at = sa6("::1", 4712);
    REQUIRE(bind(rx, &at, sizeof(at)) == 0);
    link_sockaddr ll{17, 3, 1, 0, 0, 0, {}};
    int cap = socket(17, 3, 3);
    REQUIRE(cap >= 0 && bind(cap, &ll, sizeof(ll)) == 0);
    bool usable = false;
    for (int i = 0; i < 500 && !usable; i++) {  // the address leaves its DAD work
        int probe = socket(AF_INET6, SOCK_DGRAM, 0);
        sockaddr_in6_u pa = sa6("2001:db8:1::1", 0);
        usable = bind(probe, &pa, sizeof(pa)) == 0;
        close(probe);
        if (!usable) usleep(1000);
    }
    CHECK(sendto(s, "srh", 3, 0, &at, sizeof(at)) == 3);
    unsigned char f[256];
    sock_capture frames;
    bool seen = false;
    for (int i = 0; i < 200 && !seen; i++) {
        long n = recvfrom(cap, f, sizeof(f), MSG_DONTWAIT, nullptr, nullptr);
        if (n < 0) {
            usleep(1000);
            continue;
        }
        seen = n >= 14 + 40 + 40 + 8 && f[14 + 6] == 43 && f[14 + 40 + 2] == 4;
        if (seen) frames.add(f, (unsigned)n, 0);
    }
    frames.print("ipv6-srh-lo");
    CHECK(seen);
    if (seen) {
        in6 dst, seg0, seg1;
        memcpy(dst.b, f + 14 + 24, 16);
        memcpy(seg0.b, f + 14 + 40 + 8, 16);
        memcpy(seg1.b, f + 14 + 40 + 24, 16);
        CHECK(same(dst, v6("2001:db8:1::1")) && same(seg0, v6("::1")) && same(seg1, v6("2001:db8:1::1")));
        CHECK(f[14 + 40 + 3] == 1);
    }
    char buf[8];
    bool arrived = false;
    for (int i = 0; i < 200 && !arrived; i++) {
        arrived = recvfrom(rx, buf, sizeof(buf), MSG_DONTWAIT, nullptr, nullptr) == 3;
        if (!arrived) usleep(1000);
    }
    CHECK(arrived);
    CHECK(set_sysctl("/proc/sys/net/ipv6/conf/all/seg6_enabled", "0"));
    CHECK(set_sysctl("/proc/sys/net/ipv6/conf/lo/seg6_enabled", "0"));
    CHECK(sendto(s, "srh", 3, 0, &at, sizeof(at)) == 3);
    usleep(20000);
    CHECK(recvfrom(rx, buf, sizeof(buf), MSG_DONTWAIT, nullptr, nullptr) == -1);  // dropped where disabled
    close(s);
    close(rx);
    close(cap);
    CHECK(lo_address(0x8936, "2001:db8:1::1", 64) == 0);
}

namespace {

// The family id and the id of its first multicast group.
int genl_family_group(int fd, const char* name, int* group) {
    genl_req r(16, 3, 0);
    r.put(2, name, (int)strlen(name) + 1);
    r.send(fd);
    long n = recvfrom(fd, rtnl::rx, sizeof(rtnl::rx), 0, nullptr, nullptr);
    const rtnl::nlmsghdr* h = (const rtnl::nlmsghdr*)rtnl::rx;
    if (n < 20 || h->type != 16) return 0;
    rtnl::msg_view v(h, 4);
    *group = 0;
    const char* groups = v.data(7);
    if (groups && v.len(7) >= 8) {
        // The first nest of the list: its id attribute (2).
        const char* g = groups + 4;
        int glen = ((const rtnl::nlattr_u*)groups)->len - 4;
        for (int off = 0; off + 4 <= glen;) {
            const rtnl::nlattr_u* a = (const rtnl::nlattr_u*)(g + off);
            if (a->type == 2) memcpy(group, g + off + 4, 4);
            off += (a->len + 3) & ~3;
            if (a->len < 4) break;
        }
    }
    return v.len(1) == 2 ? *(const unsigned short*)v.data(1) : 0;
}

int ioam_cmd(int fd, int family, int cmd, int ns_id, long sc_id, const void* sc_data = nullptr, int sc_len = 0,
             bool sc_none = false, long ns_data = -1) {
    genl_req r(family, cmd, 4);
    if (ns_id >= 0) {
        unsigned short id = (unsigned short)ns_id;
        r.put(1, &id, 2);
    }
    if (ns_data >= 0) r.put_u32(2, (unsigned)ns_data);
    if (sc_id >= 0) r.put_u32(4, (unsigned)sc_id);
    if (sc_data) r.put(5, sc_data, sc_len);
    if (sc_none) r.put(6, nullptr, 0);
    r.send(fd);
    return rtnl::ack_of(fd);
}

// Injects on lo an IPv6 packet to ::1 whose hop-by-hop header holds PadN,
// then an IOAM pre-allocated trace of the namespace, then padding.
long inject_trace(unsigned short ns, int nodelen, int remlen, const unsigned char type[3]) {
    unsigned char f[14 + 40 + 8 + 256] = {};
    f[12] = 0x86;
    f[13] = 0xdd;
    unsigned char* ip = f + 14;
    unsigned char* hbh = ip + 40;
    int optdata = 2 + 8 + 4 * remlen, hlen = 4 + 2 + optdata;
    int pad = (8 - hlen % 8) % 8;
    if (pad == 1) pad = 9;  // PadN needs two bytes
    hlen += pad;
    ip[0] = 0x60;
    ip[4] = (unsigned char)(hlen >> 8);
    ip[5] = (unsigned char)hlen;
    ip[6] = 0;
    ip[7] = 64;
    ip[23] = 1;
    ip[39] = 1;
    hbh[0] = 59;
    hbh[1] = (unsigned char)(hlen / 8 - 1);
    hbh[2] = 1;  // PadN 0: the option starts at a multiple of 4
    unsigned char* o = hbh + 4;
    o[0] = 0x31;
    o[1] = (unsigned char)optdata;
    o[4] = (unsigned char)(ns >> 8);
    o[5] = (unsigned char)ns;
    o[6] = (unsigned char)(nodelen << 3);
    o[7] = (unsigned char)remlen;
    memcpy(o + 8, type, 3);
    if (pad) {
        o[2 + optdata] = 1;
        o[3 + optdata] = (unsigned char)(pad - 2);
    }
    link_sockaddr ll{17, 0xdd86, 1, 0, 0, 0, {}};
    ll.protocol = 0x86dd;
    int inj = socket(17, 3, 0);
    if (inj < 0 || bind(inj, &ll, sizeof(ll))) return -1;
    long n = sendto(inj, f, (unsigned long)(14 + 40 + hlen), 0, &ll, sizeof(ll));
    close(inj);
    return n;
}

// The next trace event: its attributes.
struct trace_event {
    int ns = -1, nodelen = -1;
    unsigned type = 0;
    int len = -1;
    unsigned char data[128];
};
bool next_event(int fd, int family, trace_event* e) {
    for (int i = 0; i < 300; i++) {
        long n = recvfrom(fd, rtnl::rx, sizeof(rtnl::rx), MSG_DONTWAIT, nullptr, nullptr);
        if (n < 20) {
            usleep(1000);
            continue;
        }
        const rtnl::nlmsghdr* h = (const rtnl::nlmsghdr*)rtnl::rx;
        if (h->type != family || (unsigned char)rtnl::rx[16] != 1) continue;
        rtnl::msg_view v(h, 4);
        e->ns = v.len(1) == 2 ? *(const unsigned short*)v.data(1) : -1;
        e->nodelen = (int)v.u8(2);
        e->type = v.u32(3);
        e->len = v.len(4);
        if (e->len > 0 && e->len <= (int)sizeof(e->data)) memcpy(e->data, v.data(4), (size_t)e->len);
        return true;
    }
    return false;
}

unsigned be32_at(const unsigned char* p) { return (unsigned)p[0] << 24 | p[1] << 16 | p[2] << 8 | p[3]; }

}  // namespace

UTEST(ipv6_sock, ioam_namespaces_schemas_and_traces) {
    lo_up();
    int fd = rtnl::open_socket(16);
    int group = 0;
    int family = genl_family_group(fd, "IOAM6", &group);
    REQUIRE(family > 0 && group > 0);
    CHECK(ioam_cmd(fd, family, 1, 7, -1, nullptr, 0, false, 0x11223344) == 0);
    CHECK(ioam_cmd(fd, family, 1, 7, -1) == -EEXIST);
    CHECK(ioam_cmd(fd, family, 1, -1, -1) == -EINVAL);
    CHECK(ioam_cmd(fd, family, 1, 8, -1) == 0);
    const char schema[10] = {'o', 'r', 'v', 'e', 'x', '-', 'i', 'o', 'a', 'm'};
    CHECK(ioam_cmd(fd, family, 4, -1, 5, schema, 10) == 0);
    CHECK(ioam_cmd(fd, family, 4, -1, 5, schema, 10) == -EEXIST);
    static char big[1021];
    CHECK(ioam_cmd(fd, family, 4, -1, 6, big, sizeof(big)) != 0);
    CHECK(ioam_cmd(fd, family, 7, 7, 5) == 0);
    CHECK(ioam_cmd(fd, family, 7, 8, 5) == 0);  // namespace 7 loses it
    CHECK(ioam_cmd(fd, family, 7, 9, 5) == -ENOENT);
    CHECK(ioam_cmd(fd, family, 7, 7, -1) == -EINVAL);
    // The dump: namespace 7 without schema, 8 with schema 5; data only where given.
    genl_req d(family, 3, 0x300);
    int with7 = -2, with8 = -2, data7 = 0, data8 = -2;
    int count = rtnl::dump(fd, d, [&](const rtnl::nlmsghdr* h) {
        rtnl::msg_view v(h, 4);
        int id = v.len(1) == 2 ? *(const unsigned short*)v.data(1) : -1;
        int sc = v.len(4) == 4 ? (int)v.u32(4) : -1;
        if (id == 7) with7 = sc, data7 = (int)v.u32(2);
        if (id == 8) with8 = sc, data8 = v.len(2);
    });
    CHECK(count == 2 && with7 == -1 && with8 == 5 && data7 == 0x11223344 && data8 == -1);
    // A trace of namespace 7 (bits 0, 1, 5, 22) with schema 5 bound: one
    // event whose node holds the fields of those bits.
    CHECK(ioam_cmd(fd, family, 7, 7, 5) == 0);
    int ev = rtnl::open_socket(16);
    CHECK(setsockopt(ev, 270, 1, &group, 4) == 0);
    CHECK(set_sysctl("/proc/sys/net/ipv6/conf/lo/ioam6_enabled", "1"));
    const unsigned char type[3] = {0xc4, 0x00, 0x02};
    CHECK(inject_trace(7, 3, 7, type) > 0);
    trace_event e;
    REQUIRE(next_event(ev, family, &e));
    CHECK(e.ns == 7 && e.nodelen == 3 && e.type == 0xc4000200u && e.len == 28);
    CHECK(be32_at(e.data) == (63u << 24 | 0xffffffu));   // hop limit - 1, node id
    CHECK(be32_at(e.data + 4) == 0xffffffffu);           // ingress lo 0xffff, egress loopback 0xffff
    CHECK(be32_at(e.data + 8) == 0x11223344u);           // the namespace's data
    CHECK(be32_at(e.data + 12) == (3u << 24 | 5));       // schema header: 3 words, id 5
    CHECK(!memcmp(e.data + 16, schema, 10) && e.data[26] == 0 && e.data[27] == 0);
    // Remaining length 3 for a node of 4 words: overflow, no data.
    const unsigned char four[3] = {0xf0, 0, 0};
    CHECK(inject_trace(7, 4, 3, four) > 0);
    REQUIRE(next_event(ev, family, &e));
    CHECK(e.nodelen == 4 && e.len == 0);
    // Unknown namespaces and switched-off devices are left alone.
    CHECK(inject_trace(99, 3, 7, type) > 0);
    CHECK(set_sysctl("/proc/sys/net/ipv6/conf/lo/ioam6_enabled", "0"));
    CHECK(inject_trace(7, 3, 7, type) > 0);
    CHECK(!next_event(ev, family, &e));
    CHECK(ioam_cmd(fd, family, 2, 7, -1) == 0);
    CHECK(ioam_cmd(fd, family, 2, 7, -1) == -ENOENT);
    CHECK(ioam_cmd(fd, family, 2, 8, -1) == 0);
    CHECK(ioam_cmd(fd, family, 5, -1, 5) == 0);
    close(ev);
    close(fd);
}

namespace {

// The drops column (the last) of the /proc/net/udp line of a local port;
// -1 when no line has it.
long udp_drops_of(unsigned short port) {
    const char* t = proc_text("/proc/net/udp");
    char want[16];
    snprintf(want, sizeof(want), ":%04X ", port);
    const char* p = strstr(t, want);
    if (!p) return -1;
    const char* end = strchr(p, '\n');
    if (!end) end = p + strlen(p);
    const char* last = end;
    while (last > p && last[-1] == ' ') last--;
    while (last > p && last[-1] != ' ') last--;
    return atoi(last);
}

}  // namespace

// A join of an anycast address or a group that waited for its locks while
// the address-form option turned the socket into an IPv4 one answers
// ENOPROTOOPT and leaves nothing behind: once every socket is closed,
// /proc/net/anycast6 and /proc/net/igmp6 list none of the addresses. A
// third process keeps the routing lock busy meanwhile (address changes on
// lo), and the group joins run as 65534 too.
UTEST(ipv6_sock, address_form_against_joins_in_flight) {
    constexpr int IPV6_JOIN_GROUP = 20, MCAST_JOIN_GROUP = 42, IPV6_ADDRFORM = 1, ROUNDS = 40;
    lo_up();
    REQUIRE(lo_address(0x8916, "2001:db8:4886::1", 64) == 0);
    int peer4 = socket(2, SOCK_DGRAM, 0);
    loopback_sockaddr at4 = loopback_of(2, 0);
    int alen = sizeof(at4);
    REQUIRE(bind(peer4, &at4, sizeof(at4)) == 0 && getsockname(peer4, &at4, &alen) == 0);
    sockaddr_in6_u mapped = sa6("::ffff:7f00:1", at4.port);  // ::ffff:127.0.0.1
    pid_t busy = fork();
    if (busy == 0) {
        for (;;) {
            lo_address(0x8916, "2001:db8:4887::1", 64);
            lo_address(0x8936, "2001:db8:4887::1", 64);
        }
    }
    const struct {
        const char* name;
        int option;
        unsigned uid;
    } kinds[] = {{"anycast", IPV6_JOIN_ANYCAST, 0}, {"join-group", IPV6_JOIN_GROUP, 0},
                 {"join-group-65534", IPV6_JOIN_GROUP, 65534}, {"mcast-join-group", MCAST_JOIN_GROUP, 0}};
    for (const auto& k : kinds) {
        int joined = 0, refused = 0, other = 0;
        for (int round = 0; round < ROUNDS; round++) {
            int m = socket(AF_INET6, SOCK_DGRAM, 0), two = 2;
            REQUIRE(connect(m, &mapped, sizeof(mapped)) == 0);
            pid_t child = fork();
            if (child == 0) {
                if (k.uid && (setgid(k.uid) || setuid(k.uid))) _exit(100);
                for (int i = 0; i < round % 5; i++) __sys_sched_yield();
                int r;
                if (k.option == IPV6_JOIN_ANYCAST) {
                    ipv6_mreq_u any{v6("2001:db8:4886::5"), 0};
                    r = setsockopt(m, IPPROTO_IPV6, k.option, &any, sizeof(any));
                } else if (k.option == IPV6_JOIN_GROUP) {
                    ipv6_mreq_u grp{v6("ff02::4886"), 1};
                    r = setsockopt(m, IPPROTO_IPV6, k.option, &grp, sizeof(grp));
                } else {
                    unsigned char req[132] = {};  // interface, then the group's socket address
                    unsigned ifindex = 1;
                    sockaddr_in6_u g = sa6("ff02::4886", 0);
                    memcpy(req, &ifindex, 4);
                    memcpy(req + 4, &g, sizeof(g));
                    r = setsockopt(m, IPPROTO_IPV6, k.option, req, sizeof(req));
                }
                _exit(r == 0 ? 0 : errno == ENOPROTOOPT ? 1 : 2);
            }
            for (int i = 0; i < round / 5 % 4; i++) __sys_sched_yield();
            CHECK(setsockopt(m, IPPROTO_IPV6, IPV6_ADDRFORM, &two, 4) == 0);
            int status = -1;
            waitpid(child, &status, 0);
            int code = WIFEXITED(status) ? WEXITSTATUS(status) : 3;
            (code == 0 ? joined : code == 1 ? refused : other)++;
            close(m);
        }
        printf("# %s: %d joined before the change, %d refused after it\n", k.name, joined, refused);
        CHECK(other == 0);
        CHECK(strstr(proc_text("/proc/net/anycast6"), "20010db8488600000000000000000005") == nullptr);
        CHECK(strstr(proc_text("/proc/net/igmp6"), "ff020000000000000000000000004886") == nullptr);
    }
    kill(busy, 9);
    waitpid(busy, nullptr, 0);
    close(peer4);
    lo_address(0x8936, "2001:db8:4887::1", 64);
    CHECK(lo_address(0x8936, "2001:db8:4886::1", 64) == 0);
}

// IPv6 datagrams queued on a socket that then turns into an IPv4 one have
// no IPv4 sender to name: the change drops them, each counted in the drops
// column of /proc/net/udp; what IPv4 sent (to the mapped socket) stays
// and is read from its sender.
UTEST(ipv6_sock, address_form_drops_queued_ipv6_datagrams) {
    constexpr int IPV6_ADDRFORM = 1;
    lo_up();
    int m = socket(AF_INET6, SOCK_DGRAM, 0), peer4 = socket(2, SOCK_DGRAM, 0), peer6 = socket(AF_INET6, SOCK_DGRAM, 0);
    sockaddr_in6_u any6 = sa6("::", 0), me{};
    int alen = sizeof(me);
    REQUIRE(bind(m, &any6, sizeof(any6)) == 0 && getsockname(m, &me, &alen) == 0);
    loopback_sockaddr at4 = loopback_of(2, 0);
    alen = sizeof(at4);
    REQUIRE(bind(peer4, &at4, sizeof(at4)) == 0 && getsockname(peer4, &at4, &alen) == 0);
    sockaddr_in6_u to6 = sa6("::1", me.port);
    loopback_sockaddr to4 = loopback_of(2, me.port);
    CHECK(sendto(peer6, "six", 3, 0, &to6, sizeof(to6)) == 3);
    CHECK(sendto(peer6, "six", 3, 0, &to6, sizeof(to6)) == 3);
    CHECK(sendto(peer4, "four", 4, 0, &to4, sizeof(to4)) == 4);
    sockaddr_in6_u mapped = sa6("::ffff:7f00:1", at4.port);
    REQUIRE(connect(m, &mapped, sizeof(mapped)) == 0);
    int two = 2;
    REQUIRE(setsockopt(m, IPPROTO_IPV6, IPV6_ADDRFORM, &two, 4) == 0);
    char b[8];
    loopback_sockaddr from{};
    int flen = sizeof(from);
    CHECK(recvfrom(m, b, sizeof(b), MSG_DONTWAIT, &from, &flen) == 4 && !memcmp(b, "four", 4));
    CHECK(flen == 16 && from.family == 2 && from.port == at4.port && from.rest[0] == 127 && from.rest[3] == 1);
    CHECK_ERR(recvfrom(m, b, sizeof(b), MSG_DONTWAIT, nullptr, nullptr), EAGAIN);
    CHECK(udp_drops_of(me.port) == 2);
    close(m);
    close(peer4);
    close(peer6);
}

namespace {

void swap_options_while_sending(int type) {
    constexpr int IPV6_RECVHOPOPTS = 53, IPV6_HOPOPTS = 54, SENDS = 6000;
    lo_up();
    int proto = type == SOCK_DGRAM ? 0 : 253;  // raw: the protocol kept for experiments
    int r = socket(AF_INET6, type, proto), s = socket(AF_INET6, type, proto), on = 1, big = 4 << 20;
    sockaddr_in6_u at = sa6("::1", 0);
    int alen = sizeof(at);
    REQUIRE(bind(r, &at, sizeof(at)) == 0 && getsockname(r, &at, &alen) == 0);
    REQUIRE(setsockopt(r, IPPROTO_IPV6, IPV6_RECVHOPOPTS, &on, 4) == 0);
    REQUIRE(setsockopt(r, 1, 33, &big, 4) == 0);  // SO_RCVBUFFORCE
    // Two headers of different lengths, each one option of a type that
    // receivers skip (0x1e) with a pattern of its own: next header,
    // length in 8-byte units less one, option type, option length.
    // Records of different sizes take memory of different sizes: a record
    // freed under a sender is not simply taken again by the next one.
    unsigned char hdr[2][200];
    const int hlen[2] = {8, 200};
    for (int h = 0; h < 2; h++) {
        hdr[h][0] = 0;
        hdr[h][1] = (unsigned char)(hlen[h] / 8 - 1);
        hdr[h][2] = 0x1e;
        hdr[h][3] = (unsigned char)(hlen[h] - 4);
        for (int i = 4; i < hlen[h]; i++) hdr[h][i] = (unsigned char)(0x40 * (h + 1) + i);
    }
    REQUIRE(setsockopt(s, IPPROTO_IPV6, IPV6_HOPOPTS, hdr[0], hlen[0]) == 0);
    pid_t child = fork();
    if (child == 0) {
        for (int i = 0; i < SENDS; i++)
            if (sendto(s, &i, sizeof(i), 0, &at, sizeof(at)) != (long)sizeof(i)) _exit(1);
        _exit(0);
    }
    int swaps = 0, status = -1, got = 0, whole = 0;
    // Reads what has come so far.
    auto drain = [&]() {
        for (;;) {
            int v;
            unsigned char ctl[256];
            iovec_u iov{&v, sizeof(v)};
            msghdr_u msg{nullptr, 0, &iov, 1, ctl, sizeof(ctl), 0};
            if (recvmsg(r, &msg, MSG_DONTWAIT) != (long)sizeof(v)) return;
            got++;
            each_cmsg(ctl, msg.controllen, [&](unsigned level, unsigned type, const unsigned char* d, unsigned n) {
                if (level == 41 && type == IPV6_HOPOPTS)
                    for (int h = 0; h < 2; h++)
                        if (n == (unsigned)hlen[h] && !memcmp(d + 1, hdr[h] + 1, n - 1)) whole++;  // sent: next header
                return true;
            });
        }
    };
    while (waitpid(child, &status, 1) == 0) {  // WNOHANG
        CHECK(setsockopt(s, IPPROTO_IPV6, IPV6_HOPOPTS, hdr[swaps % 2], hlen[swaps % 2]) == 0);
        swaps++;
        if (swaps % 8 == 0) drain();
    }
    CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    drain();
    printf("# %d swaps, %d of %d datagrams read, %d with a whole header\n", swaps, got, SENDS, whole);
    CHECK(got == SENDS);
    CHECK(whole == SENDS);
    close(r);
    close(s);
}

}  // namespace

// Sticky hop-by-hop options exchanged over and over while another
// process sends on the socket: every datagram leaves with one of the
// records whole (the receiver sees it through IPV6_RECVHOPOPTS), none is
// lost and the sends all succeed; over UDP and raw IPv6 sockets.
UTEST(ipv6_sock, sticky_options_swapped_while_sending) {
    constexpr int SOCK_RAW = 3;
    const int types[] = {SOCK_DGRAM, SOCK_RAW};
    for (int type : types) {
        printf("# %s\n", type == SOCK_DGRAM ? "udp" : "raw");
        swap_options_while_sending(type);
    }
}

// Destination options sent without a routing header reach a receiver
// that asked for them (IPV6_RECVDSTOPTS) as a control message of their
// own, after the hop-by-hop options when those are asked for too, and
// only what was asked for is handed.
UTEST(ipv6_sock, destination_options_received_without_a_routing_header) {
    constexpr int IPV6_RECVHOPOPTS = 53, IPV6_HOPOPTS = 54, IPV6_RECVDSTOPTS = 58, IPV6_DSTOPTS = 59;
    lo_up();
    // One option of a type receivers skip (0x1e) with a pattern: next
    // header, length in 8-byte units less one, option type, length.
    auto header = [](unsigned char* h, int len, unsigned char seed) {
        h[0] = 0;
        h[1] = (unsigned char)(len / 8 - 1);
        h[2] = 0x1e;
        h[3] = (unsigned char)(len - 4);
        for (int i = 4; i < len; i++) h[i] = (unsigned char)(seed + i);
    };
    const struct {
        int hop_len, dst_len;  // sent (0: none)
        bool want_hop, want_dst;
    } rows[] = {{0, 8, false, true}, {0, 24, false, true}, {16, 8, true, true},
                {16, 8, false, true}, {16, 8, true, false}, {0, 8, false, false}};
    for (const auto& row : rows) {
        int r = socket(AF_INET6, SOCK_DGRAM, 0), s = socket(AF_INET6, SOCK_DGRAM, 0);
        sockaddr_in6_u at = sa6("::1", 0);
        int alen = sizeof(at), hop_on = row.want_hop, dst_on = row.want_dst;
        REQUIRE(bind(r, &at, sizeof(at)) == 0 && getsockname(r, &at, &alen) == 0);
        REQUIRE(setsockopt(r, IPPROTO_IPV6, IPV6_RECVHOPOPTS, &hop_on, 4) == 0);
        REQUIRE(setsockopt(r, IPPROTO_IPV6, IPV6_RECVDSTOPTS, &dst_on, 4) == 0);
        unsigned char hop[64], dst[64];
        header(hop, row.hop_len, 0x50);
        header(dst, row.dst_len, 0x90);
        if (row.hop_len) REQUIRE(setsockopt(s, IPPROTO_IPV6, IPV6_HOPOPTS, hop, row.hop_len) == 0);
        REQUIRE(setsockopt(s, IPPROTO_IPV6, IPV6_DSTOPTS, dst, row.dst_len) == 0);
        CHECK(sendto(s, "d", 1, 0, &at, sizeof(at)) == 1);
        char b[4];
        unsigned char ctl[512];
        iovec_u iov{b, sizeof(b)};
        msghdr_u msg{nullptr, 0, &iov, 1, ctl, sizeof(ctl), 0};
        CHECK(recvmsg(r, &msg, 0) == 1);
        // What came, in order: 'h' for the hop-by-hop header as sent, 'd'
        // for the destination header as sent (its next-header byte is the
        // sender's to fill), '?' for anything else at level 41.
        char seen[8] = {};
        int n = 0;
        each_cmsg(ctl, msg.controllen, [&](unsigned level, unsigned type, const unsigned char* d, unsigned len) {
            if (level != 41 || n >= 7) return true;
            bool hop_whole = type == IPV6_HOPOPTS && len == (unsigned)row.hop_len && !memcmp(d + 1, hop + 1, len - 1);
            bool dst_whole = type == IPV6_DSTOPTS && len == (unsigned)row.dst_len && !memcmp(d + 1, dst + 1, len - 1);
            seen[n++] = hop_whole ? 'h' : dst_whole ? 'd' : '?';
            return true;
        });
        const char* want = row.want_hop && row.hop_len ? (row.want_dst ? "hd" : "h") : row.want_dst ? "d" : "";
        printf("# hop %d dst %d, asked hop %d dst %d: \"%s\"\n", row.hop_len, row.dst_len, hop_on, dst_on, seen);
        CHECK(strcmp(seen, want) == 0);
        close(r);
        close(s);
    }
}
