// IPv6 lookups in the connection-socket tables: the established hash of
// an IPv6 four-tuple and the address-and-port hash of listeners (which
// agree with IPv4's for the wildcard and IPv4-mapped addresses, so that
// sockets of both families share their slots), the established, listener
// and port-group lookups of received segments, and the uniqueness test
// and port search of a connecting socket.
//
// Writers lock a slot by disabling bottom halves (one processor).
#include <orvex/bug.h>
#include <orvex/inet6_hashtables.h>
#include <orvex/interrupt.h>
#include <orvex/jhash.h>
#include <orvex/random.h>
#include <orvex/secure_seq.h>
#include <orvex/sock_reuseport.h>
#include <orvex/tcp.h>

namespace {

// Finds the IPv6 socket a received segment belongs to and gives a connecting socket a unique
// four-tuple. Connections hash by four-tuple under two shared secrets, with the local port added
// last so that a port search can step from one base hash. Listeners hash by address and port alone
// and are chosen by score or by their reuseport group. One match test serves both the segment
// lookup and the uniqueness test, so the two agree on what the same connection is.
u32 ehash_secret6;
// Seeds the inner hash of the foreign address; ehash_secret6 seeds the outer hash of the tuple.
u32 ehash_secret6_addr;


u32 jhash_word(u32 a, u32 initval) { return jenkins_hash_words(&a, 1, initval); }

// Returns -1 for a socket that cannot take the segment, else 1 to 3: a device-bound socket starts
// at 2, an unbound one at 1, and an incoming CPU of 0 adds one. An unbound socket with that CPU
// setting therefore ties with a bound one without it.
int listener_score(const struct sock* sk, const net* ns, u16 hnum, const in6_addr* daddr, int dif, int sdif) {
    if (sk->sk_net != ns || sk->sk_num != hnum || sk->sk_family != AF_INET6) return -1;
    if (!ipv6_addr_equal(sk_v6_rcv_saddr(sk), daddr)) return -1;
    if (sk->sk_bound_dev_if && sk->sk_bound_dev_if != dif && sk->sk_bound_dev_if != sdif) return -1;
    int score = sk->sk_bound_dev_if ? 2 : 1;
    if (sk->sk_incoming_cpu == 0) score++;
    return score;
}

struct sock* listener_slot_lookup(net* ns, conn_hash_tables* h, skbuff* skb, int doff, const in6_addr* saddr,
                                  u16 sport, const in6_addr* daddr, u16 hnum, int dif, int sdif) {
    list_head* slot = conn_lhash2_slot(h, ipv6_portaddr_hash(ns, daddr, hnum));
    struct sock* result = nullptr;
    // A score of -1 never beats this zero, and on a tie the earlier socket in the slot stays.
    int hiscore = 0;
    struct sock* sk;
    list_for_each_entry(sk, slot, sk_node) {
        int score = listener_score(sk, ns, hnum, daddr, dif, sdif);
        if (score <= hiscore) continue;
        // A pick from the reuseport group ends the walk at once; null leaves sk itself as the
        // candidate.
        struct sock* picked = ipv6_lookup_reuseport(ns, sk, skb, doff, saddr, sport, daddr, hnum, ipv6_ehashfn);
        if (picked) return picked;
        result = sk;
        hiscore = score;
    }
    return result;
}

}  // namespace

#ifdef CONFIG_KTEST
// In-kernel tests: exchanges the two secrets with the caller's.
void inet6_ehash_secrets_exchange(u32* secret, u32* addr_secret) {
    // Both are read before either is written, so a second call with the same variables puts the
    // first pair back.
    u32 s = ehash_secret6, a = ehash_secret6_addr;
    ehash_secret6 = *secret;
    ehash_secret6_addr = *addr_secret;
    *secret = s;
    *addr_secret = a;
}
#endif

extern "C" void inet6_ehash_secret_init() {
    get_random_secret_once(&ehash_secret6);
    get_random_secret_once(&ehash_secret6_addr);
}

extern "C" u32 ipv6_ehashfn(const net* ns, const in6_addr* laddr, u16 lport, const in6_addr* faddr, u16 fport) {
    // The hash uses the values these calls return, because a connect raced at the first draw must
    // hash its tuple as the other connect did.
    u32 secret = get_random_secret_once(&ehash_secret6);
    u32 addr_secret = get_random_secret_once(&ehash_secret6_addr);
    u32 k[3] = {laddr->s6_addr32[3], jenkins_hash_words(faddr->s6_addr32, 4, addr_secret), fport};
    // The local port stays outside the hash: if port 0 gives H, port 43590 gives H + 43590 modulo
    // 2^32.
    return jenkins_hash_words(k, 3, secret + conn_net_mix(ns)) + lport;
}

extern "C" u32 ipv6_portaddr_hash(const net* ns, const in6_addr* addr, u16 port) {
    u32 mix = conn_net_mix(ns);
    u32 hash;
    // The wildcard counts as one zero word and a mapped address as its last word, the IPv4
    // address; other addresses hash all four words.
    if (ipv6_addr_any(addr))
        hash = jhash_word(0, mix);
    else if (ipv6_addr_v4mapped(addr))
        hash = jhash_word(addr->s6_addr32[3], mix);
    else
        hash = jenkins_hash_words(addr->s6_addr32, 4, mix);
    return hash ^ port;
}

