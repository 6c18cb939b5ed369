// Socket buffer reshaping: linearising paged buffers.
#include <orvex/errno.h>
#include <orvex/least_form.h>

#include "dev_internal.h"

// Only linear buffers can be made linear yet.
LEAST_FORM(skb_linearize);
extern "C" int skb_linearize(skbuff* skb) { return skb_is_nonlinear(skb) ? -ENOMEM : 0; }
