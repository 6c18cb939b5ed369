// The socket error queue: the extended error record a queued buffer
// carries in its control block, and queueing and taking such buffers.
#pragma once

#include <orvex/skbuff.h>
#include <orvex/types.h>

struct sock;

struct sock_extended_err {
    u32 ee_errno;
    u8 ee_origin, ee_type, ee_code, ee_pad;
    u32 ee_info;
    u32 ee_data;
};
static_assert(sizeof(sock_extended_err) == 16);

#define SO_EE_ORIGIN_NONE 0
#define SO_EE_ORIGIN_LOCAL 1
#define SO_EE_ORIGIN_ICMP 2
#define SO_EE_ORIGIN_ICMP6 3
#define SO_EE_ORIGIN_TIMESTAMPING 4
#define SO_EE_ORIGIN_ZEROCOPY 5

// The record in the control block while the buffer is on an error queue:
// the network layer's part first, then the error, the offset of the
// address to report (from the network header) and the port.
struct skb_error_record {
    union {
        s32 iif;
        u8 header[24];
    };
    sock_extended_err ee;
    u16 addr_offset;
    u16 port;
    u8 opt_stats : 1;
};
static_assert(sizeof(skb_error_record) <= sizeof(((skbuff*)nullptr)->control_block));

static inline skb_error_record* skb_error(skbuff* skb) { return (skb_error_record*)skb->control_block; }

extern "C" {
int sk_error_queue_push(struct sock* sk, skbuff* skb);
skbuff* sk_error_queue_pop(struct sock* sk);
// A clone that holds a reference on the buffer's socket, or none when the
// socket is going away or memory is short.
skbuff* skb_clone_sk(skbuff* skb);
// Queues a sent buffer back to its socket with its link-layer
// acknowledgement status (read as the wifi-status control message).
void skb_complete_wifi_ack(skbuff* skb, bool acked);
// A transmit time stamp of kind 0 (sent), 1 (scheduled), 2 (acknowledged)
// or 3 (completion) for a sent buffer, when its socket asked for one.
void __skb_tstamp_tx(skbuff* orig, skbuff* ack_skb, void* hwtstamps, struct sock* sk, int kind);
// TCP's statistics attributes for a stamp-only notification, or none when
// memory is short.
skbuff* tcp_timestamp_stats_build(const struct sock* sk, const skbuff* orig, const skbuff* ack_skb);
}
