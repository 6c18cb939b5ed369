// The connection-socket tables: established (connected, time-wait and
// request sockets), listening (by address and port) and the two bind
// tables that own local ports; lookups for received segments, insertion
// and removal, the choice of a local port on connect, and moves between
// address buckets when a socket's source address changes.
//
// Writers lock a slot by disabling bottom halves: this build has one
// processor, so slots carry no lock words of their own.
#include <orvex/bpf_sk_lookup.h>
#include <orvex/bug.h>
#include <orvex/errno.h>
#include <orvex/string.h>
#include <orvex/inet6_hashtables.h>
#include <orvex/interrupt.h>
#include <orvex/jhash.h>
#include <orvex/kernel.h>
#include <orvex/mmzone.h>
#include <orvex/moduleparam.h>
#include <orvex/kstrtox.h>
#include <orvex/printk.h>
#include <orvex/random.h>
#include <orvex/secure_seq.h>
#include <orvex/slab.h>
#include <orvex/sock_reuseport.h>
#include <orvex/tcp.h>
#include <orvex/vmalloc.h>

conn_hash_tables tcp_hashinfo;

namespace {

kmem_cache* bind_bucket_cache;
kmem_cache* bind2_bucket_cache;
u32 ehash_secret;
u32 table_perturb[256];
bool perturb_filled;
unsigned long thash_entries;

u32 net_mix(const net* ns) { return ns ? ns->hash_seed : 0; }

u32 jhash_1word(u32 a, u32 initval) { return jenkins_hash_words(&a, 1, initval); }

bool sk_hashed(const struct sock* sk) { return sk->sk_node.next && !list_empty(&sk->sk_node); }

u32 portaddr_hash(const net* ns, u32 addr, u16 port) { return jhash_1word(addr, net_mix(ns)) ^ port; }

list_head* lhash2_slot(const conn_hash_tables* h, const net* ns, u32 addr, u16 port) {
    return &h->lhash2[portaddr_hash(ns, addr, port) & h->lhash2_mask];
}

// A listener's slot by the address it receives on, in its family.
list_head* listener_slot(const conn_hash_tables* h, const struct sock* sk) {
    if (sk->sk_family == AF_INET6)
        return &h->lhash2[ipv6_portaddr_hash(sock_net(sk), sk_v6_rcv_saddr(sk), sk->sk_num) & h->lhash2_mask];
    return lhash2_slot(h, sock_net(sk), sk->sk_rcv_saddr, sk->sk_num);
}

bool listener_on_any(const struct sock* sk) {
    return sk->sk_family == AF_INET6 ? ipv6_addr_any(sk_v6_rcv_saddr(sk)) : sk->sk_rcv_saddr == INADDR_ANY;
}

// The established hash of a socket's own four-tuple.
u32 sk_ehash(const struct sock* sk) {
    if (sk_ipv6_keyed(sk))
        return ipv6_ehashfn(sock_net(sk), sk_v6_rcv_saddr(sk), sk->sk_num, sk_v6_daddr(sk), sk->sk_dport);
    return inet_ehashfn(sock_net(sk), sk->sk_rcv_saddr, sk->sk_num, sk->sk_daddr, sk->sk_dport);
}

list_head* ehash_slot(const conn_hash_tables* h, u32 hash) { return &h->ehash[hash & h->ehash_mask]; }

conn_hash_tables* hinfo_of(const struct sock* sk) {
    netns_tcp* t = net_tcp(sock_net(sk));
    return t && t->hashinfo ? t->hashinfo : &tcp_hashinfo;
}

bool ehash_match(const struct sock* sk, const net* ns, u32 saddr, u16 sport, u32 daddr, u16 hnum, int dif,
                 int sdif) {
    return sk->sk_net == ns && sk->sk_daddr == saddr && sk->sk_rcv_saddr == daddr && sk->sk_dport == sport &&
           sk->sk_num == hnum && (!sk->sk_bound_dev_if || sk->sk_bound_dev_if == dif || sk->sk_bound_dev_if == sdif);
}

bool ref_not_zero(struct sock* sk) {
    u32 old = refcount_read(&sk->sk_refcnt);
    while (old) {
        if (__atomic_compare_exchange_n((u32*)&sk->sk_refcnt, &old, old + 1, false, __ATOMIC_ACQUIRE,
                                        __ATOMIC_RELAXED))
            return true;
    }
    return false;
}

int listener_score(struct sock* sk, const net* ns, u16 hnum, u32 daddr, int dif, int sdif) {
    if (sk->sk_net != ns || sk->sk_num != hnum || sk->sk_ipv6only || sk->sk_rcv_saddr != daddr) return -1;
    if (sk->sk_bound_dev_if && sk->sk_bound_dev_if != dif && sk->sk_bound_dev_if != sdif) return -1;
    int score = sk->sk_bound_dev_if ? 2 : 1;
    if (sk->sk_family == 2) score++;
    if (sk->sk_incoming_cpu == 0) score++;
    return score;
}

struct sock* lhash2_lookup(list_head* slot, net* ns, skbuff* skb, int doff, u32 saddr, u16 sport, u32 daddr,
                           u16 hnum, int dif, int sdif) {
    struct sock* result = nullptr;
    int hiscore = 0;
    struct sock* sk;
    list_for_each_entry(sk, slot, sk_node) {
        int score = listener_score(sk, ns, hnum, daddr, dif, sdif);
        if (score > hiscore) {
            if (sk->sk_reuseport) {
                u32 phash = inet_ehashfn(ns, daddr, hnum, saddr, sport);
                struct sock* picked = reuseport_pick_socket(sk, phash, skb, doff);
                if (picked) return picked;
            }
            result = sk;
            hiscore = score;
        }
    }
    return result;
}

bool v4_addr_match(const struct sock* a, const struct sock* b) {
    if (sk_ipv6_keyed(a) || sk_ipv6_keyed(b))
        return sk_ipv6_keyed(a) && sk_ipv6_keyed(b) && a->sk_net == b->sk_net &&
               ipv6_addr_equal(sk_v6_daddr(a), sk_v6_daddr(b)) &&
               ipv6_addr_equal(sk_v6_rcv_saddr(a), sk_v6_rcv_saddr(b)) && a->sk_dport == b->sk_dport &&
               a->sk_num == b->sk_num && a->sk_bound_dev_if == b->sk_bound_dev_if;
    return a->sk_net == b->sk_net && a->sk_daddr == b->sk_daddr && a->sk_rcv_saddr == b->sk_rcv_saddr &&
           a->sk_dport == b->sk_dport && a->sk_num == b->sk_num && a->sk_bound_dev_if == b->sk_bound_dev_if;
}

// Every remaining owner got its port from connect.
bool owners_connect_bound(const addr_bind_bucket* tb2) {
    struct sock* sk;
    list_for_each_entry(sk, &tb2->owners, sk_bind_node) {
        bool cb = sk->sk_state == TCP_TIME_WAIT ? (tw_rec(sk)->tw_flags & TW_CONNECT_BIND)
                                                 : (sk->sk_userlocks & SOCK_CONNECT_BIND);
        if (!cb) return false;
    }
    return true;
}

} // namespace

