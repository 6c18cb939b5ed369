// The "net" device class: /sys/class/net/NAME with the device's attribute
// files, its statistics and its queue objects, tagged by namespace.
#include <orvex/bug.h>
#include <orvex/capability.h>
#include <orvex/errno.h>
#include <orvex/etherdevice.h>
#include <orvex/ethtool.h>
#include <orvex/fs.h>
#include <orvex/kernfs.h>
#include <orvex/kobject.h>
#include <orvex/kstrtox.h>
#include <orvex/netdevice.h>
#include <orvex/printk.h>
#include <orvex/rtnetlink.h>
#include <orvex/slab.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>
#include <orvex/sysfs.h>
#include <orvex/time.h>
#include <orvex/user_namespace.h>

#include "dev_internal.h"


namespace {

// Indexed by the numeric operstate value, so the order of the strings must follow the values 0 to
// 6: value 2 reads as "down", 6 as "up". A string added here also needs the bound in
// operstate_show raised.
const char* const operstates[] = {"unknown", "notpresent", "down", "lowerlayerdown", "testing", "dormant", "up"};

// Goes from the embedded device to the net_device around it; the attribute handlers are passed the
// former and work on the latter.
net_device* ndev(device* d) { return to_net_dev(d); }

// Relies on the order of the registration states: those up to NETREG_REGISTERED count as alive,
// and the ones ordered after it, such as unregistering and released, count as gone.
bool dev_isalive(const net_device* dev) { return dev->reg_state <= NETREG_REGISTERED; }

// The writers that run under the routing-netlink lock.
ssize_t rtnl_store(device* d, const char* buf, size_t len, int (*set)(net_device*, unsigned long)) {
    // Permission is judged against the user namespace that owns the device's network namespace, so
    // a container's administrator can write the settings of its own devices.
    net_device* dev = ndev(d);
    if (!ns_capable(dev_net(dev)->owner_ns, CAP_NET_ADMIN)) return -EPERM;
    unsigned long v;
    // Base 0 lets the text choose its radix: "1500" and "0x5dc" give the same value, while "010"
    // gives 8. Negative numbers are rejected.
    int err = kstrtoul(buf, 0, &v);
    if (err) return err;
    // The reference keeps the device's memory in place while this thread waits for the lock, as
    // the device may be unregistered meanwhile. Both exits below give it back.
    dev_ref_get(dev);
    // The wait can be interrupted by a signal; -ERESTARTSYS then has the system call restarted or
    // ended with EINTR, instead of blocking the writer behind a long holder of the lock.
    if (rtnl_lock_intr()) {
        dev_ref_put(dev);
        return -ERESTARTSYS;
    }
    // Tested only once the lock is held, since the device could have gone away during the wait.
    if (dev_isalive(dev)) err = set(dev, v);
    else err = -ENODEV;
    rtnl_unlock();
    dev_ref_put(dev);
    // A set function may return a positive value for success, so only negative results are passed
    // on. Success reports the full length; a shorter one would make user space write the rest
    // again.
    return err < 0 ? err : (ssize_t)len;
}

// The writers of per-device settings that the device's instance lock
// guards (its NAPI contexts and their configurations).
ssize_t instance_lock_store(device* d, const char* buf, size_t len, int (*set)(net_device*, unsigned long)) {
    net_device* dev = ndev(d);
    if (!ns_capable(dev_net(dev)->owner_ns, CAP_NET_ADMIN)) return -EPERM;
    unsigned long v;
    int err = kstrtoul(buf, 0, &v);
    if (err) return err;
    // The same sequence as rtnl_store with the device's own lock in place of rtnl: the set
    // functions passed here walk the NAPI list and the configuration array, which must not change
    // under them.
    netdev_lock(dev);
    if (dev_isalive(dev)) err = set(dev, v);
    else err = -ENODEV;
    netdev_unlock(dev);
    return err < 0 ? err : (ssize_t)len;
}

// Builds FIELD_show for a member printed as it is, without a lock, so the value may be outdated by
// the time it is read. The name matters: RO and RW below paste the same word to find the handler
// and to name the file.
#define NETDEV_SHOW(field, fmt)                                                        \
    ssize_t field##_show(device* d, device_attribute*, char* buf) {                   \
        net_device* dev = ndev(d);                                                     \
        if (!dev_isalive(dev)) return -EINVAL;                                         \
        return sysfs_emit(buf, fmt, dev->field);                                       \
    }

// The hexadecimal formats carry a prefix: flags of 4099 reads as 0x1003, which can be written back
// to the flags file, because the writer parses with base 0.
NETDEV_SHOW(type, "%d\n")
NETDEV_SHOW(ifindex, "%d\n")
NETDEV_SHOW(addr_assign_type, "%d\n")
NETDEV_SHOW(addr_len, "%d\n")
NETDEV_SHOW(link_mode, "%d\n")
NETDEV_SHOW(mtu, "%d\n")
NETDEV_SHOW(flags, "%#x\n")
NETDEV_SHOW(tx_queue_len, "%d\n")
NETDEV_SHOW(proto_down, "%d\n")
NETDEV_SHOW(dev_id, "%#x\n")
NETDEV_SHOW(dev_port, "%d\n")

ssize_t netdev_group_show(device* d, device_attribute*, char* buf) {
    // Written by hand because the file is called netdev_group while the member is group, and
    // NETDEV_SHOW uses one word for both.
    net_device* dev = ndev(d);
    if (!dev_isalive(dev)) return -EINVAL;
    return sysfs_emit(buf, "%d\n", dev->group);
}
ssize_t iflink_show(device* d, device_attribute*, char* buf) {
    net_device* dev = ndev(d);
    return dev_isalive(dev) ? sysfs_emit(buf, "%d\n", dev_link_ifindex(dev)) : -EINVAL;
}
ssize_t name_assign_type_show(device* d, device_attribute*, char* buf) {
    net_device* dev = ndev(d);
    // An unknown origin of the name is reported as a read error rather than as a number, so
    // readers must expect EINVAL on a live device as well.
    if (!dev_isalive(dev) || dev->name_assign_type == NET_NAME_UNKNOWN) return -EINVAL;
    return sysfs_emit(buf, "%d\n", dev->name_assign_type);
}

