// Ethtool: the link-mode table and its legacy masks, string entries, the
// shape rules of tunables and coalescing, and the commands a driver with a
// full table answers through the ioctl entry (blocks in a user page).
#include <orvex/errno.h>
#include <orvex/ethtool.h>
#include <orvex/ktest.h>
#include <orvex/netdevice.h>
#include <orvex/rtnetlink.h>
#include <orvex/string.h>

#include "../../tests/ktest/user_program.h"
#include "../core/ktest_netdev.h"

KTEST(ethtool, link_modes_and_legacy_masks) {
    u32 map[ETHTOOL_LINK_MODE_WORDS] = {};
    u32 legacy = 0;
    map[0] = 1u << 31;  // 25000baseCR/Full
    KT_CHECK(ethtool_convert_link_mode_to_legacy_u32(&legacy, map));
    KT_CHECK_EQ(legacy, 1u << 31);
    map[1] = 1u << 2;  // 50000baseCR2/Full, bit 34
    KT_CHECK(!ethtool_convert_link_mode_to_legacy_u32(&legacy, map));
    KT_CHECK_EQ(legacy, 1u << 31);
    ethtool_convert_legacy_u32_to_link_mode(map, 0x2f);
    KT_CHECK(map[0] == 0x2f && !map[1] && !map[2] && !map[3]);
    struct {
        unsigned mode;
        const char* name;
        u32 speed;
        u8 lanes, min_pairs, pairs, duplex;
        const char* medium;
    } cases[] = {
        {0, "10baseT/Half", 10, 1, 2, 4, 0, "BaseT"},
        {5, "1000baseT/Full", 1000, 1, 4, 4, 1, "BaseT"},
        {6, "Autoneg", 0xffffffffu, 0, 0, 0, 255, "None"},
        {20, "10000baseR_FEC", 0xffffffffu, 0, 0, 0, 255, "None"},
        {23, "40000baseKR4/Full", 40000, 4, 0, 0, 1, "BaseK"},
        {67, "100baseT1/Full", 100, 1, 1, 1, 1, "BaseT"},
        {124, "1600000baseDR8_2/Full", 1600000, 8, 0, 0, 1, "BaseD"},
    };
    for (auto& c : cases) {
        const link_mode_info* m = ethtool_link_mode_param(c.mode);
        KT_CHECK_STREQ(ethtool_link_mode_names[c.mode], c.name);
        KT_CHECK_EQ(m->speed, c.speed);
        KT_CHECK_EQ(m->lanes, c.lanes);
        KT_CHECK_EQ(m->min_pairs, c.min_pairs);
        KT_CHECK_EQ(m->pairs, c.pairs);
        KT_CHECK_EQ(m->duplex, c.duplex);
        KT_CHECK_EQ((unsigned)m->mediums, 1u << ethtool_str_to_medium(c.medium));
    }
    KT_CHECK_EQ(ethtool_str_to_medium("BaseMLD"), 9);
    KT_CHECK_EQ(ethtool_str_to_medium("BaseQ"), 10);
}

KTEST(ethtool, strings_shapes_and_key) {
    u8 buf[64];
    memset(buf, 0xee, sizeof(buf));
    u8* p = buf;
    ethtool_sprintf(&p, "rx_queue_%u_packets", 3u);
    ethtool_puts(&p, "a-name-that-is-far-longer-than-thirty-two-bytes");
    KT_CHECK(p == buf + 64);
    KT_CHECK_STREQ((char*)buf, "rx_queue_3_packets");
    KT_CHECK(buf[31] == 0 && buf[20] == 0);
    KT_CHECK_EQ(strlen((char*)buf + 32), 31u);
    struct {
        u32 id, type, len;
        bool dev_ok, phy_ok;
    } shapes[] = {
        {1, ETHTOOL_TUNABLE_U32, 4, true, false}, {3, ETHTOOL_TUNABLE_U16, 2, true, true},
        {1, ETHTOOL_TUNABLE_U8, 1, false, true},  {5, ETHTOOL_TUNABLE_U32, 4, false, true},
        {7, ETHTOOL_TUNABLE_U32, 4, false, false}, {2, ETHTOOL_TUNABLE_U32, 2, false, false},
    };
    for (auto& s : shapes) {
        ethtool_tunable t = {0x48, s.id, s.type, s.len};
        KT_CHECK_EQ(ethtool_tunable_shape_ok(&t), s.dev_ok);
        KT_CHECK_EQ(ethtool_phy_tunable_shape_ok(&t), s.phy_ok);
    }
    ethtool_ops_table ops{};
    ops.supported_coalesce_params = 0x5;  // words 1 and 3
    ethtool_coalesce c = {0x0f, {}};
    c.params[0] = 10;
    c.params[2] = 1;
    KT_CHECK(ethtool_coalesce_fields_allowed(&ops, &c));
    c.params[1] = 1;
    KT_CHECK(!ethtool_coalesce_fields_allowed(&ops, &c));
    u8 k1[40], k2[16];
    ethtool_rss_key_fill(k1, sizeof(k1));
    ethtool_rss_key_fill(k2, sizeof(k2));
    KT_CHECK(!memcmp(k1, k2, sizeof(k2)));  // one key for the system
}

