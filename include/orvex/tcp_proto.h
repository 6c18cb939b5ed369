// What the TCP files share among themselves: segment output, input
// processing, timers and the socket operations of the "TCP" record.
#pragma once

#include <orvex/secure_seq.h>
#include <orvex/tcp.h>
#include <orvex/user_ptr.h>

struct poll_table;
struct iphdr;
struct file;
struct seq_file;
struct iov_iter;

#define TCP_TIMEWAIT_LEN 60000  // ticks a connection lingers in time-wait
#define TCP_FIN_TIMEOUT TCP_TIMEWAIT_LEN
#define TCP_RTO_MAX 120000
#define TCP_RTO_MIN 200
#define TCP_TIMEOUT_INIT 1000
#define TCP_DELACK_MAX 200
#define TCP_DELACK_MIN 40
#define TCP_ATO_MIN 40
#define TCP_KEEPALIVE_TIME 7200000
#define TCP_KEEPALIVE_INTVL 75000
#define TCP_KEEPALIVE_PROBES 9
#define TCP_SYN_RETRIES 6
#define TCP_SYNACK_RETRIES 5
#define TCP_MSS_DEFAULT 536
#define TCP_MIN_MSS 88
#define TCP_BASE_MSS 1024
#define TCP_INIT_CWND 10
#define MAX_TCP_WINDOW 32767u
#define TCP_MAX_WSCALE 14
#define MAX_TCP_HEADER 192
#define TCPOLEN_TSTAMP_ALIGNED 12
#define TCP_MAX_OPTION_SPACE 40

// The options of one outgoing segment (tcp_options_emit writes them).
#define TCP_TXOPT_SACK_PERM 0x1
#define TCP_TXOPT_TS 0x2
#define TCP_TXOPT_WSCALE 0x8
#define TCP_TXOPT_FASTOPEN 0x100
#define TCP_TXOPT_ACCECN 0x1000
struct tcp_fastopen_cookie;
struct tcp_tx_opts {
    u16 options;
    u16 mss;  // 0: no MSS option
    u8 ws;
    u8 num_sack_blocks;
    u8 num_accecn_fields : 7, use_synack_ecn_bytes : 1;
    u32 tsval, tsecr;
    const tcp_fastopen_cookie* cookie;
};

// Option kinds.
#define TCPOPT_NOP 1
#define TCPOPT_EOL 0
#define TCPOPT_MSS 2
#define TCPOPT_WINDOW 3
#define TCPOPT_SACK_PERM 4
#define TCPOPT_SACK 5
#define TCPOPT_TIMESTAMP 8

// Socket options of level 6.
#define TCP_NODELAY 1
#define TCP_MAXSEG 2
#define TCP_CORK 3
#define TCP_KEEPIDLE 4
#define TCP_KEEPINTVL 5
#define TCP_KEEPCNT 6
#define TCP_SYNCNT 7
#define TCP_LINGER2 8
#define TCP_DEFER_ACCEPT 9
#define TCP_WINDOW_CLAMP 10
#define TCP_INFO 11
#define TCP_QUICKACK 12
#define TCP_CONGESTION 13
#define TCP_USER_TIMEOUT 18
#define TCP_REPAIR 19
#define TCP_REPAIR_QUEUE 20
#define TCP_QUEUE_SEQ 21
#define TCP_REPAIR_OPTIONS 22
#define TCP_TIMESTAMP 24
#define TCP_NOTSENT_LOWAT 25
#define TCP_CC_INFO 26
#define TCP_SAVE_SYN 27
#define TCP_SAVED_SYN 28
#define TCP_REPAIR_WINDOW 29
#define TCP_INQ 36
#define TCP_TX_DELAY 37
#define TCP_SIG_REPAIR 42
// The control message of the bytes still queued after a read (level 6):
// it carries the number of the option that asks for it, as programs look
// for it.
#define TCP_CM_INQ TCP_INQ
#define TCP_CMSG_INQ 0x1  // a read reports the bytes still queued
#define TCP_CMSG_TS 0x2   // a read reports receive time stamps
// The receive time stamps of the last packet a read took from.
struct tcp_rx_stamps {
    u64 sw, hw;
};

