// Anycast addresses: sockets join and leave them, each device keeps its
// records with user counts, every record has its anycast host route and
// the solicited-node group of its address, a namespace-wide hash answers
// whether an address is anycast anywhere, and /proc/net/anycast6 lists
// them.
#include <orvex/bug.h>
#include <orvex/capability.h>
#include <orvex/dst.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/ipv6_route.h>
#include <orvex/ipv6_sock.h>
#include <orvex/jiffies.h>
#include <orvex/ndisc.h>
#include <orvex/net_namespace.h>
#include <orvex/netdevice.h>
#include <orvex/printk.h>
#include <orvex/proc_fs.h>
#include <orvex/rculist.h>
#include <orvex/rtnetlink.h>
#include <orvex/seq_file.h>
#include <orvex/slab.h>
#include <orvex/sock.h>
#include <orvex/user_namespace.h>

namespace {

// Membership is counted at two levels: a socket keeps one entry per join, and the device's record
// counts its users. A join finds the device, then calls ipv6_anycast_dev_add, which builds route
// and record on first use and afterwards just raises the count. Leave and close run backwards from
// socket entry to device record, and the last user sends the record through ac_withdraw. Device
// lists are guarded by idev->lock, the hash by ac_hash_lock, and the two are not nested; socket
// lists rely on the RTNL lock. Record memory is released only after an RCU grace period.
constexpr int RTM_NEWANYCAST = 60, RTM_DELANYCAST = 61;

// A socket's membership.
struct ipv6_ac_socklist {
    in6_addr addr;
    // The index of the device that was really joined, filled in even when the caller passed 0, so
    // that leaving finds the same device without another route lookup.
    int ifindex;
    ipv6_ac_socklist* next;
};

// Readers and writers of the hash take its lock.
hlist_head ac_hash[IN6_ADDR_HSIZE];
DEFINE_SPINLOCK(ac_hash_lock);

void ac_free_rcu(rcu_head* h) {
    // The record's own reference to its route ends here, after the grace period, so the route
    // pointer stays usable for as long as the record does.
    ipv6_anycast_record* ac = container_of(h, ipv6_anycast_record, rcu);
    if (ac->route) fib6_route_release(ac->route);
    kfree(ac);
}

void ac_put(ipv6_anycast_record* ac) {
    if (refcount_dec_and_test(&ac->refs)) call_rcu(&ac->rcu, ac_free_rcu);
}

void ac_hash_add(net* ns, ipv6_anycast_record* ac) {
    spin_lock_bh(&ac_hash_lock);
    hlist_add_head(&ac->hash_link, &ac_hash[inet6_addr_hash(ns, &ac->addr)]);
    spin_unlock_bh(&ac_hash_lock);
}

void ac_hash_del(ipv6_anycast_record* ac) {
    spin_lock_bh(&ac_hash_lock);
    // The node is left initialised, so deleting it again does nothing. INIT_HLIST_NODE in
    // ipv6_anycast_dev_add puts a new record in that same state.
    hlist_del_init(&ac->hash_link);
    spin_unlock_bh(&ac_hash_lock);
}

// What a record leaves behind once its last user went: the hash entry,
// the group, the route and the announcement.
void ac_withdraw(inet6_device* idev, ipv6_anycast_record* ac) {
    net_device* dev = idev->dev;
    // The record is already off the device's list. Taking it out of the hash first means that
    // lookups without a device stop finding the address before its route goes.
    ac_hash_del(ac);
    in6_addr maddr;
    ipv6_solicited_node_addr(&ac->addr, &maddr);
    mld_dev_leave(dev, &maddr);
    if (ac->route && ac->route->node) {
        // The delete call gets a reference of its own, because the record keeps its reference
        // until ac_free_rcu.
        fib6_route_hold(ac->route);
        fib6_route_delete(dev_net(dev), ac->route, false);
    }
    // Sent before ac_put, which may drop the last reference to the record that the message
    // describes.
    inet6_anycast_message_send(RTM_DELANYCAST, dev, ac);
    ac_put(ac);
}

// The device of a join without an interface: the route's, or on a router
// any device that is up and not loopback.
net_device* join_device(net* ns, const in6_addr* addr, int* err) {
    ipv6_flow_key fl6{};
    fl6.daddr = *addr;
    dst_record* dst = ip6_route_output_flags(ns, nullptr, &fl6, 0);
    net_device* dev = nullptr;
    if (!IS_ERR(dst) && dst) {
        // The namespace's null entry stands for having no route, so it yields no device and the
        // search goes on below.
        if (dst != &ns->ipv6.rt6->null_entry->dst) dev = dst->dev;
        // The device is pinned before dst_release, since the route may be what kept it alive. The
        // caller gives this reference back.
        if (dev) dev_ref_get(dev);
        dst_release(dst);
    }
    if (dev) return dev;
    if (!ns->ipv6.devconf_all->forwarding) {
        *err = -EADDRNOTAVAIL;
        return nullptr;
    }
    net_device* d;
    for_each_netdev(ns, d) {
        if ((d->flags & IFF_UP) && !(d->flags & IFF_LOOPBACK)) {
            dev_ref_get(d);
            return d;
        }
    }
    *err = -ENODEV;
    return nullptr;
}

}  // namespace

