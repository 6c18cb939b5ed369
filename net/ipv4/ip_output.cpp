// The IPv4 output path: header checksum and identification, local output,
// the output routines of routes, fragmentation, the next-hop hand-over to
// the neighbour layer, and the transmit entries of connection sockets and
// of packets routed in advance.
#include <orvex/bug.h>
#include <orvex/checksum.h>
#include <orvex/dst.h>
#include <orvex/icmp.h>
#include <orvex/if_packet.h>
#include <orvex/inet_sock.h>
#include <orvex/inetdevice.h>
#include <orvex/init.h>
#include <orvex/ip.h>
#include <orvex/jiffies.h>
#include <orvex/mmzone.h>
#include <orvex/neighbour.h>
#include <orvex/net_namespace.h>
#include <orvex/netdevice.h>
#include <orvex/panic.h>
#include <orvex/printk.h>
#include <orvex/random.h>
#include <orvex/rcupdate.h>
#include <orvex/route.h>
#include <orvex/siphash.h>
#include <orvex/skbuff.h>
#include <orvex/slab.h>
#include <orvex/snmp.h>
#include <orvex/sock.h>
#include <orvex/string.h>

namespace {

// The identification table: counters, then their last-use stamps.
u32* ip_idents;
// Second half of the same allocation as the counters: one jiffies stamp for each bucket.
u32* ip_tstamps;
// Number of buckets minus one. It works as a mask because the count is a power of two.
u32 ip_idents_mask;

// Link header room, rounded to a multiple of 16 that is always larger than the sum: 14 bytes give
// 16, and 16 give 32.
unsigned ll_reserve(const net_device* dev) { return ((dev->hard_header_len + dev->needed_headroom) & ~15u) + 16; }

// Locked either by the route's own flag or by the MTU bit in its lock metric. A locked MTU is not
// to be changed by path MTU discovery.
bool rt_mtu_locked(const rtable* rt) {
    return rt->rt_mtu_locked || (dst_metric_raw(&rt->dst, RTAX_LOCK) & (1u << RTAX_MTU));
}

// Sockets in states 6 and 12 do not count as full, so ip_packet_mtu leaves their inet_sk fields
// unread. A null socket gives false as well.
bool sk_fullsock(const struct sock* sk) { return sk && sk->sk_state != 6 && sk->sk_state != 12; }

// A copy of a multicast or broadcast packet handed back to this host.
void ip_loop_back(skbuff* skb) {
    skb_reset_mac_header(skb);
    // Drops whatever lies before the IP header, because the receive path expects the data to start
    // there.
    skb_pull(skb, (unsigned)(skb_network_header(skb) - skb->data));
    skb->pkttype = PACKET_LOOPBACK;
    // The packet never left the host, so the receiver has no need to verify its checksum.
    if (skb->ip_summed == CHECKSUM_NONE) skb->ip_summed = CHECKSUM_UNNECESSARY;
    // netif_rx queues the packet beyond this RCU section, so a route held without a reference must
    // get a real one first.
    skb_dst_force(skb);
    netif_rx(skb);
}

// Failure to clone is ignored: the local copy is lost, but the original still goes out.
void ip_mc_loop_clone(net*, skbuff* skb) {
    skbuff* c = skb_clone(skb, GFP_ATOMIC);
    if (!c) return;
    IPCB(c)->iif = 0;
    ip_loop_back(c);
}

}  // namespace

// The checksum field is part of the sum, so it must be zero first. Call this after the last change
// to the header.
extern "C" void ip_send_check(iphdr* iph) {
    iph->check = 0;
    iph->check = ip_fast_csum(iph, iph_ihl(iph));
}

