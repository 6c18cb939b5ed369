// What the handshake files share: handler classes, requests and the
// per-namespace queue of requests waiting for an agent.
#pragma once

#include <orvex/genetlink.h>
#include <orvex/handshake.h>
#include <orvex/list.h>
#include <orvex/rhashtable.h>
#include <orvex/spinlock.h>

struct file;
struct net;
struct sock;
struct hs_request;

// Commands and attributes of the "handshake" family.
enum { HANDSHAKE_CMD_READY = 1, HANDSHAKE_CMD_ACCEPT = 2, HANDSHAKE_CMD_DONE = 3 };
enum {
    HANDSHAKE_A_ACCEPT_SOCKFD = 1,
    HANDSHAKE_A_ACCEPT_HANDLER_CLASS = 2,
    HANDSHAKE_A_ACCEPT_MESSAGE_TYPE = 3,
    HANDSHAKE_A_ACCEPT_TIMEOUT = 4,
    HANDSHAKE_A_ACCEPT_AUTH_MODE = 5,
    HANDSHAKE_A_ACCEPT_PEER_IDENTITY = 6,
    HANDSHAKE_A_ACCEPT_CERTIFICATE = 7,
    HANDSHAKE_A_ACCEPT_PEERNAME = 8,
    HANDSHAKE_A_ACCEPT_KEYRING = 9,
    HANDSHAKE_A_ACCEPT_MAX = 9,
};
enum { HANDSHAKE_A_X509_CERT = 1, HANDSHAKE_A_X509_PRIVKEY = 2 };
enum { HANDSHAKE_A_DONE_STATUS = 1, HANDSHAKE_A_DONE_SOCKFD = 2, HANDSHAKE_A_DONE_REMOTE_AUTH = 3, HANDSHAKE_A_DONE_MAX = 3 };

// One handler class.
struct hs_protocol {
    u32 handler_class;
    size_t privsize;
    unsigned long flags;  // bit 0: announce new requests
    int (*accept)(hs_request* req, genl_info* info, int fd);
    void (*done)(hs_request* req, int status, genl_info* info);
    void (*destroy)(hs_request* req);
};
#define HS_F_PROTO_NOTIFY 0x1

// One socket under handshake.
struct hs_request {
    list_head pending_link;
    rhash_head table_link;
    unsigned long flags;  // bit 0 completed, bit 1 session established
    const hs_protocol* proto;
    file* file;
    struct sock* sk;
    void (*saved_destruct)(struct sock* sk);
    alignas(8) u8 priv[];
};
enum { HS_R_COMPLETED = 0, HS_R_SESSION = 1 };

// The requests of one namespace that wait for an agent.
struct hs_net_state {
    spinlock_t lock;
    int pending;
    int pending_max;
    list_head requests;
    unsigned long flags;  // bit 0: draining
};
enum { HS_NET_DRAINING = 0 };

static inline void* hs_req_private(hs_request* req) { return req->priv; }

extern genl_family handshake_nl_family;
void hs_family_prepare();

hs_net_state* hs_net_state_of(const net* ns);
hs_request* hs_request_new(const hs_protocol* proto, gfp_t flags);
int hs_request_queue(socket* sock, hs_request* req, gfp_t flags);
void hs_request_finish(hs_request* req, int status, genl_info* info);
bool hs_request_abort(struct sock* sk);
hs_request* hs_request_find(const struct sock* sk);
hs_request* hs_request_take(net* ns, hs_net_state* hn, u32 handler_class);
void hs_request_free(hs_request* req);
int hs_announce(net* ns, const hs_protocol* proto, gfp_t flags);
void hs_sock_teardown(struct sock* sk);
