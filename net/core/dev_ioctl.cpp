// The interface-request ioctls: a device named in the request is read or
// changed, or the request goes to its driver; device modules are loaded on
// demand.
#include <orvex/capability.h>
#include <orvex/errno.h>
#include <orvex/net_tstamp.h>
#include <orvex/netdevice.h>
#include <orvex/rcupdate.h>
#include <orvex/rtnetlink.h>
#include <orvex/string.h>
#include <orvex/umh.h>
#include <orvex/uaccess.h>

#include "dev_internal.h"

namespace {

enum : unsigned {
    SIOCGIFNAME = 0x8910, SIOCSIFLINK = 0x8911, SIOCGIFFLAGS = 0x8913, SIOCSIFFLAGS = 0x8914,
    SIOCGIFMETRIC = 0x891d, SIOCSIFMETRIC = 0x891e, SIOCGIFMEM = 0x891f, SIOCSIFMEM = 0x8920,
    SIOCGIFMTU = 0x8921, SIOCSIFMTU = 0x8922, SIOCSIFNAME = 0x8923, SIOCSIFHWADDR = 0x8924,
    SIOCGIFHWADDR = 0x8927, SIOCGIFSLAVE = 0x8929, SIOCSIFSLAVE = 0x8930, SIOCADDMULTI = 0x8931,
    SIOCDELMULTI = 0x8932, SIOCGIFINDEX = 0x8933, SIOCSIFHWBROADCAST = 0x8937, SIOCGIFTXQLEN = 0x8942,
    SIOCSIFTXQLEN = 0x8943, SIOCETHTOOL = 0x8946, SIOCGMIIPHY = 0x8947, SIOCGMIIREG = 0x8948,
    SIOCSMIIREG = 0x8949, SIOCWANDEV = 0x894a, SIOCGIFMAP = 0x8970, SIOCSIFMAP = 0x8971,
    SIOCBONDENSLAVE = 0x8990, SIOCBONDRELEASE = 0x8991, SIOCBONDSETHWADDR = 0x8992,
    SIOCBONDSLAVEINFOQUERY = 0x8993, SIOCBONDINFOQUERY = 0x8994, SIOCBONDCHANGEACTIVE = 0x8995,
    SIOCSHWTSTAMP = 0x89b0, SIOCGHWTSTAMP = 0x89b1, SIOCDEVPRIVATE = 0x89f0,
};

struct ifmap_u {
    u32 mem_start, mem_end;
    u16 base_addr;
    u8 irq, dma, port;
};

bool admin(net* ns) { return ns_capable(ns->owner_ns, CAP_NET_ADMIN); }

int ifreq_read(net* ns, ifreq_record* ifr, unsigned cmd) {
    rcu_read_lock();
    net_device* dev = __dev_get_by_name(ns, ifr->ifr_name);
    int err = 0;
    if (!dev) {
        err = -ENODEV;
    } else {
        switch (cmd) {
        case SIOCGIFFLAGS: ifr->u.flags = (s16)dev_visible_flags(dev); break;
        case SIOCGIFMETRIC: ifr->u.ivalue = 0; break;
        case SIOCGIFMTU: ifr->u.ivalue = (int)dev->mtu; break;
        case SIOCGIFSLAVE: err = -EINVAL; break;
        case SIOCGIFMAP: {
            ifmap_u m = {};
            memcpy(ifr->u.raw, &m, sizeof(m));
            break;
        }
        case SIOCGIFINDEX: ifr->u.ivalue = dev->ifindex; break;
        case SIOCGIFTXQLEN: ifr->u.ivalue = (int)dev->tx_queue_len; break;
        }
    }
    rcu_read_unlock();
    return err;
}

int netdev_ifreq_apply(net* ns, ifreq_record* ifr, user_ptr<void> data, unsigned cmd) {
    net_device* dev = __dev_get_by_name(ns, ifr->ifr_name);
    if (!dev) return -ENODEV;
    const netdev_ops_table* ops = dev->ops;
    switch (cmd) {
    case SIOCSIFFLAGS: return dev_flags_change_locked(dev, (unsigned int)(int)ifr->u.flags, nullptr);
    case SIOCSIFMETRIC: return -EOPNOTSUPP;
    case SIOCSIFMTU: return dev_set_mtu(dev, ifr->u.ivalue);
    case SIOCSIFHWADDR:
        // The request carries 14 address bytes: longer addresses go
        // through the link attribute instead.
        if (dev->addr_len > 14) return -EINVAL;
        {
            u8 sa[2 + MAX_ADDR_LEN] = {};
            memcpy(sa, ifr->u.raw, 16);
            dev_ops_lock(dev);
            int err = dev_mac_address_set(dev, sa, sizeof(sa), nullptr);
            dev_ops_unlock(dev);
            return err;
        }
    case SIOCSIFHWBROADCAST: {
        u16 family;
        memcpy(&family, ifr->u.raw, 2);
        if (family != dev->type) return -EINVAL;
        memcpy(dev->broadcast, ifr->u.raw + 2, dev->addr_len < 14 ? dev->addr_len : 14);
        dev_ops_lock(dev);
        call_netdevice_notifiers(NETDEV_CHANGEADDR, dev);
        dev_ops_unlock(dev);
        return 0;
    }
    case SIOCSIFMAP: {
        if (!ops->ndo_set_config) return -EOPNOTSUPP;
        dev_ops_lock(dev);
        int err = ops->ndo_set_config(dev, ifr->u.raw);
        dev_ops_unlock(dev);
        return err;
    }
    case SIOCADDMULTI:
    case SIOCDELMULTI: {
        u16 family;
        memcpy(&family, ifr->u.raw, 2);
        if ((!ops->ndo_set_rx_mode && !ops->ndo_set_rx_mode_async) || family != 0) return -EINVAL;
        if (!netif_device_present(dev)) return -ENODEV;
        return cmd == SIOCADDMULTI ? dev_mc_add_global(dev, ifr->u.raw + 2) : dev_mc_del_global(dev, ifr->u.raw + 2);
    }
    case SIOCSIFTXQLEN:
        if (ifr->u.ivalue < 0) return -EINVAL;
        dev_ops_lock(dev);
        {
            int err = dev_tx_queue_len_set(dev, (unsigned long)ifr->u.ivalue);
            dev_ops_unlock(dev);
            return err;
        }
    case SIOCSIFNAME: {
        char name[IFNAMSIZ];
        memcpy(name, ifr->u.raw, IFNAMSIZ);
        name[IFNAMSIZ - 1] = 0;
        return dev_rename(dev, name);
    }
    case SIOCWANDEV:
    case SIOCBONDENSLAVE:
    case SIOCBONDRELEASE:
    case SIOCBONDSETHWADDR:
    case SIOCBONDSLAVEINFOQUERY:
    case SIOCBONDINFOQUERY:
    case SIOCBONDCHANGEACTIVE:
        return -EOPNOTSUPP;
    case SIOCGMIIPHY:
    case SIOCGMIIREG:
    case SIOCSMIIREG:
        if (!ops->ndo_eth_ioctl) return -EOPNOTSUPP;
        {
            dev_ops_lock(dev);
            int err = netif_device_present(dev) ? ops->ndo_eth_ioctl(dev, ifr, (int)cmd) : -ENODEV;
            dev_ops_unlock(dev);
            return err;
        }
    // data: the request record's address field, a user address.
    case SIOCSHWTSTAMP: return netdev_hwtstamp_set_user(dev, ifr, data);
    case SIOCGHWTSTAMP: return netdev_hwtstamp_get_user(dev, ifr, data);
    default:
        if (cmd >= SIOCDEVPRIVATE && cmd <= SIOCDEVPRIVATE + 15) {
            if (!ops->ndo_siocdevprivate) return -EOPNOTSUPP;
            dev_ops_lock(dev);
            int err = netif_device_present(dev) ? ops->ndo_siocdevprivate(dev, ifr, data, (int)cmd) : -ENODEV;
            dev_ops_unlock(dev);
            return err;
        }
        return -EINVAL;
    }
}

}  // namespace

