// Network devices: the loopback device of the initial namespace, frames
// sent on it and received back through the backlog, the backlog's limit,
// names from patterns, notifier replay, queueing disciplines on a test
// Ethernet device, and the blackhole device.
#include <orvex/delay.h>
#include <orvex/errno.h>
#include <orvex/interrupt.h>
#include <orvex/ktest.h>
#include <orvex/netdevice.h>
#include <orvex/printk.h>
#include <orvex/rtnetlink.h>
#include <orvex/slab.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>

#include "../sched/sch_internal.h"
#include "dev_internal.h"

extern net_device* blackhole_device;
extern "C" net_device* alloc_etherdev_mqs(int sizeof_priv, unsigned int txqs, unsigned int rxqs);

namespace {

constexpr u16 TEST_ETHERTYPE = 0x88b5;  // local experimental

struct rx_log {
    int count;
    unsigned int lens[16];
    bool bytes_ok;
};
rx_log rxlog;

// A received frame as a capture record (link type 1) on a "# pcap-eth"
// line: the first 64 bytes and the frame's full length.
bool capture_frames;
void print_frame(skbuff* skb) {
    if (!capture_frames) return;
    const u8* f = skb_mac_header(skb);
    unsigned int len = skb->len + 14, cap = len < 64 ? len : 64;
    char line[8 + 32 + 2 * 64 + 1];
    int n = snprintf(line, sizeof(line), "0000000000000000%08x%08x", cap, len);
    for (unsigned int i = 0; i < cap; i++) n += snprintf(line + n, sizeof(line) - (size_t)n, "%02x", f[i]);
    ktest_diag("pcap-eth %s", line);
}

int llc_rx(skbuff* skb, net_device*, packet_handler*, net_device*) {
    print_frame(skb);
    kfree_skb(skb);
    return NET_RX_SUCCESS;
}

packet_handler llc_pt = [] {
    packet_handler p{};
    p.type = htons(ETH_P_802_2);
    p.func = llc_rx;
    return p;
}();

int test_rx(skbuff* skb, net_device*, packet_handler*, net_device*) {
    print_frame(skb);
    // The link header was pulled: the payload holds a running byte pattern.
    unsigned int i = (unsigned int)rxlog.count;
    if (i < 16) rxlog.lens[i] = skb->len + 14;
    for (unsigned int k = 0; k < skb->len; k++)
        if (skb->data[k] != (u8)(k + i)) rxlog.bytes_ok = false;
    rxlog.count++;
    kfree_skb(skb);
    return NET_RX_SUCCESS;
}

packet_handler test_pt = [] {
    packet_handler p{};
    p.type = htons(TEST_ETHERTYPE);
    p.func = test_rx;
    return p;
}();

skbuff* make_frame(net_device* dev, unsigned int len, unsigned int seq, u16 type) {
    skbuff* skb = skb_alloc(len, GFP_KERNEL);
    if (!skb) return nullptr;
    u8* p = (u8*)skb_put(skb, len);
    memset(p, 0, 12);
    p[12] = (u8)(type >> 8);
    p[13] = (u8)type;
    for (unsigned int k = 14; k < len; k++) p[k] = (u8)(k - 14 + seq);
    skb->dev = dev;
    skb->proto = htons(type);
    return skb;
}

net_device* lo() { return init_net.loopback_dev; }

void lo_up(bool up) {
    rtnl_lock();
    if (up) dev_open(lo(), nullptr);
    else dev_close(lo());
    rtnl_unlock();
}

}  // namespace

KTEST(netdev, loopback_defaults) {
    net_device* dev = lo();
    KT_ASSERT(dev);
    KT_CHECK_EQ(dev->ifindex, 1);
    KT_CHECK_STREQ(dev->name, "lo");
    KT_CHECK_EQ(dev->mtu, 65536u);
    KT_CHECK_EQ(dev->tx_queue_len, 1000u);
    KT_CHECK_EQ(dev->type, (u16)ARPHRD_LOOPBACK);
    KT_CHECK_EQ(dev_visible_flags(dev), (unsigned)IFF_LOOPBACK);
    KT_CHECK_EQ(dev->tso_max_size, 524280u);
    KT_CHECK(dev->private_flags & IFF_NO_QUEUE);
    KT_CHECK(__dev_get_by_name(&init_net, "lo") == dev);
    KT_CHECK(__dev_get_by_index(&init_net, 1) == dev);
    KT_CHECK_STREQ(dev_root_qdisc_id(dev), "noop");
    char name[IFNAMSIZ];
    KT_CHECK_EQ(dev_name_by_ifindex(&init_net, 1, name), 0);
    KT_CHECK_STREQ(name, "lo");
    KT_CHECK_EQ(dev_name_by_ifindex(&init_net, 99, name), -ENODEV);
}

