// XDP on test Ethernet devices: receive-queue records and memory models,
// the invalid-action warning, generic XDP verdicts of small programs run
// by the interpreter on received frames (one reads the frame's length from
// its context), attachment requests with programs placed by the test (no
// loader exists), their removal at unregistration, and the redirect
// decisions.
#include <orvex/bpf.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/interrupt.h>
#include <orvex/ktest.h>
#include <orvex/mm_types.h>
#include <orvex/netdevice.h>
#include <orvex/rtnetlink.h>
#include <orvex/string.h>
#include <orvex/xdp.h>

#include "ktest_netdev.h"

namespace {

// Tests build devices through make_dev and tell outcomes apart by three counters: frames reaching
// the driver's transmit entry, frames reaching the packet handler, and calls of the driver's
// ndo_bpf. Programs are assembled from single instructions and either placed with attach_generic
// or written straight into a mode's record. A program is freed only after the device has let go of
// it, by a removal request or by unregistration.
constexpr u16 TYPE = 0x88b9;

int sent, received, bpf_calls;

// Takes the buffer as a driver would: once NETDEV_TX_OK is returned the caller must not touch it,
// so it is freed here.
int count_xmit(skbuff* skb, net_device*) {
    sent++;
    kfree_skb(skb);
    return NETDEV_TX_OK;
}
// The count shows whether a removal went to the driver or to the generic installer, which does not
// pass through here.
int test_bpf(net_device*, void* arg) {
    bpf_calls++;
    return ((netdev_bpf*)arg)->prog ? 0 : 0;
}
// Without ndo_bpf a request that sets no mode flag resolves to generic mode; with bpf_ops below it
// resolves to driver mode.
const netdev_ops_table plain_ops = [] {
    netdev_ops_table t{};
    t.ndo_start_xmit = count_xmit;
    return t;
}();
const netdev_ops_table bpf_ops = [] {
    netdev_ops_table t{};
    t.ndo_start_xmit = count_xmit;
    t.ndo_bpf = test_bpf;
    return t;
}();

int test_receive(skbuff* skb, net_device*, packet_handler*, net_device*) {
    received++;
    kfree_skb(skb);
    return NET_RX_SUCCESS;
}
packet_handler handler = [] {
    packet_handler p{};
    p.type = htons(TYPE);
    p.func = test_receive;
    return p;
}();

net_device* make_dev(const netdev_ops_table* ops, bool up = true) { return ktest_netdev::make(ops, up); }

constexpr bpf_insn ins(u8 code, unsigned dst, unsigned src, s16 off, s32 imm) {
    return bpf_make_insn(code, dst, src, off, imm);
}

// Copies n instructions into a fresh program and has bpf_select_runtime make it runnable. Null
// means that the allocation or that step failed, so callers assert the result before using it.
bpf_program* program(const bpf_insn* code, unsigned n, u32 id) {
    bpf_program* p = bpf_program_alloc(bpf_program_size(n), 0);
    if (!p) return nullptr;
    memcpy(p->insns, code, n * sizeof(bpf_insn));
    p->len = n;
    p->id = id;
    int err;
    p = bpf_select_runtime(p, &err);
    return err ? nullptr : p;
}

// r0 = verdict; exit
bpf_program* verdict_program(u32 verdict) {
    // The id is 100 plus the verdict, so programs with different verdicts also differ in id.
    const bpf_insn code[] = {ins(BPF_ALU64 | BPF_MOV | BPF_K, 0, 0, 0, (s32)verdict), ins(BPF_JMP | BPF_EXIT, 0, 0, 0, 0)};
    return program(code, 2, 100 + verdict);
}

// Pass frames of at most 100 bytes (data_end - data from the context), drop the others.
bpf_program* length_program() {
    // r1 holds the context on entry. r3 becomes data_end minus data, and r0 is set to XDP_DROP
    // before the test. The jump skips exactly one instruction, the one that changes r0 to
    // XDP_PASS: length 100 is not above 100 and passes, 101 jumps and keeps the drop. Inserting an
    // instruction there means changing the jump offset and the count of 7 below.
    const bpf_insn code[] = {
        ins(BPF_LDX | BPF_MEM | BPF_W, 2, 1, (s16)offsetof(xdp_buff, data), 0),
        ins(BPF_LDX | BPF_MEM | BPF_W, 3, 1, (s16)offsetof(xdp_buff, data_end), 0),
        ins(BPF_ALU64 | BPF_SUB | BPF_X, 3, 2, 0, 0),
        ins(BPF_ALU64 | BPF_MOV | BPF_K, 0, 0, 0, XDP_DROP),
        ins(BPF_JMP | BPF_JGT | BPF_K, 3, 0, 1, 100),
        ins(BPF_ALU64 | BPF_MOV | BPF_K, 0, 0, 0, XDP_PASS),
        ins(BPF_JMP | BPF_EXIT, 0, 0, 0, 0),
    };
    return program(code, 7, 200);
}

// Does by hand what a request with a program would do. Both places matter: dev->xdp_prog, set by
// the installer, holds the program to run, while the xdp_state record is what dev_xdp_request
// looks at. Without the record a later removal would report success and leave the program running.
int attach_generic(net_device* dev, bpf_program* prog) {
    netdev_bpf req = {XDP_SETUP_PROG, 0, prog, nullptr};
    rtnl_lock();
    int err = dev_generic_xdp_install(dev, &req);
    dev->xdp_state[XDP_MODE_SKB].prog = prog;
    rtnl_unlock();
    return err;
}

// len covers the 14-byte link header, so it must be at least 14, and it equals the length a
// generic program sees, since its data starts at that header.
void receive(net_device* dev, unsigned len) {
    skbuff* skb = __netdev_alloc_skb(dev, len, GFP_KERNEL);
    if (!skb) return;
    u8* e = (u8*)skb_put(skb, len);
    memset(e, 0x11, len);
    // The device's own address as destination makes this a frame for this host. The type goes in
    // high byte first, 0x88 then 0xb9, to match the handler's htons(TYPE).
    memcpy(e, dev->dev_addr, 6);
    e[12] = TYPE >> 8;
    e[13] = TYPE & 0xff;
    skb->proto = eth_type_trans(skb, dev);
    // Receive processing normally runs in softirq context, so bottom halves are kept off around
    // the direct call.
    local_bh_disable();
    netif_receive_skb(skb);
    local_bh_enable();
}

}  // namespace