// Reserves segs consecutive identifications from a counter chosen by a keyed hash of addresses and
// protocol, so those fields must be set first. Flows that share a bucket share the counter.
extern "C" void ip_header_id_pick(net* ns, iphdr* iph, int segs) {
    u64* key = ns->inet.ip_id_key;
    // The key is made on first use; all zero means not made yet.
    if (!key[0] && !key[1]) get_random_bytes(key, 16);
    u32 hash = (u32)siphash_three_u32(iph->daddr, iph->saddr, iph->protocol, (const siphash_key_t*)key);
    u32 bucket = hash & ip_idents_mask;
    u32* stamp = &ip_tstamps[bucket];
    u32 old = READ_ONCE(*stamp);
    u32 now = (u32)jiffies;
    u32 delta = 0;
    // Only the caller that wins the stamp update adds a random skip, less than the ticks since the
    // last use. This hides how many packets others sent through the bucket. For an unchanged tick
    // the skip is 0.
    if (old != now && __atomic_compare_exchange_n(stamp, &old, now, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED))
        delta = __get_random_u32_below(now - old);
    // The add returns the value after the reserved range, so segs is taken off again. From 100
    // with segs 3 and skip 5, the counter becomes 108 and this packet gets 105 to 107.
    u32 id = __atomic_add_fetch(&ip_idents[bucket], (u32)segs + delta, __ATOMIC_RELAXED) - (u32)segs;
    iph->id = (u16)id;
}

// Connected sockets count in their own inet_id, even for packets that may not be fragmented.
// Others need an identification only if fragmentation is possible. segs is the number of packets
// that skb will become, so that each gets its own.
extern "C" void ip_header_id_set(net* ns, skbuff* skb, struct sock* sk, int segs) {
    iphdr* iph = ip_hdr(skb);
    if (sk && sk->sk_daddr) {
        inet_sock* inet = inet_sk(sk);
        // TCP uses a plain read and write, which relies on the caller to keep other senders on
        // this socket out.
        if ((sk->sk_family == AF_INET || sk->sk_family == AF_INET6) && sk->sk_type == SOCK_STREAM &&
            sk->sk_protocol == IPPROTO_TCP) {
            iph->id = inet->inet_id;
            inet->inet_id = (u16)(inet->inet_id + segs);
        } else {
            // Other sockets may send in parallel, so the counter is advanced atomically.
            iph->id = __atomic_add_fetch(&inet->inet_id, (u16)segs, __ATOMIC_RELAXED);
        }
        return;
    }
    // A packet that may not be fragmented is never reassembled, so it can do without an
    // identification.
    if ((iph->frag_off & IP_DF) && !skb->ignore_dont_frag) {
        iph->id = 0;
        return;
    }
    ip_header_id_pick(ns, iph, segs);
}

// The first value set wins: the socket's, then the route's hop limit, then the namespace default.
// A negative socket value means unset, while 0 counts as set.
extern "C" int ip_packet_ttl(const struct sock* sk, const dst_record* dst) {
    int ttl = sk ? inet_sk(sk)->uc_ttl : -1;
    if (ttl >= 0) return ttl;
    ttl = (int)dst_metric_raw(dst, RTAX_HOPLIMIT);
    if (ttl) return ttl;
    return READ_ONCE(dev_net(dst->dev)->inet.ip_default_ttl);
}

// With DO the answer is yes whatever the route says. WANT gives way when the route's MTU is
// locked, because discovery could not lower it. sk must not be null.
extern "C" bool ip_packet_dont_fragment(const struct sock* sk, const dst_record* dst) {
    u8 mode = READ_ONCE(inet_sk(sk)->pmtudisc);
    return mode == IP_PMTUDISC_DO || (mode == IP_PMTUDISC_WANT && !rt_mtu_locked((const rtable*)dst));
}

// Largest packet, IP header included, that may go out unfragmented. ip_output_finish and
// ip_fragment_do both ask here, so they agree on the limit.
extern "C" unsigned ip_packet_mtu(const struct sock* sk, const skbuff* skb) {
    const rtable* rt = skb_rtable(skb);
    const net_device* dev = rt->dst.dev;
    // These three modes ignore learned path MTUs and use the device's own.
    if (sk_fullsock(sk) && sk->sk_family == AF_INET) {
        u8 mode = READ_ONCE(inet_sk(sk)->pmtudisc);
        if (mode == IP_PMTUDISC_PROBE || mode == IP_PMTUDISC_INTERFACE || mode == IP_PMTUDISC_OMIT)
            return min(READ_ONCE(dev->mtu), 65535u);
    }
    net* ns = dev_net(dev);
    unsigned mtu;
    // A forwarded packet ignores the learned path MTU unless the namespace setting or a lock says
    // otherwise. The route's configured value comes first, then the device's.
    if (!ns->inet.ip_fwd_use_pmtu && !rt_mtu_locked(rt) && (IPCB(skb)->flags & IPSKB_FORWARDED)) {
        mtu = dst_metric_raw(&rt->dst, RTAX_MTU);
        if (!mtu) mtu = READ_ONCE(dev->mtu);
        return min(mtu, 65535u);
    }
    return ip_rt_mtu(rt);
}

