// The forwarding table's frontend: the namespace's two tables, the IPv4
// route requests of routing netlink, the FIB-lookup netlink protocol, the
// kernel routes of interface addresses kept in step with address and device
// events, address-type questions and the IPv4 family of the FIB notifier.
#include "fib_lookup.h"

#include <orvex/arp.h>
#include <orvex/bug.h>
#include <orvex/capability.h>
#include <orvex/ip.h>
#include <orvex/uaccess.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/fib_notifier.h>
#include <orvex/gfp.h>
#include <orvex/inetdevice.h>
#include <orvex/init.h>
#include <orvex/kernel.h>
#include <orvex/net_namespace.h>
#include <orvex/netdevice.h>
#include <orvex/netlink.h>
#include <orvex/nlattr.h>
#include <orvex/printk.h>
#include <orvex/route.h>
#include <orvex/rtnetlink.h>
#include <orvex/skbuff.h>
#include <orvex/slab.h>
#include <orvex/sock.h>
#include <orvex/string.h>

// Turns route requests, legacy ioctls and address events into a fib_route_config, which is then
// inserted into or deleted from one of two tries kept per namespace. The request handlers and the
// ioctl take RTNL around a change, while lookups and dumps walk the tries under RCU. Device events
// do not build routes of their own: they replay the addresses or mark paths up or down, then flush
// what died and the route cache. The packet-side helpers at the end ask the main table about a
// packet's sender. ip_fib_init ties this together and has to create the tables before events or
// requests can arrive.
extern "C" fib_route_table* fib_table_get(net* ns, u32 id) {
    return id == RT_TABLE_LOCAL ? READ_ONCE(ns->ipv4.fib_local) : READ_ONCE(ns->ipv4.fib_main);
}

// Looks a flow up in the main table and gives callers a single "no route" answer. A missing table
// and the trie's internal -EAGAIN both come out as -ENETUNREACH, so callers need not know about
// either. Because of FIB_LOOKUP_NOREF a caller that follows pointers in res needs its own RCU read
// section around the call, as fib_reply_source has.
extern "C" int fib_lookup_main(net* ns, const ip_flow_key* flp, fib_lookup_result* res, int flags) {
    fib_route_table* tb = fib_table_get(ns, RT_TABLE_MAIN);
    int err = -ENETUNREACH;
    rcu_read_lock();
    if (tb) err = fib_trie_lookup(tb, flp, res, flags | FIB_LOOKUP_NOREF);
    if (err == -EAGAIN) err = -ENETUNREACH;
    rcu_read_unlock();
    return err;
}

namespace {

// Classifies an address, settling the fixed ranges without a lookup and asking the table for the
// rest. An address no route covers counts as unicast, and so does one whose route leaves through a
// device other than dev when dev is given. Without a table the answer is broadcast, which keeps
// callers from taking the address for a usable unicast one.
unsigned addr_type_of(net* ns, const net_device* dev, u32 addr, u32 tb_id) {
    u32 h = ip4_ntoh(addr);
    if (addr == 0 || addr == 0xffffffffu) return RTN_BROADCAST;
    if ((h & 0xf0000000u) == 0xe0000000u) return RTN_MULTICAST;
    fib_route_table* tb = fib_table_get(ns, tb_id);
    if (!tb) return RTN_BROADCAST;
    unsigned ret = RTN_UNICAST;
    ip_flow_key fl = {};
    fl.daddr = addr;
    fib_lookup_result res;
    rcu_read_lock();
    // The next hop is read before the RCU section ends, since the lookup took no reference on it.
    if (!fib_trie_lookup(tb, &fl, &res, FIB_LOOKUP_NOREF)) {
        if (!dev || dev == res.nhc->nhc_dev) ret = res.type;
    }
    rcu_read_unlock();
    return ret;
}

} // namespace

extern "C" unsigned inet_table_addr_type(net* ns, u32 addr, u32 tb_id) { return addr_type_of(ns, nullptr, addr, tb_id); }
extern "C" unsigned inet_local_addr_type(net* ns, u32 addr) { return addr_type_of(ns, nullptr, addr, RT_TABLE_LOCAL); }
// The device argument is left unnamed because it has no effect here: the address counts as local
// whichever device carries it. inet_dev_addr_route_type is the variant that does look at the
// device.
extern "C" unsigned inet_dev_local_addr_type(net* ns, const net_device*, u32 addr) {
    return addr_type_of(ns, nullptr, addr, RT_TABLE_LOCAL);
}
// Passing dev on narrows the answer to that device. An address that is local on another interface
// comes back as RTN_UNICAST rather than RTN_LOCAL.
extern "C" unsigned inet_dev_addr_route_type(net* ns, const net_device* dev, u32 addr) {
    return addr_type_of(ns, dev, addr, RT_TABLE_LOCAL);
}

// Stamps family and namespace into the caller's info, advances the namespace's sequence number and
// then runs the chain. Callers must hold RTNL, as the plain increment of fib_seq has no other
// protection. A violation is logged once per boot, not on each call, and the event is still
// delivered.
extern "C" int fib4_notify(net* ns, unsigned long event, void* info) {
    static bool warned;
    if (!rtnl_is_locked() && !warned) {
        warned = true;
        printk(KERN_ERR "RTNL: assertion failed at %s (%d)\n", "net/ipv4/fib_notifier", __LINE__);
    }
    fib_notifier_info* i = (fib_notifier_info*)info;
    i->family = 2;
    i->ns = ns;
    ns->ipv4.fib_seq++;
    return fib_notify_chain_call(ns, event, i);
}

namespace {

unsigned fib4_notifier_seq(net* ns) { return (unsigned)ns->ipv4.fib_seq; }
int fib4_notifier_dump(net* ns, notifier_entry* nb, void* extack) {
    return fib_trie_notifier_replay(ns, nb, (netlink_ext_ack*)extack);
}
// Template for the per-namespace registration in fib_namespace_init. The sequence callback lets a
// dump notice that routes changed while it was being replayed to a new listener.
const fib_notifier_family fib4_notifier_tmpl = {2, {}, fib4_notifier_seq, fib4_notifier_dump, nullptr, {}};

}  // namespace

// ---- route requests ----

// The attribute policy of route requests (the route-get request shares it).
nla_policy_entry rtm_ipv4_policy[RTA_MAX + 1];

