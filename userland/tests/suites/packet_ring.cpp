// Mapped packet-socket rings on lo: ring requests and the mapping are
// checked, version 1 and 2 frames place the data by socket type, a full
// ring counts drops and marks the next frame, version 3 blocks close when
// full or when the retirement timer finds them partly filled (never when
// idle), a transmit ring sends the frames user space marked, and no tap,
// ring or full socket, spoils the frames it shares with the stack.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>

#include "packet_helpers.h"
#include "syscalls.h"

namespace {

constexpr int PACKET_RX_RING = 5, PACKET_STATISTICS = 6, PACKET_VERSION = 10, PACKET_TX_RING = 13,
              PACKET_LOSS = 14;
constexpr int AF_INET = 2, SOL_SOCKET = 1, SO_RCVBUF = 8;
constexpr int V1 = 0, V2 = 1, V3 = 2;

struct ring_req {
    unsigned block_size, block_nr, frame_size, frame_nr;
    unsigned retire_tmo = 0, sizeof_priv = 0, feature_req = 0;  // the block ring's (version 3) alone
};

bool failed(long r) { return (unsigned long)r >= (unsigned long)-4095; }

unsigned char* map_ring(int fd, unsigned long len) {
    long a = __sys_mmap(nullptr, len, 3, 1, fd, 0);
    return failed(a) ? nullptr : (unsigned char*)a;
}

int set_ring(int fd, int which, const ring_req& r, int version) {
    return setsockopt(fd, SOL_PACKET, which, &r, version == V3 ? 28 : 16);
}

// A socket of the version with a receive ring, mapped.
int ring_socket(int type, int version, const ring_req& r, unsigned char** map, int which = PACKET_RX_RING) {
    int lo = lo_up();
    int fd = bound_socket(type, ETH_P_TEST, lo);
    if (fd < 0 || pset(fd, PACKET_VERSION, version) || set_ring(fd, which, r, version)) return -1;
    *map = map_ring(fd, (unsigned long)r.block_size * r.block_nr);
    return *map ? fd : -1;
}

unsigned u32_at(const unsigned char* p, unsigned off) {
    unsigned v;
    memcpy(&v, p + off, 4);
    return v;
}
unsigned u16_at(const unsigned char* p, unsigned off) {
    unsigned short v;
    memcpy(&v, p + off, 2);
    return v;
}
void set_u32(unsigned char* p, unsigned off, unsigned v) { memcpy(p + off, &v, 4); }
// A receive frame's status without its time-stamp bits (set once another
// program turned receive time stamps on).
unsigned ring_status(const unsigned char* p, unsigned off) { return u32_at(p, off) & 0x0fffffff; }

void sleep_ms(long ms) {
    timespec t = {.tv_sec = ms / 1000, .tv_nsec = (ms % 1000) * 1000000};
    nanosleep(&t, nullptr);
}

bool readable(int fd, int ms) {
    pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, ms) == 1 && (p.revents & POLLIN);
}

// Injects a frame and returns once lo has delivered it: a plain witness
// socket of the same protocol gets it in the same pass as the ring.
long inject_sync(int ifindex, const unsigned char* f, unsigned n) {
    int w = bound_socket(SOCK_RAW, ETH_P_TEST, ifindex);
    long r = inject(ifindex, f, n);
    if (w >= 0) {
        readable(w, 1000);
        close(w);
    }
    return r;
}

}  // namespace

UTEST_SETUP(lo) { lo_up(); }

