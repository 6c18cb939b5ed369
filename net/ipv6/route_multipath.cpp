// IPv6 multipath routes over routing netlink: a request's nexthop records
// become sibling routes inserted together (removed again when one fails)
// and announced as one message; deletion takes the records one by one; a
// group is written as one multipath attribute.
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/ipv6_route.h>
#include <orvex/nexthop.h>
#include <orvex/netlink.h>
#include <orvex/nlattr.h>
#include <orvex/netdevice.h>
#include <orvex/printk.h>
#include <orvex/rtnetlink.h>
#include <orvex/skbuff.h>
#include <orvex/slab.h>
#include <orvex/string.h>

namespace {

// One nexthop record of a multipath attribute, followed by its attributes.
struct rtnexthop {
    // Counts this header and the attributes after it, but not the padding that follows.
    u16 rtnh_len;
    u8 rtnh_flags;
    // One less than the weight: 0 in the record is weight 1.
    u8 rtnh_hops;
    int rtnh_ifindex;
};
static_assert(sizeof(rtnexthop) == 8);

constexpr unsigned NLM_F_REPLACE_ = 0x100, NLM_F_EXCL_ = 0x200, NLM_F_CREATE_ = 0x400, NLM_F_APPEND_ = 0x800;

int rtnh_align(int len) { return (len + 3) & ~3; }

// Walks the records of a multipath stream; false at its end.
struct record_walk {
    const u8* pos;
    int remaining;
    const rtnexthop* next() {
        if (remaining < (int)sizeof(rtnexthop)) return nullptr;
        const rtnexthop* r = (const rtnexthop*)pos;
        // A length of 0 would keep the walk on one record for ever, and one past the remaining
        // bytes would read outside the stream. Either ends the walk just as the ordinary end does.
        if (r->rtnh_len < sizeof(rtnexthop) || r->rtnh_len > remaining) return nullptr;
        pos += rtnh_align(r->rtnh_len);
        // The last record may lack its padding: with 9 bytes left, a record of 9 takes off 12 and
        // leaves -3, which the first test reads as the end.
        remaining -= rtnh_align(r->rtnh_len);
        return r;
    }
};

// A record's own interface and gateway replace the request's.
void apply_record(fib6_route_config* c, const rtnexthop* r) {
    if (r->rtnh_ifindex) c->ifindex = r->rtnh_ifindex;
    c->flags |= r->rtnh_flags & RTNH_F_ONLINK;
    const nlattr* a;
    int rem;
    nla_for_each_attr(a, (nlattr*)(r + 1), (int)r->rtnh_len - (int)sizeof(rtnexthop), rem) {
        if (nla_type(a) == RTA_GATEWAY && nla_len(a) >= 16) {
            memcpy(&c->gateway, nla_data(a), 16);
            c->flags |= RTF_GATEWAY;
        }
    }
}

// The configuration is kept beside the route because undoing an insertion deletes by
// configuration.
struct member {
    fib6_route* rt;
    fib6_route_config cfg;
};

bool same_nexthop(const fib6_route* a, const fib6_route* b) {
    return a->nh.dev == b->nh.dev && a->nh.gw_family == b->nh.gw_family &&
           ipv6_addr_equal(&a->nh.gateway, &b->nh.gateway);
}

}  // namespace

