// TCP sockets: the connection states and the one routine that changes
// them, close, shutdown, disconnect and abort, poll, the send and receive
// paths to the user, the level-6 socket options and the queue ioctls.
#include <orvex/bug.h>
#include <orvex/busy_poll.h>
#include <orvex/capability.h>
#include <orvex/errno.h>
#include <orvex/string.h>
#include <orvex/interrupt.h>
#include <orvex/jiffies.h>
#include <orvex/kernel.h>
#include <orvex/poll.h>
#include <orvex/printk.h>
#include <orvex/sched.h>
#include <orvex/signal.h>
#include <orvex/slab.h>
#include <orvex/stream.h>
#include <orvex/tcp_proto.h>
#include <orvex/tcp_loss.h>
#include <orvex/tcp_ulp.h>
#include <orvex/tcp_zerocopy.h>
#include <orvex/uaccess.h>
#include <orvex/tcp_fastopen.h>
#include <orvex/uio.h>
#include <orvex/user_namespace.h>
#include <orvex/wait.h>

// Carries a TCP socket from set-up to teardown and moves user data in and out of its queues. A
// send fills the tail buffer of the write queue, advances write_end_seq and hands buffers to
// output; a receive copies from the receive queue at read_seq and then decides whether the freed
// room deserves an ACK. Close, abort and disconnect pick a FIN, a reset or plain closing, and
// tcp_change_state keeps hash tables, port and counters in step. Entry points such as
// tcp_user_send, tcp_user_recv and tcp_proto_close hold the socket lock around an inner routine
// that expects it. Socket options and repair mode edit the fields these paths read.
long tcp_memory_allocated;
// The third entry is the ceiling that tcp_orphan_mem_limits compares with tcp_memory_allocated, so
// the two must be in the same unit.
long sysctl_tcp_mem[3];
// 0, or the tick at which pressure began; the protocol's pressure flag.
constinit unsigned long tcp_memory_pressure = 0;
int sysctl_tcp_max_orphans;
// The orphan count as last sampled by tcp_orphan_sample. The limit check reads this copy, so it
// can lag behind tcp_orphan_count by about one timer period.
static int tcp_orphan_cache;

namespace {

// Indexed by the number of the current state, so the order of entries has to match the state
// constants. The low four bits give the state a close moves to, and 0x80 says that a FIN must be
// queued. ESTABLISHED leads to FIN_WAIT1 with the bit set; FIN_WAIT1 leads to itself without it,
// so a repeated close queues no second FIN.
const u8 close_state_table[13] = {
    TCP_CLOSE,                 // 0
    TCP_FIN_WAIT1 | 0x80,      // ESTABLISHED
    TCP_CLOSE,                 // SYN_SENT
    TCP_FIN_WAIT1 | 0x80,      // SYN_RECV
    TCP_FIN_WAIT1,             // FIN_WAIT1
    TCP_FIN_WAIT2,             // FIN_WAIT2
    TCP_CLOSE,                 // TIME_WAIT
    TCP_CLOSE,                 // CLOSE
    TCP_LAST_ACK | 0x80,       // CLOSE_WAIT
    TCP_LAST_ACK,              // LAST_ACK
    TCP_CLOSE,                 // LISTEN
    TCP_CLOSING,               // CLOSING
    TCP_CLOSE,                 // NEW_SYN_RECV
};

// Tells close whether data from the peer would be thrown away unread. A FIN takes a sequence
// number but is no data, so it is taken off the packet's end: with read_seq 100, a lone FIN spans
// 100 to 101, its end becomes 100, and nothing counts as unread.
bool rbuf_has_unread(const struct sock* sk) {
    const tcp_endpoint* tp = tcp_sk(sk);
    for (skbuff* skb = sk->sk_receive_queue.next; skb != (skbuff*)&sk->sk_receive_queue; skb = skb->next) {
        u32 end = TCP_SKB_CB(skb)->seg_end;
        if (TCP_SKB_CB(skb)->seg_flags & TCPHDR_FIN) end--;
        if (after(end, tp->read_seq)) return true;
    }
    return false;
}

// Cuts the tie to the user's socket. SOCK_DEAD is what later tells an orphan from a socket with an
// owner: tcp_finish_connection destroys the first and merely notifies the second.
void sk_orphan(struct sock* sk) {
    sock_set_flag(sk, SOCK_DEAD);
    sk->sk_socket = nullptr;
    sk->sk_wq = nullptr;
}

} // namespace


// The old state is read first because the counters depend on the transition. CURRESTAB counts
// sockets in ESTABLISHED or CLOSE_WAIT: going from the first to the second leaves it alone, and
// leaving the pair lowers it.
extern "C" void tcp_change_state(struct sock* sk, int state) {
    int old = sk->sk_state;
    net* ns = sock_net(sk);
    switch (state) {
    case TCP_ESTABLISHED:
        if (old != TCP_ESTABLISHED) TCP_INC_STATS(ns, TCP_MIB_CURRESTAB);
        break;
    case TCP_CLOSE_WAIT:
        // A connection can go from SYN_RECV to CLOSE_WAIT without passing ESTABLISHED. It is
        // counted at this point because its later exit from CLOSE_WAIT will lower the gauge.
        if (old == TCP_SYN_RECV) TCP_INC_STATS(ns, TCP_MIB_CURRESTAB);
        break;
    case TCP_CLOSE:
        if (old == TCP_CLOSE_WAIT || old == TCP_ESTABLISHED) TCP_INC_STATS(ns, TCP_MIB_ESTABRESETS);
        // The socket leaves the lookup tables before its state is stored below, so a closed socket
        // does not sit in them.
        sk->sk_prot->unhash(sk);
        // A port the user bound explicitly stays with the socket after closing; one that was
        // chosen automatically is given back.
        if (conn_sk(sk)->bind_bucket && !(sk->sk_userlocks & SOCK_BINDPORT_LOCK)) sk->sk_prot->put_port(sk);
        // Closing also leaves the counted pair of states, so the decrement in the default branch
        // has to run as well.
        [[fallthrough]];
    default:
        if (old == TCP_ESTABLISHED || old == TCP_CLOSE_WAIT) TCP_DEC_STATS(ns, TCP_MIB_CURRESTAB);
    }
    inet_sk_state_set(sk, state);
}

// Moves the state one step along close_state_table and returns true if the caller must now queue a
// FIN. The state changes first and the FIN follows, as both tcp_close_body and tcp_proto_shutdown
// do.
extern "C" bool tcp_close_step(struct sock* sk) {
    u8 next = close_state_table[sk->sk_state];
    tcp_change_state(sk, next & 0xf);
    return next & 0x80;
}

// Drops unsent, unacknowledged and out-of-order data together with the counters describing them.
// If the counters outlived the queues, later window arithmetic would count segments that no longer
// exist.
extern "C" void tcp_send_queues_free(struct sock* sk) {
    tcp_endpoint* tp = tcp_sk(sk);
    skbuff* skb;
    tcp_chrono_stop(sk, TCP_CHRONO_BUSY);
    while ((skb = __skb_dequeue(&sk->sk_write_queue))) {
        // The memory charge is returned while the buffer still exists, since the accounting needs
        // the buffer to know the amount.
        tcp_wqueue_uncharge(sk, skb);
        kfree_skb(skb);
    }
    tcp_rtx_purge(sk);
    // The head pointer may still refer to a buffer of the queue just emptied.
    sk->sk_send_head = nullptr;
    tp->unacked_count = 0;
    tp->retrans_count = 0;
    tp->sacked_count = tp->lost_count = 0;
    tcp_ooo_purge(sk);
    conn_sk(sk)->backoff_exp = 0;
}

// Ends a connection from the protocol's side. An owner is told through sk_state_change and closes
// the socket later; an orphan has nobody left to do so and is destroyed at once. The
// failed-attempt counter is decided before the state changes, because SYN_SENT and SYN_RECV can no
// longer be recognised afterwards.
extern "C" void tcp_finish_connection(struct sock* sk) {
    if (tcp_sk(sk)->fastopen_child_req) tcp_fastopen_request_remove(sk, tcp_sk(sk)->fastopen_child_req, false);
    if (sk->sk_state == TCP_SYN_SENT || sk->sk_state == TCP_SYN_RECV)
        TCP_INC_STATS(sock_net(sk), TCP_MIB_ATTEMPTFAILS);
    tcp_change_state(sk, TCP_CLOSE);
    tcp_timers_stop(sk, false);
    sk->sk_shutdown = RCV_SHUTDOWN | SEND_SHUTDOWN;
    if (!sock_flag(sk, SOCK_DEAD))
        sk->sk_state_change(sk);
    else
        conn_destroy(sk);
}

// A larger shift makes each orphan weigh more: with 3000 sampled orphans and a limit of 8192,
// shift 0 passes, while shift 2 gives 12000 and fails. The memory test spares sockets that queue
// no more than the minimum send buffer. Both conditions are worked out before returning, so each
// can be logged.
extern "C" bool tcp_orphan_mem_limits(struct sock* sk, int shift) {
    bool too_many = (tcp_orphan_cache << shift) > sysctl_tcp_max_orphans;
    bool oom = sk->sk_wmem_queued > SOCK_MIN_SNDBUF && tcp_memory_allocated > sysctl_tcp_mem[2];
    if (too_many) pr_info_ratelimited("TCP: too many orphaned sockets\n");
    if (oom) pr_info_ratelimited("TCP: out of memory -- consider tuning tcp_mem\n");
    return too_many || oom;
}

// Timer callback that re-arms itself 100 ticks ahead, so it needs starting only once. A count that
// momentarily reads negative is stored as 0.
extern "C" void tcp_orphan_sample(wheel_timer* t) {
    int v = atomic_read(&tcp_orphan_count);
    tcp_orphan_cache = v > 0 ? v : 0;
    mod_timer(t, jiffies + 100);
}

// Expects the socket lock held and returns with one extra reference, which the caller must drop.
// The part before adjudge acts for the user and tells the peer; from adjudge on the socket is an
// orphan, handled under the bottom-half lock.
extern "C" void tcp_close_body(struct sock* sk, long timeout) {
    tcp_endpoint* tp = tcp_sk(sk);
    // Both directions are marked shut before anything else, so that a send or receive running
    // after this point sees the end.
    WRITE_ONCE(sk->sk_shutdown, SEND_SHUTDOWN | RCV_SHUTDOWN);
    int state;
    if (sk->sk_state == TCP_LISTEN) {
        tcp_change_state(sk, TCP_CLOSE);
        conn_listen_stop(sk);
        goto adjudge;
    }
    {
        // The test for unread data has to come before the purge that empties the queue.
        bool unread = rbuf_has_unread(sk);
        skb_queue_purge(&sk->sk_receive_queue);
        if (sk->sk_state == TCP_CLOSE) goto adjudge;
        if (tp->repair) {
            sk->sk_prot->disconnect(sk, 0);
        } else if (unread) {
            // The peer believes this data was delivered, yet it is being discarded. A reset says
            // so, where a FIN would look like an orderly end.
            NET_INC_STATS(sock_net(sk), NET_MIB_TCPABORTONCLOSE);
            tcp_change_state(sk, TCP_CLOSE);
            tcp_reset_send(sk, GFP_ATOMIC, RST_ABORT_ON_CLOSE);
        } else if (sock_flag(sk, SOCK_LINGER) && !sk->sk_lingertime) {
            // Lingering with a time of zero asks for an abortive close: disconnect drops the
            // queues and resets the peer where the state calls for it.
            sk->sk_prot->disconnect(sk, 0);
            NET_INC_STATS(sock_net(sk), NET_MIB_TCPABORTONDATA);
        } else if (tcp_close_step(sk)) {
            tcp_fin_queue(sk);
        }
        // Waits at most timeout for the closing handshake. This must come before sk_orphan, which
        // clears sk_wq, the queue the waiter sleeps on.
        if (sk->sk_wq) stream_wait_closed(sk, timeout);
    }
adjudge:
    state = sk->sk_state;
    // This reference keeps sk valid until the end of tcp_proto_close, even if backlog processing
    // or conn_destroy drops another one.
    sock_hold(sk);
    sk_orphan(sk);
    local_bh_disable();
    bh_lock_sock(sk);
    atomic_inc(&tcp_orphan_count);
    // Packets that came in while the socket lock was held wait on the backlog. They are handled
    // after SOCK_DEAD is set, so a final ACK or a reset finishes off the orphan instead of waking
    // an owner that has gone.
    if (sk->sk_backlog.head) {
        bh_unlock_sock(sk);
        sk_backlog_process(sk);
        bh_lock_sock(sk);
    }
    // If the backlog has just moved the socket to CLOSE, that path already destroyed it as an
    // orphan. Leaving now avoids a second conn_destroy below; state holds the value from before
    // the backlog ran to make the two cases distinguishable.
    if (state != TCP_CLOSE && sk->sk_state == TCP_CLOSE) goto out;
    // In FIN_WAIT2 only the peer's FIN is missing, and it may never come, so an orphan's wait is
    // bounded. A negative fin_wait2_time asks for no wait at all and resets the peer.
    if (sk->sk_state == TCP_FIN_WAIT2) {
        if (tp->fin_wait2_time < 0) {
            tcp_change_state(sk, TCP_CLOSE);
            tcp_reset_send(sk, GFP_ATOMIC, RST_ABORT_ON_LINGER);
            NET_INC_STATS(sock_net(sk), NET_MIB_TCPABORTONLINGER);
        } else {
            // The wait lasts at least three and a half RTOs, leaving room for lost segments: an
            // RTO of 400 gives 1600 - 200 = 1400. A fin_wait2_time of 0 means the namespace's
            // default.
            u32 rto = conn_sk(sk)->rto_cur;
            u32 tmo = tp->fin_wait2_time ? (u32)tp->fin_wait2_time : (u32)net_tcp(sock_net(sk))->tcp_fin_timeout;
            u32 min_tmo = (rto << 2) - (rto >> 1);
            if (tmo < min_tmo) tmo = min_tmo;
            // A wait of up to TCP_TIMEWAIT_LEN is handed to a time-wait record in place of the
            // full socket. For a longer one the full socket stays on the keepalive timer for the
            // excess.
            if (tmo > TCP_TIMEWAIT_LEN) {
                tcp_keepalive_rearm(sk, tmo - TCP_TIMEWAIT_LEN);
            } else {
                tcp_enter_timewait(sk, TCP_FIN_WAIT2, (int)tmo);
                goto out;
            }
        }
    }
    // An orphan still in its handshake costs memory that no owner will release, so it is reset
    // when the limits are passed. If the namespace's reference count has reached 0 it is closed
    // without a reset.
    if (sk->sk_state != TCP_CLOSE) {
        if (tcp_orphan_mem_limits(sk, 0)) {
            tcp_change_state(sk, TCP_CLOSE);
            tcp_reset_send(sk, GFP_ATOMIC, RST_ABORT_ON_MEMORY);
            NET_INC_STATS(sock_net(sk), NET_MIB_TCPABORTONMEMORY);
        } else if (!refcount_read(&sock_net(sk)->count)) {
            tcp_change_state(sk, TCP_CLOSE);
        }
    }
    if (sk->sk_state == TCP_CLOSE) conn_destroy(sk);
out:
    bh_unlock_sock(sk);
    local_bh_enable();
}

