// The IPv6 transmit path: the header of connection sockets' packets,
// local output, the output routine of routes with its MTU decision and
// fragmentation, the hand-over to the link layer, the route lookups that
// choose a source address, hop limits, MTUs and automatic flow labels.
#include <orvex/checksum.h>
#include <orvex/dst.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/ipv6_route.h>
#include <orvex/jiffies.h>
#include <orvex/ipv6_sock.h>
#include <orvex/neighbour.h>
#include <orvex/net_namespace.h>
#include <orvex/netdevice.h>
#include <orvex/offload.h>
#include <orvex/printk.h>
#include <orvex/random.h>
#include <orvex/rcupdate.h>
#include <orvex/skbuff.h>
#include <orvex/sock.h>
#include <orvex/string.h>

extern int disable_ipv6_mod;

namespace {

unsigned ll_reserve6(const net_device* dev) { return ((dev->hard_header_len + dev->needed_headroom) & ~15u) + 16; }

inet6_device* route_idev(const dst_record* dst) { return dst && dst->dev ? inet6_dev_peek(dst->dev) : nullptr; }

void out_stat(net* ns, const dst_record* dst, int field, u64 n = 1) { ip6_stats_add(ns, route_idev(dst), field, n); }

}  // namespace

extern "C" int ipv6_local_out_prepare(net*, struct sock*, skbuff* skb) {
    unsigned len = skb->len - sizeof(ipv6hdr);
    ipv6_hdr(skb)->payload_len = (u16)(len > 65535 ? 0 : len);
    IP6CB(skb)->nhoff = 6;
    skb->proto = 0x86DD;
    return 1;
}

extern "C" int ipv6_local_out(net* ns, struct sock* sk, skbuff* skb) {
    ipv6_local_out_prepare(ns, sk, skb);
    return skb_dst(skb)->output(ns, sk, skb);
}

extern "C" unsigned ipv6_skb_dst_mtu(const skbuff* skb) {
    const dst_record* dst = skb_dst(skb);
    ipv6_sock_info* np = skb->sk && (skb->sk->sk_family == 10) ? inet6_sock_info_of(skb->sk) : nullptr;
    if (np && np->pmtudisc >= IP_PMTUDISC_PROBE) return dst->dev->mtu;
    return dst->ops->mtu ? dst->ops->mtu(dst) : dst->dev->mtu;
}

extern "C" int ipv6_dst_hoplimit(const dst_record* dst) {
    int h = (int)dst_metric_raw(dst, RTAX_HOPLIMIT);
    if (h) return h;
    inet6_device* idev = route_idev(dst);
    if (idev) return idev->conf.hop_limit;
    net* ns = dst->dev ? dev_net(dst->dev) : &init_net;
    return ns->ipv6.devconf_all ? ns->ipv6.devconf_all->hop_limit : 64;
}

extern "C" bool ipv6_autoflowlabel(net* ns, const struct sock* sk) {
    if (sk && inet_test_bit(INET_FLAGS_AUTOFLOWLABEL_SET, sk)) return inet_test_bit(INET_FLAGS_AUTOFLOWLABEL, sk);
    u8 a = ns->ipv6.sysctl.auto_flowlabels;
    return a == 1 || a == 3;
}

extern "C" u32 ipv6_make_flowlabel(net* ns, skbuff* skb, u32 flowlabel, bool autolabel, ipv6_flow_key* fl6) {
    if (flowlabel & IPV6_FLOWLABEL_MASK) return flowlabel & IPV6_FLOWLABEL_MASK;
    u8 a = ns->ipv6.sysctl.auto_flowlabels;
    if (!a || (!autolabel && a != 3)) return 0;
    u32 hash = skb->hash;
    if (!hash) {
        u32 words[9];
        memcpy(words, &fl6->daddr, 16);
        memcpy(words + 4, &fl6->saddr, 16);
        words[8] = (u32)fl6->proto << 16 | fl6->dport;
        hash = 0;
        for (u32 w : words) hash = (hash ^ w) * 0x9e3779b1u;
        hash ^= hash >> 15;
        if (!hash) hash = 1;
        skb->hash = hash;
    }
    u32 label = ((hash >> 16) | (hash << 16)) & IPV6_FLOWLABEL_MASK;
    if (ns->ipv6.sysctl.flowlabel_state_ranges) label |= 0x80000;
    return label;
}

