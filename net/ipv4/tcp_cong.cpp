// Congestion-control algorithms: the registry of algorithms by name and
// key, their assignment to connections, the namespace default, the
// allowed list, and Reno, the algorithm every connection can fall back to.
#include <orvex/bug.h>
#include <orvex/capability.h>
#include <orvex/errno.h>
#include <orvex/ip_fib.h>
#include <orvex/jhash.h>
#include <orvex/module.h>
#include <orvex/printk.h>
#include <orvex/rculist.h>
#include <orvex/slab.h>
#include <orvex/spinlock.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>
#include <orvex/tcp.h>
#include <orvex/umh.h>

namespace {

// Holds the algorithms on one RCU list: lookups walk it under the RCU read lock, while
// registration, removal and changes of the allowed flag take tcp_cong_list_lock. A connection gets
// its algorithm from tcp_cc_assign_default or tcp_cc_set_for_socket, and the module reference
// taken there is given back by tcp_cc_stop. tcp_cc_start runs the algorithm's init and tcp_cc_stop
// its release, so the socket's private area serves one algorithm at a time.
DEFINE_SPINLOCK(tcp_cong_list_lock);
LIST_HEAD(tcp_cong_list);

// Hashes the whole zero-padded array, seeded with the name's length. Equal names thus get equal
// keys, which is how tcp_cc_register catches duplicates.
u32 cc_name_key(const char* name) {
    char padded[TCP_CC_NAME_MAX] = {};
    size_t len = strnlen(name, TCP_CC_NAME_MAX);
    memcpy(padded, name, len < TCP_CC_NAME_MAX ? len : TCP_CC_NAME_MAX);
    return jhash(padded, TCP_CC_NAME_MAX, (u32)strlen(padded));
}

// The caller must hold the RCU read lock or tcp_cong_list_lock, or an entry could vanish during
// the walk.
tcp_cc_ops* find_by_name(const char* name) {
    tcp_cc_ops* e;
    list_for_each_entry_rcu(e, &tcp_cong_list, list) {
        if (!strcmp(e->name, name)) return e;
    }
    return nullptr;
}

tcp_cc_ops* find_by_key(u32 key) {
    tcp_cc_ops* e;
    list_for_each_entry_rcu(e, &tcp_cong_list, list) {
        if (e->key == key) return e;
    }
    return nullptr;
}

// The ECN transmit mode an algorithm asks for (ECT(0) in the TOS).
void cc_set_ecn_mode(struct sock* sk, const tcp_cc_ops* ca) {
    inet_sock* inet = inet_sk(sk);
    // Only the two ECN bits may change: a TOS of 0xb9 becomes 0xb8 without ECN and 0xba with
    // ECT(0).
    inet->tos &= ~3;
    if (ca->flags & TCP_CC_NEEDS_ECN) inet->tos |= (ca->flags & 0x8) ? 1 : 2;
}

// The caller has already taken the module reference on ca. Stopping comes first because
// tcp_cc_stop reaches the old algorithm through cong_ops, and its release may still need the
// private area cleared below.
void cc_reinit(struct sock* sk, const tcp_cc_ops* ca) {
    conn_sock* icsk = conn_sk(sk);
    tcp_cc_stop(sk);
    icsk->cong_ops = ca;
    icsk->ca_setsockopt = 1;
    memset(icsk->cong_private, 0, sizeof(icsk->cong_private));
    cc_set_ecn_mode(sk, ca);
    if (!((1u << sk->sk_state) & (TCPF(TCP_CLOSE) | TCPF(TCP_LISTEN)))) tcp_cc_start(sk);
}

} // namespace

extern "C" int tcp_cc_register(tcp_cc_ops* ca) {
    if (!ca->ssthresh || !ca->undo_cwnd || !(ca->cong_avoid || ca->cong_control)) {
        pr_err("TCP: %s does not implement required ops\n", ca->name);
        return -EINVAL;
    }
    ca->key = cc_name_key(ca->name);
    // Check and insertion share one hold of the lock, so two registrations of one name cannot both
    // pass. Key 0 is refused because tcp_cc_key_for_name returns 0 for an unknown name.
    spinlock_guard g(&tcp_cong_list_lock);
    if (ca->key == 0 || find_by_key(ca->key)) {
        pr_notice("TCP: %s already registered or non-unique key\n", ca->name);
        return -EEXIST;
    }
    list_add_tail_rcu(&ca->list, &tcp_cong_list);
    return 0;
}

