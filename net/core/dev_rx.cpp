// The receive path: packet handlers, the processor's backlog, NAPI
// contexts, the receive softirq and the core routine that hands each
// buffer to the taps, the device's receive handler and the handlers of
// its EtherType.
#include <orvex/bug.h>
#include <orvex/delay.h>
#include <orvex/errno.h>
#include <orvex/interrupt.h>
#include <orvex/irqflags.h>
#include <orvex/jiffies.h>
#include <orvex/kthread.h>
#include <orvex/netdevice.h>
#include <orvex/offload.h>
#include <orvex/printk.h>
#include <orvex/rcupdate.h>
#include <orvex/sched.h>
#include <orvex/socket.h>
#include <orvex/spinlock.h>
#include <orvex/timekeeping.h>
#include <orvex/workqueue.h>

#include "dev_internal.h"

// Buffers come in two ways: netif_rx parks them on this processor's input queue for the backlog
// context, while netif_receive_skb delivers them at once. Both end in netif_receive_core, the
// backlog by way of netdev_rx_softirq, which polls scheduled contexts within a budget. A context's
// state word ties the NAPI half together: whoever sets NAPI_STATE_SCHED owns the context until
// napi_complete_done clears it, and napi_disable works by taking that same bit. A context is
// therefore added, enabled, disabled and deleted in that order. Interrupts are off while
// softnet_data's poll list and input queue change, and softnet_init must run before either is
// used.
list_head ptype_base[16];