extern "C" list_head* conn_ehash_slot(const conn_hash_tables* h, u32 hash) { return ehash_slot(h, hash); }
extern "C" list_head* conn_lhash2_slot(const conn_hash_tables* h, u32 hash) { return &h->lhash2[hash & h->lhash2_mask]; }
extern "C" conn_hash_tables* conn_hashinfo_of(const struct sock* sk) { return hinfo_of(sk); }
extern "C" u32 conn_net_mix(const net* ns) { return net_mix(ns); }
extern "C" bool sock_ref_not_zero(struct sock* sk) { return ref_not_zero(sk); }

extern "C" u32 inet_ehashfn(const net* ns, u32 laddr, u16 lport, u32 faddr, u16 fport) {
    u32 secret = get_random_secret_once(&ehash_secret);
    u32 k[3] = {laddr, faddr, fport};
    return jenkins_hash_words(k, 3, secret + net_mix(ns)) + lport;
}

extern "C" list_head* bind_slot(const conn_hash_tables* h, const net* ns, u16 port) {
    return &h->bhash[(port + net_mix(ns)) & (h->bhash_size - 1)];
}

extern "C" list_head* bind2_slot(const conn_hash_tables* h, const net* ns, u32 addr, u16 port) {
    return &h->bhash2[portaddr_hash(ns, addr, port) & (h->bhash_size - 1)];
}

namespace {
unsigned pow2_slots(unsigned long mem_bytes, unsigned long per, unsigned long max) {
    unsigned long n = thash_entries ? thash_entries : mem_bytes / per;
    if (n > max) n = max;
    unsigned slots = 16;
    while (slots < n) slots <<= 1;
    return slots;
}
void init_heads(list_head* a, unsigned n) {
    for (unsigned i = 0; i < n; i++) INIT_LIST_HEAD(&a[i]);
}
} // namespace