UTEST(packet_ring, requests_and_mappings_are_checked) {
    int fd = bound_socket(SOCK_RAW, ETH_P_TEST, lo_up());
    REQUIRE(fd >= 0);
    REQUIRE(pset(fd, PACKET_VERSION, V2) == 0);
    const struct {
        ring_req r;
        int err;
    } bad[] = {
        {{4096, 2, 2040, 4}, EINVAL},       // frame size not a multiple of 16
        {{4000, 2, 2000, 4}, EINVAL},       // block size not a multiple of 4096
        {{4096, 2, 2048, 3}, EINVAL},       // frame count not frames per block x blocks
        {{4096, 2, 48, 170}, EINVAL},       // frame smaller than its header
        {{0x80000000u, 1, 2048, 0}, EINVAL},  // negative block size
        {{4096, 2, 8192, 0}, EINVAL},       // no frame fits a block
        {{0, 0, 2048, 4}, EINVAL},          // a destroy request with frames
    };
    for (const auto& c : bad) CHECK_ERR(set_ring(fd, PACKET_RX_RING, c.r, V2), c.err);
    ring_req good = {4096, 2, 2048, 4};
    CHECK(set_ring(fd, PACKET_RX_RING, good, V2) == 0);
    CHECK_ERR(set_ring(fd, PACKET_RX_RING, good, V2), EBUSY);
    CHECK_ERR(pset(fd, PACKET_VERSION, V1), EBUSY);
    CHECK(__sys_mmap(nullptr, 4096, 3, 1, fd, 0) == -EINVAL);     // not the rings' size
    CHECK(__sys_mmap(nullptr, 8192, 3, 1, fd, 4096) == -EINVAL);  // not from offset 0
    unsigned char* m = map_ring(fd, 8192);
    REQUIRE(m);
    ring_req none = {};
    CHECK_ERR(set_ring(fd, PACKET_RX_RING, none, V2), EBUSY);  // mapped
    CHECK(__sys_munmap((long)m, 8192) == 0);
    CHECK(set_ring(fd, PACKET_RX_RING, none, V2) == 0);
    CHECK(pset(fd, PACKET_VERSION, V3) == 0);
    ring_req tx3 = {4096, 1, 2048, 2, 10, 0, 0};
    CHECK_ERR(set_ring(fd, PACKET_TX_RING, tx3, V3), EINVAL);  // timer fields on a transmit ring
    ring_req big_priv = {4096, 1, 2048, 2, 0, 4096 - 48 - 68 + 1, 0};
    CHECK_ERR(set_ring(fd, PACKET_RX_RING, big_priv, V3), EINVAL);
    // Both rings map as one area, the receive ring first.
    ring_req rx3 = {4096, 2, 2048, 4, 1000, 0, 0};
    tx3.retire_tmo = 0;
    CHECK(set_ring(fd, PACKET_RX_RING, rx3, V3) == 0);
    CHECK(set_ring(fd, PACKET_TX_RING, tx3, V3) == 0);
    CHECK(__sys_mmap(nullptr, 8192, 3, 1, fd, 0) == -EINVAL);
    m = map_ring(fd, 12288);
    CHECK(m && u32_at(m, 0) == 2 && u32_at(m, 16) == 48 && u32_at(m, 8192) == 0);
    close(fd);
    if (m) __sys_munmap((long)m, 12288);
    // Blocks of several pages map whole; a frame fills in the second block.
    ring_req wide = {65536, 2, 2048, 64};
    fd = ring_socket(SOCK_RAW, V2, wide, &m);
    REQUIRE(fd >= 0);
    for (unsigned k = 0; k < 32; k++) set_u32(m, k * 2048, 1);  // the first block is user space's
    unsigned char f[64];
    unsigned n = make_frame(f, 30, 4);
    CHECK(inject_sync(lo_up(), f, n) == (long)n);  // dropped: the head frame is taken
    for (unsigned k = 0; k < 32; k++) set_u32(m, k * 2048, 0);
    CHECK(inject_sync(lo_up(), f, n) == (long)n);
    CHECK(ring_status(m, 0) == (1 | 4) && memcmp(m + u16_at(m, 12), f, n) == 0);
    CHECK(u32_at(m, 65536) == 0 && u32_at(m, 131072 - 2048) == 0);
    __sys_munmap((long)m, 131072);
    close(fd);
}

// Version 2 frames of 2048 bytes on lo: a datagram socket's data at 80, a
// raw socket's link header at 66 with the network header at 80; version 1
// places them alike.
UTEST(packet_ring, frames_place_the_data_by_socket_type) {
    const struct {
        int version, type;
        unsigned mac, net;
    } cases[] = {{V2, SOCK_DGRAM, 80, 80}, {V2, SOCK_RAW, 66, 80}, {V1, SOCK_DGRAM, 80, 80}, {V1, SOCK_RAW, 66, 80}};
    int lo = lo_up();
    for (const auto& c : cases) {
        ring_req r = {4096, 2, 2048, 4};
        unsigned char* m = nullptr;
        int fd = ring_socket(c.type, c.version, r, &m);
        REQUIRE(fd >= 0);
        CHECK(!readable(fd, 0));
        unsigned char f[128];
        unsigned n = make_frame(f, 100, (unsigned char)c.type);
        CHECK(inject(lo, f, n) == (long)n);
        CHECK(readable(fd, 1000));
        unsigned want_len = c.type == SOCK_RAW ? n : n - 14;
        const unsigned char* want = c.type == SOCK_RAW ? f : f + 14;
        unsigned status = u32_at(m, 0), mac = u16_at(m, 12), net = u16_at(m, 14);
        printf("# version %d type %d: status %#x mac %u net %u\n", c.version, c.type, status, mac, net);
        CHECK(status & 1);
        CHECK(mac == c.mac && net == c.net);
        CHECK(u32_at(m, 4) == want_len && u32_at(m, 8) == want_len);
        CHECK(memcmp(m + mac, want, want_len) == 0);
        if (c.version == V1) CHECK(u32_at(m, 20) < 1000000);  // microseconds
        link_sockaddr a;
        memcpy(&a, m + 32, sizeof(a));
        CHECK(a.family == AF_PACKET && a.protocol == ETH_P_TEST && a.ifindex == lo && a.hatype == 772);
        CHECK(u32_at(m, 2048) == 0);  // the next frame is still the kernel's
        set_u32(m, 0, 0);
        CHECK(!readable(fd, 0));
        __sys_munmap((long)m, 8192);
        close(fd);
    }
}

