// IPv6 extension headers: hop-by-hop and destination options with their
// TLV rules and limits, routing headers on receipt, the no-next-header
// handler, the walkers that skip headers, and pushing a socket's transmit
// options in front of outgoing packets.
#include <orvex/checksum.h>
#include <orvex/dst.h>
#include <orvex/if_packet.h>
#include <orvex/ipv6_route.h>
#include <orvex/ipv6_sock.h>
#include <orvex/net_namespace.h>
#include <orvex/netdevice.h>
#include <orvex/rcupdate.h>
#include <orvex/skbuff.h>
#include <orvex/slab.h>
#include <orvex/string.h>

namespace {

net* skb_net6(const skbuff* skb) { return dev_net(skb->dev); }

// An unknown option: true to skip it.
bool ipv6_tlv_unknown(skbuff* skb, int optoff, bool disallow) {
    if (disallow) {
        kfree_skb_reason(skb, SKB_DROP_REASON_UNHANDLED_PROTO);
        return false;
    }
    switch ((skb_network_header(skb)[optoff] & 0xC0) >> 6) {
    case 0: return true;
    case 1: break;
    case 3:
        if (ipv6_addr_is_multicast(&ipv6_hdr(skb)->daddr)) break;
        [[fallthrough]];
    case 2:
        icmp6_send_param_problem(skb, 2, (u32)optoff);
        break;
    }
    kfree_skb_reason(skb, SKB_DROP_REASON_UNHANDLED_PROTO);
    return false;
}

// The jumbo payload option; the caller counts the header error.
bool ipv6_hop_jumbo(skbuff* skb, int optoff) {
    const u8* nh = skb_network_header(skb);
    if (nh[optoff + 1] != 4 || (optoff & 3) != 2) goto drop;
    {
        u32 len = get_unaligned_be32(nh + optoff + 2);
        if (len <= 65535) {
            icmp6_send_param_problem(skb, 0, (u32)optoff + 2);
            goto drop;
        }
        if (ipv6_hdr(skb)->payload_len) {
            icmp6_send_param_problem(skb, 0, (u32)optoff);
            goto drop;
        }
        if (len > skb->len - sizeof(ipv6hdr)) goto drop;
        if (pskb_trim_rcsum(skb, len + sizeof(ipv6hdr))) goto drop;
        IP6CB(skb)->flags |= IP6SKB_JUMBOGRAM;
        return true;
    }
drop:
    kfree_skb_reason(skb, SKB_DROP_REASON_IP_INHDR);
    return false;
}

// Walks the options of the header at the transport offset; false when the
// packet was dropped.
bool ipv6_tlv_walk(bool hopbyhop, skbuff* skb, int max_count) {
    int len = (skb_transport_header(skb)[1] + 1) << 3;
    const u8* nh = skb_network_header(skb);
    int off = (int)(skb_transport_header(skb) - skb_network_header(skb));
    bool disallow_unknowns = false;
    int tlv_count = 0, padlen = 0;
    if (max_count < 0) {
        disallow_unknowns = true;
        max_count = -max_count;
    }
    off += 2;
    len -= 2;
    while (len > 0) {
        int optlen;
        if (nh[off] == 0) {
            padlen++;
            if (padlen > 7) goto bad;
            optlen = 1;
        } else {
            if (len < 2) goto bad;
            optlen = nh[off + 1] + 2;
            if (optlen > len) goto bad;
            if (nh[off] == 1) {
                padlen += optlen;
                if (padlen > 7) goto bad;
                for (int i = 2; i < optlen; i++)
                    if (nh[off + i] != 0) goto bad;
            } else {
                tlv_count++;
                if (tlv_count > max_count) goto bad;
                if (hopbyhop && nh[off] == 5) {
                    if (optlen != 4) goto bad;
                    IP6CB(skb)->flags |= IP6SKB_ROUTERALERT;
                    IP6CB(skb)->ra = get_unaligned_be16(nh + off + 2);
                } else if (hopbyhop && nh[off] == 0x31) {
                    if (!ipv6_hop_ioam(skb, off)) goto bad;
                    nh = skb_network_header(skb);
                } else if (hopbyhop && nh[off] == 0xC2) {
                    if (!ipv6_hop_jumbo(skb, off)) return false;
                    nh = skb_network_header(skb);
                } else if (hopbyhop && nh[off] == 7) {
                    if (optlen < 10 || optlen - 2 < (nh[off + 8] + 2) * 4) goto bad;
                } else if (!ipv6_tlv_unknown(skb, off, disallow_unknowns)) {
                    return false;
                }
                padlen = 0;
            }
        }
        off += optlen;
        len -= optlen;
    }
    if (len == 0) return true;
bad:
    kfree_skb_reason(skb, SKB_DROP_REASON_IP_INHDR);
    return false;
}

int ipv6_dstopts_receive(skbuff* skb) {
    net* ns = skb_net6(skb);
    inet6_device* idev = inet6_dev_peek(skb->dev);
    unsigned thoff = (unsigned)(skb_transport_header(skb) - skb->data);
    if (!pskb_may_pull(skb, thoff + 8) ||
        !pskb_may_pull(skb, thoff + ((skb_transport_header(skb)[1] + 1) << 3))) {
        ip6_stats_add(ns, idev, IP6_MIB_INHDRERRORS, 1);
        kfree_skb(skb);
        return -1;
    }
    int extlen = (skb_transport_header(skb)[1] + 1) << 3;
    if (extlen > ns->ipv6.sysctl.max_dst_opts_len) {
        kfree_skb(skb);
        return -1;
    }
    u16 off = (u16)(skb_transport_header(skb) - skb_network_header(skb));
    IP6CB(skb)->lastopt = IP6CB(skb)->dst1 = off;
    if (ipv6_tlv_walk(false, skb, ns->ipv6.sysctl.max_dst_opts_cnt)) {
        skb->trans_offset = (u16)(skb->trans_offset + extlen);
        IP6CB(skb)->nhoff = off;
        return 1;
    }
    ip6_stats_add(ns, idev, IP6_MIB_INHDRERRORS, 1);
    return -1;
}

// A segment-routing header with segments left: the next segment becomes the
// destination; a local next segment processes the header again.
int srh_receive(skbuff* skb, u16 off) {
    net* ns = skb_net6(skb);
    inet6_device* idev = inet6_dev_peek(skb->dev);
    for (;;) {
        ipv6_rt_hdr* hdr = (ipv6_rt_hdr*)skb_transport_header(skb);
        if (!hdr->segments_left) {
            if (IP6CB(skb)->dst0) {
                IP6CB(skb)->dst1 = IP6CB(skb)->dst0;
                IP6CB(skb)->dst0 = 0;
            }
            IP6CB(skb)->lastopt = IP6CB(skb)->srcrt = off;
            skb->trans_offset = (u16)(skb->trans_offset + ((hdr->hdrlen + 1) << 3));
            IP6CB(skb)->nhoff = off;
            return 1;
        }
        if (hdr->segments_left >= hdr->hdrlen / 2) {
            ip6_stats_add(ns, idev, IP6_MIB_INHDRERRORS, 1);
            icmp6_send_param_problem(skb, 0, (u32)off + 3);
            kfree_skb(skb);
            return -1;
        }
        if (skb_cloned(skb) && pskb_expand_head(skb, 0, 0, GFP_ATOMIC)) {
            ip6_stats_add(ns, idev, IP6_MIB_OUTDISCARDS, 1);
            kfree_skb(skb);
            return -1;
        }
        hdr = (ipv6_rt_hdr*)skb_transport_header(skb);
        hdr->segments_left--;
        const in6_addr* segs = (const in6_addr*)((const u8*)hdr + 8);
        ipv6_hdr(skb)->daddr = segs[hdr->segments_left];
        if (skb->ip_summed == CHECKSUM_COMPLETE) skb->ip_summed = CHECKSUM_NONE;
        skb_dst_drop(skb);
        ipv6_route_input(skb);
        dst_record* dst = skb_dst(skb);
        if (!dst || dst->error || !(dst->dev->flags & IFF_LOOPBACK)) {
            if (!dst) {
                kfree_skb(skb);
                return -1;
            }
            dst->input(skb);
            return -1;
        }
        if (ipv6_hdr(skb)->hop_limit <= 1) {
            ip6_stats_add(ns, idev, IP6_MIB_INHDRERRORS, 1);
            icmp6_send(skb, 3, 0, 0, nullptr);
            kfree_skb(skb);
            return -1;
        }
        ipv6_hdr(skb)->hop_limit--;
    }
}

// Routing-header processing where both the "all" setting and the device's allow it.
bool routing_enabled(net* ns, inet6_device* idev, bool rpl) {
    int all = rpl ? ns->ipv6.devconf_all->rpl_seg_enabled : ns->ipv6.devconf_all->seg6_enabled;
    int dev = idev ? (rpl ? idev->conf.rpl_seg_enabled : idev->conf.seg6_enabled) : 0;
    return (all < dev ? all : dev) > 0;
}

// Records a routing header without segments left and moves past it.
int routing_header_skip(skbuff* skb, u16 off) {
    const ipv6_rt_hdr* hdr = (const ipv6_rt_hdr*)skb_transport_header(skb);
    if (IP6CB(skb)->dst0) {
        IP6CB(skb)->dst1 = IP6CB(skb)->dst0;
        IP6CB(skb)->dst0 = 0;
    }
    IP6CB(skb)->lastopt = IP6CB(skb)->srcrt = off;
    skb->trans_offset = (u16)(skb->trans_offset + ((hdr->hdrlen + 1) << 3));
    IP6CB(skb)->nhoff = off;
    return 1;
}

// Puts a header of another length in the place of the routing header at
// the data: the headers in front of it move, the rest stays.
bool routing_header_replace(skbuff* skb, const u8* hdr, unsigned new_len) {
    unsigned old_len = ((unsigned)skb->data[1] + 1) << 3;
    int delta = (int)new_len - (int)old_len;
    bool with_mac = skb->mac_offset != 0xffff && skb->mac_offset <= skb->net_offset;
    u8* front = with_mac ? skb_mac_header(skb) : skb_network_header(skb);
    unsigned front_len = (unsigned)(skb->data - front);
    if (delta > 0 && (unsigned)delta > (unsigned)(front - skb->head)) {
        if (pskb_expand_head(skb, delta + 16, 0, GFP_ATOMIC)) return false;
        front = with_mac ? skb_mac_header(skb) : skb_network_header(skb);
    }
    if (delta) {
        memmove(front - delta, front, front_len);
        skb->net_offset = (u16)(skb->net_offset - delta);
        if (with_mac) skb->mac_offset = (u16)(skb->mac_offset - delta);
        if (delta > 0)
            skb_push(skb, (unsigned)delta);
        else
            skb_pull(skb, (unsigned)-delta);
    }
    memcpy(skb->data, hdr, new_len);
    skb->trans_offset = (u16)(skb->data - skb->head);
    ipv6_hdr(skb)->payload_len = (u16)(skb->len + (unsigned)(skb->data - skb_network_header(skb)) - sizeof(ipv6hdr));
    if (skb->ip_summed == CHECKSUM_COMPLETE) skb->ip_summed = CHECKSUM_NONE;
    return true;
}

// A compressed RPL source route with segments left: the selected address
// and the destination change places and the header is compressed again;
// a local next hop processes it again.
int rpl_receive(skbuff* skb, u16 off) {
    net* ns = skb_net6(skb);
    inet6_device* idev = inet6_dev_peek(skb->dev);
    for (;;) {
        const ipv6_rpl_sr_hdr* hdr = (const ipv6_rpl_sr_hdr*)skb->data;
        if (!hdr->segments_left) return routing_header_skip(skb, off);
        int cmpri = hdr->cmpr >> 4, cmpre = hdr->cmpr & 15, pad = hdr->pad >> 4;
        int bytes = hdr->hdrlen * 8 - pad - (16 - cmpre);
        int n = bytes >= 0 ? bytes / (16 - cmpri) : -1;
        if (n < 0 || bytes % (16 - cmpri) || n + 1 > 127) {
            kfree_skb(skb);
            return -1;
        }
        if (hdr->segments_left > n + 1) {
            ip6_stats_add(ns, idev, IP6_MIB_INHDRERRORS, 1);
            icmp6_send_param_problem(skb, 0, (u32)off + 3);
            kfree_skb(skb);
            return -1;
        }
        if (skb_cloned(skb) && pskb_expand_head(skb, 0, 0, GFP_ATOMIC)) {
            ip6_stats_add(ns, idev, IP6_MIB_OUTDISCARDS, 1);
            kfree_skb(skb);
            return -1;
        }
        ((ipv6_rpl_sr_hdr*)skb->data)->segments_left--;
        hdr = (const ipv6_rpl_sr_hdr*)skb->data;
        unsigned room = 8 + 16 * (unsigned)(n + 2);
        u8* buf = (u8*)kzalloc(2 * room, GFP_ATOMIC);
        if (!buf) {
            kfree_skb(skb);
            return -1;
        }
        ipv6_rpl_sr_hdr* full = (ipv6_rpl_sr_hdr*)buf;
        ipv6_rpl_sr_hdr* small = (ipv6_rpl_sr_hdr*)(buf + room);
        ipv6hdr* ip6 = ipv6_hdr(skb);
        ipv6_rpl_expand(full, hdr, &ip6->daddr, n);
        in6_addr* next = (in6_addr*)full->segdata + (n - full->segments_left);
        if (ipv6_addr_is_multicast(next)) {
            kfree(buf);
            kfree_skb(skb);
            return -1;
        }
        if (ipv6_rpl_segments_loop(ns, (const in6_addr*)full->segdata, n + 1)) {
            icmp6_send_param_problem(skb, 0, 0);
            kfree(buf);
            kfree_skb(skb);
            return -1;
        }
        in6_addr t = ip6->daddr;
        ip6->daddr = *next;
        *next = t;
        ipv6_rpl_shrink(small, full, &ip6->daddr, n);
        bool ok = routing_header_replace(skb, (const u8*)small, ((unsigned)small->hdrlen + 1) << 3);
        kfree(buf);
        if (!ok) {
            ip6_stats_add(ns, idev, IP6_MIB_OUTDISCARDS, 1);
            kfree_skb(skb);
            return -1;
        }
        off = (u16)(skb->data - skb_network_header(skb));
        skb_dst_drop(skb);
        ipv6_route_input(skb);
        dst_record* dst = skb_dst(skb);
        if (!dst) {
            kfree_skb(skb);
            return -1;
        }
        if (dst->error || !(dst->dev->flags & IFF_LOOPBACK)) {
            dst->input(skb);
            return -1;
        }
        if (ipv6_hdr(skb)->hop_limit <= 1) {
            ip6_stats_add(ns, idev, IP6_MIB_INHDRERRORS, 1);
            icmp6_send(skb, 3, 0, 0, nullptr);
            kfree_skb(skb);
            return -1;
        }
        ipv6_hdr(skb)->hop_limit--;
    }
}

int ipv6_routing_receive(skbuff* skb) {
    net* ns = skb_net6(skb);
    inet6_device* idev = inet6_dev_peek(skb->dev);
    unsigned thoff = (unsigned)(skb_transport_header(skb) - skb->data);
    if (!pskb_may_pull(skb, thoff + 8) ||
        !pskb_may_pull(skb, thoff + ((skb_transport_header(skb)[1] + 1) << 3))) {
        ip6_stats_add(ns, idev, IP6_MIB_INHDRERRORS, 1);
        kfree_skb(skb);
        return -1;
    }
    const ipv6_rt_hdr* hdr = (const ipv6_rt_hdr*)skb_transport_header(skb);
    if (ipv6_addr_is_multicast(&ipv6_hdr(skb)->daddr) || skb->pkttype != PACKET_HOST) {
        ip6_stats_add(ns, idev, IP6_MIB_INADDRERRORS, 1);
        kfree_skb(skb);
        return -1;
    }
    u16 off = (u16)(skb_transport_header(skb) - skb_network_header(skb));
    if (hdr->type == 4 && hdr->segments_left && routing_enabled(ns, idev, false)) return srh_receive(skb, off);
    if (hdr->type == 3 && hdr->segments_left && routing_enabled(ns, idev, true)) return rpl_receive(skb, off);
    if (hdr->segments_left == 0) {
        // Segment-routing and compressed headers are only processed where
        // enabled; every type is skipped once no segments are left.
        if (IP6CB(skb)->dst0) {
            IP6CB(skb)->dst1 = IP6CB(skb)->dst0;
            IP6CB(skb)->dst0 = 0;
        }
        IP6CB(skb)->lastopt = IP6CB(skb)->srcrt = off;
        skb->trans_offset = (u16)(skb->trans_offset + ((hdr->hdrlen + 1) << 3));
        IP6CB(skb)->nhoff = off;
        return 1;
    }
    if (hdr->type == 4 || hdr->type == 3) {
        // Segment routing and RPL where they are not enabled: dropped silently.
        kfree_skb(skb);
        return -1;
    }
    ip6_stats_add(ns, idev, IP6_MIB_INHDRERRORS, 1);
    icmp6_send_param_problem(skb, 0, (u32)off + 2);
    kfree_skb(skb);
    return -1;
}

int ipv6_nonxt_rcv(skbuff* skb) {
    consume_skb(skb);
    return 0;
}

const inet6_upper_proto rthdr_proto = {ipv6_routing_receive, nullptr, INET6_PROTO_NOPOLICY};
const inet6_upper_proto destopt_proto = {ipv6_dstopts_receive, nullptr, INET6_PROTO_NOPOLICY};
const inet6_upper_proto nodata_proto = {ipv6_nonxt_rcv, nullptr, INET6_PROTO_NOPOLICY};

}  // namespace

