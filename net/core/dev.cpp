// Network devices: the record and its queues, names and alternate names,
// the per-namespace name and index tables, registration, batch
// unregistration with the deferred final release, and the device event
// chain.
#include <orvex/bug.h>
#include <orvex/delay.h>
#include <orvex/errno.h>
#include <orvex/ethtool.h>
#include <orvex/jiffies.h>
#include <orvex/fs.h>
#include <orvex/netdevice.h>
#include <orvex/panic.h>
#include <orvex/percpu.h>
#include <orvex/printk.h>
#include <orvex/random.h>
#include <orvex/rcupdate.h>
#include <orvex/rtnetlink.h>
#include <orvex/sched.h>
#include <orvex/slab.h>
#include <orvex/sock.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>

#include "dev_internal.h"

// Keeps the network devices of each namespace: it builds and frees their records, files them by
// name and index, and tells notifiers of their changes. A record comes from alloc_netdev_mqs(),
// becomes findable when register_netdevice() calls dev_publish(), and leaves the tables in a batch
// run by unregister_batch_notify(). That batch ends on dev_todo_list, and the release of the RTNL
// drains it in netdev_process_todo(), which waits for the last references before it frees what
// hangs off the device. Table changes need the RTNL, while lookups run under RCU and take a
// reference or the instance lock if the device is to be used afterwards.
RAW_NOTIFIER_HEAD(netdev_event_chain);
// While this is set, a newly added notifier gets no replay of existing devices, and registering or
// unregistering a device is a BUG.
bool netdev_boot_pending = true;

namespace {

LIST_HEAD(dev_todo_list);
// Devices put on dev_todo_list and not yet finished: a batch adds its size, netdev_process_todo()
// subtracts what it completed, and dev_unreg_waitq is woken at 0.
unsigned int dev_unreg_pending_count;
DECLARE_WAIT_QUEUE_HEAD(dev_unreg_waitq);

// Indexed by event number, so the order must follow the NETDEV_ constants; slot 0 is no event and
// netdev_cmd_to_name() keeps callers away from it.
const char* const netdev_event_names[] = {
    nullptr, "NETDEV_UP", "NETDEV_DOWN", "NETDEV_REBOOT", "NETDEV_CHANGE", "NETDEV_REGISTER", "NETDEV_UNREGISTER",
    "NETDEV_CHANGEMTU", "NETDEV_CHANGEADDR", "NETDEV_PRE_CHANGEADDR", "NETDEV_GOING_DOWN", "NETDEV_CHANGENAME",
    "NETDEV_FEAT_CHANGE", "NETDEV_BONDING_FAILOVER", "NETDEV_PRE_UP", "NETDEV_PRE_TYPE_CHANGE",
    "NETDEV_POST_TYPE_CHANGE", "NETDEV_POST_INIT", "NETDEV_PRE_UNINIT", "NETDEV_RELEASE", "NETDEV_NOTIFY_PEERS",
    "NETDEV_JOIN", "NETDEV_CHANGEUPPER", "NETDEV_RESEND_IGMP", "NETDEV_PRECHANGEMTU", "NETDEV_CHANGEINFODATA",
    "NETDEV_BONDING_INFO", "NETDEV_PRECHANGEUPPER", "NETDEV_CHANGELOWERSTATE", "NETDEV_UDP_TUNNEL_PUSH_INFO",
    "NETDEV_UDP_TUNNEL_DROP_INFO", "NETDEV_CHANGE_TX_QUEUE_LEN", "NETDEV_CVLAN_FILTER_PUSH_INFO",
    "NETDEV_CVLAN_FILTER_DROP_INFO", "NETDEV_SVLAN_FILTER_PUSH_INFO", "NETDEV_SVLAN_FILTER_DROP_INFO",
    "NETDEV_OFFLOAD_XSTATS_ENABLE", "NETDEV_OFFLOAD_XSTATS_DISABLE", "NETDEV_OFFLOAD_XSTATS_REPORT_USED",
    "NETDEV_OFFLOAD_XSTATS_REPORT_DELTA", "NETDEV_XDP_FEAT_CHANGE",
};

// The address of this empty table is the mark for "no ethtool operations of its own"; the helpers
// compare pointers, not contents.
const ethtool_ops_table default_ethtool_ops = {};

// The multiplication spreads the hash and the shift keeps its top 8 bits, so the bucket is 0 to
// 255 and dev_name_head needs 256 heads. At most IFNAMSIZ characters are hashed: longer alternate
// names that agree in those share a bucket, and name_node_find() tells them apart by comparing up
// to ALTIFNAMSIZ.
unsigned int name_bucket(net* ns, const char* name) {
    u32 h = full_name_hash(ns, name, (unsigned)strnlen(name, IFNAMSIZ));
    return (h * 0x61c88647u) >> 24;
}

// Stores the name pointer without copying. The device's main entry points at dev->name itself,
// while an alternate name hands over a kstrdup() copy that is freed with the entry.
name_node* name_node_alloc(net_device* dev, const char* name) {
    name_node* nn = (name_node*)kzalloc(sizeof(*nn), GFP_KERNEL);
    if (!nn) return nullptr;
    INIT_HLIST_NODE(&nn->hlist);
    INIT_LIST_HEAD(&nn->list);
    nn->dev = dev;
    nn->name = name;
    return nn;
}

void name_node_free_rcu(rcu_head* h) {
    name_node* nn = container_of(h, name_node, rcu);
    // The main entry's name lies inside the device record and must not be passed to kfree(). The
    // test reads nn->dev, so the device has to outlive the callback; the rcu_barrier() in
    // netdev_process_todo() waits for callbacks queued before it.
    if (nn->name != nn->dev->name) kfree(nn->name);
    kfree(nn);
}

}  // namespace

void name_node_hash_in(net* ns, name_node* nn) { hlist_add_head(&nn->hlist, &ns->dev_name_head[name_bucket(ns, nn->name)]); }

// Finds main and alternate names alike, as both kinds hang in the same buckets. No reference is
// taken, so the result holds only under the RTNL or within the caller's RCU read section.
name_node* name_node_find(net* ns, const char* name) {
    if (!ns->dev_name_head) return nullptr;
    name_node* nn;
    hlist_for_each_entry(nn, &ns->dev_name_head[name_bucket(ns, name)], hlist) {
        if (!strncmp(nn->name, name, ALTIFNAMSIZ)) return nn;
    }
    return nullptr;
}

void name_node_hash_out(name_node* nn) { hlist_del_init(&nn->hlist); }

