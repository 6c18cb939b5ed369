// Ethtool: the device operations behind the ethtool request and the
// records they fill.
#pragma once

#include <orvex/mutex.h>
#include <orvex/types.h>
#include <orvex/xarray.h>
#include <orvex/user_ptr.h>

struct net_device;

// Time-stamping capabilities of a device.
struct ethtool_ts_info {
    u32 cmd;
    u32 so_timestamping;
    s32 phc_index;
    u32 tx_types;
    u32 tx_reserved[3];
    u32 rx_filters;
    u32 rx_reserved[3];
};
static_assert(sizeof(ethtool_ts_info) == 44);

struct ethtool_drvinfo_record;
struct netlink_ext_ack;

#define ETHTOOL_LINK_MODE_COUNT 125
#define ETHTOOL_LINK_MODE_WORDS 4  // 32-bit words of a link-mode bitmap

// Link settings as drivers give and take them: the base and three
// link-mode bitmaps (supported, advertised, the partner's advertisement).
struct ethtool_link_settings_base {
    u32 cmd;
    u32 speed;
    u8 duplex, port, phy_address, autoneg, mdio_support, eth_tp_mdix, eth_tp_mdix_ctrl;
    s8 link_mode_masks_nwords;
    u8 transceiver, master_slave_cfg, master_slave_state, rate_matching;
    u32 reserved[7];
};
static_assert(sizeof(ethtool_link_settings_base) == 48);
struct ethtool_link_ksettings {
    ethtool_link_settings_base base;
    struct {
        u32 supported[ETHTOOL_LINK_MODE_WORDS];
        u32 advertising[ETHTOOL_LINK_MODE_WORDS];
        u32 lp_advertising[ETHTOOL_LINK_MODE_WORDS];
    } link_modes;
    u32 lanes;
};

// Command blocks exchanged whole with user programs.
struct ethtool_coalesce {
    u32 cmd;
    u32 params[22];
};
static_assert(sizeof(ethtool_coalesce) == 92);
struct ethtool_ringparam {
    u32 cmd;
    u32 rx_max_pending, rx_mini_max_pending, rx_jumbo_max_pending, tx_max_pending;
    u32 rx_pending, rx_mini_pending, rx_jumbo_pending, tx_pending;
};
static_assert(sizeof(ethtool_ringparam) == 36);
struct ethtool_pauseparam {
    u32 cmd, autoneg, rx_pause, tx_pause;
};
struct ethtool_channels {
    u32 cmd;
    u32 max_rx, max_tx, max_other, max_combined;
    u32 rx_count, tx_count, other_count, combined_count;
};
static_assert(sizeof(ethtool_channels) == 36);
struct ethtool_eeprom {
    u32 cmd, magic, offset, len;
};
struct ethtool_tunable {
    u32 cmd, id, type_id, len;
};
enum { ETHTOOL_TUNABLE_U8 = 1, ETHTOOL_TUNABLE_U16 = 2, ETHTOOL_TUNABLE_U32 = 3 };
struct ethtool_wolinfo {
    u32 cmd, supported, wolopts;
    u8 sopass[6];
    u8 pad[2];
};
static_assert(sizeof(ethtool_wolinfo) == 20);
struct ethtool_fecparam {
    u32 cmd, active_fec, fec, reserved;
};
#define ETHTOOL_FEC_NONE 1u  // bit 0: "no FEC", not a mode one can configure

// Firmware flashing: a region and the file name.
struct ethtool_flash {
    u32 cmd, region;
    char data[128];
};
static_assert(sizeof(ethtool_flash) == 136);
// Driver dumps: the flag chooses what the dump data holds.
struct ethtool_dump {
    u32 cmd, version, flag, len;
};
// Plug-in module: its type and EEPROM length.
struct ethtool_modinfo {
    u32 cmd, type, eeprom_len;
    u32 reserved[8];
};
static_assert(sizeof(ethtool_modinfo) == 44);
// Energy-efficient Ethernet as drivers give and take it.
struct ethtool_keee {
    u32 supported[ETHTOOL_LINK_MODE_WORDS];
    u32 advertised[ETHTOOL_LINK_MODE_WORDS];
    u32 lp_advertised[ETHTOOL_LINK_MODE_WORDS];
    u32 tx_lpi_timer;
    bool tx_lpi_enabled, eee_active, eee_enabled;
};
// Identification states passed to the driver.
enum { ETHTOOL_ID_INACTIVE = 0, ETHTOOL_ID_ACTIVE = 1, ETHTOOL_ID_ON = 2, ETHTOOL_ID_OFF = 3 };