namespace {

ethtool_link_ksettings kt_ks;
u8 kt_eeprom[4096];
ethtool_coalesce kt_coalesce;
ethtool_channels kt_channels;
u32 kt_tunable;
int kt_set_channels_calls;
u32 kt_priv_flags;
ethtool_wolinfo kt_wol;
int kt_set_wol_calls;
ethtool_fecparam kt_fec;

int kt_get_ks(net_device*, ethtool_link_ksettings* ks) {
    *ks = kt_ks;
    return 0;
}
int kt_set_ks(net_device*, const ethtool_link_ksettings* ks) {
    kt_ks = *ks;
    return 0;
}
int kt_eeprom_len(net_device*) { return sizeof(kt_eeprom); }
int kt_get_eeprom(net_device*, ethtool_eeprom* ee, u8* data) {
    memcpy(data, kt_eeprom + ee->offset, ee->len);
    return 0;
}
int kt_get_coalesce(net_device*, ethtool_coalesce* c) {
    *c = kt_coalesce;
    return 0;
}
int kt_set_coalesce(net_device*, ethtool_coalesce* c) {
    kt_coalesce = *c;
    return 0;
}
void kt_get_channels(net_device*, ethtool_channels* ch) { *ch = kt_channels; }
int kt_set_channels(net_device*, ethtool_channels* ch) {
    kt_set_channels_calls++;
    kt_channels.combined_count = ch->combined_count;
    kt_channels.rx_count = ch->rx_count;
    return 0;
}
int kt_get_tunable(net_device*, const ethtool_tunable*, void* data) {
    memcpy(data, &kt_tunable, 4);
    return 0;
}
int kt_set_tunable(net_device*, const ethtool_tunable*, const void* data) {
    memcpy(&kt_tunable, data, 4);
    return 0;
}

u32 kt_get_priv(net_device*) { return kt_priv_flags; }
int kt_set_priv(net_device*, u32 flags) {
    if (flags & ~3u) return -EINVAL;
    kt_priv_flags = flags;
    return 0;
}

void kt_get_wol(net_device*, ethtool_wolinfo* w) { *w = kt_wol; }
int kt_set_wol(net_device*, ethtool_wolinfo* w) {
    kt_set_wol_calls++;
    kt_wol.wolopts = w->wolopts;
    return 0;
}
int kt_get_fec(net_device*, ethtool_fecparam* f) {
    *f = kt_fec;
    return 0;
}
int kt_set_fec(net_device*, ethtool_fecparam* f) {
    kt_fec = *f;
    return 0;
}

bool kt_testing_seen;
int kt_sset_count(net_device*, int set) { return set == 0 ? 2 : -EOPNOTSUPP; }
void kt_strings(net_device*, u32, u8*) {}
void kt_self_test(net_device* dev, u32* test, u64* data) {
    kt_testing_seen = netif_testing(dev);
    test[1] |= 2;  // one test failed
    data[0] = 0;
    data[1] = 5;
}
ethtool_coalesce kt_queue_coalesce[4];
int kt_get_queue(net_device*, u32 q, ethtool_coalesce* c) {
    if (q >= 4) return -EINVAL;
    *c = kt_queue_coalesce[q];
    return 0;
}
int kt_set_queue(net_device*, u32 q, ethtool_coalesce* c) {
    if (q >= 4 || c->params[0] == 99) return -EINVAL;  // 99: a value the queue refuses
    kt_queue_coalesce[q] = *c;
    return 0;
}
int kt_regs_len(net_device*) { return 64; }
void kt_get_regs(net_device*, u32* version, u32 len, void* data) {
    *version = 7;
    for (u32 i = 0; i < len; i++) ((u8*)data)[i] = (u8)(0x40 + i);
}
int kt_reset(net_device*, u32* flags) {
    *flags &= ~0x3u;  // resets only the two lowest components
    return 0;
}

const ethtool_ops_table kt_tool_ops = [] {
    ethtool_ops_table t{};
    t.get_sset_count = kt_sset_count;
    t.get_strings = kt_strings;
    t.self_test = kt_self_test;
    t.get_per_queue_coalesce = kt_get_queue;
    t.set_per_queue_coalesce = kt_set_queue;
    t.get_regs_len = kt_regs_len;
    t.get_regs = kt_get_regs;
    t.reset = kt_reset;
    t.get_wol = kt_get_wol;
    t.set_wol = kt_set_wol;
    t.get_fecparam = kt_get_fec;
    t.set_fecparam = kt_set_fec;
    t.get_priv_flags = kt_get_priv;
    t.set_priv_flags = kt_set_priv;
    t.supported_coalesce_params = 0x3;
    t.get_link_ksettings = kt_get_ks;
    t.set_link_ksettings = kt_set_ks;
    t.get_eeprom_len = kt_eeprom_len;
    t.get_eeprom = kt_get_eeprom;
    t.get_coalesce = kt_get_coalesce;
    t.set_coalesce = kt_set_coalesce;
    t.get_channels = kt_get_channels;
    t.set_channels = kt_set_channels;
    t.get_tunable = kt_get_tunable;
    t.set_tunable = kt_set_tunable;
    return t;
}();

// Runs one command on the device with the block in the user page.
int run(net_device* dev, u32* page) {
    ifreq_record ifr = {};
    strscpy(ifr.ifr_name, dev->name, sizeof(ifr.ifr_name));
    return ethtool_ioctl_entry(&init_net, &ifr, as_user_ptr<void>(page));
}

}  // namespace