namespace {

nla_policy_entry make(u8 type, u16 len = 0) {
    nla_policy_entry e{};
    e.type = type;
    e.len = len;
    return e;
}

// Fills the table at run time, so it has to run before the route handlers are registered.
// Attributes without an entry, RTA_VIA among them, get no type check here, which is why parse_via
// checks lengths itself.
void policy_init() {
    // Slot zero describes no attribute but carries a setting for the whole policy: attribute types
    // from RTA_DPORT + 1 upward are validated strictly even when the caller parses liberally.
    rtm_ipv4_policy[RTA_UNSPEC].strict_start_type = RTA_DPORT + 1;
    rtm_ipv4_policy[RTA_DST] = make(NLA_U32);
    rtm_ipv4_policy[RTA_SRC] = make(NLA_U32);
    rtm_ipv4_policy[RTA_IIF] = make(NLA_U32);
    rtm_ipv4_policy[RTA_OIF] = make(NLA_U32);
    rtm_ipv4_policy[RTA_GATEWAY] = make(NLA_U32);
    rtm_ipv4_policy[RTA_PRIORITY] = make(NLA_U32);
    rtm_ipv4_policy[RTA_PREFSRC] = make(NLA_U32);
    rtm_ipv4_policy[RTA_METRICS] = make(NLA_NESTED);
    rtm_ipv4_policy[RTA_MULTIPATH] = make(NLA_BINARY);
    // A zero length sets no upper bound on the multipath payload. The lower bound of 8 bytes is
    // checked in fib_route_config_from_msg.
    rtm_ipv4_policy[RTA_MULTIPATH].len = 0;
    rtm_ipv4_policy[RTA_FLOW] = make(NLA_U32);
    rtm_ipv4_policy[RTA_TABLE] = make(NLA_U32);
    rtm_ipv4_policy[RTA_MARK] = make(NLA_U32);
    rtm_ipv4_policy[RTA_ENCAP_TYPE] = make(NLA_U16);
    rtm_ipv4_policy[RTA_ENCAP] = make(NLA_NESTED);
    rtm_ipv4_policy[RTA_UID] = make(NLA_U32);
    rtm_ipv4_policy[RTA_IP_PROTO] = make(NLA_U8);
    rtm_ipv4_policy[RTA_SPORT] = make(NLA_U16);
    rtm_ipv4_policy[RTA_DPORT] = make(NLA_U16);
    rtm_ipv4_policy[RTA_NH_ID] = make(NLA_U32);
}

// Splits an RTA_VIA payload into a two-byte address family and the address after it. The total
// length must match the family exactly: 6 bytes leave alen at 4 for IPv4, 18 bytes leave 16 for
// IPv6. For shorter payloads alen is negative, but the first check returns before it is used.
int parse_via(const nlattr* nla, fib_route_config* cfg, netlink_ext_ack* extack) {
    int alen = nla_len(nla) - 2;
    if (nla_len(nla) < 2) {
        NL_SET_ERR_MSG(extack, "Invalid attribute length for RTA_VIA");
        return -EINVAL;
    }
    u16 family;
    memcpy(&family, nla_data(nla), 2);
    const u8* addr = (const u8*)nla_data(nla) + 2;
    if (family == 2) {
        if (alen != 4) {
            NL_SET_ERR_MSG(extack, "Invalid IPv4 address in RTA_VIA");
            return -EINVAL;
        }
        cfg->fc_gw_family = 2;
        memcpy(&cfg->fc_gw4, addr, 4);
    } else if (family == 10) {
        if (alen != 16) {
            NL_SET_ERR_MSG(extack, "Invalid IPv6 address in RTA_VIA");
            return -EINVAL;
        }
        cfg->fc_gw_family = 10;
        memcpy(cfg->fc_gw6, addr, 16);
    } else {
        NL_SET_ERR_MSG(extack, "Unsupported address family in RTA_VIA");
        return -EINVAL;
    }
    return 0;
}

// Translates a route message into the config that the trie functions take. The config borrows from
// the message: fc_mx, fc_mp, fc_encap and the nlh pointer refer into it, so the skb must outlive
// cfg. On an early error cfg may not even be zeroed, and callers must not read it after a negative
// return.
int fib_route_config_from_msg(net* ns, skbuff* skb, nlmsghdr* nlh, fib_route_config* cfg, netlink_ext_ack* extack) {
    nlattr* tb[RTA_MAX + 1] = {};
    bool has_gw = false, has_via = false;
    if (nlh->nlmsg_len < (u32)NLMSG_LENGTH(sizeof(rtmsg))) return -EINVAL;
    int err = __nla_parse(tb, RTA_MAX, nlmsg_attrdata(nlh, sizeof(rtmsg)), nlmsg_attrlen(nlh, sizeof(rtmsg)),
                          rtm_ipv4_policy, NL_VALIDATE_LIBERAL, extack);
    if (err < 0) return err;
    memset(cfg, 0, sizeof(*cfg));
    const rtmsg* rtm = (const rtmsg*)nlmsg_data(nlh);
    // The low two bits of the tos byte belong to ECN and change in flight, so a route keyed on
    // them could not match reliably.
    if (rtm->rtm_tos & 0x3) {
        NL_SET_ERR_MSG(extack, "Invalid dsfield (tos): ECN bits must be 0");
        return -EINVAL;
    }
    cfg->fc_dst_len = rtm->rtm_dst_len;
    cfg->fc_dscp = rtm->rtm_tos;
    // The header field has only eight bits. RTA_TABLE, handled in the loop below, overrides it and
    // can carry a larger id.
    cfg->fc_table = rtm->rtm_table;
    cfg->fc_protocol = rtm->rtm_protocol;
    cfg->fc_scope = rtm->rtm_scope;
    cfg->fc_type = rtm->rtm_type;
    cfg->fc_flags = rtm->rtm_flags;
    cfg->fc_nlflags = nlh->nlmsg_flags;
    cfg->fc_nlinfo.portid = NETLINK_CB(skb).portid;
    cfg->fc_nlinfo.nlh = nlh;
    cfg->fc_nlinfo.nl_net = ns;
    if (cfg->fc_type > RTN_MAX) {
        NL_SET_ERR_MSG(extack, "Invalid route type");
        return -EINVAL;
    }
    // Walks by attribute number, not by position in the message, so the result does not depend on
    // the order in which the sender wrote them.
    for (int i = 1; i <= RTA_MAX; i++) {
        nlattr* a = tb[i];
        if (!a) continue;
        switch (i) {
        case RTA_DST: cfg->fc_dst = nla_get_u32(a); break;
        case RTA_OIF: cfg->fc_oif = (int)nla_get_u32(a); break;
        case RTA_GATEWAY:
            has_gw = true;
            cfg->fc_gw4 = nla_get_u32(a);
            if (cfg->fc_gw4) cfg->fc_gw_family = 2;
            break;
        case RTA_VIA:
            has_via = true;
            err = parse_via(a, cfg, extack);
            if (err) return err;
            break;
        case RTA_PRIORITY: cfg->fc_priority = nla_get_u32(a); break;
        case RTA_PREFSRC: cfg->fc_prefsrc = nla_get_u32(a); break;
        case RTA_METRICS:
            cfg->fc_mx = (nlattr*)nla_data(a);
            cfg->fc_mx_len = nla_len(a);
            break;
        case RTA_MULTIPATH:
            if (nla_len(a) < 8) return -EINVAL;
            cfg->fc_mp = (nlattr*)nla_data(a);
            cfg->fc_mp_len = nla_len(a);
            break;
        case RTA_FLOW: cfg->fc_flow = nla_get_u32(a); break;
        case RTA_TABLE: cfg->fc_table = nla_get_u32(a); break;
        case RTA_ENCAP: cfg->fc_encap = a; break;
        case RTA_ENCAP_TYPE:
            NL_SET_ERR_MSG(extack, "CONFIG_LWTUNNEL is not enabled in this kernel");
            return -EOPNOTSUPP;
        case RTA_NH_ID: cfg->fc_nh_id = nla_get_u32(a); break;
        default: break;
        }
    }
    if (cfg->fc_dst_len > 32) {
        NL_SET_ERR_MSG(extack, "Invalid prefix length");
        return -EINVAL;
    }
    if (cfg->fc_dst_len < 32 && (ip4_ntoh(cfg->fc_dst) << cfg->fc_dst_len)) {
        NL_SET_ERR_MSG(extack, "Invalid prefix for given prefix length");
        return -EINVAL;
    }
    // A nexthop id refers to an object that already holds device, gateway and encapsulation, so
    // giving those inline too would leave two competing descriptions of the path.
    if (cfg->fc_nh_id && (cfg->fc_oif || cfg->fc_gw_family || cfg->fc_encap || cfg->fc_mp)) {
        NL_SET_ERR_MSG(extack, "Nexthop specification and nexthop id are mutually exclusive");
        return -EINVAL;
    }
    if (has_gw && has_via) {
        NL_SET_ERR_MSG(extack, "Nexthop configuration can not contain both GATEWAY and VIA");
        return -EINVAL;
    }
    // Zero from both the header and RTA_TABLE means the sender named no table.
    if (!cfg->fc_table) cfg->fc_table = RT_TABLE_MAIN;
    return 0;
}

// Handles RTM_NEWROUTE. The handler is registered as unlocked, so parsing runs without RTNL and
// the lock is held just for the table change. The NLM_F_ flags copied into the config travel with
// it to fib_trie_insert.
int inet_route_new(skbuff* skb, nlmsghdr* nlh, netlink_ext_ack* extack) {
    net* ns = sock_net(skb->sk);
    fib_route_config cfg;
    int err = fib_route_config_from_msg(ns, skb, nlh, &cfg, extack);
    if (err < 0) return err;
    rtnl_lock();
    fib_route_table* tb = fib_table_get(ns, cfg.fc_table);
    if (!tb) err = -ENOBUFS;
    else err = fib_trie_insert(ns, tb, &cfg, extack);
    // Remembers that a local route was added by hand. From then on fib_source_check can no longer
    // rely on the interface address list alone to recognise local sources. Deleting the route does
    // not reset the flag.
    if (!err && cfg.fc_type == RTN_LOCAL) ns->ipv4.fib_has_custom_local_routes = 1;
    rtnl_unlock();
    return err;
}

// Handles RTM_DELROUTE with the same parsing and locking as inet_route_new.
int inet_route_delete(skbuff* skb, nlmsghdr* nlh, netlink_ext_ack* extack) {
    net* ns = sock_net(skb->sk);
    fib_route_config cfg;
    int err = fib_route_config_from_msg(ns, skb, nlh, &cfg, extack);
    if (err < 0) return err;
    rtnl_lock();
    // Checked under RTNL so that the nexthop cannot vanish between this test and the deletion, and
    // so that an unknown id gets its own message instead of "no such route".
    if (cfg.fc_nh_id && !nexthop_find_by_id(ns, cfg.fc_nh_id)) {
        NL_SET_ERR_MSG(extack, "Nexthop id does not exist");
        err = -EINVAL;
    } else {
        fib_route_table* tb = fib_table_get(ns, cfg.fc_table);
        if (!tb) {
            NL_SET_ERR_MSG(extack, "FIB table does not exist");
            err = -ESRCH;
        } else {
            err = fib_trie_delete(ns, tb, &cfg, extack);
        }
    }
    rtnl_unlock();
    return err;
}

// Turns a strictly checked dump request into a filter. Header fields that a dump cannot filter on
// must be zero, and attributes other than RTA_TABLE and RTA_OIF are refused rather than ignored,
// so a sender never gets a broader listing than it asked for without knowing it.
int valid_dump_request(const nlmsghdr* nlh, fib_dump_filter* filter, netlink_dump_state* cb) {
    netlink_ext_ack* extack = cb->extack;
    if (nlh->nlmsg_len < (u32)NLMSG_LENGTH(sizeof(rtmsg))) {
        NL_SET_ERR_MSG(extack, "Invalid header for FIB dump request");
        return -EINVAL;
    }
    const rtmsg* rtm = (const rtmsg*)nlmsg_data(nlh);
    if (rtm->rtm_dst_len || rtm->rtm_src_len || rtm->rtm_tos || rtm->rtm_scope) {
        NL_SET_ERR_MSG(extack, "Invalid values in header for FIB dump request");
        return -EINVAL;
    }
    if (rtm->rtm_flags & ~(0x800u | 0x200u)) {
        NL_SET_ERR_MSG(extack, "Invalid flags for FIB dump request");
        return -EINVAL;
    }
    // The caller starts with both switches on. This flag asks for exceptions instead of routes, so
    // exactly one of the two stays on after a strict check.
    if (rtm->rtm_flags & 0x200) filter->dump_routes = false;
    else filter->dump_exceptions = false;
    filter->flags = rtm->rtm_flags;
    filter->protocol = rtm->rtm_protocol;
    filter->rt_type = rtm->rtm_type;
    filter->table_id = rtm->rtm_table;
    nlattr* tb[RTA_MAX + 1] = {};
    int err = __nla_parse(tb, RTA_MAX, nlmsg_attrdata(nlh, sizeof(rtmsg)), nlmsg_attrlen(nlh, sizeof(rtmsg)),
                          rtm_ipv4_policy, NL_VALIDATE_STRICT, extack);
    if (err < 0) return err;
    for (int i = 0; i <= RTA_MAX; i++) {
        if (!tb[i]) continue;
        if (i == RTA_TABLE) {
            filter->table_id = nla_get_u32(tb[i]);
        } else if (i == RTA_OIF) {
            int ifindex = (int)nla_get_u32(tb[i]);
            filter->dev = __dev_get_by_index(sock_net(cb->skb->sk), ifindex);
            if (!filter->dev) return -ENODEV;
        } else {
            NL_SET_ERR_MSG(extack, "Unsupported attribute in dump request");
            return -EINVAL;
        }
    }
    // A filtered listing is marked as such in its replies, so the receiver does not mistake it for
    // the full table.
    if (filter->flags || filter->protocol || filter->rt_type || filter->table_id || filter->dev) {
        filter->filter_set = true;
        cb->answer_flags = NLM_F_DUMP_FILTERED;
    }
    return 0;
}

// Serves RTM_GETROUTE dumps, which arrive as repeated calls with the position kept in cb->args.
// Returning the skb length asks for another call while it is nonzero; an empty skb ends the dump.
// Without strict checking just the two known flag bits are honoured, and a table or device in the
// request is not read.
int inet_route_dump(skbuff* skb, netlink_dump_state* cb) {
    fib_dump_filter filter = {};
    filter.dump_routes = true;
    filter.dump_exceptions = true;
    const nlmsghdr* nlh = cb->nlh;
    net* ns = sock_net(skb->sk);
    if (cb->strict_check) {
        int err = valid_dump_request(nlh, &filter, cb);
        if (err < 0) return err;
    } else if (nlmsg_len(nlh) >= (int)sizeof(rtmsg)) {
        const rtmsg* rtm = (const rtmsg*)nlmsg_data(nlh);
        filter.flags = rtm->rtm_flags & (0x800u | 0x200u);
    }
    // Prefix routes only: none of ours.
    if (filter.flags & 0x800) return (int)skb->len;
    if (filter.table_id) {
        // The id is compared here because fib_table_get maps any id but the local one to main.
        // Without the test, a dump of table 100 would list the main table under the wrong number.
        fib_route_table* tb =
            filter.table_id == RT_TABLE_LOCAL || filter.table_id == RT_TABLE_MAIN ? fib_table_get(ns, filter.table_id)
                                                                                   : nullptr;
        if (!tb) {
            // An explicit IPv4 request gets an error for an unknown table. A dump that reached
            // this family another way gets an empty contribution, so the other families can still
            // answer.
            if (cb->family == 2) {
                NL_SET_ERR_MSG(cb->extack, "ipv4: FIB table does not exist");
                return -ENOENT;
            }
            return (int)skb->len;
        }
        rcu_read_lock();
        int err = fib_trie_dump(tb, skb, cb, &filter);
        rcu_read_unlock();
        // An error with data already in the skb usually means it is full. What fits is sent first,
        // and the error is returned just when nothing was written.
        return err ? (skb->len ? (int)skb->len : err) : (int)skb->len;
    }
    fib_route_table* tables[2] = {ns->ipv4.fib_main, ns->ipv4.fib_local};
    int err = 0;
    rcu_read_lock();
    // args[0] is the index of the table to resume: 0 for main, 1 for local, 2 when both are done.
    // If local fills the skb after main is finished, 1 is stored and the next call starts there.
    const long s_h = cb->args[0];
    for (long h = s_h; h < 2; h++) {
        fib_route_table* tb = tables[h];
        // The entries from args[2] on hold the position inside a trie. They are kept when a table
        // is resumed but cleared on moving to the next one, which would otherwise start at the
        // place reached in the previous table.
        if (h > s_h) memset(&cb->args[2], 0, sizeof(cb->args) - 2 * sizeof(cb->args[0]));
        if (!tb) continue;
        err = fib_trie_dump(tb, skb, cb, &filter);
        if (err < 0) {
            cb->args[0] = h;
            break;
        }
        cb->args[0] = h + 1;
    }
    rcu_read_unlock();
    if (err < 0 && skb->len) return (int)skb->len;
    return err < 0 ? err : (int)skb->len;
}

// ---- the FIB-lookup protocol ----

struct fib_result_nl {
    // Request and answer share this layout. The fields up to tb_id_in come from the sender, and
    // the ones after it are filled in by the lookup. Programs exchange it in binary form, so its
    // 20 bytes and the field order must stay as they are.
    u32 fl_addr;
    u32 fl_mark;
    u8 fl_tos;
    u8 fl_scope;
    u8 tb_id_in;
    u8 tb_id;
    u8 prefixlen;
    u8 nh_sel;
    u8 type;
    u8 scope;
    int err;
};
static_assert(sizeof(fib_result_nl) == 20);

// Answers a lookup request from user space. The answer is written into a copy of the request,
// which leaves the received skb untouched and returns the header and key fields to the sender.
// Messages too short for header plus payload, 16 + 20 = 36 bytes, are dropped without a reply.
void fib_lookup_netlink_input(skbuff* skb) {
    if (skb->len < (unsigned)NLMSG_HDRLEN + 20) return;
    nlmsghdr* nlh = (nlmsghdr*)skb->data;
    if (nlh->nlmsg_len < (u32)NLMSG_HDRLEN || skb->len < nlh->nlmsg_len || nlmsg_len(nlh) < (int)sizeof(fib_result_nl))
        return;
    net* ns = sock_net(skb->sk);
    u32 portid = NETLINK_CB(skb).portid;
    skbuff* reply = skb_copy(skb, GFP_KERNEL);
    if (!reply) return;
    nlh = (nlmsghdr*)reply->data;
    fib_result_nl* frn = (fib_result_nl*)nlmsg_data(nlh);
    ip_flow_key fl = {};
    fl.daddr = frn->fl_addr;
    fl.mark = frn->fl_mark;
    // Drops the two ECN bits, so a tos of 0x13 is looked up as 0x10.
    fl.tos = frn->fl_tos & 0xfc;
    fl.scope = frn->fl_scope;
    // Stands as the answer when there is no table; otherwise the lookup result replaces it.
    frn->err = -ENOENT;
    fib_route_table* tb = fib_table_get(ns, frn->tb_id_in);
    rcu_read_lock();
    if (tb) {
        fib_lookup_result res;
        // Reports the table that was really searched. This can differ from tb_id_in, because ids
        // other than the local one end up at main.
        frn->tb_id = (u8)fib_table_id(tb);
        frn->err = fib_trie_lookup(tb, &fl, &res, FIB_LOOKUP_NOREF);
        if (!frn->err) {
            frn->prefixlen = res.prefixlen;
            frn->nh_sel = res.nh_sel;
            frn->type = res.type;
            frn->scope = res.scope;
        }
    }
    rcu_read_unlock();
    // Port zero marks the kernel as the sender. The requester's port was saved before the copy and
    // is used as the destination below.
    NETLINK_CB(reply).portid = 0;
    NETLINK_CB(reply).dst_group = 0;
    netlink_unicast(ns->ipv4.fibnl, reply, portid, 1);
}

// ---- kernel routes of interface addresses ----

void fib_address_route(int cmd, int type, u32 dst, int dst_len, inet4_address* ifa, u32 rt_priority) {
    net_device* dev = ifa->ifa_dev->dev;
    net* ns = dev_net(dev);
    u32 tb_id = type == RTN_UNICAST ? RT_TABLE_MAIN : RT_TABLE_LOCAL;
    fib_route_table* tb = fib_table_get(ns, tb_id);
    if (!tb) return;
    fib_route_config cfg = {};
    cfg.fc_protocol = RTPROT_KERNEL;
    cfg.fc_type = (u8)type;
    cfg.fc_dst = dst;
    cfg.fc_dst_len = (u8)dst_len;
    cfg.fc_priority = rt_priority;
    // The address passed in becomes the preferred source. Callers pass the primary for a secondary
    // address, and must do so on both add and delete, or the deletion will describe a different
    // route.
    cfg.fc_prefsrc = ifa->ifa_local;
    cfg.fc_oif = dev->ifindex;
    // Appending lets two addresses in one subnet each own a route to the same prefix, instead of
    // the second insert failing as a duplicate.
    cfg.fc_nlflags = NLM_F_CREATE | NLM_F_APPEND;
    cfg.fc_table = tb_id;
    cfg.fc_scope = type == RTN_LOCAL ? RT_SCOPE_HOST : RT_SCOPE_LINK;
    cfg.fc_nlinfo.nl_net = ns;
    if (cmd == RTM_NEWROUTE) fib_trie_insert(ns, tb, &cfg, nullptr);
    else fib_trie_delete(ns, tb, &cfg, nullptr);
}

} // namespace

