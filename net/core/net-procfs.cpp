// The /proc/net files of the device layer: "dev", "softnet_stat",
// "ptype" and "dev_mcast".
#include <orvex/errno.h>
#include <orvex/netdevice.h>
#include <orvex/proc_fs.h>
#include <orvex/rcupdate.h>
#include <orvex/seq_file.h>

#include "dev_internal.h"

namespace {

void* const HEADER = (void*)1;

net* seq_net(seq_file* m) { return *(net**)m->sf_private; }

net_device* dev_from_pos(net* ns, s64* pos) {
    net_device* best = nullptr;
    net_device* d;
    for_each_netdev(ns, d) {
        if (d->ifindex >= *pos && (!best || d->ifindex < best->ifindex)) best = d;
    }
    if (best) *pos = best->ifindex;
    return best;
}

void* dev_seq_start(seq_file* m, s64* pos) {
    rcu_read_lock();
    if (!*pos) return HEADER;
    return dev_from_pos(seq_net(m), pos);
}
void* dev_seq_next(seq_file* m, void*, s64* pos) {
    ++*pos;
    return dev_from_pos(seq_net(m), pos);
}
void dev_seq_stop(seq_file*, void*) { rcu_read_unlock(); }

int dev_seq_show(seq_file* m, void* v) {
    if (v == HEADER) {
        seq_puts(m, "Inter-|   Receive                                                |  Transmit\n"
                    " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls carrier compressed\n");
        return 0;
    }
    net_device* dev = (net_device*)v;
    rtnl_link_stats64 s;
    dev_get_stats(dev, &s);
    seq_printf(m, "%6s: %7llu %7llu %4llu %4llu %4llu %5llu %10llu %9llu %8llu %7llu %4llu %4llu %4llu %5llu %7llu %10llu\n",
               dev->name, (unsigned long long)s.rx_bytes, (unsigned long long)s.rx_packets,
               (unsigned long long)s.rx_errors, (unsigned long long)(s.rx_dropped + s.rx_missed_errors),
               (unsigned long long)s.rx_fifo_errors,
               (unsigned long long)(s.rx_length_errors + s.rx_over_errors + s.rx_crc_errors + s.rx_frame_errors),
               (unsigned long long)s.rx_compressed, (unsigned long long)s.multicast, (unsigned long long)s.tx_bytes,
               (unsigned long long)s.tx_packets, (unsigned long long)s.tx_errors, (unsigned long long)s.tx_dropped,
               (unsigned long long)s.tx_fifo_errors, (unsigned long long)s.collisions,
               (unsigned long long)(s.tx_aborted_errors + s.tx_carrier_errors + s.tx_window_errors +
                                    s.tx_heartbeat_errors),
               (unsigned long long)s.tx_compressed);
    return 0;
}

const seq_ops dev_seq_ops = {dev_seq_start, dev_seq_stop, dev_seq_next, dev_seq_show};

int dev_mc_seq_show(seq_file* m, void* v) {
    if (v == HEADER) return 0;
    net_device* dev = (net_device*)v;
    // Multicast protocols change the list from softirq context.
    spinlock_bh_guard g(&dev->addr_list_lock);
    hw_addr_entry* ha;
    list_for_each_entry(ha, &dev->mc.list, list) {
        seq_printf(m, "%-4d %-15s %-5d %-5d ", dev->ifindex, dev->name, ha->refcount, ha->global_use);
        for (int i = 0; i < dev->addr_len; i++) seq_printf(m, "%02x", ha->addr[i]);
        seq_puts(m, "\n");
    }
    return 0;
}

const seq_ops dev_mc_seq_ops = {dev_seq_start, dev_seq_stop, dev_seq_next, dev_mc_seq_show};

void* softnet_seq_start(seq_file*, s64* pos) { return *pos == 0 ? &softnet_data : nullptr; }
void* softnet_seq_next(seq_file*, void*, s64* pos) {
    ++*pos;
    return nullptr;
}
void softnet_seq_stop(seq_file*, void*) {}
int softnet_seq_show(seq_file* m, void* v) {
    softnet_state* sd = (softnet_state*)v;
    unsigned int in = skb_queue_len(&sd->input_pkt_queue), pq = skb_queue_len(&sd->process_queue);
    seq_printf(m, "%08x %08x %08x %08x %08x %08x %08x %08x %08x %08x %08x %08x %08x %08x %08x\n", sd->processed,
               (unsigned int)atomic_read(&sd->dropped), sd->time_squeeze, 0u, 0u, 0u, 0u, 0u, 0u, sd->received_rps,
               sd->flow_limit_count, in + pq, 0u, in, pq);
    return 0;
}
const seq_ops softnet_seq_ops = {softnet_seq_start, softnet_seq_stop, softnet_seq_next, softnet_seq_show};

// The handlers in the file's order, counted from 1.
packet_handler* ptype_at(net* ns, s64 n) {
    s64 i = 0;
    net_device* d;
    packet_handler* pt;
    for_each_netdev(ns, d) {
        list_for_each_entry(pt, &d->ptype_all, list) if (++i == n) return pt;
    }
    list_for_each_entry(pt, &ns->ptype_all, list) if (++i == n) return pt;
    list_for_each_entry(pt, &ns->ptype_specific, list) if (++i == n) return pt;
    for (auto& l : ptype_base) {
        list_for_each_entry(pt, &l, list) if (++i == n) return pt;
    }
    return nullptr;
}

void* ptype_seq_start(seq_file* m, s64* pos) {
    rcu_read_lock();
    return *pos ? (void*)ptype_at(seq_net(m), *pos) : HEADER;
}
void* ptype_seq_next(seq_file* m, void*, s64* pos) {
    ++*pos;
    return ptype_at(seq_net(m), *pos);
}
void ptype_seq_stop(seq_file*, void*) { rcu_read_unlock(); }
int ptype_seq_show(seq_file* m, void* v) {
    if (v == HEADER) {
        seq_puts(m, "Type Device      Function\n");
        return 0;
    }
    packet_handler* pt = (packet_handler*)v;
    net* ns = seq_net(m);
    if ((pt->af_packet_net && pt->af_packet_net != ns) || (pt->dev && dev_net(pt->dev) != ns)) return 0;
    if (pt->type == htons(ETH_P_ALL)) seq_puts(m, "ALL ");
    else seq_printf(m, "%04x", ntohs(pt->type));
    seq_printf(m, " %-8s %ps\n", pt->dev ? pt->dev->name : "", (void*)pt->func);
    return 0;
}
const seq_ops ptype_seq_ops = {ptype_seq_start, ptype_seq_stop, ptype_seq_next, ptype_seq_show};

int dev_proc_net_init(net* ns) {
    if (!proc_create_net_data("dev", 0444, ns->proc_net, &dev_seq_ops, sizeof(void*), nullptr)) return -ENOMEM;
    if (!proc_create_net_data("softnet_stat", 0444, ns->proc_net, &softnet_seq_ops, sizeof(void*), nullptr)) {
        remove_proc_entry("dev", ns->proc_net);
        return -ENOMEM;
    }
    if (!proc_create_net_data("ptype", 0444, ns->proc_net, &ptype_seq_ops, sizeof(void*), nullptr)) {
        remove_proc_entry("softnet_stat", ns->proc_net);
        remove_proc_entry("dev", ns->proc_net);
        return -ENOMEM;
    }
    return 0;
}

void dev_proc_net_exit(net* ns) {
    remove_proc_entry("ptype", ns->proc_net);
    remove_proc_entry("softnet_stat", ns->proc_net);
    remove_proc_entry("dev", ns->proc_net);
}

int dev_mc_net_init(net* ns) {
    return proc_create_net_data("dev_mcast", 0, ns->proc_net, &dev_mc_seq_ops, sizeof(void*), nullptr) ? 0 : -ENOMEM;
}
void dev_mc_net_exit(net* ns) { remove_proc_entry("dev_mcast", ns->proc_net); }

pernet_operations dev_proc_ops = {{}, dev_proc_net_init, dev_proc_net_exit, nullptr};
pernet_operations dev_mc_net_ops = {{}, dev_mc_net_init, dev_mc_net_exit, nullptr};

}  // namespace

int dev_proc_init() {
    int err = register_pernet_subsys(&dev_proc_ops);
    if (err) return err;
    err = register_pernet_subsys(&dev_mc_net_ops);
    if (err) unregister_pernet_subsys(&dev_proc_ops);
    return err;
}
