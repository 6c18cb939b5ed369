// Ethtool's RSS contexts on a test device that keeps them: the driver
// table check at registration, creation up to the limit, reads from the
// stored copy, changes the driver refuses, flow rules that hold a context,
// the channel floor, teardown at unregistration, and the whole round
// through SIOCETHTOOL from a user program.
#include <asm/ptrace.h>
#include <orvex/errno.h>
#include <orvex/ethtool.h>
#include <orvex/ktest.h>
#include <orvex/netdevice.h>
#include <orvex/string.h>

#include "../../tests/ktest/user_program.h"
#include "../core/ktest_netdev.h"

namespace {

constexpr u32 kIndir = 8, kKey = 40, kRings = 4;

// What the driver was last told, per context identifier.
struct kt_ctx {
    bool live;
    u32 indir[kIndir];
    u8 key[kKey];
    u8 hfunc, xfrm;
};
kt_ctx kt_ctxs[8];
int kt_removed;
bool kt_refuse_modify;
u32 kt_rule_ctx;      // the context the one flow rule sends to (0: no rule)
u64 kt_ctx_fields;    // the hash fields of every context
ethtool_channels kt_channels;

int kt_rxnfc(net_device*, ethtool_rxnfc* info, u32* locs) {
    switch (info->cmd) {
    case 0x2d: info->data = kRings; return 0;
    case 0x29: info->data = (info->flow_type & FLOW_RSS) && info->rss_context ? kt_ctx_fields : 0xf0; return 0;
    case 0x2e: info->rule_cnt = kt_rule_ctx ? 1 : 0; return 0;
    case 0x30:
        if (info->rule_cnt) locs[0] = 5;
        info->rule_cnt = kt_rule_ctx ? 1 : 0;
        return 0;
    case 0x2f:
        if (!kt_rule_ctx || info->fs.location != 5) return -ENOENT;
        info->fs.flow_type = FLOW_RSS | 1;
        info->rss_context = kt_rule_ctx;
        return 0;
    }
    return -EOPNOTSUPP;
}
int kt_set_rxnfc(net_device*, ethtool_rxnfc* info) {
    if (info->cmd == 0x31) kt_rule_ctx = 0;
    if (info->cmd == 0x32) kt_rule_ctx = info->rss_context;
    return 0;
}
u32 kt_indir_size(net_device*) { return kIndir; }
u32 kt_key_size(net_device*) { return kKey; }
int kt_get_rxfh(net_device*, ethtool_rxfh_param* p) {
    if (p->indir)
        for (u32 i = 0; i < kIndir; i++) p->indir[i] = i % kRings;
    return 0;
}
int kt_set_rxfh(net_device*, ethtool_rxfh_param*, netlink_ext_ack*) { return 0; }
void kt_record(const ethtool_rxfh_param* p) {
    kt_ctx& c = kt_ctxs[p->rss_context];
    c.live = true;
    memcpy(c.indir, p->indir, sizeof(c.indir));
    memcpy(c.key, p->key, sizeof(c.key));
    c.hfunc = p->hfunc;
    c.xfrm = p->input_xfrm;
}
int kt_create(net_device*, ethtool_rxfh_context*, const ethtool_rxfh_param* p, netlink_ext_ack*) {
    if (p->rss_context >= 8) return -ENOSPC;
    kt_record(p);
    return 0;
}
int kt_modify(net_device*, ethtool_rxfh_context*, const ethtool_rxfh_param* p, netlink_ext_ack*) {
    if (kt_refuse_modify) return -EIO;
    kt_record(p);
    return 0;
}
int kt_remove(net_device*, ethtool_rxfh_context*, u32 id, netlink_ext_ack*) {
    kt_ctxs[id].live = false;
    kt_removed++;
    return 0;
}
void kt_get_channels(net_device*, ethtool_channels* ch) { *ch = kt_channels; }
int kt_set_channels(net_device*, ethtool_channels* ch) {
    kt_channels.combined_count = ch->combined_count;
    return 0;
}

const ethtool_ops_table kt_ctx_ops = [] {
    ethtool_ops_table t{};
    t.cap_bits = ETHTOOL_CAP_RSS_CTX | ETHTOOL_CAP_RSS_CTX_IN_RULES | ETHTOOL_CAP_RSS_PER_CTX_FIELDS |
                 ETHTOOL_CAP_RSS_PER_CTX_KEY;
    t.supported_input_xfrm = RXH_XFRM_SYM_XOR;
    t.rxfh_max_num_contexts = 4;  // identifiers 1-3
    t.get_rxnfc = kt_rxnfc;
    t.set_rxnfc = kt_set_rxnfc;
    t.get_rxfh_indir_size = kt_indir_size;
    t.get_rxfh_key_size = kt_key_size;
    t.get_rxfh = kt_get_rxfh;
    t.set_rxfh = kt_set_rxfh;
    t.create_rxfh_context = kt_create;
    t.modify_rxfh_context = kt_modify;
    t.remove_rxfh_context = kt_remove;
    t.get_channels = kt_get_channels;
    t.set_channels = kt_set_channels;
    return t;
}();

// Contexts that share the main hash fields, function and key.
const ethtool_ops_table kt_shared_ops = [] {
    ethtool_ops_table t = kt_ctx_ops;
    t.cap_bits = ETHTOOL_CAP_RSS_CTX;
    return t;
}();

int run(net_device* dev, u32* page) {
    ifreq_record ifr = {};
    strscpy(ifr.ifr_name, dev->name, sizeof(ifr.ifr_name));
    return ethtool_ioctl_entry(&init_net, &ifr, as_user_ptr<void>(page));
}

// A 0x46/0x47 block: context, table size, key size, function, transform.
void rxfh_block(u32* page, u32 cmd, u32 context, u32 indir_size, u32 key_size, u8 hfunc, u8 xfrm) {
    memset(page, 0, 4096);
    page[0] = cmd;
    page[1] = context;
    page[2] = indir_size;
    page[3] = key_size;
    ((u8*)page)[16] = hfunc;
    ((u8*)page)[17] = xfrm;
}

void kt_reset() {
    memset(kt_ctxs, 0, sizeof(kt_ctxs));
    kt_removed = 0;
    kt_refuse_modify = false;
    kt_rule_ctx = 0;
    kt_ctx_fields = 0x30;
    kt_channels = {0x3c, 0, 0, 0, 4, 0, 0, 0, 4};
}

}  // namespace