extern "C" u32 ipv6_frag_ident_random(net*, const in6_addr*, const in6_addr*) {
    u32 id;
    do id = get_random_u32();
    while (!id);
    return id;
}

// The identification of fragments cut from a packet this host did not
// build (segmentation offload): drawn like its own, for the packet's addresses.
extern "C" u32 ipv6_proxy_frag_ident(net* ns, skbuff* skb) {
    const ipv6hdr* h = ipv6_hdr(skb);
    return ipv6_frag_ident_random(ns, &h->daddr, &h->saddr);
}

extern "C" int ipv6_neigh_output(net* ns, struct sock* sk, skbuff* skb) {
    dst_record* dst = skb_dst(skb);
    net_device* dev = dst->dev;
    unsigned hh_len = ll_reserve6(dev);
    if (dev->hdr_ops && skb_headroom(skb) < hh_len) {
        skb = skb_expand_head(skb, hh_len);
        if (!skb) {
            out_stat(ns, dst, IP6_MIB_OUTDISCARDS);
            return -ENOMEM;
        }
    }
    const ipv6hdr* h = ipv6_hdr(skb);
    inet6_device* idev = route_idev(dst);
    if (ipv6_addr_is_multicast(&h->daddr)) {
        ip6_stats_add(ns, idev, IP6_MIB_OUTMCASTPKTS, 1);
        ip6_stats_add(ns, idev, IP6_MIB_OUTMCASTOCTETS, skb->len);
        if (!(dev->flags & IFF_LOOPBACK)) {
            if (ipv6_mc_scope(&h->daddr) <= 1) {
                kfree_skb(skb);
                return 0;
            }
        }
    }
    ip6_stats_add(ns, idev, IP6_MIB_OUTTRANSMITS, 1);
    ip6_stats_add(ns, idev, IP6_MIB_OUTOCTETS, skb->len);
    rcu_read_lock();
    neighbour_table* tbl = neigh_table_for_family(10);
    // Loopback and no-ARP devices go through their entries too: those
    // carry the device's own address, which the receive side checks.
    if (tbl) {
        ipv6_route_entry* rt = (ipv6_route_entry*)dst;
        const in6_addr* nexthop = (rt->flags & RTF_GATEWAY) ? &rt->gateway
                                  : (rt->flags & RTF_CACHE) ? &rt->rt_dst
                                                            : &h->daddr;
        neighbour* n = neigh_find_entry(tbl, nexthop, dev);
        if (!n) n = neigh_create_entry(tbl, nexthop, dev, true);
        if (!IS_ERR_OR_NULL(n)) {
            if (skb->confirm_neigh) {
                if (sk) WRITE_ONCE(sk->sk_dst_pending_confirm, 0);
                WRITE_ONCE(n->confirmed, jiffies);
            }
            int rc = neigh_output(n, skb);
            neigh_release_ref(n);
            rcu_read_unlock();
            return rc;
        }
    } else if (dev->flags & (IFF_LOOPBACK | IFF_NOARP)) {
        // A device that resolves no addresses needs no neighbour entry.
        int rc = 0;
        if (dev->hdr_ops && dev->hdr_ops->create)
            rc = dev->hdr_ops->create(skb, dev, 0x86DD, nullptr, nullptr, skb->len);
        rcu_read_unlock();
        if (rc < 0) {
            kfree_skb(skb);
            return rc;
        }
        return dev_queue_xmit(skb);
    }
    rcu_read_unlock();
    ip6_stats_add(ns, idev, IP6_MIB_OUTNOROUTES, 1);
    kfree_skb_reason(skb, SKB_DROP_REASON_NEIGH_CREATEFAIL);
    return -EINVAL;
}

