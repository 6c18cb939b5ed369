// TCP over IPv6 as programs see it: sockets of family 10 connect, listen
// and accept over ::1 and an added address, carry streams, close to
// time-wait and reset; a listener of both families takes IPv4 peers (seen
// as ::ffff:127.0.0.1) and an IPv6 socket reaches them IPv4-mapped;
// segments injected at a closed port draw the resets of the rules, and
// /proc/net/tcp6 lists the sockets.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include "syscalls.h"
#include "tcp_helpers.h"

extern "C" int unshare(unsigned long flags);

namespace {

constexpr int AF_INET6 = 10, SOCK_RAW = 3, IPPROTO_IPV6 = 41, IPV6_V6ONLY = 26, IPV6_ADDRFORM = 1;
constexpr int IPV6_UNICAST_HOPS = 16;

struct in6 {
    unsigned char b[16];
};

struct sockaddr_in6_u {
    unsigned short family, port;
    unsigned flowinfo;
    in6 addr;
    unsigned scope;
};

// An address from its eight 16-bit groups.
constexpr in6 addr6(unsigned short a, unsigned short b, unsigned short c, unsigned short d, unsigned short e,
                    unsigned short f, unsigned short g, unsigned short h) {
    unsigned short w[8] = {a, b, c, d, e, f, g, h};
    in6 r{};
    for (int i = 0; i < 8; i++) {
        r.b[2 * i] = (unsigned char)(w[i] >> 8);
        r.b[2 * i + 1] = (unsigned char)w[i];
    }
    return r;
}
constexpr in6 kLoop6 = addr6(0, 0, 0, 0, 0, 0, 0, 1);
constexpr in6 kAdded = addr6(0x2001, 0xdb8, 0, 0, 0, 0, 0, 1);
constexpr in6 kMappedLoop = addr6(0, 0, 0, 0, 0, 0xffff, 0x7f00, 1);
const in6 kAny6 = {};

sockaddr_in6_u sa6(const in6& a, unsigned short port, unsigned scope = 0) {
    sockaddr_in6_u s{};
    s.family = AF_INET6;
    s.port = port;  // big-endian machine: host order is network order
    s.addr = a;
    s.scope = scope;
    return s;
}

bool same(const in6& a, const in6& b) { return !memcmp(a.b, b.b, 16); }

unsigned short port6_of(int fd) {
    sockaddr_in6_u a{};
    int len = sizeof(a);
    getsockname(fd, &a, &len);
    return a.port;
}

int listener6(const in6& a, unsigned short port, bool v6only = false, int backlog = 64) {
    int fd = socket(AF_INET6, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    set_int(fd, SOL_SOCKET, SO_REUSEADDR, 1);
    if (v6only) set_int(fd, IPPROTO_IPV6, IPV6_V6ONLY, 1);
    sockaddr_in6_u s = sa6(a, port);
    if (bind(fd, &s, sizeof(s)) || listen(fd, backlog)) {
        close(fd);
        return -1;
    }
    return fd;
}

int connect6(const in6& a, unsigned short port) {
    int fd = socket(AF_INET6, SOCK_STREAM, 0);
    sockaddr_in6_u s = sa6(a, port);
    if (fd < 0 || connect(fd, &s, sizeof(s))) {
        int e = errno;
        if (fd >= 0) close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

// Adds (or with del removes) 2001:db8::1/64 on lo.
bool added_address(bool del) {
    struct {
        in6 addr;
        unsigned plen;
        int ifindex;
    } req{kAdded, 64, 1};
    int ctl = socket(AF_INET6, SOCK_DGRAM, 0);
    int rc = ioctl(ctl, del ? 0x8936 : 0x8916, &req);
    close(ctl);
    return rc == 0;
}

// The /proc/net/tcp6 line holding text, or -1.
int proc6_line(const char* text, char* out, int cap) {
    static char buf[256 * 1024];
    long n = utest_read_file("/proc/net/tcp6", buf, sizeof(buf) - 1);
    if (n < 0) return -1;
    buf[n] = 0;
    char* p = strstr(buf, text);
    if (!p) return -1;
    while (p > buf && p[-1] != '\n') p--;
    char* e = strchr(p, '\n');
    int len = (int)(e ? e - p : (long)strlen(p));
    if (len >= cap) len = cap - 1;
    memcpy(out, p, len);
    out[len] = 0;
    return len;
}

// "ADDR:PORT" of /proc/net/tcp6: four 32-bit words and the port in hex.
void proc6_key(char* out, const in6& a, unsigned short port) {
    int n = 0;
    for (int i = 0; i < 16; i++) n += snprintf(out + n, 8, "%02X", a.b[i]);
    snprintf(out + n, 8, ":%04X", port);
}

int set_mtu(int mtu) {
    struct {
        char name[16];
        int mtu;
        char pad[12];
    } r{};
    strcpy(r.name, "lo");
    r.mtu = mtu;
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    int rc = ioctl(fd, 0x8922, &r);
    close(fd);
    return rc;
}

// ---- segments built here, sent as frames on lo ----

struct frame6 {
    unsigned char b[14 + 40 + 20];
};

unsigned fold(unsigned s) {
    while (s >> 16) s = (s & 0xffff) + (s >> 16);
    return s;
}

// The Internet checksum of an IPv6 upper-layer message (its pseudo-header
// from the IPv6 header before it).
unsigned short upper_sum(const unsigned char* ip, const unsigned char* msg, unsigned len, unsigned char proto) {
    unsigned s = len + proto;
    for (int i = 0; i < 32; i += 2) s += (unsigned)(ip[8 + i] << 8 | ip[9 + i]);
    for (unsigned i = 0; i < len; i += 2) s += (unsigned)(msg[i] << 8 | (i + 1 < len ? msg[i + 1] : 0));
    return (unsigned short)(~fold(s) & 0xffff);
}

// An IPv6 frame with a TCP header (no options, no data); bad_sum spoils
// the checksum.
frame6 segment(const in6& src, const in6& dst, unsigned short sport, unsigned short dport, unsigned seq, unsigned ack,
               unsigned char flags, bool bad_sum = false) {
    frame6 f{};
    unsigned char* e = f.b;
    e[12] = 0x86;
    e[13] = 0xdd;
    unsigned char* ip = e + 14;
    ip[0] = 0x60;
    ip[5] = 20;
    ip[6] = 6;
    ip[7] = 64;
    memcpy(ip + 8, src.b, 16);
    memcpy(ip + 24, dst.b, 16);
    unsigned char* t = ip + 40;
    t[0] = (unsigned char)(sport >> 8);
    t[1] = (unsigned char)sport;
    t[2] = (unsigned char)(dport >> 8);
    t[3] = (unsigned char)dport;
    for (int i = 0; i < 4; i++) {
        t[4 + i] = (unsigned char)(seq >> (24 - 8 * i));
        t[8 + i] = (unsigned char)(ack >> (24 - 8 * i));
    }
    t[12] = 5 << 4;
    t[13] = flags;
    t[14] = 0xff;
    t[15] = 0xff;
    unsigned sum = upper_sum(ip, t, 20, 6);
    if (bad_sum) sum ^= 0x5a5a;
    t[16] = (unsigned char)(sum >> 8);
    t[17] = (unsigned char)sum;
    return f;
}

// A packet-too-big from ::1 quoting the IPv6 and TCP headers of a
// segment from ::1 port sport to ::1 port dport with this sequence.
struct icmp_frame {
    unsigned char b[14 + 40 + 8 + 40 + 20];
};
icmp_frame too_big(unsigned mtu, unsigned short sport, unsigned short dport, unsigned seq) {
    icmp_frame f{};
    f.b[12] = 0x86;
    f.b[13] = 0xdd;
    unsigned char* ip = f.b + 14;
    ip[0] = 0x60;
    ip[5] = 8 + 40 + 20;
    ip[6] = 58;
    ip[7] = 64;
    memcpy(ip + 8, kLoop6.b, 16);
    memcpy(ip + 24, kLoop6.b, 16);
    unsigned char* m = ip + 40;
    m[0] = 2;
    for (int i = 0; i < 4; i++) m[4 + i] = (unsigned char)(mtu >> (24 - 8 * i));
    frame6 q = segment(kLoop6, kLoop6, sport, dport, seq, 0, 0x18);
    memcpy(m + 8, q.b + 14, 60);
    unsigned short sum = upper_sum(ip, m, 8 + 60, 58);
    m[2] = (unsigned char)(sum >> 8);
    m[3] = (unsigned char)sum;
    return f;
}

struct reply {
    unsigned seq, ack;
    unsigned char flags;
};

// The first segment of the TCP copy socket from port to port within
// 200 ms, skipping others.
bool reply_from(int raw, unsigned short sport, unsigned short dport, reply* r) {
    for (int i = 0; i < 200; i++) {
        unsigned char b[2048];
        long n = recvfrom(raw, b, sizeof(b), MSG_DONTWAIT_U, nullptr, nullptr);
        if (n < 0) {
            usleep(1000);
            continue;
        }
        if (n < 20 || (b[0] << 8 | b[1]) != sport || (b[2] << 8 | b[3]) != dport) continue;
        r->seq = (unsigned)b[4] << 24 | b[5] << 16 | b[6] << 8 | b[7];
        r->ack = (unsigned)b[8] << 24 | b[9] << 16 | b[10] << 8 | b[11];
        r->flags = b[13];
        return true;
    }
    return false;
}

long long snmp6(const char* name) {
    static char text[16384];
    long n = utest_read_file("/proc/net/snmp6", text, sizeof(text) - 1);
    if (n <= 0) return -1;
    text[n] = 0;
    size_t len = strlen(name);
    for (char* p = text; (p = strstr(p, name)); p++)
        if ((p == text || p[-1] == '\n') && (p[len] == ' ' || p[len] == '\t')) return strtoll(p + len, nullptr, 10);
    return -1;
}

// The Tcp line's figure of a name in /proc/net/snmp.
long long tcp_snmp(const char* name) {
    static char buf[8192];
    if (utest_read_file("/proc/net/snmp", buf, sizeof(buf)) < 0) return -1;
    char* names = strstr(buf, "\nTcp: ");
    char* vals = names ? strstr(names + 6, "\nTcp: ") : nullptr;
    if (!vals) return -1;
    int idx = 0;
    char* nl = strchr(names + 1, '\n');
    for (char* p = names + 6; p < nl; idx++) {
        while (*p == ' ') p++;
        char* q = p;
        while (*q != ' ' && *q != '\n') q++;
        if ((size_t)(q - p) == strlen(name) && !strncmp(p, name, q - p)) break;
        p = q;
    }
    char* v = vals + 6;
    for (int i = 0; i < idx; i++) {
        while (*v == ' ') v++;
        while (*v != ' ' && *v != '\n') v++;
    }
    return strtoll(v, nullptr, 10);
}

}  // namespace

UTEST_SETUP(lo) { lo_up(); }

// A listener short of request slots keeps the last quarter of them for
// IPv6 peers the metrics cache knows, as it does for IPv4 ones: after one
// whole connection from ::1, all 8 of 8 slots go to ::1's requests.
UTEST(tcp6, last_quarter_of_request_slots_serves_a_known_ipv6_peer) {
    alarm(20);
    REQUIRE(have_stats());
    char backlog[16] = {0};
    REQUIRE(utest_read_file("/proc/sys/net/ipv4/tcp_max_syn_backlog", backlog, sizeof(backlog) - 1) > 0);
    REQUIRE(utest_write_once("/proc/sys/net/ipv4/tcp_max_syn_backlog", "8") > 0);
    int lfd = listener6(kLoop6, 0);
    REQUIRE(lfd >= 0);
    unsigned short lp = port6_of(lfd);
    int c = connect6(kLoop6, lp);
    REQUIRE(c >= 0);
    int s = accept4(lfd, nullptr, nullptr, 0);
    REQUIRE(s >= 0);
    char buf[4096] = {0};
    CHECK(write(c, buf, sizeof(buf)) == (long)sizeof(buf));
    CHECK(read_all(s, buf, sizeof(buf)) == (long)sizeof(buf));
    close(c);
    usleep(20000);
    close(s);
    usleep(20000);
    sockaddr_in6_u to = sa6(kLoop6, lp);
    int cs[8];
    unsigned long long drops = tcpext("ListenDrops");
    for (int i = 0; i < 8; i++) {
        cs[i] = socket(AF_INET6, SOCK_STREAM | SOCK_NONBLOCK_FLAG, 0);
        REQUIRE(cs[i] >= 0);
        CHECK(attach_loss(cs[i], 1000) == 0);  // the SYN-ACKs never answered: requests stay pending
        CHECK_ERR(connect(cs[i], &to, sizeof(to)), EINPROGRESS);
        usleep(3000);
        CHECK(tcpext("ListenDrops") == drops);
    }
    for (int i = 0; i < 8; i++) close(cs[i]);
    close(lfd);
    utest_write_once("/proc/sys/net/ipv4/tcp_max_syn_backlog", backlog);
}

UTEST(tcp6, converted_options_and_deferred_accept) {
    int fd = socket(AF_INET6, SOCK_STREAM, 0);
    REQUIRE(fd >= 0);
    check_converted_options(fd);
    close(fd);
    int lfd = listener6(kLoop6, 0);
    REQUIRE(lfd >= 0);
    const unsigned short port = port6_of(lfd);
    check_deferred_accept(lfd, [port] { return connect6(kLoop6, port); });
    close(lfd);
}

UTEST(tcp6, connect_listen_accept_names_and_proc_lines) {
    int lfd = listener6(kLoop6, 0);
    REQUIRE(lfd >= 0);
    unsigned short lport = port6_of(lfd);
    int c = connect6(kLoop6, lport);
    REQUIRE(c >= 0);
    sockaddr_in6_u peer{};
    int plen = sizeof(peer);
    int s = accept4(lfd, &peer, &plen, 0);
    REQUIRE(s >= 0);
    unsigned short cport = port6_of(c);
    CHECK(plen == 28 && peer.family == AF_INET6 && same(peer.addr, kLoop6) && peer.port == cport);
    sockaddr_in6_u name{};
    int nlen = sizeof(name);
    CHECK(getpeername(c, &name, &nlen) == 0 && same(name.addr, kLoop6) && name.port == lport);
    nlen = sizeof(name);
    CHECK(getsockname(s, &name, &nlen) == 0 && same(name.addr, kLoop6) && name.port == lport);
    CHECK(write(c, "ping", 4) == 4);
    char buf[8] = {};
    CHECK(read_all(s, buf, 4) == 4 && !memcmp(buf, "ping", 4));
    CHECK(write(s, "pong!", 5) == 5);
    CHECK(read_all(c, buf, 5) == 5 && !memcmp(buf, "pong!", 5));
    static char text[8192];
    const char* header = "  sl  local_address                         remote_address                        st "
                         "tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
    CHECK(utest_read_file("/proc/net/tcp6", text, sizeof(text)) > 0 && !strncmp(text, header, strlen(header)));
    char lkey[48], ckey[48], line[256], want[100];
    proc6_key(lkey, kLoop6, lport);
    proc6_key(ckey, kLoop6, cport);
    snprintf(want, sizeof(want), "%s 00000000000000000000000000000000:0000 0A", lkey);
    CHECK(proc6_line(want, line, sizeof(line)) > 0);
    snprintf(want, sizeof(want), "%s %s 01", ckey, lkey);
    CHECK(proc6_line(want, line, sizeof(line)) > 0);
    snprintf(want, sizeof(want), "%s %s 01", lkey, ckey);
    CHECK(proc6_line(want, line, sizeof(line)) > 0);
    // Its requests and time-wait records have caches of their own.
    CHECK(access("/sys/kernel/slab/request_sock_TCPv6", F_OK) == 0);
    CHECK(access("/sys/kernel/slab/tw_sock_TCPv6", F_OK) == 0);
    // The listener and both ends are TCPv6 sockets in use.
    CHECK(utest_read_file("/proc/net/sockstat6", text, sizeof(text)) > 0 && strstr(text, "TCP6: inuse ") &&
          atoi(strstr(text, "TCP6: inuse ") + 12) >= 3);
    // The active closer lingers in time-wait (state 06, timer 3).
    close(c);
    CHECK(read(s, buf, 1) == 0);
    close(s);
    usleep(20000);
    snprintf(want, sizeof(want), "%s %s 06", ckey, lkey);
    CHECK(proc6_line(want, line, sizeof(line)) > 0 && field(line, 8) == 3);
    // Once the listener is gone its port refuses (a reset from no socket).
    close(lfd);
    CHECK_ERR(connect6(kLoop6, lport), ECONNREFUSED);
    // Not in the IPv4 listing.
    static char v4[64 * 1024];
    CHECK(utest_read_file("/proc/net/tcp", v4, sizeof(v4)) > 0);
    snprintf(want, sizeof(want), ":%04X ", lport);
    CHECK(strstr(v4, want) == nullptr);
}

UTEST(tcp6, ipv4_peers_of_a_listener_of_both_families) {
    int lfd = listener6(kAny6, 0);
    REQUIRE(lfd >= 0);
    unsigned short lport = port6_of(lfd);
    // An IPv4 client: the accepted peer reads ::ffff:127.0.0.1.
    int c4 = connect_to(lport);
    REQUIRE(c4 >= 0);
    sockaddr_in6_u peer{};
    int plen = sizeof(peer);
    int s4 = accept4(lfd, &peer, &plen, 0);
    REQUIRE(s4 >= 0);
    CHECK(peer.family == AF_INET6 && same(peer.addr, kMappedLoop) && peer.port == port_of(c4));
    char buf[16] = {};
    CHECK(write(c4, "four", 4) == 4 && read_all(s4, buf, 4) == 4 && !memcmp(buf, "four", 4));
    CHECK(write(s4, "back", 4) == 4 && read_all(c4, buf, 4) == 4 && !memcmp(buf, "back", 4));
    // An IPv6 client of an IPv4-mapped peer sends IPv4 segments.
    int c6 = connect6(kMappedLoop, lport);
    REQUIRE(c6 >= 0);
    plen = sizeof(peer);
    int s6 = accept4(lfd, &peer, &plen, 0);
    REQUIRE(s6 >= 0);
    CHECK(same(peer.addr, kMappedLoop));
    sockaddr_in6_u name{};
    int nlen = sizeof(name);
    CHECK(getpeername(c6, &name, &nlen) == 0 && same(name.addr, kMappedLoop) && name.port == lport);
    nlen = sizeof(name);
    CHECK(getsockname(c6, &name, &nlen) == 0 && same(name.addr, kMappedLoop));
    CHECK(write(c6, "mapped", 6) == 6 && read_all(s6, buf, 6) == 6 && !memcmp(buf, "mapped", 6));
    // The mapped connection becomes an IPv4 socket; IPv6 options are gone.
    int two = AF_INET;
    CHECK(get_int(c6, IPPROTO_IPV6, IPV6_ADDRFORM) == AF_INET6);
    CHECK(setsockopt(c6, IPPROTO_IPV6, IPV6_ADDRFORM, &two, sizeof(two)) == 0);
    CHECK(get_int(c6, IPPROTO_IPV6, IPV6_ADDRFORM) == -EOPNOTSUPP);  // the IPv4 options' answer to level 41
    sockaddr_in_u n4{};
    nlen = sizeof(n4);
    CHECK(getsockname(c6, &n4, &nlen) == 0 && nlen == 16 && n4.family == AF_INET && n4.addr == LOOPBACK);
    int hops = 5;
    CHECK_ERR(setsockopt(c6, IPPROTO_IPV6, IPV6_UNICAST_HOPS, &hops, sizeof(hops)), ENOPROTOOPT);
    CHECK(write(c6, "still", 5) == 5 && read_all(s6, buf, 5) == 5 && !memcmp(buf, "still", 5));
    // A v6-only socket has no IPv4 peers.
    int only = socket(AF_INET6, SOCK_STREAM, 0);
    set_int(only, IPPROTO_IPV6, IPV6_V6ONLY, 1);
    sockaddr_in6_u m = sa6(kMappedLoop, lport);
    CHECK_ERR(connect(only, &m, sizeof(m)), ENETUNREACH);
    close(only);
    // A v6-only listener is not reached from IPv4.
    int l6 = listener6(kAny6, 0, true);
    REQUIRE(l6 >= 0);
    CHECK_ERR(connect_to(port6_of(l6)), ECONNREFUSED);
    close(l6);
    close(c4);
    close(s4);
    close(c6);
    close(s6);
    close(lfd);
}

// A connect to :: goes to ::1 (to 127.0.0.1 from a socket bound to an
// IPv4-mapped address): it completes with a listener on :: and is refused
// without one, blocking or not.
UTEST(tcp6, connect_to_the_unspecified_address_reaches_this_host) {
    static const struct {
        bool listening, nonblocking, mapped;
    } rows[] = {{true, false, false}, {true, true, false}, {false, false, false},
                {false, true, false}, {true, false, true}, {false, true, true}};
    for (const auto& r : rows) {
        int lfd = socket(AF_INET6, SOCK_STREAM, 0);
        REQUIRE(lfd >= 0);
        sockaddr_in6_u any = sa6(kAny6, 0);
        REQUIRE(bind(lfd, &any, sizeof(any)) == 0);
        if (r.listening) REQUIRE(listen(lfd, 4) == 0);
        unsigned short port = port6_of(lfd);
        int c = socket(AF_INET6, SOCK_STREAM | (r.nonblocking ? SOCK_NONBLOCK_FLAG : 0), 0);
        REQUIRE(c >= 0);
        if (r.mapped) {
            sockaddr_in6_u own = sa6(kMappedLoop, 0);
            REQUIRE(bind(c, &own, sizeof(own)) == 0);
        }
        int tmo[2] = {3, 0};  // a connect that never completes ends here
        CHECK(setsockopt(c, SOL_SOCKET, 19, tmo, sizeof(tmo)) == 0);
        sockaddr_in6_u a = sa6(kAny6, port);
        int rc = connect(c, &a, sizeof(a)), err = rc ? errno : 0;
        if (r.nonblocking && err == EINPROGRESS) {
            pollfd p = {c, POLLOUT, 0};
            CHECK(poll(&p, 1, 3000) == 1);
            err = get_int(c, SOL_SOCKET, SO_ERROR);
        }
        printf("# listener %d, non-blocking %d, mapped %d: connect %d, error %d\n", r.listening, r.nonblocking,
               r.mapped, rc, err);
        if (r.listening) {
            CHECK(err == 0);
            sockaddr_in6_u peer{};
            int len = sizeof(peer);
            CHECK(getpeername(c, &peer, &len) == 0 && same(peer.addr, r.mapped ? kMappedLoop : kLoop6) &&
                  peer.port == port);
            CHECK(accepted_end_reads(c, lfd));
        } else {
            CHECK(err == ECONNREFUSED);
        }
        close(c);
        close(lfd);
    }
}

UTEST(tcp6, refused_addresses_and_bind_clashes) {
    REQUIRE(utest_write_file("/proc/sys/kernel/modprobe", "/test/modprobe_log") == 0);
    unlink("/tmp/modprobe.log");
    CHECK_ERR(socket(AF_INET6, SOCK_STREAM, 17), EPROTONOSUPPORT);
    static char log[256];
    long n = utest_read_file("/tmp/modprobe.log", log, sizeof(log) - 1);
    if (n >= 0) log[n] = 0;
    CHECK(n > 0 && !strcmp(log, "net-pf-10-proto-17-type-1\nnet-pf-10-proto-17\n"));
    utest_write_file("/proc/sys/kernel/modprobe", "/sbin/modprobe");
    int fd = socket(AF_INET6, SOCK_STREAM, 0);
    REQUIRE(fd >= 0);
    sockaddr_in6_u ll = sa6(addr6(0xfe80, 0, 0, 0, 0, 0, 0, 1), 80);
    CHECK_ERR(connect(fd, &ll, sizeof(ll)), EINVAL);
    sockaddr_in6_u mc = sa6(addr6(0xff02, 0, 0, 0, 0, 0, 0, 1), 80);
    CHECK_ERR(connect(fd, &mc, sizeof(mc)), ENETUNREACH);
    sockaddr_in6_u lo = sa6(kLoop6, 80);
    CHECK_ERR(connect(fd, &lo, 20), EINVAL);
    sockaddr_in6_u v4 = lo;
    v4.family = AF_INET;
    CHECK_ERR(connect(fd, &v4, sizeof(v4)), EAFNOSUPPORT);
    close(fd);
    // The bind table: the second socket's bind on the first one's port.
    struct bind_case {
        in6 first;
        bool first_v4, first_only;
        in6 second;
        bool second_v4, second_only;
        int err;
    } cases[] = {
        {kLoop6, false, false, kLoop6, false, false, EADDRINUSE},
        {kAny6, false, true, kLoop6, false, false, EADDRINUSE},
        {kLoop6, false, false, kAny6, false, false, EADDRINUSE},
        {kAny6, false, false, kAny6, true, false, EADDRINUSE},   // :: then 0.0.0.0
        {kAny6, false, true, kAny6, true, false, 0},             // v6-only :: and 0.0.0.0
        {kLoop6, false, false, kAny6, true, false, 0},           // ::1 and 0.0.0.0
        {kMappedLoop, false, false, kAny6, true, false, EADDRINUSE},
        {kLoop6, false, false, kAdded, false, false, 0},
    };
    REQUIRE(added_address(false));
    for (const bind_case& k : cases) {
        int a = socket(k.first_v4 ? AF_INET : AF_INET6, SOCK_STREAM, 0);
        int b = socket(k.second_v4 ? AF_INET : AF_INET6, SOCK_STREAM, 0);
        if (k.first_only) set_int(a, IPPROTO_IPV6, IPV6_V6ONLY, 1);
        if (k.second_only) set_int(b, IPPROTO_IPV6, IPV6_V6ONLY, 1);
        sockaddr_in6_u s1 = sa6(k.first, 0);
        int rc = 0;
        for (int i = 0; i < 200 && (rc = bind(a, &s1, sizeof(s1))) && errno == EADDRNOTAVAIL; i++) usleep(1000);
        CHECK(rc == 0);
        unsigned short port = port6_of(a);
        if (k.second_v4) {
            sockaddr_in_u s2 = in_addr(0, port);
            rc = bind(b, &s2, sizeof(s2));
        } else {
            sockaddr_in6_u s2 = sa6(k.second, port);
            for (int i = 0; i < 200 && (rc = bind(b, &s2, sizeof(s2))) && errno == EADDRNOTAVAIL; i++) usleep(1000);
        }
        CHECK_WHY(k.err ? rc == -1 && errno == k.err : rc == 0, "case %d: %d %d",
                  (int)(&k - cases), rc, rc ? errno : 0);
        close(a);
        close(b);
    }
    CHECK(added_address(true));
}

UTEST(tcp6, segments_at_a_closed_port_and_from_a_mapped_source) {
    int raw = socket(AF_INET6, SOCK_RAW, 6);
    REQUIRE(raw >= 0);
    link_sockaddr ll{};
    ll.family = 17;
    ll.ifindex = 1;
    int inj = socket(17, 3, 0);
    REQUIRE(inj >= 0 && bind(inj, &ll, sizeof(ll)) == 0);
    // A closed port: a free one a moment ago.
    int tmp = listener6(kLoop6, 0);
    unsigned short closed = port6_of(tmp);
    close(tmp);
    struct seg_case {
        const char* what;
        unsigned char flags;
        unsigned seq, ack;
        bool bad_sum;
        bool answered;
        unsigned char want_flags;
        unsigned want_seq, want_ack;
    } cases[] = {
        {"SYN", 0x02, 1000, 0, false, true, 0x14, 0, 1001},
        {"ACK", 0x10, 5000, 777, false, true, 0x04, 777, 0},
        {"SYN+FIN", 0x03, 2000, 0, false, true, 0x14, 0, 2002},
        {"bad checksum", 0x02, 3000, 0, true, false, 0, 0, 0},
        {"RST", 0x04, 4000, 0, false, false, 0, 0, 0},
    };
    unsigned short sport = 40001;
    for (const seg_case& k : cases) {
        long long csum_before = tcp_snmp("InCsumErrors");
        frame6 f = segment(kLoop6, kLoop6, sport, closed, k.seq, k.ack, k.flags, k.bad_sum);
        CHECK(sendto(inj, f.b, sizeof(f.b), 0, &ll, sizeof(ll)) == (long)sizeof(f.b));
        reply r{};
        bool got = reply_from(raw, closed, sport, &r);
        CHECK_WHY(got == k.answered, "%s: answered %d", k.what, got);
        if (got && k.answered)
            CHECK_WHY(r.flags == k.want_flags && r.seq == k.want_seq && r.ack == k.want_ack, "%s: %02x %u %u", k.what,
                      r.flags, r.seq, r.ack);
        if (k.bad_sum) CHECK(tcp_snmp("InCsumErrors") == csum_before + 1);
        sport++;
    }
    // A SYN from an IPv4-mapped source is a header error, even at a listener.
    int lfd = listener6(kAny6, 0);
    REQUIRE(lfd >= 0);
    long long hdr_before = snmp6("Ip6InHdrErrors");
    frame6 f = segment(addr6(0, 0, 0, 0, 0, 0xffff, 0x0102, 0x0304), kLoop6, 40100, port6_of(lfd), 9, 0, 0x02);
    CHECK(sendto(inj, f.b, sizeof(f.b), 0, &ll, sizeof(ll)) == (long)sizeof(f.b));
    reply r{};
    CHECK(!reply_from(raw, port6_of(lfd), 40100, &r));
    CHECK(snmp6("Ip6InHdrErrors") == hdr_before + 1);
    close(lfd);
    close(inj);
    close(raw);
}

// A connection that sent with traffic class 0x28 and flow label 0xabcde
// closes first; its time-wait record answers an out-of-window ACK with
// the same class and label.
UTEST(tcp6, time_wait_answers_with_the_connection_class_and_label) {
    constexpr int IPV6_FLOWINFO_SEND = 33, IPV6_TCLASS = 67;
    int lfd = listener6(kLoop6, 0);
    REQUIRE(lfd >= 0);
    unsigned short sport = port6_of(lfd);
    int c = socket(AF_INET6, SOCK_STREAM, 0);
    REQUIRE(c >= 0);
    CHECK(set_int(c, IPPROTO_IPV6, IPV6_TCLASS, 0x28) == 0);
    CHECK(set_int(c, IPPROTO_IPV6, IPV6_FLOWINFO_SEND, 1) == 0);
    sockaddr_in6_u to = sa6(kLoop6, sport);
    to.flowinfo = 0xabcde;
    REQUIRE(connect(c, &to, sizeof(to)) == 0);
    unsigned short cport = port6_of(c);
    sockaddr_in6_u peer{};
    int plen = sizeof(peer);
    int s = accept4(lfd, &peer, &plen, 0);
    REQUIRE(s >= 0);
    close(c);  // the client closes first and ends in time-wait
    char b;
    CHECK(read(s, &b, 1) == 0);
    close(s);
    usleep(50000);
    link_sockaddr ll{};
    ll.family = 17;
    ll.ifindex = 1;
    int inj = socket(17, 3, 0);
    REQUIRE(inj >= 0 && bind(inj, &ll, sizeof(ll)) == 0);
    link_sockaddr all = ll;
    all.protocol = 0x0003;  // every protocol
    int cap = socket(17, 3, 0x0003);
    REQUIRE(cap >= 0 && bind(cap, &all, sizeof(all)) == 0);
    frame6 f = segment(kLoop6, kLoop6, sport, cport, 0x40000000u, 1, 0x10);
    CHECK(sendto(inj, f.b, sizeof(f.b), 0, &ll, sizeof(ll)) == (long)sizeof(f.b));
    bool seen = false;
    for (int i = 0; i < 200 && !seen; i++) {
        unsigned char fr[2048];
        long n = recvfrom(cap, fr, sizeof(fr), MSG_DONTWAIT_U, nullptr, nullptr);
        if (n < 0) {
            usleep(1000);
            continue;
        }
        const unsigned char* ip = fr + 14;
        const unsigned char* t = ip + 40;
        if (n < 14 + 60 || fr[12] != 0x86 || fr[13] != 0xdd || ip[6] != 6) continue;
        if ((t[0] << 8 | t[1]) != cport || (t[2] << 8 | t[3]) != sport) continue;
        seen = true;
        unsigned word0 = (unsigned)ip[0] << 24 | ip[1] << 16 | ip[2] << 8 | ip[3];
        CHECK_WHY(t[13] == 0x10, "flags %02x", t[13]);
        CHECK_WHY(((word0 >> 20) & 0xff) == 0x28, "class %02x", (word0 >> 20) & 0xff);
        CHECK_WHY((word0 & 0xfffff) == 0xabcde, "label %05x", word0 & 0xfffff);
    }
    CHECK(seen);
    close(cap);
    close(inj);
    close(lfd);
}

// 200 connections to ::1, 2001:db8::1 and (from 127.0.0.1) a listener of
// both families, eight at a time: seeded writes of 1 byte to 1 MiB, then
// a half-close (every byte arrives once, in order, then the end) or an
// abort with linger 0 (a prefix of the bytes, then a reset).
UTEST(tcp6, seeded_streams_arrive_whole_or_reset) {
    alarm(50);
    REQUIRE(added_address(false));
    int l_loop = listener6(kLoop6, 0), l_added = -1, l_any = listener6(kAny6, 0);
    for (int i = 0; i < 500 && l_added < 0; i++) {
        l_added = listener6(kAdded, 0);
        if (l_added < 0) usleep(1000);
    }
    REQUIRE(l_loop >= 0 && l_added >= 0 && l_any >= 0);
    struct conn {
        int c, s;
        long total, sent, got;
        stream_gen tx, rx;
        bool abort, done;
    };
    stream_gen pick{2026};
    static char chunk[1 << 20];
    static char in[1 << 16];
    int whole = 0, aborted = 0, bad = 0;
    long long bytes = 0;
    for (int batch = 0; batch < 25; batch++) {
        conn cs[8];
        for (int i = 0; i < 8; i++) {
            conn& k = cs[i];
            int kind = (batch * 8 + i) % 3;
            if (kind == 0) k.c = connect6(kLoop6, port6_of(l_loop));
            else if (kind == 1) k.c = connect6(kAdded, port6_of(l_added));
            else k.c = connect_to(port6_of(l_any));
            int lfd = kind == 0 ? l_loop : kind == 1 ? l_added : l_any;
            k.s = k.c >= 0 ? accept4(lfd, nullptr, nullptr, 0) : -1;
            unsigned r = pick.next() << 8 | pick.next();
            k.total = (r & 7) == 0 ? (long)(r % (1 << 20)) + 1 : (long)(r % 4096) + 1;
            k.abort = (pick.next() % 6) == 0;
            k.tx = k.rx = stream_gen{(unsigned)(batch * 8 + i + 1)};
            k.sent = k.got = 0;
            k.done = k.c < 0 || k.s < 0;
            if (k.done) bad++;
            if (!k.done) {
                fcntl(k.c, F_SETFL, O_NONBLOCK);
                fcntl(k.s, F_SETFL, O_NONBLOCK);
            }
        }
        for (int rounds = 0; rounds < 200000; rounds++) {
            bool active = false;
            for (conn& k : cs) {
                if (k.done) continue;
                active = true;
                if (k.sent < k.total && k.c >= 0) {
                    long want = (long)(pick.next() << 12 | pick.next() << 4) % (k.total - k.sent) + 1;
                    stream_gen save = k.tx;
                    for (long j = 0; j < want; j++) chunk[j] = (char)k.tx.next();
                    long w = send_n(k.c, chunk, want);
                    if (w < 0) w = 0;
                    // Put back what was not taken.
                    k.tx = save;
                    for (long j = 0; j < w; j++) k.tx.next();
                    k.sent += w;
                    if (k.abort && k.sent * 2 >= k.total) {
                        struct {
                            int on, secs;
                        } lg{1, 0};
                        setsockopt(k.c, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
                        close(k.c);
                        k.c = -1;
                    } else if (k.sent == k.total) {
                        shutdown(k.c, 1);
                    }
                }
                long r = read(k.s, in, sizeof(in));
                if (r > 0) {
                    for (long j = 0; j < r; j++)
                        if ((char)k.rx.next() != in[j]) bad++;
                    k.got += r;
                    bytes += r;
                } else if (r == 0) {
                    if (k.abort || k.got != k.total) bad++;
                    whole++;
                    k.done = true;
                } else if (errno == ECONNRESET) {
                    if (!k.abort || k.got > k.sent) bad++;
                    aborted++;
                    k.done = true;
                } else if (errno != EAGAIN) {
                    bad++;
                    k.done = true;
                }
            }
            if (!active) break;
            usleep(100);
        }
        for (conn& k : cs) {
            if (!k.done) bad++;
            if (k.c >= 0) close(k.c);
            if (k.s >= 0) close(k.s);
        }
    }
    CHECK_WHY(bad == 0 && whole + aborted == 200, "%d whole, %d reset, %d faults", whole, aborted, bad);
    printf("# tcp6 streams: %d whole, %d reset, %lld bytes\n", whole, aborted, bytes);
    close(l_loop);
    close(l_added);
    close(l_any);
    CHECK(added_address(true));
}

// Handshakes and streams as lo carries them at MTU 65536 and 1280, printed
// as a capture that tshark judges on the host (tests/user/tcp6_capture.py).
UTEST(tcp6, streams_captured_on_lo_at_two_mtus) {
    alarm(50);
    static capture_buffer<600 * 1024, 1024> cap;
    lo_capture lc;
    lc.cap = &cap;
    REQUIRE(lc.open_lo());
    char was[16] = {};
    REQUIRE(utest_read_file("/sys/class/net/lo/mtu", was, sizeof(was) - 1) > 0);
    int mtus[2] = {atoi(was), 1280};
    CHECK(mtus[0] == 65536);
    long totals[2] = {160 * 1024, 48 * 1024};
    static unsigned char data[160 * 1024], got[160 * 1024];
    for (int run = 0; run < 2; run++) {
        REQUIRE(set_mtu(mtus[run]) == 0);
        // Segments of the MTU on the wire: large buffers are cut in software.
        REQUIRE(lo_tso(run == 0) == 0);
        int lfd = listener6(kLoop6, 0);
        REQUIRE(lfd >= 0);
        int c = connect6(kLoop6, port6_of(lfd));
        REQUIRE(c >= 0);
        int s = accept4(lfd, nullptr, nullptr, 0);
        REQUIRE(s >= 0);
        long total = totals[run];
        stream_gen g{(unsigned)(77 + run)};
        for (long i = 0; i < total; i++) data[i] = g.next();
        // Draining the capture can hold the reader (and so its ACKs) back
        // longer than a loss probe waits on lo: no probes here, so the
        // capture shows each stream as it was sent.
        utest_write_once("/proc/sys/net/ipv4/tcp_early_retrans", "0");
        pid_t pid = fork();
        if (pid == 0) {
            for (long done = 0; done < total; done += 16384) {
                if (write_all(c, (const char*)data + done, 16384) != 16384) _exit(1);
                usleep(3000);
            }
            shutdown(c, 1);
            _exit(0);
        }
        long have = 0;
        fcntl(s, F_SETFL, O_NONBLOCK);
        while (have < total) {
            pollfd p[2] = {{s, POLLIN, 0}, {lc.fd, POLLIN, 0}};
            if (poll(p, 2, 5000) <= 0) break;
            // Read first: the ACK the read sends should not wait for the
            // capture's copying, or the sender's loss probe goes first.
            long r = read(s, got + have, (unsigned long)(total - have));
            if (r > 0) have += r;
            if (!lc.drain()) break;
        }
        int st;
        waitpid(pid, &st, 0);
        utest_write_once("/proc/sys/net/ipv4/tcp_early_retrans", "3");
        CHECK(have == total && !memcmp(got, data, total));
        close(c);
        close(s);
        close(lfd);
        usleep(20000);
        CHECK(lc.drain());
        printf("# TCP6-STREAM-CRC %d %08x %ld\n", mtus[run], crc32_of(data, total), total);
    }
    CHECK(set_mtu(mtus[0]) == 0);
    CHECK(lo_tso(true) == 0);
    cap.print("tcp6-lo", 20000);
    close(lc.fd);
}

// In a namespace of its own per row (the route to ::1 learns the MTU): a
// packet-too-big of 1200 is ignored, one of 1280 brings the connection's
// segment size down to the MTU less the IPv6 and TCP headers, less the 12
// bytes of the time-stamp option when every segment carries it.
UTEST(tcp6, packet_too_big_of_1280_lowers_the_segment_size) {
    const struct {
        bool stamps;
        int mss;
    } rows[] = {{true, 1280 - 40 - 20 - 12}, {false, 1280 - 40 - 20}};
    for (const auto& r : rows) {
        pid_t pid = fork();
        if (pid == 0) {
            if (unshare(0x40000000)) _exit(2);
            lo_up();
            if (utest_write_once("/proc/sys/net/ipv4/tcp_timestamps", r.stamps ? "1\n" : "0\n") <= 0) _exit(7);
            int lfd = -1;
            for (int i = 0; i < 500 && lfd < 0; i++) {
                lfd = listener6(kLoop6, 0);
                if (lfd < 0) usleep(1000);
            }
            int raw = socket(AF_INET6, SOCK_RAW, 6);
            int c = connect6(kLoop6, port6_of(lfd));
            int s = accept4(lfd, nullptr, nullptr, 0);
            if (lfd < 0 || raw < 0 || c < 0 || s < 0) _exit(3);
            unsigned short cport = port6_of(c), lport = port6_of(lfd);
            char x;
            if (write(c, "x", 1) != 1 || read(s, &x, 1) != 1) _exit(4);
            // The client's next sequence: after its one byte of data.
            unsigned next = 0;
            for (int i = 0; i < 100 && !next; i++) {
                unsigned char b[2048];
                long n = recvfrom(raw, b, sizeof(b), MSG_DONTWAIT_U, nullptr, nullptr);
                if (n < 0) {
                    usleep(1000);
                    continue;
                }
                if ((b[0] << 8 | b[1]) == cport && n == (b[12] >> 4) * 4 + 1)
                    next = ((unsigned)b[4] << 24 | b[5] << 16 | b[6] << 8 | b[7]) + 1;
            }
            link_sockaddr ll{};
            ll.family = 17;
            ll.ifindex = 1;
            int inj = socket(17, 3, 0);
            if (!next || inj < 0 || bind(inj, &ll, sizeof(ll))) _exit(5);
            int before = get_int(c, SOL_TCP, 2);
            int after[2];
            unsigned mtus[2] = {1200, 1280};
            for (int k = 0; k < 2; k++) {
                icmp_frame f = too_big(mtus[k], cport, lport, next);
                sendto(inj, f.b, sizeof(f.b), 0, &ll, sizeof(ll));
                usleep(20000);
                after[k] = get_int(c, SOL_TCP, 2);
            }
            printf("# time stamps %d: segment size %d, after 1200: %d, after 1280: %d\n", r.stamps, before, after[0],
                   after[1]);
            // The connection still carries data.
            if (write(c, "y", 1) != 1 || read(s, &x, 1) != 1 || x != 'y') _exit(6);
            _exit(before > r.mss && after[0] == before && after[1] == r.mss ? 0 : 1);
        }
        int st = -1;
        waitpid(pid, &st, 0);
        CHECK_WHY(WIFEXITED(st) && WEXITSTATUS(st) == 0, "time stamps %d: status %x", r.stamps, st);
    }
}

// Extension headers of the socket's own, set before or after connect,
// take their room from every segment: the segment size is lo's MTU less
// the IPv6 and TCP headers, the 12 bytes of the time-stamp option and the
// headers; a stream arrives whole and no segment is refused on the way
// (Ip6FragFails). Destination options and hop-by-hop options of 8, 16 and
// 40 bytes, each one option of a type the receiver skips, at MTU 1500 with
// lo's segmentation off, and at 9000 with it on.
UTEST(tcp6, extension_headers_set_before_and_after_connect_shrink_the_segment_size) {
    alarm(90);
    const int mtu_was = lo_mtu(0);
    REQUIRE(mtu_was > 0);
    static char out[96 * 1024], in[96 * 1024];
    for (int i = 0; i < (int)sizeof(out); i++) out[i] = (char)(i * 7 + 3);
    constexpr int IPV6_DSTOPTS = 59, HOPOPTS = 54;
    const struct {
        int mtu, option, len;
    } rows[] = {{1500, IPV6_DSTOPTS, 8}, {1500, IPV6_DSTOPTS, 16}, {1500, IPV6_DSTOPTS, 40},
                {1500, HOPOPTS, 8},      {1500, HOPOPTS, 40},      {9000, IPV6_DSTOPTS, 16}};
    for (const auto& r : rows) {
        REQUIRE(lo_mtu(r.mtu) == 0);
        REQUIRE(lo_tso(r.mtu != 1500) == 0);
        for (int before = 0; before < 2; before++) {
            // Next header (filled in on the way out), length in 8-byte units
            // past the first 8, then one option of type 0x1e (top bits 00:
            // skipped when unknown) filling the rest.
            unsigned char hdr[40] = {};
            hdr[1] = (unsigned char)(r.len / 8 - 1);
            hdr[2] = 0x1e;
            hdr[3] = (unsigned char)(r.len - 4);
            const int want = r.mtu - 40 - 20 - 12 - r.len;
            const long long refused = snmp6("Ip6FragFails");
            int lfd = listener6(kLoop6, 0);
            REQUIRE(lfd >= 0);
            int c = socket(AF_INET6, SOCK_STREAM, 0);
            if (before) CHECK(setsockopt(c, IPPROTO_IPV6, r.option, hdr, r.len) == 0);
            sockaddr_in6_u a = sa6(kLoop6, port6_of(lfd));
            REQUIRE(connect(c, &a, sizeof(a)) == 0);
            int s = accept4(lfd, nullptr, nullptr, 0);
            REQUIRE(s >= 0);
            if (!before) CHECK(setsockopt(c, IPPROTO_IPV6, r.option, hdr, r.len) == 0);
            int st;
            const long got = stream_through(c, s, out, in, sizeof(out), &st);
            const int mss = get_int(c, SOL_TCP, 2);
            const long long refused_now = snmp6("Ip6FragFails") - refused;
            CHECK_WHY(mss == want && got == (long)sizeof(out) && !memcmp(in, out, sizeof(in)) && st == 0 &&
                          refused_now == 0,
                      "MTU %d, option %d of %d bytes set %s connect: segment size %d (want %d), %ld bytes read, "
                      "writer %#x, %lld refused",
                      r.mtu, r.option, r.len, before ? "before" : "after", mss, want, got, st, refused_now);
            close(c);
            close(s);
            close(lfd);
        }
    }
    lo_tso(true);
    lo_mtu(mtu_was);
}

namespace {

constexpr int IPV6_2292PKTINFO = 2, IPV6_2292PKTOPTIONS = 6, IPV6_2292HOPLIMIT = 8, IPV6_RECVPKTINFO = 49,
              IPV6_RECVHOPLIMIT = 51, IPV6_RECVHOPOPTS = 53, IPV6_HOPOPTS = 54;

// The control messages of an options answer by type: the length of the
// data (-1 when absent) and where it starts.
struct cmsgs_seen {
    int len[64];
    const unsigned char* data[64];
};

void parse_cmsgs(const unsigned char* buf, int n, cmsgs_seen* out) {
    for (int& l : out->len) l = -1;
    for (int off = 0; off + 12 <= n;) {
        unsigned clen, level, type;
        memcpy(&clen, buf + off, 4);
        memcpy(&level, buf + off + 4, 4);
        memcpy(&type, buf + off + 8, 4);
        if (clen < 12 || off + (int)clen > n) break;
        if (level == (unsigned)IPPROTO_IPV6 && type < 64) {
            out->len[type] = (int)clen - 12;
            out->data[type] = buf + off + 12;
        }
        off += (int)((clen + 3) & ~3u);
    }
}

int options_of(int fd, cmsgs_seen* seen) {
    static unsigned char buf[512];
    int len = sizeof(buf);
    if (getsockopt(fd, IPPROTO_IPV6, IPV6_2292PKTOPTIONS, buf, &len)) return -errno;
    parse_cmsgs(buf, len, seen);
    return len;
}

int int_at(const cmsgs_seen& s, int type) {
    int v = -1;
    if (s.len[type] == 4) memcpy(&v, s.data[type], 4);
    return v;
}

// Packet information of an answer: the address and the interface.
bool pktinfo_is(const cmsgs_seen& s, int type, const in6& addr, int ifindex) {
    if (s.len[type] != 20) return false;
    int idx;
    memcpy(&idx, s.data[type] + 16, 4);
    return !memcmp(s.data[type], addr.b, 16) && idx == ifindex;
}

}  // namespace

// What the peer's packets carried, read back through IPV6_PKTOPTIONS: the
// SYN's headers and hop limit reach the accepted socket, later in-order
// segments replace them, and a segment without the asked-for headers
// leaves the answers the socket's receive state gives.
UTEST(tcp6, received_options_of_the_syn_and_of_later_segments) {
    int l = listener6(kLoop6, 0);
    REQUIRE(l >= 0);
    const int wanted[] = {IPV6_RECVPKTINFO, IPV6_RECVHOPLIMIT, IPV6_RECVHOPOPTS, IPV6_2292HOPLIMIT};
    for (int opt : wanted) CHECK(set_int(l, IPPROTO_IPV6, opt, 1) == 0);
    int c = socket(AF_INET6, SOCK_STREAM, 0);
    REQUIRE(c >= 0);
    // A hop-by-hop header of eight bytes: next header, length 0, PadN of 4.
    const unsigned char hbh[8] = {0, 0, 1, 4, 0, 0, 0, 0};
    CHECK(setsockopt(c, IPPROTO_IPV6, IPV6_HOPOPTS, hbh, sizeof(hbh)) == 0);
    sockaddr_in6_u to = sa6(kLoop6, port6_of(l));
    REQUIRE(connect(c, &to, sizeof(to)) == 0);
    int s = accept4(l, nullptr, nullptr, 0);
    REQUIRE(s >= 0);
    cmsgs_seen seen;
    CHECK(options_of(s, &seen) > 0);
    CHECK(pktinfo_is(seen, 50, kLoop6, 1));
    CHECK(int_at(seen, 52) == 64 && int_at(seen, 8) == 64);
    // As received: its next header is TCP's.
    CHECK(seen.len[54] == 8 && seen.data[54][0] == 6 && !memcmp(seen.data[54] + 1, hbh + 1, 7));
    CHECK(seen.len[2] < 0);

    // A data segment with the header, then one without it.
    char x;
    CHECK(write(c, "a", 1) == 1 && read(s, &x, 1) == 1);
    CHECK(options_of(s, &seen) > 0 && seen.len[54] == 8 && int_at(seen, 52) == 64);
    CHECK(setsockopt(c, IPPROTO_IPV6, IPV6_HOPOPTS, nullptr, 0) == 0);
    CHECK(set_int(c, IPPROTO_IPV6, IPV6_UNICAST_HOPS, 9) == 0);
    CHECK(write(c, "b", 1) == 1 && read(s, &x, 1) == 1);
    CHECK(set_int(s, IPPROTO_IPV6, IPV6_2292PKTINFO, 1) == 0);
    CHECK(options_of(s, &seen) > 0);
    CHECK(seen.len[54] < 0);
    CHECK(int_at(seen, 52) == 9 && int_at(seen, 8) == 9);
    CHECK(pktinfo_is(seen, 50, kLoop6, 1) && pktinfo_is(seen, 2, kLoop6, 1));

    // Only stream sockets keep an options packet.
    int u = socket(AF_INET6, SOCK_DGRAM, 0);
    CHECK(options_of(u, &seen) == -ENOPROTOOPT);
    close(u);
    close(s);
    close(c);
    close(l);
}

// A time-wait record answers with the connection's traffic class, but an
// answer to a segment outside its window (the peer's FIN sent again)
// claims no ECN capability.
UTEST(tcp6, time_wait_answers_out_of_window_without_ecn) {
    int cap = socket(17, 3, 0x0003);
    REQUIRE(cap >= 0);
    int lfd = listener6(kLoop6, 0);
    REQUIRE(lfd >= 0);
    int c = connect6(kLoop6, port6_of(lfd));
    REQUIRE(c >= 0);
    int s = accept4(lfd, nullptr, nullptr, 0);
    REQUIRE(s >= 0);
    unsigned short cp = port6_of(c);
    CHECK(set_int(c, IPPROTO_IPV6, 67, 0x2a) == 0);  // IPV6_TCLASS: DSCP 10, ECT(0)
    close(c);  // FIN-WAIT-2 once the peer acknowledges
    usleep(20000);
    CHECK(attach_loss(s, 1000) == 0);  // the peer never hears the record's ACKs
    CHECK(shutdown(s, 1) == 0);         // its FIN, then the same FIN again after a time-out
    usleep(800000);
    static unsigned char fr[2048];
    unsigned char classes[16];
    int n = 0;
    for (;;) {
        link_sockaddr from{};
        int alen = sizeof(from);
        long got = recvfrom(cap, fr, sizeof(fr), MSG_DONTWAIT_U, &from, &alen);
        if (got < 0) break;
        if (from.pkttype != 4 || got < 74 || fr[12] != 0x86 || fr[13] != 0xdd || fr[20] != 6) continue;
        const unsigned char* th = fr + 54;
        if ((unsigned short)(th[0] << 8 | th[1]) != cp || th[13] != 0x10 || n == 16) continue;
        classes[n++] = (unsigned char)((fr[14] & 0x0f) << 4 | fr[15] >> 4);
    }
    printf("# %d pure ACKs from the closed end, traffic classes:", n);
    for (int i = 0; i < n; i++) printf(" %#x", classes[i]);
    printf("\n");
    // The ACK of the FIN in order keeps ECT(0); each one of a copy has none.
    int first = 0;
    while (first < n && classes[first] != 0x2a) first++;
    CHECK(first < n);
    CHECK(n - first >= 2);
    for (int i = first + 1; i < n; i++) CHECK(classes[i] == 0x28);
    close(s);
    close(lfd);
    close(cap);
}

namespace {

// Pure TCP segments from port on lo that a packet socket whose filter
// keeps only frames with this mark sees, with their flags.
int marked_segments(int cap, unsigned short port, unsigned char* flags, int max) {
    static unsigned char fr[2048];
    int n = 0;
    for (;;) {
        long got = recvfrom(cap, fr, sizeof(fr), MSG_DONTWAIT_U, nullptr, nullptr);
        if (got < 0) break;
        if (got < 74 || fr[12] != 0x86 || fr[13] != 0xdd || fr[20] != 6) continue;
        const unsigned char* th = fr + 54;
        if ((unsigned short)(th[0] << 8 | th[1]) == port && n < max) flags[n++] = th[13];
    }
    return n;
}

int mark_capture(unsigned mark) {
    int cap = socket(17, 3, 0x0003);
    if (cap < 0) return -1;
    sock_filter_u prog[] = {
        {0x20, 0, 0, 0xfffff000u + 20},  // A = the packet's mark
        {0x15, 0, 1, mark},
        {0x06, 0, 0, 0xffffffffu},
        {0x06, 0, 0, 0},
    };
    sock_fprog_u p = {4, prog};
    if (setsockopt(cap, SOL_SOCKET, 26, &p, sizeof(p))) {
        close(cap);
        return -1;
    }
    return cap;
}

}  // namespace

// fwmark_reflect: a reset answering a segment with no socket carries the
// segment's mark; without the setting it carries none.
UTEST(tcp6, resets_reflect_the_segment_mark_when_asked) {
    const char* kReflect = "/proc/sys/net/ipv6/fwmark_reflect";
    for (int on = 0; on < 2; on++) {
        REQUIRE(utest_write_once(kReflect, on ? "1" : "0") > 0);
        int lfd = listener6(kLoop6, 0);
        REQUIRE(lfd >= 0);
        unsigned short port = port6_of(lfd);
        close(lfd);  // nothing listens there now
        int cap = mark_capture(0x63);
        REQUIRE(cap >= 0);
        int c = socket(AF_INET6, SOCK_STREAM, 0);
        REQUIRE(c >= 0);
        CHECK(set_int(c, SOL_SOCKET, 36, 0x63) == 0);  // SO_MARK
        sockaddr_in6_u a = sa6(kLoop6, port);
        CHECK_ERR(connect(c, &a, sizeof(a)), ECONNREFUSED);
        unsigned char flags[8];
        int n = marked_segments(cap, port, flags, 8);
        bool rst = false;
        for (int i = 0; i < n; i++) rst |= (flags[i] & 0x04) != 0;
        printf("# reflect %d: %d marked segments from the closed port, reset among them %d\n", on, n, rst);
        CHECK(rst == (on == 1));
        close(c);
        close(cap);
    }
    utest_write_once(kReflect, "0");
}

namespace {

// The flow label of the next data segment from port `from` seen on lo.
int data_label_from(int cap, unsigned short from) {
    for (int i = 0; i < 200; i++) {
        unsigned char fr[2048];
        long n = recvfrom(cap, fr, sizeof(fr), MSG_DONTWAIT_U, nullptr, nullptr);
        if (n < 0) {
            usleep(1000);
            continue;
        }
        const unsigned char* ip = fr + 14;
        const unsigned char* t = ip + 40;
        if (n < 14 + 60 || fr[12] != 0x86 || fr[13] != 0xdd || ip[6] != 6) continue;
        if ((t[0] << 8 | t[1]) != from || (ip[4] << 8 | ip[5]) <= (t[12] >> 4) * 4) continue;
        return (ip[1] & 0xf) << 16 | ip[2] << 8 | ip[3];
    }
    return -1;
}

}  // namespace

// SO_TXREHASH (74): TCP only; -1..1, -1 taking the namespace's "txrehash"
// (also every new socket's default); an accepted socket keeps its
// listener's mode. SO_CNX_ADVICE draws a new transmit hash (so a new
// automatic flow label) only when the socket's own mode is 1.
UTEST(tcp6, transmit_rehash_mode_of_the_socket) {
    constexpr int SO_TXREHASH = 74, SO_CNX_ADVICE = 53;
    const char* knob = "/proc/sys/net/core/txrehash";
    int u = socket(AF_INET, SOCK_DGRAM, 0);
    REQUIRE(u >= 0);
    CHECK_ERR(set_int(u, SOL_SOCKET, SO_TXREHASH, 1), EOPNOTSUPP);
    int v = -5, vl = 4;
    CHECK_ERR(getsockopt(u, SOL_SOCKET, SO_TXREHASH, &v, &vl), EOPNOTSUPP);
    close(u);
    const struct {
        const char* sysctl;
        int initial;
    } defaults[] = {{"0", 0}, {"1", 1}};
    for (const auto& d : defaults) {
        REQUIRE(utest_write_once(knob, d.sysctl) == 1);
        for (int family : (const int[]){AF_INET, AF_INET6}) {
            int s = socket(family, SOCK_STREAM, 0);
            REQUIRE(s >= 0);
            CHECK(get_int(s, SOL_SOCKET, SO_TXREHASH) == d.initial);
            CHECK_ERR(set_int(s, SOL_SOCKET, SO_TXREHASH, 2), EINVAL);
            CHECK_ERR(set_int(s, SOL_SOCKET, SO_TXREHASH, -2), EINVAL);
            CHECK(set_int(s, SOL_SOCKET, SO_TXREHASH, 1 - d.initial) == 0);
            CHECK(get_int(s, SOL_SOCKET, SO_TXREHASH) == 1 - d.initial);
            CHECK(set_int(s, SOL_SOCKET, SO_TXREHASH, -1) == 0);
            CHECK(get_int(s, SOL_SOCKET, SO_TXREHASH) == d.initial);
            close(s);
        }
    }
    // The namespace says 1; the listener's 0 goes to its accepted socket.
    int lfd = listener6(kLoop6, 0);
    REQUIRE(lfd >= 0);
    CHECK(set_int(lfd, SOL_SOCKET, SO_TXREHASH, 0) == 0);
    int c = socket(AF_INET6, SOCK_STREAM, 0);
    REQUIRE(c >= 0);
    sockaddr_in6_u to = sa6(kLoop6, port6_of(lfd));
    REQUIRE(connect(c, &to, sizeof(to)) == 0);
    int s = accept4(lfd, nullptr, nullptr, 0);
    REQUIRE(s >= 0);
    CHECK(get_int(s, SOL_SOCKET, SO_TXREHASH) == 0);
    CHECK(get_int(c, SOL_SOCKET, SO_TXREHASH) == 1);
    link_sockaddr all{};
    all.family = 17;
    all.ifindex = 1;
    all.protocol = 0x0003;
    int cap = socket(17, 3, 0x0003);
    REQUIRE(cap >= 0 && bind(cap, &all, sizeof(all)) == 0);
    unsigned short cport = port6_of(c);
    char buf[8];
    auto label_of_a_send = [&]() {
        // lo shows each frame twice (out and in): start from an empty capture.
        unsigned char stale[2048];
        while (recvfrom(cap, stale, sizeof(stale), MSG_DONTWAIT_U, nullptr, nullptr) >= 0) {
        }
        CHECK(write(c, "x", 1) == 1);
        int label = data_label_from(cap, cport);
        CHECK(read(s, buf, sizeof(buf)) == 1);
        return label;
    };
    const int first = label_of_a_send();
    CHECK(first >= 0);
    const struct {
        int mode;
        bool changes;
    } advice[] = {{0, false}, {1, true}};
    int last = first;
    for (const auto& a : advice) {
        CHECK(set_int(c, SOL_SOCKET, SO_TXREHASH, a.mode) == 0);
        CHECK(set_int(c, SOL_SOCKET, SO_CNX_ADVICE, 1) == 0);
        int label = label_of_a_send();
        CHECK(label >= 0);
        CHECK_WHY((label != last) == a.changes, "mode %d: label %05x after %05x", a.mode, label, last);
        last = label;
    }
    close(cap);
    close(c);
    close(s);
    close(lfd);
}

// Sockets of every kind of life, of both families, opened and closed by
// uid 65534 in namespaces of its own: one never used, pairs accepted and
// closed either way round, children left unaccepted when the listener
// closes, an IPv4 peer of a listener of both families, connects refused.
// sockstat's TCP "inuse" (of the namespace) comes back to 0, and "alloc"
// less "orphan" (both of the whole system, which orphans living on from
// earlier leave alike) to where it started.
UTEST(tcp6, sockets_of_every_life_leave_the_counts_as_they_found_them) {
    pid_t pid = fork();
    if (pid == 0) {
        if (__sys_setgroups(0, nullptr) || __sys_setgid(65534) || __sys_setuid(65534)) _exit(100);
        if (__sys_unshare(0x10000000 | 0x40000000)) _exit(101);  // user and network namespaces
        lo_up();
        usleep(100000);  // ::1 on lo
        const long start = sockstat_tcp("alloc") - sockstat_tcp("orphan");
        if (sockstat_tcp("inuse") != 0) _exit(102);
        for (int round = 0; round < 8; round++) {
            const bool v6 = round & 1, client_first = round & 2, unaccepted = round & 4;
            close(socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0));
            int lfd = v6 ? listener6(kAny6, 0) : listener(0, 8);
            if (lfd < 0) _exit(103);
            const unsigned short port = v6 ? port6_of(lfd) : port_of(lfd);
            int c[3];
            for (int i = 0; i < 3; i++) {
                // The third of an IPv6 listener's peers comes over IPv4.
                c[i] = v6 && i < 2 ? connect6(kLoop6, port) : connect_to(port);
                if (c[i] < 0 || write(c[i], "x", 1) != 1) _exit(104);
            }
            if (!unaccepted) {
                for (int i = 0; i < 3; i++) {
                    int s = accept4(lfd, nullptr, nullptr, 0);
                    char b;
                    if (s < 0 || read(s, &b, 1) != 1) _exit(105);
                    if (client_first) close(c[i]);
                    close(s);
                    if (!client_first) close(c[i]);
                }
            }
            close(lfd);
            if (unaccepted)
                for (int i = 0; i < 3; i++) close(c[i]);
            int refused = v6 ? connect6(kLoop6, port) : connect_to(port);
            if (refused >= 0 || errno != ECONNREFUSED) _exit(106);
        }
        long inuse = -1, alloc = -1;
        for (int i = 0; i < 40; i++) {
            inuse = sockstat_tcp("inuse");
            alloc = sockstat_tcp("alloc") - sockstat_tcp("orphan");
            if (inuse == 0 && alloc == start) _exit(0);
            usleep(50000);
        }
        printf("# inuse %ld, alloc less orphans %ld then %ld\n", inuse, start, alloc);
        _exit(107);
    }
    int st = 1;
    waitpid(pid, &st, 0);
    CHECK_WHY(WIFEXITED(st) && WEXITSTATUS(st) == 0, "uid 65534: status %#x", st);
}

namespace {

// The loopback or the wildcard address of either family, at a port.
struct any_family_addr {
    union {
        sockaddr_in_u v4;
        sockaddr_in6_u v6;
    } u;
    int len;
};

any_family_addr addr_at(bool v6, bool any, unsigned short port) {
    any_family_addr a{};
    if (v6) {
        a.u.v6 = sa6(any ? kAny6 : kLoop6, port);
        a.len = sizeof(a.u.v6);
    } else {
        a.u.v4 = in_addr(any ? 0 : LOOPBACK, port);
        a.len = sizeof(a.u.v4);
    }
    return a;
}

// A socket of the family with address reuse, bound to the address.
int bound_stream(bool v6, bool any, unsigned short port) {
    int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    set_int(fd, SOL_SOCKET, SO_REUSEADDR, 1);
    any_family_addr a = addr_at(v6, any, port);
    if (bind(fd, &a.u, a.len)) {
        close(fd);
        return -1;
    }
    return fd;
}

int connect_at(int fd, bool v6, unsigned short port) {
    any_family_addr a = addr_at(v6, false, port);
    return connect(fd, &a.u, a.len);
}

// A port of the family nothing holds now: the kernel's choice, given back.
unsigned short unheld_port(bool v6) {
    int fd = bound_stream(v6, true, 0);
    unsigned short port = v6 ? port6_of(fd) : port_of(fd);
    close(fd);
    return port;
}

// Whether the socket's name is the address the row bound it to.
bool named(int fd, bool v6, bool any, unsigned short port) {
    any_family_addr want = addr_at(v6, any, port), got{};
    int len = sizeof(got.u);
    return getsockname(fd, &got.u, &len) == 0 && len == want.len && !memcmp(&got.u, &want.u, len);
}

void close_now(int fd) {
    struct {
        int on, secs;
    } lg = {1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
    close(fd);
}

enum bound_role { BOUND_LISTENER, BOUND_CLIENT, BOUND_ACCEPTED };

// One socket at an explicit port of the wildcard or loopback address: as a
// listener, a client or an accepted socket it is disconnected by AF_UNSPEC
// (its name the bound address again), refused by a port nobody listens at,
// refused a four-tuple another socket of the same address and port holds,
// connected again to carry a byte, and closed. Then nothing holds the port:
// the wildcard address of the family binds it without reuse. 0, or the
// step that failed.
int bound_socket_life(bool v6, bool any, bound_role role) {
    const int lq = v6 ? listener6(kLoop6, 0) : listener(0, 16, true);
    const int lq2 = v6 ? listener6(kLoop6, 0) : listener(0, 16, true);
    if (lq < 0 || lq2 < 0) return 1;
    const unsigned short q = v6 ? port6_of(lq) : port_of(lq), q2 = v6 ? port6_of(lq2) : port_of(lq2);
    const unsigned short p = unheld_port(v6), refusing = unheld_port(v6);
    int s = -1;
    if (role == BOUND_ACCEPTED) {
        int l = bound_stream(v6, any, p);
        if (l < 0 || listen(l, 4)) return 2;
        int c = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
        if (connect_at(c, v6, p)) return 3;
        s = accept4(l, nullptr, nullptr, 0);
        close(l);
        close_now(c);
        if (s < 0) return 4;
    } else {
        s = bound_stream(v6, any, p);
        if (s < 0) return 5;
        if (role == BOUND_LISTENER ? listen(s, 4) != 0 : connect_at(s, v6, q) != 0) return 6;
        if (role == BOUND_CLIENT) close(accept4(lq, nullptr, nullptr, 0));
    }
    sockaddr_in_u none{};
    none.family = 0;
    if (connect(s, &none, sizeof(none))) return 7;
    if (!named(s, v6, any, p)) return 8;
    if (connect_at(s, v6, refusing) == 0 || errno != ECONNREFUSED) return 9;
    int t = bound_stream(v6, any, p);
    if (t < 0 || connect_at(t, v6, q2)) return 10;
    if (connect_at(s, v6, q2) == 0 || errno != EADDRNOTAVAIL) return 11;
    close_now(t);
    if (connect_at(s, v6, q)) return 12;
    int a = accept4(lq, nullptr, nullptr, 0);
    char b = 0;
    if (a < 0 || write(s, "x", 1) != 1 || read(a, &b, 1) != 1 || b != 'x') return 13;
    close_now(s);
    close(a);
    for (int fd; (fd = accept4(lq2, nullptr, nullptr, SOCK_NONBLOCK_FLAG)) >= 0;) close(fd);
    close(lq);
    close(lq2);
    int again = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    any_family_addr w = addr_at(v6, true, p);
    int rc = bind(again, &w.u, w.len) == 0 && listen(again, 1) == 0 ? 0 : 14;
    close(again);
    return rc;
}

// Every row of the life above, in a network namespace of its own: its
// TCP "inuse" count is 0 again at the end. 0, or the failed step.
int bound_socket_rows() {
    lo_up();
    usleep(100000);  // ::1 on lo
    for (int v6 = 0; v6 < 2; v6++)
        for (int any = 0; any < 2; any++)
            for (int role = BOUND_LISTENER; role <= BOUND_ACCEPTED; role++) {
                int step = bound_socket_life(v6, any, (bound_role)role);
                if (step) {
                    printf("# IPv%d, %s address, role %d: step %d (errno %d)\n", v6 ? 6 : 4,
                           any ? "wildcard" : "loopback", role, step, errno);
                    return step;
                }
            }
    for (int i = 0; i < 40; i++) {
        if (sockstat_tcp("inuse") == 0) return 0;
        usleep(50000);
    }
    printf("# inuse %ld\n", sockstat_tcp("inuse"));
    return 99;
}

}  // namespace

// A socket bound to an explicit port, disconnected by AF_UNSPEC, refused,
// connected again and closed, of both families at the wildcard and the
// loopback address, as a listener, a client and an accepted socket; as
// root and as uid 65534, each in a network namespace of its own.
UTEST(tcp6, bound_sockets_disconnected_and_connected_again_leave_their_port) {
    for (int nobody = 0; nobody < 2; nobody++) {
        pid_t pid = fork();
        if (pid == 0) {
            if (nobody && (__sys_setgroups(0, nullptr) || __sys_setgid(65534) || __sys_setuid(65534))) _exit(250);
            if (__sys_unshare(nobody ? 0x10000000 | 0x40000000 : 0x40000000)) _exit(251);  // (user and) network
            _exit(bound_socket_rows());
        }
        int st = -1;
        waitpid(pid, &st, 0);
        CHECK_WHY(WIFEXITED(st) && WEXITSTATUS(st) == 0, "uid %d: status %#x", nobody ? 65534 : 0, st);
    }
}
