// ICMP, raw and ping sockets as a program sees them: port unreachable
// answers to UDP with the connected error and the error queue, raw ICMP
// sockets with their type filter, ping sockets and their group range,
// echo and timestamp answers, and the counters of /proc/net/snmp.
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include "capture.h"
#include "icmp_ext.h"
#include "rtnl_msg.h"
#include "sockets.h"
#include "utest.h"

extern "C" {
int setgid(unsigned g);
int setuid(unsigned u);
int ioctl(int fd, unsigned long req, ...);
int unshare(unsigned long flags);
}

namespace {

constexpr int AF_INET = 2, SOCK_DGRAM = 2, SOCK_RAW = 3, MSG_DONTWAIT = 0x40, MSG_ERRQUEUE = 0x2000;
constexpr unsigned LOOPBACK = 0x7f000001;

struct sockaddr_in_u {
    unsigned short family, port;
    unsigned addr;
    unsigned char zero[8];
};

sockaddr_in_u in_addr(unsigned addr, unsigned short port) {
    sockaddr_in_u a{};
    a.family = AF_INET;
    a.port = port;  // big-endian: host order is network order
    a.addr = addr;
    return a;
}

struct icmp_hdr {
    unsigned char type, code;
    unsigned short sum, id, seq;
};

struct ext_err {
    unsigned err;
    unsigned char origin, type, code, pad;
    unsigned info, data;
};

void lo_up() {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    struct {
        char name[16];
        short flags;
        char pad[14];
    } r{};
    strcpy(r.name, "lo");
    ioctl(fd, 0x8913, &r);
    r.flags = (short)(r.flags | 1);
    ioctl(fd, 0x8914, &r);
    close(fd);
}

unsigned short csum(const void* p, int n) {
    const unsigned char* b = (const unsigned char*)p;
    unsigned s = 0;
    for (int i = 0; i + 1 < n; i += 2) s += (unsigned)(b[i] << 8 | b[i + 1]);
    if (n & 1) s += (unsigned)b[n - 1] << 8;
    while (s >> 16) s = (s & 0xffff) + (s >> 16);
    return (unsigned short)~s;
}

// A counter of /proc/net/snmp (or netstat): the value under name on the
// line pair of prefix.
long snmp(const char* prefix, const char* name, const char* file = "/proc/net/snmp") {
    static char text[8192];
    long n = utest_read_file(file, text, sizeof(text) - 1);
    if (n <= 0) return -1;
    text[n] = 0;
    char* names = strstr(text, prefix);
    if (!names) return -1;
    char* values = strstr(names + 1, prefix);
    if (!values) return -1;
    int col = 0;
    char* p = names + strlen(prefix);
    char* eol = strchr(p, '\n');
    while (p < eol) {
        while (*p == ' ') p++;
        char* e = p;
        while (*e != ' ' && *e != '\n') e++;
        if ((size_t)(e - p) == strlen(name) && !strncmp(p, name, (size_t)(e - p))) break;
        col++;
        p = e;
    }
    if (p >= eol) return -1;
    p = values + strlen(prefix);
    for (int i = 0; i <= col; i++) {
        while (*p == ' ') p++;
        if (i == col) return strtol(p, nullptr, 10);
        while (*p != ' ' && *p != '\n') p++;
    }
    return -1;
}

int write_sysctl(const char* path, const char* text) {
    return utest_write_once(path, text) == (long)strlen(text) ? 0 : -1;
}

}  // namespace

UTEST(icmp, port_unreachable_reaches_a_connected_socket) {
    lo_up();
    long noports = snmp("Udp:", "NoPorts");
    long unreach = snmp("Icmp:", "OutDestUnreachs");
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    REQUIRE(s >= 0);
    sockaddr_in_u closed = in_addr(LOOPBACK, 9);
    REQUIRE(connect(s, &closed, sizeof(closed)) == 0);
    CHECK(write(s, "x", 1) == 1);
    CHECK_ERR(write(s, "x", 1), ECONNREFUSED);
    CHECK(snmp("Udp:", "NoPorts") == noports + 1);
    CHECK(snmp("Icmp:", "OutDestUnreachs") == unreach + 1);
    close(s);
}

UTEST(icmp, port_unreachable_on_the_error_queue) {
    lo_up();
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    REQUIRE(s >= 0);
    int one = 1;
    CHECK(setsockopt(s, 0, 11, &one, 4) == 0);
    char buf[64];
    alignas(8) unsigned char ctl[128];
    iovec_u iov = {buf, sizeof(buf)};
    sockaddr_in_u from{};
    msghdr_u m = {&from, sizeof(from), &iov, 1, ctl, sizeof(ctl), 0};
    CHECK_ERR(recvmsg(s, &m, MSG_ERRQUEUE), EAGAIN);
    sockaddr_in_u closed = in_addr(LOOPBACK, 9);
    CHECK(sendto(s, "probe", 5, 0, &closed, sizeof(closed)) == 5);
    m = {&from, sizeof(from), &iov, 1, ctl, sizeof(ctl), 0};
    long n = recvmsg(s, &m, MSG_ERRQUEUE);
    CHECK(n == 5 && !memcmp(buf, "probe", 5) && (m.flags & MSG_ERRQUEUE));
    CHECK(from.addr == LOOPBACK && from.port == 9);
    // One control message, level 0 type 11: the error, then the offender.
    unsigned len, level, type;
    memcpy(&len, ctl, 4);
    memcpy(&level, ctl + 4, 4);
    memcpy(&type, ctl + 8, 4);
    CHECK(m.controllen >= 12 + 32 && len == 12 + 32 && level == 0 && type == 11);
    ext_err ee;
    memcpy(&ee, ctl + 12, sizeof(ee));
    sockaddr_in_u offender;
    memcpy(&offender, ctl + 12 + 16, sizeof(offender));
    CHECK(ee.err == ECONNREFUSED && ee.origin == 2 && ee.type == 3 && ee.code == 3);
    CHECK(offender.family == AF_INET && offender.addr == LOOPBACK);
    // The error queue is empty again, and the socket's error is read once.
    CHECK_ERR(recvmsg(s, &m, MSG_ERRQUEUE), EAGAIN);
    close(s);
}

namespace {

// Sends through a raw socket to 127.0.0.1 an ICMP error of the type and
// code about a UDP datagram 127.0.0.1:sport -> 127.0.0.1:9, quoted with
// the extension structure of the kind (its length, in 32-bit words, in
// byte 5).
bool send_icmp_error_with_ext(int raw, unsigned char type, unsigned char code, unsigned short sport,
                              ext_kind kind) {
    unsigned char m[8 + kExtQuoted + 16] = {type, code};
    unsigned char* q = m + 8;
    const unsigned char quoted[28] = {0x45, 0, 0, 128, 0, 1, 0, 0, 64, 17, 0, 0, 127, 0, 0, 1, 127, 0, 0, 1,
                                      (unsigned char)(sport >> 8), (unsigned char)sport, 0, 9, 0, 108, 0, 0};
    memcpy(q, quoted, sizeof(quoted));
    unsigned short qs = csum(q, 20);
    q[10] = (unsigned char)(qs >> 8);
    q[11] = (unsigned char)qs;
    unsigned n = 8 + ext_quote(q, sizeof(quoted), kind);
    if (kind != ext_kind::none) m[5] = kExtQuoted / 4;
    unsigned short s = csum(m, (int)n);
    m[2] = (unsigned char)(s >> 8);
    m[3] = (unsigned char)s;
    sockaddr_in_u to = in_addr(LOOPBACK, 0);
    return sendto(raw, m, n, 0, &to, sizeof(to)) == (long)n;
}

}  // namespace

// ICMP errors with an extension structure on the error queue of a UDP
// socket: with IP_RECVERR_RFC4884 (26) on, the data word of the extended
// error of a destination-unreachable, time-exceeded or parameter-problem
// error gives where the structure starts in what is read (16 bits: the
// quoted 128 bytes less the quoted IPv4 and UDP headers), and its third
// byte the invalid flag (bit 0); with the option off, or without a
// structure, the word is 0.
UTEST(icmp, error_extensions_on_the_error_queue) {
    lo_up();
    int u = socket(AF_INET, SOCK_DGRAM, 0), raw = socket(AF_INET, SOCK_RAW, 1);
    REQUIRE(u >= 0 && raw >= 0);
    sockaddr_in_u at = in_addr(LOOPBACK, 0);
    int alen = sizeof(at), one = 1;
    REQUIRE(bind(u, &at, sizeof(at)) == 0 && getsockname(u, &at, &alen) == 0);
    REQUIRE(setsockopt(u, 0, 11, &one, 4) == 0);
    constexpr unsigned short kAt = 128 - 20 - 8;  // the structure's place in the payload read
    const ext_row rows[] = {
        {"off", 0, 3, 3, ext_kind::valid, ECONNREFUSED, 0, 0},
        {"off, bad checksum", 0, 3, 3, ext_kind::bad_sum, ECONNREFUSED, 0, 0},
        {"valid", 1, 3, 3, ext_kind::valid, ECONNREFUSED, kAt, 0},
        {"bad checksum", 1, 3, 3, ext_kind::bad_sum, ECONNREFUSED, kAt, 1},
        {"short object", 1, 3, 3, ext_kind::short_object, ECONNREFUSED, kAt, 1},
        {"object past the end", 1, 3, 3, ext_kind::long_object, ECONNREFUSED, kAt, 1},
        {"version 1", 1, 3, 3, ext_kind::version_1, ECONNREFUSED, kAt, 0},
        {"no structure", 1, 3, 3, ext_kind::none, ECONNREFUSED, 0, 0},
        {"time exceeded", 1, 11, 0, ext_kind::valid, EHOSTUNREACH, kAt, 0},
        {"time exceeded, bad checksum", 1, 11, 0, ext_kind::bad_sum, EHOSTUNREACH, kAt, 1},
        {"parameter problem", 1, 12, 0, ext_kind::short_object, EPROTO, kAt, 1},
    };
    // The extended error in level 0, type 11; origin 2 (ICMP).
    ext_rows(u, 0, 26, 0, 11, 2, kAt, rows, sizeof(rows) / sizeof(rows[0]), [&](const ext_row& r) {
        return send_icmp_error_with_ext(raw, r.type, r.code, at.port, r.kind);
    });
    close(raw);
    close(u);
}

UTEST(icmp, raw_socket_sees_echo_and_reply_through_its_filter) {
    lo_up();
    int r = socket(AF_INET, SOCK_RAW, 1);
    REQUIRE(r >= 0);
    icmp_hdr h = {8, 0, 0, 0x1234, 1};
    unsigned char pkt[8 + 16];
    memcpy(pkt, &h, 8);
    for (int i = 0; i < 16; i++) pkt[8 + i] = (unsigned char)i;
    unsigned short c = csum(pkt, sizeof(pkt));
    pkt[2] = (unsigned char)(c >> 8);
    pkt[3] = (unsigned char)c;
    sockaddr_in_u to = in_addr(LOOPBACK, 0);
    CHECK(sendto(r, pkt, sizeof(pkt), 0, &to, sizeof(to)) == (long)sizeof(pkt));
    // The request comes back to the raw socket, then the reply; both whole
    // IPv4 packets.
    unsigned char in[128];
    sockaddr_in_u from{};
    int flen = sizeof(from);
    long n = recvfrom(r, in, sizeof(in), 0, &from, &flen);
    CHECK(n == 20 + (long)sizeof(pkt) && in[0] == 0x45 && in[9] == 1 && in[20] == 8 && from.addr == LOOPBACK);
    n = recvfrom(r, in, sizeof(in), 0, nullptr, nullptr);
    CHECK(n == 20 + (long)sizeof(pkt) && in[20] == 0 && !memcmp(in + 24, pkt + 4, 4 + 16));
    CHECK(csum(in + 20, (int)sizeof(pkt)) == 0 && csum(in, 20) == 0);
    // With bit 8 of the filter set, requests no longer reach the socket.
    unsigned filter = 1u << 8;
    CHECK(setsockopt(r, 255, 1, &filter, 4) == 0);
    unsigned got = 0;
    int glen = 4;
    CHECK(getsockopt(r, 255, 1, &got, &glen) == 0 && got == filter && glen == 4);
    CHECK(sendto(r, pkt, sizeof(pkt), 0, &to, sizeof(to)) == (long)sizeof(pkt));
    n = recvfrom(r, in, sizeof(in), 0, nullptr, nullptr);
    CHECK(n == 20 + (long)sizeof(pkt) && in[20] == 0);
    CHECK_ERR(recvfrom(r, in, sizeof(in), MSG_DONTWAIT, nullptr, nullptr), EAGAIN);
    int u = socket(AF_INET, SOCK_RAW, 17);
    CHECK_ERR(setsockopt(u, 255, 1, &filter, 4), EOPNOTSUPP);
    close(u);
    close(r);
}