// Where the fragment header goes: behind the fixed header, hop-by-hop
// options, a routing header and the destination options before it.
extern "C" int ipv6_find_first_frag_opt(skbuff* skb, u8** nexthdr) {
    u8* nh = skb_network_header(skb);
    unsigned off = sizeof(ipv6hdr);
    unsigned packet_len = (unsigned)(skb_tail_pointer(skb) - nh);
    bool found_rhdr = false;
    u8* nhp = &ipv6_hdr(skb)->nexthdr;
    for (;;) {
        *nexthdr = nhp;
        u8 t = *nhp;
        if (t == IPPROTO_ROUTING) {
            found_rhdr = true;
        } else if (t == IPPROTO_DSTOPTS) {
            if (found_rhdr) return (int)off;
            if (off + 8 > packet_len) return -EINVAL;
            if (nh[off] != IPPROTO_ROUTING) return (int)off;
        } else if (t != IPPROTO_HOPOPTS) {
            return (int)off;
        }
        if (off + 8 > packet_len) return -EINVAL;
        unsigned hl = ((unsigned)nh[off + 1] + 1) << 3;
        if (off + hl > 65535) return -EINVAL;
        nhp = nh + off;
        off += hl;
    }
}

namespace {

int frag_too_big(net* ns, skbuff* skb, unsigned mtu) {
    dst_record* dst = skb_dst(skb);
    if (skb->sk && skb->sk->sk_family == 10 && !skb->dev) skb->dev = dst->dev;
    if (!skb->dev) skb->dev = dst->dev;
    icmp6_send(skb, 2, 0, mtu, nullptr);
    out_stat(ns, dst, IP6_MIB_FRAGFAILS);
    kfree_skb_reason(skb, SKB_DROP_REASON_PKT_TOO_BIG);
    return -EMSGSIZE;
}

}  // namespace

