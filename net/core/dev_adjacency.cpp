// Upper and lower device adjacency: the two lists of directly stacked
// devices, linking and unlinking with their events, the nesting limit, the
// sysfs links that mirror them and the walks over a stack.
#include <orvex/bug.h>
#include <orvex/errno.h>
#include <orvex/netdevice.h>
#include <orvex/string.h>
#include <orvex/printk.h>
#include <orvex/rcupdate.h>
#include <orvex/rtnetlink.h>
#include <orvex/slab.h>
#include <orvex/sprintf.h>
#include <orvex/sysfs.h>

#include "dev_internal.h"

namespace {

constexpr int MAX_NEST_DEV = 8;

struct adjacency_entry {
    net_device* dev;
    bool master;
    u16 ref_nr;
    void* private_data;
    list_head list;
    rcu_head rcu;
};

adjacency_entry* adjacency_find(net_device* adj, list_head* l) {
    adjacency_entry* e;
    list_for_each_entry(e, l, list) if (e->dev == adj) return e;
    return nullptr;
}

int adjacency_link_create(net_device* dev, net_device* adj, list_head* l) {
    char name[32];
    snprintf(name, sizeof(name), l == &dev->adj_list.upper ? "upper_%s" : "lower_%s", adj->name);
    return sysfs_create_link(&dev->dev.kobj, &adj->dev.kobj, name);
}

void adjacency_link_remove(net_device* dev, const char* adj_name, list_head* l) {
    char name[32];
    snprintf(name, sizeof(name), l == &dev->adj_list.upper ? "upper_%s" : "lower_%s", adj_name);
    sysfs_remove_link(&dev->dev.kobj, name);
}

bool same_ns_listed(net_device* dev, net_device* adj, list_head* l) {
    return (l == &dev->adj_list.upper || l == &dev->adj_list.lower) && dev_net(dev) == dev_net(adj);
}

int adjacency_insert(net_device* dev, net_device* adj, list_head* l, void* priv, bool master) {
    adjacency_entry* e = adjacency_find(adj, l);
    if (e) {
        e->ref_nr++;
        return 0;
    }
    e = (adjacency_entry*)kzalloc(sizeof(*e), GFP_KERNEL);
    if (!e) return -ENOMEM;
    e->dev = adj;
    e->master = master;
    e->ref_nr = 1;
    e->private_data = priv;
    dev_ref_get(adj);
    bool linked = same_ns_listed(dev, adj, l);
    if (linked) {
        int err = adjacency_link_create(dev, adj, l);
        if (err) {
            dev_ref_put(adj);
            kfree(e);
            return err;
        }
    }
    if (master) {
        int err = sysfs_create_link(&dev->dev.kobj, &adj->dev.kobj, "master");
        if (err) {
            if (linked) adjacency_link_remove(dev, adj->name, l);
            dev_ref_put(adj);
            kfree(e);
            return err;
        }
        list_add(&e->list, l);
    } else {
        list_add_tail(&e->list, l);
    }
    return 0;
}

void adjacency_free_rcu(rcu_head* h) { kfree(container_of(h, adjacency_entry, rcu)); }

void adjacency_remove(net_device* dev, net_device* adj, list_head* l) {
    adjacency_entry* e = adjacency_find(adj, l);
    if (!e) {
        pr_err("Adjacency does not exist for device %s from %s\n", dev->name, adj->name);
        WARN_ON(1);
        return;
    }
    if (e->ref_nr > 1) {
        e->ref_nr--;
        return;
    }
    if (e->master) sysfs_remove_link(&dev->dev.kobj, "master");
    if (same_ns_listed(dev, adj, l)) adjacency_link_remove(dev, adj->name, l);
    list_del(&e->list);
    dev_ref_put(adj);
    call_rcu(&e->rcu, adjacency_free_rcu);
}

void adjacency_unlink_pair(net_device* dev, net_device* upper) {
    adjacency_remove(dev, upper, &dev->adj_list.upper);
    adjacency_remove(upper, dev, &upper->adj_list.lower);
}

template <typename Fn> int walk_upper(net_device* dev, Fn fn) {
    adjacency_entry* e;
    list_for_each_entry(e, &dev->adj_list.upper, list) {
        int r = fn(e->dev);
        if (r) return r;
        r = walk_upper(e->dev, fn);
        if (r) return r;
    }
    return 0;
}

template <typename Fn> int walk_lower(net_device* dev, Fn fn) {
    adjacency_entry* e;
    list_for_each_entry(e, &dev->adj_list.lower, list) {
        int r = fn(e->dev);
        if (r) return r;
        r = walk_lower(e->dev, fn);
        if (r) return r;
    }
    return 0;
}

void dev_update_upper_level(net_device* dev) {
    int max = 0;
    adjacency_entry* e;
    list_for_each_entry(e, &dev->adj_list.upper, list) if (e->dev->upper_level > max) max = e->dev->upper_level;
    dev->upper_level = (u8)(max + 1);
}

void dev_update_lower_level(net_device* dev) {
    int max = 0;
    adjacency_entry* e;
    list_for_each_entry(e, &dev->adj_list.lower, list) if (e->dev->lower_level > max) max = e->dev->lower_level;
    dev->lower_level = (u8)(max + 1);
}

// Every device below dev takes its upper level again.
void dev_update_upper_levels_below(net_device* dev) {
    walk_lower(dev, [](net_device* d) {
        dev_update_upper_level(d);
        return 0;
    });
}

void update_levels(net_device* dev, net_device* upper) {
    dev_update_upper_level(dev);
    dev_update_upper_levels_below(dev);
    dev_update_lower_level(upper);
    walk_upper(upper, [](net_device* d) {
        dev_update_lower_level(d);
        return 0;
    });
}

struct change_upper_info {
    netdev_notifier_info info;
    net_device* upper_dev;
    bool master;
    bool linking;
    void* upper_info;
};

int netdev_upper_link_core(net_device* dev, net_device* upper, bool master, void* priv, void* upper_info,
                           netlink_ext_ack* extack) {
    ASSERT_RTNL();
    if (dev == upper || netdev_upper_reachable(upper, dev)) return -EBUSY;
    if (dev->lower_level + upper->upper_level > MAX_NEST_DEV) return -EMLINK;
    if (!master) {
        if (netdev_upper_reachable(dev, upper)) return -EEXIST;
    } else {
        net_device* m = netdev_master_upper_dev_get(dev);
        if (m) return m == upper ? -EEXIST : -EBUSY;
    }
    change_upper_info ci = {{dev, extack}, upper, master, true, upper_info};
    int ret = notifier_to_errno(dev_notify_info(NETDEV_PRECHANGEUPPER, &ci.info));
    if (ret) return ret;
    ret = adjacency_insert(dev, upper, &dev->adj_list.upper, priv, master);
    if (ret) return ret;
    ret = adjacency_insert(upper, dev, &upper->adj_list.lower, priv, false);
    if (ret) {
        adjacency_remove(dev, upper, &dev->adj_list.upper);
        return ret;
    }
    ret = notifier_to_errno(dev_notify_info(NETDEV_CHANGEUPPER, &ci.info));
    if (ret) {
        adjacency_unlink_pair(dev, upper);
        return ret;
    }
    update_levels(dev, upper);
    return 0;
}

}  // namespace

