// UDPv6: the IPv6 keys and hashes of the shared UDP socket table, the
// scored socket lookup, receive with the pseudo-header checksum and
// multicast delivery, the ICMPv6 error hook, send through the IPv6 cork
// (IPv4-mapped peers through the IPv4 path), recvmsg, the "UDPv6"
// protocol record and /proc/net/udp6.
#include <orvex/checksum.h>
#include <orvex/dst.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/filter.h>
#include <orvex/if_packet.h>
#include <orvex/init.h>
#include <orvex/ipv6_mcast.h>
#include <orvex/ipv6_route.h>
#include <orvex/ipv6_sock.h>
#include <orvex/jhash.h>
#include <orvex/net_namespace.h>
#include <orvex/netdevice.h>
#include <orvex/offload.h>
#include <orvex/printk.h>
#include <orvex/proc_fs.h>
#include <orvex/random.h>
#include <orvex/sock_reuseport.h>
#include <orvex/rculist.h>
#include <orvex/seq_file.h>
#include <orvex/skbuff.h>
#include <orvex/slab.h>
#include <orvex/snmp.h>
#include <orvex/sock.h>
#include <orvex/string.h>
#include <orvex/tcp_conn.h>
#include <orvex/uaccess.h>
#include <orvex/udp.h>
#include <orvex/uio.h>

// Turns IPv6 packets into datagrams on sockets and back. On input udp6_receive checks length and
// checksum, a socket is found by udp6_early_demux, udp6_sock_lookup or the multicast walk, and
// udp6_queue_rcv puts the datagram on its queue for udp6_recvmsg. On output udp6_sendmsg either
// builds one datagram at once or appends to a cork that udp6_push_pending finishes; for IPv6 both
// end in udp6_send_skb. The cork state, pending and corked_len, changes under the socket lock.
// IPv4 sockets sit in the same table, so hashes and address comparisons here have to agree with
// the IPv4 ones.
struct udp6_sock {
    udp_endpoint udp;
    ipv6_sock_info inet6;
};


namespace {

// Counts encapsulation sockets, so that the receive path can skip the per-socket hook test while
// there are none. Each enable must be paired with one disable; udp6_destroy_sock does the latter
// for a socket with UDP_FLAGS_ENCAP_ENABLED.
atomic_t udp6_encap_sockets;

}  // namespace

extern "C" void udp6_encap_enable() { atomic_inc(&udp6_encap_sockets); }
extern "C" void udp6_encap_disable() { atomic_dec(&udp6_encap_sockets); }
extern "C" bool udp6_encap_needed() { return atomic_read(&udp6_encap_sockets) > 0; }

// The unspecified address hashes as IPv4 address 0 and a mapped address as the IPv4 address in its
// last word. An IPv4 socket and an IPv6 socket on the same IPv4 address and port therefore share a
// slot, where a bind conflict between them can be seen. Other addresses hash all four words and
// XOR the port in last.
extern "C" u32 udp6_addr_port_hash(u32 mix, const in6_addr* addr, u16 port) {
    if (ipv6_addr_any(addr)) return udp_addrport_hash(mix, 0, port);
    if (ipv6_addr_v4mapped(addr)) return udp_addrport_hash(mix, addr->s6_addr32[3], port);
    return jenkins_hash_words(addr->s6_addr32, 4, mix) ^ port;
}

// The flow hash a port-sharing group picks its member by.
extern "C" u32 udp6_four_tuple_hash(const net* ns, const in6_addr* laddr, u16 lport, const in6_addr* faddr,
                                    u16 fport) {
    // Both secrets are drawn on first use and then kept, so one flow keeps giving the same hash.
    // The "| 1" makes a drawn value nonzero, since zero means "not drawn yet".
    static u32 local_secret, remote_secret;
    if (!local_secret) local_secret = get_random_u32() | 1;
    if (!remote_secret) remote_secret = get_random_u32() | 1;
    // The remote address goes in as a hash of all its words, the local one by its last word alone.
    // The ports share a word: remote port 1000 and local port 53 give 0x003503E8.
    u32 words[3] = {laddr->s6_addr32[3], jenkins_hash_words(faddr->s6_addr32, 4, remote_secret), (u32)fport | (u32)lport << 16};
    return jenkins_hash_words(words, 3, local_secret + ns->hash_seed);
}

// Whether two sockets' bound addresses clash (either may be IPv4).
extern "C" bool ipv6_bound_addr_equal(const struct sock* sk, const struct sock* sk2, bool match_wildcard) {
    // The comparison is symmetric, so swapping leaves one mixed case to handle, with the IPv6
    // socket in sk.
    if (sk->sk_family != AF_INET6) {
        const struct sock* t = sk;
        sk = sk2;
        sk2 = t;
    }
    const in6_addr* a1 = sk_v6_rcv_saddr(sk);
    if (sk2->sk_family != AF_INET6) {
        // An IPv6 socket against an IPv4 one.
        if (sk->sk_ipv6only) return false;
        // An IPv6 wildcard that is not IPv6-only also receives IPv4 traffic, so it covers whatever
        // address the IPv4 socket has.
        if (ipv6_addr_any(a1)) return match_wildcard;
        if (!ipv6_addr_v4mapped(a1)) return false;
        u32 v4 = a1->s6_addr32[3];
        // Zero is the IPv4 wildcard, on the mapped side as well as on the plain one.
        return v4 == sk2->sk_rcv_saddr || (match_wildcard && (!v4 || !sk2->sk_rcv_saddr));
    }
    const in6_addr* a2 = sk_v6_rcv_saddr(sk2);
    bool m1 = ipv6_addr_v4mapped(a1), m2 = ipv6_addr_v4mapped(a2);
    if (m1 && m2) {
        u32 x = a1->s6_addr32[3], y = a2->s6_addr32[3];
        return x == y || (match_wildcard && (!x || !y));
    }
    // A wildcard clashes with everything except a mapped address when the wildcard socket is
    // IPv6-only, as that socket never takes IPv4 traffic. The next line is the same test with the
    // roles exchanged.
    if (ipv6_addr_any(a2) && match_wildcard && !(sk2->sk_ipv6only && m1)) return true;
    if (ipv6_addr_any(a1) && match_wildcard && !(sk->sk_ipv6only && m2)) return true;
    return ipv6_addr_equal(a1, a2);
}

