// What a hostile peer can send, injected through a packet socket on lo:
// oversized, overlapping and abandoned fragment sets (their memory comes
// back, a correct large datagram still arrives), a pending IPv6 fragment
// as sockstat6 counts it, and seeded malformed frames at live TCP
// connections on 127.0.0.1 and ::1, whose sequence numbers a capture gave.
// The error counters move by exactly what the frames earn; afterwards the
// connections carry their data intact, fresh ones and a ping work, and the
// fragment memory and slab objects are back. The seed is printed ("#
// hostile seed N"); HOSTILE_SEED in the environment or /test/hostile_seed
// picks one.
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "packet_helpers.h"

namespace {

struct sockaddr_in6_u {
    unsigned short family, port;
    unsigned flowinfo;
    unsigned char addr[16];
    unsigned scope;
};

// ::1 at port.
sockaddr_in6_u sa6_loop(unsigned short port) {
    sockaddr_in6_u s{};
    s.family = 10;
    s.port = port;  // big-endian machine: host order is network order
    s.addr[15] = 1;
    return s;
}

constexpr int AF_INET = 2, AF_INET6 = 10;
constexpr unsigned LOOP4 = 0x7f000001;
// Fragments and datagrams come from a peer on lo's second address: only
// established TCP finds its way in from 127/8 without a route.
constexpr unsigned PEER4 = 0x0a000002, ME4 = 0x0a000001;

struct sin4 {
    unsigned short family, port;
    unsigned addr;
    unsigned char zero[8];
};

// ---- counters ----

// A value of a "Prefix: names" / "Prefix: values" line pair, or -1.
long pair_counter(const char* file, const char* prefix, const char* name) {
    static char text[16384];
    long n = utest_read_file(file, text, sizeof(text) - 1);
    if (n <= 0) return -1;
    text[n] = 0;
    char* names = strstr(text, prefix);
    while (names && names != text && names[-1] != '\n') names = strstr(names + 1, prefix);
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

long snmp(const char* prefix, const char* name) { return pair_counter("/proc/net/snmp", prefix, name); }
long netstat(const char* prefix, const char* name) { return pair_counter("/proc/net/netstat", prefix, name); }

// A "Name value" line of /proc/net/snmp6, or -1.
long snmp6(const char* name) {
    static char text[16384];
    long n = utest_read_file("/proc/net/snmp6", text, sizeof(text) - 1);
    if (n <= 0) return -1;
    text[n] = 0;
    size_t len = strlen(name);
    for (char* l = text; l && *l; l = strchr(l, '\n') ? strchr(l, '\n') + 1 : nullptr)
        if (!strncmp(l, name, len) && l[len] == ' ') return strtol(l + len, nullptr, 10);
    return -1;
}

// The reassembly line of sockstat ("FRAG:") or sockstat6 ("FRAG6:").
bool frag_line(bool v6, long* inuse, long* memory) {
    static char text[1024];
    long n = utest_read_file(v6 ? "/proc/net/sockstat6" : "/proc/net/sockstat", text, sizeof(text) - 1);
    if (n <= 0) return false;
    text[n] = 0;
    const char* tag = v6 ? "FRAG6: inuse " : "FRAG: inuse ";
    char* l = strstr(text, tag);
    if (!l) return false;
    char* p = l + strlen(tag);
    *inuse = strtol(p, &p, 10);
    if (strncmp(p, " memory ", 8)) return false;
    *memory = strtol(p + 8, nullptr, 10);
    return true;
}

bool frag_empty(bool v6) {
    long inuse = -1, memory = -1;
    bool ok = frag_line(v6, &inuse, &memory);
    if (!ok || inuse || memory) printf("# %s: inuse %ld memory %ld\n", v6 ? "FRAG6" : "FRAG", inuse, memory);
    return ok && inuse == 0 && memory == 0;
}

// The kernel's slab memory in kB (/proc/meminfo "Slab:"), or -1.
long slab_kb() { return utest_file_figure("/proc/meminfo", "Slab:"); }

void set_sysctl(const char* path, const char* value) { CHECK(utest_write_file(path, value) == 0); }

// ---- frames ----

unsigned sum16(const unsigned char* p, unsigned n, unsigned s = 0) {
    for (unsigned i = 0; i + 1 < n; i += 2) s += (unsigned)(p[i] << 8 | p[i + 1]);
    if (n & 1) s += (unsigned)(p[n - 1] << 8);
    return s;
}
unsigned short fold(unsigned s) {
    while (s >> 16) s = (s & 0xffff) + (s >> 16);
    return (unsigned short)~s;
}
void put16(unsigned char* p, unsigned v) {
    p[0] = (unsigned char)(v >> 8);
    p[1] = (unsigned char)v;
}
void put32(unsigned char* p, unsigned v) {
    put16(p, v >> 16);
    put16(p + 2, v);
}
unsigned get32(const unsigned char* p) { return (unsigned)(p[0] << 24 | p[1] << 16 | p[2] << 8 | p[3]); }

unsigned char g_frame[70000];
int g_ifindex;

long send_frame(unsigned short type, const unsigned char* f, unsigned n) {
    int s = socket(AF_PACKET, SOCK_RAW, 0);
    int big = 1 << 20;
    setsockopt(s, 1, 7, &big, sizeof(big));  // SO_SNDBUF
    link_sockaddr a = lo_addr(g_ifindex, type);
    long r = sendto(s, f, n, 0, &a, sizeof(a));
    close(s);
    return r;
}

// An IPv4 frame of the peer to this host (of 127.0.0.1 to itself with
// loop): header, then len bytes of data.
unsigned ip4_frame(unsigned char* f, unsigned char proto, unsigned short id, unsigned frag, const unsigned char* data,
                   unsigned len, bool loop = false) {
    memset(f, 0, 14);
    f[12] = 0x08;
    unsigned char* h = f + 14;
    memset(h, 0, 20);
    h[0] = 0x45;
    put16(h + 2, 20 + len);
    put16(h + 4, id);
    put16(h + 6, frag);
    h[8] = 64;
    h[9] = proto;
    put32(h + 12, loop ? LOOP4 : PEER4);
    put32(h + 16, loop ? LOOP4 : ME4);
    put16(h + 10, fold(sum16(h, 20)));
    memcpy(h + 20, data, len);
    return 14 + 20 + len;
}

// An IPv6 frame of ::1 to itself: header, fragment header (when frag >= 0)
// and data; with dst_opts an 8-byte destination-options header first.
unsigned ip6_frame(unsigned char* f, unsigned char next, int frag, unsigned id, const unsigned char* data,
                   unsigned len, bool dst_opts = false) {
    memset(f, 0, 14);
    f[12] = 0x86;
    f[13] = 0xdd;
    unsigned char* h = f + 14;
    memset(h, 0, 40);
    h[0] = 0x60;
    unsigned ext = (dst_opts ? 8 : 0) + (frag >= 0 ? 8 : 0);
    put16(h + 4, ext + len);
    h[7] = 64;
    h[23] = 1;
    h[39] = 1;
    unsigned char* p = h + 40;
    unsigned char* prev = h + 6;
    if (dst_opts) {
        *prev = 60;
        memset(p, 0, 8);
        p[2] = 1;  // PadN of 4
        p[3] = 4;
        prev = p;
        p += 8;
    }
    if (frag >= 0) {
        *prev = 44;
        p[0] = next;
        p[1] = 0;
        put16(p + 2, (unsigned)frag);
        put32(p + 4, id);
        p += 8;
    } else {
        *prev = next;
    }
    memcpy(p, data, len);
    return 14 + 40 + ext + len;
}

unsigned char g_dgram[70000];

// A UDP datagram of total length n (header included) to port, checksummed
// over the IPv4 or IPv6 pseudo header.
void udp_datagram(unsigned n, unsigned short port, bool v6, unsigned char seed) {
    put16(g_dgram, 7777);
    put16(g_dgram + 2, port);
    put16(g_dgram + 4, v6 ? n : n);
    put16(g_dgram + 6, 0);
    for (unsigned i = 8; i < n; i++) g_dgram[i] = (unsigned char)(i * 13 + seed + (i >> 8));
    unsigned s = sum16(g_dgram, n);
    if (v6) s += 2 + n + 17;  // ::1 twice, length, next header
    else s += 0x0a00 * 2 + 2 + 1 + 17 + n;
    unsigned short c = fold(s);
    put16(g_dgram + 6, c ? c : 0xffff);
}

int udp_socket(bool v6, unsigned short port) {
    int s = socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM, 0);
    if (v6) {
        sockaddr_in6_u a = sa6_loop(port);
        if (bind(s, &a, sizeof(a))) return -1;
    } else {
        sin4 a{AF_INET, port, ME4, {}};
        if (bind(s, &a, sizeof(a))) return -1;
    }
    return s;
}

struct piece {
    unsigned offset, len;
    bool more;
};

// Sends the pieces of the datagram in g_dgram as IPv4 fragments.
void send_ip4_pieces(unsigned short id, const piece* p, int n) {
    for (int k = 0; k < n; k++) {
        unsigned frag = (p[k].offset / 8) | (p[k].more ? 0x2000 : 0);
        unsigned len = ip4_frame(g_frame, 17, id, frag, g_dgram + p[k].offset, p[k].len);
        CHECK(send_frame(0x0800, g_frame, len) == (long)len);
    }
}

void send_ip6_pieces(unsigned id, const piece* p, int n, bool dst_opts = false) {
    for (int k = 0; k < n; k++) {
        int frag = (int)((p[k].offset & ~7u) | (p[k].more ? 1 : 0));
        unsigned len = ip6_frame(g_frame, 17, frag, id, g_dgram + p[k].offset, p[k].len, dst_opts);
        CHECK(send_frame(0x86dd, g_frame, len) == (long)len);
    }
}

// A datagram of n bytes in two fragments must arrive whole at s.
bool arrives_whole(int s, unsigned n) {
    static unsigned char got[65536];
    pollfd p = {s, POLLIN, 0};
    if (poll(&p, 1, 2000) != 1) return false;
    long r = recvfrom(s, got, sizeof(got), MSG_DONTWAIT, nullptr, nullptr);
    return r == (long)(n - 8) && !memcmp(got, g_dgram + 8, n - 8);
}

void settle() { usleep(200000); }

}  // namespace

