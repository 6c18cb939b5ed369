// Connection sockets: local port binding with the address- and port-reuse
// rules, connection requests with their SYN-ACK timer, the accept queue,
// listen start and stop, child sockets and their destruction.
#include <orvex/bug.h>
#include <orvex/errno.h>
#include <orvex/string.h>
#include <orvex/interrupt.h>
#include <orvex/jiffies.h>
#include <orvex/kernel.h>
#include <orvex/random.h>
#include <orvex/route.h>
#include <orvex/sched.h>
#include <orvex/signal.h>
#include <orvex/slab.h>
#include <orvex/sock_reuseport.h>
#include <orvex/tcp_proto.h>
#include <orvex/tcp_ulp.h>
#include <orvex/wait.h>

// Binds sockets to local ports and carries a TCP connection from its hashed request, through the
// listener's accept queue, to the accepted child. Two bucket tables drive binding, one keyed by
// port and one by address and port; conflict checks walk the owners in them, and a summary kept in
// the port bucket often spares the walk. A request is counted in its listener's queue while its
// timer resends the SYN-ACK, and the count goes when it expires, is dropped or becomes a child.
// When a listener stops, requests and queued children are copied to another listener of its
// reuseport group, if one is picked.
atomic_t tcp_orphan_count;

namespace {

bool addr_is_any(const struct sock* sk) { return sk->sk_rcv_saddr == INADDR_ANY; }

// IPv6 sockets are checked against every owner of the port: their IPv4
// view of the bound address does not tell IPv6 addresses apart.
bool checks_all_owners(const struct sock* sk) { return sk->sk_family == AF_INET6 || addr_is_any(sk); }

// A socket already in a reuseport group may share a port with new owners only once that group
// counts closed members; a socket with no group passes.
bool group_ok(const struct sock* sk) {
    const reuseport_group* g = sk->sk_reuseport_cb;
    return !g || g->num_closed_socks;
}

// Decides whether two owners of one port exclude each other, leaving the address comparison to the
// caller. Sockets bound to two different devices do not conflict, but a socket with no device can
// clash with either.
bool bind_pair_conflict(const struct sock* sk, const struct sock* sk2, kuid_t uid, bool relax, bool reuseport_ok) {
    if (sk == sk2) return false;
    if (sk->sk_bound_dev_if && sk2->sk_bound_dev_if && sk->sk_bound_dev_if != sk2->sk_bound_dev_if) return false;
    // Sharing by reuseport needs the option on both sides and the same uid, except that a
    // time-wait owner is accepted whatever its uid.
    bool rp_share = sk->sk_reuseport && sk2->sk_reuseport && group_ok(sk) &&
                    (sk2->sk_state == TCP_TIME_WAIT || (uid) == (sk2->sk_uid));
    // When both sides set the reuse option and the owner is not listening, the strict pass (relax
    // false) still reports a conflict, so a port search prefers ports without such owners. The
    // relaxed pass allows the pair, unless the caller refuses reuseport sharing and the two could
    // share that way.
    if (sk->sk_reuse && sk2->sk_reuse && sk2->sk_state != TCP_LISTEN) {
        if (!relax) return true;
        return !reuseport_ok && rp_share;
    }
    return !(reuseport_ok && rp_share);
}

bool skip_v6only(const struct sock* sk2) { return sk2->sk_ipv6only; }

// Looks for conflicting owners bound to the wildcard address on this port. A bind to a specific
// address needs this besides bind_conflict, which then looks only in the bucket of that same
// address and would miss a wildcard owner.
bool bind_any_addr_conflict(const struct sock* sk, u16 port, bool relax, bool reuseport_ok) {
    list_head* slot = bind2_slot_for_addr_any(sk, sock_net(sk), port);
    addr_bind_bucket* tb2;
    list_for_each_entry(tb2, slot, node) {
        if (!addr_bind_bucket_match_any(tb2, sock_net(sk), port, 0, sk)) continue;
        struct sock* sk2;
        list_for_each_entry(sk2, &tb2->owners, sk_bind_node) {
            // An IPv6-only owner takes no IPv4 traffic, so it cannot clash with an IPv4 bind.
            if (sk->sk_family == AF_INET && skip_v6only(sk2)) continue;
            if (bind_pair_conflict(sk, sk2, sk->sk_uid, relax, reuseport_ok)) return true;
        }
    }
    return false;
}

// Answers from the bucket's summary whether a reuseport bind can skip the walk over the owners. A
// socket already in a group is refused here and takes the full check.
bool bind_fastreuseport_match(const port_bind_bucket* tb, const struct sock* sk) {
    if (tb->fastreuseport <= 0 || !sk->sk_reuseport || sk->sk_reuseport_cb || tb->fast_uid != sk->sk_uid)
        return false;
    // The value 1 means reuseport has held since the first owner, with a matching uid throughout,
    // so the address need not be compared. The value 2 means the record was written after a
    // mismatch and vouches only for the recorded address.
    if (tb->fastreuseport == 1) return true;
    // A wildcard on the recorded side matches; not on ours.
    return tb->fast_rcv_saddr == sk->sk_rcv_saddr || tb->fast_rcv_saddr == INADDR_ANY;
}

port_bind_bucket* find_port_bucket(list_head* slot, const net* ns, u16 port) {
    port_bind_bucket* tb;
    list_for_each_entry(tb, slot, node) {
        if (tb->ns == ns && tb->port == port && tb->l3mdev == 0) return tb;
    }
    return nullptr;
}

bool port_reserved(const net* ns, int port) {
    const unsigned long* map = ns->inet.local_reserved_ports;
    if (!map) return false;
    // One bit per port: with 64-bit longs, port 8080 is bit 16 of word 126, as 126 * 64 = 8064.
    return (map[port / (8 * sizeof(long))] >> (port % (8 * sizeof(long)))) & 1;
}

// The search of a free port for bind(0) and listen on an unbound socket.
int find_open_port(struct sock* sk, port_bind_bucket** tbp, addr_bind_bucket** tb2p, u16* portp) {
    // On success returns 0 with the port and whichever buckets exist for it; either bucket may be
    // null, and conn_get_port then creates it. Reuseport sharing is refused throughout, so the
    // search does not join an existing reuseport group by chance.
    conn_hash_tables* h = &tcp_hashinfo;
    net* ns = sock_net(sk);
    bool relax = false;
other_round:
    // With sk_reuse equal to 1 the lower half of the range is tried first and the upper half after
    // it; otherwise the range is searched in one piece.
    int attempt_half = sk->sk_reuse == 1 ? 1 : 0;
other_half:
    int low, high;
    sock_local_port_bounds(sk, &low, &high);
    // The upper bound becomes exclusive here. Bounds 32768 and 60999 give 28232 ports, and the
    // halves meet at 32768 + 14116 = 46884.
    high++;
    if (high - low < 4) attempt_half = 0;
    if (attempt_half) {
        int half = low + (((high - low) >> 2) << 1);
        if (attempt_half == 1)
            high = half;
        else
            low = half;
    }
    u32 remaining = high - low;
    // An even count keeps the parity of the port unchanged when the loop wraps by subtracting it,
    // so a pass of steps of two visits each candidate of its parity once.
    if (remaining > 1) remaining &= ~1u;
    u32 offset = __get_random_u32_below(remaining);
    // The random start is forced odd, so the first pass tries ports at odd distances from low and
    // the second those at even distances. With low 32768, odd ports come first.
    offset |= 1u;
other_parity:
    int port = low + offset;
    for (u32 i = 0; i < remaining; i += 2, port += 2) {
        // The unsigned comparison catches the step past the end; subtracting the count brings the
        // port back near low.
        if ((u32)port >= (u32)high) port -= remaining;
        if (port_reserved(ns, port)) continue;
        if (!checks_all_owners(sk) && bind_any_addr_conflict(sk, (u16)port, relax, false)) continue;
        list_head* slot = bind_slot(h, ns, (u16)port);
        port_bind_bucket* tb = find_port_bucket(slot, ns, (u16)port);
        addr_bind_bucket* tb2 =
            addr_bind_bucket_find(bind2_slot(h, ns, sk->sk_rcv_saddr, (u16)port), ns, (u16)port, 0, sk);
        // A port without a bucket has no owner and is taken at once. This test also keeps a null
        // tb out of bind_conflict.
        if (!tb || !bind_conflict(sk, tb, tb2, relax, false)) {
            *tbp = tb;
            *tb2p = tb2;
            *portp = (u16)port;
            return 0;
        }
    }
    // After the odd pass this makes the offset even and the loop runs again. After the even pass
    // it becomes odd, or wraps from 0 to an odd value, and the search moves on.
    offset--;
    if (!(offset & 1)) goto other_parity;
    if (attempt_half == 1) {
        attempt_half = 2;
        goto other_half;
    }
    // Only after the strict search has failed, and if the namespace permits it, is the whole
    // search repeated accepting ports whose owners also set reuse.
    if (net_tcp(ns)->ip_autobind_reuse && !relax) {
        relax = true;
        goto other_round;
    }
    return -EADDRINUSE;
}

} // namespace

