// Mapped receive and transmit rings of packet sockets.
#include <orvex/errno.h>
#include <orvex/least_form.h>

#include "internal.h"

LEAST_FORM(pkt_set_ring);
extern "C" int pkt_set_ring(struct sock*, const void*, unsigned, bool, bool) { return -EOPNOTSUPP; }

LEAST_FORM(pkt_ring_exists);
extern "C" bool pkt_ring_exists(const struct sock*) { return false; }
