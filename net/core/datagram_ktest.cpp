// Datagram receive: peeking across buffers by offset, zero-length buffers
// seen once, the pending error before the queue, copies into a short
// iterator, and the checksumming copy refusing a bad sum.
#include <orvex/checksum.h>
#include <orvex/errno.h>
#include <orvex/gfp.h>
#include <orvex/ktest.h>
#include <orvex/net_namespace.h>
#include <orvex/skbuff.h>
#include <orvex/sock.h>
#include <orvex/socket.h>
#include <orvex/string.h>
#include <orvex/uio.h>

namespace {

skbuff* filled(unsigned len, u8 v) {
    skbuff* skb = skb_alloc(len, GFP_KERNEL);
    if (skb) memset(skb_put(skb, len), v, len);
    return skb;
}

}  // namespace

KTEST(datagram, peeking_taking_and_the_pending_error) {
    socket* sock = nullptr;
    KT_ASSERT(sock_create_kern(&init_net, AF_INET, SOCK_DGRAM, 0, &sock) == 0);
    struct sock* sk = sock->sk;
    skbuff_queue q;
    skb_queue_head_init(&q);
    skbuff* a = filled(60, 1);
    skbuff* b = filled(80, 2);
    skbuff* z = filled(0, 0);
    KT_ASSERT(a && b && z);
    skb_queue_tail(&q, a);
    skb_queue_tail(&q, b);
    skb_queue_tail(&q, z);
    // Offset 100 over 60 + 80: the second buffer at 40, both left queued.
    int off = 100, err = 1;
    skbuff* last;
    skbuff* got = datagram_try_take(sk, &q, MSG_PEEK, &off, &err, &last);
    KT_CHECK(got == b && off == 40 && err == 0 && last == z && skb_queue_len(&q) == 3);
    skb_drop(got);
    // A zero-length buffer is seen by one peek at offset 0, then skipped.
    off = 140;
    got = datagram_try_take(sk, &q, MSG_PEEK, &off, &err, &last);
    KT_CHECK(got == z && z->seen_by_peek && off == 0);
    skb_drop(got);
    off = 140;
    KT_CHECK(!datagram_try_take(sk, &q, MSG_PEEK, &off, &err, &last) && err == -EAGAIN);
    // A pending error comes first, once.
    sk->sk_err = ECONNREFUSED;
    off = 0;
    KT_CHECK(!datagram_try_take(sk, &q, 0, &off, &err, &last) && err == -ECONNREFUSED && !sk->sk_err);
    KT_CHECK(datagram_try_take(sk, &q, 0, &off, &err, &last) == a);
    skb_drop(a);
    // Discarding a peeked buffer that is still queued.
    int drops = atomic_read(&sk->sk_drops);
    skb_ref(b);
    KT_CHECK(sk_datagram_discard(sk, &q, b, MSG_PEEK, nullptr) == 0 && skb_queue_len(&q) == 1);
    KT_CHECK(sk_datagram_discard(sk, &q, b, MSG_PEEK, nullptr) == -ENOENT);
    KT_CHECK_EQ(atomic_read(&sk->sk_drops), drops + 2);
    skb_drop(b);
    skb_queue_purge(&q);
    sock_release(sock);
}

KTEST(datagram, copies_into_short_and_checked_iterators) {
    static u8 out[2000];
    skbuff* skb = filled(2000, 7);
    KT_ASSERT(skb);
    kvec v = {out, 1500};
    iov_iter it;
    iov_iter_kvec(&it, ITER_DEST, &v, 1, 1500);
    // The iterator full after 1500 bytes: success.
    KT_CHECK(skb_copy_datagram_iter(skb, 0, &it, 2000) == 0 && iov_iter_count(&it) == 0 && out[1499] == 7);
    skb_drop(skb);
    // 8 header bytes whose first word makes the one's-complement sum zero,
    // then 100 data bytes.
    skb = skb_alloc(108, GFP_KERNEL);
    KT_ASSERT(skb);
    u8* p = (u8*)skb_put_zero(skb, 108);
    for (int i = 8; i < 108; ++i) p[i] = (u8)i;
    u16 sum = csum_fold(csum_partial(p, 108, 0));
    memcpy(p, &sum, 2);
    skb->csum = 0;
    msghdr msg{};
    kvec mv = {out, 200};
    iov_iter_kvec(&msg.msg_iter, ITER_DEST, &mv, 1, 200);
    KT_CHECK(skb_copy_datagram_verify_csum(skb, 8, &msg) == 0 && iov_iter_count(&msg.msg_iter) == 100 && out[8] == 16);
    p[50] ^= 0xff;
    iov_iter_kvec(&msg.msg_iter, ITER_DEST, &mv, 1, 200);
    KT_CHECK(skb_copy_datagram_verify_csum(skb, 8, &msg) == -EINVAL && iov_iter_count(&msg.msg_iter) == 200);
    skb_drop(skb);
}

KTEST(datagram, exact_control_messages_refuse_short_room) {
    u8 control[32];
    memset(control, 0xee, sizeof(control));
    msghdr msg{};
    msg.msg_control = control;
    msg.msg_controllen = 15;
    int v = 5;
    KT_CHECK(put_cmsg_exact(&msg, 1, 4, 4, &v) == -ETOOSMALL && control[0] == 0xee && msg.msg_controllen == 15);
    msg.msg_controllen = 16;
    KT_CHECK(put_cmsg_exact(&msg, 1, 4, 4, &v) == 0 && msg.msg_controllen == 0 && !(msg.msg_flags & MSG_CTRUNC));
}

// The plain datagram receive always starts at the queue's first buffer: a
// peek offset the socket carries is for the protocols that ask for it.
KTEST(datagram, plain_receive_peeks_from_the_first_buffer) {
    socket* sock = nullptr;
    KT_ASSERT(sock_create_kern(&init_net, AF_INET, SOCK_DGRAM, 0, &sock) == 0);
    struct sock* sk = sock->sk;
    skbuff* a = filled(60, 1);
    skbuff* b = filled(80, 2);
    KT_ASSERT(a && b);
    skb_queue_tail(&sk->sk_receive_queue, a);
    skb_queue_tail(&sk->sk_receive_queue, b);
    WRITE_ONCE(sk->sk_peek_off, 100);
    int err = 1;
    skbuff* got = skb_recv_datagram(sk, MSG_PEEK | MSG_DONTWAIT, &err);
    KT_CHECK(got == a && skb_queue_len(&sk->sk_receive_queue) == 2);
    if (got) skb_drop(got);
    KT_CHECK_EQ(sk->sk_peek_off, 100);
    got = skb_recv_datagram(sk, MSG_DONTWAIT, &err);
    KT_CHECK(got == a && skb_queue_len(&sk->sk_receive_queue) == 1);
    if (got) skb_drop(got);
    WRITE_ONCE(sk->sk_peek_off, -1);
    sock_release(sock);
}
