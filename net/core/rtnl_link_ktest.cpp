// Links created by kind over routing netlink: a test link type ("ktlink",
// Ethernet devices with one 32-bit attribute in IFLA_INFO_DATA) is
// registered and driven through a netlink socket the test opens: names
// from the kind, settings copied in, the first announcement, the kind in
// link messages, changes of the type's data, refused creations that leave
// no device, deletion by name and by group, and the type's removal.
#include <orvex/errno.h>
#include <orvex/ktest.h>
#include <orvex/netdevice.h>
#include <orvex/nlattr.h>
#include <orvex/rtnetlink.h>
#include <orvex/socket.h>
#include <orvex/string.h>

#include "dev_internal.h"
#include "ktest_netdev.h"
#include "ktest_rtnl.h"

namespace {

using namespace ktest_rtnl;

struct kt_priv {
    u32 value;
};

int kt_xmit(skbuff* skb, net_device*) {
    kfree_skb(skb);
    return NETDEV_TX_OK;
}
const netdev_ops_table kt_ops = [] {
    netdev_ops_table t{};
    t.ndo_start_xmit = kt_xmit;
    return t;
}();

void kt_setup(net_device* dev) {
    ether_setup(dev);
    dev->ops = &kt_ops;
    dev->needs_free = 1;
}

nla_policy_entry kt_policy[2] = {{}, {NLA_U32, 0, 0, {}}};

int kt_newlink(net*, net_device* dev, nlattr**, nlattr** data, netlink_ext_ack*) {
    if (data && data[1]) ((kt_priv*)netdev_priv(dev))->value = nla_get_u32(data[1]);
    return register_netdevice(dev);
}
int kt_changelink(net_device* dev, nlattr**, nlattr** data, netlink_ext_ack*) {
    if (data && data[1]) ((kt_priv*)netdev_priv(dev))->value = nla_get_u32(data[1]);
    return 0;
}
size_t kt_get_size(const net_device*) { return (size_t)nla_total_size(4); }
int kt_fill_info(skbuff* skb, const net_device* dev) {
    return nla_put_u32(skb, 1, ((const kt_priv*)netdev_priv(dev))->value);
}

rtnl_link_type kt_type = [] {
    rtnl_link_type t{};
    t.kind = "ktlink";
    t.priv_size = sizeof(kt_priv);
    t.maxtype = 1;
    t.policy = kt_policy;
    t.setup = kt_setup;
    t.newlink = kt_newlink;
    t.changelink = kt_changelink;
    t.get_size = kt_get_size;
    t.fill_info = kt_fill_info;
    return t;
}();

struct ifinfo {
    u8 family, pad;
    u16 type;
    s32 index;
    u32 flags, change;
};

struct link_req {
    nlmsghdr h;
    ifinfo ifi;
    u8 attrs[256];
};

nlattr* put(link_req* r, u16 type, const void* data, u16 len) {
    auto* a = (nlattr*)((u8*)r + NLMSG_ALIGN(r->h.nlmsg_len));
    a->nla_type = type;
    a->nla_len = (u16)(4 + len);
    if (len) memcpy(a + 1, data, len);
    r->h.nlmsg_len = NLMSG_ALIGN(r->h.nlmsg_len) + NLA_ALIGN(a->nla_len);
    return a;
}
void put_u32(link_req* r, u16 type, u32 v) { put(r, type, &v, 4); }
void put_str(link_req* r, u16 type, const char* s) { put(r, type, s, (u16)(strlen(s) + 1)); }
void nest_end(link_req* r, nlattr* a) { a->nla_len = (u16)((u8*)r + r->h.nlmsg_len - (u8*)a); }

// IFLA_LINKINFO with the kind and, when data_value is given, IFLA_INFO_DATA.
void put_kind(link_req* r, const char* kind, const u32* data_value = nullptr) {
    nlattr* li = put(r, 18 | 0x8000, nullptr, 0);  // nested
    put_str(r, 1, kind);
    if (data_value) {
        nlattr* d = put(r, 2 | 0x8000, nullptr, 0);
        put_u32(r, 1, *data_value);
        nest_end(r, d);
    }
    nest_end(r, li);
}

link_req req(u16 type, u16 flags, int index = 0) {
    link_req r{};
    r.h = {NLMSG_LENGTH(sizeof(ifinfo)), type, (u16)(NLM_F_REQUEST | NLM_F_ACK | flags), 1, 0};
    r.ifi.index = index;
    return r;
}

// The next link announcement on a listener, with its change mask.
bool next_announcement(socket* s, int* index, u32* change) {
    nlmsghdr* h = rt_recv(s);
    if (!h || h->nlmsg_type != RTM_NEWLINK) return false;
    auto* ifi = (ifinfo*)nlmsg_data(h);
    *index = ifi->index;
    *change = ifi->change;
    return true;
}

net_device* find(const char* name) {
    rtnl_lock();
    net_device* d = __dev_get_by_name(&init_net, name);
    rtnl_unlock();
    return d;
}

}  // namespace

