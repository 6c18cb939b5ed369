// The IPv4 receive path: header validation and counting, routing of the
// received packet, local delivery through the upper-protocol table, and
// the EtherType 0x0800 handler that the device layer calls.
#include <orvex/checksum.h>
#include <orvex/dst.h>
#include <orvex/icmp.h>
#include <orvex/if_packet.h>
#include <orvex/inet_frag.h>
#include <orvex/inet_sock.h>
#include <orvex/inetdevice.h>
#include <orvex/ip.h>
#include <orvex/tcp_conn.h>
#include <orvex/tcp_proto.h>
#include <orvex/udp.h>
#include <orvex/net_namespace.h>
#include <orvex/netdevice.h>
#include <orvex/printk.h>
#include <orvex/rcupdate.h>
#include <orvex/route.h>
#include <orvex/skbuff.h>
#include <orvex/snmp.h>
#include <orvex/string.h>

namespace {

// A setting that holds when it is on for "all" or for the device.
bool in_dev_or_all(net* ns, net_device* dev, int idx) {
    if (ns->ipv4.devconf_all && ns->ipv4.devconf_all->data[idx - 1]) return true;
    in_device* in = dev ? __in_dev_get_rcu(dev) : nullptr;
    return in && in_devconf(in, idx);
}

void ip_hdr_error(net* ns, skbuff* skb) {
    IP_INC_STATS(ns, IPSTATS_MIB_INHDRERRORS);
    kfree_skb_reason(skb, SKB_DROP_REASON_IP_INHDR);
}

// Validation of a received header: the packet that survives, or nothing.
skbuff* ip_rcv_validate(skbuff* skb, net* ns) {
    if (skb->pkttype == PACKET_OTHERHOST) {
        dev_core_stats_rx_otherhost_dropped_inc(skb->dev);
        kfree_skb_reason(skb, SKB_DROP_REASON_OTHERHOST);
        return nullptr;
    }
    IP_INC_STATS(ns, IPSTATS_MIB_INRECEIVES);
    ip_stats_add(ns, IPSTATS_MIB_INOCTETS, skb->len);
    if (skb_shared(skb)) {
        skbuff* c = skb_clone(skb, GFP_ATOMIC);
        kfree_skb(skb);
        if (!c) {
            IP_INC_STATS(ns, IPSTATS_MIB_INDISCARDS);
            return nullptr;
        }
        skb = c;
    }
    if (!pskb_may_pull(skb, sizeof(iphdr))) {
        ip_hdr_error(ns, skb);
        return nullptr;
    }
    iphdr* iph = ip_hdr(skb);
    if (iph_ihl(iph) < 5 || iph_version(iph) != 4) {
        ip_hdr_error(ns, skb);
        return nullptr;
    }
    {
        unsigned segs = skb_shinfo(skb)->gso_segs;
        ip_stats_add(ns, IPSTATS_MIB_INNOECTPKTS + (iph->tos & 3), segs > 1 ? segs : 1);
    }
    if (!pskb_may_pull(skb, iph_ihl(iph) * 4)) {
        ip_hdr_error(ns, skb);
        return nullptr;
    }
    iph = ip_hdr(skb);
    if (ip_fast_csum(iph, iph_ihl(iph))) {
        IP_INC_STATS(ns, IPSTATS_MIB_CSUMERRORS);
        IP_INC_STATS(ns, IPSTATS_MIB_INHDRERRORS);
        kfree_skb_reason(skb, SKB_DROP_REASON_IP_CSUM);
        return nullptr;
    }
    unsigned len = iph->tot_len;
    if (!len && skb_shinfo(skb)->gso_size &&
        (skb_shinfo(skb)->gso_type & (SKB_GSO_TCPV4 | SKB_GSO_UDP_L4)))
        len = skb->len - (unsigned)(skb_network_header(skb) - skb->data);
    if (skb->len < len) {
        IP_INC_STATS(ns, IPSTATS_MIB_INTRUNCATEDPKTS);
        kfree_skb_reason(skb, SKB_DROP_REASON_PKT_TOO_SMALL);
        return nullptr;
    }
    if (len < iph_ihl(iph) * 4) {
        ip_hdr_error(ns, skb);
        return nullptr;
    }
    if (pskb_trim_rcsum(skb, len)) {
        IP_INC_STATS(ns, IPSTATS_MIB_INDISCARDS);
        kfree_skb_reason(skb, SKB_DROP_REASON_NOT_SPECIFIED);
        return nullptr;
    }
    iph = ip_hdr(skb);
    skb->trans_offset = (u16)(skb->net_offset + iph_ihl(iph) * 4);
    memset(IPCB(skb), 0, sizeof(ip_skb_cb));
    IPCB(skb)->iif = skb->iif;
    if (skb->sk && skb->release_hook != sock_edemux_release) skb_orphan(skb);
    return skb;
}

// Routing of a validated packet: true when accepted (the packet carries
// its route), false when it was dropped.
bool ip_rcv_route(net* ns, skbuff* skb, net_device* dev, const skbuff* hint) {
    const iphdr* iph = ip_hdr(skb);
    int reason = 0;
    if (hint && !skb_dst(skb) && hint->dev == skb->dev && ip_hdr(hint)->daddr == iph->daddr &&
        ip_hdr(hint)->tos == iph->tos) {
        // Same destination as the hint: its input route serves this packet too.
        reason = ip_route_input_hinted(skb, iph->daddr, iph->saddr, iph->tos, dev, hint);
        if (reason) goto drop;
    }
    if (ns->inet.ip_early_demux && !skb_dst(skb) && !skb->sk && !ip_is_fragment(iph)) {
        if (iph->protocol == IPPROTO_TCP && ns->inet.tcp_early_demux) {
            tcp_ipv4_early_attach(skb);
            iph = ip_hdr(skb);
        } else if (iph->protocol == IPPROTO_UDP && ns->inet.udp_early_demux) {
            reason = udp4_early_attach(skb);
            if (reason) goto drop;
            iph = ip_hdr(skb);
        }
    }
    {
        dst_record* d = skb_dst(skb);
        if (!d || (d->flags & DST_METADATA)) {
            reason = ip_route_input_packet(skb, iph->daddr, iph->saddr, (u8)(iph->tos & 0xfc), dev);
            if (reason) goto drop;
        }
    }
    if (in_dev_or_all(ns, dev, IPV4_DEVCONF_NOPOLICY)) IPCB(skb)->flags |= IPSKB_NOPOLICY;
    if (iph_ihl(iph) > 5) {
        if (skb_cloned(skb) && pskb_expand_head(skb, 0, 0, GFP_ATOMIC)) {
            IP_INC_STATS(ns, IPSTATS_MIB_INDISCARDS);
            reason = SKB_DROP_REASON_NOMEM;
            goto drop;
        }
        iph = ip_hdr(skb);
        ip_opts* opt = &IPCB(skb)->opt;
        opt->optlen = (u8)(iph_ihl(iph) * 4 - sizeof(iphdr));
        if (ip_options_check(ns, opt, skb)) {
            IP_INC_STATS(ns, IPSTATS_MIB_INHDRERRORS);
            reason = SKB_DROP_REASON_IP_INHDR;
            goto drop;
        }
        if (opt->srr && __in_dev_get_rcu(dev)) {
            if (!ip_source_route_accepted(ns, dev)) {
                if (in_dev_or_all(ns, dev, IPV4_DEVCONF_LOG_MARTIANS))
                    if (net_ratelimit())
                        pr_info("IPv4: source route option %pI4 -> %pI4\n", &iph->saddr, &iph->daddr);
                reason = SKB_DROP_REASON_NOT_SPECIFIED;
                goto drop;
            }
            if (ip_options_source_route_input(skb, dev)) {
                reason = SKB_DROP_REASON_NOT_SPECIFIED;
                goto drop;
            }
        }
    }
    {
        rtable* rt = skb_rtable(skb);
        if (rt->rt_type == RTN_MULTICAST) {
            IP_INC_STATS(ns, IPSTATS_MIB_INMCASTPKTS);
            ip_stats_add(ns, IPSTATS_MIB_INMCASTOCTETS, skb->len);
        } else if (rt->rt_type == RTN_BROADCAST) {
            IP_INC_STATS(ns, IPSTATS_MIB_INBCASTPKTS);
            ip_stats_add(ns, IPSTATS_MIB_INBCASTOCTETS, skb->len);
        } else if ((skb->pkttype == PACKET_BROADCAST || skb->pkttype == PACKET_MULTICAST) &&
                   in_dev_or_all(ns, dev, IPV4_DEVCONF_DROP_UNICAST_IN_L2_MULTICAST)) {
            reason = SKB_DROP_REASON_UNICAST_IN_L2_MULTICAST;
            goto drop;
        }
    }
    return true;
drop:
    if (reason == SKB_DROP_REASON_IP_RPFILTER) ip_ext_stats_add(ns, NET_MIB_IPRPFILTER, 1);
    kfree_skb_reason(skb, (drop_reason)reason);
    return false;
}

int ip_rcv_handler(skbuff* skb, net_device* dev, packet_handler*, net_device*) {
    return ip_rcv_packet(skb, dev, nullptr, nullptr);
}

void ip_rcv_list_handler(list_head* list, packet_handler* pt, net_device* orig_dev) {
    ip_rcv_packet_list(list, pt, orig_dev);
}

packet_handler ip_packet_handler = [] {
    packet_handler p{};
    p.type = 0x0800;
    p.func = ip_rcv_handler;
    p.list_func = ip_rcv_list_handler;
    return p;
}();

// Hands the packets of one routed run to their routes' input routines.
void ip_input_run(list_head* run) {
    list_head* lh = run->next;
    while (lh != run) {
        skbuff* skb = (skbuff*)lh;
        lh = lh->next;
        skb->next = skb->prev = nullptr;
        skb_dst(skb)->input(skb);
    }
    INIT_LIST_HEAD(run);
}

}  // namespace

