// Port-sharing groups on bare socket records: growth past 128 members,
// joining and leaving, the selection program with its fall-back to the
// flow hash, and detaching.
#include <orvex/errno.h>
#include <orvex/filter.h>
#include <orvex/ktest.h>
#include <orvex/skbuff.h>
#include <orvex/slab.h>
#include <orvex/sock.h>
#include <orvex/sock_reuseport.h>

namespace {

sock* bare_sock() {
    auto* sk = (sock*)kzalloc(sizeof(sock), GFP_KERNEL);
    if (sk) {
        sk->sk_incoming_cpu = -1;
        sk->sk_reuseport = 1;
        refcount_set(&sk->sk_refcnt, 1);
    }
    return sk;
}

// A selection program returning a constant.
bpf_program* constant_prog(u32 k) {
    const classic_insn insns[] = {{0x06, 0, 0, k}};  // ret #k
    bpf_program* p = nullptr;
    return bpf_prog_build_kernel(&p, insns, 1) ? nullptr : p;
}

}  // namespace

// The 129th member doubles the capacity to 256, keeping order and id.
KTEST(sock_reuseport, growth_keeps_members_and_id) {
    sock* socks[129];
    for (auto& s : socks) {
        s = bare_sock();
        KT_ASSERT(s);
    }
    KT_ASSERT(reuseport_group_create(socks[0], false) == 0);
    reuseport_group* g = socks[0]->sk_reuseport_cb;
    unsigned id = g->reuseport_id;
    KT_CHECK_EQ(g->max_socks, 128);
    for (int i = 1; i < 129; i++) KT_ASSERT(reuseport_group_join(socks[i], socks[0], false) == 0);
    g = socks[0]->sk_reuseport_cb;
    KT_CHECK_EQ(g->max_socks, 256);
    KT_CHECK_EQ(g->num_socks, 129);
    KT_CHECK_EQ(g->reuseport_id, id);
    bool order = true, same = true;
    for (int i = 0; i < 129; i++) {
        order = order && g->socks[i] == socks[i];
        same = same && socks[i]->sk_reuseport_cb == g;
    }
    KT_CHECK(order);
    KT_CHECK(same);
    // Hash selection spreads over the members: hash 0 picks the first.
    KT_CHECK(reuseport_pick_socket(socks[5], 0, nullptr, 0) == socks[0]);
    KT_CHECK(reuseport_pick_socket(socks[5], 0xffffffffu, nullptr, 0) == socks[128]);
    for (auto& s : socks) {
        reuseport_leave_group(s);
        KT_CHECK(s->sk_reuseport_cb == nullptr);
        kfree(s);
    }
}

// A sole member may join another group; a member of a two-listener group
// may not; leaving moves the last member into the freed slot.
KTEST(sock_reuseport, join_and_leave) {
    sock *a = bare_sock(), *b = bare_sock(), *c = bare_sock(), *d = bare_sock();
    KT_ASSERT(a && b && c && d);
    KT_ASSERT(reuseport_group_create(a, false) == 0);
    KT_ASSERT(reuseport_group_create(c, false) == 0);
    KT_CHECK_EQ(reuseport_group_join(c, a, false), 0);  // c's own group had c alone
    KT_CHECK(c->sk_reuseport_cb == a->sk_reuseport_cb);
    KT_CHECK_EQ(reuseport_group_join(b, d, false), 0);
    KT_CHECK_EQ(reuseport_group_join(a, b, false), -EBUSY);  // a's group has two listeners
    reuseport_group* g = a->sk_reuseport_cb;
    reuseport_leave_group(a);
    KT_CHECK_EQ(g->num_socks, 1);
    KT_CHECK(g->socks[0] == c);
    reuseport_mark_connected(c);
    KT_CHECK_EQ(g->has_conns, 1u);
    reuseport_set_preferred_cpu(c, 0);
    KT_CHECK_EQ(g->incoming_cpu, 1);
    reuseport_set_preferred_cpu(c, -1);
    KT_CHECK_EQ(g->incoming_cpu, 0);
    sock* all[] = {a, b, c, d};
    for (sock* s : all) {
        reuseport_leave_group(s);
        kfree(s);
    }
}

// The program's answer picks the member when it is below the member count;
// anything else falls back to the hash. Detaching twice: -ENOENT.
KTEST(sock_reuseport, selection_program) {
    sock* socks[3];
    for (auto& s : socks) {
        s = bare_sock();
        KT_ASSERT(s);
    }
    KT_ASSERT(reuseport_group_create(socks[0], false) == 0);
    for (int i = 1; i < 3; i++) KT_ASSERT(reuseport_group_join(socks[i], socks[0], false) == 0);
    skbuff* skb = skb_alloc(64, GFP_KERNEL);
    KT_ASSERT(skb);
    skb_put_zero(skb, 28);
    struct {
        u32 ret;
        u32 hash;
        int want;
    } cases[] = {{1, 0, 1}, {2, 0, 2}, {3, 0, 0}, {5, 0xffffffffu, 2}, {0xffffffffu, 0x60000000u, 1}};
    for (auto& c : cases) {
        bpf_program* p = constant_prog(c.ret);
        KT_ASSERT(p);
        KT_ASSERT(reuseport_attach_program(socks[0], p) == 0);
        KT_CHECK(reuseport_pick_socket(socks[1], c.hash, skb, 8) == socks[c.want]);
    }
    KT_CHECK(reuseport_pick_socket(socks[1], 0, nullptr, 8) == socks[0]);  // no buffer: the hash
    KT_CHECK_EQ(reuseport_detach_program(socks[2]), 0);
    KT_CHECK_EQ(reuseport_detach_program(socks[2]), -ENOENT);
    kfree_skb(skb);
    for (auto& s : socks) {
        reuseport_leave_group(s);
        kfree(s);
    }
    sock* lone = bare_sock();
    KT_ASSERT(lone);
    KT_CHECK_EQ(reuseport_detach_program(lone), -ENOENT);
    lone->sk_reuseport = 0;
    KT_CHECK_EQ(reuseport_detach_program(lone), -EINVAL);
    kfree(lone);
}
