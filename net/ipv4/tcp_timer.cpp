// TCP timers: the write timer (retransmission time-out and zero-window
// probe), the delayed ACK and keepalive, with the back-off and the limits
// that end a connection.
#include <orvex/bug.h>
#include <orvex/dst.h>
#include <orvex/ip_fib.h>
#include <orvex/jiffies.h>
#include <orvex/string.h>
#include <orvex/time.h>
#include <orvex/kernel.h>
#include <orvex/printk.h>
#include <orvex/random.h>
#include <orvex/tcp_fastopen.h>


namespace {

// Whether the time since the first retransmission of this episode has
// reached the model time-out of boundary retransmissions (or timeout ms).
bool tcp_rtx_span_exceeded(struct sock* sk, unsigned boundary, unsigned timeout) {
    conn_sock* icsk = conn_sk(sk);
    tcp_endpoint* tp = tcp_sk(sk);
    // With no retransmission yet there is no episode to measure, and first_rtx_stamp is not
    // consulted.
    if (!icsk->retransmit_count) return false;
    if (!timeout) {
        u32 base = ((1u << sk->sk_state) & (TCPF(TCP_SYN_SENT) | TCPF(TCP_SYN_RECV))) ? TCP_TIMEOUT_INIT : TCP_RTO_MIN;
        u32 rto_max = icsk->rto_ceiling ? icsk->rto_ceiling : TCP_RTO_MAX;
        // t is how many doublings of base fit under rto_max; intervals beyond that count as full
        // rto_max ones. With base 200 and rto_max 120000, t is 9: boundary 3 gives 15 * 200 =
        // 3000, and boundary 15 gives 1023 * 200 + 6 * 120000 = 924600. The quotient must not be
        // 0, for which __builtin_clz is undefined.
        unsigned t = 31 - __builtin_clz(rto_max / base);
        if (boundary <= t)
            timeout = ((2u << boundary) - 1) * base;
        else
            timeout = ((2u << t) - 1) * base + (boundary - t) * rto_max;
    }
    u32 now = tcp_time_stamp_ms(tp);
    // Under TCP_CONN_USEC_TS the stamps count microseconds, so timeout is scaled. The added 1000
    // lets the span count as reached a millisecond early: a timeout of 3000 is met from 2999000
    // on.
    if (tp->conn_flags & TCP_CONN_USEC_TS) return (s32)(now - tp->first_rtx_stamp + 1000 - timeout * 1000) >= 0;
    return (s32)(now - tp->first_rtx_stamp - timeout) >= 0;
}

// Milliseconds since the first retransmission of this episode.
s32 rtx_elapsed_ms(const tcp_endpoint* tp) {
    s32 d = (s32)(tcp_time_stamp_ms(tp) - tp->first_rtx_stamp);
    return (tp->conn_flags & TCP_CONN_USEC_TS) ? d / 1000 : d;
}

// Counts one more time-out of the episode. The stamp has to come before the increment, because a
// count of 0 is what marks the first time-out.
void tcp_rto_count(struct sock* sk) {
    conn_sock* icsk = conn_sk(sk);
    tcp_endpoint* tp = tcp_sk(sk);
    if (!icsk->retransmit_count) tp->rto_episode_stamp = tcp_clock_ms();
    icsk->retransmit_count++;
}

// A time-out says the cached route may be bad: its family decides.
void dst_negative_advice(struct sock* sk) {
    dst_record* dst = sk->sk_dst_cache;
    if (dst && dst->ops && dst->ops->negative_advice) dst->ops->negative_advice(sk, dst);
}

// The retry limit of a socket without an owner. A soft error on a connection that is not alive
// gives 0 whatever the setting; a setting of 0 becomes 8 while the connection is alive.
int orphan_retries(struct sock* sk, bool alive) {
    int retries = net_tcp(sock_net(sk))->tcp_orphan_retries;
    if (sk->sk_err_soft && !alive) retries = 0;
    if (retries == 0 && alive) retries = 8;
    return retries;
}

// Ends an orphan when tcp_orphan_mem_limits says so or its network namespace is going away. True
// means the connection is already finished, so the caller must return without arming a timer.
bool tcp_resource_abort_check(struct sock* sk, bool do_reset) {
    tcp_endpoint* tp = tcp_sk(sk);
    int shift = 0;
    u32 rto_max = conn_sk(sk)->rto_ceiling;
    if ((s32)(tcp_clock_ms() - tp->last_send_stamp) > (s32)(2 * rto_max) || !do_reset) shift++;
    if (sk->sk_err_soft) shift++;
    if (tcp_orphan_mem_limits(sk, shift)) {
        // A reset goes out even if the caller did not ask for one when the last send is recent
        // enough, or when the window is closed with nothing outstanding.
        if ((s32)(tcp_clock_ms() - tp->last_send_stamp) <= TCP_TIMEWAIT_LEN || (!tp->send_wnd && !tp->unacked_count))
            do_reset = true;
        if (do_reset) tcp_reset_send(sk, GFP_ATOMIC, RST_ABORT_ON_MEMORY);
        tcp_finish_connection(sk);
        NET_INC_STATS(sock_net(sk), NET_MIB_TCPABORTONMEMORY);
        return true;
    }
    if (!refcount_read(&sock_net(sk)->count)) {
        tcp_finish_connection(sk);
        return true;
    }
    return false;
}

// A write time-out: whether the connection has to end.
bool write_timeout(struct sock* sk) {
    conn_sock* icsk = conn_sk(sk);
    netns_tcp* tn = net_tcp(sock_net(sk));
    bool expired = false;
    int retry;
    if ((1u << sk->sk_state) & (TCPF(TCP_SYN_SENT) | TCPF(TCP_SYN_RECV))) {
        // tcp_rto_count raises the count only after this function has run, so the first SYN
        // time-out leaves the route alone.
        if (icsk->retransmit_count) dst_negative_advice(sk);
        retry = icsk->syn_retry_limit ? icsk->syn_retry_limit : tn->tcp_syn_retries;
        // Linear time-outs come on top of the limit in SYN_SENT: with retry 6 and 4 linear ones,
        // the time-out that finds retransmit_count at 10 expires.
        int max = retry + (sk->sk_state == TCP_SYN_SENT ? tn->tcp_syn_linear_timeouts : 0);
        expired = icsk->retransmit_count >= max;
    } else {
        // tcp_retries1 is the milder threshold: past it the path MTU and the route are questioned,
        // but the connection goes on.
        if (tcp_rtx_span_exceeded(sk, tn->tcp_retries1, 0)) {
            tcp_mtu_probe_fallback(sk);
            dst_negative_advice(sk);
        }
        retry = tn->tcp_retries2;
        if (sock_flag(sk, SOCK_DEAD)) {
            // An orphan whose RTO is still below the ceiling counts as alive. Its own retry limit
            // replaces tcp_retries2, also in the span test further down.
            bool alive = icsk->rto_cur < icsk->rto_ceiling;
            retry = orphan_retries(sk, alive);
            bool do_reset = alive || !tcp_rtx_span_exceeded(sk, retry, 0);
            if (tcp_resource_abort_check(sk, do_reset)) return true;
        }
    }
    // A user timeout replaces the model time-out, so retry matters to this test only when
    // user_timeout is 0.
    if (!expired) expired = tcp_rtx_span_exceeded(sk, retry, icsk->user_timeout);
    tcp_fastopen_timeout_check(sk, expired);
    if (expired) {
        tcp_close_with_error(sk, sk->sk_err_soft ? sk->sk_err_soft : ETIMEDOUT);
        NET_INC_STATS(sock_net(sk), NET_MIB_TCPABORTONTIMEOUT);
        return true;
    }
    // Another path may work where this one timed out: a new transmit hash.
    if (tcp_txhash_redraw(sk)) {
        // Without its cached route the socket has to look one up again for the next transmission.
        if (sk->sk_family == AF_INET6) sk_dst_store(sk, nullptr);
        tcp_sk(sk)->timeout_rehash_count++;
        NET_INC_STATS(sock_net(sk), NET_MIB_TCPTIMEOUTREHASH);
    }
    return false;
}

// The first time-out of an episode ends the recovery that was under way:
// counted once by what kind it was.
void count_recovery_failure(struct sock* sk) {
    tcp_endpoint* tp = tcp_sk(sk);
    bool sack = tp->rx_opt.sack_mode;
    int mib = -1;
    switch (conn_sk(sk)->ca_state) {
    case TCP_CA_RECOVERY: mib = sack ? NET_MIB_TCPSACKRECOVERYFAIL : NET_MIB_TCPRENORECOVERYFAIL; break;
    case TCP_CA_LOSS: mib = NET_MIB_TCPLOSSFAILURES; break;
    default:
        // Here sacked segments are enough to count a failure even outside TCP_CA_DISORDER; with
        // none, mib stays -1 and nothing is counted.
        if (conn_sk(sk)->ca_state == TCP_CA_DISORDER || tp->sacked_count)
            mib = sack ? NET_MIB_TCPSACKFAILURES : NET_MIB_TCPRENOFAILURES;
    }
    if (mib >= 0) NET_INC_STATS(sock_net(sk), mib);
}

// After a time-out's retransmission: a thin stream keeps its RTO (waiting
// longer does not help a flow too small for fast retransmit); a SYN keeps it
// for the first linear time-outs; everything else doubles it.
void rto_back_off(struct sock* sk) {
    tcp_endpoint* tp = tcp_sk(sk);
    conn_sock* icsk = conn_sk(sk);
    netns_tcp* tn = net_tcp(sock_net(sk));
    u32 rto_max = icsk->rto_ceiling;
    // Once retransmit_count passes 6 the thin stream doubles like the others, so a dead path is
    // not probed at a constant rate forever.
    if (sk->sk_state == TCP_ESTABLISHED && (tp->thin_linear_timeouts || tn->tcp_thin_linear_timeouts) &&
        tcp_in_flight(tp) < 4 && tp->slow_start_thresh < 0x7fffffff && icsk->retransmit_count <= 6) {
        icsk->backoff_exp = 0;
        dst_record* dst = sk->sk_dst_cache;
        // The route's minimum replaces rto_floor only if its bit is set in metric 1.
        u32 rto_min = dst && (dst_metric_raw(dst, 1) & (1u << RTAX_RTO_MIN)) ? dst_metric_raw(dst, RTAX_RTO_MIN)
                                                                              : icsk->rto_floor;
        // srtt_x8_us holds eight times the smoothed round trip: 800000 with a rtt_var_us of 40000
        // gives 100000 + 40000 = 140000 microseconds. The ceiling is applied last, so it wins over
        // a larger minimum.
        u32 rto = (u32)__usecs_to_jiffies((tp->srtt_x8_us >> 3) + tp->rtt_var_us);
        if (rto < rto_min) rto = rto_min;
        if (rto > rto_max) rto = rto_max;
        icsk->rto_cur = rto;
        return;
    }
    if (sk->sk_state == TCP_SYN_SENT && tp->rto_count <= (unsigned)tn->tcp_syn_linear_timeouts) return;
    icsk->backoff_exp++;
    // With a ceiling of 120000, 32000 becomes 64000 and 64000 becomes 120000. backoff_exp keeps
    // rising after the RTO has stopped.
    icsk->rto_cur = icsk->rto_cur * 2 < rto_max ? icsk->rto_cur * 2 : rto_max;
}

// Whether a connection whose peer closed its window has waited too long:
// past the user timeout since the first retransmission (or the segment's
// send), or, without word from the peer for twice the maximum RTO (or the
// user timeout), that long since.
bool zero_window_timed_out(struct sock* sk, const skbuff* skb) {
    const tcp_endpoint* tp = tcp_sk(sk);
    const conn_sock* icsk = conn_sk(sk);
    // The segment's send time needs tstamp_offset to be comparable with tcp_time_stamp_ms;
    // first_rtx_stamp is compared as it is.
    u32 since = tp->first_rtx_stamp ? tp->first_rtx_stamp : TCP_SKB_CB(skb)->when + tp->tstamp_offset;
    s32 elapsed = (s32)(tcp_time_stamp_ms(tp) - since);
    if (tp->conn_flags & TCP_CONN_USEC_TS) elapsed /= 1000;
    if (icsk->user_timeout && elapsed > (s32)icsk->user_timeout) return true;
    u32 limit = 2 * icsk->rto_ceiling;
    if (icsk->user_timeout && icsk->user_timeout < limit) limit = icsk->user_timeout;
    // Both spans must pass the limit. With a ceiling of 120000 and no user timeout the limit is
    // 240000, and a peer heard from 10000 before the expiry keeps the connection however long the
    // segment has waited.
    return (s32)(icsk->timeout - tp->last_ack_recv_stamp) > (s32)limit && elapsed > (s32)limit;
}

void tcp_timeout_abort(struct sock* sk) {
    tcp_close_with_error(sk, sk->sk_err_soft ? sk->sk_err_soft : ETIMEDOUT);
    NET_INC_STATS(sock_net(sk), NET_MIB_TCPABORTONTIMEOUT);
}

// Retransmits the head of the retransmit queue, backs off and arms the timer again.
// tcp_xmit_timer_dispatch has cleared timer_event by now, so a path that returns early without
// arming leaves this timer idle.
void tcp_rto_expire(struct sock* sk) {
    tcp_endpoint* tp = tcp_sk(sk);
    conn_sock* icsk = conn_sk(sk);
    if (tp->fastopen_child_req) {
        tcp_fastopen_synack_timer(sk);
        return;
    }
    if (!tp->unacked_count) return;
    skbuff* skb = tcp_rtx_head(tp);
    if (WARN_ON_ONCE(!skb)) return;
    // Orphans and SYN states take the ordinary path even with a zero window, so that the retry
    // limits of write_timeout apply to them.
    if (!tp->send_wnd && !sock_flag(sk, SOCK_DEAD) &&
        !((1u << sk->sk_state) & (TCPF(TCP_SYN_SENT) | TCPF(TCP_SYN_RECV)))) {
        // The peer closed its window with our data out: it is not lost
        // while the peer still answers.
        if (zero_window_timed_out(sk, skb)) {
            tcp_timeout_abort(sk);
            return;
        }
        tcp_timeout_enter_loss(sk);
        tcp_retransmit_counted(sk, skb, 1);
        sk_dst_store(sk, nullptr);
    } else {
        NET_INC_STATS(sock_net(sk), NET_MIB_TCPTIMEOUTS);
        if (write_timeout(sk)) return;
        // This must come before tcp_rto_count, which ends the zero count tested here, and before
        // tcp_timeout_enter_loss, since it reads the congestion state the time-out interrupted.
        if (!icsk->retransmit_count) count_recovery_failure(sk);
        tcp_timeout_enter_loss(sk);
        tcp_rto_count(sk);
        int err = tcp_retransmit_counted(sk, skb, 1);
        if (err > 0) {
            // Local congestion: try again soon, without backing off.
            conn_reset_timer(sk, ICSK_TIME_RETRANS, 500 < icsk->rto_ceiling ? 500 : icsk->rto_ceiling,
                             icsk->rto_ceiling);
            return;
        }
    }
    rto_back_off(sk);
    u32 t = icsk->rto_cur;
    if (icsk->user_timeout) {
        // The next expiry is cut to what the user timeout leaves: 5000 with 4200 elapsed turns an
        // RTO of 1600 into 800. With nothing left it is 1, so the limit is checked almost at once.
        s32 remaining = (s32)icsk->user_timeout - rtx_elapsed_ms(tp);
        t = remaining <= 0 ? 1 : ((u32)remaining < t ? (u32)remaining : t);
    }
    conn_reset_timer(sk, ICSK_TIME_RETRANS, t, icsk->rto_ceiling);
    if (tcp_rtx_span_exceeded(sk, net_tcp(sock_net(sk))->tcp_retries1 + 1, 0)) sk_dst_store(sk, nullptr);
}

} // namespace