KTEST(ethtool, commands_of_a_full_driver_table) {
    net_device* dev = ktest_netdev::make_ethtool(&kt_tool_ops);
    KT_ASSERT(dev);
    u32* page = (u32*)ktest_user::map_data_for_kernel();
    KT_ASSERT(page);
    kt_ks = {};
    kt_ks.base.speed = 100000;
    kt_ks.base.duplex = 1;
    kt_ks.link_modes.supported[0] = 1u << 5;
    kt_ks.link_modes.supported[1] = 1u << 4;  // 100000baseKR4/Full, beyond the legacy mask
    // Link settings: the size handshake, then the bitmaps.
    memset(page, 0, 4096);
    page[0] = 0x4c;
    KT_CHECK_EQ(run(dev, page), 0);
    KT_CHECK_EQ((int)(s8)((u8*)page)[15], -4);
    KT_CHECK_EQ(page[1], 0u);
    ((u8*)page)[15] = 4;
    KT_CHECK_EQ(run(dev, page), 0);
    KT_CHECK_EQ(page[1], 100000u);
    KT_CHECK_EQ(page[12], 1u << 5);
    KT_CHECK_EQ(page[13], 1u << 4);
    // The legacy block: the speed in two halves, the first 32 modes.
    memset(page, 0, 4096);
    page[0] = 0x01;
    KT_CHECK_EQ(run(dev, page), 0);
    KT_CHECK_EQ(page[1], 1u << 5);
    KT_CHECK_EQ(((u16*)page)[6], (u16)(100000 & 0xffff));
    KT_CHECK_EQ(((u16*)page)[14], (u16)(100000 >> 16));
    page[0] = 0x02;
    page[6] = 1;  // a latency field
    KT_CHECK_EQ(run(dev, page), -EINVAL);
    page[6] = 0;
    ((u16*)page)[6] = 1000;
    ((u16*)page)[14] = 0;
    KT_CHECK_EQ(run(dev, page), 0);
    KT_CHECK_EQ(kt_ks.base.speed, 1000u);
    KT_CHECK_EQ(kt_ks.link_modes.supported[1], 0u);
    // EEPROM: the range is checked before anything is read.
    for (unsigned i = 0; i < sizeof(kt_eeprom); i++) kt_eeprom[i] = (u8)(i * 7);
    struct {
        u32 offset, len;
        int want;
    } reads[] = {{4090, 10, -EINVAL}, {0, 0, -EINVAL}, {0xfffffff0u, 0x20, -EINVAL}, {1000, 300, 0}};
    for (auto& r : reads) {
        memset(page, 0, 4096);
        page[0] = 0x0b;
        page[2] = r.offset;
        page[3] = r.len;
        KT_CHECK_EQ(run(dev, page), r.want);
    }
    KT_CHECK(page[2] == 1000 && page[3] == 300 && !memcmp(page + 4, kt_eeprom + 1000, 300));
    // Coalescing: only the parameters the driver names.
    memset(page, 0, 4096);
    page[0] = 0x0f;
    page[1] = 5;
    page[3] = 9;  // word 3: not supported
    KT_CHECK_EQ(run(dev, page), -EOPNOTSUPP);
    page[3] = 0;
    page[2] = 8;
    KT_CHECK_EQ(run(dev, page), 0);
    KT_CHECK(kt_coalesce.params[0] == 5 && kt_coalesce.params[1] == 8);
    // Channels: unchanged requests, maxima, a direction left without queues.
    kt_channels = {0x3c, 0, 0, 0, 4, 0, 0, 0, 2};
    kt_set_channels_calls = 0;
    struct {
        u32 rx, tx, combined;
        int want;
    } chans[] = {{0, 0, 2, 0}, {0, 0, 5, -EINVAL}, {1, 0, 0, -EINVAL}, {0, 0, 3, 0}};
    for (auto& c : chans) {
        memset(page, 0, 4096);
        page[0] = 0x3d;
        page[5] = c.rx;
        page[6] = c.tx;
        page[8] = c.combined;
        KT_CHECK_EQ(run(dev, page), c.want);
    }
    KT_CHECK_EQ(kt_set_channels_calls, 1);
    KT_CHECK_EQ(kt_channels.combined_count, 3u);
    // Tunables: the shape first, then the driver.
    memset(page, 0, 4096);
    page[0] = 0x49;
    page[1] = 1;
    page[2] = ETHTOOL_TUNABLE_U32;
    page[3] = 4;
    page[4] = 256;
    KT_CHECK_EQ(run(dev, page), 0);
    KT_CHECK_EQ(kt_tunable, 256u);
    page[0] = 0x48;
    page[4] = 0;
    KT_CHECK_EQ(run(dev, page), 0);
    KT_CHECK_EQ(page[4], 256u);
    page[2] = ETHTOOL_TUNABLE_U16;
    KT_CHECK_EQ(run(dev, page), -EINVAL);
    // PHY tunable 1 (downshift) is not device tunable 1: a driver without
    // PHY tunables has none to give.
    page[0] = 0x4e;
    page[2] = ETHTOOL_TUNABLE_U8;
    page[3] = 1;
    KT_CHECK_EQ(run(dev, page), -EOPNOTSUPP);
    // Private flags: the driver decides which it knows.
    memset(page, 0, 4096);
    page[0] = 0x28;
    page[1] = 2;
    KT_CHECK_EQ(run(dev, page), 0);
    page[1] = 4;
    KT_CHECK_EQ(run(dev, page), -EINVAL);
    page[0] = 0x27;
    KT_CHECK_EQ(run(dev, page), 0);
    KT_CHECK_EQ(page[1], 2u);
    // Wake-on-LAN: only supported options, nothing done when unchanged.
    kt_wol = {0x05, 0x22, 0, {}, {}};
    kt_set_wol_calls = 0;
    struct {
        u32 opts;
        int want, calls;
        bool armed;
    } wols[] = {{0x01, -EINVAL, 0, false}, {0x00, 0, 0, false}, {0x20, 0, 1, true}, {0x00, 0, 2, false}};
    for (auto& w : wols) {
        memset(page, 0, 4096);
        page[0] = 0x06;
        page[2] = w.opts;
        KT_CHECK_EQ(run(dev, page), w.want);
        KT_CHECK_EQ(kt_set_wol_calls, w.calls);
        KT_CHECK_EQ(dev->wol_enabled != 0, w.armed);
    }
    // Forward error correction: "none" cannot be configured; what the
    // caller sent as active and reserved is cleared.
    memset(page, 0, 4096);
    page[0] = 0x51;
    page[2] = ETHTOOL_FEC_NONE | 4;
    KT_CHECK_EQ(run(dev, page), -EINVAL);
    page[2] = 0;
    KT_CHECK_EQ(run(dev, page), -EINVAL);
    page[1] = 8;
    page[2] = 4;
    page[3] = 9;
    KT_CHECK_EQ(run(dev, page), 0);
    KT_CHECK(kt_fec.fec == 4 && !kt_fec.active_fec && !kt_fec.reserved);
    // Per-queue coalescing of queues 1 and 2: read back in order; a write
    // refused by the second queue leaves both as they were.
    for (u32 q = 0; q < 4; q++) kt_queue_coalesce[q] = {0x0e, {q * 10}};
    memset(page, 0, 4096);
    page[0] = 0x4b;
    page[1] = 0x0e;
    page[2] = 0x6;
    KT_CHECK_EQ(run(dev, page), 0);
    KT_CHECK(page[130 + 1] == 10 && page[130 + 23 + 1] == 20);
    page[1] = 0x0f;
    page[130 + 1] = 11;
    page[130 + 23 + 1] = 99;
    KT_CHECK_EQ(run(dev, page), -EINVAL);
    KT_CHECK(kt_queue_coalesce[1].params[0] == 10 && kt_queue_coalesce[2].params[0] == 20);
    page[130 + 23 + 1] = 21;
    KT_CHECK_EQ(run(dev, page), 0);
    KT_CHECK(kt_queue_coalesce[1].params[0] == 11 && kt_queue_coalesce[2].params[0] == 21);
    page[1] = 0x0e;
    page[0] = 0x4b;
    ((u32*)page)[1] = 0x10;  // only coalescing goes per queue
    KT_CHECK_EQ(run(dev, page), -EOPNOTSUPP);
    // Self-test: the device is testing while the driver runs it.
    memset(page, 0, 4096);
    page[0] = 0x1a;
    KT_CHECK_EQ(run(dev, page), 0);
    KT_CHECK(kt_testing_seen && !netif_testing(dev));
    KT_CHECK(page[1] == 2 && page[3] == 2);
    KT_CHECK(((u64*)(page + 4))[0] == 0 && ((u64*)(page + 4))[1] == 5);
    // Register dump: at most the driver's length, after the header.
    memset(page, 0xee, 4096);
    page[0] = 0x04;
    page[2] = 1000;
    KT_CHECK_EQ(run(dev, page), 0);
    KT_CHECK(page[1] == 7 && page[2] == 64);
    KT_CHECK(((u8*)page)[12] == 0x40 && ((u8*)page)[12 + 63] == 0x40 + 63 && ((u8*)page)[12 + 64] == 0xee);
    // Reset: the bits of the components reset are cleared.
    memset(page, 0, 4096);
    page[0] = 0x34;
    page[1] = 0xf;
    KT_CHECK_EQ(run(dev, page), 0);
    KT_CHECK_EQ(page[1], 0xcu);
    ktest_user::unmap_data_for_kernel();
    unregister_netdev(dev);
}

