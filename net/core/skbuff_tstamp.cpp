// Transmit time stamps and the socket error queue: the error record a
// notification carries, queueing it charged to the socket, and the
// notifications of sent buffers.
#include <orvex/dst.h>
#include <orvex/errno.h>
#include <orvex/errqueue.h>
#include <orvex/sock.h>
#include <orvex/string.h>
#include <orvex/tcp.h>
#include <orvex/timekeeping.h>

#include "dev_internal.h"


namespace {

// Builds error records for transmit notifications and queues them on the socket's error queue,
// charged against its receive buffer. __skb_tstamp_tx decides whether a stamp was asked for and
// has skb_stamp_complete fill the record, while skb_complete_wifi_ack fills its own. Both paths
// end in sk_error_queue_push, which installs error_queue_rfree to take the charge back on release;
// if it refuses, they still own the buffer and free it. sk_error_queue_pop is the reading end.
void error_queue_rfree(skbuff* skb) { atomic_fetch_sub((int)skb->true_size, &skb->sk->sk_backlog.rmem_alloc); }

// Accepts null, which the pop passes when the queue runs empty.
bool is_icmp(skbuff* skb) { return skb && (skb_error(skb)->ee.ee_origin == 2 || skb_error(skb)->ee.ee_origin == 3); }

}  // namespace

