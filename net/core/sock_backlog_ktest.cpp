// The socket lock and its backlog: softirq delivery runs at once on an
// unowned socket, waits on the backlog of an owned one and runs in order at
// release; the receive-buffer limit drops; the quick lock and the small
// option setters of protocols.
#include <orvex/errno.h>
#include <orvex/gfp.h>
#include <orvex/ktest.h>
#include <orvex/net_namespace.h>
#include <orvex/skbuff.h>
#include <orvex/sock.h>
#include <orvex/string.h>

namespace {

proto_record kt_proto;
int kt_keepalive_on = -1;
u8 kt_seen[8];
unsigned kt_nseen;

int kt_backlog_rcv(sock*, skbuff* skb) {
    if (kt_nseen < sizeof kt_seen) kt_seen[kt_nseen++] = skb->data[0];
    kfree_skb(skb);
    return 7;
}

void kt_keepalive(sock*, int on) { kt_keepalive_on = on; }

sock* kt_sock() {
    if (!kt_proto.obj_size) {
        memcpy(kt_proto.name, "KTLOCK", 7);
        kt_proto.obj_size = sizeof(sock);
        kt_proto.keepalive = kt_keepalive;
    }
    sock* sk = sk_alloc(&init_net, AF_UNIX, GFP_KERNEL, &kt_proto, 1);
    sock_init_data(nullptr, sk);
    sk->sk_backlog_rcv = kt_backlog_rcv;
    return sk;
}

skbuff* kt_packet(u8 tag) {
    skbuff* skb = skb_alloc(64, GFP_KERNEL);
    if (skb) *(u8*)skb_put(skb, 1) = tag;
    return skb;
}

}  // namespace

KTEST(sock_lock, backlog_runs_in_order_at_release) {
    sock* sk = kt_sock();
    KT_ASSERT(sk);
    kt_nseen = 0;
    // Unowned: the callback runs at once and its result comes back.
    KT_CHECK_EQ(__sk_receive_skb(sk, kt_packet(1), 0, 1, false), 7);
    KT_CHECK_EQ(kt_nseen, 1u);
    lock_sock_nested(sk, 0);
    KT_CHECK_EQ(__sk_receive_skb(sk, kt_packet(2), 0, 1, false), 0);
    KT_CHECK_EQ(__sk_receive_skb(sk, kt_packet(3), 0, 1, false), 0);
    KT_CHECK_EQ(kt_nseen, 1u);
    KT_CHECK(sk->sk_backlog.len > 0);
    release_sock(sk);
    KT_CHECK_EQ(kt_nseen, 3u);
    KT_CHECK(kt_seen[1] == 2 && kt_seen[2] == 3);
    KT_CHECK_EQ(sk->sk_backlog.len, 0);
    KT_CHECK_EQ(atomic_read(&sk->sk_drops), 0);
    sock_put(sk);
}

KTEST(sock_lock, full_receive_buffer_drops_and_counts) {
    sock* sk = kt_sock();
    KT_ASSERT(sk);
    kt_nseen = 0;
    // While owned, the backlog takes buffers until it holds more than the
    // receive buffer size; the rest are dropped.
    sk->sk_rcvbuf = 1;
    lock_sock_nested(sk, 0);
    KT_CHECK_EQ(__sk_receive_skb(sk, kt_packet(4), 0, 1, false), 0);
    KT_CHECK_EQ(__sk_receive_skb(sk, kt_packet(9), 0, 1, false), 0);
    KT_CHECK_EQ(atomic_read(&sk->sk_drops), 1);
    release_sock(sk);
    KT_CHECK(kt_nseen == 1 && kt_seen[0] == 4);
    kt_nseen = 0;
    // Receive memory above the buffer size drops even when unowned.
    atomic_set(&sk->sk_backlog.rmem_alloc, 2);
    KT_CHECK_EQ(__sk_receive_skb(sk, kt_packet(5), 0, 1, false), 0);
    KT_CHECK_EQ(atomic_read(&sk->sk_drops), 2);
    KT_CHECK_EQ(kt_nseen, 0u);
    atomic_set(&sk->sk_backlog.rmem_alloc, 0);
    // The caller's socket reference is given up when it says so.
    sock_hold(sk);
    sk->sk_rcvbuf = 1 << 20;
    KT_CHECK_EQ(__sk_receive_skb(sk, kt_packet(6), 0, 1, true), 7);
    KT_CHECK_EQ(refcount_read(&sk->sk_refcnt), 1u);
    sock_put(sk);
}

KTEST(sock_lock, quick_lock_and_setters) {
    sock* sk = kt_sock();
    KT_ASSERT(sk);
    bool slow = sock_lock_quick(sk);
    KT_CHECK(!slow);
    KT_CHECK(!sock_owned_by_user(sk));
    sock_unlock_quick(sk, slow);
    sock_set_reuseport(sk);
    KT_CHECK_EQ(sk->sk_reuseport, 1);
    sk->sk_lingertime = 100;
    sock_no_linger(sk);
    KT_CHECK(sk->sk_lingertime == 0 && sock_flag(sk, SOCK_LINGER));
    kt_keepalive_on = -1;
    sock_set_keepalive(sk);
    KT_CHECK(kt_keepalive_on == 1 && sock_flag(sk, SOCK_KEEPOPEN));
    KT_CHECK(!sock_owned_by_user(sk));
    sock_put(sk);
}