namespace {

int id_states[8];
int id_calls;
int kt_phys_id(net_device*, int state) {
    if (id_calls < 8) id_states[id_calls] = state;
    id_calls++;
    if (state == ETHTOOL_ID_ACTIVE) return 50;  // blink at 50 Hz
    return id_calls == 5 ? -EIO : 0;            // the fourth blink step fails
}
ethtool_flash kt_flashed;
int kt_flash(net_device*, ethtool_flash* req) {
    kt_flashed = *req;
    return 0;
}
u32 kt_dump_flag;
int kt_set_dump(net_device*, ethtool_dump* d) {
    kt_dump_flag = d->flag;
    return 0;
}
int kt_dump_flag_get(net_device*, ethtool_dump* d) {
    d->version = 3;
    d->flag = kt_dump_flag;
    d->len = 40;
    return 0;
}
int kt_dump_data(net_device*, ethtool_dump* d, void* data) {
    memset(data, 0x5a, d->len);
    return 0;
}
u8 kt_module[256];
int kt_module_info(net_device*, ethtool_modinfo* m) {
    m->type = 3;
    m->eeprom_len = sizeof(kt_module);
    return 0;
}
int kt_module_eeprom(net_device*, ethtool_eeprom* ee, u8* data) {
    memcpy(data, kt_module + ee->offset, ee->len);
    return 0;
}
ethtool_keee kt_eee;
int kt_get_eee(net_device*, ethtool_keee* e) {
    *e = kt_eee;
    return 0;
}
int kt_set_eee(net_device*, ethtool_keee* e) {
    kt_eee = *e;
    return 0;
}
int kt2_sset_count(net_device*, int set) { return set == 7 ? 3 : -EOPNOTSUPP; }
void kt_phy_stats(net_device*, void*, u64* data) {
    for (int i = 0; i < 3; i++) data[i] = 100 + i;
}
u32 kt_indir[8];
u8 kt_key[40];
u8 kt_xfrm;
u32 kt_rule_count;
int kt_rxnfc(net_device*, ethtool_rxnfc* info, u32* locs) {
    switch (info->cmd) {
    case 0x2e: info->rule_cnt = kt_rule_count; return 0;
    case 0x2f: info->fs.ring_cookie = 3; return 0;  // every rule sends to queue 3
    case 0x2d: info->data = 4; return 0;
    case 0x29: info->data = 0x10; return 0;  // the source address alone
    case 0x30:
        for (u32 i = 0; i < info->rule_cnt; i++) locs[i] = 10 + i;
        return 0;
    }
    return -EOPNOTSUPP;
}
int kt_set_rxnfc(net_device*, ethtool_rxnfc* info) {
    info->fs.location = 7;  // where the driver put the rule
    return 0;
}
u32 kt_indir_size(net_device*) { return 8; }
u32 kt_key_size(net_device*) { return sizeof(kt_key); }
int kt_get_rxfh(net_device*, ethtool_rxfh_param* p) {
    if (p->indir) memcpy(p->indir, kt_indir, sizeof(kt_indir));
    if (p->key) memcpy(p->key, kt_key, sizeof(kt_key));
    p->hfunc = 1;
    p->input_xfrm = kt_xfrm;
    return 0;
}
int kt_set_rxfh(net_device*, ethtool_rxfh_param* p, netlink_ext_ack*) {
    if (p->indir) memcpy(kt_indir, p->indir, sizeof(kt_indir));
    if (p->key) memcpy(kt_key, p->key, sizeof(kt_key));
    if (p->input_xfrm != RXH_XFRM_NO_CHANGE) kt_xfrm = p->input_xfrm;
    return 0;
}

bool kt_rtnl_seen;
int kt_hw_get_ks(net_device*, ethtool_link_ksettings* ks) {
    kt_rtnl_seen = rtnl_is_locked();
    *ks = {};
    return 0;
}

const ethtool_ops_table kt_hw_ops = [] {
    ethtool_ops_table t{};
    t.set_phys_id = kt_phys_id;
    t.flash_device = kt_flash;
    t.set_dump = kt_set_dump;
    t.get_dump_flag = kt_dump_flag_get;
    t.get_dump_data = kt_dump_data;
    t.get_module_info = kt_module_info;
    t.get_module_eeprom = kt_module_eeprom;
    t.get_eee = kt_get_eee;
    t.set_eee = kt_set_eee;
    t.get_sset_count = kt2_sset_count;
    t.get_strings = kt_strings;
    t.get_ethtool_phy_stats = kt_phy_stats;
    t.get_rxnfc = kt_rxnfc;
    t.set_rxnfc = kt_set_rxnfc;
    t.get_rxfh_indir_size = kt_indir_size;
    t.get_rxfh_key_size = kt_key_size;
    t.get_rxfh = kt_get_rxfh;
    t.set_rxfh = kt_set_rxfh;
    t.supported_input_xfrm = RXH_XFRM_SYM_XOR;
    t.get_channels = kt_get_channels;
    t.set_channels = kt_set_channels;
    t.get_link_ksettings = kt_hw_get_ks;
    return t;
}();

}  // namespace