extern "C" void conn_hash_tables_boot(conn_hash_tables* h, unsigned long mem_bytes) {
    unsigned lslots = pow2_slots(mem_bytes, 2ul << 20, 65536);
    h->lhash2 = (list_head*)vmalloc(lslots * sizeof(list_head));
    h->lhash2_mask = lslots - 1;
    get_random_bytes(table_perturb, sizeof(table_perturb));
    perturb_filled = true;
    bind_bucket_cache = kmem_cache_create("tcp_bind_bucket", sizeof(port_bind_bucket), 0, SLAB_HWCACHE_ALIGN, nullptr);
    bind2_bucket_cache =
        kmem_cache_create("tcp_bind2_bucket", sizeof(addr_bind_bucket), 0, SLAB_HWCACHE_ALIGN, nullptr);
    if (!bind_bucket_cache || !bind2_bucket_cache) panic("TCP: failed to alloc bind bucket caches");
    unsigned eslots = pow2_slots(mem_bytes, 128ul << 10, 524288);
    h->ehash = (list_head*)vmalloc(eslots * sizeof(list_head));
    h->ehash_mask = eslots - 1;
    unsigned bslots = eslots < 65536 ? eslots : 65536;
    list_head* b = (list_head*)vmalloc(2 * bslots * sizeof(list_head));
    if (!h->lhash2 || !h->ehash || !b) panic("TCP: failed to alloc ehash_locks");
    init_heads(h->lhash2, lslots);
    init_heads(h->ehash, eslots);
    init_heads(b, 2 * bslots);
    h->bhash = b;
    h->bhash2 = b + bslots;
    h->bhash_size = bslots;
    pr_info("TCP: Hash tables configured (established %u bind %u)\n", eslots, bslots);
}

extern "C" conn_hash_tables* conn_hash_tables_clone(conn_hash_tables* global, unsigned entries) {
    auto* h = (conn_hash_tables*)kmalloc(sizeof(conn_hash_tables), GFP_KERNEL);
    if (!h) return nullptr;
    *h = *global;
    h->ehash = (list_head*)vmalloc(entries * sizeof(list_head));
    if (!h->ehash) {
        kfree(h);
        return nullptr;
    }
    init_heads(h->ehash, entries);
    h->ehash_mask = entries - 1;
    h->pernet = true;
    return h;
}

extern "C" void conn_hash_tables_free(conn_hash_tables* h) {
    if (!h || !h->pernet) return;
    vfree(h->ehash);
    kfree(h);
}

// ---- lookups ----

extern "C" struct sock* ehash_lookup_connected(net* ns, u32 saddr, u16 sport, u32 daddr, u16 hnum, int dif,
                                               int sdif) {
    conn_hash_tables* h = net_tcp(ns) && net_tcp(ns)->hashinfo ? net_tcp(ns)->hashinfo : &tcp_hashinfo;
    u32 hash = inet_ehashfn(ns, daddr, hnum, saddr, sport);
    bh_guard g;
    struct sock* sk;
    list_for_each_entry(sk, ehash_slot(h, hash), sk_node) {
        if (sk->sk_hash != hash) continue;
        if (!ehash_match(sk, ns, saddr, sport, daddr, hnum, dif, sdif)) continue;
        if (!ref_not_zero(sk)) return nullptr;
        return sk;
    }
    return nullptr;
}

extern "C" struct sock* lhash_lookup_listener(net* ns, skbuff* skb, int doff, u32 saddr, u16 sport, u32 daddr,
                                              u16 hnum, int dif, int sdif) {
    conn_hash_tables* h = &tcp_hashinfo;
    bh_guard g;
    struct sock* picked;
    bool no_reuseport;
    if (sk_lookup_enabled() &&
        sk_lookup_prog_run(ns, IPPROTO_TCP, saddr, ntohs(sport), daddr, hnum, dif, &picked, &no_reuseport)) {
        if (!picked || no_reuseport || !picked->sk_reuseport) return picked;
        struct sock* member = reuseport_pick_socket(picked, inet_ehashfn(ns, daddr, hnum, saddr, sport), skb, doff);
        return member ? member : picked;
    }
    struct sock* sk = lhash2_lookup(lhash2_slot(h, ns, daddr, hnum), ns, skb, doff, saddr, sport, daddr, hnum, dif, sdif);
    if (sk) return sk;
    return lhash2_lookup(lhash2_slot(h, ns, INADDR_ANY, hnum), ns, skb, doff, saddr, sport, INADDR_ANY, hnum, dif,
                         sdif);
}