ssize_t address_show(device* d, device_attribute*, char* buf) {
    net_device* dev = ndev(d);
    // The device's address length sets how many bytes are printed, so devices with addresses
    // longer or shorter than Ethernet's six bytes are covered too.
    return dev_isalive(dev) ? format_mac_for_sysfs(buf, dev->dev_addr, dev->addr_len) : -EINVAL;
}
ssize_t broadcast_show(device* d, device_attribute*, char* buf) {
    net_device* dev = ndev(d);
    return dev_isalive(dev) ? format_mac_for_sysfs(buf, dev->broadcast, dev->addr_len) : -EINVAL;
}
// The driver's link settings of a running device, asked under rtnl:
// 0, or -EINVAL (not running, no such operation, the query failed).
int link_settings_of(net_device* dev, ethtool_link_ksettings* ks, ssize_t* err) {
    // The error for the caller travels through err and the return value just tells success from
    // failure: -1 with -ERESTARTSYS for an interrupted wait, -1 with -EINVAL for a failed query, 0
    // when ks is filled.
    if (rtnl_lock_intr()) {
        *err = -ERESTARTSYS;
        return -1;
    }
    // Both conditions are tested under the lock and before the driver is asked, so a device that
    // is gone or down does not have its driver queried.
    int rc = dev_isalive(dev) && netif_running(dev) ? __ethtool_get_link_ksettings(dev, ks) : -EINVAL;
    rtnl_unlock();
    *err = -EINVAL;
    return rc ? -1 : 0;
}
ssize_t speed_show(device* d, device_attribute*, char* buf) {
    ethtool_link_ksettings ks;
    ssize_t err;
    if (link_settings_of(ndev(d), &ks, &err)) return err;
    // Printed as a signed number, so a speed with all 32 bits set appears as -1.
    return sysfs_emit(buf, "%d\n", (int)ks.base.speed);
}
ssize_t duplex_show(device* d, device_attribute*, char* buf) {
    ethtool_link_ksettings ks;
    ssize_t err;
    if (link_settings_of(ndev(d), &ks, &err)) return err;
    // Values other than 0 and 1 are not an error; they read as "unknown".
    const char* mode = ks.base.duplex == 0 ? "half" : ks.base.duplex == 1 ? "full" : "unknown";
    return sysfs_emit(buf, "%s\n", mode);
}
ssize_t dormant_show(device* d, device_attribute*, char* buf) {
    net_device* dev = ndev(d);
    // Needs a running device, not merely a live one: the file exists while the interface is down,
    // but reading it then gives EINVAL. The testing file behaves alike.
    return netif_running(dev) ? sysfs_emit(buf, "%d\n", netif_dormant(dev)) : -EINVAL;
}
ssize_t testing_show(device* d, device_attribute*, char* buf) {
    net_device* dev = ndev(d);
    return netif_running(dev) ? sysfs_emit(buf, "%d\n", netif_testing(dev)) : -EINVAL;
}
ssize_t operstate_show(device* d, device_attribute*, char* buf) {
    net_device* dev = ndev(d);
    // Handles a link change still waiting in the link watcher first, so that the state read next
    // is not older than the carrier event that changed it.
    linkwatch_sync_device(dev);
    unsigned int op = READ_ONCE(dev->operstate);
    if (op == IF_OPER_UP && !netif_running(dev)) op = IF_OPER_DOWN;
    // An interface that is not running reads as "down" whatever state is stored in it.
    if (!netif_running(dev)) op = IF_OPER_DOWN;
    // Guards the table lookup: a value past the last string gives EINVAL instead of reading beyond
    // the array.
    if (op > 6) return -EINVAL;
    return sysfs_emit(buf, "%s\n", operstates[op]);
}
ssize_t carrier_changes_show(device* d, device_attribute*, char* buf) {
    net_device* dev = ndev(d);
    if (!dev_isalive(dev)) return -EINVAL;
    // The total is computed from the two counters rather than stored: 3 ups and 2 downs read as 5.
    // They are read one after the other, so a change between the reads may be counted or not.
    return sysfs_emit(buf, "%d\n", atomic_read(&dev->carrier_up_count) + atomic_read(&dev->carrier_down_count));
}
ssize_t carrier_up_count_show(device* d, device_attribute*, char* buf) {
    if (!dev_isalive(ndev(d))) return -EINVAL;
    return sysfs_emit(buf, "%d\n", atomic_read(&ndev(d)->carrier_up_count));
}
ssize_t carrier_down_count_show(device* d, device_attribute*, char* buf) {
    if (!dev_isalive(ndev(d))) return -EINVAL;
    return sysfs_emit(buf, "%d\n", atomic_read(&ndev(d)->carrier_down_count));
}
ssize_t ifalias_show(device* d, device_attribute*, char* buf) {
    if (!dev_isalive(ndev(d))) return -EINVAL;
    char tmp[256];
    int len = dev_alias_get(ndev(d), tmp, sizeof(tmp));
    // A device without an alias gives an empty file, not an empty line and not an error.
    return len > 0 ? sysfs_emit(buf, "%s\n", tmp) : 0;
}
ssize_t ifalias_store(device* d, device_attribute*, const char* buf, size_t len) {
    net_device* dev = ndev(d);
    if (!ns_capable(dev_net(dev)->owner_ns, CAP_NET_ADMIN)) return -EPERM;
    size_t count = len;
    // One trailing newline, as echo adds it, is left out of the alias: "lan\n" has length 4 and
    // stores 3 characters. The return value is still 4, so the writer sees all its input consumed.
    if (count && buf[count - 1] == '\n') count--;
    if (rtnl_lock_intr()) return -ERESTARTSYS;
    int err = -ENODEV;
    if (dev_isalive(dev)) {
        err = dev_alias_set(dev, buf, count);
        // Listeners are told of the new alias while rtnl is still held, and only if it was really
        // set.
        if (err >= 0) netdev_state_change(dev);
    }
    rtnl_unlock();
    return err < 0 ? err : (ssize_t)len;
}
ssize_t carrier_show(device* d, device_attribute*, char* buf) {
    net_device* dev = ndev(d);
    // The carrier flag is brought up to date by the variant of the link watcher's sync that
    // expects rtnl to be held, hence the lock around a mere read.
    if (rtnl_lock_intr()) return -ERESTARTSYS;
    ssize_t ret = -EINVAL;
    if (netif_running(dev)) {
        linkwatch_sync_device_locked(dev);
        ret = sysfs_emit(buf, "%d\n", netif_carrier_ok(dev));
    }
    rtnl_unlock();
    return ret;
}
int set_carrier(net_device* dev, unsigned long v) {
    if (!netif_running(dev)) return -EINVAL;
    // Any non-zero number means carrier on. On an interface that is down, the check above refuses
    // the write with EINVAL.
    return dev_carrier_change(dev, v != 0);
}
ssize_t carrier_store(device* d, device_attribute*, const char* buf, size_t len) { return rtnl_store(d, buf, len, set_carrier); }
int set_mtu(net_device* dev, unsigned long v) { return dev_set_mtu(dev, (int)v); }
ssize_t mtu_store(device* d, device_attribute*, const char* buf, size_t len) { return rtnl_store(d, buf, len, set_mtu); }
int set_flags(net_device* dev, unsigned long v) { return dev_flags_change_locked(dev, (unsigned int)v, nullptr); }
ssize_t flags_store(device* d, device_attribute*, const char* buf, size_t len) { return rtnl_store(d, buf, len, set_flags); }
int set_txqlen(net_device* dev, unsigned long v) { return dev_tx_queue_len_set(dev, v); }
ssize_t tx_queue_len_store(device* d, device_attribute*, const char* buf, size_t len) {
    // Stricter than the other rtnl writers: this asks for the capability in the initial user
    // namespace, and rtnl_store then adds its own check. The administrator of a nested user
    // namespace can read the length but not change it.
    if (!capable(CAP_NET_ADMIN)) return -EPERM;
    return rtnl_store(d, buf, len, set_txqlen);
}
int set_group(net_device* dev, unsigned long v) {
    // The setter has no result to pass on, so 0 is returned for rtnl_store to count as success.
    dev_group_set(dev, (int)v);
    return 0;
}
ssize_t netdev_group_store(device* d, device_attribute*, const char* buf, size_t len) { return rtnl_store(d, buf, len, set_group); }
int set_proto_down(net_device* dev, unsigned long v) { return dev_proto_down_set(dev, v != 0); }
ssize_t proto_down_store(device* d, device_attribute*, const char* buf, size_t len) { return rtnl_store(d, buf, len, set_proto_down); }
ssize_t threaded_show(device* d, device_attribute*, char* buf) {
    net_device* dev = ndev(d);
    return dev_isalive(dev) ? sysfs_emit(buf, "%d\n", (int)dev->threaded_mode) : -EINVAL;
}
int set_threaded(net_device* dev, unsigned long v) {
    // Only 0 and 1 can be written, and only to a device that has NAPI contexts; otherwise the mode
    // would have nothing to act on.
    if (list_empty(&dev->napi_list) || v > 1) return -EOPNOTSUPP;
    return netif_threaded_mode_set(dev, (int)v);
}
ssize_t threaded_store(device* d, device_attribute*, const char* buf, size_t len) { return rtnl_store(d, buf, len, set_threaded); }
ssize_t gro_flush_timeout_show(device* d, device_attribute*, char* buf) {
    if (!dev_isalive(ndev(d))) return -EINVAL;
    return sysfs_emit(buf, "%lu\n", ndev(d)->gro_flush_timeout);
}
// The device's value is what new contexts start from; its contexts and
// its queues' configurations take it at once.
int set_gro_flush(net_device* dev, unsigned long v) {
    // The value is kept in three places which must be changed together: the device, its present
    // contexts and the per-queue configurations. One left out would keep running with the old
    // timeout. instance_lock_store holds the lock that both walks need.
    dev->gro_flush_timeout = v;
    napi_context* n;
    list_for_each_entry(n, &dev->napi_list, dev_list) n->gro_flush_timeout = v;
    for (u32 i = 0; i < dev->napi_config_count; i++) dev->napi_config[i].gro_flush_timeout = v;
    return 0;
}
ssize_t gro_flush_timeout_store(device* d, device_attribute*, const char* buf, size_t len) {
    // As with the transmit queue length, the initial user namespace's capability is needed in
    // addition to the check in instance_lock_store.
    if (!capable(CAP_NET_ADMIN)) return -EPERM;
    return instance_lock_store(d, buf, len, set_gro_flush);
}
ssize_t napi_defer_hard_irqs_show(device* d, device_attribute*, char* buf) {
    if (!dev_isalive(ndev(d))) return -EINVAL;
    return sysfs_emit(buf, "%u\n", ndev(d)->napi_defer_hard_irqs);
}
int set_defer(net_device* dev, unsigned long v) {
    // The limit is the largest signed 32-bit number. It is tested before the first assignment, so
    // a refused value leaves the device, contexts and configurations unchanged, and the casts
    // below cannot cut off bits.
    if (v > 2147483647ul) return -ERANGE;
    dev->napi_defer_hard_irqs = (u32)v;
    napi_context* n;
    list_for_each_entry(n, &dev->napi_list, dev_list) n->defer_hard_irqs = (u32)v;
    for (u32 i = 0; i < dev->napi_config_count; i++) dev->napi_config[i].defer_hard_irqs = (u32)v;
    return 0;
}
ssize_t napi_defer_hard_irqs_store(device* d, device_attribute*, const char* buf, size_t len) {
    if (!capable(CAP_NET_ADMIN)) return -EPERM;
    return instance_lock_store(d, buf, len, set_defer);
}

