// Forwarding-database entries of an Ethernet device without its own table,
// over a routing socket: they land in the device's unicast or multicast
// list, are announced, dumped and deleted; the default rules refuse what
// they cannot keep.  Time-stamping configuration through the device below.
#include <orvex/errno.h>
#include <orvex/ktest.h>
#include <orvex/neighbour.h>
#include <orvex/net_tstamp.h>
#include <orvex/netdevice.h>
#include <orvex/rtnetlink.h>

#include "../../tests/ktest/log_watch.h"
#include "ktest_netdev.h"
#include "ktest_rtnl.h"

namespace {

using namespace ktest_rtnl;

// Exercises two paths through devices made by ktest_netdev. The first test builds neighbour
// requests with fdb(), sends them on one routing socket and reads the announcements from a second
// one, then compares the device's address lists through in_list() with the dump that dump_fdb()
// reads back. An announced request has to be followed by a read of the listening socket, or later
// reads would see an older message. The second test installs time-stamping callbacks that share
// driver_cfg and checks what the generic helpers hand back, refusals included.
struct fdb_req {
    nlmsghdr h;
    ndmsg nd;
    u8 attrs[64];
};

// The length grows as put() appends: header and ndmsg give 16 + 12 = 28, an address adds 4 + 6 =
// 10 padded to 12 (40 so far), a vlan id adds 4 + 2 = 6 padded to 8 (48). A null addr or a
// negative vid leaves that attribute out, which the dump and the bulk delete use.
fdb_req fdb(u16 type, u16 flags, int ifindex, u16 state, const u8* addr, int vid = -1) {
    fdb_req r{};
    r.h = {NLMSG_LENGTH(sizeof(ndmsg)), type, (u16)(NLM_F_REQUEST | flags), 1, 0};
    r.nd = {7, 0, 0, ifindex, state, NTF_SELF, 0};
    auto put = [&](u16 t, const void* d, u16 len) {
        // The next attribute starts at the aligned end of the message, so nlmsg_len must be
        // brought up to date after each one.
        nlattr* a = (nlattr*)((u8*)&r + NLMSG_ALIGN(r.h.nlmsg_len));
        a->nla_type = t;
        a->nla_len = (u16)(4 + len);
        memcpy(a + 1, d, len);
        r.h.nlmsg_len = NLMSG_ALIGN(r.h.nlmsg_len) + NLA_ALIGN(a->nla_len);
    };
    if (addr) put(NDA_LLADDR, addr, 6);
    if (vid >= 0) {
        u16 v = (u16)vid;
        put(NDA_VLAN, &v, 2);
    }
    return r;
}

bool in_list(hw_addr_list* l, const u8* addr) {
    hw_addr_entry* ha;
    list_for_each_entry(ha, &l->list, list) if (!memcmp(ha->addr, addr, 6)) return true;
    return false;
}

// The addresses the bridge-family dump gives for the device, in order.
int dump_fdb(socket* s, int ifindex, u8 (*out)[6], int cap) {
    fdb_req d = fdb(RTM_GETNEIGH, NLM_F_DUMP, 0, 0, nullptr);
    d.nd.ndm_flags = 0;
    if (!rt_send(s, &d.h)) return -1;
    int n = 0;
    for (;;) {
        if (!rt_recv(s)) return -2;
        // One receive may bring several messages, and 16 is the size of the header that has to fit
        // before it is read. When the buffer runs out without a final message, the outer loop
        // receives again.
        for (int off = 0; off + 16 <= reply_len;) {
            nlmsghdr* h = (nlmsghdr*)(reply + off);
            if (h->nlmsg_type == NLMSG_DONE) return n;
            if (h->nlmsg_type == NLMSG_ERROR) return -3;
            ndmsg* nd = (ndmsg*)nlmsg_data(h);
            // Entries beyond cap are dropped without an error, so a result equal to cap may mean
            // that there were more.
            if (h->nlmsg_type == RTM_NEWNEIGH && nd->ndm_ifindex == ifindex && n < cap &&
                nd->ndm_state == NUD_PERMANENT && nd->ndm_flags == NTF_SELF) {
                nlattr* a = nla_find(nlmsg_attrdata(h, sizeof(ndmsg)), nlmsg_attrlen(h, sizeof(ndmsg)), NDA_LLADDR);
                if (a) memcpy(out[n++], nla_data(a), 6);
            }
            off += (int)NLMSG_ALIGN(h->nlmsg_len);
        }
    }
}

}  // namespace

