// Routing-netlink sockets of the in-kernel tests: requests sent from a
// kernel socket, their acknowledgements with the error text, and what a
// listener received.
#pragma once

#include <orvex/netlink.h>
#include <orvex/nlattr.h>
#include <orvex/socket.h>
#include <orvex/string.h>

namespace ktest_rtnl {

alignas(8) inline u8 reply[8192];
inline int reply_len;  // the bytes of the last read
inline char ack_text[128];

// A routing socket with extended and capped acknowledgements, bound to the
// groups of the mask.
inline socket* rt_sock(u32 groups) {
    socket* s = nullptr;
    if (sock_create_kern(&init_net, AF_NETLINK, SOCK_RAW, NETLINK_ROUTE, &s)) return nullptr;
    int on = 1;
    s->ops->setsockopt(s, SOL_NETLINK, 11, as_user_ptr<const void>(&on), sizeof(on), true);  // extended acks
    s->ops->setsockopt(s, SOL_NETLINK, 10, as_user_ptr<const void>(&on), sizeof(on), true);  // capped acks
    sockaddr_nl a = {AF_NETLINK, 0, 0, groups};
    if (groups && kernel_bind(s, (sockaddr*)&a, sizeof(a))) {
        sock_release(s);
        return nullptr;
    }
    return s;
}

// The next message waiting on the socket, or none.
inline nlmsghdr* rt_recv(socket* s) {
    msghdr r{};
    kvec rv = {reply, sizeof(reply)};
    reply_len = kernel_recvmsg(s, &r, &rv, 1, sizeof(reply), MSG_DONTWAIT);
    return reply_len < 16 ? nullptr : (nlmsghdr*)reply;
}

inline bool rt_send(socket* s, const nlmsghdr* h) {
    sockaddr_nl to = {AF_NETLINK, 0, 0, 0};
    msghdr m{};
    m.msg_name = &to;
    m.msg_namelen = sizeof(to);
    kvec v = {(void*)h, h->nlmsg_len};
    return kernel_sendmsg(s, &m, &v, 1, h->nlmsg_len) == (int)h->nlmsg_len;
}

// Sends one request; returns the acknowledgement's error (1 when none came)
// with its message text in ack_text.
inline int rt_call(socket* s, const nlmsghdr* req) {
    ack_text[0] = 0;
    if (!rt_send(s, req)) return 1;
    for (;;) {
        nlmsghdr* h = rt_recv(s);
        if (!h) return 1;
        if (h->nlmsg_type != NLMSG_ERROR) continue;
        int err = ((nlmsgerr*)nlmsg_data(h))->error;
        int at = NLMSG_HDRLEN + (int)sizeof(nlmsgerr);
        if (h->nlmsg_flags & 0x200) {
            nlattr* msg = nla_find((nlattr*)((u8*)h + at), (int)h->nlmsg_len - at, 1);
            if (msg) strscpy(ack_text, (const char*)nla_data(msg), sizeof(ack_text));
        }
        return err;
    }
}

inline void drain(socket* s) {
    while (rt_recv(s)) {
    }
}

}  // namespace ktest_rtnl