// The word given becomes the file name, the variable dev_attr_NAME and the prefix of the handler,
// so NAME_show must exist under exactly that name.
#define RO(n) device_attribute dev_attr_##n = {{#n, 0444}, n##_show, nullptr}
// Needs NAME_store as well. The mode lets the file's owner write, and the handler makes its own
// capability check on top of that.
#define RW(n) device_attribute dev_attr_##n = {{#n, 0644}, n##_show, n##_store}
RW(netdev_group);
RO(type);
RO(dev_id);
RO(dev_port);
RO(iflink);
RO(ifindex);
RO(name_assign_type);
RO(addr_assign_type);
RO(addr_len);
RO(link_mode);
RO(address);
RO(broadcast);
RO(speed);
RO(duplex);
RO(dormant);
RO(testing);
RO(operstate);
RO(carrier_changes);
RW(ifalias);
RW(carrier);
RW(mtu);
RW(flags);
RW(tx_queue_len);
RW(gro_flush_timeout);
RW(napi_defer_hard_irqs);
RW(proto_down);
RO(carrier_up_count);
RO(carrier_down_count);
RW(threaded);

// An attribute defined above gets a file only when it is listed here. The closing null ends the
// list and must stay last.
sysfs_attribute* net_class_attrs[] = {
    &dev_attr_netdev_group.attr, &dev_attr_type.attr, &dev_attr_dev_id.attr, &dev_attr_dev_port.attr,
    &dev_attr_iflink.attr, &dev_attr_ifindex.attr, &dev_attr_name_assign_type.attr,
    &dev_attr_addr_assign_type.attr, &dev_attr_addr_len.attr, &dev_attr_link_mode.attr, &dev_attr_address.attr,
    &dev_attr_broadcast.attr, &dev_attr_speed.attr, &dev_attr_duplex.attr, &dev_attr_dormant.attr,
    &dev_attr_testing.attr, &dev_attr_operstate.attr, &dev_attr_carrier_changes.attr, &dev_attr_ifalias.attr,
    &dev_attr_carrier.attr, &dev_attr_mtu.attr, &dev_attr_flags.attr, &dev_attr_tx_queue_len.attr,
    &dev_attr_gro_flush_timeout.attr, &dev_attr_napi_defer_hard_irqs.attr, &dev_attr_proto_down.attr,
    &dev_attr_carrier_up_count.attr, &dev_attr_carrier_down_count.attr, &dev_attr_threaded.attr, nullptr,
};
// With no group name the files lie directly in the device's directory, unlike those of the named
// groups further down.
const sysfs_attr_group net_class_group = {nullptr, nullptr, nullptr, nullptr, net_class_attrs, nullptr};
const sysfs_attr_group* net_class_groups[] = {&net_class_group, nullptr};

