// TCP zero-copy sends and receives.
//
// Sends: a MSG_ZEROCOPY send on a socket with SO_ZEROCOPY gets a completion
// record, extended across consecutive sends. TCP hands its segments to the
// network layer as linear copies of the write-queue buffers, so the user's
// pages are never held past the send call: the data is copied into the
// buffers as for any send and the record reports it copied (code 1) once
// the send's own reference goes.
#include <orvex/errno.h>
#include <orvex/skbuff.h>
#include <orvex/sock.h>
#include <orvex/socket.h>
#include <orvex/tcp_zerocopy.h>

zc_record_base* tcp_zc_send_begin(struct sock* sk, msghdr* msg, size_t size, int* err) {
    *err = 0;
    if (!(msg->msg_flags & MSG_ZEROCOPY) || !size || !sock_flag(sk, SOCK_ZEROCOPY)) return nullptr;
    skbuff* tail = skb_peek_tail(&sk->sk_write_queue);
    zc_record_base* rec = msg_zcopy_extend_or_alloc(sk, size, tail ? skb_zcopy(tail) : nullptr, false);
    if (!rec) {
        *err = -ENOBUFS;
        return nullptr;
    }
    msg_zcopy_mark_copied(rec);
    return rec;
}

void tcp_zc_send_end(zc_record_base* rec, int copied) {
    if (!rec) return;
    if (copied > 0) msg_zcopy_put(rec);
    else msg_zcopy_abort_put(rec, true);
}
