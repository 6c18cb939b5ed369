// UDP: the socket table with port binding and the scored receive lookup,
// the "UDP" protocol record, socket set-up and tear-down, options, ioctl,
// poll, the receive queues with their memory accounting, recvmsg and
// /proc/net/udp.
#include <orvex/bpf_sk_lookup.h>
#include <orvex/bug.h>
#include <orvex/cred.h>
#include <orvex/checksum.h>
#include <orvex/errno.h>
#include <orvex/filter.h>
#include <orvex/icmp.h>
#include <orvex/if_packet.h>
#include <orvex/igmp.h>
#include <orvex/inetdevice.h>
#include <orvex/ip.h>
#include <orvex/netdevice.h>
#include <orvex/route.h>
#include <orvex/init.h>
#include <orvex/jhash.h>
#include <orvex/kstrtox.h>
#include <orvex/mm.h>
#include <orvex/mmzone.h>
#include <orvex/moduleparam.h>
#include <orvex/net_namespace.h>
#include <orvex/nsproxy.h>
#include <orvex/panic.h>
#include <orvex/poll.h>
#include <orvex/printk.h>
#include <orvex/proc_fs.h>
#include <orvex/random.h>
#include <orvex/rculist.h>
#include <orvex/sched.h>
#include <orvex/seq_file.h>
#include <orvex/slab.h>
#include <orvex/sock_reuseport.h>
#include <orvex/snmp.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>
#include <orvex/tcp_conn.h>
#include <orvex/uaccess.h>
#include <orvex/offload.h>
#include <orvex/ipv6_sock.h>
#include <orvex/udp.h>
#include <orvex/uio.h>
#include <orvex/user_namespace.h>

// Keeps bound UDP sockets on two hash lists, one by port and one by address and port, and carries
// datagrams between them and the IP layer. A bind works under its port slot's lock and nests the
// address slot's lock inside; receive lookups walk the lists without these locks. An arriving
// datagram is checked, matched to a socket, charged to it and queued. Readers move the receive
// queue in batches behind a reader queue of their own and return the memory in lumps. A send
// builds its datagram at once or gathers a corked one under the socket lock.
udp_sock_table udp_table;
long udp_memory_allocated;
// Raised once per socket by udp_encap_switch_on and lowered by udp_endpoint_destroy. While it is 0
// the receive path need not look at a socket's receive hook.
atomic_t udp_encap_sockets;

extern "C" bool ipv6_bound_addr_equal(const struct sock* sk, const struct sock* sk2, bool match_wildcard);
long sysctl_udp_mem[3];

namespace {

int udp_memory_per_cpu_fw_alloc;
atomic_t udp_sockets_allocated;
int udp_rmem_limits[3] = {4096, 0, 0};
int udp_wmem_limits[3] = {4096, 0, 0};

udp_sock_table* udp_table_of(const net* ns) {
    // A namespace without a table of its own shares the global one, so sockets of several
    // namespaces can meet on one list. That is why the walks below compare sock_net.
    return ns->inet.udp_table ? ns->inet.udp_table : &udp_table;
}

udp_port_slot* port_slot(const net* ns, u16 port) {
    udp_sock_table* t = udp_table_of(ns);
    // The seed shifts the ports of each namespace. Ports that differ by a multiple of the table
    // size still share a slot, which the automatic port search in udp_bind_port relies on.
    return &t->port_slots[(port + ns->hash_seed) & t->mask];
}

udp_port_slot* addr_slot(const net* ns, u32 key) {
    udp_sock_table* t = udp_table_of(ns);
    return &t->addr_slots[key & t->mask];
}

bool bound_dev_compatible(const struct sock* a, const struct sock* b) {
    // A socket bound to no device overlaps with one bound to any device.
    return !a->sk_bound_dev_if || !b->sk_bound_dev_if || a->sk_bound_dev_if == b->sk_bound_dev_if;
}

// Two IPv4 bound addresses clash when equal or either is the wildcard;
// IPv6 sockets compare by their IPv6 rules.
bool bound_addr_clash(const struct sock* a, const struct sock* b, bool wildcard) {
    if (a->sk_family == AF_INET6 || b->sk_family == AF_INET6) return ipv6_bound_addr_equal(a, b, wildcard);
    if (a->sk_rcv_saddr == b->sk_rcv_saddr) return true;
    return wildcard && (!a->sk_rcv_saddr || !b->sk_rcv_saddr);
}

// Whether other socket o keeps sk from the port; *shared is set when they
// may share it as one port-sharing group.
bool udp_conflicts_with(const struct sock* o, const struct sock* sk, bool* shared) {
    *shared = false;
    if (o == sk || sock_net(o) != sock_net(sk)) return false;
    // The tests go from cheap exemptions to a real clash. Two sk_reuse sockets never clash here,
    // and two port-sharing sockets are let through only if they have the same owner, so another
    // user cannot join the port.
    if (o->sk_reuse && sk->sk_reuse) return false;
    if (!bound_dev_compatible(o, sk) || !bound_addr_clash(o, sk, true)) return false;
    if (o->sk_reuseport && sk->sk_reuseport && o->sk_uid == sk->sk_uid) {
        *shared = true;
        return false;
    }
    return true;
}

}  // namespace

// The port is mixed in by XOR at the end, so a key made with port 0 can be completed later.
// udp4_bind_port stores the key of the address alone and udp_take_port XORs the port in, which
// equals hashing both at once.
extern "C" u32 udp_addrport_hash(u32 mix, u32 addr, u16 port) { return jenkins_hash_words(&addr, 1, mix) ^ port; }

extern "C" u32 udp_flow_hash(const net* ns, u32 saddr, u16 sport, u32 daddr, u16 dport) {
    static u32 secret;
    // The lowest bit is forced on so that the secret cannot be 0, which stands for not yet drawn.
    // Once set it stays, and a flow keeps its hash and so its group member.
    if (!secret) secret = get_random_u32() | 1;
    u32 words[3] = {daddr, saddr, (u32)dport << 16 | sport};
    return jenkins_hash_words(words, 3, secret + ns->hash_seed);
}

namespace {

// 1 when the port slot holds a socket that conflicts on port; with a
// bitmap every conflicting socket's port is marked instead.
int udp_port_conflict(const net* ns, u16 port, udp_port_slot* slot, unsigned long* bitmap, struct sock* sk,
                      u32 log) {
    udp_endpoint* o;
    // Without a bitmap the question is about one port; with one, a single walk covers the whole
    // slot. The caller holds the slot's lock.
    list_for_each_entry(o, &slot->head, port_link) {
        struct sock* os = &o->inet.sk;
        if (sock_net(os) != ns) continue;
        if (!bitmap && os->sk_num != port) continue;
        bool shared;
        if (!udp_conflicts_with(os, sk, &shared)) {
            // Finding a group that sk may share settles the question for a single port. In bitmap
            // mode such a port is simply left unmarked.
            if (shared && !bitmap) return 0;
            continue;
        }
        if (!bitmap) return 1;
        // All ports of a slot have the same low log bits once the seed is added, so the bits above
        // them tell the ports apart. With 128 slots log is 7, and port 5000 is bit 39.
        unsigned bit = (unsigned)os->sk_num >> log;
        bitmap[bit / (8 * sizeof(long))] |= 1ul << (bit % (8 * sizeof(long)));
    }
    return 0;
}

bool udp_addr_port_conflict(const net* ns, u16 port, udp_port_slot* slot, struct sock* sk) {
    udp_endpoint* o;
    list_for_each_entry(o, &slot->head, addr_link) {
        struct sock* os = &o->inet.sk;
        bool shared;
        if (sock_net(os) == ns && os->sk_num == port && udp_conflicts_with(os, sk, &shared)) return true;
    }
    return false;
}

bool port_reserved(const net* ns, u16 port) {
    // Consulted by the automatic port choice only; an explicit bind to a reserved port is not
    // refused. A namespace without a map reserves nothing.
    const unsigned long* map = ns->inet.local_reserved_ports;
    return map && ((map[port / (8 * sizeof(long))] >> (port % (8 * sizeof(long)))) & 1);
}

// A port-sharing socket joins the group of one bound to exactly its
// address, port and device by the same owner, or starts a group.
int udp_reuseport_attach(struct sock* sk, udp_port_slot* slot) {
    udp_endpoint* o;
    list_for_each_entry(o, &slot->head, port_link) {
        struct sock* os = &o->inet.sk;
        // sk_num is part of the match, so udp_take_port must set it before it calls here. The
        // slot's lock, held by the caller, keeps the list steady during the search.
        if (os != sk && sock_net(os) == sock_net(sk) && os->sk_family == sk->sk_family &&
            os->sk_ipv6only == sk->sk_ipv6only && os->sk_num == sk->sk_num &&
            os->sk_bound_dev_if == sk->sk_bound_dev_if && os->sk_reuseport && os->sk_uid == sk->sk_uid &&
            inet_bound_addr_equal(os, sk, false))
            return reuseport_group_join(sk, os, false);
    }
    return reuseport_group_create(sk, false);
}

// Takes port for sk with its port slot locked.
int udp_take_port(struct sock* sk, u16 port, udp_port_slot* slot) {
    udp_endpoint* up = udp_sk(sk);
    net* ns = sock_net(sk);
    sk->sk_num = port;
    // From here the key covers address and port. The failure path below XORs the port again, which
    // restores the address-only key.
    up->addr_port_key ^= port;
    if (up->hashed) return 0;
    if (sk->sk_reuseport && udp_reuseport_attach(sk, slot)) {
        sk->sk_num = 0;
        up->addr_port_key ^= port;
        return -EADDRINUSE;
    }
    // udp4_find_socket returns sockets without taking a reference. Freeing them only after a grace
    // period is what lets a reader under rcu_read_lock go on using one that is being closed.
    sock_set_flag(sk, SOCK_RCU_FREE);
    // This reference belongs to the table; udp_remove_from_table drops it.
    sock_hold(sk);
    if (sk->sk_family == AF_INET6 && sk->sk_reuseport)
        list_add_tail_rcu(&up->port_link, &slot->head);
    else
        list_add_rcu(&up->port_link, &slot->head);
    slot->count++;
    up->hashed = true;
    sock_prot_inuse_add(ns, sk->sk_prot, 1);
    // The address slot is chosen only after the key was completed. Its lock nests inside the port
    // slot's lock, and removal and moving keep that order too.
    udp_port_slot* a = addr_slot(ns, up->addr_port_key);
    spin_lock(&a->lock);
    // A lookup replaces its best socket only on a strictly higher score, so among equals the one
    // nearer the head wins. Position in the list therefore matters, not just membership.
    if (sk->sk_family == AF_INET6 && sk->sk_reuseport)
        list_add_tail_rcu(&up->addr_link, &a->head);
    else
        list_add_rcu(&up->addr_link, &a->head);
    a->count++;
    spin_unlock(&a->lock);
    return 0;
}

}  // namespace