// ---- statistics ----

struct stat_attr {
    // The generic attribute is embedded so that one show function can serve all counters: from the
    // attribute it is handed, it finds the enclosing record and the index in it.
    device_attribute da;
    unsigned int index;
};

ssize_t stat_show(device* d, device_attribute* a, char* buf) {
    net_device* dev = ndev(d);
    if (!dev_isalive(dev)) return -EINVAL;
    rtnl_link_stats64 st;
    dev_get_stats(dev, &st);
    // Treats the statistics as an array of 64-bit counters. This holds as long as the structure
    // consists of u64 members in the order of the STAT indexes: for tx_bytes, index 3, the fourth
    // counter is printed.
    const u64* v = (const u64*)&st;
    return sysfs_emit(buf, "%llu\n", (unsigned long long)v[container_of(a, stat_attr, da)->index]);
}

// The second argument is the counter's position in rtnl_link_stats64, not a free number; a wrong
// one would show another counter under this name.
#define STAT(n, i) stat_attr stat_##n = {{{#n, 0444}, stat_show, nullptr}, i}
STAT(rx_packets, 0); STAT(tx_packets, 1); STAT(rx_bytes, 2); STAT(tx_bytes, 3); STAT(rx_errors, 4);
STAT(tx_errors, 5); STAT(rx_dropped, 6); STAT(tx_dropped, 7); STAT(multicast, 8); STAT(collisions, 9);
STAT(rx_length_errors, 10); STAT(rx_over_errors, 11); STAT(rx_crc_errors, 12); STAT(rx_frame_errors, 13);
STAT(rx_fifo_errors, 14); STAT(rx_missed_errors, 15); STAT(tx_aborted_errors, 16); STAT(tx_carrier_errors, 17);
STAT(tx_fifo_errors, 18); STAT(tx_heartbeat_errors, 19); STAT(tx_window_errors, 20); STAT(rx_compressed, 21);
STAT(tx_compressed, 22); STAT(rx_nohandler, 23);

sysfs_attribute* stat_attrs[] = {
    &stat_rx_packets.da.attr, &stat_tx_packets.da.attr, &stat_rx_bytes.da.attr, &stat_tx_bytes.da.attr,
    &stat_rx_errors.da.attr, &stat_tx_errors.da.attr, &stat_rx_dropped.da.attr, &stat_tx_dropped.da.attr,
    &stat_multicast.da.attr, &stat_collisions.da.attr, &stat_rx_length_errors.da.attr,
    &stat_rx_over_errors.da.attr, &stat_rx_crc_errors.da.attr, &stat_rx_frame_errors.da.attr,
    &stat_rx_fifo_errors.da.attr, &stat_rx_missed_errors.da.attr, &stat_tx_aborted_errors.da.attr,
    &stat_tx_carrier_errors.da.attr, &stat_tx_fifo_errors.da.attr, &stat_tx_heartbeat_errors.da.attr,
    &stat_tx_window_errors.da.attr, &stat_rx_compressed.da.attr, &stat_tx_compressed.da.attr,
    &stat_rx_nohandler.da.attr, nullptr,
};
// The group's name becomes a subdirectory, so the counters appear as statistics/NAME.
const sysfs_attr_group netstat_group = {"statistics", nullptr, nullptr, nullptr, stat_attrs, nullptr};
const sysfs_attr_group* netdev_groups[] = {&netstat_group, nullptr};

// ---- queue objects ----

struct queue_kobj {
    // Embedded, so the object's reference count decides the lifetime of the whole record; it is
    // freed by queue_release and not directly by the code that removes a queue.
    kobject kobj;
    // Holds a counted reference, taken in queue_add and dropped in queue_release, so an open queue
    // file cannot outlive the device's memory.
    net_device* dev;
    unsigned int index;
    bool tx;
};

struct queue_attr {
    // The handlers take the queue itself rather than a kobject; queue_attr_show and
    // queue_attr_store do the conversion from the generic arguments.
    sysfs_attribute attr;
    ssize_t (*show)(queue_kobj* q, char* buf);
    // Left null for read-only files, for which queue_attr_store answers -EIO.
    ssize_t (*store)(queue_kobj* q, const char* buf, size_t len) = nullptr;
};

ssize_t tx_timeout_show(queue_kobj* q, char* buf) {
    return sysfs_emit(buf, "%lu\n", (unsigned long)atomic_read(&netdev_get_tx_queue(q->dev, q->index)->trans_timeout));
}
// A queue that belongs to a subordinate device takes that device's class;
// such a device keeps its class count negative, and both are shown.
ssize_t traffic_class_show(queue_kobj* q, char* buf) {
    // With a single transmit queue there is no mapping to show, so the read fails with ENOENT.
    if (q->dev->num_tx_queues <= 1) return -ENOENT;
    // The subordinate device, its class count and the queue's class are read in one hold of rtnl,
    // so they belong to the same configuration.
    if (rtnl_lock_intr()) return -ERESTARTSYS;
    net_device* dev = q->dev;
    if (net_device* sb = netdev_get_tx_queue(dev, q->index)->sb_dev) dev = sb;
    const int num_tc = dev->num_tc;
    const int tc = dev_txq_traffic_class(dev, q->index);
    rtnl_unlock();
    if (tc < 0) return -EINVAL;
    // The minus sign of the count serves as the separator: class 2 on a device whose count is -3
    // reads as "2-3".
    if (num_tc < 0) return sysfs_emit(buf, "%d%d\n", tc, num_tc);
    return sysfs_emit(buf, "%d\n", tc);
}
queue_attr qa_tx_timeout = {{"tx_timeout", 0444}, tx_timeout_show};
queue_attr qa_traffic_class = {{"traffic_class", 0444}, traffic_class_show};
sysfs_attribute* tx_queue_attrs[] = {&qa_tx_timeout.attr, &qa_traffic_class.attr, nullptr};

