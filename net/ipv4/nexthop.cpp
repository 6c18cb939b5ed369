// Nexthop objects as routes refer to them.
#include <orvex/ip_fib.h>
#include <orvex/errno.h>
#include <orvex/least_form.h>
#include <orvex/netlink.h>

// No nexthop objects exist yet: every id is unknown.
LEAST_FORM(nexthop_find_by_id);
extern "C" nexthop* nexthop_find_by_id(net*, u32) { return nullptr; }
LEAST_FORM(nexthop_grab);
extern "C" bool nexthop_grab(nexthop*) { return false; }
LEAST_FORM(nexthop_release);
extern "C" void nexthop_release(nexthop*) {}
LEAST_FORM(nexthop_id_of);
extern "C" u32 nexthop_id_of(const nexthop*) { return 0; }
LEAST_FORM(nexthop_is_blackhole);
extern "C" bool nexthop_is_blackhole(const nexthop*) { return false; }
LEAST_FORM(nexthop_fits_route);
extern "C" int nexthop_fits_route(const nexthop*, fib_route_config*, netlink_ext_ack*) { return -EINVAL; }
LEAST_FORM(nexthop_link_info);
extern "C" void nexthop_link_info(nexthop*, fib_info*) {}
LEAST_FORM(nexthop_lookup_usable);
extern "C" fib_nh_common* nexthop_lookup_usable(nexthop*, int, const ip_flow_key*, int*, bool*) { return nullptr; }
LEAST_FORM(nexthop_uses_dev);
extern "C" bool nexthop_uses_dev(const nexthop*, const net_device*) { return false; }
LEAST_FORM(nexthop_first_path);
extern "C" fib_nh_common* nexthop_first_path(nexthop*) { return nullptr; }