// A zero-window probe never waits past what is left of the user timeout.
extern "C" u32 tcp_probe_when_user_bound(struct sock* sk, u32 when) {
    const conn_sock* icsk = conn_sk(sk);
    if (!icsk->user_timeout || !icsk->probe_stamp) return when;
    // This difference is in jiffies while rtx_elapsed_ms gives milliseconds; both are held against
    // user_timeout, so the two units must coincide. With a limit of 10000 and 9500 gone, a wait of
    // 1000 becomes 500.
    s32 remaining = (s32)icsk->user_timeout - (s32)((u32)jiffies - icsk->probe_stamp);
    if (remaining <= 0) return 1;
    return (u32)remaining < when ? (u32)remaining : when;
}

namespace {

// Sends the next zero-window probe or gives up. Probing makes sense only with nothing outstanding
// and data queued; otherwise the count and the stamp are cleared, so a later episode starts
// afresh.
void probe_timer(struct sock* sk) {
    conn_sock* icsk = conn_sk(sk);
    tcp_endpoint* tp = tcp_sk(sk);
    if (tp->unacked_count || skb_queue_empty(&sk->sk_write_queue)) {
        icsk->probe_count = 0;
        icsk->probe_stamp = 0;
        return;
    }
    if (!icsk->probe_stamp) {
        icsk->probe_stamp = (u32)jiffies;
    } else if (icsk->user_timeout && (s32)((u32)jiffies - icsk->probe_stamp) >= (s32)icsk->user_timeout) {
        tcp_timeout_abort(sk);
        return;
    }
    int max_probes = net_tcp(sock_net(sk))->tcp_retries2;
    if (sock_flag(sk, SOCK_DEAD)) {
        // The shift is done in 64 bits, since a large back-off would overflow 32. With rto_cur 200
        // and a ceiling of 120000, an exponent of 9 gives 102400 and is alive, while 10 gives
        // 204800 and is not.
        u64 rto = (u64)icsk->rto_cur << icsk->backoff_exp;
        bool alive = (rto < icsk->rto_ceiling ? rto : icsk->rto_ceiling) < icsk->rto_ceiling;
        max_probes = orphan_retries(sk, alive);
        if (!alive && icsk->backoff_exp >= max_probes) {
            tcp_timeout_abort(sk);
            return;
        }
        if (tcp_resource_abort_check(sk, true)) return;
    }
    if (icsk->probe_count >= max_probes)
        tcp_timeout_abort(sk);
    else
        tcp_zero_window_probe(sk);
}

// Runs the write timer under the socket lock, or leaves it to tcp_release_deferred when a user
// owns the socket. An armed timer holds a reference, dropped at the end, after the unlock, because
// it may be the last one.
void tcp_xmit_timer_fire(wheel_timer* t) {
    conn_sock* icsk = container_of(t, conn_sock, retransmit_timer);
    struct sock* sk = &icsk->inet.sk;
    bh_lock_sock(sk);
    if (!sock_owned_by_user(sk)) {
        tcp_xmit_timer_dispatch(sk);
    } else if (!(__atomic_fetch_or(&icsk->deferred_flags, TCP_DEFER_WRITE, __ATOMIC_ACQ_REL) & TCP_DEFER_WRITE)) {
        // Only the caller that turns the bit on takes a reference, which tcp_release_deferred
        // drops once when it takes the bit.
        sock_hold(sk);
    }
    bh_unlock_sock(sk);
    sock_put(sk);
}

// Follows the same locking and reference scheme as tcp_xmit_timer_fire, with its own deferred bit.
void tcp_ack_timer_fire(wheel_timer* t) {
    conn_sock* icsk = container_of(t, conn_sock, delack_timer);
    struct sock* sk = &icsk->inet.sk;
    bh_lock_sock(sk);
    if (!sock_owned_by_user(sk)) {
        tcp_ack_timer_run(sk);
    } else {
        NET_INC_STATS(sock_net(sk), NET_MIB_DELAYEDACKLOCKED);
        if (!(__atomic_fetch_or(&icsk->deferred_flags, TCP_DEFER_DELACK, __ATOMIC_ACQ_REL) & TCP_DEFER_DELACK))
            sock_hold(sk);
    }
    bh_unlock_sock(sk);
    sock_put(sk);
}

// Serves two purposes: the time limit of an orphan in FIN_WAIT2, and keepalive probing of an idle
// connection. Re-arming takes a new reference, so the final sock_put gives back only that of the
// expiry being handled.
void tcp_keepalive_fire(wheel_timer* t) {
    conn_sock* icsk = container_of(t, conn_sock, keepalive_timer);
    struct sock* sk = &icsk->inet.sk;
    tcp_endpoint* tp = tcp_sk(sk);
    netns_tcp* tn = net_tcp(sock_net(sk));
    bh_lock_sock(sk);
    if (sock_owned_by_user(sk)) {
        // No deferred bit exists for this timer, so it simply tries again 50 jiffies later.
        tcp_keepalive_rearm(sk, 50);
        goto out;
    }
    if (sk->sk_state == TCP_LISTEN) {
        pr_err("Hmm... keepalive on a LISTEN ???\n");
        goto out;
    }
    if (sk->sk_state == TCP_FIN_WAIT2 && sock_flag(sk, SOCK_DEAD)) {
        // A negative fin_wait2_time means no waiting at all: the connection is reset below.
        if (tp->fin_wait2_time >= 0) {
            u32 rto = icsk->rto_cur;
            s32 tmo = tp->fin_wait2_time ? tp->fin_wait2_time : tn->tcp_fin_timeout;
            // This is 3.5 times the RTO, the least time allowed: an RTO of 200 gives 800 - 100 =
            // 700.
            s32 m = (s32)((rto << 2) - (rto >> 1));
            if (tmo < m) tmo = m;
            tmo -= TCP_TIMEWAIT_LEN;
            if (tmo > 0) {
                tcp_enter_timewait(sk, TCP_FIN_WAIT2, tmo);
                goto out;
            }
        }
        tcp_reset_send(sk, GFP_ATOMIC, RST_STATE);
        tcp_finish_connection(sk);
        goto out;
    }
    if (!sock_flag(sk, SOCK_KEEPOPEN) || sk->sk_state == TCP_CLOSE || sk->sk_state == TCP_SYN_SENT) goto out;
    {
        u32 when = (u32)tcp_keepalive_time_when(tp);
        // With data outstanding or queued the connection is not idle, so no probe is due and a
        // full period starts again.
        if (tp->unacked_count || !skb_queue_empty(&sk->sk_write_queue)) {
            tcp_keepalive_rearm(sk, when);
            goto out;
        }
        u32 now = (u32)jiffies;
        u32 e1 = now - icsk->ack_state.last_rcv_time, e2 = now - tp->last_ack_recv_stamp;
        // Idle time runs from the later of the last data and the last ACK: 3000 and 500 give 500.
        // If that is short of the period, only the rest is waited.
        u32 elapsed = e1 < e2 ? e1 : e2;
        if (elapsed < when) {
            tcp_keepalive_rearm(sk, when - elapsed);
            goto out;
        }
        // With a user timeout the time decides, but at least one probe must have gone unanswered;
        // without one, the number of probes decides.
        if ((icsk->user_timeout && elapsed >= icsk->user_timeout && icsk->probe_count > 0) ||
            (!icsk->user_timeout && icsk->probe_count >= tcp_keepalive_probes_of(tp))) {
            tcp_reset_send(sk, GFP_ATOMIC, RST_TIMEOUT);
            tcp_timeout_abort(sk);
            goto out;
        }
        // A positive result is not counted as a probe and is tried again after 500 jiffies instead
        // of the full interval.
        if (tcp_probe_with_data(sk, NET_MIB_TCPKEEPALIVE) > 0) {
            tcp_keepalive_rearm(sk, 500);
        } else {
            icsk->probe_count++;
            tcp_keepalive_rearm(sk, (u32)tcp_keepalive_intvl_when(tp));
        }
    }
out:
    bh_unlock_sock(sk);
    sock_put(sk);
}

} // namespace

