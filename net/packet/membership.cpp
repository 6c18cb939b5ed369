// Device memberships of packet sockets: multicast and unicast addresses,
// promiscuous and all-multicast modes a socket holds on a device, counted
// per distinct request and undone when the socket or the device goes.
#include <orvex/errno.h>
#include <orvex/rtnetlink.h>
#include <orvex/slab.h>
#include <orvex/string.h>

#include "internal.h"

namespace {

// Each socket keeps a list of distinct requests, and a device is changed only when a request is
// first added or its count falls to zero. Requests are equal when device, type, address length and
// that many address bytes agree. Adding, dropping and closing take the routing lock themselves,
// while the device-removal path relies on its caller holding it. All of them pass the change to
// one function that applies it with +1 or undoes it with -1.
bool same_request(const pkt_mc_entry* i, const pkt_mreq* m) {
    return i->ifindex == m->ifindex && i->type == m->type && i->alen == m->alen && !memcmp(i->addr, m->address, i->alen);
}

} // namespace

extern "C" int pkt_dev_mc_apply(net_device* dev, const pkt_mc_entry* i, int what) {
    switch (i->type) {
    case PACKET_MR_MULTICAST:
    case PACKET_MR_UNICAST:
        // Address types need the device's exact length. A 4-byte multicast request on a device
        // with 6-byte addresses passes the upper bound in pkt_mc_add but fails here, and the new
        // entry is taken back.
        if (i->alen != dev->addr_len) return -EINVAL;
        if (i->type == PACKET_MR_MULTICAST) return what > 0 ? dev_mc_add(dev, i->addr) : dev_mc_del(dev, i->addr);
        return what > 0 ? dev_uc_add(dev, i->addr) : dev_uc_del(dev, i->addr);
    case PACKET_MR_PROMISC:
        return dev_set_promiscuity(dev, what);
    case PACKET_MR_ALLMULTI:
        return dev_set_allmulti(dev, what);
    default:
        return 0;
    }
}

extern "C" int pkt_mc_add(struct sock* sk, const pkt_mreq* mreq) {
    pkt_sock* po = pkt_sk(sk);
    rtnl_lock();
    int err = -ENODEV;
    net_device* dev = __dev_get_by_index(sock_net(sk), mreq->ifindex);
    if (!dev) goto out;
    err = -EINVAL;
    if (mreq->alen > dev->addr_len) goto out;
    {
        err = -ENOBUFS;
        auto* entry = (pkt_mc_entry*)kzalloc(sizeof(pkt_mc_entry), GFP_KERNEL);
        if (!entry) goto out;
        for (pkt_mc_entry* i = po->mclist; i; i = i->next) {
            if (same_request(i, mreq)) {
                // The device already has this membership, so only the count grows. Two equal adds
                // touch the device once, and it takes two drops to undo them.
                i->count++;
                kfree(entry);
                err = 0;
                goto out;
            }
        }
        entry->type = mreq->type;
        entry->ifindex = mreq->ifindex;
        entry->alen = mreq->alen;
        memcpy(entry->addr, mreq->address, entry->alen);
        entry->count = 1;
        entry->next = po->mclist;
        po->mclist = entry;
        err = pkt_dev_mc_apply(dev, entry, 1);
        if (err) {
            // The new entry is still the head, as the routing lock has been held throughout, so
            // restoring the old head removes it.
            po->mclist = entry->next;
            kfree(entry);
        }
    }
out:
    rtnl_unlock();
    return err;
}

extern "C" int pkt_mc_drop(struct sock* sk, const pkt_mreq* mreq) {
    pkt_sock* po = pkt_sk(sk);
    rtnl_lock();
    for (pkt_mc_entry** link = &po->mclist; *link; link = &(*link)->next) {
        pkt_mc_entry* i = *link;
        if (!same_request(i, mreq)) continue;
        if (--i->count == 0) {
            *link = i->next;
            net_device* dev = __dev_get_by_index(sock_net(sk), i->ifindex);
            // The device may have gone already; the entry is freed either way. A request that
            // matches nothing also returns 0.
            if (dev) pkt_dev_mc_apply(dev, i, -1);
            kfree(i);
        }
        break;
    }
    rtnl_unlock();
    return 0;
}

// The socket goes: every membership is undone on devices still there.
extern "C" void pkt_mc_release(struct sock* sk) {
    pkt_sock* po = pkt_sk(sk);
    if (!READ_ONCE(po->mclist)) return;
    rtnl_lock();
    while (pkt_mc_entry* i = po->mclist) {
        po->mclist = i->next;
        net_device* dev = __dev_get_by_index(sock_net(sk), i->ifindex);
        if (dev) pkt_dev_mc_apply(dev, i, -1);
        kfree(i);
    }
    rtnl_unlock();
}

// A device is going away (the routing lock is held): its memberships are
// undone and forgotten.
extern "C" void pkt_mc_device_gone(struct sock* sk, net_device* dev) {
    pkt_sock* po = pkt_sk(sk);
    for (pkt_mc_entry** link = &po->mclist; *link;) {
        pkt_mc_entry* i = *link;
        if (i->ifindex != dev->ifindex) {
            // The link advances only past entries that are kept. After a removal it already points
            // at the next entry, so neighbouring matches are not skipped.
            link = &i->next;
            continue;
        }
        *link = i->next;
        pkt_dev_mc_apply(dev, i, -1);
        kfree(i);
    }
}
