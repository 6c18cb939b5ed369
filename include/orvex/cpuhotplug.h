// Processor hotplug states: numbered start-up and tear-down callbacks,
// run for the one processor when they are registered.
#pragma once

#include <orvex/list.h>
#include <orvex/types.h>

#define CPUHP_OFFLINE 0
#define CPUHP_SLUB_DEAD 10
#define CPUHP_SOFTIRQ_DEAD 14
#define CPUHP_NET_DEV_DEAD 16
#define CPUHP_BLOCK_SOFTIRQ_DEAD 20
#define CPUHP_BIO_DEAD 21
#define CPUHP_BLOCK_MQ_DEAD 24
#define CPUHP_PRINTK_DEAD 26
#define CPUHP_BP_PREPARE_DYN 61
#define CPUHP_BP_PREPARE_DYN_END 81
#define CPUHP_AP_BLOCK_MQ_ONLINE 150
#define CPUHP_AP_ONLINE_DYN 192
#define CPUHP_AP_ONLINE_DYN_END 232
#define CPUHP_ONLINE 236
#define CPUHP_STATES 237

typedef int (*cpuhp_single_cb)(unsigned int cpu);
typedef int (*cpuhp_multi_cb)(unsigned int cpu, hlist_node* node);

int __cpuhp_setup_state(int state, const char* name, bool invoke, int (*startup)(unsigned int),
                        int (*teardown)(unsigned int), bool multi_instance);
int __cpuhp_remove_state(int state, bool invoke);
// The name a state was registered with, or null.
const char* cpuhp_state_name(int state);
int __cpuhp_state_add_instance(int state, hlist_node* node, bool invoke);
int __cpuhp_state_remove_instance(int state, hlist_node* node, bool invoke);
bool attack_vector_is_mitigated(int vector);
void cpu_online_mark(unsigned int cpu, bool online);
// The processor's state, raised to online by the start-up.
void hotplug_boot_cpu_online();
extern int mitigation_mode;
extern int mitigation_smt;