// A socket's own value wins when it is not 0; 0 means unset and falls back to the namespace
// setting. The two getters that follow work alike.
extern "C" int tcp_keepalive_time_when(const tcp_endpoint* tp) {
    return tp->keepalive_idle ? (int)tp->keepalive_idle : net_tcp(sock_net(&tp->csk.inet.sk))->tcp_keepalive_time;
}
extern "C" int tcp_keepalive_intvl_when(const tcp_endpoint* tp) {
    return tp->keepalive_interval ? (int)tp->keepalive_interval
                                  : net_tcp(sock_net(&tp->csk.inet.sk))->tcp_keepalive_intvl;
}
extern "C" int tcp_keepalive_probes_of(const tcp_endpoint* tp) {
    return tp->keepalive_count ? (int)tp->keepalive_count : net_tcp(sock_net(&tp->csk.inet.sk))->tcp_keepalive_probes;
}

extern "C" void tcp_timers_setup(struct sock* sk) {
    conn_timers_init(sk, tcp_xmit_timer_fire, tcp_ack_timer_fire, tcp_keepalive_fire);
    hrtimer_setup(&tcp_sk(sk)->compressed_ack_timer, tcp_ack_compress_fire, CLOCK_MONOTONIC,
                  HRTIMER_MODE_REL | HRTIMER_MODE_PINNED | HRTIMER_MODE_SOFT);
    // Pacing is armed with an absolute departure time, whereas the compressed ACK timer takes a
    // delay.
    hrtimer_setup(&tcp_sk(sk)->pacing_timer, tcp_pacing_fire, CLOCK_MONOTONIC,
                  HRTIMER_MODE_ABS | HRTIMER_MODE_PINNED | HRTIMER_MODE_SOFT);
}

