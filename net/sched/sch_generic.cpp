// The built-in queueing disciplines ("pfifo_fast", "noqueue", "noop",
// "mq"), the run loop that hands dequeued packets to the driver, default
// attachment and removal as devices come up and go down, the transmit
// watchdog and carrier state.
#include <orvex/bug.h>
#include <orvex/errno.h>
#include <orvex/gen_stats.h>
#include <orvex/interrupt.h>
#include <orvex/irqflags.h>
#include <orvex/jiffies.h>
#include <orvex/printk.h>
#include <orvex/rcupdate.h>
#include <orvex/rtnetlink.h>
#include <orvex/sched.h>
#include <orvex/slab.h>
#include <orvex/socket.h>
#include <orvex/string.h>
#include <orvex/timer.h>
#include <orvex/time.h>

#include "../core/dev_internal.h"
#include "sch_internal.h"

namespace {

int qdisc_drop_all(skbuff* skb, qdisc_record* q, skbuff** to_free) {
    (void)q;
    dev_core_stats_tx_dropped_inc(skb->dev);
    skb->next = *to_free;
    *to_free = skb;
    return NET_XMIT_CN;
}

skbuff* qdisc_dequeue_none(qdisc_record*) { return nullptr; }

int noqueue_init(qdisc_record* q, void*, netlink_ext_ack*) {
    // No enqueue entry: the transmit path goes straight to the driver.
    q->enqueue = nullptr;
    return 0;
}

// ---- pfifo_fast ----

struct packet_ring {
    u32 producer;
    u32 consumer_head, consumer_tail;
    u32 size;
    u32 batch;
    skbuff** queue;
};

constexpr u32 PFIFO_MAX_SLOTS = 1048576;
const u8 prio_to_band_map[16] = {1, 2, 2, 2, 1, 2, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1};

packet_ring* pfifo_rings(qdisc_record* q) { return (packet_ring*)q->priv; }

int ring_init(packet_ring* r, u32 size) {
    r->queue = size ? (skbuff**)kcalloc(size, sizeof(skbuff*), GFP_KERNEL) : nullptr;
    if (size && !r->queue) return -ENOMEM;
    r->size = size;
    r->batch = size >= 32 ? 16 : 1;
    r->producer = r->consumer_head = r->consumer_tail = 0;
    return 0;
}

bool ring_produce(packet_ring* r, skbuff* skb) {
    if (!r->size || r->queue[r->producer]) return false;
    r->queue[r->producer] = skb;
    if (++r->producer >= r->size) r->producer = 0;
    return true;
}

skbuff* ring_peek(const packet_ring* r) { return r->size ? r->queue[r->consumer_head] : nullptr; }

skbuff* ring_consume(packet_ring* r) {
    skbuff* skb = ring_peek(r);
    if (!skb) return nullptr;
    u32 head = r->consumer_head + 1;
    if (head - r->consumer_tail >= r->batch || head >= r->size) {
        // Release the consumed slots newest first so the producer sees them last-to-first.
        for (u32 i = head; i-- > r->consumer_tail;) r->queue[i] = nullptr;
        r->consumer_tail = head;
    }
    if (head >= r->size) head = r->consumer_tail = 0;
    r->consumer_head = head;
    return skb;
}

int pfifo_fast_enqueue(skbuff* skb, qdisc_record* q, skbuff** to_free) {
    packet_ring* r = &pfifo_rings(q)[prio_to_band_map[skb->priority & 15]];
    unsigned int len = qdisc_cb(skb)->pkt_len;
    bool ok;
    {
        irq_save_guard g;
        ok = ring_produce(r, skb);
        if (ok) {
            q->qstats.qlen++;
            q->qstats.backlog += len;
            q->qlen++;
        } else {
            q->qstats.drops++;
        }
    }
    if (!ok) {
        qdisc_cb(skb)->reason = 0x30002;
        skb->next = *to_free;
        *to_free = skb;
        return NET_XMIT_DROP;
    }
    return NET_XMIT_SUCCESS;
}

skbuff* pfifo_fast_dequeue(qdisc_record* q) {
    packet_ring* rings = pfifo_rings(q);
    skbuff* skb = nullptr;
    for (int round = 0; round < 2 && !skb; round++) {
        {
            irq_save_guard g;
            for (int band = 0; band < 3 && !skb; band++) skb = ring_consume(&rings[band]);
            if (skb) {
                q->qstats.backlog -= qdisc_cb(skb)->pkt_len;
                q->qstats.qlen--;
                q->qlen--;
                q->bytes += qdisc_cb(skb)->pkt_len;
                q->packets += qdisc_cb(skb)->pkt_segs;
            }
        }
        if (skb || !(q->state & ((1ul << __QDISC_STATE_MISSED) | (1ul << __QDISC_STATE_DRAINING)))) break;
        clear_bit(__QDISC_STATE_MISSED, &q->state);
        clear_bit(__QDISC_STATE_DRAINING, &q->state);
    }
    return skb;
}

skbuff* pfifo_fast_peek(qdisc_record* q) {
    packet_ring* rings = pfifo_rings(q);
    for (int band = 0; band < 3; band++) {
        skbuff* skb = ring_peek(&rings[band]);
        if (skb) return skb;
    }
    return nullptr;
}

int pfifo_fast_init(qdisc_record* q, void*, netlink_ext_ack*) {
    unsigned int qlen = q->dev_queue->dev->tx_queue_len;
    if (!qlen) return -EINVAL;
    if (qlen > PFIFO_MAX_SLOTS) return -ENOMEM;
    packet_ring* rings = pfifo_rings(q);
    for (int band = 0; band < 3; band++) {
        if (ring_init(&rings[band], qlen)) return -ENOMEM;
    }
    q->flags |= TCQ_F_CAN_BYPASS;
    return 0;
}

void pfifo_fast_reset(qdisc_record* q) {
    packet_ring* rings = pfifo_rings(q);
    for (int band = 0; band < 3; band++) {
        skbuff* skb;
        while ((skb = ring_consume(&rings[band])) != nullptr) rtnl_defer_free(skb, skb);
    }
    q->qstats.qlen = q->qstats.backlog = 0;
    q->qlen = 0;
}

void pfifo_fast_destroy(qdisc_record* q) {
    packet_ring* rings = pfifo_rings(q);
    for (int band = 0; band < 3; band++) kfree(rings[band].queue);
}

int pfifo_fast_change_tx_queue_len(qdisc_record* q, unsigned int len) {
    if (len > PFIFO_MAX_SLOTS) return -ENOMEM;
    packet_ring* rings = pfifo_rings(q);
    skbuff** fresh[3] = {};
    for (int band = 0; band < 3; band++) {
        fresh[band] = len ? (skbuff**)kcalloc(len, sizeof(skbuff*), GFP_KERNEL) : nullptr;
        if (len && !fresh[band]) {
            for (int j = 0; j < band; j++) kfree(fresh[j]);
            return -ENOMEM;
        }
    }
    for (int band = 0; band < 3; band++) {
        packet_ring* r = &rings[band];
        skbuff** old;
        u32 moved = 0;
        {
            irq_save_guard g;
            skbuff* skb;
            while ((skb = ring_consume(r)) != nullptr) {
                if (moved < len) {
                    fresh[band][moved++] = skb;
                } else {
                    q->qlen--;
                    q->qstats.qlen--;
                    q->qstats.backlog -= qdisc_cb(skb)->pkt_len;
                    kfree_skb(skb);
                }
            }
            old = r->queue;
            r->queue = fresh[band];
            r->size = len;
            r->batch = len >= 32 ? 16 : 1;
            r->producer = moved == len ? 0 : moved;
            r->consumer_head = r->consumer_tail = 0;
        }
        kfree(old);
    }
    return 0;
}

int pfifo_fast_dump(qdisc_record*, skbuff* skb) {
    struct {
        u32 bands;
        u8 priomap[16];
    } opt = {3, {}};
    memcpy(opt.priomap, prio_to_band_map, 16);
    return nla_put(skb, 2, sizeof(opt), &opt);
}

// ---- mq ----

struct mq_priv {
    qdisc_record** children;
};

int mq_init(qdisc_record* q, void*, netlink_ext_ack*) {
    net_device* dev = q->dev_queue->dev;
    if (q->parent != 0xFFFFFFFFu || dev->num_tx_queues <= 1) return -EOPNOTSUPP;
    mq_priv* p = (mq_priv*)q->priv;
    p->children = (qdisc_record**)kcalloc(dev->num_tx_queues, sizeof(qdisc_record*), GFP_KERNEL);
    if (!p->children) return -ENOMEM;
    for (unsigned int i = 0; i < dev->num_tx_queues; i++) {
        const qdisc_ops_table* kind = i < dev->real_num_tx_queues ? default_qdisc_ops : &pfifo_fast_ops;
        qdisc_record* c = qdisc_create_default(netdev_get_tx_queue(dev, i), kind, (q->handle & 0xffff0000u) | (i + 1), nullptr);
        if (!c) return -ENOMEM;
        c->flags |= TCQ_F_ONETXQUEUE | TCQ_F_NOPARENT;
        p->children[i] = c;
    }
    q->flags |= TCQ_F_MQROOT;
    return 0;
}

void mq_destroy(qdisc_record* q) {
    mq_priv* p = (mq_priv*)q->priv;
    if (!p->children) return;
    net_device* dev = q->dev_queue->dev;
    for (unsigned int i = 0; i < dev->num_tx_queues && p->children[i]; i++) qdisc_release(p->children[i]);
    kfree(p->children);
    p->children = nullptr;
}

void mq_attach(qdisc_record* q) {
    mq_priv* p = (mq_priv*)q->priv;
    net_device* dev = q->dev_queue->dev;
    for (unsigned int i = 0; i < dev->num_tx_queues; i++) {
        qdisc_record* old = qdisc_graft_on_queue(netdev_get_tx_queue(dev, i), p->children[i]);
        qdisc_release(old);
    }
    kfree(p->children);
    p->children = nullptr;
}

void mq_change_real_num_tx(qdisc_record*, unsigned int) {}

int mq_dump(qdisc_record* q, skbuff*) {
    net_device* dev = q->dev_queue->dev;
    q->qlen = 0;
    q->bytes = q->packets = 0;
    q->qstats = {};
    for (unsigned int i = 0; i < dev->num_tx_queues; i++) {
        qdisc_record* c = netdev_get_tx_queue(dev, i)->qdisc_sleeping;
        spinlock_guard g(&c->lock);
        q->qlen += qdisc_qlen(c);
        q->bytes += c->bytes;
        q->packets += c->packets;
        q->qstats.qlen += c->qstats.qlen;
        q->qstats.backlog += c->qstats.backlog;
        q->qstats.drops += c->qstats.drops;
        q->qstats.requeues += c->qstats.requeues;
        q->qstats.overlimits += c->qstats.overlimits;
    }
    q->flags &= ~TCQ_F_OFFLOADED;
    return 0;
}

netdev_tx_queue noop_device_queue = {};

}  // namespace

