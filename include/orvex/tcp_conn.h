// Connection sockets: the part of a TCP socket any connection-oriented
// protocol over IP shares (accept queue, port buckets, connection timers),
// connection requests, time-wait records and the hash tables that find
// them all by their addresses and ports.
#pragma once

#include <orvex/inet_sock.h>
#include <orvex/list.h>
#include <orvex/timer.h>
#include <orvex/user_ptr.h>

struct conn_request;
struct conn_sock;
struct port_bind_bucket;
struct addr_bind_bucket;
struct conn_hash_tables;
struct ip_flow_key;
struct rtable;
struct tcp_cc_ops;
struct kmem_cache;

// What a protocol's connection requests need of it: their slab (made when
// the protocol registers) and the replies a request sends on its own.
struct reqsk_ops {
    u16 family;
    unsigned obj_size;
    kmem_cache* slab;
    char slab_name[32];  // "request_sock_<protocol>"
    void (*send_ack)(const struct sock* listener, skbuff* skb, conn_request* req);
    void (*send_reset)(const struct sock* sk, skbuff* skb, int reason);
    void (*destructor)(conn_request* req);
};

// The same for a protocol's time-wait records.
struct timewait_ops {
    kmem_cache* slab;
    char slab_name[32];  // "tw_sock_<protocol>"
    unsigned obj_size;
    void (*destructor)(struct sock* tw);
};

// User-lock bits beyond the buffer-size ones.
#ifndef SOCK_BINDADDR_LOCK
#define SOCK_BINDADDR_LOCK 0x04
#endif
#define SOCK_CONNECT_BIND 0x10

// One local port of a namespace in use.
struct port_bind_bucket {
    net* ns;
    int l3mdev;
    u16 port;
    s8 fastreuse;
    s8 fastreuseport;
    kuid_t fast_uid;
    u8 fast_v6_rcv_saddr[16];
    u32 fast_rcv_saddr;
    u16 fast_sk_family;
    u8 fast_ipv6_only;
    list_head node;       // in the bind table slot
    list_head bhash2;     // its addr_bind_buckets
};

// One local address and port of a namespace in use.
struct addr_bind_bucket {
    net* ns;
    int l3mdev;
    u16 port;
    u16 addr_type;  // 0 IPv6 wildcard, 0x1000 IPv4 (stored mapped)
    u8 v6_rcv_saddr[16];
    list_head node;       // in the bind2 table slot
    list_head bhash_node; // in its port bucket's list
    list_head owners;     // sockets through their bind link
    s8 fastreuse, fastreuseport;
    port_bind_bucket* tb;
};
#define ADDR_KIND_V4 0x1000

struct conn_hash_tables {
    list_head* ehash;
    u32 ehash_mask;
    list_head* bhash;   // by port
    list_head* bhash2;  // by address and port
    u32 bhash_size;
    list_head* lhash2;  // listeners by address and port
    u32 lhash2_mask;
    bool pernet;
};

// Time-wait bookkeeping of a namespace.
struct tw_accounting {
    refcount_t tw_refcount;  // live records + 1
    conn_hash_tables* hashinfo;
    int sysctl_max_tw_buckets;
};

// The address-family operations of connection sockets.
struct conn_af_ops {
    int (*queue_xmit)(struct sock* sk, skbuff* skb, ip_flow_key* fl);
    u16 net_header_len;
    u16 net_frag_header_len;
    int (*rebuild_header)(struct sock* sk);
    void (*sk_rx_dst_set)(struct sock* sk, const skbuff* skb);
    int (*handle_syn)(struct sock* sk, skbuff* skb);
    struct sock* (*syn_recv_sock)(const struct sock* sk, skbuff* skb, conn_request* req, struct dst_record* dst,
                                  conn_request* req_unhash, bool* own_req);
    int (*setsockopt)(struct sock* sk, int level, int name, user_ptr<const void> optval, unsigned optlen);
    int (*getsockopt)(struct sock* sk, int level, int name, user_ptr<char> optval, user_ptr<int> optlen);
    void (*mtu_reduced)(struct sock* sk);
    // The checksum of a segment about to leave (null: IPv4's).
    void (*send_check)(struct sock* sk, skbuff* skb);
};

struct tcp_fastopen_keys;
// The fast-open part of a listener: children made from SYNs whose
// handshake is not complete yet, and requests that drew a reset.
struct fastopen_queue {
    conn_request* rst_head;
    conn_request* rst_tail;
    spinlock_t lock;
    int qlen;
    int max_qlen;                // 0: fast open off for the listener
    tcp_fastopen_keys* ctx;      // the listener's own keys, if any
};

