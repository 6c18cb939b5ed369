// TCP: the connection states, the congestion-control record, the TCP
// socket record and the per-namespace TCP settings.
#pragma once

#include <orvex/hrtimer.h>
#include <orvex/inet_sock.h>
#include <orvex/ip.h>
#include <orvex/jiffies.h>
#include <orvex/ip_fib.h>
#include <orvex/netdevice.h>
#include <orvex/panic.h>
#include <orvex/poll.h>
#include <orvex/ratelimit.h>
#include <orvex/rbtree.h>
#include <orvex/snmp.h>
#include <orvex/string.h>
#include <orvex/time.h>
#include <orvex/tcp_conn.h>
#include <orvex/timer.h>
#include <orvex/win_minmax.h>

// Connection states (the state byte of every socket).
enum tcp_state {
    TCP_SYN_SENT = 2,
    TCP_SYN_RECV = 3,
    TCP_FIN_WAIT1 = 4,
    TCP_FIN_WAIT2 = 5,
    TCP_TIME_WAIT = 6,
    TCP_CLOSE_WAIT = 8,
    TCP_LAST_ACK = 9,
    TCP_CLOSING = 11,
    TCP_NEW_SYN_RECV = 12,
};
#define TCPF(s) (1u << (s))
#define POLLRDHUP 0x2000u
#define TCP_STATES_NEED_RESET 0x13au  // 1, 3, 4, 5, 8
#define TCP_STATES_SHUTDOWN_FIN 0x106u
#define TCP_STATES_NOT_READABLE 0xcu

// Congestion states.
#define TCP_CA_OPEN 0
#define TCP_CA_DISORDER 1
#define TCP_CA_CWR 2
#define TCP_CA_RECOVERY 3
#define TCP_CA_LOSS 4

#define TCP_INFINITE_SSTHRESH 0x7fffffffu
#define TCP_CC_NAME_MAX 16
#define TCP_CC_PRIV_SIZE 104

// Events passed to an algorithm's cwnd_event.
#define CA_EVENT_TX_START 0
#define CA_EVENT_CWND_RESTART 1
#define CA_EVENT_COMPLETE_CWR 2
#define CA_EVENT_LOSS 3
#define CA_EVENT_ECN_NO_CE 4
#define CA_EVENT_ECN_IS_CE 5

#define TCP_CC_NONRESTRICTED 0x1
#define TCP_CC_NEEDS_ECN 0x2

struct tcp_ack_sample {
    u32 pkts_acked;
    s32 rtt_us;
    u32 in_flight;
};

// What one ACK measured of the delivery rate and the RTT.
struct tcp_rate_sample {
    u64 prior_time;     // delivered time when the newest delivered buffer left (0: none)
    u32 prior_delivered;
    u32 prior_delivered_ce;
    s32 delivered;      // segments delivered over the interval (-1: no sample)
    s32 delivered_ce;
    long interval_us;   // the interval (-1: no sample)
    u32 last_end_seq;
    long rtt_us;        // the RTT of the ACK's newest sample, -1: none
    u8 is_app_limited : 1, is_retrans : 1;
};

struct tcp_cc_ops {
    void (*cong_avoid)(struct sock* sk, u32 ack, u32 acked);
    void (*cong_control)(struct sock* sk, u32 ack, int flag, const void* rs);
    u32 (*ssthresh)(struct sock* sk);
    void (*set_state)(struct sock* sk, u8 new_state);
    void (*cwnd_event)(struct sock* sk, int ev);
    void (*tx_start)(struct sock* sk);
    void (*in_ack_event)(struct sock* sk, u32 flags);
    void (*pkts_acked)(struct sock* sk, const tcp_ack_sample* sample);
    u32 (*min_tso_segs)(struct sock* sk);
    u32 (*undo_cwnd)(struct sock* sk);
    u32 (*sndbuf_expand)(struct sock* sk);
    size_t (*get_info)(struct sock* sk, u32 ext, int* attr, void* info);
    char name[TCP_CC_NAME_MAX];
    module* owner;
    list_head list;
    u32 key;
    u32 flags;
    void (*init)(struct sock* sk);
    void (*release)(struct sock* sk);
};

