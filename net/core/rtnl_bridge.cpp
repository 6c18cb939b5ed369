// Requests of the bridge family: forwarding-database entries (add, delete,
// get, dump; Ethernet devices without their own table keep their entries
// in their unicast and multicast address lists), multicast-database
// entries, and the bridge-link messages of bridge ports.  No bridge is
// built in: masters and drivers supply the operations when they exist.
#include <orvex/bug.h>
#include <orvex/errno.h>
#include <orvex/neighbour.h>
#include <orvex/netdevice.h>
#include <orvex/nlattr.h>
#include <orvex/rtnetlink.h>
#include <orvex/sock.h>
#include <orvex/string.h>

#include "dev_internal.h"

namespace {

constexpr u8 AF_BRIDGE = 7;
constexpr u32 IFF_BRIDGE_PORT = 0x200;
constexpr int ETH_ALEN = 6;
// Twelve-bit VLAN ids run from 0 to 4095. The range checks below compare with VLAN_N_VID - 1 using
// >=, so 4095 is refused and 4094 is the highest id accepted.
constexpr u16 VLAN_N_VID = 4096;

bool bridge_port(const net_device* dev) { return dev->private_flags & IFF_BRIDGE_PORT; }
// The lowest bit of the first octet marks a group address: 0x33 & 1 is 1, while 0x02 & 1 is 0.
// Broadcast, with 0xff in front, counts as multicast here too.
bool multicast_ether(const unsigned char* a) { return a[0] & 1; }
// 01:80:c2:00:00:00 to 01:80:c2:00:00:0f, which bridges do not forward.
bool link_local_ether(const unsigned char* a) {
    static const unsigned char base[5] = {0x01, 0x80, 0xc2, 0x00, 0x00};
    // Five bytes must match exactly and the high half of the sixth must be zero. A last byte of
    // 0x0e passes, but 0x10 fails because 0x10 & 0xf0 is not zero.
    return !memcmp(a, base, 5) && !(a[5] & 0xf0);
}

// ---- forwarding database ----

nla_policy_entry fdb_policy[NDA_MAX + 1];

void fdb_policy_init() {
    fdb_policy[NDA_LLADDR].type = NLA_BINARY;
    // For a binary attribute the length is an upper bound, so an address of the wrong size can get
    // through the parser. That is why fdb_request and fdb_get_check compare the length with
    // ETH_ALEN themselves.
    fdb_policy[NDA_LLADDR].len = 32;
    fdb_policy[NDA_IFINDEX].type = NLA_U32;
    fdb_policy[NDA_MASTER].type = NLA_U32;
    fdb_policy[NDA_VNI].type = NLA_U32;
    fdb_policy[NDA_SRC_VNI].type = NLA_U32;
    fdb_policy[NDA_NH_ID].type = NLA_U32;
    fdb_policy[NDA_FDB_EXT_ATTRS].type = NLA_NESTED;
    fdb_policy[NDA_FLAGS_EXT].type = NLA_U32;
}

// A missing attribute is valid and gives id 0, which the rest of the file reads as "no VLAN". On
// an error *vid stays 0 as well.
int fdb_vid_parse(const nlattr* vlan, u16* vid, netlink_ext_ack* extack) {
    *vid = 0;
    if (!vlan) return 0;
    if (nla_len(vlan) != sizeof(u16)) {
        NL_SET_ERR_MSG(extack, "invalid vlan attribute size");
        return -EINVAL;
    }
    u16 v = nla_get_u16(vlan);
    // An explicit 0 is refused because it could not be told apart from an absent attribute. Ids 1
    // to 4094 pass.
    if (!v || v >= VLAN_N_VID - 1) {
        NL_SET_ERR_MSG(extack, "invalid vlan id");
        return -EINVAL;
    }
    *vid = v;
    return 0;
}

// Appends one neighbour message to skb, or nothing: each failure returns -EMSGSIZE with the buffer
// as it was before the call. Dumps rely on this, since they send the buffer as it stands and retry
// the same entry in the next one.
int fdb_fill(skbuff* skb, const net_device* dev, const unsigned char* addr, u16 vid, u32 portid, u32 seq,
             int type, u8 ndm_flags, int nlflags, u16 state) {
    nlmsghdr* h = nlmsg_put(skb, portid, seq, type, sizeof(ndmsg), nlflags);
    if (!h) return -EMSGSIZE;
    ndmsg* ndm = (ndmsg*)nlmsg_data(h);
    *ndm = {AF_BRIDGE, 0, 0, dev->ifindex, state, ndm_flags, 0};
    // The VLAN attribute is left out when vid is 0, so a receiver sees no VLAN rather than VLAN 0.
    if (nla_put(skb, NDA_LLADDR, ETH_ALEN, addr) || (vid && nla_put_u16(skb, NDA_VLAN, vid))) {
        // The header, and perhaps the address, is already in the buffer; cancelling trims them so
        // that no half-built message is sent.
        nlmsg_cancel(skb, h);
        return -EMSGSIZE;
    }
    nlmsg_end(skb, h);
    return 0;
}

// Tells the neighbour group about a change made on the device itself, hence NTF_SELF. It returns
// nothing because the change has already happened: a failure is recorded on the group, so that
// listeners can learn they missed an event.
void fdb_notify(net_device* dev, const unsigned char* addr, u16 vid, int type, u16 state) {
    net* ns = dev_net(dev);
    // The size must cover everything fdb_fill may add: header, address and the two-byte VLAN id.
    // An attribute added there has to be counted here too, or the fill below fails with -EMSGSIZE.
    skbuff* skb = nlmsg_new(NLMSG_ALIGN(sizeof(ndmsg)) + nla_total_size(ETH_ALEN) + nla_total_size(2), GFP_ATOMIC);
    if (!skb) {
        rtnl_mark_group_error(ns, RTNLGRP_NEIGH, -ENOBUFS);
        return;
    }
    if (fdb_fill(skb, dev, addr, vid, 0, 0, type, NTF_SELF, 0, state)) {
        kfree_skb(skb);
        rtnl_mark_group_error(ns, RTNLGRP_NEIGH, -EMSGSIZE);
        return;
    }
    rtnl_send_notification(skb, ns, 0, RTNLGRP_NEIGH, nullptr, GFP_ATOMIC);
}

// The common checks of add and delete: the device, the address and the VLAN.
int fdb_request(skbuff* skb, nlmsghdr* nlh, bool bulk, nlattr** tb, net_device** devp, const unsigned char** addr,
                u16* vid, const char* not_ether, netlink_ext_ack* extack) {
    // The payload must hold a whole ndmsg before the attributes behind it are located and its
    // fields are read.
    if (nlmsg_len(nlh) < (int)sizeof(ndmsg)) return -EINVAL;
    // Bulk requests are parsed strictly, while single-entry requests keep the liberal rules. In
    // both cases tb points into the request, so it is usable for as long as the message is.
    int err = __nla_parse(tb, NDA_MAX, nlmsg_attrdata(nlh, sizeof(ndmsg)), nlmsg_attrlen(nlh, sizeof(ndmsg)),
                          fdb_policy, bulk ? NL_VALIDATE_STRICT : NL_VALIDATE_LIBERAL, extack);
    if (err < 0) return err;
    const ndmsg* ndm = (const ndmsg*)nlmsg_data(nlh);
    if (!ndm->ndm_ifindex) {
        NL_SET_ERR_MSG(extack, "invalid ifindex");
        return -EINVAL;
    }
    net_device* dev = __dev_get_by_index(sock_net(skb->sk), ndm->ndm_ifindex);
    if (!dev) {
        NL_SET_ERR_MSG(extack, "unknown ifindex");
        return -ENODEV;
    }
    *addr = nullptr;
    *vid = 0;
    // A bulk delete names no single entry, so the address is not required and *addr stays null
    // with *vid 0. Callers must not use addr on the bulk path.
    if (!bulk) {
        if (!tb[NDA_LLADDR] || nla_len(tb[NDA_LLADDR]) != ETH_ALEN) {
            NL_SET_ERR_MSG(extack, "invalid address");
            return -EINVAL;
        }
    }
    if (dev->type != ARPHRD_ETHER) {
        NL_SET_ERR_MSG(extack, not_ether);
        return -EINVAL;
    }
    if (!bulk) {
        *addr = (const unsigned char*)nla_data(tb[NDA_LLADDR]);
        err = fdb_vid_parse(tb[NDA_VLAN], vid, extack);
        if (err) return err;
    }
    *devp = dev;
    return 0;
}

// Runs up to two steps, the master's table and then the device's own. With NTF_MASTER | NTF_SELF
// on a bridge port the master goes first, and its failure ends the request before the device is
// touched. A device failure does not undo what the master has done.
int rtnl_fdb_add_req(skbuff* skb, nlmsghdr* nlh, netlink_ext_ack* extack) {
    nlattr* tb[NDA_MAX + 1];
    net_device* dev;
    const unsigned char* addr;
    u16 vid;
    int err = fdb_request(skb, nlh, false, tb, &dev, &addr, &vid, "FDB add only supported for Ethernet devices",
                          extack);
    if (err) return err;
    ndmsg* ndm = (ndmsg*)nlmsg_data(nlh);
    // This stays the result if neither step below applies, for example with zero flags on a device
    // that is not a bridge port.
    err = -EOPNOTSUPP;
    // Zero flags mean the master. If NTF_MASTER is set but the device is not a port, this step is
    // skipped without an error of its own, and NTF_SELF decides the outcome.
    if ((!ndm->ndm_flags || (ndm->ndm_flags & NTF_MASTER)) && bridge_port(dev)) {
        net_device* master = netdev_master_upper_dev_get(dev);
        bool notified = false;
        if (master && master->ops->ndo_fdb_add)
            err = master->ops->ndo_fdb_add(ndm, tb, dev, addr, vid, nlh->nlmsg_flags, &notified, extack);
        if (err) return err;
        // Flags are cleared in the request itself as each step succeeds, so the bits still set
        // show which parts were not carried out.
        ndm->ndm_flags &= ~NTF_MASTER;
    }
    if (ndm->ndm_flags & NTF_SELF) {
        bool notified = false;
        if (dev->ops->ndo_fdb_add)
            err = dev->ops->ndo_fdb_add(ndm, tb, dev, addr, vid, nlh->nlmsg_flags, &notified, extack);
        else
            err = fdb_default_add(ndm, tb, dev, addr, vid, nlh->nlmsg_flags);
        if (!err) {
            // An operation that sent its own message sets notified, which prevents a second one
            // here. The default implementation has no such argument, so its successful adds are
            // announced from here.
            if (!notified) fdb_notify(dev, addr, vid, RTM_NEWNEIGH, ndm->ndm_state);
            ndm->ndm_flags &= ~NTF_SELF;
        }
    }
    return err;
}

// Follows the same master-then-device order as the add. With NLM_F_BULK the bulk operations are
// called instead, with the raw message rather than parsed attributes, and there is no default to
// fall back on.
int rtnl_fdb_del_req(skbuff* skb, nlmsghdr* nlh, netlink_ext_ack* extack) {
    bool bulk = nlh->nlmsg_flags & NLM_F_BULK;
    nlattr* tb[NDA_MAX + 1];
    net_device* dev;
    const unsigned char* addr;
    u16 vid;
    int err = fdb_request(skb, nlh, bulk, tb, &dev, &addr, &vid, "FDB delete only supported for Ethernet devices",
                          extack);
    if (err) return err;
    ndmsg* ndm = (ndmsg*)nlmsg_data(nlh);
    err = -EOPNOTSUPP;
    if ((!ndm->ndm_flags || (ndm->ndm_flags & NTF_MASTER)) && bridge_port(dev)) {
        net_device* master = netdev_master_upper_dev_get(dev);
        const netdev_ops_table* ops = master ? master->ops : nullptr;
        bool notified = false;
        // At most one of these two calls runs, since they test bulk in opposite ways. With no
        // master, or no matching operation, err keeps -EOPNOTSUPP and the request ends below.
        if (ops && !bulk && ops->ndo_fdb_del) err = ops->ndo_fdb_del(ndm, tb, dev, addr, vid, &notified, extack);
        if (ops && bulk && ops->ndo_fdb_del_bulk) err = ops->ndo_fdb_del_bulk(nlh, dev, extack);
        if (err) return err;
        ndm->ndm_flags &= ~NTF_MASTER;
    }
    if (ndm->ndm_flags & NTF_SELF) {
        bool notified = false;
        if (!bulk) {
            err = dev->ops->ndo_fdb_del ? dev->ops->ndo_fdb_del(ndm, tb, dev, addr, vid, &notified, extack)
                                        : fdb_default_del(ndm, tb, dev, addr, vid);
        } else {
            // The master may have cleared the error.
            err = dev->ops->ndo_fdb_del_bulk ? dev->ops->ndo_fdb_del_bulk(nlh, dev, extack) : -EOPNOTSUPP;
        }
        if (!err) {
            // A bulk delete has no address to put in a message, so no notification is sent from
            // here for it.
            if (!bulk && !notified) fdb_notify(dev, addr, vid, RTM_DELNEIGH, ndm->ndm_state);
            ndm->ndm_flags &= ~NTF_SELF;
        }
    }
    return err;
}

// Validates a lookup and extracts its keys. On success *addr is non-null and points into the
// request, while *vid and *br_idx are 0 if not given.
int fdb_get_check(const nlmsghdr* nlh, nlattr** tb, const unsigned char** addr, u16* vid, u32* br_idx,
                  netlink_ext_ack* extack) {
    if (nlh->nlmsg_len < (unsigned)NLMSG_LENGTH(sizeof(ndmsg))) {
        NL_SET_ERR_MSG(extack, "Invalid header for fdb get request");
        return -EINVAL;
    }
    const ndmsg* ndm = (const ndmsg*)nlmsg_data(nlh);
    // A lookup does not use these fields. Refusing nonzero values tells the sender that they would
    // have had no effect.
    if (ndm->ndm_pad1 || ndm->ndm_pad2 || ndm->ndm_state || ndm->ndm_type) {
        NL_SET_ERR_MSG(extack, "Invalid values in header for fdb get request");
        return -EINVAL;
    }
    if (ndm->ndm_flags & ~(NTF_MASTER | NTF_SELF)) {
        NL_SET_ERR_MSG(extack, "Invalid flags in header for fdb get request");
        return -EINVAL;
    }
    int err = __nla_parse(tb, NDA_MAX, nlmsg_attrdata(nlh, sizeof(ndmsg)), nlmsg_attrlen(nlh, sizeof(ndmsg)),
                          fdb_policy, NL_VALIDATE_STRICT, extack);
    if (err < 0) return err;
    *addr = nullptr;
    *vid = 0;
    *br_idx = 0;
    // Goes through every slot, so an attribute the lookup does not handle is reported instead of
    // ignored. The parser has already checked the attributes against the policy, but the address
    // length and the VLAN range are still open.
    for (int i = 0; i <= NDA_MAX; i++) {
        if (!tb[i]) continue;
        switch (i) {
        case NDA_MASTER: *br_idx = nla_get_u32(tb[i]); break;
        case NDA_LLADDR:
            if (nla_len(tb[i]) != ETH_ALEN) {
                NL_SET_ERR_MSG(extack, "Invalid address in fdb get request");
                return -EINVAL;
            }
            *addr = (const unsigned char*)nla_data(tb[i]);
            break;
        case NDA_VLAN:
            err = fdb_vid_parse(tb[i], vid, extack);
            if (err) return err;
            break;
        // Accepted but not extracted: the operation receives the whole tb and can read it there.
        case NDA_VNI: break;
        default: NL_SET_ERR_MSG(extack, "Unsupported attribute in fdb get request"); return -EINVAL;
        }
    }
    if (!*addr) {
        NL_SET_ERR_MSG(extack, "Missing lookup address for fdb get request");
        return -EINVAL;
    }
    return 0;
}

// Picks whose table to ask, then lets that device's operation fill the reply. The choices are a
// master named by NDA_MASTER, the master of the port in the header, or the device itself with
// NTF_SELF.
int rtnl_fdb_get_req(skbuff* in_skb, nlmsghdr* nlh, netlink_ext_ack* extack) {
    nlattr* tb[NDA_MAX + 1];
    const unsigned char* addr;
    u16 vid;
    u32 br_idx;
    int err = fdb_get_check(nlh, tb, &addr, &vid, &br_idx, extack);
    if (err) return err;
    net* ns = sock_net(in_skb->sk);
    const ndmsg* ndm = (const ndmsg*)nlmsg_data(nlh);
    net_device *dev = nullptr, *br_dev = nullptr;
    const netdev_ops_table* ops = nullptr;
    if (ndm->ndm_ifindex) {
        dev = __dev_get_by_index(ns, ndm->ndm_ifindex);
        if (!dev) {
            NL_SET_ERR_MSG(extack, "Unknown device ifindex");
            return -ENODEV;
        }
    }
    // A master named directly excludes a device index. In this form the header flags are not
    // consulted any further.
    if (br_idx) {
        if (dev) {
            NL_SET_ERR_MSG(extack, "Master and device are mutually exclusive");
            return -EINVAL;
        }
        br_dev = __dev_get_by_index(ns, (int)br_idx);
        if (!br_dev) {
            NL_SET_ERR_MSG(extack, "Invalid master ifindex");
            return -EINVAL;
        }
        ops = br_dev->ops;
    }
    if (dev) {
        // Zero flags mean the master here as well, so asking a device for its own table takes an
        // explicit NTF_SELF.
        if (!ndm->ndm_flags || (ndm->ndm_flags & NTF_MASTER)) {
            if (!bridge_port(dev)) {
                NL_SET_ERR_MSG(extack, "Device is not a bridge port");
                return -EINVAL;
            }
            br_dev = netdev_master_upper_dev_get(dev);
            if (!br_dev) {
                NL_SET_ERR_MSG(extack, "Master of device not found");
                return -EINVAL;
            }
            ops = br_dev->ops;
        } else {
            if (!(ndm->ndm_flags & NTF_SELF)) {
                NL_SET_ERR_MSG(extack, "Missing NTF_SELF");
                return -EINVAL;
            }
            ops = dev->ops;
        }
    }
    if (!br_dev && !dev) {
        NL_SET_ERR_MSG(extack, "No device specified");
        return -ENODEV;
    }
    // Unlike add, delete and dump, the lookup has no default for devices without the operation.
    if (!ops || !ops->ndo_fdb_get) {
        NL_SET_ERR_MSG(extack, "Fdb get operation not supported by device");
        return -EOPNOTSUPP;
    }
    skbuff* skb = nlmsg_new(4096 - NLMSG_HDRLEN, GFP_KERNEL);
    if (!skb) return -ENOBUFS;
    // The operation gets the device that owns the table: br_dev for both master forms, dev for
    // NTF_SELF. The reply buffer is still ours if it fails, so it is freed here.
    err = ops->ndo_fdb_get(skb, tb, br_dev ? br_dev : dev, addr, vid, NETLINK_CB(in_skb).portid, nlh->nlmsg_seq,
                           extack);
    if (err) {
        kfree_skb(skb);
        return err;
    }
    return rtnl_send_to_portid(skb, ns, NETLINK_CB(in_skb).portid);
}

// The dump's filters: a bridge port (or device) index and a master index.
int fdb_dump_check(netlink_callback* cb, int* brport_idx, int* br_idx) {
    const nlmsghdr* nlh = cb->nlh;
    netlink_ext_ack* extack = cb->extack;
    *brport_idx = *br_idx = 0;
    if (!cb->strict_check) {
        // Old requests sent a link header, possibly with IFLA_MASTER.
        if (nlmsg_len(nlh) == (int)sizeof(ndmsg) || nlmsg_len(nlh) == (int)sizeof(ndmsg) + 8) return 0;
        // What remains is treated as a link request, whose header is 16 bytes with the device
        // index at offset 4. Anything shorter cannot hold that header.
        if (nlmsg_len(nlh) < 16) return -EINVAL;
        *brport_idx = *(const s32*)((const u8*)nlmsg_data(nlh) + 4);
        if (const nlattr* m = nla_find(nlmsg_attrdata(nlh, 16), nlmsg_attrlen(nlh, 16), 10))
            if (nla_len(m) >= 4) *br_idx = (int)nla_get_u32(m);
        return 0;
    }
    if (nlh->nlmsg_len < (unsigned)NLMSG_LENGTH(sizeof(ndmsg))) {
        NL_SET_ERR_MSG(extack, "Invalid header for fdb dump request");
        return -EINVAL;
    }
    const ndmsg* ndm = (const ndmsg*)nlmsg_data(nlh);
    if (ndm->ndm_pad1 || ndm->ndm_pad2 || ndm->ndm_state || ndm->ndm_flags || ndm->ndm_type) {
        NL_SET_ERR_MSG(extack, "Invalid values in header for fdb dump request");
        return -EINVAL;
    }
    nlattr* tb[NDA_MAX + 1];
    int err = __nla_parse(tb, NDA_MAX, nlmsg_attrdata(nlh, sizeof(ndmsg)), nlmsg_attrlen(nlh, sizeof(ndmsg)),
                          fdb_policy, NL_VALIDATE_STRICT, extack);
    // From here the header index is the default port filter; an NDA_IFINDEX attribute found in the
    // loop replaces it. A filter of 0 matches all devices.
    if (err < 0) return err;
    *brport_idx = ndm->ndm_ifindex;
    for (int i = 0; i <= NDA_MAX; i++) {
        if (!tb[i]) continue;
        switch (i) {
        case NDA_IFINDEX:
            if (nla_len(tb[i]) != 4) {
                NL_SET_ERR_MSG(extack, "Invalid IFINDEX attribute in fdb dump request");
                return -EINVAL;
            }
            *brport_idx = (int)nla_get_u32(tb[i]);
            break;
        case NDA_MASTER:
            if (nla_len(tb[i]) != 4) {
                NL_SET_ERR_MSG(extack, "Invalid MASTER attribute in fdb dump request");
                return -EINVAL;
            }
            *br_idx = (int)nla_get_u32(tb[i]);
            break;
        default: NL_SET_ERR_MSG(extack, "Unsupported attribute in fdb dump request"); return -EINVAL;
        }
    }
    return 0;
}

// Sends the addresses of one list, counting in *idx those skipped as well as those sent. It stops
// at the first that does not fit, without counting it, so *idx is where the next call must resume.
int fdb_dump_list(skbuff* skb, netlink_callback* cb, net_device* dev, int* idx, hw_addr_list* list) {
    hw_addr_entry* ha;
    list_for_each_entry(ha, &list->list, list) {
        // If three entries went out and the fourth did not fit, args[1] is 3 on the next call:
        // entries 0 to 2 are only counted and entry 3 is sent.
        if (*idx >= cb->args[1]) {
            int err = fdb_fill(skb, dev, ha->addr, 0, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq,
                               RTM_NEWNEIGH, NTF_SELF, NLM_F_MULTI, NUD_PERMANENT);
            if (err) return err;
        }
        *idx += 1;
    }
    return 0;
}

// Devices in index order from the saved position (args[0]); args[1] counts
// the entries of that device already sent.
int rtnl_fdb_dump(skbuff* skb, netlink_callback* cb) {
    int brport_idx, br_idx;
    int err = fdb_dump_check(cb, &brport_idx, &br_idx);
    if (err < 0) return err;
    net* ns = sock_net(skb->sk);
    net_device* br_dev = nullptr;
    if (br_idx) {
        br_dev = __dev_get_by_index(ns, br_idx);
        if (!br_dev) return -ENODEV;
    }
    for (;;) {
        net_device* dev = nullptr;
        net_device* d;
        for_each_netdev(ns, d) {
            // Picks the lowest index not below the saved position, whatever the list order. With
            // devices 7, 2 and 5 and a position of 3, it takes 5.
            if (d->ifindex >= cb->args[0] && (!dev || d->ifindex < dev->ifindex)) dev = d;
        }
        if (!dev) break;
        cb->args[0] = dev->ifindex;
        bool skip = brport_idx && dev->ifindex != brport_idx;
        // With a master filter, the master itself passes as well as the devices whose master it
        // is.
        if (!skip && br_dev && dev != br_dev && netdev_master_upper_dev_get(dev) != br_dev) skip = true;
        if (!skip) {
            // One counter runs through both the master's entries for this port and the device's
            // own. A resumed call therefore has to ask in the same order, or args[1] would skip
            // the wrong entries.
            int idx = 0;
            if (bridge_port(dev)) {
                net_device* master = br_dev ? br_dev : netdev_master_upper_dev_get(dev);
                if (master && master->ops->ndo_fdb_dump &&
                    master->ops->ndo_fdb_dump(skb, cb, master, dev, &idx) == -EMSGSIZE) {
                    cb->args[1] = idx;
                    return (int)skb->len;
                }
            }
            // Errors other than -EMSGSIZE do not end the dump. The default returns -EINVAL for a
            // device that is not Ethernet, and the walk simply moves on.
            err = dev->ops->ndo_fdb_dump ? dev->ops->ndo_fdb_dump(skb, cb, dev, nullptr, &idx)
                                         : ndo_dflt_fdb_dump(skb, cb, dev, nullptr, &idx);
            // The buffer is full. args[0] still names this device, so the next call comes back to
            // it and passes over the idx entries already counted.
            if (err == -EMSGSIZE) {
                cb->args[1] = idx;
                return (int)skb->len;
            }
        }
        // Both values change together: the count belongs to the device just finished and would
        // hide entries of the next one.
        cb->args[0] = dev->ifindex + 1;
        cb->args[1] = 0;
    }
    return (int)skb->len;
}

// ---- multicast database ----

enum { MDBA_UNSPEC, MDBA_SET_ENTRY, MDBA_SET_ENTRY_ATTRS, MDBA_SET_ENTRY_MAX = MDBA_SET_ENTRY_ATTRS };
// The indices match those of the set enum, 1 for the entry and 2 for its nested attributes.
// mdb_request and mdb_policy_init depend on this, as they use one set of numbers for every request
// type.
enum { MDBA_GET_ENTRY_UNSPEC, MDBA_GET_ENTRY, MDBA_GET_ENTRY_ATTRS, MDBA_GET_ENTRY_MAX = MDBA_GET_ENTRY_ATTRS };
constexpr u8 MDB_TEMPORARY = 0, MDB_PERMANENT = 1;

// A port message's header: family and the device's index.
struct br_port_msg {
    u8 family;
    u32 ifindex;
};
// This is a message layout: the compiler pads the family byte to four, and the size fixes where
// the attributes start.
static_assert(sizeof(br_port_msg) == 8);

// Arrives as the raw payload of the entry attribute, so its layout must not change. Which union
// member is valid depends on proto.
struct br_mdb_entry {
    u32 ifindex;
    u8 state, flags;
    u16 vid;
    union {
        u8 ip4[4];
        u8 ip6[16];
        u8 mac_addr[6];
    } u;
    u8 proto[2];  // EtherType, network order; 0 for a layer-2 group
    u8 pad[2];
};
static_assert(sizeof(br_mdb_entry) == 28);

// Builds the value byte by byte, so it is the same on either byte order: 0x08 and 0x00 give
// 0x0800.
u16 entry_proto(const br_mdb_entry* e) { return (u16)(e->proto[0] << 8 | e->proto[1]); }

bool entry_state_ok(const br_mdb_entry* e, netlink_ext_ack* extack) {
    if (e->state != MDB_PERMANENT && e->state != MDB_TEMPORARY) {
        NL_SET_ERR_MSG(extack, "Unknown entry state");
        return false;
    }
    return true;
}

// Zero is allowed here, unlike in fdb_vid_parse: the field is always present in the entry, so zero
// is not an error. 4095 is refused.
bool entry_vid_ok(const br_mdb_entry* e, netlink_ext_ack* extack) {
    if (e->vid >= VLAN_N_VID - 1) {
        NL_SET_ERR_MSG(extack, "Invalid entry VLAN id");
        return false;
    }
    return true;
}

// Demands the exact size, so that the validators can read every field through the returned
// pointer, which points into the attribute.
const br_mdb_entry* entry_of(const nlattr* attr, netlink_ext_ack* extack) {
    if (nla_len(attr) != (int)sizeof(br_mdb_entry)) {
        NL_SET_ERR_MSG(extack, "Invalid attribute length");
        return nullptr;
    }
    return (const br_mdb_entry*)nla_data(attr);
}

// Runs from the attribute parser for adds and single deletes, before any device operation is
// looked up. It checks the group address according to the protocol, then the state and the VLAN
// id.
int validate_set_entry(const nlattr* attr, netlink_ext_ack* extack) {
    const br_mdb_entry* e = entry_of(attr, extack);
    if (!e) return -EINVAL;
    if (!e->ifindex) {
        NL_SET_ERR_MSG(extack, "Zero entry ifindex is not allowed");
        return -EINVAL;
    }
    u16 proto = entry_proto(e);
    if (proto == 0x0800) {
        u32 ip = (u32)e->u.ip4[0] << 24 | (u32)e->u.ip4[1] << 16 | (u32)e->u.ip4[2] << 8 | e->u.ip4[3];
        if ((ip & 0xf0000000) != 0xe0000000 && ip != 0) {
            NL_SET_ERR_MSG(extack, "IPv4 entry group address is not multicast or 0.0.0.0");
            return -EINVAL;
        }
        if ((ip & 0xffffff00) == 0xe0000000) {
            NL_SET_ERR_MSG(extack, "IPv4 entry group address is local multicast");
            return -EINVAL;
        }
    } else if (proto == 0x86dd) {
        static const u8 all_nodes[16] = {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
        if (!memcmp(e->u.ip6, all_nodes, 16)) {
            NL_SET_ERR_MSG(extack, "IPv6 entry group address is link-local all nodes");
            return -EINVAL;
        }
    } else if (proto == 0) {
        if (!multicast_ether(e->u.mac_addr)) {
            NL_SET_ERR_MSG(extack, "L2 entry group is not multicast");
            return -EINVAL;
        }
    } else {
        NL_SET_ERR_MSG(extack, "Unknown entry protocol");
        return -EINVAL;
    }
    if (!entry_state_ok(e, extack) || !entry_vid_ok(e, extack)) return -EINVAL;
    return 0;
}

// For a bulk delete the entry serves as a filter and not as one group, so the address and flags
// must be zero. The ifindex may be zero here, unlike in validate_set_entry.
int validate_bulk_del_entry(const nlattr* attr, netlink_ext_ack* extack) {
    const br_mdb_entry* e = entry_of(attr, extack);
    if (!e) return -EINVAL;
    static const u8 zero[sizeof(e->u)] = {};
    // Compares the whole 16-byte union, so an address of any of the three kinds is noticed, not
    // just the six bytes of a MAC.
    if (memcmp(&e->u, zero, sizeof(zero))) {
        NL_SET_ERR_MSG(extack, "Entry address cannot be set");
        return -EINVAL;
    }
    if (e->flags) {
        NL_SET_ERR_MSG(extack, "Entry flags cannot be set");
        return -EINVAL;
    }
    if (!entry_state_ok(e, extack) || !entry_vid_ok(e, extack)) return -EINVAL;
    return 0;
}

// A lookup is keyed by group, protocol and VLAN id. The fields that a lookup would return, namely
// port, state and flags, have to be zero.
int validate_get_entry(const nlattr* attr, netlink_ext_ack* extack) {
    const br_mdb_entry* e = entry_of(attr, extack);
    if (!e) return -EINVAL;
    if (e->ifindex) {
        NL_SET_ERR_MSG(extack, "Entry ifindex cannot be specified");
        return -EINVAL;
    }
    if (e->state) {
        NL_SET_ERR_MSG(extack, "Entry state cannot be specified");
        return -EINVAL;
    }
    if (e->flags) {
        NL_SET_ERR_MSG(extack, "Entry flags cannot be specified");
        return -EINVAL;
    }
    if (!entry_vid_ok(e, extack)) return -EINVAL;
    u16 proto = entry_proto(e);
    if (proto != 0x0800 && proto != 0x86dd && proto != 0) {
        NL_SET_ERR_MSG(extack, "Unknown entry protocol");
        return -EINVAL;
    }
    return 0;
}

nla_policy_entry mdba_set_policy[MDBA_SET_ENTRY_MAX + 1];
nla_policy_entry mdba_bulk_del_policy[MDBA_SET_ENTRY_MAX + 1];
nla_policy_entry mdba_get_policy[MDBA_GET_ENTRY_MAX + 1];

void mdb_policy_init() {
    // The three tables differ in the validator alone. Slot 1 is the entry and slot 2 the nested
    // attributes, whose contents are not described here.
    auto entry = [](nla_policy_entry* p, int (*fn)(const nlattr*, netlink_ext_ack*)) {
        p[1].type = NLA_BINARY;
        p[1].validation_type = NLA_VALIDATE_FUNCTION;
        p[1].validate = fn;
        p[2].type = NLA_NESTED;
    };
    entry(mdba_set_policy, validate_set_entry);
    entry(mdba_bulk_del_policy, validate_bulk_del_entry);
    entry(mdba_get_policy, validate_get_entry);
}

// The header, the device and the entry attribute of a request.
int mdb_request(skbuff* skb, nlmsghdr* nlh, const nla_policy_entry* policy, bool strict, nlattr** tb,
                net_device** devp, netlink_ext_ack* extack) {
    if (nlmsg_len(nlh) < (int)sizeof(br_port_msg)) return -EINVAL;
    // The SET maximum also serves get requests, because both maxima are 2. If one enum grows, the
    // callers' tb arrays and this bound must be kept in step.
    int err = __nla_parse(tb, MDBA_SET_ENTRY_MAX, nlmsg_attrdata(nlh, sizeof(br_port_msg)),
                          nlmsg_attrlen(nlh, sizeof(br_port_msg)), policy,
                          strict ? NL_VALIDATE_STRICT : NL_VALIDATE_LIBERAL, extack);
    if (err < 0) return err;
    const br_port_msg* bpm = (const br_port_msg*)nlmsg_data(nlh);
    if (!bpm->ifindex) {
        NL_SET_ERR_MSG(extack, "Invalid ifindex");
        return -EINVAL;
    }
    *devp = __dev_get_by_index(sock_net(skb->sk), (int)bpm->ifindex);
    if (!*devp) {
        NL_SET_ERR_MSG(extack, "Device doesn't exist");
        return -ENODEV;
    }
    return 0;
}

int mdb_unsupported(netlink_ext_ack* extack) {
    NL_SET_ERR_MSG(extack, "Device does not support MDB operations");
    return -EOPNOTSUPP;
}

int rtnl_mdb_add_req(skbuff* skb, nlmsghdr* nlh, netlink_ext_ack* extack) {
    nlattr* tb[MDBA_SET_ENTRY_MAX + 1];
    net_device* dev;
    int err = mdb_request(skb, nlh, mdba_set_policy, false, tb, &dev, extack);
    if (err) return err;
    // Support is checked before the attribute, so a device without the operation answers
    // -EOPNOTSUPP even when the entry is missing too.
    if (!dev->ops->ndo_mdb_add) return mdb_unsupported(extack);
    if (!tb[MDBA_SET_ENTRY]) {
        NL_SET_ERR_MSG(extack, "Missing MDBA_SET_ENTRY attribute");
        return -EINVAL;
    }
    return dev->ops->ndo_mdb_add(dev, tb, nlh->nlmsg_flags, extack);
}

int rtnl_mdb_del_req(skbuff* skb, nlmsghdr* nlh, netlink_ext_ack* extack) {
    bool bulk = nlh->nlmsg_flags & NLM_F_BULK;
    nlattr* tb[MDBA_SET_ENTRY_MAX + 1];
    net_device* dev;
    // The bulk flag selects both the validator and the strictness. A normal delete is parsed just
    // like an add, while a bulk one may carry no group address.
    int err = mdb_request(skb, nlh, bulk ? mdba_bulk_del_policy : mdba_set_policy, bulk, tb, &dev, extack);
    if (err) return err;
    if (bulk && !dev->ops->ndo_mdb_del_bulk) {
        NL_SET_ERR_MSG(extack, "Device does not support MDB bulk deletion");
        return -EOPNOTSUPP;
    }
    if (!bulk && !dev->ops->ndo_mdb_del) return mdb_unsupported(extack);
    if (!tb[MDBA_SET_ENTRY]) {
        NL_SET_ERR_MSG(extack, "Missing MDBA_SET_ENTRY attribute");
        return -EINVAL;
    }
    return bulk ? dev->ops->ndo_mdb_del_bulk(dev, tb, extack) : dev->ops->ndo_mdb_del(dev, tb, extack);
}

int rtnl_mdb_get_req(skbuff* skb, nlmsghdr* nlh, netlink_ext_ack* extack) {
    nlattr* tb[MDBA_GET_ENTRY_MAX + 1];
    net_device* dev;
    int err = mdb_request(skb, nlh, mdba_get_policy, true, tb, &dev, extack);
    if (err) return err;
    if (!dev->ops->ndo_mdb_get) return mdb_unsupported(extack);
    if (!tb[MDBA_GET_ENTRY]) {
        NL_SET_ERR_MSG(extack, "Missing MDBA_GET_ENTRY attribute");
        return -EINVAL;
    }
    return dev->ops->ndo_mdb_get(dev, tb, NETLINK_CB(skb).portid, nlh->nlmsg_seq, extack);
}

// Devices in index order from the saved position (args[5]); a device's own
// dump keeps its state in args[0..4], cleared between devices.
int rtnl_mdb_dump(skbuff* skb, netlink_callback* cb) {
    // Strict callers must send a whole header with a zero index and nothing behind it, so that a
    // filter is refused rather than ignored. Other callers are not checked at all.
    if (cb->strict_check) {
        const nlmsghdr* nlh = cb->nlh;
        if (nlh->nlmsg_len < (unsigned)NLMSG_LENGTH(sizeof(br_port_msg))) {
            NL_SET_ERR_MSG(cb->extack, "Invalid header for mdb dump request");
            return -EINVAL;
        }
        if (((const br_port_msg*)nlmsg_data(nlh))->ifindex) {
            NL_SET_ERR_MSG(cb->extack, "Filtering by device index is not supported for mdb dump request");
            return -EINVAL;
        }
        if (nlmsg_attrlen(nlh, sizeof(br_port_msg))) {
            NL_SET_ERR_MSG(cb->extack, "Invalid data after header in mdb dump request");
            return -EINVAL;
        }
    }
    net* ns = sock_net(skb->sk);
    for (;;) {
        net_device* dev = nullptr;
        net_device* d;
        for_each_netdev(ns, d) {
            if (d->ifindex >= cb->args[5] && (!dev || d->ifindex < dev->ifindex)) dev = d;
        }
        if (!dev) break;
        cb->args[5] = dev->ifindex;
        // Any result other than -EMSGSIZE counts as done with this device. On a full buffer the
        // device's own state in args is kept, so that its operation can continue from there.
        if (dev->ops->ndo_mdb_dump && dev->ops->ndo_mdb_dump(dev, skb, cb) == -EMSGSIZE) return (int)skb->len;
        // The loop stops before args[5], which holds the walk's position. The sequence values are
        // reset too, because one device's values mean nothing for the next.
        for (int i = 0; i < 5; i++) cb->args[i] = 0;
        cb->prev_seq = cb->seq = 0;
        cb->args[5] = dev->ifindex + 1;
    }
    return (int)skb->len;
}

// ---- bridge link ----

struct ifinfo_hdr {
    u8 family, pad;
    u16 type;
    s32 index;
    u32 flags, change;
};
static_assert(sizeof(ifinfo_hdr) == 16);

constexpr int IFLA_EXT_MASK = 29, IFLA_AF_SPEC = 26;
constexpr int IFLA_BRIDGE_FLAGS = 0, IFLA_BRIDGE_MODE = 1;
constexpr u16 BRIDGE_FLAGS_MASTER = 1, BRIDGE_FLAGS_SELF = 2;

// Collects the filter mask, which stays 0 if the request has none. Strict mode requires zeros in
// the header and refuses other attributes; otherwise they are skipped.
int bridge_getlink_check(const nlmsghdr* nlh, bool strict, u32* filter_mask, netlink_ext_ack* extack) {
    *filter_mask = 0;
    int hdr = sizeof(ifinfo_hdr);
    if (strict) {
        if (nlh->nlmsg_len < (unsigned)NLMSG_LENGTH(hdr)) {
            NL_SET_ERR_MSG(extack, "Invalid header for bridge link dump");
            return -EINVAL;
        }
        const ifinfo_hdr* ifm = (const ifinfo_hdr*)nlmsg_data(nlh);
        if (ifm->pad || ifm->type || ifm->flags || ifm->change || ifm->index) {
            NL_SET_ERR_MSG(extack, "Invalid values in header for bridge link dump request");
            return -EINVAL;
        }
    } else if (nlmsg_len(nlh) < hdr) {
        return 0;  // an old request with a bare family byte
    }
    const nlattr* a;
    int rem;
    nla_for_each_attr(a, nlmsg_attrdata(nlh, hdr), nlmsg_attrlen(nlh, hdr), rem) {
        // A mask attribute shorter than four bytes fails this test, so strict mode reports it as
        // unsupported and the lenient mode ignores it.
        if (nla_type(a) == IFLA_EXT_MASK && nla_len(a) >= 4) {
            *filter_mask = nla_get_u32(a);
        } else if (strict) {
            NL_SET_ERR_MSG(extack, "Unsupported attribute in bridge link dump request");
            return -EINVAL;
        }
    }
    return 0;
}

int rtnl_bridge_getlink_dump(skbuff* skb, netlink_callback* cb) {
    u32 filter_mask;
    int err = bridge_getlink_check(cb->nlh, cb->strict_check, &filter_mask, cb->extack);
    if (err < 0) return err;
    net* ns = sock_net(skb->sk);
    u32 portid = NETLINK_CB(cb->skb).portid, seq = cb->nlh->nlmsg_seq;
    // Counts operations asked, not devices: a port whose master and own driver both have one takes
    // two slots. Devices without the operation take none.
    long idx = 0;
    net_device* dev;
    // Each device's master answers for the port, then the device itself.
    for_each_netdev(ns, dev) {
        net_device* br = netdev_master_upper_dev_get(dev);
        net_device* askers[2] = {br, dev};
        for (net_device* a : askers) {
            if (!a || !a->ops->ndo_bridge_getlink) continue;
            if (idx >= cb->args[0]) {
                err = a->ops->ndo_bridge_getlink(skb, portid, seq, dev, filter_mask, NLM_F_MULTI);
                // -EOPNOTSUPP only means that this one has nothing to say about the port, so the
                // slot counts as done. Any other error saves the slot for a retry; it is returned
                // as an error only if the buffer is still empty.
                if (err < 0 && err != -EOPNOTSUPP) {
                    cb->args[0] = idx;
                    return skb->len ? (int)skb->len : err;
                }
            }
            idx++;
        }
    }
    cb->args[0] = idx;
    return (int)skb->len;
}

// The device's bridge-link message to the link group after a change of its own.
int bridge_notify(net_device* dev) {
    // Without the operation there is nothing to report, and the change itself still counts as a
    // success.
    if (!dev->ops->ndo_bridge_getlink) return 0;
    net* ns = dev_net(dev);
    skbuff* skb = nlmsg_new(4096 - NLMSG_HDRLEN, GFP_ATOMIC);
    int err = -ENOMEM;
    if (skb) {
        err = dev->ops->ndo_bridge_getlink(skb, 0, 0, dev, 0, 0);
        // Only ports fill a message: an empty one is no error.
        if (err >= 0 && skb->len) {
            rtnl_send_notification(skb, ns, 0, RTNLGRP_LINK, nullptr, GFP_ATOMIC);
            return 0;
        }
        // -EMSGSIZE here would mean that the fixed buffer is too small for a single message, which
        // calls for a larger size and not a retry.
        WARN_ON(err == -EMSGSIZE);
        kfree_skb(skb);
    }
    if (err) rtnl_mark_group_error(ns, RTNLGRP_LINK, err);
    return err;
}

// Shared by set and delete. The master acts first, and the device acts only if the master step
// succeeded or was not asked for. With no flags the master alone is asked; with MASTER | SELF (3)
// both are.
int bridge_link_change(skbuff* skb, nlmsghdr* nlh, netlink_ext_ack* extack, bool set) {
    if (nlmsg_len(nlh) < (int)sizeof(ifinfo_hdr)) return -EINVAL;
    const ifinfo_hdr* ifm = (const ifinfo_hdr*)nlmsg_data(nlh);
    if (ifm->family != AF_BRIDGE) return -EPFNOSUPPORT;
    net_device* dev = __dev_get_by_index(sock_net(skb->sk), ifm->index);
    if (!dev) {
        NL_SET_ERR_MSG(extack, "unknown ifindex");
        return -ENODEV;
    }
    nlattr* flags_attr = nullptr;
    u16 flags = 0;
    if (nlattr* af = nla_find(nlmsg_attrdata(nlh, sizeof(ifinfo_hdr)), nlmsg_attrlen(nlh, sizeof(ifinfo_hdr)),
                              IFLA_AF_SPEC)) {
        nlattr* a;
        int rem;
        nla_for_each_attr(a, (nlattr*)nla_data(af), nla_len(af), rem) {
            // The first flags attribute counts and later ones are ignored. Its address is kept
            // because the remaining flags are written back into the request at the end.
            if (nla_type(a) == IFLA_BRIDGE_FLAGS && !flags_attr) {
                if (nla_len(a) < 2) return -EINVAL;
                flags_attr = a;
                flags = nla_get_u16(a);
            }
            // The mode is not used here, but its length is checked before an operation receives
            // the raw message.
            if (set && nla_type(a) == IFLA_BRIDGE_MODE && nla_len(a) < 2) return -EINVAL;
        }
    }
    // Both lambdas capture by reference, so op passes the flags as they stand at the call: with 3
    // in the request, the master sees 3 and the device sees 2. Call has_op first, as op does not
    // check the pointer.
    auto op = [&](net_device* d) {
        return set ? d->ops->ndo_bridge_setlink(dev, nlh, flags, extack) : d->ops->ndo_bridge_dellink(dev, nlh, flags);
    };
    auto has_op = [&](net_device* d) { return set ? d->ops->ndo_bridge_setlink != nullptr : d->ops->ndo_bridge_dellink != nullptr; };
    int err = 0;
    if (!flags || (flags & BRIDGE_FLAGS_MASTER)) {
        net_device* br = netdev_master_upper_dev_get(dev);
        err = br && has_op(br) ? op(br) : -EOPNOTSUPP;
        if (err) goto out;
        flags &= ~BRIDGE_FLAGS_MASTER;
    }
    if (flags & BRIDGE_FLAGS_SELF) {
        err = has_op(dev) ? op(dev) : -EOPNOTSUPP;
        if (!err) {
            // The bit is cleared before the notification, since the change is done by then. If
            // bridge_notify fails, its error is returned although no SELF bit is left.
            flags &= ~BRIDGE_FLAGS_SELF;
            err = bridge_notify(dev);
        }
    }
out:
    // The flags left tell the sender which parts were not done.
    if (flags_attr) memcpy(nla_data(flags_attr), &flags, sizeof(flags));
    return err;
}

int rtnl_bridge_setlink_req(skbuff* skb, nlmsghdr* nlh, netlink_ext_ack* extack) {
    return bridge_link_change(skb, nlh, extack, true);
}
int rtnl_bridge_dellink_req(skbuff* skb, nlmsghdr* nlh, netlink_ext_ack* extack) {
    return bridge_link_change(skb, nlh, extack, false);
}

// Only the two entries marked for bulk deletion have handlers that look at NLM_F_BULK.
const rtnl_handler_spec bridge_handlers[] = {
    {nullptr, AF_BRIDGE, RTM_GETLINK, nullptr, rtnl_bridge_getlink_dump, 0},
    {nullptr, AF_BRIDGE, RTM_DELLINK, rtnl_bridge_dellink_req, nullptr, 0},
    {nullptr, AF_BRIDGE, RTM_SETLINK, rtnl_bridge_setlink_req, nullptr, 0},
    {nullptr, AF_BRIDGE, RTM_NEWNEIGH, rtnl_fdb_add_req, nullptr, 0},
    {nullptr, AF_BRIDGE, RTM_DELNEIGH, rtnl_fdb_del_req, nullptr, RTNL_FLAG_BULK_DEL_SUPPORTED},
    {nullptr, AF_BRIDGE, RTM_GETNEIGH, rtnl_fdb_get_req, rtnl_fdb_dump, 0},
    {nullptr, AF_BRIDGE, RTM_NEWMDB, rtnl_mdb_add_req, nullptr, 0},
    {nullptr, AF_BRIDGE, RTM_DELMDB, rtnl_mdb_del_req, nullptr, RTNL_FLAG_BULK_DEL_SUPPORTED},
    {nullptr, AF_BRIDGE, RTM_GETMDB, rtnl_mdb_get_req, rtnl_mdb_dump, 0},
};

}  // namespace

// Keeps the entry in the device's own address lists, which hold plain addresses. Requests for a
// state other than permanent, extended flags or a VLAN are therefore refused. A state of 0 is
// accepted.
extern "C" int fdb_default_add(ndmsg* ndm, nlattr** tb, net_device* dev, const unsigned char* addr, u16 vid,
                               u16 flags) {
    if (ndm->ndm_state && !(ndm->ndm_state & NUD_PERMANENT)) {
        netdev_info(dev, "default FDB implementation only supports local addresses\n");
        return -EINVAL;
    }
    if (tb[NDA_FLAGS_EXT]) {
        netdev_info(dev, "invalid flags given to default FDB implementation\n");
        return -EINVAL;
    }
    if (vid) {
        netdev_info(dev, "vlans aren't supported yet for dev_uc|mc_add()\n");
        return -EINVAL;
    }
    int err = -EINVAL;
    // Link-local group addresses go to the unicast list although their multicast bit is set.
    // fdb_default_del must make the same choice, or it would search the wrong list.
    if (!multicast_ether(addr) || link_local_ether(addr)) err = dev_uc_add_excl(dev, addr);
    else err = dev_mc_add_excl(dev, addr);
    // Only exclusive requests care that the address was there already.
    if (err == -EEXIST && !(flags & NLM_F_EXCL)) err = 0;
    return err;
}

extern "C" int fdb_default_del(ndmsg* ndm, nlattr**, net_device* dev, const unsigned char* addr, u16) {
    // Stricter than the add: a state of 0 is refused here, so the sender has to set NUD_PERMANENT.
    if (!(ndm->ndm_state & NUD_PERMANENT)) {
        netdev_info(dev, "default FDB implementation only supports local addresses\n");
        return -EINVAL;
    }
    if (!multicast_ether(addr) || link_local_ether(addr)) return dev_uc_del(dev, addr);
    return dev_mc_del(dev, addr);
}

extern "C" int ndo_dflt_fdb_dump(skbuff* skb, netlink_callback* cb, net_device* dev, net_device*, int* idx) {
    if (dev->type != ARPHRD_ETHER) return -EINVAL;
    // Held over both lists, so that they cannot change while they are walked and the running count
    // covers one consistent view of the two.
    spinlock_bh_guard g(&dev->addr_list_lock);
    int err = fdb_dump_list(skb, cb, dev, idx, &dev->uc);
    // The multicast list continues the count of the unicast one. With 4 unicast addresses, the
    // first multicast address has position 4.
    if (!err) err = fdb_dump_list(skb, cb, dev, idx, &dev->mc);
    return err;
}

// The policy tables are filled first, because a request may be parsed against them as soon as the
// handlers are registered.
void rtnl_bridge_init() {
    fdb_policy_init();
    mdb_policy_init();
    rtnl_register_handlers(bridge_handlers, (int)(sizeof(bridge_handlers) / sizeof(bridge_handlers[0])));
}