const qdisc_ops_table noop_qdisc_ops = {
    .id = "noop", .enqueue = qdisc_drop_all, .dequeue = qdisc_dequeue_none, .peek = qdisc_dequeue_none};
const qdisc_ops_table noqueue_qdisc_ops = {.id = "noqueue",
                                           .enqueue = qdisc_drop_all,
                                           .dequeue = qdisc_dequeue_none,
                                           .peek = qdisc_dequeue_none,
                                           .init = noqueue_init};
const qdisc_ops_table pfifo_fast_ops = {nullptr, nullptr, "pfifo_fast", (int)(3 * sizeof(packet_ring)),
                                        TCQ_F_NOLOCK | TCQ_F_CPUSTATS, pfifo_fast_enqueue, pfifo_fast_dequeue,
                                        pfifo_fast_peek, pfifo_fast_init, pfifo_fast_reset, pfifo_fast_destroy,
                                        nullptr, nullptr, pfifo_fast_change_tx_queue_len, nullptr, pfifo_fast_dump};
const qdisc_ops_table mq_qdisc_ops = {nullptr, nullptr, "mq", (int)sizeof(mq_priv), 0, nullptr, nullptr, nullptr,
                                      mq_init, nullptr, mq_destroy, nullptr, mq_attach, nullptr,
                                      mq_change_real_num_tx, mq_dump};
