// Datagram receive: taking the next buffer from a receive queue with peek
// offsets and waiting, freeing it with its memory, and the datagram poll.
#include <orvex/errno.h>
#include <orvex/fs.h>
#include <orvex/poll.h>
#include <orvex/sched.h>
#include <orvex/signal.h>
#include <orvex/sock.h>

extern "C" long sock_rcvtimeo(const struct sock* sk, bool noblock) { return noblock ? 0 : sk->sk_rcvtimeo; }
extern "C" long sock_sndtimeo(const struct sock* sk, bool noblock) { return noblock ? 0 : sk->sk_sndtimeo; }

extern "C" int sock_intr_errno(long timeo) { return timeo == MAX_SCHEDULE_TIMEOUT ? -ERESTARTSYS : -EINTR; }

extern "C" int sock_error(struct sock* sk) {
    if (!READ_ONCE(sk->sk_err)) return 0;
    return -__atomic_exchange_n(&sk->sk_err, 0, __ATOMIC_SEQ_CST);
}

// The next buffer at *off (peek offsets skip earlier bytes), or none.
extern "C" skbuff* __skb_try_recv_datagram(struct sock* sk, skbuff_queue* q, unsigned flags, int* off, int* err,
                                           skbuff** last) {
    spinlock_irqsave_guard g(&q->lock);
    *last = q->prev;
    skbuff* skb;
    for (skb = q->next; skb != (skbuff*)q; skb = skb->next) {
        if (flags & MSG_PEEK) {
            if (*off >= (int)skb->len && (skb->len || *off || skb->seen_by_peek)) {
                *off -= (int)skb->len;
                continue;
            }
            if (!skb->len) skb->seen_by_peek = 1;
            skb_ref(skb);
        } else {
            __skb_unlink(skb, q);
        }
        *err = 0;
        return skb;
    }
    *err = -EAGAIN;
    return nullptr;
}

// Waits until the queue's last buffer changes; 0 to look again, or an error.
extern "C" int __skb_wait_for_more_packets(struct sock* sk, skbuff_queue* q, int* err, long* timeo, skbuff* last) {
    waitqueue_entry e;
    init_wait_entry(&e, 0);
    prepare_to_wait(&sk->sk_wq->wait, &e, TASK_INTERRUPTIBLE);
    int ret = 0;
    if (READ_ONCE(q->prev) != last) goto out;
    if ((ret = sock_error(sk)) != 0) {
        *err = ret;
        ret = 1;
        goto out;
    }
    if (sk->sk_shutdown & 1) {
        *err = 0;
        ret = 1;
        goto out;
    }
    if (signal_pending(current)) {
        *err = sock_intr_errno(*timeo);
        ret = 1;
        goto out;
    }
    *timeo = schedule_timeout(*timeo);
out:
    finish_wait(&sk->sk_wq->wait, &e);
    return ret;
}

static skbuff* __skb_recv_datagram(struct sock* sk, skbuff_queue* q, unsigned flags, int* off, int* err) {
    long timeo = sock_rcvtimeo(sk, flags & MSG_DONTWAIT);
    for (;;) {
        int e = sock_error(sk);
        if (e) {
            *err = e;
            return nullptr;
        }
        skbuff* last;
        skbuff* skb = __skb_try_recv_datagram(sk, q, flags, off, err, &last);
        if (skb) return skb;
        if (*err != -EAGAIN) return nullptr;
        if (!timeo) return nullptr;
        if (__skb_wait_for_more_packets(sk, q, err, &timeo, last)) return nullptr;
        if (!timeo) {
            *err = -EAGAIN;
            return nullptr;
        }
    }
}

extern "C" skbuff* skb_recv_datagram(struct sock* sk, unsigned flags, int* err) {
    int off = 0;
    if (flags & MSG_PEEK) off = READ_ONCE(sk->sk_peek_off) < 0 ? 0 : sk->sk_peek_off;
    return __skb_recv_datagram(sk, &sk->sk_receive_queue, flags, &off, err);
}

extern "C" void skb_free_datagram(struct sock*, skbuff* skb) { consume_skb(skb); }

extern "C" u32 datagram_poll(file* f, socket* sock, poll_table* pt) {
    struct sock* sk = sock->sk;
    poll_wait(f, &sock->wq.wait, pt);
    u32 mask = 0;
    if (READ_ONCE(sk->sk_err) || !skb_queue_empty_lockless(&sk->sk_error_queue))
        mask |= POLLERR | (sock_flag(sk, SOCK_SELECT_ERR_QUEUE) ? POLLPRI : 0);
    u8 shut = READ_ONCE(sk->sk_shutdown);
    if (shut & 1) mask |= POLLIN | POLLRDNORM;
    if (shut == 3) mask |= POLLHUP;
    if (!skb_queue_empty_lockless(&sk->sk_receive_queue)) mask |= POLLIN | POLLRDNORM;
    if (sk_wmem_alloc_get(sk) * 2 < READ_ONCE(sk->sk_sndbuf))
        mask |= POLLOUT | POLLWRNORM | POLLWRBAND;
    else
        __atomic_or_fetch(&sock->flags, 1ul << SOCK_NOSPACE, __ATOMIC_RELAXED);
    return mask;
}
