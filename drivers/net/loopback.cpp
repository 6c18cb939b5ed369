// The loopback device "lo" of every namespace, which hands back whatever
// is sent on it, and the blackhole device, which drops it.
#include <orvex/dst.h>
#include <orvex/errno.h>
#include <orvex/ethtool.h>
#include <orvex/init.h>
#include <orvex/neighbour.h>
#include <orvex/netdevice.h>
#include <orvex/panic.h>
#include <orvex/printk.h>
#include <orvex/rtnetlink.h>
#include <orvex/socket.h>

#include "../../net/core/dev_internal.h"

// Sets up both devices from one common routine and gives them different transmit paths. For
// loopback, a packet passed to loopback_start_xmit is detached from its sender, put on the receive
// side with __netif_rx and counted in dev->lstats, which loopback_get_stats64 later reads under a
// sequence counter. The namespace hook creates and registers one loopback device per namespace.
// The blackhole device is allocated once at boot and is not registered here, so its init routine
// prepares the queueing state and the up flags by hand.
extern const link_header_ops eth_link_header_ops;
extern "C" void netif_set_tso_max_size(net_device* dev, unsigned int size);

net_device* blackhole_device;

namespace {

// These bits are all set in LOOPBACK_FEATURES too (0x401d0469 contains 0x401d0000, 0x52e contains
// 0xe), so whatever can be toggled starts switched on.
constexpr netdev_features_t LOOPBACK_HW_FEATURES = 0x401d0000ull | (0xeull << 32);
constexpr netdev_features_t LOOPBACK_FEATURES = 0x401d0469ull | (0x52eull << 32);

u32 loopback_link_always_up(net_device*) { return 1; }

const ethtool_ops_table loopback_ethtool_ops = [] {
    ethtool_ops_table t{};
    t.get_link = loopback_link_always_up;
    t.get_ts_info = ethtool_op_get_ts_info;
    return t;
}();

// An odd seq means the writer is between its two increments, and a changed seq means it ran during
// the copy. Either way the pair is read again, so packets and bytes belong to the same update.
void loopback_stats_read(net_device* dev, u64* packets, u64* bytes) {
    pcpu_lstats* s = dev->lstats;
    u32 seq;
    do {
        seq = READ_ONCE(s->seq);
        barrier();
        *packets = s->packets;
        *bytes = s->bytes;
        barrier();
    } while ((seq & 1) || seq != READ_ONCE(s->seq));
}

int loopback_init(net_device*) { return 0; }

int loopback_start_xmit(skbuff* skb, net_device* dev) {
    if (skb_shinfo(skb)->txflags & (0x02 | 0x80)) skb_tstamp_tx(skb, nullptr);
    if (skb->stamp_kind == 0) skb->timestamp = 0;
    // The packet is about to be received as if it were new, so it must stop counting against the
    // sending socket.
    skb_orphan(skb);
    // The packet may wait in the receive backlog, so it needs a counted reference to its route
    // instead of a borrowed one.
    skb_dst_force(skb);
    if (skb_dst(skb)) skb->gro_slow_path = 1;
    unsigned int len;
    skb->proto = eth_type_trans(skb, dev);
    // Taken after eth_type_trans has pulled the 14-byte header and before __netif_rx gives the
    // packet away: a 1514-byte frame counts as 1500 bytes.
    len = skb->len;
    if (__netif_rx(skb) == NET_RX_SUCCESS) {
        pcpu_lstats* s = dev->lstats;
        s->seq++;
        barrier();
        s->packets++;
        s->bytes += len;
        barrier();
        s->seq++;
    }
    // The packet is consumed even when the backlog refused it, so the sender must not be told to
    // retry; such a drop is just left out of the counters.
    return NETDEV_TX_OK;
}

void loopback_get_stats64(net_device* dev, rtnl_link_stats64* st) {
    u64 packets, bytes;
    loopback_stats_read(dev, &packets, &bytes);
    st->rx_packets = st->tx_packets = packets;
    st->rx_bytes = st->tx_bytes = bytes;
}

void loopback_release(net_device* dev) { dev_net(dev)->loopback_dev = nullptr; }

const netdev_ops_table loopback_ops = [] {
    netdev_ops_table t{};
    t.ndo_init = loopback_init;
    t.ndo_start_xmit = loopback_start_xmit;
    t.ndo_set_mac_address = eth_mac_addr;
    t.ndo_get_stats64 = loopback_get_stats64;
    return t;
}();

void loopback_common_setup(net_device* dev) {
    dev->mtu = 65536;
    dev->hard_header_len = 14;
    dev->min_header_len = 14;
    dev->addr_len = 6;
    dev->type = ARPHRD_LOOPBACK;
    dev->flags = IFF_LOOPBACK;
    dev->lltx = 1;
    dev->netns_immutable = 1;
    // Packets have to keep their route through transmit, because loopback_start_xmit carries it
    // over to the receive side.
    dev->private_flags &= ~(IFF_XMIT_DST_RELEASE | IFF_XMIT_DST_RELEASE_PERM);
    dev->private_flags |= IFF_LIVE_ADDR_CHANGE | IFF_NO_QUEUE;
    dev->hw_features = LOOPBACK_HW_FEATURES;
    dev->features = LOOPBACK_FEATURES;
    dev->needs_free = 1;
    dev->pcpu_stats_kind = NETDEV_PCPU_STAT_LSTATS;
    netif_set_tso_max_size(dev, 524280);
}

void loopback_setup_dev(net_device* dev) {
    loopback_common_setup(dev);
    dev->tool_ops = &loopback_ethtool_ops;
    dev->hdr_ops = &eth_link_header_ops;
    dev->ops = &loopback_ops;
    dev->final_release = loopback_release;
}

int loopback_ns_init(net* ns) {
    int err = -ENOMEM;
    net_device* dev = alloc_netdev_mqs(0, "lo", NET_NAME_PREDICTABLE, loopback_setup_dev, 1, 1);
    if (dev) {
        // The namespace has to be set before register_netdev, which enters the device into the
        // namespace it finds there.
        dev->nd_net = ns;
        err = register_netdev(dev);
        if (err) free_netdev(dev);
    }
    if (err) {
        // A failure in the first namespace stops the boot; in a later one the error goes back to
        // the caller.
        if (ns == &init_net) panic("loopback: Failed to register netdevice: %d\n", err);
        return err;
    }
    ns->loopback_dev = dev;
    return 0;
}

// ---- blackhole ----

int blackhole_netdev_xmit(skbuff* skb, net_device*) {
    kfree_skb(skb);
    if (net_ratelimit()) pr_warn("%s(): Dropping skb.\n", "blackhole_netdev_xmit");
    return NETDEV_TX_OK;
}

}  // namespace