const qdisc_ops_table* default_qdisc_ops = &pfifo_fast_ops;

qdisc_record noop_qdisc_record = [] {
    qdisc_record q{};
    q.enqueue = qdisc_drop_all;
    q.dequeue = qdisc_dequeue_none;
    q.flags = TCQ_F_BUILTIN;
    q.ops = &noop_qdisc_ops;
    q.dev_queue = &noop_device_queue;
    q.refcnt = 1;
    return q;
}();

static void noop_qdisc_lists_init() {
    static bool done;
    if (done) return;
    done = true;
    skb_queue_head_init(&noop_qdisc_record.gso_skb);
    skb_queue_head_init(&noop_qdisc_record.skb_bad_txq);
    spin_lock_init(&noop_qdisc_record.lock);
    noop_device_queue.qdisc = noop_device_queue.qdisc_sleeping = &noop_qdisc_record;
}

const char* dev_root_qdisc_id(const net_device* dev) {
    const qdisc_record* q = dev->qdisc ? dev->qdisc : &noop_qdisc_record;
    return q->ops->id;
}

qdisc_record* qdisc_alloc_record(netdev_tx_queue* dev_queue, const qdisc_ops_table* ops, netlink_ext_ack* extack) {
    if (!dev_queue) {
        NL_SET_ERR_MSG(extack, "No device queue given");
        return (qdisc_record*)ERR_PTR(-EINVAL);
    }
    qdisc_record* q = (qdisc_record*)kzalloc(sizeof(qdisc_record) + (size_t)ops->priv_size, GFP_KERNEL);
    if (!q) return (qdisc_record*)ERR_PTR(-ENOBUFS);
    skb_queue_head_init(&q->gso_skb);
    skb_queue_head_init(&q->skb_bad_txq);
    spin_lock_init(&q->lock);
    q->ops = ops;
    q->flags = ops->static_flags;
    q->enqueue = ops->enqueue;
    q->dequeue = ops->dequeue;
    q->dev_queue = dev_queue;
    dev_ref_get(dev_queue->dev);
    q->refcnt = 1;
    return q;
}

