// Port-sharing groups: creation, joining, leaving and growth of the member
// array, closed listeners kept for request migration, the selection
// program and the choice of a member per packet.
#include <asm/barrier.h>
#include <orvex/errno.h>
#include <orvex/filter.h>
#include <orvex/idr.h>
#include <orvex/interrupt.h>
#include <orvex/slab.h>
#include <orvex/sock.h>
#include <orvex/sock_reuseport.h>
#include <orvex/spinlock.h>
#include <orvex/string.h>

extern "C" bool tcp_migrate_req_allowed(const net* ns);

namespace {

DEFINE_SPINLOCK(reuseport_lock);
DEFINE_IDA(reuseport_ida);

bool sk_is_hashed(const sock* sk) { return sk->sk_node.next && !list_empty(&sk->sk_node); }

bool migrate_allowed(const sock* sk) { return sk->sk_protocol == 6 && tcp_migrate_req_allowed(sock_net(sk)); }

reuseport_group* group_of(const sock* sk) { return rcu_dereference(sk->sk_reuseport_cb); }

reuseport_group* reuseport_alloc(unsigned max_socks) {
    auto* g = (reuseport_group*)kzalloc(sizeof(reuseport_group) + max_socks * sizeof(sock*), GFP_ATOMIC);
    if (g) g->max_socks = (u16)max_socks;
    return g;
}

void reuseport_free_rcu(rcu_head* head) {
    reuseport_group* g = container_of(head, reuseport_group, rcu);
    if (g->prog) filter_prog_release(g->prog);  // readers are gone already
    ida_free(&reuseport_ida, g->reuseport_id);
    kfree(g);
}

void reuseport_free_memory_rcu(rcu_head* head) { kfree(container_of(head, reuseport_group, rcu)); }

bool reuseport_full(const reuseport_group* g) { return g->num_socks + g->num_closed_socks == g->max_socks; }

void count_cpu(reuseport_group* g, const sock* sk, int delta) {
    if (sk->sk_incoming_cpu >= 0) g->incoming_cpu = (u16)(g->incoming_cpu + delta);
}

void add_listening(reuseport_group* g, sock* sk) {
    g->socks[g->num_socks] = sk;
    smp_wmb();
    g->num_socks++;
    count_cpu(g, sk, 1);
}

bool reuseport_remove_listening(reuseport_group* g, sock* sk) {
    for (int i = 0; i < g->num_socks; i++) {
        if (g->socks[i] != sk) continue;
        g->num_socks--;
        g->socks[i] = g->socks[g->num_socks];
        count_cpu(g, sk, -1);
        return true;
    }
    return false;
}

void add_closed(reuseport_group* g, sock* sk) {
    g->socks[g->max_socks - g->num_closed_socks - 1] = sk;
    g->num_closed_socks++;
    count_cpu(g, sk, 1);
}

bool remove_closed(reuseport_group* g, sock* sk) {
    int lowest = g->max_socks - g->num_closed_socks;
    for (int i = lowest; i < g->max_socks; i++) {
        if (g->socks[i] != sk) continue;
        g->socks[i] = g->socks[lowest];
        g->num_closed_socks--;
        count_cpu(g, sk, -1);
        return true;
    }
    return false;
}

bool empty(const reuseport_group* g) { return !g->num_socks && !g->num_closed_socks; }

// A group twice the size, taking over every member; at the size limit a
// closed member makes room instead.
reuseport_group* reuseport_group_grow(reuseport_group* g) {
    unsigned more = 2u * g->max_socks;
    if (more > 0xffff) {
        if (!g->num_closed_socks) return nullptr;
        sock* victim = g->socks[g->max_socks - g->num_closed_socks];
        rcu_assign_pointer(victim->sk_reuseport_cb, (reuseport_group*)nullptr);
        remove_closed(g, victim);
        return g;
    }
    reuseport_group* n = reuseport_alloc(more);
    if (!n) return nullptr;
    n->num_socks = g->num_socks;
    n->num_closed_socks = g->num_closed_socks;
    n->incoming_cpu = g->incoming_cpu;
    n->synq_overflow_ts = g->synq_overflow_ts;
    n->reuseport_id = g->reuseport_id;
    n->bind_inany = g->bind_inany;
    n->has_conns = g->has_conns;
    n->prog = g->prog;
    memcpy(n->socks, g->socks, g->num_socks * sizeof(sock*));
    memcpy(n->socks + n->max_socks - n->num_closed_socks, g->socks + g->max_socks - g->num_closed_socks,
           g->num_closed_socks * sizeof(sock*));
    for (int i = 0; i < n->max_socks; i++)
        if (n->socks[i]) rcu_assign_pointer(n->socks[i]->sk_reuseport_cb, n);
    call_rcu(&g->rcu, reuseport_free_memory_rcu);
    return n;
}

reuseport_group* new_group(bool bind_inany, int* err) {
    reuseport_group* g = reuseport_alloc(REUSEPORT_INITIAL_SOCKS);
    if (!g) {
        *err = -ENOMEM;
        return nullptr;
    }
    int id = ida_alloc(&reuseport_ida, GFP_ATOMIC);
    if (id < 0) {
        kfree(g);
        *err = id;
        return nullptr;
    }
    g->reuseport_id = (unsigned)id;
    g->bind_inany = bind_inany;
    return g;
}

// A closed member back among the listening members of `g` (a new group
// when none); lock held.
int reuseport_revive_closed(sock* sk, reuseport_group* g, bool bind_inany) {
    reuseport_group* old = group_of(sk);
    if (g == old) {
        remove_closed(g, sk);
        add_listening(g, sk);
        return 0;
    }
    int err = 0;
    if (!g) {
        g = new_group(bind_inany, &err);
        if (!g) return err;
    } else if (reuseport_full(g)) {
        g = reuseport_group_grow(g);
        if (!g) return -ENOMEM;
    }
    remove_closed(old, sk);
    add_listening(g, sk);
    rcu_assign_pointer(sk->sk_reuseport_cb, g);
    if (empty(old)) call_rcu(&old->rcu, reuseport_free_rcu);
    return 0;
}

sock* reuseport_pick_by_hash(reuseport_group* g, u32 hash, u16 n) {
    int i = (int)(((u64)hash * n) >> 32), j = i;
    sock* first_valid = nullptr;
    do {
        sock* sk = g->socks[i];
        if (sk->sk_state != TCP_ESTABLISHED) {
            if (!g->incoming_cpu || sk->sk_incoming_cpu == 0) return sk;
            if (!first_valid) first_valid = sk;
        }
        if (++i >= n) i = 0;
    } while (i != j);
    return first_valid;
}

sock* run_program(reuseport_group* g, bpf_program* prog, skbuff* skb, int hdr_len, u16 n) {
    skbuff* nskb = nullptr;
    if (skb_shared(skb)) {
        nskb = skb_clone(skb, GFP_ATOMIC);
        if (!nskb) return nullptr;
        skb = nskb;
    }
    if (hdr_len < 0 || (unsigned)hdr_len > skb_headlen(skb)) {
        if (nskb) kfree_skb(nskb);
        return nullptr;
    }
    char saved_cb[sizeof(skb->control_block)];
    memcpy(saved_cb, skb->control_block, sizeof(saved_cb));
    skb_pull(skb, (unsigned)hdr_len);
    u32 index = bpf_program_run(prog, skb);
    skb_push(skb, (unsigned)hdr_len);
    memcpy(skb->control_block, saved_cb, sizeof(saved_cb));
    if (nskb) kfree_skb(nskb);
    return index < n ? g->socks[index] : nullptr;
}

}  // namespace

