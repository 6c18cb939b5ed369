// Neighbour discovery: the messages that duplicate-address detection and
// router solicitation send.
#include <orvex/ipv6.h>
#include <orvex/least_form.h>
#include <orvex/netdevice.h>

// Until the neighbour-discovery messages are built, probes are not sent:
// DAD on a device that needs it completes after its probe intervals.
LEAST_FORM(ndisc_send_ns);
extern "C" void ndisc_send_ns(net_device*, const in6_addr*, const in6_addr*, const in6_addr*, u64) {}
LEAST_FORM(ndisc_send_rs);
extern "C" void ndisc_send_rs(net_device*, const in6_addr*, const in6_addr*) {}