extern "C" int ipv6_hbh_parse(skbuff* skb) {
    net* ns = skb_net6(skb);
    unsigned thoff = (unsigned)(skb_transport_header(skb) - skb->data);
    if (!pskb_may_pull(skb, thoff + 8) ||
        !pskb_may_pull(skb, thoff + ((skb_transport_header(skb)[1] + 1) << 3))) {
        kfree_skb(skb);
        return -1;
    }
    int extlen = (skb_transport_header(skb)[1] + 1) << 3;
    if (extlen > ns->ipv6.sysctl.max_hbh_opts_len) {
        kfree_skb(skb);
        return -1;
    }
    IP6CB(skb)->flags |= IP6SKB_HOPBYHOP;
    if (ipv6_tlv_walk(true, skb, ns->ipv6.sysctl.max_hbh_opts_cnt)) {
        skb->trans_offset = (u16)(skb->trans_offset + extlen);
        IP6CB(skb)->nhoff = sizeof(ipv6hdr);
        return 1;
    }
    return -1;
}

extern "C" bool ipv6_is_ext_header(u8 nexthdr) {
    return nexthdr == 0 || nexthdr == 43 || nexthdr == 44 || nexthdr == 51 || nexthdr == 59 || nexthdr == 60;
}

namespace {

// The length of the extension header of type nexthdr at start, with its
// next header; 0 at a fragment other than the first (its offset in
// *fragoff), -1 when the header cannot be read.
int ext_header_step(const skbuff* skb, int start, u8 nexthdr, u8* next, u16* fragoff) {
    u8 hdr[4];
    if (skb_copy_bits(skb, start, hdr, nexthdr == IPPROTO_FRAGMENT ? 4 : 2) < 0) return -1;
    *next = hdr[0];
    if (nexthdr == IPPROTO_FRAGMENT) {
        u16 off = (u16)(get_unaligned_be16(hdr + 2) & ~7u);
        if (!off) return 8;
        if (fragoff) *fragoff = off;
        return 0;
    }
    if (nexthdr == 51) return (hdr[1] + 2) << 2;  // authentication header
    return (hdr[1] + 1) << 3;
}

}  // namespace