extern "C" bool ipv6_bound_addr_equal(const struct sock* sk, const struct sock* sk2, bool match_wildcard);

extern "C" bool inet_bound_addr_equal(const struct sock* sk, const struct sock* sk2, bool match_wildcard) {
    if (sk->sk_family == AF_INET6 || sk2->sk_family == AF_INET6) return ipv6_bound_addr_equal(sk, sk2, match_wildcard);
    if (sk2->sk_ipv6only) return false;
    if (sk->sk_rcv_saddr == sk2->sk_rcv_saddr) return true;
    return match_wildcard && (sk->sk_rcv_saddr == INADDR_ANY || sk2->sk_rcv_saddr == INADDR_ANY);
}

// A bind to a specific IPv4 address looks only at the owners in tb2, and a null tb2 means there
// are none. Wildcard and IPv6 binds walk the whole port bucket, so tb must not be null for them.
// Callers check wildcard owners separately for a specific address.
extern "C" bool bind_conflict(const struct sock* sk, port_bind_bucket* tb, addr_bind_bucket* tb2, bool relax,
                              bool reuseport_ok) {
    kuid_t uid = sk->sk_uid;
    struct sock* sk2;
    if (!checks_all_owners(sk)) {
        if (!tb2) return false;
        list_for_each_entry(sk2, &tb2->owners, sk_bind_node) {
            if (skip_v6only(sk2)) continue;
            if (bind_pair_conflict(sk, sk2, uid, relax, reuseport_ok)) return true;
        }
        return false;
    }
    addr_bind_bucket* b;
    list_for_each_entry(b, &tb->bhash2, bhash_node) {
        list_for_each_entry(sk2, &b->owners, sk_bind_node) {
            // Here owners of other addresses are visited too, so a clash counts only if the
            // addresses overlap.
            if (bind_pair_conflict(sk, sk2, uid, relax, reuseport_ok) && inet_bound_addr_equal(sk, sk2, true))
                return true;
        }
    }
    return false;
}

