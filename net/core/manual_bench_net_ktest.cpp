// Guest-instruction figures of the network core, booted on their own:
//   python3 tests/harness/ktest.py boot build/host/tools/wiisim/wiisim \
//       build/target/bootpack-ktest /tmp/bench.log manual_bench_net
// The console model runs one core cycle per instruction and its time base
// ticks once every 12 cycles, so a time-base delta times 12 over many
// operations is the instruction count per operation.
#include <asm/time.h>
#include <orvex/arp.h>
#include <orvex/flow_dissector.h>
#include <orvex/interrupt.h>
#include <orvex/ktest.h>
#include <orvex/netdevice.h>
#include <orvex/neighbour.h>
#include <orvex/netlink.h>
#include <orvex/rtnetlink.h>
#include <orvex/skbuff.h>
#include <orvex/sock.h>
#include <orvex/socket.h>
#include <orvex/string.h>

#include "ktest_netdev.h"

namespace {

constexpr unsigned N = 500;
constexpr u16 BENCH_ETHERTYPE = 0x88b6;  // local experimental
unsigned received;

int bench_rx(skbuff* skb, net_device*, packet_handler*, net_device*) {
    received++;
    kfree_skb(skb);
    return NET_RX_SUCCESS;
}
packet_handler bench_pt = [] {
    packet_handler p{};
    p.type = htons(BENCH_ETHERTYPE);
    p.func = bench_rx;
    return p;
}();

skbuff* frame(net_device* dev, unsigned len) {
    skbuff* skb = skb_alloc(len, GFP_KERNEL);
    if (!skb) return nullptr;
    u8* p = (u8*)skb_put(skb, len);
    memset(p, 0, len);
    p[12] = (u8)(BENCH_ETHERTYPE >> 8);
    p[13] = (u8)BENCH_ETHERTYPE;
    skb->dev = dev;
    skb->proto = htons(BENCH_ETHERTYPE);
    return skb;
}

}  // namespace

// A frame sent on lo with __dev_queue_xmit until its handler has it (the
// backlog runs when bottom halves come back on), at 64 and 1500 bytes.
KTEST(manual_bench_net, frames_through_lo) {
    net_device* lo = init_net.loopback_dev;
    rtnl_lock();
    dev_open(lo, nullptr);
    rtnl_unlock();
    dev_add_pack(&bench_pt);
    static const unsigned lens[] = {64, 1500};
    for (unsigned len : lens) {
        received = 0;
        unsigned long t0 = get_tbl();
        for (unsigned i = 0; i < N; i++) {
            skbuff* skb = frame(lo, len);
            KT_ASSERT(skb);
            local_bh_disable();
            __dev_queue_xmit(skb, nullptr);
            local_bh_enable();
        }
        unsigned long t = get_tbl() - t0;
        KT_CHECK_EQ(received, N);
        ktest_diag("bench: %u-byte frame through lo, allocation to handler: %lu instructions", len, t * 12 / N);
        ktest_diag("bench: %u-byte frames through lo per guest second: %lu", len,
                   (unsigned long)((u64)N * 60750000 / (t ? t : 1)));
    }
    dev_remove_pack(&bench_pt);
}

// Registering and unregistering a test Ethernet device, final release included.
KTEST(manual_bench_net, device_registration) {
    constexpr unsigned M = 50;
    unsigned long t0 = get_tbl();
    for (unsigned i = 0; i < M; i++) {
        net_device* dev = ktest_netdev::make();
        KT_ASSERT(dev);
        unregister_netdev(dev);
    }
    ktest_diag("bench: register and unregister a test device: %lu instructions", (get_tbl() - t0) * 12 / M);
}

// A netlink socket of protocol 2 made, bound (auto port) and closed.
KTEST(manual_bench_net, netlink_socket_bind_close) {
    unsigned long t0 = get_tbl();
    for (unsigned i = 0; i < N; i++) {
        socket* sock = nullptr;
        KT_ASSERT(sock_create_kern(&init_net, 16, 3, 2, &sock) == 0);
        sockaddr_nl sa{};
        sa.nl_family = 16;
        KT_CHECK_EQ(kernel_bind(sock, (sockaddr*)&sa, sizeof(sa)), 0);
        sock_release(sock);
    }
    ktest_diag("bench: netlink socket, bind and close: %lu instructions", (get_tbl() - t0) * 12 / N);
}

namespace {

// An Ethernet frame with IPv4/TCP or IPv6/UDP headers, as received.
skbuff* dissect_frame(bool v6) {
    u8 b[14 + 40 + 20] = {};
    int n;
    if (!v6) {
        b[12] = 0x08;
        u8* ip = b + 14;
        ip[0] = 0x45, ip[3] = 40, ip[8] = 64, ip[9] = 6;
        ip[12] = 10, ip[15] = 1, ip[16] = 10, ip[19] = 2;
        u8* tcp = ip + 20;
        tcp[0] = 0x30, tcp[1] = 0x39, tcp[2] = 0, tcp[3] = 80, tcp[12] = 0x50, tcp[13] = 0x10;
        n = 14 + 20 + 20;
    } else {
        b[12] = 0x86, b[13] = 0xdd;
        u8* ip = b + 14;
        ip[0] = 0x60, ip[5] = 8, ip[6] = 17, ip[7] = 64;
        ip[8] = 0x20, ip[9] = 0x01, ip[23] = 1, ip[24] = 0x20, ip[25] = 0x01, ip[39] = 2;
        u8* udp = ip + 40;
        udp[0] = 0x13, udp[1] = 0x88, udp[3] = 53, udp[5] = 8;
        n = 14 + 40 + 8;
    }
    return ktest_netdev::received_frame(b, n);
}

}  // namespace