extern "C" int ip_rcv_packet(skbuff* skb, net_device* dev, packet_handler*, net_device*) {
    net* ns = dev_net(dev);
    skb = ip_rcv_validate(skb, ns);
    if (!skb) return 1;
    if (!ip_rcv_route(ns, skb, dev, nullptr)) return 1;
    return skb_dst(skb)->input(skb);
}

extern "C" void ip_rcv_packet_list(list_head* list, packet_handler*, net_device*) {
    // Survivors of validation are routed one by one; a run of packets with
    // the same route is handed on together, the first of a run being the
    // hint for the lookups of the next packets.
    list_head run;
    INIT_LIST_HEAD(&run);
    skbuff* hint = nullptr;
    dst_record* cur = nullptr;
    list_head* lh = list->next;
    while (lh != list) {
        skbuff* skb = (skbuff*)lh;
        lh = lh->next;
        list_del((list_head*)skb);
        net_device* dev = skb->dev;
        net* ns = dev_net(dev);
        skb = ip_rcv_validate(skb, ns);
        if (!skb) continue;
        if (!ip_rcv_route(ns, skb, dev, hint)) continue;
        dst_record* d = skb_dst(skb);
        if (d != cur) {
            ip_input_run(&run);
            cur = d;
            const iphdr* iph = ip_hdr(skb);
            hint = (iph->daddr && iph->daddr != INADDR_BROADCAST) ? skb : nullptr;
        }
        // The hint stays in the run being gathered, so it lives until the
        // run is handed on.
        list_add_tail((list_head*)skb, &run);
    }
    ip_input_run(&run);
}

