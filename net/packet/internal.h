// What the packet-socket files share: the socket record, its option
// flags and the fanout groups it may join.
#pragma once

#include <orvex/completion.h>
#include <orvex/hrtimer.h>
#include <orvex/if_packet.h>
#include <orvex/mutex.h>
#include <orvex/netdevice.h>
#include <orvex/sock.h>
#include <orvex/spinlock.h>
#include <orvex/user_ptr.h>

struct pkt_fanout;
struct pkt_rollover;

// Bits of opt_flags.
enum {
    PKT_ORIGDEV = 0,
    PKT_AUXDATA = 1,
    PKT_TX_HAS_OFF = 2,
    PKT_TP_LOSS = 3,
    PKT_HOOK_RUNNING = 4,
    PKT_PRESSURE = 5,
    PKT_QDISC_BYPASS = 6,
};

// One device membership a socket holds (options 1 and 2).
struct pkt_mc_entry {
    pkt_mc_entry* next;
    int ifindex;
    int count;  // how many adds it stands for
    u16 type;   // PACKET_MR_*
    u16 alen;
    u8 addr[32];
};

// The membership request: the short form has 8 address bytes, the long 32.
struct pkt_mreq {
    int ifindex;
    u16 type;
    u16 alen;
    u8 address[32];
};
#define PACKET_MR_MULTICAST 0
#define PACKET_MR_PROMISC 1
#define PACKET_MR_ALLMULTI 2
#define PACKET_MR_UNICAST 3

// The blocks of one ring: each 2^order pages, contiguous or virtually mapped.
struct pkt_block_vec {
    unsigned order;
    unsigned count;
    struct {
        u8* addr;
        bool virt;
    } blocks[];
};

// Version-3 receive state: packets are written one after another into the
// active block, which is handed to user space whole when it is full or
// when the retirement timer finds it idle.
struct pkt_block_core {
    pkt_block_vec* vec;
    u32 features;
    u16 hdr_len;
    u8 frozen;
    u16 active;
    u16 priv_size;
    u16 version;
    u8* block_start;
    u8* block_end;
    u32 block_size;
    u32 max_packet;
    u32 nr_blocks;
    u64 next_seq;
    u8* last_packet;
    u8* next_packet;
    skbuff* writing;
    atomic_t filling;  // fills in progress; closing a block waits for them
    u64 interval_ns;
    hrtimer timer;
};

// One ring of frames shared with user space through the socket's mapping.
struct pkt_ring {
    pkt_block_vec* pg_vec;
    unsigned head;
    unsigned frames_per_block;
    unsigned frame_size;
    unsigned frame_max;
    unsigned pg_vec_order;
    unsigned pg_vec_pages;
    unsigned pg_vec_len;
    int pending;  // transmit buffers in flight
    pkt_block_core bc;
    unsigned long* owner_map;  // versions 1 and 2: frames being copied into
};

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
    pkt_mc_entry* mclist;    // device memberships, newest first (under the routing lock)
    int copy_thresh;         // copy frames that do not fit the ring
    int ring_version;
    unsigned ring_reserve;
    u32 ring_ts_flags;
    u8 virtio_hdr_len;
    pkt_ring recv_ring;
    pkt_ring send_ring;
    mutex ring_lock;
    atomic_t map_count;
    unsigned ring_hdr_len;
    completion send_done;
};

// A send's destination (pkt_send_dest); dev holds a reference.
struct pkt_dest {
    net_device* dev;
    u16 proto;
    const u8* addr;
    u8 addr_buf[8];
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
int pkt_fanout_set_prog(struct sock* sk, user_ptr<const void> optval, unsigned optlen, bool kernel);
int pkt_rollover_stats(struct sock* sk, u64 out[3]);
int pkt_mc_add(struct sock* sk, const pkt_mreq* mreq);
int pkt_mc_drop(struct sock* sk, const pkt_mreq* mreq);
int pkt_dev_mc_apply(net_device* dev, const pkt_mc_entry* i, int what);
void pkt_mc_release(struct sock* sk);
void pkt_mc_device_gone(struct sock* sk, net_device* dev);
int pkt_set_ring(struct sock* sk, const void* req, unsigned len, bool closing, bool tx_ring);
bool pkt_ring_exists(const struct sock* sk);
int pkt_rcv(skbuff* skb, net_device* dev, packet_handler* pt, net_device* orig_dev);
int tpacket_rcv(skbuff* skb, net_device* dev, packet_handler* pt, net_device* orig_dev);
int pkt_ring_send(socket* sock, msghdr* msg);
void pkt_ring_buf_release(skbuff* skb);
int packet_mmap(file* f, socket* sock, vm_area_struct* vma);
u32 pkt_ring_poll(struct sock* sk);
int pkt_ring_room(struct sock* sk);
int pkt_rcv_has_room(struct sock* sk, const skbuff* skb);
// The virtio network header (host byte order), 10 bytes.
struct pkt_vnet_hdr {
    u8 flags;
    u8 gso_type;
    u16 hdr_len;
    u16 gso_size;
    u16 csum_start;
    u16 csum_offset;
};
static_assert(sizeof(pkt_vnet_hdr) == 10);
int pkt_vnet_hdr_build(const skbuff* skb, pkt_vnet_hdr* h);
int pkt_vnet_hdr_apply(skbuff* skb, const pkt_vnet_hdr* h);
u16 pkt_vnet_hdr_default_proto(u8 gso_type);
void pkt_derive_headers(skbuff* skb, bool raw);

// Clears the socket's pressure flag once it has normal room again.
void pkt_rcv_try_clear_pressure(struct sock* sk);
int pkt_send_dest(socket* sock, msghdr* msg, pkt_dest* d);
skbuff* pkt_build_frame(socket* sock, const pkt_dest* d, iov_iter* from, size_t len, bool nonblock, int* errp,
                        bool segmented = false);
int pkt_xmit(struct sock* sk, skbuff* skb);
void pkt_fill_link_addr(link_sockaddr* sll, const skbuff* skb, net_device* dev);
}