// The departure time of the next segment came: send on, or leave it to
// the owner's release.
extern "C" int tcp_pacing_fire(hrtimer* t) {
    tcp_endpoint* tp = container_of(t, tcp_endpoint, pacing_timer);
    // The cast relies on the sock sitting at the very start of tcp_endpoint.
    struct sock* sk = (struct sock*)tp;
    tcp_tsq_handler(sk);
    sock_put(sk);
    return HRTIMER_NORESTART;
}

// With sync set it waits for running callbacks, so the caller must not hold a lock they need;
// without it, a callback may still be running on return.
extern "C" void tcp_timers_stop(struct sock* sk, bool sync) {
    if (sync)
        conn_timers_stop_sync(sk);
    else
        conn_timers_stop(sk);
    tcp_endpoint* tp = tcp_sk(sk);
    int was_queued = sync ? hrtimer_cancel(&tp->compressed_ack_timer) : hrtimer_try_to_cancel(&tp->compressed_ack_timer);
    // A result of 1 means the timer was queued and will not fire, so its reference is dropped
    // here. A callback already running drops its own.
    if (was_queued == 1) sock_put(sk);
    tp->withheld_acks = 0;
    was_queued = sync ? hrtimer_cancel(&tp->pacing_timer) : hrtimer_try_to_cancel(&tp->pacing_timer);
    if (was_queued == 1) sock_put(sk);
}

