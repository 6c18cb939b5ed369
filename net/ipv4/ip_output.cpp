// The IPv4 output path: the output routines of routes.
#include <orvex/errno.h>
#include <orvex/least_form.h>
#include <orvex/route.h>
#include <orvex/skbuff.h>

// Packets leave once the output path exists; until then they are dropped.
LEAST_FORM(ip_output);
extern "C" int ip_output(net*, sock*, skbuff* skb) {
    kfree_skb(skb);
    return -ENETDOWN;
}

LEAST_FORM(ip_multicast_output);
extern "C" int ip_multicast_output(net*, sock*, skbuff* skb) {
    kfree_skb(skb);
    return -ENETDOWN;
}

LEAST_FORM(ip_local_prepare);
extern "C" int ip_local_prepare(net*, sock*, skbuff*) { return 1; }