KTEST(rtnl_link, a_registered_kind_creates_links) {
    KT_ASSERT(rtnl_link_register(&kt_type) == 0);
    socket* s = rt_sock(0);
    socket* l = rt_sock(1);  // RTNLGRP_LINK
    KT_ASSERT(s && l);
    // Without a name the kind gives one: ktlink0, then ktlink1.
    link_req r = req(RTM_NEWLINK, NLM_F_CREATE | NLM_F_EXCL);
    put_kind(&r, "ktlink");
    int first = rt_call(s, &r.h);
    if (first) ktest_diag("create: %d %s\n", first, ack_text);
    KT_CHECK_EQ(first, 0);
    net_device* d0 = find("ktlink0");
    KT_ASSERT(d0);
    int idx = 0;
    u32 change = 0;
    // One announcement for the new device, with every bit changed.
    KT_CHECK(next_announcement(l, &idx, &change));
    KT_CHECK_EQ(idx, d0->ifindex);
    KT_CHECK_EQ(change, ~0u);
    drain(l);
    KT_CHECK_EQ(rt_call(s, &r.h), 0);
    KT_CHECK(find("ktlink1"));
    // A named one with settings and the type's data, brought up at once.
    link_req n = req(RTM_NEWLINK, NLM_F_CREATE | NLM_F_EXCL);
    n.ifi.flags = n.ifi.change = IFF_UP;
    put_str(&n, 3, "ktA");
    put_u32(&n, 4, 1400);    // IFLA_MTU
    put_u32(&n, 13, 50);     // IFLA_TXQLEN
    put_u32(&n, 27, 5);      // IFLA_GROUP
    u32 seven = 7;
    put_kind(&n, "ktlink", &seven);
    KT_CHECK_EQ(rt_call(s, &n.h), 0);
    net_device* a = find("ktA");
    KT_ASSERT(a);
    KT_CHECK_EQ(a->mtu, 1400u);
    KT_CHECK_EQ(a->tx_queue_len, 50u);
    KT_CHECK_EQ(a->group, 5);
    KT_CHECK(a->flags & IFF_UP);
    KT_CHECK_EQ(((kt_priv*)netdev_priv(a))->value, 7u);
    KT_CHECK(a->rtnl_link_ops == &kt_type);
    // RTM_GETLINK shows the kind and its data.
    link_req g = req(RTM_GETLINK, 0, a->ifindex);
    g.h.nlmsg_flags = NLM_F_REQUEST;
    sockaddr_nl to = {AF_NETLINK, 0, 0, 0};
    msghdr m{};
    m.msg_name = &to;
    m.msg_namelen = sizeof(to);
    kvec v = {&g, g.h.nlmsg_len};
    KT_ASSERT(kernel_sendmsg(s, &m, &v, 1, g.h.nlmsg_len) == (int)g.h.nlmsg_len);
    nlmsghdr* h = rt_recv(s);
    KT_ASSERT(h && h->nlmsg_type == RTM_NEWLINK);
    int off = NLMSG_HDRLEN + (int)NLMSG_ALIGN(sizeof(ifinfo));
    nlattr* li = nla_find((nlattr*)((u8*)h + off), (int)h->nlmsg_len - off, 18);
    KT_ASSERT(li);
    nlattr* kind = nla_find((nlattr*)nla_data(li), nla_len(li), 1);
    nlattr* data = nla_find((nlattr*)nla_data(li), nla_len(li), 2);
    KT_ASSERT(kind && data);
    KT_CHECK_STREQ((const char*)nla_data(kind), "ktlink");
    nlattr* val = nla_find((nlattr*)nla_data(data), nla_len(data), 1);
    KT_ASSERT(val);
    KT_CHECK_EQ(nla_get_u32(val), 7u);
    // The type's data of an existing link goes to its changelink.
    link_req c = req(RTM_NEWLINK, 0, a->ifindex);
    u32 nine = 9;
    put_kind(&c, "ktlink", &nine);
    KT_CHECK_EQ(rt_call(s, &c.h), 0);
    KT_CHECK_EQ(((kt_priv*)netdev_priv(a))->value, 9u);
    // lo has no type: data for it is refused.
    link_req lo = req(RTM_NEWLINK, 0, 1);
    put_kind(&lo, "ktlink", &nine);
    KT_CHECK_EQ(rt_call(s, &lo.h), -EOPNOTSUPP);
    // Delete by name.
    link_req del = req(RTM_DELLINK, 0);
    put_str(&del, 3, "ktlink0");
    KT_CHECK_EQ(rt_call(s, &del.h), 0);
    KT_CHECK(!find("ktlink0"));
    // Delete by group: group 0 is refused, group 5 takes ktA and a second member.
    link_req g5 = req(RTM_NEWLINK, NLM_F_CREATE | NLM_F_EXCL);
    put_str(&g5, 3, "ktB");
    put_u32(&g5, 27, 5);
    put_kind(&g5, "ktlink");
    KT_CHECK_EQ(rt_call(s, &g5.h), 0);
    link_req dg = req(RTM_DELLINK, 0);
    put_u32(&dg, 27, 0);
    KT_CHECK_EQ(rt_call(s, &dg.h), -EPERM);
    dg = req(RTM_DELLINK, 0);
    put_u32(&dg, 27, 5);
    KT_CHECK_EQ(rt_call(s, &dg.h), 0);
    KT_CHECK(!find("ktA"));
    KT_CHECK(!find("ktB"));
    KT_CHECK(find("ktlink1"));
    // Removing the type removes its remaining links.
    rtnl_link_unregister(&kt_type);
    KT_CHECK(!find("ktlink1"));
    sock_release(l);
    sock_release(s);
}

