// Socket-lookup programs: BPF programs attached to a network namespace
// that run before the TCP listener lookup and the UDP socket lookup. A
// program sees the lookup through its context, may pick a socket with
// bpf_sk_lookup_assign and answers pass or drop.
#pragma once

#include <orvex/types.h>

struct net;
struct sock;
struct bpf_program;

// The program type of socket-lookup programs (classic conversions are 0).
constexpr u8 BPF_PROG_TYPE_SK_LOOKUP = 30;
constexpr unsigned SK_LOOKUP_MAX_PROGS = 64;

// Verdicts.
enum : u32 { SK_DROP = 0, SK_PASS = 1 };
// Flags of bpf_sk_lookup_assign.
enum : u64 { BPF_SK_LOOKUP_F_REPLACE = 1, BPF_SK_LOOKUP_F_NO_REUSEPORT = 2 };

// What a program reads through R1: 32-bit fields, addresses in network
// order, ports in host order. The rest is the kernel's.
struct sk_lookup_ctx {
    u32 family;
    u32 protocol;
    u32 remote_ip4;
    u32 remote_port;
    u32 local_ip4;
    u32 local_port;
    u32 ingress_ifindex;
    // The socket the programs picked so far, and whether it skips its
    // port-sharing group's choice.
    sock* selected;
    u32 no_reuseport;
    net* ns;
};

extern "C" {
// Attaching hands the program to the namespace, which frees it when it
// is detached or the namespace goes; -EINVAL for another program type,
// -E2BIG beyond SK_LOOKUP_MAX_PROGS, -ENOENT detaching one not attached.
int sk_lookup_prog_attach(net* ns, bpf_program* prog);
int sk_lookup_prog_detach(net* ns, bpf_program* prog);
// Whether any namespace has a program attached.
bool sk_lookup_enabled();
// Runs the namespace's programs in order on the lookup. True when they
// decided: *sk is the socket picked, or null for a refusal, and
// *no_reuseport whether the pick skips its group's choice. False: look
// up as usual.
bool sk_lookup_prog_run(net* ns, u8 protocol, u32 saddr, u16 sport, u32 daddr, u16 dport, int ifindex, sock** sk,
                        bool* no_reuseport);
// Called by programs: picks sk (null with the replace flag clears the
// pick); 0 or a negative error.
u64 bpf_sk_lookup_assign(u64 ctx, u64 sk, u64 flags, u64, u64);
}