qdisc_record* qdisc_create_default(netdev_tx_queue* dev_queue, const qdisc_ops_table* ops, u32 parent,
                                   netlink_ext_ack* extack) {
    qdisc_record* q = qdisc_alloc_record(dev_queue, ops, extack);
    if (IS_ERR(q)) return nullptr;
    q->parent = parent;
    if (ops->init && ops->init(q, nullptr, extack)) {
        qdisc_release(q);
        return nullptr;
    }
    return q;
}

void qdisc_hold(qdisc_record* q) {
    if (!(q->flags & TCQ_F_BUILTIN)) q->refcnt++;
}

static void qdisc_free_rcu(rcu_head* h) { kfree(container_of(h, qdisc_record, rcu)); }
void qdisc_destroy_now(qdisc_record* q);

void qdisc_release(qdisc_record* q) {
    if (!q || (q->flags & TCQ_F_BUILTIN)) return;
    if (--q->refcnt) return;
    qdisc_destroy_now(q);
}

void qdisc_destroy_now(qdisc_record* q) {
    rate_estimator_kill(&q->rate_est);
    qdisc_reset_queues(q);
    if (q->ops->destroy) q->ops->destroy(q);
    dev_ref_put(q->dev_queue->dev);
    call_rcu(&q->rcu, qdisc_free_rcu);
}

void qdisc_reset_queues(qdisc_record* q) {
    if (q->ops->reset) q->ops->reset(q);
    skb_queue_purge_reason(&q->gso_skb, SKB_DROP_REASON_QUEUE_PURGE);
    skb_queue_purge_reason(&q->skb_bad_txq, SKB_DROP_REASON_QUEUE_PURGE);
    q->qlen = 0;
    q->qstats.backlog = 0;
    q->qstats.qlen = 0;
}

qdisc_record* qdisc_graft_on_queue(netdev_tx_queue* dev_queue, qdisc_record* q) {
    qdisc_record* old = dev_queue->qdisc_sleeping;
    spinlock_t* lock = old ? &old->lock : nullptr;
    local_bh_disable();
    if (lock) spin_lock(lock);
    if (!q) q = &noop_qdisc_record;
    dev_queue->qdisc_sleeping = q;
    WRITE_ONCE(dev_queue->qdisc, &noop_qdisc_record);
    if (lock) spin_unlock(lock);
    local_bh_enable();
    return old;
}

void qdisc_free_to_free_list(skbuff* chain) {
    while (chain) {
        skbuff* next = chain->next;
        chain->next = nullptr;
        u32 r = qdisc_cb(chain)->reason;
        drop_reason reason = (r >= 0x30000 && r <= 0x3FFFF) ? SKB_DROP_REASON_QDISC_DROP : (drop_reason)r;
        kfree_skb_reason(chain, reason);
        chain = next;
    }
}

// ---- running ----

bool qdisc_run_claim(qdisc_record* q) {
    if (q->flags & TCQ_F_NOLOCK) {
        if (q->run_lock) {
            set_bit(__QDISC_STATE_MISSED, &q->state);
            return false;
        }
        q->run_lock = true;
        return true;
    }
    if (q->running) return false;
    q->running = 1;
    return true;
}

skbuff* qdisc_run_release(qdisc_record* q) {
    if (q->flags & TCQ_F_NOLOCK) {
        q->run_lock = false;
        if (test_bit(__QDISC_STATE_MISSED, &q->state)) qdisc_schedule(q);
        return nullptr;
    }
    q->running = 0;
    if (q->flags & TCQ_F_DEQUEUE_DROPS) {
        skbuff* l = q->to_free;
        q->to_free = nullptr;
        return l;
    }
    return nullptr;
}