extern "C" {

bool netdev_upper_reachable(net_device* dev, net_device* upper) {
    return walk_upper(dev, [upper](net_device* d) { return d == upper ? 1 : 0; }) != 0;
}

bool netdev_has_upper_dev(net_device* dev, net_device* upper) {
    ASSERT_RTNL();
    return netdev_upper_reachable(dev, upper);
}

bool netdev_has_any_upper(net_device* dev) {
    ASSERT_RTNL();
    return !list_empty(&dev->adj_list.upper);
}

net_device* netdev_master_upper_dev_get(net_device* dev) {
    ASSERT_RTNL();
    return netdev_master_upper_rcu(dev);
}

net_device* netdev_master_upper_rcu(net_device* dev) {
    if (list_empty(&dev->adj_list.upper)) return nullptr;
    adjacency_entry* e = list_first_entry(&dev->adj_list.upper, adjacency_entry, list);
    return e->master ? e->dev : nullptr;
}

int netdev_upper_dev_link(net_device* dev, net_device* upper, netlink_ext_ack* extack) {
    return netdev_upper_link_core(dev, upper, false, nullptr, nullptr, extack);
}

int netdev_master_upper_dev_link(net_device* dev, net_device* upper, void* priv, void* upper_info,
                                 netlink_ext_ack* extack) {
    return netdev_upper_link_core(dev, upper, true, priv, upper_info, extack);
}

void netdev_upper_unlink_core(net_device* dev, net_device* upper) {
    ASSERT_RTNL();
    change_upper_info ci = {{dev, nullptr}, upper, netdev_master_upper_dev_get(dev) == upper, false, nullptr};
    dev_notify_info(NETDEV_PRECHANGEUPPER, &ci.info);
    adjacency_unlink_pair(dev, upper);
    dev_notify_info(NETDEV_CHANGEUPPER, &ci.info);
    update_levels(dev, upper);
}

void netdev_upper_dev_unlink(net_device* dev, net_device* upper) { netdev_upper_unlink_core(dev, upper); }

void netdev_lower_state_changed(net_device* lower, void* info) {
    struct {
        netdev_notifier_info info;
        void* lower_state_info;
    } rec = {{lower, nullptr}, info};
    ASSERT_RTNL();
    dev_notify_info(NETDEV_CHANGELOWERSTATE, &rec.info);
}

net_device* netdev_upper_get_next_dev_rcu(net_device* dev, list_head** iter) {
    list_head* next = (*iter)->next;
    if (next == &dev->adj_list.upper) return nullptr;
    *iter = next;
    return list_entry(next, adjacency_entry, list)->dev;
}

net_device* netdev_lower_next_dev(net_device* dev, list_head** iter) {
    list_head* next = (*iter)->next;
    if (next == &dev->adj_list.lower) return nullptr;
    *iter = next;
    return list_entry(next, adjacency_entry, list)->dev;
}

void* netdev_lower_get_next_private(net_device* dev, list_head** iter) {
    list_head* next = (*iter)->next;
    if (next == &dev->adj_list.lower) return nullptr;
    *iter = next;
    return list_entry(next, adjacency_entry, list)->private_data;
}

void* netdev_lower_get_next_private_rcu(net_device* dev, list_head** iter) {
    return netdev_lower_get_next_private(dev, iter);
}

void* netdev_adjacent_get_private(list_head* adj_list) {
    return list_entry(adj_list, adjacency_entry, list)->private_data;
}

void* netdev_lower_get_first_private_rcu(net_device* dev) {
    if (list_empty(&dev->adj_list.lower)) return nullptr;
    return list_first_entry(&dev->adj_list.lower, adjacency_entry, list)->private_data;
}

void* netdev_lower_dev_get_private(net_device* dev, net_device* lower) {
    if (!lower) return nullptr;
    adjacency_entry* e = adjacency_find(lower, &dev->adj_list.lower);
    return e ? e->private_data : nullptr;
}

int netdev_walk_all_upper_dev_rcu(net_device* dev, int (*fn)(net_device*, void*), void* data) {
    return walk_upper(dev, [fn, data](net_device* d) { return fn(d, data); });
}

int netdev_walk_all_upper(net_device* dev, int (*fn)(net_device*, void*), void* data) {
    ASSERT_RTNL();
    return netdev_walk_all_upper_dev_rcu(dev, fn, data);
}

}  // extern "C"

