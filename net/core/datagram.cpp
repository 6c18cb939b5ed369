// Datagram receive: taking the next buffer from a receive queue with peek
// offsets and waiting, freeing it with its memory, and the datagram poll.
#include <orvex/busy_poll.h>
#include <orvex/errno.h>
#include <orvex/fs.h>
#include <orvex/interrupt.h>
#include <orvex/netdevice.h>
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

// The next buffer at *off (peek offsets skip earlier bytes), or none with
// -EAGAIN in *err; a pending socket error comes first.
namespace {

skbuff* datagram_take_locked(skbuff_queue* q, unsigned flags, int* off, int* err, skbuff** last);

}  // namespace

extern "C" skbuff* datagram_try_take(struct sock* sk, skbuff_queue* q, unsigned flags, int* off, int* err,
                                     skbuff** last) {
    if (int e = sock_error(sk)) {
        *err = e;
        *last = nullptr;
        return nullptr;
    }
    for (;;) {
        int at = *off;
        if (skbuff* skb = datagram_take_locked(q, flags, off, err, last)) return skb;
        if (*err != -EAGAIN || !sk_can_busy_poll(sk)) return nullptr;
        sk_busy_poll(sk, flags & MSG_DONTWAIT);
        if (READ_ONCE(q->prev) == *last) return nullptr;
        *off = at;
    }
}