namespace {

DEFINE_SPINLOCK(ptype_lock);
hlist_head napi_hash[256];
// The last id handed out. napi_hash_add increments it first and skips 0 and 1, so the first
// generated id is 2; a napi_id of 0 can then mean "none yet" in configurations and in the device
// list's sort.
unsigned int napi_gen_id = 1;
int netstamp_wanted;
bool netstamp_on;

// Picks the list a handler lives on; adding and removing both use it, so type, dev and
// af_packet_net must not change in between. The global table is indexed by the low four bits of
// the host-order type: 0x0800 lands in bucket 0, 0x0806 in 6 and 0x86DD in 13. A catch-all handler
// bound to neither a device nor a namespace has no list and yields null.
list_head* ptype_list_of(packet_handler* pt) {
    if (pt->type == htons(ETH_P_ALL)) {
        if (pt->dev) return &pt->dev->ptype_all;
        if (pt->af_packet_net) return &pt->af_packet_net->ptype_all;
        return nullptr;
    }
    if (pt->dev) return &pt->dev->ptype_specific;
    if (pt->af_packet_net) return &pt->af_packet_net->ptype_specific;
    return &ptype_base[ntohs(pt->type) & 15];
}

// A stamp already present is kept, so calling this at several points of the path is harmless and
// the earliest one wins.
void net_timestamp_check(skbuff* skb) {
    if (netstamp_on && !skb->timestamp) skb->timestamp = (u64)ktime_get_real();
}

// Callers have interrupts off and already own NAPI_STATE_SCHED, so a context cannot be linked
// twice.
void napi_schedule_on(softnet_state* sd, napi_context* n) {
    // A threaded context is polled by its own thread; this processor's
    // backlog thread only serves what other processors schedule.
    if (test_bit(NAPI_STATE_THREADED, &n->state) && n->thread && n->thread != sd->backlog_thread) {
        set_bit(NAPI_STATE_SCHED_THREADED, &n->state);
        wake_up_process(n->thread);
        return;
    }
    list_add_tail(&n->poll_list, &sd->poll_list);
    n->poll_owner = 0;
    // While the softirq loop runs it looks at poll_list again before it leaves, so raising the
    // softirq is only needed outside it.
    if (!sd->in_net_rx_action) softirq_raise_irqoff(NET_RX_SOFTIRQ);
}

// Consumes the buffer whatever the result. The length is tested once cheaply and again with
// interrupts off, because an interrupt may queue buffers in between. The comparison admits a queue
// exactly at the limit: with a limit of 1000 a queue of 1000 still takes one more, and one of 1001
// drops.
int netif_rx_enqueue(skbuff* skb) {
    softnet_state* sd = &softnet_data;
    drop_reason reason = SKB_DROP_REASON_CPU_BACKLOG;
    if (netdev_tstamp_prequeue) net_timestamp_check(skb);
    if (skb_queue_len(&sd->input_pkt_queue) <= (u32)netdev_max_backlog) {
        irq_save_guard g;
        if (skb_queue_len(&sd->input_pkt_queue) <= (u32)netdev_max_backlog) {
            if (!netif_running(skb->dev)) {
                reason = SKB_DROP_REASON_DEV_READY;
            } else {
                // A non-empty input queue means the backlog is already scheduled, as
                // backlog_process gives up its bit only after finding this queue empty with
                // interrupts off. Scheduling before the buffer is linked is fine here, since the
                // softirq cannot run until interrupts are back on.
                if (skb_queue_empty(&sd->input_pkt_queue) &&
                    !test_and_set_bit(NAPI_STATE_SCHED, &sd->backlog.state))
                    napi_schedule_on(sd, &sd->backlog);
                __skb_queue_tail(&sd->input_pkt_queue, skb);
                return NET_RX_SUCCESS;
            }
        }
    }
    // Only an overfull queue counts against the processor; a device that is not running shows up
    // in the device's own drop counter alone.
    if (reason == SKB_DROP_REASON_CPU_BACKLOG) atomic_fetch_add(1, &sd->dropped);
    dev_core_stats_rx_dropped_inc(skb->dev);
    kfree_skb_reason(skb, reason);
    return NET_RX_DROP;
}

int deliver_skb(skbuff* skb, packet_handler* pt, net_device* orig_dev) {
    // The handlers will share the buffer: pages a sender lent are copied
    // while it is still private (the first time only).
    if (skb_zcopy(skb) && skb_copy_ubufs(skb, GFP_ATOMIC)) return NET_RX_DROP;
    // The handler consumes one reference, so an extra one is taken here and the caller's stays
    // valid for the next handler.
    atomic_fetch_add(1, &skb->users);
    return pt->func(skb, skb->dev, pt, orig_dev);
}

// Delivers to every match of the list but the last, which is returned.
void deliver_ptype_list(skbuff* skb, packet_handler** pt_prev, net_device* orig_dev, u16 type, list_head* l) {
    packet_handler* pt;
    list_for_each_entry(pt, l, list) {
        // Buckets are shared by types with equal low bits, 0x0800 and 0x8100 for instance, so the
        // full type has to be compared.
        if (pt->type != type) continue;
        if (*pt_prev) deliver_skb(skb, *pt_prev, orig_dev);
        *pt_prev = pt;
    }
}

// Runs one buffer through taps, receive handler and protocol handlers. Each match is held in
// pt_prev and delivered only when another turns up, so the final one can take the buffer's own
// reference without an extra count. That one is handed back through ppt_prev for the caller to
// invoke; a null there means the buffer is already consumed. The buffer pointer may be replaced on
// the way, hence the double pointer.
int netif_receive_core(skbuff** pskb, bool pfmemalloc, packet_handler** ppt_prev) {
    skbuff* skb = *pskb;
    net_device* orig_dev = skb->dev;
    packet_handler* pt_prev = nullptr;
    int ret = NET_RX_DROP;
    bool deliver_exact = false;
    if (!netdev_tstamp_prequeue) net_timestamp_check(skb);
    skb_reset_network_header(skb);
    if (!skb->trans_offset || skb->trans_offset == 0xffff) skb_reset_transport_header(skb);
    skb->mac_len = (u16)(skb->net_offset - skb->mac_offset);
// A receive handler that moved the buffer to another device restarts here. orig_dev keeps the
// device it first arrived on, which the exact matches below still need.
another_round:
    skb->iif = (u32)skb->dev->ifindex;
    softnet_data.processed++;
    if (generic_xdp_users) {
        if (do_xdp_generic(__atomic_load_n(&skb->dev->xdp_prog, __ATOMIC_ACQUIRE), &skb) != XDP_PASS) {
            *ppt_prev = nullptr;
            return NET_RX_DROP;
        }
    }
    if (skb->proto == htons(ETH_P_8021Q) || skb->proto == htons(ETH_P_8021AD)) {
        // VLAN untagging belongs to the tag operations; without them the
        // tag stays in the packet.
    }
    // A tap keeps what it is given as long as it likes: pages a zero-copy
    // send lent are copied for the taps first (without memory for that,
    // they miss the frame).
    bool taps = !list_empty(&dev_net(skb->dev)->ptype_all) || !list_empty(&skb->dev->ptype_all);
    if (!pfmemalloc && !(taps && skb_zcopy(skb) && skb_copy_ubufs(skb, GFP_ATOMIC))) {
        packet_handler* pt;
        list_for_each_entry(pt, &dev_net(skb->dev)->ptype_all, list) {
            if (pt_prev) ret = deliver_skb(skb, pt_prev, orig_dev);
            pt_prev = pt;
        }
        list_for_each_entry(pt, &skb->dev->ptype_all, list) {
            if (pt_prev) ret = deliver_skb(skb, pt_prev, orig_dev);
            pt_prev = pt;
        }
    }
    skb->was_redirected = 0;
    // Buffers from the memory reserves skip the taps above and go on only for these protocols; the
    // rest are freed to give the memory back.
    if (pfmemalloc && skb->proto != htons(ETH_P_ARP) && skb->proto != htons(ETH_P_IP) &&
        skb->proto != htons(ETH_P_IPV6) && skb->proto != htons(ETH_P_8021Q) && skb->proto != htons(ETH_P_8021AD)) {
        kfree_skb_reason(skb, SKB_DROP_REASON_PFMEMALLOC);
        *ppt_prev = nullptr;
        return NET_RX_DROP;
    }
    // The pending tap is served now because vlan_all is cleared further down, and the tap should
    // still find the tag during its call.
    if (skb->vlan_all) {
        if (pt_prev) {
            ret = deliver_skb(skb, pt_prev, orig_dev);
            pt_prev = nullptr;
        }
    }
    {
        rx_handler_func_t rx_handler = READ_ONCE(skb->dev->rx_handler);
        if (rx_handler) {
            // The receive handler may consume, change or redirect the buffer, so the pending tap
            // must get it first. Clearing pt_prev also keeps another round from delivering to that
            // tap twice.
            if (pt_prev) {
                ret = deliver_skb(skb, pt_prev, orig_dev);
                pt_prev = nullptr;
            }
            switch (rx_handler(&skb)) {
            case RX_HANDLER_CONSUMED: ret = NET_RX_SUCCESS; *ppt_prev = nullptr; *pskb = skb; return ret;
            case RX_HANDLER_ANOTHER: goto another_round;
            case RX_HANDLER_EXACT: deliver_exact = true; break;
            case RX_HANDLER_PASS: break;
            default: BUG();
            }
        }
    }
    if (skb->vlan_all) {
        if (skb->vlan_all & 0xfff) skb->pkttype = 3;
        skb->vlan_all = 0;
    }
    {
        u16 type = skb->proto;
        // After RX_HANDLER_EXACT only handlers bound to a particular device may match, so the
        // global and per-namespace lists are passed over.
        if (!deliver_exact) {
            deliver_ptype_list(skb, &pt_prev, orig_dev, type, &ptype_base[ntohs(type) & 15]);
            deliver_ptype_list(skb, &pt_prev, orig_dev, type, &dev_net(orig_dev)->ptype_specific);
        }
        deliver_ptype_list(skb, &pt_prev, orig_dev, type, &orig_dev->ptype_specific);
        // When the buffer was not redirected both names mean the same device, and walking its list
        // again would deliver twice.
        if (skb->dev != orig_dev) deliver_ptype_list(skb, &pt_prev, orig_dev, type, &skb->dev->ptype_specific);
    }
    // No reference is taken for this last handler: the caller's call to it uses up the buffer.
    if (pt_prev) {
        *ppt_prev = pt_prev;
        *pskb = skb;
        return NET_RX_SUCCESS;
    }
    // A buffer without a taker counts as dropped, or as "no handler" when only exact matches were
    // allowed.
    if (!deliver_exact) dev_core_stats_rx_dropped_inc(skb->dev);
    else dev_core_stats_rx_nohandler_inc(skb->dev);
    kfree_skb_reason(skb, SKB_DROP_REASON_UNHANDLED_PROTO);
    *ppt_prev = nullptr;
    return NET_RX_DROP;
}

// Callers hold the RCU read lock across this call, since the handler returned by the core is still
// used after the core has finished. orig_dev is saved first because the core may change skb->dev.
int netif_receive_one(skbuff* skb) {
    net_device* orig_dev = skb->dev;
    packet_handler* pt_prev = nullptr;
    bool pfmemalloc = skb->from_reserves;
    int ret = netif_receive_core(&skb, pfmemalloc, &pt_prev);
    if (pt_prev) ret = pt_prev->func(skb, skb->dev, pt_prev, orig_dev);
    return ret;
}

// Poll function of the backlog. It drains process_queue with interrupts on and touches the shared
// input queue only to move it over in one piece, so interrupts can keep queueing meanwhile.
// Returning the full quota means buffers may remain and the context stays scheduled; returning
// less means it has unscheduled itself.
int backlog_process(napi_context* napi, int quota) {
    softnet_state* sd = container_of(napi, softnet_state, backlog);
    int work = 0;
    napi->weight = dev_rx_weight;
    for (;;) {
        skbuff* skb;
        while ((skb = __skb_dequeue(&sd->process_queue)) != nullptr) {
            rcu_read_lock();
            netif_receive_one(skb);
            rcu_read_unlock();
            if (++work >= quota) return work;
        }
        irq_save_guard g;
        if (skb_queue_empty(&sd->input_pkt_queue)) {
            // Clears every bit but the threaded mode, which must survive from one schedule to the
            // next. Interrupts are off from the emptiness test to here, so no buffer can slip in
            // that sees the context still scheduled and is then left waiting.
            napi->state &= (1ul << NAPI_STATE_THREADED);
            return work;
        }
        // The whole input queue moves to the process queue.
        skbuff_queue* in = &sd->input_pkt_queue;
        skbuff_queue* pq = &sd->process_queue;
        skbuff* first = in->next;
        skbuff* last = in->prev;
        skbuff* ptail = pq->prev;
        first->prev = ptail;
        ptail->next = first;
        last->next = (skbuff*)pq;
        pq->prev = last;
        pq->qlen += in->qlen;
        in->next = in->prev = (skbuff*)in;
        in->qlen = 0;
    }
}

void napi_hash_add_id(napi_context* n, unsigned int id);

// Gives the context the next free id. The counter can wrap and a configuration can keep an old id
// in use, so each candidate is checked against its bucket, the low eight bits: id 258 is looked
// for in bucket 2. A context marked NAPI_STATE_NO_BUSY_POLL gets no id from here.
void napi_hash_add(napi_context* n) {
    if (test_bit(NAPI_STATE_NO_BUSY_POLL, &n->state)) return;
    irq_save_guard g;
    for (;;) {
        if (++napi_gen_id < 2) napi_gen_id = 2;
        bool used = false;
        napi_context* o;
        hlist_for_each_entry(o, &napi_hash[napi_gen_id & 255], napi_hash_node) {
            if (o->napi_id == napi_gen_id) used = true;
        }
        if (!used) break;
    }
    napi_hash_add_id(n, napi_gen_id);
}

void napi_hash_add_id(napi_context* n, unsigned int id) {
    irq_save_guard g;
    n->napi_id = id;
    hlist_add_head(&n->napi_hash_node, &napi_hash[id & 255]);
    n->gro.cached_napi_id = id;
}

// Timer armed by napi_complete_done. If the context is already scheduled its owner will poll it,
// and if it is being disabled it must not start again, so both cases do nothing.
void napi_watchdog(wheel_timer* t) {
    napi_context* n = container_of(t, napi_context, timer);
    if (!test_bit(NAPI_STATE_DISABLE, &n->state) && !test_and_set_bit(NAPI_STATE_SCHED, &n->state)) {
        // The busy poller did not come back in time, so the softirq may complete the context in
        // the ordinary way again.
        clear_bit(NAPI_STATE_PREFER_BUSY_POLL, &n->state);
        __napi_schedule(n);
    }
}

}  // namespace

