// The "netdev" generic-netlink family: devices, their queues and NAPI
// contexts, NAPI settings, queue statistics, and the checks of DMA-buffer
// binding and queue leasing; devices registered and removed are announced
// to the "mgmt" group.
#include <orvex/capability.h>
#include <orvex/errno.h>
#include <orvex/genetlink.h>
#include <orvex/init.h>
#include <orvex/mutex.h>
#include <orvex/netdevice.h>
#include <orvex/pid.h>
#include <orvex/rtnetlink.h>
#include <orvex/sched.h>
#include <orvex/slab.h>
#include <orvex/sock.h>
#include <orvex/string.h>

#include "dev_internal.h"

extern "C" {
// Asked by queue_create_doit of the device that would get the new queue, before the lease's
// namespace and lending device are looked up.
bool rxq_create_allowed(const net_device* dev, netlink_ext_ack* extack);
bool rxq_lend_allowed(const net_device* dev, netlink_ext_ack* extack);
// queue_create_doit calls this after checking the index against the lending device's real receive
// queue count; a true result becomes -EBUSY.
bool rxq_in_use(const net_device* dev, unsigned int index, int type, netlink_ext_ack* extack);
}

namespace {

// These values travel in the message header, so they are fixed for user space: append new
// commands, keep the gap between 4 and 10, and don't renumber.
enum {
    NETDEV_CMD_DEV_GET = 1,
    NETDEV_CMD_DEV_ADD_NTF = 2,
    NETDEV_CMD_DEV_DEL_NTF = 3,
    NETDEV_CMD_DEV_CHANGE_NTF = 4,
    NETDEV_CMD_QUEUE_GET = 10,
    NETDEV_CMD_NAPI_GET = 11,
    NETDEV_CMD_QSTATS_GET = 12,
    NETDEV_CMD_BIND_RX = 13,
    NETDEV_CMD_NAPI_SET = 14,
    NETDEV_CMD_BIND_TX = 15,
    NETDEV_CMD_QUEUE_CREATE = 16,
};
// Attribute numbers start at 1 in each set because 0 is not a usable attribute type. DEV_PAD
// carries no data; it is the filler that keeps the 64-bit attributes aligned.
enum { DEV_IFINDEX = 1, DEV_PAD, DEV_XDP_FEATURES, DEV_XDP_ZC_MAX_SEGS, DEV_XDP_RX_METADATA, DEV_XSK_FEATURES };
enum { QUEUE_ID = 1, QUEUE_IFINDEX, QUEUE_TYPE, QUEUE_NAPI_ID, QUEUE_LEASE = 8 };
enum { NAPI_IFINDEX = 1, NAPI_ID, NAPI_IRQ, NAPI_PID, NAPI_DEFER_HARD_IRQS, NAPI_GRO_FLUSH_TIMEOUT,
       NAPI_IRQ_SUSPEND_TIMEOUT, NAPI_THREADED };
enum { QSTATS_IFINDEX = 1, QSTATS_QUEUE_TYPE, QSTATS_QUEUE_ID, QSTATS_SCOPE };
enum { DMABUF_IFINDEX = 1, DMABUF_QUEUES, DMABUF_FD };
enum { LEASE_IFINDEX = 1, LEASE_QUEUE, LEASE_NETNS_ID };
// Bit 3 of xdp_features. dev_fill adds DEV_XDP_ZC_MAX_SEGS when it is set and leaves the attribute
// out otherwise.
constexpr u64 NETDEV_XDP_ACT_XSK_ZEROCOPY = 8;

// Indexed by attribute number, hence the size of highest number plus one. Being static they start
// zeroed, and policies_init fills the accepted entries before the family is registered.
nla_policy_entry pol_dev_get[DEV_IFINDEX + 1], pol_queue_get[QUEUE_TYPE + 1], pol_queue_dump[QUEUE_IFINDEX + 1],
    pol_napi_get[NAPI_ID + 1], pol_napi_dump[NAPI_IFINDEX + 1], pol_qstats[QSTATS_SCOPE + 1],
    pol_bind_rx[DMABUF_FD + 1], pol_napi_set[NAPI_THREADED + 1], pol_bind_tx[DMABUF_FD + 1],
    pol_queue_create[QUEUE_LEASE + 1], pol_queue_nest[QUEUE_TYPE + 1], pol_lease[LEASE_NETNS_ID + 1];

// The bound is an s16, so limits above 32767 can't be expressed here or in u32_max;
// napi_defer_range exists for such a case.
nla_policy_entry u32_min(s16 min) {
    nla_policy_entry e{};
    e.type = NLA_U32;
    e.validation_type = NLA_VALIDATE_MIN;
    e.min = min;
    return e;
}
nla_policy_entry u32_max(s16 max) {
    nla_policy_entry e{};
    e.type = NLA_U32;
    e.validation_type = NLA_VALIDATE_MAX;
    e.max = max;
    return e;
}
nla_policy_entry plain(u8 type) {
    nla_policy_entry e{};
    e.type = type;
    return e;
}
// For a nested attribute len holds the highest attribute number of the inner policy, not a length
// in bytes. The inner table must therefore have max + 1 entries.
nla_policy_entry nested(const nla_policy_entry* p, u16 max) {
    nla_policy_entry e{};
    e.type = NLA_NESTED;
    e.len = max;
    e.nested_policy = p;
    return e;
}

// Both ends are inclusive. The upper one is the largest signed 32-bit value, so 2147483647 is
// accepted and 2147483648 is refused before napi_set_doit runs.
const netlink_range_validation napi_defer_range = {0, 2147483647};

// Handlers rely on these limits and don't repeat them all: queue_get_doit, for instance, takes any
// type other than 0 as transmit, which holds because the policy admits just 0 and 1.
void policies_init() {
    pol_dev_get[DEV_IFINDEX] = u32_min(1);
    pol_queue_get[QUEUE_ID] = plain(NLA_U32);
    pol_queue_get[QUEUE_IFINDEX] = u32_min(1);
    pol_queue_get[QUEUE_TYPE] = u32_max(1);
    pol_queue_dump[QUEUE_IFINDEX] = u32_min(1);
    pol_napi_get[NAPI_ID] = plain(NLA_U32);
    pol_napi_dump[NAPI_IFINDEX] = u32_min(1);
    pol_qstats[QSTATS_IFINDEX] = u32_min(1);
    pol_qstats[QSTATS_SCOPE] = plain(NLA_UINT);
    // The mask leaves bit 0 as the one permitted bit, so scope is 0 or 1.
    pol_qstats[QSTATS_SCOPE].validation_type = NLA_VALIDATE_MASK;
    pol_qstats[QSTATS_SCOPE].mask = 1;
    pol_queue_nest[QUEUE_ID] = plain(NLA_U32);
    pol_queue_nest[QUEUE_TYPE] = u32_max(1);
    pol_bind_rx[DMABUF_IFINDEX] = u32_min(1);
    pol_bind_rx[DMABUF_QUEUES] = nested(pol_queue_nest, QUEUE_TYPE);
    pol_bind_rx[DMABUF_FD] = plain(NLA_U32);
    pol_napi_set[NAPI_ID] = plain(NLA_U32);
    pol_napi_set[NAPI_DEFER_HARD_IRQS] = plain(NLA_U32);
    pol_napi_set[NAPI_DEFER_HARD_IRQS].validation_type = NLA_VALIDATE_RANGE_PTR;
    pol_napi_set[NAPI_DEFER_HARD_IRQS].range = &napi_defer_range;
    pol_napi_set[NAPI_GRO_FLUSH_TIMEOUT] = plain(NLA_UINT);
    pol_napi_set[NAPI_IRQ_SUSPEND_TIMEOUT] = plain(NLA_UINT);
    // 0, 1 and 2 are the same three modes that napi_fill reports.
    pol_napi_set[NAPI_THREADED] = u32_max(2);
    pol_bind_tx[DMABUF_IFINDEX] = u32_min(1);
    pol_bind_tx[DMABUF_FD] = plain(NLA_U32);
    pol_lease[LEASE_IFINDEX] = u32_min(1);
    pol_lease[LEASE_QUEUE] = nested(pol_queue_nest, QUEUE_TYPE);
    pol_lease[LEASE_NETNS_ID] = plain(NLA_S32);
    pol_queue_create[QUEUE_IFINDEX] = u32_min(1);
    pol_queue_create[QUEUE_TYPE] = u32_max(1);
    pol_queue_create[QUEUE_LEASE] = nested(pol_lease, LEASE_NETNS_ID);
}

}  // namespace

