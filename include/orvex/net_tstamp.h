// Hardware time-stamping configuration: the user record of SIOCSHWTSTAMP
// and SIOCGHWTSTAMP, the kernel form drivers see, and the provider that
// takes the stamps of a device.
#pragma once

#include <orvex/types.h>
#include <orvex/user_ptr.h>

struct ifreq_record;
struct net_device;
struct netlink_ext_ack;

// The user's record (12 bytes).
struct hwtstamp_config {
    u32 flags;      // 1: the index is a bonded clock's
    u32 tx_type;    // 0..3
    u32 rx_filter;  // 0..15
};
static_assert(sizeof(hwtstamp_config) == 12);
#define HWTSTAMP_FLAG_BONDED_PHC_INDEX 1u
#define HWTSTAMP_TX_LAST 3u
#define HWTSTAMP_FILTER_LAST 15u

enum hwtstamp_source { HWTSTAMP_SOURCE_UNSPEC = 0, HWTSTAMP_SOURCE_NETDEV = 1, HWTSTAMP_SOURCE_PHYLIB = 2 };

struct kernel_hwtstamp_config {
    u32 flags, tx_type, rx_filter;
    ifreq_record* ifr;
    bool copied_to_user;  // the driver wrote the user's record itself
    hwtstamp_source source;
    u32 qualifier;
};

// The device's chosen time-stamper.
struct hwtstamp_provider {
    hwtstamp_source source;
    u32 qualifier;
};

int netdev_hwtstamp_get_user(net_device* dev, ifreq_record* ifr, user_ptr<void> user);
int netdev_hwtstamp_set_user(net_device* dev, ifreq_record* ifr, user_ptr<void> user);
extern "C" {
int generic_hwtstamp_get_lower(net_device* dev, kernel_hwtstamp_config* cfg);
int generic_hwtstamp_set_lower(net_device* dev, kernel_hwtstamp_config* cfg, netlink_ext_ack* extack);
}