// Works in two stages: all routes are built and compared for duplicates first, then inserted one
// by one, so a bad record fails the request before any insertion. When a later insertion fails,
// those before it are deleted.
extern "C" int ipv6_route_add_multipath(fib6_route_config* cfg, netlink_ext_ack* extack) {
    int err = fib6_route_config_check(cfg, extack);
    if (err) return err;
    nlmsghdr* nlh = cfg->info.nlh;
    bool replace = nlh && (nlh->nlmsg_flags & NLM_F_REPLACE_);
    // Taken before the insertion loop rewrites the request's own flags, because the announcement
    // needs what was asked for.
    unsigned nlflags = replace ? NLM_F_REPLACE_ : NLM_F_CREATE_;
    if (nlh && (nlh->nlmsg_flags & NLM_F_APPEND_)) nlflags |= NLM_F_APPEND_;
    int count = 0;
    record_walk walk = {(const u8*)cfg->multipath, cfg->multipath_len};
    while (walk.next()) count++;
    member* members = (member*)kcalloc((size_t)(count ? count : 1), sizeof(member), GFP_KERNEL);
    if (!members) return -ENOMEM;
    int n = 0, inserted = 0;
    walk = {(const u8*)cfg->multipath, cfg->multipath_len};
    for (const rtnexthop* r; (r = walk.next());) {
        member* m = &members[n];
        m->cfg = *cfg;
        apply_record(&m->cfg, r);
        fib6_route* rt = fib6_route_create(&m->cfg, GFP_KERNEL, extack);
        if (IS_ERR(rt)) {
            err = (int)PTR_ERR(rt);
            goto out;
        }
        m->rt = rt;
        // Counted before its nexthop is made, so that a failure there still has the route released
        // at out.
        n++;
        if ((err = fib6_route_create_nexthop(rt, &m->cfg, extack))) goto out;
        rt->nh.weight = r->rtnh_hops + 1;
        for (int i = 0; i < n - 1; i++) {
            if (same_nexthop(members[i].rt, rt)) {
                err = -EEXIST;
                goto out;
            }
        }
    }
    {
        nl_route_info info = cfg->info;
        // Single insertions stay silent; the group is announced as a whole further down.
        info.skip_notify = info.skip_notify_kernel = true;
        fib6_route* last = nullptr;
        for (int i = 0; i < n; i++) {
            err = fib6_route_insert(members[i].rt, &info, extack);
            if (err) {
                if (replace && inserted)
                    NL_SET_ERR_MSG(extack,
                                   "ipv6: multipath route replace failed (check consistency of installed routes)");
                break;
            }
            last = members[i].rt;
            inserted++;
            // The rest join the first as its siblings.
            if (nlh) nlh->nlmsg_flags = (u16)((nlh->nlmsg_flags & ~(NLM_F_EXCL_ | NLM_F_REPLACE_)) | NLM_F_CREATE_);
        }
        fib6_route* rt0 = inserted ? members[0].rt : nullptr;
        if (!err && rt0 && rt0->node && !cfg->info.skip_notify_kernel) {
            // The routing notifiers hear of the group once, when it leads
            // its node or joined the group that does.
            fib6_route* leaf = rt0->node->leaf;
            bool joined = rt0->metric == leaf->metric && fib6_route_can_multipath(leaf) && rt0->nsiblings;
            if (leaf == rt0 || joined) {
                // A new group of 3 has 2 siblings on each route, equal to others, and is a
                // REPLACE. If the 3 joined a group of 2, each has 4 siblings against 2, and it is
                // an APPEND.
                unsigned others = (unsigned)inserted - 1;
                err = fib6_notify_multipath(cfg->info.ns, rt0->nsiblings != others ? FIB6_NOTIFY_APPEND
                                                                                   : FIB6_NOTIFY_REPLACE,
                                            rt0, others, extack);
            }
        }
        // Also runs when a later insertion failed: the routes that did go in are announced before
        // their removal is.
        if (last) {
            // One message for the group the last member joined.
            fib6_route* head = last;
            // On an append the group may begin with routes that were there before, so the message
            // starts at its first member and not at the first new one.
            if (last->node) {
                for (fib6_route* x = last->node->leaf; x; x = x->next) {
                    if (x == last || (last->nsiblings && x->metric == last->metric && fib6_route_can_multipath(x))) {
                        head = x;
                        break;
                    }
                }
            }
            ipv6_route_notify_multipath((nlflags & NLM_F_APPEND_) ? head : members[0].rt, last, &cfg->info, nlflags);
        }
        if (err) {
            // What went in comes out again.
            for (int i = 0; i < inserted; i++) {
                fib6_route_config c = members[i].cfg;
                // The removal is announced, so that listeners who were told of these routes see
                // them go again.
                c.info.skip_notify = false;
                ipv6_route_delete(&c, extack);
            }
        }
    }
out:
    // Success passes here too: this function gives up its own reference to each route it created.
    for (int i = 0; i < n; i++) fib6_route_release(members[i].rt);
    kfree(members);
    return err;
}