// Returns 1 to let the packet continue, which is the only value on which ip_local_send goes on.
extern "C" int ip_local_prepare(net* ns, struct sock*, skbuff* skb) {
    iphdr* iph = ip_hdr(skb);
    IP_INC_STATS(ns, IPSTATS_MIB_OUTREQUESTS);
    // The length field has 16 bits, so larger packets carry 0 in it. The checksum follows because
    // it covers this field.
    iph->tot_len = skb->len > 65535 ? 0 : (u16)skb->len;
    ip_send_check(iph);
    skb->proto = 0x0800;
    return 1;
}

// The output routine comes from the packet's route, so a route must be attached already.
extern "C" int ip_local_send(net* ns, struct sock* sk, skbuff* skb) {
    int err = ip_local_prepare(ns, sk, skb);
    if (err == 1) err = skb_dst(skb)->output(ns, sk, skb);
    return err;
}

// Last IPv4 step: finds or creates the neighbour entry of the next hop and passes the packet on.
// The packet is used up whatever the result, which the fragment loops depend on.
extern "C" int ip_neigh_output(net* ns, struct sock* sk, skbuff* skb) {
    rtable* rt = skb_rtable(skb);
    net_device* dev = rt->dst.dev;
    if (rt->rt_type == RTN_MULTICAST) {
        IP_INC_STATS(ns, IPSTATS_MIB_OUTMCASTPKTS);
        ip_stats_add(ns, IPSTATS_MIB_OUTMCASTOCTETS, skb->len);
    } else if (rt->rt_type == RTN_BROADCAST) {
        IP_INC_STATS(ns, IPSTATS_MIB_OUTBCASTPKTS);
        ip_stats_add(ns, IPSTATS_MIB_OUTBCASTOCTETS, skb->len);
    }
    IP_INC_STATS(ns, IPSTATS_MIB_OUTPKTS);
    ip_stats_add(ns, IPSTATS_MIB_OUTOCTETS, skb->len);
    unsigned hh_len = ll_reserve(dev);
    // A link header is about to be put in front of the packet. If there is too little room the
    // buffer is replaced, and the old skb pointer must not be used afterwards.
    if (skb_headroom(skb) < hh_len && dev->hdr_ops) {
        skb = skb_expand_head(skb, hh_len);
        if (!skb) return -ENOMEM;
    }
    // Covers the neighbour lookup and the use of the entry.
    rcu_read_lock();
    // Loopback and point-to-point links have a single peer, so all destinations share one entry
    // with key 0. Otherwise the key is the gateway, or the destination itself if there is none.
    u32 key = (dev->flags & (IFF_LOOPBACK | IFF_POINTOPOINT)) ? 0
              : rt->rt_gw_family == AF_INET                  ? rt->rt_gw4
                                                             : ip_hdr(skb)->daddr;
    neighbour_table* tbl = neigh_table_for_family(AF_INET);
    neighbour* n = nullptr;
    if (tbl) {
        n = neigh_find_entry(tbl, &key, dev);
        if (!n) n = neigh_create_entry(tbl, &key, dev, true);
        if (IS_ERR(n)) n = nullptr;
    }
    if (n) {
        // The sender has proof that the next hop answers, so the entry is marked as confirmed and
        // the socket's pending note is cleared.
        if (skb->confirm_neigh) {
            if (sk) WRITE_ONCE(sk->sk_dst_pending_confirm, 0);
            WRITE_ONCE(n->confirmed, jiffies);
        }
        int rc = neigh_output(n, skb);
        // The reference is dropped only after the output call, which still needs the entry.
        neigh_release_ref(n);
        rcu_read_unlock();
        return rc;
    }
    if (!tbl && (dev->flags & (IFF_LOOPBACK | IFF_NOARP))) {
        // A device that resolves no addresses needs no neighbour entry:
        // its link header carries no learned address.
        int rc = 0;
        if (dev->hdr_ops && dev->hdr_ops->create)
            rc = dev->hdr_ops->create(skb, dev, 0x0800, nullptr, nullptr, skb->len);
        rcu_read_unlock();
        if (rc < 0) {
            kfree_skb(skb);
            return rc;
        }
        return dev_queue_xmit(skb);
    }
    rcu_read_unlock();
    if (net_ratelimit()) pr_debug("%s: No header cache and no neighbour!\n", __func__);
    kfree_skb_reason(skb, SKB_DROP_REASON_NEIGH_CREATEFAIL);
    return -EINVAL;
}

