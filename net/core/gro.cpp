// The offload registry: protocols' records in ascending priority order,
// records of equal priority in registration order, read under RCU.
#include <orvex/offload.h>
#include <orvex/preempt.h>
#include <orvex/printk.h>
#include <orvex/rculist.h>

list_head offload_registry = LIST_HEAD_INIT(offload_registry);

extern "C" {

void dev_add_offload(packet_offload_record* po) {
    preempt_disable();
    list_head* at = &offload_registry;
    packet_offload_record* it;
    list_for_each_entry(it, &offload_registry, list) {
        if (po->priority < it->priority) {
            at = &it->list;
            break;
        }
    }
    list_add_tail_rcu(&po->list, at);
    preempt_enable();
}

void dev_remove_offload(packet_offload_record* po) {
    preempt_disable();
    bool found = false;
    packet_offload_record* it;
    list_for_each_entry(it, &offload_registry, list) {
        if (it == po) {
            list_del_rcu(&po->list);
            found = true;
            break;
        }
    }
    if (!found) printk(KERN_WARNING "dev_remove_offload: %p not found\n", po);
    preempt_enable();
    synchronize_net();
}

packet_offload_record* gro_find_receive_by_type(u16 type) {
    packet_offload_record* po;
    list_for_each_entry_rcu(po, &offload_registry, list) {
        if (po->type == type && po->gro_receive) return po;
    }
    return nullptr;
}

packet_offload_record* gro_find_complete_by_type(u16 type) {
    packet_offload_record* po;
    list_for_each_entry_rcu(po, &offload_registry, list) {
        if (po->type == type && po->gro_complete) return po;
    }
    return nullptr;
}

}  // extern "C"