// ---- insertion and removal ----

extern "C" bool ehash_insert_checked(struct sock* sk, struct sock* osk, bool* found_dup) {
    conn_hash_tables* h = hinfo_of(sk);
    sk->sk_hash = sk_ehash(sk);
    list_head* slot = ehash_slot(h, sk->sk_hash);
    bh_guard g;
    WARN_ON_ONCE(sk_hashed(sk));
    if (osk) {
        WARN_ON_ONCE(sk->sk_hash != osk->sk_hash);
        if (!sk_hashed(osk)) return false;
        list_add(&sk->sk_node, &osk->sk_node);
        list_del_init(&osk->sk_node);
        sock_ref_drop_any(osk);
        return true;
    }
    if (found_dup) {
        struct sock* e;
        list_for_each_entry(e, slot, sk_node) {
            if (e->sk_hash == sk->sk_hash && v4_addr_match(e, sk)) {
                *found_dup = true;
                return false;
            }
        }
        *found_dup = false;
    }
    list_add(&sk->sk_node, slot);
    return true;
}

extern "C" bool ehash_add_or_destroy(struct sock* sk, struct sock* osk, bool* found_dup) {
    bool ok = ehash_insert_checked(sk, osk, found_dup);
    if (ok) {
        sock_prot_inuse_add(sock_net(sk), sk->sk_prot, 1);
    } else {
        atomic_inc(&tcp_orphan_count);
        inet_sk_state_set(sk, TCP_CLOSE);
        sock_set_flag(sk, SOCK_DEAD);
        conn_destroy(sk);
    }
    return ok;
}

extern "C" int conn_hash_add(struct sock* sk) {
    if (sk->sk_state == TCP_CLOSE) return 0;
    if (sk->sk_state != TCP_LISTEN) {
        ehash_add_or_destroy(sk, nullptr, nullptr);
        return 0;
    }
    conn_hash_tables* h = &tcp_hashinfo;
    get_random_secret_once(&ehash_secret);
    if (sk->sk_family == AF_INET6) inet6_ehash_secret_init();
    list_head* slot = listener_slot(h, sk);
    bh_guard g;
    if (sk->sk_reuseport) {
        struct sock* sk2;
        bool joined = false;
        list_for_each_entry(sk2, slot, sk_node) {
            if (sk2 != sk && sk2->sk_family == sk->sk_family && sk2->sk_ipv6only == sk->sk_ipv6only &&
                sk2->sk_bound_dev_if == sk->sk_bound_dev_if && conn_sk(sk2)->bind_bucket == conn_sk(sk)->bind_bucket &&
                sk2->sk_reuseport && (sk2->sk_uid) == (sk->sk_uid) && inet_bound_addr_equal(sk, sk2, false)) {
                int err = reuseport_group_join(sk, sk2, listener_on_any(sk));
                if (err) return err;
                joined = true;
                break;
            }
        }
        if (!joined) {
            int err = reuseport_group_create(sk, listener_on_any(sk));
            if (err) return err;
        }
    }
    sock_set_flag(sk, SOCK_RCU_FREE);
    list_add(&sk->sk_node, slot);
    sock_prot_inuse_add(sock_net(sk), sk->sk_prot, 1);
    return 0;
}

extern "C" void conn_hash_remove(struct sock* sk) {
    if (!sk_hashed(sk)) return;
    bh_guard g;
    if (sk->sk_state == TCP_LISTEN && sk->sk_reuseport_cb) reuseport_stop_listen(sk);
    list_del_init(&sk->sk_node);
    sock_prot_inuse_add(sock_net(sk), sk->sk_prot, -1);
}

// ---- bind buckets ----

extern "C" port_bind_bucket* port_bind_bucket_create(list_head* slot, net* ns, u16 port, int l3mdev) {
    auto* tb = (port_bind_bucket*)kmem_cache_alloc(bind_bucket_cache, GFP_ATOMIC);
    if (!tb) return nullptr;
    memset(tb, 0, sizeof(*tb));
    tb->ns = ns;
    tb->l3mdev = l3mdev;
    tb->port = port;
    INIT_LIST_HEAD(&tb->bhash2);
    list_add(&tb->node, slot);
    return tb;
}

extern "C" void port_bind_bucket_destroy(port_bind_bucket* tb) {
    if (list_empty(&tb->bhash2)) {
        list_del(&tb->node);
        kmem_cache_free(bind_bucket_cache, tb);
        return;
    }
    if (tb->fastreuse == -1 && tb->fastreuseport == -1) return;
    addr_bind_bucket* tb2;
    list_for_each_entry(tb2, &tb->bhash2, bhash_node) {
        if (tb2->fastreuse != -1 || tb2->fastreuseport != -1) return;
    }
    tb->fastreuse = tb->fastreuseport = -1;
}