namespace {

// Progress of cutting one packet into copies, carried from one ip_frag_next call to the next.
struct frag_slow_state {
    bool keep_df;
    unsigned hlen;
    unsigned ll_rs;
    // Payload bytes that fit in one fragment, with the IP header already taken off.
    unsigned mtu;
    unsigned left;
    // Byte position in the original datagram. It does not start at 0 if the packet is itself a
    // fragment.
    unsigned offset;
    // The packet is a fragment with more to follow, so even the last piece cut from it must say
    // so.
    bool not_last_frag;
    // Read position in the source packet, counted from its IP header.
    unsigned ptr;
};

// Gives a fragment the routing, priority and device data of its source. The control block goes
// along too, because thinning reads the option record from there.
void ip_frag_copy_meta(skbuff* to, skbuff* from) {
    to->pkttype = from->pkttype;
    to->priority = from->priority;
    to->proto = from->proto;
    skb_dst_drop(to);
    dst_record* d = skb_dst(from);
    if (d) {
        // Each fragment holds its own reference, since the source packet may be freed before it is
        // sent.
        dst_hold_ref(d);
        skb_dst_set(to, d);
    }
    to->dev = from->dev;
    to->mark = from->mark;
    to->iif = from->iif;
    to->timestamp = from->timestamp;
    to->stamp_kind = from->stamp_kind;
    memcpy(to->control_block, from->control_block, sizeof(to->control_block));
}

// Copies out the next piece as a packet with its own header and moves st forward. The source
// packet stays intact, and the caller owns the result. Returns an error pointer if memory runs
// out.
skbuff* ip_frag_next(skbuff* skb, frag_slow_state* st) {
    unsigned len = st->left;
    if (len > st->mtu) len = st->mtu;
    // Offsets are sent in units of 8 bytes, so every piece but the last must be a multiple of 8.
    // With an MTU of 1490 and a 20-byte header, 1470 is cut to 1464.
    if (len < st->left) len &= ~7u;
    skbuff* f = skb_alloc(len + st->hlen + st->ll_rs, GFP_ATOMIC);
    if (!f) return (skbuff*)ERR_PTR(-ENOMEM);
    ip_frag_copy_meta(f, skb);
    // Link header room must be reserved before any data goes in.
    skb_reserve_head(f, st->ll_rs);
    skb_put(f, len + st->hlen);
    skb_reset_network_header(f);
    f->trans_offset = (u16)(f->net_offset + st->hlen);
    if (skb->sk) skb_set_owner_w(f, skb->sk);
    memcpy(skb_network_header(f), skb_network_header(skb), st->hlen);
    // The lengths were worked out from the packet itself, so a failed copy means a corrupt packet.
    if (skb_copy_bits(skb, (int)st->ptr, skb_transport_header(f), (int)len)) BUG();
    st->left -= len;
    iphdr* iph = ip_hdr(f);
    u16 off = (u16)(st->offset >> 3);
    if (st->keep_df) off |= IP_DF;
    if (st->left > 0 || st->not_last_frag) off |= IP_MF;
    iph->frag_off = off;
    iph->tot_len = (u16)(len + st->hlen);
    st->ptr += len;
    st->offset += len;
    ip_send_check(iph);
    return f;
}

}  // namespace