// Options negotiated with the peer and those of the segment in hand.
struct tcp_rx_opts {
    u32 peer_ts_recent;       // peer's last timestamp value worth echoing
    u32 peer_ts_recent_time;  // seconds when it was taken
    u32 peer_tsval, peer_tsecr;
    u16 ts_seen : 1, ts_enabled : 1, dsack_pending : 1, wscale_enabled : 1, sack_mode : 3, smc_ok : 1,
        peer_wscale : 4, local_wscale : 4;
    u16 user_mss_limit;
    u16 peer_mss_limit;
    u8 accecn_offset : 6, unknown_option_seen : 1;  // of the segment in hand: AccECN option offset, 0 none
};

// The TCP part of a buffer's control block.
struct tcp_skb_cb {
    u32 seg_start;
    u32 seg_end;
    u32 when;  // tick the segment was last sent
    u16 seg_flags;  // header flags with AE (TCPHDR_AE)
    u8 sack_state;  // scoreboard bits of a sent buffer (TCPCB_*)
    u8 end_of_record : 1,  // later data never joins this buffer
        txstamp_ack : 1;   // its user asked for a time stamp when the key byte is acknowledged
    u16 sack_off;   // received: offset of the SACK option from the TCP header, 0 without
    u16 pcount;     // segments the buffer makes at its MSS
    u32 ack_seq;
    union {
        struct {  // received
            int iif;
            u8 ip_dsfield;  // the IP header's DS field (ECN in its low bits)
            u8 rx_spare[3];
            ip_opts rx_ip_opt;  // the packet's compiled IPv4 options
        };
        struct {  // sent: when, and the delivery state then (the rate sample)
            u32 tx_first_sent_us;  // low bits of the connection's first-sent time
            u32 tx_delivered_us;   // low bits of its delivered time (0: no state)
            u64 tx_us;             // microsecond clock of the last transmission
            u32 tx_delivered;
            u32 tx_delivered_ce : 20, tx_app_limited : 1, tx_spare : 11;
        };
    };
};
static_assert(sizeof(tcp_skb_cb) <= 48);
static inline tcp_skb_cb* TCP_SKB_CB(const skbuff* skb) { return (tcp_skb_cb*)skb->control_block; }
// Segments a queued buffer stands for in the outstanding counts.
static inline u32 tcp_skb_pcount(const skbuff* skb) { return TCP_SKB_CB(skb)->pcount; }
// A sent buffer holds neither a route nor a release hook while it waits
// for its ACK, so those two words link it on the time-ordered sent list
// (0 while it is on no list).
static inline list_head* tcp_tsorted_link(skbuff* skb) { return (list_head*)&skb->dst_ref; }
static_assert(__builtin_offsetof(skbuff, release_hook) == __builtin_offsetof(skbuff, dst_ref) + sizeof(void*) &&
                  sizeof(list_head) == 2 * sizeof(void*),
              "the sent-list link overlays the route and release hook");

// The headers of a saved SYN: link, network and TCP header in a row.
struct tcp_saved_syn {
    u16 mac_len, network_len, tcp_len;
    u8 data[];
};

// Scoreboard bits of a sent buffer.
#define TCPCB_SACKED 0x01
#define TCPCB_RETRANS 0x02
#define TCPCB_LOST 0x04
#define TCPCB_REPAIRED 0x10
#define TCPCB_EVER_RETRANS 0x80
#define TCPCB_RETRANS_MASK 0x92

struct tcp_sack_block {
    u32 start;
    u32 end;
};

// Header flags.
#define TCPHDR_FIN 0x01
#define TCPHDR_SYN 0x02
#define TCPHDR_RST 0x04
#define TCPHDR_PSH 0x08
#define TCPHDR_ACK 0x10
#define TCPHDR_URG 0x20
#define TCPHDR_ECE 0x40
#define TCPHDR_CWR 0x80
#define TCPHDR_AE 0x100  // the reserved bit next to the flag byte (accurate ECN)
#define TCPHDR_ACE (TCPHDR_AE | TCPHDR_CWR | TCPHDR_ECE)
// ECN codepoints of the IP header.
#define INET_ECN_NOT_ECT 0
#define INET_ECN_ECT_1 1
#define INET_ECN_ECT_0 2
#define INET_ECN_CE 3

struct tcphdr {
    u16 source;
    u16 dest;
    u32 seq;
    u32 ack_seq;
    u8 doff_res;  // data offset in the high nibble
    u8 flags;
    u16 window;
    u16 check;
    u16 urg_ptr;
};
static_assert(sizeof(tcphdr) == 20);
static inline tcphdr* tcp_hdr(const skbuff* skb) { return (tcphdr*)skb_transport_header(skb); }
static inline unsigned tcp_hdrlen_of(const tcphdr* th) { return (th->doff_res >> 4) * 4u; }