UTEST(icmp, timestamp_requests) {
    lo_up();
    int r = socket(AF_INET, SOCK_RAW, 1);
    REQUIRE(r >= 0);
    unsigned filter = ~(1u << 14);  // only timestamp replies
    CHECK(setsockopt(r, 255, 1, &filter, 4) == 0);
    long errors = snmp("Icmp:", "InErrors");
    unsigned char pkt[8 + 12] = {13, 0, 0, 0, 0, 7, 0, 1, 1, 2, 3, 4};
    sockaddr_in_u to = in_addr(LOOPBACK, 0);
    // Three payload bytes are too few: counted, not answered.
    unsigned short c = csum(pkt, 8 + 3);
    pkt[2] = (unsigned char)(c >> 8);
    pkt[3] = (unsigned char)c;
    CHECK(sendto(r, pkt, 8 + 3, 0, &to, sizeof(to)) == 11);
    unsigned char in[128];
    CHECK_ERR(recvfrom(r, in, sizeof(in), MSG_DONTWAIT, nullptr, nullptr), EAGAIN);
    CHECK(snmp("Icmp:", "InErrors") == errors + 1);
    pkt[2] = pkt[3] = 0;
    c = csum(pkt, 8 + 12);
    pkt[2] = (unsigned char)(c >> 8);
    pkt[3] = (unsigned char)c;
    CHECK(sendto(r, pkt, 20, 0, &to, sizeof(to)) == 20);
    long n = recvfrom(r, in, sizeof(in), 0, nullptr, nullptr);
    CHECK(n == 40 && in[20] == 14 && !memcmp(in + 28, pkt + 8, 4) && !memcmp(in + 32, in + 36, 4));
    close(r);
}

UTEST(icmp, ping_sockets_need_the_group_range) {
    lo_up();
    static char text[64];
    CHECK(utest_read_file("/proc/sys/net/ipv4/ping_group_range", text, sizeof(text)) > 0 && !strcmp(text, "1\t0\n"));
    CHECK_ERR(socket(AF_INET, SOCK_DGRAM, 1), EACCES);
    // An inverted range is stored empty.
    CHECK(write_sysctl("/proc/sys/net/ipv4/ping_group_range", "100 50") == 0);
    CHECK(utest_read_file("/proc/sys/net/ipv4/ping_group_range", text, sizeof(text)) > 0 && !strcmp(text, "1\t0\n"));
    CHECK(write_sysctl("/proc/sys/net/ipv4/ping_group_range", "0 2147483647") == 0);
    pid_t child = fork();
    if (child == 0) {
        if (setgid(1000) || setuid(1000)) _exit(2);
        int p = socket(AF_INET, SOCK_DGRAM, 1);
        if (p < 0) {
            _exit(3);
        }
        sockaddr_in_u to = in_addr(LOOPBACK, 0);
        unsigned char req[8 + 56], in[8 + 56 + 8];
        for (int seq = 1; seq <= 100; seq++) {
            icmp_hdr h = {8, 0, 0, 0, (unsigned short)seq};
            memcpy(req, &h, 8);
            for (int i = 0; i < 56; i++) req[8 + i] = (unsigned char)(seq + i);
            if (sendto(p, req, sizeof(req), 0, &to, sizeof(to)) != (long)sizeof(req)) _exit(4);
            long n = recvfrom(p, in, sizeof(in), 0, nullptr, nullptr);
            icmp_hdr r;
            memcpy(&r, in, 8);
            sockaddr_in_u me{};
            int mlen = sizeof(me);
            getsockname(p, &me, &mlen);
            if (n != (long)sizeof(req) || r.type != 0 || r.seq != seq || r.id != me.port || memcmp(in + 8, req + 8, 56))
                _exit(5);
        }
        icmp_hdr bad = {8, 1, 0, 0, 1};
        if (sendto(p, &bad, 8, 0, &to, sizeof(to)) != -1 || errno != EINVAL) _exit(6);
        static unsigned char big[65536];
        if (sendto(p, big, sizeof(big), 0, &to, sizeof(to)) != -1 || errno != EMSGSIZE) _exit(7);
        _exit(0);
    }
    int status = -1;
    waitpid(child, &status, 0);
    CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    CHECK(utest_read_file("/proc/net/icmp", text, sizeof(text)) > 0 && !strncmp(text, "  sl  local_address", 19));
    CHECK(write_sysctl("/proc/sys/net/ipv4/ping_group_range", "1 0") == 0);
}

UTEST(icmp, settings_and_unknown_protocols) {
    lo_up();
    static char text[64];
    CHECK(utest_read_file("/proc/sys/net/ipv4/ip_local_port_range", text, sizeof(text)) > 0 &&
          !strcmp(text, "32768\t60999\n"));
    CHECK(write_sysctl("/proc/sys/net/ipv4/ip_local_port_range", "2000 1000") == -1);
    CHECK(utest_read_file("/proc/sys/net/ipv4/ip_local_port_range", text, sizeof(text)) > 0 &&
          !strcmp(text, "32768\t60999\n"));
    // IP-level TTL: the one-byte value 0 is refused, -1 reads back the default.
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    unsigned char zero = 0;
    CHECK_ERR(setsockopt(s, 0, 2, &zero, 1), EINVAL);
    int v = -1, len = 4;
    CHECK(setsockopt(s, 0, 2, &v, 4) == 0);
    CHECK(getsockopt(s, 0, 2, &v, &len) == 0 && v == 64);
    close(s);
    // A protocol nobody registered: protocol unreachable, unless a raw
    // socket takes it.
    long unknown = snmp("Ip:", "InUnknownProtos"), delivers = snmp("Ip:", "InDelivers");
    int r = socket(AF_INET, SOCK_RAW, 200);
    REQUIRE(r >= 0);
    sockaddr_in_u to = in_addr(LOOPBACK, 0);
    CHECK(sendto(r, "data", 4, 0, &to, sizeof(to)) == 4);
    unsigned char in[64];
    CHECK(recvfrom(r, in, sizeof(in), 0, nullptr, nullptr) == 24 && in[9] == 200);
    CHECK(snmp("Ip:", "InUnknownProtos") == unknown && snmp("Ip:", "InDelivers") == delivers + 1);
    close(r);
    // Without a listener: a header built by the sender, protocol 201.
    long unreach = snmp("Icmp:", "OutDestUnreachs");
    int h = socket(AF_INET, SOCK_RAW, 255);
    REQUIRE(h >= 0);
    unsigned char pkt[24] = {0x45, 0, 0, 24, 0, 0, 0x40, 0, 64, 201, 0, 0, 127, 0, 0, 1, 127, 0, 0, 1, 'd', 'a', 't', 'a'};
    CHECK(sendto(h, pkt, sizeof(pkt), 0, &to, sizeof(to)) == 24);
    CHECK_ERR(sendto(h, pkt, 19, 0, &to, sizeof(to)), EINVAL);
    pkt[0] = 0x44;
    CHECK_ERR(sendto(h, pkt, sizeof(pkt), 0, &to, sizeof(to)), EINVAL);
    CHECK(snmp("Ip:", "InUnknownProtos") == unknown + 1);
    CHECK(snmp("Icmp:", "OutDestUnreachs") == unreach + 1);
    close(h);
}

UTEST(icmp, udp_receive_buffer_and_segment_size) {
    lo_up();
    int a = socket(AF_INET, SOCK_DGRAM, 0), b = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in_u at = in_addr(LOOPBACK, 5010);
    REQUIRE(a >= 0 && b >= 0 && bind(a, &at, sizeof(at)) == 0);
    int small = 1;  // raised to the smallest receive buffer
    CHECK(setsockopt(a, 1, 8, &small, 4) == 0);
    long rcvbuf = snmp("Udp:", "RcvbufErrors"), in = snmp("Udp:", "InDatagrams");
    static unsigned char data[65536];
    CHECK(sendto(b, data, 3000, 0, &at, sizeof(at)) == 3000);
    CHECK(sendto(b, data, 3000, 0, &at, sizeof(at)) == 3000);
    CHECK(recvfrom(a, data, sizeof(data), 0, nullptr, nullptr) == 3000);
    CHECK_ERR(recvfrom(a, data, sizeof(data), MSG_DONTWAIT, nullptr, nullptr), EAGAIN);
    CHECK(snmp("Udp:", "RcvbufErrors") == rcvbuf + 1 && snmp("Udp:", "InDatagrams") == in + 1);
    // Segments of 500 bytes: at most 128 of them in one send.
    int seg = 500;
    CHECK(setsockopt(b, 17, 103, &seg, 4) == 0);
    CHECK_ERR(sendto(b, data, 65000, 0, &at, sizeof(at)), EINVAL);
    close(a);
    close(b);
}

UTEST(icmp, fragments_and_path_mtu_discovery) {
    lo_up();
    struct {
        char name[16];
        int mtu;
        char pad[12];
    } r{};
    strcpy(r.name, "lo");
    r.mtu = 1500;
    int c = socket(AF_INET, SOCK_DGRAM, 0);
    REQUIRE(ioctl(c, 0x8922, &r) == 0);
    int a = socket(AF_INET, SOCK_DGRAM, 0), b = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in_u at = in_addr(LOOPBACK, 5011);
    REQUIRE(a >= 0 && b >= 0 && bind(a, &at, sizeof(at)) == 0);
    long oks = snmp("Ip:", "FragOKs"), creates = snmp("Ip:", "FragCreates"), reasm = snmp("Ip:", "ReasmOKs");
    static unsigned char data[4000], in[4000];
    for (int i = 0; i < 2992; i++) data[i] = (unsigned char)(i * 13);
    CHECK(sendto(b, data, 2992, 0, &at, sizeof(at)) == 2992);
    CHECK(recvfrom(a, in, sizeof(in), 0, nullptr, nullptr) == 2992 && !memcmp(in, data, 2992));
    CHECK(snmp("Ip:", "FragOKs") == oks + 1 && snmp("Ip:", "FragCreates") == creates + 3);
    CHECK(snmp("Ip:", "ReasmOKs") == reasm + 1);
    // Path-MTU discovery "do": too big for the path, with a local error.
    int mode = 2, one = 1;
    CHECK(setsockopt(b, 0, 10, &mode, 4) == 0 && setsockopt(b, 0, 11, &one, 4) == 0);
    CHECK_ERR(sendto(b, data, 2992, 0, &at, sizeof(at)), EMSGSIZE);
    char buf[16];
    alignas(8) unsigned char ctl[128];
    iovec_u iov = {buf, sizeof(buf)};
    sockaddr_in_u from{};
    msghdr_u m = {&from, sizeof(from), &iov, 1, ctl, sizeof(ctl), 0};
    CHECK(recvmsg(b, &m, MSG_ERRQUEUE) == 0);
    ext_err ee;
    memcpy(&ee, ctl + 12, sizeof(ee));
    CHECK(ee.err == EMSGSIZE && ee.origin == 1 && ee.info == 1500 && from.addr == LOOPBACK);
    r.mtu = 65536;
    CHECK(ioctl(c, 0x8922, &r) == 0);
    close(a);
    close(b);
    close(c);
}