extern "C" int udp_bind_port(struct sock* sk, unsigned short snum, unsigned int wildcard_key) {
    net* ns = sock_net(sk);
    udp_sock_table* t = udp_table_of(ns);
    udp_endpoint* up = udp_sk(sk);
    if (!snum) {
        int low, high;
        sock_local_port_bounds(sk, &low, &high);
        u32 remaining = (u32)(high + 1 - low);
        u32 r = get_random_u32();
        // Scales the random number into the range without a division. With low 32768 and high
        // 60999 there are 28232 ports, and r = 0x80000000 gives 32768 + 14116 = 46884.
        u16 first = (u16)(low + (u16)(((u64)remaining * r) >> 32));
        // An odd multiple of the table size keeps c in the same slot and visits all its ports
        // before it returns to the first. With 128 slots that is 65536 / 128 = 512 ports, in an
        // order that depends on r.
        u16 step = (u16)((t->mask + 1) * (r | 1));
        // One bit per port of a slot. 512 bits are enough because tables have at least 128 slots.
        unsigned long bitmap[512 / (8 * sizeof(long))];
        for (u32 i = 0; i <= t->mask; ++i, ++first) {
            memset(bitmap, 0, sizeof(bitmap));
            udp_port_slot* slot = port_slot(ns, first);
            spin_lock_bh(&slot->lock);
            udp_port_conflict(ns, first, slot, bitmap, sk, t->log);
            u16 c = first;
            do {
                unsigned bit = (unsigned)c >> t->log;
                // c wraps around 16 bits on its way through the slot, so it has to be held against
                // the range each time.
                if (c >= low && c <= high && !((bitmap[bit / (8 * sizeof(long))] >> (bit % (8 * sizeof(long)))) & 1) &&
                    !port_reserved(ns, c)) {
                    int err = udp_take_port(sk, c, slot);
                    spin_unlock_bh(&slot->lock);
                    return err;
                }
                c = (u16)(c + step);
            } while (c != first);
            spin_unlock_bh(&slot->lock);
        }
        return -EADDRINUSE;
    }
    udp_port_slot* slot = port_slot(ns, snum);
    spin_lock_bh(&slot->lock);
    bool use_addr = sk->sk_rcv_saddr != 0;
    bool checked = false;
    // On a crowded port the address list may be the shorter one to search. A clash can also come
    // from a socket bound to the wildcard address, which sits in another slot, so that slot is
    // searched too unless it is the same one. A socket that is itself bound to the wildcard
    // clashes with any address and needs the port list.
    if (use_addr && slot->count > 10) {
        udp_port_slot* s2 = addr_slot(ns, up->addr_port_key ^ snum);
        if (slot->count >= s2->count) {
            checked = true;
            if (udp_addr_port_conflict(ns, snum, s2, sk)) goto in_use;
            udp_port_slot* wild = addr_slot(ns, wildcard_key);
            if (wild != s2 && udp_addr_port_conflict(ns, snum, wild, sk)) goto in_use;
        }
    }
    if (!checked && udp_port_conflict(ns, snum, slot, nullptr, sk, t->log)) goto in_use;
    {
        // The check and the taking share one hold of the slot's lock; otherwise two sockets could
        // both find the port free.
        int err = udp_take_port(sk, snum, slot);
        spin_unlock_bh(&slot->lock);
        return err;
    }
in_use:
    spin_unlock_bh(&slot->lock);
    return -EADDRINUSE;
}

extern "C" int udp4_bind_port(struct sock* sk, unsigned short snum) {
    net* ns = sock_net(sk);
    // The wildcard key already contains the port, while the socket's own key is left without it,
    // because an automatic bind does not know the port yet.
    unsigned wildcard = udp_addrport_hash(ns->hash_seed, INADDR_ANY, snum);
    udp_sk(sk)->addr_port_key = (u16)udp_addrport_hash(ns->hash_seed, sk->sk_rcv_saddr, 0);
    return udp_bind_port(sk, snum, wildcard);
}

extern "C" void udp_remove_from_table(struct sock* sk) {
    udp_endpoint* up = udp_sk(sk);
    if (!up->hashed) return;
    net* ns = sock_net(sk);
    udp_port_slot* slot = port_slot(ns, sk->sk_num);
    spin_lock_bh(&slot->lock);
    // Tested again under the lock, since another caller may have removed the socket in the
    // meantime. This makes repeated calls harmless, so the reference is dropped once.
    if (up->hashed) {
        reuseport_leave_group(sk);
        list_del_rcu(&up->port_link);
        up->hashed = false;
        slot->count--;
        sock_prot_inuse_add(ns, sk->sk_prot, -1);
        udp_port_slot* a = addr_slot(ns, up->addr_port_key);
        spin_lock(&a->lock);
        list_del_rcu(&up->addr_link);
        a->count--;
        spin_unlock(&a->lock);
        // The port is cleared last: the slots and the inuse count above belong to the bound
        // socket.
        sk->sk_num = 0;
        sock_put(sk);
    }
    spin_unlock_bh(&slot->lock);
}

extern "C" void udp_move_addr_slot(struct sock* sk, u16 newkey) {
    udp_endpoint* up = udp_sk(sk);
    net* ns = sock_net(sk);
    if (up->hashed) {
        // Computed from the old key, which is replaced only at the end of the function. Storing
        // the new key first would make the removal look in the wrong slot.
        udp_port_slot* old = addr_slot(ns, up->addr_port_key);
        udp_port_slot* neu = addr_slot(ns, newkey);
        if (rcu_access_pointer(sk->sk_reuseport_cb)) {
            // Its new address is no longer the group's.
            udp_port_slot* slot = port_slot(ns, sk->sk_num);
            spin_lock_bh(&slot->lock);
            reuseport_leave_group(sk);
            spin_unlock_bh(&slot->lock);
        }
        if (old != neu) {
            udp_port_slot* slot = port_slot(ns, sk->sk_num);
            spin_lock_bh(&slot->lock);
            // The two address locks are taken one after the other and never together, so moves in
            // opposite directions cannot block each other. In between the socket is on neither
            // address list, and lookups find it through its port slot.
            spin_lock(&old->lock);
            list_del_rcu(&up->addr_link);
            old->count--;
            spin_unlock(&old->lock);
            spin_lock(&neu->lock);
            list_add_rcu(&up->addr_link, &neu->head);
            neu->count++;
            spin_unlock(&neu->lock);
            spin_unlock_bh(&slot->lock);
        }
    }
    up->addr_port_key = newkey;
}

extern "C" void udp4_update_addr_slot(struct sock* sk) {
    udp_move_addr_slot(sk, (u16)udp_addrport_hash(sock_net(sk)->hash_seed, sk->sk_rcv_saddr, sk->sk_num));
}

// ---- receive lookup ----

namespace {

int udp4_score(struct sock* sk, const net* ns, u32 saddr, u16 sport, u32 daddr, u16 hnum, int dif, int sdif) {
    // The bound address must equal daddr exactly. Sockets on the wildcard are found by a second
    // call with daddr set to INADDR_ANY, which makes a specific address win over any score of a
    // wildcard one.
    if (sock_net(sk) != ns || sk->sk_num != hnum || sk->sk_ipv6only || sk->sk_rcv_saddr != daddr) return -1;
    int score = sk->sk_family == AF_INET ? 2 : 1;
    // Each property the socket has fixed must match or rules it out, and adds 4 when it does. An
    // IPv4 socket connected to the sender scores 2 + 4 + 4 = 10 and 14 if also bound to the
    // device, against 2 for an unconnected one.
    if (sk->sk_daddr) {
        if (sk->sk_daddr != saddr) return -1;
        score += 4;
    }
    if (sk->sk_dport) {
        if (sk->sk_dport != sport) return -1;
        score += 4;
    }
    if (sk->sk_bound_dev_if) {
        if (sk->sk_bound_dev_if != dif && sk->sk_bound_dev_if != sdif) return -1;
        score += 4;
    }
    if (READ_ONCE(sk->sk_incoming_cpu) == 0) score++;
    return score;
}

// A member of sk's port-sharing group picked by the packet's flow (or the
// group's program); null when sk is in no group.
struct sock* reuseport_select_for_packet(struct sock* sk, const net* ns, u32 saddr, u16 sport, u32 daddr, u16 dport,
                                         skbuff* skb) {
    if (!rcu_access_pointer(sk->sk_reuseport_cb)) return nullptr;
    return reuseport_pick_socket(sk, udp_flow_hash(ns, saddr, sport, daddr, dport), skb, sizeof(udphdr));
}

// The best socket of one slot. On the address-port lists a group member
// taking the lead hands over to the member its group picks; the port
// lists are scanned without that choice.
struct sock* udp4_lookup_slot(const net* ns, u32 saddr, u16 sport, u32 daddr, u16 hnum, int dif, int sdif,
                              udp_port_slot* slot, bool by_port, skbuff* skb) {
    struct sock* best = nullptr;
    // Eligible sockets score at least 1, so starting from 0 accepts any of them and passes over
    // the -1 of the others.
    int best_score = 0;
    udp_endpoint* up;
    if (by_port) {
        list_for_each_entry_rcu(up, &slot->head, port_link) {
            int s = udp4_score(&up->inet.sk, ns, saddr, sport, daddr, hnum, dif, sdif);
            if (s > best_score) {
                best = &up->inet.sk;
                best_score = s;
            }
        }
        return best;
    }
    list_for_each_entry_rcu(up, &slot->head, addr_link) {
        struct sock* sk = &up->inet.sk;
        int s = udp4_score(sk, ns, saddr, sport, daddr, hnum, dif, sdif);
        if (s <= best_score) continue;
        best = sk;
        best_score = s;
        // A connected socket is wanted for itself, so its group gets no say.
        if (sk->sk_state == TCP_ESTABLISHED) continue;
        struct sock* picked = reuseport_select_for_packet(sk, ns, saddr, sport, daddr, hnum, skb);
        if (!picked) continue;
        reuseport_group* g = rcu_dereference(sk->sk_reuseport_cb);
        // Without connected members in the group the pick is final. Otherwise the walk goes on,
        // because a connected member further down may score higher than the picked one.
        if (!g || !g->has_conns) return picked;
        best = picked;
        int ps = udp4_score(picked, ns, saddr, sport, daddr, hnum, dif, sdif);
        if (ps > best_score) best_score = ps;
    }
    return best;
}

}  // namespace

extern "C" struct sock* udp4_find_socket(net* ns, u32 saddr, u16 sport, u32 daddr, u16 dport, int dif, int sdif,
                                         skbuff* skb) {
    // The first search covers sockets bound to this very address, connected ones among them. The
    // result needs the caller's rcu_read_lock, as no reference is taken.
    struct sock* sk = udp4_lookup_slot(ns, saddr, sport, daddr, dport, dif, sdif,
                                       addr_slot(ns, udp_addrport_hash(ns->hash_seed, daddr, dport)), false, skb);
    // A connected socket goes before the namespace's lookup programs.
    struct sock* picked;
    bool no_reuseport;
    if ((!sk || sk->sk_state != TCP_ESTABLISHED) && sk_lookup_enabled() &&
        sk_lookup_prog_run(ns, IPPROTO_UDP, saddr, ntohs(sport), daddr, ntohs(dport), dif, &picked, &no_reuseport)) {
        // A program that ran but chose no socket yields null, and the searches below are not
        // tried. A chosen socket still hands over to its group unless the program ruled that out.
        if (!picked || no_reuseport) return picked;
        struct sock* member = reuseport_select_for_packet(picked, ns, saddr, sport, daddr, dport, skb);
        return member ? member : picked;
    }
    if (sk) return sk;
    sk = udp4_lookup_slot(ns, saddr, sport, INADDR_ANY, dport, dif, sdif,
                          addr_slot(ns, udp_addrport_hash(ns->hash_seed, INADDR_ANY, dport)), false, skb);
    if (sk) return sk;
    // Sockets moving between address-port slots are still on their port slot.
    sk = udp4_lookup_slot(ns, saddr, sport, daddr, dport, dif, sdif, port_slot(ns, dport), true, skb);
    if (!sk) sk = udp4_lookup_slot(ns, saddr, sport, INADDR_ANY, dport, dif, sdif, port_slot(ns, dport), true, skb);
    return sk;
}