// Sequence comparison modulo 2^32.
static inline bool before(u32 a, u32 b) { return (s32)(a - b) < 0; }
#define after(a, b) before(b, a)
static inline bool between(u32 seq, u32 lo, u32 hi) { return hi - lo >= seq - lo; }

struct tcp_endpoint {
    conn_sock csk;
    u32 max_window_seen;
    u32 recv_wnd_limit;
    u32 reorder_degree;
    u32 unsent_low_water;
    u32 tstamp_offset;
    u32 send_wnd;
    u32 mss_cache;
    u32 cong_window;
    u32 lost_count;
    u32 sacked_count;
    u8 payload_ratio;
    u8 conn_flags;
    u32 read_seq;
    u32 send_window_seq;
    u32 retrans_count;
    u16 advmss;
    u16 urgent_state;  // TCP_URG_* with the byte in the low 8 bits
    u32 slow_start_thresh;
    u32 delivered_count;
    // The delivery-rate state: when the last delivery happened, the send
    // and delivered times of the first buffer of the current flight, and
    // the last recorded sample.
    u64 delivered_time;
    u64 first_sent_time, first_sent_delivered_time;
    u32 sample_delivered, sample_interval;
    // Congestion-window validation: the end of the round being measured and
    // the most segments used while the window was not the limit.
    u32 cwnd_check_seq, cwnd_peak_used;
    u32 cong_window_stamp;  // jiffies of the last window change
    u64 acked_bytes;
    u64 sent_bytes;
    u32 out_data_segments;
    u32 write_end_seq;
    u32 last_send_stamp;
    u32 rtt_dev_us;
    u32 rtt_dev_max_us;
    u32 rtt_var_us;
    u32 rtt_seq_mark;
    u8 ecn_state;
    // Accurate ECN: the codepoints of the handshake, what was received
    // (CE segments, bytes per codepoint), what the peer reports delivered,
    // and the option's sending state.
    u8 handshake_ect_sent : 2, handshake_ect_received : 2, last_ecn_codepoint : 2, accecn_min_fields : 2;
    u8 accecn_option_demand : 2, accecn_opt_state : 2, accecn_fail : 4;
    u8 ce_pending;  // CE segments not yet reflected in an ACE field (saturating at 15)
    u32 ce_received;
    u32 ecn_bytes_received[3];   // ECT(1), ECT(0), CE
    u32 ecn_bytes_delivered[3];  // as the peer's option last reported them
    u64 accecn_last_option_us;
    u32 accecn_ace_avg;  // segments acknowledged per ACK, in 1/64
    u8 nagle_mode;
    u8 sample_app_limited;
    u32 recv_next;
    u32 send_next;
    u32 send_unacked;
    u32 window_limit;
    u32 srtt_x8_us;
    u32 unacked_count;
    u32 app_limited_mark;
    u32 recv_wnd;
    u32 recv_window_max_edge;
    u32 last_ack_recv_stamp;
    u32 last_recv_stamp;  // tick of the last segment received
    tcp_rx_opts rx_opt;
    u32 in_segments, out_segments;
    u64 received_bytes;
    u32 in_data_segments;
    u32 recv_window_base;
    u32 keepalive_count;
    u32 reorder_events;
    u32 cong_window_cap;
    u64 retrans_bytes;
    u32 retrans_total;
    u32 rto_episode_stamp;  // start of the current time-out episode (ms)
    u32 urgent_seq;
    u32 keepalive_idle;
    u32 keepalive_interval;
    s32 fin_wait2_time;
    u32 ooo_packets;
    u32 cong_window_counter;  // additive-increase counter
    u32 prior_cwnd;       // window before the last reduction
    u32 peak_outstanding;  // the most segments outstanding since cwnd_check_seq was sent
    u32 small_seg_seq;    // end of the last small segment sent (Nagle)
    u32 push_mark_seq;
    u32 copied_to_user;
    u32 linger2;
    u32 syn_retries;
    u32 window_clamp_user;
    u32 delivered_ce_count;
    u8 thin_linear_timeouts : 1, repair : 1, defer_accept_set : 1, syn_save_mode : 2, spare_bits : 3;
    u32 syn_copy_len;
    void* syn_copy;
    // Sent, unacknowledged data: the retransmission tree keyed by seg_start,
    // and the same buffers in the order they last left (tsorted_sent).
    rb_tree_root rtx_tree;
    list_head tsorted_sent;
    skbuff* sack_high_buffer;   // the SACKed buffer with the highest start
    skbuff* rexmit_scan_start;  // where the next scan for lost segments starts
    // The flow of the connection's cached route.
    ip_flow_key flow;