struct listen_queue {
    u8 defer_accept;
    u8 syn_flood_warned;  // the SYN-flood warning is printed once per listener
    atomic_t qlen;
    atomic_t young;
    conn_request* accept_head;
    conn_request* accept_tail;
    spinlock_t lock;
    fastopen_queue fastopenq;
};

struct conn_ack_state {
    u8 ack_flags;
    u8 quick_acks_left;
    u8 interactive_count;
    u8 ack_retry;
    u8 ack_timeout;
    u32 last_flowlabel : 20;  // of the last IPv6 data segment
    u32 route_quick_ack : 1;  // the route asks for every segment to be acknowledged at once
    u32 last_rcv_time;
    u16 small_segment_size;
    u16 recv_mss_estimate;
    u32 timeout;  // tick the delayed ACK is due
};
// The path-MTU search (RFC 4821 style): MTUs known to pass and to fail,
// the MTU of the probe in flight (0: none) and when the search began.
struct tcp_mtu_probe_state {
    u8 probe_enabled;
    u32 probe_floor;
    u32 probe_ceiling;
    u32 probe_mtu;
    u32 probe_time;
};

#define ICSK_ACK_SCHED 1
#define ICSK_ACK_TIMER 2
#define ICSK_ACK_PUSHED 4
#define ICSK_ACK_PUSHED2 8
#define ICSK_ACK_NOW 16
#define ICSK_ACK_NOMEM 32  // the receive path could not charge a segment: advertise 0

// Write-timer events.
#define ICSK_TIME_RETRANS 1
#define ICSK_TIME_DACK 2
#define ICSK_TIME_PROBE0 3
#define ICSK_TIME_KEEPOPEN 4
#define ICSK_TIME_LOSS_PROBE 5
#define ICSK_TIME_REO_TIMEOUT 6

struct conn_sock {
    inet_sock inet;
    listen_queue listen_q;
    port_bind_bucket* bind_bucket;
    addr_bind_bucket* bind2_bucket;
    wheel_timer retransmit_timer;
    wheel_timer delack_timer;
    wheel_timer keepalive_timer;
    u32 rto_cur;
    u32 rto_floor;
    u32 rto_ceiling;
    u32 delack_ceiling;
    u32 path_mtu_cookie;
    const tcp_cc_ops* cong_ops;
    const conn_af_ops* af_ops;
    void (*mss_sync_hook)(struct sock* sk, u32 pmtu);
    u8 ca_state : 5, ca_initialized : 1, ca_setsockopt : 1, ca_dst_locked : 1;
    u8 retransmit_count;
    u8 timer_event;
    u8 backoff_exp;
    u8 syn_retry_limit;
    u8 probe_count;
    u16 ext_header_len;
    u32 timeout;  // when the write timer is due
    conn_ack_state ack_state;
    tcp_mtu_probe_state mtu_probe_state;
    u32 probe_stamp;
    u32 user_timeout;
    u64 cong_private[13];  // 104 bytes for the congestion-control algorithm
    u32 deferred_flags;     // deferred work found while the socket was owned
    const struct tcp_ulp_handler* ulp_ops;  // the upper-layer protocol in force
    void* ulp_state;                        // its private data
};
static inline conn_sock* conn_sk(const struct sock* sk) { return (conn_sock*)sk; }

// A connection request (the SYN-RECEIVED mini socket).  It begins with a
// generic socket record so that table walkers treat it like any socket.
struct conn_request {
    struct sock sk;
    struct sock* rsk_listener;
    wheel_timer rsk_timer;
    conn_request* dl_next;
    u8 num_retrans;
    u8 num_timeout;
    u32 timeout;
    const reqsk_ops* rsk_ops;
    struct sock* child;
    u32 mark;
    u16 flags;
    // The TCP part.
    u32 rcv_isn, snt_isn;
    u32 peer_ts_recent, ts_off;
    u64 snt_synack;  // when the SYN-ACK was sent (microsecond clock)
    u32 rcv_nxt;
    u16 mss;
    u8 peer_wscale : 4, local_wscale : 4;
    u8 tstamp_ok : 1, sack_ok : 1, wscale_enabled : 1, ecn_ok : 1, acked : 1, tfo_listener : 1, accecn_ok : 1;
    u8 syn_ect_rcv : 2;  // the ECN codepoint the SYN arrived with (accurate ECN)
    u8 syn_ace_clear : 1;     // a repeated SYN came without AE, CWR and ECE (accurate ECN)
    u8 accecn_fail_mode : 4;  // accurate-ECN failures the child inherits (TCP_ACCECN_*_FAIL_*)
    u8 syn_tos;          // the SYN's IPv4 TOS byte (tcp_reflect_tos)
    s8 fo_cookie_len;  // the fast-open cookie its SYN-ACK carries (0 or less: none)
    u8 fo_cookie_exp;
    u8 fo_cookie[8];
    u32 rsk_rcv_wnd;
    u32 window_clamp;
    u16 peer_mss;
    void* saved_syn;  // the SYN's headers when the listener keeps them (tcp_saved_syn)
    u32 last_offwindow_ack;  // jiffies of the last out-of-window ACK sent (0: none)
    struct ip_opts* ip_opt;  // the SYN's IP options as replies echo them (stored form), or none
    skbuff* pktopts;         // the SYN, held for an IPv6 listener that receives its options
};
#define REQSK_ACKED 0x08
static inline conn_request* conn_req(const struct sock* sk) { return (conn_request*)sk; }

