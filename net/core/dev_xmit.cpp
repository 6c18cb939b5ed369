// The transmit path: queue choice, the hand-over to a queueing discipline
// or, for devices without a queue, straight to the driver, validation,
// packet taps, releases from interrupt context, the transmit softirq and
// the transmit queues of a device.
#include <orvex/bug.h>
#include <orvex/dst.h>
#include <orvex/errno.h>
#include <orvex/flow_dissector.h>
#include <orvex/interrupt.h>
#include <orvex/irqflags.h>
#include <orvex/jiffies.h>
#include <orvex/netdevice.h>
#include <orvex/printk.h>
#include <orvex/rcupdate.h>
#include <orvex/rtnetlink.h>
#include <orvex/sock.h>
#include <orvex/socket.h>
#include <orvex/timekeeping.h>

#include "../sched/sch_internal.h"
#include "dev_internal.h"

// __dev_queue_xmit measures a buffer, picks its queue, and either hands it to the queue's
// discipline or validates it and calls the driver under the queue's transmit lock. Every driver
// call goes through dev_driver_xmit, and list sending shows each buffer to the taps first. This
// record holds the state the paths share: the recursion depth, the hint that more buffers follow,
// and the two queues that netdev_tx_softirq empties, one of buffers waiting to be freed and one of
// disciplines waiting to run. Code that changes those queues keeps interrupts off while it does
// so.
softnet_state softnet_data;

namespace {

constexpr int XMIT_RECURSION_LIMIT = 8;

// The discipline's packet length: a segmentation buffer counts the headers
// of every segment.
bool qdisc_pkt_len_init(skbuff* skb) {
    qdisc_skb_cb* cb = qdisc_cb(skb);
    cb->pkt_len = skb->len;
    cb->pkt_segs = 1;
    skbuff_shinfo* sh = skb_shinfo(skb);
    if (!sh->gso_size) return true;
    u16 segs = sh->gso_segs;
    // Counts the bytes from the link header to the transport header; with encapsulation the inner
    // transport header marks the end instead, since every segment repeats the outer headers too.
    unsigned int hdr_len = (unsigned int)(skb_transport_header(skb) - skb_mac_header(skb));
    if (skb->encapsulation) hdr_len = (unsigned int)(skb->head + skb->inner_trans_offset - skb_mac_header(skb));
    if (sh->gso_type & (0x1 | 0x10)) {
        unsigned int toff = (unsigned int)(skb_transport_header(skb) - skb->data);
        // The fixed 20 bytes must lie in the linear part before byte 12 is read, and the full
        // length is tested again once it is known.
        if (toff + 20 > skb_headlen(skb)) return false;
        // The high nibble of byte 12 gives the TCP header length in 4-byte words: 8 means 32
        // bytes. Less than 20 is malformed.
        u8 doff = (u8)((skb_transport_header(skb)[12] >> 4) * 4);
        if (doff < 20 || toff + doff > skb_headlen(skb)) return false;
        hdr_len += doff;
    } else if (sh->gso_type & 0x20000) {
        hdr_len += 8;
    }
    // Headers that fill the whole buffer leave no payload to segment; false makes the caller drop
    // it.
    if (hdr_len >= skb->len) return false;
    if (sh->gso_type & 0x2) {
        // Recounts the segments from the payload, rounding up: 3054 bytes with 54 of headers and a
        // gso_size of 1460 give (3000 + 1459) / 1460 = 3. The result is written back so later
        // readers agree.
        segs = (u16)((skb->len - hdr_len + sh->gso_size - 1) / sh->gso_size);
        sh->gso_segs = segs;
    }
    cb->pkt_segs = segs;
    // The buffer already holds one set of headers, so only the other segments add theirs: 3054 + 2
    // * 54 = 3162.
    cb->pkt_len = skb->len + (segs - 1) * hdr_len;
    return true;
}

// Picks a queue inside the range of the buffer's traffic class, or among all num_tx queues when
// there are no classes. A queue already recorded in the buffer is folded into the range; otherwise
// the flow hash decides, which keeps a flow on one queue.
u16 netdev_hash_queue(net_device* dev, net_device* sb_dev, skbuff* skb, u16 num_tx) {
    u16 qoffset = 0, qcount = num_tx;
    if (sb_dev && sb_dev->num_tc) {
        u8 tc = sb_dev->prio_tc_map[skb->priority & 15];
        qoffset = sb_dev->tc_to_txq[tc].offset;
        qcount = sb_dev->tc_to_txq[tc].count;
        // A class without queues would make the modulo below divide by zero, so the whole range is
        // used instead.
        if (!qcount) {
            if (net_ratelimit())
                pr_warn("%s: invalid qcount, qoffset %u for tc %u\n", dev->name, qoffset, tc);
            qoffset = 0;
            qcount = num_tx;
        }
    }
    // The field is read as a queue number plus one, with 0 for none recorded. For offset 4 and
    // count 4, a value of 11 gives 10, is reduced to 6, then to 2 within the range, and returns 6.
    if (skb->tx_queue) {
        u16 hash = (u16)(skb->tx_queue - 1);
        while (hash >= qoffset + qcount) hash -= qcount;
        if (hash >= qoffset) hash -= qoffset;
        return (u16)(hash % qcount + qoffset);
    }
    u32 h = skb->hash;
    if (!skb->hash_l4 && !skb->hash_sw) h = __skb_get_hash_net(dev_net(dev), skb);
    // Scales the 32-bit hash to the range without a division: 0x80000000 with 4 queues gives 2.
    // The result stays below qcount before the offset is added.
    return (u16)(((u64)h * qcount) >> 32) + qoffset;
}

}  // namespace