    // Out-of-order reception: buffers beyond recv_next in a tree by
    // sequence, the last one inserted (tried first), and the SACK and
    // D-SACK blocks reported to the peer.
    rb_tree_root ooo_queue;
    skbuff* ooo_last;
    tcp_sack_block sack_blocks[4];
    tcp_sack_block dsack_block;
    u8 sack_block_count;
    // The sender's scoreboard and loss recovery.
    u8 frto_active : 1, sack_reneged : 1, tlp_was_retransmit : 1, rack_advanced : 1, spare_loss_bits : 4;
    u8 reorder_wnd_steps;
    u8 rack_reo_persist;
    u8 rack_dsack_seen;
    u32 rack_last_delivered;  // delivered_count at the last window-step change
    tcp_sack_block sack_cache[4];
    u32 recovery_point;
    u32 undo_point;
    s32 undo_pending_retrans;
    u32 first_rtx_stamp;
    u32 saved_ssthresh;
    u32 saved_cwnd;
    u32 reduction_delivered;
    u32 reduction_sent;
    u32 tlp_high_seq;
    u32 dsack_dup_count;
    u32 lost_total;
    u32 rto_time_total;
    window_min_filter min_rtt_window;  // the least RTT (us) seen over "tcp_min_rtt_wlen" seconds
    u32 rack_rtt;
    u32 rack_end_seq;
    u64 rack_xmit_time;
    u16 rto_count;
    u16 rto_recoveries;
    u16 timeout_rehash_count;  // new transmit hashes drawn after time-outs
    u32 plb_rehash_count;      // new transmit hashes drawn by protective load balancing
    u32 rto_stamp;  // ms clock at the start of the time-out episode being measured
    // Fast open.
    conn_request* fastopen_child_req;           // a fast-opened child's request until its handshake ends
    struct tcp_fastopen_request* fastopen_request;  // a client's pending fast-open send
    u8 fastopen_on_connect : 1, fastopen_cookieless : 1, syn_had_fastopen : 1, syn_fastopen_exp : 1,
        syn_carried_data : 1, syn_payload_acked : 1, fastopen_child : 1, tfo_after_disable_check : 1;
    u8 fastopen_fail_reason;
    u32 icmp_mtu;  // the MTU of the last fragmentation-needed error
    // Repair mode: the queue a send or a sequence setting applies to.
    u8 repair_queue_sel;
    u32 tx_delay_us;  // added to every departure time and to the RTT estimate
    u32 urgent_ptr_seq;  // the urgent pointer to send
    u16 size_goal_segs;  // segments per buffer of the current size goal
    // The receiver's RTT estimate (microseconds x 8) and its measurement,
    // and what the user consumed per RTT (the receive-buffer tuning).
    u32 recv_rtt_x8_us, recv_rtt_seq, recv_rtt_echo_used;
    u64 recv_rtt_time;
    u32 recv_space, recv_space_seq;
    u64 recv_space_time;
    // The send-limitation clocks: which one runs, since when, and the ticks
    // each has accumulated (busy, limited by the peer's window, by the
    // send buffer).
    u8 chrono_kind;
    u32 chrono_started;
    u32 chrono_time[3];
    // Header prediction: the fourth header word in-order segments are
    // expected to carry (0 sends every segment down the slow path), and the
    // header length with the options this connection always sends.
    u32 fastpath_word;
    u32 last_offwindow_ack;  // jiffies of the last out-of-window ACK sent (0: none)
    // Pacing: the earliest departure of the next segment (ns) and the timer
    // that resumes sending then.
    u64 departure_ns;
    hrtimer pacing_timer;
    list_head tsq_link;  // on the small-queue list while it waits to resume
    // The connection clock, refreshed once per event (tcp_clock_now).
    u64 clock_ns, clock_us;
    // The sequence range of the MTU probe in flight.
    u32 mtu_probe_start, mtu_probe_end;
    u16 header_len;
    // ACKs withheld while out-of-order data arrives, counted from
    // withheld_ack_seq, after the immediate duplicate ACKs sent there.
    u8 withheld_acks;
    u8 immediate_dupacks;
    u32 withheld_ack_seq;
    hrtimer compressed_ack_timer;
};
// ECN state bits.
#define TCP_ECN_OK 0x01
#define TCP_ECN_QUEUE_CWR 0x02
#define TCP_ECN_DEMAND_CWR 0x04
#define TCP_ECN_SEEN 0x08
#define TCP_ECN_MODE_ACCECN 0x10
// Accurate-ECN failure bits.
#define TCP_ACCECN_ACE_FAIL_SEND 0x1
#define TCP_ACCECN_ACE_FAIL_RECV 0x2
#define TCP_ACCECN_OPT_FAIL_SEND 0x4
#define TCP_ACCECN_OPT_FAIL_RECV 0x8
// Whether an AccECN option came from the peer.
#define TCP_ACCECN_OPT_NOT_SEEN 0
#define TCP_ACCECN_OPT_SEEN 1