// The put at the end drops the reference taken in tcp_close_body and may free the socket, so
// nothing may touch sk after it. A socket that holds no reference on its namespace has its timers
// stopped first, so that none of them runs once the namespace has gone.
extern "C" void tcp_proto_close(struct sock* sk, long timeout) {
    lock_sock_nested(sk, 0);
    tcp_close_body(sk, timeout);
    release_sock(sk);
    if (!sk->sk_net_refcnt) tcp_timers_stop(sk, true);
    sock_put(sk);
}

// Shutting only the receiving side sends nothing, so it returns at once. Otherwise the step and
// the FIN are those of a close, but the socket keeps its owner and can still read. No lock is
// taken, so the caller has to hold it.
extern "C" void tcp_proto_shutdown(struct sock* sk, int how) {
    if (!(how & SEND_SHUTDOWN)) return;
    if ((1u << sk->sk_state) & TCP_STATES_SHUTDOWN_FIN) {
        if (tcp_close_step(sk)) tcp_fin_queue(sk);
    }
}

extern "C" void tcp_disconnect_child(struct sock* child) { tcp_proto_disconnect(child, MSG_DONTWAIT); }

// Takes the connection off the socket so that it can be used again. The old state is kept in a
// local because the socket is set to CLOSE first, while the choice of reset and error depends on
// where it was. The result is 0 whatever happened; the reason for the break is left in sk_err.
extern "C" int tcp_proto_disconnect(struct sock* sk, int) {
    tcp_endpoint* tp = tcp_sk(sk);
    conn_sock* icsk = conn_sk(sk);
    int old = sk->sk_state;
    if (old != TCP_CLOSE) tcp_change_state(sk, TCP_CLOSE);
    if (old == TCP_LISTEN) {
        conn_listen_stop(sk);
    } else if (tp->repair) {
        WRITE_ONCE(sk->sk_err, ECONNABORTED);
    } else if ((1u << old) & TCP_STATES_NEED_RESET) {
        // Memory may be allocated with sleeping only in process context, so interrupt and softirq
        // callers get the atomic kind.
        tcp_reset_send(sk, in_interrupt() || in_serving_softirq() ? GFP_ATOMIC : GFP_KERNEL, RST_STATE);
        WRITE_ONCE(sk->sk_err, ECONNRESET);
    } else if (tp->send_next != tp->write_end_seq && (old == TCP_LAST_ACK || old == TCP_CLOSING)) {
        tcp_reset_send(sk, GFP_ATOMIC, RST_ABORT_ON_DATA);
        WRITE_ONCE(sk->sk_err, ECONNRESET);
    } else if (old == TCP_SYN_SENT) {
        WRITE_ONCE(sk->sk_err, ECONNRESET);
    }
    tcp_timers_stop(sk, false);
    tcp_fastopen_disconnect(sk);
    skb_queue_purge(&sk->sk_receive_queue);
    tcp_ooo_purge(sk);
    // The receive queue is empty now, so the read position is moved up to recv_next. Otherwise
    // tcp_readable_bytes would report bytes that are gone.
    WRITE_ONCE(tp->read_seq, tp->recv_next);
    tp->urgent_state = 0;
    sk->sk_peek_off = -1;
    tcp_send_queues_free(sk);
    sk->sk_dport = 0;
    inet_bind2_clear_saddr(sk);
    WRITE_ONCE(sk->sk_shutdown, 0);
    sock_reset_flag(sk, SOCK_DONE);
    // Round-trip times, timeouts, windows and congestion figures describe the old path, so they
    // return to starting values instead of being carried into the next connection.
    tp->srtt_x8_us = 0;
    tp->rtt_dev_us = 1000000;
    // The next connection numbers its data beyond what the old window could have accepted: 1000
    // with a largest window of 65535 gives 66537. A sum that wraps to exactly 0 becomes 1.
    tp->write_end_seq += tp->max_window_seen + 2;
    if (tp->write_end_seq == 0) tp->write_end_seq = 1;
    icsk->rto_cur = TCP_TIMEOUT_INIT;
    icsk->backoff_exp = 0;
    icsk->probe_count = 0;
    icsk->probe_stamp = 0;
    icsk->rto_floor = TCP_RTO_MIN;
    icsk->delack_ceiling = TCP_DELACK_MAX;
    tp->slow_start_thresh = TCP_INFINITE_SSTHRESH;
    tp->cong_window = TCP_INIT_CWND;
    tp->cong_window_counter = 0;
    tp->conn_flags &= ~TCP_CONN_CWND_LIMITED;
    tp->peak_outstanding = 0;
    tp->window_limit = 0;
    tp->delivered_count = 0;
    tp->delivered_ce_count = 0;
    // The release hook runs only for an initialised algorithm, and before its private area is
    // cleared, since it may need what it stored there.
    if (icsk->ca_initialized && icsk->cong_ops->release) icsk->cong_ops->release(sk);
    memset(icsk->cong_private, 0, sizeof(icsk->cong_private));
    icsk->ca_initialized = 0;
    tcp_ca_state_change(sk, TCP_CA_OPEN);
    tp->retrans_total = 0;
    memset(&icsk->ack_state, 0, sizeof(icsk->ack_state));
    // The estimate restarts from the minimum segment size and not from the 0 the memset leaves,
    // because poll and tcp_after_read_ack use it as their threshold for one segment.
    icsk->ack_state.recv_mss_estimate = TCP_MIN_MSS;
    memset(&tp->rx_opt, 0, sizeof(tp->rx_opt));
    sk_dst_store(sk, nullptr);
    tp->app_limited_mark = ~0u;
    tp->sample_app_limited = 1;
    tp->in_segments = tp->out_segments = 0;
    tp->sent_bytes = tp->acked_bytes = tp->received_bytes = tp->retrans_bytes = 0;
    tp->in_data_segments = tp->out_data_segments = 0;
    tp->reorder_events = 0;
    tp->retrans_count = tp->sacked_count = 0;
    tp->ooo_packets = 0;
    tcp_loss_state_init(sk);
    // The pointer is cleared with the memory, so neither a later read of the saved SYN nor another
    // disconnect uses it again.
    kfree(tp->syn_copy);
    tp->syn_copy = nullptr;
    sk_report_error(sk, sk->sk_err);
    return 0;
}

// Ends a connection and gives its owner err as the reason. Requests and time-wait records are not
// full sockets, so they are handled by their own teardown before the socket lock is tried. A full
// socket that is closed already gives -ENOENT.
extern "C" int tcp_proto_abort(struct sock* sk, int err) {
    if (sk->sk_state == TCP_NEW_SYN_RECV) {
        conn_request* req = conn_req(sk);
        bh_guard g;
        conn_request_drop(req->rsk_listener, req);
        return 0;
    }
    if (sk->sk_state == TCP_TIME_WAIT) {
        // The call below gives a reference back. One is taken for it first, so the caller's own
        // reference remains.
        refcount_inc(&sk->sk_refcnt);
        bh_guard g;
        timewait_deschedule_put(tw_rec(sk));
        return 0;
    }
    lock_sock_nested(sk, 0);
    if (sk->sk_state == TCP_CLOSE) {
        release_sock(sk);
        return -ENOENT;
    }
    // A listener has no single peer to reset. It is set to CLOSE here, which the reset test below
    // then sees, and its waiting connections are dropped by conn_listen_stop.
    if (sk->sk_state == TCP_LISTEN) {
        tcp_change_state(sk, TCP_CLOSE);
        conn_listen_stop(sk);
    }
    local_bh_disable();
    bh_lock_sock(sk);
    // The reset goes out before tcp_close_with_error, while sk_state still shows whether the peer
    // needs one.
    if ((1u << sk->sk_state) & TCP_STATES_NEED_RESET) tcp_reset_send(sk, GFP_ATOMIC, RST_STATE);
    tcp_close_with_error(sk, err);
    bh_unlock_sock(sk);
    local_bh_enable();
    release_sock(sk);
    return 0;
}

// ---- readiness ----

extern "C" bool tcp_unsent_below_lowat(const struct sock* sk, int wake) {
    const tcp_endpoint* tp = tcp_sk(sk);
    // The socket's own limit wins over the namespace's, and 0 means it has none. With wake set to
    // 1 the unsent amount counts double: against a limit of 16384, 10000 unsent bytes let a writer
    // continue, but a sleeping one is woken only below 8192.
    u32 lowat = tp->unsent_low_water ? tp->unsent_low_water : (u32)net_tcp(sock_net(sk))->tcp_notsent_lowat;
    u32 notsent = tp->write_end_seq - tp->send_next;
    return (notsent << wake) < lowat;
}

// Works without the socket lock, so shared fields are read once into locals. The caller joins the
// wait queue before the first test: a later change wakes it, and an earlier one is seen by the
// tests.
extern "C" u32 tcp_sock_poll(file* f, socket* sock, poll_table* pt) {
    struct sock* sk = sock->sk;
    const tcp_endpoint* tp = tcp_sk(sk);
    poll_wait(f, &sock->wq.wait, pt);
    int state = READ_ONCE(sk->sk_state);
    // A listener has no stream of its own. It is readable when a finished connection waits to be
    // accepted, and the rest of the tests do not apply to it.
    if (state == TCP_LISTEN) return READ_ONCE(conn_sk(sk)->listen_q.accept_head) ? (POLLIN | POLLRDNORM) : 0;
    u32 mask = 0;
    u8 shutdown = READ_ONCE(sk->sk_shutdown);
    // A hang-up needs both directions shut, or the closed state. If only receiving is shut, the
    // reader is called with POLLIN to fetch the end of the stream.
    if (shutdown == (SEND_SHUTDOWN | RCV_SHUTDOWN) || state == TCP_CLOSE) mask |= POLLHUP;
    if (shutdown & RCV_SHUTDOWN) mask |= POLLIN | POLLRDNORM | POLLRDHUP;
    // A fast-open client that defers its connect sends its SYN with the
    // first write, so it is writable before any handshake.
    if (state == TCP_SYN_SENT) {
        if (inet_test_bit(INET_FLAGS_DEFER_CONNECT, sk)) mask |= POLLOUT | POLLWRNORM;
    } else if (state != TCP_SYN_RECV || READ_ONCE(tp->fastopen_child_req)) {
        // A fast-opened child takes data in SYN-RECV: its SYN's and more.
        int target = sk->sk_rcvlowat ? sk->sk_rcvlowat : 1;
        const u16 urg = READ_ONCE(tp->urgent_state);
        const u32 read = READ_ONCE(tp->read_seq);
        // Out of line, the urgent byte the reader stands at is no data, also
        // once read apart: a plain read skips its place in the stream.
        if (urg && READ_ONCE(tp->urgent_seq) == read && !sock_flag(sk, SOCK_URGINLINE)) target++;
        u32 avail = READ_ONCE(tp->recv_next) - read;
        // Fewer bytes than the target still count as readable when waiting for more could stall
        // the stream: under memory pressure, when receive memory passes seven eighths of the
        // buffer (70000 of 80000), or when the window is down to a segment. The peer may then be
        // unable to send the rest.
        if (avail > 0 && ((int)avail >= target || tcp_mem_pressure_applies(sk) ||
                          atomic_read(&sk->sk_backlog.rmem_alloc) > (sk->sk_rcvbuf >> 3) * 7 ||
                          tcp_receive_window(tp) <= conn_sk(sk)->ack_state.recv_mss_estimate))
            mask |= POLLIN | POLLRDNORM;
        else if (sk->sk_prot->sock_is_readable && sk->sk_prot->sock_is_readable(sk))
            mask |= POLLIN | POLLRDNORM;
        if (!(shutdown & SEND_SHUTDOWN)) {
            // Writable means that the free space is at least half of what is queued, which is a
            // third of the buffer: with a limit of 90000, up to 60000 may be queued. This keeps a
            // writer from being called for each small gap.
            if (sk->sk_sndbuf - sk->sk_wmem_queued >= sk->sk_wmem_queued / 2 && stream_send_space_free(sk, 1)) {
                mask |= POLLOUT | POLLWRNORM;
            } else {
                // Space may be freed between the first test and the setting of the flag that asks
                // for a wake-up, so it is tested once more afterwards.
                __atomic_or_fetch(&sock->flags, 1ul << SOCK_NOSPACE, __ATOMIC_RELAXED);
                if (sk->sk_sndbuf - sk->sk_wmem_queued >= sk->sk_wmem_queued / 2 && stream_send_space_free(sk, 1))
                    mask |= POLLOUT | POLLWRNORM;
            }
        } else {
            // A shut sending side counts as writable, so that the writer comes and meets its error
            // instead of waiting in poll.
            mask |= POLLOUT | POLLWRNORM;
        }
        if (urg & TCP_URG_VALID) mask |= POLLPRI;
    }
    // Messages waiting on the error queue raise POLLERR too, even without a socket error; they are
    // read with MSG_ERRQUEUE.
    if (READ_ONCE(sk->sk_err) || !skb_queue_empty_lockless(&sk->sk_error_queue)) mask |= POLLERR;
    return mask;
}

