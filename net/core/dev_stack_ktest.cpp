// Stacked devices, destination entries, the route capabilities a socket
// takes from its device, managed registration and link-watch coalescing,
// on test Ethernet devices.
#include <orvex/delay.h>
#include <orvex/dst.h>
#include <orvex/errno.h>
#include <orvex/fib_notifier.h>
#include <orvex/ipv6.h>
#include <orvex/ktest.h>
#include <orvex/netdevice.h>
#include <orvex/rtnetlink.h>
#include <orvex/slab.h>
#include <orvex/sock.h>
#include <orvex/socket.h>
#include <orvex/string.h>

#include "dev_internal.h"

extern net_device* blackhole_device;
extern "C" {
net_device* alloc_etherdev_mqs(int sizeof_priv, unsigned int txqs, unsigned int rxqs);
int netdev_register_managed(device* dev, net_device* ndev);
}

namespace {

int stack_xmit(skbuff* skb, net_device*) {
    kfree_skb(skb);
    return NETDEV_TX_OK;
}
const netdev_ops_table stack_ops = [] {
    netdev_ops_table t{};
    t.ndo_start_xmit = stack_xmit;
    return t;
}();

net_device* eth() {
    net_device* dev = alloc_etherdev_mqs(0, 1, 1);
    if (!dev) return nullptr;
    dev->ops = &stack_ops;
    dev->needs_free = 1;
    if (register_netdev(dev)) {
        free_netdev(dev);
        return nullptr;
    }
    return dev;
}

int stack_link(net_device* d, net_device* u, bool master = false) {
    rtnl_lock();
    int err = master ? netdev_master_upper_dev_link(d, u, nullptr, nullptr, nullptr) : netdev_upper_dev_link(d, u, nullptr);
    rtnl_unlock();
    return err;
}

void stack_unlink(net_device* d, net_device* u) {
    rtnl_lock();
    netdev_upper_dev_unlink(d, u);
    rtnl_unlock();
}

}  // namespace

KTEST(netdev_stack, links_loops_and_masters) {
    net_device* a = eth();
    net_device* b = eth();
    net_device* c = eth();
    KT_ASSERT(a && b && c);
    KT_CHECK_EQ(stack_link(a, b), 0);
    KT_CHECK_EQ(stack_link(a, b), -EEXIST);
    KT_CHECK_EQ(stack_link(b, a), -EBUSY);
    KT_CHECK_EQ(stack_link(a, a), -EBUSY);
    KT_CHECK_EQ(stack_link(a, c, true), 0);
    rtnl_lock();
    KT_CHECK(netdev_master_upper_dev_get(a) == c);
    KT_CHECK(netdev_has_upper_dev(a, b));
    rtnl_unlock();
    KT_CHECK_EQ(stack_link(a, b, true), -EBUSY);
    KT_CHECK_EQ(b->lower_level, 2);
    KT_CHECK_EQ(a->upper_level, 2);
    stack_unlink(a, c);
    stack_unlink(a, b);
    KT_CHECK_EQ(b->lower_level, 1);
    KT_CHECK_EQ(a->upper_level, 1);
    unregister_netdev(a);
    unregister_netdev(b);
    unregister_netdev(c);
}

// Eight devices stack; a ninth level is refused.
KTEST(netdev_stack, nesting_limit) {
    net_device* d[9];
    for (auto& x : d) {
        x = eth();
        KT_ASSERT(x);
    }
    for (int i = 0; i < 7; i++) KT_CHECK_EQ(stack_link(d[i], d[i + 1]), 0);
    KT_CHECK_EQ(d[7]->lower_level, 8);
    KT_CHECK_EQ(stack_link(d[7], d[8]), -EMLINK);
    for (int i = 6; i >= 0; i--) stack_unlink(d[i], d[i + 1]);
    for (auto& x : d) unregister_netdev(x);
}

