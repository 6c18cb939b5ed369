// IPv4 TCP and UDP receive aggregation and segmentation through the offload
// records: contiguous segments of one flow merge (and close on a short or
// flagged one), the identification rules, segments that are never held,
// and a large buffer cut into segments whose headers and checksums are
// right.
#include <orvex/checksum.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/inet_offload.h>
#include <orvex/interrupt.h>
#include <orvex/ktest.h>
#include <orvex/netdevice.h>
#include <orvex/offload.h>
#include <orvex/printk.h>
#include <orvex/socket.h>
#include <orvex/string.h>
#include <orvex/tcp_proto.h>
#include <orvex/udp.h>

#include "../core/ktest_gro_rig.h"


namespace {

constexpr u32 ACK = 0x10, PSH = 0x08, FIN = 0x01;

struct delivered {
    unsigned len[16], gso_size[16], segs[16], type[16];
    u8 head[16][40];
    int n;
    skbuff* kept;  // the first buffer, when asked to keep it
    bool keep;
} rx;

int capture(skbuff* skb, net_device*, packet_handler*, net_device*) {
    if (rx.n < 16) {
        rx.len[rx.n] = skb->len;
        rx.gso_size[rx.n] = skb_shinfo(skb)->gso_size;
        rx.segs[rx.n] = skb_shinfo(skb)->gso_segs;
        rx.type[rx.n] = skb_shinfo(skb)->gso_type;
        skb_copy_bits(skb, 0, rx.head[rx.n], 40);
    }
    if (rx.keep && !rx.kept) rx.kept = skb;
    else kfree_skb(skb);
    rx.n++;
    return NET_RX_SUCCESS;
}

packet_handler handler;

net_device* dev;
gro_table table;

bool setup() {
    memset(&rx, 0, sizeof(rx));
    dev = ktest_gro::rig_up(&handler, 0x0800, capture, &table);
    return dev != nullptr;
}

void teardown() { ktest_gro::rig_down(dev, &handler, &table); }

void put16(u8* p, unsigned v) {
    p[0] = (u8)(v >> 8);
    p[1] = (u8)v;
}
void put32(u8* p, u32 v) {
    put16(p, v >> 16);
    put16(p + 2, v & 0xffff);
}
unsigned get16(const u8* p) { return (unsigned)(p[0] << 8 | p[1]); }
u32 get32(const u8* p) { return (u32)get16(p) << 16 | get16(p + 2); }

struct seg_spec {
    u32 seq;
    unsigned payload;
    u32 flags = ACK;
    u16 id = 7;
    u8 vihl = 0x45;
    u16 window = 1000;
    u8 proto = 6;
    bool no_check = false;  // UDP without a checksum
};

// IPv4 192.0.2.1:1000 -> 192.0.2.2:2000 with valid checksums, TCP or
// UDP; with options (0x46) the header carries four NOP bytes.
unsigned build_ip_tcp(u8* p, const seg_spec& s) {
    unsigned ihl = (s.vihl & 15) * 4u;
    unsigned l4 = s.proto == 6 ? 20 : 8;
    unsigned tot = ihl + l4 + s.payload;
    memset(p, 0, ihl + l4);
    p[0] = s.vihl;
    put16(p + 2, tot);
    put16(p + 4, s.id);
    put16(p + 6, 0x4000);
    p[8] = 64;
    p[9] = s.proto;
    put32(p + 12, 0xc0000201);
    put32(p + 16, 0xc0000202);
    for (unsigned i = 20; i < ihl; i++) p[i] = 1;
    u16 c = ip_fast_csum(p, ihl / 4);
    memcpy(p + 10, &c, 2);
    u8* th = p + ihl;
    put16(th, 1000);
    put16(th + 2, 2000);
    if (s.proto == 6) {
        put32(th + 4, s.seq);
        put32(th + 8, 555);
        th[12] = 5 << 4;
        th[13] = (u8)s.flags;
        put16(th + 14, s.window);
    } else {
        put16(th + 4, l4 + s.payload);
    }
    for (unsigned i = 0; i < s.payload; i++) th[l4 + i] = (u8)(s.seq + i);
    u32 a, b;
    memcpy(&a, p + 12, 4);
    memcpy(&b, p + 16, 4);
    c = csum_tcpudp_magic(a, b, l4 + s.payload, s.proto, csum_partial(th, (int)(l4 + s.payload), 0));
    if (s.proto == 17 && !c) c = 0xffff;
    if (s.no_check) c = 0;
    memcpy(th + (s.proto == 6 ? 16 : 6), &c, 2);
    return tot;
}

skbuff* frame(const seg_spec& s) {
    skbuff* skb = skb_alloc(64 + 14 + 64 + s.payload, GFP_ATOMIC);
    if (!skb) return nullptr;
    skb_reserve_head(skb, 64);
    u8* e = (u8*)skb_put(skb, 14);
    memcpy(e, dev->dev_addr, 6);
    memset(e + 6, 0x02, 6);
    e[12] = 0x08;
    e[13] = 0x00;
    u8 buf[64 + 1500];
    unsigned n = build_ip_tcp(buf, s);
    memcpy(skb_put(skb, n), buf, n);
    skb->dev = dev;
    skb->proto = eth_type_trans(skb, dev);
    skb->hash = 1;
    return skb;
}

// An Ethernet header for IPv4 put into the buffer (addresses of one byte value).
u8* put_eth(skbuff* skb, u8 fill) {
    u8* e = (u8*)skb_put(skb, 14);
    memset(e, fill, 12);
    e[12] = 0x08;
    e[13] = 0;
    return e;
}

// A buffer for segmentation: room for n bytes behind its Ethernet header,
// which is its link header.
skbuff* eth_buffer(unsigned n) {
    skbuff* skb = skb_alloc(128 + 14 + n, GFP_KERNEL);
    if (!skb) return nullptr;
    skb_reserve_head(skb, 128);
    skb->mac_offset = (u16)(put_eth(skb, 0x02) - skb->head);
    return skb;
}

int feed(const seg_spec& s) {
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

// Three contiguous 1448-byte segments: one buffer of 4344 with segment
// size 1448; a fourth with PSH joins and sends the aggregate up at once.
KTEST(tcp_offload, contiguous_segments_aggregate) {
    KT_ASSERT(setup());
    u32 seq = 1;
    KT_CHECK_EQ(feed({seq, 1448, ACK, 7}), (int)GRO_HELD);
    KT_CHECK_EQ(feed({seq + 1448, 1448, ACK, 8}), (int)GRO_MERGED);
    KT_CHECK_EQ(feed({seq + 2896, 1448, ACK, 9}), (int)GRO_MERGED);
    KT_CHECK_EQ(rx.n, 0);
    flush_all();
    KT_ASSERT(rx.n == 1);
    KT_CHECK_EQ(rx.len[0], 40u + 4344u);
    KT_CHECK_EQ(rx.gso_size[0], 1448u);
    KT_CHECK_EQ(rx.segs[0], 3u);
    KT_CHECK(rx.type[0] & SKB_GSO_TCPV4);
    KT_CHECK(!(rx.type[0] & SKB_GSO_TCP_FIXEDID));
    KT_CHECK_EQ(get16(rx.head[0] + 2), 40u + 4344u);
    KT_CHECK_EQ(ip_fast_csum(rx.head[0], 5), 0);
    rx.n = 0;
    seq = 100000;
    for (int i = 0; i < 3; i++) feed({seq + 1448u * i, 1448, ACK, (u16)(20 + i)});
    KT_CHECK_EQ(feed({seq + 4344, 1448, ACK | PSH, 23}), (int)GRO_MERGED);
    KT_CHECK_EQ(table.bitmask, 0u);  // nothing held: the aggregate left
    flush_all();
    KT_ASSERT(rx.n == 1);
    KT_CHECK_EQ(rx.len[0], 40u + 4 * 1448u);
    KT_CHECK(rx.head[0][33] & PSH);
    teardown();
}

// What may join a held aggregate: each row feeds its segments; whether
// something is still held then, and the buffers that go up in the end.
KTEST(tcp_offload, what_joins_and_what_closes) {
    struct row {
        const char* what;
        seg_spec s[3];
        int n;
        bool held;
        int buffers;
        unsigned first_len;
        bool fixed_id;
    } const rows[] = {
        {"1000 1000 500 merge and close", {{1, 1000, ACK, 1}, {1001, 1000, ACK, 2}, {2001, 500, ACK, 3}}, 3, false, 1,
         2500, false},
        {"ids 7 7 7 stay fixed", {{1, 100, ACK, 7}, {101, 100, ACK, 7}, {201, 100, ACK, 7}}, 3, true, 1, 300, true},
        {"ids 7 8 9 count up", {{1, 100, ACK, 7}, {101, 100, ACK, 8}, {201, 100, ACK, 9}}, 3, true, 1, 300, false},
        {"ids 7 7 8 flush at the third", {{1, 100, ACK, 7}, {101, 100, ACK, 7}, {201, 100, ACK, 8}}, 3, true, 2, 200,
         true},
        {"options (0x46) are not merged", {{1, 100, ACK, 7, 0x46}, {101, 100, ACK, 8, 0x46}}, 2, false, 2, 100, false},
        {"a pure acknowledgement is never held", {{1, 0}, {1, 0}}, 2, false, 2, 0, false},
        {"another window goes up alone", {{1, 100, ACK, 7, 0x45, 1000}, {101, 100, ACK, 8, 0x45, 2000}}, 2, true, 2, 100,
         false},
        {"a gap in the sequence", {{1, 100, ACK, 7}, {301, 100, ACK, 8}}, 2, true, 2, 100, false},
    };
    for (const row& r : rows) {
        KT_ASSERT(setup());
        for (int i = 0; i < r.n; i++) feed(r.s[i]);
        bool held = table.bitmask != 0;
        flush_all();
        unsigned ihl = (r.s[0].vihl & 15) * 4u;
        bool ok = held == r.held && rx.n == r.buffers && rx.len[0] == ihl + 20 + r.first_len &&
                  ((rx.type[0] & SKB_GSO_TCP_FIXEDID) != 0) == r.fixed_id;
        if (!ok)
            printk("# %s: held %d, %d buffers, first %u bytes, kind %#x\n", r.what, held, rx.n, rx.len[0], rx.type[0]);
        KT_CHECK(ok);
        teardown();
    }
}

// A large buffer of 2500 bytes with segment size 1000 leaves as 1000, 1000
// and 500: sequence numbers step by 1000, only the last keeps FIN and PSH,
// identifications count up, both checksums are right; the socket's
// transmit charge moves to the segments and is all returned when they go.
KTEST(tcp_offload, segmentation_cuts_headers_right) {
    socket* so = nullptr;
    KT_ASSERT(sock_create_kern(&init_net, AF_INET, SOCK_STREAM, IPPROTO_TCP, &so) == 0);
    struct sock* sk = so->sk;
    int base = (int)refcount_read(&sk->sk_wmem_alloc);
    const unsigned payload = 2500, mss = 1000;
    skbuff* skb = eth_buffer(64 + 14 + 40 + payload);
    KT_ASSERT(skb);
    static u8 buf[40 + 2500];
    unsigned n = build_ip_tcp(buf, {5000, payload, ACK | PSH | FIN, 40});
    u8* p = (u8*)skb_put(skb, n);
    memcpy(p, buf, n);
    skb->net_offset = (u16)(p - skb->head);
    skb->trans_offset = (u16)(p + 20 - skb->head);
    skb->proto = htons(0x0800);
    u32 a, b;
    memcpy(&a, p + 12, 4);
    memcpy(&b, p + 16, 4);
    u16 pseudo = (u16)~csum_tcpudp_magic(a, b, 20 + payload, 6, 0);
    memcpy(p + 36, &pseudo, 2);
    skb->ip_summed = CHECKSUM_PARTIAL;
    skb->csum_start = skb->trans_offset;
    skb->csum_offset = 16;
    skb_shinfo(skb)->gso_size = (u16)mss;
    skb_shinfo(skb)->gso_type = SKB_GSO_TCPV4;
    skb->sk = sk;
    skb->release_hook = tcp_tx_done;
    __atomic_add_fetch(&sk->sk_wmem_alloc.refs.counter, (int)skb->true_size, __ATOMIC_SEQ_CST);
    skbuff* segs = __skb_gso_segment(skb, 0, true);
    KT_ASSERT(!IS_ERR_OR_NULL(segs));
    KT_CHECK(!skb->release_hook && !skb->sk);
    const unsigned want[3] = {1000, 1000, 500};
    int i = 0;
    int charged = 0;
    for (skbuff* s = segs; s; s = s->next, i++) {
        if (i >= 3) break;
        KT_CHECK(s->sk == sk && s->release_hook == tcp_tx_done);
        charged += (int)s->true_size;
        u8* h = s->head + s->net_offset;
        u8* th = s->head + s->trans_offset;
        unsigned tlen = 20 + want[i];
        KT_CHECK_EQ(s->len, 14 + 20 + tlen);
        KT_CHECK_EQ(get16(h + 2), 20 + tlen);
        KT_CHECK_EQ(get16(h + 4), 40u + (unsigned)i);
        KT_CHECK_EQ(ip_fast_csum(h, 5), 0);
        KT_CHECK_EQ(get32(th + 4), 5000u + mss * (unsigned)i);
        KT_CHECK_EQ(th[13] & (PSH | FIN), i == 2 ? PSH | FIN : 0u);
        KT_CHECK_EQ(csum_tcpudp_magic(a, b, tlen, 6, csum_partial(th, (int)tlen, 0)), 0);
    }
    KT_CHECK_EQ(i, 3);
    KT_CHECK_EQ((int)refcount_read(&sk->sk_wmem_alloc), base + charged);
    kfree_skb_list_reason(segs, SKB_DROP_REASON_NOT_SPECIFIED);
    kfree_skb(skb);
    KT_CHECK_EQ((int)refcount_read(&sk->sk_wmem_alloc), base);
    sock_release(so);

    // A payload of exactly one segment size is not a large buffer.
    skb = eth_buffer(64 + 14 + 40 + mss);
    KT_ASSERT(skb);
    n = build_ip_tcp(buf, {1, mss});
    p = (u8*)skb_put(skb, n);
    memcpy(p, buf, n);
    skb->net_offset = (u16)(p - skb->head);
    skb->proto = htons(0x0800);
    skb->ip_summed = CHECKSUM_UNNECESSARY;
    skb_shinfo(skb)->gso_size = (u16)mss;
    skb_shinfo(skb)->gso_type = SKB_GSO_TCPV4;
    segs = __skb_gso_segment(skb, 0, true);
    KT_CHECK(IS_ERR(segs) && PTR_ERR(segs) == -EINVAL);
    kfree_skb(skb);
}

// UDP datagrams on a device that forwards aggregates: 1000, 1000 and 500
// merge and close, a following 1000 starts anew; datagrams without a
// checksum, or on a device without the feature, are never aggregated.
KTEST(udp_offload, datagrams_aggregate_by_size) {
    struct row {
        const char* what;
        bool forward;
        seg_spec s[4];
        int n;
        bool held;
        int buffers;
        unsigned first_len, first_gso;
    } const rows[] = {
        {"1000 1000 500, then 1000", true,
         {{1, 1000, 0, 1, 0x45, 0, 17}, {2, 1000, 0, 2, 0x45, 0, 17}, {3, 500, 0, 3, 0x45, 0, 17},
          {4, 1000, 0, 4, 0x45, 0, 17}},
         4, true, 2, 2500, 1000},
        {"no checksum", true, {{1, 1000, 0, 1, 0x45, 0, 17, true}, {2, 1000, 0, 2, 0x45, 0, 17, true}}, 2, false, 2,
         1000, 0},
        {"no forwarding feature", false, {{1, 1000, 0, 1, 0x45, 0, 17}, {2, 1000, 0, 2, 0x45, 0, 17}}, 2, false, 2,
         1000, 0},
    };
    for (const row& r : rows) {
        KT_ASSERT(setup());
        if (r.forward) dev->features |= NETIF_F_GRO_UDP_FWD;
        for (int i = 0; i < r.n; i++) feed(r.s[i]);
        bool held = table.bitmask != 0;
        flush_all();
        bool ok = held == r.held && rx.n == r.buffers && rx.len[0] == 28 + r.first_len && rx.gso_size[0] == r.first_gso &&
                  (!r.first_gso || (rx.type[0] & SKB_GSO_UDP_L4));
        if (!ok)
            printk("# %s: held %d, %d buffers, first %u bytes, segment %u, kind %#x\n", r.what, held, rx.n, rx.len[0],
                   rx.gso_size[0], rx.type[0]);
        KT_CHECK(ok);
        if (r.first_gso) KT_CHECK_EQ(get16(rx.head[0] + 24), 8u + r.first_len);  // the UDP length of the aggregate
        teardown();
    }
}

namespace {

u32 addr(const u8* p) {
    u32 a;
    memcpy(&a, p, 4);
    return a;
}

// Whether a segment's transport checksum is right (IPv4 header at iph).
bool transport_sum_ok(const u8* iph, u8 proto) {
    unsigned ihl = (iph[0] & 15) * 4u, len = get16(iph + 2) - ihl;
    return csum_tcpudp_magic(addr(iph + 12), addr(iph + 16), len, proto, csum_partial(iph + ihl, (int)len, 0)) == 0;
}

// Gives a chained member another source port, with its checksum made
// right again: what address translation after aggregation does.
void translate_member(skbuff* m, unsigned sport, u8 proto) {
    u8* iph = m->head + m->net_offset;
    unsigned len = get16(iph + 2) - 20;
    u8* l4 = iph + 20;
    unsigned check = proto == 6 ? 16 : 6;
    put16(l4, sport);
    l4[check] = l4[check + 1] = 0;
    u16 c = csum_tcpudp_magic(addr(iph + 12), addr(iph + 16), len, proto, csum_partial(l4, (int)len, 0));
    if (proto == 17 && !c) c = 0xffff;
    memcpy(l4 + check, &c, 2);
}

// The kept frag-list aggregate cut for transmission.
skbuff* split_kept() {
    skbuff* skb = rx.kept;
    skb_push(skb, (unsigned)(skb->data - skb_mac_header(skb)));
    return __skb_gso_segment(skb, NETIF_F_SG, true);
}

}  // namespace

// On a device that chains whole buffers, datagrams of 1000, 1000 and 500
// bytes (and TCP segments of those sizes, with no local socket for them)
// become one frag-list aggregate; cut for transmission it gives the three
// packets back with their own lengths, a translated one carrying the
// head's port again, and every checksum right.
KTEST(offload_fraglist, aggregates_go_out_as_the_packets_they_were) {
    const u8 protos[2] = {17, 6};
    for (u8 proto : protos) {
        KT_ASSERT(setup());
        dev->features |= NETIF_F_GRO_FRAGLIST;
        rx.keep = true;
        const unsigned size[3] = {1000, 1000, 500};
        u32 seq = 1;
        for (unsigned i = 0; i < 3; i++) {
            seg_spec sp{seq, size[i], ACK, (u16)(i + 1)};
            sp.proto = proto;
            feed(sp);
            seq += size[i];
        }
        flush_all();
        unsigned l4 = proto == 6 ? 20 : 8;
        KT_ASSERT(rx.n == 1 && rx.kept);
        KT_CHECK_EQ(rx.len[0], 20 + l4 + 2500);
        KT_CHECK_EQ(rx.segs[0], 3u);
        KT_CHECK(rx.type[0] & SKB_GSO_FRAGLIST);
        KT_CHECK(rx.type[0] & (proto == 6 ? SKB_GSO_TCPV4 : SKB_GSO_UDP_L4));
        if (proto == 17) KT_CHECK_EQ(get16(rx.head[0] + 24), 8u + 2500u);
        skbuff* second = skb_shinfo(rx.kept)->fraglist;
        KT_ASSERT(second);
        translate_member(second, 1234, proto);
        skbuff* segs = split_kept();
        KT_ASSERT(!IS_ERR_OR_NULL(segs));
        unsigned i = 0;
        for (skbuff* s = segs; s; s = s->next, i++) {
            if (i >= 3) break;
            const u8* iph = s->head + s->net_offset;
            const u8* th = iph + 20;
            KT_CHECK_EQ(s->len, 14 + 20 + l4 + size[i]);
            KT_CHECK_EQ((unsigned)(iph - s->data), 14u);
            KT_CHECK_EQ(get16(iph + 2), 20 + l4 + size[i]);
            KT_CHECK_EQ(ip_fast_csum(iph, 5), 0);
            KT_CHECK_EQ(get16(th), 1000u);
            if (proto == 17) KT_CHECK_EQ(get16(th + 4), 8 + size[i]);
            bool ok = transport_sum_ok(iph, proto);
            if (!ok) printk("# protocol %u segment %u: bad transport checksum\n", proto, i);
            KT_CHECK(ok);
        }
        KT_CHECK_EQ(i, 3u);
        kfree_skb_list_reason(segs, SKB_DROP_REASON_NOT_SPECIFIED);
        kfree_skb(rx.kept);
        rx.kept = nullptr;
        rx.keep = false;
        teardown();
    }
}

namespace {

struct tunnel_calls {
    int receive, complete, complete_offset;
} tc;

skbuff* tunnel_receive(struct sock*, list_head* held, skbuff* skb) {
    tc.receive++;
    for (skbuff* p = (skbuff*)held->next; (list_head*)p != held; p = p->next)
        if (GRO_CB(p)->same_flow) return gro_merge_into_held(p, skb) ? p : nullptr;
    return nullptr;
}

int tunnel_complete(struct sock*, skbuff*, int nhoff) {
    tc.complete++;
    tc.complete_offset = nhoff;
    return 0;
}

}  // namespace

// A UDP tunnel socket with aggregation hooks: its datagrams are found by
// the socket lookup, handed to its receive hook behind the UDP header and
// completed by its completion hook as a tunnel aggregate.
KTEST(udp_offload, tunnel_sockets_aggregate_through_their_hooks) {
    KT_ASSERT(setup());
    socket* s;
    KT_ASSERT(sock_create_kern(dev_net(dev), AF_INET, SOCK_DGRAM, 0, &s) == 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = 2000;
    KT_ASSERT(kernel_bind(s, (sockaddr*)&a, sizeof(a)) == 0);
    tc = {};
    udp_sk(s->sk)->encap_gro_receive = tunnel_receive;
    udp_sk(s->sk)->encap_gro_complete = tunnel_complete;
    udp_encap_switch_on(s->sk);
    for (unsigned i = 0; i < 2; i++) {
        seg_spec sp{i, 100, 0, (u16)(i + 1)};
        sp.proto = 17;
        feed(sp);
    }
    flush_all();
    KT_CHECK_EQ(tc.receive, 2);
    KT_CHECK_EQ(tc.complete, 1);
    KT_CHECK_EQ(tc.complete_offset, 28);
    KT_CHECK_EQ(rx.n, 1);
    KT_CHECK(rx.type[0] & SKB_GSO_UDP_TUNNEL_CSUM);
    sock_release(s);
    teardown();
}

// A 2000-byte datagram of the whole-datagram kind leaves as IPv4
// fragments: offsets in multiples of 8, more-fragments on all but the
// last, one identification, and the UDP checksum over the whole datagram.
KTEST(udp_offload, whole_datagrams_leave_as_fragments) {
    const unsigned payload = 2000, mss = 1480;
    skbuff* skb = eth_buffer(64 + 14 + 28 + payload);
    KT_ASSERT(skb);
    static u8 buf[28 + 2000];
    seg_spec sp{9, payload, 0, 77};
    sp.proto = 17;
    unsigned n = build_ip_tcp(buf, sp);
    u8* p = (u8*)skb_put(skb, n);
    memcpy(p, buf, n);
    put16(p + 6, 0);  // fragments may be made
    p[10] = p[11] = 0;
    u16 c = ip_fast_csum(p, 5);
    memcpy(p + 10, &c, 2);
    p[26] = p[27] = 0x55;  // the offload makes the UDP checksum
    skb->net_offset = (u16)(p - skb->head);
    skb->trans_offset = (u16)(p + 20 - skb->head);
    skb->proto = htons(0x0800);
    skb->ip_summed = CHECKSUM_UNNECESSARY;
    skb_shinfo(skb)->gso_size = (u16)mss;
    skb_shinfo(skb)->gso_type = SKB_GSO_UDP;
    skbuff* segs = __skb_gso_segment(skb, NETIF_F_SG, true);
    KT_ASSERT(!IS_ERR_OR_NULL(segs));
    static u8 whole[8 + 2000];
    unsigned got = 0, i = 0;
    for (skbuff* s = segs; s; s = s->next, i++) {
        const u8* iph = s->head + s->net_offset;
        unsigned len = get16(iph + 2) - 20, field = get16(iph + 6);
        KT_CHECK_EQ(ip_fast_csum(iph, 5), 0);
        KT_CHECK_EQ(get16(iph + 4), 77u);
        KT_CHECK_EQ((field & 0x1fff) * 8u, got);
        KT_CHECK_EQ((field & 0x2000) != 0, s->next != nullptr);
        if (got + len <= sizeof(whole)) skb_copy_bits(s, (int)(iph + 20 - s->data), whole + got, (int)len);
        got += len;
    }
    KT_CHECK_EQ(i, 2u);
    KT_CHECK_EQ(got, 8 + payload);
    KT_CHECK_EQ(csum_tcpudp_magic(addr(p + 12), addr(p + 16), 8 + payload, 17, csum_partial(whole, (int)got, 0)), 0);
    kfree_skb_list_reason(segs, SKB_DROP_REASON_NOT_SPECIFIED);
    kfree_skb(skb);
}

// A UDP-encapsulated TCP buffer (outer Ethernet, IPv4, UDP with a
// checksum and an 8-byte tunnel header; inner Ethernet, IPv4, TCP) of
// 2500 bytes with segment size 1000: three packets, each with the outer
// headers, its own outer UDP length and a right outer checksum, and inner
// segments whose checksums are right.
KTEST(udp_offload, tunnel_buffers_are_cut_inside_their_outer_headers) {
    const unsigned payload = 2500, mss = 1000, outer = 14 + 20 + 8 + 8;
    skbuff* skb = eth_buffer(128 + outer + 14 + 40 + payload);
    KT_ASSERT(skb);
    static u8 buf[64 + 2500];
    // Outer IPv4 and UDP: built as a UDP datagram, then given the tunnel's length.
    u8* oip = (u8*)skb_put(skb, 28 + 8);
    memset(oip, 0, 36);
    unsigned inner_len = 8 + 14 + 40 + payload;
    oip[0] = 0x45;
    put16(oip + 2, 28 + inner_len);
    put16(oip + 4, 300);
    oip[8] = 64;
    oip[9] = 17;
    put32(oip + 12, 0x0a000001);
    put32(oip + 16, 0x0a000002);
    u16 c = ip_fast_csum(oip, 5);
    memcpy(oip + 10, &c, 2);
    u8* ouh = oip + 20;
    put16(ouh, 5555);
    put16(ouh + 2, 4789);
    put16(ouh + 4, 8 + inner_len);
    u16 pseudo = (u16)~csum_tcpudp_magic(addr(oip + 12), addr(oip + 16), 8 + inner_len, 17, 0);
    memcpy(ouh + 6, &pseudo, 2);
    ouh[8] = 0x08;  // the tunnel header
    u8* ie = put_eth(skb, 0x04);
    unsigned n = build_ip_tcp(buf, {7000, payload, ACK | PSH, 50});
    u8* ip = (u8*)skb_put(skb, n);
    memcpy(ip, buf, n);
    pseudo = (u16)~csum_tcpudp_magic(addr(ip + 12), addr(ip + 16), 20 + payload, 6, 0);
    memcpy(ip + 36, &pseudo, 2);
    skb->net_offset = (u16)(oip - skb->head);
    skb->trans_offset = (u16)(ouh - skb->head);
    skb->inner_mac_offset = (u16)(ie - skb->head);
    skb->inner_net_offset = (u16)(ip - skb->head);
    skb->inner_trans_offset = (u16)(ip + 20 - skb->head);
    skb->inner_proto = htons(0x6558);
    skb->encapsulation = 1;
    skb->proto = htons(0x0800);
    skb->ip_summed = CHECKSUM_PARTIAL;
    skb->csum_start = skb->inner_trans_offset;
    skb->csum_offset = 16;
    skb_shinfo(skb)->gso_size = (u16)mss;
    skb_shinfo(skb)->gso_type = SKB_GSO_TCPV4 | SKB_GSO_UDP_TUNNEL_CSUM;
    skbuff* segs = __skb_gso_segment(skb, 0, true);
    KT_ASSERT(!IS_ERR_OR_NULL(segs));
    const unsigned want[3] = {1000, 1000, 500};
    unsigned i = 0;
    for (skbuff* s = segs; s; s = s->next, i++) {
        if (i >= 3) break;
        const u8* h = s->data + 14;
        const u8* uh = h + 20;
        const u8* ih = uh + 16 + 14;
        unsigned tlen = 20 + want[i];
        KT_CHECK_EQ(s->len, outer + 14 + 20 + tlen);
        KT_CHECK_EQ(get16(h + 2), s->len - 14);
        KT_CHECK_EQ(ip_fast_csum(h, 5), 0);
        KT_CHECK_EQ(get16(uh + 2), 4789u);
        KT_CHECK_EQ(get16(uh + 4), s->len - 34);
        KT_CHECK(transport_sum_ok(h, 17));
        KT_CHECK_EQ(get16(ih + 2), 20 + tlen);
        KT_CHECK_EQ(get32(ih + 24), 7000u + mss * i);
        KT_CHECK(transport_sum_ok(ih, 6));
    }
    KT_CHECK_EQ(i, 3u);
    kfree_skb_list_reason(segs, SKB_DROP_REASON_NOT_SPECIFIED);
    kfree_skb(skb);
}
