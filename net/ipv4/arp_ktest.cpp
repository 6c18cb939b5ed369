// ARP on test Ethernet devices with IPv4 addresses: requests answered and
// refused by the answering rules, duplicate-address probes, learning from
// replies and gratuitous packets, resolution of a waiting packet, proxy
// answers, the entry requests of the ioctls, /proc/net/arp and the
// multicast mapping. Every frame sent is printed on an "# arpframe" line
// for the tshark judge.
#include <orvex/arp.h>
#include <orvex/delay.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/if_packet.h>
#include <orvex/interrupt.h>
#include <orvex/inetdevice.h>
#include <orvex/ip_fib.h>
#include <orvex/ipv6.h>
#include <orvex/ktest.h>
#include <orvex/net_namespace.h>
#include <orvex/netdevice.h>
#include <orvex/netlink.h>
#include <orvex/nlattr.h>
#include <orvex/printk.h>
#include <orvex/rtnetlink.h>
#include <orvex/socket.h>
#include <orvex/string.h>

#include "../../fs/proc/proc_ktest.h"

extern "C" net_device* alloc_etherdev_mqs(int sizeof_priv, unsigned int txqs, unsigned int rxqs);

namespace {

struct frame {
    u8 b[64];
    unsigned len;
};
frame tx[16];
int ntx;

void print_frame(const char* dir, const u8* b, unsigned len) {
    char hex[2 * 64 + 1];
    for (unsigned i = 0; i < len; i++) snprintf(hex + 2 * i, 3, "%02x", b[i]);
    printk(KERN_INFO "# arpframe %s %s\n", dir, hex);
}

int cap_xmit(skbuff* skb, net_device*) {
    if (ntx < 16) {
        frame& f = tx[ntx++];
        f.len = skb->len < 64 ? skb->len : 64;
        memcpy(f.b, skb->data, f.len);
        print_frame("tx", f.b, f.len);
    }
    kfree_skb(skb);
    return NETDEV_TX_OK;
}
const netdev_ops_table cap_ops = [] {
    netdev_ops_table t{};
    t.ndo_start_xmit = cap_xmit;
    return t;
}();

u32 ip(u32 a, u32 b, u32 c, u32 d) { return ip4_hton(a << 24 | b << 16 | c << 8 | d); }

const u8 peer_mac[6] = {0x02, 0xaa, 0, 0, 0, 7};
const u8 other_mac[6] = {0x02, 0xaa, 0, 0, 0, 8};
const u8 bcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

socket* rt_sock() {
    socket* s = nullptr;
    if (sock_create_kern(&init_net, AF_NETLINK, SOCK_RAW, NETLINK_ROUTE, &s)) return nullptr;
    return s;
}

// Adds addr/len to the device through an address message.
int add_address(net_device* dev, u32 addr, u8 len) {
    struct {
        nlmsghdr h;
        ifaddrmsg ifa;
        nlattr a1;
        u32 local;
        nlattr a2;
        u32 address;
    } req{};
    req.h = {sizeof(req), RTM_NEWADDR, (u16)(NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL), 1, 0};
    req.ifa = {2, len, 0, 0, (u32)dev->ifindex};
    req.a1 = {8, IFA_LOCAL};
    req.local = addr;
    req.a2 = {8, IFA_ADDRESS};
    req.address = addr;
    socket* s = rt_sock();
    if (!s) return -ENOMEM;
    sockaddr_nl to = {AF_NETLINK, 0, 0, 0};
    msghdr m{};
    m.msg_name = &to;
    m.msg_namelen = sizeof(to);
    kvec v = {&req, sizeof(req)};
    int err = kernel_sendmsg(s, &m, &v, 1, sizeof(req)) == (int)sizeof(req) ? 0 : -EIO;
    alignas(8) static u8 reply[512];
    msghdr r{};
    kvec rv = {reply, sizeof(reply)};
    if (!err && kernel_recvmsg(s, &r, &rv, 1, sizeof(reply), MSG_DONTWAIT) >= 16) {
        auto* h = (nlmsghdr*)reply;
        if (h->nlmsg_type == NLMSG_ERROR) err = ((nlmsgerr*)nlmsg_data(h))->error;
    }
    sock_release(s);
    return err;
}

net_device* new_dev(u8 id, u32 addr) {
    net_device* dev = alloc_etherdev_mqs(0, 1, 1);
    if (!dev) return nullptr;
    dev->ops = &cap_ops;
    dev->needs_free = 1;
    u8 mac[6] = {0x02, 0, 0, 0, 0x40, id};
    if (register_netdev(dev)) {
        free_netdev(dev);
        return nullptr;
    }
    rtnl_lock();
    dev_addr_mod(dev, 0, mac, 6);
    // No IPv6 link-local address: its frames would reach the counts.
    if (inet6_device* idev = inet6_dev_peek(dev)) idev->conf.addr_gen_mode = 1;
    int err = dev_open(dev, nullptr);
    rtnl_unlock();
    if (!err) err = add_address(dev, addr, 24);
    if (err) {
        unregister_netdev(dev);
        return nullptr;
    }
    ntx = 0;
    return dev;
}

void drop_dev(net_device* dev) { unregister_netdev(dev); }

void set_conf(net_device* dev, int idx, int v) { __in_dev_get_rtnl(dev)->cnf.data[idx - 1] = v; }

// A received ARP frame: Ethernet destination, operation and the four
// addresses.
void receive(net_device* dev, const u8* eth_dst, u16 op, const u8* sha, u32 sip, const u8* tha, u32 tip) {
    skbuff* skb = skb_alloc(128, GFP_KERNEL);
    if (!skb) return;
    skb_reserve_head(skb, 32);
    u8* p = (u8*)skb_put_zero(skb, 42);
    memcpy(p, eth_dst, 6);
    memcpy(p + 6, sha, 6);
    p[12] = 0x08;
    p[13] = 0x06;
    u8 hdr[8] = {0, 1, 0x08, 0, 6, 4, 0, (u8)op};
    memcpy(p + 14, hdr, 8);
    memcpy(p + 22, sha, 6);
    memcpy(p + 28, &sip, 4);
    if (tha) memcpy(p + 32, tha, 6);
    memcpy(p + 38, &tip, 4);
    print_frame("rx", p, 42);
    skb->dev = dev;
    skb->proto = eth_type_trans(skb, dev);
    rcu_read_lock();
    local_bh_disable();
    netif_receive_skb(skb);
    local_bh_enable();
    rcu_read_unlock();
}

u16 op_of(const frame& f) { return (u16)(f.b[20] << 8 | f.b[21]); }
u32 word_at(const frame& f, int off) {
    u32 v;
    memcpy(&v, f.b + off, 4);
    return v;
}

u8 state_of(net_device* dev, u32 addr) {
    neighbour* n = neigh_find_entry(&arp_tbl, &addr, dev);
    if (!n) return 0xff;
    u8 s = n->nud_state;
    neigh_release_ref(n);
    return s;
}

void forget(net_device* dev, u32 addr) { arp_entry_invalidate(dev, addr, true); }

}  // namespace