namespace {

// Passes udp_bind_port the hash of the unspecified address at the same port, next to the socket's
// own key, since a socket bound to the wildcard sits in a different slot from one bound to a
// specific address.
int udp6_get_port(struct sock* sk, unsigned short snum) {
    net* ns = sock_net(sk);
    unsigned wildcard = udp6_addr_port_hash(ns->hash_seed, &in6addr_any, snum);
    // The stored key is computed with port 0, so it depends on the address alone and not on the
    // requested port. It is set before the bind is tried.
    udp_sk(sk)->addr_port_key = (u16)udp6_addr_port_hash(ns->hash_seed, sk_v6_rcv_saddr(sk), 0);
    return udp_bind_port(sk, snum, wildcard);
}

// Moves the socket to the slot of its present local address and port. Without this after a change
// of local address, udp6_sock_lookup and udp6_early_demux would search a slot the socket is not
// in.
void udp6_rehash(struct sock* sk) {
    udp_move_addr_slot(sk, (u16)udp6_addr_port_hash(sock_net(sk)->hash_seed, sk_v6_rcv_saddr(sk), sk->sk_num));
}

// Returns -1 for a socket that must not get the datagram, otherwise 1 plus one point each for a
// matching remote port, a matching remote address, a matching bound device and a sk_incoming_cpu
// of 0. A plain bound socket thus scores 1 or 2, and one connected to the sender 3 or more.
int udp6_score(struct sock* sk, const net* ns, const in6_addr* saddr, u16 sport, const in6_addr* daddr, u16 hnum,
               int dif, int sdif) {
    if (sock_net(sk) != ns || sk->sk_num != hnum || sk->sk_family != AF_INET6) return -1;
    // The local address must equal daddr exactly, so a wildcard socket matches only when the
    // caller passes in6addr_any. That is why udp6_sock_lookup searches twice.
    if (!ipv6_addr_equal(sk_v6_rcv_saddr(sk), daddr)) return -1;
    int score = 1;
    if (sk->sk_dport) {
        if (sk->sk_dport != sport) return -1;
        score++;
    }
    if (!ipv6_addr_any(sk_v6_daddr(sk))) {
        if (!ipv6_addr_equal(sk_v6_daddr(sk), saddr)) return -1;
        score++;
    }
    if (sk->sk_bound_dev_if) {
        if (sk->sk_bound_dev_if != dif && sk->sk_bound_dev_if != sdif) return -1;
        score++;
    }
    if (READ_ONCE(sk->sk_incoming_cpu) == 0) score++;
    return score;
}

// The best socket of one slot. On the address-port lists a member of a
// port-sharing group taking the lead hands over to the member its group
// picks by the flow; the port lists are scanned without that choice.
struct sock* udp6_lookup_slot(const net* ns, const in6_addr* saddr, u16 sport, const in6_addr* daddr, u16 hnum,
                              int dif, int sdif, udp_port_slot* slot, bool by_port, skbuff* skb) {
    struct sock* best = nullptr;
    // Starting from 0 keeps a score of -1 from ever winning. On equal scores the socket found
    // earlier in the list stays.
    int best_score = 0;
    udp_endpoint* up;
    if (by_port) {
        list_for_each_entry_rcu(up, &slot->head, port_link) {
            int s = udp6_score(&up->inet.sk, ns, saddr, sport, daddr, hnum, dif, sdif);
            if (s > best_score) {
                best = &up->inet.sk;
                best_score = s;
            }
        }
        return best;
    }
    list_for_each_entry_rcu(up, &slot->head, addr_link) {
        struct sock* sk = &up->inet.sk;
        int s = udp6_score(sk, ns, saddr, sport, daddr, hnum, dif, sdif);
        if (s <= best_score) continue;
        best = sk;
        best_score = s;
        // A connected socket is kept as it is: it was matched by its own peer, so the group's hash
        // must not pass its traffic to another member.
        if (sk->sk_state == TCP_ESTABLISHED || !rcu_access_pointer(sk->sk_reuseport_cb)) continue;
        u32 hash = udp6_four_tuple_hash(ns, daddr, hnum, saddr, sport);
        struct sock* picked = reuseport_pick_socket(sk, hash, skb, sizeof(udphdr));
        // When the group picks nobody, the socket that led to it stays the best so far.
        if (!picked) continue;
        reuseport_group* g = rcu_dereference(sk->sk_reuseport_cb);
        // Without connected members in the group its choice is final. With them the scan goes on,
        // because a connected member further down may score higher than the picked one.
        if (!g || !g->has_conns) return picked;
        best = picked;
        // The picked member can score higher than the one that led to it; raising the bar keeps a
        // weaker socket later in the list from replacing it.
        int ps = udp6_score(picked, ns, saddr, sport, daddr, hnum, dif, sdif);
        if (ps > best_score) best_score = ps;
    }
    return best;
}

}  // namespace

// Searches the address-port slots for the exact address, then for the wildcard, and only after
// both fail the port list in the same order. Within each kind of list a socket on the specific
// address beats a wildcard socket whatever their scores. No reference is taken, so the result must
// be used under RCU protection; skb may be null, as the error handler passes it.
extern "C" struct sock* udp6_sock_lookup(net* ns, const in6_addr* saddr, u16 sport, const in6_addr* daddr, u16 dport,
                                         int dif, int sdif, skbuff* skb) {
    u32 mix = ns->hash_seed;
    struct sock* sk = udp6_lookup_slot(ns, saddr, sport, daddr, dport, dif, sdif,
                                       udp_addr_slot_of(ns, udp6_addr_port_hash(mix, daddr, dport)), false, skb);
    if (sk) return sk;
    sk = udp6_lookup_slot(ns, saddr, sport, &in6addr_any, dport, dif, sdif,
                          udp_addr_slot_of(ns, udp6_addr_port_hash(mix, &in6addr_any, dport)), false, skb);
    if (sk) return sk;
    sk = udp6_lookup_slot(ns, saddr, sport, daddr, dport, dif, sdif, udp_port_slot_of(ns, dport), true, skb);
    if (!sk)
        sk = udp6_lookup_slot(ns, saddr, sport, &in6addr_any, dport, dif, sdif, udp_port_slot_of(ns, dport), true, skb);
    return sk;
}