KTEST(rtnl_link, refused_creations_leave_no_device) {
    KT_ASSERT(rtnl_link_register(&kt_type) == 0);
    socket* s = rt_sock(0);
    KT_ASSERT(s);
    struct {
        const char* what;
        u16 attr;
        u32 value;
        int err;
        const char* text;
    } cases[] = {
        {"no transmit queue", 31, 0, -EINVAL, "Invalid number of transmit queues"},
        {"4097 transmit queues", 31, 4097, -EINVAL, "Invalid number of transmit queues"},
        {"5000 receive queues", 32, 5000, -EINVAL, "Invalid number of receive queues"},
        {"MTU below the minimum", 4, 10, -EINVAL, ""},
        {"a master", 10, 1, -EOPNOTSUPP, ""},
        {"too big gro_max_size", 58, 524281, -EINVAL, "too big gro_max_size"},
    };
    for (auto& c : cases) {
        link_req r = req(RTM_NEWLINK, NLM_F_CREATE | NLM_F_EXCL);
        put_str(&r, 3, "ktX");
        put_u32(&r, c.attr, c.value);
        put_kind(&r, "ktlink");
        int err = rt_call(s, &r.h);
        if (err != c.err) ktest_diag("case %s: %d\n", c.what, err);
        KT_CHECK_EQ(err, c.err);
        if (c.text[0]) KT_CHECK_STREQ(ack_text, c.text);
        KT_CHECK(!find("ktX"));
    }
    // An existing name: -EEXIST with the exclusive flag, -EOPNOTSUPP with replace.
    link_req r = req(RTM_NEWLINK, NLM_F_CREATE | NLM_F_EXCL);
    put_str(&r, 3, "ktY");
    put_kind(&r, "ktlink");
    KT_CHECK_EQ(rt_call(s, &r.h), 0);
    KT_CHECK_EQ(rt_call(s, &r.h), -EEXIST);
    r.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | NLM_F_REPLACE;
    KT_CHECK_EQ(rt_call(s, &r.h), -EOPNOTSUPP);
    // An unknown kind still asks for a module and fails.
    link_req u = req(RTM_NEWLINK, NLM_F_CREATE | NLM_F_EXCL);
    put_kind(&u, "ktnone");
    KT_CHECK_EQ(rt_call(s, &u.h), -EOPNOTSUPP);
    KT_CHECK_STREQ(ack_text, "Unknown device type");
    // Registration refuses a kind twice and attribute counts beyond the limits.
    KT_CHECK_EQ(rtnl_link_register(&kt_type), -EEXIST);
    rtnl_link_type wide{};
    wide.kind = "ktwide";
    wide.maxtype = 51;
    KT_CHECK_EQ(rtnl_link_register(&wide), -EINVAL);
    rtnl_link_type slave{};
    slave.kind = "ktslave";
    slave.slave_maxtype = 46;
    KT_CHECK_EQ(rtnl_link_register(&slave), -EINVAL);
    rtnl_link_unregister(&kt_type);
    KT_CHECK(!find("ktY"));
    sock_release(s);
}