// Since 0 stands for no pressure, a start at tick 0 is stored as 0xffffffff. The
// compare-and-exchange lets one caller record the start; others that arrive while pressure lasts
// neither move it nor count the event again.
extern "C" void tcp_pressure_enter(struct sock* sk) {
    unsigned long val = (u32)jiffies;
    if (!val) val = 0xffffffffu;
    unsigned long zero = 0;
    if (__atomic_compare_exchange_n(&tcp_memory_pressure, &zero, val, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED))
        NET_INC_STATS(sock_net(sk), NET_MIB_TCPMEMORYPRESSURES);
}

// The exchange hands the start tick to a single caller, so each period is added once: begun at
// 5000 and ended at 5250, it adds 250. The plain read in front spares the atomic write when there
// is no pressure.
extern "C" void tcp_pressure_leave(struct sock* sk) {
    if (!READ_ONCE(tcp_memory_pressure)) return;
    unsigned long val = __atomic_exchange_n(&tcp_memory_pressure, 0ul, __ATOMIC_ACQ_REL);
    if (val) tcp_ext_stats_add(sock_net(sk), NET_MIB_TCPMEMORYPRESSURESCHRONO, (u32)jiffies - val);
}

// Gives a new socket its starting values, partly from constants and partly from the settings of
// its namespace. The namespace is read once at this point, so a setting changed later does not
// reach the fields copied here.
extern "C" void tcp_sock_init_common(struct sock* sk) {
    tcp_endpoint* tp = tcp_sk(sk);
    conn_sock* icsk = conn_sk(sk);
    netns_tcp* tn = net_tcp(sock_net(sk));
    tp->rtx_tree = RB_ROOT;
    INIT_LIST_HEAD(&tp->tsorted_sent);
    INIT_LIST_HEAD(&tp->tsq_link);
    tcp_loss_state_init(sk);
    tcp_timers_setup(sk);
    icsk->rto_cur = TCP_TIMEOUT_INIT;
    icsk->rto_ceiling = tn->tcp_rto_max_ms;
    // The setting is in microseconds and the field in ticks of 1 ms, so 200000 becomes 200 and a
    // remainder is dropped.
    icsk->rto_floor = (u32)(tn->tcp_rto_min_us / 1000);
    icsk->delack_ceiling = TCP_DELACK_MAX;
    tp->rtt_dev_us = 1000000;
    tp->app_limited_mark = ~0u;
    tp->cong_window = TCP_INIT_CWND;
    tp->cong_window_cap = ~0u;
    tp->sample_app_limited = 1;
    // With no real threshold yet, slow start can go on until the congestion control learns a limit
    // from the path.
    tp->slow_start_thresh = TCP_INFINITE_SSTHRESH;
    tp->mss_cache = TCP_MSS_DEFAULT;
    tp->reorder_degree = tn->tcp_reordering;
    tcp_cc_assign_default(sk);
    tp->tstamp_offset = 0;
    // Writers wake once a third of the queued amount is free again.
    sk->sk_write_space = stream_write_space_ready;
    sock_set_flag(sk, SOCK_USE_WRITE_QUEUE);
    icsk->mss_sync_hook = tcp_mss_sync_pmtu;
    sk->sk_sndbuf = tn->tcp_wmem[1];
    sk->sk_rcvbuf = tn->tcp_rmem[1];
    // The ratio is in 256ths: until traffic shows better, half of the receive memory is taken to
    // hold payload. tcp_lowat_set uses the same scale.
    tp->payload_ratio = 128;
    icsk->ack_state.recv_mss_estimate = TCP_MIN_MSS;
    spin_lock_init(&icsk->listen_q.lock);
    spin_lock_init(&icsk->listen_q.fastopenq.lock);
    // Counted for the memory accounting's fair share under pressure.
    if (sk->sk_prot->sockets_allocated) atomic_inc(sk->sk_prot->sockets_allocated);
}

// ---- sending ----

namespace {

// push_mark_seq remembers how far the stream has been marked for pushing. The send paths measure
// from it to decide when a long write has to be pushed before it ends.
void tcp_mark_push(tcp_endpoint* tp, skbuff* skb) {
    TCP_SKB_CB(skb)->seg_flags |= TCPHDR_PSH;
    tp->push_mark_seq = tp->write_end_seq;
}

} // namespace

// The size a queued buffer grows to: whole segments of the current MSS,
// as many as the route's segmentation takes, at most half the largest
// window the peer offered. Output cuts a buffer at the MSS it finds then,
// so data queued before the MSS changed leaves in segments of the new one.
extern "C" unsigned tcp_send_size_goal(struct sock* sk, unsigned* goal, int flags) {
    // Returns the MSS and writes the goal, which is at least one MSS. The number of segments is
    // kept in size_goal_segs from one call to the next, to save the division when nothing has
    // changed. Urgent data gets a goal of a single segment.
    tcp_endpoint* tp = tcp_sk(sk);
    unsigned mss = tcp_mss_now(sk);
    if (flags & MSG_OOB) {
        *goal = mss;
        return mss;
    }
    // Only a socket with a segmentation kind has its buffers cut later.
    unsigned limit = sk->sk_gso_type && sk->sk_gso_max_segs > 1 ? sk->sk_gso_max_size : mss;
    // A buffer as large as the whole window could leave only when that window is fully open, so
    // half is used. Windows no larger than the default MSS are taken whole, and 0, when none has
    // been seen, sets no bound.
    unsigned cut = tp->max_window_seen > TCP_MSS_DEFAULT ? tp->max_window_seen / 2 : tp->max_window_seen;
    if (cut && cut < limit) {
        // Keeps a tiny window from cutting segments to almost nothing: header and data together
        // stay at 68 bytes or more. With timestamps the header is 20 + 12 = 32, so at least 36
        // bytes of data remain.
        unsigned hdr = 20 + (tp->rx_opt.ts_enabled ? TCPOLEN_TSTAMP_ALIGNED : 0);
        unsigned floor = 68 > hdr ? 68 - hdr : 0;
        limit = cut > floor ? cut : floor;
    }
    unsigned g = tp->size_goal_segs * mss;
    // With an MSS of 1460 and a limit of 32767, 22 segments fit and the goal is 32120, unless the
    // device takes fewer. That count holds while the limit stays from 32120 to 33579, and the
    // division is skipped for those values.
    if (limit < g || limit >= g + mss) {
        unsigned segs = limit / mss;
        unsigned dev_segs = sk->sk_gso_type ? sk->sk_gso_max_segs : 1;
        tp->size_goal_segs = (u16)(segs < dev_segs ? segs : dev_segs);
        g = tp->size_goal_segs * mss;
    }
    *goal = g < mss ? mss : g;
    return mss;
}

// A new buffer for user data: room for the headers only, the data goes
// to page fragments; its clone partner is what leaves for the wire.
extern "C" skbuff* tcp_send_packet_alloc(struct sock* sk, gfp_t gfp, bool force) {
    // A null result means either that no memory was found or that the accounting refused the
    // charge. The sender treats both alike and waits for space.
    skbuff* skb = __alloc_skb(MAX_TCP_HEADER, gfp, SKB_ALLOC_FAST_CLONE, -1);
    if (!skb) {
        if (!sk->sk_bypass_prot_mem) tcp_pressure_enter(sk);
        // Unless the user fixed the size, the send buffer is cut to half of what is queued, so
        // that the socket asks for less: 100000 queued bytes bring it down to 50000. It does not
        // go below SOCK_MIN_SNDBUF.
        if (!(sk->sk_userlocks & SOCK_SNDBUF_LOCK)) {
            int want = sk->sk_wmem_queued / 2;
            if (want > sk->sk_sndbuf) want = sk->sk_sndbuf;
            if (want < SOCK_MIN_SNDBUF) want = SOCK_MIN_SNDBUF;
            WRITE_ONCE(sk->sk_sndbuf, want);
        }
        return nullptr;
    }
    // Forced for the first buffer of empty queues; otherwise the pool may refuse.
    if (force) {
        // With both queues empty, no acknowledgement is due that could free memory and wake the
        // writer. Refusing this buffer could leave it asleep, so the charge is taken regardless of
        // the pool.
        tcp_mem_force_charge(sk, (int)skb->true_size);
    } else if (tcp_send_mem_reserve(sk, (int)skb->true_size) < (int)skb->true_size) {
        kfree_skb(skb);
        if (!sk->sk_bypass_prot_mem) tcp_pressure_enter(sk);
        return nullptr;
    }
    // Protocol headers are written in front of the data later, so their room is set aside while
    // the buffer is still empty.
    skb_reserve_head(skb, MAX_TCP_HEADER);
    return skb;
}

// Puts a new buffer at the end of the write queue; a connection idle for
// longer than its RTO starts again from a smaller window.
extern "C" void tcp_queue_append(struct sock* sk, skbuff* skb) {
    tcp_endpoint* tp = tcp_sk(sk);
    conn_sock* icsk = conn_sk(sk);
    tcp_skb_cb* cb = TCP_SKB_CB(skb);
    memset(cb, 0, sizeof(*cb));
    // The buffer starts without any sequence numbers of its own; the send loop moves seg_end as
    // bytes arrive. Equal start and end are also how tcp_drop_empty_tail recognises a buffer that
    // was never filled.
    cb->seg_start = cb->seg_end = tp->write_end_seq;
    cb->seg_flags = TCPHDR_ACK;
    skb->sk = sk;
    __skb_queue_tail(&sk->sk_write_queue, skb);
    if (skb->next == (skbuff*)&sk->sk_write_queue && skb->prev == (skbuff*)&sk->sk_write_queue && !tp->chrono_kind)
        tcp_chrono_start(sk, TCP_CHRONO_BUSY);
    tcp_wqueue_charge(sk, skb);
    // A push request covers the data queued when it was made. New data goes back to the usual rule
    // for small segments.
    tp->nagle_mode &= ~TCP_NAGLE_PUSH;
    // The restart applies only when nothing is in flight, and not to an algorithm with a
    // cong_control of its own, which sets its window itself.
    if (net_tcp(sock_net(sk))->tcp_slow_start_after_idle && !tp->unacked_count && !icsk->cong_ops->cong_control &&
        (s32)(tcp_clock_ms() - tp->last_send_stamp) > (s32)icsk->rto_cur) {
        u32 init = tcp_cwnd_initial(sk, sk->sk_dst_cache);
        u32 restart = init < tp->cong_window ? init : tp->cong_window;
        u32 idle = tcp_clock_ms() - tp->last_send_stamp;
        tcp_cc_event(sk, CA_EVENT_CWND_RESTART);
        // The threshold keeps three quarters of the window it had.
        u32 keep = (tp->cong_window >> 1) + (tp->cong_window >> 2);
        if (icsk->ca_state != TCP_CA_CWR && icsk->ca_state != TCP_CA_RECOVERY && keep > tp->slow_start_thresh)
            tp->slow_start_thresh = keep;
        u32 cwnd = tp->cong_window;
        // The window is halved for each full RTO of idleness, down to the restart window: with an
        // RTO of 200, 700 ticks idle, a window of 80 and a restart window of 10 it goes 40, 20,
        // 10. The threshold is raised to 60 if it was lower, so growth back to that point is
        // quick.
        for (u32 t = idle; t > icsk->rto_cur && cwnd > restart; t -= icsk->rto_cur) cwnd >>= 1;
        tp->cong_window = cwnd > restart ? cwnd : restart;
        // The stamp is renewed so that the next buffer queued before anything is sent does not cut
        // the window a second time.
        tp->last_send_stamp = tcp_clock_ms();
    }
}

// Marks the end of a write and pushes what is queued: corked while more
// data is announced (MSG_MORE).
extern "C" void tcp_tail_push(struct sock* sk, int flags, unsigned mss, int nonagle, unsigned goal) {
    tcp_endpoint* tp = tcp_sk(sk);
    skbuff* skb = skb_peek_tail(&sk->sk_write_queue);
    if (!skb) return;
    // Even while more data is announced, the push mark is set once more than half of the peer's
    // largest window has been queued since the last one. A long corked stream therefore does not
    // wait for its end to be pushed.
    if (!(flags & MSG_MORE) || tp->write_end_seq - tp->push_mark_seq > tp->max_window_seen / 2) {
        TCP_SKB_CB(skb)->seg_flags |= TCPHDR_PSH;
        tp->push_mark_seq = tp->write_end_seq;
    }
    if (flags & MSG_OOB) tp->urgent_ptr_seq = tp->write_end_seq;
    // Auto-corking: a short tail waits while an earlier segment of ours is
    // still in the host's queues (its transmission resumes the queue), so
    // small writes in a row leave as one segment.
    if (skb->len < goal && net_tcp(sock_net(sk))->tcp_autocorking && !tcp_rtx_empty(tp) &&
        (u32)refcount_read(&sk->sk_wmem_alloc) > skb->true_size && !(TCP_SKB_CB(skb)->seg_flags & TCPHDR_FIN)) {
        // The event is counted only when the flag was not yet set, so several short writes held
        // back by the same segment count once.
        if (!(__atomic_fetch_or(&conn_sk(sk)->deferred_flags, TCP_TSQ_THROTTLED, __ATOMIC_SEQ_CST) &
              TCP_TSQ_THROTTLED))
            NET_INC_STATS(sock_net(sk), NET_MIB_TCPAUTOCORKING);
        // The earlier segment may have left the host between the first test and the setting of the
        // flag, and then no completion remains to resume the queue. The test is repeated, and if
        // nothing is outstanding the tail is sent now.
        if ((u32)refcount_read(&sk->sk_wmem_alloc) > skb->true_size) return;
    }
    tcp_queue_flush(sk, mss, (flags & MSG_MORE) ? TCP_NAGLE_CORK : nonagle);
}

// An empty buffer left at the tail by a failed copy goes away.
extern "C" void tcp_drop_empty_tail(struct sock* sk) {
    skbuff* skb = skb_peek_tail(&sk->sk_write_queue);
    if (!skb || TCP_SKB_CB(skb)->seg_start != TCP_SKB_CB(skb)->seg_end) return;
    // The head pointer must not outlive the buffer it refers to, so it is cleared before the
    // unlink.
    if (skb == tcp_send_head(sk)) sk->sk_send_head = nullptr;
    __skb_unlink(skb, &sk->sk_write_queue);
    tcp_wqueue_uncharge(sk, skb);
    kfree_skb(skb);
    if (skb_queue_empty(&sk->sk_write_queue)) tcp_chrono_stop(sk, TCP_CHRONO_BUSY);
}

