// TLS handshake requests of a consumer holding a connected lo TCP socket,
// served by a test agent on a netlink socket joined to "tlshd": the
// announcement, accept with the socket as a descriptor, done with and
// without a status, cancellation, the pending limit and the closing alert.
#include <orvex/errno.h>
#include <orvex/fs.h>
#include <orvex/handshake.h>
#include <orvex/inet_sock.h>
#include <orvex/interrupt.h>
#include <orvex/ktest.h>
#include <orvex/net_namespace.h>
#include <orvex/netdevice.h>
#include <orvex/rtnetlink.h>
#include <orvex/sock.h>
#include <orvex/socket.h>
#include <orvex/string.h>

#include "internal.h"

namespace {

// ---- a connected pair over lo ----

struct conn {
    socket* listener;
    socket* server;
    socket* client;  // owned by client_file
    file* client_file;
};

// The listener takes a free port from the kernel: any fixed one may be the
// local port that connect gave a client still open.
void lo_up() {
    local_irq_enable();
    rtnl_lock();
    // Opening a device needs the rtnl lock. The result is ignored, so a failure here would show up
    // later as a connection that can't be made.
    dev_open(init_net.loopback_dev, nullptr);
    rtnl_unlock();
}

// Returns false at the first step that fails. The fields are zeroed first so that conn_close can
// tell which ones were filled in.
bool conn_open(conn* c) {
    memset(c, 0, sizeof(*c));
    lo_up();
    sockaddr_in a = {AF_INET, 0, 0x7f000001u, {}};
    // Binding to port 0 lets the kernel choose, and kernel_getsockname then writes the chosen port
    // into the same address. The connect below reuses that address, so this order matters.
    if (sock_create_kern(&init_net, AF_INET, SOCK_STREAM, IPPROTO_TCP, &c->listener) ||
        kernel_bind(c->listener, (sockaddr*)&a, sizeof(a)) || kernel_getsockname(c->listener, (sockaddr*)&a) < 0 ||
        kernel_listen(c->listener, 4))
        return false;
    if (sock_create_kern(&init_net, AF_INET, SOCK_STREAM, IPPROTO_TCP, &c->client)) return false;
    if (kernel_connect(c->client, (sockaddr*)&a, sizeof(a), 0)) return false;
    // One thread plays both ends: connect completes against the listener's backlog, and only then
    // does accept pick up the waiting connection.
    if (kernel_accept(c->listener, &c->server, 0)) return false;
    // The client needs a file because the agent receives the socket as a descriptor. From here on
    // the socket goes away through fput, not sock_release.
    c->client_file = sock_alloc_file(c->client, 0, nullptr);
    return !IS_ERR(c->client_file);
}

void conn_close(conn* c) {
    // Drops only this helper's reference. A descriptor that the agent was given holds its own, so
    // the tests call close_fd on it first.
    if (c->client_file && !IS_ERR(c->client_file)) fput(c->client_file);
    if (c->server) sock_release(c->server);
    if (c->listener) sock_release(c->listener);
}

int send_byte(socket* s, u8 b) {
    msghdr m{};
    kvec v = {&b, 1};
    return kernel_sendmsg(s, &m, &v, 1, 1);
}

int recv_bytes(socket* s, u8* buf, unsigned n, int flags) {
    msghdr m{};
    kvec v = {buf, n};
    return kernel_recvmsg(s, &m, &v, 1, n, flags);
}

// ---- the consumer ----

struct outcome {
    // A count rather than a flag, so that a second completion of the same request would be
    // noticed.
    int calls;
    int status;
    s32 peerid;
};

void consumer_done(void* data, int status, s32 peerid) {
    outcome* o = (outcome*)data;
    o->calls++;
    o->status = status;
    o->peerid = peerid;
}

// The outcome is handed over as the callback's data, so it must outlive the request. A timeout of
// 0 means that none is asked for.
int hello(conn* c, outcome* o, unsigned timeout_ms = 0, const char* peer = nullptr) {
    tls_hs_params p{};
    p.sock = c->client;
    p.done = consumer_done;
    p.data = o;
    p.timeout_ms = timeout_ms;
    p.peername = peer;
    return tls_client_hello_anon(&p, GFP_KERNEL);
}

// ---- the agent ----

alignas(4) u8 agent_buf[1024];
// Each request takes the next number, but replies are not matched against it, so requests on a
// socket must go one at a time.
u32 agent_seq = 1;

socket* agent_open() {
    socket* s = nullptr;
    if (sock_create_kern(&init_net, AF_NETLINK, SOCK_RAW, NETLINK_GENERIC, &s)) return nullptr;
    // Group numbers count from 1 while the bind mask counts bits from 0: group 5 would be bit 4,
    // or 0x10. This form of joining reaches only groups 1 to 32.
    unsigned group = handshake_nl_family.mcgrp_offset + HANDSHAKE_HANDLER_CLASS_TLSHD;
    sockaddr_nl a = {AF_NETLINK, 0, 0, 1u << (group - 1)};
    if (kernel_bind(s, (sockaddr*)&a, sizeof(a))) {
        sock_release(s);
        return nullptr;
    }
    return s;
}

// Appends one 32-bit attribute.
unsigned put_u32(u8* at, u16 type, u32 v) {
    nlattr* a = (nlattr*)at;
    // The length covers the 4-byte header and the 4-byte value. Being a multiple of 4 it needs no
    // padding, so callers can append the next attribute right at the returned offset.
    a->nla_len = 8;
    a->nla_type = type;
    memcpy(at + 4, &v, 4);
    return 8;
}

struct reply {
    int error;      // of the acknowledgement
    int cmd;        // of the message before it, 0 when none
    // Points into agent_buf, so the attributes have to be read before the next receive into that
    // buffer.
    const u8* attrs;
    int attrs_len;
};

// Sends a request of the family with the attributes; collects its reply
// message (when any) and acknowledgement.
reply agent_request(socket* s, u8 cmd, const u8* attrs, unsigned alen) {
    // The headers take 16 + 4 bytes and the largest attribute buffer in use is the 64 bytes of
    // agent_done, so a message needs at most 84.
    alignas(4) u8 msg[128] = {};
    nlmsghdr* h = (nlmsghdr*)msg;
    h->nlmsg_len = NLMSG_HDRLEN + GENL_HDRLEN + alen;
    h->nlmsg_type = (u16)handshake_nl_family.id;
    // The acknowledgement is asked for even on success, where it carries error 0; it is what ends
    // the receive loop below.
    h->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
    h->nlmsg_seq = agent_seq++;
    genlmsghdr* g = (genlmsghdr*)(msg + NLMSG_HDRLEN);
    g->cmd = cmd;
    g->version = 1;
    if (alen) memcpy(msg + NLMSG_HDRLEN + GENL_HDRLEN, attrs, alen);
    sockaddr_nl to = {AF_NETLINK, 0, 0, 0};
    msghdr m{};
    m.msg_name = &to;
    m.msg_namelen = sizeof(to);
    kvec v = {msg, h->nlmsg_len};
    // -1000 is not a result that the tests expect, so a failed send or a missing acknowledgement
    // can't pass for an answer from the family.
    reply r = {-1000, 0, nullptr, 0};
    if (kernel_sendmsg(s, &m, &v, 1, h->nlmsg_len) < 0) return r;
    // Announcements waiting on the socket are passed over.
    for (int i = 0; i < 8; i++) {
        msghdr in{};
        kvec iv = {agent_buf, sizeof(agent_buf)};
        // Netlink handles the request inside the send, so the answers are already queued and an
        // empty queue means that nothing more will come.
        int n = kernel_recvmsg(s, &in, &iv, 1, sizeof(agent_buf), MSG_DONTWAIT);
        if (n < NLMSG_HDRLEN) break;
        nlmsghdr* rh = (nlmsghdr*)agent_buf;
        // Tested before the command is looked at, because an acknowledgement carries an nlmsgerr
        // where other messages have their generic netlink header.
        if (rh->nlmsg_type == NLMSG_ERROR) {
            r.error = ((nlmsgerr*)(agent_buf + NLMSG_HDRLEN))->error;
            break;
        }
        if (((genlmsghdr*)(agent_buf + NLMSG_HDRLEN))->cmd == HANDSHAKE_CMD_READY) continue;
        // The reply stays in the buffer's upper half for the caller.
        memcpy(agent_buf + 512, agent_buf, (unsigned)n < 512 ? (unsigned)n : 512);
        // The message was copied up because the next receive, which brings the acknowledgement,
        // writes over the start of the buffer.
        r.cmd = ((genlmsghdr*)(agent_buf + 512 + NLMSG_HDRLEN))->cmd;
        r.attrs = agent_buf + 512 + NLMSG_HDRLEN + GENL_HDRLEN;
        // Takes the 20 header bytes off the message length, so a message of 52 bytes has 32 bytes
        // of attributes.
        r.attrs_len = (int)rh->nlmsg_len - NLMSG_HDRLEN - GENL_HDRLEN;
    }
    return r;
}

// The handler class of a waiting announcement, -1 without one.
int agent_ready(socket* s) {
    msghdr in{};
    kvec iv = {agent_buf, sizeof(agent_buf)};
    int n = kernel_recvmsg(s, &in, &iv, 1, sizeof(agent_buf), MSG_DONTWAIT);
    // The shortest useful announcement is 16 + 4 header bytes and one 8-byte attribute, 28 in all.
    if (n < NLMSG_HDRLEN + GENL_HDRLEN + 8) return -1;
    if (((genlmsghdr*)(agent_buf + NLMSG_HDRLEN))->cmd != HANDSHAKE_CMD_READY) return -1;
    const nlattr* a = nla_find((const nlattr*)(agent_buf + NLMSG_HDRLEN + GENL_HDRLEN), n - NLMSG_HDRLEN - GENL_HDRLEN,
                               HANDSHAKE_A_ACCEPT_HANDLER_CLASS);
    return a ? (int)nla_get_u32(a) : -1;
}

// The default stands for an absent attribute, which lets a test check that something was left out
// of the reply.
int attr_u32(const reply& r, int type, u32 missing = 0xdeadbeef) {
    const nlattr* a = nla_find((const nlattr*)r.attrs, r.attrs_len, type);
    return a ? (int)nla_get_u32(a) : (int)missing;
}

reply agent_accept(socket* s, u32 cls) {
    u8 attrs[8];
    // put_u32 fills the buffer while the arguments are evaluated, so the attribute is in place
    // before the request is sent.
    return agent_request(s, HANDSHAKE_CMD_ACCEPT, attrs, put_u32(attrs, HANDSHAKE_A_ACCEPT_HANDLER_CLASS, cls));
}

// Done for the descriptor; status < 0 leaves the status out.
int agent_done(socket* s, int fd, int status, const u32* ids = nullptr, unsigned nids = 0) {
    // Holds eight attributes: the descriptor, the status and up to six peer identifiers. A longer
    // list needs a larger buffer.
    u8 attrs[64];
    unsigned n = put_u32(attrs, HANDSHAKE_A_DONE_SOCKFD, (u32)fd);
    // The status travels as a positive error number, 0 for success; the consumer sees it negated.
    if (status >= 0) n += put_u32(attrs + n, HANDSHAKE_A_DONE_STATUS, (u32)status);
    for (unsigned i = 0; i < nids; i++) n += put_u32(attrs + n, HANDSHAKE_A_DONE_REMOTE_AUTH, ids[i]);
    return agent_request(s, HANDSHAKE_CMD_DONE, attrs, n).error;
}

}  // namespace

