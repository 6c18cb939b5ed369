// TCP fast open: cookies made from keyed hashes of the peer's addresses,
// data carried by a SYN and handed to a child socket before the handshake
// ends, the client's deferred connect and the black-hole detector.
#pragma once

#include <orvex/rcupdate.h>
#include <orvex/siphash.h>
#include <orvex/tcp_loss.h>

struct msghdr;

// "tcp_fastopen" bits.
#define TFO_CLIENT_ENABLE 0x1
#define TFO_SERVER_ENABLE 0x2
#define TFO_CLIENT_NO_COOKIE 0x4
#define TFO_SERVER_COOKIE_NOT_REQD 0x200
#define TFO_SERVER_WO_SOCKOPT1 0x400

#define TCP_FASTOPEN_KEY_LENGTH 16
#define TCP_FASTOPEN_KEY_MAX 2
#define TCP_FASTOPEN_COOKIE_SIZE 8
#define TCP_FASTOPEN_COOKIE_MIN 4
#define TCP_FASTOPEN_COOKIE_MAX 16
#define TCP_RST_HOLD 60000  // ticks a request that drew a reset holds its queue place

// Option kinds and the experimental option's magic.
#define TCPOPT_FASTOPEN 34
#define TCPOPT_EXP 254
#define TCPOPT_FASTOPEN_MAGIC 0xF989

// Socket options of level 6.
#define TCP_FASTOPEN 23
#define TCP_FASTOPEN_CONNECT 30
#define TCP_FASTOPEN_KEY 33
#define TCP_FASTOPEN_NO_COOKIE 34

#define MSG_FASTOPEN 0x20000000

struct tcp_fastopen_keys {
    siphash_key_t key[TCP_FASTOPEN_KEY_MAX];
    int num;
    rcu_head rcu;
};

// A client's pending fast-open send.
struct tcp_fastopen_request {
    tcp_fastopen_cookie cookie;
    msghdr* data;  // the message whose first bytes ride in the SYN, none after connect
    size_t size;
    int copied;
    zc_record_base* zc_record;  // the send's zero-copy record, if any
};

extern "C" {
struct sock* tcp_fastopen_accept_syn(struct sock* sk, skbuff* skb, conn_request* req, tcp_fastopen_cookie* foc,
                                     const struct dst_record* dst);
void tcp_fastopen_cookie_make(const conn_request* req, const skbuff* syn, const siphash_key_t* key,
                              tcp_fastopen_cookie* foc);
bool tcp_fastopen_client_cookie(struct sock* sk, u16* mss, tcp_fastopen_cookie* cookie);
bool tcp_fastopen_connect_defer(struct sock* sk, int* err);
bool tcp_fastopen_no_cookie_ok(const struct sock* sk, const struct dst_record* dst, int flag);
void tcp_fastopen_request_remove(struct sock* sk, conn_request* req, bool reset);
int tcp_fastopen_key_set(net* ns, struct sock* sk, const void* primary, const void* backup);
// The socket's own keys, else (ns not null) the namespace's: their count.
int tcp_fastopen_key_get(net* ns, struct sock* sk, u8* keys_out);
void tcp_fastopen_key_init_once(net* ns);
void tcp_fastopen_key_drop_sock(struct sock* sk);
void tcp_fastopen_key_drop_net(net* ns);
void tcp_fastopen_blackhole_mark(struct sock* sk);
bool tcp_fastopen_blackhole_active(struct sock* sk);
bool tcp_fastopen_timeout_check(struct sock* sk, bool expired);
void tcp_fastopen_ooo_fin_check(struct sock* sk);
// The pieces the TCP paths call.
void tcp_fastopen_cookie_parse(const skbuff* skb, tcp_fastopen_cookie* foc);
unsigned tcp_fastopen_option_size(const tcp_fastopen_cookie* foc);
void tcp_fastopen_option_write(u8* p, const tcp_fastopen_cookie* foc);
int tcp_send_fastopen(struct sock* sk, msghdr* msg, int* copied, size_t size, zc_record_base* zc_record);
int tcp_send_syn_data(struct sock* sk, skbuff* syn);
void tcp_fastopen_synack_seen(struct sock* sk, skbuff* synack);
void tcp_fastopen_queue_syn_data(struct sock* sk, skbuff* skb);
void tcp_fastopen_queue_tune(struct sock* sk, int backlog);
void tcp_fastopen_request_free(struct sock* sk);
int tcp_fastopen_keys_show(net* ns, char* buf, size_t size);
int tcp_fastopen_keys_parse(net* ns, const char* text);
}
extern "C" {
bool tcp_fastopen_conn_request(struct sock* sk, skbuff* skb, conn_request* req, const struct dst_record* dst);
void tcp_fastopen_sock_destroy(struct sock* sk);
void tcp_fastopen_rst_flush(struct sock* sk);
void tcp_fastopen_synack_timer(struct sock* sk);
void tcp_fastopen_child_established(struct sock* sk);
}
extern "C" void tcp_fastopen_disconnect(struct sock* sk);
