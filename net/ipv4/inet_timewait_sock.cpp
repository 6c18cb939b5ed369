// Time-wait records: a closed connection's four-tuple and port kept under
// a timer so late segments are recognised and the tuple is not reused too
// early; allocation against the namespace limit, the exchange with the
// full socket in the tables, the timer, removal and the purge of dying
// namespaces.
#include <orvex/bug.h>
#include <orvex/interrupt.h>
#include <orvex/jiffies.h>
#include <orvex/string.h>
#include <orvex/module.h>
#include <orvex/slab.h>
#include <orvex/tcp.h>

namespace {

bool tw_hashed(const timewait_rec* tw) { return tw->sk.sk_node.next && !list_empty(&tw->sk.sk_node); }

void tw_free(timewait_rec* tw) {
    const proto_record* prot = tw->sk.sk_prot;
    const timewait_ops* ops = prot->twsk_prot;
    if (ops->destructor) ops->destructor(&tw->sk);
    kmem_cache_free(ops->slab, tw);
    module_put(prot->owner);
}

void tw_kill(timewait_rec* tw) {
    conn_hash_tables* h = tw->tw_dr->hashinfo;
    {
        bh_guard g;
        if (tw_hashed(tw)) {
            list_del_init(&tw->sk.sk_node);
            timewait_put(tw);
        }
        timewait_bind_unhash(tw, h);
    }
    refcount_dec(&tw->tw_dr->tw_refcount);
    timewait_put(tw);
}

void tw_timer_fired(wheel_timer* t) { tw_kill(container_of(t, timewait_rec, tw_timer)); }

} // namespace

extern "C" timewait_rec* timewait_alloc(const struct sock* sk, tw_accounting* dr, int substate) {
    if ((u32)(refcount_read(&dr->tw_refcount) - 1) >= (u32)dr->sysctl_max_tw_buckets) return nullptr;
    const timewait_ops* ops = sk->sk_prot->twsk_prot;
    auto* tw = (timewait_rec*)kmem_cache_alloc(ops->slab, GFP_ATOMIC);
    if (!tw) return nullptr;
    memset(tw, 0, ops->obj_size);
    struct sock* t = &tw->sk;
    t->sk_daddr = sk->sk_daddr;
    t->sk_rcv_saddr = sk->sk_rcv_saddr;
    memcpy(t->sk_v6_daddr, sk->sk_v6_daddr, 16);
    memcpy(t->sk_v6_rcv_saddr, sk->sk_v6_rcv_saddr, 16);
    t->sk_ipv6only = sk->sk_ipv6only;
    t->sk_hash = sk->sk_hash;
    t->sk_bound_dev_if = sk->sk_bound_dev_if;
    t->sk_num = sk->sk_num;
    t->sk_dport = sk->sk_dport;
    t->sk_family = sk->sk_family;
    t->sk_reuse = sk->sk_reuse;
    t->sk_reuseport = sk->sk_reuseport;
    t->sk_prot = sk->sk_prot;
    t->sk_cookie = sk->sk_cookie;
    t->sk_net = sk->sk_net;
    t->sk_state = TCP_TIME_WAIT;
    INIT_LIST_HEAD(&t->sk_node);
    INIT_LIST_HEAD(&t->sk_bind_node);
    tw->tw_sport = inet_sk(sk)->inet_sport;
    tw->tw_tos = inet_sk(sk)->tos;
    if (inet_test_bit(INET_FLAGS_TRANSPARENT, sk)) tw->tw_flags |= 0x80000000u;
    if (sk->sk_userlocks & SOCK_CONNECT_BIND) tw->tw_flags |= TW_CONNECT_BIND;
    tw->tw_substate = (u8)substate;
    tw->tw_dr = dr;
    timer_setup(&tw->tw_timer, tw_timer_fired, TIMER_PINNED);
    refcount_set(&t->sk_refcnt, 0);
    try_module_get(sk->sk_prot->owner);
    return tw;
}

extern "C" void timewait_hash_replace(timewait_rec* tw, struct sock* sk, conn_hash_tables*) {
    conn_sock* icsk = conn_sk(sk);
    bh_guard g;
    tw->tw_tb = icsk->bind_bucket;
    tw->tw_tb2 = icsk->bind2_bucket;
    WARN_ON(!tw->tw_tb || !tw->tw_tb2);
    if (tw->tw_tb2) list_add(&tw->sk.sk_bind_node, &tw->tw_tb2->owners);
    // The record holds the port in the socket's place.
    if (tw->tw_tb2) list_del_init(&sk->sk_bind_node);
    icsk->bind_bucket = nullptr;
    icsk->bind2_bucket = nullptr;
    refcount_set(&tw->sk.sk_refcnt, 3);
    if (sk->sk_node.next && !list_empty(&sk->sk_node)) {
        list_add(&tw->sk.sk_node, &sk->sk_node);
        list_del_init(&sk->sk_node);
        sock_prot_inuse_add(sock_net(sk), sk->sk_prot, -1);
    }
}

extern "C" void timewait_arm(timewait_rec* tw, int timeo, bool rearm) {
    if (!rearm) {
        net* ns = tw->sk.sk_net;
        NET_INC_STATS(ns, timeo <= 4000 ? NET_MIB_TWKILLED : NET_MIB_TW);
        BUG_ON(timer_pending(&tw->tw_timer));
        mod_timer(&tw->tw_timer, jiffies + timeo);
        refcount_inc(&tw->tw_dr->tw_refcount);
    } else {
        timer_modify_if_pending(&tw->tw_timer, jiffies + timeo);
    }
}

extern "C" void timewait_deschedule_put(timewait_rec* tw) {
    if (timer_shutdown_sync(&tw->tw_timer)) tw_kill(tw);
    timewait_put(tw);
}

extern "C" void timewait_put(timewait_rec* tw) {
    if (refcount_dec_and_test(&tw->sk.sk_refcnt)) tw_free(tw);
}

extern "C" void timewait_bind_unhash(timewait_rec* tw, conn_hash_tables*) {
    port_bind_bucket* tb = tw->tw_tb;
    if (!tb) return;
    addr_bind_bucket* tb2 = tw->tw_tb2;
    list_del_init(&tw->sk.sk_bind_node);
    tw->tw_tb = nullptr;
    tw->tw_tb2 = nullptr;
    if (tb2) addr_bind_bucket_destroy(tb2);
    port_bind_bucket_destroy(tb);
    timewait_put(tw);
}

extern "C" void timewait_purge(conn_hash_tables* h) {
    for (u32 slot = 0; slot <= h->ehash_mask; slot++) {
    restart:
        struct sock* sk;
        local_bh_disable();
        list_for_each_entry(sk, &h->ehash[slot], sk_node) {
            if (sk->sk_state != TCP_TIME_WAIT && sk->sk_state != TCP_NEW_SYN_RECV) continue;
            if (refcount_read(&sk->sk_net->count)) continue;
            if (!refcount_inc_not_zero(&sk->sk_refcnt)) continue;
            if (sk->sk_state == TCP_TIME_WAIT) {
                local_bh_enable();
                timewait_deschedule_put(tw_rec(sk));
            } else {
                conn_request* req = conn_req(sk);
                conn_request_drop(req->rsk_listener, req);
                local_bh_enable();
                conn_request_put(req);
            }
            goto restart;
        }
        local_bh_enable();
    }
}

extern "C" int timewait_count(const net* ns) {
    netns_tcp* t = net_tcp(ns);
    return t ? (int)refcount_read(&t->tw.tw_refcount) - 1 : 0;
}
