// Receive-offload cells of a test device: the backlog limit of a cell's
// queue, packets that bypass the cells (shared data, no receive offload,
// cells destroyed) and a device that is down.
#include <orvex/bpf.h>
#include <orvex/delay.h>
#include <orvex/gro_cells.h>
#include <orvex/interrupt.h>
#include <orvex/ktest.h>
#include <orvex/netdevice.h>
#include <orvex/rtnetlink.h>
#include <orvex/string.h>
#include <orvex/xdp.h>

#include "ktest_gro_rig.h"


namespace {

constexpr u16 TYPE = 0x88b5;
int delivered;

int count_receive(skbuff* skb, net_device*, packet_handler*, net_device*) {
    delivered++;
    kfree_skb(skb);
    return NET_RX_SUCCESS;
}

packet_handler handler = [] {
    packet_handler p{};
    p.type = htons(TYPE);
    p.func = count_receive;
    return p;
}();

net_device* dev;
gro_cells cells;

bool setup() {
    delivered = 0;
    dev = ktest_gro::dropping_etherdev();
    if (!dev) return false;
    rtnl_lock();
    int err = dev_open(dev, nullptr);
    rtnl_unlock();
    if (err) return false;
    dev->features |= NETIF_F_GRO;
    handler.dev = dev;
    dev_add_pack(&handler);
    return gro_cells_init(&cells, dev) == 0;
}

void teardown() {
    gro_cells_destroy(&cells);
    dev_remove_pack(&handler);
    unregister_netdev(dev);
}

// A decapsulated packet of the test type, its data at the network header.
skbuff* packet() {
    skbuff* skb = skb_alloc(64 + 14 + 32, GFP_ATOMIC);
    if (!skb) return nullptr;
    skb_reserve_head(skb, 64);
    u8* e = (u8*)skb_put(skb, 14 + 32);
    memcpy(e, dev->dev_addr, 6);
    memset(e + 6, 0x02, 6);
    e[12] = TYPE >> 8;
    e[13] = TYPE & 0xff;
    skb->dev = dev;
    skb->proto = eth_type_trans(skb, dev);
    return skb;
}

u32 queued() { return skb_queue_len(&cells.cells->napi_skbs); }

unsigned long drops() { return dev->core_stats ? dev->core_stats->rx_dropped : 0; }

}  // namespace

// 1000 queued packets take a 1001st (the length before appending must be
// more than the backlog limit); the 1002nd is dropped and counted. The
// poll then passes every queued one up.
KTEST(gro_cells, backlog_limit_of_a_cell) {
    local_irq_enable();
    KT_ASSERT(setup());
    int limit = netdev_max_backlog;
    KT_CHECK_EQ(limit, 1000);
    unsigned long drops0 = drops();
    int results[2] = {-1, -1};
    local_bh_disable();
    for (int i = 0; i < limit + 2; i++) {
        int r = gro_cells_receive(&cells, packet());
        if (i >= limit) results[i - limit] = r;
    }
    u32 held = queued();
    local_bh_enable();
    KT_CHECK_EQ(results[0], 0);
    KT_CHECK_EQ(results[1], 1);
    KT_CHECK_EQ(held, (u32)limit + 1);
    KT_CHECK_EQ(drops() - drops0, 1ul);
    for (int i = 0; i < 100 && delivered < limit + 1; i++) msleep(5);
    KT_CHECK_EQ(delivered, limit + 1);
    KT_CHECK_EQ(queued(), 0u);
    teardown();
}

// Packets the cells do not take go to the backlog (and arrive all the
// same), among them those of a device with an XDP program; a device that
// is down drops them.
KTEST(gro_cells, packets_that_bypass_the_cells) {
    local_irq_enable();
    KT_ASSERT(setup());
    struct bypass_case {
        const char* what;
        int clone, no_offload, down;
        int want_result, want_delivered;
    } cases[] = {
        {"shared data", 1, 0, 0, 0, 1},
        {"no receive offload", 0, 1, 0, 0, 1},
        {"device down", 0, 0, 1, 1, 0},
    };
    for (auto& c : cases) {
        delivered = 0;
        dev->features = c.no_offload ? dev->features & ~NETIF_F_GRO : dev->features | NETIF_F_GRO;
        if (c.down) dev->flags &= ~IFF_UP;
        skbuff* skb = packet();
        skbuff* twin = c.clone ? skb_clone(skb, GFP_ATOMIC) : nullptr;
        local_bh_disable();
        int r = gro_cells_receive(&cells, skb);
        u32 held = queued();
        local_bh_enable();
        if (twin) kfree_skb(twin);
        if (c.down) dev->flags |= IFF_UP;
        msleep(10);
        KT_CHECK_EQ(r, c.want_result);
        KT_CHECK_EQ(held, 0u);
        KT_CHECK_EQ(delivered, c.want_delivered);
    }
    dev->features |= NETIF_F_GRO;
    // With an XDP program attached the backlog takes the packet, and the
    // program passes it on.
    const bpf_insn pass[] = {bpf_make_insn(BPF_ALU64 | BPF_MOV | BPF_K, 0, 0, 0, XDP_PASS),
                             bpf_make_insn(BPF_JMP | BPF_EXIT, 0, 0, 0, 0)};
    bpf_program* prog = bpf_program_alloc(bpf_program_size(2), 0);
    KT_ASSERT(prog);
    memcpy(prog->insns, pass, sizeof(pass));
    prog->len = 2;
    int err;
    prog = bpf_select_runtime(prog, &err);
    KT_ASSERT(!err);
    netdev_bpf req = {XDP_SETUP_PROG, 0, prog, nullptr};
    rtnl_lock();
    KT_CHECK_EQ(dev_generic_xdp_install(dev, &req), 0);
    rtnl_unlock();
    delivered = 0;
    local_bh_disable();
    KT_CHECK_EQ(gro_cells_receive(&cells, packet()), 0);
    u32 held = queued();
    local_bh_enable();
    msleep(10);
    KT_CHECK_EQ(held, 0u);
    KT_CHECK_EQ(delivered, 1);
    req.prog = nullptr;
    rtnl_lock();
    KT_CHECK_EQ(dev_generic_xdp_install(dev, &req), 0);
    rtnl_unlock();
    bpf_program_free_now(prog);
    // Destroyed cells hand every packet to the backlog.
    gro_cells_destroy(&cells);
    KT_CHECK(cells.cells == nullptr);
    delivered = 0;
    for (int i = 0; i < 3; i++) KT_CHECK_EQ(gro_cells_receive(&cells, packet()), 0);
    msleep(10);
    KT_CHECK_EQ(delivered, 3);
    teardown();
}