extern "C" int ipv6_fragment(net* ns, struct sock* sk, skbuff* skb, int (*output)(net*, struct sock*, skbuff*)) {
    dst_record* dst = skb_dst(skb);
    if (disable_ipv6_mod) {
        kfree_skb(skb);
        return -EAFNOSUPPORT;
    }
    if (skb_linearize(skb)) {
        out_stat(ns, dst, IP6_MIB_FRAGFAILS);
        kfree_skb(skb);
        return -ENOMEM;
    }
    u8* prevhdr;
    int hlen = ipv6_find_first_frag_opt(skb, &prevhdr);
    if (hlen < 0) {
        out_stat(ns, dst, IP6_MIB_FRAGFAILS);
        kfree_skb(skb);
        return hlen;
    }
    unsigned mtu = ipv6_skb_dst_mtu(skb);
    if ((!skb->ignore_dont_frag && skb->len > mtu) || IP6CB(skb)->frag_max_size > mtu)
        return frag_too_big(ns, skb, mtu);
    if (IP6CB(skb)->frag_max_size) {
        mtu = IP6CB(skb)->frag_max_size;
        if (mtu < 1280) mtu = 1280;
    }
    if (sk && sk->sk_family == 10) {
        ipv6_sock_info* np = inet6_sock_info_of(sk);
        if (np && np->frag_size && np->frag_size < mtu) mtu = np->frag_size;
    }
    if (mtu < (unsigned)hlen + 16) return frag_too_big(ns, skb, mtu);
    mtu -= (unsigned)hlen + 8;
    const ipv6hdr* h0 = ipv6_hdr(skb);
    u32 frag_id = ipv6_frag_ident_random(ns, &h0->daddr, &h0->saddr);
    if (skb->ip_summed == CHECKSUM_PARTIAL && skb_checksum_help(skb)) {
        out_stat(ns, dst, IP6_MIB_FRAGFAILS);
        kfree_skb(skb);
        return -ENOMEM;
    }
    u8 nexthdr = *prevhdr;
    unsigned prevoff = (unsigned)(prevhdr - skb_network_header(skb));
    unsigned left = skb->len - (unsigned)hlen;
    unsigned ptr = (unsigned)hlen;
    unsigned offset = 0;
    unsigned hroom = ll_reserve6(dst->dev);
    int err = 0;
    while (left > 0) {
        unsigned len = left;
        if (len > mtu) len = mtu;
        if (len < left) len &= ~7u;
        skbuff* frag = skb_alloc(len + (unsigned)hlen + 8 + hroom + dst->dev->needed_tailroom, GFP_ATOMIC);
        if (!frag) {
            err = -ENOMEM;
            break;
        }
        frag->proto = skb->proto;
        frag->priority = skb->priority;
        frag->mark = skb->mark;
        frag->dev = skb->dev;
        frag->timestamp = skb->timestamp;
        frag->hash = skb->hash;
        skb_dst_set(frag, dst);
        dst_hold_ref(dst);
        memcpy(frag->control_block, skb->control_block, sizeof(frag->control_block));
        skb_reserve_head(frag, hroom);
        u8* p = (u8*)skb_put(frag, len + (unsigned)hlen + 8);
        skb_reset_network_header(frag);
        memcpy(p, skb_network_header(skb), (size_t)hlen);
        p[prevoff] = IPPROTO_FRAGMENT;
        u8* fh = p + hlen;
        fh[0] = nexthdr;
        fh[1] = 0;
        put_unaligned_be16((u16)(offset | (left - len ? 1 : 0)), fh + 2);
        put_unaligned_be32(frag_id, fh + 4);
        frag->trans_offset = (u16)(frag->net_offset + hlen);
        if (skb_copy_bits(skb, (int)ptr, fh + 8, (int)len)) {
            kfree_skb(frag);
            err = -EFAULT;
            break;
        }
        ipv6_hdr(frag)->payload_len = (u16)(len + (unsigned)hlen + 8 - sizeof(ipv6hdr));
        if (skb->sk) skb_set_owner_w(frag, skb->sk);
        left -= len;
        ptr += len;
        offset += len;
        err = output(ns, sk, frag);
        if (err) break;
        out_stat(ns, dst, IP6_MIB_FRAGCREATES);
    }
    if (err) {
        out_stat(ns, dst, IP6_MIB_FRAGFAILS);
        kfree_skb(skb);
        return err;
    }
    out_stat(ns, dst, IP6_MIB_FRAGOKS);
    consume_skb(skb);
    return 0;
}

extern "C" int ipv6_output(net* ns, struct sock* sk, skbuff* skb) {
    dst_record* dst = skb_dst(skb);
    net_device* dev = dst->dev;
    skb->proto = 0x86DD;
    skb->dev = dev;
    inet6_device* idev = inet6_dev_peek(dev);
    if (!idev || idev->conf.disable_ipv6) {
        ip6_stats_add(ns, idev, IP6_MIB_OUTDISCARDS, 1);
        kfree_skb_reason(skb, SKB_DROP_REASON_IPV6DISABLED);
        return 0;
    }
    unsigned mtu = ipv6_skb_dst_mtu(skb);
    if (skb_shinfo(skb)->gso_size) {
        // A segment is the headers, the transport header with its options
        // and the payload.
        if (gso_fits_network_mtu(skb, mtu)) return ipv6_neigh_output(ns, sk, skb);
        netdev_features_t features = dev->features & ~NETIF_F_GSO_MASK;
        skbuff* segs = __skb_gso_segment(skb, features, true);
        if (IS_ERR_OR_NULL(segs)) {
            kfree_skb(skb);
            return -ENOMEM;
        }
        // Each segment goes on (or is refused) by the packet's route.
        for (skbuff* seg = segs; seg; seg = seg->next) {
            if (skb_dst(seg)) continue;
            dst_hold_ref(dst);
            skb_dst_set(seg, dst);
        }
        consume_skb(skb);
        int ret = 0;
        while (segs) {
            skbuff* next = segs->next;
            segs->next = nullptr;
            int err = segs->len > mtu ? ipv6_fragment(ns, sk, segs, ipv6_neigh_output)
                                      : ipv6_neigh_output(ns, sk, segs);
            if (err && !ret) ret = err;
            segs = next;
        }
        return ret;
    }
    if (skb->len > mtu || (IP6CB(skb)->frag_max_size && skb->len > IP6CB(skb)->frag_max_size))
        return ipv6_fragment(ns, sk, skb, ipv6_neigh_output);
    return ipv6_neigh_output(ns, sk, skb);
}

