// Packet sockets (family 17): the link-layer address and the auxiliary
// record a receive can carry.
#pragma once

#include <orvex/types.h>

// Fixes the binary layouts and option numbers that packet sockets exchange with their users, so
// field order, widths and values must stay as they are.
#define AF_PACKET 17
#define SOL_PACKET 263

// Packet types of received frames.
#define PACKET_HOST 0
#define PACKET_BROADCAST 1
#define PACKET_MULTICAST 2
#define PACKET_OTHERHOST 3
#define PACKET_OUTGOING 4
#define PACKET_LOOPBACK 5

struct link_sockaddr {
    u16 sll_family;
    u16 sll_protocol;
    s32 sll_ifindex;
    u16 sll_hatype;
    u8 sll_pkttype;
    // Tells how many bytes of sll_addr count; a six-byte Ethernet address leaves the last two
    // without meaning.
    u8 sll_halen;
    u8 sll_addr[8];
};
static_assert(sizeof(link_sockaddr) == 20);

struct device_sockaddr {
    u16 spkt_family;
    char spkt_device[14];
    u16 spkt_protocol;
};

struct pkt_aux_record {
    u32 tp_status;
    u32 tp_len;
    u32 tp_snaplen;
    u16 tp_mac;
    u16 tp_net;
    u16 tp_vlan_tci;
    u16 tp_vlan_tpid;
};
static_assert(sizeof(pkt_aux_record) == 20);

#define TP_STATUS_USER 0x1
#define TP_STATUS_CSUMNOTREADY 0x8
// Needed because a tag control value of 0 is legitimate: test this bit, not tp_vlan_tci, to learn
// whether a tag was present.
#define TP_STATUS_VLAN_VALID 0x10
#define TP_STATUS_VLAN_TPID_VALID 0x40
#define TP_STATUS_CSUM_VALID 0x80
#define TP_STATUS_GSO_TCP 0x100

// Options at level 263.
#define PACKET_ADD_MEMBERSHIP 1
#define PACKET_DROP_MEMBERSHIP 2
#define PACKET_STATISTICS 6
#define PACKET_AUXDATA 8
#define PACKET_ORIGDEV 9
#define PACKET_IGNORE_OUTGOING 23
