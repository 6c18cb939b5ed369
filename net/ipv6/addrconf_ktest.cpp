// Interface addresses on an Ethernet test device: duplicate-address
// detection with and without probes, duplicates per device, addresses
// over a device going down (with and without keep_addr_on_down), and the
// MTU floor of IPv6 state.
#include <orvex/delay.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/interrupt.h>
#include <orvex/ipv6.h>
#include <orvex/ktest.h>
#include <orvex/net_namespace.h>
#include <orvex/netdevice.h>
#include <orvex/rtnetlink.h>
#include <orvex/string.h>

extern "C" net_device* alloc_etherdev_mqs(int sizeof_priv, unsigned int txqs, unsigned int rxqs);

namespace {

int test_xmit(skbuff* skb, net_device*) {
    kfree_skb(skb);
    return NETDEV_TX_OK;
}

const netdev_ops_table test_ops = [] {
    netdev_ops_table t{};
    t.ndo_start_xmit = test_xmit;
    return t;
}();

// A registered Ethernet device, up and ready for IPv6.
net_device* new_ready_eth(const char* name, unsigned mtu = 1500) {
    net_device* dev = alloc_etherdev_mqs(0, 1, 1);
    if (!dev) return nullptr;
    dev->ops = &test_ops;
    dev->needs_free = 1;
    dev->mtu = mtu;
    strscpy(dev->name, name, IFNAMSIZ);
    rtnl_lock();
    int err = register_netdevice(dev);
    // The cases count their own addresses: no link-local one of its own.
    inet6_device* made = err ? nullptr : inet6_dev_peek(dev);
    if (made) made->conf.addr_gen_mode = 1;
    if (!err) err = dev_open(dev, nullptr);
    rtnl_unlock();
    if (err) return nullptr;
    for (int i = 0; i < 200; i++) {
        inet6_device* idev = inet6_dev_peek(dev);
        if (idev && (idev->link_flags & IF6_READY)) break;
        msleep(10);
    }
    return dev;
}

in6_addr v6(u16 a0, u16 a7) {
    in6_addr a = {};
    a.s6_addr[0] = (u8)(a0 >> 8);
    a.s6_addr[1] = (u8)a0;
    a.s6_addr[14] = (u8)(a7 >> 8);
    a.s6_addr[15] = (u8)a7;
    return a;
}

inet6_address* add_addr(net_device* dev, const in6_addr& a, u32 flags = IFA_F_PERMANENT) {
    inet6_addr_config cfg = {};
    cfg.pfx = &a;
    cfg.plen = 64;
    cfg.ifa_flags = flags;
    cfg.valid_lft = cfg.preferred_lft = INFINITY_LIFE_TIME;
    cfg.scope = (u16)ipv6_addr_scope(&a);
    rtnl_lock();
    inet6_device* idev = inet6_dev_find_or_create(dev);
    inet6_address* ifp = IS_ERR(idev) ? (inet6_address*)idev : inet6_addr_create(idev, &cfg, true, nullptr);
    if (!IS_ERR(ifp)) dad_begin_address(ifp);
    rtnl_unlock();
    return ifp;
}

u32 flags_after(inet6_address* ifp, unsigned ms) {
    msleep(ms);
    return ifp->flags;
}

} // namespace

KTEST(ipv6_dad, probes_delay_the_end_of_tentative_state) {
    local_irq_enable();
    net_device* dev = new_ready_eth("v6dad0");
    KT_ASSERT(dev);
    inet6_device* idev = inet6_dev_peek(dev);
    KT_ASSERT(idev && (idev->link_flags & IF6_READY));
    KT_CHECK_EQ(idev->conf.accept_dad, 1);
    // One probe: tentative for the random start delay plus one interval.
    inet6_address* a = add_addr(dev, v6(0x2001, 5));
    KT_ASSERT(!IS_ERR(a));
    KT_CHECK(flags_after(a, 50) & IFA_F_TENTATIVE);
    KT_CHECK(ipv6_chk_addr(&init_net, &a->address, dev, 1) == false);
    KT_CHECK(!(flags_after(a, 2500) & IFA_F_TENTATIVE));
    KT_CHECK(ipv6_chk_addr(&init_net, &a->address, dev, 1));
    KT_CHECK_EQ(a->dad_state, (int)DAD_POST);
    // Without probes the address is usable when the work first runs after
    // its random start delay (below router_solicitation_delay, 1 s).
    idev->conf.dad_transmits = 0;
    inet6_address* b = add_addr(dev, v6(0x2001, 6));
    KT_ASSERT(!IS_ERR(b));
    KT_CHECK(!(flags_after(b, 1100) & IFA_F_TENTATIVE));
    // No DAD at all for addresses that ask for none.
    idev->conf.dad_transmits = 1;
    inet6_address* c = add_addr(dev, v6(0x2001, 7), IFA_F_PERMANENT | IFA_F_NODAD);
    KT_ASSERT(!IS_ERR(c));
    KT_CHECK(!(c->flags & IFA_F_TENTATIVE));
    inet6_addr_release(a);
    inet6_addr_release(b);
    inet6_addr_release(c);
    unregister_netdev(dev);
}