extern "C" void fib_add_ifaddr(inet4_address* ifa) {
    in_device* in_dev = ifa->ifa_dev;
    net_device* dev = in_dev->dev;
    inet4_address* prim = ifa;
    u32 mask = ifa->ifa_mask;
    u32 addr = ifa->ifa_local;
    u32 prefix = ifa->ifa_address & mask;
    if (ifa->ifa_flags & IFA_F_SECONDARY) {
        prim = inet4_address_by_prefix(in_dev, prefix, mask);
        if (!prim) {
            printk(KERN_WARNING "%s: bug: prim == NULL\n", "fib_add_ifaddr");
            return;
        }
    }
    fib_address_route(RTM_NEWROUTE, RTN_LOCAL, addr, 32, prim, 0);
    if (!(dev->flags & IFF_UP)) return;
    // The all-ones address needs no route, since addr_type_of recognises it without a lookup.
    if (ifa->ifa_broadcast && ifa->ifa_broadcast != 0xffffffffu) {
        fib_address_route(RTM_NEWROUTE, RTN_BROADCAST, ifa->ifa_broadcast, 32, prim, 0);
        // Drops an ARP entry left from a time when this address was an ordinary host, so
        // broadcasts are not sent to that one machine.
        arp_entry_invalidate(dev, ifa->ifa_broadcast, false);
    }
    if (prefix && !(ifa->ifa_flags & IFA_F_SECONDARY) && (prefix != addr || ifa->ifa_prefixlen < 32)) {
        if (!(ifa->ifa_flags & IFA_F_NOPREFIXROUTE))
            fib_address_route(RTM_NEWROUTE, dev->flags & IFF_LOOPBACK ? RTN_LOCAL : RTN_UNICAST, prefix,
                              ifa->ifa_prefixlen, prim, ifa->ifa_rt_priority);
        if (ifa->ifa_prefixlen <= 30) {
            fib_address_route(RTM_NEWROUTE, RTN_BROADCAST, prefix | ~mask, 32, prim, 0);
            arp_entry_invalidate(dev, prefix | ~mask, false);
        }
    }
}