extern "C" {

int sk_error_queue_push(sock* sk, skbuff* skb) {
    // Reaching the limit is already a refusal: with sk_rcvbuf 1000 and 600 charged, a buffer of
    // 400 fails and one of 399 fits. Nothing in the buffer has changed by then.
    if (atomic_read(&sk->sk_backlog.rmem_alloc) + (int)skb->true_size >= sk->sk_rcvbuf) return -ENOMEM;
    // The previous owner's release hook has to run before sk and the hook are replaced, or its
    // charge would never be returned.
    skb_orphan(skb);
    skb->sk = sk;
    skb->release_hook = error_queue_rfree;
    atomic_fetch_add((int)skb->true_size, &sk->sk_backlog.rmem_alloc);
    skb->pkttype = 4;
    skb_dst_force(skb);
    skb_queue_tail(&sk->sk_error_queue, skb);
    if (!sock_flag(sk, SOCK_DEAD) && sk->sk_error_report) sk->sk_error_report(sk);
    return 0;
}

skbuff* sk_error_queue_pop(sock* sk) {
    skbuff_queue* q = &sk->sk_error_queue;
    if (skb_queue_empty_lockless(q)) return nullptr;
    skbuff *skb, *next;
    {
        spinlock_irqsave_guard g(&q->lock);
        skb = __skb_dequeue(q);
        next = skb_peek(q);
        // sk_err follows the new head of the queue, so the next error becomes pending as soon as
        // the one before it is taken.
        if (next && is_icmp(next)) sk->sk_err = (int)skb_error(next)->ee.ee_errno;
    }
    if (is_icmp(skb) && !is_icmp(next)) sk->sk_err = 0;
    if (next && sk->sk_error_report) sk->sk_error_report(sk);
    return skb;
}

void skb_stamp_complete(skbuff* skb, sock* sk, int kind, bool stats) {
    skb_error_record* r = skb_error(skb);
    memset(r, 0, sizeof(*r));
    r->ee.ee_errno = ENOMSG;
    r->ee.ee_origin = 4;
    r->ee.ee_info = (u32)kind;
    r->opt_stats = stats;
    r->iif = skb->dev ? skb->dev->ifindex : 0;
    if (sk->sk_tsflags & 0x80) {
        r->ee.ee_data = skb_shinfo(skb)->stamp_key;
        // For TCP streams the key is reported relative to sk_tskey: a stamp_key of 1500 with
        // sk_tskey 1000 gives 500.
        if (sk->sk_protocol == 6 && sk->sk_type == 1) r->ee.ee_data -= sk->sk_tskey;
    }
    if (sk_error_queue_push(sk, skb)) kfree_skb(skb);
}

void __skb_tstamp_tx(skbuff* orig, skbuff* ack_skb, void* hwtstamps, sock* sk, int kind) {
    if (!sk) return;
    u8 tx = skb_shinfo(orig)->txflags;
    bool want;
    bool tcp = sk->sk_protocol == IPPROTO_TCP && sk->sk_type == SOCK_STREAM;
    switch (kind) {
    case 1: want = tx & 0x40; break;
    case 0: want = hwtstamps ? (tx & 0x01) : (tx & 0x02); break;
    // TCP keeps the acknowledgement request in the buffer's control block.
    case 2: want = tcp && TCP_SKB_CB(orig)->txstamp_ack; break;
    case 3: want = tx & 0x08; break;
    default: want = false; break;
    }
    if (!want) return;
    if (!hwtstamps && (tx & 0x04) && !(sk->sk_tsflags & 0x4000)) return;
    skbuff* skb;
    bool stats = false;
    // Here the notification carries none of the sent bytes. It is a fresh buffer, so the flags and
    // the key must be copied over by hand.
    if (sk->sk_tsflags & 0x800) {
        stats = tcp && (sk->sk_tsflags & 0x1000);
        skb = stats ? tcp_timestamp_stats_build(sk, orig, ack_skb) : skb_alloc(0, GFP_ATOMIC);
        if (!skb) return;
        skb_shinfo(skb)->txflags = (u8)(tx & 0xcb);
        skb_shinfo(skb)->stamp_key = skb_shinfo(orig)->stamp_key;
    } else {
        // A clone hands the sent data back to the reader, so the namespace setting must allow it.
        if (!sock_net(sk)->core.sysctl_tstamp_allow_data) return;
        skb = skb_clone(orig, GFP_ATOMIC);
        if (!skb) return;
    }
    if (hwtstamps) {
        memcpy(&skb_shinfo(skb)->hw_stamp, hwtstamps, sizeof(u64));
    } else {
        skb->timestamp = (u64)ktime_get_real();
        skb->stamp_kind = 0;
    }
    skb_stamp_complete(skb, sk, kind, stats);
}

void skb_tstamp_tx(skbuff* orig, void* hwtstamps) { __skb_tstamp_tx(orig, nullptr, hwtstamps, orig->sk, 0); }

skbuff* skb_clone_sk(skbuff* skb) {
    sock* sk = skb->sk;
    // A socket whose count has already reached zero is not revived. Null covers that case, a
    // missing socket and a failed clone, and the original stays with the caller each time.
    if (!sk || !refcount_inc_not_zero(&sk->sk_refcnt)) return nullptr;
    skbuff* clone = skb_clone(skb, GFP_ATOMIC);
    if (!clone) {
        sock_put(sk);
        return nullptr;
    }
    clone->sk = sk;
    clone->release_hook = skb_sock_ref_drop;
    return clone;
}

void skb_complete_wifi_ack(skbuff* skb, bool acked) {
    sock* sk = skb->sk;
    skb->ack_status_valid = 1;
    skb->ack_status = acked;
    skb_error_record* r = skb_error(skb);
    memset(r, 0, sizeof(*r));
    r->ee.ee_errno = ENOMSG;
    r->ee.ee_origin = SO_EE_ORIGIN_TIMESTAMPING;
    // The buffer may hold the socket only through its write charge, which
    // queueing releases: a reference of our own keeps it alive meanwhile.
    bool queued = false;
    if (sk && refcount_inc_not_zero(&sk->sk_refcnt)) {
        // A nonzero result means the buffer was not taken, so it is freed below, as it is when
        // there is no live socket.
        queued = !sk_error_queue_push(sk, skb);
        sock_put(sk);
    }
    if (!queued) kfree_skb(skb);
}

}  // extern "C"