// Connections open beside sockets that hold other local ports, as the
// clients of earlier connections do.
KTEST(handshake, connections_open_beside_sockets_on_other_ports) {
    lo_up();
    socket* holders[8] = {};
    for (u16 k = 0; k < 8; k++) {
        // The ports 47100 to 47107 stay bound, without listening, until both connections have been
        // opened and closed.
        sockaddr_in a = {AF_INET, htons((u16)(47100 + k)), 0x7f000001u, {}};
        KT_ASSERT(!sock_create_kern(&init_net, AF_INET, SOCK_STREAM, IPPROTO_TCP, &holders[k]));
        KT_CHECK_EQ(kernel_bind(holders[k], (sockaddr*)&a, sizeof(a)), 0);
    }
    conn c[2];
    for (auto& one : c) {
        KT_CHECK(conn_open(&one));
        conn_close(&one);
    }
    for (socket* h : holders) sock_release(h);
}

KTEST(handshake, without_an_agent_the_hello_finds_no_handler) {
    conn c;
    KT_ASSERT(conn_open(&c));
    // Saved to show that a refused hello leaves the socket's destructor as it found it, with no
    // request attached. The error is returned directly, so the consumer's callback must not run as
    // well.
    void (*destruct)(sock*) = c.client->sk->sk_destruct;
    outcome o{};
    KT_CHECK_EQ(hello(&c, &o), -ESRCH);
    KT_CHECK(c.client->sk->sk_destruct == destruct);
    KT_CHECK(!hs_request_find(c.client->sk));
    KT_CHECK_EQ(o.calls, 0);
    conn_close(&c);
}