KTEST(ipv6_dad, an_address_is_unique_per_device_only) {
    local_irq_enable();
    net_device* d0 = new_ready_eth("v6dup0");
    net_device* d1 = new_ready_eth("v6dup1");
    KT_ASSERT(d0 && d1);
    in6_addr x = v6(0x2001, 0x10);
    inet6_address* a = add_addr(d0, x);
    KT_ASSERT(!IS_ERR(a));
    inet6_address* again = add_addr(d0, x);
    KT_CHECK_EQ(PTR_ERR(again), (long)-EEXIST);
    inet6_address* other = add_addr(d1, x);
    KT_CHECK(!IS_ERR(other));
    rtnl_lock();
    KT_CHECK_EQ(inet6_addr_count(inet6_dev_peek(d0)), 1);
    rtnl_unlock();
    inet6_addr_release(a);
    if (!IS_ERR(other)) inet6_addr_release(other);
    unregister_netdev(d0);
    unregister_netdev(d1);
}

KTEST(ipv6_dad, addresses_over_a_device_going_down) {
    local_irq_enable();
    net_device* dev = new_ready_eth("v6down0");
    KT_ASSERT(dev);
    inet6_device* idev = inet6_dev_peek(dev);
    idev->conf.accept_dad = 0;
    inet6_address* g = add_addr(dev, v6(0x2001, 0x20));
    inet6_address* ll = add_addr(dev, v6(0xfe80, 0x20));
    KT_ASSERT(!IS_ERR(g) && !IS_ERR(ll));
    msleep(50);
    // The list is ordered by scope: global before link-local.
    KT_CHECK(list_first_entry(&idev->addresses, inet6_address, if_link) == g);
    rtnl_lock();
    dev_close(dev);
    rtnl_unlock();
    KT_CHECK_EQ(g->dad_state, (int)DAD_DEAD);
    KT_CHECK_EQ(ll->dad_state, (int)DAD_DEAD);
    inet6_addr_release(g);
    inet6_addr_release(ll);
    // With keep_addr_on_down a permanent global address stays, tentative
    // again and back to pre-DAD; link-local ones still go.
    idev->conf.keep_addr_on_down = 1;
    rtnl_lock();
    KT_CHECK_EQ(dev_open(dev, nullptr), 0);
    rtnl_unlock();
    msleep(100);
    g = add_addr(dev, v6(0x2001, 0x21));
    ll = add_addr(dev, v6(0xfe80, 0x21));
    KT_ASSERT(!IS_ERR(g) && !IS_ERR(ll));
    msleep(50);
    rtnl_lock();
    dev_close(dev);
    rtnl_unlock();
    KT_CHECK_EQ(g->dad_state, (int)DAD_PRE);
    KT_CHECK(g->flags & IFA_F_TENTATIVE);
    KT_CHECK_EQ(ll->dad_state, (int)DAD_DEAD);
    inet6_addr_release(g);
    inet6_addr_release(ll);
    unregister_netdev(dev);
}

KTEST(ipv6_dad, no_state_below_the_minimum_mtu) {
    local_irq_enable();
    net_device* dev = new_ready_eth("v6mtu0", 1279);
    KT_ASSERT(dev);
    KT_CHECK(inet6_dev_peek(dev) == nullptr);
    rtnl_lock();
    KT_CHECK_EQ(dev_set_mtu(dev, 1280), 0);
    rtnl_unlock();
    inet6_device* idev = inet6_dev_peek(dev);
    KT_ASSERT(idev);
    KT_CHECK_EQ(idev->conf.mtu, 1280);
    rtnl_lock();
    KT_CHECK_EQ(dev_set_mtu(dev, 1279), 0);
    rtnl_unlock();
    KT_CHECK(inet6_dev_peek(dev) == nullptr);
    unregister_netdev(dev);
}