extern "C" int ipv6_ext_skip(const skbuff* skb, int start, u8* nexthdrp) {
    u8 nexthdr = *nexthdrp;
    int count = 0;
    while (ipv6_is_ext_header(nexthdr)) {
        if (nexthdr == IPPROTO_NONE || ++count > 12) return -1;
        u8 next;
        int hdrlen = ext_header_step(skb, start, nexthdr, &next, nullptr);
        if (hdrlen < 0) return -1;
        if (!hdrlen) break;  // a later fragment
        nexthdr = next;
        start += hdrlen;
    }
    *nexthdrp = nexthdr;
    return start;
}

namespace {

u8* push_header(skbuff* skb, const ipv6_opt_hdr* opt, u8* proto, u8 type) {
    int len = ipv6_optlen(opt);
    u8* h = (u8*)skb_push(skb, (unsigned)len);
    memcpy(h, opt, (size_t)len);
    h[0] = *proto;
    *proto = type;
    return h;
}

}  // namespace

extern "C" void ipv6_opts_push_unfragmentable(skbuff* skb, ipv6_tx_options* opt, u8* proto, in6_addr** daddr,
                                              in6_addr* saddr) {
    (void)saddr;
    if (opt->srcrt) {
        const ipv6_rt_hdr* rt = opt->srcrt;
        if (rt->type <= 2) {
            // The first address becomes the first hop; the final
            // destination moves to the end of the list.
            int n = rt->hdrlen / 2;
            u8* h = push_header(skb, (const ipv6_opt_hdr*)rt, proto, IPPROTO_ROUTING);
            in6_addr* addrs = (in6_addr*)(h + 8);
            in6_addr first = addrs[0];
            if (n > 1) memmove(&addrs[0], &addrs[1], (size_t)(n - 1) * 16);
            addrs[n - 1] = **daddr;
            **daddr = first;  // the caller's own copy of the first hop
        } else if (rt->type == 4) {
            // Segment 0 holds the final destination; the next segment is
            // the first hop.
            u8* h = push_header(skb, (const ipv6_opt_hdr*)rt, proto, IPPROTO_ROUTING);
            in6_addr* segs = (in6_addr*)(h + 8);
            segs[0] = **daddr;
            **daddr = segs[((const ipv6_rt_hdr*)h)->segments_left];
        }
        if (opt->dst0opt) push_header(skb, opt->dst0opt, proto, IPPROTO_DSTOPTS);
    }
    if (opt->hopopt) push_header(skb, opt->hopopt, proto, IPPROTO_HOPOPTS);
}