KTEST(handshake, accept_hands_over_the_socket_and_done_reports_the_status) {
    // The agent has to join the group before the hello, which otherwise fails with -ESRCH.
    socket* agent = agent_open();
    KT_ASSERT(agent);
    conn c;
    KT_ASSERT(conn_open(&c));
    outcome o{};
    KT_CHECK_EQ(hello(&c, &o, 5000, "peer.example"), 0);
    KT_CHECK_EQ(agent_ready(agent), 1);
    KT_CHECK_EQ(hello(&c, &o), -EBUSY);  // one request per socket
    // Classes 2 and 0 are valid but have nothing pending, which differs from class 3, refused as
    // out of range. None of these attempts may use up the request that class 1 then accepts.
    KT_CHECK_EQ(agent_accept(agent, 2).error, -EAGAIN);
    KT_CHECK_EQ(agent_accept(agent, 0).error, -EAGAIN);
    KT_CHECK_EQ(agent_accept(agent, 3).error, -ERANGE);  // above the policy's maximum
    reply r = agent_accept(agent, 1);
    KT_CHECK_EQ(r.error, 0);
    KT_CHECK_EQ(r.cmd, HANDSHAKE_CMD_ACCEPT);
    int fd = attr_u32(r, HANDSHAKE_A_ACCEPT_SOCKFD);
    KT_CHECK_EQ(attr_u32(r, HANDSHAKE_A_ACCEPT_MESSAGE_TYPE), HANDSHAKE_MSG_TYPE_CLIENTHELLO);
    KT_CHECK_EQ(attr_u32(r, HANDSHAKE_A_ACCEPT_AUTH_MODE), HANDSHAKE_AUTH_UNAUTH);
    KT_CHECK_EQ(attr_u32(r, HANDSHAKE_A_ACCEPT_TIMEOUT), 5000);
    const nlattr* peer = nla_find((const nlattr*)r.attrs, r.attrs_len, HANDSHAKE_A_ACCEPT_PEERNAME);
    KT_CHECK(peer && !strcmp((const char*)nla_data(peer), "peer.example"));
    KT_CHECK_EQ(agent_accept(agent, 1).error, -EAGAIN);  // taken
    // The descriptor is the consumer's socket: a byte each way.
    int err = 0;
    // The lookup takes a reference on the file, given back by the fput below; the descriptor
    // itself stays open for the done request.
    socket* mine = sockfd_lookup(fd, &err);
    KT_ASSERT(mine);
    KT_CHECK(mine->sk == c.client->sk);
    u8 b = 0;
    KT_CHECK_EQ(send_byte(mine, 0x5a), 1);
    KT_CHECK_EQ(recv_bytes(c.server, &b, 1, 0), 1);
    KT_CHECK_EQ(b, 0x5a);
    KT_CHECK_EQ(send_byte(c.server, 0xa5), 1);
    KT_CHECK_EQ(recv_bytes(mine, &b, 1, 0), 1);
    KT_CHECK_EQ(b, 0xa5);
    fput(mine->file);
    // Only the first of the three identifiers reaches the consumer, as the peerid of 701 checked
    // below.
    const u32 ids[] = {701, 702, 703};
    KT_CHECK_EQ(o.calls, 0);
    KT_CHECK_EQ(agent_done(agent, fd, 13, ids, 3), 0);
    KT_CHECK_EQ(o.calls, 1);
    KT_CHECK_EQ(o.status, -13);
    KT_CHECK_EQ(o.peerid, 701);
    KT_CHECK(!tls_handshake_cancel(c.client));  // already done
    // A failed handshake leaves no session: closing sends nothing.
    tls_handshake_close(c.client);
    // -EAGAIN means that the connection is still open with nothing to read; an alert would have
    // given a positive count.
    KT_CHECK_EQ(recv_bytes(c.server, &b, 1, MSG_DONTWAIT), -EAGAIN);
    close_fd((unsigned)fd);
    conn_close(&c);
    sock_release(agent);
}