// Moves a prefix route to a new metric. The new route goes in before the old one comes out, so the
// subnet stays reachable throughout. The deletion finds the old route by ifa_rt_priority, so the
// caller must store new_metric in the address after this call and not before.
extern "C" void fib_prefix_metric_change(inet4_address* ifa, u32 new_metric) {
    u32 prefix = ifa->ifa_address & ifa->ifa_mask;
    net_device* dev = ifa->ifa_dev->dev;
    if (!(dev->flags & IFF_UP) || (ifa->ifa_flags & (IFA_F_SECONDARY | IFA_F_NOPREFIXROUTE)) ||
        ipv4_is_zeronet(prefix) || (prefix == ifa->ifa_local && ifa->ifa_prefixlen == 32))
        return;
    fib_address_route(RTM_NEWROUTE, RTN_UNICAST, prefix, ifa->ifa_prefixlen, ifa, new_metric);
    fib_address_route(RTM_DELROUTE, RTN_UNICAST, prefix, ifa->ifa_prefixlen, ifa, ifa->ifa_rt_priority);
}

// Removes the routes of one address, except those that another address on the device still needs.
// It first drops the prefix route of a primary, then scans the remaining addresses to collect what
// is still in use, and finally deletes the rest. iprim, when given, names a primary whose whole
// subnet is left out of that scan.
extern "C" void fib_del_ifaddr(inet4_address* ifa, inet4_address* iprim) {
    in_device* in_dev = ifa->ifa_dev;
    net_device* dev = in_dev->dev;
    inet4_address* prim = ifa;
    u32 brd = ifa->ifa_address | ~ifa->ifa_mask;
    u32 any = ifa->ifa_address & ifa->ifa_mask;
    // A set bit means a remaining address still relies on that route, so its deletion is skipped.
    // BRD is the configured broadcast address, BRD1 the subnet's all-ones address and BRD0 its
    // all-zeros address.
    enum { LOCAL_OK = 1, BRD_OK = 2, BRD0_OK = 4, BRD1_OK = 8 };
    unsigned ok = 0;
    int subnet = 0;
    int gone = 1;
    int same_prefsrc = 0;
    if (ifa->ifa_flags & IFA_F_SECONDARY) {
        prim = inet4_address_by_prefix(in_dev, any, ifa->ifa_mask);
        if (!prim) {
            // On a dying device the primary may already have been removed, so its absence is worth
            // a warning only while the device is alive.
            if (!in_dev->dead) printk(KERN_WARNING "%s: bug: prim == NULL\n", "fib_del_ifaddr");
            return;
        }
        if (iprim && iprim != prim) {
            printk(KERN_WARNING "%s: bug: iprim != prim\n", "fib_del_ifaddr");
            return;
        }
    } else if (!ipv4_is_zeronet(any) && (any != ifa->ifa_local || ifa->ifa_prefixlen < 32)) {
        if (!(ifa->ifa_flags & IFA_F_NOPREFIXROUTE))
            fib_address_route(RTM_DELROUTE, dev->flags & IFF_LOOPBACK ? RTN_LOCAL : RTN_UNICAST, any,
                              ifa->ifa_prefixlen, prim, 0);
        subnet = 1;
    }
    // A dead device has no addresses worth protecting, so ok stays zero and the deletions below go
    // ahead.
    if (in_dev->dead) goto no_promotions;
    for (inet4_address* b = in_dev->ifa_list; b; b = b->ifa_next) {
        if (b == ifa) {
            // The address is still on the list, so it is not really leaving and routes using it as
            // source must survive.
            gone = 0;
            continue;
        }
        if (iprim && b->ifa_mask == iprim->ifa_mask &&
            (b->ifa_address & b->ifa_mask) == (iprim->ifa_address & iprim->ifa_mask))
            continue;
        // Routes are told apart by preferred source, and a secondary's routes carry its primary's
        // address. A secondary from another subnet therefore matters only if its primary has the
        // same local address as prim. same_prefsrc skips that search until such a primary has been
        // seen, which relies on primaries standing before these secondaries in the list.
        if (b->ifa_flags & IFA_F_SECONDARY) {
            if (b->ifa_mask != prim->ifa_mask ||
                (b->ifa_address & b->ifa_mask) != (prim->ifa_address & prim->ifa_mask)) {
                if (!same_prefsrc) continue;
                inet4_address* p = inet4_address_by_prefix(in_dev, b->ifa_address & b->ifa_mask, b->ifa_mask);
                if (!p || p->ifa_local != prim->ifa_local) continue;
            }
        } else {
            if (b->ifa_local != prim->ifa_local) continue;
            if (b != prim) same_prefsrc = 1;
        }
        if (ifa->ifa_local == b->ifa_local) ok |= LOCAL_OK;
        if (ifa->ifa_broadcast == b->ifa_broadcast) ok |= BRD_OK;
        if (brd == b->ifa_broadcast) ok |= BRD1_OK;
        if (any == b->ifa_broadcast) ok |= BRD0_OK;
        if (!(b->ifa_flags & IFA_F_SECONDARY) && b->ifa_prefixlen < 31 &&
            !ipv4_is_zeronet(b->ifa_address & b->ifa_mask)) {
            u32 brd1 = b->ifa_address | ~b->ifa_mask;
            u32 any1 = b->ifa_address & b->ifa_mask;
            if (brd1 == brd || any1 == brd) ok |= BRD1_OK;
            if (any1 == any || brd1 == any) ok |= BRD0_OK;
        }
    }
no_promotions:
    if (!(ok & BRD_OK)) fib_address_route(RTM_DELROUTE, RTN_BROADCAST, ifa->ifa_broadcast, 32, prim, 0);
    if (subnet && ifa->ifa_prefixlen < 31) {
        if (!(ok & BRD1_OK)) fib_address_route(RTM_DELROUTE, RTN_BROADCAST, brd, 32, prim, 0);
        if (!(ok & BRD0_OK)) fib_address_route(RTM_DELROUTE, RTN_BROADCAST, any, 32, prim, 0);
    }
    if (!(ok & LOCAL_OK)) {
        fib_address_route(RTM_DELROUTE, RTN_LOCAL, ifa->ifa_local, 32, prim, 0);
        // Asked after the deletion, so the table shows whether the address is still local through
        // another device. Only when it is gone everywhere are routes that name it as preferred
        // source marked dead and flushed.
        if (gone && inet_table_addr_type(dev_net(dev), ifa->ifa_local, RT_TABLE_LOCAL) != RTN_LOCAL) {
            if (fib_prefsrc_address_gone(dev, ifa->ifa_local)) fib_flush_namespace(dev_net(dev));
        }
    }
}