extern "C" {

// With a single real queue the answer is 0 and neither driver nor hash is asked. Otherwise the
// driver's choice comes first, then the queue remembered in the socket, then the hash.
netdev_tx_queue* netdev_pick_queue(net_device* dev, skbuff* skb, net_device* sb_dev) {
    int index = 0;
    if (dev->real_num_tx_queues != 1) {
        if (dev->ops->ndo_select_queue) {
            index = dev->ops->ndo_select_queue(dev, skb, sb_dev);
        } else {
            sock* sk = skb->sk;
            int q = sk ? sk->sk_tx_queue_mapping : 0xffff;
            // Staying on the socket's queue keeps its packets in order. It is left only when the
            // buffer may be reordered, or when the remembered queue is no longer in use.
            if (q != 0xffff && !skb->reorder_ok && q < (int)dev->real_num_tx_queues) {
                index = q;
            } else {
                index = netdev_hash_queue(dev, sb_dev ? sb_dev : dev, skb, (u16)dev->real_num_tx_queues);
                if (sk && index != q) sk->sk_tx_queue_mapping = (u16)index;
            }
        }
        // A choice beyond the active queues, such as one from a driver, falls back to queue 0.
        if (index >= (int)dev->real_num_tx_queues) {
            if (net_ratelimit())
                pr_warn("%s selects TX queue %d, but real number of TX queues is %d\n", dev->name, index,
                        dev->real_num_tx_queues);
            index = 0;
        }
    }
    // From here on the field holds the plain queue number, unlike the plus-one form
    // netdev_hash_queue reads.
    skb->tx_queue = (u16)index;
    return netdev_get_tx_queue(dev, (unsigned int)index);
}

// All taps share one clone. Delivery lags one tap behind: when a further tap is found, the
// previous one is served with an extra reference, and the last one gets the clone's own reference.
// With no interested tap nothing is cloned.
void dev_tx_taps_deliver(skbuff* skb, net_device* dev) {
    list_head* lists[2] = {&dev_net(dev)->ptype_all, &dev->ptype_all};
    packet_handler* pt_prev = nullptr;
    skbuff* skb2 = nullptr;
    for (list_head* l : lists) {
        packet_handler* pt;
        list_for_each_entry(pt, l, list) {
            if (pt->ignore_outgoing) continue;
            // Skips the tap whose own socket sent the packet, so that a sender does not see its
            // own traffic.
            if (pt->id_match ? pt->id_match(pt, skb->sk) : (skb->sk && (void*)skb->sk == pt->af_packet_priv))
                continue;
            if (pt_prev) {
                atomic_fetch_add(1, &skb2->users);
                pt_prev->func(skb2, skb->dev, pt_prev, skb->dev);
                pt_prev = pt;
                continue;
            }
            skb2 = skb_clone(skb, GFP_ATOMIC);
            // No tap is pending yet at this point, so returning leaves nothing undelivered.
            if (!skb2) return;
            // The taps may keep it long: pages a zero-copy send lent are
            // copied for them.
            if (skb_zcopy(skb2) && skb_copy_ubufs(skb2, GFP_ATOMIC)) {
                kfree_skb(skb2);
                return;
            }
            skb2->timestamp = (u64)ktime_get_real();
            skb_reset_mac_header(skb2);
            // A network header outside the data is reported and moved to the start of the buffer,
            // so taps do not follow a bad offset.
            if (skb_network_header(skb2) < skb2->data || skb_network_header(skb2) > skb_tail_pointer(skb2)) {
                if (net_ratelimit())
                    pr_crit("protocol %04x is buggy, dev %s\n", ntohs(skb2->proto), dev->name);
                skb_reset_network_header(skb2);
            }
            skb2->trans_offset = skb2->net_offset;
            skb2->pkttype = 4;  // outgoing
            pt_prev = pt;
        }
    }
    if (pt_prev) pt_prev->func(skb2, skb->dev, pt_prev, skb->dev);
}

}  // extern "C"