// The "upper_"/"lower_" links follow a renamed device.
void adjacency_rename_links(net_device* dev, const char* oldname) {
    adjacency_entry* e;
    list_for_each_entry(e, &dev->adj_list.upper, list) {
        if (dev_net(e->dev) != dev_net(dev)) continue;
        adjacency_link_remove(e->dev, oldname, &e->dev->adj_list.lower);
        adjacency_link_create(e->dev, dev, &e->dev->adj_list.lower);
    }
    list_for_each_entry(e, &dev->adj_list.lower, list) {
        if (dev_net(e->dev) != dev_net(dev)) continue;
        adjacency_link_remove(e->dev, oldname, &e->dev->adj_list.upper);
        adjacency_link_create(e->dev, dev, &e->dev->adj_list.upper);
    }
}

// The switch a port belongs to: the driver's answer, else (when asked to
// recurse) the one identifier all lower devices share.
int dev_port_parent_id_get(net_device* dev, netdev_phys_item_id* ppid, bool recurse) {
    if (dev->ops->ndo_get_port_parent_id) {
        int err = dev->ops->ndo_get_port_parent_id(dev, ppid);
        if (err != -EOPNOTSUPP) return err;
    }
    if (!recurse) return -EOPNOTSUPP;
    netdev_phys_item_id first = {};
    bool have = false;
    adjacency_entry* e;
    list_for_each_entry(e, &dev->adj_list.lower, list) {
        netdev_phys_item_id id = {};
        int err = dev_port_parent_id_get(e->dev, &id, true);
        if (err) return err;
        if (!have) {
            first = id;
            have = true;
        } else if (id.id_len != first.id_len || memcmp(id.id, first.id, id.id_len)) {
            return -EOPNOTSUPP;
        }
    }
    if (!have) return -EOPNOTSUPP;
    *ppid = first;
    return 0;
}