// A fragmentation-needed error from a raw socket to src about a UDP
// datagram from src:sport to dst:dport, naming the next-hop MTU.
long inject_frag_needed(unsigned src, unsigned short sport, unsigned dst, unsigned short dport, unsigned short mtu) {
    unsigned char m[36] = {};
    m[0] = 3;
    m[1] = 4;
    m[6] = (unsigned char)(mtu >> 8);
    m[7] = (unsigned char)mtu;
    unsigned char* q = m + 8;
    q[0] = 0x45;
    q[3] = 200;
    q[6] = 0x40;  // DF
    q[8] = 64;
    q[9] = 17;
    memcpy(q + 12, &src, 4);
    memcpy(q + 16, &dst, 4);
    unsigned short qs = csum(q, 20);
    memcpy(q + 10, &qs, 2);
    memcpy(q + 20, &sport, 2);
    memcpy(q + 22, &dport, 2);
    unsigned short s = csum(m, sizeof(m));
    memcpy(m + 2, &s, 2);
    int fd = socket(AF_INET, SOCK_RAW, 1);
    sockaddr_in_u to = in_addr(src, 0);
    long r = sendto(fd, m, sizeof(m), 0, &to, sizeof(to));
    close(fd);
    return r;
}

// Path MTUs learned from fragmentation-needed errors: the destination's
// routes take a lower MTU (never a higher one), one below min_pmtu becomes
// min_pmtu and is locked, and sockets in the interface or omit modes learn
// nothing. Each case talks to an address of 127/8 of its own.
UTEST(icmp, path_mtu_learned_from_fragmentation_needed) {
    lo_up();
    struct {
        int mode;
        unsigned short mtus[3];
        int want[3];
    } cases[] = {
        {2, {1400, 1450, 1200}, {1400, 1400, 1200}},
        {2, {300, 500, 1000}, {552, 552, 552}},
        {1, {1280, 60000, 1280}, {1280, 1280, 1280}},
        {4, {1000, 800, 600}, {65535, 65535, 65535}},
        {5, {1000, 800, 600}, {65535, 65535, 65535}},
    };
    static unsigned char data[2000];
    unsigned dst = 0x7f000010;
    for (auto& k : cases) {
        dst++;
        int a = socket(AF_INET, SOCK_DGRAM, 0), b = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in_u at = in_addr(dst, 5020);
        REQUIRE(a >= 0 && b >= 0 && bind(a, &at, sizeof(at)) == 0);
        REQUIRE(setsockopt(b, 0, 10, &k.mode, 4) == 0);
        REQUIRE(connect(b, &at, sizeof(at)) == 0);
        sockaddr_in_u me{};
        int len = sizeof(me);
        REQUIRE(getsockname(b, &me, &len) == 0);
        int mtu = 0;
        len = 4;
        CHECK(getsockopt(b, 0, 14, &mtu, &len) == 0 && mtu == 65535);
        for (int i = 0; i < 3; i++) {
            CHECK(inject_frag_needed(me.addr, me.port, dst, 5020, k.mtus[i]) == 36);
            usleep(10000);
            len = 4;
            CHECK(getsockopt(b, 0, 14, &mtu, &len) == 0);
            if (mtu != k.want[i])
                fprintf(stderr, "# mode %d, step %d (MTU %d): path MTU %d, wanted %d\n", k.mode, i, k.mtus[i], mtu,
                        k.want[i]);
            CHECK(mtu == k.want[i]);
        }
        if (k.mode == 2) {
            // Discovery "do" refuses what does not fit the learned MTU.
            // The errors themselves were reported on the connected socket.
            int soerr = 0;
            len = 4;
            CHECK(getsockopt(b, 1, 4, &soerr, &len) == 0 && soerr == EMSGSIZE);
            int last = k.want[2];
            CHECK_ERR(sendto(b, data, (unsigned long)(last - 28 + 1), 0, nullptr, 0), EMSGSIZE);
            CHECK(sendto(b, data, (unsigned long)(last - 28), 0, nullptr, 0) == last - 28);
            usleep(10000);
            CHECK(recvfrom(a, data, sizeof(data), MSG_DONTWAIT, nullptr, nullptr) == last - 28);
        }
        close(a);
        close(b);
    }
}

