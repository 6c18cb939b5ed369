// TCP's per-destination metrics: what closing connections learnt about a
// path (RTT, its variance, slow-start threshold, window, reordering) and
// the fast-open client state, kept per namespace and pair of addresses,
// given to new connections, and read and deleted through the generic
// netlink family "tcp_metrics".
#include <orvex/capability.h>
#include <orvex/dst.h>
#include <orvex/errno.h>
#include <orvex/genetlink.h>
#include <orvex/init.h>
#include <orvex/ipv6_sock.h>
#include <orvex/jiffies.h>
#include <orvex/kernel.h>
#include <orvex/mmzone.h>
#include <orvex/panic.h>
#include <orvex/printk.h>
#include <orvex/slab.h>
#include <orvex/spinlock.h>
#include <orvex/string.h>
#include <orvex/tcp_loss.h>

namespace {

// Remembers per-path values in a hash table of singly linked chains, and one spinlock, table_lock,
// guards each walk and change of them. Socket calls turn their addresses into a pair of keys, find
// the entry under the lock and copy values in or out; only saving metrics and writing fast-open
// state create entries. The netlink handlers walk the same chains themselves, comparing the
// namespace of each entry. The socket calls do nothing while the table is null; the handlers need
// no such check, because the family is registered after the table is allocated.
enum { M_RTT, M_RTTVAR, M_SSTHRESH, M_CWND, M_REORDERING, M_COUNT };
// The route metric behind each value.
constexpr int route_metric[M_COUNT] = {4, 5, 6, 7, 9};
// Age in jiffies past which a lookup that brings a route refills the values from that route.
constexpr unsigned long STALE = 3600000;
// A chain that already holds this many entries is not made longer: a creating lookup takes over
// its oldest entry instead.
constexpr int CHAIN_LIMIT = 5;

// An IPv4 address (family 2) fills the first four bytes, an IPv6 one (family 10) all sixteen.
struct addr_key {
    u8 a[16];
    u16 family;
};

// Linked into the chain that hash_of picks for its destination and namespace, and owned by the
// table: whoever unlinks it under table_lock frees it.
struct tcp_metrics_entry {
    tcp_metrics_entry* next;
    net* ns;
    addr_key saddr, daddr;
    unsigned long stamp;
    // One bit per M_ index, not per route metric number; a set bit keeps tcp_metrics_save from
    // changing that value.
    u32 lock;
    // Zero means nothing is known. RTT has the scale of srtt_x8_us, eight times the time in
    // microseconds, so 100 ms is stored as 800000.
    u32 vals[M_COUNT];
    u16 fo_mss;
    u16 fo_syn_loss : 10, fo_try_exp : 2, fo_spare : 4;
    unsigned long fo_syn_loss_stamp;
    u8 cookie[16];
    // The cookie bytes count only while this is above zero.
    s8 cookie_len;
    u8 cookie_exp;
};

tcp_metrics_entry** table;
unsigned table_log;
DEFINE_SPINLOCK(table_lock);

// The source address is left out on purpose: a netlink request may name only the destination, and
// its entries must then all be in one chain. The product's top table_log bits are the index, so it
// stays below the bucket count; table_log must be set before the first call.
u32 hash_of(const net* ns, const addr_key& d) {
    u32 h;
    if (d.family == 2) {
        memcpy(&h, d.a, 4);
    } else {
        u32 w[4];
        memcpy(w, d.a, 16);
        h = w[0] ^ w[1] ^ w[2] ^ w[3];
    }
    h ^= (u32)(unsigned long)ns;
    return (h * 0x61C88647u) >> (32 - table_log);
}

addr_key v4(u32 addr) {
    addr_key k{};
    memcpy(k.a, &addr, 4);
    k.family = 2;
    return k;
}

// Keys of different families never match, even with equal leading bytes.
bool same(const addr_key& x, const addr_key& y) {
    return x.family == y.family && !memcmp(x.a, y.a, x.family == 2 ? 4 : 16);
}

bool locked(const tcp_metrics_entry* e, int m) { return e->lock & (1u << m); }

// Without a route all values become zero and unlocked. With reuse the fast-open state goes too,
// since it belonged to another pair of addresses; a refresh of a stale entry keeps it.
void tcp_metrics_from_route(tcp_metrics_entry* e, const dst_record* dst, bool reuse) {
    e->stamp = jiffies;
    u32 lockbits = dst ? dst_metric_raw(dst, 1) : 0;
    e->lock = 0;
    for (int m = 0; m < M_COUNT; m++) {
        // The route's mask is indexed by route metric number and is translated: bit 4 there, the
        // RTT, becomes bit 0 here.
        if (lockbits & (1u << route_metric[m])) e->lock |= 1u << m;
        u32 v = dst ? dst_metric_raw(dst, route_metric[m]) : 0;
        // The route gives both times in milliseconds: 50 is stored as 50000.
        e->vals[m] = (m == M_RTT || m == M_RTTVAR) ? v * 1000 : v;
    }
    if (reuse) {
        e->fo_mss = 0;
        e->fo_syn_loss = 0;
        e->fo_try_exp = 0;
        e->cookie_len = 0;
        e->cookie_exp = 0;
    }
}

// The entry of a pair of addresses; with create one is made (or, when the
// chain is long, its oldest entry reused).  The caller holds table_lock.
tcp_metrics_entry* tcp_metrics_lookup(net* ns, const addr_key& s, const addr_key& d, const dst_record* dst,
                                      bool create) {
    u32 h = hash_of(ns, d);
    int depth = 0;
    tcp_metrics_entry* oldest = nullptr;
    for (tcp_metrics_entry* e = table[h]; e; e = e->next, depth++) {
        if (e->ns == ns && same(e->saddr, s) && same(e->daddr, d)) {
            // The refill renews the stamp as well, so it happens at most once per STALE period. A
            // caller passing no route gets the old values as they are.
            if (dst && time_after(jiffies, e->stamp + STALE)) tcp_metrics_from_route(e, dst, false);
            return e;
        }
        if (!oldest || time_before(e->stamp, oldest->stamp)) oldest = e;
    }
    if (!create) return nullptr;
    tcp_metrics_entry* e;
    if (depth > CHAIN_LIMIT - 1 && oldest) {
        e = oldest;
        e->saddr = s;
        e->daddr = d;
        tcp_metrics_from_route(e, dst, true);
        return e;
    }
    // The spinlock is held, so the allocation must not sleep. Zeroed memory already means empty
    // fast-open state, which is why the fill below runs without reuse.
    e = (tcp_metrics_entry*)kzalloc(sizeof(*e), GFP_ATOMIC);
    if (!e) return nullptr;
    e->ns = ns;
    e->saddr = s;
    e->daddr = d;
    tcp_metrics_from_route(e, dst, false);
    e->next = table[h];
    table[h] = e;
    return e;
}

addr_key v6(const u8* addr) {
    addr_key k{};
    memcpy(k.a, addr, 16);
    k.family = 10;
    return k;
}

// The keys of an IPv6 socket: its own addresses, or the IPv4 ones when
// it talks to an IPv4-mapped peer. False for any other family.
bool v6_keys(const struct sock* sk, u32 v4_saddr, addr_key* s, addr_key* d) {
    if (sk->sk_family != 10) return false;
    if (ipv6_addr_v4mapped(sk_v6_daddr(sk))) {
        *s = v4(v4_saddr);
        *d = v4(sk->sk_daddr);
    } else {
        *s = v6(sk->sk_v6_rcv_saddr);
        *d = v6(sk->sk_v6_daddr);
    }
    return true;
}

// An IPv6 socket with an IPv4-mapped peer yields the same keys as an IPv4 socket, so both share
// one entry.
bool sock_keys(const struct sock* sk, addr_key* s, addr_key* d) {
    if (sk->sk_family != 2) return v6_keys(sk, inet_sk(sk)->inet_saddr, s, d);
    *s = v4(inet_sk(sk)->inet_saddr);
    *d = v4(sk->sk_daddr);
    return true;
}

} // namespace