UTEST_SETUP(hostile_lo) {
    g_ifindex = lo_up();
    add_lo_address(ME4, 0xffffff00);
}

// Datagrams that would reassemble beyond 65535 bytes, in several shapes and
// orders: each fails once and gives back all its memory, so a correct
// 65000-byte datagram in two fragments still arrives.
UTEST(hostile, oversized_ipv4_datagrams_give_their_fragment_memory_back) {
    REQUIRE(g_ifindex > 0);
    static const piece shapes[][3] = {
        {{0, 65000, true}, {65000, 1000, false}, {}},
        {{65000, 1000, false}, {0, 65000, true}, {}},
        {{0, 8000, true}, {8000, 58000, false}, {}},
        {{8000, 58000, false}, {0, 8000, true}, {}},
        {{0, 30000, true}, {30000, 30000, true}, {60000, 6000, false}},
        {{30000, 30000, true}, {60000, 6000, false}, {0, 30000, true}},
    };
    static const int pieces[] = {2, 2, 2, 2, 3, 3};
    int s = udp_socket(false, 4001);
    REQUIRE(s >= 0);
    long fails = snmp("Ip:", "ReasmFails"), reqds = snmp("Ip:", "ReasmReqds"), oks = snmp("Ip:", "ReasmOKs");
    int sent = 0;
    for (int round = 0; round < 3; round++)
        for (unsigned k = 0; k < sizeof(pieces) / sizeof(pieces[0]); k++) {
            udp_datagram(8, 4001, false, (unsigned char)k);  // only the header matters
            send_ip4_pieces((unsigned short)(0x6100 + round * 16 + k), shapes[k], pieces[k]);
            sent += pieces[k];
        }
    settle();
    printf("# oversized: ReasmFails %ld -> %ld, ReasmReqds %ld -> %ld (%d fragments)\n", fails, snmp("Ip:", "ReasmFails"),
           reqds, snmp("Ip:", "ReasmReqds"), sent);
    CHECK(snmp("Ip:", "ReasmFails") == fails + 18);
    CHECK(snmp("Ip:", "ReasmReqds") == reqds + sent);
    CHECK(frag_empty(false));
    udp_datagram(65000, 4001, false, 9);
    static const piece good[] = {{0, 32768, true}, {32768, 65000 - 32768, false}};
    send_ip4_pieces(0x6200, good, 2);
    CHECK(arrives_whole(s, 65000));
    CHECK(snmp("Ip:", "ReasmOKs") == oks + 1);
    CHECK(frag_empty(false));
    close(s);
}

