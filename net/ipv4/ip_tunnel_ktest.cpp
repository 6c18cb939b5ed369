// IPv4 tunnel services on a test tunnel device: the nesting limit of tunnel
// transmission and its statistics, header removal, offload marking,
// parameters from link attributes and the inner protocol; GRE receive
// aggregation over a test outer layer (EtherType 0x88b7 standing where
// IPv4 would, handing the GRE header to the offload array's protocol 47)
// and a test inner protocol (EtherType 0x88b8, a 4-byte header whose first
// byte is the flow) that merges whole flows; GRE completion.
#include <orvex/checksum.h>
#include <orvex/errno.h>
#include <orvex/interrupt.h>
#include <orvex/ip_tunnels.h>
#include <orvex/inet_offload.h>
#include <orvex/ktest.h>
#include <orvex/net_namespace.h>
#include <orvex/netdevice.h>
#include <orvex/offload.h>
#include <orvex/route.h>
#include <orvex/string.h>

#include "../core/ktest_netdev.h"

namespace {

net_device* make_dev(u8 stats_kind) { return ktest_netdev::make(&ktest_netdev::drop_ops, false, 1, stats_kind); }

// The nesting test: each output of the route sends one more packet
// through the tunnel until `nest_left` runs out.
net_device* tdev;
int nest_left, outputs, deepest;
u8 seen_proto, seen_ttl;
u16 seen_df;

skbuff* inner_packet() {
    skbuff* skb = skb_alloc(128 + 40, GFP_ATOMIC);
    if (!skb) return nullptr;
    skb_reserve_head(skb, 128);
    skb_reset_network_header(skb);
    skb->inner_net_offset = skb->net_offset;
    memset(skb_put(skb, 40), 0x45, 40);
    skb->dev = tdev;
    return skb;
}

int nest_output(net*, struct sock*, skbuff* skb);

void send_one(u16 df) {
    rtable* rt = rtable_alloc(tdev, 0, RTN_UNICAST, false);
    skbuff* skb = inner_packet();
    if (!rt || !skb) {
        if (rt) dst_release(&rt->dst);
        if (skb) kfree_skb(skb);
        return;
    }
    rt->dst.output = nest_output;
    iptunnel_xmit(nullptr, rt, skb, 0x0a000001, 0x0a000002, 47, 0, 64, df, false);
}

int nest_output(net*, struct sock*, skbuff* skb) {
    outputs++;
    if (iptunnel_xmit_depth() > deepest) deepest = iptunnel_xmit_depth();
    const iphdr* iph = ip_hdr(skb);
    seen_proto = iph->protocol;
    seen_ttl = iph->ttl;
    seen_df = iph->frag_off;
    kfree_skb(skb);
    if (nest_left-- > 0) send_one(htons(IP_DF));
    return 0;
}

}  // namespace

KTEST(ip_tunnel, a_seventh_nested_transmission_is_dropped) {
    tdev = make_dev(NETDEV_PCPU_STAT_TSTATS);
    KT_ASSERT(tdev);
    struct {
        int nested;  // transmissions asked for, the first included
        int sent, deepest;
        bool dead_loop;
    } cases[] = {
        {1, 1, 1, false},
        {6, 6, 6, false},
        {7, 6, 6, true},
        {9, 6, 6, true},
    };
    u64 sent_before = 0;
    for (auto& c : cases) {
        outputs = deepest = 0;
        nest_left = c.nested - 1;
        unsigned long errors = tdev->stats.tx_errors;
        bool logged = ktest_logs("Dead loop on virtual device", [] { send_one(htons(IP_DF)); });
        KT_CHECK_EQ(outputs, c.sent);
        KT_CHECK_EQ(deepest, c.deepest);
        KT_CHECK_EQ(iptunnel_xmit_depth(), 0);
        KT_CHECK_EQ(logged, c.dead_loop);
        KT_CHECK_EQ(tdev->stats.tx_errors - errors, c.dead_loop ? 1ul : 0ul);
        // Each delivered packet counts its inner 40 bytes.
        KT_CHECK_EQ(tdev->tstats->tx_packets - sent_before, (u64)c.sent);
        sent_before = tdev->tstats->tx_packets;
    }
    KT_CHECK_EQ(tdev->tstats->tx_bytes, sent_before * 40);
    KT_CHECK_EQ(seen_proto, 47);
    KT_CHECK_EQ(seen_ttl, 64);
    KT_CHECK_EQ(seen_df, htons(IP_DF));
    unregister_netdev(tdev);
}