// Four events share one timer, and timer_event tells which is due. Called with the socket locked,
// from the timer or from tcp_release_deferred.
extern "C" void tcp_xmit_timer_dispatch(struct sock* sk) {
    conn_sock* icsk = conn_sk(sk);
    if ((1u << sk->sk_state) & (TCPF(TCP_CLOSE) | TCPF(TCP_LISTEN)) || !icsk->timer_event) return;
    // The deadline may lie later than the timer's expiry, so an early run just arms it again.
    // mod_timer returns 0 for an idle timer, which then needs a new reference.
    if ((s32)(icsk->timeout - (u32)jiffies) > 0) {
        if (!mod_timer(&icsk->retransmit_timer, icsk->timeout)) sock_hold(sk);
        return;
    }
    int event = icsk->timer_event;
    // Cleared before the handler runs, since the handler may arm the next event.
    icsk->timer_event = 0;
    if (event == ICSK_TIME_RETRANS)
        tcp_rto_expire(sk);
    else if (event == ICSK_TIME_PROBE0)
        probe_timer(sk);
    else if (event == ICSK_TIME_LOSS_PROBE)
        tcp_tlp_send(sk);
    else if (event == ICSK_TIME_REO_TIMEOUT)
        tcp_rack_reo_expire(sk);
}