// Flow-rule and hash-field blocks (commands 0x29-0x32): 192 bytes, the
// rule locations after the count.
struct ethtool_rx_flow_spec {
    u32 flow_type;
    u8 h_u[52], h_ext[20], m_u[52], m_ext[20];
    u32 pad;
    u64 ring_cookie;
    u32 location;
    u32 pad2;
};
static_assert(sizeof(ethtool_rx_flow_spec) == 168);
struct ethtool_rxnfc {
    u32 cmd, flow_type;
    u64 data;
    ethtool_rx_flow_spec fs;
    union {
        u32 rule_cnt;
        u32 rss_context;
    };
    u32 rule_locs[];
};
static_assert(sizeof(ethtool_rxnfc) == 192);
#define FLOW_RSS 0x20000000u  // the flow type names an RSS context
#define RXH_XFRM_SYM_XOR 0x1u
#define RXH_XFRM_SYM_OR_XOR 0x2u
#define RXH_XFRM_NO_CHANGE 0xffu
#define ETH_RXFH_INDIR_NO_CHANGE 0xffffffffu
#define ETH_RXFH_CONTEXT_ALLOC 0xffffffffu
// RSS configuration as drivers give and take it; a null table or key is
// left unchanged.
struct ethtool_rxfh_param {
    u8 hfunc;
    u8 input_xfrm;
    u32 indir_size;
    u32* indir;
    u32 key_size;
    u8* key;
    u32 rss_context;
};

// One link mode: speed (Mb/s, ~0 unknown), lanes, pairs, duplex (0 half,
// 1 full, 255 unknown) and the mediums it runs on (bits of
// ethtool_medium_names).
struct link_mode_info {
    u32 speed;
    u8 lanes, min_pairs, pairs, duplex;
    u16 mediums;
};
extern const char ethtool_link_mode_names[ETHTOOL_LINK_MODE_COUNT][32];
struct link_mode_table {
    link_mode_info e[ETHTOOL_LINK_MODE_COUNT];
};
extern const link_mode_table ethtool_link_mode_params;
// The parameters of one mode (a mode beyond the table is a bug).
const link_mode_info* ethtool_link_mode_param(unsigned mode);
#define ETHTOOL_MEDIUM_COUNT 11
extern const char* const ethtool_medium_names[ETHTOOL_MEDIUM_COUNT];

// What the PHY library offers ethtool (none is built in).
struct ethtool_phy_ops {
    int (*get_sset_count)(void* phydev);
    int (*get_strings)(void* phydev, u8* data);
    int (*get_stats)(void* phydev, void* stats, u64* data);
    int (*get_tunable)(void* phydev, const ethtool_tunable* tuna, void* data);
    int (*set_tunable)(void* phydev, const ethtool_tunable* tuna, const void* data);
};

// Capability bits of a driver table: the driver keeps RSS contexts beyond
// the main one; flow rules may direct traffic to them; each context has its
// own hash fields, and its own hash function, key and input transform.
#define ETHTOOL_CAP_RSS_CTX 0x02u
#define ETHTOOL_CAP_RSS_CTX_IN_RULES 0x40u
#define ETHTOOL_CAP_RSS_PER_CTX_FIELDS (1u << 21)
#define ETHTOOL_CAP_RSS_PER_CTX_KEY (1u << 22)
#define ETHTOOL_CAP_RSS_BITS \
    (ETHTOOL_CAP_RSS_CTX | ETHTOOL_CAP_RSS_CTX_IN_RULES | ETHTOOL_CAP_RSS_PER_CTX_FIELDS | ETHTOOL_CAP_RSS_PER_CTX_KEY)

// One RSS context beyond the main one, as the device keeps it: its table
// and key live in the same allocation, after the record.
struct ethtool_rxfh_context {
    u32 indir_size, key_size;
    u8 hfunc, input_xfrm;
    u32* indir;
    u8* key;
};