namespace {
// A bucket of the socket's address at the port bucket's port, entered in
// its slot and in the port's list.
void addr_bind_bucket_init(addr_bind_bucket* tb2, list_head* slot, net* ns, port_bind_bucket* tb,
                           const struct sock* sk) {
    memset(tb2, 0, sizeof(*tb2));
    tb2->ns = ns;
    tb2->l3mdev = tb->l3mdev;
    tb2->port = tb->port;
    tb2->addr_type = ADDR_KIND_V4;
    // IPv4 addresses are kept IPv4-mapped.
    tb2->v6_rcv_saddr[10] = tb2->v6_rcv_saddr[11] = 0xff;
    memcpy(&tb2->v6_rcv_saddr[12], &sk->sk_rcv_saddr, 4);
    tb2->tb = tb;
    INIT_LIST_HEAD(&tb2->owners);
    list_add(&tb2->node, slot);
    list_add(&tb2->bhash_node, &tb->bhash2);
}
} // namespace

extern "C" addr_bind_bucket* addr_bind_bucket_create(list_head* slot, net* ns, port_bind_bucket* tb,
                                                    const struct sock* sk) {
    auto* tb2 = (addr_bind_bucket*)kmem_cache_alloc(bind2_bucket_cache, GFP_ATOMIC);
    if (tb2) addr_bind_bucket_init(tb2, slot, ns, tb, sk);
    return tb2;
}

extern "C" void addr_bind_bucket_destroy(addr_bind_bucket* tb2) {
    if (list_empty(&tb2->owners)) {
        list_del(&tb2->node);
        list_del(&tb2->bhash_node);
        kmem_cache_free(bind2_bucket_cache, tb2);
        return;
    }
    if (tb2->fastreuse == -1 && tb2->fastreuseport == -1) return;
    if (owners_connect_bound(tb2)) tb2->fastreuse = tb2->fastreuseport = -1;
}

static u32 tb2_v4_addr(const addr_bind_bucket* tb2) {
    u32 a;
    memcpy(&a, &tb2->v6_rcv_saddr[12], 4);
    return a;
}

extern "C" addr_bind_bucket* addr_bind_bucket_find(list_head* slot, const net* ns, u16 port, int l3mdev,
                                                  const struct sock* sk) {
    addr_bind_bucket* tb2;
    list_for_each_entry(tb2, slot, node) {
        if (tb2->ns == ns && tb2->port == port && tb2->l3mdev == l3mdev && tb2->addr_type == ADDR_KIND_V4 &&
            tb2_v4_addr(tb2) == sk->sk_rcv_saddr)
            return tb2;
    }
    return nullptr;
}

// Whether a bind2 bucket holds the wildcard address at this port: the
// IPv6 wildcard, or 0.0.0.0 unless the socket is an IPv6 one bound to an
// address that is not IPv4-mapped.
extern "C" bool addr_bind_bucket_match_any(const addr_bind_bucket* tb2, const net* ns, u16 port, int l3mdev,
                                           const struct sock* sk) {
    if (tb2->ns != ns || tb2->port != port || tb2->l3mdev != l3mdev) return false;
    if (tb2->addr_type == 0) return true;
    if (tb2->addr_type != ADDR_KIND_V4) return false;
    if (sk->sk_family == AF_INET6 && !ipv6_addr_v4mapped(sk_v6_rcv_saddr(sk))) return false;
    return tb2_v4_addr(tb2) == INADDR_ANY;
}

// The bind2 slot of the wildcard address at a port; 0.0.0.0 and :: hash
// alike, so one slot serves both families.
extern "C" list_head* bind2_slot_for_addr_any(const struct sock* sk, const net* ns, u16 port) {
    return bind2_slot(hinfo_of(sk), ns, INADDR_ANY, port);
}

extern "C" void sock_attach_bind_buckets(struct sock* sk, port_bind_bucket* tb, addr_bind_bucket* tb2, u16 port) {
    sk->sk_num = port;
    conn_sk(sk)->bind_bucket = tb;
    conn_sk(sk)->bind2_bucket = tb2;
    list_add(&sk->sk_bind_node, &tb2->owners);
}

