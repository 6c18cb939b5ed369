// IPv6 lookups in the connection-socket tables: the established and
// address-and-port hashes of IPv6 four-tuples, the matching rule, the
// established, listener and port-group lookups, the uniqueness test of a
// connecting socket's tuple and the start of its port search.
#pragma once

#include <orvex/ipv6_sock.h>
#include <orvex/tcp_conn.h>

// Whether a connection socket is keyed by its IPv6 addresses (an IPv6
// socket talking to an IPv6 peer) rather than its IPv4 ones.
static inline bool sk_ipv6_keyed(const struct sock* sk) {
    return sk->sk_family == AF_INET6 && !ipv6_addr_v4mapped(sk_v6_daddr(sk));
}

extern "C" {
#ifdef CONFIG_KTEST
void inet6_ehash_secrets_exchange(u32* secret, u32* addr_secret);
#endif
// Draws the established-hash secrets now (a listener, before its peers race to).
void inet6_ehash_secret_init();
u32 ipv6_ehashfn(const net* ns, const in6_addr* laddr, u16 lport, const in6_addr* faddr, u16 fport);
u32 ipv6_portaddr_hash(const net* ns, const in6_addr* addr, u16 port);
bool ipv6_match(const struct sock* sk, const net* ns, const in6_addr* saddr, const in6_addr* daddr, u32 ports,
                int dif, int sdif);
struct sock* ipv6_lookup_established(net* ns, conn_hash_tables* h, const in6_addr* saddr, u16 sport,
                                     const in6_addr* daddr, u16 hnum, int dif, int sdif);
struct sock* ipv6_lookup_listener(net* ns, conn_hash_tables* h, skbuff* skb, int doff, const in6_addr* saddr,
                                  u16 sport, const in6_addr* daddr, u16 hnum, int dif, int sdif);
struct sock* ipv6_lookup_reuseport(net* ns, struct sock* sk, skbuff* skb, int doff, const in6_addr* saddr, u16 sport,
                                   const in6_addr* daddr, u16 hnum,
                                   u32 (*ehashfn)(const net*, const in6_addr*, u16, const in6_addr*, u16));
int ipv6_check_established(tw_accounting* death_row, struct sock* sk, u16 lport, timewait_rec** twp, bool lockless,
                           u32 hash);
int ipv6_hash_connect(tw_accounting* death_row, struct sock* sk);
u32 secure_ipv6_port_offset(const in6_addr* saddr, const in6_addr* daddr, u16 dport);
}