// Frames of 14 to 65550 bytes come back in order, byte for byte; the
// statistics count them on both sides.
KTEST(netdev, loopback_round_trip) {
    lo_up(true);
    KT_CHECK_STREQ(dev_root_qdisc_id(lo()), "noqueue");
    dev_add_pack(&test_pt);
    rxlog = {0, {}, true};
    capture_frames = true;
    rtnl_link_stats64 before, after;
    dev_get_stats(lo(), &before);
    const unsigned int lens[] = {14, 15, 60, 64, 1500, 1514, 9000, 65550};
    unsigned int total = 0;
    for (unsigned int i = 0; i < 8; i++) {
        skbuff* skb = make_frame(lo(), lens[i], i, TEST_ETHERTYPE);
        KT_ASSERT(skb);
        KT_CHECK_EQ(__dev_queue_xmit(skb, nullptr), 0);
        total += lens[i] - 14;
    }
    KT_CHECK_EQ(rxlog.count, 8);
    for (unsigned int i = 0; i < 8; i++) KT_CHECK_EQ(rxlog.lens[i], lens[i]);
    KT_CHECK(rxlog.bytes_ok);
    dev_get_stats(lo(), &after);
    KT_CHECK_EQ(after.rx_packets - before.rx_packets, 8ull);
    KT_CHECK_EQ(after.tx_bytes - before.tx_bytes, (u64)total);
    KT_CHECK_EQ(after.rx_bytes, after.tx_bytes);
    // 802.3 frames carry their payload length in the type field.
    dev_add_pack(&llc_pt);
    const unsigned int llc_lens[] = {46, 100};
    for (unsigned int l : llc_lens) {
        skbuff* skb = make_frame(lo(), 14 + l, 0, (u16)l);
        KT_ASSERT(skb);
        skb->data[14] = skb->data[15] = 0xaa;
        skb->data[16] = 0x03;
        KT_CHECK_EQ(__dev_queue_xmit(skb, nullptr), 0);
    }
    capture_frames = false;
    dev_remove_pack(&llc_pt);
    dev_remove_pack(&test_pt);
    lo_up(false);
}

// More than 1000 queued before the softirq runs: the rest are dropped as
// "CPU_BACKLOG" and not counted by the loopback device.
KTEST(netdev, backlog_limit) {
    lo_up(true);
    dev_add_pack(&test_pt);
    rxlog = {0, {}, true};
    rtnl_link_stats64 before, after;
    dev_get_stats(lo(), &before);
    unsigned int dropped = (unsigned int)atomic_read(&softnet_data.dropped);
    local_bh_disable();
    int refused = 0;
    for (int i = 0; i < 1100; i++) {
        skbuff* skb = make_frame(lo(), 60, 0, TEST_ETHERTYPE);
        if (!skb) break;
        skb->proto = eth_type_trans(skb, lo());
        if (__netif_rx(skb) != NET_RX_SUCCESS) refused++;
    }
    local_bh_enable();
    // The softirq works in slices of its budget; the rest runs in its thread.
    for (int waited = 0; rxlog.count < 1001 && waited < 1000; waited++) msleep(1);
    KT_CHECK_EQ(refused, 99);
    KT_CHECK_EQ(rxlog.count, 1001);
    KT_CHECK_EQ((unsigned int)atomic_read(&softnet_data.dropped) - dropped, 99u);
    dev_get_stats(lo(), &after);
    KT_CHECK_EQ(after.rx_packets, before.rx_packets);
    KT_CHECK_EQ(after.rx_dropped - before.rx_dropped, 99ull);
    dev_remove_pack(&test_pt);
    lo_up(false);
}

// A frame of no registered type is counted and dropped.
KTEST(netdev, unhandled_type) {
    lo_up(true);
    rtnl_link_stats64 before, after;
    dev_get_stats(lo(), &before);
    skbuff* skb = make_frame(lo(), 60, 0, 0x88b6);
    KT_ASSERT(skb);
    KT_CHECK_EQ(__dev_queue_xmit(skb, nullptr), 0);
    dev_get_stats(lo(), &after);
    KT_CHECK_EQ(after.rx_dropped - before.rx_dropped, 1ull);
    lo_up(false);
    // A device that is down has the "noop" discipline, which drops.
    skb = make_frame(lo(), 60, 0, 0x88b6);
    KT_ASSERT(skb);
    KT_CHECK_EQ(__dev_queue_xmit(skb, nullptr), NET_XMIT_CN);
}

