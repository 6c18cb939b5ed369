// UDP segmentation on lo: one send of 64000 bytes with a segment size of
// 1000 reaches a plain receiver as 64 datagrams of 1000 bytes, each with
// its bytes, whether lo's UDP segmentation feature is off (cut on
// transmit: 64 frames leave) or on (one frame leaves, the aggregate is cut
// for the receiving socket).
#include <poll.h>

#include "tcp_helpers.h"

namespace {

constexpr int SOL_UDP = 17, UDP_SEGMENT = 103, UDP_GRO = 104;
constexpr unsigned long long GSO_UDP_L4 = 1ull << 33;

}  // namespace

UTEST_SETUP(lo) { lo_up(); }

UTEST(udp_offload, a_segmented_send_arrives_as_datagrams) {
    for (int on = 0; on < 2; on++) {
        REQUIRE(lo_features(GSO_UDP_L4, on) >= 0);
        int rx = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in_u a = in_addr(LOOPBACK, 0);
        REQUIRE(rx >= 0 && bind(rx, &a, sizeof(a)) == 0);
        a = in_addr(LOOPBACK, port_of(rx));
        CHECK(set_int(rx, SOL_SOCKET, 8, 1 << 20) == 0);  // SO_RCVBUF: room for all 64
        int tx = socket(AF_INET, SOCK_DGRAM, 0);
        REQUIRE(tx >= 0);
        CHECK(set_int(tx, SOL_UDP, UDP_SEGMENT, 1000) == 0);
        static unsigned char data[64000];
        for (unsigned i = 0; i < sizeof(data); i++) data[i] = (unsigned char)(i * 7 + i / 1000 + on);
        static capture_buffer<64 * 1024, 256> frames;
        lo_capture_of<capture_buffer<64 * 1024, 256>> lc;
        lc.snap = 64;
        REQUIRE(lc.open_lo(&frames));
        CHECK(sendto(tx, data, sizeof(data), 0, &a, sizeof(a)) == (long)sizeof(data));
        static unsigned char buf[2000];
        int n = 0, good = 0;
        for (;;) {
            // Delivery may trail the send when lo's receive work is deferred.
            pollfd p = {rx, POLLIN, 0};
            if (poll(&p, 1, 500) != 1) break;
            long got = recvfrom(rx, buf, sizeof(buf), MSG_DONTWAIT_U, nullptr, nullptr);
            if (got < 0) break;
            if (got == 1000 && n < 64 && !memcmp(buf, data + 1000 * n, 1000)) good++;
            n++;
        }
        CHECK(lc.drain());
        printf("# segmentation %s: %u frames out, %d datagrams, %d of 1000 bytes in order\n", on ? "on" : "off",
               frames.frames, n, good);
        CHECK(n == 64 && good == 64);
        CHECK(frames.frames == (on ? 1u : 64u));
        close(lc.fd);
        close(tx);
        close(rx);
    }
    CHECK(lo_features(GSO_UDP_L4, true) >= 0);
}

// A receiver that asked for aggregates (UDP_GRO) takes lo's unsegmented
// send in one read of 64000 bytes with the segment size 1000 in a level-17
// type-104 control message; when lo cuts the send itself it reads 64
// plain datagrams.
UTEST(udp_offload, an_aggregating_receiver_reads_the_send_whole) {
    for (int on = 0; on < 2; on++) {
        REQUIRE(lo_features(GSO_UDP_L4, on) >= 0);
        int rx = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in_u a = in_addr(LOOPBACK, 0);
        REQUIRE(rx >= 0 && bind(rx, &a, sizeof(a)) == 0);
        a = in_addr(LOOPBACK, port_of(rx));
        CHECK(set_int(rx, SOL_SOCKET, 8, 1 << 20) == 0);
        CHECK(set_int(rx, SOL_UDP, UDP_GRO, 1) == 0);
        int v = 0, vl = sizeof(v);
        CHECK(getsockopt(rx, SOL_UDP, UDP_GRO, &v, &vl) == 0 && v == 1);
        int tx = socket(AF_INET, SOCK_DGRAM, 0);
        REQUIRE(tx >= 0);
        CHECK(set_int(tx, SOL_UDP, UDP_SEGMENT, 1000) == 0);
        static unsigned char data[64000], buf[65536];
        for (unsigned i = 0; i < sizeof(data); i++) data[i] = (unsigned char)(i * 13 + on);
        CHECK(sendto(tx, data, sizeof(data), 0, &a, sizeof(a)) == (long)sizeof(data));
        int reads = 0, segment = 0, bytes = 0;
        bool same = true;
        for (;;) {
            pollfd p = {rx, POLLIN, 0};
            if (poll(&p, 1, 500) != 1) break;
            unsigned char control[64];
            iovec_u iov = {buf, sizeof(buf)};
            msghdr_u m = {nullptr, 0, &iov, 1, control, sizeof(control), 0};
            long got = recvmsg(rx, &m, MSG_DONTWAIT_U);
            if (got <= 0) break;
            if (bytes + got > (long)sizeof(data) || memcmp(buf, data + bytes, (unsigned long)got)) same = false;
            bytes += (int)got;
            reads++;
            const unsigned* c = (const unsigned*)control;  // length, level, type, data
            if (m.controllen >= 16 && c[1] == 17 && c[2] == 104) memcpy(&segment, c + 3, 4);
        }
        printf("# segmentation %s: %d reads, %d bytes, segment size %d\n", on ? "on" : "off", reads, bytes, segment);
        CHECK(bytes == 64000 && same);
        CHECK(on ? reads == 1 && segment == 1000 : reads == 64 && segment == 0);
        close(tx);
        close(rx);
    }
    CHECK(lo_features(GSO_UDP_L4, true) >= 0);
}
