// Interface statistics messages: RTM_GETSTATS (one device or a dump) with
// its filter mask and per-attribute filters, and RTM_SETSTATS, which turns
// a device's layer-3 offload statistics on or off.
#include <orvex/bug.h>
#include <orvex/errno.h>
#include <orvex/netdevice.h>
#include <orvex/nlattr.h>
#include <orvex/rtnetlink.h>
#include <orvex/slab.h>
#include <orvex/sock.h>
#include <orvex/string.h>

#include "dev_internal.h"

namespace {

// Requests are checked first, then turned into a stats_request that says which statistics to
// write, and rtnl_stats_fill writes one device's message from it. A get and a change notification
// size and allocate their message through build_stats, while a dump writes device after device
// into the buffer it is given and keeps its position in the callback. A set request switches the
// layer-3 statistics and announces the result only if something changed. The two policy tables are
// shared by the request parsers, so rtnl_stats_init fills them before it registers the handlers.
enum { IFLA_STATS_UNSPEC, IFLA_STATS_LINK_64, IFLA_STATS_LINK_XSTATS, IFLA_STATS_LINK_XSTATS_SLAVE,
       IFLA_STATS_LINK_OFFLOAD_XSTATS, IFLA_STATS_AF_SPEC, IFLA_STATS_MAX = IFLA_STATS_AF_SPEC };
// Get and set requests share this attribute space, so one policy table and one tb array serve
// both.
enum { IFLA_STATS_GETSET_UNSPEC, IFLA_STATS_GET_FILTERS, IFLA_STATS_SET_OFFLOAD_XSTATS_L3_STATS,
       IFLA_STATS_GETSET_MAX = IFLA_STATS_SET_OFFLOAD_XSTATS_L3_STATS };
// IFLA_OFFLOAD_XSTATS_L3_STATS has two uses: the counters themselves, and the type of the inner
// nest that fill_hw_s_info writes.
enum { IFLA_OFFLOAD_XSTATS_UNSPEC, IFLA_OFFLOAD_XSTATS_CPU_HIT, IFLA_OFFLOAD_XSTATS_HW_S_INFO,
       IFLA_OFFLOAD_XSTATS_L3_STATS };
enum { IFLA_OFFLOAD_XSTATS_HW_S_INFO_UNSPEC, IFLA_OFFLOAD_XSTATS_HW_S_INFO_REQUEST,
       IFLA_OFFLOAD_XSTATS_HW_S_INFO_USED };

struct if_stats_msg {
    u8 family;
    u8 pad1;
    u16 pad2;
    u32 ifindex;
    u32 filter_mask;
};
static_assert(sizeof(if_stats_msg) == 12);

// Attribute numbers start at 1 and bits at 0: IFLA_STATS_LINK_64 (1) is 0x1 and IFLA_STATS_AF_SPEC
// (5) is 0x10. Passing 0 would shift by a negative count.
constexpr u32 stats_bit(int attr) { return 1u << (attr - 1); }

// A request's filter mask and the sub-mask of every statistics attribute.
struct stats_request {
    u32 filter_mask;
    // Indexed by attribute number, so slot 0 has no statistics attribute. All ones means that no
    // filter narrows the attribute.
    u32 sub[IFLA_STATS_MAX + 1];
};

// With sub_attr 0 only the top-level bit counts. Otherwise both bits must be set, so a sub-mask
// has no effect while its attribute is missing from filter_mask.
bool selected(const stats_request& r, int attr, int sub_attr = 0) {
    return (r.filter_mask & stats_bit(attr)) && (!sub_attr || (r.sub[attr] & stats_bit(sub_attr)));
}

nla_policy_entry getset_policy[IFLA_STATS_GETSET_MAX + 1];
nla_policy_entry filter_policy[IFLA_STATS_MAX + 1];

void policies_init() {
    getset_policy[IFLA_STATS_GET_FILTERS].type = NLA_NESTED;
    getset_policy[IFLA_STATS_SET_OFFLOAD_XSTATS_L3_STATS].type = NLA_U8;
    getset_policy[IFLA_STATS_SET_OFFLOAD_XSTATS_L3_STATS].validation_type = NLA_VALIDATE_RANGE;
    getset_policy[IFLA_STATS_SET_OFFLOAD_XSTATS_L3_STATS].min = 0;
    getset_policy[IFLA_STATS_SET_OFFLOAD_XSTATS_L3_STATS].max = 1;
    for (int i = 1; i <= IFLA_STATS_MAX; i++) filter_policy[i].type = NLA_U32;
}

int parse_filters(const nlattr* filters, stats_request* r, netlink_ext_ack* extack) {
    // The flag is tested here whether or not the socket asked for strict checking.
    if (!(filters->nla_type & NLA_F_NESTED)) {
        NL_SET_ERR_MSG(extack, "NLA_F_NESTED is missing");
        return -EINVAL;
    }
    nlattr* tb[IFLA_STATS_MAX + 1];
    // The nest's contents are parsed strictly even when the request around them was parsed
    // liberally.
    int err = __nla_parse(tb, IFLA_STATS_MAX, (const nlattr*)nla_data(filters), nla_len(filters), filter_policy,
                          NL_VALIDATE_STRICT, extack);
    if (err < 0) return err;
    for (int at = 1; at <= IFLA_STATS_MAX; at++) {
        if (!tb[at]) continue;
        // A filter may only narrow what the header asked for. With filter_mask 0x1, a filter for
        // attribute 4 needs bit 0x8 and is refused.
        if (!(r->filter_mask & stats_bit(at))) {
            NL_SET_ERR_MSG(extack, "Filtered attribute not enabled in filter_mask");
            return -EINVAL;
        }
        r->sub[at] = nla_get_u32(tb[at]);
    }
    return 0;
}

// Header and filter checks shared by get, dump and set; tb gets the
// request's attributes.
int rtnl_stats_req_check(const nlmsghdr* nlh, bool strict, bool dump, stats_request* r, nlattr** tb,
                         netlink_ext_ack* extack) {
    // The length must be checked before the header is read through ifsm below.
    if (nlh->nlmsg_len < (unsigned)NLMSG_LENGTH(sizeof(if_stats_msg))) {
        NL_SET_ERR_MSG(extack, "Invalid header for stats dump");
        return -EINVAL;
    }
    const if_stats_msg* ifsm = (const if_stats_msg*)nlmsg_data(nlh);
    if (strict) {
        // A strict dump covers the whole device list, so naming one device in it is refused.
        if (ifsm->pad1 || ifsm->pad2 || (dump && ifsm->ifindex)) {
            NL_SET_ERR_MSG(extack, "Invalid values in header for stats dump request");
            return -EINVAL;
        }
        // The limit is stats_bit(6), or 0x20, so masks up to 0x1f pass. Without strict checking,
        // unknown bits stay in the mask and are echoed in the reply.
        if (ifsm->filter_mask >= stats_bit(IFLA_STATS_MAX + 1)) {
            NL_SET_ERR_MSG(extack, "Invalid stats requested through filter mask");
            return -EINVAL;
        }
    }
    r->filter_mask = ifsm->filter_mask;
    // Everything below a chosen attribute is selected by default; parse_filters then overwrites
    // only the sub-masks the request carries.
    for (u32& s : r->sub) s = ~0u;
    int err = __nla_parse(tb, IFLA_STATS_GETSET_MAX, nlmsg_attrdata(nlh, sizeof(*ifsm)),
                          nlmsg_attrlen(nlh, sizeof(*ifsm)), getset_policy,
                          strict ? NL_VALIDATE_STRICT : NL_VALIDATE_LIBERAL, extack);
    if (err < 0) return err;
    // This must follow the assignment of r->filter_mask, which parse_filters compares the filters
    // with.
    if (tb[IFLA_STATS_GET_FILTERS]) return parse_filters(tb[IFLA_STATS_GET_FILTERS], r, extack);
    return 0;
}

// The hardware-statistics information: per kind, whether it was asked for
// and whether the driver uses it.
int fill_hw_s_info(skbuff* skb, net_device* dev) {
    // When the statistics were not asked for, the driver is not queried and used is reported as 0.
    bool request = dev_offload_stats_enabled(dev, 1), used = false;
    if (request) {
        // No counters are wanted here, only the used flag, hence the null pointer for them.
        int err = dev_offload_stats_get(dev, 1, nullptr, &used, nullptr);
        if (err) return err;
    }
    nlattr* info = nla_nest_start(skb, IFLA_OFFLOAD_XSTATS_HW_S_INFO);
    if (!info) return -EMSGSIZE;
    nlattr* l3 = nla_nest_start(skb, IFLA_OFFLOAD_XSTATS_L3_STATS);
    // Returning with both nests open is fine for the caller chain: rtnl_stats_fill cancels the
    // whole message on failure.
    if (!l3 || nla_put_u8(skb, IFLA_OFFLOAD_XSTATS_HW_S_INFO_REQUEST, request) ||
        nla_put_u8(skb, IFLA_OFFLOAD_XSTATS_HW_S_INFO_USED, used))
        return -EMSGSIZE;
    nla_nest_end(skb, l3);
    nla_nest_end(skb, info);
    return 0;
}

// Packets the processor handled for an offloading driver: 200 counters'
// bytes from the driver when it keeps them.
int fill_cpu_hit(skbuff* skb, net_device* dev) {
    const netdev_ops_table* ops = dev->ops;
    // A driver without these counters is not an error: nothing is written and fill_offload goes
    // on.
    if (!ops || !ops->ndo_has_offload_stats || !ops->ndo_get_offload_stats ||
        !ops->ndo_has_offload_stats(dev, IFLA_OFFLOAD_XSTATS_CPU_HIT))
        return 0;
    nlattr* a = nla_reserve_aligned64(skb, IFLA_OFFLOAD_XSTATS_CPU_HIT, sizeof(rtnl_link_stats64),
                                      IFLA_OFFLOAD_XSTATS_UNSPEC);
    if (!a) return -EMSGSIZE;
    // Cleared before the driver runs, so that a counter it does not set reads as 0 and not as old
    // buffer contents.
    memset(nla_data(a), 0, sizeof(rtnl_link_stats64));
    return ops->ndo_get_offload_stats(IFLA_OFFLOAD_XSTATS_CPU_HIT, dev, nla_data(a));
}

int fill_offload(skbuff* skb, net_device* dev, const stats_request& r) {
    nlattr* nest = nla_nest_start_noflag(skb, IFLA_STATS_LINK_OFFLOAD_XSTATS);
    if (!nest) return -EMSGSIZE;
    // Measured after the nest's header, so an unchanged length at the end means that no statistics
    // were added and the nest can be cancelled.
    unsigned start = skb->len;
    int err = 0;
    if (selected(r, IFLA_STATS_LINK_OFFLOAD_XSTATS, IFLA_OFFLOAD_XSTATS_CPU_HIT)) err = fill_cpu_hit(skb, dev);
    if (!err && selected(r, IFLA_STATS_LINK_OFFLOAD_XSTATS, IFLA_OFFLOAD_XSTATS_HW_S_INFO))
        err = fill_hw_s_info(skb, dev);
    // Counters appear only if the statistics are enabled and the driver reports them used.
    // Otherwise the attribute is absent, which differs from counters of zero.
    if (!err && selected(r, IFLA_STATS_LINK_OFFLOAD_XSTATS, IFLA_OFFLOAD_XSTATS_L3_STATS) &&
        dev_offload_stats_enabled(dev, 1)) {
        rtnl_hw_stats64 l3 = {};
        bool used = false;
        err = dev_offload_stats_get(dev, 1, &l3, &used, nullptr);
        if (!err && used &&
            nla_put_64bit(skb, IFLA_OFFLOAD_XSTATS_L3_STATS, sizeof(l3), &l3, IFLA_OFFLOAD_XSTATS_UNSPEC))
            err = -EMSGSIZE;
    }
    if (err) return err;
    if (skb->len != start) nla_nest_end(skb, nest);
    else nla_nest_cancel(skb, nest);
    return 0;
}

// Serves both the device's own type and its master's; attr tells the callback which of the two is
// wanted. A type without the callback writes nothing, but if the callback succeeds without adding
// data, the empty nest stays.
int fill_xstats(skbuff* skb, const net_device* dev, const rtnl_link_type* t, int attr) {
    if (!t || !t->fill_linkxstats) return 0;
    nlattr* nest = nla_nest_start_noflag(skb, attr);
    if (!nest) return -EMSGSIZE;
    int err = t->fill_linkxstats(skb, dev, attr);
    if (err) return err;
    nla_nest_end(skb, nest);
    return 0;
}

int rtnl_stats_fill(skbuff* skb, net_device* dev, int type, u32 pid, u32 seq, unsigned flags,
                    const stats_request& r) {
    nlmsghdr* h = nlmsg_put(skb, pid, seq, type, sizeof(if_stats_msg), (int)flags);
    if (!h) return -EMSGSIZE;
    if_stats_msg* m = (if_stats_msg*)nlmsg_data(h);
    *m = {0, 0, 0, (u32)dev->ifindex, r.filter_mask};
    if (selected(r, IFLA_STATS_LINK_64)) {
        nlattr* a = nla_reserve_aligned64(skb, IFLA_STATS_LINK_64, sizeof(rtnl_link_stats64), IFLA_STATS_UNSPEC);
        if (!a) goto full;
        // The counters are written straight into the reserved space of the message, with no copy
        // in between.
        dev_get_stats(dev, (rtnl_link_stats64*)nla_data(a));
    }
    if (selected(r, IFLA_STATS_LINK_XSTATS) && fill_xstats(skb, dev, dev->rtnl_link_ops, IFLA_STATS_LINK_XSTATS))
        goto full;
    if (selected(r, IFLA_STATS_LINK_XSTATS_SLAVE)) {
        net_device* master = netdev_master_upper_dev_get(dev);
        // The type comes from the master, but the device passed on is still the lower one. A
        // device without a master simply lacks the attribute.
        if (master && fill_xstats(skb, dev, master->rtnl_link_ops, IFLA_STATS_LINK_XSTATS_SLAVE)) goto full;
    }
    // The helper's own error code is dropped: any failure here ends as -EMSGSIZE.
    if (selected(r, IFLA_STATS_LINK_OFFLOAD_XSTATS) && fill_offload(skb, dev, r)) goto full;
    if (selected(r, IFLA_STATS_AF_SPEC)) {
        nlattr* af = nla_nest_start_noflag(skb, IFLA_STATS_AF_SPEC);
        if (!af || rtnl_fill_stats_af(skb, dev)) goto full;
        nla_nest_end(skb, af);
    }
    nlmsg_end(skb, h);
    return 0;
full:
    // Cancelling from the header also removes nests left open by the helpers, so earlier messages
    // in a dump buffer stay intact.
    nlmsg_cancel(skb, h);
    return -EMSGSIZE;
}

// Must be kept in step with rtnl_stats_fill: an attribute added there needs its room here, or
// build_stats warns and gives up.
size_t rtnl_stats_size(const net_device* dev, const stats_request& r) {
    size_t s = NLMSG_ALIGN(sizeof(if_stats_msg));
    if (selected(r, IFLA_STATS_LINK_64)) s += nla_total_size(sizeof(rtnl_link_stats64) + 4);
    const rtnl_link_type* t = dev->rtnl_link_ops;
    if (selected(r, IFLA_STATS_LINK_XSTATS) && t && t->get_linkxstats_size)
        s += nla_total_size(t->get_linkxstats_size(dev, IFLA_STATS_LINK_XSTATS));
    if (selected(r, IFLA_STATS_LINK_XSTATS_SLAVE)) s += 2048;  // the master's part, bounded by its type
    // In order: the outer nest, the processor-hit counters, the two nests of the hardware
    // information with their two one-byte flags, and the layer-3 counters. The 4 bytes added to
    // counter sizes leave room for alignment padding.
    if (selected(r, IFLA_STATS_LINK_OFFLOAD_XSTATS))
        s += nla_total_size(0) + nla_total_size(sizeof(rtnl_link_stats64) + 4) + 2 * nla_total_size(0) +
             2 * nla_total_size(1) + nla_total_size(sizeof(rtnl_hw_stats64) + 4);
    if (selected(r, IFLA_STATS_AF_SPEC)) s += nla_total_size(0) + rtnl_stats_af_size(dev);
    return s;
}

// The caller gets a finished message or null. Null stands for both a failed allocation and a
// failed writer, and nothing is left to free then.
skbuff* build_stats(net_device* dev, int type, u32 pid, u32 seq, const stats_request& r) {
    skbuff* msg = nlmsg_new(rtnl_stats_size(dev, r), GFP_KERNEL);
    if (!msg) return nullptr;
    if (rtnl_stats_fill(msg, dev, type, pid, seq, 0, r)) {
        WARN_ON(1);  // the size above covers the writer
        kfree_skb(msg);
        return nullptr;
    }
    return msg;
}

int rtnl_stats_get_req(skbuff* skb, nlmsghdr* nlh, netlink_ext_ack* extack) {
    stats_request r;
    nlattr* tb[IFLA_STATS_GETSET_MAX + 1];
    int err = rtnl_stats_req_check(nlh, netlink_strict_checking_on(skb), false, &r, tb, extack);
    if (err) return err;
    const if_stats_msg* ifsm = (const if_stats_msg*)nlmsg_data(nlh);
    // A missing index, then an unknown device, is reported before an empty filter mask.
    if (!ifsm->ifindex) return -EINVAL;
    net_device* dev = __dev_get_by_index(sock_net(skb->sk), (int)ifsm->ifindex);
    if (!dev) return -ENODEV;
    if (!r.filter_mask) {
        NL_SET_ERR_MSG(extack, "Filter mask must be set for stats get");
        return -EINVAL;
    }
    // The reply carries the request's sequence number and port, which lets the sender match it to
    // its request.
    skbuff* msg = build_stats(dev, RTM_NEWSTATS, NETLINK_CB(skb).portid, nlh->nlmsg_seq, r);
    if (!msg) return -ENOBUFS;
    return rtnl_send_to_portid(msg, sock_net(skb->sk), NETLINK_CB(skb).portid);
}

int rtnl_stats_dump(skbuff* skb, netlink_callback* cb) {
    stats_request r;
    nlattr* tb[IFLA_STATS_GETSET_MAX + 1];
    int err = rtnl_stats_req_check(cb->nlh, cb->strict_check, true, &r, tb, cb->extack);
    if (err) return err;
    if (!r.filter_mask) {
        NL_SET_ERR_MSG(cb->extack, "Filter mask must be set for stats dump");
        return -EINVAL;
    }
    net* ns = sock_net(skb->sk);
    cb->seq = ns->dev_list_seq;
    // Devices in index order from the saved position.
    for (;;) {
        net_device* best = nullptr;
        net_device* d;
        for_each_netdev(ns, d) {
            // Picks the lowest index not yet dumped, so the list need not be sorted. With devices
            // 7, 1 and 3 and a saved position of 2, it takes 3, then 7, then stops.
            if (d->ifindex >= cb->args[0] && (!best || d->ifindex < best->ifindex)) best = d;
        }
        if (!best) break;
        err = rtnl_stats_fill(skb, best, RTM_NEWSTATS, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq,
                              NLM_F_MULTI, r);
        // The position has not moved yet, so the next call retries this device. The error itself
        // is returned only if the buffer holds nothing.
        if (err) return skb->len ? (int)skb->len : err;
        cb->args[0] = best->ifindex + 1;
    }
    return (int)skb->len;
}

// Offload statistics changed: their information goes to the statistics group.
void offload_xstats_notify(net_device* dev) {
    stats_request r;
    r.filter_mask = stats_bit(IFLA_STATS_LINK_OFFLOAD_XSTATS);
    for (u32& s : r.sub) s = ~0u;
    // Only filter_mask bit 0x8 is set, so this is the one sub-mask consulted. Its value 0x2
    // selects the request and used flags and leaves the counters out.
    r.sub[IFLA_STATS_LINK_OFFLOAD_XSTATS] = stats_bit(IFLA_OFFLOAD_XSTATS_HW_S_INFO);
    net* ns = dev_net(dev);
    skbuff* msg = build_stats(dev, RTM_NEWSTATS, 0, 0, r);
    if (!msg) {
        // No message can be sent, so the error is recorded for the group instead.
        rtnl_mark_group_error(ns, RTNLGRP_STATS, -ENOBUFS);
        return;
    }
    rtnl_send_notification(msg, ns, 0, RTNLGRP_STATS, nullptr, GFP_KERNEL);
}

int rtnl_stats_set_req(skbuff* skb, nlmsghdr* nlh, netlink_ext_ack* extack) {
    stats_request r;
    nlattr* tb[IFLA_STATS_GETSET_MAX + 1];
    int err = rtnl_stats_req_check(nlh, netlink_strict_checking_on(skb), false, &r, tb, extack);
    if (err) return err;
    const if_stats_msg* ifsm = (const if_stats_msg*)nlmsg_data(nlh);
    if (ifsm->family != 0) {
        NL_SET_ERR_MSG(extack, "Address family should be AF_UNSPEC");
        return -EINVAL;
    }
    if (!ifsm->ifindex) return -EINVAL;
    net_device* dev = __dev_get_by_index(sock_net(skb->sk), (int)ifsm->ifindex);
    if (!dev) return -ENODEV;
    // With the mask required to be 0, a set request that carries a filter already fails in
    // parse_filters.
    if (ifsm->filter_mask) {
        NL_SET_ERR_MSG(extack, "Filter mask must be 0 for stats set");
        return -EINVAL;
    }
    // A request without the attribute changes nothing and succeeds.
    if (!tb[IFLA_STATS_SET_OFFLOAD_XSTATS_L3_STATS]) return 0;
    // The policy limits the value to 0 or 1.
    err = nla_get_u8(tb[IFLA_STATS_SET_OFFLOAD_XSTATS_L3_STATS]) ? dev_offload_stats_enable(dev, 1, extack)
                                                                 : dev_offload_stats_disable(dev, 1);
    // The device is already in the wanted state: this counts as success, but no notification is
    // sent.
    if (err == -EALREADY) return 0;
    if (err) return err;
    offload_xstats_notify(dev);
    return 0;
}

// The second function handles dumps; RTM_SETSTATS has none.
const rtnl_handler_spec stats_handlers[] = {
    {nullptr, 0, RTM_GETSTATS, rtnl_stats_get_req, rtnl_stats_dump, 0},
    {nullptr, 0, RTM_SETSTATS, rtnl_stats_set_req, nullptr, 0},
};

}  // namespace

void netdev_offload_xstats_free(net_device* dev) {
    kfree(dev->offload_xstats_l3);
    // Clearing the pointer makes a repeated call harmless, since kfree accepts null.
    dev->offload_xstats_l3 = nullptr;
}

void rtnl_stats_init() {
    // Comes first, so that no request is parsed with empty policy tables. The count below must
    // match the entries of stats_handlers.
    policies_init();
    rtnl_register_handlers(stats_handlers, 2);
}