// One flow hash from a fresh dissection of a received frame.
KTEST(manual_bench_net, flow_dissection) {
    static const bool kinds[] = {false, true};
    for (bool v6 : kinds) {
        skbuff* skb = dissect_frame(v6);
        KT_ASSERT(skb);
        unsigned long t0 = get_tbl();
        for (unsigned i = 0; i < N; i++) {
            skb->hash = 0;
            skb->hash_l4 = 0;
            skb->hash_sw = 0;
            __skb_get_hash_net(nullptr, skb);
        }
        ktest_diag("bench: flow hash of an %s frame: %lu instructions", v6 ? "IPv6/UDP" : "IPv4/TCP",
                   (get_tbl() - t0) * 12 / N);
        KT_CHECK(skb->hash_l4);
        kfree_skb(skb);
    }
}

// Finding a next hop's ARP entry on output (the entry exists), reference
// taken and dropped.
KTEST(manual_bench_net, neighbour_lookup_on_output) {
    net_device* dev = ktest_netdev::make(&ktest_netdev::drop_ops, true);
    KT_ASSERT(dev);
    const u32 hop = 0x0a000002;  // 10.0.0.2 (the processor is big-endian)
    neighbour* n = arp_neigh_for_hop(dev, hop);
    KT_ASSERT(!IS_ERR_OR_NULL(n));
    neigh_release_ref(n);
    unsigned long t0 = get_tbl();
    for (unsigned i = 0; i < N; i++) {
        rcu_read_lock();
        neighbour* m = arp_neigh_for_hop(dev, hop);
        rcu_read_unlock();
        KT_ASSERT(m == n);
        neigh_release_ref(m);
    }
    ktest_diag("bench: ARP entry of a next hop on output: %lu instructions", (get_tbl() - t0) * 12 / N);
    unregister_netdev(dev);
}

namespace {

// Instructions per dump: `req` sent to the kernel on a socket of
// `protocol`, replies read up to the done message; `*items` counts the
// replies of `item_type` in the first dump.
unsigned long dump_cost(int protocol, const void* req, unsigned req_len, u16 item_type, unsigned* items) {
    socket* sock = nullptr;
    if (sock_create_kern(&init_net, 16, 3, protocol, &sock)) return 0;
    static u8 buf[8192];
    netlink_address kernel{};
    kernel.nl_family = 16;
    constexpr unsigned M = 50;
    *items = 0;
    unsigned long t0 = get_tbl();
    for (unsigned i = 0; i < M; i++) {
        msghdr m{};
        m.msg_name = &kernel;
        m.msg_namelen = sizeof(kernel);
        kvec v = {(void*)req, req_len};
        if (kernel_sendmsg(sock, &m, &v, 1, req_len) != (int)req_len) break;
        for (bool done = false; !done;) {
            msghdr r{};
            kvec w = {buf, sizeof(buf)};
            int n = kernel_recvmsg(sock, &r, &w, 1, sizeof(buf), MSG_DONTWAIT);
            if (n <= 0) break;
            for (int off = 0; off + 16 <= n;) {
                u32 len;
                u16 type;
                memcpy(&len, buf + off, 4);
                memcpy(&type, buf + off + 4, 2);
                if (type == 3) done = true;  // NLMSG_DONE
                else if (i == 0 && type == item_type) (*items)++;
                if (len < 16) break;
                off += (int)((len + 3) & ~3u);
            }
        }
    }
    unsigned long t = (get_tbl() - t0) * 12 / M;
    sock_release(sock);
    return t;
}

}  // namespace

// The RTM_GETLINK dump of lo (the only device left registered here) and
// the nlctrl family dump.
KTEST(manual_bench_net, getlink_and_nlctrl_dumps) {
    struct {
        u32 len;
        u16 type, flags;
        u32 seq, pid;
        u8 body[16];
    } getlink = {32, 18, 0x301, 1, 0, {}}, families = {20, 16, 0x301, 1, 0, {3, 1}};  // request | dump
    unsigned links, fams;
    unsigned long t = dump_cost(0, &getlink, 32, 16, &links);
    KT_CHECK(links >= 1);
    ktest_diag("bench: RTM_GETLINK dump of %u links: %lu instructions", links, t);
    t = dump_cost(16, &families, 20, 16, &fams);
    KT_CHECK(fams >= 1);
    ktest_diag("bench: nlctrl family dump of %u families: %lu instructions", fams, t);
}
