// The per-namespace IPv4 counter blocks read by /proc/net/snmp and
// netstat: IP (64-bit, under an update-sequence word), TCP, extended,
// UDP and ICMP (32-bit), and the 512 ICMP message-type counters.
#pragma once

#include <orvex/types.h>

enum ip_mib_counter {
    IPSTATS_MIB_INRECEIVES = 1,
    IPSTATS_MIB_INOCTETS = 2,
    IPSTATS_MIB_INDELIVERS = 3,
    IPSTATS_MIB_INNOECTPKTS = 4,  // then ECT1, ECT0 and CE by the low TOS bits
    IPSTATS_MIB_OUTREQUESTS = 8,
    IPSTATS_MIB_OUTPKTS = 9,  // OutTransmits
    IPSTATS_MIB_OUTOCTETS = 10,
    IPSTATS_MIB_OUTFORWDATAGRAMS = 11,
    IPSTATS_MIB_INHDRERRORS = 12,
    IPSTATS_MIB_INNOROUTES = 14,
    IPSTATS_MIB_INADDRERRORS = 15,
    IPSTATS_MIB_INUNKNOWNPROTOS = 16,
    IPSTATS_MIB_INTRUNCATEDPKTS = 17,
    IPSTATS_MIB_INDISCARDS = 18,
    IPSTATS_MIB_OUTDISCARDS = 19,
    IPSTATS_MIB_OUTNOROUTES = 20,
    IPSTATS_MIB_REASMTIMEOUT = 21,
    IPSTATS_MIB_REASMREQDS = 22,
    IPSTATS_MIB_REASMOKS = 23,
    IPSTATS_MIB_REASMFAILS = 24,
    IPSTATS_MIB_FRAGOKS = 25,
    IPSTATS_MIB_FRAGFAILS = 26,
    IPSTATS_MIB_FRAGCREATES = 27,
    IPSTATS_MIB_INMCASTPKTS = 28,
    IPSTATS_MIB_OUTMCASTPKTS = 29,
    IPSTATS_MIB_INBCASTPKTS = 30,
    IPSTATS_MIB_OUTBCASTPKTS = 31,
    IPSTATS_MIB_INMCASTOCTETS = 32,
    IPSTATS_MIB_OUTMCASTOCTETS = 33,
    IPSTATS_MIB_INBCASTOCTETS = 34,
    IPSTATS_MIB_OUTBCASTOCTETS = 35,
    IPSTATS_MIB_CSUMERRORS = 36,
    IPSTATS_MIB_REASM_OVERLAPS = 37,
    IPSTATS_MIB_MAX = 38,
};

enum udp_mib_counter {
    UDP_MIB_INDATAGRAMS = 1,
    UDP_MIB_NOPORTS = 2,
    UDP_MIB_INERRORS = 3,
    UDP_MIB_OUTDATAGRAMS = 4,
    UDP_MIB_RCVBUFERRORS = 5,
    UDP_MIB_SNDBUFERRORS = 6,
    UDP_MIB_CSUMERRORS = 7,
    UDP_MIB_IGNOREDMULTI = 8,
    UDP_MIB_MEMERRORS = 9,
    UDP_MIB_MAX = 10,
};

enum icmp_mib_counter {
    ICMP_MIB_INMSGS = 1,
    ICMP_MIB_INERRORS = 2,
    ICMP_MIB_OUTMSGS = 14,
    ICMP_MIB_OUTERRORS = 15,
    ICMP_MIB_CSUMERRORS = 27,
    ICMP_MIB_RATELIMITGLOBAL = 28,
    ICMP_MIB_RATELIMITHOST = 29,
    ICMP_MIB_MAX = 30,
};

// Counters of the extended block used by the IPv4 layer.
enum net_mib_counter {
    NET_MIB_IPRPFILTER = 76,
};

struct ipv4_mib_blocks {
    u32* tcp;       // 16
    u64* ip;        // 38, then the update-sequence word
    u32* ext;       // 136
    u32* udp;       // 10
    u32* icmp;      // 30
    u32* icmp_msg;  // 512: type for input, 256 + type for output
};

struct net;
extern "C" {
void ip_stats_add(net* ns, int field, u64 n);
void udp_stats_add(net* ns, int field, u32 n);
void icmp_stats_add(net* ns, int field, u32 n);
void icmp_msg_stats_add(net* ns, int index, u32 n);
void ip_ext_stats_add(net* ns, int field, u32 n);
u32 mib_read_counter(const u32* block, int index);
u64 mib_read_counter64(const u64* block, int index);
u64 mib_read_counter64_at(const u64* block, int index, int seq_index);
}
#define IP_INC_STATS(ns, field) ip_stats_add(ns, field, 1)
#define UDP_INC_STATS(ns, field) udp_stats_add(ns, field, 1)
#define ICMP_INC_STATS(ns, field) icmp_stats_add(ns, field, 1)
