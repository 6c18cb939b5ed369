// UDP sockets: the socket table shared by IPv4 and IPv6, the UDP socket
// record, and the send and receive entries of the protocol.
#pragma once

#include <orvex/busy_poll.h>
#include <orvex/inet_sock.h>
#include <orvex/spinlock.h>

struct udphdr {
    u16 source;
    u16 dest;
    u16 len;
    u16 check;
};
static_assert(sizeof(udphdr) == 8);

// One slot of the port table or of the address-port table.
struct udp_port_slot {
    list_head head;
    u32 count;
    spinlock_t lock;
};

struct udp_sock_table {
    udp_port_slot* port_slots;
    udp_port_slot* addr_slots;
    u32 mask;
    u32 log;
};

// Bits of udp_flag_word.
#define UDP_FLAGS_CORK 0
#define UDP_FLAGS_NO_CHECK6_TX 1
#define UDP_FLAGS_NO_CHECK6_RX 2
#define UDP_FLAGS_GRO_ENABLED 3
#define UDP_FLAGS_ACCEPT_FRAGLIST 4
#define UDP_FLAGS_ACCEPT_L4 5
#define UDP_FLAGS_ENCAP_ENABLED 6

struct udp_producer_queue {
    skbuff* first;
    atomic_t bytes;
};

struct udp_endpoint {
    inet_sock inet;
    unsigned long udp_flag_word;
    int pending;  // 0 nothing corked, 2 an IPv4 datagram (10 IPv6)
    u8 encap_type;
    u16 corked_len;
    u16 gso_size;
    int (*encap_rcv)(struct sock* sk, skbuff* skb);
    int (*encap_err_rcv)(struct sock* sk, skbuff* skb, int err, u16 port, u32 info, u8* payload);
    int (*encap_err_lookup)(struct sock* sk, skbuff* skb);
    void (*encap_destroy)(struct sock* sk);
    // A tunnel's receive aggregation of its inner packets and their
    // completion (offset of the inner packet).
    skbuff* (*encap_gro_receive)(struct sock* sk, list_head* held, skbuff* skb);
    int (*encap_gro_complete)(struct sock* sk, skbuff* skb, int nhoff);
    udp_producer_queue* producer;
    skbuff_queue reader_queue;
    int forward_deficit;
    int forward_threshold;
    u8 peeking_with_offset;
    atomic_t drop_counters[2];
    // Links in the table: the port slot and the address-port slot.
    list_head port_link;
    list_head addr_link;
    u16 addr_port_key;
    bool hashed;
};

static inline udp_endpoint* udp_sk(const struct sock* sk) { return (udp_endpoint*)sk; }
static inline bool udp_test_bit(int bit, const struct sock* sk) { return (udp_sk(sk)->udp_flag_word >> bit) & 1; }
static inline void udp_assign_bit(int bit, struct sock* sk, bool on) {
    if (on)
        __atomic_or_fetch(&udp_sk(sk)->udp_flag_word, 1ul << bit, __ATOMIC_RELAXED);
    else
        __atomic_and_fetch(&udp_sk(sk)->udp_flag_word, ~(1ul << bit), __ATOMIC_RELAXED);
}

extern proto_record udp_prot;
extern udp_sock_table udp_table;
extern long udp_memory_allocated;
extern long sysctl_udp_mem[3];

extern "C" {
void udp_init();
void udp_proc_init();
int udp4_bind_port(struct sock* sk, unsigned short snum);
int udp_bind_port(struct sock* sk, unsigned short snum, unsigned int hash2_nulladdr);
void udp_remove_from_table(struct sock* sk);
void udp4_update_addr_slot(struct sock* sk);
void udp_move_addr_slot(struct sock* sk, u16 newhash);
u32 udp_addrport_hash(u32 mix, u32 addr, u16 port);
u32 udp_flow_hash(const net* ns, u32 saddr, u16 sport, u32 daddr, u16 dport);
struct sock* udp4_find_socket(net* ns, u32 saddr, u16 sport, u32 daddr, u16 dport, int dif, int sdif, skbuff* skb);
// Early demultiplexing: attaches a connected socket and its cached input
// route to a datagram before routing; 0 or a drop reason.
int udp4_early_attach(skbuff* skb);
// The input route a connected socket keeps for early demultiplexing.
void udp_set_rx_route(struct sock* sk, struct dst_record* dst);
u32 udp_endpoint_poll(file* f, socket* sock, poll_table* wait);
int udp4_receive(skbuff* skb);
int udp4_icmp_error(skbuff* skb, u32 info);
skbuff* __skb_recv_udp(struct sock* sk, unsigned flags, int* off, int* err);
int udp_first_datagram_length(struct sock* sk);
int udp_drop_queued_of_version(struct sock* sk, unsigned version);
void udp4_hwcsum(skbuff* skb, u32 src, u32 dst);
int udp_enqueue(struct sock* sk, skbuff* skb);
// A connected socket follows its peer's context and processor; an
// unconnected one keeps the first context it heard from.
inline void udp_note_receiver(struct sock* sk, const skbuff* skb) {
    if (sk->sk_state == TCP_ESTABLISHED) {
        sk_napi_id_record(sk, skb);
        sk_incoming_cpu_note(sk);
    } else {
        sk_napi_id_record_once(sk, skb);
    }
}
// A datagram taken from the queues is freed with its memory given back.
void udp_buffer_release(struct sock* sk, skbuff* skb);
int udp_queue_packet(struct sock* sk, skbuff* skb);
// Sockets that asked for encapsulation (the global switch is on while any do).
extern atomic_t udp_encap_sockets;
void udp_encap_switch_on(struct sock* sk);
// The socket layer's read-buffer operation: the actor is a skb_read_actor_t.
int udp_read_buffer(struct sock* sk, void* actor);
void udp_drop_count(struct sock* sk);
udp_port_slot* udp_port_slot_of(const net* ns, u16 port);
udp_port_slot* udp_addr_slot_of(const net* ns, u32 key);
}