KTEST(netdev, valid_names) {
    struct {
        const char* name;
        bool ok;
    } cases[] = {{"eth0", true},  {"", false},          {".", false},          {"..", false},
                 {"a/b", false},  {"a:b", false},       {"a b", false},        {"abcdefghijklmno", true},
                 {"abcdefghijklmnop", false}};
    for (auto& c : cases) KT_CHECK_EQ(dev_valid_name(c.name), c.ok);
}

namespace {

struct test_priv {
    int sent;
    int busy_left;
};

int test_xmit(skbuff* skb, net_device* dev) {
    test_priv* p = (test_priv*)netdev_priv(dev);
    if (p->busy_left > 0) {
        p->busy_left--;
        return NETDEV_TX_BUSY;
    }
    p->sent++;
    kfree_skb(skb);
    return NETDEV_TX_OK;
}

const netdev_ops_table test_eth_ops = [] {
    netdev_ops_table t{};
    t.ndo_start_xmit = test_xmit;
    return t;
}();

net_device* new_eth(const char* name = nullptr) {
    net_device* dev = alloc_etherdev_mqs(sizeof(test_priv), 1, 1);
    if (!dev) return nullptr;
    dev->ops = &test_eth_ops;
    dev->needs_free = 1;
    if (name) strscpy(dev->name, name, IFNAMSIZ);
    rtnl_lock();
    int err = register_netdevice(dev);
    rtnl_unlock();
    if (err) {
        free_netdev(dev);
        return nullptr;
    }
    return dev;
}

void drop_dev(net_device* dev) {
    if (dev) unregister_netdev(dev);
}

int events[64];
int nevents;
net_device* event_dev;
int refuse_register_of;

int record_event(notifier_entry*, unsigned long ev, void* ptr) {
    net_device* dev = netdev_notifier_info_to_dev(ptr);
    if (ev == NETDEV_REGISTER && refuse_register_of && dev->ifindex == refuse_register_of)
        return notifier_from_errno(-EPERM);
    if (nevents < 64 && (!event_dev || dev == event_dev)) events[nevents++] = (int)(ev * 1000 + dev->ifindex);
    return NOTIFY_DONE;
}
notifier_entry test_nb = {record_event, nullptr, 0};

}  // namespace

// eth%d takes the lowest free unit; names that only loosely match take none.
KTEST(netdev, pattern_names) {
    net_device* a = new_eth("eth0");
    net_device* b = new_eth("eth2");
    net_device* c = new_eth("eth01");
    KT_ASSERT(a && b && c);
    net_device* d = new_eth();
    KT_ASSERT(d);
    KT_CHECK_STREQ(d->name, "eth1");
    net_device* e = new_eth();
    KT_ASSERT(e);
    KT_CHECK_STREQ(e->name, "eth3");
    KT_CHECK(new_eth("eth0") == nullptr);
    {
        net_device* x = alloc_etherdev_mqs(0, 1, 1);
        KT_ASSERT(x);
        const char* bad[] = {"e%d%d", "e%s", "e%"};
        for (const char* p : bad) KT_CHECK_EQ(dev_alloc_name(x, p), -EINVAL);
        strscpy(x->name, "eth0", IFNAMSIZ);
        rtnl_lock();
        KT_CHECK_EQ(register_netdevice(x), -EEXIST);
        KT_CHECK_EQ(dev_alloc_name(x, "eth0"), -ENFILE);
        rtnl_unlock();
        free_netdev(x);
    }
    KT_CHECK(e->ifindex > d->ifindex && d->ifindex > c->ifindex);
    drop_dev(a);
    drop_dev(b);
    drop_dev(c);
    drop_dev(d);
    drop_dev(e);
    KT_CHECK(__dev_get_by_name(&init_net, "eth1") == nullptr);
}

// A new notifier hears about every device; one that refuses a registration
// replay hears the undo in reverse and is not left on the chain.
KTEST(netdev, notifier_replay) {
    net_device* a = new_eth();
    net_device* b = new_eth();
    KT_ASSERT(a && b);
    nevents = 0;
    event_dev = nullptr;
    KT_CHECK_EQ(register_netdevice_notifier(&test_nb), 0);
    KT_CHECK_EQ(nevents, 3);  // lo, a, b
    KT_CHECK_EQ(events[0], (int)NETDEV_REGISTER * 1000 + 1);
    KT_CHECK_EQ(events[2], (int)NETDEV_REGISTER * 1000 + b->ifindex);
    unregister_netdevice_notifier(&test_nb);
    KT_CHECK_EQ(events[nevents - 1], (int)NETDEV_UNREGISTER * 1000 + b->ifindex);
    nevents = 0;
    refuse_register_of = b->ifindex;
    KT_CHECK_EQ(register_netdevice_notifier(&test_nb), -EPERM);
    KT_CHECK_EQ(nevents, 4);
    KT_CHECK_EQ(events[2], (int)NETDEV_UNREGISTER * 1000 + a->ifindex);
    KT_CHECK_EQ(events[3], (int)NETDEV_UNREGISTER * 1000 + 1);
    refuse_register_of = 0;
    nevents = 0;
    drop_dev(a);
    KT_CHECK_EQ(nevents, 0);
    drop_dev(b);
}