namespace {

// A metadata entry (one without resources of its own), so that its final
// release frees it without a slab cache of the test operations.
dst_record* make_dst(net_device* dev) {
    static dst_record_ops ops = {};
    auto* md = (metadata_dst_record*)kzalloc(sizeof(metadata_dst_record), GFP_KERNEL);
    if (!md) return nullptr;
    dst_entry_init(&md->dst, &ops, dev, 0, DST_METADATA | DST_NOCOUNT);
    md->type = METADATA_HW_PORT_MUX;
    return &md->dst;
}

}  // namespace

// A detached entry moves to the blackhole device and discards.
KTEST(netdev_stack, dst_detach_and_metrics) {
    net_device* dev = eth();
    KT_ASSERT(dev);
    dst_record* dst = make_dst(dev);
    KT_ASSERT(dst);
    KT_CHECK_EQ(blackhole_dst_mtu(dst), 1500u);
    u32* m = dst_metrics_cow(dst, dst->metrics_word);
    KT_ASSERT(m);
    m[1] = 1400;
    KT_CHECK_EQ(blackhole_dst_mtu(dst), 1400u);
    dst_detach_device(dst);
    KT_CHECK(dst->dev == blackhole_device);
    KT_CHECK_EQ(dst->obsolete, DST_OBSOLETE_DEAD);
    skbuff* skb = skb_alloc(10, GFP_KERNEL);
    KT_ASSERT(skb);
    KT_CHECK_EQ(dst->output(&init_net, nullptr, skb), 0);
    dst_release(nullptr);
    dst_release_at_once(dst);
    unregister_netdev(dev);
}

// A non-TCP socket gets 65536 - 289 of a 131072-byte device limit, TCP all of it.
KTEST(netdev_stack, route_capabilities) {
    net_device* dev = eth();
    KT_ASSERT(dev);
    dev->features |= NETIF_F_SG | NETIF_F_HW_CSUM | NETIF_F_TSO;
    dev->gso_ipv4_max_size = 131072;
    struct {
        u16 protocol, type;
        unsigned int want;
    } cases[] = {{17, 2, 65247}, {6, 1, 130783}};
    for (auto& c : cases) {
        sock* sk = (sock*)kzalloc(sizeof(sock), GFP_KERNEL);
        KT_ASSERT(sk);
        sk->sk_family = 2;
        sk->sk_protocol = c.protocol;
        sk->sk_type = c.type;
        sk->sk_gso_type = 0x1;
        dst_record* dst = make_dst(dev);
        KT_ASSERT(dst);
        sk_adopt_route_caps(sk, dst);
        KT_CHECK_EQ(sk->sk_gso_max_size, c.want);
        KT_CHECK(sk->sk_route_caps & NETIF_F_SG);
        KT_CHECK(sk->sk_dst_cache == dst);
        sk_dst_store(sk, nullptr);
        kfree(sk);
    }
    synchronize_net();
    rcu_barrier();
    unregister_netdev(dev);
}

KTEST(netdev_stack, managed_registration_needs_a_managed_device) {
    net_device* dev = alloc_etherdev_mqs(0, 1, 1);
    KT_ASSERT(dev);
    dev->ops = &stack_ops;
    KT_CHECK_EQ(netdev_register_managed(&init_net.loopback_dev->dev, dev), -EINVAL);
    free_netdev(dev);
}

namespace {

int changes_seen;
net_device* watched;
int count_change(notifier_entry*, unsigned long ev, void* ptr) {
    if (ev == NETDEV_CHANGE && netdev_notifier_info_to_dev(ptr) == watched) changes_seen++;
    return NOTIFY_DONE;
}
notifier_entry change_nb = {count_change, nullptr, 0};

}  // namespace

