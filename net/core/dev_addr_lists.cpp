// Device address lists: the device's own addresses, the unicast and
// multicast addresses it must receive, reference-counted entries synced to
// the devices below, and the receive-mode update they end in.
#include <orvex/bug.h>
#include <orvex/errno.h>
#include <orvex/netdevice.h>
#include <orvex/printk.h>
#include <orvex/rcupdate.h>
#include <orvex/rtnetlink.h>
#include <orvex/slab.h>
#include <orvex/string.h>

#include "dev_internal.h"

#define IFF_UNICAST_FLT 0x1000

namespace {

void entry_free_rcu(rcu_head* h) { kfree(container_of(h, netdev_hw_addr, rcu)); }

netdev_hw_addr* hw_addr_lookup(hw_addr_list* l, const unsigned char* addr, int len, int type) {
    netdev_hw_addr* ha;
    list_for_each_entry(ha, &l->list, list) {
        if (!memcmp(ha->addr, addr, (size_t)len) && (!type || ha->type == type)) return ha;
    }
    return nullptr;
}

int hw_addr_add_ex(hw_addr_list* l, const unsigned char* addr, int len, int type, bool global, bool sync,
                   int sync_count, bool exclusive) {
    if (len > MAX_ADDR_LEN) return -EINVAL;
    netdev_hw_addr* ha = hw_addr_lookup(l, addr, len, type);
    if (ha) {
        if (exclusive) return -EEXIST;
        if (global) {
            if (ha->global_use) return 0;
            ha->global_use = true;
        }
        if (sync) {
            if (ha->synced && sync_count) return -EEXIST;
            ha->synced++;
        }
        ha->refcount++;
        return 0;
    }
    ha = (netdev_hw_addr*)kzalloc(sizeof(*ha), GFP_ATOMIC);
    if (!ha) return -ENOMEM;
    memcpy(ha->addr, addr, (size_t)len);
    ha->type = (unsigned char)type;
    ha->refcount = 1;
    ha->global_use = global;
    ha->synced = sync ? 1 : 0;
    list_add_tail(&ha->list, &l->list);
    l->count++;
    return 0;
}

int hw_addr_del_entry(hw_addr_list* l, netdev_hw_addr* ha, bool global, bool sync) {
    if (global && !ha->global_use) return -ENOENT;
    if (sync && !ha->synced) return -ENOENT;
    if (global) ha->global_use = false;
    if (sync) ha->synced--;
    if (--ha->refcount) return 0;
    list_del(&ha->list);
    call_rcu(&ha->rcu, entry_free_rcu);
    l->count--;
    return 0;
}

int hw_addr_del_ex(hw_addr_list* l, const unsigned char* addr, int len, int type, bool global, bool sync) {
    netdev_hw_addr* ha = hw_addr_lookup(l, addr, len, type);
    return ha ? hw_addr_del_entry(l, ha, global, sync) : -ENOENT;
}

void hw_addr_flush(hw_addr_list* l) {
    netdev_hw_addr *ha, *tmp;
    list_for_each_entry_safe(ha, tmp, &l->list, list) {
        list_del(&ha->list);
        call_rcu(&ha->rcu, entry_free_rcu);
    }
    l->count = 0;
}

int hw_addr_sync_one(hw_addr_list* to, netdev_hw_addr* ha, int len) {
    int err = hw_addr_add_ex(to, ha->addr, len, ha->type, false, true, ha->sync_cnt, false);
    if (err == -EEXIST) return 0;
    if (!err) {
        ha->sync_cnt++;
        ha->refcount++;
    }
    return err;
}

void hw_addr_unsync_one(hw_addr_list* to, hw_addr_list* from, netdev_hw_addr* ha, int len) {
    if (hw_addr_del_ex(to, ha->addr, len, ha->type, false, true)) return;
    ha->sync_cnt--;
    hw_addr_del_entry(from, ha, false, false);
}

int add_to(net_device* dev, hw_addr_list* l, const unsigned char* addr, int type, bool global, bool excl) {
    int err;
    {
        spinlock_bh_guard g(&dev->addr_list_lock);
        err = hw_addr_add_ex(l, addr, dev->addr_len, type, global, false, 0, excl);
    }
    if (!err) dev_rx_mode_update(dev);
    return err;
}

int del_from(net_device* dev, hw_addr_list* l, const unsigned char* addr, int type, bool global) {
    int err;
    {
        spinlock_bh_guard g(&dev->addr_list_lock);
        err = hw_addr_del_ex(l, addr, dev->addr_len, type, global, false);
    }
    if (!err) dev_rx_mode_update(dev);
    return err;
}

int uc_promisc_decide(net_device* dev) {
    if (dev->private_flags & IFF_UNICAST_FLT) return 0;
    if (dev->uc.count && !dev->uc_promisc) {
        dev->uc_promisc = true;
        return 1;
    }
    if (!dev->uc.count && dev->uc_promisc) {
        dev->uc_promisc = false;
        return -1;
    }
    return 0;
}

}  // namespace

