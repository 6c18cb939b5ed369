// Ethtool tables and helpers shared by the commands and by drivers: link
// modes with their parameters and mediums, the legacy 32-bit link masks,
// string entries, the RSS key, link settings, time-stamping information
// and the check of a driver's table at registration.
#include <orvex/bug.h>
#include <orvex/errno.h>
#include <orvex/ethtool.h>
#include <orvex/net_tstamp.h>
#include <orvex/netdevice.h>
#include <orvex/printk.h>
#include <orvex/random.h>
#include <orvex/rtnetlink.h>
#include <orvex/spinlock.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>
#include <stdarg.h>

#include "../core/dev_internal.h"

// Derives speed, duplex, lanes, pairs and mediums from each link mode's name at compile time, so
// the name table is the one source and a name's position is its mode number. Names, parsed
// parameters and link-mode bitmaps all share that numbering, and static_asserts pin a few
// positions. The run-time helpers mostly work on what the caller or the driver's table hands them.
// Two pieces of state outlive a call: the PHY operations pointer, stored under the routing-netlink
// lock, and the RSS key, guarded by its own spinlock.
constexpr char ethtool_link_mode_names[ETHTOOL_LINK_MODE_COUNT][32] = {
    "10baseT/Half", "10baseT/Full", "100baseT/Half", "100baseT/Full", "1000baseT/Half", "1000baseT/Full",
    "Autoneg", "TP", "AUI", "MII", "FIBRE", "BNC", "10000baseT/Full", "Pause", "Asym_Pause", "2500baseX/Full",
    "Backplane", "1000baseKX/Full", "10000baseKX4/Full", "10000baseKR/Full", "10000baseR_FEC",
    "20000baseMLD2/Full", "20000baseKR2/Full", "40000baseKR4/Full", "40000baseCR4/Full", "40000baseSR4/Full",
    "40000baseLR4/Full", "56000baseKR4/Full", "56000baseCR4/Full", "56000baseSR4/Full", "56000baseLR4/Full",
    "25000baseCR/Full", "25000baseKR/Full", "25000baseSR/Full", "50000baseCR2/Full", "50000baseKR2/Full",
    "100000baseKR4/Full", "100000baseSR4/Full", "100000baseCR4/Full", "100000baseLR4_ER4/Full",
    "50000baseSR2/Full", "1000baseX/Full", "10000baseCR/Full", "10000baseSR/Full", "10000baseLR/Full",
    "10000baseLRM/Full", "10000baseER/Full", "2500baseT/Full", "5000baseT/Full", "None", "RS", "BASER",
    "50000baseKR/Full", "50000baseSR/Full", "50000baseCR/Full", "50000baseLR_ER_FR/Full", "50000baseDR/Full",
    "100000baseKR2/Full", "100000baseSR2/Full", "100000baseCR2/Full", "100000baseLR2_ER2_FR2/Full",
    "100000baseDR2/Full", "200000baseKR4/Full", "200000baseSR4/Full", "200000baseLR4_ER4_FR4/Full",
    "200000baseDR4/Full", "200000baseCR4/Full", "100baseT1/Full", "1000baseT1/Full", "400000baseKR8/Full",
    "400000baseSR8/Full", "400000baseLR8_ER8_FR8/Full", "400000baseDR8/Full", "400000baseCR8/Full", "LLRS",
    "100000baseKR/Full", "100000baseSR/Full", "100000baseLR_ER_FR/Full", "100000baseCR/Full",
    "100000baseDR/Full", "200000baseKR2/Full", "200000baseSR2/Full", "200000baseLR2_ER2_FR2/Full",
    "200000baseDR2/Full", "200000baseCR2/Full", "400000baseKR4/Full", "400000baseSR4/Full",
    "400000baseLR4_ER4_FR4/Full", "400000baseDR4/Full", "400000baseCR4/Full", "100baseFX/Half",
    "100baseFX/Full", "10baseT1L/Full", "800000baseCR8/Full", "800000baseKR8/Full", "800000baseDR8/Full",
    "800000baseDR8_2/Full", "800000baseSR8/Full", "800000baseVR8/Full", "10baseT1S/Full", "10baseT1S/Half",
    "10baseT1S_P2MP/Half", "10baseT1BRR/Full", "200000baseCR/Full", "200000baseKR/Full", "200000baseDR/Full",
    "200000baseDR_2/Full", "200000baseSR/Full", "200000baseVR/Full", "400000baseCR2/Full",
    "400000baseKR2/Full", "400000baseDR2/Full", "400000baseDR2_2/Full", "400000baseSR2/Full",
    "400000baseVR2/Full", "800000baseCR4/Full", "800000baseKR4/Full", "800000baseDR4/Full",
    "800000baseDR4_2/Full", "800000baseSR4/Full", "800000baseVR4/Full", "1600000baseCR8/Full",
    "1600000baseKR8/Full", "1600000baseDR8/Full", "1600000baseDR8_2/Full",
};