KTEST(handshake, done_without_status_fails_and_a_session_closes_with_one_alert) {
    socket* agent = agent_open();
    KT_ASSERT(agent);
    // The first pass leaves the status out, which must count as a failure with -EIO; the second
    // reports 0 and so leaves a session to close.
    for (int with_status = 0; with_status < 2; with_status++) {
        conn c;
        KT_ASSERT(conn_open(&c));
        outcome o{};
        KT_CHECK_EQ(hello(&c, &o), 0);
        KT_CHECK_EQ(agent_ready(agent), 1);
        reply r = agent_accept(agent, 1);
        KT_CHECK_EQ(r.error, 0);
        KT_CHECK_EQ(attr_u32(r, HANDSHAKE_A_ACCEPT_TIMEOUT), (int)0xdeadbeef);  // none asked
        int fd = attr_u32(r, HANDSHAKE_A_ACCEPT_SOCKFD);
        KT_CHECK_EQ(agent_done(agent, fd, with_status ? 0 : -1), 0);
        KT_CHECK_EQ(o.calls, 1);
        KT_CHECK_EQ(o.status, with_status ? 0 : -EIO);
        KT_CHECK_EQ(o.peerid, TLS_NO_PEERID);
        KT_CHECK_EQ(agent_done(agent, fd, 0), 0);  // a second done changes nothing
        KT_CHECK_EQ(o.calls, 1);
        // Larger than one alert on purpose: if both closes sent their two bytes, the read could
        // return 4 instead of 2.
        u8 alert[4] = {};
        tls_handshake_close(c.client);
        tls_handshake_close(c.client);
        int n = recv_bytes(c.server, alert, sizeof(alert), MSG_DONTWAIT);
        if (with_status) {
            KT_CHECK_EQ(n, 2);
            KT_CHECK(alert[0] == 1 && alert[1] == 0);  // warning, close notify
        } else {
            KT_CHECK_EQ(n, -EAGAIN);
        }
        close_fd((unsigned)fd);
        conn_close(&c);
    }
    // Done for a socket without a request.
    conn c;
    KT_ASSERT(conn_open(&c));
    int fd = get_unused_fd_flags(O_CLOEXEC);
    KT_ASSERT(fd >= 0);
    // The descriptor gets a reference of its own, which close_fd drops, so client_file remains
    // valid for conn_close.
    fd_install((unsigned)fd, get_file(c.client_file));
    KT_CHECK_EQ(agent_done(agent, fd, 0), -EBUSY);
    close_fd((unsigned)fd);
    KT_CHECK_EQ(agent_request(agent, HANDSHAKE_CMD_DONE, nullptr, 0).error, -EINVAL);  // no descriptor
    conn_close(&c);
    sock_release(agent);
}

