// Busy polling for a reader whose socket knows its NAPI context.
#include <orvex/busy_poll.h>
#include <orvex/netdevice.h>
#include <orvex/poll.h>
#include <orvex/sched.h>
#include <orvex/signal.h>

// Lets a reader spin on its socket's NAPI context: the first function tells whether polling is
// possible, the second polls with an end test that stops on queued data or spent time.
extern "C" bool sk_can_busy_poll(const struct sock* sk) {
    return READ_ONCE(sk->sk_ll_usec) && !signal_pending(current) && READ_ONCE(sk->sk_napi_id) >= 2;
}

extern "C" void sk_busy_poll(struct sock* sk, bool nonblock) {
    auto end = [](void* arg, unsigned long start) {
        auto* s = (struct sock*)arg;
        // Unsigned subtraction keeps the elapsed time right across a clock wrap.
        return !skb_queue_empty_lockless(&s->sk_receive_queue) ||
               busy_poll_clock() - start > (unsigned long)READ_ONCE(s->sk_ll_usec);
    };
    u16 budget = READ_ONCE(sk->sk_busy_poll_budget);
    napi_busy_poll_run(READ_ONCE(sk->sk_napi_id), nonblock ? nullptr : +end, sk,
                       READ_ONCE(sk->sk_prefer_busy_poll) ? 1u : 0u, budget ? budget : 8);
}