struct ethtool_ops_table {
    u32 cap_bits;
    u32 supported_coalesce_params;
    u32 supported_ring_params;
    void (*get_drvinfo)(net_device* dev, ethtool_drvinfo_record* info);
    int (*get_regs_len)(net_device* dev);
    u32 (*get_msglevel)(net_device* dev);
    void (*set_msglevel)(net_device* dev, u32 level);
    int (*nway_reset)(net_device* dev);
    u32 (*get_link)(net_device* dev);
    int (*get_eeprom_len)(net_device* dev);
    int (*get_ts_info)(net_device* dev, ethtool_ts_info* info);
    int (*get_sset_count)(net_device* dev, int sset);
    void (*get_strings)(net_device* dev, u32 stringset, u8* data);
    void (*get_ethtool_stats)(net_device* dev, void* stats, u64* data);
    u32 (*get_priv_flags)(net_device* dev);
    int (*set_priv_flags)(net_device* dev, u32 flags);
    int (*get_link_ksettings)(net_device* dev, ethtool_link_ksettings* ks);
    int (*set_link_ksettings)(net_device* dev, const ethtool_link_ksettings* ks);
    int (*get_eeprom)(net_device* dev, ethtool_eeprom* ee, u8* data);
    int (*set_eeprom)(net_device* dev, ethtool_eeprom* ee, u8* data);
    int (*get_coalesce)(net_device* dev, ethtool_coalesce* c);
    int (*set_coalesce)(net_device* dev, ethtool_coalesce* c);
    void (*get_ringparam)(net_device* dev, ethtool_ringparam* r);
    int (*set_ringparam)(net_device* dev, ethtool_ringparam* r);
    void (*get_pauseparam)(net_device* dev, ethtool_pauseparam* p);
    int (*set_pauseparam)(net_device* dev, ethtool_pauseparam* p);
    void (*get_channels)(net_device* dev, ethtool_channels* ch);
    int (*set_channels)(net_device* dev, ethtool_channels* ch);
    int (*get_tunable)(net_device* dev, const ethtool_tunable* t, void* data);
    int (*set_tunable)(net_device* dev, const ethtool_tunable* t, const void* data);
    // Tunables of the port's PHY, which the driver manages itself (their
    // ids are not those of the device tunables).
    int (*get_phy_tunable)(net_device* dev, const ethtool_tunable* t, void* data);
    int (*set_phy_tunable)(net_device* dev, const ethtool_tunable* t, const void* data);
    u32 (*get_rxfh_indir_size)(net_device* dev);
    void (*get_wol)(net_device* dev, ethtool_wolinfo* wol);
    int (*set_wol)(net_device* dev, ethtool_wolinfo* wol);
    // Register dump: the header's version is the driver's, len the bytes.
    void (*get_regs)(net_device* dev, u32* version, u32 len, void* data);
    // Runs the self-tests: test points to {cmd, flags, reserved, count},
    // data gets one 64-bit result per test.
    void (*self_test)(net_device* dev, u32* test, u64* data);
    // Resets the components named by the bits and clears those it reset.
    int (*reset)(net_device* dev, u32* flags);
    int (*get_per_queue_coalesce)(net_device* dev, u32 queue, ethtool_coalesce* c);
    int (*set_per_queue_coalesce)(net_device* dev, u32 queue, ethtool_coalesce* c);
    int (*get_fecparam)(net_device* dev, ethtool_fecparam* fec);
    int (*set_fecparam)(net_device* dev, ethtool_fecparam* fec);
    // Commands (bits, see ethtool_rtnl_bits) run under the routing-netlink
    // lock too for a device with its own instance lock.
    u32 rtnl_cmds;
    u8 supported_input_xfrm;
    int (*begin)(net_device* dev);
    void (*complete)(net_device* dev);
    // Blinks the port LED: state ETHTOOL_ID_*; for ACTIVE a positive
    // answer is a blink frequency, 0 a driver that blinks by itself.
    int (*set_phys_id)(net_device* dev, int state);
    int (*flash_device)(net_device* dev, ethtool_flash* req);
    int (*set_dump)(net_device* dev, ethtool_dump* d);
    int (*get_dump_flag)(net_device* dev, ethtool_dump* d);
    int (*get_dump_data)(net_device* dev, ethtool_dump* d, void* data);
    int (*get_module_info)(net_device* dev, ethtool_modinfo* info);
    int (*get_module_eeprom)(net_device* dev, ethtool_eeprom* ee, u8* data);
    int (*get_eee)(net_device* dev, ethtool_keee* eee);
    int (*set_eee)(net_device* dev, ethtool_keee* eee);
    void (*get_ethtool_phy_stats)(net_device* dev, void* stats, u64* data);
    int (*get_rxnfc)(net_device* dev, ethtool_rxnfc* info, u32* rule_locs);
    int (*set_rxnfc)(net_device* dev, ethtool_rxnfc* info);
    u32 (*get_rxfh_key_size)(net_device* dev);
    int (*get_rxfh)(net_device* dev, ethtool_rxfh_param* p);
    int (*set_rxfh)(net_device* dev, ethtool_rxfh_param* p, netlink_ext_ack* extack);
    // RSS contexts: identifiers below the limit (0: no limit); the driver
    // sets up, changes and drops a context whose whole configuration (and
    // identifier, in p->rss_context) it is given.
    u32 rxfh_max_num_contexts;
    int (*create_rxfh_context)(net_device* dev, ethtool_rxfh_context* ctx, const ethtool_rxfh_param* p,
                               netlink_ext_ack* extack);
    int (*modify_rxfh_context)(net_device* dev, ethtool_rxfh_context* ctx, const ethtool_rxfh_param* p,
                               netlink_ext_ack* extack);
    int (*remove_rxfh_context)(net_device* dev, ethtool_rxfh_context* ctx, u32 rss_context, netlink_ext_ack* extack);
};

