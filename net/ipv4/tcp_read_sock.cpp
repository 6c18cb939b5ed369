// Reading a TCP receive queue through an actor instead of a user buffer:
// the packets holding a sequence, the actor reader that in-kernel users
// and splice share, the packet reader, and splice into a pipe.
#include <orvex/bug.h>
#include <orvex/errno.h>
#include <orvex/fs.h>
#include <orvex/mm.h>
#include <orvex/mm_types.h>
#include <orvex/pipe_fs.h>
#include <orvex/sched.h>
#include <orvex/signal.h>
#include <orvex/splice.h>
#include <orvex/tcp_proto.h>

// The packet returned stays on the queue, and *off is written only when there is one. With
// seg_start 1000 and len 500, seq 1200 gives offset 200; seq 1500 gives 500, past the data, so the
// packet is consumed and the next is tried.
extern "C" skbuff* tcp_recv_skb(struct sock* sk, u32 seq, u32* off) {
    skbuff* skb;
    while ((skb = skb_peek(&sk->sk_receive_queue))) {
        u32 offset = seq - TCP_SKB_CB(skb)->seg_start;
        // A bare FIN has len 0, so no offset is ever below it; the flag test keeps it queued until
        // the caller has stepped over its sequence number.
        if (offset < skb->len || (TCP_SKB_CB(skb)->seg_flags & TCPHDR_FIN)) {
            *off = offset;
            return skb;
        }
        // Wholly read already: it goes.
        tcp_consume_packet(sk, skb);
    }
    return nullptr;
}

// Returns the bytes the actor used, or its first result if that was zero or negative. A FIN moves
// *seqp by one but is not counted in the result.
extern "C" int tcp_actor_read_seq(struct sock* sk, tcp_read_desc* desc, tcp_read_actor actor, bool noack, u32* seqp) {
    tcp_endpoint* tp = tcp_sk(sk);
    if (sk->sk_state == TCP_LISTEN) return -ENOTCONN;
    u32 seq = *seqp;
    int copied = 0;
    u32 offset;
    skbuff* skb;
    while ((skb = tcp_recv_skb(sk, seq, &offset))) {
        if (offset < skb->len) {
            size_t len = skb->len - offset;
            if (tp->urgent_state) {
                // Stop in front of the urgent byte.
                u32 urg_offset = tp->urgent_seq - seq;
                // With seq 100, the urgent byte at 103 and 10 bytes left, the actor is offered 3,
                // and the next pass finds 0 and stops. An urgent byte already passed wraps to a
                // huge offset and limits nothing.
                if (urg_offset < len) len = urg_offset;
                if (!len) break;
            }
            int used = actor(desc, skb, offset, len);
            if (used <= 0) {
                // A failure after some progress is not reported; the count is.
                if (!copied) copied = used;
                break;
            }
            if ((size_t)used > len) {
                WARN_ON_ONCE(1);
                used = (int)len;
            }
            seq += (u32)used;
            copied += used;
            offset += (u32)used;
            // The actor may have dropped the lock: look the packet up again.
            skb = tcp_recv_skb(sk, seq - 1, &offset);
            if (!skb) break;
            // The lookup used seq - 1, the last byte taken, so a finished packet is still found
            // rather than consumed. In a packet of 500, offset 499 means finished; 299 means 200
            // bytes remain and the actor is called again.
            if (offset + 1 != skb->len) continue;
        }
        if (TCP_SKB_CB(skb)->seg_flags & TCPHDR_FIN) {
            tcp_consume_packet(sk, skb);
            seq++;
            break;
        }
        tcp_consume_packet(sk, skb);
        if (!desc->count) break;
        WRITE_ONCE(*seqp, seq);
    }
    WRITE_ONCE(*seqp, seq);
    if (!noack) {
        tcp_rcvbuf_autotune(sk);
        if (copied > 0) tcp_after_read_ack(sk, copied);
    }
    return copied;
}

extern "C" int tcp_actor_read(struct sock* sk, void* desc, void* actor) {
    return tcp_actor_read_seq(sk, (tcp_read_desc*)desc, (tcp_read_actor)actor, false, &tcp_sk(sk)->read_seq);
}

