// IPv6 packets and sockets: the fixed header, the IPv6 part of a received
// buffer's control block, the upper-protocol table, the flow key of route
// lookups and transmissions, transmit options, the cork of datagram
// building and the IPv6 part every family-10 socket carries.
#pragma once

#include <orvex/inet_sock.h>
#include <orvex/ipv6.h>
#include <orvex/skbuff.h>
#include <orvex/user_ptr.h>

struct dst_record;
struct ipv6_route_entry;

#define IPPROTO_HOPOPTS 0
#define IPPROTO_IPV6 41
#define IPPROTO_ROUTING 43
#define IPPROTO_FRAGMENT 44
#define IPPROTO_ICMPV6 58
#define IPPROTO_NONE 59
#define IPPROTO_DSTOPTS 60

struct sockaddr_in6 {
    u16 sin6_family;
    u16 sin6_port;
    u32 sin6_flowinfo;
    in6_addr sin6_addr;
    u32 sin6_scope_id;
};
static_assert(sizeof(sockaddr_in6) == 28);
#define SIN6_LEN_RFC2133 24

struct ipv6hdr {
    u32 word0;  // version 6, traffic class, flow label
    u16 payload_len;
    u8 nexthdr;
    u8 hop_limit;
    in6_addr saddr;
    in6_addr daddr;
};
static_assert(sizeof(ipv6hdr) == 40);
static inline ipv6hdr* ipv6_hdr(const skbuff* skb) { return (ipv6hdr*)skb_network_header(skb); }
static inline u8 ipv6_tclass(const ipv6hdr* h) { return (u8)(h->word0 >> 20); }
static inline u32 ipv6_flowlabel_of(const ipv6hdr* h) { return h->word0 & 0xfffff; }

// The IPv6 part of a received buffer's control block.
struct ipv6_skb_cb {
    int iif;
    // The largest fragment a reassembled packet came in, IPv6 header
    // included: 65536 on a link of that MTU, so wider than 16 bits.
    u32 frag_max_size;
    u16 ra;
    u16 dst0, srcrt, dst1, lastopt;
    u16 nhoff;
    u16 flags;
    u16 srhoff;
};
// A queued fragment keeps its own record behind the first 24 bytes.
static_assert(sizeof(ipv6_skb_cb) <= 24);
static inline ipv6_skb_cb* IP6CB(const skbuff* skb) { return (ipv6_skb_cb*)skb->control_block; }
#define IP6SKB_XFRM_TRANSFORMED 0x01
#define IP6SKB_FORWARDED 0x02
#define IP6SKB_REROUTED 0x04
#define IP6SKB_ROUTERALERT 0x08
#define IP6SKB_FRAGMENTED 0x10
#define IP6SKB_HOPBYHOP 0x20
#define IP6SKB_L3SLAVE 0x40
#define IP6SKB_JUMBOGRAM 0x80
#define IP6SKB_SEG6 0x100
#define IP6SKB_FAKEJUMBO 0x200
#define IP6SKB_MULTIPATH 0x400

// An upper protocol or extension-header handler by next-header value.
struct inet6_upper_proto {
    int (*handler)(skbuff* skb);
    int (*err_handler)(skbuff* skb, void* opt, u8 type, u8 code, int offset, u32 info);
    u32 flags;
};
#define INET6_PROTO_NOPOLICY 0x1
#define INET6_PROTO_FINAL 0x2

struct ipv6_flow_key {
    int oif;
    int iif;
    int l3mdev;
    u32 mark;
    u8 tos;
    u8 scope;
    u8 proto;
    u8 flags;
    u32 secid;
    u32 uid;
    u32 mp_hash;
    u64 tun_id;
    in6_addr daddr;
    in6_addr saddr;
    u32 flowlabel;
    union {
        struct {
            u16 dport, sport;
        };
        struct {
            u8 type, code;
        };
    };
    u32 mp_hash6;
};
#define IPV6_FLOWINFO_MASK 0x0fffffffu
#define IPV6_FLOWLABEL_MASK 0x000fffffu
#define IPV6_TCLASS_SHIFT 20

