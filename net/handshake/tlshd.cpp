// TLS handshakes through the "tlshd" agent: hellos queue a request, the
// accept reply carries its parameters, done reports the status and the
// peer's identities to the consumer.
#include <orvex/errno.h>
#include <orvex/key.h>
#include <orvex/skbuff.h>
#include <orvex/socket.h>
#include <orvex/string.h>
#include <orvex/uio.h>

#include "internal.h"

namespace {

// Adapts the generic request queue to TLS. The hello functions copy the consumer's parameters into
// this structure, which lives in the private area at the end of an hs_request, and queue it;
// tls_hs_on_accept later turns it into the reply for the agent, and tls_hs_on_done passes the
// outcome to the consumer's callback. A successful handshake also sets the session bit, which
// tls_handshake_close clears again when it sends the closing alert. The remaining functions read
// alerts and record types for the consumer.
struct tls_hs_request {
    tls_done_fn done;
    void* data;
    u32 msg_type;
    unsigned timeout_ms;
    u32 auth_mode;
    const char* peername;
    s32 keyring;
    s32 certificate;
    s32 privkey;
    unsigned num_peerids;
    s32 peerid[TLS_HS_MAX_PEERIDS];
};

tls_hs_request* tls_req(hs_request* req) { return (tls_hs_request*)hs_req_private(req); }

// Links the request's keyring into the caller's process keyring.
int tls_link_keyring(s32 keyring) {
    key_ref_t process = user_key_lookup(-2, KEY_LOOKUP_CREATE, 3);
    if (IS_ERR(process)) return (int)PTR_ERR(process);
    key_ref_t ring = user_key_lookup(keyring, KEY_LOOKUP_CREATE, 5);
    if (IS_ERR(ring)) {
        key_ref_put(process);
        return (int)PTR_ERR(ring);
    }
    int err = keyring_link_key(key_ref_to_ptr(process), key_ref_to_ptr(ring));
    key_ref_put(ring);
    key_ref_put(process);
    return err;
}

int tls_hs_on_accept(hs_request* req, genl_info* info, int fd) {
    tls_hs_request* t = tls_req(req);
    // Zero stands for no keyring. Linking comes before the reply is built, so the agent is not
    // sent a keyring number whose link failed.
    if (t->keyring) {
        int err = tls_link_keyring(t->keyring);
        if (err) return err;
    }
    skbuff* skb = genlmsg_new(3840, GFP_KERNEL);
    if (!skb) return -ENOMEM;
    void* hdr = genlmsg_put(skb, info->snd_portid, info->snd_seq, &handshake_nl_family, 0, HANDSHAKE_CMD_ACCEPT);
    // The descriptor number is only reserved at this point; hs_cmd_accept installs the file once
    // this function has returned 0. After the first failed put, bad stops the later ones and the
    // whole message is dropped with -EMSGSIZE.
    int bad = !hdr || nla_put_u32(skb, HANDSHAKE_A_ACCEPT_SOCKFD, (u32)fd) ||
              nla_put_u32(skb, HANDSHAKE_A_ACCEPT_MESSAGE_TYPE, t->msg_type);
    if (!bad && t->peername) bad = nla_put_string(skb, HANDSHAKE_A_ACCEPT_PEERNAME, t->peername);
    if (!bad && t->timeout_ms) bad = nla_put_u32(skb, HANDSHAKE_A_ACCEPT_TIMEOUT, t->timeout_ms);
    if (!bad && t->keyring) bad = nla_put_u32(skb, HANDSHAKE_A_ACCEPT_KEYRING, (u32)t->keyring);
    if (!bad) bad = nla_put_u32(skb, HANDSHAKE_A_ACCEPT_AUTH_MODE, t->auth_mode);
    if (!bad && t->auth_mode == HANDSHAKE_AUTH_PSK)
        for (unsigned i = 0; i < t->num_peerids && !bad; i++)
            bad = nla_put_u32(skb, HANDSHAKE_A_ACCEPT_PEER_IDENTITY, (u32)t->peerid[i]);
    // Certificate and key travel together in one nested attribute, so if just one is set the other
    // is sent as 0. With both unset the nest is left out.
    if (!bad && t->auth_mode == HANDSHAKE_AUTH_X509 && (t->certificate || t->privkey)) {
        nlattr* nest = nla_nest_start(skb, HANDSHAKE_A_ACCEPT_CERTIFICATE);
        bad = !nest || nla_put_u32(skb, HANDSHAKE_A_X509_CERT, (u32)t->certificate) ||
              nla_put_u32(skb, HANDSHAKE_A_X509_PRIVKEY, (u32)t->privkey);
        if (!bad) nla_nest_end(skb, nest);
    }
    if (bad) {
        kfree_skb(skb);
        return -EMSGSIZE;
    }
    genlmsg_end(skb, hdr);
    int err = genlmsg_reply(skb, info);
    return err < 0 ? err : 0;
}

void tls_hs_on_done(hs_request* req, int status, genl_info* info) {
    tls_hs_request* t = tls_req(req);
    // Set first so that the consumer gets a defined value when the agent names no peer, or when
    // info is null because the request ended without an agent's report.
    t->peerid[0] = TLS_NO_PEERID;
    if (info && info->nlhdr) {
        const nlattr* head = (const nlattr*)genlmsg_data(info->genlhdr);
        // What is left after the two headers is attributes. With headers of 16 and 4 bytes, a
        // message of 36 leaves 16, enough for two u32 attributes of 8 bytes each.
        int len = (int)info->nlhdr->nlmsg_len - NLMSG_HDRLEN - GENL_HDRLEN;
        const nlattr* a;
        int rem;
        unsigned n = 0;
        // The raw message is walked because REMOTE_AUTH may be repeated, while the parsed table
        // has one slot per type. Identities beyond the array's size are counted but not stored,
        // and the count is cut back afterwards.
        nla_for_each_attr(a, head, len, rem) {
            if (nla_type(a) != HANDSHAKE_A_DONE_REMOTE_AUTH) continue;
            if (n < TLS_HS_MAX_PEERIDS) t->peerid[n] = (s32)nla_get_u32(a);
            n++;
        }
        t->num_peerids = n < TLS_HS_MAX_PEERIDS ? n : TLS_HS_MAX_PEERIDS;
    }
    // Set before the callback, so a consumer that closes the session from inside it still gets the
    // closing alert sent.
    if (!status) __atomic_fetch_or(&req->flags, 1ul << HS_R_SESSION, __ATOMIC_SEQ_CST);
    t->done(t->data, status, t->peerid[0]);
}

const hs_protocol tls_hs_protocol = {
    .handler_class = HANDSHAKE_HANDLER_CLASS_TLSHD,
    .privsize = sizeof(tls_hs_request),
    .flags = HS_F_PROTO_NOTIFY,
    .accept = tls_hs_on_accept,
    .done = tls_hs_on_done,
    .destroy = nullptr,
};

void tls_hs_fill(tls_hs_request* t, const tls_hs_params* p) {
    t->done = p->done;
    t->data = p->data;
    t->timeout_ms = p->timeout_ms;
    // Only the pointer is kept, so the consumer's string must stay valid until the accept reply
    // has been built.
    t->peername = p->peername;
    t->keyring = p->keyring;
    t->certificate = 0;
    t->privkey = 0;
    t->num_peerids = 0;
}

int tls_hello(const tls_hs_params* p, gfp_t flags, u32 msg_type, u32 auth_mode) {
    hs_request* req = hs_request_new(&tls_hs_protocol, flags);
    if (!req) return -ENOMEM;
    tls_hs_request* t = tls_req(req);
    tls_hs_fill(t, p);
    t->msg_type = msg_type;
    t->auth_mode = auth_mode;
    if (auth_mode == HANDSHAKE_AUTH_X509) {
        t->certificate = p->certificate;
        t->privkey = p->privkey;
    }
    // The queue owns req from here on and frees it on failure, so there is no cleanup in this
    // function.
    return hs_request_queue(p->sock, req, flags);
}

}  // namespace

