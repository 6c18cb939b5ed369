// Input routing by the hint of a receive batch: the hint's route serves a
// packet to the same destination once the packet's source passes the
// martian checks; a hint without a route serves nothing.
#include <orvex/interrupt.h>
#include <orvex/ip.h>
#include <orvex/ktest.h>
#include <orvex/netdevice.h>
#include <orvex/route.h>
#include <orvex/rtnetlink.h>
#include <orvex/skbuff.h>
#include <orvex/string.h>

namespace {

skbuff* ipv4_packet(net_device* dev, u32 saddr, u32 daddr) {
    skbuff* skb = skb_alloc(128, GFP_KERNEL);
    if (!skb) return nullptr;
    u8* h = (u8*)skb_put(skb, 28);
    memset(h, 0, 28);
    h[0] = 0x45;
    h[3] = 28;
    h[8] = 64;
    h[9] = 17;
    memcpy(h + 12, &saddr, 4);
    memcpy(h + 16, &daddr, 4);
    skb_reset_network_header(skb);
    skb->dev = dev;
    skb->proto = htons(ETH_P_IP);
    return skb;
}

}  // namespace

KTEST(route_hint, hinted_input_checks_the_source) {
    local_irq_enable();
    net_device* lo = init_net.loopback_dev;
    rtnl_lock();
    dev_open(lo, nullptr);
    rtnl_unlock();
    // A broadcast from another host: lo's own 127.0.0.1 would be refused as
    // a martian by a full input lookup (lo's packets keep their output route).
    const u32 local = 0xffffffff, peer = 0x0a000001;  // network order on this processor
    skbuff* hint = ipv4_packet(lo, peer, local);
    KT_ASSERT(hint);
    KT_ASSERT(ip_route_input_packet(hint, local, peer, 0, lo) == 0);
    KT_ASSERT(skb_dst(hint) != nullptr);
    static const struct {
        u32 saddr;
        int reason;
    } cases[] = {
        {0xe0000001, SKB_DROP_REASON_IP_INVALID_SOURCE},  // multicast
        {0x00000000, SKB_DROP_REASON_IP_INVALID_SOURCE},
        {0xffffffff, SKB_DROP_REASON_IP_INVALID_SOURCE},
        {0x7f000002, SKB_DROP_REASON_IP_LOCALNET},
        {0x0a000002, 0},
    };
    for (const auto& c : cases) {
        skbuff* skb = ipv4_packet(lo, c.saddr, local);
        KT_ASSERT(skb);
        KT_CHECK_EQ(ip_route_input_hinted(skb, local, c.saddr, 0, lo, hint), c.reason);
        if (!c.reason) KT_CHECK(skb_dst(skb) == skb_dst(hint));
        else KT_CHECK(skb_dst(skb) == nullptr);
        kfree_skb(skb);
    }
    // A hint that carries no route.
    skbuff* bare = ipv4_packet(lo, peer, local);
    skbuff* skb = ipv4_packet(lo, peer, local);
    KT_ASSERT(bare && skb);
    KT_CHECK_EQ(ip_route_input_hinted(skb, local, peer, 0, lo, bare), SKB_DROP_REASON_NOT_SPECIFIED);
    kfree_skb(skb);
    kfree_skb(bare);
    kfree_skb(hint);
}
