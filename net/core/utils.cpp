// Network utility routines: the shared rate limit of network messages.
#include <orvex/jiffies.h>
#include <orvex/ratelimit.h>
#include <orvex/socket.h>

// Ten messages every five seconds.
static DEFINE_RATELIMIT_STATE(net_ratelimit_state, 5 * HZ, 10);

extern "C" int net_ratelimit() { return __ratelimit(&net_ratelimit_state); }
