// The ping-socket core shared by IPv4 and IPv6: the socket record, the
// shared socket routines the IPv6 record reuses, and the table of IPv6
// operations the core calls for family-10 sockets (filled by IPv6 while
// it is registered).
#pragma once

#include <orvex/icmp.h>
#include <orvex/inet_sock.h>
#include <orvex/ipv6.h>

struct seq_file;
struct msghdr;

struct ping_endpoint {
    inet_sock inet;
    list_head node;
    bool hashed;
};

// The state the payload copy routine keeps while a send builds a datagram.
struct ping_frag_ctx {
    icmphdr icmph;
    u32 wcheck;
    msghdr* msg;
};

struct ping_v6_operations {
    int (*recv_error)(struct sock* sk, msghdr* msg, int len, int* addr_len);
    void (*recv_common_ctl)(struct sock* sk, msghdr* msg, skbuff* skb);
    void (*recv_proto_ctl)(struct sock* sk, msghdr* msg, skbuff* skb);
    int (*icmp_err_convert)(u8 type, u8 code, int* err);
    void (*queue_icmp_error)(struct sock* sk, skbuff* skb, int err, u16 port, u32 info, u8* payload);
    bool (*addr_is_local)(net* ns, const in6_addr* addr, const net_device* dev, int strict);
};
extern ping_v6_operations pingv6_ops;

extern "C" {
int echo_sock_admit(struct sock* sk);
int echo_sock_bind(struct sock* sk, sockaddr* uaddr, int addr_len);
int echo_sock_claim_id(struct sock* sk, unsigned short ident);
void echo_sock_unlink(struct sock* sk);
int echo_sock_hash(struct sock* sk);
int echo_sock_queue(struct sock* sk, skbuff* skb);
int echo_sock_recvmsg(struct sock* sk, msghdr* msg, size_t len, int flags, int* addr_len);
int echo_disconnect(struct sock* sk, int flags);
void echo_close(struct sock* sk, long timeout);
int echo_sock_send_checks(int family, msghdr* msg, size_t len, void* hdr, size_t hdrlen);
int echo_sock_copy_payload(void* from, char* to, int offset, int fraglen, int odd, skbuff* skb);
// Calls fn for every ping socket of the family in the namespace, with its chain.
void echo_sock_walk(net* ns, int family, void (*fn)(void* arg, struct sock* sk, int bucket), void* arg);
}