extern "C" int ipv6_route_delete_multipath(fib6_route_config* cfg, netlink_ext_ack* extack) {
    int last_err = 0;
    record_walk walk = {(const u8*)cfg->multipath, cfg->multipath_len};
    for (const rtnexthop* r; (r = walk.next());) {
        // A fresh copy for each record keeps one record's gateway and flags from reaching the
        // next.
        fib6_route_config c = *cfg;
        apply_record(&c, r);
        int err = ipv6_route_delete(&c, extack);
        // A record that fails does not stop the rest. The caller sees the last error, which
        // overwrites an earlier one.
        if (err) last_err = err;
    }
    return last_err;
}

namespace {

bool put_path(skbuff* skb, const fib6_nexthop* nh, int weight) {
    unsigned start = skb->len;
    rtnexthop* r = (rtnexthop*)nla_reserve_payload(skb, sizeof(rtnexthop));
    if (!r) return false;
    r->rtnh_flags = nh->nh_flags & (RTNH_F_DEAD | RTNH_F_ONLINK | RTNH_F_LINKDOWN);
    r->rtnh_hops = (u8)(weight - 1);
    r->rtnh_ifindex = nh->dev ? nh->dev->ifindex : 0;
    if (nh->gw_family && nla_put(skb, RTA_GATEWAY, 16, &nh->gateway)) return false;
    // Written last, since the length depends on whether a gateway was added: 8 bytes without one,
    // 28 with its 4-byte attribute header and 16-byte address.
    r->rtnh_len = (u16)(skb->len - start);
    return true;
}

}  // namespace

// The route and its siblings, one record each.
extern "C" int ipv6_route_put_multipath(skbuff* skb, const fib6_route* rt) {
    nlattr* mp = nla_nest_start_noflag(skb, RTA_MULTIPATH);
    if (!mp) return -EMSGSIZE;
    if (!put_path(skb, &rt->nh, rt->nh.weight)) return -EMSGSIZE;
    fib6_route* s;
    // The walk starts from rt's own list link and so leaves rt out, which is why its record is
    // written separately.
    list_for_each_entry(s, &((fib6_route*)rt)->siblings, siblings) if (!put_path(skb, &s->nh, s->nh.weight))
        return -EMSGSIZE;
    nla_nest_end(skb, mp);
    return 0;
}

// The paths of a nexthop object as older readers know them: a single
// nexthop's gateway and device, a group's members as multipath records;
// flags gets the single path's flags.
extern "C" int ipv6_route_put_object_paths(skbuff* skb, nexthop* obj, u8* flags) {
    fib6_nexthop* single = nexthop_ipv6_path(obj);
    if (single) {
        *flags |= single->nh_flags & (RTNH_F_DEAD | RTNH_F_ONLINK | RTNH_F_LINKDOWN);
        if (single->gw_family && nla_put(skb, RTA_GATEWAY, 16, &single->gateway)) return -EMSGSIZE;
        if (single->dev && nla_put_u32(skb, RTA_OIF, (u32)single->dev->ifindex)) return -EMSGSIZE;
        return 0;
    }
    // An object with neither an IPv6 path nor members adds nothing and still succeeds.
    if (!obj->is_group) return 0;
    nlattr* mp = nla_nest_start_noflag(skb, RTA_MULTIPATH);
    if (!mp) return -EMSGSIZE;
    nh_group* g = rcu_dereference(obj->nh_grp);
    for (int i = 0; i < g->num_nh; i++) {
        fib6_nexthop* p = nexthop_ipv6_path(g->nh_entries[i].nh);
        // The weight is the one in the group's entry, not the path's own. Members without an IPv6
        // path are left out.
        if (p && !put_path(skb, p, g->nh_entries[i].weight)) return -EMSGSIZE;
    }
    nla_nest_end(skb, mp);
    return 0;
}