// A sender with less than a segment unsent and room in the window is
// limited by the application: rate samples up to here say so.
extern "C" void tcp_app_limited_check(struct sock* sk) {
    tcp_endpoint* tp = tcp_sk(sk);
    u32 in_flight = tcp_in_flight(tp);
    if (tp->write_end_seq - tp->send_next < tp->mss_cache && sk_wmem_alloc_get(sk) < 449 &&
        in_flight < tp->cong_window && tp->lost_count <= tp->retrans_count) {
        // The mark is the delivered count at which all that is in flight now will have arrived:
        // 500 delivered and 20 in flight give 520. A sum of 0 is stored as 1.
        u32 mark = tp->delivered_count + in_flight;
        tp->app_limited_mark = mark ? mark : 1;
    }
}

extern "C" int tcp_user_send(struct sock* sk, msghdr* msg, size_t size) {
    lock_sock_nested(sk, 0);
    int ret = tcp_user_send_locked(sk, msg, size);
    release_sock(sk);
    return ret;
}

// Transmit time stamping for the last byte of a send: the request bits
// go with the buffer holding it (the acknowledgement request in its
// control block), keyed by that byte's sequence number.
static void tcp_tx_stamp_attach(struct sock* sk, u32 tsflags) {
    constexpr u32 kTxRecordBits = 0x1 | 0x2 | 0x100 | 0x200 | 0x40000;
    skbuff* skb = skb_peek_tail(&sk->sk_write_queue);
    if (!skb || !(tsflags & kTxRecordBits)) return;
    tcp_skb_cb* cb = TCP_SKB_CB(skb);
    // A buffer without bytes has no last byte to key the stamp on.
    if (cb->seg_end == cb->seg_start) return;
    __sock_tx_timestamp(tsflags, &skb_shinfo(skb)->txflags);
    if (tsflags & 0x200) cb->txstamp_ack = 1;
    // seg_end lies one past the data: a buffer from 1000 to 2460 is keyed 2459.
    skb_shinfo(skb)->stamp_key = cb->seg_end - 1;
}

// Returns the number of bytes taken if there are any, and an error only if there are none, so a
// failure halfway through shows up as a short count. After tcp_zc_send_begin has succeeded, each
// exit goes through tcp_zc_send_end, which learns how many bytes its record covers. The caller
// holds the socket lock.
extern "C" int tcp_user_send_locked(struct sock* sk, msghdr* msg, size_t size) {
    tcp_endpoint* tp = tcp_sk(sk);
    int flags = msg->msg_flags;
    int copied = 0, err = 0;
    unsigned mss = 0, goal = 0;
    tcp_zc_send zc = {};
    bool new_segment = false, splice = false;
    long timeo = sock_sndtimeo(sk, flags & MSG_DONTWAIT);
    // Socket-level control messages (per-send time stamping); an error
    // in them counts only after a fast-open attempt.
    sock_cmsg_cookie cookie = {};
    // The socket's own flags are the starting point, which a control message of this send can
    // change for this send alone.
    cookie.tsflags = READ_ONCE(sk->sk_tsflags);
    int cmsg_err = msg->msg_controllen ? sock_cmsg_send(sk, msg, &cookie) : 0;
    // The record covers the whole send, the bytes a fast-open SYN carries
    // too.
    err = tcp_zc_send_begin(sk, msg, size, &zc);
    if (err) return stream_send_error(sk, flags, err);
    // No device-memory buffers to send from here.
    if (zc.rec && cookie.dmabuf_id) {
        err = -EOPNOTSUPP;
        goto do_error;
    }
    // Fast open may carry the first bytes in the SYN. -EINPROGRESS with bytes taken is therefore a
    // success and returns their count. Other errors reach do_error while copied is still 0, so
    // they are reported as errors.
    if (((flags & MSG_FASTOPEN) || inet_test_bit(INET_FLAGS_DEFER_CONNECT, sk)) && !tp->repair) {
        int copied_syn = 0;
        err = tcp_send_fastopen(sk, msg, &copied_syn, size, zc.rec);
        if (err && !(err == -EINPROGRESS && copied_syn > 0)) goto do_error;
        copied = copied_syn;
        if (err) {
            tcp_zc_send_end(&zc, copied);
            return copied;
        }
    }
    // This has to run before new data is queued, because afterwards the unsent bytes would hide
    // that the sender had run dry.
    tcp_app_limited_check(sk);
    // CLOSE_WAIT may send too, as the peer has ended only its own direction. A fast-opened child
    // may answer before its handshake is complete. Any other state waits for the connection,
    // within the send timeout.
    if (!((1u << sk->sk_state) & (TCPF(TCP_ESTABLISHED) | TCPF(TCP_CLOSE_WAIT))) &&
        !(sk->sk_state == TCP_SYN_RECV && tp->fastopen_child_req)) {
        err = stream_wait_connected(sk, &timeo);
        if (err) goto do_error;
    }
    // In repair mode the chosen queue decides where the bytes go. Those for the receive queue are
    // injected and the call ends; those for the send queue pass through the loop below, which then
    // queues them without flushing full buffers.
    if (tp->repair) {
        if (tp->repair_queue_sel == TCP_REPAIR_RECV_QUEUE) {
            copied = tcp_rcvq_inject(sk, msg, size);
            tcp_zc_send_end(&zc, copied);
            return copied;
        }
        if (tp->repair_queue_sel == TCP_REPAIR_NO_QUEUE) {
            err = -EINVAL;
            goto do_error;
        }
    }
    if (cmsg_err) {
        err = cmsg_err;
        goto do_error;
    }
    sock_reset_flag(sk, SOCK_ZAPPED);
    // Spliced pages join by reference when the route gathers.
    splice = (flags & MSG_SPLICE_PAGES) && (sk->sk_route_caps & NETIF_F_SG);
restart:
    // The sizes are worked out again after each wait for memory, since the MSS and the peer's
    // window may have changed in the meantime.
    mss = tcp_send_size_goal(sk, &goal, flags);
    while (iov_iter_count(&msg->msg_iter)) {
        // Tested for each piece and not just once, because the connection can be reset or shut
        // down while the sender waits. Bytes queued before that are still reported as sent.
        if (sk->sk_err || (sk->sk_shutdown & SEND_SHUTDOWN)) {
            err = -EPIPE;
            goto do_error;
        }
        skbuff* skb = skb_peek_tail(&sk->sk_write_queue);
        // The room left in the tail, counted up to the goal: 30000 bytes in a buffer with a goal
        // of 32120 leave 2120. A full tail, one with a FIN and one closed by MSG_EOR take no more
        // data, so a new buffer is started.
        int copy = skb && !new_segment ? (int)goal - (int)skb->len : 0;
        new_segment = false;
        if (!skb || copy <= 0 || (TCP_SKB_CB(skb)->seg_flags & TCPHDR_FIN) || TCP_SKB_CB(skb)->end_of_record) {
            if (!stream_send_space_free(sk, 0)) goto wait_for_space;
            skb = tcp_send_packet_alloc(sk, sk->sk_allocation ? sk->sk_allocation : GFP_KERNEL,
                                        tcp_rtx_empty(tp) && skb_queue_empty(&sk->sk_write_queue));
            if (!skb) goto wait_for_space;
            tcp_queue_append(sk, skb);
            // These bytes stand for data the connection had sent earlier, so the buffer is marked
            // to be told apart from ordinary new data.
            if (tp->repair) TCP_SKB_CB(skb)->sack_state |= TCPCB_REPAIRED;
            copy = (int)goal;
        }
        if ((size_t)copy > iov_iter_count(&msg->msg_iter)) copy = (int)iov_iter_count(&msg->msg_iter);
        {
            bool full = false;
            int got = zc.pages ? tcp_send_zerocopy_frag(sk, skb, msg, copy, zc.rec, &full)
                      : splice ? tcp_send_splice_frag(sk, skb, msg, copy, &full)
                               : tcp_send_copy_frag(sk, skb, &msg->msg_iter, copy, &full);
            if (full) {
                // No fragment left in this buffer, or it belongs to another
                // send's record: the rest starts another.
                tcp_mark_push(tp, skb);
                new_segment = true;
                continue;
            }
            if (got < 0) {
                err = got;
                goto do_error;
            }
            // Zero bytes without an error means that memory was refused, so the sender waits for
            // some to be freed.
            if (!got) goto wait_for_space;
            copy = got;
        }
        // The first bytes may extend a buffer that an earlier write marked for pushing. The mark
        // is taken off, since the end of the data has moved, and is set again at the end of this
        // write.
        if (!copied) TCP_SKB_CB(skb)->seg_flags &= ~TCPHDR_PSH;
        // Both ends move only after the bytes are in the buffer, and by the same amount, so a
        // failed copy leaves no sequence numbers without data.
        TCP_SKB_CB(skb)->seg_end += copy;
        WRITE_ONCE(tp->write_end_seq, tp->write_end_seq + copy);
        copied += copy;
        if (!iov_iter_count(&msg->msg_iter)) {
            if (flags & MSG_EOR) TCP_SKB_CB(skb)->end_of_record = 1;
            break;
        }
        // A buffer below its goal waits for the next piece of the same call. Urgent data and
        // repair mode do not start transmission from inside the loop.
        if (skb->len < goal || (flags & MSG_OOB) || tp->repair) continue;
        // A long write is sent while it is still being copied. Beyond half of the largest window
        // since the last mark, the whole queue is flushed; before that, a full buffer goes out
        // early only if it is the first in the queue.
        if (tp->write_end_seq - tp->push_mark_seq > tp->max_window_seen / 2) {
            TCP_SKB_CB(skb)->seg_flags |= TCPHDR_PSH;
            tp->push_mark_seq = tp->write_end_seq;
            tcp_queue_flush(sk, mss, TCP_NAGLE_PUSH);
        } else if (skb == skb_peek(&sk->sk_write_queue)) {
            // The rest waits for the end of the call or a forced push.
            tcp_send_head_only(sk, mss);
        }
        continue;
    wait_for_space:
        // The flag asks for a wake-up when send space becomes free.
        if (sk->sk_socket) __atomic_or_fetch(&sk->sk_socket->flags, 1ul << SOCK_NOSPACE, __ATOMIC_RELAXED);
        tcp_drop_empty_tail(sk);
        // Whatever is queued is pushed before sleeping, with MSG_MORE taken out, because only its
        // acknowledgement can free the space the sender waits for.
        if (copied) tcp_tail_push(sk, flags & ~MSG_MORE, mss, TCP_NAGLE_PUSH, goal);
        tcp_chrono_start(sk, TCP_CHRONO_SNDBUF_LIMITED);
        err = stream_wait_send_memory(sk, &timeo);
        tcp_chrono_stop(sk, TCP_CHRONO_SNDBUF_LIMITED);
        if (err) goto do_error;
        goto restart;
    }
    if (copied) {
        // The stamp request is attached before the push, as the tail buffer may leave the write
        // queue as soon as it is pushed.
        tcp_tx_stamp_attach(sk, cookie.tsflags);
        tcp_tail_push(sk, flags, mss, tp->nagle_mode, goal);
    }
    tcp_zc_send_end(&zc, copied);
    return copied;
do_error:
    // A buffer that was queued but got no bytes is removed first, so the stamp and push below act
    // on real data.
    tcp_drop_empty_tail(sk);
    tcp_zc_send_end(&zc, copied);
    if (copied) {
        tcp_tx_stamp_attach(sk, cookie.tsflags);
        tcp_tail_push(sk, flags, mss, tp->nagle_mode, goal);
        return copied;
    }
    return stream_send_error(sk, flags, err);
}

// ---- receiving ----

namespace {

// Holds the tail of the receive queue at the moment the reader goes to sleep; null if the queue
// was empty.
struct rcv_wait_arg {
    skbuff* last;
};

// Ends the wait when the tail differs from the remembered one, which means that something was
// queued. Testing for a non-empty queue would not do: a peek leaves packets there that it has
// already seen. An error, a shutdown or the end of the stream also ends it.
bool data_cond(struct sock* sk, void* a) {
    auto* arg = (rcv_wait_arg*)a;
    return skb_peek_tail(&sk->sk_receive_queue) != arg->last || sk->sk_err || (sk->sk_shutdown & RCV_SHUTDOWN) ||
           sock_flag(sk, SOCK_DONE);
}

} // namespace

// Decides whether a read, or a reader about to sleep, owes the peer an ACK. copied is the number
// of bytes just taken; 0 or less means none, and then only a backlog of unacknowledged data or a
// shut window can call for one.
extern "C" void tcp_after_read_ack(struct sock* sk, int copied) {
    tcp_endpoint* tp = tcp_sk(sk);
    conn_sock* icsk = conn_sk(sk);
    bool time_to_ack = false;
    // A packet read whole leaves the queue at once: one still at its head
    // behind the read position is a broken queue.
    skbuff* head = skb_peek(&sk->sk_receive_queue);
    WARN(head && !before(tp->read_seq, TCP_SKB_CB(head)->seg_end), "cleanup rbuf bug: copied %X seq %X rcvnxt %X\n",
         tp->read_seq, TCP_SKB_CB(head)->seg_end, tp->recv_next);
    if (icsk->ack_state.ack_flags & ICSK_ACK_SCHED) {
        // Pushed data the reader has now taken whole is acknowledged at
        // once, unless the connection is interactive (the reply carries it).
        const u8 flags = icsk->ack_state.ack_flags;
        const bool interactive = icsk->ack_state.interactive_count >= net_tcp(sock_net(sk))->tcp_pingpong_thresh;
        // Data beyond one segment since the last announced window is acknowledged at once: with an
        // estimate of 1460, 2920 bytes qualify. The case for pushed data also requires that the
        // reader has emptied the receive memory.
        if (tp->recv_next - tp->recv_window_base > icsk->ack_state.recv_mss_estimate ||
            (copied > 0 && !atomic_read(&sk->sk_backlog.rmem_alloc) &&
             ((flags & ICSK_ACK_PUSHED2) || ((flags & ICSK_ACK_PUSHED) && !interactive))))
            time_to_ack = true;
    }
    if (copied > 0 && !time_to_ack && !(sk->sk_shutdown & RCV_SHUTDOWN)) {
        u32 rcv_window_now = tcp_receive_window(tp);
        // A larger window is announced only if it at least doubles, or each short read would cost
        // a packet. With 20000 open and a limit of 65535, the candidate is worked out, since 40000
        // is possible, and must reach 40000. Where doubling cannot fit under the limit, the
        // calculation is skipped.
        if (2 * rcv_window_now <= tp->window_limit || tp->window_limit == 0) {
            // The window a segment would carry now, not the raw free
            // space: below one MSS that window is still 0.
            u32 new_window = tcp_window_candidate(sk);
            if (new_window && new_window >= 2 * rcv_window_now) time_to_ack = true;
        }
    } else if (!time_to_ack && !tcp_receive_window(tp) && skb_queue_empty(&sk->sk_receive_queue) &&
               ((1u << sk->sk_state) & ((1u << TCP_ESTABLISHED) | (1u << TCP_FIN_WAIT1) | (1u << TCP_FIN_WAIT2))) &&
               !(sk->sk_shutdown & RCV_SHUTDOWN)) {
        // A window shut (or taken back for memory) over a queue that holds
        // nothing: no read will copy anything to reopen it, and the peer
        // only probes at backed-off times, so offer the room now. The
        // update opens the window, so it goes out once.
        if (tcp_window_candidate(sk)) time_to_ack = true;
    }
    if (time_to_ack) tcp_ack_now(sk);
}