// Filled in by netdev_genl_init. The fill functions need it for the message header, and
// netdev_genl_event reads the group offset that registration assigns.
genl_family netdev_nl_family;

namespace {

// Returns true when the attribute is absent and records its number for the error reply. Callers
// chain the calls with ||, so the first missing one is reported: a queue request without type and
// id names QUEUE_TYPE (3), as that is tested before QUEUE_ID.
bool attr_missing(genl_info* info, int type) {
    if (info->attrs[type]) return false;
    if (info->extack) info->extack->miss_type = (u16)type;
    return true;
}

// NLA_UINT values arrive in 4 or 8 bytes, so the payload length decides how to read them.
u64 get_uint(const nlattr* a) { return nla_len(a) == 8 ? nla_read_u64(a) : nla_get_u32(a); }

// Sends the shortest form that holds the value: 20000 takes 4 bytes, 5000000000 takes 8. Readers
// must accept both widths, as get_uint does.
int put_uint(skbuff* skb, int type, u64 v) {
    return v <= 0xffffffffu ? nla_put_u32(skb, type, (u32)v) : nla_put_u64_64bit(skb, type, v, 0);
}

// Writes one complete device message or none. Shared by the single request, the dump and the
// notifications, which differ in cmd, flags and addressing. The caller keeps the device from going
// away meanwhile.
int dev_fill(skbuff* skb, net_device* dev, u32 portid, u32 seq, int flags, u8 cmd) {
    void* hdr = genlmsg_put(skb, portid, seq, &netdev_nl_family, flags, cmd);
    if (!hdr) return -EMSGSIZE;
    u64 xdp_features = dev->xdp_features;
    if (nla_put_u32(skb, DEV_IFINDEX, (u32)dev->ifindex) ||
        nla_put_u64_64bit(skb, DEV_XDP_FEATURES, xdp_features, DEV_PAD) ||
        nla_put_u64_64bit(skb, DEV_XDP_RX_METADATA, 0, DEV_PAD) ||
        nla_put_u64_64bit(skb, DEV_XSK_FEATURES, 0, DEV_PAD) ||
        ((xdp_features & NETDEV_XDP_ACT_XSK_ZEROCOPY) && nla_put_u32(skb, DEV_XDP_ZC_MAX_SEGS, dev->max_zc_segs))) {
        // Cuts the half-written message off again. A dump that runs out of room here still hands
        // out the complete messages before it.
        genlmsg_cancel(skb, hdr);
        return -EMSGSIZE;
    }
    genlmsg_end(skb, hdr);
    return 0;
}

int dev_get_doit(skbuff*, genl_info* info) {
    if (attr_missing(info, DEV_IFINDEX)) return -EINVAL;
    skbuff* msg = genlmsg_new(256, GFP_KERNEL);
    if (!msg) return -ENOMEM;
    // The lock covers lookup and fill, since the device pointer is not otherwise held. The reply
    // is sent after unlocking, from the copy in msg.
    rtnl_lock();
    net_device* dev = __dev_get_by_index(info->ns, (int)nla_get_u32(info->attrs[DEV_IFINDEX]));
    int err = dev ? dev_fill(msg, dev, info->snd_portid, info->snd_seq, 0, NETDEV_CMD_DEV_GET) : -ENODEV;
    rtnl_unlock();
    if (err) {
        kfree_skb(msg);
        return err;
    }
    // genlmsg_reply takes over msg whether or not it succeeds, so msg must not be freed past this
    // point.
    err = genlmsg_reply(msg, info);
    return err < 0 ? err : 0;
}

// cb->args[0]: the last interface index written.
int dev_get_dumpit(skbuff* skb, netlink_callback* cb) {
    net* ns = sock_net(skb->sk);
    int err = 0;
    rtnl_lock();
    net_device* dev;
    for_each_netdev(ns, dev) {
        if (dev->ifindex <= cb->args[0]) continue;
        err = dev_fill(skb, dev, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq, NLM_F_MULTI, NETDEV_CMD_DEV_GET);
        if (err) break;
        // Moved on after a successful fill, so a device that did not fit is tried again in the
        // next buffer.
        cb->args[0] = dev->ifindex;
    }
    rtnl_unlock();
    // A full buffer is no error for a dump: returning the length has the core send it and call
    // again. A call that adds nothing returns 0, which ends the dump.
    return err == -EMSGSIZE ? (int)skb->len : err ? err : (int)skb->len;
}

// Does no range check: the caller must have compared id with the real queue count of that type,
// since it indexes _rx or _tx directly. A queue without a NAPI context, or whose context has an id
// below 2, is shown without QUEUE_NAPI_ID.
int queue_fill(skbuff* skb, net_device* dev, u32 id, u32 type, u32 portid, u32 seq, int flags) {
    void* hdr = genlmsg_put(skb, portid, seq, &netdev_nl_family, flags, NETDEV_CMD_QUEUE_GET);
    if (!hdr) return -EMSGSIZE;
    napi_context* napi = type == 0 ? dev->_rx[id].napi : dev->_tx[id].napi;
    if (nla_put_u32(skb, QUEUE_ID, id) || nla_put_u32(skb, QUEUE_TYPE, type) ||
        nla_put_u32(skb, QUEUE_IFINDEX, (u32)dev->ifindex) ||
        (napi && napi->napi_id >= 2 && nla_put_u32(skb, QUEUE_NAPI_ID, napi->napi_id))) {
        genlmsg_cancel(skb, hdr);
        return -EMSGSIZE;
    }
    genlmsg_end(skb, hdr);
    return 0;
}

int queue_get_doit(skbuff*, genl_info* info) {
    if (attr_missing(info, QUEUE_IFINDEX) || attr_missing(info, QUEUE_TYPE) || attr_missing(info, QUEUE_ID))
        return -EINVAL;
    u32 id = nla_get_u32(info->attrs[QUEUE_ID]), type = nla_get_u32(info->attrs[QUEUE_TYPE]);
    skbuff* msg = genlmsg_new(256, GFP_KERNEL);
    if (!msg) return -ENOMEM;
    rtnl_lock();
    // Returns the device with its ops lock held, taken inside rtnl; the unlocking below runs in
    // the reverse order. Without a device there is nothing to release.
    net_device* dev = dev_index_get_ops_locked(info->ns, (int)nla_get_u32(info->attrs[QUEUE_IFINDEX]));
    int err;
    // The order decides the error: unknown device -ENODEV, device down -ENOENT, index out of range
    // -EINVAL. With 4 real receive queues, ids 0 to 3 pass and 4 is refused.
    if (!dev)
        err = -ENODEV;
    else if (!(dev->flags & IFF_UP))
        err = -ENOENT;
    else if (id >= (type == 0 ? dev->real_num_rx_queues : dev->real_num_tx_queues))
        err = -EINVAL;
    else
        err = queue_fill(msg, dev, id, type, info->snd_portid, info->snd_seq, 0);
    if (dev) dev_ops_unlock(dev);
    rtnl_unlock();
    if (err) {
        kfree_skb(msg);
        return err;
    }
    err = genlmsg_reply(msg, info);
    return err < 0 ? err : 0;
}

// Receive queues, then transmit queues; cb->args: 0 device index, 1 next
// receive queue, 2 next transmit queue.
int queue_dump_dev(skbuff* skb, netlink_callback* cb, net_device* dev) {
    // A device that is down adds no entries to a dump, whereas asking for one of its queues by id
    // gives -ENOENT.
    if (!(dev->flags & IFF_UP)) return 0;
    u32 portid = NETLINK_CB(cb->skb).portid, seq = cb->nlh->nlmsg_seq;
    // The cursors live in cb->args, so a return in mid-loop leaves them on the queue that did not
    // fit. If receive queue 2 of 4 fails, args[1] stays 2 and the next call starts there; once it
    // reaches 4 this loop is skipped and the transmit queues go on.
    for (; cb->args[1] < (long)dev->real_num_rx_queues; cb->args[1]++)
        if (int err = queue_fill(skb, dev, (u32)cb->args[1], 0, portid, seq, NLM_F_MULTI)) return err;
    for (; cb->args[2] < (long)dev->real_num_tx_queues; cb->args[2]++)
        if (int err = queue_fill(skb, dev, (u32)cb->args[2], 1, portid, seq, NLM_F_MULTI)) return err;
    return 0;
}

// Valid in dumps registered with a policy, which is where the core has parsed attributes to offer:
// queues, NAPI contexts and statistics. Absent attributes are null entries.
nlattr** dump_attrs(netlink_callback* cb) { return ((genl_dumpit_info*)cb->data)->info.attrs; }

int queue_get_dumpit(skbuff* skb, netlink_callback* cb) {
    net* ns = sock_net(skb->sk);
    nlattr** tb = dump_attrs(cb);
    int err = 0;
    rtnl_lock();
    if (tb[QUEUE_IFINDEX]) {
        net_device* dev = __dev_get_by_index(ns, (int)nla_get_u32(tb[QUEUE_IFINDEX]));
        err = dev ? queue_dump_dev(skb, cb, dev) : -ENODEV;
    } else {
        net_device* dev;
        for_each_netdev(ns, dev) {
            if (dev->ifindex < cb->args[0]) continue;
            // The device the last call stopped in may be gone. Queue positions saved for index 5
            // mean nothing for index 7, so they restart at 0; when index 5 is met again they are
            // kept.
            if (dev->ifindex > cb->args[0]) cb->args[1] = cb->args[2] = 0;
            cb->args[0] = dev->ifindex;
            err = queue_dump_dev(skb, cb, dev);
            if (err) break;
            // Marks this device as finished. Without the + 1 a later call would enter it again
            // with cleared cursors and repeat its queues.
            cb->args[0] = dev->ifindex + 1;
            cb->args[1] = cb->args[2] = 0;
        }
    }
    rtnl_unlock();
    // With entries in the buffer, running full just ends this round. With an empty buffer the
    // entry can't fit at all, so the error goes out instead of a 0 that would look like the end of
    // the dump.
    if (err == -EMSGSIZE && skb->len) return (int)skb->len;
    return err ? err : (int)skb->len;
}

int napi_fill(skbuff* skb, napi_context* n, u32 portid, u32 seq, int flags) {
    void* hdr = genlmsg_put(skb, portid, seq, &netdev_nl_family, flags, NETDEV_CMD_NAPI_GET);
    if (!hdr) return -EMSGSIZE;
    // The busy-poll bit is tested first, so a context with both bits set reports 2, not 1.
    int mode = test_bit(NAPI_STATE_THREADED_BUSY_POLL, &n->state) ? 2 : test_bit(NAPI_STATE_THREADED, &n->state) ? 1 : 0;
    // The || chain stops at the first attribute that does not fit. IRQ is left out when negative
    // and PID when there is no thread; the pid is the number seen from the reader's pid namespace.
    bool bad = nla_put_u32(skb, NAPI_ID, n->napi_id) || nla_put_u32(skb, NAPI_IFINDEX, (u32)n->dev->ifindex) ||
               (n->irq >= 0 && nla_put_u32(skb, NAPI_IRQ, (u32)n->irq)) ||
               (n->thread && nla_put_u32(skb, NAPI_PID, (u32)task_pid_vnr(n->thread))) ||
               nla_put_u32(skb, NAPI_DEFER_HARD_IRQS, n->defer_hard_irqs) ||
               put_uint(skb, NAPI_GRO_FLUSH_TIMEOUT, n->gro_flush_timeout) ||
               put_uint(skb, NAPI_IRQ_SUSPEND_TIMEOUT, n->irq_suspend_timeout) ||
               nla_put_u32(skb, NAPI_THREADED, (u32)mode);
    if (bad) {
        genlmsg_cancel(skb, hdr);
        return -EMSGSIZE;
    }
    genlmsg_end(skb, hdr);
    return 0;
}

int napi_get_doit(skbuff*, genl_info* info) {
    if (attr_missing(info, NAPI_ID)) return -EINVAL;
    skbuff* msg = genlmsg_new(256, GFP_KERNEL);
    if (!msg) return -ENOMEM;
    rtnl_lock();
    // On success the context's device comes back with its instance lock held, which the else
    // branch releases. On null no lock is held.
    napi_context* n = dev_napi_lock_by_id(info->ns, nla_get_u32(info->attrs[NAPI_ID]));
    int err;
    if (!n) {
        NL_SET_BAD_ATTR(info->extack, info->attrs[NAPI_ID]);
        err = -ENOENT;
    } else {
        // A context of a device that is down gives -ENOENT like an unknown id, but without marking
        // the id attribute as bad.
        err = (n->dev->flags & IFF_UP) ? napi_fill(msg, n, info->snd_portid, info->snd_seq, 0) : -ENOENT;
        netdev_unlock(n->dev);
    }
    rtnl_unlock();
    if (err) {
        kfree_skb(msg);
        return err;
    }
    err = genlmsg_reply(msg, info);
    return err < 0 ? err : 0;
}

// Ids above 1 in descending order; cb->args: 0 device index, 1 last id sent.
int napi_dump_dev(skbuff* skb, netlink_callback* cb, net_device* dev) {
    if (!(dev->flags & IFF_UP)) return 0;
    napi_context* n;
    // Resuming by id depends on the list being sorted from high to low. With ids 9, 8, 7 and room
    // for two, args[1] is left at 8; the next call skips 9 and 8 and sends 7. A context removed in
    // between does no harm, as ids are compared and not positions.
    list_for_each_entry(n, &dev->napi_list, dev_list) {
        if (n->napi_id < 2) continue;
        if (cb->args[1] && n->napi_id >= (u32)cb->args[1]) continue;
        if (int err = napi_fill(skb, n, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq, NLM_F_MULTI)) return err;
        cb->args[1] = n->napi_id;
    }
    return 0;
}

int napi_get_dumpit(skbuff* skb, netlink_callback* cb) {
    net* ns = sock_net(skb->sk);
    nlattr** tb = dump_attrs(cb);
    int err = 0;
    rtnl_lock();
    if (tb[NAPI_IFINDEX]) {
        net_device* dev = __dev_get_by_index(ns, (int)nla_get_u32(tb[NAPI_IFINDEX]));
        err = dev ? napi_dump_dev(skb, cb, dev) : -ENODEV;
    } else {
        net_device* dev;
        for_each_netdev(ns, dev) {
            if (dev->ifindex < cb->args[0]) continue;
            // The saved id belongs to one device. Kept for another, it would hide that device's
            // contexts with higher ids.
            if (dev->ifindex > cb->args[0]) cb->args[1] = 0;
            cb->args[0] = dev->ifindex;
            err = napi_dump_dev(skb, cb, dev);
            if (err) break;
            cb->args[0] = dev->ifindex + 1;
            cb->args[1] = 0;
        }
    }
    rtnl_unlock();
    if (err == -EMSGSIZE && skb->len) return (int)skb->len;
    return err ? err : (int)skb->len;
}

// Changes the settings present in the request and leaves the others alone, under rtnl and the
// instance lock of the context's device.
int napi_set_doit(skbuff*, genl_info* info) {
    if (attr_missing(info, NAPI_ID)) return -EINVAL;
    rtnl_lock();
    napi_context* n = dev_napi_lock_by_id(info->ns, nla_get_u32(info->attrs[NAPI_ID]));
    int err = 0;
    if (!n) {
        NL_SET_BAD_ATTR(info->extack, info->attrs[NAPI_ID]);
        err = -ENOENT;
    } else {
        net_device* dev = n->dev;
        // Comes first because it is the one step that can fail: on an error the plain assignments
        // below are skipped, so a refused request changes none of those values.
        if (info->attrs[NAPI_THREADED]) err = napi_threaded_mode_set(n, (int)nla_get_u32(info->attrs[NAPI_THREADED]));
        if (!err && info->attrs[NAPI_DEFER_HARD_IRQS]) n->defer_hard_irqs = nla_get_u32(info->attrs[NAPI_DEFER_HARD_IRQS]);
        if (!err && info->attrs[NAPI_IRQ_SUSPEND_TIMEOUT])
            n->irq_suspend_timeout = (unsigned long)get_uint(info->attrs[NAPI_IRQ_SUSPEND_TIMEOUT]);
        if (!err && info->attrs[NAPI_GRO_FLUSH_TIMEOUT])
            n->gro_flush_timeout = (unsigned long)get_uint(info->attrs[NAPI_GRO_FLUSH_TIMEOUT]);
        netdev_unlock(dev);
    }
    rtnl_unlock();
    return err;
}

// No driver of this system reports queue statistics: one named device is
// refused, a dump of all devices is empty.
int qstats_get_dumpit(skbuff* skb, netlink_callback* cb) {
    nlattr** tb = dump_attrs(cb);
    u64 scope = tb[QSTATS_SCOPE] ? get_uint(tb[QSTATS_SCOPE]) : 0;
    if (scope > 1) return -EINVAL;
    if (tb[QSTATS_IFINDEX]) {
        rtnl_lock();
        net_device* dev = __dev_get_by_index(sock_net(skb->sk), (int)nla_get_u32(tb[QSTATS_IFINDEX]));
        // The pointer is merely compared with null after this, so the device may go away once the
        // lock is dropped.
        rtnl_unlock();
        if (!dev) return -ENODEV;
        NL_SET_BAD_ATTR(cb->extack, tb[QSTATS_IFINDEX]);
        return -EOPNOTSUPP;
    }
    return (int)skb->len;
}

// Ends in an error on every path; what the checks decide is which one. A well-formed request for a
// suitable device gets -EOPNOTSUPP, a bad queue entry -EINVAL.
int bind_rx_doit(skbuff*, genl_info* info) {
    if (attr_missing(info, DMABUF_IFINDEX) || attr_missing(info, DMABUF_FD) || attr_missing(info, DMABUF_QUEUES))
        return -EINVAL;
    rtnl_lock();
    net_device* dev = __dev_get_by_index(info->ns, (int)nla_get_u32(info->attrs[DMABUF_IFINDEX]));
    int err = 0;
    if (!dev || !netif_device_present(dev))
        err = -ENODEV;
    else if (!needs_ops_lock(dev))
        err = -EOPNOTSUPP;
    if (!err) {
        // Every queue entry is checked before the binding is refused.
        const nlattr* head = (const nlattr*)nlmsg_attrdata(info->nlhdr, GENL_HDRLEN);
        // DMABUF_QUEUES may occur several times, once per queue, while info->attrs keeps a single
        // pointer per attribute number. The raw attributes are walked again to see them all.
        int rem = nlmsg_attrlen(info->nlhdr, GENL_HDRLEN);
        const nlattr* a;
        nla_for_each_attr(a, head, rem, rem) {
            if (nla_type(a) != DMABUF_QUEUES) continue;
            if (!(a->nla_type & NLA_F_NESTED)) {
                NL_SET_ERR_MSG(info->extack, "NLA_F_NESTED is missing");
                err = -EINVAL;
                break;
            }
            // Declared inside the loop so that it starts empty for each entry; an id left from the
            // previous one would hide a missing QUEUE_ID.
            nlattr* q[QUEUE_TYPE + 1] = {};
            err = __nla_parse(q, QUEUE_TYPE, (nlattr*)nla_data(a), nla_len(a), pol_queue_nest, NL_VALIDATE_STRICT,
                              info->extack);
            if (err) break;
            // Receive queues are the ones that can be bound, so type must be 0. With 2 real
            // receive queues, ids 0 and 1 pass.
            if (!q[QUEUE_ID] || !q[QUEUE_TYPE] || nla_get_u32(q[QUEUE_TYPE]) != 0 ||
                nla_get_u32(q[QUEUE_ID]) >= dev->real_num_rx_queues) {
                err = -EINVAL;
                break;
            }
        }
        if (!err) err = -EOPNOTSUPP;  // no DMA buffers in this system
    }
    rtnl_unlock();
    return err;
}

int bind_tx_doit(skbuff*, genl_info* info) {
    if (attr_missing(info, DMABUF_IFINDEX) || attr_missing(info, DMABUF_FD)) return -EINVAL;
    rtnl_lock();
    net_device* dev = __dev_get_by_index(info->ns, (int)nla_get_u32(info->attrs[DMABUF_IFINDEX]));
    int err = -EOPNOTSUPP;
    if (!dev || !netif_device_present(dev))
        err = -ENODEV;
    else
        NL_SET_ERR_MSG(info->extack, "Driver does not support netmem TX");
    rtnl_unlock();
    return err;
}

// Validates a request to create a receive queue on one device that leases a queue of another.
// Attribute checks need no lock and come first; the device checks follow under rtnl.
int queue_create_doit(skbuff*, genl_info* info) {
    if (attr_missing(info, QUEUE_IFINDEX) || attr_missing(info, QUEUE_TYPE) || attr_missing(info, QUEUE_LEASE))
        return -EINVAL;
    if (nla_get_u32(info->attrs[QUEUE_TYPE]) != 0) {
        NL_SET_BAD_ATTR(info->extack, info->attrs[QUEUE_TYPE]);
        return -EINVAL;
    }
    nlattr* lease[LEASE_NETNS_ID + 1] = {};
    int err = __nla_parse(lease, LEASE_NETNS_ID, (nlattr*)nla_data(info->attrs[QUEUE_LEASE]),
                          nla_len(info->attrs[QUEUE_LEASE]), pol_lease, NL_VALIDATE_STRICT, info->extack);
    if (err) return err;
    if (!lease[LEASE_IFINDEX] || !lease[LEASE_QUEUE]) {
        // The number recorded is that of the nested set, and the interface index is reported first
        // when both are missing.
        if (info->extack) info->extack->miss_type = lease[LEASE_IFINDEX] ? LEASE_QUEUE : LEASE_IFINDEX;
        return -EINVAL;
    }
    // Naming a namespace by id needs this capability in addition to the permission with which the
    // command is registered.
    if (lease[LEASE_NETNS_ID] && !capable(CAP_NET_ADMIN)) return -EPERM;
    nlattr* q[QUEUE_TYPE + 1] = {};
    err = __nla_parse(q, QUEUE_TYPE, (nlattr*)nla_data(lease[LEASE_QUEUE]), nla_len(lease[LEASE_QUEUE]),
                      pol_queue_nest, NL_VALIDATE_STRICT, info->extack);
    if (err) return err;
    if (!q[QUEUE_ID] || !q[QUEUE_TYPE]) {
        if (info->extack) info->extack->miss_type = q[QUEUE_ID] ? QUEUE_TYPE : QUEUE_ID;
        return -EINVAL;
    }
    if (nla_get_u32(q[QUEUE_TYPE]) != 0) return -EINVAL;
    rtnl_lock();
    net_device* dev = __dev_get_by_index(info->ns, (int)nla_get_u32(info->attrs[QUEUE_IFINDEX]));
    // The lending device is searched in the requester's namespace unless LEASE_NETNS_ID selects
    // another; a failed lookup of that id leaves null here and gives -ENONET.
    net* phys_ns = info->ns;
    net_device* phys = nullptr;
    u32 qid = nla_get_u32(q[QUEUE_ID]);
    // Each test relies on those before it: phys is set before it is asked about lending, and the
    // index is bounded before rxq_in_use gets it. With 4 real receive queues on the lender, id 4
    // gives -ERANGE, while id 3 goes on to the in-use check.
    if (!dev)
        err = -ENODEV;
    else if (!rxq_create_allowed(dev, info->extack))
        err = -EINVAL;
    else if (lease[LEASE_NETNS_ID] && !(phys_ns = net_ns_lookup_by_nsid(info->ns, nla_get_s32(lease[LEASE_NETNS_ID]))))
        err = -ENONET;
    else if (!(phys = __dev_get_by_index(phys_ns, (int)nla_get_u32(lease[LEASE_IFINDEX]))))
        err = -ENODEV;
    else if (!rxq_lend_allowed(phys, info->extack))
        err = -EINVAL;
    else if (qid >= phys->real_num_rx_queues) {
        NL_SET_BAD_ATTR(info->extack, lease[LEASE_QUEUE]);
        err = -ERANGE;
    } else if (rxq_in_use(phys, qid, 0, info->extack))
        err = -EBUSY;
    else
        err = -EOPNOTSUPP;  // no queue-creation operation to call
    if (phys_ns && phys_ns != info->ns) put_net(phys_ns);
    rtnl_unlock();
    return err;
}

genl_split_ops netdev_ops[13];
// "mgmt" has to stay first: netdev_genl_event uses the family's group offset with nothing added,
// which addresses entry 0.
const genl_multicast_group netdev_groups[] = {{"mgmt", 0}, {"page-pool", 0}};

// Fills slot i of the table. Only the handler matching dump is stored, the other argument is
// ignored; without a policy maxattr becomes 0.
void op(int i, u8 cmd, bool dump, const nla_policy_entry* policy, unsigned maxattr, u8 perm,
        int (*doit)(skbuff*, genl_info*), int (*dumpit)(skbuff*, netlink_callback*)) {
    genl_split_ops& o = netdev_ops[i];
    o.cmd = cmd;
    o.policy = policy;
    o.maxattr = policy ? maxattr : 0;
    o.flags = (u8)((dump ? GENL_CMD_CAP_DUMP : GENL_CMD_CAP_DO) | perm);
    if (dump)
        o.dumpit = dumpit;
    else
        o.doit = doit;
}

// Registration and removal reach the "mgmt" group.
int netdev_genl_event(notifier_entry*, unsigned long event, void* ptr) {
    // A change of the XDP features is announced too. Other events map to 0, which is no command,
    // and are passed over.
    u8 cmd = event == NETDEV_REGISTER ? NETDEV_CMD_DEV_ADD_NTF
             : event == NETDEV_UNREGISTER ? NETDEV_CMD_DEV_DEL_NTF
             : event == NETDEV_XDP_FEAT_CHANGE ? NETDEV_CMD_DEV_CHANGE_NTF
                                               : 0;
    if (!cmd) return NOTIFY_OK;
    net_device* dev = netdev_notifier_info_to_dev(ptr);
    net* ns = dev_net(dev);
    unsigned group = netdev_nl_family.mcgrp_offset;
    // Spares the allocation and fill when nobody in the device's namespace listens.
    if (!ns->nl.genl_sk || !netlink_has_listeners(ns->nl.genl_sk, group)) return NOTIFY_OK;
    skbuff* skb = genlmsg_new(256, GFP_KERNEL);
    // A lost announcement still answers NOTIFY_OK, here and below, so that a memory shortage can't
    // get in the way of the device being registered or removed.
    if (!skb) return NOTIFY_OK;
    if (dev_fill(skb, dev, 0, 0, 0, cmd)) {
        kfree_skb(skb);
        return NOTIFY_OK;
    }
    NETLINK_CB(skb).dst_group = group;
    netlink_group_send(ns->nl.genl_sk, skb, 0, group, GFP_KERNEL);
    return NOTIFY_OK;
}

notifier_entry netdev_genl_nb = {netdev_genl_event, nullptr, 0};

int netdev_genl_init() {
    // Policies and operations must be complete before genl_register_family, as requests can arrive
    // from then on. The notifier comes last because its callback needs the group offset from that
    // registration; if registration fails it is not installed.
    policies_init();
    op(0, NETDEV_CMD_DEV_GET, false, pol_dev_get, DEV_IFINDEX, 0, dev_get_doit, nullptr);
    op(1, NETDEV_CMD_DEV_GET, true, nullptr, 0, 0, nullptr, dev_get_dumpit);
    op(2, NETDEV_CMD_QUEUE_GET, false, pol_queue_get, QUEUE_TYPE, 0, queue_get_doit, nullptr);
    op(3, NETDEV_CMD_QUEUE_GET, true, pol_queue_dump, QUEUE_IFINDEX, 0, nullptr, queue_get_dumpit);
    op(4, NETDEV_CMD_NAPI_GET, false, pol_napi_get, NAPI_ID, 0, napi_get_doit, nullptr);
    op(5, NETDEV_CMD_NAPI_GET, true, pol_napi_dump, NAPI_IFINDEX, 0, nullptr, napi_get_dumpit);
    op(6, NETDEV_CMD_QSTATS_GET, true, pol_qstats, QSTATS_SCOPE, 0, nullptr, qstats_get_dumpit);
    op(7, NETDEV_CMD_BIND_RX, false, pol_bind_rx, DMABUF_FD, GENL_UNS_ADMIN_PERM, bind_rx_doit, nullptr);
    op(8, NETDEV_CMD_NAPI_SET, false, pol_napi_set, NAPI_THREADED, GENL_ADMIN_PERM, napi_set_doit, nullptr);
    op(9, NETDEV_CMD_BIND_TX, false, pol_bind_tx, DMABUF_FD, 0, bind_tx_doit, nullptr);
    op(10, NETDEV_CMD_QUEUE_CREATE, false, pol_queue_create, QUEUE_LEASE, GENL_ADMIN_PERM, queue_create_doit,
       nullptr);
    genl_family& f = netdev_nl_family;
    // Seven bytes: the six letters and the terminating zero.
    memcpy(f.name, "netdev", 7);
    f.version = 1;
    f.netnsok = 1;
    // Handlers run without the common generic-netlink lock, so they can run side by side and have
    // to take rtnl or device locks themselves.
    f.parallel_ops = 1;
    f.split_ops = netdev_ops;
    // Slots 0 to 10 are filled above. A new op() call needs a higher count here as well, or its
    // command stays unknown.
    f.n_split_ops = 11;
    f.mcgrps = netdev_groups;
    f.n_mcgrps = 2;
    // 16 + 1 = 17, past the last command, so the strict check of reserved header fields applies to
    // none of the present commands.
    f.resv_start_op = NETDEV_CMD_QUEUE_CREATE + 1;
    int err = genl_register_family(&f);
    if (err) return err;
    return register_netdevice_notifier(&netdev_genl_nb);
}
subsys_initcall(netdev_genl_init);

}  // namespace
