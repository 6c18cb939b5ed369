// What the packet-socket files share: the socket record, its option
// flags and the fanout groups it may join.
#pragma once

#include <orvex/if_packet.h>
#include <orvex/netdevice.h>
#include <orvex/sock.h>
#include <orvex/spinlock.h>

struct pkt_fanout;
struct pkt_rollover;

// Bits of opt_flags.
enum { PKT_ORIGDEV = 0, PKT_AUXDATA = 1, PKT_HOOK_RUNNING = 4, PKT_PRESSURE = 5, PKT_QDISC_BYPASS = 6 };

struct pkt_sock {
    struct sock sk;
    u32 counters[3];  // packets, drops, queue freezes
    unsigned long opt_flags;
    int bound_ifindex;
    u16 hook_proto;
    spinlock_t bind_lock;
    net_device* send_dev;
    packet_handler hook;
    atomic_t drop_count;
    list_head ns_link;
    pkt_fanout* fanout;      // the group this socket joined, or none
    pkt_rollover* rollover;  // rollover state of a member
};

static inline pkt_sock* pkt_sk(const struct sock* sk) { return (pkt_sock*)sk; }
static inline bool pkt_flag(const pkt_sock* po, int bit) { return (po->opt_flags >> bit) & 1; }
static inline void pkt_assign_flag(pkt_sock* po, int bit, bool on) {
    if (on)
        __atomic_or_fetch(&po->opt_flags, 1ul << bit, __ATOMIC_RELAXED);
    else
        __atomic_and_fetch(&po->opt_flags, ~(1ul << bit), __ATOMIC_RELAXED);
}

#define PACKET_FANOUT 18
#define PACKET_ROLLOVER_STATS 21
#define PACKET_FANOUT_DATA 22

extern "C" {
int pkt_fanout_join(struct sock* sk, u16 id, u8 mode, u8 flags, u32 max_members);
void pkt_fanout_leave(struct sock* sk);
void pkt_fanout_link(struct sock* sk);
void pkt_fanout_unlink(struct sock* sk);
bool pkt_fanout_match(packet_handler* pt, struct sock* sk);
int pkt_fanout_option(struct sock* sk, u32* value);
int pkt_fanout_set_prog(struct sock* sk, const void* optval, unsigned optlen, bool kernel);
int pkt_rollover_stats(struct sock* sk, u64 out[3]);
}
