// Addresses without a user on Ethernet test devices: interface
// identifiers by device type, the EUI-64 link-local address and the
// router solicitations that follow its DAD, and an autonomous prefix
// with its route, its address and a temporary sibling.
#include <orvex/errno.h>
#include <orvex/interrupt.h>
#include <orvex/ktest.h>

#include "ktest_eth.h"

using namespace ktest_eth;

namespace {

// Returns the first address on the device whose leading two bytes match, with each flag of `with`
// set and none of `without`. The list is walked under idev->lock, but the result carries no
// reference, so it can be used only while the address stays on the device. The device must already
// have IPv6 state, since idev is used unchecked.
inet6_address* find_address(net_device* dev, u8 first, u8 second, u32 with, u32 without) {
    inet6_device* idev = inet6_dev_peek(dev);
    inet6_address* found = nullptr;
    spin_lock_bh(&idev->lock);
    inet6_address* ifp;
    list_for_each_entry(ifp, &idev->addresses, if_link) {
        if (ifp->address.s6_addr[0] != first || ifp->address.s6_addr[1] != second) continue;
        if ((ifp->flags & with) != with || (ifp->flags & without)) continue;
        found = ifp;
        break;
    }
    spin_unlock_bh(&idev->lock);
    return found;
}

}  // namespace

// The device is allocated but never registered. The identifier is derived from type, addr_len and
// dev_addr alone, so each case just overwrites those three fields.
KTEST(ipv6_autoconf, identifiers_by_device_type) {
    net_device* dev = alloc_etherdev_mqs(0, 1, 1);
    KT_ASSERT(dev);
    struct id_case {
        u16 type;
        u8 addr_len;
        u8 addr[20];
        int result;
        u8 eui[8];
    };
    // For Ethernet ff:fe goes between the third and fourth byte and bit 0x02 of the first byte is
    // inverted: 00:11:22:33:44:55 gives 02 11 22 ff fe 33 44 55.
    static const id_case cases[] = {
        {1, 6, {0x02, 0, 0, 0, 0, 0x05}, 0, {0, 0, 0, 0xff, 0xfe, 0, 0, 0x05}},         // the flip clears 0x02
        {1, 6, {0x00, 0x11, 0x22, 0x33, 0x44, 0x55}, 0, {0x02, 0x11, 0x22, 0xff, 0xfe, 0x33, 0x44, 0x55}},
        {1, 4, {1, 2, 3, 4}, -1, {}},                                                  // Ethernet needs 6 bytes
        {7, 1, {0x2a}, 0, {0, 0, 0, 0, 0, 0, 0, 0x2a}},                                  // ARCnet
        {825, 8, {0x10, 1, 2, 3, 4, 5, 6, 7}, 0, {0x12, 1, 2, 3, 4, 5, 6, 7}},            // 6LoWPAN, 8 bytes
        {825, 6, {0x10, 1, 2, 3, 4, 5}, 0, {0x10, 1, 2, 0xff, 0xfe, 3, 4, 5}},            // 6 bytes: no flip
        {768, 4, {192, 0, 2, 1}, 0, {0x00, 0x00, 0x5e, 0xfe, 192, 0, 2, 1}},              // ISATAP, private
        {768, 4, {198, 51, 100, 7}, 0, {0x02, 0x00, 0x5e, 0xfe, 198, 51, 100, 7}},        // ISATAP, global
        {768, 4, {0, 0, 0, 0}, -1, {}},
        {512, 6, {1, 2, 3, 4, 5, 6}, -1, {}},                                            // no rule for the type
    };
    for (const id_case& c : cases) {
        dev->type = c.type;
        dev->addr_len = c.addr_len;
        memcpy(dev->dev_addr, c.addr, c.addr_len);
        u8 eui[8] = {};
        KT_CHECK_EQ(ipv6_iid_from_hwaddr(eui, dev), c.result);
        // The bytes are compared only on success, because a refused case promises nothing about
        // the buffer.
        if (!c.result) KT_CHECK(!memcmp(eui, c.eui, 8));
    }
    free_netdev(dev);
}

