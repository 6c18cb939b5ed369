// Packet sockets on lo: creation rights and types, frames only after a
// protocol is bound, the outgoing copy and the received frame of an
// all-protocols socket, datagram and raw views of one frame, addresses,
// auxiliary data, truncation, statistics, /proc/net/packet, and a capture
// of the frames that tshark judges on the host.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include "capture.h"
#include "packet_helpers.h"
#include "syscalls.h"

extern "C" int setuid(unsigned u);

UTEST(packet, creation_rights_and_types) {
    CHECK_ERR(socket(AF_PACKET, SOCK_STREAM, ETH_P_ALL), ESOCKTNOSUPPORT);
    int fd = socket(AF_PACKET, 10, 0);
    CHECK(fd >= 0);
    // Packet sockets have no connections, in either kind.
    link_sockaddr to = lo_addr(1, ETH_P_TEST);
    CHECK_ERR(connect(fd, &to, sizeof(to)), EOPNOTSUPP);
    close(fd);
    fd = socket(AF_PACKET, SOCK_RAW, 0);
    CHECK(fd >= 0);
    CHECK_ERR(connect(fd, &to, sizeof(to)), EOPNOTSUPP);
    close(fd);
    pid_t child = fork();
    if (child == 0) {
        if (setuid(1000)) _exit(2);
        _exit(socket(AF_PACKET, SOCK_RAW, 0) == -1 && errno == EPERM ? 0 : 3);
    }
    int status = 0;
    waitpid(child, &status, 0);
    CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

UTEST(packet, protocol_zero_receives_nothing_until_bound) {
    int lo = lo_up();
    REQUIRE(lo > 0);
    int s = socket(AF_PACKET, SOCK_RAW, 0);
    REQUIRE(s >= 0);
    unsigned char f[64], buf[128];
    unsigned n = make_frame(f, 40, 1);
    CHECK(inject(lo, f, n) == (long)n);
    CHECK(recvfrom(s, buf, sizeof(buf), MSG_DONTWAIT, nullptr, nullptr) == -1 && errno == EAGAIN);
    link_sockaddr a = lo_addr(lo, ETH_P_TEST);
    REQUIRE(bind(s, &a, sizeof(a)) == 0);
    CHECK(inject(lo, f, n) == (long)n);
    long got = recvfrom(s, buf, sizeof(buf), MSG_DONTWAIT, nullptr, nullptr);
    CHECK(got == (long)n && !memcmp(buf, f, n));
    // Bad bind addresses.
    a.family = 2;
    CHECK_ERR(bind(s, &a, sizeof(a)), EINVAL);
    a = lo_addr(999, ETH_P_TEST);
    CHECK_ERR(bind(s, &a, sizeof(a)), ENODEV);
    CHECK_ERR(bind(s, &a, 19), EINVAL);
    close(s);
}

UTEST(packet, all_protocols_sees_each_frame_out_then_in) {
    int lo = lo_up();
    int s = bound_socket(SOCK_RAW, ETH_P_ALL, lo);
    REQUIRE(s >= 0);
    unsigned char f[128], buf[256];
    unsigned n = make_frame(f, 100, 9);
    CHECK(inject(lo, f, n) == (long)n);
    static const int kinds[] = {4, 0};  // out, then in
    for (int want : kinds) {
        link_sockaddr from{};
        int alen = sizeof(from);
        long got = recvfrom(s, buf, sizeof(buf), MSG_DONTWAIT, &from, &alen);
        CHECK(got == (long)n && !memcmp(buf, f, n));
        CHECK(from.pkttype == want && from.ifindex == lo && from.protocol == ETH_P_TEST);
        CHECK(alen == 20 && from.hatype == 772 && from.halen == 6);
    }
    CHECK(recvfrom(s, buf, sizeof(buf), MSG_DONTWAIT, nullptr, nullptr) == -1 && errno == EAGAIN);
    close(s);
}

UTEST(packet, datagram_sockets_start_at_the_network_header) {
    int lo = lo_up();
    int d = bound_socket(SOCK_DGRAM, ETH_P_TEST, lo), r = bound_socket(SOCK_RAW, ETH_P_TEST, lo);
    REQUIRE(d >= 0 && r >= 0);
    unsigned char f[64], buf[128];
    unsigned n = make_frame(f, 30, 3);
    CHECK(inject(lo, f, n) == (long)n);
    CHECK(recvfrom(d, buf, sizeof(buf), MSG_DONTWAIT, nullptr, nullptr) == 30 && !memcmp(buf, f + 14, 30));
    CHECK(recvfrom(r, buf, sizeof(buf), MSG_DONTWAIT, nullptr, nullptr) == (long)n && !memcmp(buf, f, n));
    // A datagram socket's send gets its link header built from the address.
    link_sockaddr to = lo_addr(lo, ETH_P_TEST);
    CHECK(sendto(d, f + 14, 30, 0, &to, sizeof(to)) == 30);
    CHECK(recvfrom(r, buf, sizeof(buf), MSG_DONTWAIT, nullptr, nullptr) == (long)n && !memcmp(buf, f, n));
    CHECK(recvfrom(d, buf, sizeof(buf), MSG_DONTWAIT, nullptr, nullptr) == 30);
    // Addresses too short for the device, and sends without a device.
    CHECK_ERR(sendto(d, f, 10, 0, &to, 17), EINVAL);
    int u = socket(AF_PACKET, SOCK_DGRAM, 0);
    CHECK_ERR(sendto(u, f, 10, 0, nullptr, 0), ENXIO);
    close(u);
    close(d);
    close(r);
}

UTEST(packet, names_and_proc_net_packet) {
    int lo = lo_up();
    int s = bound_socket(SOCK_RAW, ETH_P_TEST, lo);
    REQUIRE(s >= 0);
    link_sockaddr a{};
    int alen = sizeof(a);
    CHECK(getsockname(s, &a, &alen) == 0 && alen == 18);
    CHECK(a.family == AF_PACKET && a.protocol == ETH_P_TEST && a.ifindex == lo && a.hatype == 772);
    alen = sizeof(a);
    CHECK_ERR(getpeername(s, &a, &alen), EOPNOTSUPP);
    static char text[4096];
    long n = utest_read_file("/proc/net/packet", text, sizeof(text) - 1);
    REQUIRE(n > 0);
    text[n] = 0;
    static const char head[] = "sk       RefCnt Type Proto  Iface R Rmem   User   Inode\n";
    CHECK(!strncmp(text, head, sizeof(head) - 1));
    char want[64];
    snprintf(want, sizeof(want), " %-4d %04x   %-5d %1d ", 3, ETH_P_TEST, lo, 1);
    CHECK(strstr(text, want) != nullptr);
    close(s);
}

UTEST(packet, auxiliary_data_truncation_and_statistics) {
    int lo = lo_up();
    int s = bound_socket(SOCK_RAW, ETH_P_TEST, lo);
    REQUIRE(s >= 0);
    int one = 1;
    CHECK(setsockopt(s, SOL_PACKET, 8, &one, 4) == 0);
    unsigned char f[256], buf[256];
    unsigned n = make_frame(f, 200, 5);
    for (int i = 0; i < 3; i++) CHECK(inject(lo, f, n) == (long)n);
    // A short buffer: the copied length and the truncated flag.
    alignas(8) unsigned char ctl[64];
    iovec_u iov = {buf, 50};
    msghdr_u m = {nullptr, 0, &iov, 1, ctl, sizeof(ctl), 0};
    CHECK(recvmsg(s, &m, MSG_DONTWAIT) == 50 && (m.flags & MSG_TRUNC));
    cmsghdr_u* c = (cmsghdr_u*)ctl;
    CHECK(m.controllen >= sizeof(cmsghdr_u) + sizeof(aux_record) && c->level == SOL_PACKET && c->type == 8);
    aux_record aux;
    memcpy(&aux, ctl + sizeof(cmsghdr_u), sizeof(aux));
    CHECK((aux.status & 1) && aux.len == n && aux.snaplen == n && aux.mac == 0 && aux.net == 14);
    // With the truncate flag the whole length is returned.
    m = {nullptr, 0, &iov, 1, nullptr, 0, 0};
    CHECK(recvmsg(s, &m, MSG_DONTWAIT | MSG_TRUNC) == (long)n);
    int avail = -1;
    CHECK(ioctl(s, 0x4004667F, &avail) == 0 && avail == (int)n);
    CHECK(recvfrom(s, buf, sizeof(buf), MSG_DONTWAIT, nullptr, nullptr) == (long)n);
    CHECK(ioctl(s, 0x4004667F, &avail) == 0 && avail == 0);
    // A read that cannot reach the caller's buffer keeps the counts and
    // leaves the caller's length as it was; so does one whose length
    // cannot be written back after the value.
    long ro = __sys_mmap(nullptr, 4096, 3, 0x22 /* private, anonymous */, -1, 0);
    REQUIRE((unsigned long)ro < -4096ul);  // an address, not an error
    *(int*)ro = 8;
    REQUIRE(__sys_mprotect(ro, 4096, 1 /* read only */) == 0);
    int len = 100;
    CHECK_ERR(getsockopt(s, SOL_PACKET, 6, (void*)ro, &len), EFAULT);
    CHECK(len == 100);
    unsigned copied[2] = {9, 9};
    CHECK_ERR(getsockopt(s, SOL_PACKET, 6, copied, (int*)ro), EFAULT);
    __sys_munmap(ro, 4096);
    unsigned st[2] = {9, 9};
    len = sizeof(st);
    CHECK(getsockopt(s, SOL_PACKET, 6, st, &len) == 0 && len == 8 && st[0] == 3 && st[1] == 0);
    len = sizeof(st);
    CHECK(getsockopt(s, SOL_PACKET, 6, st, &len) == 0 && st[0] == 0);
    CHECK_ERR(setsockopt(s, 1000, 8, &one, 4), ENOPROTOOPT);
    close(s);
}

UTEST(packet, capture_judged_on_the_host) {
    int lo = lo_up();
    int s = bound_socket(SOCK_RAW, ETH_P_ALL, lo);
    REQUIRE(s >= 0);
    int one = 1;
    CHECK(setsockopt(s, SOL_PACKET, 8, &one, 4) == 0);
    static capture_file cap;
    unsigned char f[1600];
    static const unsigned sizes[] = {0, 1, 46, 100, 1500};
    for (unsigned i = 0; i < sizeof(sizes) / sizeof(sizes[0]); i++) {
        unsigned n = make_frame(f, sizes[i], (unsigned char)i);
        if (n < 14 + 1) continue;  // an empty payload: a header-only frame is not sent
        CHECK(inject(lo, f, n) == (long)n);
    }
    // Only the outgoing copy: every transmission makes one.
    CHECK(capture_outgoing(cap, s));
    CHECK(cap.frames == 4);
    cap.print("packet-lo");
    close(s);
}

// Each receive time-stamp option in turn, SO_TIMESTAMP (29),
// SO_TIMESTAMPNS (35) and their 64-bit time forms (63, 64): only it reads
// on, a frame carries one level-1 message of its type, and the SIOCGSTAMP
// requests with 32- and 64-bit time (0x8906, 0x8907, 0x40108906,
// 0x40108907) give that frame's time; before a frame they give ENOENT.
UTEST(packet, receive_time_stamps) {
    int lo = lo_up();
    for (int option : kStampOptions) {
        int s = bound_socket(SOCK_RAW, ETH_P_TEST, lo);
        REQUIRE(s >= 0);
        long long by_ioctl = -1;
        CHECK(last_rx_stamp(s, &by_ioctl) == ENOENT);  // before any frame
        int one = 1;
        CHECK(setsockopt(s, 1, option, &one, 4) == 0);
        CHECK(stamp_option_on(s) == option);
        unsigned char f[64], buf[128];
        unsigned n = make_frame(f, 20, 2);
        CHECK(inject(lo, f, n) == (long)n);
        alignas(8) unsigned char ctl[64];
        iovec_u iov = {buf, sizeof(buf)};
        msghdr_u m = {nullptr, 0, &iov, 1, ctl, sizeof(ctl), 0};
        CHECK(recvmsg(s, &m, MSG_DONTWAIT) == (long)n);
        cmsghdr_u* c = (cmsghdr_u*)ctl;
        unsigned want = option == 63 || option == 64 ? 28 : 20;
        CHECK(m.controllen >= want && c->level == 1 && c->type == option && c->len == want);
        long long at = stamp_message_ns((unsigned)c->type, ctl + 12, c->len - 12), unit = option == 29 || option == 63 ? 1000 : 1;
        CHECK(at > 0 && last_rx_stamp(s, &by_ioctl) == 0 && at == by_ioctl - by_ioctl % unit);
        close(s);
    }
}

namespace {

constexpr int PACKET_ADD_MEMBERSHIP = 1, PACKET_DROP_MEMBERSHIP = 2, PACKET_STATISTICS = 6, PACKET_VERSION = 10,
              PACKET_HDRLEN = 11, PACKET_RESERVE = 12, PACKET_LOSS = 14, PACKET_VNET_HDR = 15, PACKET_TIMESTAMP = 17,
              PACKET_TX_HAS_OFF = 19, PACKET_QDISC_BYPASS = 20, PACKET_VNET_HDR_SZ = 24, PACKET_COPY_THRESH = 7;

struct mreq_long {
    int ifindex;
    unsigned short type, alen;
    unsigned char addr[32];
};

// Whether /proc/net/dev_mcast lists this address on lo.
bool lo_has_mcast(const char* hex) {
    static char buf[4096];
    if (utest_read_file("/proc/net/dev_mcast", buf, sizeof(buf) - 1) < 0) return false;
    char* save = nullptr;
    for (char* line = strtok_r(buf, "\n", &save); line; line = strtok_r(nullptr, "\n", &save))
        if (strstr(line, " lo ") && strstr(line, hex)) return true;
    return false;
}

unsigned lo_flags() {
    static char buf[32] = {0};
    if (utest_read_file("/sys/class/net/lo/flags", buf, sizeof(buf) - 1) <= 0) return 0;
    return (unsigned)strtoul(buf, nullptr, 16);
}

}  // namespace

// Memberships count their adds: a multicast address added twice stays
// after one drop and goes after the second; promiscuous mode ends with the
// socket; requests shorter than 16 bytes or naming no device fail.
UTEST(packet, memberships_count_and_end_with_the_socket) {
    int lo = lo_up();
    REQUIRE(lo > 0);
    int fd = socket(AF_PACKET, SOCK_RAW, 0);
    REQUIRE(fd >= 0);
    mreq_long m{};
    m.ifindex = lo;
    m.type = 0;
    m.alen = 6;
    const unsigned char group[6] = {0x01, 0x00, 0x5e, 0x00, 0x00, 0xfb};
    memcpy(m.addr, group, 6);
    CHECK(!lo_has_mcast("01005e0000fb"));
    CHECK(setsockopt(fd, SOL_PACKET, PACKET_ADD_MEMBERSHIP, &m, 16) == 0);
    CHECK(setsockopt(fd, SOL_PACKET, PACKET_ADD_MEMBERSHIP, &m, 48) == 0);  // read as the 40-byte form
    CHECK(lo_has_mcast("01005e0000fb"));
    CHECK(setsockopt(fd, SOL_PACKET, PACKET_DROP_MEMBERSHIP, &m, 16) == 0);
    CHECK(lo_has_mcast("01005e0000fb"));
    CHECK(setsockopt(fd, SOL_PACKET, PACKET_DROP_MEMBERSHIP, &m, 16) == 0);
    CHECK(!lo_has_mcast("01005e0000fb"));
    CHECK(setsockopt(fd, SOL_PACKET, PACKET_DROP_MEMBERSHIP, &m, 16) == 0);  // no match is no error
    CHECK_ERR(setsockopt(fd, SOL_PACKET, PACKET_ADD_MEMBERSHIP, &m, 15), EINVAL);
    m.alen = 12;
    CHECK_ERR(setsockopt(fd, SOL_PACKET, PACKET_ADD_MEMBERSHIP, &m, 16), EINVAL);  // 8 + 12 bytes not given
    m.alen = 7;
    CHECK_ERR(setsockopt(fd, SOL_PACKET, PACKET_ADD_MEMBERSHIP, &m, 40), EINVAL);  // longer than lo's address
    mreq_long none = m;
    none.ifindex = 999;
    none.alen = 6;
    CHECK_ERR(setsockopt(fd, SOL_PACKET, PACKET_ADD_MEMBERSHIP, &none, 16), ENODEV);
    unsigned before = lo_flags();
    mreq_long promisc{};
    promisc.ifindex = lo;
    promisc.type = 1;
    CHECK(setsockopt(fd, SOL_PACKET, PACKET_ADD_MEMBERSHIP, &promisc, 16) == 0);
    CHECK(lo_flags() & 0x100);
    m.alen = 6;
    CHECK(setsockopt(fd, SOL_PACKET, PACKET_ADD_MEMBERSHIP, &m, 16) == 0);
    close(fd);
    CHECK(lo_flags() == before && !(before & 0x100));
    CHECK(!lo_has_mcast("01005e0000fb"));
}

// The per-socket values of level 263: ranges, lengths, the kinds of socket
// they apply to, the frame header sizes and statistics that clear on reading.
UTEST(packet, socket_options_read_back) {
    int lo = lo_up();
    REQUIRE(lo > 0);
    int raw = socket(AF_PACKET, SOCK_RAW, 0), dgram = socket(AF_PACKET, SOCK_DGRAM, 0);
    REQUIRE(raw >= 0 && dgram >= 0);
    struct {
        int name, value, want;
    } const cases[] = {
        {PACKET_COPY_THRESH, 1, 1}, {PACKET_VERSION, 2, 2},     {PACKET_RESERVE, 64, 64},
        {PACKET_LOSS, 5, 1},        {PACKET_TIMESTAMP, 3, 3},   {PACKET_TX_HAS_OFF, 1, 1},
        {PACKET_QDISC_BYPASS, 1, 1}, {PACKET_VNET_HDR_SZ, 12, 12}, {PACKET_VNET_HDR, 1, 1},
    };
    for (const auto& c : cases) {
        CHECK(pset(raw, c.name, c.value) == 0);
        int got = pget(raw, c.name);
        if (got != c.want) printf("# option %d reads %d, %d expected\n", c.name, got, c.want);
        CHECK(got == c.want);
    }
    CHECK(pget(raw, PACKET_VNET_HDR_SZ) == 10);  // option 15 set the 10-byte header
    CHECK_ERR(pset(raw, PACKET_VERSION, 3), EINVAL);
    CHECK_ERR(pset(raw, PACKET_RESERVE, -1), EINVAL);
    CHECK_ERR(pset(raw, PACKET_VNET_HDR_SZ, 11), EINVAL);
    CHECK_ERR(pset(dgram, PACKET_VNET_HDR, 1), EINVAL);
    long long wide = 1;
    CHECK_ERR(setsockopt(raw, SOL_PACKET, PACKET_VERSION, &wide, sizeof(wide)), EINVAL);
    CHECK_ERR(pset(raw, 99, 1), ENOPROTOOPT);
    CHECK_ERR(setsockopt(raw, 0, PACKET_VERSION, &wide, 4), ENOPROTOOPT);
    int v = 2, len = sizeof(v);
    CHECK(getsockopt(raw, SOL_PACKET, PACKET_HDRLEN, &v, &len) == 0 && v == 48 && len == 4);
    v = 0;
    CHECK(getsockopt(raw, SOL_PACKET, PACKET_HDRLEN, &v, &len) == 0 && v == 24);
    v = 3;
    CHECK_ERR(getsockopt(raw, SOL_PACKET, PACKET_HDRLEN, &v, &len), EINVAL);
    // Statistics: version 3 gives three words; a second read is all zero.
    int rx = bound_socket(SOCK_RAW, ETH_P_TEST, lo);
    REQUIRE(rx >= 0);
    CHECK(pset(rx, PACKET_VERSION, 2) == 0);
    unsigned char f[64];
    unsigned n = make_frame(f, 20, 3);
    CHECK(inject(lo, f, n) == (long)n && inject(lo, f, n) == (long)n);
    unsigned st[3] = {9, 9, 9};
    len = sizeof(st);
    CHECK(getsockopt(rx, SOL_PACKET, PACKET_STATISTICS, st, &len) == 0 && len == 12 && st[0] == 2 && st[1] == 0);
    len = sizeof(st);
    CHECK(getsockopt(rx, SOL_PACKET, PACKET_STATISTICS, st, &len) == 0 && st[0] == 0 && st[1] == 0 && st[2] == 0);
    CHECK(pset(rx, PACKET_VERSION, 0) == 0);
    len = sizeof(st);
    CHECK(getsockopt(rx, SOL_PACKET, PACKET_STATISTICS, st, &len) == 0 && len == 8);
    close(rx);
    close(raw);
    close(dgram);
}

// A virtio network header in front of every frame: sent frames give theirs
// up, received ones get one (10 or 12 bytes); bad headers are refused.
UTEST(packet, virtio_headers_in_front_of_frames) {
    constexpr int PACKET_VNET_HDR = 15, PACKET_VNET_HDR_SZ = 24;
    int lo = lo_up();
    REQUIRE(lo > 0);
    int rx = bound_socket(SOCK_RAW, ETH_P_TEST, lo);
    int tx = socket(AF_PACKET, SOCK_RAW, 0);
    REQUIRE(rx >= 0 && tx >= 0);
    REQUIRE(pset(rx, PACKET_VNET_HDR, 1) == 0 && pset(tx, PACKET_VNET_HDR, 1) == 0);
    link_sockaddr a = lo_addr(lo, ETH_P_TEST);
    unsigned char f[64], out[96], buf[256];
    unsigned n = make_frame(f, 40, 5);
    memset(out, 0, 12);
    memcpy(out + 10, f, n);
    CHECK(sendto(tx, out, n + 10, 0, &a, sizeof(a)) == (long)(n + 10));
    long got = recvfrom(rx, buf, sizeof(buf), MSG_DONTWAIT, nullptr, nullptr);
    CHECK(got == (long)(n + 10));
    // No segmentation; at most "data valid" in the flags.
    CHECK((buf[0] & ~2) == 0);
    bool rest_zero = true;
    for (int i = 1; i < 10; i++) rest_zero &= buf[i] == 0;
    CHECK(rest_zero);
    CHECK(!memcmp(buf + 10, f, n));
    // A 12-byte header on receive; a read shorter than the header fails.
    REQUIRE(pset(rx, PACKET_VNET_HDR_SZ, 12) == 0);
    CHECK(inject(lo, f, n) == (long)n);
    got = recvfrom(rx, buf, sizeof(buf), MSG_DONTWAIT, nullptr, nullptr);
    CHECK(got == (long)(n + 12) && buf[10] == 0 && buf[11] == 0 && !memcmp(buf + 12, f, n));
    CHECK(inject(lo, f, n) == (long)n);
    CHECK_ERR(recvfrom(rx, buf, 8, MSG_DONTWAIT, nullptr, nullptr), EINVAL);
    // Refused headers.
    static const struct {
        unsigned char flags, type;
        unsigned short hdr_len, gso_size;
    } bad[] = {
        {0, 1, 0, 0},    // segmentation without a segment size
        {0, 9, 0, 100},  // unknown segmentation type
        {0, 0, 200, 0},  // header longer than the frame
    };
    for (const auto& b : bad) {
        memset(out, 0, 10);
        out[0] = b.flags;
        out[1] = b.type;
        memcpy(out + 2, &b.hdr_len, 2);
        memcpy(out + 4, &b.gso_size, 2);
        CHECK_ERR(sendto(tx, out, n + 10, 0, &a, sizeof(a)), EINVAL);
    }
    CHECK_ERR(sendto(tx, out, 6, 0, &a, sizeof(a)), EINVAL);
    close(tx);
    close(rx);
}