// Two carrier changes close together are processed once, in their final state.
KTEST(netdev_stack, link_watch_coalescing) {
    net_device* dev = eth();
    KT_ASSERT(dev);
    rtnl_lock();
    KT_CHECK_EQ(dev_open(dev, nullptr), 0);
    rtnl_unlock();
    watched = dev;
    changes_seen = 0;
    KT_ASSERT(register_netdevice_notifier(&change_nb) == 0);
    netif_carrier_off(dev);
    netif_carrier_on(dev);
    msleep(2500);
    KT_CHECK_EQ(changes_seen, 1);
    KT_CHECK_EQ(dev->operstate, IF_OPER_UP);
    unregister_netdevice_notifier(&change_nb);
    unregister_netdev(dev);
}

// A software-stamped send on lo queues one notification on the sender's
// error queue: errno 42, origin 4, kind 0 (sent).
KTEST(netdev_stack, software_send_stamp) {
    socket* s = nullptr;
    KT_ASSERT(sock_create_kern(&init_net, 16, 3, 2, &s) == 0);
    sock* sk = s->sk;
    net_device* lo = init_net.loopback_dev;
    rtnl_lock();
    dev_open(lo, nullptr);
    rtnl_unlock();
    skbuff* skb = skb_alloc(60, GFP_KERNEL);
    KT_ASSERT(skb);
    memset(skb_put(skb, 60), 0, 60);
    skb->data[12] = 0x88;
    skb->data[13] = 0xb6;
    skb->dev = lo;
    skb->sk = sk;
    skb_shinfo(skb)->txflags = 0x02;
    KT_CHECK_EQ(__dev_queue_xmit(skb, nullptr), 0);
    KT_CHECK_EQ(skb_queue_len(&sk->sk_error_queue), 1u);
    skbuff* n = skb_peek(&sk->sk_error_queue);
    KT_ASSERT(n);
    const u8* rec = (const u8*)n->control_block + 24;
    KT_CHECK_EQ(*(const u32*)rec, 42u);
    KT_CHECK_EQ(rec[4], 4);
    KT_CHECK_EQ(*(const u32*)(rec + 8), 0u);
    KT_CHECK(sk_error_queue_pop(sk) == n);
    KT_CHECK(sk_error_queue_pop(sk) == nullptr);
    kfree_skb(n);
    KT_CHECK_EQ(atomic_read(&sk->sk_backlog.rmem_alloc), 0);
    rtnl_lock();
    dev_close(lo);
    rtnl_unlock();
    sock_release(s);
}

namespace {

int rx_mode_calls;
void count_rx_mode(net_device*) { rx_mode_calls++; }
const netdev_ops_table rx_mode_ops = [] {
    netdev_ops_table t{};
    t.ndo_start_xmit = stack_xmit;
    t.ndo_set_rx_mode = count_rx_mode;
    return t;
}();

}  // namespace

// Two deferrals before the work runs make one update; a synchronous take
// leaves nothing for the work.
KTEST(netdev_stack, deferred_rx_mode) {
    net_device* dev = alloc_etherdev_mqs(0, 1, 1);
    KT_ASSERT(dev);
    dev->ops = &rx_mode_ops;
    dev->needs_free = 1;
    KT_ASSERT(register_netdev(dev) == 0);
    rtnl_lock();
    // No IPv6 link-local address: its group joins would update the mode.
    if (inet6_device* idev = inet6_dev_peek(dev)) idev->conf.addr_gen_mode = 1;
    dev_open(dev, nullptr);
    rtnl_unlock();
    rx_mode_calls = 0;
    netdev_rx_mode_defer(dev, 1);
    netdev_rx_mode_defer(dev, 1);
    msleep(50);
    KT_CHECK_EQ(rx_mode_calls, 1);
    netdev_rx_mode_defer(dev, 1);
    KT_CHECK(netdev_rx_mode_defer_take(dev, 1));
    msleep(50);
    KT_CHECK_EQ(rx_mode_calls, 1);
    unregister_netdev(dev);
}


