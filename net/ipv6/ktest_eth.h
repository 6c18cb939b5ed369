// Ethernet test devices for the IPv6 ktests: each keeps the frames it is
// given (with the device that sent them), takes received frames built by
// the case, and carries addresses, routes and neighbour entries made for
// the case.
#pragma once

#include <orvex/checksum.h>
#include <orvex/delay.h>
#include <orvex/err.h>
#include <orvex/ipv6.h>
#include <orvex/ipv6_route.h>
#include <orvex/ipv6_sock.h>
#include <orvex/ktest.h>
#include <orvex/ndisc.h>
#include <orvex/net_namespace.h>
#include <orvex/netdevice.h>
#include <orvex/rtnetlink.h>

#include "../core/ktest_rtnl.h"
#include <orvex/spinlock.h>
#include <orvex/string.h>

extern "C" net_device* alloc_etherdev_mqs(int sizeof_priv, unsigned int txqs, unsigned int rxqs);

namespace ktest_eth {

struct sent_frame {
    net_device* dev;
    struct sock* sk;  // the buffer's owner when it was sent
    u8 data[256];
    unsigned len;
};
inline sent_frame sent[32];
inline int sent_count;
inline DEFINE_SPINLOCK(sent_lock);

inline int keeping_xmit(skbuff* skb, net_device* dev) {
    spin_lock(&sent_lock);
    if (sent_count < 32) {
        sent_frame& f = sent[sent_count++];
        f.dev = dev;
        f.sk = skb->sk;
        f.len = skb->len < sizeof(f.data) ? skb->len : sizeof(f.data);
        skb_copy_bits(skb, 0, f.data, (int)f.len);
    }
    spin_unlock(&sent_lock);
    kfree_skb(skb);
    return NETDEV_TX_OK;
}

inline constinit const netdev_ops_table keeping_ops = [] {
    netdev_ops_table t{};
    t.ndo_start_xmit = keeping_xmit;
    return t;
}();

inline void forget_sent() {
    spin_lock_bh(&sent_lock);
    sent_count = 0;
    spin_unlock_bh(&sent_lock);
}

// A registered device with the given last address byte, up and ready for
// IPv6; it makes its link-local address only when asked (the cases count
// the frames their own addresses send).
inline net_device* new_eth(const char* name, u8 mac_last, unsigned mtu = 1500, bool linklocal = false) {
    net_device* dev = alloc_etherdev_mqs(0, 1, 1);
    if (!dev) return nullptr;
    dev->ops = &keeping_ops;
    dev->needs_free = 1;
    dev->mtu = mtu;
    const u8 mac[6] = {0x02, 0, 0, 0, 0, mac_last};
    dev_addr_mod(dev, 0, mac, 6);
    strscpy(dev->name, name, IFNAMSIZ);
    rtnl_lock();
    int err = register_netdevice(dev);
    inet6_device* made = err ? nullptr : inet6_dev_peek(dev);
    if (made && !linklocal) made->conf.addr_gen_mode = 1;
    if (!err) err = dev_open(dev, nullptr);
    rtnl_unlock();
    if (err) return nullptr;
    for (int i = 0; i < 200; i++) {
        inet6_device* idev = inet6_dev_peek(dev);
        if (idev && (idev->link_flags & IF6_READY)) break;
        msleep(10);
    }
    return dev;
}

constexpr in6_addr v6(u16 a0, u16 a1, u16 a7) {
    in6_addr a = {};
    a.s6_addr[0] = (u8)(a0 >> 8);
    a.s6_addr[1] = (u8)a0;
    a.s6_addr[2] = (u8)(a1 >> 8);
    a.s6_addr[3] = (u8)a1;
    a.s6_addr[14] = (u8)(a7 >> 8);
    a.s6_addr[15] = (u8)a7;
    return a;
}

inline inet6_address* add_addr(net_device* dev, const in6_addr& a, u32 flags) {
    inet6_addr_config cfg = {};
    cfg.pfx = &a;
    cfg.plen = 64;
    cfg.ifa_flags = flags;
    cfg.valid_lft = cfg.preferred_lft = INFINITY_LIFE_TIME;
    cfg.scope = (u16)ipv6_addr_scope(&a);
    rtnl_lock();
    inet6_device* idev = inet6_dev_find_or_create(dev);
    inet6_address* ifp = IS_ERR(idev) ? (inet6_address*)idev : inet6_addr_create(idev, &cfg, true, nullptr);
    if (!IS_ERR(ifp)) dad_begin_address(ifp);
    rtnl_unlock();
    return ifp;
}

// Adds or deletes a route of the given type through the device (routes
// are deleted again before their device goes).
inline int device_route(net_device* dev, const in6_addr& dst, u32 plen, u16 type, bool add) {
    fib6_route_config cfg = {};
    cfg.table = RT6_TABLE_MAIN;
    cfg.metric = 256;
    cfg.ifindex = dev->ifindex;
    cfg.dst_len = plen;
    cfg.flags = RTF_UP;
    cfg.protocol = 3;
    cfg.type = type;
    cfg.dst = dst;
    cfg.info.ns = dev_net(dev);
    rtnl_lock();
    int err = add ? ipv6_route_add(&cfg, GFP_KERNEL, nullptr) : ipv6_route_delete(&cfg, nullptr);
    rtnl_unlock();
    return err;
}

// Adds or deletes a route of metric 1024 through a gateway on the device.
inline int gateway_route(net_device* dev, const in6_addr& dst, u32 plen, const in6_addr& gw, bool add) {
    fib6_route_config cfg = {};
    cfg.table = RT6_TABLE_MAIN;
    cfg.metric = 1024;
    cfg.ifindex = dev->ifindex;
    cfg.dst_len = plen;
    cfg.flags = RTF_UP | RTF_GATEWAY;
    cfg.protocol = 3;
    cfg.dst = dst;
    cfg.gateway = gw;
    cfg.info.ns = dev_net(dev);
    rtnl_lock();
    int err = add ? ipv6_route_add(&cfg, GFP_KERNEL, nullptr) : ipv6_route_delete(&cfg, nullptr);
    rtnl_unlock();
    return err;
}

inline ipv6_route_entry* output_route(const in6_addr& dst) {
    ipv6_flow_key fl6{};
    fl6.daddr = dst;
    return (ipv6_route_entry*)ip6_route_output_flags(&init_net, nullptr, &fl6, 0);
}

// Dumps the IPv6 routes over a routing-netlink socket of the kernel,
// calling fn for each route message; false when the dump fails.
template <typename Fn>
bool dump_routes6(socket* s, unsigned rtm_flags, Fn fn) {
    struct {
        nlmsghdr h;
        rtmsg r;
    } q = {{NLMSG_LENGTH(sizeof(rtmsg)), RTM_GETROUTE, NLM_F_REQUEST | NLM_F_DUMP, 2, 0}, {.rtm_family = 10}};
    q.r.rtm_flags = rtm_flags;
    if (!ktest_rtnl::rt_send(s, &q.h)) return false;
    for (;;) {
        if (!ktest_rtnl::rt_recv(s)) return false;
        for (int off = 0, len = ktest_rtnl::reply_len; off + (int)sizeof(nlmsghdr) <= len;) {
            nlmsghdr* h = (nlmsghdr*)(ktest_rtnl::reply + off);
            if (h->nlmsg_len < sizeof(nlmsghdr) || off + (int)h->nlmsg_len > len) return false;
            off += (int)NLMSG_ALIGN(h->nlmsg_len);
            if (h->nlmsg_type == NLMSG_DONE) return true;
            if (h->nlmsg_type == NLMSG_ERROR) return false;
            fn(h, (rtmsg*)nlmsg_data(h));
        }
    }
}

inline int multicast_route(net_device* dev, bool add) {
    in6_addr ff00 = {};
    ff00.s6_addr[0] = 0xff;
    return device_route(dev, ff00, 8, RTN_MULTICAST, add);
}

// A neighbour whose link-layer address is known for good.
inline neighbour* permanent_neighbour(net_device* dev, const in6_addr& a, const u8* mac) {
    neighbour* n = neigh_create_entry(&nd_tbl, &a, dev, true);
    if (IS_ERR_OR_NULL(n)) return nullptr;
    neigh_apply_update(n, mac, NUD_PERMANENT, NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ADMIN, 0);
    return n;
}

// The first kept frame of the device (any device for none) carrying the
// given next header and, for ICMPv6, message type.
inline const sent_frame* find_sent(const net_device* dev, u8 nexthdr, int icmp_type = -1) {
    for (int i = 0; i < sent_count; i++) {
        const sent_frame& f = sent[i];
        if ((dev && f.dev != dev) || f.len < 14 + 40 || f.data[14 + 6] != nexthdr) continue;
        if (icmp_type >= 0 && (f.len < 14 + 40 + 8 || f.data[54] != icmp_type)) continue;
        return &f;
    }
    return nullptr;
}

inline int count_sent(const net_device* dev, u8 nexthdr, int icmp_type = -1) {
    int n = 0;
    for (int i = 0; i < sent_count; i++) {
        const sent_frame& f = sent[i];
        if ((dev && f.dev != dev) || f.len < 14 + 40 || f.data[14 + 6] != nexthdr) continue;
        if (icmp_type >= 0 && (f.len < 14 + 40 + 8 || f.data[54] != icmp_type)) continue;
        n++;
    }
    return n;
}

inline constexpr u8 peer_mac[6] = {0x02, 0, 0, 0, 0, 0x09};

// Receives an IPv6 packet on the device from peer_mac: the header, then
// len payload bytes (an ICMPv6 payload gets its checksum filled in).
inline void receive_packet(net_device* dev, const in6_addr& src, const in6_addr& dst, u8 nexthdr, const u8* payload,
                           unsigned len, u8 hlim) {
    skbuff* skb = skb_alloc(14 + 40 + len + 16, GFP_KERNEL);
    if (!skb) return;
    u8* p = (u8*)skb_put(skb, 14 + 40 + len);
    memcpy(p, dev->dev_addr, 6);
    if (ipv6_addr_is_multicast(&dst)) {
        p[0] = 0x33;
        p[1] = 0x33;
        memcpy(p + 2, dst.s6_addr + 12, 4);
    }
    memcpy(p + 6, peer_mac, 6);
    p[12] = 0x86;
    p[13] = 0xdd;
    ipv6hdr* h = (ipv6hdr*)(p + 14);
    h->word0 = 0x60000000u;
    h->payload_len = (u16)len;
    h->nexthdr = nexthdr;
    h->hop_limit = hlim;
    h->saddr = src;
    h->daddr = dst;
    u8* m = p + 54;
    if (payload)
        memcpy(m, payload, len);
    else
        memset(m, 0, len);
    if (nexthdr == 58) {
        m[2] = m[3] = 0;
        put_unaligned_be16(csum_ipv6_magic(src.s6_addr32, dst.s6_addr32, len, 58, csum_partial(m, (int)len, 0)),
                           m + 2);
    }
    skb->dev = dev;
    skb->proto = eth_type_trans(skb, dev);
    netif_rx(skb);
    msleep(20);
}

inline void receive_icmp6(net_device* dev, const in6_addr& src, const in6_addr& dst, const u8* msg, unsigned len,
                          u8 hlim = 255) {
    receive_packet(dev, src, dst, 58, msg, len, hlim);
}

// A capture for the host's judges (link type 1) on "# pcap-NAME" lines
// of hex, in pieces the console takes: the file header once, then one
// record per frame; the judge joins the lines of a name in order.
inline void pcap_print(const char* name, const u8* p, unsigned n) {
    char line[2 * 96 + 1];
    for (unsigned at = 0; at < n; at += 96) {
        unsigned k = n - at < 96 ? n - at : 96;
        for (unsigned i = 0; i < k; i++) snprintf(line + 2 * i, 3, "%02x", p[at + i]);
        ktest_diag("pcap-%s %s", name, line);
    }
}

inline void pcap_print_header(const char* name) {
    static const u8 head[24] = {0xa1, 0xb2, 0xc3, 0xd4, 0, 2, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 0, 0, 1};
    pcap_print(name, head, sizeof(head));
}

inline void pcap_print_frame(const char* name, const u8* f, unsigned len) {
    u8 rec[16] = {};
    put_unaligned_be32(len, rec + 8);
    put_unaligned_be32(len, rec + 12);
    pcap_print(name, rec, sizeof(rec));
    pcap_print(name, f, len);
}

}  // namespace ktest_eth