KTEST(rtnl_bridge, default_fdb_entries_of_an_ethernet_device) {
    net_device* dev = ktest_netdev::make();
    KT_ASSERT(dev);
    socket* s = rt_sock(0);
    // Groups are numbered from 1 while the mask counts bits from 0, hence the minus one.
    socket* l = rt_sock(1u << (RTNLGRP_NEIGH - 1));
    KT_ASSERT(s && l);
    static const u8 uc[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55}, mc[6] = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x07},
                    ll[6] = {0x01, 0x80, 0xc2, 0x00, 0x00, 0x0e};
    const u8* addrs[3] = {uc, mc, ll};
    for (const u8* a : addrs) {
        fdb_req r = fdb(RTM_NEWNEIGH, NLM_F_ACK | NLM_F_CREATE, dev->ifindex, NUD_PERMANENT, a);
        KT_CHECK_EQ(rt_call(s, &r.h), 0);
        // The request went out on s and its announcement arrives on l, so the two streams cannot
        // be confused.
        nlmsghdr* n = rt_recv(l);
        KT_ASSERT(n && n->nlmsg_type == RTM_NEWNEIGH);
        KT_CHECK_EQ(((ndmsg*)nlmsg_data(n))->ndm_flags, NTF_SELF);
        KT_CHECK_EQ(((ndmsg*)nlmsg_data(n))->ndm_ifindex, dev->ifindex);
    }
    // Link-local group addresses go with the unicast ones.
    KT_CHECK(in_list(&dev->uc, uc) && in_list(&dev->uc, ll) && in_list(&dev->mc, mc));
    KT_CHECK(!in_list(&dev->mc, ll));
    // Present already: fine, unless the request is exclusive.
    fdb_req again = fdb(RTM_NEWNEIGH, NLM_F_ACK, dev->ifindex, NUD_PERMANENT, uc);
    KT_CHECK_EQ(rt_call(s, &again.h), 0);
    fdb_req excl = fdb(RTM_NEWNEIGH, NLM_F_ACK | NLM_F_EXCL, dev->ifindex, NUD_PERMANENT, uc);
    KT_CHECK_EQ(rt_call(s, &excl.h), -EEXIST);
    // Empties the listener of whatever the requests above queued, so that the delete loop further
    // down reads its own announcements.
    drain(l);
    {
        ktest_log::log_watch w;
        fdb_req reach = fdb(RTM_NEWNEIGH, NLM_F_ACK, dev->ifindex, NUD_REACHABLE, uc);
        KT_CHECK_EQ(rt_call(s, &reach.h), -EINVAL);
        KT_CHECK_EQ(w.count("default FDB implementation only supports local addresses"), 1);
        fdb_req vlan = fdb(RTM_NEWNEIGH, NLM_F_ACK, dev->ifindex, NUD_PERMANENT, uc, 5);
        KT_CHECK_EQ(rt_call(s, &vlan.h), -EINVAL);
        KT_CHECK_EQ(w.count("vlans aren't supported yet for dev_uc|mc_add()"), 1);
        // 4095 fails as an id before the device is considered, so the text differs from the one
        // for vlan 5 and comes back in the acknowledgement.
        fdb_req bad_vid = fdb(RTM_NEWNEIGH, NLM_F_ACK, dev->ifindex, NUD_PERMANENT, uc, 4095);
        KT_CHECK_EQ(rt_call(s, &bad_vid.h), -EINVAL);
        KT_CHECK_STREQ(ack_text, "invalid vlan id");
    }
    // The dump: unicast entries first, then multicast (where the device's
    // own groups are too).
    u8 seen[8][6];
    // The count is kept as a baseline, because the device may hold groups of its own: with 4
    // entries now, 1 must be left after the three deletes.
    int dumped = dump_fdb(s, dev->ifindex, seen, 8);
    KT_ASSERT(dumped >= 3);
    KT_CHECK(!memcmp(seen[0], uc, 6) && !memcmp(seen[1], ll, 6));
    bool mc_seen = false;
    for (int i = 2; i < dumped; i++) mc_seen |= !memcmp(seen[i], mc, 6);
    KT_CHECK(mc_seen);
    // Deleting needs the permanent state, and is announced.
    fdb_req d0 = fdb(RTM_DELNEIGH, NLM_F_ACK, dev->ifindex, 0, uc);
    KT_CHECK_EQ(rt_call(s, &d0.h), -EINVAL);
    for (const u8* a : addrs) {
        fdb_req d = fdb(RTM_DELNEIGH, NLM_F_ACK, dev->ifindex, NUD_PERMANENT, a);
        KT_CHECK_EQ(rt_call(s, &d.h), 0);
        nlmsghdr* n = rt_recv(l);
        KT_CHECK(n && n->nlmsg_type == RTM_DELNEIGH);
    }
    KT_CHECK(!in_list(&dev->uc, uc) && !in_list(&dev->uc, ll) && !in_list(&dev->mc, mc));
    KT_CHECK_EQ(dump_fdb(s, dev->ifindex, seen, 8), dumped - 3);
    // A bulk delete needs the device's own operation.
    fdb_req bulk = fdb(RTM_DELNEIGH, NLM_F_ACK | NLM_F_BULK, dev->ifindex, NUD_PERMANENT, nullptr);
    KT_CHECK_EQ(rt_call(s, &bulk.h), -EOPNOTSUPP);
    sock_release(l);
    sock_release(s);
    unregister_netdev(dev);
}