// ---- byte-queue limits of a transmit queue ----

dql* queue_limits(queue_kobj* q) { return &netdev_get_tx_queue(q->dev, q->index)->limits; }

// A limit: "max" (or "max\n") or a decimal number up to that.
ssize_t limit_store(unsigned int* field, const char* buf, size_t len) {
    unsigned int v;
    // Both spellings are compared because echo sends the newline along. Other text goes to the
    // number parser, which accepts one trailing newline itself.
    if (!strcmp(buf, "max") || !strcmp(buf, "max\n")) {
        v = DQL_MAX_LIMIT;
    } else {
        // Base 10 is fixed here, unlike in the device files, so "0x10" is refused. A number above
        // DQL_MAX_LIMIT is refused too and not lowered to it; in both cases the old limit stays.
        int err = kstrtouint(buf, 10, &v);
        if (err < 0) return err;
        if (v > DQL_MAX_LIMIT) return -EINVAL;
    }
    // The transmit path reads the limit without a lock shared with this writer, so the value is
    // stored in one piece.
    WRITE_ONCE(*field, v);
    return (ssize_t)len;
}

// Generates the pair of handlers and the attribute for a limit that is a plain member. The current
// limit is written out by hand below because a write to it must also update a second member.
#define BQL_LIMIT(NAME, FIELD)                                                                                   \
    ssize_t bql_##NAME##_show(queue_kobj* q, char* buf) { return sysfs_emit(buf, "%u\n", queue_limits(q)->FIELD); } \
    ssize_t bql_##NAME##_store(queue_kobj* q, const char* buf, size_t len) {                                     \
        return limit_store(&queue_limits(q)->FIELD, buf, len);                                                    \
    }                                                                                                             \
    queue_attr qa_bql_##NAME = {{#NAME, 0644}, bql_##NAME##_show, bql_##NAME##_store};
BQL_LIMIT(limit_max, max_limit)
BQL_LIMIT(limit_min, min_limit)

// The current limit: the enqueue side and the discipline's bulk dequeue
// compare with the adjusted limit (limit + completed), so a new limit
// moves it at once, not only at the next completion.
ssize_t bql_limit_show(queue_kobj* q, char* buf) { return sysfs_emit(buf, "%u\n", READ_ONCE(queue_limits(q)->limit)); }
ssize_t bql_limit_store(queue_kobj* q, const char* buf, size_t len) {
    dql* d = queue_limits(q);
    ssize_t n = limit_store(&d->limit, buf, len);
    // With a limit of 3000 and 10000 bytes completed so far, the adjusted limit becomes 13000. It
    // is recomputed only after a successful store, so rejected input leaves both members as they
    // were.
    if (n >= 0) WRITE_ONCE(d->adj_limit, READ_ONCE(d->limit) + READ_ONCE(d->num_completed));
    return n;
}
queue_attr qa_bql_limit = {{"limit", 0644}, bql_limit_show, bql_limit_store};

ssize_t bql_hold_time_show(queue_kobj* q, char* buf) {
    // Files show and take milliseconds while the member holds jiffies. The conversion rounds to
    // whole jiffies, so a value read back can differ from the one written.
    return sysfs_emit(buf, "%u\n", jiffies_to_msecs(queue_limits(q)->slack_hold_time));
}
ssize_t bql_hold_time_store(queue_kobj* q, const char* buf, size_t len) {
    unsigned int ms;
    int err = kstrtouint(buf, 10, &ms);
    if (err < 0) return err;
    WRITE_ONCE(queue_limits(q)->slack_hold_time, (unsigned int)msecs_to_jiffies(ms));
    return (ssize_t)len;
}
ssize_t bql_inflight_show(queue_kobj* q, char* buf) {
    dql* d = queue_limits(q);
    // Both counters run freely and may wrap; the unsigned difference stays right. With 5 queued
    // after a wrap and 4294967290 completed, the result is 11.
    return sysfs_emit(buf, "%u\n", READ_ONCE(d->num_queued) - READ_ONCE(d->num_completed));
}
ssize_t bql_stall_thrs_show(queue_kobj* q, char* buf) {
    return sysfs_emit(buf, "%u\n", jiffies_to_msecs(READ_ONCE(queue_limits(q)->stall_thrs)));
}
ssize_t bql_stall_thrs_store(queue_kobj* q, const char* buf, size_t len) {
    unsigned int ms;
    int err = kstrtouint(buf, 10, &ms);
    if (err < 0) return err;
    // Converted before the range check, so the bounds of 4 and 64 are in jiffies and their length
    // in milliseconds depends on the tick rate: 4 to 64 ms at 1000 ticks a second, 40 to 640 ms at
    // 100. Zero passes and turns the detection off.
    unsigned long thrs = msecs_to_jiffies(ms);
    if (thrs && (thrs < 4 || thrs > 64)) return -ERANGE;
    dql* d = queue_limits(q);
    // Observation of stalls starts now when it was off.
    if (!d->stall_thrs && thrs) d->last_reap = jiffies;
    WRITE_ONCE(d->stall_thrs, (unsigned short)thrs);
    return (ssize_t)len;
}
ssize_t bql_stall_cnt_show(queue_kobj* q, char* buf) {
    return sysfs_emit(buf, "%lu\n", (unsigned long)READ_ONCE(queue_limits(q)->stall_cnt));
}
ssize_t bql_stall_max_show(queue_kobj* q, char* buf) {
    return sysfs_emit(buf, "%u\n", (unsigned int)READ_ONCE(queue_limits(q)->stall_max));
}
ssize_t bql_stall_max_store(queue_kobj* q, const char*, size_t len) {
    // Whatever is written resets the recorded maximum to 0; the text is not looked at.
    WRITE_ONCE(queue_limits(q)->stall_max, 0);
    return (ssize_t)len;
}
queue_attr qa_bql_hold_time = {{"hold_time", 0644}, bql_hold_time_show, bql_hold_time_store};
queue_attr qa_bql_inflight = {{"inflight", 0444}, bql_inflight_show};
queue_attr qa_bql_stall_thrs = {{"stall_thrs", 0644}, bql_stall_thrs_show, bql_stall_thrs_store};
queue_attr qa_bql_stall_cnt = {{"stall_cnt", 0444}, bql_stall_cnt_show};
queue_attr qa_bql_stall_max = {{"stall_max", 0644}, bql_stall_max_show, bql_stall_max_store};
sysfs_attribute* bql_attrs[] = {&qa_bql_limit.attr,      &qa_bql_limit_max.attr,  &qa_bql_limit_min.attr,
                                &qa_bql_hold_time.attr,  &qa_bql_inflight.attr,   &qa_bql_stall_thrs.attr,
                                &qa_bql_stall_cnt.attr,  &qa_bql_stall_max.attr,  nullptr};