// Reset reasons.
enum tcp_reset_reason {
    RST_NOT_SPECIFIED = 0,
    RST_NO_SOCKET = 1,
    RST_ABORT_ON_CLOSE = 11,
    RST_ABORT_ON_LINGER = 12,
    RST_ABORT_ON_MEMORY = 13,
    RST_STATE = 14,
    RST_TIMEOUT = 15,
    RST_ABORT_ON_DATA = 16,
};

extern proto_record tcp_prot;
extern int tcp_tx_delay_enabled;  // set once any socket asks for a transmit delay
extern long tcp_memory_allocated;
extern int tcp_fw_alloc;
extern long sysctl_tcp_mem[3];
extern unsigned long tcp_memory_pressure;

// The small-queue state and the work found while a process owned the
// socket, run by its release (deferred_flags).
#define TCP_TSQ_THROTTLED 0x01
#define TCP_TSQ_QUEUED 0x02
#define TCP_DEFER_TSQ 0x04  // sending resumed while the owner held the lock
#define TCP_DEFER_WRITE 0x08
#define TCP_DEFER_DELACK 0x10
#define TCP_DEFER_MTU_REDUCED 0x20
#define TCP_DEFER_ACK 0x40
#define TCP_DEFERRED_ALL 0x7c

extern "C" {
// The socket record, states and the socket operations.
void tcp_change_state(struct sock* sk, int state);
void tcp_finish_connection(struct sock* sk);
bool tcp_close_step(struct sock* sk);
void tcp_proto_close(struct sock* sk, long timeout);
void tcp_close_body(struct sock* sk, long timeout);
void tcp_proto_shutdown(struct sock* sk, int how);
int tcp_proto_disconnect(struct sock* sk, int flags);
int tcp_proto_abort(struct sock* sk, int err);
u32 tcp_sock_poll(file* f, socket* sock, poll_table* pt);
void tcp_sock_init_common(struct sock* sk);
void tcp_send_queues_free(struct sock* sk);
bool tcp_orphan_mem_limits(struct sock* sk, int shift);
void tcp_pressure_enter(struct sock* sk);
void tcp_pressure_leave(struct sock* sk);
bool tcp_unsent_below_lowat(const struct sock* sk, int wake);
int tcp_user_send(struct sock* sk, msghdr* msg, size_t size);
int tcp_user_recv(struct sock* sk, msghdr* msg, size_t len, int flags, int* addr_len);
int tcp_setsockopt(struct sock* sk, int level, int name, user_ptr<const void> optval, unsigned optlen);
int tcp_getsockopt(struct sock* sk, int level, int name, user_ptr<char> optval, user_ptr<int> optlen);
int tcp_ctl_query(struct sock* sk, int cmd, int* karg);
int tcp_sockopt_set(struct sock* sk, int level, int optname, user_ptr<const void> optval, unsigned optlen);
int tcp_sockopt_get(struct sock* sk, int level, int optname, user_ptr<char> optval, user_ptr<int> optlen);
int tcp_sockopt_apply(struct sock* sk, int optname, user_ptr<const void> optval, unsigned optlen);
int tcp_sockopt_read(struct sock* sk, int optname, user_ptr<char> optval, user_ptr<int> optlen);
int tcp_keepidle_set(struct sock* sk, int val);
void tcp_cork_set(struct sock* sk, bool on);
int tcp_window_limit_set(struct sock* sk, int val);
void tcp_send_buffer_expand(struct sock* sk);
void tcp_quickack_set(struct sock* sk, int val);
bool tcp_can_repair(const struct sock* sk);
void tcp_set_rcvbuf_clamp(struct sock* sk, int bytes);
int tcp_rcvq_inject(struct sock* sk, msghdr* msg, size_t size);
void tcp_window_probe(struct sock* sk);
void tcp_rto_compute(struct sock* sk);
void tcp_pacing_rate_refresh(struct sock* sk);
void tcp_tx_delay_apply(const struct sock* sk, skbuff* skb);
int tcp_user_send_locked(struct sock* sk, msghdr* msg, size_t size);
unsigned tcp_send_size_goal(struct sock* sk, unsigned* goal, int flags);
skbuff* tcp_send_packet_alloc(struct sock* sk, gfp_t gfp, bool force);
void tcp_queue_append(struct sock* sk, skbuff* skb);
void tcp_tail_push(struct sock* sk, int flags, unsigned mss, int nonagle, unsigned goal);
void tcp_drop_empty_tail(struct sock* sk);
void tcp_app_limited_check(struct sock* sk);
page_frag_holder* tcp_page_frag(struct sock* sk);
int tcp_zcopy_pure_downgrade(struct sock* sk, skbuff* skb);
// Copies up to copy bytes from the iterator into the buffer's page
// fragments: the bytes taken, 0 to wait for memory (with *full set: the
// buffer has no fragment left, start another) or -EFAULT.
int tcp_send_copy_frag(struct sock* sk, skbuff* skb, iov_iter* from, int copy, bool* full);
// The same for a splicing send: the message's pages join by reference.
int tcp_send_splice_frag(struct sock* sk, skbuff* skb, msghdr* msg, int copy, bool* full);
int tcp_recvmsg_locked(struct sock* sk, msghdr* msg, size_t len, int flags, tcp_rx_stamps* tss, int* cmsg_flags);
// Reads packets whose fragments the processor may not read (device memory).
int tcp_recv_devmem(struct sock* sk, const skbuff* skb, unsigned offset, msghdr* msg, int len);
void tcp_rx_stamp_cmsgs(msghdr* msg, struct sock* sk, const tcp_rx_stamps* tss);
int tcp_readable_bytes(const struct sock* sk);
int tcp_queued_hint(struct sock* sk);
int tcp_lowat_set(struct sock* sk, int val);
void tcp_rcvbuf_autotune(struct sock* sk);
void tcp_rcvbuf_raise(struct sock* sk, u32 val);
void tcp_data_arrival(struct sock* sk, skbuff* skb);
// The flow label of the last IPv6 data segment, and what a duplicate with
// another label tells: the peer moved to a new path, so may we.
void tcp_flowlabel_save(struct sock* sk, const skbuff* skb);
void tcp_spurious_retrans_seen(struct sock* sk, const skbuff* skb);
// A new random transmit hash when the socket has one and may change it.
bool tcp_txhash_redraw(struct sock* sk);
void tcp_chrono_start(struct sock* sk, int kind);
void tcp_chrono_stop(struct sock* sk, int kind);
void tcp_info_fill_chrono(const struct sock* sk, u8* rec);
int tcp_peek_len(socket* sock);
void tcp_consume_packet(struct sock* sk, skbuff* skb);
// Reading through an actor: it is offered len bytes of a packet from
// offset and returns how many it took (0 or less stops the read).
struct tcp_read_desc {
    size_t count;  // what the reader still wants
    void* arg;
};
typedef int (*tcp_read_actor)(tcp_read_desc* desc, skbuff* skb, u32 offset, size_t len);
skbuff* tcp_recv_skb(struct sock* sk, u32 seq, u32* off);
int tcp_actor_read_seq(struct sock* sk, tcp_read_desc* desc, tcp_read_actor actor, bool noack, u32* seqp);
int tcp_actor_read(struct sock* sk, void* desc, void* actor);
int tcp_packet_read(struct sock* sk, void* actor);
bool tcp_read_must_stop(struct sock* sk);
long tcp_splice_to_pipe(socket* sock, s64* ppos, void* pipe, size_t len, unsigned flags);
void tcp_keepalive_switch(struct sock* sk, int val);
void tcp_release_deferred(struct sock* sk);
void tcp_after_read_ack(struct sock* sk, int copied);
int tcp_sock_set_nodelay_value(struct sock* sk, int val);
// Segment output.
int tcp_transmit_segment(struct sock* sk, skbuff* skb, bool clone_it, gfp_t gfp, u32 ack);
int tcp_send_buffer(struct sock* sk, skbuff* skb, bool clone_it, gfp_t gfp);
void tcp_segs_set(skbuff* skb, unsigned mss);
// Segments one buffer may carry now: about 1 ms at the pacing rate, more
// on short paths, within what the route segments.
u32 tcp_tso_autosize(struct sock* sk, unsigned mss);
unsigned tcp_tx_opts_size(const tcp_tx_opts* o);
void tcp_options_emit(tcphdr* th, struct sock* sk, const tcp_tx_opts* o);
unsigned tcp_established_option_size(struct sock* sk, const skbuff* skb, tcp_tx_opts* o);
unsigned tcp_syn_option_size(struct sock* sk, tcp_tx_opts* o);
unsigned tcp_synack_option_size(const struct sock* sk, const struct dst_record* dst, const conn_request* req,
                                const tcp_fastopen_cookie* foc, tcp_tx_opts* o);
unsigned tcp_route_advmss(const struct dst_record* dst);
// The connection clock, refreshed once per event: microseconds returned.
u64 tcp_clock_now(struct sock* sk);
bool tcp_xmit_queue(struct sock* sk, unsigned mss_now, int nonagle, int push_one, gfp_t gfp);
void tcp_push_pending(struct sock* sk);
void tcp_queue_flush(struct sock* sk, unsigned cur_mss, int nonagle);
unsigned tcp_mss_now(struct sock* sk);
unsigned tcp_sync_mss(struct sock* sk, u32 pmtu);
void tcp_mss_sync_pmtu(struct sock* sk, u32 pmtu);
void tcp_initial_window(const struct sock* sk, int space, u32 mss, u32* rcv_wnd, u32* window_clamp,
                               int wscale_enabled, u8* local_wscale, u32 init_rcv_wnd);
u32 tcp_window_choose(struct sock* sk);
int tcp_connect_start(struct sock* sk);
void tcp_fin_queue(struct sock* sk);
void tcp_reset_send(struct sock* sk, gfp_t gfp, int reason);
void tcp_ack_now(struct sock* sk);
void tcp_ack_emit(struct sock* sk, u32 ack, u8 ecn_flags);
int tcp_send_synack(struct sock* sk);
void tcp_delayed_ack_arm(struct sock* sk);
int tcp_probe_with_data(struct sock* sk, int mib);
void tcp_zero_window_probe(struct sock* sk);
int tcp_retransmit_skb(struct sock* sk, skbuff* skb, int segs);
skbuff* tcp_synack_build(const struct sock* sk, struct dst_record* dst, conn_request* req);
void tcp_init_nondata_skb(skbuff* skb, u32 seq, u8 flags);
u32 tcp_time_stamp_ms(const tcp_endpoint* tp);
u32 tcp_clock_ms();
int tcp_mss_for_mtu(struct sock* sk, int pmtu);
void tcp_timers_setup(struct sock* sk);
void tcp_event_data_recv_ack(struct sock* sk);
u32 tcp_rto_value(const struct sock* sk);
// Input.
int tcp_state_input(struct sock* sk, skbuff* skb);
void tcp_input_established(struct sock* sk, skbuff* skb);
// A connection counts what reaches it: every segment a packet holds, and
// again those with payload.
void tcp_segs_in_count(struct sock* sk, const skbuff* skb);
void tcp_parse_options(const net* ns, const skbuff* skb, tcp_rx_opts* opt, int estab);
void tcp_active_open_done(struct sock* sk, skbuff* skb);
void tcp_reset_received(struct sock* sk, skbuff* skb);
void tcp_close_with_error(struct sock* sk, int err);
void tcp_transfer_init(struct sock* sk);
void tcp_retransmit_timer_rearm(struct sock* sk);
void tcp_enter_quickack_mode(struct sock* sk, unsigned max_quickacks);
void tcp_quickacks_add(struct sock* sk, unsigned limit);
// Header prediction and the ACK of what arrived.
void tcp_fastpath_set(struct sock* sk, u32 send_wnd);
// The connection's timers stopped (their socket references dropped);
// sync also waits for running handlers.
void tcp_timers_stop(struct sock* sk, bool sync);
void tcp_fastpath_check(struct sock* sk);
void tcp_ack_decision(struct sock* sk, int ooo_possible);
// A segment with an ACK left: the withheld ACKs it stands for are counted;
// or the withheld ACKs are sent now.
void tcp_withheld_acks_sent(struct sock* sk);
void tcp_withheld_acks_flush(struct sock* sk);
int tcp_ack_compress_fire(hrtimer* t);
// The window the next segment would offer (no state but the quick-ACK
// count changes).
u32 tcp_window_candidate(struct sock* sk);
void tcp_urgent_input(struct sock* sk, skbuff* skb, const tcphdr* th);
void tcp_drop_segment(struct sock* sk, skbuff* skb, int reason);
// The first estimate of the peer's segment size, once established.
void tcp_rcv_mss_init(struct sock* sk);
#define TCP_PAWS_WRAP_SECS 2147
#define TCP_PAWS_RST_SECS 60
bool tcp_paws_rejects(const tcp_rx_opts* opt, bool rst);
// Out-of-window segments are answered at most once per "tcp_invalid_ratelimit":
// true (and mib counted) when this one is not.
bool tcp_offwindow_ack_limited(const net* ns, const skbuff* skb, int mib, u32* last);
// A request's receive window, its clamp and scale.
void tcp_request_init_window(conn_request* req, const struct sock* sk, struct dst_record* dst);
// A child's congestion control: the route's, the listener's when chosen by
// option, else the namespace default.
void tcp_child_cc_init(struct sock* sk, struct dst_record* dst);
// The time-wait and request sockets of dying namespaces go.
void tcp_timewait_purge_nets(list_head* nets);
void tcp_synack_rtt_sample(struct sock* sk, const conn_request* req);
// Path-MTU probing.
int tcp_mtu_for_mss(struct sock* sk, int mss);
void tcp_send_head_only(struct sock* sk, unsigned mss_now);
u32 tcp_control_seq(const tcp_endpoint* tp);
// Pacing: whether segments wait for their departure time, the timer that
// ends the wait, and a transmit timer armed past the next departure.
bool tcp_pacing_needed(const struct sock* sk);
// Small queues.
void tcp_tx_done(skbuff* skb);
void tcp_tsq_handler(struct sock* sk);
void tcp_tsq_write(struct sock* sk);
bool tcp_small_queue_full(struct sock* sk, const skbuff* skb, int factor);
void tcp_small_queue_init();
int tcp_pacing_fire(hrtimer* t);
void tcp_timer_arm_paced(struct sock* sk, int what, unsigned long timeout, bool pacing);
void tcp_mtup_setup(struct sock* sk);
int tcp_mtu_probe(struct sock* sk);
void tcp_mtu_probe_acked(struct sock* sk);
void tcp_mtu_probe_lost(struct sock* sk);
void tcp_mtu_probe_fallback(struct sock* sk);
void tcp_event_new_data_sent(struct sock* sk, skbuff* skb);
u32 tcp_current_ssthresh(const tcp_endpoint* tp);
int tcp_sequence_check(const struct sock* sk, u32 seq, u32 end_seq, bool fin);
void tcp_challenge_ack(struct sock* sk);
void tcp_req_challenge_ack(const struct sock* sk, skbuff* skb, conn_request* req);
bool tcp_rtt_sample(struct sock* sk, int flag, long seq_rtt_us, long sack_rtt_us, long ca_rtt_us,
                    struct tcp_rate_sample* rs);
void tcp_loss_timer_arm(struct sock* sk);
u32 tcp_cwnd_initial(const struct sock* sk, const struct dst_record* dst);
// The retransmission tree and the time-ordered sent list.
void tcp_rtx_insert(tcp_endpoint* tp, skbuff* skb);
void tcp_rtx_queue_add(struct sock* sk, skbuff* skb);
void tcp_rtx_unlink(struct sock* sk, skbuff* skb);
void tcp_rtx_purge(struct sock* sk);
skbuff* tcp_rtx_find(const tcp_endpoint* tp, u32 seq);
void tcp_tsorted_move_tail(tcp_endpoint* tp, skbuff* skb);
void tcp_tsorted_remove(skbuff* skb);
// Memory accounting.
int tcp_reserve_left(const struct sock* sk);
void tcp_mem_force_charge(struct sock* sk, int size);
int tcp_send_mem_reserve(struct sock* sk, int size);
bool tcp_rcv_mem_charge(struct sock* sk, int size, bool from_reserves);
void tcp_rcv_charge(struct sock* sk, skbuff* skb);
void tcp_mem_uncharge(struct sock* sk, int bytes);
void tcp_wqueue_charge(struct sock* sk, const skbuff* skb);
void tcp_wqueue_uncharge(struct sock* sk, const skbuff* skb);
// The true size of a buffer's own area and head record, without pages.
u32 tcp_skb_base_true_size(const skbuff* skb);
// ECN.
void tcp_ecn_syn_flags(struct sock* sk, tcp_skb_cb* cb);
void tcp_ecn_synack_received(struct sock* sk, const skbuff* skb);
void tcp_ecn_request_init(conn_request* req, const struct sock* sk, const skbuff* skb);
u16 tcp_ecn_synack_flags(const conn_request* req);
void tcp_ecn_child_init(struct sock* child, const conn_request* req);
void tcp_ecn_request_syn_again(conn_request* req, const skbuff* skb);
void tcp_ecn_request_synack_resent(conn_request* req);
u16 tcp_ecn_segment_flags(struct sock* sk, const skbuff* skb, u16 flags, bool new_data);
void tcp_accecn_rcv_count(struct sock* sk, const skbuff* skb, u32 payload);
void tcp_ecn_ce_check(struct sock* sk, const skbuff* skb);
int tcp_accecn_feedback(struct sock* sk, const skbuff* skb, u32 delivered, u32 delivered_bytes, int flag);
unsigned tcp_accecn_option_size(tcp_tx_opts* o, unsigned min_fields, unsigned space);
u8* tcp_accecn_option_write(u8* p, struct sock* sk, const tcp_tx_opts* o);
// IPv4 side.
tcp_seq_and_ts_off tcp_keyed_isn(const net* ns, u32 saddr, u32 daddr, u16 sport, u16 dport);
u64 tcp_reply_tx_time(const struct sock* sk);
bool tcp_sockopt_hook_skip(int level, int optname);
void tcp_splice_end(socket* sock);
void tcp_proc_module_exit();
void tcp_ipv4_remember_input_route(struct sock* sk, const skbuff* skb);
int tcp_ipv4_deliver(skbuff* skb);
int tcp_backlog_enqueue(struct sock* sk, skbuff* skb);
u32 tcp_backlog_limit(const struct sock* sk);
void tcp_ipv4_early_attach(skbuff* skb);
int tcp_inbound_auth_check(const struct sock* sk, const conn_request* req, const skbuff* skb);
bool tcp_checksum_bad(skbuff* skb);
void tcp_ipv4_fill_segment_info(skbuff* skb, const iphdr* iph, const tcphdr* th);
int tcp_filter_cut_segment_end(skbuff* skb, unsigned len_before);
int tcp_ipv4_socket_deliver(struct sock* sk, skbuff* skb);
int tcp_ipv4_connect(struct sock* sk, sockaddr* uaddr, int addr_len);
void tcp_ipv4_reply_reset(const struct sock* sk, skbuff* skb, int reason);
void tcp_ipv4_reply_ack(const struct sock* sk, skbuff* skb, u32 seq, u32 ack, u32 win, u32 tsval, u32 tsecr,
                           int oif, u8 tos);
int tcp_ipv4_listen_syn(struct sock* sk, skbuff* skb);
struct sock* tcp_ipv4_make_child(const struct sock* sk, skbuff* skb, conn_request* req, struct dst_record* dst,
                                  conn_request* req_unhash, bool* own_req);
void tcp_v4_send_check(struct sock* sk, skbuff* skb);
// The request handling of a listener shared by the families: the family
// fills the request's addresses and routes it, gives the initial sequence
// and time-stamp offset, and sends the SYN-ACK along the route (taking it).
struct tcp_request_family {
    bool fastopen;
    struct dst_record* (*route_req)(const struct sock* sk, skbuff* skb, conn_request* req, u32 tw_isn);
    tcp_seq_and_ts_off (*init_seq)(const struct sock* sk, const skbuff* skb);
    int (*send_synack)(const struct sock* sk, struct dst_record* dst, conn_request* req);
};
void* tcp_syn_save(const skbuff* skb, int mode);
int tcp_listener_syn(const reqsk_ops* ops, const tcp_request_family* fam, struct sock* sk, skbuff* skb);
int tcp_syn_flood_warn(const struct sock* sk, const char* proto);
int tcp_ipv4_connect_check(struct sock* sk, sockaddr* uaddr, int addr_len);
extern reqsk_ops tcp_request_ops;
void tcp_ipv4_request_free(conn_request* req);
// A segment for a request socket, taken by its listener (or another of its
// port group): 1 when the request is gone and the segment must look for a
// socket again; reset answers in the segment's family.
int tcp_request_socket_receive(conn_request* req, skbuff* skb, void (*reset)(const struct sock*, skbuff*, int));
// The end of child creation shared by the families: MSS from the route
// (which the child holds already), the listener's port, the established
// table in place of the request.
struct sock* tcp_child_finish(const struct sock* sk, struct sock* newsk, struct dst_record* dst,
                              conn_request* req_unhash, bool* own_req);
// Replies and SYN-ACKs in the family of the segment they answer (or of the
// request): IPv4, or IPv6 through TCPv6.
bool tcp_skb_is_ipv6(const skbuff* skb);
// A reply segment's buffer with its TCP header (and the time-stamp option
// when ts is given), for replies that belong to no socket.
skbuff* tcp_reply_skb_build(const tcphdr* oth, u32 seq, u32 ack, u8 flags, u16 window, const u32* ts, unsigned* hlen);
const conn_af_ops* tcp_prot_ipv4_ops();
void tcp_reply_reset_any(const struct sock* sk, skbuff* skb, int reason);
void tcp_request_reply_ack(const struct sock* sk, skbuff* skb, conn_request* req);
int tcp_synack_xmit_any(const struct sock* sk, conn_request* req);
// Sends a request's SYN-ACK again: 0 or the send's error.
int tcp_synack_resend(const struct sock* listener, conn_request* req);
// TCPv6's side of them, and the set-up of an IPv6 child talking to an
// IPv4 peer (made by the IPv4 child creation).
void tcp6_send_reset(const struct sock* sk, skbuff* skb, int reason);
void tcp6_request_send_ack(const struct sock* sk, skbuff* skb, conn_request* req);
int tcp6_send_synack(const struct sock* sk, struct dst_record* dst, conn_request* req);
void tcp6_timewait_init(timewait_rec* tw, const struct sock* sk);
void tcp6_mapped_child_init(struct sock* newsk, const struct sock* listener, skbuff* skb);
// The walk of /proc/net/tcp and tcp6 over the listening then the
// established tables, for the sockets of one family.
struct tcp_seq_state {
    net* ns;
    int phase;  // 0 listening table, 1 established table, 2 past the end
    u32 bucket;
    u32 offset;   // the bucket's wanted entries before the last one served
    s64 last_pos; // the position of the last one served
    int num;    // the "sl" column
};
void* tcp_seq_start_family(seq_file* m, s64* pos, int family, void* header);
void* tcp_seq_next_family(seq_file* m, void* v, s64* pos, int family, void* header);
void tcp_seq_stop_bh(seq_file* m, void* v);
long tcp_proc_ticks_left(u32 expires);
int tcp_ipv4_synack_xmit(const struct sock* sk, conn_request* req);
// Mini sockets.
void tcp_enter_timewait(struct sock* sk, int state, int timeo);
int tcp_timewait_segment(timewait_rec* tw, skbuff* skb, const tcphdr* th, u32* tw_isn);
struct sock* tcp_request_segment(struct sock* sk, skbuff* skb, conn_request* req, bool* req_stolen,
                                 drop_reason* reason);
struct sock* tcp_child_from_request(const struct sock* sk, conn_request* req, skbuff* skb);
int tcp_child_deliver(struct sock* parent, struct sock* child, skbuff* skb);
bool tcp_sequence_ok_tw(const timewait_rec* tw, u32 seq, u32 end_seq);
// ICMP errors about sent segments.
int tcp_ipv4_icmp_error(skbuff* skb, u32 info);
void tcp_request_icmp_error(conn_request* req, u32 seq, bool abort);
void tcp_rto_revert_on_unreach(struct sock* sk, u32 seq);
void tcp_ipv4_path_mtu_lowered(struct sock* sk);
// Timers.
void tcp_xmit_timer_dispatch(struct sock* sk);
void tcp_ack_timer_run(struct sock* sk);
void tcp_keepalive_rearm(struct sock* sk, unsigned long len);
u32 tcp_probe_when_user_bound(struct sock* sk, u32 when);
void tcp_orphan_sample(wheel_timer* t);
// Ancillary.
int tcp_keepalive_time_when(const tcp_endpoint* tp);
int tcp_keepalive_intvl_when(const tcp_endpoint* tp);
int tcp_keepalive_probes_of(const tcp_endpoint* tp);
void sk_backlog_process(struct sock* sk);
struct sock* sk_clone_common(const struct sock* sk, gfp_t prio);
}

