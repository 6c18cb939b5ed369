// UDPv6 early demultiplexing on an Ethernet test device: a datagram that
// matches a connected socket exactly carries the socket before routing,
// and from the second datagram on the input route the socket kept; other
// datagrams carry nothing and are found by the socket lookup.
#include <orvex/errno.h>
#include <orvex/if_packet.h>
#include <orvex/interrupt.h>
#include <orvex/ipv6_sock.h>
#include <orvex/ktest.h>
#include <orvex/socket.h>
#include <orvex/tcp_conn.h>
#include <orvex/udp.h>

#include "ktest_eth.h"

using namespace ktest_eth;

namespace {

constexpr in6_addr net_a = v6(0x2001, 0xdb8, 0), self = v6(0x2001, 0xdb8, 1), peer = v6(0x2001, 0xdb8, 0x10);

// A datagram from peer:sport to self:5000 as it leaves input validation:
// data at the network header.
skbuff* datagram(net_device* dev, u16 sport) {
    skbuff* skb = skb_alloc(64 + 40 + 16, GFP_KERNEL);
    if (!skb) return nullptr;
    skb_reserve_head(skb, 64);
    u8* p = (u8*)skb_put(skb, 40 + 16);
    memset(p, 0, 56);
    ipv6hdr* h = (ipv6hdr*)p;
    h->word0 = 0x60000000u;
    h->payload_len = 16;
    h->nexthdr = 17;
    h->hop_limit = 64;
    h->saddr = peer;
    h->daddr = self;
    put_unaligned_be16(sport, p + 40);
    put_unaligned_be16(5000, p + 42);
    put_unaligned_be16(16, p + 44);
    skb_reset_network_header(skb);
    skb->trans_offset = (u16)(skb->net_offset + 40);
    skb->dev = dev;
    skb->pkttype = PACKET_HOST;
    return skb;
}

sockaddr_in6 sa(const in6_addr& a, u16 port) {
    sockaddr_in6 s{};
    s.sin6_family = AF_INET6;
    s.sin6_port = htons(port);
    s.sin6_addr = a;
    return s;
}

}  // namespace

KTEST(ipv6_udp_demux, a_connected_socket_is_found_before_routing) {
    local_irq_enable();
    net_device* dev = new_eth("udm0", 0x51);
    KT_ASSERT(dev);
    inet6_address* ifp = add_addr(dev, self, IFA_F_PERMANENT | IFA_F_NODAD);
    KT_ASSERT(!IS_ERR(ifp));
    KT_ASSERT(device_route(dev, net_a, 64, RTN_UNICAST, true) == 0);
    neighbour* n = permanent_neighbour(dev, peer, peer_mac);
    msleep(50);
    socket* s = nullptr;
    KT_ASSERT(sock_create_kern(&init_net, AF_INET6, SOCK_DGRAM, IPPROTO_UDP, &s) == 0);
    sockaddr_in6 local = sa(self, 5000), remote = sa(peer, 4000);
    KT_CHECK_EQ(kernel_bind(s, (sockaddr*)&local, sizeof(local)), 0);
    KT_CHECK_EQ(kernel_connect(s, (sockaddr*)&remote, sizeof(remote), 0), 0);
    // Only an exact match is attached.
    struct {
        u16 sport;
        bool attached;
    } const rows[] = {{4000, true}, {4001, false}};
    for (const auto& r : rows) {
        skbuff* skb = datagram(dev, r.sport);
        KT_ASSERT(skb);
        rcu_read_lock();
        udp6_early_demux(skb);
        rcu_read_unlock();
        KT_CHECK_EQ(skb->sk == s->sk, r.attached);
        kfree_skb(skb);
    }
    // Through the receive path: the first datagram leaves its input route
    // with the socket, which the next ones carry in from the start.
    KT_CHECK(!READ_ONCE(inet_sk(s->sk)->rx_dst));
    static u8 udp[8 + 8];
    for (int i = 0; i < 2; i++) {
        memset(udp, 0, sizeof(udp));
        put_unaligned_be16(4000, udp);
        put_unaligned_be16(5000, udp + 2);
        put_unaligned_be16(sizeof(udp), udp + 4);
        u16 c = csum_ipv6_magic(peer.s6_addr32, self.s6_addr32, sizeof(udp), 17, csum_partial(udp, sizeof(udp), 0));
        put_unaligned_be16(c ? c : 0xffff, udp + 6);
        receive_packet(dev, peer, self, 17, udp, sizeof(udp), 64);
        KT_CHECK(READ_ONCE(inet_sk(s->sk)->rx_dst) != nullptr);
    }
    KT_CHECK_EQ(skb_queue_len(&s->sk->sk_receive_queue) + skb_queue_len(&udp_sk(s->sk)->reader_queue), 2u);
    skbuff* skb = datagram(dev, 4000);
    KT_ASSERT(skb);
    rcu_read_lock();
    udp6_early_demux(skb);
    rcu_read_unlock();
    KT_CHECK(skb->sk == s->sk && skb_dst(skb) == READ_ONCE(inet_sk(s->sk)->rx_dst));
    kfree_skb(skb);
    sock_release(s);
    if (n) neigh_release_ref(n);
    inet6_addr_release(ifp);
    device_route(dev, net_a, 64, RTN_UNICAST, false);
    unregister_netdev(dev);
}

