// Guest figures of packet-socket capture on lo (bench_clock.h): one TCP
// stream of 4 MiB at MTU 1500 with lo's segmentation off (MSS-sized
// frames), run once uncaptured and then captured whole by plain receives
// (recvfrom) and by a version 3 receive ring; frames per guest second and
// the instructions each captured frame adds.  Run by hand:
//   wiisim --cmdline "norandmaps console=usbgeckocon1 single -- /test/manual_bench_packet" \
//     --initrd build/target/user-tests.cpio.lz4 --gecko stdio --escape none build/target/bootpack
#include <stdio.h>
#include <stdlib.h>

#include "bench_clock.h"
#include "syscalls.h"
#include "tcp_helpers.h"

namespace {

constexpr int AF_PACKET = 17, SOL_PACKET = 263, PACKET_RX_RING = 5, PACKET_STATISTICS = 6, PACKET_VERSION = 10;
constexpr int TPACKET_V3 = 2;
constexpr unsigned kBlock = 65536, kBlocks = 64;

unsigned u32_at(const unsigned char* p, unsigned off) {
    unsigned v;
    memcpy(&v, p + off, 4);
    return v;
}

enum class capture { none, plain, ring_v3 };

// A packet socket on lo taking every frame, either read by recvfrom or
// filled into a mapped version 3 ring.
struct tap {
    int fd = -1;
    unsigned char* ring = nullptr;
    unsigned block = 0;
    long frames = 0, bytes = 0;

    bool open(capture how) {
        static char idx[16];
        if (utest_read_file("/sys/class/net/lo/ifindex", idx, sizeof(idx) - 1) <= 0) return false;
        fd = socket(AF_PACKET, 3, 0x0003);  // raw frames, all protocols
        link_sockaddr a{};
        a.family = AF_PACKET;
        a.protocol = 0x0003;
        a.ifindex = atoi(idx);
        if (fd < 0) return false;
        if (how == capture::plain) {
            set_int(fd, SOL_SOCKET, 33, 4 << 20);  // receive buffer, forced: room for a whole burst
        } else {
            unsigned req[7] = {kBlock, kBlocks, 2048, kBlock / 2048 * kBlocks, 2, 0, 0};  // retire after 2 ms
            if (set_int(fd, SOL_PACKET, PACKET_VERSION, TPACKET_V3) ||
                setsockopt(fd, SOL_PACKET, PACKET_RX_RING, req, sizeof(req)))
                return false;
            long m = __sys_mmap(nullptr, (unsigned long)kBlock * kBlocks, 3, 1, fd, 0);
            if ((unsigned long)m >= (unsigned long)-4095) return false;
            ring = (unsigned char*)m;
        }
        return bind(fd, &a, sizeof(a)) == 0;
    }

    // Takes every frame user space has been handed so far.
    void drain() {
        static unsigned char buf[70000];
        if (!ring) {
            for (long got; (got = recvfrom(fd, buf, sizeof(buf), MSG_DONTWAIT_U, nullptr, nullptr)) >= 0;) {
                frames++;
                bytes += got;
            }
            return;
        }
        for (;;) {
            unsigned char* b = ring + (unsigned long)block * kBlock;
            if (!(__atomic_load_n((unsigned*)(b + 8), __ATOMIC_ACQUIRE) & 1)) return;  // still the kernel's
            unsigned n = u32_at(b, 12);
            const unsigned char* p = b + u32_at(b, 16);
            for (unsigned i = 0; i < n; i++) {
                bytes += u32_at(p, 12);
                p += u32_at(p, 0);
            }
            frames += n;
            __atomic_store_n((unsigned*)(b + 8), 0u, __ATOMIC_RELEASE);
            block = (block + 1) % kBlocks;
        }
    }

    // Frames the socket dropped (the statistics read clears them).
    unsigned drops() {
        unsigned st[3] = {0, 0, 0};
        int len = ring ? 12 : 8;
        return getsockopt(fd, SOL_PACKET, PACKET_STATISTICS, st, &len) ? ~0u : st[1];
    }

    void close_all() {
        if (ring) __sys_munmap((void*)ring, (unsigned long)kBlock * kBlocks);
        close(fd);
    }
};

// The stream from c to s, non-blocking in one process, the tap drained
// after every round.
bool stream(int c, int s, long total, tap* t) {
    static char out[65536], in[65536];
    memset(out, 0x5a, sizeof(out));
    long sent = 0, got = 0;
    long long end = utest_now_ms() + 60000;
    while (got < total) {
        if (utest_now_ms() > end) return false;
        if (sent < total) {
            long w = send_n(c, out, total - sent < (long)sizeof(out) ? total - sent : (long)sizeof(out));
            if (w > 0) sent += w;
            else if (w != -EAGAIN) return false;
        }
        long r = recvfrom(s, in, sizeof(in), MSG_DONTWAIT_U, nullptr, nullptr);
        if (r > 0) got += r;
        else if (r == 0 || errno != EAGAIN) return false;
        if (t) t->drain();
        if (r < 0 && sent >= total) {
            pollfd p = {s, 0x1, 0};
            poll(&p, 1, 5);
        }
    }
    return true;
}

} // namespace

UTEST_SETUP(lo) { lo_up(); }

UTEST(manual_bench_packet, v3_ring_against_plain_receives) {
    alarm(200);
    REQUIRE(lo_mtu(1500) == 0 && lo_tso(false) == 0);
    const long total = 4l << 20;
    const struct {
        capture how;
        const char* name;
    } ways[] = {{capture::none, "no capture"}, {capture::plain, "plain receives"}, {capture::ring_v3, "version 3 ring"}};
    unsigned long long base = 0;
    for (const auto& w : ways) {
        int lfd = listener(0), c, s;
        REQUIRE(lfd >= 0 && pair(lfd, &c, &s));
        fcntl(c, 4, fcntl(c, 3) | SOCK_NONBLOCK_FLAG);
        fcntl(s, 4, fcntl(s, 3) | SOCK_NONBLOCK_FLAG);
        tap t;
        bool tapped = w.how != capture::none;
        if (tapped) REQUIRE(t.open(w.how));
        bench::span sp;
        CHECK(stream(c, s, total, tapped ? &t : nullptr));
        // The ring's last block closes when its retirement timer runs; every
        // run waits as long.
        usleep(5000);
        if (tapped) t.drain();
        sp.stop();
        unsigned long long ins = sp.instructions();
        if (!tapped) {
            base = ins;
            printf("# 4 MiB at MTU 1500, %s: %llu instructions, %lu guest ms\n", w.name, ins, sp.ms());
        } else {
            unsigned dropped = t.drops();
            CHECK(dropped == 0);
            printf("# 4 MiB at MTU 1500, %s: %ld frames (%ld bytes, %u dropped) in %lu guest ms (%lu idle), %lu frames "
                   "per guest second, %llu instructions (%lld per frame over no capture)\n",
                   w.name, t.frames, t.bytes, dropped, sp.ms(), sp.idle_ms(), (unsigned long)(t.frames / sp.secs()),
                   ins, t.frames ? ((long long)ins - (long long)base) / t.frames : 0);
            t.close_all();
        }
        close(c);
        close(s);
        close(lfd);
    }
    lo_tso(true);
    lo_mtu(65536);
}