extern "C" void ipv6_opts_push_fragmentable(skbuff* skb, u8* proto, ipv6_tx_options* opt) {
    if (opt->dst1opt) push_header(skb, opt->dst1opt, proto, IPPROTO_DSTOPTS);
}

extern "C" in6_addr* ipv6_flow_update_dst(ipv6_flow_key* fl6, const ipv6_tx_options* opt, in6_addr* orig) {
    if (!opt || !opt->srcrt) return nullptr;
    const ipv6_rt_hdr* rt = opt->srcrt;
    if (rt->type > 2 && rt->type != 4) return nullptr;
    *orig = fl6->daddr;
    const in6_addr* addrs = (const in6_addr*)((const u8*)rt + 8);
    fl6->daddr = rt->type == 4 ? addrs[rt->segments_left] : addrs[0];
    return orig;
}

// The offset (from the packet's data) of the first header of type target
// after the fixed header; its type, or -ENOENT. A fragment other than the
// first ends the walk, its offset reported through fragoff.
extern "C" int ipv6_ext_find(skbuff* skb, int* offset, int target, u16* fragoff, int* flags) {
    (void)flags;
    int start = (int)(skb_network_header(skb) - skb->data) + (int)sizeof(ipv6hdr);
    u8 nexthdr;
    if (skb_copy_bits(skb, start - 34, &nexthdr, 1)) return -EBADMSG;  // the fixed header's next header
    if (fragoff) *fragoff = 0;
    while (nexthdr != target) {
        if (!ipv6_is_ext_header(nexthdr) || nexthdr == IPPROTO_NONE) return -ENOENT;
        u8 next;
        int hdrlen = ext_header_step(skb, start, nexthdr, &next, fragoff);
        if (hdrlen < 0) return -EBADMSG;
        if (!hdrlen) return -ENOENT;
        nexthdr = next;
        start += hdrlen;
    }
    *offset = start;
    return nexthdr;
}

