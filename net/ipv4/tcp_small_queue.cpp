// TCP small queues: the bytes a connection has handed down but not yet
// seen leave the host are bounded; past the bound it stops sending, and
// the destructor of those buffers resumes it from bottom-half work once
// they are gone.
#include <orvex/atomic.h>
#include <orvex/bug.h>
#include <orvex/interrupt.h>
#include <orvex/irqflags.h>
#include <orvex/list.h>
#include <orvex/tcp_loss.h>
#include <orvex/workqueue.h>

namespace {

// One processor: one list of sockets waiting to resume, and its work.
struct tsq_record {
    list_head head;
    work_item work;
};
tsq_record tsq_cpu;

bool deferred_swap(u32* word, u32 clear, u32 set) {
    u32 old = __atomic_load_n(word, __ATOMIC_ACQUIRE);
    for (;;) {
        if (!(old & clear) || (old & set)) return false;
        u32 want = (old & ~clear) | set;
        if (__atomic_compare_exchange_n(word, &old, want, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) return true;
    }
}

void tsq_work_fn(work_item*) {
    list_head list;
    INIT_LIST_HEAD(&list);
    {
        irq_save_guard g;
        list_splice_init(&tsq_cpu.head, &list);
    }
    while (!list_empty(&list)) {
        tcp_endpoint* tp = list_first_entry(&list, tcp_endpoint, tsq_link);
        list_del_init(&tp->tsq_link);
        struct sock* sk = (struct sock*)tp;
        __atomic_and_fetch(&conn_sk(sk)->deferred_flags, ~TCP_TSQ_QUEUED, __ATOMIC_ACQ_REL);
        tcp_tsq_handler(sk);
        sk_free(sk);  // the transmit-memory unit the destructor kept
    }
}

} // namespace

// Sends what the small-queue limit or pacing held back.
extern "C" void tcp_tsq_write(struct sock* sk) {
    if (!((1u << sk->sk_state) & (TCPF(TCP_ESTABLISHED) | TCPF(TCP_FIN_WAIT1) | TCPF(TCP_CLOSING) |
                                  TCPF(TCP_CLOSE_WAIT) | TCPF(TCP_LAST_ACK))))
        return;
    tcp_endpoint* tp = tcp_sk(sk);
    if (tp->lost_count > tp->retrans_count && tcp_in_flight(tp) < tp->cong_window) {
        tcp_clock_now(sk);
        tcp_retransmit_lost(sk);
    }
    tcp_xmit_queue(sk, tcp_mss_now(sk), tp->nagle_mode, 0, GFP_ATOMIC);
}

extern "C" void tcp_tsq_handler(struct sock* sk) {
    bh_lock_sock(sk);
    if (!sock_owned_by_user(sk))
        tcp_tsq_write(sk);
    else if (!(__atomic_fetch_or(&conn_sk(sk)->deferred_flags, TCP_DEFER_TSQ, __ATOMIC_ACQ_REL) & TCP_DEFER_TSQ))
        sock_hold(sk);
    bh_unlock_sock(sk);
}

// The destructor of transmitted data: returns its transmit memory but one
// unit, which keeps the socket until the resuming work (or sk_free) is done.
extern "C" void tcp_tx_done(skbuff* skb) {
    struct sock* sk = skb->sk;
    tcp_endpoint* tp = tcp_sk(sk);
    int left = __atomic_sub_fetch(&sk->sk_wmem_alloc.refs.counter, (int)skb->true_size - 1, __ATOMIC_SEQ_CST);
    WARN_ON(left <= 0);
    // Under stress in the soft-interrupt thread: wait for the queues to drain.
    if (left >= 449 && current == ksoftirqd) {
        sk_free(sk);
        return;
    }
    if (!deferred_swap(&conn_sk(sk)->deferred_flags, TCP_TSQ_THROTTLED, TCP_TSQ_QUEUED)) {
        sk_free(sk);
        return;
    }
    irq_save_guard g;
    bool empty = list_empty(&tsq_cpu.head);
    list_add_tail(&tp->tsq_link, &tsq_cpu.head);
    if (empty) queue_work(system_bh_wq, &tsq_cpu.work);
}

// Whether a connection holds enough in the host's queues to wait: the
// limit is two buffers or a millisecond's worth at the pacing rate, at
// most "tcp_limit_output_bytes", shifted by factor (retransmissions get
// more), plus what a transmit delay keeps queued.
extern "C" bool tcp_small_queue_full(struct sock* sk, const skbuff* skb, int factor) {
    tcp_endpoint* tp = tcp_sk(sk);
    u64 limit = 2ull * skb->true_size;
    u64 paced = (u64)sk->sk_pacing_rate >> sk->sk_pacing_shift;
    if (paced > limit) limit = paced;
    u64 cap = (u64)net_tcp(sock_net(sk))->tcp_limit_output_bytes;
    if (limit > cap) limit = cap;
    limit <<= factor;
    if (__atomic_load_n(&tcp_tx_delay_enabled, __ATOMIC_RELAXED) && tp->tx_delay_us)
        limit += ((u64)sk->sk_pacing_rate * tp->tx_delay_us) >> 19;
    if ((u64)refcount_read(&sk->sk_wmem_alloc) <= limit) return false;
    // With nothing or one buffer outstanding the ACK clock would stop.
    if (tcp_rtx_head(tp) == tcp_rtx_tail(tp)) return false;
    __atomic_or_fetch(&conn_sk(sk)->deferred_flags, TCP_TSQ_THROTTLED, __ATOMIC_SEQ_CST);
    return (u64)refcount_read(&sk->sk_wmem_alloc) > limit;
}

extern "C" void tcp_small_queue_init() {
    INIT_LIST_HEAD(&tsq_cpu.head);
    INIT_WORK(&tsq_cpu.work, tsq_work_fn);
}
