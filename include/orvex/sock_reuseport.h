// Port-sharing groups: sockets with SO_REUSEPORT bound to one address and
// port, one of which is chosen per packet by a selection program or by the
// flow hash.
#pragma once

#include <orvex/rcupdate.h>
#include <orvex/types.h>

struct sock;
struct skbuff;
struct bpf_program;
struct classic_prog_desc;

struct reuseport_group {
    rcu_head rcu;
    u16 max_socks;      // capacity of socks[]
    u16 num_socks;      // listening members: slots 0 .. n-1
    u16 num_closed_socks;  // closed members: the top slots
    u16 incoming_cpu;   // members with a preferred receiving processor
    unsigned int synq_overflow_ts;
    unsigned int reuseport_id;
    unsigned int bind_inany : 1, has_conns : 1;
    bpf_program* prog;
    sock* socks[];
};

#define REUSEPORT_INITIAL_SOCKS 128

extern "C" {
int reuseport_group_create(sock* sk, bool bind_inany);
int reuseport_group_join(sock* sk, sock* sk2, bool bind_inany);
void reuseport_leave_group(sock* sk);
void reuseport_stop_listen(sock* sk);
void reuseport_mark_connected(sock* sk);
void reuseport_set_preferred_cpu(sock* sk, int val);
int reuseport_attach_program(sock* sk, bpf_program* prog);
int reuseport_detach_program(sock* sk);
void reuseport_program_release(bpf_program* prog);
sock* reuseport_pick_socket(sock* sk, u32 hash, skbuff* skb, int hdr_len);
sock* reuseport_pick_migration_target(sock* sk, sock* req, skbuff* skb);
// SO_ATTACH_REUSEPORT_CBPF: the classic selection program of the socket's group.
int sk_reuseport_attach_classic(const classic_prog_desc* desc, sock* sk);
}
