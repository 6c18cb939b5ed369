// The routing-netlink face of the neighbour tables: adding, deleting,
// reading and dumping entries and proxy entries, reading and tuning tables
// and their parameter records, and the notifications of entry changes.
#include <orvex/bug.h>
#include <orvex/dst.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/init.h>
#include <orvex/jiffies.h>
#include <orvex/kernel.h>
#include <orvex/neighbour.h>
#include <orvex/nlattr.h>
#include <orvex/rtnetlink.h>
#include <orvex/slab.h>
#include <orvex/sock.h>
#include <orvex/string.h>
#include <orvex/time.h>

#include "dev_internal.h"

namespace {

nla_policy_entry nda_policy[NDA_MAX + 1];
nla_policy_entry ndt_policy[NDTA_MAX + 1];
nla_policy_entry ndtp_policy[NDTPA_MAX + 1];

nla_policy_entry policy(u8 type, u16 len = 0) {
    nla_policy_entry e{};
    e.type = type;
    e.len = len;
    return e;
}

void neigh_policies_init() {
    nda_policy[NDA_UNSPEC].strict_start_type = NDA_NH_ID;
    nda_policy[NDA_DST] = policy(NLA_BINARY, NEIGH_MAX_ADDR_LEN);
    nda_policy[NDA_LLADDR] = policy(NLA_BINARY, NEIGH_MAX_ADDR_LEN);
    nda_policy[NDA_CACHEINFO] = policy(NLA_BINARY, sizeof(nda_cacheinfo));
    nda_policy[NDA_PROBES] = policy(NLA_U32);
    nda_policy[NDA_VLAN] = policy(NLA_U16);
    nda_policy[NDA_PORT] = policy(NLA_U16);
    nda_policy[NDA_VNI] = policy(NLA_U32);
    nda_policy[NDA_IFINDEX] = policy(NLA_U32);
    nda_policy[NDA_MASTER] = policy(NLA_U32);
    nda_policy[NDA_PROTOCOL] = policy(NLA_U8);
    nda_policy[NDA_NH_ID] = policy(NLA_U32);
    nda_policy[NDA_FDB_EXT_ATTRS] = policy(NLA_NESTED);
    nda_policy[NDA_FLAGS_EXT] = policy(NLA_U32);
    nda_policy[NDA_FLAGS_EXT].validation_type = NLA_VALIDATE_MASK;
    nda_policy[NDA_FLAGS_EXT].mask = NTF_EXT_MANAGED | NTF_EXT_VALIDATED;

    ndt_policy[NDTA_NAME] = policy(NLA_STRING);
    ndt_policy[NDTA_THRESH1] = policy(NLA_U32);
    ndt_policy[NDTA_THRESH2] = policy(NLA_U32);
    ndt_policy[NDTA_THRESH3] = policy(NLA_U32);
    ndt_policy[NDTA_GC_INTERVAL] = policy(NLA_U64);
    ndt_policy[NDTA_PARMS] = policy(NLA_NESTED);

    ndtp_policy[NDTPA_IFINDEX] = policy(NLA_U32);
    static const int u32_types[] = {NDTPA_QUEUE_LEN,    NDTPA_QUEUE_LENBYTES, NDTPA_PROXY_QLEN,    NDTPA_APP_PROBES,
                                    NDTPA_UCAST_PROBES, NDTPA_MCAST_PROBES,   NDTPA_MCAST_REPROBES};
    static const int u64_types[] = {NDTPA_BASE_REACHABLE_TIME, NDTPA_GC_STALETIME, NDTPA_DELAY_PROBE_TIME,
                                    NDTPA_RETRANS_TIME,        NDTPA_ANYCAST_DELAY, NDTPA_PROXY_DELAY,
                                    NDTPA_LOCKTIME};
    for (int t : u32_types) ndtp_policy[t] = policy(NLA_U32);
    for (int t : u64_types) ndtp_policy[t] = policy(NLA_U64);
    ndtp_policy[NDTPA_INTERVAL_PROBE_TIME_MS] = policy(NLA_U64);
    ndtp_policy[NDTPA_INTERVAL_PROBE_TIME_MS].validation_type = NLA_VALIDATE_MIN;
    ndtp_policy[NDTPA_INTERVAL_PROBE_TIME_MS].min = 1;
}

u32 clock_ticks(unsigned long j) { return (u32)(j / (HZ / USER_HZ)); }

size_t neigh_msg_size() {
    return NLMSG_ALIGN(sizeof(ndmsg)) + nla_total_size(NEIGH_MAX_ADDR_LEN) + nla_total_size(NEIGH_MAX_ADDR_LEN) +
           nla_total_size(sizeof(nda_cacheinfo)) + nla_total_size(4) + nla_total_size(1) + nla_total_size(4);
}

int neigh_fill_entry_msg(skbuff* skb, neighbour* n, u32 pid, u32 seq, int type, unsigned flags, bool locked = false) {
    nlmsghdr* nlh = nlmsg_put(skb, pid, seq, type, sizeof(ndmsg), (int)flags);
    if (!nlh) return -EMSGSIZE;
    auto* ndm = (ndmsg*)nlmsg_data(nlh);
    ndm->ndm_family = (u8)n->tbl->family;
    ndm->ndm_pad1 = 0;
    ndm->ndm_pad2 = 0;
    ndm->ndm_flags = (u8)n->flags;
    ndm->ndm_type = n->type;
    ndm->ndm_ifindex = n->dev->ifindex;
    if (nla_put(skb, NDA_DST, (int)n->tbl->key_len, n->primary_key)) goto fail;
    {
        if (!locked) spin_lock_bh(&n->lock);
        ndm->ndm_state = n->nud_state;
        if (n->nud_state & NUD_VALID) {
            char haddr[MAX_ADDR_LEN];
            neigh_ha_snapshot(haddr, n, n->dev);
            if (nla_put(skb, NDA_LLADDR, n->dev->addr_len, haddr)) {
                if (!locked) spin_unlock_bh(&n->lock);
                goto fail;
            }
        }
        unsigned long now = jiffies;
        nda_cacheinfo ci = {clock_ticks(now - n->confirmed), clock_ticks(now - n->used),
                            clock_ticks(now - n->updated), refcount_read(&n->refcnt) - 1};
        if (!locked) spin_unlock_bh(&n->lock);
        if (nla_put(skb, NDA_CACHEINFO, sizeof(ci), &ci) ||
            nla_put_u32(skb, NDA_PROBES, (u32)atomic_read(&n->probes)))
            goto fail;
    }
    if (n->protocol && nla_put_u8(skb, NDA_PROTOCOL, n->protocol)) goto fail;
    if ((n->flags >> NTF_EXT_SHIFT) && nla_put_u32(skb, NDA_FLAGS_EXT, n->flags >> NTF_EXT_SHIFT)) goto fail;
    nlmsg_end(skb, nlh);
    return 0;
fail:
    nlmsg_cancel(skb, nlh);
    return -EMSGSIZE;
}

int pneigh_fill_msg(skbuff* skb, pneigh_entry* pn, neighbour_table* tbl, u32 pid, u32 seq, int type,
                    unsigned flags) {
    nlmsghdr* nlh = nlmsg_put(skb, pid, seq, type, sizeof(ndmsg), (int)flags);
    if (!nlh) return -EMSGSIZE;
    auto* ndm = (ndmsg*)nlmsg_data(nlh);
    *ndm = {};
    ndm->ndm_family = (u8)tbl->family;
    ndm->ndm_flags = (u8)(pn->flags | NTF_PROXY);
    ndm->ndm_type = 1;
    ndm->ndm_ifindex = pn->dev ? pn->dev->ifindex : 0;
    ndm->ndm_state = NUD_NONE;
    if (nla_put(skb, NDA_DST, (int)tbl->key_len, pn->key) ||
        (pn->protocol && nla_put_u8(skb, NDA_PROTOCOL, pn->protocol)) ||
        ((pn->flags >> NTF_EXT_SHIFT) && nla_put_u32(skb, NDA_FLAGS_EXT, pn->flags >> NTF_EXT_SHIFT))) {
        nlmsg_cancel(skb, nlh);
        return -EMSGSIZE;
    }
    nlmsg_end(skb, nlh);
    return 0;
}

int neigh_parse_header(const nlmsghdr* nlh, nlattr** tb, netlink_ext_ack* extack) {
    if (nlmsg_len(nlh) < (int)sizeof(ndmsg)) return -EINVAL;
    return __nla_parse(tb, NDA_MAX, nlmsg_attrdata(nlh, sizeof(ndmsg)), nlmsg_attrlen(nlh, sizeof(ndmsg)), nda_policy,
                       NL_VALIDATE_LIBERAL, extack);
}

int neigh_rtm_new(skbuff* skb, nlmsghdr* nlh, netlink_ext_ack* extack) {
    ASSERT_RTNL();
    net* ns = sock_net(skb->sk);
    nlattr* tb[NDA_MAX + 1] = {};
    int err = neigh_parse_header(nlh, tb, extack);
    if (err < 0) return err;
    if (!tb[NDA_DST]) {
        NL_SET_ERR_MSG(extack, "Network address not specified");
        return -EINVAL;
    }
    const auto* ndm = (const ndmsg*)nlmsg_data(nlh);
    u32 ndm_flags = ndm->ndm_flags;
    if (tb[NDA_FLAGS_EXT]) ndm_flags |= nla_get_u32(tb[NDA_FLAGS_EXT]) << NTF_EXT_SHIFT;
    net_device* dev = nullptr;
    if (ndm->ndm_ifindex) {
        dev = __dev_get_by_index(ns, ndm->ndm_ifindex);
        if (!dev) return -ENODEV;
        if (tb[NDA_LLADDR] && nla_len(tb[NDA_LLADDR]) < dev->addr_len) {
            NL_SET_ERR_MSG(extack, "Invalid link address");
            return -EINVAL;
        }
    }
    neighbour_table* tbl = neigh_table_for_family(ndm->ndm_family);
    if (!tbl) return -EAFNOSUPPORT;
    if (nla_len(tb[NDA_DST]) < (int)tbl->key_len) {
        NL_SET_ERR_MSG(extack, "Invalid network address");
        return -EINVAL;
    }
    const void* dst = nla_data(tb[NDA_DST]);
    const u8* lladdr = tb[NDA_LLADDR] ? (const u8*)nla_data(tb[NDA_LLADDR]) : nullptr;
    u8 protocol = tb[NDA_PROTOCOL] ? nla_get_u8(tb[NDA_PROTOCOL]) : 0;
    if (ndm_flags & NTF_PROXY) {
        if (ndm_flags & (NTF_MANAGED | NTF_VALIDATED)) {
            NL_SET_ERR_MSG(extack, "Invalid NTF_* flag combination");
            return -EINVAL;
        }
        return pneigh_add(tbl, ns, dst, dev, ndm_flags, protocol, ndm->ndm_state & NUD_PERMANENT);
    }
    if (!dev) {
        NL_SET_ERR_MSG(extack, "Device not specified");
        return -EINVAL;
    }
    if (tbl->allow_add && !tbl->allow_add(dev, extack)) return -EINVAL;
    u32 flags;
    neighbour* n = neigh_find_entry(tbl, dst, dev);
    if (!n) {
        if (!(nlh->nlmsg_flags & NLM_F_CREATE)) return -ENOENT;
        if ((ndm->ndm_state & NUD_PERMANENT) && (ndm_flags & NTF_MANAGED)) {
            NL_SET_ERR_MSG(extack, "Invalid NTF_* flag for permanent entry");
            return -EINVAL;
        }
        if (ndm_flags & NTF_VALIDATED) {
            u8 state = (ndm_flags & (NTF_USE | NTF_MANAGED)) ? NUD_NONE : (u8)ndm->ndm_state;
            if (!(state & NUD_VALID)) {
                NL_SET_ERR_MSG(extack, "Cannot create externally validated neighbor with an invalid state");
                return -EINVAL;
            }
        }
        bool exempt = (ndm->ndm_state & NUD_PERMANENT) || (ndm_flags & (NTF_EXT_LEARNED | NTF_VALIDATED));
        n = neigh_create_full(tbl, dst, dev, ndm_flags & (NTF_EXT_LEARNED | NTF_MANAGED | NTF_VALIDATED), exempt,
                              true);
        if (IS_ERR(n)) return (int)PTR_ERR(n);
        flags = NEIGH_UPDATE_F_ADMIN | NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_OVERRIDE_ISROUTER;
    } else {
        if (nlh->nlmsg_flags & NLM_F_EXCL) {
            neigh_release_ref(n);
            return -EEXIST;
        }
        if (ndm_flags & NTF_VALIDATED) {
            u8 state = (ndm_flags & (NTF_USE | NTF_MANAGED)) ? (u8)(n->nud_state & ~NUD_PERMANENT)
                                                             : (u8)ndm->ndm_state;
            if (!(state & NUD_VALID)) {
                NL_SET_ERR_MSG(extack, "Cannot mark neighbor as externally validated with an invalid state");
                neigh_release_ref(n);
                return -EINVAL;
            }
        }
        flags = NEIGH_UPDATE_F_ADMIN;
        if (nlh->nlmsg_flags & NLM_F_REPLACE) flags |= NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_OVERRIDE_ISROUTER;
    }
    if (protocol) n->protocol = protocol;
    if (ndm_flags & NTF_EXT_LEARNED) flags |= NEIGH_UPDATE_F_EXT_LEARNED;
    if (ndm_flags & NTF_ROUTER) flags |= NEIGH_UPDATE_F_ISROUTER;
    if (ndm_flags & NTF_MANAGED) flags |= NEIGH_UPDATE_F_MANAGED;
    if (ndm_flags & NTF_USE) flags |= NEIGH_UPDATE_F_USE;
    if (ndm_flags & NTF_VALIDATED) flags |= NEIGH_UPDATE_F_EXT_VALIDATED;
    err = neigh_update_entry(n, lladdr, (u8)ndm->ndm_state, flags, NETLINK_CB(skb).portid, extack);
    if (!err && (ndm_flags & (NTF_USE | NTF_MANAGED))) neigh_touch_resolve(n, nullptr);
    neigh_release_ref(n);
    return err;
}

int neigh_rtm_del(skbuff* skb, nlmsghdr* nlh, netlink_ext_ack* extack) {
    ASSERT_RTNL();
    net* ns = sock_net(skb->sk);
    if (nlmsg_len(nlh) < (int)sizeof(ndmsg)) return -EINVAL;
    nlattr* dst_attr = nla_find(nlmsg_attrdata(nlh, sizeof(ndmsg)), nlmsg_attrlen(nlh, sizeof(ndmsg)), NDA_DST);
    if (!dst_attr) {
        NL_SET_ERR_MSG(extack, "Network address not specified");
        return -EINVAL;
    }
    const auto* ndm = (const ndmsg*)nlmsg_data(nlh);
    net_device* dev = nullptr;
    if (ndm->ndm_ifindex && !(dev = __dev_get_by_index(ns, ndm->ndm_ifindex))) return -ENODEV;
    neighbour_table* tbl = neigh_table_for_family(ndm->ndm_family);
    if (!tbl) return -EAFNOSUPPORT;
    if (nla_len(dst_attr) < (int)tbl->key_len) {
        NL_SET_ERR_MSG(extack, "Invalid network address");
        return -EINVAL;
    }
    if (ndm->ndm_flags & NTF_PROXY) return pneigh_remove(tbl, ns, nla_data(dst_attr), dev);
    if (!dev) return -EINVAL;
    neighbour* n = neigh_find_entry(tbl, nla_data(dst_attr), dev);
    if (!n) return -ENOENT;
    int err = neigh_update_entry(n, nullptr, NUD_FAILED, NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ADMIN,
                                 NETLINK_CB(skb).portid, extack);
    spin_lock_bh(&tbl->lock);
    neigh_release_ref(n);
    neigh_remove_deleted(n);
    spin_unlock_bh(&tbl->lock);
    return err;
}

int neigh_rtm_get(skbuff* skb, nlmsghdr* nlh, netlink_ext_ack* extack) {
    net* ns = sock_net(skb->sk);
    if (nlh->nlmsg_len < NLMSG_HDRLEN + sizeof(ndmsg)) {
        NL_SET_ERR_MSG(extack, "Invalid header for neighbor get request");
        return -EINVAL;
    }
    const auto* ndm = (const ndmsg*)nlmsg_data(nlh);
    if (ndm->ndm_pad1 || ndm->ndm_pad2 || ndm->ndm_state || ndm->ndm_type) {
        NL_SET_ERR_MSG(extack, "Invalid values in header for neighbor get request");
        return -EINVAL;
    }
    if (ndm->ndm_flags & ~NTF_PROXY) {
        NL_SET_ERR_MSG(extack, "Invalid flags in header for neighbor get request");
        return -EINVAL;
    }
    if (!(ndm->ndm_flags & NTF_PROXY) && !ndm->ndm_ifindex) {
        NL_SET_ERR_MSG(extack, "No device specified");
        return -EINVAL;
    }
    nlattr* tb[NDA_MAX + 1] = {};
    int err = __nla_parse(tb, NDA_MAX, nlmsg_attrdata(nlh, sizeof(ndmsg)), nlmsg_attrlen(nlh, sizeof(ndmsg)),
                          nda_policy, NL_VALIDATE_STRICT, extack);
    if (err < 0) return err;
    if (!tb[NDA_DST]) {
        if (extack) extack->miss_type = NDA_DST;
        return -EINVAL;
    }
    for (int i = 0; i <= NDA_MAX; i++) {
        if (tb[i] && i != NDA_DST) {
            NL_SET_ERR_MSG(extack, "Unsupported attribute in neighbor get request");
            return -EINVAL;
        }
    }
    neighbour_table* tbl = neigh_table_for_family(ndm->ndm_family);
    if (!tbl) {
        NL_SET_ERR_MSG(extack, "Unsupported family in header for neighbor get request");
        return -EAFNOSUPPORT;
    }
    if (nla_len(tb[NDA_DST]) != (int)tbl->key_len) {
        NL_SET_ERR_MSG(extack, "Invalid network address in neighbor get request");
        return -EINVAL;
    }
    const void* dst = nla_data(tb[NDA_DST]);
    net_device* dev = nullptr;
    if (ndm->ndm_ifindex) {
        dev = __dev_get_by_index(ns, ndm->ndm_ifindex);
        if (!dev) {
            NL_SET_ERR_MSG(extack, "Unknown device ifindex");
            return -ENODEV;
        }
    }
    skbuff* msg = nlmsg_new(neigh_msg_size(), GFP_KERNEL);
    if (!msg) return -ENOBUFS;
    u32 pid = NETLINK_CB(skb).portid;
    if (ndm->ndm_flags & NTF_PROXY) {
        pneigh_entry* pn = pneigh_find(tbl, ns, dst, dev);
        if (!pn) {
            kfree_skb(msg);
            NL_SET_ERR_MSG(extack, "Proxy neighbour entry not found");
            return -ENOENT;
        }
        err = pneigh_fill_msg(msg, pn, tbl, pid, nlh->nlmsg_seq, RTM_NEWNEIGH, 0);
    } else {
        neighbour* n = neigh_find_entry(tbl, dst, dev);
        if (!n) {
            kfree_skb(msg);
            NL_SET_ERR_MSG(extack, "Neighbour entry not found");
            return -ENOENT;
        }
        err = neigh_fill_entry_msg(msg, n, pid, nlh->nlmsg_seq, RTM_NEWNEIGH, 0);
        neigh_release_ref(n);
    }
    if (err < 0) {
        kfree_skb(msg);
        return err;
    }
    return rtnl_send_to_portid(msg, ns, pid);
}

bool neigh_filtered_out(const net_device* dev, int filter_idx, int filter_master) {
    if (filter_idx && dev->ifindex != filter_idx) return true;
    if (filter_master) {
        net_device* master = netdev_master_upper_dev_get((net_device*)dev);
        if (filter_master == -1) return master != nullptr;
        if (!master || master->ifindex != filter_master) return true;
    }
    return false;
}

// cb->args: 0 table slot, 1 bucket, 2 index in the bucket.
int neigh_rtm_dump(skbuff* skb, netlink_callback* cb) {
    const nlmsghdr* nlh = cb->nlh;
    netlink_ext_ack* extack = cb->extack;
    net* ns = sock_net(skb->sk);
    nlattr* tb[NDA_MAX + 1] = {};
    int filter_idx = 0, filter_master = 0;
    bool proxy = false;
    if (cb->strict_check) {
        if (nlh->nlmsg_len < NLMSG_HDRLEN + sizeof(ndmsg)) {
            NL_SET_ERR_MSG(extack, "Invalid header for neighbor dump request");
            return -EINVAL;
        }
        const auto* ndm = (const ndmsg*)nlmsg_data(nlh);
        if (ndm->ndm_pad1 || ndm->ndm_pad2 || ndm->ndm_ifindex || ndm->ndm_state || ndm->ndm_type) {
            NL_SET_ERR_MSG(extack, "Invalid values in header for neighbor dump request");
            return -EINVAL;
        }
        if (ndm->ndm_flags & ~NTF_PROXY) {
            NL_SET_ERR_MSG(extack, "Invalid flags in header for neighbor dump request");
            return -EINVAL;
        }
        int err = __nla_parse(tb, NDA_MAX, nlmsg_attrdata(nlh, sizeof(ndmsg)), nlmsg_attrlen(nlh, sizeof(ndmsg)),
                              nda_policy, NL_VALIDATE_STRICT, extack);
        if (err < 0) return err;
        for (int i = 0; i <= NDA_MAX; i++) {
            if (tb[i] && i != NDA_IFINDEX && i != NDA_MASTER) {
                NL_SET_ERR_MSG(extack, "Unsupported attribute in neighbor dump request");
                return -EINVAL;
            }
        }
    } else if (nlmsg_len(nlh) >= (int)sizeof(ndmsg)) {
        __nla_parse(tb, NDA_MAX, nlmsg_attrdata(nlh, sizeof(ndmsg)), nlmsg_attrlen(nlh, sizeof(ndmsg)), nda_policy,
                    NL_VALIDATE_LIBERAL, nullptr);
    }
    if (tb[NDA_IFINDEX] && nla_len(tb[NDA_IFINDEX]) >= 4) filter_idx = (int)nla_get_u32(tb[NDA_IFINDEX]);
    if (tb[NDA_MASTER] && nla_len(tb[NDA_MASTER]) >= 4) filter_master = (int)nla_get_u32(tb[NDA_MASTER]);
    int family = nlmsg_len(nlh) >= 1 ? ((const u8*)nlmsg_data(nlh))[0] : 0;
    if (nlmsg_len(nlh) >= (int)sizeof(ndmsg) && ((const ndmsg*)nlmsg_data(nlh))->ndm_flags == NTF_PROXY) proxy = true;
    unsigned flags = NLM_F_MULTI | ((filter_idx || filter_master) ? NLM_F_DUMP_FILTERED : 0);
    u32 pid = NETLINK_CB(cb->skb).portid;
    for (int t = (int)cb->args[0]; t < NEIGH_NR_TABLES; t++) {
        neighbour_table* tbl = neigh_table_for_family(t == NEIGH_ARP_TABLE ? 2 : 10);
        if (!tbl || (family && tbl->family != family)) continue;
        if (t > cb->args[0]) cb->args[1] = cb->args[2] = 0;
        cb->args[0] = t;
        rcu_read_lock();
        if (!proxy) {
            neigh_hash_table* nht = rcu_dereference(tbl->nht);
            for (unsigned h = (unsigned)cb->args[1]; h < (1u << nht->hash_shift); h++) {
                int idx = 0;
                neighbour* n;
                hlist_for_each_entry(n, &nht->hash_heads[h], hash_link) {
                    if (idx < cb->args[2] || dev_net(n->dev) != ns || neigh_filtered_out(n->dev, filter_idx, filter_master)) {
                        if (dev_net(n->dev) == ns && !neigh_filtered_out(n->dev, filter_idx, filter_master)) idx++;
                        continue;
                    }
                    if (neigh_fill_entry_msg(skb, n, pid, cb->nlh->nlmsg_seq, RTM_NEWNEIGH, flags) < 0) {
                        cb->args[1] = h;
                        cb->args[2] = idx;
                        rcu_read_unlock();
                        return (int)skb->len;
                    }
                    idx++;
                }
                cb->args[2] = 0;
            }
        } else {
            for (unsigned h = (unsigned)cb->args[1]; h <= PNEIGH_HASHMASK; h++) {
                int idx = 0;
                for (pneigh_entry* pn = tbl->phash_buckets[h]; pn; pn = pn->next) {
                    if (pn->net_ns != ns || (pn->dev && neigh_filtered_out(pn->dev, filter_idx, filter_master)) ||
                        (!pn->dev && (filter_idx || filter_master > 0)))
                        continue;
                    if (idx++ < cb->args[2]) continue;
                    if (pneigh_fill_msg(skb, pn, tbl, pid, cb->nlh->nlmsg_seq, RTM_NEWNEIGH, flags) < 0) {
                        cb->args[1] = h;
                        cb->args[2] = idx - 1;
                        rcu_read_unlock();
                        return (int)skb->len;
                    }
                }
                cb->args[2] = 0;
            }
        }
        rcu_read_unlock();
        cb->args[1] = 0;
        cb->args[0] = t + 1;
    }
    return (int)skb->len;
}

// ---- tables ----

int neigh_fill_parms(skbuff* skb, neighbour_params* p) {
    nlattr* nest = nla_nest_start_noflag(skb, NDTA_PARMS);
    if (!nest) return -ENOBUFS;
    struct {
        int type, index;
    } u32s[] = {{NDTPA_QUEUE_LENBYTES, NEIGH_VAR_QUEUE_LEN_BYTES}, {NDTPA_QUEUE_LEN, -1},
                {NDTPA_PROXY_QLEN, NEIGH_VAR_PROXY_QLEN},          {NDTPA_APP_PROBES, NEIGH_VAR_APP_PROBES},
                {NDTPA_UCAST_PROBES, NEIGH_VAR_UCAST_PROBES},      {NDTPA_MCAST_PROBES, NEIGH_VAR_MCAST_PROBES},
                {NDTPA_MCAST_REPROBES, NEIGH_VAR_MCAST_REPROBES}};
    struct {
        int type, index;
    } u64s[] = {{NDTPA_REACHABLE_TIME, -1},
                {NDTPA_BASE_REACHABLE_TIME, NEIGH_VAR_BASE_REACHABLE_TIME},
                {NDTPA_GC_STALETIME, NEIGH_VAR_GC_STALETIME},
                {NDTPA_DELAY_PROBE_TIME, NEIGH_VAR_DELAY_PROBE_TIME},
                {NDTPA_RETRANS_TIME, NEIGH_VAR_RETRANS_TIME},
                {NDTPA_ANYCAST_DELAY, NEIGH_VAR_ANYCAST_DELAY},
                {NDTPA_PROXY_DELAY, NEIGH_VAR_PROXY_DELAY},
                {NDTPA_LOCKTIME, NEIGH_VAR_LOCKTIME},
                {NDTPA_INTERVAL_PROBE_TIME_MS, NEIGH_VAR_INTERVAL_PROBE_TIME_MS}};
    if (p->dev && nla_put_u32(skb, NDTPA_IFINDEX, (u32)p->dev->ifindex)) goto cancel;
    if (nla_put_u32(skb, NDTPA_REFCNT, refcount_read(&p->refcnt))) goto cancel;
    for (auto& a : u32s) {
        u32 v = a.index < 0 ? (u32)(neigh_var(p, NEIGH_VAR_QUEUE_LEN_BYTES) / NEIGH_QUEUE_LEN_UNIT)
                            : (u32)neigh_var(p, a.index);
        if (nla_put_u32(skb, a.type, v)) goto cancel;
    }
    for (auto& a : u64s) {
        u64 v = jiffies_to_msecs((unsigned long)(a.index < 0 ? p->reachable_time : neigh_var(p, a.index)));
        if (nla_put_u64_64bit(skb, a.type, v, NDTPA_PAD)) goto cancel;
    }
    nla_nest_end(skb, nest);
    return 0;
cancel:
    nla_nest_cancel(skb, nest);
    return -EMSGSIZE;
}

int neigh_fill_table_msg(skbuff* skb, neighbour_table* tbl, u32 pid, u32 seq, int type, unsigned flags) {
    nlmsghdr* nlh = nlmsg_put(skb, pid, seq, type, sizeof(ndtmsg), (int)flags);
    if (!nlh) return -EMSGSIZE;
    auto* ndtm = (ndtmsg*)nlmsg_data(nlh);
    *ndtm = {};
    ndtm->ndtm_family = (u8)tbl->family;
    spin_lock_bh(&tbl->lock);
    unsigned long now = jiffies;
    neigh_hash_table* nht = tbl->nht;
    ndt_config cfg = {(u16)tbl->key_len,
                      (u16)tbl->entry_size,
                      (u32)atomic_read(&tbl->entries),
                      jiffies_to_msecs(now - tbl->last_flush),
                      jiffies_to_msecs(now - tbl->last_rand),
                      nht->hash_rnd[0],
                      (1u << nht->hash_shift) - 1,
                      0,
                      tbl->proxy_queue.qlen};
    const neigh_statistics* st = per_cpu_ptr(tbl->stats, 0);
    ndt_stats ndst = {st->allocs,           st->destroys,         st->hash_grows,       st->res_failed,
                      st->lookups,          st->hits,             st->rcv_probes_mcast, st->rcv_probes_ucast,
                      st->periodic_gc_runs, st->forced_gc_runs,   st->table_fulls};
    bool bad = nla_put_string(skb, NDTA_NAME, tbl->id) ||
               nla_put_u64_64bit(skb, NDTA_GC_INTERVAL, jiffies_to_msecs((unsigned long)tbl->gc_interval), NDTA_PAD) ||
               nla_put_u32(skb, NDTA_THRESH1, (u32)tbl->gc_thresh1) ||
               nla_put_u32(skb, NDTA_THRESH2, (u32)tbl->gc_thresh2) ||
               nla_put_u32(skb, NDTA_THRESH3, (u32)tbl->gc_thresh3) || nla_put(skb, NDTA_CONFIG, sizeof(cfg), &cfg) ||
               nla_put_64bit(skb, NDTA_STATS, sizeof(ndst), &ndst, NDTA_PAD) || neigh_fill_parms(skb, &tbl->parms);
    spin_unlock_bh(&tbl->lock);
    if (bad) {
        nlmsg_cancel(skb, nlh);
        return -EMSGSIZE;
    }
    nlmsg_end(skb, nlh);
    return 0;
}

int neigh_fill_parms_msg(skbuff* skb, neighbour_table* tbl, neighbour_params* p, u32 pid, u32 seq, int type,
                         unsigned flags) {
    nlmsghdr* nlh = nlmsg_put(skb, pid, seq, type, sizeof(ndtmsg), (int)flags);
    if (!nlh) return -EMSGSIZE;
    auto* ndtm = (ndtmsg*)nlmsg_data(nlh);
    *ndtm = {};
    ndtm->ndtm_family = (u8)tbl->family;
    spin_lock_bh(&tbl->lock);
    bool bad = nla_put_string(skb, NDTA_NAME, tbl->id) || neigh_fill_parms(skb, p);
    spin_unlock_bh(&tbl->lock);
    if (bad) {
        nlmsg_cancel(skb, nlh);
        return -EMSGSIZE;
    }
    nlmsg_end(skb, nlh);
    return 0;
}

// cb->args: 0 table slot, 1 parameter record index.
int neigh_table_rtm_dump(skbuff* skb, netlink_callback* cb) {
    const nlmsghdr* nlh = cb->nlh;
    netlink_ext_ack* extack = cb->extack;
    net* ns = sock_net(skb->sk);
    if (cb->strict_check) {
        if (nlh->nlmsg_len < NLMSG_HDRLEN + 4u) {
            NL_SET_ERR_MSG(extack, "Invalid header for neighbor table dump request");
            return -EINVAL;
        }
        const auto* ndtm = (const ndtmsg*)nlmsg_data(nlh);
        if (ndtm->ndtm_pad1 || ndtm->ndtm_pad2) {
            NL_SET_ERR_MSG(extack, "Invalid values in header for neighbor table dump request");
            return -EINVAL;
        }
        if (nlmsg_attrlen(nlh, sizeof(ndtmsg))) {
            NL_SET_ERR_MSG(extack, "Invalid data after header in neighbor table dump request");
            return -EINVAL;
        }
    }
    int family = nlmsg_len(nlh) >= 1 ? ((const u8*)nlmsg_data(nlh))[0] : 0;
    u32 pid = NETLINK_CB(cb->skb).portid;
    for (int t = (int)cb->args[0]; t < NEIGH_NR_TABLES; t++) {
        neighbour_table* tbl = neigh_table_for_family(t == NEIGH_ARP_TABLE ? 2 : 10);
        if (!tbl || (family && tbl->family != family)) continue;
        if (t > cb->args[0]) cb->args[1] = 0;
        cb->args[0] = t;
        if (!cb->args[1]) {
            if (neigh_fill_table_msg(skb, tbl, pid, nlh->nlmsg_seq, RTM_NEWNEIGHTBL, NLM_F_MULTI) < 0) break;
            cb->args[1] = 1;
        }
        long idx = 1;
        neighbour_params* p;
        bool full = false;
        list_for_each_entry(p, &tbl->parms_list, list) {
            if (p == &tbl->parms || p->net_ns != ns) continue;
            if (idx++ < cb->args[1]) continue;
            if (neigh_fill_parms_msg(skb, tbl, p, pid, nlh->nlmsg_seq, RTM_NEWNEIGHTBL, NLM_F_MULTI) < 0) {
                full = true;
                break;
            }
            cb->args[1] = idx;
        }
        if (full) break;
        cb->args[0] = t + 1;
        cb->args[1] = 0;
    }
    return (int)skb->len;
}

int neigh_table_rtm_set(skbuff* skb, nlmsghdr* nlh, netlink_ext_ack* extack) {
    net* ns = sock_net(skb->sk);
    nlattr* tb[NDTA_MAX + 1] = {};
    if (nlmsg_len(nlh) < (int)sizeof(ndtmsg)) return -EINVAL;
    int err = __nla_parse(tb, NDTA_MAX, nlmsg_attrdata(nlh, sizeof(ndtmsg)), nlmsg_attrlen(nlh, sizeof(ndtmsg)),
                          ndt_policy, NL_VALIDATE_LIBERAL, extack);
    if (err < 0) return err;
    if (!tb[NDTA_NAME]) return -EINVAL;
    int family = ((const ndtmsg*)nlmsg_data(nlh))->ndtm_family;
    neighbour_table* tbl = nullptr;
    for (int t = 0; t < NEIGH_NR_TABLES && !tbl; t++) {
        neighbour_table* c = neigh_table_for_family(t == NEIGH_ARP_TABLE ? 2 : 10);
        if (c && (!family || c->family == family) && !nla_strcmp(tb[NDTA_NAME], c->id)) tbl = c;
    }
    if (!tbl) return -ENOENT;
    spinlock_bh_guard g(&tbl->lock);
    if (tb[NDTA_PARMS]) {
        nlattr* tbp[NDTPA_MAX + 1] = {};
        err = __nla_parse(tbp, NDTPA_MAX, (nlattr*)nla_data(tb[NDTA_PARMS]), nla_len(tb[NDTA_PARMS]), ndtp_policy,
                          NL_VALIDATE_LIBERAL, extack);
        if (err < 0) return err;
        int ifindex = tbp[NDTPA_IFINDEX] ? (int)nla_get_u32(tbp[NDTPA_IFINDEX]) : 0;
        neighbour_params* p = nullptr;
        neighbour_params* c;
        list_for_each_entry(c, &tbl->parms_list, list) {
            if ((c->dev && c->dev->ifindex == ifindex && dev_net(c->dev) == ns) ||
                (!c->dev && !ifindex && ns == &init_net)) {
                p = c;
                break;
            }
        }
        if (!p) return -ENOENT;
        struct {
            int type, index;
            bool ms;
        } map[] = {{NDTPA_QUEUE_LENBYTES, NEIGH_VAR_QUEUE_LEN_BYTES, false},
                   {NDTPA_PROXY_QLEN, NEIGH_VAR_PROXY_QLEN, false},
                   {NDTPA_APP_PROBES, NEIGH_VAR_APP_PROBES, false},
                   {NDTPA_UCAST_PROBES, NEIGH_VAR_UCAST_PROBES, false},
                   {NDTPA_MCAST_PROBES, NEIGH_VAR_MCAST_PROBES, false},
                   {NDTPA_MCAST_REPROBES, NEIGH_VAR_MCAST_REPROBES, false},
                   {NDTPA_BASE_REACHABLE_TIME, NEIGH_VAR_BASE_REACHABLE_TIME, true},
                   {NDTPA_GC_STALETIME, NEIGH_VAR_GC_STALETIME, true},
                   {NDTPA_DELAY_PROBE_TIME, NEIGH_VAR_DELAY_PROBE_TIME, true},
                   {NDTPA_INTERVAL_PROBE_TIME_MS, NEIGH_VAR_INTERVAL_PROBE_TIME_MS, true},
                   {NDTPA_RETRANS_TIME, NEIGH_VAR_RETRANS_TIME, true},
                   {NDTPA_ANYCAST_DELAY, NEIGH_VAR_ANYCAST_DELAY, true},
                   {NDTPA_PROXY_DELAY, NEIGH_VAR_PROXY_DELAY, true},
                   {NDTPA_LOCKTIME, NEIGH_VAR_LOCKTIME, true}};
        if (tbp[NDTPA_QUEUE_LEN])
            neigh_var_set(p, NEIGH_VAR_QUEUE_LEN_BYTES, (int)(nla_get_u32(tbp[NDTPA_QUEUE_LEN]) * NEIGH_QUEUE_LEN_UNIT));
        for (auto& m : map) {
            if (!tbp[m.type]) continue;
            int v = m.ms ? (int)msecs_to_jiffies((unsigned)nla_read_u64(tbp[m.type])) : (int)nla_get_u32(tbp[m.type]);
            neigh_var_set(p, m.index, v);
            if (m.type == NDTPA_BASE_REACHABLE_TIME)
                p->reachable_time = (int)neigh_random_reach_time((unsigned long)v);
            if (m.type == NDTPA_DELAY_PROBE_TIME) netevent_notify(NETEVENT_DELAY_PROBE_TIME_UPDATE, p);
        }
    }
    if ((tb[NDTA_THRESH1] || tb[NDTA_THRESH2] || tb[NDTA_THRESH3] || tb[NDTA_GC_INTERVAL]) && ns != &init_net)
        return -ENOENT;
    if (tb[NDTA_THRESH1]) WRITE_ONCE(tbl->gc_thresh1, (int)nla_get_u32(tb[NDTA_THRESH1]));
    if (tb[NDTA_THRESH2]) WRITE_ONCE(tbl->gc_thresh2, (int)nla_get_u32(tb[NDTA_THRESH2]));
    if (tb[NDTA_THRESH3]) WRITE_ONCE(tbl->gc_thresh3, (int)nla_get_u32(tb[NDTA_THRESH3]));
    if (tb[NDTA_GC_INTERVAL])
        WRITE_ONCE(tbl->gc_interval, (int)msecs_to_jiffies((unsigned)nla_read_u64(tb[NDTA_GC_INTERVAL])));
    return 0;
}

const rtnl_handler_spec neigh_handlers[] = {
    {nullptr, 0, RTM_NEWNEIGH, neigh_rtm_new, nullptr, 0},
    {nullptr, 0, RTM_DELNEIGH, neigh_rtm_del, nullptr, 0},
    {nullptr, 0, RTM_GETNEIGH, neigh_rtm_get, neigh_rtm_dump, RTNL_FLAG_DOIT_UNLOCKED | RTNL_FLAG_DUMP_UNLOCKED},
    {nullptr, 0, RTM_GETNEIGHTBL, nullptr, neigh_table_rtm_dump, 0},
    {nullptr, 0, RTM_SETNEIGHTBL, neigh_table_rtm_set, nullptr, RTNL_FLAG_DOIT_UNLOCKED},
};

int neigh_rtnl_init() {
    neigh_policies_init();
    return rtnl_register_handlers(neigh_handlers, (int)(sizeof(neigh_handlers) / sizeof(neigh_handlers[0])));
}
subsys_initcall(neigh_rtnl_init);

}  // namespace

extern "C" {

namespace {

void neigh_notify(neighbour* n, int type, int flags, u32 pid, bool locked) {
    net* ns = dev_net(n->dev);
    skbuff* skb = nlmsg_new(neigh_msg_size(), GFP_ATOMIC);
    int err = -ENOBUFS;
    if (skb) {
        err = neigh_fill_entry_msg(skb, n, pid, 0, type, (unsigned)flags, locked);
        if (err < 0) {
            WARN_ON(err == -EMSGSIZE);
            kfree_skb(skb);
        } else {
            rtnl_send_notification(skb, ns, pid, RTNLGRP_NEIGH, nullptr, GFP_ATOMIC);
            return;
        }
    }
    rtnl_mark_group_error(ns, RTNLGRP_NEIGH, err);
}

}  // namespace

void neigh_send_notify(neighbour* n, int type, int flags, u32 pid) { neigh_notify(n, type, flags, pid, false); }

void neigh_send_notify_locked(neighbour* n, int type, int flags, u32 pid) { neigh_notify(n, type, flags, pid, true); }

void neigh_notify_app_probe(neighbour* n) { neigh_send_notify(n, RTM_GETNEIGH, NLM_F_REQUEST, 0); }

}  // extern "C"
