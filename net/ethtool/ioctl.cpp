// The ethtool device ioctl: the entry with its locking, the permission
// check and the commands that query and change a device through its
// ethtool operations.
#include <orvex/bug.h>
#include <orvex/capability.h>
#include <orvex/errno.h>
#include <orvex/ethtool.h>
#include <orvex/netdev_queues.h>
#include <orvex/netdevice.h>
#include <orvex/netlink.h>
#include <orvex/printk.h>
#include <orvex/rtnetlink.h>
#include <orvex/slab.h>
#include <orvex/socket.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>
#include <orvex/uaccess.h>
#include <orvex/version.h>
#include <orvex/xdp.h>

#include "../core/dev_internal.h"
#include "ioctl_cmds.h"

const char ethtool_feature_names[64][32] = {
    "tx-scatter-gather", "tx-checksum-ipv4", "", "tx-checksum-ip-generic", "tx-checksum-ipv6", "highdma",
    "tx-scatter-gather-fraglist", "tx-vlan-hw-insert", "rx-vlan-hw-parse", "rx-vlan-filter", "vlan-challenged",
    "tx-generic-segmentation", "", "", "rx-gro", "rx-lro", "tx-tcp-segmentation", "tx-gso-robust",
    "tx-tcp-ecn-segmentation", "tx-tcp-mangleid-segmentation", "tx-tcp6-segmentation", "tx-fcoe-segmentation",
    "tx-gre-segmentation", "tx-gre-csum-segmentation", "tx-ipxip4-segmentation", "tx-ipxip6-segmentation",
    "tx-udp_tnl-segmentation", "tx-udp_tnl-csum-segmentation", "tx-gso-partial", "tx-tunnel-remcsum-segmentation",
    "tx-sctp-segmentation", "tx-esp-segmentation", "", "tx-udp-segmentation", "tx-gso-list",
    "tx-tcp-accecn-segmentation", "tx-checksum-fcoe-crc", "tx-checksum-sctp", "rx-ntuple-filter", "rx-hashing",
    "rx-checksum", "tx-nocache-copy", "loopback", "rx-fcs", "rx-all", "tx-vlan-stag-hw-insert",
    "rx-vlan-stag-hw-parse", "rx-vlan-stag-filter", "l2-fwd-offload", "hw-tc-offload", "esp-hw-offload",
    "esp-tx-csum-hw-offload", "rx-udp_tunnel-port-offload", "tls-hw-tx-offload", "tls-hw-rx-offload", "rx-gro-hw",
    "", "rx-gro-list", "macsec-hw-offload", "rx-udp-gro-forwarding", "hsr-tag-ins-offload", "hsr-tag-rm-offload",
    "hsr-fwd-offload", "hsr-dup-offload",
};

const char rss_hash_func_strings[3][32] = {"toeplitz", "xor", "crc32"};
const char tunable_strings[5][32] = {"Unspec", "rx-copybreak", "tx-copybreak", "pfc-prevention-tout",
                                     "tx-copybreak-buf-size"};
const char phy_tunable_strings[7][32] = {"Unspec", "phy-downshift", "phy-fast-link-down",
                                         "phy-energy-detect-power-down", "phy-short-cable-preset",
                                         "phy-lpf-bandwidth", "phy-dsp-eq-init-value"};

namespace {

// Commands open to everybody.
const u8 open_cmds[] = {0x01, 0x03, 0x07, 0x0a, 0x0e, 0x10, 0x12, 0x14, 0x16, 0x18, 0x1b, 0x1d,
                        0x1e, 0x20, 0x21, 0x23, 0x25, 0x27, 0x29, 0x2b, 0x2d, 0x2e, 0x2f, 0x30,
                        0x37, 0x38, 0x3a, 0x3c, 0x41, 0x44, 0x46, 0x48, 0x4a, 0x4c, 0x4e, 0x50};

bool cmd_is_open(u32 c) {
    for (u8 o : open_cmds)
        if (o == c) return true;
    return false;
}

struct legacy_flag {
    u32 flag;
    int bit;
};
const legacy_flag legacy_flags[] = {{0x8000, 15}, {0x100, 8}, {0x80, 7}, {0x8000000, 38}, {0x10000000, 39}};

struct drvinfo {
    u32 cmd;
    char driver[32], version[32], fw_version[32], bus_info[32], erom_version[32];
    char reserved2[12];
    u32 n_priv_flags, n_stats, testinfo_len, eedump_len, regdump_len;
};
static_assert(sizeof(drvinfo) == 196);

int get_drvinfo(net_device* dev, drvinfo* info) {
    memset(info, 0, sizeof(*info));
    info->cmd = 3;
    strscpy(info->version, UTS_RELEASE, sizeof(info->version));
    const ethtool_ops_table* ops = dev->tool_ops;
    if (ops->get_drvinfo) {
        ops->get_drvinfo(dev, (ethtool_drvinfo_record*)info);
    } else if (dev->dev.parent && dev->dev.parent->driver) {
        strscpy(info->bus_info, dev_name(dev->dev.parent), 32);
        strscpy(info->driver, dev->dev.parent->driver->name, 32);
    } else {
        return -EOPNOTSUPP;
    }
    int n;
    if ((n = ethtool_sset_count(dev, 2)) >= 0) info->n_priv_flags = (u32)n;
    if ((n = ethtool_sset_count(dev, 1)) >= 0) info->n_stats = (u32)n;
    if ((n = ethtool_sset_count(dev, 0)) >= 0) info->testinfo_len = (u32)n;
    if (ops->get_regs_len && (n = ops->get_regs_len(dev)) > 0) info->regdump_len = (u32)n;
    if (ops->get_eeprom_len) info->eedump_len = (u32)ops->get_eeprom_len(dev);
    return 0;
}

}  // namespace