// Folds a connection's final state into its entry. Increases in RTT and variance are taken at once
// while decreases come in slowly, so one lucky connection does not make later ones too optimistic.
extern "C" void tcp_metrics_save(struct sock* sk) {
    tcp_endpoint* tp = tcp_sk(sk);
    conn_sock* icsk = conn_sk(sk);
    dst_record* dst = sk->sk_dst_cache;
    netns_tcp* tn = net_tcp(sock_net(sk));
    addr_key s, d;
    if (tn->tcp_no_metrics_save || !dst || !table || !sock_keys(sk, &s, &d)) return;
    spin_lock_bh(&table_lock);
    // Timeouts still backed off, or no RTT sample at all, mean the stored RTT can't be relied on.
    // It is cleared, so tcp_metrics_peer_known stops vouching for the peer, and no entry is
    // created.
    if (icsk->backoff_exp || !tp->srtt_x8_us) {
        tcp_metrics_entry* e = tcp_metrics_lookup(sock_net(sk), s, d, dst, false);
        if (e && !locked(e, M_RTT)) e->vals[M_RTT] = 0;
        spin_unlock_bh(&table_lock);
        return;
    }
    tcp_metrics_entry* e = tcp_metrics_lookup(sock_net(sk), s, d, dst, true);
    if (!e) {
        spin_unlock_bh(&table_lock);
        return;
    }
    // Taken before the RTT is overwritten, because the variance below needs the old difference
    // too.
    s32 m = (s32)e->vals[M_RTT] - (s32)tp->srtt_x8_us;
    // A higher RTT replaces the stored one; a lower one moves it by an eighth of the gap. Stored
    // 80000 and measured 40000 give 80000 - 5000 = 75000.
    if (!locked(e, M_RTT)) e->vals[M_RTT] = m <= 0 ? tp->srtt_x8_us : (u32)((s32)e->vals[M_RTT] - (m >> 3));
    if (!locked(e, M_RTTVAR)) {
        // Half the RTT change, but at least the connection's own deviation. A smaller result
        // lowers the stored value by a quarter of the gap: with a change of 40000 var is 20000,
        // and a stored 40000 becomes 35000.
        u32 var = (u32)(m < 0 ? -m : m) >> 1;
        if (var < tp->rtt_dev_us) var = tp->rtt_dev_us;
        u32 stored = e->vals[M_RTTVAR];
        e->vals[M_RTTVAR] = var < stored ? stored - ((stored - var) >> 2) : var;
    }
    bool ss_save = !tn->tcp_no_ssthresh_metrics_save && !locked(e, M_SSTHRESH);
    u32 cwnd = tp->cong_window, ssthresh = tp->slow_start_thresh;
    if (ssthresh < TCP_INFINITE_SSTHRESH) {
        // Past slow start and undisturbed: the threshold becomes the larger of half the window and
        // the current one. Window 100 with threshold 40 saves 50; window 60 saves 40.
        if (cwnd >= ssthresh && icsk->ca_state == TCP_CA_OPEN) {
            if (ss_save) e->vals[M_SSTHRESH] = cwnd / 2 > ssthresh ? cwnd / 2 : ssthresh;
            if (!locked(e, M_CWND)) e->vals[M_CWND] = (e->vals[M_CWND] + cwnd) / 2;
        } else {
            // The window was cut or recovery is under way, so the threshold stands in for the
            // window in the average.
            if (!locked(e, M_CWND)) e->vals[M_CWND] = (e->vals[M_CWND] + ssthresh) / 2;
            // Only lowers a value already known; a zero stays zero.
            if (ss_save && e->vals[M_SSTHRESH] && ssthresh < e->vals[M_SSTHRESH]) e->vals[M_SSTHRESH] = ssthresh;
            if (!locked(e, M_REORDERING) && tp->reorder_degree > e->vals[M_REORDERING] &&
                tp->reorder_degree != (u32)tn->tcp_reordering)
                e->vals[M_REORDERING] = tp->reorder_degree;
        }
    } else {
        // The threshold was never set, so the connection was still in slow start: a known
        // threshold can only fall and the window only rise.
        if (ss_save && e->vals[M_SSTHRESH] && cwnd / 2 < e->vals[M_SSTHRESH]) e->vals[M_SSTHRESH] = cwnd / 2;
        if (!locked(e, M_CWND) && cwnd > e->vals[M_CWND]) e->vals[M_CWND] = cwnd;
    }
    e->stamp = jiffies;
    spin_unlock_bh(&table_lock);
}

