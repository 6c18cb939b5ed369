// IPv6 multicast memberships: the groups a socket joined and the groups
// of a device with their users (joins and leaves of a device announced by
// MLD), the membership test of the receive path and the per-socket
// admission of multicast datagrams.
#include <orvex/errno.h>
#include <orvex/ipv6_sock.h>
#include <orvex/list.h>
#include <orvex/ndisc.h>
#include <orvex/net_namespace.h>
#include <orvex/netdevice.h>
#include <orvex/rtnetlink.h>
#include <orvex/slab.h>
#include <orvex/sock.h>
#include <orvex/string.h>

struct ip6_dev_mc_group {
    list_head link;  // in the device's mc_list
    in6_addr addr;
    int users;
};

struct ip6_sock_mc_entry {
    ip6_sock_mc_entry* next;
    in6_addr addr;
    int ifindex;
};

namespace {

DEFINE_SPINLOCK(mc_lock);

bool always_joined(const in6_addr* a) {
    // Every device listens to the all-nodes groups.
    return a->s6_addr[0] == 0xff && (a->s6_addr[1] == 0x02 || a->s6_addr[1] == 0x01) && !a->s6_addr32[1] &&
           !a->s6_addr32[2] && a->s6_addr32[3] == 1 && !(a->s6_addr[2] | a->s6_addr[3]);
}

ip6_dev_mc_group* dev_group_find(inet6_device* idev, const in6_addr* addr) {
    ip6_dev_mc_group* g;
    list_for_each_entry(g, &idev->mc_list, link)
        if (ipv6_addr_equal(&g->addr, addr)) return g;
    return nullptr;
}

int dev_mc_inc(net_device* dev, const in6_addr* addr) {
    inet6_device* idev = inet6_dev_peek(dev);
    if (!idev) return -ENODEV;
    spin_lock_bh(&mc_lock);
    ip6_dev_mc_group* g = dev_group_find(idev, addr);
    if (g) {
        g->users++;
        spin_unlock_bh(&mc_lock);
        return 0;
    }
    g = (ip6_dev_mc_group*)kzalloc(sizeof(*g), GFP_ATOMIC);
    if (!g) {
        spin_unlock_bh(&mc_lock);
        return -ENOMEM;
    }
    g->addr = *addr;
    g->users = 1;
    list_add_tail(&g->link, &idev->mc_list);
    spin_unlock_bh(&mc_lock);
    mld_group_changed(dev, addr, true);
    return 0;
}

void dev_mc_dec(net_device* dev, const in6_addr* addr) {
    inet6_device* idev = dev ? inet6_dev_peek(dev) : nullptr;
    if (!idev) return;
    spin_lock_bh(&mc_lock);
    ip6_dev_mc_group* g = dev_group_find(idev, addr);
    bool gone = g && --g->users == 0;
    if (gone) {
        list_del(&g->link);
        kfree(g);
    }
    spin_unlock_bh(&mc_lock);
    if (gone) mld_group_changed(dev, addr, false);
}

}  // namespace

extern "C" int mld_dev_join(net_device* dev, const in6_addr* group) { return dev_mc_inc(dev, group); }
extern "C" void mld_dev_leave(net_device* dev, const in6_addr* group) { dev_mc_dec(dev, group); }

extern "C" bool ipv6_chk_mcast_addr(net_device* dev, const in6_addr* group, const in6_addr*) {
    if (always_joined(group)) return true;
    inet6_device* idev = dev ? inet6_dev_peek(dev) : nullptr;
    if (!idev) return false;
    spin_lock_bh(&mc_lock);
    bool found = dev_group_find(idev, group) != nullptr;
    spin_unlock_bh(&mc_lock);
    return found;
}

extern "C" bool ipv6_mc_source_allowed(struct sock* sk, const in6_addr* group, const in6_addr*) {
    ipv6_sock_info* np = inet6_sock_info_of(sk);
    if (!np) return true;
    spin_lock_bh(&mc_lock);
    bool joined = false;
    for (ip6_sock_mc_entry* e = (ip6_sock_mc_entry*)np->ipv6_mc_list; e; e = e->next)
        if (ipv6_addr_equal(&e->addr, group)) joined = true;
    spin_unlock_bh(&mc_lock);
    return joined || np->mc_all;
}

extern "C" int ipv6_sock_mc_join(struct sock* sk, int ifindex, const in6_addr* addr) {
    ipv6_sock_info* np = inet6_sock_info_of(sk);
    net* ns = sock_net(sk);
    if (!ipv6_addr_is_multicast(addr)) return -EINVAL;
    for (ip6_sock_mc_entry* e = (ip6_sock_mc_entry*)np->ipv6_mc_list; e; e = e->next)
        if ((!ifindex || e->ifindex == ifindex) && ipv6_addr_equal(&e->addr, addr)) return -EADDRINUSE;
    net_device* dev = ifindex ? __dev_get_by_index(ns, ifindex) : ns->loopback_dev;
    if (!dev) return -ENODEV;
    ip6_sock_mc_entry* e = (ip6_sock_mc_entry*)kzalloc(sizeof(*e), GFP_KERNEL);
    if (!e) return -ENOMEM;
    e->addr = *addr;
    e->ifindex = dev->ifindex;
    int err = dev_mc_inc(dev, addr);
    if (err) {
        kfree(e);
        return err;
    }
    spin_lock_bh(&mc_lock);
    e->next = (ip6_sock_mc_entry*)np->ipv6_mc_list;
    np->ipv6_mc_list = e;
    spin_unlock_bh(&mc_lock);
    return 0;
}

extern "C" int ipv6_sock_mc_drop(struct sock* sk, int ifindex, const in6_addr* addr) {
    ipv6_sock_info* np = inet6_sock_info_of(sk);
    spin_lock_bh(&mc_lock);
    for (ip6_sock_mc_entry** pp = (ip6_sock_mc_entry**)&np->ipv6_mc_list; *pp; pp = &(*pp)->next) {
        ip6_sock_mc_entry* e = *pp;
        if ((!ifindex || e->ifindex == ifindex) && ipv6_addr_equal(&e->addr, addr)) {
            *pp = e->next;
            spin_unlock_bh(&mc_lock);
            dev_mc_dec(__dev_get_by_index(sock_net(sk), e->ifindex), &e->addr);
            kfree(e);
            return 0;
        }
    }
    spin_unlock_bh(&mc_lock);
    return -EADDRNOTAVAIL;
}

extern "C" void ipv6_sock_mc_close(struct sock* sk) {
    ipv6_sock_info* np = inet6_sock_info_of(sk);
    if (!np || !np->ipv6_mc_list) return;
    rtnl_lock();
    while (np->ipv6_mc_list) {
        ip6_sock_mc_entry* e = (ip6_sock_mc_entry*)np->ipv6_mc_list;
        np->ipv6_mc_list = e->next;
        dev_mc_dec(__dev_get_by_index(sock_net(sk), e->ifindex), &e->addr);
        kfree(e);
    }
    rtnl_unlock();
}