skbuff* qdisc_run_if_free(qdisc_record* q) {
    if (!qdisc_run_claim(q)) return nullptr;
    qdisc_run_loop(q);
    return qdisc_run_release(q);
}

void qdisc_schedule(qdisc_record* q) {
    if (READ_ONCE(q->defer_list)) return;
    if (test_and_set_bit(__QDISC_STATE_SCHED, &q->state)) return;
    unsigned long flags = arch_local_irq_save();
    q->next_sched = nullptr;
    *softnet_data.output_queue_tailp = q;
    softnet_data.output_queue_tailp = &q->next_sched;
    softirq_raise_irqoff(NET_TX_SOFTIRQ);
    arch_local_irq_restore(flags);
}

static void qdisc_clear_missed(qdisc_record* q, netdev_tx_queue* txq) {
    clear_bit(__QDISC_STATE_MISSED, &q->state);
    if (netif_xmit_frozen_or_stopped(txq)) set_bit(__QDISC_STATE_DRAINING, &q->state);
    else set_bit(__QDISC_STATE_MISSED, &q->state);
}

static netdev_tx_queue* skb_txq(qdisc_record* q, const skbuff* skb) {
    net_device* dev = q->dev_queue->dev;
    return netdev_get_tx_queue(dev, skb->tx_queue < dev->num_tx_queues ? skb->tx_queue : 0);
}

static skbuff* take_from_list(qdisc_record* q, skbuff_queue* l, bool blocked_clears) {
    skbuff* skb = skb_peek(l);
    if (!skb) return nullptr;
    netdev_tx_queue* txq = skb_txq(q, skb);
    if (netif_xmit_frozen_or_stopped(txq)) {
        if (blocked_clears) qdisc_clear_missed(q, txq);
        return (skbuff*)-1;
    }
    __skb_unlink(skb, l);
    q->qstats.backlog -= qdisc_cb(skb)->pkt_len;
    q->qlen--;
    return skb;
}

// A chain of packets for one transmit queue; validate tells whether they
// still need the transmit validation.
static skbuff* qdisc_dequeue_batch(qdisc_record* q, bool* validate, int* packets, int quota) {
    *packets = 1;
    *validate = true;
    skbuff* skb;
    if (!skb_queue_empty(&q->gso_skb)) {
        skb = take_from_list(q, &q->gso_skb, true);
        if (skb == (skbuff*)-1) return nullptr;
        *validate = false;
        return skb;
    }
    if ((q->flags & TCQ_F_ONETXQUEUE) && netif_xmit_frozen_or_stopped(q->dev_queue)) {
        qdisc_clear_missed(q, q->dev_queue);
        return nullptr;
    }
    skb = nullptr;
    if (!skb_queue_empty(&q->skb_bad_txq)) {
        skb = take_from_list(q, &q->skb_bad_txq, false);
        if (skb == (skbuff*)-1) return nullptr;
    }
    if (!skb) skb = q->dequeue(q);
    if (!skb) return nullptr;
    skbuff* tail = skb;
    if (q->flags & TCQ_F_ONETXQUEUE) {
        int budget = dql_avail(&q->dev_queue->limits) - (int)qdisc_cb(skb)->pkt_len;
        while (budget > 0 && *packets < quota) {
            skbuff* n = q->dequeue(q);
            if (!n) break;
            tail->next = n;
            tail = n;
            (*packets)++;
            budget -= (int)qdisc_cb(n)->pkt_len;
        }
    } else {
        netdev_tx_queue* txq = skb_txq(q, skb);
        for (int i = 0; i < 7; i++) {
            skbuff* n = q->dequeue(q);
            if (!n) break;
            if (skb_txq(q, n) != txq) {
                __skb_queue_tail(&q->skb_bad_txq, n);
                q->qstats.backlog += qdisc_cb(n)->pkt_len;
                q->qlen++;
                break;
            }
            tail->next = n;
            tail = n;
            (*packets)++;
        }
    }
    return skb;
}