// Gives a new connection its starting threshold, reordering and retransmission timeout. It never
// creates an entry, and without one the threshold stays infinite.
extern "C" void tcp_metrics_load(struct sock* sk) {
    tcp_endpoint* tp = tcp_sk(sk);
    conn_sock* icsk = conn_sk(sk);
    dst_record* dst = sk->sk_dst_cache;
    netns_tcp* tn = net_tcp(sock_net(sk));
    tp->slow_start_thresh = TCP_INFINITE_SSTHRESH;
    u32 cached_rtt = 0;
    addr_key s, d;
    if (dst && table && sock_keys(sk, &s, &d)) {
        spin_lock_bh(&table_lock);
        tcp_metrics_entry* e = tcp_metrics_lookup(sock_net(sk), s, d, dst, false);
        if (e) {
            // The stored window becomes a cap only when the route locked it; an averaged window is
            // not applied.
            if (locked(e, M_CWND)) tp->cong_window_cap = e->vals[M_CWND];
            if (!tn->tcp_no_ssthresh_metrics_save && e->vals[M_SSTHRESH]) {
                tp->slow_start_thresh = e->vals[M_SSTHRESH];
                if (tp->slow_start_thresh > tp->cong_window_cap) tp->slow_start_thresh = tp->cong_window_cap;
            }
            if (e->vals[M_REORDERING] && e->vals[M_REORDERING] != tp->reorder_degree)
                tp->reorder_degree = e->vals[M_REORDERING];
            cached_rtt = e->vals[M_RTT];
        }
        spin_unlock_bh(&table_lock);
    }
    // Also taken when the connection has a sample of its own but the remembered RTT is larger.
    if (cached_rtt > tp->srtt_x8_us) {
        u32 c = cached_rtt / 8000;
        u32 rto_min = dst && (dst_metric_raw(dst, 1) & (1u << 13)) ? dst_metric_raw(dst, 13) : icsk->rto_floor;
        // Timeout in milliseconds: the RTT plus the larger of twice the RTT and the minimum. A
        // cached 800000 gives c = 100, and with a minimum of 200 the result is 300; a cached
        // 2400000 gives 300 + 600 = 900.
        icsk->rto_cur = c + (2 * c > rto_min ? 2 * c : rto_min);
    } else if (!tp->srtt_x8_us) {
        tp->rtt_var_us = tp->rtt_dev_us = tp->rtt_dev_max_us = 3000000;
        icsk->rto_cur = 3000;
    }
}

