// The flow dissector and the flow hash of a packet.
#include <orvex/jhash.h>
#include <orvex/least_form.h>

#include "dev_internal.h"

// Until the dissector exists the hash covers the link header only.
LEAST_FORM(__skb_get_hash_net);
extern "C" u32 __skb_get_hash_net(const net*, skbuff* skb) {
    u32 len = skb->len < 14 ? skb->len : 14;
    skb->hash = jhash(skb->data, len, 0);
    skb->hash_sw = 1;
    return skb->hash;
}

// Until the dissector exists no payload is found: offset 0.
LEAST_FORM(skb_get_payload_offset);
u32 skb_get_payload_offset(const skbuff*) { return 0; }