// An overlap, a last fragment ending before data already queued, a
// duplicate, and a lone first fragment that times out: each queue's memory
// comes back when its buffers leave it.
UTEST(hostile, overlapping_and_abandoned_ipv4_queues_give_their_memory_back) {
    REQUIRE(g_ifindex > 0);
    set_sysctl("/proc/sys/net/ipv4/ipfrag_time", "1");
    int s = udp_socket(false, 4002);
    REQUIRE(s >= 0);
    long fails = snmp("Ip:", "ReasmFails"), overlaps = netstat("IpExt:", "ReasmOverlaps");
    long timeouts = snmp("Ip:", "ReasmTimeout"), oks = snmp("Ip:", "ReasmOKs");
    udp_datagram(2400, 4002, false, 1);
    static const piece overlap[] = {{0, 1600, true}, {800, 1600, false}};
    send_ip4_pieces(0x6300, overlap, 2);
    static const piece short_end[] = {{1600, 800, false}, {0, 800, true}, {800, 400, false}};
    send_ip4_pieces(0x6301, short_end, 3);
    settle();
    CHECK(netstat("IpExt:", "ReasmOverlaps") == overlaps + 1);
    CHECK(snmp("Ip:", "ReasmFails") == fails + 2);
    CHECK(frag_empty(false));
    // A duplicate is dropped alone: the datagram still completes.
    static const piece dup[] = {{0, 1600, true}, {0, 1600, true}, {1600, 800, false}};
    send_ip4_pieces(0x6302, dup, 3);
    CHECK(arrives_whole(s, 2400));
    CHECK(snmp("Ip:", "ReasmOKs") == oks + 1);
    static const piece lone[] = {{0, 1600, true}};
    send_ip4_pieces(0x6303, lone, 1);
    settle();
    long inuse = -1, memory = -1;
    CHECK(frag_line(false, &inuse, &memory) && inuse == 1 && memory > 1600);
    printf("# pending IPv4 queue: inuse %ld memory %ld\n", inuse, memory);
    usleep(2500000);
    CHECK(frag_empty(false));
    CHECK(snmp("Ip:", "ReasmTimeout") == timeouts + 1 && snmp("Ip:", "ReasmFails") == fails + 3);
    set_sysctl("/proc/sys/net/ipv4/ipfrag_time", "30");
    close(s);
}

// A pending IPv6 first fragment shows in sockstat6 with its memory, both
// back to 0 after the reassembly timer; an oversized and an overlapping
// set give their memory back too.
UTEST(hostile, sockstat6_counts_pending_ipv6_fragments) {
    REQUIRE(g_ifindex > 0);
    set_sysctl("/proc/sys/net/ipv6/ip6frag_time", "1");
    int s = udp_socket(true, 4003);
    REQUIRE(s >= 0);
    long fails = snmp6("Ip6ReasmFails"), timeouts = snmp6("Ip6ReasmTimeout");
    CHECK(frag_empty(true));
    udp_datagram(3000, 4003, true, 2);
    static const piece first[] = {{0, 1600, true}};
    send_ip6_pieces(0x71000001, first, 1);
    settle();
    long inuse = -1, memory = -1;
    CHECK(frag_line(true, &inuse, &memory) && inuse == 1 && memory > 1600);
    printf("# pending IPv6 queue: inuse %ld memory %ld\n", inuse, memory);
    usleep(2500000);
    CHECK(frag_empty(true));
    CHECK(snmp6("Ip6ReasmTimeout") == timeouts + 1 && snmp6("Ip6ReasmFails") == fails + 1);
    // 65535 bytes of fragments behind a destination-options header: too big.
    udp_datagram(8, 4003, true, 3);
    static const piece big[] = {{0, 32768, true}, {32768, 65535 - 32768, false}};
    send_ip6_pieces(0x71000002, big, 2, true);
    static const piece overlap[] = {{0, 1600, true}, {800, 1600, false}};
    send_ip6_pieces(0x71000003, overlap, 2);
    settle();
    CHECK(snmp6("Ip6ReasmFails") == fails + 3);
    CHECK(frag_empty(true));
    // And a correct one still arrives.
    udp_datagram(3000, 4003, true, 4);
    static const piece good[] = {{0, 1600, true}, {1600, 1400, false}};
    send_ip6_pieces(0x71000004, good, 2);
    CHECK(arrives_whole(s, 3000));
    CHECK(frag_empty(true));
    set_sysctl("/proc/sys/net/ipv6/ip6frag_time", "60");
    close(s);
}