// A peer counts as known while its entry has a nonzero RTT. The lookup may first refill a stale
// entry from dst, and the answer then rests on the route's RTT.
extern "C" bool tcp_metrics_peer_known(net* ns, const struct sock* req_sk, const dst_record* dst) {
    if (!dst || !table) return false;
    addr_key s, d;
    if (req_sk->sk_family == 2) {
        s = v4(req_sk->sk_rcv_saddr);
        d = v4(req_sk->sk_daddr);
    } else if (!v6_keys(req_sk, req_sk->sk_rcv_saddr, &s, &d)) {
        return false;
    }
    spin_lock_bh(&table_lock);
    tcp_metrics_entry* e = tcp_metrics_lookup(ns, s, d, dst, false);
    bool known = e && e->vals[M_RTT];
    spin_unlock_bh(&table_lock);
    return known;
}

extern "C" void tcp_fastopen_cache_read(struct sock* sk, u16* mss, tcp_fastopen_cookie* cookie) {
    addr_key s, d;
    // Without an entry the caller's cookie (a request, or none) stays.
    if (!table || !sock_keys(sk, &s, &d)) return;
    spin_lock_bh(&table_lock);
    // No route is passed, so reading never refreshes a stale entry.
    tcp_metrics_entry* e = tcp_metrics_lookup(sock_net(sk), s, d, nullptr, false);
    if (e) {
        if (e->fo_mss) *mss = e->fo_mss;
        memcpy(cookie->val, e->cookie, sizeof(cookie->val));
        cookie->len = e->cookie_len;
        cookie->exp = e->cookie_exp;
        if (cookie->len <= 0 && e->fo_try_exp == 1) cookie->exp = 1;
    }
    spin_unlock_bh(&table_lock);
}