KTEST(ethtool_rss, driver_tables_that_cannot_keep_contexts) {
    struct {
        u32 cap_bits, limit;
        bool create;
    } bad[] = {
        {0, 1, false},                                             // only the main context fits
        {ETHTOOL_CAP_RSS_CTX, 0, false},                           // no way to make one
        {ETHTOOL_CAP_RSS_CTX | ETHTOOL_CAP_RSS_PER_CTX_KEY, 0, true},  // key per context, fields not
    };
    for (auto& b : bad) {
        static ethtool_ops_table t;
        t = kt_ctx_ops;
        t.cap_bits = b.cap_bits;
        t.rxfh_max_num_contexts = b.limit;
        t.create_rxfh_context = b.create ? kt_create : nullptr;
        int err = 0;
        KT_CHECK(!ktest_netdev::make_ethtool(&t, false, &err));
        KT_CHECK_EQ(err, -EINVAL);
    }
}

KTEST(ethtool_rss, contexts_created_changed_and_removed) {
    kt_reset();
    net_device* dev = ktest_netdev::make_ethtool(&kt_ctx_ops);
    KT_ASSERT(dev);
    u32* page = (u32*)ktest_user::map_data_for_kernel();
    KT_ASSERT(page);
    u8 sys_key[kKey];
    ethtool_rss_key_fill(sys_key, kKey);
    // A new context with nothing asked: the default table and the system's key.
    rxfh_block(page, 0x47, ETH_RXFH_CONTEXT_ALLOC, ETH_RXFH_INDIR_NO_CHANGE, 0, 0, RXH_XFRM_NO_CHANGE);
    KT_CHECK_EQ(run(dev, page), 0);
    KT_CHECK_EQ(page[1], 1u);
    KT_CHECK(kt_ctxs[1].live && kt_ctxs[1].indir[5] == 1 && kt_ctxs[1].indir[7] == 3);
    KT_CHECK(!memcmp(kt_ctxs[1].key, sys_key, kKey));
    // One with its own table, key and function.
    rxfh_block(page, 0x47, ETH_RXFH_CONTEXT_ALLOC, kIndir, kKey, 2, RXH_XFRM_NO_CHANGE);
    for (u32 i = 0; i < kIndir; i++) page[6 + i] = 3 - i % 2;
    memset((u8*)page + 24 + kIndir * 4, 0x5c, kKey);
    KT_CHECK_EQ(run(dev, page), 0);
    KT_CHECK_EQ(page[1], 2u);
    KT_CHECK(kt_ctxs[2].indir[0] == 3 && kt_ctxs[2].indir[1] == 2 && kt_ctxs[2].key[39] == 0x5c &&
             kt_ctxs[2].hfunc == 2);
    // The third is the last below the limit; a table naming a missing ring
    // makes none.
    rxfh_block(page, 0x47, ETH_RXFH_CONTEXT_ALLOC, kIndir, 0, 0, RXH_XFRM_NO_CHANGE);
    page[6 + 3] = kRings;
    KT_CHECK_EQ(run(dev, page), -EINVAL);
    rxfh_block(page, 0x47, ETH_RXFH_CONTEXT_ALLOC, 0, 0, 0, RXH_XFRM_NO_CHANGE);
    KT_CHECK_EQ(run(dev, page), 0);
    KT_CHECK_EQ(page[1], 3u);
    rxfh_block(page, 0x47, ETH_RXFH_CONTEXT_ALLOC, 0, 0, 0, RXH_XFRM_NO_CHANGE);
    KT_CHECK_EQ(run(dev, page), -ENOMEM);
    // Reads come from the stored copy; an unknown context is not there.
    rxfh_block(page, 0x46, 2, 0, 0, 0, 0);
    KT_CHECK_EQ(run(dev, page), 0);
    KT_CHECK(page[2] == kIndir && page[3] == kKey && ((u8*)page)[16] == 2);
    KT_CHECK_EQ(run(dev, page), 0);
    KT_CHECK(page[6] == 3 && page[7] == 2 && ((u8*)page)[24 + 32] == 0x5c);
    rxfh_block(page, 0x46, 9, 0, 0, 0, 0);
    KT_CHECK_EQ(run(dev, page), -ENOENT);
    // A change the driver refuses leaves the stored copy as it was; one it
    // takes keeps the table and changes function and key.
    kt_refuse_modify = true;
    rxfh_block(page, 0x47, 2, ETH_RXFH_INDIR_NO_CHANGE, kKey, 1, RXH_XFRM_NO_CHANGE);
    memset((u8*)page + 24, 0x11, kKey);
    KT_CHECK_EQ(run(dev, page), -EIO);
    kt_refuse_modify = false;
    rxfh_block(page, 0x46, 2, kIndir, kKey, 0, 0);
    KT_CHECK_EQ(run(dev, page), 0);
    KT_CHECK(((u8*)page)[16] == 2 && ((u8*)page)[24 + 32] == 0x5c);
    rxfh_block(page, 0x47, 2, ETH_RXFH_INDIR_NO_CHANGE, kKey, 1, RXH_XFRM_NO_CHANGE);
    memset((u8*)page + 24, 0x11, kKey);
    KT_CHECK_EQ(run(dev, page), 0);
    KT_CHECK(kt_ctxs[2].hfunc == 1 && kt_ctxs[2].key[0] == 0x11 && kt_ctxs[2].indir[0] == 3);
    // Symmetric hashing is checked against the context's own fields.
    kt_ctx_fields = 0x10;
    rxfh_block(page, 0x47, 2, ETH_RXFH_INDIR_NO_CHANGE, 0, 0, RXH_XFRM_SYM_XOR);
    KT_CHECK_EQ(run(dev, page), -EINVAL);
    kt_ctx_fields = 0x30;
    KT_CHECK_EQ(run(dev, page), 0);
    KT_CHECK_EQ(kt_ctxs[2].xfrm, RXH_XFRM_SYM_XOR);
    // Hash fields of a context reach the driver with the context named.
    memset(page, 0, 4096);
    page[0] = 0x29;
    page[1] = FLOW_RSS | 1;
    page[46] = 2;
    KT_CHECK_EQ(run(dev, page), 0);
    KT_CHECK_EQ(((u64*)page)[1], 0x30ull);
    // A flow rule may send to an existing context only; while it does, the
    // context stays, and its table holds receive queues against fewer
    // channels.
    memset(page, 0, 4096);
    page[0] = 0x32;
    page[4] = FLOW_RSS | 1;
    page[46] = 7;
    KT_CHECK_EQ(run(dev, page), -EINVAL);
    page[46] = 2;
    KT_CHECK_EQ(run(dev, page), 0);
    KT_CHECK_EQ(kt_rule_ctx, 2u);
    rxfh_block(page, 0x47, 2, 0, 0, 0, RXH_XFRM_NO_CHANGE);
    KT_CHECK_EQ(run(dev, page), -EBUSY);
    memset(page, 0, 4096);
    page[0] = 0x3d;
    page[8] = 3;
    KT_CHECK_EQ(run(dev, page), -EINVAL);
    memset(page, 0, 4096);
    page[0] = 0x31;
    page[4 + 40] = 5;
    KT_CHECK_EQ(run(dev, page), 0);
    rxfh_block(page, 0x47, 2, 0, 0, 0, RXH_XFRM_NO_CHANGE);
    KT_CHECK_EQ(run(dev, page), 0);
    KT_CHECK(!kt_ctxs[2].live && kt_removed == 1);
    rxfh_block(page, 0x46, 2, 0, 0, 0, 0);
    KT_CHECK_EQ(run(dev, page), -ENOENT);
    // Its identifier is free again.
    rxfh_block(page, 0x47, ETH_RXFH_CONTEXT_ALLOC, 0, 0, 0, RXH_XFRM_NO_CHANGE);
    KT_CHECK_EQ(run(dev, page), 0);
    KT_CHECK_EQ(page[1], 2u);
    ktest_user::unmap_data_for_kernel();
    // The three left go with the device.
    unregister_netdev(dev);
    KT_CHECK_EQ(kt_removed, 4);
    KT_CHECK(!kt_ctxs[1].live && !kt_ctxs[2].live && !kt_ctxs[3].live);
}