KTEST(netdev_stack, fib_family_once_per_namespace) {
    fib_notifier_family tmpl{};
    // IPv4 has its family in every namespace already.
    tmpl.family = 2;
    KT_CHECK_EQ(PTR_ERR(fib_notifier_family_add(&tmpl, &init_net)), (long)-EEXIST);
    // A family this build has no table for (MPLS).
    tmpl.family = 28;
    fib_notifier_family* a = fib_notifier_family_add(&tmpl, &init_net);
    KT_ASSERT(!IS_ERR(a));
    fib_notifier_family* b = fib_notifier_family_add(&tmpl, &init_net);
    KT_CHECK_EQ(PTR_ERR(b), (long)-EEXIST);
    fib_notifier_family_remove(a);
}

// Multicast entries are counted; the global reference is taken once.
KTEST(netdev_stack, multicast_list_counts) {
    net_device* dev = eth();
    KT_ASSERT(dev);
    // The groups the system itself listens to (IPv6's all-nodes group)
    // are in the list already.
    const int base = dev->mc.count;
    const unsigned char mc[6] = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x01};
    KT_CHECK_EQ(dev_mc_add(dev, mc), 0);
    KT_CHECK_EQ(dev_mc_add(dev, mc), 0);
    KT_CHECK_EQ(dev_mc_del(dev, mc), 0);
    KT_CHECK_EQ(dev->mc.count, base + 1);
    KT_CHECK_EQ(dev_mc_del(dev, mc), 0);
    KT_CHECK_EQ(dev_mc_del(dev, mc), -ENOENT);
    KT_CHECK_EQ(dev_mc_del_global(dev, mc), -ENOENT);
    KT_CHECK_EQ(dev_mc_add_global(dev, mc), 0);
    KT_CHECK_EQ(dev_mc_add_global(dev, mc), 0);
    KT_CHECK_EQ(dev_mc_add_excl(dev, mc), -EEXIST);
    KT_CHECK_EQ(dev_mc_del_global(dev, mc), 0);
    KT_CHECK_EQ(dev->mc.count, base);
    // Syncing to a lower device and dropping the upper entry removes it below.
    net_device* low = eth();
    KT_ASSERT(low);
    const int low_base = low->mc.count;
    KT_CHECK_EQ(dev_mc_add(dev, mc), 0);
    KT_CHECK_EQ(dev_mc_sync(low, dev), 0);
    KT_CHECK_EQ(low->mc.count, low_base + 1);
    KT_CHECK_EQ(dev_mc_del(dev, mc), 0);
    KT_CHECK_EQ(dev_mc_sync(low, dev), 0);
    KT_CHECK_EQ(low->mc.count, low_base);
    unregister_netdev(low);
    unregister_netdev(dev);
}

namespace {

int af_fill(skbuff* skb, const net_device*, u32) { return nla_put_u32(skb, 1, 0xabcd); }
size_t af_size(const net_device*, u32) { return (size_t)nla_total_size(4); }
rtnl_family_ops test_af_ops = [] {
    rtnl_family_ops o{};
    o.family = 44;
    o.fill_link_af = af_fill;
    o.get_link_af_size = af_size;
    return o;
}();

}  // namespace

// A registered family writes its part of IFLA_AF_SPEC into link messages.
KTEST(netdev_stack, family_part_of_link_messages) {
    rtnl_family_ops_register(&test_af_ops);
    rtnl_lock();
    skbuff* skb = rtnl_build_link_msg(RTM_NEWLINK, init_net.loopback_dev, 0, 0, GFP_KERNEL, -1, 0, 0, nullptr);
    rtnl_unlock();
    KT_ASSERT(skb);
    nlmsghdr* h = (nlmsghdr*)skb->data;
    nlattr* af = nla_find(nlmsg_attrdata(h, 16), nlmsg_attrlen(h, 16), 26);
    KT_ASSERT(af);
    nlattr* part = nla_find((nlattr*)nla_data(af), nla_len(af), 44);
    KT_ASSERT(part);
    nlattr* v = nla_find((nlattr*)nla_data(part), nla_len(part), 1);
    KT_CHECK(v && nla_get_u32(v) == 0xabcd);
    kfree_skb(skb);
    rtnl_family_ops_unregister(&test_af_ops);
}
