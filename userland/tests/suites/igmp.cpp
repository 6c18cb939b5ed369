// IPv4 multicast memberships and IGMP on lo, each case in a network
// namespace of its own: joins and leaves as the reports of versions 3, 2
// and 1 (captured for tshark), source filters, queries and the version they
// force, /proc/net/igmp and mcfilter, the datagrams memberships let in, and
// the options' refusals.
#include "tcp_helpers.h"

extern "C" int unshare(unsigned long flags);

namespace {

constexpr int IP_MULTICAST_IF = 32, IP_ADD_MEMBERSHIP = 35, IP_DROP_MEMBERSHIP = 36, IP_UNBLOCK_SOURCE = 37,
              IP_BLOCK_SOURCE = 38, IP_ADD_SOURCE_MEMBERSHIP = 39, IP_MSFILTER = 41, IP_MULTICAST_ALL = 49,
              MCAST_JOIN_GROUP = 42, MCAST_MSFILTER = 48;

unsigned ip(unsigned a, unsigned b, unsigned c, unsigned d) { return a << 24 | b << 16 | c << 8 | d; }

struct mreqn_u {
    unsigned group, address;
    int ifindex;
};
struct mreq_source_u {
    unsigned group, interface, source;
};

int join(int fd, unsigned group, int ifindex = 1, int opt = IP_ADD_MEMBERSHIP) {
    mreqn_u m = {group, 0, ifindex};
    return setsockopt(fd, 0, opt, &m, sizeof(m));
}
// The source options name lo by its address.
int source_opt(int fd, int opt, unsigned group, unsigned source) {
    mreq_source_u m = {group, LOOPBACK, source};
    return setsockopt(fd, 0, opt, &m, sizeof(m));
}

// A namespace of its own with lo up; reports repeat every 10 ms.
void fresh_namespace() {
    if (unshare(0x40000000)) utest_skip("no network namespaces");
    lo_up();
    utest_write_once("/proc/sys/net/ipv4/conf/lo/igmpv3_unsolicited_report_interval", "10");
    utest_write_once("/proc/sys/net/ipv4/conf/lo/igmpv2_unsolicited_report_interval", "10");
}

void force_version(const char* v) { utest_write_once("/proc/sys/net/ipv4/conf/lo/force_igmp_version", v); }

char proc_buf[4096];
const char* proc(const char* name) {
    long n = utest_read_file(name, proc_buf, sizeof(proc_buf) - 1);
    proc_buf[n > 0 ? n : 0] = 0;
    return proc_buf;
}

// The users figure of a group's /proc/net/igmp line, or -1.
int igmp_users(unsigned group) {
    char want[16];
    snprintf(want, sizeof(want), "%08X ", group);
    const char* p = strstr(proc("/proc/net/igmp"), want);
    return p ? atoi(p + 9) : -1;
}

// IGMP messages lo carried out: type, the version 3 records (type, group,
// sources) or the version 1/2 group.
struct igmp_msg {
    unsigned char type;
    unsigned dst, group;
    int nrec;
    unsigned char rtype[8];
    unsigned rgroup[8], rsrc[8];
    int rnsrc[8];
};

struct igmp_tap {
    lo_capture lc;  // its socket only: the frames go to buf
    capture_buffer<64 * 1024, 512> buf;
    igmp_msg msgs[256];
    int n = 0;
    bool open() { return lc.open_lo(); }
    // Reads what lo sent since the last call into msgs (and the capture).
    void drain() {
        static unsigned char fr[4096];
        for (;;) {
            link_sockaddr from{};
            int alen = sizeof(from);
            long got = recvfrom(lc.fd, fr, sizeof(fr), MSG_DONTWAIT_U, &from, &alen);
            if (got < 0) return;
            if (from.pkttype != 4) continue;
            buf.add(fr, (unsigned)got, 0);
            if (got < 14 + 24 + 8 || fr[12] != 0x08 || fr[13] != 0 || fr[14 + 9] != 2 || n == 256) continue;
            const unsigned char* iph = fr + 14;
            const unsigned char* m = iph + (iph[0] & 15) * 4;
            igmp_msg& g = msgs[n++];
            memset(&g, 0, sizeof(g));
            g.type = m[0];
            memcpy(&g.dst, iph + 16, 4);
            memcpy(&g.group, m + 4, 4);
            if (g.type != 0x22) continue;
            int nrec = m[6] << 8 | m[7];
            const unsigned char* r = m + 8;
            for (int i = 0; i < nrec && i < 8; i++) {
                g.rtype[i] = r[0];
                g.rnsrc[i] = r[2] << 8 | r[3];
                memcpy(&g.rgroup[i], r + 4, 4);
                if (g.rnsrc[i]) memcpy(&g.rsrc[i], r + 8, 4);
                r += 8 + 4 * g.rnsrc[i] + 4 * r[1];
                g.nrec = i + 1;
            }
        }
    }
    // Messages of a type (and record type, for version 3) about a group.
    int count(unsigned char type, unsigned group, unsigned char rtype = 0, unsigned source = 0) {
        drain();
        int c = 0;
        for (int i = 0; i < n; i++) {
            const igmp_msg& g = msgs[i];
            if (g.type != type) continue;
            if (type != 0x22) {
                c += g.group == group;
                continue;
            }
            for (int k = 0; k < g.nrec; k++)
                c += g.rgroup[k] == group && g.rtype[k] == rtype && (!source || (g.rnsrc[k] && g.rsrc[k] == source));
        }
        return c;
    }
    void forget() {
        drain();
        n = 0;
    }
};

// A raw IGMP socket sending queries on lo.
long send_query(const unsigned char* m, unsigned len) {
    int fd = socket(AF_INET, 3, 2);
    mreqn_u mi = {0, 0, 1};
    setsockopt(fd, 0, IP_MULTICAST_IF, &mi, sizeof(mi));
    unsigned char q[64];
    memcpy(q, m, len);
    q[2] = q[3] = 0;
    unsigned sum = 0;
    for (unsigned i = 0; i < len; i += 2) sum += (unsigned)q[i] << 8 | (i + 1 < len ? q[i + 1] : 0);
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    q[2] = (unsigned char)(~sum >> 8);
    q[3] = (unsigned char)~sum;
    sockaddr_in_u to = in_addr(ip(224, 0, 0, 1), 0);
    long r = sendto(fd, q, len, 0, &to, sizeof(to));
    close(fd);
    return r;
}

} // namespace

