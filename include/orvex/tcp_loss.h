// TCP loss recovery: the receiver's out-of-order queue and SACK blocks,
// the sender's scoreboard, recent-ACK loss detection, the congestion state
// machine, retransmission and loss probes.
#pragma once

#include <orvex/tcp_proto.h>

// What one ACK did, accumulated while it is processed.
#define ACKF_DATA 0x00001
#define ACKF_WIN_UPD 0x00002
#define ACKF_NEW_ACKED 0x00004
#define ACKF_RETX_ACKED 0x00008
#define ACKF_SYN_ACKED 0x00010
#define ACKF_NEW_SACKED 0x00020
#define ACKF_ECE 0x00040
#define ACKF_RETX_LOST 0x00080
#define ACKF_SLOW 0x00100
#define ACKF_ORIG_SACKED 0x00200
#define ACKF_UNA_MOVED 0x00400
#define ACKF_DSACK 0x00800
#define ACKF_ARM_TIMER 0x01000
#define ACKF_RENEGE 0x02000
#define ACKF_TS_UPDATE 0x04000
#define ACKF_NO_CHALLENGE 0x08000
#define ACKF_MAYBE_DELAYED 0x10000
#define ACKF_DSACK_TLP 0x20000
#define ACKF_TS_PROGRESS 0x40000
#define ACKF_NOT_DUP (ACKF_DATA | ACKF_WIN_UPD | ACKF_NEW_ACKED | ACKF_SYN_ACKED)
#define ACKF_ANY_ACKED (ACKF_NEW_ACKED | ACKF_SYN_ACKED)
#define ACKF_PROGRESS (ACKF_ANY_ACKED | ACKF_NEW_SACKED)
#define ACKF_ALERT (ACKF_NEW_SACKED | ACKF_ECE | ACKF_DSACK)

// What the ACK asks of the retransmission code.
#define REXMIT_NONE 0
#define REXMIT_LOST 1
#define REXMIT_NEW 2

// The working state of one ACK while it is processed.
struct ack_work_state {
    int flag;               // ACKF_*
    u32 delivered;          // segments newly delivered (SACKed or acknowledged)
    u32 lost;               // segments newly marked lost
    u32 sack_bytes;         // bytes newly SACKed
    tcp_rate_sample* rate;  // the ACK's delivery-rate sample, or none
    u32 reorder_low;        // lowest newly SACKed never-retransmitted sequence
    u64 first_sack_us, last_sack_us;  // send times of the newly SACKed, 0: none
    int rexmit;             // REXMIT_*
};

#define TCP_INFO_LEN 280

// A fast-open cookie as the metrics cache keeps it.
struct tcp_fastopen_cookie {
    u8 val[16];
    s8 len;  // 0 or less: none
    u8 exp;
};

