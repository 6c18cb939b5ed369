// Inet peers: one record per remote address, found without locks under a
// sequence count and the RCU read side, created and collected under the
// base's lock; the token bucket that ICMP rate limits draw from.
#include <orvex/errno.h>
#include <orvex/gfp.h>
#include <orvex/inetpeer.h>
#include <orvex/init.h>
#include <orvex/jiffies.h>
#include <orvex/kernel.h>
#include <orvex/mm_types.h>
#include <orvex/mmzone.h>
#include <orvex/net_namespace.h>
#include <orvex/slab.h>
#include <orvex/string.h>

int inet_peer_threshold = 65536 + 128;
int inet_peer_minttl = 120000;
int inet_peer_maxttl = 600000;

namespace {

kmem_cache* peer_cachep;
constexpr int PEER_MAX_GC = 32;

int inetpeer_addr_cmp(const inetpeer_addr* a, const inetpeer_addr* b) {
    int n = a->family == 2 ? 2 : 4;
    for (int i = 0; i < n; i++) {
        if (a->key[i] == b->key[i]) continue;
        return a->key[i] < b->key[i] ? -1 : 1;
    }
    return 0;
}

u32 seq_begin(const inet_peer_root* b) {
    u32 s;
    while ((s = __atomic_load_n(&b->seq, __ATOMIC_ACQUIRE)) & 1) {
    }
    return s;
}
bool seq_retry(const inet_peer_root* b, u32 s) { return __atomic_load_n(&b->seq, __ATOMIC_ACQUIRE) != s; }

// The walk; with a gc stack the visited records are gathered.
inet_peer* lookup(const inetpeer_addr* daddr, inet_peer_root* base, u32 seq, inet_peer** gc_stack, unsigned* gc_cnt,
                  rb_tree_node** parent_p, rb_tree_node*** pp_p) {
    rb_tree_node **pp = &base->rb_root.rb_node, *parent = nullptr, *next;
    *parent_p = nullptr;
    while (true) {
        next = READ_ONCE(*pp);
        if (!next) break;
        parent = next;
        inet_peer* p = rb_entry(parent, inet_peer, rb_node);
        int cmp = inetpeer_addr_cmp(daddr, &p->daddr);
        if (cmp == 0) {
            if (!refcount_read(&p->refcnt)) break;
            return p;
        }
        if (gc_stack) {
            if (*gc_cnt < PEER_MAX_GC) gc_stack[(*gc_cnt)++] = p;
        } else if (seq_retry(base, seq)) {
            break;
        }
        pp = cmp == -1 ? &next->rb_left : &next->rb_right;
    }
    *parent_p = parent;
    *pp_p = pp;
    return nullptr;
}

void inetpeer_free_rcu(rcu_head* head) { kmem_cache_free(peer_cachep, container_of(head, inet_peer, rcu)); }

void inet_peer_gc(inet_peer_root* base, inet_peer** gc_stack, unsigned gc_cnt) {
    int peer_threshold = inet_peer_threshold, peer_maxttl = inet_peer_maxttl, peer_minttl = inet_peer_minttl;
    unsigned long ttl;
    if (base->total >= peer_threshold) ttl = 0;
    else ttl = (unsigned long)(peer_maxttl - (peer_maxttl - peer_minttl) / 1000 * base->total / peer_threshold * 1000);
    for (unsigned i = 0; i < gc_cnt; i++) {
        inet_peer* p = gc_stack[i];
        unsigned long delta = jiffies - READ_ONCE(p->dtime);
        if (delta < ttl || !refcount_dec_if_one(&p->refcnt)) gc_stack[i] = nullptr;
    }
    for (unsigned i = 0; i < gc_cnt; i++) {
        inet_peer* p = gc_stack[i];
        if (p) {
            rb_erase(&p->rb_node, &base->rb_root);
            base->total--;
            call_rcu(&p->rcu, inetpeer_free_rcu);
        }
    }
}

void touch(inet_peer* p) {
    unsigned long now = jiffies;
    if (READ_ONCE(p->dtime) != now) WRITE_ONCE(p->dtime, now);
}

} // namespace

extern "C" void inet_peer_root_init(inet_peer_root* bp) {
    bp->rb_root.rb_node = nullptr;
    bp->seq = 0;
    spin_lock_init(&bp->lock);
    bp->total = 0;
}