#define TCP_CHRONO_BUSY 1
#define TCP_CHRONO_RWND_LIMITED 2
#define TCP_CHRONO_SNDBUF_LIMITED 3

#define TCP_CONN_INQ 0x08  // the bytes still queued come with every read
#define TCP_CONN_CWND_LIMITED 0x10
#define TCP_CONN_USEC_TS 0x40
#define TCP_CONN_REPAIR 0x80
#define TCP_REPAIR_NO_QUEUE 0
#define TCP_REPAIR_RECV_QUEUE 1
#define TCP_REPAIR_SEND_QUEUE 2
#define TCP_NAGLE_OFF 0x1
#define TCP_NAGLE_CORK 0x2
#define TCP_NAGLE_PUSH 0x4

static inline tcp_endpoint* tcp_sk(const struct sock* sk) { return (tcp_endpoint*)sk; }
// Seconds of the recent-time-stamp clock.  It starts at 1, so a stamp of 0
// means "none" even within the first second after boot.
static inline u32 tcp_ts_recent_clock() { return (u32)(jiffies / HZ) + 1; }
// The receive side's urgent state.
#define TCP_URG_VALID 0x100   // the byte arrived
#define TCP_URG_NOTYET 0x200  // the pointer arrived, the byte did not yet
#define TCP_URG_READ 0x400    // the byte was read apart
// The header every segment of the connection carries, its always-sent
// options included: 20 until the open has decided on time stamps.
static inline int tcp_steady_header_len(const tcp_endpoint* tp) {
    return tp->header_len > sizeof(tcphdr) ? (int)tp->header_len : (int)sizeof(tcphdr);
}
static inline u32 tcp_min_rtt(const tcp_endpoint* tp) { return minmax_get(&tp->min_rtt_window); }
// Urgent data is being sent while its mark is ahead of send_unacked.
static inline bool tcp_urgent_mode(const tcp_endpoint* tp) { return tp->urgent_ptr_seq != tp->send_unacked; }
static inline bool tcp_accecn_mode(const tcp_endpoint* tp) {
    return (tp->ecn_state & (TCP_ECN_OK | TCP_ECN_MODE_ACCECN)) == TCP_ECN_MODE_ACCECN;
}
static inline bool tcp_classic_ecn(const tcp_endpoint* tp) {
    return (tp->ecn_state & (TCP_ECN_OK | TCP_ECN_MODE_ACCECN)) == TCP_ECN_OK;
}
static inline bool tcp_in_slow_start(const tcp_endpoint* tp) { return tp->cong_window < tp->slow_start_thresh; }
static inline u32 tcp_in_flight(const tcp_endpoint* tp) {
    return tp->unacked_count - tp->sacked_count - tp->lost_count + tp->retrans_count;
}

