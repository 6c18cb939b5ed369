// The device layer's start-up, the device tables of every namespace, the
// emptying of a dying namespace and the move of a device between
// namespaces.
#include <orvex/bug.h>
#include <orvex/cpuhotplug.h>
#include <orvex/errno.h>
#include <orvex/init.h>
#include <orvex/interrupt.h>
#include <orvex/netdevice.h>
#include <orvex/panic.h>
#include <orvex/printk.h>
#include <orvex/rcupdate.h>
#include <orvex/rtnetlink.h>
#include <orvex/sched.h>
#include <orvex/slab.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>

#include "../sched/sch_internal.h"
#include "dev_internal.h"

// Starts the device layer, gives each network namespace its device tables, and moves devices from
// one namespace to another. netdev_subsys_init registers the table set-up before the operations
// that deal with devices. When namespaces die, default_device_ns_exit first sends the movable
// devices to init_net through dev_move_to_namespace and then unregisters what is left. Moves run
// under the RTNL lock, and dev_move_to_namespace does all its checks and claims the new index
// before it touches the device, so a refused move leaves the device as it was.
extern pernet_operations loopback_pernet_ops;

namespace {

int netdev_ns_init(net* ns) {
    INIT_LIST_HEAD(&ns->dev_base_head);
    INIT_LIST_HEAD(&ns->ptype_all);
    INIT_LIST_HEAD(&ns->ptype_specific);
    ns->dev_name_head = (hlist_head*)kcalloc(256, sizeof(hlist_head), GFP_KERNEL);
    if (!ns->dev_name_head) return -ENOMEM;
    ns->dev_index_head = (hlist_head*)kcalloc(256, sizeof(hlist_head), GFP_KERNEL);
    if (!ns->dev_index_head) {
        // The first table is freed and its pointer cleared, so a failed set-up leaves no
        // half-built pair behind.
        kfree(ns->dev_name_head);
        ns->dev_name_head = nullptr;
        return -ENOMEM;
    }
    // An array with this flag hands out indexes from 1 up, which leaves 0 free to mean that no
    // index was given.
    xa_init_flags(&ns->dev_by_index, XA_FLAGS_ALLOC1);
    ns->ifindex_next = 1;
    ns->netdev_chain.head = nullptr;
    return 0;
}

void netdev_ns_exit(net* ns) {
    kfree(ns->dev_name_head);
    kfree(ns->dev_index_head);
    ns->dev_name_head = ns->dev_index_head = nullptr;
    xa_destroy(&ns->dev_by_index);
    // By now every device of a dying namespace should have been moved or unregistered; init_net is
    // exempt from the check.
    if (ns != &init_net) WARN_ON(!list_empty(&ns->dev_base_head));
}

pernet_operations netdev_pernet_ops = {{}, netdev_ns_init, netdev_ns_exit, nullptr};

void default_device_exit_net(net* ns) {
    ASSERT_RTNL();
    net_device *dev, *aux;
    // The safe form of the loop is needed because a successful move takes dev off this namespace's
    // list.
    for_each_netdev_safe(ns, dev, aux) {
        if (dev->netns_immutable) continue;
        // Devices of a link type that doesn't refund stay here and are removed by the second pass
        // of default_device_ns_exit.
        if (dev->rtnl_link_ops && !rtnl_link_type_refunds(dev->rtnl_link_ops)) continue;
        char fb_name[IFNAMSIZ];
        snprintf(fb_name, IFNAMSIZ, "dev%d", dev->ifindex);
        // The doubled percent sign leaves the literal pattern dev%d, from which dev_name_prepare
        // is to make a name. A device with index 7 thus falls back to dev7 first, and to the
        // pattern only if init_net already has a dev7.
        if (netdev_name_in_use(&init_net, fb_name)) snprintf(fb_name, IFNAMSIZ, "dev%%d");
        name_node *nn, *tmp;
        list_for_each_entry_safe(nn, tmp, &dev->name_entry->list, list) {
            // The move refuses a device whose alternative name is taken in the target, and a
            // refusal here ends in BUG, so clashing names are dropped beforehand.
            if (netdev_name_in_use(&init_net, nn->name)) dev_altname_del(dev, nn->name);
        }
        int err = dev_change_net_namespace(dev, &init_net, fb_name);
        if (err) {
            printk(KERN_EMERG "%s: failed to move %s to init_net: %d\n", "default_device_exit_net", dev->name, err);
            BUG();
        }
    }
}

void default_device_ns_exit(list_head* net_list) {
    LIST_HEAD(dev_kill_list);
    rtnl_lock();
    net* ns;
    list_for_each_entry(ns, net_list, exit_link) {
        // All namespaces of the batch are emptied of movable devices first, so the second loop
        // meets only those that must be destroyed.
        default_device_exit_net(ns);
        cond_resched();
    }
    list_for_each_entry(ns, net_list, exit_link) {
        net_device* dev;
        for_each_netdev_reverse(ns, dev) {
            // A link type with its own removal queues the device itself; the others are queued by
            // the next line. Both fill one list, which is unregistered in a single batch.
            if (dev->rtnl_link_ops && rtnl_link_type_dellink(dev->rtnl_link_ops, dev, &dev_kill_list)) continue;
            unregister_netdevice_queue(dev, &dev_kill_list);
        }
    }
    unregister_netdevice_many(&dev_kill_list);
    rtnl_unlock();
}

pernet_operations default_device_pernet_ops = {{}, nullptr, nullptr, default_device_ns_exit};

int netdev_subsys_init() {
    BUG_ON(!netdev_boot_pending);
    if (dev_proc_init()) return -ENOMEM;
    if (netdev_class_register()) return -ENOMEM;
    softnet_init();
    if (register_pernet_subsys(&netdev_pernet_ops)) return -ENOMEM;
    backlog_napi_thread_start();
    // The BUG_ON at the top relies on this flag, so a second run of this function would stop
    // there.
    netdev_boot_pending = false;
    if (register_pernet_device(&loopback_pernet_ops)) return -ENOMEM;
    if (register_pernet_device(&default_device_pernet_ops)) return -ENOMEM;
    softirq_open(NET_TX_SOFTIRQ, netdev_tx_softirq);
    softirq_open(NET_RX_SOFTIRQ, netdev_rx_softirq);
    rtnl_link_init();
    WARN_ON(__cpuhp_setup_state(CPUHP_NET_DEV_DEAD, "net/dev:dead", false, nullptr, dev_cpu_offline, false) < 0);
    return 0;
}
subsys_initcall(netdev_subsys_init);

}  // namespace