KTEST(ipv6_autoconf, linklocal_address_then_router_solicitations) {
    local_irq_enable();
    inet6_conf* dflt = init_net.ipv6.devconf_dflt;
    inet6_conf saved = *dflt;
    // The shortened timings go into the namespace defaults because the device starts to work with
    // its settings as soon as new_eth brings it up, too early to edit its own copy.
    dflt->dad_transmits = 0;
    dflt->router_solicitation_delay = 10;
    dflt->router_solicitation_interval = 100;
    dflt->router_solicitation_max_interval = 150;
    dflt->router_solicitations = 3;
    // This comes before the device is made, since bringing it up starts the traffic counted below.
    forget_sent();
    net_device* dev = new_eth("v6ac0", 7, 1500, true);
    *dflt = saved;
    // The assertion waits until the defaults are restored, so a failed allocation does not leave
    // the short timings to later cases.
    KT_ASSERT(dev);
    // fe80::ff:fe00:7 from 02:00:00:00:00:07, not tentative once DAD ran.
    inet6_address* ll = nullptr;
    // Polls for up to 100 times 10 ms, about one second, until the address has lost its tentative
    // flag.
    for (int i = 0; i < 100 && !ll; i++) {
        msleep(10);
        ll = find_address(dev, 0xfe, 0x80, IFA_F_PERMANENT, IFA_F_TENTATIVE);
    }
    KT_ASSERT(ll);
    static const u8 iid[8] = {0, 0, 0, 0xff, 0xfe, 0, 0, 0x07};
    KT_CHECK(!memcmp(ll->address.s6_addr + 8, iid, 8));
    KT_CHECK_EQ(ll->plen, 64u);
    KT_CHECK_EQ(ll->origin, IFAPROT_KERNEL_LL);
    // Three solicitations to ff02::2 from that address, then no more.
    msleep(700);
    // The long sleep gives a fourth solicitation time to appear, so a count of exactly 3 shows
    // that router_solicitations ends the series.
    KT_CHECK_EQ(count_sent(dev, 58, NDISC_ROUTER_SOLICITATION), 3);
    const sent_frame* rs = find_sent(dev, 58, NDISC_ROUTER_SOLICITATION);
    KT_ASSERT(rs);
    // An IPv6 multicast destination maps to 33:33 followed by its last four bytes, so ff02::2
    // becomes 33:33:00:00:00:02.
    static const u8 mac[6] = {0x33, 0x33, 0, 0, 0, 2};
    KT_CHECK(!memcmp(rs->data, mac, 6));
    // The IPv6 header follows the 14-byte Ethernet header.
    const ipv6hdr* h = (const ipv6hdr*)(rs->data + 14);
    KT_CHECK(ipv6_addr_equal(&h->saddr, &ll->address));
    KT_CHECK_EQ(h->daddr.s6_addr[15], 2);
    KT_CHECK(inet6_dev_peek(dev)->link_flags & IF6_RS_SENT);
    unregister_netdev(dev);
}

KTEST(ipv6_autoconf, autonomous_prefix_route_address_and_temporary_sibling) {
    local_irq_enable();
    net_device* dev = new_eth("v6ac1", 8);
    KT_ASSERT(dev);
    inet6_device* idev = inet6_dev_peek(dev);
    // Both settings must be in place before the prefix option is handled: one asks for a temporary
    // address, the other lets DAD end without probes.
    idev->conf.use_tempaddr = 2;
    idev->conf.dad_transmits = 0;
    // A prefix information option: type 3, length 4 in units of 8 bytes (32 in all), prefix length
    // 64, and the on-link and autonomous flags. The valid lifetime lies at offset 4, the preferred
    // one at 8 and the prefix at 16.
    u8 pio[32] = {3, 4, 64, 0xc0};
    put_unaligned_be32(3600, pio + 4);
    put_unaligned_be32(1800, pio + 8);
    in6_addr prefix = v6(0x2001, 0xdb8, 0);
    // Byte 5 ends the third group, which makes the prefix 2001:db8:9::/64.
    prefix.s6_addr[5] = 9;
    memcpy(pio + 16, &prefix, 16);
    rtnl_lock();
    addrconf_prefix_option(dev, pio, sizeof(pio), false);
    rtnl_unlock();
    fib6_route* rt = addrconf_prefix_route_lookup(dev, &prefix, 64, RTF_ADDRCONF | RTF_PREFIX_RT, 0);
    KT_CHECK(rt && (rt->flags & RTF_EXPIRES));
    // A successful lookup hands over a reference, which has to be given back.
    if (rt) fib6_route_release(rt);
    inet6_address* pub = find_address(dev, 0x20, 0x01, IFA_F_MANAGETEMPADDR, IFA_F_TEMPORARY);
    KT_ASSERT(pub);
    static const u8 iid[8] = {0, 0, 0, 0xff, 0xfe, 0, 0, 0x08};
    KT_CHECK(!memcmp(pub->address.s6_addr, prefix.s6_addr, 8) && !memcmp(pub->address.s6_addr + 8, iid, 8));
    KT_CHECK_EQ(pub->origin, IFAPROT_KERNEL_RA);
    KT_CHECK_EQ(pub->valid_life, 3600u);
    KT_CHECK_EQ(pub->preferred_life, 1800u);
    inet6_address* tmp = find_address(dev, 0x20, 0x01, IFA_F_TEMPORARY, 0);
    KT_ASSERT(tmp);
    KT_CHECK(tmp->public_addr == pub);
    // The sibling shares the 64 prefix bits but must not carry the identifier built from the
    // hardware address.
    KT_CHECK(!memcmp(tmp->address.s6_addr, prefix.s6_addr, 8) && memcmp(tmp->address.s6_addr + 8, iid, 8));
    // The advertised lifetimes are upper bounds here, as a temporary address may be given shorter
    // ones.
    KT_CHECK(tmp->valid_life <= 3600u && tmp->preferred_life <= 1800u);
    KT_CHECK(tmp->preferred_life > (u32)idev->conf.regen_min_advance);
    // Valid 0 takes the route away; the address keeps its lifetime.
    put_unaligned_be32(0, pio + 4);
    // The preferred lifetime drops to 0 as well, since an option whose preferred lifetime exceeds
    // its valid one is to be ignored.
    put_unaligned_be32(0, pio + 8);
    rtnl_lock();
    addrconf_prefix_option(dev, pio, sizeof(pio), false);
    rtnl_unlock();
    rt = addrconf_prefix_route_lookup(dev, &prefix, 64, RTF_ADDRCONF | RTF_PREFIX_RT, 0);
    KT_CHECK(!rt);
    if (rt) fib6_route_release(rt);
    // Deleting the public address drops its temporary one.
    rtnl_lock();
    tempaddr_drop_all(idev, pub);
    rtnl_unlock();
    KT_CHECK(!find_address(dev, 0x20, 0x01, IFA_F_TEMPORARY, 0));
    unregister_netdev(dev);
}
