// Stream waits on a local stream socket put in the connection states by
// hand: the state and error checks, the time-outs, the no-space bit, the
// send error, and the queues of a dying socket.
#include <orvex/errno.h>
#include <orvex/interrupt.h>
#include <orvex/jiffies.h>
#include <orvex/ktest.h>
#include <orvex/net_namespace.h>
#include <orvex/skbuff.h>
#include <orvex/sock.h>
#include <orvex/socket.h>
#include <orvex/stream.h>

namespace {

// Checks the stream waits by setting socket fields directly on an unconnected local socket, so no
// peer is needed. Most cases pick a state in which the call returns without sleeping; one sleeps
// for real to test the time-out. The tests of the waits hold the socket lock, as the waits release
// and retake it.
socket* stream_socket() {
    socket* s = nullptr;
    if (sock_create_kern(&init_net, AF_UNIX, SOCK_STREAM, 0, &s)) return nullptr;
    return s;
}

} // namespace

KTEST(stream, waiting_for_the_connection) {
    // The sleeping case depends on the timer tick, so interrupts must be on.
    local_irq_enable();
    socket* s = stream_socket();
    KT_ASSERT(s);
    sock* sk = s->sk;
    struct {
        u8 state;
        int err;
        long timeo;
        int want;
    } cases[] = {
        {7, 0, 100, -EPIPE},             // closed
        {1, 0, 100, -EPIPE},             // not connecting any more (the caller checks established first)
        {2, ECONNREFUSED, 100, -ECONNREFUSED},
        {2, 0, 0, -EAGAIN},
        {3, 0, 0, -EAGAIN},
        {2, 0, 20, -EAGAIN},             // sleeps its 20 ticks, then gives up
    };
    lock_sock_nested(sk, 0);
    for (auto& c : cases) {
        sk->sk_state = c.state;
        sk->sk_err = c.err;
        long timeo = c.timeo;
        unsigned long t0 = jiffies;
        KT_CHECK_EQ(stream_wait_connected(sk, &timeo), c.want);
        // Holds for the ECONNREFUSED case too, as reporting an error consumes it.
        KT_CHECK_EQ(sk->sk_err, 0);
        if (c.state == 2 && !c.err && c.timeo) KT_CHECK(jiffies - t0 >= 20);
    }
    // Put back to closed so the release doesn't meet a half-connected socket.
    sk->sk_state = 7;
    release_sock(sk);
    sock_release(s);
}

KTEST(stream, waiting_for_send_memory) {
    socket* s = stream_socket();
    KT_ASSERT(s);
    sock* sk = s->sk;
    lock_sock_nested(sk, 0);
    int queued = sk->sk_wmem_queued;
    // Equal already counts as full, since the space check needs queued to be below the limit.
    sk->sk_wmem_queued = sk->sk_sndbuf;
    KT_CHECK(!stream_send_space_free(sk, 1));
    long timeo = 0;
    s->flags &= ~(1ul << SOCK_NOSPACE);
    KT_CHECK_EQ(stream_wait_send_memory(sk, &timeo), -EAGAIN);
    KT_CHECK(s->flags & (1ul << SOCK_NOSPACE));
    timeo = 100;
    // Shutdown is tested before the time-out and the sleep, so this returns at once despite the
    // 100 ticks.
    sk->sk_shutdown |= SEND_SHUTDOWN;
    KT_CHECK_EQ(stream_wait_send_memory(sk, &timeo), -EPIPE);
    sk->sk_shutdown &= ~SEND_SHUTDOWN;
    sk->sk_err = ENOBUFS;
    KT_CHECK_EQ(stream_wait_send_memory(sk, &timeo), -ENOBUFS);
    // Space coming back clears the bit.
    sk->sk_wmem_queued = queued;
    // With the old queued count back, free space passes the half-of-queued rule, and only then is
    // the bit cleared.
    stream_write_space_ready(sk);
    KT_CHECK(!(s->flags & (1ul << SOCK_NOSPACE)));
    release_sock(sk);
    sock_release(s);
}

KTEST(stream, send_errors_and_dropped_queues) {
    socket* s = stream_socket();
    KT_ASSERT(s);
    sock* sk = s->sk;
    // The 0x4000 flag keeps the signal from reaching the thread that runs the test.
    KT_CHECK_EQ(stream_send_error(sk, 0x4000, -EPIPE), -EPIPE);
    KT_CHECK(!signal_pending(current));
    sk->sk_err = ECONNRESET;
    KT_CHECK_EQ(stream_send_error(sk, 0x4000, -EPIPE), -ECONNRESET);
    // Errors other than -EPIPE pass through unchanged, without a look at sk_err.
    KT_CHECK_EQ(stream_send_error(sk, 0x4000, -EFAULT), -EFAULT);
    for (int i = 0; i < 3; i++) {
        skb_queue_tail(&sk->sk_receive_queue, skb_alloc(64, GFP_KERNEL));
        skb_queue_tail(&sk->sk_error_queue, skb_alloc(64, GFP_KERNEL));
    }
    sk->sk_reserved_mem = 8192;
    // Nothing was put on the write queue or charged to sk_wmem_queued, so the warnings inside stay
    // quiet.
    stream_drop_queues(sk);
    KT_CHECK(skb_queue_empty(&sk->sk_receive_queue));
    KT_CHECK(skb_queue_empty(&sk->sk_error_queue));
    KT_CHECK_EQ(sk->sk_reserved_mem, 0);
    sock_release(s);
}