u64 ethtool_legacy_feature_mask(u32 cmd) {
    switch (cmd) {
    case 0x14: case 0x15: return 1ull << 40;
    case 0x16: case 0x17: return (1ull << 1) | (1ull << 3) | (1ull << 4) | (1ull << 36) | (1ull << 37);
    case 0x18: case 0x19: return (1ull << 0) | (1ull << 6);
    case 0x1e: case 0x1f: return (1ull << 16) | (1ull << 18) | (1ull << 19) | (1ull << 20);
    case 0x23: case 0x24: return 1ull << 11;
    case 0x2b: case 0x2c: return 1ull << 14;
    }
    return 0;
}

int ethtool_sset_count(net_device* dev, u32 set) {
    switch (set) {
    case 4: return 64;
    case 5: return 3;
    case 6: return 5;
    case 8: return 7;
    case 9: return ETHTOOL_LINK_MODE_COUNT;
    }
    // Set 7 would come from the PHY layer; no PHY is ever attached.
    const ethtool_ops_table* ops = dev->tool_ops;
    if (ops->get_sset_count && ops->get_strings) return ops->get_sset_count(dev, (int)set);
    return -EOPNOTSUPP;
}

bool ethtool_coalesce_fields_allowed(const ethtool_ops_table* ops, const ethtool_coalesce* c) {
    u32 nonzero = 0;
    for (int i = 0; i < 22; i++)
        if (c->params[i]) nonzero |= 1u << i;
    return (ops->supported_coalesce_params & nonzero) == nonzero;
}

bool ethtool_tunable_shape_ok(const ethtool_tunable* t) {
    switch (t->id) {
    case 1: case 2: case 4: return t->type_id == ETHTOOL_TUNABLE_U32 && t->len == 4;
    case 3: return t->type_id == ETHTOOL_TUNABLE_U16 && t->len == 2;
    }
    return false;
}

bool ethtool_phy_tunable_shape_ok(const ethtool_tunable* t) {
    switch (t->id) {
    case 1: case 2: case 4: return t->type_id == ETHTOOL_TUNABLE_U8 && t->len == 1;
    case 3: return t->type_id == ETHTOOL_TUNABLE_U16 && t->len == 2;
    case 5: case 6: return t->type_id == ETHTOOL_TUNABLE_U32 && t->len == 4;
    }
    return false;
}

int ethtool_eeprom_read_pages(net_device* dev, user_ptr<void> user, ethtool_eeprom_reader reader, u32 total) {
    ethtool_eeprom ee;
    if (copy_from_user(&ee, user, sizeof(ee))) return -EFAULT;
    if (!ee.len || ee.offset + ee.len < ee.offset || ee.offset + ee.len > total) return -EINVAL;
    u8* data = (u8*)kzalloc(4096, GFP_KERNEL);
    if (!data) return -ENOMEM;
    u32 left = ee.len, start = ee.offset;
    user_ptr<u8> out = user_ptr_cast<u8>(user) + sizeof(ee);
    int err = 0;
    while (left > 0) {
        ee.len = left < 4096 ? left : 4096;
        err = reader(dev, &ee, data);
        if (err) break;
        if (!ee.len) {
            err = -EIO;
            break;
        }
        if (copy_to_user(out, data, ee.len)) {
            err = -EFAULT;
            break;
        }
        out += ee.len;
        ee.offset += ee.len;
        left -= ee.len;
    }
    ee.len = (u32)(user_ptr_addr(out) - user_ptr_addr(user_ptr_cast<u8>(user) + sizeof(ee)));
    ee.offset = start;
    if (copy_to_user(user, &ee, sizeof(ee))) err = -EFAULT;
    kfree(data);
    return err;
}

// The ack text, or, when it does not fit the ack record, a warning.
static void floor_message(netlink_ext_ack* extack, const char* what, int queue) {
    char text[128];
    int n = snprintf(text, sizeof(text), "requested channel counts are too low for existing %s (%d)", what, queue);
    if (n < (int)sizeof(extack->_msg_buf)) {
        NL_SET_ERR_MSG_FMT(extack, "%s", text);
    } else if (net_ratelimit()) {
        pr_warn("truncated extack: %s\n", text);
    }
}

int ethtool_channel_floor_check(net_device* dev, const ethtool_channels* ch, netlink_ext_ack* extack) {
    // Flow rules, the user's indirection table, the tables of the RSS
    // contexts and memory providers hold receive queues.
    int rules = ethtool_rules_max_queue(dev), table = ethtool_user_indir_max_queue(dev);
    int contexts = ethtool_rss_ctx_max_queue(dev);
    if (contexts > table) table = contexts;
    int providers = (int)dev_rx_mp_queue_count(dev) - 1;
    int highest = rules > table ? rules : table;
    if (providers > highest) highest = providers;
    if (highest < 0 || (u64)ch->combined_count + ch->rx_count > (u64)highest) return 0;
    if (highest == table) floor_message(extack, "indirection table", table);
    else if (highest == providers) floor_message(extack, "memory provider setting", providers);
    else NL_SET_ERR_MSG(extack, "requested channel counts are too low for existing ntuple filter settings");
    return -EINVAL;
}