// The buffer a link dump starts with: the default without an extended
// mask, else the largest link message for that mask.  Virtual functions
// cannot be set on a device without their operations.
KTEST(rtnl_link, dump_buffer_size_and_virtual_functions) {
    net_device* d = ktest_netdev::make();
    KT_ASSERT(d);
    link_req r = req(RTM_GETLINK, NLM_F_DUMP);
    KT_CHECK_EQ(rtnl_link_dump_min_alloc(&init_net, &r.h), 3840u);
    put_u32(&r, 29, 1);  // IFLA_EXT_MASK
    u32 got = rtnl_link_dump_min_alloc(&init_net, &r.h);
    KT_CHECK(got > 200 + NLMSG_HDRLEN && got != 3840u && got % 4 == 0);  // at least the counters
    link_req z = req(RTM_GETLINK, NLM_F_DUMP);
    put_u32(&z, 29, 0);
    KT_CHECK_EQ(rtnl_link_dump_min_alloc(&init_net, &z.h), 3840u);
    socket* s = rt_sock(0);
    KT_ASSERT(s);
    struct {
        int entry_type;  // 0: an empty list
        int want;
    } cases[] = {{1, -EOPNOTSUPP}, {2, -EINVAL}, {0, 0}};
    for (auto& c : cases) {
        link_req v = req(RTM_SETLINK, 0, d->ifindex);
        nlattr* list = put(&v, 22 | 0x8000, nullptr, 0);  // IFLA_VFINFO_LIST
        if (c.entry_type) {
            nlattr* e = put(&v, (u16)(c.entry_type | 0x8000), nullptr, 0);
            put_u32(&v, 1, 0);
            nest_end(&v, e);
        }
        nest_end(&v, list);
        KT_CHECK_EQ(rt_call(s, &v.h), c.want);
    }
    sock_release(s);
    unregister_netdev(d);
}