// Polls a context the caller has taken off the poll list, and returns the work to charge to the
// budget. A context that used its whole weight and is still owned goes onto repoll.
int napi_poll_one(napi_context* n, list_head* repoll) {
    int weight = n->weight;
    int work = 0;
    if (test_bit(NAPI_STATE_SCHED, &n->state)) work = n->poll(n, weight);
    if (work > weight) {
        static bool warned;
        if (!warned) {
            warned = true;
            pr_err("NAPI poll function %pS returned %d, exceeding its budget of %d.\n", (void*)n->poll, work, weight);
        }
    }
    // Less than the weight means the poll function has completed the context itself. Another owner
    // may hold it by now, so nothing of it may be touched from here on.
    if (work < weight) return work;
    // napi_disable is waiting for the scheduled bit; repolling a busy context would keep it
    // waiting.
    if (test_bit(NAPI_STATE_DISABLE, &n->state)) {
        napi_complete_done(n, 0);
        return work;
    }
    if (test_bit(NAPI_STATE_PREFER_BUSY_POLL, &n->state)) {
        // A false result means a timer or a missed schedule brings the context back. After true
        // nothing would, so it is scheduled again here.
        if (napi_complete_done(n, work)) {
            napi_schedule_prep(n);
            __napi_schedule(n);
        }
        return work;
    }
    if (n->gro.ready.next) {
        gro_flush_held(&n->gro, true);
        gro_pass_ready(&n->gro);
    }
    // The entry was unlinked before the poll, so being linked now means the poll function
    // rescheduled it despite using its full weight. Adding it to repoll as well would corrupt both
    // lists.
    if (!list_empty(&n->poll_list)) {
        static bool warned2;
        if (!warned2) {
            warned2 = true;
            pr_warn("%s: Budget exhausted after napi rescheduled\n", n->dev ? n->dev->name : "backlog");
        }
        return work;
    }
    list_add_tail(&n->poll_list, repoll);
    return work;
}