KTEST(ip_tunnel, header_removal_sets_the_inner_protocol) {
    struct {
        u16 inner;
        bool raw;
        u16 eth_type;  // of the inner Ethernet header
        unsigned len;  // bytes after the 8-byte tunnel header
        int err;
        u16 proto;
    } cases[] = {
        {0x0800, false, 0, 20, 0, 0x0800},
        {0x6558, false, 0x86dd, 20, 0, 0x86dd},
        {0x6558, false, 0x0100, 20, 0, 0x0004},  // an 802.3 length
        {0x6558, true, 0x86dd, 20, 0, 0x6558},
        {0x6558, false, 0x0800, 10, -ENOMEM, 0},  // no whole Ethernet header
    };
    for (auto& c : cases) {
        skbuff* skb = skb_alloc(64 + 8 + c.len, GFP_KERNEL);
        KT_ASSERT(skb);
        skb_reserve_head(skb, 64);
        memset(skb_put(skb, 8 + c.len), 0, 8 + c.len);
        skb->data[8 + 12] = (u8)(c.eth_type >> 8);
        skb->data[8 + 13] = (u8)c.eth_type;
        skb->hash = 77;
        skb->vlan_all = 0x81000005;
        skb->encapsulation = 1;
        skb_shinfo(skb)->gso_size = 100;
        skb_shinfo(skb)->gso_type = SKB_GSO_TCPV4 | SKB_GSO_GRE | SKB_GSO_GRE_CSUM;
        int err = __iptunnel_pull_header(skb, 8, htons(c.inner), c.raw, false);
        KT_CHECK_EQ(err, c.err);
        if (!err) {
            KT_CHECK_EQ(skb->len, c.len);
            KT_CHECK_EQ(skb->proto, htons(c.proto));
            KT_CHECK_EQ(skb->hash, 0u);
            KT_CHECK_EQ(skb->vlan_all, 0u);
            KT_CHECK_EQ((int)skb->encapsulation, 0);
            KT_CHECK_EQ(skb_shinfo(skb)->gso_type, SKB_GSO_TCPV4);
        }
        kfree_skb(skb);
    }
}

KTEST(ip_tunnel, offload_marking) {
    struct {
        bool gso;
        u8 ip_summed;
        bool encap_after;
        u8 summed_after;
        u32 type_after;
    } cases[] = {
        {true, CHECKSUM_PARTIAL, true, CHECKSUM_PARTIAL, SKB_GSO_TCPV4 | SKB_GSO_GRE},
        {false, CHECKSUM_PARTIAL, true, CHECKSUM_PARTIAL, 0},
        {false, CHECKSUM_COMPLETE, false, CHECKSUM_NONE, 0},
    };
    for (auto& c : cases) {
        skbuff* skb = skb_alloc(128, GFP_KERNEL);
        KT_ASSERT(skb);
        skb_reserve_head(skb, 32);
        skb_reset_mac_header(skb);
        skb_put(skb, 14);
        skb_reset_network_header(skb);
        skb_put(skb, 20);
        skb_reset_transport_header(skb);
        skb->ip_summed = c.ip_summed;
        if (c.gso) {
            skb_shinfo(skb)->gso_size = 1000;
            skb_shinfo(skb)->gso_type = SKB_GSO_TCPV4;
        }
        KT_CHECK_EQ(iptunnel_handle_offloads(skb, SKB_GSO_GRE), 0);
        KT_CHECK_EQ((bool)skb->encapsulation, c.encap_after);
        KT_CHECK_EQ((int)skb->ip_summed, (int)c.summed_after);
        KT_CHECK_EQ(skb_shinfo(skb)->gso_type, c.type_after);
        KT_CHECK_EQ(skb->inner_net_offset, skb->net_offset);
        KT_CHECK_EQ(skb->inner_trans_offset, skb->trans_offset);
        kfree_skb(skb);
    }
}