// Contexts whose hash fields, function and key are the main ones.
KTEST(ethtool_rss, shared_configuration_refuses_per_context_changes) {
    kt_reset();
    net_device* dev = ktest_netdev::make_ethtool(&kt_shared_ops);
    KT_ASSERT(dev);
    u32* page = (u32*)ktest_user::map_data_for_kernel();
    KT_ASSERT(page);
    struct {
        u32 key_size;
        u8 hfunc, xfrm;
        int want;
    } cases[] = {
        {kKey, 0, RXH_XFRM_NO_CHANGE, -EOPNOTSUPP},
        {0, 1, RXH_XFRM_NO_CHANGE, -EOPNOTSUPP},
        {0, 0, 0, -EOPNOTSUPP},
        {0, 0, RXH_XFRM_NO_CHANGE, 0},
    };
    for (auto& c : cases) {
        rxfh_block(page, 0x47, ETH_RXFH_CONTEXT_ALLOC, ETH_RXFH_INDIR_NO_CHANGE, c.key_size, c.hfunc, c.xfrm);
        KT_CHECK_EQ(run(dev, page), c.want);
    }
    memset(page, 0, 4096);
    page[0] = 0x29;
    page[1] = FLOW_RSS | 1;
    page[46] = 1;
    KT_CHECK_EQ(run(dev, page), -EINVAL);
    // No flow rule may name a context here.
    memset(page, 0, 4096);
    page[0] = 0x32;
    page[4] = FLOW_RSS | 1;
    page[46] = 1;
    KT_CHECK_EQ(run(dev, page), -EINVAL);
    ktest_user::unmap_data_for_kernel();
    unregister_netdev(dev);
    KT_CHECK_EQ(kt_removed, 1);
}