// Sends skb in pieces that fit the MTU and uses it up in all cases. Ready buffers on the fragment
// list are sent as they are when all fit; otherwise the pieces are copied. The first error from
// output stops the rest.
extern "C" int ip_fragment_do(net* ns, struct sock* sk, skbuff* skb, int (*output)(net*, struct sock*, skbuff*)) {
    int err = 0;
    // Hardware cannot finish a checksum that spans several packets, so it is completed over the
    // whole packet first.
    if (skb->ip_summed == CHECKSUM_PARTIAL && (err = skb_checksum_help(skb))) goto fail;
    {
        iphdr* iph = ip_hdr(skb);
        unsigned mtu = ip_packet_mtu(sk, skb);
        // A packet put together from smaller fragments is not sent in larger pieces than it came
        // in.
        if (IPCB(skb)->frag_max_size && IPCB(skb)->frag_max_size < mtu) mtu = IPCB(skb)->frag_max_size;
        unsigned hlen = iph_ihl(iph) * 4;
        // Each piece needs room for at least 8 payload bytes. With less, rounding down could give
        // 0 and the copy loop would never end.
        if (mtu < hlen + 8) {
            err = -EMSGSIZE;
            goto fail;
        }
        mtu -= hlen;
        IPCB(skb)->flags |= IPSKB_FRAG_COMPLETE;
        unsigned ll_rs = ll_reserve(skb_rtable(skb)->dst.dev);
        skbuff* frag = skb_shinfo(skb)->fraglist;
        if (frag) {
            // Ready fragment buffers from the datagram builder: send them as
            // they are when every one fits.
            unsigned first_len = skb_headlen(skb) + skb->data_len;
            // Leaves the length of the first buffer alone: the total minus all listed buffers.
            for (skbuff* f = frag; f; f = f->next) first_len -= f->len;
            bool ok = first_len - hlen <= mtu && !((first_len - hlen) & 7) && !ip_is_fragment(iph) &&
                      !skb_cloned(skb) && skb_headroom(skb) >= ll_rs;
            for (skbuff* f = frag; ok && f; f = f->next) {
                // Each buffer must fit, end on an 8-byte boundary unless it is the last, have room
                // for both headers, and belong to nobody else.
                if (f->len > mtu || ((f->len & 7) && f->next) || skb_headroom(f) < hlen + ll_rs || skb_shared(f))
                    ok = false;
            }
            if (ok) {
                for (skbuff* f = frag; f; f = f->next) {
                    // The listed buffers were charged to the socket through skb. Now each goes its
                    // own way, so the charge is split and each gives back its own part.
                    if (skb->sk) {
                        f->sk = skb->sk;
                        f->release_hook = skb->release_hook;
                        skb->true_size -= f->true_size;
                    }
                }
                // The first buffer must stand alone before it is sent, so the list is detached and
                // its lengths are reduced to match.
                skb_shinfo(skb)->fraglist = nullptr;
                skb->data_len -= skb->len - first_len;
                skb->len = first_len;
                iph->tot_len = (u16)first_len;
                iph->frag_off |= IP_MF;
                ip_send_check(iph);
                // Later fragments copy the first header (the first one
                // may be gone by then).
                u8 hdr[60];
                memcpy(hdr, iph, hlen);
                u16 df = iph->frag_off & IP_DF;
                bool thin = hlen > sizeof(iphdr);
                unsigned offset = first_len - hlen;
                for (;;) {
                    // The next fragment is finished before the current one is sent, because its
                    // metadata is copied from skb, which output uses up.
                    if (frag) {
                        frag->ip_summed = CHECKSUM_NONE;
                        skb_reset_transport_header(frag);
                        skb_push(frag, hlen);
                        skb_reset_network_header(frag);
                        memcpy(skb_network_header(frag), hdr, hlen);
                        ip_frag_copy_meta(frag, skb);
                        iphdr* fh = ip_hdr(frag);
                        fh->tot_len = (u16)frag->len;
                        // An offset of 1480 bytes is stored as 185. All but the last buffer
                        // announce more fragments.
                        fh->frag_off = (u16)(df | (offset >> 3) | (frag->next ? IP_MF : 0));
                        offset += frag->len - hlen;
                        // hdr still has the full options, so each later fragment is thinned
                        // separately, before its checksum.
                        if (thin) ip_options_thin_for_fragments(frag);
                        ip_send_check(fh);
                    }
                    skbuff* next = frag ? frag->next : nullptr;
                    if (frag) frag->next = nullptr;
                    err = output(ns, sk, skb);
                    if (err) {
                        // output has used up the failed packet; the prepared fragment and those
                        // behind it are still owned here.
                        if (frag) kfree_skb(frag);
                        while (next) {
                            skbuff* n2 = next->next;
                            kfree_skb(next);
                            next = n2;
                        }
                        break;
                    }
                    IP_INC_STATS(ns, IPSTATS_MIB_FRAGCREATES);
                    if (!frag) break;
                    skb = frag;
                    frag = next;
                }
                if (!err) {
                    IP_INC_STATS(ns, IPSTATS_MIB_FRAGOKS);
                    return 0;
                }
                IP_INC_STATS(ns, IPSTATS_MIB_FRAGFAILS);
                return err;
            }
            // Not usable: the whole packet is copied below (the ownership
            // stays where it was).
        }
        // From here the pieces are copied, for packets without ready buffers or with unsuitable
        // ones.
        frag_slow_state st{};
        st.keep_df = IPCB(skb)->flags & IPSKB_FRAG_PMTU;
        st.hlen = hlen;
        st.ll_rs = ll_rs;
        st.mtu = mtu;
        st.left = skb->len - hlen;
        // The field counts 8-byte units, so it is turned back into bytes.
        st.offset = (iph->frag_off & IP_OFFSET) << 3;
        st.not_last_frag = iph->frag_off & IP_MF;
        st.ptr = hlen;
        bool first = true;
        while (st.left > 0) {
            skbuff* f = ip_frag_next(skb, &st);
            if (IS_ERR(f)) {
                err = (int)PTR_ERR(f);
                goto fail;
            }
            if (first) {
                // The first fragment already has the full options. Thinning the source now means
                // that later pieces copy the reduced header.
                ip_options_thin_for_fragments(skb);
                first = false;
            }
            err = output(ns, sk, f);
            if (err) goto fail;
            IP_INC_STATS(ns, IPSTATS_MIB_FRAGCREATES);
        }
        consume_skb(skb);
        IP_INC_STATS(ns, IPSTATS_MIB_FRAGOKS);
        return 0;
    }
fail:
    kfree_skb(skb);
    IP_INC_STATS(ns, IPSTATS_MIB_FRAGFAILS);
    return err;
}

