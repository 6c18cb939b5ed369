// The link-layer filter of IPv4 groups on a test Ethernet device: each
// group puts its mapped link address in the device's multicast list (seen
// in /proc/net/dev_mcast), groups that map to one address share its entry,
// the last leave removes it, and a device going down and up takes its
// groups' entries away and back.
#include <orvex/igmp.h>
#include <orvex/inetdevice.h>
#include <orvex/ip_fib.h>
#include <orvex/ktest.h>
#include <orvex/netdevice.h>
#include <orvex/printk.h>
#include <orvex/rtnetlink.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>

#include "../../fs/proc/proc_ktest.h"

extern "C" net_device* alloc_etherdev_mqs(int sizeof_priv, unsigned int txqs, unsigned int rxqs);

namespace {

int drop_xmit(skbuff* skb, net_device*) {
    kfree_skb(skb);
    return NETDEV_TX_OK;
}
const netdev_ops_table drop_ops = [] {
    netdev_ops_table t{};
    t.ndo_start_xmit = drop_xmit;
    return t;
}();

u32 ip(u32 a, u32 b, u32 c, u32 d) { return ip4_hton(a << 24 | b << 16 | c << 8 | d); }

// The refcount column of the device's dev_mcast line for the address, or
// 0 when there is none.
int listed(net_device* dev, const char* hex) {
    if (proc_kt::read_file("/proc/net/dev_mcast") < 0) return -1;
    char want[64];
    snprintf(want, sizeof(want), "%-4d %-15s ", dev->ifindex, dev->name);
    for (char* line = proc_kt::text; *line;) {
        char* end = strchr(line, '\n');
        if (!end) break;
        *end = 0;
        if (!strncmp(line, want, strlen(want)) && strstr(line, hex)) return (int)simple_strtol(line + strlen(want), nullptr, 10);
        line = end + 1;
    }
    return 0;
}

}  // namespace

KTEST(igmp_link, groups_load_the_device_multicast_list) {
    KT_ASSERT(proc_kt::mount_proc());
    net_device* dev = alloc_etherdev_mqs(0, 1, 1);
    KT_ASSERT(dev);
    dev->ops = &drop_ops;
    dev->needs_free = 1;
    KT_ASSERT(register_netdev(dev) == 0);
    rtnl_lock();
    KT_CHECK_EQ(dev_open(dev, nullptr), 0);
    in_device* in_dev = __in_dev_get_rtnl(dev);
    KT_ASSERT(in_dev);
    // All-hosts is joined when the device comes up.
    KT_CHECK_EQ(listed(dev, "01005e000001"), 1);
    // 239.1.2.3 and 224.129.2.3 both map to 01:00:5e:01:02:03.
    inet_mc_group_inc(in_dev, ip(239, 1, 2, 3));
    KT_CHECK_EQ(listed(dev, "01005e010203"), 1);
    inet_mc_group_inc(in_dev, ip(239, 1, 2, 3));  // a second user of the group
    KT_CHECK_EQ(listed(dev, "01005e010203"), 1);
    inet_mc_group_inc(in_dev, ip(224, 129, 2, 3));
    KT_CHECK_EQ(listed(dev, "01005e010203"), 2);
    inet_mc_group_inc(in_dev, ip(239, 200, 0, 9));
    KT_CHECK_EQ(listed(dev, "01005e480009"), 1);
    // Down takes every group's entry away, up brings them back.
    dev_close(dev);
    KT_CHECK_EQ(listed(dev, "01005e010203"), 0);
    KT_CHECK_EQ(listed(dev, "01005e480009"), 0);
    KT_CHECK_EQ(listed(dev, "01005e000001"), 0);
    KT_CHECK_EQ(dev_open(dev, nullptr), 0);
    KT_CHECK_EQ(listed(dev, "01005e010203"), 2);
    KT_CHECK_EQ(listed(dev, "01005e480009"), 1);
    KT_CHECK_EQ(listed(dev, "01005e000001"), 1);
    // Leaves: the shared entry stays until its last group goes.
    inet_mc_group_dec(in_dev, ip(224, 129, 2, 3));
    KT_CHECK_EQ(listed(dev, "01005e010203"), 1);
    inet_mc_group_dec(in_dev, ip(239, 1, 2, 3));
    KT_CHECK_EQ(listed(dev, "01005e010203"), 1);
    inet_mc_group_dec(in_dev, ip(239, 1, 2, 3));
    KT_CHECK_EQ(listed(dev, "01005e010203"), 0);
    inet_mc_group_dec(in_dev, ip(239, 200, 0, 9));
    KT_CHECK_EQ(listed(dev, "01005e480009"), 0);
    rtnl_unlock();
    unregister_netdev(dev);
}