// A packet read to its end leaves the receive queue.
extern "C" void tcp_consume_packet(struct sock* sk, skbuff* skb) {
    __skb_unlink(skb, &sk->sk_receive_queue);
    consume_skb(skb);
}

// Bytes a reader may take now; the FIN counts in the sequence space but
// is no byte, and an urgent byte read apart ends what is readable.
extern "C" int tcp_readable_bytes(const struct sock* sk) {
    const tcp_endpoint* tp = tcp_sk(sk);
    if ((1u << sk->sk_state) & TCP_STATES_NOT_READABLE) return 0;
    u32 read = READ_ONCE(tp->read_seq), next = READ_ONCE(tp->recv_next);
    // With the read position at 100, the urgent byte at 140 and recv_next at 200, the answer is
    // 40. An urgent byte already behind the reader, or one not received yet, does not count.
    if (!sock_flag(sk, SOCK_URGINLINE) && tp->urgent_state && !before(tp->urgent_seq, read) &&
        before(tp->urgent_seq, next))
        return (int)(tp->urgent_seq - read);
    int n = (int)(next - read);
    // SOCK_DONE says the FIN is in, and it holds the last sequence number, so one is taken off.
    // When the FIN itself has been read, the difference is 0 and stays 0.
    if (n && sock_flag(sk, SOCK_DONE)) n--;
    return n;
}

extern "C" int tcp_peek_len(socket* sock) { return tcp_readable_bytes(sock->sk); }

// The bytes still queued after a read; 1 after the FIN so that a reader
// comes back for the end of the stream.
extern "C" int tcp_queued_hint(struct sock* sk) {
    const tcp_endpoint* tp = tcp_sk(sk);
    int n = (int)(READ_ONCE(tp->recv_next) - READ_ONCE(tp->read_seq));
    // The two positions are read without the lock, so a reader moving on in between can make the
    // difference negative. They are then read again under the lock, which is why callers must not
    // hold it.
    if (n < 0) {
        lock_sock_nested(sk, 0);
        n = (int)(tp->recv_next - tp->read_seq);
        release_sock(sk);
    }
    if (n == 0 && sock_flag(sk, SOCK_DONE)) n = 1;
    return n;
}

// Repair mode reads the send queue: what was sent and not acknowledged,
// then what was not sent yet.
static int repair_send_queue_read(struct sock* sk, msghdr* msg, size_t len) {
    tcp_endpoint* tp = tcp_sk(sk);
    int copied = 0;
    // Copies as much of one buffer as still fits and leaves the buffer queued. A failed copy after
    // some bytes gives the count so far; on the first buffer it gives -EFAULT.
    auto take = [&](skbuff* skb) {
        size_t n = skb->len < len - copied ? skb->len : len - copied;
        if (skb_copy_datagram_iter(skb, 0, &msg->msg_iter, (int)n)) return false;
        copied += (int)n;
        return true;
    };
    for (skbuff* skb = tcp_rtx_head(tp); skb && (size_t)copied < len; skb = tcp_rtx_next(skb))
        if (!take(skb)) return copied ? copied : -EFAULT;
    skbuff_queue* q = &sk->sk_write_queue;
    for (skbuff* skb = q->next; skb != (skbuff*)q && (size_t)copied < len; skb = skb->next)
        if (!take(skb)) return copied ? copied : -EFAULT;
    return copied;
}

// The urgent byte read apart from the stream; this never waits.
static int urgent_read(struct sock* sk, msghdr* msg, int len, int flags) {
    tcp_endpoint* tp = tcp_sk(sk);
    // There is nothing to fetch if urgent data stays in the stream, if none was announced or if
    // the byte was read before.
    if (sock_flag(sk, SOCK_URGINLINE) || !tp->urgent_state || tp->urgent_state == TCP_URG_READ) return -EINVAL;
    if (sk->sk_state == TCP_CLOSE && !sock_flag(sk, SOCK_DONE)) return -ENOTCONN;
    // urgent_state keeps the byte itself in its low eight bits, next to the flag that says it has
    // arrived.
    if (tp->urgent_state & TCP_URG_VALID) {
        u8 c = (u8)tp->urgent_state;
        if (!(flags & MSG_PEEK)) tp->urgent_state = TCP_URG_READ;
        msg->msg_flags |= MSG_OOB;
        if (len <= 0) {
            msg->msg_flags |= MSG_TRUNC;
            return 0;
        }
        if (!(flags & MSG_TRUNC) && copy_to_iter(&c, 1, &msg->msg_iter) != 1) return -EFAULT;
        return 1;
    }
    if (sk->sk_state == TCP_CLOSE || (sk->sk_shutdown & RCV_SHUTDOWN)) return 0;
    // The byte was announced but is not here yet; even a blocking reader gets -EAGAIN.
    return -EAGAIN;
}

extern "C" int tcp_user_recv(struct sock* sk, msghdr* msg, size_t len, int flags, int* addr_len) {
    if (flags & MSG_ERRQUEUE) return inet_error_queue_read(sk, msg, (int)len, addr_len);
    int cmsg_flags = 0;
    tcp_rx_stamps tss = {0, 0};
    // Polling the device spends time waiting, so it runs before the lock is taken, and only when
    // an established connection has nothing queued. The tests are mere hints; the locked read
    // decides anew.
    if (sk_can_busy_poll(sk) && skb_queue_empty_lockless(&sk->sk_receive_queue) && sk->sk_state == TCP_ESTABLISHED)
        sk_busy_poll(sk, flags & MSG_DONTWAIT);
    lock_sock_nested(sk, 0);
    int ret = tcp_recvmsg_locked(sk, msg, len, flags, &tss, &cmsg_flags);
    release_sock(sk);
    // The control messages are written after the lock is released. tcp_queued_hint may take that
    // lock itself, so it cannot be called with it held.
    if (ret >= 0 && (cmsg_flags & TCP_CMSG_TS)) tcp_rx_stamp_cmsgs(msg, sk, &tss);
    if (ret >= 0 && (cmsg_flags & TCP_CMSG_INQ)) {
        int inq = tcp_queued_hint(sk);
        put_cmsg(msg, IPPROTO_TCP, TCP_CM_INQ, sizeof(inq), &inq);
    }
    return ret;
}

// The receive stamps a read found, as the socket's time-stamp options ask
// for them: the socket layer's formats, fed from a carrier buffer.
extern "C" void tcp_rx_stamp_cmsgs(msghdr* msg, struct sock* sk, const tcp_rx_stamps* tss) {
    if (!sock_flag(sk, SOCK_RCVTSTAMP) && !READ_ONCE(sk->sk_tsflags)) return;
    // The stamp routine of the socket layer reads from a buffer, so an empty one carries the two
    // values to it. If none can be allocated the data is still returned, just without stamps.
    skbuff* carrier = skb_alloc(0, GFP_KERNEL);
    if (!carrier) return;
    carrier->timestamp = tss->sw;
    skb_shinfo(carrier)->hw_stamp = tss->hw;
    __sock_recv_timestamp(msg, sk, carrier);
    consume_skb(carrier);
}

// Runs under the socket lock and returns a byte count, 0 at the end of the stream, or an error.
// Each pass finds the packet at the read position and copies from it, or, when there is none,
// decides whether to stop or to sleep.
extern "C" int tcp_recvmsg_locked(struct sock* sk, msghdr* msg, size_t len, int flags, tcp_rx_stamps* tss,
                                  int* cmsg_flags) {
    tcp_endpoint* tp = tcp_sk(sk);
    int copied = 0;
    int err = 0;
    if (sk->sk_state == TCP_LISTEN) return -ENOTCONN;
    if (tp->conn_flags & TCP_CONN_INQ) *cmsg_flags |= TCP_CMSG_INQ;
    if (flags & MSG_OOB) return urgent_read(sk, msg, (int)len, flags);
    if (tp->repair) {
        if (!(flags & MSG_PEEK)) return -EPERM;
        if (tp->repair_queue_sel == TCP_REPAIR_SEND_QUEUE) return repair_send_queue_read(sk, msg, len);
        if (tp->repair_queue_sel == TCP_REPAIR_NO_QUEUE) return -EINVAL;
    }
    long timeo = sock_rcvtimeo(sk, flags & MSG_DONTWAIT);
    u32 peek_seq = tp->read_seq;
    // A peek advances a private copy of the position and a real read advances read_seq itself, so
    // one loop serves both.
    u32* seq = (flags & MSG_PEEK) ? &peek_seq : &tp->read_seq;
    // The number of bytes after which the read need not wait any longer: the full length under
    // MSG_WAITALL, otherwise the low-water mark, at most the length. With a mark of 1 and a length
    // of 4096 a single byte is enough.
    int target = (flags & MSG_WAITALL) ? (int)len : (sk->sk_rcvlowat < (int)len ? sk->sk_rcvlowat : (int)len);
    if (target < 1) target = 1;
    int last_unreadable = -1;  // kind of the bytes read so far: a read never mixes them
    while ((size_t)copied < len) {
        skbuff* skb;
        u32 offset = 0;
        // A read ends in front of the urgent mark.
        if (tp->urgent_state && tp->urgent_seq == *seq) {
            // Bytes taken before the mark are returned on their own. A read that starts at the
            // mark has taken nothing and goes on past it.
            if (copied) break;
            if (signal_pending(current)) {
                copied = timeo ? sock_intr_errno(timeo) : -EAGAIN;
                break;
            }
        }
        bool found = false, fin = false, broken = false;
        for (skb = sk->sk_receive_queue.next; skb != (skbuff*)&sk->sk_receive_queue; skb = skb->next) {
            const u32 start = TCP_SKB_CB(skb)->seg_start;
            // The queue is in order from the read position on: a packet
            // beyond it, or one read whole but still queued, is a broken
            // queue, and nothing more is read from it.
            if (before(*seq, start)) {
                WARN(1, "TCP recvmsg seq # bug: copied %X, seq %X, rcvnxt %X, fl %X\n", *seq, start,
                     tp->recv_next, (unsigned)flags);
                broken = true;
                break;
            }
            // A packet starting at 1000 with the read position at 1400 is entered at offset 400. A
            // SYN takes a sequence number without being a byte, so it would shift the offset by
            // one.
            offset = *seq - start;
            if (TCP_SKB_CB(skb)->seg_flags & TCPHDR_SYN) {
                pr_err_once("TCP: %s: found a SYN, please report !\n", "tcp_recvmsg_locked");
                offset--;
            }
            if (offset < skb->len) {
                found = true;
                break;
            }
            if (TCP_SKB_CB(skb)->seg_flags & TCPHDR_FIN) {
                fin = true;
                break;
            }
            if (!(flags & MSG_PEEK)) {
                WARN(1, "TCP recvmsg seq # bug 2: copied %X, seq %X, rcvnxt %X, fl %X\n", *seq, start,
                     tp->recv_next, (unsigned)flags);
                broken = true;
                break;
            }
        }
        if (broken) break;
        if (found) {
            size_t used = skb->len - offset;
            if (used > len - copied) used = len - copied;
            // Splits the copy at the urgent byte: with the position at 100, 50 bytes wanted and
            // the mark at 120, 20 are read now. If the mark is at the position itself, the byte is
            // skipped, and a read of that single byte leaves nothing to copy.
            if (tp->urgent_state && after(tp->urgent_seq + 1, *seq) && before(tp->urgent_seq, *seq + (u32)used)) {
                u32 urg_offset = tp->urgent_seq - *seq;
                if (urg_offset == 0) {
                    // The urgent byte is read apart: skip it in the stream.
                    if (!sock_flag(sk, SOCK_URGINLINE)) {
                        WRITE_ONCE(*seq, *seq + 1);
                        offset++;
                        used--;
                    }
                } else {
                    used = urg_offset;  // stop in front of it
                }
            }
            // With MSG_TRUNC the bytes are counted and passed over, but not copied to the user.
            if (used && !(flags & MSG_TRUNC)) {
                const int unreadable = skb->frags_unreadable;
                if (last_unreadable >= 0 && last_unreadable != unreadable) break;
                if (unreadable) {
                    // Device memory is read only in its own mode.
                    int got = (flags & MSG_SOCK_DEVMEM) ? tcp_recv_devmem(sk, skb, offset, msg, (int)used) : -EFAULT;
                    if (got < 0) {
                        if (!copied) copied = got;
                        break;
                    }
                    used = (size_t)got;
                } else if (skb_copy_datagram_iter(skb, (int)offset, &msg->msg_iter, (int)used)) {
                    if (!copied) copied = -EFAULT;
                    break;
                }
                last_unreadable = unreadable;
            }
            if (used) {
                if (tss && (skb->timestamp || skb_shinfo(skb)->hw_stamp)) {
                    tss->sw = skb->timestamp;
                    tss->hw = skb_shinfo(skb)->hw_stamp;
                    *cmsg_flags |= TCP_CMSG_TS;
                }
                // The position moves only after the copy has succeeded, so bytes that could not be
                // delivered stay readable.
                WRITE_ONCE(*seq, *seq + (u32)used);
                copied += (int)used;
            }
            if (tp->urgent_state && after(*seq, tp->urgent_seq)) {
                // The reader has passed the mark, so no urgent data is pending. That had kept the
                // receive fast path off, and it may now qualify again.
                tp->urgent_state = 0;
                tcp_fastpath_check(sk);
            }
            // A packet with a FIN stays queued even when its bytes are all read. The next pass
            // finds the offset at its end and takes the FIN there, which also moves the position
            // over the FIN's sequence number.
            if (!(flags & MSG_PEEK) && used + offset >= skb->len && !(TCP_SKB_CB(skb)->seg_flags & TCPHDR_FIN))
                tcp_consume_packet(sk, skb);
            continue;
        }
        if (fin) {
            // The FIN is read once: the packet that carries it goes with it.
            if (!(flags & MSG_PEEK)) {
                WRITE_ONCE(*seq, *seq + 1);
                tcp_consume_packet(sk, skb);
            }
            break;
        }
        // Nothing readable is left in the queue. Enough bytes end the read, unless the backlog
        // holds packets that may carry more.
        if (copied >= target && !sk->sk_backlog.tail) break;
        if (copied) {
            // With some bytes in hand any reason to stop returns the count; a socket error is left
            // in place for the next call to report.
            if (sk->sk_err || sk->sk_state == TCP_CLOSE || (sk->sk_shutdown & RCV_SHUTDOWN) || !timeo ||
                signal_pending(current))
                break;
        } else {
            // The order decides the answer: the end of the stream gives 0 even if an error is
            // pending, an error comes before a local shutdown, and a closed socket gives -ENOTCONN
            // only if none of these explains it.
            if (sock_flag(sk, SOCK_DONE)) break;
            if (sk->sk_err) {
                copied = sock_error(sk);
                break;
            }
            if (sk->sk_shutdown & RCV_SHUTDOWN) break;
            if (sk->sk_state == TCP_CLOSE) {
                copied = -ENOTCONN;
                break;
            }
            if (!timeo) {
                copied = -EAGAIN;
                break;
            }
            if (signal_pending(current)) {
                copied = sock_intr_errno(timeo);
                break;
            }
        }
        if (copied >= target) {
            // Releasing the lock processes the backlog, so the next pass sees its packets in the
            // receive queue.
            release_sock(sk);
            lock_sock_nested(sk, 0);
            continue;
        }
        // The peer may be waiting for the room this read has freed, so the window is offered
        // before the reader sleeps.
        tcp_after_read_ack(sk, copied);
        // The tail is noted under the lock, so a packet queued before the reader is asleep changes
        // it and is not missed.
        rcv_wait_arg arg{skb_peek_tail(&sk->sk_receive_queue)};
        sk_wait_event_for(sk, &timeo, data_cond, &arg);
        // Another reader may have taken data while this peek slept. If the peek has copied nothing
        // yet, it starts again from the new position.
        if ((flags & MSG_PEEK) && peek_seq != tp->read_seq && copied == 0) peek_seq = tp->read_seq;
    }
    // A consumed FIN leaves nothing more to read.
    if (!(flags & MSG_PEEK)) {
        skbuff* skb = skb_peek(&sk->sk_receive_queue);
        // Removes packets that lie wholly behind the read position, which the loop can leave
        // behind when it stops early.
        while (skb && !after(TCP_SKB_CB(skb)->seg_end, tp->read_seq)) {
            tcp_consume_packet(sk, skb);
            skb = skb_peek(&sk->sk_receive_queue);
        }
        if (copied > 0) tcp_rcvbuf_autotune(sk);
    }
    tcp_after_read_ack(sk, copied);
    return copied ? copied : err;
}

