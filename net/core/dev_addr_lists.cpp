// Device address lists (the device's own addresses, secondary unicast and
// multicast addresses) and the receive mode they feed.
#include <orvex/errno.h>
#include <orvex/netdevice.h>
#include <orvex/rtnetlink.h>
#include <orvex/slab.h>
#include <orvex/string.h>

#include "dev_internal.h"

namespace {

void hw_addr_flush(hw_addr_list* l) {
    netdev_hw_addr *ha, *tmp;
    list_for_each_entry_safe(ha, tmp, &l->list, list) {
        list_del(&ha->list);
        kfree(ha);
    }
    l->count = 0;
}

}  // namespace

// The device address list starts with one all-zero address of the largest
// length; the device's address points into it.
int dev_addr_list_init(net_device* dev) {
    INIT_LIST_HEAD(&dev->dev_addrs.list);
    dev->dev_addrs.count = 0;
    netdev_hw_addr* ha = (netdev_hw_addr*)kzalloc(sizeof(*ha), GFP_KERNEL);
    if (!ha) return -ENOMEM;
    ha->type = NETDEV_HW_ADDR_T_LAN;
    ha->refcount = 1;
    ha->global_use = true;
    list_add_tail(&ha->list, &dev->dev_addrs.list);
    dev->dev_addrs.count = 1;
    dev->dev_addr = ha->addr;
    return 0;
}

void dev_addr_list_flush(net_device* dev) {
    hw_addr_flush(&dev->dev_addrs);
    dev->dev_addr = nullptr;
}

void dev_uc_flush(net_device* dev) { hw_addr_flush(&dev->uc); }
void dev_mc_flush(net_device* dev) { hw_addr_flush(&dev->mc); }
int dev_addr_check(net_device*) { return 0; }

// A multicast address the device itself holds (not on behalf of a socket).
int dev_mc_add_global(net_device* dev, const unsigned char* addr) {
    netdev_hw_addr* ha;
    list_for_each_entry(ha, &dev->mc.list, list) {
        if (!memcmp(ha->addr, addr, dev->addr_len) && ha->type == NETDEV_HW_ADDR_T_MULTICAST) {
            if (ha->global_use) return 0;
            ha->global_use = true;
            ha->refcount++;
            return 0;
        }
    }
    ha = (netdev_hw_addr*)kzalloc(sizeof(*ha), GFP_ATOMIC);
    if (!ha) return -ENOMEM;
    memcpy(ha->addr, addr, dev->addr_len);
    ha->type = NETDEV_HW_ADDR_T_MULTICAST;
    ha->refcount = 1;
    ha->global_use = true;
    list_add_tail(&ha->list, &dev->mc.list);
    dev->mc.count++;
    dev_rx_mode_update(dev);
    return 0;
}

int dev_mc_del_global(net_device* dev, const unsigned char* addr) {
    netdev_hw_addr* ha;
    list_for_each_entry(ha, &dev->mc.list, list) {
        if (memcmp(ha->addr, addr, dev->addr_len) || !ha->global_use) continue;
        ha->global_use = false;
        if (--ha->refcount == 0) {
            list_del(&ha->list);
            kfree(ha);
            dev->mc.count--;
        }
        dev_rx_mode_update(dev);
        return 0;
    }
    return -ENOENT;
}
void dev_rx_mode_cancel_retry(net_device*) {}
void dev_rx_mode_run_pending(net_device*) {}

extern "C" void dev_rx_mode_update(net_device* dev) {
    if (!(dev->flags & IFF_UP) || !netif_device_present(dev)) return;
    if (dev->ops->ndo_set_rx_mode) dev->ops->ndo_set_rx_mode(dev);
}
