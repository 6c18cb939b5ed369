// Forwarding of IPv6 packets addressed to other hosts.
#include <orvex/ipv6_route.h>
#include <orvex/ipv6_sock.h>
#include <orvex/least_form.h>
#include <orvex/net_namespace.h>
#include <orvex/netdevice.h>
#include <orvex/skbuff.h>

// Packets for other hosts are refused as with forwarding off: counted as
// address errors and dropped.
LEAST_FORM(ipv6_forward);
extern "C" int ipv6_forward(skbuff* skb) {
    ip6_stats_add(dev_net(skb->dev), inet6_dev_peek(skb->dev), IP6_MIB_INADDRERRORS, 1);
    kfree_skb_reason(skb, SKB_DROP_REASON_IP_INADDRERRORS);
    return 0;
}