namespace {

// ---- live connections ----

struct conn {
    bool v6;
    int client, server;
    unsigned short cport, sport;
    unsigned cseq, sseq;  // the next sequence number each side sends
};

struct any_addr {
    sockaddr_in6_u a6;
    sin4 a4;
    bool v6;
    const void* get() const { return v6 ? (const void*)&a6 : (const void*)&a4; }
    int len() const { return v6 ? (int)sizeof(a6) : (int)sizeof(a4); }
};

any_addr loop_addr(bool v6, unsigned short port) {
    any_addr a{};
    a.v6 = v6;
    a.a6 = sa6_loop(port);
    a.a4 = sin4{AF_INET, port, LOOP4, {}};
    return a;
}

int tcp_listener(bool v6, unsigned short port) {
    int l = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(l, 1, 2, &one, sizeof(one));  // SO_REUSEADDR
    any_addr a = loop_addr(v6, port);
    if (bind(l, a.get(), a.len()) || listen(l, 4)) return -1;
    return l;
}

bool listener_holds_none(int l) {
    pollfd p = {l, POLLIN, 0};
    return poll(&p, 1, 0) == 0;
}

bool listener_takes_one(bool v6, int l, unsigned short port) {
    any_addr a = loop_addr(v6, port);
    int c = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    bool ok = connect(c, a.get(), a.len()) == 0;
    int s = ok ? accept4(l, nullptr, nullptr, 0) : -1;
    ok = ok && s >= 0 && sendto(c, "k", 1, 0, nullptr, 0) == 1;
    char b = 0;
    ok = ok && recvfrom(s, &b, 1, 0, nullptr, nullptr) == 1 && b == 'k';
    close(c);
    if (s >= 0) close(s);
    return ok;
}

int tcp_pair(bool v6, unsigned short port, conn* c) {
    int l = tcp_listener(v6, port);
    if (l < 0) return -1;
    any_addr addr = loop_addr(v6, port);
    const void* a = addr.get();
    int alen = addr.len();
    c->v6 = v6;
    c->client = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    if (connect(c->client, a, alen)) return -1;
    c->server = accept4(l, nullptr, nullptr, 0);
    close(l);
    sockaddr_in6_u me{};
    int mlen = sizeof(me);
    getsockname(c->client, &me, &mlen);
    c->cport = me.port;  // the same place in both families
    c->sport = port;
    return c->server >= 0 ? 0 : -1;
}

// One byte each way while a capture of lo runs: the frames give both
// sides' next sequence numbers.
bool learn_sequences(int cap, conn* c) {
    char b = 'x';
    if (sendto(c->client, &b, 1, 0, nullptr, 0) != 1 || recvfrom(c->server, &b, 1, 0, nullptr, nullptr) != 1) return false;
    if (sendto(c->server, &b, 1, 0, nullptr, 0) != 1 || recvfrom(c->client, &b, 1, 0, nullptr, nullptr) != 1) return false;
    usleep(100000);
    bool seen_c = false, seen_s = false;
    static unsigned char f[2048];
    for (;;) {
        long n = recvfrom(cap, f, sizeof f, MSG_DONTWAIT, nullptr, nullptr);
        if (n < 0) break;
        unsigned ip = 14, tcp;
        unsigned total;
        if (!c->v6 && f[12] == 0x08 && f[13] == 0 && f[ip + 9] == 6) {
            tcp = ip + (f[ip] & 15) * 4;
            total = 14 + (unsigned)(f[ip + 2] << 8 | f[ip + 3]);
        } else if (c->v6 && f[12] == 0x86 && f[13] == 0xdd && f[ip + 6] == 6) {
            tcp = ip + 40;
            total = tcp + (unsigned)(f[ip + 4] << 8 | f[ip + 5]);
        } else {
            continue;
        }
        unsigned short sp = (unsigned short)(f[tcp] << 8 | f[tcp + 1]), dp = (unsigned short)(f[tcp + 2] << 8 | f[tcp + 3]);
        unsigned data = total - tcp - (f[tcp + 12] >> 4) * 4;
        unsigned next = get32(f + tcp + 4) + data + ((f[tcp + 13] & 3) ? 1 : 0);
        if (sp == c->cport && dp == c->sport) c->cseq = next, seen_c = true;
        if (sp == c->sport && dp == c->cport) c->sseq = next, seen_s = true;
    }
    return seen_c && seen_s;
}

struct rng {
    unsigned long long s;
    unsigned next() {
        s = s * 6364136223846793005ull + 1442695040888963407ull;
        return (unsigned)(s >> 33);
    }
    unsigned below(unsigned n) { return next() % n; }
};

// A TCP segment from the client of c (or from its server) with the given
// sequence, flags and data; bad_csum spoils the TCP checksum.
unsigned tcp_frame(unsigned char* f, const conn& c, bool from_client, unsigned seq, unsigned char flags,
                   const unsigned char* opts, unsigned olen, const unsigned char* data, unsigned dlen, bool bad_csum) {
    static unsigned char seg[2048];
    unsigned hl = 20 + ((olen + 3) & ~3u);
    memset(seg, 0, hl);
    put16(seg, from_client ? c.cport : c.sport);
    put16(seg + 2, from_client ? c.sport : c.cport);
    put32(seg + 4, seq);
    put32(seg + 8, from_client ? c.sseq : c.cseq);
    seg[12] = (unsigned char)((hl / 4) << 4);
    seg[13] = flags;
    put16(seg + 14, 65535);
    memcpy(seg + 20, opts, olen);
    memcpy(seg + hl, data, dlen);
    unsigned n = hl + dlen;
    unsigned s = sum16(seg, n) + 6 + n + (c.v6 ? 2 : 0x7f00 * 2 + 2);
    put16(seg + 16, (unsigned)fold(s) ^ (bad_csum ? 0x1234 : 0));
    return c.v6 ? ip6_frame(f, 6, -1, 0, seg, n) : ip4_frame(f, 6, 0x4444, 0x4000, seg, n, true);
}

struct tally {
    long hdr, ipcsum, trunc, tcpcsum, udpcsum, udp6csum, ip6hdr;
    long blind_syns;  // SYNs (no RST) at the established connections: input errors
};

const char* const kinds[] = {"ip-checksum", "ip-version", "ip-header-length", "ip-truncated", "tcp-checksum",
                             "beyond-window", "rst-outside", "rst-in-window", "syn-established", "flags-outside",
                             "options-outside", "udp-checksum", "syn-to-listener"};

// One seeded hostile frame at c (or at the listener on listen_port of its
// address); the counters it must move go to t.
void hostile_frame(rng& r, const conn& c, int udp_port, unsigned short listen_port, tally* t, unsigned* kind_count) {
    unsigned kind = r.below(sizeof(kinds) / sizeof(kinds[0]));
    if (c.v6 && (kind == 2 || kind == 3)) kind = 1;  // no IPv4 header fields
    kind_count[kind]++;
    static unsigned char data[64], opts[40];
    for (unsigned char& b : data) b = (unsigned char)r.next();
    unsigned dlen = 1 + r.below(60), olen = r.below(40);
    for (unsigned k = 0; k < olen; k++) opts[k] = (unsigned char)(r.below(4) ? r.next() : r.below(9));
    bool from_client = r.below(2);
    unsigned seq = from_client ? c.cseq : c.sseq;
    unsigned far = seq + 0x40000000u + r.below(0x10000000);
    unsigned n;
    switch (kind) {
    case 0:  // the IPv4 header checksum spoilt (IPv6 has none: a bad version)
    case 1:
        n = tcp_frame(g_frame, c, from_client, seq, 0x18, nullptr, 0, data, dlen, false);
        if (!c.v6 && kind == 0) {
            g_frame[14 + 10] ^= 0x55;
            t->hdr++, t->ipcsum++;
        } else {
            g_frame[14] = (unsigned char)((g_frame[14] & 0x0f) | (c.v6 ? 0x40 : 0x50));
            if (c.v6) t->ip6hdr++;
            else t->hdr++;
        }
        break;
    case 2:  // a header length below 5
        n = tcp_frame(g_frame, c, from_client, seq, 0x18, nullptr, 0, data, dlen, false);
        g_frame[14] = (unsigned char)(0x40 | r.below(5));
        t->hdr++;
        break;
    case 3:  // a total length beyond the frame (header checksum made right)
        n = tcp_frame(g_frame, c, from_client, seq, 0x18, nullptr, 0, data, dlen, false);
        put16(g_frame + 16, (g_frame[16] << 8 | g_frame[17]) + 1 + r.below(100));
        put16(g_frame + 24, 0);
        put16(g_frame + 24, fold(sum16(g_frame + 14, 20)));
        t->trunc++;
        break;
    case 4:  // in-window data with a bad TCP checksum
        n = tcp_frame(g_frame, c, from_client, seq, 0x18, nullptr, 0, data, dlen, true);
        t->tcpcsum++;
        break;
    case 5:  // data far beyond the window
        n = tcp_frame(g_frame, c, from_client, far, 0x18, nullptr, 0, data, dlen, false);
        break;
    case 6:  // a reset outside the window
        n = tcp_frame(g_frame, c, from_client, far, 0x04, nullptr, 0, nullptr, 0, false);
        break;
    case 7:  // a reset inside the window, but not at the next sequence: a challenge
        n = tcp_frame(g_frame, c, from_client, seq + 1 + r.below(1000), 0x04 | (r.below(2) ? 0x10 : 0), nullptr, 0,
                      nullptr, 0, false);
        break;
    case 8:  // a SYN on the established connection: a challenge
        n = tcp_frame(g_frame, c, from_client, seq + r.below(1000), 0x02, nullptr, 0, nullptr, 0, false);
        t->blind_syns++;
        break;
    case 9: {  // any flags, outside the window
        unsigned char flags = (unsigned char)r.next();
        n = tcp_frame(g_frame, c, from_client, far, flags, nullptr, 0, data, r.below(2) ? dlen : 0, false);
        if ((flags & 0x06) == 0x02) t->blind_syns++;
        break;
    }
    case 10:  // option kinds and lengths of any value, outside the window
        n = tcp_frame(g_frame, c, from_client, far, 0x10, opts, olen, data, dlen, false);
        break;
    case 12: {  // a SYN with options of any kind and length to a listener
        conn to = c;
        to.cport = (unsigned short)(20000 + r.below(20000));
        to.sport = listen_port;
        n = tcp_frame(g_frame, to, true, r.next(), 0x02, opts, olen, nullptr, 0, false);
        break;
    }
    default: {  // a UDP datagram with a bad checksum to a bound port
        static unsigned char u[80];
        unsigned len = 8 + dlen;
        put16(u, 7777);
        put16(u + 2, (unsigned)udp_port);
        put16(u + 4, len);
        memcpy(u + 8, data, dlen);
        put16(u + 6, 0);
        unsigned s = sum16(u, len) + 17 + len + (c.v6 ? 2 : 0x0a00 * 2 + 3);
        unsigned short good = fold(s);
        put16(u + 6, (unsigned)(good ^ 0x0101) ? (unsigned)(good ^ 0x0101) : 0x0101);
        n = c.v6 ? ip6_frame(g_frame, 17, -1, 0, u, len) : ip4_frame(g_frame, 17, 0x4545, 0x4000, u, len);
        if (c.v6) t->udp6csum++;
        else t->udpcsum++;
        break;
    }
    }
    send_frame(c.v6 ? 0x86dd : 0x0800, g_frame, n);
}

bool nothing_waiting(int fd) {
    char b;
    long r = recvfrom(fd, &b, 1, MSG_DONTWAIT, nullptr, nullptr);
    return r < 0 && errno == EAGAIN;
}

// n checksummed bytes from a to b, read back whole.
bool carries(int a, int b, unsigned n, unsigned char seed) {
    static unsigned char out[32768], in[32768];
    for (unsigned i = 0; i < n; i++) out[i] = (unsigned char)(i * 29 + seed + (i >> 10));
    unsigned want = sum16(out, n), got = 0;
    for (unsigned done = 0; done < n;) {
        long w = sendto(a, out + done, n - done, 0, nullptr, 0);
        if (w <= 0) return false;
        done += (unsigned)w;
    }
    unsigned have = 0;
    while (have < n) {
        pollfd p = {b, POLLIN, 0};
        if (poll(&p, 1, 3000) != 1) return false;
        long r = recvfrom(b, in + have, n - have, 0, nullptr, nullptr);
        if (r <= 0) return false;
        have += (unsigned)r;
    }
    got = sum16(in, n);
    return got == want && !memcmp(in, out, n);
}

bool pings() {
    int s = socket(AF_INET, SOCK_RAW, 1);
    if (s < 0) return false;
    unsigned char echo[64] = {8, 0, 0, 0, 0x48, 0x50, 0, 1};
    for (unsigned i = 8; i < sizeof echo; i++) echo[i] = (unsigned char)i;
    put16(echo + 2, fold(sum16(echo, sizeof echo)));
    sin4 to{AF_INET, 0, LOOP4, {}};
    bool ok = sendto(s, echo, sizeof echo, 0, &to, sizeof to) == (long)sizeof echo;
    bool answered = false;
    for (int k = 0; ok && k < 4 && !answered; k++) {
        pollfd p = {s, POLLIN, 0};
        unsigned char r[128];
        if (poll(&p, 1, 1000) == 1 && recvfrom(s, r, sizeof r, MSG_DONTWAIT, nullptr, nullptr) == 84 && r[20] == 0 &&
            r[24] == 0x48 && r[25] == 0x50)
            answered = true;
    }
    close(s);
    return answered;
}

// Connections on 127.0.0.1 and ::1 (listeners at port and port + 1) with
// their sequences learnt from the capture cap.
bool live_pairs(int cap, unsigned short port, conn* c4, conn* c6) {
    return tcp_pair(false, port, c4) == 0 && tcp_pair(true, (unsigned short)(port + 1), c6) == 0 &&
           learn_sequences(cap, c4) && learn_sequences(cap, c6);
}

unsigned long long hostile_seed() {
    static char text[32];
    const char* env = getenv("HOSTILE_SEED");
    if (env && *env) return strtoull(env, nullptr, 10);
    if (utest_read_file("/test/hostile_seed", text, sizeof(text) - 1) > 0) return strtoull(text, nullptr, 10);
    return (unsigned long long)utest_now_ms() ^ ((unsigned long long)getpid() << 20);
}

}  // namespace

