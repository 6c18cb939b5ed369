// The flow dissector: a packet's headers parsed into caller-chosen keys,
// and the flow hash over its addresses, ports, protocols and tags.
#pragma once

#include <orvex/types.h>

// Lets a caller choose which header fields it wants and where they go. A table of
// flow_dissector_key rows pairs key ids with byte offsets, and a flow_dissector holds such a
// choice as a bit mask and an offset array. The dissection call gets that dissector with an
// untyped target record, and the inline helpers test for a key and find its place there. Nothing
// ties the target's type to the dissector, so callers must keep them matched.
struct net;
struct skbuff;

// An id is both a bit number in used_keys and an index into offset, so ids must stay below 64:
// IPV4_ADDRS is bit 0x4 and offset[2].
enum flow_dissector_key_id {
    FLOW_DISSECTOR_KEY_CONTROL = 0,
    FLOW_DISSECTOR_KEY_BASIC = 1,
    FLOW_DISSECTOR_KEY_IPV4_ADDRS = 2,
    FLOW_DISSECTOR_KEY_IPV6_ADDRS = 3,
    FLOW_DISSECTOR_KEY_PORTS = 4,
    FLOW_DISSECTOR_KEY_PORTS_RANGE = 5,
    FLOW_DISSECTOR_KEY_ICMP = 6,
    FLOW_DISSECTOR_KEY_ETH_ADDRS = 7,
    FLOW_DISSECTOR_KEY_TIPC = 8,
    FLOW_DISSECTOR_KEY_ARP = 9,
    FLOW_DISSECTOR_KEY_VLAN = 10,
    FLOW_DISSECTOR_KEY_FLOW_LABEL = 11,
    FLOW_DISSECTOR_KEY_GRE_KEYID = 12,
    FLOW_DISSECTOR_KEY_MPLS_ENTROPY = 13,
    FLOW_DISSECTOR_KEY_MPLS = 19,
    FLOW_DISSECTOR_KEY_TCP = 20,
    FLOW_DISSECTOR_KEY_IP = 21,
    FLOW_DISSECTOR_KEY_CVLAN = 22,
    FLOW_DISSECTOR_KEY_NUM_OF_VLANS = 28,
    FLOW_DISSECTOR_KEY_PPPOE = 29,
    FLOW_DISSECTOR_KEY_L2TPV3 = 30,
    FLOW_DISSECTOR_KEY_CFM = 31,
    FLOW_DISSECTOR_KEY_IPSEC = 32,
    FLOW_DISSECTOR_KEY_MAX = 64,
};

// Address types of the control key.
#define FLOW_DISSECTOR_KEY_IPV4_ADDRS_TYPE 2
#define FLOW_DISSECTOR_KEY_IPV6_ADDRS_TYPE 3
#define FLOW_DISSECTOR_KEY_TIPC_TYPE 8

// Control flags.
#define FLOW_DIS_IS_FRAGMENT 0x1
#define FLOW_DIS_FIRST_FRAG 0x2
#define FLOW_DIS_ENCAPSULATION 0x40

// Dissection flags.
#define FLOW_DISSECTOR_F_PARSE_1ST_FRAG 0x1
// These bits go in the flags argument of __skb_flow_dissect, the FLOW_DIS_ bits in the control
// key. 0x1 and 0x2 occur in both sets with different meanings, and the compiler does not tell them
// apart.
#define FLOW_DISSECTOR_F_STOP_AT_FLOW_LABEL 0x2
#define FLOW_DISSECTOR_F_STOP_AT_ENCAP 0x4
#define FLOW_DISSECTOR_F_STOP_BEFORE_ENCAP 0x8

#define MAX_FLOW_DISSECT_HDRS 15