namespace {

int put_words(user_ptr<void> user, const u32* w, unsigned n) { return copy_to_user(user, w, n * 4) ? -EFAULT : 0; }

// Link settings with the three bitmaps; bits beyond the last mode are 0.
struct ksettings_block {
    ethtool_link_settings_base base;
    u32 maps[3 * ETHTOOL_LINK_MODE_WORDS];
};
static_assert(sizeof(ksettings_block) == 96);

void clear_high_modes(u32* map) { map[ETHTOOL_LINK_MODE_WORDS - 1] &= (1u << (ETHTOOL_LINK_MODE_COUNT % 32)) - 1; }

int link_ksettings_get(net_device* dev, user_ptr<void> user) {
    if (!dev->tool_ops->get_link_ksettings) return -EOPNOTSUPP;
    ksettings_block b;
    if (copy_from_user(&b.base, user, sizeof(b.base))) return -EFAULT;
    if (b.base.link_mode_masks_nwords != ETHTOOL_LINK_MODE_WORDS) {
        // The handshake: the caller asks again with the size given here.
        ethtool_link_settings_base h = {};
        h.cmd = 0x4c;
        h.link_mode_masks_nwords = -ETHTOOL_LINK_MODE_WORDS;
        return copy_to_user(user, &h, sizeof(h)) ? -EFAULT : 0;
    }
    ethtool_link_ksettings ks;
    int err = netif_get_link_ksettings(dev, &ks);
    if (err) return err;
    b.base = ks.base;
    b.base.cmd = 0x4c;
    b.base.link_mode_masks_nwords = ETHTOOL_LINK_MODE_WORDS;
    memset(b.base.reserved, 0, sizeof(b.base.reserved));
    memcpy(b.maps, &ks.link_modes, sizeof(b.maps));
    return copy_to_user(user, &b, sizeof(b)) ? -EFAULT : 0;
}

int link_ksettings_set(net_device* dev, user_ptr<void> user) {
    if (!dev->tool_ops->set_link_ksettings) return -EOPNOTSUPP;
    ksettings_block b;
    if (copy_from_user(&b.base, user, sizeof(b.base))) return -EFAULT;
    if (b.base.link_mode_masks_nwords != ETHTOOL_LINK_MODE_WORDS) return -EINVAL;
    if (copy_from_user(&b, user, sizeof(b))) return -EFAULT;
    // Read again: the user may have changed the block in between.
    if (b.base.link_mode_masks_nwords != ETHTOOL_LINK_MODE_WORDS) return -EINVAL;
    if (b.base.master_slave_cfg || b.base.master_slave_state) return -EINVAL;
    ethtool_link_ksettings ks = {};
    ks.base = b.base;
    memcpy(&ks.link_modes, b.maps, sizeof(b.maps));
    clear_high_modes(ks.link_modes.supported);
    clear_high_modes(ks.link_modes.advertising);
    clear_high_modes(ks.link_modes.lp_advertising);
    return dev->tool_ops->set_link_ksettings(dev, &ks);
}

// The 44-byte block of the first link-settings commands.
struct legacy_link_block {
    u32 cmd, supported, advertising;
    u16 speed;
    u8 duplex, port, phy_address, transceiver, autoneg, mdio_support;
    u32 maxtxpkt, maxrxpkt;
    u16 speed_hi;
    u8 eth_tp_mdix, eth_tp_mdix_ctrl;
    u32 lp_advertising;
    u32 reserved[2];
};
static_assert(sizeof(legacy_link_block) == 44);

int legacy_link_get(net_device* dev, user_ptr<void> user) {
    ethtool_link_ksettings ks;
    int err = netif_get_link_ksettings(dev, &ks);
    if (err) return err;
    legacy_link_block b = {};
    b.cmd = 0x01;
    // Modes beyond the first 32 do not fit this block and are left out.
    ethtool_convert_link_mode_to_legacy_u32(&b.supported, ks.link_modes.supported);
    ethtool_convert_link_mode_to_legacy_u32(&b.advertising, ks.link_modes.advertising);
    ethtool_convert_link_mode_to_legacy_u32(&b.lp_advertising, ks.link_modes.lp_advertising);
    b.speed = (u16)ks.base.speed;
    b.speed_hi = (u16)(ks.base.speed >> 16);
    b.duplex = ks.base.duplex;
    b.port = ks.base.port;
    b.phy_address = ks.base.phy_address;
    b.transceiver = ks.base.transceiver;
    b.autoneg = ks.base.autoneg;
    b.mdio_support = ks.base.mdio_support;
    b.eth_tp_mdix = ks.base.eth_tp_mdix;
    b.eth_tp_mdix_ctrl = ks.base.eth_tp_mdix_ctrl;
    return copy_to_user(user, &b, sizeof(b)) ? -EFAULT : 0;
}

int legacy_link_set(net_device* dev, user_ptr<void> user) {
    if (!dev->tool_ops->set_link_ksettings) return -EOPNOTSUPP;
    legacy_link_block b;
    if (copy_from_user(&b, user, sizeof(b))) return -EFAULT;
    // The latency fields have no place in link settings.
    if (b.maxtxpkt || b.maxrxpkt) return -EINVAL;
    ethtool_link_ksettings ks = {};
    ks.base.speed = (u32)b.speed_hi << 16 | b.speed;
    ks.base.duplex = b.duplex;
    ks.base.port = b.port;
    ks.base.phy_address = b.phy_address;
    ks.base.transceiver = b.transceiver;
    ks.base.autoneg = b.autoneg;
    ks.base.mdio_support = b.mdio_support;
    ks.base.eth_tp_mdix = b.eth_tp_mdix;
    ks.base.eth_tp_mdix_ctrl = b.eth_tp_mdix_ctrl;
    ks.base.link_mode_masks_nwords = ETHTOOL_LINK_MODE_WORDS;
    ethtool_convert_legacy_u32_to_link_mode(ks.link_modes.supported, b.supported);
    ethtool_convert_legacy_u32_to_link_mode(ks.link_modes.advertising, b.advertising);
    ethtool_convert_legacy_u32_to_link_mode(ks.link_modes.lp_advertising, b.lp_advertising);
    return dev->tool_ops->set_link_ksettings(dev, &ks);
}

int eeprom_write(net_device* dev, user_ptr<void> user) {
    const ethtool_ops_table* ops = dev->tool_ops;
    if (!ops->set_eeprom || !ops->get_eeprom_len) return -EOPNOTSUPP;
    int total = ops->get_eeprom_len(dev);
    if (total <= 0) return -EOPNOTSUPP;
    ethtool_eeprom ee;
    if (copy_from_user(&ee, user, sizeof(ee))) return -EFAULT;
    if (!ee.len || ee.offset + ee.len < ee.offset || ee.offset + ee.len > (u32)total) return -EINVAL;
    u8* data = (u8*)kzalloc(4096, GFP_KERNEL);
    if (!data) return -ENOMEM;
    user_ptr<u8> in = user_ptr_cast<u8>(user) + sizeof(ee);
    u32 left = ee.len;
    int err = 0;
    while (left > 0) {
        ee.len = left < 4096 ? left : 4096;
        memset(data, 0, 4096);
        if (copy_from_user(data, in, ee.len)) {
            err = -EFAULT;
            break;
        }
        err = ops->set_eeprom(dev, &ee, data);
        if (err) break;
        in += ee.len;
        ee.offset += ee.len;
        left -= ee.len;
    }
    kfree(data);
    return err;
}

int channels_set(net_device* dev, user_ptr<void> user) {
    const ethtool_ops_table* ops = dev->tool_ops;
    if (!ops->get_channels || !ops->set_channels) return -EOPNOTSUPP;
    ethtool_channels want, cur = {0x3c, 0, 0, 0, 0, 0, 0, 0, 0};
    if (copy_from_user(&want, user, sizeof(want))) return -EFAULT;
    ops->get_channels(dev, &cur);
    if (want.rx_count == cur.rx_count && want.tx_count == cur.tx_count && want.other_count == cur.other_count &&
        want.combined_count == cur.combined_count)
        return 0;
    if (want.rx_count > cur.max_rx || want.tx_count > cur.max_tx || want.other_count > cur.max_other ||
        want.combined_count > cur.max_combined)
        return -EINVAL;
    // Some queue must carry each direction.
    if (!want.combined_count && (!want.rx_count || !want.tx_count)) return -EINVAL;
    netlink_ext_ack extack = {};
    int err = ethtool_channel_floor_check(dev, &want, &extack);
    if (err) return err;
    // The receive queues that would go must not be in use.
    for (u32 i = want.combined_count + want.rx_count; i < cur.combined_count + cur.rx_count; i++)
        if (rxq_in_use(dev, i, 0, nullptr)) return -EINVAL;
    return ops->set_channels(dev, &want);
}

// Device (or, with phy, PHY) tunables: the header, then the value.  No PHY
// is ever attached here, so PHY tunables go to the driver's own PHY
// routines (a PHY id means something else as a device tunable).
int tunable(net_device* dev, user_ptr<void> user, bool set, bool phy) {
    const ethtool_ops_table* ops = dev->tool_ops;
    ethtool_tunable t;
    if (copy_from_user(&t, user, sizeof(t))) return -EFAULT;
    if (!(phy ? ethtool_phy_tunable_shape_ok(&t) : ethtool_tunable_shape_ok(&t))) return -EINVAL;
    auto get = phy ? ops->get_phy_tunable : ops->get_tunable;
    auto put = phy ? ops->set_phy_tunable : ops->set_tunable;
    if (set ? !put : !get) return -EOPNOTSUPP;
    u32 value = 0;  // at most 4 bytes
    user_ptr<u8> data = user_ptr_cast<u8>(user) + sizeof(t);
    if (set) {
        if (copy_from_user(&value, data, t.len)) return -EFAULT;
        return put(dev, &t, &value);
    }
    int err = get(dev, &t, &value);
    if (err) return err;
    return copy_to_user(data, &value, t.len) ? -EFAULT : 0;
}

// Per-queue coalescing: a 520-byte block {cmd, sub-command, 4096-bit queue
// mask}, then one coalescing block per selected queue.  A write that fails
// on one queue puts the queues already changed back.
int per_queue(net_device* dev, user_ptr<void> user, u32 sub) {
    constexpr unsigned kQueues = 4096, kHeader = 8 + kQueues / 8;
    const ethtool_ops_table* ops = dev->tool_ops;
    u32* hdr = (u32*)kmalloc(kHeader, GFP_KERNEL);
    if (!hdr) return -ENOMEM;
    int err = copy_from_user(hdr, user, kHeader) ? -EFAULT : 0;
    if (!err && hdr[1] != sub) err = -EINVAL;
    if (!err && sub != 0x0e && sub != 0x0f) err = -EOPNOTSUPP;
    if (!err && (sub == 0x0e ? !ops->get_per_queue_coalesce
                             : !ops->get_per_queue_coalesce || !ops->set_per_queue_coalesce))
        err = -EOPNOTSUPP;
    const u32* mask = hdr + 2;
    auto selected = [&](u32 q) { return mask[q / 32] & (1u << (q % 32)); };
    user_ptr<u8> at = user_ptr_cast<u8>(user) + kHeader;
    if (!err && sub == 0x0e) {
        for (u32 q = 0; q < kQueues && !err; q++) {
            if (!selected(q)) continue;
            ethtool_coalesce c = {0x0e, {}};
            err = ops->get_per_queue_coalesce(dev, q, &c);
            if (!err && copy_to_user(at, &c, sizeof(c))) err = -EFAULT;
            at += sizeof(c);
        }
    } else if (!err) {
        unsigned n = 0;
        for (u32 q = 0; q < kQueues; q++) n += selected(q) ? 1 : 0;
        ethtool_coalesce* saved = (ethtool_coalesce*)kcalloc(n ? n : 1, sizeof(ethtool_coalesce), GFP_KERNEL);
        if (!saved) err = -ENOMEM;
        unsigned i = 0;
        for (u32 q = 0; q < kQueues && !err; q++)
            if (selected(q)) err = ops->get_per_queue_coalesce(dev, q, &saved[i++]);
        unsigned changed = 0;
        for (u32 q = 0; q < kQueues && !err; q++) {
            if (!selected(q)) continue;
            ethtool_coalesce c;
            if (copy_from_user(&c, at, sizeof(c))) err = -EFAULT;
            else if (!ethtool_coalesce_fields_allowed(ops, &c)) err = -EOPNOTSUPP;
            else err = ops->set_per_queue_coalesce(dev, q, &c);
            if (!err) changed++;
            at += sizeof(c);
        }
        if (err && saved) {
            i = 0;
            for (u32 q = 0; q < kQueues && i < changed; q++)
                if (selected(q)) ops->set_per_queue_coalesce(dev, q, &saved[i++]);
        }
        kfree(saved);
    }
    kfree(hdr);
    return err;
}

// The device shows the testing state while the driver tests it.
void testing_mark(net_device* dev, bool on) {
    bool was = netif_testing(dev);
    if (on) set_bit(__LINK_STATE_TESTING, &dev->dev_state_bits);
    else clear_bit(__LINK_STATE_TESTING, &dev->dev_state_bits);
    if (was != on) linkwatch_fire_event(dev);
}

int self_test(net_device* dev, user_ptr<void> user) {
    const ethtool_ops_table* ops = dev->tool_ops;
    if (!ops->self_test || !ops->get_sset_count) return -EOPNOTSUPP;
    int n = ops->get_sset_count(dev, 0);
    if (n < 0) return n;
    WARN_ON(n == 0);
    u32 h[4];
    if (copy_from_user(h, user, sizeof(h))) return -EFAULT;
    h[3] = (u32)n;
    u64* data = (u64*)kzalloc((size_t)n * 8 + 8, GFP_KERNEL);
    if (!data) return -ENOMEM;
    testing_mark(dev, true);
    ops->self_test(dev, h, data);
    testing_mark(dev, false);
    int err = put_words(user, h, 4);
    if (!err && copy_to_user(user_ptr_cast<u8>(user) + sizeof(h), data, (unsigned long)n * 8)) err = -EFAULT;
    kfree(data);
    return err;
}

int regs_get(net_device* dev, user_ptr<void> user) {
    const ethtool_ops_table* ops = dev->tool_ops;
    if (!ops->get_regs || !ops->get_regs_len) return -EOPNOTSUPP;
    int len = ops->get_regs_len(dev);
    if (len <= 0) return len;
    u32 h[3];
    if (copy_from_user(h, user, sizeof(h))) return -EFAULT;
    if (h[2] > (u32)len) h[2] = (u32)len;
    u8* data = (u8*)kzalloc((size_t)len, GFP_KERNEL);
    if (!data) return -ENOMEM;
    ops->get_regs(dev, &h[1], h[2], data);
    int err = put_words(user, h, 3);
    if (!err && copy_to_user(user_ptr_cast<u8>(user) + sizeof(h), data, h[2])) err = -EFAULT;
    kfree(data);
    return err;
}

int wol_set(net_device* dev, user_ptr<void> user) {
    const ethtool_ops_table* ops = dev->tool_ops;
    if (!ops->get_wol || !ops->set_wol) return -EOPNOTSUPP;
    ethtool_wolinfo cur = {0x05, 0, 0, {}, {}}, want;
    ops->get_wol(dev, &cur);
    if (copy_from_user(&want, user, sizeof(want))) return -EFAULT;
    if (want.wolopts & ~cur.supported) return -EINVAL;
    if (want.wolopts == cur.wolopts && !memcmp(want.sopass, cur.sopass, sizeof(cur.sopass))) return 0;
    int err = ops->set_wol(dev, &want);
    if (err) return err;
    dev->wol_enabled = want.wolopts != 0;
    return 0;
}

int stats_get(net_device* dev, user_ptr<void> user) {
    const ethtool_ops_table* ops = dev->tool_ops;
    if (!ops->get_ethtool_stats) return -EOPNOTSUPP;
    return ethtool_stats_block(dev, user, ethtool_sset_count(dev, 1), ops->get_ethtool_stats);
}

int features_apply(net_device* dev) {
    netdev_update_features(dev);
    return 0;
}

int ethtool_dispatch(net* ns, net_device* dev, user_ptr<void> user, u32 cmd, drvinfo* state, bool have_rtnl) {
    u32 sub = cmd;
    if (cmd == 0x4b && copy_from_user(&sub, user_ptr_cast<u32>(user) + 1, 4)) return -EFAULT;
    if (!cmd_is_open(sub) && !ns_capable(ns->owner_ns, CAP_NET_ADMIN)) return -EPERM;
    if (!netif_device_present(dev)) return -ENODEV;
    const ethtool_ops_table* ops = dev->tool_ops;
    if (ops->begin) {
        int err = ops->begin(dev);
        if (err < 0) return err;
    }
    netdev_features_t old_features = dev->features;
    int rc = -EOPNOTSUPP;
    switch (cmd) {
    case 0x03:
        rc = get_drvinfo(dev, state);
        break;
    case 0x07:
        if (ops->get_msglevel) {
            u32 w[2] = {7, ops->get_msglevel(dev)};
            rc = put_words(user, w, 2);
        }
        break;
    case 0x08:
        if (ops->set_msglevel) {
            u32 w[2];
            if (copy_from_user(w, user, 8)) return -EFAULT;
            ops->set_msglevel(dev, w[1]);
            rc = 0;
        }
        break;
    case 0x09:
        if (ops->nway_reset) rc = ops->nway_reset(dev);
        break;
    case 0x0a: {
        u32 w[2] = {0x0a, 0};
        if (netif_running(dev)) {
            if (!ops->get_link) return -EOPNOTSUPP;
            w[1] = ops->get_link(dev);
        }
        rc = put_words(user, w, 2);
        break;
    }
    case 0x14: case 0x16: case 0x18: case 0x1e: case 0x23: case 0x2b: {
        u32 w[2] = {cmd, (dev->features & ethtool_legacy_feature_mask(cmd)) ? 1u : 0u};
        rc = put_words(user, w, 2);
        break;
    }
    case 0x15: case 0x17: case 0x19: case 0x1f: case 0x24: case 0x2c: {
        u32 w[2];
        if (copy_from_user(w, user, 8)) return -EFAULT;
        netdev_features_t mask = ethtool_legacy_feature_mask(cmd) & dev->hw_features;
        if (!mask) return -EOPNOTSUPP;
        if (w[1]) dev->wanted_features |= mask;
        else dev->wanted_features &= ~mask;
        rc = features_apply(dev);
        break;
    }
    case 0x1b: {
        u32 h[3];
        if (copy_from_user(h, user, 12)) return -EFAULT;
        int n = ethtool_sset_count(dev, h[1]);
        if (n < 0) return n;
        if (n >= (1 << 26)) return -ENOMEM;
        if (h[2] && h[2] != (u32)n) {
            h[2] = 0;
            return put_words(user, h, 3);
        }
        h[2] = (u32)n;
        if (put_words(user, h, 3)) return -EFAULT;
        const char(*table)[32] = nullptr;
        switch (h[1]) {
        case 4: table = ethtool_feature_names; break;
        case 5: table = rss_hash_func_strings; break;
        case 6: table = tunable_strings; break;
        case 8: table = phy_tunable_strings; break;
        case 9: table = ethtool_link_mode_names; break;
        }
        if (table) {
            rc = copy_to_user(user_ptr_cast<u8>(user) + 12, table, (unsigned long)n * 32) ? -EFAULT : 0;
        } else {
            u8* buf = (u8*)kzalloc((size_t)n * 32 + 1, GFP_KERNEL);
            if (!buf) return -ENOMEM;
            if (ops->get_strings) ops->get_strings(dev, h[1], buf);
            rc = copy_to_user(user_ptr_cast<u8>(user) + 12, buf, (unsigned long)n * 32) ? -EFAULT : 0;
            kfree(buf);
        }
        break;
    }
    case 0x20: {
        u32 h[2];
        if (copy_from_user(h, user, 8)) return -EFAULT;
        if (h[1] < dev->addr_len) return -ETOOSMALL;
        h[1] = dev->addr_len;
        if (put_words(user, h, 2) || copy_to_user(user_ptr_cast<u8>(user) + 8, dev->perm_addr, dev->addr_len)) return -EFAULT;
        rc = 0;
        break;
    }
    case 0x25: {
        u32 flags = 0;
        for (const legacy_flag& f : legacy_flags)
            if (dev->features & (1ull << f.bit)) flags |= f.flag;
        u32 w[2] = {0x25, flags};
        rc = put_words(user, w, 2);
        break;
    }
    case 0x26: {
        u32 w[2];
        if (copy_from_user(w, user, 8)) return -EFAULT;
        u32 all = 0;
        netdev_features_t want = 0, mask = 0;
        for (const legacy_flag& f : legacy_flags) {
            all |= f.flag;
            mask |= 1ull << f.bit;
            if (w[1] & f.flag) want |= 1ull << f.bit;
        }
        if (w[1] & ~all) return -EINVAL;
        netdev_features_t changed = (want ^ dev->features) & mask;
        if (changed & ~dev->hw_features) return (changed & dev->hw_features) ? -EINVAL : -EOPNOTSUPP;
        dev->wanted_features = (dev->wanted_features & ~changed) | (want & changed);
        rc = features_apply(dev);
        break;
    }
    case 0x37: {
        u32 h[4];
        if (copy_from_user(h, user, 16)) return -EFAULT;
        u64 mask = (u64)h[2] | ((u64)h[3] << 32);
        if (!mask) return 0;
        u64 out = 0;
        u32 counts[64];
        unsigned n = 0;
        for (u32 s = 0; s < 64; s++) {
            if (!(mask & (1ull << s))) continue;
            int c = ethtool_sset_count(dev, s);
            if (c < 0) continue;
            out |= 1ull << s;
            counts[n++] = (u32)c;
        }
        h[2] = (u32)out;
        h[3] = (u32)(out >> 32);
        if (put_words(user, h, 4) || put_words(user + 16, counts, n)) return -EFAULT;
        rc = 0;
        break;
    }
    case 0x3a: {
        u32 h[2];
        if (copy_from_user(h, user, 8)) return -EFAULT;
        u32 count = h[1] < 2 ? h[1] : 2;
        h[1] = 2;
        if (put_words(user, h, 2)) return -EFAULT;
        for (u32 i = 0; i < count; i++) {
            u32 b[4] = {(u32)(dev->hw_features >> (32 * i)), (u32)(dev->wanted_features >> (32 * i)),
                        (u32)(dev->features >> (32 * i)), i == 0 ? (u32)NETIF_F_VLAN_CHALLENGED : 0u};
            if (put_words(user + (8 + 16 * i), b, 4)) return -EFAULT;
        }
        rc = 0;
        break;
    }
    case 0x3b: {
        u32 h[2];
        if (copy_from_user(h, user, 8)) return -EFAULT;
        if (h[1] != 2) return -EINVAL;
        u32 b[2][2];
        if (copy_from_user(b, user_ptr_cast<u8>(user) + 8, 16)) return -EFAULT;
        netdev_features_t valid = (u64)b[0][0] | ((u64)b[1][0] << 32);
        netdev_features_t req = (u64)b[0][1] | ((u64)b[1][1] << 32);
        if (valid & NETIF_F_VLAN_CHALLENGED) return -EINVAL;
        rc = 0;
        if (valid & ~dev->hw_features) {
            valid &= dev->hw_features;
            rc |= 1;
        }
        dev->wanted_features = (dev->wanted_features & ~valid) | (req & valid);
        features_apply(dev);
        if ((dev->wanted_features ^ dev->features) & valid) rc |= 2;
        break;
    }
    case 0x41: {
        ethtool_ts_info info = {};
        info.cmd = 0x41;
        info.phc_index = -1;
        if (ops->get_ts_info) {
            rc = ops->get_ts_info(dev, &info);
            if (rc) return rc;
        }
        info.so_timestamping |= 0x18;
        rc = copy_to_user(user, &info, sizeof(info)) ? -EFAULT : 0;
        break;
    }
    case 0x1d: rc = stats_get(dev, user); break;
    case 0x04: rc = regs_get(dev, user); break;
    case 0x4b: rc = per_queue(dev, user, sub); break;
    case 0x1a: rc = self_test(dev, user); break;
    case 0x34:
        if (dev->module_fw_flash_in_progress) {
            rc = -EBUSY;
        } else if (ops->reset) {
            u32 w[2];
            if (copy_from_user(w, user, 8)) return -EFAULT;
            rc = ops->reset(dev, &w[1]);
            if (!rc && put_words(user, w, 2)) rc = -EFAULT;
        }
        break;
    case 0x05:
        if (ops->get_wol) {
            ethtool_wolinfo w = {0x05, 0, 0, {}, {}};
            ops->get_wol(dev, &w);
            rc = copy_to_user(user, &w, sizeof(w)) ? -EFAULT : 0;
        }
        break;
    case 0x06: rc = wol_set(dev, user); break;
    case 0x50:
        if (ops->get_fecparam) {
            ethtool_fecparam f = {0x50, 0, 0, 0};
            rc = ops->get_fecparam(dev, &f);
            if (rc) break;
            if (WARN_ON(f.reserved)) f.reserved = 0;
            rc = copy_to_user(user, &f, sizeof(f)) ? -EFAULT : 0;
        }
        break;
    case 0x51:
        if (ops->set_fecparam) {
            ethtool_fecparam f;
            if (copy_from_user(&f, user, sizeof(f))) return -EFAULT;
            if (!f.fec || (f.fec & ETHTOOL_FEC_NONE)) return -EINVAL;
            f.active_fec = f.reserved = 0;
            rc = ops->set_fecparam(dev, &f);
        }
        break;
    case 0x27:
        if (ops->get_priv_flags) {
            u32 w[2] = {0x27, ops->get_priv_flags(dev)};
            rc = put_words(user, w, 2);
        }
        break;
    case 0x28:
        if (ops->set_priv_flags) {
            u32 w[2];
            if (copy_from_user(w, user, 8)) return -EFAULT;
            rc = ops->set_priv_flags(dev, w[1]);
        }
        break;
    case 0x01: rc = dev->module_fw_flash_in_progress ? -EBUSY : legacy_link_get(dev, user); break;
    case 0x02: rc = legacy_link_set(dev, user); break;
    case 0x4c: rc = link_ksettings_get(dev, user); break;
    case 0x4d: rc = link_ksettings_set(dev, user); break;
    case 0x0b:
        if (!ops->get_eeprom || !ops->get_eeprom_len) return -EOPNOTSUPP;
        {
            int total = ops->get_eeprom_len(dev);
            if (total <= 0) return -EOPNOTSUPP;
            rc = ethtool_eeprom_read_pages(dev, user, ops->get_eeprom, (u32)total);
        }
        break;
    case 0x0c: rc = eeprom_write(dev, user); break;
    case 0x0e:
        if (ops->get_coalesce) {
            ethtool_coalesce c = {0x0e, {}};
            rc = ops->get_coalesce(dev, &c);
            if (!rc && copy_to_user(user, &c, sizeof(c))) rc = -EFAULT;
        }
        break;
    case 0x0f:
        if (ops->get_coalesce && ops->set_coalesce) {
            ethtool_coalesce c = {0x0e, {}};
            rc = ops->get_coalesce(dev, &c);
            if (rc) break;
            if (copy_from_user(&c, user, sizeof(c))) return -EFAULT;
            if (!ethtool_coalesce_fields_allowed(ops, &c)) return -EOPNOTSUPP;
            rc = ops->set_coalesce(dev, &c);
        }
        break;
    case 0x10:
        if (ops->get_ringparam) {
            ethtool_ringparam r = {0x10, 0, 0, 0, 0, 0, 0, 0, 0};
            ops->get_ringparam(dev, &r);
            rc = copy_to_user(user, &r, sizeof(r)) ? -EFAULT : 0;
        }
        break;
    case 0x11:
        if (ops->get_ringparam && ops->set_ringparam) {
            ethtool_ringparam want, max = {0x10, 0, 0, 0, 0, 0, 0, 0, 0};
            if (copy_from_user(&want, user, sizeof(want))) return -EFAULT;
            ops->get_ringparam(dev, &max);
            if (want.rx_pending > max.rx_max_pending || want.rx_mini_pending > max.rx_mini_max_pending ||
                want.rx_jumbo_pending > max.rx_jumbo_max_pending || want.tx_pending > max.tx_max_pending)
                return -EINVAL;
            rc = ops->set_ringparam(dev, &want);
        }
        break;
    case 0x12:
        if (ops->get_pauseparam) {
            ethtool_pauseparam p = {0x12, 0, 0, 0};
            ops->get_pauseparam(dev, &p);
            rc = copy_to_user(user, &p, sizeof(p)) ? -EFAULT : 0;
        }
        break;
    case 0x13:
        if (ops->set_pauseparam) {
            ethtool_pauseparam p;
            if (copy_from_user(&p, user, sizeof(p))) return -EFAULT;
            rc = ops->set_pauseparam(dev, &p);
        }
        break;
    case 0x3c:
        if (ops->get_channels) {
            ethtool_channels ch = {0x3c, 0, 0, 0, 0, 0, 0, 0, 0};
            ops->get_channels(dev, &ch);
            rc = copy_to_user(user, &ch, sizeof(ch)) ? -EFAULT : 0;
        }
        break;
    case 0x3d: rc = channels_set(dev, user); break;
    case 0x48: case 0x49: rc = tunable(dev, user, cmd == 0x49, false); break;
    case 0x4e: case 0x4f: rc = tunable(dev, user, cmd == 0x4f, true); break;
    case 0x1c: rc = ethtool_phys_id(dev, user, have_rtnl); break;
    case 0x33: rc = ethtool_flash_device(dev, (ethtool_flash*)state); break;
    case 0x3e: rc = ethtool_set_dump(dev, user); break;
    case 0x3f: rc = ethtool_get_dump_flag(dev, user); break;
    case 0x40: rc = ethtool_get_dump_data(dev, user); break;
    case 0x42: rc = ethtool_get_module_info(dev, user); break;
    case 0x43: rc = ethtool_get_module_eeprom(dev, user); break;
    case 0x44: rc = ethtool_get_eee(dev, user); break;
    case 0x45: rc = ethtool_set_eee(dev, user); break;
    case 0x4a: rc = ethtool_get_phy_stats(dev, user); break;
    case 0x29: case 0x2a: case 0x2d: case 0x2e: case 0x2f: case 0x30: case 0x31: case 0x32:
        rc = ethtool_rxnfc_cmd(dev, user, cmd);
        break;
    case 0x38: rc = ethtool_get_rxfh_indir(dev, user); break;
    case 0x39: rc = ethtool_set_rxfh_indir(dev, user); break;
    case 0x46: rc = ethtool_get_rxfh(dev, user); break;
    case 0x47: rc = ethtool_set_rxfh(dev, user); break;
    default:
        rc = -EOPNOTSUPP;
        break;
    }
    if (ops->complete) ops->complete(dev);
    if (cmd != 0x1c && dev->features != old_features) {
        if (have_rtnl) dev_notify_features(dev);
        else pr_warn("netdevice: %s%s: ethtool cmd %u changed features without rtnl_lock\n", netdev_display_name(dev),
                     netdev_reg_state_suffix(dev), cmd);
    }
    return rc;
}

}  // namespace