bool qdisc_xmit_direct(skbuff* skb, qdisc_record* q, net_device* dev, netdev_tx_queue* txq, spinlock_t* root_lock,
                       bool validate) {
    int ret = NETDEV_TX_BUSY;
    if (root_lock) spin_unlock(root_lock);
    if (validate) {
        bool again = false;
        skb = xmit_validate_list(skb, dev, &again);
    }
    if (!skb) {
        if (root_lock) spin_lock(root_lock);
        return true;
    }
    if (!dev->lltx) spin_lock(&txq->xmit_lock);
    if (netif_xmit_frozen_or_stopped(txq)) qdisc_clear_missed(q, txq);
    else skb = dev_xmit_list(skb, dev, txq, &ret);
    if (!dev->lltx) spin_unlock(&txq->xmit_lock);
    if (root_lock) spin_lock(root_lock);
    if (ret < 15) return true;
    if (ret != NETDEV_TX_BUSY && net_ratelimit())
        pr_warn("BUG %s code %d qlen %d\n", dev->name, ret, q->qlen);
    while (skb) {
        skbuff* next = skb->next;
        skb->next = nullptr;
        __skb_queue_tail(&q->gso_skb, skb);
        q->qstats.requeues++;
        q->qstats.backlog += qdisc_cb(skb)->pkt_len;
        q->qlen++;
        skb = next;
    }
    if (q->flags & TCQ_F_NOLOCK) set_bit(__QDISC_STATE_MISSED, &q->state);
    else qdisc_schedule(q);
    return false;
}

void qdisc_run_loop(qdisc_record* q) {
    int quota = dev_tx_weight;
    for (;;) {
        bool validate;
        int packets;
        skbuff* skb = qdisc_dequeue_batch(q, &validate, &packets, quota);
        if (!skb) return;
        net_device* dev = q->dev_queue->dev;
        netdev_tx_queue* txq = skb_txq(q, skb);
        if (!qdisc_xmit_direct(skb, q, dev, txq, (q->flags & TCQ_F_NOLOCK) ? nullptr : &q->lock, validate)) return;
        quota -= packets;
        if (quota <= 0) {
            if (q->flags & TCQ_F_NOLOCK) set_bit(__QDISC_STATE_MISSED, &q->state);
            else qdisc_schedule(q);
            return;
        }
    }
}

void qdisc_notify_real_tx_count(net_device* dev, unsigned int n) {
    qdisc_record* q = dev->qdisc;
    if (q && q->ops->change_real_num_tx) q->ops->change_real_num_tx(q, n);
}

// ---- attachment ----

extern "C" {

void dev_sched_init(net_device* dev) {
    noop_qdisc_lists_init();
    dev->qdisc = &noop_qdisc_record;
    for (unsigned int i = 0; i < dev->num_tx_queues; i++) {
        netdev_tx_queue* q = netdev_get_tx_queue(dev, i);
        q->qdisc = q->qdisc_sleeping = &noop_qdisc_record;
    }
    timer_setup(&dev->watchdog_timer, netdev_watchdog_expire, 0);
}

}  // extern "C"

static void qdisc_attach_default_one(net_device* dev, netdev_tx_queue* q) {
    const qdisc_ops_table* kind = default_qdisc_ops;
    if (dev->private_flags & IFF_NO_QUEUE) kind = &noqueue_qdisc_ops;
    else if (dev->type == 280) kind = &pfifo_fast_ops;
    qdisc_record* qd = qdisc_create_default(q, kind, 0xFFFFFFFFu, nullptr);
    if (!qd) return;
    if (dev->num_tx_queues <= 1) qd->flags |= TCQ_F_ONETXQUEUE | TCQ_F_NOPARENT;
    q->qdisc_sleeping = qd;
}

static void qdisc_attach_default(net_device* dev) {
    if (dev->num_tx_queues == 1 || (dev->private_flags & IFF_NO_QUEUE)) {
        for (unsigned int i = 0; i < dev->num_tx_queues; i++) qdisc_attach_default_one(dev, netdev_get_tx_queue(dev, i));
        qdisc_record* root = netdev_get_tx_queue(dev, 0)->qdisc_sleeping;
        if (root != &noop_qdisc_record) {
            dev->qdisc = root;
            qdisc_hold(root);
        }
    } else {
        qdisc_record* mq = qdisc_create_default(netdev_get_tx_queue(dev, 0), &mq_qdisc_ops, 0xFFFFFFFFu, nullptr);
        if (mq) {
            dev->qdisc = mq;
            mq->ops->attach(mq);
        }
    }
}

