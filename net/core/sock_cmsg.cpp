// Socket-level control messages of a send (mark, priority, per-send
// time-stamping, transmit time, time-stamp key) parsed into a cookie, the
// transmit flags that time-stamping asks of a buffer, and the generic read
// of the error queue.
#include <orvex/bug.h>
#include <orvex/capability.h>
#include <orvex/errno.h>
#include <orvex/errqueue.h>
#include <orvex/net_namespace.h>
#include <orvex/printk.h>
#include <orvex/sock.h>
#include <orvex/socket.h>
#include <orvex/string.h>
#include <orvex/timekeeping.h>
#include <orvex/uio.h>

namespace {

// Turns the socket-level control messages of a send into fields of a cookie, maps time-stamp flags
// to transmit flags and reads the error queue. sock_cmsg_send walks the control buffer, hands
// SOL_SOCKET messages to the parser, passes over other levels and stops at the first error. Fields
// set before a failing message stay in the cookie.
constexpr u32 kPerSendStampBits = 0x1 | 0x2 | 0x100 | 0x200 | 0x40000;

bool net_raw_or_admin(struct sock* sk) {
    user_namespace* ns = sock_net(sk)->owner_ns;
    return sockopt_capable_in_ns(ns, CAP_NET_RAW) || sockopt_capable_in_ns(ns, CAP_NET_ADMIN);
}

// The earliest transmit time the socket's clock accepts.
s64 earliest_txtime(const struct sock* sk) {
    switch (sk->sk_clockid) {
    case 1:  // monotonic
        return 1;
    case 0:   // real time
    case 11: {  // TAI
        // Wall time minus monotonic time is the wall time at monotonic zero: 1000000 and 400 give
        // 999600. The result is at least 1, so raising a time never yields 0.
        s64 boot = (s64)(sk->sk_clockid ? ktime_get_clocktai() : ktime_get_real()) - (s64)ktime_get();
        return boot > 0 ? boot : 1;
    }
    default:
        WARN_ONCE(1, "sock: unexpected transmit clock %d\n", sk->sk_clockid);
        return 1;
    }
}

}  // namespace

extern "C" int sock_cmsg_parse_socket_level(struct sock* sk, const cmsghdr* cmsg, sock_cmsg_cookie* c) {
    const u8* data = (const u8*)(cmsg + 1);
    u32 word = 0;
    // A short message leaves word at 0, but every case that uses word first demands exactly four
    // payload bytes.
    if (cmsg->cmsg_len >= sizeof(*cmsg) + 4) memcpy(&word, data, 4);
    bool one_word = cmsg->cmsg_len == sizeof(*cmsg) + 4;
    switch (cmsg->cmsg_type) {
    case 36:  // mark
        if (!net_raw_or_admin(sk)) return -EPERM;
        if (!one_word) return -EINVAL;
        c->mark = word;
        return 0;
    case 12:  // priority
        if (!one_word) return -EINVAL;
        // Priorities 0 to 6 are open to all; word is unsigned, so a negative number counts as a
        // large one.
        if (word > 6 && !net_raw_or_admin(sk)) return -EPERM;
        c->priority = word;
        return 0;
    case 37:
    case 65:  // per-send time stamping
        if (!one_word || (word & ~kPerSendStampBits)) return -EINVAL;
        // Only the per-send bits are replaced: flags 0x81 with word 0x2 become 0x82.
        c->tsflags = (c->tsflags & ~kPerSendStampBits) | word;
        return 0;
    case 61: {  // transmit time
        if (!sock_flag(sk, SOCK_TXTIME) || cmsg->cmsg_len != sizeof(*cmsg) + 8) return -EINVAL;
        s64 t;
        memcpy(&t, data, 8);
        // Zero is kept as it is; another time that is too early is raised to the minimum, not
        // refused.
        if (t) {
            s64 min = earliest_txtime(sk);
            if (t < min) t = min;
        }
        c->transmit_time = (u64)t;
        return 0;
    }
    case 81:  // time-stamp key of this send
        if ((sk->sk_type == SOCK_STREAM && sk->sk_protocol == 6) || !(READ_ONCE(sk->sk_tsflags) & 0x80) || !one_word)
            return -EINVAL;
        c->ts_key = word;
        // Bit 31 records that a key was given, since 0 is accepted as a key.
        c->tsflags |= 1u << 31;
        return 0;
    case 79:  // device-memory buffer
        if (!one_word) return -EINVAL;
        c->dmabuf_id = word;
        return 0;
    case SCM_RIGHTS:
    case SCM_CREDENTIALS:
        return 0;  // the local family's own
    default:
        return -EINVAL;
    }
}

extern "C" int sock_cmsg_send(struct sock* sk, msghdr* msg, sock_cmsg_cookie* c) {
    const u8* p = (const u8*)msg->msg_control;
    size_t left = msg->msg_controllen;
    while (left >= sizeof(cmsghdr)) {
        const cmsghdr* h = (const cmsghdr*)p;
        // Refusing lengths below the header size also ensures that the walk moves forward.
        if (h->cmsg_len < sizeof(cmsghdr) || h->cmsg_len > left) return -EINVAL;
        if (h->cmsg_level == SOL_SOCKET) {
            int err = sock_cmsg_parse_socket_level(sk, h, c);
            if (err) return err;
        }
        size_t step = CMSG_ALIGN(h->cmsg_len);
        // Alignment can round the last message past the end; stopping here keeps left from
        // wrapping.
        if (step >= left) break;
        p += step;
        left -= step;
    }
    return 0;
}

extern "C" void __sock_tx_timestamp(u32 tsflags, u8* tx_flags) {
    u8 f = 0;
    if (tsflags & 0x1) f |= 0x1;
    if (tsflags & 0x2) f |= 0x2;
    if (tsflags & 0x100) f |= 0x40;
    if (tsflags & 0x40000) f |= 0x8;
    *tx_flags |= f;
}

// The buffer leaves the queue before the copy, so a failed copy loses that error report too.
extern "C" int sock_recv_errqueue(struct sock* sk, msghdr* msg, int len, int level, int type) {
    skbuff* skb = sk_error_queue_pop(sk);
    if (!skb) return -EAGAIN;
    int copied = (int)skb->len;
    if (copied > len) {
        msg->msg_flags |= MSG_TRUNC;
        copied = len;
    }
    int err = skb_copy_datagram_iter(skb, 0, &msg->msg_iter, copied);
    if (err) {
        skb_drop(skb);
        return err;
    }
    sock_recv_stamps_and_status(msg, sk, skb);
    put_cmsg(msg, level, type, sizeof(sock_extended_err), &skb_error(skb)->ee);
    msg->msg_flags |= MSG_ERRQUEUE;
    skb_drop(skb);
    return copied;
}
