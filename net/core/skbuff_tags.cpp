// VLAN and MPLS tags on socket buffers.
#include <orvex/errno.h>
#include <orvex/least_form.h>

#include "dev_internal.h"

// Tags cannot be written into packets yet.
LEAST_FORM(skb_vlan_push_tag);
extern "C" int skb_vlan_push_tag(skbuff*, u16, u16) { return -EPROTONOSUPPORT; }