// socket(AF_NETLINK, SOCK_RAW, 0), then SIOCETHTOOL with the request at
// 0(31) (a new context, block at 256(31)) and at 64(31) (a read of context
// 1, block at 1024(31)); results at 2048(31).
#define USER_PROG(name, body)                                                  \
    extern "C" const u32 name[], name##_end[];                                 \
    __asm__(".section .rodata.ktest_user, \"a\"\n.balign 4\n"                  \
            ".globl " #name "\n" #name ":\n" body                              \
            ".globl " #name "_end\n" #name "_end:\n.previous\n")

USER_PROG(prog_rss_ctx,
          "  li 3, 16\n  li 4, 3\n  li 5, 0\n  li 0, 326\n  sc\n  mr 20, 3\n  stw 3, 2048(31)\n"
          "  mr 3, 20\n  li 4, 0\n  ori 4, 4, 0x8946\n  mr 5, 31\n  li 0, 54\n  sc\n  stw 3, 2052(31)\n"
          "  mr 3, 20\n  li 4, 0\n  ori 4, 4, 0x8946\n  addi 5, 31, 64\n  li 0, 54\n  sc\n  stw 3, 2056(31)\n"
          "  mr 3, 20\n  li 0, 6\n  sc\n"
          "  trap\n");

KTEST(ethtool_rss, context_through_siocethtool_from_user_mode) {
    kt_reset();
    net_device* dev = ktest_netdev::make_ethtool(&kt_ctx_ops);
    KT_ASSERT(dev);
    u32* d = ktest_user::data();
    memset(d, 0, 4096);
    strscpy((char*)d, dev->name, IFNAMSIZ);
    strscpy((char*)d + 64, dev->name, IFNAMSIZ);
    d[16 / 4] = (u32)ktest_user::kData + 256;
    d[(64 + 16) / 4] = (u32)ktest_user::kData + 1024;
    u32* create = d + 256 / 4;
    create[0] = 0x47;
    create[1] = ETH_RXFH_CONTEXT_ALLOC;
    create[2] = kIndir;
    ((u8*)create)[17] = RXH_XFRM_NO_CHANGE;
    for (u32 i = 0; i < kIndir; i++) create[6 + i] = kRings - 1;
    u32* read = d + 1024 / 4;
    read[0] = 0x46;
    read[1] = 1;
    read[2] = kIndir;
    read[3] = kKey;
    ktest_user::run(prog_rss_ctx, prog_rss_ctx_end);
    KT_CHECK((int)d[512] >= 0);
    KT_CHECK_EQ(d[513], 0u);
    KT_CHECK_EQ(create[1], 1u);
    KT_CHECK_EQ(d[514], 0u);
    KT_CHECK(read[6] == kRings - 1 && read[6 + kIndir - 1] == kRings - 1);
    KT_CHECK(kt_ctxs[1].live && kt_ctxs[1].indir[4] == kRings - 1);
    unregister_netdev(dev);
    KT_CHECK_EQ(kt_removed, 1);
}
