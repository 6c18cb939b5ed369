// The IPv4 cases that take long, on a boot of their own: the UDP stress
// run: seeded bursts of datagrams of 1-8000 bytes among four sockets at
// MTU 1500, with echo requests, checked against a model of what each
// receiver must get, and captured for the host's judge
// (tests/user/packet_capture.py udp-stress), LZ4-compressed because the
// console is slow; and the 30 s reassembly time-out.
#include <poll.h>
#include <stdio.h>

#include <lz4.h>

#include "capture.h"
#include "packet_helpers.h"

namespace {

constexpr int AF_INET = 2;
constexpr int kSockets = 4, kDatagrams = 2000, kBurst = 8;
constexpr unsigned short kFirstPort = 5030;

struct sockaddr_in_u {
    unsigned short family, port;
    unsigned addr;
    unsigned char zero[8];
};

sockaddr_in_u loopback(unsigned short port) {
    sockaddr_in_u a{};
    a.family = AF_INET;
    a.port = port;  // big-endian: host order is network order
    a.addr = 0x7f000001;
    return a;
}

unsigned rng = 0x9e3779b9u;
unsigned rnd() {
    rng ^= rng << 13;
    rng ^= rng >> 17;
    rng ^= rng << 5;
    return rng;
}

// Datagram k of n bytes: from 4 bytes on, its first four hold the CRC-32
// (big-endian) of the rest, which the host's judge checks after tshark
// reassembled it; shorter ones are all 0x5a. The rest runs through a
// table of 1021 random bytes from a place of its own, so that each
// datagram differs while the capture compresses well.
constexpr unsigned kTable = 1021;
unsigned char table[kTable];
void payload(unsigned char* p, unsigned n, unsigned k) {
    if (n < 4) {
        memset(p, 0x5a, n);
        return;
    }
    for (unsigned i = 4, at = (k * 131) % kTable; i < n; i++, at = at + 1 == kTable ? 0 : at + 1) p[i] = table[at];
    unsigned c = capture_file::crc32(p + 4, n - 4);
    memcpy(p, &c, 4);
}

unsigned short icmp_sum(const unsigned char* p, unsigned n) {
    unsigned s = 0;
    for (unsigned i = 0; i + 1 < n; i += 2) s += (unsigned)(p[i] << 8 | p[i + 1]);
    if (n & 1) s += (unsigned)p[n - 1] << 8;
    while (s >> 16) s = (s & 0xffff) + (s >> 16);
    return (unsigned short)~s;
}

// The capture goes out in pieces "udp-stress.0", "udp-stress.1", ... that
// each hold whole bursts.
using stress_capture = capture_buffer<512 * 1024, 2048>;
struct pieces {
    stress_capture cap;
    unsigned printed = 0, frames = 0, packed_bytes = 0;
    bool room = true;

    // Frames lo sent since the last call (outgoing copies).
    void drain(int cap_fd) { room = capture_outgoing(cap, cap_fd) && room; }
    // After a burst: a nearly full piece is printed, as an LZ4 legacy frame
    // of one block (the console is slow), and a new one begun.
    void flush(bool last) {
        if (!last && cap.len < 400 * 1024) return;
        static unsigned char packed[8 + LZ4_COMPRESSBOUND(512 * 1024)];
        int n = LZ4_compress_default((const char*)cap.data, (char*)packed + 8, (int)cap.len, (int)sizeof(packed) - 8);
        const unsigned head[2] = {0x184C2102u, (unsigned)n};
        for (int w = 0; w < 2; w++)
            for (int b = 0; b < 4; b++) packed[4 * w + b] = (unsigned char)(head[w] >> (8 * b));  // little-endian
        char name[32];
        snprintf(name, sizeof(name), "udp-stress.%u", printed++);
        frames += cap.frames;
        packed_bytes += 8 + (unsigned)n;
        room = n > 0 && room;
        cap.print_as(name, packed, 8 + (unsigned)n, "lz4");
        cap.reset();
    }
};

// One expected datagram: who sent it, its size and number.
struct sent {
    unsigned n, k;
};

}  // namespace