// A time-wait record: the four-tuple of a closed connection and its timer.
struct timewait_rec {
    struct sock sk;  // common head: addresses, ports, hash, state 6, links, references
    tw_accounting* tw_dr;
    u8 tw_substate;
    u16 tw_sport;
    u8 tw_tos;
    u32 tw_flags;
    wheel_timer tw_timer;
    list_head tw_bind_node;
    port_bind_bucket* tw_tb;
    addr_bind_bucket* tw_tb2;
    // The TCP part.
    u32 tw_tx_delay;  // microseconds added to the departure of its replies
    u32 tw_rcv_nxt;
    u32 tw_snd_nxt;
    u32 tw_rcv_wnd;
    u32 tw_ts_offset;
    u32 tw_ts_recent;
    u32 tw_ts_recent_stamp;
    u32 tw_last_oow_ack_time;  // jiffies of the last out-of-window ACK sent (0: none)
    u32 tw_entry_ms;           // when the record began
    u8 tw_rcv_wscale;
    u8 tw_tstamp_ok;
    // The IPv6 part, for its replies.
    u8 tw_tclass;
    u32 tw_flowlabel;  // the 20-bit label, host order
};
#define TW_CONNECT_BIND 0x200
static inline timewait_rec* tw_rec(const struct sock* sk) { return (timewait_rec*)sk; }

extern conn_hash_tables tcp_hashinfo;

