// IPv4 sockets: the IPv4 part every family-2 socket carries behind its
// generic record, the datagram cork, the per-send cookie, the socket-type
// switch of the family and the services the IPv4 protocols share.
#pragma once

#include <orvex/ip_fib.h>
#include <orvex/sock.h>
#include <orvex/user_ptr.h>

struct rtable;
struct ip_opts;
struct inet4_mc_membership;
struct inet_upper_proto;

// IPv4 socket addresses: family, port and address in network order.
struct sockaddr_in {
    u16 sin_family;
    u16 sin_port;
    u32 sin_addr;
    u8 sin_zero[8];
};
static_assert(sizeof(sockaddr_in) == 16);

#define IPPROTO_IP 0
#define IPPROTO_ICMP 1
#define IPPROTO_IGMP 2
#define IPPROTO_TCP 6
#define IPPROTO_UDP 17
#define IPPROTO_RAW 255
#define IPPROTO_MAX 263
#define INADDR_ANY 0u
#define INADDR_LOOPBACK 0x7f000001u
#define INADDR_BROADCAST 0xffffffffu

// Bits of inet_sock_flags: the control-message requests 0-8 of the IP
// options, then the socket's IPv4 modes.
enum inet_sock_flag_bit {
    INET_FLAGS_PKTINFO = 0,
    INET_FLAGS_TTL = 1,
    INET_FLAGS_TOS = 2,
    INET_FLAGS_RECVOPTS = 3,
    INET_FLAGS_RETOPTS = 4,
    INET_FLAGS_PASSSEC = 5,
    INET_FLAGS_ORIGDSTADDR = 6,
    INET_FLAGS_CHECKSUM = 7,
    INET_FLAGS_RECVFRAGSIZE = 8,
    INET_FLAGS_RECVERR = 9,
    INET_FLAGS_RECVERR_RFC4884 = 10,
    INET_FLAGS_FREEBIND = 11,
    INET_FLAGS_HDRINCL = 12,
    INET_FLAGS_MC_LOOP = 13,
    INET_FLAGS_MC_ALL = 14,
    INET_FLAGS_TRANSPARENT = 15,
    INET_FLAGS_IS_ICSK = 16,
    INET_FLAGS_NODEFRAG = 17,
    INET_FLAGS_BIND_ADDRESS_NO_PORT = 18,
    INET_FLAGS_DEFER_CONNECT = 19,
    INET_FLAGS_ROUTER_ALERT = 30,
};
#define INET_CMSG_MASK 0x1ffu

// Path-MTU discovery modes.
#define IP_PMTUDISC_DONT 0
#define IP_PMTUDISC_WANT 1
#define IP_PMTUDISC_DO 2
#define IP_PMTUDISC_PROBE 3
#define IP_PMTUDISC_INTERFACE 4
#define IP_PMTUDISC_OMIT 5

// A datagram being built, on the socket's write queue or a private one.
struct datagram_cork {
    u32 flags;  // 0x1 options present, 0x2 timestamp key given
    u32 addr;
    ip_opts* opt;
    unsigned int fragsize;
    int length;
    rtable* rt;
    u8 tx_flags;
    u8 ttl;
    s16 tos;
    u32 priority;
    u16 gso_size;
    u32 ts_key;
    u64 transmit_time;
    u32 mark;
};

// The settings of one send, from the socket and its control messages.
struct ip_send_cookie {
    ip_opts* opt;
    u32 addr;
    int oif;
    int ttl;
    s16 tos;
    u8 protocol;
    u16 gso_size;
    u32 mark;
    u32 priority;
    u32 tsflags;
    u32 ts_key;
    u64 transmit_time;
};

struct inet_sock {
    struct sock sk;
    // Addresses and ports beyond the common head: source address and port
    // (network order); the common head holds the bound address, the
    // destination and the local port number.
    u32 inet_saddr;
    u16 inet_sport;
    s16 uc_ttl;  // -1: the namespace default
    unsigned long inet_flags;
    int uc_index;
    int mc_index;
    u32 mc_addr;
    u8 mc_ttl;
    u8 tos;
    u8 rcv_tos;
    u8 pmtudisc;
    u8 min_ttl;
    u16 inet_id;
    u16 local_port_low, local_port_high;  // 0 0: the namespace's range
    inet4_mc_membership* mc_list;
    ip_opts* inet_opt;
    datagram_cork cork;
    ip_flow_key cork_fl;  // the flow of the cached route and of the corked datagram
    struct dst_record* rx_dst;
    int rx_dst_ifindex;
};