KTEST(handshake, cancel_before_accept_and_the_pending_limit) {
    // No request is ever accepted here, but without a listening agent each hello would fail before
    // it could count as pending.
    socket* agent = agent_open();
    KT_ASSERT(agent);
    hs_net_state* hn = hs_net_state_of(&init_net);
    KT_ASSERT(hn);
    KT_CHECK_EQ(hn->pending_max, 3);  // this machine's memory gives the floor
    conn c[4];
    outcome o[4] = {};
    for (int i = 0; i < 4; i++) KT_ASSERT(conn_open(&c[i]));
    for (int i = 0; i < 3; i++) KT_CHECK_EQ(hello(&c[i], &o[i]), 0);
    // Three requests fill the limit, so the fourth is turned away and its socket has nothing to
    // cancel later.
    KT_CHECK_EQ(hello(&c[3], &o[3]), -EAGAIN);
    // Cancelling returns true only while there is a request to withdraw, so repeating it for the
    // first socket gives false.
    for (int i = 0; i < 3; i++) KT_CHECK(tls_handshake_cancel(c[i].client));
    KT_CHECK(!tls_handshake_cancel(c[0].client));
    KT_CHECK(!tls_handshake_cancel(c[3].client));  // never queued
    KT_CHECK_EQ(hn->pending, 0);
    // The announcements of the three hellos are still unread. agent_request skips them, and its
    // eight receives leave room for the acknowledgement behind them.
    KT_CHECK_EQ(agent_accept(agent, 1).error, -EAGAIN);
    for (int i = 0; i < 4; i++) {
        // A cancelled request never reports to its consumer; the true result of the cancel is the
        // only notice.
        KT_CHECK_EQ(o[i].calls, 0);
        conn_close(&c[i]);
    }
    sock_release(agent);
}