// Fragments only if the header allows it or the packet asks to ignore that bit and did not arrive
// in pieces above mtu. Otherwise the sender is told the MTU that would have fitted, and the packet
// is dropped with -EMSGSIZE.
extern "C" int ip_fragment_packet(net* ns, struct sock* sk, skbuff* skb, unsigned mtu,
                                  int (*output)(net*, struct sock*, skbuff*)) {
    const iphdr* iph = ip_hdr(skb);
    if (!(iph->frag_off & IP_DF) || (skb->ignore_dont_frag && IPCB(skb)->frag_max_size <= mtu))
        return ip_fragment_do(ns, sk, skb, output);
    IP_INC_STATS(ns, IPSTATS_MIB_FRAGFAILS);
    __icmp_send(skb, ICMP_DEST_UNREACH, ICMP_FRAG_NEEDED, mtu, nullptr);
    kfree_skb(skb);
    return -EMSGSIZE;
}

// Chooses between sending whole, splitting a segmented packet in software, and fragmenting.
extern "C" int ip_output_finish(net* ns, struct sock* sk, skbuff* skb) {
    unsigned mtu = ip_packet_mtu(sk, skb);
    if (skb_shinfo(skb)->gso_size) {
        unsigned seg_len = skb_shinfo(skb)->gso_size + (unsigned)(skb_transport_header(skb) - skb_network_header(skb));
        if (skb_shinfo(skb)->gso_type & (SKB_GSO_TCPV4 | SKB_GSO_TCPV6)) seg_len += 20;  // at least
        else seg_len += 8;
        if (seg_len <= mtu) return ip_neigh_output(ns, sk, skb);
        // With the segmentation features masked out, the split produces real packets and does not
        // leave the work to the device.
        netdev_features_t features = skb->dev->features & ~NETIF_F_GSO_MASK;
        skbuff* segs = __skb_gso_segment(skb, features, true);
        if (IS_ERR_OR_NULL(segs)) {
            kfree_skb(skb);
            return -ENOMEM;
        }
        consume_skb(skb);
        int ret = 0;
        while (segs) {
            skbuff* next = segs->next;
            segs->next = nullptr;
            // A failed segment does not stop the others; the first error is what the caller gets.
            int err = ip_fragment_packet(ns, sk, segs, mtu, ip_neigh_output);
            if (err && !ret) ret = err;
            segs = next;
        }
        return ret;
    }
    // A packet with a recorded fragment size is cut again even if it would fit whole, because
    // ip_fragment_do also keeps to that size.
    if (skb->len > mtu || IPCB(skb)->frag_max_size) return ip_fragment_packet(ns, sk, skb, mtu, ip_neigh_output);
    return ip_neigh_output(ns, sk, skb);
}