// Joins and leaves under versions 3, 2 and 1: the reports of each, the
// users in /proc/net/igmp; the capture goes to tshark.
UTEST(igmp, joins_and_leaves_report_in_every_version) {
    fresh_namespace();
    static igmp_tap tap;
    REQUIRE(tap.open());
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    REQUIRE(fd >= 0);
    const char* t = proc("/proc/net/igmp");
    CHECK(strstr(t, "Idx\tDevice    : Count Querier\tGroup    Users Timer\tReporter\n") == t);
    CHECK(strstr(t, "1\tlo        :     1      V3\n"));
    CHECK(igmp_users(ip(224, 0, 0, 1)) == 1);
    // Version 3: a change to exclude mode, robustness (2) times; the leave a change to include.
    unsigned g3 = ip(239, 1, 2, 3), g2 = ip(239, 1, 2, 4), g1 = ip(239, 1, 2, 5);
    CHECK(join(fd, g3) == 0);
    CHECK(igmp_users(g3) == 1);
    CHECK(strstr(proc("/proc/net/igmp"), "1\tlo        :     2      V3\n"));
    usleep(100000);
    CHECK(tap.count(0x22, g3, 4) == 2);
    CHECK(join(fd, g3, 1, IP_DROP_MEMBERSHIP) == 0);
    CHECK(igmp_users(g3) == -1);
    usleep(100000);
    CHECK(tap.count(0x22, g3, 3) == 2);
    // Version 2: reports to the group, a leave to 224.0.0.2.
    force_version("2");
    CHECK(strstr(proc("/proc/net/igmp"), "      V2\n"));
    CHECK(join(fd, g2) == 0);
    usleep(100000);
    CHECK(tap.count(0x16, g2) == 2);
    CHECK(join(fd, g2, 1, IP_DROP_MEMBERSHIP) == 0);
    usleep(20000);
    CHECK(tap.count(0x17, g2) == 1);
    // Version 1: reports, and no leave.
    force_version("1");
    CHECK(join(fd, g1) == 0);
    usleep(100000);
    CHECK(tap.count(0x12, g1) == 2);
    CHECK(join(fd, g1, 1, IP_DROP_MEMBERSHIP) == 0);
    usleep(20000);
    CHECK(tap.count(0x17, g1) == 0);
    // Version 3 again: a source joined in include mode is allowed in.
    force_version("0");
    unsigned s = ip(10, 9, 8, 7), g4 = ip(239, 1, 2, 6);
    CHECK(source_opt(fd, IP_ADD_SOURCE_MEMBERSHIP, g4, s) == 0);
    usleep(100000);
    CHECK(tap.count(0x22, g4, 5, s) == 2);
    CHECK(strstr(proc("/proc/net/mcfilter"), "  1     lo 0xef010206 0x0a090807      1      0\n"));
    close(fd);  // the socket's memberships go with it
    usleep(100000);
    CHECK(tap.count(0x22, g4, 6, s) == 2);
    CHECK(igmp_users(g4) == -1);
    // 224.0.0.1 is never reported.
    tap.drain();
    for (int i = 0; i < tap.n; i++) CHECK(tap.msgs[i].group != ip(224, 0, 0, 1));
    tap.buf.print("igmp-lo");
    close(tap.lc.fd);
}