// Four frames, six packets: two drops, and the frame after them is marked.
UTEST(packet_ring, a_full_ring_counts_drops_and_marks_the_next_frame) {
    ring_req r = {4096, 1, 1024, 4};
    unsigned char* m = nullptr;
    int fd = ring_socket(SOCK_RAW, V2, r, &m);
    REQUIRE(fd >= 0);
    int lo = lo_up();
    unsigned char f[64];
    unsigned n = make_frame(f, 40, 1);
    for (int i = 0; i < 6; i++) CHECK(inject_sync(lo, f, n) == (long)n);
    for (unsigned k = 0; k < 4; k++) CHECK(ring_status(m, k * 1024) == 1);
    set_u32(m, 0, 0);
    CHECK(inject_sync(lo, f, n) == (long)n);
    CHECK(ring_status(m, 0) == (1 | 4));
    unsigned st[2] = {9, 9};
    int len = sizeof(st);
    CHECK(getsockopt(fd, SOL_PACKET, PACKET_STATISTICS, st, &len) == 0 && st[0] == 7 && st[1] == 2);
    len = sizeof(st);
    CHECK(getsockopt(fd, SOL_PACKET, PACKET_STATISTICS, st, &len) == 0 && st[0] == 0 && st[1] == 0);
    __sys_munmap((long)m, 4096);
    close(fd);
}

// Version 3: the timer leaves an idle block open and closes a partly
// filled one with 0x20; a block that cannot take the next packet closes
// without it and the packet starts the next block.
UTEST(packet_ring, v3_blocks_close_when_full_or_retired) {
    int lo = lo_up();
    ring_req r = {4096, 4, 2048, 8, 30, 16, 0};
    unsigned char* m = nullptr;
    int fd = ring_socket(SOCK_RAW, V3, r, &m);
    REQUIRE(fd >= 0);
    sleep_ms(100);
    CHECK(u32_at(m, 8) == 0 && !readable(fd, 0));
    unsigned char f[1100];
    unsigned n = make_frame(f, 100, 5);
    CHECK(inject(lo, f, n) == (long)n);
    CHECK(readable(fd, 1000));
    unsigned bs = u32_at(m, 8);
    printf("# block 0: status %#x packets %u first %u seq %u\n", bs, u32_at(m, 12), u32_at(m, 16), u32_at(m, 28));
    CHECK(bs == (1 | 0x20) && u32_at(m, 12) == 1 && u32_at(m, 16) == 64 && u32_at(m, 4) == 48);
    CHECK(u32_at(m, 24) == 0 && u32_at(m, 28) == 1);  // sequence number 1 (64-bit)
    const unsigned char* p = m + 64;
    CHECK(u32_at(p, 0) == 0 && u32_at(p, 12) == n && u32_at(p, 16) == n && (u32_at(p, 20) & 1));
    unsigned mac = u16_at(p, 24), net = u16_at(p, 26);
    CHECK(mac == 82 && net == 96 && memcmp(p + mac, f, n) == 0);
    link_sockaddr a;
    memcpy(&a, p + 48, sizeof(a));
    CHECK(a.family == AF_PACKET && a.ifindex == lo);
    set_u32(m, 8, 0);
    __sys_munmap((long)m, 16384);
    close(fd);

    // A long retirement interval: only filling closes blocks.
    r.retire_tmo = 60000;
    fd = ring_socket(SOCK_RAW, V3, r, &m);
    REQUIRE(fd >= 0);
    n = make_frame(f, 1000, 9);  // 1096 bytes a packet with its headers: three fit a block
    for (int i = 0; i < 4; i++) CHECK(inject_sync(lo, f, n) == (long)n);
    CHECK(u32_at(m, 8) == 1 && u32_at(m, 12) == 3 && u32_at(m, 20) == 64 + 3 * 1096);
    CHECK(u32_at(m, 4096 + 8) == 0 && u32_at(m, 4096 + 28) == 2);  // block 1 open, one packet in it
    CHECK(u32_at(m, 4096 + 12) == 1);
    // The packets of a block chain by their next offsets; the last has 0.
    CHECK(u32_at(m, 64) == 1096 && u32_at(m, 64 + 1096) == 1096 && u32_at(m, 64 + 2 * 1096) == 0);
    __sys_munmap((long)m, 16384);
    close(fd);
}

