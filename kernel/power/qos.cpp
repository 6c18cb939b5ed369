// PM QoS: the effective value of a constraint over its requests, and
// frequency constraints made of a minimum and a maximum.
#include <orvex/bug.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/irqflags.h>
#include <orvex/pm_qos.h>
#include <orvex/preempt.h>
#include <orvex/printk.h>

// The list is sorted by ascending prio, so the largest request sits at the end, the smallest at
// the front, and neither case walks the list. No lock is taken here: the list must not change
// during the call, which pm_qos_target_update ensures by having interrupts off.
s32 pm_qos_get_value(qos_constraint_set* c) {
    if (plist_head_empty(&c->list)) return c->no_constraint_value;
    switch (c->type) {
    case PM_QOS_MAX: return plist_last(&c->list)->prio;
    case PM_QOS_MIN: return plist_first(&c->list)->prio;
    default: WARN(1, "Unknown PM QoS type in %s\n", "pm_qos_get_value"); return PM_QOS_DEFAULT_VALUE;
    }
}

// Returns 1 if the effective value moved, 0 if not. With minimum requests of 800 and 1000,
// removing 1000 takes the value from 1000 to 800 and returns 1; removing 800 instead leaves 1000,
// returns 0 and calls no notifier.
int pm_qos_target_update(qos_constraint_set* c, prio_list_node* node, pm_qos_req_action action, int value) {
    unsigned long flags;
    local_irq_save(flags);
    preempt_disable();
    s32 prev = c->target_value;
    int new_value = value == PM_QOS_DEFAULT_VALUE ? c->default_value : value;
    switch (action) {
    case PM_QOS_REMOVE_REQ: plist_unlink(node, &c->list); break;
    case PM_QOS_UPDATE_REQ:
        // The node's place depends on its prio, so a new value means unlinking and inserting
        // again; changing prio in place would break the order that pm_qos_get_value relies on.
        plist_unlink(node, &c->list);
        [[fallthrough]];
    case PM_QOS_ADD_REQ:
        plist_node_init(node, new_value);
        plist_insert_sorted(node, &c->list);
        break;
    }
    s32 curr = pm_qos_get_value(c);
    c->target_value = curr;
    preempt_enable_no_resched();
    local_irq_restore(flags);
    if (prev == curr) return 0;
    // Blocking notifiers may sleep, so the chain runs after the section with interrupts off has
    // ended.
    if (c->notifiers) blocking_notifier_call_chain(c->notifiers, (unsigned long)curr, nullptr);
    return 1;
}

// The strictest minimum is the largest one requested, so min_freq aggregates with PM_QOS_MAX; by
// the same logic max_freq uses PM_QOS_MIN. Both lists start empty, so a second call would drop
// requests still linked.
void freq_constraints_init(freq_constraint_pair* qos) {
    qos_constraint_set* c = &qos->min_freq;
    plist_head_init(&c->list);
    c->target_value = c->default_value = c->no_constraint_value = FREQ_QOS_MIN_DEFAULT_VALUE;
    c->type = PM_QOS_MAX;
    c->notifiers = &qos->min_freq_notifiers;
    qos->min_freq_notifiers.head = nullptr;
    c = &qos->max_freq;
    plist_head_init(&c->list);
    c->target_value = c->default_value = c->no_constraint_value = FREQ_QOS_MAX_DEFAULT_VALUE;
    c->type = PM_QOS_MIN;
    c->notifiers = &qos->max_freq_notifiers;
    qos->max_freq_notifiers.head = nullptr;
}

s32 freq_qos_value_read(freq_constraint_pair* qos, freq_qos_req_type type) {
    switch (type) {
    case FREQ_QOS_MIN: return qos ? qos->min_freq.target_value : FREQ_QOS_MIN_DEFAULT_VALUE;
    case FREQ_QOS_MAX: return qos ? qos->max_freq.target_value : FREQ_QOS_MAX_DEFAULT_VALUE;
    default: WARN_ON(1); return 0;
    }
}

namespace {

int freq_qos_apply(freq_request* req, pm_qos_req_action action, s32 value) {
    switch (req->type) {
    case FREQ_QOS_MIN: return pm_qos_target_update(&req->qos->min_freq, &req->pnode, action, value);
    case FREQ_QOS_MAX: return pm_qos_target_update(&req->qos->max_freq, &req->pnode, action, value);
    default: return -EINVAL;
    }
}

// The qos pointer doubles as the "linked" mark, so a request must be zeroed before its first add.
bool freq_qos_request_active(freq_request* req) { return !IS_ERR_OR_NULL(req->qos); }

}  // namespace

// The node inside req is linked into the list itself, so req must stay in place until it is
// removed. Returns 1 or 0 as pm_qos_target_update does, or a negative error.
int freq_qos_add_request(freq_constraint_pair* qos, freq_request* req, freq_qos_req_type type, s32 value) {
    if (IS_ERR_OR_NULL(qos) || !req || value < PM_QOS_DEFAULT_VALUE) return -EINVAL;
    if (WARN(freq_qos_request_active(req), "%s() called for active request\n", "freq_qos_add_request"))
        return -EINVAL;
    req->qos = qos;
    req->type = type;
    int ret = freq_qos_apply(req, PM_QOS_ADD_REQ, value);
    // An unknown type fails before anything is linked; clearing qos makes the request inactive
    // again.
    if (ret < 0) {
        req->qos = nullptr;
        req->type = (freq_qos_req_type)0;
    }
    return ret;
}

int freq_qos_update_request(freq_request* req, s32 value) {
    if (!req || value < PM_QOS_DEFAULT_VALUE) return -EINVAL;
    if (WARN(!freq_qos_request_active(req), "%s() called for unknown object\n", "freq_qos_update_request"))
        return -EINVAL;
    if (req->pnode.prio == value) return 0;
    return freq_qos_apply(req, PM_QOS_UPDATE_REQ, value);
}

int freq_qos_remove_request(freq_request* req) {
    if (!req) return -EINVAL;
    if (WARN(!freq_qos_request_active(req), "%s() called for unknown object\n", "freq_qos_remove_request"))
        return -EINVAL;
    // The value passed here has no effect on a removal. Clearing qos afterwards lets the request
    // be added again.
    int ret = freq_qos_apply(req, PM_QOS_REMOVE_REQ, PM_QOS_DEFAULT_VALUE);
    req->qos = nullptr;
    req->type = (freq_qos_req_type)0;
    return ret;
}

int freq_qos_notifier_add(freq_constraint_pair* qos, freq_qos_req_type type, notifier_entry* nb) {
    if (IS_ERR_OR_NULL(qos) || !nb) return -EINVAL;
    switch (type) {
    case FREQ_QOS_MIN: return blocking_notifier_chain_register(qos->min_freq.notifiers, nb);
    case FREQ_QOS_MAX: return blocking_notifier_chain_register(qos->max_freq.notifiers, nb);
    default: WARN_ON(1); return -EINVAL;
    }
}

int freq_qos_notifier_remove(freq_constraint_pair* qos, freq_qos_req_type type, notifier_entry* nb) {
    if (IS_ERR_OR_NULL(qos) || !nb) return -EINVAL;
    switch (type) {
    case FREQ_QOS_MIN: return blocking_notifier_chain_unregister(qos->min_freq.notifiers, nb);
    case FREQ_QOS_MAX: return blocking_notifier_chain_unregister(qos->max_freq.notifiers, nb);
    default: WARN_ON(1); return -EINVAL;
    }
}