namespace {

// Whether sk takes a multicast or broadcast datagram from saddr:sport to
// daddr:dport that came in on device dif.
bool udp4_mc_match(const struct sock* sk, const net* ns, u16 dport, u32 saddr, u16 sport, u32 daddr, int dif) {
    return sock_net(sk) == ns && sk->sk_num == dport && (!sk->sk_daddr || sk->sk_daddr == saddr) &&
           (!sk->sk_dport || sk->sk_dport == sport) && (!sk->sk_rcv_saddr || sk->sk_rcv_saddr == daddr) &&
           !sk->sk_ipv6only && (!sk->sk_bound_dev_if || sk->sk_bound_dev_if == dif) &&
           inet_mc_source_allowed(sk, daddr, saddr, dif, 0);
}

// The one socket a group datagram is for, or null (none, several, or a
// crowded port).
struct sock* udp4_mc_only_match(net* ns, const iphdr* iph, const udphdr* uh, int dif) {
    udp_port_slot* slot = port_slot(ns, uh->dest);
    // A long list would cost more to walk here than the shortcut saves. Null only means that
    // udp4_receive searches in the ordinary way.
    if (slot->count > 10) return nullptr;
    struct sock* found = nullptr;
    udp_endpoint* up;
    list_for_each_entry_rcu(up, &slot->head, port_link) {
        struct sock* sk = &up->inet.sk;
        if (!udp4_mc_match(sk, ns, uh->dest, iph->saddr, uh->source, iph->daddr, dif)) continue;
        if (found) return nullptr;
        found = sk;
    }
    return found;
}

// The connected socket that alone can take a unicast datagram, or null.
struct sock* udp4_connected_match(net* ns, const iphdr* iph, const udphdr* uh, int dif) {
    udp_port_slot* slot = addr_slot(ns, udp_addrport_hash(ns->hash_seed, iph->daddr, uh->dest));
    // Only the first socket of the slot is looked at. If the connected one sits further back the
    // shortcut is missed, but the later lookup still finds it.
    list_head* first = READ_ONCE(slot->head.next);
    if (first == &slot->head) return nullptr;
    struct sock* sk = &list_entry(first, udp_endpoint, addr_link)->inet.sk;
    if (sock_net(sk) != ns || sk->sk_num != uh->dest || sk->sk_dport != uh->source || sk->sk_daddr != iph->saddr ||
        sk->sk_rcv_saddr != iph->daddr || (sk->sk_bound_dev_if && sk->sk_bound_dev_if != dif))
        return nullptr;
    return sk;
}

}  // namespace

extern "C" void udp_set_rx_route(struct sock* sk, dst_record* dst) {
    // A route already on its way out cannot be held, so the old entry stays. The atomic exchange
    // hands each replaced route to one caller, which keeps its reference from being dropped twice.
    // A null dst empties the cache.
    if (dst && !dst_hold_safe(dst)) return;
    dst_record* old = __atomic_exchange_n(&inet_sk(sk)->rx_dst, dst, __ATOMIC_ACQ_REL);
    if (old) dst_release(old);
}

// Before routing: the one socket that can take a datagram (connected, for
// unicast; the only member of a joined group, for multicast) is attached
// to it, with the input route a connected socket cached when still good,
// which spares the route lookup. A multicast datagram for an unconnected
// socket has its source checked as input routing would.
extern "C" int udp4_early_attach(skbuff* skb) {
    const bool group = skb->pkttype == PACKET_BROADCAST || skb->pkttype == PACKET_MULTICAST;
    if (!group && skb->pkttype != PACKET_HOST) return 0;
    // Pulling may move the headers, so the IP header pointer is read again after it.
    if (!pskb_may_pull(skb, iph_ihl(ip_hdr(skb)) * 4 + sizeof(udphdr))) return 0;
    const iphdr* iph = ip_hdr(skb);
    const udphdr* uh = (const udphdr*)((const u8*)iph + iph_ihl(iph) * 4);
    net* ns = dev_net(skb->dev);
    const int dif = skb->dev->ifindex;
    in_device* in_dev = nullptr;
    struct sock* sk;
    if (group) {
        in_dev = __in_dev_get_rcu(skb->dev);
        if (!in_dev || !ip_mc_member_test(in_dev, iph->daddr, iph->saddr, IPPROTO_UDP)) return 0;
        sk = udp4_mc_only_match(ns, iph, uh, dif);
    } else {
        sk = udp4_connected_match(ns, iph, uh, dif);
    }
    // The lookup took no reference and the socket may be on its last; one whose count reached 0
    // must not be revived.
    if (!sk || !refcount_inc_not_zero(&sk->sk_refcnt)) return 0;
    skb->sk = sk;
    // The hook drops the reference if the packet dies on the way. udp4_receive also uses it as the
    // mark of a socket attached here.
    skb->release_hook = sock_edemux_release;
    dst_record* dst = READ_ONCE(inet_sk(sk)->rx_dst);
    // An obsolete route is asked whether it still holds; without a check method it is not used.
    // The packet then gets it without a reference, and udp_set_rx_route takes one if it is to be
    // kept.
    if (dst && dst->obsolete) dst = dst->ops->check ? dst->ops->check(dst, 0) : nullptr;
    if (dst) skb_dst_set_noref(skb, dst);
    if (group && !sk->sk_daddr) {
        u32 itag = 0;
        return ip_route_mc_source_check(skb, iph->daddr, iph->saddr, (u8)(iph->tos & 0xfc), skb->dev, in_dev, &itag);
    }
    return 0;
}

// ---- receive queues ----

namespace {

// The size charged for a queued buffer, kept in its control block.
u32& udp_charged(skbuff* skb) { return *(u32*)(skb->control_block + 40); }

void udp_drop(struct sock* sk) { atomic_fetch_add(1, &udp_sk(sk)->drop_counters[0]); }

void udp_memory_release(struct sock* sk, int size, bool partial, bool locked) {
    udp_endpoint* up = udp_sk(sk);
    int amt = size + up->forward_deficit;
    // Small releases are put off and added up in forward_deficit, so that most reads need not take
    // the receive queue's lock. An empty reader queue ends the delay, so a drained socket does not
    // sit on memory. With sk_rcvbuf 212992 the threshold is 53248 bytes.
    if (partial && amt < up->forward_threshold && !skb_queue_empty(&up->reader_queue)) {
        up->forward_deficit = amt;
        return;
    }
    up->forward_deficit = 0;
    skbuff_queue* rq = &sk->sk_receive_queue;
    unsigned long flags = 0;
    if (!locked) spin_lock_irqsave(&rq->lock, flags);
    sk->sk_forward_alloc += amt;
    // A partial release keeps the amount just returned as a reserve for the next datagrams, while
    // a full one offers all of it. Only whole quanta can go back to the shared count.
    int surplus = sk->sk_forward_alloc - (partial ? amt : 0);
    if (surplus >= SK_MEM_QUANTUM) sk_mem_release_pages(sk, surplus & ~(SK_MEM_QUANTUM - 1));
    atomic_fetch_sub(amt, &sk->sk_backlog.rmem_alloc);
    // Readers take batches: the receive queue goes behind the reader queue.
    if (!skb_queue_empty(rq)) {
        // The reader queue's lock nests inside the receive queue's lock here, so nobody may call
        // this while holding the reader queue's lock. Splicing at the tail keeps the datagrams in
        // order of arrival.
        skbuff_queue* q = &up->reader_queue;
        spin_lock(&q->lock);
        skbuff* first = rq->next;
        skbuff* last = rq->prev;
        first->prev = q->prev;
        q->prev->next = first;
        last->next = (skbuff*)q;
        q->prev = last;
        q->qlen += rq->qlen;
        rq->next = rq->prev = (skbuff*)rq;
        rq->qlen = 0;
        spin_unlock(&q->lock);
    }
    if (!locked) spin_unlock_irqrestore(&rq->lock, flags);
}

}  // namespace

// Queues a datagram on the socket with its memory charged; 0 or -ENOMEM.
extern "C" int udp_enqueue(struct sock* sk, skbuff* skb) {
    int rcvbuf = READ_ONCE(sk->sk_rcvbuf);
    int charged = sk_rmem_alloc_get(sk);
    // A socket with nothing charged accepts one datagram of any size, as otherwise one larger than
    // the buffer could never arrive. With sk_rcvbuf 4096, a 9000-byte datagram is taken when the
    // charge is 0 and refused when it is 1. Limits of 1 << 30 and more do without this exception.
    if (charged + (int)skb->true_size > rcvbuf && (rcvbuf >= (1 << 30) || charged != 0)) {
        udp_drop(sk);
        return -ENOMEM;
    }
    // The size to charge is read only after this step, so that it describes the buffer as it is
    // queued.
    if (charged > rcvbuf / 2) skb_compact_small(skb);
    int size = (int)skb->true_size;
    skbuff_queue* rq = &sk->sk_receive_queue;
    {
        spinlock_irqsave_guard g(&rq->lock);
        // The reserve is used up first and only the shortfall is asked of the protocol's shared
        // limit. A refusal there gives -ENOBUFS, which udp_queue_one counts apart from the -ENOMEM
        // of a full socket.
        if (size > sk->sk_forward_alloc) {
            int need = size - sk->sk_forward_alloc;
            if (!sk_mem_charge_pages(sk, need, SK_MEM_RECV)) {
                udp_drop(sk);
                return -ENOBUFS;
            }
        }
        sk->sk_forward_alloc -= size;
        udp_charged(skb) = (u32)size | 0x80000000u;
        atomic_fetch_add(size, &sk->sk_backlog.rmem_alloc);
        // The drop count at the time of queueing travels with the datagram, so that the reader
        // sees how many were lost before it.
        if (sock_flag(sk, SOCK_RXQ_OVFL)) *(u32*)(skb->control_block + 44) = (u32)atomic_read(&udp_sk(sk)->drop_counters[0]);
        // A queued datagram holds no reference on its device, which may be gone before anyone
        // reads.
        skb->dev = nullptr;
        __skb_queue_tail(rq, skb);
    }
    // The wake-up comes after the lock is dropped, since readers take the same lock. A dead socket
    // has nobody to wake.
    if (!sock_flag(sk, SOCK_DEAD)) sk->sk_data_ready(sk);
    return 0;
}

// Frees a taken datagram and gives its memory back.
extern "C" void udp_buffer_release(struct sock* sk, skbuff* skb) {
    udp_memory_release(sk, (int)(udp_charged(skb) & 0x7fffffffu), true, false);
    consume_skb(skb);
}
extern "C" void udp_drop_count(struct sock* sk) { udp_drop(sk); }
extern "C" udp_port_slot* udp_port_slot_of(const net* ns, u16 port) { return port_slot(ns, port); }
extern "C" udp_port_slot* udp_addr_slot_of(const net* ns, u32 key) { return addr_slot(ns, key); }

namespace {

skbuff* udp_try_queue(struct sock* sk, skbuff_queue* q, unsigned flags, int* off, int* err) {
    skbuff* last;
    skbuff* skb = datagram_try_take(sk, q, flags, off, err, &last);
    return skb;
}

}  // namespace