// Frames marked 0x1 leave on the next send and return to 0; a frame longer
// than the ring allows is marked 0x4 and fails the send, or with option
// 14 is skipped.
UTEST(packet_ring, the_transmit_ring_sends_marked_frames) {
    int lo = lo_up();
    int rx = bound_socket(SOCK_RAW, ETH_P_TEST, lo);
    REQUIRE(rx >= 0);
    for (int loss = 0; loss < 2; loss++) {
        int fd = bound_socket(SOCK_RAW, ETH_P_TEST, lo);
        REQUIRE(fd >= 0);
        CHECK(pset(fd, PACKET_VERSION, V2) == 0 && pset(fd, PACKET_LOSS, loss) == 0);
        ring_req r = {4096, 1, 1024, 4};
        CHECK(set_ring(fd, PACKET_TX_RING, r, V2) == 0);
        unsigned char* m = map_ring(fd, 4096);
        REQUIRE(m);
        pollfd p = {fd, POLLOUT, 0};
        CHECK(poll(&p, 1, 0) == 1 && (p.revents & POLLOUT));
        unsigned char f[64];
        unsigned n = make_frame(f, 50, (unsigned char)(20 + loss));
        // Frame 0 too long when skipping is on; frames 1 and 2 good.
        unsigned first = loss ? 1 : 0;
        if (loss) {
            set_u32(m, 4, 2000);
            set_u32(m, 0, 1);
        }
        for (unsigned k = first; k < first + 2; k++) {
            memcpy(m + k * 1024 + 32, f, n);
            set_u32(m, k * 1024 + 4, n);
            set_u32(m, k * 1024, 1);
        }
        CHECK(sendto(fd, nullptr, 0, 0, nullptr, 0) == 2 * (long)n);
        for (unsigned k = 0; k < first + 2; k++) CHECK(u32_at(m, k * 1024) == 0);
        unsigned char buf[128];
        for (int i = 0; i < 2; i++)
            CHECK(readable(rx, 1000) && recvfrom(rx, buf, sizeof(buf), MSG_DONTWAIT, nullptr, nullptr) == (long)n &&
                  memcmp(buf, f, n) == 0);
        if (!loss) {
            // size_max: the frame less its header, 992 bytes here.
            unsigned k = 2;
            set_u32(m, k * 1024 + 4, 993);
            set_u32(m, k * 1024, 1);
            CHECK_ERR(sendto(fd, nullptr, 0, 0, nullptr, 0), EMSGSIZE);
            CHECK(u32_at(m, k * 1024) == 4);
        }
        __sys_munmap((long)m, 4096);
        close(fd);
    }
    CHECK(recvfrom(rx, nullptr, 0, MSG_DONTWAIT, nullptr, nullptr) == -1);
    close(rx);
}