// ---- options ----

// The global switch of transmit delays: off until a socket first sets one.
int tcp_tx_delay_enabled;

// A running keepalive timer is set anew for what remains of the period: 60 s with the line quiet
// for 45 s leaves 15 s, and a period already over fires at once. Closed and listening sockets only
// store the value.
extern "C" int tcp_keepidle_set(struct sock* sk, int val) {
    tcp_endpoint* tp = tcp_sk(sk);
    if (val < 1 || val > 32767) return -EINVAL;
    tp->keepalive_idle = (u32)val * 1000;
    if (sock_flag(sk, SOCK_KEEPOPEN) && !((1u << sk->sk_state) & (TCPF(TCP_CLOSE) | TCPF(TCP_LISTEN)))) {
        u32 now = (u32)jiffies;
        u32 e1 = now - conn_sk(sk)->ack_state.last_rcv_time, e2 = now - tp->last_ack_recv_stamp;
        // The line counts as quiet since the more recent of the last data and the last ACK
        // received. Differences of 32-bit ticks stay right when the counter wraps.
        u32 elapsed = e1 < e2 ? e1 : e2;
        tcp_keepalive_rearm(sk, tp->keepalive_idle > elapsed ? tp->keepalive_idle - elapsed : 0);
    }
    return 0;
}

// Taking the cork out sends what it held back. If the small-segment delay is switched off as well,
// the push bit lets the last short segment go too.
extern "C" void tcp_cork_set(struct sock* sk, bool on) {
    tcp_endpoint* tp = tcp_sk(sk);
    if (on) {
        tp->nagle_mode |= TCP_NAGLE_CORK;
    } else {
        tp->nagle_mode &= ~TCP_NAGLE_CORK;
        if (tp->nagle_mode & TCP_NAGLE_OFF) tp->nagle_mode |= TCP_NAGLE_PUSH;
        tcp_push_pending(sk);
    }
}

// Bounds the window offered to the peer. The value 0 removes the bound, which is allowed only on a
// closed socket; other values are raised to at least half of SOCK_MIN_RCVBUF.
extern "C" int tcp_window_limit_set(struct sock* sk, int val) {
    tcp_endpoint* tp = tcp_sk(sk);
    if (val == 0) {
        if (sk->sk_state != TCP_CLOSE) return -EINVAL;
        tp->window_limit = 0;
        return 0;
    }
    u32 nv = val < SOCK_MIN_RCVBUF / 2 ? SOCK_MIN_RCVBUF / 2 : (u32)val;
    if (nv == tp->window_limit) return 0;
    // A limit of 0 means no bound, so setting any real one counts as shrinking.
    bool shrank = tp->window_limit == 0 || nv < tp->window_limit;
    tp->window_limit = nv;
    if (shrank) {
        if (tp->recv_wnd_limit > nv) tp->recv_wnd_limit = nv;
        // Memory already reserved for the receive queue stays usable as window.
        int spare = sk->sk_forward_alloc - atomic_read(&sk->sk_backlog.rmem_alloc);
        if (spare > 0) {
            u32 w = (u32)tcp_win_from_space(sk, spare);
            if (tp->recv_wnd_limit < w) tp->recv_wnd_limit = w;
        }
    } else {
        // A higher limit does not open the window by itself: recv_wnd_limit is raised no further
        // than the window already on offer, and is not lowered.
        u32 m = tp->recv_wnd < nv ? tp->recv_wnd : nv;
        if (tp->recv_wnd_limit < m) tp->recv_wnd_limit = m;
    }
    return 0;
}

// A value of 0 makes the connection count as interactive, so ACKs are delayed. An odd value keeps
// quick ACKs on. An even one such as 2 lets a pending ACK go and then returns to delaying.
extern "C" void tcp_quickack_set(struct sock* sk, int val) {
    conn_sock* icsk = conn_sk(sk);
    u8 thresh = (u8)net_tcp(sock_net(sk))->tcp_pingpong_thresh;
    if (!val) {
        icsk->ack_state.interactive_count = thresh;
        return;
    }
    icsk->ack_state.interactive_count = 0;
    if ((1u << sk->sk_state) & (TCPF(TCP_ESTABLISHED) | TCPF(TCP_CLOSE_WAIT)) &&
        (icsk->ack_state.ack_flags & ICSK_ACK_SCHED)) {
        // Pretends that pushed data has just been read, by the flag and a count of 1, so that
        // tcp_after_read_ack may acknowledge at once.
        icsk->ack_state.ack_flags |= ICSK_ACK_PUSHED;
        tcp_after_read_ack(sk, 1);
        if (!(val & 1)) icsk->ack_state.interactive_count = thresh;
    }
}

// The privilege is asked for in the user namespace that owns the network namespace. A listener has
// no connection state to save or restore.
extern "C" bool tcp_can_repair(const struct sock* sk) {
    return ns_capable(sock_net(sk)->owner_ns, CAP_NET_ADMIN) && sk->sk_state != TCP_LISTEN;
}

// A changed transmit delay moves the RTT the connection has measured.
static void tx_delay_set(struct sock* sk, u32 val) {
    tcp_endpoint* tp = tcp_sk(sk);
    if (val && !__atomic_load_n(&tcp_tx_delay_enabled, __ATOMIC_RELAXED)) {
        int off = 0;
        // Of several sockets setting their first delay together, one wins the exchange, so the
        // message is logged once.
        if (__atomic_compare_exchange_n(&tcp_tx_delay_enabled, &off, 1, false, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED))
            pr_info("TCP: TCP_TX_DELAY enabled\n");
    }
    if (val != tp->tx_delay_us && sk->sk_state == TCP_ESTABLISHED) {
        // srtt_x8_us holds eight times the round-trip time, so the change in delay is multiplied
        // too: at 10 ms (80000), a delay going from 0 to 5000 us adds 40000 and gives 15 ms. The
        // result is kept from 1 to the largest 32-bit value.
        s64 srtt = (s64)tp->srtt_x8_us + ((s64)val - (s64)tp->tx_delay_us) * 8;
        if (srtt < 1) srtt = 1;
        if (srtt > 0xffffffffll) srtt = 0xffffffffll;
        tp->srtt_x8_us = (u32)srtt;
        tcp_rto_compute(sk);
        // Minimum samples taken under the old delay do not compare with new ones, so the window
        // starts over.
        minmax_reset(&tp->min_rtt_window, (u32)jiffies, ~0u);
        tcp_pacing_rate_refresh(sk);
    }
    tp->tx_delay_us = val;
}

// Repair records: one option (code, value) of the handshake to restore.
namespace {
struct repair_opt {
    u32 code;
    u32 val;
};
} // namespace
#define TCPOPT_REPAIR_MSS 2
#define TCPOPT_REPAIR_WINDOW 3
#define TCPOPT_REPAIR_SACK_PERM 4
#define TCPOPT_REPAIR_TIMESTAMP 8

static int repair_options_set(struct sock* sk, user_ptr<const void> optval, unsigned optlen) {
    tcp_endpoint* tp = tcp_sk(sk);
    user_ptr<const u8> p = user_ptr_cast<const u8>(optval);
    // Takes whole records and ignores a shorter remainder. Records are applied one after another,
    // so those ahead of a bad one remain in force when the call fails.
    for (; optlen >= sizeof(repair_opt); optlen -= sizeof(repair_opt), p += sizeof(repair_opt)) {
        repair_opt o;
        if (copy_from_user(&o, p, sizeof(o))) return -EFAULT;
        switch (o.code) {
        case TCPOPT_REPAIR_MSS:
            tp->rx_opt.peer_mss_limit = (u16)o.val;
            tcp_mss_sync_pmtu(sk, conn_sk(sk)->path_mtu_cookie);
            break;
        case TCPOPT_REPAIR_WINDOW: {
            // The low half is the peer's scale and the high half ours: 0x00070008 means 8 for the
            // peer and 7 locally. Both are checked before either is stored.
            u16 snd = (u16)o.val, rcv = (u16)(o.val >> 16);
            if (snd > TCP_MAX_WSCALE || rcv > TCP_MAX_WSCALE) return -EFBIG;
            tp->rx_opt.peer_wscale = snd;
            tp->rx_opt.local_wscale = rcv;
            tp->rx_opt.wscale_enabled = 1;
            break;
        }
        case TCPOPT_REPAIR_SACK_PERM:
            if (o.val) return -EINVAL;
            tp->rx_opt.sack_mode |= 1;
            break;
        case TCPOPT_REPAIR_TIMESTAMP:
            if (o.val) return -EINVAL;
            tp->rx_opt.ts_enabled = 1;
            break;
        }
    }
    return 0;
}

// The window state of a connection as repair mode saves and restores it.
namespace {
// Copied to and from user space as it stands, so its size and field order are part of the
// interface; tcp_sockopt_read fills it in the same order.
struct repair_window {
    u32 send_window_seq, send_wnd, max_window_seen, recv_wnd, recv_window_base;
};
} // namespace

static int repair_window_set(struct sock* sk, user_ptr<const void> optval, unsigned optlen) {
    tcp_endpoint* tp = tcp_sk(sk);
    if (!tp->repair) return -EPERM;
    if (optlen != sizeof(repair_window)) return -EINVAL;
    repair_window w;
    if (copy_from_user(&w, optval, sizeof(w))) return -EFAULT;
    // The values must agree with each other and with the restored sequence numbers. The largest
    // window cannot be below the current one, the last window update cannot lie beyond our right
    // edge, and the window cannot have been announced from a position not yet received.
    if (w.max_window_seen < w.send_wnd) return -EINVAL;
    if (after(w.send_window_seq, tp->recv_next + w.recv_wnd)) return -EINVAL;
    if (after(w.recv_window_base, tp->recv_next)) return -EINVAL;
    tp->send_window_seq = w.send_window_seq;
    tp->send_wnd = w.send_wnd;
    tp->max_window_seen = w.max_window_seen;
    tp->recv_wnd = w.recv_wnd;
    tp->recv_window_base = w.recv_window_base;
    // The right edge offered to the peer: a base of 5000 with a window of 30000 gives 35000.
    tp->recv_window_max_edge = w.recv_window_base + w.recv_wnd;
    return 0;
}

// Both 0 and -1 leave repair mode. 0 also sends a window probe, so that the peer's answer brings
// the restored connection up to date; -1 leaves silently.
static int repair_set(struct sock* sk, int val) {
    tcp_endpoint* tp = tcp_sk(sk);
    if (!tcp_can_repair(sk)) return -EPERM;
    switch (val) {
    case 1:
        tp->repair = 1;
        tp->conn_flags |= TCP_CONN_REPAIR;
        sk->sk_reuse = 2;  // the restored socket binds over its own port
        tp->repair_queue_sel = TCP_REPAIR_NO_QUEUE;
        return 0;
    case 0:
    case -1:
        tp->repair = 0;
        tp->conn_flags &= ~TCP_CONN_REPAIR;
        sk->sk_reuse = 0;
        if (val == 0) tcp_window_probe(sk);
        return 0;
    }
    return -EINVAL;
}