// Two exclude-mode members: a source one of them blocks stays reported;
// blocked by both it leaves the reported set in a block record. When the
// exclude member leaves while another includes S, the group turns to
// include mode with a change-to-include record naming S.
UTEST(igmp, source_filters_sum_the_memberships) {
    fresh_namespace();
    static igmp_tap tap;
    REQUIRE(tap.open());
    unsigned g = ip(239, 3, 3, 3), s = ip(10, 0, 0, 9);
    int a = socket(AF_INET, SOCK_DGRAM, 0), b = socket(AF_INET, SOCK_DGRAM, 0), c = socket(AF_INET, SOCK_DGRAM, 0);
    CHECK(join(a, g) == 0);
    CHECK(join(b, g) == 0);
    usleep(100000);
    tap.forget();
    CHECK(source_opt(a, IP_BLOCK_SOURCE, g, s) == 0);
    usleep(100000);
    CHECK(tap.count(0x22, g, 6, s) == 0);
    CHECK(strstr(proc("/proc/net/mcfilter"), "0xef030303 0x0a000009      0      1\n"));
    CHECK(source_opt(b, IP_BLOCK_SOURCE, g, s) == 0);
    usleep(100000);
    CHECK(tap.count(0x22, g, 6, s) == 2);
    CHECK(source_opt(a, IP_BLOCK_SOURCE, g, s) == -1 && errno == EADDRNOTAVAIL);
    CHECK(source_opt(a, IP_ADD_SOURCE_MEMBERSHIP, g, s) == -1 && errno == EINVAL);  // a is in exclude mode
    // The filter reads back as set.
    unsigned char f[16 + 8] = {};
    unsigned lo = LOOPBACK;
    memcpy(f, &g, 4);
    memcpy(f + 4, &lo, 4);
    unsigned two = 2;
    memcpy(f + 12, &two, 4);
    int len = sizeof(f);
    CHECK(getsockopt(a, 0, IP_MSFILTER, f, &len) == 0);
    unsigned mode, num, first;
    memcpy(&mode, f + 8, 4);
    memcpy(&num, f + 12, 4);
    memcpy(&first, f + 16, 4);
    CHECK(len == 20 && mode == 0 && num == 1 && first == s);
    close(a);
    close(b);
    usleep(100000);
    tap.forget();
    CHECK(source_opt(c, IP_ADD_SOURCE_MEMBERSHIP, g, s) == 0);
    int d = socket(AF_INET, SOCK_DGRAM, 0);
    CHECK(join(d, g) == 0);
    usleep(100000);
    tap.forget();
    CHECK(join(d, g, 1, IP_DROP_MEMBERSHIP) == 0);
    usleep(100000);
    CHECK(tap.count(0x22, g, 3, s) == 2);
    // A whole filter: include two sources, then read back.
    unsigned char w[16 + 8];
    unsigned s2 = ip(10, 0, 0, 10), inc = 1;
    memcpy(w, &g, 4);
    memcpy(w + 4, &lo, 4);
    memcpy(w + 8, &inc, 4);
    memcpy(w + 12, &two, 4);
    memcpy(w + 16, &s, 4);
    memcpy(w + 20, &s2, 4);
    CHECK(setsockopt(c, 0, IP_MSFILTER, w, sizeof(w)) == 0);
    CHECK(strstr(proc("/proc/net/mcfilter"), "0xef030303 0x0a00000a      1      0\n"));
    close(c);
    close(d);
    close(tap.lc.fd);
}