// Replaces only the placeholder set at allocation; operations the device's setup chose itself
// stay.
void netdev_set_default_ethtool_ops(net_device* dev, const ethtool_ops_table* ops) {
    if (dev->tool_ops == &default_ethtool_ops) dev->tool_ops = ops;
}

bool netdev_has_default_ethtool_ops(const net_device* dev) { return dev->tool_ops == &default_ethtool_ops; }

// The memory itself goes when the embedded device object is released.
void netdev_memory_free(net_device* dev) { kvfree(dev); }

// Gives back an index that was claimed but not published. Such a slot holds a reserved null, which
// xa_erase() returns as null; a non-null result means a device was still filed there.
void ifindex_release(net* ns, int ifindex) {
    void* old = xa_erase(&ns->dev_by_index, (u32)ifindex);
    WARN_ON(old != nullptr);
}

extern "C" {

const char* netdev_cmd_to_name(unsigned long cmd) {
    return cmd >= 1 && cmd <= NETDEV_XDP_FEAT_CHANGE ? netdev_event_names[cmd] : "UNKNOWN_NETDEV_EVENT";
}

const char* netdev_reg_state_suffix(const net_device* dev) {
    switch (dev->reg_state) {
    case NETREG_UNINITIALIZED: return " (uninitialized)";
    case NETREG_REGISTERED: return "";
    case NETREG_UNREGISTERING: return " (unregistering)";
    case NETREG_UNREGISTERED: return " (unregistered)";
    case NETREG_RELEASED: return " (released)";
    case NETREG_DUMMY: return " (dummy)";
    }
    // One flag for the whole system: after the first unknown state no other device is reported.
    static bool warned;
    if (!warned) {
        warned = true;
        pr_warn("%s: unknown reg_state %d\n", dev->name, dev->reg_state);
    }
    return " (unknown)";
}

const char* netdev_display_name(const net_device* dev) {
    // A '%' means the name is still a pattern such as "eth%d" that registration has not expanded,
    // so it would mislead in a message.
    if (!dev->name[0] || strchr(dev->name, '%')) return "(unnamed net_device)";
    return dev->name;
}

// ---- allocation ----

net_device* alloc_netdev_mqs(int sizeof_priv, const char* name, unsigned char name_assign_type,
                             void (*setup)(net_device*), unsigned int txqs, unsigned int rxqs) {
    // The name must fit with its terminator, at most 15 characters, so the strscpy() further down
    // cannot cut it.
    BUG_ON(strlen(name) >= IFNAMSIZ);
    if (txqs < 1) {
        pr_err("alloc_netdev: Unable to allocate device with zero queues\n");
        return nullptr;
    }
    if (rxqs < 1) {
        pr_err("alloc_netdev: Unable to allocate device with zero RX queues\n");
        return nullptr;
    }
    // The record is rounded up to a multiple of 32 so that the private area behind it starts
    // aligned: a record of 2500 bytes would give 2528.
    size_t head = (sizeof(net_device) + 31) & ~31u;
    size_t priv = sizeof_priv < 0 ? 0 : (size_t)sizeof_priv;
    // A sum that would wrap becomes the largest size_t instead, so the allocation fails rather
    // than returning a block smaller than asked for.
    size_t total = priv > (size_t)-1 - head ? (size_t)-1 : head + priv;
    net_device* dev = (net_device*)kvzalloc(total, GFP_KERNEL);
    if (!dev) return nullptr;
    dev->priv_len = (unsigned int)priv;
    // This first reference belongs to the record itself; netdev_wait_for_refs() therefore treats a
    // count of 1, not 0, as unused.
    refcount_set(&dev->dev_refs, 1);
    if (dev_addr_init(dev)) {
        // The lists that free_netdev() walks are not initialised yet, so the bare memory is
        // returned here instead of going through the free label.
        kvfree(dev);
        return nullptr;
    }
    hw_addr_list_init(&dev->uc);
    hw_addr_list_init(&dev->mc);
    dev_rx_mode_state_init(dev);
    dev->nd_net = &init_net;
    dev->gso_max_size = dev->gso_ipv4_max_size = 65536;
    dev->gro_max_size = dev->gro_ipv4_max_size = 65536;
    dev->tso_max_size = 65536;
    dev->gso_max_segs = dev->tso_max_segs = 65535;
    dev->max_zc_segs = 1;
    dev->upper_level = dev->lower_level = 1;
    INIT_LIST_HEAD(&dev->napi_list);
    INIT_LIST_HEAD(&dev->unreg_link);
    INIT_LIST_HEAD(&dev->close_link);
    INIT_LIST_HEAD(&dev->link_watch_list);
    INIT_LIST_HEAD(&dev->rx_mode_link);
    INIT_LIST_HEAD(&dev->adj_list.upper);
    INIT_LIST_HEAD(&dev->adj_list.lower);
    INIT_LIST_HEAD(&dev->ptype_all);
    INIT_LIST_HEAD(&dev->ptype_specific);
    INIT_LIST_HEAD(&dev->dev_list_link);
    INIT_LIST_HEAD(&dev->todo_link);
    INIT_HLIST_NODE(&dev->index_link);
    mutex_init(&dev->instance_lock);
    spin_lock_init(&dev->tx_global_lock);
    dev->private_flags = IFF_XMIT_DST_RELEASE | IFF_XMIT_DST_RELEASE_PERM;
    // The callback runs before the queues and the name exist: it must not touch _tx or _rx, and a
    // name it writes is overwritten below. Its tool_ops, if set, are kept.
    setup(dev);
    // A queue length left at zero marks a device without a queue, but the field still gets 1000 so
    // that later users of the length find a usable value.
    if (!dev->tx_queue_len) {
        dev->private_flags |= IFF_NO_QUEUE;
        dev->tx_queue_len = 1000;
    }
    dev->num_tx_queues = dev->real_num_tx_queues = txqs;
    if (txqs > 65535) goto free;
    dev->_tx = (netdev_tx_queue*)kcalloc(txqs, sizeof(netdev_tx_queue), GFP_KERNEL);
    if (!dev->_tx) goto free;
    for (unsigned int i = 0; i < txqs; i++) {
        netdev_tx_queue* q = &dev->_tx[i];
        q->dev = dev;
        spin_lock_init(&q->xmit_lock);
        q->xmit_lock_owner = -1;
        byte_queue_limits_init(&q->limits, 1000);
    }
    dev->num_rx_queues = dev->real_num_rx_queues = rxqs;
    dev->_rx = (netdev_rx_queue*)kcalloc(rxqs, sizeof(netdev_rx_queue), GFP_KERNEL);
    if (!dev->_rx) goto free;
    for (unsigned int i = 0; i < rxqs; i++) {
        dev->_rx[i].dev = dev;
        dev->_rx[i].queue_index = i;
        __xdp_rxq_info_reg(&dev->_rx[i].xdp_rxq, dev, i, 0, 0);
    }
    // One slot per queue number, whichever direction has more: 4 transmit and 8 receive queues
    // give 8.
    dev->napi_config_count = txqs > rxqs ? txqs : rxqs;
    dev->napi_config = (napi_config*)kcalloc(dev->napi_config_count, sizeof(napi_config), GFP_KERNEL);
    if (!dev->napi_config) goto free;
    strscpy(dev->name, name, IFNAMSIZ);
    dev->name_assign_type = name_assign_type;
    dev->group = 0;
    if (!dev->tool_ops) dev->tool_ops = &default_ethtool_ops;
    return dev;
free:
    // Works on a half-built device because the record was zeroed: pointers not yet allocated are
    // null, and the loop over receive queues is skipped when _rx is null.
    free_netdev(dev);
    return nullptr;
}

void free_netdev(net_device* dev) {
    // Between the batch and the end of netdev_process_todo() the record is still in use, so the
    // request is only noted. netdev_process_todo() calls back here once the state is
    // NETREG_UNREGISTERED.
    if (dev->reg_state == NETREG_UNREGISTERING) {
        ASSERT_RTNL();
        dev->needs_free = 1;
        return;
    }
    kfree(dev->_tx);
    dev->_tx = nullptr;
    if (dev->_rx)
        for (unsigned int i = 0; i < dev->num_rx_queues; i++) xdp_rxq_info_unreg(&dev->_rx[i].xdp_rxq);
    kfree(dev->_rx);
    dev->_rx = nullptr;
    dev_addr_flush(dev);
    dev_rx_mode_state_free(dev);
    napi_context *n, *tmp;
    netdev_lock(dev);
    list_for_each_entry_safe(n, tmp, &dev->napi_list, dev_list) __netif_napi_del_locked(n);
    netdev_unlock(dev);
    // Readers may still be looking at the polling contexts just removed, so their configuration is
    // freed only after a grace period.
    synchronize_net();
    kfree(dev->napi_config);
    dev->napi_config = nullptr;
    kfree(dev->core_stats);
    dev->core_stats = nullptr;
    netdev_offload_xstats_free(dev);
    // A device whose embedded object was never put to use is freed directly. After
    // NETREG_UNREGISTERED the object may still be referenced, so only a reference is dropped and
    // the memory goes with the last one.
    switch (dev->reg_state) {
    case NETREG_UNINITIALIZED:
    case NETREG_DUMMY:
        netdev_memory_free(dev);
        return;
    case NETREG_UNREGISTERED:
        dev->reg_state = NETREG_RELEASED;
        put_device(&dev->dev);
        return;
    default:
        panic("free_netdev: %s in state %d\n", dev->name, dev->reg_state);
    }
}

// ---- names ----

bool dev_valid_name(const char* name) {
    if (!*name) return false;
    // No terminator within IFNAMSIZ characters means the name is too long. A '%' is let through,
    // because dev_name_prepare() expands patterns after this check.
    if (strnlen(name, IFNAMSIZ) == IFNAMSIZ) return false;
    if (!strcmp(name, ".") || !strcmp(name, "..")) return false;
    for (; *name; name++) {
        char c = *name;
        if (c == '/' || c == ':' || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f')
            return false;
    }
    return true;
}

bool netdev_name_in_use(net* ns, const char* name) { return name_node_find(ns, name) != nullptr; }

}  // extern "C"

namespace {

// Whether `name` is exactly what `pattern` prints for some unit; the unit.
int pattern_unit(const char* pattern, const char* name) {
    // The pattern must contain a '%'; name_expand_pattern() has checked that it is a single %d
    // before calling.
    const char* pct = strchr(pattern, '%');
    size_t pre = (size_t)(pct - pattern);
    if (strncmp(pattern, name, pre)) return -1;
    const char* p = name + pre;
    if (*p < '0' || *p > '9') return -1;
    // The loop stops as soon as the value passes 32767, so a long run of digits cannot overflow,
    // and every unit returned fits the caller's bitmap of 32768 bits.
    long v = 0;
    while (*p >= '0' && *p <= '9' && v <= 32767) v = v * 10 + (*p++ - '0');
    if (v > 32767) return -1;
    char buf[IFNAMSIZ];
    // Printing the unit back rejects names that merely parse to it: with "eth%d", "eth007" gives
    // 7, prints as "eth7" and does not match, and neither does "eth7x".
    snprintf(buf, IFNAMSIZ, pattern, (int)v);
    return strncmp(buf, name, IFNAMSIZ) ? -1 : (int)v;
}

// Picks the lowest unit not in use: with eth0 and eth2 present, "eth%d" marks bits 0 and 2 and
// yields eth1. Returns the unit, which may be 0, and writes res only on success; -ENFILE means all
// 32768 units are taken.
int name_expand_pattern(net* ns, const char* pattern, char* res) {
    const char* p = strchr(pattern, '%');
    // The pattern is later used as a printf format with one int argument, so exactly one
    // conversion, and only %d, may be in it.
    if (!p || p[1] != 'd' || strchr(p + 2, '%')) return -EINVAL;
    unsigned long* inuse = (unsigned long*)kzalloc(32768 / 8, GFP_ATOMIC);
    if (!inuse) return -ENOMEM;
    net_device* d;
    for_each_netdev(ns, d) {
        name_node* nn;
        // Alternate names occupy units too, since they share the name table with the main names.
        list_for_each_entry(nn, &d->name_entry->list, list) {
            int i = pattern_unit(pattern, nn->name);
            if (i >= 0) set_bit((unsigned)i, inuse);
        }
        int i = pattern_unit(pattern, d->name);
        if (i >= 0) set_bit((unsigned)i, inuse);
    }
    int unit = -1;
    for (int i = 0; i < 32768; i++) {
        if (!test_bit((unsigned)i, inuse)) {
            unit = i;
            break;
        }
    }
    kfree(inuse);
    if (unit < 0) return -ENFILE;
    snprintf(res, IFNAMSIZ, pattern, unit);
    return unit;
}

}  // namespace

extern "C" {

// Returns 0 for a plain name and the unit number, possibly above 0, for a pattern, so callers must
// test for a negative result. The caller picks the error for a name already taken. Nothing is
// entered in the tables.
int dev_name_prepare(net* ns, net_device* dev, const char* want, char* out, int dup_errno) {
    (void)dev;
    if (!dev_valid_name(want)) return -EINVAL;
    if (strchr(want, '%')) {
        // want and out may be the same buffer, as in register_netdevice(), so the result is built
        // aside; printing into the pattern while reading it would be undefined.
        char buf[IFNAMSIZ];
        int unit = name_expand_pattern(ns, want, buf);
        if (unit >= 0) memcpy(out, buf, IFNAMSIZ);
        return unit;
    }
    if (netdev_name_in_use(ns, want)) return -dup_errno;
    if (out != want) strscpy(out, want, IFNAMSIZ);
    return 0;
}

// Writes the chosen name straight into dev->name, also when that buffer held the pattern. A plain
// name that is taken gives -ENFILE here, where registration gives -EEXIST.
int dev_alloc_name(net_device* dev, const char* name) { return dev_name_prepare(dev_net(dev), dev, name, dev->name, ENFILE); }

// The check and the insertion are separate steps, so the caller must keep other name changes out
// between them.
int dev_altname_add(net_device* dev, const char* name) {
    net* ns = dev_net(dev);
    if (netdev_name_in_use(ns, name)) return -EEXIST;
    char* copy = kstrdup(name, GFP_KERNEL);
    if (!copy) return -ENOMEM;
    name_node* nn = name_node_alloc(dev, copy);
    if (!nn) {
        kfree(copy);
        return -ENOMEM;
    }
    name_node_hash_in(ns, nn);
    list_add_tail(&nn->list, &dev->name_entry->list);
    dev->altnames_count++;
    return 0;
}

int dev_altname_del(net_device* dev, const char* name) {
    name_node* nn = name_node_find(dev_net(dev), name);
    if (!nn) return -ENOENT;
    // The main name cannot be removed this way, nor can a name that belongs to another device of
    // the namespace.
    if (nn == dev->name_entry || nn->dev != dev) return -EINVAL;
    name_node_hash_out(nn);
    list_del(&nn->list);
    dev->altnames_count--;
    // A reader under RCU may still hold the entry it found, so the memory is freed after a grace
    // period.
    call_rcu(&nn->rcu, name_node_free_rcu);
    return 0;
}

// ---- lookup ----

net_device* __dev_get_by_name(net* ns, const char* name) {
    name_node* nn = name_node_find(ns, name);
    return nn ? nn->dev : nullptr;
}

net_device* __dev_get_by_index(net* ns, int ifindex) {
    if (!ns->dev_index_head) return nullptr;
    net_device* dev;
    // The bucket is the low 8 bits of the index, so 4 and 260 share one and the full index must be
    // compared.
    hlist_for_each_entry(dev, &ns->dev_index_head[ifindex & 255], index_link) {
        if (dev->ifindex == ifindex) return dev;
    }
    return nullptr;
}

// The first device of the type whose address is the one given (RTNL held).
net_device* dev_find_by_hw_address(net* ns, unsigned short type, const void* ha) {
    net_device* dev;
    for_each_netdev(ns, dev) {
        if (dev->type == type && !memcmp(dev->dev_addr, ha, dev->addr_len)) return dev;
    }
    return nullptr;
}

// The reference is taken inside the read section, before the device can go away; the caller has to
// drop it, or unregistration waits.
net_device* dev_get_by_name(net* ns, const char* name) {
    rcu_read_lock();
    net_device* dev = __dev_get_by_name(ns, name);
    if (dev) dev_ref_get(dev);
    rcu_read_unlock();
    return dev;
}

net_device* dev_get_by_index(net* ns, int ifindex) {
    rcu_read_lock();
    net_device* dev = __dev_get_by_index(ns, ifindex);
    if (dev) dev_ref_get(dev);
    rcu_read_unlock();
    return dev;
}

// ---- lookups that return the device locked ----

// With the device's lock and a reference taken: the device must still be
// registered, staying and in the namespace; otherwise lock and reference go
// and none is returned. The reference goes in any case: unregistration
// takes the instance lock before it waits for references.
net_device* dev_lock_checked(net* ns, net_device* dev, bool ops) {
    // The reads are stable because the instance lock is held: both registration and the
    // unregistering batch change reg_state under it.
    bool ok = dev->reg_state <= NETREG_REGISTERED && !dev->moving_ns && dev_net(dev) == ns;
    if (!ok) {
        if (ops) dev_ops_unlock(dev);
        else netdev_unlock(dev);
    }
    // Dropped after the unlock, since the reference keeps the record in existence while its lock
    // is released. On success the held lock takes over, as unregistration cannot pass it.
    dev_ref_put(dev);
    return ok ? dev : nullptr;
}

namespace {

net_device* index_get_locked(net* ns, int ifindex, bool ops) {
    // The reference bridges the gap between the lookup and the lock, which may sleep and so cannot
    // be taken inside the RCU section.
    net_device* dev = dev_get_by_index(ns, ifindex);
    if (!dev) return nullptr;
    if (ops) dev_ops_lock(dev);
    else netdev_lock(dev);
    return dev_lock_checked(ns, dev, ops);
}

// Walks the index table one locked device at a time, starting from a null prev and the first index
// wanted. With devices 1 and 3 and a cursor of 0, the first call returns 1; the next unlocks it,
// moves the cursor to 2 and returns 3. A caller that stops early must unlock the last device
// itself.
net_device* xa_find_locked(net* ns, net_device* prev, unsigned long* index, bool ops) {
    if (prev) {
        if (ops) dev_ops_unlock(prev);
        else netdev_unlock(prev);
        ++*index;
    }
    for (;;) {
        net_device* dev;
        {
            rcu_read_lock();
            u32 at = (u32)*index;
            // Indices that are claimed but not yet published hold a null and are skipped.
            dev = (net_device*)xa_find(&ns->dev_by_index, &at, 0x7fffffff, XA_PRESENT);
            if (dev) {
                *index = at;
                dev_ref_get(dev);
            }
            rcu_read_unlock();
        }
        if (!dev) return nullptr;
        if (ops) dev_ops_lock(dev);
        else netdev_lock(dev);
        if (dev_lock_checked(ns, dev, ops)) return dev;
        // The device left before its lock was obtained; the search goes on behind its index.
        ++*index;
    }
}

}  // namespace

net_device* dev_index_get_locked(net* ns, int ifindex) { return index_get_locked(ns, ifindex, false); }
net_device* dev_index_get_ops_locked(net* ns, int ifindex) { return index_get_locked(ns, ifindex, true); }

// The next device at or after the cursor, locked; the previous one (if any)
// is unlocked first and the cursor moves past it.
net_device* dev_xa_find_locked(net* ns, net_device* prev, unsigned long* index) {
    return xa_find_locked(ns, prev, index, false);
}
net_device* dev_xa_find_ops_locked(net* ns, net_device* prev, unsigned long* index) {
    return xa_find_locked(ns, prev, index, true);
}

// The polling context with the id, its device locked; the context is looked
// up again under the lock, as it may have left the device meanwhile.
napi_context* dev_napi_lock_by_id(net* ns, unsigned int napi_id) {
    net_device* dev;
    {
        rcu_read_lock();
        dev = dev_by_napi_id(napi_id);
        if (dev) dev_ref_get(dev);
        rcu_read_unlock();
    }
    if (!dev) return nullptr;
    netdev_lock(dev);
    if (!dev_lock_checked(ns, dev, false)) return nullptr;
    napi_context* n;
    // On a match the function returns with the device still locked, and the caller unlocks it; on
    // a miss the lock is released below.
    list_for_each_entry(n, &dev->napi_list, dev_list)
        if (n->napi_id == napi_id) return n;
    netdev_unlock(dev);
    return nullptr;
}

// The configuration lock of the device's namespace: the namespace is pinned
// while the lock is taken, and the device checked not to have moved.
void dev_namespace_rtnl_lock(net_device* dev) {
    for (;;) {
        net* ns = get_net(dev_net(dev));
        rtnl_lock();
        // Compared while the namespace is still pinned, so its address cannot have been reused for
        // a new one.
        bool same = dev_net(dev) == ns;
        put_net(ns);
        if (same) return;
        rtnl_unlock();
    }
}

// Takes no reference, so the device may be used only while the caller holds the RTNL. The address
// must supply addr_len bytes for every device of that type.
net_device* dev_get_by_hwaddr(net* ns, unsigned short type, const char* ha) {
    ASSERT_RTNL();
    net_device* dev;
    for_each_netdev(ns, dev) {
        if (dev->type == type && !memcmp(dev->dev_addr, ha, dev->addr_len)) return dev;
    }
    return nullptr;
}

net_device* dev_get_by_flags(net* ns, unsigned short flags, unsigned short mask) {
    net_device* dev;
    rcu_read_lock();
    for_each_netdev(ns, dev) {
        // The XOR leaves the bits that differ and the mask keeps those that matter: flags 0x1003
        // against a wanted 0x1 with mask 0x1 differ in 0x1002, which masks to 0 and matches.
        if (((dev->flags ^ flags) & mask) == 0) {
            dev_ref_get(dev);
            rcu_read_unlock();
            return dev;
        }
    }
    rcu_read_unlock();
    return nullptr;
}

void dev_name_snapshot(const net_device* dev, char* name) {
    u32 seq;
    do {
        // An odd count means a rename is under way, and a changed count means one happened during
        // the copy; either way the copy is repeated, so the caller never gets half of two names.
        // The buffer must hold IFNAMSIZ bytes.
        seq = READ_ONCE(devnet_rename_seq);
        barrier();
        memcpy(name, dev->name, IFNAMSIZ);
        barrier();
    } while ((seq & 1) || seq != READ_ONCE(devnet_rename_seq));
}

int dev_name_by_ifindex(net* ns, int ifindex, char* name) {
    rcu_read_lock();
    net_device* dev = __dev_get_by_index(ns, ifindex);
    if (dev) dev_name_snapshot(dev, name);
    rcu_read_unlock();
    return dev ? 0 : -ENODEV;
}

// ---- indices and the namespace tables ----

int ifindex_claim(net* ns, int ifindex) {
    if (ifindex < 0) return -EINVAL;
    // Zero asks for any free index, searched onwards from the last one given so that numbers are
    // not reused at once. Storing null only reserves the slot: another claim fails, while lookups
    // still see nothing.
    if (ifindex == 0) {
        u32 id;
        int err = xa_alloc_cyclic(&ns->dev_by_index, &id, nullptr, XA_LIMIT(1, 0x7fffffff), &ns->ifindex_next,
                                  GFP_KERNEL);
        // A positive result is no error: the cyclic allocator returns 1 when it wrapped around to
        // low numbers.
        return err < 0 ? err : (int)id;
    }
    int err = xa_insert(&ns->dev_by_index, (u32)ifindex, nullptr, GFP_KERNEL);
    return err < 0 ? err : ifindex;
}

static void dev_list_seq_bump(net* ns) {
    ns->dev_list_seq++;
    // Zero is skipped on wrap-around, so the count of table changes is never 0 after a bump.
    if (!ns->dev_list_seq) ns->dev_list_seq++;
}

void dev_publish(net_device* dev) {
    net* ns = dev_net(dev);
    ASSERT_RTNL();
    list_add_tail(&dev->dev_list_link, &ns->dev_base_head);
    name_node_hash_in(ns, dev->name_entry);
    hlist_add_head(&dev->index_link, &ns->dev_index_head[dev->ifindex & 255]);
    name_node* nn;
    list_for_each_entry(nn, &dev->name_entry->list, list) name_node_hash_in(ns, nn);
    // The slot was reserved by ifindex_claim(), so this store replaces the null and is not
    // expected to fail; hence only a warning.
    void* old = xa_store(&ns->dev_by_index, (u32)dev->ifindex, dev, GFP_KERNEL);
    WARN_ON(xa_is_err(old));
    dev_list_seq_bump(ns);
}

void dev_unpublish(net_device* dev) {
    net* ns = dev_net(dev);
    ASSERT_RTNL();
    // This also gives up the index, which may be claimed again from here on. The alternate names
    // leave the hash but stay on the device's own list until netdev_process_todo() frees them.
    xa_erase(&ns->dev_by_index, (u32)dev->ifindex);
    name_node* nn;
    list_for_each_entry(nn, &dev->name_entry->list, list) name_node_hash_out(nn);
    list_del_init(&dev->dev_list_link);
    name_node_hash_out(dev->name_entry);
    hlist_del_init(&dev->index_link);
    dev_list_seq_bump(ns);
}

// ---- notifiers ----

int dev_notify_info(unsigned long val, netdev_notifier_info* info) {
    ASSERT_RTNL();
    net* ns = dev_net(info->dev);
    // The namespace's own listeners come first, and if one of them stops the event the global
    // chain does not hear it.
    int ret = raw_notifier_invoke(&ns->netdev_chain, val, info);
    if (ret & NOTIFY_STOP_MASK) return ret;
    return raw_notifier_invoke(&netdev_event_chain, val, info);
}

int call_netdevice_notifiers_extack(unsigned long val, net_device* dev, netlink_ext_ack* extack) {
    netdev_notifier_info info = {dev, extack};
    return dev_notify_info(val, &info);
}

int call_netdevice_notifiers(unsigned long val, net_device* dev) {
    return call_netdevice_notifiers_extack(val, dev, nullptr);
}

void dev_notify_features(net_device* dev) { call_netdevice_notifiers(NETDEV_FEAT_CHANGE, dev); }

// NETDEV_BONDING_INFO with a copy of the bonding information in the record.
void netdev_bonding_info_change(net_device* dev, const netdev_bonding_info* bonding) {
    netdev_notifier_bonding_info info = {};
    info.info.dev = dev;
    info.bonding = *bonding;
    dev_notify_info(NETDEV_BONDING_INFO, &info.info);
}

void dev_notify_peers_igmp(net_device* dev) {
    call_netdevice_notifiers(NETDEV_NOTIFY_PEERS, dev);
    call_netdevice_notifiers(NETDEV_RESEND_IGMP, dev);
}

}  // extern "C"

namespace {

int call_one_notifier(notifier_entry* nb, unsigned long val, net_device* dev) {
    netdev_notifier_info info = {dev, nullptr};
    return nb->notifier_call(nb, val, &info);
}

// Tells the notifier the devices of the namespace are there (register) or
// going (unregister); the undo runs down to (not including) `stop`.
int replay_register(notifier_entry* nb, net* ns) {
    net_device* dev;
    for_each_netdev(ns, dev) {
        int err = notifier_to_errno(call_one_notifier(nb, NETDEV_REGISTER, dev));
        // A device that is already up is announced in the two steps a listener present from the
        // start would have heard.
        if (!err && (dev->flags & IFF_UP)) err = notifier_to_errno(call_one_notifier(nb, NETDEV_UP, dev));
        if (err) {
            // The devices already told hear the reverse, newest first.
            for (list_head* l = dev->dev_list_link.prev; l != &ns->dev_base_head; l = l->prev) {
                dev = list_entry(l, net_device, dev_list_link);
                if (dev->flags & IFF_UP) {
                    call_one_notifier(nb, NETDEV_GOING_DOWN, dev);
                    call_one_notifier(nb, NETDEV_DOWN, dev);
                }
                call_one_notifier(nb, NETDEV_UNREGISTER, dev);
            }
            return err;
        }
    }
    return 0;
}

void replay_unregister(notifier_entry* nb, net* ns) {
    net_device* dev;
    for_each_netdev(ns, dev) {
        if (dev->flags & IFF_UP) {
            call_one_notifier(nb, NETDEV_GOING_DOWN, dev);
            call_one_notifier(nb, NETDEV_DOWN, dev);
        }
        call_one_notifier(nb, NETDEV_UNREGISTER, dev);
    }
}

}  // namespace

extern "C" {

int register_netdevice_notifier(notifier_entry* nb) {
    // The namespace list lock is taken before the RTNL here and in the removal below; the order
    // must stay the same in both.
    net_ns_list_lock();
    rtnl_lock();
    // Added before the replay, with the RTNL held throughout, so no device can register in between
    // and be missed or told twice.
    int err = raw_notifier_add(&netdev_event_chain, nb);
    if (!err && !netdev_boot_pending) {
        net* ns;
        for_each_net(ns) {
            err = replay_register(nb, ns);
            if (err) {
                // The failing namespace has undone its own part in replay_register(); this loop
                // takes back the ones before it, newest first.
                for (list_head* l = ns->list_link.prev; l != &net_ns_list; l = l->prev)
                    replay_unregister(nb, list_entry(l, net, list_link));
                raw_notifier_remove(&netdev_event_chain, nb);
                break;
            }
        }
    }
    rtnl_unlock();
    net_ns_list_unlock();
    return err;
}

int unregister_netdevice_notifier(notifier_entry* nb) {
    net_ns_list_lock();
    rtnl_lock();
    // Off the chain first, then the replay of departures, so the listener can drop what it keeps
    // for each device although the devices themselves stay.
    int err = raw_notifier_remove(&netdev_event_chain, nb);
    if (!err) {
        net* ns;
        for_each_net(ns) replay_unregister(nb, ns);
    }
    rtnl_unlock();
    net_ns_list_unlock();
    return err;
}

int ns_notifier_add(net* ns, notifier_entry* nb, bool ignore_failure) {
    rtnl_lock();
    int err = raw_notifier_add(&ns->netdev_chain, nb);
    if (!err && !netdev_boot_pending) {
        err = replay_register(nb, ns);
        if (err && !ignore_failure) raw_notifier_remove(&ns->netdev_chain, nb);
        // Only failures of the replay are ignored, and the notifier then stays on the chain; an
        // error from adding it is still returned.
        if (ignore_failure) err = 0;
    }
    rtnl_unlock();
    return err;
}

int ns_notifier_del(net* ns, notifier_entry* nb) {
    rtnl_lock();
    int err = raw_notifier_remove(&ns->netdev_chain, nb);
    if (!err) replay_unregister(nb, ns);
    rtnl_unlock();
    return err;
}

// ---- registration ----

int register_netdevice(net_device* dev) {
    // Nothing can find the device until dev_publish(), so failures before it are undone by the
    // labels at the end, and a later one needs a full unregistration.
    BUG_ON(netdev_boot_pending);
    BUG_ON(dev->reg_state != NETREG_UNINITIALIZED);
    net* ns = dev_net(dev);
    BUG_ON(!ns);
    ASSERT_RTNL();
    int ret = ethtool_check_ops(dev->tool_ops);
    if (ret) return ret;
    ethtool_netdev_state_init(dev);
    ret = dev_name_prepare(ns, dev, dev->name, dev->name, EEXIST);
    if (ret < 0) return ret;
    // An expanded pattern returned its unit number, which must not leak out as the result.
    ret = 0;
    dev->name_entry = name_node_alloc(dev, dev->name);
    if (!dev->name_entry) return -ENOMEM;
    if (dev->ops->ndo_init) {
        ret = dev->ops->ndo_init(dev);
        if (ret) {
            // Callers treat a negative value as failure, so a positive one from the driver is
            // turned into -EIO.
            if (ret > 0) ret = -EIO;
            goto err_free_name;
        }
    }
    switch (dev->pcpu_stats_kind) {
    case NETDEV_PCPU_STAT_NONE: break;
    case NETDEV_PCPU_STAT_LSTATS: dev->lstats = (pcpu_lstats*)kzalloc(sizeof(pcpu_lstats), GFP_KERNEL); break;
    case NETDEV_PCPU_STAT_TSTATS: dev->tstats = (pcpu_sw_netstats*)kzalloc(sizeof(pcpu_sw_netstats), GFP_KERNEL); break;
    case NETDEV_PCPU_STAT_DSTATS: dev->dstats = (pcpu_dstats*)kzalloc(sizeof(pcpu_dstats), GFP_KERNEL); break;
    default: ret = -EINVAL; goto err_uninit;
    }
    if (dev->ops->ndo_get_peer_dev && dev->pcpu_stats_kind != NETDEV_PCPU_STAT_TSTATS) {
        ret = -EOPNOTSUPP;
        goto err_uninit;
    }
    if (dev->pcpu_stats_kind && !dev->pcpu_stats) {
        ret = -ENOMEM;
        goto err_uninit;
    }
    ret = ifindex_claim(ns, dev->ifindex);
    if (ret < 0) goto err_free_stats;
    dev->ifindex = ret;
    dev_register_features(dev);
    ret = notifier_to_errno(call_netdevice_notifiers(NETDEV_POST_INIT, dev));
    if (ret) goto err_ifindex;
    ret = netdev_sysfs_register(dev);
    netdev_lock(dev);
    // Changed under the instance lock because dev_lock_checked() reads it there. After a sysfs
    // failure the state is NETREG_UNREGISTERED, which makes a later free_netdev() drop the
    // embedded object instead of freeing the memory directly.
    dev->reg_state = ret ? NETREG_UNREGISTERED : NETREG_REGISTERED;
    netdev_unlock(dev);
    if (ret) {
        call_netdevice_notifiers(NETDEV_PRE_UNINIT, dev);
        goto err_ifindex;
    }
    dev_ops_lock(dev);
    netdev_update_features(dev);
    dev_ops_unlock(dev);
    set_bit(__LINK_STATE_PRESENT, &dev->dev_state_bits);
    linkwatch_init_dev(dev);
    dev_sched_init(dev);
    // The reference held for being registered; unregister_batch_notify() drops it after the second
    // grace period.
    dev_ref_get(dev);
    // From here lookups can return the device, so its state bits, link watching and queueing are
    // set up first.
    dev_publish(dev);
    random_mix_device_data(dev->dev_addr, dev->addr_len);
    if (dev->addr_assign_type == 0) memcpy(dev->perm_addr, dev->dev_addr, dev->addr_len);
    dev_ops_lock(dev);
    ret = notifier_to_errno(call_netdevice_notifiers(NETDEV_REGISTER, dev));
    dev_ops_unlock(dev);
    if (ret) {
        // The device was already visible, so a refusing notifier leads to a real unregistration.
        // Clearing needs_free leaves the record to the caller, who frees it as after any other
        // failed registration.
        dev->needs_free = 0;
        unregister_netdevice_queue(dev, nullptr);
        return ret;
    }
    netdev_sysfs_announce(dev);
    if (!dev->rtnl_link_ops || !dev->rtnl_link_initializing) rtnl_announce_link(RTM_NEWLINK, dev, ~0u, GFP_KERNEL, 0, nullptr);
    return 0;

err_ifindex:
    ifindex_release(ns, dev->ifindex);
err_free_stats:
    kfree(dev->pcpu_stats);
    dev->pcpu_stats = nullptr;
err_uninit:
    if (dev->ops->ndo_uninit) dev->ops->ndo_uninit(dev);
    if (dev->final_release) dev->final_release(dev);
err_free_name:
    kfree(dev->name_entry);
    dev->name_entry = nullptr;
    return ret;
}

int register_netdev(net_device* dev) {
    // Fails only when the wait for the lock is interrupted, in which case the device is untouched.
    if (rtnl_lock_kill()) return -EINTR;
    int err = register_netdevice(dev);
    rtnl_unlock();
    return err;
}

// Relies on unreg_link pointing to itself when idle, which is why it is initialised at allocation
// and removed with list_del_init().
bool dev_unreg_pending(const net_device* dev) { return !list_empty(&dev->unreg_link); }

void unregister_netdevice_queue(net_device* dev, list_head* head) {
    ASSERT_RTNL();
    if (head) {
        // With a list the device is only queued, and the caller must later pass the list to
        // unregister_netdevice_many() under the RTNL. Moving rather than adding makes a second
        // queueing harmless to the list.
        list_move_tail(&dev->unreg_link, head);
        return;
    }
    LIST_HEAD(single);
    list_add(&dev->unreg_link, &single);
    unregister_netdevice_many(&single);
}

}  // extern "C"

// The batch, with the requester of the change for the del-link message.
void unregister_batch_notify(list_head* head, u32 portid, const nlmsghdr* nlh) {
    // Works in stages over the whole batch, so that all its devices share the same two grace
    // periods: close, unpublish, wait, notify and tear down, wait, drop the references. The list
    // is empty at the end.
    BUG_ON(netdev_boot_pending);
    if (list_empty(head)) return;
    net_device *dev, *tmp;
    list_for_each_entry_safe(dev, tmp, head, unreg_link) {
        if (dev->reg_state == NETREG_UNINITIALIZED) {
            pr_warn("unregister_netdevice: device %s/%p never was registered\n", dev->name, dev);
            // A device that never registered has no table entries or references to undo, so it
            // only leaves the batch.
            list_del_init(&dev->unreg_link);
            continue;
        }
        dev->dismantle = 1;
        BUG_ON(dev->reg_state != NETREG_REGISTERED);
    }
    LIST_HEAD(close_head);
    list_for_each_entry(dev, head, unreg_link) {
        if (dev->flags & IFF_UP) list_add_tail(&dev->close_link, &close_head);
    }
    dev_close_list(&close_head, true);
    list_for_each_entry(dev, head, unreg_link) {
        dev_unpublish(dev);
        netdev_lock(dev);
        dev->reg_state = NETREG_UNREGISTERING;
        netdev_unlock(dev);
    }
    // The devices can no longer be found, but packets already queued and readers inside RCU
    // sections may still point at them; both must be finished before teardown starts.
    backlog_flush_unregistering();
    synchronize_net();
    list_for_each_entry(dev, head, unreg_link) {
        dev_ops_lock(dev);
        dev_sched_shutdown(dev);
        dev_xdp_uninstall(dev);
        dev_ops_unlock(dev);
        call_netdevice_notifiers(NETDEV_UNREGISTER, dev);
        // Built while the driver's state still exists, but sent only after ndo_uninit, when the
        // device is really gone.
        skbuff* msg = nullptr;
        if (!dev->rtnl_link_ops || !dev->rtnl_link_initializing)
            msg = rtnl_build_link_msg(RTM_DELLINK, dev, ~0u, 0, GFP_KERNEL, -1, 0, portid, nlh);
        dev_uc_flush(dev);
        dev_mc_flush(dev);
        netdev_rx_mode_defer_cancel(dev);
        ethtool_rss_contexts_flush(dev);
        call_netdevice_notifiers(NETDEV_PRE_UNINIT, dev);
        if (dev->ops->ndo_uninit) dev->ops->ndo_uninit(dev);
        if (msg) rtnl_send_link_msg(msg, dev_net(dev), portid, nlh);
        WARN_ON(!list_empty(&dev->adj_list.upper) || !list_empty(&dev->adj_list.lower));
        netdev_sysfs_unregister(dev);
    }
    synchronize_net();
    unsigned int n = 0;
    list_for_each_entry_safe(dev, tmp, head, unreg_link) {
        // Pairs with the reference taken in register_netdevice(). What remains above 1 now belongs
        // to other users, and netdev_process_todo() waits for them after the RTNL is released.
        dev_ref_put(dev);
        list_del_init(&dev->unreg_link);
        list_add_tail(&dev->todo_link, &dev_todo_list);
        n++;
    }
    dev_unreg_pending_count += n;
}

extern "C" void unregister_netdevice_many(list_head* head) { unregister_batch_notify(head, 0, nullptr); }

// The caller must hold neither the RTNL nor a reference to the device: the unlock at the end waits
// until all other references are gone.
extern "C" void unregister_netdev(net_device* dev) {
    dev_namespace_rtnl_lock(dev);
    unregister_netdevice_queue(dev, nullptr);
    rtnl_unlock();
}

namespace {

// Returns whichever device becomes free first, not the first in the list, so one lingering
// reference does not hold up the others. The list must not be empty.
net_device* netdev_wait_for_refs(list_head* list) {
    unsigned long warning_time = jiffies, rebroadcast_time = jiffies;
    unsigned int wait = 0;
    for (;;) {
        net_device* dev;
        list_for_each_entry(dev, list, todo_link) {
            if (refcount_read(&dev->dev_refs) == 1) return dev;
        }
        if (time_after(jiffies, rebroadcast_time + 1000)) {
            rtnl_lock();
            list_for_each_entry(dev, list, todo_link) call_netdevice_notifiers(NETDEV_UNREGISTER, dev);
            // The plain rtnl_unlock() would enter netdev_process_todo() again from inside its own
            // wait.
            rtnl_unlock_raw();
            rcu_barrier();
            rtnl_lock();
            list_for_each_entry(dev, list, todo_link) {
                if (test_bit(__LINK_STATE_LINKWATCH_PENDING, &dev->dev_state_bits)) {
                    linkwatch_run_all();
                    // One run handles the pending link events of all devices, so finding a single
                    // one is enough.
                    break;
                }
            }
            rtnl_unlock_raw();
            rebroadcast_time = jiffies;
        }
        rcu_barrier();
        if (wait) {
            msleep(wait);
            // The first pass does not sleep; after that the pauses are 1, 2, 4 up to 128 ms and
            // then stay at 250.
            wait = wait * 2 > 250 ? 250 : wait * 2;
        } else {
            wait = 1;
        }
        if (time_after(jiffies, warning_time + (unsigned long)netdev_unregister_timeout_secs * 1000)) {
            list_for_each_entry(dev, list, todo_link) {
                printk(KERN_EMERG "unregister_netdevice: waiting for %s to become free. Usage count = %d\n",
                       dev->name, refcount_read(&dev->dev_refs));
            }
            warning_time = jiffies;
        }
    }
}

}  // namespace

extern "C" void netdev_process_todo() {
    LIST_HEAD(list);
    // The list is taken over while the RTNL is still held, so each releaser finishes its own
    // devices and the waiting below happens without the lock.
    list_splice_init(&dev_todo_list, &list);
    rtnl_unlock_raw();
    if (list_empty(&list)) return;
    // Lets RCU callbacks queued so far run, among them the freeing of removed alternate names,
    // which still reads the device.
    rcu_barrier();
    net_device *dev, *tmp;
    list_for_each_entry_safe(dev, tmp, &list, todo_link) {
        if (dev->reg_state != NETREG_UNREGISTERING) {
            pr_err("netdevice: %s%s: run_todo but not unregistering\n", netdev_display_name(dev),
                   netdev_reg_state_suffix(dev));
            list_del_init(&dev->todo_link);
            continue;
        }
        netdev_lock(dev);
        dev->reg_state = NETREG_UNREGISTERED;
        netdev_unlock(dev);
        linkwatch_sync_device(dev);
    }
    unsigned int done = 0;
    while (!list_empty(&list)) {
        dev = netdev_wait_for_refs(&list);
        list_del_init(&dev->todo_link);
        BUG_ON(refcount_read(&dev->dev_refs) != 1);
        BUG_ON(!list_empty(&dev->ptype_all) || !list_empty(&dev->ptype_specific));
        WARN_ON(dev->ip_ptr || dev->ip6_ptr);
        name_node *nn, *n2;
        // These can be freed without another grace period, because dev_unpublish() took them out
        // of the hash before the batch waited for readers.
        list_for_each_entry_safe(nn, n2, &dev->name_entry->list, list) {
            list_del(&nn->list);
            kfree(nn->name);
            kfree(nn);
        }
        kfree(dev->name_entry);
        dev->name_entry = nullptr;
        kfree(dev->pcpu_stats);
        dev->pcpu_stats = nullptr;
        // The state is already NETREG_UNREGISTERED, so a free_netdev() from here on does its work
        // instead of being deferred. The name entry and statistics are gone by now, and the hook
        // must not use them.
        if (dev->final_release) dev->final_release(dev);
        if (dev->needs_free) free_netdev(dev);
        // Dropped last, as it may release the record; nothing may touch dev afterwards.
        put_device(&dev->dev);
        done++;
    }
    dev_unreg_pending_count -= done;
    if (!dev_unreg_pending_count) wake_up(&dev_unreg_waitq);
}

// The routing-netlink lock's release finishes pending unregistrations.
extern "C" void rtnl_unlock() { netdev_process_todo(); }

// ---- the sockets' view ----

int dev_index_by_name(net* ns, const char* name) {
    rcu_read_lock();
    net_device* dev = __dev_get_by_name(ns, name);
    // Zero stands for "no such device", which is unambiguous since ifindex_claim() hands out
    // indices from 1. Only the number leaves the read section, and the device may be gone by the
    // time it is used.
    int index = dev ? dev->ifindex : 0;
    rcu_read_unlock();
    return index;
}

int dev_name_by_index(net* ns, int ifindex, char* name) { return dev_name_by_ifindex(ns, ifindex, name); }