extern "C" {

int dev_move_to_namespace(net_device* dev, net* ns, const char* pat, int new_ifindex, netlink_ext_ack* extack) {
    ASSERT_RTNL();
    if (dev->netns_immutable) {
        NL_SET_ERR_MSG(extack, "The interface netns is immutable");
        return -EINVAL;
    }
    if (dev->reg_state != NETREG_REGISTERED) {
        NL_SET_ERR_MSG(extack, "The interface isn't registered");
        return -EINVAL;
    }
    net* old = dev_net(dev);
    if (old == ns) return 0;
    char new_name[IFNAMSIZ] = {};
    bool renamed = false;
    // The pattern matters only on a clash: a device whose name is free in the target keeps it,
    // even when pat is given.
    if (netdev_name_in_use(ns, dev->name)) {
        if (!pat) {
            NL_SET_ERR_MSG(extack, "An interface with the same name exists in the target netns");
            return -EEXIST;
        }
        int err = dev_name_prepare(ns, dev, pat, new_name, EEXIST);
        if (err < 0) {
            NL_SET_ERR_MSG_FMT(extack, "Unable to use '%s' for the new interface name in the target netns", pat);
            return err;
        }
        renamed = true;
    }
    name_node* nn;
    list_for_each_entry(nn, &dev->name_entry->list, list) {
        if (netdev_name_in_use(ns, nn->name)) {
            NL_SET_ERR_MSG_FMT(extack, "An interface with the altname %s exists in the target netns", nn->name);
            return -EEXIST;
        }
    }
    int index;
    if (!new_ifindex) {
        index = ifindex_claim(ns, dev->ifindex);
        // The device keeps its index if it can. If index 5 is taken in the target, the claim with
        // 0 asks for any free one. An index named by the caller gets no such fallback.
        if (index == -EBUSY) index = ifindex_claim(ns, 0);
        if (index < 0) {
            NL_SET_ERR_MSG(extack, "Unable to allocate a new ifindex in the target netns");
            return index;
        }
    } else {
        index = ifindex_claim(ns, new_ifindex);
        if (index < 0) {
            NL_SET_ERR_MSG_FMT(extack, "The ifindex %d is not available in the target netns", new_ifindex);
            return index;
        }
    }
    dev_ops_lock(dev);
    // From here on there is no way back and no error return; later failures only warn.
    dev_close_one(dev);
    dev_unpublish(dev);
    dev_ops_unlock(dev);
    netdev_lock(dev);
    dev->moving_ns = 1;
    netdev_unlock(dev);
    // Waits for readers that may have found the device in the old tables before it was taken out
    // of them.
    synchronize_net();
    dev_ops_lock(dev);
    dev_sched_shutdown(dev);
    dev_ops_unlock(dev);
    call_netdevice_notifiers(NETDEV_UNREGISTER, dev);
    // Waits for RCU callbacks already queued, including those queued by the listeners just called,
    // before the device changes its namespace.
    rcu_barrier();
    int new_nsid = net_ns_peer_id(old, ns);
    if (new_nsid < 0) new_nsid = net_ns_assign_nsid(old, ns, GFP_KERNEL);
    // Built while dev still has its old index and namespace, so listeners there recognise the
    // device; the new namespace id and index tell them where it went. If no buffer can be had, the
    // move goes on without the message.
    skbuff* msg = rtnl_build_link_msg(RTM_DELLINK, dev, ~0u, 0, GFP_KERNEL, new_nsid, index, 0, nullptr);
    if (msg) rtnl_send_link_msg(msg, old, 0, nullptr);
    dev_uc_flush(dev);
    dev_mc_flush(dev);
    kobject_uevent(&dev->dev.kobj, KOBJ_REMOVE);
    // Must come before dev->ifindex is overwritten, or the wrong number would be released in the
    // old namespace.
    ifindex_release(old, dev->ifindex);
    netdev_lock(dev);
    dev->nd_net = ns;
    netdev_unlock(dev);
    dev->ifindex = index;
    char old_name[IFNAMSIZ];
    // Saved before the rename, since netdev_sysfs_move needs the former name and is called even
    // when the name stays the same.
    memcpy(old_name, dev->name, IFNAMSIZ);
    if (renamed) {
        // The two increments enclose the copy, so a reader that finds the counter odd or changed
        // knows that it may have read a mixed name.
        devnet_rename_seq++;
        memcpy(dev->name, new_name, IFNAMSIZ);
        devnet_rename_seq++;
    }
    WARN_ON(netdev_sysfs_move(dev, old_name));
    kobject_uevent(&dev->dev.kobj, KOBJ_ADD);
    WARN_ON(netdev_sysfs_change_owner(dev, old, ns));
    netdev_lock(dev);
    dev->moving_ns = 0;
    netdev_unlock(dev);
    // The device becomes findable only after its namespace, index and name are all final.
    dev_publish(dev);
    dev_sched_init(dev);
    dev_ops_lock(dev);
    call_netdevice_notifiers(NETDEV_REGISTER, dev);
    dev_ops_unlock(dev);
    rtnl_announce_link(RTM_NEWLINK, dev, ~0u, GFP_KERNEL, 0, nullptr);
    synchronize_net();
    return 0;
}

// The one processor never goes away: there is no other processor's state
// to take over.
int dev_cpu_offline(unsigned int cpu) {
    if (cpu != 0) WARN_ON(1);
    return 0;
}

int dev_change_net_namespace(net_device* dev, net* ns, const char* pat) {
    // Index 0 means to keep the present one if it is free, and without an extack the caller gets
    // only the error code.
    return dev_move_to_namespace(dev, ns, pat, 0, nullptr);
}

}  // extern "C"
