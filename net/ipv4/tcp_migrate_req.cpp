// Migration of a closed listener's pending requests and queued children to
// another member of its port-sharing group: a namespace setting.
#include <orvex/net_namespace.h>
#include <orvex/tcp.h>

extern "C" bool tcp_migrate_req_allowed(const net* ns) {
    netns_tcp* tn = net_tcp(ns);
    return tn && READ_ONCE(tn->tcp_migrate_req) != 0;
}
