// Receive offload over a test protocol (EtherType 0x88b6, a 4-byte header:
// flow, flags with bit 0 = flush, inner protocol, unused) whose receive
// function merges buffers of one flow with gro_merge_into_held: merging,
// the bucket limit, buffers that are never held, the size limits, aged
// flushing, and the fragment entry's refusal of a short frame.
#include <asm/time.h>
#include <orvex/delay.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/interrupt.h>
#include <orvex/jiffies.h>
#include <orvex/ktest.h>
#include <orvex/netdevice.h>
#include <orvex/offload.h>
#include <orvex/string.h>

#include "ktest_gro_rig.h"


namespace {

// Each case builds buffers with frame(), hands them to the aggregation table through feed() and
// drives out what is held with flush_all(). On the way in test_gro_receive decides whether a frame
// joins a held buffer; on the way out test_gro_complete counts completions and test_receive notes
// in rx what arrives. The cases share dev, table and rx, so each starts with setup() and ends with
// teardown(). rx keeps sizes and no flow numbers, so cases that mix flows give them different
// payload lengths.
constexpr u16 TYPE = 0x88b6;

// n goes on counting past the 32 recorded buffers, so a loop over the arrays must stop at 32 as
// well as at n.
struct delivered {
    unsigned len[32];
    unsigned gso_size[32];
    int n;
    int completed;
} rx;

int test_receive(skbuff* skb, net_device*, packet_handler*, net_device*) {
    if (rx.n < 32) {
        rx.len[rx.n] = skb->len;
        rx.gso_size[rx.n] = skb_shinfo(skb)->gso_size;
    }
    rx.n++;
    kfree_skb(skb);
    return NET_RX_SUCCESS;
}

packet_handler handler = [] {
    packet_handler p{};
    p.type = htons(TYPE);
    p.func = test_receive;
    return p;
}();

const u8* gro_header(skbuff* skb) { return skb->data + skb_gro_offset(skb); }

// Works on the held buffers still marked same_flow: it clears the mark on other flows and tries
// the first one that matches. Null leaves the held buffers where they are; p, returned when
// gro_merge_into_held answers non-zero, tells the caller to complete that buffer.
skbuff* test_gro_receive(list_head* held, skbuff* skb) {
    const u8* h = gro_header(skb);
    // The size limit depends on this value: merged buffers pass 65535 bytes with 6 but not with
    // 17.
    GRO_CB(skb)->proto = h[2];
    if (h[1] & 1) GRO_CB(skb)->flush = 1;
    // Steps past the test header so that only payload is merged: three 100-byte frames leave as 4
    // + 300 bytes, not 312.
    GRO_CB(skb)->data_offset += 4;
    for (skbuff* p = (skbuff*)held->next; (list_head*)p != held; p = p->next) {
        if (!GRO_CB(p)->same_flow) continue;
        if (p->data[0] != h[0]) {  // a held buffer's data starts at its test header
            GRO_CB(p)->same_flow = 0;
            continue;
        }
        if (gro_merge_into_held(p, skb)) return p;
        return nullptr;
    }
    return nullptr;
}

// A buffer that gathered a single segment leaves without this call, which is why the first case
// sees two deliveries but one completion.
int test_gro_complete(skbuff*, int) {
    rx.completed++;
    return 0;
}

packet_offload_record offload = [] {
    packet_offload_record r{};
    r.type = htons(TYPE);
    r.gro_receive = test_gro_receive;
    r.gro_complete = test_gro_complete;
    return r;
}();

net_device* dev;
gro_table table;

bool setup() {
    memset(&rx, 0, sizeof(rx));
    dev = ktest_gro::dropping_etherdev();
    if (!dev) return false;
    dev->features |= NETIF_F_GRO;
    handler.dev = dev;
    dev_add_pack(&handler);
    dev_add_offload(&offload);
    gro_table_init(&table);
    return true;
}

// The table is purged first, while the offload record and the device its buffers refer to are
// still there.
void teardown() {
    gro_table_purge(&table);
    dev_remove_offload(&offload);
    dev_remove_pack(&handler);
    unregister_netdev(dev);
}

// A received frame of the test protocol; the data starts after the link header.
skbuff* frame(u8 flow, unsigned payload, u8 flags = 0, u8 proto = 17) {
    skbuff* skb = skb_alloc(64 + 14 + 4 + payload, GFP_ATOMIC);
    if (!skb) return nullptr;
    skb_reserve_head(skb, 64);
    u8* e = (u8*)skb_put(skb, 14);
    memcpy(e, dev->dev_addr, 6);
    memset(e + 6, 0x02, 6);
    e[12] = TYPE >> 8;
    e[13] = TYPE & 0xff;
    u8* h = (u8*)skb_put(skb, 4);
    h[0] = flow;
    h[1] = flags;
    h[2] = proto;
    h[3] = 0;
    u8* d = (u8*)skb_put(skb, payload);
    for (unsigned i = 0; i < payload; i++) d[i] = (u8)(i + flow);
    skb->dev = dev;
    // Moves data past the 14 link bytes, so that gro_header finds the test header first.
    skb->proto = eth_type_trans(skb, dev);
    // The low three bits pick the bucket: flow 3 goes to bucket 3, flow 64 to bucket 0.
    skb->hash = flow;
    return skb;
}

int feed(skbuff* skb) {
    local_bh_disable();
    int r = gro_receive_skb(&table, skb);
    local_bh_enable();
    return r;
}

// gro_flush_held takes buffers out of the table and gro_pass_ready delivers them; rx is complete
// only after both. With only_old, buffers held since the current tick stay.
void flush_all(bool only_old = false) {
    local_bh_disable();
    gro_flush_held(&table, only_old);
    gro_pass_ready(&table);
    local_bh_enable();
}

} // namespace