static inline inet_sock* inet_sk(const struct sock* sk) { return (inet_sock*)sk; }
static inline bool inet_test_bit(int bit, const struct sock* sk) { return (inet_sk(sk)->inet_flags >> bit) & 1; }
static inline void inet_set_bit(int bit, struct sock* sk) {
    __atomic_or_fetch(&inet_sk(sk)->inet_flags, 1ul << bit, __ATOMIC_RELAXED);
}
static inline void inet_clear_bit(int bit, struct sock* sk) {
    __atomic_and_fetch(&inet_sk(sk)->inet_flags, ~(1ul << bit), __ATOMIC_RELAXED);
}
static inline void inet_assign_bit(int bit, struct sock* sk, bool on) {
    on ? inet_set_bit(bit, sk) : inet_clear_bit(bit, sk);
}

// One (socket type, protocol) the family can create.
struct inet_switch_entry {
    list_head list;
    u16 type;
    u16 protocol;
    proto_record* prot;
    const socket_ops* ops;
    u8 flags;  // 0x01 reuse, 0x02 permanent, 0x04 connection type
};
#define INET_PROTOSW_REUSE 0x01
#define INET_PROTOSW_PERMANENT 0x02
#define INET_PROTOSW_ICSK 0x04

extern "C" {
extern const socket_ops inet_stream_sockops;
extern const socket_ops inet_dgram_sockops;
extern const socket_ops inet_raw_sockops;
int inet_sock_create(net* ns, socket* sock, int protocol, int kern);
void inet_switch_register(inet_switch_entry* entry);
int inet_sock_close(socket* sock);
int inet_sock_bind(socket* sock, sockaddr* addr, int len);
int inet_bind_dispatch(struct sock* sk, sockaddr* addr, int len);
int inet_bind_core(struct sock* sk, sockaddr* addr, int len, u32 flags);
int inet_connect_datagram(socket* sock, sockaddr* addr, int len, int flags);
int inet_sock_getname(socket* sock, sockaddr* addr, int peer);
int inet_sock_ioctl(socket* sock, unsigned cmd, user_ptr<void> arg);
int inet_sock_shutdown(socket* sock, int how);
int inet_sock_listen(socket* sock, int backlog);
int inet_sock_sendmsg(socket* sock, msghdr* msg, size_t size);
int inet_sock_recvmsg(socket* sock, msghdr* msg, size_t size, int flags);
void inet_sock_splice_eof(socket* sock);
int inet_port_autobind(struct sock* sk);
void inet_sock_teardown(struct sock* sk);
void inet_sk_state_set(struct sock* sk, int state);
int inet_ctl_sock_make(struct sock** sk_out, unsigned short family, unsigned short type, unsigned char protocol,
                       net* ns);
int inet_error_queue_read(struct sock* sk, msghdr* msg, int len, int* addr_len);
u32 inet_ms_since_midnight();
int udp_peek_offset_set(struct sock* sk, int offset);
void ping_init();
// Datagram connect and disconnect.
int dgram4_connect(struct sock* sk, sockaddr* uaddr, int addr_len);
int dgram4_connect_locked(struct sock* sk, sockaddr* uaddr, int addr_len);
int dgram_disconnect(struct sock* sk, int flags);
void dgram4_release_callback(struct sock* sk);
void sock_cached_route_swap(struct sock* sk, dst_record* dst);
// A received datagram whole (with its IPv4 header for raw sockets), its
// source as the name and the asked-for control messages; with full_length
// and MSG_TRUNC the datagram's length is answered.
int inet_dgram_recv_whole(struct sock* sk, msghdr* msg, size_t len, int flags, int* addr_len, bool full_length);
// The socket's local port range: the namespace's narrowed by its own.
void sock_local_port_bounds(const struct sock* sk, int* low, int* high);
}
// Cork flags.
#define IPCORK_OPT 0x1
#define IPCORK_TS_OPT_ID 0x2