// Seeded malformed frames at live connections on 127.0.0.1 and ::1: the
// connections take none of their data and are not reset (an in-window
// reset off the next sequence and a SYN only draw challenges), the error
// counters move by exactly what the frames earn, and afterwards both
// connections carry data intact both ways, fresh connections and a ping
// work, and fragment memory and slab objects are back.
UTEST(hostile, live_connections_survive_seeded_malformed_frames) {
    REQUIRE(g_ifindex > 0);
    unsigned long long seed = hostile_seed();
    printf("# hostile seed %llu\n", seed);
    rng r{seed};
    int cap = bound_socket(SOCK_RAW, ETH_P_ALL, g_ifindex);
    REQUIRE(cap >= 0);
    conn c4{}, c6{};
    REQUIRE(live_pairs(cap, 5101, &c4, &c6));
    int u4 = udp_socket(false, 5103), u6 = udp_socket(true, 5104);
    REQUIRE(u4 >= 0 && u6 >= 0);
    int l4 = tcp_listener(false, 5107), l6 = tcp_listener(true, 5108);
    REQUIRE(l4 >= 0 && l6 >= 0);
    long slab0 = slab_kb();
    long hdr = snmp("Ip:", "InHdrErrors"), ipcsum = netstat("IpExt:", "InCsumErrors");
    long trunc = netstat("IpExt:", "InTruncatedPkts"), tcpcsum = snmp("Tcp:", "InCsumErrors");
    long tcperrs = snmp("Tcp:", "InErrs"), udpcsum = snmp("Udp:", "InCsumErrors");
    long udp6csum = snmp6("Udp6InCsumErrors"), ip6hdr = snmp6("Ip6InHdrErrors");
    tally t{};
    unsigned count[sizeof(kinds) / sizeof(kinds[0])] = {};
    for (int k = 0; k < 300; k++) {
        bool v6 = r.below(2);
        hostile_frame(r, v6 ? c6 : c4, v6 ? 5104 : 5103, v6 ? 5108 : 5107, &t, count);
    }
    settle();
    for (unsigned k = 0; k < sizeof(kinds) / sizeof(kinds[0]); k++) printf("# %s: %u frames\n", kinds[k], count[k]);
    CHECK(snmp("Ip:", "InHdrErrors") == hdr + t.hdr);
    CHECK(netstat("IpExt:", "InCsumErrors") == ipcsum + t.ipcsum);
    CHECK(netstat("IpExt:", "InTruncatedPkts") == trunc + t.trunc);
    CHECK(snmp("Tcp:", "InCsumErrors") == tcpcsum + t.tcpcsum);
    CHECK(snmp("Tcp:", "InErrs") == tcperrs + t.tcpcsum + t.blind_syns);
    CHECK(snmp("Udp:", "InCsumErrors") == udpcsum + t.udpcsum);
    CHECK(snmp6("Udp6InCsumErrors") == udp6csum + t.udp6csum);
    CHECK(snmp6("Ip6InHdrErrors") == ip6hdr + t.ip6hdr);
    // Byte flips of a captured segment at any place (no counts expected).
    // IPv6 has no header checksum, so a flip of the next-header byte to 44
    // makes a fragment that waits for the rest: a short reassembly time lets
    // the check below see such a queue expire and give its memory back.
    set_sysctl("/proc/sys/net/ipv6/ip6frag_time", "1");
    for (int k = 0; k < 100; k++) {
        conn& c = r.below(2) ? c6 : c4;
        static unsigned char data[40];
        for (unsigned char& b : data) b = (unsigned char)r.next();
        // Far outside the window, so no flip can make data the connection takes.
        unsigned n = tcp_frame(g_frame, c, true, c.cseq + 0x50000000u, 0x18, nullptr, 0, data, sizeof data, false);
        unsigned seq_at = 14 + (c.v6 ? 40 : 20) + 4;
        unsigned at = 14 + r.below(n - 14);
        if (at >= seq_at && at < seq_at + 4) at = seq_at + 8;
        g_frame[at] ^= (unsigned char)(1 + r.below(255));
        send_frame(c.v6 ? 0x86dd : 0x0800, g_frame, n);
    }
    settle();
    CHECK(nothing_waiting(c4.client) && nothing_waiting(c4.server));
    CHECK(nothing_waiting(c6.client) && nothing_waiting(c6.server));
    CHECK(nothing_waiting(u4) && nothing_waiting(u6));
    CHECK(carries(c4.client, c4.server, 20000, 1) && carries(c4.server, c4.client, 20000, 2));
    CHECK(carries(c6.client, c6.server, 20000, 3) && carries(c6.server, c6.client, 20000, 4));
    conn n4{}, n6{};
    CHECK(tcp_pair(false, 5105, &n4) == 0 && carries(n4.client, n4.server, 5000, 5));
    CHECK(tcp_pair(true, 5106, &n6) == 0 && carries(n6.server, n6.client, 5000, 6));
    // The listeners hold no connection of the SYNs, and still take one.
    CHECK(listener_holds_none(l4) && listener_holds_none(l6));
    CHECK(listener_takes_one(false, l4, 5107) && listener_takes_one(true, l6, 5108));
    CHECK(pings());
    usleep(1500000);
    CHECK(frag_empty(false) && frag_empty(true));
    set_sysctl("/proc/sys/net/ipv6/ip6frag_time", "60");
    const int fds[] = {c4.client, c4.server, c6.client, c6.server, n4.client, n4.server, n6.client, n6.server, u4, u6,
                       l4, l6, cap};
    for (int fd : fds) close(fd);
    usleep(300000);
    // Within 256 kB of where it was: nothing kept for the frames.
    long slab1 = slab_kb();
    printf("# slab %ld kB -> %ld kB\n", slab0, slab1);
    CHECK(slab0 > 0 && slab1 > 0 && slab1 <= slab0 + 256);
}