// A new option record: the old one's headers with the header of the
// option number (54 hop-by-hop, 55 pre-routing destination options, 57
// routing header, 59 destination options) replaced by hdr (none removes
// it); nothing when no header is left.
extern "C" ipv6_tx_options* ipv6_txopts_replace(struct sock* sk, ipv6_tx_options* old, int optname,
                                                const ipv6_opt_hdr* hdr, int hlen) {
    (void)sk;
    const ipv6_opt_hdr* parts[4] = {old ? old->hopopt : nullptr, old ? old->dst0opt : nullptr,
                                    old ? (const ipv6_opt_hdr*)old->srcrt : nullptr, old ? old->dst1opt : nullptr};
    int idx = optname == 54 ? 0 : optname == 55 ? 1 : optname == 57 ? 2 : 3;
    parts[idx] = hdr;
    int total = 0;
    for (int i = 0; i < 4; i++)
        if (parts[i]) total += i == idx ? hlen : ipv6_optlen(parts[i]);
    if (!total) return nullptr;
    ipv6_tx_options* o = (ipv6_tx_options*)kzalloc(sizeof(ipv6_tx_options) + (size_t)total, GFP_KERNEL);
    if (!o) return (ipv6_tx_options*)ERR_PTR(-ENOBUFS);
    refcount_set(&o->refs, 1);
    o->tot_len = (int)sizeof(ipv6_tx_options) + total;
    u8* q = (u8*)(o + 1);
    ipv6_opt_hdr* out[4] = {};
    for (int i = 0; i < 4; i++) {
        if (!parts[i]) continue;
        int l = i == idx ? hlen : ipv6_optlen(parts[i]);
        memcpy(q, parts[i], (size_t)l);
        out[i] = (ipv6_opt_hdr*)q;
        q += l;
    }
    o->hopopt = out[0];
    o->dst0opt = out[1];
    o->srcrt = (ipv6_rt_hdr*)out[2];
    o->dst1opt = out[3];
    o->opt_nflen = (u16)((o->hopopt ? ipv6_optlen(o->hopopt) : 0) +
                         (o->srcrt ? ipv6_optlen(o->srcrt) + (o->dst0opt ? ipv6_optlen(o->dst0opt) : 0) : 0));
    o->opt_flen = (u16)(o->dst1opt ? ipv6_optlen(o->dst1opt) : 0);
    return o;
}