extern "C" int tls_client_hello_anon(const tls_hs_params* p, gfp_t flags) {
    return tls_hello(p, flags, HANDSHAKE_MSG_TYPE_CLIENTHELLO, HANDSHAKE_AUTH_UNAUTH);
}

extern "C" int tls_client_hello_x509(const tls_hs_params* p, gfp_t flags) {
    return tls_hello(p, flags, HANDSHAKE_MSG_TYPE_CLIENTHELLO, HANDSHAKE_AUTH_X509);
}

extern "C" int tls_server_hello_x509(const tls_hs_params* p, gfp_t flags) {
    return tls_hello(p, flags, HANDSHAKE_MSG_TYPE_SERVERHELLO, HANDSHAKE_AUTH_X509);
}

extern "C" bool tls_handshake_cancel(socket* sock) { return hs_request_abort(sock->sk); }

namespace {

constexpr int SOL_TLS = 282, TLS_SET_RECORD_TYPE = 1, TLS_GET_RECORD_TYPE = 2;
constexpr u8 TLS_RECORD_TYPE_ALERT = 21;

int tls_send_alert(socket* sock, u8 level, u8 description) {
    u8 alert[2] = {level, description};
    alignas(8) u8 ctl[16] = {};
    cmsghdr* c = (cmsghdr*)ctl;
    c->cmsg_len = sizeof(cmsghdr) + 1;
    c->cmsg_level = SOL_TLS;
    c->cmsg_type = TLS_SET_RECORD_TYPE;
    ctl[sizeof(cmsghdr)] = TLS_RECORD_TYPE_ALERT;
    msghdr msg{};
    msg.msg_flags = MSG_DONTWAIT;
    msg.msg_control = ctl;
    msg.msg_controllen = sizeof(cmsghdr) + 1;
    kvec v = {alert, sizeof(alert)};
    int r = kernel_sendmsg(sock, &msg, &v, 1, sizeof(alert));
    // A positive byte count becomes 0, while zero and negative errors are returned as they are.
    // MSG_DONTWAIT makes a full send buffer an error instead of a wait.
    return r > 0 ? 0 : r;
}

}  // namespace

