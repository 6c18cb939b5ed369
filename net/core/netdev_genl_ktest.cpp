// The "netdev" family announces a test device's registration and removal
// to its "mgmt" group as commands 2 and 3.
#include <orvex/genetlink.h>
#include <orvex/ktest.h>
#include <orvex/netdevice.h>
#include <orvex/socket.h>

// Joins a raw generic-netlink socket to the family's multicast group, then registers and removes a
// minimal Ethernet device, reading one message after each step. The socket has to be bound before
// the registration, since only group members receive an announcement. Reads do not wait, so a
// message must already be queued when the register or unregister call returns.
extern genl_family netdev_nl_family;
extern "C" net_device* alloc_etherdev_mqs(int sizeof_priv, unsigned int txqs, unsigned int rxqs);

namespace {

alignas(4) u8 inbox[512];

// The command and interface index of the next message, or 0.
int next_cmd(socket* s, u32* ifindex) {
    msghdr m{};
    kvec v = {inbox, sizeof(inbox)};
    long n = kernel_recvmsg(s, &m, &v, 1, sizeof(inbox), MSG_DONTWAIT);
    // The shortest useful message has 28 bytes: 16 of netlink header, 4 of generic header and 8
    // for one u32 attribute.
    if (n < 28) return 0;
    const nlattr* a = nla_find((const nlattr*)(inbox + 20), (int)n - 20, 1);
    *ifindex = a ? nla_get_u32(a) : 0;
    return inbox[16];
}

int drop_xmit(skbuff* skb, net_device*) {
    kfree_skb(skb);
    return NETDEV_TX_OK;
}
const netdev_ops_table mgmt_ops = [] {
    netdev_ops_table t{};
    t.ndo_start_xmit = drop_xmit;
    return t;
}();

}  // namespace

KTEST(netdev_genl, mgmt_announces_devices) {
    unsigned group = netdev_nl_family.mcgrp_offset;
    KT_ASSERT(group >= 1 && group <= 32);
    socket* s = nullptr;
    KT_ASSERT(sock_create_kern(&init_net, AF_NETLINK, SOCK_RAW, NETLINK_GENERIC, &s) == 0);
    // The bind mask keeps group n in bit n - 1, so group 5 gives 16.
    sockaddr_nl a = {AF_NETLINK, 0, 0, 1u << (group - 1)};
    KT_ASSERT(kernel_bind(s, (sockaddr*)&a, sizeof(a)) == 0);
    net_device* dev = alloc_etherdev_mqs(0, 1, 1);
    KT_ASSERT(dev);
    dev->ops = &mgmt_ops;
    dev->needs_free = 1;
    KT_ASSERT(register_netdev(dev) == 0);
    int index = dev->ifindex;
    u32 got = 0;
    KT_CHECK_EQ(next_cmd(s, &got), 2);
    KT_CHECK_EQ(got, (u32)index);
    unregister_netdev(dev);
    KT_CHECK_EQ(next_cmd(s, &got), 3);
    KT_CHECK_EQ(got, (u32)index);
    sock_release(s);
}