// Every datagram arrives once, whole and in order at its receiver; every
// echo request is answered.
UTEST(udp, seeded_exchange_judged_on_the_host) {
    alarm(60);  // the compressed capture takes a few seconds on the console
    const int ifindex = lo_up();
    REQUIRE(ifindex > 0 && set_lo_mtu(1500) == 0);
    int cap_fd = socket(AF_PACKET, SOCK_RAW, ETH_P_ALL);
    link_sockaddr ll = lo_addr(ifindex, ETH_P_ALL);
    REQUIRE(cap_fd >= 0 && bind(cap_fd, &ll, sizeof(ll)) == 0);
    int one = 1, big = 1 << 20;
    CHECK(setsockopt(cap_fd, SOL_PACKET, 8, &one, 4) == 0);  // auxiliary status
    CHECK(setsockopt(cap_fd, 1, 8, &big, 4) == 0);
    int s[kSockets];
    for (int i = 0; i < kSockets; i++) {
        s[i] = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in_u a = loopback((unsigned short)(kFirstPort + i));
        REQUIRE(s[i] >= 0 && bind(s[i], &a, sizeof(a)) == 0);
        CHECK(setsockopt(s[i], 1, 8, &big, 4) == 0);
    }
    int icmp = socket(AF_INET, SOCK_RAW, 1);
    REQUIRE(icmp >= 0);
    printf("# seed %#x\n", rng);
    for (unsigned char& b : table) b = (unsigned char)rnd();
    static pieces out;
    static unsigned char data[8000], in[9000], want[8000];
    int lost = 0, wrong = 0, echoes = 0, requests = 0;
    for (int k = 0; k < kDatagrams;) {
        // A burst to random receivers, then every receiver reads what it
        // should have got, in order.
        static sent expect[kSockets][kBurst];
        int queued[kSockets] = {};
        const int burst = 1 + (int)(rnd() % kBurst);
        for (int b = 0; b < burst && k < kDatagrams; b++, k++) {
            int from = (int)(rnd() % kSockets), to = (from + 1 + (int)(rnd() % (kSockets - 1))) % kSockets;
            unsigned n = 1 + rnd() % 8000;
            payload(data, n, (unsigned)k);
            sockaddr_in_u dst = loopback((unsigned short)(kFirstPort + to));
            CHECK(sendto(s[from], data, n, 0, &dst, sizeof(dst)) == (long)n);
            expect[to][queued[to]++] = {n, (unsigned)k};
        }
        for (int r = 0; r < kSockets; r++) {
            for (int q = 0; q < queued[r]; q++) {
                pollfd p = {s[r], POLLIN, 0};
                long got = poll(&p, 1, 1000) == 1 ? recvfrom(s[r], in, sizeof(in), MSG_DONTWAIT, nullptr, nullptr) : -1;
                payload(want, expect[r][q].n, expect[r][q].k);
                if (got < 0) lost++;
                else if (got != (long)expect[r][q].n || memcmp(in, want, expect[r][q].n)) wrong++;
            }
        }
        if (k / 10 > requests) {
            requests++;
            unsigned char echo[64] = {8, 0, 0, 0, 0x12, 0x34, (unsigned char)(k >> 8), (unsigned char)k};
            for (unsigned i = 8; i < sizeof(echo); i++) echo[i] = (unsigned char)i;
            unsigned short c = icmp_sum(echo, sizeof(echo));
            echo[2] = (unsigned char)(c >> 8);
            echo[3] = (unsigned char)c;
            sockaddr_in_u lo = loopback(0);
            CHECK(sendto(icmp, echo, sizeof(echo), 0, &lo, sizeof(lo)) == (long)sizeof(echo));
            for (int t = 0; t < 2; t++) {  // the request, then the answer
                pollfd q = {icmp, POLLIN, 0};
                unsigned char r[128];
                if (poll(&q, 1, 1000) == 1 && recvfrom(icmp, r, sizeof(r), MSG_DONTWAIT, nullptr, nullptr) == 84 &&
                    r[20] == 0)
                    echoes++;
            }
        }
        out.drain(cap_fd);
        out.flush(k == kDatagrams);
    }
    // Nothing more arrives anywhere: no duplicates.
    int extra = 0;
    for (int i = 0; i < kSockets; i++) {
        pollfd p = {s[i], POLLIN, 0};
        if (poll(&p, 1, 100) == 1) extra++;
    }
    printf("# %d datagrams: %d lost, %d wrong, %d extra; %d of %d echo answers; %u frames in %u pieces, %u bytes"
           " compressed\n",
           kDatagrams, lost, wrong, extra, echoes, requests, out.frames, out.printed, out.packed_bytes);
    CHECK(lost == 0 && wrong == 0 && extra == 0);
    CHECK(echoes == requests && requests == kDatagrams / 10);
    CHECK(out.room);
    CHECK(set_lo_mtu(65536) == 0);
    for (int fd : s) close(fd);
    close(icmp);
    close(cap_fd);
}

