// Ethtool helpers shared by drivers.
#include <orvex/ethtool.h>
#include <orvex/netdevice.h>
#include <orvex/string.h>

#include "../core/dev_internal.h"

extern "C" u32 ethtool_op_get_link(net_device* dev) { return netif_carrier_ok(dev) ? 1 : 0; }

// Software time stamps on transmit and receive, no hardware clock.
extern "C" int ethtool_op_get_ts_info(net_device*, ethtool_ts_info* info) {
    info->so_timestamping = 0x2 | 0x8 | 0x10;
    info->phc_index = -1;
    return 0;
}

int ethtool_check_ops(const ethtool_ops_table*) { return 0; }