static int dev_driver_xmit(skbuff* skb, net_device* dev, netdev_tx_queue* txq, bool more) {
    softnet_data.xmit_more = more;
    int rc = dev->ops->ndo_start_xmit(skb, dev);
    // The time stamp changes only when the driver took the buffer, and only for devices whose
    // sends run under the queue's transmit lock; lltx devices do without that lock.
    if (rc == NETDEV_TX_OK && !dev->lltx) txq->trans_start = jiffies;
    return rc;
}

// A buffer that a generic XDP program sends back out of its device.
extern "C" void generic_xdp_transmit(skbuff* skb, bpf_program*) {
    net_device* dev = skb->dev;
    netdev_tx_queue* txq = netdev_pick_queue(dev, skb, nullptr);
    // Starts as true so that a stopped or frozen queue counts as a refusal. Either way the buffer
    // is gone on return: the driver has it, or it was counted as dropped and freed.
    bool free_skb = true;
    if (!dev->lltx) spin_lock(&txq->xmit_lock);
    if (!netif_xmit_frozen_or_stopped(txq)) {
        int rc = dev_driver_xmit(skb, dev, txq, false);
        free_skb = rc >= NETDEV_TX_BUSY;  // 0x10 and above: not taken
    }
    if (!dev->lltx) spin_unlock(&txq->xmit_lock);
    if (free_skb) {
        dev_core_stats_tx_dropped_inc(dev);
        kfree_skb(skb);
    }
}

static bool any_taps(net_device* dev) { return !list_empty(&dev_net(dev)->ptype_all) || !list_empty(&dev->ptype_all); }

extern "C" {

// Returns the part of the list that was not sent, null when all went out, and stores the last
// result in ret. The caller must hold the transmit lock where the device needs one, and still owns
// whatever is returned.
skbuff* dev_xmit_list(skbuff* first, net_device* dev, netdev_tx_queue* txq, int* ret) {
    skbuff* skb = first;
    int rc = NETDEV_TX_OK;
    while (skb) {
        skbuff* next = skb->next;
        skb->next = nullptr;
        // Taps come before the driver, because the buffer may already be freed when the driver
        // returns.
        if (any_taps(dev)) dev_tx_taps_deliver(skb, dev);
        rc = dev_driver_xmit(skb, dev, txq, next != nullptr);
        if (rc >= 15) {
            // The refused buffer gets its link back, so the caller receives it together with the
            // rest.
            skb->next = next;
            goto out;
        }
        skb = next;
        // The driver stopped the queue after taking this buffer; the remainder is returned as busy
        // rather than pushed on.
        if (netif_tx_queue_stopped(txq) && skb) {
            rc = NETDEV_TX_BUSY;
            break;
        }
    }
out:
    *ret = rc;
    return skb;
}

}  // extern "C"

// One buffer made fit for the device; none when it was consumed.
static skbuff* xmit_validate(skbuff* skb, net_device* dev, bool* again) {
    (void)again;
    if (skb->frags_unreadable) goto out_kfree;
    {
        netdev_features_t features = dev_skb_offload_features(skb);
        if (skb->vlan_all) {
            // The upper half of vlan_all is the tag protocol and the lower half the tag:
            // 0x81000005 is protocol 0x8100 with tag 5.
            u16 vproto = (u16)(skb->vlan_all >> 16);
            bool hw = (vproto == ETH_P_8021Q && (features & NETIF_F_HW_VLAN_CTAG_TX)) ||
                      (vproto == ETH_P_8021AD && (features & NETIF_F_HW_VLAN_STAG_TX));
            if (!hw) {
                if (skb_vlan_push_tag(skb, vproto, (u16)skb->vlan_all)) goto out_kfree;
                // The tag is now in the packet data; leaving it here as well would have it
                // inserted twice.
                skb->vlan_all = 0;
            }
        }
        skbuff_shinfo* sh = skb_shinfo(skb);
        bool gso = sh->gso_size != 0;
        // Software segmentation is needed when the buffer uses a segmentation type the device
        // lacks, where the shift lines the type bits up with the feature bits. It is also needed
        // for a fragment list the device cannot take, or a checksum state that does not leave the
        // checksum to be filled in.
        if (gso && (((netdev_features_t)sh->gso_type << 16) & ~features || (sh->fraglist && !(features & NETIF_F_FRAGLIST)) ||
                    skb->ip_summed == CHECKSUM_NONE || skb->ip_summed == CHECKSUM_COMPLETE)) {
            skbuff* segs = __skb_gso_segment(skb, features, true);
            if (IS_ERR(segs)) goto out_kfree;
            // A null result means that no segmentation was needed, and the original goes on
            // unchanged. Otherwise the segments replace it, and it is released as consumed, not as
            // dropped.
            if (segs) {
                consume_skb(skb);
                skb = segs;
            }
        } else {
            if (skb_is_nonlinear(skb) && ((sh->fraglist && !(features & NETIF_F_FRAGLIST)) ||
                                          (sh->nr_frags && !(features & NETIF_F_SG)))) {
                if (skb_linearize(skb)) goto out_kfree;
            }
            if (skb->ip_summed == CHECKSUM_PARTIAL) {
                // The transport offset is set to where the checksum starts, so the header is found
                // in the right place if the checksum has to be computed in software.
                if (skb->encapsulation) skb->inner_trans_offset = skb->csum_start;
                else skb->trans_offset = skb->csum_start;
                if (skb_csum_hwoffload_help(skb, features)) goto out_kfree;
            }
        }
    }
    return skb;
out_kfree:
    kfree_skb(skb);
    dev_core_stats_tx_dropped_inc(dev);
    return nullptr;
}