// The numbers can be changed only on a closed socket with nothing sent awaiting acknowledgement,
// or nothing unread, on the chosen side, because queued data is numbered from the old values. The
// two receive positions are set together, so the queue still reads as empty.
static int queue_seq_set(struct sock* sk, int val) {
    tcp_endpoint* tp = tcp_sk(sk);
    if (sk->sk_state != TCP_CLOSE) return -EPERM;
    if (tp->repair_queue_sel == TCP_REPAIR_SEND_QUEUE) {
        if (!tcp_rtx_empty(tp)) return -EPERM;
        WRITE_ONCE(tp->write_end_seq, (u32)val);
        return 0;
    }
    if (tp->repair_queue_sel == TCP_REPAIR_RECV_QUEUE) {
        if (tp->recv_next != tp->read_seq) return -EPERM;
        WRITE_ONCE(tp->recv_next, (u32)val);
        WRITE_ONCE(tp->read_seq, (u32)val);
        return 0;
    }
    return -EINVAL;
}

namespace {

// Deferred accept counts SYN-ACK time-outs: the first covers 1 s, each
// further one doubles (up to the maximum RTO) and adds to the period.
int defer_accept_next_timeout(int timeout) { return timeout * 2 < TCP_RTO_MAX / 1000 ? timeout * 2 : TCP_RTO_MAX / 1000; }

// The fewest time-outs whose period covers the seconds, at most 255.
int defer_accept_secs(int secs) {
    // For 10 s the covered period grows 1, 3, 7, 15, so the result is 4.
    if (secs <= 0) return 0;
    int res = 1, timeout = 1, period = 1;
    while (res < 255 && secs > period) {
        res++;
        timeout = defer_accept_next_timeout(timeout);
        period += timeout;
    }
    return res;
}

// The period in seconds that n time-outs cover.
int defer_accept_period(int n) {
    // The way back gives the period really covered, not the seconds asked for: 10 s is stored as 4
    // time-outs and reads back as 15.
    if (n <= 0) return 0;
    int timeout = 1, period = 1;
    for (int i = 1; i < n; i++) {
        timeout = defer_accept_next_timeout(timeout);
        period += timeout;
    }
    return period;
}

// Microseconds to ticks of 1 ms, rounding up; the value is not trusted.
int usecs_to_ticks_up(int usecs) { return usecs / 1000 + (usecs % 1000 > 0 ? 1 : 0); }

} // namespace

// Switching the delay off also pushes what it was holding back. Switching it on again affects only
// later decisions.
extern "C" int tcp_sock_set_nodelay_value(struct sock* sk, int val) {
    tcp_endpoint* tp = tcp_sk(sk);
    if (val) {
        tp->nagle_mode |= TCP_NAGLE_OFF | TCP_NAGLE_PUSH;
        tcp_push_pending(sk);
    } else {
        tp->nagle_mode &= ~TCP_NAGLE_OFF;
    }
    return 0;
}

// Options of other levels go to the address family's handler if it has one. The TCP level is
// handled by tcp_sockopt_apply.
extern "C" int tcp_sockopt_set(struct sock* sk, int level, int optname, user_ptr<const void> optval, unsigned optlen) {
    conn_sock* icsk = conn_sk(sk);
    if (level != IPPROTO_TCP) {
        if (icsk->af_ops && icsk->af_ops->setsockopt) return icsk->af_ops->setsockopt(sk, level, optname, optval, optlen);
        return -ENOPROTOOPT;
    }
    return tcp_sockopt_apply(sk, optname, optval, optlen);
}

// Options with text or binary values come first, each with its own length rule. The rest take one
// int, which is copied in before the lock is taken; the checks that depend on the state are made
// under it.
extern "C" int tcp_sockopt_apply(struct sock* sk, int optname, user_ptr<const void> optval, unsigned optlen) {
    tcp_endpoint* tp = tcp_sk(sk);
    conn_sock* icsk = conn_sk(sk);
    if (optname == TCP_ULP) {
        char name[16];
        if (optlen < 1) return -EINVAL;
        // A name longer than 15 bytes is cut, and the terminator is added here because the user's
        // bytes need not include one.
        unsigned n = optlen < sizeof(name) - 1 ? optlen : sizeof(name) - 1;
        if (copy_from_user(name, optval, n)) return -EFAULT;
        name[n] = 0;
        lock_sock_nested(sk, 0);
        int err = ulp_attach_name(sk, name);
        release_sock(sk);
        return err;
    }
    if (optname == TCP_CONGESTION) {
        char name[TCP_CC_NAME_MAX];
        if (optlen < 1) return -EINVAL;
        unsigned n = optlen < TCP_CC_NAME_MAX - 1 ? optlen : TCP_CC_NAME_MAX - 1;
        if (copy_from_user(name, optval, n)) return -EFAULT;
        name[n] = 0;
        lock_sock_nested(sk, 0);
        int err = tcp_cc_set_for_socket(sk, name, true, ns_capable(sock_net(sk)->owner_ns, CAP_NET_ADMIN));
        release_sock(sk);
        return err;
    }
    if (optname == TCP_FASTOPEN_KEY) {
        if (optlen != TCP_FASTOPEN_KEY_LENGTH && optlen != 2 * TCP_FASTOPEN_KEY_LENGTH) return -EINVAL;
        u8 key[2 * TCP_FASTOPEN_KEY_LENGTH];
        if (copy_from_user(key, optval, optlen)) return -EFAULT;
        // A double length holds the primary key followed by a backup; a single one passes null for
        // the second. The stack copy is wiped so that the secret does not stay in memory.
        int err = tcp_fastopen_key_set(sock_net(sk), sk, key, optlen == 2 * TCP_FASTOPEN_KEY_LENGTH ? key + 16 : nullptr);
        memzero_explicit(key, sizeof(key));
        return err;
    }
    if (optlen < sizeof(int)) return -EINVAL;
    int err = 0;
    // Handshake options can be restored only on an established socket in repair mode that has sent
    // no bytes yet, since the segments sent afterwards depend on them.
    if (optname == TCP_REPAIR_OPTIONS || optname == TCP_REPAIR_WINDOW) {
        lock_sock_nested(sk, 0);
        if (optname == TCP_REPAIR_WINDOW)
            err = repair_window_set(sk, optval, optlen);
        else if (!tp->repair)
            err = -EINVAL;
        else if (sk->sk_state != TCP_ESTABLISHED || tp->sent_bytes)
            err = -EPERM;
        else
            err = repair_options_set(sk, optval, optlen);
        release_sock(sk);
        return err;
    }
    int val;
    if (copy_from_user(&val, optval, sizeof(int))) return -EFAULT;
    lock_sock_nested(sk, 0);
    switch (optname) {
    case TCP_FASTOPEN:
        if (val < 0 || !((1u << sk->sk_state) & (TCPF(TCP_CLOSE) | TCPF(TCP_LISTEN)))) {
            err = -EINVAL;
            break;
        }
        tcp_fastopen_key_init_once(sock_net(sk));
        tcp_fastopen_queue_tune(sk, val);
        break;
    case TCP_FASTOPEN_CONNECT:
        if (val < 0 || val > 1) {
            err = -EINVAL;
        } else if (!(net_tcp(sock_net(sk))->tcp_fastopen & TFO_CLIENT_ENABLE)) {
            err = -EOPNOTSUPP;
        } else if (sk->sk_state != TCP_CLOSE) {
            err = -EINVAL;
        } else {
            tp->fastopen_on_connect = val;
        }
        break;
    case TCP_FASTOPEN_NO_COOKIE:
        if (val < 0 || val > 1 || !((1u << sk->sk_state) & (TCPF(TCP_CLOSE) | TCPF(TCP_LISTEN))))
            err = -EINVAL;
        else
            tp->fastopen_cookieless = val;
        break;
    case TCP_NODELAY:
        tcp_sock_set_nodelay_value(sk, val);
        break;
    case TCP_MAXSEG:
        // The value 0 withdraws the user's limit, so it passes the range check.
        if (val && (val < TCP_MIN_MSS || val > (int)MAX_TCP_WINDOW)) {
            err = -EINVAL;
            break;
        }
        tp->rx_opt.user_mss_limit = (u16)val;
        break;
    case TCP_CORK:
        tcp_cork_set(sk, val != 0);
        break;
    case TCP_KEEPIDLE:
        err = tcp_keepidle_set(sk, val);
        break;
    case TCP_KEEPINTVL:
        if (val < 1 || val > 32767)
            err = -EINVAL;
        else
            tp->keepalive_interval = (u32)val * 1000;
        break;
    case TCP_KEEPCNT:
        if (val < 1 || val > 127)
            err = -EINVAL;
        else
            tp->keepalive_count = (u32)val;
        break;
    case TCP_SYNCNT:
        if (val < 1 || val > 127)
            err = -EINVAL;
        else
            icsk->syn_retry_limit = (u8)val;
        break;
    case TCP_LINGER2:
        // Stored in ticks. A negative value becomes -1, which makes close reset a connection in
        // FIN_WAIT2 instead of waiting, and 0 selects the namespace's default. Values past the cap
        // are cut without an error.
        if (val < 0)
            tp->fin_wait2_time = -1;
        else if (val > TCP_FIN_TIMEOUT * 2 / 1000)
            tp->fin_wait2_time = TCP_FIN_TIMEOUT * 2;
        else
            tp->fin_wait2_time = val * 1000;
        break;
    case TCP_DEFER_ACCEPT:
        icsk->listen_q.defer_accept = (u8)defer_accept_secs(val);
        break;
    case TCP_WINDOW_CLAMP:
        err = tcp_window_limit_set(sk, val);
        break;
    case TCP_QUICKACK:
        tcp_quickack_set(sk, val);
        break;
    case TCP_REPAIR:
        err = repair_set(sk, val);
        break;
    case TCP_REPAIR_QUEUE:
        if (!tp->repair)
            err = -EPERM;
        else if ((unsigned)val > TCP_REPAIR_SEND_QUEUE)
            err = -EINVAL;
        else
            tp->repair_queue_sel = (u8)val;
        break;
    case TCP_QUEUE_SEQ:
        err = queue_seq_set(sk, val);
        break;
    case TCP_TIMESTAMP:
        if (!tp->repair) {
            err = -EPERM;
            break;
        }
        // The lowest bit chooses microsecond stamps; reading the option returns it in the same
        // place.
        if (val & 1)
            tp->conn_flags |= TCP_CONN_USEC_TS;
        else
            tp->conn_flags &= ~TCP_CONN_USEC_TS;
        // The old offset is cleared first so that it does not enter the clock reading. The new one
        // makes the clock show the value now: with the clock at 5000 and a value of 9000 it is
        // 4000.
        tp->tstamp_offset = 0;
        tp->tstamp_offset = (u32)val - tcp_time_stamp_ms(tp);
        break;
    case TCP_SAVE_SYN:
        if (val < 0 || val > 2)
            err = -EINVAL;
        else
            tp->syn_save_mode = val;
        break;
    case TCP_INQ:
        if (val < 0 || val > 1)
            err = -EINVAL;
        else if (val)
            tp->conn_flags |= TCP_CONN_INQ;
        else
            tp->conn_flags &= ~TCP_CONN_INQ;
        break;
    case TCP_TX_DELAY:
        if (val < 0 || val >= (1 << 28))
            err = -EINVAL;
        else
            tx_delay_set(sk, (u32)val);
        break;
    case TCP_SIG_REPAIR:
        err = ns_capable(sock_net(sk)->owner_ns, CAP_NET_ADMIN) ? -ENOPROTOOPT : -EPERM;
        break;
    case 16:
        if (val < 0 || val > 1)
            err = -EINVAL;
        else
            tp->thin_linear_timeouts = val;
        break;
    case 17:
        if (val < 0 || val > 1) err = -EINVAL;
        break;
    case TCP_USER_TIMEOUT:
        if (val < 0)
            err = -EINVAL;
        else
            icsk->user_timeout = (u32)val;
        break;
    case TCP_NOTSENT_LOWAT:
        // A writer held back by the old limit may now be allowed to go on, so the write-space hook
        // runs at once.
        tp->unsent_low_water = (u32)val;
        sk->sk_write_space(sk);
        break;
    case 44:
        if (val < 1000 || val > 120000)
            err = -EINVAL;
        else
            icsk->rto_ceiling = (u32)val;
        break;
    case 45:
    case 46: {
        // The user gives microseconds and the fields hold ticks of 1 ms: 1500 becomes 2. With
        // rounding up, values from 1001 to 200000 pass the check.
        const int ticks = usecs_to_ticks_up(val);
        if (ticks < 2 || ticks > 200)
            err = -EINVAL;
        else
            (optname == 45 ? icsk->rto_floor : icsk->delack_ceiling) = (u32)ticks;
        break;
    }
    default:
        err = -ENOPROTOOPT;
    }
    release_sock(sk);
    return err;
}

// The length written back, then that many bytes of the value.
static int sockopt_out(user_ptr<char> optval, user_ptr<int> optlen, const void* value, int len) {
    if (copy_to_user(optlen, &len, sizeof(len)) || copy_to_user(optval, value, (unsigned long)len)) return -EFAULT;
    return 0;
}

// The headers of the SYN that opened the connection, kept when the
// listener asked for them; handed out once.
static int saved_syn_read(struct sock* sk, user_ptr<char> optval, user_ptr<int> optlen) {
    tcp_endpoint* tp = tcp_sk(sk);
    auto* saved = (tcp_saved_syn*)tp->syn_copy;
    int len;
    if (copy_from_user(&len, optlen, sizeof(len))) return -EFAULT;
    if (!saved) {
        len = 0;
        return copy_to_user(optlen, &len, sizeof(len)) ? -EFAULT : 0;
    }
    int size = saved->mac_len + saved->network_len + saved->tcp_len;
    // A buffer that is too small is told the size it needs together with -EINVAL, and the record
    // is kept for another try.
    if (len < size) {
        if (copy_to_user(optlen, &size, sizeof(size))) return -EFAULT;
        return -EINVAL;
    }
    if (copy_to_user(optlen, &size, sizeof(size)) || copy_to_user(optval, saved->data, size)) return -EFAULT;
    // The record is given up only after both copies have succeeded, so a fault leaves it to be
    // read again.
    kfree(saved);
    tp->syn_copy = nullptr;
    return 0;
}