namespace {

// ---- errors and control messages ----

// The kinds of the second mix: ICMP errors quoting the live connections,
// extension-header chains, neighbour discovery, MLD and IGMP.
const char* const control_kinds[] = {"icmp-unreachable", "icmp-frag-needed", "icmp-time-exceeded", "icmp-redirect",
                                     "icmp-parameter", "icmp6-unreachable", "icmp6-too-big", "icmp6-time-exceeded",
                                     "icmp6-parameter", "ipv6-header-chain", "ndisc", "mld", "igmp"};

// What the mix must move: messages per ICMP and ICMPv6 type, and the
// errors whose quoted sequence lies outside the connection's window.
struct control_tally {
    long icmp[256], icmp6[256];
    long icmp_msgs, icmp6_msgs, out_of_window;
    long misplaced_chains, long_misplaced_chains;  // hop-by-hop after the first header; of more than 12
};

// The quoted start of a segment the client (or server) of c sent: its IP
// header and the first 8 bytes of its TCP header, the sequence in or out
// of the sender's window.
unsigned quote_segment(unsigned char* q, const conn& c, bool from_client, bool in_window) {
    unsigned seq = (from_client ? c.cseq : c.sseq) + (in_window ? 0 : 0x40000000u);
    unsigned ip = c.v6 ? 40 : 20;
    memset(q, 0, ip + 8);
    if (c.v6) {
        q[0] = 0x60;
        put16(q + 4, 20);
        q[6] = 6;
        q[7] = 64;
        q[23] = q[39] = 1;
    } else {
        q[0] = 0x45;
        put16(q + 2, 40);
        q[8] = 64;
        q[9] = 6;
        put32(q + 12, LOOP4);
        put32(q + 16, LOOP4);
        put16(q + 10, fold(sum16(q, 20)));
    }
    put16(q + ip, from_client ? c.cport : c.sport);
    put16(q + ip + 2, from_client ? c.sport : c.cport);
    put32(q + ip + 4, seq);
    return ip + 8;
}

// An ICMPv6 message of ::1 to itself with the hop limit, checksummed.
unsigned icmp6_frame(unsigned char* f, const unsigned char* msg, unsigned len, unsigned char hops) {
    static unsigned char m[1500];
    memcpy(m, msg, len);
    put16(m + 2, 0);
    put16(m + 2, fold(sum16(m, len) + 2 + len + 58));
    unsigned n = ip6_frame(f, 58, -1, 0, m, len);
    f[14 + 7] = hops;
    return n;
}

// An ICMP or IGMP message of the peer to this host, checksummed (from
// 127/8 it would need a route).
unsigned icmp4_frame(unsigned char* f, unsigned char proto, const unsigned char* msg, unsigned len) {
    static unsigned char m[1500];
    memcpy(m, msg, len);
    put16(m + 2, 0);
    put16(m + 2, fold(sum16(m, len)));
    return ip4_frame(f, proto, 0x4646, 0x4000, m, len);
}

// One seeded frame of the second mix at c4 or c6; what it must count goes
// to t.
void control_frame(rng& r, const conn& c4, const conn& c6, control_tally* t, unsigned* kind_count) {
    unsigned kind = r.below(sizeof(control_kinds) / sizeof(control_kinds[0]));
    kind_count[kind]++;
    static unsigned char msg[1400];
    bool from_client = r.below(2), in_window = r.below(4) != 0;
    unsigned n, q;
    static const unsigned char v4_types[] = {3, 3, 11, 5, 12}, v6_types[] = {1, 2, 3, 4};
    if (kind <= 4) {  // ICMP errors about a segment of c4
        unsigned char type = v4_types[kind];
        msg[0] = type;
        msg[1] = (unsigned char)(kind == 0 ? r.below(16) : kind == 1 ? 4 : kind == 3 ? r.below(4) : r.below(2));
        if (kind == 0 && msg[1] == 4) msg[1] = 3;
        put32(msg + 4, r.next());
        if (kind == 1) {  // an MTU of nothing, below the minimum, or beyond the device's
            static const unsigned bad_mtus[] = {0, 1, 67, 68, 551, 65535};
            put32(msg + 4, bad_mtus[r.below(6)]);
        }
        if (kind == 4) msg[4] = (unsigned char)r.below(28);
        q = quote_segment(msg + 8, c4, from_client, in_window);
        n = icmp4_frame(g_frame, 1, msg, 8 + q);
        t->icmp[type]++, t->icmp_msgs++;
        // A reassembly time-out reaches nobody.
        if (!in_window && !(type == 11 && msg[1] == 1)) t->out_of_window++;
        send_frame(0x0800, g_frame, n);
        return;
    }
    if (kind <= 8) {  // ICMPv6 errors about a segment of c6
        unsigned char type = v6_types[kind - 5];
        msg[0] = type;
        msg[1] = (unsigned char)(type == 1 ? r.below(8) : type == 4 ? r.below(4) : type == 3 ? r.below(2) : 0);
        put32(msg + 4, type == 4 ? r.below(48) : r.next());
        if (type == 2) {
            static const unsigned bad_mtus[] = {0, 68, 1279, 1280, 70000, 0xffffffffu};
            put32(msg + 4, bad_mtus[r.below(6)]);
        }
        q = quote_segment(msg + 8, c6, from_client, in_window);
        n = icmp6_frame(g_frame, msg, 8 + q, 64);
        t->icmp6[type]++, t->icmp6_msgs++;
        if (!in_window) t->out_of_window++;
        send_frame(0x86dd, g_frame, n);
        return;
    }
    if (kind == 9) {  // a long chain of options and routing headers, hop-by-hop anywhere, then TCP far off
        static unsigned char chain[1400];
        unsigned headers = 1 + r.below(60), at = 0;
        static const unsigned char ext[] = {0, 60, 60, 43};
        unsigned char first = ext[r.below(4)], cur = first;
        unsigned misplaced_at = 0;  // the first hop-by-hop header after the first header
        for (unsigned k = 0; k < headers; k++) {
            unsigned char next = k + 1 < headers ? ext[r.below(4)] : 6;
            if (next == 0 && !misplaced_at) misplaced_at = k + 1;
            unsigned char* h = chain + at;
            memset(h, 0, 8);
            h[0] = next;
            if (cur == 43) {
                h[2] = (unsigned char)r.below(8);  // routing type, no segments left
            } else {
                h[2] = 1;  // PadN of 4
                h[3] = 4;
            }
            at += 8;
            cur = next;
        }
        unsigned seg = tcp_frame(g_frame, c6, from_client, (from_client ? c6.cseq : c6.sseq) + 0x50000000u, 0x18,
                                 nullptr, 0, msg, 0, false) - 54;
        memcpy(chain + at, g_frame + 54, seg);
        n = ip6_frame(g_frame, first, -1, 0, chain, at + seg);
        // Delivery walks at most 13 headers (12 behind a leading hop-by-hop
        // one). A misplaced hop-by-hop header within them draws a parameter
        // problem, which reaches the connection (out of its window) when its
        // quote walks in at most 12 headers, and is an ICMPv6 error else.
        if (misplaced_at && misplaced_at <= 12u) {
            t->misplaced_chains++;
            if (headers > 12) t->long_misplaced_chains++;
            else t->out_of_window++;
        }
        send_frame(0x86dd, g_frame, n);
        return;
    }
    if (kind == 10 || kind == 11) {  // neighbour discovery or MLD of any fields
        static const unsigned char nd[] = {133, 134, 135, 136, 137}, mld[] = {130, 131, 132, 143};
        unsigned char type = kind == 10 ? nd[r.below(5)] : mld[r.below(4)];
        unsigned len = 8 + r.below(48);
        for (unsigned k = 0; k < len; k++) msg[k] = (unsigned char)r.next();
        msg[0] = type;
        if (r.below(2)) msg[1] = 0;
        if (type == 135 && r.below(2)) {  // a solicitation for ::1 itself
            memset(msg + 4, 0, 20);
            msg[23] = 1;
            len = len < 24 ? 24 : len;
        }
        n = icmp6_frame(g_frame, msg, len, r.below(2) ? 255 : (unsigned char)r.next());
        t->icmp6[type]++, t->icmp6_msgs++;
        send_frame(0x86dd, g_frame, n);
        return;
    }
    // IGMP: queries and reports of every version with any fields
    static const unsigned char igmp[] = {0x11, 0x12, 0x16, 0x17, 0x22};
    unsigned len = 8 + r.below(40);
    for (unsigned k = 0; k < len; k++) msg[k] = (unsigned char)r.next();
    msg[0] = igmp[r.below(5)];
    n = icmp4_frame(g_frame, 2, msg, len);
    send_frame(0x0800, g_frame, n);
}

const char* const icmp_type_names[] = {"InType3", "InType5", "InType11", "InType12"};
const unsigned char icmp_types[] = {3, 5, 11, 12};
const char* const icmp6_type_names[] = {"DestUnreachs", "PktTooBigs", "TimeExcds", "ParmProblems",
                                        "GroupMembQueries", "GroupMembResponses", "GroupMembReductions",
                                        "RouterSolicits", "RouterAdvertisements", "NeighborSolicits",
                                        "NeighborAdvertisements", "Redirects", "MLDv2Reports"};
const unsigned char icmp6_types[] = {1, 2, 3, 4, 130, 131, 132, 133, 134, 135, 136, 137, 143};

// A counter of the IcmpMsg lines, which list only the types seen (0 then).
long icmp_msg(const char* name) {
    long v = snmp("IcmpMsg:", name);
    return v < 0 ? 0 : v;
}

long icmp6_type(const char* dir, const char* name) {
    char full[64];
    snprintf(full, sizeof full, "Icmp6%s%s", dir, name);
    return snmp6(full);
}

struct control_counts {
    long in4[4], out4[4], in6[13], out6[13];
    long msgs4, out_msgs4, errors4, msgs6, out_msgs6, errors6, out_of_window;
};

control_counts control_now() {
    control_counts c{};
    for (int k = 0; k < 4; k++) {
        c.in4[k] = icmp_msg(icmp_type_names[k]);
        char out[16];
        snprintf(out, sizeof out, "OutType%u", icmp_types[k]);
        c.out4[k] = icmp_msg(out);
    }
    for (int k = 0; k < 13; k++) {
        c.in6[k] = icmp6_type("In", icmp6_type_names[k]);
        c.out6[k] = icmp6_type("Out", icmp6_type_names[k]);
    }
    c.msgs4 = snmp("Icmp:", "InMsgs"), c.out_msgs4 = snmp("Icmp:", "OutMsgs"), c.errors4 = snmp("Icmp:", "InErrors");
    c.msgs6 = snmp6("Icmp6InMsgs"), c.out_msgs6 = snmp6("Icmp6OutMsgs"), c.errors6 = snmp6("Icmp6InErrors");
    c.out_of_window = netstat("TcpExt:", "OutOfWindowIcmps");
    return c;
}

}  // namespace