namespace {

// Expects skb->data at the UDP header. The sum includes the checksum field itself, so an intact
// datagram folds to 0 together with the pseudo-header. Datagrams already verified, or sent locally
// with the checksum still to be filled in, are accepted without summing.
bool udp6_csum_bad(skbuff* skb, unsigned ulen) {
    if (skb->ip_summed == CHECKSUM_UNNECESSARY || skb->ip_summed == CHECKSUM_PARTIAL || skb->csum_valid) return false;
    const ipv6hdr* h = ipv6_hdr(skb);
    u32 sum = skb_checksum(skb, 0, (int)ulen, 0);
    return csum_ipv6_magic(h->saddr.s6_addr32, h->daddr.s6_addr32, ulen, IPPROTO_UDP, sum) != 0;
}

// Counts the datagram both as a checksum error and as an input error, then frees it; the caller
// must not touch skb afterwards.
void udp6_csum_error(net* ns, skbuff* skb, drop_reason reason) {
    udp6_stats_add(ns, UDP6_MIB_CSUMERRORS, 1);
    udp6_stats_add(ns, UDP6_MIB_INERRORS, 1);
    kfree_skb_reason(skb, reason);
}

// Returns 0 when the datagram was taken, -1 when it was dropped and freed here, and a positive
// protocol number when an encapsulation hook wants it processed again. A hook result of -4, for
// instance, comes back as 4 and the buffer still belongs to the caller's path.
int udp6_queue_one(struct sock* sk, skbuff* skb) {
    net* ns = sock_net(sk);
    udp_endpoint* up = udp_sk(sk);
    if ((udp6_encap_needed() || atomic_read(&udp_encap_sockets)) && up->encap_type && up->encap_rcv) {
        // An encapsulation socket's hook sees the datagram first: 0 or
        // less takes it (less: resubmit as that protocol), more passes it on.
        if (((const udphdr*)skb->data)->check && udp6_csum_bad(skb, skb->len)) {
            udp6_csum_error(ns, skb, SKB_DROP_REASON_UDP_CSUM);
            return -1;
        }
        int ret = up->encap_rcv(sk, skb);
        if (ret <= 0) {
            udp6_stats_add(ns, UDP6_MIB_INDATAGRAMS, 1);
            return -ret;
        }
    }
    const udphdr* uh = (const udphdr*)skb->data;
    // IPv6 has no header checksum of its own, so a UDP checksum of zero is accepted only by
    // sockets that asked for it. This can be decided only here, once the socket is known.
    if (!uh->check && !udp_test_bit(UDP_FLAGS_NO_CHECK6_RX, sk)) {
        udp_drop_count(sk);
        udp6_csum_error(ns, skb, SKB_DROP_REASON_UDP_CSUM);
        return -1;
    }
    // The filter may shorten the datagram, but the cap keeps at least the eight header bytes that
    // are pulled off below.
    if (sk->sk_filter && sk_filter_trim_cap(sk, skb, sizeof(udphdr))) {
        udp6_stats_add(ns, UDP6_MIB_INERRORS, 1);
        udp_drop_count(sk);
        kfree_skb_reason(skb, SKB_DROP_REASON_SOCKET_FILTER);
        return -1;
    }
    // From here on the buffer's length is the payload alone, which udp6_recvmsg relies on. The
    // ports stay reachable through the transport header offset.
    skb_pull_rcsum(skb, sizeof(udphdr));
    udp_note_receiver(sk, skb);
    int rc = udp_enqueue(sk, skb);
    // -ENOMEM stands for a full receive buffer and is counted as such; another failure counts as a
    // protocol memory shortage. udp_enqueue leaves the buffer to this function when it fails, so
    // it is freed here.
    if (rc < 0) {
        udp6_stats_add(ns, rc == -ENOMEM ? UDP6_MIB_RCVBUFERRORS : UDP6_MIB_MEMERRORS, 1);
        udp6_stats_add(ns, UDP6_MIB_INERRORS, 1);
        kfree_skb_reason(skb, rc == -ENOMEM ? SKB_DROP_REASON_SOCKET_RCVBUFF : SKB_DROP_REASON_PROTO_MEM);
        return -1;
    }
    return 0;
}

// Whether the socket takes a received aggregate of datagrams whole.
bool udp6_takes_whole(struct sock* sk, const skbuff* skb) {
    const skbuff_shinfo* si = skb_shinfo(skb);
    // A segment size of zero marks an ordinary datagram, which needs no cutting.
    if (!si->gso_size) return true;
    if ((si->gso_type & SKB_GSO_UDP_L4) && !udp_test_bit(UDP_FLAGS_ACCEPT_L4, sk)) return false;
    if ((si->gso_type & SKB_GSO_FRAGLIST) && !udp_test_bit(UDP_FLAGS_ACCEPT_FRAGLIST, sk)) return false;
    // An encapsulation hook expects one datagram per call, so its socket gets an aggregate only if
    // that was built as a tunnel aggregate.
    if ((udp6_encap_needed() || atomic_read(&udp_encap_sockets)) && udp_sk(sk)->encap_rcv &&
        !(si->gso_type & (SKB_GSO_UDP_TUNNEL | SKB_GSO_UDP_TUNNEL_CSUM)))
        return false;
    return true;
}

// A received aggregate the socket does not take whole is cut back into
// its datagrams, each queued alone.
int udp6_queue_rcv(struct sock* sk, skbuff* skb) {
    if (udp6_takes_whole(sk, skb)) return udp6_queue_one(sk, skb);
    net* ns = sock_net(sk);
    // The segment count is saved before the cut for the error statistics; an unset count is taken
    // as one datagram.
    unsigned count = skb_shinfo(skb)->gso_segs ? skb_shinfo(skb)->gso_segs : 1;
    // The segmenter starts at the link-layer header, so the data pointer is moved back there from
    // the UDP header.
    skb_push(skb, (unsigned)(skb->data - skb_mac_header(skb)));
    skbuff* segs = __skb_gso_segment(skb, NETIF_F_SG | NETIF_F_HW_CSUM, false);
    if (IS_ERR_OR_NULL(segs)) {
        udp6_stats_add(ns, UDP6_MIB_INERRORS, count);
        for (unsigned i = 0; i < count; i++) udp_drop_count(sk);
        kfree_skb(skb);
        return -1;
    }
    // The pieces replace the aggregate, which is therefore released as consumed, not as dropped.
    consume_skb(skb);
    while (segs) {
        // The next pointer is read before queueing, because udp6_queue_one may free the piece or
        // link it into another list.
        skbuff* next = segs->next;
        segs->next = nullptr;
        // Each piece begins at its link-layer header again; udp6_queue_one needs it to begin at
        // the UDP header.
        skb_pull(segs, (unsigned)(skb_transport_header(segs) - segs->data));
        udp6_queue_one(sk, segs);
        segs = next;
    }
    return 0;
}

// Unlike udp6_score this is a yes or no, since every matching socket gets a copy. Unset fields of
// the socket match anything, and the socket's multicast source filter is asked last among the
// address tests.
bool udp6_mcast_match(struct sock* sk, net* ns, u16 dport, const ipv6hdr* h, u16 sport, int dif, bool has_csum) {
    if (sock_net(sk) != ns || sk->sk_num != dport || sk->sk_family != AF_INET6) return false;
    if (sk->sk_dport && sk->sk_dport != sport) return false;
    if (!ipv6_addr_any(sk_v6_daddr(sk)) && !ipv6_addr_equal(sk_v6_daddr(sk), &h->saddr)) return false;
    if (sk->sk_bound_dev_if && sk->sk_bound_dev_if != dif) return false;
    if (!ipv6_addr_any(sk_v6_rcv_saddr(sk)) && !ipv6_addr_equal(sk_v6_rcv_saddr(sk), &h->daddr)) return false;
    if (!mld_sock_filter_admits(sk, &h->daddr, &h->saddr)) return false;
    // Refusing a zero checksum at this point saves a clone that udp6_queue_one would drop anyway.
    return has_csum || udp_test_bit(UDP_FLAGS_NO_CHECK6_RX, sk);
}

// Walks the port list, where sockets on any local address for that port are found together. The
// first match is put aside and receives the original buffer after the loop, so three matching
// sockets cost two clones. The original must stay untouched until the last clone is made.
void udp6_mcast_deliver(net* ns, skbuff* skb, const udphdr* uh) {
    const ipv6hdr* h = ipv6_hdr(skb);
    u16 sport = uh->source, dport = uh->dest;
    int dif = IP6CB(skb)->iif;
    bool has_csum = uh->check != 0;
    struct sock* first = nullptr;
    udp_port_slot* slot = udp_port_slot_of(ns, dport);
    // No socket references are taken, so the read lock also has to cover the delivery to the
    // socket put aside.
    rcu_read_lock();
    udp_endpoint* up;
    list_for_each_entry_rcu(up, &slot->head, port_link) {
        struct sock* sk = &up->inet.sk;
        if (!udp6_mcast_match(sk, ns, dport, h, sport, dif, has_csum)) continue;
        if (!first) {
            first = sk;
            continue;
        }
        // If cloning fails only this socket loses the datagram; the walk goes on for the others.
        skbuff* c = skb_clone(skb, GFP_ATOMIC);
        if (!c) {
            udp_drop_count(sk);
            udp6_stats_add(ns, UDP6_MIB_RCVBUFERRORS, 1);
            udp6_stats_add(ns, UDP6_MIB_INERRORS, 1);
            continue;
        }
        udp6_queue_rcv(sk, c);
    }
    if (first) {
        udp6_queue_rcv(first, skb);
    } else {
        // Multicast nobody listens to is counted as ignored and answered with no error message.
        udp6_stats_add(ns, UDP6_MIB_IGNOREDMULTI, 1);
        consume_skb(skb);
    }
    rcu_read_unlock();
}

// The input route a connected socket keeps for early demultiplexing.
void udp6_set_rx_route(struct sock* sk, dst_record* dst) {
    udp_set_rx_route(sk, dst);
    inet6_sock_info_of(sk)->rx_dst_cookie = ipv6_entry_cookie(dst);
}

// Takes over the buffer on every path that returns 0. A positive result is the number of a
// protocol the packet is to be resubmitted to; the -1 of a dropped datagram becomes 0, since there
// is nothing left to process.
int udp6_receive(skbuff* skb) {
    net* ns = dev_net(skb->dev);
    if (!pskb_may_pull(skb, sizeof(udphdr))) {
        udp6_stats_add(ns, UDP6_MIB_INERRORS, 1);
        kfree_skb_reason(skb, SKB_DROP_REASON_NOT_SPECIFIED);
        return 0;
    }
    const udphdr* uh = (const udphdr*)skb->data;
    unsigned ulen = uh->len;
    // A length field of zero stands for a datagram too long for 16 bits, so the buffer's length is
    // used. udp6_send_skb writes the zero in the same case.
    if (!ulen) ulen = skb->len;
    if (ulen < sizeof(udphdr) || ulen > skb->len) {
        udp6_stats_add(ns, UDP6_MIB_INERRORS, 1);
        kfree_skb_reason(skb, SKB_DROP_REASON_PKT_TOO_SMALL);
        return 0;
    }
    // Bytes beyond the UDP length are padding and must go before the checksum is computed and the
    // payload length is taken from the buffer.
    if (ulen < skb->len && pskb_trim_rcsum(skb, ulen)) {
        udp6_stats_add(ns, UDP6_MIB_INERRORS, 1);
        kfree_skb(skb);
        return 0;
    }
    // The header pointer is taken again, because the trim may have changed the buffer underneath
    // it.
    uh = (const udphdr*)skb->data;
    if (uh->check && udp6_csum_bad(skb, ulen)) {
        udp6_csum_error(ns, skb, SKB_DROP_REASON_UDP_CSUM);
        return 0;
    }
    // Marks the datagram as verified, so that udp6_csum_bad does not sum it a second time for an
    // encapsulation socket. A zero checksum is left unmarked and is judged once the socket is
    // known.
    if (uh->check) skb->ip_summed = CHECKSUM_UNNECESSARY;
    if (skb->sk && skb->release_hook == sock_edemux_release) {
        // Found before routing: take the socket over with its reference.
        struct sock* sk = skb->sk;
        // Both fields are cleared so that freeing the buffer does not drop the reference too; the
        // sock_put below is the one that balances udp6_early_demux.
        skb->sk = nullptr;
        skb->release_hook = nullptr;
        dst_record* d = skb_dst(skb);
        // The stored route is replaced only when this packet arrived by another one, which spares
        // a write per packet on a steady flow.
        if (d && READ_ONCE(inet_sk(sk)->rx_dst) != d) udp6_set_rx_route(sk, d);
        int ret = udp6_queue_rcv(sk, skb);
        sock_put(sk);
        return ret > 0 ? ret : 0;
    }
    const ipv6hdr* h = ipv6_hdr(skb);
    if (ipv6_addr_is_multicast(&h->daddr)) {
        udp6_mcast_deliver(ns, skb, uh);
        return 0;
    }
    // The lookup returns a socket without a reference, so the lock is held until the datagram is
    // queued.
    rcu_read_lock();
    struct sock* sk = udp6_sock_lookup(ns, &h->saddr, uh->source, &h->daddr, uh->dest, IP6CB(skb)->iif, 0, skb);
    if (sk) {
        int ret = udp6_queue_rcv(sk, skb);
        rcu_read_unlock();
        return ret > 0 ? ret : 0;
    }
    rcu_read_unlock();
    // With no socket to permit it, a datagram without a checksum is dropped silently; its ports
    // are unverified, so no ICMPv6 error is sent for it.
    if (!uh->check) {
        udp6_csum_error(ns, skb, SKB_DROP_REASON_NO_SOCKET);
        return 0;
    }
    udp6_stats_add(ns, UDP6_MIB_NOPORTS, 1);
    // Type 1 with code 4 is the ICMPv6 "port unreachable". It quotes the datagram, so it must be
    // sent before the buffer is freed.
    icmp6_send(skb, 1, 4, 0, nullptr);
    kfree_skb_reason(skb, SKB_DROP_REASON_NO_SOCKET);
    return 0;
}

// Here skb->data is at the IPv6 header of the quoted packet, the one this host sent, and offset
// leads to its UDP header.
int udp6_err_handler(skbuff* skb, void*, u8 type, u8 code, int offset, u32 info) {
    net* ns = dev_net(skb->dev);
    const ipv6hdr* qh = (const ipv6hdr*)skb->data;
    const udphdr* quh = (const udphdr*)(skb->data + offset);
    // Source and destination are exchanged for the lookup: the quoted packet's destination is the
    // remote side, its source is the local socket.
    struct sock* sk = udp6_sock_lookup(ns, &qh->daddr, quh->dest, &qh->saddr, quh->source, skb->dev->ifindex, 0,
                                       nullptr);
    if (!sk || udp_sk(sk)->encap_type) {
        icmp6_stats_add(ns, inet6_dev_peek(skb->dev), ICMP6_MIB_INERRORS, 1);
        return -ENOENT;
    }
    ipv6_sock_info* np = inet6_sock_info_of(sk);
    int err;
    int harderr = icmp6_error_to_errno(type, code, &err);
    // Type 2 is Packet Too Big. Sockets in the INTERFACE and OMIT modes do not follow path MTU, so
    // they ignore it; for the others the MTU is updated, and it counts as a hard error unless
    // discovery is off.
    if (type == 2) {
        if (np->pmtudisc == IP_PMTUDISC_INTERFACE || np->pmtudisc == IP_PMTUDISC_OMIT) return 0;
        ipv6_socket_update_pmtu(skb, sk, cpu_to_be32(info));
        harderr = np->pmtudisc != IP_PMTUDISC_DONT;
    }
    // A redirect only changes the route and is no error for the application.
    if (type == 137) {
        ipv6_socket_redirect(skb, sk);
        return 0;
    }
    // Without recverr only a hard error on a connected socket is reported, since an unconnected
    // one could not tell which peer it concerns. With recverr the error is also queued together
    // with the quoted payload, and soft errors are reported too.
    if (!np->recverr) {
        if (!harderr || sk->sk_state != TCP_ESTABLISHED) return 0;
    } else {
        ipv6_errq_icmp(sk, skb, -err, quh->dest, info, (u8*)(quh + 1));
    }
    sk->sk_err = -err;
    sk_report_error(sk, -err);
    return 0;
}

}  // namespace

