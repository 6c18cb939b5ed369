// Socket-lookup programs of a network namespace: the attached programs
// (an RCU-published array, changed under one mutex), their run on a TCP
// or UDP lookup, and the function programs call to pick a socket.
#include <orvex/atomic.h>
#include <orvex/bpf.h>
#include <orvex/bpf_sk_lookup.h>
#include <orvex/errno.h>
#include <orvex/inet_sock.h>
#include <orvex/init.h>
#include <orvex/mutex.h>
#include <orvex/net_namespace.h>
#include <orvex/rcupdate.h>
#include <orvex/slab.h>
#include <orvex/socket.h>
#include <orvex/sock.h>
#include <orvex/string.h>

namespace {

DEFINE_MUTEX(sk_lookup_mutex);
atomic_t sk_lookup_attached;  // programs attached in all namespaces
unsigned sk_lookup_net_id;

struct sk_lookup_slot {
    bpf_prog_array* progs;  // under RCU; null when none
};

sk_lookup_slot* slot_of(const net* ns) { return (sk_lookup_slot*)net_generic(ns, sk_lookup_net_id); }

bpf_prog_array* array_alloc(u32 size) {
    auto* a = (bpf_prog_array*)kzalloc(sizeof(bpf_prog_array) + size * sizeof(bpf_program*), GFP_KERNEL);
    if (a) a->size = size;
    return a;
}

// Publishes next in place of the namespace's array and frees the old
// one once no lookup can still be running it.
void array_replace(sk_lookup_slot* s, bpf_prog_array* next) {
    bpf_prog_array* old = s->progs;
    rcu_assign_pointer(s->progs, next);
    synchronize_rcu();
    kfree(old);
}

void sk_lookup_net_exit(net* ns) {
    sk_lookup_slot* s = slot_of(ns);
    mutex_lock(&sk_lookup_mutex);
    bpf_prog_array* a = s->progs;
    s->progs = nullptr;
    mutex_unlock(&sk_lookup_mutex);
    if (!a) return;
    // No lookup runs in a namespace that is going.
    for (u32 i = 0; i < a->size; i++) bpf_program_free(a->progs[i]);
    atomic_sub((int)a->size, &sk_lookup_attached);
    kfree(a);
}

pernet_operations sk_lookup_net_ops = {
    .exit = sk_lookup_net_exit, .data_id = &sk_lookup_net_id, .data_size = sizeof(sk_lookup_slot)};

int sk_lookup_init() { return register_pernet_subsys(&sk_lookup_net_ops); }

bool family_fits(const sock* sk, u32 family) {
    // A dual-stack IPv6 socket takes IPv4 lookups too.
    return sk->sk_family == family || (family == AF_INET && sk->sk_family == AF_INET6 && !sk->sk_ipv6only);
}

}  // namespace

subsys_initcall(sk_lookup_init);