KTEST(ip_tunnel, parameters_from_link_attributes) {
    alignas(4) u8 store[IFLA_IPTUN_MAX + 1][8] = {};
    nlattr* data[IFLA_IPTUN_MAX + 1] = {};
    auto put = [&](int type, u32 v, int len) {
        nlattr* a = (nlattr*)store[type];
        a->nla_type = (u16)type;
        a->nla_len = (u16)(4 + len);
        if (len == 4) memcpy(a + 1, &v, 4);
        if (len == 2) {
            u16 w = (u16)v;
            memcpy(a + 1, &w, 2);
        }
        if (len == 1) *(u8*)(a + 1) = (u8)v;
        data[type] = a;
    };
    ip_tunnel_parm_kern p{};
    // No path-MTU attribute: don't-fragment is on.
    put(IFLA_IPTUN_LINK, 3, 4);
    put(IFLA_IPTUN_LOCAL, 0x0a000001, 4);
    put(IFLA_IPTUN_REMOTE, 0x0a000002, 4);
    put(IFLA_IPTUN_TOS, 0x10, 1);
    put(IFLA_IPTUN_FLAGS, TUNNEL_CSUM | TUNNEL_KEY, 2);
    put(IFLA_IPTUN_PROTO, 47, 1);
    ip_tunnel_netlink_parms(data, &p);
    KT_CHECK_EQ(p.link, 3);
    KT_CHECK_EQ(p.iph.saddr, 0x0a000001u);
    KT_CHECK_EQ(p.iph.daddr, 0x0a000002u);
    KT_CHECK_EQ(p.iph.tos, 0x10);
    KT_CHECK_EQ(p.iph.protocol, 47);
    KT_CHECK_EQ(p.iph.frag_off, htons(IP_DF));
    KT_CHECK_EQ(p.flags, (u32)(TUNNEL_CSUM | TUNNEL_KEY) | TUNNEL_CSUM_INTERNAL);
    // Path-MTU discovery off and TTL 0: don't-fragment stays off.
    ip_tunnel_parm_kern q{};
    nlattr* d2[IFLA_IPTUN_MAX + 1] = {};
    memcpy(d2, data, sizeof(d2));
    for (auto& x : data) x = nullptr;
    put(IFLA_IPTUN_PMTUDISC, 0, 1);
    put(IFLA_IPTUN_TTL, 0, 1);
    ip_tunnel_netlink_parms(data, &q);
    KT_CHECK_EQ(q.iph.frag_off, 0);
    // A non-zero TTL turns it on even without path-MTU discovery.
    put(IFLA_IPTUN_TTL, 9, 1);
    ip_tunnel_netlink_parms(data, &q);
    KT_CHECK_EQ(q.iph.ttl, 9);
    KT_CHECK_EQ(q.iph.frag_off, htons(IP_DF));
    ip_tunnel_encap e;
    KT_CHECK(!ip_tunnel_netlink_encap_parms(d2, &e));
    for (auto& x : data) x = nullptr;
    put(IFLA_IPTUN_ENCAP_DPORT, 6081, 2);
    KT_CHECK(ip_tunnel_netlink_encap_parms(data, &e));
    KT_CHECK_EQ(e.dport, 6081);
    KT_CHECK_EQ(e.type, 0);
}

KTEST(ip_tunnel, inner_protocol_of_the_header_operations) {
    struct {
        u8 first;
        unsigned len;
        u16 proto;
    } cases[] = {{0x45, 20, 0x0800}, {0x45, 19, 0}, {0x60, 40, 0x86dd}, {0x60, 39, 0}, {0x55, 40, 0}};
    KT_CHECK(ip_tunnel_header_ops.parse_protocol == ip_tunnel_inner_protocol);
    for (auto& c : cases) {
        skbuff* skb = skb_alloc(64, GFP_KERNEL);
        KT_ASSERT(skb);
        skb_reset_network_header(skb);
        u8* p = (u8*)skb_put(skb, c.len);
        memset(p, 0, c.len);
        p[0] = c.first;
        KT_CHECK_EQ(ip_tunnel_header_ops.parse_protocol(skb), htons(c.proto));
        kfree_skb(skb);
    }
}

