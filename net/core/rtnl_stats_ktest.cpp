// Offload statistics through RTM_GETSTATS and RTM_SETSTATS: a driver's
// processor-hit counters, and layer-3 hardware statistics that the driver
// reports as used with deltas that add up.
#include <orvex/errno.h>
#include <orvex/ktest.h>
#include <orvex/netdevice.h>
#include <orvex/notifier.h>
#include <orvex/rtnetlink.h>

#include "ktest_netdev.h"
#include "ktest_rtnl.h"

namespace {

using namespace ktest_rtnl;

// Runs a test network device through the offload part of the netlink statistics messages and
// checks the replies. request builds a message, rt_call or get_offload sends it, and get_offload
// unpacks the answer into an offload_view. On the driver side offload_ops serves the processor-hit
// counters and l3_events answers the layer-3 events. The test steers l3_events through l3_dev and
// refuse_enable, so l3_dev is set before the notifier is added.
net_device* l3_dev;
bool refuse_enable;

int l3_events(notifier_entry*, unsigned long event, void* info) {
    if (((netdev_notifier_info*)info)->dev != l3_dev) return NOTIFY_DONE;
    // Slot 0 is read back as rx_packets (5) and slot 3 as tx_bytes (100).
    static const rtnl_hw_stats64 delta = {5, 0, 0, 100, 0, 0, 0, 0, 0};
    switch (event) {
    // The errno packed in here is what the RTM_SETSTATS caller gets back, -EBUSY in the test.
    case NETDEV_OFFLOAD_XSTATS_ENABLE: return refuse_enable ? notifier_from_errno(-EBUSY) : NOTIFY_OK;
    case NETDEV_OFFLOAD_XSTATS_REPORT_USED: dev_offload_stats_report_used(info); break;
    case NETDEV_OFFLOAD_XSTATS_REPORT_DELTA: dev_offload_stats_report_delta(info, &delta); break;
    }
    return NOTIFY_OK;
}
notifier_entry l3_nb = {l3_events, nullptr, 0};

bool has_cpu_hit(const net_device*, int attr) { return attr == 1; }
int cpu_hit(int, const net_device*, void* data) {
    ((rtnl_link_stats64*)data)->rx_packets = 7;
    return 0;
}
// Starts from a copy of drop_ops, so the other operations stay as they are there.
const netdev_ops_table offload_ops = [] {
    netdev_ops_table t = ktest_netdev::drop_ops;
    t.ndo_has_offload_stats = has_cpu_hit;
    t.ndo_get_offload_stats = cpu_hit;
    return t;
}();

struct stats_req {
    nlmsghdr h;
    u8 family, pad1;
    u16 pad2;
    u32 ifindex, filter_mask;
    nlattr a;
    u8 on, pad[3];
};

// l3 below 0 builds a query without the attribute, 28 bytes being the 16-byte netlink header plus
// 12 bytes up to filter_mask; 0 or 1 sends the whole struct with that value in on.
stats_req request(int type, u32 index, u32 mask, int l3) {
    stats_req r = {};
    r.h = {l3 < 0 ? 28u : (u32)sizeof(stats_req), (u16)type, NLM_F_REQUEST | NLM_F_ACK, 1, 0};
    r.ifindex = index;
    r.filter_mask = mask;
    // Length 5 is the 4-byte attribute header plus the one byte in on; the padding is not counted.
    r.a = {5, 2};  // IFLA_STATS_SET_OFFLOAD_XSTATS_L3_STATS
    r.on = (u8)(l3 > 0);
    return r;
}

// The offload nest of the statistics reply to the last request.
struct offload_view {
    // All ones and -1 mean that the attribute was absent, which keeps a reported zero
    // distinguishable.
    u64 cpu_hit_rx = ~0ull, l3_rx = ~0ull, l3_tx_bytes = ~0ull;
    int request = -1, used = -1;
};

bool get_offload(socket* s, u32 index, offload_view* v) {
    // Bit 3 asks for attribute 4, the nest looked up below.
    stats_req r = request(RTM_GETSTATS, index, 1u << 3, -1);
    *v = {};
    if (!rt_send(s, &r.h)) return false;
    nlmsghdr* h;
    while ((h = rt_recv(s)) && h->nlmsg_type != RTM_NEWSTATS) {
    }
    if (!h) return false;
    int at = NLMSG_HDRLEN + 12;
    nlattr* nest = nla_find((nlattr*)((u8*)h + at), (int)h->nlmsg_len - at, 4);
    if (!nest) return true;
    if (nlattr* a = nla_find((nlattr*)nla_data(nest), nla_len(nest), 1))
        v->cpu_hit_rx = ((rtnl_link_stats64*)nla_data(a))->rx_packets;
    if (nlattr* a = nla_find((nlattr*)nla_data(nest), nla_len(nest), 3)) {
        v->l3_rx = ((rtnl_hw_stats64*)nla_data(a))->rx_packets;
        v->l3_tx_bytes = ((rtnl_hw_stats64*)nla_data(a))->tx_bytes;
    }
    if (nlattr* info = nla_find((nlattr*)nla_data(nest), nla_len(nest), 2))
        if (nlattr* l3 = nla_find((nlattr*)nla_data(info), nla_len(info), 3)) {
            nlattr* q = nla_find((nlattr*)nla_data(l3), nla_len(l3), 1);
            nlattr* u = nla_find((nlattr*)nla_data(l3), nla_len(l3), 2);
            if (q) v->request = *(u8*)nla_data(q);
            if (u) v->used = *(u8*)nla_data(u);
        }
    // The request also asked for an acknowledgement; it is cleared out here, after the last read
    // from the reply, so that the next call does not meet it.
    drain(s);
    return true;
}

}  // namespace