// Memory pressure, for a socket that takes part in TCP's memory accounting.
static inline bool tcp_mem_pressure_applies(const struct sock* sk) {
    return !sk->sk_bypass_prot_mem && READ_ONCE(tcp_memory_pressure);
}
static inline bool tcp_write_queue_empty(const struct sock* sk) {
    const tcp_endpoint* tp = tcp_sk(sk);
    return tp->write_end_seq == tp->send_next;
}
static inline skbuff* tcp_send_head(const struct sock* sk) { return sk->sk_send_head; }
// The retransmission tree in sequence order.
static inline skbuff* tcp_rtx_head(const tcp_endpoint* tp) { return rb_to_skb(rb_first(&tp->rtx_tree)); }
static inline skbuff* tcp_rtx_tail(const tcp_endpoint* tp) { return rb_to_skb(rb_last(&tp->rtx_tree)); }
static inline skbuff* tcp_rtx_next(skbuff* skb) { return rb_to_skb(rb_next(skb_rbnode(skb))); }
static inline skbuff* tcp_rtx_prev(skbuff* skb) { return rb_to_skb(rb_prev(skb_rbnode(skb))); }
static inline bool tcp_rtx_empty(const tcp_endpoint* tp) { return RB_EMPTY_ROOT(&tp->rtx_tree); }
#define tcp_rtx_for_each(skb, tp) for (skbuff* skb = tcp_rtx_head(tp); skb; skb = tcp_rtx_next(skb))
// The SACK high mark: the start of the highest SACKed buffer; send_unacked
// with nothing SACKed, send_next when that buffer is gone.
static inline u32 tcp_sack_high_mark(const tcp_endpoint* tp) {
    if (!tp->sacked_count) return tp->send_unacked;
    return tp->sack_high_buffer ? TCP_SKB_CB(tp->sack_high_buffer)->seg_start : tp->send_next;
}
static inline u32 tcp_wnd_end(const tcp_endpoint* tp) { return tp->send_unacked + tp->send_wnd; }
static inline u32 tcp_receive_window(const tcp_endpoint* tp) {
    s32 win = (s32)(tp->recv_window_base + tp->recv_wnd - tp->recv_next);
    return win < 0 ? 0 : (u32)win;
}
static inline int tcp_space_of(const struct sock* sk) {
    return sk->sk_rcvbuf - sk->sk_backlog.len - atomic_read(&sk->sk_backlog.rmem_alloc);
}
// The window a byte count of buffer space carries, at the payload ratio
// the connection has seen so far.
static inline int tcp_win_from_space(const struct sock* sk, int space) {
    return space > 0 ? (int)(((u64)(u32)space * tcp_sk(sk)->payload_ratio) >> 8) : 0;
}
static inline int tcp_full_space(const struct sock* sk) { return tcp_win_from_space(sk, sk->sk_rcvbuf); }
// A buffer cut later, by the device or in software: each segment's sum is
// finished there from the pseudo-header sum (pseudo) left here.
static inline void tcp_csum_leave_partial(skbuff* skb, tcphdr* th, u16 pseudo) {
    th->check = (u16)~pseudo;
    skb->ip_summed = CHECKSUM_PARTIAL;
    skb->csum_start = (u16)((u8*)th - skb->head);
    skb->csum_offset = 16;
}