// Before routing: a connected socket that matches a datagram for this host
// exactly is attached to it, with the input route it keeps when still good.
extern "C" void udp6_early_demux(skbuff* skb) {
    if (skb->pkttype != PACKET_HOST) return;
    // Headers are still being parsed here, so skb->data may be before the UDP header; the distance
    // is added to bring that header into the linear part.
    if (!pskb_may_pull(skb, (unsigned)(skb_transport_header(skb) - skb->data) + sizeof(udphdr))) return;
    const ipv6hdr* h = ipv6_hdr(skb);
    const udphdr* uh = (const udphdr*)skb_transport_header(skb);
    net* ns = dev_net(skb->dev);
    udp_port_slot* slot = udp_addr_slot_of(ns, udp6_addr_port_hash(ns->hash_seed, &h->daddr, uh->dest));
    // Only the first socket of the slot is tried. A miss costs nothing but the shortcut, as
    // udp6_receive then does the full lookup.
    list_head* first = READ_ONCE(slot->head.next);
    if (first == &slot->head) return;
    struct sock* sk = &list_entry(first, udp_endpoint, addr_link)->inet.sk;
    int dif = skb->dev->ifindex;
    // Every part of the flow must match exactly, because udp6_receive delivers to an attached
    // socket without scoring it again.
    if (sk->sk_state != TCP_ESTABLISHED || sock_net(sk) != ns || sk->sk_family != AF_INET6 || sk->sk_num != uh->dest ||
        sk->sk_dport != uh->source || !ipv6_addr_equal(sk_v6_daddr(sk), &h->saddr) ||
        !ipv6_addr_equal(sk_v6_rcv_saddr(sk), &h->daddr) || (sk->sk_bound_dev_if && sk->sk_bound_dev_if != dif))
        return;
    // Fails when the last reference is already gone and the socket is being freed. The reference
    // gained here travels with the buffer.
    if (!refcount_inc_not_zero(&sk->sk_refcnt)) return;
    skb->sk = sk;
    skb->release_hook = sock_edemux_release;
    dst_record* dst = READ_ONCE(inet_sk(sk)->rx_dst);
    // An obsolete route is used only if its check, given the stored cookie, still vouches for it;
    // otherwise the packet goes on without a route and is routed normally.
    if (dst && dst->obsolete) dst = dst->ops->check ? dst->ops->check(dst, inet6_sock_info_of(sk)->rx_dst_cookie) : nullptr;
    // The route is attached without a reference of its own; the buffer's reference keeps the
    // socket that stores it.
    if (dst) skb_dst_set_noref(skb, dst);
}

