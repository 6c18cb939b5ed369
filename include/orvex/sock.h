// Protocol sockets: the generic record every transport protocol builds its
// socket on, the protocol record, the socket lock with its backlog, receive
// queueing and the SOL_SOCKET options.
#pragma once

#include <orvex/list.h>
#include <orvex/net_namespace.h>
#include <orvex/page_frag.h>
#include <orvex/rcupdate.h>
#include <orvex/refcount.h>
#include <orvex/skbuff.h>
#include <orvex/socket.h>
#include <orvex/spinlock.h>
#include <orvex/uidgid.h>
#include <orvex/user_ptr.h>

struct cred;
struct pid;
struct kmem_cache;
struct proto_record;

// Socket flag bits (sk_flags).
enum sock_flag_bit {
    SOCK_DEAD = 0,
    SOCK_DONE = 1,
    SOCK_URGINLINE = 2,
    SOCK_KEEPOPEN = 3,
    SOCK_LINGER = 4,
    SOCK_BROADCAST = 6,
    SOCK_TIMESTAMP = 7,
    SOCK_ZAPPED = 8,
    SOCK_USE_WRITE_QUEUE = 9,
    SOCK_DBG = 10,
    SOCK_RCVTSTAMP = 11,
    SOCK_RCVTSTAMPNS = 12,
    SOCK_LOCALROUTE = 13,
    SOCK_MEMALLOC = 14,
    SOCK_TIMESTAMPING_RX_SOFTWARE = 15,
    SOCK_FASYNC = 16,
    SOCK_RXQ_OVFL = 17,
    SOCK_ZEROCOPY = 18,
    SOCK_WIFI_STATUS = 19,
    SOCK_NOFCS = 20,
    SOCK_FILTER_LOCKED = 21,
    SOCK_SELECT_ERR_QUEUE = 22,
    SOCK_RCU_FREE = 23,
    SOCK_TXTIME = 24,
    SOCK_TSTAMP_NEW = 26,
    SOCK_RCVMARK = 27,
    SOCK_RCVPRIORITY = 28,
};

// Connection states (TCP numbering).
#define TCP_ESTABLISHED 1
#define TCP_CLOSE 7
#define TCP_LISTEN 10

#define RCV_SHUTDOWN 1
#define SEND_SHUTDOWN 2

#define SOCK_SNDBUF_LOCK 1
#define SOCK_RCVBUF_LOCK 2
#define SOCK_BINDADDR_LOCK 4
#define SOCK_BINDPORT_LOCK 8

#define SOCK_MIN_SNDBUF 4480
#define SOCK_MIN_RCVBUF 2240


struct socket_lock {
    spinlock_t slock;
    int owned;
    waitqueue_head wq;
};

struct sk_backlog {
    atomic_t rmem_alloc;
    int len;
    skbuff* head;
    skbuff* tail;
};