namespace {

// Commands that change features, and those a driver's flag word names
// (bit n for the commands of row n), take the routing-netlink lock also on
// a device with its own instance lock.
bool wants_rtnl(const net_device* dev, u32 cmd) {
    if (!needs_ops_lock(dev)) return true;
    switch (cmd) {
    case 0x15: case 0x17: case 0x19: case 0x1f: case 0x24: case 0x26: case 0x2c: case 0x3b: return true;
    }
    static const struct {
        u8 bit;
        u8 cmds[4];
    } rows[] = {{0, {0x01, 0x02, 0x4c, 0x4d}}, {1, {0x28}}, {2, {0x11}}, {3, {0x3d}}, {4, {0x0f}},
                {5, {0x12}},                  {6, {0x13}}, {7, {0x2a, 0x39, 0x47}}, {8, {0x0a}}};
    u32 flags = dev->tool_ops->rtnl_cmds;
    for (auto& r : rows)
        for (u8 c : r.cmds)
            if (c && c == cmd && (flags & (1u << r.bit))) return true;
    return false;
}

}  // namespace

int ethtool_ioctl_entry(net* ns, ifreq_record* ifr, user_ptr<void> user) {
    u32 cmd;
    if (copy_from_user(&cmd, user, 4)) return -EFAULT;
    drvinfo* state = (drvinfo*)kzalloc(200, GFP_KERNEL);
    if (!state) return -ENOMEM;
    if (cmd == 0x33) {
        ethtool_flash* req = (ethtool_flash*)state;
        if (copy_from_user(req, user, sizeof(*req))) {
            kfree(state);
            return -EFAULT;
        }
        req->data[sizeof(req->data) - 1] = 0;
    }
    net_device* dev = dev_get_by_name(ns, ifr->ifr_name);
    int rc = -ENODEV;
    if (dev) {
        bool rtnl = wants_rtnl(dev, cmd);
        if (rtnl) rtnl_lock();
        dev_ops_lock(dev);
        if (dev->reg_state <= NETREG_REGISTERED && !dev->dismantle && dev_net(dev) == ns)
            rc = ethtool_dispatch(ns, dev, user, cmd, state, rtnl);
        dev_ops_unlock(dev);
        if (rtnl) rtnl_unlock();
        dev_ref_put(dev);
    }
    if (!rc && cmd == 3 && copy_to_user(user, state, sizeof(drvinfo))) rc = -EFAULT;
    kfree(state);
    return rc;
}