extern "C" {
// Tables, lookups and port selection.
void conn_hash_tables_boot(conn_hash_tables* h, unsigned long mem_bytes);
conn_hash_tables* conn_hash_tables_clone(conn_hash_tables* global, unsigned entries);
void conn_hash_tables_free(conn_hash_tables* h);
u32 inet_ehashfn(const net* ns, u32 laddr, u16 lport, u32 faddr, u16 fport);
struct sock* ehash_lookup_connected(net* ns, u32 saddr, u16 sport, u32 daddr, u16 hnum, int dif, int sdif);
struct sock* lhash_lookup_listener(net* ns, skbuff* skb, int doff, u32 saddr, u16 sport, u32 daddr, u16 hnum, int dif,
                                   int sdif);
int conn_hash_add(struct sock* sk);
void conn_hash_remove(struct sock* sk);
bool ehash_insert_checked(struct sock* sk, struct sock* osk, bool* found_dup);
bool ehash_add_or_destroy(struct sock* sk, struct sock* osk, bool* found_dup);
void conn_port_release(struct sock* sk);
int conn_port_inherit(const struct sock* sk, struct sock* child);
int connect_port_select(tw_accounting* death_row, struct sock* sk);
// The port search of an outgoing connection, shared by the families: the
// family's uniqueness test of the four-tuple with a candidate local port
// (which hashes the socket when it is free) and its established hash of
// the tuple with local port 0.
typedef int (*conn_tuple_check_t)(tw_accounting* death_row, struct sock* sk, u16 lport, timewait_rec** twp,
                                  bool lockless, u32 hash);
int inet_hash_connect_search(tw_accounting* death_row, struct sock* sk, u64 port_offset, conn_tuple_check_t check,
                             u32 hash);
// What the families' lookups share: the slots, the table of a socket, the
// namespace's hash mix and references taken only from live entries.
list_head* conn_ehash_slot(const conn_hash_tables* h, u32 hash);
list_head* conn_lhash2_slot(const conn_hash_tables* h, u32 hash);
conn_hash_tables* conn_hashinfo_of(const struct sock* sk);
u32 conn_net_mix(const net* ns);
bool sock_ref_not_zero(struct sock* sk);
// A free tuple taken: the local port recorded, the socket in its slot, a
// reused time-wait record out of it (handed back through twp, or released).
void conn_tuple_take(struct sock* sk, u16 lport, u32 hash, timewait_rec* tw, timewait_rec** twp);
int inet_bind2_move_saddr(struct sock* sk, u32 saddr);
// A connection socket's stale route rebuilt (the IPv4 rebuild-header
// operation); with "ip_dynaddr", a connection being opened may change its
// source address on the way. 0 or an error, also kept as the soft error.
int inet_sk_reroute(struct sock* sk);
int inet_sk_reselect_saddr(struct sock* sk);
void inet_bind2_clear_saddr(struct sock* sk);
port_bind_bucket* port_bind_bucket_create(list_head* slot, net* ns, u16 port, int l3mdev);
void port_bind_bucket_destroy(port_bind_bucket* tb);
addr_bind_bucket* addr_bind_bucket_create(list_head* slot, net* ns, port_bind_bucket* tb, const struct sock* sk);
void addr_bind_bucket_destroy(addr_bind_bucket* tb2);
addr_bind_bucket* addr_bind_bucket_find(list_head* slot, const net* ns, u16 port, int l3mdev, const struct sock* sk);
bool addr_bind_bucket_match_any(const addr_bind_bucket* tb2, const net* ns, u16 port, int l3mdev,
                                const struct sock* sk);
list_head* bind2_slot_for_addr_any(const struct sock* sk, const net* ns, u16 port);
void sock_attach_bind_buckets(struct sock* sk, port_bind_bucket* tb, addr_bind_bucket* tb2, u16 port);
list_head* bind_slot(const conn_hash_tables* h, const net* ns, u16 port);
list_head* bind2_slot(const conn_hash_tables* h, const net* ns, u32 addr, u16 port);
void sock_ref_drop_any(struct sock* sk);
void sock_edemux_release(skbuff* skb);
// Port binding and reuse.
int conn_get_port(struct sock* sk, unsigned short port);
bool inet_bound_addr_equal(const struct sock* sk, const struct sock* sk2, bool match_wildcard);
bool bind_conflict(const struct sock* sk, port_bind_bucket* tb, addr_bind_bucket* tb2, bool relax,
                   bool reuseport_ok);
void bind_fastreuse_update(struct sock* sk, port_bind_bucket* tb, addr_bind_bucket* tb2);
// Time-wait records.
timewait_rec* timewait_alloc(const struct sock* sk, tw_accounting* dr, int substate);
void timewait_hash_replace(timewait_rec* tw, struct sock* sk, conn_hash_tables* h);
void timewait_arm(timewait_rec* tw, int timeo, bool rearm);
void timewait_deschedule_put(timewait_rec* tw);
// The same service under the name the IPv6 side uses.
inline void twsk_unschedule_and_release(timewait_rec* tw) { timewait_deschedule_put(tw); }
void timewait_put(timewait_rec* tw);
void timewait_bind_unhash(timewait_rec* tw, conn_hash_tables* h);
void timewait_purge(conn_hash_tables* h);
int timewait_count(const net* ns);
// The connection-socket core.
void conn_timers_init(struct sock* sk, void (*retransmit)(wheel_timer*), void (*delack)(wheel_timer*),
                      void (*keepalive)(wheel_timer*));
void conn_timers_stop(struct sock* sk);
void conn_timers_stop_sync(struct sock* sk);
void conn_reset_timer(struct sock* sk, int what, unsigned long when, unsigned long max_when);
void conn_clear_xmit_timer(struct sock* sk, int what);
conn_request* conn_request_alloc(const reqsk_ops* ops, struct sock* listener, bool attach);
// The request and time-wait slabs of a protocol, made as it registers.
int conn_proto_ops_register(proto_record* prot);
bool conn_request_hash_add(struct sock* sk, conn_request* req);
bool conn_request_drop(struct sock* sk, conn_request* req);
void conn_request_drop_put(struct sock* sk, conn_request* req);
void conn_request_put(conn_request* req);
void reqsk_free_now(conn_request* req);
struct sock* conn_child_clone(const struct sock* sk, const conn_request* req, gfp_t prio);
struct sock* conn_accept_enqueue(struct sock* sk, conn_request* req, struct sock* child);
struct sock* conn_handshake_complete(struct sock* sk, struct sock* child, conn_request* req, bool own_req);
void conn_child_forget(struct sock* sk, conn_request* req, struct sock* child);
struct sock* conn_accept(struct sock* sk, proto_accept_arg* arg);
int conn_listen_start(struct sock* sk);
void conn_listen_stop(struct sock* sk);
void conn_destroy(struct sock* sk);
void conn_prepare_forced_close(struct sock* sk);
rtable* conn_request_route(const struct sock* sk, ip_flow_key* fl, const conn_request* req);
rtable* conn_child_route(const struct sock* sk, struct sock* child, const conn_request* req);
dst_record* conn_update_pmtu(struct sock* sk, u32 mtu);
bool conn_accept_queue_full(const struct sock* sk);
}
// Whether a connect may take over the four-tuple of a time-wait record.
extern "C" bool tcp_timewait_reusable(const struct sock* sktw, struct sock* sk, bool port_search);
// Orphans of TCP (sockets closed by their user but still alive).
extern atomic_t tcp_orphan_count;
extern int sysctl_tcp_max_orphans;
