// Device state changes: open and close, interface flags with the
// promiscuous and all-multicast counts, MTU, queue length, group, hardware
// address, carrier, proto-down, rename and alias, each announced on the
// device event chain and as a link message.
#include <orvex/bug.h>
#include <orvex/mutex.h>
#include <orvex/errno.h>
#include <orvex/mutex.h>
#include <orvex/netdevice.h>
#include <orvex/printk.h>
#include <orvex/random.h>
#include <orvex/rcupdate.h>
#include <orvex/rtnetlink.h>
#include <orvex/rwsem.h>
#include <orvex/slab.h>
#include <orvex/socket.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>

#include "dev_internal.h"

u32 devnet_rename_seq;

struct dev_ifalias {
    rcu_head rcu;
    char ifalias[];
};

namespace {

DEFINE_MUTEX(ifalias_mutex);
DECLARE_RWSEM(dev_addr_sem);

void dev_set_up_flag(net_device* dev, bool on) {
    bool locked = !needs_ops_lock(dev);
    if (locked) netdev_lock(dev);
    if (on) dev->flags |= IFF_UP;
    else dev->flags &= ~IFF_UP;
    dev->up = on;
    if (locked) netdev_unlock(dev);
}

void ifalias_free_rcu(rcu_head* h) { kfree(container_of(h, dev_ifalias, rcu)); }

void rename_begin() {
    devnet_rename_seq++;
    barrier();
}
void rename_end() {
    barrier();
    devnet_rename_seq++;
}

}  // namespace

extern "C" {

void dev_rx_flags_changed(net_device* dev, int flags) {
    if ((dev->flags & IFF_UP) && dev->ops->ndo_change_rx_flags) dev->ops->ndo_change_rx_flags(dev, flags);
}

int dev_open_core(net_device* dev, netlink_ext_ack* extack) {
    ASSERT_RTNL();
    dev_addr_check(dev);
    if (!netif_device_present(dev)) return -ENODEV;
    int ret = notifier_to_errno(call_netdevice_notifiers_extack(NETDEV_PRE_UP, dev, extack));
    if (ret) return ret;
    set_bit(__LINK_STATE_START, &dev->dev_state_bits);
    if (dev->ops->ndo_validate_addr) ret = dev->ops->ndo_validate_addr(dev);
    if (!ret && dev->ops->ndo_open) ret = dev->ops->ndo_open(dev);
    if (ret) {
        clear_bit(__LINK_STATE_START, &dev->dev_state_bits);
        return ret;
    }
    dev_set_up_flag(dev, true);
    dev_rx_mode_update(dev);
    dev_sched_activate(dev);
    random_mix_device_data(dev->dev_addr, dev->addr_len);
    return 0;
}

int dev_open_notify(net_device* dev, netlink_ext_ack* extack) {
    if (dev->flags & IFF_UP) return 0;
    int ret = dev_open_core(dev, extack);
    if (ret < 0) return ret;
    rtnl_announce_link(RTM_NEWLINK, dev, IFF_UP | IFF_RUNNING, GFP_KERNEL, 0, nullptr);
    call_netdevice_notifiers(NETDEV_UP, dev);
    return ret;
}

void dev_close_core(list_head* head) {
    ASSERT_RTNL();
    net_device* dev;
    list_for_each_entry(dev, head, close_link) {
        call_netdevice_notifiers(NETDEV_GOING_DOWN, dev);
        clear_bit(__LINK_STATE_START, &dev->dev_state_bits);
    }
    dev_sched_deactivate_many(head, true);
    list_for_each_entry(dev, head, close_link) {
        if (dev->ops->ndo_stop) dev->ops->ndo_stop(dev);
        dev_rx_mode_cancel_retry(dev);
        dev_set_up_flag(dev, false);
    }
}

void dev_close_list(list_head* head, bool unlink) {
    net_device *dev, *tmp;
    list_for_each_entry_safe(dev, tmp, head, close_link) {
        if (!(dev->flags & IFF_UP)) list_del_init(&dev->close_link);
    }
    dev_close_core(head);
    list_for_each_entry_safe(dev, tmp, head, close_link) {
        rtnl_announce_link(RTM_NEWLINK, dev, IFF_UP | IFF_RUNNING, GFP_KERNEL, 0, nullptr);
        call_netdevice_notifiers(NETDEV_DOWN, dev);
        if (unlink) list_del_init(&dev->close_link);
    }
}

void dev_close_one(net_device* dev) {
    if (!(dev->flags & IFF_UP)) return;
    LIST_HEAD(single);
    list_add_tail(&dev->close_link, &single);
    dev_close_list(&single, true);
    list_del(&single);
}

int dev_open(net_device* dev, netlink_ext_ack* extack) {
    dev_ops_lock(dev);
    int ret = dev_open_notify(dev, extack);
    dev_ops_unlock(dev);
    return ret;
}

void dev_close(net_device* dev) {
    dev_ops_lock(dev);
    dev_close_one(dev);
    dev_ops_unlock(dev);
}

}  // extern "C"