// Queries: a version 1 query turns the querier column to V1 and later
// joins report in version 1; a version 2 group query draws a report; a
// version 3 general query a current-state record, one with a source none.
UTEST(igmp, queries_draw_reports_and_set_the_version) {
    fresh_namespace();
    static igmp_tap tap;
    REQUIRE(tap.open());
    unsigned g = ip(239, 4, 4, 4);
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    CHECK(join(fd, g) == 0);
    usleep(100000);
    tap.forget();
    // Version 3 general query (12 bytes), maximum response 0.1 s.
    const unsigned char v3gq[12] = {0x11, 1, 0, 0, 0, 0, 0, 0, 2, 125, 0, 0};
    CHECK(send_query(v3gq, sizeof(v3gq)) == 12);
    usleep(200000);
    CHECK(tap.count(0x22, g, 2) == 1);
    // With a source it is dropped.
    const unsigned char v3bad[16] = {0x11, 1, 0, 0, 0, 0, 0, 0, 2, 125, 0, 1, 10, 0, 0, 1};
    CHECK(send_query(v3bad, sizeof(v3bad)) == 16);
    usleep(200000);
    CHECK(tap.count(0x22, g, 2) == 1);
    // Version 2 query for the group: the device falls back to version 2.
    unsigned char v2q[8] = {0x11, 1, 0, 0};
    memcpy(v2q + 4, &g, 4);
    CHECK(send_query(v2q, sizeof(v2q)) == 8);
    usleep(200000);
    CHECK(tap.count(0x16, g) == 1);
    CHECK(strstr(proc("/proc/net/igmp"), "      V2\n"));
    // Version 1 query (code 0): V1 from now on.
    const unsigned char v1q[8] = {0x11, 0, 0, 0, 0, 0, 0, 0};
    CHECK(send_query(v1q, sizeof(v1q)) == 8);
    usleep(20000);
    CHECK(strstr(proc("/proc/net/igmp"), "      V1\n"));
    unsigned g1 = ip(239, 4, 4, 5);
    CHECK(join(fd, g1) == 0);
    usleep(100000);
    CHECK(tap.count(0x12, g1) == 2);
    close(fd);
    close(tap.lc.fd);
}

