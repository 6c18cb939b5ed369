// A kernel reply to a received packet that carried a record-route option:
// it goes back to the source with the option echoed and the transport
// checksum folded in at the asked place.
#include <orvex/checksum.h>
#include <orvex/delay.h>
#include <orvex/dst.h>
#include <orvex/err.h>
#include <orvex/inet_sock.h>
#include <orvex/inetdevice.h>
#include <orvex/ip.h>
#include <orvex/ktest.h>
#include <orvex/net_namespace.h>
#include <orvex/netdevice.h>
#include <orvex/route.h>
#include <orvex/rtnetlink.h>
#include <orvex/socket.h>
#include <orvex/string.h>
#include <orvex/tcp.h>

#include "netns_ktest.h"

namespace {


// A received TCP segment with an empty record-route option, routed and
// its options compiled as the receive path does.
skbuff* received_with_record_route(net* ns) {
    skbuff* skb = skb_alloc(128, GFP_KERNEL);
    if (!skb) return nullptr;
    skb_reserve_head(skb, 32);
    u8* p = (u8*)skb_put_zero(skb, 28 + 20);
    iphdr* iph = (iphdr*)p;
    iph->ihl_version = 0x47;
    iph->tot_len = 48;
    iph->ttl = 64;
    iph->protocol = IPPROTO_TCP;
    iph->saddr = iph->daddr = ip4_hton(0x7f000001);
    const u8 rr[8] = {7, 7, 4, 0, 0, 0, 0, 1};  // record route with one slot, then a no-op
    memcpy(p + 20, rr, sizeof(rr));
    ip_send_check(iph);
    tcphdr* th = (tcphdr*)(p + 28);
    th->source = 5501;
    th->dest = 5502;
    skb->dev = ns->loopback_dev;
    skb->proto = 0x0800;
    skb_reset_network_header(skb);
    skb->trans_offset = (u16)(skb->net_offset + 28);
    memset(IPCB(skb), 0, sizeof(ip_skb_cb));
    if (ip_route_input_packet(skb, iph->daddr, iph->saddr, 0, ns->loopback_dev)) {
        kfree_skb(skb);
        return nullptr;
    }
    IPCB(skb)->opt.optlen = 8;
    if (ip_options_check(ns, &IPCB(skb)->opt, skb)) {
        kfree_skb(skb);
        return nullptr;
    }
    return skb;
}

}  // namespace

KTEST(ip_reply, options_echoed_and_checksum_folded) {
    net* ns = ktest_netns_with_lo_up(true);
    KT_ASSERT(ns);
    socket* watch;  // sees every TCP packet that arrives
    KT_ASSERT(sock_create_kern(ns, AF_INET, SOCK_RAW, IPPROTO_TCP, &watch) == 0);
    struct sock* ctl;
    KT_ASSERT(inet_ctl_sock_make(&ctl, AF_INET, SOCK_RAW, IPPROTO_TCP, ns) == 0);
    skbuff* in = received_with_record_route(ns);
    KT_ASSERT(in);
    KT_CHECK(IPCB(in)->opt.rr != 0);
    const u32 local = ip4_hton(0x7f000001);
    tcphdr reply{};
    reply.source = 5502;
    reply.dest = 5501;
    reply.doff_res = 5 << 4;
    reply.flags = TCPHDR_RST;
    ip_reply_arg arg{};
    arg.iov = {&reply, sizeof(reply)};
    arg.csum = csum_tcpudp_nofold(local, local, sizeof(reply), IPPROTO_TCP, 0);
    arg.csumoffset = 8;  // the TCP checksum field
    ip_reply_unicast(ctl, nullptr, in, &IPCB(in)->opt, local, local, &arg, sizeof(reply), 0, 0);
    skb_dst_drop(in);
    kfree_skb(in);
    u8 got[128];
    int n = -1;
    for (int i = 0; i < 50 && n < 0; i++) {
        msghdr m{};
        kvec v = {got, sizeof(got)};
        n = kernel_recvmsg(watch, &m, &v, 1, sizeof(got), MSG_DONTWAIT);
        if (n < 0) msleep(2);
    }
    KT_ASSERT(n == 28 + 20);
    KT_CHECK_EQ(got[0], 0x47);  // the header grew by the echoed option
    KT_CHECK_EQ(got[20], 7);
    const tcphdr* th = (const tcphdr*)(got + 28);
    KT_CHECK_EQ(th->flags, TCPHDR_RST);
    KT_CHECK_EQ(th->dest, 5501);
    KT_CHECK_EQ(csum_tcpudp_magic(local, local, 20, IPPROTO_TCP, csum_partial(th, 20, 0)), 0);
    sock_release(watch);
    sock_release(ctl->sk_socket);
    put_net(ns);
}