extern "C" void tcp_cc_unregister(tcp_cc_ops* ca) {
    {
        spinlock_guard g(&tcp_cong_list_lock);
        list_del_rcu(&ca->list);
    }
    // Sleeps, so it stands outside the spinlock. Readers may still be on the entry until it
    // returns, and the caller must not free ca before then.
    synchronize_rcu();
}

extern "C" const tcp_cc_ops* tcp_cc_lookup(const char* name) {
    rcu_read_lock();
    const tcp_cc_ops* ca = find_by_name(name);
    rcu_read_unlock();
    return ca;
}

extern "C" const tcp_cc_ops* tcp_cc_lookup_load(const char* name) {
    const tcp_cc_ops* ca = tcp_cc_lookup(name);
    if (!ca && capable(CAP_NET_ADMIN)) {
        request_module("tcp_%s", name);
        ca = tcp_cc_lookup(name);
    }
    return ca;
}

extern "C" const tcp_cc_ops* tcp_cc_lookup_key(u32 key) {
    rcu_read_lock();
    const tcp_cc_ops* ca = find_by_key(key);
    rcu_read_unlock();
    return ca;
}

// An unknown name returns 0 and leaves *needs_ecn alone, so a caller that reads it must preset it,
// as tcp_ca_key_by_name does.
extern "C" u32 tcp_cc_key_for_name(const net*, const char* name, bool* needs_ecn) {
    u32 key = 0;
    rcu_read_lock();
    const tcp_cc_ops* ca = find_by_name(name);
    if (ca) {
        key = ca->key;
        *needs_ecn = ca->flags & TCP_CC_NEEDS_ECN;
    }
    rcu_read_unlock();
    return key;
}

extern "C" char* tcp_cc_name_for_key(u32 key, char* buffer) {
    char* ret = nullptr;
    rcu_read_lock();
    const tcp_cc_ops* ca = find_by_key(key);
    if (ca) {
        strscpy(buffer, ca->name, TCP_CC_NAME_MAX);
        ret = buffer;
    }
    rcu_read_unlock();
    return ret;
}

// The route-metric side names algorithms the same way.
extern "C" u32 tcp_ca_key_by_name(const char* name, bool* ecn) {
    *ecn = false;
    return tcp_cc_key_for_name(nullptr, name, ecn);
}
extern "C" const char* tcp_ca_name_by_key(u32 key, char* buf) { return tcp_cc_name_for_key(key, buf); }

extern "C" void tcp_cc_assign_default(struct sock* sk) {
    conn_sock* icsk = conn_sk(sk);
    const tcp_cc_ops* ca = READ_ONCE(net_tcp(sock_net(sk))->cong_default);
    // Without a default, or if its module cannot be held, the connection gets Reno, which has no
    // owning module. Init waits for tcp_cc_start.
    if (!ca || !try_module_get(ca->owner)) ca = &tcp_reno;
    icsk->cong_ops = ca;
    memset(icsk->cong_private, 0, sizeof(icsk->cong_private));
    cc_set_ecn_mode(sk, ca);
}

extern "C" void tcp_cc_start(struct sock* sk) {
    conn_sock* icsk = conn_sk(sk);
    // tcp_reno_undo returns the larger of this and the window, so an old value could raise the
    // window.
    tcp_sk(sk)->prior_cwnd = 0;
    if (icsk->cong_ops->init) icsk->cong_ops->init(sk);
    cc_set_ecn_mode(sk, icsk->cong_ops);
    icsk->ca_initialized = 1;
}

extern "C" void tcp_cc_stop(struct sock* sk) {
    conn_sock* icsk = conn_sk(sk);
    if (!icsk->cong_ops) return;
    // Release pairs with init and is skipped if tcp_cc_start has not run. It must come before
    // module_put, after which the module holding its code may go.
    if (icsk->ca_initialized && icsk->cong_ops->release) icsk->cong_ops->release(sk);
    icsk->ca_initialized = 0;
    module_put(icsk->cong_ops->owner);
}

extern "C" void tcp_ca_state_change(struct sock* sk, u8 state) {
    conn_sock* icsk = conn_sk(sk);
    // The hook runs before the store, so it can compare the old ca_state with the new one it is
    // passed.
    if (icsk->cong_ops->set_state) icsk->cong_ops->set_state(sk, state);
    icsk->ca_state = state;
}

