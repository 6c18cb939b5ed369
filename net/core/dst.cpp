// Destination entries attached to packets.
#include <orvex/least_form.h>

#include "dev_internal.h"

// No destination entries exist yet: a buffer's reference is only cleared.
LEAST_FORM(skb_dst_drop);
extern "C" void skb_dst_drop(skbuff* skb) { skb->dst_ref = 0; }
