// Handshakes that kernel users of a connected socket ask a user-space
// agent to perform: the request is announced on the generic netlink
// family "handshake", the agent accepts it (getting the socket as a
// descriptor), runs the handshake and reports the status.
#pragma once

#include <orvex/gfp.h>
#include <orvex/types.h>

struct socket;
struct msghdr;
struct cmsghdr;

// Handler classes; the index of each class's multicast group.
#define HANDSHAKE_HANDLER_CLASS_NONE 0
#define HANDSHAKE_HANDLER_CLASS_TLSHD 1

// TLS message types and authentication modes.
#define HANDSHAKE_MSG_TYPE_CLIENTHELLO 1
#define HANDSHAKE_MSG_TYPE_SERVERHELLO 2
#define HANDSHAKE_AUTH_UNAUTH 1
#define HANDSHAKE_AUTH_PSK 2
#define HANDSHAKE_AUTH_X509 3

#define TLS_NO_PEERID 0
#define TLS_HS_MAX_PEERIDS 5

typedef void (*tls_done_fn)(void* data, int status, s32 peerid);

// What a consumer passes with a hello.
struct tls_hs_params {
    socket* sock;
    tls_done_fn done;
    void* data;
    const char* peername;
    unsigned timeout_ms;
    s32 keyring;
    s32 certificate;
    s32 privkey;
};

extern "C" {
int tls_client_hello_anon(const tls_hs_params* p, gfp_t flags);
int tls_client_hello_x509(const tls_hs_params* p, gfp_t flags);
int tls_server_hello_x509(const tls_hs_params* p, gfp_t flags);
bool tls_handshake_cancel(socket* sock);
void tls_handshake_close(socket* sock);
void tls_alert_recv(socket* sock, msghdr* msg, u8* level, u8* description);
u8 tls_get_record_type(socket* sock, const cmsghdr* cmsg);
}