struct sock {
    // Common head.
    u32 sk_daddr, sk_rcv_saddr;
    u32 sk_hash;
    u16 sk_dport, sk_num;
    u16 sk_family;
    u8 sk_state;
    u8 sk_reuse : 4, sk_reuseport : 1, sk_ipv6only : 1, sk_net_refcnt : 1, sk_bypass_prot_mem : 1;
    int sk_bound_dev_if;
    u32 sk_ack_backlog, sk_max_ack_backlog;
    list_head sk_bind_node;
    proto_record* sk_prot;
    net* sk_net;
    u8 sk_v6_daddr[16], sk_v6_rcv_saddr[16];
    u64 sk_cookie;
    unsigned long sk_flags;
    list_head sk_node;
    u16 sk_tx_queue_mapping, sk_rx_queue_mapping;
    int sk_incoming_cpu;
    refcount_t sk_refcnt;
    u32 sk_rxhash;
    // Generic part.
    atomic_t sk_drops;
    int sk_peek_off;
    skbuff_queue sk_error_queue, sk_receive_queue;
    sk_backlog sk_backlog;
    unsigned int sk_ll_usec;
    unsigned int sk_napi_id;
    u16 sk_busy_poll_budget;
    u8 sk_prefer_busy_poll;
    u8 sk_userlocks;
    int sk_rcvbuf;
    void* sk_filter;
    struct reuseport_group* sk_reuseport_cb;  // the port-sharing group, under RCU
    socket_wait_record* sk_wq;
    void (*sk_data_ready)(struct sock* sk);
    long sk_rcvtimeo;
    int sk_rcvlowat;
    int sk_err;
    socket* sk_socket;
    socket_lock sk_lock;
    int sk_reserved_mem, sk_forward_alloc;
    u32 sk_tsflags;
    int sk_wmem_queued_writers;
    atomic_t sk_omem_alloc;
    int sk_err_soft;
    int sk_wmem_queued;
    refcount_t sk_wmem_alloc;
    unsigned long sk_tsq_flags;
    skbuff* sk_send_head;
    skbuff_queue sk_write_queue;
    u32 sk_pacing_rate, sk_max_pacing_rate, sk_pacing_status;
    u32 sk_zckey, sk_tskey;
    long sk_sndtimeo;
    u32 sk_priority, sk_mark;
    kuid_t sk_uid;
    u16 sk_protocol, sk_type;
    int sk_sndbuf;
    u8 sk_pacing_shift, sk_use_task_frag;
    u8 sk_gso_disabled : 1, sk_kern_sock : 1, sk_no_check_tx : 1, sk_bits_spare : 5;
    u8 sk_shutdown;
    long sk_lingertime;
    proto_record* sk_prot_creator;
    u64 sk_ino;
    int sk_bind_phc;
    pid* sk_peer_pid;
    const cred* sk_peer_cred;
    spinlock_t sk_peer_lock;
    s64 sk_stamp;
    int sk_disconnects;
    union {
        // Local and netlink sockets: bit 7 pass credentials, 5 pass pidfd, 4 pass rights.
        u8 sk_scm_bits;
        // TCP: 1 draws a new transmit hash on time-outs and negative advice, 0 keeps it.
        u8 sk_txrehash;
    };
    u8 sk_clockid, sk_txtime_flags;
    void* sk_user_data;
    void (*sk_state_change)(struct sock* sk);
    void (*sk_write_space)(struct sock* sk);
    void (*sk_error_report)(struct sock* sk);
    int (*sk_backlog_rcv)(struct sock* sk, skbuff* skb);
    void (*sk_destruct)(struct sock* sk);
    rcu_head sk_rcu;
    // The cached route and what its device can do for this socket.
    struct dst_record* sk_dst_cache;
    u64 sk_route_caps;
    int sk_gso_type;
    unsigned int sk_gso_max_size;
    u16 sk_gso_max_segs;
    u8 sk_dst_pending_confirm;
    // Buffer memory: the allocation flags and the page-fragment holder.
    gfp_t sk_allocation;
    u32 sk_txhash;
    page_frag_holder sk_frag;
};

#define SK_SCM_CREDENTIALS 0x80
#define SK_SCM_PIDFD 0x20
#define SK_SCM_RIGHTS 0x10

static inline bool sock_flag(const struct sock* sk, int bit) { return (sk->sk_flags >> bit) & 1; }
static inline void sock_set_flag(struct sock* sk, int bit) { __atomic_or_fetch(&sk->sk_flags, 1ul << bit, __ATOMIC_RELAXED); }
static inline void sock_reset_flag(struct sock* sk, int bit) {
    __atomic_and_fetch(&sk->sk_flags, ~(1ul << bit), __ATOMIC_RELAXED);
}
static inline void sock_valbool_flag(struct sock* sk, int bit, bool on) { on ? sock_set_flag(sk, bit) : sock_reset_flag(sk, bit); }
static inline net* sock_net(const struct sock* sk) { return sk->sk_net; }
static inline int sk_rmem_alloc_get(const struct sock* sk) { return atomic_read(&sk->sk_backlog.rmem_alloc); }
static inline int sk_wmem_alloc_get(const struct sock* sk) { return (int)refcount_read(&sk->sk_wmem_alloc) - 1; }
static inline void sock_hold(struct sock* sk) { refcount_inc(&sk->sk_refcnt); }
extern "C" void sk_free(struct sock* sk);
static inline void sock_put(struct sock* sk) {
    if (refcount_dec_and_test(&sk->sk_refcnt)) sk_free(sk);
}

