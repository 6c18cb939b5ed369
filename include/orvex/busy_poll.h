// Which NAPI context and processor feed a socket: what SO_INCOMING_NAPI_ID
// and SO_INCOMING_CPU report and what a busy-polling reader spins on.
#pragma once

#include <orvex/compiler.h>
#include <orvex/cpumask.h>
#include <orvex/skbuff.h>
#include <orvex/sock.h>

// The socket follows the context of the packet it just took.
inline void sk_napi_id_record(struct sock* sk, const skbuff* skb) {
    if (READ_ONCE(sk->sk_napi_id) != skb->busy_poll_id) WRITE_ONCE(sk->sk_napi_id, skb->busy_poll_id);
}

// An unconnected socket hears many peers: the first context it heard stays.
inline void sk_napi_id_record_once(struct sock* sk, const skbuff* skb) {
    if (!READ_ONCE(sk->sk_napi_id)) WRITE_ONCE(sk->sk_napi_id, skb->busy_poll_id);
}

inline void sk_incoming_cpu_note(struct sock* sk) {
    int cpu = smp_processor_id();
    if (READ_ONCE(sk->sk_incoming_cpu) != cpu) WRITE_ONCE(sk->sk_incoming_cpu, cpu);
}

// A socket fed by a NAPI context may spin on it while its queue is empty.
extern "C" bool sk_can_busy_poll(const struct sock* sk);
// One busy-poll round: a single pass for a non-blocking read, else until
// data arrives or the socket's busy-poll time is over.
extern "C" void sk_busy_poll(struct sock* sk, bool nonblock);