// A tap shares each frame with the stack, which must still get it as it
// came, whatever the tap did: a ring of either version filled and then
// full, or a plain socket whose queue is full.
UTEST(packet_ring, taps_leave_the_stack_its_frames_whole) {
    alarm(30);
    struct sockaddr_in_u {
        unsigned short family, port;
        unsigned addr;
        unsigned char zero[8];
    };
    const struct {
        int version;  // -1: a plain socket
        const char* what;
    } cases[] = {{V3, "version 3 ring"}, {V2, "version 2 ring"}, {-1, "full plain socket"}};
    int lo = lo_up();
    for (const auto& c : cases) {
        ring_req r = {4096, 2, 2048, 4, 1000, 0, 0};
        unsigned char* m = nullptr;
        int tap = bound_socket(SOCK_RAW, ETH_P_ALL, lo);
        REQUIRE(tap >= 0);
        if (c.version >= 0) {
            REQUIRE(pset(tap, PACKET_VERSION, c.version) == 0 && set_ring(tap, PACKET_RX_RING, r, c.version) == 0);
            m = map_ring(tap, 8192);
            REQUIRE(m);
        } else {
            int small = 1;
            CHECK(setsockopt(tap, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small)) == 0);
        }
        int rx = socket(AF_INET, SOCK_DGRAM, 0), tx = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in_u a = {AF_INET, 0, 0x7f000001, {}};
        int alen = sizeof(a);
        REQUIRE(rx >= 0 && tx >= 0 && bind(rx, &a, sizeof(a)) == 0 && getsockname(rx, &a, &alen) == 0);
        int whole = 0;
        const int sent = 24;
        for (int i = 0; i < sent; i++) {
            unsigned char out[200], in[300];
            for (unsigned k = 0; k < sizeof(out); k++) out[k] = (unsigned char)(i * 13 + k);
            CHECK(sendto(tx, out, sizeof(out), 0, &a, sizeof(a)) == (long)sizeof(out));
            long n = readable(rx, 100) ? recvfrom(rx, in, sizeof(in), MSG_DONTWAIT, nullptr, nullptr) : -1;
            whole += n == (long)sizeof(out) && memcmp(in, out, sizeof(out)) == 0;
        }
        unsigned st[3] = {0, 0, 0};
        int len = c.version == V3 ? 12 : 8;
        CHECK(getsockopt(tap, SOL_PACKET, PACKET_STATISTICS, st, &len) == 0);
        printf("# %s: %d of %d datagrams whole, the tap dropped %u\n", c.what, whole, sent, st[1]);
        CHECK(whole == sent);
        CHECK(st[1] > 0);  // the full tap's drop path ran too
        if (m) __sys_munmap((long)m, 8192);
        close(rx);
        close(tx);
        close(tap);
    }
}

extern "C" int unshare(unsigned long flags);

namespace {

constexpr int PACKET_VNET_HDR = 15, PACKET_TX_HAS_OFF = 19;

// How many kernel log records hold the text.
int kmsg_count(const char* text) {
    int fd = open("/dev/kmsg", O_RDONLY | 04000);
    if (fd < 0) return -1;
    static char rec[1024];
    int n = 0;
    for (;;) {
        long r = read(fd, rec, sizeof(rec) - 1);
        if (r < 0 && errno == EPIPE) continue;  // records overwritten meanwhile
        if (r <= 0) break;
        rec[r] = 0;
        n += strstr(rec, text) != nullptr;
    }
    close(fd);
    return n;
}

// A raw frame of len bytes to lo's zero address: EtherType `type`, then a
// pattern from seed.
void fill_frame(unsigned char* f, unsigned len, unsigned short type, unsigned char seed) {
    memset(f, 0, 12);
    f[12] = (unsigned char)(type >> 8);
    f[13] = (unsigned char)type;
    for (unsigned i = 14; i < len; i++) f[i] = (unsigned char)(seed + i * 13 + (i >> 12));
}

}  // namespace