extern "C" skbuff* __skb_recv_udp(struct sock* sk, unsigned flags, int* off, int* err) {
    udp_endpoint* up = udp_sk(sk);
    skbuff_queue* rq = &sk->sk_receive_queue;
    long timeo = sock_rcvtimeo(sk, flags & MSG_DONTWAIT);
    for (;;) {
        // A pending error goes before queued data and is cleared by being reported, so the next
        // call reaches the data.
        int e = sock_error(sk);
        if (e) {
            *err = e;
            return nullptr;
        }
        int o = *off;
        skbuff* skb = udp_try_queue(sk, &up->reader_queue, flags, &o, err);
        // The reader queue is used up before the receive queue is touched. A release of size 0
        // that is not partial serves to splice the new batch behind it and settles the deferred
        // amount as well.
        if (!skb && !skb_queue_empty_lockless(rq)) {
            udp_memory_release(sk, 0, false, false);
            // The first try may have changed the offset, so the second starts from the caller's
            // again. *off is written only when a datagram is returned.
            o = *off;
            skb = udp_try_queue(sk, &up->reader_queue, flags, &o, err);
        }
        if (skb) {
            *off = o;
            return skb;
        }
        if (!timeo) {
            *err = -EAGAIN;
            return nullptr;
        }
        // The wait is given the tail it should compare against, so that a datagram arriving after
        // the tries above is not slept through.
        skbuff* last = rq->prev;
        if (datagram_wait_next(sk, rq, err, &timeo, last)) return nullptr;
    }
}

namespace {
bool udp_queued_csum_bad(skbuff* skb);

// Takes datagrams with a bad checksum off the front of the reader queue
// (locked) onto `bad`; the first intact one's length, or -1.
int udp_front_intact_length(struct sock* sk, skbuff_queue* q, skbuff_queue* bad, int* charged) {
    while (skbuff* skb = skb_peek(q)) {
        if (!udp_queued_csum_bad(skb)) return (int)skb->len;
        UDP_INC_STATS(sock_net(sk), UDP_MIB_CSUMERRORS);
        UDP_INC_STATS(sock_net(sk), UDP_MIB_INERRORS);
        udp_drop(sk);
        *charged += (int)(udp_charged(skb) & 0x7fffffffu);
        __skb_unlink(skb, q);
        __skb_queue_tail(bad, skb);
    }
    return -1;
}
}  // namespace

// The length of the first intact queued datagram, or -1; datagrams with a
// bad checksum in front of it are dropped.
extern "C" int udp_first_datagram_length(struct sock* sk) {
    skbuff_queue* q = &udp_sk(sk)->reader_queue;
    skbuff_queue bad;
    skb_queue_head_init(&bad);
    int charged = 0, len;
    {
        spinlock_irqsave_guard g(&q->lock);
        len = udp_front_intact_length(sk, q, &bad, &charged);
    }
    // Only when the reader queue has no intact datagram is the next batch fetched and searched.
    // The guard above has ended by then, as the release takes the reader queue's lock itself.
    if (len < 0 && !skb_queue_empty_lockless(&sk->sk_receive_queue)) {
        udp_memory_release(sk, 0, false, false);  // the receive queue goes behind
        spinlock_irqsave_guard g(&q->lock);
        len = udp_front_intact_length(sk, q, &bad, &charged);
    }
    if (charged) udp_memory_release(sk, charged, true, false);
    while (skbuff* skb = __skb_dequeue(&bad)) kfree_skb_reason(skb, (drop_reason)11);  // UDP_CSUM
    return len;
}

// Drops the queued datagrams whose network header is of IP version
// `version`, each counted as a drop of the socket; how many. A socket that
// changes family cannot name their senders.
extern "C" int udp_drop_queued_of_version(struct sock* sk, unsigned version) {
    skbuff_queue* q = &udp_sk(sk)->reader_queue;
    skbuff_queue gone;
    skb_queue_head_init(&gone);
    int charged = 0, n = 0;
    // After the splice one walk of the reader queue covers everything queued so far.
    udp_memory_release(sk, 0, false, false);  // the receive queue goes behind
    {
        spinlock_irqsave_guard g(&q->lock);
        for (skbuff *skb = q->next, *next; skb != (skbuff*)q; skb = next) {
            // Remembered before the unlink, which takes skb out of the list being walked.
            next = skb->next;
            if ((skb_network_header(skb)[0] >> 4) != version) continue;
            udp_drop(sk);
            charged += (int)(udp_charged(skb) & 0x7fffffffu);
            __skb_unlink(skb, q);
            __skb_queue_tail(&gone, skb);
            n++;
        }
    }
    if (charged) udp_memory_release(sk, charged, true, false);
    while (skbuff* skb = __skb_dequeue(&gone)) kfree_skb(skb);
    return n;
}

// ---- receive ----

namespace {

// Verifies the deferred checksum: 0 when good.
bool udp_csum_bad(skbuff* skb) {
    // A partial checksum never left this host: its data is as written.
    if (skb->ip_summed == CHECKSUM_UNNECESSARY || skb->ip_summed == CHECKSUM_PARTIAL || skb->csum_valid)
        return false;
    return __skb_checksum_complete(skb) != 0;
}

// The same for a queued datagram, whose data starts behind its UDP header:
// the header's bytes are summed from the transport header.
bool udp_queued_csum_bad(skbuff* skb) {
    if (skb->ip_summed == CHECKSUM_UNNECESSARY || skb->ip_summed == CHECKSUM_PARTIAL || skb->csum_valid)
        return false;
    // On the IPv4 path skb->csum holds the pseudo-header sum that udp4_receive stored. With the
    // header and the payload added, an intact datagram folds to 0.
    u32 sum = csum_partial(skb_transport_header(skb), (int)sizeof(udphdr), skb->csum);
    if (csum_fold(skb_checksum(skb, 0, (int)skb->len, sum))) return true;
    // Remembers the result, so a datagram that was peeked at is not summed again when it is read.
    skb->csum_valid = 1;
    return false;
}

int udp_queue_one(struct sock* sk, skbuff* skb);

// Whether the socket takes an aggregate whole: a tunnel with a receive
// hook only its tunnel kinds, others the kinds they accept.
bool udp_takes_aggregate(struct sock* sk, const skbuff* skb) {
    u32 type = skb_shinfo(skb)->gso_type;
    // The global count is tested first, which spares the look at the socket as long as no socket
    // uses encapsulation.
    if (atomic_read(&udp_encap_sockets) && udp_sk(sk)->encap_rcv)
        return type & (SKB_GSO_UDP_TUNNEL | SKB_GSO_UDP_TUNNEL_CSUM);
    if (type & SKB_GSO_FRAGLIST) return udp_test_bit(UDP_FLAGS_ACCEPT_FRAGLIST, sk);
    if (type & SKB_GSO_UDP_L4) return udp_test_bit(UDP_FLAGS_ACCEPT_L4, sk);
    return false;
}

// A received aggregate of datagrams for a socket that reads them one by
// one is cut back into its datagrams.
int udp_queue_segments(struct sock* sk, skbuff* skb) {
    net* ns = sock_net(sk);
    if (skb_shinfo(skb)->gso_type & SKB_GSO_UDP) {
        // Whole-datagram fragmentation has no datagrams to cut out.
        UDP_INC_STATS(ns, UDP_MIB_INERRORS);
        udp_drop(sk);
        kfree_skb(skb);
        return -1;
    }
    // Read before the segmentation, so that a failure is counted as the number of datagrams lost
    // and not as one.
    unsigned nsegs = skb_shinfo(skb)->gso_segs ? skb_shinfo(skb)->gso_segs : 1;
    // Segmentation starts from the link header, while data stands at the UDP header by now. Each
    // resulting piece is pulled forward to its UDP header again, which is where udp_queue_one
    // expects it.
    skb_push(skb, (unsigned)(skb->data - skb_mac_header(skb)));
    skbuff* segs = __skb_gso_segment(skb, NETIF_F_SG | NETIF_F_HW_CSUM, false);
    if (IS_ERR_OR_NULL(segs)) {
        for (unsigned i = 0; i < nsegs; i++) {
            UDP_INC_STATS(ns, UDP_MIB_INERRORS);
            udp_drop(sk);
        }
        kfree_skb(skb);
        return -1;
    }
    consume_skb(skb);
    while (segs) {
        skbuff* next = segs->next;
        segs->next = nullptr;
        skb_pull(segs, (unsigned)(skb_transport_header(segs) - segs->data));
        // Marks the piece as verified; left as CHECKSUM_NONE it would be summed again on its way
        // to the reader.
        if (segs->ip_summed == CHECKSUM_NONE) segs->ip_summed = CHECKSUM_UNNECESSARY;
        // A piece that cannot be queued is counted and freed inside, so the loop goes on with the
        // rest.
        udp_queue_one(sk, segs);
        segs = next;
    }
    return 0;
}

int udp_queue_one(struct sock* sk, skbuff* skb) {
    net* ns = sock_net(sk);
    // A filter must not judge corrupt data, so its presence forces the check now. Without one the
    // checksum can wait until the datagram is read.
    if (sk->sk_filter && udp_csum_bad(skb)) goto csum_error;
    // The filter may shorten the datagram, but not below its 8-byte UDP header, which is pulled
    // next.
    if (sk->sk_filter && sk_filter_trim_cap(sk, skb, sizeof(udphdr))) {
        UDP_INC_STATS(ns, UDP_MIB_INERRORS);
        udp_drop(sk);
        kfree_skb_reason(skb, SKB_DROP_REASON_SOCKET_FILTER);
        return -1;
    }
    // From here data points at the payload, so queued datagrams need udp_queued_csum_bad and not
    // udp_csum_bad.
    skb_pull_rcsum(skb, sizeof(udphdr));
    ip_pktinfo_prepare(sk, skb, true);
    udp_note_receiver(sk, skb);
    {
        int rc = udp_enqueue(sk, skb);
        if (rc < 0) {
            // udp_enqueue has already raised the socket's drop counter; only the namespace's
            // statistics are left to do here.
            if (rc == -ENOMEM) {
                UDP_INC_STATS(ns, UDP_MIB_RCVBUFERRORS);
                UDP_INC_STATS(ns, UDP_MIB_INERRORS);
                kfree_skb_reason(skb, SKB_DROP_REASON_SOCKET_RCVBUFF);
            } else {
                UDP_INC_STATS(ns, UDP_MIB_MEMERRORS);
                UDP_INC_STATS(ns, UDP_MIB_INERRORS);
                kfree_skb_reason(skb, SKB_DROP_REASON_PROTO_MEM);
            }
            return -1;
        }
    }
    return 0;
csum_error:
    UDP_INC_STATS(ns, UDP_MIB_CSUMERRORS);
    UDP_INC_STATS(ns, UDP_MIB_INERRORS);
    udp_drop(sk);
    kfree_skb_reason(skb, (drop_reason)11);  // UDP_CSUM
    return -1;
}

}  // namespace

// Delivery to one socket: an aggregate the socket does not take whole is
// cut back into its datagrams.
extern "C" int udp_queue_packet(struct sock* sk, skbuff* skb) {
    if (!skb_shinfo(skb)->gso_size || udp_takes_aggregate(sk, skb)) return udp_queue_one(sk, skb);
    return udp_queue_segments(sk, skb);
}

// The next intact datagram for an in-kernel consumer, without waiting: one
// with a bad checksum is counted, dropped and the next one taken.
extern "C" int udp_read_buffer(struct sock* sk, void* actor) {
    auto recv_actor = (skb_read_actor_t)actor;
    for (;;) {
        int off = 0, err = 0;
        skbuff* skb = __skb_recv_udp(sk, MSG_DONTWAIT, &off, &err);
        // An empty queue ends the call with the error, as do a pending socket error and a failed
        // take. At most one datagram reaches the actor per call.
        if (!skb) return err;
        if (udp_queued_csum_bad(skb)) {
            UDP_INC_STATS(sock_net(sk), UDP_MIB_CSUMERRORS);
            UDP_INC_STATS(sock_net(sk), UDP_MIB_INERRORS);
            udp_drop(sk);
            udp_buffer_release(sk, skb);
            continue;
        }
        // The memory goes back to the socket now; the consumer's buffer
        // keeps the socket alive.
        udp_memory_release(sk, (int)(udp_charged(skb) & 0x7fffffffu), true, false);
        sock_hold(sk);
        skb->sk = sk;
        skb->release_hook = skb_sock_ref_drop;
        return recv_actor(sk, skb);
    }
}