// Seeded ICMP and ICMPv6 errors that quote the live connections on
// 127.0.0.1 and ::1 (unreachables, fragmentation needed and packet too big
// with bad MTUs, time exceeded, redirects, parameter problems), long
// extension-header chains, neighbour discovery, MLD and IGMP of any
// fields. Every message is counted by its type (what this host answers
// comes back through lo and counts as well), the quotes outside the
// window are counted and dropped, and the connections carry data intact
// both ways afterwards.
UTEST(hostile, live_connections_survive_seeded_errors_and_control_messages) {
    REQUIRE(g_ifindex > 0);
    unsigned long long seed = hostile_seed() ^ 0x5eed;
    printf("# hostile control seed %llu\n", seed);
    rng r{seed};
    int cap = bound_socket(SOCK_RAW, ETH_P_ALL, g_ifindex);
    REQUIRE(cap >= 0);
    conn c4{}, c6{};
    REQUIRE(live_pairs(cap, 5111, &c4, &c6));
    close(cap);
    control_counts before = control_now();
    control_tally t{};
    unsigned count[sizeof(control_kinds) / sizeof(control_kinds[0])] = {};
    for (int k = 0; k < 300; k++) control_frame(r, c4, c6, &t, count);
    settle();
    control_counts after = control_now();
    for (unsigned k = 0; k < sizeof(control_kinds) / sizeof(control_kinds[0]); k++)
        printf("# %s: %u frames\n", control_kinds[k], count[k]);
    for (int k = 0; k < 4; k++) {
        long want = t.icmp[icmp_types[k]] + after.out4[k] - before.out4[k];
        if (after.in4[k] - before.in4[k] != want)
            printf("# ICMP type %u: %ld in, %ld wanted\n", icmp_types[k], after.in4[k] - before.in4[k], want);
        CHECK(after.in4[k] - before.in4[k] == want);
    }
    for (int k = 0; k < 13; k++) {
        long want = t.icmp6[icmp6_types[k]] + after.out6[k] - before.out6[k];
        if (after.in6[k] - before.in6[k] != want)
            printf("# ICMPv6 type %u: %ld in, %ld wanted\n", icmp6_types[k], after.in6[k] - before.in6[k], want);
        CHECK(after.in6[k] - before.in6[k] == want);
    }
    CHECK(after.msgs4 - before.msgs4 == t.icmp_msgs + after.out_msgs4 - before.out_msgs4);
    CHECK(after.errors4 == before.errors4);
    CHECK(after.msgs6 - before.msgs6 == t.icmp6_msgs + after.out_msgs6 - before.out_msgs6);
    printf("# own parameter problems %ld for %ld misplaced chains; ICMPv6 errors %ld for %ld long ones\n",
           after.out6[3] - before.out6[3], t.misplaced_chains, after.errors6 - before.errors6, t.long_misplaced_chains);
    CHECK(after.out6[3] - before.out6[3] == t.misplaced_chains);
    CHECK(after.errors6 - before.errors6 == t.long_misplaced_chains);
    CHECK(after.out_of_window - before.out_of_window == t.out_of_window);
    CHECK(nothing_waiting(c4.client) && nothing_waiting(c4.server));
    CHECK(nothing_waiting(c6.client) && nothing_waiting(c6.server));
    CHECK(carries(c4.client, c4.server, 20000, 7) && carries(c4.server, c4.client, 20000, 8));
    CHECK(carries(c6.client, c6.server, 20000, 9) && carries(c6.server, c6.client, 20000, 10));
    CHECK(pings());
    const int fds[] = {c4.client, c4.server, c6.client, c6.server};
    for (int fd : fds) close(fd);
}