extern "C" void tls_handshake_close(socket* sock) {
    hs_request* req = hs_request_find(sock->sk);
    if (!req) return;
    // Clearing and testing the bit in one atomic step means repeated or concurrent closes send the
    // alert once. Level 1 with description 0 is the TLS close_notify warning.
    if (__atomic_fetch_and(&req->flags, ~(1ul << HS_R_SESSION), __ATOMIC_SEQ_CST) & (1ul << HS_R_SESSION))
        tls_send_alert(sock, 1, 0);
}

// Both outputs stay 0 if the buffer is not a kvec or its first segment has fewer than two bytes.
// Test the level to tell this apart from a real alert, because description 0 is also close_notify,
// while TLS levels are 1 and 2.
extern "C" void tls_alert_recv(socket*, msghdr* msg, u8* level, u8* description) {
    const iov_iter* it = &msg->msg_iter;
    *level = *description = 0;
    if (it->iter_type != ITER_KVEC || !it->kvec || it->kvec->iov_len < 2) return;
    const u8* data = (const u8*)it->kvec->iov_base;
    *level = data[0];
    *description = data[1];
}

// Returns 0 for a control message of another kind; otherwise the record type is the byte right
// after the header, for instance 21 for an alert.
extern "C" u8 tls_get_record_type(socket*, const cmsghdr* cmsg) {
    if (cmsg->cmsg_level != SOL_TLS || cmsg->cmsg_type != TLS_GET_RECORD_TYPE) return 0;
    return *((const u8*)cmsg + sizeof(cmsghdr));
}