// Refreshes the summary that lets later binds skip the owner walk. It must run before the socket
// is attached, because it recognises the first owner by the bucket having no owners yet.
extern "C" void bind_fastreuse_update(struct sock* sk, port_bind_bucket* tb, addr_bind_bucket* tb2) {
    // A listener does not count as reusable, so a bucket it joins loses fastreuse and later binds
    // take the full check.
    bool reuse = sk->sk_reuse && sk->sk_state != TCP_LISTEN;
    // The address bucket just made for this socket may already be on the port's list, so a single
    // bucket without owners still means a first bind.
    bool first = list_empty(&tb->bhash2) || (tb2 && list_is_singular(&tb->bhash2) && list_empty(&tb2->owners));
    auto record = [&] {
        tb->fast_uid = sk->sk_uid;
        tb->fast_rcv_saddr = sk->sk_rcv_saddr;
        tb->fast_sk_family = sk->sk_family;
        tb->fast_ipv6_only = sk->sk_ipv6only;
    };
    if (first) {
        tb->fastreuse = reuse;
        if (sk->sk_reuseport) {
            tb->fastreuseport = 1;
            record();
        } else {
            tb->fastreuseport = 0;
        }
    } else {
        // One owner without reuse clears the flag for the bucket, and later owners that do reuse
        // cannot set it again.
        if (!reuse) tb->fastreuse = 0;
        if (sk->sk_reuseport) {
            if (!bind_fastreuseport_match(tb, sk)) {
                // For example, an owner without reuseport sets 0; a later reuseport owner then
                // fails the match, is recorded and sets 2. From then on a bind must match its uid
                // and address to skip the walk.
                tb->fastreuseport = 2;
                record();
            }
        } else {
            tb->fastreuseport = 0;
        }
    }
    if (tb2) {
        tb2->fastreuse = tb->fastreuse;
        tb2->fastreuseport = tb->fastreuseport;
    }
}

// Binds sk to snum, or to a port found by search when snum is 0. Failures, including failed bucket
// allocations, come back as -EADDRINUSE, and buckets created during the call are destroyed again.
extern "C" int conn_get_port(struct sock* sk, unsigned short snum) {
    conn_hash_tables* h = &tcp_hashinfo;
    net* ns = sock_net(sk);
    port_bind_bucket* tb = nullptr;
    addr_bind_bucket* tb2 = nullptr;
    bool found_port = false;
    bool tb_created = false, tb2_created = false;
    bh_guard g;
    if (!snum) {
        if (find_open_port(sk, &tb, &tb2, &snum)) return -EADDRINUSE;
        found_port = true;
    } else {
        tb = find_port_bucket(bind_slot(h, ns, snum), ns, snum);
        tb2 = addr_bind_bucket_find(bind2_slot(h, ns, sk->sk_rcv_saddr, snum), ns, snum, 0, sk);
    }
    if (!tb) {
        tb = port_bind_bucket_create(bind_slot(h, ns, snum), ns, snum, 0);
        if (!tb) return -EADDRINUSE;
        tb_created = true;
    }
    if (!found_port) {
        // The walk is skipped when the bucket has address buckets and its summary already permits
        // sharing, or when sk_reuse is 2, which forces the bind. This is worked out before the
        // address bucket is created, since that could make an empty list look occupied.
        bool skip = !list_empty(&tb->bhash2) &&
                    (sk->sk_reuse == 2 || (tb->fastreuse > 0 && sk->sk_reuse) || bind_fastreuseport_match(tb, sk));
        if (!skip && !checks_all_owners(sk) && bind_any_addr_conflict(sk, snum, true, true)) goto fail;
        if (!tb2) {
            tb2 = addr_bind_bucket_create(bind2_slot(h, ns, sk->sk_rcv_saddr, snum), ns, tb, sk);
            if (!tb2) goto fail;
            tb2_created = true;
        }
        // Unlike the search, a named port is checked with both relaxations on, so reuse and
        // reuseport partners are accepted.
        if (!skip && bind_conflict(sk, tb, tb2, true, true)) goto fail;
    } else if (!tb2) {
        tb2 = addr_bind_bucket_create(bind2_slot(h, ns, sk->sk_rcv_saddr, snum), ns, tb, sk);
        if (!tb2) goto fail;
        tb2_created = true;
    }
    bind_fastreuse_update(sk, tb, tb2);
    // A socket that starts listening on a port it already holds comes here again; it keeps its
    // attachment, and the warning below checks that the lookup found the same buckets.
    if (!conn_sk(sk)->bind_bucket) sock_attach_bind_buckets(sk, tb, tb2, snum);
    WARN_ON(conn_sk(sk)->bind_bucket != tb || conn_sk(sk)->bind2_bucket != tb2);
    return 0;
fail:
    if (tb2_created) addr_bind_bucket_destroy(tb2);
    if (tb_created) port_bind_bucket_destroy(tb);
    return -EADDRINUSE;
}

// ---- timers ----

extern "C" void conn_timers_init(struct sock* sk, void (*retransmit)(wheel_timer*), void (*delack)(wheel_timer*),
                                 void (*keepalive)(wheel_timer*)) {
    conn_sock* icsk = conn_sk(sk);
    timer_setup(&icsk->retransmit_timer, retransmit, 0);
    timer_setup(&icsk->delack_timer, delack, 0);
    timer_setup(&icsk->keepalive_timer, keepalive, 0);
    icsk->timer_event = 0;
    icsk->ack_state.ack_flags = 0;
}

namespace {
// A pending timer owns a socket reference. It is dropped here only if the deletion found the timer
// pending; otherwise the handler has that reference or there was none.
void stop_timer_put(struct sock* sk, wheel_timer* t, bool sync) {
    if (sync ? timer_delete_sync(t) : timer_delete(t)) sock_put(sk);
}
} // namespace

