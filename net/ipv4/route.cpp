// IPv4 routes: the route cache's generation and the start of the routing
// layer (interface addresses, then the forwarding table).
#include <orvex/atomic.h>
#include <orvex/init.h>
#include <orvex/net_namespace.h>

extern "C" {
void devinet_init();
void ip_fib_init();
}

// Cached routes carry the generation they were made in; a flush makes
// every one of them stale.
extern "C" void rt_cache_flush(net* ns) { atomic_inc(&ns->ipv4.rt_genid); }

namespace {
int ip_rt_init() {
    devinet_init();
    ip_fib_init();
    return 0;
}
} // namespace
fs_initcall(ip_rt_init);
