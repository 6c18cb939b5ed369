// Quality-of-service constraints: many requests, one effective value.
#pragma once

#include <orvex/notifier.h>
#include <orvex/plist.h>

enum pm_qos_type { PM_QOS_UNITIALIZED, PM_QOS_MAX, PM_QOS_MIN };
enum pm_qos_req_action { PM_QOS_ADD_REQ, PM_QOS_UPDATE_REQ, PM_QOS_REMOVE_REQ };
#define PM_QOS_DEFAULT_VALUE (-1)
#define FREQ_QOS_MIN_DEFAULT_VALUE 0
#define FREQ_QOS_MAX_DEFAULT_VALUE 0x7fffffff

struct qos_constraint_set {
    prio_list_head list;
    s32 target_value;
    s32 default_value;
    s32 no_constraint_value;
    pm_qos_type type;
    blocking_notifier_head* notifiers;
};

enum freq_qos_req_type { FREQ_QOS_MIN = 1, FREQ_QOS_MAX };

struct freq_constraint_pair {
    qos_constraint_set min_freq;
    blocking_notifier_head min_freq_notifiers;
    qos_constraint_set max_freq;
    blocking_notifier_head max_freq_notifiers;
};

struct freq_request {
    freq_qos_req_type type;
    prio_list_node pnode;
    freq_constraint_pair* qos;
};

s32 pm_qos_get_value(qos_constraint_set* c);
int pm_qos_target_update(qos_constraint_set* c, prio_list_node* node, pm_qos_req_action action, int value);
void freq_constraints_init(freq_constraint_pair* qos);
s32 freq_qos_value_read(freq_constraint_pair* qos, freq_qos_req_type type);
int freq_qos_add_request(freq_constraint_pair* qos, freq_request* req, freq_qos_req_type type, s32 value);
int freq_qos_update_request(freq_request* req, s32 value);
int freq_qos_remove_request(freq_request* req);
int freq_qos_notifier_add(freq_constraint_pair* qos, freq_qos_req_type type, notifier_entry* nb);
int freq_qos_notifier_remove(freq_constraint_pair* qos, freq_qos_req_type type, notifier_entry* nb);