// Unlike the actor reader, this unlinks each packet and moves read_seq before the actor runs, so a
// packet the actor refuses still counts as read and is not requeued. A result of 0 does not end
// the loop.
extern "C" int tcp_packet_read(struct sock* sk, void* actor_ptr) {
    auto actor = (skb_read_actor_t)actor_ptr;
    tcp_endpoint* tp = tcp_sk(sk);
    if (sk->sk_state == TCP_LISTEN) return -ENOTCONN;
    int copied = 0;
    skbuff* skb;
    while ((skb = skb_peek(&sk->sk_receive_queue))) {
        __skb_unlink(skb, &sk->sk_receive_queue);
        bool fin = TCP_SKB_CB(skb)->seg_flags & TCPHDR_FIN;
        u32 end = TCP_SKB_CB(skb)->seg_end;
        WRITE_ONCE(tp->read_seq, end);
        skb_set_owner_r(skb, sk);
        int used = actor(sk, skb);
        if (used < 0) {
            if (!copied) copied = used;
            break;
        }
        copied += used;
        if (fin) break;
    }
    return copied;
}

extern "C" bool tcp_read_must_stop(struct sock* sk) {
    return sk->sk_err || sk->sk_state == TCP_CLOSE || (sk->sk_shutdown & RCV_SHUTDOWN) || signal_pending(current);
}

namespace {

struct pipe_fill {
    pipe_info* pipe;
    unsigned flags;
    // Why the actor stopped early; its return value carries only bytes moved.
    long err;
};

// Moves at most the descriptor's count into pipe pages of their own.
int pipe_actor(tcp_read_desc* desc, skbuff* skb, u32 offset, size_t len) {
    auto* f = (pipe_fill*)desc->arg;
    if (len > desc->count) len = desc->count;
    size_t done = 0;
    // A full pipe ends the loop without setting err, so the caller sees just a short count or 0.
    while (done < len && !pipe_full(f->pipe)) {
        size_t n = len - done < PAGE_SIZE ? len - done : PAGE_SIZE;
        void* page = (void*)__get_free_page(GFP_KERNEL);
        if (!page) {
            f->err = -ENOMEM;
            break;
        }
        if (skb_copy_bits(skb, (int)(offset + done), page, (int)n)) {
            free_page((unsigned long)page);
            f->err = -EFAULT;
            break;
        }
        pipe_page_buf buf = {page, 0, (u32)n, &copied_page_buf_ops, 0, 0};
        long r = add_to_pipe(f->pipe, &buf);
        if (r < 0) {
            f->err = r;
            break;
        }
        done += n;
    }
    // Bytes moved before a failure still count, so err can be set alongside a positive return.
    desc->count -= done;
    return (int)done;
}

// Ends of the stream wake the sleeper too, so that the splice loop can turn them into its result.
bool data_or_end(struct sock* sk, void*) {
    return !skb_queue_empty(&sk->sk_receive_queue) || sk->sk_err || (sk->sk_shutdown & RCV_SHUTDOWN) ||
           sock_flag(sk, SOCK_DONE);
}

} // namespace

extern "C" long tcp_splice_to_pipe(socket* sock, s64* ppos, void* pipe, size_t len, unsigned flags) {
    struct sock* sk = sock->sk;
    if (ppos && *ppos) return -ESPIPE;
    lock_sock_nested(sk, 0);
    bool nonblock = (sock->file && (sock->file->open_flags & O_NONBLOCK)) || (flags & SPLICE_NONBLOCK);
    long timeo = sock_rcvtimeo(sk, nonblock);
    long spliced = 0;
    long ret = 0;
    while (len) {
        pipe_fill fill = {(pipe_info*)pipe, flags, 0};
        tcp_read_desc desc = {len, &fill};
        ret = tcp_actor_read(sk, &desc, (void*)pipe_actor);
        if (ret < 0) break;
        if (!ret && fill.err) {
            ret = fill.err;
            break;
        }
        if (!ret) {
            // Tested before sk_err: bytes already moved, or an orderly end, win over a pending
            // error, which is then left on the socket.
            if (spliced || sock_flag(sk, SOCK_DONE) || (sk->sk_shutdown & RCV_SHUTDOWN)) break;
            if (sk->sk_err) {
                ret = sock_error(sk);
                break;
            }
            if (sk->sk_state == TCP_CLOSE) {
                ret = -ENOTCONN;
                break;
            }
            if (!timeo) {
                ret = -EAGAIN;
                break;
            }
            // Data still queued is an urgent byte in the way.
            if (!skb_queue_empty(&sk->sk_receive_queue)) break;
            sk_wait_event_for(sk, &timeo, data_or_end, nullptr);
            if (signal_pending(current)) {
                ret = sock_intr_errno(timeo);
                break;
            }
            continue;
        }
        len -= (size_t)ret;
        spliced += ret;
        // A zero timeout allows one successful round only.
        if (fill.err || !timeo) break;
        // Dropping the lock between rounds lets segments that arrived meanwhile be processed; the
        // state may have changed, hence the check after retaking it.
        release_sock(sk);
        lock_sock_nested(sk, 0);
        if (tcp_read_must_stop(sk)) break;
    }
    release_sock(sk);
    return spliced ? spliced : ret;
}