// Sweeps dead routes out of both tables. Marking is done beforehand by the fib_paths_ and prefsrc
// helpers. The route cache is dropped only if something was removed, as cached results are
// otherwise still right.
extern "C" void fib_flush_namespace(net* ns) {
    int flushed = 0;
    if (ns->ipv4.fib_local) flushed += fib_trie_flush(ns, ns->ipv4.fib_local, false);
    if (ns->ipv4.fib_main) flushed += fib_trie_flush(ns, ns->ipv4.fib_main, false);
    if (flushed) rt_cache_flush(ns);
}


// Takes IPv4 routing off a device. Paths through it are marked dead first, because the flush
// removes only what is marked. If no route died, the cache is still flushed, and the device's ARP
// entries go last, once routes no longer lead to them.
extern "C" void fib_device_disable(net_device* dev, unsigned long event, bool force) {
    if (fib_paths_device_down(dev, event, force)) fib_flush_namespace(dev_net(dev));
    else rt_cache_flush(dev_net(dev));
    arp_device_down(dev);
}

namespace {

// Keeps routes in step with addresses being added and removed. Raising dev_addr_genid tells
// holders of results derived from the address list that these are out of date.
int fib_address_event(notifier_entry*, unsigned long event, void* ptr) {
    inet4_address* ifa = (inet4_address*)ptr;
    net_device* dev = ifa->ifa_dev->dev;
    net* ns = dev_net(dev);
    switch (event) {
    case NETDEV_UP:
        fib_add_ifaddr(ifa);
        atomic_inc(&ns->ipv4.dev_addr_genid);
        rt_cache_flush(ns);
        break;
    case NETDEV_DOWN:
        fib_del_ifaddr(ifa, nullptr);
        atomic_inc(&ns->ipv4.dev_addr_genid);
        // Losing the last address ends IPv4 on the device although the link may still be up, hence
        // the forced shutdown of its paths.
        if (!ifa->ifa_dev->ifa_list) fib_device_disable(dev, NETDEV_DOWN, true);
        else rt_cache_flush(ns);
        break;
    }
    return NOTIFY_DONE;
}

// Keeps routes in step with the state of devices. Unregistering is handled before the in_device
// lookup, so the cleanup also happens for a device whose IPv4 state is already gone. Other events
// mean nothing for a device without such state.
int fib_device_event(notifier_entry*, unsigned long event, void* ptr) {
    net_device* dev = netdev_notifier_info_to_dev(ptr);
    net* ns = dev_net(dev);
    if (event == NETDEV_UNREGISTER) {
        fib_device_disable(dev, event, true);
        rt_orphans_move_off_device(dev);
        return NOTIFY_DONE;
    }
    in_device* in_dev = __in_dev_get_rtnl(dev);
    if (!in_dev) return NOTIFY_DONE;
    switch (event) {
    case NETDEV_UP:
        // Catches up on the prefix and broadcast routes that fib_add_ifaddr held back while the
        // device was down. Existing routes through the device are then revived by clearing their
        // dead mark.
        for (inet4_address* ifa = in_dev->ifa_list; ifa; ifa = ifa->ifa_next) fib_add_ifaddr(ifa);
        fib_paths_device_up(dev, RTNH_F_DEAD);
        atomic_inc(&ns->ipv4.dev_addr_genid);
        rt_cache_flush(ns);
        break;
    case NETDEV_DOWN: fib_device_disable(dev, event, false); break;
    case NETDEV_CHANGE:
        // Losing the carrier is milder than going down: paths are marked, but routes are not
        // flushed, so they can return when the link does.
        if (netif_running(dev) && netif_carrier_ok(dev)) fib_paths_device_up(dev, RTNH_F_LINKDOWN);
        else fib_paths_device_down(dev, event, false);
        rt_cache_flush(ns);
        break;
    case NETDEV_CHANGEMTU:
        // The extended payload is read for this event alone; other events need not carry it.
        fib_paths_mtu_changed(dev, ((netdev_notifier_info_ext*)ptr)->ext.mtu);
        rt_cache_flush(ns);
        break;
    }
    return NOTIFY_DONE;
}

notifier_entry fib_dev_notifier = {fib_device_event, nullptr, 0};
notifier_entry fib_addr_notifier = {fib_address_event, nullptr, 0};

// Builds the namespace's state step by step: notifier family, tables, route-info hash, lookup
// socket, proc entries. A failure jumps to the label that undoes the steps already taken, in
// reverse order, so a new step needs its own label at the matching place.
int fib_namespace_init(net* ns) {
    ns->ipv4.notifier_ops = fib_notifier_family_add(&fib4_notifier_tmpl, ns);
    if (IS_ERR_OR_NULL(ns->ipv4.notifier_ops)) {
        ns->ipv4.notifier_ops = nullptr;
        return -ENOMEM;
    }
    ns->ipv4.fib_seq = 0;
    fib_route_table* main_tb = fib_trie_table_new(RT_TABLE_MAIN, nullptr);
    // The local table is created with main as its second argument, so main must exist first.
    fib_route_table* local_tb = main_tb ? fib_trie_table_new(RT_TABLE_LOCAL, main_tb) : nullptr;
    int err = -ENOMEM;
    if (!local_tb) {
        if (main_tb) kfree(main_tb);
        goto fail_notifier;
    }
    ns->ipv4.fib_main = main_tb;
    ns->ipv4.fib_local = local_tb;
    err = fib_info_hash_init(ns);
    if (err) goto fail_tables;
    {
        // The braces are needed: earlier gotos jump forward to the labels below, and C++ forbids a
        // jump past the initialisation of a variable still in scope there.
        netlink_kernel_config cfg = {};
        cfg.input = fib_lookup_netlink_input;
        ns->ipv4.fibnl = netlink_kernel_sock_create(ns, NETLINK_FIB_LOOKUP, nullptr, &cfg);
        if (!ns->ipv4.fibnl) {
            err = -EAFNOSUPPORT;
            goto fail_hash;
        }
    }
    err = fib_trie_proc_init(ns);
    if (err) goto fail_sock;
    return 0;
fail_sock:
    netlink_kernel_sock_close(ns->ipv4.fibnl);
    ns->ipv4.fibnl = nullptr;
fail_hash:
    fib_info_hash_free(ns);
fail_tables:
    kfree(ns->ipv4.fib_local);
    kfree(ns->ipv4.fib_main);
    ns->ipv4.fib_local = ns->ipv4.fib_main = nullptr;
fail_notifier:
    fib_notifier_family_remove(ns->ipv4.notifier_ops);
    ns->ipv4.notifier_ops = nullptr;
    return err;
}

// Tears down in an order that starves users first. Proc entries and the socket go before the
// tables, the table pointers are cleared before the tables are flushed and freed, and the wait for
// RCU readers comes before the route-info hash is released.
void fib_namespace_exit(net* ns) {
    fib_trie_proc_exit(ns);
    if (ns->ipv4.fibnl) netlink_kernel_sock_close(ns->ipv4.fibnl);
    ns->ipv4.fibnl = nullptr;
    rtnl_lock();
    fib_route_table* local_tb = ns->ipv4.fib_local;
    fib_route_table* main_tb = ns->ipv4.fib_main;
    WRITE_ONCE(ns->ipv4.fib_local, nullptr);
    WRITE_ONCE(ns->ipv4.fib_main, nullptr);
    // Local goes before main, the reverse of their creation.
    if (local_tb) {
        fib_trie_flush(ns, local_tb, true);
        fib_trie_table_free(local_tb);
    }
    if (main_tb) {
        fib_trie_flush(ns, main_tb, true);
        fib_trie_table_free(main_tb);
    }
    rtnl_unlock();
    synchronize_rcu();
    fib_info_hash_free(ns);
    fib_notifier_family_remove(ns->ipv4.notifier_ops);
    ns->ipv4.notifier_ops = nullptr;
}

pernet_operations fib_net_ops = {{}, fib_namespace_init, fib_namespace_exit, nullptr};

// The unlocked flags mean that rtnetlink does not take RTNL for these handlers: the two route
// changes lock it themselves, and the dump runs under RCU. The entry count is passed by hand in
// ip_fib_init and must follow changes here.
const rtnl_handler_spec fib_handlers[] = {
    {nullptr, 2, RTM_NEWROUTE, inet_route_new, nullptr, RTNL_FLAG_DOIT_UNLOCKED},
    {nullptr, 2, RTM_DELROUTE, inet_route_delete, nullptr, RTNL_FLAG_DOIT_UNLOCKED},
    {nullptr, 2, RTM_GETROUTE, nullptr, inet_route_dump, RTNL_FLAG_DUMP_UNLOCKED | RTNL_FLAG_DUMP_SPLIT_NLM_DONE},
};

} // namespace