extern "C" void conn_timers_stop(struct sock* sk) {
    conn_sock* icsk = conn_sk(sk);
    icsk->timer_event = 0;
    icsk->ack_state.ack_flags = 0;
    stop_timer_put(sk, &icsk->retransmit_timer, false);
    stop_timer_put(sk, &icsk->delack_timer, false);
    stop_timer_put(sk, &icsk->keepalive_timer, false);
}

// Also waits for handlers already running, so the caller must not hold a lock that one of them
// needs.
extern "C" void conn_timers_stop_sync(struct sock* sk) {
    conn_sock* icsk = conn_sk(sk);
    icsk->timer_event = 0;
    icsk->ack_state.ack_flags = 0;
    stop_timer_put(sk, &icsk->retransmit_timer, true);
    stop_timer_put(sk, &icsk->delack_timer, true);
    stop_timer_put(sk, &icsk->keepalive_timer, true);
}

// Arms a connection timer, holding a socket reference while it is pending.
extern "C" void conn_reset_timer(struct sock* sk, int what, unsigned long when, unsigned long max_when) {
    conn_sock* icsk = conn_sk(sk);
    if (when > max_when) when = max_when;
    wheel_timer* t;
    if (what == ICSK_TIME_DACK) {
        icsk->ack_state.ack_flags |= ICSK_ACK_TIMER;
        icsk->ack_state.timeout = (u32)(jiffies + when);
        t = &icsk->delack_timer;
    } else {
        icsk->timer_event = (u8)what;
        icsk->timeout = (u32)(jiffies + when);
        t = &icsk->retransmit_timer;
    }
    // mod_timer returns 0 when the timer was idle, and only then is a new reference taken.
    // Re-arming a pending timer keeps the one it has, so one deletion balances it.
    if (!mod_timer(t, jiffies + when)) sock_hold(sk);
}

// Clearing the delayed ACK also wipes the other ACK flags and the retry count, not just the timer
// bit.
extern "C" void conn_clear_xmit_timer(struct sock* sk, int what) {
    conn_sock* icsk = conn_sk(sk);
    if (what == ICSK_TIME_DACK) {
        icsk->ack_state.ack_flags = 0;
        icsk->ack_state.ack_retry = 0;
        stop_timer_put(sk, &icsk->delack_timer, false);
    } else {
        icsk->timer_event = 0;
        stop_timer_put(sk, &icsk->retransmit_timer, false);
    }
}

// ---- connection requests ----

namespace {

// A request is young until its first timeout. num_timeout must therefore still match what was
// counted, or the young count would drift.
void listener_counts_remove(struct sock* lsk, conn_request* req) {
    atomic_dec(&conn_sk(lsk)->listen_q.qlen);
    if (req->num_timeout == 0) atomic_dec(&conn_sk(lsk)->listen_q.young);
}

// Returns true to just one caller, as the node is reinitialised on removal. That caller owes the
// table's reference and the listener's counts.
bool request_unlink(conn_request* req) {
    bh_guard g;
    if (!req->sk.sk_node.next || list_empty(&req->sk.sk_node)) return false;
    list_del_init(&req->sk.sk_node);
    return true;
}

void request_timer_fired(wheel_timer* t);

// A copy of a closing listener's request for the listener nsk of its group
// that takes it over; the caller's reference on nsk passes to the copy.
// Everything but the table link, the count and the timer is kept.
conn_request* request_clone_for(const conn_request* req, struct sock* nsk) {
    auto* nreq = (conn_request*)kmem_cache_alloc(req->rsk_ops->slab, GFP_ATOMIC | __GFP_NOWARN);
    if (!nreq) {
        // The reference on nsk is consumed on failure as well, so callers must not drop it again.
        NET_INC_STATS(sock_net(nsk), NET_MIB_TCPMIGRATEREQFAILURE);
        sock_put(nsk);
        return nullptr;
    }
    memcpy(nreq, req, sizeof(*nreq));
    nreq->saved_syn = nullptr;  // stays with the request it was copied from
    if (nreq->pktopts) skb_ref(nreq->pktopts);  // each request releases its own
    INIT_LIST_HEAD(&nreq->sk.sk_node);
    INIT_LIST_HEAD(&nreq->sk.sk_bind_node);
    refcount_set(&nreq->sk.sk_refcnt, 1);
    timer_setup(&nreq->rsk_timer, request_timer_fired, TIMER_PINNED);
    nreq->rsk_listener = nsk;
    nreq->dl_next = nullptr;
    return nreq;
}

} // namespace

// Creates the slabs for requests and time-wait sockets once per ops table; a protocol whose table
// already has a slab reuses it. If the second creation fails, the first slab stays and a later
// call picks it up.
extern "C" int conn_proto_ops_register(proto_record* prot) {
    auto* rsk = const_cast<reqsk_ops*>(prot->rsk_prot);
    if (rsk && !rsk->slab) {
        snprintf(rsk->slab_name, sizeof(rsk->slab_name), "request_sock_%s", prot->name);
        rsk->slab = kmem_cache_create(rsk->slab_name, rsk->obj_size, 0, SLAB_HWCACHE_ALIGN, nullptr);
        if (!rsk->slab) {
            pr_crit("%s: Can't create request sock SLAB cache!\n", prot->name);
            return -ENOMEM;
        }
    }
    auto* tw = const_cast<timewait_ops*>(prot->twsk_prot);
    if (tw && !tw->slab) {
        snprintf(tw->slab_name, sizeof(tw->slab_name), "tw_sock_%s", prot->name);
        tw->slab = kmem_cache_create(tw->slab_name, tw->obj_size, 0, SLAB_HWCACHE_ALIGN, nullptr);
        if (!tw->slab) {
            pr_crit("%s: Can't create timewait sock SLAB cache!\n", prot->name);
            return -ENOMEM;
        }
    }
    return 0;
}