int __hw_addr_sync(hw_addr_list* to, hw_addr_list* from, int len) {
    netdev_hw_addr *ha, *tmp;
    list_for_each_entry_safe(ha, tmp, &from->list, list) {
        if (!ha->sync_cnt) {
            int err = hw_addr_sync_one(to, ha, len);
            if (err) return err;
        } else if (ha->refcount == 1) {
            hw_addr_unsync_one(to, from, ha, len);
        }
    }
    return 0;
}

int hw_addr_sync_multiple(hw_addr_list* to, hw_addr_list* from, int len) {
    netdev_hw_addr *ha, *tmp;
    list_for_each_entry_safe(ha, tmp, &from->list, list) {
        if (ha->sync_cnt == ha->refcount) {
            hw_addr_unsync_one(to, from, ha, len);
        } else {
            int err = hw_addr_sync_one(to, ha, len);
            if (err) return err;
        }
    }
    return 0;
}

void __hw_addr_unsync(hw_addr_list* to, hw_addr_list* from, int len) {
    netdev_hw_addr *ha, *tmp;
    list_for_each_entry_safe(ha, tmp, &from->list, list) {
        if (ha->sync_cnt) hw_addr_unsync_one(to, from, ha, len);
    }
}

// The device address list starts with one all-zero address of the largest
// length; the device's address points into it.
int dev_addr_list_init(net_device* dev) {
    spin_lock_init(&dev->addr_list_lock);
    INIT_LIST_HEAD(&dev->dev_addrs.list);
    dev->dev_addrs.count = 0;
    static const unsigned char zero[MAX_ADDR_LEN] = {};
    int err = hw_addr_add_ex(&dev->dev_addrs, zero, MAX_ADDR_LEN, NETDEV_HW_ADDR_T_LAN, false, false, 0, false);
    if (err) return err;
    netdev_hw_addr* ha = list_first_entry(&dev->dev_addrs.list, netdev_hw_addr, list);
    ha->global_use = true;
    dev->dev_addr = ha->addr;
    memset(dev->dev_addr_shadow, 0, MAX_ADDR_LEN);
    return 0;
}

void dev_addr_list_flush(net_device* dev) {
    dev_addr_check(dev);
    hw_addr_flush(&dev->dev_addrs);
    dev->dev_addr = nullptr;
}

int dev_addr_check(net_device* dev) {
    if (!dev->dev_addr || !memcmp(dev->dev_addr, dev->dev_addr_shadow, MAX_ADDR_LEN)) return 0;
    pr_warn("Current addr:  %*ph\n", MAX_ADDR_LEN, dev->dev_addr);
    pr_warn("Expected addr: %*ph\n", MAX_ADDR_LEN, dev->dev_addr_shadow);
    WARN_ONCE(1, "netdevice: %s%s: Incorrect netdev->dev_addr\n", netdev_display_name(dev),
              netdev_reg_state_suffix(dev));
    return 1;
}

void dev_uc_flush(net_device* dev) {
    spinlock_bh_guard g(&dev->addr_list_lock);
    hw_addr_flush(&dev->uc);
}
void dev_mc_flush(net_device* dev) {
    spinlock_bh_guard g(&dev->addr_list_lock);
    hw_addr_flush(&dev->mc);
}
void dev_rx_mode_cancel_retry(net_device*) {}

void dev_rx_mode_run_pending(net_device* dev) {
    if (netdev_rx_mode_defer_take(dev, 1)) dev_rx_mode_work(dev);
}