// The first add of an address does the whole setup; a later one finds the record, raises users and
// returns 0. A dying device is refused with -ENODEV.
extern "C" int ipv6_anycast_dev_add(inet6_device* idev, const in6_addr* addr) {
    net* ns = dev_net(idev->dev);
    spin_lock_bh(&idev->lock);
    if (idev->dying) {
        spin_unlock_bh(&idev->lock);
        return -ENODEV;
    }
    for (ipv6_anycast_record* ac = idev->ac_list; ac; ac = ac->next) {
        if (ipv6_addr_equal(&ac->addr, addr)) {
            ac->users++;
            spin_unlock_bh(&idev->lock);
            return 0;
        }
    }
    // Allocations here use GFP_ATOMIC because idev->lock is held and sleeping is not allowed.
    // Holding it from the search to the insertion keeps two callers from adding the same address
    // twice.
    fib6_route* rt = ipv6_address_route_alloc(ns, idev, addr, true, GFP_ATOMIC, nullptr);
    if (IS_ERR(rt)) {
        spin_unlock_bh(&idev->lock);
        return (int)PTR_ERR(rt);
    }
    ipv6_anycast_record* ac = (ipv6_anycast_record*)kzalloc(sizeof(*ac), GFP_ATOMIC);
    if (!ac) {
        spin_unlock_bh(&idev->lock);
        fib6_route_release(rt);
        return -ENOMEM;
    }
    ac->addr = *addr;
    ac->route = rt;
    ac->users = 1;
    // Without the second reference, a removal that runs after the unlock below could free the
    // record while the later steps still use it.
    refcount_set(&ac->refs, 2);  // the device's list and this call
    ac->created = ac->updated = jiffies;
    INIT_HLIST_NODE(&ac->hash_link);
    ac->next = idev->ac_list;
    idev->ac_list = ac;
    spin_unlock_bh(&idev->lock);
    ac_hash_add(ns, ac);
    fib6_route_insert_plain(rt, ns);
    in6_addr maddr;
    ipv6_solicited_node_addr(addr, &maddr);
    mld_dev_join(idev->dev, &maddr);
    inet6_anycast_message_send(RTM_NEWANYCAST, idev->dev, ac);
    ac_put(ac);
    return 0;
}

// With two users, the first call leaves the count at 1 and the record in place; the second unlinks
// the record and withdraws it, after the lock is dropped.
extern "C" int ipv6_anycast_dev_remove(inet6_device* idev, const in6_addr* addr) {
    spin_lock_bh(&idev->lock);
    // pp points at the link that leads to the current record, so the head and the middle of the
    // list are unlinked by the same assignment.
    ipv6_anycast_record** pp = &idev->ac_list;
    for (; *pp; pp = &(*pp)->next)
        if (ipv6_addr_equal(&(*pp)->addr, addr)) break;
    ipv6_anycast_record* ac = *pp;
    if (!ac) {
        spin_unlock_bh(&idev->lock);
        return -ENOENT;
    }
    if (--ac->users > 0) {
        spin_unlock_bh(&idev->lock);
        return 0;
    }
    *pp = ac->next;
    spin_unlock_bh(&idev->lock);
    ac_withdraw(idev, ac);
    return 0;
}

extern "C" int ipv6_anycast_dev_remove_by_dev(net_device* dev, const in6_addr* addr) {
    inet6_device* idev = inet6_dev_peek(dev);
    if (!idev) return -ENODEV;
    return ipv6_anycast_dev_remove(idev, addr);
}