KTEST(ethtool, identify_flash_dump_module_eee) {
    net_device* dev = ktest_netdev::make_ethtool(&kt_hw_ops);
    KT_ASSERT(dev);
    u32* page = (u32*)ktest_user::map_data_for_kernel();
    KT_ASSERT(page);
    // Identify for a second at 50 Hz: the steps alternate on and off until
    // the driver fails one; the driver is always told to stop.
    memset(page, 0, 4096);
    page[0] = 0x1c;
    page[1] = 1;
    id_calls = 0;
    KT_CHECK_EQ(run(dev, page), -EIO);
    const int states[] = {ETHTOOL_ID_ACTIVE, ETHTOOL_ID_ON, ETHTOOL_ID_OFF, ETHTOOL_ID_ON, ETHTOOL_ID_OFF,
                          ETHTOOL_ID_INACTIVE};
    KT_CHECK_EQ(id_calls, 6);
    for (int i = 0; i < 6; i++) KT_CHECK_EQ(id_states[i], states[i]);
    KT_CHECK(!dev->ethtool_identifying);
    dev->ethtool_identifying = 1;  // another one runs
    KT_CHECK_EQ(run(dev, page), -EBUSY);
    dev->ethtool_identifying = 0;
    // Flash: the request as sent, its name always ended.
    memset(page, 'f', 4096);
    page[0] = 0x33;
    page[1] = 2;
    KT_CHECK_EQ(run(dev, page), 0);
    KT_CHECK(kt_flashed.region == 2 && strlen(kt_flashed.data) == 127);
    // Dump: the flag set, then at most the driver's length.
    memset(page, 0, 4096);
    page[0] = 0x3e;
    page[2] = 1;
    KT_CHECK_EQ(run(dev, page), 0);
    page[0] = 0x3f;
    KT_CHECK_EQ(run(dev, page), 0);
    KT_CHECK(page[1] == 3 && page[2] == 1 && page[3] == 40);
    page[0] = 0x40;
    page[3] = 100;
    KT_CHECK_EQ(run(dev, page), 0);
    KT_CHECK(page[3] == 40 && ((u8*)page)[16] == 0x5a && ((u8*)page)[16 + 39] == 0x5a && ((u8*)page)[16 + 40] == 0);
    // Module: refused while its firmware is flashed; its EEPROM by range.
    for (unsigned i = 0; i < sizeof(kt_module); i++) kt_module[i] = (u8)(255 - i);
    memset(page, 0, 4096);
    page[0] = 0x42;
    dev->module_fw_flash_in_progress = 1;
    KT_CHECK_EQ(run(dev, page), -EBUSY);
    dev->module_fw_flash_in_progress = 0;
    KT_CHECK_EQ(run(dev, page), 0);
    KT_CHECK(page[1] == 3 && page[2] == 256);
    struct {
        u32 offset, len;
        int want;
    } reads[] = {{250, 10, -EINVAL}, {10, 20, 0}};
    for (auto& r : reads) {
        memset(page, 0, 4096);
        page[0] = 0x43;
        page[2] = r.offset;
        page[3] = r.len;
        KT_CHECK_EQ(run(dev, page), r.want);
    }
    KT_CHECK(page[3] == 20 && !memcmp(page + 4, kt_module + 10, 20));
    // Energy-efficient Ethernet in the 32-bit block, both ways.
    kt_eee = {};
    kt_eee.supported[0] = 0x28;
    kt_eee.supported[1] = 1;  // beyond the legacy block
    kt_eee.eee_enabled = true;
    kt_eee.tx_lpi_timer = 30;
    memset(page, 0, 4096);
    page[0] = 0x44;
    KT_CHECK_EQ(run(dev, page), 0);
    KT_CHECK(page[1] == 0x28 && page[5] == 1 && page[7] == 30);
    page[0] = 0x45;
    page[2] = 0x8;
    page[7] = 60;
    KT_CHECK_EQ(run(dev, page), 0);
    KT_CHECK(kt_eee.advertised[0] == 0x8 && !kt_eee.advertised[1] && kt_eee.tx_lpi_timer == 60);
    // PHY statistics come from the driver's routine (no PHY layer).
    memset(page, 0, 4096);
    page[0] = 0x4a;
    KT_CHECK_EQ(run(dev, page), 0);
    KT_CHECK(page[1] == 3 && ((u64*)(page + 2))[0] == 100 && ((u64*)(page + 2))[2] == 102);
    ktest_user::unmap_data_for_kernel();
    unregister_netdev(dev);
}

