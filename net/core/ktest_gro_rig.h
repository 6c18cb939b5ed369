// The device of the receive-offload ktests: a registered Ethernet device
// that drops whatever it is given to send, and the rig most cases use on
// it (aggregation on, the case's packet handler of one type, an empty
// aggregation table).
#pragma once

#include <orvex/netdevice.h>
#include <orvex/offload.h>

extern "C" net_device* alloc_etherdev_mqs(int sizeof_priv, unsigned int txqs, unsigned int rxqs);

namespace ktest_gro {

inline int drop_xmit(skbuff* skb, net_device*) {
    kfree_skb(skb);
    return NETDEV_TX_OK;
}

inline constinit const netdev_ops_table drop_ops = [] {
    netdev_ops_table t{};
    t.ndo_start_xmit = drop_xmit;
    return t;
}();

// Null when the device cannot be made or registered.
inline net_device* dropping_etherdev() {
    net_device* dev = alloc_etherdev_mqs(0, 1, 1);
    if (!dev) return nullptr;
    dev->ops = &drop_ops;
    dev->needs_free = 1;
    if (register_netdev(dev)) {
        free_netdev(dev);
        return nullptr;
    }
    return dev;
}

using capture_fn = int (*)(skbuff* skb, net_device* dev, packet_handler* pt, net_device* orig_dev);

// The device with aggregation on, `handler` of `type` calling `capture` on
// it and `table` empty; null when the device cannot be had.
inline net_device* rig_up(packet_handler* handler, u16 type, capture_fn capture, gro_table* table) {
    net_device* dev = dropping_etherdev();
    if (!dev) return nullptr;
    dev->features |= NETIF_F_GRO;
    *handler = {};
    handler->type = htons(type);
    handler->func = capture;
    handler->dev = dev;
    dev_add_pack(handler);
    gro_table_init(table);
    return dev;
}

inline void rig_down(net_device* dev, packet_handler* handler, gro_table* table) {
    gro_table_purge(table);
    dev_remove_pack(handler);
    unregister_netdev(dev);
}

}  // namespace ktest_gro