// Withdraws records whatever their user count, detaching one per turn so that the lock is free
// during ac_withdraw. A socket that still lists such an address can leave later: the device's
// -ENOENT is ignored there.
extern "C" void ipv6_anycast_dev_flush(inet6_device* idev) {
    for (;;) {
        spin_lock_bh(&idev->lock);
        ipv6_anycast_record* ac = idev->ac_list;
        if (ac) idev->ac_list = ac->next;
        spin_unlock_bh(&idev->lock);
        if (!ac) return;
        ac_withdraw(idev, ac);
    }
}

// The caller must hold the RTNL lock. The entry is linked to the socket only after the device add
// succeeds, so each failure just frees it. Joining the same address twice makes two entries and
// two users, and each needs its own leave.
extern "C" int ipv6_anycast_sock_join(struct sock* sk, int ifindex, const in6_addr* addr) {
    ipv6_sock_info* np = inet6_sock_info_of(sk);
    net* ns = sock_net(sk);
    ASSERT_RTNL();
    if (!ns_capable(ns->owner_ns, CAP_NET_ADMIN)) return -EPERM;
    if (ipv6_addr_is_multicast(addr)) return -EINVAL;
    net_device* dev = nullptr;
    if (ifindex) dev = dev_get_by_index(ns, ifindex);
    int err = 0;
    if (ipv6_addr_is_local_flags(ns, addr, dev, 1, IFA_F_TENTATIVE)) {
        err = -EINVAL;
        goto out;
    }
    {
        ipv6_ac_socklist* pac = (ipv6_ac_socklist*)kzalloc(sizeof(*pac), GFP_KERNEL);
        if (!pac) {
            err = -ENOMEM;
            goto out;
        }
        pac->addr = *addr;
        if (!ifindex) {
            err = -ENODEV;
            dev = join_device(ns, addr, &err);
        } else if (!dev) {
            err = -ENODEV;
        }
        inet6_device* idev = dev ? inet6_dev_peek(dev) : nullptr;
        if (!dev || !idev) {
            if (dev) err = ifindex ? -ENODEV : -EADDRNOTAVAIL;
            kfree(pac);
            goto out;
        }
        pac->ifindex = dev->ifindex;
        // A host may join only an address that a prefix on the device covers; forwarding, in the
        // namespace or on the device, lifts this.
        if (!ipv6_chk_prefix(addr, dev) && !ns->ipv6.devconf_all->forwarding && !idev->conf.forwarding) {
            err = -EADDRNOTAVAIL;
            kfree(pac);
            goto out;
        }
        err = ipv6_anycast_dev_add(idev, addr);
        if (err) {
            kfree(pac);
            goto out;
        }
        pac->next = (ipv6_ac_socklist*)np->ipv6_ac_list;
        np->ipv6_ac_list = pac;
    }
out:
    // The membership stores just the index, so the device reference is returned on success as
    // well.
    if (dev) dev_ref_put(dev);
    return err;
}

extern "C" int ipv6_anycast_sock_leave(struct sock* sk, int ifindex, const in6_addr* addr) {
    ipv6_sock_info* np = inet6_sock_info_of(sk);
    ASSERT_RTNL();
    // An ifindex of 0 matches a membership on any device. Joins go in at the head, so the latest
    // match leaves first, one per call.
    for (ipv6_ac_socklist** pp = (ipv6_ac_socklist**)&np->ipv6_ac_list; *pp; pp = &(*pp)->next) {
        ipv6_ac_socklist* pac = *pp;
        if ((ifindex && pac->ifindex != ifindex) || !ipv6_addr_equal(&pac->addr, addr)) continue;
        *pp = pac->next;
        net_device* dev = __dev_get_by_index(sock_net(sk), pac->ifindex);
        if (dev) ipv6_anycast_dev_remove_by_dev(dev, &pac->addr);
        kfree(pac);
        return 0;
    }
    return -ENOENT;
}

extern "C" void ipv6_anycast_sock_close(struct sock* sk) {
    ipv6_sock_info* np = inet6_sock_info_of(sk);
    if (!np || !np->ipv6_ac_list) return;
    rtnl_lock();
    __ipv6_anycast_sock_close(sk);
    rtnl_unlock();
}

