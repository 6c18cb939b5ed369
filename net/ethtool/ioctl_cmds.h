// Ethtool commands that live outside the dispatcher's own file.  Each
// takes the device (operations lock held) and the user's command block.
#pragma once

#include <orvex/types.h>

struct net_device;
struct ethtool_flash;

// 0x1c: blinks the port; drops the locks while it waits (the routing-
// netlink lock only when held).
int ethtool_phys_id(net_device* dev, user_ptr<void> user, bool have_rtnl);
// 0x33, 0x3e-0x40: firmware flashing and driver dumps.
int ethtool_flash_device(net_device* dev, ethtool_flash* req);
int ethtool_set_dump(net_device* dev, user_ptr<void> user);
int ethtool_get_dump_flag(net_device* dev, user_ptr<void> user);
int ethtool_get_dump_data(net_device* dev, user_ptr<void> user);
// 0x42, 0x43: the plug-in module.
int ethtool_get_module_info(net_device* dev, user_ptr<void> user);
int ethtool_get_module_eeprom(net_device* dev, user_ptr<void> user);
// 0x44, 0x45: energy-efficient Ethernet in the legacy block.
int ethtool_get_eee(net_device* dev, user_ptr<void> user);
int ethtool_set_eee(net_device* dev, user_ptr<void> user);
// 0x1d and 0x4a: a header {cmd, count} and count 64-bit values that fill
// writes; a count in the request that differs gets the header alone.
int ethtool_stats_block(net_device* dev, user_ptr<void> user, int n, void (*fill)(net_device*, void*, u64*));
// 0x4a: PHY statistics (from the driver: no PHY layer here).
int ethtool_get_phy_stats(net_device* dev, user_ptr<void> user);

// 0x29-0x32: hash fields, ring count and flow rules.
int ethtool_rxnfc_cmd(net_device* dev, user_ptr<void> user, u32 cmd);
// 0x38, 0x39: the RSS indirection table.
int ethtool_get_rxfh_indir(net_device* dev, user_ptr<void> user);
int ethtool_set_rxfh_indir(net_device* dev, user_ptr<void> user);
// 0x46, 0x47: the RSS configuration (hash function, table, key).
int ethtool_get_rxfh(net_device* dev, user_ptr<void> user);
int ethtool_set_rxfh(net_device* dev, user_ptr<void> user);
// The highest receive queue the user's indirection table names, or -1.
int ethtool_user_indir_max_queue(net_device* dev);
// The highest receive queue a flow rule sends packets to, or -1.
int ethtool_rules_max_queue(net_device* dev);

// RSS contexts: a zeroed stored copy with room for its table and key; the
// one of an identifier (none for 0 or an unknown one; the RSS lock held);
// the highest receive queue their tables name, or -1.
struct ethtool_rxfh_context;
ethtool_rxfh_context* ethtool_rss_ctx_alloc(u32 indir_size, u32 key_size);
ethtool_rxfh_context* ethtool_rss_ctx_find(net_device* dev, u32 id);
int ethtool_rss_ctx_max_queue(net_device* dev);