KTEST(dev_xdp, receive_queue_records_and_memory_models) {
    net_device* dev = make_dev(&plain_ops, false);
    KT_ASSERT(dev);
    xdp_rxq_info* info = &dev->_rx[0].xdp_rxq;
    KT_CHECK(xdp_rxq_info_is_reg(info));  // registered by the allocation
    KT_CHECK(info->dev == dev);
    // Registering a record that is already registered warns but still succeeds, and the new napi
    // id 5 replaces the old one.
    bool warned = ktest_logs_record("Missing unregister, handled but fix driver",
                             [&] { KT_CHECK_EQ(__xdp_rxq_info_reg(info, dev, 0, 5, 0), 0); });
    KT_CHECK(warned);
    KT_CHECK(xdp_rxq_info_is_reg(info));
    KT_CHECK_EQ(info->napi_id, 5u);
    xdp_rxq_info other{};
    KT_CHECK_EQ(__xdp_rxq_info_reg(&other, nullptr, 0, 0, 0), -ENODEV);
    // A record marked unused refuses registration, and unregistering it must leave that mark in
    // place.
    other.reg_state = REG_STATE_UNUSED;
    KT_CHECK_EQ(__xdp_rxq_info_reg(&other, dev, 0, 0, 0), -EINVAL);
    xdp_rxq_info_unreg(&other);  // unused: nothing happens
    KT_CHECK_EQ(other.reg_state, (u32)REG_STATE_UNUSED);
    xdp_rxq_info fresh{};
    // The zeroed record was never registered, so it cannot take a memory model.
    KT_CHECK_EQ(xdp_rxq_info_reg_mem_model(&fresh, MEM_TYPE_PAGE_ORDER0, nullptr), -EFAULT);
    // Page pools do not exist; a model without allocator needs no record.
    KT_CHECK_EQ(xdp_rxq_info_reg_mem_model(info, MEM_TYPE_PAGE_POOL, nullptr), -EOPNOTSUPP);
    KT_CHECK_EQ(xdp_rxq_info_reg_mem_model(info, MEM_TYPE_PAGE_ORDER0, nullptr), 0);
    KT_CHECK_EQ(info->mem.type, (u32)MEM_TYPE_PAGE_ORDER0);
    KT_CHECK_EQ(info->mem.id, 0u);
    KT_CHECK_EQ(xdp_rxq_info_reg_mem_model(info, 4, nullptr), -EOPNOTSUPP);
    // With an allocator the ids come in turn.
    int token;
    // The allocator is only a non-null address here; token itself holds nothing of use.
    xdp_mem_info a{}, b{};
    KT_CHECK(!IS_ERR_OR_NULL(xdp_mem_model_register(&a, MEM_TYPE_XSK_BUFF_POOL, &token)));
    KT_CHECK(!IS_ERR_OR_NULL(xdp_mem_model_register(&b, MEM_TYPE_XSK_BUFF_POOL, &token)));
    KT_CHECK(a.id >= 1 && a.id <= 65533);
    // Earlier registrations may have used up ids, so only the step is checked: b follows a by one,
    // and after 65533 the count starts again at 1.
    KT_CHECK_EQ(b.id, a.id == 65533 ? 1u : a.id + 1);
    xdp_rxq_info_unreg(info);
    KT_CHECK_EQ(info->reg_state, (u32)REG_STATE_UNREGISTERED);
    KT_CHECK(!info->dev);
    unregister_netdev(dev);
}

