// ICMP: errors sent for received packets.
#pragma once

#include <orvex/types.h>

struct skbuff;
struct ip_opts;

extern "C" void __icmp_send(skbuff* skb_in, int type, int code, u32 info, const ip_opts* opt);
