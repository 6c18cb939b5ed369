// The IPv4 header, the IPv4 part of a buffer's control block and the
// table of upper protocols that received packets are delivered to.
#pragma once

#include <orvex/rcupdate.h>
#include <orvex/skbuff.h>
#include <orvex/types.h>
#include <orvex/uio.h>
#include <orvex/user_ptr.h>

struct iphdr {
    u8 ihl_version;  // version in the high nibble, header length in 32-bit words in the low
    u8 tos;
    u16 tot_len;
    u16 id;
    u16 frag_off;
    u8 ttl;
    u8 protocol;
    u16 check;
    u32 saddr;
    u32 daddr;
};
static_assert(sizeof(iphdr) == 20);

static inline unsigned iph_ihl(const iphdr* h) { return h->ihl_version & 0xf; }
static inline unsigned iph_version(const iphdr* h) { return h->ihl_version >> 4; }
static inline iphdr* ip_hdr(const skbuff* skb) { return (iphdr*)skb_network_header(skb); }
static inline bool ip_is_fragment(const iphdr* h) { return (h->frag_off & (0x2000 | 0x1FFF)) != 0; }

// Fragment field bits (host order of the 16-bit field).
#define IP_CE 0x8000
#define IP_DF 0x4000
#define IP_MF 0x2000
#define IP_OFFSET 0x1FFF

// Compiled options of a packet (filled by the options code).
struct ip_opts {
    u32 faddr;
    u32 nexthop;
    u8 optlen;
    u8 srr;
    u8 rr;
    u8 ts;
    u8 is_strictroute : 1, srr_is_hit : 1, is_changed : 1, rr_needaddr : 1, ts_needtime : 1, ts_needaddr : 1;
    u8 router_alert;
    u8 cipso;
    u8 pad2;
};

// Options kept by a socket or a cork: a deferred-free link, the compiled
// options and their bytes (the option length rounded up to 4). Holders keep
// a pointer to `opt`.
struct ip_opts_stored {
    rcu_head rcu;
    ip_opts opt;
};
ip_opts* ip_opts_stored_alloc(int optlen, gfp_t gfp);
// Frees at once / after a grace period (readers may still hold it).
void ip_opts_stored_free(ip_opts* opt);
void ip_opts_stored_free_rcu(ip_opts* opt);

// The IPv4 part of a buffer's control block.
struct ip_skb_cb {
    ip_opts opt;
    u16 flags;
    u16 frag_max_size;
    int iif;
};
static_assert(sizeof(ip_skb_cb) <= sizeof(((skbuff*)nullptr)->control_block));
static inline ip_skb_cb* IPCB(const skbuff* skb) { return (ip_skb_cb*)skb->control_block; }

// Control-block flags.
#define IPSKB_FORWARDED 0x01
#define IPSKB_XFRM_TUNNEL_SIZE 0x02
#define IPSKB_XFRM_TRANSFORMED 0x04
#define IPSKB_FRAG_COMPLETE 0x08
#define IPSKB_REROUTED 0x10
#define IPSKB_DOREDIRECT 0x20
#define IPSKB_FRAG_PMTU 0x40
#define IPSKB_L3SLAVE 0x80
#define IPSKB_NOPOLICY 0x100

// An upper protocol: its receive and error handlers.
struct inet_upper_proto {
    int (*handler)(skbuff* skb);
    int (*err_handler)(skbuff* skb, u32 info);
    u32 flags;
};
#define INET_PROTO_NOPOLICY 0x80000000u

struct list_head;

#define INET_PROTO_ICMP_STRICT_TAG 0x40000000u

// Who asked for a reassembly.
enum ip_defrag_user {
    IP_DEFRAG_LOCAL_DELIVER = 0,
    IP_DEFRAG_CALL_RA_CHAIN = 1,
    IP_DEFRAG_CONNTRACK_IN = 2,
};

// A raw socket that receives router-alert packets.
struct ip_ra_listener {
    ip_ra_listener* next;
    struct sock* sk;
    rcu_head rcu;
};

struct net;
struct net_device;
struct packet_handler;
struct rtable;
struct dst_record;
struct ip_flow_key;
struct list_head;

