// The IPv6 receive path: the EtherType 0x86DD handler, validation and
// counting of the fixed header, the hop-by-hop options, routing of the
// received packet, multicast input and local delivery through the
// upper-protocol table, where extension headers, reassembly and the
// transports are registered.
#include <orvex/checksum.h>
#include <orvex/dst.h>
#include <orvex/if_packet.h>
#include <orvex/ipv6_mcast.h>
#include <orvex/ipv6_route.h>
#include <orvex/ipv6_sock.h>
#include <orvex/net_namespace.h>
#include <orvex/netdevice.h>
#include <orvex/rcupdate.h>
#include <orvex/skbuff.h>
#include <orvex/string.h>

const inet6_upper_proto* inet6_upper_protos[256];

extern "C" int inet6_upper_proto_add(const inet6_upper_proto* proto, unsigned char nexthdr) {
    const inet6_upper_proto* expected = nullptr;
    return __atomic_compare_exchange_n(&inet6_upper_protos[nexthdr], &expected, proto, false, __ATOMIC_ACQ_REL,
                                       __ATOMIC_RELAXED)
               ? 0
               : -1;
}

extern "C" int inet6_upper_proto_del(const inet6_upper_proto* proto, unsigned char nexthdr) {
    const inet6_upper_proto* expected = proto;
    bool ok = __atomic_compare_exchange_n(&inet6_upper_protos[nexthdr], &expected, (const inet6_upper_proto*)nullptr,
                                          false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED);
    synchronize_net();
    return ok ? 0 : -1;
}

namespace {

void in_stat(net* ns, inet6_device* idev, int field, u64 n = 1) { ip6_stats_add(ns, idev, field, n); }

// Validation of a received packet: the packet that survives, or nothing.
skbuff* ipv6_rcv_validate(skbuff* skb, net_device* dev, net* ns) {
    if (skb->pkttype == PACKET_OTHERHOST) {
        dev_core_stats_rx_otherhost_dropped_inc(dev);
        kfree_skb_reason(skb, SKB_DROP_REASON_OTHERHOST);
        return nullptr;
    }
    rcu_read_lock();
    inet6_device* idev = inet6_dev_peek(dev);
    drop_reason reason = SKB_DROP_REASON_IP_INHDR;
    in_stat(ns, idev, IP6_MIB_INRECEIVES);
    in_stat(ns, idev, IP6_MIB_INOCTETS, skb->len);
    if (skb_shared(skb)) {
        skbuff* c = skb_clone(skb, GFP_ATOMIC);
        kfree_skb(skb);
        if (!c) {
            in_stat(ns, idev, IP6_MIB_INDISCARDS);
            rcu_read_unlock();
            return nullptr;
        }
        skb = c;
    }
    if (!idev || idev->conf.disable_ipv6) {
        in_stat(ns, idev, IP6_MIB_INDISCARDS);
        rcu_read_unlock();
        kfree_skb_reason(skb, idev ? SKB_DROP_REASON_IPV6DISABLED : SKB_DROP_REASON_NOT_SPECIFIED);
        return nullptr;
    }
    memset(IP6CB(skb), 0, sizeof(ipv6_skb_cb));
    {
        dst_record* d = skb_dst(skb);
        IP6CB(skb)->iif = d && !(d->flags & DST_METADATA) && d->dev ? d->dev->ifindex : dev->ifindex;
    }
    const ipv6hdr* h;
    if (!pskb_may_pull(skb, sizeof(ipv6hdr))) goto err;
    h = ipv6_hdr(skb);
    if ((h->word0 >> 28) != 6) {
        reason = SKB_DROP_REASON_UNHANDLED_PROTO;
        goto err;
    }
    {
        unsigned segs = skb_shinfo(skb)->gso_segs;
        in_stat(ns, idev, IP6_MIB_INNOECTPKTS + (ipv6_tclass(h) & 3), segs > 1 ? segs : 1);
    }
    if ((ipv6_addr_loopback(&h->saddr) || ipv6_addr_loopback(&h->daddr)) && !(dev->flags & IFF_LOOPBACK)) goto err;
    if (ipv6_addr_is_multicast(&h->daddr) && ipv6_mc_scope(&h->daddr) == 1 && skb->pkttype != PACKET_LOOPBACK &&
        !(dev->flags & IFF_LOOPBACK))
        goto err;
    if (ipv6_addr_is_multicast(&h->daddr) && ipv6_mc_scope(&h->daddr) == 0) goto err;
    if (ipv6_addr_is_multicast(&h->saddr)) goto err;
    if (!ipv6_addr_is_multicast(&h->daddr) &&
        (skb->pkttype == PACKET_BROADCAST || skb->pkttype == PACKET_MULTICAST) &&
        idev->conf.drop_unicast_in_l2_multicast) {
        reason = SKB_DROP_REASON_UNICAST_IN_L2_MULTICAST;
        goto err;
    }
    skb->trans_offset = (u16)(skb->net_offset + sizeof(ipv6hdr));
    IP6CB(skb)->nhoff = 6;
    {
        unsigned pkt_len = h->payload_len;
        if (!pkt_len && skb_shinfo(skb)->gso_size &&
            (skb_shinfo(skb)->gso_type & (SKB_GSO_TCPV4 | SKB_GSO_TCPV6)))
            pkt_len = skb->len - sizeof(ipv6hdr) - (unsigned)(skb_network_header(skb) - skb->data);
        if (pkt_len || h->nexthdr != IPPROTO_HOPOPTS) {
            if (pkt_len + sizeof(ipv6hdr) > skb->len) {
                in_stat(ns, idev, IP6_MIB_INTRUNCATEDPKTS);
                rcu_read_unlock();
                kfree_skb_reason(skb, SKB_DROP_REASON_PKT_TOO_SMALL);
                return nullptr;
            }
            if (pskb_trim_rcsum(skb, pkt_len + sizeof(ipv6hdr))) goto err;
            h = ipv6_hdr(skb);
        }
    }
    if (h->nexthdr == IPPROTO_HOPOPTS) {
        if (ipv6_hbh_parse(skb) < 0) {
            in_stat(ns, idev, IP6_MIB_INHDRERRORS);
            rcu_read_unlock();
            return nullptr;
        }
    }
    rcu_read_unlock();
    if (skb->sk) skb_orphan(skb);
    return skb;
err:
    in_stat(ns, idev, IP6_MIB_INHDRERRORS);
    rcu_read_unlock();
    kfree_skb_reason(skb, reason);
    return nullptr;
}

void ipv6_rcv_route(net* ns, skbuff* skb) {
    if (ns->inet.ip_early_demux && !skb_dst(skb) && !skb->sk) {
        u8 nexthdr = ipv6_hdr(skb)->nexthdr;
        if (nexthdr == IPPROTO_TCP && ns->inet.tcp_early_demux) tcp6_early_demux(skb);
        else if (nexthdr == IPPROTO_UDP && ns->inet.udp_early_demux) udp6_early_demux(skb);
    }
    dst_record* d = skb_dst(skb);
    if (!d || (d->flags & DST_METADATA)) ipv6_route_input(skb);
}

}  // namespace