// With attach the request holds a reference on the listener, which reqsk_free_now drops. Without
// it rsk_listener stays null, and such a request must not reach the timer handler, which reads the
// listener.
extern "C" conn_request* conn_request_alloc(const reqsk_ops* ops, struct sock* listener, bool attach) {
    auto* req = (conn_request*)kmem_cache_alloc(ops->slab, GFP_ATOMIC | __GFP_NOWARN);
    if (!req) return nullptr;
    memset(req, 0, ops->obj_size);
    if (attach) {
        u32 old = refcount_read(&listener->sk_refcnt);
        if (!old) {
            kmem_cache_free(ops->slab, req);
            return nullptr;
        }
        sock_hold(listener);
    }
    req->rsk_ops = ops;
    req->rsk_listener = attach ? listener : nullptr;
    req->sk.sk_prot = listener->sk_prot;
    INIT_LIST_HEAD(&req->sk.sk_node);
    INIT_LIST_HEAD(&req->sk.sk_bind_node);
    req->sk.sk_tx_queue_mapping = 0xffff;
    // The count stays 0 until conn_request_hash_add sets it; a request given up before that is
    // freed with reqsk_free_now, not with a put.
    refcount_set(&req->sk.sk_refcnt, 0);
    req->sk.sk_state = TCP_NEW_SYN_RECV;
    req->sk.sk_net = sock_net(listener);
    req->sk.sk_family = listener->sk_family;
    timer_setup(&req->rsk_timer, request_timer_fired, TIMER_PINNED);
    return req;
}

// Frees without looking at the reference count, so nobody else may still reach the request. The
// ops pointer is read first because the slab is needed after the destructor has run.
extern "C" void reqsk_free_now(conn_request* req) {
    const reqsk_ops* ops = req->rsk_ops;
    if (ops->destructor) ops->destructor(req);
    if (req->rsk_listener) sock_put(req->rsk_listener);
    kfree(req->saved_syn);
    kmem_cache_free(ops->slab, req);
}

extern "C" void conn_request_put(conn_request* req) {
    if (refcount_dec_and_test(&req->sk.sk_refcnt)) reqsk_free_now(req);
}

// Returns false if the table refuses the request, leaving it without references, timer or counts.
extern "C" bool conn_request_hash_add(struct sock* sk, conn_request* req) {
    bool dup = false;
    if (!ehash_insert_checked(&req->sk, nullptr, &dup)) return false;
    req->timeout = 1000;
    // The three references belong to the table, the pending timer and the caller.
    refcount_set(&req->sk.sk_refcnt, 3);
    mod_timer(&req->rsk_timer, jiffies + req->timeout);
    atomic_inc(&conn_sk(sk)->listen_q.young);
    atomic_inc(&conn_sk(sk)->listen_q.qlen);
    return true;
}

// Drops the timer's reference if the timer was pending, and the table's reference and the counts
// if the request was still linked. The caller's own reference stays. It waits for a running
// handler, so the handler itself cannot call it.
extern "C" bool conn_request_drop(struct sock* sk, conn_request* req) {
    bool linked = request_unlink(req);
    if (timer_delete_sync(&req->rsk_timer)) conn_request_put(req);
    if (linked) {
        listener_counts_remove(sk, req);
        conn_request_put(req);
    }
    return linked;
}

extern "C" void conn_request_drop_put(struct sock* sk, conn_request* req) {
    conn_request_drop(sk, req);
    conn_request_put(req);
}

extern "C" void tcp_request_timeout_count(conn_request* req);