// Not part of the transmit queues' default groups: queue_add creates it separately, because not
// every device keeps these limits.
const sysfs_attr_group bql_group = {"byte_queue_limits", nullptr, nullptr, nullptr, bql_attrs, nullptr};

// Queues of a device that transmits under its own lock through a queue
// discipline keep byte-queue limits.
bool dev_uses_queue_limits(const net_device* dev) { return !dev->lltx && !(dev->private_flags & IFF_NO_QUEUE); }
const sysfs_attr_group tx_queue_group = {nullptr, nullptr, nullptr, nullptr, tx_queue_attrs, nullptr};
const sysfs_attr_group* tx_queue_groups[] = {&tx_queue_group, nullptr};

ssize_t queue_attr_show(kobject* kobj, sysfs_attribute* attr, char* buf) {
    // Two conversions lead from the generic arguments to the typed handler: the kobject gives the
    // queue and the attribute gives the record with the function. Both depend on the objects being
    // embedded in those structures.
    queue_kobj* q = container_of(kobj, queue_kobj, kobj);
    return container_of(attr, queue_attr, attr)->show(q, buf);
}
ssize_t queue_attr_store(kobject* kobj, sysfs_attribute* attr, const char* buf, size_t count) {
    queue_kobj* q = container_of(kobj, queue_kobj, kobj);
    queue_attr* a = container_of(attr, queue_attr, attr);
    return a->store ? a->store(q, buf, count) : -EIO;
}
const kobject_sysfs_ops queue_sysfs_ops = {queue_attr_show, queue_attr_store};

void queue_release(kobject* kobj) {
    queue_kobj* q = container_of(kobj, queue_kobj, kobj);
    // Runs when the last reference to the queue object is gone, which may be well after
    // queue_remove if someone still holds one. The device reference is returned first because its
    // pointer lies in the memory freed next.
    dev_ref_put(q->dev);
    kfree(q);
}
// The owner of a namespace's files: the root of its user namespace, or the
// system's root when that root has no mapping.
void namespace_owner(const net* ns, kuid_t* uid, kgid_t* gid) {
    // If the user namespace maps its 0 to 100000 outside, the files belong to 100000. User and
    // group are decided separately, so one can fall back to the system's root while the other does
    // not.
    kuid_t u = make_kuid(ns->owner_ns, 0);
    kgid_t g = make_kgid(ns->owner_ns, 0);
    *uid = uid_valid(u) ? u : GLOBAL_ROOT_UID;
    *gid = gid_valid(g) ? g : GLOBAL_ROOT_GID;
}

void queue_ownership(const kobject* kobj, u32* uid, u32* gid) {
    namespace_owner(dev_net(container_of(const_cast<kobject*>(kobj), queue_kobj, kobj)->dev), uid, gid);
}

// Looked up at each call and not stored in the queue, so after a move the same queue yields the
// new namespace; netdev_sysfs_move builds on this.
const void* queue_namespace(const kobject* kobj) { return dev_net(container_of(const_cast<kobject*>(kobj), queue_kobj, kobj)->dev); }

// Receive queues have no default groups, so their directories start without attribute files;
// transmit queues differ in just that.
const kobj_type rx_queue_ktype = {queue_release, &queue_sysfs_ops, nullptr, nullptr, queue_namespace, queue_ownership};
const kobj_type tx_queue_ktype = {queue_release,   &queue_sysfs_ops, tx_queue_groups,
                                  nullptr, queue_namespace, queue_ownership};

// The "queues" set gives its members the network namespace type, so that
// queue directories carry their device's namespace as tag and their events
// go to that namespace alone.
void queues_release(kobject* kobj) { kfree(container_of(kobj, kset, kobj)); }
void queues_ownership(const kobject* kobj, u32* uid, u32* gid) {
    // The set has no owner of its own and takes that of its parent, the device, so both follow the
    // same namespace.
    if (kobj->parent) kobject_query_ownership(kobj->parent, uid, gid);
}
const kobject_ns_type_ops* queues_child_ns_type(const kobject*) { return &net_ns_type_operations; }
const kobj_type queues_ktype = {queues_release, &kobj_sysfs_ops, nullptr, queues_child_ns_type, nullptr,
                                queues_ownership};

kset* queues_create(device* d) {
    kset* k = (kset*)kzalloc(sizeof(*k), GFP_KERNEL);
    if (!k) return nullptr;
    if (kobject_set_name(&k->kobj, "queues")) {
        kfree(k);
        return nullptr;
    }
    // The parent places the directory inside the device's own, which must therefore exist already;
    // registration calls this after device_add.
    k->kobj.parent = &d->kobj;
    k->kobj.ktype = &queues_ktype;
    if (kset_register(k)) {
        kfree(k);
        return nullptr;
    }
    return k;
}

// Kept in the device's driver_data from registration until netdev_release. The tables have room
// for the maximum number of queues, while nrx and ntx count the objects that exist now, filled
// from index 0 without gaps.
struct netdev_sysfs_state {
    kset* queues;
    queue_kobj** rx;
    queue_kobj** tx;
    unsigned int nrx, ntx;
    bool readd_warned;
};

netdev_sysfs_state* sysfs_state(net_device* dev) { return (netdev_sysfs_state*)dev->dev.driver_data; }

