// Stacked test devices: the switch identifier a stack shares, a device
// following its root's operational state, the bonding-information event
// and the LRO switch-off of a device and its lower devices.
#include <orvex/errno.h>
#include <orvex/ktest.h>
#include <orvex/netdevice.h>
#include <orvex/rtnetlink.h>
#include <orvex/string.h>

#include "dev_internal.h"
#include "ktest_netdev.h"

namespace {

// Builds small stacks from ktest_netdev devices, sets inputs directly on the lower or root device
// and checks what the core derives for the other one. The link and unlink helpers take the
// configuration lock themselves, so the cases call them without it and take it separately around
// other core calls. Links are removed before their devices are unregistered. The bonding case
// reads its result from bonding_events and seen, which the notifier callback fills.
unsigned char switch_id = 7;
int parent_id(net_device*, void* p) {
    auto* id = (netdev_phys_item_id*)p;
    id->id_len = 2;
    id->id[0] = 0x5a;
    id->id[1] = switch_id;
    return 0;
}
const netdev_ops_table port_ops = [] {
    netdev_ops_table t = ktest_netdev::drop_ops;
    t.ndo_get_port_parent_id = parent_id;
    return t;
}();

// The first argument becomes the lower device and the second its upper. The caller must not hold
// the configuration lock, which is taken here.
int link(net_device* d, net_device* u) {
    rtnl_lock();
    int err = netdev_upper_dev_link(d, u, nullptr);
    rtnl_unlock();
    return err;
}
void unlink(net_device* d, net_device* u) {
    rtnl_lock();
    netdev_upper_dev_unlink(d, u);
    rtnl_unlock();
}

int bonding_events;
netdev_bonding_info seen;
int on_event(notifier_entry*, unsigned long ev, void* ptr) {
    if (ev == NETDEV_BONDING_INFO) {
        bonding_events++;
        // The payload is copied by value, so the test can check it after the notifying call has
        // returned.
        seen = ((netdev_notifier_bonding_info*)ptr)->bonding;
    }
    return NOTIFY_DONE;
}
notifier_entry nb = {on_event, nullptr, 0};

}  // namespace

KTEST(dev_stacked, port_parent_identifiers) {
    net_device* p1 = ktest_netdev::make(&port_ops);
    net_device* p2 = ktest_netdev::make(&port_ops);
    net_device* top = ktest_netdev::make();
    KT_ASSERT(p1 && p2 && top);
    netdev_phys_item_id id = {};
    KT_CHECK_EQ(dev_port_parent_id_get(p1, &id, false), 0);
    KT_CHECK(id.id_len == 2 && id.id[1] == 7);
    // The top device has no parent-identifier operation of its own, so a query that does not
    // descend fails even once ports are below it.
    KT_CHECK_EQ(dev_port_parent_id_get(top, &id, false), -EOPNOTSUPP);
    KT_CHECK_EQ(dev_port_parent_id_get(top, &id, true), -EOPNOTSUPP);  // no lower devices
    KT_ASSERT(link(p1, top) == 0);
    KT_ASSERT(link(p2, top) == 0);
    // Cleared so that the identifier read from p1 above cannot satisfy the checks on the recursive
    // query.
    memset(&id, 0, sizeof(id));
    KT_CHECK_EQ(dev_port_parent_id_get(top, &id, true), 0);
    KT_CHECK(id.id_len == 2 && id.id[0] == 0x5a && id.id[1] == 7);
    // Ports of two switches share none.
    const netdev_ops_table* keep = p2->ops;
    // Static storage lets the captureless lambda below use this value.
    static unsigned char other = 8;
    static const netdev_ops_table other_ops = [] {
        netdev_ops_table t = ktest_netdev::drop_ops;
        t.ndo_get_port_parent_id = [](net_device*, void* p) {
            auto* i = (netdev_phys_item_id*)p;
            i->id_len = 2;
            i->id[0] = 0x5a;
            i->id[1] = other;
            return 0;
        };
        return t;
    }();
    // Only the last identifier byte now differs, 8 on p2 against 7 on p1, and that is enough for
    // the recursive query to fail.
    p2->ops = &other_ops;
    KT_CHECK_EQ(dev_port_parent_id_get(top, &id, true), -EOPNOTSUPP);
    p2->ops = keep;
    unlink(p1, top);
    unlink(p2, top);
    unregister_netdev(top);
    unregister_netdev(p2);
    unregister_netdev(p1);
}

KTEST(dev_stacked, operational_state_follows_the_root) {
    net_device* root = ktest_netdev::make();
    net_device* dev = ktest_netdev::make();
    KT_ASSERT(root && dev);
    // The carrier column is both the state set on the root and the one expected on dev. The third
    // row pairs IF_OPER_UP with no carrier, which shows that the carrier is copied separately from
    // the operational state.
    static const struct {
        u8 operstate;
        bool carrier, dormant, testing;
    } cases[] = {
        {IF_OPER_DORMANT, true, true, false},
        {IF_OPER_TESTING, true, false, true},
        {IF_OPER_UP, false, false, false},
        {IF_OPER_UP, true, false, false},
    };
    // The same dev serves all rows, so clearing is tested as well: the first row leaves it dormant
    // and the second expects that flag gone, while the last row must bring back the carrier the
    // third took away.
    for (const auto& c : cases) {
        root->operstate = c.operstate;
        if (c.carrier)
            netif_carrier_on(root);
        else
            netif_carrier_off(root);
        netif_stacked_transfer_operstate(root, dev);
        KT_CHECK_EQ(netif_dormant(dev), c.dormant);
        KT_CHECK_EQ(netif_testing(dev), c.testing);
        KT_CHECK_EQ(netif_carrier_ok(dev), c.carrier);
    }
    unregister_netdev(dev);
    unregister_netdev(root);
}