struct proto_record {
    void (*close)(struct sock* sk, long timeout);
    int (*pre_connect)(struct sock* sk, sockaddr* addr, int len);
    int (*connect)(struct sock* sk, sockaddr* addr, int len);
    int (*disconnect)(struct sock* sk, int flags);
    struct sock* (*accept)(struct sock* sk, proto_accept_arg* arg);
    int (*ioctl)(struct sock* sk, int cmd, int* karg);
    int (*init)(struct sock* sk);
    void (*destroy)(struct sock* sk);
    void (*shutdown)(struct sock* sk, int how);
    int (*setsockopt)(struct sock* sk, int level, int name, user_ptr<const void> optval, unsigned optlen);
    int (*getsockopt)(struct sock* sk, int level, int name, user_ptr<char> optval, user_ptr<int> optlen);
    void (*keepalive)(struct sock* sk, int valbool);
    int (*sendmsg)(struct sock* sk, msghdr* msg, size_t len);
    int (*recvmsg)(struct sock* sk, msghdr* msg, size_t len, int flags, int* addr_len);
    void (*splice_eof)(socket* sock);
    int (*bind)(struct sock* sk, sockaddr* addr, int len);
    int (*bind_add)(struct sock* sk, sockaddr* addr, int len);
    int (*backlog_rcv)(struct sock* sk, skbuff* skb);
    bool (*bpf_bypass_getsockopt)(int level, int optname);
    void (*release_cb)(struct sock* sk);
    int (*hash)(struct sock* sk);
    void (*unhash)(struct sock* sk);
    void (*rehash)(struct sock* sk);
    int (*get_port)(struct sock* sk, unsigned short snum);
    void (*put_port)(struct sock* sk);
    unsigned int inuse_idx;
    bool (*stream_memory_free)(const struct sock* sk, int wake);
    bool (*sock_is_readable)(struct sock* sk);
    void (*enter_memory_pressure)(struct sock* sk);
    void (*leave_memory_pressure)(struct sock* sk);
    long* memory_allocated;
    int* per_cpu_fw_alloc;
    atomic_t* sockets_allocated;
    unsigned long* memory_pressure;
    long* sysctl_mem;
    int* sysctl_wmem;
    int* sysctl_rmem;
    u32 sysctl_wmem_offset;
    u32 sysctl_rmem_offset;
    int max_header;
    bool no_autobind;
    kmem_cache* slab;
    unsigned int obj_size;
    unsigned int freeptr_offset;
    unsigned int ipv6_pinfo_offset;
    unsigned int slab_flags;
    unsigned int useroffset, usersize;
    const struct reqsk_ops* rsk_prot;
    const struct timewait_ops* twsk_prot;
    void* h;
    module* owner;
    char name[32];
    list_head node;
    int (*diag_destroy)(struct sock* sk, int err);
};

#define PROTO_INUSE_NR 64

// The socket lock's spin part, taken by bottom halves, and whether a
// process owns the socket.
static inline void bh_lock_sock(struct sock* sk) { spin_lock(&sk->sk_lock.slock); }
static inline void bh_unlock_sock(struct sock* sk) { spin_unlock(&sk->sk_lock.slock); }
static inline bool sock_owned_by_user(const struct sock* sk) { return sk->sk_lock.owned; }