// A request for our address is answered to its sender, who is learnt as
// STALE; a duplicate-address probe is answered with target 0 and learns
// nothing.
KTEST(arp, requests_for_own_addresses_are_answered) {
    net_device* a = new_dev(1, ip(10, 77, 0, 1));
    KT_ASSERT(a);
    receive(a, bcast, ARPOP_REQUEST, peer_mac, ip(10, 77, 0, 2), nullptr, ip(10, 77, 0, 1));
    KT_ASSERT((ntx) == (1));
    KT_CHECK(!memcmp(tx[0].b, peer_mac, 6));
    KT_CHECK(!memcmp(tx[0].b + 6, a->dev_addr, 6));
    KT_CHECK_EQ(tx[0].b[12], 0x08);
    KT_CHECK_EQ(tx[0].b[13], 0x06);
    KT_CHECK_EQ(op_of(tx[0]), ARPOP_REPLY);
    KT_CHECK(!memcmp(tx[0].b + 22, a->dev_addr, 6));
    KT_CHECK_EQ(word_at(tx[0], 28), ip(10, 77, 0, 1));
    KT_CHECK(!memcmp(tx[0].b + 32, peer_mac, 6));
    KT_CHECK_EQ(word_at(tx[0], 38), ip(10, 77, 0, 2));
    KT_CHECK_EQ(state_of(a, ip(10, 77, 0, 2)), NUD_STALE);

    ntx = 0;
    receive(a, bcast, ARPOP_REQUEST, other_mac, 0, nullptr, ip(10, 77, 0, 1));
    KT_ASSERT((ntx) == (1));
    KT_CHECK_EQ(op_of(tx[0]), ARPOP_REPLY);
    KT_CHECK_EQ(word_at(tx[0], 38), 0u);
    KT_CHECK(!memcmp(tx[0].b + 32, other_mac, 6));
    KT_CHECK_EQ(state_of(a, 0), 0xff);

    // Requests for addresses that are not ours, for multicast and for
    // 127/8 are not answered.
    ntx = 0;
    receive(a, bcast, ARPOP_REQUEST, peer_mac, ip(10, 77, 0, 2), nullptr, ip(10, 77, 0, 9));
    receive(a, bcast, ARPOP_REQUEST, peer_mac, ip(10, 77, 0, 2), nullptr, ip(224, 0, 0, 1));
    receive(a, bcast, ARPOP_REQUEST, peer_mac, ip(10, 77, 0, 2), nullptr, ip(127, 0, 0, 1));
    KT_CHECK_EQ(ntx, 0);
    drop_dev(a);
}