KTEST(gro, one_flow_merges_and_leaves_as_one_buffer) {
    KT_ASSERT(setup());
    KT_CHECK_EQ(feed(frame(3, 100)), (int)GRO_HELD);
    KT_CHECK_EQ(feed(frame(3, 100)), (int)GRO_MERGED);
    KT_CHECK_EQ(feed(frame(3, 100)), (int)GRO_MERGED);
    KT_CHECK_EQ(feed(frame(5, 50)), (int)GRO_HELD);
    KT_CHECK_EQ((int)table.bitmask, (1 << 3) | (1 << 5));
    KT_CHECK_EQ(rx.n, 0);
    flush_all();
    KT_CHECK_EQ((int)table.bitmask, 0);
    KT_CHECK_EQ(rx.n, 2);
    // Flow 3: one header and three payloads, segment size the first payload;
    // flow 5 gathered one segment and leaves with segment size 0.
    KT_CHECK_EQ(rx.len[0], 4u + 300u);
    KT_CHECK_EQ(rx.gso_size[0], 100u);
    KT_CHECK_EQ(rx.len[1], 4u + 50u);
    KT_CHECK_EQ(rx.gso_size[1], 0u);
    KT_CHECK_EQ(rx.completed, 1);
    teardown();
}

KTEST(gro, a_ninth_flow_in_a_bucket_completes_the_oldest) {
    KT_ASSERT(setup());
    // Flows 0, 8, ... 56 all land in bucket 0 and fill it; payloads of 10 to 17 bytes tell them
    // apart in rx.
    for (int i = 0; i < 8; i++) KT_CHECK_EQ(feed(frame((u8)(8 * i), 10 + i)), (int)GRO_HELD);
    KT_CHECK_EQ((int)table.hash[0].count, 8);
    KT_CHECK_EQ(feed(frame(64, 99)), (int)GRO_HELD);
    KT_CHECK_EQ((int)table.hash[0].count, 8);
    // Delivers the pushed-out buffer without flushing the eight still held, so rx.n is 1 here and
    // 9 after flush_all.
    local_bh_disable();
    gro_pass_ready(&table);
    local_bh_enable();
    KT_CHECK_EQ(rx.n, 1);
    KT_CHECK_EQ(rx.len[0], 4u + 10u);  // flow 0, the oldest
    flush_all();
    KT_CHECK_EQ(rx.n, 9);
    KT_CHECK_EQ(rx.len[8], 4u + 99u);  // the youngest leaves last
    teardown();
}

KTEST(gro, buffers_that_are_never_held) {
    KT_ASSERT(setup());
    struct {
        const char* what;
        unsigned gso_size, gso_type;
        bool fraglist, flush;
        int want;
    } cases[] = {
        {"plain", 0, 0, false, false, GRO_HELD},
        {"with a fragment list", 0, 0, true, false, GRO_NORMAL},
        {"segmented, untrusted", 100, SKB_GSO_TCPV4 | SKB_GSO_DODGY, false, false, GRO_NORMAL},
        {"segmented as UDP", 100, SKB_GSO_UDP_L4, false, false, GRO_NORMAL},
        {"segmented as TCP", 100, SKB_GSO_TCPV4, false, false, GRO_HELD},
        {"asks for a flush", 0, 0, false, true, GRO_NORMAL},
    };
    // A new flow for each case keeps the frames from merging, so all six arrive separately, held
    // or not.
    u8 flow = 1;
    for (auto& c : cases) {
        skbuff* skb = frame(flow++, 200, c.flush ? 1 : 0);
        KT_ASSERT(skb);
        skb_shinfo(skb)->gso_size = (u16)c.gso_size;
        skb_shinfo(skb)->gso_segs = c.gso_size ? 2 : 0;
        skb_shinfo(skb)->gso_type = c.gso_type;
        if (c.fraglist) {
            skbuff* member = skb_alloc(8, GFP_ATOMIC);
            skb_put_zero(member, 8);
            skb_shinfo(skb)->fraglist = member;
            // len includes the listed bytes and data_len counts what lies outside the linear area,
            // so both grow by the member's 8.
            skb->len += 8;
            skb->data_len += 8;
        }
        ktest_diag("%s", c.what);
        KT_CHECK_EQ(feed(skb), c.want);
    }
    flush_all();
    KT_CHECK_EQ(rx.n, 6);
    teardown();
}