extern "C" void __ipv6_anycast_sock_close(struct sock* sk) {
    ASSERT_RTNL();
    ipv6_sock_info* np = inet6_sock_info_of(sk);
    ipv6_ac_socklist* pac = (ipv6_ac_socklist*)np->ipv6_ac_list;
    np->ipv6_ac_list = nullptr;
    int prev_index = 0;
    net_device* dev = nullptr;
    while (pac) {
        ipv6_ac_socklist* next = pac->next;
        // Neighbouring entries on one device share a lookup: indexes 3, 3, 5 need two. Starting
        // from 0 forces the first one.
        if (pac->ifindex != prev_index) {
            dev = __dev_get_by_index(sock_net(sk), pac->ifindex);
            prev_index = pac->ifindex;
        }
        if (dev) ipv6_anycast_dev_remove_by_dev(dev, &pac->addr);
        kfree(pac);
        pac = next;
    }
}

extern "C" bool ipv6_anycast_check(net* ns, const net_device* dev, const in6_addr* addr) {
    bool found = false;
    rcu_read_lock();
    if (dev) {
        inet6_device* idev = inet6_dev_peek(dev);
        if (idev) {
            spin_lock_bh(&idev->lock);
            for (ipv6_anycast_record* ac = idev->ac_list; ac && !found; ac = ac->next)
                found = ipv6_addr_equal(&ac->addr, addr);
            spin_unlock_bh(&idev->lock);
        }
    } else {
        ipv6_anycast_record* ac;
        spin_lock_bh(&ac_hash_lock);
        hlist_for_each_entry(ac, &ac_hash[inet6_addr_hash(ns, addr)], hash_link) {
            // Namespaces share the buckets, so an equal address is not enough: the record's route
            // must also use a device of this namespace.
            if (ipv6_addr_equal(&ac->addr, addr) && ac->route && ac->route->nh.dev &&
                dev_net(ac->route->nh.dev) == ns) {
                found = true;
                break;
            }
        }
        spin_unlock_bh(&ac_hash_lock);
    }
    rcu_read_unlock();
    return found;
}

// A link-local address has meaning only on its own link, so it is checked on dev; other addresses
// count on whichever device holds them.
extern "C" bool ipv6_anycast_check_src(net* ns, const net_device* dev, const in6_addr* addr) {
    return ipv6_anycast_check(ns, (ipv6_addr_type(addr) & IPV6_ADDR_LINKLOCAL) ? dev : nullptr, addr);
}

extern "C" void ipv6_anycast_hash_check_empty() {
    for (unsigned i = 0; i < IN6_ADDR_HSIZE; i++) WARN_ON_ONCE(!hlist_empty(&ac_hash[i]));
}

// ---- /proc/net/anycast6 ----

namespace {

int ac6_seq_show(seq_file* m, void*) {
    net* ns = *(net**)m->sf_private;
    rcu_read_lock();
    net_device* dev;
    for_each_netdev(ns, dev) {
        inet6_device* idev = inet6_dev_peek(dev);
        if (!idev) continue;
        spin_lock_bh(&idev->lock);
        for (ipv6_anycast_record* ac = idev->ac_list; ac; ac = ac->next)
            seq_printf(m, "%-4d %-15s %pi6 %5d\n", dev->ifindex, dev->name, &ac->addr, ac->users);
        spin_unlock_bh(&idev->lock);
    }
    rcu_read_unlock();
    return 0;
}
// The whole table is one step: position 0 gives a non-null token that ac6_seq_show ignores, and a
// later position ends the file.
void* ac6_seq_start(seq_file* m, s64* pos) { return *pos ? nullptr : m->sf_private; }
void* ac6_seq_next(seq_file*, void*, s64* pos) {
    ++*pos;
    return nullptr;
}
void ac6_seq_stop(seq_file*, void*) {}
const seq_ops ac6_seq_ops = {ac6_seq_start, ac6_seq_stop, ac6_seq_next, ac6_seq_show};

}  // namespace

extern "C" int ipv6_anycast_proc_init(net* ns) {
    if (!proc_create_net_data("anycast6", 0444, ns->proc_net, &ac6_seq_ops, sizeof(net*), nullptr)) return -ENOMEM;
    return 0;
}
extern "C" void ipv6_anycast_proc_exit(net* ns) { remove_proc_entry("anycast6", ns->proc_net); }

namespace {
pernet_operations ac6_net_ops = {{}, ipv6_anycast_proc_init, ipv6_anycast_proc_exit, nullptr};
}  // namespace

extern "C" int ipv6_anycast_init() {
    for (auto& h : ac_hash) INIT_HLIST_HEAD(&h);
    return register_pernet_subsys(&ac6_net_ops);
}

extern "C" void ipv6_anycast_cleanup() { unregister_pernet_subsys(&ac6_net_ops); }