// Records the outcome of a fast-open attempt, creating the entry if needed. A zero mss leaves the
// stored one alone.
extern "C" void tcp_fastopen_cache_write(struct sock* sk, u16 mss, const tcp_fastopen_cookie* cookie, bool syn_lost,
                                         u16 try_exp) {
    addr_key s, d;
    if (!table || !sock_keys(sk, &s, &d)) return;
    spin_lock_bh(&table_lock);
    tcp_metrics_entry* e = tcp_metrics_lookup(sock_net(sk), s, d, sk->sk_dst_cache, true);
    if (e) {
        if (mss) e->fo_mss = mss;
        if (cookie && cookie->len > 0) {
            memcpy(e->cookie, cookie->val, sizeof(e->cookie));
            e->cookie_len = cookie->len;
            e->cookie_exp = cookie->exp;
        } else if (try_exp > e->fo_try_exp && e->cookie_len <= 0 && !e->cookie_exp) {
            // An answer without a cookie keeps the one stored.
            e->fo_try_exp = try_exp & 3;
        }
        // Counts losses in a row: one call without a loss starts again from zero.
        if (syn_lost) {
            e->fo_syn_loss++;
            e->fo_syn_loss_stamp = jiffies;
        } else {
            e->fo_syn_loss = 0;
        }
    }
    spin_unlock_bh(&table_lock);
}

extern "C" void tcp_metrics_flush_net(net* ns) {
    if (!table) return;
    spin_lock_bh(&table_lock);
    for (unsigned h = 0; h < (1u << table_log); h++) {
        // pp points at the link leading to the current entry, so unlinking the head of a chain
        // needs no special case; it moves on only when the entry stays.
        for (tcp_metrics_entry** pp = &table[h]; *pp;) {
            tcp_metrics_entry* e = *pp;
            if (e->ns == ns) {
                *pp = e->next;
                kfree(e);
            } else {
                pp = &e->next;
            }
        }
    }
    spin_unlock_bh(&table_lock);
}

// ---- the "tcp_metrics" family ----

