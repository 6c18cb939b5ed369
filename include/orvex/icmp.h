// ICMP: the header, message types and codes, and the errors sent for
// received packets.
#pragma once

#include <orvex/types.h>

struct skbuff;
struct ip_opts;

struct icmphdr {
    u8 type;
    u8 code;
    u16 checksum;
    union {
        struct {
            u16 id;
            u16 sequence;
        } echo;
        u32 gateway;
        struct {
            u16 unused;
            u16 mtu;
        } frag;
        u8 reserved[4];
    } un;
};
static_assert(sizeof(icmphdr) == 8);

#define ICMP_ECHOREPLY 0
#define ICMP_DEST_UNREACH 3
#define ICMP_SOURCE_QUENCH 4
#define ICMP_REDIRECT 5
#define ICMP_ECHO 8
#define ICMP_TIME_EXCEEDED 11
#define ICMP_PARAMETERPROB 12
#define ICMP_TIMESTAMP 13
#define ICMP_TIMESTAMPREPLY 14
#define ICMP_INFO_REQUEST 15
#define ICMP_INFO_REPLY 16
#define ICMP_ADDRESS 17
#define ICMP_ADDRESSREPLY 18
#define ICMP_EXT_ECHO 42
#define ICMP_EXT_ECHOREPLY 43
#define NR_ICMP_TYPES 18

// Redirect codes.
#define ICMP_REDIR_NET 0
#define ICMP_REDIR_HOST 1
#define ICMP_REDIR_NETTOS 2
#define ICMP_REDIR_HOSTTOS 3

// Destination-unreachable codes.
#define ICMP_NET_UNREACH 0
#define ICMP_HOST_UNREACH 1
#define ICMP_PROT_UNREACH 2
#define ICMP_PORT_UNREACH 3
#define ICMP_FRAG_NEEDED 4
#define ICMP_SR_FAILED 5
#define ICMP_PKT_FILTERED 13
#define NR_ICMP_UNREACH 15
// Time-exceeded codes.
#define ICMP_EXC_TTL 0
#define ICMP_EXC_FRAGTIME 1

// Destination-unreachable codes as error numbers.
struct icmp_unreach_entry {
    int err;
    bool fatal;
};
extern const icmp_unreach_entry icmp_unreach_table[NR_ICMP_UNREACH + 1];

struct net;
struct net_device;
struct sock;
struct sock_extended_err;

// The address an interface-information object names: its address family
// number (1 IPv4, 2 IPv6) and bytes in network order.
struct icmp_iio_addr {
    u16 afi;
    unsigned len;
    const void* bytes;
};
// Room for the extension header and an interface-information object with
// an address of addr_len bytes, a name and the MTU.
constexpr unsigned icmp_ext_iio_room(unsigned addr_len) { return 4 + 4 + 4 + 4 + addr_len + 20 + 4; }

extern "C" {
int icmp_receive(skbuff* skb);
int icmp_own_error(skbuff* skb, u32 info);
int icmp_start();
void icmp_count_output(net* ns, int type);
void icmp_ext_struct_check(skbuff* skb, unsigned tlen, unsigned qlen, sock_extended_err* ee);
// Writes into the zeroed ext (of icmp_ext_iio_room bytes) the extension
// header and the object about interface ifindex: with dev its address
// (when addr is given), name and MTU; the checksum set. Its length.
unsigned icmp_ext_iio_build(u8* ext, int ifindex, const net_device* dev, const icmp_iio_addr* addr);
// The namespace's global ICMP token bucket, shared by IPv4 and IPv6: whether
// a message may go now, and the random 0-2 tokens a sent one takes.
bool icmp_global_credit_check(net* ns);
void icmp_global_credit_take(net* ns);
// Raw sockets: delivery of received packets and errors.
int raw4_deliver(skbuff* skb, int protocol);
void raw4_icmp_error(skbuff* skb, int protocol, u32 info);
int raw_rcv(struct sock* sk, skbuff* skb);
void raw_init();
// Ping sockets: echo replies and errors about echo requests.
int echo_sock_deliver_reply(skbuff* skb);
void echo_sock_deliver_error(skbuff* skb, int offset, u32 info);
}

// Sends an ICMP error about skb_in; info is the host-order value of the
// header's second word (MTU, pointer or gateway).
// The answer to an extended echo request (RFC 8335) in the reply header;
// false when no reply is to be sent.
extern "C" bool icmp_probe_answer(skbuff* skb, icmphdr* reply);
extern "C" void __icmp_send(skbuff* skb_in, int type, int code, u32 info, const ip_opts* opt);
static inline void icmp_send(skbuff* skb_in, int type, int code, u32 info) {
    __icmp_send(skb_in, type, code, info, nullptr);
}