// A reference-counted set of transmit extension headers (each option is
// stored whole: next header, length in 8-byte units beyond the first 8).
struct ipv6_opt_hdr {
    u8 nexthdr;
    u8 hdrlen;
};
struct ipv6_rt_hdr {
    u8 nexthdr;
    u8 hdrlen;
    u8 type;
    u8 segments_left;
};
#define ipv6_optlen(p) (((p)->hdrlen + 1) << 3)
// A compressed RPL source route (routing type 3, RFC 6554): n addresses of
// 16 - CmprI bytes and a last one of 16 - CmprE bytes behind the header,
// their leading bytes those of the packet's destination.
struct ipv6_rpl_sr_hdr {
    u8 nexthdr;
    u8 hdrlen;
    u8 type;
    u8 segments_left;
    u8 cmpr;  // CmprI in the high four bits, CmprE in the low
    u8 pad;   // Pad in the high four bits
    u8 reserved[2];
    u8 segdata[];
};
static_assert(sizeof(ipv6_rpl_sr_hdr) == 8);
struct ipv6_tx_options {
    refcount_t refs;
    int tot_len;
    u16 opt_flen;   // after the fragment header
    u16 opt_nflen;  // before it
    ipv6_opt_hdr* hopopt;
    ipv6_opt_hdr* dst0opt;
    ipv6_rt_hdr* srcrt;
    ipv6_opt_hdr* dst1opt;
    rcu_head rcu;
    // The option bytes follow.
};

// The settings of one send, from the socket and its control messages.
struct ipv6_send_cookie {
    s16 hlimit;
    s16 tclass;
    u16 gso_size;
    s8 dontfrag;
    u32 mark;
    u32 priority;
    u32 tsflags;
    u32 ts_key;
    u64 transmit_time;
    ipv6_tx_options* opt;
};

// A datagram being built.
struct ipv6_cork_state {
    ipv6_tx_options* opt;
    u8 hop_limit;
    u8 tclass;
    u8 dontfrag;
};

// The IPv6 part of every IPv6 socket.
struct ipv6_sock_info {
    in6_addr saddr;
    u32 flow_label;
    u32 dst_cookie;
    u32 rx_dst_cookie;  // of the input route a connected datagram socket keeps
    ipv6_tx_options* opt;
    s16 hop_limit;
    u8 pmtudisc;
    u8 tclass;
    u8 dst_cached;
    u8 mcast_hops;
    u32 frag_size;
    int ucast_oif;
    int mcast_oif;
    u32 rxopt;  // receive-option selectors (IPV6_RX_*)
    u32 sticky_pktinfo_ifindex;
    in6_addr sticky_pktinfo_addr;
    skbuff* pktoptions;
    skbuff* rxpmtu;
    void* ipv6_mc_list;
    void* ipv6_ac_list;
    void* ipv6_fl_list;
    ipv6_cork_state cork;
    ipv6_flow_key cork_fl6;  // the flow of the corked datagram
    u8 min_hopcount;
    u8 srcprefs;
    u32 rcv_flowinfo;  // of the last packet received
    u8 recverr : 1, recverr_rfc4884 : 1, mc_loop : 1, dontfrag : 1, autoflowlabel : 1, autoflowlabel_set : 1,
        sndflow : 1, repflow : 1;
    u8 rtalert_isolate : 1, mc_all : 1, rxpmtu_on : 1;
};

// The packet information of control messages (types 2 and 50).
struct in6_pktinfo {
    in6_addr addr;
    int ifindex;
};
static_assert(sizeof(in6_pktinfo) == 20);

// Receive-option selectors.
#define IPV6_RX_PKTINFO 0x0001
#define IPV6_RX_HOPLIMIT 0x0002
#define IPV6_RX_HOPOPTS 0x0004
#define IPV6_RX_DSTOPTS 0x0008
#define IPV6_RX_RTHDR 0x0010
#define IPV6_RX_TCLASS 0x0020
#define IPV6_RX_FLOWINFO 0x0040
#define IPV6_RX_RTHDRDSTOPTS 0x0080
#define IPV6_RX_RECVPATHMTU 0x0100
#define IPV6_RX_ORIGDSTADDR 0x0200
#define IPV6_RX_RECVFRAGSIZE 0x0400
#define IPV6_RX_OHOPOPTS 0x0800
#define IPV6_RX_ODSTOPTS 0x1000
#define IPV6_RX_OSRCRT 0x2000
#define IPV6_RX_OPKTINFO 0x4000
#define IPV6_RX_OHOPLIMIT 0x8000