namespace {

// Stands for the hardware's state: ts_set() stores here what it accepted and ts_get() reports it.
kernel_hwtstamp_config driver_cfg;
int ts_get(net_device*, kernel_hwtstamp_config* cfg) {
    cfg->tx_type = driver_cfg.tx_type;
    cfg->rx_filter = driver_cfg.rx_filter;
    return 0;
}
int ts_set(net_device*, kernel_hwtstamp_config* cfg, netlink_ext_ack* extack) {
    // Refuses before driver_cfg is written, so a failed request leaves the earlier setting in
    // force.
    if (cfg->rx_filter == 7) {
        NL_SET_ERR_MSG(extack, "filter 7 is not ours");
        return -ERANGE;
    }
    // This device stamps every packet when asked to stamp any.
    if (cfg->rx_filter) cfg->rx_filter = 1;
    driver_cfg = *cfg;
    return 0;
}
const netdev_ops_table ts_ops = [] {
    netdev_ops_table t = ktest_netdev::drop_ops;
    t.ndo_hwtstamp_get = ts_get;
    t.ndo_hwtstamp_set = ts_set;
    return t;
}();

}  // namespace

KTEST(rtnl_bridge, hwtstamp_through_the_lower_device) {
    net_device* dev = ktest_netdev::make(&ts_ops);
    net_device* plain = ktest_netdev::make();
    KT_ASSERT(dev && plain);
    kernel_hwtstamp_config cfg = {};
    cfg.tx_type = 1;
    cfg.rx_filter = 4;
    // The request asks for filter 4; ts_set() turns any nonzero filter into 1 and writes it back
    // into cfg.
    KT_CHECK_EQ(generic_hwtstamp_set_lower(dev, &cfg, nullptr), 0);
    KT_CHECK_EQ(cfg.rx_filter, 1u);  // the driver's answer is what the caller sees
    KT_CHECK_EQ(cfg.source, HWTSTAMP_SOURCE_NETDEV);
    kernel_hwtstamp_config got = {};
    KT_CHECK_EQ(generic_hwtstamp_get_lower(dev, &got), 0);
    KT_CHECK_EQ(got.tx_type, 1u);
    KT_CHECK_EQ(got.rx_filter, 1u);
    {
        ktest_log::log_watch w;
        netlink_ext_ack extack = {};
        cfg.rx_filter = 7;
        KT_CHECK_EQ(generic_hwtstamp_set_lower(dev, &cfg, &extack), -ERANGE);
        KT_CHECK_EQ(w.count("filter 7 is not ours"), 1);
    }
    // A provider naming the PHY: there is none to ask.
    hwtstamp_provider phy = {HWTSTAMP_SOURCE_PHYLIB, 0};
    // phy lives on this stack frame, so the pointer is cleared again before the device is used
    // further or unregistered.
    dev->hwprov = &phy;
    KT_CHECK_EQ(generic_hwtstamp_get_lower(dev, &got), -EOPNOTSUPP);
    dev->hwprov = nullptr;
    KT_CHECK_EQ(generic_hwtstamp_get_lower(plain, &got), -EOPNOTSUPP);
    KT_CHECK_EQ(generic_hwtstamp_set_lower(plain, &cfg, nullptr), -EOPNOTSUPP);
    // A device that is not present must fail with -ENODEV although it has the callbacks; the bit
    // is restored before unregistering.
    clear_bit(__LINK_STATE_PRESENT, &dev->dev_state_bits);
    KT_CHECK_EQ(generic_hwtstamp_get_lower(dev, &got), -ENODEV);
    set_bit(__LINK_STATE_PRESENT, &dev->dev_state_bits);
    unregister_netdev(plain);
    unregister_netdev(dev);
}
