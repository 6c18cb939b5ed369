// Transmit time stamps and the socket error queue.
#include <orvex/least_form.h>

#include "dev_internal.h"

// No error queue entries are made yet.
LEAST_FORM(skb_tstamp_tx);
extern "C" void skb_tstamp_tx(skbuff*, void*) {}