namespace {

constexpr u16 OUTER = 0x88b7, INNER = 0x88b8;

struct delivered {
    unsigned len[16];
    unsigned gso_size[16];
    u32 gso_type[16];
    u16 inner_mac[16];
    int n;
} rx;

int outer_receive(skbuff* skb, net_device*, packet_handler*, net_device*) {
    if (rx.n < 16) {
        rx.len[rx.n] = skb->len;
        rx.gso_size[rx.n] = skb_shinfo(skb)->gso_size;
        rx.gso_type[rx.n] = skb->encapsulation ? skb_shinfo(skb)->gso_type : 0;
        rx.inner_mac[rx.n] = (u16)(skb->inner_mac_offset - (skb->data - skb->head));
    }
    rx.n++;
    kfree_skb(skb);
    return NET_RX_SUCCESS;
}
packet_handler outer_handler = [] {
    packet_handler p{};
    p.type = htons(OUTER);
    p.func = outer_receive;
    return p;
}();

skbuff* outer_gro_receive(list_head* held, skbuff* skb) {
    return inet_offload_lookup(47)->gro_receive(held, skb);
}
int outer_gro_complete(skbuff* skb, int nhoff) { return inet_offload_lookup(47)->gro_complete(skb, nhoff); }
packet_offload_record outer_rec = [] {
    packet_offload_record r{};
    r.type = htons(OUTER);
    r.gro_receive = outer_gro_receive;
    r.gro_complete = outer_gro_complete;
    return r;
}();

skbuff* inner_gro_receive(list_head* held, skbuff* skb) {
    const u8* h = skb->data + skb_gro_offset(skb);
    unsigned off = skb_gro_offset(skb);
    GRO_CB(skb)->data_offset += 4;
    for (skbuff* p = (skbuff*)held->next; (list_head*)p != held; p = p->next) {
        if (!GRO_CB(p)->same_flow) continue;
        if (p->data[off] != h[0]) {
            GRO_CB(p)->same_flow = 0;
            continue;
        }
        gro_merge_into_held(p, skb);
        return nullptr;
    }
    return nullptr;
}
int inner_gro_complete(skbuff*, int) { return 0; }
packet_offload_record inner_rec = [] {
    packet_offload_record r{};
    r.type = htons(INNER);
    r.gro_receive = inner_gro_receive;
    r.gro_complete = inner_gro_complete;
    return r;
}();

net_device* gdev;
gro_table table;

bool gro_setup() {
    memset(&rx, 0, sizeof(rx));
    gdev = make_dev(NETDEV_PCPU_STAT_NONE);
    if (!gdev) return false;
    gdev->features |= NETIF_F_GRO;
    outer_handler.dev = gdev;
    dev_add_pack(&outer_handler);
    dev_add_offload(&outer_rec);
    dev_add_offload(&inner_rec);
    gro_table_init(&table);
    return true;
}

void gro_teardown() {
    gro_table_purge(&table);
    dev_remove_offload(&inner_rec);
    dev_remove_offload(&outer_rec);
    dev_remove_pack(&outer_handler);
    unregister_netdev(gdev);
}

// A frame: Ethernet (type OUTER), GRE with the given flags (checksum and
// key fields as the flags ask), the inner test header of flow `flow`,
// `payload` bytes.
skbuff* gre_frame(u16 flags, u32 key, u8 flow, unsigned payload, u16 inner = INNER, bool bad_sum = false) {
    skbuff* skb = skb_alloc(64 + 14 + 12 + 4 + payload, GFP_ATOMIC);
    if (!skb) return nullptr;
    skb_reserve_head(skb, 64);
    u8* e = (u8*)skb_put(skb, 14);
    memcpy(e, gdev->dev_addr, 6);
    memset(e + 6, 0x02, 6);
    e[12] = OUTER >> 8;
    e[13] = OUTER & 0xff;
    u8* g = (u8*)skb_put(skb, 4);
    g[0] = (u8)(flags >> 8);
    g[1] = (u8)flags;
    g[2] = (u8)(inner >> 8);
    g[3] = (u8)inner;
    u8* sum = nullptr;
    if (flags & 0x8000) {
        sum = (u8*)skb_put(skb, 4);
        memset(sum, 0, 4);
    }
    if (flags & 0x2000) {
        u8* k = (u8*)skb_put(skb, 4);
        k[0] = (u8)(key >> 24);
        k[1] = (u8)(key >> 16);
        k[2] = (u8)(key >> 8);
        k[3] = (u8)key;
    }
    u8* h = (u8*)skb_put(skb, 4 + payload);
    h[0] = flow;
    for (unsigned i = 1; i < 4 + payload; i++) h[i] = (u8)(i * 7 + flow);
    if (sum) {
        u16 s = csum_fold(csum_partial(g, (int)(skb_tail_pointer(skb) - g), 0));
        if (bad_sum) s ^= 0x0101;
        sum[0] = (u8)(s >> 8);
        sum[1] = (u8)s;
    }
    skb->dev = gdev;
    skb->proto = eth_type_trans(skb, gdev);
    skb->hash = 1;
    return skb;
}

int feed(skbuff* skb) {
    local_bh_disable();
    int r = gro_receive_skb(&table, skb);
    local_bh_enable();
    return r;
}

void flush_all() {
    local_bh_disable();
    gro_flush_held(&table, false);
    gro_pass_ready(&table);
    local_bh_enable();
}

}  // namespace

