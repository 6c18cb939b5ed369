// Ethtool: the device operations behind the ethtool request and the
// records they fill.
#pragma once

#include <orvex/types.h>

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

struct ethtool_ops_table {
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
};

extern "C" {
u32 ethtool_op_get_link(net_device* dev);
int ethtool_op_get_ts_info(net_device* dev, ethtool_ts_info* info);
}
