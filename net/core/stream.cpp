// Blocking rules shared by connection-oriented sockets: waiting for the
// connection, for send memory (staggered so many senders do not wake
// together) and for the closing handshake, the send-space wake-up, the
// send error with its SIGPIPE, and the queues of a dying socket. Callers
// hold the socket lock; the waits give it up while they sleep.
#include <orvex/bug.h>
#include <orvex/errno.h>
#include <orvex/fasync.h>
#include <orvex/random.h>
#include <orvex/sched.h>
#include <orvex/signal.h>
#include <orvex/sock.h>
#include <orvex/socket.h>
#include <orvex/stream.h>
#include <orvex/wait.h>

#include "net_core.h"

namespace {

// Holds the sleeping and error rules of stream sockets. The three waits share wait_unlocked, which
// drops the socket lock only around the sleep, so callers must expect socket state to have changed
// on return. Senders short of space set SOCK_NOSPACE before they sleep or give up, and
// stream_write_space_ready clears it and wakes them once enough is free. Connection states are
// tested as bits, one shifted by the state number, so one mask covers several states.
constexpr unsigned STF_ESTABLISHED = 1u << 1, STF_SYN_SENT = 1u << 2, STF_SYN_RECV = 1u << 3,
                   STF_FIN_WAIT1 = 1u << 4, STF_CLOSE_WAIT = 1u << 8, STF_LAST_ACK = 1u << 9,
                   STF_CLOSING = 1u << 11;
// Used directly as a mask, unlike SOCK_NOSPACE, which is a bit number and is shifted.
constexpr unsigned long WQ_ASYNC_NOSPACE = 1;

unsigned state_bit(const struct sock* sk) { return 1u << READ_ONCE(sk->sk_state); }

void set_nospace(struct sock* sk) {
    // sk_socket can be null, and then there is no flag word to mark.
    if (sk->sk_socket) __atomic_or_fetch(&sk->sk_socket->flags, 1ul << SOCK_NOSPACE, __ATOMIC_RELAXED);
}
void clear_nospace(struct sock* sk) {
    if (sk->sk_socket) __atomic_and_fetch(&sk->sk_socket->flags, ~(1ul << SOCK_NOSPACE), __ATOMIC_RELAXED);
}

// Sleeps on the socket's wait queue with the lock released until cond holds,
// a signal arrives or *timeo runs out.
template <typename Cond> bool wait_unlocked(struct sock* sk, long* timeo, Cond cond) {
    socket_wait_record* wq = sk->sk_wq;
    // With no wait queue nothing could wake the sleeper, so the condition is tested once.
    if (!wq) return cond();
    waitqueue_entry e;
    init_wait_entry(&e, 0);
    bool met;
    for (;;) {
        // Queued before the condition is tested, so a wake-up between the test and the sleep isn't
        // lost.
        prepare_to_wait(&wq->wait, &e, TASK_INTERRUPTIBLE);
        met = cond();
        // The condition is tested first, so success wins over a pending signal or an expired
        // time-out.
        if (met || signal_pending(current) || !*timeo) break;
        release_sock(sk);
        *timeo = schedule_timeout(*timeo);
        lock_sock_nested(sk, 0);
    }
    finish_wait(&wq->wait, &e);
    return met;
}

}  // namespace