// Sends the delayed ACK once its deadline has passed and one is still scheduled. Withheld ACKs are
// flushed first, whatever the timer flags say.
extern "C" void tcp_ack_timer_run(struct sock* sk) {
    conn_sock* icsk = conn_sk(sk);
    if ((1u << sk->sk_state) & (TCPF(TCP_CLOSE) | TCPF(TCP_LISTEN))) return;
    if (tcp_sk(sk)->withheld_acks) {
        tcp_withheld_acks_flush(sk);
        return;
    }
    if (!(icsk->ack_state.ack_flags & ICSK_ACK_TIMER)) return;
    if ((s32)(icsk->ack_state.timeout - (u32)jiffies) > 0) {
        if (!mod_timer(&icsk->delack_timer, icsk->ack_state.timeout)) sock_hold(sk);
        return;
    }
    icsk->ack_state.ack_flags &= ~ICSK_ACK_TIMER;
    if (!(icsk->ack_state.ack_flags & ICSK_ACK_SCHED)) return;
    if (icsk->ack_state.interactive_count < 1) {
        u32 lim = icsk->rto_cur < TCP_DELACK_MAX ? icsk->rto_cur : TCP_DELACK_MAX;
        // Outside interactive mode the delay doubles up to lim: with a lim of 200, 40 goes to 80,
        // 160 and then 200. The value is stored in a u8, so lim must not exceed 255.
        u32 ato = (u32)icsk->ack_state.ack_timeout << 1;
        icsk->ack_state.ack_timeout = (u8)(ato < lim ? ato : lim);
    } else {
        icsk->ack_state.interactive_count = 0;
        icsk->ack_state.ack_timeout = TCP_ATO_MIN;
    }
    tcp_ack_now(sk);
    NET_INC_STATS(sock_net(sk), NET_MIB_DELAYEDACKS);
}