UTEST(icmp, record_route_option_on_udp) {
    lo_up();
    int a = socket(AF_INET, SOCK_DGRAM, 0), b = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in_u at = in_addr(LOOPBACK, 5012);
    REQUIRE(a >= 0 && b >= 0 && bind(a, &at, sizeof(at)) == 0);
    // Record route with room for two addresses, then end of list.
    unsigned char rr[12] = {7, 11, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    CHECK(setsockopt(b, 0, 4, rr, sizeof(rr)) == 0);
    unsigned char back[40];
    int blen = sizeof(back);
    CHECK(getsockopt(b, 0, 4, back, &blen) == 0 && blen == 12 && !memcmp(back, rr, 12));
    unsigned char bad[8] = {7, 11, 4, 0, 0, 0, 0, 0};  // longer than the option bytes
    CHECK_ERR(setsockopt(b, 0, 4, bad, sizeof(bad)), EINVAL);
    int one = 1;
    CHECK(setsockopt(a, 0, 6, &one, 4) == 0);
    CHECK(sendto(b, "rr", 2, 0, &at, sizeof(at)) == 2);
    char buf[8];
    alignas(8) unsigned char ctl[64];
    iovec_u iov = {buf, sizeof(buf)};
    msghdr_u m = {nullptr, 0, &iov, 1, ctl, sizeof(ctl), 0};
    CHECK(recvmsg(a, &m, 0) == 2);
    unsigned len, level, type;
    memcpy(&len, ctl, 4);
    memcpy(&level, ctl + 4, 4);
    memcpy(&type, ctl + 8, 4);
    static const unsigned char filled[12] = {7, 11, 12, 127, 0, 0, 1, 127, 0, 0, 1, 0};
    CHECK(len == 12 + 12 && level == 0 && type == 6 && !memcmp(ctl + 12, filled, 12));
    close(a);
    close(b);
}

// The option bytes a socket asks for are checked as they are stored: a
// full record route passes unchanged, one whose pointer leaves no whole
// slot fails; a full timestamp whose overflow counter is 15 fails, with 3
// it is kept as it is; two source routes fail; a loose route of two
// addresses is taken.
UTEST(icmp, socket_option_bytes_are_checked) {
    struct opt_case {
        const char* what;
        unsigned char bytes[40];
        int len, err;
        bool same;  // reads back as given
    };
    static const opt_case cases[] = {
        {"full record route", {7, 39, 40}, 40, 0, true},
        {"record route without a whole slot", {7, 39, 38}, 40, EINVAL, false},
        {"full timestamp, overflow 15", {68, 12, 13, 0xf0}, 12, EINVAL, false},
        {"full timestamp, overflow 3", {68, 12, 13, 0x30}, 12, 0, true},
        {"two source routes", {131, 7, 4, 10, 0, 0, 1, 131, 7, 4, 10, 0, 0, 2, 0, 0}, 16, EINVAL, false},
        {"loose route of two addresses", {131, 11, 4, 10, 0, 0, 1, 10, 0, 0, 2, 0}, 12, 0, false},
    };
    int u = socket(AF_INET, SOCK_DGRAM, 0);
    REQUIRE(u >= 0);
    for (const opt_case& c : cases) {
        int rc = setsockopt(u, 0, 4, c.bytes, (unsigned)c.len) ? errno : 0;
        unsigned char back[40];
        int blen = sizeof(back);
        bool same = getsockopt(u, 0, 4, back, &blen) == 0 && blen == c.len && !memcmp(back, c.bytes, (size_t)c.len);
        if (rc != c.err || (c.same && !same))
            printf("# %s: error %d, read back %s\n", c.what, rc, same ? "same" : "other");
        CHECK(rc == c.err && (!c.same || same));
        setsockopt(u, 0, 4, nullptr, 0);
    }
    close(u);
}

namespace {

int lo_index() {
    static char idx[16];
    if (utest_read_file("/sys/class/net/lo/ifindex", idx, sizeof(idx) - 1) <= 0) return -1;
    return atoi(idx);
}

// lo's link-layer address for frames of protocol proto (ifindex -1 when
// lo's index cannot be read).
link_sockaddr lo_link(unsigned short proto) {
    link_sockaddr a{};
    a.family = 17;
    a.protocol = proto;
    a.ifindex = lo_index();
    a.halen = 6;
    return a;
}

// Sends an IPv4 packet as a frame on lo through a packet socket.
long inject_ipv4(const unsigned char* ip, unsigned n) {
    if (n > 256) return -1;
    link_sockaddr a = lo_link(0x0800);
    if (a.ifindex < 0) return -1;
    int s = socket(17, SOCK_RAW, 0);
    unsigned char f[14 + 256] = {};
    f[12] = 0x08;
    memcpy(f + 14, ip, n);
    long r = sendto(s, f, 14 + n, 0, &a, sizeof(a));
    close(s);
    return r;
}

// A UDP datagram 10.0.0.2:7 -> 10.0.0.1:port with a right IPv4 checksum (a
// received packet for 127.0.0.1 would be a martian).
unsigned make_udp(unsigned char* p, unsigned short port, const char* payload) {
    unsigned n = (unsigned)strlen(payload);
    unsigned char h[28] = {0x45, 0, 0, (unsigned char)(28 + n), 0, 1, 0, 0, 64, 17, 0, 0, 10, 0, 0, 2, 10, 0, 0, 1,
                           0, 7, (unsigned char)(port >> 8), (unsigned char)port, 0, (unsigned char)(8 + n), 0, 0};
    memcpy(p, h, 28);
    memcpy(p + 28, payload, n);
    unsigned short c = csum(p, 20);
    p[10] = (unsigned char)(c >> 8);
    p[11] = (unsigned char)c;
    return 28 + n;
}

// A UDP socket bound to port on any address, with lo up holding
// 10.0.0.1/24 for the frames injected to it; -1 when it cannot be had.
int injection_target(unsigned short port) {
    lo_up();
    add_lo_address(0x0a000001, 0xffffff00);
    int a = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in_u at = in_addr(0, port);
    if (a >= 0 && bind(a, &at, sizeof(at)) == 0) return a;
    if (a >= 0) close(a);
    return -1;
}

void fix_ip_sum(unsigned char* p) {
    p[10] = p[11] = 0;
    unsigned short c = csum(p, (p[0] & 15) * 4);
    p[10] = (unsigned char)(c >> 8);
    p[11] = (unsigned char)c;
}

}  // namespace

// Frames injected on lo: each bad header is counted and reaches no socket;
// a good frame sent last still arrives (and, received, shows that the
// frames before it were handled).
UTEST(icmp, injected_bad_headers) {
    int a = injection_target(5013);
    REQUIRE(a >= 0);
    long hdr = snmp("Ip:", "InHdrErrors"), in = snmp("Ip:", "InReceives");
    long udp_err = snmp("Udp:", "InErrors"), udp_csum = snmp("Udp:", "InCsumErrors");
    long unreach = snmp("Icmp:", "OutDestUnreachs");
    const char* netstat = "/proc/net/netstat";
    long csum_err = snmp("IpExt:", "InCsumErrors", netstat), trunc = snmp("IpExt:", "InTruncatedPkts", netstat);
    unsigned char p[96];
    unsigned n;
    // Header length 4, version 6, a bad IPv4 checksum.
    for (int change = 0; change < 3; change++) {
        n = make_udp(p, 5013, "bad");
        if (change == 0) p[0] = 0x44;
        if (change == 1) p[0] = 0x65;
        if (change != 2) fix_ip_sum(p);
        else p[10] ^= 0x55;
        CHECK(inject_ipv4(p, n) == 14 + (long)n);
    }
    // A UDP length of 7 and a bad UDP checksum: UDP errors, no ICMP.
    n = make_udp(p, 5013, "len");
    p[25] = 7;
    CHECK(inject_ipv4(p, n) == 14 + (long)n);
    n = make_udp(p, 5013, "sum");
    p[26] = 0x12;
    p[27] = 0x34;
    CHECK(inject_ipv4(p, n) == 14 + (long)n);
    // A frame shorter than its total length.
    n = make_udp(p, 5013, "short");
    p[3] = (unsigned char)(n + 10);
    fix_ip_sum(p);
    CHECK(inject_ipv4(p, n) == 14 + (long)n);
    n = make_udp(p, 5013, "good");
    CHECK(inject_ipv4(p, n) == 14 + (long)n);
    char buf[16];
    CHECK(recvfrom(a, buf, sizeof(buf), 0, nullptr, nullptr) == 4 && !memcmp(buf, "good", 4));
    CHECK_ERR(recvfrom(a, buf, sizeof(buf), MSG_DONTWAIT, nullptr, nullptr), EAGAIN);
    CHECK(snmp("Ip:", "InReceives") == in + 7);
    CHECK(snmp("Ip:", "InHdrErrors") == hdr + 3);
    CHECK(snmp("IpExt:", "InCsumErrors", netstat) == csum_err + 1);
    CHECK(snmp("IpExt:", "InTruncatedPkts", netstat) == trunc + 1);
    CHECK(snmp("Udp:", "InErrors") == udp_err + 2 && snmp("Udp:", "InCsumErrors") == udp_csum + 1);
    CHECK(snmp("Icmp:", "OutDestUnreachs") == unreach);
    close(a);
}

namespace {

// A fragment of a UDP datagram 10.0.0.2:7 -> 10.0.0.1:port (no UDP
// checksum): bytes [offset, offset + len) of a datagram of total bytes.
unsigned make_fragment(unsigned char* p, unsigned short id, unsigned offset, unsigned len, bool more,
                       unsigned short port, unsigned total) {
    unsigned char h[20] = {0x45, 0, 0, (unsigned char)(20 + len), (unsigned char)(id >> 8), (unsigned char)id,
                           (unsigned char)((more ? 0x20 : 0) | (offset / 8) >> 8), (unsigned char)(offset / 8),
                           64, 17, 0, 0, 10, 0, 0, 2, 10, 0, 0, 1};
    memcpy(p, h, 20);
    unsigned char dgram[64];
    unsigned char uh[8] = {0, 7, (unsigned char)(port >> 8), (unsigned char)port, 0, (unsigned char)total, 0, 0};
    memcpy(dgram, uh, 8);
    for (unsigned i = 8; i < total; i++) dgram[i] = (unsigned char)('a' + i);
    memcpy(p + 20, dgram + offset, len);
    fix_ip_sum(p);
    return 20 + len;
}

}  // namespace

// Injected fragments: an exact duplicate is dropped alone and the datagram
// completes; overlapping fragments discard theirs and count ReasmOverlaps.
UTEST(icmp, injected_fragments_duplicates_and_overlaps) {
    int a = injection_target(5014);
    REQUIRE(a >= 0);
    const char* netstat = "/proc/net/netstat";
    long oks = snmp("Ip:", "ReasmOKs"), fails = snmp("Ip:", "ReasmFails");
    long overlaps = snmp("IpExt:", "ReasmOverlaps", netstat);
    unsigned char p[96];
    unsigned n;
    // Datagram 100: [0,16) twice, then [16,24).
    n = make_fragment(p, 100, 0, 16, true, 5014, 24);
    CHECK(inject_ipv4(p, n) == 14 + (long)n);
    CHECK(inject_ipv4(p, n) == 14 + (long)n);
    n = make_fragment(p, 100, 16, 8, false, 5014, 24);
    CHECK(inject_ipv4(p, n) == 14 + (long)n);
    // Datagram 101: [0,16) and [8,24) overlap.
    n = make_fragment(p, 101, 0, 16, true, 5014, 24);
    CHECK(inject_ipv4(p, n) == 14 + (long)n);
    n = make_fragment(p, 101, 8, 16, false, 5014, 24);
    CHECK(inject_ipv4(p, n) == 14 + (long)n);
    // A whole datagram 102 after them shows they were handled.
    n = make_fragment(p, 102, 0, 24, false, 5014, 24);
    CHECK(inject_ipv4(p, n) == 14 + (long)n);
    char buf[32];
    CHECK(recvfrom(a, buf, sizeof(buf), 0, nullptr, nullptr) == 16 && buf[0] == 'a' + 8 && buf[15] == 'a' + 23);
    CHECK(recvfrom(a, buf, sizeof(buf), 0, nullptr, nullptr) == 16);
    CHECK_ERR(recvfrom(a, buf, sizeof(buf), MSG_DONTWAIT, nullptr, nullptr), EAGAIN);
    CHECK(snmp("Ip:", "ReasmOKs") == oks + 1 && snmp("Ip:", "ReasmFails") == fails + 1);
    CHECK(snmp("IpExt:", "ReasmOverlaps", netstat) == overlaps + 1);
    close(a);
}

// Two fragments that would reassemble into 65540 bytes: refused with the
// "Oversized" message, counted as a failed reassembly, delivered nowhere.
UTEST(icmp, an_oversized_reassembly_is_refused) {
    int a = injection_target(5015);
    REQUIRE(a >= 0);
    long fails = snmp("Ip:", "ReasmFails"), oks = snmp("Ip:", "ReasmOKs");
    link_sockaddr ll = lo_link(0x0800);
    REQUIRE(ll.ifindex > 0);
    int s = socket(17, SOCK_RAW, 0);
    static unsigned char f[14 + 20 + 65000];
    const struct {
        unsigned offset, len;
        bool more;
    } pieces[] = {{0, 65000, true}, {65000, 520, false}};
    for (const auto& piece : pieces) {
        memset(f, 0, sizeof(f));
        f[12] = 0x08;
        unsigned char* ip = f + 14;
        const unsigned total = 20 + piece.len;
        const unsigned char h[20] = {0x45, 0, (unsigned char)(total >> 8), (unsigned char)total, 0x77, 0x01,
                                     (unsigned char)((piece.more ? 0x20 : 0) | (piece.offset / 8) >> 8),
                                     (unsigned char)(piece.offset / 8), 64, 17, 0, 0, 10, 0, 0, 2, 10, 0, 0, 1};
        memcpy(ip, h, 20);
        if (!piece.offset) {  // the UDP header, its length as large as it goes
            const unsigned char uh[8] = {0, 7, 5015 >> 8, 5015 & 0xff, 0xff, 0xff, 0, 0};
            memcpy(ip + 20, uh, 8);
        }
        fix_ip_sum(ip);
        CHECK(sendto(s, f, 14 + total, 0, &ll, sizeof(ll)) == 14 + (long)total);
    }
    close(s);
    char buf[64];
    pollfd w = {a, POLLIN, 0};
    CHECK(poll(&w, 1, 200) == 0);
    CHECK(snmp("Ip:", "ReasmFails") == fails + 1 && snmp("Ip:", "ReasmOKs") == oks);
    CHECK(utest_log_contains("IPv4: Oversized IP packet from 10.0.0.2"));
    CHECK_ERR(recvfrom(a, buf, sizeof(buf), MSG_DONTWAIT, nullptr, nullptr), EAGAIN);
    close(a);
}

// Forwarding on lo: a datagram from 10.0.0.2 to 10.9.9.9 (routed back out
// on lo) with TTL 2 leaves once with TTL 1 and a right checksum, then draws
// time exceeded; with forwarding off it is dropped without ICMP. The prefix
// of an address on lo is local, so lo must accept local sources here.
UTEST(icmp, forwarding_with_ttl_and_time_exceeded) {
    lo_up();
    add_lo_address(0x0a000001, 0xffffff00);
    struct {
        unsigned pad1;
        sockaddr_in_u dst, gateway, genmask;
        unsigned short flags, pad2;
        unsigned pad3, pad4;
        short metric;
        unsigned short pad5;
        const char* dev;
        unsigned mtu, window;
        unsigned short irtt, pad6;
    } rt{};
    rt.dst = in_addr(0x0a090900, 0);
    rt.genmask = in_addr(0xffffff00, 0);
    rt.flags = 1;
    rt.dev = "lo";
    int c = socket(AF_INET, SOCK_DGRAM, 0);
    int rc = ioctl(c, 0x890B, &rt);
    CHECK(rc == 0 || errno == EEXIST);
    link_sockaddr ll = lo_link(0x0003);
    REQUIRE(ll.ifindex > 0);
    int cap = socket(17, SOCK_RAW, 0x0003);
    REQUIRE(cap >= 0 && bind(cap, &ll, sizeof(ll)) == 0);
    unsigned char p[96];
    REQUIRE(write_sysctl("/proc/sys/net/ipv4/conf/lo/accept_local", "1") == 0);
    for (int on = 1; on >= 0; on--) {
        REQUIRE(write_sysctl("/proc/sys/net/ipv4/ip_forward", on ? "1" : "0") == 0);
        long exceeded = snmp("Icmp:", "OutTimeExcds");
        unsigned n = make_udp(p, 9, "fwd");
        p[16] = 10, p[17] = 9, p[18] = 9, p[19] = 9;  // to 10.9.9.9
        p[8] = 2;                                      // TTL 2
        fix_ip_sum(p);
        CHECK(inject_ipv4(p, n) == 14 + (long)n);
        // Let the loops settle: a datagram through the local echo path.
        int e = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in_u to = in_addr(LOOPBACK, 5015);
        bind(e, &to, sizeof(to));
        sendto(e, "x", 1, 0, &to, sizeof(to));
        char x;
        recvfrom(e, &x, 1, 0, nullptr, nullptr);
        close(e);
        bool forwarded = false, icmp_seen = false;
        unsigned char f[256];
        for (;;) {
            link_sockaddr from{};
            int flen = sizeof(from);
            long got = recvfrom(cap, f, sizeof(f), MSG_DONTWAIT, &from, &flen);
            if (got < 0) break;
            if (from.pkttype != 4 || got < 14 + 20 || f[12] != 0x08 || f[13] != 0) continue;
            const unsigned char* ip = f + 14;
            // The injected frame leaves with TTL 2; the forwarded one with 1.
            if (!memcmp(ip + 16, "\x0a\x09\x09\x09", 4) && ip[9] == 17 && ip[8] == 1) {
                CHECK(csum(ip, 20) == 0);
                forwarded = true;
            }
            if (ip[9] == 1 && !memcmp(ip + 16, "\x0a\x00\x00\x02", 4) && ip[20] == 11 && ip[21] == 0 &&
                !memcmp(ip + 20 + 8 + 16, "\x0a\x09\x09\x09", 4))
                icmp_seen = true;
        }
        CHECK(forwarded == (on == 1) && icmp_seen == (on == 1));
        CHECK(snmp("Icmp:", "OutTimeExcds") == exceeded + (on ? 1 : 0));
    }
    CHECK(write_sysctl("/proc/sys/net/ipv4/conf/lo/accept_local", "0") == 0);
    rt.flags = 1;
    ioctl(c, 0x890C, &rt);
    close(c);
    close(cap);
}

// A packet that meets a reject route: a forwarding host answers with host
// unreachables, five at once per source (error_burst over error_cost) and
// none for the rest of the burst; without forwarding it only counts
// InAddrErrors.
UTEST(icmp, reject_routes_answer_with_rate_limited_unreachables) {
    lo_up();
    add_lo_address(0x0a000001, 0xffffff00);
    struct {
        unsigned pad1;
        sockaddr_in_u dst, gateway, genmask;
        unsigned short flags, pad2;
        unsigned pad3, pad4;
        short metric;
        unsigned short pad5;
        const char* dev;
        unsigned mtu, window;
        unsigned short irtt, pad6;
    } rt{};
    rt.dst = in_addr(0x0a080800, 0);
    rt.genmask = in_addr(0xffffff00, 0);
    rt.flags = 0x0201;  // up, reject
    int c = socket(AF_INET, SOCK_DGRAM, 0);
    int rc = ioctl(c, 0x890B, &rt);
    CHECK(rc == 0 || errno == EEXIST);
    link_sockaddr ll = lo_link(0x0003);
    REQUIRE(ll.ifindex > 0);
    int cap = socket(17, SOCK_RAW, 0x0003);
    REQUIRE(cap >= 0 && bind(cap, &ll, sizeof(ll)) == 0);
    REQUIRE(write_sysctl("/proc/sys/net/ipv4/conf/lo/accept_local", "1") == 0);
    auto unreachables = [&]() {
        int n = 0;
        unsigned char f[256];
        for (;;) {
            link_sockaddr from{};
            int flen = sizeof(from);
            long got = recvfrom(cap, f, sizeof(f), MSG_DONTWAIT, &from, &flen);
            if (got < 0) return n;
            const unsigned char* ip = f + 14;
            if (from.pkttype != 4 || got < 14 + 56 || f[12] != 0x08 || ip[9] != 1) continue;
            if (!memcmp(ip + 16, "\x0a\x00\x00\x4d", 4) && ip[20] == 3 && ip[21] == 1 &&
                !memcmp(ip + 28 + 16, "\x0a\x08\x08\x08", 4))
                n++;
        }
    };
    unsigned char p[96];
    for (int on = 1; on >= 0; on--) {
        REQUIRE(write_sysctl("/proc/sys/net/ipv4/ip_forward", on ? "1" : "0") == 0);
        long sent = snmp("Icmp:", "OutDestUnreachs"), addr_errors = snmp("Ip:", "InAddrErrors");
        int burst = on ? 7 : 1;
        for (int i = 0; i < burst; i++) {
            unsigned n = make_udp(p, 9, "rej");
            p[15] = 77;                                    // from 10.0.0.77
            p[16] = 10, p[17] = 8, p[18] = 8, p[19] = 8;  // to 10.8.8.8
            fix_ip_sum(p);
            CHECK(inject_ipv4(p, n) == 14 + (long)n);
        }
        usleep(20000);
        int seen = unreachables();
        CHECK(seen == (on ? 5 : 0));
        CHECK(snmp("Icmp:", "OutDestUnreachs") == sent + (on ? 5 : 0));
        if (!on) CHECK(snmp("Ip:", "InAddrErrors") == addr_errors + 1);
    }
    CHECK(write_sysctl("/proc/sys/net/ipv4/conf/lo/accept_local", "0") == 0);
    ioctl(c, 0x890C, &rt);
    close(c);
    close(cap);
}

namespace {

struct rtmsg_u {
    unsigned char family, dst_len, src_len, tos, table, protocol, scope, type;
    unsigned flags;
};

int nl_ack(rtnl::req& r) {
    int fd = rtnl::open_socket();
    if (fd < 0) return -1000;
    int err = r.send(fd) > 0 ? rtnl::ack_of(fd) : -1000;
    close(fd);
    return err;
}

// 192.168.50.1/24 on lo without its prefix route: the link's gateways
// below are on link (by the address's mask) without being local.
int lo_link_address(bool add) {
    struct {
        unsigned char family, prefixlen, flags, scope;
        unsigned index;
    } ifa{AF_INET, 24, 0, 0, (unsigned)lo_index()};
    rtnl::req r(add ? 20 : 21, rtnl::NLM_F_ACK | (add ? rtnl::NLM_F_CREATE : 0), sizeof(ifa));
    memcpy(r.fixed(), &ifa, sizeof(ifa));
    r.put_u32(2, 0xc0a83201u);                           // IFA_LOCAL
    r.put_u32(1, 0xc0a83201u);                           // IFA_ADDRESS
    r.put_u32(8, 0x200);                                 // IFA_FLAGS: no prefix route
    return nl_ack(r);
}

// prefix/24 through an on-link gateway on lo (a gateway of link scope).
int lo_gateway_route(bool add, unsigned prefix, unsigned gw) {
    rtnl::req r(add ? 24 : 25, rtnl::NLM_F_ACK | (add ? rtnl::NLM_F_CREATE : 0), sizeof(rtmsg_u));
    rtmsg_u* m = (rtmsg_u*)r.fixed();
    *m = rtmsg_u{AF_INET, 24, 0, 0, 254, 3, 0, 1, 4};  // main table, boot, universe, unicast, on link
    r.put_u32(1, prefix);
    r.put_u32(4, (unsigned)lo_index());
    r.put_u32(5, gw);
    return nl_ack(r);
}

// The gateway and flags a route-get request reports for a destination
// (gateway 0 when there is none).
struct got_route {
    unsigned gateway, flags;
    bool ok;
};
got_route route_to(unsigned dst) {
    constexpr int RTA_DST = 1, RTA_GATEWAY = 5;
    int fd = rtnl::open_socket();
    rtnl::req r(26, 0, sizeof(rtmsg_u));
    rtmsg_u* m = (rtmsg_u*)r.fixed();
    m->family = AF_INET;
    m->dst_len = 32;
    r.put_u32(RTA_DST, dst);
    got_route g{0, 0, false};
    if (fd >= 0 && r.send(fd) > 0) {
        long n = recvfrom(fd, rtnl::rx, sizeof(rtnl::rx), 0, nullptr, nullptr);
        const rtnl::nlmsghdr* h = (const rtnl::nlmsghdr*)rtnl::rx;
        if (n >= 16 + (long)sizeof(rtmsg_u) && h->type == 24) {
            rtnl::msg_view v(h, sizeof(rtmsg_u));
            g.gateway = v.len(RTA_GATEWAY) == 4 ? v.u32(RTA_GATEWAY) : 0;
            g.flags = ((const rtmsg_u*)(rtnl::rx + 16))->flags;
            g.ok = true;
        }
    }
    if (fd >= 0) close(fd);
    return g;
}

constexpr unsigned GW1 = 0xc0a83203, GW2 = 0xc0a83204, GW3 = 0xc0a83206, LINK_ADDR = 0xc0a83201;

// An ICMP redirect from sender to 10.0.0.1 naming gateway, about a UDP
// datagram 10.0.0.1:sport -> dst:53.
unsigned make_redirect(unsigned char* p, unsigned sender, unsigned char code, unsigned gateway, unsigned short sport,
                       unsigned dst) {
    unsigned char h[56] = {0x45, 0, 0, 56, 0, 2, 0, 0, 64, 1, 0, 0};
    memcpy(h + 12, &sender, 4);
    memcpy(h + 16, "\x0a\x00\x00\x01", 4);
    h[20] = 5;
    h[21] = code;
    memcpy(h + 24, &gateway, 4);
    unsigned char q[28] = {0x45, 0, 0, 40, 0, 3, 0x40, 0, 64, 17, 0, 0, 10, 0, 0, 1};
    memcpy(q + 16, &dst, 4);
    q[20] = (unsigned char)(sport >> 8), q[21] = (unsigned char)sport, q[23] = 53, q[25] = 20;
    unsigned short qc = csum(q, 20);
    q[10] = (unsigned char)(qc >> 8), q[11] = (unsigned char)qc;
    memcpy(h + 28, q, 28);
    memcpy(p, h, 56);
    unsigned short ic = csum(p + 20, 36);
    p[22] = (unsigned char)(ic >> 8), p[23] = (unsigned char)ic;
    fix_ip_sum(p);
    return 56;
}

constexpr unsigned RTCF_REDIRECTED = 0x40000;

// The cached exception routes a dump of the forwarding table lists (route
// messages with the cloned flag): how many, and the gateway and flags of
// the one for dst.
int dumped_exceptions(unsigned dst, got_route* seen) {
    int fd = rtnl::open_socket();
    if (fd < 0) return -1;
    rtnl::req r(26, rtnl::NLM_F_DUMP, sizeof(rtmsg_u));
    rtmsg_u* m = (rtmsg_u*)r.fixed();
    m->family = AF_INET;
    m->flags = 0x200;
    *seen = got_route{0, 0, false};
    int n = rtnl::dump(fd, r, [&](const rtnl::nlmsghdr* h) {
        const rtmsg_u* rm = (const rtmsg_u*)((const char*)h + 16);
        rtnl::msg_view v(h, sizeof(rtmsg_u));
        if (v.u32(1) == dst && rm->dst_len == 32)
            *seen = got_route{v.len(5) == 4 ? v.u32(5) : 0, rm->flags, true};
    });
    close(fd);
    return n;
}

}  // namespace

// Redirects received from the gateway of a connected UDP socket's route:
// the ones the rules refuse change nothing; an accepted one becomes an
// exception for that destination alone (a route-get reports the new
// gateway and the redirected flag), and the next redirect must come from
// the new gateway.
UTEST(icmp, redirects_from_the_gateway_become_route_exceptions) {
    lo_up();
    add_lo_address(0x0a000001, 0xffffff00);
    REQUIRE(write_sysctl("/proc/sys/net/ipv4/ip_forward", "0") == 0);
    int rc = lo_link_address(true);
    REQUIRE(rc == 0 || rc == -17);
    rc = lo_gateway_route(true, 0x0a090700, GW1);
    REQUIRE(rc == 0 || rc == -17);
    const unsigned dst = 0x0a090707, other = 0x0a090708;
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in_u me = in_addr(0x0a000001, 6001), peer = in_addr(dst, 53);
    REQUIRE(s >= 0 && bind(s, &me, sizeof(me)) == 0 && connect(s, &peer, sizeof(peer)) == 0);
    got_route g = route_to(dst);
    CHECK(g.ok && g.gateway == GW1 && !(g.flags & RTCF_REDIRECTED));
    const char* conf = "/proc/sys/net/ipv4/conf/";
    auto set = [&](const char* name, const char* v) {
        static const char* const devs[] = {"all", "lo"};
        for (const char* dev : devs) {
            char path[96];
            snprintf(path, sizeof(path), "%s%s/%s", conf, dev, name);
            CHECK(write_sysctl(path, v) == 0);
        }
    };
    struct refused {
        const char* why;
        unsigned sender;
        unsigned char code;
        unsigned gateway;
        const char* setting;  // turned to 0 on "all" and lo for the case
    } refused_cases[] = {
        {"code with bit 2", GW1, 4, GW2, nullptr},
        {"not from the gateway", GW3, 1, GW2, nullptr},
        {"to 0.0.0.0", GW1, 1, 0, nullptr},
        {"to the broadcast", GW1, 1, 0xffffffff, nullptr},
        {"to a group", GW1, 1, 0xe0000005, nullptr},
        {"to the same gateway", GW1, 1, GW1, nullptr},
        {"to a local address", GW1, 1, LINK_ADDR, nullptr},
        {"redirects not accepted", GW1, 1, GW2, "accept_redirects"},
        {"off the link without shared media", GW1, 0, 0x0a010001, "shared_media"},
        {"not a known gateway (secure)", GW1, 1, GW2, "shared_media"},
    };
    unsigned char p[64];
    for (const refused& c : refused_cases) {
        if (c.setting) set(c.setting, "0");
        unsigned n = make_redirect(p, c.sender, c.code, c.gateway, 6001, dst);
        CHECK(inject_ipv4(p, n) == 14 + (long)n);
        g = route_to(dst);
        if (g.gateway != GW1 || (g.flags & RTCF_REDIRECTED)) printf("# refused case \"%s\" was followed\n", c.why);
        CHECK(g.gateway == GW1 && !(g.flags & RTCF_REDIRECTED));
        if (c.setting) set(c.setting, "1");
    }
    // A host redirect is followed, for that destination alone.
    unsigned n = make_redirect(p, GW1, 1, GW2, 6001, dst);
    CHECK(inject_ipv4(p, n) == 14 + (long)n);
    g = route_to(dst);
    CHECK(g.gateway == GW2 && (g.flags & RTCF_REDIRECTED));
    g = route_to(other);
    CHECK(g.gateway == GW1 && !(g.flags & RTCF_REDIRECTED));
    CHECK(sendto(s, "x", 1, 0, nullptr, 0) == 1);
    // The exception shows in a dump of cloned routes.
    got_route d;
    CHECK(dumped_exceptions(dst, &d) >= 1);
    CHECK(d.ok && d.gateway == GW2 && (d.flags & RTCF_REDIRECTED) && (d.flags & 0x200));
    // Without shared media and with secure redirects off, a gateway on the
    // link is enough; the redirect now has to come from the new gateway.
    set("shared_media", "0");
    set("secure_redirects", "0");
    n = make_redirect(p, GW1, 0, GW3, 6001, dst);
    CHECK(inject_ipv4(p, n) == 14 + (long)n);
    CHECK(route_to(dst).gateway == GW2);
    n = make_redirect(p, GW2, 0, GW3, 6001, dst);
    CHECK(inject_ipv4(p, n) == 14 + (long)n);
    CHECK(route_to(dst).gateway == GW3);
    set("shared_media", "1");
    set("secure_redirects", "1");
    close(s);
    CHECK(lo_gateway_route(false, 0x0a090700, GW1) == 0);
}

// A forwarding host that sends a packet back out of the link it came in
// on tells the sender the route's gateway (type 5, code 1, captured for
// tshark): never with send_redirects off, then at most redirect_number of
// them at intervals of redirect_load << n jiffies, and again after
// redirect_silence jiffies of quiet.
UTEST(icmp, forwarding_host_sends_rate_limited_redirects) {
    lo_up();
    add_lo_address(0x0a000001, 0xffffff00);
    char text[32];
    const char* route_dir = "/proc/sys/net/ipv4/route/";
    struct {
        const char* name;
        const char* initial;
        const char* test;
    } settings[] = {{"redirect_number", "9", "3"}, {"redirect_load", "20", "2"}, {"redirect_silence", "20480", "150"}};
    for (auto& st : settings) {
        char path[96];
        snprintf(path, sizeof(path), "%s%s", route_dir, st.name);
        memset(text, 0, sizeof(text));
        CHECK(utest_read_file(path, text, sizeof(text) - 1) > 0 && atoi(text) == atoi(st.initial));
        CHECK(write_sysctl(path, st.test) == 0);
    }
    int rc = lo_link_address(true);
    REQUIRE(rc == 0 || rc == -17);
    rc = lo_gateway_route(true, 0x0a090600, GW1);
    REQUIRE(rc == 0 || rc == -17);
    REQUIRE(write_sysctl("/proc/sys/net/ipv4/conf/lo/accept_local", "1") == 0);
    REQUIRE(write_sysctl("/proc/sys/net/ipv4/ip_forward", "1") == 0);
    int cap = socket(17, SOCK_RAW, 0x0003);
    link_sockaddr ll = lo_link(0x0003);
    REQUIRE(cap >= 0 && bind(cap, &ll, sizeof(ll)) == 0);
    static capture_buffer<8192, 16> pcap;
    // The redirects sent since the last call (kept for the capture).
    auto redirects = [&]() {
        int got_n = 0;
        unsigned char f[256];
        for (;;) {
            link_sockaddr from{};
            int flen = sizeof(from);
            long got = recvfrom(cap, f, sizeof(f), MSG_DONTWAIT, &from, &flen);
            if (got < 0) return got_n;
            const unsigned char* ip = f + 14;
            if (from.pkttype != 4 || got < 14 + 56 || f[12] != 0x08 || ip[9] != 1 || ip[20] != 5) continue;
            CHECK(ip[21] == 1 && !memcmp(ip + 16, "\x0a\x00\x00\x0c", 4) && !memcmp(ip + 24, "\xc0\xa8\x32\x03", 4));
            CHECK(!memcmp(ip + 28 + 16, "\x0a\x09\x06\x09", 4));
            pcap.add(f, (unsigned)got, 0);
            got_n++;
        }
    };
    auto forward = [&](int count, unsigned gap_us) {
        unsigned char p[96];
        for (int i = 0; i < count; i++) {
            unsigned n = make_udp(p, 9, "redir");
            p[15] = 12;                                    // from 10.0.0.12
            p[16] = 10, p[17] = 9, p[18] = 6, p[19] = 9;  // to 10.9.6.9
            p[8] = 2;
            fix_ip_sum(p);
            CHECK(inject_ipv4(p, n) == 14 + (long)n);
            if (gap_us) usleep(gap_us);
        }
    };
    long out = snmp("Icmp:", "OutRedirects");
    write_sysctl("/proc/sys/net/ipv4/conf/all/send_redirects", "0");
    write_sysctl("/proc/sys/net/ipv4/conf/lo/send_redirects", "0");
    forward(2, 0);
    CHECK(redirects() == 0);
    write_sysctl("/proc/sys/net/ipv4/conf/all/send_redirects", "1");
    write_sysctl("/proc/sys/net/ipv4/conf/lo/send_redirects", "1");
    // A quick burst draws one; then one after 4 and one after 8 jiffies;
    // the count is then used up however long the sender keeps on.
    forward(3, 0);
    CHECK(redirects() == 1);
    forward(60, 2000);
    CHECK(redirects() == 2);
    CHECK(snmp("Icmp:", "OutRedirects") == out + 3);
    usleep(200000);
    forward(1, 0);
    CHECK(redirects() == 1);
    CHECK(snmp("Icmp:", "OutRedirects") == out + 4);
    pcap.print("redirect-lo");
    for (auto& st : settings) {
        char path[96];
        snprintf(path, sizeof(path), "%s%s", route_dir, st.name);
        CHECK(write_sysctl(path, st.initial) == 0);
    }
    CHECK(write_sysctl("/proc/sys/net/ipv4/ip_forward", "0") == 0);
    CHECK(write_sysctl("/proc/sys/net/ipv4/conf/lo/accept_local", "0") == 0);
    CHECK(lo_gateway_route(false, 0x0a090600, GW1) == 0);
    CHECK(lo_link_address(false) == 0);
    close(cap);
}

namespace {

// The text of a net/ipv4 setting without its newline ("" when unreadable).
const char* setting(const char* name) {
    static char text[256];
    char path[96];
    snprintf(path, sizeof(path), "/proc/sys/net/ipv4/%s", name);
    memset(text, 0, sizeof(text));
    long n = utest_read_file(path, text, sizeof(text) - 1);
    if (n <= 0) return "";
    if (text[n - 1] == '\n') text[n - 1] = 0;
    return text;
}

// The integers of a text in order; their count.
int numbers_of(const char* text, long* out, int max) {
    int n = 0;
    for (const char* p = text; *p && n < max;) {
        if ((*p >= '0' && *p <= '9') || (*p == '-' && p[1] >= '0' && p[1] <= '9')) {
            char* end;
            out[n++] = strtol(p, &end, 10);
            p = end;
        } else {
            p++;
        }
    }
    return n;
}

long set_setting(const char* name, const char* value) {
    char path[96];
    snprintf(path, sizeof(path), "/proc/sys/net/ipv4/%s", name);
    return utest_write_once(path, value);
}

}  // namespace

// The net/ipv4 settings of TCP and the IP layer: each reads its default,
// refuses a value outside its bounds (-EINVAL, the value kept) and takes
// the bound itself.
UTEST(icmp, net_ipv4_settings_defaults_and_bounds) {
    struct {
        const char* name;
        const char* initial;
        const char* refused;  // nullptr: no bound to try
        const char* taken;
    } cases[] = {
        {"tcp_ecn", "2", "6", "5"},
        {"tcp_ecn_option", "2", "4", "3"},
        {"tcp_ecn_option_beacon", "3", "4", "0"},
        {"tcp_ecn_fallback", "1", "2", "0"},
        {"tcp_syn_retries", "6", "0", "127"},
        {"tcp_synack_retries", "5", "256", "255"},
        {"tcp_keepalive_time", "7200", nullptr, "60"},
        {"tcp_keepalive_probes", "9", "256", "0"},
        {"tcp_retries1", "3", "256", "255"},
        {"tcp_tw_reuse", "2", "3", "0"},
        {"tcp_tw_reuse_delay", "1000", "0", "60000"},
        {"tcp_early_retrans", "3", "5", "4"},
        {"tcp_reordering", "3", "301", "300"},  // up to tcp_max_reordering
        {"tcp_max_reordering", "300", "0", "1000"},
        {"tcp_app_win", "31", "32", "0"},
        {"tcp_adv_win_scale", "1", "-32", "-31"},
        {"tcp_min_snd_mss", "48", "47", "65535"},
        {"tcp_mtu_probe_floor", "48", "65536", "100"},
        {"tcp_base_mss", "1024", nullptr, "512"},
        {"tcp_probe_threshold", "8", nullptr, "16"},
        {"tcp_probe_interval", "600", "4294968", "4294967"},
        {"tcp_no_ssthresh_metrics_save", "1", "2", "0"},
        {"tcp_rcvbuf_low_rtt", "1000", "-1", "0"},
        {"tcp_min_tso_segs", "2", "0", "255"},
        {"tcp_tso_rtt_log", "9", "256", "0"},
        {"tcp_min_rtt_wlen", "300", "86401", "86400"},
        {"tcp_autocorking", "1", "2", "0"},
        {"tcp_invalid_ratelimit", "500", nullptr, "100"},
        {"tcp_pacing_ss_ratio", "200", "1001", "1000"},
        {"tcp_pacing_ca_ratio", "120", "-1", "0"},
        {"tcp_comp_sack_delay_ns", "1000000", nullptr, "500000"},
        {"tcp_comp_sack_rtt_percent", "33", "0", "1000"},
        {"tcp_comp_sack_slack_ns", "10000", nullptr, "0"},
        {"tcp_comp_sack_nr", "44", "256", "0"},
        {"tcp_backlog_ack_defer", "1", "2", "0"},
        {"tcp_reflect_tos", "0", "2", "1"},
        {"tcp_child_ehash_entries", "0", "16777217", "16777216"},
        {"tcp_plb_enabled", "0", "2", "1"},
        {"tcp_plb_idle_rehash_rounds", "3", "32", "31"},
        {"tcp_plb_rehash_rounds", "12", "32", "0"},
        {"tcp_plb_suspend_rto_sec", "60", "256", "255"},
        {"tcp_plb_cong_thresh", "128", "257", "256"},
        {"tcp_syn_linear_timeouts", "4", "128", "127"},
        {"tcp_shrink_window", "0", "2", "1"},
        {"tcp_pingpong_thresh", "1", "0", "255"},
        {"tcp_rto_max_ms", "120000", "999", "1000"},
        {"tcp_fwmark_accept", "0", "256", "1"},
        {"tcp_mtu_probing", "0", "256", "2"},
        {"tcp_thin_linear_timeouts", "0", "256", "1"},
        {"tcp_stdurg", "0", "256", "1"},
        {"tcp_fack", "0", "256", "1"},
        {"tcp_workaround_signed_windows", "0", "256", "1"},
        {"ip_autobind_reuse", "0", "2", "1"},
        {"ip_local_port_step_width", "0", nullptr, "7"},
        {"ip_dynaddr", "0", "256", "1"},
        {"tcp_early_demux", "1", "256", "0"},
        {"nexthop_compat_mode", "1", "2", "0"},
        {"fib_notify_on_flag_change", "0", "3", "2"},
        {"udp_child_hash_entries", "0", "65537", "65536"},
        {"ip_forward_update_priority", "1", "2", "0"},
        {"fib_sync_mem", "524288", "65535", "67108864"},  // the first namespace's own
    };
    for (auto& c : cases) {
        const char* v = setting(c.name);
        if (strcmp(v, c.initial)) printf("# %s reads \"%s\", not %s\n", c.name, v, c.initial);
        CHECK(!strcmp(v, c.initial));
        if (c.refused) {
            long r = set_setting(c.name, c.refused);
            if (r != -EINVAL) printf("# %s took %s (%ld)\n", c.name, c.refused, r);
            CHECK(r == -EINVAL && !strcmp(setting(c.name), c.initial));
        }
        CHECK(set_setting(c.name, c.taken) == (long)strlen(c.taken));
        CHECK(!strcmp(setting(c.name), c.taken));
        CHECK(set_setting(c.name, c.initial) == (long)strlen(c.initial));
    }
}

// Entries of the first namespace alone, the read-only sizes of the
// namespace's tables, the reserved ports that port choice skips, and
// /proc/net/sockstat.
UTEST(icmp, net_ipv4_tables_reserved_ports_and_sockstat) {
    CHECK(atoi(setting("tcp_ehash_entries")) > 0 && atoi(setting("udp_hash_entries")) > 0);
    CHECK(set_setting("tcp_ehash_entries", "1") < 0);
    long v[12];
    CHECK(numbers_of(setting("tcp_mem"), v, 12) == 3 && v[0] > 0 && v[0] <= v[1] && v[1] <= v[2]);
    CHECK(numbers_of(setting("udp_mem"), v, 12) == 3 && v[0] > 0 && v[0] <= v[1] && v[1] <= v[2]);
    CHECK(atoi(setting("tcp_max_orphans")) > 0);
    CHECK(!strcmp(setting("inet_peer_minttl"), "120") && !strcmp(setting("inet_peer_maxttl"), "600"));
    CHECK(!strcmp(setting("tcp_low_latency"), "0"));
    char ulps[64];
    CHECK(utest_read_file("/proc/sys/net/ipv4/tcp_available_ulp", ulps, sizeof(ulps)) >= 0);
    // Reserved ports: autobinding over the range 8000-8005 finds 8003 and
    // 8004 only.
    CHECK(set_setting("ip_local_reserved_ports", "8000-8002,8005") > 0);
    CHECK(!strcmp(setting("ip_local_reserved_ports"), "8000-8002,8005"));
    REQUIRE(set_setting("ip_local_port_range", "8000 8005") > 0);
    int socks[3];
    unsigned got = 0;
    for (int i = 0; i < 3; i++) {
        socks[i] = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in_u any = in_addr(LOOPBACK, 0);
        int rc = bind(socks[i], &any, sizeof(any));
        if (i < 2) {
            CHECK(rc == 0);
            int len = sizeof(any);
            getsockname(socks[i], &any, &len);
            CHECK(any.port == 8003 || any.port == 8004);
            got |= 1u << (any.port - 8000);
        } else {
            CHECK(rc < 0 && errno == EADDRINUSE);
        }
    }
    CHECK(got == 0x18);
    // sockstat counts them.
    static char text[512];
    REQUIRE(utest_read_file("/proc/net/sockstat", text, sizeof(text) - 1) > 0);
    const char* heads[] = {"sockets: used ", "TCP: inuse ", "UDP: inuse ", "RAW: inuse ", "FRAG: inuse "};
    const char* at = text;
    for (const char* h : heads) {
        CHECK(!strncmp(at, h, strlen(h)));
        at = strchr(at, '\n');
        if (!at) break;
        at++;
    }
    CHECK(strstr(text, " orphan ") && strstr(text, " tw ") && strstr(text, " alloc ") && strstr(text, " memory "));
    CHECK(numbers_of(text, v, 12) == 11);
    long udp_inuse = v[6];
    CHECK(udp_inuse >= 2 && v[0] >= 3 && v[3] >= 0);
    for (int s : socks) close(s);
    REQUIRE(utest_read_file("/proc/net/sockstat", text, sizeof(text) - 1) > 0);
    CHECK(numbers_of(text, v, 12) == 11 && v[6] == udp_inuse - 2);
    CHECK(set_setting("ip_local_port_range", "32768 60999") > 0);
    CHECK(set_setting("ip_local_reserved_ports", "\n") > 0);
    CHECK(!strcmp(setting("ip_local_reserved_ports"), ""));
    // Another namespace: no first-namespace entries, the shared tables shown
    // negated, the congestion-control lists read-only.
    pid_t pid = fork();
    if (pid == 0) {
        int bad = 0;
        if (unshare(0x40000000)) _exit(77);
        if (setting("tcp_mem")[0] || setting("fib_sync_mem")[0]) bad |= 1;
        if (atoi(setting("tcp_ehash_entries")) >= 0 || atoi(setting("udp_hash_entries")) >= 0) bad |= 2;
        if (set_setting("tcp_allowed_congestion_control", "reno") >= 0) bad |= 4;
        if (set_setting("tcp_available_congestion_control", "reno") >= 0) bad |= 8;
        if (set_setting("tcp_congestion_control", "reno") != 4 || strcmp(setting("tcp_congestion_control"), "reno"))
            bad |= 16;
        _exit(bad);
    }
    int status = 0;
    REQUIRE(waitpid(pid, &status, 0) == pid);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 77) utest_skip("no network namespaces");
    CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    if (WEXITSTATUS(status)) printf("# the second namespace's checks failed: mask %d\n", WEXITSTATUS(status));
}