extern "C" int udp4_receive(skbuff* skb) {
    net* ns = dev_net(skb->dev);
    if (!pskb_may_pull(skb, sizeof(udphdr))) goto short_packet;
    {
        udphdr* uh = (udphdr*)skb->data;
        unsigned ulen = uh->len;
        iphdr* iph = ip_hdr(skb);
        u32 saddr = iph->saddr, daddr = iph->daddr;
        // The length must cover at least the 8-byte header and not claim more than arrived. Bytes
        // beyond it are trimmed: a length of 28 in a 40-byte buffer leaves a 20-byte payload.
        if (ulen > skb->len || ulen < sizeof(udphdr)) goto short_packet;
        if (ulen < skb->len && pskb_trim_rcsum(skb, ulen)) goto short_packet;
        uh = (udphdr*)skb->data;
        // A zero checksum field means none; otherwise the pseudo-header sum.
        if (!uh->check) {
            skb->ip_summed = CHECKSUM_UNNECESSARY;
        } else if (skb->ip_summed != CHECKSUM_UNNECESSARY && skb->ip_summed != CHECKSUM_PARTIAL) {
            u32 pseudo = csum_tcpudp_nofold(saddr, daddr, ulen, IPPROTO_UDP, 0);
            // The device summed the bytes it saw. If that and the pseudo-header fold to 0 the
            // datagram is intact; if not, the sum is not trusted and the software check starts
            // over from the pseudo-header.
            if (skb->ip_summed == CHECKSUM_COMPLETE && !csum_fold(csum_add(skb->csum, pseudo))) {
                skb->csum_valid = 1;
            } else {
                skb->csum = pseudo;
                skb->ip_summed = CHECKSUM_NONE;
                skb->csum_complete_sw = 0;
                // Datagrams up to 76 bytes are cheap to sum at once. Longer ones are verified when
                // filtered or read, or before a port-unreachable reply.
                if (skb->len <= 76 && udp_csum_bad(skb)) goto csum_error;
            }
        }
        // What the device vouched for stays verified when the header is pulled.
        if (skb->ip_summed == CHECKSUM_UNNECESSARY || skb->ip_summed == CHECKSUM_PARTIAL) skb->csum_valid = 1;
        if (skb->sk && skb->release_hook == sock_edemux_release) {
            // Found before routing: take the socket over with its reference.
            struct sock* sk = skb->sk;
            skb->sk = nullptr;
            skb->release_hook = nullptr;
            dst_record* d = skb_dst(skb);
            // Keeps the cached route current, so that the next early attach can spare the route
            // lookup.
            if (d && READ_ONCE(inet_sk(sk)->rx_dst) != d) udp_set_rx_route(sk, d);
            udp_queue_packet(sk, skb);
            sock_put(sk);
            return 0;
        }
        rtable* rt = skb_rtable(skb);
        if (rt && (rt->rt_flags & (RTCF_BROADCAST | RTCF_MULTICAST))) {
            // Every matching socket whose memberships let the source in gets the datagram.
            struct sock* first = nullptr;
            udp_port_slot* slot = port_slot(ns, uh->dest);
            u16 sport = uh->source, dport = uh->dest;
            int dif = skb->dev->ifindex;
            rcu_read_lock();
            udp_endpoint* up;
            list_for_each_entry_rcu(up, &slot->head, port_link) {
                struct sock* sk = &up->inet.sk;
                if (!udp4_mc_match(sk, ns, dport, saddr, sport, daddr, dif)) continue;
                // The first match waits for the original buffer, which can be handed out only once
                // and therefore goes last. Three matching sockets cost two clones.
                if (!first) {
                    first = sk;
                    continue;
                }
                skbuff* c = skb_clone(skb, GFP_ATOMIC);
                if (!c) {
                    // A failed clone costs this one socket its copy; the others still get theirs.
                    udp_drop(sk);
                    UDP_INC_STATS(ns, UDP_MIB_RCVBUFERRORS);
                    UDP_INC_STATS(ns, UDP_MIB_INERRORS);
                    continue;
                }
                udp_queue_packet(sk, c);
            }
            if (first)
                udp_queue_packet(first, skb);
            else {
                UDP_INC_STATS(ns, UDP_MIB_IGNOREDMULTI);
                consume_skb(skb);
            }
            rcu_read_unlock();
            return 0;
        }
        // The read lock spans the lookup and the queueing, because the socket found carries no
        // reference.
        rcu_read_lock();
        int dif = rt && rt->rt_iif ? rt->rt_iif : skb->dev->ifindex;
        struct sock* sk = udp4_find_socket(ns, saddr, uh->source, daddr, uh->dest, dif, 0, skb);
        if (sk) {
            udp_queue_packet(sk, skb);
            rcu_read_unlock();
            return 0;
        }
        rcu_read_unlock();
        // A corrupt datagram may name the wrong port, so it is verified before an unreachable
        // message goes back to the sender.
        if (udp_csum_bad(skb)) goto csum_error;
        UDP_INC_STATS(ns, UDP_MIB_NOPORTS);
        __icmp_send(skb, 3, 3, 0, nullptr);
        kfree_skb_reason(skb, SKB_DROP_REASON_NO_SOCKET);
        return 0;
    }
short_packet:
    UDP_INC_STATS(ns, UDP_MIB_INERRORS);
    kfree_skb_reason(skb, (drop_reason)9);  // PKT_TOO_SMALL
    return 0;
csum_error:
    UDP_INC_STATS(ns, UDP_MIB_CSUMERRORS);
    UDP_INC_STATS(ns, UDP_MIB_INERRORS);
    kfree_skb_reason(skb, (drop_reason)11);  // UDP_CSUM
    return 0;
}

extern "C" int udp4_icmp_error(skbuff* skb, u32 info) {
    net* ns = dev_net(skb->dev);
    const iphdr* qiph = (const iphdr*)skb->data;
    const udphdr* quh = (const udphdr*)(skb->data + iph_ihl(qiph) * 4);
    const u8* icmp = skb_transport_header(skb);
    int type = icmp[0], code = icmp[1];
    // The quoted packet is one that this host sent, so source and destination trade places in the
    // lookup.
    struct sock* sk = udp4_find_socket(ns, qiph->daddr, quh->dest, qiph->saddr, quh->source, skb->dev->ifindex, 0,
                                       nullptr);
    if (!sk || udp_sk(sk)->encap_type) {
        ICMP_INC_STATS(ns, ICMP_MIB_INERRORS);
        return -ENOENT;
    }
    int err;
    bool harderr = false;
    switch (type) {
    case ICMP_SOURCE_QUENCH: return 0;
    case ICMP_REDIRECT:
        ip_sock_apply_redirect(skb, sk);
        return 0;
    case ICMP_PARAMETERPROB:
        err = EPROTO;
        harderr = true;
        break;
    case ICMP_DEST_UNREACH:
        if (code == ICMP_FRAG_NEEDED) {
            // The new path limit is recorded even when the socket hears nothing of it. With
            // IP_PMTUDISC_DONT the sender allows fragmentation, so there is no error to report.
            ip_sock_update_pmtu(skb, sk, info);
            if (inet_sk(sk)->pmtudisc == IP_PMTUDISC_DONT) return 0;
            err = EMSGSIZE;
            harderr = true;
            break;
        }
        if (code <= NR_ICMP_UNREACH) {
            err = icmp_unreach_table[code].err;
            harderr = icmp_unreach_table[code].fatal;
            break;
        }
        err = EHOSTUNREACH;
        break;
    default: err = EHOSTUNREACH; break;
    }
    // Without IP_RECVERR only a hard error on a connected socket is reported, since on an
    // unconnected one the program could not tell which destination it concerns. With it, soft
    // errors are reported too, and the queued entry names the destination.
    if (!inet_test_bit(INET_FLAGS_RECVERR, sk)) {
        if (!harderr || sk->sk_state != TCP_ESTABLISHED) return 0;
    } else {
        ip_icmp_error_queue(sk, skb, err, quh->dest, info, (u8*)(quh + 1));
    }
    sk->sk_err = err;
    sk_report_error(sk, err);
    return 0;
}