// The transmit ring lends the frame's pages to the buffer: whatever page
// boundaries the data crosses, the receiver gets the bytes as they were
// when sent, even once the sender refilled the frame; more pages than a
// buffer takes (17) are refused with the kernel's message and mark the
// frame 0x4.  lo takes at most 65536 bytes after the link-layer header,
// 17 pages at most; a frame led by a virtio header may be longer.
UTEST(packet_ring, transmit_frames_lend_their_pages) {
    alarm(30);
    int lo = lo_up();
    // One 18-page frame; its data may start anywhere (option 19).
    const unsigned fsize = 19 * 4096;
    const struct {
        unsigned off;  // of the frame's first byte (its mac field)
        unsigned len;  // of the link-layer frame
        bool vnet;     // led by a 10-byte virtio header
        bool whole;    // sent, else refused for its pages
        const char* what;
    } cases[] = {
        {32, 1000, false, true, "within one page"},
        {4000, 9000, false, true, "across three pages"},
        {4096 - 14, 65550, false, true, "16 whole pages after the header"},
        {4095 - 14, 65550, false, true, "17 pages, the first and last partly"},
        {4096 - 24, 65554, true, true, "17 pages after a virtio header"},
        {4095 - 24, 65554, true, false, "18 pages after a virtio header"},
        {32, 70000, true, false, "18 whole pages after a virtio header"},
    };
    const char* msg = "af_packet: Packet exceed the number of skb frags(17)";
    static unsigned char want[72000], got[72000];
    for (const auto& c : cases) {
        printf("# %s\n", c.what);
        int rx = bound_socket(SOCK_RAW, ETH_P_TEST, lo);
        int fd = bound_socket(SOCK_RAW, ETH_P_TEST, lo);
        REQUIRE(rx >= 0 && fd >= 0);
        int big = 1 << 20;
        CHECK(setsockopt(rx, SOL_SOCKET, SO_RCVBUF, &big, sizeof(big)) == 0);
        CHECK(pset(fd, PACKET_VERSION, V2) == 0 && pset(fd, PACKET_TX_HAS_OFF, 1) == 0);
        CHECK(pset(fd, PACKET_VNET_HDR, c.vnet) == 0);
        ring_req r = {fsize, 1, fsize, 1};
        REQUIRE(set_ring(fd, PACKET_TX_RING, r, V2) == 0);
        unsigned char* m = map_ring(fd, fsize);
        REQUIRE(m);
        fill_frame(want, c.len, ETH_P_TEST, (unsigned char)c.off);
        unsigned vlen = c.vnet ? 10 : 0;
        memset(m + c.off, 0, vlen);  // no checksum, no segmentation
        memcpy(m + c.off + vlen, want, c.len);
        set_u32(m, 4, vlen + c.len);
        unsigned short mac = (unsigned short)c.off;
        memcpy(m + 12, &mac, 2);  // the link-layer offset field
        set_u32(m, 0, 1);
        int before = kmsg_count(msg);
        long sent = sendto(fd, nullptr, 0, 0, nullptr, 0);
        if (c.whole) {
            CHECK(sent == (long)c.len);
            CHECK(u32_at(m, 0) == 0);  // back once the stack let go of the pages
            // The sender writes its next frame over this one at once.
            memset(m + c.off, 0xee, vlen + c.len);
            long n = readable(rx, 1000) ? recvfrom(rx, got, sizeof(got), MSG_DONTWAIT, nullptr, nullptr) : -1;
            CHECK(n == (long)c.len && memcmp(got, want, c.len) == 0);
            CHECK(kmsg_count(msg) == before);
        } else {
            CHECK(sent == -1 && errno == EFAULT);
            CHECK(u32_at(m, 0) == 4);
            CHECK(kmsg_count(msg) == before + 1);
            CHECK(recvfrom(rx, got, sizeof(got), MSG_DONTWAIT, nullptr, nullptr) == -1);
        }
        __sys_munmap((long)m, fsize);
        close(fd);
        close(rx);
    }
}

// A frame sent to a UDP socket on ::1 through lo (in a namespace of its
// own): the socket's queue holds the datagram as sent while the ring's
// frame is written over.
UTEST(packet_ring, a_queued_datagram_keeps_the_bytes_sent) {
    alarm(30);
    pid_t child = fork();
    if (child == 0) {
        if (unshare(0x40000000)) _exit(2);
        int lo = lo_up();
        struct sockaddr_in6_u {
            unsigned short family, port;
            unsigned flowinfo;
            unsigned char addr[16];
            unsigned scope;
        };
        sockaddr_in6_u a = {10, 0, 0, {}, 0};
        a.addr[15] = 1;
        int alen = sizeof(a);
        int udp = socket(10, SOCK_DGRAM, 0);
        if (udp < 0 || bind(udp, &a, sizeof(a)) || getsockname(udp, &a, &alen)) _exit(3);
        int fd = bound_socket(SOCK_RAW, 0x86DD, lo);
        ring_req r = {4 * 4096, 1, 4 * 4096, 1};
        if (fd < 0 || pset(fd, PACKET_VERSION, V2) || set_ring(fd, PACKET_TX_RING, r, V2)) _exit(4);
        unsigned char* m = map_ring(fd, 4 * 4096);
        if (!m) _exit(5);
        // Ethernet, IPv6 from ::1 to ::1, UDP, 6000 payload bytes.
        const unsigned payload = 6000, ulen = 8 + payload, len = 14 + 40 + ulen;
        static unsigned char f[14 + 40 + 8 + 6000];
        memset(f, 0, sizeof(f));
        f[12] = 0x86;
        f[13] = 0xDD;
        unsigned char* ip = f + 14;
        ip[0] = 0x60;
        ip[4] = (unsigned char)(ulen >> 8);
        ip[5] = (unsigned char)ulen;
        ip[6] = 17;
        ip[7] = 64;
        ip[8 + 15] = 1;
        ip[24 + 15] = 1;
        unsigned char* u = ip + 40;
        u[0] = 0x30;  // source port 12345
        u[1] = 0x39;
        memcpy(u + 2, &a.port, 2);
        u[4] = (unsigned char)(ulen >> 8);
        u[5] = (unsigned char)ulen;
        for (unsigned i = 0; i < payload; i++) u[8 + i] = (unsigned char)(i * 31 + 7);
        // The checksum over the pseudo-header and the datagram.
        unsigned long sum = 2 + ulen + 17;  // the two ::1 addresses, the length, the next header
        for (unsigned i = 0; i < ulen; i += 2) sum += (unsigned)(u[i] << 8 | (i + 1 < ulen ? u[i + 1] : 0));
        while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
        unsigned short c = (unsigned short)~sum;
        if (!c) c = 0xffff;
        u[6] = (unsigned char)(c >> 8);
        u[7] = (unsigned char)c;
        memcpy(m + 32, f, len);
        set_u32(m, 4, len);
        set_u32(m, 0, 1);
        long sent = sendto(fd, nullptr, 0, 0, nullptr, 0);
        unsigned status = u32_at(m, 0);
        memset(m + 32, 0x5a, len);
        static unsigned char in[8000];
        long n = readable(udp, 1000) ? recvfrom(udp, in, sizeof(in), MSG_DONTWAIT, nullptr, nullptr) : -1;
        bool same = n == (long)payload && memcmp(in, u + 8, payload) == 0;
        printf("# sent %ld, status %#x, received %ld bytes%s\n", sent, status, n, same ? " as sent" : ", changed");
        _exit(sent == (long)len && status == 0 && same ? 0 : 7);
    }
    REQUIRE(child > 0);
    int st = -1;
    waitpid(child, &st, 0);
    CHECK(WIFEXITED(st) && WEXITSTATUS(st) == 0);
}