extern "C" {
// The information record.
void tcp_info_fill(struct sock* sk, u8* rec);
u64 tcp_delivery_rate(const tcp_endpoint* tp);
// Delivery-rate samples.
void tcp_rate_skb_sent(struct sock* sk, skbuff* skb);
void tcp_rate_skb_delivered(struct sock* sk, skbuff* skb, tcp_rate_sample* rs);
void tcp_rate_gen(struct sock* sk, u32 delivered, bool sack_reneg, tcp_rate_sample* rs);
void tcp_rack_window_update(struct sock* sk, const tcp_rate_sample* rs);
// The metrics cache.
void tcp_metrics_save(struct sock* sk);
void tcp_metrics_load(struct sock* sk);
// Whether the metrics cache saw the request's peer complete a connection.
bool tcp_metrics_peer_known(net* ns, const struct sock* req_sk, const struct dst_record* dst);
void tcp_metrics_flush_net(net* ns);
void tcp_fastopen_cache_read(struct sock* sk, u16* mss, tcp_fastopen_cookie* cookie);
void tcp_fastopen_cache_write(struct sock* sk, u16 mss, const tcp_fastopen_cookie* cookie, bool syn_lost, u16 try_exp);
// Receiver side.
void tcp_ooo_queue_add(struct sock* sk, skbuff* skb);
bool tcp_ooo_drain(struct sock* sk);
// Merges in-order skb into the receive queue's tail; the caller then
// frees skb with skb_free_maybe_stolen(skb, *head_taken).
bool tcp_rcv_queue_coalesce(struct sock* sk, skbuff* skb, bool* head_taken);
bool tcp_ooo_merge_into(struct sock* sk, skbuff* to, skbuff* from);
// Receive-window growth: the ceiling of the advertised window rises as
// buffers arrive; under memory pressure it is only trimmed.
void tcp_rcv_window_grow(struct sock* sk, const skbuff* skb, bool adjust);
void tcp_rcv_target_trim(struct sock* sk);
bool tcp_ooo_prune(struct sock* sk, const skbuff* in);
void tcp_ooo_purge(struct sock* sk);
bool tcp_rcv_mem_reserve(struct sock* sk, skbuff* skb);
int tcp_prune_rcv_memory(struct sock* sk, skbuff* in);
void tcp_collapse_range(struct sock* sk, skbuff_queue* q, skbuff* first, skbuff* stop, u32 start, u32 end);
void tcp_sack_after_advance(tcp_endpoint* tp);
bool tcp_sack_block_extend(tcp_sack_block* sp, u32 start, u32 end);
void tcp_dsack_record(struct sock* sk, u32 start, u32 end);
void tcp_dsack_widen(struct sock* sk, u32 start, u32 end);
// Sender side.
int tcp_sack_tag(struct sock* sk, const skbuff* ack_skb, u32 prior_snd_una, ack_work_state* st);
void tcp_reordering_check(struct sock* sk, u32 low_seq, bool ts);
void tcp_rack_advance(tcp_endpoint* tp, u8 sacked, u32 end_seq, u64 tx_us);
bool tcp_rack_mark_losses(struct sock* sk);
void tcp_rack_detect(struct sock* sk, u32* timeout_us);
s32 tcp_rack_remaining(const tcp_endpoint* tp, const skbuff* skb, u32 window);
void tcp_rack_reo_expire(struct sock* sk);
void tcp_newreno_mark_first_lost(struct sock* sk, bool first_unacked_advanced);
void tcp_segment_mark_lost(struct sock* sk, skbuff* skb);
void tcp_recovery_step(struct sock* sk, u32 prior_snd_una, int num_dupack, int* flag, int* rexmit);
void tcp_prr_reduce(struct sock* sk, u32 newly_acked_sacked, u32 newly_lost, int flag);
void tcp_reduction_undo(struct sock* sk, bool unmark_loss);
void tcp_timeout_enter_loss(struct sock* sk);
// Whether the buffer's last transmission is still queued in this host.
bool tcp_host_queue_busy(struct sock* sk, const skbuff* skb);
int tcp_retransmit_one(struct sock* sk, skbuff* skb, int segs);
int tcp_retransmit_counted(struct sock* sk, skbuff* skb, int segs);
void tcp_retransmit_lost(struct sock* sk);
void tcp_mtu_shrink_retransmit(struct sock* sk);
int tcp_head_trim(struct sock* sk, skbuff* skb, u32 len);
bool tcp_tlp_schedule(struct sock* sk, bool advancing_rto);
void tcp_tlp_send(struct sock* sk);
void tcp_tlp_ack(struct sock* sk, u32 ack, int flag);
u64 tcp_clock_us();
// Where a buffer being split lies.
#define TCP_FRAG_IN_WRITE_QUEUE 0
#define TCP_FRAG_IN_RTX_QUEUE 1
#define TCP_FRAG_IN_NO_QUEUE 2
int tcp_split_buffer(struct sock* sk, int kind, skbuff* skb, u32 len, unsigned mss);
void tcp_loss_state_init(struct sock* sk);
}
