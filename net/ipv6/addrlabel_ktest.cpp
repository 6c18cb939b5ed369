// Source-address selection on an Ethernet test device: scope, deprecated
// addresses, temporary addresses with use_tempaddr and the caller's
// preference, and the longest matching prefix.
#include <orvex/delay.h>
#include <orvex/err.h>
#include <orvex/interrupt.h>
#include <orvex/ipv6.h>
#include <orvex/ktest.h>
#include <orvex/net_namespace.h>
#include <orvex/netdevice.h>
#include <orvex/rtnetlink.h>
#include <orvex/string.h>

extern "C" net_device* alloc_etherdev_mqs(int sizeof_priv, unsigned int txqs, unsigned int rxqs);

namespace {

int drop_xmit(skbuff* skb, net_device*) {
    kfree_skb(skb);
    return NETDEV_TX_OK;
}

const netdev_ops_table drop_ops = [] {
    netdev_ops_table t{};
    t.ndo_start_xmit = drop_xmit;
    return t;
}();

in6_addr v6(u16 a0, u16 a7) {
    in6_addr a = {};
    a.s6_addr[0] = (u8)(a0 >> 8);
    a.s6_addr[1] = (u8)a0;
    if (a0 == 0x2001) {
        a.s6_addr[2] = 0x0d;
        a.s6_addr[3] = 0xb8;
    }
    a.s6_addr[14] = (u8)(a7 >> 8);
    a.s6_addr[15] = (u8)a7;
    return a;
}

inet6_address* add(inet6_device* idev, in6_addr a, u32 flags) {
    inet6_addr_config cfg = {};
    cfg.pfx = &a;
    cfg.plen = 64;
    cfg.ifa_flags = flags | IFA_F_NODAD;
    cfg.valid_lft = cfg.preferred_lft = INFINITY_LIFE_TIME;
    cfg.scope = (u16)ipv6_addr_scope(&a);
    rtnl_lock();
    inet6_address* ifp = inet6_addr_create(idev, &cfg, true, nullptr);
    rtnl_unlock();
    return ifp;
}

bool picks(net_device* dev, in6_addr dst, unsigned prefs, in6_addr want) {
    in6_addr got = {};
    return ipv6_dev_get_saddr(&init_net, dev, &dst, prefs, &got) == 0 && ipv6_addr_equal(&got, &want);
}

} // namespace

KTEST(ipv6_saddr, rules_in_order) {
    local_irq_enable();
    net_device* dev = alloc_etherdev_mqs(0, 1, 1);
    KT_ASSERT(dev);
    dev->ops = &drop_ops;
    dev->needs_free = 1;
    strscpy(dev->name, "v6sel0", IFNAMSIZ);
    rtnl_lock();
    int err = register_netdevice(dev);
    if (!err) err = dev_open(dev, nullptr);
    inet6_device* idev = inet6_dev_find_or_create(dev);
    rtnl_unlock();
    KT_ASSERT(!err && !IS_ERR(idev));
    inet6_address* g1 = add(idev, v6(0x2001, 1), IFA_F_PERMANENT);
    inet6_address* g2 = add(idev, v6(0x2001, 2), IFA_F_PERMANENT);
    inet6_address* ll = add(idev, v6(0xfe80, 1), IFA_F_PERMANENT);
    KT_ASSERT(!IS_ERR(g1) && !IS_ERR(g2) && !IS_ERR(ll));
    // Scope: a global destination gets a global source, a link-local one
    // the link-local source.
    KT_CHECK(picks(dev, v6(0xfe80, 9), 0, v6(0xfe80, 1)));
    // Longest match among equals: ::2 shares 127 bits with ::3.
    KT_CHECK(picks(dev, v6(0x2001, 3), 0, v6(0x2001, 2)));
    // A deprecated address loses before prefixes are compared.
    g2->flags |= IFA_F_DEPRECATED;
    KT_CHECK(picks(dev, v6(0x2001, 3), 0, v6(0x2001, 1)));
    g2->flags &= ~IFA_F_DEPRECATED;
    // A temporary address wins with use_tempaddr 2 unless public is asked.
    inet6_address* tmp = add(idev, v6(0x2001, 0x7000), IFA_F_TEMPORARY);
    KT_ASSERT(!IS_ERR(tmp));
    idev->conf.use_tempaddr = 2;
    KT_CHECK(picks(dev, v6(0x2001, 3), 0, v6(0x2001, 0x7000)));
    KT_CHECK(picks(dev, v6(0x2001, 3), IPV6_PREFER_SRC_PUBLIC, v6(0x2001, 2)));
    idev->conf.use_tempaddr = 0;
    KT_CHECK(picks(dev, v6(0x2001, 3), 0, v6(0x2001, 2)));
    KT_CHECK(picks(dev, v6(0x2001, 3), IPV6_PREFER_SRC_TMP, v6(0x2001, 0x7000)));
    inet6_addr_release(g1);
    inet6_addr_release(g2);
    inet6_addr_release(ll);
    inet6_addr_release(tmp);
    unregister_netdev(dev);
}