extern "C" {

void synchronize_net() { synchronize_rcu(); }

void dev_add_pack(packet_handler* pt) {
    list_head* head = ptype_list_of(pt);
    if (WARN_ON(!head)) return;
    spinlock_guard g(&ptype_lock);
    list_add(&pt->list, head);
}

// Sleeps until receives already under way have finished, so the caller may free the handler
// afterwards; it must not be called from atomic context or inside an RCU read section.
void dev_remove_pack(packet_handler* pt) {
    list_head* head = ptype_list_of(pt);
    bool found = false;
    if (head) {
        spinlock_guard g(&ptype_lock);
        packet_handler* p;
        list_for_each_entry(p, head, list) {
            if (p == pt) {
                list_del(&pt->list);
                found = true;
                break;
            }
        }
    }
    if (!found) pr_warn("dev_remove_pack: %p not found\n", pt);
    synchronize_net();
}

// A device has room for one receive handler; a second registration gets -EBUSY until the first is
// removed.
int netdev_rx_handler_register(net_device* dev, rx_handler_func_t handler, void* data) {
    if (netdev_is_rx_handler_busy(dev)) return -EBUSY;
    if (dev->private_flags & IFF_NO_RX_HANDLER) return -EINVAL;
    // The data is stored before the handler, which may be called as soon as its pointer is
    // visible.
    WRITE_ONCE(dev->rx_handler_data, data);
    WRITE_ONCE(dev->rx_handler, handler);
    return 0;
}

void netdev_rx_handler_unregister(net_device* dev) {
    WRITE_ONCE(dev->rx_handler, nullptr);
    // Receives that already fetched the handler may still read its data, so the data is cleared
    // only after they are done.
    synchronize_net();
    WRITE_ONCE(dev->rx_handler_data, nullptr);
}

bool netdev_is_rx_handler_busy(net_device* dev) { return dev->rx_handler != nullptr; }

int __netif_rx(skbuff* skb) { return netif_rx_enqueue(skb); }

int netif_rx(skbuff* skb) {
    // In process context a softirq raised by the enqueue would have no prompt point to run;
    // enabling bottom halves again provides one.
    bool need_bh = !in_interrupt();
    if (need_bh) local_bh_disable();
    int ret = netif_rx_enqueue(skb);
    if (need_bh) local_bh_enable();
    return ret;
}

int netif_receive_skb(skbuff* skb) {
    if (!netdev_tstamp_prequeue) net_timestamp_check(skb);
    rcu_read_lock();
    int ret = netif_receive_one(skb);
    rcu_read_unlock();
    return ret;
}

void netif_receive_skb_list(list_head* head) {
    if (list_empty(head)) return;
    // Buffers are linked through their first two words.
    skbuff* skb = (skbuff*)head->next;
    while ((list_head*)skb != head) {
        // Delivery consumes the buffer, so its successor is read and the buffer unlinked
        // beforehand. The list head ends up empty.
        skbuff* next = skb->next;
        list_del((list_head*)skb);
        netif_receive_skb(skb);
        skb = next;
    }
}

// Prepares a buffer to be received on dev as if it had arrived there. With an MTU of 1500 and a
// 14-byte header, up to 1518 bytes pass; segmentation buffers are exempt, as their length covers
// several packets. On NET_RX_DROP the buffer is already freed, on 0 the caller still owns it.
int __dev_forward_skb2(net_device* dev, skbuff* skb, bool check_mtu) {
    if (!(dev->flags & IFF_UP) ||
        (check_mtu && skb->len > dev->mtu + dev->hard_header_len + 4u && !skb_shinfo(skb)->gso_size)) {
        dev_core_stats_rx_dropped_inc(dev);
        kfree_skb(skb);
        return NET_RX_DROP;
    }
    skb_scrub_packet(skb, dev_net(dev) != dev_net(skb->dev));
    skb->priority = 0;
    skb->proto = eth_type_trans(skb, dev);
    return 0;
}

int __dev_forward_skb(net_device* dev, skbuff* skb) { return __dev_forward_skb2(dev, skb, true); }

int dev_forward_skb(net_device* dev, skbuff* skb) {
    int ret = __dev_forward_skb2(dev, skb, true);
    return ret ? ret : netif_rx_enqueue(skb);
}

int dev_forward_skb_nocheck(net_device* dev, skbuff* skb) {
    int ret = __dev_forward_skb2(dev, skb, false);
    return ret ? ret : netif_rx_enqueue(skb);
}

// Tries to become the context's owner. True obliges the caller to follow with __napi_schedule;
// false means the context is being disabled or someone else owns it.
bool napi_schedule_prep(napi_context* n) {
    unsigned long val, nval;
    do {
        val = READ_ONCE(n->state);
        if (val & (1ul << NAPI_STATE_DISABLE)) return false;
        nval = val | (1ul << NAPI_STATE_SCHED);
        // The current owner finds this mark when it completes and polls once more, so an event
        // arriving during its poll is not lost.
        if (val & (1ul << NAPI_STATE_SCHED)) nval |= 1ul << NAPI_STATE_MISSED;
    } while (!__atomic_compare_exchange_n(&n->state, &val, nval, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED));
    return !(val & (1ul << NAPI_STATE_SCHED));
}

void __napi_schedule(napi_context* n) {
    irq_save_guard g;
    napi_schedule_on(&softnet_data, n);
}

// Ends ownership after a poll. True tells the driver it may turn its interrupt back on; false
// means the context will be polled again without one, or is held by someone else.
bool napi_complete_done(napi_context* n, int work_done) {
    // A busy poller or the disabled state holds the context here, and that holder releases it, not
    // the poll function.
    if (n->state & ((1ul << NAPI_STATE_NPSVC) | (1ul << NAPI_STATE_IN_BUSY_POLL))) return false;
    unsigned long timeout = 0;
    bool ret = true;
    if (work_done) {
        n->defer_hard_irqs_count = n->defer_hard_irqs;
        if (n->defer_hard_irqs_count > 0) {
            n->defer_hard_irqs_count--;
            timeout = n->gro_flush_timeout;
            if (timeout) ret = false;
        }
    }
    // With a flush timeout its timer comes back for the young flows;
    // without one nothing would, so every held flow leaves now.
    if (n->gro.ready.next) {
        gro_flush_held(&n->gro, timeout != 0);
        gro_pass_ready(&n->gro);
    }
    {
        // The entry must be unlinked while the scheduled bit is still held: once it is clear, a
        // new owner may link the same entry.
        irq_save_guard g;
        if (!list_empty(&n->poll_list)) list_del_init(&n->poll_list);
    }
    n->poll_owner = -1;
    unsigned long val, nval;
    do {
        val = READ_ONCE(n->state);
        WARN_ON(!(val & (1ul << NAPI_STATE_SCHED)));
        nval = val & ~((1ul << NAPI_STATE_MISSED) | (1ul << NAPI_STATE_SCHED) | (1ul << NAPI_STATE_PREFER_BUSY_POLL) |
                       (1ul << NAPI_STATE_SCHED_THREADED));
        // With a missed schedule the bit never drops, so ownership passes straight to the
        // __napi_schedule below and nobody can get in between.
        if (val & (1ul << NAPI_STATE_MISSED)) nval |= 1ul << NAPI_STATE_SCHED;
    } while (!__atomic_compare_exchange_n(&n->state, &val, nval, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED));
    if (val & (1ul << NAPI_STATE_MISSED)) {
        __napi_schedule(n);
        return false;
    }
    // Rounds up so that a short timeout still waits at least one tick: 5000 gives 1, and 1000001
    // gives 2.
    if (timeout) mod_timer(&n->timer, jiffies + (timeout + 999999) / 1000000);
    return ret;
}

// Caller holds the RTNL or device lock. Fields the caller set beforehand count: config decides the
// sort id and the threading, and the state must not carry NAPI_STATE_LISTED.
void netif_napi_add_weight_locked(net_device* dev, napi_context* n, int (*poll)(napi_context*, int), int weight) {
    if (WARN_ON(test_and_set_bit(NAPI_STATE_LISTED, &n->state))) return;
    INIT_LIST_HEAD(&n->poll_list);
    INIT_HLIST_NODE(&n->napi_hash_node);
    timer_setup(&n->timer, napi_watchdog, 0);
    gro_table_init(&n->gro);
    n->skb = nullptr;
    n->poll = poll;
    if (weight > 64) {
        static bool warned;
        if (!warned) {
            warned = true;
            pr_err("%s() called with weight %d\n", "netif_napi_add_weight_locked", weight);
        }
    }
    n->weight = weight;
    n->dev = dev;
    n->poll_owner = -1;
    // A new context starts out as if disabled: both bits stay set until napi_enable, so nothing
    // can schedule it before then.
    set_bit(NAPI_STATE_SCHED, &n->state);
    set_bit(NAPI_STATE_NPSVC, &n->state);
    // The device's list stays sorted by decreasing id; a context without
    // one yet sorts by the id its configuration keeps, else first.
    auto sort_id = [](const napi_context* c) {
        if (c->napi_id) return c->napi_id;
        if (c->config && c->config->napi_id) return c->config->napi_id;
        return 0xffffffffu;
    };
    unsigned int id = sort_id(n);
    napi_context* pos;
    list_head* at = &dev->napi_list;
    list_for_each_entry(pos, &dev->napi_list, dev_list) {
        // Inserting before the first smaller id keeps the order: into 9, 5 a context with id 7
        // goes between the two. Without a smaller one it goes to the end.
        if (sort_id(pos) < id) {
            at = &pos->dev_list;
            break;
        }
    }
    list_add_tail(&n->dev_list, at);
    n->defer_hard_irqs = dev->napi_defer_hard_irqs;
    n->gro_flush_timeout = dev->gro_flush_timeout;
    if (!n->config) n->index = -1;
    // A threaded device (or configuration) polls new contexts in threads.
    if ((n->config ? n->config->threaded : dev->threaded_mode) && !n->thread && napi_thread_create(n)) {
        dev->threaded = 0;
        dev->threaded_mode = 0;
    }
    n->irq = -1;
}

// Needs a disabled context, whose scheduled bit napi_disable left set. A context that is not
// listed is ignored, so a second call does nothing.
void __netif_napi_del_locked(napi_context* n) {
    if (!test_and_clear_bit(NAPI_STATE_LISTED, &n->state)) return;
    WARN_ON(!test_bit(NAPI_STATE_SCHED, &n->state));
    // The notifier is released while config is still set, because it stores the affinity mask
    // there.
    if (test_and_clear_bit(NAPI_STATE_HAS_NOTIFIER, &n->state) && n->irq_release) n->irq_release(n);
    n->config = nullptr;
    n->index = -1;
    list_del_init(&n->dev_list);
    if (n->skb) kfree_skb(n->skb);
    n->skb = nullptr;
    gro_table_purge(&n->gro);
    // The context is disabled, so its thread sleeps: it must not outlive it.
    if (n->thread) {
        kthread_stop(n->thread);
        n->thread = nullptr;
    }
}

// Opens the context for scheduling. With a configuration it takes back the settings and id that an
// earlier napi_disable left there; the first time round, the newly generated id is stored for
// later.
void napi_enable(napi_context* n) {
    if (napi_config* c = n->config) {
        n->defer_hard_irqs = c->defer_hard_irqs;
        n->gro_flush_timeout = (unsigned long)c->gro_flush_timeout;
        n->irq_suspend_timeout = (unsigned long)c->irq_suspend_timeout;
        if (c->napi_id) {
            WARN_ON(dev_by_napi_id(c->napi_id));
            napi_hash_add_id(n, c->napi_id);
        } else {
            napi_hash_add(n);
            c->napi_id = n->napi_id;
        }
        WARN_ON(napi_threaded_mode_set(n, c->threaded));
    } else {
        napi_hash_add(n);
    }
    unsigned long val, nval;
    do {
        val = READ_ONCE(n->state);
        BUG_ON(!(val & (1ul << NAPI_STATE_SCHED)));
        nval = val & ~((1ul << NAPI_STATE_SCHED) | (1ul << NAPI_STATE_NPSVC));
        // napi_disable cleared the threaded bit, so it is set again in the same step that makes
        // the context schedulable, before a first schedule could pick the softirq by mistake.
        if (n->dev && n->dev->threaded && n->thread) nval |= 1ul << NAPI_STATE_THREADED;
    } while (!__atomic_compare_exchange_n(&n->state, &val, nval, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED));
}

// Waits for the current owner to finish, then keeps the ownership bits itself. It may sleep, and
// calling it on a context already disabled or never enabled would wait forever, since nobody else
// clears those bits.
void napi_disable(napi_context* n) {
    // Set before the wait so that new schedules are refused and napi_poll_one completes a context
    // that would otherwise be repolled without end.
    set_bit(NAPI_STATE_DISABLE, &n->state);
    unsigned long val, nval;
    for (;;) {
        val = READ_ONCE(n->state);
        if (val & ((1ul << NAPI_STATE_SCHED) | (1ul << NAPI_STATE_NPSVC))) {
            usleep_range_state(20, 200, TASK_UNINTERRUPTIBLE);
            continue;
        }
        nval = (val | (1ul << NAPI_STATE_SCHED) | (1ul << NAPI_STATE_NPSVC)) &
               ~((1ul << NAPI_STATE_PREFER_BUSY_POLL) | (1ul << NAPI_STATE_THREADED) |
                 (1ul << NAPI_STATE_THREADED_BUSY_POLL));
        if (__atomic_compare_exchange_n(&n->state, &val, nval, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED)) break;
    }
    // Waits for a running watchdog too; from here on the context is idle and its settings can be
    // saved.
    timer_delete_sync(&n->timer);
    if (napi_config* c = n->config) {
        c->defer_hard_irqs = n->defer_hard_irqs;
        c->gro_flush_timeout = n->gro_flush_timeout;
        c->irq_suspend_timeout = n->irq_suspend_timeout;
    }
    {
        irq_save_guard g;
        if (!hlist_unhashed(&n->napi_hash_node)) hlist_del_init(&n->napi_hash_node);
    }
    clear_bit(NAPI_STATE_DISABLE, &n->state);
}

net_device* dev_by_napi_id(unsigned int napi_id) {
    napi_context* n;
    hlist_for_each_entry(n, &napi_hash[napi_id & 255], napi_hash_node) {
        if (n->napi_id == napi_id) return n->dev;
    }
    return nullptr;
}

void net_timestamps_enable() {
    netstamp_wanted++;
    netstamp_on = netstamp_wanted > 0;
}

void net_timestamps_disable() {
    // Stops at zero, so a surplus disable cannot cancel out a later enable.
    if (netstamp_wanted > 0) netstamp_wanted--;
    netstamp_on = netstamp_wanted > 0;
}

// Contexts are moved to a private list so that interrupts can keep scheduling others on poll_list.
// The loop ends when nothing is left, or when the budget or the time runs out; leftovers go back
// and the softirq is raised again.
void netdev_rx_softirq() {
    softnet_state* sd = &softnet_data;
    unsigned long time_limit = jiffies + (unsigned long)((netdev_budget_usecs + 999) / 1000);
    int budget = netdev_budget;
    LIST_HEAD(list);
    LIST_HEAD(repoll);
start:
    sd->in_net_rx_action = 1;
    {
        irq_save_guard g;
        list_splice_init(&sd->poll_list, &list);
    }
    for (;;) {
        if (list_empty(&list)) {
            if (list_empty(&repoll)) {
                // The flag is cleared before poll_list is looked at again. An interrupt that
                // scheduled a context while the flag was set did not raise the softirq, and this
                // second look finds its entry.
                sd->in_net_rx_action = 0;
                barrier();
                if (!list_empty(&sd->poll_list)) goto start;
                return;
            }
            break;
        }
        skb_deferred_free_flush(sd);
        napi_context* n = list_first_entry(&list, napi_context, poll_list);
        list_del_init(&n->poll_list);
        budget -= napi_poll_one(n, &repoll);
        // The budget is checked after each context, so it can be overrun: at 300 with contexts
        // using 64 each, four polls leave 44 and the fifth takes it to -20.
        if (budget <= 0 || time_after_eq(jiffies, time_limit)) {
            sd->time_squeeze++;
            break;
        }
    }
    irq_save_guard g;
    // New entries first, then what was left, then the repoll list.
    list_splice_tail_init(&sd->poll_list, &list);
    list_splice_tail_init(&repoll, &list);
    // Everything was appended to what remained of the private list, so with A left over, B newly
    // scheduled and C to repoll, the next run sees A, B, C. Contexts that used their full weight
    // thus wait behind the others.
    list_splice_init(&list, &sd->poll_list);
    // in_net_rx_action stays set while entries remain: the softirq is already raised, and later
    // schedules need not raise it again.
    if (!list_empty(&sd->poll_list)) softirq_raise_irqoff(NET_RX_SOFTIRQ);
    else sd->in_net_rx_action = 0;
}

}  // extern "C"

