// Settings of the network core read outside it.
#include <orvex/least_form.h>

// "net/core/busy_poll": microseconds poll and select may spin on a socket
// before sleeping; 0 (no socket layer spins) turns it off.
LEAST_FORM(sysctl_net_busy_poll);
unsigned int sysctl_net_busy_poll;
