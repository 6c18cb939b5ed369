// Guest-instruction figures of the IPv4 datagram path over lo, from the
// time base (the console model runs 12 instructions per time-base tick):
// UDP round trips of 64 bytes, one-way 8 KiB datagrams (fragmented at lo's
// own MTU, so sent whole), and ICMP echo round trips through a raw socket.
// Run by hand: ktest.py boot WIISIM BOOTPACK LOG manual_bench_inet
#include <asm/time.h>
#include <orvex/inet_sock.h>
#include <orvex/irqflags.h>
#include <orvex/ktest.h>
#include <orvex/net_namespace.h>
#include <orvex/netdevice.h>
#include <orvex/rtnetlink.h>
#include <orvex/socket.h>
#include <orvex/string.h>

namespace {

// Unsigned 32-bit subtraction keeps the difference right across one wrap of the time base's low
// word. 1000 ticks over 200 rounds give 1000 * 12 / 200 = 60. n must not be zero.
unsigned long insns(u32 start, u32 end, int n) { return (unsigned long)(end - start) * 12ul / (unsigned long)n; }

socket* udp_at(u16 port) {
    socket* s = nullptr;
    if (sock_create_kern(&init_net, AF_INET, SOCK_DGRAM, 0, &s)) return nullptr;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // No byte swap: the console's PowerPC is big-endian, so host order is already network order.
    // The same holds for the address.
    a.sin_port = port;
    a.sin_addr = INADDR_LOOPBACK;
    if (kernel_bind(s, (sockaddr*)&a, sizeof(a))) return nullptr;
    return s;
}

int send_to(socket* s, u16 port, void* buf, size_t len) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = port;
    a.sin_addr = INADDR_LOOPBACK;
    msghdr m{};
    m.msg_name = &a;
    m.msg_namelen = sizeof(a);
    kvec v = {buf, len};
    return kernel_sendmsg(s, &m, &v, 1, len);
}

int recv_from(socket* s, void* buf, size_t len) {
    msghdr m{};
    kvec v = {buf, len};
    // With MSG_DONTWAIT an empty queue gives an error instead of a sleep, so a lost datagram ends
    // the caller's loop rather than hanging the test.
    return kernel_recvmsg(s, &m, &v, 1, len, MSG_DONTWAIT);
}

}  // namespace

KTEST(manual_bench_inet, udp_and_ping) {
    local_irq_enable();
    net_device* lo = init_net.loopback_dev;
    // Opening or closing a device requires the RTNL lock.
    rtnl_lock();
    dev_open(lo, nullptr);
    rtnl_unlock();
    socket* a = udp_at(6001);
    socket* b = udp_at(6002);
    KT_ASSERT(a && b);
    // Static because 8 KiB is too much for a kernel stack. Sends and receives share it, and only
    // lengths are checked, not contents.
    static u8 buf[8192];
    {
        const int rounds = 200;
        int ok = 0;
        u32 t0 = get_tbl();
        for (int i = 0; i < rounds; i++) {
            if (send_to(a, 6002, buf, 64) != 64) break;
            if (recv_from(b, buf, sizeof(buf)) != 64) break;
            if (send_to(b, 6001, buf, 64) != 64) break;
            if (recv_from(a, buf, sizeof(buf)) != 64) break;
            ok++;
        }
        u32 t1 = get_tbl();
        // The figure below divides by rounds even after an early break, so it means something only
        // when this check passes.
        KT_CHECK_EQ(ok, rounds);
        unsigned long per = insns(t0, t1, rounds);
        // 729000000 is 12 instructions times 60.75 million ticks a second; 72900 instructions per
        // trip would give 10000 trips.
        ktest_diag("UDP round trip of 64 bytes: %lu instructions, %lu round trips per guest second", per,
                   per ? 729000000ul / per : 0);
    }
    {
        const int rounds = 100;
        int ok = 0;
        u32 t0 = get_tbl();
        for (int i = 0; i < rounds; i++) {
            if (send_to(a, 6002, buf, sizeof(buf)) != (int)sizeof(buf)) break;
            if (recv_from(b, buf, sizeof(buf)) != (int)sizeof(buf)) break;
            ok++;
        }
        u32 t1 = get_tbl();
        KT_CHECK_EQ(ok, rounds);
        unsigned long per = insns(t0, t1, rounds);
        // Dividing before multiplying by 8 keeps the product within 32 bits, at the cost of
        // rounding down to a multiple of 8.
        ktest_diag("UDP datagram of 8 KiB sent and received: %lu instructions, %lu KiB per guest second", per,
                   per ? 729000000ul / per * 8 : 0);
    }
    sock_release(a);
    sock_release(b);
    {
        socket* r = nullptr;
        KT_ASSERT(sock_create_kern(&init_net, AF_INET, SOCK_RAW, IPPROTO_ICMP, &r) == 0);
        const int rounds = 100;
        int ok = 0;
        // The timed span includes building each request and its checksum.
        u32 t0 = get_tbl();
        for (int i = 0; i < rounds; i++) {
            // Type 8 is an echo request; the checksum bytes must be zero while summing, and i
            // stays below 100, so it fits the low sequence byte.
            u8 req[8 + 56] = {8, 0, 0, 0, 0x12, 0x34, 0, (u8)i};
            u32 sum = 0;
            // For i = 5 the words add up to 0x0800 + 0x1234 + 0x0005 = 0x1a39, whose complement
            // 0xe5c6 is stored high byte first.
            for (unsigned k = 0; k < sizeof(req); k += 2) sum += (u32)(req[k] << 8 | req[k + 1]);
            while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
            req[2] = (u8)(~sum >> 8);
            req[3] = (u8)~sum;
            if (send_to(r, 0, req, sizeof(req)) != (int)sizeof(req)) break;
            int n;
            // Over loopback the raw socket can also receive the request itself, so messages are
            // skipped until type 0, the echo reply. The type follows the 20-byte IP header, which
            // raw receives include.
            do n = recv_from(r, buf, sizeof(buf));
            while (n > 0 && buf[20] != 0);
            if (n != 20 + (int)sizeof(req)) break;
            ok++;
        }
        u32 t1 = get_tbl();
        KT_CHECK_EQ(ok, rounds);
        unsigned long per = insns(t0, t1, rounds);
        ktest_diag("ICMP echo round trip of 56 bytes: %lu instructions, %lu per guest second", per,
                   per ? 729000000ul / per : 0);
        sock_release(r);
    }
    rtnl_lock();
    dev_close(lo);
    rtnl_unlock();
}
