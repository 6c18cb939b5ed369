// Socket-level receive control messages: receive time stamps in their four
// formats, drop count, mark and priority; the time-stamp switches of a
// socket and the ioctl read of its last receive time.
#include <orvex/errno.h>
#include <orvex/netdevice.h>
#include <orvex/preempt.h>
#include <orvex/sock.h>
#include <orvex/socket.h>
#include <orvex/timekeeping.h>
#include <orvex/uaccess.h>

namespace {

struct stamp32 {
    s32 sec;
    s32 frac;
};
struct stamp64 {
    s64 sec;
    s64 frac;
};

// Puts a time in the format the socket asked for.
void put_stamp(msghdr* msg, struct sock* sk, s64 ns) {
    bool nsec = sock_flag(sk, SOCK_RCVTSTAMPNS);
    s64 sec = ns / 1000000000;
    s64 rem = ns % 1000000000;
    s64 frac = nsec ? rem : rem / 1000;
    if (sock_flag(sk, SOCK_TSTAMP_NEW)) {
        stamp64 v = {sec, frac};
        put_cmsg(msg, SOL_SOCKET, nsec ? 64 : 63, sizeof(v), &v);
    } else {
        stamp32 v = {(s32)sec, (s32)frac};
        put_cmsg(msg, SOL_SOCKET, nsec ? 35 : 29, sizeof(v), &v);
    }
}

}  // namespace

extern "C" void sk_stamp_write(struct sock* sk, s64 t) {
    preempt_guard g;
    WRITE_ONCE(sk->sk_stamp, t);
}

extern "C" void sk_timestamp_enable(struct sock* sk, int flag) {
    if (sock_flag(sk, flag)) return;
    bool before = sock_flag(sk, SOCK_TIMESTAMP) || sock_flag(sk, SOCK_TIMESTAMPING_RX_SOFTWARE);
    sock_set_flag(sk, flag);
    if (sk->sk_family > AF_UNIX && !before) net_timestamps_enable();
}

extern "C" void sk_timestamp_disable(struct sock* sk, unsigned long mask) {
    bool before = sock_flag(sk, SOCK_TIMESTAMP) || sock_flag(sk, SOCK_TIMESTAMPING_RX_SOFTWARE);
    __atomic_and_fetch(&sk->sk_flags, ~mask, __ATOMIC_RELAXED);
    bool after = sock_flag(sk, SOCK_TIMESTAMP) || sock_flag(sk, SOCK_TIMESTAMPING_RX_SOFTWARE);
    if (sk->sk_family > AF_UNIX && before && !after) net_timestamps_disable();
}

extern "C" void sk_rx_timestamp_set(struct sock* sk, int option, bool on) {
    bool is_new = option == 63 || option == 64;
    bool ns = option == 35 || option == 64;
    sock_valbool_flag(sk, SOCK_RCVTSTAMP, on);
    sock_valbool_flag(sk, SOCK_RCVTSTAMPNS, on && ns);
    if (on) {
        sock_valbool_flag(sk, SOCK_TSTAMP_NEW, is_new);
        sk_timestamp_enable(sk, SOCK_TIMESTAMP);
    }
}

extern "C" void __sock_recv_timestamp(msghdr* msg, struct sock* sk, skbuff* skb) {
    if (sock_flag(sk, SOCK_RCVTSTAMP)) {
        if (!skb->timestamp) skb->timestamp = (u64)ktime_get_real();
        put_stamp(msg, sk, (s64)skb->timestamp);
    }
    sk_stamp_write(sk, (s64)skb->timestamp);
}

extern "C" void __sock_recv_cmsgs(msghdr* msg, struct sock* sk, skbuff* skb) {
    if (sock_flag(sk, SOCK_RCVTSTAMP))
        __sock_recv_timestamp(msg, sk, skb);
    else
        sk_stamp_write(sk, (s64)skb->timestamp);
    if (sock_flag(sk, SOCK_WIFI_STATUS) && skb->ack_status_valid) {
        int v = skb->ack_status;
        put_cmsg(msg, SOL_SOCKET, 41, sizeof(v), &v);
    }
    u32 drops = *(u32*)(skb->cb + 44);
    if (sock_flag(sk, SOCK_RXQ_OVFL) && drops) put_cmsg(msg, SOL_SOCKET, 40, sizeof(drops), &drops);
    if (sock_flag(sk, SOCK_RCVMARK)) put_cmsg(msg, SOL_SOCKET, 36, sizeof(skb->mark), &skb->mark);
    if (sock_flag(sk, SOCK_RCVPRIORITY)) put_cmsg(msg, SOL_SOCKET, 12, sizeof(skb->priority), &skb->priority);
}

extern "C" int sock_gettstamp(socket* sock, void* userstamp, bool timeval, bool time32) {
    struct sock* sk = sock->sk;
    sk_timestamp_enable(sk, SOCK_TIMESTAMP);
    s64 t = READ_ONCE(sk->sk_stamp);
    if (t == -1000000000ll) return -ENOENT;
    if (t == 0) {
        t = (s64)ktime_get_real();
        sk_stamp_write(sk, t);
    }
    s64 sec = t / 1000000000, rem = t % 1000000000;
    s64 frac = timeval ? rem / 1000 : rem;
    if (time32) {
        stamp32 v = {(s32)sec, (s32)frac};
        return copy_to_user(userstamp, &v, sizeof(v)) ? -EFAULT : 0;
    }
    stamp64 v = {sec, frac};
    return copy_to_user(userstamp, &v, sizeof(v)) ? -EFAULT : 0;
}

extern "C" void sock_recv_cmsgs(msghdr* msg, struct sock* sk, skbuff* skb) { __sock_recv_cmsgs(msg, sk, skb); }