namespace {

skbuff* datagram_take_locked(skbuff_queue* q, unsigned flags, int* off, int* err, skbuff** last) {
    spinlock_irqsave_guard g(&q->lock);
    *last = q->prev;
    skbuff* skb;
    for (skb = q->next; skb != (skbuff*)q; skb = skb->next) {
        if (flags & MSG_PEEK) {
            if (*off >= 0 && *off >= (int)skb->len && (skb->len || *off || skb->seen_by_peek)) {
                *off -= (int)skb->len;
                continue;
            }
            if (!skb->len) {
                // The mark is the peeker's own: a shared record is replaced by a private clone.
                if (skb_shared(skb)) {
                    skbuff* n = skb_clone(skb, GFP_ATOMIC);
                    if (!n) {
                        *err = -ENOMEM;
                        return nullptr;
                    }
                    n->next = skb->next;
                    n->prev = skb->prev;
                    n->next->prev = n;
                    n->prev->next = n;
                    if (*last == skb) *last = n;
                    skb->next = skb->prev = nullptr;
                    n->sk = skb->sk;
                    skb_drop(skb);
                    skb = n;
                }
                skb->seen_by_peek = 1;
            }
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

}  // namespace

// Wakes a datagram reader only for readable or error events.
extern "C" int datagram_waiter_wake(waitqueue_entry* e, unsigned mode, int sync, void* key) {
    if (key && !((unsigned long)key & (POLLIN | POLLERR))) return 0;
    return autoremove_wake_function(e, mode, sync, key);
}

// Waits until the queue's last buffer changes; 0 to look again, non-zero
// to stop (with the error in *err).
extern "C" int datagram_wait_next(struct sock* sk, skbuff_queue* q, int* err, long* timeo, skbuff* last) {
    DEFINE_WAIT_FUNC(e, datagram_waiter_wake);
    e.flags = WQ_FLAG_EXCLUSIVE;
    wait_prepare_exclusive(&sk->sk_wq->wait, &e, TASK_INTERRUPTIBLE);
    int ret = 1;
    // The shutdown is read before the queue: a peer queues its last
    // message before it shuts its side, so only a shutdown seen before an
    // unchanged queue is the end.
    u8 shutdown = READ_ONCE(sk->sk_shutdown);
    if ((*err = sock_error(sk)) != 0) goto out;
    if (READ_ONCE(q->prev) != last) {
        ret = 0;
        goto out;
    }
    if (shutdown & 1) goto out;
    if ((sk->sk_type == SOCK_STREAM || sk->sk_type == SOCK_SEQPACKET) && sk->sk_state != TCP_ESTABLISHED &&
        sk->sk_state != TCP_LISTEN) {
        *err = -ENOTCONN;
        goto out;
    }
    if (signal_pending(current)) {
        *err = sock_intr_errno(*timeo);
        goto out;
    }
    *timeo = schedule_timeout(*timeo);
    ret = 0;
out:
    finish_wait(&sk->sk_wq->wait, &e);
    return ret;
}

extern "C" skbuff* datagram_take_from_queue(struct sock* sk, skbuff_queue* q, unsigned flags, int* off, int* err) {
    long timeo = sock_rcvtimeo(sk, flags & MSG_DONTWAIT);
    const int start = *off;
    for (;;) {
        skbuff* last;
        *off = start;  // each look at the queue skips from the same offset
        skbuff* skb = datagram_try_take(sk, q, flags, off, err, &last);
        if (skb) return skb;
        if (*err != -EAGAIN || !timeo) return nullptr;
        if (datagram_wait_next(sk, q, err, &timeo, last)) return nullptr;
        if (!timeo) {
            *err = -EAGAIN;
            return nullptr;
        }
    }
}

extern "C" skbuff* skb_recv_datagram(struct sock* sk, unsigned flags, int* err) {
    int off = 0;
    return datagram_take_from_queue(sk, &sk->sk_receive_queue, flags, &off, err);
}

extern "C" void skb_free_datagram(struct sock*, skbuff* skb) { consume_skb(skb); }

extern "C" int sk_datagram_discard(struct sock* sk, skbuff_queue* q, skbuff* skb, unsigned flags,
                                   void (*on_remove)(struct sock* sk, skbuff* skb)) {
    int err = 0;
    if (flags & MSG_PEEK) {
        err = -ENOENT;
        bh_guard bh;
        spinlock_irqsave_guard g(&q->lock);
        for (skbuff* p = q->next; p != (skbuff*)q; p = p->next) {
            if (p != skb) continue;
            __skb_unlink(skb, q);
            skb_drop(skb);  // the queue's reference
            if (on_remove) on_remove(sk, skb);
            err = 0;
            break;
        }
    }
    atomic_fetch_add(1, &sk->sk_drops);
    return err;
}

extern "C" int skb_discard_received(struct sock* sk, skbuff* skb, unsigned flags) {
    int err = sk_datagram_discard(sk, &sk->sk_receive_queue, skb, flags, nullptr);
    skb_drop(skb);
    return err;
}

extern "C" u32 datagram_poll(file* f, socket* sock, poll_table* pt) {
    return datagram_poll_on_queue(f, sock, pt, &sock->sk->sk_receive_queue);
}

extern "C" u32 datagram_poll_on_queue(file* f, socket* sock, poll_table* pt, skbuff_queue* q) {
    struct sock* sk = sock->sk;
    poll_wait(f, &sock->wq.wait, pt);
    u32 mask = 0;
    if (READ_ONCE(sk->sk_err) || !skb_queue_empty_lockless(&sk->sk_error_queue))
        mask |= POLLERR | (sock_flag(sk, SOCK_SELECT_ERR_QUEUE) ? POLLPRI : 0);
    u8 shut = READ_ONCE(sk->sk_shutdown);
    if (shut & 1) mask |= POLLIN | POLLRDNORM;
    if (shut == 3) mask |= POLLHUP;
    if (!skb_queue_empty_lockless(q)) mask |= POLLIN | POLLRDNORM;
    if (sk->sk_type == SOCK_STREAM || sk->sk_type == SOCK_SEQPACKET) {
        if (sk->sk_state == TCP_CLOSE) mask |= POLLHUP;
        if (sk->sk_state == 2) return mask;  // SYN sent: never writable while connecting
    }
    if (sk_wmem_alloc_get(sk) * 2 < READ_ONCE(sk->sk_sndbuf))
        mask |= POLLOUT | POLLWRNORM | POLLWRBAND;
    else
        __atomic_or_fetch(&sock->flags, 1ul << SOCK_NOSPACE, __ATOMIC_RELAXED);
    return mask;
}