// A broadcast to a port nobody holds is counted as IgnoredMulti, draws no
// port unreachable and is no NoPorts; a socket on the port gets the next.
UTEST(icmp, broadcast_to_a_closed_port_is_ignored) {
    lo_up();
    add_lo_address(0x0a000001, 0xffffff00);
    int u = socket(AF_INET, SOCK_DGRAM, 0), one = 1;
    REQUIRE(u >= 0 && setsockopt(u, 1, 6, &one, 4) == 0);  // broadcast allowed
    const long ignored = snmp("Udp:", "IgnoredMulti"), noports = snmp("Udp:", "NoPorts");
    const long unreach = snmp("Icmp:", "OutDestUnreachs");
    sockaddr_in_u bcast = in_addr(0x0a0000ff, 5311);
    CHECK(sendto(u, "anyone?", 7, 0, &bcast, sizeof(bcast)) == 7);
    usleep(20000);
    CHECK(snmp("Udp:", "IgnoredMulti") == ignored + 1 && snmp("Udp:", "NoPorts") == noports);
    CHECK(snmp("Icmp:", "OutDestUnreachs") == unreach);
    int r = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in_u any = in_addr(0, 5311);
    REQUIRE(r >= 0 && bind(r, &any, sizeof(any)) == 0);
    CHECK(sendto(u, "anyone?", 7, 0, &bcast, sizeof(bcast)) == 7);
    char buf[16];
    pollfd p = {r, POLLIN, 0};
    CHECK(poll(&p, 1, 1000) == 1 && recvfrom(r, buf, sizeof(buf), 0, nullptr, nullptr) == 7);
    close(r);
    close(u);
}

