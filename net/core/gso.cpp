// Software segmentation of large buffers before transmission.
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/least_form.h>

#include "dev_internal.h"

// No segmentation yet: a buffer that would need it cannot be sent.
LEAST_FORM(__skb_gso_segment);
extern "C" skbuff* __skb_gso_segment(skbuff*, netdev_features_t, bool) { return (skbuff*)ERR_PTR(-EPROTONOSUPPORT); }