// Inet flag bits that IPv6 uses beyond the IPv4 ones.
#define INET_FLAGS_MC6_LOOP 20
#define INET_FLAGS_RECVERR6_RFC4884 21
#define INET_FLAGS_MC6_ALL 22
#define INET_FLAGS_AUTOFLOWLABEL_SET 23
#define INET_FLAGS_AUTOFLOWLABEL 24
#define INET_FLAGS_REPFLOW 27
#define INET_FLAGS_RTALERT_ISOLATE 28
#define INET_FLAGS_SNDFLOW 29

// The IPv6 part lies where the record the socket was made with put it: a
// socket turned IPv4 (IPV6_ADDRFORM) keeps it, emptied, for the calls
// under way at the switch and for its destructor. Request and time-wait
// sockets have only their current record.
static inline ipv6_sock_info* inet6_sock_info_of(const struct sock* sk) {
    const proto_record* p = sk->sk_prot_creator ? sk->sk_prot_creator : sk->sk_prot;
    if (!p || !p->ipv6_pinfo_offset) return nullptr;
    return (ipv6_sock_info*)((char*)sk + p->ipv6_pinfo_offset);
}
static inline in6_addr* sk_v6_daddr(struct sock* sk) { return (in6_addr*)sk->sk_v6_daddr; }
static inline in6_addr* sk_v6_rcv_saddr(struct sock* sk) { return (in6_addr*)sk->sk_v6_rcv_saddr; }
static inline const in6_addr* sk_v6_daddr(const struct sock* sk) { return (const in6_addr*)sk->sk_v6_daddr; }
static inline const in6_addr* sk_v6_rcv_saddr(const struct sock* sk) { return (const in6_addr*)sk->sk_v6_rcv_saddr; }

static inline bool ipv6_addr_v4mapped(const in6_addr* a) {
    return !(a->s6_addr32[0] | a->s6_addr32[1]) && a->s6_addr32[2] == 0x0000ffffu;
}
static inline void ipv6_addr_set_v4mapped(u32 addr, in6_addr* a) {
    a->s6_addr32[0] = a->s6_addr32[1] = 0;
    a->s6_addr32[2] = 0x0000ffffu;
    a->s6_addr32[3] = addr;
}
static inline bool ipv6_addr_is_multicast(const in6_addr* a) { return a->s6_addr[0] == 0xff; }
static inline bool ipv6_addr_loopback(const in6_addr* a) {
    return !(a->s6_addr32[0] | a->s6_addr32[1] | a->s6_addr32[2]) && a->s6_addr32[3] == 1;
}
static inline int ipv6_mc_scope(const in6_addr* a) { return a->s6_addr[1] & 0xf; }
// Whether an address needs a scope (interface) to mean anything.
static inline bool ipv6_addr_needs_scope(const in6_addr* a) {
    u32 t = ipv6_addr_type(a);
    return (t & IPV6_ADDR_LINKLOCAL) ||
           ((t & IPV6_ADDR_MULTICAST) && (ipv6_mc_scope(a) == 1 || ipv6_mc_scope(a) == 2));
}
extern const in6_addr in6addr_any;
extern const in6_addr in6addr_loopback;