// A list of received packets, each taken as it comes.
extern "C" void ipv6_packet_list_receive(list_head* list, packet_handler* pt, net_device* orig) {
    list_head* lh = list->next;
    while (lh != list) {
        skbuff* skb = (skbuff*)lh;
        lh = lh->next;
        list_del((list_head*)skb);
        skb->next = skb->prev = nullptr;
        ipv6_packet_receive(skb, skb->dev, pt, orig);
    }
}

namespace {

constinit packet_handler ipv6_link_handler = [] {
    packet_handler p{};
    p.type = 0x86DD;
    p.func = ipv6_packet_receive;
    p.list_func = ipv6_packet_list_receive;
    return p;
}();


}  // namespace


extern "C" int ipv6_packet_receive(skbuff* skb, net_device* dev, packet_handler*, net_device*) {
    net* ns = dev_net(dev);
    skb = ipv6_rcv_validate(skb, dev, ns);
    if (!skb) return 1;
    ipv6_rcv_route(ns, skb);
    return skb_dst(skb)->input(skb);
}

extern "C" void ipv6_proto_deliver(net* ns, skbuff* skb, int nexthdr, bool have_final) {
    inet6_device* idev = inet6_dev_peek(skb->dev);
    int nexthdrs = (IP6CB(skb)->flags & IP6SKB_HOPBYHOP) ? 1 : 0;
    for (;;) {
        if (!have_final) {
            unsigned thoff = (unsigned)(skb_transport_header(skb) - skb->data);
            if (!pskb_pull(skb, thoff)) {
                in_stat(ns, idev, IP6_MIB_INDISCARDS);
                kfree_skb_reason(skb, SKB_DROP_REASON_NOT_SPECIFIED);
                return;
            }
            nexthdr = skb_network_header(skb)[IP6CB(skb)->nhoff];
        }
        bool raw = raw6_deliver_all(skb, nexthdr);
        const inet6_upper_proto* ipprot = READ_ONCE(inet6_upper_protos[nexthdr]);
        if (!ipprot) {
            if (!raw) {
                in_stat(ns, idev, IP6_MIB_INUNKNOWNPROTOS);
                icmp6_send_param_problem(skb, 1, IP6CB(skb)->nhoff);
                kfree_skb_reason(skb, SKB_DROP_REASON_IP_NOPROTO);
            } else {
                in_stat(ns, idev, IP6_MIB_INDELIVERS);
                consume_skb(skb);
            }
            return;
        }
        if (have_final) {
            if (!(ipprot->flags & INET6_PROTO_FINAL)) {
                in_stat(ns, idev, IP6_MIB_INDISCARDS);
                kfree_skb_reason(skb, SKB_DROP_REASON_NOT_SPECIFIED);
                return;
            }
        } else if (ipprot->flags & INET6_PROTO_FINAL) {
            have_final = true;
            // The pulled headers leave the complete sum.
            if (skb->ip_summed == CHECKSUM_COMPLETE)
                skb->csum = csum_sub(skb->csum, csum_partial(skb_network_header(skb),
                                                             (int)(skb->data - skb_network_header(skb)), 0));
            const ipv6hdr* h = ipv6_hdr(skb);
            if (ipv6_addr_is_multicast(&h->daddr) && !mld_dev_listens(skb->dev, &h->daddr, &h->saddr)) {
                bool mld = false;
                if (nexthdr == IPPROTO_ICMPV6 && pskb_may_pull(skb, 8)) {
                    u8 t = skb->data[0];
                    mld = t == 130 || t == 131 || t == 132 || t == 143;
                }
                if (!mld) {
                    in_stat(ns, idev, IP6_MIB_INDISCARDS);
                    kfree_skb_reason(skb, SKB_DROP_REASON_IP_INADDRERRORS);
                    return;
                }
            }
        }
        int ret = ipprot->handler(skb);
        if (ret > 0) {
            if (ipprot->flags & INET6_PROTO_FINAL) {
                nexthdr = ret;
                continue;
            }
            if (++nexthdrs >= 13) {
                in_stat(ns, idev, IP6_MIB_INDISCARDS);
                kfree_skb_reason(skb, SKB_DROP_REASON_IPV6_TOO_MANY_EXTHDRS);
                return;
            }
            continue;
        }
        if (ret == 0) in_stat(ns, idev, IP6_MIB_INDELIVERS);
        return;
    }
}

