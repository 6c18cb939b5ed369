// IPv6 receive aggregation and segmentation through the offload table:
// which TCPv6 segments merge (flow label, traffic class, hop limit,
// payload length, extension headers, IP-in-IP), the length of a very large
// aggregate, UDPv6 aggregates and the sums tunnel sockets see, and large buffers cut into TCP segments, UDP
// datagrams and IPv6 fragments whose headers and checksums are right.
#include <orvex/checksum.h>
#include <orvex/endian.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/interrupt.h>
#include <orvex/ipv6_offload.h>
#include <orvex/ipv6_sock.h>
#include <orvex/ktest.h>
#include <orvex/netdevice.h>
#include <orvex/printk.h>
#include <orvex/socket.h>
#include <orvex/udp.h>
#include <orvex/string.h>
#include <orvex/utility.h>

#include "ktest_eth.h"
#include "../core/ktest_gro_rig.h"


namespace {

constexpr u8 ACK = 0x10, PSH = 0x08;

struct delivered {
    unsigned len[8], gso_size[8], segs[8], type[8];
    u8 head[8][128];
    int n;
} rx;

skbuff* kept;  // the first buffer that went up, when a case keeps it
bool keep_first;

int capture(skbuff* skb, net_device*, packet_handler*, net_device*) {
    if (rx.n < 8) {
        rx.len[rx.n] = skb->len;
        rx.gso_size[rx.n] = skb_shinfo(skb)->gso_size;
        rx.segs[rx.n] = skb_shinfo(skb)->gso_segs;
        rx.type[rx.n] = skb_shinfo(skb)->gso_type;
        skb_copy_bits(skb, 0, rx.head[rx.n], skb->len < 128 ? (int)skb->len : 128);
    }
    rx.n++;
    if (!kept && rx.n == 1 && keep_first)
        kept = skb;
    else
        kfree_skb(skb);
    return NET_RX_SUCCESS;
}

packet_handler handler;

net_device* dev;
gro_table table;

bool setup() {
    memset(&rx, 0, sizeof(rx));
    dev = ktest_gro::rig_up(&handler, 0x86DD, capture, &table);
    return dev != nullptr;
}

void teardown() { ktest_gro::rig_down(dev, &handler, &table); }

void put16(u8* p, unsigned v) { put_unaligned_be16((u16)v, p); }
void put32(u8* p, u32 v) { put_unaligned_be32(v, p); }
unsigned get16(const u8* p) { return get_unaligned_be16(p); }
u32 get32(const u8* p) { return get_unaligned_be32(p); }

// What a case's packet carries in front of its transport header.
enum class ext { none, hop_by_hop, fragment, ip6_in_ip6, ip4_in_ip6_in_ip6 };

struct pkt_spec {
    u32 seq;
    unsigned payload;
    u8 flags = ACK;
    u32 flow = 0;  // flow label
    u8 tclass = 0;
    u8 hops = 64;
    ext head = ext::none;
    u8 proto = 6;
    unsigned extra = 0;  // bytes behind the payload the payload length leaves out
};

u32 sum_ipv6(const u8* ip6, unsigned len, u8 proto, const u8* l4) {
    u32 s[4], d[4];
    memcpy(s, ip6 + 8, 16);
    memcpy(d, ip6 + 24, 16);
    return csum_ipv6_magic(s, d, len, proto, csum_partial(l4, (int)len, 0));
}

// 2001:db8::1 -> 2001:db8::2 with an outer header (and more when asked).
unsigned put_ipv6(u8* p, unsigned payload_len, u8 nexthdr, const pkt_spec& s) {
    memset(p, 0, 40);
    put32(p, 6u << 28 | (u32)s.tclass << 20 | (s.flow & 0xfffff));
    put16(p + 4, payload_len);
    p[6] = nexthdr;
    p[7] = s.hops;
    put32(p + 8, 0x20010db8);
    p[23] = 1;
    put32(p + 24, 0x20010db8);
    p[39] = 2;
    return 40;
}

unsigned build(u8* p, const pkt_spec& s) {
    unsigned l4 = s.proto == 6 ? 20 : 8;
    unsigned tlen = l4 + s.payload;
    u8 inner_proto = s.proto;
    unsigned off = 0;
    // Headers from the outside in.
    switch (s.head) {
    case ext::none: off = put_ipv6(p, tlen, inner_proto, s); break;
    case ext::hop_by_hop:
        off = put_ipv6(p, tlen + 8, 0, s);
        memset(p + off, 0, 8);
        p[off] = inner_proto;
        p[off + 2] = 1;  // PadN over the rest
        p[off + 3] = 4;
        off += 8;
        break;
    case ext::fragment:
        off = put_ipv6(p, tlen + 8, 44, s);
        memset(p + off, 0, 8);
        p[off] = inner_proto;
        put32(p + off + 4, 77);
        off += 8;
        break;
    case ext::ip6_in_ip6:
        off = put_ipv6(p, tlen + 40, 41, s);
        off += put_ipv6(p + off, tlen, inner_proto, s);
        break;
    case ext::ip4_in_ip6_in_ip6: {
        off = put_ipv6(p, 40 + 20 + tlen, 41, s);
        off += put_ipv6(p + off, 20 + tlen, 4, s);
        u8* ip4 = p + off;
        memset(ip4, 0, 20);
        ip4[0] = 0x45;
        put16(ip4 + 2, 20 + tlen);
        put16(ip4 + 6, 0x4000);
        ip4[8] = 64;
        ip4[9] = inner_proto;
        put32(ip4 + 12, 0xc0000201);
        put32(ip4 + 16, 0xc0000202);
        u16 c = ip_fast_csum(ip4, 5);
        memcpy(ip4 + 10, &c, 2);
        off += 20;
        break;
    }
    }
    u8* th = p + off;
    memset(th, 0, l4);
    put16(th, 1000);
    put16(th + 2, 2000);
    if (s.proto == 6) {
        put32(th + 4, s.seq);
        put32(th + 8, 555);
        th[12] = 5 << 4;
        th[13] = s.flags;
        put16(th + 14, 1000);
    } else {
        put16(th + 4, tlen);
    }
    for (unsigned i = 0; i < s.payload; i++) th[l4 + i] = (u8)(s.seq + i);
    u16 c;
    if (s.head == ext::ip4_in_ip6_in_ip6) {
        u32 a, b;
        memcpy(&a, th - 8, 4);
        memcpy(&b, th - 4, 4);
        c = csum_tcpudp_magic(a, b, tlen, s.proto, csum_partial(th, (int)tlen, 0));
    } else {
        c = (u16)sum_ipv6(th - (s.head == ext::hop_by_hop || s.head == ext::fragment ? 48 : 40), tlen, s.proto, th);
    }
    if (s.proto == 17 && !c) c = 0xffff;
    memcpy(th + (s.proto == 6 ? 16 : 6), &c, 2);
    memset(th + tlen, 0xee, s.extra);
    return off + tlen + s.extra;
}

u8 frame_buf[128 + 1500];

skbuff* frame(const pkt_spec& s) {
    unsigned n = build(frame_buf, s);
    skbuff* skb = skb_alloc(64 + 14 + n, GFP_ATOMIC);
    if (!skb) return nullptr;
    skb_reserve_head(skb, 64);
    u8* e = (u8*)skb_put(skb, 14);
    memcpy(e, dev->dev_addr, 6);
    memset(e + 6, 0x02, 6);
    e[12] = 0x86;
    e[13] = 0xdd;
    memcpy(skb_put(skb, n), frame_buf, n);
    skb->dev = dev;
    skb->proto = eth_type_trans(skb, dev);
    skb->hash = 1;
    return skb;
}

int feed(const pkt_spec& s) {
    local_bh_disable();
    int r = gro_receive_skb(&table, frame(s));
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

// Three contiguous 1448-byte segments become one buffer of 4344 bytes of
// segment size 1448 with the payload length and pseudo-header sum of the
// whole; the same behind a hop-by-hop header, which is walked over.
KTEST(ipv6_offload, contiguous_segments_aggregate) {
    for (ext head : {ext::none, ext::hop_by_hop}) {
        KT_ASSERT(setup());
        unsigned hl = head == ext::none ? 40 : 48;
        KT_CHECK_EQ(feed({1, 1448, ACK, 0, 0, 64, head}), (int)GRO_HELD);
        KT_CHECK_EQ(feed({1 + 1448, 1448, ACK, 0, 0, 64, head}), (int)GRO_MERGED);
        KT_CHECK_EQ(feed({1 + 2896, 1448, ACK, 0, 0, 64, head}), (int)GRO_MERGED);
        flush_all();
        KT_ASSERT(rx.n == 1);
        KT_CHECK_EQ(rx.len[0], hl + 20 + 4344);
        KT_CHECK_EQ(rx.gso_size[0], 1448u);
        KT_CHECK_EQ(rx.segs[0], 3u);
        KT_CHECK(rx.type[0] & SKB_GSO_TCPV6);
        KT_CHECK_EQ(get16(rx.head[0] + 4), hl - 40 + 20 + 4344);
        // The TCP field holds the pseudo-header sum for the partial checksum.
        u32 s[4], d[4];
        memcpy(s, rx.head[0] + 8, 16);
        memcpy(d, rx.head[0] + 24, 16);
        KT_CHECK_EQ(get16(rx.head[0] + hl + 16), (unsigned)(u16)~csum_ipv6_magic(s, d, 20 + 4344, 6, 0));
        teardown();
    }
}

// What may join a held aggregate, per row: the buffers that go up in the
// end and the length of the first.
KTEST(ipv6_offload, what_joins_and_what_closes) {
    struct row {
        const char* what;
        pkt_spec s[2];
        bool first_held;
        int buffers;
        unsigned first_len;
    } const rows[] = {
        {"same flow merges", {{1, 100}, {101, 100}}, true, 1, 40 + 20 + 200},
        {"another flow label is another flow", {{1, 100, ACK, 5}, {101, 100, ACK, 6}}, true, 2, 40 + 20 + 100},
        {"another traffic class closes at TCP", {{1, 100, ACK, 0, 0}, {101, 100, ACK, 0, 4}}, true, 2, 40 + 20 + 100},
        {"another hop limit closes at TCP", {{1, 100, ACK, 0, 0, 64}, {101, 100, ACK, 0, 0, 63}}, true, 2,
         40 + 20 + 100},
        {"a payload length short of the packet is flushed",
         {{1, 100, ACK, 0, 0, 64, ext::none, 6, 4}, {101, 100, ACK, 0, 0, 64, ext::none, 6, 4}}, false, 2,
         40 + 20 + 100},
        {"a fragment header is never held",
         {{1, 100, ACK, 0, 0, 64, ext::fragment}, {101, 100, ACK, 0, 0, 64, ext::fragment}}, false, 2,
         48 + 20 + 100},
        {"IPv6 in IPv6 merges", {{1, 100, ACK, 0, 0, 64, ext::ip6_in_ip6}, {101, 100, ACK, 0, 0, 64, ext::ip6_in_ip6}},
         true, 1, 80 + 20 + 200},
        {"IPv4 in IPv6 in IPv6 is one encapsulation too many",
         {{1, 100, ACK, 0, 0, 64, ext::ip4_in_ip6_in_ip6}, {101, 100, ACK, 0, 0, 64, ext::ip4_in_ip6_in_ip6}}, false,
         2, 100 + 20 + 100},
    };
    for (const row& r : rows) {
        KT_ASSERT(setup());
        feed(r.s[0]);
        bool held = table.bitmask != 0;
        feed(r.s[1]);
        flush_all();
        bool ok = held == r.first_held && rx.n == r.buffers && rx.len[0] == r.first_len + r.s[0].extra;
        if (!ok) printk("# %s: held %d, %d buffers, first %u bytes\n", r.what, held, rx.n, rx.len[0]);
        KT_CHECK(ok);
        teardown();
    }
}

// An aggregate of more than 65535 bytes behind the fixed header says so
// with payload length 0.
KTEST(ipv6_offload, a_very_large_aggregate_has_payload_length_zero) {
    KT_ASSERT(setup());
    dev->gro_max_size = 128 * 1024;
    const unsigned n = 46, mss = 1448;  // 20 + 46 * 1448 = 66628
    for (unsigned i = 0; i < n; i++) feed({1 + i * mss, mss});
    flush_all();
    KT_ASSERT(rx.n == 1);
    KT_CHECK_EQ(rx.len[0], 40 + 20 + n * mss);
    KT_CHECK_EQ(rx.segs[0], n);
    KT_CHECK_EQ(get16(rx.head[0] + 4), 0u);
    teardown();
}

// UDPv6 datagrams on a device that forwards aggregates: 1000, 1000 and
// 500 merge and close with the UDP length of the whole.
KTEST(ipv6_offload, udp_datagrams_aggregate_by_size) {
    KT_ASSERT(setup());
    dev->features |= NETIF_F_GRO_UDP_FWD;
    for (unsigned i = 0; i < 3; i++) feed({i, i == 2 ? 500u : 1000u, 0, 0, 0, 64, ext::none, 17});
    flush_all();
    KT_ASSERT(rx.n == 1);
    KT_CHECK_EQ(rx.len[0], 40 + 8 + 2500u);
    KT_CHECK_EQ(rx.gso_size[0], 1000u);
    KT_CHECK(rx.type[0] & SKB_GSO_UDP_L4);
    KT_CHECK_EQ(get16(rx.head[0] + 40 + 4), 8 + 2500u);
    teardown();
}

namespace {

// A buffer to transmit: Ethernet, IPv6 and the transport header of a
// case's packet, with the segment size and kind given.
skbuff* large_buffer(const pkt_spec& s, unsigned mss, u32 kind) {
    unsigned n = build(frame_buf, s);
    skbuff* skb = skb_alloc(64 + 14 + n, GFP_KERNEL);
    if (!skb) return nullptr;
    skb_reserve_head(skb, 64);
    u8* e = (u8*)skb_put(skb, 14);
    memset(e, 0x02, 12);
    e[12] = 0x86;
    e[13] = 0xdd;
    u8* p = (u8*)skb_put(skb, n);
    memcpy(p, frame_buf, n);
    skb->mac_offset = (u16)(e - skb->head);
    skb->net_offset = (u16)(p - skb->head);
    skb->trans_offset = (u16)(p + 40 - skb->head);
    skb->proto = htons(0x86DD);
    // The transport checksum is left to the segments, as a sender does.
    u8* th = p + 40;
    unsigned check_off = s.proto == 6 ? 16 : 6;
    u32 sa[4], da[4];
    memcpy(sa, p + 8, 16);
    memcpy(da, p + 24, 16);
    u16 pseudo = (u16)~csum_ipv6_magic(sa, da, n - 40, s.proto, 0);
    memcpy(th + check_off, &pseudo, 2);
    skb->ip_summed = CHECKSUM_PARTIAL;
    skb->csum_start = skb->trans_offset;
    skb->csum_offset = (u16)check_off;
    skb_shinfo(skb)->gso_size = (u16)mss;
    skb_shinfo(skb)->gso_type = kind;
    return skb;
}

}  // namespace

// TCP: 2500 bytes of segment size 1000 leave as 1000, 1000 and 500 with
// stepping sequence numbers, their own payload lengths and good checksums.
// UDP: 3 x 1200 bytes become three datagrams of UDP length 1208.
KTEST(ipv6_offload, segmentation_cuts_tcp_and_udp) {
    skbuff* skb = large_buffer({5000, 2500, ACK | PSH}, 1000, SKB_GSO_TCPV6);
    KT_ASSERT(skb);
    skbuff* segs = __skb_gso_segment(skb, 0, true);
    KT_ASSERT(!IS_ERR_OR_NULL(segs));
    const unsigned want[3] = {1000, 1000, 500};
    int i = 0;
    for (skbuff* s = segs; s && i < 3; s = s->next, i++) {
        u8* h = s->head + s->net_offset;
        u8* th = s->head + s->trans_offset;
        KT_CHECK_EQ(get16(h + 4), 20 + want[i]);
        KT_CHECK_EQ(get32(th + 4), 5000u + 1000u * (unsigned)i);
        KT_CHECK_EQ(th[13] & PSH, i == 2 ? PSH : 0);
        KT_CHECK_EQ(sum_ipv6(h, 20 + want[i], 6, th), 0u);
    }
    KT_CHECK_EQ(i, 3);
    kfree_skb_list_reason(segs, SKB_DROP_REASON_NOT_SPECIFIED);
    kfree_skb(skb);

    skb = large_buffer({0, 3600, 0, 0, 0, 64, ext::none, 17}, 1200, SKB_GSO_UDP_L4);
    KT_ASSERT(skb);
    segs = __skb_gso_segment(skb, 0, true);
    KT_ASSERT(!IS_ERR_OR_NULL(segs));
    i = 0;
    for (skbuff* s = segs; s; s = s->next, i++) {
        u8* h = s->head + s->net_offset;
        u8* uh = s->head + s->trans_offset;
        KT_CHECK_EQ(get16(h + 4), 1208u);
        KT_CHECK_EQ(get16(uh), 1000u);
        KT_CHECK_EQ(get16(uh + 2), 2000u);
        KT_CHECK_EQ(get16(uh + 4), 1208u);
        KT_CHECK_EQ(sum_ipv6(h, 1208, 17, uh), 0u);
    }
    KT_CHECK_EQ(i, 3);
    kfree_skb_list_reason(segs, SKB_DROP_REASON_NOT_SPECIFIED);
    kfree_skb(skb);

    // A next header without a record cannot be cut.
    skb = large_buffer({0, 3000, 0, 0, 0, 64, ext::none, 17}, 1000, SKB_GSO_UDP_L4);
    KT_ASSERT(skb);
    (skb->head + skb->net_offset)[6] = 132;
    segs = __skb_gso_segment(skb, 0, true);
    KT_CHECK(IS_ERR(segs) && PTR_ERR(segs) == -EPROTONOSUPPORT);
    kfree_skb(skb);
}

// Fragmentation offload: a datagram of 3000 bytes of UDP payload with
// segment size 1448 leaves as fragments of one identification, offsets
// stepping by 1448 and the more-fragments bit on all but the last; put
// back together they hold the datagram with a good checksum.
KTEST(ipv6_offload, fragmentation_offload_cuts_fragments) {
    skbuff* skb = large_buffer({0, 3000, 0, 0, 0, 64, ext::none, 17}, 1448, SKB_GSO_UDP);
    KT_ASSERT(skb);
    skbuff* segs = __skb_gso_segment(skb, 0, true);
    KT_ASSERT(!IS_ERR_OR_NULL(segs));
    static u8 whole[3008];
    unsigned got = 0;
    u32 ident = 0;
    int i = 0;
    for (skbuff* s = segs; s; s = s->next, i++) {
        u8* h = s->head + s->net_offset;
        KT_CHECK_EQ(h[6], 44);
        u8* fh = h + 40;
        KT_CHECK_EQ(fh[0], 17);
        unsigned fo = get16(fh + 2);
        KT_CHECK_EQ(fo & ~7u, got);
        KT_CHECK_EQ(fo & 1, s->next ? 1u : 0u);
        if (!i) ident = get32(fh + 4);
        KT_CHECK_EQ(get32(fh + 4), ident);
        unsigned part = get16(h + 4) - 8;
        KT_CHECK_EQ(s->len, 14 + 48 + part);
        if (got + part <= sizeof(whole)) skb_copy_bits(s, 14 + 48, whole + got, (int)part);
        got += part;
    }
    KT_CHECK_EQ(i, 3);
    KT_CHECK_EQ(got, 3008u);
    KT_CHECK(ident != 0);
    KT_CHECK_EQ(sum_ipv6(segs->head + segs->net_offset, 3008, 17, whole), 0u);
    ktest_eth::pcap_print_header("ipv6-ufo");
    static u8 frame[1600];
    for (skbuff* s = segs; s; s = s->next) {
        if (s->len > sizeof(frame) || skb_copy_bits(s, 0, frame, (int)s->len)) break;
        ktest_eth::pcap_print_frame("ipv6-ufo", frame, s->len);
    }
    kfree_skb_list_reason(segs, SKB_DROP_REASON_NOT_SPECIFIED);
    kfree_skb(skb);
}

// On a device that chains whole segments, three segments of a flow no
// local socket takes become one frag-list aggregate, which segmentation
// gives back as the three segments with their sequence numbers, lengths
// and good checksums.
KTEST(ipv6_offload, frag_list_aggregates_go_out_as_their_segments) {
    KT_ASSERT(setup());
    dev->features |= NETIF_F_GRO_FRAGLIST;
    keep_first = true;
    kept = nullptr;
    for (unsigned i = 0; i < 3; i++) feed({1 + 1000 * i, 1000});
    flush_all();
    keep_first = false;
    KT_ASSERT(rx.n == 1 && kept);
    KT_CHECK((rx.type[0] & (SKB_GSO_FRAGLIST | SKB_GSO_TCPV6)) == (SKB_GSO_FRAGLIST | SKB_GSO_TCPV6));
    KT_CHECK_EQ(rx.segs[0], 3u);
    skbuff* segs = __skb_gso_segment(kept, 0, true);
    KT_ASSERT(!IS_ERR_OR_NULL(segs));
    int i = 0;
    for (skbuff* s = segs; s; s = s->next, i++) {
        u8* h = s->head + s->net_offset;
        u8* th = s->head + s->trans_offset;
        KT_CHECK_EQ(get16(h + 4), 20u + 1000u);
        KT_CHECK_EQ(get32(th + 4), 1u + 1000u * (unsigned)i);
        KT_CHECK_EQ(sum_ipv6(h, 1020, 6, th), 0u);
    }
    KT_CHECK_EQ(i, 3);
    kfree_skb_list_reason(segs, SKB_DROP_REASON_NOT_SPECIFIED);
    if (segs != kept) kfree_skb(kept);
    kept = nullptr;
    teardown();
}

namespace {

// What a tunnel socket's receive hook found: whether the buffer came with
// a sum it can build on, and whether that sum is the one of the data
// behind the UDP header.
struct tunnel_seen {
    int calls, sum_valid, sum_right;
} seen6;

skbuff* tunnel_sum_probe(struct sock*, list_head*, skbuff* skb) {
    gro_buffer_state* cb = GRO_CB(skb);
    seen6.calls++;
    if (cb->csum_valid) {
        seen6.sum_valid++;
        u32 data = skb_checksum(skb, (int)skb_gro_offset(skb), (int)skb_gro_len(skb), 0);
        if (!csum_fold(csum_add(cb->csum, ~data))) seen6.sum_right++;
    }
    return nullptr;
}

}  // namespace

// A datagram whose checksum the device vouched for reaches a tunnel
// socket's hook with a complete sum of the data behind its UDP header, as
// one whose checksum was summed here does.
KTEST(ipv6_offload, tunnel_hooks_get_a_sum_of_trusted_datagrams) {
    KT_ASSERT(setup());
    socket* s;
    KT_ASSERT(sock_create_kern(dev_net(dev), AF_INET6, SOCK_DGRAM, 0, &s) == 0);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(2000);
    KT_ASSERT(kernel_bind(s, (sockaddr*)&a, sizeof(a)) == 0);
    udp_sk(s->sk)->encap_gro_receive = tunnel_sum_probe;
    udp_encap_switch_on(s->sk);
    const u8 states[] = {CHECKSUM_UNNECESSARY, CHECKSUM_NONE};
    for (u8 state : states) {
        seen6 = {};
        skbuff* skb = frame({7, 300, 0, 0, 0, 64, ext::none, 17});
        KT_ASSERT(skb);
        skb->ip_summed = state;
        skb->csum_level = 0;
        local_bh_disable();
        gro_receive_skb(&table, skb);
        local_bh_enable();
        flush_all();
        KT_CHECK_EQ(seen6.calls, 1);
        KT_CHECK_EQ(seen6.sum_valid, 1);
        KT_CHECK_EQ(seen6.sum_right, 1);
    }
    sock_release(s);
    teardown();
}