namespace {

const inet6_upper_proto udpv6_protocol = {udp6_receive, udp6_err_handler, INET6_PROTO_NOPOLICY | INET6_PROTO_FINAL};

// ---- receive ----

int udp6_recvmsg(struct sock* sk, msghdr* msg, size_t len, int flags, int* addr_len) {
    ipv6_sock_info* np = inet6_sock_info_of(sk);
    if (flags & MSG_ERRQUEUE) return ipv6_errq_read(sk, msg, (int)len, addr_len);
    if ((np->rxopt & IPV6_RX_RECVPATHMTU) && READ_ONCE(np->rxpmtu)) return ipv6_pmtu_report_read(sk, msg, (int)len, addr_len);
    // The peek offset applies to peeks only. A negative value means the feature is off and is read
    // as 0.
    int off = (flags & MSG_PEEK) ? READ_ONCE(sk->sk_peek_off) : 0;
    if (off < 0) off = 0;
    int err = 0;
    skbuff* skb = __skb_recv_udp(sk, (unsigned)flags, &off, &err);
    if (!skb) return err;
    bool is_v4 = skb->proto == 0x0800;
    net* ns = sock_net(sk);
    int ulen = (int)skb->len - off;
    int copied = (int)len;
    // With a 100 byte datagram and a 40 byte buffer 40 bytes are copied, MSG_TRUNC is set in the
    // message, and the call returns 40, or 100 if the caller passed MSG_TRUNC itself.
    if (copied > ulen) copied = ulen;
    else if (copied < ulen) msg->msg_flags |= MSG_TRUNC;
    err = skb_copy_datagram_iter(skb, off, &msg->msg_iter, copied);
    if (err) {
        // A peek leaves the datagram queued, so a failed copy counts as a loss only for a real
        // read.
        if (!(flags & MSG_PEEK)) {
            udp_drop_count(sk);
            if (is_v4) UDP_INC_STATS(ns, UDP_MIB_INERRORS);
            else udp6_stats_add(ns, UDP6_MIB_INERRORS, 1);
            udp_buffer_release(sk, skb);
        } else {
            kfree_skb(skb);
        }
        return err;
    }
    if (!(flags & MSG_PEEK)) {
        if (is_v4) UDP_INC_STATS(ns, UDP_MIB_INDATAGRAMS);
        else udp6_stats_add(ns, UDP6_MIB_INDATAGRAMS, 1);
    }
    sock_recv_cmsgs(msg, sk, skb);
    if (msg->msg_name) {
        sockaddr_in6* sin6 = (sockaddr_in6*)msg->msg_name;
        sin6->sin6_family = AF_INET6;
        sin6->sin6_port = ((const udphdr*)skb_transport_header(skb))->source;
        sin6->sin6_flowinfo = 0;
        sin6->sin6_scope_id = 0;
        if (is_v4) {
            u32 a;
            // The IPv4 source address lies 12 bytes into the IPv4 header; it is handed to the
            // application as a mapped IPv6 address.
            memcpy(&a, skb_network_header(skb) + 12, 4);
            ipv6_addr_set_v4mapped(a, &sin6->sin6_addr);
        } else {
            sin6->sin6_addr = ipv6_hdr(skb)->saddr;
            // A link-local style address is ambiguous without its interface, so the arrival
            // interface is given as the scope.
            if (ipv6_addr_needs_scope(&sin6->sin6_addr)) sin6->sin6_scope_id = (u32)IP6CB(skb)->iif;
        }
        *addr_len = (int)sizeof(*sin6);
    }
    if (is_v4) {
        if (inet_sk(sk)->inet_flags & INET_CMSG_MASK) ip_recv_cmsgs_put(msg, sk, skb, sizeof(udphdr), off);
    } else if (np->rxopt) {
        ipv6_datagram_recv_ctl(sk, msg, skb);
    }
    int result = (flags & MSG_TRUNC) ? ulen : copied;
    udp_endpoint* up = udp_sk(sk);
    if (up->peeking_with_offset && READ_ONCE(sk->sk_peek_off) >= 0) {
        int po = READ_ONCE(sk->sk_peek_off);
        // A peek moves the offset forward by what it returned, and a real read moves it back as
        // the queue's front goes away, never below zero. Offset 30 after reading 100 bytes becomes
        // 0.
        WRITE_ONCE(sk->sk_peek_off, (flags & MSG_PEEK) ? po + result : (po > result ? po - result : 0));
    }
    if (flags & MSG_PEEK)
        kfree_skb(skb);
    else
        udp_buffer_release(sk, skb);
    return result;
}

// ---- send ----

void udp6_hwcsum(skbuff* skb, const in6_addr* s, const in6_addr* d) {
    udphdr* uh = (udphdr*)skb_transport_header(skb);
    int offset = (int)(skb_transport_header(skb) - skb->data);
    int len = (int)skb->len - offset;
    // For a single buffer the device finishes the sum: it is told where to start and that the
    // field is at byte 6 of the UDP header. The field is preset with the pseudo-header sum, whose
    // final inversion is undone by the "~".
    if (!skb_shinfo(skb)->fraglist) {
        skb->ip_summed = CHECKSUM_PARTIAL;
        skb->csum_start = (u16)(skb_transport_header(skb) - skb->head);
        skb->csum_offset = 6;
        uh->check = (u16)~csum_ipv6_magic(s->s6_addr32, d->s6_addr32, (u32)len, IPPROTO_UDP, 0);
        return;
    }
    // A buffer with a fragment list is summed in software over its whole length, because it will
    // leave as several packets while the checksum covers all of them.
    u32 csum = skb_checksum(skb, offset, len, 0);
    skb->ip_summed = CHECKSUM_NONE;
    uh->check = csum_ipv6_magic(s->s6_addr32, d->s6_addr32, (u32)len, IPPROTO_UDP, csum);
    // A computed checksum of zero is sent as 0xFFFF, which is equal in ones' complement
    // arithmetic. Zero would mean "no checksum" and be refused by most IPv6 receivers.
    if (!uh->check) uh->check = 0xFFFF;
}

// Fills in the UDP header, settles the checksum and hands the buffer to IPv6; a buffer it rejects
// is freed here. The check field must be zero before any summing, as it is part of the summed
// range.
int udp6_send_skb(skbuff* skb, ipv6_flow_key* fl6, u16 gso_size, unsigned fragsize) {
    struct sock* sk = skb->sk;
    net* ns = sock_net(sk);
    int offset = (int)(skb_transport_header(skb) - skb->data);
    int len = (int)skb->len - offset;
    int datalen = len - (int)sizeof(udphdr);
    udphdr* uh = (udphdr*)skb_transport_header(skb);
    uh->source = fl6->sport;
    uh->dest = fl6->dport;
    uh->len = (u16)(len > 65535 ? 0 : len);
    uh->check = 0;
    // Payload that fits one segment is sent as an ordinary datagram even when a segment size is
    // set.
    if (gso_size && datalen > gso_size) {
        int hlen = (int)(skb_transport_header(skb) - skb_network_header(skb)) + (int)sizeof(udphdr);
        // All headers plus one segment must fit the fragment size: with 40 bytes of IPv6 and 8 of
        // UDP header, 1500 leaves room for segments of 1452, and 1453 gives -EMSGSIZE.
        if (hlen + gso_size > (int)fragsize) {
            kfree_skb(skb);
            return -EMSGSIZE;
        }
        // At most 128 segments go into one buffer, and checksums must be on, since each segment
        // cut from it gets its own.
        if (datalen > gso_size * 128 || udp_test_bit(UDP_FLAGS_NO_CHECK6_TX, sk)) {
            kfree_skb(skb);
            return -EINVAL;
        }
        // One buffer of datagrams of the segment size, cut by the device
        // or in software on the way out.
        skb_shinfo(skb)->gso_size = gso_size;
        skb_shinfo(skb)->gso_type = SKB_GSO_UDP_L4;
        // Rounds up so that a short last segment counts: 3000 bytes in segments of 1400 make (3000
        // + 1399) / 1400 = 3.
        skb_shinfo(skb)->gso_segs = (u16)((datalen + gso_size - 1) / gso_size);
        udp6_hwcsum(skb, &fl6->saddr, &fl6->daddr);
    } else if (udp_test_bit(UDP_FLAGS_NO_CHECK6_TX, sk)) {
        skb->ip_summed = CHECKSUM_NONE;
    } else if (skb->ip_summed == CHECKSUM_PARTIAL) {
        udp6_hwcsum(skb, &fl6->saddr, &fl6->daddr);
    } else {
        // The payload was summed as it was gathered, so only the header is added here, followed by
        // the separate sums of the buffers on the fragment list.
        u32 csum = csum_partial(uh, (int)sizeof(udphdr), skb->csum);
        for (skbuff* f = skb_shinfo(skb)->fraglist; f; f = f->next) csum = csum_add(csum, f->csum);
        uh->check = csum_ipv6_magic(fl6->saddr.s6_addr32, fl6->daddr.s6_addr32, (u32)len, IPPROTO_UDP, csum);
        if (!uh->check) uh->check = 0xFFFF;
    }
    int err = ipv6_send_skb(skb);
    if (err) {
        // A full transmit queue is counted, but shown to the sender only if it asked for extended
        // errors.
        if (err == -ENOBUFS && !inet6_sock_info_of(sk)->recverr) {
            udp6_stats_add(ns, UDP6_MIB_SNDBUFERRORS, 1);
            err = 0;
        }
    } else {
        udp6_stats_add(ns, UDP6_MIB_OUTDATAGRAMS, 1);
    }
    return err;
}

// Turns the corked data into one datagram and sends it. The callers here hold the socket lock. The
// cork is closed even when sending fails, so the next send starts a new datagram.
int udp6_push_pending(struct sock* sk) {
    udp_endpoint* up = udp_sk(sk);
    inet_sock* inet = inet_sk(sk);
    ipv6_sock_info* np = inet6_sock_info_of(sk);
    int err = 0;
    if (up->pending == AF_INET) {
        // An IPv4 cork is finished by the IPv4 path.
        err = ip_datagram_push_pending(sk, &inet->cork_fl);
    } else if (up->pending) {
        // Flow, segment size and fragment size are copied out before ipv6_finish_skb, which ends
        // the cork they are stored in.
        ipv6_flow_key fl6 = np->cork_fl6;
        u16 gso = inet->cork.gso_size;
        unsigned fragsize = inet->cork.fragsize;
        skbuff* skb = ipv6_finish_skb(sk);
        if (skb) err = udp6_send_skb(skb, &fl6, gso, fragsize);
    }
    up->corked_len = 0;
    WRITE_ONCE(up->pending, 0);
    return err;
}

// Discards corked data without sending, through the address family that opened the cork, and
// resets the same two fields as udp6_push_pending. The callers hold the socket lock.
void udp6_flush_pending(struct sock* sk) {
    udp_endpoint* up = udp_sk(sk);
    if (up->pending == AF_INET) {
        ip_datagram_flush_pending(sk);
    } else if (up->pending) {
        ipv6_flush_pending_frames(sk);
    }
    up->corked_len = 0;
    WRITE_ONCE(up->pending, 0);
}

// The UDP-level control message (segment size); 1 when IPv6 ones remain.
int udp6_cmsg_parse(msghdr* msg, u16* gso_size) {
    bool need_ip = false;
    u8* p = (u8*)msg->msg_control;
    size_t left = msg->msg_controllen;
    while (left >= sizeof(cmsghdr)) {
        cmsghdr h;
        memcpy(&h, p, sizeof(h));
        if (h.cmsg_len < sizeof(cmsghdr) || h.cmsg_len > left) return -EINVAL;
        if (h.cmsg_level != IPPROTO_UDP)
            need_ip = true;
        else if (h.cmsg_type == 103 && h.cmsg_len == sizeof(cmsghdr) + 2)
            memcpy(gso_size, p + sizeof(cmsghdr), 2);
        else
            return -EINVAL;
        size_t step = CMSG_ALIGN(h.cmsg_len);
        // The last message need not carry its padding, so the aligned step can exceed what is
        // left. On a 64-bit build a message of 18 bytes steps by 24; stopping here keeps left from
        // wrapping below zero.
        if (step >= left) break;
        p += step;
        left -= step;
    }
    return need_ip ? 1 : 0;
}

// Sends to a mapped peer by giving the IPv4 path a temporary IPv4 address. The message's own name
// is put back before returning, since the temporary one lives on this stack frame.
int udp6_v4_send(struct sock* sk, msghdr* msg, size_t len, u32 addr, u16 port) {
    if (sk->sk_ipv6only) return -ENETUNREACH;
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr = addr;
    sin.sin_port = port;
    void* old_name = msg->msg_name;
    int old_len = msg->msg_namelen;
    msg->msg_name = &sin;
    msg->msg_namelen = sizeof(sin);
    int err = udp_prot.sendmsg(sk, msg, len);
    msg->msg_name = old_name;
    msg->msg_namelen = old_len;
    return err;
}

// First settles the destination and passes IPv4 peers on, then joins an open cork or builds the
// flow from address, control messages, socket options and defaults, in falling order of
// precedence. With a route found it sends at once or opens a cork. Success returns the payload
// length, also when the data is only corked.
int udp6_sendmsg(struct sock* sk, msghdr* msg, size_t len) {
    udp_endpoint* up = udp_sk(sk);
    inet_sock* inet = inet_sk(sk);
    ipv6_sock_info* np = inet6_sock_info_of(sk);
    net* ns = sock_net(sk);
    sockaddr_in6* sin6 = (sockaddr_in6*)msg->msg_name;
    bool corkreq = udp_test_bit(UDP_FLAGS_CORK, sk) || (msg->msg_flags & MSG_MORE);
    in6_addr daddr_buf;
    const in6_addr* daddr = nullptr;
    if (sin6) {
        // The family field alone takes two bytes and must be present before it is read.
        if (msg->msg_namelen < 2) return -EINVAL;
        switch (sin6->sin6_family) {
        case AF_INET6:
            if (msg->msg_namelen < SIN6_LEN_RFC2133) return -EINVAL;
            daddr_buf = sin6->sin6_addr;
            // On a socket bound to an IPv4 address the unspecified destination means this host
            // over IPv4, so it becomes the mapped IPv4 loopback address.
            if (ipv6_addr_any(&daddr_buf) && ipv6_addr_v4mapped(&np->saddr))
                ipv6_addr_set_v4mapped(0x7f000001u, &daddr_buf);
            daddr = &daddr_buf;
            break;
        case AF_INET:
            if (sk->sk_ipv6only) return -ENETUNREACH;
            return udp_prot.sendmsg(sk, msg, len);
        case AF_UNSPEC:
            sin6 = nullptr;
            msg->msg_name = nullptr;
            break;
        default: return -EINVAL;
        }
    }
    // With no address given, the peer of a connected socket is used. An open cork already has its
    // destination, so none is needed then.
    if (!sin6 && !up->pending) {
        if (sk->sk_state != TCP_ESTABLISHED) return -EDESTADDRREQ;
        daddr = sk_v6_daddr(sk);
    }
    if (daddr && ipv6_addr_v4mapped(daddr))
        return udp6_v4_send(sk, msg, len, daddr->s6_addr32[3], sin6 ? sin6->sin6_port : sk->sk_dport);
    // Leaves room for the eight byte header in an int: 0x7ffffff7 + 8 is exactly 0x7fffffff.
    if (len > 0x7ffffff7u) return -EMSGSIZE;
    int ulen = (int)len;  // a continued cork adds no header
    int err = 0;
    ipv6_send_cookie ipc6{};
    ipv6_flow_key fl6{};
    ipv6_route_entry* rt = nullptr;
    dst_record* dst = nullptr;
    bool connected = false;
    ipv6_tx_options* opt = nullptr;
    bool opt_held = false;
    ipv6_flowlabel* flowlabel = nullptr;
    ipv6_tx_options opt_space{}, strip_space{};  // merged and stripped copies of the options
    ipv6_tx_options* held_opt = nullptr;  // the control messages' own set
    ipv6_tx_options* sock_opt = nullptr;  // the socket's set, held for this send
    in6_addr final;
    in6_addr* final_p;
    if (up->pending) {
        if (up->pending == AF_INET) return udp_prot.sendmsg(sk, msg, len);
        lock_sock_nested(sk, 0);
        // The first look was without the lock, so the state is read again. If the cork still
        // stands, the jump goes in with the lock held, and the append block releases it.
        if (up->pending) {
            if (up->pending != AF_INET6) {
                release_sock(sk);
                return -EAFNOSUPPORT;
            }
            dst = nullptr;
            goto do_append_data;
        }
        release_sock(sk);
        // The cork was finished by someone else in the meantime, so the destination it would have
        // supplied has to come from the connection after all.
        if (!daddr) {
            if (sk->sk_state != TCP_ESTABLISHED) return -EDESTADDRREQ;
            daddr = sk_v6_daddr(sk);
        }
    }
    ulen += (int)sizeof(udphdr);
    // -1 marks these values as unset; control messages may fill them, and the socket's or route's
    // defaults apply later to those still negative.
    ipc6.hlimit = -1;
    ipc6.tclass = -1;
    ipc6.dontfrag = -1;
    ipc6.gso_size = READ_ONCE(up->gso_size);
    ipc6.mark = READ_ONCE(sk->sk_mark);
    ipc6.priority = READ_ONCE(sk->sk_priority);
    ipc6.tsflags = READ_ONCE(sk->sk_tsflags);
    if (sin6) {
        if (sin6->sin6_port == 0) return -EINVAL;
        fl6.dport = sin6->sin6_port;
        if (inet_test_bit(INET_FLAGS_SNDFLOW, sk)) {
            fl6.flowlabel = sin6->sin6_flowinfo & IPV6_FLOWINFO_MASK;
            // Where labels are reserved, a label is sent only by a socket holding it.
            if ((fl6.flowlabel & IPV6_FLOWLABEL_MASK) && ipv6_fl_checked(sk)) {
                flowlabel = ipv6_fl_sock_lookup(sk, fl6.flowlabel);
                if (!flowlabel) return -EINVAL;
            }
        }
        // The scope field lies beyond the older, shorter address form accepted above, so it is
        // read only when the full structure was passed.
        if (msg->msg_namelen >= (int)sizeof(sockaddr_in6) && sin6->sin6_scope_id && ipv6_addr_needs_scope(daddr))
            fl6.oif = (int)sin6->sin6_scope_id;
    } else {
        fl6.dport = sk->sk_dport;
        fl6.flowlabel = np->flow_label;
        // Stays true only while the flow is the socket's own. IPv6 control messages, a rewritten
        // destination or the multicast interface clear it, and the route lookup is told the
        // result.
        connected = true;
    }
    if (!fl6.oif) fl6.oif = sk->sk_bound_dev_if;
    if (!fl6.oif) fl6.oif = (int)np->sticky_pktinfo_ifindex;
    fl6.mark = ipc6.mark;
    fl6.uid = (u32)sk->sk_uid;
    if (msg->msg_controllen) {
        err = udp6_cmsg_parse(msg, &ipc6.gso_size);
        if (err > 0) {
            err = ipv6_datagram_send_ctl(ns, sk, msg, &fl6, &ipc6);
            connected = false;
        }
        if (err < 0) {
            // No route is held yet on this path, so the options and the flow label are the things
            // to release before leaving.
            if (ipc6.opt) ipv6_txopts_release(ipc6.opt);
            if (flowlabel) ipv6_fl_release(flowlabel);
            return err;
        }
        err = 0;
        if (ipc6.opt) opt_held = true;
        held_opt = ipc6.opt;
    }
    opt = ipc6.opt;
    // Options from control messages replace the socket's set. What must be released is remembered
    // in held_opt and sock_opt, because opt itself may go on to point at a merged or stripped copy
    // on this stack frame.
    if (!opt) opt = sock_opt = ipv6_txopts_hold(np);
    if (flowlabel) {
        ipv6_tx_options* merged = ipv6_fl_merge_options(&opt_space, flowlabel, opt);
        if (merged) opt = merged;
    }
    opt = ipv6_txopts_strip_dst0(&strip_space, opt);
    fl6.proto = IPPROTO_UDP;
    fl6.daddr = *daddr;
    if (ipv6_addr_any(&fl6.saddr)) fl6.saddr = np->saddr;
    fl6.sport = inet->inet_sport;
    if (ipc6.tclass < 0) ipc6.tclass = np->tclass;
    fl6.flowlabel |= (u32)ipc6.tclass << IPV6_TCLASS_SHIFT;
    if (ipv6_addr_any(&fl6.daddr)) fl6.daddr = in6addr_loopback;
    // With a routing header the packet is first addressed to an intermediate hop; the true
    // destination is then kept in final for the route lookup.
    final_p = ipv6_flow_update_dst(&fl6, opt, &final);
    if (final_p) connected = false;
    // The multicast or unicast default interface applies only if neither scope, control message,
    // bound device nor sticky setting has chosen one.
    if (!fl6.oif && ipv6_addr_is_multicast(&fl6.daddr)) {
        fl6.oif = np->mcast_oif;
        connected = false;
    } else if (!fl6.oif) {
        fl6.oif = np->ucast_oif;
    }
    dst = ipv6_sk_dst_lookup_flow(sk, &fl6, final_p, connected);
    if (IS_ERR(dst)) {
        err = (int)PTR_ERR(dst);
        dst = nullptr;
        goto out;
    }
    rt = (ipv6_route_entry*)dst;
    if (ipc6.hlimit < 0) {
        if (ipv6_addr_is_multicast(&fl6.daddr))
            ipc6.hlimit = np->mcast_hops;
        else
            ipc6.hlimit = np->hop_limit >= 0 ? np->hop_limit : ipv6_dst_hoplimit(dst);
    }
    if (ipc6.dontfrag < 0) ipc6.dontfrag = np->dontfrag;
    ipc6.opt = opt;
    // An empty probe wants only the route to be looked up and confirmed; nothing is sent.
    if ((msg->msg_flags & MSG_CONFIRM) && (msg->msg_flags & MSG_PROBE) && !len) {
        err = 0;
        goto out;
    }
    if (!corkreq) {
        ipv6_cork_state v6cork{};
        // ipv6_make_skb gets a route reference of its own, while this function keeps one for the
        // MTU query and drops it at the end.
        dst_hold_ref(dst);
        skbuff* skb = ipv6_make_skb(sk, ip_copy_from_user_frag, msg, (size_t)ulen, sizeof(udphdr), &ipc6, rt,
                                    msg->msg_flags, &v6cork, &fl6);
        err = (int)PTR_ERR(skb);
        if (!IS_ERR_OR_NULL(skb))
            err = udp6_send_skb(skb, &fl6, ipc6.gso_size, dst->ops->mtu(dst));
        else if (!skb)
            err = 0;
        goto out;
    }
    lock_sock_nested(sk, 0);
    // The route was looked up without the lock, so another thread may have opened a cork
    // meanwhile; data with a different flow must not be mixed into it.
    if (up->pending) {
        release_sock(sk);
        err = -EINVAL;
        goto out;
    }
    WRITE_ONCE(up->pending, AF_INET6);
do_append_data:
    {
        // Only the first piece brings the header. A first send of 100 bytes gives ulen 108 and a
        // header of 8; a second of 50 gives ulen 50, no header and corked_len 158.
        int transhdrlen = up->corked_len ? 0 : (int)sizeof(udphdr);
        up->corked_len = (u16)(up->corked_len + ulen);
        // A null dst marks a continued cork. It also keeps the exit path from releasing a route
        // this call took no reference on.
        if (!dst) {
            // A continued cork keeps its route and flow.
            fl6 = np->cork_fl6;
            rt = (ipv6_route_entry*)inet->cork.rt;
            ipc6.hlimit = np->cork.hop_limit;
            ipc6.tclass = np->cork.tclass;
            ipc6.dontfrag = np->cork.dontfrag;
        }
        err = ipv6_append_data(sk, ip_copy_from_user_frag, msg, (size_t)ulen, transhdrlen, &ipc6, &fl6, rt,
                               corkreq ? msg->msg_flags | MSG_MORE : msg->msg_flags);
        if (err)
            udp6_flush_pending(sk);
        else if (!corkreq)
            err = udp6_push_pending(sk);
        else if (skb_queue_empty(&sk->sk_write_queue))
            WRITE_ONCE(up->pending, 0);
        // Positive values are congestion codes, not errors. They become -ENOBUFS only for a sender
        // that asked for extended errors, and NET_XMIT_CN is dropped even then.
        if (err > 0) err = np->recverr && err != NET_XMIT_CN ? -ENOBUFS : 0;
        release_sock(sk);
    }
out:
    if (dst) dst_release(dst);
    if (flowlabel) ipv6_fl_release(flowlabel);
    if (opt_held && held_opt != np->opt) ipv6_txopts_release(held_opt);
    ipv6_txopts_release(sock_opt);
    if (!err) return (int)len;
    if (err == -ENOBUFS || (sk->sk_socket && (sk->sk_socket->flags & (1ul << SOCK_NOSPACE))))
        udp6_stats_add(ns, UDP6_MIB_SNDBUFERRORS, 1);
    return err;
}

// Finishes a datagram left open by MSG_MORE when the spliced input ends. With UDP_CORK set the
// application decides when to send. The test is repeated under the lock because both conditions
// can change before it is taken.
void udp6_splice_eof(socket* sock) {
    struct sock* sk = sock->sk;
    udp_endpoint* up = udp_sk(sk);
    if (!READ_ONCE(up->pending) || udp_test_bit(UDP_FLAGS_CORK, sk)) return;
    lock_sock_nested(sk, 0);
    if (up->pending && !udp_test_bit(UDP_FLAGS_CORK, sk)) udp6_push_pending(sk);
    release_sock(sk);
}

// ---- socket set-up and options ----

void (*udp_core_destruct)(struct sock*);

void udp6_destruct_sock(struct sock* sk) {
    inet6_sock_release_state(sk);
    udp_core_destruct(sk);
}

int udp6_init_sock(struct sock* sk) {
    int err = udp_prot.init(sk);
    if (err) return err;
    // Has to be read after udp_prot.init has set it and before it is replaced, or the destructor
    // would end up calling itself.
    udp_core_destruct = sk->sk_destruct;
    sk->sk_destruct = udp6_destruct_sock;
    return 0;
}

// Marks the socket dead and discards its cork under the lock. The encapsulation owner's hook runs
// after the lock is released, and then both counters give up this socket's share.
void udp6_destroy_sock(struct sock* sk) {
    lock_sock_nested(sk, 0);
    sock_set_flag(sk, SOCK_DEAD);
    udp6_flush_pending(sk);
    release_sock(sk);
    if (udp_test_bit(UDP_FLAGS_ENCAP_ENABLED, sk)) {
        udp_endpoint* up = udp_sk(sk);
        if (up->encap_type && up->encap_destroy) up->encap_destroy(sk);
        udp6_encap_disable();
        atomic_dec(&udp_encap_sockets);
    }
}

// A corked IPv6 datagram keeps the socket IPv6.
int udp6_addrform_busy(struct sock* sk) { return udp_sk(sk)->pending == AF_INET6 ? -EBUSY : 0; }

// IPv6 datagrams still queued have no IPv4 sender to report: dropped.
void udp6_addrform_drop_queued(struct sock* sk) { udp_drop_queued_of_version(sk, 6); }

const ipv6_addrform_ops udp6_addrform = {&udp_prot, &inet_dgram_sockops, udp6_addrform_busy, udp6_addrform_drop_queued,
                                         nullptr};

int udp6_setsockopt(struct sock* sk, int level, int name, user_ptr<const void> optval, unsigned optlen) {
    if (level == IPPROTO_IPV6 && name == 1)  // IPV6_ADDRFORM
        return ipv6_addrform_set(sk, optval, optlen, &udp6_addrform);
    // A socket with an open IPv4 cork goes to the IPv4 handler below, which knows how to finish
    // that cork.
    if (level == IPPROTO_UDP && name == 1 && udp_sk(sk)->pending != AF_INET) {
        // UDP_CORK: turning it off sends what is corked.
        if (optlen < sizeof(int)) return -EINVAL;
        int val;
        if (copy_from_user(&val, optval, sizeof(val))) return -EFAULT;
        // The bit is changed before the push, so a sender that gets the lock next no longer corks
        // on its account.
        udp_assign_bit(UDP_FLAGS_CORK, sk, val != 0);
        if (!val) {
            lock_sock_nested(sk, 0);
            if (udp_sk(sk)->pending) udp6_push_pending(sk);
            release_sock(sk);
        }
        return 0;
    }
    if (level == SOL_SOCKET || level == IPPROTO_UDP) return udp_prot.setsockopt(sk, level, name, optval, optlen);
    if (level == IPPROTO_IPV6) return ipv6_sockopt_set(sk, level, name, optval, optlen);
    return udp_prot.setsockopt(sk, level, name, optval, optlen);
}

int udp6_getsockopt(struct sock* sk, int level, int name, user_ptr<char> optval, user_ptr<int> optlen) {
    if (level == IPPROTO_UDP) return udp_prot.getsockopt(sk, level, name, optval, optlen);
    if (level == IPPROTO_IPV6) return ipv6_sockopt_get(sk, level, name, optval, optlen);
    return udp_prot.getsockopt(sk, level, name, optval, optlen);
}

// Checks only that the address is long enough for its family and that an IPv6-only socket is not
// given an IPv4 peer. Both lengths are tested before anything beyond the family is read.
int udp6_pre_connect(struct sock* sk, sockaddr* uaddr, int addr_len) {
    if (addr_len < 2) return -EINVAL;
    if (uaddr->sa_family == AF_INET) {
        if (sk->sk_ipv6only) return -EAFNOSUPPORT;
        return addr_len < (int)sizeof(sockaddr_in) ? -EINVAL : 0;
    }
    return addr_len < SIN6_LEN_RFC2133 ? -EINVAL : 0;
}

int udp6_connect(struct sock* sk, sockaddr* uaddr, int addr_len) {
    int err = udp6_pre_connect(sk, uaddr, addr_len);
    if (err) return err;
    return ipv6_datagram_connect(sk, uaddr, addr_len);
}

void udp6_close(struct sock* sk, long timeout) { udp_prot.close(sk, timeout); }
int udp6_disconnect(struct sock* sk, int flags) { return udp_prot.disconnect(sk, flags); }
int udp6_ioctl(struct sock* sk, int cmd, int* karg) { return udp_prot.ioctl(sk, cmd, karg); }
void udp6_unhash(struct sock* sk) { udp_remove_from_table(sk); }
// Nothing to do: the socket enters the table when udp6_get_port binds it, not through this call.
int udp6_hash(struct sock*) { return 0; }

int udp_memory_per_cpu_fw_alloc6;
atomic_t udp6_sockets_allocated;
int udp6_rmem_limits[3] = {4096, 0, 0};
int udp6_wmem_limits[3] = {4096, 0, 0};

// The memory total is shared with IPv4 UDP, while the socket count is kept apart. obj_size and
// ipv6_pinfo_offset describe udp6_sock, so generic code can allocate it and find its IPv6 part;
// they follow that structure if it changes.
proto_record udpv6_prot = {
    .close = udp6_close,
    .pre_connect = udp6_pre_connect,
    .connect = udp6_connect,
    .disconnect = udp6_disconnect,
    .ioctl = udp6_ioctl,
    .init = udp6_init_sock,
    .destroy = udp6_destroy_sock,
    .setsockopt = udp6_setsockopt,
    .getsockopt = udp6_getsockopt,
    .sendmsg = udp6_sendmsg,
    .recvmsg = udp6_recvmsg,
    .splice_eof = udp6_splice_eof,
    .release_cb = ipv6_datagram_release_cb,
    .hash = udp6_hash,
    .unhash = udp6_unhash,
    .rehash = udp6_rehash,
    .get_port = udp6_get_port,
    .put_port = udp6_unhash,
    .memory_allocated = &udp_memory_allocated,
    .per_cpu_fw_alloc = &udp_memory_per_cpu_fw_alloc6,
    .sockets_allocated = &udp6_sockets_allocated,
    .sysctl_mem = sysctl_udp_mem,
    .sysctl_wmem = udp6_wmem_limits,
    .sysctl_rmem = udp6_rmem_limits,
    .sysctl_wmem_offset = offsetof(net, inet.sysctl_udp_wmem_min),
    .sysctl_rmem_offset = offsetof(net, inet.sysctl_udp_rmem_min),
    .obj_size = sizeof(udp6_sock),
    .ipv6_pinfo_offset = offsetof(udp6_sock, inet6),
    .name = "UDPv6",
};

extern "C" const socket_ops inet6_dgram_ops;

inet_switch_entry udpv6_switch = {{}, SOCK_DGRAM, IPPROTO_UDP, &udpv6_prot, &inet6_dgram_ops,
                                  INET_PROTOSW_PERMANENT};

// ---- /proc/net/udp6 ----

}  // namespace

