// The receive softirq frees the buffers left on the deferred-free list,
// and a dead processor's work is taken over: its completion queue, its
// scheduled contexts (its backlog only unscheduled) and its queued
// buffers, which go through netif_rx again.
#include <orvex/interrupt.h>
#include <orvex/ktest.h>
#include <orvex/netdevice.h>
#include <orvex/skbuff.h>

#include "dev_internal.h"
#include "ktest_netdev.h"

namespace {

int released;
void count_release(skbuff*) { released++; }

skbuff* counted_skb(net_device* dev) {
    skbuff* skb = skb_alloc(64, GFP_KERNEL);
    if (!skb) return nullptr;
    skb->release_hook = count_release;
    skb->dev = dev;
    return skb;
}

int polls;
int quiet_poll(napi_context* n, int) {
    polls++;
    napi_complete_done(n, 0);
    return 0;
}

}  // namespace

KTEST(dev_offline, deferred_frees_go_at_the_next_poll) {
    released = 0;
    skbuff* a = counted_skb(nullptr);
    skbuff* b = counted_skb(nullptr);
    KT_ASSERT(a && b);
    {
        irq_save_guard g;
        a->next = b;
        b->next = softnet_data.defer_list;
        softnet_data.defer_list = a;
    }
    skb_deferred_free_flush(&softnet_data);
    KT_CHECK_EQ(released, 2);
    KT_CHECK(softnet_data.defer_list == nullptr);
    skb_deferred_free_flush(&softnet_data);  // an empty list is fine
    KT_CHECK_EQ(released, 2);
}

KTEST(dev_offline, a_dead_processors_work_moves_here) {
    net_device* dev = ktest_netdev::make(&ktest_netdev::drop_ops, true);
    KT_ASSERT(dev);
    static softnet_state dead;
    dead = {};
    INIT_LIST_HEAD(&dead.poll_list);
    skb_queue_head_init(&dead.process_queue);
    skb_queue_head_init(&dead.input_pkt_queue);
    dead.output_queue_tailp = &dead.output_queue;
    // A scheduled driver context and the dead processor's own backlog.
    napi_context n = {};
    INIT_LIST_HEAD(&n.poll_list);
    n.poll = quiet_poll;
    n.weight = 64;
    n.dev = dev;
    n.state = 1ul << NAPI_STATE_SCHED;
    dead.backlog = {};
    INIT_LIST_HEAD(&dead.backlog.poll_list);
    dead.backlog.poll = softnet_data.backlog.poll;
    dead.backlog.state = (1ul << NAPI_STATE_SCHED) | (1ul << NAPI_STATE_THREADED);
    released = 0;
    skbuff* done = counted_skb(dev);
    skbuff* q1 = counted_skb(dev);
    skbuff* q2 = counted_skb(dev);
    KT_ASSERT(done && q1 && q2);
    local_bh_disable();
    list_add_tail(&n.poll_list, &dead.poll_list);
    list_add_tail(&dead.backlog.poll_list, &dead.poll_list);
    dead.completion_queue = done;
    skb_queue_tail(&dead.process_queue, q1);
    skb_queue_tail(&dead.input_pkt_queue, q2);
    u32 queued = skb_queue_len(&softnet_data.input_pkt_queue);
    softnet_take_over(&dead);
    KT_CHECK(list_empty(&dead.poll_list) && !dead.completion_queue);
    KT_CHECK_EQ(skb_queue_len(&dead.process_queue) + skb_queue_len(&dead.input_pkt_queue), 0u);
    KT_CHECK_EQ(dead.backlog.state, 1ul << NAPI_STATE_THREADED);
    KT_CHECK(list_empty(&dead.backlog.poll_list));
    KT_CHECK(!list_empty(&n.poll_list));  // scheduled here now
    KT_CHECK_EQ(skb_queue_len(&softnet_data.input_pkt_queue), queued + 2);
    skbuff* c = softnet_data.completion_queue;
    while (c && c != done) c = c->next;
    KT_CHECK(c == done);
    polls = 0;
    local_bh_enable();  // the softirqs run: the context is polled, the buffers handled
    KT_CHECK_EQ(polls, 1);
    KT_CHECK(list_empty(&n.poll_list));
    KT_CHECK_EQ(released, 3);
    unregister_netdev(dev);
}