// Sets the device from the route, which must be attached, and is meant to be called through the
// route's output pointer.
extern "C" int ip_output(net* ns, struct sock* sk, skbuff* skb) {
    skb->dev = skb_dst(skb)->dev;
    skb->proto = 0x0800;
    return ip_output_finish(ns, sk, skb);
}

extern "C" int ip_multicast_output(net* ns, struct sock* sk, skbuff* skb) {
    rtable* rt = skb_rtable(skb);
    skb->dev = rt->dst.dev;
    skb->proto = 0x0800;
    if (rt->rt_flags & RTCF_MULTICAST) {
        // The sending socket can switch off the local copy; packets without a socket are copied.
        if (!sk || inet_test_bit(INET_FLAGS_MC_LOOP, sk)) ip_mc_loop_clone(ns, skb);
        // TTL 0 keeps a multicast on this host. The test comes after the local copy, so listeners
        // here still get it, and the drop counts as success.
        if (ip_hdr(skb)->ttl == 0) {
            kfree_skb(skb);
            return 0;
        }
    }
    if (rt->rt_flags & RTCF_BROADCAST) ip_mc_loop_clone(ns, skb);
    return ip_output_finish(ns, sk, skb);
}

// The flow of a connected socket: its peer (or the first hop of its source
// route), its bound source and interface, mark, scope, protocol and ports.
extern "C" void ip_conn_flow_fill(struct sock* sk, ip_flow_key* fl, u8 tos) {
    inet_sock* inet = inet_sk(sk);
    ip_opts* opt = inet->inet_opt;
    u32 daddr = sk->sk_daddr;
    // With a source route the packet goes to the first hop; the peer's address travels in the
    // option.
    if (opt && opt->srr) daddr = opt->faddr;
    memset(fl, 0, sizeof(*fl));
    fl->oif = sk->sk_bound_dev_if;
    fl->iif = 1;
    fl->mark = sk->sk_mark;
    // The low two bits are congestion marks and must not influence routing.
    fl->tos = (u8)(tos & 0xfc);
    fl->scope = sock_flag(sk, SOCK_LOCALROUTE) ? RT_SCOPE_LINK : RT_SCOPE_UNIVERSE;
    fl->proto = (u8)sk->sk_protocol;
    if (inet_test_bit(INET_FLAGS_TRANSPARENT, sk) || inet_test_bit(INET_FLAGS_HDRINCL, sk))
        fl->flags |= FLOWI_FLAG_ANYSRC;
    fl->daddr = daddr;
    fl->saddr = inet->inet_saddr;
    fl->dport = sk->sk_dport;
    fl->sport = inet->inet_sport;
    fl->uid = (u32)sk->sk_uid;
}

// Routes the packet, builds its header and sends it for a connected socket. fl is filled here only
// when a new route is looked up; with a route from the packet or the socket, the addresses are
// taken from fl as the caller left them. skb is used up in all cases.
extern "C" int ip_conn_transmit_tos(struct sock* sk, skbuff* skb, ip_flow_key* fl, u8 tos) {
    inet_sock* inet = inet_sk(sk);
    net* ns = sock_net(sk);
    ip_opts* opt = inet->inet_opt;
    rcu_read_lock();
    rtable* rt = skb_rtable(skb);
    if (!rt) {
        rt = (rtable*)sk_dst_revalidate(sk, 0);
        if (!rt) {
            ip_conn_flow_fill(sk, fl, tos);
            rt = ip_route_output_flow(ns, fl, sk);
            if (IS_ERR(rt)) goto no_route;
            sk_adopt_route_caps(sk, &rt->dst);
        }
        // The packet takes no reference. The RCU read section, held until sending is done, keeps
        // the route alive.
        skb_dst_set_noref(skb, &rt->dst);
    }
    // A strict source route must reach its first hop directly, so a route through a gateway does
    // not qualify.
    if (opt && opt->is_strictroute && rt->rt_uses_gateway) goto no_route;
    {
        unsigned optlen = opt ? opt->optlen : 0;
        skb_push(skb, sizeof(iphdr) + optlen);
        skb_reset_network_header(skb);
        iphdr* iph = ip_hdr(skb);
        iph->ihl_version = 0x45;
        iph->tos = tos;
        iph->frag_off = (ip_packet_dont_fragment(sk, &rt->dst) && !skb->ignore_dont_frag) ? IP_DF : 0;
        iph->ttl = (u8)ip_packet_ttl(sk, &rt->dst);
        iph->protocol = (u8)sk->sk_protocol;
        iph->saddr = fl->saddr;
        iph->daddr = fl->daddr;
        if (optlen) {
            // Header length in 4-byte words: 12 option bytes give 8. This relies on options padded
            // to a multiple of four.
            iph->ihl_version = (u8)(0x40 | (5 + optlen / 4));
            // The peer's address is passed, not iph->daddr, which may hold the first hop.
            ip_options_write(skb, opt, sk->sk_daddr, rt);
        }
        // One identification is needed for each packet that segmentation will make; 0 means the
        // packet is not segmented.
        unsigned segs = skb_shinfo(skb)->gso_segs;
        ip_header_id_set(ns, skb, sk, segs ? (int)segs : 1);
        skb->priority = READ_ONCE(sk->sk_priority);
        skb->mark = READ_ONCE(sk->sk_mark);
        int res = ip_local_send(ns, sk, skb);
        rcu_read_unlock();
        return res;
    }
no_route:
    rcu_read_unlock();
    IP_INC_STATS(ns, IPSTATS_MIB_OUTNOROUTES);
    kfree_skb_reason(skb, SKB_DROP_REASON_IP_OUTNOROUTES);
    return -EHOSTUNREACH;
}