// A copy of an option record of its own (atomic allocation).
extern "C" ipv6_tx_options* ipv6_txopts_clone(struct sock* sk, const ipv6_tx_options* opt) {
    (void)sk;
    if (!opt) return nullptr;
    ipv6_tx_options* o = (ipv6_tx_options*)kmalloc((size_t)opt->tot_len, GFP_ATOMIC);
    if (!o) return nullptr;
    memcpy(o, opt, (size_t)opt->tot_len);
    long delta = (const u8*)o - (const u8*)opt;
    auto rebase = [delta](auto* p) { return p ? (decltype(p))((u8*)p + delta) : p; };
    o->hopopt = rebase(o->hopopt);
    o->dst0opt = rebase(o->dst0opt);
    o->srcrt = rebase(o->srcrt);
    o->dst1opt = rebase(o->dst1opt);
    refcount_set(&o->refs, 1);
    return o;
}

// A sender that found the record before it was exchanged may still be
// taking its reference: the memory outlives a grace period.
extern "C" void ipv6_txopts_release(ipv6_tx_options* opt) {
    if (opt && refcount_dec_and_test(&opt->refs)) kfree_rcu(opt, rcu);
}

// The socket's transmit options with a reference of the caller's, or
// none; for senders that do not hold the socket lock throughout.
extern "C" ipv6_tx_options* ipv6_txopts_hold(ipv6_sock_info* np) {
    // A record whose last reference is going was exchanged already: the
    // socket's pointer names its successor by then.
    rcu_read_lock();
    ipv6_tx_options* opt;
    do opt = rcu_dereference(np->opt);
    while (opt && !refcount_inc_not_zero(&opt->refs));
    rcu_read_unlock();
    return opt;
}