struct flow_dissector_key_control {
    u16 thoff;
    u16 addr_type;
    u32 flags;
};
struct flow_dissector_key_basic {
    u16 n_proto;  // network order
    u8 ip_proto;
    u8 padding;
};
struct flow_dissector_key_ipv4_addrs {
    u32 src, dst;  // as in the packet
};
struct flow_dissector_key_ipv6_addrs {
    u8 src[16], dst[16];
};
struct flow_dissector_key_tipc {
    u32 key;
};
union flow_dissector_key_addrs {
    flow_dissector_key_ipv4_addrs v4addrs;
    flow_dissector_key_ipv6_addrs v6addrs;
    flow_dissector_key_tipc tipckey;
};
struct flow_dissector_key_ports {
    // Both ports can be read or compared as one word: on a big-endian processor source 80 and
    // destination 443 give 0x005001bb.
    union {
        u32 ports;
        struct {
            u16 src, dst;  // as in the packet
        };
    };
};
struct flow_dissector_key_icmp {
    u8 type, code;
    u16 id;
};
struct flow_dissector_key_eth_addrs {
    u8 dst[6], src[6];
};
struct flow_dissector_key_arp {
    u32 sip, tip;
    u8 op;
    u8 sha[6], tha[6];
};
struct flow_dissector_key_vlan {
    // Identifier 5 with priority 3 is 0x0053 here. An 802.1Q tag on the wire has the priority on
    // top and the identifier at the bottom, so a raw tag must be rearranged before it is compared
    // with this field.
    u16 vlan_tci;  // identifier in the top 12 bits, priority in the low 3
    u16 vlan_tpid;
    u16 vlan_eth_type;
    u16 padding;
};
struct flow_dissector_key_tags {
    u32 flow_label;
};
struct flow_dissector_key_keyid {
    u32 keyid;
};
struct flow_dissector_key_mpls {
    u32 ls[7];  // TTL 8, bottom of stack 1, traffic class 3, label 20
    u8 used_lses;
};
struct flow_dissector_key_tcp {
    u16 flags;
};
struct flow_dissector_key_ip {
    u8 tos, ttl;
};
struct flow_dissector_key_num_of_vlans {
    u8 num_of_vlans;
};
struct flow_dissector_key_pppoe {
    u16 session_id, ppp_proto, type;
};
struct flow_dissector_key_l2tpv3 {
    u32 session_id;
};
struct flow_dissector_key_cfm {
    u8 mdl_ver, opcode;
};
struct flow_dissector_key_ipsec {
    u32 spi;
};

struct flow_dissector {
    u64 used_keys;
    // An entry counts only when the key's bit in used_keys is set. Entries have 16 bits, though
    // flow_dissector_key gives an unsigned int, so a key must start below byte 65536 of its
    // record.
    u16 offset[FLOW_DISSECTOR_KEY_MAX];
};

struct flow_dissector_key {
    int key_id;
    unsigned int offset;
};

// The standard target record; the hash covers basic up to the addresses.
struct flow_keys {
    // Comes before basic and so stays outside the hashed range; a member moved across basic
    // changes the hash.
    flow_dissector_key_control control;
    flow_dissector_key_basic basic;
    flow_dissector_key_tags tags;
    flow_dissector_key_vlan vlan;
    flow_dissector_key_vlan cvlan;
    flow_dissector_key_keyid keyid;
    flow_dissector_key_ports ports;
    flow_dissector_key_icmp icmp;
    flow_dissector_key_addrs addrs;
};

struct flow_keys_basic {
    flow_dissector_key_control control;
    flow_dissector_key_basic basic;
};

// An IPv6 flow description.
struct flow_ipv6 {
    u8 saddr[16], daddr[16];
    u16 sport, dport;  // as in the packet
    u32 flowlabel;
    u8 proto;
};

extern flow_dissector flow_hash_dissector;
extern flow_dissector flow_keys_basic_dissector;
extern flow_dissector flow_keys_dissector_symmetric;

extern "C" {
void skb_flow_dissector_init(flow_dissector* fd, const flow_dissector_key* keys, unsigned int count);
bool __skb_flow_dissect(const net* ns, const skbuff* skb, flow_dissector* fd, void* target, const void* data,
                        u16 proto, int net_off, int hlen, unsigned int flags);
u32 __skb_get_hash_net(const net* ns, skbuff* skb);
u32 __skb_get_hash_symmetric_net(const net* ns, const skbuff* skb);
u32 flow_keys_hash(const flow_keys* keys);
u32 flow_hash_from_ipv6_flow(const flow_ipv6* fl6, flow_keys* keys);
u32 skb_flow_get_ports(const skbuff* skb, int thoff, u8 ip_proto, const void* data, int hlen);
void skb_flow_get_icmp_tci(const skbuff* skb, flow_dissector_key_icmp* key_icmp, const void* data, int thoff,
                           int hlen);
u32 flow_get_u32_src(const flow_keys* keys);
u32 flow_get_u32_dst(const flow_keys* keys);
}
// The payload offset behind the transport header the keys describe.
u32 flow_keys_payload_offset(const skbuff* skb, const void* data, int hlen, const flow_keys_basic* keys);

// The constant must be 64 bits wide because ids go past 31: FLOW_DISSECTOR_KEY_IPSEC is 32, beyond
// the range of an int shift.
static inline bool dissector_uses_key(const flow_dissector* fd, int id) { return fd->used_keys & (1ull << id); }
static inline void* skb_flow_dissector_target(const flow_dissector* fd, int id, void* target) {
    // Does not look at used_keys, so test dissector_uses_key first. In flow_keys the control key
    // takes 8 bytes, so basic is found at target + 8.
    return (char*)target + fd->offset[id];
}