extern "C" int ipv6_xmit(const struct sock* sk, skbuff* skb, ipv6_flow_key* fl6, u32 mark, ipv6_tx_options* opt,
                         int tclass, u32 priority) {
    net* ns = sock_net(sk);
    ipv6_sock_info* np = inet6_sock_info_of(sk);
    dst_record* dst = skb_dst(skb);
    net_device* dev = dst->dev;
    unsigned head_room = ll_reserve6(dev) + sizeof(ipv6hdr);
    if (opt) head_room += (unsigned)(opt->opt_nflen + opt->opt_flen);
    if (skb_headroom(skb) < head_room) {
        skb = skb_expand_head(skb, head_room);
        if (!skb) {
            out_stat(ns, dst, IP6_MIB_OUTDISCARDS);
            return -ENOBUFS;
        }
    }
    u8 proto = fl6->proto;
    in6_addr first_hop_copy = fl6->daddr;
    in6_addr* first_hop = &first_hop_copy;
    unsigned seg_len = skb->len;
    if (opt) {
        seg_len += (unsigned)(opt->opt_nflen + opt->opt_flen);
        if (opt->opt_flen) ipv6_opts_push_fragmentable(skb, &proto, opt);
        if (opt->opt_nflen) ipv6_opts_push_unfragmentable(skb, opt, &proto, &first_hop, &fl6->saddr);
    }
    skb_push(skb, sizeof(ipv6hdr));
    skb_reset_network_header(skb);
    ipv6hdr* h = ipv6_hdr(skb);
    int hlimit = np && np->hop_limit >= 0 ? np->hop_limit : ipv6_dst_hoplimit(dst);
    h->word0 = 0x60000000u | ((u32)(tclass & 0xff) << 20) |
               ipv6_make_flowlabel(ns, skb, fl6->flowlabel, ipv6_autoflowlabel(ns, sk), fl6);
    h->payload_len = (u16)(seg_len > 65535 ? 0 : seg_len);
    h->nexthdr = proto;
    h->hop_limit = (u8)hlimit;
    h->saddr = fl6->saddr;
    h->daddr = *first_hop;
    skb->proto = 0x86DD;
    skb->priority = priority;
    skb->mark = mark;
    unsigned mtu = dst->ops->mtu(dst);
    if (skb->len > mtu && !skb->ignore_dont_frag && !skb_shinfo(skb)->gso_size) {
        ipv6_errq_local((struct sock*)sk, EMSGSIZE, fl6, mtu);
        out_stat(ns, dst, IP6_MIB_FRAGFAILS);
        kfree_skb_reason(skb, SKB_DROP_REASON_PKT_TOO_BIG);
        return -EMSGSIZE;
    }
    out_stat(ns, dst, IP6_MIB_OUTREQUESTS);
    return dst->output(ns, (struct sock*)sk, skb);
}

// ---- route lookups ----