// A receive ring too small for a frame queues a full copy as well (option
// 7); nobody may ever read that copy, so it must not hold a transmit
// frame's pages: the sender gets its frame back at once, and the reader
// still gets the whole frame, link-layer header included, as it was sent
// once the sender wrote over it.
UTEST(packet_ring, an_unread_ring_copy_holds_no_transmit_frame) {
    alarm(30);
    constexpr int PACKET_COPY_THRESH = 7;
    int lo = lo_up();
    unsigned char *rm = nullptr, *tm = nullptr;
    int rx = ring_socket(SOCK_RAW, V2, ring_req{4096, 1, 128, 32}, &rm);
    REQUIRE(rx >= 0);
    CHECK(pset(rx, PACKET_COPY_THRESH, 1) == 0);
    // The sender has no hook of its own: the ring is the frame's one receiver.
    int tx = socket(AF_PACKET, SOCK_RAW, 0);
    REQUIRE(tx >= 0 && pset(tx, PACKET_VERSION, V2) == 0);
    ring_req r = {4096, 1, 2048, 2};
    REQUIRE(set_ring(tx, PACKET_TX_RING, r, V2) == 0);
    tm = map_ring(tx, 4096);
    REQUIRE(tm);
    static unsigned char want[1000], got[1100];
    fill_frame(want, sizeof(want), ETH_P_TEST, 3);
    memcpy(tm + 32, want, sizeof(want));
    set_u32(tm, 4, sizeof(want));
    set_u32(tm, 0, 1);
    link_sockaddr a = lo_addr(lo, ETH_P_TEST);
    // Without waiting: a frame kept from the sender would hold a waiting send.
    CHECK(sendto(tx, nullptr, 0, MSG_DONTWAIT, &a, sizeof(a)) == (long)sizeof(want));
    CHECK(readable(rx, 1000));
    CHECK(ring_status(rm, 0) == (0x1 | 0x2));  // cut in the ring, copied whole to the queue
    pollfd p = {tx, POLLOUT, 0};
    CHECK(poll(&p, 1, 500) == 1);
    CHECK(u32_at(tm, 0) == 0);
    memset(tm + 32, 0xee, sizeof(want));
    long n = recvfrom(rx, got, sizeof(got), MSG_DONTWAIT, nullptr, nullptr);
    printf("# the reader got %ld bytes\n", n);
    CHECK(n == (long)sizeof(want));
    CHECK(memcmp(got, want, sizeof(want)) == 0);
    __sys_munmap((long)tm, 4096);
    __sys_munmap((long)rm, 4096);
    close(tx);
    close(rx);
}

namespace {

// An IPv4 fragment from 10.0.0.2 to 10.0.0.1: id 7, offset in bytes, more
// fragments to come or not, the bytes after the IPv4 header.
unsigned ipv4_fragment(unsigned char* f, unsigned off, bool more, const unsigned char* body, unsigned n) {
    memset(f, 0, 34);
    f[12] = 0x08;
    unsigned char* ip = f + 14;
    ip[0] = 0x45;
    unsigned total = 20 + n, fo = off / 8 | (more ? 0x2000 : 0);
    ip[2] = (unsigned char)(total >> 8);
    ip[3] = (unsigned char)total;
    ip[5] = 7;
    ip[6] = (unsigned char)(fo >> 8);
    ip[7] = (unsigned char)fo;
    ip[8] = 64;
    ip[9] = 17;
    ip[12] = ip[16] = 10;
    ip[15] = 2;
    ip[19] = 1;
    unsigned long sum = 0;
    for (int i = 0; i < 20; i += 2) sum += (unsigned)(ip[i] << 8 | ip[i + 1]);
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    ip[10] = (unsigned char)(~sum >> 8);
    ip[11] = (unsigned char)~sum;
    memcpy(ip + 20, body, n);
    return 14 + total;
}

}  // namespace