// The second, identical call must stay silent. The first check therefore needs a run in which this
// report has not been made before.
KTEST(dev_xdp, invalid_action_is_reported_once) {
    KT_CHECK(ktest_logs("Illegal XDP return value 7", [] { bpf_warn_invalid_xdp_action(nullptr, nullptr, 7); }));
    KT_CHECK(!ktest_logs("XDP return value", [] { bpf_warn_invalid_xdp_action(nullptr, nullptr, 7); }));
}

KTEST(dev_xdp, generic_verdicts_on_received_frames) {
    net_device* dev = make_dev(&plain_ops);
    KT_ASSERT(dev);
    // Binding the handler to this device keeps frames of other devices out of the received count.
    handler.dev = dev;
    dev_add_pack(&handler);
    // Expected counts are per frame: a pass reaches the handler, XDP_TX reaches count_xmit
    // instead, and drops, including the unknown verdict 9, reach neither.
    struct {
        const char* what;
        bpf_program* prog;
        unsigned len;
        int received, sent;
    } cases[] = {
        {"pass", verdict_program(XDP_PASS), 60, 1, 0},
        {"drop", verdict_program(XDP_DROP), 60, 0, 0},
        {"abort", verdict_program(XDP_ABORTED), 60, 0, 0},
        {"transmit back", verdict_program(XDP_TX), 60, 0, 1},
        {"unknown verdict", verdict_program(9), 60, 0, 0},
        {"short frame by length", length_program(), 100, 1, 0},
        {"long frame by length", length_program(), 101, 0, 0},
    };
    // Each round attaches, sends one frame, removes and frees. A generic_xdp_users of exactly 1
    // after attaching also shows that the previous round's removal brought it back to 0.
    for (auto& c : cases) {
        KT_ASSERT(c.prog);
        received = sent = 0;
        KT_CHECK_EQ(attach_generic(dev, c.prog), 0);
        KT_CHECK_EQ(generic_xdp_users, 1);
        receive(dev, c.len);
        if (received != c.received || sent != c.sent) ktest_diag("case %s\n", c.what);
        KT_CHECK_EQ(received, c.received);
        KT_CHECK_EQ(sent, c.sent);
        // Removal through the request path calls the generic installer.
        rtnl_lock();
        KT_CHECK_EQ(dev_xdp_request(dev, nullptr, -1, -1, XDP_FLAGS_SKB_MODE), 0);
        rtnl_unlock();
        KT_CHECK(!dev->xdp_prog);
        KT_CHECK_EQ(generic_xdp_users, 0);
        KT_CHECK_EQ(dev_xdp_prog_count(dev), 0);
        // Freed only now that dev->xdp_prog is clear; before that the receive path could still run
        // it.
        bpf_program_free_now(c.prog);
    }
    // Without a program frames arrive.
    received = 0;
    receive(dev, 60);
    KT_CHECK_EQ(received, 1);
    // The handler is static and points at dev, so it is taken off the list before the device goes
    // away.
    dev_remove_pack(&handler);
    unregister_netdev(dev);
}