extern "C" {

int reuseport_group_create(sock* sk, bool bind_inany) {
    spinlock_bh_guard gl(&reuseport_lock);
    reuseport_group* g = group_of(sk);
    if (g) {
        if (g->num_closed_socks) return reuseport_revive_closed(sk, nullptr, bind_inany);
        if (bind_inany) g->bind_inany = 1;
        return 0;
    }
    int err = 0;
    g = new_group(bind_inany, &err);
    if (!g) return err;
    g->socks[0] = sk;
    g->num_socks = 1;
    count_cpu(g, sk, 1);
    rcu_assign_pointer(sk->sk_reuseport_cb, g);
    return 0;
}

int reuseport_group_join(sock* sk, sock* sk2, bool bind_inany) {
    if (!group_of(sk2)) {
        int err = reuseport_group_create(sk2, bind_inany);
        if (err) return err;
    }
    reuseport_group* old_free = nullptr;
    {
        spinlock_bh_guard gl(&reuseport_lock);
        reuseport_group* g = group_of(sk2);
        reuseport_group* old = group_of(sk);
        if (old && old->num_closed_socks) return reuseport_revive_closed(sk, g, bind_inany);
        if (old && old->num_socks != 1) return -EBUSY;
        if (reuseport_full(g)) {
            g = reuseport_group_grow(g);
            if (!g) return -ENOMEM;
        }
        add_listening(g, sk);
        rcu_assign_pointer(sk->sk_reuseport_cb, g);
        old_free = old;
    }
    if (old_free) call_rcu(&old_free->rcu, reuseport_free_rcu);
    return 0;
}

void reuseport_leave_group(sock* sk) {
    spinlock_bh_guard gl(&reuseport_lock);
    reuseport_group* g = group_of(sk);
    if (!g) return;
    rcu_assign_pointer(sk->sk_reuseport_cb, (reuseport_group*)nullptr);
    if (!remove_closed(g, sk)) reuseport_remove_listening(g, sk);
    if (empty(g)) call_rcu(&g->rcu, reuseport_free_rcu);
}

void reuseport_stop_listen(sock* sk) {
    if (!migrate_allowed(sk)) {
        reuseport_leave_group(sk);
        return;
    }
    spinlock_bh_guard gl(&reuseport_lock);
    reuseport_group* g = group_of(sk);
    if (g && reuseport_remove_listening(g, sk)) add_closed(g, sk);
}

void reuseport_mark_connected(sock* sk) {
    spinlock_bh_guard gl(&reuseport_lock);
    if (reuseport_group* g = group_of(sk)) g->has_conns = 1;
}

void reuseport_set_preferred_cpu(sock* sk, int val) {
    spinlock_bh_guard gl(&reuseport_lock);
    reuseport_group* g = group_of(sk);
    int old = sk->sk_incoming_cpu;
    WRITE_ONCE(sk->sk_incoming_cpu, val);
    if (!g) return;
    if (old < 0 && val >= 0) g->incoming_cpu++;
    if (old >= 0 && val < 0) g->incoming_cpu--;
}

int reuseport_attach_program(sock* sk, bpf_program* prog) {
    if (!sk_is_hashed(sk)) {
        if (!sk->sk_reuseport) return -EINVAL;
        int err = reuseport_group_create(sk, false);
        if (err) return err;
    } else if (!group_of(sk)) {
        return -EINVAL;
    }
    bpf_program* old;
    {
        spinlock_bh_guard gl(&reuseport_lock);
        reuseport_group* g = group_of(sk);
        old = g->prog;
        rcu_assign_pointer(g->prog, prog);
    }
    if (old) reuseport_program_release(old);
    return 0;
}

int reuseport_detach_program(sock* sk) {
    bpf_program* old;
    {
        spinlock_bh_guard gl(&reuseport_lock);
        reuseport_group* g = group_of(sk);
        if (!g) return sk->sk_reuseport ? -ENOENT : -EINVAL;
        if (!sk_is_hashed(sk) && g->num_closed_socks) return -ENOENT;
        old = g->prog;
        rcu_assign_pointer(g->prog, (bpf_program*)nullptr);
    }
    if (!old) return -ENOENT;
    reuseport_program_release(old);
    return 0;
}

void reuseport_program_release(bpf_program* prog) {
    // Classic programs only: freed after readers are done.
    synchronize_rcu();
    filter_prog_release(prog);
}

sock* reuseport_pick_socket(sock* sk, u32 hash, skbuff* skb, int hdr_len) {
    rcu_read_lock();
    reuseport_group* g = group_of(sk);
    sock* chosen = nullptr;
    if (g) {
        u16 n = READ_ONCE(g->num_socks);
        smp_rmb();
        if (n) {
            bpf_program* prog = rcu_dereference(g->prog);
            if (prog && skb) chosen = run_program(g, prog, skb, hdr_len, n);
            if (!chosen) chosen = reuseport_pick_by_hash(g, hash, n);
        }
    }
    rcu_read_unlock();
    return chosen;
}

sock* reuseport_pick_migration_target(sock* sk, sock* req, skbuff*) {
    rcu_read_lock();
    reuseport_group* g = group_of(sk);
    sock* chosen = nullptr;
    if (g) {
        u16 n = READ_ONCE(g->num_socks);
        smp_rmb();
        if (n && migrate_allowed(sk)) {
            chosen = reuseport_pick_by_hash(g, req->sk_hash, n);
            if (chosen && !refcount_inc_not_zero(&chosen->sk_refcnt)) chosen = nullptr;
        }
    }
    rcu_read_unlock();
    return chosen;
}

}  // extern "C"