extern "C" int tcp_sockopt_get(struct sock* sk, int level, int optname, user_ptr<char> optval, user_ptr<int> optlen) {
    conn_sock* icsk = conn_sk(sk);
    if (level != IPPROTO_TCP) {
        if (icsk->af_ops && icsk->af_ops->getsockopt) return icsk->af_ops->getsockopt(sk, level, optname, optval, optlen);
        return -ENOPROTOOPT;
    }
    return tcp_sockopt_read(sk, optname, optval, optlen);
}

extern "C" int tcp_sockopt_read(struct sock* sk, int optname, user_ptr<char> optval, user_ptr<int> optlen) {
    tcp_endpoint* tp = tcp_sk(sk);
    conn_sock* icsk = conn_sk(sk);
    netns_tcp* tn = net_tcp(sock_net(sk));
    if (optname == 35) return tcp_zc_sockopt(sk, optval, optlen);
    int len;
    if (copy_from_user(&len, optlen, sizeof(len))) return -EFAULT;
    // Negative lengths are refused before the branches below, some of which compare the length as
    // an unsigned number.
    if (len < 0) return -EINVAL;
    if (optname == TCP_INFO) {
        u8 rec[TCP_INFO_LEN];
        tcp_info_fill(sk, rec);
        if (len > TCP_INFO_LEN) len = TCP_INFO_LEN;
        return sockopt_out(optval, optlen, rec, len);
    }
    if (optname == TCP_ULP || optname == TCP_CONGESTION) {
        const char* name = optname == TCP_ULP ? (icsk->ulp_ops ? icsk->ulp_ops->name : "")
                                              : (icsk->cong_ops ? icsk->cong_ops->name : "");
        char text[TCP_CC_NAME_MAX] = {};
        static_assert(TCP_CC_NAME_MAX == 16, "both names are cut to 16 bytes");
        if (len > (int)sizeof(text)) len = sizeof(text);
        // No upper-layer protocol: an empty answer, not 16 zero bytes.
        if (optname == TCP_ULP && !icsk->ulp_ops) len = 0;
        // The buffer was zeroed, so a short name is followed by zero bytes up to the length
        // returned.
        memcpy(text, name, strnlen(name, sizeof(text)));
        return sockopt_out(optval, optlen, text, len);
    }
    if (optname == TCP_FASTOPEN_KEY) {
        // A socket's own keys are its owner's; the namespace's keys sign
        // every cookie of the host and go only to its administrator.
        u8 keys[TCP_FASTOPEN_KEY_LENGTH * TCP_FASTOPEN_KEY_MAX];
        net* ns = sock_net(sk);
        int n = tcp_fastopen_key_get(ns_capable(ns->owner_ns, CAP_NET_ADMIN) ? ns : nullptr, sk, keys);
        if (len > TCP_FASTOPEN_KEY_LENGTH * n) len = TCP_FASTOPEN_KEY_LENGTH * n;
        int err = sockopt_out(optval, optlen, keys, len);
        memzero_explicit(keys, sizeof(keys));
        return err;
    }
    if (optname == TCP_REPAIR_WINDOW) {
        if (len != (int)sizeof(repair_window)) return -EINVAL;
        if (!tp->repair) return -EPERM;
        repair_window w = {tp->send_window_seq, tp->send_wnd, tp->max_window_seen, tp->recv_wnd, tp->recv_window_base};
        return copy_to_user(optval, &w, sizeof(w)) ? -EFAULT : 0;
    }
    if (optname == TCP_CC_INFO) {
        u64 info[8] = {};
        int attr;
        // Without an algorithm that offers details the answer is empty. A reported size larger
        // than the local array is cut to it before anything is copied out.
        size_t sz = icsk->cong_ops && icsk->cong_ops->get_info ? icsk->cong_ops->get_info(sk, ~0u, &attr, info) : 0;
        if (sz > sizeof(info)) sz = sizeof(info);
        if ((size_t)len > sz) len = (int)sz;
        return sockopt_out(optval, optlen, info, len);
    }
    if (optname == TCP_SAVED_SYN) {
        lock_sock_nested(sk, 0);
        int err = saved_syn_read(sk, optval, optlen);
        release_sock(sk);
        return err;
    }
    int val;
    switch (optname) {
    case TCP_FASTOPEN: val = icsk->listen_q.fastopenq.max_qlen; break;
    case TCP_FASTOPEN_CONNECT: val = tp->fastopen_on_connect; break;
    case TCP_FASTOPEN_NO_COOKIE: val = tp->fastopen_cookieless; break;
    case TCP_NODELAY: val = tp->nagle_mode & TCP_NAGLE_OFF ? 1 : 0; break;
    case TCP_MAXSEG:
        // Three sources, the later winning: the segment size in use, the user's limit while there
        // is no connection, and in repair mode the peer's limit, which the restoring side needs.
        val = tp->mss_cache;
        if (tp->rx_opt.user_mss_limit && ((1u << sk->sk_state) & (TCPF(TCP_CLOSE) | TCPF(TCP_LISTEN))))
            val = tp->rx_opt.user_mss_limit;
        if (tp->repair) val = tp->rx_opt.peer_mss_limit;
        break;
    case TCP_CORK: val = tp->nagle_mode & TCP_NAGLE_CORK ? 1 : 0; break;
    case TCP_KEEPIDLE: val = tcp_keepalive_time_when(tp) / 1000; break;
    case TCP_KEEPINTVL: val = tcp_keepalive_intvl_when(tp) / 1000; break;
    case TCP_KEEPCNT: val = tcp_keepalive_probes_of(tp); break;
    case TCP_SYNCNT: val = icsk->syn_retry_limit ? icsk->syn_retry_limit : tn->tcp_syn_retries; break;
    case TCP_LINGER2:
        // Only positive values are divided, since -1 / 1000 would give 0 and hide that the wait is
        // switched off.
        val = tp->fin_wait2_time;
        if (val == 0) val = tn->tcp_fin_timeout;
        if (val > 0) val /= 1000;
        break;
    case TCP_DEFER_ACCEPT: val = defer_accept_period(icsk->listen_q.defer_accept); break;
    case TCP_WINDOW_CLAMP: val = (int)tp->window_limit; break;
    case TCP_QUICKACK: val = icsk->ack_state.interactive_count < tn->tcp_pingpong_thresh ? 1 : 0; break;
    case 16: val = tp->thin_linear_timeouts; break;
    case 17:
    case 43: val = 0; break;
    case TCP_REPAIR: val = tp->repair; break;
    case TCP_REPAIR_QUEUE:
        if (!tp->repair) return -EINVAL;
        val = tp->repair_queue_sel;
        break;
    case TCP_QUEUE_SEQ:
        if (tp->repair_queue_sel == TCP_REPAIR_SEND_QUEUE)
            val = (int)tp->write_end_seq;
        else if (tp->repair_queue_sel == TCP_REPAIR_RECV_QUEUE)
            val = (int)tp->recv_next;
        else
            return -EINVAL;
        break;
    // The clock loses its lowest bit to the flag for microsecond stamps, so the value returned can
    // be one less than the clock.
    case TCP_TIMESTAMP: val = (int)((tcp_time_stamp_ms(tp) & ~1u) | ((tp->conn_flags & TCP_CONN_USEC_TS) ? 1 : 0)); break;
    case TCP_SAVE_SYN: val = tp->syn_save_mode; break;
    case TCP_INQ: val = (tp->conn_flags & TCP_CONN_INQ) ? 1 : 0; break;
    case TCP_TX_DELAY: val = (int)tp->tx_delay_us; break;
    case 40:
    case 41:
        lock_sock_nested(sk, 0);
        release_sock(sk);
        return -ENOPROTOOPT;
    case TCP_SIG_REPAIR: return ns_capable(sock_net(sk)->owner_ns, CAP_NET_ADMIN) ? -ENOPROTOOPT : -EPERM;
    case TCP_USER_TIMEOUT: val = (int)icsk->user_timeout; break;
    case TCP_NOTSENT_LOWAT: val = (int)tp->unsent_low_water; break;
    case 44: val = (int)icsk->rto_ceiling; break;
    case 45: val = (int)icsk->rto_floor * 1000; break;
    case 46: val = (int)icsk->delack_ceiling * 1000; break;
    default: return -ENOPROTOOPT;
    }
    // A buffer shorter than an int receives the first bytes of the value, as many as fit.
    if (len > (int)sizeof(int)) len = sizeof(int);
    return sockopt_out(optval, optlen, &val, len);
}

extern "C" int tcp_setsockopt(struct sock* sk, int level, int name, user_ptr<const void> optval, unsigned optlen) {
    return tcp_sockopt_set(sk, level, name, optval, optlen);
}
extern "C" int tcp_getsockopt(struct sock* sk, int level, int name, user_ptr<char> optval, user_ptr<int> optlen) {
    return tcp_sockopt_get(sk, level, name, optval, optlen);
}

// The socket layer's receive-buffer setting bounds the window too.
extern "C" void tcp_set_rcvbuf_clamp(struct sock* sk, int bytes) {
    // The setting counts buffer memory, while the limit counts bytes of window, so it is converted
    // first.
    tcp_window_limit_set(sk, tcp_win_from_space(sk, bytes));
}

extern "C" int tcp_lowat_set(struct sock* sk, int val) {
    tcp_endpoint* tp = tcp_sk(sk);
    // The mark is held to half of the receive buffer the socket has or may grow to, because a mark
    // above what fits would not be reached.
    int cap = (sk->sk_userlocks & SOCK_RCVBUF_LOCK) ? sk->sk_rcvbuf >> 1 : net_tcp(sock_net(sk))->tcp_rmem[2] >> 1;
    val = val < cap ? val : cap;
    WRITE_ONCE(sk->sk_rcvlowat, val ? val : 1);
    // A lowered mark may already be met by what is queued, and no further packet need arrive, so
    // the reader is called now.
    if (tcp_readable_bytes(sk) >= sk->sk_rcvlowat && !sock_flag(sk, SOCK_DEAD)) sk->sk_data_ready(sk);
    if (sk->sk_userlocks & SOCK_RCVBUF_LOCK) return 0;
    // Turns payload bytes back into buffer memory: with a ratio of 128, a mark of 100000 needs
    // 200000. The buffer and window limit are only ever raised here, and a size the user has fixed
    // is left alone above.
    u64 space = (u64)val * 256 / (tp->payload_ratio ? tp->payload_ratio : 128);
    if (space > (u64)sk->sk_rcvbuf) {
        WRITE_ONCE(sk->sk_rcvbuf, (int)(space < 0x7fffffff ? space : 0x7fffffff));
        if (tp->window_limit && tp->window_limit < (u32)val) tp->window_limit = (u32)val;
    }
    return 0;
}

// Setters for kernel users.
extern "C" void tcp_sock_set_nodelay(struct sock* sk) {
    lock_sock_nested(sk, 0);
    tcp_sock_set_nodelay_value(sk, 1);
    release_sock(sk);
}
extern "C" void tcp_sock_set_cork(struct sock* sk, bool on) {
    lock_sock_nested(sk, 0);
    tcp_cork_set(sk, on);
    release_sock(sk);
}
extern "C" int tcp_sock_set_keepidle(struct sock* sk, int secs) {
    // Unlike the setters below, which store a single field, this one may set a running timer anew
    // and therefore takes the lock.
    lock_sock_nested(sk, 0);
    int err = tcp_keepidle_set(sk, secs);
    release_sock(sk);
    return err;
}
extern "C" int tcp_sock_set_keepintvl(struct sock* sk, int secs) {
    if (secs < 1 || secs > 32767) return -EINVAL;
    tcp_sk(sk)->keepalive_interval = (u32)secs * 1000;
    return 0;
}
extern "C" int tcp_sock_set_keepcnt(struct sock* sk, int cnt) {
    if (cnt < 1 || cnt > 127) return -EINVAL;
    tcp_sk(sk)->keepalive_count = (u32)cnt;
    return 0;
}
extern "C" int tcp_sock_set_syncnt(struct sock* sk, int val) {
    if (val < 1 || val > 127) return -EINVAL;
    conn_sk(sk)->syn_retry_limit = (u8)val;
    return 0;
}
extern "C" int tcp_sock_set_user_timeout(struct sock* sk, int val) {
    if (val < 0) return -EINVAL;
    conn_sk(sk)->user_timeout = (u32)val;
    return 0;
}

#define FIONREAD 0x4004667f
#define TIOCOUTQ 0x40047473
#define SIOCATMARK 0x8905
#define SIOCOUTQNSD 0x894B

extern "C" int tcp_ctl_query(struct sock* sk, int cmd, int* karg) {
    tcp_endpoint* tp = tcp_sk(sk);
    switch (cmd) {
    case FIONREAD:
        if (sk->sk_state == TCP_LISTEN) return -EINVAL;
        lock_sock_nested(sk, 0);
        *karg = tcp_readable_bytes(sk);
        release_sock(sk);
        return 0;
    // True when the next byte to be read is the urgent one.
    case SIOCATMARK:
        *karg = tp->urgent_state && tp->urgent_seq == tp->read_seq;
        return 0;
    // Counts from send_unacked, so data sent but not acknowledged is included, while SIOCOUTQNSD
    // counts from send_next. With 1000 unacknowledged, 3000 next and 4500 at the end, the answers
    // are 3500 and 1500. During the handshake both are 0, since the SYN takes a sequence number
    // without being data.
    case TIOCOUTQ:
        if (sk->sk_state == TCP_LISTEN) return -EINVAL;
        *karg = ((1u << sk->sk_state) & (TCPF(TCP_SYN_SENT) | TCPF(TCP_SYN_RECV))) ? 0
                                                                                     : (int)(tp->write_end_seq - tp->send_unacked);
        return 0;
    case SIOCOUTQNSD:
        if (sk->sk_state == TCP_LISTEN) return -EINVAL;
        *karg = ((1u << sk->sk_state) & (TCPF(TCP_SYN_SENT) | TCPF(TCP_SYN_RECV))) ? 0
                                                                                     : (int)(tp->write_end_seq - tp->send_next);
        return 0;
    }
    return -ENOIOCTLCMD;
}