// Buffers other paths left for the receive softirq to free.
void skb_deferred_free_flush(softnet_state* sd) {
    if (!READ_ONCE(sd->defer_list)) return;
    skbuff* skb;
    {
        // The whole list is detached with interrupts off and freed with them on, which keeps that
        // stretch short however long the list is.
        irq_save_guard g;
        skb = sd->defer_list;
        sd->defer_list = nullptr;
    }
    while (skb) {
        skbuff* next = skb->next;
        skb->next = nullptr;
        consume_skb(skb);
        skb = next;
    }
}

// A processor's receive and transmit work taken over by this one: its
// completion and output queues, its scheduled contexts (its backlog is
// only unscheduled), then its queued buffers through netif_rx.
void softnet_take_over(softnet_state* old) {
    softnet_state* sd = &softnet_data;
    {
        irq_save_guard g;
        skbuff** tail = &sd->completion_queue;
        while (*tail) tail = &(*tail)->next;
        *tail = old->completion_queue;
        old->completion_queue = nullptr;
        if (old->output_queue) {
            *sd->output_queue_tailp = old->output_queue;
            // The tail pointer addresses the last buffer's link, so it can move over as it is, but
            // only when the old queue held something; an empty queue's tail points into the old
            // structure itself.
            sd->output_queue_tailp = old->output_queue_tailp;
            old->output_queue = nullptr;
            old->output_queue_tailp = &old->output_queue;
        }
        while (!list_empty(&old->poll_list)) {
            napi_context* n = list_first_entry(&old->poll_list, napi_context, poll_list);
            list_del_init(&n->poll_list);
            // The old backlog has no work of its own once its queues are emptied below, and this
            // processor's backlog handles those buffers, so it merely loses its scheduled state.
            if (n->poll == backlog_process) n->state &= 1ul << NAPI_STATE_THREADED;
            else napi_schedule_on(sd, n);
        }
        softirq_raise_irqoff(NET_TX_SOFTIRQ);
    }
    while (skbuff* skb = skb_dequeue(&old->process_queue)) netif_rx(skb);
    while (skbuff* skb = skb_dequeue(&old->input_pkt_queue)) netif_rx(skb);
}

