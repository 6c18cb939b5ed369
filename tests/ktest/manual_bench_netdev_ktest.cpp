// Guest-instruction figures of the device layer, from the time base (the
// console model runs 12 instructions per time-base tick): one frame sent on
// the loopback device and received back at 64 and 1500 bytes, the
// routing-netlink dump of lo, and registering and unregistering a test
// device with its final release.
// Run by hand: ktest.py boot WIISIM BOOTPACK LOG manual_bench_netdev
#include <asm/time.h>
#include <orvex/ktest.h>
#include <orvex/netdevice.h>
#include <orvex/netlink.h>
#include <orvex/rtnetlink.h>
#include <orvex/sock.h>
#include <orvex/string.h>

// Times three separate paths of the device layer, each by reading the time base before and after a
// loop and converting the difference to instructions per round. The loopback phase sends frames
// that come back through a packet handler, which counts them in a shared counter that the loop
// resets for each size and checks afterwards. The later phases send link dump requests over a
// netlink socket, then register and unregister a device whose operations table has only a transmit
// routine.
extern "C" net_device* alloc_etherdev_mqs(int sizeof_priv, unsigned int txqs, unsigned int rxqs);

namespace {

int received;
// Takes over the delivered buffer, so it must free it; the sending loop keeps no reference of its
// own.
int bench_rx(skbuff* skb, net_device*, packet_handler*, net_device*) {
    received++;
    kfree_skb(skb);
    return 0;
}
packet_handler bench_pt = [] {
    packet_handler p{};
    // Kept in network byte order to match bytes 12 and 13 of the frames built below, 0x88 then
    // 0xb5.
    p.type = htons(0x88b5);
    p.func = bench_rx;
    return p;
}();

// The u32 subtraction stays right across one wrap of the time base. For example, 1000 ticks over
// 200 rounds give 1000 * 12 / 200 = 60. The count n must not be zero.
unsigned long insns(u32 start, u32 end, int n) { return (unsigned long)(end - start) * 12ul / (unsigned long)n; }

int bench_xmit(skbuff* skb, net_device*) {
    kfree_skb(skb);
    return NETDEV_TX_OK;
}
const netdev_ops_table bench_ops = [] {
    netdev_ops_table t{};
    t.ndo_start_xmit = bench_xmit;
    return t;
}();

}  // namespace

KTEST(manual_bench_netdev, instructions) {
    net_device* lo = init_net.loopback_dev;
    rtnl_lock();
    dev_open(lo, nullptr);
    rtnl_unlock();
    dev_add_pack(&bench_pt);
    const unsigned int sizes[] = {64, 1500};
    for (unsigned int len : sizes) {
        const int rounds = 200;
        received = 0;
        u32 t0 = get_tbl();
        for (int i = 0; i < rounds; i++) {
            skbuff* skb = skb_alloc(len, GFP_KERNEL);
            KT_ASSERT(skb);
            // The length covers the whole frame, so 64 bytes are a 14-byte header and 50 bytes of
            // payload. Only the header is cleared.
            u8* p = (u8*)skb_put(skb, len);
            memset(p, 0, 14);
            p[12] = 0x88;
            p[13] = 0xb5;
            skb->dev = lo;
            __dev_queue_xmit(skb, nullptr);
        }
        u32 t1 = get_tbl();
        // Passes only if the handler has run for all 200 frames by now, so delivery is part of the
        // timed span.
        KT_CHECK_EQ(received, rounds);
        unsigned long per = insns(t0, t1, rounds);
        ktest_diag("lo frame of %u bytes: %lu instructions, %lu frames per guest second", len, per,
                   per ? 729000000ul / per : 0);
    }
    dev_remove_pack(&bench_pt);
    rtnl_lock();
    dev_close(lo);
    rtnl_unlock();
    {
        socket* s = nullptr;
        KT_ASSERT(sock_create_kern(&init_net, AF_NETLINK, SOCK_RAW, 0, &s) == 0);
        alignas(4) static char req[32];
        alignas(4) static char in[8192];
        nlmsghdr* h = (nlmsghdr*)req;
        // A 16-byte header plus 16 bytes that stay zero because the buffer is static.
        h->nlmsg_len = 32;
        h->nlmsg_type = RTM_GETLINK;
        h->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
        const int rounds = 50;
        u32 t0 = get_tbl();
        for (int i = 0; i < rounds; i++) {
            sockaddr_nl to = {AF_NETLINK, 0, 0, 0};
            msghdr m{};
            m.msg_name = &to;
            m.msg_namelen = sizeof(to);
            kvec v = {req, 32};
            kernel_sendmsg(s, &m, &v, 1, 32);
            // Takes up to two queued replies per request; MSG_DONTWAIT keeps a round from blocking
            // when fewer are there.
            for (int k = 0; k < 2; k++) {
                msghdr mr{};
                kvec vr = {in, sizeof(in)};
                kernel_recvmsg(s, &mr, &vr, 1, sizeof(in), MSG_DONTWAIT);
            }
        }
        u32 t1 = get_tbl();
        ktest_diag("RTM_GETLINK dump of lo: %lu instructions", insns(t0, t1, rounds));
        sock_release(s);
    }
    {
        const int rounds = 20;
        u32 t0 = get_tbl();
        for (int i = 0; i < rounds; i++) {
            net_device* dev = alloc_etherdev_mqs(0, 1, 1);
            KT_ASSERT(dev);
            dev->ops = &bench_ops;
            // The loop never frees the device itself; this flag leaves the final release to
            // unregistering, which puts it inside the timed span.
            dev->needs_free = 1;
            KT_ASSERT(register_netdev(dev) == 0);
            unregister_netdev(dev);
        }
        u32 t1 = get_tbl();
        ktest_diag("register + unregister of a test device, final release included: %lu instructions",
                   insns(t0, t1, rounds));
    }
}