extern "C" int ip_conn_transmit(struct sock* sk, skbuff* skb, ip_flow_key* fl) {
    return ip_conn_transmit_tos(sk, skb, fl, READ_ONCE(inet_sk(sk)->tos));
}

// Header and sending for a packet that already has a route, with addresses given by the caller and
// not read from the socket.
extern "C" int ip_build_send_header(skbuff* skb, const struct sock* sk, u32 saddr, u32 daddr, const ip_opts* opt,
                                    u8 tos) {
    rtable* rt = skb_rtable(skb);
    net* ns = sock_net(sk);
    unsigned optlen = opt ? opt->optlen : 0;
    skb_push(skb, sizeof(iphdr) + optlen);
    skb_reset_network_header(skb);
    iphdr* iph = ip_hdr(skb);
    iph->ihl_version = 0x45;
    iph->tos = tos;
    iph->ttl = (u8)ip_packet_ttl(sk, &rt->dst);
    iph->daddr = (opt && opt->srr) ? opt->faddr : daddr;
    iph->saddr = saddr;
    iph->protocol = (u8)sk->sk_protocol;
    // 68 bytes is the smallest MTU that IPv4 allows, so such a packet never needs fragmenting and
    // can go without an identification.
    if (skb->len <= 68 || ip_packet_dont_fragment(sk, &rt->dst)) {
        iph->frag_off = IP_DF;
        iph->id = 0;
    } else {
        iph->frag_off = 0;
        if (sk->sk_protocol == IPPROTO_TCP)
            iph->id = get_random_u16();
        else
            ip_header_id_pick(ns, iph, 1);
    }
    if (optlen) {
        iph->ihl_version = (u8)(0x40 | (5 + optlen / 4));
        ip_options_write(skb, opt, daddr, rt);
    }
    skb->priority = READ_ONCE(sk->sk_priority);
    // A mark set on the packet beforehand wins over the socket's.
    if (!skb->mark) skb->mark = READ_ONCE(sk->sk_mark);
    return ip_local_send(ns, (struct sock*)sk, skb);
}

namespace {

// Sizes the table by memory: the count doubles until there is one bucket for each 64 KiB, within
// 2048 and 262144. 1 GiB gives 16384. Without the table no identification can be picked, so
// failure stops the boot.
int ip_idents_init() {
    unsigned long bytes = totalram_pages() * PAGE_SIZE;
    u32 n = 1;
    while ((unsigned long)n * 65536 < bytes && n < 262144) n <<= 1;
    if (n < 2048) n = 2048;
    ip_idents = (u32*)kvmalloc((size_t)n * 8, GFP_KERNEL);
    if (!ip_idents) panic("IP: failed to allocate ip_idents\n");
    // Random starting values keep the first identifications after boot from being predictable.
    get_random_bytes(ip_idents, (size_t)n * 4);
    ip_tstamps = ip_idents + n;
    memset(ip_tstamps, 0, (size_t)n * 4);
    ip_idents_mask = n - 1;
    return 0;
}

}  // namespace

// Runs early in boot, so the table exists before packets are sent.
core_initcall(ip_idents_init);