extern "C" {
int proto_register(proto_record* prot, int alloc_slab);
void proto_unregister(proto_record* prot);
struct sock* sk_alloc(net* ns, int family, gfp_t priority, proto_record* prot, int kern);
void sock_init_data(socket* sock, struct sock* sk);
void sock_init_data_uid(socket* sock, struct sock* sk, kuid_t uid);
void lock_sock_nested(struct sock* sk, int subclass);
void release_sock(struct sock* sk);
// The spin part only when nobody owns the socket: the result tells
// sock_unlock_quick which of the two was taken.
bool sock_lock_quick(struct sock* sk);
void sock_unlock_quick(struct sock* sk, bool slow);
void sock_set_reuseport(struct sock* sk);
void sock_no_linger(struct sock* sk);
void sock_set_keepalive(struct sock* sk);
int __sock_queue_rcv_skb(struct sock* sk, skbuff* skb);
int sock_queue_rcv_skb_reason(struct sock* sk, skbuff* skb);
// Filters, then runs the backlog-receive callback, or queues on the
// backlog while a user owns the socket; drops count and free the buffer.
int __sk_receive_skb(struct sock* sk, skbuff* skb, int nested, unsigned trim_cap, bool refcounted);
// Appends to the backlog unless receive memory and backlog exceed limit.
int sk_backlog_add(struct sock* sk, skbuff* skb, unsigned int limit);
int sk_generic_release(struct sock* sk);
void sk_net_refcnt_upgrade(struct sock* sk);
void sk_rbuf_uncharge(skbuff* skb);
void sk_wbuf_uncharge(skbuff* skb);
void skb_set_owner_r(skbuff* skb, struct sock* sk);
void skb_set_owner_w(skbuff* skb, struct sock* sk);
void sk_default_data_ready(struct sock* sk);
void sk_report_error(struct sock* sk, int err);
int sock_inuse_get(net* ns);
int sock_prot_sockets_in_use(net* ns, const proto_record* prot);
void sock_prot_inuse_add(net* ns, const proto_record* prot, int val);

// SOL_SOCKET options; optval is kernel memory when kernel is set.
int socket_level_setsockopt(socket* sock, int level, int name, user_ptr<const void> optval, unsigned optlen, bool kernel);
int socket_level_getsockopt(socket* sock, int level, int name, user_ptr<char> optval, user_ptr<int> optlen);
int sock_set_timeout(long* timeo, user_ptr<const void> optval, int optlen, bool old, bool kernel);
// Capability tests of the option code.
bool sockopt_capable_in_ns(user_namespace* ns, int cap);
bool sk_capable(const struct sock* sk, int cap);
bool sk_opener_ns_capable(const struct sock* sk, user_namespace* ns, int cap);

// Datagram receive.
skbuff* datagram_try_take(struct sock* sk, skbuff_queue* q, unsigned flags, int* off, int* err, skbuff** last);
skbuff* datagram_take_from_queue(struct sock* sk, skbuff_queue* q, unsigned flags, int* off, int* err);
skbuff* skb_recv_datagram(struct sock* sk, unsigned flags, int* err);
// Waits until q's last buffer is no longer last; 0 to look again, else 1
// with *err set (0 after a receive shutdown).
int datagram_wait_next(struct sock* sk, skbuff_queue* q, int* err, long* timeo, skbuff* last);
// Removes a buffer the caller took (peeked: if still queued) and counts a drop; 0 or -ENOENT.
int sk_datagram_discard(struct sock* sk, skbuff_queue* q, skbuff* skb, unsigned flags,
                        void (*on_remove)(struct sock* sk, skbuff* skb));
int skb_discard_received(struct sock* sk, skbuff* skb, unsigned flags);
void skb_free_datagram(struct sock* sk, skbuff* skb);
u32 datagram_poll(file* f, socket* sock, poll_table* pt);
u32 datagram_poll_on_queue(file* f, socket* sock, poll_table* pt, skbuff_queue* q);
long sock_rcvtimeo(const struct sock* sk, bool noblock);
// Sleeps (socket lock released) until cond holds, the time-out runs out or
// a signal arrives.
int sk_wait_event_for(struct sock* sk, long* timeo, bool (*cond)(struct sock*, void*), void* arg);
long sock_sndtimeo(const struct sock* sk, bool noblock);
int sock_intr_errno(long timeo);
int sock_error(struct sock* sk);
void sock_recv_cmsgs(msghdr* msg, struct sock* sk, skbuff* skb);
void __sock_recv_cmsgs(msghdr* msg, struct sock* sk, skbuff* skb);
void __sock_recv_timestamp(msghdr* msg, struct sock* sk, skbuff* skb);
void __sock_recv_wifi_status(msghdr* msg, struct sock* sk, skbuff* skb);
// The time stamps and the wifi status that a received or error-queue
// buffer gives the socket's reader.
void sock_recv_stamps_and_status(msghdr* msg, struct sock* sk, skbuff* skb);
s64 sk_hwtstamp_from_device(const struct sock* sk, const skbuff* skb, int* ifindex);
int sock_gettstamp(socket* sock, user_ptr<void> userstamp, bool timeval, bool time32);
void sk_stamp_write(struct sock* sk, s64 t);
void sk_timestamp_enable(struct sock* sk, int flag);
void sk_timestamp_disable(struct sock* sk, unsigned long mask);
void sk_rx_timestamp_set(struct sock* sk, int option, bool on);
int put_cmsg(msghdr* msg, int level, int type, int len, const void* data);
// put_cmsg that refuses with -ETOOSMALL instead of cutting the data.
int put_cmsg_exact(msghdr* msg, int level, int type, int len, const void* data);
int sock_no_socketpair(socket* a, socket* b);
int sock_no_accept(socket* sock, socket* newsock, proto_accept_arg* arg);
int sock_no_listen(socket* sock, int backlog);
int sock_no_shutdown(socket* sock, int how);
int sock_no_mmap(file* f, socket* sock, vm_area_struct* vma);
int sock_no_bind(socket* sock, sockaddr* addr, int len);
int sock_no_connect(socket* sock, sockaddr* addr, int len, int flags);
int sock_no_getname(socket* sock, sockaddr* addr, int peer);
int sock_no_sendmsg(socket* sock, msghdr* m, size_t len);
int sock_no_recvmsg(socket* sock, msghdr* m, size_t len, int flags);
int sk_peek_offset_set(struct sock* sk, int val);
// The generic ioctl: the protocol's ioctl on a kernel int copied out to arg.
int sk_ioctl_via_proto(struct sock* sk, unsigned cmd, user_ptr<void> arg);
// The socket-level settings of one send, parsed from its control messages
// over values the caller took from the socket.
struct sock_cmsg_cookie {
    u64 transmit_time;  // 0: none
    u32 mark;
    u32 tsflags;  // bit 31: ts_key was given
    u32 ts_key;
    u32 priority;
    u32 dmabuf_id;
};
struct cmsghdr;
int sock_cmsg_send(struct sock* sk, msghdr* msg, sock_cmsg_cookie* c);
int sock_cmsg_parse_socket_level(struct sock* sk, const cmsghdr* cmsg, sock_cmsg_cookie* c);
void __sock_tx_timestamp(u32 tsflags, u8* tx_flags);
// Takes the first error-queue entry: its data, stamps and extended error
// (at level and type); bytes copied or -EAGAIN.
int sock_recv_errqueue(struct sock* sk, msghdr* msg, int len, int level, int type);
}