namespace {

int ipv6_dst_lookup_tail(net* ns, const struct sock* sk, dst_record** dst, ipv6_flow_key* fl6) {
    int err;
    if (ipv6_addr_any(&fl6->saddr)) {
        *dst = ip6_route_output_flags(ns, sk, fl6, 0);
        ipv6_route_entry* rt = (ipv6_route_entry*)*dst;
        fib6_route* from = (*dst)->error ? nullptr : READ_ONCE(rt->from);
        if (from && from->prefsrc_len) {
            fl6->saddr = from->prefsrc;
        } else {
            ipv6_sock_info* np = sk ? inet6_sock_info_of(sk) : nullptr;
            net_device* odev = from ? fib6_route_device(from) : nullptr;
            err = ipv6_dev_get_saddr(ns, odev, &fl6->daddr, np ? np->srcprefs : 0, &fl6->saddr);
            if (err && !(*dst)->error) {
                dst_release(*dst);
                *dst = nullptr;
                return err;
            }
        }
    } else {
        *dst = ip6_route_output_flags(ns, sk, fl6, fl6->oif ? RT6_LOOKUP_F_IFACE : 0);
    }
    err = (*dst)->error;
    if (err) goto out_err;
    if (ipv6_addr_v4mapped(&fl6->saddr) && !(ipv6_addr_v4mapped(&fl6->daddr) || ipv6_addr_any(&fl6->daddr))) {
        err = -EAFNOSUPPORT;
        goto out_err;
    }
    return 0;
out_err:
    dst_release(*dst);
    *dst = nullptr;
    if (err == -ENETUNREACH) ip6_stats_add(ns, nullptr, IP6_MIB_OUTNOROUTES, 1);
    return err;
}

}  // namespace

extern "C" int ipv6_dst_lookup(net* ns, const struct sock* sk, dst_record** dst, ipv6_flow_key* fl6) {
    *dst = nullptr;
    return ipv6_dst_lookup_tail(ns, sk, dst, fl6);
}

extern "C" dst_record* ipv6_dst_lookup_flow(net* ns, const struct sock* sk, ipv6_flow_key* fl6,
                                            const in6_addr* final_dst) {
    if (disable_ipv6_mod) return (dst_record*)ERR_PTR(-EAFNOSUPPORT);
    dst_record* dst = nullptr;
    int err = ipv6_dst_lookup_tail(ns, sk, &dst, fl6);
    if (err) return (dst_record*)ERR_PTR(err);
    if (final_dst) fl6->daddr = *final_dst;
    return dst;
}

extern "C" dst_record* ipv6_sk_dst_lookup_flow(struct sock* sk, ipv6_flow_key* fl6, const in6_addr* final_dst,
                                               bool connected) {
    ipv6_sock_info* np = inet6_sock_info_of(sk);
    dst_record* dst = sk_dst_get_checked(sk, np ? np->dst_cookie : 0);
    if (dst) {
        ipv6_route_entry* rt = (ipv6_route_entry*)dst;
        bool ok = dst->ops->family == 10 &&
                  ((rt->rt_dst_len == 128 && ipv6_addr_equal(&rt->rt_dst, &fl6->daddr)) ||
                   (np && np->dst_cached && ipv6_addr_equal(&fl6->daddr, sk_v6_daddr(sk)))) &&
                  (!fl6->oif || fl6->oif == dst->dev->ifindex);
        if (!ok) {
            dst_release(dst);
            dst = nullptr;
        }
    }
    if (dst) {
        // The cached route still needs the flow's source.
        if (ipv6_addr_any(&fl6->saddr)) {
            int err = ipv6_dev_get_saddr(sock_net(sk), dst->dev, &fl6->daddr, np ? np->srcprefs : 0, &fl6->saddr);
            if (err) {
                dst_release(dst);
                return (dst_record*)ERR_PTR(err);
            }
        }
        if (final_dst) fl6->daddr = *final_dst;
        return dst;
    }
    dst = ipv6_dst_lookup_flow(sock_net(sk), sk, fl6, final_dst);
    if (connected && !IS_ERR(dst)) {
        dst_hold_ref(dst);
        ipv6_socket_store_route(sk, dst, &fl6->daddr, &fl6->saddr);
    }
    return dst;
}