extern "C" int ipv6_local_deliver(skbuff* skb) {
    net* ns = dev_net(skb->dev);
    // A receiver keeps what it is given as long as it likes: pages a
    // zero-copy send lent are copied first.
    if (skb_zcopy(skb) && skb_copy_ubufs(skb, GFP_ATOMIC)) {
        in_stat(ns, inet6_dev_peek(skb->dev), IP6_MIB_INDISCARDS);
        kfree_skb_reason(skb, SKB_DROP_REASON_NOMEM);
        return 0;
    }
    if (skb->stamp_kind) {
        skb->timestamp = 0;
        skb->stamp_kind = 0;
    }
    rcu_read_lock();
    ipv6_proto_deliver(ns, skb, 0, false);
    rcu_read_unlock();
    return 0;
}

extern "C" int ipv6_mcast_input(skbuff* skb) {
    net* ns = dev_net(skb->dev);
    inet6_device* idev = inet6_dev_peek(skb->dev);
    in_stat(ns, idev, IP6_MIB_INMCASTPKTS);
    in_stat(ns, idev, IP6_MIB_INMCASTOCTETS, skb->len);
    const ipv6hdr* h = ipv6_hdr(skb);
    if (!mld_dev_listens(skb->dev, &h->daddr, nullptr)) {
        // MLD messages reach ICMPv6 whatever the memberships.
        if (h->nexthdr != IPPROTO_ICMPV6 && h->nexthdr != IPPROTO_HOPOPTS) {
            kfree_skb_reason(skb, SKB_DROP_REASON_NOT_SPECIFIED);
            return 0;
        }
    }
    return ipv6_local_deliver(skb);
}

extern "C" void ipv6_input_init() { dev_add_pack(&ipv6_link_handler); }

extern "C" void ipv6_input_exit() { dev_remove_pack(&ipv6_link_handler); }