int dev_flags_apply(net_device* dev, unsigned int flags, netlink_ext_ack* extack) {
    unsigned int old = dev->flags;
    int ret = 0;
    dev->flags = (old & 0x70f5b) | (flags & 0xf0a4);
    if ((old ^ dev->flags) & IFF_MULTICAST) dev_rx_flags_changed(dev, IFF_MULTICAST);
    dev_rx_mode_update(dev);
    if ((old ^ flags) & IFF_UP) {
        if (old & IFF_UP) {
            LIST_HEAD(single);
            list_add(&dev->close_link, &single);
            dev_close_core(&single);
            list_del_init(&dev->close_link);
        } else {
            ret = dev_open_core(dev, extack);
        }
    }
    if ((flags ^ dev->gflags) & IFF_PROMISC) {
        int inc = (flags & IFF_PROMISC) ? 1 : -1;
        unsigned int before = dev->flags;
        dev->gflags ^= IFF_PROMISC;
        if (dev_promiscuity_adjust(dev, inc, false) >= 0 && dev->flags != before) dev_rx_mode_update(dev);
    }
    if ((flags ^ dev->gflags) & IFF_ALLMULTI) {
        int inc = (flags & IFF_ALLMULTI) ? 1 : -1;
        dev->gflags ^= IFF_ALLMULTI;
        dev_allmulti_adjust(dev, inc, false);
    }
    return ret;
}

