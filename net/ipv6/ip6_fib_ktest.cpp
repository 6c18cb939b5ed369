// Shapes of the IPv6 routing tree: leaf nodes below a covering prefix,
// intermediate nodes at the first differing bit, a shorter prefix inserted
// above an existing node, the root's null route, and the serial numbers.
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/ipv6_route.h>
#include <orvex/ktest.h>
#include <orvex/net_namespace.h>
#include <orvex/rtnetlink.h>

namespace {

in6_addr v6(u16 a0, u16 a1, u16 a2) {
    in6_addr a = {};
    u16 w[3] = {a0, a1, a2};
    for (int i = 0; i < 3; i++) {
        a.s6_addr[2 * i] = (u8)(w[i] >> 8);
        a.s6_addr[2 * i + 1] = (u8)w[i];
    }
    return a;
}

fib6_route* add(net* ns, in6_addr dst, unsigned len, u32 metric = 1024) {
    fib6_route* rt = fib6_route_alloc(GFP_KERNEL);
    if (!rt) return nullptr;
    rt->dst = dst;
    rt->dst_len = len;
    rt->metric = metric;
    rt->type = RTN_UNREACHABLE;
    rt->flags = RTF_REJECT | RTF_NONEXTHOP;
    rt->table = fib6_table_get(ns, RT6_TABLE_MAIN);
    nl_route_info info = {nullptr, ns, 0, true, true};
    spin_lock_bh(&rt->table->lock);
    int err = fib6_tree_insert(&rt->table->root, rt, &info, nullptr);
    spin_unlock_bh(&rt->table->lock);
    fib6_route_release(rt);
    return err ? nullptr : rt;
}

int del(net* ns, fib6_route* rt) {
    nl_route_info info = {nullptr, ns, 0, true, true};
    spin_lock_bh(&rt->table->lock);
    int err = fib6_tree_delete(rt, &info);
    spin_unlock_bh(&rt->table->lock);
    return err;
}

net* fresh_net() {
    net* ns = net_ns_for_new_task(0x40000000, init_net.owner_ns, &init_net);
    return IS_ERR(ns) ? nullptr : ns;
}

} // namespace

KTEST(ipv6_fib, nodes_below_beside_and_above) {
    net* ns = fresh_net();
    KT_ASSERT(ns);
    fib6_node* root = &fib6_table_get(ns, RT6_TABLE_MAIN)->root;
    fib6_route* r32 = add(ns, v6(0x2001, 0xdb8, 0), 32);
    fib6_route* r48 = add(ns, v6(0x2001, 0xdb8, 1), 48);
    KT_ASSERT(r32 && r48);
    // The /48 is a leaf node below the /32 (bit 32 of its address is 0).
    KT_CHECK(r48->node->parent == r32->node);
    KT_CHECK(r32->node->left == r48->node && !r32->node->right);
    // 2001:db8:8000::/33 has bit 32 set: a leaf on the /32's right.
    fib6_route* r33 = add(ns, v6(0x2001, 0xdb8, 0x8000), 33);
    KT_ASSERT(r33);
    KT_CHECK(r32->node->right == r33->node);
    // Two /48s that differ first at bit 32 meet at an intermediate node.
    fib6_route* a = add(ns, v6(0x2001, 0xdba, 1), 48);
    fib6_route* b = add(ns, v6(0x2001, 0xdba, 0x8001), 48);
    KT_ASSERT(a && b);
    fib6_node* in = a->node->parent;
    KT_CHECK(in == b->node->parent && in->bit == 32 && !(in->flags & FIB6_NODE_HAS_ROUTES));
    KT_CHECK(in->left == a->node && in->right == b->node);
    // A shorter prefix goes above an existing node.
    fib6_route* r16 = add(ns, v6(0x2001, 0, 0), 16);
    KT_ASSERT(r16);
    KT_CHECK(r32->node->parent->bit <= 31 && r16->node->bit == 16);
    fib6_node* n = r32->node;
    while (n && n != r16->node) n = n->parent;
    KT_CHECK(n == r16->node);
    // Longest-prefix and exact lookups.
    KT_CHECK(fib6_tree_lookup(root, &r48->dst) == r48->node);
    in6_addr inside = v6(0x2001, 0xdb8, 0x4000);
    KT_CHECK(fib6_tree_lookup(root, &inside) == r32->node);
    KT_CHECK(fib6_tree_locate(root, &r33->dst, 33, true) == r33->node);
    KT_CHECK(fib6_tree_locate(root, &r33->dst, 34, true) == nullptr);
    // Deleting one side of the intermediate node removes it.
    KT_CHECK_EQ(del(ns, b), 0);
    KT_CHECK(a->node->parent != in);
    KT_CHECK_EQ(del(ns, b), -ENOENT);
    put_net(ns);
}

KTEST(ipv6_fib, default_route_at_the_root_and_metrics_in_order) {
    net* ns = fresh_net();
    KT_ASSERT(ns);
    fib6_node* root = &fib6_table_get(ns, RT6_TABLE_MAIN)->root;
    fib6_route* null_rt = root->leaf;
    fib6_route* d2 = add(ns, v6(0, 0, 0), 0, 2048);
    fib6_route* d1 = add(ns, v6(0, 0, 0), 0, 1024);
    KT_ASSERT(d1 && d2);
    KT_CHECK(d1->node == root && root->leaf == d1 && d1->next == d2);
    KT_CHECK_EQ(del(ns, d1), 0);
    KT_CHECK_EQ(del(ns, d2), 0);
    KT_CHECK(root->leaf == null_rt && (root->flags & FIB6_NODE_TABLE_ROOT));
    put_net(ns);
}

KTEST(ipv6_fib, serials_wrap_to_one) {
    net* ns = fresh_net();
    KT_ASSERT(ns);
    atomic_set(&ns->ipv6.rt6->serial, 0x7ffffffe);
    KT_CHECK_EQ(fib6_new_serial(ns), 0x7fffffff);
    KT_CHECK_EQ(fib6_new_serial(ns), 1);
    put_net(ns);
}
