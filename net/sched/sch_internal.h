// Queueing disciplines: the record, its kinds and the run loop that the
// transmit path and the transmit softirq drive.
#pragma once

#include <orvex/netdevice.h>

// The buffer's control block while a discipline holds it.
struct qdisc_skb_cb {
    unsigned int pkt_len;
    u16 pkt_segs;
    u16 pad;
    u32 reason;
};
// This is a plain cast over the buffer's own control block, so qdisc_skb_cb must never outgrow
// that field.
static inline qdisc_skb_cb* qdisc_cb(skbuff* skb) { return (qdisc_skb_cb*)skb->control_block; }

// Each TCQ_F_ value is a separate single bit, so they combine by OR in both static_flags and a
// record's flags.
#define TCQ_F_BUILTIN 0x1
#define TCQ_F_CAN_BYPASS 0x4
#define TCQ_F_MQROOT 0x8
#define TCQ_F_ONETXQUEUE 0x10
#define TCQ_F_CPUSTATS 0x20
#define TCQ_F_NOPARENT 0x40
#define TCQ_F_NOLOCK 0x100
#define TCQ_F_OFFLOADED 0x200
#define TCQ_F_DEQUEUE_DROPS 0x400

// These count up from 0, so they can serve as bit positions but not as masks: SCHED is 0 and would
// vanish in an OR.
enum { __QDISC_STATE_SCHED = 0, __QDISC_STATE_DEACTIVATED, __QDISC_STATE_MISSED, __QDISC_STATE_DRAINING };

struct qdisc_ops_table;

struct qdisc_queue_stats {
    u32 qlen, backlog, drops, requeues, overlimits;
};

struct qdisc_record {
    // Both pointers have the same signatures as the slots in qdisc_ops_table, so packets can be
    // queued and taken without going through ops.
    int (*enqueue)(skbuff* skb, qdisc_record* q, skbuff** to_free);
    skbuff* (*dequeue)(qdisc_record* q);
    unsigned int flags;
    u32 limit;
    const qdisc_ops_table* ops;
    u32 handle;
    u32 parent;
    netdev_tx_queue* dev_queue;
    struct rate_estimator* rate_est;
    int refcnt;
    skbuff_queue gso_skb;      // requeued by a busy driver; sent first
    skbuff_queue skb_bad_txq;  // dequeued for another transmit queue
    u32 qlen;
    unsigned long state;
    u64 bytes, packets;
    u8 running;
    bool run_lock;  // the running lock of lock-free kinds
    qdisc_queue_stats qstats;
    int defer_count;
    skbuff* defer_list;
    qdisc_record* next_sched;
    skbuff* to_free;  // deferred frees of kinds with TCQ_F_DEQUEUE_DROPS
    spinlock_t lock;
    rcu_head rcu;
    // The flexible array adds nothing to the size of the record, so an allocation must add the
    // kind's private bytes on top.
    alignas(8) u8 priv[];
};

struct qdisc_ops_table {
    qdisc_ops_table* next;
    const void* cl_ops;
    // Holds at most 15 characters and a terminator.
    char id[16];
    int priv_size;
    unsigned int static_flags;
    int (*enqueue)(skbuff* skb, qdisc_record* q, skbuff** to_free);
    skbuff* (*dequeue)(qdisc_record* q);
    skbuff* (*peek)(qdisc_record* q);
    int (*init)(qdisc_record* q, void* opt, netlink_ext_ack* extack);
    void (*reset)(qdisc_record* q);
    void (*destroy)(qdisc_record* q);
    int (*change)(qdisc_record* q, void* opt, netlink_ext_ack* extack);
    void (*attach)(qdisc_record* q);
    int (*change_tx_queue_len)(qdisc_record* q, unsigned int len);
    void (*change_real_num_tx)(qdisc_record* q, unsigned int n);
    int (*dump)(qdisc_record* q, skbuff* skb);
};

extern qdisc_record noop_qdisc_record;
extern const qdisc_ops_table noop_qdisc_ops, noqueue_qdisc_ops, pfifo_fast_ops, mq_qdisc_ops;
// Only the table is const; the pointer can be switched to another kind at run time.
extern const qdisc_ops_table* default_qdisc_ops;

// Buffers requeued by the driver count as still queued, while those in skb_bad_txq are left out: a
// qlen of 5 with 2 in gso_skb gives 7.
static inline u32 qdisc_qlen(const qdisc_record* q) { return q->qlen + q->gso_skb.qlen; }
// The control block must be filled in before this call. A buffer with pkt_len 4500 and pkt_segs 3
// adds 4500 bytes and 3 packets, not one. The cast drops const only to suit qdisc_cb; the buffer
// is just read.
static inline void qdisc_bstats_update(qdisc_record* q, const skbuff* skb) {
    q->bytes += qdisc_cb((skbuff*)skb)->pkt_len;
    q->packets += qdisc_cb((skbuff*)skb)->pkt_segs;
}

qdisc_record* qdisc_alloc_record(netdev_tx_queue* dev_queue, const qdisc_ops_table* ops, netlink_ext_ack* extack);
qdisc_record* qdisc_create_default(netdev_tx_queue* dev_queue, const qdisc_ops_table* ops, u32 parent,
                                   netlink_ext_ack* extack);
void qdisc_hold(qdisc_record* q);
void qdisc_release(qdisc_record* q);
void qdisc_reset_queues(qdisc_record* q);
qdisc_record* qdisc_graft_on_queue(netdev_tx_queue* dev_queue, qdisc_record* q);
void qdisc_run_loop(qdisc_record* q);
bool qdisc_xmit_direct(skbuff* skb, qdisc_record* q, net_device* dev, netdev_tx_queue* txq, spinlock_t* root_lock,
                       bool validate);
void qdisc_free_to_free_list(skbuff* chain);
bool qdisc_run_claim(qdisc_record* q);
skbuff* qdisc_run_release(qdisc_record* q);
skbuff* qdisc_run_if_free(qdisc_record* q);
void qdisc_schedule(qdisc_record* q);
void qdisc_notify_real_tx_count(net_device* dev, unsigned int n);