// The refusal modes of arp_ignore, with the address of another device of
// the host as the target.
KTEST(arp, ignore_modes) {
    net_device* a = new_dev(2, ip(10, 78, 0, 1));
    KT_ASSERT(a);
    net_device* b = new_dev(3, ip(10, 79, 0, 1));
    KT_ASSERT(b);
    struct {
        int mode;
        u32 tip, sip;
        int replies;
    } cases[] = {
        {0, ip(10, 79, 0, 1), ip(10, 78, 0, 2), 1},  // another device's address: answered
        {1, ip(10, 79, 0, 1), ip(10, 78, 0, 2), 0},  // not an address of the receiving device
        {1, ip(10, 78, 0, 1), ip(10, 78, 0, 2), 1},
        {2, ip(10, 78, 0, 1), ip(10, 78, 0, 2), 1},  // sender in the subnet
        {3, ip(10, 79, 0, 1), ip(10, 78, 0, 2), 1},  // scope link or wider anywhere
        {5, ip(10, 79, 0, 1), ip(10, 78, 0, 2), 1},
        {8, ip(10, 78, 0, 1), ip(10, 78, 0, 2), 0},  // never
    };
    for (auto& c : cases) {
        set_conf(a, IPV4_DEVCONF_ARP_IGNORE, c.mode);
        ntx = 0;
        receive(a, bcast, ARPOP_REQUEST, peer_mac, c.sip, nullptr, c.tip);
        KT_CHECK_EQ(ntx, c.replies);
        if (ntx) KT_CHECK_EQ(word_at(tx[0], 28), c.tip);
        forget(a, c.sip);
    }
    drop_dev(b);
    drop_dev(a);
}