namespace {

// A counter of /proc/net/snmp: the value under name on the line pair of
// prefix, or -1.
long snmp(const char* prefix, const char* name) {
    static char text[8192];
    long n = utest_read_file("/proc/net/snmp", text, sizeof(text) - 1);
    if (n <= 0) return -1;
    text[n] = 0;
    char* names = strstr(text, prefix);
    char* values = names ? strstr(names + 1, prefix) : nullptr;
    if (!values) return -1;
    char *p = names + strlen(prefix), *v = values + strlen(prefix);
    for (char* eol = strchr(p, '\n'); p < eol;) {
        while (*p == ' ') p++;
        char* e = p;
        while (*e != ' ' && *e != '\n') e++;
        long value = strtol(v, &v, 10);
        if ((size_t)(e - p) == strlen(name) && !strncmp(p, name, (size_t)(e - p))) return value;
        p = e;
    }
    return -1;
}


}  // namespace

// A lone first fragment from 10.0.0.2: when the 30 s reassembly time has
// run out the sender gets time exceeded, fragment reassembly (type 11,
// code 1) quoting it, and the time-out counts.
UTEST(icmp, a_lone_first_fragment_draws_time_exceeded_after_30_s) {
    alarm(60);
    const int ifindex = lo_up();
    REQUIRE(ifindex > 0);
    add_lo_address(0x0a000001, 0xffffff00);
    int cap = bound_socket(SOCK_RAW, ETH_P_ALL, ifindex);
    REQUIRE(cap >= 0);
    long timeouts = snmp("Ip:", "ReasmTimeout"), fails = snmp("Ip:", "ReasmFails");
    long exceeded = snmp("Icmp:", "OutTimeExcds");
    unsigned char f[14 + 36] = {};
    f[12] = 0x08;
    const unsigned char ip[36] = {0x45, 0, 0, 36, 0x51, 0x51, 0x20, 0, 64, 17, 0, 0, 10, 0, 0, 2, 10, 0, 0, 1,
                                  0, 7, 0x13, 0x89, 0, 40, 0, 0, 'l', 'o', 'n', 'e', 'l', 'y', '!', '!'};
    memcpy(f + 14, ip, sizeof(ip));
    unsigned s = 0;
    for (int i = 0; i < 20; i += 2) s += (unsigned)(f[14 + i] << 8 | f[15 + i]);
    while (s >> 16) s = (s & 0xffff) + (s >> 16);
    f[14 + 10] = (unsigned char)(~s >> 8);
    f[14 + 11] = (unsigned char)~s;
    int inj = socket(AF_PACKET, SOCK_RAW, 0);
    link_sockaddr to = lo_addr(ifindex, 0x0800);
    REQUIRE(inj >= 0);
    const long long sent = utest_now_ms();
    CHECK(sendto(inj, f, sizeof(f), 0, &to, sizeof(to)) == (long)sizeof(f));
    close(inj);
    long long answered = -1;
    static unsigned char buf[2048];
    while (answered < 0 && utest_now_ms() - sent < 35000) {
        pollfd p = {cap, POLLIN, 0};
        if (poll(&p, 1, 1000) != 1) continue;
        link_sockaddr from{};
        int flen = sizeof(from);
        long n = recvfrom(cap, buf, sizeof(buf), MSG_DONTWAIT, &from, &flen);
        // The outgoing copy of an ICMP message whose quoted header is ours.
        if (n >= 14 + 20 + 8 + 20 && from.pkttype == 4 && buf[14 + 9] == 1 && buf[34] == 11 && buf[35] == 1 &&
            buf[42 + 4] == 0x51 && buf[42 + 5] == 0x51 && !memcmp(buf + 14 + 16, ip + 12, 4))
            answered = utest_now_ms();
    }
    const long long after = answered - sent;
    printf("# time exceeded %lld ms after the fragment\n", after);
    CHECK(answered >= 0 && after >= 29000 && after <= 32000);
    CHECK(snmp("Ip:", "ReasmTimeout") == timeouts + 1 && snmp("Ip:", "ReasmFails") == fails + 1);
    CHECK(snmp("Icmp:", "OutTimeExcds") == exceeded + 1);
    close(cap);
}
