// Keyed initial sequence numbers, time-stamp offsets and ephemeral-port
// offsets (SipHash-2-4 under a secret drawn once per boot).
#pragma once

#include <orvex/types.h>

struct net;

struct tcp_seq_and_ts_off {
    u32 seq;
    u32 ts_off;
};

extern "C" {
tcp_seq_and_ts_off secure_tcp_seq_and_ts_off_v4(const net* ns, u32 saddr, u32 daddr, u16 sport, u16 dport);
tcp_seq_and_ts_off secure_tcp_seq_and_ts_off_v6(const net* ns, const u32* saddr, const u32* daddr, u16 sport,
                                                u16 dport);
u32 secure_port_offset_v4(u32 saddr, u32 daddr, u16 dport);
u32 secure_port_offset_v6(const u32* saddr, const u32* daddr, u16 dport);
}