// Destination options meant for the routing header's hops mean nothing
// without one: a copy in space (sharing the option bytes) drops them.
// The unfragmentable length never counts them without a routing header.
extern "C" ipv6_tx_options* ipv6_txopts_strip_dst0(ipv6_tx_options* space, ipv6_tx_options* opt) {
    if (!opt || !opt->dst0opt || opt->srcrt) return opt;
    if (space != opt) *space = *opt;
    space->dst0opt = nullptr;
    return space;
}

// Installed in this order; a slot already taken undoes the earlier ones.
extern "C" int ipv6_exthdrs_init() {
    if (inet6_upper_proto_add(&rthdr_proto, IPPROTO_ROUTING)) goto out;
    if (inet6_upper_proto_add(&destopt_proto, IPPROTO_DSTOPTS)) goto out_rthdr;
    if (inet6_upper_proto_add(&nodata_proto, IPPROTO_NONE)) goto out_destopt;
    return 0;
out_destopt:
    inet6_upper_proto_del(&destopt_proto, IPPROTO_DSTOPTS);
out_rthdr:
    inet6_upper_proto_del(&rthdr_proto, IPPROTO_ROUTING);
out:
    return -1;
}

extern "C" void ipv6_ext_handlers_remove() {
    inet6_upper_proto_del(&nodata_proto, IPPROTO_NONE);
    inet6_upper_proto_del(&destopt_proto, IPPROTO_DSTOPTS);
    inet6_upper_proto_del(&rthdr_proto, IPPROTO_ROUTING);
}
