// ICMP: error messages for received packets.
#include <orvex/icmp.h>
#include <orvex/least_form.h>

// No ICMP messages are sent yet.
LEAST_FORM(__icmp_send);
extern "C" void __icmp_send(skbuff*, int, int, u32, const ip_opts*) {}