namespace {

namespace {

// A datagram this call took (or peeked at) leaves the queue with its
// memory; true when this call removed it.
bool udp_take_off_queue(struct sock* sk, skbuff* skb, int flags) {
    if (!(flags & MSG_PEEK)) {
        udp_buffer_release(sk, skb);
        return true;
    }
    skbuff_queue* q = &udp_sk(sk)->reader_queue;
    bool taken = false;
    {
        spinlock_irqsave_guard g(&q->lock);
        // A peeked datagram still sits on the queue, unless another reader took it meanwhile. Only
        // the one who unlinks it returns its memory and gets true, which keeps the error from
        // being counted twice. The last kfree_skb drops the peek's own reference.
        if (skb_peek(q) == skb) {
            __skb_unlink(skb, q);
            taken = true;
        }
    }
    if (taken) udp_buffer_release(sk, skb);
    kfree_skb(skb);
    return taken;
}

}  // namespace

int udp_receive_message(struct sock* sk, msghdr* msg, size_t len, int flags, int* addr_len) {
    if (flags & MSG_ERRQUEUE) return ip_error_queue_recv(sk, msg, (int)len, addr_len);
    for (;;) {
        // A negative peek offset means that the feature is off, so peeking starts at the front.
        int off = (flags & MSG_PEEK) ? READ_ONCE(sk->sk_peek_off) : 0;
        if (off < 0) off = 0;
        int err = 0;
        skbuff* skb = __skb_recv_udp(sk, (unsigned)flags, &off, &err);
        if (!skb) return err;
        int ulen = (int)skb->len - off;
        // A 1000-byte datagram read into 100 bytes copies 100 and sets MSG_TRUNC in the result.
        // The rest is lost with the datagram unless this was a peek. A caller that passes
        // MSG_TRUNC itself gets 1000 as the return value.
        int copied = (int)len;
        if (copied > ulen) copied = ulen;
        else if (copied < ulen) msg->msg_flags |= MSG_TRUNC;
        if (udp_queued_csum_bad(skb)) {
            // Never handed out: counted and taken off the queue, also when peeking.
            if (udp_take_off_queue(sk, skb, flags)) {
                UDP_INC_STATS(sock_net(sk), UDP_MIB_CSUMERRORS);
                UDP_INC_STATS(sock_net(sk), UDP_MIB_INERRORS);
                udp_drop(sk);
            }
            // The mark belonged to the discarded datagram; the next one may fit.
            msg->msg_flags &= ~MSG_TRUNC;
            continue;
        }
        err = skb_copy_datagram_iter(skb, off, &msg->msg_iter, copied);
        if (err) {
            // When the copy to the user fails, a read has already taken the datagram off the queue
            // and it counts as dropped. A peek leaves it in place.
            if (!(flags & MSG_PEEK)) {
                udp_drop(sk);
                UDP_INC_STATS(sock_net(sk), UDP_MIB_INERRORS);
                udp_buffer_release(sk, skb);
            } else {
                kfree_skb(skb);
            }
            return err;
        }
        if (!(flags & MSG_PEEK)) UDP_INC_STATS(sock_net(sk), UDP_MIB_INDATAGRAMS);
        if (msg->msg_name) {
            sockaddr_in* sin = (sockaddr_in*)msg->msg_name;
            const u8* nh = skb_network_header(skb);
            sin->sin_family = AF_INET;
            sin->sin_port = ((const udphdr*)skb_transport_header(skb))->source;
            // The source address stands at byte 12 of the IPv4 header.
            memcpy(&sin->sin_addr, nh + 12, 4);
            memset(sin->sin_zero, 0, sizeof(sin->sin_zero));
            *addr_len = (int)sizeof(*sin);
        }
        sock_recv_cmsgs(msg, sk, skb);
        // An aggregate delivered whole is one read for the program, which needs the segment size
        // to find the datagram borders in it.
        if (udp_test_bit(UDP_FLAGS_GRO_ENABLED, sk) && skb_shinfo(skb)->gso_size &&
            (skb_shinfo(skb)->gso_type & SKB_GSO_UDP_L4)) {
            int gso_size = skb_shinfo(skb)->gso_size;
            put_cmsg(msg, IPPROTO_UDP, 104, sizeof(gso_size), &gso_size);
        }
        if (inet_sk(sk)->inet_flags & INET_CMSG_MASK) ip_recv_cmsgs_put(msg, sk, skb, sizeof(udphdr), off);
        int result = (flags & MSG_TRUNC) ? ulen : copied;
        udp_endpoint* up = udp_sk(sk);
        if (up->peeking_with_offset && READ_ONCE(sk->sk_peek_off) >= 0) {
            int po = READ_ONCE(sk->sk_peek_off);
            // Peeks move the offset forward, and reads pull it back by what left the queue, not
            // below 0. At offset 300, a read of 200 bytes leaves 100.
            WRITE_ONCE(sk->sk_peek_off, (flags & MSG_PEEK) ? po + result : (po > result ? po - result : 0));
        }
        if (flags & MSG_PEEK)
            kfree_skb(skb);
        else
            udp_buffer_release(sk, skb);
        return result;
    }
}

// ---- send ----

extern "C" void udp4_hwcsum(skbuff* skb, u32 src, u32 dst) {
    udphdr* uh = (udphdr*)skb_transport_header(skb);
    int offset = (int)(skb_transport_header(skb) - skb->data);
    int len = (int)skb->len - offset;
    skbuff* frags = skb_shinfo(skb)->fraglist;
    // In one plain buffer the sum is left to a later stage: check holds the pseudo-header part and
    // csum_offset 6 is its place in the UDP header. Buffers in a fragment list are summed here
    // instead.
    if (!frags) {
        skb->ip_summed = CHECKSUM_PARTIAL;
        skb->csum_start = (u16)(skb_transport_header(skb) - skb->head);
        skb->csum_offset = 6;
        uh->check = (u16)~csum_tcpudp_magic(src, dst, (u32)len, IPPROTO_UDP, 0);
        return;
    }
    // The head's own bytes, then every fragment's recorded sum.
    u32 csum = 0;
    unsigned hlen = skb_headlen(skb) + 0;
    for (int i = 0; i < skb_shinfo(skb)->nr_frags; i++) hlen += skb_shinfo(skb)->frags[i].len;
    csum = skb_checksum(skb, offset, (int)hlen - offset, 0);
    unsigned pos = hlen - (unsigned)offset;
    for (skbuff* f = frags; f; f = f->next) {
        // The position matters because a block that starts at an odd offset has its sum's bytes
        // swapped.
        csum = csum_block_add(csum, f->csum, (int)pos);
        pos += f->len;
    }
    skb->ip_summed = CHECKSUM_NONE;
    uh->check = csum_tcpudp_magic(src, dst, (u32)len, IPPROTO_UDP, csum);
    // A checksum of 0 on the wire means none, so a computed 0 goes out as its equivalent 0xFFFF.
    if (!uh->check) uh->check = 0xFFFF;
}

namespace {

int udp_send_packet(skbuff* skb, ip_flow_key* fl, datagram_cork* cork) {
    struct sock* sk = skb->sk;
    inet_sock* inet = inet_sk(sk);
    int offset = (int)(skb_transport_header(skb) - skb->data);
    int len = (int)skb->len - offset;
    int datalen = len - (int)sizeof(udphdr);
    udphdr* uh = (udphdr*)skb_transport_header(skb);
    uh->source = inet->inet_sport;
    uh->dest = fl->dport;
    uh->len = (u16)len;
    uh->check = 0;
    if (cork->gso_size) {
        int hlen = (int)(skb_transport_header(skb) - skb_network_header(skb)) + (int)sizeof(udphdr);
        int s = cork->gso_size;
        // One segment with its headers must fit the path. With fragsize 1500 and 20 + 8 bytes of
        // headers, the largest segment size is 1472.
        if (hlen + min(datalen, s) > (int)cork->fragsize) {
            kfree_skb(skb);
            return -EMSGSIZE;
        }
        // At most 128 segments per send. A socket that sends without checksums is refused, because
        // the segmented path always fills one in.
        if (datalen > s * 128 || sk->sk_no_check_tx) {
            kfree_skb(skb);
            return -EINVAL;
        }
        if (datalen > s) {
            skb_shinfo(skb)->gso_size = (u16)s;
            skb_shinfo(skb)->gso_type = SKB_GSO_UDP_L4;
            // Rounded up for the shorter last segment: 3000 bytes at 1400 give 3. Data that fits
            // one segment skips this and goes out as an ordinary datagram.
            skb_shinfo(skb)->gso_segs = (u16)((datalen + s - 1) / s);
            udp4_hwcsum(skb, fl->saddr, fl->daddr);
            goto send;
        }
    }
    if (sk->sk_no_check_tx) {
        skb->ip_summed = CHECKSUM_NONE;
        goto send;
    }
    if (skb->ip_summed == CHECKSUM_PARTIAL) {
        udp4_hwcsum(skb, fl->saddr, fl->daddr);
        goto send;
    }
    {
        // The payload sums were gathered while copying; the fragment-list
        // members' sums follow at their (even) offsets.
        u32 csum = csum_partial(uh, (int)sizeof(udphdr), skb->csum);
        for (skbuff* f = skb_shinfo(skb)->fraglist; f; f = f->next) csum = csum_add(csum, f->csum);
        uh->check = csum_tcpudp_magic(fl->saddr, fl->daddr, (u32)len, IPPROTO_UDP, csum);
        if (!uh->check) uh->check = 0xFFFF;
    }
send: {
    int err = ip_datagram_send(sock_net(sk), skb);
    if (err) {
        // A full device queue is hidden from programs that did not ask for errors, and is counted
        // here. Otherwise the code is passed up, and udp_send_message counts it.
        if (err == -ENOBUFS && !inet_test_bit(INET_FLAGS_RECVERR, sk)) {
            UDP_INC_STATS(sock_net(sk), UDP_MIB_SNDBUFERRORS);
            err = 0;
        }
    } else {
        UDP_INC_STATS(sock_net(sk), UDP_MIB_OUTDATAGRAMS);
    }
    return err;
}
}

int udp_corked_push(struct sock* sk) {
    udp_endpoint* up = udp_sk(sk);
    inet_sock* inet = inet_sk(sk);
    ip_flow_key* fl = &inet->cork_fl;
    int err = 0;
    skbuff* skb = ip_datagram_build(sk, fl);
    // The build takes everything gathered off the write queue, and without a buffer there is
    // nothing to send. The state is reset either way, so the next send starts a new datagram. The
    // callers hold the socket lock.
    if (skb) err = udp_send_packet(skb, fl, &inet->cork);
    up->corked_len = 0;
    WRITE_ONCE(up->pending, 0);
    return err;
}

void udp_corked_flush(struct sock* sk) {
    udp_endpoint* up = udp_sk(sk);
    // Drops the unfinished datagram without sending any of it; without one this does nothing.
    if (up->pending) {
        up->corked_len = 0;
        WRITE_ONCE(up->pending, 0);
        ip_datagram_flush_pending(sk);
    }
}

int udp_cmsg_parse(msghdr* msg, u16* gso_size) {
    if (msg->msg_controllen < sizeof(cmsghdr)) return 0;
    bool need_ip = false;
    u8* p = (u8*)msg->msg_control;
    size_t left = msg->msg_controllen;
    while (left >= sizeof(cmsghdr)) {
        cmsghdr h;
        memcpy(&h, p, sizeof(h));
        // The claimed length is checked from both sides before it is used, as it is the caller's
        // number and drives the walk.
        if (h.cmsg_len < sizeof(cmsghdr) || h.cmsg_len > left) return -EINVAL;
        if (h.cmsg_level != IPPROTO_UDP) {
            // Messages of other levels are only noted. The return value 1 makes udp_send_message
            // run the IP parser over the same buffer, 0 means that nothing is left to do.
            need_ip = true;
        } else if (h.cmsg_type == 103 && h.cmsg_len == sizeof(cmsghdr) + 2) {
            memcpy(gso_size, p + sizeof(cmsghdr), 2);
        } else {
            return -EINVAL;
        }
        // Leaving when the aligned step reaches past the end keeps left from wrapping below 0.
        // With a 16-byte header, a final 18-byte message steps 24 although only 18 bytes may be
        // left.
        size_t step = CMSG_ALIGN(h.cmsg_len);
        if (step >= left) break;
        p += step;
        left -= step;
    }
    return need_ip ? 1 : 0;
}


int udp_send_message(struct sock* sk, msghdr* msg, size_t len) {
    inet_sock* inet = inet_sk(sk);
    udp_endpoint* up = udp_sk(sk);
    net* ns = sock_net(sk);
    int ulen = (int)len;
    bool corkreq = udp_test_bit(UDP_FLAGS_CORK, sk) || (msg->msg_flags & MSG_MORE);
    int err;
    bool connected = false;
    u32 daddr, saddr;
    u16 dport;
    ip_dgram_send ds{};
    ip_send_cookie& ipc = ds.ipc;
    rtable* rt = nullptr;
    ip_flow_key fl_local;
    ip_flow_key* fl;
    if (len > 0xFFFF) return -EMSGSIZE;
    if (msg->msg_flags & MSG_OOB) return -EOPNOTSUPP;
    // A first look without the lock keeps ordinary sends free of it; under the lock the state is
    // tested again. More data for an open datagram goes to the destination fixed by its first
    // send, so address and route handling are skipped.
    if (READ_ONCE(up->pending)) {
        lock_sock_nested(sk, 0);
        if (up->pending) {
            if (up->pending != AF_INET) {
                release_sock(sk);
                return -EINVAL;
            }
            goto do_append_data;
        }
        release_sock(sk);
    }
    // Only the first piece of a datagram accounts for the UDP header. Sends of 100 and then 50
    // corked bytes bring corked_len to 108 and 158.
    ulen += sizeof(udphdr);
    if (msg->msg_name) {
        sockaddr_in* usin = (sockaddr_in*)msg->msg_name;
        if (msg->msg_namelen < (int)sizeof(*usin)) return -EINVAL;
        if (usin->sin_family != AF_INET) {
            if (usin->sin_family != AF_UNSPEC) return -EAFNOSUPPORT;
        }
        daddr = usin->sin_addr;
        dport = usin->sin_port;
        if (dport == 0) return -EINVAL;
    } else {
        if (sk->sk_state != TCP_ESTABLISHED) return -EDESTADDRREQ;
        daddr = sk->sk_daddr;
        dport = sk->sk_dport;
        connected = true;
    }
    ip_dgram_send_init(sk, &ds, IPPROTO_UDP);
    // The socket's segment size is the default, and a control message may override it for this one
    // send.
    ipc.gso_size = READ_ONCE(up->gso_size);
    if (msg->msg_controllen) {
        err = udp_cmsg_parse(msg, &ipc.gso_size);
        if (err > 0) {
            err = ip_dgram_send_cmsgs(sk, msg, &ds, sk->sk_family == AF_INET6);
            connected = false;
        }
        if (err) return err;
    }
    err = ip_dgram_send_prepare(sk, msg, daddr, &ds);
    if (err) goto out_free;
    if (!ds.plain) connected = false;
    saddr = ds.saddr;
    // Only a send to the connected peer with nothing special asked for may use the route cached on
    // the socket; an explicit address or IP control messages clear connected.
    if (connected) rt = (rtable*)sk_dst_get_checked(sk, 0);
    if (!rt) {
        fl = &fl_local;
        ip_dgram_send_flow(sk, &ds, fl, IPPROTO_UDP);
        if (inet_test_bit(INET_FLAGS_TRANSPARENT, sk) || inet_test_bit(INET_FLAGS_HDRINCL, sk))
            fl->flags |= FLOWI_FLAG_ANYSRC;
        fl->dport = dport;
        fl->sport = inet->inet_sport;
        rt = ip_route_output_flow(ns, fl, sk);
        if (IS_ERR(rt)) {
            err = (int)PTR_ERR(rt);
            rt = nullptr;
            if (err == -ENETUNREACH) IP_INC_STATS(ns, IPSTATS_MIB_OUTNOROUTES);
            goto out;
        }
        // Set in advance for the broadcast test below: sending to a broadcast address needs
        // SO_BROADCAST.
        err = -EACCES;
        if ((rt->rt_flags & RTCF_BROADCAST) && !sock_flag(sk, SOCK_BROADCAST)) goto out;
        if (connected) {
            // The cache gets a reference of its own, since the one held by rt is dropped at out.
            dst_hold_ref(&rt->dst);
            sock_cached_route_swap(sk, &rt->dst);
        }
    } else {
        // The flow the route was cached for at connect.
        fl = &inet->cork_fl;
    }
    if ((msg->msg_flags & MSG_CONFIRM) && (msg->msg_flags & MSG_PROBE)) {
        if (!len) {
            err = 0;
            goto out;
        }
    }
    saddr = fl->saddr;
    if (!ipc.addr) daddr = ipc.addr = fl->daddr;
    if (!corkreq) {
        // The cork state lives on the stack, so plain sends by several threads need no socket lock
        // and do not mix their data.
        datagram_cork cork{};
        skbuff* skb = ip_datagram_make(sk, fl, ip_copy_from_user_frag, msg, ulen, sizeof(udphdr), &ipc, &rt, &cork,
                                       msg->msg_flags);
        err = (int)PTR_ERR(skb);
        if (!IS_ERR_OR_NULL(skb)) err = udp_send_packet(skb, fl, &cork);
        else if (!skb) err = 0;
        goto out;
    }
    lock_sock_nested(sk, 0);
    // Another thread may have opened a corked datagram since the first look. This send has routed
    // for its own destination and cannot join it.
    if (up->pending) {
        release_sock(sk);
        err = -EINVAL;
        goto out;
    }
    fl = &inet->cork_fl;
    fl->daddr = daddr;
    fl->dport = dport;
    fl->saddr = saddr;
    fl->sport = inet->inet_sport;
    WRITE_ONCE(up->pending, AF_INET);
do_append_data:
    fl = &inet->cork_fl;
    up->corked_len = (u16)(up->corked_len + ulen);
    err = ip_datagram_append(sk, fl, ip_copy_from_user_frag, msg, ulen, (int)sizeof(udphdr), &ipc, &rt,
                             corkreq ? msg->msg_flags | MSG_MORE : msg->msg_flags);
    // A failed append throws away the whole datagram, not just the last piece. When corked with an
    // empty write queue nothing was started, so the socket must not stay pending.
    if (err)
        udp_corked_flush(sk);
    else if (!corkreq)
        err = udp_corked_push(sk);
    else if (skb_queue_empty(&sk->sk_write_queue))
        WRITE_ONCE(up->pending, 0);
    release_sock(sk);
out:
    ip_rt_put(rt);
out_free:
    ip_dgram_send_release(&ds);
    if (!err) return (int)len;
    if (err == -ENOBUFS || (sk->sk_socket && (sk->sk_socket->flags & (1ul << SOCK_NOSPACE))))
        UDP_INC_STATS(ns, UDP_MIB_SNDBUFERRORS);
    return err;
}

void udp_splice_end(socket* sock) {
    struct sock* sk = sock->sk;
    udp_endpoint* up = udp_sk(sk);
    // A spliced file may end with MSG_MORE still in effect on its last piece. With no cork option
    // set nothing else would send it, so it is pushed here, after a second look under the lock.
    if (!READ_ONCE(up->pending) || udp_test_bit(UDP_FLAGS_CORK, sk)) return;
    lock_sock_nested(sk, 0);
    if (up->pending && !udp_test_bit(UDP_FLAGS_CORK, sk)) udp_corked_push(sk);
    release_sock(sk);
}

}  // namespace

// ---- socket set-up, options, ioctl ----

int udp_endpoint_ioctl(struct sock* sk, int cmd, int* karg) {
    switch ((unsigned)cmd) {
    case 0x4004667Fu: {
        // The -1 for no datagram becomes 0, so the caller cannot tell an empty queue from a
        // datagram without payload.
        int n = udp_first_datagram_length(sk);
        *karg = n < 0 ? 0 : n;
        return 0;
    }
    case 0x40047473u:
        *karg = sk_wmem_alloc_get(sk);
        return 0;
    default:
        return -ENOIOCTLCMD;
    }
}

void udp_endpoint_destruct(struct sock* sk) {
    udp_endpoint* up = udp_sk(sk);
    skbuff* skb;
    {
        // Gathering both queues lets a single walk add up all charges. Each one is read before its
        // buffer is freed, and the final release is not partial, so the deferred amount is settled
        // too.
        spinlock_irqsave_guard g(&sk->sk_receive_queue.lock);
        while ((skb = __skb_dequeue(&sk->sk_receive_queue))) __skb_queue_tail(&up->reader_queue, skb);
    }
    int total = 0;
    while ((skb = skb_dequeue(&up->reader_queue))) {
        total += (int)(udp_charged(skb) & 0x7fffffffu);
        kfree_skb(skb);
    }
    udp_memory_release(sk, total, false, false);
    kfree(up->producer);
    up->producer = nullptr;
    inet_sock_teardown(sk);
}

int udp_endpoint_init(struct sock* sk) {
    udp_endpoint* up = udp_sk(sk);
    skb_queue_head_init(&up->reader_queue);
    up->forward_deficit = 0;
    // A quarter of the receive buffer. udp_option_core recomputes it when the buffer size may have
    // changed, as otherwise the deferral would follow the old size.
    up->forward_threshold = sk->sk_rcvbuf >> 2;
    INIT_LIST_HEAD(&up->port_link);
    INIT_LIST_HEAD(&up->addr_link);
    if (sk->sk_socket) __atomic_or_fetch(&sk->sk_socket->flags, 1ul << SOCK_CUSTOM_SOCKOPT, __ATOMIC_RELAXED);
    up->producer = (udp_producer_queue*)kzalloc(sizeof(udp_producer_queue), GFP_KERNEL);
    if (!up->producer) return -ENOMEM;
    // Set only once the allocation has succeeded, so a failed set-up does not leave this
    // destructor behind.
    sk->sk_destruct = udp_endpoint_destruct;
    if (sk->sk_socket) __atomic_or_fetch(&sk->sk_socket->flags, 1ul << 3, __ATOMIC_RELAXED);
    return 0;
}

void udp_endpoint_destroy(struct sock* sk) {
    lock_sock_nested(sk, 0);
    // Once the flag is set udp_enqueue wakes nobody. The unfinished datagram goes under the same
    // lock, because a sender could otherwise still be adding to it.
    sock_set_flag(sk, SOCK_DEAD);
    udp_corked_flush(sk);
    release_sock(sk);
    if (udp_test_bit(UDP_FLAGS_ENCAP_ENABLED, sk)) atomic_dec(&udp_encap_sockets);
}

void udp_close(struct sock* sk, long) {
    lock_sock_nested(sk, 0);
    sk->sk_shutdown = 3;
    release_sock(sk);
    sk_generic_release(sk);
}

int udp_pre_connect(struct sock*, sockaddr*, int len) { return len < (int)sizeof(sockaddr_in) ? -EINVAL : 0; }

int udp_endpoint_disconnect(struct sock* sk, int flags) {
    lock_sock_nested(sk, 0);
    dgram_disconnect(sk, flags);
    release_sock(sk);
    return 0;
}

// The first time a socket asks for encapsulation (a type or receive
// aggregation) the global switch counts it; its destruction takes it back.
extern "C" void udp_encap_switch_on(struct sock* sk) {
    // The old value shows which caller set the bit, so concurrent calls raise the count once.
    // udp_endpoint_destroy tests the same bit before it lowers the count.
    unsigned long old = __atomic_fetch_or(&udp_sk(sk)->udp_flag_word, 1ul << UDP_FLAGS_ENCAP_ENABLED, __ATOMIC_RELAXED);
    if (old & (1ul << UDP_FLAGS_ENCAP_ENABLED)) return;
    atomic_inc(&udp_encap_sockets);
    if (sk->sk_family == AF_INET6) udp6_encap_enable();
}

// Socket destruction from diagnostics: the error is reported and the socket
// disconnected, unless it is already dead.
int udp_endpoint_abort(struct sock* sk, int err) {
    lock_sock_nested(sk, 0);
    if (!sock_flag(sk, SOCK_DEAD)) {
        WRITE_ONCE(sk->sk_err, err);
        sk->sk_error_report(sk);
        dgram_disconnect(sk, 0);
    }
    release_sock(sk);
    return 0;
}

int udp_option_core(struct sock* sk, int level, int name, user_ptr<const void> optval, unsigned optlen) {
    if (level == SOL_SOCKET) {
        int err = socket_level_setsockopt(sk->sk_socket, level, name, optval, optlen, false);
        // After either option the threshold is brought back to a quarter of sk_rcvbuf.
        if (!err && (name == 8 || name == 33)) {
            lock_sock_nested(sk, 0);
            udp_sk(sk)->forward_threshold = sk->sk_rcvbuf >> 2;
            release_sock(sk);
        }
        return err;
    }
    if (optlen < sizeof(int)) return -EINVAL;
    int val;
    if (copy_from_user(&val, optval, sizeof(val))) return -EFAULT;
    udp_endpoint* up = udp_sk(sk);
    switch (name) {
    case 1:
        if (val)
            udp_assign_bit(UDP_FLAGS_CORK, sk, true);
        else {
            udp_assign_bit(UDP_FLAGS_CORK, sk, false);
            // Taking the cork off sends what has gathered. The flag is cleared first, so sends
            // that start later no longer see it.
            lock_sock_nested(sk, 0);
            if (up->pending) udp_corked_push(sk);
            release_sock(sk);
        }
        return 0;
    case 100:
        if (val != 0 && val != 3) return -ENOPROTOOPT;
        lock_sock_nested(sk, 0);
        up->encap_type = (u8)val;
        udp_encap_switch_on(sk);
        release_sock(sk);
        return 0;
    case 101: udp_assign_bit(UDP_FLAGS_NO_CHECK6_TX, sk, val); return 0;
    case 102: udp_assign_bit(UDP_FLAGS_NO_CHECK6_RX, sk, val); return 0;
    case 103:
        // 0 turns segmentation off, as udp_send_packet tests for a non-zero size. The upper bound
        // is what the 16-bit field can hold.
        if (val < 0 || val > 65535) return -EINVAL;
        WRITE_ONCE(up->gso_size, (u16)val);
        return 0;
    case 104:
        lock_sock_nested(sk, 0);
        if (val) udp_encap_switch_on(sk);
        // The two bits work together: one lets udp_takes_aggregate pass aggregates whole, the
        // other makes the read report their segment size. Without the second the program could not
        // find the datagram borders.
        udp_assign_bit(UDP_FLAGS_GRO_ENABLED, sk, val);
        udp_assign_bit(UDP_FLAGS_ACCEPT_L4, sk, val);
        release_sock(sk);
        return 0;
    default: return -ENOPROTOOPT;
    }
}

int udp_option_set(struct sock* sk, int level, int name, user_ptr<const void> optval, unsigned optlen) {
    if (level == SOL_SOCKET || level == IPPROTO_UDP) return udp_option_core(sk, level, name, optval, optlen);
    return ip_sockopt_set(sk, level, name, optval, optlen);
}

int udp_option_get(struct sock* sk, int level, int name, user_ptr<char> optval, user_ptr<int> optlen) {
    if (level != IPPROTO_UDP) return ip_sockopt_get(sk, level, name, optval, optlen);
    int len;
    if (copy_from_user(&len, optlen, sizeof(len))) return -EFAULT;
    if (len < 0) return -EINVAL;
    // Values are ints, so more than 4 bytes are never returned. A smaller length gets that many
    // bytes, and the length actually used is written back.
    if (len > 4) len = 4;
    udp_endpoint* up = udp_sk(sk);
    int val;
    switch (name) {
    case 1: val = udp_test_bit(UDP_FLAGS_CORK, sk); break;
    case 100: val = up->encap_type; break;
    case 101: val = udp_test_bit(UDP_FLAGS_NO_CHECK6_TX, sk); break;
    case 102: val = udp_test_bit(UDP_FLAGS_NO_CHECK6_RX, sk); break;
    case 103: val = READ_ONCE(up->gso_size); break;
    case 104: val = udp_test_bit(UDP_FLAGS_GRO_ENABLED, sk); break;
    default: return -ENOPROTOOPT;
    }
    if (copy_to_user(optlen, &len, sizeof(len)) || copy_to_user(optval, &val, (unsigned long)len)) return -EFAULT;
    return 0;
}

// UDP sockets enter the table through get_port, so a call of the hash slot is a bug in the caller
// and stops the kernel.
void udp_hash_never(struct sock*) { BUG(); }
int udp_hash_slot(struct sock* sk) {
    udp_hash_never(sk);
    return 0;
}

}  // namespace