// Order matters. The policy is filled and the namespace tables are created first, then events are
// hooked up, and requests from user space are accepted last.
extern "C" void ip_fib_init() {
    policy_init();
    register_pernet_subsys(&fib_net_ops);
    register_netdevice_notifier(&fib_dev_notifier);
    register_inetaddr_notifier(&fib_addr_notifier);
    rtnl_register_handlers(fib_handlers, 3);
}

// ---- the source check of received packets ----

namespace {

// Tells whether the sender is directly attached. Larger scope values are narrower, and a next hop
// of host scope or beyond means that no gateway lies between. Returns 1 for such a neighbour, 0
// for a sender behind a router.
int rp_path_result(const fib_lookup_result* res) {
    return res->nhc && res->nhc->nhc_scope >= RT_SCOPE_HOST ? 1 : 0;
}

} // namespace

// Decides whether a packet's source address is plausible for the device it arrived on. Negative
// results are drop reasons, 1 means a directly attached sender and 0 any other accepted one. The
// check works by routing backwards towards the source and comparing the outgoing device with dev.
extern "C" int fib_source_check(skbuff* skb, u32 src, u32 dst, u8 tos, int oif, net_device* dev, in_device* idev,
                                u32* itag) {
    net* ns = dev_net(dev);
    int rp = inet_devconf_any(dev, IPV4_DEVCONF_RP_FILTER);
    bool accept_local = inet_devconf_any(dev, IPV4_DEVCONF_ACCEPT_LOCAL) != 0;
    *itag = 0;
    // With filtering off, the full lookup matters only where a redirect could be sent, that is
    // when the packet leaves by its arrival device. Otherwise it is enough to rule out our own
    // addresses as source, and the address list answers that unless local routes were added by
    // hand.
    if (!rp && (oif != dev->ifindex || !inet_devconf_any(dev, IPV4_DEVCONF_SEND_REDIRECTS))) {
        if (accept_local) return 0;
        if (!ns->ipv4.fib_has_custom_local_routes) {
            rcu_read_lock();
            bool local = inet4_address_lookup(ns, src) != nullptr;
            rcu_read_unlock();
            return local ? -SKB_DROP_REASON_IP_LOCAL_SOURCE : 0;
        }
    }
    bool no_addr = !idev || !idev->ifa_list;
    ip_flow_key fl = {};
    // Source and destination are swapped on purpose: the flow describes a reply to this packet.
    fl.daddr = src;
    fl.saddr = dst;
    fl.iif = oif ? oif : 1;
    fl.tos = tos;
    if (inet_devconf_any(dev, IPV4_DEVCONF_SRC_VMARK)) fl.mark = skb->mark;
    fib_lookup_result res;
    if (fib_lookup_main(ns, &fl, &res, 0)) goto last_resort;
    if (res.type == RTN_UNICAST || (res.type == RTN_LOCAL && accept_local)) {
        if (res.nhc && (res.nhc->nhc_dev == dev || (res.type == RTN_LOCAL && (dev->flags & IFF_LOOPBACK))))
            return rp_path_result(&res);
        // A device without addresses cannot have matching routes of its own, so the mismatch
        // proves little and the filter setting alone decides.
        if (no_addr) goto last_resort;
        // Mode 1 is strict and wants the way back to use the same device. Other nonzero modes
        // accept a source that is reachable at all; the second lookup, bound to dev, only decides
        // between 0 and 1, and its failure still accepts.
        if (rp == 1) return -SKB_DROP_REASON_IP_RPFILTER;
        fl.oif = dev->ifindex;
        if (!fib_lookup_main(ns, &fl, &res, FIB_LOOKUP_IGNORE_LINKSTATE))
            return res.type == RTN_UNICAST ? rp_path_result(&res) : 0;
        return 0;
    }
    // One of our own addresses arriving from outside, with accept_local off. Remaining types, such
    // as broadcast, are not valid as a source at all.
    if (res.type == RTN_LOCAL) return -SKB_DROP_REASON_IP_LOCAL_SOURCE;
    return -SKB_DROP_REASON_IP_INVALID_SOURCE;
last_resort:
    if (rp) return -SKB_DROP_REASON_IP_RPFILTER;
    return 0;
}