// Validates each buffer on its own and chains the results in order. A buffer that fails is freed
// and left out while the others go on, so the result is null only if none is left. One buffer can
// come back as a whole list of segments.
extern "C" skbuff* xmit_validate_list(skbuff* skb, net_device* dev, bool* again) {
    skbuff *head = nullptr, *tail = nullptr;
    while (skb) {
        skbuff* next = skb->next;
        skb->next = nullptr;
        skb->prev = skb;
        skb = xmit_validate(skb, dev, again);
        if (skb) {
            if (!head) head = skb;
            else tail->next = skb;
            // A segment list: its last segment is the tail.
            tail = skb;
            while (tail->next) tail = tail->next;
        }
        skb = next;
    }
    return head;
}

namespace {

// A buffer handed to a discipline with an enqueue entry.
int dev_xmit_via_qdisc(skbuff* skb, qdisc_record* q, net_device* dev, netdev_tx_queue* txq) {
    skbuff* to_free = nullptr;
    qdisc_cb(skb)->reason = 0x30001;
    int rc;
    if (q->flags & TCQ_F_NOLOCK) {
        // Direct sending is allowed only when no missed or draining work is marked and this caller
        // wins the right to run; otherwise the packet could overtake queued ones.
        if ((q->flags & TCQ_F_CAN_BYPASS) && !(q->state & ((1ul << __QDISC_STATE_MISSED) | (1ul << __QDISC_STATE_DRAINING))) &&
            qdisc_run_claim(q)) {
            qdisc_bstats_update(q, skb);
            if (qdisc_xmit_direct(skb, q, dev, txq, nullptr, true) && qdisc_qlen(q)) qdisc_run_loop(q);
            qdisc_run_release(q);
            return NET_XMIT_SUCCESS;
        }
        rc = q->enqueue(skb, q, &to_free);
        // If another context is running the discipline, the queued buffer is left to it; otherwise
        // it is run here.
        qdisc_run_if_free(q);
        if (to_free) qdisc_free_to_free_list(to_free);
        return rc & 0xff;
    }
    // The hand-over list: only the caller that found it empty runs it.
    skbuff* old = READ_ONCE(q->defer_list);
    // Pushes onto a shared list without the lock. A failed exchange reloads old, so the limit and
    // the link are worked out again for the new head.
    do {
        if (old && READ_ONCE(q->defer_count) > net_hotdata_qdisc_max_burst) {
            kfree_skb_reason(skb, SKB_DROP_REASON_QDISC_BURST_DROP);
            return NET_XMIT_DROP;
        }
        skb->next = old;
    } while (!__atomic_compare_exchange_n(&q->defer_list, &old, skb, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE));
    // Someone else found the list empty and will take this buffer along under the lock. Success is
    // returned at once, so a later drop by the discipline is not reported to this caller.
    if (old) {
        __atomic_fetch_add(&q->defer_count, 1, __ATOMIC_RELAXED);
        return NET_XMIT_SUCCESS;
    }
    spin_lock(&q->lock);
    // Takes the whole list in one step. A buffer pushed after this finds an empty list, and its
    // sender waits for the lock to handle the next batch.
    skbuff* list = __atomic_exchange_n(&q->defer_list, nullptr, __ATOMIC_ACQ_REL);
    q->defer_count = 0;
    skbuff* rev = nullptr;
    unsigned int n = 0;
    // Pushing put the newest first, so the list is reversed to restore arrival order: C, B, A
    // becomes A, B, C. n counts the batch.
    while (list) {
        skbuff* nx = list->next;
        list->next = rev;
        rev = list;
        list = nx;
        n++;
    }
    // A deactivated discipline takes nothing more, so the whole batch goes onto the free list.
    if (q->state & (1ul << __QDISC_STATE_DEACTIVATED)) {
        while (rev) {
            skbuff* nx = rev->next;
            rev->next = to_free;
            to_free = rev;
            rev = nx;
        }
        // Bypass needs an empty discipline and a single buffer, or packets would change order. The
        // buffer never passes through enqueue, so its statistics are updated here.
        rc = NET_XMIT_DROP;
    } else if ((q->flags & TCQ_F_CAN_BYPASS) && !qdisc_qlen(q) && n == 1 && qdisc_run_claim(q)) {
        qdisc_bstats_update(q, rev);
        if (qdisc_xmit_direct(rev, q, dev, txq, &q->lock, true)) qdisc_run_loop(q);
        // Buffers whose release was put off while the discipline ran come back here and join those
        // freed after the unlock.
        skbuff* deferred = qdisc_run_release(q);
        while (deferred) {
            skbuff* nx = deferred->next;
            deferred->next = to_free;
            to_free = deferred;
            deferred = nx;
        }
        rc = NET_XMIT_SUCCESS;
    } else {
        rc = NET_XMIT_SUCCESS;
        while (rev) {
            skbuff* nx = rev->next;
            rev->next = nullptr;
            int r = q->enqueue(rev, q, &to_free) & 0xff;
            // With a single buffer the enqueue result belongs to this caller. In a larger batch it
            // could be about another sender's packet, so success is reported.
            if (n == 1) rc = r;
            rev = nx;
        }
        skbuff* deferred = qdisc_run_if_free(q);
        while (deferred) {
            skbuff* nx = deferred->next;
            deferred->next = to_free;
            to_free = deferred;
            deferred = nx;
        }
    }
    spin_unlock(&q->lock);
    // Freeing waits until the lock is released, which keeps the locked section short.
    if (to_free) qdisc_free_to_free_list(to_free);
    return rc;
}

}  // namespace