extern "C" int blackhole_neigh_construct(net_device* dev, neighbour* n);
extern "C" int blackhole_neigh_output(neighbour* n, skbuff* skb);

namespace {

const netdev_ops_table blackhole_ops = [] {
    netdev_ops_table t{};
    t.ndo_start_xmit = blackhole_netdev_xmit;
    t.ndo_neigh_construct = blackhole_neigh_construct;
    return t;
}();

void blackhole_setup_dev(net_device* dev) {
    loopback_common_setup(dev);
    // Must follow loopback_common_setup, which sets the MTU to 65536.
    dev->mtu = 68;
    dev->ops = &blackhole_ops;
}

int blackhole_device_init() {
    blackhole_device = alloc_netdev_mqs(0, "blackhole_dev", NET_NAME_UNKNOWN, blackhole_setup_dev, 1, 1);
    if (!blackhole_device) return -ENOMEM;
    rtnl_lock();
    dev_sched_init(blackhole_device);
    dev_sched_activate(blackhole_device);
    rtnl_unlock();
    blackhole_device->flags |= IFF_UP | IFF_RUNNING;
    return 0;
}
device_initcall(blackhole_device_init);

}  // namespace

pernet_operations loopback_pernet_ops = {{}, loopback_ns_init, nullptr, nullptr};

// Neighbours on the blackhole device drop everything they are given.
extern "C" int blackhole_neigh_construct(net_device*, neighbour* n) {
    n->output = blackhole_neigh_output;
    return 0;
}

extern "C" int blackhole_neigh_output(neighbour*, skbuff* skb) {
    kfree_skb(skb);
    return 0;
}