// ---- the legacy route ioctls ----

namespace {

struct rtentry_u {
    // Mirrors the ioctl argument with 32-bit pointers, so rt_dev is a plain number until
    // user_ptr_from_addr converts it. The last field ends at byte 82 and alignment rounds the size
    // to 84. The padding fields keep the offsets and must not be removed.
    u32 rt_pad1;
    u8 rt_dst[16];
    u8 rt_gateway[16];
    u8 rt_genmask[16];
    u16 rt_flags;
    u16 rt_pad2;
    u32 rt_pad3;
    u32 rt_pad4;
    s16 rt_metric;
    u16 rt_pad5;
    u32 rt_dev;  // user pointer to the device name
    u32 rt_mtu;
    u32 rt_window;
    u16 rt_irtt;
};
static_assert(sizeof(rtentry_u) >= 82);

constexpr u16 RTF_GATEWAY = 0x2, RTF_HOST = 0x4, RTF_MTU = 0x40, RTF_WINDOW = 0x80, RTF_IRTT = 0x100,
              RTF_REJECT = 0x200;

u16 sa_family(const u8* sa) {
    u16 f;
    memcpy(&f, sa, 2);
    return f;
}
// The address follows two bytes of family and two of port. It stays in network order, and memcpy
// is used because the byte array promises no alignment.
u32 sa_addr(const u8* sa) {
    u32 a;
    memcpy(&a, sa + 4, 4);
    return a;
}

int bad_mask(u32 mask, u32 addr) {
    u32 hmask = ip4_ntoh(mask);
    if (addr & ~mask) return 1;
    if (~hmask & (~hmask + 1)) return 1;  // not contiguous ones then zeros
    return 0;
}

// Converts the ioctl structure to the same config that netlink requests produce. Command 0x890C
// deletes, and needs fewer fields than an add. The caller must hold RTNL for the device lookups
// and keep mx alive as long as cfg, which points into it.
int rtentry_to_config(net* ns, unsigned cmd, rtentry_u* rt, fib_route_config* cfg, u32* mx, int* mx_len) {
    memset(cfg, 0, sizeof(*cfg));
    cfg->fc_nlinfo.nl_net = ns;
    if (sa_family(rt->rt_dst) != 2) return -EAFNOSUPPORT;
    u32 addr = sa_addr(rt->rt_dst);
    int plen = 32;
    if (!(rt->rt_flags & RTF_HOST)) {
        u32 mask = sa_addr(rt->rt_genmask);
        // A mask left entirely at zero is accepted without a family; with a zero destination it
        // gives prefix length 0.
        if (sa_family(rt->rt_genmask) != 2) {
            if (mask || sa_family(rt->rt_genmask)) return -EAFNOSUPPORT;
        }
        if (bad_mask(mask, addr)) return -EINVAL;
        plen = __builtin_popcount(mask);
    }
    cfg->fc_dst_len = (u8)plen;
    cfg->fc_dst = addr;
    if (cmd != 0x890C) {
        cfg->fc_nlflags = NLM_F_CREATE;
        cfg->fc_protocol = RTPROT_BOOT;
    }
    // User space passes the metric plus one, so 1 means priority 0, while 0 means that none was
    // given.
    if (rt->rt_metric) cfg->fc_priority = (u32)(rt->rt_metric - 1);
    // A reject route needs neither device nor gateway, so those fields are not read. mx_len keeps
    // the zero set by the caller.
    if (rt->rt_flags & RTF_REJECT) {
        cfg->fc_scope = RT_SCOPE_HOST;
        cfg->fc_type = RTN_UNREACHABLE;
        cfg->fc_table = RT_TABLE_MAIN;
        return 0;
    }
    // Placeholder until the gateway is known. An add replaces it with universe or link scope
    // below; a delete without a usable gateway returns with it in place.
    cfg->fc_scope = RT_SCOPE_NOWHERE;
    cfg->fc_type = RTN_UNICAST;
    if (rt->rt_dev) {
        char devname[16] = {};
        long n = strncpy_from_user(devname, user_ptr_from_addr<const char>(rt->rt_dev), 15);
        if (n < 0) return -EFAULT;
        devname[15] = 0;
        // Handles alias names. For "eth0:1" the colon is cut to find device eth0, then put back so
        // that the full name can be compared with the address labels. The matching address becomes
        // the preferred source.
        char* colon = strchr(devname, ':');
        if (colon) *colon = 0;
        net_device* dev = __dev_get_by_name(ns, devname);
        if (!dev) return -ENODEV;
        cfg->fc_oif = dev->ifindex;
        in_device* in_dev = __in_dev_get_rtnl(dev);
        if (!in_dev) return -ENODEV;
        if (colon) {
            *colon = ':';
            inet4_address* ifa = nullptr;
            for (inet4_address* i = in_dev->ifa_list; i; i = i->ifa_next)
                if (!strcmp(i->ifa_label, devname)) {
                    ifa = i;
                    break;
                }
            if (!ifa) return -ENODEV;
            cfg->fc_prefsrc = ifa->ifa_local;
        }
    }
    u32 gw = sa_addr(rt->rt_gateway);
    if (sa_family(rt->rt_gateway) == 2 && gw) {
        cfg->fc_gw4 = gw;
        cfg->fc_gw_family = 2;
        // Only a gateway that is itself an ordinary unicast address makes the route global in
        // scope. One of our own addresses or a broadcast address leaves the scope to fall back to
        // link.
        if ((rt->rt_flags & RTF_GATEWAY) && inet_table_addr_type(ns, gw, RT_TABLE_MAIN) == RTN_UNICAST)
            cfg->fc_scope = RT_SCOPE_UNIVERSE;
    }
    cfg->fc_table = RT_TABLE_MAIN;
    if (cmd == 0x890C) return 0;
    if ((rt->rt_flags & RTF_GATEWAY) && !cfg->fc_gw_family) return -EINVAL;
    if (cfg->fc_scope == RT_SCOPE_NOWHERE) cfg->fc_scope = RT_SCOPE_LINK;
    // Metrics as nested attributes in mx.
    int len = 0;
    // Writes one attribute: a length of 8, covering the four header bytes and the value, then type
    // and value. The three possible metrics take 24 bytes, exactly the caller's six u32 slots, so
    // a fourth would need a larger buffer.
    auto put = [&](u16 type, u32 v) {
        u8* p = (u8*)mx + len;
        u16 alen = 8;
        memcpy(p, &alen, 2);
        memcpy(p + 2, &type, 2);
        memcpy(p + 4, &v, 4);
        len += 8;
    };
    // The MTU is turned into a segment size by taking off 20 bytes each of IP and TCP header: 1500
    // becomes 1460.
    if (rt->rt_flags & RTF_MTU) put(RTAX_ADVMSS, rt->rt_mtu - 40);
    if (rt->rt_flags & RTF_WINDOW) put(RTAX_WINDOW, rt->rt_window);
    // The stored value is in eighths, so an irtt of 100 becomes 800.
    if (rt->rt_flags & RTF_IRTT) put(RTAX_RTT, (u32)rt->rt_irtt << 3);
    if (len) {
        cfg->fc_mx = (nlattr*)mx;
        cfg->fc_mx_len = len;
    }
    *mx_len = len;
    return 0;
}

} // namespace