KTEST(dev_stacked, bonding_information_event) {
    net_device* dev = ktest_netdev::make();
    KT_ASSERT(dev);
    KT_ASSERT(register_netdevice_notifier(&nb) == 0);
    netdev_bonding_info info = {};
    info.master.bond_mode = 4;
    info.master.num_slaves = 2;
    strcpy(info.slave.slave_name, "ktport");
    info.slave.link_failure_count = 3;
    // Reset after the notifier is registered, so that only events from here on are counted.
    bonding_events = 0;
    rtnl_lock();
    netdev_bonding_info_change(dev, &info);
    rtnl_unlock();
    // Checked straight after the call, which therefore has to run the notifier before it returns.
    KT_CHECK_EQ(bonding_events, 1);
    KT_CHECK_EQ(seen.master.bond_mode, 4);
    KT_CHECK_STREQ(seen.slave.slave_name, "ktport");
    KT_CHECK_EQ(seen.slave.link_failure_count, 3u);
    unregister_netdevice_notifier(&nb);
    unregister_netdev(dev);
}

KTEST(dev_stacked, lro_off_below) {
    net_device* low = ktest_netdev::make();
    net_device* top = ktest_netdev::make();
    KT_ASSERT(low && top);
    net_device* both[] = {low, top};
    for (net_device* d : both) {
        // LRO has to be both changeable and wanted before the feature update can turn it on.
        d->hw_features |= NETIF_F_LRO;
        d->wanted_features |= NETIF_F_LRO;
        rtnl_lock();
        netdev_update_features(d);
        rtnl_unlock();
    }
    KT_ASSERT(link(low, top) == 0);
    // Confirms that LRO is on before the switch-off; otherwise its absence afterwards would prove
    // nothing.
    KT_CHECK(top->features & NETIF_F_LRO);
    rtnl_lock();
    // Only top is named here, so low can lose LRO only by the change being passed down the link.
    dev_disable_lro(top);
    rtnl_unlock();
    KT_CHECK(!(top->features & NETIF_F_LRO));
    KT_CHECK(!(low->features & NETIF_F_LRO));
    unlink(low, top);
    unregister_netdev(top);
    unregister_netdev(low);
}

// A master takes from two lower devices: the VLAN features they share (and
// the all-for-all ones only when both have them), the largest header room
// and the smallest segmentation limits; it keeps releasing routes on
// transmit only when both lower devices do.
KTEST(dev_stacked, master_features_from_the_lower_devices) {
    net_device* a = ktest_netdev::make();
    net_device* b = ktest_netdev::make();
    net_device* m = ktest_netdev::make();
    KT_ASSERT(a && b && m);
    // Device b lacks both checksum offload and NETIF_F_NOCACHE_COPY, so the two features show the
    // two ways of combining: the first survives on the master with one supporter, the second does
    // not.
    a->vlan_features = NETIF_F_SG | NETIF_F_HW_CSUM | NETIF_F_TSO | NETIF_F_NOCACHE_COPY;
    b->vlan_features = NETIF_F_SG | NETIF_F_TSO;
    // Each device supplies one header value and one segmentation limit, so the master must combine
    // every field by itself: 18 and 60000 come from a, 32 and 100 from b.
    a->hard_header_len = 18;
    b->needed_headroom = 32;
    a->tso_max_size = 60000;
    b->tso_max_segs = 100;
    a->private_flags |= IFF_XMIT_DST_RELEASE | IFF_XMIT_DST_RELEASE_PERM;
    // Device b keeps the permanent flag but loses the current one, which alone must clear
    // IFF_XMIT_DST_RELEASE on the master.
    b->private_flags = (b->private_flags | IFF_XMIT_DST_RELEASE_PERM) & ~IFF_XMIT_DST_RELEASE;
    m->private_flags |= IFF_XMIT_DST_RELEASE | IFF_XMIT_DST_RELEASE_PERM;
    KT_ASSERT(link(a, m) == 0 && link(b, m) == 0);
    rtnl_lock();
    netdev_compute_master_upper_features(m, true);
    rtnl_unlock();
    KT_CHECK(m->vlan_features & NETIF_F_SG);
    KT_CHECK(m->vlan_features & NETIF_F_TSO);
    KT_CHECK(m->vlan_features & NETIF_F_HW_CSUM);         // one for all
    KT_CHECK(!(m->vlan_features & NETIF_F_NOCACHE_COPY));  // all for all: b lacks it
    KT_CHECK(m->hw_enc_features & NETIF_F_HW_VLAN_CTAG_TX);
    KT_CHECK_EQ(m->hard_header_len, 18);
    KT_CHECK_EQ(m->needed_headroom, 32);
    KT_CHECK_EQ(m->tso_max_size, 60000u);
    KT_CHECK_EQ(m->tso_max_segs, 100);
    KT_CHECK(!(m->private_flags & IFF_XMIT_DST_RELEASE));
    // Now both lower devices carry both flags, so recomputing must set the flag on the master
    // again; clearing it earlier was not final.
    b->private_flags |= IFF_XMIT_DST_RELEASE;
    rtnl_lock();
    netdev_compute_master_upper_features(m, false);
    rtnl_unlock();
    KT_CHECK(m->private_flags & IFF_XMIT_DST_RELEASE);
    unlink(b, m);
    unlink(a, m);
    unregister_netdev(m);
    unregister_netdev(b);
    unregister_netdev(a);
}