// The per-namespace TCP settings and state.
struct netns_tcp {
    int tcp_ecn, tcp_ecn_fallback;
    int tcp_syn_retries, tcp_synack_retries;
    int tcp_syncookies;
    int tcp_reordering;
    int tcp_max_reordering;
    int tcp_dsack;
    int tcp_recovery;
    int tcp_early_retrans;
    int tcp_frto;
    int tcp_retrans_collapse;
    int tcp_retries1, tcp_retries2;
    int tcp_orphan_retries;
    int tcp_tw_reuse;
    int tcp_tw_reuse_delay;
    int tcp_fin_timeout;  // ticks
    int tcp_keepalive_time, tcp_keepalive_probes, tcp_keepalive_intvl;  // ticks, count, ticks
    int tcp_sack, tcp_window_scaling, tcp_timestamps;
    int tcp_abort_on_overflow;
    int tcp_max_syn_backlog;
    int tcp_notsent_lowat;
    int tcp_min_snd_mss, tcp_base_mss, tcp_mtu_probing;
    int tcp_rto_min_us, tcp_rto_max_ms;
    int tcp_autocorking;
    int tcp_no_metrics_save;
    int tcp_no_ssthresh_metrics_save;
    int tcp_moderate_rcvbuf;
    int tcp_adv_win_scale;
    int tcp_app_win;
    int tcp_slow_start_after_idle;
    int tcp_rfc1337;
    int tcp_challenge_ack_limit;
    int tcp_invalid_ratelimit;
    int tcp_fastopen;
    int tcp_fastopen_blackhole_timeout;  // seconds, 0: detector off
    atomic_t tfo_active_disable_times;
    unsigned long tfo_active_disable_stamp;
    struct tcp_fastopen_keys* fastopen_ctx;
    int tcp_comp_sack_nr;
    int tcp_limit_output_bytes;
    int tcp_tso_win_divisor;
    int tcp_shrink_window;
    int tcp_migrate_req;  // requests of a closed listener move to another of its group
    int tcp_max_tw_buckets;
    int tcp_wmem[3], tcp_rmem[3];
    int ip_autobind_reuse;
    int ip_local_port_step_width;
    // Settings of net/ipv4 kept for the parts of TCP that read them.
    int tcp_ecn_option, tcp_ecn_option_beacon;
    int tcp_fwmark_accept;
    int tcp_mtu_probe_floor, tcp_probe_threshold;
    unsigned tcp_probe_interval;  // seconds
    int tcp_thin_linear_timeouts, tcp_stdurg, tcp_fack;
    int tcp_rcvbuf_low_rtt;
    int tcp_workaround_signed_windows;
    int tcp_min_tso_segs, tcp_tso_rtt_log;
    int tcp_min_rtt_wlen;  // seconds
    int tcp_pacing_ss_ratio, tcp_pacing_ca_ratio;
    unsigned long tcp_comp_sack_delay_ns, tcp_comp_sack_slack_ns;
    int tcp_comp_sack_rtt_percent;
    int tcp_backlog_ack_defer, tcp_reflect_tos;
    unsigned tcp_child_ehash_entries;
    int tcp_plb_enabled, tcp_plb_idle_rehash_rounds, tcp_plb_rehash_rounds, tcp_plb_suspend_rto_sec;
    int tcp_plb_cong_thresh;
    int tcp_syn_linear_timeouts;
    int tcp_pingpong_thresh;
    u32 challenge_count, challenge_stamp;
    const tcp_cc_ops* cong_default;
    tw_accounting tw;
    conn_hash_tables* hashinfo;
    struct sock* ctl_sk;  // the control socket that sends replies without a socket
    struct sock* ctl_sk6;  // its IPv6 counterpart
    struct sysctl_table_head* sysctl_hdr;  // TCP's net/ipv4 settings
    void* sysctl_tbl;
};
netns_tcp* net_tcp(const net* ns);