// Moving a pending timer keeps the reference it already has; only starting an idle one takes
// another.
extern "C" void tcp_keepalive_rearm(struct sock* sk, unsigned long len) {
    if (!mod_timer(&conn_sk(sk)->keepalive_timer, jiffies + len)) sock_hold(sk);
}

// Does not change SOCK_KEEPOPEN itself, so a caller turning keepalive on must call this before
// setting the flag, or the timer is not started.
extern "C" void tcp_keepalive_switch(struct sock* sk, int val) {
    if ((1u << sk->sk_state) & (TCPF(TCP_CLOSE) | TCPF(TCP_LISTEN))) return;
    if (val && !sock_flag(sk, SOCK_KEEPOPEN)) {
        tcp_keepalive_rearm(sk, (u32)tcp_keepalive_time_when(tcp_sk(sk)));
    } else if (!val) {
        if (timer_delete(&conn_sk(sk)->keepalive_timer)) sock_put(sk);
    }
}

// Runs the work that timers and other contexts left while a user owned the socket. Each bit taken
// carries one reference, dropped after its work; the handlers check state and deadlines again, as
// both may have changed meanwhile.
extern "C" void tcp_release_deferred(struct sock* sk) {
    conn_sock* icsk = conn_sk(sk);
    // The small-queue bits stay; the deferred work is taken.
    u32 flags = __atomic_fetch_and(&icsk->deferred_flags, ~(u32)TCP_DEFERRED_ALL, __ATOMIC_ACQ_REL);
    if (flags & TCP_DEFER_TSQ) {
        tcp_tsq_write(sk);
        sock_put(sk);
    }
    if (flags & TCP_DEFER_WRITE) {
        tcp_xmit_timer_dispatch(sk);
        sock_put(sk);
    }
    if (flags & TCP_DEFER_DELACK) {
        tcp_ack_timer_run(sk);
        sock_put(sk);
    }
    if (flags & TCP_DEFER_MTU_REDUCED) {
        if (icsk->af_ops && icsk->af_ops->mtu_reduced) icsk->af_ops->mtu_reduced(sk);
        sock_put(sk);
    }
    if (flags & TCP_DEFER_ACK) {
        if (icsk->ack_state.ack_flags & ICSK_ACK_SCHED) tcp_ack_now(sk);
        sock_put(sk);
    }
}

extern "C" void tcp_request_timeout_count(conn_request* req) {
    NET_INC_STATS(req->sk.sk_net, NET_MIB_TCPTIMEOUTS);
}