queue_kobj* queue_add(net_device* dev, kset* ks, bool tx, unsigned int i) {
    queue_kobj* q = (queue_kobj*)kzalloc(sizeof(*q), GFP_KERNEL);
    if (!q) return nullptr;
    q->dev = dev;
    q->index = i;
    q->tx = tx;
    // With no explicit parent given below, the object is placed in the directory of its set.
    q->kobj.kset = ks;
    // Must come before the object is initialised: if adding fails, kobject_put runs queue_release,
    // which drops this reference and frees the record. For the same reason no kfree follows here.
    dev_ref_get(dev);
    if (kobject_init_and_add(&q->kobj, tx ? &tx_queue_ktype : &rx_queue_ktype, nullptr, tx ? "tx-%u" : "rx-%u", i)) {
        kobject_put(&q->kobj);
        return nullptr;
    }
    // The object is already visible when this group is made, so a failure must take it out of
    // sysfs with kobject_del before the reference is dropped.
    if (tx && dev_uses_queue_limits(dev) && sysfs_create_group(&q->kobj, &bql_group)) {
        kobject_del(&q->kobj);
        kobject_put(&q->kobj);
        return nullptr;
    }
    // Sent last, so that a listener who reacts to the event finds the limits directory in place.
    kobject_uevent(&q->kobj, KOBJ_ADD);
    return q;
}

void queue_remove(net_device* dev, queue_kobj** slot) {
    queue_kobj* q = *slot;
    if (!q) return;
    // A dying namespace tells nobody about its queues.
    if (dev_net(dev)->dying) q->kobj.uevent_suppress = 1;
    // Takes the directory away at once, while the memory stays until the last reference is
    // dropped. The slot is cleared in either case, so removing the same slot again does nothing.
    kobject_del(&q->kobj);
    kobject_put(&q->kobj);
    *slot = nullptr;
}

// Objects for indexes old..n-1 are added, those for n..old-1 removed,
// the highest first.
int queue_objects_update(net_device* dev, bool tx, unsigned int old, unsigned int n) {
    netdev_sysfs_state* st = sysfs_state(dev);
    // Without a state record or a queue set there are no objects to adjust, and that counts as
    // success. Registration later creates objects from the real queue counts by itself.
    if (!st || !st->queues) return 0;
    queue_kobj** slots = tx ? st->tx : st->rx;
    unsigned int* count = tx ? &st->ntx : &st->nrx;
    // A device being unregistered gets no new transmit queues: n falls back to old, so neither
    // loop has work and the call returns 0 after the warning.
    if (tx && n > old && dev->reg_state == NETREG_UNREGISTERING) {
        WARN(1, "New queues can't be registered after device unregistration.");
        n = old;
    }
    for (unsigned int i = old; i < n; i++) {
        if (slots[i]) {
            if (!st->readd_warned) netdev_warn(dev, "Cannot re-add %s queues before their removal completed\n",
                                               tx ? "tx" : "rx");
            st->readd_warned = true;
            for (unsigned int j = i; j-- > old;) queue_remove(dev, &slots[j]);
            *count = old;
            return -EAGAIN;
        }
        slots[i] = queue_add(dev, st->queues, tx, i);
        if (!slots[i]) {
            // Takes back just the objects this call added, the highest first, so the caller is
            // left with the old number of queues and not a part of the new ones.
            for (unsigned int j = i; j-- > old;) queue_remove(dev, &slots[j]);
            *count = old;
            return -ENOMEM;
        }
    }
    // Going from 8 to 4 removes 7, 6, 5 and 4. When the number grows, the condition fails at the
    // first test and only the loop above has worked.
    for (unsigned int i = old; i-- > n;) queue_remove(dev, &slots[i]);
    *count = n;
    return 0;
}

void queues_remove(net_device* dev, netdev_sysfs_state* st) {
    // Works on the counts, so after a registration that failed halfway it removes exactly what had
    // been added. Setting them to zero makes a second call harmless.
    for (unsigned int i = st->ntx; i-- > 0;) queue_remove(dev, &st->tx[i]);
    for (unsigned int i = st->nrx; i-- > 0;) queue_remove(dev, &st->rx[i]);
    st->ntx = st->nrx = 0;
}

int net_uevent(const device* d, uevent_env* env) {
    const net_device* dev = container_of(const_cast<device*>(d), net_device, dev);
    // Adds the name and index to the device's events. An error from the first variable, such as a
    // full buffer, ends the call and is passed on.
    int err = add_uevent_var(env, "INTERFACE=%s", dev->name);
    if (err) return err;
    return add_uevent_var(env, "IFINDEX=%d", dev->ifindex);
}

void netdev_release(device* d) {
    net_device* dev = to_net_dev(d);
    // Reached when the device's last reference goes. Any other state would mean that memory of a
    // device still in use is about to be freed.
    BUG_ON(dev->reg_state != NETREG_RELEASED);
    kfree(dev->ifalias);
    // This is the netdev_sysfs_state record; its tables have been freed earlier by unregistration
    // or by the failed registration.
    kfree(d->driver_data);
    // Comes last because the device record d is embedded in this memory and is still read on the
    // line before.
    netdev_memory_free(dev);
}

// A namespace's devices belong to the root of its user namespace, from
// their creation on.
void net_ownership(const device* d, u32* uid, u32* gid) {
    namespace_owner(dev_net(container_of(const_cast<device*>(d), net_device, dev)), uid, gid);
}

const void* net_namespace_tag(const device* d) { return container_of(const_cast<device*>(d), net_device, dev)->nd_net; }

// The namespace operations and the tag function together make entries of this class visible only
// in the namespace they belong to, so two namespaces can each have a device of the same name.
device_class net_class_record = {
    "net", nullptr, net_class_groups, net_uevent, nullptr, nullptr, netdev_release, nullptr,
    &net_ns_type_operations, net_namespace_tag, false, nullptr, net_ownership,
};

}  // namespace

int netdev_class_register() { return class_register(&net_class_record); }

// The namespace pointer is the tag under which the file is created; removal has to name the same
// one to find it.
int netdev_class_create_file_ns(const class_attribute* attr, const void* ns) {
    return class_file_create(&net_class_record, attr, ns);
}

void netdev_class_remove_file_ns(const class_attribute* attr, const void* ns) {
    class_file_remove(&net_class_record, attr, ns);
}

namespace {

int chown_tree(kernfs_node* kn, kuid_t uid, kgid_t gid) {
    attr_change a = {};
    a.valid = AV_UID | AV_GID;
    a.uid = uid;
    a.gid = gid;
    int err = kernfs_node_setattr(kn, &a);
    // Files and links end the descent; only directories have children to visit. The node itself is
    // changed before its children.
    if (err || kernfs_type(kn) != KERNFS_DIR) return err;
    for (rb_tree_node* n = rb_first(&kn->dir.children); n; n = rb_next(n)) {
        err = chown_tree(container_of(n, kernfs_node, rb), uid, gid);
        // Stops at the first failure without undoing anything, so the nodes visited before it
        // already have the new owner.
        if (err) return err;
    }
    return 0;
}

}  // namespace

