// TCP's share of socket memory accounting: queued send buffers and
// received buffers are charged against the socket's forward allocation,
// which takes whole pages from TCP's pool ("tcp_mem") and gives back what
// it no longer needs.
#include <orvex/tcp_loss.h>

// The processor's reserve of pages taken from the pool.
int tcp_fw_alloc;

// The socket's reserved memory not yet used by queued data.
extern "C" int tcp_reserve_left(const struct sock* sk) {
    if (!sk->sk_reserved_mem) return 0;
    int left = sk->sk_reserved_mem - sk->sk_wmem_queued - atomic_read(&sk->sk_backlog.rmem_alloc);
    return left > 0 ? left : 0;
}

// A charge that may not fail (a FIN, the first buffer of an empty queue).
extern "C" void tcp_mem_force_charge(struct sock* sk, int size) {
    if (!sk_has_account(sk)) return;
    int shortfall = size - sk->sk_forward_alloc;
    if (shortfall <= 0) return;
    int pages = (shortfall + SK_MEM_QUANTUM - 1) / SK_MEM_QUANTUM;
    sk->sk_forward_alloc += pages * SK_MEM_QUANTUM;
    if (!sk->sk_bypass_prot_mem) proto_mem_add(sk->sk_prot, pages);
}

// How much of size the send path may charge now (0: wait for memory).
extern "C" int tcp_send_mem_reserve(struct sock* sk, int size) {
    if (sk_wmem_schedule(sk, size)) return size;
    int low = net_tcp(sock_net(sk))->tcp_wmem[0];
    if (low > sk->sk_wmem_queued) tcp_mem_force_charge(sk, size < low - sk->sk_wmem_queued ? size : low - sk->sk_wmem_queued);
    return size < sk->sk_forward_alloc ? size : sk->sk_forward_alloc;
}

extern "C" bool tcp_rcv_mem_charge(struct sock* sk, int size, bool from_reserves) {
    return !sk_has_account(sk) || size <= sk->sk_forward_alloc || sk_mem_charge_pages(sk, size, SK_MEM_RECV) ||
           from_reserves;
}

// A received buffer joins the socket: receive memory grows by its size,
// the forward allocation shrinks, and freeing it returns both.
extern "C" void tcp_rcv_charge(struct sock* sk, skbuff* skb) { skb_set_owner_r(skb, sk); }

extern "C" void tcp_mem_uncharge(struct sock* sk, int bytes) {
    if (!sk_has_account(sk)) return;
    sk->sk_forward_alloc += bytes;
    int excess = sk->sk_forward_alloc - tcp_reserve_left(sk);
    if (excess > SK_MEM_QUANTUM - 1) sk_mem_release_pages(sk, excess);
}

// Queued send memory, charged and returned with the buffers.
extern "C" void tcp_wqueue_charge(struct sock* sk, const skbuff* skb) {
    sk->sk_wmem_queued += (int)skb->true_size;
    sk_mem_charge(sk, (int)skb->true_size);
}

// A pure zero-copy buffer's user pages were never charged to the
// forward allocation: only its own area goes back.
extern "C" void tcp_wqueue_uncharge(struct sock* sk, const skbuff* skb) {
    sk->sk_wmem_queued -= (int)skb->true_size;
    tcp_mem_uncharge(sk, (int)(skb_zcopy_pure(skb) ? tcp_skb_base_true_size(skb) : skb->true_size));
}

extern "C" u32 tcp_skb_base_true_size(const skbuff* skb) {
    return (u32)(skb->end - skb->head) + SKB_ALIGN(sizeof(skbuff_shinfo)) + SKB_ALIGN(sizeof(skbuff));
}