KTEST(dev_xdp, attachment_requests) {
    net_device* dev = make_dev(&bpf_ops, false);
    KT_ASSERT(dev);
    bpf_program* p = verdict_program(XDP_PASS);
    bpf_program* q = verdict_program(XDP_DROP);
    KT_ASSERT(p && q);
    rtnl_lock();
    netlink_ext_ack ext{};
    // Programs cannot be loaded here.
    KT_CHECK_EQ(dev_xdp_request(dev, &ext, 0, -1, 0), -EOPNOTSUPP);
    KT_CHECK_EQ(dev_xdp_request(dev, &ext, -1, 3, XDP_FLAGS_REPLACE), -EOPNOTSUPP);
    ext = {};
    KT_CHECK_EQ(dev_xdp_request(dev, &ext, -1, -1, XDP_FLAGS_SKB_MODE | XDP_FLAGS_HW_MODE), -EINVAL);
    KT_CHECK_STREQ(ext._msg, "Only one XDP mode flag can be set");
    // Nothing attached: a removal succeeds without calling the driver.
    bpf_calls = 0;
    // With no flag and an ndo_bpf present the mode is driver mode; its record is empty, so the
    // installer is never called.
    KT_CHECK_EQ(dev_xdp_request(dev, &ext, -1, -1, 0), 0);
    KT_CHECK_EQ(bpf_calls, 0);
    // Programs in two modes make an unset mode ambiguous.
    dev->xdp_state[XDP_MODE_DRV].prog = p;
    dev->xdp_state[XDP_MODE_HW].prog = q;
    KT_CHECK_EQ(dev_xdp_prog_count(dev), 2);
    KT_CHECK_EQ(dev_xdp_prog_id_get(dev, XDP_MODE_HW), q->id);
    ext = {};
    KT_CHECK_EQ(dev_xdp_request(dev, &ext, -1, -1, 0), -EINVAL);
    KT_CHECK_STREQ(ext._msg, "More than one program loaded, unset mode is ambiguous");
    ext = {};
    // Naming the mode gets past the ambiguity test, so the request reaches the comparison with the
    // expected program.
    KT_CHECK_EQ(dev_xdp_request(dev, &ext, -1, -1, XDP_FLAGS_DRV_MODE | XDP_FLAGS_REPLACE), -EEXIST);
    KT_CHECK_STREQ(ext._msg, "Active program does not match expected");
    int link;
    // Any non-null pointer serves as a link. The link is tested before the program, so -EBUSY
    // comes back although a program is recorded in the same mode.
    dev->xdp_state[XDP_MODE_HW].link = &link;
    ext = {};
    KT_CHECK_EQ(dev_xdp_request(dev, &ext, -1, -1, XDP_FLAGS_HW_MODE), -EBUSY);
    KT_CHECK_STREQ(ext._msg, "Can't replace active BPF XDP link");
    dev->xdp_state[XDP_MODE_HW].link = nullptr;
    // The driver removes its own modes.
    KT_CHECK_EQ(dev_xdp_request(dev, &ext, -1, -1, XDP_FLAGS_HW_MODE), 0);
    KT_CHECK_EQ(bpf_calls, 1);
    // Only the hardware record was cleared; p stays in driver mode for the steps below.
    KT_CHECK_EQ(dev_xdp_prog_count(dev), 1);
    // A memory provider on a queue stops installation.
    int provider;
    dev->_rx[0].mp_params = &provider;
    KT_CHECK_EQ(dev_rx_mp_queue_count(dev), 1u);
    ext = {};
    // The refusal comes before the driver is called, so p keeps its record and bpf_calls stays at
    // 1.
    KT_CHECK_EQ(dev_xdp_request(dev, &ext, -1, -1, XDP_FLAGS_DRV_MODE), -EBUSY);
    KT_CHECK_STREQ(ext._msg, "unable to install XDP to device using memory provider");
    // Cleared again, or the removal at unregistration would be refused too and the driver call
    // expected below would not happen.
    dev->_rx[0].mp_params = nullptr;
    // attach_generic takes the RTNL lock itself, so it must be released first.
    rtnl_unlock();
    // Unregistration removes what is left, generic program included.
    KT_CHECK_EQ(attach_generic(dev, q), 0);
    KT_CHECK_EQ(generic_xdp_users, 1);
    unregister_netdev(dev);
    KT_CHECK_EQ(generic_xdp_users, 0);
    // One call came from the hardware removal above and one from p at unregistration; q went
    // through the generic installer and is not counted.
    KT_CHECK_EQ(bpf_calls, 2);
    bpf_program_free_now(p);
    bpf_program_free_now(q);
}