// A UDP datagram sent from the ring in two IPv4 fragments waits, joined, in
// a socket nobody reads: neither frame may stay lent to it.
UTEST(packet_ring, a_joined_datagram_left_unread_holds_no_frame) {
    alarm(30);
    pid_t child = fork();
    if (child == 0) {
        if (unshare(0x40000000)) _exit(2);
        int lo = lo_up();
        add_lo_address(0x0a000001, 0xffffff00);
        struct sockaddr_in_u {
            unsigned short family, port;
            unsigned addr;
            unsigned char zero[8];
        } a = {2, 0, 0x0a000001, {}};
        int alen = sizeof(a);
        int udp = socket(2, SOCK_DGRAM, 0);
        if (udp < 0 || bind(udp, &a, sizeof(a)) || getsockname(udp, &a, &alen)) _exit(3);
        int fd = bound_socket(SOCK_RAW, 0x0800, lo);
        ring_req r = {4096, 1, 2048, 2};
        if (fd < 0 || pset(fd, PACKET_VERSION, V2) || set_ring(fd, PACKET_TX_RING, r, V2)) _exit(4);
        unsigned char* m = map_ring(fd, 4096);
        if (!m) _exit(5);
        // UDP to the socket's port, no checksum, 1500 bytes of data.
        static unsigned char dgram[8 + 1500], got[1600];
        dgram[0] = 0x30;
        dgram[1] = 0x39;
        memcpy(dgram + 2, &a.port, 2);
        dgram[4] = (unsigned char)(sizeof(dgram) >> 8);
        dgram[5] = (unsigned char)sizeof(dgram);
        for (unsigned i = 8; i < sizeof(dgram); i++) dgram[i] = (unsigned char)(i * 29 + 5);
        // The same two fragments from a plain socket first, as a witness.
        static unsigned char plain[1100];
        int ps = socket(AF_PACKET, SOCK_RAW, 0);
        link_sockaddr to = lo_addr(lo, 0x0800);
        long w0 = sendto(ps, plain, ipv4_fragment(plain, 0, true, dgram, 1008), 0, &to, sizeof(to));
        long w1 = sendto(ps, plain, ipv4_fragment(plain, 1008, false, dgram + 1008, sizeof(dgram) - 1008), 0, &to,
                         sizeof(to));
        long wn = readable(udp, 1000) ? recvfrom(udp, got, sizeof(got), MSG_DONTWAIT, nullptr, nullptr) : -1;
        printf("# plain: sent %ld %ld, received %ld\n", w0, w1, wn);
        if (wn != 1500 || memcmp(got, dgram + 8, 1500)) _exit(6);
        set_u32(m, 4, ipv4_fragment(m + 32, 0, true, dgram, 1008));
        set_u32(m, 2048 + 4, ipv4_fragment(m + 2048 + 32, 1008, false, dgram + 1008, sizeof(dgram) - 1008));
        set_u32(m, 0, 1);
        set_u32(m, 2048, 1);
        long sent = sendto(fd, nullptr, 0, MSG_DONTWAIT, nullptr, 0);
        pollfd p = {udp, POLLIN, 0};
        poll(&p, 1, 1000);
        unsigned s0 = u32_at(m, 0), s1 = u32_at(m, 2048);
        memset(m + 32, 0xee, 2048 - 32);
        memset(m + 2048 + 32, 0xee, 2048 - 32);
        long n = recvfrom(udp, got, sizeof(got), MSG_DONTWAIT, nullptr, nullptr);
        bool same = n == 1500 && memcmp(got, dgram + 8, 1500) == 0;
        printf("# sent %ld, statuses %#x %#x, received %ld bytes%s\n", sent, s0, s1, n, same ? " as sent" : "");
        _exit(sent > 0 && s0 == 0 && s1 == 0 && same ? 0 : 7);
    }
    REQUIRE(child > 0);
    int st = -1;
    waitpid(child, &st, 0);
    CHECK(WIFEXITED(st) && WEXITSTATUS(st) == 0);
}
