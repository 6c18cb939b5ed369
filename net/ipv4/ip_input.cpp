// The IPv4 receive path: local delivery of routed packets.
#include <orvex/least_form.h>
#include <orvex/route.h>
#include <orvex/skbuff.h>

// Upper protocols come with the receive path; until then a local packet
// has nobody to take it.
LEAST_FORM(ip_deliver_local);
extern "C" int ip_deliver_local(skbuff* skb) {
    kfree_skb_reason(skb, SKB_DROP_REASON_IP_NOPROTO);
    return 0;
}
