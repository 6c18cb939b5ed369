// Long-lived records per remote address with a token bucket for rate
// limits, kept per namespace in a red-black tree read without locks.
#pragma once

#include <orvex/atomic.h>
#include <orvex/rbtree.h>
#include <orvex/rcupdate.h>
#include <orvex/refcount.h>
#include <orvex/spinlock.h>
#include <orvex/types.h>

struct inetpeer_addr {
    u32 key[4];  // IPv4: address, layer-3 domain index; IPv6: the address
    u16 family;
};

struct inet_peer {
    rb_tree_node rb_node;
    inetpeer_addr daddr;
    u32 rate_tokens;
    u32 n_redirects;
    unsigned long rate_last;
    union {
        atomic_t rid;  // the fragment counter while alive
        rcu_head rcu;
    };
    unsigned long dtime;  // last use
    refcount_t refcnt;
};

struct inet_peer_root {
    rb_tree_root rb_root;
    u32 seq;  // odd while a writer changes the tree
    spinlock_t lock;
    int total;
};

extern int inet_peer_threshold, inet_peer_minttl, inet_peer_maxttl;

extern "C" {
void inet_peer_root_init(inet_peer_root* bp);
inet_peer* inet_peer_find_create(inet_peer_root* base, const inetpeer_addr* daddr);
void inet_peer_put(inet_peer* p);
bool inet_peer_token_allow(inet_peer* peer, int timeout);
void inet_peer_tree_clear(inet_peer_root* base);
}

static inline void inetpeer_set_addr_v4(inetpeer_addr* a, u32 ip, int l3mdev) {
    a->key[0] = ip;
    a->key[1] = (u32)l3mdev;
    a->key[2] = a->key[3] = 0;
    a->family = 2;
}
