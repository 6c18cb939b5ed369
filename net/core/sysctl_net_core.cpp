// Settings of the network core: buffer sizes and limits that every socket
// reads, and the busy-poll times.
#include <orvex/poll.h>

#include "net_core.h"

int sysctl_rmem_default = 180224;
int sysctl_wmem_default = 180224;
int sysctl_rmem_max = 4194304;
int sysctl_wmem_max = 4194304;
int sysctl_optmem_max = 131072;
int sysctl_max_skb_frags = 17;

// "net/core/busy_poll": microseconds poll and select may spin on a socket
// before sleeping; "busy_read" the default of a socket's own time.
unsigned int sysctl_net_busy_poll;
unsigned int sysctl_net_busy_read;

int net_sysctl_init() { return 0; }
