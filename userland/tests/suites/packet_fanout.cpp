// Packet-socket fanout groups on lo: hash mode keeps both directions of a
// TCP connection on one member, groups hold 256 members by default, bad
// modes and flags are refused, unique ids are distinct.
#include "tcp_helpers.h"

namespace {

constexpr int SOL_PACKET = 263, PACKET_FANOUT = 18, ETH_P_IP = 0x0800;

int lo_index() {
    static char idx[16];
    if (utest_read_file("/sys/class/net/lo/ifindex", idx, sizeof(idx) - 1) <= 0) return -1;
    return atoi(idx);
}

// A raw packet socket for IPv4 frames on lo.
int ip_tap(int ifindex) {
    int fd = socket(17, 3, ETH_P_IP);
    link_sockaddr a{};
    a.family = 17;
    a.protocol = ETH_P_IP;
    a.ifindex = ifindex;
    if (fd < 0 || bind(fd, &a, sizeof(a))) return -1;
    return fd;
}

int join(int fd, unsigned id, unsigned mode, unsigned flags) {
    unsigned v = id | mode << 16 | flags << 24;
    return setsockopt(fd, SOL_PACKET, PACKET_FANOUT, &v, sizeof(v));
}

// Frames of a TCP connection between two ports taken from a socket: bit 0
// a frame from a to b, bit 1 one from b to a.
int directions_seen(int fd, unsigned short a, unsigned short b) {
    static unsigned char fr[2048];
    int seen = 0;
    for (;;) {
        long n = recvfrom(fd, fr, sizeof(fr), MSG_DONTWAIT_U, nullptr, nullptr);
        if (n < 0) return seen;
        if (n < 54 || fr[23] != 6) continue;
        const unsigned char* th = fr + 14 + (fr[14] & 15) * 4;
        unsigned short sp = (unsigned short)(th[0] << 8 | th[1]), dp = (unsigned short)(th[2] << 8 | th[3]);
        if (sp == a && dp == b) seen |= 1;
        if (sp == b && dp == a) seen |= 2;
    }
}

} // namespace

UTEST_SETUP(lo) { lo_up(); }

UTEST(packet_fanout, hash_keeps_a_connection_on_one_member) {
    int ifindex = lo_index();
    REQUIRE(ifindex > 0);
    int taps[4];
    for (int& t : taps) {
        t = ip_tap(ifindex);
        REQUIRE(t >= 0);
        CHECK(join(t, 4242, 0, 0) == 0);
    }
    unsigned v = 0;
    int len = sizeof(v);
    CHECK(getsockopt(taps[0], SOL_PACKET, PACKET_FANOUT, &v, &len) == 0 && v == 4242);
    // Several connections, each carried whole by one member.
    for (int round = 0; round < 6; round++) {
        int lfd = listener(0);
        REQUIRE(lfd >= 0);
        int c, s;
        REQUIRE(pair(lfd, &c, &s));
        char buf[256] = {0};
        CHECK(write(c, buf, sizeof(buf)) == (long)sizeof(buf));
        CHECK(read_all(s, buf, sizeof(buf)) == (long)sizeof(buf));
        CHECK(write(s, buf, 10) == 10);
        CHECK(read_all(c, buf, 10) == 10);
        usleep(10000);
        int members = 0, both = 0;
        for (int t : taps) {
            int d = directions_seen(t, port_of(c), port_of(s));
            members += d != 0;
            both += d == 3;
        }
        CHECK(members == 1 && both == 1);
        close(c);
        close(s);
        close(lfd);
    }
    for (int t : taps) close(t);
}

UTEST(packet_fanout, group_limits_modes_and_flags) {
    int ifindex = lo_index();
    REQUIRE(ifindex > 0);
    static int fds[257];
    for (int i = 0; i < 256; i++) {
        fds[i] = ip_tap(ifindex);
        REQUIRE(fds[i] >= 0);
        REQUIRE(join(fds[i], 777, 1, 0) == 0);
    }
    fds[256] = ip_tap(ifindex);
    REQUIRE(fds[256] >= 0);
    CHECK_ERR(join(fds[256], 777, 1, 0), ENOSPC);
    CHECK_ERR(join(fds[256], 777, 1, 0x10), EINVAL);  // flags differ from the group's
    CHECK_ERR(join(fds[256], 778, 3, 0x10), EINVAL);  // rollover mode with the rollover flag
    CHECK_ERR(join(fds[256], 779, 8, 0), EINVAL);     // no such mode
    CHECK_ERR(join(fds[256], 780, 0, 0x01), EINVAL);  // no such flag
    CHECK_ERR(join(fds[0], 781, 0, 0), EALREADY);
    for (int i = 0; i < 257; i++) close(fds[i]);
    // Unique ids: the group id is chosen, distinct for two groups.
    int a = ip_tap(ifindex), b = ip_tap(ifindex);
    REQUIRE(a >= 0 && b >= 0);
    CHECK_ERR(join(a, 5, 0, 0x20), EINVAL);
    CHECK(join(a, 0, 0, 0x20) == 0);
    CHECK(join(b, 0, 0, 0x20) == 0);
    unsigned va = 0, vb = 0;
    int len = sizeof(va);
    CHECK(getsockopt(a, SOL_PACKET, PACKET_FANOUT, &va, &len) == 0);
    len = sizeof(vb);
    CHECK(getsockopt(b, SOL_PACKET, PACKET_FANOUT, &vb, &len) == 0);
    CHECK((va & 0xffff) != (vb & 0xffff) && (va >> 16) == 0 && (vb >> 16) == 0);
    close(a);
    close(b);
}