// Datagrams to a group: members get them unless their filter refuses the
// source; a socket that joined nothing gets them only with multicast-all.
UTEST(igmp, memberships_decide_which_sockets_receive) {
    fresh_namespace();
    unsigned g = ip(239, 9, 9, 9);
    int rx = socket(AF_INET, SOCK_DGRAM, 0), blk = socket(AF_INET, SOCK_DGRAM, 0),
        inc = socket(AF_INET, SOCK_DGRAM, 0), none = socket(AF_INET, SOCK_DGRAM, 0);
    const unsigned short port = 45678;
    int fds[] = {rx, blk, inc, none};
    for (int fd : fds) {
        set_int(fd, SOL_SOCKET, SO_REUSEADDR, 1);
        sockaddr_in_u a = in_addr(0, port);
        REQUIRE(bind(fd, &a, sizeof(a)) == 0);
    }
    CHECK(join(rx, g) == 0);
    CHECK(join(blk, g) == 0);
    CHECK(source_opt(inc, IP_ADD_SOURCE_MEMBERSHIP, g, ip(10, 1, 1, 1)) == 0);
    CHECK(set_int(none, 0, IP_MULTICAST_ALL, 0) == 0);
    int tx = socket(AF_INET, SOCK_DGRAM, 0);
    mreqn_u mi = {0, 0, 1};
    CHECK(setsockopt(tx, 0, IP_MULTICAST_IF, &mi, sizeof(mi)) == 0);
    sockaddr_in_u to = in_addr(g, port);
    auto got = [](int fd) {
        char b[16];
        return recvfrom(fd, b, sizeof(b), MSG_DONTWAIT_U, nullptr, nullptr);
    };
    // The sender's source, as the members see it; then blk blocks it.
    CHECK(sendto(tx, "first", 5, 0, &to, sizeof(to)) == 5);
    usleep(20000);
    char b[16];
    sockaddr_in_u from{};
    int flen = sizeof(from);
    CHECK(recvfrom(rx, b, sizeof(b), MSG_DONTWAIT_U, &from, &flen) == 5);
    CHECK(got(blk) == 5);
    CHECK(source_opt(blk, IP_BLOCK_SOURCE, g, from.addr) == 0);
    CHECK(sendto(tx, "hello", 5, 0, &to, sizeof(to)) == 5);
    usleep(20000);
    CHECK(got(rx) == 5);
    CHECK(got(blk) == -1 && errno == EAGAIN);
    CHECK(got(inc) == -1 && errno == EAGAIN);
    CHECK(got(none) == -1 && errno == EAGAIN);
    // Unblocked, the source comes in; with multicast-all a non-member hears the group too.
    CHECK(source_opt(blk, IP_UNBLOCK_SOURCE, g, from.addr) == 0);
    CHECK(set_int(none, 0, IP_MULTICAST_ALL, 1) == 0);
    CHECK(sendto(tx, "again", 5, 0, &to, sizeof(to)) == 5);
    usleep(20000);
    CHECK(got(rx) == 5);
    CHECK(got(blk) == 5);
    CHECK(got(none) == 5);
    CHECK(got(inc) == -1 && errno == EAGAIN);
    for (int fd : fds) close(fd);
    close(tx);
}