extern "C" u32 udp_endpoint_poll(file* f, socket* sock, poll_table* wait) {
    u32 mask = datagram_poll(f, sock, wait);
    struct sock* sk = sock->sk;
    // Datagrams already moved to the reader queue have left the receive queue but are still
    // unread, so the socket counts as readable for them too.
    if (!skb_queue_empty_lockless(&udp_sk(sk)->reader_queue)) mask |= POLLIN | POLLRDNORM;
    return mask;
}

// unhash and put_port share udp_remove_from_table, which does nothing for a socket already off the
// table, so both may run for one socket. rehash follows a change of the bound address.
proto_record udp_prot = {
    .close = udp_close,
    .pre_connect = udp_pre_connect,
    .connect = dgram4_connect,
    .disconnect = udp_endpoint_disconnect,
    .ioctl = udp_endpoint_ioctl,
    .init = udp_endpoint_init,
    .destroy = udp_endpoint_destroy,
    .setsockopt = udp_option_set,
    .getsockopt = udp_option_get,
    .sendmsg = udp_send_message,
    .recvmsg = udp_receive_message,
    .splice_eof = udp_splice_end,
    .release_cb = dgram4_release_callback,
    .hash = udp_hash_slot,
    .unhash = udp_remove_from_table,
    .rehash = udp4_update_addr_slot,
    .get_port = udp4_bind_port,
    .put_port = udp_remove_from_table,
    .memory_allocated = &udp_memory_allocated,
    .per_cpu_fw_alloc = &udp_memory_per_cpu_fw_alloc,
    .sockets_allocated = &udp_sockets_allocated,
    .sysctl_mem = sysctl_udp_mem,
    .sysctl_wmem = udp_wmem_limits,
    .sysctl_rmem = udp_rmem_limits,
    .sysctl_wmem_offset = offsetof(net, inet.sysctl_udp_wmem_min),
    .sysctl_rmem_offset = offsetof(net, inet.sysctl_udp_rmem_min),
    .obj_size = sizeof(udp_endpoint),
    .name = "UDP",
    .diag_destroy = udp_endpoint_abort,
};

