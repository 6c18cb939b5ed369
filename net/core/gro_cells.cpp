// Receive-offload cells: a tunnel device receives decapsulated packets in
// another device's receive path, where it cannot poll; each processor's
// cell queues them and its polling context passes them to receive offload.
#include <orvex/gro_cells.h>
#include <orvex/errno.h>
#include <orvex/interrupt.h>
#include <orvex/offload.h>
#include <orvex/percpu.h>
#include <orvex/rcupdate.h>
#include <orvex/slab.h>
#include <orvex/string.h>

namespace {

constexpr int GRO_CELL_WEIGHT = 64;

// Carries the storage of destroyed cells to the end of a grace period.
struct gro_cells_carrier {
    rcu_head rcu;
    gro_cell_record* cells;
};

void gro_cells_free_rcu(rcu_head* h) {
    gro_cells_carrier* c = container_of(h, gro_cells_carrier, rcu);
    free_percpu(c->cells);
    kfree(c);
}

// Frees the storage once readers of the device's polling list are done.
void gro_cells_free_later(gro_cell_record* cells) {
    gro_cells_carrier* c = (gro_cells_carrier*)kmalloc(sizeof(*c), GFP_KERNEL | __GFP_NOWARN);
    if (c) {
        c->cells = cells;
        call_rcu(&c->rcu, gro_cells_free_rcu);
        return;
    }
    synchronize_rcu();
    free_percpu(cells);
}

int gro_cell_drop(skbuff* skb) {
    dev_core_stats_rx_dropped_inc(skb->dev);
    kfree_skb_reason(skb, SKB_DROP_REASON_NOT_SPECIFIED);
    return 1;
}

}  // namespace

extern "C" int gro_cells_init(gro_cells* gcells, net_device* dev) {
    gcells->cells = alloc_percpu(gro_cell_record);
    if (!gcells->cells) return -ENOMEM;
    gro_cell_record* cell = per_cpu_ptr(gcells->cells, 0);
    memset(cell, 0, sizeof(*cell));
    skb_queue_head_init(&cell->napi_skbs);
    set_bit(NAPI_STATE_NO_BUSY_POLL, &cell->napi.state);
    netdev_lock(dev);
    netif_napi_add_weight_locked(dev, &cell->napi, gro_cell_poll, GRO_CELL_WEIGHT);
    netdev_unlock(dev);
    napi_enable(&cell->napi);
    return 0;
}

extern "C" int gro_cells_receive(gro_cells* gcells, skbuff* skb) {
    net_device* dev = skb->dev;
    rcu_read_lock();
    int res;
    if (!(dev->flags & IFF_UP)) {
        res = gro_cell_drop(skb);
    } else if (!gcells->cells || skb_cloned(skb) || !(dev->features & NETIF_F_GRO) ||
               __atomic_load_n(&dev->xdp_prog, __ATOMIC_ACQUIRE)) {
        // The backlog runs the device's XDP program; the cells would not.
        res = netif_rx(skb);
    } else {
        gro_cell_record* cell = this_cpu_ptr(gcells->cells);
        if (skb_queue_len(&cell->napi_skbs) > (u32)READ_ONCE(netdev_max_backlog)) {
            res = gro_cell_drop(skb);
        } else {
            __skb_queue_tail(&cell->napi_skbs, skb);
            if (skb_queue_len(&cell->napi_skbs) == 1) napi_schedule(&cell->napi);
            res = 0;
        }
    }
    rcu_read_unlock();
    return res;
}

extern "C" int gro_cell_poll(napi_context* napi, int budget) {
    gro_cell_record* cell = container_of(napi, gro_cell_record, napi);
    int work = 0;
    while (work < budget) {
        skbuff* skb = __skb_dequeue(&cell->napi_skbs);
        if (!skb) break;
        gro_receive_skb(&napi->gro, skb);
        work++;
    }
    if (work < budget) napi_complete_done(napi, work);
    return work;
}

extern "C" void gro_cells_destroy(gro_cells* gcells) {
    if (!gcells->cells) return;
    gro_cell_record* cell = per_cpu_ptr(gcells->cells, 0);
    napi_disable(&cell->napi);
    net_device* dev = cell->napi.dev;
    netdev_lock(dev);
    __netif_napi_del_locked(&cell->napi);
    netdev_unlock(dev);
    skb_queue_purge_reason(&cell->napi_skbs, SKB_DROP_REASON_QUEUE_PURGE);
    gro_cells_free_later(gcells->cells);
    gcells->cells = nullptr;
}