// A device with its own instance lock runs a command under the routing-
// netlink lock only when its table's flag word asks for it.
KTEST(ethtool, instance_locked_device_takes_rtnl_when_asked) {
    static ethtool_ops_table asking;
    asking = kt_hw_ops;
    asking.rtnl_cmds = 1u << 0;  // the link-settings commands
    net_device* dev = ktest_netdev::make_ethtool(&kt_hw_ops, true);
    KT_ASSERT(dev);
    u32* page = (u32*)ktest_user::map_data_for_kernel();
    KT_ASSERT(page);
    memset(page, 0, 4096);
    page[0] = 0x01;
    kt_rtnl_seen = true;
    KT_CHECK_EQ(run(dev, page), 0);
    KT_CHECK(!kt_rtnl_seen);
    dev->tool_ops = &asking;
    KT_CHECK_EQ(run(dev, page), 0);
    KT_CHECK(kt_rtnl_seen);
    dev->tool_ops = &kt_hw_ops;
    ktest_user::unmap_data_for_kernel();
    unregister_netdev(dev);
}

KTEST(ethtool, rss_table_configuration_and_flow_rules) {
    net_device* dev = ktest_netdev::make_ethtool(&kt_hw_ops);
    KT_ASSERT(dev);
    u32* page = (u32*)ktest_user::map_data_for_kernel();
    KT_ASSERT(page);
    for (u32 i = 0; i < 8; i++) kt_indir[i] = i % 4;
    kt_xfrm = 0;
    // The indirection table: its size, then its entries.
    memset(page, 0, 4096);
    page[0] = 0x38;
    KT_CHECK_EQ(run(dev, page), 0);
    KT_CHECK_EQ(page[1], 8u);
    KT_CHECK_EQ(run(dev, page), 0);
    KT_CHECK(page[2] == 0 && page[5] == 3 && page[9] == 3);
    page[1] = 4;
    KT_CHECK_EQ(run(dev, page), -EINVAL);
    // Entries must name existing rings (4 here).
    memset(page, 0, 4096);
    page[0] = 0x39;
    page[1] = 8;
    page[2 + 5] = 4;
    KT_CHECK_EQ(run(dev, page), -EINVAL);
    page[2 + 5] = 3;
    KT_CHECK_EQ(run(dev, page), 0);
    KT_CHECK(kt_indir[5] == 3 && kt_indir[0] == 0);
    // A table the user set holds its queues against fewer channels.
    kt_channels = {0x3c, 0, 0, 0, 4, 0, 0, 0, 4};
    kt_set_channels_calls = 0;
    memset(page, 0, 4096);
    page[0] = 0x3d;
    page[8] = 3;
    KT_CHECK_EQ(run(dev, page), -EINVAL);
    // The default table gives that up again.
    memset(page, 0, 4096);
    page[0] = 0x39;
    KT_CHECK_EQ(run(dev, page), 0);
    KT_CHECK(kt_indir[5] == 1 && kt_indir[7] == 3);
    memset(page, 0, 4096);
    page[0] = 0x3d;
    page[8] = 3;
    KT_CHECK_EQ(run(dev, page), 0);
    KT_CHECK_EQ(kt_set_channels_calls, 1);
    // The whole configuration: sizes alone, then table and key.
    for (unsigned i = 0; i < sizeof(kt_key); i++) kt_key[i] = (u8)i;
    memset(page, 0, 4096);
    page[0] = 0x46;
    KT_CHECK_EQ(run(dev, page), 0);
    KT_CHECK(page[2] == 8 && page[3] == 40 && ((u8*)page)[16] == 1 && page[7] == 0);
    KT_CHECK_EQ(run(dev, page), 0);
    KT_CHECK(page[6 + 7] == 3 && ((u8*)page)[24 + 32 + 39] == 39);
    struct {
        u32 word, value;
        int want;
    } bad[] = {
        {5, 1, -EINVAL},           // a reserved word
        {1, 2, -EOPNOTSUPP},       // another context
        {2, 4, -EINVAL},           // a table size other than the device's
        {4, 5u << 16, -EINVAL},    // an input transform of 5
        {4, 2u << 16, -EOPNOTSUPP}, // one the driver does not offer
    };
    for (auto& b : bad) {
        memset(page, 0, 4096);
        page[0] = 0x47;
        page[2] = ETH_RXFH_INDIR_NO_CHANGE;
        ((u8*)page)[17] = RXH_XFRM_NO_CHANGE;
        if (b.word == 4) page[4] = b.value;
        else page[b.word] = b.value;
        KT_CHECK_EQ(run(dev, page), b.want);
    }
    // Symmetric hashing needs symmetric fields for every flow type: the
    // driver hashes on the source address alone here.
    memset(page, 0, 4096);
    page[0] = 0x47;
    page[2] = ETH_RXFH_INDIR_NO_CHANGE;
    ((u8*)page)[17] = RXH_XFRM_SYM_XOR;
    KT_CHECK_EQ(run(dev, page), -EINVAL);
    // A new key, the table left alone.
    memset(page, 0, 4096);
    page[0] = 0x47;
    page[2] = ETH_RXFH_INDIR_NO_CHANGE;
    page[3] = 40;
    ((u8*)page)[17] = RXH_XFRM_NO_CHANGE;
    memset((u8*)page + 24, 0x77, 40);
    KT_CHECK_EQ(run(dev, page), 0);
    KT_CHECK(kt_key[0] == 0x77 && kt_key[39] == 0x77 && kt_indir[5] == 1);
    // Flow rules: the ring count, all locations (bounded), inserts that
    // name an RSS context the device does not have, mismatched commands.
    memset(page, 0, 4096);
    page[0] = 0x2d;
    KT_CHECK_EQ(run(dev, page), 0);
    KT_CHECK_EQ(((u64*)page)[1], 4ull);
    page[0] = 0x30;
    page[46] = 2000000;
    KT_CHECK_EQ(run(dev, page), -ENOMEM);
    page[46] = 3;
    KT_CHECK_EQ(run(dev, page), 0);
    KT_CHECK(page[47] == 10 && page[49] == 12);
    memset(page, 0, 4096);
    page[0] = 0x32;
    page[4] = FLOW_RSS | 1;
    page[46] = 3;
    KT_CHECK_EQ(run(dev, page), -EINVAL);
    page[4] = 1;
    KT_CHECK_EQ(run(dev, page), 0);
    KT_CHECK_EQ(page[4 + 40], 7u);
    memset(page, 0, 4096);
    page[0] = 0x29;
    page[1] = 1;
    KT_CHECK_EQ(run(dev, page), 0);
    KT_CHECK_EQ(((u64*)page)[1], 0x10ull);
    // A flow rule to queue 3 holds it against fewer channels too.
    kt_rule_count = 1;
    memset(page, 0, 4096);
    page[0] = 0x3d;
    page[8] = 2;
    KT_CHECK_EQ(run(dev, page), -EINVAL);
    kt_rule_count = 0;
    KT_CHECK_EQ(run(dev, page), 0);
    ktest_user::unmap_data_for_kernel();
    unregister_netdev(dev);
}