extern "C" {

bool sk_lookup_enabled() { return atomic_read(&sk_lookup_attached) != 0; }

int sk_lookup_prog_attach(net* ns, bpf_program* prog) {
    if (!prog || prog->type != BPF_PROG_TYPE_SK_LOOKUP) return -EINVAL;
    sk_lookup_slot* s = slot_of(ns);
    mutex_lock(&sk_lookup_mutex);
    const u32 n = s->progs ? s->progs->size : 0;
    int err = 0;
    if (n >= SK_LOOKUP_MAX_PROGS) {
        err = -E2BIG;
    } else if (bpf_prog_array* next = array_alloc(n + 1)) {
        for (u32 i = 0; i < n; i++) next->progs[i] = s->progs->progs[i];
        next->progs[n] = prog;
        array_replace(s, next);
        atomic_inc(&sk_lookup_attached);
    } else {
        err = -ENOMEM;
    }
    mutex_unlock(&sk_lookup_mutex);
    return err;
}

int sk_lookup_prog_detach(net* ns, bpf_program* prog) {
    sk_lookup_slot* s = slot_of(ns);
    mutex_lock(&sk_lookup_mutex);
    bpf_prog_array* a = s->progs;
    u32 at = 0;
    while (a && at < a->size && a->progs[at] != prog) at++;
    if (!a || at == a->size) {
        mutex_unlock(&sk_lookup_mutex);
        return -ENOENT;
    }
    bpf_prog_array* next = nullptr;
    if (a->size > 1) {
        next = array_alloc(a->size - 1);
        if (!next) {
            mutex_unlock(&sk_lookup_mutex);
            return -ENOMEM;
        }
        for (u32 i = 0, j = 0; i < a->size; i++)
            if (i != at) next->progs[j++] = a->progs[i];
    }
    array_replace(s, next);
    atomic_dec(&sk_lookup_attached);
    mutex_unlock(&sk_lookup_mutex);
    bpf_program_free(prog);
    return 0;
}

bool sk_lookup_prog_run(net* ns, u8 protocol, u32 saddr, u16 sport, u32 daddr, u16 dport, int ifindex, sock** sk,
                        bool* no_reuseport) {
    sk_lookup_ctx ctx{AF_INET, protocol, saddr, sport, daddr, dport, (u32)ifindex, nullptr, 0, ns};
    sock* selected = nullptr;
    bool reuse_skipped = false, dropped = false;
    rcu_read_lock();
    const bpf_prog_array* a = rcu_dereference(slot_of(ns)->progs);
    for (u32 i = 0; a && i < a->size; i++) {
        ctx.selected = selected;
        ctx.no_reuseport = reuse_skipped;
        // Anything but pass is a drop.
        if (bpf_program_run(a->progs[i], &ctx) == SK_PASS) {
            if (ctx.selected) {
                selected = ctx.selected;
                reuse_skipped = ctx.no_reuseport;
            }
        } else {
            dropped = true;
        }
    }
    rcu_read_unlock();
    if (!selected && !dropped) return false;
    *sk = selected;
    *no_reuseport = selected && reuse_skipped;
    return true;
}

u64 bpf_sk_lookup_assign(u64 ctx_arg, u64 sk_arg, u64 flags, u64, u64) {
    auto* ctx = (sk_lookup_ctx*)(unsigned long)ctx_arg;
    auto* sk = (sock*)(unsigned long)sk_arg;
    if (flags & ~(BPF_SK_LOOKUP_F_REPLACE | BPF_SK_LOOKUP_F_NO_REUSEPORT)) return (u64)(s64)-EINVAL;
    if (ctx->selected && !(flags & BPF_SK_LOOKUP_F_REPLACE)) return (u64)(s64)-EEXIST;
    if (!sk) {
        if (!(flags & BPF_SK_LOOKUP_F_REPLACE)) return (u64)(s64)-EINVAL;
        ctx->selected = nullptr;
        ctx->no_reuseport = 0;
        return 0;
    }
    // Only a socket that could have been found by this lookup: same
    // namespace and protocol, a fitting family, a TCP listener or an
    // unconnected UDP socket, freed only after a grace period.
    if (sock_net(sk) != ctx->ns) return (u64)(s64)-EINVAL;
    if (sk->sk_protocol != ctx->protocol) return (u64)(s64)-ESOCKTNOSUPPORT;
    if (!family_fits(sk, ctx->family)) return (u64)(s64)-EAFNOSUPPORT;
    const bool usable = ctx->protocol == IPPROTO_TCP ? sk->sk_state == TCP_LISTEN : sk->sk_state == TCP_CLOSE;
    if (!usable || !sock_flag(sk, SOCK_RCU_FREE)) return (u64)(s64)-ESOCKTNOSUPPORT;
    ctx->selected = sk;
    ctx->no_reuseport = (flags & BPF_SK_LOOKUP_F_NO_REUSEPORT) != 0;
    return 0;
}

}  // extern "C"