// With icmp_errors_extension_mask 1 (in a fresh namespace) a port
// unreachable quotes exactly 128 bytes, says so in its length byte, and
// carries the interface-information object of lo: its index (1), its first
// address of universe scope, its name and its MTU, under a right checksum.
UTEST(icmp, errors_name_the_interface_they_came_in_on) {
    pid_t pid = fork();
    if (pid == 0) {
        if (unshare(0x40000000)) _exit(77);
        int bad = 0;
        lo_up();
        add_lo_address(0x0a000001, 0xffffff00);
        if (set_setting("icmp_errors_extension_mask", "1") <= 0) bad |= 1;
        int u = socket(AF_INET, SOCK_DGRAM, 0), r = socket(AF_INET, SOCK_RAW, 1);
        sockaddr_in_u closed = in_addr(LOOPBACK, 5299);
        if (u < 0 || r < 0 || sendto(u, "nobody home", 11, 0, &closed, sizeof(closed)) != 11) _exit(bad | 2);
        static unsigned char in[512];
        long n = -1;
        for (int tries = 0; tries < 4; tries++) {
            pollfd p = {r, POLLIN, 0};
            n = poll(&p, 1, 1000) == 1 ? recvfrom(r, in, sizeof(in), 0, nullptr, nullptr) : -1;
            if (n >= 28 && in[20] == 3) break;
        }
        const unsigned char* icmp = in + 20;
        const unsigned char* ext = icmp + 8 + 128;
        static const unsigned char tail[] = {0, 1, 0, 0, 10, 0, 0, 1, 20, 'l', 'o'};
        if (n != 20 + 8 + 128 + 44 || icmp[1] != 3 || icmp[5] != 32) bad |= 4;
        else if (csum(icmp, (int)n - 20) || icmp[8] != 0x45 || icmp[8 + 28 + 11] || icmp[8 + 127]) bad |= 8;
        else if (ext[0] != 0x20 || csum(ext, 44)) bad |= 16;
        else if (ext[4] != 0 || ext[5] != 40 || ext[6] != 2 || ext[7] != 0x0f || ext[11] != 1) bad |= 32;
        else if (memcmp(ext + 12, tail, sizeof(tail)) || ext[40] || ext[41] != 1 || ext[42] || ext[43]) bad |= 64;
        _exit(bad);
    }
    int status = 0;
    REQUIRE(waitpid(pid, &status, 0) == pid);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 77) utest_skip("no network namespaces");
    if (WEXITSTATUS(status)) printf("# failed checks: mask %d\n", WEXITSTATUS(status));
    CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// Extended echo (RFC 8335) from a raw socket to 127.0.0.1: declined while