// The addresses are named as in a received segment, so saddr is compared with the socket's peer.
// ports holds the peer port above the local one: 56411 and 43590 give 0xdc5baa46.
extern "C" bool ipv6_match(const struct sock* sk, const net* ns, const in6_addr* saddr, const in6_addr* daddr,
                           u32 ports, int dif, int sdif) {
    return sk->sk_net == ns && sk->sk_dport == (u16)(ports >> 16) && sk->sk_num == (u16)ports &&
           sk->sk_family == AF_INET6 && ipv6_addr_equal(sk_v6_daddr(sk), saddr) &&
           ipv6_addr_equal(sk_v6_rcv_saddr(sk), daddr) &&
           (!sk->sk_bound_dev_if || sk->sk_bound_dev_if == dif || sk->sk_bound_dev_if == sdif);
}

extern "C" struct sock* ipv6_lookup_established(net* ns, conn_hash_tables* h, const in6_addr* saddr, u16 sport,
                                                const in6_addr* daddr, u16 hnum, int dif, int sdif) {
    u32 hash = ipv6_ehashfn(ns, daddr, hnum, saddr, sport);
    u32 ports = ((u32)sport << 16) | hnum;
    bh_guard g;
    struct sock* sk;
    list_for_each_entry(sk, conn_ehash_slot(h, hash), sk_node) {
        // Different hashes share a slot, so the stored hash is compared first and the full tuple
        // only when it agrees.
        if (sk->sk_hash != hash || !ipv6_match(sk, ns, saddr, daddr, ports, dif, sdif)) continue;
        // The reference is taken while bottom halves are still off; a socket whose count is
        // already zero counts as not found.
        return sock_ref_not_zero(sk) ? sk : nullptr;
    }
    return nullptr;
}

extern "C" struct sock* ipv6_lookup_reuseport(net* ns, struct sock* sk, skbuff* skb, int doff, const in6_addr* saddr,
                                              u16 sport, const in6_addr* daddr, u16 hnum,
                                              u32 (*ehashfn)(const net*, const in6_addr*, u16, const in6_addr*, u16)) {
    if (!sk->sk_reuseport) return nullptr;
    return reuseport_pick_socket(sk, ehashfn(ns, daddr, hnum, saddr, sport), skb, doff);
}

extern "C" struct sock* ipv6_lookup_listener(net* ns, conn_hash_tables* h, skbuff* skb, int doff,
                                             const in6_addr* saddr, u16 sport, const in6_addr* daddr, u16 hnum,
                                             int dif, int sdif) {
    bh_guard g;
    // A listener on the exact address wins over a wildcard one, whatever their scores. No
    // reference is taken here on the result.
    struct sock* sk = listener_slot_lookup(ns, h, skb, doff, saddr, sport, daddr, hnum, dif, sdif);
    if (sk) return sk;
    return listener_slot_lookup(ns, h, skb, doff, saddr, sport, &in6addr_any, hnum, dif, sdif);
}

extern "C" int ipv6_check_established(tw_accounting*, struct sock* sk, u16 lport, timewait_rec** twp, bool lockless,
                                      u32 hash) {
    conn_hash_tables* h = conn_hashinfo_of(sk);
    net* ns = sock_net(sk);
    // The caller passes the hash for local port 0; adding lport gives the value ipv6_ehashfn would
    // return for this port.
    hash += lport;
    u32 ports = ((u32)sk->sk_dport << 16) | lport;
    list_head* slot = conn_ehash_slot(h, hash);
    timewait_rec* tw = nullptr;
    struct sock* sk2;
    list_for_each_entry(sk2, slot, sk_node) {
        if (sk2->sk_hash != hash ||
            !ipv6_match(sk2, ns, sk_v6_daddr(sk), sk_v6_rcv_saddr(sk), ports, sk->sk_bound_dev_if, 0))
            continue;
        if (sk2->sk_state == TCP_TIME_WAIT) {
            // A lockless call only probes: a time-wait entry does not rule the port out, and
            // nothing is inserted.
            if (lockless) return 0;
            if (tcp_timewait_reusable(sk2, sk, twp != nullptr)) {
                tw = tw_rec(sk2);
                break;
            }
        }
        return -EADDRNOTAVAIL;
    }
    if (lockless) return 0;
    conn_tuple_take(sk, lport, hash, tw, twp);
    return 0;
}

extern "C" u32 secure_ipv6_port_offset(const in6_addr* saddr, const in6_addr* daddr, u16 dport) {
    return secure_port_offset_v6(saddr->s6_addr32, daddr->s6_addr32, dport);
}

extern "C" int ipv6_hash_connect(tw_accounting* death_row, struct sock* sk) {
    const in6_addr* saddr = sk_v6_rcv_saddr(sk);
    const in6_addr* daddr = sk_v6_daddr(sk);
    // Stays zero for a socket that already has a local port. Otherwise the two halves come from
    // the same function with the addresses swapped.
    u64 port_offset = 0;
    // The offset of the search, and the index of its perturbation slot.
    if (!sk->sk_num)
        port_offset = ((u64)secure_ipv6_port_offset(saddr, daddr, sk->sk_dport) << 32) |
                      secure_ipv6_port_offset(daddr, saddr, sk->sk_dport);
    return inet_hash_connect_search(death_row, sk, port_offset, ipv6_check_established,
                                    ipv6_ehashfn(sock_net(sk), saddr, 0, daddr, sk->sk_dport));
}