extern "C" {

void dev_sched_activate(net_device* dev) {
    if (dev->qdisc == &noop_qdisc_record) {
        qdisc_attach_default(dev);
        if (dev->qdisc == &noop_qdisc_record) {
            pr_warn("default qdisc (%s) fail, fallback to %s\n", default_qdisc_ops->id, "noqueue");
            for (unsigned int i = 0; i < dev->num_tx_queues; i++) {
                netdev_tx_queue* q = netdev_get_tx_queue(dev, i);
                qdisc_record* old = q->qdisc_sleeping;
                q->qdisc = q->qdisc_sleeping = &noop_qdisc_record;
                qdisc_release(old);
            }
            dev->private_flags |= IFF_NO_QUEUE;
            qdisc_attach_default(dev);
            dev->private_flags &= ~IFF_NO_QUEUE;
        }
    }
    if (!netif_carrier_ok(dev)) return;
    bool want_watchdog = false;
    for (unsigned int i = 0; i < dev->num_tx_queues; i++) {
        netdev_tx_queue* q = netdev_get_tx_queue(dev, i);
        qdisc_record* s = q->qdisc_sleeping;
        if (!(s->flags & TCQ_F_BUILTIN)) {
            clear_bit(__QDISC_STATE_DEACTIVATED, &s->state);
            want_watchdog = true;
        }
        WRITE_ONCE(q->qdisc, s);
        q->trans_start = 0;
    }
    if (want_watchdog) {
        netdev_get_tx_queue(dev, 0)->trans_start = jiffies;
        netdev_watchdog_arm(dev);
    }
}

void dev_sched_deactivate_many(list_head* head, bool reset) {
    bool sync_needed = false;
    net_device* dev;
    list_for_each_entry(dev, head, close_link) {
        for (unsigned int i = 0; i < dev->num_tx_queues; i++) {
            netdev_tx_queue* q = netdev_get_tx_queue(dev, i);
            qdisc_record* a = q->qdisc;
            if (!a) continue;
            if (a->enqueue) sync_needed = true;
            if (!(a->flags & TCQ_F_BUILTIN)) set_bit(__QDISC_STATE_DEACTIVATED, &a->state);
            WRITE_ONCE(q->qdisc, &noop_qdisc_record);
        }
        local_bh_disable();
        if (timer_delete(&dev->watchdog_timer) && dev->watchdog_holds_ref) {
            dev->watchdog_holds_ref = false;
            dev_ref_put(dev);
        }
        local_bh_enable();
    }
    if (sync_needed) synchronize_net();
    list_for_each_entry(dev, head, close_link) {
        for (unsigned int i = 0; i < dev->num_tx_queues; i++) {
            qdisc_record* s = netdev_get_tx_queue(dev, i)->qdisc_sleeping;
            if (!s || !reset) continue;
            local_bh_disable();
            spin_lock(&s->lock);
            qdisc_reset_queues(s);
            if (s->flags & TCQ_F_NOLOCK)
                s->state &= ~((1ul << __QDISC_STATE_MISSED) | (1ul << __QDISC_STATE_DRAINING));
            spin_unlock(&s->lock);
            local_bh_enable();
        }
    }
    list_for_each_entry(dev, head, close_link) {
        for (;;) {
            bool busy = false;
            for (unsigned int i = 0; i < dev->num_tx_queues; i++) {
                qdisc_record* s = netdev_get_tx_queue(dev, i)->qdisc_sleeping;
                if (!s) continue;
                spinlock_guard g(&s->lock);
                if (s->running || s->run_lock || test_bit(__QDISC_STATE_SCHED, &s->state)) busy = true;
            }
            if (!busy) break;
            schedule_timeout_uninterruptible(1);
        }
    }
}

void dev_sched_deactivate(net_device* dev) {
    LIST_HEAD(single);
    list_add(&dev->close_link, &single);
    dev_sched_deactivate_many(&single, true);
    list_del_init(&dev->close_link);
}

void dev_sched_shutdown(net_device* dev) {
    for (unsigned int i = 0; i < dev->num_tx_queues; i++) {
        netdev_tx_queue* q = netdev_get_tx_queue(dev, i);
        qdisc_record* s = q->qdisc_sleeping;
        if (!s) continue;
        q->qdisc = q->qdisc_sleeping = &noop_qdisc_record;
        qdisc_release(s);
    }
    qdisc_record* root = dev->qdisc;
    dev->qdisc = &noop_qdisc_record;
    qdisc_release(root);
    WARN_ON(timer_pending(&dev->watchdog_timer));
}

int qdisc_apply_tx_queue_len(net_device* dev) {
    bool up = dev->flags & IFF_UP;
    if (up) dev_sched_deactivate(dev);
    int err = 0;
    for (unsigned int i = 0; i < dev->num_tx_queues && !err; i++) {
        qdisc_record* s = netdev_get_tx_queue(dev, i)->qdisc_sleeping;
        if (s && s->ops->change_tx_queue_len) err = s->ops->change_tx_queue_len(s, dev->tx_queue_len);
    }
    if (up) dev_sched_activate(dev);
    return err;
}

unsigned long dev_trans_start(net_device* dev) {
    unsigned long res = netdev_get_tx_queue(dev, 0)->trans_start;
    for (unsigned int i = 1; i < dev->num_tx_queues; i++) {
        unsigned long v = netdev_get_tx_queue(dev, i)->trans_start;
        if (v && time_after(v, res)) res = v;
    }
    return res;
}

void netif_tx_lock(net_device* dev) {
    spin_lock(&dev->tx_global_lock);
    for (unsigned int i = 0; i < dev->num_tx_queues; i++) {
        netdev_tx_queue* q = netdev_get_tx_queue(dev, i);
        spin_lock(&q->xmit_lock);
        set_bit(__QUEUE_STATE_FROZEN, &q->state);
        spin_unlock(&q->xmit_lock);
    }
}

void netif_tx_unlock(net_device* dev) {
    for (unsigned int i = 0; i < dev->num_tx_queues; i++) {
        netdev_tx_queue* q = netdev_get_tx_queue(dev, i);
        clear_bit(__QUEUE_STATE_FROZEN, &q->state);
        netif_schedule_queue(q);
    }
    spin_unlock(&dev->tx_global_lock);
}

void netdev_watchdog_arm(net_device* dev) {
    if (!dev->ops->ndo_tx_timeout) return;
    if (dev->watchdog_timeo <= 0) dev->watchdog_timeo = 5000;
    local_bh_disable();
    unsigned long when = round_jiffies(jiffies + (unsigned long)dev->watchdog_timeo);
    bool was_pending = timer_pending(&dev->watchdog_timer);
    mod_timer(&dev->watchdog_timer, when);
    if (!was_pending && !dev->watchdog_holds_ref) {
        dev_ref_get(dev);
        dev->watchdog_holds_ref = true;
    }
    local_bh_enable();
}

void netif_carrier_on(net_device* dev) {
    if (dev->proto_down) return;
    if (test_and_clear_bit(__LINK_STATE_NOCARRIER, &dev->dev_state_bits)) {
        if (dev->reg_state == NETREG_UNINITIALIZED) return;
        atomic_fetch_add(1, &dev->carrier_up_count);
        linkwatch_fire_event(dev);
    }
}

void netif_carrier_off(net_device* dev) {
    if (!test_and_set_bit(__LINK_STATE_NOCARRIER, &dev->dev_state_bits)) {
        if (dev->reg_state == NETREG_UNINITIALIZED) return;
        atomic_fetch_add(1, &dev->carrier_down_count);
        linkwatch_fire_event(dev);
    }
}

}  // extern "C"