// Entry point of the two legacy route commands. Capability is checked against the user namespace
// owning ns, so a container's administrator can change its own routes. The argument is copied
// before RTNL is taken, keeping a page fault on it outside the lock. An add yields only unicast or
// unreachable routes, so the custom-local-route flag needs no update.
extern "C" int ip_route_ioctl(net* ns, unsigned cmd, user_ptr<void> arg) {
    if (cmd != 0x890B && cmd != 0x890C) return -EINVAL;
    if (!ns_capable(ns->owner_ns, CAP_NET_ADMIN)) return -EPERM;
    rtentry_u rt;
    if (copy_from_user(&rt, arg, sizeof(rt))) return -EFAULT;
    fib_route_config cfg;
    u32 mx[6];
    int mx_len = 0;
    rtnl_lock();
    int err = rtentry_to_config(ns, cmd, &rt, &cfg, mx, &mx_len);
    if (!err) {
        fib_route_table* tb = fib_table_get(ns, cfg.fc_table);
        if (cmd == 0x890C) err = tb ? fib_trie_delete(ns, tb, &cfg, nullptr) : -ESRCH;
        else err = tb ? fib_trie_insert(ns, tb, &cfg, nullptr) : -ENOBUFS;
    }
    rtnl_unlock();
    return err;
}

// ---- the source of replies ----

extern "C" u32 fib_reply_source(const skbuff* skb) {
    // Picks the address to answer a received packet from. A packet sent to one of our unicast
    // addresses is answered from that address. For broadcast, multicast and the rest, the
    // destination cannot serve as a source, so the route back to the sender decides.
    const rtable* rt = skb_rtable(skb);
    const iphdr* iph = ip_hdr(skb);
    if (rt->rt_is_input && (rt->rt_flags & RTCF_LOCAL) && !(rt->rt_flags & (RTCF_BROADCAST | RTCF_MULTICAST)))
        return iph->daddr;
    net_device* dev = skb->dev;
    // A sender without an address, as during address configuration, offers nothing to look up, so
    // an address with link scope is chosen from the arrival device.
    if (!iph->saddr) return inet_pick_source_addr(dev, iph->saddr, RT_SCOPE_LINK);
    net* ns = dev_net(dev);
    ip_flow_key fl = {};
    fl.daddr = iph->saddr;
    fl.iif = 1;
    fl.tos = iph->tos & 0xfc;
    if (inet_devconf_any(dev, IPV4_DEVCONF_SRC_VMARK)) fl.mark = skb->mark;
    fib_lookup_result res;
    u32 src;
    // This outer section keeps the result's pointers valid after fib_lookup_main has left its own,
    // until fib_lookup_source_addr has read them.
    rcu_read_lock();
    if (!fib_lookup_main(ns, &fl, &res, 0)) src = fib_lookup_source_addr(ns, &res);
    else src = inet_pick_source_addr(rt->dst.dev, iph->saddr, RT_SCOPE_UNIVERSE);
    rcu_read_unlock();
    return src;
}