// The options' refusals, and the membership limit.
UTEST(igmp, membership_options_refuse_what_they_must) {
    fresh_namespace();
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    unsigned g = ip(239, 5, 5, 5);
    struct {
        unsigned group;
        int ifindex, opt, err;
    } cases[] = {
        {ip(10, 0, 0, 1), 1, IP_ADD_MEMBERSHIP, EINVAL},        // not a group
        {g, 99, IP_ADD_MEMBERSHIP, ENODEV},                       // no such device
        {g, 1, IP_DROP_MEMBERSHIP, EADDRNOTAVAIL},                // not a member
    };
    for (auto& k : cases) CHECK(join(fd, k.group, k.ifindex, k.opt) == -1 && errno == k.err);
    CHECK(join(fd, g) == 0);
    CHECK(join(fd, g) == -1 && errno == EADDRINUSE);
    mreqn_u shortreq = {g, 0, 1};
    CHECK(setsockopt(fd, 0, IP_ADD_MEMBERSHIP, &shortreq, 4) == -1 && errno == EINVAL);
    int tcp = socket(AF_INET, SOCK_STREAM, 0);
    CHECK(join(tcp, g) == -1 && errno == EPROTO);
    close(tcp);
    // Twenty memberships per socket by default: the 21st fails.
    for (unsigned i = 1; i < 20; i++) CHECK(join(fd, g + i) == 0);
    CHECK(join(fd, g + 20) == -1 && errno == ENOBUFS);
    // The group form of the join (MCAST_JOIN_GROUP) names the group in a sockaddr.
    int fd2 = socket(AF_INET, SOCK_DGRAM, 0);
    unsigned char greq[132] = {};
    int one = 1;
    unsigned short fam = AF_INET;
    unsigned g6 = ip(239, 6, 6, 6);
    memcpy(greq, &one, 4);
    memcpy(greq + 4, &fam, 2);
    memcpy(greq + 8, &g6, 4);
    CHECK(setsockopt(fd2, 0, MCAST_JOIN_GROUP, greq, sizeof(greq)) == 0);
    CHECK(igmp_users(g6) == 1);
    // MCAST_MSFILTER reads the group's mode and source count back.
    unsigned char gsf[140] = {};
    memcpy(gsf, &one, 4);
    memcpy(gsf + 4, &fam, 2);
    memcpy(gsf + 8, &g6, 4);
    int len = sizeof(gsf);
    CHECK(getsockopt(fd2, 0, MCAST_MSFILTER, gsf, &len) == 0);
    unsigned mode = 9, num = 9;
    memcpy(&mode, gsf + 132, 4);
    memcpy(&num, gsf + 136, 4);
    CHECK(len == 140 && mode == 0 && num == 0);
    close(fd2);
    CHECK(igmp_users(g6) == -1);
    close(fd);
}

// The namespace's settings: the membership limit, silence for link-local
// groups, and the robustness a version 2 join repeats its report with.
UTEST(igmp, settings_limit_and_silence) {
    fresh_namespace();
    static igmp_tap tap;
    REQUIRE(tap.open());
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    unsigned g = ip(239, 8, 8, 8);
    REQUIRE(utest_write_once("/proc/sys/net/ipv4/igmp_max_memberships", "2") > 0);
    CHECK(join(fd, g) == 0);
    CHECK(join(fd, g + 1) == 0);
    CHECK(join(fd, g + 2) == -1 && errno == ENOBUFS);
    REQUIRE(utest_write_once("/proc/sys/net/ipv4/igmp_max_memberships", "20") > 0);
    close(fd);
    fd = socket(AF_INET, SOCK_DGRAM, 0);
    usleep(100000);
    tap.forget();
    REQUIRE(utest_write_once("/proc/sys/net/ipv4/igmp_link_local_mcast_reports", "0") > 0);
    unsigned quiet = ip(224, 0, 0, 251), loud = ip(224, 0, 0, 252);
    CHECK(join(fd, quiet) == 0);
    usleep(100000);
    CHECK(igmp_users(quiet) == 1);
    CHECK(tap.count(0x22, quiet, 4) == 0);
    REQUIRE(utest_write_once("/proc/sys/net/ipv4/igmp_link_local_mcast_reports", "1") > 0);
    CHECK(join(fd, loud) == 0);
    usleep(100000);
    CHECK(tap.count(0x22, loud, 4) == 2);
    REQUIRE(utest_write_once("/proc/sys/net/ipv4/igmp_qrv", "3") > 0);
    force_version("2");
    CHECK(join(fd, ip(239, 8, 9, 9)) == 0);
    usleep(100000);
    CHECK(tap.count(0x16, ip(239, 8, 9, 9)) == 3);
    char v[16] = {};
    utest_read_file("/proc/sys/net/ipv4/igmp_max_msf", v, sizeof(v) - 1);
    CHECK(atoi(v) == 10);
    close(fd);
    close(tap.lc.fd);
}