// Position i here belongs to medium bit 1 << i below, so both lists must change together:
// "BaseMLD" is at 9 and MED_MLD is 512. "None" must stay last, as ethtool_str_to_medium falls back
// to the last index.
const char* const ethtool_medium_names[ETHTOOL_MEDIUM_COUNT] = {
    "BaseT", "BaseK", "BaseS", "BaseC", "BaseL", "BaseD", "BaseE", "BaseF", "BaseV", "BaseMLD", "None",
};

namespace {

enum : u16 { MED_T = 1, MED_K = 2, MED_S = 4, MED_C = 8, MED_L = 16, MED_D = 32, MED_E = 64, MED_F = 128,
             MED_V = 256, MED_MLD = 512, MED_NONE = 1024 };

// The parameters follow the name: "<speed>base<type>[_<type>...]/<duplex>",
// the type's letters naming the mediums and its trailing digits the lanes;
// names without "base" (and "10000baseR_FEC") carry no speed.
constexpr link_mode_info mode_from_name(const char* n) {
    // The result for names without a speed: speed all ones, duplex 255, no lanes or pairs. It must
    // stay untouched until both early returns are passed.
    link_mode_info m = {0xffffffffu, 0, 0, 0, 255, MED_NONE};
    u32 speed = 0;
    int i = 0;
    while (n[i] >= '0' && n[i] <= '9') speed = speed * 10 + (u32)(n[i++] - '0');
    // The tests stop at the first mismatch, so a short name such as "RS" is not read past its end.
    if (!i || n[i] != 'b' || n[i + 1] != 'a' || n[i + 2] != 's' || n[i + 3] != 'e') return m;
    i += 4;
    int slash = i;
    while (n[slash] && n[slash] != '/') slash++;
    if (!n[slash]) return m;  // a FEC mode, not a link
    m.speed = speed;
    m.duplex = n[slash + 1] == 'F' ? 1 : 0;
    m.mediums = 0;
    m.lanes = 1;
    bool first = true;
    // Walks the parts between underscores. "100000baseLR4_ER4/Full" gives LR4 and ER4, hence MED_L
    // | MED_E with 4 lanes. A part with an unknown first letter, like the "2" of
    // "800000baseDR8_2/Full", adds no medium.
    for (int seg = i; seg < slash;) {
        int end = seg;
        while (end < slash && n[end] != '_') end++;
        char c = n[seg];
        u16 med = 0;
        if (c == 'M' && n[seg + 1] == 'L' && n[seg + 2] == 'D') med = MED_MLD;
        else if (c == 'T') med = MED_T;
        else if (c == 'K') med = MED_K;
        else if (c == 'S') med = MED_S;
        else if (c == 'C') med = MED_C;
        else if (c == 'L') med = MED_L;
        else if (c == 'D') med = MED_D;
        else if (c == 'E') med = MED_E;
        else if (c == 'F') med = MED_F;
        else if (c == 'V') med = MED_V;
        m.mediums |= med;
        // Lanes come from the first part alone, so "800000baseDR8_2/Full" has 8. MED_T is left out
        // because the digit in "100baseT1" counts wire pairs. Without trailing digits, as in
        // "10000baseKR/Full", the single lane set above stands.
        if (first && med && med != MED_T) {
            int d = end;
            while (d > seg && n[d - 1] >= '0' && n[d - 1] <= '9') d--;
            u8 lanes = 0;
            for (int k = d; k < end; k++) lanes = (u8)(lanes * 10 + (n[k] - '0'));
            if (lanes) m.lanes = lanes;
        }
        first = false;
        seg = end < slash ? end + 1 : end;
    }
    // i still points at the first type letter, so n[i + 1] is '1' for "1000baseT1/Full" and '/'
    // for "1000baseT/Full". Other twisted-pair modes have 4 pairs, of which speeds up to 100 need
    // 2: "100baseT/Full" gets min_pairs 2, "1000baseT/Full" gets 4.
    if (m.mediums & MED_T) {
        bool single_pair = n[i + 1] == '1';  // the T1 families
        m.pairs = single_pair ? 1 : 4;
        m.min_pairs = single_pair ? 1 : (speed <= 100 ? 2 : 4);
    }
    // "1000baseX/Full" has a speed and a duplex but no known medium letter; this keeps the mask
    // from being zero.
    if (!m.mediums) m.mediums = MED_NONE;
    return m;
}

constexpr link_mode_table build_modes() {
    link_mode_table t{};
    for (int k = 0; k < ETHTOOL_LINK_MODE_COUNT; k++) t.e[k] = mode_from_name(ethtool_link_mode_names[k]);
    return t;
}

// The static_asserts need a constexpr object; the exported table below, being only constinit and
// const, cannot be read in them. Both come from the same function.
constexpr link_mode_table modes = build_modes();
// A name added or dropped before index 39 shifts the later ones and fails one of these checks.
static_assert(modes.e[5].speed == 1000 && modes.e[5].pairs == 4 && modes.e[5].duplex == 1 &&
              modes.e[5].mediums == MED_T);
static_assert(modes.e[23].speed == 40000 && modes.e[23].lanes == 4 && modes.e[23].mediums == MED_K);
static_assert(modes.e[6].speed == 0xffffffffu && modes.e[6].duplex == 255 && modes.e[6].mediums == MED_NONE);
static_assert(modes.e[20].speed == 0xffffffffu);  // 10000baseR_FEC
static_assert(modes.e[39].mediums == (MED_L | MED_E) && modes.e[39].lanes == 4);

}  // namespace