KTEST(rtnl_stats, offload_statistics_of_a_driver) {
    l3_dev = ktest_netdev::make(&offload_ops);
    KT_ASSERT(l3_dev);
    KT_ASSERT(ns_notifier_add(&init_net, &l3_nb, true) == 0);
    socket* s = rt_sock(0);
    KT_ASSERT(s);
    u32 index = (u32)l3_dev->ifindex;
    offload_view v;
    KT_ASSERT(get_offload(s, index, &v));
    KT_CHECK(v.cpu_hit_rx == 7 && v.request == 0 && v.used == 0 && v.l3_rx == ~0ull);
    // A driver that refuses keeps them off.
    refuse_enable = true;
    stats_req on = request(RTM_SETSTATS, index, 0, 1);
    KT_CHECK_EQ(rt_call(s, &on.h), -EBUSY);
    KT_ASSERT(get_offload(s, index, &v));
    KT_CHECK_EQ(v.request, 0);
    refuse_enable = false;
    KT_CHECK_EQ(rt_call(s, &on.h), 0);
    // Each read adds the driver's delta.
    KT_ASSERT(get_offload(s, index, &v));
    KT_CHECK(v.request == 1 && v.used == 1 && v.l3_rx == 5 && v.l3_tx_bytes == 100);
    KT_ASSERT(get_offload(s, index, &v));
    // The second read adds the same delta again: 5 + 5 packets and 100 + 100 bytes.
    KT_CHECK(v.l3_rx == 10 && v.l3_tx_bytes == 200);
    stats_req off = request(RTM_SETSTATS, index, 0, 0);
    KT_CHECK_EQ(rt_call(s, &off.h), 0);
    KT_ASSERT(get_offload(s, index, &v));
    // Once switched off, the layer-3 attribute is gone from the reply instead of being reported as
    // zero.
    KT_CHECK(v.request == 0 && v.l3_rx == ~0ull);
    sock_release(s);
    ns_notifier_del(&init_net, &l3_nb);
    unregister_netdev(l3_dev);
}
