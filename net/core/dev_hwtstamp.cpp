// Hardware time-stamping configuration requests: SIOCGHWTSTAMP and
// SIOCSHWTSTAMP from user programs, and the get and set that stacked
// devices use to reach the device below.  No PHY library is built in, so
// the stamps always come from the device driver; a provider that names the
// PHY has nothing to ask.
#include <orvex/errno.h>
#include <orvex/net_tstamp.h>
#include <orvex/netdevice.h>
#include <orvex/netlink.h>
#include <orvex/rtnetlink.h>
#include <orvex/uaccess.h>

#include "dev_internal.h"

namespace {

// The PHY does the stamping: never here (no PHY is ever attached).
bool phy_does_tstamp(const net_device*) { return false; }

int hwtstamp_get(net_device* dev, kernel_hwtstamp_config* cfg) {
    if (const hwtstamp_provider* p = dev->hwprov) {
        cfg->qualifier = p->qualifier;
        // A PHY provider without a PHY has nobody to answer.
        if (p->source == HWTSTAMP_SOURCE_NETDEV) return dev->ops->ndo_hwtstamp_get(dev, cfg);
        return -EOPNOTSUPP;
    }
    return dev->ops->ndo_hwtstamp_get(dev, cfg);
}

int hwtstamp_set(net_device* dev, kernel_hwtstamp_config* cfg, netlink_ext_ack* extack) {
    bool phy = phy_does_tstamp(dev);
    cfg->source = phy ? HWTSTAMP_SOURCE_PHYLIB : HWTSTAMP_SOURCE_NETDEV;
    if (phy && !dev->see_all_hwtstamp) return -EOPNOTSUPP;
    int err = dev->ops->ndo_hwtstamp_set(dev, cfg, extack);
    if (err) {
        if (extack && extack->_msg) netdev_err(dev, "%s\n", extack->_msg);
        return err;
    }
    return 0;
}

int config_from_user(kernel_hwtstamp_config* kcfg, user_ptr<void> user) {
    hwtstamp_config cfg;
    if (copy_from_user(&cfg, user, sizeof(cfg))) return -EFAULT;
    if (cfg.flags & ~HWTSTAMP_FLAG_BONDED_PHC_INDEX) return -EINVAL;
    if (cfg.tx_type > HWTSTAMP_TX_LAST || cfg.rx_filter > HWTSTAMP_FILTER_LAST) return -ERANGE;
    kcfg->flags = cfg.flags;
    kcfg->tx_type = cfg.tx_type;
    kcfg->rx_filter = cfg.rx_filter;
    return 0;
}

int config_to_user(const kernel_hwtstamp_config* kcfg, user_ptr<void> user) {
    hwtstamp_config cfg = {kcfg->flags, kcfg->tx_type, kcfg->rx_filter};
    return copy_to_user(user, &cfg, sizeof(cfg)) ? -EFAULT : 0;
}

}  // namespace

int netdev_hwtstamp_get_user(net_device* dev, ifreq_record* ifr, user_ptr<void> user) {
    if (!dev->ops->ndo_hwtstamp_get) return -EOPNOTSUPP;
    if (!netif_device_present(dev)) return -ENODEV;
    kernel_hwtstamp_config kcfg = {};
    kcfg.ifr = ifr;
    dev_ops_lock(dev);
    int err = hwtstamp_get(dev, &kcfg);
    dev_ops_unlock(dev);
    if (err || kcfg.copied_to_user) return err;
    return config_to_user(&kcfg, user);
}

int netdev_hwtstamp_set_user(net_device* dev, ifreq_record* ifr, user_ptr<void> user) {
    kernel_hwtstamp_config kcfg = {};
    int err = config_from_user(&kcfg, user);
    if (err) return err;
    kcfg.ifr = ifr;
    if (!dev->ops->ndo_hwtstamp_set) return -EOPNOTSUPP;
    if (!netif_device_present(dev)) return -ENODEV;
    netlink_ext_ack extack = {};
    dev_ops_lock(dev);
    err = hwtstamp_set(dev, &kcfg, &extack);
    dev_ops_unlock(dev);
    if (err || kcfg.copied_to_user) return err;
    // The driver may have narrowed what it was asked for.
    return config_to_user(&kcfg, user);
}

extern "C" int generic_hwtstamp_get_lower(net_device* dev, kernel_hwtstamp_config* cfg) {
    if (!netif_device_present(dev)) return -ENODEV;
    if (!dev->ops->ndo_hwtstamp_get) return -EOPNOTSUPP;
    dev_ops_lock(dev);
    int err = hwtstamp_get(dev, cfg);
    dev_ops_unlock(dev);
    return err;
}

extern "C" int generic_hwtstamp_set_lower(net_device* dev, kernel_hwtstamp_config* cfg, netlink_ext_ack* extack) {
    if (!netif_device_present(dev)) return -ENODEV;
    if (!dev->ops->ndo_hwtstamp_set) return -EOPNOTSUPP;
    dev_ops_lock(dev);
    int err = hwtstamp_set(dev, cfg, extack);
    dev_ops_unlock(dev);
    return err;
}