extern "C" {
// The upper-protocol table.
extern const inet6_upper_proto* inet6_upper_protos[256];
int inet6_upper_proto_add(const inet6_upper_proto* proto, unsigned char nexthdr);
int inet6_upper_proto_del(const inet6_upper_proto* proto, unsigned char nexthdr);

// Receive.
int ipv6_packet_receive(skbuff* skb, net_device* dev, struct packet_handler* pt, net_device* orig_dev);
void ipv6_packet_list_receive(list_head* list, struct packet_handler* pt, net_device* orig_dev);
int ipv6_local_deliver(skbuff* skb);
int ipv6_mcast_input(skbuff* skb);
void ipv6_proto_deliver(net* ns, skbuff* skb, int nexthdr, bool have_final);
void ipv6_input_init();

// Transmit.
int ipv6_local_out_prepare(net* ns, struct sock* sk, skbuff* skb);
int ipv6_local_out(net* ns, struct sock* sk, skbuff* skb);
int ipv6_output(net* ns, struct sock* sk, skbuff* skb);
int ipv6_neigh_output(net* ns, struct sock* sk, skbuff* skb);
int ipv6_fragment(net* ns, struct sock* sk, skbuff* skb, int (*output)(net*, struct sock*, skbuff*));
int ipv6_xmit(const struct sock* sk, skbuff* skb, ipv6_flow_key* fl6, u32 mark, ipv6_tx_options* opt, int tclass,
              u32 priority);
int ipv6_dst_lookup(net* ns, const struct sock* sk, dst_record** dst, ipv6_flow_key* fl6);
dst_record* ipv6_dst_lookup_flow(net* ns, const struct sock* sk, ipv6_flow_key* fl6, const in6_addr* final_dst);
dst_record* ipv6_sk_dst_lookup_flow(struct sock* sk, ipv6_flow_key* fl6, const in6_addr* final_dst, bool connected);
int ipv6_dst_hoplimit(const dst_record* dst);
unsigned ipv6_skb_dst_mtu(const skbuff* skb);
u32 ipv6_make_flowlabel(net* ns, skbuff* skb, u32 flowlabel, bool autolabel, ipv6_flow_key* fl6);
bool ipv6_autoflowlabel(net* ns, const struct sock* sk);
u32 ipv6_frag_ident_random(net* ns, const in6_addr* dst, const in6_addr* src);
u32 ipv6_proxy_frag_ident(net* ns, skbuff* skb);
// The offset of the fragment header's place from the network header (its
// preceding next-header field in *nexthdr), or -22 for a truncated chain.
int ipv6_find_first_frag_opt(skbuff* skb, u8** nexthdr);

// Datagram building.
typedef int (*ipv6_getfrag_t)(void* from, char* to, int offset, int len, int odd, skbuff* skb);
int ipv6_append_data(struct sock* sk, ipv6_getfrag_t getfrag, void* from, size_t length, int transhdrlen,
                     ipv6_send_cookie* ipc6, ipv6_flow_key* fl6, ipv6_route_entry* rt, unsigned flags);
int ipv6_push_pending_frames(struct sock* sk);
void ipv6_flush_pending_frames(struct sock* sk);
skbuff* ipv6_make_skb(struct sock* sk, ipv6_getfrag_t getfrag, void* from, size_t length, int transhdrlen,
                      ipv6_send_cookie* ipc6, ipv6_route_entry* rt, unsigned flags, ipv6_cork_state* cork,
                      ipv6_flow_key* fl6);
skbuff* ipv6_finish_skb(struct sock* sk);
int ipv6_send_skb(skbuff* skb);

// Extension headers.
int ipv6_hbh_parse(skbuff* skb);
int ipv6_exthdrs_init();
void ipv6_ext_handlers_remove();
bool ipv6_is_ext_header(u8 nexthdr);
int ipv6_ext_find(skbuff* skb, int* offset, int target, u16* fragoff, int* flags);
// Compressed RPL source routes: the n + 1 addresses written out in full
// (expand), and compressed against the destination with the longest common
// prefixes (shrink).
void ipv6_rpl_expand(ipv6_rpl_sr_hdr* out, const ipv6_rpl_sr_hdr* in, const in6_addr* daddr, int n);
void ipv6_rpl_shrink(ipv6_rpl_sr_hdr* out, const ipv6_rpl_sr_hdr* in, const in6_addr* daddr, int n);
// Segment routing.
bool srh_validate(const ipv6_rt_hdr* h, int len, bool reduced);
ipv6_rt_hdr* seg6_find_srh(skbuff* skb, int flags);
void srh_mark_icmp_invoking(skbuff* skb, ipv6_skb_cb* opt);
int seg6_family_init();
// In-situ OAM.
bool ipv6_hop_ioam(skbuff* skb, int off);
int ioam6_start();
void ioam6_exit();
void seg6_family_exit();
int ipv6_ext_skip(const skbuff* skb, int start, u8* nexthdrp);
void ipv6_opts_push_unfragmentable(skbuff* skb, ipv6_tx_options* opt, u8* proto, in6_addr** daddr,
                                   in6_addr* saddr);
void ipv6_opts_push_fragmentable(skbuff* skb, u8* proto, ipv6_tx_options* opt);
in6_addr* ipv6_flow_update_dst(ipv6_flow_key* fl6, const ipv6_tx_options* opt, in6_addr* orig);
void ipv6_txopts_release(ipv6_tx_options* opt);
ipv6_tx_options* ipv6_txopts_hold(ipv6_sock_info* np);
ipv6_tx_options* ipv6_txopts_replace(struct sock* sk, ipv6_tx_options* old, int optname, const ipv6_opt_hdr* hdr,
                                     int hlen);
ipv6_tx_options* ipv6_txopts_clone(struct sock* sk, const ipv6_tx_options* opt);
ipv6_tx_options* ipv6_tx_options_swap(struct sock* sk, ipv6_tx_options* opt);
ipv6_tx_options* ipv6_txopts_strip_dst0(ipv6_tx_options* space, ipv6_tx_options* opt);

// ICMPv6.
void icmp6_send(skbuff* skb, u8 type, u8 code, u32 info, const in6_addr* force_saddr);
void icmp6_send_param_problem(skbuff* skb, u8 code, u32 pos);
// The shared control socket, pointed at a namespace with bottom halves
// off for the time of one message, and given back.
struct sock* icmp6_ctl_sock_get(net* ns);
void icmp6_ctl_sock_put(struct sock* sk);
// The global limit of a type: true when it may go (apply: it counts
// against the per-destination limit too).
bool icmp6_ratemask_allow(net* ns, u8 type, bool* apply);
int icmp6_copy_frag(void* from, char* to, int offset, int len, int odd, skbuff* skb);
// A tunnel's IPv4 error about the IPv6 packet at nhs as ICMPv6 (RFC 4884
// length kept); 0 sent, 1 not.
int ip6_err_gen_icmpv6_unreach(skbuff* skb, int nhs, int type, unsigned data_len);
int icmp6_error_to_errno(u8 type, u8 code, int* err);
void icmp6_flow_fill(ipv6_flow_key* fl6, u8 type, const in6_addr* saddr, const in6_addr* daddr, int oif);
int icmp6_init();

// Sockets.
int inet6_sock_bind(struct sock* sk, sockaddr* addr, int len);
int inet6_bind_address(struct sock* sk, sockaddr* addr, int len, u32 flags);
void inet6_sock_release_state(struct sock* sk);
bool ipv6_rx_options_wanted(const struct sock* sk, const skbuff* skb, u32 rxopt);
void inet6_sock_final_free(struct sock* sk);
void inet6_switch_register(inet_switch_entry* entry);
void inet6_switch_unregister(inet_switch_entry* entry);
int ipv6_datagram_connect(struct sock* sk, sockaddr* uaddr, int addr_len);
int ipv6_datagram_connect_core(struct sock* sk, sockaddr* uaddr, int addr_len);
int ipv6_datagram_connect_v6_only(struct sock* sk, sockaddr* uaddr, int addr_len);
void ipv6_datagram_release_cb(struct sock* sk);
int ipv6_datagram_send_ctl(net* ns, struct sock* sk, msghdr* msg, ipv6_flow_key* fl6, ipv6_send_cookie* ipc6);
void ipv6_datagram_recv_ctl(struct sock* sk, msghdr* msg, skbuff* skb);
void ipv6_errq_icmp(struct sock* sk, skbuff* skb, int err, u16 port, u32 info, u8* payload);
void ipv6_errq_local(struct sock* sk, int err, ipv6_flow_key* fl6, u32 info);
int ipv6_errq_read(struct sock* sk, msghdr* msg, int len, int* addr_len);
void ipv6_pmtu_report_store(struct sock* sk, ipv6_flow_key* fl6, u32 mtu);
int ipv6_pmtu_report_read(struct sock* sk, msghdr* msg, int len, int* addr_len);
int ipv6_sockopt_set(struct sock* sk, int level, int optname, user_ptr<const void> optval, unsigned optlen);
int ipv6_sockopt_get(struct sock* sk, int level, int optname, user_ptr<char> optval, user_ptr<int> optlen);
// A transport that IPV6_ADDRFORM can turn into its IPv4 twin: that twin's
// protocol record and socket operations, busy giving the transport's own
// refusal and finish (optional) its own part of the switch (the
// routing-netlink and the socket lock held for both). The IPv6 destructor
// stays: it frees what a call under way at the switch leaves behind.
struct ipv6_addrform_ops {
    proto_record* prot;
    const socket_ops* ops;
    int (*busy)(struct sock* sk);
    void (*drop_queued)(struct sock* sk);  // what the IPv4 operations could not read; before they take over
    void (*finish)(struct sock* sk);
};
int ipv6_addrform_set(struct sock* sk, user_ptr<const void> optval, unsigned optlen, const ipv6_addrform_ops* af);
void ipv6_dgram_proc_line(seq_file* seq, struct sock* sp, u16 srcp, u16 destp, int rqueue, int bucket);
int udp6_init();
struct sock* udp6_sock_lookup(net* ns, const in6_addr* saddr, u16 sport, const in6_addr* daddr, u16 dport, int dif,
                              int sdif, skbuff* skb);
// The receiving socket of a packet's addresses (its inner ones when it is
// encapsulated) and the given ports; under RCU.
struct sock* udp6_lookup_for_skb(skbuff* skb, u16 sport, u16 dport);
// Before routing: attaches a connected socket and its kept input route.
void udp6_early_demux(skbuff* skb);
// Before routing: attaches the established or time-wait socket of a segment.
void tcp6_early_demux(skbuff* skb);
// The system-wide switch UDPv6 encapsulation needs (on while any socket asked).
void udp6_encap_enable();
void udp6_encap_disable();
bool udp6_encap_needed();
// Flow labels.
struct ipv6_flowlabel;
struct ipv6_flowlabel_req;
int ipv6_flowlabel_opt(struct sock* sk, user_ptr<void> optval, int optlen);
int ipv6_flowlabel_opt_get(struct sock* sk, ipv6_flowlabel_req* freq, int flags);
ipv6_flowlabel* ipv6_fl_sock_lookup(struct sock* sk, u32 label);
bool ipv6_fl_checked(const struct sock* sk);
void ipv6_fl_release(ipv6_flowlabel* fl);
ipv6_tx_options* ipv6_fl_merge_options(ipv6_tx_options* opt_space, ipv6_flowlabel* fl, ipv6_tx_options* fopt);
void ipv6_fl_free_socklist(struct sock* sk);
int ipv6_flowlabel_init();
void ipv6_flowlabel_cleanup();
int ping6_init();
void ping6_exit();
int ping6_sendmsg(struct sock* sk, msghdr* msg, size_t len);
int ping6_proc_net_init(net* ns);
void ping6_proc_net_exit(net* ns);
struct icmphdr;
int icmp6_push_pending(struct sock* sk, ipv6_flow_key* fl6, const icmphdr* thdr, int len);
int raw6_init();
bool raw6_deliver_all(skbuff* skb, int nexthdr);
int raw6_deliver_one(struct sock* sk, skbuff* skb);
// Router-alert registrations of raw sockets and their delivery.
int ipv6_router_alert_control(struct sock* sk, int sel);
bool ipv6_router_alert_deliver(skbuff* skb);
void raw6_err_dispatch(skbuff* skb, int nexthdr, u8 type, u8 code, int inner_offset, u32 info);
void ipv6_sock_sysinit(struct sock* sk);
}
