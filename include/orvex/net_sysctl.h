// Per-namespace sysctl tables of the network code under /proc/sys/net.
#pragma once

#include <orvex/sysctl.h>

struct net;

extern "C" {
// Registers the table under the path in the namespace's set. Outside the
// initial namespace a writable entry whose data lies in the kernel's or a
// module's global data is made read-only (with a warning). Null on failure.
sysctl_table_head* net_sysctl_register(net* ns, const char* path, ctl_table* table, unsigned count);
void net_sysctl_unregister(sysctl_table_head* head);
// The "net" directory and the per-namespace sets; 0 or an error.
int net_sysctl_setup();
}