void netdev_watchdog_expire(wheel_timer* t) {
    net_device* dev = container_of(t, net_device, watchdog_timer);
    bool rearmed = false;
    spin_lock(&dev->tx_global_lock);
    bool all_noop = true;
    for (unsigned int i = 0; i < dev->num_tx_queues; i++)
        if (netdev_get_tx_queue(dev, i)->qdisc != &noop_qdisc_record) all_noop = false;
    if (!all_noop && netif_device_present(dev) && netif_running(dev) && netif_carrier_ok(dev)) {
        unsigned long oldest = jiffies;
        unsigned int timedout_ms = 0, qi = 0;
        for (unsigned int i = 0; i < dev->num_tx_queues; i++) {
            netdev_tx_queue* q = netdev_get_tx_queue(dev, i);
            if (!netif_tx_queue_stopped(q)) continue;
            unsigned long start = q->trans_start;
            if (time_after(jiffies, start + (unsigned long)dev->watchdog_timeo)) {
                timedout_ms = (unsigned int)(jiffies - start);
                atomic_fetch_add(1, &q->trans_timeout);
                qi = i;
                break;
            }
            if (time_before(start, oldest)) oldest = start;
        }
        if (timedout_ms) {
            pr_crit("NETDEV WATCHDOG: CPU: %d: transmit queue %u timed out %u ms\n", 0, qi, timedout_ms);
            for (unsigned int i = 0; i < dev->num_tx_queues; i++)
                set_bit(__QUEUE_STATE_FROZEN, &netdev_get_tx_queue(dev, i)->state);
            dev->ops->ndo_tx_timeout(dev, qi);
            for (unsigned int i = 0; i < dev->num_tx_queues; i++)
                clear_bit(__QUEUE_STATE_FROZEN, &netdev_get_tx_queue(dev, i)->state);
        }
        mod_timer(&dev->watchdog_timer, round_jiffies(oldest + (unsigned long)dev->watchdog_timeo));
        rearmed = true;
    }
    spin_unlock(&dev->tx_global_lock);
    if (!rearmed && !timer_pending(&dev->watchdog_timer) && dev->watchdog_holds_ref) {
        dev->watchdog_holds_ref = false;
        dev_ref_put(dev);
    }
}