// TCP's extended counters (the TcpExt line of /proc/net/netstat).
enum tcp_ext_counter {
    NET_MIB_EMBRYONICRSTS = 4,
    NET_MIB_TW = 11,
    NET_MIB_PAWSTIMEWAIT = 19,
    NET_MIB_TWRECYCLED = 12,
    NET_MIB_TWKILLED = 13,
    NET_MIB_PAWSACTIVE = 14,
    NET_MIB_PAWSESTAB = 15,
    NET_MIB_BEYONDWINDOW = 16,
    NET_MIB_PAWSOLDACK = 18,
    NET_MIB_DELAYEDACKS = 20,
    NET_MIB_LISTENOVERFLOWS = 23,
    NET_MIB_LISTENDROPS = 24,
    NET_MIB_TCPHPHITS = 25,
    NET_MIB_TCPPUREACKS = 26,
    NET_MIB_TCPHPACKS = 27,
    NET_MIB_PRUNECALLED = 5,
    NET_MIB_RCVPRUNED = 6,
    NET_MIB_OFOPRUNED = 7,
    NET_MIB_DELAYEDACKLOST = 22,
    NET_MIB_TCPRENORECOVERY = 28,
    NET_MIB_TCPRCVCOLLAPSED = 49,
    NET_MIB_TCPSACKRECOVERY = 29,
    NET_MIB_TCPSACKRENEGING = 30,
    NET_MIB_TCPSACKREORDER = 31,
    NET_MIB_TCPRENOREORDER = 32,
    NET_MIB_TCPTSREORDER = 33,
    NET_MIB_TCPFULLUNDO = 34,
    NET_MIB_TCPPARTIALUNDO = 35,
    NET_MIB_TCPDSACKUNDO = 36,
    NET_MIB_TCPLOSSUNDO = 37,
    NET_MIB_TCPLOSTRETRANSMIT = 38,
    NET_MIB_TCPRENOFAILURES = 39,
    NET_MIB_TCPSACKFAILURES = 40,
    NET_MIB_TCPLOSSFAILURES = 41,
    NET_MIB_TCPFASTRETRANS = 42,
    NET_MIB_TCPSLOWSTARTRETRANS = 43,
    NET_MIB_TCPTIMEOUTS = 44,
    NET_MIB_TCPLOSSPROBES = 45,
    NET_MIB_TCPLOSSPROBERECOVERY = 46,
    NET_MIB_TCPRENORECOVERYFAIL = 47,
    NET_MIB_TCPSACKRECOVERYFAIL = 48,
    NET_MIB_TCPDSACKOLDSENT = 50,
    NET_MIB_TCPDSACKOFOSENT = 51,
    NET_MIB_TCPDSACKRECV = 52,
    NET_MIB_TCPDSACKOFORECV = 53,
    NET_MIB_TCPSACKDISCARD = 62,
    NET_MIB_TCPDSACKIGNOREDOLD = 63,
    NET_MIB_TCPDSACKIGNOREDNOUNDO = 64,
    NET_MIB_TCPSPURIOUSRTOS = 65,
    NET_MIB_TCPABORTONDATA = 54,
    NET_MIB_TCPABORTONCLOSE = 55,
    NET_MIB_TCPABORTONMEMORY = 56,
    NET_MIB_TCPABORTONTIMEOUT = 57,
    NET_MIB_TCPABORTONLINGER = 58,
    NET_MIB_TCPABORTFAILED = 59,
    NET_MIB_TCPMEMORYPRESSURES = 60,
    NET_MIB_TCPMEMORYPRESSURESCHRONO = 61,
    NET_MIB_TCPBACKLOGDROP = 72,
    NET_MIB_PFMEMALLOCDROP = 73,
    NET_MIB_TCPMINTTLDROP = 74,
    NET_MIB_TCPDEFERACCEPTDROP = 75,
    NET_MIB_TCPTIMEWAITOVERFLOW = 77,
    NET_MIB_TCPREQQFULLDROP = 79,
    NET_MIB_TCPRETRANSFAIL = 80,
    NET_MIB_TCPRCVCOALESCE = 81,
    NET_MIB_TCPBACKLOGCOALESCE = 82,
    NET_MIB_TCPOFOQUEUE = 83,
    NET_MIB_TCPOFODROP = 84,
    NET_MIB_TCPOFOMERGE = 85,
    NET_MIB_TCPCHALLENGEACK = 86,
    NET_MIB_TCPSYNCHALLENGE = 87,
    NET_MIB_TCPSPURIOUS_RTX_HOSTQUEUES = 95,
    NET_MIB_TCPAUTOCORKING = 97,
    NET_MIB_TCPSYNRETRANS = 101,
    NET_MIB_TCPORIGDATASENT = 102,
    NET_MIB_TCPHYSTARTTRAINDETECT = 103,
    NET_MIB_TCPHYSTARTTRAINCWND = 104,
    NET_MIB_TCPHYSTARTDELAYDETECT = 105,
    NET_MIB_TCPHYSTARTDELAYCWND = 106,
    NET_MIB_TCPACKSKIPPEDSYNRECV = 107,
    NET_MIB_TCPACKSKIPPEDPAWS = 108,
    NET_MIB_TCPACKSKIPPEDSEQ = 109,
    NET_MIB_TCPACKSKIPPEDFINWAIT2 = 110,
    NET_MIB_TCPACKSKIPPEDTIMEWAIT = 111,
    NET_MIB_TCPACKSKIPPEDCHALLENGE = 112,
    NET_MIB_TCPWINPROBE = 113,
    NET_MIB_TCPKEEPALIVE = 114,
    NET_MIB_TCPDELIVERED = 117,
    NET_MIB_TCPDELIVEREDCE = 118,
    NET_MIB_TCPZEROWINDOWDROP = 120,
    NET_MIB_TCPRCVQDROP = 121,
    NET_MIB_TCPACKCOMPRESSED = 119,
    NET_MIB_TCPMTUPFAIL = 115,
    NET_MIB_TCPMTUPSUCCESS = 116,
    NET_MIB_TCPTIMEOUTREHASH = 124,
    NET_MIB_TCPDUPLICATEDATAREHASH = 125,
    NET_MIB_DELAYEDACKLOCKED = 21,
    NET_MIB_TCPFROMZEROWINDOWADV = 98,
    NET_MIB_TCPTOZEROWINDOWADV = 99,
    NET_MIB_TCPWANTZEROWINDOWADV = 100,
    NET_MIB_TCPDSACKRECVSEGS = 126,
    NET_MIB_TCPDSACKIGNOREDDUBIOUS = 127,
    NET_MIB_TCPMIGRATEREQSUCCESS = 128,
    NET_MIB_TCPMIGRATEREQFAILURE = 129,
};
// TCP's own counters (the Tcp line of /proc/net/snmp).
enum tcp_mib_counter {
    TCP_MIB_ACTIVEOPENS = 5,
    TCP_MIB_PASSIVEOPENS = 6,
    TCP_MIB_ATTEMPTFAILS = 7,
    TCP_MIB_ESTABRESETS = 8,
    TCP_MIB_CURRESTAB = 9,
    TCP_MIB_INSEGS = 10,
    TCP_MIB_OUTSEGS = 11,
    TCP_MIB_RETRANSSEGS = 12,
    TCP_MIB_INERRS = 13,
    TCP_MIB_OUTRSTS = 14,
    TCP_MIB_CSUMERRORS = 15,
};
extern "C" {
void tcp_stats_add(net* ns, int field, s32 n);
void tcp_ext_stats_add(net* ns, int field, u32 n);
}
#define TCP_INC_STATS(ns, f) tcp_stats_add(ns, f, 1)
#define TCP_DEC_STATS(ns, f) tcp_stats_add(ns, f, -1)
#define NET_INC_STATS(ns, f) tcp_ext_stats_add(ns, f, 1)

