// The small-queue destructor: a transmitted buffer returns its memory but
// one unit; a throttled socket is queued once for the resuming work, which
// then lets that unit go; an unthrottled one is left alone.
#include <orvex/delay.h>
#include <orvex/ktest.h>
#include <orvex/socket.h>
#include <orvex/tcp_loss.h>
#include <orvex/workqueue.h>

namespace {

skbuff* charged_buffer(struct sock* sk) {
    skbuff* skb = skb_alloc(200, GFP_KERNEL);
    if (!skb) return nullptr;
    skb->sk = sk;
    skb->release_hook = tcp_tx_done;
    __atomic_add_fetch(&sk->sk_wmem_alloc.refs.counter, (int)skb->true_size, __ATOMIC_SEQ_CST);
    return skb;
}

} // namespace

KTEST(tcp_small_queue, transmitted_buffer_resumes_a_throttled_socket) {
    socket* s = nullptr;
    KT_ASSERT(sock_create_kern(&init_net, AF_INET, SOCK_STREAM, IPPROTO_TCP, &s) == 0);
    struct sock* sk = s->sk;
    u32* flags = &conn_sk(sk)->deferred_flags;
    int base = (int)refcount_read(&sk->sk_wmem_alloc);

    skbuff* skb = charged_buffer(sk);
    KT_ASSERT(skb);
    kfree_skb(skb);
    KT_CHECK_EQ(*flags & (TCP_TSQ_THROTTLED | TCP_TSQ_QUEUED), 0u);
    KT_CHECK_EQ((int)refcount_read(&sk->sk_wmem_alloc), base);

    __atomic_or_fetch(flags, TCP_TSQ_THROTTLED, __ATOMIC_SEQ_CST);
    skb = charged_buffer(sk);
    KT_ASSERT(skb);
    kfree_skb(skb);
    KT_CHECK_EQ(*flags & (TCP_TSQ_THROTTLED | TCP_TSQ_QUEUED), (u32)TCP_TSQ_QUEUED);
    KT_CHECK_EQ((int)refcount_read(&sk->sk_wmem_alloc), base + 1);  // the unit the list holds
    __flush_workqueue(system_bh_wq);
    msleep(5);
    KT_CHECK_EQ(*flags & TCP_TSQ_QUEUED, 0u);
    KT_CHECK_EQ((int)refcount_read(&sk->sk_wmem_alloc), base);
    sock_release(s);
}