// ---- tables ----

namespace {

bool udp_table_alloc(udp_sock_table* t, u32 slots) {
    // Both halves come from one allocation with the port slots first, so freeing port_slots frees
    // the address slots as well. slots must be a power of two, as mask and log rely on it: 128
    // gives mask 127 and log 7.
    udp_port_slot* s = (udp_port_slot*)kvmalloc(2 * slots * sizeof(udp_port_slot), GFP_KERNEL);
    if (!s) return false;
    t->port_slots = s;
    t->addr_slots = s + slots;
    t->mask = slots - 1;
    t->log = (u32)__builtin_ctz(slots);
    for (u32 i = 0; i < 2 * slots; ++i) {
        INIT_LIST_HEAD(&s[i].head);
        s[i].count = 0;
        spin_lock_init(&s[i].lock);
    }
    return true;
}

int udp_net_table_setup(net* ns) {
    ns->inet.sysctl_udp_rmem_min = 4096;
    ns->inet.sysctl_udp_wmem_min = 4096;
    ns->inet.udp_table = &udp_table;
    if (ns == &init_net) return 0;
    // The size is read from the namespace of the task creating the new one, so a parent decides
    // for its children. 0 means that they share the global table.
    int want = current->nsproxy ? READ_ONCE(current->nsproxy->net_ns->inet.udp_child_hash_entries) : 0;
    if (!want) return 0;
    // Rounds up to a power of two, with 128 as the least: 129 and 200 both give 256.
    u32 slots = want <= 128 ? 128 : 1u << (32 - __builtin_clz((u32)want - 1));
    udp_sock_table* t = (udp_sock_table*)kmalloc(sizeof(*t), GFP_KERNEL);
    if (!t || !udp_table_alloc(t, slots)) {
        // A namespace without a table of its own still works on the global one set above, so a
        // failure is only logged.
        kfree(t);
        pr_warn("UDP: Failed to allocate UDP hash table (entries: %u) for a netns, fallback to the global one\n",
                slots);
        return 0;
    }
    ns->inet.udp_table = t;
    return 0;
}

void udp_net_table_free(net* ns) {
    udp_sock_table* t = ns->inet.udp_table;
    // The global table outlives the namespaces and must not be freed with one that merely borrowed
    // it.
    if (t && t != &udp_table) {
        kvfree(t->port_slots);
        kfree(t);
    }
    ns->inet.udp_table = nullptr;
}

pernet_operations udp_table_ops = {.init = udp_net_table_setup, .exit = udp_net_table_free};

u32 uhash_entries;

int set_uhash_entries(char* str) {
    if (!str) return 0;
    unsigned long v;
    if (kstrtoul(str, 0, &v)) return 0;
    // 0 is kept and leaves the choice to udp_init; 1 to 127 are raised to 128. udp_init rounds
    // other values up to a power of two.
    uhash_entries = v && v < 128 ? 128 : (u32)v;
    return 1;
}
__setup("uhash_entries=", set_uhash_entries);

}  // namespace

extern "C" void udp_init() {
    // Sized from memory: one slot per 2 MiB of memory, 128 to 65536.
    u32 want = uhash_entries;
    // 1 GiB of memory gives 512 slots. A size from the command line takes the place of this value
    // but goes through the same limits.
    if (!want) want = (u32)((totalram_pages() << PAGE_SHIFT) >> 21);
    u32 slots = 128;
    while (slots < want && slots < 65536) slots <<= 1;
    if (!udp_table_alloc(&udp_table, slots)) panic("UDP: failed to allocate the socket table\n");
    // An eighth of memory, in pages, is the middle limit; the others are three quarters and one
    // and a half times that. With 262144 pages they are 24576, 32768 and 49152.
    unsigned long limit = totalram_pages() / 8;
    if (limit < 128) limit = 128;
    sysctl_udp_mem[0] = (long)(limit / 4 * 3);
    sysctl_udp_mem[1] = (long)limit;
    sysctl_udp_mem[2] = (long)(limit / 4 * 6);
    if (register_pernet_subsys(&udp_table_ops)) panic("UDP: failed to init sysctl parameters.\n");
}

// ---- /proc/net/udp ----

namespace {

void udp_seq_line(seq_file* m, const char* line) {
    char buf[129];
    // Lines are padded to 127 characters and a newline, which gives records of 128 bytes.
    int n = snprintf(buf, sizeof(buf), "%-127s\n", line);
    seq_write(m, buf, (size_t)n);
}

int udp_seq_show(seq_file* m, void*) {
    // The private area starts with the namespace pointer, so ns has to remain the first field of
    // udp_seq_state.
    net* ns = *(net**)m->sf_private;
    udp_sock_table* t = udp_table_of(ns);
    udp_seq_line(m, "   sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
                    "inode ref pointer drops");
    user_namespace* uns = m->sf_file->cred->user_ns;
    for (u32 i = 0; i <= t->mask; ++i) {
        udp_port_slot* slot = &t->port_slots[i];
        if (list_empty(&slot->head)) continue;
        spin_lock_bh(&slot->lock);
        udp_endpoint* up;
        list_for_each_entry(up, &slot->head, port_link) {
            struct sock* sk = &up->inet.sk;
            // The table may be shared with other namespaces, and IPv6 sockets sit on the same
            // lists, so both are filtered out here.
            if (sock_net(sk) != ns || sk->sk_family != AF_INET) continue;
            char line[160];
            // The receive figure leaves out forward_deficit: that memory belongs to datagrams
            // already read and is merely not given back yet.
            snprintf(line, sizeof(line), "%5d: %08X:%04X %08X:%04X %02X %08X:%08X %02X:%08lX %08X %5u %8d %llu %d %pK %u",
                     (int)i, sk->sk_rcv_saddr, sk->sk_num, sk->sk_daddr, sk->sk_dport, sk->sk_state,
                     sk_wmem_alloc_get(sk), sk_rmem_alloc_get(sk) - up->forward_deficit, 0, 0ul, 0,
                     from_kuid_munged(uns, sk->sk_uid), 0, (unsigned long long)sk->sk_ino,
                     (int)refcount_read(&sk->sk_refcnt), sk,
                     (u32)(atomic_read(&up->drop_counters[0]) + atomic_read(&up->drop_counters[1])));
            udp_seq_line(m, line);
        }
        spin_unlock_bh(&slot->lock);
    }
    return 0;
}

// There is a single record, for position 0, and udp_seq_show prints the whole table for it.
void* udp_seq_start(seq_file* m, s64* pos) { return *pos ? nullptr : m->sf_private; }
void* udp_seq_next(seq_file*, void*, s64* pos) {
    ++*pos;
    return nullptr;
}
void udp_seq_stop(seq_file*, void*) {}
const seq_ops udp_seq_ops = {udp_seq_start, udp_seq_stop, udp_seq_next, udp_seq_show};

struct udp_seq_state {
    net* ns;
};

int udp4_proc_init_net(net* ns) {
    if (!proc_create_net_data("udp", 0444, ns->proc_net, &udp_seq_ops, sizeof(udp_seq_state), nullptr))
        return -ENOMEM;
    return 0;
}
void udp4_proc_exit_net(net* ns) { remove_proc_entry("udp", ns->proc_net); }
pernet_operations udp4_net_ops = {.init = udp4_proc_init_net, .exit = udp4_proc_exit_net};

}  // namespace

extern "C" void udp_proc_init() {
    if (register_pernet_subsys(&udp4_net_ops)) pr_err("UDP: cannot create /proc/net/udp\n");
}