KTEST(dev_xdp, redirect_decisions) {
    net_device* dev = make_dev(&plain_ops);
    net_device* down = make_dev(&plain_ops, false);
    KT_ASSERT(dev && down);
    bpf_redirect_info* ri = bpf_redirect_state();
    // Clears the whole redirect state first, so nothing from an earlier case leaks into the next
    // one.
    auto to_device = [&](int index) {
        memset(ri, 0, sizeof(*ri));
        ri->tgt_index = (u64)index;
        ri->map_id = XDP_REDIRECT_DEVICE_ID;
    };
    // Index 9999 stands for a device that does not exist. With 1500 + 14 + 4 = 1518 bytes the
    // frame still goes out, and one byte more is refused.
    struct {
        int index;
        unsigned len;
        int err;
        int sent;
    } generic[] = {
        {9999, 60, -EINVAL, 0},
        {down->ifindex, 60, -ENETDOWN, 0},
        {dev->ifindex, 1500 + 14 + 5, -EMSGSIZE, 0},
        {dev->ifindex, 1500 + 14 + 4, 0, 1},
    };
    for (auto& c : generic) {
        skbuff* skb = __netdev_alloc_skb(dev, c.len, GFP_KERNEL);
        KT_ASSERT(skb);
        skb_put_zero(skb, c.len);
        skb->dev = down;
        to_device(c.index);
        sent = 0;
        local_bh_disable();
        int err = xdp_generic_redirect_apply(dev, skb, nullptr, nullptr);
        local_bh_enable();
        KT_CHECK_EQ(err, c.err);
        KT_CHECK_EQ(sent, c.sent);
        // The pending redirect is used up by success and failure alike.
        KT_CHECK_EQ(ri->map_id, 0u);
        // After an error the buffer still belongs to the caller, the same rule do_xdp_generic
        // follows.
        if (err) kfree_skb(skb);
    }
    // Redirects of driver frames: the frame is written into the headroom.
    static u8 area[4096] __attribute__((aligned(8)));
    xdp_buff x{};
    auto frame_at = [&](unsigned headroom, unsigned len) {
        x.data_hard_start = area;
        x.data = x.data_meta = area + headroom;
        x.data_end = area + headroom + len;
        x.frame_sz = sizeof(area);
        x.rxq = &dev->_rx[0].xdp_rxq;
    };
    // The third case has 16 bytes of headroom, less than the 32 the frame record takes, hence
    // -EOVERFLOW. The later cases vary the map type and flags, for which the target index does not
    // matter.
    struct {
        unsigned headroom, len;
        u32 map_type, map_id, flags;
        int index;
        int err;
    } drv[] = {
        {256, 100, BPF_MAP_TYPE_UNSPEC, XDP_REDIRECT_DEVICE_ID, 0, dev->ifindex, 0},
        {256, 100, BPF_MAP_TYPE_UNSPEC, XDP_REDIRECT_DEVICE_ID, 0, 9999, -EINVAL},
        {16, 100, BPF_MAP_TYPE_UNSPEC, XDP_REDIRECT_DEVICE_ID, 0, dev->ifindex, -EOVERFLOW},
        {256, 100, BPF_MAP_TYPE_DEVMAP, 5, BPF_F_BROADCAST, 0, -ENOENT},
        {256, 100, BPF_MAP_TYPE_CPUMAP, 5, 0, 0, 0},
        {256, 100, BPF_MAP_TYPE_XSKMAP, 5, 0, 0, -EOPNOTSUPP},
        {256, 100, 3, 5, 0, 0, -EBADRQC},
    };
    for (auto& c : drv) {
        frame_at(c.headroom, c.len);
        memset(ri, 0, sizeof(*ri));
        ri->map_type = c.map_type;
        ri->map_id = c.map_id;
        ri->flags = c.flags;
        ri->tgt_index = (u64)c.index;
        KT_CHECK_EQ(xdp_do_redirect(dev, &x, nullptr), c.err);
    }
    // The frame record went into the headroom of the first case's buffer.
    frame_at(256, 100);
    to_device(dev->ifindex);
    KT_CHECK_EQ(xdp_do_redirect(dev, &x, nullptr), 0);
    auto* f = (xdp_frame*)area;
    KT_CHECK(f->data == area + 256);
    KT_CHECK_EQ(f->len, 100u);
    // The record at the start of the buffer uses 32 bytes of the headroom, which leaves 224.
    KT_CHECK_EQ(f->headroom, 256u - 32u);
    // A buffer without room for the trailer is reported.
    frame_at(256, sizeof(area) - 256 - 100);
    // The frame is 4096 - 256 - 100 = 3740 bytes long and leaves 100 bytes behind it, too few for
    // the trailer.
    to_device(dev->ifindex);
    KT_CHECK(ktest_logs("Driver BUG: missing reserved tailroom",
                        [&] { KT_CHECK_EQ(xdp_do_redirect(dev, &x, nullptr), -EOVERFLOW); }));
    // A zero-copy buffer is copied into a page of its own.
    frame_at(64, 200);
    memset(x.data, 0x5a, 200);
    xdp_frame* z = xdp_convert_zc_to_xdp_frame(&x);
    KT_ASSERT(z);
    KT_CHECK_EQ(z->len, 200u);
    KT_CHECK_EQ(z->frame_sz, (u32)PAGE_SIZE);
    KT_CHECK_EQ(z->mem_type, (u32)MEM_TYPE_PAGE_ORDER0);
    KT_CHECK_EQ(((u8*)z->data)[199], 0x5a);
    // The copy has a page of its own, so it is returned here; the static area is not affected.
    xdp_return_frame(z);
    frame_at(0, 4096 - 31);
    // 4065 bytes of data and the 32-byte record make 4097, one byte more than a page, so no frame
    // is made.
    KT_CHECK(!xdp_convert_zc_to_xdp_frame(&x));
    unregister_netdev(down);
    unregister_netdev(dev);
}