extern "C" inet_peer* inet_peer_find_create(inet_peer_root* base, const inetpeer_addr* daddr) {
    inet_peer* gc_stack[PEER_MAX_GC];
    rb_tree_node *parent, **pp;
    unsigned gc_cnt = 0;
    rcu_read_lock();
    u32 seq = seq_begin(base);
    inet_peer* p = lookup(daddr, base, seq, nullptr, &gc_cnt, &parent, &pp);
    if (p && !seq_retry(base, seq)) {
        touch(p);
        rcu_read_unlock();
        return p;
    }
    rcu_read_unlock();
    spinlock_bh_guard g(&base->lock);
    __atomic_add_fetch(&base->seq, 1, __ATOMIC_RELEASE);
    p = lookup(daddr, base, seq, gc_stack, &gc_cnt, &parent, &pp);
    if (!p) {
        p = (inet_peer*)kmem_cache_alloc(peer_cachep, GFP_ATOMIC);
        if (p) {
            memset(p, 0, sizeof(*p));
            p->daddr = *daddr;
            p->dtime = jiffies;
            refcount_set(&p->refcnt, 1);
            atomic_set(&p->rid, 0);
            p->rate_tokens = 0;
            p->n_redirects = 0;
            p->rate_last = jiffies - 60000;
            rb_link_node(&p->rb_node, parent, pp);
            rb_insert_color(&p->rb_node, &base->rb_root);
            base->total++;
        }
    } else {
        touch(p);
    }
    if (gc_cnt) inet_peer_gc(base, gc_stack, gc_cnt);
    __atomic_add_fetch(&base->seq, 1, __ATOMIC_RELEASE);
    return p;
}

extern "C" void inet_peer_put(inet_peer* p) {
    if (refcount_dec_and_test(&p->refcnt)) call_rcu(&p->rcu, inetpeer_free_rcu);
}

extern "C" bool inet_peer_token_allow(inet_peer* peer, int timeout) {
    if (!peer) return true;
    unsigned long now = jiffies;
    u32 token = READ_ONCE(peer->rate_tokens), orig = token;
    unsigned long elapsed = now - READ_ONCE(peer->rate_last);
    if (elapsed) {
        token += (u32)elapsed;
        if (token > (u32)(6 * timeout)) token = (u32)(6 * timeout);
        WRITE_ONCE(peer->rate_last, now);
    }
    bool allowed = false;
    if (token >= (u32)timeout) {
        token -= (u32)timeout;
        allowed = true;
    }
    if (token != orig) WRITE_ONCE(peer->rate_tokens, token);
    return allowed;
}

extern "C" void inet_peer_tree_clear(inet_peer_root* base) {
    rb_tree_node* p = rb_first(&base->rb_root);
    while (p) {
        inet_peer* peer = rb_entry(p, inet_peer, rb_node);
        p = rb_next(p);
        rb_erase(&peer->rb_node, &base->rb_root);
        inet_peer_put(peer);
    }
    base->total = 0;
}

namespace {

int inetpeer_net_init(net* ns) {
    ns->ipv4.peers = (inet_peer_root*)kzalloc(sizeof(inet_peer_root), GFP_KERNEL);
    if (!ns->ipv4.peers) return -ENOMEM;
    inet_peer_root_init(ns->ipv4.peers);
    return 0;
}

void inetpeer_net_exit(net* ns) {
    inet_peer_root* bp = ns->ipv4.peers;
    ns->ipv4.peers = nullptr;
    if (!bp) return;
    inet_peer_tree_clear(bp);
    kfree(bp);
}

pernet_operations inetpeer_ops = {{}, inetpeer_net_init, inetpeer_net_exit, nullptr};

int inet_initpeers() {
    unsigned long pages = totalram_pages();
    long t = (long)(pages * PAGE_SIZE / 12800);
    inet_peer_threshold = (int)clamp<long>(t, 4096, 65536 + 128);
    peer_cachep = kmem_cache_create("inet_peer", sizeof(inet_peer), 0, 0, nullptr);
    return register_pernet_subsys(&inetpeer_ops);
}

} // namespace

fs_initcall(inet_initpeers);
