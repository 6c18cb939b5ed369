// Offload records of network protocols: the priority-ordered registry
// their segmentation and receive-offload functions are found in, and the
// software segmentation entry of the transmit path.
#pragma once

#include <orvex/list.h>
#include <orvex/netdevice.h>
#include <orvex/skbuff.h>
#include <orvex/types.h>

struct packet_offload_record {
    u16 type;  // EtherType, network order
    u16 priority;
    skbuff* (*gso_segment)(skbuff* skb, netdev_features_t features);
    skbuff* (*gro_receive)(list_head* held, skbuff* skb);
    int (*gro_complete)(skbuff* skb, int nhoff);
    list_head list;
};

// Segmentation state in the control block (behind the network layer's part).
struct gso_control_block {
    int mac_offset;
    int encap_level;
    u32 csum;
    u16 csum_start;
};
#define GSO_CB_OFFSET 32
static_assert(GSO_CB_OFFSET + sizeof(gso_control_block) <= sizeof(((skbuff*)nullptr)->control_block));
static inline gso_control_block* SKB_GSO_CB(skbuff* skb) { return (gso_control_block*)(skb->control_block + GSO_CB_OFFSET); }

// Receive-offload state of a buffer in the control block while it is held,
// merged or dispatched.
struct gro_buffer_state {
    void* frag0;  // the first fragment's bytes when the head is empty
    unsigned int frag0_len;
    int data_offset;  // of the current header, from data
    union {
        struct {
            u16 flush;
            u16 count;  // segments
            u8 same_flow;
            u8 free;  // 0 keep, 1 free, 2 free the stolen head only
            u8 encap_mark;
            u8 csum_valid;
        };
        u64 zeroed;
    };
    u16 proto;  // inner protocol
    u8 csum_cnt;
    u8 recursion;  // nested protocol receive calls
    u8 id_fixed;   // the IPv4 identification stays fixed: bit 0 outer header, bit 1 inner
    u8 is_flist;   // merged by chaining whole buffers (frag-list mode)
    unsigned long age;
    skbuff* last;
    u32 csum;
    u16 network_offsets[2];  // of the outer and inner network header, from data
};
static_assert(sizeof(gro_buffer_state) <= sizeof(((skbuff*)nullptr)->control_block));
static inline gro_buffer_state* GRO_CB(skbuff* skb) { return (gro_buffer_state*)skb->control_block; }
static inline unsigned int skb_gro_offset(skbuff* skb) { return (unsigned)GRO_CB(skb)->data_offset; }
static inline unsigned int skb_gro_len(skbuff* skb) { return skb->len - skb_gro_offset(skb); }

#define GRO_RECURSION_LIMIT 15

// Calls a nested protocol's receive function; at the nesting limit the
// buffer is flushed instead.
static inline skbuff* gro_call_receive(skbuff* (*fn)(list_head*, skbuff*), list_head* held, skbuff* skb) {
    if (GRO_CB(skb)->recursion++ == GRO_RECURSION_LIMIT) {
        GRO_CB(skb)->flush |= 1;
        return nullptr;
    }
    return fn(held, skb);
}

// Results of a receive.
enum gro_result { GRO_MERGED, GRO_MERGED_FREE, GRO_HELD, GRO_NORMAL, GRO_CONSUMED };
#define GRO_MAX_HELD 8
#define GRO_LEGACY_MAX_SIZE 65536u

// Segmentation types beyond skbuff.h's (shared-info gso_type bits).
#define SKB_GSO_DODGY 0x2
#define SKB_GSO_GRE 0x40
#define SKB_GSO_GRE_CSUM 0x80
#define SKB_GSO_IPXIP4 0x100
#define SKB_GSO_IPXIP6 0x200
#define SKB_GSO_UDP_TUNNEL 0x400
#define SKB_GSO_UDP_TUNNEL_CSUM 0x800
#define SKB_GSO_PARTIAL 0x1000
// The tunnel kinds, which header removal clears.
#define SKB_GSO_ENCAP_ALL                                                                          \
    (SKB_GSO_GRE | SKB_GSO_GRE_CSUM | SKB_GSO_IPXIP4 | SKB_GSO_IPXIP6 | SKB_GSO_UDP_TUNNEL | \
     SKB_GSO_UDP_TUNNEL_CSUM)
#define SKB_GSO_SCTP 0x4000
#define SKB_GSO_UDP 0x10000  // whole UDP datagrams cut into IPv4 fragments
#define SKB_GSO_FRAGLIST 0x40000
#define GSO_BY_FRAGS 0xffff
#define NETIF_F_GSO_ROBUST (1ull << 17)

extern "C" {
void dev_add_offload(packet_offload_record* po);
void dev_remove_offload(packet_offload_record* po);
packet_offload_record* gro_find_receive_by_type(u16 type);
packet_offload_record* gro_find_complete_by_type(u16 type);
// The link layer's network protocol behind VLAN tags (and a bridged
// Ethernet header), with the depth of its header; 0 when it cannot be read.
u16 skb_network_protocol(skbuff* skb, int* depth);
skbuff* gso_segment_by_link_type(skbuff* skb, netdev_features_t features);
skbuff* __skb_gso_segment(skbuff* skb, netdev_features_t features, bool tx_path);
bool gso_fits_network_mtu(const skbuff* skb, unsigned mtu);
unsigned gso_transport_seglen(const skbuff* skb);
void skb_warn_bad_offload(const skbuff* skb);

void gro_table_init(gro_table* t);
void gro_table_purge(gro_table* t);
int gro_dispatch(gro_table* t, skbuff* skb);
int gro_receive_skb(gro_table* t, skbuff* skb);
void gro_flush_held(gro_table* t, bool only_old);
// Hands the completed buffers up.
void gro_pass_ready(gro_table* t);
void gro_deliver_batched(gro_table* t, skbuff* skb, int segs);
int gro_merge_into_held(skbuff* p, skbuff* skb);
int gro_chain_into_held(skbuff* p, skbuff* skb);
// The folded sum of the data from the GRO offset plus the pseudo-header sum
// the GRO state holds (0: valid).
u16 gro_checksum_verify(skbuff* skb);
void gro_reset_offsets(skbuff* skb, unsigned int nhoff);
skbuff* napi_get_frags(napi_context* napi);
int napi_gro_frags(napi_context* napi);
void napi_frag_buffer_recycle(napi_context* napi, skbuff* skb);
}