// The device's RSS contexts (identifiers from 1) and the lock of its RSS
// configuration.
struct ethtool_netdev_state {
    xarray rss_ctx;
    mutex rss_lock;
};
void ethtool_netdev_state_init(net_device* dev);
// Unregistration: every context removed through the driver and freed.
void ethtool_rss_contexts_flush(net_device* dev);

// The PHY library's operations, recorded when it loads.
extern const ethtool_phy_ops* ethtool_phy_ops_in_use;

struct netlink_ext_ack;
// The feature bits a legacy feature command (0x14-0x2c) reads or changes.
u64 ethtool_legacy_feature_mask(u32 cmd);
// Entries of a string set, or a negative error.
int ethtool_sset_count(net_device* dev, u32 set);
// Every non-zero coalescing parameter is one the driver supports.
bool ethtool_coalesce_fields_allowed(const ethtool_ops_table* ops, const ethtool_coalesce* c);
bool ethtool_tunable_shape_ok(const ethtool_tunable* t);
bool ethtool_phy_tunable_shape_ok(const ethtool_tunable* t);
// Reads the user's EEPROM request of at most total bytes in 4096-byte pieces.
typedef int (*ethtool_eeprom_reader)(net_device* dev, ethtool_eeprom* ee, u8* data);
int ethtool_eeprom_read_pages(net_device* dev, user_ptr<void> user, ethtool_eeprom_reader reader, u32 total);
// Refuses channel counts that would drop receive queues still in use.
int ethtool_channel_floor_check(net_device* dev, const ethtool_channels* ch, netlink_ext_ack* extack);

extern "C" {
u32 ethtool_op_get_link(net_device* dev);
int ethtool_op_get_ts_info(net_device* dev, ethtool_ts_info* info);
bool ethtool_convert_link_mode_to_legacy_u32(u32* legacy, const u32* bitmap);
void ethtool_convert_legacy_u32_to_link_mode(u32* bitmap, u32 legacy);
int ethtool_str_to_medium(const char* name);
void ethtool_sprintf(u8** data, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void ethtool_puts(u8** data, const char* str);
void ethtool_rss_key_fill(void* buffer, unsigned len);
void ethtool_set_ethtool_phy_ops(const ethtool_phy_ops* ops);
int netif_get_link_ksettings(net_device* dev, ethtool_link_ksettings* ks);
int __ethtool_get_link_ksettings(net_device* dev, ethtool_link_ksettings* ks);
int ethtool_get_ts_info_by_layer(net_device* dev, ethtool_ts_info* info);
// The indexes of the virtual clocks of the device's hardware clock; their count.
int ethtool_get_phc_vclocks(net_device* dev, const int** vclock_index);
}