extern "C" void conn_port_release(struct sock* sk) {
    conn_sock* icsk = conn_sk(sk);
    bh_guard g;
    port_bind_bucket* tb = icsk->bind_bucket;
    sk->sk_num = 0;
    sk->sk_userlocks &= ~SOCK_CONNECT_BIND;
    icsk->bind_bucket = nullptr;
    if (icsk->bind2_bucket) {
        addr_bind_bucket* tb2 = icsk->bind2_bucket;
        list_del_init(&sk->sk_bind_node);
        icsk->bind2_bucket = nullptr;
        addr_bind_bucket_destroy(tb2);
    }
    if (tb) port_bind_bucket_destroy(tb);
}

extern "C" int conn_port_inherit(const struct sock* sk, struct sock* child) {
    conn_hash_tables* h = &tcp_hashinfo;
    u16 port = child->sk_num;
    port_bind_bucket* tb = conn_sk(sk)->bind_bucket;
    addr_bind_bucket* tb2 = conn_sk(sk)->bind2_bucket;
    if (!tb || !tb2) return -ENOENT;
    bh_guard g;
    bool update = false;
    if (tb->port != port) {
        list_head* slot = bind_slot(h, sock_net(sk), port);
        port_bind_bucket* t;
        tb = nullptr;
        list_for_each_entry(t, slot, node) {
            if (t->ns == sock_net(sk) && t->port == port && t->l3mdev == 0) {
                tb = t;
                break;
            }
        }
        if (!tb) {
            tb = port_bind_bucket_create(slot, sock_net(sk), port, 0);
            if (!tb) return -ENOMEM;
        }
        update = true;
        tb2 = nullptr;
    }
    if (!tb2 || tb2_v4_addr(tb2) != child->sk_rcv_saddr) {
        list_head* slot2 = bind2_slot(h, sock_net(sk), child->sk_rcv_saddr, port);
        tb2 = addr_bind_bucket_find(slot2, sock_net(sk), port, 0, child);
        if (!tb2) {
            tb2 = addr_bind_bucket_create(slot2, sock_net(sk), tb, child);
            if (!tb2) {
                port_bind_bucket_destroy(tb);
                return -ENOMEM;
            }
        }
    }
    if (update) bind_fastreuse_update(child, tb, tb2);
    sock_attach_bind_buckets(child, tb, tb2, port);
    return 0;
}

// ---- connect: choosing the local port ----

namespace {

} // namespace

extern "C" void conn_tuple_take(struct sock* sk, u16 lport, u32 hash, timewait_rec* tw, timewait_rec** twp) {
    net* ns = sock_net(sk);
    sk->sk_num = lport;
    inet_sk(sk)->inet_sport = htons(lport);
    sk->sk_hash = hash;
    WARN_ON_ONCE(sk_hashed(sk));
    list_add(&sk->sk_node, ehash_slot(hinfo_of(sk), hash));
    if (tw) {
        list_del_init(&tw->sk.sk_node);
        sock_ref_drop_any(&tw->sk);
        NET_INC_STATS(ns, NET_MIB_TWRECYCLED);
    }
    sock_prot_inuse_add(ns, sk->sk_prot, 1);
    if (twp)
        *twp = tw;
    else if (tw)
        timewait_deschedule_put(tw);
}