extern "C" {

bool stream_send_space_free(const struct sock* sk, int wake) {
    if (READ_ONCE(sk->sk_wmem_queued) >= READ_ONCE(sk->sk_sndbuf)) return false;
    return sk->sk_prot && sk->sk_prot->stream_memory_free ? sk->sk_prot->stream_memory_free(sk, wake) : true;
}

void stream_write_space_ready(struct sock* sk) {
    socket_wait_record* wq = sk->sk_wq;
    int free_space = READ_ONCE(sk->sk_sndbuf) - READ_ONCE(sk->sk_wmem_queued);
    // Waits until free space is at least half of what is queued, so senders aren't woken for every
    // few bytes. With a 90000 buffer, 60000 queued leaves 30000 and passes; 60002 leaves 29998
    // against 30001 and returns.
    if (free_space < READ_ONCE(sk->sk_wmem_queued) / 2 || !stream_send_space_free(sk, 1) || !sk->sk_socket) return;
    clear_nospace(sk);
    if (wq && waitqueue_active(&wq->wait)) __wake_up_sync_key(&wq->wait, TASK_INTERRUPTIBLE, (void*)0x304ul);
    if (wq && wq->fasync_list && !(sk->sk_shutdown & SEND_SHUTDOWN)) sock_signal_async_waiters(wq, 2, POLL_OUT);
}

int stream_wait_connected(struct sock* sk, long* timeo) {
    for (;;) {
        // Taking the error also clears it, so it is reported once. Each return from the wait
        // without a connection comes back here, which sorts out error, time-out and signal.
        int err = sock_error(sk);
        if (err) return err;
        if (!(state_bit(sk) & (STF_SYN_SENT | STF_SYN_RECV))) return -EPIPE;
        if (!*timeo) return -EAGAIN;
        if (signal_pending(current)) return sock_intr_errno(*timeo);
        sk->sk_wmem_queued_writers++;
        bool done = wait_unlocked(sk, timeo, [&] {
            return READ_ONCE(sk->sk_err) || (state_bit(sk) & (STF_ESTABLISHED | STF_CLOSE_WAIT));
        });
        sk->sk_wmem_queued_writers--;
        // The wait also ends on sk_err, so the state is checked again before reporting success.
        if (done && (state_bit(sk) & (STF_ESTABLISHED | STF_CLOSE_WAIT))) return 0;
    }
}

int stream_wait_send_memory(struct sock* sk, long* timeo_p) {
    long timeo = *timeo_p;
    long vm_wait = 0;
    // Space in the send buffer at entry means memory itself ran short, so no write-space event
    // will come. The sender sleeps a random 2 to 201 ticks instead.
    if (stream_send_space_free(sk, 1)) vm_wait = (long)__get_random_u32_below(200) + 2;
    long current_timeo = vm_wait ? vm_wait : timeo;
    socket_wait_record* wq = sk->sk_wq;
    int err = 0;
    for (;;) {
        if (wq && sock_flag(sk, SOCK_FASYNC)) __atomic_or_fetch(&wq->flags, WQ_ASYNC_NOSPACE, __ATOMIC_RELAXED);
        if (sk->sk_err || (sk->sk_shutdown & SEND_SHUTDOWN)) {
            err = sock_error(sk);
            if (!err) err = -EPIPE;
            break;
        }
        // Tested before any sleep, so a caller with no time left gets -EAGAIN even when the random
        // pause was chosen.
        if (!*timeo_p) {
            set_nospace(sk);
            return -EAGAIN;
        }
        if (signal_pending(current)) {
            err = sock_intr_errno(*timeo_p);
            break;
        }
        if (wq) __atomic_and_fetch(&wq->flags, ~WQ_ASYNC_NOSPACE, __ATOMIC_RELAXED);
        if (stream_send_space_free(sk, 1) && !vm_wait) break;
        set_nospace(sk);
        sk->sk_wmem_queued_writers++;
        wait_unlocked(sk, &current_timeo, [&] {
            // During the random pause free space doesn't end the wait, as it was there from the
            // start.
            return READ_ONCE(sk->sk_err) || (READ_ONCE(sk->sk_shutdown) & SEND_SHUTDOWN) ||
                   (stream_send_space_free(sk, 1) && !vm_wait);
        });
        sk->sk_wmem_queued_writers--;
        if (vm_wait) {
            // Becomes the ticks really slept, which are charged to the caller's time. A full pause
            // of 50 out of 100 leaves 50; an unlimited time-out isn't reduced.
            vm_wait -= current_timeo;
            current_timeo = *timeo_p;
            if (current_timeo != MAX_SCHEDULE_TIMEOUT) {
                current_timeo -= vm_wait;
                if (current_timeo < 0) current_timeo = 0;
            }
            vm_wait = 0;
        }
        *timeo_p = current_timeo;
    }
    (void)timeo;
    return err;
}

void stream_wait_closed(struct sock* sk, long timeout) {
    if (!timeout) return;
    // A signal or the time-out also ends the wait, and the caller isn't told which.
    wait_unlocked(sk, &timeout, [&] { return !(state_bit(sk) & (STF_FIN_WAIT1 | STF_CLOSING | STF_LAST_ACK)); });
}

int stream_send_error(struct sock* sk, int flags, int err) {
    if (err == -EPIPE) {
        int pending = sock_error(sk);
        // A pending socket error says more than -EPIPE and replaces it, which also means no signal
        // is sent.
        if (pending) err = pending;
    }
    if (err == -EPIPE && !(flags & 0x4000)) send_sig(13, current, 0);
    return err;
}

void stream_drop_queues(struct sock* sk) {
    // The queues are emptied before the accounting below, so memory the buffers give back can be
    // counted in it. The write queue must already be empty.
    skb_queue_purge_reason(&sk->sk_receive_queue, SKB_DROP_REASON_QUEUE_PURGE);
    skb_queue_purge_reason(&sk->sk_error_queue, SKB_DROP_REASON_QUEUE_PURGE);
    WARN_ON_ONCE(!skb_queue_empty(&sk->sk_write_queue));
    WRITE_ONCE(sk->sk_reserved_mem, 0);
    if (sk_has_account(sk) && sk->sk_forward_alloc >= 4096) sk_mem_release_pages(sk, sk->sk_forward_alloc);
    WARN_ON_ONCE(sk->sk_wmem_queued);
}

}  // extern "C"