// Protodown reasons of a device that supports protodown: a value alone
// sets them, a mask changes only its bits, a nest without a value is
// refused; protodown cannot be cleared while reasons remain, except in the
// request that clears the last of them; link messages carry the reasons.
KTEST(rtnl_link, protodown_reasons) {
    KT_ASSERT(rtnl_link_register(&kt_type) == 0);
    socket* s = rt_sock(0);
    KT_ASSERT(s);
    link_req n = req(RTM_NEWLINK, NLM_F_CREATE | NLM_F_EXCL);
    put_str(&n, 3, "ktP");
    put_kind(&n, "ktlink");
    KT_ASSERT(rt_call(s, &n.h) == 0);
    net_device* d = find("ktP");
    KT_ASSERT(d);
    d->proto_down_capable = 1;
    // {mask present, mask, value, protodown (-1: none), error, text, reasons after, protodown after}
    const struct {
        bool has_mask;
        u32 mask, value;
        int down, err;
        const char* text;
        u32 reasons;
        bool is_down;
    } steps[] = {
        {false, 0, 0x5, -1, 0, "", 0x5, false},
        {false, 0, 0, 1, 0, "", 0x5, true},  // no reason attribute: protodown only
        {false, 0, 0, 0, -EINVAL, "Cannot clear protodown, active reasons", 0x5, true},
        {true, 0x4, 0, -1, 0, "", 0x1, true},
        {true, 0x1, 0, 0, 0, "", 0, false},
    };
    for (const auto& st : steps) {
        link_req r = req(RTM_SETLINK, 0, d->ifindex);
        if (st.value || st.has_mask || st.down < 0) {
            nlattr* pr = put(&r, 55 | 0x8000, nullptr, 0);
            if (st.has_mask) put_u32(&r, 1, st.mask);
            put_u32(&r, 2, st.value);
            nest_end(&r, pr);
        }
        if (st.down >= 0) {
            u8 v = (u8)st.down;
            put(&r, 39, &v, 1);
        }
        int err = rt_call(s, &r.h);
        KT_CHECK_EQ(err, st.err);
        KT_CHECK_STREQ(ack_text, st.text);
        KT_CHECK_EQ(d->proto_down_reason, st.reasons);
        KT_CHECK_EQ((bool)d->proto_down, st.is_down);
    }
    // A reason nest without its value.
    link_req bad = req(RTM_SETLINK, 0, d->ifindex);
    nlattr* pr = put(&bad, 55 | 0x8000, nullptr, 0);
    put_u32(&bad, 1, 0x1);
    nest_end(&bad, pr);
    KT_CHECK_EQ(rt_call(s, &bad.h), -EINVAL);
    KT_CHECK_STREQ(ack_text, "Invalid protodown reason value");
    // Reasons in the link message.
    link_req set = req(RTM_SETLINK, 0, d->ifindex);
    pr = put(&set, 55 | 0x8000, nullptr, 0);
    put_u32(&set, 2, 0x30);
    nest_end(&set, pr);
    KT_CHECK_EQ(rt_call(s, &set.h), 0);
    link_req g = req(RTM_GETLINK, 0, d->ifindex);
    g.h.nlmsg_flags = NLM_F_REQUEST;
    KT_ASSERT(rt_send(s, &g.h));
    nlmsghdr* h = rt_recv(s);
    KT_ASSERT(h && h->nlmsg_type == RTM_NEWLINK);
    int off = NLMSG_HDRLEN + (int)NLMSG_ALIGN(sizeof(ifinfo));
    nlattr* reasons = nla_find((nlattr*)((u8*)h + off), (int)h->nlmsg_len - off, 55);
    KT_ASSERT(reasons);
    nlattr* value = nla_find((nlattr*)nla_data(reasons), nla_len(reasons), 2);
    KT_ASSERT(value);
    KT_CHECK_EQ(nla_get_u32(value), 0x30u);
    rtnl_link_unregister(&kt_type);
    sock_release(s);
}