// An event for the algorithm: the start of transmission after idle also
// goes to its transmission-start hook.
extern "C" void tcp_cc_event(struct sock* sk, int ev) {
    const tcp_cc_ops* ops = conn_sk(sk)->cong_ops;
    if (!ops) return;
    if (ops->cwnd_event) ops->cwnd_event(sk, ev);
    if (ev == CA_EVENT_TX_START && ops->tx_start) ops->tx_start(sk);
}

extern "C" int tcp_cc_set_for_socket(struct sock* sk, const char* name, bool load, bool net_admin) {
    conn_sock* icsk = conn_sk(sk);
    if (icsk->ca_dst_locked) return -EPERM;
    rcu_read_lock();
    const tcp_cc_ops* ca = find_by_name(name);
    rcu_read_unlock();
    if (!ca && load) ca = tcp_cc_lookup_load(name);
    // Asking for the algorithm already in use succeeds without the privilege check and keeps its
    // state and its one module reference.
    if (ca == icsk->cong_ops) {
        icsk->ca_setsockopt = 1;
        return 0;
    }
    if (!ca) return -ENOENT;
    if (!(ca->flags & TCP_CC_NONRESTRICTED) && !net_admin) return -EPERM;
    if (!try_module_get(ca->owner)) return -EBUSY;
    cc_reinit(sk, ca);
    return 0;
}

extern "C" int tcp_cc_set_net_default(net* ns, const char* name) {
    const tcp_cc_ops* ca = tcp_cc_lookup_load(name);
    if (!ca) return -ENOENT;
    if (!try_module_get(ca->owner)) return -EBUSY;
    // Other namespaces may choose only algorithms already allowed, because the flag set below is
    // shared by all of them.
    if (ns != &init_net && !(ca->flags & TCP_CC_NONRESTRICTED)) {
        module_put(ca->owner);
        return -EPERM;
    }
    netns_tcp* t = net_tcp(ns);
    // The exchange gives two racing callers different previous values, so each displaced default
    // loses its reference exactly once.
    const tcp_cc_ops* prev = __atomic_exchange_n(&t->cong_default, ca, __ATOMIC_ACQ_REL);
    if (prev) module_put(prev->owner);
    {
        spinlock_guard g(&tcp_cong_list_lock);
        ((tcp_cc_ops*)ca)->flags |= TCP_CC_NONRESTRICTED;
    }
    return 0;
}

extern "C" void tcp_cc_get_net_default(const net* ns, char* buffer) {
    rcu_read_lock();
    const tcp_cc_ops* ca = READ_ONCE(net_tcp(ns)->cong_default);
    strscpy(buffer, ca ? ca->name : "reno", TCP_CC_NAME_MAX);
    rcu_read_unlock();
}

namespace {
void list_names(char* buf, size_t maxlen, bool only_allowed) {
    size_t offs = 0;
    *buf = '\0';
    rcu_read_lock();
    tcp_cc_ops* ca;
    list_for_each_entry_rcu(ca, &tcp_cong_list, list) {
        if (only_allowed && !(ca->flags & TCP_CC_NONRESTRICTED)) continue;
        int n = snprintf(buf + offs, maxlen - offs, "%s%s", offs == 0 ? "" : " ", ca->name);
        // A result that fills the room left means the name was cut off. Stopping there keeps offs
        // below maxlen, so maxlen - offs cannot wrap. In 64 bytes, "reno" moves offs to 4 and "
        // cubic" to 10.
        if (n < 0 || (size_t)n >= maxlen - offs) {
            WARN_ON_ONCE(1);
            break;
        }
        offs += n;
    }
    rcu_read_unlock();
}
} // namespace

extern "C" void tcp_cc_list_available(char* buffer, size_t size) { list_names(buffer, size, false); }
extern "C" void tcp_cc_list_allowed(char* buffer, size_t size) { list_names(buffer, size, true); }