extern "C" {
int inet_add_protocol(const inet_upper_proto* prot, unsigned char protocol);
int inet_del_protocol(const inet_upper_proto* prot, unsigned char protocol);
const inet_upper_proto* inet_protocol_lookup(unsigned char protocol);
void ip_send_check(iphdr* iph);

// Receive.
int ip_rcv_packet(skbuff* skb, net_device* dev, packet_handler* pt, net_device* orig_dev);
void ip_rcv_packet_list(list_head* list, packet_handler* pt, net_device* orig_dev);
void ip_upper_deliver(net* ns, skbuff* skb, int protocol);
bool ip_ra_chain_deliver(skbuff* skb);
void ip_input_init();
// Reassembly: 0 when the packet is now the whole datagram, else it was
// queued (-EINPROGRESS) or dropped.
int ip_reassemble(net* ns, skbuff* skb, u32 user);
skbuff* ip_check_defrag(net* ns, skbuff* skb, u32 user);
int ip_forward_packet(skbuff* skb);

// Output.
int ip_local_send(net* ns, struct sock* sk, skbuff* skb);
int ip_output_finish(net* ns, struct sock* sk, skbuff* skb);
int ip_neigh_output(net* ns, struct sock* sk, skbuff* skb);
int ip_fragment_packet(net* ns, struct sock* sk, skbuff* skb, unsigned mtu,
                       int (*output)(net*, struct sock*, skbuff*));
int ip_fragment_do(net* ns, struct sock* sk, skbuff* skb, int (*output)(net*, struct sock*, skbuff*));
int ip_conn_transmit(struct sock* sk, skbuff* skb, ip_flow_key* fl);
int ip_conn_transmit_tos(struct sock* sk, skbuff* skb, ip_flow_key* fl, u8 tos);
void ip_conn_flow_fill(struct sock* sk, ip_flow_key* fl, u8 tos);
int ip_build_send_header(skbuff* skb, const struct sock* sk, u32 saddr, u32 daddr, const ip_opts* opt, u8 tos);
// A reply with no socket of its own: its transport header and options
// (iov), where its folded checksum goes (in 16-bit words, -1: the data
// carries it) with the pseudo-header's partial sum, and how it is sent.
struct ip_reply_arg {
    kvec iov;
    u32 csum;
    int csumoffset;
    int bound_dev_if;
    u8 flags;  // 0x01: no source-address check
    u8 tos;
    u32 uid;
};
// Sends it from the control socket ctl back to the received packet's
// source, echoing the packet's options sopt (null: none); sk_for is the
// socket it answers for, or null.
void ip_reply_unicast(struct sock* ctl, const struct sock* sk_for, skbuff* skb, const ip_opts* sopt, u32 daddr,
                      u32 saddr, const ip_reply_arg* arg, unsigned len, u64 transmit_time, u32 txhash);
void ip_header_id_pick(net* ns, iphdr* iph, int segs);
void ip_header_id_set(net* ns, skbuff* skb, struct sock* sk, int segs);
int ip_packet_ttl(const struct sock* sk, const dst_record* dst);
bool ip_packet_dont_fragment(const struct sock* sk, const dst_record* dst);
unsigned ip_packet_mtu(const struct sock* sk, const skbuff* skb);

// Options.
int ip_options_parse(net* ns, ip_opts* opt, skbuff* skb, u32* info);
int ip_options_check(net* ns, ip_opts* opt, skbuff* skb);
void ip_options_write(skbuff* skb, const ip_opts* opt, u32 daddr, rtable* rt);
int ip_options_echo_build(net* ns, ip_opts* dopt, skbuff* skb, const ip_opts* sopt);
void ip_options_thin_for_fragments(skbuff* skb);
void ip_options_restore(ip_opts* opt);
int ip_options_source_route_input(skbuff* skb, net_device* dev);
void ip_forward_options(skbuff* skb);
int ip_options_from_user(net* ns, ip_opts** optp, user_ptr<const void> data, int optlen);
int ip_options_from_buffer(net* ns, ip_opts** optp, const void* data, int optlen);
bool ip_source_route_accepted(net* ns, net_device* dev);
}
