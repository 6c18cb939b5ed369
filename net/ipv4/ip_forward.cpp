// Forwarding of IPv4 packets for other hosts.
#include <orvex/least_form.h>
#include <orvex/route.h>
#include <orvex/skbuff.h>

// Forwarding is not built: a packet routed for another host is dropped.
LEAST_FORM(ip_forward_packet);
extern "C" int ip_forward_packet(skbuff* skb) {
    kfree_skb(skb);
    return 0;
}