// Congestion-control registry and Reno.
extern tcp_cc_ops tcp_reno;
extern "C" {
int tcp_cc_register(tcp_cc_ops* ops);
void tcp_cc_unregister(tcp_cc_ops* ops);
const tcp_cc_ops* tcp_cc_lookup(const char* name);
const tcp_cc_ops* tcp_cc_lookup_load(const char* name);
const tcp_cc_ops* tcp_cc_lookup_key(u32 key);
u32 tcp_cc_key_for_name(const net* ns, const char* name, bool* needs_ecn);
char* tcp_cc_name_for_key(u32 key, char* buffer);
void tcp_cc_assign_default(struct sock* sk);
void tcp_cc_start(struct sock* sk);
void tcp_cc_stop(struct sock* sk);
void tcp_ca_state_change(struct sock* sk, u8 state);
void tcp_cc_event(struct sock* sk, int ev);
int tcp_cc_set_for_socket(struct sock* sk, const char* name, bool load, bool net_admin);
int tcp_cc_set_net_default(net* ns, const char* name);
void tcp_cc_get_net_default(const net* ns, char* buffer);
void tcp_cc_list_available(char* buffer, size_t size);
void tcp_cc_list_allowed(char* buffer, size_t size);
int tcp_cc_set_allowed(const char* text);
void tcp_reno_avoid(struct sock* sk, u32 ack, u32 acked);
u32 tcp_reno_halve(struct sock* sk);
u32 tcp_reno_undo(struct sock* sk);
u32 tcp_slow_start_step(tcp_endpoint* tp, u32 acked);
void tcp_cong_avoid_add(tcp_endpoint* tp, u32 w, u32 acked);
void tcp_cwnd_store(tcp_endpoint* tp, u32 value);
// ACK processing's name for the same store.
static inline void tcp_cwnd_set(tcp_endpoint* tp, u32 value) { tcp_cwnd_store(tp, value); }
bool tcp_is_cwnd_limited(const struct sock* sk);
// CUBIC's cube root and its registration.
u32 cubic_root(u64 a);
int cubic_register();
}
static inline void* conn_cc_priv(const struct sock* sk) { return (void*)((conn_sock*)sk)->cong_private; }