// Fills len bytes at to from the source at offset; odd is the position in
// the packet (for the running checksum).
typedef int (*ip_getfrag_t)(void* from, char* to, int offset, int len, int odd, skbuff* skb);

struct ip_flow_key;
// What the datagram sends (UDP, raw, ping) settle before their route
// lookup: the cookie from the socket and the control messages, the IP
// options in force, the source asked for, the first hop and the scope.
struct ip_dgram_send {
    ip_send_cookie ipc;
    alignas(u32) u8 opt_copy[16 + 40];  // the socket's options, copied under RCU
    bool free_opt;  // ipc.opt came from a control message
    u32 saddr;      // the source asked for, 0 for any
    u32 faddr;      // the first hop: the destination, or a source route's first address
    u8 scope;
    bool plain;     // no source route, link scope or multicast: a connected route fits
};
extern proto_record raw_prot;
extern proto_record ping_prot;
extern "C" {
int ip_copy_from_user_frag(void* from, char* to, int offset, int len, int odd, skbuff* skb);
int ip_datagram_append(struct sock* sk, ip_flow_key* fl, ip_getfrag_t getfrag, void* from, int length,
                       int transhdrlen, ip_send_cookie* ipc, rtable** rtp, unsigned flags);
skbuff* ip_datagram_build_queue(struct sock* sk, ip_flow_key* fl, skbuff_queue* queue, datagram_cork* cork);
skbuff* ip_datagram_build(struct sock* sk, ip_flow_key* fl);
int ip_datagram_send(net* ns, skbuff* skb);
int ip_datagram_push_pending(struct sock* sk, ip_flow_key* fl);
void ip_datagram_flush_queue(struct sock* sk, skbuff_queue* queue, datagram_cork* cork);
void ip_datagram_flush_pending(struct sock* sk);
skbuff* ip_datagram_make(struct sock* sk, ip_flow_key* fl, ip_getfrag_t getfrag, void* from, int length,
                         int transhdrlen, ip_send_cookie* ipc, rtable** rtp, datagram_cork* cork, unsigned flags);
// The error queue of IPv4 sockets.
void ip_local_error_queue(struct sock* sk, int err, u32 daddr, u16 dport, u32 info);
void ip_icmp_error_queue(struct sock* sk, skbuff* skb, int err, u16 port, u32 info, u8* payload);
int ip_error_queue_recv(struct sock* sk, msghdr* msg, int len, int* addr_len);
// IP-level socket options and control messages.
int ip_sockopt_set(struct sock* sk, int level, int optname, user_ptr<const void> optval, unsigned optlen);
int ip_sockopt_get(struct sock* sk, int level, int optname, user_ptr<char> optval, user_ptr<int> optlen);
int ip_send_cmsgs_parse(struct sock* sk, msghdr* msg, ip_send_cookie* ipc, bool allow_ipv6);
void ip_dgram_send_init(struct sock* sk, ip_dgram_send* ds, u8 protocol);
int ip_dgram_send_cmsgs(struct sock* sk, msghdr* msg, ip_dgram_send* ds, bool allow_ipv6);
int ip_dgram_send_prepare(struct sock* sk, msghdr* msg, u32 daddr, ip_dgram_send* ds);
void ip_dgram_send_flow(struct sock* sk, const ip_dgram_send* ds, ip_flow_key* fl, u8 proto);
void ip_dgram_send_release(ip_dgram_send* ds);
void ip_recv_cmsgs_put(msghdr* msg, struct sock* sk, skbuff* skb, int tlen, int offset);
void ip_pktinfo_prepare(const struct sock* sk, skbuff* skb, bool drop_dst);
void ip_sock_set_pktinfo(struct sock* sk);
void ip_sock_tos_set(struct sock* sk, int tos);
}
#define INET_BIND_FORCE_NO_PORT 0x1
#define INET_BIND_WITH_LOCK 0x2
#define INET_BIND_NO_PRIV_CHECK 0x8
