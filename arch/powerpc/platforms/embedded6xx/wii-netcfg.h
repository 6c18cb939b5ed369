// The network-configuration hand-off, shared with its tests.
#pragma once

#include <orvex/types.h>

// Records the reserved block (the early reserved-memory scan does this for
// the "nintendo,wii-netcfg" node): 0, -EBUSY for a second block, -EINVAL
// unless 7012 bytes at a page-aligned base.
int wii_netcfg_handoff_record(phys_addr_t base, phys_addr_t size);
// Offers a recorded block holding a configuration as /dev/wii-netcfg, or
// wipes and releases it.
int wii_netcfg_handoff_init();
int wii_netcfg_minor();