extern "C" {

void dev_flags_notify(net_device* dev, unsigned int old_flags, unsigned int gchanges, u32 portid,
                      const nlmsghdr* nlh) {
    unsigned int changes = dev->flags ^ old_flags;
    if (gchanges) rtnl_announce_link(RTM_NEWLINK, dev, gchanges, GFP_ATOMIC, portid, nlh);
    if (changes & IFF_UP) call_netdevice_notifiers((dev->flags & IFF_UP) ? NETDEV_UP : NETDEV_DOWN, dev);
    if ((dev->flags & IFF_UP) && (changes & ~0x00070F5Bu)) {
        netdev_notifier_change_info info = {{dev, nullptr}, changes};
        dev_notify_info(NETDEV_CHANGE, &info.info);
    }
}

int dev_flags_change(net_device* dev, unsigned int flags, netlink_ext_ack* extack) {
    unsigned int old_flags = dev->flags, old_gflags = dev->gflags;
    int ret = dev_flags_apply(dev, flags, extack);
    if (ret < 0) return ret;
    dev_flags_notify(dev, old_flags, (old_flags ^ dev->flags) | (old_gflags ^ dev->gflags), 0, nullptr);
    return ret;
}

int dev_flags_change_locked(net_device* dev, unsigned int flags, netlink_ext_ack* extack) {
    dev_ops_lock(dev);
    int ret = dev_flags_change(dev, flags, extack);
    dev_rx_mode_run_pending(dev);
    dev_ops_unlock(dev);
    return ret;
}

int dev_promiscuity_adjust(net_device* dev, int inc, bool notify) {
    unsigned int old_flags = dev->flags;
    unsigned int count = dev->promiscuity + (unsigned int)inc;
    if (count == 0) {
        if (inc > 0) {
            pr_warn("%s: promiscuity touches roof, set promiscuity failed. promiscuity feature of device might be broken.\n",
                    dev->name);
            return -EOVERFLOW;
        }
        dev->flags &= ~IFF_PROMISC;
    } else {
        dev->flags |= IFF_PROMISC;
    }
    dev->promiscuity = count;
    if (dev->flags != old_flags) {
        pr_info("%s: %s promiscuous mode\n", dev->name, (dev->flags & IFF_PROMISC) ? "entered" : "left");
        dev_rx_flags_changed(dev, IFF_PROMISC);
    }
    if (notify) dev_flags_notify(dev, old_flags, IFF_PROMISC, 0, nullptr);
    return 0;
}

int dev_promiscuity_set(net_device* dev, int inc);

int dev_set_promiscuity(net_device* dev, int inc) {
    dev_ops_lock(dev);
    int err = dev_promiscuity_set(dev, inc);
    dev_rx_mode_run_pending(dev);
    dev_ops_unlock(dev);
    return err;
}

int dev_allmulti_adjust(net_device* dev, int inc, bool notify) {
    unsigned int old_flags = dev->flags, old_gflags = dev->gflags;
    unsigned int count = dev->allmulti + (unsigned int)inc;
    if (count == 0) {
        if (inc > 0) {
            pr_warn("%s: allmulti touches roof, set allmulti failed. allmulti feature of device might be broken.\n",
                    dev->name);
            return -EOVERFLOW;
        }
        dev->flags &= ~IFF_ALLMULTI;
    } else {
        dev->flags |= IFF_ALLMULTI;
    }
    dev->allmulti = count;
    if (dev->flags != old_flags) {
        pr_info("%s: %s allmulticast mode\n", dev->name, (dev->flags & IFF_ALLMULTI) ? "entered" : "left");
        dev_rx_flags_changed(dev, IFF_ALLMULTI);
        dev_rx_mode_update(dev);
        if (notify) dev_flags_notify(dev, old_flags, dev->gflags ^ old_gflags, 0, nullptr);
    }
    return 0;
}

int dev_set_allmulti(net_device* dev, int inc) {
    dev_ops_lock(dev);
    int err = dev_allmulti_adjust(dev, inc, true);
    dev_rx_mode_run_pending(dev);
    dev_ops_unlock(dev);
    return err;
}

int dev_mtu_validate(net_device* dev, int mtu, netlink_ext_ack* extack) {
    if (mtu < 0 || (unsigned int)mtu < dev->min_mtu) {
        NL_SET_ERR_MSG(extack, "mtu less than device minimum");
        return -EINVAL;
    }
    if (dev->max_mtu > 0 && (unsigned int)mtu > dev->max_mtu) {
        NL_SET_ERR_MSG(extack, "mtu greater than device maximum");
        return -EINVAL;
    }
    return 0;
}

int __netif_set_mtu(net_device* dev, int mtu) {
    if (dev->ops->ndo_change_mtu) return dev->ops->ndo_change_mtu(dev, mtu);
    WRITE_ONCE(dev->mtu, (unsigned int)mtu);
    return 0;
}

int dev_mtu_set_ext(net_device* dev, int mtu, netlink_ext_ack* extack) {
    if ((unsigned int)mtu == dev->mtu) return 0;
    int err = dev_mtu_validate(dev, mtu, extack);
    if (err) return err;
    if (!netif_device_present(dev)) return -ENODEV;
    netdev_notifier_info_ext pre = {{dev, extack}, {(u32)mtu}};
    err = notifier_to_errno(dev_notify_info(NETDEV_PRECHANGEMTU, &pre.info));
    if (err) return err;
    unsigned int orig = dev->mtu;
    err = __netif_set_mtu(dev, mtu);
    if (err) return err;
    netdev_notifier_info_ext info = {{dev, nullptr}, {orig}};
    err = notifier_to_errno(dev_notify_info(NETDEV_CHANGEMTU, &info.info));
    if (err) {
        __netif_set_mtu(dev, (int)orig);
        netdev_notifier_info_ext back = {{dev, nullptr}, {(u32)mtu}};
        dev_notify_info(NETDEV_CHANGEMTU, &back.info);
    }
    return err;
}

int dev_mtu_set_report(net_device* dev, int mtu);

int dev_set_mtu(net_device* dev, int mtu) {
    dev_ops_lock(dev);
    int err = dev_mtu_set_report(dev, mtu);
    dev_ops_unlock(dev);
    return err;
}

int dev_tx_queue_len_set(net_device* dev, unsigned long len) {
    unsigned int orig = dev->tx_queue_len;
    if (len == orig) return 0;
    if (len != (unsigned int)len) return -ERANGE;
    dev->tx_queue_len = (unsigned int)len;
    int err = notifier_to_errno(call_netdevice_notifiers(NETDEV_CHANGE_TX_QUEUE_LEN, dev));
    if (!err) err = qdisc_apply_tx_queue_len(dev);
    if (err) {
        pr_err("%s: refused to change device tx_queue_len\n", dev->name);
        dev->tx_queue_len = orig;
    }
    return err;
}

void dev_group_set(net_device* dev, int group) { dev->group = group; }

int netif_pre_changeaddr_notify(net_device* dev, const unsigned char* addr, netlink_ext_ack* extack) {
    netdev_notifier_pre_changeaddr_info info = {{dev, extack}, addr};
    return notifier_to_errno(dev_notify_info(NETDEV_PRE_CHANGEADDR, &info.info));
}

// The address as a socket address: a 16-bit family and the address bytes.
int dev_mac_address_set(net_device* dev, const void* sa, unsigned int sa_len, netlink_ext_ack* extack) {
    (void)sa_len;
    const u16* family = (const u16*)sa;
    const unsigned char* data = (const unsigned char*)sa + 2;
    if (!dev->ops->ndo_set_mac_address) return -EOPNOTSUPP;
    if (*family != dev->type) return -EINVAL;
    if (!netif_device_present(dev)) return -ENODEV;
    int err = netif_pre_changeaddr_notify(dev, data, extack);
    if (err) return err;
    if (memcmp(dev->dev_addr, data, dev->addr_len)) {
        err = dev->ops->ndo_set_mac_address(dev, (void*)sa);
        if (err) return err;
    }
    dev->addr_assign_type = 3;
    call_netdevice_notifiers(NETDEV_CHANGEADDR, dev);
    random_mix_device_data(dev->dev_addr, dev->addr_len);
    return 0;
}

int netif_get_mac_address(void* sa, net* ns, char* name) {
    down_read(&dev_addr_sem);
    rcu_read_lock();
    net_device* dev = __dev_get_by_name(ns, name);
    int ret = -ENODEV;
    if (dev) {
        u16* family = (u16*)sa;
        unsigned char* data = (unsigned char*)sa + 2;
        if (!dev->addr_len) memset(data, 0, 14);
        else memcpy(data, dev->dev_addr, dev->addr_len < 14 ? dev->addr_len : 14);
        *family = dev->type;
        ret = 0;
    }
    rcu_read_unlock();
    up_read(&dev_addr_sem);
    return ret;
}

int dev_carrier_change(net_device* dev, bool on) {
    if (!dev->ops->ndo_change_carrier) return -EOPNOTSUPP;
    if (!netif_device_present(dev)) return -ENODEV;
    return dev->ops->ndo_change_carrier(dev, on);
}

int dev_link_ifindex(const net_device* dev) {
    return dev->ops->ndo_get_iflink ? dev->ops->ndo_get_iflink(dev) : dev->ifindex;
}

int dev_proto_down_set(net_device* dev, bool down) {
    if (!dev->proto_down_capable) return -EOPNOTSUPP;
    if (!netif_device_present(dev)) return -ENODEV;
    net_device* lower = dev;
    dev->proto_down = down;
    if (down) netif_carrier_off(dev);
    else if (lower == dev || netif_carrier_ok(lower)) netif_carrier_on(dev);
    return 0;
}

void dev_proto_down_reason_change(net_device* dev, unsigned long mask, u32 value) {
    u32 reasons = mask ? ((dev->proto_down_reason & ~(u32)mask) | (value & (u32)mask)) : value;
    WRITE_ONCE(dev->proto_down_reason, reasons);
}

int dev_rename(net_device* dev, const char* newname) {
    ASSERT_RTNL();
    if (!strncmp(newname, dev->name, IFNAMSIZ)) return 0;
    char oldname[IFNAMSIZ];
    memcpy(oldname, dev->name, IFNAMSIZ);
    rename_begin();
    int err = dev_name_prepare(dev_net(dev), dev, newname, dev->name, EEXIST);
    rename_end();
    if (err < 0) return err;
    if (oldname[0] && !strchr(oldname, '%'))
        pr_info("%s: renamed from %s%s\n", dev->name, oldname, (dev->flags & IFF_UP) ? " (while UP)" : "");
    unsigned char old_assign = dev->name_assign_type;
    dev->name_assign_type = NET_NAME_RENAMED;
    int first_err = 0;
    for (int round = 0;; round++) {
        err = device_rename(&dev->dev, dev->name);
        if (err) {
            rename_begin();
            memcpy(dev->name, oldname, IFNAMSIZ);
            rename_end();
            dev->name_assign_type = old_assign;
            return err;
        }
        adjacency_rename_links(dev, oldname);
        name_node_hash_out(dev->name_entry);
        synchronize_net();
        name_node_hash_in(dev_net(dev), dev->name_entry);
        int ret = notifier_to_errno(call_netdevice_notifiers(NETDEV_CHANGENAME, dev));
        if (!ret) return first_err;
        if (round) {
            pr_err("%s: name change rollback failed: %d\n", dev->name, ret);
            return first_err;
        }
        first_err = ret;
        char refused[IFNAMSIZ];
        memcpy(refused, dev->name, IFNAMSIZ);
        rename_begin();
        memcpy(dev->name, oldname, IFNAMSIZ);
        rename_end();
        memcpy(oldname, refused, IFNAMSIZ);
        dev->name_assign_type = old_assign;
    }
}

int dev_alias_set(net_device* dev, const char* alias, size_t len) {
    if (len >= 256) return -EINVAL;
    dev_ifalias* rec = nullptr;
    if (len) {
        rec = (dev_ifalias*)kmalloc(sizeof(*rec) + len + 1, GFP_KERNEL);
        if (!rec) return -ENOMEM;
        memcpy(rec->ifalias, alias, len);
        rec->ifalias[len] = 0;
    }
    mutex_lock(&ifalias_mutex);
    dev_ifalias* old = dev->ifalias;
    rcu_assign_pointer(dev->ifalias, rec);
    mutex_unlock(&ifalias_mutex);
    if (old) call_rcu(&old->rcu, ifalias_free_rcu);
    return (int)len;
}

int dev_alias_get(net_device* dev, char* buf, size_t len) {
    int ret = 0;
    rcu_read_lock();
    dev_ifalias* a = rcu_dereference(dev->ifalias);
    if (a) ret = snprintf(buf, len, "%s", a->ifalias);
    rcu_read_unlock();
    return ret;
}

unsigned int dev_visible_flags(const net_device* dev) {
    unsigned int flags = (dev->flags & ~(IFF_PROMISC | IFF_ALLMULTI | IFF_RUNNING | IFF_LOWER_UP | IFF_DORMANT)) |
                         (dev->gflags & (IFF_PROMISC | IFF_ALLMULTI));
    if (netif_running(dev)) {
        if (netif_oper_up(dev)) flags |= IFF_RUNNING;
        if (netif_carrier_ok(dev)) flags |= IFF_LOWER_UP;
        if (netif_dormant(dev)) flags |= IFF_DORMANT;
    }
    return flags;
}

void dev_announce_state_change(net_device* dev) {
    if (dev->flags & IFF_UP) {
        netdev_notifier_change_info info = {{dev, nullptr}, 0};
        dev_notify_info(NETDEV_CHANGE, &info.info);
        rtnl_announce_link(RTM_NEWLINK, dev, 0, GFP_KERNEL, 0, nullptr);
    }
}

void netdev_state_change(net_device* dev) {
    dev_ops_lock(dev);
    dev_announce_state_change(dev);
    dev_ops_unlock(dev);
}

// ---- the entry points that take the device's ops lock ----

void dev_assert_ops_locked(net_device* dev) {
    if (needs_ops_lock(dev) && !mutex_is_locked(&dev->instance_lock)) WARN_ON_ONCE(1);
    else if (!needs_ops_lock(dev)) ASSERT_RTNL();
}

int dev_mtu_set_report(net_device* dev, int mtu) {
    netlink_ext_ack extack{};
    int err = dev_mtu_set_ext(dev, mtu, &extack);
    if (err && extack._msg && net_ratelimit()) pr_err("%s: %s\n", dev->name, extack._msg);
    return err;
}

int dev_promiscuity_set(net_device* dev, int inc) {
    unsigned int old = dev->flags;
    int err = dev_promiscuity_adjust(dev, inc, true);
    if (!err && dev->flags != old) dev_rx_mode_update(dev);
    return err;
}

#define LOCKED_ENTRY(ret, name, inner, params, args) \
    ret name params {                                \
        dev_ops_lock(dev);                           \
        ret r = inner args;                          \
        dev_ops_unlock(dev);                         \
        return r;                                    \
    }
LOCKED_ENTRY(int, dev_rename_locked, dev_rename, (net_device* dev, const char* name), (dev, name))
LOCKED_ENTRY(int, dev_alias_set_locked, dev_alias_set, (net_device* dev, const char* a, size_t len), (dev, a, len))
LOCKED_ENTRY(int, dev_carrier_change_locked, dev_carrier_change, (net_device* dev, bool on), (dev, on))
LOCKED_ENTRY(int, dev_tx_queue_len_set_locked, dev_tx_queue_len_set, (net_device* dev, unsigned long len), (dev, len))
LOCKED_ENTRY(int, dev_proto_down_set_locked, dev_proto_down_set, (net_device* dev, bool down), (dev, down))
LOCKED_ENTRY(int, dev_set_mac_address, dev_mac_address_set,
             (net_device* dev, const void* sa, unsigned int len, netlink_ext_ack* extack), (dev, sa, len, extack))

void dev_disable_lro(net_device* dev) {
    dev_ops_lock(dev);
    dev_turn_off_lro_locked(dev);
    dev_ops_unlock(dev);
}

void dev_group_set_locked(net_device* dev, int group) {
    dev_ops_lock(dev);
    dev_group_set(dev, group);
    dev_ops_unlock(dev);
}

int dev_set_mac_address_user(net_device* dev, const void* sa, unsigned int len, netlink_ext_ack* extack) {
    down_write(&dev_addr_sem);
    int err = dev_set_mac_address(dev, sa, len, extack);
    up_write(&dev_addr_sem);
    return err;
}

int dev_ethernet_ioctl(net_device* dev, ifreq_record* ifr, int cmd) {
    if (!dev->ops->ndo_eth_ioctl) return -EOPNOTSUPP;
    dev_ops_lock(dev);
    int err = netif_device_present(dev) ? dev->ops->ndo_eth_ioctl(dev, ifr, cmd) : -ENODEV;
    dev_ops_unlock(dev);
    return err;
}

int dev_phys_port_id_get(net_device* dev, void* ppid) {
    return dev->ops->ndo_get_phys_port_id ? dev->ops->ndo_get_phys_port_id(dev, ppid) : -EOPNOTSUPP;
}

int dev_phys_port_name_get(net_device* dev, char* name, size_t len) {
    return dev->ops->ndo_get_phys_port_name ? dev->ops->ndo_get_phys_port_name(dev, name, len) : -EOPNOTSUPP;
}

void netif_stacked_transfer_operstate(const net_device* root, net_device* dev) {
    auto follow = [dev](int bit, bool on) {
        bool was = test_bit(bit, &dev->dev_state_bits);
        if (on == was) return;
        if (on) set_bit(bit, &dev->dev_state_bits);
        else clear_bit(bit, &dev->dev_state_bits);
        linkwatch_fire_event(dev);
    };
    follow(__LINK_STATE_DORMANT, root->operstate == IF_OPER_DORMANT);
    follow(__LINK_STATE_TESTING, root->operstate == IF_OPER_TESTING);
    if (netif_carrier_ok(root))
        netif_carrier_on(dev);
    else
        netif_carrier_off(dev);
}

// ---- statistics ----

static net_device_core_stats* core_stats(net_device* dev) {
    if (!dev->core_stats) dev->core_stats = (net_device_core_stats*)kzalloc(sizeof(net_device_core_stats), GFP_ATOMIC);
    return dev->core_stats;
}

void dev_core_stats_rx_dropped_inc(net_device* dev) {
    if (net_device_core_stats* s = core_stats(dev)) s->rx_dropped++;
}
void dev_core_stats_tx_dropped_inc(net_device* dev) {
    if (net_device_core_stats* s = core_stats(dev)) s->tx_dropped++;
}
void dev_core_stats_rx_otherhost_dropped_inc(net_device* dev) {
    if (net_device_core_stats* s = core_stats(dev)) s->rx_otherhost_dropped++;
}
void dev_core_stats_rx_nohandler_inc(net_device* dev) {
    if (net_device_core_stats* s = core_stats(dev)) s->rx_nohandler++;
}

rtnl_link_stats64* dev_get_stats(net_device* dev, rtnl_link_stats64* storage) {
    memset(storage, 0, sizeof(*storage));
    if (dev->ops->ndo_get_stats64) {
        dev->ops->ndo_get_stats64(dev, storage);
    } else if (dev->ops->ndo_get_stats) {
        net_device_stats* s = dev->ops->ndo_get_stats(dev);
        const unsigned long* src = (const unsigned long*)s;
        u64* dst = (u64*)storage;
        for (size_t i = 0; i < sizeof(*s) / sizeof(long); i++) dst[i] = src[i];
    } else {
        const unsigned long* src = (const unsigned long*)&dev->stats;
        u64* dst = (u64*)storage;
        for (size_t i = 0; i < sizeof(dev->stats) / sizeof(long); i++) dst[i] = src[i];
        if (dev->pcpu_stats_kind == NETDEV_PCPU_STAT_TSTATS && dev->tstats) {
            storage->rx_packets += dev->tstats->rx_packets;
            storage->rx_bytes += dev->tstats->rx_bytes;
            storage->tx_packets += dev->tstats->tx_packets;
            storage->tx_bytes += dev->tstats->tx_bytes;
        } else if (dev->pcpu_stats_kind == NETDEV_PCPU_STAT_DSTATS && dev->dstats) {
            storage->rx_packets += dev->dstats->rx_packets;
            storage->rx_bytes += dev->dstats->rx_bytes;
            storage->rx_dropped += dev->dstats->rx_drops;
            storage->tx_packets += dev->dstats->tx_packets;
            storage->tx_bytes += dev->dstats->tx_bytes;
            storage->tx_dropped += dev->dstats->tx_drops;
        }
    }
    if (dev->core_stats) {
        storage->rx_dropped += dev->core_stats->rx_dropped;
        storage->tx_dropped += dev->core_stats->tx_dropped;
        storage->rx_nohandler += dev->core_stats->rx_nohandler;
        storage->rx_otherhost_dropped += dev->core_stats->rx_otherhost_dropped;
    }
    return storage;
}

}  // extern "C"