constinit const link_mode_table ethtool_link_mode_params = build_modes();

// The result points into the constant table, so it stays valid and is not freed. A mode out of
// range is a caller's bug and stops the kernel.
const link_mode_info* ethtool_link_mode_param(unsigned mode) {
    BUG_ON(mode >= ETHTOOL_LINK_MODE_COUNT);
    return &ethtool_link_mode_params.e[mode];
}

// Null until a table is stored. The pointer is kept, not a copy, so the table must live as long as
// it is set here.
const ethtool_phy_ops* ethtool_phy_ops_in_use;

extern "C" {

// Carrier after the pending link events of the device.
u32 ethtool_op_get_link(net_device* dev) {
    linkwatch_sync_device(dev);
    return netif_carrier_ok(dev) ? 1 : 0;
}

// Software time stamps on transmit and receive, no hardware clock.
int ethtool_op_get_ts_info(net_device*, ethtool_ts_info* info) {
    info->so_timestamping = 0x2 | 0x8 | 0x10;
    // Zero would be a valid clock index, so -1 stands for none. Fields other than these two keep
    // what the caller put there.
    info->phc_index = -1;
    return 0;
}

// The low word is stored even when the result is false, which tells that modes from 32 up were
// lost. With bits 31 and 34 set, legacy gets 1 << 31 and the call returns false.
bool ethtool_convert_link_mode_to_legacy_u32(u32* legacy, const u32* bitmap) {
    *legacy = bitmap[0];
    for (int w = 1; w < ETHTOOL_LINK_MODE_WORDS; w++)
        if (bitmap[w]) return false;
    return true;
}

void ethtool_convert_legacy_u32_to_link_mode(u32* bitmap, u32 legacy) {
    bitmap[0] = legacy;
    for (int w = 1; w < ETHTOOL_LINK_MODE_WORDS; w++) bitmap[w] = 0;
}

// An unknown name is not an error: "BaseQ" gives 10, the same as "None".
int ethtool_str_to_medium(const char* name) {
    for (int i = 0; i < ETHTOOL_MEDIUM_COUNT; i++)
        if (!strcmp(ethtool_medium_names[i], name)) return i;
    return ETHTOOL_MEDIUM_COUNT - 1;
}

void ethtool_sprintf(u8** data, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    // Each entry takes exactly 32 bytes, which the caller's buffer must still have. Clearing them
    // first keeps old buffer contents out of the tail; longer text is cut to 31 characters and a
    // terminator.
    memset(*data, 0, 32);
    vsnprintf((char*)*data, 32, fmt, args);
    va_end(args);
    *data += 32;
}

// Like ethtool_sprintf, but a percent sign in the string is copied as it is.
void ethtool_puts(u8** data, const char* str) {
    memset(*data, 0, 32);
    strscpy((char*)*data, str, 32);
    *data += 32;
}

// A shorter request gets the start of the same key: callers asking for 40 and 16 bytes agree on
// the first 16.
void ethtool_rss_key_fill(void* buffer, unsigned len) {
    static u8 key[256];
    static bool filled;
    static DEFINE_SPINLOCK(key_lock);
    BUG_ON(len > sizeof(key));
    // Held over both the filling and the copy, so two first callers cannot end up with different
    // or half-made keys.
    spinlock_irqsave_guard g(&key_lock);
    // One key for the whole system, made on first use.
    if (!filled) {
        get_random_bytes(key, sizeof(key));
        filled = true;
    }
    memcpy(buffer, key, len);
}

void ethtool_set_ethtool_phy_ops(const ethtool_phy_ops* ops) {
    ASSERT_RTNL();
    ethtool_phy_ops_in_use = ops;
}

// Takes no lock itself; __ethtool_get_link_ksettings wraps it in the device's lock. A missing
// driver routine is reported before an absent device, and the block is cleared first so that
// fields the driver leaves alone read as zero.
int netif_get_link_ksettings(net_device* dev, ethtool_link_ksettings* ks) {
    if (!dev->tool_ops->get_link_ksettings) return -EOPNOTSUPP;
    if (!netif_device_present(dev)) return -ENODEV;
    memset(ks, 0, sizeof(*ks));
    return dev->tool_ops->get_link_ksettings(dev, ks);
}

int __ethtool_get_link_ksettings(net_device* dev, ethtool_link_ksettings* ks) {
    ASSERT_RTNL();
    dev_ops_lock(dev);
    int err = netif_get_link_ksettings(dev, ks);
    dev_ops_unlock(dev);
    return err;
}

// No PHY is ever attached: the device's time-stamper is its driver (a
// provider naming the PHY has nobody to answer).
int ethtool_get_ts_info_by_layer(net_device* dev, ethtool_ts_info* info) {
    // No provider chosen counts as the driver's own time-stamper.
    if (dev->hwprov && dev->hwprov->source != HWTSTAMP_SOURCE_NETDEV) return -ENODEV;
    if (dev->tool_ops->get_ts_info) return dev->tool_ops->get_ts_info(dev, info);
    return ethtool_op_get_ts_info(dev, info);
}

// The virtual clocks of a device's hardware clock come from the PTP clock
// layer, which this system does not have: every device's list is empty.
int ethtool_get_phc_vclocks(net_device*, const int** vclock_index) {
    *vclock_index = nullptr;
    return 0;
}

}  // extern "C"

// Stops at the first broken rule with a warning and -EINVAL.
int ethtool_check_ops(const ethtool_ops_table* ops) {
    // Coalescing changes are checked against the parameters the driver names.
    if (WARN_ON(ops->set_coalesce && !ops->supported_coalesce_params)) return -EINVAL;
    // A limit of one leaves no identifier besides the main context.
    if (WARN_ON(ops->rxfh_max_num_contexts == 1)) return -EINVAL;
    if (ops->cap_bits & ETHTOOL_CAP_RSS_BITS) {
        if (WARN_ON(!ops->create_rxfh_context)) return -EINVAL;
        // The negations reduce each masked bit to 0 or 1, as the two lie at different positions
        // and could not be compared directly. The driver must have both capabilities or neither.
        if (WARN_ON(!(ops->cap_bits & ETHTOOL_CAP_RSS_PER_CTX_FIELDS) != !(ops->cap_bits & ETHTOOL_CAP_RSS_PER_CTX_KEY)))
            return -EINVAL;
    }
    return 0;
}