namespace {

// Whether the four-tuple with this local port is free; a time-wait match
// that may be reused is taken over.
int ehash_tuple_unique(tw_accounting* death_row, struct sock* sk, u16 lport, timewait_rec** twp, bool lockless,
                       u32 hash) {
    conn_hash_tables* h = hinfo_of(sk);
    net* ns = sock_net(sk);
    hash += lport;
    list_head* slot = ehash_slot(h, hash);
    struct sock* sk2;
    timewait_rec* tw = nullptr;
    list_for_each_entry(sk2, slot, sk_node) {
        if (sk2->sk_hash != hash) continue;
        if (!ehash_match(sk2, ns, sk->sk_daddr, sk->sk_dport, sk->sk_rcv_saddr, lport, sk->sk_bound_dev_if, 0))
            continue;
        if (sk2->sk_state == TCP_TIME_WAIT) {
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
    (void)death_row;
    return 0;
}

bool port_reserved(const net* ns, int port) {
    const unsigned long* map = ns->inet.local_reserved_ports;
    if (!map) return false;
    return (map[port / (8 * sizeof(long))] >> (port % (8 * sizeof(long)))) & 1;
}

u32 gcd32(u32 a, u32 b) {
    while (b) {
        u32 t = a % b;
        a = b;
        b = t;
    }
    return a;
}

} // namespace

extern "C" int connect_port_select(tw_accounting* death_row, struct sock* sk) {
    u32 base_hash = inet_ehashfn(sock_net(sk), sk->sk_rcv_saddr, 0, sk->sk_daddr, sk->sk_dport);
    u64 port_offset = 0;
    if (!sk->sk_num) {
        u32 saddr = sk->sk_rcv_saddr;
        port_offset = ((u64)secure_port_offset_v4(saddr, sk->sk_daddr, sk->sk_dport) << 32) |
                      secure_port_offset_v4(sk->sk_daddr, saddr, sk->sk_dport);
    }
    return inet_hash_connect_search(death_row, sk, port_offset, ehash_tuple_unique, base_hash);
}

extern "C" int inet_hash_connect_search(tw_accounting* death_row, struct sock* sk, u64 port_offset,
                                        conn_tuple_check_t check, u32 base_hash) {
    conn_hash_tables* h = hinfo_of(sk);
    net* ns = sock_net(sk);
    int port = sk->sk_num;
    if (port) {
        bh_guard g;
        return check(death_row, sk, (u16)port, nullptr, false, base_hash);
    }
    int low, high;
    sock_local_port_bounds(sk, &low, &high);
    bool specific = inet_sk(sk)->local_port_low || inet_sk(sk)->local_port_high;
    if (specific) {
        int ml = inet_sk(sk)->local_port_low, mh = inet_sk(sk)->local_port_high;
        specific = (ml && ml >= ns->inet.ip_local_port_low) || (mh && mh <= ns->inet.ip_local_port_high);
    }
    int step = specific ? 1 : 2;
    high++;
    u32 remaining = high - low;
    if (!specific && remaining > 1) remaining &= ~1u;
    if (!perturb_filled) {
        get_random_bytes(table_perturb, sizeof(table_perturb));
        perturb_filled = true;
    }
    u32 index = port_offset & 0xff;
    u32 offset = (table_perturb[index] + (u32)(port_offset >> 32)) % remaining;
    if (!specific) offset &= ~1u;
    u32 stride = step;
    int w = net_tcp(ns)->ip_local_port_step_width;
    if (w && remaining > 1) {
        u32 slots = remaining / step;
        u32 ww = (u32)w < slots ? (u32)w : slots;
        u32 m = 1 + __get_random_u32_below(ww);
        while (gcd32(m, slots) != 1) {
            m++;
            if (!(slots & 1) && !(m & 1)) m++;
            if (m > ww) {
                m = 1;
                break;
            }
        }
        stride = step * m;
    }
    u32 i;
    port_bind_bucket* tb = nullptr;
    timewait_rec* tw = nullptr;
    list_head* slot = nullptr;
    bool created = false;
    for (;;) {
        port = low + offset;
        for (i = 0; i < remaining; i += step, port += stride) {
            if (port >= high) port -= remaining;
            if (port_reserved(ns, port)) continue;
            slot = bind_slot(h, ns, (u16)port);
            local_bh_disable();
            tb = nullptr;
            port_bind_bucket* t;
            list_for_each_entry(t, slot, node) {
                if (t->ns == ns && t->port == port && t->l3mdev == 0) {
                    tb = t;
                    break;
                }
            }
            if (tb) {
                if (tb->fastreuse >= 0 || tb->fastreuseport >= 0) {
                    local_bh_enable();
                    continue;
                }
                if (!check(death_row, sk, (u16)port, &tw, false, base_hash)) goto ok;
                local_bh_enable();
                continue;
            }
            tb = port_bind_bucket_create(slot, ns, (u16)port, 0);
            if (!tb) {
                local_bh_enable();
                return -ENOMEM;
            }
            created = true;
            tb->fastreuse = -1;
            tb->fastreuseport = -1;
            goto ok;
        }
        if (specific) return -EADDRNOTAVAIL;
        offset++;
        if ((offset & 1) && remaining > 1) continue;
        return -EADDRNOTAVAIL;
    }
ok:
    {
        list_head* slot2 = bind2_slot(h, ns, sk->sk_rcv_saddr, (u16)port);
        addr_bind_bucket* tb2 = addr_bind_bucket_find(slot2, ns, (u16)port, 0, sk);
        if (!tb2) {
            tb2 = addr_bind_bucket_create(slot2, ns, tb, sk);
            if (!tb2) {
                if (sk_hashed(sk)) {
                    list_del_init(&sk->sk_node);
                    sock_prot_inuse_add(ns, sk->sk_prot, -1);
                    sk->sk_hash = 0;
                    inet_sk(sk)->inet_sport = 0;
                    sk->sk_num = 0;
                }
                if (tw) timewait_bind_unhash(tw, h);
                if (created) port_bind_bucket_destroy(tb);
                local_bh_enable();
                return -ENOMEM;
            }
            tb2->fastreuse = tb2->fastreuseport = -1;
        }
        u32 rnd = __get_random_u32_below(8 * step);
        if (i < rnd) i = rnd;
        table_perturb[index] += i + step;
        sock_attach_bind_buckets(sk, tb, tb2, (u16)port);
        sk->sk_userlocks |= SOCK_CONNECT_BIND;
        if (!sk_hashed(sk)) {
            inet_sk(sk)->inet_sport = htons((u16)port);
            ehash_add_or_destroy(sk, tw ? &tw->sk : nullptr, nullptr);
            tw = nullptr;
        }
        if (tw) timewait_bind_unhash(tw, h);
        local_bh_enable();
        if (tw) timewait_deschedule_put(tw);
    }
    return 0;
}

// ---- source-address moves ----

// The bucket of the new address may be the one the socket leaves (a
// disconnect of a socket bound to the wildcard address), so the old one
// is left, and destroyed when empty, before the new one is looked up.
// The spare is taken first: once the socket has left, nothing may fail.
extern "C" int inet_bind2_move_saddr(struct sock* sk, u32 saddr) {
    conn_sock* icsk = conn_sk(sk);
    conn_hash_tables* h = hinfo_of(sk);
    if (!icsk->bind2_bucket) {
        sk->sk_rcv_saddr = inet_sk(sk)->inet_saddr = saddr;
        return 0;
    }
    auto* spare = (addr_bind_bucket*)kmem_cache_alloc(bind2_bucket_cache, GFP_ATOMIC);
    if (!spare) return -ENOMEM;
    {
        bh_guard g;
        addr_bind_bucket* old = icsk->bind2_bucket;
        list_del_init(&sk->sk_bind_node);
        icsk->bind2_bucket = nullptr;
        addr_bind_bucket_destroy(old);
        sk->sk_rcv_saddr = inet_sk(sk)->inet_saddr = saddr;
        list_head* slot2 = bind2_slot(h, sock_net(sk), saddr, sk->sk_num);
        addr_bind_bucket* tb2 = addr_bind_bucket_find(slot2, sock_net(sk), sk->sk_num, 0, sk);
        if (!tb2) {
            tb2 = spare;
            spare = nullptr;
            addr_bind_bucket_init(tb2, slot2, sock_net(sk), icsk->bind_bucket, sk);
            if (sk->sk_userlocks & SOCK_CONNECT_BIND) tb2->fastreuse = tb2->fastreuseport = -1;
        }
        list_add(&sk->sk_bind_node, &tb2->owners);
        icsk->bind2_bucket = tb2;
    }
    if (spare) kmem_cache_free(bind2_bucket_cache, spare);
    return 0;
}

// A reset gives up the source address, the IPv6 one too; without room
// for the move the port goes as well.
extern "C" void inet_bind2_clear_saddr(struct sock* sk) {
    if (sk->sk_userlocks & SOCK_BINDADDR_LOCK) return;
    if (inet_bind2_move_saddr(sk, 0)) {
        conn_port_release(sk);
        sk->sk_rcv_saddr = inet_sk(sk)->inet_saddr = 0;
    }
    if (sk->sk_family == AF_INET6) {
        memset(sk->sk_v6_rcv_saddr, 0, sizeof(sk->sk_v6_rcv_saddr));
        if (ipv6_sock_info* np = inet6_sock_info_of(sk)) memset(&np->saddr, 0, sizeof(np->saddr));
    }
}

// ---- references of anything in the tables ----

extern "C" void sock_ref_drop_any(struct sock* sk) {
    u32 old = refcount_read(&sk->sk_refcnt);
    if ((s32)old <= 0) {
        WARN_ONCE(1, "refcount_t: underflow; use-after-free.\n");
        return;
    }
    if (sk->sk_state == TCP_TIME_WAIT)
        timewait_put(tw_rec(sk));
    else if (sk->sk_state == TCP_NEW_SYN_RECV)
        conn_request_put(conn_req(sk));
    else
        sock_put(sk);
}

extern "C" void sock_edemux_release(skbuff* skb) { sock_ref_drop_any(skb->sk); }

namespace {
int set_thash_entries(char* str) {
    thash_entries = simple_strtoul(str, &str, 0);
    return thash_entries != 0;
}
} // namespace
__setup("thash_entries=", set_thash_entries);