// A device with a queue gets "pfifo_fast" when up: sends go through it;
// a busy driver's packet is requeued and sent first.
KTEST(netdev, default_qdisc) {
    net_device* dev = new_eth();
    KT_ASSERT(dev);
    test_priv* p = (test_priv*)netdev_priv(dev);
    rtnl_lock();
    KT_CHECK_EQ(dev_open(dev, nullptr), 0);
    rtnl_unlock();
    KT_CHECK_STREQ(dev_root_qdisc_id(dev), "pfifo_fast");
    for (int i = 0; i < 5; i++) {
        skbuff* skb = make_frame(dev, 60, 0, TEST_ETHERTYPE);
        KT_ASSERT(skb);
        KT_CHECK_EQ(__dev_queue_xmit(skb, nullptr), 0);
    }
    KT_CHECK_EQ(p->sent, 5);
    p->busy_left = 1;
    skbuff* skb = make_frame(dev, 60, 0, TEST_ETHERTYPE);
    KT_CHECK_EQ(__dev_queue_xmit(skb, nullptr), 0);
    qdisc_record* q = dev->qdisc;
    KT_CHECK_EQ(q->qstats.requeues, 1u);
    // The transmit softirq runs the discipline again.
    local_bh_disable();
    qdisc_schedule(q);
    local_bh_enable();
    KT_CHECK_EQ(p->sent, 6);
    drop_dev(dev);
}

KTEST(netdev, carrier_off_counts_once) {
    net_device* dev = new_eth();
    KT_ASSERT(dev);
    netif_carrier_off(dev);
    netif_carrier_off(dev);
    KT_CHECK_EQ(atomic_read(&dev->carrier_down_count), 1);
    netif_carrier_on(dev);
    KT_CHECK_EQ(atomic_read(&dev->carrier_up_count), 1);
    drop_dev(dev);
}

KTEST(netdev, blackhole_drops) {
    KT_ASSERT(blackhole_device);
    KT_CHECK_STREQ(blackhole_device->name, "blackhole_dev");
    KT_CHECK_EQ(blackhole_device->ifindex, 0);
    KT_CHECK_EQ(blackhole_device->mtu, 68u);
    skbuff* skb = make_frame(blackhole_device, 60, 0, TEST_ETHERTYPE);
    KT_ASSERT(skb);
    KT_CHECK_EQ(__dev_queue_xmit(skb, nullptr), 0);
}

namespace {

int set_addr_called;
int long_addr_set(net_device* dev, void* p) {
    set_addr_called++;
    dev_addr_mod(dev, 0, (u8*)p + 2, dev->addr_len);
    return 0;
}
const netdev_ops_table long_addr_ops = [] {
    netdev_ops_table t{};
    t.ndo_start_xmit = test_xmit;
    t.ndo_set_mac_address = long_addr_set;
    return t;
}();

}  // namespace

// The address request carries 14 bytes: a 16-byte address is refused there
// and stays settable as a socket address of its full length.
KTEST(netdev, long_hwaddr_request_refused) {
    net_device* dev = alloc_etherdev_mqs(sizeof(test_priv), 1, 1);
    KT_ASSERT(dev);
    dev->ops = &long_addr_ops;
    dev->addr_len = 16;
    dev->needs_free = 1;
    KT_ASSERT(register_netdev(dev) == 0);
    ifreq_record ifr{};
    strscpy(ifr.ifr_name, dev->name, IFNAMSIZ);
    *(u16*)ifr.u.raw = dev->type;
    memset(ifr.u.raw + 2, 0xab, 14);
    bool copyout;
    KT_CHECK_EQ(dev_ioctl(&init_net, 0x8924, &ifr, user_ptr<void>{}, &copyout), -EINVAL);
    KT_CHECK_EQ(set_addr_called, 0);
    u8 sa[2 + 32] = {};
    *(u16*)sa = dev->type;
    memset(sa + 2, 0xcd, 16);
    rtnl_lock();
    KT_CHECK_EQ(dev_mac_address_set(dev, sa, sizeof(sa), nullptr), 0);
    rtnl_unlock();
    KT_CHECK_EQ(set_addr_called, 1);
    KT_CHECK_EQ(dev->dev_addr[15], 0xcd);
    drop_dev(dev);
}