extern "C" void ip_upper_deliver(net* ns, skbuff* skb, int protocol) {
    for (;;) {
        bool raw = raw4_deliver(skb, protocol);
        const inet_upper_proto* ipprot = inet_protocol_lookup((unsigned char)protocol);
        if (ipprot) {
            int ret = ipprot->handler(skb);
            if (ret < 0) {
                protocol = -ret;
                continue;
            }
            IP_INC_STATS(ns, IPSTATS_MIB_INDELIVERS);
            return;
        }
        if (!raw) {
            IP_INC_STATS(ns, IPSTATS_MIB_INUNKNOWNPROTOS);
            __icmp_send(skb, ICMP_DEST_UNREACH, ICMP_PROT_UNREACH, 0, nullptr);
            kfree_skb_reason(skb, SKB_DROP_REASON_IP_NOPROTO);
        } else {
            IP_INC_STATS(ns, IPSTATS_MIB_INDELIVERS);
            consume_skb(skb);
        }
        return;
    }
}

extern "C" int ip_deliver_local(skbuff* skb) {
    net* ns = dev_net(skb->dev);
    if (ip_is_fragment(ip_hdr(skb))) {
        if (ip_reassemble(ns, skb, IP_DEFRAG_LOCAL_DELIVER)) return 0;
    }
    // A receiver keeps what it is given as long as it likes: pages a
    // zero-copy send lent are copied first.
    if (skb_zcopy(skb) && skb_copy_ubufs(skb, GFP_ATOMIC)) {
        IP_INC_STATS(ns, IPSTATS_MIB_INDISCARDS);
        kfree_skb_reason(skb, SKB_DROP_REASON_NOMEM);
        return 0;
    }
    if (skb->stamp_kind) {  // a delivery time, not a receive stamp
        skb->timestamp = 0;
        skb->stamp_kind = 0;
    }
    skb_pull(skb, (unsigned)(skb_transport_header(skb) - skb->data));
    rcu_read_lock();
    ip_upper_deliver(ns, skb, ip_hdr(skb)->protocol);
    rcu_read_unlock();
    return 0;
}

extern "C" void ip_input_init() { dev_add_pack(&ip_packet_handler); }