extern "C" const char udp6_proc_header[] =
    "  sl  local_address                         remote_address                        st tx_queue "
    "rx_queue tr tm->when retrnsmt   uid  timeout inode ref pointer drops\n";

namespace {

// Prints the whole table in one call, header first. The table also holds IPv4 sockets and may hold
// those of other namespaces, so both are skipped.
int udp6_seq_show(seq_file* m, void*) {
    net* ns = *(net**)m->sf_private;
    seq_puts(m, udp6_proc_header);
    udp_sock_table* t = ns->inet.udp_table ? ns->inet.udp_table : &udp_table;
    // The mask is the last valid index, hence "<=": a mask of 255 means 256 slots.
    for (u32 i = 0; i <= t->mask; ++i) {
        udp_port_slot* slot = &t->port_slots[i];
        // An unlocked look at the list avoids taking the lock of every empty slot; a socket added
        // at that moment is merely missed in this listing.
        if (list_empty(&slot->head)) continue;
        spin_lock_bh(&slot->lock);
        udp_endpoint* up;
        list_for_each_entry(up, &slot->head, port_link) {
            struct sock* sk = &up->inet.sk;
            if (sock_net(sk) != ns || sk->sk_family != AF_INET6) continue;
            ipv6_dgram_proc_line(m, sk, sk->sk_num, sk->sk_dport, sk_rmem_alloc_get(sk) - up->forward_deficit,
                                 (int)i);
        }
        spin_unlock_bh(&slot->lock);
    }
    return 0;
}

// Only position 0 yields an item and udp6_seq_next ends the sequence at once, so udp6_seq_show
// runs once per pass.
void* udp6_seq_start(seq_file* m, s64* pos) { return *pos ? nullptr : m->sf_private; }
void* udp6_seq_next(seq_file*, void*, s64* pos) {
    ++*pos;
    return nullptr;
}
void udp6_seq_stop(seq_file*, void*) {}
const seq_ops udp6_seq_ops = {udp6_seq_start, udp6_seq_stop, udp6_seq_next, udp6_seq_show};

// udp6_seq_show reads the namespace through the start of this state, so ns has to stay the first
// member.
struct udp6_seq_state {
    net* ns;
};

int udp6_proc_net_init(net* ns) {
    if (!proc_create_net_data("udp6", 0444, ns->proc_net, &udp6_seq_ops, sizeof(udp6_seq_state), nullptr))
        return -ENOMEM;
    return 0;
}
void udp6_proc_net_exit(net* ns) { remove_proc_entry("udp6", ns->proc_net); }
pernet_operations udp6_net_ops = {{}, udp6_proc_net_init, udp6_proc_net_exit, nullptr};

}  // namespace

extern "C" void udp6_exit();

// The protocol record is registered first, because the switch entry hands it to new sockets. If
// the packet handler cannot be added, the record is withdrawn again.
extern "C" int udp6_init() {
    int err = proto_register(&udpv6_prot, 1);
    if (err) return err;
    if (inet6_upper_proto_add(&udpv6_protocol, IPPROTO_UDP) < 0) {
        proto_unregister(&udpv6_prot);
        return -EAGAIN;
    }
    inet6_switch_register(&udpv6_switch);
    err = register_pernet_subsys(&udp6_net_ops);
    if (err) udp6_exit();
    return err;
}

// The switch entry is permanent and stays; it is out of reach once the
// family that finds it is unregistered, which the unwinding does last.
extern "C" void udp6_exit() {
    unregister_pernet_subsys(&udp6_net_ops);
    inet6_upper_proto_del(&udpv6_protocol, IPPROTO_UDP);
    proto_unregister(&udpv6_prot);
}