void netdev_autoload(net* ns, const char* name) {
    rcu_read_lock();
    bool exists = __dev_get_by_name(ns, name) != nullptr;
    rcu_read_unlock();
    if (exists) return;
    if (admin(ns)) request_module("netdev-%s", name);
    rcu_read_lock();
    exists = __dev_get_by_name(ns, name) != nullptr;
    rcu_read_unlock();
    if (!exists && capable(CAP_SYS_MODULE)) request_module("%s", name);
}

int dev_ioctl(net* ns, unsigned cmd, ifreq_record* ifr, user_ptr<void> data, bool* need_copyout) {
    *need_copyout = true;
    if (cmd == SIOCGIFNAME) {
        char name[IFNAMSIZ];
        int err = dev_name_by_ifindex(ns, ifr->u.ivalue, name);
        if (!err) memcpy(ifr->ifr_name, name, IFNAMSIZ);
        return err;
    }
    ifr->ifr_name[IFNAMSIZ - 1] = 0;
    char* colon = strchr(ifr->ifr_name, ':');
    if (colon) *colon = 0;
    int ret;
    switch (cmd) {
    case SIOCGIFHWADDR:
        netdev_autoload(ns, ifr->ifr_name);
        ret = netif_get_mac_address(ifr->u.raw, ns, ifr->ifr_name);
        break;
    case SIOCGIFFLAGS: case SIOCGIFMETRIC: case SIOCGIFMTU: case SIOCGIFSLAVE: case SIOCGIFMAP: case SIOCGIFINDEX:
    case SIOCGIFTXQLEN:
        netdev_autoload(ns, ifr->ifr_name);
        ret = ifreq_read(ns, ifr, cmd);
        break;
    case SIOCETHTOOL:
        netdev_autoload(ns, ifr->ifr_name);
        ret = ethtool_ioctl_entry(ns, ifr, data);
        *need_copyout = false;
        break;
    case SIOCGMIIPHY: case SIOCGMIIREG: case SIOCSIFNAME:
        netdev_autoload(ns, ifr->ifr_name);
        if (!admin(ns)) return -EPERM;
        rtnl_lock();
        ret = netdev_ifreq_apply(ns, ifr, data, cmd);
        rtnl_unlock();
        break;
    case SIOCSIFMAP: case SIOCSIFTXQLEN:
        if (!capable(CAP_NET_ADMIN)) return -EPERM;
        [[fallthrough]];
    case SIOCSIFFLAGS: case SIOCSIFMETRIC: case SIOCSIFMTU: case SIOCSIFHWADDR: case SIOCSIFSLAVE:
    case SIOCADDMULTI: case SIOCDELMULTI: case SIOCSIFHWBROADCAST: case SIOCSMIIREG: case SIOCBONDENSLAVE:
    case SIOCBONDRELEASE: case SIOCBONDSETHWADDR: case SIOCBONDCHANGEACTIVE: case SIOCSHWTSTAMP:
        netdev_autoload(ns, ifr->ifr_name);
        if (!admin(ns)) return -EPERM;
        [[fallthrough]];
    case SIOCBONDSLAVEINFOQUERY: case SIOCBONDINFOQUERY:
        if (cmd == SIOCBONDSLAVEINFOQUERY || cmd == SIOCBONDINFOQUERY) netdev_autoload(ns, ifr->ifr_name);
        rtnl_lock();
        ret = netdev_ifreq_apply(ns, ifr, data, cmd);
        rtnl_unlock();
        *need_copyout = false;
        break;
    case SIOCGIFMEM: case SIOCSIFMEM: case SIOCSIFLINK:
        return -ENOTTY;
    default:
        if (cmd == SIOCWANDEV || cmd == SIOCGHWTSTAMP || (cmd >= SIOCDEVPRIVATE && cmd <= SIOCDEVPRIVATE + 15)) {
            netdev_autoload(ns, ifr->ifr_name);
            rtnl_lock();
            ret = netdev_ifreq_apply(ns, ifr, data, cmd);
            rtnl_unlock();
            break;
        }
        return -ENOTTY;
    }
    if (colon) *colon = ':';
    return ret;
}