extern "C" {

void dev_addr_mod(net_device* dev, unsigned int offset, const void* addr, size_t len) {
    dev_addr_check(dev);
    memcpy(dev->dev_addr + offset, addr, len);
    memcpy(dev->dev_addr_shadow + offset, addr, len);
}

int dev_addr_add(net_device* dev, const unsigned char* addr, unsigned char type) {
    ASSERT_RTNL();
    int err = netif_pre_changeaddr_notify(dev, addr, nullptr);
    if (err) return err;
    err = hw_addr_add_ex(&dev->dev_addrs, addr, dev->addr_len, type, false, false, 0, false);
    if (!err) call_netdevice_notifiers(NETDEV_CHANGEADDR, dev);
    return err;
}

int dev_addr_del(net_device* dev, const unsigned char* addr, unsigned char type) {
    ASSERT_RTNL();
    netdev_hw_addr* first = list_first_entry(&dev->dev_addrs.list, netdev_hw_addr, list);
    if (!memcmp(first->addr, addr, dev->addr_len) && first->type == type && first->refcount == 1) return -ENOENT;
    int err = hw_addr_del_ex(&dev->dev_addrs, addr, dev->addr_len, type, false, false);
    if (!err) call_netdevice_notifiers(NETDEV_CHANGEADDR, dev);
    return err;
}

int dev_uc_add(net_device* dev, const unsigned char* a) { return add_to(dev, &dev->uc, a, NETDEV_HW_ADDR_T_UNICAST, false, false); }
int dev_uc_add_excl(net_device* dev, const unsigned char* a) { return add_to(dev, &dev->uc, a, NETDEV_HW_ADDR_T_UNICAST, false, true); }
int dev_uc_del(net_device* dev, const unsigned char* a) { return del_from(dev, &dev->uc, a, NETDEV_HW_ADDR_T_UNICAST, false); }
int dev_mc_add(net_device* dev, const unsigned char* a) { return add_to(dev, &dev->mc, a, NETDEV_HW_ADDR_T_MULTICAST, false, false); }
int dev_mc_add_excl(net_device* dev, const unsigned char* a) { return add_to(dev, &dev->mc, a, NETDEV_HW_ADDR_T_MULTICAST, false, true); }
int dev_mc_del(net_device* dev, const unsigned char* a) { return del_from(dev, &dev->mc, a, NETDEV_HW_ADDR_T_MULTICAST, false); }

int dev_uc_sync(net_device* to, net_device* from) {
    if (to->addr_len != from->addr_len) return -EINVAL;
    int err;
    {
        spinlock_guard g(&to->addr_list_lock);
        err = __hw_addr_sync(&to->uc, &from->uc, to->addr_len);
    }
    if (!err) dev_rx_mode_update(to);
    return err;
}

int dev_mc_sync(net_device* to, net_device* from) {
    if (to->addr_len != from->addr_len) return -EINVAL;
    int err;
    {
        spinlock_guard g(&to->addr_list_lock);
        err = __hw_addr_sync(&to->mc, &from->mc, to->addr_len);
    }
    if (!err) dev_rx_mode_update(to);
    return err;
}

int dev_uc_sync_multiple(net_device* to, net_device* from) {
    if (to->addr_len != from->addr_len) return -EINVAL;
    int err;
    {
        spinlock_guard g(&to->addr_list_lock);
        err = hw_addr_sync_multiple(&to->uc, &from->uc, to->addr_len);
    }
    if (!err) dev_rx_mode_update(to);
    return err;
}

int dev_mc_sync_multiple(net_device* to, net_device* from) {
    if (to->addr_len != from->addr_len) return -EINVAL;
    int err;
    {
        spinlock_guard g(&to->addr_list_lock);
        err = hw_addr_sync_multiple(&to->mc, &from->mc, to->addr_len);
    }
    if (!err) dev_rx_mode_update(to);
    return err;
}

void dev_uc_unsync(net_device* to, net_device* from) {
    if (to->addr_len != from->addr_len) return;
    {
        spinlock_bh_guard g(&from->addr_list_lock);
        spinlock_guard g2(&to->addr_list_lock);
        __hw_addr_unsync(&to->uc, &from->uc, to->addr_len);
    }
    dev_rx_mode_update(to);
}

void dev_mc_unsync(net_device* to, net_device* from) {
    if (to->addr_len != from->addr_len) return;
    {
        spinlock_bh_guard g(&from->addr_list_lock);
        spinlock_guard g2(&to->addr_list_lock);
        __hw_addr_unsync(&to->mc, &from->mc, to->addr_len);
    }
    dev_rx_mode_update(to);
}

void dev_rx_mode_work(net_device* dev) {
    if (!(dev->flags & IFF_UP) || !netif_device_present(dev)) return;
    int inc;
    {
        spinlock_bh_guard g(&dev->addr_list_lock);
        inc = uc_promisc_decide(dev);
    }
    if (inc) dev_promiscuity_adjust(dev, inc, false);
    if (dev->ops->ndo_set_rx_mode) {
        spinlock_bh_guard g(&dev->addr_list_lock);
        dev->ops->ndo_set_rx_mode(dev);
    }
}

void dev_rx_mode_update_locked(net_device* dev) {
    if (!(dev->flags & IFF_UP) || !netif_device_present(dev)) return;
    if (dev->ops->ndo_change_rx_flags || dev->ops->ndo_set_rx_mode_async || needs_ops_lock(dev)) {
        netdev_rx_mode_defer(dev, 1);
        return;
    }
    int inc = uc_promisc_decide(dev);
    if (inc) dev_promiscuity_adjust(dev, inc, false);
    if (dev->ops->ndo_set_rx_mode) dev->ops->ndo_set_rx_mode(dev);
}

void dev_rx_mode_update(net_device* dev) {
    spinlock_bh_guard g(&dev->addr_list_lock);
    dev_rx_mode_update_locked(dev);
}

// A multicast address the device itself holds (not on behalf of a socket).
int dev_mc_add_global(net_device* dev, const unsigned char* addr) {
    return add_to(dev, &dev->mc, addr, NETDEV_HW_ADDR_T_MULTICAST, true, false);
}

int dev_mc_del_global(net_device* dev, const unsigned char* addr) {
    return del_from(dev, &dev->mc, addr, NETDEV_HW_ADDR_T_MULTICAST, true);
}

}  // extern "C"