// With arp_filter a request whose reply would leave through another
// device is not answered.
KTEST(arp, filter_refuses_replies_through_another_device) {
    net_device* a = new_dev(4, ip(10, 80, 0, 1));
    KT_ASSERT(a);
    net_device* b = new_dev(5, ip(10, 81, 0, 1));
    KT_ASSERT(b);
    receive(a, bcast, ARPOP_REQUEST, peer_mac, ip(10, 81, 0, 7), nullptr, ip(10, 80, 0, 1));
    KT_CHECK_EQ(ntx, 1);
    set_conf(a, IPV4_DEVCONF_ARPFILTER, 1);
    ntx = 0;
    receive(a, bcast, ARPOP_REQUEST, peer_mac, ip(10, 81, 0, 7), nullptr, ip(10, 80, 0, 1));
    KT_CHECK_EQ(ntx, 0);
    receive(a, bcast, ARPOP_REQUEST, peer_mac, ip(10, 80, 0, 7), nullptr, ip(10, 80, 0, 1));
    KT_CHECK_EQ(ntx, 1);
    drop_dev(b);
    drop_dev(a);
}

// Unsolicited packets create entries only as arp_accept allows; a reply
// addressed to this host makes an entry REACHABLE, the same reply heard as
// broadcast STALE; a gratuitous request updates inside the lock time, and
// is dropped with drop_gratuitous_arp.
KTEST(arp, learning_rules) {
    net_device* a = new_dev(6, ip(10, 82, 0, 1));
    KT_ASSERT(a);
    u32 peer = ip(10, 82, 0, 2), me = ip(10, 82, 0, 1);
    receive(a, a->dev_addr, ARPOP_REPLY, peer_mac, peer, a->dev_addr, me);
    KT_CHECK_EQ(state_of(a, peer), 0xff);  // arp_accept 0
    set_conf(a, IPV4_DEVCONF_ARP_ACCEPT, 1);
    receive(a, a->dev_addr, ARPOP_REPLY, peer_mac, peer, a->dev_addr, me);
    KT_CHECK_EQ(state_of(a, peer), NUD_REACHABLE);
    forget(a, peer);
    receive(a, bcast, ARPOP_REPLY, peer_mac, peer, a->dev_addr, me);
    KT_CHECK_EQ(state_of(a, peer), NUD_STALE);
    set_conf(a, IPV4_DEVCONF_ARP_ACCEPT, 2);  // senders of our subnets only
    u32 far = ip(10, 99, 0, 2);
    receive(a, a->dev_addr, ARPOP_REPLY, peer_mac, far, a->dev_addr, me);
    KT_CHECK_EQ(state_of(a, far), 0xff);
    set_conf(a, IPV4_DEVCONF_ARP_ACCEPT, 0);

    // Inside the lock time an ordinary reply does not replace the address;
    // a gratuitous request does.
    neighbour* n = neigh_find_entry(&arp_tbl, &peer, a);
    KT_ASSERT(n);
    receive(a, bcast, ARPOP_REPLY, other_mac, peer, a->dev_addr, me);
    KT_CHECK(!memcmp(n->ha, peer_mac, 6));
    receive(a, bcast, ARPOP_REQUEST, other_mac, peer, nullptr, peer);
    KT_CHECK(!memcmp(n->ha, other_mac, 6));
    set_conf(a, IPV4_DEVCONF_DROP_GRATUITOUS_ARP, 1);
    receive(a, bcast, ARPOP_REQUEST, peer_mac, peer, nullptr, peer);
    KT_CHECK(!memcmp(n->ha, other_mac, 6));
    neigh_release_ref(n);
    KT_CHECK_EQ(ntx, 0);
    drop_dev(a);
}