// Replaces the allowed set for all namespaces, or leaves it as it was on error. An empty name ends
// the list, so an empty text allows nothing.
extern "C" int tcp_cc_set_allowed(const char* text) {
    char* copy = kstrdup(text, GFP_USER);
    if (!copy) return -ENOMEM;
    int ret = 0;
    {
        spinlock_guard g(&tcp_cong_list_lock);
        // Every name must exist before anything changes.
        for (char *p = copy, *name; (name = strsep(&p, " ")) && *name;) {
            if (!find_by_name(name)) {
                ret = -ENOENT;
                break;
            }
        }
        if (!ret) {
            // strsep has cut up the first copy, so the second pass needs a new one, with
            // GFP_ATOMIC because the spinlock is held. It is made before any flag is cleared, so a
            // failure changes nothing.
            kfree(copy);
            copy = kstrdup(text, GFP_ATOMIC);
            if (!copy) {
                ret = -ENOMEM;
            } else {
                tcp_cc_ops* ca;
                list_for_each_entry(ca, &tcp_cong_list, list) ca->flags &= ~TCP_CC_NONRESTRICTED;
                for (char *p = copy, *name; (name = strsep(&p, " ")) && *name;) {
                    tcp_cc_ops* f = find_by_name(name);
                    if (WARN_ON(!f)) continue;
                    f->flags |= TCP_CC_NONRESTRICTED;
                }
            }
        }
    }
    kfree(copy);
    return ret;
}

// ---- Reno and the steps other algorithms share ----

extern "C" void tcp_cwnd_store(tcp_endpoint* tp, u32 value) {
    WARN_ON_ONCE((int)value <= 0);
    tp->cong_window = value;
}

extern "C" bool tcp_is_cwnd_limited(const struct sock* sk) {
    const tcp_endpoint* tp = tcp_sk(sk);
    if (tp->conn_flags & TCP_CONN_CWND_LIMITED) return true;
    // In slow start the window may run ahead of use, up to double: with a peak of 10 outstanding,
    // 19 still counts as limited and 20 does not.
    if (tcp_in_slow_start(tp)) return tp->cong_window < 2 * tp->peak_outstanding;
    return false;
}

// Adds one segment per segment acknowledged up to the threshold and returns the rest: window 10,
// threshold 16 and 8 acknowledged give 16 and 2. Call it only in slow start, or the window would
// drop to the threshold.
extern "C" u32 tcp_slow_start_step(tcp_endpoint* tp, u32 acked) {
    u32 cwnd = tp->cong_window + acked;
    if (cwnd > tp->slow_start_thresh) cwnd = tp->slow_start_thresh;
    u32 leftover = tp->cong_window + acked - cwnd;
    tp->cong_window = cwnd < tp->cong_window_cap ? cwnd : tp->cong_window_cap;
    return leftover;
}

// Adds one segment per w acknowledged; w must not be 0. Credit saved under a larger w counts for
// one segment at most: with counter 50, w 10 and 25 acknowledged, the window gains 1, then 2 more,
// and the counter keeps 5.
extern "C" void tcp_cong_avoid_add(tcp_endpoint* tp, u32 w, u32 acked) {
    if (tp->cong_window_counter >= w) {
        tp->cong_window_counter = 0;
        tp->cong_window++;
    }
    tp->cong_window_counter += acked;
    if (tp->cong_window_counter >= w) {
        u32 delta = tp->cong_window_counter / w;
        tp->cong_window_counter -= delta * w;
        tp->cong_window += delta;
    }
    if (tp->cong_window > tp->cong_window_cap) tp->cong_window = tp->cong_window_cap;
}

extern "C" void tcp_reno_avoid(struct sock* sk, u32, u32 acked) {
    tcp_endpoint* tp = tcp_sk(sk);
    if (!tcp_is_cwnd_limited(sk)) return;
    if (tcp_in_slow_start(tp)) {
        acked = tcp_slow_start_step(tp, acked);
        if (!acked) return;
    }
    tcp_cong_avoid_add(tp, tp->cong_window, acked);
}

extern "C" u32 tcp_reno_halve(struct sock* sk) {
    u32 w = tcp_sk(sk)->cong_window >> 1;
    return w > 2 ? w : 2;
}

extern "C" u32 tcp_reno_undo(struct sock* sk) {
    const tcp_endpoint* tp = tcp_sk(sk);
    return tp->cong_window > tp->prior_cwnd ? tp->cong_window : tp->prior_cwnd;
}

// The flag lets unprivileged sockets choose Reno until tcp_cc_set_allowed is given a list without
// it.
tcp_cc_ops tcp_reno = {
    .cong_avoid = tcp_reno_avoid,
    .ssthresh = tcp_reno_halve,
    .undo_cwnd = tcp_reno_undo,
    .name = "reno",
    .owner = nullptr,
    .flags = TCP_CC_NONRESTRICTED,
};