KTEST(ip_tunnel, gre_flows_aggregate_only_with_checksum_and_key) {
    KT_ASSERT(inet_offload_lookup(47));
    struct {
        const char* what;
        u16 flags;
        u32 key2;  // the second frame's key (the first has key 1)
        u16 inner;
        bool bad_sum;
        int second;  // result of the second frame
        int delivered;
    } cases[] = {
        {"plain", 0x0000, 1, INNER, false, GRO_MERGED, 1},
        {"same key", 0x2000, 1, INNER, false, GRO_MERGED, 1},
        {"other key", 0x2000, 2, INNER, false, GRO_HELD, 2},
        {"checksum and key", 0xa000, 1, INNER, false, GRO_MERGED, 1},
        {"bad checksum", 0x8000, 1, INNER, true, GRO_NORMAL, 2},
        {"sequence numbers", 0x1000, 1, INNER, false, GRO_NORMAL, 2},
        {"routing", 0x4000, 1, INNER, false, GRO_NORMAL, 2},
        {"version 1", 0x0001, 1, INNER, false, GRO_NORMAL, 2},
        {"no inner handler", 0x0000, 1, 0x88ff, false, GRO_NORMAL, 2},
    };
    for (auto& c : cases) {
        KT_ASSERT(gro_setup());
        feed(gre_frame(c.flags, 1, 9, 100, c.inner, c.bad_sum));
        int r = feed(gre_frame(c.flags, c.key2, 9, 100, c.inner, c.bad_sum));
        if (r != c.second) ktest_diag("case %s\n", c.what);
        KT_CHECK_EQ(r, c.second);
        flush_all();
        KT_CHECK_EQ(rx.n, c.delivered);
        if (c.delivered == 1) {
            unsigned hlen = 4 + ((c.flags & 0x8000) ? 4 : 0) + ((c.flags & 0x2000) ? 4 : 0);
            KT_CHECK_EQ(rx.len[0], hlen + 4 + 200);
            KT_CHECK_EQ(rx.gso_size[0], 100u);
            // Completion marks GRE and records where the inner frame starts.
            KT_CHECK_EQ(rx.gso_type[0], (u32)SKB_GSO_GRE);
            KT_CHECK_EQ(rx.inner_mac[0], hlen);
        }
        gro_teardown();
    }
}

KTEST(ip_tunnel, reply_metadata_reverses_the_addresses) {
    metadata_dst_record* rx = metadata_dst_entry_alloc(4, METADATA_IP_TUNNEL, GFP_KERNEL);
    KT_ASSERT(rx);
    KT_CHECK(rx->dst.flags & DST_METADATA);
    ip_tunnel_info* in = &rx->u.tun_info;
    in->key.tun_id = 0x1234;
    in->key.u.ipv4.src = 0x0a000001;
    in->key.u.ipv4.dst = 0x0a000002;
    in->key.tos = 0x10;
    in->key.ttl = 9;
    in->key.tun_flags = TUNNEL_KEY;
    in->options_len = 4;
    memcpy(metadata_dst_options(rx), "opts", 4);
    metadata_dst_record* tx = tunnel_metadata_reverse(rx, GFP_KERNEL);
    KT_ASSERT(tx);
    const ip_tunnel_info* out = &tx->u.tun_info;
    KT_CHECK_EQ(out->key.tun_id, 0x1234ull);
    KT_CHECK_EQ(out->key.u.ipv4.dst, 0x0a000001u);
    KT_CHECK_EQ(out->key.u.ipv4.src, 0u);
    KT_CHECK_EQ(out->key.tos, 0x10);
    KT_CHECK_EQ(out->key.ttl, 9);
    KT_CHECK_EQ(out->key.tun_flags, (u32)TUNNEL_KEY);
    KT_CHECK_EQ((int)out->mode, IP_TUNNEL_INFO_TX);
    KT_CHECK(!memcmp(metadata_dst_options(tx), "opts", 4));
    // Transmit-side metadata and other kinds have no reply form.
    KT_CHECK(!tunnel_metadata_reverse(tx, GFP_KERNEL));
    metadata_dst_record* x = metadata_dst_entry_alloc(0, METADATA_XFRM, GFP_KERNEL);
    KT_ASSERT(x);
    KT_CHECK(!tunnel_metadata_reverse(x, GFP_KERNEL));
    dst_release(&x->dst);
    dst_release(&tx->dst);
    dst_release(&rx->dst);
}