// A packet for an unresolved next hop waits while a broadcast request
// goes out from the packet's source; the reply sends it to the answering
// address.
KTEST(arp, resolution_of_a_waiting_packet) {
    net_device* a = new_dev(7, ip(10, 83, 0, 1));
    KT_ASSERT(a);
    u32 hop = ip(10, 83, 0, 5), me = ip(10, 83, 0, 1);
    neighbour* n = arp_neigh_for_hop(a, hop);
    KT_ASSERT(!IS_ERR(n));
    KT_CHECK(n->ops->solicit != nullptr);
    skbuff* skb = skb_alloc(128, GFP_KERNEL);
    KT_ASSERT(skb);
    skb_reserve_head(skb, 32);
    skb_reset_network_header(skb);
    u8* iph = (u8*)skb_put_zero(skb, 20);
    iph[0] = 0x45;
    memcpy(iph + 12, &me, 4);
    memcpy(iph + 16, &hop, 4);
    skb->dev = a;
    skb->proto = htons(ETH_P_IP);
    local_bh_disable();
    neigh_output(n, skb);
    local_bh_enable();
    KT_ASSERT((ntx) == (1));
    KT_CHECK(!memcmp(tx[0].b, bcast, 6));
    KT_CHECK_EQ(op_of(tx[0]), ARPOP_REQUEST);
    KT_CHECK_EQ(word_at(tx[0], 28), me);
    KT_CHECK_EQ(word_at(tx[0], 38), hop);
    static const u8 zero[6] = {};
    KT_CHECK(!memcmp(tx[0].b + 32, zero, 6));
    KT_CHECK_EQ(n->nud_state, NUD_INCOMPLETE);
    receive(a, a->dev_addr, ARPOP_REPLY, peer_mac, hop, a->dev_addr, me);
    KT_CHECK_EQ(n->nud_state, NUD_REACHABLE);
    KT_ASSERT((ntx) == (2));
    KT_CHECK(!memcmp(tx[1].b, peer_mac, 6));
    KT_CHECK_EQ(tx[1].b[12], 0x08);
    KT_CHECK_EQ(tx[1].b[13], 0x00);
    neigh_release_ref(n);
    drop_dev(a);
}

// Proxy answers for a forwarding device: by proxy_arp towards another
// device, by a proxy entry, delayed when broadcast with proxy_delay set.
KTEST(arp, proxy_answers) {
    net_device* a = new_dev(8, ip(10, 84, 0, 1));
    KT_ASSERT(a);
    net_device* b = new_dev(9, ip(10, 85, 0, 1));
    KT_ASSERT(b);
    u32 far = ip(10, 85, 0, 9), asker = ip(10, 84, 0, 2);
    set_conf(a, IPV4_DEVCONF_FORWARDING, 1);
    auto* parms = (neighbour_params*)__in_dev_get_rtnl(a)->arp_parms;
    neigh_var_set(parms, NEIGH_VAR_PROXY_DELAY, 0);
    receive(a, bcast, ARPOP_REQUEST, peer_mac, asker, nullptr, far);
    KT_CHECK_EQ(ntx, 0);  // no proxying configured
    set_conf(a, IPV4_DEVCONF_PROXY_ARP, 1);
    receive(a, bcast, ARPOP_REQUEST, peer_mac, asker, nullptr, far);
    KT_ASSERT((ntx) == (1));
    KT_CHECK_EQ(op_of(tx[0]), ARPOP_REPLY);
    KT_CHECK_EQ(word_at(tx[0], 28), far);
    KT_CHECK(!memcmp(tx[0].b + 22, a->dev_addr, 6));
    set_conf(a, IPV4_DEVCONF_MEDIUM_ID, -1);  // the medium rule refuses
    ntx = 0;
    receive(a, bcast, ARPOP_REQUEST, peer_mac, asker, nullptr, far);
    KT_CHECK_EQ(ntx, 0);
    set_conf(a, IPV4_DEVCONF_MEDIUM_ID, 0);
    set_conf(a, IPV4_DEVCONF_PROXY_ARP, 0);
    KT_CHECK_EQ(pneigh_add(&arp_tbl, &init_net, &far, nullptr, 0, 0, true), 0);
    receive(a, bcast, ARPOP_REQUEST, peer_mac, asker, nullptr, far);
    KT_CHECK_EQ(ntx, 1);
    // With a delay: a request addressed to this host is answered at once,
    // a broadcast one after the delay.
    neigh_var_set(parms, NEIGH_VAR_PROXY_DELAY, 50);
    ntx = 0;
    receive(a, a->dev_addr, ARPOP_REQUEST, peer_mac, asker, nullptr, far);
    KT_CHECK_EQ(ntx, 1);
    local_irq_enable();
    receive(a, bcast, ARPOP_REQUEST, peer_mac, asker, nullptr, far);
    KT_CHECK_EQ(ntx, 1);
    for (int i = 0; i < 200 && ntx < 2; i++) msleep(1);
    KT_CHECK_EQ(ntx, 2);
    KT_CHECK_EQ(pneigh_remove(&arp_tbl, &init_net, &far, nullptr), 0);
    drop_dev(b);
    drop_dev(a);
}