namespace {
// Runs holding the timer's reference on the request. It either re-arms the timer, which keeps that
// reference, or gives the reference up at the end.
void request_timer_fired(wheel_timer* t) {
    conn_request* oreq = container_of(t, conn_request, rsk_timer);
    conn_request* req = oreq;
    conn_request* nreq = nullptr;  // the copy another listener takes over
    struct sock* lsk = req->rsk_listener;
    netns_tcp* tn = net_tcp(sock_net(lsk));
    if (lsk->sk_state != TCP_LISTEN) {
        // The listener has closed, so the request moves to another listener of the group or is
        // dropped if none is found.
        struct sock* nsk = reuseport_pick_migration_target(lsk, &req->sk, nullptr);
        if (!nsk) goto drop;
        nreq = request_clone_for(req, nsk);
        if (!nreq) goto drop;
        // The table's, the timer's, and ours until it replaces the original.
        refcount_set(&nreq->sk.sk_refcnt, 3);
        // The copy is counted on its new listener before its fate is known; the failure path below
        // takes the counts back.
        atomic_inc(&conn_sk(nsk)->listen_q.qlen);
        if (req->num_timeout == 0) atomic_inc(&conn_sk(nsk)->listen_q.young);
        req = nreq;
        lsk = nsk;
    }
    {
        conn_sock* icsk = conn_sk(lsk);
        int max_retries = icsk->syn_retry_limit ? icsk->syn_retry_limit : tn->tcp_synack_retries;
        int qlen = atomic_read(&icsk->listen_q.qlen);
        int thresh = max_retries;
        u32 maxb = lsk->sk_max_ack_backlog > 8 ? lsk->sk_max_ack_backlog : 8;
        // Once the queue is more than half full, old requests get fewer retries. With backlog 128,
        // qlen 100, 40 young and 5 retries: 200 exceeds 128, 100 is not below 80, so the limit
        // falls to 4, and 100 is below 160, which ends the loop. The limit is not lowered below 2.
        if ((u32)(qlen << 1) > maxb) {
            int young = atomic_read(&icsk->listen_q.young) << 1;
            while (thresh > 2) {
                if (qlen < young) break;
                thresh--;
                young <<= 1;
            }
        }
        u8 defer = icsk->listen_q.defer_accept;
        bool expire, resend;
        if (!defer) {
            expire = req->num_timeout >= thresh;
            resend = true;
        } else {
            // With defer_accept a request whose ACK has arrived is kept waiting for data. For
            // defer 3 it stays silent at counts 0 and 1, resends at 2, and may expire from 3 on.
            expire = req->num_timeout >= thresh && (!req->acked || req->num_timeout >= defer);
            resend = !req->acked || req->num_timeout >= defer - 1;
        }
        tcp_request_timeout_count(req);
        // The timer continues if no resend was due, if the resend succeeded by returning 0, or if
        // the peer has already acknowledged; a failed resend otherwise ends the request.
        if (!expire && (!resend || !tcp_synack_resend(lsk, req) || req->acked)) {
            tcp_ecn_request_synack_resent(req);
            if (req->num_timeout++ == 0) atomic_dec(&icsk->listen_q.young);
            // The wait doubles with each timeout: from 1000 jiffies to 2000, then 4000, up to the
            // listener's ceiling.
            u32 tmo = req->timeout << req->num_timeout;
            if (tmo > icsk->rto_ceiling) tmo = icsk->rto_ceiling;
            mod_timer(&req->rsk_timer, jiffies + tmo);
            if (!nreq) return;
            if (ehash_insert_checked(&nreq->sk, &oreq->sk, nullptr)) {
                // The copy holds the original's place in the table now
                // (the table's reference on the original went with it).
                NET_INC_STATS(sock_net(lsk), NET_MIB_TCPMIGRATEREQSUCCESS);
                // The original's num_timeout was not advanced, only the copy's, so this removes
                // exactly what the old listener had counted. The puts then release the handler's
                // reference on the original and the extra one on the copy.
                listener_counts_remove(oreq->rsk_listener, oreq);
                conn_request_put(oreq);
                conn_request_put(nreq);
                return;
            }
            // The original left the table meanwhile: the copy goes too.
            timer_delete(&nreq->rsk_timer);
        }
    }
    if (nreq) {
        NET_INC_STATS(sock_net(lsk), NET_MIB_TCPMIGRATEREQFAILURE);
        listener_counts_remove(nreq->rsk_listener, nreq);
        reqsk_free_now(nreq);
    }
drop:
    // The table's reference and the counts are released only if this call did the unlinking;
    // another path may have removed the request first. The final put is the timer's.
    if (request_unlink(oreq)) {
        listener_counts_remove(oreq->rsk_listener, oreq);
        conn_request_put(oreq);
    }
    conn_request_put(oreq);
}
} // namespace

// ---- children and the accept queue ----

extern "C" struct sock* sk_clone_common(const struct sock* sk, gfp_t prio);
extern "C" void tcp_fastopen_rst_flush(struct sock* sk);

// Builds a child in SYN_RECV from the listener, replacing whatever belongs to the listener alone.
// Ports and addresses come from the request, since the listener may be bound to a wildcard.
extern "C" struct sock* conn_child_clone(const struct sock* sk, const conn_request* req, gfp_t prio) {
    struct sock* newsk = sk_clone_common(sk, prio);
    if (!newsk) return nullptr;
    conn_sock* icsk = conn_sk(newsk);
    // The clone carries the listener's bind pointers and list links; they are cleared so the child
    // does not appear to own the listener's places in those lists.
    icsk->bind_bucket = nullptr;
    icsk->bind2_bucket = nullptr;
    INIT_LIST_HEAD(&newsk->sk_bind_node);
    INIT_LIST_HEAD(&newsk->sk_node);
    newsk->sk_dport = req->sk.sk_dport;
    newsk->sk_num = req->sk.sk_num;
    inet_sk(newsk)->inet_sport = htons(req->sk.sk_num);
    newsk->sk_bound_dev_if = req->sk.sk_bound_dev_if;
    newsk->sk_daddr = req->sk.sk_daddr;
    newsk->sk_rcv_saddr = req->sk.sk_rcv_saddr;
    memcpy(newsk->sk_v6_daddr, req->sk.sk_v6_daddr, 16);
    memcpy(newsk->sk_v6_rcv_saddr, req->sk.sk_v6_rcv_saddr, 16);
    inet_sk(newsk)->inet_saddr = req->sk.sk_rcv_saddr;
    sock_reset_flag(newsk, SOCK_RCU_FREE);
    newsk->sk_reuseport_cb = nullptr;
    // The multicast memberships stay with the listener; sharing the list would leave two sockets
    // owning it.
    inet_sk(newsk)->mc_list = nullptr;
    newsk->sk_mark = req->mark;
    newsk->sk_cookie = 0;
    icsk->retransmit_count = 0;
    icsk->backoff_exp = 0;
    icsk->probe_count = 0;
    icsk->probe_stamp = 0;
    // The copied queue would point at the listener's own waiting requests, and its lock may have
    // been copied while held.
    memset(&icsk->listen_q, 0, sizeof(icsk->listen_q));
    spin_lock_init(&icsk->listen_q.lock);
    spin_lock_init(&icsk->listen_q.fastopenq.lock);
    // The listener's upper-layer protocol copies its state into the child.
    if (icsk->ulp_ops) {
        // A protocol without a clone hook, or whose module is going away, is detached from the
        // child. Otherwise the child holds its own module reference.
        if (icsk->ulp_ops->clone && try_module_get(icsk->ulp_ops->owner))
            icsk->ulp_ops->clone(req, newsk, prio);
        else
            icsk->ulp_ops = nullptr;
    }
    inet_sk_state_set(newsk, TCP_SYN_RECV);
    return newsk;
}