#define SK_MEM_QUANTUM 4096
#define SK_MEM_SEND 0
#define SK_MEM_RECV 1

// Memory accounting: protocol pages, ownership of buffers, send-buffer
// allocation, page fragments, option memory and reserve sockets.
extern int sysctl_mem_pcpu_rsv;
extern "C" {
int sk_mem_charge_pages(struct sock* sk, int size, int kind);
void sk_mem_release_pages(struct sock* sk, int bytes);
void sk_mem_lower(struct sock* sk, int pages);
void sk_mem_reclaim_surplus(struct sock* sk);
long proto_memory_allocated(const proto_record* prot);
void proto_mem_add(proto_record* prot, int pages);
void proto_mem_sub(proto_record* prot, int pages);
void sk_pressure_enter(struct sock* sk);
void sk_pressure_leave(struct sock* sk);
void sk_sndbuf_moderate(struct sock* sk);
void sk_wbuf_uncharge_plain(skbuff* skb);
void skb_detach_partial(skbuff* skb);
void skb_sock_ref_drop(skbuff* skb);
void skb_sock_ref_release(skbuff* skb);
skbuff* sock_wmalloc(struct sock* sk, unsigned long size, int force, gfp_t gfp);
skbuff* sock_alloc_send_pskb(struct sock* sk, unsigned long header_len, unsigned long data_len, int noblock,
                             int* errcode, int max_page_order);
static inline skbuff* sock_alloc_send_skb(struct sock* sk, unsigned long size, int noblock, int* errcode) {
    return sock_alloc_send_pskb(sk, size, 0, noblock, errcode, 0);
}
bool skb_page_frag_refill(unsigned int size, page_frag_holder* pfrag, gfp_t gfp);
bool sk_ensure_page_frag(struct sock* sk, page_frag_holder* pfrag);
void* sk_optmem_alloc(struct sock* sk, int size, gfp_t gfp);
void* sk_optmem_dup(struct sock* sk, const void* src, int size, gfp_t gfp);
void sk_optmem_free(struct sock* sk, void* mem, int size);
skbuff* sk_optbuf_alloc(struct sock* sk, unsigned long size, gfp_t gfp);
void sk_set_memalloc(struct sock* sk);
void sk_clear_memalloc(struct sock* sk);
void sk_meminfo_fill(const struct sock* sk, u32 out[9]);
extern atomic_t memalloc_socks;
}
// Bytes charged ahead and not yet used.
// A TCP socket of either Internet family.
static inline bool sk_is_tcp(const struct sock* sk) {
    return (sk->sk_family == AF_INET || sk->sk_family == AF_INET6) && sk->sk_type == SOCK_STREAM &&
           sk->sk_protocol == 6;
}
static inline bool sk_has_account(const struct sock* sk) { return sk->sk_prot && sk->sk_prot->memory_allocated; }
static inline void sk_mem_charge(struct sock* sk, int size) {
    if (sk_has_account(sk)) sk->sk_forward_alloc -= size;
}
static inline void sk_mem_uncharge(struct sock* sk, int size) {
    if (sk_has_account(sk)) sk->sk_forward_alloc += size;
}
static inline bool sk_wmem_schedule(struct sock* sk, int size) {
    return !sk_has_account(sk) || size <= sk->sk_forward_alloc || sk_mem_charge_pages(sk, size, SK_MEM_SEND);
}
static inline bool sk_rmem_schedule(struct sock* sk, skbuff* skb, int size) {
    return !sk_has_account(sk) || size <= sk->sk_forward_alloc || sk_mem_charge_pages(sk, size, SK_MEM_RECV) ||
           skb->from_reserves;
}

