// Migration of a closed listener's pending requests to another member of
// its port-sharing group ("tcp_migrate_req").
#include <orvex/least_form.h>
#include <orvex/net_namespace.h>

// TCP is not built: requests are never migrated.
LEAST_FORM(tcp_migrate_req_allowed);
extern "C" bool tcp_migrate_req_allowed(const net*) { return false; }