// Queues the request with its child and takes over the caller's reference on the request. If the
// listener has stopped, the child is destroyed and null is returned, with the request left to the
// caller.
extern "C" struct sock* conn_accept_enqueue(struct sock* sk, conn_request* req, struct sock* child) {
    listen_queue* q = &conn_sk(sk)->listen_q;
    spin_lock_bh(&q->lock);
    // The state is tested under the queue lock. Provided the state changes before conn_listen_stop
    // drains the queue, a request is either seen by the drain or refused here.
    if (sk->sk_state != TCP_LISTEN) {
        spin_unlock_bh(&q->lock);
        conn_child_forget(sk, req, child);
        return nullptr;
    }
    req->child = child;
    req->dl_next = nullptr;
    if (!q->accept_head)
        q->accept_head = req;
    else
        q->accept_tail->dl_next = req;
    q->accept_tail = req;
    sk->sk_ack_backlog++;
    spin_unlock_bh(&q->lock);
    return child;
}

// On success the child comes back still locked and the caller's reference on req is used up. On
// null the child has been unlocked and put, while that reference on req remains the caller's.
extern "C" struct sock* conn_handshake_complete(struct sock* sk, struct sock* child, conn_request* req,
                                                bool own_req) {
    if (!own_req) {
        bh_unlock_sock(child);
        sock_put(child);
        return nullptr;
    }
    // The child took the request's place in the table: it leaves the
    // listener's counts here, and its timer stops.
    if (!conn_request_drop(req->rsk_listener, req)) listener_counts_remove(req->rsk_listener, req);
    if (req->rsk_listener != sk) {
        // The final ACK reached another listener of the group after the
        // request's own stopped listening: the child queues there.
        sock_hold(sk);
        conn_request* nreq = request_clone_for(req, sk);
        if (!nreq) {
            conn_child_forget(sk, req, child);
        } else if (conn_accept_enqueue(sk, nreq, child)) {
            NET_INC_STATS(sock_net(sk), NET_MIB_TCPMIGRATEREQSUCCESS);
            conn_request_put(req);
            return child;
        } else {
            NET_INC_STATS(sock_net(sk), NET_MIB_TCPMIGRATEREQFAILURE);
            reqsk_free_now(nreq);
        }
    } else if (conn_accept_enqueue(sk, req, child)) {
        return child;
    }
    bh_unlock_sock(child);
    sock_put(child);
    return nullptr;
}

extern "C" void tcp_disconnect_child(struct sock* child);

// Destroys a child that nobody will accept. conn_destroy drops one reference, so the caller needs
// another to unlock the child afterwards. The orphan count raised here is lowered there.
extern "C" void conn_child_forget(struct sock* sk, conn_request*, struct sock* child) {
    (void)sk;
    tcp_disconnect_child(child);
    sock_set_flag(child, SOCK_DEAD);
    child->sk_socket = nullptr;
    child->sk_wq = nullptr;
    atomic_inc(&tcp_orphan_count);
    conn_destroy(child);
}

// The comparison is strict, so a backlog of 128 admits 129 children and a backlog of 0 still
// admits one.
extern "C" bool conn_accept_queue_full(const struct sock* sk) {
    return READ_ONCE(sk->sk_ack_backlog) > READ_ONCE(sk->sk_max_ack_backlog);
}

extern "C" struct sock* conn_accept(struct sock* sk, proto_accept_arg* arg) {
    listen_queue* q = &conn_sk(sk)->listen_q;
    struct sock* newsk = nullptr;
    conn_request* req;
    int error;
    lock_sock_nested(sk, 0);
    error = -EINVAL;
    if (sk->sk_state != TCP_LISTEN) goto out_err;
    if (!q->accept_head) {
        long timeo = sock_rcvtimeo(sk, arg->flags & 0x800);
        error = -EAGAIN;
        if (!timeo) goto out_err;
        for (;;) {
            waitqueue_entry e;
            init_wait_entry(&e, WQ_FLAG_EXCLUSIVE);
            prepare_to_wait(&sk->sk_wq->wait, &e, TASK_INTERRUPTIBLE);
            release_sock(sk);
            // The queue is checked again after joining the wait queue, so a child that arrived in
            // between is not slept past. The socket lock is released while waiting.
            if (!q->accept_head) timeo = schedule_timeout(timeo);
            lock_sock_nested(sk, 0);
            finish_wait(&sk->sk_wq->wait, &e);
            error = 0;
            // A waiting child wins over the other outcomes; a stopped listener, a signal and an
            // expired timeout are looked at in that order.
            if (q->accept_head) break;
            error = -EINVAL;
            if (sk->sk_state != TCP_LISTEN) break;
            error = sock_intr_errno(timeo);
            if (signal_pending(current)) break;
            error = -EAGAIN;
            if (!timeo) break;
        }
        if (error) goto out_err;
    }
    spin_lock_bh(&q->lock);
    req = q->accept_head;
    q->accept_head = req->dl_next;
    if (!q->accept_head) q->accept_tail = nullptr;
    sk->sk_ack_backlog--;
    arg->is_empty = !q->accept_head;
    spin_unlock_bh(&q->lock);
    // The queue's reference on the child passes to the caller, and the request is no longer
    // needed.
    newsk = req->child;
    conn_request_put(req);
    release_sock(sk);
    return newsk;
out_err:
    release_sock(sk);
    arg->err = error;
    return nullptr;
}