extern "C" {

// Consumes the buffer on every path, errors included. Must be entered with skb->dev set.
int __dev_queue_xmit(skbuff* skb, net_device* sb_dev) {
    net_device* dev = skb->dev;
    // This value means that no result exists yet. The drop path turns it into -ENETDOWN, while a
    // buffer consumed by validation returns it as it is.
    int rc = -ENOMEM;
    drop_reason reason = SKB_DROP_REASON_NOT_SPECIFIED;
    skb_reset_mac_header(skb);
    if (skb_shinfo(skb)->txflags & (0x40 | 0x80)) __skb_tstamp_tx(skb, nullptr, nullptr, skb->sk, 1);
    // Comes before bottom halves and RCU are entered, so this exit has nothing to undo.
    if (!qdisc_pkt_len_init(skb)) {
        dev_core_stats_tx_dropped_inc(dev);
        kfree_skb_reason(skb, SKB_DROP_REASON_SKB_BAD_GSO);
        return -EINVAL;
    }
    // Bottom halves stay off so a softirq cannot interfere with the recursion count or the
    // transmit lock, and RCU keeps the discipline read below from going away.
    local_bh_disable();
    rcu_read_lock();
    // The buffer may wait in a queue beyond this RCU section, so its route is either released now
    // or held by a real reference.
    if (dev->private_flags & IFF_XMIT_DST_RELEASE) skb_dst_drop(skb);
    else skb_dst_force(skb);
    netdev_tx_queue* txq = netdev_pick_queue(dev, skb, sb_dev);
    qdisc_record* q = READ_ONCE(txq->qdisc);
    if (q->enqueue) {
        rc = dev_xmit_via_qdisc(skb, q, dev, txq);
        goto out;
    }
    if (!(dev->flags & IFF_UP)) {
        reason = SKB_DROP_REASON_DEV_READY;
        goto drop;
    }
    // Owner 0 marks a send already in progress on this queue; taking its lock again would never
    // finish. Devices with lltx do not set the owner, so the recursion count stops their loops:
    // depths 0 to 8 may enter and 9 is refused.
    if (txq->xmit_lock_owner != 0 && softnet_data.xmit_recursion <= XMIT_RECURSION_LIMIT) {
        bool again = false;
        // Done before the lock is taken, so segmenting and copying do not hold up other senders.
        skb = xmit_validate_list(skb, dev, &again);
        if (!skb) goto out;
        if (!dev->lltx) {
            spin_lock(&txq->xmit_lock);
            txq->xmit_lock_owner = 0;
        }
        // Read after validation, because segmentation can turn one buffer into a list.
        bool was_list = skb->next != nullptr;
        if (!netif_xmit_frozen_or_stopped(txq)) {
            softnet_data.xmit_recursion++;
            skb = dev_xmit_list(skb, dev, txq, &rc);
            softnet_data.xmit_recursion--;
            // A list that went out completely reports success, whatever positive code the last
            // driver call returned.
            if (was_list && !skb) rc = 0;
        }
        if (!dev->lltx) {
            txq->xmit_lock_owner = -1;
            spin_unlock(&txq->xmit_lock);
        }
        if (!skb) goto out;
        if (net_ratelimit()) pr_crit("Virtual device %s asks to queue packet!\n", dev->name);
        // Something was left over. A single buffer reports -ENETDOWN; a list keeps the code from
        // dev_xmit_list, if the queue was open at all.
        if (!was_list) rc = -ENETDOWN;
        reason = SKB_DROP_REASON_RECURSION_LIMIT;
    } else {
        if (net_ratelimit())
            pr_crit("Dead loop on virtual device %s (net %llu), fix it urgently!\n", dev->name,
                    (unsigned long long)dev_net(dev)->net_cookie);
        rc = -ENETDOWN;
        reason = SKB_DROP_REASON_RECURSION_LIMIT;
    }
drop:
    rcu_read_unlock();
    dev_core_stats_tx_dropped_inc(dev);
    kfree_skb_list_reason(skb, reason);
    local_bh_enable();
    return rc == -ENOMEM ? -ENETDOWN : rc;
out:
    rcu_read_unlock();
    local_bh_enable();
    return rc;
}

// Sends straight to the driver on a queue chosen by the caller, without a discipline or taps.
// NET_XMIT_DROP means the buffer was consumed here; on NETDEV_TX_BUSY nothing has been freed.
int __dev_direct_xmit(skbuff* skb, u16 queue_id) {
    net_device* dev = skb->dev;
    int ret = NETDEV_TX_BUSY;
    if (!netif_running(dev) || !netif_carrier_ok(dev)) goto drop;
    {
        bool again = false;
        skb = xmit_validate_list(skb, dev, &again);
        if (!skb) goto drop;
        skb->tx_queue = queue_id;
        // Folds the number into the active queues: 5 with 4 queues uses queue 1.
        netdev_tx_queue* txq = netdev_get_tx_queue(dev, queue_id % dev->real_num_tx_queues);
        local_bh_disable();
        spin_lock(&txq->xmit_lock);
        if (!netif_xmit_frozen_or_stopped(txq)) ret = dev_driver_xmit(skb, dev, txq, false);
        spin_unlock(&txq->xmit_lock);
        local_bh_enable();
        return ret;
    }
drop:
    dev_core_stats_tx_dropped_inc(dev);
    kfree_skb_list_reason(skb, SKB_DROP_REASON_DEV_READY);
    return NET_XMIT_DROP;
}

int dev_loop_back_to_rx(net* ns, sock* sk, skbuff* skb) {
    (void)ns;
    (void)sk;
    skb_reset_mac_header(skb);
    skb_pull(skb, (unsigned int)(skb_network_header(skb) - skb->data));
    skb->pkttype = 5;
    // The packet was made on this host, so the receive side is told not to verify a checksum that
    // was never filled in.
    if (skb->ip_summed == CHECKSUM_NONE) skb->ip_summed = CHECKSUM_UNNECESSARY;
    // netif_rx queues the buffer for later, so the route needs a real reference to last until
    // then.
    skb_dst_force(skb);
    netif_rx(skb);
    return 0;
}

// Drops one reference, and if it was the last, leaves the actual freeing to netdev_tx_softirq,
// because freeing may do work that is not allowed in interrupt context. A null buffer is ignored.
void dev_kfree_skb_irq_reason(skbuff* skb, drop_reason reason) {
    if (!skb) return;
    int users = atomic_read(&skb->users);
    // A sole owner has nobody to race with, so a plain store replaces the atomic decrement.
    if (users == 1) {
        atomic_set(&skb->users, 0);
    } else {
        WARN_ON(users == 0);
        if (atomic_fetch_sub(1, &skb->users) != 1) return;
    }
    // Stored only once no reference is left, when nobody else can be using the control block; the
    // softirq reads it back.
    qdisc_cb(skb)->reason = (u32)reason;
    unsigned long flags = arch_local_irq_save();
    skb->next = softnet_data.completion_queue;
    softnet_data.completion_queue = skb;
    softirq_raise_irqoff(NET_TX_SOFTIRQ);
    arch_local_irq_restore(flags);
}

void dev_kfree_skb_any_reason(skbuff* skb, drop_reason reason) {
    if (in_hardirq() || irqs_disabled()) dev_kfree_skb_irq_reason(skb, reason);
    else kfree_skb_reason(skb, reason);
}

void netdev_tx_softirq() {
    softnet_state* sd = &softnet_data;
    if (sd->completion_queue) {
        // Interrupt handlers add to this queue, so it is detached with interrupts off and then
        // emptied with them on again.
        unsigned long flags = arch_local_irq_save();
        skbuff* clist = sd->completion_queue;
        sd->completion_queue = nullptr;
        arch_local_irq_restore(flags);
        while (clist) {
            skbuff* skb = clist;
            clist = clist->next;
            WARN_ON(atomic_read(&skb->users));
            // Buffers wait here with a count of zero. Setting it to one lets kfree_skb_reason drop
            // the last reference in the usual way.
            atomic_set(&skb->users, 1);
            kfree_skb_reason(skb, (drop_reason)qdisc_cb(skb)->reason);
        }
    }
    if (sd->output_queue) {
        unsigned long flags = arch_local_irq_save();
        qdisc_record* head = sd->output_queue;
        sd->output_queue = nullptr;
        // The tail pointer must go back to the head as well, or the next discipline would be
        // appended to the list just detached.
        sd->output_queue_tailp = &sd->output_queue;
        arch_local_irq_restore(flags);
        rcu_read_lock();
        while (head) {
            qdisc_record* q = head;
            // The link is read and cleared before the SCHED bit is. Once that bit is clear the
            // discipline may be scheduled again, which would overwrite next_sched.
            head = head->next_sched;
            q->next_sched = nullptr;
            skbuff* to_free = nullptr;
            if (q->flags & TCQ_F_NOLOCK) {
                if (q->state & (1ul << __QDISC_STATE_DEACTIVATED)) {
                    clear_bit(__QDISC_STATE_SCHED, &q->state);
                    continue;
                }
                // Cleared before the run, so a request that arrives during it schedules another
                // round and is not lost.
                clear_bit(__QDISC_STATE_SCHED, &q->state);
                to_free = qdisc_run_if_free(q);
            } else {
                spin_lock(&q->lock);
                clear_bit(__QDISC_STATE_SCHED, &q->state);
                to_free = qdisc_run_if_free(q);
                spin_unlock(&q->lock);
            }
            if (to_free) qdisc_free_to_free_list(to_free);
        }
        rcu_read_unlock();
    }
}

void netif_schedule_queue(netdev_tx_queue* q) {
    if (!netif_xmit_frozen_or_stopped(q)) qdisc_schedule(READ_ONCE(q->qdisc));
}

void netif_tx_wake_queue(netdev_tx_queue* q) {
    // Only the call that actually clears the stop bit schedules the discipline, so repeated wakes
    // cost nothing more.
    if (test_and_clear_bit(__QUEUE_STATE_DRV_XOFF, &q->state)) qdisc_schedule(READ_ONCE(q->qdisc));
}

void netif_tx_stop_all_queues(net_device* dev) {
    for (unsigned int i = 0; i < dev->num_tx_queues; i++) {
        netdev_tx_queue* q = netdev_get_tx_queue(dev, i);
        // Refreshing the time keeps the watchdog from counting the span before the stop as a
        // hanging transmit.
        q->trans_start = jiffies;
        netif_tx_stop_queue(q);
    }
}

void netif_device_detach(net_device* dev) {
    // Testing and clearing in one step makes a second detach do nothing; netif_device_attach
    // mirrors this and wakes the queues only once.
    if (test_and_clear_bit(__LINK_STATE_PRESENT, &dev->dev_state_bits) && netif_running(dev))
        netif_tx_stop_all_queues(dev);
}

void netif_device_attach(net_device* dev) {
    if (!test_and_set_bit(__LINK_STATE_PRESENT, &dev->dev_state_bits) && netif_running(dev)) {
        for (unsigned int i = 0; i < dev->num_tx_queues; i++) netif_tx_wake_queue(netdev_get_tx_queue(dev, i));
        netdev_watchdog_arm(dev);
    }
}

// Accepts 1 up to the allocated number of queues. Before registration only the count is stored; on
// a registered device the queue objects, traffic classes and disciplines follow the change.
int netif_set_real_num_tx_queues(net_device* dev, unsigned int n) {
    if (n < 1 || n > dev->num_tx_queues) return -EINVAL;
    if (dev->reg_state == NETREG_REGISTERED || dev->reg_state == NETREG_UNREGISTERING) {
        unsigned int old = dev->real_num_tx_queues;
        // Comes first because it can fail, and then nothing else has been changed yet.
        int err = netdev_tx_queue_objects_update(dev, old, n);
        if (err) return err;
        if (dev->num_tc) {
            // If class 0 no longer fits, classes are switched off altogether, since it is also the
            // fallback. For any other class only the priorities mapped to it move to class 0: with
            // n = 4, a class at offset 4 with 4 queues ends at 8 and is given up.
            if (dev->tc_to_txq[0].offset + dev->tc_to_txq[0].count > n) {
                pr_warn("Number of in use tx queues changed invalidating tc mappings. Priority traffic classification disabled!\n");
                dev->num_tc = 0;
            } else {
                for (int i = 1; i < 16; i++) {
                    u8 tc = dev->prio_tc_map[i];
                    if (dev->tc_to_txq[tc].offset + dev->tc_to_txq[tc].count > n) {
                        pr_warn("Number of in use tx queues changed. Priority %i to tc mapping %i is no longer valid. Setting map to 0\n",
                                i, tc);
                        dev->prio_tc_map[i] = 0;
                    }
                }
            }
        }
        qdisc_notify_real_tx_count(dev, n);
        dev->real_num_tx_queues = n;
        if (n < old) {
            // Senders that picked a queue under the old count must finish first; only then can the
            // retired queues be emptied without new packets arriving.
            synchronize_net();
            local_bh_disable();
            for (unsigned int i = n; i < old; i++) {
                qdisc_record* q = netdev_get_tx_queue(dev, i)->qdisc_sleeping;
                if (!q) continue;
                spin_lock(&q->lock);
                qdisc_reset_queues(q);
                if (q->flags & TCQ_F_NOLOCK)
                    q->state &= ~((1ul << __QDISC_STATE_MISSED) | (1ul << __QDISC_STATE_DRAINING));
                spin_unlock(&q->lock);
            }
            local_bh_enable();
        }
        return 0;
    }
    dev->real_num_tx_queues = n;
    return 0;
}

int netif_set_real_num_rx_queues(net_device* dev, unsigned int n) {
    if (n < 1 || n > dev->num_rx_queues) return -EINVAL;
    if (dev->reg_state == NETREG_REGISTERED) {
        int err = netdev_rx_queue_objects_update(dev, dev->real_num_rx_queues, n);
        if (err) return err;
    }
    dev->real_num_rx_queues = n;
    return 0;
}

int netif_set_real_queue_counts(net_device* dev, unsigned int tx, unsigned int rx) {
    // Both counts are tested up front, so a bad value changes nothing.
    if (tx < 1 || tx > dev->num_tx_queues || rx < 1 || rx > dev->num_rx_queues) return -EINVAL;
    unsigned int old_rx = dev->real_num_rx_queues;
    // Growth comes first and shrinking last, so a failed increase of the transmit queues returns
    // before anything has been taken away. Going from 4 and 4 to tx 8 and rx 2 adds the transmit
    // queues, then retires receive queues.
    if (rx > old_rx) netif_set_real_num_rx_queues(dev, rx);
    if (tx > dev->real_num_tx_queues) {
        int err = netif_set_real_num_tx_queues(dev, tx);
        if (err) {
            dev->real_num_rx_queues = old_rx;
            return err;
        }
    }
    if (rx < old_rx) WARN_ON(netif_set_real_num_rx_queues(dev, rx));
    if (tx < dev->real_num_tx_queues) WARN_ON(netif_set_real_num_tx_queues(dev, tx));
    return 0;
}

// Kind 0 names a receive queue and any other value a transmit queue. A null napi removes the
// binding; one without a device is refused with a warning. The index is not checked, so the caller
// must keep it in range.
void netif_queue_bind_napi(net_device* dev, unsigned int index, int kind, napi_context* napi) {
    if (napi && !napi->dev) {
        WARN_ON(1);
        return;
    }
    if (dev->reg_state == NETREG_REGISTERED || dev->reg_state == NETREG_UNREGISTERING) ASSERT_RTNL();
    if (kind == 0) dev->_rx[index].napi = napi;
    else dev->_tx[index].napi = napi;
}

// Steps over nested Ethernet and VLAN headers to the first other protocol, which it returns in
// network byte order. With mac_len 14 and one tag before IPv4, it returns 0x0800 and a depth of
// 18. A truncated header gives 0 and leaves depth_out unwritten.
u16 skb_inner_net_protocol(skbuff* skb, int* depth_out) {
    u16 type = skb->proto;
    int depth = skb->mac_len;
    // The bound stops a packet with endlessly nested headers after eight steps.
    for (int guard = 0; guard < 8; guard++) {
        if (type == htons(0x6558)) {
            if ((unsigned)(depth + 14) > skb->len) return 0;
            u8* eth = skb->data + depth;
            type = htons((u16)((eth[12] << 8) | eth[13]));
            depth += 14;
        } else if (type == htons(ETH_P_8021Q) || type == htons(ETH_P_8021AD)) {
            if ((unsigned)(depth + 4) > skb_headlen(skb)) return 0;
            u8* v = skb->data + depth;
            type = htons((u16)((v[2] << 8) | v[3]));
            depth += 4;
        } else {
            break;
        }
    }
    if (depth_out) *depth_out = depth;
    return type;
}

int dev_txq_traffic_class(net_device* dev, unsigned int index) {
    if (!dev->num_tc) return 0;
    for (int i = 0; i < 16; i++) {
        // The range includes its offset and excludes its end, so a class with count 0 matches
        // nothing: offset 4 and count 4 cover queues 4 to 7. A queue outside all classes gives -1.
        if (index >= dev->tc_to_txq[i].offset && index < (unsigned)dev->tc_to_txq[i].offset + dev->tc_to_txq[i].count)
            return i;
    }
    return -1;
}

}  // extern "C"