// The entry requests of the ioctls and the lines of /proc/net/arp.
KTEST(arp, entry_requests_and_proc_file) {
    net_device* a = new_dev(10, ip(10, 86, 0, 1));
    KT_ASSERT(a);
    auto req = [&](u32 addr, int flags, const char* devname) {
        arpreq r{};
        r.arp_pa.sa_family = 2;
        memcpy(r.arp_pa.sa_data + 2, &addr, 4);
        r.arp_ha.sa_family = ARPHRD_ETHER;
        memcpy(r.arp_ha.sa_data, peer_mac, 6);
        r.arp_flags = flags;
        if (devname) strscpy(r.arp_dev, devname, sizeof(r.arp_dev));
        return r;
    };
    u32 host = ip(10, 86, 0, 3);
    arpreq r = req(host, ATF_PERM, a->name);
    KT_CHECK_EQ(arp_entry_request(&init_net, SIOCSARP, &r), 0);
    r = req(host, 0, a->name);
    memset(r.arp_ha.sa_data, 0, 6);
    KT_CHECK_EQ(arp_entry_request(&init_net, SIOCGARP, &r), 0);
    KT_CHECK_EQ(r.arp_flags, ATF_PERM | ATF_COM);
    KT_CHECK(!memcmp(r.arp_ha.sa_data, peer_mac, 6));
    KT_CHECK_EQ(r.arp_ha.sa_family, ARPHRD_ETHER);

    // The broadcast address's entry is no-ARP: get refuses it.
    u32 brd = ip(10, 86, 0, 255);
    neighbour* n = arp_neigh_for_hop(a, brd);
    KT_ASSERT(!IS_ERR(n));
    KT_CHECK_EQ(n->nud_state, NUD_NOARP);
    neigh_release_ref(n);
    r = req(brd, 0, a->name);
    KT_CHECK_EQ(arp_entry_request(&init_net, SIOCGARP, &r), -ENXIO);

    struct {
        unsigned cmd;
        int flags;
        u32 mask;
        u16 family;
        const char* dev;
        int err;
    } bad[] = {
        {SIOCSARP, ATF_PUBL | ATF_NETMASK, ip(255, 255, 255, 0), 2, nullptr, -EINVAL},
        {SIOCGARP, ATF_PUBL | ATF_NETMASK, ip(255, 255, 255, 0), 2, "lo", -EINVAL},
        {SIOCSARP, ATF_NETMASK, 0, 2, nullptr, -EINVAL},  // a mask without publish
        {SIOCSARP, ATF_DONTPUB, 0, 2, nullptr, -EINVAL},
        {SIOCSARP, 0, 0, 10, nullptr, -EPFNOSUPPORT},
        {SIOCGARP, 0, 0, 2, nullptr, -ENODEV},  // get needs a device name
        {SIOCGARP, 0, 0, 2, "nosuch0", -ENODEV},
        {SIOCGARP, 0, 0, 2, "lo", -ENXIO},
        {0x8956, 0, 0, 2, nullptr, -EINVAL},
    };
    for (auto& c : bad) {
        r = req(ip(10, 86, 0, 4), c.flags, c.dev);
        r.arp_pa.sa_family = c.family;
        memcpy(r.arp_netmask.sa_data + 2, &c.mask, 4);
        KT_CHECK_EQ(arp_entry_request(&init_net, c.cmd, &r), c.err);
    }

    // A proxy entry without device, published with a full mask.
    u32 pub = ip(10, 86, 0, 77);
    r = req(pub, ATF_PUBL, nullptr);
    KT_CHECK_EQ(arp_entry_request(&init_net, SIOCSARP, &r), 0);
    KT_ASSERT(proc_kt::mount_proc());
    KT_CHECK(proc_kt::read_file("/proc/net/arp") > 0);
    KT_CHECK(!strncmp(proc_kt::text,
                      "IP address       HW type     Flags       HW address            Mask     Device\n", 79));
    char line[128];
    snprintf(line, sizeof(line), "10.86.0.3        0x1         0x6         02:aa:00:00:00:07     *        %s\n", a->name);
    KT_CHECK(strstr(proc_kt::text, line) != nullptr);
    KT_CHECK(strstr(proc_kt::text,
                    "10.86.0.77       0x0         0xc         00:00:00:00:00:00     *        *\n") != nullptr);
    KT_CHECK(strstr(proc_kt::text, "10.86.0.255") == nullptr);  // no-ARP entries are not listed
    KT_CHECK_EQ(arp_entry_request(&init_net, SIOCDARP, &r), 0);
    KT_CHECK_EQ(arp_entry_request(&init_net, SIOCDARP, &r), -ENOENT);

    // proxy_arp switched for the device by a zero mask.
    r = req(0, ATF_PUBL | ATF_NETMASK, a->name);
    KT_CHECK_EQ(arp_entry_request(&init_net, SIOCSARP, &r), 0);
    KT_CHECK_EQ(in_devconf(__in_dev_get_rtnl(a), IPV4_DEVCONF_PROXY_ARP), 1);
    KT_CHECK_EQ(arp_entry_request(&init_net, SIOCDARP, &r), 0);
    KT_CHECK_EQ(in_devconf(__in_dev_get_rtnl(a), IPV4_DEVCONF_PROXY_ARP), 0);

    // Delete by invalidation; then the entry is gone.
    r = req(host, 0, a->name);
    KT_CHECK_EQ(arp_entry_request(&init_net, SIOCDARP, &r), 0);
    KT_CHECK_EQ(arp_entry_request(&init_net, SIOCGARP, &r), -ENXIO);
    KT_CHECK_EQ(ntx, 0);
    drop_dev(a);
}

// Multicast groups mapped to link-layer addresses by device type.
KTEST(arp, multicast_mapping) {
    static net_device fake;
    u8 out[20];
    fake.type = ARPHRD_ETHER;
    fake.addr_len = 6;
    KT_CHECK_EQ(arp_multicast_hw_address(ip(239, 129, 2, 3), out, &fake, 0), 0);
    static const u8 want[6] = {0x01, 0x00, 0x5e, 0x01, 0x02, 0x03};
    KT_CHECK(!memcmp(out, want, 6));
    fake.type = ARPHRD_IPGRE;
    fake.addr_len = 4;
    KT_CHECK_EQ(arp_multicast_hw_address(ip(224, 1, 2, 3), out, &fake, 0), 0);
    u32 g = ip(224, 1, 2, 3);
    KT_CHECK(!memcmp(out, &g, 4));
    fake.type = 0xfffe;
    memset(fake.broadcast, 0xee, 4);
    KT_CHECK_EQ(arp_multicast_hw_address(g, out, &fake, 0), -EINVAL);
    KT_CHECK_EQ(arp_multicast_hw_address(g, out, &fake, 1), 0);
    KT_CHECK_EQ(out[3], 0xee);
}