extern "C" int conn_listen_start(struct sock* sk) {
    conn_sock* icsk = conn_sk(sk);
    icsk->listen_q.accept_head = icsk->listen_q.accept_tail = nullptr;
    spin_lock_init(&icsk->listen_q.lock);
    atomic_set(&icsk->listen_q.qlen, 0);
    atomic_set(&icsk->listen_q.young, 0);
    sk->sk_ack_backlog = 0;
    memset(&icsk->ack_state, 0, sizeof(icsk->ack_state));
    // The state changes before the port is checked again, so other binders already see a listener,
    // and the bucket's fastreuse is cleared for it. A failure puts the state back to CLOSE.
    inet_sk_state_set(sk, TCP_LISTEN);
    int err = -EADDRINUSE;
    if (!sk->sk_prot->get_port(sk, sk->sk_num)) {
        inet_sk(sk)->inet_sport = htons(sk->sk_num);
        sk_dst_store(sk, nullptr);
        err = sk->sk_prot->hash(sk);
        if (!err) return 0;
    }
    inet_sk_state_set(sk, TCP_CLOSE);
    return err;
}

// Empties the accept queue one request at a time, handing the children to another listener or
// destroying them. The state must have left LISTEN beforehand, or new children could still be
// queued.
extern "C" void conn_listen_stop(struct sock* sk) {
    listen_queue* q = &conn_sk(sk)->listen_q;
    for (;;) {
        spin_lock_bh(&q->lock);
        conn_request* req = q->accept_head;
        if (req) {
            q->accept_head = req->dl_next;
            if (!q->accept_head) q->accept_tail = nullptr;
            sk->sk_ack_backlog--;
        }
        spin_unlock_bh(&q->lock);
        if (!req) break;
        struct sock* child = req->child;
        local_bh_disable();
        bh_lock_sock(child);
        // This extra reference keeps the child valid until the unlock below, even if
        // conn_child_forget drops the queue's.
        sock_hold(child);
        // Another listener of the group may take the child over.
        struct sock* nsk = reuseport_pick_migration_target(sk, child, nullptr);
        conn_request* nreq = nsk ? request_clone_for(req, nsk) : nullptr;
        if (!nreq) {
            conn_child_forget(sk, req, child);
        } else if (conn_accept_enqueue(nreq->rsk_listener, nreq, child)) {
            NET_INC_STATS(sock_net(sk), NET_MIB_TCPMIGRATEREQSUCCESS);
            nreq->rsk_listener->sk_data_ready(nreq->rsk_listener);
        } else {
            NET_INC_STATS(sock_net(sk), NET_MIB_TCPMIGRATEREQFAILURE);
            // A refused enqueue has already destroyed the child, so only the copy is left to free.
            reqsk_free_now(nreq);
        }
        conn_request_put(req);
        bh_unlock_sock(child);
        sock_put(child);
        local_bh_enable();
        cond_resched();
    }
    WARN_ON_ONCE(sk->sk_ack_backlog);
    tcp_fastopen_rst_flush(sk);
}

// Expects a closed socket marked dead and already counted as an orphan, and drops one reference at
// the end. conn_child_forget and conn_prepare_forced_close do that marking and counting.
extern "C" void conn_destroy(struct sock* sk) {
    WARN_ON(sk->sk_state != TCP_CLOSE);
    WARN_ON(!sock_flag(sk, SOCK_DEAD));
    if (sk->sk_prot->destroy) sk->sk_prot->destroy(sk);
    skb_queue_purge(&sk->sk_receive_queue);
    skb_queue_purge(&sk->sk_error_queue);
    atomic_dec(&tcp_orphan_count);
    sock_put(sk);
}

extern "C" void conn_prepare_forced_close(struct sock* sk) {
    sock_set_flag(sk, SOCK_DEAD);
    atomic_inc(&tcp_orphan_count);
}

namespace {

// The flow of a request's (or its child's) segments back to the peer.
rtable* request_flow_route(const struct sock* sk, ip_flow_key* fl, const conn_request* req) {
    memset(fl, 0, sizeof(*fl));
    fl->oif = req->sk.sk_bound_dev_if;
    fl->mark = req->mark;
    // The two low bits of the TOS byte are the ECN field and take no part in routing: 0x13 becomes
    // 0x10.
    fl->tos = inet_sk(sk)->tos & ~3;
    fl->scope = sock_flag(sk, SOCK_LOCALROUTE) ? RT_SCOPE_LINK : RT_SCOPE_UNIVERSE;
    fl->proto = sk->sk_protocol ? sk->sk_protocol : IPPROTO_TCP;
    if (inet_test_bit(INET_FLAGS_TRANSPARENT, sk) || inet_test_bit(INET_FLAGS_HDRINCL, sk))
        fl->flags |= FLOWI_FLAG_ANYSRC;
    fl->daddr = req->sk.sk_daddr;
    // The source is the address the peer contacted, as recorded in the request, because a wildcard
    // listener has none of its own.
    fl->saddr = req->sk.sk_rcv_saddr;
    fl->dport = req->sk.sk_dport;
    fl->sport = htons(req->sk.sk_num);
    fl->uid = (u32)sk->sk_uid;
    rtable* rt = ip_route_output_flow(sock_net(sk), fl, sk);
    if (IS_ERR(rt)) {
        IP_INC_STATS(sock_net(sk), IPSTATS_MIB_OUTNOROUTES);
        return nullptr;
    }
    return rt;
}

} // namespace

extern "C" rtable* conn_request_route(const struct sock* sk, ip_flow_key* fl, const conn_request* req) {
    return request_flow_route(sk, fl, req);
}

// Fills the flow stored in the child itself, so it stays available there after the lookup, whereas
// conn_request_route uses the caller's.
extern "C" rtable* conn_child_route(const struct sock* sk, struct sock* child, const conn_request* req) {
    return request_flow_route(sk, &tcp_sk(child)->flow, req);
}