// icmp_echo_enable_probe is off or the local bit is clear; then each query
// is answered with type 43, its code and the interface's state bits.
UTEST(icmp, extended_echo_answers_about_local_interfaces) {
    lo_up();
    int r = socket(AF_INET, SOCK_RAW, 1);
    REQUIRE(r >= 0);
    static unsigned short seq_no = 0x100;
    // The reply's code and sequence low byte, or -1 when none came.
    auto probe = [&](unsigned char cls, const unsigned char* ident, int ident_len, bool local) -> int {
        unsigned char pkt[8 + 8 + 32] = {42, 0, 0, 0, 0x43, 0x21};
        unsigned short seq = (unsigned short)(seq_no++ << 8 | (local ? 1 : 0));
        pkt[6] = (unsigned char)(seq >> 8), pkt[7] = (unsigned char)seq;
        pkt[8] = 0x20;  // extension header: version 2
        int objlen = 4 + ident_len;
        pkt[12] = (unsigned char)(objlen >> 8), pkt[13] = (unsigned char)objlen, pkt[14] = 3, pkt[15] = cls;
        memcpy(pkt + 16, ident, (size_t)ident_len);
        int n = 16 + ident_len;
        unsigned short c = csum(pkt, n);
        pkt[2] = (unsigned char)(c >> 8), pkt[3] = (unsigned char)c;
        sockaddr_in_u to = in_addr(LOOPBACK, 0);
        CHECK(sendto(r, pkt, (unsigned long)n, 0, &to, sizeof(to)) == n);
        // A plain echo behind it: once its reply is in, the probe's would be too.
        unsigned char e[8] = {8, 0, 0, 0, 0x43, 0x22, 0, 1};
        unsigned short ec = csum(e, 8);
        e[2] = (unsigned char)(ec >> 8), e[3] = (unsigned char)ec;
        CHECK(sendto(r, e, 8, 0, &to, sizeof(to)) == 8);
        int result = -1;
        for (;;) {
            unsigned char in[128];
            long got = recvfrom(r, in, sizeof(in), 0, nullptr, nullptr);
            if (got < 28) break;
            const unsigned char* ih = in + 20;
            if (ih[0] == 0 && ih[4] == 0x43 && ih[5] == 0x22) break;  // the echo reply
            if (ih[0] == 43 && ih[4] == 0x43 && ih[5] == 0x21 && ih[6] == (unsigned char)(seq >> 8)) {
                CHECK(csum(ih, (int)got - 20) == 0);
                result = ih[1] << 8 | ih[7];
            }
        }
        return result;
    };
    const unsigned char lo_name[] = {'l', 'o', 0, 0};
    CHECK(!strcmp(setting("icmp_echo_enable_probe"), "0"));
    CHECK(probe(1, lo_name, 4, true) == -1);
    REQUIRE(set_setting("icmp_echo_enable_probe", "1") == 1);
    CHECK(probe(1, lo_name, 4, false) == -1);  // the local bit is clear
    int a = probe(1, lo_name, 4, true);
    CHECK(a >= 0 && (a >> 8) == 0 && (a & 4) && (a & 2));  // up, with IPv4 addresses
    const unsigned char index[] = {0, 0, 0, (unsigned char)lo_index()};
    int b = probe(2, index, 4, true);
    CHECK(b == a);
    const unsigned char by_addr[] = {0, 1, 4, 0, 127, 0, 0, 1};
    CHECK(probe(3, by_addr, 8, true) == a);
    const unsigned char unknown[] = {'n', 'o', 's', 'u', 'c', 'h', '0', 0};
    CHECK(probe(1, unknown, 8, true) == 2 << 8);
    const unsigned char nobody[] = {0, 1, 4, 0, 10, 254, 254, 254};
    CHECK(probe(3, nobody, 8, true) == 2 << 8);
    // Malformed: an object of 25 bytes, an index of 2 bytes, a bad address
    // length, an unknown class.
    unsigned char long_name[21] = {'l', 'o'};
    CHECK(probe(1, long_name, 21, true) == 1 << 8);
    CHECK(probe(2, index, 2, true) == 1 << 8);
    const unsigned char bad_addr[] = {0, 1, 16, 0, 127, 0, 0, 1};
    CHECK(probe(3, bad_addr, 8, true) == 1 << 8);
    CHECK(probe(9, index, 4, true) == 1 << 8);
    CHECK(set_setting("icmp_echo_enable_probe", "0") == 1);
    close(r);
}