// The socket's cached route.
struct dst_record;
extern "C" {
void sk_dst_store(struct sock* sk, dst_record* dst);
dst_record* sk_dst_get_checked(struct sock* sk, u32 cookie);
// The cached route without a reference, dropped when its check fails.
dst_record* sk_dst_revalidate(struct sock* sk, u32 cookie);
void sk_adopt_route_caps(struct sock* sk, dst_record* dst);
}

// The socket's cookie, assigned on first use.
extern "C" u64 sock_gen_cookie(struct sock* sk);
// Devices of a namespace by name (its index, 0 when none) and by index.
int dev_index_by_name(net* ns, const char* name);
int dev_name_by_index(net* ns, int ifindex, char* name);

// Netlink's control block inside a buffer.
struct netlink_buffer_params {
    ucred creds;
    u32 portid;
    u32 dst_group;
    u32 flags;
    struct sock* sk;
    bool nsid_is_set;
    int nsid;
};
static_assert(sizeof(netlink_buffer_params) <= 48);
#define NETLINK_CB(skb) (*(netlink_buffer_params*)&((skb)->control_block))
#define NETLINK_SKB_DST 0x8

// Files passed with one message.
#define SCM_MAX_FD 253
struct inflight_edge;
struct user_record;
struct scm_file_list {
    short count;
    short max;
    // Kept by the local-socket family while the files are in flight: how
    // many are local sockets, whether the list's edges are in the in-flight
    // graph, whether the collector purged its buffer, the records prepared
    // for the graph, and the sender charged with the files.
    short count_local;
    bool in_graph, purged;
    list_head spare_vertices;
    inflight_edge* edges;
    user_record* user;
    struct file* fp[SCM_MAX_FD];
};
// A list of no files yet, owned by no one.
void scm_file_list_init(scm_file_list* fpl);
scm_file_list* scm_file_list_dup(const scm_file_list* fpl);
void scm_file_list_free(scm_file_list* fpl);

struct pid;
struct scm_record {
    ucred creds;
    bool have_creds;
    scm_file_list* fp;
    pid* pid;
};
int scm_parse_control_msgs(socket* sock, msghdr* msg, scm_record* scm, bool forcecreds);
// Delivers credentials (when the socket asks for them) and files, then
// releases what is left of the cookie.
void scm_recv(socket* sock, msghdr* msg, scm_record* scm, int flags);
void scm_release(scm_record* scm);
// A sender's pid travels in a buffer as the initial pid namespace numbers
// it; a receiver sees it as its own pid namespace does (0 when the process
// is gone or outside that namespace).
int scm_sender_pid_nr(const scm_record* scm);
int scm_pid_seen_by_receiver(int initial_nr);
void scm_release_files(scm_record* scm);
// scm_recv, then the sender's process as a pidfd when the socket asked for it.
void scm_recv_local(socket* sock, msghdr* msg, scm_record* scm, int flags);