// Drops buffers queued on this processor for devices being unregistered, so that none keeps
// pointing at a device about to go away. Matches are collected first and freed once both queues
// have been walked.
void backlog_flush_unregistering() {
    softnet_state* sd = &softnet_data;
    skbuff_queue drop;
    skb_queue_head_init(&drop);
    local_bh_disable();
    {
        irq_save_guard g;
        skbuff *skb, *tmp;
        for (skb = sd->input_pkt_queue.next; skb != (skbuff*)&sd->input_pkt_queue; skb = tmp) {
            tmp = skb->next;
            if (skb->dev->reg_state == NETREG_UNREGISTERING) {
                __skb_unlink(skb, &sd->input_pkt_queue);
                __skb_queue_tail(&drop, skb);
            }
        }
    }
    // process_queue is used by the backlog poll rather than by interrupts, so disabled bottom
    // halves are enough here.
    skbuff *skb, *tmp;
    for (skb = sd->process_queue.next; skb != (skbuff*)&sd->process_queue; skb = tmp) {
        tmp = skb->next;
        if (skb->dev->reg_state == NETREG_UNREGISTERING) {
            __skb_unlink(skb, &sd->process_queue);
            __skb_queue_tail(&drop, skb);
        }
    }
    local_bh_enable();
    skb_queue_purge_reason(&drop, SKB_DROP_REASON_DEV_READY);
}

void softnet_init() {
    softnet_state* sd = &softnet_data;
    for (auto& l : ptype_base) INIT_LIST_HEAD(&l);
    INIT_LIST_HEAD(&sd->poll_list);
    skb_queue_head_init(&sd->process_queue);
    skb_queue_head_init(&sd->input_pkt_queue);
    sd->output_queue = nullptr;
    // An empty output queue's tail must point at its head, so that the first append fills the
    // head.
    sd->output_queue_tailp = &sd->output_queue;
    sd->completion_queue = nullptr;
    INIT_LIST_HEAD(&sd->backlog.poll_list);
    gro_table_init(&sd->backlog.gro);
    sd->backlog.poll = backlog_process;
    sd->backlog.weight = weight_p;
    sd->backlog.poll_owner = -1;
}