KTEST(gro, merging_stops_at_the_size_limits) {
    KT_ASSERT(setup());
    struct {
        unsigned device_limit;
        u8 proto;
        unsigned max_len;  // longest buffer allowed out
        bool beyond_legacy;
    } cases[] = {
        {3000, 17, 2999, false},
        {131072, 17, 65535, false},
        {131072, 6, 131071, true},
    };
    for (auto& c : cases) {
        memset(&rx, 0, sizeof(rx));
        dev->gro_ipv4_max_size = c.device_limit;
        // At the 3000 limit two frames fit a buffer (4 + 2800 = 2804, a third would make 4204), so
        // 60 frames leave as 30 buffers, within the 32 slots of rx.
        for (int i = 0; i < 60; i++) feed(frame(7, 1400, 0, c.proto));
        flush_all();
        unsigned longest = 0;
        for (int i = 0; i < rx.n && i < 32; i++) longest = rx.len[i] > longest ? rx.len[i] : longest;
        KT_CHECK(longest <= c.max_len);
        KT_CHECK_EQ(longest > 65535, c.beyond_legacy);
        // Merging must not stop early either: 46 segments give 64404 bytes and one more would give
        // 65804, over 65535. The last case is exempt because all 60 frames come to 84004, far
        // below 131071.
        if (!c.beyond_legacy) KT_CHECK(longest + 1400 > c.max_len);
    }
    dev->gro_ipv4_max_size = 65536;
    teardown();
}

KTEST(gro, aged_flushing_keeps_buffers_of_this_tick) {
    local_irq_enable();
    KT_ASSERT(setup());
    KT_CHECK_EQ(feed(frame(2, 30)), (int)GRO_HELD);
    unsigned long held_at = jiffies;
    flush_all(true);
    // A tick during the flush makes the buffer old enough to leave, so these checks apply only
    // while jiffies still equals held_at.
    if (jiffies == held_at) {
        KT_CHECK_EQ(rx.n, 0);
        KT_CHECK_EQ((int)table.bitmask, 1 << 2);
    }
    msleep(3);
    flush_all(true);
    KT_CHECK_EQ(rx.n, 1);
    KT_CHECK_EQ((int)table.bitmask, 0);
    teardown();
}

KTEST(gro, a_fragment_frame_too_short_for_a_link_header_is_recycled) {
    KT_ASSERT(setup());
    napi_context napi{};
    napi.dev = dev;
    // The fragment entry works on the context's own table, not the shared one.
    gro_table_init(&napi.gro);
    skbuff* skb = napi_get_frags(&napi);
    KT_ASSERT(skb);
    // Four bytes short of the 14-byte link header.
    skb_put_zero(skb, 10);
    local_bh_disable();
    int r = napi_gro_frags(&napi);
    gro_pass_ready(&napi.gro);
    local_bh_enable();
    KT_CHECK_EQ(r, (int)GRO_CONSUMED);
    KT_CHECK(napi.skb == skb);  // given back for the next frame
    KT_CHECK_EQ(skb->len, 0u);
    KT_CHECK_EQ(rx.n, 0);
    // The recycled buffer still belongs to the local context, so the case has to free it.
    kfree_skb(napi.skb);
    teardown();
}

// Guest instructions per merged segment, booted on its own:
//   python3 tests/harness/ktest.py boot build/host/tools/wiisim/wiisim \
//       build/target/bootpack-ktest /tmp/bench.log manual_bench_gro
// Runs of 16 segments of one flow are merged and flushed; the cost of
// making and freeing a frame is measured apart and taken off.
KTEST(manual_bench_gro, merged_segment) {
    KT_ASSERT(setup());
    constexpr unsigned RUNS = 64, SEGS = 16;
    unsigned long t0 = get_tbl();
    // The baseline: 64 * 16 = 1024 frames made and freed without aggregation.
    for (unsigned i = 0; i < RUNS * SEGS; i++) kfree_skb(frame(3, 100));
    unsigned long make = get_tbl() - t0;
    t0 = get_tbl();
    for (unsigned r = 0; r < RUNS; r++) {
        for (unsigned i = 0; i < SEGS; i++) feed(frame(3, 100));
        flush_all();
    }
    unsigned long t = get_tbl() - t0;
    // One buffer per run of 16 shows that every segment was merged; the count reaches 64 although
    // rx records only 32 sizes.
    KT_CHECK_EQ(rx.n, (int)RUNS);
    ktest_diag("bench: merged segment (receive offload, flush share included): %lu instructions",
               (t - make) * 12 / (RUNS * SEGS));
    teardown();
}