// The device's directory with its groups, queues and queue objects go to
// the new namespace's owner.
int netdev_sysfs_change_owner(net_device* dev, const net* old, const net* ns) {
    kuid_t old_uid, uid;
    kgid_t old_gid, gid;
    namespace_owner(old, &old_uid, &old_gid);
    namespace_owner(ns, &uid, &gid);
    // Nothing is done when both namespaces map to the same owner, or when the device has no sysfs
    // directory yet.
    if ((old_uid == uid && old_gid == gid) || !dev->dev.kobj.sd) return 0;
    return chown_tree(dev->dev.kobj.sd, uid, gid);
}

int netdev_rx_queue_objects_update(net_device* dev, unsigned int old, unsigned int n) {
    return queue_objects_update(dev, false, old, n);
}

int netdev_tx_queue_objects_update(net_device* dev, unsigned int old, unsigned int n) {
    return queue_objects_update(dev, true, old, n);
}

// The queue tables go with a registration that failed; the state record
// itself goes with the device's last reference.
static void netdev_sysfs_drop_tables(netdev_sysfs_state* st) {
    kfree(st->rx);
    kfree(st->tx);
    st->rx = st->tx = nullptr;
}

int netdev_sysfs_register(net_device* dev) {
    device* d = &dev->dev;
    // From here on the device is reference counted and its memory goes through netdev_release, so
    // the error paths below do not free the device itself.
    device_initialize(d);
    d->dev_class = &net_class_record;
    d->groups = netdev_groups;
    if (int err = dev_set_name(d, "%s", dev->name)) return err;
    netdev_sysfs_state* st = (netdev_sysfs_state*)kzalloc(sizeof(*st), GFP_KERNEL);
    if (!st) return -ENOMEM;
    // Sized by the maximum number of queues and not by the number in use, so that
    // queue_objects_update can fill further slots later without reallocating.
    st->rx = (queue_kobj**)kcalloc(dev->num_rx_queues, sizeof(void*), GFP_KERNEL);
    st->tx = (queue_kobj**)kcalloc(dev->num_tx_queues, sizeof(void*), GFP_KERNEL);
    // Stored before the tables are checked, so that on failure the record still has an owner:
    // netdev_release frees it.
    d->driver_data = st;
    if (!st->rx || !st->tx) {
        netdev_sysfs_drop_tables(st);
        return -ENOMEM;
    }
    // Set before device_add so that no add event goes out for a half-built device;
    // netdev_sysfs_announce lifts this and sends the event.
    d->kobj.uevent_suppress = 1;
    int err = device_add(d);
    if (err) {
        netdev_sysfs_drop_tables(st);
        return err;
    }
    st->queues = queues_create(d);
    if (!st->queues) {
        device_del(d);
        netdev_sysfs_drop_tables(st);
        return -ENOMEM;
    }
    for (unsigned int i = 0; i < dev->real_num_rx_queues; i++) {
        if (!(st->rx[i] = queue_add(dev, st->queues, false, i))) goto fail;
        // Counted only after the object exists, so the failure path removes the finished ones and
        // skips the slot that stayed null.
        st->nrx++;
    }
    for (unsigned int i = 0; i < dev->real_num_tx_queues; i++) {
        if (!(st->tx[i] = queue_add(dev, st->queues, true, i))) goto fail;
        st->ntx++;
    }
    // One reference for the final processing, one for free_netdev.
    get_device(d);
    return 0;
fail:
    // Undone in the reverse order of creation: the queues are members of the set, and the set lies
    // in the device's directory. The extra reference has not been taken on this path.
    queues_remove(dev, st);
    kset_unregister(st->queues);
    st->queues = nullptr;
    device_del(d);
    netdev_sysfs_drop_tables(st);
    return -ENOMEM;
}

void netdev_sysfs_announce(net_device* dev) {
    // Needs a device that is already registered here. The suppression has to be lifted first, or
    // the event would be dropped.
    dev->dev.kobj.uevent_suppress = 0;
    kobject_uevent(&dev->dev.kobj, KOBJ_ADD);
}

void netdev_sysfs_unregister(net_device* dev) {
    netdev_sysfs_state* st = sysfs_state(dev);
    // When the whole namespace is going away, the removal of the device is not announced either;
    // queue_remove does the same for its queues.
    if (dev_net(dev)->dying) dev->dev.kobj.uevent_suppress = 1;
    if (st) {
        queues_remove(dev, st);
        kset_unregister(st->queues);
        // With this null, a later change of the queue count finds nothing to do in
        // queue_objects_update and does not touch the freed tables. The record itself stays until
        // netdev_release.
        st->queues = nullptr;
        kfree(st->rx);
        kfree(st->tx);
        st->rx = st->tx = nullptr;
    }
    // The counts are cleared under the device's operations lock, after the queue objects are gone
    // and before the device leaves sysfs.
    dev_ops_lock(dev);
    dev->real_num_rx_queues = 0;
    dev->real_num_tx_queues = 0;
    dev_ops_unlock(dev);
    device_del(&dev->dev);
}

// The device's objects follow it into its new namespace.
int netdev_sysfs_move(net_device* dev, const char* old_name) {
    device* d = &dev->dev;
    device_class* cls = d->dev_class;
    // The class directory's link is found by the old name, so it is deleted before the device is
    // renamed and made again afterwards under the new name.
    if (cls && cls->dir) sysfs_link_delete(&cls->dir->kobj, &d->kobj, old_name);
    int err = kobject_rename(&d->kobj, dev->name);
    if (cls && cls->dir) {
        int e2 = sysfs_create_link(&cls->dir->kobj, &d->kobj, dev->name);
        // The first error is kept and the remaining steps are still carried out, so a failed
        // rename does not leave the device without its class link.
        if (!err) err = e2;
    }
    // The queue directories take the new namespace's tag.
    netdev_sysfs_state* st = sysfs_state(dev);
    for (unsigned int i = 0; st && i < st->nrx + st->ntx; i++) {
        // One index runs over both tables, receive queues first: with 2 receive and 3 transmit
        // queues, i = 2 is the first transmit queue and i = 4 the last.
        queue_kobj* q = i < st->nrx ? st->rx[i] : st->tx[i - st->nrx];
        if (!q) continue;
        // The name stays and only the tag changes. The tag comes from queue_namespace, which asks
        // the device, so the device must already point to its new namespace when this function is
        // called.
        int e2 = sysfs_dir_rename(&q->kobj, q->kobj.name, kobject_ns_tag(&q->kobj));
        if (!err) err = e2;
    }
    return err;
}