namespace {

int hook_calls, hook_answer;
int count_and_answer(struct sock*, skbuff* skb) {
    hook_calls++;
    if (hook_answer <= 0) kfree_skb(skb);
    return hook_answer;
}

}  // namespace

// An encapsulation socket's receive hook sees each datagram first: one
// that takes it leaves nothing to queue, one that passes it on lets the
// datagram be queued as usual.
KTEST(ipv6_udp_demux, encapsulation_hooks_see_datagrams_first) {
    local_irq_enable();
    net_device* dev = new_eth("udm1", 0x52);
    KT_ASSERT(dev);
    inet6_address* ifp = add_addr(dev, self, IFA_F_PERMANENT | IFA_F_NODAD);
    KT_ASSERT(!IS_ERR(ifp));
    KT_ASSERT(device_route(dev, net_a, 64, RTN_UNICAST, true) == 0);
    neighbour* n = permanent_neighbour(dev, peer, peer_mac);
    msleep(50);
    socket* s = nullptr;
    KT_ASSERT(sock_create_kern(&init_net, AF_INET6, SOCK_DGRAM, IPPROTO_UDP, &s) == 0);
    sockaddr_in6 local = sa(self, 5000);
    KT_CHECK_EQ(kernel_bind(s, (sockaddr*)&local, sizeof(local)), 0);
    udp_endpoint* up = udp_sk(s->sk);
    up->encap_type = 1;
    up->encap_rcv = count_and_answer;
    udp_encap_switch_on(s->sk);
    KT_CHECK(udp6_encap_needed());
    static u8 udp[8 + 8];
    const int answers[2] = {0, 1};
    for (int k = 0; k < 2; k++) {
        hook_answer = answers[k];
        memset(udp, 0, sizeof(udp));
        put_unaligned_be16(4000, udp);
        put_unaligned_be16(5000, udp + 2);
        put_unaligned_be16(sizeof(udp), udp + 4);
        u16 c = csum_ipv6_magic(peer.s6_addr32, self.s6_addr32, sizeof(udp), 17, csum_partial(udp, sizeof(udp), 0));
        put_unaligned_be16(c ? c : 0xffff, udp + 6);
        receive_packet(dev, peer, self, 17, udp, sizeof(udp), 64);
        KT_CHECK_EQ(hook_calls, k + 1);
        KT_CHECK_EQ(skb_queue_len(&s->sk->sk_receive_queue) + skb_queue_len(&up->reader_queue), (unsigned)k);
    }
    sock_release(s);
    KT_CHECK(!udp6_encap_needed());
    if (n) neigh_release_ref(n);
    inet6_addr_release(ifp);
    device_route(dev, net_a, 64, RTN_UNICAST, false);
    unregister_netdev(dev);
}