namespace {

enum { CMD_GET = 1, CMD_DEL = 2 };
// User programs see these numbers, so existing ones must not shift.
enum {
    A_ADDR_IPV4 = 1,
    A_ADDR_IPV6,
    A_AGE,
    A_TW_TSVAL,
    A_TW_TS_STAMP,
    A_VALS,
    A_FOPEN_MSS,
    A_FOPEN_SYN_DROPS,
    A_FOPEN_SYN_DROP_TS,
    A_FOPEN_COOKIE,
    A_SADDR_IPV4,
    A_SADDR_IPV6,
    A_PAD,
    A_MAX = A_PAD
};

genl_family metrics_family;
nla_policy_entry policy[A_MAX + 1];

int put_addr(skbuff* skb, const addr_key& k, int v4type, int v6type) {
    return k.family == 2 ? nla_put(skb, v4type, 4, k.a) : nla_put(skb, v6type, 16, k.a);
}

// One entry as a message; the caller holds table_lock.
int fill(skbuff* skb, const tcp_metrics_entry* e, u32 portid, u32 seq, int flags) {
    // Checked before the header is put, so there is nothing to cancel yet.
    if (e->daddr.family != 2 && e->daddr.family != 10) return -EAFNOSUPPORT;
    void* hdr = genlmsg_put(skb, portid, seq, &metrics_family, flags, CMD_GET);
    if (!hdr) return -EMSGSIZE;
    if (put_addr(skb, e->daddr, A_ADDR_IPV4, A_ADDR_IPV6) || put_addr(skb, e->saddr, A_SADDR_IPV4, A_SADDR_IPV6) ||
        nla_put_u64_64bit(skb, A_AGE, (u64)jiffies_to_msecs(jiffies - e->stamp), A_PAD))
        goto cancel;
    {
        nlattr* nest = nla_nest_start_noflag(skb, A_VALS);
        if (!nest) goto cancel;
        int n = 0;
        for (int m = 0; m < M_COUNT; m++) {
            u32 v = e->vals[m];
            if (!v) continue;
            if (m == M_RTT || m == M_RTTVAR) {
                // Each time goes out twice: in microseconds as attribute 6 or 7, and in
                // milliseconds under its index plus one. 2500 is sent as 2500 and 2; 400 is sent
                // with 1, as 0 would look like no value.
                u32 ms = v / 1000 ? v / 1000 : 1;
                if (nla_put_u32(skb, m == M_RTT ? 6 : 7, v) || nla_put_u32(skb, m + 1, ms)) goto cancel;
                n += 2;
            } else {
                if (nla_put_u32(skb, m + 1, v)) goto cancel;
                n++;
            }
        }
        if (n)
            nla_nest_end(skb, nest);
        else
            nla_nest_cancel(skb, nest);
    }
    if (e->fo_mss && nla_put_u16(skb, A_FOPEN_MSS, e->fo_mss)) goto cancel;
    if (e->fo_syn_loss &&
        (nla_put_u16(skb, A_FOPEN_SYN_DROPS, e->fo_syn_loss) ||
         nla_put_u64_64bit(skb, A_FOPEN_SYN_DROP_TS, (u64)jiffies_to_msecs(jiffies - e->fo_syn_loss_stamp), A_PAD)))
        goto cancel;
    if (e->cookie_len > 0 && nla_put(skb, A_FOPEN_COOKIE, e->cookie_len, e->cookie)) goto cancel;
    genlmsg_end(skb, hdr);
    return 0;
cancel:
    // Trims the half-written message, leaving earlier entries of a dump intact and ready to send.
    genlmsg_cancel(skb, hdr);
    return -EMSGSIZE;
}

int addr_from(genl_info* info, int v4type, int v6type, addr_key* k) {
    nlattr* a = info->attrs[v4type];
    if (a) {
        *k = v4(nla_get_u32(a));
        return 0;
    }
    a = info->attrs[v6type];
    // The policy's length for a binary attribute is only an upper bound, so the exact size is
    // checked before sixteen bytes are copied.
    if (a && nla_len(a) == 16) {
        memset(k, 0, sizeof(*k));
        memcpy(k->a, nla_data(a), 16);
        k->family = 10;
        return 0;
    }
    return -EAFNOSUPPORT;
}

int get_doit(skbuff*, genl_info* info) {
    addr_key d, s;
    if (addr_from(info, A_ADDR_IPV4, A_ADDR_IPV6, &d)) return -EAFNOSUPPORT;
    bool with_s = addr_from(info, A_SADDR_IPV4, A_SADDR_IPV6, &s) == 0;
    // Allocated before the lock is taken, because GFP_KERNEL may sleep.
    skbuff* msg = genlmsg_new(3840, GFP_KERNEL);
    if (!msg) return -ENOMEM;
    void* hdr = genlmsg_put(msg, info->snd_portid, info->snd_seq, &metrics_family, 0, CMD_GET);
    if (!hdr) {
        kfree_skb(msg);
        return -EMSGSIZE;
    }
    genlmsg_cancel(msg, hdr);
    int err = -ESRCH;
    spin_lock_bh(&table_lock);
    for (tcp_metrics_entry* e = table[hash_of(info->ns, d)]; e; e = e->next) {
        // Without a source address the first entry found for the destination answers.
        if (e->ns == info->ns && same(e->daddr, d) && (!with_s || same(e->saddr, s))) {
            err = fill(msg, e, info->snd_portid, info->snd_seq, 0);
            break;
        }
    }
    spin_unlock_bh(&table_lock);
    if (err) {
        kfree_skb(msg);
        return err;
    }
    // The reply call consumes msg even when it fails, so it must not be freed here.
    err = genlmsg_reply(msg, info);
    return err < 0 ? err : 0;
}

// Resumes across calls: args[0] holds the bucket and args[1] how many of this namespace's entries
// in it were already sent. Once all buckets are done, the next call adds nothing and its zero
// length ends the dump.
int get_dumpit(skbuff* skb, netlink_callback* cb) {
    net* ns = sock_net(skb->sk);
    unsigned h = (unsigned)cb->args[0], skip = (unsigned)cb->args[1];
    spin_lock_bh(&table_lock);
    for (; h < (1u << table_log); h++, skip = 0) {
        unsigned i = 0;
        for (tcp_metrics_entry* e = table[h]; e; e = e->next) {
            if (e->ns != ns) continue;
            if (i++ < skip) continue;
            if (fill(skb, e, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq, NLM_F_MULTI)) {
                cb->args[0] = h;
                // i already counts the entry that did not fit, so it is sent again next time: if
                // the third fails, i is 3 and 2 are skipped.
                cb->args[1] = i - 1;
                spin_unlock_bh(&table_lock);
                return (int)skb->len;
            }
        }
    }
    spin_unlock_bh(&table_lock);
    cb->args[0] = h;
    cb->args[1] = 0;
    return (int)skb->len;
}

// A request without a destination address empties the whole namespace. With a destination but no
// source, every entry for that destination goes.
int del_doit(skbuff*, genl_info* info) {
    addr_key d, s;
    if (addr_from(info, A_ADDR_IPV4, A_ADDR_IPV6, &d)) {
        tcp_metrics_flush_net(info->ns);
        return 0;
    }
    bool with_s = addr_from(info, A_SADDR_IPV4, A_SADDR_IPV6, &s) == 0;
    int found = 0;
    spin_lock_bh(&table_lock);
    for (tcp_metrics_entry** pp = &table[hash_of(info->ns, d)]; *pp;) {
        tcp_metrics_entry* e = *pp;
        if (e->ns == info->ns && same(e->daddr, d) && (!with_s || same(e->saddr, s))) {
            *pp = e->next;
            kfree(e);
            found++;
        } else {
            pp = &e->next;
        }
    }
    spin_unlock_bh(&table_lock);
    return found ? 0 : -ESRCH;
}

// GET takes two slots, since a split operation describes either a single request or a dump.
genl_split_ops metrics_ops[3];

int tcp_metrics_init() {
    unsigned long pages = totalram_pages();
    // 16384 buckets from 131072 pages of memory up (512 MB with 4 KB pages), otherwise 8192.
    table_log = pages >= 131072 ? 14 : 13;
    table = (tcp_metrics_entry**)kvzalloc(sizeof(*table) << table_log, GFP_KERNEL);
    if (!table) panic("Could not allocate the tcp_metrics hash table\n");
    policy[A_ADDR_IPV4].type = NLA_U32;
    policy[A_ADDR_IPV6].type = NLA_BINARY;
    policy[A_ADDR_IPV6].len = 16;
    policy[A_SADDR_IPV4].type = NLA_U32;
    policy[A_SADDR_IPV6].type = NLA_BINARY;
    policy[A_SADDR_IPV6].len = 16;
    metrics_ops[0].cmd = CMD_GET;
    metrics_ops[0].policy = policy;
    metrics_ops[0].maxattr = A_MAX;
    metrics_ops[0].flags = GENL_CMD_CAP_DO;
    metrics_ops[0].doit = get_doit;
    metrics_ops[1].cmd = CMD_GET;
    metrics_ops[1].flags = GENL_CMD_CAP_DUMP;
    metrics_ops[1].dumpit = get_dumpit;
    metrics_ops[2].cmd = CMD_DEL;
    metrics_ops[2].policy = policy;
    metrics_ops[2].maxattr = A_MAX;
    metrics_ops[2].flags = GENL_CMD_CAP_DO | GENL_ADMIN_PERM;
    metrics_ops[2].doit = del_doit;
    genl_family& f = metrics_family;
    // Eleven characters and the terminating zero.
    memcpy(f.name, "tcp_metrics", 12);
    f.version = 1;
    f.maxattr = A_MAX;
    f.netnsok = 1;
    // Handlers may run at the same time, so table_lock alone protects the entries.
    f.parallel_ops = 1;
    f.split_ops = metrics_ops;
    f.n_split_ops = 3;
    f.resv_start_op = CMD_DEL + 1;
    // Comes last, because requests can arrive as soon as the family is registered.
    return genl_register_family(&f);
}
subsys_initcall(tcp_metrics_init);

} // namespace