// A datagram too long to be checked on arrival (200 bytes) with a bad UDP
// checksum is never handed to the reader, not even to a peek: it counts
// once in InCsumErrors and the good one behind it is read.
UTEST(icmp, long_datagram_with_a_bad_checksum_is_never_read) {
    int a = injection_target(5014);
    REQUIRE(a >= 0);
    static char payload[201];
    memset(payload, 'x', 200);
    static unsigned char p[256];
    // The first look at the queue: a peek, or the queued-length ioctl
    // (which also drops the bad datagram at the head).
    const bool first_looks[] = {false, true};
    for (bool by_ioctl : first_looks) {
        long udp_csum = snmp("Udp:", "InCsumErrors");
        unsigned n = make_udp(p, 5014, payload);
        p[26] = 0x12;  // a checksum that cannot be right for these bytes
        p[27] = 0x34;
        CHECK(inject_ipv4(p, n) == 14 + (long)n);
        n = make_udp(p, 5014, "good");
        CHECK(inject_ipv4(p, n) == 14 + (long)n);
        pollfd w = {a, POLLIN, 0};
        CHECK(poll(&w, 1, 1000) == 1);
        char buf[256];
        if (by_ioctl) {
            int queued = -1;
            CHECK(ioctl(a, 0x4004667F /* FIONREAD */, &queued) == 0 && queued == 4);
            CHECK(snmp("Udp:", "InCsumErrors") == udp_csum + 1);
        } else {
            CHECK(recvfrom(a, buf, sizeof(buf), MSG_DONTWAIT | 2 /* MSG_PEEK */, nullptr, nullptr) == 4);
        }
        CHECK(recvfrom(a, buf, sizeof(buf), MSG_DONTWAIT, nullptr, nullptr) == 4 && !memcmp(buf, "good", 4));
        CHECK_ERR(recvfrom(a, buf, sizeof(buf), MSG_DONTWAIT, nullptr, nullptr), EAGAIN);
        CHECK(snmp("Udp:", "InCsumErrors") == udp_csum + 1);
    }
    // A bad datagram alone: nothing queued, and it is gone.
    long udp_csum = snmp("Udp:", "InCsumErrors");
    unsigned n = make_udp(p, 5014, payload);
    p[26] = 0x12;
    p[27] = 0x34;
    CHECK(inject_ipv4(p, n) == 14 + (long)n);
    pollfd w = {a, POLLIN, 0};
    CHECK(poll(&w, 1, 1000) == 1);
    int queued = -1;
    CHECK(ioctl(a, 0x4004667F, &queued) == 0 && queued == 0);
    CHECK(snmp("Udp:", "InCsumErrors") == udp_csum + 1);
    CHECK(poll(&w, 1, 0) == 0);
    close(a);
}

namespace {

// /proc/net/snmp as (block, name, value) triples, from its line pairs.
struct snmp_counter {
    char block[12], name[24];
    long value;
};
int snmp_all(snmp_counter* out, int max, char* text, long size) {
    long n = utest_read_file("/proc/net/snmp", text, size - 1);
    if (n <= 0) return -1;
    text[n] = 0;
    int count = 0;
    for (char* names = text; *names;) {
        char* values = strchr(names, '\n');
        if (!values) break;
        char* next = strchr(values + 1, '\n');
        if (!next) break;
        *values++ = 0;
        *next++ = 0;
        char* colon = strchr(names, ':');
        if (!colon || strncmp(names, values, (size_t)(colon - names + 1))) return -1;
        char* np = colon + 1;
        char* vp = values + (colon - names) + 1;
        while (*np == ' ' && count < max) {
            snmp_counter& c = out[count++];
            memset(&c, 0, sizeof(c));
            memcpy(c.block, names, (size_t)(colon - names) < sizeof(c.block) ? (size_t)(colon - names) : 0);
            np++;
            unsigned k = 0;
            while (*np && *np != ' ' && k + 1 < sizeof(c.name)) c.name[k++] = *np++;
            c.value = strtol(vp, &vp, 10);
        }
        names = next;
    }
    return count;
}

long snmp_value(const snmp_counter* c, int n, const char* block, const char* name) {
    for (int i = 0; i < n; i++)
        if (!strcmp(c[i].block, block) && !strcmp(c[i].name, name)) return c[i].value;
    return 0;  // an absent IcmpMsg entry is zero
}

// The counters the exchange in the test below moves, and by how much.
struct snmp_move {
    const char *block, *name;
    long by;
};
const snmp_move kExchangeMoves[] = {
    {"Ip", "InReceives", 9},       {"Ip", "InDelivers", 9},        {"Ip", "OutRequests", 9},
    {"Ip", "OutTransmits", 9},     {"Icmp", "InMsgs", 5},          {"Icmp", "InDestUnreachs", 1},
    {"Icmp", "InEchos", 1},        {"Icmp", "InEchoReps", 1},      {"Icmp", "InTimestamps", 1},
    {"Icmp", "InTimestampReps", 1}, {"Icmp", "OutMsgs", 5},        {"Icmp", "OutDestUnreachs", 1},
    {"Icmp", "OutEchos", 1},       {"Icmp", "OutEchoReps", 1},     {"Icmp", "OutTimestamps", 1},
    {"Icmp", "OutTimestampReps", 1},
    {"IcmpMsg", "InType0", 1},     {"IcmpMsg", "InType3", 1},      {"IcmpMsg", "InType8", 1},
    {"IcmpMsg", "InType13", 1},    {"IcmpMsg", "InType14", 1},     {"IcmpMsg", "OutType0", 1},
    {"IcmpMsg", "OutType3", 1},    {"IcmpMsg", "OutType8", 1},     {"IcmpMsg", "OutType13", 1},
    {"IcmpMsg", "OutType14", 1},
    {"Udp", "InDatagrams", 3},     {"Udp", "NoPorts", 1},          {"Udp", "OutDatagrams", 4},
};

// In a fresh namespace: the names in the order of the file, then three
// datagrams between two sockets, one to a closed port (its port
// unreachable comes back), an echo and a timestamp request from a raw
// socket; each counter moves by exactly what that sent. A bit per failed
// check, -1 without namespaces.
int snmp_exchange_in_new_namespace() {
    if (unshare(0x40000000)) return -1;
    lo_up();
    static char text[8192];
    static snmp_counter before[160], after[160];
    int bad = 0;
    if (utest_read_file("/proc/net/snmp", text, sizeof(text) - 1) <= 0) return 1;
    const char* heads[] = {
        "Ip: Forwarding DefaultTTL InReceives InHdrErrors InAddrErrors ForwDatagrams InUnknownProtos InDiscards "
        "InDelivers OutRequests OutDiscards OutNoRoutes ReasmTimeout ReasmReqds ReasmOKs ReasmFails FragOKs "
        "FragFails FragCreates OutTransmits\nIp: 2 64 ",
        "\nIcmp: InMsgs InErrors InCsumErrors InDestUnreachs InTimeExcds InParmProbs InSrcQuenchs InRedirects "
        "InEchos InEchoReps InTimestamps InTimestampReps InAddrMasks InAddrMaskReps OutMsgs OutErrors "
        "OutRateLimitGlobal OutRateLimitHost OutDestUnreachs OutTimeExcds OutParmProbs OutSrcQuenchs OutRedirects "
        "OutEchos OutEchoReps OutTimestamps OutTimestampReps OutAddrMasks OutAddrMaskReps\nIcmp: ",
        "\nTcp: RtoAlgorithm RtoMin RtoMax MaxConn ActiveOpens PassiveOpens AttemptFails EstabResets CurrEstab InSegs "
        "OutSegs RetransSegs InErrs OutRsts InCsumErrors\nTcp: ",
        "\nUdp: InDatagrams NoPorts InErrors OutDatagrams RcvbufErrors SndbufErrors InCsumErrors IgnoredMulti "
        "MemErrors\nUdp: ",
    };
    const char* at = text;
    for (const char* h : heads) {
        const char* found = strstr(at, h);
        if (!found || (h == heads[0] && found != text)) bad |= 2;
        if (found) at = found + strlen(h);
    }
    if (strstr(text, "IcmpMsg")) bad |= 4;  // nothing sent yet
    int nb = snmp_all(before, 160, text, sizeof(text));
    int a = socket(AF_INET, SOCK_DGRAM, 0), b = socket(AF_INET, SOCK_DGRAM, 0), r = socket(AF_INET, SOCK_RAW, 1);
    sockaddr_in_u aa = in_addr(LOOPBACK, 5100), ba = in_addr(LOOPBACK, 5101), closed = in_addr(LOOPBACK, 5199);
    if (a < 0 || b < 0 || r < 0 || bind(a, &aa, sizeof(aa)) || bind(b, &ba, sizeof(ba))) return bad | 8;
    char buf[64];
    for (int i = 0; i < 3; i++) {
        if (sendto(a, "datagram!", 9, 0, &ba, sizeof(ba)) != 9) bad |= 16;
        pollfd p = {b, POLLIN, 0};
        if (poll(&p, 1, 1000) != 1 || recvfrom(b, buf, sizeof(buf), 0, nullptr, nullptr) != 9) bad |= 16;
    }
    if (sendto(a, "nobody", 6, 0, &closed, sizeof(closed)) != 6) bad |= 32;
    icmp_hdr h = {8, 0, 0, 0x4242, 7};
    unsigned char pkt[8 + 8] = {};
    memcpy(pkt, &h, 8);
    unsigned short c = csum(pkt, sizeof(pkt));
    pkt[2] = (unsigned char)(c >> 8);
    pkt[3] = (unsigned char)c;
    sockaddr_in_u lo = in_addr(LOOPBACK, 0);
    if (sendto(r, pkt, sizeof(pkt), 0, &lo, sizeof(lo)) != (long)sizeof(pkt)) bad |= 32;
    // A timestamp request: its reply is counted under its own type.
    unsigned char ts[8 + 12] = {13, 0, 0, 0, 0x42, 0x43, 0, 9, 1, 2, 3, 4};
    c = csum(ts, sizeof(ts));
    ts[2] = (unsigned char)(c >> 8);
    ts[3] = (unsigned char)c;
    if (sendto(r, ts, sizeof(ts), 0, &lo, sizeof(lo)) != (long)sizeof(ts)) bad |= 32;
    // The raw socket sees the port unreachable, both requests and both replies.
    for (int seen = 0; seen < 5; seen++) {
        pollfd p = {r, POLLIN, 0};
        if (poll(&p, 1, 1000) != 1 || recvfrom(r, buf, sizeof(buf), 0, nullptr, nullptr) <= 0) bad |= 64;
    }
    int na = snmp_all(after, 160, text, sizeof(text));
    if (nb <= 0 || na <= 0) return bad | 1;
    // Every counter of either reading moved by exactly what the table says.
    for (int pass = 0; pass < 2; pass++) {
        const snmp_counter* list = pass ? before : after;
        for (int i = 0; i < (pass ? nb : na); i++) {
            const char *blk = list[i].block, *name = list[i].name;
            long want = 0;
            for (const snmp_move& m : kExchangeMoves)
                if (!strcmp(m.block, blk) && !strcmp(m.name, name)) want = m.by;
            long moved = snmp_value(after, na, blk, name) - snmp_value(before, nb, blk, name);
            if (moved != want) {
                printf("# %s %s moved by %ld, not %ld\n", blk, name, moved, want);
                bad |= 128;
            }
        }
    }
    for (const snmp_move& m : kExchangeMoves)
        if (snmp_value(after, na, m.block, m.name) - snmp_value(before, nb, m.block, m.name) != m.by) bad |= 128;
    close(a);
    close(b);
    close(r);
    return bad;
}

}  // namespace

UTEST(icmp, snmp_names_in_order_and_a_scripted_exchange) {
    pid_t pid = fork();
    if (pid == 0) {
        int bad = snmp_exchange_in_new_namespace();
        fflush(stdout);
        _exit(bad < 0 ? 77 : bad ? (bad | 0x80) : 0);  // failures stay apart from 77
    }
    int status = 0;
    REQUIRE(waitpid(pid, &status, 0) == pid);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 77) utest_skip("no network namespaces");
    if (WEXITSTATUS(status)) printf("# failed checks: mask %#x\n", WEXITSTATUS(status));
    CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}
